/*
 * Shows the guest's frames in an SDL window driven by the calling thread while the guest runs on a
 * thread of its own. Producers copy frames into the back slot of three, swap it with the ready
 * slot and wake the loop with an SDL event; the loop swaps ready with front and shows each group's
 * frames spread over one measured interval. Until something is published, the loop reads the guest
 * framebuffer directly under a lock. When no window is wanted or start-up fails, the guest runs on
 * the calling thread instead. At the end, producers are turned away and waited for before the
 * window is destroyed.
 */
#include "host/fb_present_sdl.h"
#include "host/win_menu.h"

#include <SDL.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_proc.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

enum : uint32_t {
    MAX_SIDE = 8192,            // largest frame width or height accepted from a producer
    MAX_GROUP = 8,              // frames in one group
    TITLE_CAP = 128,
    STATUS_CAP = 64,
    // Fits the longest title line: a 127-byte title, " | ", 61 bytes of status and the terminator
    // make 192.
    TITLE_LINE_CAP = 192,
};

static const uint64_t k_guest_stack = 64ull << 20;
// One sixtieth of a second, the pacing's first guess until real group intervals have been
// measured.
static const double k_flip_interval_ms = 16.666666666666668;

// ---- Frame slots and the hand-off -------------------------------------------------------------

static frame_slot s_slot[3];
// The three indices stay a permutation of 0, 1 and 2, because they are only ever swapped in pairs.
// So the slot being filled is never the one being shown.
static int s_back = 0;   // written by producers
static int s_ready = 1;  // the last published slot
static int s_front = 2;  // owned by the window loop
static std::mutex s_lock;  // guards the three indices and s_ready_seq
// Counts publications. The loop compares it with its own seen_seq, so 0 also means that nothing
// has been published yet.
static uint64_t s_ready_seq;

// 1 while a wake event is queued, so that fast producers do not fill SDL's event queue.
static std::atomic<uint32_t> s_wake_pending{0};
static uint32_t s_guest_done_event, s_frame_event;
static std::atomic<uint32_t> s_running{0};
static std::atomic<uint32_t> s_closed{0};  // the user closed the window: the process is ending
// Producers now inside a present call; the end of the window loop waits until it is 0.
static std::atomic<uint32_t> s_in_present{0};
static std::atomic<uint64_t> s_flips{0};
static std::atomic<uint32_t> s_frame_draws{0};
// The flip count at which the last group was handed in. The start value matches no real count, so
// single frames are accepted until the first group comes.
static std::atomic<uint64_t> s_group_flip{~0ull};

// Changed only before the guest thread starts, which is why the other threads read them without a
// lock.
static uint32_t s_fb_w = 640, s_fb_h = 480;
// 0 until a picture size is set; the loop then uses the framebuffer's size.
static std::atomic<uint32_t> s_pic_w{0}, s_pic_h{0};
static std::atomic<uint32_t> s_fb_va{0}, s_fb_pitch{0};
// Held by the window loop while it reads the guest framebuffer directly, and
// by xbox_FramebufferWindowDetach, so guest memory never goes away under a read.
static std::mutex s_direct_lock;
// Fractions of the 4:3 area, from its left and top edges; a negative value hides the crosshair.
static std::atomic<float> s_aim_x{-1.0f}, s_aim_y{-1.0f};

// Title and status texts: written from any thread, read by the window loop.
static std::mutex s_text_lock;
static char s_title[TITLE_CAP] = "Dravenholt";
// Set once a UTF-8 title was given; UTF-16 titles are ignored from then on.
static uint32_t s_title_fixed;
static char s_status[STATUS_CAP];

static xbox_guest_main_fn s_guest_main;
static std::atomic<int32_t> s_guest_rc{0};
static std::atomic<uint32_t> s_guest_done{0};
static xbox_window_hook s_open_hook;
// Host input, as registered (xbox_FramebufferSetInput).
static std::atomic<const fb_input_hooks *> s_input{nullptr};
static std::atomic<SDL_Window *> s_host_win{nullptr};
static std::atomic<uint64_t> s_presents{0};
// Frames handed in by groups, and those of them the window showed (the rest
// were late: a newer one of their group was due).
static std::atomic<uint64_t> s_group_frames{0}, s_group_frames_shown{0};

// The last refused guest framebuffer of the direct display (main thread) and
// of the producers' copies, so that each is reported once.
static uint64_t s_refused_direct;
static uint64_t s_refused_copy;

static double now_ms(void) { return (double)plat_time_now_ns() / 1e6; }

// a * b / c rounded to nearest (all positive).
static int mul_div_round(uint64_t a, uint64_t b, uint64_t c) { return (int)((2 * a * b + c) / (2 * c)); }

// ---- Rules --------------------------------------------------------------------------------------

int fb_present_switch_on(const char *text) { return text && text[0] && text[0] != '0'; }

// Both sides must be 64 to 4096. On failure the outputs are left untouched, so the caller's
// 640x480 default survives a missing or bad text.
int fb_present_parse_size(const char *text, uint32_t *w, uint32_t *h)
{
    unsigned a = 0, b = 0;
    if (!text || sscanf(text, "%ux%u", &a, &b) != 2 || a < 64 || a > 4096 || b < 64 || b > 4096)
        return 0;
    *w = a;
    *h = b;
    return 1;
}

// Text that is not a number reads as 0 and so, like anything outside 1 to 8, gives the default of
// 2.
uint32_t fb_present_window_scale(const char *text)
{
    if (!text)
        return 2;
    const int v = atoi(text);
    return v >= 1 && v <= 8 ? (uint32_t)v : 2;
}

// Tries the asked scale and then each smaller whole one. With 640x480 at scale 3 in a 1366x728
// area, 1920x1440 and 1280x960 fail and 640x480 is returned with scale 1.
fb_window_fit fb_present_window_fit(uint32_t fb_w, uint32_t fb_h, uint32_t scale, int area_w, int area_h)
{
    if (scale < 1)
        scale = 1;
    // The area is unknown, so the asked scale is used unchecked.
    if (area_w <= 0 || area_h <= 0)
        return {scale, scale * fb_w, scale * fb_h};
    const uint64_t aw = (uint64_t)area_w, ah = (uint64_t)area_h;
    for (uint32_t s = scale; s >= 1; --s)
        if ((uint64_t)s * fb_w <= aw && (uint64_t)s * fb_h <= ah)
            return {s, s * fb_w, s * fb_h};
    // Smaller than the framebuffer: its shape, as large as the area allows.
    uint64_t w = aw, h = aw * fb_h / fb_w;
    // The height limits. In a 600x400 area, 640x480 first gives 600x450, which is too tall, and so
    // becomes 533x400.
    if (h > ah) {
        h = ah;
        w = ah * fb_w / fb_h;
    }
    // Scale 0 tells the caller that no whole scale fitted; both sides stay at least 1 so a window
    // can still be made.
    return {0, (uint32_t)(w ? w : 1), (uint32_t)(h ? h : 1)};
}

// The window's size at the asked scale on the display the window is on (the
// first before it exists): its usable area, less the window's borders once
// the window system tells them.
static fb_window_fit window_fit(SDL_Window *win, uint32_t scale, SDL_Rect *area)
{
    const int display = win ? SDL_GetWindowDisplayIndex(win) : 0;
    // A failed query leaves an empty area, which fb_present_window_fit takes as unknown.
    if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, area) != 0)
        area->w = area->h = 0;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (!win || SDL_GetWindowBordersSize(win, &top, &left, &bottom, &right) != 0)
        top = left = bottom = right = 0;
    return fb_present_window_fit(s_fb_w, s_fb_h, scale, area->w - left - right, area->h - top - bottom);
}

// Once the window exists: smaller again when its borders do not leave room,
// and one line when the asked scale was not used.
static void window_fit_check(SDL_Window *win, uint32_t scale)
{
    SDL_Rect area;
    const fb_window_fit fit = window_fit(win, scale, &area);
    int w = 0, h = 0;
    SDL_GetWindowSize(win, &w, &h);
    // Only ever shrinks the window, and centres it again because its old position was chosen for
    // the larger size.
    if ((uint32_t)w > fit.w || (uint32_t)h > fit.h) {
        SDL_SetWindowSize(win, (int)fit.w, (int)fit.h);
        const int display = SDL_GetWindowDisplayIndex(win);
        SDL_SetWindowPosition(win, SDL_WINDOWPOS_CENTERED_DISPLAY(display < 0 ? 0 : display),
                              SDL_WINDOWPOS_CENTERED_DISPLAY(display < 0 ? 0 : display));
    }
    if (fit.scale == scale)
        return;
    if (fit.scale)
        printf("  [FBWIN] scale %u (%ux%u) does not fit the screen's usable %dx%d: the window opens at scale %u "
               "(%ux%u)\n",
               scale, scale * s_fb_w, scale * s_fb_h, area.w, area.h, fit.scale, fit.w, fit.h);
    else
        printf("  [FBWIN] the screen's usable %dx%d is smaller than the %ux%u picture: the window opens at %ux%u\n",
               area.w, area.h, s_fb_w, s_fb_h, fit.w, fit.h);
}

// A last_group_ms of 0 marks that no group has come yet, so the first one gives no interval to
// measure.
void fb_pacing_init(fb_pacing *p)
{
    p->next = 0;
    p->count = 0;
    p->start_ms = 0;
    p->interval_ms = k_flip_interval_ms;
    p->last_group_ms = 0;
}

// Starts a new publication at now; frames of the previous one that were not yet shown are dropped.
// Single frames leave the interval estimate alone.
void fb_pacing_group(fb_pacing *p, uint32_t count, double now)
{
    p->count = count;
    p->next = 0;
    p->start_ms = now;
    if (count > 1) {
        const double since = now - p->last_group_ms;
        // Moves the estimate a tenth of the way to the measured gap: from 16.7 ms, a gap of 33.3
        // ms gives about 18.3. Gaps outside 5 to 50 ms, such as a pause, are left out so they
        // cannot distort it.
        if (p->last_group_ms > 0 && since > 5 && since < 50)
            p->interval_ms += 0.1 * (since - p->interval_ms);
        p->last_group_ms = now;
    }
}

static double due_ms(const fb_pacing *p, uint32_t index)
{
    return p->start_ms + index * p->interval_ms / p->count;
}

uint32_t fb_pacing_wait_ms(const fb_pacing *p, double now, int ever_published)
{
    if (p->next < p->count) {
        const double left = due_ms(p, p->next) - now;
        // Rounded up, so the loop does not wake just before the frame is due: 5.4 ms left gives a
        // wait of 6.
        return left <= 0 ? 0 : (uint32_t)left + 1;
    }
    // With nothing due, a publication's event ends the wait early, so 100 ms is enough. Before the
    // first publication no event announces a change in the guest framebuffer, so it is polled
    // about every 16 ms.
    return ever_published ? 100 : 16;
}

// Returns the index of the newest frame that is due, or -1 when none is. Late ones are skipped:
// with four frames due at 0, 4, 8 and 12 ms and next at 1, a call at 9 ms returns 2 and leaves 3
// for later.
int fb_pacing_take(fb_pacing *p, double now)
{
    if (p->next >= p->count || now < due_ms(p, p->next))
        return -1;
    uint32_t shown = p->next;
    while (shown + 1 < p->count && now >= due_ms(p, shown + 1))
        ++shown;
    p->next = shown + 1;
    return (int)shown;
}

// ---- Guest framebuffer checks -----------------------------------------------------------------

// Whether the guest framebuffer of h rows at pitch, each w * bpp bytes, lies
// in mapped guest memory. A refused one is reported once (per address and
// pitch and caller); the caller drops the frame.
static int guest_fb_readable(uint32_t va, uint32_t pitch, uint32_t w, uint32_t h, uint32_t bpp, uint64_t *refused)
{
    // The last row counts only its pixels, not the full pitch, so a buffer that ends right after
    // them is accepted. h must be at least 1, or h - 1 would wrap.
    const uint64_t extent = (uint64_t)pitch * (h - 1) + (uint64_t)w * bpp;
    if (extent <= 0xFFFFFFFFull && recomp_guest_readable(va, (uint32_t)extent))
        return 1;
    const uint64_t key = (uint64_t)va << 32 | pitch;
    if (*refused != key)
        fprintf(stderr, "  [FBWIN] framebuffer 0x%08X (pitch %u, %ux%u) is not in guest memory; frame dropped\n", va,
                pitch, w, h);
    *refused = key;
    return 0;
}

// ---- Producers ----------------------------------------------------------------------------------

static int slot_grow(frame_slot *s, uint64_t bytes)
{
    // A slot never shrinks, so frames of a steady size allocate nothing. When realloc fails, the
    // old buffer and capacity stay valid and the caller drops the frame.
    if (s->capacity >= bytes)
        return 1;
    void *p = realloc(s->pixels, bytes);
    if (!p)
        return 0;
    s->pixels = (uint8_t *)p;
    s->capacity = bytes;
    return 1;
}

static frame_slot *back_slot(void)
{
    // The lock covers only the index. The copy into the slot runs without it, because the window
    // loop swaps just ready and front and cannot take the back slot.
    std::lock_guard<std::mutex> guard(s_lock);
    return &s_slot[s_back];
}

// Copies h rows of row bytes from src (rows pitch apart) to dst, rows packed.
static void copy_rows(uint8_t *dst, const uint8_t *src, uint32_t row, uint32_t pitch, uint32_t h)
{
    if (pitch == row) {
        memcpy(dst, src, (size_t)row * h);
        return;
    }
    for (uint32_t y = 0; y < h; ++y)
        memcpy(dst + (size_t)y * row, src + (size_t)y * pitch, row);
}

// Pixels and layout must be complete before the swap, since the loop may take the slot as soon as
// the lock is released.
static void publish(frame_slot *s, uint32_t bpp, uint32_t count, uint32_t w, uint32_t h, uint32_t grouped)
{
    s->bytes_per_pixel = bpp;
    s->count = count;
    s->width = w;
    s->height = h;
    s->grouped = grouped;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        ++s_ready_seq;
        const int t = s_back;
        // If the loop has not taken the old ready slot, it becomes the back slot and is
        // overwritten next: the newest publication wins and producers never wait for the window.
        s_back = s_ready;
        s_ready = t;
    }
    if (s_wake_pending.exchange(1) == 0) {
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = s_frame_event;
        // The event was not queued, so the flag is cleared and the next publication tries again.
        // The loop still finds this one when its wait times out.
        if (SDL_PushEvent(&e) != 1)
            s_wake_pending.store(0);
    }
}

// Publishes one frame copied from guest memory; returns 1 when it was published. It does nothing
// when a group was already handed in for the current flip, so the two paths do not show the same
// flip twice.
int xbox_FramebufferWindowPresent(uint32_t va, uint32_t pitch)
{
    if (!s_running.load() || !va || !pitch || s_group_flip.load() == s_flips.load())
        return 0;
    // Counted in before s_running is read again. The loop's end clears s_running and then waits
    // for this count, so a producer either sees 0 here or is waited for.
    s_in_present.fetch_add(1);
    int published = 0;
    const uint32_t w = s_fb_w, h = s_fb_h;
    // Whole division tolerates padding at the row's end: a pitch of 2600 at width 640 still gives
    // 4 bytes per pixel.
    const uint32_t bpp = w ? pitch / w : 0;
    if (s_running.load() && (bpp == 2 || bpp == 4) && h >= 1 && h <= MAX_SIDE && w <= MAX_SIDE &&
        guest_fb_readable(va, pitch, w, h, bpp, &s_refused_copy)) {
        frame_slot *s = back_slot();
        if (slot_grow(s, (uint64_t)h * w * bpp)) {
            copy_rows(s->pixels, g_xbox_mem_offset + va, w * bpp, pitch, h);
            publish(s, bpp, 1, w, h, 0);
            published = 1;
        }
    }
    s_in_present.fetch_sub(1);
    return published;
}

// Publishes up to MAX_GROUP frames as one unit for the loop to spread in time, and returns the
// flip count the group belongs to. Without frames it only returns whether the window is running.
uint64_t xbox_FramebufferWindowPresentFrames(const void *const *frames, uint32_t count, uint32_t width,
                                             uint32_t height, uint32_t pitch, uint32_t bpp)
{
    if (!s_running.load() || !frames || count == 0)
        return s_running.load();
    s_in_present.fetch_add(1);
    int ok = s_running.load() && (bpp == 2 || bpp == 4) && (uint64_t)pitch >= (uint64_t)width * bpp &&
             count <= MAX_GROUP && width >= 1 && width <= MAX_SIDE && height >= 1 && height <= MAX_SIDE;
    // One null frame refuses the whole group.
    for (uint32_t k = 0; ok && k < count; ++k)
        ok = frames[k] != nullptr;
    if (ok) {
        const uint64_t frame_bytes = (uint64_t)width * height * bpp;
        frame_slot *s = back_slot();
        if (slot_grow(s, frame_bytes * count)) {
            // Frames lie packed one after another, frame k at k * frame_bytes; choose_picture
            // finds them by the same rule.
            for (uint32_t k = 0; k < count; ++k)
                copy_rows(s->pixels + k * frame_bytes, (const uint8_t *)frames[k], width * bpp, pitch, height);
            publish(s, bpp, count, width, height, 1);
            s_group_frames.fetch_add(count);
        }
    }
    const uint64_t flips = s_flips.load();
    // Stored for refused groups too, so xbox_FramebufferWindowPresent stays quiet until the next
    // flip either way.
    s_group_flip.store(flips);
    s_in_present.fetch_sub(1);
    return flips;
}

void xbox_FramebufferWindowFrameStats(uint32_t draws)
{
    // Starts a new flip, which lets single frames through again after a group.
    s_flips.fetch_add(1);
    s_frame_draws.store(draws);
}

void xbox_FramebufferWindowSet(uint32_t va, uint32_t pitch)
{
    s_fb_va.store(va);
    // A pitch of 0 means only the address changes.
    if (pitch)
        s_fb_pitch.store(pitch);
}

void xbox_FramebufferWindowDetach(void)
{
    std::lock_guard<std::mutex> guard(s_direct_lock);
    // The pitch is kept, so a later xbox_FramebufferWindowSet may pass 0 for it.
    s_fb_va.store(0);
}

void xbox_FramebufferWindowSetAA(int factor) { (void)factor; }
void xbox_FramebufferWindowStart(void) {}

void xbox_FramebufferWindowSetPicture(uint32_t width, uint32_t height)
{
    // A size out of range is ignored and the previous one stays.
    if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE)
        return;
    s_pic_w.store(width);
    s_pic_h.store(height);
}

void fb_present_set_aim(float x, float y)
{
    s_aim_x.store(x);
    s_aim_y.store(y);
}

uint64_t xbox_FramebufferWindowPresentCount(void) { return s_presents.load(); }
uint32_t xbox_FramebufferWindowOpen(void) { return s_running.load(); }
uint32_t xbox_HostWindowClosed(void) { return s_closed.load(); }
// The hook runs on the window's thread, after the guest thread has been started and before the
// first turn.
void xbox_HostWindowOnOpen(xbox_window_hook hook) { s_open_hook = hook; }

// Only the pointer is stored, so the table must outlive the window loop. Hooks registered after
// start-up still get events and view sizes, but miss window_setup and the other start-up calls.
void xbox_FramebufferSetInput(const fb_input_hooks *hooks) { s_input.store(hooks); }
SDL_Window *xbox_HostWindowSdl(void) { return s_host_win.load(); }

// ---- Title and status ---------------------------------------------------------------------------

void xbox_FramebufferWindowSetStatus(const char *text)
{
    std::lock_guard<std::mutex> guard(s_text_lock);
    // Null or empty text clears the status, which brings the frame rate back into the title.
    snprintf(s_status, sizeof s_status, "%s", text ? text : "");
}

void xbox_FramebufferWindowSetTitleUtf8(const char *title)
{
    if (!title || !title[0])
        return;
    std::lock_guard<std::mutex> guard(s_text_lock);
    snprintf(s_title, sizeof s_title, "%s", title);
    s_title_fixed = 1;
}

void xbox_FramebufferWindowSetTitle(const uint16_t *title, int max_units)
{
    if (!title || max_units <= 0)
        return;
    char text[TITLE_CAP];
    xbe_title_utf8(title, max_units, text, sizeof text);
    std::lock_guard<std::mutex> guard(s_text_lock);
    // The check comes after the conversion because s_title_fixed may only be read under the lock.
    if (s_title_fixed || !text[0])
        return;
    memcpy(s_title, text, sizeof s_title);
}

const char *fb_present_title(void) { return s_title; }

// ---- The window loop ----------------------------------------------------------------------------

// What one turn shows: pixels with their layout, or none.
struct fb_picture {
    // Points into the front slot or straight into guest memory, so it holds only for the current
    // turn.
    const uint8_t *pixels;
    uint32_t pitch, bpp, w, h, grouped;
};

struct fb_loop {
    SDL_Window *win;
    SDL_Renderer *ren;
    SDL_Texture *tex;
    // Layout of the existing texture, compared with each new picture to decide whether it can be
    // reused.
    uint32_t tex_bpp, tex_w, tex_h, tex_grouped;
    uint64_t seen_seq;
    fb_pacing pacing;
    uint32_t logical_w, logical_h;
    // Asks for a present even without a new picture, after an exposure, a resize or a menu change.
    int redraw;
    int closed, guest_returned;
    double title_ms;       // last title update (0: none yet)
    uint64_t title_flips;
};

static void quit_video(void) { SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS); }

void fb_present_toggle_fullscreen(SDL_Window *win)
{
    const int full = (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN) != 0;
    SDL_SetWindowFullscreen(win, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

static void handle_event(fb_loop *L, SDL_Event *e)
{
    if (host_ui_event(e))
        L->redraw = 1;
    // Input hooks see every event, including those the menu reacted to.
    if (const fb_input_hooks *in = s_input.load(); in && in->sdl_event)
        in->sdl_event(e);
    if (e->type == SDL_QUIT) {
        L->closed = 1;
    } else if (e->type == SDL_KEYDOWN) {
        const SDL_Keysym k = e->key.keysym;
        // Key repeats are ignored, or holding the key would keep switching back and forth.
        if (!e->key.repeat && (k.sym == SDLK_F11 || (k.sym == SDLK_RETURN && (k.mod & KMOD_ALT)))) {
            fb_present_toggle_fullscreen(L->win);
            L->redraw = 1;
        }
    } else if (e->type == s_guest_done_event) {
        L->guest_returned = 1;
    } else if (e->type == s_frame_event) {
        // Cleared before choose_picture looks at the slots: what was published earlier is taken in
        // this turn, and anything later queues a new event.
        s_wake_pending.store(0);
    } else if (e->type == SDL_WINDOWEVENT) {
        if (e->window.event == SDL_WINDOWEVENT_EXPOSED || e->window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
            L->redraw = 1;
    }
}

// Waits for the next event or the next paced frame, then handles every queued event.
static void pump_events(fb_loop *L)
{
    const uint32_t wait = fb_pacing_wait_ms(&L->pacing, now_ms(), L->seen_seq != 0);
    SDL_Event e;
    // A wait of 0 means that a frame is already due, so the queue is only polled.
    int got = wait == 0 ? SDL_PollEvent(&e) : SDL_WaitEventTimeout(&e, (int)wait);
    while (got) {
        handle_event(L, &e);
        got = SDL_PollEvent(&e);
    }
    // Covers the case that the guest's final event could not be queued.
    if (s_guest_done.load())
        L->guest_returned = 1;
}

// Takes a new publication and chooses the picture of this turn.
static int choose_picture(fb_loop *L, fb_picture *pic)
{
    int changed = 0, front;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (s_ready_seq != L->seen_seq) {
            L->seen_seq = s_ready_seq;
            const int t = s_ready;
            // The shown slot goes back as ready, and the producers' next publication turns it into
            // the back slot.
            s_ready = s_front;
            s_front = t;
            changed = 1;
        }
        front = s_front;
    }
    const frame_slot *f = &s_slot[front];
    const double now = now_ms();
    // The group's clock starts when the loop takes it, so its first frame is due at once.
    if (changed)
        fb_pacing_group(&L->pacing, f->count, now);

    const int shown = fb_pacing_take(&L->pacing, now);
    if (shown >= 0) {
        s_group_frames_shown.fetch_add(1);
        const uint32_t row = f->width * f->bytes_per_pixel;
        pic->pixels = f->pixels + (uint64_t)shown * f->height * row;
        pic->pitch = row;
        pic->bpp = f->bytes_per_pixel;
        pic->w = f->width;
        pic->h = f->height;
        pic->grouped = f->grouped;
        return 1;
    }
    const uint32_t va = s_fb_va.load(), pitch = s_fb_pitch.load();
    // Once something was published, the direct display is over for good; with no frame due, the
    // last texture stays on screen.
    if (L->seen_seq != 0 || !va || !pitch)
        return 0;
    const uint32_t bpp = pitch / s_fb_w;
    if ((bpp != 2 && bpp != 4) || !guest_fb_readable(va, pitch, s_fb_w, s_fb_h, bpp, &s_refused_direct))
        return 0;
    // No copy is made here, so loop_turn must hold s_direct_lock until the upload is done.
    pic->pixels = g_xbox_mem_offset + va;
    pic->pitch = pitch;
    pic->bpp = bpp;
    pic->w = s_fb_w;
    pic->h = s_fb_h;
    pic->grouped = 0;
    return 1;
}

// Follows a new picture size with the logical size and the window's width.
static int follow_picture_size(fb_loop *L, uint32_t pw, uint32_t ph)
{
    if (pw == L->logical_w && ph == L->logical_h)
        return 0;
    SDL_RenderSetLogicalSize(L->ren, (int)pw, (int)ph);
    // The height is kept and the width follows the new shape: a 960 high window showing 1280x720
    // becomes 1707 wide. A full-screen or maximised window keeps its size.
    if (!(SDL_GetWindowFlags(L->win) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MAXIMIZED))) {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(L->win, &ww, &wh);
        if (wh > 0)
            SDL_SetWindowSize(L->win, mul_div_round((uint64_t)wh, pw, ph), wh);
    }
    L->logical_w = pw;
    L->logical_h = ph;
    printf("  [FBWIN] picture %ux%u\n", pw, ph);
    return 1;
}

// The texture for a new picture, made again when its layout changed. 1 when it holds the picture.
static int upload(fb_loop *L, const fb_picture *pic)
{
    if (!L->tex || L->tex_bpp != pic->bpp || L->tex_w != pic->w || L->tex_h != pic->h) {
        if (L->tex)
            SDL_DestroyTexture(L->tex);
        L->tex = SDL_CreateTexture(L->ren, pic->bpp == 4 ? SDL_PIXELFORMAT_RGB888 : SDL_PIXELFORMAT_RGB565,
                                   SDL_TEXTUREACCESS_STREAMING, (int)pic->w, (int)pic->h);
        if (!L->tex)
            return 0;
        L->tex_bpp = pic->bpp;
        L->tex_w = pic->w;
        L->tex_h = pic->h;
        // At framebuffer size, nearest keeps the pixels sharp; other sizes are smoothed. This
        // overrides the hint set at start-up.
        const int native = pic->w == s_fb_w && pic->h == s_fb_h;
        SDL_SetTextureScaleMode(L->tex, native ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    }
    // Set on each upload, because grouped can change while the layout, and so the texture, stays
    // the same.
    L->tex_grouped = pic->grouped;
    SDL_UpdateTexture(L->tex, nullptr, pic->pixels, (int)pic->pitch);
    return 1;
}

// The texture over the whole logical area, or pillarboxed to the framebuffer's aspect.
static void copy_texture(fb_loop *L, uint32_t pw, uint32_t ph)
{
    if (!L->tex)
        return;
    if (L->tex_grouped || (pw == s_fb_w && ph == s_fb_h)) {
        SDL_RenderCopy(L->ren, L->tex, nullptr, nullptr);
        return;
    }
    SDL_Rect r;
    // For a 640x480 framebuffer in an 854x480 picture the texture is 640 wide and starts at 107,
    // with black bars at both sides.
    r.w = mul_div_round(ph, s_fb_w, s_fb_h);
    r.h = (int)ph;
    r.x = ((int)pw - r.w) / 2;
    r.y = 0;
    SDL_RenderCopy(L->ren, L->tex, nullptr, &r);
}

// The crosshair on the picture's centred 4:3 area.
static void draw_crosshair(SDL_Renderer *ren, uint32_t pw, uint32_t ph)
{
    const float ax = s_aim_x.load(), ay = s_aim_y.load();
    // Written as a negation so that NaN is refused as well.
    if (!(ax >= 0 && ay >= 0) || pw == 0 || ph == 0)
        return;
    int area_w = (int)pw, area_x = 0;
    // Wider than 4:3: at 854x480 the area is 640 wide from x 107, so an aim of 0.5 lands on 427.
    if (3ull * pw > 4ull * ph) {
        area_w = (int)(4ull * ph / 3);
        area_x = ((int)pw - area_w) / 2;
    }
    const int cx = area_x + (int)(area_w * ax);
    const int cy = (int)(ph * ay);
    // Arm length and centre gap grow with the picture: 12 and 4 at 480 rows, with fixed values
    // below 280 to stay visible.
    const int m = ph < 280 ? 6 : (int)ph / 40;
    const int g = ph < 280 ? 2 : (int)ph / 120;

    SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
    // The black outline goes first, one pixel to each side of the arms, so that the red lines stay
    // visible on bright scenes.
    for (int d = -1; d <= 1; d += 2) {
        SDL_RenderDrawLine(ren, cx - m - 1, cy + d, cx - g + 1, cy + d);
        SDL_RenderDrawLine(ren, cx + g - 1, cy + d, cx + m + 1, cy + d);
        SDL_RenderDrawLine(ren, cx + d, cy - m - 1, cx + d, cy - g + 1);
        SDL_RenderDrawLine(ren, cx + d, cy + g - 1, cx + d, cy + m + 1);
    }
    SDL_SetRenderDrawColor(ren, 255, 40, 30, 255);
    SDL_RenderDrawLine(ren, cx - m, cy, cx - g, cy);
    SDL_RenderDrawLine(ren, cx + g, cy, cx + m, cy);
    SDL_RenderDrawLine(ren, cx, cy - m, cx, cy - g);
    SDL_RenderDrawLine(ren, cx, cy + g, cx, cy + m);
    SDL_RenderDrawPoint(ren, cx, cy);
}

// The window's sizes for host input's mouse mapping on the guest thread.
static void publish_view(fb_loop *L)
{
    // Three sizes are needed because, on a high-DPI display, window units, output pixels and
    // logical picture units can all differ.
    int w = 0, h = 0, pw = 0, ph = 0, lw = 0, lh = 0;
    SDL_GetWindowSize(L->win, &w, &h);
    SDL_GetRendererOutputSize(L->ren, &pw, &ph);
    SDL_RenderGetLogicalSize(L->ren, &lw, &lh);
    if (const fb_input_hooks *in = s_input.load(); in && in->view_set)
        in->view_set(SDL_GetWindowID(L->win), w, h, pw, ph, lw, lh);
}

// The title with the status text or the frame rate, once a second.
static void update_title(fb_loop *L)
{
    const double now = now_ms();
    if (L->title_ms != 0 && now - L->title_ms < 1000)
        return;
    const uint64_t flips = s_flips.load();
    // Counts guest flips, not window presents: 61 flips in 1016 ms show as 60.0. The first title
    // has no earlier count and shows 0.
    const double fps = L->title_ms == 0 ? 0.0 : (double)(flips - L->title_flips) * 1000.0 / (now - L->title_ms);
    char line[TITLE_LINE_CAP];
    {
        std::lock_guard<std::mutex> guard(s_text_lock);
        // The title has at most 127 bytes: a status of more than 61 would not fit the line.
        if (s_status[0])
            snprintf(line, sizeof line, "%s | %.61s", s_title, s_status);
        else
            snprintf(line, sizeof line, "%s | FPS: %.1f | draws: %u", s_title, fps, s_frame_draws.load());
    }
    SDL_SetWindowTitle(L->win, line);
    L->title_ms = now;
    L->title_flips = flips;
}

static void loop_turn(fb_loop *L)
{
    pump_events(L);
    fb_picture pic = {};
    // Taken before the picture is chosen and held through the upload, since the picture may point
    // into guest memory.
    std::unique_lock<std::mutex> direct(s_direct_lock);
    const int fresh = choose_picture(L, &pic);

    uint32_t pw = s_pic_w.load(), ph = s_pic_h.load();
    if (pw == 0 || ph == 0) {
        pw = s_fb_w;
        ph = s_fb_h;
    }
    if (follow_picture_size(L, pw, ph))
        L->redraw = 1;
    publish_view(L);

    if (fresh || L->redraw) {
        int shown = 1;
        if (fresh)
            shown = upload(L, &pic);
        // Released before drawing, so xbox_FramebufferWindowDetach does not wait for a vsync'd
        // present.
        direct.unlock();
        SDL_SetRenderDrawColor(L->ren, 0, 0, 0, 255);
        SDL_RenderClear(L->ren);
        // When the texture could not be made, the turn shows black with the crosshair and menu.
        if (shown)
            copy_texture(L, pw, ph);
        draw_crosshair(L->ren, pw, ph);
        const int again = host_ui_draw(L->ren);
        SDL_RenderPresent(L->ren);
        s_presents.fetch_add(1);
        L->redraw = again;
    }
    if (direct.owns_lock())
        direct.unlock();
    update_title(L);
}

// ---- Start and end ------------------------------------------------------------------------------

static int guest_thread(void *arg)
{
    (void)arg;
    // The result is stored before the done flag, so a loop that sees the flag reads the final
    // value. The event only shortens the loop's wait.
    s_guest_rc.store(s_guest_main());
    s_guest_done.store(1);
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = s_guest_done_event;
    SDL_PushEvent(&e);
    return 0;
}

// Without a display SDL falls back on its own to a driver that shows nothing;
// a window there is only wanted when that driver was asked for by name.
static int video_without_screen(void)
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver || (strcmp(driver, "offscreen") != 0 && strcmp(driver, "dummy") != 0))
        return 0;
    const char *asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    // Searched as a substring without regard to case, because the hint may list several drivers,
    // as in "x11,dummy".
    return !asked || !strcasestr(asked, driver);
}

static void close_window(SDL_Renderer *ren, SDL_Window *win)
{
    if (ren)
        SDL_DestroyRenderer(ren);
    if (win)
        SDL_DestroyWindow(win);
    quit_video();
}

// Returns the guest's result. Each early exit calls guest_main itself, and the last one comes
// after the thread failed to start, so the guest runs only once.
int xbox_HostWindowMain(xbox_guest_main_fn guest_main)
{
    // SDL would otherwise catch SIGINT and SIGTERM and turn them into SDL_QUIT events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!fb_present_switch_on(getenv("RECOMP_FB_WINDOW")) || fb_present_switch_on(getenv("RECOMP_HEADLESS")))
        return guest_main();

    fb_present_parse_size(getenv("RECOMP_FB_SIZE"), &s_fb_w, &s_fb_h);
    const char *vsync_text = getenv("RECOMP_PRESENT_VSYNC");
    // Vsync is on unless the variable is set to something that reads as off.
    const int vsync = !vsync_text || fb_present_switch_on(vsync_text);
    const uint32_t scale = fb_present_window_scale(getenv("RECOMP_WINDOW_SCALE"));

    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0) {
        fprintf(stderr, "  [FBWIN] SDL video unavailable (%s); running headless\n", SDL_GetError());
        return guest_main();
    }
    if (video_without_screen()) {
        fprintf(stderr, "  [FBWIN] SDL video unavailable (no display, only the %s driver); running headless\n",
                SDL_GetCurrentVideoDriver());
        quit_video();
        return guest_main();
    }

    char title[TITLE_CAP];
    {
        std::lock_guard<std::mutex> guard(s_text_lock);
        memcpy(title, s_title, sizeof title);
    }
    fb_loop L;
    memset(&L, 0, sizeof L);
    SDL_Rect area;
    const fb_window_fit fit = window_fit(nullptr, scale, &area);
    L.win = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, (int)fit.w, (int)fit.h,
                             SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (L.win)
        L.ren = SDL_CreateRenderer(L.win, -1, vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
    if (!L.win || !L.ren) {
        fprintf(stderr, "  [FBWIN] SDL window/renderer failed (%s); running headless\n", SDL_GetError());
        close_window(L.ren, L.win);
        return guest_main();
    }
    window_fit_check(L.win, scale);
    if (fb_present_switch_on(getenv("RECOMP_FULLSCREEN")))
        SDL_SetWindowFullscreen(L.win, SDL_WINDOW_FULLSCREEN_DESKTOP);

    // From here on drawing uses picture pixels as coordinates, and SDL scales them to the window
    // with bars where the shape differs.
    SDL_RenderSetLogicalSize(L.ren, (int)s_fb_w, (int)s_fb_h);
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(L.ren, &info) == 0)
        printf("  [FBWIN] framebuffer window open (%ux%u, SDL %s renderer, vsync %s); guest runs on a pthread\n", s_fb_w,
               s_fb_h, info.name, vsync ? "on" : "off");

    const uint32_t first = SDL_RegisterEvents(2);
    if (first == (uint32_t)-1) {
        fprintf(stderr, "  [FBWIN] SDL_RegisterEvents failed; running headless\n");
        close_window(L.ren, L.win);
        return guest_main();
    }
    // Both event types must be set before the guest thread exists, as publish and guest_thread
    // push them.
    s_guest_done_event = first;
    s_frame_event = first + 1;

    s_guest_main = guest_main;
    const fb_input_hooks *in = s_input.load();
    if (in && in->set_main_pump)
        in->set_main_pump(1);
    if (in && in->sdl_init)
        in->sdl_init(1);
    // Set before the thread starts, or the guest's first frames would be turned away.
    s_running.store(1);

    plat_thread guest;
    // Detached, because it is never joined: the loop learns of its end from s_guest_done.
    if (!plat_thread_create(&guest, "guest", k_guest_stack, PLAT_THREAD_DETACHED, guest_thread, nullptr)) {
        fprintf(stderr, "  [FBWIN] cannot start the guest thread; running headless\n");
        s_running.store(0);
        if (in && in->set_main_pump)
            in->set_main_pump(0);
        close_window(L.ren, L.win);
        return guest_main();
    }
    s_host_win.store(L.win);
    if (in && in->window_setup)
        in->window_setup();
    publish_view(&L);
    if (s_open_hook)
        s_open_hook();

    fb_pacing_init(&L.pacing);
    // Matches the logical size set above, so follow_picture_size acts only when a different
    // picture size is asked for.
    L.logical_w = s_fb_w;
    L.logical_h = s_fb_h;
    // Makes the first turn draw, so the window is painted before any frame arrives.
    L.redraw = 1;
    while (!L.closed && !L.guest_returned)
        loop_turn(&L);

    // Order matters: new producers are refused first, then those already copying are waited for.
    s_running.store(0);
    while (s_in_present.load() != 0)
        plat_thread_yield();
    printf("  [FBWIN] %s (%llu presents, %llu guest flips, %llu frames handed in, %llu of them shown)\n",
           L.closed ? "window closed" : "guest returned", (unsigned long long)s_presents.load(),
           (unsigned long long)s_flips.load(), (unsigned long long)s_group_frames.load(),
           (unsigned long long)s_group_frames_shown.load());
    fflush(stdout);
    fflush(stderr);
    // All zeros tell host input that there is no view any more.
    if (in && in->view_set)
        in->view_set(0, 0, 0, 0, 0, 0, 0);
    host_ui_close();
    if (L.tex)
        SDL_DestroyTexture(L.tex);
    SDL_DestroyRenderer(L.ren);
    // Cleared before the window is destroyed, so xbox_HostWindowSdl does not hand out a dead
    // pointer afterwards.
    s_host_win.store(nullptr);
    SDL_DestroyWindow(L.win);
    // An open pad still needs SDL, so only the subsystems started here are released then.
    if (in && in->any_pad_open && in->any_pad_open())
        quit_video();
    else
        SDL_Quit();
    // Guest threads may still run: end without static destructors (the
    // end-of-run reports see that the window was closed).
    if (L.closed) {
        s_closed.store(1);
        plat_proc_exit(0);
    }
    return s_guest_rc.load();
}
