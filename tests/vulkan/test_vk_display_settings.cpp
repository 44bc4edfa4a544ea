// The display settings through the whole program: the stand-in's display
// scenario drawn by the Vulkan back end with a display scale and the 16:9
// aspect, its presenter's capture and the window's pictures (SDL's dummy
// driver saves what the window shows). ImageMagick reads the capture and
// Pillow's box filter brings it to the window's size. Then the real window on
// a virtual X server (Xvfb), seen through screenshots (xwd) and its own count
// of presents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "standin/standin_display.h"
#include "standin/standin_scene.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"
#include "support/xvfb.h"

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

// The scene's pillar (the nearest one) whose place on the wide picture at
// 854 x 480 holds the point (x + 0.5, y + 0.5) with `margin` pixels to spare
// on every side (negative: that many pixels beyond its edges); -1 for none.
int pillar_at(int x, int y, float margin)
{
    int found = -1;
    for (uint32_t p = 0; p < SCENE_PILLARS; p++) {
        float x0, x1, y0, y1;
        scene_pillar_window(p, &x0, &x1, &y0, &y1);
        const float off = (854 - 640) / 2, cx = (float)x + 0.5f - off, cy = (float)y + 0.5f;
        if (cx >= x0 + margin && cx <= x1 - margin && cy >= y0 + margin && cy <= y1 - margin)
            found = (int)p;  // the later ones are the nearer
    }
    return found;
}

// Scale 2 with 16:9 (one run of the program): the back end presents the
// surface's wide copy at scale 2 (1708 x 960, the capture's size), whose side
// areas show the scene's pillars beyond the 4:3 picture's edges and stay
// black elsewhere, where the scenario draws nothing beyond its 4:3 picture;
// the window widens to the picture's aspect with the side areas at its sides
// and shows the picture between them.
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
    // 107 columns each side (214 of the 1708 at scale 2), the picture between
    // them: black, but where the pillars stand (in their colours).
    int in_pillars = 0;
    for (int y : {0, 100, 240, 479}) {
        for (int x : {0, 50, 105, 749, 800, 853}) {
            const int p = pillar_at(x, y, 2);
            if (p >= 0) {
                in_pillars++;
                const uint32_t want = scene_pillar_k((uint32_t)p).argb & 0xFFFFFF, got = r.window.at(x, y);
                for (int s = 0; s < 24; s += 8)
                    EXPECT_NEAR((int)(got >> s & 0xFF), (int)(want >> s & 0xFF), 4) << x << "," << y;
            } else if (pillar_at(x, y, -2) < 0) {
                EXPECT_EQ(r.window.at(x, y), 0u) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(in_pillars, 4) << "the near pillars at columns 50 and 800, rows 100 and 240";
    int lit = 0;
    for (int x = 110; x < 744; x++)
        lit += r.window.at(x, 240) != 0;
    EXPECT_GT(lit, 500) << "the picture lies between the bars";
    EXPECT_LT(mean_difference(r, 0, 854), 4.0);
    temp_dir_remove(r.dir);
}

// ---- The real window -------------------------------------------------------------------------

struct window_run {
    std::string log, problem;
    int status = -1;
    screen_image shot;   // the screen while the window showed the scene
    int x0 = -1, y0 = -1; // the picture's top left corner on it (the first colour bar's)
    // The window's own counts at its end: guest flips, frames handed in by the presenter, frames shown.
    unsigned long long flips = 0, handed = 0, shown = 0;
    int wx = -1, wy = -1; // the window's top left corner
};

// The display scenario for 60 frames in a window at window scale 2 on the
// server, with the settings; one screenshot once the picture is on the screen.
window_run run_in_window(const xvfb_server &server, const std::vector<std::string> &settings, const char *ready)
{
    window_run w;
    const std::string tmp = temp_dir_make("vkwindow");
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata", "MARLUNE_CONFIG_DIR=" + tmp,
        "STANDIN_SCENARIO=display", "STANDIN_FRAMES=60", "-MARLUNE_SCENARIO", "-MARLUNE_FRAMES",
        "-MARLUNE_VULKAN_BACKEND", "RECOMP_WINDOW_SCALE=2", "RECOMP_PRESENT_VSYNC=0", "-RECOMP_HEADLESS",
        "-RECOMP_FB_WINDOW", "-RECOMP_FB_SIZE", "-RECOMP_FLIP_PACING", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR",
        "-RECOMP_VBLANK", "-RECOMP_FULLSCREEN", "-SDL_VIDEODRIVER", "-WAYLAND_DISPLAY", "-STANDIN_FPS",
        "-STANDIN_SCALE", "-STANDIN_ASPECT", "DISPLAY=" + server.name};
    env.insert(env.end(), more.begin(), more.end());
    env.insert(env.end(), settings.begin(), settings.end());
    program_run run;
    if (!program_start(&run, {MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env)) {
        w.problem = "the program did not start";
        temp_dir_remove(tmp);
        return w;
    }
    // The first frame builds its pipelines on lavapipe with validation, as the guest fence room allows.
    const bool drawing = program_wait_text(&run, "[Vulkan] completed frame 1:", 120000) &&
                         program_wait_text(&run, ready, 60000);
    w.problem = drawing ? "the picture is not on the screen" : "Vulkan presented no frame";
    std::string title;
    if (drawing && !xvfb_window_title(server.name, "Marlune", &title, &w.wx, &w.wy))
        w.problem = "the window is not on the screen";
    for (int i = 0; drawing && i < 20 && w.x0 < 0; i++) {
        usleep(150 * 1000); // the window takes the picture, then draws it
        const std::string path = tmp + "/shot.xwd";
        const char *const argv[] = {"xwd", "-root", "-silent", "-display", server.name.c_str(), "-out", path.c_str(),
                                    nullptr};
        screen_box bar;
        if (program_run_quiet(argv, 20000) == 0 && screen_image_load_xwd(path, &w.shot, &w.problem) &&
            screen_image_find(w.shot, k_display_bars[0], &bar) && bar.x1 - bar.x0 + 1 >= 2 * (int)DISPLAY_BAR_W - 2) {
            w.x0 = bar.x0;
            w.y0 = bar.y0;
        }
    }
    w.status = program_finish(&run, 120000);
    w.log = run.out + run.err;
    const size_t at = w.log.find("[FBWIN] guest returned (");
    if (at == std::string::npos ||
        sscanf(w.log.c_str() + at,
               "[FBWIN] guest returned (%*u presents, %llu guest flips, %llu frames handed in, %llu of them shown)",
               &w.flips, &w.handed, &w.shown) != 3)
        w.problem += "; no present count";
    temp_dir_remove(tmp);
    return w;
}

// 2 x 2 blocks of the 1280 x 960 picture that begins `left` columns right of
// the window's corner, aligned to it, whose four pixels differ.
int split_blocks(const window_run &w, int left)
{
    int split = 0;
    const int x0 = w.wx + left;
    for (int y = w.wy; y + 1 < w.wy + 960 && y + 1 < w.shot.h; y += 2)
        for (int x = x0; x + 1 < x0 + 1280 && x + 1 < w.shot.w; x += 2) {
            const uint32_t p = w.shot.at(x, y);
            split += w.shot.at(x + 1, y) != p || w.shot.at(x, y + 1) != p || w.shot.at(x + 1, y + 1) != p;
        }
    return split;
}

// The columns from the window's left edge on whose every pixel over the
// window's 960 rows is black.
int black_columns(const window_run &w)
{
    if (w.wx < 0 || w.wy < 0 || w.wy + 960 > w.shot.h)
        return -1;
    int n = 0;
    for (int x = w.wx; x < w.shot.w; x++, n++)
        for (int y = w.wy; y < w.wy + 960; y++)
            if (w.shot.at(x, y) != 0)
                return n;
    return n;
}

// The window at window scale 2 in two runs that differ in every setting:
// scale 1, 4:3 and 120 fps, then scale 2, 16:9 and 60 fps.
// - Scale 1 fills the window with the 640 x 480 picture doubled (every 2 x 2
//   block one colour); scale 2 shows the 1280 x 960 picture, whose slanted
//   edges split hundreds of blocks.
// - 16:9 widens the picture to 1708 columns with the 4:3 picture in the
//   middle, 214 columns (107 at 640 x 480) from the left edge; 4:3 has none.
// - 120 fps hands the window two frames per guest flip (a made frame before
//   the real one) and the window shows both; 60 fps one.
TEST(VkDisplaySettingsWindow, EachSettingChangesWhatTheWindowShows)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1920x1080x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    ASSERT_TRUE(program_on_path("xwd")) << "xwd (x11-apps) is not installed";
    const window_run plain = run_in_window(server, {"STANDIN_SCALE=1", "STANDIN_ASPECT=4:3", "STANDIN_FPS=120"},
                                           "[Vulkan] completed frame 1:");
    const window_run set =
        run_in_window(server, {"STANDIN_SCALE=2", "STANDIN_ASPECT=16:9", "STANDIN_FPS=60"}, "[FBWIN] picture 1708x960");
    xvfb_stop(&server);
    for (const window_run *w : {&plain, &set}) {
        ASSERT_EQ(w->status, 0) << w->log;
        ASSERT_GE(w->x0, 0) << w->problem << "\n" << w->log;
        ASSERT_GE(w->wx, 0) << w->problem << "\n" << w->log;
        ASSERT_GE(w->flips, 50u) << w->problem << "\n" << w->log;
        EXPECT_NE(w->log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << w->log;
    }

    // Scale: the 1280 x 960 picture (right of the 16:9 bar, an even number of columns).
    const int one = split_blocks(plain, 0), two = split_blocks(set, 214);
    EXPECT_LE(one, 20) << "scale 1 doubled: " << one << " split blocks";
    EXPECT_GE(two, 400) << "scale 2: " << two << " split blocks";

    // Aspect. 16:9 shows the 1708-column wide picture: the wide copy, whose
    // middle part holds the 4:3 picture at 214 give or take the copy's
    // sub-pixel placement, and whose left side area is black up to the
    // leftmost of the scene's pillars beyond the 4:3 picture's left edge.
    float leftmost = 640.0f;
    for (uint32_t p = 0; p < SCENE_PILLARS; p++) {
        float x0, x1, y0, y1;
        scene_pillar_window(p, &x0, &x1, &y0, &y1);
        leftmost = std::min(leftmost, x0);
    }
    EXPECT_EQ(black_columns(plain), 0);
    EXPECT_NEAR(black_columns(set), 2 * (leftmost + 107), 2) << "the left side area up to the pillars";
    EXPECT_NEAR(set.x0 - set.wx, 214, 1) << "the picture's first column";

    // Display rate.
    EXPECT_NE(plain.log.find("[Vulkan] frame interpolation: 1 made per flip (display 120 fps, swap interval 1)"),
              std::string::npos)
        << plain.log;
    EXPECT_GE(plain.handed, 2 * plain.flips - 2);
    EXPECT_GT((double)plain.shown / (double)plain.flips, 1.5)
        << plain.shown << " of " << plain.handed << " frames shown, " << plain.flips << " flips";
    EXPECT_LE(set.handed, set.flips + 1);
    EXPECT_LE(set.shown, set.flips + 1);
}

} // namespace
