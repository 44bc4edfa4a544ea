// The stand-in drawn by Vulkan as a user runs it, against the CPU road
// (MARLUNE_VULKAN_BACKEND=0, the front end's CPU rasteriser) as the oracle:
// - the "range" scenario's flips dumped by both roads, frame by frame
//   (support/frame_compare.h), with no validation message;
// - the program started as run.sh starts it (the stand-in's display scenario
//   with a window, the back end left at its default) on a virtual X server:
//   screenshots of the window (xwd) show the frame Vulkan drew, which is the
//   CPU road's dump of the same frame within the comparison's tolerance.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "standin/standin_display.h"
#include "support/frame_compare.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"
#include "support/xvfb.h"

namespace {

// What every Vulkan run of the program must show in its log: the back end
// drew and presented, and the validation layer said nothing.
void expect_vulkan_drew(const std::string &log, bool stopped)
{
    EXPECT_NE(log.find("[Vulkan] completed frame 1: 640x480"), std::string::npos) << log;
    EXPECT_EQ(log.find("back end not registered"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Vulkan validation]"), std::string::npos) << log;
    if (stopped)
        EXPECT_NE(log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << log;
}

// The part of a screenshot that holds the 640x480 picture whose top-left
// pixel is at (x0, y0); false when it does not fit.
bool crop(const screen_image &shot, int x0, int y0, screen_image *out)
{
    if (x0 < 0 || y0 < 0 || x0 + (int)DISPLAY_W > shot.w || y0 + (int)DISPLAY_H > shot.h)
        return false;
    out->w = (int)DISPLAY_W;
    out->h = (int)DISPLAY_H;
    out->px.resize((size_t)out->w * (size_t)out->h);
    for (int y = 0; y < out->h; y++)
        for (int x = 0; x < out->w; x++)
            out->px[(size_t)y * (size_t)out->w + (size_t)x] = shot.at(x0 + x, y0 + y);
    return true;
}

} // namespace

// The range: its targets, their rows and the ammunition band, flip by flip.
// Its targets are raw draws (the squares fixed-function, the centres a
// vertex program): with GPU transforms (the default) the back end draws
// both kinds (counted at flip 1) and declines none.
TEST(VkStandinRoads, RangeScenarioMatchesTheCpuRoad)
{
    frame_comparison c = frame_comparison_standin("vk_range", "range");
    c.frames = 40;
    c.other = frame_road_vulkan();
    c.other.env.push_back("MARLUNE_VULKAN_PROFILE=1");
    frame_capture cpu, vk;
    const frame_result r = frame_compare_side_by_side(c, &cpu, &vk);
    EXPECT_TRUE(r.ok) << r.report;
    EXPECT_GE(r.compared, (int)c.frames - c.skip - 4) << r.report;
    // The reference really was the CPU road, and the other road Vulkan.
    EXPECT_NE(cpu.log.find("[Vulkan] back end not registered"), std::string::npos) << cpu.log;
    expect_vulkan_drew(vk.log, true);
    EXPECT_EQ(vk.log.find("left out (not supported)"), std::string::npos) << vk.log;
    vk_raw_line raw;
    std::string line;
    ASSERT_TRUE(vk_raw_line_read(vk.log, &raw, &line)) << line << "\n" << vk.log;
    EXPECT_GT(raw.fixed, 0u) << "the targets' squares: " << line;
    EXPECT_GT(raw.program, 0u) << "the targets' centres: " << line;
    EXPECT_GE(raw.vertices, 4 * raw.program) << line;
    EXPECT_EQ(raw.declined, 0u) << line;
}

// ./run.sh with a display: the stand-in's display scenario in a window until
// it closes, the renderer at its defaults (here on lavapipe with validation).
// The window is scale 1, so the screen holds the presented surface pixel for
// pixel (the window's own copy is exact: WindowShowsWhatVulkanDrew); the
// screenshots are judged against the CPU road's dump of the frame number
// their cells show with the frame comparison's tolerance: 99 % of the pixels
// within 2 of 255 per channel, the difference the two roads' rasterisers
// and filtering are allowed.
TEST(VkStandinRoads, RunShowsTheSceneDrawnByVulkan)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1024x768x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    ASSERT_TRUE(program_on_path("xwd")) << "xwd (x11-apps) is not installed";
    const std::string tmp = temp_dir_make("vk-run");
    ASSERT_FALSE(tmp.empty());
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=display",
        "-MARLUNE_SCENARIO", "-STANDIN_FRAMES", "-MARLUNE_FRAMES", "-MARLUNE_VULKAN_BACKEND", "RECOMP_WINDOW_SCALE=1",
        "RECOMP_PRESENT_VSYNC=0", "-RECOMP_HEADLESS", "-RECOMP_FB_WINDOW", "-RECOMP_FB_SIZE", "-MARLUNE_GAME_DIR",
        "-STANDIN_GAME_DIR", "-RECOMP_VBLANK", "-RECOMP_FULLSCREEN", "-SDL_VIDEODRIVER", "-WAYLAND_DISPLAY",
        "DISPLAY=" + server.name};
    env.insert(env.end(), more.begin(), more.end());
    // The CPU road's frames, run beside the window: the screenshots are taken
    // early, while the window shows frames below k_reference_frames.
    const uint32_t k_reference_frames = 90;
    frame_comparison c = frame_comparison_standin("vk_window", "display");
    c.frames = k_reference_frames;
    c.other = {"window (Vulkan)", "", {}};
    program_run run;
    ASSERT_TRUE(program_start(&run, {MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env));
    frame_capture cpu;
    std::thread reference([&] { cpu = frame_capture_run(c, c.reference); });
    // The first frame builds its pipelines on lavapipe with validation: seconds
    // each on a loaded machine, as the guest fence room allows.
    const bool drawing = program_wait_text(&run, "[Vulkan] completed frame 1:", 120000);
    std::string problem = drawing ? "" : "Vulkan presented no frame";
    std::map<int, screen_image> shots;  // by the frame number the cells show
    for (int shot = 0; drawing && shot < 12 && shots.size() < 2; shot++) {
        usleep(300 * 1000);
        const std::string path = tmp + "/shot.xwd";
        const char *const argv[] = {"xwd", "-root", "-silent", "-display", server.name.c_str(), "-out", path.c_str(),
                                    nullptr};
        if (program_run_quiet(argv, 20000) != 0) {
            problem = "xwd failed";
            continue;
        }
        screen_image img, picture;
        screen_box box;
        if (!screen_image_load_xwd(path, &img, &problem))
            continue;
        if (!screen_image_find(img, k_display_bars[0], &box) || !crop(img, box.x0, box.y0, &picture)) {
            problem = "the picture is not on the screen";
            continue;
        }
        // A screenshot taken while the window changed pictures has no clean number: taken again.
        const int n = frame_number_of(picture);
        if (n < 2) {
            problem = "the cells show no frame number";
            continue;
        }
        if (n >= (int)k_reference_frames - 2) {
            problem = "the window was past the CPU road's frames at frame " + std::to_string(n);
            break;
        }
        shots[n] = std::move(picture);
    }
    kill(run.pid, SIGTERM);
    program_finish(&run, 20000);
    xvfb_stop(&server);
    temp_dir_remove(tmp);
    reference.join();
    const std::string log = run.out + run.err;
    ASSERT_FALSE(shots.empty()) << problem << "\n" << log;
    expect_vulkan_drew(log, false);
    EXPECT_NE(log.find("[FBWIN] framebuffer window open (640x480"), std::string::npos) << log;

    // The comparison of the frames seen.
    ASSERT_TRUE(cpu.error.empty()) << cpu.error << "\n" << cpu.log;
    frame_capture window;
    window.status = 0;
    window.frames = shots;
    std::map<int, screen_image> wanted;
    for (const auto &[n, img] : shots)
        if (cpu.frames.count(n))
            wanted[n] = std::move(cpu.frames[n]);
    cpu.frames = std::move(wanted);
    // Judged: the frames seen (the comparison asks for half of frames - skip).
    c.frames = (uint32_t)(c.skip + 2 * shots.size());
    const frame_result r = frame_compare_captures(c, cpu, window);
    EXPECT_TRUE(r.ok) << r.report;
    EXPECT_EQ(r.compared, (int)shots.size()) << r.report;
}
