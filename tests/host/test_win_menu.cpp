// The menu bar's model: commands change the settings file, check marks and
// texts follow the settings.
#include <gtest/gtest.h>

#include <SDL.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/display_settings.h"
#include "host/win_menu.h"
#include "host/fb_present_sdl.h"
#include "input/host_input.h"
#include "platform/plat_time.h"
#include "standin/standin_display.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/screen_image.h"
#include "support/xvfb.h"
#include "support/program_run.h"

namespace {

class WinMenu : public ::testing::Test {
  protected:
    std::string tmp;
    std::string file;
    void SetUp() override
    {
        tmp = temp_dir_make("menu");
        ASSERT_FALSE(tmp.empty());
        file = settings_env_fresh(tmp);
        // Start from 60 fps, scale 1, 4:3 in the file.
        mkdir((tmp + "/config").c_str(), 0755);
        std::ofstream(file) << "key_fire=mouse1\naspect=4:3\n";
        testing::internal::CaptureStdout();
        zel_display_init();
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        unsetenv("MARLUNE_CONFIG_DIR");
        temp_dir_remove(tmp);
    }
};

std::string label(int id)
{
    char buf[160];
    menu_label(id, buf, sizeof buf);
    return buf;
}

TEST_F(WinMenu, CommandsChangeTheSettingsFile)
{
    struct Case {
        int id;
        const char *file;  // whole settings file afterwards
        uint32_t fps, scale10, wide;
    };
    const Case cases[] = {
        {1015, "key_fire=mouse1\naspect=4:3\nscale=1.5\n", 60, 15, 0},
        {1101, "key_fire=mouse1\nscale=1.5\naspect=16:9\n", 60, 15, 1},
        {1320, "key_fire=mouse1\nscale=1.5\naspect=16:9\nfps=120\n", 120, 15, 1},
        {1040, "key_fire=mouse1\naspect=16:9\nfps=120\nscale=4\n", 120, 40, 1},
        {1040, "key_fire=mouse1\naspect=16:9\nfps=120\nscale=4\n", 120, 40, 1},  // unchanged: no write
        {1025, "key_fire=mouse1\naspect=16:9\nfps=120\nscale=4\n", 120, 40, 1},  // not offered
        {1100, "key_fire=mouse1\nfps=120\nscale=4\naspect=4:3\n", 120, 40, 0},
        {1400, "key_fire=mouse1\nscale=4\naspect=4:3\nfps=60\n", 60, 40, 0},
        {1290, "key_fire=mouse1\nscale=4\naspect=4:3\nfps=60\n", 60, 40, 0},    // 90 fps refused
        {1260, "key_fire=mouse1\nscale=4\naspect=4:3\nfps=60\n", 60, 40, 0},
        {1010, "key_fire=mouse1\naspect=4:3\nfps=60\nscale=1\n", 60, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        testing::internal::CaptureStdout();
        EXPECT_EQ(menu_command(c.id), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_text(file), c.file);
        EXPECT_EQ(zel_fps_get(), c.fps);
        EXPECT_EQ(zel_scale10_get(), c.scale10);
        EXPECT_EQ(zel_wide_get(), c.wide);
        // Exactly one entry of each group is checked, the one of the setting.
        EXPECT_TRUE(menu_checked(1000 + (int)c.scale10));
        EXPECT_TRUE(menu_checked(1100 + (int)c.wide));
        EXPECT_FALSE(menu_checked(1101 - (int)c.wide));
        EXPECT_TRUE(menu_checked(1200 + (int)c.fps));
        int checked = 0;
        for (int t : {10, 15, 20, 30, 40})
            checked += menu_checked(1000 + t);
        EXPECT_EQ(checked, 1);
    }
    // Without a window the fullscreen entry does nothing and is not checked.
    EXPECT_EQ(menu_command(1401), 1);
    EXPECT_FALSE(menu_checked(1401));
    for (int id : {0, 999, 1402, 1700})
        EXPECT_EQ(menu_command(id), 0) << id;
}

TEST_F(WinMenu, EntriesAndTexts)
{
    EXPECT_EQ(label(1010), "1x (640x480)");
    EXPECT_EQ(label(1015), "1.5x (960x720)");
    EXPECT_EQ(label(1020), "2x (1280x960)");
    EXPECT_EQ(label(1030), "3x (1920x1440)");
    EXPECT_EQ(label(1040), "4x (2560x1920)");
    EXPECT_EQ(label(1100), "4:3");
    EXPECT_EQ(label(1101), "16:9 (wider view)");
    EXPECT_EQ(label(1260), "60 fps");
    EXPECT_EQ(label(1320), "120 fps");
    EXPECT_EQ(label(1400), "Toggle 60/120 fps\tF10");  // the frame-rate key's default
    EXPECT_EQ(label(1401), "Fullscreen\tF11");
    EXPECT_EQ(label(0), "Mouse: aim; left button fires, right reloads");
    EXPECT_EQ(label(1025), "");
    char small[4];
    menu_label(1015, small, sizeof small);
    EXPECT_STREQ(small, "1.5");

    int n = 0;
    const menu_entry *e = menu_entries(0, &n);
    ASSERT_EQ(n, 11);
    // Every entry of the Display menu has a text and runs a command.
    for (int i = 0; i < n; i++)
        EXPECT_FALSE(label(e[i].id).empty()) << e[i].id;
    EXPECT_EQ(e[n - 1].id, 1401);
    EXPECT_EQ(e[n - 1].submenu, nullptr);
    EXPECT_TRUE(e[n - 1].separator_before);
}

// The Controls entries: learning a key (the next key pressed in the game
// window) and the reset, as a table of commands and keys.
TEST_F(WinMenu, ControlsEntriesLearnAndReset)
{
    int n = 0;
    const menu_entry *e = menu_entries(1, &n);
    ASSERT_EQ(n, 13);
    EXPECT_EQ(e[0].id, 0);
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(e[1 + i].id, 1500 + i);
        EXPECT_EQ(e[1 + i].separator_before, i == 0);
        EXPECT_EQ(e[1 + i].submenu, nullptr);
    }
    EXPECT_EQ(e[12].id, 1600);
    EXPECT_TRUE(e[12].separator_before);
    EXPECT_EQ(label(1600), "Reset Keys to Defaults");
    EXPECT_EQ(label(1511), "");

    const std::string base = "key_fire=mouse1\naspect=4:3\n";
    const std::string defaults = "aspect=4:3\nkey_coin1=5\nkey_coin2=6\nkey_start1=1\nkey_start2=2\nkey_fire=none\n"
                                 "key_reload=none\nkey_pedal=Space\nkey_change=none\nkey_test=F2\nkey_service=F1\n"
                                 "key_fps=F10\n";
    struct Case {
        int id;          // command, or 0
        int scancode;    // then a key pressed in the game window, or 0
        const char *file;
        int learning;
        int entry;       // an entry and its text afterwards
        const char *text;
    };
    const Case cases[] = {
        {0, 0, base.c_str(), -1, 1500, "Coin (player 1):  5"},
        {0, 0, base.c_str(), -1, 1504, "Fire (keyboard):  (none)"},
        {1502, 0, base.c_str(), 2, 1502, "Start (player 1):  press a key in the game window..."},
        {0, SDL_SCANCODE_F5, "key_fire=mouse1\naspect=4:3\nkey_start1=F5\n", -1, 1502, "Start (player 1):  F5"},
        // Learning the frame-rate key renames the toggle entry.
        {1510, SDL_SCANCODE_F9, "key_fire=mouse1\naspect=4:3\nkey_start1=F5\nkey_fps=F9\n", -1, 1400,
         "Toggle 60/120 fps\tF9"},
        // Taking another action's key leaves that one without.
        {1504, SDL_SCANCODE_F5, "aspect=4:3\nkey_fps=F9\nkey_start1=none\nkey_fire=F5\n", -1,
         1502, "Start (player 1):  (none)"},
        {0, 0, "aspect=4:3\nkey_fps=F9\nkey_start1=none\nkey_fire=F5\n", -1, 1504,
         "Fire (keyboard):  F5"},
        {1509, SDL_SCANCODE_ESCAPE,
         "aspect=4:3\nkey_fps=F9\nkey_start1=none\nkey_fire=F5\nkey_service=none\n", -1, 1509,
         "Service:  (none)"},
        {1505, 0, "aspect=4:3\nkey_fps=F9\nkey_start1=none\nkey_fire=F5\nkey_service=none\n", 5,
         1505, "Reload (keyboard):  press a key in the game window..."},
        {1600, 0, defaults.c_str(), -1, 1400, "Toggle 60/120 fps\tF10"},
        {0, 0, defaults.c_str(), -1, 1502, "Start (player 1):  1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        SCOPED_TRACE(c.scancode);
        testing::internal::CaptureStderr();
        if (c.id) {
            EXPECT_EQ(menu_command(c.id), 1);
        }
        if (c.scancode) {
            SDL_Event ev = {};
            ev.type = SDL_KEYDOWN;
            ev.key.state = SDL_PRESSED;
            ev.key.keysym.scancode = (SDL_Scancode)c.scancode;
            host_input_watch(nullptr, &ev);
            ev.type = SDL_KEYUP;
            ev.key.state = SDL_RELEASED;
            host_input_watch(nullptr, &ev);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_text(file), c.file);
        EXPECT_EQ(zel_key_learning(), c.learning);
        EXPECT_EQ(label(c.entry), c.text);
    }
}

// ---- The bar on a real X server (Xvfb) -------------------------------------------------------------
// The stand-in's picture shows in the window straight from guest memory;
// screenshots of the server (xwd) without the bar and with the pointer on the
// top strip show the bar over the picture's top rows.

const uint32_t k_fb_va = 0x80100000u;
std::string s_shot_dir, s_display;

bool x_settle(void)
{
    int waited = 0;
    for (; waited < 10000 && SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0; waited += 2)
        plat_time_sleep_ms(2);
    plat_time_sleep_ms(400);
    return waited < 10000;
}

void x_motion(int x, int y)
{
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(xbox_HostWindowSdl());
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
    x_settle();
    // A few frames drawn since: the screen shows the outcome.
    const uint64_t seen = xbox_FramebufferWindowPresentCount();
    for (int waited = 0; xbox_FramebufferWindowPresentCount() < seen + 3 && waited < 10000; waited += 5)
        plat_time_sleep_ms(5);
}

bool x_shot(const char *name)
{
    const std::string out = s_shot_dir + "/" + name + ".xwd";
    const char *const argv[] = {"xwd", "-root", "-silent", "-display", s_display.c_str(), "-out", out.c_str(), nullptr};
    return program_run_quiet(argv, 20000) == 0;
}

int bar_shot_guest(void)
{
    for (uint32_t y = 0; y < DISPLAY_H; ++y)
        for (uint32_t x = 0; x < DISPLAY_W; ++x) {
            const uint32_t c = display_pixel(0, x, y);
            memcpy(g_xbox_mem_offset + k_fb_va + y * DISPLAY_PITCH + 4 * x, &c, 4);
        }
    xbox_FramebufferWindowSet(k_fb_va, DISPLAY_PITCH);
    for (int waited = 0; xbox_FramebufferWindowPresentCount() < 10 && waited < 10000; waited += 5)
        plat_time_sleep_ms(5);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentCount() >= 10);
    x_motion(320, 400);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    ISOLATED_CHECK(x_shot("nobar"));
    x_motion(600, 4);
    ISOLATED_CHECK(host_ui_bar_shown() == 1);
    ISOLATED_CHECK(x_shot("bar"));
    return 0;
}

void bar_shot_child(void)
{
    setenv("DISPLAY", s_display.c_str(), 1);
    guest_window_fb_env("x11", "640x480", "1");
    setenv("MARLUNE_CONFIG_DIR", (s_shot_dir + "/config").c_str(), 1);
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    zel_display_init();
    xbox_HostWindowOnOpen(zel_menu_install);
    ISOLATED_CHECK(xbox_HostWindowMain(bar_shot_guest) == 0);
}

// The picture's top left corner on the screen (from its band below the bars), or false.
bool picture_origin(const screen_image &img, int *left, int *top, std::string *why)
{
    screen_box band;
    if (!screen_image_find(img, DISPLAY_BAND, &band)) {
        *why = "the picture's band " + screen_rgb_text(DISPLAY_BAND) + " is not on the screen";
        return false;
    }
    *left = band.x0;
    *top = band.y1 - (int)DISPLAY_H + 1;
    if (band.x1 - band.x0 + 1 != (int)DISPLAY_W || *top < 0) {
        *why = "the band is not the picture's width";
        return false;
    }
    return true;
}

// Pixels of the top strip (over the first two colour bars) that are nearly white: the bar's text.
int strip_text_pixels(const screen_image &img, int left, int top)
{
    int n = 0;
    for (int y = top; y < top + 16; y++)
        for (int x = left; x < left + 2 * (int)DISPLAY_BAR_W; x++) {
            const uint32_t c = img.at(x, y);
            n += (c >> 16 & 0xFF) >= 0xE0 && (c >> 8 & 0xFF) >= 0xE0 && (c & 0xFF) >= 0xE0;
        }
    return n;
}

TEST(WinMenuX11, ScreenshotShowsTheBarOverThePicture)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1024x768x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    ASSERT_TRUE(program_on_path("xwd")) << "xwd (x11-apps) is missing: scripts/deps.sh installs it";
    s_display = server.name;
    s_shot_dir = temp_dir_make("menu-x11");
    ASSERT_FALSE(s_shot_dir.empty());
    mkdir((s_shot_dir + "/config").c_str(), 0755);
    std::ofstream(s_shot_dir + "/config/settings") << "aspect=4:3\n";
    const isolated_result r = isolated_run(bar_shot_child, 60);
    xvfb_stop(&server);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;

    screen_image nobar, bar;
    ASSERT_TRUE(screen_image_load_xwd(s_shot_dir + "/nobar.xwd", &nobar, &why)) << why;
    ASSERT_TRUE(screen_image_load_xwd(s_shot_dir + "/bar.xwd", &bar, &why)) << why;
    int left = 0, top = 0, left2 = 0, top2 = 0;
    ASSERT_TRUE(picture_origin(nobar, &left, &top, &why)) << why;
    ASSERT_TRUE(picture_origin(bar, &left2, &top2, &why)) << why;
    EXPECT_EQ(left, left2);
    EXPECT_EQ(top, top2);
    // Without the bar the top rows are the colour bars; with it, a dark strip with text.
    const int x7 = left + 7 * (int)DISPLAY_BAR_W + 40;
    EXPECT_EQ(nobar.at(x7, top + 4), k_display_bars[7]);
    EXPECT_EQ(strip_text_pixels(nobar, left, top), 0);
    const uint32_t strip = bar.at(x7, top + 4);
    const uint32_t r8 = strip >> 16 & 0xFF, g8 = strip >> 8 & 0xFF, b8 = strip & 0xFF;
    EXPECT_TRUE(r8 == g8 && g8 == b8 && r8 < 0x60) << screen_rgb_text(strip);
    EXPECT_GT(strip_text_pixels(bar, left, top), 20);
    // Below the strip the picture is untouched.
    EXPECT_EQ(bar.at(x7, top + 40), k_display_bars[7]);
    EXPECT_EQ(bar.at(left + 8, top + 300), k_display_bars[0]);
    temp_dir_remove(s_shot_dir);
}

}  // namespace
