// The guest's depth ("zeta") buffer in its own layout, and its conversion to
// and from the row-major arrays the GPU side consumes.
//
// The layout comes from the render state: pitch-linear or swizzled (Morton
// order, the one order of every guest surface and texture), Z16 (one u16 code
// per texel, no stencil) or Z24S8 (one u32 per texel: the 24-bit depth code in
// bits 8-31, stencil in bits 0-7), little-endian, at guest address `zeta_addr`
// of the window [base, base + length). Every conversion first checks that the
// whole buffer lies inside the window, and writes nothing when a check fails.
//
// Host arrays are row-major (index y x width + x, width x height elements).
// A load followed by a store reproduces every 24-bit and 16-bit code exactly.
//
// Results: 0 success, -3 a bad argument, size or range (a missing pointer, a
// zero size or zeta address, a pitch or swizzle size too small, a buffer that
// runs past the window, a depth value that is not in 0..1), -11 a layout or
// depth format this renderer does not know (or Z16 for the packed functions).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "nv2a/nv2a_backend.h"

// A 24-bit depth code as a float: 0 for code 0, else the float just above
// code / 2^24 (so that the store's rounding gives the same code back).
inline float ml_vk_depth24_to_float(uint32_t code)
{
    if (code == 0)
        return 0.0f;
    const float exact = (float)code * 0x1p-24f;
    uint32_t bits;
    memcpy(&bits, &exact, 4);
    ++bits;
    float out;
    memcpy(&out, &bits, 4);
    return out;
}
// A depth in 0..1 as a 24-bit code: floor(depth x 16777215 + 0.5) in double.
inline uint32_t ml_vk_float_to_depth24(float depth) { return (uint32_t)floor((double)depth * 16777215.0 + 0.5); }
// The two ways a depth value is put on the 24-bit grid while a target keeps
// its depth quantised (mode 5), kept side by side because they differ:
// - a clear: code = depth x 16,777,215 (f32) rounded to nearest, ties to even;
// - a written value: n = depth x 2^24 (f32) truncated; code = n - 1 above 0.5,
//   else n, plus 1 when the dropped fraction exceeds one half.
// Both store the float just above code / 2^24 (0 stays 0.0).
inline uint32_t ml_vk_depth_grid_clear_code(float depth)
{
    const float scaled = depth * 16777215.0f;
    const float whole = floorf(scaled);
    const float fraction = scaled - whole;
    uint32_t code = (uint32_t)whole;
    if (fraction > 0.5f || (fraction == 0.5f && (code & 1)))
        code++;
    return code;
}
inline uint32_t ml_vk_depth_grid_write_code(float depth)
{
    const float scaled = depth * 16777216.0f;
    const uint32_t n = (uint32_t)scaled;
    if (depth > 0.5f)
        return n - 1;
    return (scaled - (float)n > 0.5f) ? n + 1 : n;
}
inline float ml_vk_depth_grid_clear(float depth) { return ml_vk_depth24_to_float(ml_vk_depth_grid_clear_code(depth)); }
inline float ml_vk_depth_grid_write(float depth) { return ml_vk_depth24_to_float(ml_vk_depth_grid_write_code(depth)); }
inline float ml_vk_depth16_to_float(uint32_t code) { return (float)((double)code / 65535.0); }
inline uint32_t ml_vk_float_to_depth16(float depth) { return (uint32_t)floor((double)depth * 65535.0 + 0.5); }

// Only the surface's width and height are read (callers pass their surface
// record, which begins with the surface description); from the render state
// the zeta pitch, the surface format word and the zeta address.

// Guest depth to float depth and stencil arrays (both required, also for Z16,
// whose stencil comes out 0).
int ml_vk_guest_depth_load(const nv2a_surface_desc *surface, const nv2a_render_state *state, const uint8_t *base,
                           uint64_t length, float *depth, uint8_t *stencil);
// Float depth and stencil back into the guest bytes (Z16 ignores the stencil,
// which is still required). A NaN, infinite, negative or above-1 depth value
// anywhere refuses the whole store (-3) before anything is written.
int ml_vk_guest_depth_store(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint8_t *base,
                            uint64_t length, const float *depth, const uint8_t *stencil);
// Z24S8 words copied as they are, guest to row-major and back; the bytes
// between a pitch-linear row's end and the next row are left untouched.
int ml_vk_guest_z24s8_load(const nv2a_surface_desc *surface, const nv2a_render_state *state, const uint8_t *base,
                           uint64_t length, uint32_t *words);
int ml_vk_guest_z24s8_store(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint8_t *base,
                            uint64_t length, const uint32_t *words);
