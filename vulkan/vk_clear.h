// Guest clears on render targets: an NV2A clear (clear flags, a packed
// colour, a packed depth-stencil value and the render state's clear
// rectangle) becomes a clear of whole target aspects, or a quad drawn with
// the clear values when only some colour channels or a part of the surface
// are cleared.
//
// Clear flags: bit 0 depth, bit 1 stencil, bits 4-7 red, green, blue, alpha;
// any other bit makes the clear fail with -8. The colour is A8R8G8B8, each
// channel / 255. The depth-stencil value holds a Z24S8 surface's depth code
// in bits 8-31 (depth = code / 16,777,215) and its stencil in bits 0-7; a Z16
// surface (zeta format 1 in the render state's surface format word) clears
// to (value & 0xFFFF) / 65,535 with stencil 0. Without a render state the
// value is read as Z24S8.
//
// Clear rectangle (render state): horizontal word first column (low 16 bits)
// and last column (high 16 bits), vertical word likewise, flags bit 0
// horizontal written, bit 1 vertical written; no flags means the whole
// surface, one word written alone fails with -8.
//
// dst and length are the target's colour read-back destination (width x
// height x 4 bytes), passed through to the target. Results: 0, -3 (missing
// argument, zero size, a target of another size than the surface), -8, or
// the target's error unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"

// Clears the whole target (its size must be the surface's).
int ml_vk_nv2a_clear_read(ml_vk_target *target, const nv2a_surface_desc *surface, uint32_t flags, uint32_t color,
                          uint32_t depth_stencil, uint8_t *dst, size_t length);
// A clear that honours the clear rectangle; the target's size must be the surface's.
int ml_vk_nv2a_clear_state_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                const nv2a_render_state *state, uint32_t flags, uint32_t color, uint32_t depth_stencil,
                                uint8_t *dst, size_t length);
// The same for a panel layer, whose size need not match the surface.
int ml_vk_nv2a_clear_panel_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                const nv2a_render_state *state, uint32_t flags, uint32_t color, uint32_t depth_stencil,
                                uint8_t *dst, size_t length);
// 1 when the clear covers depth and stencil (respectively all four colour
// channels) of the whole surface, else 0.
int ml_vk_nv2a_clear_depth_full(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags);
int ml_vk_nv2a_clear_color_full(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags);

// The clear values of a depth-stencil word for the surface's zeta format.
void ml_vk_nv2a_clear_depth_value(const nv2a_render_state *state, uint32_t depth_stencil, float *depth,
                                  uint32_t *stencil);
