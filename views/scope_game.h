// The board family's rifle-scope module, for titles whose cabinet has a rifle
// with a scope. Such a title describes its scope in an ml_scope_profile that
// its game profile points to; around that record the module offers:
// - a host rifle (a headset controller, or the test rifle of VR_RIFLE_TEST)
//   that drives the player's yaw and pitch and the scope's zoom through one
//   packed 64-bit rifle word;
// - hooks that wrap the title's guest routines (each takes the routine's
//   translated body and runs it, or skips it, around its own work): the
//   scope's field of view widened by the lens guard (VR_LENS_GUARD), the
//   game's scope circle, marks and reticle skipped while the rifle drives the
//   scope, the camera and culling widened for the 16:9 view or a wider host
//   view, and the player's yaw turning further in the 16:9 view;
// - pass marks: every scope pass with the GPU fence it was submitted at, so
//   that a compositor takes the aim under which the newest passed scope
//   picture was drawn (fences compare as signed 32-bit differences, so the
//   search holds across wrap-around);
// - flat windows: the spans of the GPU stream in which the title draws its
//   flat screen view;
// - the scope bot (BOT, BOT_LOG, BOT_CHEAT), which aims at the targets that a
//   title callback lists and holds the keyboard pad's fire and start keys;
// - diagnostic logs (AIM_LOG) on standard error, prefixed with the record's name.
//
// Without a scope record every hook just runs its routine, and the host calls
// do nothing. Nothing is fatal.
//
// Threads: hooks run on the guest threads that run the wrapped routines; the
// host calls may come from any thread. The rifle word, the host guard and half
// angle and every other word that two hooks share are atomics; the mark ring
// and the flat windows each have a mutex, held only for their update or search.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

// One target listed by the title (game units, the space of the player position).
struct ml_scope_target {
    uint32_t id;
    uint32_t reserved;  // not read
    float x, y, z;
    float radius;
};

// The lens parameters of one scope pass, as a compositor's lens-view callback
// hands them over (24 bytes).
struct ml_scope_lens {
    float yaw;        // radians, the game's signs applied
    float pitch;      // radians
    float focal;      // the pass's focal value x focal multiplier / focal divisor
    float guard;      // the lens guard in force for the pass
    uint32_t follow;  // 1 when a rifle word drove the frame
    float zoom;       // the rifle's zoom in force for the pass (0 = none)
};

// One pass mark: the fence at which the pass was submitted, then its lens.
struct ml_scope_mark {
    uint32_t fence;
    ml_scope_lens lens;
};

// The host rifle.
struct ml_scope_rifle {
    uint32_t on;
    float yaw;    // radians, host convention
    float pitch;  // radians
    float zoom;   // 0.5 to 4 (clamped; not finite = 1)
    float guard;  // the host's lens guard, 1 to 8; anything else = the default guard
};

typedef float (*ml_scope_zoom_callback)(void);
// Nonzero when the title's marks are to follow the rifle.
typedef int (*ml_scope_marks_callback)(uint8_t **mem_offset, uint64_t rifle_word);
// Fills at most capacity targets and returns their number.
typedef int (*ml_scope_targets_callback)(ml_scope_target *buffer, int capacity, uint32_t yaw_va, uint64_t rifle_word);
typedef void (*ml_scope_hit_callback)(ml_scope_target *target);

enum : uint32_t {
    ML_SCOPE_HOOK_WORDS = 11,
    ML_SCOPE_TARGETS = 32,  // the targets callback's capacity
    ML_SCOPE_RING = 8,      // pass marks and flat windows kept
};

// Indices of ml_scope_profile::hook_words.
enum : uint32_t {
    ML_SCOPE_HW_FOV0 = 0,           // [0]..[3]: VAs of four i16 field-of-view angles
    ML_SCOPE_HW_PASS_CALLER = 4,    // return address of the scope pass's expected caller (0 = any)
    ML_SCOPE_HW_SURFACE_PTR = 5,    // offset of the surface pointer in the scope-surface object (0 = none)
    ML_SCOPE_HW_AIM_PRE = 6,        // nonzero enables the aim-pre hook
    ML_SCOPE_HW_CULL_OBJECT = 7,    // guest address of the culling object (the cull routine's second argument)
    ML_SCOPE_HW_CULL_TANGENT = 8,   // offset of the object's tangent (f32)
    ML_SCOPE_HW_CULL_SECANT = 9,    // offset of its secant (f32)
    ML_SCOPE_HW_SCREEN_VIEW = 10,   // first argument of the screen-view routine that marks the flat view
};

// A title's scope. VA fields are guest addresses; 0 means that the value is
// absent. Angles in guest data are signed 16-bit binary angles (65,536 a turn).
struct ml_scope_profile {
    const char *name;              // prefix of every log line
    uint32_t frame;                // VA: the game's frame counter (u32)
    uint32_t player;               // VA of the guest pointer to the player record; 0 = the offsets are addresses
    uint32_t pitch_offset;         // the player's pitch (i16) in the player record
    uint32_t yaw_offset;           // the player's yaw (i16)
    int32_t yaw_sign;              // +1 or -1: the game's yaw against the host's
    int32_t pitch_sign;
    int32_t yaw_limit;             // the game's own yaw limit in the 4:3 view; 0 = no 16:9 extension
    uint32_t scope_zoom;           // VA: f32 written by the circle and marks hooks
    uint32_t mode;                 // VA: the game's mode word
    uint32_t mode_value;           // the mode value in which the focal hook acts
    uint32_t scope_focal;          // VA: f32, the scope's focal value for the pass
    uint32_t scope_surface;        // VA of the guest pointer to the object holding the scope surface
    float focal_divisor;
    float focal_multiplier;
    uint32_t pass_flag;            // VA: 0 = a pass's mark is recorded when the pass returns
    uint32_t camera_distance;      // VA: f32 projection distance e
    uint32_t camera_width;         // VA: f32 view-window width c at distance e
    uint32_t camera_width2;        // VA: f32, scaled with c
    uint32_t camera_corner;        // VA: f32 written: sqrt(c'^2 x corner factor + e^2) / e
    uint32_t camera_corner_factor; // VA: f32 read
    float camera_width_expected;   // the unwidened 4:3 camera width
    uint32_t aim_axes;             // VA: 3 rows of 3 x i16: right, up, back
    uint32_t shot_record;          // VA: the shot's direction, 3 x i16 at +12, +14, +16
    ml_scope_zoom_callback zoom;   // null = 1.0
    ml_scope_marks_callback marks;
    uint32_t circle_bytes;         // argument bytes the circle routine pops
    uint32_t marks_bytes;
    uint32_t reticle_bytes;
    uint32_t hook_words[ML_SCOPE_HOOK_WORDS];
    ml_scope_targets_callback targets;
    uint32_t player_position;      // offset of the player's position (3 x i32) in the player record
    uint32_t play_state;           // VA: u32, nonzero while paused
    float lead_scale;              // a moving target is led by 1 + distance / lead scale times its step
    ml_scope_hit_callback hit;     // null = no cheat
};

// ---- Host side (any thread) ---------------------------------------------------------------

// Sets up the test rifle from VR_RIFLE_TEST ("yaw,pitch,zoom[,period[,start]]",
// degrees): once, at board start-up, when the profile names a scope record.
void ml_scope_boot(void);
// The host rifle; null clears the rifle word. Nothing without a scope record.
void ml_scope_vr_rifle(const ml_scope_rifle *rifle);
// The host view's half angle in radians (0 = none), for the camera and cull hooks.
void ml_scope_vr_cull(float half_angle);
// The lens of the newest pass mark that the GPU has passed, copied to out (an
// ml_scope_lens); 1 when found. Counts flips and the flips whose newest mark
// was still ahead of the GPU.
int ml_scope_lens_aim(void *out);
// 1 when the GPU position progress lies inside a flat window.
int ml_scope_flat_now(uint32_t progress);

// ---- Hooks (guest threads) -----------------------------------------------------------------
// fn is the wrapped routine's translated body; a null fn stands for a routine
// that just returns (eax 0).

void ml_scope_aim_pre(recomp_func fn);      // before the player's aim is stepped
void ml_scope_aim_step(recomp_func fn);     // the aim step and its clamp
void ml_scope_fov(recomp_func fn);          // the scope's field of view
void ml_scope_circle(recomp_func fn);       // the scope's circle
void ml_scope_marks(recomp_func fn);        // the scope's marks
void ml_scope_reticle(recomp_func fn);      // the reticle
void ml_scope_pass(recomp_func fn);         // the scope pass
void ml_scope_focal(recomp_func fn);        // the scope's focal value
void ml_scope_screen_view(recomp_func fn);  // the flat screen view
void ml_scope_camera(recomp_func fn);       // the main camera
void ml_scope_cull(recomp_func fn);         // the culling routine
void ml_scope_frame(recomp_func fn);        // once per game frame: the bot's keys

// ---- What the module holds (reports and tests) ----------------------------------------------

struct ml_scope_bot_state {
    uint32_t frame;         // game frame of the last aim
    uint32_t active;        // 1 once the bot has aimed
    uint32_t target;        // id + 1 of the tracked target, 0 = none
    uint32_t streak;        // consecutive polls on target
    uint32_t on_target;
    uint32_t cheat_count;
    double yaw, pitch;      // last written, binary-angle units
    uint32_t pulls;         // trigger pulls
    uint32_t taken;         // targets taken
    uint32_t phase;         // trigger phase
    uint32_t fire_held, start_held;
};

struct ml_scope_stats {
    uint64_t rifle;          // the rifle word: yaw bits 0-15, pitch 16-31, zoom f32 32-63
    uint64_t frame_rifle;    // the word latched for the current game frame
    float host_guard;        // 0 = none
    float cull_half;
    uint32_t vr;             // 1 once a host gave a rifle
    float focal_guard, focal_zoom;
    float zoomk_guard, zoomk_zoom;
    uint32_t marks;          // pass marks ever written
    uint32_t windows;        // flat windows ever opened
    uint32_t window_open;
    uint32_t flips, ahead;   // lens-aim calls, and those that took an older mark
    uint32_t bad_pointers;   // guest pointers to the player or the scope surface that led outside guest memory
    uint32_t targets_cut;    // target lists longer than the buffer, cut to it
    uint32_t lens_surface;   // the lens address published, 0 = none yet
};

void ml_scope_stats_get(ml_scope_stats *out);
// The bot's state; call it from the game's own thread (the bot's state is that thread's).
void ml_scope_bot_get(ml_scope_bot_state *out);
// The lens guard in force: the host's when in [1, 8], else the default
// (VR_LENS_GUARD when in [1, 8], else 3; read once).
float ml_scope_lens_guard(void);
// The 16:9 yaw limit for the game's own limit (binary angles).
int32_t ml_scope_wide_limit(int32_t limit);
// Every static back to its start value and every setting unread (tests).
void ml_scope_reset(void);
