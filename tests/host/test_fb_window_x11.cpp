// The window on a real X server (Xvfb): the guest framebuffer, named for
// direct display as the display mode names it, shows in a real window that a
// screenshot of the server's screen (xwd) finds; and the program itself
// opens its window there. Skipped with a message where Xvfb cannot start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "guest/recomp.h"
#include "host/fb_present_sdl.h"
#include "platform/plat_time.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/xvfb.h"

static const uint32_t k_fb_va = 0x80100000u;
static const int k_shots = 3;
// Quadrants of the guest picture: top left, top right, bottom left, bottom right.
static const uint32_t k_quadrant[4] = {0xE03010, 0x10E030, 0x3010E0, 0xE0E010};

static std::string s_dir;
static std::string s_display;

class FbWindowX11 : public ::testing::Test {
  protected:
    xvfb_server server;
    void SetUp() override
    {
        std::string why;
        if (!xvfb_start(&server, "1024x768x24", &why))
            GTEST_SKIP() << "no virtual X server: " << why;
        s_display = server.name;
        s_dir = temp_dir_make("fbwin-x11");
        ASSERT_FALSE(s_dir.empty());
    }
    void TearDown() override
    {
        xvfb_stop(&server);
        if (!s_dir.empty())
            temp_dir_remove(s_dir);
    }
};

static int screenshot_guest(void)
{
    // A 320x240 framebuffer of 32-bit pixels in contiguous memory, four coloured quadrants.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const uint32_t c = k_quadrant[(y >= 120) * 2 + (x >= 160)];
            memcpy(g_xbox_mem_offset + k_fb_va + (uint32_t)y * 1280 + 4u * (uint32_t)x, &c, 4);
        }
    xbox_FramebufferWindowSet(k_fb_va, 1280);
    for (int waited = 0; xbox_FramebufferWindowPresentCount() < 10 && waited < 10000; waited += 5)
        plat_time_sleep_ms(5);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentCount() >= 10);
    for (int i = 0; i < k_shots; ++i) {
        plat_time_sleep_ms(300);
        const std::string out = s_dir + "/shot" + std::to_string(i) + ".xwd";
        const char *const argv[] = {"xwd", "-root", "-silent", "-display", s_display.c_str(), "-out", out.c_str(),
                                    nullptr};
        ISOLATED_CHECK(program_run_quiet(argv, 20000) == 0);
    }
    return 0;
}

static void screenshot_child(void)
{
    setenv("DISPLAY", s_display.c_str(), 1);
    guest_window_fb_env("x11", "320x240", "2");
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    ISOLATED_CHECK(xbox_HostWindowMain(screenshot_guest) == 0);
}

// Where each quadrant shows in a screenshot; empty when all four are there as
// 320x240 blocks side by side, else what is wrong.
static std::string check_quadrants(const screen_image &img)
{
    screen_box box[4];
    for (int q = 0; q < 4; ++q) {
        if (!screen_image_find(img, k_quadrant[q], &box[q]))
            return "colour " + screen_rgb_text(k_quadrant[q]) + " is not on the screen";
        const screen_box &b = box[q];
        if (b.x1 - b.x0 + 1 != 320 || b.y1 - b.y0 + 1 != 240 || b.count != 320 * 240)
            return "quadrant " + std::to_string(q) + " covers " + std::to_string(b.x1 - b.x0 + 1) + "x" +
                   std::to_string(b.y1 - b.y0 + 1) + " (" + std::to_string(b.count) + " pixels), not a 320x240 block";
    }
    if (box[1].x0 != box[0].x1 + 1 || box[1].y0 != box[0].y0 || box[2].y0 != box[0].y1 + 1 ||
        box[2].x0 != box[0].x0 || box[3].x0 != box[1].x0 || box[3].y0 != box[2].y0)
        return "the quadrants are not arranged as in the framebuffer";
    return "";
}

TEST_F(FbWindowX11, ScreenshotShowsTheGuestFramebuffer)
{
    if (!program_on_path("xwd"))
        GTEST_SKIP() << "xwd (x11-apps) is not installed";
    const isolated_result r = isolated_run(screenshot_child, 60);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[FBWIN] framebuffer window open (320x240"), std::string::npos) << r.err;

    // The window may need a moment to be mapped and drawn: one good screenshot is enough.
    std::string last_problem;
    bool shown = false;
    for (int i = 0; i < k_shots && !shown; ++i) {
        screen_image img;
        std::string why;
        const std::string path = s_dir + "/shot" + std::to_string(i) + ".xwd";
        if (!screen_image_load_xwd(path, &img, &why)) {
            last_problem = path + ": " + why;
            continue;
        }
        EXPECT_EQ(img.w, 1024);
        EXPECT_EQ(img.h, 768);
        last_problem = check_quadrants(img);
        shown = last_problem.empty();
    }
    EXPECT_TRUE(shown) << last_problem << "\n" << r.err;
}

TEST_F(FbWindowX11, ProgramOpensItsWindow)
{
    const std::string tmp = s_dir;
    const std::vector<std::string> env = {
        "DISPLAY=" + s_display,         "-SDL_VIDEODRIVER",         "MARLUNE_LOG_CONSOLE=1",
        "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=return", "-MARLUNE_SCENARIO",
        "RECOMP_PRESENT_VSYNC=0",       "-RECOMP_HEADLESS",         "-RECOMP_FB_WINDOW",
        "-MARLUNE_GAME_DIR",            "-STANDIN_GAME_DIR",
    };
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out << err;
    EXPECT_NE(out.find("[FBWIN] framebuffer window open (640x480"), std::string::npos) << out << err;
    EXPECT_NE(out.find("guest runs on a pthread"), std::string::npos) << out;
    EXPECT_NE(out.find("[FBWIN] guest returned"), std::string::npos) << out;
    EXPECT_NE((out + err).find("standin: return ok"), std::string::npos) << out << err;
}
