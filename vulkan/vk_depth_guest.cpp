/*
 * Moves the guest's depth buffer to and from row-major host arrays on the CPU. Each public
 * function first has checked_layout reject missing arrays and call validate, which turns the
 * render state into a layout and bounds it by the window. each_texel then walks that layout and
 * hands a small lambda the texel's bytes and its host index, so linear and swizzled buffers share
 * the same conversion code. No state is kept between calls.
 */
#include "vulkan/vk_depth_guest.h"

#include <cmath>
#include <cstring>

#include "vulkan/vk_color_io.h"

namespace {

// The depth buffer's layout as the render state describes it: the zeta
// format gives the texel size, the surface format word the rest.
int validate(const nv2a_surface_desc *surface, const nv2a_render_state *state, const uint8_t *base, uint64_t length,
             ml_vk_guest_layout *out)
{
    // A zeta address of 0 counts as no depth buffer, not as an offset into the window.
    if (!surface || !state || !base || surface->width == 0 || surface->height == 0 || state->zeta_addr == 0)
        return -3;
    const uint32_t format = state->surface_format;
    uint32_t bytes_per_texel;
    // Bits 4-7 of the format word select the texel size: 0x121 gives 2, hence four bytes.
    switch ((format >> 4) & 0xF) {
    case 1: bytes_per_texel = 2; break;
    case 2: bytes_per_texel = 4; break;
    default: return -11;
    }
    ml_vk_guest_layout l;
    if (const int r = ml_vk_guest_layout_of(surface->width, surface->height, state->zeta_pitch, bytes_per_texel, format,
                                            1, &l))
        return r;
    // The first test keeps the unsigned subtraction from wrapping, and comparing the remainder
    // avoids adding address and span. With length 0x1000 and address 0xF00, 0x100 bytes remain, so
    // a span of 0x200 is refused.
    if (length < state->zeta_addr || length - state->zeta_addr < l.span)
        return -3;
    *out = l;
    return 0;
}

// Calls fn(texel bytes, row-major index) for every texel, row by row.
template <class Fn>
void each_texel(const ml_vk_guest_layout &l, const nv2a_surface_desc *s, uint8_t *zeta, Fn fn)
{
    const uint32_t w = s->width, h = s->height;
    for (uint32_t y = 0; y < h; ++y) {
        const uint64_t row = (uint64_t)y * w;
        if (!l.swizzled) {
            // Rows start a pitch apart but advance by texel size, so padding after the last texel
            // is never visited.
            uint8_t *p = zeta + (uint64_t)y * l.pitch;
            for (uint32_t x = 0; x < w; ++x, p += l.bytes_per_texel)
                fn(p, row + x);
        } else {
            for (uint32_t x = 0; x < w; ++x)
                fn(zeta + ml_vk_guest_texel_offset(&l, x, y), row + x);
        }
    }
}

// validate, after the host arrays' own check (-3 when one is missing); with
// packed set, Z16 is refused (-11).
int checked_layout(const nv2a_surface_desc *surface, const nv2a_render_state *state, const uint8_t *base,
                   uint64_t length, bool arrays_given, bool packed, ml_vk_guest_layout *l)
{
    if (!arrays_given)
        return -3;
    if (const int r = validate(surface, state, base, length, l))
        return r;
    return packed && l->bytes_per_texel != 4 ? -11 : 0;
}

uint8_t *zeta_of(const uint8_t *base, const nv2a_render_state *state)
{
    // The cast lets the loads share each_texel with the stores; the loads' lambdas take the
    // pointer as const again.
    return const_cast<uint8_t *>(base) + state->zeta_addr;
}

} // namespace

int ml_vk_guest_depth_load(const nv2a_surface_desc *surface, const nv2a_render_state *state, const uint8_t *base,
                           uint64_t length, float *depth, uint8_t *stencil)
{
    ml_vk_guest_layout l;
    if (const int r = checked_layout(surface, state, base, length, depth && stencil, false, &l))
        return r;
    if (l.bytes_per_texel == 4)
        each_texel(l, surface, zeta_of(base, state), [&](const uint8_t *p, uint64_t i) {
            uint32_t word;
            memcpy(&word, p, 4);
            // The word 0x80000012 splits into depth code 0x800000, which becomes the float just
            // above 0.5, and stencil 0x12.
            depth[i] = ml_vk_depth24_to_float(word >> 8);
            stencil[i] = (uint8_t)word;
        });
    else
        each_texel(l, surface, zeta_of(base, state), [&](const uint8_t *p, uint64_t i) {
            uint16_t code;
            memcpy(&code, p, 2);
            depth[i] = ml_vk_depth16_to_float(code);
            stencil[i] = 0;
        });
    return 0;
}

int ml_vk_guest_depth_store(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint8_t *base,
                            uint64_t length, const float *depth, const uint8_t *stencil)
{
    ml_vk_guest_layout l;
    if (const int r = checked_layout(surface, state, base, length, depth && stencil, false, &l))
        return r;
    const uint64_t n = (uint64_t)surface->width * surface->height;
    // The whole array is checked before the first write, so a bad value in the last texel can't
    // leave a half-stored buffer.
    for (uint64_t i = 0; i < n; ++i)
        if (!(depth[i] >= 0.0f && depth[i] <= 1.0f))  // NaN fails both
            return -3;
    if (l.bytes_per_texel == 4)
        each_texel(l, surface, base + state->zeta_addr, [&](uint8_t *p, uint64_t i) {
            // Depth 1.0 gives code 0xFFFFFF, the largest, so the shift stays within 32 bits: with
            // stencil 0x12 the word is 0xFFFFFF12.
            const uint32_t word = ml_vk_float_to_depth24(depth[i]) << 8 | stencil[i];
            memcpy(p, &word, 4);
        });
    else
        each_texel(l, surface, base + state->zeta_addr, [&](uint8_t *p, uint64_t i) {
            const uint16_t code = (uint16_t)ml_vk_float_to_depth16(depth[i]);
            memcpy(p, &code, 2);
        });
    return 0;
}

int ml_vk_guest_z24s8_load(const nv2a_surface_desc *surface, const nv2a_render_state *state, const uint8_t *base,
                           uint64_t length, uint32_t *words)
{
    ml_vk_guest_layout l;
    if (const int r = checked_layout(surface, state, base, length, words != nullptr, true, &l))
        return r;
    // checked_layout has refused Z16 here, so copying four bytes per texel stays inside the
    // checked span.
    each_texel(l, surface, zeta_of(base, state), [&](const uint8_t *p, uint64_t i) { memcpy(&words[i], p, 4); });
    return 0;
}

int ml_vk_guest_z24s8_store(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint8_t *base,
                            uint64_t length, const uint32_t *words)
{
    ml_vk_guest_layout l;
    if (const int r = checked_layout(surface, state, base, length, words != nullptr, true, &l))
        return r;
    each_texel(l, surface, base + state->zeta_addr, [&](uint8_t *p, uint64_t i) { memcpy(p, &words[i], 4); });
    return 0;
}
