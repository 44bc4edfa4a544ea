/*
 * Supplies fixed geometry, matrices, lights and texture settings, and loads them into the
 * push-buffer executor's state. One road writes shadow words, constants and vertex arrays
 * directly, starting from xf_reset; the other, xf_scene_push_buffer, encodes a whole scene as
 * push-buffer words. Vertices go straight into guest memory on both roads. xf_scene_compare then
 * judges two rendered pictures of the scene against tolerances.
 */
#include "support/xf_cases.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_vsh.h"
#include "guest/recomp.h"
#include "support/mat4.h"
#include "support/pb_builder.h"
#include "support/raster_fixture.h"

void xf_rotation(float ax, float ay, float m[16])
{
    const float cx = cosf(ax), sx = sinf(ax), cy = cosf(ay), sy = sinf(ay);
    const float rx[16] = {1, 0, 0, 0, 0, cx, -sx, 0, 0, sx, cx, 0, 0, 0, 0, 1};
    // With column vectors the right-hand factor acts first, so the x rotation comes before the y
    // rotation.
    const float ry[16] = {cy, 0, sy, 0, 0, 1, 0, 0, -sy, 0, cy, 0, 0, 0, 0, 1};
    mat4_mul(ry, rx, m);
}

void xf_frustum(float n, float f, float m[16])
{
    // Depth runs from -1 at the near plane to 1 at the far one after division by w = -z. For n = 1
    // and f = 10 the third row is -11/9, -20/9: z = -1 gives 11/9 - 20/9 = -1 with w = 1, and z =
    // -10 gives 110/9 - 20/9 = 10 with w = 10.
    const float p[16] = {n, 0, 0, 0, 0, n, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n), 0, 0, -1, 0};
    memcpy(m, p, sizeof p);
}

void xf_window(uint32_t w, uint32_t h, float m[16])
{
    const float fw = (float)w, fh = (float)h;
    // Offsets sit in the w column, so the matrix can be applied before the perspective divide. For
    // w = 640, x/w of -1 lands on 0 and 1 on 640; y is not flipped, and depth -1..1 becomes 0..1.
    const float v[16] = {fw / 2.0f, 0, 0, fw / 2.0f, 0, fh / 2.0f, 0, fh / 2.0f, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1};
    memcpy(m, v, sizeof v);
}

namespace {

// The sphere's point of unit normal n, taken into object space of mv.
xf_vtx sphere_point(const float mv[16], const float n[3])
{
    const float e[3] = {n[0] * 0.8f, n[1] * 0.8f, n[2] * 0.8f - 3.0f};
    xf_vtx x{};
    for (int r = 0; r < 3; ++r) {
        // Reads mv by columns, which multiplies by its transpose. That equals the inverse only
        // while mv is a pure rotation; a scale or translation in it would misplace the points.
        x.p[r] = mv[r] * e[0] + mv[4 + r] * e[1] + mv[8 + r] * e[2];
        x.n[r] = 2.0f * (mv[r] * n[0] + mv[4 + r] * n[1] + mv[8 + r] * n[2]);
    }
    x.p[3] = 1.0f;
    return x;
}

} // namespace

std::vector<xf_vtx> xf_sphere_vertices(const float mv[16])
{
    std::vector<xf_vtx> v;
    for (int i = 0; i < 24; ++i) {
        // The longitude advances 0.26 radians a point and stays under one turn (23 x 0.26 = 5.98),
        // while the latitude cycles through seven values from -1.2 to 1.2.
        const float a = 0.26f * (float)i, b = 0.4f * (float)(i % 7) - 1.2f;
        const float n[3] = {cosf(a) * cosf(b), sinf(b), sinf(a) * cosf(b)};
        v.push_back(sphere_point(mv, n));
    }
    return v;
}

std::vector<xf_vtx> xf_sphere_grid(const float mv[16], uint32_t rings, uint32_t segments)
{
    std::vector<xf_vtx> v;
    // Both loops include their upper bound, giving (rings + 1) x (segments + 1) vertices. The last
    // column repeats the first one's positions, so the indices need no wrap-around.
    for (uint32_t r = 0; r <= rings; ++r)
        for (uint32_t s = 0; s <= segments; ++s) {
            const float b = 3.14159265f * ((float)r / (float)rings - 0.5f);
            const float a = 6.28318531f * (float)s / (float)segments;
            const float n[3] = {cosf(a) * cosf(b), sinf(b), sinf(a) * cosf(b)};
            v.push_back(sphere_point(mv, n));
        }
    return v;
}

std::vector<uint32_t> xf_sphere_grid_indices(uint32_t rings, uint32_t segments)
{
    std::vector<uint32_t> ix;
    for (uint32_t r = 0; r < rings; ++r)
        for (uint32_t s = 0; s < segments; ++s) {
            // A row holds segments + 1 vertices, so b lies directly one ring after a. With
            // segments = 3, r = 1 and s = 2, a is 6 and b is 10, giving triangles 6, 10, 7 and 7,
            // 10, 11.
            const uint32_t a = r * (segments + 1) + s, b = a + segments + 1;
            ix.insert(ix.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
    return ix;
}

// The first light's direction has unit length (0.36 + 0.64 = 1). Fields a light does not use are
// left zero.
const xf_light k_xf_lights[3] = {
    {{0.05f, 0.02f, 0.0f}, {0.6f, 0.5f, 0.4f}, {0.0f, 0.6f, 0.8f}, {}, {1, 0, 0}, 0},
    {{0.0f, 0.1f, 0.0f}, {0.3f, 0.9f, 0.2f}, {}, {2.0f, 1.0f, -1.0f}, {0.5f, 0.2f, 0.05f}, 0},
    {{0.1f, 0.0f, 0.1f}, {0.2f, 0.2f, 0.9f}, {}, {-1.0f, -2.0f, -2.0f}, {1.0f, 0.0f, 0.1f}, 100.0f},
};

// The first two cases differ only in the matrix flag, which isolates the effect of the texture
// matrix.
const xf_texgen_case k_xf_texgen_cases[4] = {
    {0x2402, 0x2402, 0, false},
    {0x2402, 0x2402, 0, true},
    {0x8511, 0x8511, 0x8511, false},
    {0x8512, 0x8512, 0x8512, true},
};

// Scales and shifts s and t differently: s becomes 0.5 s + 0.25 and t becomes 2 t - 0.5, so a
// swapped axis or a transposed matrix shows up.
const float k_xf_texture_matrix[16] = {0.5f, 0, 0, 0.25f, 0, 2.0f, 0, -0.5f, 0, 0, 1, 0, 0, 0, 0, 1};

// The first triangle has one vertex nearer than z = -1 and clips to a quad; the second has two and
// clips to a smaller triangle.
const xf_vtx k_xf_near_triangles[2][3] = {
    {{{-0.5f, -0.4f, -3.0f, 1}, {}}, {{0.4f, -0.3f, -0.5f, 1}, {}}, {{0.0f, 0.5f, -2.0f, 1}, {}}},
    {{{-0.2f, -0.2f, -0.3f, 1}, {}}, {{0.3f, -0.1f, -0.6f, 1}, {}}, {{0.0f, 0.6f, -4.0f, 1}, {}}},
};

void xf_reset(uint32_t surface, uint32_t w, uint32_t h)
{
    nv2a_pb_exec_reset();
    nv2a_draw_reset();
    nv2a_xf_reset();
    nv2a_backend_register(nullptr);
    raster_fixture_surface(surface, w, h, w * 4, 4, 0);
    for (auto &a : nv2a_pb_exec_state()->arrays)
        a = {0, 0, 0, 0};
    const nv2a_vec4 z{0, 0, 0, 0};
    for (uint32_t c = 0; c < 192; ++c)
        nv2a_vsh_set_constant(c, &z);
}

// The shadow is indexed by 32-bit word, so method 0x480 is entry 0x120. The copy keeps the float's
// bits, where an assignment would convert the value to an integer.
void xf_shadow_f(uint32_t method, float f) { memcpy(&nv2a_pb_exec_shadow()[method / 4], &f, 4); }
void xf_shadow_u(uint32_t method, uint32_t v) { nv2a_pb_exec_shadow()[method / 4] = v; }
void xf_shadow_mat(uint32_t method, const float m[16])
{
    for (int i = 0; i < 16; ++i)
        xf_shadow_f(method + 4 * (uint32_t)i, m[i]);
}

void xf_set_matrices(const float mv[16], const float proj[16], uint32_t w, uint32_t h)
{
    float wp[16], c[16], win[16];
    xf_window(w, h, win);
    mat4_mul(win, proj, wp);
    mat4_mul(wp, mv, c);
    for (uint32_t r = 0; r < 4; ++r) {
        const nv2a_vec4 row{c[4 * r], c[4 * r + 1], c[4 * r + 2], c[4 * r + 3]};
        nv2a_vsh_set_constant(r, &row);
    }
    xf_shadow_mat(0x480, mv);
    // The constants were stored directly, without executing a method, so the flag is set by hand.
    nv2a_pb_exec_state()->composite_dirty = 1;
}

void xf_put_vertices(const std::vector<xf_vtx> &v, uint32_t va)
{
    std::vector<float> f;
    for (const xf_vtx &x : v) {
        f.insert(f.end(), x.p, x.p + 4);
        f.insert(f.end(), x.n, x.n + 3);
    }
    memcpy(g_xbox_mem_offset + va, f.data(), f.size() * 4);
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // A vertex is seven floats, hence the stride of 28; the normal starts 16 bytes in, after the
    // four position floats.
    g->arrays[0] = {va, 2, 4, 28};
    g->arrays[2] = {va + 16, 2, 3, 28};
}

void xf_set_lights(uint32_t count)
{
    xf_shadow_u(0x314, 1);
    const uint32_t modes[3] = {1, 2, 3};
    uint32_t enabled = 0;
    // Two bits per light: a count of 3 gives 1 + (2 << 2) + (3 << 4) = 0x39, a count of 2 gives 9.
    // Larger counts behave as 3.
    for (uint32_t k = 0; k < count && k < 3; ++k)
        enabled |= modes[k] << (2 * k);
    xf_shadow_u(0x3BC, enabled);
    xf_shadow_u(0x298, 0);
    xf_shadow_f(0x3B4, k_xf_material_alpha);
    // Parameters are written for all three lights whatever the count; the mask above decides which
    // take part. The blocks are 128 bytes apart, so light 2 starts at 0x1100.
    for (uint32_t k = 0; k < 3; ++k) {
        const xf_light &l = k_xf_lights[k];
        const uint32_t R = 0x1000 + 128 * k;
        for (uint32_t c = 0; c < 3; ++c) {
            xf_shadow_f(R + 4 * c, l.amb[c]);
            xf_shadow_f(R + 0xC + 4 * c, l.dif[c]);
            xf_shadow_f(R + 0x34 + 4 * c, l.dir[c]);
            xf_shadow_f(R + 0x5C + 4 * c, l.pos[c]);
            xf_shadow_f(R + 0x68 + 4 * c, l.att[c]);
        }
        xf_shadow_f(R + 0x24, l.range);
    }
}

void xf_set_texgen(const xf_texgen_case &c)
{
    xf_shadow_u(0x3C0, c.s), xf_shadow_u(0x3C4, c.t), xf_shadow_u(0x3C8, c.r), xf_shadow_u(0x3CC, 0);
    xf_shadow_u(0x420, c.matrix);
    // Loaded even when the case has no matrix, so the word at 0x420 alone makes the difference.
    xf_shadow_mat(0x6C0, k_xf_texture_matrix);
}

// The first six vertices form the strip and the last three the separate triangle. After
// xf_scene_matrices those three lie at eye z of about -1.5, -4 and -7, around the near plane at
// -4.
const xf_scene_vertex k_xf_scene[9] = {
    {{-1.5f, -1.0f, 0.0f}, 0xFFFF0000u}, {{-1.5f, 1.0f, 0.05f}, 0xFF00FF00u}, {{0.0f, -1.2f, -0.05f}, 0xFF0000FFu},
    {{0.0f, 1.1f, 0.03f}, 0xFFFFFF00u},  {{1.5f, -0.9f, 0.1f}, 0xFF00FFFFu},  {{1.4f, 1.0f, 0.0f}, 0xFFFF00FFu},
    {{-0.5f, -0.5f, 7.0f}, 0xFF8040C0u}, {{0.5f, -0.5f, 6.6f}, 0xFF8040C0u}, {{0.0f, 0.5f, 6.0f}, 0xFF8040C0u},
};

void xf_scene_matrices(float mv[16], float proj[16])
{
    xf_rotation(0.03f, 0.05f, mv);
    // Scales the 3 x 3 part and skips the fourth column, which holds the translation.
    for (int i = 0; i < 12; ++i)
        if (i % 4 != 3)
            mv[i] *= 5.5f;
    mv[11] = -40.0f;
    xf_frustum(4.0f, 100.0f, proj);
}

std::vector<uint32_t> xf_scene_push_buffer(uint32_t w, uint32_t h, uint32_t va)
{
    float mv[16], proj[16], wp[16], c[16], win[16];
    xf_scene_matrices(mv, proj);
    xf_window(w, h, win);
    mat4_mul(win, proj, wp);
    mat4_mul(wp, mv, c);
    std::vector<uint32_t> words;
    for (const xf_scene_vertex &v : k_xf_scene) {
        for (float f : v.p)
            words.push_back(pb_u(f));
        words.push_back(v.argb);
    }
    memcpy(g_xbox_mem_offset + va, words.data(), words.size() * 4);
    pb_builder b;
    pb_vertex_constants(b, 0, std::vector<float>(c, c + 16));
    pb_vertex_constants(b, 59, {0, 0, 0, 0});
    // Positions and colours are interleaved: three floats, then the packed colour at byte 12, with
    // a stride of 16.
    pb_vertex_array(b, 0, va, 2, 3, 16);
    pb_vertex_array(b, 3, va + 12, 0, 4, 16);
    pb_method(b, 0x1E94, {0});
    pb_method(b, 0x680, {pb_u(c[0])}); // the composite was loaded
    pb_method(b, 0x680, {pb_u(c[0])});
    pb_begin(b, 6);
    pb_index32(b, {0, 1, 2, 3, 4, 5});
    pb_end(b);
    pb_begin(b, 5);
    pb_draw_arrays(b, 6, 3); // crosses the near plane
    pb_end(b);
    return b.words;
}

xf_scene_difference xf_scene_compare(const uint32_t *ours, const uint32_t *gl, uint32_t w, uint32_t h)
{
    int differ = 0, covered = 0, edge = 0, mine = 0;
    std::string first;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = ours[y * w + x], g = gl[y * w + x];
            // The background is black, so a pixel counts as covered when its colour bits are not
            // zero; alpha is ignored.
            covered += (g & 0xFFFFFF) != 0;
            mine += (a & 0xFFFFFF) != 0;
            int d = 0;
            for (int s = 0; s < 24; s += 8)
                d = std::max(d, abs((int)(a >> s & 0xFF) - (int)(g >> s & 0xFF)));
            if (d <= 6)
                continue;
            // Coverage differences along edges (sample rules) are counted apart.
            if (((a & 0xFFFFFF) == 0) != ((g & 0xFFFFFF) == 0)) {
                ++edge;
            } else if (differ++ < 4) {
                // Only the first four differing pixels are quoted, which keeps the report short.
                char line[80];
                snprintf(line, sizeof line, " (%u, %u) ours %06X GL %06X;", x, y, a & 0xFFFFFF, g & 0xFFFFFF);
                first += line;
            }
        }
    xf_scene_difference r;
    // The lower bound on coverage stops two blank pictures from passing as equal. If GL covers
    // 100000 pixels of a 640 x 480 surface, more than 38400 are needed, and coverage may differ by
    // 2000, colours at 1000 pixels and edges at 4000.
    r.ok = abs(covered - mine) <= covered / 50 && covered > (int)(w * h / 8) && differ <= covered / 100 &&
           edge <= covered / 25;
    r.report = "GL covers " + std::to_string(covered) + " pixels (at least " + std::to_string(w * h / 8) +
               " wanted), ours " + std::to_string(mine) + " (within 2 %); " + std::to_string(differ) +
               " differ by more than 6 of 255 (at most 1 %), first:" + first + " " + std::to_string(edge) +
               " coverage differences along edges (at most 4 %)";
    return r;
}
