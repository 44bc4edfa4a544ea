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
const nv2a_vertex_attr *color_attr(void);
const nv2a_vertex_attr *texcoord_attr(void);
uint32_t vertex_color(uint32_t index);
int fetch_texcoord(uint32_t index, float out[2]);
uint32_t pack_color(const float rgba[4]);
float fog_factor(float fog_coordinate);
nv2a_batch_vertex *backend_slot(void);

// The CPU transform road (vertex transform, lighting, clipping).
int transform_vertex(uint32_t index, nv2a_xf_vertex *out);
void raster_xf_clipped(const nv2a_xf_vertex *a, const nv2a_xf_vertex *b, const nv2a_xf_vertex *c);
int xf_clip_poly(const nv2a_xf_vertex *in, int n, int plane, nv2a_xf_vertex *out);
void raster_xf_triangle(const nv2a_xf_vertex *a, const nv2a_xf_vertex *b, const nv2a_xf_vertex *c);
// The CPU road of the current batch: the tail of raster_batch_program.
void xf_batch_cpu(void);
