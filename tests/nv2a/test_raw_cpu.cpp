// The CPU raw-draw back end against the CPU road, in process: one push buffer
// (a lit, textured fixed-function mesh drawn as quads and as a strip, with a
// directional and a local light, vertex colours as material and depth
// testing, then a textured mesh through a vertex program) is executed once
// without a back end, where every batch takes the CPU road, and once with the
// back end, where every batch goes raw. The two surfaces must be equal pixel
// for pixel (no tolerance: both roads share the transform, clipping and
// rasteriser). Then the recorded raw draws are replayed into the back end
// after the executor's matrices, lights, constants and program have been
// wiped: the picture must not change, since the back end reads the records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_vsh.h"
#include "support/backend_recorder.h"
#include "support/mat4.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"
#include "support/raster_fixture.h"
#include "support/raw_cpu_backend.h"

namespace {

const uint32_t W = 160, H = 120;
const uint32_t VERTS = XBOX_CONTIG_VA + 0x00200000u;
const uint32_t SURF = XBOX_CONTIG_VA + 0x00400000u;
const uint32_t TEX = XBOX_CONTIG_VA + 0x00500000u;
const uint32_t ZETA = 0x00600000u;
const uint32_t STRIDE = 36; // position f32 x3, normal f32 x3, colour D3DCOLOR, texture coordinate f32 x2
const uint32_t GRID = 7;    // vertices per side of each mesh

nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }
uint32_t *surface(void) { return (uint32_t *)(g_xbox_mem_offset + SURF); }

// Model-view (a turn and a step back), and window x projection x model-view.
void matrices(float mv[16], float composite[16])
{
    const float ax = 0.5f, ay = -0.4f, cx = cosf(ax), sx = sinf(ax), cy = cosf(ay), sy = sinf(ay);
    const float rx[16] = {1, 0, 0, 0, 0, cx, -sx, 0, 0, sx, cx, 0, 0, 0, 0, 1};
    const float ry[16] = {cy, 0, sy, 0, 0, 1, 0, 0, -sy, 0, cy, 0, 0, 0, 0, 1};
    mat4_mul(ry, rx, mv);
    mv[11] = -4.5f;
    const float n = 2.2f, f = 10.0f;
    const float proj[16] = {n, 0, 0, 0, 0, n, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n), 0, 0, -1, 0};
    const float win[16] = {W / 2.0f, 0, 0, W / 2.0f, 0, -(float)H / 2.0f, 0, H / 2.0f, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1};
    float wp[16];
    mat4_mul(win, proj, wp);
    mat4_mul(wp, mv, composite);
}

// Two curved meshes of GRID x GRID vertices, side by side (first: x < 0).
void write_vertices(void)
{
    std::vector<uint8_t> bytes;
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t j = 0; j < GRID; ++j)
            for (uint32_t i = 0; i < GRID; ++i) {
                const float u = (float)i / (GRID - 1), v = (float)j / (GRID - 1);
                const float x = (m ? 0.1f : -2.1f) + 2.0f * u, y = -1.0f + 2.0f * v;
                const float z = 0.6f * sinf(3.0f * u + 1.3f * v + (float)m);
                float nrm[3] = {-1.8f * cosf(3.0f * u + 1.3f * v + (float)m) * 0.3f, -0.4f, 1.0f};
                const uint32_t colour = 0xFF000000u | (0x40 + 0x20 * i) << 16 | (0xF0 - 0x18 * j) << 8 | (0x80 + m * 0x40);
                const float tc[2] = {1.5f * u, 1.5f * v};
                const float p[3] = {x, y, z};
                const uint8_t *src[4] = {(const uint8_t *)p, (const uint8_t *)nrm, (const uint8_t *)&colour,
                                         (const uint8_t *)tc};
                const size_t size[4] = {12, 12, 4, 8};
                for (int k = 0; k < 4; ++k)
                    bytes.insert(bytes.end(), src[k], src[k] + size[k]);
            }
    memcpy(g_xbox_mem_offset + VERTS, bytes.data(), bytes.size());
    // 8 x 8 texels, swizzled A8R8G8B8 (Morton order of a gradient is still a texture).
    uint32_t texels[64];
    for (uint32_t t = 0; t < 64; ++t)
        texels[t] = 0xFF000000u | (t * 4) << 16 | (255 - t * 3) << 8 | ((t & 7) * 30);
    memcpy(g_xbox_mem_offset + TEX, texels, sizeof texels);
}

// Indices of the quads of mesh m, and of one row strip of it.
std::vector<uint32_t> quads(uint32_t m)
{
    std::vector<uint32_t> q;
    const uint32_t b = m * GRID * GRID;
    for (uint32_t j = 0; j + 1 < GRID - 2; ++j)
        for (uint32_t i = 0; i + 1 < GRID; ++i)
            q.insert(q.end(), {b + j * GRID + i, b + j * GRID + i + 1, b + (j + 1) * GRID + i + 1,
                               b + (j + 1) * GRID + i});
    return q;
}
std::vector<uint32_t> strip(uint32_t m, uint32_t row)
{
    std::vector<uint32_t> s;
    const uint32_t b = m * GRID * GRID;
    for (uint32_t i = 0; i < GRID; ++i)
        s.insert(s.end(), {b + (row + 1) * GRID + i, b + row * GRID + i});
    return s;
}

// ---- The vertex program --------------------------------------------------------------------------

constexpr uint32_t SWZ_XYZW = 0x1B, SWZ_X = 0x00, SWZ_W = 0xFF;
struct operand {
    uint32_t sel, temp, swz; // sel: 1 temporary, 2 input, 0 constant
};
struct vp_insn {
    uint32_t mac, ilu, cidx, vin;
    operand a, b, c;
    uint32_t mac_mask, temp_out, ilu_mask, out_mask, out_kind, out_index;
};
void encode(const vp_insn &i, bool last, uint32_t w[4])
{
    w[0] = 0;
    w[1] = i.ilu << 25 | i.mac << 21 | i.cidx << 13 | i.vin << 9 | i.a.swz;
    w[2] = i.a.temp << 28 | i.a.sel << 26 | i.b.swz << 17 | i.b.temp << 13 | i.b.sel << 11 | i.c.swz << 2 |
           i.c.temp >> 2;
    w[3] = (i.c.temp & 3) << 30 | i.c.sel << 28 | i.mac_mask << 24 | i.temp_out << 20 | i.ilu_mask << 16 |
           i.out_mask << 12 | i.out_kind << 11 | i.out_index << 3 | (last ? 1u : 0u);
}
// r0 = composite x v0 (row by row), r1 = 1 / r0.w, oPos = (r0.xyz / w, w), oD0 = v3, oT0 = v9 x c4.
std::vector<uint32_t> program_words(void)
{
    const operand v{2, 0, SWZ_XYZW}, c{0, 0, SWZ_XYZW}, r0{1, 0, SWZ_XYZW};
    std::vector<vp_insn> p;
    for (uint32_t row = 0; row < 4; ++row)
        p.push_back({7, 0, row, 0, v, c, v, 8u >> row, 0, 0, 0, 0, 0});           // dp4 r0.?, v0, c[row]
    p.push_back({0, 2, 0, 0, v, v, {1, 0, SWZ_W}, 0, 1, 0xF, 0, 0, 0});          // rcp r1, r0.w
    p.push_back({2, 0, 0, 0, r0, {1, 1, SWZ_X}, v, 0, 7, 0, 0xE, 1, 0});         // mul oPos.xyz, r0, r1.x
    p.push_back({1, 0, 0, 0, r0, v, v, 0, 7, 0, 0x1, 1, 0});                     // mov oPos.w, r0
    p.push_back({1, 0, 0, 3, v, v, v, 0, 7, 0, 0xF, 1, 3});                      // mov oD0, v3
    p.push_back({2, 0, 4, 9, v, c, v, 0, 7, 0, 0xF, 1, 9});                      // mul oT0, v9, c[4]
    std::vector<uint32_t> words;
    for (size_t k = 0; k < p.size(); ++k) {
        uint32_t w[4];
        encode(p[k], k + 1 == p.size(), w);
        words.insert(words.end(), w, w + 4);
    }
    return words;
}

void light(pb_builder &b, uint32_t k, const float amb[3], const float dif[3], const float dir[3], const float pos[3],
           const float att[3], float range)
{
    const uint32_t R = 0x1000 + 128 * k;
    for (uint32_t c = 0; c < 3; ++c) {
        pb_method(b, R + 4 * c, {pb_u(amb[c])});
        pb_method(b, R + 0xC + 4 * c, {pb_u(dif[c])});
        pb_method(b, R + 0x34 + 4 * c, {pb_u(dir[c])});
        pb_method(b, R + 0x5C + 4 * c, {pb_u(pos[c])});
        pb_method(b, R + 0x68 + 4 * c, {pb_u(att[c])});
    }
    pb_method(b, R + 0x24, {pb_u(range)});
}

// The scene's push buffer.
pb_builder scene(void)
{
    float mv[16], comp[16];
    matrices(mv, comp);
    pb_builder b;
    pb_vertex_constants(b, 0, std::vector<float>(comp, comp + 16));
    pb_vertex_constants(b, 4, {1.0f, -1.0f, 1.0f, 1.0f});
    pb_vertex_constants(b, 59, {0, 0, 0, 0});
    std::vector<uint32_t> mvw;
    for (float f : mv)
        mvw.push_back(pb_u(f));
    pb_method(b, 0, 0x480, mvw);
    for (uint32_t slot : {0u, 2u, 3u, 9u})
        pb_vertex_array(b, slot, VERTS + (slot == 0 ? 0 : slot == 2 ? 12 : slot == 3 ? 24 : 28),
                        slot == 3 ? 0 : 2, slot == 3 ? 4 : slot == 9 ? 2 : 3, STRIDE);
    // Texture stage 0: 8 x 8 swizzled A8R8G8B8, wrapping, bilinear.
    pb_method(b, 0x1B04, {3u << 24 | 3u << 20 | 1u << 16 | 0x06u << 8});
    pb_method(b, 0x1B00, {TEX});
    pb_method(b, 0x1B08, {0x0101});
    pb_method(b, 0x1B14, {0x02020000});
    pb_method(b, 0x30C, {1});
    pb_method(b, 0x354, {0x201}); // less
    pb_method(b, 0x35C, {1});
    // Fixed function: two lights, the vertex colour as ambient and diffuse material.
    pb_method(b, 0x1E94, {0});
    pb_method(b, 0x680, {pb_u(comp[0])}); // the composite was loaded
    pb_method(b, 0x314, {1});
    pb_method(b, 0x3BC, {1 | 2 << 2});
    pb_method(b, 0x298, {0x14});
    pb_method(b, 0xA10, {pb_u(0.1f), pb_u(0.08f), pb_u(0.05f)});
    pb_method(b, 0x3B4, {pb_u(1.0f)});
    const float a0[3] = {0.05f, 0.05f, 0.1f}, d0[3] = {0.7f, 0.6f, 0.5f}, dir0[3] = {0.0f, 0.6f, 0.8f}, zero[3] = {};
    const float one[3] = {1, 0, 0};
    light(b, 0, a0, d0, dir0, zero, one, 0.0f);
    const float a1[3] = {0.0f, 0.1f, 0.0f}, d1[3] = {0.4f, 0.9f, 0.6f}, pos1[3] = {1.5f, 1.0f, -2.5f},
                att1[3] = {0.5f, 0.15f, 0.02f};
    light(b, 1, a1, d1, zero, pos1, att1, 0.0f);
    pb_begin(b, 8); // quads
    pb_index32(b, quads(0));
    pb_end(b);
    pb_begin(b, 6); // a strip over the last row
    pb_index32(b, strip(0, GRID - 2));
    pb_end(b);
    // A vertex program for the second mesh.
    pb_method(b, 0x314, {0});
    pb_vertex_program(b, 0, program_words(), 0);
    pb_method(b, 0x1E94, {2});
    std::vector<uint32_t> list;
    const std::vector<uint32_t> q = quads(1);
    for (size_t k = 0; k < q.size(); k += 4)
        list.insert(list.end(), {q[k], q[k + 1], q[k + 2], q[k], q[k + 2], q[k + 3]});
    pb_begin(b, 5);
    pb_index32(b, list);
    pb_end(b);
    pb_begin(b, 6);
    pb_index32(b, strip(1, GRID - 2));
    pb_end(b);
    pb_method(b, 0x1E94, {0});
    return b;
}

class RawCpu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
    }
    static void TearDownTestSuite()
    {
        nv2a_backend_register(nullptr);
        nv2a_pb_exec_reset();
        raster_pool_shutdown();
        pb_guest_stop();
    }
    void SetUp() override
    {
        setenv("RECOMP_GPU_XF", "all", 1);
        write_vertices();
    }
    void TearDown() override
    {
        unsetenv("RECOMP_GPU_XF");
        unsetenv("RECOMP_GPU_XF_CHECK");
    }

    // A fresh executor over a black surface with its depth at the far end.
    static void fresh(nv2a_backend *backend)
    {
        nv2a_pb_exec_reset();
        nv2a_draw_reset();
        nv2a_xf_reset();
        raw_reset();
        raw_cpu_backend_reset_stats();
        nv2a_backend_register(backend);
        raster_fixture_surface(SURF, W, H, W * 4, 4, 0);
        gpu().zeta_offset = ZETA;
        for (uint32_t i = 0; i < W * H; ++i)
            surface()[i] = 0xFF000000u;
        nv2a_raster_depth_fill(ZETA, 1.0f);
    }
    static void execute(const pb_builder &b)
    {
        for (const pb_triple &t : pb_expected_triples(b.words))
            nv2a_pb_exec_method(t.subchannel, t.method, t.data);
    }
    static std::vector<uint32_t> picture(void) { return std::vector<uint32_t>(surface(), surface() + W * H); }

    // The CPU road's picture of the scene.
    static std::vector<uint32_t> cpu_picture(void)
    {
        fresh(nullptr);
        execute(scene());
        EXPECT_GE(nv2a_draw_stats_get()->ffp_batches, 2u);
        EXPECT_GE(nv2a_draw_stats_get()->vsh_batches, 2u);
        return picture();
    }
};

// Pixels that differ, with the first one described.
int differing(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b, std::string *first)
{
    int n = 0;
    for (uint32_t i = 0; i < W * H; ++i)
        if (a[i] != b[i] && n++ == 0)
            *first = "pixel (" + std::to_string(i % W) + ", " + std::to_string(i / W) + "): CPU road " +
                     std::to_string(a[i]) + ", raw road " + std::to_string(b[i]);
    return n;
}

TEST_F(RawCpu, RawDrawsDrawTheCpuRoadsPicture)
{
    const std::vector<uint32_t> cpu = cpu_picture();
    // The scene is not trivial: most of the surface is covered, in many colours.
    std::set<uint32_t> colours(cpu.begin(), cpu.end());
    int covered = 0;
    for (uint32_t p : cpu)
        covered += p != 0xFF000000u;
    EXPECT_GT(covered, (int)(W * H / 3));
    EXPECT_GT(colours.size(), 500u);

    for (const char *check : {"0", "1000"}) {
        SCOPED_TRACE(std::string("RECOMP_GPU_XF_CHECK=") + check);
        setenv("RECOMP_GPU_XF_CHECK", check, 1);
        fresh(raw_cpu_backend());
        execute(scene());
        const nv2a_raw_stats *r = raw_stats();
        EXPECT_EQ(2u, r->ffp_batches);
        EXPECT_EQ(2u, r->vp_batches);
        EXPECT_EQ(0u, r->ffp_cpu + r->vp_cpu) << "every batch went raw";
        for (uint32_t i = 0; i < RAW_DECLINE_COUNT; ++i)
            EXPECT_EQ(0u, r->declines[i]) << k_raw_decline[i];
        const raw_cpu_stats s = raw_cpu_backend_stats();
        EXPECT_EQ(2u, s.ffp_draws);
        EXPECT_EQ(2u, s.vp_draws);
        EXPECT_EQ(0u, s.untransformable + s.refused);
        EXPECT_EQ(0u, nv2a_draw_stats_get()->ffp_batches + nv2a_draw_stats_get()->vsh_batches)
            << "nothing took the CPU road";
        if (check[0] != '0') {
            EXPECT_EQ(4u, r->check_batches);
            EXPECT_EQ(4u, s.captures);
            EXPECT_EQ(0u, r->check_diff_batches) << "the front end's check found the back end's vertices different";
        }
        std::string first;
        EXPECT_EQ(0, differing(cpu, picture(), &first)) << first;
    }
}

TEST_F(RawCpu, BackEndReadsTheRecordNotTheExecutor)
{
    const std::vector<uint32_t> cpu = cpu_picture();
    // Record the raw draws.
    fresh(rec_start(rec_default_policy()));
    execute(scene());
    std::vector<rec_call> calls;
    for (rec_call &c : rec_calls())
        if (c.kind == REC_DRAW_RAW)
            calls.push_back(c);
    ASSERT_EQ(4u, calls.size());
    // Wipe what the transform would read from the executor: the constants, the
    // program store, model-view, lights and attribute slots. The rasteriser's
    // state (surface, depth, texture stage 0) stays.
    nv2a_backend_register(raw_cpu_backend());
    const nv2a_vec4 junk{7.0f, -3.0f, 0.25f, 0.0f};
    for (uint32_t c = 0; c < 192; ++c)
        nv2a_vsh_set_constant(c, &junk);
    const uint32_t zero[4] = {0, 0, 0, 0};
    for (uint32_t s = 0; s < 136; ++s)
        nv2a_vsh_set_instruction(s, zero);
    for (uint32_t m = 0x400; m < 0x800; m += 4)
        nv2a_pb_exec_shadow()[m / 4] = 0;
    for (uint32_t m = 0x1000; m < 0x1400; m += 4)
        nv2a_pb_exec_shadow()[m / 4] = 0x3F000000u;
    for (nv2a_vertex_attr &a : gpu().arrays)
        a = {0, 0, 0, 0};
    for (uint32_t i = 0; i < W * H; ++i)
        surface()[i] = 0xFF000000u;
    nv2a_raster_depth_fill(ZETA, 1.0f);
    for (rec_call &c : calls) {
        rec_raw_copy &rc = c.raw;
        nv2a_raw_draw d = rc.draw;
        d.indices = rc.indices.data();
        for (uint32_t i = 0; i < 16; ++i)
            if (d.streams[i].host)
                d.streams[i].host = rc.streams[i].data();
        d.ffp = rc.has_ffp ? &rc.ffp : nullptr;
        d.program = rc.program.empty() ? nullptr : (const uint32_t(*)[4])rc.program.data();
        d.constants = rc.constants.empty() ? nullptr : (const float(*)[4])rc.constants.data();
        d.check_capture = nullptr;
        d.check_counter = nullptr;
        nv2a_draw_batch batch{};
        batch.render_state = &c.state;
        batch.texture = c.has_texture ? &c.texture : nullptr;
        batch.raw = &d;
        EXPECT_EQ(1, raw_cpu_backend()->on_draw_raw(&c.surface, &batch));
    }
    std::string first;
    EXPECT_EQ(0, differing(cpu, picture(), &first)) << first;
}

} // namespace
