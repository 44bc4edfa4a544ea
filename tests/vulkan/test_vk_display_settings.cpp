// The display settings through the whole program: the stand-in's display
// scenario drawn by the Vulkan back end with a display scale and the 16:9
// aspect, its presenter's capture and the window's pictures (SDL's dummy
// driver saves what the window shows). ImageMagick reads the capture and
// Pillow's box filter brings it to the window's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"

namespace {

struct run_result {
    std::string dir, log;
    int status;
    screen_image window; // the window's last picture
    int capture_w = 0, capture_h = 0;
    std::vector<uint8_t> capture_down; // the capture box-filtered to the window's size, RGB
};

// Runs 4 frames of the display scenario with the settings; the capture is frame 3.
run_result run_with(const std::vector<std::string> &settings)
{
    run_result r;
    r.dir = temp_dir_make("vksettings");
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + r.dir + "/appdata", "MARLUNE_CONFIG_DIR=" + r.dir,
        "STANDIN_SCENARIO=display", "STANDIN_FRAMES=4", "-MARLUNE_SCENARIO", "-MARLUNE_FRAMES", "-RECOMP_HEADLESS",
        "SDL_VIDEODRIVER=dummy", "SDL_VIDEO_DUMMY_SAVE_FRAMES=1", "RECOMP_FB_WINDOW=1", "RECOMP_PRESENT_VSYNC=0",
        "RECOMP_FB_SIZE=640x480", "RECOMP_WINDOW_SCALE=1", "MARLUNE_VULKAN_BACKEND=1",
        "MARLUNE_VULKAN_DUMP_DIR=" + r.dir, "MARLUNE_VULKAN_DUMP_FIRST=3", "-STANDIN_FPS", "-STANDIN_SCALE",
        "-STANDIN_ASPECT"};
    env.insert(env.end(), more.begin(), more.end());
    env.insert(env.end(), settings.begin(), settings.end());
    std::string out, err;
    const std::string command =
        "cd '" + r.dir + "' && exec '" MARLUNE_BINARY_DIR "/marlune-standin' '" STANDIN_GAME_DIR "'";
    r.status = program_run_all({"/bin/sh", "-c", command}, env, &out, &err, 90000);
    r.log = out + err;
    const std::vector<std::string> shown = screen_image_files(r.dir, "SDL_window");
    std::string why;
    if (shown.empty() || !screen_image_load_bmp(shown.back(), &r.window, &why)) {
        ADD_FAILURE() << "no window picture: " << why;
        return r;
    }
    const std::string capture = r.dir + "/frame-000003.ppm";
    if (program_run_all({command_output("command -v identify"), "-format", "%w %h", capture}, {}, &out, &err) != 0 ||
        sscanf(out.c_str(), "%d %d", &r.capture_w, &r.capture_h) != 2) {
        ADD_FAILURE() << "the capture cannot be read: " << err;
        return r;
    }
    const std::string script = "from PIL import Image; import sys; "
                               "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').resize((int(sys.argv[2]), "
                               "int(sys.argv[3])), Image.BOX).tobytes())";
    if (program_run_all({"/usr/bin/python3", "-c", script, capture, std::to_string(r.window.w),
                         std::to_string(r.window.h)},
                        {}, &out, &err) != 0)
        ADD_FAILURE() << "Pillow: " << err;
    r.capture_down.assign(out.begin(), out.end());
    return r;
}

// Mean absolute difference per channel between the window's picture and the
// box-filtered capture, over columns x0..x1 - 1.
double mean_difference(const run_result &r, int x0, int x1)
{
    if (r.capture_down.size() != (size_t)r.window.w * r.window.h * 3)
        return 1e9;
    uint64_t sum = 0, n = 0;
    for (int y = 0; y < r.window.h; y++)
        for (int x = x0; x < x1; x++) {
            const uint32_t px = r.window.at(x, y);
            const uint8_t *q = &r.capture_down[((size_t)y * r.window.w + x) * 3];
            sum += (uint64_t)std::abs((int)(px >> 16 & 0xFF) - q[0]) + (uint64_t)std::abs((int)(px >> 8 & 0xFF) - q[1]) +
                   (uint64_t)std::abs((int)(px & 0xFF) - q[2]);
            n += 3;
        }
    return n ? (double)sum / (double)n : 1e9;
}

// Scale 2 with 16:9 (one run of the program): the back end presents the
// surface's wide copy at scale 2 (1708 x 960, the capture's size), whose side
// areas stay black where the scenario draws nothing beyond its 4:3 picture;
// the window widens to the picture's aspect with the black at its sides and
// shows the picture between them.
TEST(VkDisplaySettings, ScaleTwoAndSixteenNineReachTheWindow)
{
    const run_result r = run_with({"STANDIN_SCALE=2", "STANDIN_ASPECT=16:9"});
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[Vulkan] wide 16:9 view: on\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[FBWIN] picture 1708x960"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.capture_w, 1708);
    EXPECT_EQ(r.capture_h, 960);
    ASSERT_EQ(r.window.h, 480);
    ASSERT_EQ(r.window.w, 854);
    // 107 black columns each side (214 of the 1708 at scale 2), the picture between them.
    for (int y : {0, 100, 240, 479}) {
        for (int x : {0, 50, 105, 749, 800, 853})
            EXPECT_EQ(r.window.at(x, y), 0u) << x << "," << y;
    }
    int lit = 0;
    for (int x = 110; x < 744; x++)
        lit += r.window.at(x, 240) != 0;
    EXPECT_GT(lit, 500) << "the picture lies between the bars";
    EXPECT_LT(mean_difference(r, 0, 854), 4.0);
    temp_dir_remove(r.dir);
}

} // namespace
