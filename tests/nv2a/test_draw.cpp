// Draw assembly and the CPU transform on the real guest address space, through
// the recording back end: triangle order per primitive on both roads, the
// inline and immediate shapes, the screen-space box test, attribute decoding,
// the fog factor, the vertex-program w rules, clipping and the vertex cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_vsh.h"
#include "support/backend_recorder.h"
#include "support/pb_guest.h"
#include "support/raster_fixture.h"

namespace {

const uint32_t VERTS = XBOX_CONTIG_VA + 0x00200000u;
const uint32_t SURF = XBOX_CONTIG_VA + 0x00400000u;

nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }

void put_floats(uint32_t va, const std::vector<float> &f) { memcpy(g_xbox_mem_offset + va, f.data(), f.size() * 4); }
void put_words(uint32_t va, const std::vector<uint32_t> &w) { memcpy(g_xbox_mem_offset + va, w.data(), w.size() * 4); }


void set_constant(uint32_t i, float x, float y, float z, float w)
{
    const nv2a_vec4 v{x, y, z, w};
    nv2a_vsh_set_constant(i, &v);
}

class Draw : public ::testing::Test {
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
        pb_guest_stop();
    }
    void SetUp() override
    {
        unsetenv("RECOMP_CLIP_NEAR_Z");
        unsetenv("RECOMP_GPU_XF");
        unsetenv("RECOMP_VSH_VERTEX_CACHE");
        nv2a_pb_exec_reset();
        nv2a_draw_reset();
        nv2a_xf_reset();
        rec_policy p = rec_default_policy();
        p.raw_slot = false;
        nv2a_backend_register(rec_start(p));
        raster_fixture_surface(SURF, 640, 480, 640 * 4, 4, 0);
        for (auto &a : gpu().arrays)
            a = {0, 0, 0, 0};
        for (uint32_t c = 0; c < 192; ++c)
            set_constant(c, 0, 0, 0, 0);
        // Identity composite: the CPU road's screen position is the vertex's.
        for (uint32_t r = 0; r < 4; ++r)
            set_constant(r, r == 0, r == 1, r == 2, r == 3);
    }
    // Vertex i at VERTS: float4 (x, y, z = i, 1) on a zig-zag wide enough for every test.
    void zigzag(uint32_t n)
    {
        std::vector<float> f;
        for (uint32_t i = 0; i < n; ++i) {
            f.push_back(20.0f + 30.0f * (float)i + (i % 3) * 7.0f);
            f.push_back(i % 2 ? 300.0f : 40.0f + (float)(i % 3) * 11.0f);
            f.push_back((float)i);
            f.push_back(1.0f);
        }
        put_floats(VERTS, f);
        gpu().arrays[0] = {VERTS, 2, 4, 16};
    }
    void draw_indices(uint32_t prim, const std::vector<uint32_t> &idx)
    {
        gpu().primitive = prim;
        for (size_t i = 0; i < idx.size(); ++i)
            gpu().index_list[i] = idx[i];
        gpu().index_count = (uint32_t)idx.size();
        nv2a_draw_end();
        gpu().index_count = 0;
    }
    // z of every recorded vertex of every draw: the vertex identities in order.
    static std::vector<int> drawn_ids(void)
    {
        std::vector<int> out;
        for (const rec_call &c : rec_calls())
            if (c.kind == REC_DRAW)
                for (const nv2a_batch_vertex &v : c.vertices)
                    out.push_back((int)lroundf(v.z));
        return out;
    }
};

struct order_case {
    uint32_t prim;
    uint32_t n;
    std::vector<int> want; // positions in the index list
};

// Triangle order per primitive, on the screen-space road and on the CPU road.
TEST_F(Draw, TriangleOrderPerPrimitive)
{
    const order_case cases[] = {
        {5, 8, {0, 1, 2, 3, 4, 5}},
        {6, 6, {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}},
        {7, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {10, 4, {0, 1, 2, 0, 2, 3}},
        {8, 10, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
        {9, 7, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
        {1, 6, {}},
        {4, 6, {}},
    };
    // Indices run backwards, so the order follows the list and not the values.
    const uint32_t N = 12;
    for (int road = 0; road < 2; ++road) {
        for (const order_case &c : cases) {
            SetUp();
            zigzag(N);
            gpu().composite_dirty = (uint32_t)road;
            std::vector<uint32_t> idx;
            for (uint32_t i = 0; i < c.n; ++i)
                idx.push_back(N - 1 - i);
            draw_indices(c.prim, idx);
            std::vector<int> want;
            for (int k : c.want)
                want.push_back((int)(N - 1) - k);
            EXPECT_EQ(want, drawn_ids()) << "primitive " << c.prim << (road ? " CPU road" : " screen space");
            EXPECT_EQ(want.size() ? 1u : 0u, rec_count(REC_DRAW)) << "one batch per primitive";
        }
    }
}

TEST_F(Draw, InlineArrayOfElevenWordsHoldsThreeVertices)
{
    gpu().arrays[0] = {0, 2, 3, 0};
    const float v[9] = {10, 10, 0, 200, 10, 1, 10, 200, 2};
    memcpy(gpu().inline_buf, v, sizeof v);
    gpu().inline_buf[9] = gpu().inline_buf[10] = 0;
    gpu().inline_count = 11;
    gpu().primitive = 5;
    nv2a_draw_end();
    EXPECT_EQ((std::vector<int>{0, 1, 2}), drawn_ids());
    EXPECT_EQ(0u, gpu().arrays[0].offset) << "slots restored";
    EXPECT_EQ(0u, gpu().arrays[0].stride);
    EXPECT_EQ(0u, gpu().index_count);
}

TEST_F(Draw, ImmediateDrawNeedsThreeVertices)
{
    gpu().arrays[3] = {VERTS, 0, 4, 4};
    for (uint32_t n = 2; n <= 3; ++n) {
        SetUp();
        gpu().arrays[3] = {VERTS, 0, 4, 4};
        memset(gpu().inline_buf, 0, 64 * 4 * 3);
        const float pos[3][4] = {{10, 10, 0, 1}, {300, 10, 1, 1}, {10, 300, 2, 1}};
        for (uint32_t k = 0; k < n; ++k)
            memcpy(&gpu().inline_buf[64 * k], pos[k], 16);
        gpu().immediate_count = n;
        gpu().primitive = 5;
        nv2a_draw_end();
        EXPECT_EQ(n == 3 ? 3u : 0u, drawn_ids().size()) << n << " vertices";
        EXPECT_EQ(VERTS, gpu().arrays[3].offset) << "slots untouched or restored";
        EXPECT_EQ(4u, gpu().arrays[3].stride);
    }
}

TEST_F(Draw, ScreenSpaceBoxesUnderEightPixelsAreSkippedAndCounted)
{
    struct box_case {
        float w, h;
        bool drawn;
    } cases[] = {{7.9f, 7.9f, false}, {8.0f, 1.0f, true}, {1.0f, 8.0f, true}, {7.99f, 100.0f, true}};
    for (const box_case &c : cases) {
        SetUp();
        put_floats(VERTS, {100, 100, 0, 1, 100 + c.w, 100, 1, 1, 100, 100 + c.h, 2, 1});
        gpu().arrays[0] = {VERTS, 2, 4, 16};
        draw_indices(5, {0, 1, 2});
        EXPECT_EQ(c.drawn ? 1u : 0u, rec_count(REC_DRAW)) << c.w << " x " << c.h;
        EXPECT_EQ(c.drawn ? 0u : 1u, nv2a_draw_stats_get()->ss_small_skipped);
    }
}

TEST_F(Draw, AttributeDecoding)
{
    struct dec_case {
        uint32_t type, size;
        std::vector<uint32_t> words;
        float want[4];
    } cases[] = {
        {6, 3, {0x000003FFu}, {1.0f, 0.0f, 0.0f, 1.0f}},
        {6, 3, {0x00000400u}, {-1024.0f / 1023.0f, 0.0f, 0.0f, 1.0f}},
        {6, 3, {0x003FF800u}, {0.0f, -1.0f / 1023.0f, 0.0f, 1.0f}},
        {6, 3, {0x80000000u}, {0.0f, 0.0f, -512.0f / 511.0f, 1.0f}},
        {0, 4, {0x80FF4010u}, {1.0f, 64 / 255.0f, 16 / 255.0f, 128 / 255.0f}},
        {1, 2, {0x80017FFFu}, {1.0f, -32767 / 32767.0f, 0.0f, 1.0f}},
        {5, 3, {0xFFFE0003u, 0x00000007u}, {3.0f, -2.0f, 7.0f, 1.0f}},
        {4, 3, {0x00FF7F00u}, {0.0f, 127 / 255.0f, 1.0f, 1.0f}},
        {3, 3, {0x12345678u, 0, 0}, {0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const dec_case &c : cases) {
        put_words(VERTS + 64, c.words);
        const nv2a_vertex_attr a = {VERTS, c.type, c.size, 64};
        float out[4];
        EXPECT_EQ(c.type == 3 ? 0 : 1, fetch_attr(&a, 1, out)) << "type " << c.type;
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(c.want[i], out[i]) << "type " << c.type << " component " << i;
    }
    // Bounds, in 64 bits: an index whose element lies past the window, or wraps.
    const nv2a_vertex_attr far = {XBOX_CONTIG_VA + 0x07FFFFF0u, 2, 4, 16};
    float out[4];
    EXPECT_EQ(1, fetch_attr(&far, 0, out));
    EXPECT_EQ(0, fetch_attr(&far, 1, out)) << "element leaves the contiguous window";
    const nv2a_vertex_attr wrap = {0x100u, 2, 4, 0x10000u};
    EXPECT_EQ(0, fetch_attr(&wrap, 0x10000u, out)) << "index x stride wraps to 0x100 in 32 bits";
    const nv2a_vertex_attr none = {VERTS, 2, 0, 16};
    EXPECT_EQ(0, fetch_attr(&none, 0, out));
}

TEST_F(Draw, ColourSlotFallsBackToAPackedColourSlot)
{
    put_words(VERTS, {0xFF102030u});
    gpu().arrays[5] = {VERTS, 0, 4, 4};
    EXPECT_EQ(&gpu().arrays[5], color_attr());
    EXPECT_EQ(0xFF102030u, vertex_color(0));
    gpu().arrays[3] = {VERTS + 4, 0, 4, 4};
    EXPECT_EQ(&gpu().arrays[3], color_attr());
    gpu().arrays[3] = {0, 0, 0, 0};
    gpu().arrays[5] = {0, 0, 0, 0};
    EXPECT_EQ(&gpu().arrays[3], color_attr()) << "empty slot 3 when nothing fits";
    EXPECT_EQ(0xFFFFFFFFu, vertex_color(0));
}

TEST_F(Draw, PackColourAndFogFactor)
{
    const float c[4] = {1.5f, -0.2f, 0.5f, 1.0f};
    EXPECT_EQ(0xFFFF0080u, pack_color(c));
    struct fog_case {
        uint32_t enable, mode;
        float bias, scale, d, want;
    } cases[] = {
        {0, 0x2601, 0, 0, 5, 1.0f},      {1, 0x2601, 1, 0, 0, 0.0f},     {1, 0x2601, 1, 0, 1000, 0.0f},
        {1, 0x804, 1, 0, 3, 0.0f},       {1, 0x804, 0, 0, 3, 1.0f},      {1, 0x2601, 1.5f, 0.25f, 1, 0.75f},
        {1, 0x800, 1.5f, 0, 9, 1.0f},    {1, 0x801, 1.0f, 0.5f, 0, 0.5f}, {1, 0x2601, NAN, 0, 0, 1.0f},
    };
    for (const fog_case &f : cases) {
        gpu().fog_enable = f.enable, gpu().fog_mode = f.mode, gpu().fog_bias = f.bias, gpu().fog_scale = f.scale;
        EXPECT_FLOAT_EQ(f.want, fog_factor(f.d)) << "mode " << std::hex << f.mode;
    }
}

TEST_F(Draw, RawModeNeedsTheRawSlot)
{
    setenv("RECOMP_GPU_XF", "vp", 1);
    nv2a_draw_reset();
    EXPECT_EQ(0u, raw_mode_bits()) << "the recorder was registered without on_draw_raw";
    rec_policy p = rec_default_policy();
    nv2a_backend_register(rec_start(p));
    EXPECT_EQ(2u, raw_mode_bits());
}

TEST_F(Draw, TinyFixedFunctionWKillsTheBatch)
{
    // Row 3 of the composite takes w from z: vertex 1 gets w = 5e-7.
    set_constant(3, 0, 0, 1, 0);
    put_floats(VERTS, {10, 10, 1, 1, 300, 10, 5e-7f, 1, 10, 300, 1, 1, 300, 300, 1, 1});
    gpu().arrays[0] = {VERTS, 2, 4, 16};
    gpu().composite_dirty = 1;
    draw_indices(5, {0, 2, 3, 0, 1, 2});
    EXPECT_EQ(0u, rec_count(REC_DRAW)) << "one vertex fails: nothing of the batch is drawn";
    nv2a_xf_vertex v;
    EXPECT_EQ(0, transform_vertex(1, &v));
    EXPECT_EQ(1, transform_vertex(0, &v));
}

TEST_F(Draw, VertexProgramWZeroRules)
{
    raster_fixture_passthrough_program();
    gpu().xf_mode = 2;
    gpu().composite_dirty = 1;
    put_floats(VERTS, {10, 10, 0.5f, 0.0f, 300, 10, 0.5f, -0.0f, 10, 300, 0.5f, 1.0f});
    gpu().arrays[0] = {VERTS, 2, 4, 16};
    nv2a_xf_vertex v;
    ASSERT_EQ(1, transform_vertex(0, &v));
    EXPECT_EQ(1.0f, v.pos.w) << "+0.0 becomes 1";
    ASSERT_EQ(1, transform_vertex(1, &v));
    EXPECT_TRUE(v.pos.w == 0.0f && std::signbit(v.pos.w)) << "-0.0 stays";
    draw_indices(5, {0, 1, 2});
    const std::vector<rec_call> calls = rec_calls();
    ASSERT_EQ(1u, rec_count(REC_DRAW));
    for (const rec_call &c : calls)
        if (c.kind == REC_DRAW) {
            // The -0.0 corner lies outside w = 0.001: the pieces end on that plane.
            float max_rhw = 0.0f;
            for (const nv2a_batch_vertex &b : c.vertices)
                max_rhw = fmaxf(max_rhw, b.rhw);
            EXPECT_NEAR(1000.0f, max_rhw, 0.5f);
        }
}

TEST_F(Draw, ClippingAgainstWAndTheNearPlane)
{
    struct clip_case {
        const char *near_env;
        float w2, z2;
        uint32_t vertices;
        uint32_t behind;
    } cases[] = {
        {nullptr, -1.0f, 0.5f, 6, 0},  // one corner behind the eye: two triangles
        {nullptr, 1.0f, 0.5f, 3, 0},   // all inside: drawn as it is
        {nullptr, 1.0f, -0.5f, 6, 0},  // crosses the near plane (z = 0)
        {"0", 1.0f, -0.5f, 3, 0},      // near plane off: drawn whole
        {nullptr, -1.0f, -1.0f, 6, 0}, // near and w clip together
    };
    for (const clip_case &c : cases) {
        SetUp();
        if (c.near_env)
            setenv("RECOMP_CLIP_NEAR_Z", c.near_env, 1);
        nv2a_xf_reset();
        nv2a_xf_vertex v[3] = {};
        v[0].pos = {10, 10, 0.5f, 1};
        v[1].pos = {300, 10, 0.5f, 1};
        v[2].pos = {100, 300, c.z2, c.w2};
        raster_xf_clipped(&v[0], &v[1], &v[2]);
        EXPECT_EQ(c.vertices, batch_count()) << "w " << c.w2 << " z " << c.z2;
        for (uint32_t k = 0; k < batch_count(); ++k)
            EXPECT_GT(backend_slot()[(int)k - (int)batch_count()].rhw, 0.0f);
        EXPECT_EQ(c.behind, nv2a_draw_stats_get()->xf_behind_eye);
        backend_flush(0, 0);
    }
    // Everything behind the eye: counted, nothing drawn.
    nv2a_xf_vertex v[3] = {};
    v[0].pos = {10, 10, 0.5f, -1};
    v[1].pos = {300, 10, 0.5f, -2};
    v[2].pos = {100, 300, 0.5f, -1};
    raster_xf_clipped(&v[0], &v[1], &v[2]);
    EXPECT_EQ(0u, batch_count());
    EXPECT_EQ(1u, nv2a_draw_stats_get()->xf_behind_eye);
}

TEST_F(Draw, VertexCacheKeysShareTheLowByte)
{
    raster_fixture_passthrough_program();
    gpu().xf_mode = 2;
    gpu().composite_dirty = 1;
    std::vector<float> f(300 * 4, 1.0f);
    const float p5[4] = {10, 10, 5, 1}, p261[4] = {300, 10, 261, 1}, p7[4] = {10, 300, 7, 1};
    memcpy(&f[5 * 4], p5, 16);
    memcpy(&f[261 * 4], p261, 16);
    memcpy(&f[7 * 4], p7, 16);
    put_floats(VERTS, f);
    gpu().arrays[0] = {VERTS, 2, 4, 16};
    draw_indices(5, {5, 261, 7, 5, 7, 261});
    EXPECT_EQ((std::vector<int>{5, 261, 7, 5, 7, 261}), drawn_ids()) << "261 is transformed, not copied from 5";
}

TEST_F(Draw, BatchHoldsAtMost196608Vertices)
{
    uint32_t taken = 0;
    while (backend_slot()) {
        batch_grow();
        ++taken;
        ASSERT_LE(taken, 0x10000u);
    }
    EXPECT_EQ(0x10000u, taken) << "65,536 triangles";
    EXPECT_EQ(196608u, batch_count());
    EXPECT_EQ(nullptr, backend_slot()) << "a full batch drops further triangles";
    backend_flush(0, 0);
    EXPECT_EQ(0u, batch_count());
    EXPECT_NE(nullptr, backend_slot());
    EXPECT_EQ(1u, rec_count(REC_DRAW));
}

TEST_F(Draw, LatchKeepsTheLargestSurfaceUntilTheFlip)
{
    auto &l = gpu().draw_latch;
    l = {};
    struct latch_case {
        uint32_t offset, w, h, pending, want_offset;
    } cases[] = {
        {0x1000, 640, 480, 0, 0x1000}, // first draw latches
        {0x2000, 256, 256, 0, 0x1000}, // smaller: kept
        {0x3000, 480, 640, 0, 0x3000}, // equal area: the later wins
        {0x4000, 64, 64, 1, 0x4000},   // after a flip anything latches
        {0x5000, 32, 32, 0, 0x4000},
    };
    for (const latch_case &c : cases) {
        gpu().color_offset = c.offset, gpu().clip_w = c.w, gpu().clip_h = c.h;
        l.pending = c.pending;
        note_drawn();
        EXPECT_EQ(c.want_offset, l.color_offset) << std::hex << c.offset;
        EXPECT_EQ(0u, l.pending);
    }
}

} // namespace
