#include "host/win_menu.h"

#include <SDL2/SDL.h>
#include <cstdio>

#include "host/display_settings.h"
#include "host/fb_present_sdl.h"

static const int k_tenths[] = {10, 15, 20, 30, 40};
static const int k_rates[] = {60, 120};

static const menu_entry k_display[] = {
    {"Internal Resolution", MENU_SCALE + 10, 0}, {"Internal Resolution", MENU_SCALE + 15, 0},
    {"Internal Resolution", MENU_SCALE + 20, 0}, {"Internal Resolution", MENU_SCALE + 30, 0},
    {"Internal Resolution", MENU_SCALE + 40, 0}, {"Aspect Ratio", MENU_ASPECT_4_3, 0},
    {"Aspect Ratio", MENU_ASPECT_16_9, 0},       {"Frame Rate", MENU_RATE + 60, 0},
    {"Frame Rate", MENU_RATE + 120, 0},          {"Frame Rate", MENU_RATE_TOGGLE, 1},
    {nullptr, MENU_FULLSCREEN, 1},
};
// The key entries wait for host input's key bindings.
static const menu_entry k_controls[] = {
    {nullptr, 0, 0},
};

const menu_entry *menu_entries(int menu, int *count)
{
    if (menu == 0) {
        *count = (int)(sizeof k_display / sizeof k_display[0]);
        return k_display;
    }
    *count = (int)(sizeof k_controls / sizeof k_controls[0]);
    return k_controls;
}

static int is_fullscreen(void)
{
    SDL_Window *win = xbox_HostWindowSdl();
    return win && (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN) != 0;
}

int menu_command(int id)
{
    if (id >= MENU_SCALE && id < MENU_SCALE + 100) {
        zel_scale10_set((uint32_t)(id - MENU_SCALE));
    } else if (id == MENU_ASPECT_4_3 || id == MENU_ASPECT_16_9) {
        zel_wide_set(id - MENU_ASPECT_4_3);
    } else if (id >= MENU_RATE && id < MENU_RATE_TOGGLE) {
        zel_fps_set((uint32_t)(id - MENU_RATE));
    } else if (id == MENU_RATE_TOGGLE) {
        zel_fps_toggle();
    } else if (id == MENU_FULLSCREEN) {
        if (SDL_Window *win = xbox_HostWindowSdl())
            fb_present_toggle_fullscreen(win);
    } else {
        return 0;
    }
    return 1;
}

int menu_checked(int id)
{
    if (id >= MENU_SCALE && id < MENU_SCALE + 100)
        return (uint32_t)(id - MENU_SCALE) == zel_scale10_get();
    if (id == MENU_ASPECT_4_3 || id == MENU_ASPECT_16_9)
        return (uint32_t)(id - MENU_ASPECT_4_3) == zel_wide_get();
    if (id >= MENU_RATE && id < MENU_RATE_TOGGLE)
        return (uint32_t)(id - MENU_RATE) == zel_fps_get();
    if (id == MENU_FULLSCREEN)
        return is_fullscreen();
    return 0;
}

void menu_label(int id, char *out, size_t size)
{
    if (!size)
        return;
    out[0] = 0;
    for (int t : k_tenths)
        if (id == MENU_SCALE + t)
            snprintf(out, size, "%gx (%dx%d)", t / 10.0, t * 64, t * 48);
    for (int r : k_rates)
        if (id == MENU_RATE + r)
            snprintf(out, size, "%d fps", r);
    if (id == MENU_ASPECT_4_3)
        snprintf(out, size, "4:3");
    else if (id == MENU_ASPECT_16_9)
        snprintf(out, size, "16:9 (wider view)");
    else if (id == MENU_RATE_TOGGLE)
        snprintf(out, size, "Toggle 60/120 fps");
    else if (id == MENU_FULLSCREEN)
        snprintf(out, size, "Fullscreen\tF11");
    else if (id == 0)
        snprintf(out, size, "Mouse: aim; left button fires, right reloads");
}

void zel_menu_install(void) {}
