// Host input: the host's keyboard, mouse, one SDL game controller, the VR/bot
// source and the scripted inputs, turned into the cabinet's inputs at every
// switch read of the JVS board.
//
// The key bindings (eleven key actions, "key_<name>=" lines of the settings
// file with SDL scancode names or "none") and learning; an SDL event watch
// that keeps the key, mouse and controller state; the input poll on the guest
// thread; AUTOKEYS, AUTOAIM, AUTOFIRE_MS, AUTOKEY_MS, AUTOKEYS_CLOCK, JVS_OR,
// INPUT_SELFTEST (all through ml_env).
//
// Threads: SDL is set up on the main thread when the window opens
// (host_input_sdl_setup), which also publishes the window's sizes
// (host_input_view_set) for the guest thread. Without a window (headless, or
// the window off) the first poll sets it up and every poll reads the
// controllers itself. The state shared between the
// event watch, the poll and the VR source is single atomic words.
#pragma once
#include <cstdint>

#include "input/jvs.h"

union SDL_Event;

enum {
    KEY_ACTION_COUNT = 11,
};

// ---- Key bindings (main thread: the menu) ----------------------------------------------------

// The label of key action i ("" when i > 10).
const char *zel_key_action_name(uint32_t i);
// The SDL name of action i's key; "" when unbound or i > 10.
const char *zel_key_name(uint32_t i);
// Starts learning action i (0..10); any other value cancels learning.
void zel_key_learn(int i);
// The action being learned, or -1.
int zel_key_learning(void);
// Every action back to its default key; all eleven settings saved.
void zel_key_defaults(void);

// ---- Window side (main thread) ---------------------------------------------------------------

// Installs the event watch and opens the first game controller; once.
void host_input_sdl_setup(void);
// The window the mouse aims in: its id (0 = none), its size, its size in
// pixels and the renderer's logical size (0 when none).
void host_input_view_set(uint32_t window_id, int w, int h, int pixel_w, int pixel_h, int logical_w, int logical_h);
// The event watch (also reached directly by tests); returns 0.
int host_input_watch(void *unused, SDL_Event *event);

// ---- The poll (guest thread) -----------------------------------------------------------------

// Fills *out (all 32 bytes), adds coins, updates the crosshair and the aim
// hook. Not reentrant.
void host_input_poll(jvs_input_state *out);

// The clock of the poll and the self-test in monotonic milliseconds (null:
// the platform's monotonic clock). Set before the first poll.
void host_input_set_clock(uint64_t (*now_ms)(void));

// ---- Scripted inputs and the VR/bot source ---------------------------------------------------

// 1 when an AUTOKEYS entry of that name is pressed now; 0 before the first poll.
int zel_input_auto_held(const char *name);
// The script clock in seconds; -1 before the first poll.
double zel_input_script_s(void);
// Aim (fractions of the 4:3 picture, origin top left) and buttons from the
// VR/bot source: 0x01 fire, 0x02 reload, 0x04 start, 0x08 coin, 0x10 test,
// 0x20 pedal, 0x40 change, 0x80 service.
void zel_input_vr(double x, double y, int buttons);
