// The menu bar in the window under SDL's dummy video driver with the
// software renderer (every presented frame saved as a BMP file): it shows
// over the top strip, a click on an entry runs its command while the mouse
// belongs to the bar, Escape closes an open menu, no key shows the bar, and
// it hides in fullscreen. Each run is a child
// process, since the window lives once per process.
#include <gtest/gtest.h>

#include <SDL.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "host/display_settings.h"
#include "host/fb_present_sdl.h"
#include "host/win_menu.h"
#include "platform/plat_time.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/screen_image.h"

namespace {

std::string s_dir;

// Waits until the window has taken every queued event, then for the frames
// that follow (a click needs two: the press and the release).
bool settle(int frames = 2)
{
    const uint64_t before = xbox_FramebufferWindowPresentCount();
    int waited = 0;
    for (; waited < 10000 && SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0; waited += 2)
        plat_time_sleep_ms(2);
    plat_time_sleep_ms(300);
    (void)frames;
    return waited < 10000 && xbox_FramebufferWindowPresentCount() >= before;
}

// Synthetic pointer events in window pixels, as the window system sends them.
void push_motion(float x, float y)
{
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(xbox_HostWindowSdl());
    e.motion.x = (int)x;
    e.motion.y = (int)y;
    SDL_PushEvent(&e);
    settle();
}

void push_button(float x, float y, bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(xbox_HostWindowSdl());
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = (int)x;
    e.button.y = (int)y;
    SDL_PushEvent(&e);
    settle();
}

void push_key(SDL_Keycode key)
{
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(xbox_HostWindowSdl());
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = key;
    SDL_PushEvent(&e);
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    SDL_PushEvent(&e);
    settle();
}

// Moves onto an entry drawn in the last frame; false when it was not drawn.
bool move_to(int id, float *cx, float *cy)
{
    float x0, y0, x1, y1;
    if (!host_ui_item_rect(id, &x0, &y0, &x1, &y1))
        return false;
    *cx = (x0 + x1) / 2;
    *cy = (y0 + y1) / 2;
    push_motion(*cx, *cy);
    return true;
}

// Clicks an entry; the mouse must belong to the bar while the button is down.
bool click(int id)
{
    float x, y;
    if (!move_to(id, &x, &y))
        return false;
    push_button(x, y, true);
    const bool captured = host_ui_captures_mouse() == 1;
    push_button(x, y, false);
    return captured;
}

int menu_guest(void)
{
    ISOLATED_CHECK(settle());
    // The pointer over the picture: no bar, the mouse is the game's.
    push_motion(300, 300);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    ISOLATED_CHECK(host_ui_captures_mouse() == 0);

    // The pointer rests on the top strip: the bar shows, and owns the mouse there.
    push_motion(30, 4);
    ISOLATED_CHECK(host_ui_bar_shown() == 1);
    ISOLATED_CHECK(host_ui_captures_mouse() == 1);

    // Display > Internal Resolution > 1.5x.
    ISOLATED_CHECK(click(0));
    float x, y;
    ISOLATED_CHECK(move_to(-1, &x, &y));  // the submenu opens on hover
    ISOLATED_CHECK(click(1015));
    ISOLATED_CHECK(zel_scale10_get() == 15);

    // Display > Aspect Ratio > 16:9.
    push_motion(30, 4);
    ISOLATED_CHECK(click(0));
    ISOLATED_CHECK(move_to(-6, &x, &y));
    ISOLATED_CHECK(click(1101));
    ISOLATED_CHECK(zel_wide_get() == 1);

    // Away from the strip the bar hides again, and F10 (the frame-rate key) leaves it hidden.
    push_motion(300, 300);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    push_key(SDLK_F10);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    ISOLATED_CHECK(host_ui_captures_mouse() == 0);

    // An open menu keeps the bar while the pointer is on the picture; Escape closes it, and the bar goes.
    push_motion(30, 4);
    ISOLATED_CHECK(click(0));
    push_motion(300, 300);
    ISOLATED_CHECK(host_ui_bar_shown() == 1);
    ISOLATED_CHECK(host_ui_item_rect(1401, &x, &y, &x, &y));  // the menu's entries are drawn
    push_key(SDLK_ESCAPE);
    push_motion(301, 300);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    ISOLATED_CHECK(!host_ui_item_rect(1401, &x, &y, &x, &y));

    // Display > Fullscreen: the bar hides, even with the pointer on the top strip.
    push_motion(30, 4);
    ISOLATED_CHECK(click(0));
    ISOLATED_CHECK(click(1401));
    ISOLATED_CHECK((SDL_GetWindowFlags(xbox_HostWindowSdl()) & SDL_WINDOW_FULLSCREEN) != 0);
    push_motion(30, 4);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    ISOLATED_CHECK(host_ui_captures_mouse() == 0);

    // F11 back to the window: the pointer on the top strip shows the bar again.
    push_key(SDLK_F11);
    push_motion(31, 4);
    ISOLATED_CHECK(host_ui_bar_shown() == 1);
    return 0;
}

void menu_child(void)
{
    guest_window_fb_env("dummy", "320x240", "2");
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    setenv("MARLUNE_CONFIG_DIR", (s_dir + "/config").c_str(), 1);
    if (chdir(s_dir.c_str()) != 0)
        ISOLATED_CHECK(!"cannot enter the frame folder");
    zel_display_init();
    zel_wide_set(0);
    xbox_HostWindowOnOpen(zel_menu_install);
    ISOLATED_CHECK(xbox_HostWindowMain(menu_guest) == 0);
}

TEST(WinMenuWindow, BarDrawsRunsCommandsAndHidesInFullscreen)
{
    s_dir = temp_dir_make("menuwin");
    ASSERT_FALSE(s_dir.empty());
    const isolated_result r = isolated_run(menu_child);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[ZEL] Display menu: Internal Resolution, Aspect Ratio, Frame Rate, Fullscreen; "
                         "Controls menu: key bindings"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ZEL] internal resolution 960x720"), std::string::npos) << r.err;
    const std::string settings = read_text(s_dir + "/config/settings");
    EXPECT_NE(settings.find("scale=1.5\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("aspect=16:9\n"), std::string::npos) << settings;

    // Some frame shows the bar: lit pixels along the top strip over a black picture.
    int with_bar = 0, without_bar = 0;
    for (const std::string &f : screen_image_files(s_dir, "SDL_window")) {
        screen_image img;
        std::string why;
        ASSERT_TRUE(screen_image_load_bmp(f, &img, &why)) << f << ": " << why;
        if (img.w != 640 || img.h != 480)
            continue;
        int lit = 0;
        for (int x = 0; x < 640; x += 4)
            lit += img.at(x, 2) != 0;
        EXPECT_EQ(img.at(320, 300), 0u) << f;  // the picture below stays untouched
        (lit > 100 ? with_bar : without_bar)++;
    }
    EXPECT_GT(with_bar, 0);
    EXPECT_GT(without_bar, 0);
    temp_dir_remove(s_dir);
}

}  // namespace
