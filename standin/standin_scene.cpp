// The stand-in's 3D scene (see standin_scene.h), in the form of translated
// code: plain guest stores of push-buffer words. The set-up puts the depth
// surface, the two textures and the vertex data into one block of contiguous
// memory; each frame then only writes commands (states, matrices, the
// program and its constants, indices), never the data the GPU may still read.
#include "standin/standin_scene.h"

#include <cstring>

#include "standin/standin_display.h"
#include "standin/standin_guest.h"
#include "standin/standin_pb.h"

namespace {

enum : uint32_t {
    K_MmAllocateContiguousMemory = 0x00021038u,
    F_ONE = 0x3F800000u,
    ZETA_CLEAR = 0xFFFFFF00u,  // depth 0xFFFFFF, stencil 0
    BLEND_SRC_ALPHA = 0x302,
    BLEND_ONE_MINUS_SRC_ALPHA = 0x303,
    BLEND_ADD = 0x8006,
    PRIM_STRIP = 6,
    PRIM_QUADS = 8,
    TEX_FORMAT_ARGB = 0x06,    // A8R8G8B8, swizzled
    TEX_FORMAT_DXT1 = 0x0C,
    TEX_FORMAT_ARGB_LINEAR = 0x12,
    TEX_ENABLE = 0x40000000u,  // control 0
    TEX_WRAP = 0x00010101u,    // wrap in u, v and p
    TEX_CLAMP = 0x00030303u,   // clamp to the edge in u, v and p
    TEX_POINT = 0x01010000u,   // nearest for minification and magnification
    SURFACE_FORMAT = 0x128,    // colour A8R8G8B8, zeta Z24S8, linear
};

uint32_t f32_word(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

uint32_t phys(uint32_t va) { return standin_pb_phys(va); }

// ---- The command writer: edi walks the push buffer (standin_pb.h) -----------------------------

void put(uint32_t w) { standin_pb_put(w); }
void put_f(float f) { standin_pb_put_f(f); }
void method(uint32_t m, uint32_t count) { standin_pb_method(m, count); }
void set(uint32_t m, uint32_t v) { standin_pb_set(m, v); }
void set_matrix(uint32_t m, const scene_mat &mat) { standin_pb_matrix(m, mat.m); }
using attr_slot = standin_pb_attr;
void set_arrays(const attr_slot *slots, uint32_t count) { standin_pb_arrays(slots, count); }
void draw_arrays(uint32_t primitive, uint32_t first, uint32_t count)
{
    standin_pb_draw_arrays(primitive, first, count);
}

// Texture stage `stage`: a 16x16 texture of the block.
void texture(uint32_t stage, uint32_t va, uint32_t format)
{
    const uint32_t base = 0x1B00 + 0x40 * stage;
    method(base, 4);
    put(phys(va));
    put(1 | 2 << 4 | format << 8 | 1 << 16 | 4 << 20 | 4 << 24);  // DMA A, 2D, one level, 16x16
    put(TEX_WRAP);
    put(TEX_ENABLE);
    set(base + 0x14, TEX_POINT);
}
void texture0(uint32_t va, uint32_t format) { texture(0, va, format); }

// Texture stage 0: the rendered texture, linear, in texels, clamped.
void texture0_rendered(uint32_t va)
{
    method(0x1B00, 5);
    put(phys(va));
    put(1 | 2 << 4 | TEX_FORMAT_ARGB_LINEAR << 8 | 1 << 16);  // DMA A, 2D, one level; the size is the rectangle's
    put(TEX_CLAMP);
    put(TEX_ENABLE);
    put(SCENE_RTT_PITCH << 16);
    set(0x1B14, TEX_POINT);
    set(0x1B1C, SCENE_RTT_SIDE << 16 | SCENE_RTT_SIDE);
}

// The colour surface: clip (0, 0, w, h), pitches, colour and zeta offsets.
void surface(uint32_t w, uint32_t h, uint32_t pitches, uint32_t color_va, uint32_t zeta_va)
{
    method(0x200, 6);
    put(w << 16);
    put(h << 16);
    put(SURFACE_FORMAT);
    put(pitches);
    put(phys(color_va));
    put(zeta_va ? phys(zeta_va) : 0);
}

// ---- Register combiners -------------------------------------------------------------------------

using rc_program = standin_rc_program;

// What a fixed-function draw does: the vertex colour, or texture 0 x the vertex colour.
const rc_program &k_rc_vertex_colour = k_standin_rc_vertex_colour;
const rc_program k_rc_modulate = {1, 1, {rc_in(RC_T0, RC_V0, 0, 0)}, {0xC0},
                                  {rc_in(RC_T0 | RC_A, RC_V0 | RC_A, 0, 0)}, {0xC0}, RC_S0, (RC_S0 | RC_A) << 8};
// The panels' program (standin_scene.h says what it computes).
const rc_program k_rc_panels = {
    3 | 0x100 | 0x1000,
    1 | 1 << 5,
    {rc_in(RC_T0, RC_V0, RC_T1, RC_F0), rc_in(RC_S1 | RC_EXPAND, RC_F1 | RC_EXPAND, RC_S0, RC_ONE),
     rc_in(RC_S0 | RC_SIGNED, RC_ONE, RC_T1 | RC_HALF_BIAS_NEG, RC_S1 | RC_NEGATE)},
    {0xCD, 6 << 15 | 0x2000 | 0xC00 | 0xD0, 0xC00},  // stage 1: dot product AB, sum and AB halved
    {rc_in(RC_T0 | RC_A, RC_V0 | RC_A, 0, 0), rc_in(RC_S0 | RC_A, RC_ONE, RC_T1, RC_F0 | RC_A),
     rc_in(RC_S0 | RC_A, RC_ONE, 0, 0)},
    {0xC0, 0x4000 | 0xC00, 0xC0},  // stage 1: the sum chooses CD or AB
    rc_in(RC_F0, RC_S0, RC_EF, RC_F1),  // the final combiner's constants are its registers 1 and 2
    RC_T0 << 24 | RC_V0 << 16 | (RC_S0 | RC_A) << 8,
};

void set_combiners(const rc_program &p) { standin_pb_combiners(p); }

// ---- The cube's vertex program ----------------------------------------------------------------

using vsh_src = standin_vsh_src;
using vsh_op = standin_vsh_op;
constexpr vsh_src V = {SEL_V, 0, XYZW};
constexpr vsh_src R(uint32_t r, uint32_t swz = XYZW) { return {SEL_R, r, swz}; }
constexpr vsh_src C(uint32_t swz = XYZW) { return {SEL_C, 0, swz}; }

// out = v0 + n x breath (c100.x), through c96..c99 and divided by w; colour
// = n x 0.5 + 0.5 (c101); texture coordinate 0 as it comes.
const vsh_op k_cube_program[] = {
    {2, 0, 100, 2, V, C(XXXX), V, 0xE, 0, 0, 0, 0, 0},            // mul r0.xyz, v2, c100.x
    {3, 0, 0, 0, R(0), V, V, 0xF, 0, 0, 0, 0, 0},                 // add r0, r0, v0
    {7, 0, 96, 0, R(0), C(), V, 0x8, 1, 0, 0, 0, 0},              // dp4 r1.x, r0, c96
    {7, 0, 97, 0, R(0), C(), V, 0x4, 1, 0, 0, 0, 0},              // dp4 r1.y, r0, c97
    {7, 0, 98, 0, R(0), C(), V, 0x2, 1, 0, 0, 0, 0},              // dp4 r1.z, r0, c98
    {7, 0, 99, 0, R(0), C(), V, 0x1, 1, 0, 0, 0, 0},              // dp4 r1.w, r0, c99
    {0, 2, 0, 0, V, V, R(1, WWWW), 0, 2, 0x8, 0, 0, 0},           // rcp r2.x, r1.w
    {2, 0, 0, 0, R(1), R(2, XXXX), V, 0, 0, 0, 0xE, 0, 0},        // mul oPos.xyz, r1, r2.x
    {1, 0, 0, 0, R(1), V, V, 0, 0, 0, 0x1, 0, 0},                 // mov oPos.w, r1.w
    {4, 0, 101, 2, V, C(XXXX), C(XXXX), 0, 0, 0, 0xE, 3, 0},      // mad oD0.xyz, v2, c101.x, c101.x
    {1, 0, 0, 9, V, V, V, 0, 0, 0, 0xF, 9, 0},                    // mov oT0, v9
};
constexpr uint32_t CUBE_PROGRAM_SLOTS = sizeof k_cube_program / sizeof k_cube_program[0];

// ---- The set-up's data ------------------------------------------------------------------------

// Morton index of (x, y) in a 16x16 texture: x takes the lower bit of each pair.
uint32_t morton16(uint32_t x, uint32_t y)
{
    uint32_t i = 0;
    for (uint32_t b = 0; b < 4; b++)
        i |= (x >> b & 1) << (2 * b) | (y >> b & 1) << (2 * b + 1);
    return i;
}

void put_vec3(uint32_t va, const float v[3])
{
    for (int k = 0; k < 3; k++)
        sg_wr32(va + 4 * (uint32_t)k, f32_word(v[k]));
}

} // namespace

uint32_t standin_scene_setup(uint32_t return_address)
{
    sg_push(SCENE_BLOCK_BYTES);
    const uint32_t block = sg_kcall(K_MmAllocateContiguousMemory, return_address);
    sg_wr32(SCENE_BLOCK_VA, block);
    if (block == 0)
        return 1;
    for (uint32_t y = 0; y < SCENE_TEX_SIDE; y++)
        for (uint32_t x = 0; x < SCENE_TEX_SIDE; x++)
            sg_wr32(block + SCENE_OFF_ARGB + 4 * morton16(x, y), scene_argb_texel(x, y));
    for (uint32_t b = 0; b < 16; b++) {
        uint8_t bytes[8];
        scene_dxt1_block(b % 4, b / 4, bytes);
        for (uint32_t k = 0; k < 8; k++)
            sg_wr8(block + SCENE_OFF_DXT1 + 8 * b + k, bytes[k]);
    }
    for (uint32_t i = 0; i < 8; i++) {
        const scene_quad_vertex q = scene_quad(i);
        const uint32_t va = block + SCENE_OFF_QUADS + 24 * i;
        const float p[3] = {q.x, q.y, q.z};
        put_vec3(va, p);
        sg_wr32(va + 12, q.argb);
        sg_wr32(va + 16, f32_word(q.u));
        sg_wr32(va + 20, f32_word(q.v));
    }
    for (uint32_t i = 0; i < 24; i++) {
        float p[3], nrm[3], uv[2];
        scene_cube_vertex(i, p, nrm, uv);
        const uint32_t va = block + SCENE_OFF_CUBE + 32 * i;
        put_vec3(va, p);
        put_vec3(va + 12, nrm);
        sg_wr32(va + 24, f32_word(uv[0]));
        sg_wr32(va + 28, f32_word(uv[1]));
    }
    for (uint32_t i = 0; i < 8; i++) {
        const scene_quad_vertex q = scene_rtt_vertex(i);
        const uint32_t va = block + SCENE_OFF_RTT_VERTS + 24 * i;
        const float p[3] = {q.x, q.y, q.z};
        put_vec3(va, p);
        sg_wr32(va + 12, q.argb);
        sg_wr32(va + 16, f32_word(q.u));
        sg_wr32(va + 20, f32_word(q.v));
    }
    for (uint32_t i = 0; i < 8; i++) {
        const scene_panel_vertex q = scene_panel(i);
        const uint32_t va = block + SCENE_OFF_PANELS + 32 * i;
        const float p[3] = {q.x, q.y, q.z};
        put_vec3(va, p);
        sg_wr32(va + 12, q.argb);
        const float uv[4] = {q.u0, q.v0, q.u1, q.v1};
        for (uint32_t k = 0; k < 4; k++)
            sg_wr32(va + 16 + 4 * k, f32_word(uv[k]));
    }
    for (uint32_t i = 0; i < SCENE_PILLAR_VERTICES; i++) {
        float p[3];
        uint32_t argb = 0;
        scene_pillar_vertex(i, p, &argb);
        const uint32_t va = block + SCENE_OFF_PILLARS + 16 * i;
        put_vec3(va, p);
        sg_wr32(va + 12, argb);
    }
    for (uint32_t i = 0; i < SCENE_TORUS_VERTICES; i++) {
        float p[3], nrm[3];
        scene_torus_vertex(i, p, nrm);
        put_vec3(block + SCENE_OFF_TORUS + 24 * i, p);
        put_vec3(block + SCENE_OFF_TORUS + 24 * i + 12, nrm);
    }
    return 0;
}

uint32_t standin_scene_push(uint32_t n, uint32_t va, uint32_t fb)
{
    const uint32_t block = sg_rd32(SCENE_BLOCK_VA);
    if (block == 0)
        return 0;
    const uint32_t saved_edi = g_regs.edi;
    g_regs.edi = va;

    standin_pb_plain_state();  // every state the draws below rely on

    // The rendered texture: our own surface, without depth; a background
    // over all of it in four colours, then the turning quad.
    surface(SCENE_RTT_SIDE, SCENE_RTT_SIDE, SCENE_RTT_PITCH, block + SCENE_OFF_RTT, 0);
    set_combiners(k_rc_vertex_colour);
    set_matrix(0x680, scene_identity());
    {
        const attr_slot slots[] = {{0, block + SCENE_OFF_RTT_VERTS, 2 | 3 << 4 | 24 << 8},
                                   {3, block + SCENE_OFF_RTT_VERTS + 12, 0 | 4 << 4 | 24 << 8},
                                   {9, block + SCENE_OFF_RTT_VERTS + 16, 2 | 2 << 4 | 24 << 8}};
        set_arrays(slots, 2);
        draw_arrays(PRIM_QUADS, 0, 4);
        set_arrays(slots, 3);
    }
    set_combiners(k_rc_modulate);
    texture0(block + SCENE_OFF_DXT1, TEX_FORMAT_DXT1);
    set_matrix(0x680, scene_rtt_quad_composite(n));
    draw_arrays(PRIM_QUADS, 4, 4);
    set(0x1B0C, 0);

    // The picture again, with our depth surface, cleared inside the box only.
    surface(DISPLAY_W, DISPLAY_H, SCENE_ZETA_PITCH << 16 | DISPLAY_PITCH, fb, block);
    method(0x1D98, 2);
    put((SCENE_X + SCENE_W - 1) << 16 | SCENE_X);
    put((SCENE_Y + SCENE_H - 1) << 16 | SCENE_Y);
    set(0x1D8C, ZETA_CLEAR);
    set(0x1D94, 0x03);  // depth and stencil

    // The pillars beside the picture: their own camera, no depth, the vertex colour.
    set_combiners(k_rc_vertex_colour);
    set_matrix(0x680, scene_pillars_composite());
    {
        const attr_slot slots[] = {{0, block + SCENE_OFF_PILLARS, 2 | 3 << 4 | 16 << 8},
                                   {3, block + SCENE_OFF_PILLARS + 12, 0 | 4 << 4 | 16 << 8}};
        set_arrays(slots, 2);
    }
    draw_arrays(PRIM_QUADS, 0, SCENE_PILLAR_VERTICES);

    // The torus: lit by a directional and a point light, depth-tested.
    set_combiners(k_rc_vertex_colour);
    set(0x30C, 1);
    set(0x35C, 1);
    set(0x314, 1);
    set(0x298, 0);  // material colours, not the vertex's
    set(0x3B4, F_ONE);
    method(0xA10, 3);
    for (int k = 0; k < 3; k++)
        put(0);
    for (uint32_t k = 0; k < 2; k++) {
        const scene_light l = scene_light_k(k);
        const uint32_t R = 0x1000 + 128 * k;
        method(R, 6);
        for (float f : l.ambient)
            put_f(f);
        for (float f : l.diffuse)
            put_f(f);
        set(R + 0x24, 0);  // range: unlimited
        method(R + 0x34, 3);
        for (float f : l.direction)
            put_f(f);
        method(R + 0x5C, 6);
        for (float f : l.position)
            put_f(f);
        for (float f : l.attenuation)
            put_f(f);
    }
    set(0x3BC, scene_light_k(0).mode | scene_light_k(1).mode << 2);
    const scene_mat torus = scene_torus_mv(n);
    set_matrix(0x480, torus);
    set_matrix(0x680, scene_composite(torus));
    {
        const attr_slot slots[] = {{0, block + SCENE_OFF_TORUS, 2 | 3 << 4 | 24 << 8},
                                   {2, block + SCENE_OFF_TORUS + 12, 2 | 3 << 4 | 24 << 8}};
        set_arrays(slots, 2);
    }
    for (uint32_t s = 0; s < SCENE_TORUS_U; s++) {
        set(0x17FC, PRIM_STRIP);
        put(0x40000000u | (SCENE_TORUS_STRIP / 2) << 18 | 0x1800);  // non-increasing: every word an index pair
        for (uint32_t k = 0; k < SCENE_TORUS_STRIP; k += 2)
            put(scene_torus_strip_index(s, k) | scene_torus_strip_index(s, k + 1) << 16);
        set(0x17FC, 0);
    }
    set(0x314, 0);

    // The cube through its program, textured with the DXT1 texture.
    standin_pb_program(SCENE_VSH_SLOT, k_cube_program, CUBE_PROGRAM_SLOTS);
    set(0x1EA4, SCENE_VSH_CONST);
    method(0xB80, 24);
    for (float f : scene_composite(scene_cube_mv(n)).m)
        put_f(f);
    const float consts[8] = {scene_cube_breath(n), 0, 0, 0, 0.5f, 0.5f, 0.5f, 1.0f};
    for (float f : consts)
        put_f(f);
    set(0x1E94, 2);  // the program
    set_combiners(k_rc_modulate);
    texture0(block + SCENE_OFF_DXT1, TEX_FORMAT_DXT1);
    {
        const attr_slot slots[] = {{0, block + SCENE_OFF_CUBE, 2 | 3 << 4 | 32 << 8},
                                   {2, block + SCENE_OFF_CUBE + 12, 2 | 3 << 4 | 32 << 8},
                                   {9, block + SCENE_OFF_CUBE + 24, 2 | 2 << 4 | 32 << 8}};
        set_arrays(slots, 3);
    }
    draw_arrays(PRIM_QUADS, 0, 24);
    set(0x1E94, 0);

    // The quads: the opaque one first, then the see-through one blended over
    // what it does not lie behind, without writing depth.
    set_matrix(0x680, scene_composite(scene_quads_mv(n)));
    {
        const attr_slot slots[] = {{0, block + SCENE_OFF_QUADS, 2 | 3 << 4 | 24 << 8},
                                   {3, block + SCENE_OFF_QUADS + 12, 0 | 4 << 4 | 24 << 8},
                                   {9, block + SCENE_OFF_QUADS + 16, 2 | 2 << 4 | 24 << 8}};
        set_arrays(slots, 3);
    }
    draw_arrays(PRIM_QUADS, 0, 4);
    texture0(block + SCENE_OFF_ARGB, TEX_FORMAT_ARGB);
    set(0x35C, 0);
    method(0x344, 2);
    put(BLEND_SRC_ALPHA);
    put(BLEND_ONE_MINUS_SRC_ALPHA);
    set(0x350, BLEND_ADD);
    set(0x304, 1);
    draw_arrays(PRIM_QUADS, 4, 4);

    // The panels through the three-stage program, opaque and depth-tested:
    // the rendered texture's, then the A8R8G8B8 texture's.
    set(0x304, 0);
    set(0x35C, 1);
    set_combiners(k_rc_panels);
    method(0xA60, 3);  // factor 0 of stages 0 to 2
    put(scene_rc_factor0(n));
    put(k_scene_rc_factor0_stage1);
    put(0);
    set(0xA80, k_scene_rc_factor1);
    method(0x1E20, 2);
    put(scene_rc_final0(n));
    put(k_scene_rc_final1);
    texture(1, block + SCENE_OFF_DXT1, TEX_FORMAT_DXT1);
    {
        const attr_slot slots[] = {{0, block + SCENE_OFF_PANELS, 2 | 3 << 4 | 32 << 8},
                                   {3, block + SCENE_OFF_PANELS + 12, 0 | 4 << 4 | 32 << 8},
                                   {9, block + SCENE_OFF_PANELS + 16, 2 | 2 << 4 | 32 << 8},
                                   {10, block + SCENE_OFF_PANELS + 24, 2 | 2 << 4 | 32 << 8}};
        set_arrays(slots, 4);
    }
    for (uint32_t p = 0; p < 2; p++) {
        if (p == 0)
            texture0_rendered(block + SCENE_OFF_RTT);
        else
            texture0(block + SCENE_OFF_ARGB, TEX_FORMAT_ARGB);
        set_matrix(0x680, scene_composite(scene_panel_mv(p, n)));
        draw_arrays(PRIM_QUADS, 4 * p, 4);
    }

    // What the frame's later commands expect: blending, depth, textures and
    // attributes off, the vertex-colour program, an identity composite, the
    // head's surface words.
    set(0x304, 0);
    set(0x30C, 0);
    set(0x35C, 0);
    set_combiners(k_rc_vertex_colour);
    set(0x1B00, 0);
    set(0x1B0C, 0);
    set(0x1B4C, 0);
    set_arrays(nullptr, 0);
    set_matrix(0x680, scene_identity());
    method(0x1D98, 2);
    put((DISPLAY_W - 1) << 16);
    put((DISPLAY_H - 1) << 16);
    set(0x20C, DISPLAY_PITCH);
    set(0x214, 0);

    const uint32_t bytes = g_regs.edi - va;
    g_regs.edi = saved_edi;
    return bytes;
}
