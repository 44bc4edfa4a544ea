// Host input: key bindings, the event watch, the input poll, scripted keys
// and the self-test thread.
#include "input/host_input.h"

#include <SDL.h>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest/marlune_profile.h"
#include "host/display_settings.h"
#include "host/fb_present_sdl.h"
#include "host/win_menu.h"
#include "input/autokeys.h"
#include "input/storage.h"
#include "input/xinput_device.h"
#include "nv2a/nv2a_backend.h"
#include "platform/plat_time.h"

namespace {

// Row numbers of k_action and s_bind. The Controls menu uses the same numbers as offsets from
// MENU_KEY, so the order is shared with host/win_menu.cpp and must change there too.
enum : int {
    KEY_COIN1,
    KEY_COIN2,
    KEY_START1,
    KEY_START2,
    KEY_FIRE,
    KEY_RELOAD,
    KEY_PEDAL,
    KEY_CHANGE,
    KEY_TEST,
    KEY_SERVICE,
    KEY_FPS,
};

// The VR_ bits form the button mask of zel_input_vr. The poll builds the same mask from the
// controller, so both sources go through one path afterwards.
enum : uint32_t {
    SCANCODES = 512,
    SCANCODE_ESCAPE = 41,
    VR_FIRE = 0x01,
    VR_RELOAD = 0x02,
    VR_START = 0x04,
    VR_COIN = 0x08,
    VR_TEST = 0x10,
    VR_PEDAL = 0x20,
    VR_CHANGE = 0x40,
    VR_SERVICE = 0x80,
    PAD_AXES = 6,
};

// name is the part of the setting's key after "key_" and label the text for the menu and the log.
// scancode is the default SDL scancode, 0 for no key.
struct key_action {
    const char *name;
    const char *label;
    int32_t scancode;
};

const key_action k_action[KEY_ACTION_COUNT] = {
    {"coin1", "Coin (player 1)", 34},    {"coin2", "Coin (player 2)", 35},    {"start1", "Start (player 1)", 30},
    {"start2", "Start (player 2)", 31},  {"fire", "Fire (keyboard)", 0},      {"reload", "Reload (keyboard)", 0},
    {"pedal", "Pedal", 44},              {"change", "Change (keyboard)", 0},  {"test", "Test", 59},
    {"service", "Service", 58},          {"fps", "Toggle 60/120 fps", 67},
};

// ---- host_input_state ---------------------------------------------------------------------------
// Written by the event watch (main thread, or a thread that pushes events),
// the menu and the VR source; read by the poll on the guest thread.

std::atomic<uint8_t> s_keys[SCANCODES];
// The scancode each action has now; 0 means it has no key.
std::atomic<int32_t> s_bind[KEY_ACTION_COUNT];
std::once_flag s_bind_once;
// The action that takes the next key press, or -1.
std::atomic<int32_t> s_learn{-1};
// Mouse buttons held, as bit (SDL button - 1): left is 1, middle 2, right 4.
std::atomic<uint32_t> s_buttons{0};
std::atomic<uint32_t> s_pressed{0};     // pressed since the last poll: held for that poll, however short
std::atomic<uint32_t> s_ui_buttons{0};  // pressed while the menu bar had the mouse: never the game's
std::atomic<int32_t> s_mx{-1}, s_my{-1};
// Window of the last mouse event, back to 0 when the pointer leaves; the poll ignores the mouse
// while it is 0.
std::atomic<uint32_t> s_mwin{0};
std::atomic<SDL_GameController *> s_pad{nullptr};
// SDL's instance number of the open controller. The poll takes a negative value to mean there is
// none.
std::atomic<int32_t> s_pad_id{-1};
std::atomic<int16_t> s_pad_axis[PAD_AXES];
std::atomic<uint32_t> s_pad_button{0};  // bit b: SDL controller button b held
std::atomic<int32_t> s_pad_on{0};
// Set by mouse movement and presses. The poll consumes it and gives the aim back from the
// controller to the mouse.
std::atomic<int32_t> s_pad_mouse{0};
std::atomic<int32_t> s_vr_on{0};
std::atomic<double> s_vr_ux{-1.0}, s_vr_uy{-1.0};
std::atomic<uint32_t> s_vr_buttons{0};
// Number of script entries, -1 until the first poll has read the script.
std::atomic<int32_t> s_nauto{-1};
auto_key_entry s_auto[AUTOKEYS_MAX];
std::atomic<uint8_t> s_auto_logged[AUTOKEYS_MAX];
uint64_t s_t0;
// Nonzero when the script runs on counted flips instead of the clock.
int32_t s_auto_flip_clock;
uint64_t s_flip0;

// The window, published by the main thread.
std::atomic<uint32_t> s_view_win{0};
std::atomic<int32_t> s_view_w{0}, s_view_h{0}, s_view_pw{0}, s_view_ph{0}, s_view_lw{0}, s_view_lh{0};

uint64_t platform_ms(void) { return plat_time_now_ns() / 1000000ull; }
// Scripts, waits and the poll all read time through this pointer, so a clock set with
// host_input_set_clock moves them together.
std::atomic<uint64_t (*)(void)> s_clock{platform_ms};

uint64_t now_ms(void) { return s_clock.load()(); }

uint64_t flip_count(void) { return nv2a_backend_flip_count(); }

// ---- Key bindings -------------------------------------------------------------------------------

void setting_key(uint32_t i, char *out, size_t size) { snprintf(out, size, "key_%s=", k_action[i].name); }

// An action without a key is saved as "none", which lets bind_read tell it from an action that was
// never saved and gets its default.
void save_binding(uint32_t i, int32_t scancode)
{
    char key[32];
    setting_key(i, key, sizeof key);
    zel_setting_put(key, scancode ? SDL_GetScancodeName((SDL_Scancode)scancode) : "none");
}

void bind_read(void)
{
    int saved[KEY_ACTION_COUNT] = {};
    int32_t sc[KEY_ACTION_COUNT];
    for (uint32_t i = 0; i < KEY_ACTION_COUNT; ++i) {
        char key[32];
        setting_key(i, key, sizeof key);
        const char *v = zel_setting_get(key);
        saved[i] = v != nullptr;
        sc[i] = k_action[i].scancode;
        if (v && strcmp(v, "none") == 0) {
            sc[i] = 0;
        } else if (v) {
            // A name SDL does not know, or a scancode outside the table, leaves the default in
            // place, but the action still counts as saved below.
            const SDL_Scancode named = SDL_GetScancodeFromName(v);
            if (named != SDL_SCANCODE_UNKNOWN && (uint32_t)named < SCANCODES)
                sc[i] = (int32_t)named;
        }
    }
    // A default key that another action already has (from its setting) is not given.
    for (uint32_t j = 0; j < KEY_ACTION_COUNT; ++j) {
        // Saved choices stay even when two of them share a key; defaults give way. With
        // key_pedal=5 saved, the first coin action loses its default scancode 34, which is that
        // same key.
        if (!sc[j] || saved[j])
            continue;
        for (uint32_t k = 0; k < KEY_ACTION_COUNT; ++k)
            if (k != j && sc[k] == sc[j]) {
                fprintf(stderr, "[INPUT] %s: %s is %s's; %s has no key\n", k_action[j].label,
                        SDL_GetScancodeName((SDL_Scancode)sc[j]), k_action[k].label, k_action[j].label);
                sc[j] = 0;
                break;
            }
    }
    for (uint32_t i = 0; i < KEY_ACTION_COUNT; ++i)
        s_bind[i].store(sc[i]);
}

// Whichever thread comes first reads the settings, and call_once makes the others wait until the
// bindings are stored.
void bind_load(void) { std::call_once(s_bind_once, bind_read); }

// 1 while the key of action i is bound and down.
int key_down(int i)
{
    const int32_t sc = s_bind[i].load();
    return sc > 0 && (uint32_t)sc < SCANCODES && s_keys[sc].load() != 0;
}

// ---- Controller ---------------------------------------------------------------------------------

void pad_clear(void)
{
    for (auto &a : s_pad_axis)
        a.store(0);
    s_pad_button.store(0);
}

// Opens the controller at device index i as the one controller (main thread).
void pad_open(int index)
{
    SDL_GameController *pad = SDL_GameControllerOpen(index);
    if (!pad)
        return;
    // SDL's events report changes, so whatever is already tilted or held when the controller is
    // opened has to be read once here.
    for (int a = 0; a < (int)PAD_AXES; ++a)
        s_pad_axis[a].store(SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)a));
    uint32_t held = 0;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 32; ++b)
        if (SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)b))
            held |= 1u << b;
    s_pad_button.store(held);
    s_pad.store(pad);
    // Stored after the axes and buttons, because the poll takes this number as the sign that a
    // controller is present and then reads them.
    s_pad_id.store(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)));
    const char *name = SDL_GameControllerName(pad);
    fprintf(stderr, "[INPUT] gamepad: %s\n", name ? name : "(unnamed)");
}

// ---- Scripted keys --------------------------------------------------------------------------------

// One press of "fire" lasts AUTOFIRE_MS, of every other name AUTOKEY_MS (each read once).
uint32_t auto_hold_ms(const char *name)
{
    // 0 means not read yet. autokeys_hold_value gives at least 1, so a value once stored is not
    // looked up again.
    static std::atomic<uint32_t> fire_ms{0}, key_ms{0};
    if (strcmp(name, "fire") == 0) {
        if (!fire_ms.load())
            fire_ms.store(autokeys_hold_value(ml_env("AUTOFIRE_MS")));
        return fire_ms.load();
    }
    if (!key_ms.load())
        key_ms.store(autokeys_hold_value(ml_env("AUTOKEY_MS")));
    return key_ms.load();
}

int auto_held(const char *name, uint32_t t)
{
    const int n = s_nauto.load(std::memory_order_acquire);
    // Covers both an empty script and a call before the first poll.
    if (n <= 0)
        return 0;
    const int i = autokeys_pressed(s_auto, n, name, t, auto_hold_ms(name));
    if (i < 0)
        return 0;
    // The exchange lets one caller log the first press of an entry; later presses of a repeating
    // entry stay silent.
    if (s_auto_logged[i].exchange(1) == 0)
        fprintf(stderr, "[INPUT] auto %s at %.1fs\n", name, t / 1000.0);
    return 1;
}

// The script clock in milliseconds (after the first poll).
uint32_t script_ms(void)
{
    // Sixty flips count as one second, so the script keeps in step with the frames instead of real
    // time: 90 flips give 1500 ms.
    if (s_auto_flip_clock)
        return (uint32_t)((flip_count() - s_flip0) * 1000 / 60);
    return (uint32_t)(now_ms() - s_t0);
}

// ---- Self-test ------------------------------------------------------------------------------------

struct selftest_step {
    double time;
    char kind;
    double x, y;
};

const selftest_step steps[] = {
    {30, 'c', 0, 0},       {33, 's', 0, 0},       {35, 's', 0, 0},       {50, 'f', 0.5, 0.55},
    {60, 's', 0, 0},       {62, 's', 0, 0},       {66, 'f', 0.35, 0.45}, {67, 'f', 0.65, 0.45},
    {68, 'f', 0.5, 0.4},   {69, 'f', 0.3, 0.55},  {70, 'f', 0.7, 0.55},  {71, 'r', 0.5, 0.5},
    {72, 'f', 0.45, 0.5},  {73, 'f', 0.55, 0.45}, {74, 'f', 0.4, 0.42},  {75, 'f', 0.6, 0.5},
    {76, 'f', 0.5, 0.48},  {77, 'r', 0.5, 0.5},   {78, 'f', 0.38, 0.5},  {79, 'f', 0.62, 0.46},
    {80, 'f', 0.5, 0.5},
};

// At file level because the detached thread gets its address and reads it after first_poll may
// have returned.
uint64_t s_selftest_origin;

void wait_until(uint64_t when)
{
    // Sleeps in short pieces and asks again, since the deadline is in now_ms time and a replaced
    // clock may run at another speed than SDL_Delay.
    while (now_ms() < when)
        SDL_Delay(10);
}

void push_key(uint32_t win, int scancode, int down)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = win;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = (SDL_Scancode)scancode;
    e.key.keysym.sym = SDL_GetKeyFromScancode((SDL_Scancode)scancode);
    // SDL_PushEvent also calls the event watches, so host_input_watch handles this key just like a
    // real one.
    SDL_PushEvent(&e);
}

// A point of the window at fractions (x, y) of its current size.
void window_point(double x, double y, int *px, int *py)
{
    *px = (int)(x * s_view_w.load());
    *py = (int)(y * s_view_h.load());
}

// Moves to (x, y), presses the button and lets it go after hold ms.
void push_shot(uint32_t win, double x, double y, int reload)
{
    int px, py;
    window_point(x, y, &px, &py);
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = win;
    e.motion.x = px;
    e.motion.y = py;
    SDL_PushEvent(&e);
    // Leaves time for a poll with the new aim before the button goes down. The point is worked out
    // again afterwards in case the window changed size meanwhile.
    wait_until(now_ms() + 100);
    window_point(x, y, &px, &py);
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = win;
    e.button.button = reload ? SDL_BUTTON_RIGHT : SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = px;
    e.button.y = py;
    SDL_PushEvent(&e);
    wait_until(now_ms() + (reload ? 400 : 150));
    window_point(x, y, &px, &py);
    // The record of the press is reused; the window, the button and the click count stay as they
    // were.
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    e.button.x = px;
    e.button.y = py;
    SDL_PushEvent(&e);
}

int selftest_thread(void *arg)
{
    const uint64_t origin = *(const uint64_t *)arg;
    uint32_t win = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const selftest_step &s = steps[i];
        // Each deadline counts from the origin, so a slow step does not push the later ones back.
        wait_until(origin + (uint64_t)(s.time * 1000));
        // The window is looked up when the first step is due, which gives it 30 seconds to open.
        if (i == 0) {
            win = s_view_win.load();
            if (!win) {
                fprintf(stderr, "[INPUT] selftest: no window\n");
                return 0;
            }
        }
        if (s.kind == 'c' || s.kind == 's') {
            const int sc = s.kind == 'c' ? 34 : 30;
            push_key(win, sc, 1);
            wait_until(now_ms() + 300);
            push_key(win, sc, 0);
            fprintf(stderr, "[INPUT] selftest key %s\n", s.kind == 'c' ? "5 (coin)" : "1 (start)");
        } else {
            push_shot(win, s.x, s.y, s.kind == 'r');
            fprintf(stderr, "[INPUT] selftest %s at %.2f,%.2f\n", s.kind == 'r' ? "reload" : "shot", s.x, s.y);
        }
    }
    // One shot a second from 82 to 117 s. x climbs from 0.30 to 0.70 in steps of 0.05, y changes
    // between 0.40 and 0.55 after every three shots, and steps 7, 15, 23 and 31 reload.
    for (int i = 0; i < 36; ++i) {
        wait_until(origin + (uint64_t)(82 + i) * 1000);
        push_shot(win, 0.3 + 0.05 * (i % 9), 0.4 + 0.15 * ((i / 3) % 2), i % 8 == 7);
    }
    fprintf(stderr, "[INPUT] selftest done\n");
    return 0;
}

// ---- The poll -------------------------------------------------------------------------------------

// Stick shaping: a 15 % dead zone, then the rest raised to the power 1.6.
double shape(int16_t axis)
{
    const double v = axis / 32767.0;
    const double m = fabs(v);
    if (m <= 0.15)
        return 0.0;
    // Rescaling makes the output start from 0 at the edge of the dead zone instead of jumping: a
    // tilt of 0.575 gives 0.5 to the power 1.6, about 0.33. fmin catches -32768, which lies just
    // beyond full tilt.
    const double s = pow(fmin(1.0, (m - 0.15) / 0.85), 1.6);
    return v < 0 ? -s : s;
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// The 8-bit gun sensor reading in the high byte: 0 when negative.
uint16_t sensor_word(double v)
{
    // Written as a negation so that a value that is not a number gives 0 as well.
    if (!(v >= 0))
        return 0;
    // The cap keeps the product at 65533, inside 16 bits. 128.5 becomes 0x8080: the whole part in
    // the high byte, the fraction in the low one.
    return (uint16_t)(fmin(v, 255.99) * 256.0);
}

// A screen-position word from a fraction of the picture.
uint16_t screen_word(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 0xFFFF;
    return (uint16_t)(v * 65535.0);
}

// Rounds to an integer of the hook, clamped to the 32-bit range first.
int32_t hook_round(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= (double)INT32_MAX)
        return INT32_MAX;
    if (v <= (double)INT32_MIN)
        return INT32_MIN;
    return (int32_t)lround(v);
}

// Without a window's loop: the controllers' state and arrivals are read here
// (the event watch sees their events as SDL raises them), and their events are
// dropped from the queue that nobody drains.
void pump_controllers(void)
{
    // The subsystem may be missing because its start failed in host_input_sdl_setup.
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER))
        return;
    SDL_GameControllerUpdate();
    // The range runs from the first joystick event type over the controller types as well. The
    // watch has already seen these events when they were queued.
    SDL_FlushEvents(SDL_JOYAXISMOTION, SDL_JOYAXISMOTION + 0xFF);
}

void first_poll(void)
{
    // Without a window nobody else sets SDL up: the controller is opened here.
    if (!xbox_InputMainPump())
        host_input_sdl_setup();
    // Needed here because with a window's loop host_input_sdl_setup is not called from this
    // function.
    bind_load();
    const int n = autokeys_parse(ml_env("AUTOKEYS"), s_auto, AUTOKEYS_MAX);
    // Script times count from this first poll and not from the start of the program.
    s_t0 = now_ms();
    const char *clock = ml_env("AUTOKEYS_CLOCK");
    s_auto_flip_clock = clock && strcmp(clock, "flips") == 0;
    s_flip0 = flip_count();
    if (s_auto_flip_clock)
        fprintf(stderr, "[INPUT] script clock: executor flips at 60 Hz (origin %llu)\n", (unsigned long long)s_flip0);
    // The release store must come after the entries, the origins and the clock choice. Another
    // thread that loads 0 or more with acquire may then read those plain variables.
    s_nauto.store(n, std::memory_order_release);
    const char *selftest = ml_env("INPUT_SELFTEST");
    if (selftest && selftest[0]) {
        s_selftest_origin = s_t0;
        SDL_Thread *t = SDL_CreateThread(selftest_thread, "zel-selftest", &s_selftest_origin);
        if (t) {
            // Nobody waits for the thread, so SDL is told to free it when it ends.
            SDL_DetachThread(t);
            fprintf(stderr, "[INPUT] selftest: SDL events into the queue from t=30s\n");
        } else {
            fprintf(stderr, "[INPUT] selftest: cannot start its thread: %s\n", SDL_GetError());
        }
    }
}

} // namespace

// ---- Key bindings: the menu's side ----------------------------------------------------------------

const char *zel_key_action_name(uint32_t i) { return i < KEY_ACTION_COUNT ? k_action[i].label : ""; }

const char *zel_key_name(uint32_t i)
{
    if (i >= KEY_ACTION_COUNT)
        return "";
    // The menu may ask for a name before input has been set up.
    bind_load();
    const int32_t sc = s_bind[i].load();
    return sc ? SDL_GetScancodeName((SDL_Scancode)sc) : "";
}

void zel_key_learn(int i)
{
    bind_load();
    if (i >= 0 && i < KEY_ACTION_COUNT) {
        s_learn.store(i);
        fprintf(stderr, "[INPUT] press a key for %s (Escape: none)\n", k_action[i].label);
    } else {
        // An index outside the actions cancels a learn that is waiting.
        s_learn.store(-1);
    }
}

int zel_key_learning(void) { return s_learn.load(); }

void zel_key_defaults(void)
{
    bind_load();
    // Ends a waiting learn, so that the next key press does not change a binding just reset.
    s_learn.store(-1);
    for (uint32_t i = 0; i < KEY_ACTION_COUNT; ++i) {
        s_bind[i].store(k_action[i].scancode);
        // The defaults are written out as settings, so at the next start bind_read treats them as
        // saved choices that do not give way.
        save_binding(i, k_action[i].scancode);
    }
    fprintf(stderr, "[INPUT] keys back to the defaults\n");
}

// ---- The event watch --------------------------------------------------------------------------------

int host_input_watch(void *unused, SDL_Event *e)
{
    (void)unused;
    switch (e->type) {
    case SDL_WINDOWEVENT:
        // With the window number at 0 the poll sees no mouse aim until another mouse event
        // arrives.
        if (e->window.event == SDL_WINDOWEVENT_LEAVE)
            s_mwin.store(0);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const int32_t sc = (int32_t)e->key.keysym.scancode;
        const int down = e->type == SDL_KEYDOWN;
        // Repeats do not count, so a key held since before the learn began is not taken.
        if (down && !e->key.repeat && s_learn.load() >= 0) {
            bind_load();
            // Takes the request in one step; if another thread took or cancelled it after the test
            // above, the result is negative.
            const int32_t i = s_learn.exchange(-1);
            if (i < 0)
                break;
            // Escape, and scancodes the key table has no room for, leave the action without a key.
            const int32_t key = sc == SCANCODE_ESCAPE || sc <= 0 || (uint32_t)sc >= SCANCODES ? 0 : sc;
            if (key)
                for (uint32_t k = 0; k < KEY_ACTION_COUNT; ++k)
                    if ((int32_t)k != i && s_bind[k].load() == key) {
                        // A key serves one action: the previous holder loses it, and the loss is
                        // saved too.
                        s_bind[k].store(0);
                        save_binding(k, 0);
                    }
            s_bind[i].store(key);
            save_binding((uint32_t)i, key);
            fprintf(stderr, "[INPUT] %s: %s\n", k_action[i].label,
                    key ? SDL_GetScancodeName((SDL_Scancode)key) : "none");
            // Leaves before the code below, so giving a key to the frame-rate action does not
            // toggle the rate with the same press.
            break;
        }
        if (sc >= 0 && (uint32_t)sc < SCANCODES)
            s_keys[sc].store(down ? 1 : 0);
        if (!down || e->key.repeat)
            break;
        // The frame rate changes right at the press and does not wait for a poll; a held key
        // toggles once because repeats have left above.
        const int32_t fps = s_bind[KEY_FPS].load();
        if (fps && sc == fps)
            zel_fps_toggle();
        break;
    }
    case SDL_MOUSEMOTION:
        s_mx.store(e->motion.x);
        s_my.store(e->motion.y);
        s_mwin.store(e->motion.windowID);
        s_pad_mouse.store(1);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        s_mx.store(e->button.x);
        s_my.store(e->button.y);
        s_mwin.store(e->button.windowID);
        // SDL counts buttons from 1, so button 0 would make the shift below negative.
        if (e->button.button < 1 || e->button.button > 5)
            break;
        const uint32_t bit = 1u << (e->button.button - 1);
        if (e->type == SDL_MOUSEBUTTONDOWN) {
            // A press that the menu bar takes stays the bar's until it is let go.
            if (host_ui_captures_mouse())
                s_ui_buttons.fetch_or(bit);
            else {
                s_buttons.fetch_or(bit);
                s_pressed.fetch_or(bit);
            }
            s_pad_mouse.store(1);
        } else {
            // Cleared in both masks, whoever had the press, so a drag from the bar onto the
            // picture leaves nothing held. s_pressed stays set until the poll has seen the click.
            s_buttons.fetch_and(~bit);
            s_ui_buttons.fetch_and(~bit);
        }
        break;
    }
    case SDL_CONTROLLERDEVICEADDED:
        // For this event SDL gives a device index, which is what pad_open needs. While one
        // controller is open, new ones are ignored.
        if (!s_pad.load())
            pad_open(e->cdevice.which);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        // Here SDL gives the instance number instead, so it is compared with the stored one and
        // the loss of another controller changes nothing.
        if (s_pad.load() && e->cdevice.which == s_pad_id.load()) {
            s_pad.store(nullptr);
            s_pad_id.store(-1);
            // Without this, a stick or button held at the moment of unplugging would stay in the
            // stored state.
            pad_clear();
            fprintf(stderr, "[INPUT] gamepad gone\n");
        }
        break;
    case SDL_CONTROLLERAXISMOTION:
        if (e->caxis.which == s_pad_id.load() && e->caxis.axis < PAD_AXES)
            s_pad_axis[e->caxis.axis].store(e->caxis.value);
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        if (e->cbutton.which == s_pad_id.load() && e->cbutton.button < 32) {
            const uint32_t bit = 1u << e->cbutton.button;
            if (e->type == SDL_CONTROLLERBUTTONDOWN)
                s_pad_button.fetch_or(bit);
            else
                s_pad_button.fetch_and(~bit);
        }
        break;
    default:
        break;
    }
    // SDL ignores what an event watch returns, so the events go on to the queue.
    return 0;
}

// ---- Window side ------------------------------------------------------------------------------------

void host_input_sdl_setup(void)
{
    // The window's main thread or, without a window, the first poll: once.
    static std::atomic<int> done{0};
    if (done.exchange(1))
        return;
    // Comes before the watch is added, so the first key event already finds its bindings.
    bind_load();
    SDL_AddEventWatch(host_input_watch, nullptr);
    // Without this hint SDL drops controller input while the window is not in focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        fprintf(stderr, "[INPUT] no gamepads: %s\n", SDL_GetError());
        return;
    }
    const int n = SDL_NumJoysticks();
    fprintf(stderr, "[INPUT] gamepads: %d joystick(s) at start\n", n);
    for (int i = 0; i < n; ++i)
        if (SDL_IsGameController(i)) {
            pad_open(i);
            // A controller that fails to open does not end the search; the next one is tried.
            if (s_pad.load())
                break;
        }
}

void host_input_view_set(uint32_t window_id, int w, int h, int pixel_w, int pixel_h, int logical_w, int logical_h)
{
    s_view_w.store(w);
    s_view_h.store(h);
    s_view_pw.store(pixel_w);
    s_view_ph.store(pixel_h);
    s_view_lw.store(logical_w);
    s_view_lh.store(logical_h);
    // Stored after the sizes: the self-test reads this number first, and once it is not 0 the
    // sizes are there to turn fractions into points.
    s_view_win.store(window_id);
}

void host_input_set_clock(uint64_t (*clock)(void)) { s_clock.store(clock ? clock : platform_ms); }

// ---- Scripted inputs and the VR/bot source ----------------------------------------------------------

int zel_input_auto_held(const char *name)
{
    // Before the first poll neither the entries nor the script clock exist.
    if (!name || s_nauto.load(std::memory_order_acquire) < 0)
        return 0;
    return auto_held(name, script_ms());
}

double zel_input_script_s(void)
{
    if (s_nauto.load(std::memory_order_acquire) < 0)
        return -1.0;
    // Divides as floating point, so it keeps the fraction of a millisecond that script_ms cuts
    // off.
    if (s_auto_flip_clock)
        return (double)(flip_count() - s_flip0) / 60.0;
    return (double)(now_ms() - s_t0) / 1000.0;
}

void zel_input_vr(double x, double y, int buttons)
{
    s_vr_ux.store(x);
    s_vr_uy.store(y);
    s_vr_buttons.store((uint32_t)buttons);
    // Set last, so a poll that sees the source switched on finds a position and buttons already
    // stored.
    s_vr_on.store(1);
}

// ---- The poll -------------------------------------------------------------------------------------

void host_input_poll(jvs_input_state *out)
{
    // These statics carry state from one poll to the next without any locking, so the polls must
    // come from one thread.
    static double x = 0.5, y = 0.5;        // the controller's aim
    static uint64_t last;
    static int have_last;
    static uint64_t start_at;
    static int start_was, start_running;
    static int drove;
    static uint64_t reload_since;
    static int reload_seen;
    static int fire_was;
    static int coin_was[2];

    if (s_nauto.load(std::memory_order_acquire) < 0)
        first_poll();
    if (!xbox_InputMainPump())
        pump_controllers();
    const uint64_t now = now_ms();
    const uint32_t t = script_ms();
    memset(out, 0, sizeof *out);
    const game_profile *prof = marlune_profile();

    // Mouse aim, in the window's logical coordinates.
    double ax = -1, ay = -1, wide_x = 0;
    // Marks an aim on a picture wider than 4:3. wide_x may then lie outside 0 to 1 while ax stays
    // -1, because the gun covers only the 4:3 middle.
    int wide = 0;
    const int32_t mx = s_mx.load(), my = s_my.load();
    const uint32_t mwin = s_mwin.load();
    const int32_t ww = s_view_w.load(), wh = s_view_h.load(), lw = s_view_lw.load(), lh = s_view_lh.load();
    const uint32_t view = s_view_win.load();
    // The mouse counts only when its last event came from the published window.
    if (mwin && mwin == view && mx >= 0 && my >= 0) {
        if (lw >= 1 && lh >= 1) {
            if (my < lh) {
                // A 1280x720 picture has a 4:3 middle 960 wide that starts at 160. The mouse at
                // 640 gives 0.5 for both ax and wide_x; at 100 it gives wide_x -0.0625 and leaves
                // ax at -1.
                if ((int64_t)lw * 3 > (int64_t)lh * 4) {
                    const double w = 4.0 * lh / 3.0;
                    const double xr = mx - (lw - w) / 2.0;
                    if (mx < lw) {
                        wide_x = xr / w;
                        ay = (double)my / lh;
                        wide = 1;
                        if (xr >= 0 && xr < w)
                            ax = xr / w;
                    }
                } else if (mx < lw) {
                    ax = (double)mx / lw;
                    ay = (double)my / lh;
                }
            }
        } else if (ww >= 1 && wh >= 1) {
            // The largest 4:3 area in whole units: a 1000x600 window gives u = 200, so 800x600
            // with bars of 100 left and right. A point in the bars is not an aim.
            const int32_t u = ww / 4 < wh / 3 ? ww / 4 : wh / 3;
            const int32_t left = (ww - 4 * u) / 2, top = (wh - 3 * u) / 2;
            if (u > 0 && mx >= left && mx < left + 4 * u && my >= top && my < top + 3 * u) {
                ax = (double)(mx - left) / (4.0 * u);
                ay = (double)(my - top) / (3.0 * u);
            }
        }
    }

    // A press the menu bar has is never the game's. A press and release
    // between two polls (a quick click, a touchpad tap) counts as held for this one.
    const uint32_t pressed = s_pressed.exchange(0);
    // s_pressed has been emptied either way, so a click that comes while the bar has the mouse is
    // dropped and not delivered later.
    const uint32_t buttons = host_ui_captures_mouse() ? 0 : s_buttons.load() | pressed;
    int fire = (buttons & 1) || auto_held("fire", t) || key_down(KEY_FIRE);
    int reload = (buttons & 4) || auto_held("reload", t) || key_down(KEY_RELOAD);

    // At most 50 ms, so the aim does not leap after a stall; the first poll has no earlier time
    // and moves nothing.
    const double dt = have_last ? fmin(0.05, (double)(now - last) / 1000.0) : 0.0;
    last = now;
    have_last = 1;

    // The controller.
    if (s_pad_id.load() < 0) {
        // Also ends a running coin-and-start sequence, which would otherwise resume with the next
        // controller.
        s_pad_on.store(0);
        start_was = 0;
        start_running = 0;
    }
    int driving = 0;
    if (s_pad_id.load() >= 0) {
        const double lx = shape(s_pad_axis[SDL_CONTROLLER_AXIS_LEFTX].load());
        const double ly = shape(s_pad_axis[SDL_CONTROLLER_AXIS_LEFTY].load());
        const double rx = shape(s_pad_axis[SDL_CONTROLLER_AXIS_RIGHTX].load());
        const double ry = shape(s_pad_axis[SDL_CONTROLLER_AXIS_RIGHTY].load());
        const uint32_t b = s_pad_button.load();
        auto held = [b](int button) { return (b >> button) & 1; };
        uint32_t mask = 0;
        if (s_pad_axis[SDL_CONTROLLER_AXIS_TRIGGERRIGHT].load() > 12000 || held(SDL_CONTROLLER_BUTTON_A))
            mask |= VR_FIRE;
        if (s_pad_axis[SDL_CONTROLLER_AXIS_TRIGGERLEFT].load() > 12000 || held(SDL_CONTROLLER_BUTTON_B))
            mask |= VR_RELOAD;
        if (held(SDL_CONTROLLER_BUTTON_X))
            mask |= VR_CHANGE;
        if (held(SDL_CONTROLLER_BUTTON_LEFTSHOULDER) || held(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER) ||
            held(SDL_CONTROLLER_BUTTON_Y))
            mask |= VR_PEDAL;
        if (held(SDL_CONTROLLER_BUTTON_BACK) || held(SDL_CONTROLLER_BUTTON_LEFTSTICK))
            mask |= VR_COIN;
        if (held(SDL_CONTROLLER_BUTTON_RIGHTSTICK))
            mask |= VR_START;
        // Start: a coin, then the start button.
        const int start = held(SDL_CONTROLLER_BUTTON_START);
        // The press starts a timed sequence that goes on even if the button is let go: coin up to
        // 150 ms, a pause up to 300, start up to 450. Holding the button does not start it again.
        if (start && !start_was) {
            start_running = 1;
            start_at = now;
        }
        start_was = start;
        if (start_running) {
            const uint64_t since = now - start_at;
            if (since < 150)
                mask |= VR_COIN;
            else if (since >= 300 && since < 450)
                mask |= VR_START;
            if (since >= 450)
                start_running = 0;
        }
        // Mouse use since the last poll takes the aim from the controller, but a tilt or button in
        // this same poll takes it back just below.
        if (s_pad_mouse.exchange(0))
            s_pad_on.store(0);
        if (!s_pad_on.load() && (lx + rx != 0 || ly + ry != 0 || mask))
            s_pad_on.store(1);
        if (s_pad_on.load()) {
            // Full tilt of one stick crosses the width in 0.8 s, and both sticks add up. The 4/3
            // in the next line gives the same speed on screen vertically, where the picture is
            // shorter.
            x = clamp01(x + (lx + rx) * 1.25 * dt);
            y = clamp01(y + (ly + ry) * 1.25 * dt * 4.0 / 3.0);
            s_vr_ux.store(x);
            s_vr_uy.store(y);
            s_vr_buttons.store(mask);
            s_vr_on.store(1);
            drove = 1;
            fb_present_set_aim((float)x, (float)y);
            driving = 1;
        }
    }
    if (!driving) {
        // Switches the source off only if the controller had switched it on, so an aim set through
        // zel_input_vr stays in force.
        if (drove) {
            s_vr_on.store(0);
            drove = 0;
        }
        fb_present_set_aim(-1.0f, -1.0f);
    }

    // The VR/bot source.
    const int vr = s_vr_on.load();
    const uint32_t vb = vr ? s_vr_buttons.load() : 0;
    if (vr) {
        // The source's position replaces the mouse's, while its buttons are added to those already
        // held.
        ax = s_vr_ux.load();
        ay = s_vr_uy.load();
        fire |= (vb & VR_FIRE) != 0;
        reload |= (vb & VR_RELOAD) != 0;
    }

    // AUTOAIM, or the centre while a scripted "fire" is held.
    if (ax < 0 && !wide) {
        const char *aim = ml_env("AUTOAIM");
        const int aim_set = aim && aim[0];
        if (aim_set || auto_held("fire", t)) {
            // A null text makes autoaim_at return the centre.
            autoaim_at(aim_set ? aim : nullptr, t, &ax, &ay);
            // In the wide view the scripted aim also feeds the hook. An x outside 0 to 1 is kept
            // in wide_x alone, as with the mouse.
            if (zel_wide_get()) {
                wide_x = ax;
                wide = 1;
                if (!(ax >= 0 && ax <= 1))
                    ax = -1;
            }
        }
    }

    // The 16:9 view's aim hook gets the true position; the gun the nearest 4:3 edge.
    if (!vr && zel_wide_get() && prof->vr_aim_hook) {
        if (!wide) {
            prof->vr_aim_hook(0, 0, 0);
        } else {
            // A point beside the 4:3 middle is moved just inside the nearer edge. Left negative,
            // it would count as off screen further down and shoot nothing.
            if (ax < 0)
                ax = wide_x < 0.5 ? 0.001 : 0.999;
            // The hook counts from the centre in a 640x480 picture with y upwards: wide_x -0.0625
            // gives -360 and ay 0.25 gives 120.
            prof->vr_aim_hook(1, hook_round((wide_x - 0.5) * 640.0), hook_round((0.5 - ay) * 480.0));
        }
    }

    // Switches.
    uint16_t p1 = 0, p2 = 0;
    out->test = key_down(KEY_TEST) || auto_held("test", t) || (vb & VR_TEST) ? 1 : 0;
    if (key_down(KEY_SERVICE) || auto_held("service", t) || (vb & VR_SERVICE))
        p1 |= 0x4000;
    if (key_down(KEY_START1) || auto_held("start", t) || (vb & VR_START))
        p1 |= 0x8000;
    if (key_down(KEY_START2))
        p2 |= 0x8000;
    if (!reload) {
        reload_seen = 0;
        if (fire)
            p1 |= prof->trigger_bits;
    } else {
        p1 |= prof->reload_bits;
        if (!reload_seen) {
            reload_seen = 1;
            reload_since = now;
        }
        // For the first 100 ms of a reload the trigger is held back, so the game sees the reload
        // alone first. Clearing fire also makes a shot held through that time count as new
        // afterwards.
        if (now - reload_since >= 100) {
            if (fire)
                p1 |= prof->trigger_bits;
        } else {
            fire = 0;
        }
    }
    if ((buttons & 2) || key_down(KEY_CHANGE) || (vb & VR_CHANGE))
        p1 |= prof->extra_button_bits;
    if (key_down(KEY_PEDAL) || auto_held("pedal", t) || (vb & VR_PEDAL))
        p1 |= prof->pedal_bits;
    // Hexadecimal bits added to player 1's word after all other sources, so nothing below removes
    // them.
    if (const char *o = ml_env("JVS_OR"))
        p1 |= (uint16_t)strtoul(o, nullptr, 16);
    out->switches[0] = p1;
    out->switches[1] = p2;

    // The gun: the title's calibration maps the aim to the sensor's readings.
    gun_calibration cal;
    // Without a calibration from the game, the profile's own one is used.
    if (!marlune_gun_calibration(&cal))
        memcpy(cal.c, prof->default_calibration, sizeof cal.c);
    const float *g = prof->gun_reference;
    const double sx = g[GUN_REF_SCREEN_WIDTH] * ax, sy = g[GUN_REF_SCREEN_HEIGHT] * ay;
    const int16_t *c = cal.c;
    // Two straight lines meet at the calibrated centre: the left reference gives c[2], the centre
    // c[4] from either side and the right one c[6]. The vertical axis does the same with c[1],
    // c[5] and c[9].
    const double gx = sx <= g[GUN_REF_X_CENTRE]
                          ? c[2] + (sx - g[GUN_REF_X_LEFT]) * (c[4] - c[2]) / (g[GUN_REF_X_CENTRE] - g[GUN_REF_X_LEFT])
                          : c[4] + (sx - g[GUN_REF_X_CENTRE]) * (c[6] - c[4]) / (g[GUN_REF_X_RIGHT] - g[GUN_REF_X_CENTRE]);
    const double gy = sy <= g[GUN_REF_Y_CENTRE]
                          ? c[1] + (sy - g[GUN_REF_Y_TOP]) * (c[5] - c[1]) / (g[GUN_REF_Y_CENTRE] - g[GUN_REF_Y_TOP])
                          : c[5] + (sy - g[GUN_REF_Y_CENTRE]) * (c[9] - c[5]) / (g[GUN_REF_Y_BOTTOM] - g[GUN_REF_Y_CENTRE]);
    // Readings are centred on 128, so a result of 0 becomes 0x8000; the vertical one is subtracted
    // and so runs the other way.
    out->analog[0] = sensor_word(gx / g[GUN_REF_X_DIVISOR] + 128.0);
    out->analog[1] = sensor_word(128.0 - gy / g[GUN_REF_Y_DIVISOR]);
    out->gun_x[0] = out->gun_x[1] = screen_word(ax);
    out->gun_y[0] = out->gun_y[1] = screen_word(ay);

    if (fire && !reload && !fire_was) {
        const int known = view != 0;
        fprintf(stderr, "[AIM] mouse %d,%d window %dx%d (%dx%d px) -> %.3f,%.3f -> gun %02X,%02X\n", mx, my,
                known ? ww : 0, known ? wh : 0, known ? s_view_pw.load() : 0, known ? s_view_ph.load() : 0, ax, ay,
                out->analog[0] >> 8, out->analog[1] >> 8);
    }
    // Remembered so that a held trigger logs one line and not one for each poll.
    fire_was = fire;

    // Off screen while reloading or not aimed.
    if (reload || ax < 0) {
        // Has to follow the mapping above, since it replaces the readings computed there.
        out->analog[0] = out->analog[1] = 0xFFFF;
        out->gun_x[0] = out->gun_y[0] = 0xFFFF;
    }

    // Coins.
    const int coin[2] = {key_down(KEY_COIN1) || auto_held("coin", t) || (vb & VR_COIN), key_down(KEY_COIN2)};
    for (int s = 0; s < 2; ++s) {
        // A coin counts when its input goes down, so a key, a script entry or a source bit that
        // stays on for several polls inserts one.
        if (coin[s] && !coin_was[s])
            marlune_coin_insert(s);
        coin_was[s] = coin[s];
    }
}
