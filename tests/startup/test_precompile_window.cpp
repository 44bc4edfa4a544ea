// The shader precompile seen by a person: on a real X server (Xvfb) with a
// window manager that draws window titles (twm), the program's window title
// reads "Preparing shaders N%" while the packaged recipes are precompiled
// before the game starts, and a screenshot of the screen shows it in the
// title bar; once the precompile is done the title goes back to the frame
// rate. Skipped with a message where Xvfb cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "platform/plat_time.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"
#include "support/xvfb.h"

namespace {

const char *const k_title = "Marlune Target Range";

// The screen as xwd saw it; false with a reason.
bool screenshot(const std::string &display, const std::string &path, screen_image *img, std::string *why)
{
    const char *const argv[] = {"xwd", "-root", "-silent", "-display", display.c_str(), "-out", path.c_str(), nullptr};
    if (program_run_quiet(argv, 20000) != 0) {
        *why = "xwd failed";
        return false;
    }
    return screen_image_load_xwd(path, img, why) != 0;
}

// Polls the window's title (every 50 ms, at most timeout_ms) until want says yes.
template <class F> bool title_until(const std::string &display, std::string *title, int *x, int *y, int timeout_ms, F want)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (xvfb_window_title(display, k_title, title, x, y) && want(*title))
            return true;
        plat_time_sleep_ms(50);
    }
    return false;
}

TEST(PrecompileWindow, TheTitleBarShowsThePreparingShadersProgress)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "800x600x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    const std::string twm = command_output("command -v twm");
    ASSERT_FALSE(twm.empty()) << "twm is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(program_on_path("xwd")) << "xwd (x11-apps) is not installed";
    const std::string tmp = temp_dir_make("precompile_window");
    ASSERT_FALSE(tmp.empty());

    program_run wm;
    ASSERT_TRUE(program_start(&wm, {twm}, {"DISPLAY=" + server.name}));
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "DISPLAY=" + server.name, "LOCALAPPDATA=" + tmp + "/appdata",
        "MARLUNE_CONFIG_DIR=" + tmp + "/config", "STANDIN_SCENARIO=display", "STANDIN_SOUND=0",
        // The packaged recipes on two threads: long enough for the window's title updates.
        "MARLUNE_VULKAN_PRECOMPILE_THREADS=2", "-MARLUNE_VULKAN_PIPELINE_CACHE", "-STANDIN_VULKAN_PIPELINE_CACHE",
        "-MARLUNE_VULKAN_PRECOMPILE_WAIT", "-STANDIN_VULKAN_PRECOMPILE_WAIT", "-MARLUNE_SAVE_DIR", "-STANDIN_SAVE_DIR",
        "-MARLUNE_SCENARIO", "-STANDIN_FRAMES", "-MARLUNE_FRAMES", "-SDL_VIDEODRIVER", "-RECOMP_HEADLESS",
        "-RECOMP_FB_WINDOW", "-RECOMP_FULLSCREEN", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR", "-MARLUNE_AUTOKEYS",
        "-STANDIN_AUTOKEYS"};
    env.insert(env.end(), more.begin(), more.end());
    program_run r;
    ASSERT_TRUE(program_start(&r, {MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env));

    // While precompiling: the title as the X server holds it (what the window
    // manager draws), and the screen at that moment.
    std::string during, after;
    int x = 0, y = 0;
    const bool preparing = title_until(server.name, &during, &x, &y, 60000, [](const std::string &t) {
        return t.find(" | Preparing shaders ") != std::string::npos;
    });
    screen_image shot_during, shot_after;
    const bool shot = preparing && screenshot(server.name, tmp + "/during.xwd", &shot_during, &why);
    // After it: the frame rate again.
    const bool done = preparing && title_until(server.name, &after, &x, &y, 90000, [](const std::string &t) {
        return t.find(" | FPS: ") != std::string::npos;
    });
    const bool shot2 = done && screenshot(server.name, tmp + "/after.xwd", &shot_after, &why);
    xvfb_close_window(server.name, k_title);
    const int status = program_finish(&r, 60000);
    kill(wm.pid, SIGTERM);
    program_finish(&wm, 10000);
    xvfb_stop(&server);
    const std::string log = r.out + r.err;

    ASSERT_TRUE(preparing) << "title: " << during << "\n" << log;
    unsigned percent = 1000;
    ASSERT_EQ(sscanf(during.c_str() + during.find(" | Preparing shaders ") + 21, "%u%%", &percent), 1) << during;
    EXPECT_LE(percent, 100u) << during;
    EXPECT_EQ(during, std::string(k_title) + " | Preparing shaders " + std::to_string(percent) + "%");
    EXPECT_NE(log.find(" packaged recipes added"), std::string::npos) << log;
    ASSERT_TRUE(shot) << why;
    ASSERT_TRUE(done) << "title: " << after << "\n" << log;
    ASSERT_TRUE(shot2) << why;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_NE(log.find("[Vulkan pipelines] the game waited "), std::string::npos) << log;

    // The title bar above the window: drawn text (more than the bar's two
    // colours) that changed with the title.
    ASSERT_GE(y, 8);
    ASSERT_EQ(shot_during.w, 800);
    ASSERT_EQ(shot_after.w, 800);
    const int top = y > 30 ? y - 30 : 0, right = x + 400 < 800 ? x + 400 : 800;
    std::vector<uint32_t> colours;
    int changed = 0;
    for (int row = top; row < y; row++)
        for (int col = x > 0 ? x : 0; col < right; col++) {
            const uint32_t c = shot_during.at(col, row);
            if (colours.size() < 8 && std::find(colours.begin(), colours.end(), c) == colours.end())
                colours.push_back(c);
            changed += c != shot_after.at(col, row);
        }
    EXPECT_GT(colours.size(), 2u) << "the title bar holds text";
    EXPECT_GT(changed, 20) << "the title bar shows the new title";
    temp_dir_remove(tmp);
}

} // namespace
