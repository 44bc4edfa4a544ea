// A synthetic scoped title for the rifle-scope tests: a scope record whose
// guest data lies in a test guest window, a game profile (the stand-in's,
// with that record) made active, a Direct3D device whose head word and
// semaphore give the module its fences and GPU progress, title callbacks
// whose answers the tests set, and calls of a hook the way the title calls
// the routine it wraps.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "guest/marlune_profile.h"
#include "support/guest_window.h"
#include "views/scope_game.h"

namespace scope_guest {

// Guest addresses of the synthetic title (a guest window of 8 MiB).
enum : uint32_t {
    FRAME = 0x00300000u,
    PLAYER_POINTER = 0x00300004u,
    SCOPE_ZOOM = 0x00300010u,
    MODE = 0x00300014u,
    SCOPE_FOCAL = 0x00300018u,
    SCOPE_SURFACE = 0x0030001Cu,
    PASS_FLAG = 0x00300020u,
    CAMERA_DISTANCE = 0x00300030u,
    CAMERA_WIDTH = 0x00300034u,
    CAMERA_WIDTH2 = 0x00300038u,
    CAMERA_CORNER = 0x0030003Cu,
    CAMERA_CORNER_FACTOR = 0x00300040u,
    AIM_AXES = 0x00300050u,
    SHOT = 0x00300070u,
    FOV = 0x00300090u,  // four i16 angles
    PLAY_STATE = 0x003000A0u,
    PLAYER = 0x00310000u,
    PITCH_OFFSET = 0x10,
    YAW_OFFSET = 0x12,
    POSITION_OFFSET = 0x20,
    CULL_OBJECT = 0x00320000u,
    CULL_TANGENT = 8,
    CULL_SECANT = 12,
    SURFACE_OBJECT = 0x00340000u,
    SURFACE = 0x00341000u,
    DEVICE = 0x00330000u,  // the stand-in profile's device global points here
    SEMAPHORE = 0x00330100u,
    MODE_VALUE = 7,
    SCREEN_VIEW_ARG = 0x5C,
    STACK_TOP = 0x00600000u,
    RETURN = 0x00012345u,
    CIRCLE_BYTES = 8,
    MARKS_BYTES = 12,
    RETICLE_BYTES = 4,
};

// What the title callbacks answer and what they were given.
struct title_calls {
    float zoom = 1.0f;
    int marks_answer = 0;
    uint32_t marks_calls = 0;
    uint64_t marks_word = 0;
    std::vector<ml_scope_target> targets;  // what the targets callback fills
    int targets_answer = -1;               // -1: the number filled
    uint32_t targets_calls = 0;
    int capacity = 0;
    uint32_t yaw_va = 0;
    uint32_t hits = 0;
    uint32_t hit_id = 0;
};
inline title_calls g_title;

inline float title_zoom(void) { return g_title.zoom; }

inline int title_marks(uint8_t **mem, uint64_t w)
{
    ++g_title.marks_calls;
    g_title.marks_word = w;
    return mem == &g_xbox_mem_offset ? g_title.marks_answer : -1;
}

inline int title_targets(ml_scope_target *buffer, int capacity, uint32_t yaw_va, uint64_t)
{
    ++g_title.targets_calls;
    g_title.capacity = capacity;
    g_title.yaw_va = yaw_va;
    const int n = std::min<int>((int)g_title.targets.size(), capacity);
    for (int i = 0; i < n; ++i)
        buffer[i] = g_title.targets[(size_t)i];
    return g_title.targets_answer >= 0 ? g_title.targets_answer : n;
}

inline void title_hit(ml_scope_target *t)
{
    ++g_title.hits;
    g_title.hit_id = t->id;
}

// The record: every value present, the yaw and pitch signs +1, the player
// through a pointer, flat windows marked by SCREEN_VIEW_ARG.
inline ml_scope_profile record(void)
{
    ml_scope_profile r = {};
    r.name = "scope";
    r.frame = FRAME;
    r.player = PLAYER_POINTER;
    r.pitch_offset = PITCH_OFFSET;
    r.yaw_offset = YAW_OFFSET;
    r.yaw_sign = 1;
    r.pitch_sign = 1;
    r.yaw_limit = 8192;
    r.scope_zoom = SCOPE_ZOOM;
    r.mode = MODE;
    r.mode_value = MODE_VALUE;
    r.scope_focal = SCOPE_FOCAL;
    r.scope_surface = SCOPE_SURFACE;
    r.focal_divisor = 2.0f;
    r.focal_multiplier = 3.0f;
    r.camera_distance = CAMERA_DISTANCE;
    r.camera_width = CAMERA_WIDTH;
    r.camera_width2 = CAMERA_WIDTH2;
    r.camera_corner = CAMERA_CORNER;
    r.camera_corner_factor = CAMERA_CORNER_FACTOR;
    r.camera_width_expected = 4.0f;
    r.aim_axes = AIM_AXES;
    r.shot_record = SHOT;
    r.zoom = title_zoom;
    r.marks = title_marks;
    r.circle_bytes = CIRCLE_BYTES;
    r.marks_bytes = MARKS_BYTES;
    r.reticle_bytes = RETICLE_BYTES;
    for (uint32_t i = 0; i < 4; ++i)
        r.hook_words[ML_SCOPE_HW_FOV0 + i] = FOV + 2 * i;
    r.hook_words[ML_SCOPE_HW_AIM_PRE] = 1;
    r.hook_words[ML_SCOPE_HW_CULL_OBJECT] = CULL_OBJECT;
    r.hook_words[ML_SCOPE_HW_CULL_TANGENT] = CULL_TANGENT;
    r.hook_words[ML_SCOPE_HW_CULL_SECANT] = CULL_SECANT;
    r.hook_words[ML_SCOPE_HW_SCREEN_VIEW] = SCREEN_VIEW_ARG;
    r.targets = title_targets;
    r.player_position = POSITION_OFFSET;
    r.play_state = PLAY_STATE;
    r.lead_scale = 0.0f;
    r.hit = title_hit;
    return r;
}

inline ml_scope_profile g_record;
inline game_profile g_profile;
inline game_profile g_profile_without;

// The scoped profile (or the same profile without a scope record) made active.
inline void use_profile(bool with_record)
{
    if (!g_profile.env_prefix) {
        g_profile = *marlune_profile();
        g_profile.scope_profile = &g_record;
        g_profile_without = g_profile;
        g_profile_without.scope_profile = nullptr;
    }
    marlune_profile_apply(with_record ? &g_profile : &g_profile_without);
}

// ---- Guest data -----------------------------------------------------------------------------

inline int16_t rd16(uint32_t va)
{
    int16_t v;
    memcpy(&v, g_xbox_mem_offset + va, 2);
    return v;
}
inline void wr16(uint32_t va, int16_t v) { memcpy(g_xbox_mem_offset + va, &v, 2); }
inline float rdf(uint32_t va)
{
    float v;
    memcpy(&v, g_xbox_mem_offset + va, 4);
    return v;
}
inline void wrf(uint32_t va, float v) { memcpy(g_xbox_mem_offset + va, &v, 4); }

inline void set_frame(uint32_t f) { guest_window_wr32(FRAME, f); }
inline int16_t player_yaw(void) { return rd16(PLAYER + YAW_OFFSET); }
inline int16_t player_pitch(void) { return rd16(PLAYER + PITCH_OFFSET); }
inline void set_player_angles(int16_t yaw, int16_t pitch)
{
    wr16(PLAYER + YAW_OFFSET, yaw);
    wr16(PLAYER + PITCH_OFFSET, pitch);
}

// The player at the origin looking along -z: right x, up y, back z.
inline void set_player_axes(void)
{
    const int16_t rows[9] = {16384, 0, 0, 0, 16384, 0, 0, 0, 16384};
    memcpy(g_xbox_mem_offset + AIM_AXES, rows, sizeof rows);
    for (uint32_t i = 0; i < 3; ++i)
        guest_window_wr32(PLAYER + POSITION_OFFSET + 4 * i, 0);
}

// The GPU: the next fence the device hands out, and how far the GPU is.
inline void set_fence(uint32_t head) { __atomic_store_n((uint32_t *)(g_xbox_mem_offset + DEVICE + 44), head, __ATOMIC_RELEASE); }
inline void set_progress(uint32_t p) { __atomic_store_n((uint32_t *)(g_xbox_mem_offset + SEMAPHORE), p, __ATOMIC_RELEASE); }

// Lays out the guest data of a fresh window.
inline void lay_out(void)
{
    guest_window_wr32(PLAYER_POINTER, PLAYER);
    guest_window_wr32(marlune_profile()->d3d_device_global, DEVICE);
    guest_window_wr32(DEVICE + 48, SEMAPHORE);
    set_fence(0);
    set_progress(0);
    guest_window_wr32(MODE, MODE_VALUE);
    wrf(SCOPE_FOCAL, 100.0f);
    set_player_axes();
}

// ---- Calls --------------------------------------------------------------------------------

// A translated body: counts its runs, answers eax 0x77 and pops its return
// address and g_body_pops argument bytes; g_body_step runs inside it.
inline uint32_t g_body_runs;
inline uint32_t g_body_pops;
inline void (*g_body_step)(void);
inline void body(void)
{
    ++g_body_runs;
    if (g_body_step)
        g_body_step();
    g_regs.eax = 0x77;
    g_regs.esp += 4 + g_body_pops;
}

inline void (*g_hook)(recomp_func);
inline recomp_func g_fn;
inline void call_hook(void) { g_hook(g_fn); }

// The title's call of the wrapped routine: args pushed, then the return
// address; the routine (or the hook, when it skips it) pops args_bytes.
// True when the stack is back at its top.
inline bool call(void (*hook)(recomp_func), std::initializer_list<uint32_t> args = {}, recomp_func fn = body,
                 uint32_t return_address = RETURN)
{
    g_hook = hook;
    g_fn = fn;
    g_body_pops = 4 * (uint32_t)args.size();
    guest_window_call(call_hook, STACK_TOP, return_address, args);
    return g_regs.esp == STACK_TOP;
}

} // namespace scope_guest
