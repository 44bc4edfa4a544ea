// A virtual X server for tests that open a real window: Xvfb started on a
// free display number of its own choosing, and stopped again.
#pragma once
#include <string>
#include <sys/types.h>

struct xvfb_server {
    pid_t pid = -1;
    int display = -1;
    std::string name;  // ":N"
};

// Starts Xvfb with one screen of the given geometry ("1024x768x24") and waits
// until it accepts clients. False with a reason (no Xvfb on PATH, it did not start).
bool xvfb_start(xvfb_server *s, const char *screen, std::string *why);
void xvfb_stop(xvfb_server *s);
// Asks the first window whose title begins with name to close, as a window
// manager's close button does. False when no such window is there.
bool xvfb_close_window(const std::string &display, const char *name);
// The whole title of the first window whose title begins with name, and the
// screen position of its top left corner (below a window manager's title
// bar). False when no such window is there.
bool xvfb_window_title(const std::string &display, const char *name, std::string *title, int *x, int *y);
// The screen position and size of the first window whose title begins with
// name. False when no such window is there.
bool xvfb_window_box(const std::string &display, const char *name, int *x, int *y, int *width, int *height);

// Whether a program is on PATH.
bool program_on_path(const char *name);
// Runs a program (looked up on PATH) with its output discarded; its exit code, or -1.
int program_run_quiet(const char *const argv[], int timeout_ms);
