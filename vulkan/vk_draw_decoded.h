// The decoded draw: one NV2A draw of CPU-transformed vertices, or a raw draw
// prepared for the GPU transform, as the front end hands it over, turned into
// one draw on a render target.
//
// draw_decoded converts the batch's screen-space vertices (and, with register
// combiners, their extension vertices) into the 124-byte draw vertex with an
// identity index list, chooses the fragment path (plain, single texture, a
// combiner program that is a single texture in disguise, or the register
// combiners), makes the draw's textures (through a resolver, or decoded on
// the CPU and uploaded), calls the target's draw, adds the passed samples to
// the batch's report counter and hands every sampled texture to the target's
// retire list.
//
// Guest data never ends the process: a triangle with a non-finite vertex is
// left out and counted, a draw with a non-finite clip range or a texture that
// lies outside the guest window or fails to decode is left out and counted
// (0 is returned, nothing is drawn). Results otherwise follow vk_target.h:
// -3 bad arguments or a bad lease, -8 a combination this path does not take,
// -1 out of memory; the target's own errors pass up unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_texture_faces.h"
#include "vulkan/vk_texture_lease.h"

struct ml_vk_raw_prepared;

// The draw of CPU-transformed vertices (no eye projection in this build; a
// batch with a raw draw answers -8). panel: 0 the ordinary draw, 1 and 2 the
// panel draws, ML_VK_DRAW_SCALED the ordinary draw into a target of another
// size (the surface's picture scaled to the target's, no occlusion count).
enum { ML_VK_DRAW_SCALED = 3 };
int draw_decoded(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                 ml_vk_decode_texture_fn decode, uint32_t panel, ml_vk_texture_resolver resolver, void *resolver_user,
                 uint8_t *dst, size_t length);

int ml_vk_nv2a_draw_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                         uint8_t *dst, size_t length);
int ml_vk_nv2a_draw_decoded_read(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                                 ml_vk_decode_texture_fn decode, uint8_t *dst, size_t length);
int ml_vk_nv2a_draw_resolved_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                  const nv2a_draw_batch *batch, ml_vk_decode_texture_fn decode,
                                  ml_vk_texture_resolver resolver, void *resolver_user, uint8_t *dst,
                                  size_t length);
// The same draw into a target of any size: the surface's picture scaled to it.
int ml_vk_nv2a_draw_scaled_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                const nv2a_draw_batch *batch, ml_vk_decode_texture_fn decode,
                                ml_vk_texture_resolver resolver, void *resolver_user, uint8_t *dst, size_t length);

// A raw draw the vertex modules transform: the prepared draw's parameter
// block gets the surface size, the clip range, the stage-0 texture size, the
// stage coordinate scales (1 / size for a texel-unit stage texture on the
// combiner path) and the guest view fields, then goes to the target's fixed
// draw with the batch's state and textures. -3 unless the prepared draw has
// vertices and indices and the batch has a raw draw.
int ml_vk_nv2a_draw_fixed_resolved_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                        const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                                        ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver,
                                        void *resolver_user, uint8_t *dst, size_t length);
// What that draw refuses (-8) before it makes anything, asked without a
// target: a raw draw of vertex_count prepared vertices into a target that
// counts passed samples (counts_samples) or not. -3 for a malformed batch or
// texture; else 0. Pure over the batch and its records.
int ml_vk_nv2a_draw_fixed_check(const nv2a_draw_batch *batch, uint32_t vertex_count, int counts_samples,
                                 ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver);
// The same raw draw into a target of another size (no occlusion count), its
// clip x mapped by x' = x_scale x + x_offset (clip units): the 4:3 picture
// placed in a wider copy. -3 as above, or for a scale not above 0 or values
// that are not finite.
int ml_vk_nv2a_draw_fixed_mapped_read(ml_vk_target *target, const nv2a_surface_desc *surface,
                                      const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared, float x_scale,
                                      float x_offset, ml_vk_decode_texture_fn decode, ml_vk_texture_resolver resolver,
                                      void *resolver_user, uint8_t *dst, size_t length);

// The decoded-draw path behind the raw entry points of vk_nv2a_raw.h (which
// the back end installs): a prepared raw draw with a view record takes the
// view's kind, flags, projection, eye matrices and render scale into its
// parameter block, and a view of a kind other than 0 draws into a target of
// any size (the eye, lens and copy targets); without a view it is the
// ordinary decoded draw of the panel kind. CPU eye reprojection is not in
// this path (-8).
struct ml_vk_eye_projection;
struct ml_vk_immersive_view;
int ml_vk_draw_decoded_path(ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                            ml_vk_decode_texture_fn decode, const ml_vk_eye_projection *eye, uint32_t panel_kind,
                            ml_vk_texture_resolver resolver, void *resolver_user, uint8_t *dst, size_t length,
                            ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view);

// The texture of a descriptor, resolved or decoded on the CPU and uploaded
// (*lease tells where it came from). 0, or a negative result.
int sample_image(ml_vk_target *target, const nv2a_texture_desc *texture, ml_vk_decode_texture_fn decode,
                 ml_vk_texture_resolver resolver, void *resolver_user, ml_vk_texture **out,
                 ml_vk_texture_lease *lease);
// Nonzero when the format's coordinates are in texels (the linear formats).
int ml_vk_texel_unit_format(uint32_t format);

// The guest window the CPU decoder reads (0: not checked). A texture whose
// bytes pass its end is left out of the draw and counted.
void ml_vk_draw_decoded_window(uint64_t guest_span);
// Draws left out since start: non-finite triangles, clip ranges, textures.
struct ml_vk_decoded_counts {
    uint64_t bad_triangles, bad_clip_ranges, bad_textures, reduced;
};
ml_vk_decoded_counts ml_vk_draw_decoded_counts(void);
// For tests: forget the counts and the switches read once.
void ml_vk_draw_decoded_reset(void);
