// The fixed-function cases of the CPU transform's comparison with GL
// (support/xf_cases.h: the three lights, the texture-generation modes with
// their texture matrix, the near-plane triangles) and a few more of the
// transform's own (a light's range cutting the sphere, vertex colours as the
// material, skinning, a texture matrix alone, fog of every mode, vertices
// behind the eye) drawn through the front end twice: once on the CPU road
// (no back end: the CPU transform and rasteriser write the guest surface)
// and once with the Vulkan back end taking the raw draw (the transform in
// the vertex shader on lavapipe, the surface published to guest memory at
// the flip). The pictures must agree as the frame comparisons ask, counted
// over the pixels either road covered: 99 % of them within 2 of 255 per
// channel. A failure names the case and the first differing pixels. And the
// push-buffer scene that the CPU road draws against OSMesa's render, drawn
// raw by the back end against the same render.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/recomp.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_defer.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_texture.h"
#include "nv2a/nv2a_vsh.h"
#include "support/guest_window.h"
#include "support/mat4.h"
#include "support/raster_fixture.h"
#include "support/vk_fixture.h"
#include "support/gl_offscreen.h"
#include "support/pb_builder.h"
#include "support/xf_cases.h"
#include "support/xf_cases_gl.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_backend_stats.h"

namespace {

const uint64_t k_ram = 16ull << 20;
const uint32_t W = 128, H = 96;
const uint32_t VERTS = 0x80200000u, COLOURS = 0x80280000u, WEIGHTS = 0x802C0000u, UVS = 0x802E0000u,
               TEXELS = 0x80300000u, SURF = 0x80400000u, WIDE = 0x80500000u;

nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }

int no_present(uint64_t, const ml_vk_frame_info *, const void *, uint64_t) { return 0; }

// The sphere of the cases as a grid, drawn as a triangle list.
void sphere(const float mv[16])
{
    const uint32_t rings = 10, segments = 16;
    xf_put_vertices(xf_sphere_grid(mv, rings, segments), VERTS);
    const std::vector<uint32_t> ix = xf_sphere_grid_indices(rings, segments);
    gpu().primitive = 5;
    memcpy(gpu().index_list, ix.data(), ix.size() * 4);
    gpu().index_count = (uint32_t)ix.size();
}

// Opaque D3DCOLOR vertex colours in slot 3: a gradient over the sphere's
// rings and segments, or with one_colour the same for all. The CPU
// rasteriser interpolates colours linearly on the screen, the GPU
// perspective-correctly: colours change gently from vertex to vertex, and
// where w varies much across a triangle only a flat colour compares the
// transforms.
void vertex_colours(uint32_t count, bool one_colour = false)
{
    std::vector<uint32_t> c;
    for (uint32_t i = 0; i < count; ++i)
        c.push_back(one_colour ? 0xFF30C060u : 0xFF000060u | (i / 17 * 24) << 16 | (i % 17 * 15) << 8);
    memcpy(g_xbox_mem_offset + COLOURS, c.data(), c.size() * 4);
    gpu().arrays[3] = {COLOURS, 0, 4, 4};
}

void lit_sphere(uint32_t lights)
{
    float mv[16], proj[16];
    xf_rotation(0.4f, -0.7f, mv);
    mv[11] = 0.0f; // rotation only
    xf_frustum(1.0f, 10.0f, proj);
    xf_set_matrices(mv, proj, W, H);
    sphere(mv);
    xf_set_lights(lights);
}

// Methods as the executor takes them.
void methods(std::initializer_list<std::pair<uint32_t, uint32_t>> list)
{
    for (const auto &[m, v] : list)
        nv2a_pb_exec_method(0, m, v);
}

// Stage 0 textured with a 16x16 swizzled A8R8G8B8 texture that repeats
// without a seam (red and green rise towards the middle of each axis),
// filtered linearly, and the combiners' texture x vertex colour; texture
// coordinates in slot 9 (the transform replaces those it generates).
void textured(uint32_t count)
{
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint32_t m = 0;
            for (uint32_t b = 0; b < 4; ++b)
                m |= (x >> b & 1) << (2 * b) | (y >> b & 1) << (2 * b + 1);
            const uint32_t r = 240 - 30 * (uint32_t)abs((int)x - 8), g = 240 - 30 * (uint32_t)abs((int)y - 8);
            // The window's RAM and contiguous memory are not one: the texel
            // address is physical, so the texture is at both.
            for (uint32_t at : {TEXELS, TEXELS & 0x7FFFFFFFu})
                ((uint32_t *)(g_xbox_mem_offset + at))[m] = 0xFF000000u | r << 16 | g << 8 | 0x40;
        }
    std::vector<float> uv;
    for (uint32_t i = 0; i < count; ++i)
        uv.insert(uv.end(), {0.25f, 0.75f});
    memcpy(g_xbox_mem_offset + UVS, uv.data(), uv.size() * 4);
    gpu().arrays[9] = {UVS, 2, 2, 8};
    methods({{0x1B00, TEXELS & 0x7FFFFFFFu},
             {0x1B04, 1 | 2 << 4 | 0x06 << 8 | 1 << 16 | 4 << 20 | 4 << 24},
             {0x1B08, 0x00010101u},
             {0x1B0C, 0x40000000u},
             {0x1B14, 0x02020000u},
             // One stage: texture 0 x the vertex colour into spare 0, which the final combiner shows.
             {0x260, 0x18140000u},
             {0xAC0, 0x08040000u},
             {0xAA0, 0xC0},
             {0x1E40, 0xC0},
             {0x288, 0x0C},
             {0x28C, 0x1C00},
             {0x1E60, 1},
             {0x1E70, 1}});
}

// The texture-generation cases' sphere, one colour, textured.
void textured_sphere(void)
{
    float mv[16], proj[16];
    xf_rotation(-0.3f, 0.5f, mv);
    xf_frustum(1.0f, 10.0f, proj);
    xf_set_matrices(mv, proj, W, H);
    sphere(mv);
    vertex_colours(11 * 17, true);
    textured(11 * 17);
}

// Fog of the mode with its bias and scale over the vertex colour: the
// combiners' final stage mixes spare 0 (the vertex colour) with the fog
// colour by the fog factor. The fixed-function transform gives a fog
// coordinate of 0, so the factor is one for the whole draw.
void fogged(uint32_t mode, float bias, float scale)
{
    uint32_t b, sc;
    memcpy(&b, &bias, 4);
    memcpy(&sc, &scale, 4);
    methods({{0x2A4, 1},
             {0x29C, mode},
             {0x9C0, b},
             {0x9C4, sc},
             {0x2A8, 0xFF2080E0u},
             {0x260, 0x14200000u},
             {0xAC0, 0x04200000u},
             {0xAA0, 0xC0},
             {0x1E40, 0xC0},
             {0x288, 0x130C0300u},
             {0x28C, 0x1C00},
             {0x1E60, 1},
             {0x1E70, 0}});
}

struct pixel_case {
    std::string name;
    std::function<void()> set;
};

std::vector<pixel_case> cases(void)
{
    std::vector<pixel_case> out;
    out.push_back({"lighting: directional, point and point within its range", [] { lit_sphere(3); }});
    out.push_back({"lighting: the point light's range cuts the sphere", [] {
                       lit_sphere(3);
                       xf_shadow_f(0x1000 + 256 + 0x24, 2.4f);
                   }});
    out.push_back({"lighting: scene ambient, a point light without attenuation", [] {
                       lit_sphere(3);
                       const float ambient[3] = {0.1f, 0.05f, 0.2f};
                       for (uint32_t c = 0; c < 3; ++c) {
                           xf_shadow_f(0xA10 + 4 * c, ambient[c]);
                           xf_shadow_f(0x1000 + 128 + 0x68 + 4 * c, 0.0f);
                       }
                   }});
    out.push_back({"lighting: ambient and diffuse from the vertex colour", [] {
                       lit_sphere(2);
                       vertex_colours(11 * 17);
                       xf_shadow_u(0x298, 0x4 | 0x10);
                   }});
    out.push_back({"no lighting: vertex colours", [] {
                       lit_sphere(0);
                       xf_shadow_u(0x314, 0);
                       vertex_colours(11 * 17);
                   }});
    out.push_back({"skinning: two model-views, one weight, lit", [] {
                       float mv0[16], mv1[16], proj[16], win[16], wp[16];
                       xf_rotation(0.2f, 0.3f, mv0);
                       memcpy(mv1, mv0, sizeof mv1);
                       mv1[3] = 0.6f, mv1[7] = -0.3f; // the second bone moves right and down
                       xf_frustum(1.0f, 10.0f, proj);
                       xf_set_matrices(mv0, proj, W, H);
                       sphere(mv0);
                       xf_set_lights(2);
                       xf_shadow_mat(0x480 + 64, mv1);
                       // Skinned, the model-views are followed by the projection (with the window mapping).
                       xf_window(W, H, win);
                       mat4_mul(win, proj, wp);
                       xf_shadow_mat(0x440, wp);
                       xf_shadow_u(0x328, 1);
                       std::vector<float> w;
                       for (uint32_t i = 0; i < 11 * 17; ++i)
                           w.push_back((float)(i % 17) / 16.0f);
                       memcpy(g_xbox_mem_offset + WEIGHTS, w.data(), w.size() * 4);
                       gpu().arrays[1] = {WEIGHTS, 2, 1, 4};
                   }});
    for (const xf_texgen_case &g : k_xf_texgen_cases) {
        char name[96];
        snprintf(name, sizeof name, "texture generation %X %X %X, %s", g.s, g.t, g.r,
                 g.matrix ? "texture matrix" : "no texture matrix");
        out.push_back({name, [g] {
                           textured_sphere();
                           xf_set_texgen(g);
                       }});
    }
    out.push_back({"texture matrix without generation", [] {
                       textured_sphere();
                       std::vector<float> uv;
                       for (uint32_t i = 0; i < 11 * 17; ++i)
                           uv.insert(uv.end(), {(float)(i % 17) / 16.0f, (float)(i / 17) / 10.0f});
                       memcpy(g_xbox_mem_offset + UVS, uv.data(), uv.size() * 4);
                       xf_set_texgen({0, 0, 0, true});
                   }});
    const struct {
        uint32_t mode;
        float bias;
        const char *name;
    } fogs[] = {{0x2601, 1.35f, "linear"}, {0x804, 0.7f, "linear, absolute"}, {0x800, 0.85f, "exp"},
                {0x801, 0.75f, "exp2"}, {0x803, 0.2f, "exp2, absolute"}};
    for (const auto &f : fogs)
        out.push_back({std::string("fog: ") + f.name, [f] {
                           lit_sphere(0);
                           xf_shadow_u(0x314, 0);
                           vertex_colours(11 * 17);
                           fogged(f.mode, f.bias, 0.5f);
                       }});
    for (int t = 0; t < 2; ++t)
        out.push_back({"near plane: triangle " + std::to_string(t), [t] {
                           const float mv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
                           float proj[16];
                           xf_frustum(1.0f, 10.0f, proj);
                           xf_set_matrices(mv, proj, W, H);
                           xf_put_vertices(std::vector<xf_vtx>(k_xf_near_triangles[t], k_xf_near_triangles[t] + 3),
                                           VERTS);
                           vertex_colours(3, true);
                           gpu().primitive = 5;
                           gpu().index_list[0] = 0, gpu().index_list[1] = 1, gpu().index_list[2] = 2;
                           gpu().index_count = 3;
                       }});
    out.push_back({"behind the eye: a strip whose far end has w < 0", [] {
                       const float mv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
                       float proj[16];
                       xf_frustum(1.0f, 10.0f, proj);
                       xf_set_matrices(mv, proj, W, H);
                       const std::vector<xf_vtx> v = {{{-1.2f, -0.9f, -2.0f, 1}, {}}, {{1.2f, -0.9f, -2.0f, 1}, {}},
                                                      {{-1.2f, 0.6f, 1.5f, 1}, {}},   {{1.2f, 0.6f, 1.5f, 1}, {}}};
                       xf_put_vertices(v, VERTS);
                       vertex_colours(4, true);
                       gpu().primitive = 6;
                       for (uint32_t i = 0; i < 4; ++i)
                           gpu().index_list[i] = i;
                       gpu().index_count = 4;
                   }});
    return out;
}

class VkRawCases : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_NE(guest_window_open(k_ram, true), nullptr);
        setenv("RECOMP_GPU_XF", "all", 1);
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1;
        c.gpu_transforms = 1;
        c.present = no_present;
        c.present_bgra = no_present;
        c.fatal = vk_test_fatal;
        c.decode_texture = nv2a_backend_decode_texture;
        ASSERT_EQ(ml_vk_backend_create(&c, &backend), 0);
        ASSERT_EQ(ml_vk_backend_attach(backend), 0);
        table = ml_vk_backend_callbacks();
    }
    void TearDown() override
    {
        nv2a_backend_register(nullptr);
        nv2a_pb_exec_reset();
        nv2a_draw_reset();
        raster_pool_shutdown();
        nv2a_backend_presented_override(0, 0);
        ml_vk_backend_destroy(backend);
        unsetenv("RECOMP_GPU_XF");
        guest_window_close();
        VkTest::TearDown();
    }
    // The case's executor state on a black surface.
    void fresh(const pixel_case &c)
    {
        xf_reset(SURF, W, H);
        uint32_t *s = (uint32_t *)(g_xbox_mem_offset + SURF);
        for (uint32_t i = 0; i < W * H; ++i)
            s[i] = 0xFF000000u;
        c.set();
    }
    std::vector<uint32_t> surface(void)
    {
        const uint32_t *s = (const uint32_t *)(g_xbox_mem_offset + SURF);
        return std::vector<uint32_t>(s, s + W * H);
    }
    std::vector<uint32_t> cpu_picture(const pixel_case &c)
    {
        fresh(c);
        raster_batch();
        return surface();
    }
    std::vector<uint32_t> gpu_picture(const pixel_case &c)
    {
        fresh(c);
        nv2a_backend_register(table);
        clear_black();
        raster_batch();
        flip();
        return surface();
    }
    // The surface cleared to black on the back end (through calls, or the table).
    void clear_black(nv2a_backend *calls = nullptr)
    {
        const nv2a_surface_desc d = {SURF, W, H, W * 4, 4, 1, 1};
        nv2a_render_state rs;
        memset(&rs, 0, sizeof rs);
        rs.color_mask = 0x01010101u;
        rs.surface_format = 0x8;
        (calls ? calls : table)->on_clear(&d, &rs, 0xF0, 0xFF000000u, 0);
    }
    // The flip that publishes the surface to guest memory; the back end unregistered.
    void flip(void)
    {
        nv2a_backend_presented_override(1, SURF);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
        nv2a_backend_register(nullptr);
    }

    ml_vk_backend *backend = nullptr;
    nv2a_backend *table = nullptr;
};

// The pictures agree as the frame comparisons ask, counted over the pixels
// either road covered: 99 % of them within 2 of 255 per channel; a failure
// names the case and the first differing pixels.
void expect_same_picture(const std::vector<uint32_t> &cpu, const std::vector<uint32_t> &vk, const std::string &name)
{
    uint32_t covered = 0, differ = 0;
    std::string first;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t a = cpu[y * W + x], b = vk[y * W + x];
            covered += (a & 0xFFFFFF) != 0 || (b & 0xFFFFFF) != 0;
            int d = 0;
            for (int s = 0; s < 24; s += 8)
                d = std::max(d, abs((int)(a >> s & 0xFF) - (int)(b >> s & 0xFF)));
            if (d > 2 && differ++ < 4) {
                char line[96];
                snprintf(line, sizeof line, " (%u, %u) CPU %06X GPU %06X;", x, y, a & 0xFFFFFF, b & 0xFFFFFF);
                first += line;
            }
        }
    EXPECT_GT(covered, 40u) << name << ": the case draws something";
    EXPECT_LE(differ, covered / 100) << name << ": " << differ << " pixels differ by more than 2 of 255 ("
                                   << covered << " covered), first:" << first;
}

TEST_F(VkRawCases, GpuTransformsDrawTheCpuRoadsPictures)
{
    for (const pixel_case &c : cases()) {
        const std::vector<uint32_t> cpu = cpu_picture(c);
        const uint64_t fixed = backend->raw.fixed_batches, declined = backend->raw.cpu_declined;
        const std::vector<uint32_t> vk = gpu_picture(c);
        EXPECT_EQ(backend->raw.fixed_batches, fixed + 1) << c.name << ": the back end drew the raw draw";
        EXPECT_EQ(backend->raw.cpu_declined, declined) << c.name;
        expect_same_picture(cpu, vk, c.name);
    }
}

// The push-buffer scene's two raw draws, then an index list whose indices
// span 65,536 vertices (the vertex modules' 16-bit list cannot hold them, so
// the back end declines it and the CPU road draws its one triangle, over the
// scene's first, through on_draw), drawn with the deferred ring on: the
// frame is the CPU road's frame of the same methods; the taken draws were
// queued without a wait for their replay and the declined one answered
// before anything was queued; each was drawn once (two raw batches drawn,
// one declined, one CPU-transformed batch).
TEST_F(VkRawCases, RingDrawsTakenAndDeclinedRawDrawsOnceWithoutWaiting)
{
    std::vector<uint32_t> words = xf_scene_push_buffer(W, H, VERTS);
    // The wide draw: every vertex the scene's first, but 1 and 65,535 its second and third, all yellow.
    const uint32_t *scene = (const uint32_t *)(g_xbox_mem_offset + VERTS);
    uint32_t *wide = (uint32_t *)(g_xbox_mem_offset + WIDE);
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint32_t from = v == 1 ? 1 : v == 65535 ? 2 : 0;
        memcpy(wide + 4 * v, scene + 4 * from, 12);
        wide[4 * v + 3] = 0xFFFFFF00u;
    }
    pb_builder b;
    pb_vertex_array(b, 0, WIDE, 2, 3, 16);
    pb_vertex_array(b, 3, WIDE + 12, 0, 4, 16);
    pb_begin(b, 5);
    pb_index32(b, {0, 1, 65535});
    pb_end(b);
    words.insert(words.end(), b.words.begin(), b.words.end());
    const std::vector<pb_triple> methods = pb_expected_triples(words);
    const pixel_case scene_case = {"the scene and a wide index list", [] {}};

    fresh(scene_case);
    for (const pb_triple &t : methods)
        nv2a_pb_exec_method(t.subchannel, t.method, t.data);
    const std::vector<uint32_t> cpu = surface();

    setenv("RECOMP_PB_DECODE_THREAD", "1", 1);
    nv2a_defer_reset(0);
    fresh(scene_case);
    nv2a_backend *calls = nv2a_backend_register(table);
    ASSERT_NE(calls, table) << "the ring's proxy";
    const uint64_t fixed = backend->raw.fixed_batches, declined = backend->raw.cpu_declined;
    const uint64_t cpu_batches = ml_vk_backend_counters_of()->cpu_geometry_batches;
    clear_black(calls);
    for (const pb_triple &t : methods)
        nv2a_pb_exec_method(t.subchannel, t.method, t.data);
    nv2a_defer_stats st;
    nv2a_defer_stats_get(&st);
    nv2a_backend_presented_override(1, SURF);
    calls->on_flip();
    nv2a_backend_presented_override(0, 0);
    nv2a_backend_register(nullptr);
    nv2a_defer_reset(0);
    unsetenv("RECOMP_PB_DECODE_THREAD");

    EXPECT_EQ(st.raw_unwaited, 2u) << "the strip and the list, queued";
    EXPECT_EQ(st.reason_drains[NV2A_SYNC_RAW_DRAW], 0u) << "no raw draw waited for its replay";
    EXPECT_EQ(st.declined_early[ML_VK_RAW_TRANSLATION], 1u) << "the wide list, answered at once";
    EXPECT_EQ(st.unkept, 0u);
    EXPECT_EQ(backend->raw.fixed_batches, fixed + 2);
    EXPECT_EQ(backend->raw.cpu_declined, declined + 1);
    EXPECT_EQ(ml_vk_backend_counters_of()->cpu_geometry_batches, cpu_batches + 1) << "the declined draw, once";
    expect_same_picture(cpu, surface(), scene_case.name);
}

// The push-buffer scene that the CPU road draws against GL's render
// (DrawGl.PushBufferSceneMatchesGl) drawn by the back end from the same
// methods, its two batches raw, against the same render with the same
// tolerance.
TEST_F(VkRawCases, PushBufferSceneMatchesGl)
{
    OSMesaContext ctx = gl_offscreen_context();
    ASSERT_NE(ctx, nullptr);
    std::vector<uint32_t> gl;
    ASSERT_TRUE(gl_offscreen_bind(ctx, gl, W, H));
    xf_scene_gl();
    const pixel_case scene = {"the push-buffer scene", [] {}};
    fresh(scene);
    nv2a_backend_register(table);
    clear_black();
    const uint64_t fixed = backend->raw.fixed_batches;
    for (const pb_triple &t : pb_expected_triples(xf_scene_push_buffer(W, H, VERTS)))
        nv2a_pb_exec_method(t.subchannel, t.method, t.data);
    EXPECT_EQ(backend->raw.fixed_batches, fixed + 2) << "the strip and the list";
    EXPECT_EQ(backend->raw.cpu_declined, 0u);
    flip();
    const std::vector<uint32_t> vk = surface();
    const xf_scene_difference d = xf_scene_compare(vk.data(), gl.data(), W, H);
    EXPECT_TRUE(d.ok) << d.report;
    OSMesaDestroyContext(ctx);
}

} // namespace
