// Draw assembly: the executor hands over each finished primitive; the
// transform roads read its vertices through these services.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_vsh.h"

// Called at SET_BEGIN_END's end when the primitive collected immediate
// vertices, inline words or indices (the executor's state holds them).
void nv2a_draw_end(void);

// Entry points (one per primitive, in this priority).
void draw_immediate(void);
void draw_inline_array(void);
void draw_primitive(void);

// Services of the transform roads.
int fetch_attr(const nv2a_vertex_attr *slot, uint32_t index, float out[4]);
// The same from a raw draw's stream of that slot (index within index_base..
// index_max). With with_constant (vertex programs, and the check's replay) a
// stream without data gives its constant; without it (fixed function) a stream
// without data, components or stride gives 0, as an empty slot does.
int raw_stream_fetch(const nv2a_raw_draw *draw, uint32_t slot, uint32_t index, int with_constant, float out[4]);
const nv2a_vertex_attr *color_attr(void);
const nv2a_vertex_attr *texcoord_attr(void);
uint32_t vertex_color(uint32_t index);
int fetch_texcoord(uint32_t index, float out[2]);
uint32_t pack_color(const float rgba[4]);
float fog_factor(float fog_coordinate);
// The same with the fog words given (enable 0x2A4, mode 0x29C, bias 0x9C0, scale 0x9C4).
float fog_factor_of(uint32_t enable, uint32_t mode, float bias, float scale, float fog_coordinate);
nv2a_batch_vertex *backend_slot(void);
// The extension entries at the same position as backend_slot's (null before
// the batch exists); batch_grow adds the three vertices written there.
nv2a_batch_vertex_ext *backend_slot_ext(void);
void batch_grow(void);
uint32_t batch_count(void);
void backend_from_xf(const nv2a_xf_vertex *in, nv2a_batch_vertex *out);
void backend_ext_from_xf(const nv2a_xf_vertex *in, nv2a_batch_vertex_ext *out);
// Hands the batch to on_draw and empties it.
void backend_flush(int textured, int combiners);
// Latches the largest surface drawn since the last flip.
void note_drawn(void);
// Blend pairs, vertex formats and texture use of the current batch.
void batch_note_state(void);
// RECOMP_GPU_XF: 1 fixed-function, 2 vertex-program, 3 both; 0 without on_draw_raw.
uint32_t raw_mode_bits(void);
// The road choice of the current batch.
void raster_batch(void);
// The transform road that raster_batch takes for a vertex-program batch and a
// transformed fixed-function one (raster_batch_program of nv2a_raw.h, which
// is built on the services here), registered at start by nv2a_plug; while none
// is registered such a batch is not drawn.
void draw_set_transform_road(void (*road)(void));
// Triangles of a primitive of count vertices, as positions in the list;
// first is the vertex whose colour a flat triangle takes.
void draw_split_triangles(uint32_t primitive, uint32_t count,
                          void (*tri)(uint32_t a, uint32_t b, uint32_t c, uint32_t first, void *ctx), void *ctx);
// While a raw draw is replayed for a check, fetch_attr reads its streams (null: off).
void draw_replay_set(const nv2a_raw_draw *draw);
// 1 while an inline or immediate draw runs (attribute offsets are inline-buffer bytes).
int draw_inline_active(void);

// Statistics of draw assembly and of the CPU transform (the report reads them).
struct nv2a_draw_stats {
    uint32_t inline_flag;
    uint64_t total_indices;
    uint32_t positioned_draws;
    uint32_t ss_skipped, ss_small_skipped, ss_textured, ss_no_texcoord, ss_stage_invalid;
    uint32_t blend_pairs[16], blend_pair_count;
    uint32_t formats[16], format_count;
    // CPU transform
    uint32_t xf_behind_eye, xf_zero_area, xf_to_backend, xf_off_surface, xf_rasterised;
    uint32_t ffp_batches, vsh_batches;
    uint64_t vsh_vertices;
    float z_min, z_max, x_min, x_max, y_min, y_max;
};
nv2a_draw_stats *nv2a_draw_stats_get(void);
// Forgets the statistics and the batch, reads the switches again (tests).
void nv2a_draw_reset(void);
void nv2a_xf_reset(void);

// The CPU transform road (vertex transform, lighting, clipping).
int transform_vertex(uint32_t index, nv2a_xf_vertex *out);
// Where a transform reads a vertex's attributes: fetch gives slot's element of
// vertex index decoded (out starts as (0, 0, 0, 1)), 1 when it could be read.
struct xf_source {
    int (*fetch)(void *ctx, uint32_t slot, uint32_t index, float out[4]);
    void *ctx;
};
// The fixed-function transform of one vertex with the parameters b (lights,
// matrices, texture generation) and the anti-aliasing scale aa; 0 when the
// vertex cannot be transformed (no position, |w| <= 1e-6).
int xf_ffp_vertex(const nv2a_ffp_block *b, const xf_source *src, uint32_t index, const float aa[2],
                  nv2a_xf_vertex *out);
// What follows the interpreter: w = +0.0 becomes 1.0, x and y take the scale aa.
void xf_vsh_finish(nv2a_xf_vertex *out, const float aa[2]);
// Draws a transformed batch: the triangles of primitive over count positions
// (vertex verts[map[k]] at position k, or verts[k] without a map), clipped
// against w and, with near_clip, the near plane at near_z, then handed to the
// back end's batch or the CPU rasteriser, whose queue is flushed.
void xf_draw(const nv2a_xf_vertex *verts, const uint16_t *map, uint32_t primitive, uint32_t count, float near_z,
             int near_clip, int textured, int combiners);
void raster_xf_clipped(const nv2a_xf_vertex *a, const nv2a_xf_vertex *b, const nv2a_xf_vertex *c);
int xf_clip_poly(const nv2a_xf_vertex *in, int n, int plane, nv2a_xf_vertex *out);
void raster_xf_triangle(const nv2a_xf_vertex *a, const nv2a_xf_vertex *b, const nv2a_xf_vertex *c);
// The CPU road of the current batch: the tail of raster_batch_program.
void xf_batch_cpu(void);
