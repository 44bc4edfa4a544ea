// The stand-in's 3D scene: what each display frame draws through the GPU
// front end between its clears and its flip. It has its own part of the
// picture (SCENE_X..SCENE_X + SCENE_W - 1, SCENE_Y..SCENE_Y + SCENE_H - 1,
// over the colour bars) and sets every render state it uses; it leaves
// depth test, lighting, textures and vertex programs off behind it.
//
// Each frame it
// - clears its own depth surface (inside the box); the bars under the box are
//   the display's, cleared before the scene each frame;
// - draws a lit torus (fixed function: composite, model-view, two lights,
//   normals) that turns and swings towards the camera, through the near
//   plane in the frames around every multiple of SCENE_PERIOD;
// - draws a cube through a vertex program (uploaded with its constants each
//   frame) that pushes the faces out along their normals, colours them by
//   their normals and textures them with a DXT1 texture;
// - draws four pillars that stand beside the picture, just beyond its left
//   and right edges (so that a wider view of the same camera shows them);
// - draws two intersecting, turning quads, one opaque (DXT1) and one
//   see-through (a swizzled A8R8G8B8 texture with alpha, blended), both
//   depth-tested;
// - draws a textured, turning quad into a 64x64 surface of its own (the
//   rendered texture, linear A8R8G8B8 in the block) before any of the above,
//   and two panels after them whose colour comes from a three-stage combiner
//   program (textures, vertex colour, factor constants, the final combiner):
//   one shows the rendered texture, the other the A8R8G8B8 texture.
// Every draw colours its fragments through the register combiners: the
// torus with the vertex colour, the cube, the quads and the rendered
// texture's quad with texture x vertex colour, the panels with the program
// below; the scene leaves the vertex-colour program behind it.
// The numbers here (geometry, matrices, textures, lights and the motion per
// frame) are what the scene's commands carry, so that tests can draw the
// same frame with another renderer.
#pragma once
#include <cmath>
#include <cstdint>

enum : uint32_t {
    SCENE_X = 320,
    SCENE_Y = 16,
    SCENE_W = 304,
    SCENE_H = 288,
    SCENE_MAX_BYTES = 0x4000,  // the most one frame's scene commands take
};

// Prepares what the scene keeps in guest memory (textures, depth buffer,
// vertex data) once, before the first frame; answers 0, or 1 when it could
// not (the scenario counts a failed check). A guest routine's helper: it
// runs on the scenario's thread and may call kernel imports.
uint32_t standin_scene_setup(uint32_t return_address);
// Writes frame n's scene commands at guest address va (at most
// SCENE_MAX_BYTES) and answers the bytes written; fb is the guest address of
// the picture, which the scene draws into again after its own surface.
uint32_t standin_scene_push(uint32_t n, uint32_t va, uint32_t fb);

// ---- Where things are ---------------------------------------------------------------------------

enum : uint32_t {
    SCENE_BLOCK_VA = 0x00023980u,  // image data word: the guest address of the scene's contiguous block
    // The block: the depth surface (640x480, 32 bits, pitch 2560), then textures and vertex data.
    SCENE_ZETA_PITCH = 2560,
    SCENE_ZETA_BYTES = 2560 * 480,
    SCENE_OFF_ARGB = SCENE_ZETA_BYTES,           // 16x16 A8R8G8B8, swizzled (1 KiB)
    SCENE_OFF_DXT1 = SCENE_OFF_ARGB + 0x400,     // 16x16 DXT1 (128 bytes)
    SCENE_OFF_QUADS = SCENE_OFF_DXT1 + 0x100,    // 8 vertices {x, y, z, D3DCOLOR, u, v}
    SCENE_OFF_CUBE = SCENE_OFF_QUADS + 0x100,    // 24 vertices {x, y, z, nx, ny, nz, u, v}
    SCENE_OFF_TORUS = SCENE_OFF_CUBE + 0x400,    // SCENE_TORUS_VERTICES {x, y, z, nx, ny, nz}
    SCENE_OFF_RTT = SCENE_OFF_TORUS + 0x2000 + 0x600,  // the rendered texture (64x64 x 4 bytes), on pages of its own
    SCENE_OFF_RTT_VERTS = SCENE_OFF_RTT + 0x4000,       // 8 vertices {x, y, z, D3DCOLOR, u, v}
    SCENE_OFF_PANELS = SCENE_OFF_RTT_VERTS + 0x100,     // 8 vertices {x, y, z, D3DCOLOR, u0, v0, u1, v1}
    SCENE_OFF_PILLARS = SCENE_OFF_PANELS + 0x100,    // SCENE_PILLAR_VERTICES {x, y, z, D3DCOLOR}
    SCENE_BLOCK_BYTES = SCENE_OFF_PILLARS + 0x100,

    SCENE_TEX_SIDE = 16,          // both textures are 16x16
    SCENE_TORUS_U = 24,           // segments around the ring
    SCENE_TORUS_V = 12,           // segments around the tube
    SCENE_TORUS_VERTICES = SCENE_TORUS_U * SCENE_TORUS_V,
    SCENE_DEPTH_MAX = 0xFFFFFF,   // 24-bit depth: window z runs 0..this
    SCENE_PERIOD = 90,            // frames of one swing of the torus
    SCENE_VSH_SLOT = 0,           // the cube's program: first slot
    SCENE_VSH_CONST = 96,         // its constants: the composite in 96..99, then 100 and 101
};

// ---- Matrices: row-major 4x4 on column vectors (out = M v), as the composite is loaded ------------

struct scene_mat {
    float m[16];
};

inline scene_mat scene_mul(const scene_mat &a, const scene_mat &b)
{
    scene_mat o;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            o.m[4 * r + c] = a.m[4 * r] * b.m[c] + a.m[4 * r + 1] * b.m[4 + c] + a.m[4 * r + 2] * b.m[8 + c] +
                             a.m[4 * r + 3] * b.m[12 + c];
    return o;
}

inline scene_mat scene_identity(void) { return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }

inline scene_mat scene_translate(float x, float y, float z) { return {{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}}; }

inline scene_mat scene_rotate_x(float a)
{
    const float c = cosf(a), s = sinf(a);
    return {{1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1}};
}

inline scene_mat scene_rotate_y(float a)
{
    const float c = cosf(a), s = sinf(a);
    return {{c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1}};
}

inline scene_mat scene_rotate_z(float a)
{
    const float c = cosf(a), s = sinf(a);
    return {{c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

// The camera: a frustum with its near plane at 1 and far plane at 20, a
// vertical half-extent of 0.6 at the near plane and the box's aspect.
enum : uint32_t { SCENE_NEAR = 1, SCENE_FAR = 20 };
inline constexpr float k_scene_top = 0.6f;
inline constexpr float k_scene_right = 0.6f * (float)SCENE_W / (float)SCENE_H;

inline scene_mat scene_projection(void)
{
    const float n = (float)SCENE_NEAR, f = (float)SCENE_FAR;
    return {{n / k_scene_right, 0, 0, 0, 0, n / k_scene_top, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n), 0,
             0, -1, 0}};
}

// From clip space to the picture: x and y to the box's pixels (y downwards),
// z from -1..1 to 0..SCENE_DEPTH_MAX.
inline scene_mat scene_window(void)
{
    const float hw = (float)SCENE_W / 2, hh = (float)SCENE_H / 2, hz = (float)SCENE_DEPTH_MAX / 2;
    return {{hw, 0, 0, (float)SCENE_X + hw, 0, -hh, 0, (float)SCENE_Y + hh, 0, 0, hz, hz, 0, 0, 0, 1}};
}

// The composite the commands load for a model-view: window x projection x model-view.
inline scene_mat scene_composite(const scene_mat &mv) { return scene_mul(scene_mul(scene_window(), scene_projection()), mv); }

// The frame's phase along the torus's swing, in radians.
inline float scene_swing(uint32_t n) { return 6.2831853f * (float)(n % SCENE_PERIOD) / (float)SCENE_PERIOD; }

// The torus: turning about y and x, swinging from z = -4.3 to z = -1.1 and
// sideways on the way (centred when nearest, so the near plane cuts its front
// in the frames within about 9 of every multiple of SCENE_PERIOD).
inline scene_mat scene_torus_mv(uint32_t n)
{
    const float s = scene_swing(n);
    const float t = (float)(n % 3600);
    const scene_mat turn = scene_mul(scene_rotate_y(0.05f * t), scene_rotate_x(0.9f + 0.031f * t));
    return scene_mul(scene_translate(0.28f * sinf(s), -0.05f, -2.7f + 1.6f * cosf(s)), turn);
}

// Both quads: turning about the vertical axis, up and to the left.
inline scene_mat scene_quads_mv(uint32_t n)
{
    const float t = (float)(n % 3600);
    return scene_mul(scene_translate(-1.05f, 0.72f, -3.4f), scene_mul(scene_rotate_x(0.25f), scene_rotate_y(0.04f * t)));
}

// The cube: turning about a slanted axis, down and to the right.
inline scene_mat scene_cube_mv(uint32_t n)
{
    const float t = (float)(n % 3600);
    return scene_mul(scene_translate(1.05f, -0.7f, -3.6f),
                     scene_mul(scene_rotate_z(0.5f), scene_mul(scene_rotate_y(0.045f * t), scene_rotate_x(0.03f * t))));
}

// How far the cube's program pushes each face out along its normal.
inline float scene_cube_breath(uint32_t n) { return 0.06f + 0.06f * sinf(0.2f * (float)(n % 3600)); }

// ---- Geometry -------------------------------------------------------------------------------------

// Torus vertex i = u x SCENE_TORUS_V + v: ring radius 0.26, tube radius 0.1.
inline void scene_torus_vertex(uint32_t i, float pos[3], float normal[3])
{
    const float a = 6.2831853f * (float)(i / SCENE_TORUS_V) / (float)SCENE_TORUS_U;
    const float b = 6.2831853f * (float)(i % SCENE_TORUS_V) / (float)SCENE_TORUS_V;
    const float R = 0.26f, r = 0.1f;
    normal[0] = cosf(b) * cosf(a);
    normal[1] = cosf(b) * sinf(a);
    normal[2] = sinf(b);
    pos[0] = (R + r * cosf(b)) * cosf(a);
    pos[1] = (R + r * cosf(b)) * sinf(a);
    pos[2] = r * sinf(b);
}

// Whether the near plane (eye z = -SCENE_NEAR) cuts the torus in frame n.
inline bool scene_torus_crosses_near(uint32_t n)
{
    const scene_mat mv = scene_torus_mv(n);
    bool in_front = false, behind = false;
    for (uint32_t i = 0; i < SCENE_TORUS_VERTICES; i++) {
        float p[3], nrm[3];
        scene_torus_vertex(i, p, nrm);
        const float z = mv.m[8] * p[0] + mv.m[9] * p[1] + mv.m[10] * p[2] + mv.m[11];
        (z > -(float)SCENE_NEAR ? in_front : behind) = true;
    }
    return in_front && behind;
}

// Index k (0..2 SCENE_TORUS_V + 1) of the triangle strip of ring segment s.
inline uint32_t scene_torus_strip_index(uint32_t s, uint32_t k)
{
    const uint32_t u = (s + (k & 1)) % SCENE_TORUS_U, v = (k / 2) % SCENE_TORUS_V;
    return u * SCENE_TORUS_V + v;
}
enum : uint32_t { SCENE_TORUS_STRIP = 2 * SCENE_TORUS_V + 2 };

// The quads' 8 vertices {x, y, z, D3DCOLOR, u, v}: 0..3 the opaque one
// (DXT1, in the x-y plane, white), 4..7 the see-through one (A8R8G8B8,
// texture repeated twice, alpha 0xC0), turned 65 degrees about the vertical
// axis so that the two cross along it.
struct scene_quad_vertex {
    float x, y, z;
    uint32_t argb;
    float u, v;
};
inline scene_quad_vertex scene_quad(uint32_t i)
{
    static const float k_corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    const float h = 0.42f, cx = k_corner[i & 3][0], cy = k_corner[i & 3][1];
    const float tex = i < 4 ? 1.0f : 2.0f;
    const float u = (cx + 1) / 2 * tex, v = (1 - cy) / 2 * tex;
    if (i < 4)
        return {h * cx, h * cy, 0.0f, 0xFFFFFFFFu, u, v};
    const float a = 1.1344640f;  // 65 degrees
    return {h * cx * cosf(a), h * cy, -h * cx * sinf(a), 0xC0FFFFFFu, u, v};
}

// Cube vertex i (face i / 4, corner i % 4) {x, y, z}, normal and (u, v); half-side 0.3.
inline void scene_cube_vertex(uint32_t i, float pos[3], float normal[3], float uv[2])
{
    static const float k_face[6][3][3] = {
        // normal, then the two directions across the face
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},  {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
    };
    static const float k_corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    const float(*f)[3] = k_face[(i / 4) % 6];
    const float *c = k_corner[i & 3];
    for (int k = 0; k < 3; k++) {
        normal[k] = f[0][k];
        pos[k] = 0.3f * (f[0][k] + c[0] * f[1][k] + c[1] * f[2][k]);
    }
    uv[0] = (c[0] + 1) / 2;
    uv[1] = (1 - c[1]) / 2;
}

// What the cube's program computes from one vertex: the position pushed out
// along the normal by the breath, and the colour normal / 2 + 1/2 (alpha 1).
inline void scene_cube_program(const float pos[3], const float normal[3], float breath, float out_pos[4],
                               float colour[4])
{
    for (int k = 0; k < 3; k++) {
        out_pos[k] = normal[k] * breath + pos[k];
        colour[k] = normal[k] * 0.5f + 0.5f;
    }
    out_pos[3] = 1.0f;
    colour[3] = 1.0f;
}

// ---- Textures ---------------------------------------------------------------------------------------

// Texel (x, y) of the A8R8G8B8 texture: a checker of 4x4 cells, gold and
// half-transparent blue, with an opaque white diagonal.
inline uint32_t scene_argb_texel(uint32_t x, uint32_t y)
{
    if (x == y)
        return 0xFFFFFFFFu;
    return ((x >> 2) ^ (y >> 2)) & 1 ? 0x802050F0u : 0xFFF0C020u;
}

// The 8 bytes of DXT1 block (bx, by), blocks row by row (4 x 4 blocks):
// colour 0 above colour 1 (four-colour mode, opaque), indices in diagonal stripes.
inline void scene_dxt1_block(uint32_t bx, uint32_t by, uint8_t out[8])
{
    const uint32_t c0 = (28 - by) << 11 | (20 + 8 * bx) << 5 | (8 + 4 * by);
    const uint32_t c1 = (2 + bx) << 11 | (50 - 6 * by) << 5 | (31 - 3 * bx);
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 16; i++)
        bits |= (((i & 3) + (i >> 2) + bx + by) & 3) << (2 * i);
    out[0] = (uint8_t)c0;
    out[1] = (uint8_t)(c0 >> 8);
    out[2] = (uint8_t)c1;
    out[3] = (uint8_t)(c1 >> 8);
    for (int k = 0; k < 4; k++)
        out[4 + k] = (uint8_t)(bits >> (8 * k));
}

// ---- Lights (eye space; no specular, scene ambient 0, material white) -------------------------------

struct scene_light {
    uint32_t mode;  // 1 directional, 2 point
    float ambient[3], diffuse[3];
    float direction[3];  // towards the light (directional)
    float position[3];   // (point)
    float attenuation[3];
};
inline scene_light scene_light_k(uint32_t k)
{
    if (k == 0) {
        const float d[3] = {-0.4f, 0.55f, 0.7f}, len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        return {1, {0.08f, 0.07f, 0.1f}, {0.8f, 0.72f, 0.55f}, {d[0] / len, d[1] / len, d[2] / len}, {0, 0, 0}, {1, 0, 0}};
    }
    return {2, {0.02f, 0.03f, 0.06f}, {0.25f, 0.5f, 1.0f}, {0, 0, 0}, {1.3f, -0.9f, -1.2f}, {0.5f, 0.2f, 0.08f}};
}

// ---- The rendered texture ----------------------------------------------------------------------------
// A 64x64 surface (A8R8G8B8, pitch 256, no depth) that each frame first
// covers with a quad whose corners have four colours, then draws a turning
// quad on, DXT1-textured and tinted by its corners' colours; later in the
// frame the first panel samples it as a linear A8R8G8B8 texture (format
// 0x12), in texels.

enum : uint32_t {
    SCENE_RTT_SIDE = 64,
    SCENE_RTT_PITCH = 256,
};

// Vertex i of the rendered texture's draws {x, y, z, D3DCOLOR, u, v}: 0..3
// the background in the surface's pixels (drawn through an identity
// composite), 4..7 the turning quad (corners +-1, the whole DXT1 texture).
inline scene_quad_vertex scene_rtt_vertex(uint32_t i)
{
    static const float k_corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    static const uint32_t k_back[4] = {0xFF203060u, 0xFF6030A0u, 0xFF20A080u, 0xFFC08020u};
    static const uint32_t k_tint[4] = {0xFFFFFFFFu, 0xFFFFC080u, 0xFF80FFC0u, 0xFFC0C0FFu};
    const float cx = k_corner[i & 3][0], cy = k_corner[i & 3][1];
    if (i < 4) {
        const float s = (float)SCENE_RTT_SIDE / 2;
        return {s + s * cx, s - s * cy, 0.5f, k_back[i & 3], 0.0f, 0.0f};
    }
    return {cx, cy, 0.5f, k_tint[i & 3], (cx + 1) / 2, (1 - cy) / 2};
}

// The turning quad's composite: half-side 20 pixels, centred on the surface,
// a twelfth of a radian more each frame.
inline scene_mat scene_rtt_quad_composite(uint32_t n)
{
    const float c = (float)SCENE_RTT_SIDE / 2, s = 20.0f;
    const scene_mat scale = {{s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    return scene_mul(scene_translate(c, c, 0.0f), scene_mul(scene_rotate_z(0.083f * (float)(n % 3600)), scale));
}

// ---- The combiner panels -------------------------------------------------------------------------------
// Two squares facing the camera (so their depth is one value each), turning
// in their plane: panel 0 up and to the right shows the rendered texture
// (stage 0, texels) over the DXT1 texture (stage 1, repeated once); panel 1
// down and to the left shows the A8R8G8B8 texture (stage 0) over the DXT1
// texture (stage 1, repeated twice). Both go through one combiner program;
// with t0, t1 the two stages' texels, v the vertex colour, F0 stage 0's
// factor 0, G0 stage 1's factor 0, F1 factor 1 (stage 0's for all stages),
// C0, C1 the final combiner's constants, x+ = max(x, 0) and every stage's
// results clamped to -1..1 after their scale:
//   stage 0: spare0.rgb = t0.rgb v.rgb, spare1.rgb = t1.rgb F0.rgb;
//            spare0.a = t0.a v.a;
//   stage 1: d = (2 spare1.rgb+ - 1) . (2 F1.rgb+ - 1) (a dot product);
//            spare1.rgb = d / 2, spare0.rgb = (d + spare0.rgb+) / 2;
//            spare0.a = spare0.a >= 1/2 ? t1.b G0.a : spare0.a (the choice is
//            made on spare0.a as the stage starts);
//   stage 2: spare0.rgb = spare0.rgb + (1/2 - t1.rgb+) (-spare1.rgb);
//            spare0.a = spare0.a+;
//   final:   rgb = C0.rgb+ spare0.rgb+ + (1 - C0.rgb+) t0.rgb v.rgb + C1.rgb+,
//            alpha = spare0.a+, all clamped to 0..1.

struct scene_panel_vertex {
    float x, y, z;
    uint32_t argb;
    float u0, v0, u1, v1;
};
// Vertex i: panel i / 4, corner i % 4; half-side 0.4.
inline scene_panel_vertex scene_panel(uint32_t i)
{
    static const float k_corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    static const uint32_t k_colour[2][4] = {{0xE0FFFFFFu, 0xE0FFD0A0u, 0xE0A0FFD0u, 0xE0D0A0FFu},
                                            {0xE0FFFFFFu, 0xE0FF8040u, 0xE040FF80u, 0xE08040FFu}};
    const uint32_t p = (i / 4) & 1;
    const float cx = k_corner[i & 3][0], cy = k_corner[i & 3][1], h = 0.4f;
    const float u = (cx + 1) / 2, v = (1 - cy) / 2;
    const float t0 = p == 0 ? (float)SCENE_RTT_SIDE : 1.0f, t1 = p == 0 ? 1.0f : 2.0f;
    return {h * cx, h * cy, 0.0f, k_colour[p][i & 3], u * t0, v * t0, u * t1, v * t1};
}

inline scene_mat scene_panel_mv(uint32_t p, uint32_t n)
{
    const float t = (float)(n % 3600), side = p == 0 ? 1.0f : -1.0f;
    return scene_mul(scene_translate(0.95f * side, 0.62f * side, -3.0f), scene_rotate_z(0.021f * side * t));
}

// The program's constants in frame n (ARGB words).
inline uint32_t scene_rc_byte(float v) { return (uint32_t)(v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v); }
// F0: a colour that goes round the colour circle.
inline uint32_t scene_rc_factor0(uint32_t n)
{
    const float a = 0.09f * (float)(n % 3600);
    return 0x80000000u | scene_rc_byte(128.0f + 127.0f * sinf(a)) << 16 |
           scene_rc_byte(128.0f + 127.0f * sinf(a + 2.0944f)) << 8 | scene_rc_byte(128.0f + 127.0f * sinf(a + 4.1888f));
}
inline constexpr uint32_t k_scene_rc_factor0_stage1 = 0xB0404040u;  // G0
inline constexpr uint32_t k_scene_rc_factor1 = 0x60C08040u;         // F1
// C0: a grey that swells and fades.
inline uint32_t scene_rc_final0(uint32_t n)
{
    const uint32_t g = scene_rc_byte(112.0f + 96.0f * sinf(0.05f * (float)(n % 3600)));
    return g << 16 | g << 8 | g;
}
inline constexpr uint32_t k_scene_rc_final1 = 0x00100818u;  // C1

// ---- The pillars beside the picture ------------------------------------------------------------
// Four still pillars, flat and facing the camera, seen through a camera of
// their own that covers the whole picture (the box's near and far planes and
// vertical extent, the picture's 4:3 aspect): two on each side, a far one
// (darker) and a near one in front of it, each wholly beyond the picture's
// left or right edge, so that the 4:3 picture never shows them and a view
// that sees more at the sides does. They are drawn without depth, far ones
// first, in the vertex colour.

enum : uint32_t {
    SCENE_PILLARS = 4,
    SCENE_PILLAR_VERTICES = 4 * SCENE_PILLARS,
    SCENE_PILLAR_NEAR = 0xFF40E0B0u,  // the near pillars' colour
    SCENE_PILLAR_FAR = 0xFF2A9070u,   // the far ones'
};
inline constexpr float k_scene_full_right = 0.6f * (float)640 / (float)480;

// Pillar p (0 left far, 1 right far, 2 left near, 3 right near) in eye
// space: its left and right x, bottom and top y, and its distance.
struct scene_pillar {
    float x0, x1, y0, y1, depth;
    uint32_t argb;
};
inline scene_pillar scene_pillar_k(uint32_t p)
{
    const float side = (p & 1) ? 1.0f : -1.0f;
    if (p < 2)
        return {side < 0 ? -6.2f : 5.7f, side < 0 ? -5.7f : 6.2f, -2.1f, 1.2f, 6.0f, SCENE_PILLAR_FAR};
    return {side < 0 ? -2.96f : 2.6f, side < 0 ? -2.6f : 2.96f, -1.05f, 1.5f, 3.0f, SCENE_PILLAR_NEAR};
}

// Vertex i: pillar i / 4, corner i % 4 (counter-clockwise from the bottom left).
inline void scene_pillar_vertex(uint32_t i, float pos[3], uint32_t *argb)
{
    const scene_pillar q = scene_pillar_k((i / 4) % SCENE_PILLARS);
    const uint32_t c = i & 3;
    pos[0] = c == 0 || c == 3 ? q.x0 : q.x1;
    pos[1] = c < 2 ? q.y0 : q.y1;
    pos[2] = -q.depth;
    *argb = q.argb;
}

// The pillars' composite: the whole picture's window x their projection
// (their vertices are in eye space already).
inline scene_mat scene_pillars_composite(void)
{
    const float n = (float)SCENE_NEAR, f = (float)SCENE_FAR;
    const scene_mat projection = {{n / k_scene_full_right, 0, 0, 0, 0, n / k_scene_top, 0, 0, 0, 0, -(f + n) / (f - n),
                                   -2 * f * n / (f - n), 0, 0, -1, 0}};
    const float hz = (float)SCENE_DEPTH_MAX / 2;
    const scene_mat window = {{320, 0, 0, 320, 0, -240, 0, 240, 0, 0, hz, hz, 0, 0, 0, 1}};
    return scene_mul(window, projection);
}

// Where pillar p lands on the picture's pixel grid (x to the right of the
// picture's left edge, beyond 0..639 for every pillar; y downwards):
// left, right, top and bottom edges.
inline void scene_pillar_window(uint32_t p, float *x0, float *x1, float *y0, float *y1)
{
    const scene_pillar q = scene_pillar_k(p);
    const scene_mat m = scene_pillars_composite();
    const auto at = [&](float x, float y, float *wx, float *wy) {
        const float v[4] = {x, y, -q.depth, 1};
        float o[4];
        for (int r = 0; r < 4; r++)
            o[r] = m.m[4 * r] * v[0] + m.m[4 * r + 1] * v[1] + m.m[4 * r + 2] * v[2] + m.m[4 * r + 3] * v[3];
        *wx = o[0] / o[3];
        *wy = o[1] / o[3];
    };
    at(q.x0, q.y1, x0, y0);
    at(q.x1, q.y0, x1, y1);
}
