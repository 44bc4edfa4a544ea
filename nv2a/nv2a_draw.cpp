#include "nv2a/nv2a_draw.h"

// Draw assembly and the CPU transform arrive with the GPU front end's draw
// paths; until then a finished primitive is only counted.
void nv2a_draw_end(void) { ++nv2a_pb_exec_state()->draw_count; }
void draw_immediate(void) {}
void draw_inline_array(void) {}
void draw_primitive(void) {}
int fetch_attr(const nv2a_vertex_attr *, uint32_t, float out[4])
{
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    return 0;
}
const nv2a_vertex_attr *color_attr(void) { return nullptr; }
const nv2a_vertex_attr *texcoord_attr(void) { return nullptr; }
uint32_t vertex_color(uint32_t) { return 0xFFFFFFFFu; }
int fetch_texcoord(uint32_t, float *) { return 0; }
uint32_t pack_color(const float *) { return 0; }
float fog_factor(float) { return 1.0f; }
nv2a_batch_vertex *backend_slot(void) { return nullptr; }
int transform_vertex(uint32_t, nv2a_xf_vertex *) { return 0; }
void raster_xf_clipped(const nv2a_xf_vertex *, const nv2a_xf_vertex *, const nv2a_xf_vertex *) {}
int xf_clip_poly(const nv2a_xf_vertex *, int, int, nv2a_xf_vertex *) { return 0; }
void raster_xf_triangle(const nv2a_xf_vertex *, const nv2a_xf_vertex *, const nv2a_xf_vertex *) {}
void xf_batch_cpu(void) {}
