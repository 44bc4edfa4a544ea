// The back-end interface: every clear, draw and flip leaves the GPU front end
// through one table of function pointers, with plain records describing the
// surface, the render state, the textures and the vertices. Records passed by
// pointer are valid only during the call; a back end that keeps one copies it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_pb_exec.h"

struct nv2a_surface_desc {
    uint32_t color_addr; // guest address of the colour surface
    uint32_t width;      // clip width in pixels (anti-aliasing scale included)
    uint32_t height;
    uint32_t pitch;      // bytes
    uint32_t bytes_per_pixel;
    uint32_t aa_x, aa_y; // 1 or 2
};

struct nv2a_render_state {
    uint32_t blend_enable, blend_src, blend_dst, blend_equation, blend_color;
    uint32_t alpha_test_enable, alpha_func, alpha_ref;
    uint32_t depth_test_enable, depth_func, depth_write;
    uint32_t color_mask;
    uint32_t cull_enable, cull_face, front_face;
    uint32_t clear_rect_h, clear_rect_v, clear_rect_flags;
    uint32_t zeta_pitch;
    uint32_t surface_format;
    uint32_t zeta_addr;
    uint32_t clip_min, clip_max;
    uint32_t stencil_enable, stencil_func, stencil_ref, stencil_func_mask, stencil_write_mask;
    uint32_t stencil_fail, stencil_zfail, stencil_zpass;
    uint32_t released_semaphore;
};

// Also the texture cache's key: equal in all eleven words is the same texture.
struct nv2a_texture_desc {
    uint32_t texel_addr;
    uint32_t width, height;
    uint32_t pitch;
    uint32_t format;
    uint32_t wrap_u, wrap_v;
    uint32_t levels;
    uint32_t filter;
    uint32_t cube;
    uint32_t palette_addr;
};

struct nv2a_batch_vertex {
    float x, y, z, rhw;
    uint32_t diffuse; // ARGB
    float u, v;       // texture coordinate 0 in texels of stage 0
};

struct nv2a_batch_vertex_ext {
    uint32_t specular;
    float fog;
    float tex[4][4];
};

struct nv2a_check_vertex {
    float pos[4];
    float diffuse[4];
    float specular[4];
    float fog;
    float tex[4][4];
};

struct nv2a_raw_stream {
    const void *host;    // attribute of vertex index_base; null: no data
    uint32_t guest_addr; // 0: the data lies in the executor's inline buffer
    uint32_t type;
    uint32_t size;
    uint32_t stride;
    uint32_t span;
    float constant[4];
};

struct nv2a_ffp_light {
    float ambient[4];     // r, g, b, local range
    float diffuse[4];
    float direction[4];   // infinite
    float position[4];    // local
    float attenuation[4]; // constant, linear, quadratic
};

// Copied byte for byte to the renderer's parameter buffer: the layout is binding.
struct nv2a_ffp_block {
    float composite[4][4];
    float modelview[4][4][4];
    float projection[4][4];
    float texture[4][4][4];
    float viewport_offset[4];
    uint32_t skin_mode;
    uint32_t composite_only;
    uint32_t lighting;
    uint32_t light_mode[8];
    uint32_t ambient_from_vertex;
    uint32_t diffuse_from_vertex;
    uint32_t flip_normals;
    float scene_ambient[3];
    uint32_t pad0;
    float material_alpha;
    nv2a_ffp_light lights[8];
    uint32_t texgen[16];
    uint32_t texgen_needs_normal[4];
    uint32_t texture_matrix_on[4];
    uint32_t diffuse_slot;
    uint32_t tex0_slot;
    uint32_t has_normal;
    uint32_t has_color;
};

struct nv2a_raw_draw;

struct nv2a_raw_draw {
    uint32_t topology; // 5 list, 6 strip, 7 fan
    const uint16_t *indices;
    uint32_t index_count;
    uint32_t index_base;
    uint32_t index_max;
    nv2a_raw_stream streams[16];
    uint32_t kind; // 1 vertex program, 2 fixed function
    const nv2a_ffp_block *ffp;
    const uint32_t (*program)[4]; // 136 slots
    uint32_t program_start;
    uint32_t program_length;
    uint64_t program_hash;
    const float (*constants)[4]; // 192
    uint32_t const_gen;
    float first_w;
    uint32_t first_diffuse;
    int (*extent)(const nv2a_raw_draw *draw, float out[8]);
    float aa_scale[2];
    float viewport_z;
    uint32_t clip_near_z;
    uint32_t fog_enable, fog_mode;
    float fog_bias, fog_scale;
    float tex0_size[2];
    nv2a_check_vertex *check_capture; // [65536]
    uint32_t *check_counter;
};

struct nv2a_draw_batch {
    const nv2a_batch_vertex *vertices;
    uint32_t vertex_count;
    const nv2a_texture_desc *texture;
    const nv2a_render_state *render_state;
    const nv2a_combiner_regs *combiners;
    const nv2a_batch_vertex_ext *ext_vertices;
    const nv2a_texture_desc *stage_textures[4];
    uint32_t fog_color;
    uint32_t *pass_counter;
    const nv2a_raw_draw *raw;
};

struct nv2a_backend {
    void (*on_clear)(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags, uint32_t color,
                     uint32_t depth_stencil);
    void (*on_draw)(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch);
    void (*on_flip)(void);
    int (*on_draw_raw)(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch);
    int (*on_flip_nowait)(void);
    void (*on_flush)(void);
    uint32_t raw_no_cpu_extent;
    float extent_bound_limit;
    // Optional: what on_draw_raw will answer for this draw, asked before it
    // is made, on the calling thread, while the back end may be busy with
    // earlier calls: 0 it will draw it (answer 1), above 0 it will decline it
    // (the reason), below 0 only the call can tell. It reads the draw's
    // records, never the back end's changing state. The deferred ring
    // queues a draw answered 0 without waiting for its replay.
    int (*raw_declines)(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch);
};

// ---- Binding layouts ---------------------------------------------------------------------------

static_assert(sizeof(nv2a_surface_desc) == 7 * 4, "surface record");
static_assert(sizeof(nv2a_render_state) == 128, "render state is 32 words");
static_assert(offsetof(nv2a_render_state, clip_min) == 21 * 4, "render state word 21");
static_assert(offsetof(nv2a_render_state, released_semaphore) == 31 * 4, "render state word 31");
static_assert(sizeof(nv2a_texture_desc) == 44, "texture descriptor is 11 words");
static_assert(sizeof(nv2a_check_vertex) == 116, "check vertex is 29 floats");
static_assert(offsetof(nv2a_check_vertex, fog) == 48 && offsetof(nv2a_check_vertex, tex) == 52, "check vertex");
static_assert(sizeof(nv2a_batch_vertex) == 28, "batch vertex");
static_assert(sizeof(nv2a_batch_vertex_ext) == 72, "batch vertex extension");
static_assert(sizeof(nv2a_ffp_light) == 80, "light");
static_assert(sizeof(nv2a_ffp_block) == 1484, "fixed-function block");
static_assert(offsetof(nv2a_ffp_block, modelview) == 64, "ffp model-view");
static_assert(offsetof(nv2a_ffp_block, projection) == 320, "ffp projection");
static_assert(offsetof(nv2a_ffp_block, texture) == 384, "ffp texture matrices");
static_assert(offsetof(nv2a_ffp_block, viewport_offset) == 640, "ffp viewport offset");
static_assert(offsetof(nv2a_ffp_block, skin_mode) == 656, "ffp skin mode");
static_assert(offsetof(nv2a_ffp_block, composite_only) == 660, "ffp composite flag");
static_assert(offsetof(nv2a_ffp_block, lighting) == 664, "ffp lighting");
static_assert(offsetof(nv2a_ffp_block, light_mode) == 668, "ffp light modes");
static_assert(offsetof(nv2a_ffp_block, ambient_from_vertex) == 700, "ffp ambient source");
static_assert(offsetof(nv2a_ffp_block, diffuse_from_vertex) == 704, "ffp diffuse source");
static_assert(offsetof(nv2a_ffp_block, flip_normals) == 708, "ffp normal flip");
static_assert(offsetof(nv2a_ffp_block, scene_ambient) == 712, "ffp scene ambient");
static_assert(offsetof(nv2a_ffp_block, material_alpha) == 728, "ffp material alpha");
static_assert(offsetof(nv2a_ffp_block, lights) == 732, "ffp lights");
static_assert(offsetof(nv2a_ffp_block, texgen) == 1372, "ffp texgen");
static_assert(offsetof(nv2a_ffp_block, texgen_needs_normal) == 1436, "ffp texgen normal");
static_assert(offsetof(nv2a_ffp_block, texture_matrix_on) == 1452, "ffp texture matrix flags");
static_assert(offsetof(nv2a_ffp_block, diffuse_slot) == 1468, "ffp diffuse slot");
static_assert(offsetof(nv2a_ffp_block, tex0_slot) == 1472, "ffp tex0 slot");
static_assert(offsetof(nv2a_ffp_block, has_normal) == 1476, "ffp normal present");
static_assert(offsetof(nv2a_ffp_block, has_color) == 1480, "ffp colour present");

// ---- Fill functions ----------------------------------------------------------------------------

void current_surface(nv2a_surface_desc *out);
void current_render_state(nv2a_render_state *out);
void backend_texture(uint32_t stage, nv2a_texture_desc *out);
void backend_batch_init(nv2a_draw_batch *batch, nv2a_surface_desc *surface, nv2a_render_state *state,
                        nv2a_texture_desc *tex0, nv2a_texture_desc stages[4], int textured, int combiners);

// 1 when the current colour surface may go to the back end: 2 or 4 bytes per
// pixel and a clip of non-zero width and height. Otherwise the batch (clear 0)
// or the clear (clear 1) is left out: it is counted, and the first of each kind
// prints one line. A back end never sees such a surface.
int backend_surface_usable(int clear);
struct nv2a_backend_left_out {
    uint32_t batches, clears;
};
nv2a_backend_left_out backend_left_out(void);
// Forgets the counts and the lines printed (tests).
void backend_left_out_reset(void);

// ---- The table in use ----------------------------------------------------------------------------

// Installs a back end (null: none, the CPU path draws); returns the table every
// back-end call goes through from now on.
nv2a_backend *nv2a_backend_register(nv2a_backend *backend);
// The table in use, or null (read atomically at each use).
nv2a_backend *nv2a_backend_current(void);
// Flip stalls executed so far (any thread may read it).
uint64_t nv2a_backend_flip_count(void);
// The guest address of the surface the current flip presents. While an
// override is on (a replayed flip) it is the override address.
void nv2a_backend_presented_override(int on, uint32_t va);
uint32_t nv2a_backend_presented_va(void);
