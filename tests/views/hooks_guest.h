// The title's guest data for the hook tests: a guest window with RAM over the
// title's data addresses, a target list of objects with their descriptors and
// transforms, and the play-state words.
#pragma once
#include <cstdint>
#include <cstring>

#include "support/guest_window.h"
#include "views/brakk_hooks.h"

namespace hooks_guest {

constexpr uint32_t ESP = 0x00600000u;
constexpr uint32_t RETURN = 0x00012345u;
constexpr uint32_t OBJECTS = 0x00400000u;  // 0x100 bytes each; the descriptor at +0xC0, transform at +0x40

inline void wrf(uint32_t va, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    guest_window_wr32(va, v);
}

inline void wr8(uint32_t va, uint8_t v) { g_xbox_mem_offset[va] = v; }
inline int16_t rd16(uint32_t va)
{
    int16_t v;
    memcpy(&v, g_xbox_mem_offset + va, 2);
    return v;
}

inline void set_play(bool in_play)
{
    guest_window_wr32(BRAKK_MODE_VA, in_play ? 10 : 3);
    guest_window_wr32(BRAKK_STATE_VA, in_play ? 8 : 1);
}

// Target i: an object with its own descriptor and transform record.
inline uint32_t set_target(uint32_t i, float x, float y, float z, uint32_t flags = 0, float radius = 1.5f)
{
    const uint32_t object = OBJECTS + i * 0x100;
    guest_window_wr32(BRAKK_TARGET_LIST_VA + i * BRAKK_TARGET_STRIDE, object);
    guest_window_wr32(object, object + 0xC0);
    guest_window_wr32(object + 0xC4, 0x40);
    guest_window_wr32(object + 0x8C, flags);
    wrf(object + 0x10, radius);
    wrf(object + 0x40 + 0x30, x);
    wrf(object + 0x40 + 0x34, y);
    wrf(object + 0x40 + 0x38, z);
    return object;
}

inline void set_count(uint32_t n) { guest_window_wr32(BRAKK_TARGET_COUNT_VA, n); }

// A call of a hook from a guest call site: the return address pushed, esp checked after.
template <typename F> bool guest_call(F f)
{
    g_regs.esp = ESP - 4;
    guest_window_wr32(g_regs.esp, RETURN);
    f();
    return g_regs.esp == ESP;
}

} // namespace hooks_guest
