// The host window, the guest thread and the hand-off of finished frames.
#pragma once

typedef void (*xbox_window_hook)(void);
typedef int (*xbox_guest_main_fn)(void);

void xbox_HostWindowOnOpen(xbox_window_hook hook);
void xbox_FramebufferWindowSetTitleUtf8(const char *title);
void xbox_FramebufferWindowSetStatus(const char *text);
int xbox_HostWindowMain(xbox_guest_main_fn guest_main);
