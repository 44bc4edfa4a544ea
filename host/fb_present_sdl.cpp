#include "host/fb_present_sdl.h"

#include <cstdio>
#include <cstring>

static xbox_window_hook s_open_hook;
static char s_title[128];
static char s_status[64];

void xbox_HostWindowOnOpen(xbox_window_hook hook) { s_open_hook = hook; }

void xbox_FramebufferWindowSetTitleUtf8(const char *title)
{
    snprintf(s_title, sizeof s_title, "%s", title ? title : "");
}

void xbox_FramebufferWindowSetStatus(const char *text)
{
    snprintf(s_status, sizeof s_status, "%s", text ? text : "");
}

// Until the window exists the guest runs on the calling thread, as it does
// when the window is switched off.
int xbox_HostWindowMain(xbox_guest_main_fn guest_main)
{
    fprintf(stderr, "[BOOT] xbox_HostWindowMain (no window yet: guest on the main thread)\n");
    if (s_open_hook)
        s_open_hook();
    return guest_main();
}
