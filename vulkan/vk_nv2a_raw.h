// The guest's projection taken from a raw fixed-function draw, and the eye,
// panel, host and immersive draw entry points that validate their arguments
// and hand the draw to the decoded-draw path.
//
// The guest never hands its projection over: it is folded into each
// fixed-function draw's matrices. ml_vk_nv2a_projection_from_raw recovers it
// as focal lengths, centre and depth factor (a screen point (x, y) at eye
// distance d = w x depth factor relates to the eye-space point (X, Y, -d) by
// x = centre x + focal x X / d, y = centre y + focal y Y / d), and refuses
// anything that is not a plain perspective. Results: 0, -3 bad or unusable
// input, -8 not this kind of draw. Stateless; the entry points hand off
// through a pointer that answers -8 until the decoded-draw path sets it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_fixed.h"

struct ml_vk_target;
struct ml_vk_texture_lease;

struct ml_vk_guest_projection {
    float focal_x, focal_y;
    float centre_x, centre_y;
    float depth_factor;
};

// A guest projection and the eye's view-projection (column-major: row r,
// column c at matrix[4c + r]) in the OpenGL clip convention.
struct ml_vk_eye_projection {
    ml_vk_guest_projection guest;
    float matrix[16];
};

struct ml_vk_immersive_view {
    uint32_t kind;  // 0 guest draw, 1 world, 2 flat, 3 horizontally scaled copy
    uint32_t flags;
    float projection[5];
    float eyes[2][16];
    float render_scale;
};

// (texture descriptor, out A8R8G8B8 words) -> non-zero when decoded.
typedef int (*ml_vk_decode_fn)(const nv2a_texture_desc *texture, uint32_t *argb);
// (resolver data, texture descriptor, out lease) -> 0 resolved, 1 not handled, negative error.
typedef int (*ml_vk_resolver_fn)(void *data, const nv2a_texture_desc *texture, ml_vk_texture_lease *lease);

// The decoded-draw path: (target, surface, batch, decode callback, eye
// projection, panel kind 0/1/2, resolver, resolver data, destination, length,
// prepared raw draw, view record).
typedef int (*ml_vk_draw_decoded_fn)(ml_vk_target *target, const nv2a_surface_desc *surface,
                                     const nv2a_draw_batch *batch, ml_vk_decode_fn decode,
                                     const ml_vk_eye_projection *eye, uint32_t panel_kind, ml_vk_resolver_fn resolver,
                                     void *resolver_data, uint8_t *dst, size_t length,
                                     ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view);
// Installs the decoded-draw path (null: back to the default, which answers -8).
void ml_vk_nv2a_set_draw_decoded(ml_vk_draw_decoded_fn fn);

// The inverse of a 4 x 4 matrix by cofactors: 1, or 0 for a determinant of
// exactly 0 or one that is not finite (out is then not written).
int vr_inverse(const float m[16], float out[16]);

int ml_vk_nv2a_projection_from_raw(const nv2a_draw_batch *batch, ml_vk_guest_projection *out);
// The same in surface pixels (focal lengths and centres times the draw's
// surface scale); when the composite must be divided by the model-view and
// that road fails, the block's projection matrix is tried instead.
int ml_vk_nv2a_projection_from_raw_surface(const nv2a_draw_batch *batch, ml_vk_guest_projection *out);

// Eye reprojection of CPU-transformed vertices, for the decoded-draw path.
// The checks before any vertex: 0, -3 (projection not finite, zero focal
// lengths or depth factor, anti-aliasing factors other than 1 or 2), -8 (a
// first vertex with rhw 1.0 or not above 0: a 2D draw is not reprojected).
int ml_vk_eye_projection_check(const ml_vk_eye_projection *eye, const nv2a_surface_desc *surface,
                               const nv2a_batch_vertex *first);
// One vertex to clip space (y flipped, depth from -w..w to 0..w): 0, or -3 for
// rhw at or below 0, a clip w of 0 or a position that is not finite.
int ml_vk_eye_clip_vertex(const ml_vk_eye_projection *eye, const nv2a_surface_desc *surface,
                          const nv2a_batch_vertex *v, float clip[4]);

int ml_vk_nv2a_draw_eye_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                             ml_vk_decode_fn decode, const ml_vk_eye_projection *eye, uint8_t *dst, size_t length);
int ml_vk_nv2a_draw_panel_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                               ml_vk_decode_fn decode, uint32_t panel, uint8_t *dst, size_t length);
int ml_vk_nv2a_draw_host_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                              ml_vk_decode_fn decode, const ml_vk_eye_projection *eye, uint32_t panel,
                              ml_vk_resolver_fn resolver, void *resolver_data, uint8_t *dst, size_t length);
int ml_vk_nv2a_draw_immersive_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                   const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                                   const ml_vk_immersive_view *view, ml_vk_decode_fn decode,
                                   ml_vk_resolver_fn resolver, void *resolver_data, uint8_t *dst, size_t length);
