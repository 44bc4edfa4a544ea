// The title's guest data for the hook tests: a guest window with RAM over the
// title's data addresses, and a target list of objects with their descriptors
// and transforms, laid out by the title's own writers (title/brakk_guest.h).
#pragma once
#include <cstdint>
#include <cstring>

#include "support/guest_window.h"
#include "views/brakk_hooks.h"

namespace hooks_guest {

constexpr uint32_t ESP = 0x00600000u;
constexpr uint32_t RETURN = 0x00012345u;
constexpr uint32_t OBJECTS = 0x00400000u;  // 0x100 bytes each; the descriptor at +0xC0, transform at +0x40

inline void wrf(uint32_t va, float f) { brakk_guest_wrf(va, f); }

inline void wr8(uint32_t va, uint8_t v) { g_xbox_mem_offset[va] = v; }
inline int16_t rd16(uint32_t va) { return brakk_guest_rd16(va); }

inline void set_play(bool in_play) { brakk_guest_play(in_play); }

// Target i: an object with its own descriptor (at +0xC0) and transform record (at +0x40).
inline uint32_t set_target(uint32_t i, float x, float y, float z, uint32_t flags = 0, float radius = 1.5f)
{
    const uint32_t object = OBJECTS + i * 0x100;
    brakk_guest_target(i, object, object + 0xC0, 0x40);
    brakk_guest_object(object, flags, radius, x, y, z);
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
