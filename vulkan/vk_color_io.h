// Colour between the renderer's RGBA8 pixels (rows of width x 4 bytes, bytes
// red, green, blue, alpha) and a guest colour surface in guest memory:
// 32-bit A8R8G8B8 (the little-endian word alpha << 24 | red << 16 | green << 8
// | blue) or 16-bit R5G6B5 (no alpha), pitch-linear or swizzled.
//
// The layout comes from the surface format word of the render state: bits
// 8-11 the type (2 swizzled, 0 or 1 pitch-linear, anything else unsupported),
// bits 16-19 log2 of the swizzled width, bits 24-27 log2 of the swizzled
// height (bits 20-23 must be clear and the word below 0x10000000). Without a
// render state the surface is pitch-linear. The swizzled (Morton) order is
// the one order of every guest surface, depth buffer and texture.
//
// The surface's address is an offset into the guest window [base, base +
// length); every access is checked against the window first, and nothing is
// written when a check fails. Results: 0, -3 a missing argument, a zero size,
// a pitch or swizzle size too small, a short pixel buffer or a surface that
// leaves the window; -11 a pixel size other than 2 or 4 or an unsupported
// layout type.
//
// 4-byte pitch-linear surfaces are converted a word at a time (the same bytes
// as the general path) unless MARLUNE_VULKAN_COLOR_FAST_IO (or, when that is
// unset, ZEL_VULKAN_COLOR_FAST_IO) is "0"; the switch is read once. The fast
// path is skipped when the pixel buffer and the guest rows overlap.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"

// The byte layout of a guest surface (colour or depth) in guest memory.
struct ml_vk_guest_layout {
    uint32_t pitch;           // bytes per row (pitch-linear only)
    uint32_t bytes_per_texel; // 2 or 4
    uint32_t morton_mask;     // 2^s - 1, s = min(log2 width, log2 height) of the format word
    uint32_t morton_shift;    // s
    uint32_t longer_x;        // 1: the width is the longer axis of the swizzled size
    uint32_t swizzled;
    uint64_t span;            // bytes from the first texel to the end of the last
};

// Derives the layout of a width x height surface with the given pitch and
// texel size from the format word (format_given 0: pitch-linear whatever the
// word says). 0, -3 (zero size, pitch below width x texel size, swizzle
// size too small or a malformed swizzled word) or -11 (texel size other than
// 2 or 4, layout type above 2).
int ml_vk_guest_layout_of(uint32_t width, uint32_t height, uint32_t pitch, uint32_t bytes_per_texel, uint32_t format,
                          int format_given, ml_vk_guest_layout *out);
// Byte offset of texel (x, y) from the surface's first byte.
uint64_t ml_vk_guest_texel_offset(const ml_vk_guest_layout *layout, uint32_t x, uint32_t y);

// RGBA8 pixels (at least width x height x 4 bytes) into the guest surface.
int ml_vk_nv2a_store_color_state(const nv2a_surface_desc *surface, const nv2a_render_state *state,
                                 const uint8_t *pixels, size_t pixel_bytes, uint8_t *base, uint64_t length);
int ml_vk_nv2a_store_color(const nv2a_surface_desc *surface, const uint8_t *pixels, size_t pixel_bytes, uint8_t *base,
                           uint64_t length);
// The guest surface into RGBA8 pixels (R5G6B5 widened with floor(c x 255 /
// max), alpha 255).
int ml_vk_nv2a_load_color_state(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint8_t *pixels,
                                size_t pixel_bytes, const uint8_t *base, uint64_t length);
int ml_vk_nv2a_load_color(const nv2a_surface_desc *surface, uint8_t *pixels, size_t pixel_bytes, const uint8_t *base,
                          uint64_t length);

// The fast-path switch as read (once); for tests, forgetting the reading.
int ml_vk_color_fast_io(void);
void ml_vk_color_fast_io_reset(void);
