// The host window, the guest thread and the hand-off of finished frames.
//
// The window runs on the main thread: an SDL2 window and renderer and the SDL
// event loop. The guest's boot function runs on its own thread (64 MiB stack)
// or, when the window is off or cannot be opened, on the calling thread.
// Finished frames reach the window from other threads through three frame
// slots (back, ready, front) swapped under one mutex; producers never wait
// for the window. Before anything is handed over, the window shows the guest
// framebuffer that the display mode named, straight from guest memory.
#pragma once
#include <cstdint>

typedef void (*xbox_window_hook)(void);
typedef int (*xbox_guest_main_fn)(void);

// One frame slot: a pixel buffer owned by the slot (grown, never shrunk or
// freed) and the frames it holds, back to back, rows tightly packed.
struct frame_slot {
    uint8_t *pixels;
    uint64_t capacity;         // bytes
    uint32_t bytes_per_pixel;  // 2: RGB565; 4: B, G, R, X in memory
    uint32_t count;            // frames in the group (1 to 8)
    uint32_t grouped;          // 1: host images of a group; 0: a guest framebuffer copy
    uint32_t width, height;
};

// ---- The window and the guest thread ----------------------------------------------------------

// Runs the window on the calling (main) thread and the guest on its own
// thread. Returns guest_main's result when the guest returns (or when it ran
// without a window). Closing the window ends the process with exit code 0.
int xbox_HostWindowMain(xbox_guest_main_fn guest_main);
// The single hook called on the main thread once the window has opened (a later call replaces it).
void xbox_HostWindowOnOpen(xbox_window_hook hook);
// The open SDL window (an SDL_Window*); null before it opens and after it closes.
struct SDL_Window *xbox_HostWindowSdl(void);
// Switches the window between windowed and desktop fullscreen (F11, Alt+Return, the menu).
void fb_present_toggle_fullscreen(struct SDL_Window *win);

// What the window hands to host input, registered at start by the input layer
// (null, the default: nothing is handed on and no pad is open).
struct fb_input_hooks {
    void (*sdl_init)(int unused);    // once the guest thread is about to start
    void (*set_main_pump)(int on);   // 1: the main thread's event loop pumps the pads' events
    void (*window_setup)(void);      // once the window is up
    // The window's sizes for the guest thread (all 0 when the window goes).
    void (*view_set)(uint32_t window_id, int w, int h, int pixel_w, int pixel_h, int logical_w, int logical_h);
    void (*sdl_event)(const union SDL_Event *event);  // every event, after the menu bar's
    int (*any_pad_open)(void);       // 1 while a pad holds SDL's controller subsystem
};
void xbox_FramebufferSetInput(const fb_input_hooks *hooks);

// ---- Frames and the guest framebuffer ---------------------------------------------------------

// The guest framebuffer for direct display (a pitch of 0 keeps the previous pitch).
void xbox_FramebufferWindowSet(uint32_t guest_va, uint32_t pitch);
// Stops the direct display of guest memory, waiting for a read in progress
// (before the address space is released).
void xbox_FramebufferWindowDetach(void);
void xbox_FramebufferWindowSetAA(int factor);
void xbox_FramebufferWindowStart(void);
// Copies the guest framebuffer into the back slot and publishes it (after a
// flip). 1 when a frame was published, 0 when the call copied nothing.
int xbox_FramebufferWindowPresent(uint32_t guest_va, uint32_t pitch);
// Copies 1 to 8 host images into the back slot as one group and publishes
// them. Returns the flip count, or whether the window runs when it is not
// running or an argument is null or zero.
uint64_t xbox_FramebufferWindowPresentFrames(const void *const *frames, uint32_t count, uint32_t width,
                                             uint32_t height, uint32_t pitch, uint32_t bytes_per_pixel);
// Counts one guest flip with the draws it had.
void xbox_FramebufferWindowFrameStats(uint32_t draws);
// Logical content size of the picture (ignored unless both are 1..8192).
void xbox_FramebufferWindowSetPicture(uint32_t width, uint32_t height);
// Status text shown in the title instead of the frame rate (null: none).
void xbox_FramebufferWindowSetStatus(const char *text);
// The window title (UTF-8); fixes it against the image's own title.
void xbox_FramebufferWindowSetTitleUtf8(const char *title);
// The image's UTF-16 title (up to max_units or a 0 unit), unless a title was fixed.
void xbox_FramebufferWindowSetTitle(const uint16_t *title, int max_units);
// Crosshair position as fractions 0..1 of the picture's 4:3 area; negative hides it.
void fb_present_set_aim(float x, float y);
uint64_t xbox_FramebufferWindowPresentCount(void);
uint32_t xbox_FramebufferWindowOpen(void);
// 1 once the user has closed the window: the process is ending with exit code
// 0, a normal end (the end-of-run reports ask, the guest still runs).
uint32_t xbox_HostWindowClosed(void);

// ---- Rules of the window, free of SDL and clocks (used by the loop, tested alone) -------------

// The current title text (UTF-8).
const char *fb_present_title(void);
// "%ux%u" with both numbers in 64..4096; 0 leaves w and h unchanged.
int fb_present_parse_size(const char *text, uint32_t *w, uint32_t *h);
// The window scale: an integer 1..8, else 2 (also for null).
uint32_t fb_present_window_scale(const char *text);
// The window's size for a framebuffer of fb_w x fb_h at the asked whole
// scale, inside a usable area of area_w x area_h (the screen less its panels
// and the window's borders; 0 or less: not known, the asked scale stands).
// The largest whole scale up to the asked one whose window fits; when not even
// scale 1 fits, the largest window of the framebuffer's shape that does, with
// scale 0. Never a window larger than the area.
struct fb_window_fit {
    uint32_t scale;
    uint32_t w, h;
};
fb_window_fit fb_present_window_fit(uint32_t fb_w, uint32_t fb_h, uint32_t scale, int area_w, int area_h);
// A switch that is set, not empty and does not begin with "0".
int fb_present_switch_on(const char *text);

// Pacing of frame groups over the measured flip interval, on a clock in
// milliseconds. A group of n frames that arrives at V is shown frame by
// frame at V + i * W / n; overdue frames are skipped, not queued.
struct fb_pacing {
    uint32_t next;         // index of the next frame of the group to show
    uint32_t count;        // frames in the group; 0: nothing is paced
    double start_ms;       // arrival of the group
    double interval_ms;    // measured flip interval
    double last_group_ms;  // arrival of the last multi-frame group (0: none yet)
};
void fb_pacing_init(fb_pacing *p);
// A newly published group of count frames, seen at now_ms.
void fb_pacing_group(fb_pacing *p, uint32_t count, double now_ms);
// How long the loop may wait for events: 0 means poll without waiting.
uint32_t fb_pacing_wait_ms(const fb_pacing *p, double now_ms, int ever_published);
// The frame of the group to show now (the last one that is due), or -1 when
// none is due; the following frame becomes the next one.
int fb_pacing_take(fb_pacing *p, double now_ms);
