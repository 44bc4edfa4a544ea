/*
 * Turns a guest clear into either one clear of whole target aspects or a quad drawn in the clear
 * colour. The state-taking entry points go through clear_state, which checks its arguments, reads
 * the rectangle and picks between full_clear and a quad limited to the rectangle; the entry
 * without a state goes straight to full_clear. Both routes take their values from values_of, so a
 * quad and an aspect clear write the same colour, depth and stencil. The two coverage queries need
 * no target and apply the same flag and rectangle rules. Nothing is kept between calls.
 */
#include "vulkan/vk_clear.h"

#include <cstring>

#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"

namespace {

const uint32_t ACCEPTED_FLAGS = 0xF3;
const uint32_t COLOR_FLAGS = 0xF0;
const uint32_t GL_ALWAYS = 0x207, GL_KEEP = 0x1E00, GL_REPLACE = 0x1E01;

struct clear_values {
    float color[4];
    float depth;
    uint32_t stencil;
};

// The packed word has red in bits 16-23 and alpha on top: 0x80FF0000 gives red 1.0, green and blue
// 0, alpha 128 / 255. A null state is allowed and is passed on to the depth conversion.
clear_values values_of(const nv2a_render_state *state, uint32_t color, uint32_t depth_stencil)
{
    clear_values v;
    v.color[0] = (float)((color >> 16) & 0xFF) / 255.0f;
    v.color[1] = (float)((color >> 8) & 0xFF) / 255.0f;
    v.color[2] = (float)(color & 0xFF) / 255.0f;
    v.color[3] = (float)(color >> 24) / 255.0f;
    ml_vk_nv2a_clear_depth_value(state, depth_stencil, &v.depth, &v.stencil);
    return v;
}

// The colour flags as the draw state's write-mask word (blue bit 0, green
// bit 8, red bit 16, alpha bit 24).
uint32_t write_mask(uint32_t flags)
{
    // The flags run red, green, blue, alpha upwards from bit 4, while the mask puts blue lowest,
    // so each bit is moved on its own: flags 0x30 (red and green) give 0x00010100.
    return ((flags >> 4) & 1u) << 16 | ((flags >> 5) & 1u) << 8 | ((flags >> 6) & 1u) | ((flags >> 7) & 1u) << 24;
}

// An aspect clear has no channel mask, so it can serve only these two cases; flags such as 0x70
// need the masked quad.
int colors_all_or_none(uint32_t flags) { return (flags & COLOR_FLAGS) == COLOR_FLAGS || (flags & COLOR_FLAGS) == 0; }

// The rectangle from clip-space x0..x1, y0..y1 at depth z in the clear colour,
// drawn with the given state.
int draw_quad(ml_vk_target *t, float x0, float y0, float x1, float y1, float z, const clear_values &v,
              const ml_vk_draw_state *state, uint8_t *dst, size_t length)
{
    float vertices[4 * ML_VK_DRAW_VERTEX_FLOATS];
    // Only position and colour are filled in below; the zeroing gives the remaining vertex floats
    // a defined value.
    memset(vertices, 0, sizeof vertices);
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 4; i++) {
        float *p = vertices + i * ML_VK_DRAW_VERTEX_FLOATS;
        p[0] = corners[i][0];
        p[1] = corners[i][1];
        p[2] = z;
        // With w = 1 the perspective divide leaves x, y and z as given.
        p[3] = 1.0f;
        memcpy(p + ML_VK_DRAW_VERTEX_COLOR, v.color, sizeof v.color);
    }
    // Two triangles that share the diagonal from corner 0 to corner 2.
    static const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    return ml_vk_target_draw_state_read(t, nullptr, vertices, 4, indices, 6, state, dst, length);
}

// The whole target: aspect clears, and a masked full-target quad for a clear
// of some colour channels only.
int full_clear(ml_vk_target *t, const nv2a_render_state *state, uint32_t flags, uint32_t color,
               uint32_t depth_stencil, uint8_t *dst, size_t length)
{
    if (flags & ~ACCEPTED_FLAGS)
        return ML_VK_UNSUPPORTED;
    // These are Vulkan's aspect bits: colour 1, depth 2, stencil 4. Flags 0xF3 give 7; a partial
    // colour set adds no bit here and is left to the quad.
    const uint32_t aspects = ((flags & 1) ? 2u : 0u) | ((flags & 2) ? 4u : 0u) |
                             ((flags & COLOR_FLAGS) == COLOR_FLAGS ? 1u : 0u);
    const clear_values v = values_of(state, color, depth_stencil);
    // Flags 0 still reach the target with no aspects, so dst is passed on. Flags 0x13 take both
    // steps: aspects 6 are cleared first, then the quad writes red. An error in the first step
    // returns before the quad.
    if (aspects || colors_all_or_none(flags)) {
        const int r = ml_vk_target_clear_aspects_read(t, aspects, v.color, v.depth, v.stencil, dst, length);
        if (r || colors_all_or_none(flags))
            return r;
    }
    ml_vk_draw_state quad;
    memset(&quad, 0, sizeof quad);
    quad.color_mask = write_mask(flags);
    // The zeroed state leaves depth and stencil off, so z = 0 is only a position inside the clip
    // volume.
    return draw_quad(t, -1.0f, -1.0f, 1.0f, 1.0f, 0.0f, v, &quad, dst, length);
}

int size_matches(const ml_vk_target *t, const nv2a_surface_desc *s)
{
    uint32_t w = 0, h = 0;
    ml_vk_target_size(t, &w, &h);
    return w == s->width && h == s->height;
}

// The rectangle of the render state: 1 with x0..x1, y0..y1 (last + 1, capped
// at the size) when both words are written, 0 without a rectangle, -1 for a
// half-written one.
int rectangle(const nv2a_surface_desc *s, const nv2a_render_state *state, uint32_t *x0, uint32_t *x1, uint32_t *y0,
              uint32_t *y1)
{
    if (state->clear_rect_flags == 0)
        return 0;
    if (state->clear_rect_flags != 3)
        return -1;
    const uint32_t h = state->clear_rect_h, v = state->clear_rect_v;
    *x0 = h & 0xFFFF;
    *y0 = v & 0xFFFF;
    // The stored last column is inclusive, hence the + 1. With width 640, 0x027F0000 gives x0 = 0
    // and x1 = 640, and a last column of 1000 is also capped to 640. The first column is not
    // capped, so x0 may reach or pass x1; clear_state treats that as empty.
    const uint32_t last_x = (h >> 16) + 1, last_y = (v >> 16) + 1;
    *x1 = last_x < s->width ? last_x : s->width;
    *y1 = last_y < s->height ? last_y : s->height;
    return 1;
}

// The rectangle starts at the origin and reaches the last column and row.
int covers_surface(const nv2a_surface_desc *s, const nv2a_render_state *state)
{
    // Callers must first rule out a zero size, as width - 1 would wrap, and a rectangle that is
    // not fully written, as the flags are not looked at here.
    return (state->clear_rect_h & 0xFFFF) == 0 && (state->clear_rect_v & 0xFFFF) == 0 &&
           (state->clear_rect_h >> 16) >= s->width - 1 && (state->clear_rect_v >> 16) >= s->height - 1;
}

int clear_state(ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *state, uint32_t flags,
                uint32_t color, uint32_t depth_stencil, uint8_t *dst, size_t length, int panel)
{
    if (!t || !s || !state || s->width == 0 || s->height == 0)
        return ML_VK_BAD;
    if (!panel && !size_matches(t, s))
        return ML_VK_BAD;
    uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    const int rect = rectangle(s, state, &x0, &x1, &y0, &y1);
    if (rect == 0)
        return full_clear(t, state, flags, color, depth_stencil, dst, length);
    // Tested before the empty case, so an unknown flag fails even when the rectangle holds no
    // pixel.
    if (rect < 0 || (flags & ~ACCEPTED_FLAGS))
        return ML_VK_UNSUPPORTED;
    // Nothing is to be cleared, but the call is still made with no aspects so that dst reaches the
    // target.
    if (x0 >= x1 || y0 >= y1 || flags == 0)
        return ml_vk_target_clear_aspects_read(t, 0, nullptr, 1.0f, 0, dst, length);
    // A partial colour set goes on to the quad below even for the whole surface, since that one
    // draw also writes depth and stencil.
    if (covers_surface(s, state) && colors_all_or_none(flags))
        return full_clear(t, state, flags, color, depth_stencil, dst, length);
    const clear_values v = values_of(state, color, depth_stencil);
    ml_vk_draw_state quad;
    memset(&quad, 0, sizeof quad);
    quad.color_mask = write_mask(flags);
    // Vulkan writes depth only while the depth test is enabled, so the test is turned on with a
    // comparison that passes for every fragment.
    if (flags & 1) {
        quad.depth_test_enable = 1;
        quad.depth_write = 1;
        quad.depth_func = GL_ALWAYS;
    }
    // The stencil comparison passes everywhere, and a disabled depth test counts as passed, so the
    // zpass operation is the one that runs and stores the reference value.
    if (flags & 2) {
        quad.stencil_enable = 1;
        quad.stencil_func = GL_ALWAYS;
        quad.stencil_ref = v.stencil;
        quad.stencil_func_mask = 0xFF;
        quad.stencil_write_mask = 0xFF;
        quad.stencil_fail = GL_KEEP;
        quad.stencil_zfail = GL_KEEP;
        quad.stencil_zpass = GL_REPLACE;
    }
    // Pixel edges become clip-space positions: with width 640, x0 = 160 gives -0.5 and x1 = 320
    // gives 0. Dividing by the surface's size, not the target's, lets the rectangle scale onto a
    // panel of another size.
    const float w = (float)s->width, h = (float)s->height;
    return draw_quad(t, (float)x0 / w * 2.0f - 1.0f, (float)y0 / h * 2.0f - 1.0f, (float)x1 / w * 2.0f - 1.0f,
                     (float)y1 / h * 2.0f - 1.0f, v.depth, v, &quad, dst, length);
}

int covers(const nv2a_surface_desc *s, const nv2a_render_state *state, uint32_t flags, uint32_t needed)
{
    // Bad input gives 0 instead of an error code. Flags beyond the needed ones are allowed if
    // accepted, so 0xF3 satisfies both queries.
    if ((flags & needed) != needed || !s || !state || s->width == 0 || s->height == 0 || (flags & ~ACCEPTED_FLAGS))
        return 0;
    if (state->clear_rect_flags == 0)
        return 1;
    if (state->clear_rect_flags != 3)
        return 0;
    return covers_surface(s, state);
}

} // namespace

// Both outputs are written on either path, so neither pointer may be null. As Z24S8, 0x80000005
// gives depth 0x800000 / 16777215, just above 0.5, and stencil 5.
void ml_vk_nv2a_clear_depth_value(const nv2a_render_state *state, uint32_t depth_stencil, float *depth,
                                  uint32_t *stencil)
{
    if (state && ((state->surface_format >> 4) & 0xF) == 1) {
        *depth = (float)((double)(depth_stencil & 0xFFFF) / 65535.0);
        *stencil = 0;
        return;
    }
    *depth = (float)((double)(depth_stencil >> 8) / 16777215.0);
    *stencil = depth_stencil & 0xFF;
}

int ml_vk_nv2a_clear_read(ml_vk_target *t, const nv2a_surface_desc *s, uint32_t flags, uint32_t color,
                          uint32_t depth_stencil, uint8_t *dst, size_t length)
{
    if (!t || !s || !size_matches(t, s))
        return ML_VK_BAD;
    // The null state means that no rectangle is consulted.
    return full_clear(t, nullptr, flags, color, depth_stencil, dst, length);
}

int ml_vk_nv2a_clear_state_read(ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *state,
                                uint32_t flags, uint32_t color, uint32_t depth_stencil, uint8_t *dst, size_t length)
{
    return clear_state(t, s, state, flags, color, depth_stencil, dst, length, 0);
}

int ml_vk_nv2a_clear_panel_read(ml_vk_target *t, const nv2a_surface_desc *s, const nv2a_render_state *state,
                                uint32_t flags, uint32_t color, uint32_t depth_stencil, uint8_t *dst, size_t length)
{
    return clear_state(t, s, state, flags, color, depth_stencil, dst, length, 1);
}

int ml_vk_nv2a_clear_depth_full(const nv2a_surface_desc *s, const nv2a_render_state *state, uint32_t flags)
{
    return covers(s, state, flags, 0x03);
}

int ml_vk_nv2a_clear_color_full(const nv2a_surface_desc *s, const nv2a_render_state *state, uint32_t flags)
{
    return covers(s, state, flags, COLOR_FLAGS);
}
