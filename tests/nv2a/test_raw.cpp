// Raw GPU-transform draws: index rebasing, the streams and their readable
// spans, the fixed-function block, program draws, the sampled check and the
// extent, driven through raster_batch_program with a decoded state set up by
// hand and observed through the recording back end. The CPU transform is a
// stand-in that reads slot 0 (or, while a check replays a draw, its stream).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_vsh.h"
#include "support/backend_recorder.h"
#include "support/guest_world.h"

namespace {

// Each test puts one batch into the executor's state, runs it through raster_batch_program or
// calls a raw_* helper directly, and then reads what came out: the recorded raw draws, the
// counters in raw_stats and the number of CPU-road calls. The file-level s_ variables feed the
// hooks that start installs, so a test steers the code under test by changing them. The order
// matters: environment switches are set first, then start wipes state, counters and s_ variables,
// then the test fills in arrays, program and indices. Guest memory is not wiped by start, so
// positions written earlier stay until something overwrites them.
constexpr uint32_t VERTS = 0x200000; // position array: three floats per vertex
constexpr uint32_t STRIDE = 12;

int s_cpu_roads;
// Bit 0 lets fixed-function batches go raw and bit 1 lets program batches go raw, so 3 allows
// both. ModeBitsChooseWhichBatchesGoRaw walks through the four values.
int s_mode = 3;
int s_inline;
// Applied to each transformed vertex, not just the first. A value of 1 makes a program draw count
// as screen-space, and 0.0005 makes the extent walk leave the vertices out.
float s_first_w = 2.0f; // w the stand-in transform gives
int s_fail_transform;

int mode_bits(void) { return s_mode; }
void cpu_road(void) { ++s_cpu_roads; }
int inline_on(void) { return s_inline; }

// Stand-in CPU transform: position (2x + 1, 2y, z, w), colour and texture
// coordinate 0 derived from it.
int fake_transform(uint32_t index, nv2a_xf_vertex *out)
{
    if (s_fail_transform)
        return 0;
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    float p[3];
    // During a check the vertices must come from the draw's own stream, not from guest memory,
    // because the guest may have changed them since. Outside a check there is no replay and the
    // position is fetched through attribute slot 0.
    const nv2a_raw_draw *replay = raw_check_replay();
    if (replay) {
        const nv2a_raw_stream &s = replay->streams[0];
        // The index is absolute while the stream starts at index_base, so anything outside
        // base..max has no bytes in it. With base 70000 and stride 12, index 70001 reads from byte
        // 12.
        if (!s.host || index < replay->index_base || index > replay->index_max)
            return 0;
        memcpy(p, (const uint8_t *)s.host + (size_t)(index - replay->index_base) * s.stride, 12);
    } else {
        const uint64_t at = (uint64_t)index * g->arrays[0].stride + g->arrays[0].offset;
        memcpy(p, guest_world_host((uint32_t)at), 12);
    }
    // Clearing first gives the outputs not set below (specular, fog and texture coordinates 1 to
    // 3) a defined zero, so two transforms of the same vertex compare equal.
    memset(out, 0, sizeof *out);
    out->pos = {2 * p[0] + 1, 2 * p[1], p[2], s_first_w};
    out->diffuse = {0.5f, 0.25f, 0.0f, 1.0f};
    out->tex[0] = {p[0], p[1], 0.0f, 1.0f};
    return 1;
}

void exact_fill(const nv2a_raw_draw *d, nv2a_check_vertex *out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        nv2a_xf_vertex xf;
        memset(&out[i], 0, sizeof out[i]);
        if (!fake_transform(d->index_base + i, &xf))
            continue;
        memcpy(out[i].pos, &xf.pos, 16);
        memcpy(out[i].diffuse, &xf.diffuse, 16);
        memcpy(out[i].specular, &xf.specular, 16);
        out[i].fog = fog_factor(xf.fog.x);
        memcpy(out[i].tex, xf.tex, 64);
    }
}
void perturbed_fill(const nv2a_raw_draw *d, nv2a_check_vertex *out, uint32_t count)
{
    exact_fill(d, out, count);
    // Needs a count of at least 2. In the quad the check test draws, the index list becomes 0, 1,
    // 2, 0, 2, 3, so this vertex is used once.
    out[1].pos[0] += 0.5f; // one vertex half a pixel off
}

void write_positions(uint32_t first, uint32_t n);
// Fills exactly, then the guest overwrites the vertices (as the title may once
// the draw is out): the check must compare with what the back end read.
void scribbling_fill(const nv2a_raw_draw *d, nv2a_check_vertex *out, uint32_t count)
{
    exact_fill(d, out, count);
    // The capture is finished before this runs, so it holds the original values. The 48 bytes
    // cover the four vertices of the quad; a check that read guest memory again would see huge
    // floats and report a difference.
    memset(guest_world_host(VERTS), 0x7F, 4 * STRIDE);
}

// The values count from the first vertex written, not from index 0: write_positions(70000, 3)
// gives vertex 70001 the position (1, 3, 0.5).
void write_positions(uint32_t first, uint32_t n)
{
    for (uint32_t i = first; i < first + n; ++i) {
        const float p[3] = {(float)(i - first), (float)(i - first) * 3, 0.5f};
        memcpy(guest_world_host(VERTS + i * STRIDE), p, 12);
    }
}

// Only the primitive and the index list change here. Drawing leaves them in place, so tests that
// repeat a batch call this once. It must come after start, which zeroes the state that holds them.
void set_indices(uint32_t primitive, const std::vector<uint32_t> &idx)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->primitive = primitive;
    g->index_count = (uint32_t)idx.size();
    for (size_t i = 0; i < idx.size(); ++i)
        g->index_list[i] = idx[i];
}

// The environment belongs to the whole process, so a switch left set would leak into the next test
// or table row.
void unset_switches(void)
{
    for (const char *v : {"RECOMP_GPU_XF_CHECK", "RECOMP_GPU_XF_CHECK_EVERY", "RECOMP_INLINE_RAW", "RECOMP_NO_VSH",
                          "RECOMP_FFP_SKIN", "RECOMP_FFP_MVP", "RECOMP_FFP_CMAT_METHODS", "RECOMP_CLIP_NEAR_Z"})
        unsetenv(v);
}

// The guest world is started once for the suite, while state, hooks, counters and recorder are
// renewed for each test, and again for each table row that calls start.
class RawDraw : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
    }
    static void TearDownTestSuite()
    {
        nv2a_backend_register(nullptr);
        guest_world_stop();
    }
    // This runs before the test body, so a test that sets a switch or needs another recorder
    // policy calls start again afterwards.
    void SetUp() override { start(rec_default_policy()); }
    void TearDown() override { unset_switches(); }

    // Anything placed in the executor state or its shadow before this call is lost, including
    // arrays, indices, inline words and the program mode. The hooks are set again after raw_reset,
    // so a row does not depend on what that reset keeps.
    void start(const rec_policy &policy)
    {
        memset(nv2a_pb_exec_state(), 0, sizeof(nv2a_gpu_state));
        memset(nv2a_pb_exec_shadow(), 0, 2048 * 4);
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        g->aa_x = g->aa_y = 1.0f;
        // Offset, type, component count and stride. Slot 0 is the one array switched on; the
        // others keep a component count of zero and so supply a constant instead of a stream.
        g->arrays[0] = {VERTS, 2, 3, STRIDE};
        // The pitch of 2560 bytes is 640 pixels of four bytes each.
        g->clip_w = 640, g->clip_h = 480, g->color_pitch = 2560, g->surface_format = 0x128;
        raw_reset();
        nv2a_raw_hooks *h = raw_hooks();
        h->transform = fake_transform;
        h->cpu_road = cpu_road;
        h->mode_bits = mode_bits;
        h->inline_active = inline_on;
        s_cpu_roads = 0;
        s_mode = 3;
        s_inline = 0;
        s_first_w = 2.0f;
        s_fail_transform = 0;
        nv2a_backend_register(rec_start(policy));
    }
    // A vertex program of one final instruction at slot 0.
    static void load_program(bool present)
    {
        // Bit 0 of the fourth word marks the final instruction. The whole store is cleared first
        // so that a program loaded by an earlier row cannot supply a final instruction when
        // present is false. Call this after start, which resets xf_mode, and before choosing
        // another constant-write setting, which it sets to 0.
        const uint32_t zero[4] = {0, 0, 0, 0}, fin[4] = {0, 0, 0, 1};
        for (uint32_t s = 0; s < 136; ++s)
            nv2a_vsh_set_instruction(s, zero);
        if (present)
            nv2a_vsh_set_instruction(0, fin);
        nv2a_vsh_set_start_slot(0);
        nv2a_vsh_set_cxt_write(0);
        nv2a_pb_exec_state()->xf_mode = 2;
    }
    // Hands out copies of the raw records in call order. Other kinds of recorded call are left
    // out, so the size of the result is the number of raw draws.
    static std::vector<rec_call> raws()
    {
        std::vector<rec_call> out;
        for (rec_call &c : rec_calls())
            if (c.kind == REC_DRAW_RAW)
                out.push_back(c);
        return out;
    }
};

TEST_F(RawDraw, IndicesRebasedAndReshaped)
{
    // A return of -1 means the indices were converted; other values are the reason for declining.
    // Indices are stored as 16-bit offsets from the smallest one, so a spread of 0xFFFF still fits
    // (5 to 5 + 0xFFFF) while 0 to 70000 does not. Too few vertices for one primitive also
    // decline.
    const struct {
        uint32_t prim;
        std::vector<uint32_t> in;
        int ret;
        uint32_t topology, base, max;
        std::vector<uint16_t> out;
    } cases[] = {
        {6, {70000, 70001, 70002}, -1, 6, 70000, 70002, {0, 1, 2}},
        {6, {0, 70000, 1}, 1, 0, 0, 0, {}},
        {6, {5, 5 + 0xFFFF, 6}, -1, 6, 5, 5 + 0xFFFF, {0, 0xFFFF, 1}},
        {8, {10, 11, 12, 13}, -1, 5, 10, 13, {0, 1, 2, 0, 2, 3}},
        {8, {0, 1, 2, 3, 4, 5}, -1, 5, 0, 5, {0, 1, 2, 0, 2, 3}},
        {9, {0, 1, 2, 3, 4, 5}, -1, 5, 0, 5, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
        {5, {0, 1, 2, 3, 4, 5, 6}, -1, 5, 0, 6, {0, 1, 2, 3, 4, 5}},
        {5, {0, 1}, 0, 0, 0, 0, {}},
        {7, {3, 4, 5, 6}, -1, 7, 3, 6, {0, 1, 2, 3}},
        {10, {3, 4, 5}, -1, 7, 3, 5, {0, 1, 2}},
        {6, {3, 4}, 0, 0, 0, 0, {}},
        {3, {0, 1, 2}, 0, 0, 0, 0, {}},
        {11, {0, 1, 2}, 0, 0, 0, 0, {}},
        {8, {0, 1, 2}, 0, 0, 0, 0, {}},
    };
    // Quads become two triangles each: 10, 11, 12, 13 turn into 0, 1, 2 and 0, 2, 3. A quad strip
    // 0 to 5 holds the quads 0, 1, 3, 2 and 2, 3, 5, 4, split the same way. Leftover vertices are
    // dropped, so a list of seven yields six indices and six quad vertices yield one quad.
    std::vector<uint16_t> buf(196602);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "prim " << c.prim << " n " << c.in.size());
        set_indices(c.prim, c.in);
        uint32_t topology = 0, count = 0, base = 0, max = 0;
        ASSERT_EQ(c.ret, raw_indices(buf.data(), &topology, &count, &base, &max));
        // The outputs of a declined row are not compared; the zeros in its table row are only
        // fillers.
        if (c.ret != -1)
            continue;
        EXPECT_EQ(c.topology, topology);
        EXPECT_EQ(c.base, base);
        EXPECT_EQ(c.max, max);
        EXPECT_EQ(c.out, std::vector<uint16_t>(buf.begin(), buf.begin() + count));
    }
}

TEST_F(RawDraw, LargestQuadStripFitsTheScratch)
{
    // The longest strip whose offsets still fit 16 bits has 65536 vertices. It holds (65536 - 2) /
    // 2 = 32767 quads, and at six indices each that makes 196602, the scratch size.
    std::vector<uint32_t> idx(0x10000);
    for (uint32_t i = 0; i < idx.size(); ++i)
        idx[i] = i;
    set_indices(9, idx);
    // The extra elements hold a marker, so a write one past the expected end shows up as a changed
    // value.
    std::vector<uint16_t> buf(196602 + 8, 0xABCD);
    uint32_t topology, count, base, max;
    ASSERT_EQ(-1, raw_indices(buf.data(), &topology, &count, &base, &max));
    EXPECT_EQ(196602u, count);
    EXPECT_EQ(0xABCD, buf[196602]);
}

TEST_F(RawDraw, BatchesGoRawOrDeclineWithTheirReason)
{
    write_positions(0, 8);
    write_positions(70000, 3);
    const struct {
        const char *name;
        uint32_t prim;
        std::vector<uint32_t> idx;
        int decline; // -1: drawn raw
        uint32_t base, count;
    } cases[] = {
        {"strip from 70000", 6, {70000, 70001, 70002}, -1, 70000, 3},
        {"0 and 70000", 6, {0, 70000, 1}, RAW_DECLINE_RANGE, 0, 0},
        {"quads", 8, {0, 1, 2, 3}, -1, 0, 6},
        {"list of 7", 5, {0, 1, 2, 3, 4, 5, 6}, -1, 0, 6},
        {"line strip", 3, {0, 1, 2}, RAW_DECLINE_POINTS, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(rec_default_policy());
        set_indices(c.prim, c.idx);
        raster_batch_program();
        const std::vector<rec_call> r = raws();
        if (c.decline < 0) {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(0, s_cpu_roads);
            EXPECT_EQ(c.base, r[0].raw.draw.index_base);
            EXPECT_EQ(c.count, r[0].raw.draw.index_count);
            EXPECT_EQ(2u, r[0].raw.draw.kind);
            EXPECT_TRUE(r[0].raw.has_ffp);
            const nv2a_raw_stream &s0 = r[0].raw.draw.streams[0];
            EXPECT_EQ(VERTS + c.base * STRIDE, s0.guest_addr);
            // The span ends with the last vertex's own 12 bytes rather than a full stride after
            // it. Three vertices give 12 + 2 x 12 = 36 bytes.
            EXPECT_EQ(12u + (r[0].raw.draw.index_max - c.base) * STRIDE, s0.span);
            EXPECT_EQ(1u, raw_stats()->ffp_batches);
            // Three indices form one triangle in the strip; six form two in the converted quad and
            // the list.
            EXPECT_EQ(c.count == 3 ? 1u : 2u, raw_stats()->ffp_triangles);
            EXPECT_EQ(c.count == 3 ? 1u : 2u, nv2a_pb_exec_state()->tri_count);
        } else {
            EXPECT_EQ(0u, r.size());
            EXPECT_EQ(1, s_cpu_roads);
            EXPECT_EQ(1u, raw_stats()->declines[c.decline]);
            EXPECT_EQ(1u, raw_stats()->ffp_cpu);
        }
        EXPECT_STRNE("", k_raw_decline[c.decline < 0 ? 0 : c.decline]);
    }
    EXPECT_STREQ("index range", k_raw_decline[RAW_DECLINE_RANGE]);
}

// Which attribute faults still let the draw go raw. Stream starts and spans
// are computed in 64 bits: a start that would wrap to a readable address in
// 32 bits is unreadable.
TEST_F(RawDraw, UnreadableSlotsDeclineOnlyWhenNeeded)
{
    write_positions(0, 4);
    // Index 0x10000 times stride 0x10000 is 2^32, which in 32 bits would land back on VERTS. In
    // the span row the last vertex starts at VERTS + 0xFFFF0000, above 4 GiB. In the window row 36
    // bytes from 0x87FFFFF0 end at 0x88000014. Slot 6 may be unreadable because the draw can go on
    // with a constant, while slots 0 and 10 cannot be replaced that way.
    const struct {
        const char *name;
        uint32_t slot;
        nv2a_vertex_attr attr;
        std::vector<uint32_t> idx;
        bool raw;
    } cases[] = {
        {"slot 6 outside memory", 6, {0x90000000u, 2, 3, 12}, {0, 1, 2}, true},
        {"slot 0 outside memory", 0, {0x90000000u, 2, 3, 12}, {0, 1, 2}, false},
        {"slot 10 (texture 1) outside", 10, {0x90000000u, 2, 2, 8}, {0, 1, 2}, false},
        {"slot 6 of a bad type", 6, {VERTS, 3, 3, 12}, {0, 1, 2}, true},
        {"slot 0 of a bad type", 0, {VERTS, 3, 3, 12}, {0, 1, 2}, false},
        {"slot 0 start wraps 32 bits", 0, {VERTS, 2, 3, 0x10000}, {0x10000, 0x10001, 0x10002}, false},
        {"slot 0 span beyond 32 bits", 0, {VERTS, 2, 3, 0x10000}, {0, 0xFFFF, 1}, false},
        {"slot 0 ends past the contiguous window", 0, {0x87FFFFF0u, 2, 3, 12}, {0, 1, 2}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(rec_default_policy());
        nv2a_pb_exec_state()->arrays[c.slot] = c.attr;
        set_indices(6, c.idx);
        raster_batch_program();
        const std::vector<rec_call> r = raws();
        if (c.raw) {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(nullptr, r[0].raw.draw.streams[c.slot].host);
            // start left the slot's current value at zero, so the 1 in w is supplied by the raw
            // path when it replaces the stream.
            EXPECT_EQ(1.0f, r[0].raw.draw.streams[c.slot].constant[3]);
            EXPECT_EQ(0, s_cpu_roads);
        } else {
            EXPECT_EQ(0u, r.size());
            EXPECT_EQ(1u, raw_stats()->declines[RAW_DECLINE_SPAN]);
            EXPECT_EQ(1, s_cpu_roads);
        }
    }
}

TEST_F(RawDraw, InlineBatchesFollowTheirSwitch)
{
    // Three vertices of three floats, (0, 0, 0), (1, 0, 0) and (0, 1, 0), hence the 36 bytes
    // expected below. For an inline batch the array offset counts from the start of the received
    // words, which is why slot 0 is given offset 0.
    const float words[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        if (!on)
            setenv("RECOMP_INLINE_RAW", "0", 1);
        start(rec_default_policy());
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        memcpy(g->inline_buf, words, sizeof words);
        g->inline_count = 9;
        g->arrays[0] = {0, 2, 3, 12};
        s_inline = 1;
        set_indices(4 + 1, {0, 1, 2});
        raster_batch_program();
        const std::vector<rec_call> r = raws();
        if (on) {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(0u, r[0].raw.draw.streams[0].guest_addr);
            EXPECT_EQ(36u, r[0].raw.draw.streams[0].span);
            ASSERT_EQ(36u, r[0].raw.streams[0].size());
            EXPECT_EQ(0, memcmp(words, r[0].raw.streams[0].data(), 36));
        } else {
            EXPECT_EQ(0u, r.size());
            EXPECT_EQ(1u, raw_stats()->declines[RAW_DECLINE_SPAN]);
        }
    }
    // An inline batch whose vertices run past the received words is not readable.
    start(rec_default_policy());
    nv2a_pb_exec_state()->inline_count = 8;
    nv2a_pb_exec_state()->arrays[0] = {0, 2, 3, 12};
    s_inline = 1;
    set_indices(5, {0, 1, 2});
    raster_batch_program();
    EXPECT_EQ(0u, raws().size());
    EXPECT_EQ(1u, raw_stats()->declines[RAW_DECLINE_SPAN]);
}

TEST_F(RawDraw, ModeBitsChooseWhichBatchesGoRaw)
{
    write_positions(0, 3);
    const struct {
        int mode;
        bool program;
        bool raw;
    } cases[] = {{0, false, false}, {1, false, true}, {2, false, false}, {3, false, true},
                 {0, true, false},  {1, true, false}, {2, true, true},   {3, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " program " << c.program);
        start(rec_default_policy());
        s_mode = c.mode;
        if (c.program)
            load_program(true);
        set_indices(5, {0, 1, 2});
        raster_batch_program();
        EXPECT_EQ(c.raw ? 1u : 0u, raws().size());
        EXPECT_EQ(c.raw ? 0 : 1, s_cpu_roads);
        // A batch kept off the raw path is counted under its own kind: mode 2 without a program
        // adds one to ffp_cpu and nothing to vp_cpu.
        EXPECT_EQ(c.raw || c.program ? 0u : 1u, raw_stats()->ffp_cpu);
        EXPECT_EQ(c.raw || !c.program ? 0u : 1u, raw_stats()->vp_cpu);
    }
}

TEST_F(RawDraw, FixedFunctionBlockFromTheShadow)
{
    write_positions(0, 3);
    // The pointer stays valid across rows because start clears the shadow in place, but the
    // registers have to be written again after each start.
    uint32_t *sh = nv2a_pb_exec_shadow();
    // Modes 0 and 2 are stored as given and 7 is stored as 0. Setting RECOMP_FFP_SKIN to 0 keeps
    // the stored mode 2 but makes the block composite-only, and RECOMP_FFP_MVP set to 1 turns
    // composite-only off even without skinning.
    const struct {
        uint32_t skin;
        const char *skin_env, *mvp_env;
        uint32_t stored, composite_only;
    } cases[] = {
        {0, nullptr, nullptr, 0, 1}, {0, nullptr, "1", 0, 0}, {2, nullptr, nullptr, 2, 0},
        {2, "0", nullptr, 2, 1},     {7, nullptr, nullptr, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "skin " << c.skin);
        unset_switches();
        if (c.skin_env)
            setenv("RECOMP_FFP_SKIN", c.skin_env, 1);
        if (c.mvp_env)
            setenv("RECOMP_FFP_MVP", c.mvp_env, 1);
        start(rec_default_policy());
        // Constant 0 is the first row of the composite, and constant 59 is the viewport offset,
        // whose z of 7 also becomes the draw's viewport_z.
        nv2a_vec4 c0 = {1, 2, 3, 4}, c59 = {5, 6, 7, 8};
        nv2a_vsh_set_constant(0, &c0);
        nv2a_vsh_set_constant(59, &c59);
        sh[0x328 >> 2] = c.skin;
        sh[0x314 >> 2] = 1;        // lighting, but no normal attribute
        // Two bits per light, lowest first: 0x9 is binary 10 01, so light 0 reads as 1 and light 1
        // as 2.
        sh[0x3BC >> 2] = 0x9;      // light 0 infinite, light 1 local
        sh[0x298 >> 2] = 0x14;     // both materials from the vertex colour
        const float amb = 0.25f;
        memcpy(&sh[0xA14 >> 2], &amb, 4);
        // Lights are 128 bytes apart. The block carries the range in the fourth component of the
        // light's ambient colour, where it is checked below.
        memcpy(&sh[(0x1000 + 128 + 0x24) >> 2], &amb, 4); // light 1 range
        // Sixteen bytes per stage and four per coordinate, so stage 1 T lands in texgen[1 x 4 +
        // 1], entry 5. The texture-matrix switches take four bytes per stage, which makes the next
        // write stage 2.
        sh[(0x3C0 + 16 + 4) >> 2] = 0x8511;                // stage 1 T: normal map
        sh[(0x420 + 8) >> 2] = 1;
        // The skinned rows need data in slot 1, and their projection is filled with 1.0
        // (0x3F800000), so projection[0][3] reads 1 there and not the composite's 4.
        if (c.skin == 2) {
            nv2a_pb_exec_state()->arrays[1] = {VERTS, 2, 2, STRIDE};
            for (uint32_t i = 0; i < 16; ++i)
                sh[(0x440 >> 2) + i] = 0x3F800000u;
        }
        set_indices(5, {0, 1, 2});
        raster_batch_program();
        const std::vector<rec_call> r = raws();
        ASSERT_EQ(1u, r.size());
        const nv2a_ffp_block &f = r[0].raw.ffp;
        EXPECT_EQ(c.stored, f.skin_mode);
        EXPECT_EQ(c.composite_only, f.composite_only);
        EXPECT_EQ(1.0f, f.composite[0][0]);
        EXPECT_EQ(4.0f, f.composite[0][3]);
        EXPECT_EQ(c.skin == 2 ? 1.0f : 4.0f, f.projection[0][3]); // composite when the projection is all zero
        EXPECT_EQ(8.0f, f.viewport_offset[3]);
        EXPECT_EQ(7.0f, r[0].raw.draw.viewport_z);
        EXPECT_EQ(0u, f.lighting);
        EXPECT_EQ(1u, f.light_mode[0]);
        EXPECT_EQ(2u, f.light_mode[1]);
        EXPECT_EQ(1u, f.ambient_from_vertex);
        EXPECT_EQ(1u, f.diffuse_from_vertex);
        EXPECT_EQ(0.25f, f.scene_ambient[1]);
        EXPECT_EQ(0.25f, f.lights[1].ambient[3]);
        EXPECT_EQ(0x8511u, f.texgen[5]);
        EXPECT_EQ(0u, f.texgen_needs_normal[1]);
        EXPECT_EQ(1u, f.texture_matrix_on[2]);
        // Reduces any non-null host pointer to one comparable value; the stream is bound for mode
        // 2 even when the switch disables skinning.
        EXPECT_EQ(c.skin == 2 ? (const void *)1 : nullptr, r[0].raw.draw.streams[1].host ? (const void *)1 : nullptr);
        // unset_switches removed RECOMP_CLIP_NEAR_Z, so this is the default.
        EXPECT_EQ(1u, r[0].raw.draw.clip_near_z);
    }
}

TEST_F(RawDraw, ProgramDraws)
{
    write_positions(0, 3);
    const struct {
        const char *name;
        bool program;
        uint32_t cxt_write;
        int fail;
        float w;
        int decline; // -1 raw
    } cases[] = {
        {"screen-space program", true, 0, 0, 1.0f, -1},
        {"ordinary program", true, 0, 0, 2.0f, -1},
        {"no final instruction", false, 0, 0, 2.0f, RAW_DECLINE_PROGRAM},
        {"writes constants", true, 1, 0, 2.0f, RAW_DECLINE_PROGRAM},
        {"first vertex fails", true, 0, 1, 2.0f, RAW_DECLINE_PROGRAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(rec_default_policy());
        load_program(c.program);
        // Has to follow load_program, which sets the flag to 0.
        nv2a_vsh_set_cxt_write(c.cxt_write);
        s_fail_transform = c.fail;
        s_first_w = c.w;
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        g->tex[0] = {};
        g->tex[0].valid = 1, g->tex[0].width = 64, g->tex[0].height = 32, g->tex[0].format = 0x06;
        g->current_attr[3][0] = 0.75f; // slot 3 has no size: its current value
        set_indices(5, {0, 1, 2});
        raster_batch_program();
        const std::vector<rec_call> r = raws();
        if (c.decline >= 0) {
            EXPECT_EQ(0u, r.size());
            EXPECT_EQ(1u, raw_stats()->declines[c.decline]);
            EXPECT_EQ(1u, raw_stats()->vp_cpu);
            continue;
        }
        ASSERT_EQ(1u, r.size());
        const nv2a_raw_draw &d = r[0].raw.draw;
        EXPECT_EQ(1u, d.kind);
        EXPECT_EQ(c.w, d.first_w);
        EXPECT_EQ(1u, d.program_length);
        EXPECT_EQ(0.75f, d.streams[3].constant[0]);
        EXPECT_EQ(nullptr, d.streams[3].host);
        EXPECT_EQ(64.0f, d.tex0_size[0]);
        EXPECT_EQ(32.0f, d.tex0_size[1]);
        EXPECT_NE(nullptr, (void *)d.extent);
        EXPECT_EQ(1u, raw_stats()->serial);
        EXPECT_EQ(c.w == 1.0f ? 1u : 0u, raw_stats()->vp_screen);
        // A screen-space program always asks for texturing; the other has no texture slot.
        EXPECT_EQ(c.w == 1.0f, r[0].has_texture);
    }
}

// The nth accepted fixed-function batch is checked for n = 0, 1, 2, 1000, 2000
// with RECOMP_GPU_XF_CHECK = 3.
TEST_F(RawDraw, ChecksAreSampled)
{
    setenv("RECOMP_GPU_XF_CHECK", "3", 1);
    rec_policy p = rec_default_policy();
    p.fill = exact_fill;
    start(p);
    write_positions(0, 3);
    set_indices(5, {0, 1, 2});
    std::vector<size_t> checked;
    // Runs just past 2000 so that both later sampling points are reached; the first three draws
    // use up the count of 3 and after that one in a thousand is checked.
    for (size_t i = 0; i < 2002; ++i) {
        const uint32_t before = raw_stats()->check_batches;
        raster_batch_program();
        if (raw_stats()->check_batches != before)
            checked.push_back(i);
        // Restarting only the recorder frees the copied draws while raw_stats keeps counting.
        // Calling start here would reset the batch count that decides the sampling.
        if (i % 256 == 0)
            rec_start(p); // drop the copies so far
    }
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 1000, 2000}), checked);
    EXPECT_EQ(5u, raw_stats()->check_batches);
    EXPECT_EQ(0u, raw_stats()->check_diff_batches);
    EXPECT_EQ(2002u, raw_stats()->ffp_batches);
}

TEST_F(RawDraw, ChecksFindOnlyRealDifferences)
{
    setenv("RECOMP_GPU_XF_CHECK", "1", 1);
    write_positions(0, 4);
    const struct {
        const char *name;
        bool accept, fill;
        void (*filler)(const nv2a_raw_draw *, nv2a_check_vertex *, uint32_t);
        uint32_t batches, diff_batches, diff_vertices, no_capture, declined;
    } cases[] = {
        {"exact capture", true, true, exact_fill, 1, 0, 0, 0, 0},
        {"one vertex off", true, true, perturbed_fill, 1, 1, 1, 0, 0},
        {"guest rewrites the vertices afterwards", true, true, scribbling_fill, 1, 0, 0, 0, 0},
        {"accepted, no capture", true, false, nullptr, 0, 0, 0, 1, 0},
        {"declines checked draws", false, false, nullptr, 0, 0, 0, 0, 1},
    };
    for (bool program : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (program ? " (program)" : " (fixed function)"));
            rec_policy p = rec_default_policy();
            p.accept_raw = c.accept;
            p.fill_check = c.fill;
            p.fill = c.filler;
            start(p);
            // Repairs the vertices that scribbling_fill overwrote in the row before.
            write_positions(0, 4);
            if (program)
                load_program(true);
            set_indices(8, {0, 1, 2, 3}); // the quad list's repeated indices are compared too
            raster_batch_program();
            const nv2a_raw_stats *s = raw_stats();
            EXPECT_EQ(c.batches, s->check_batches);
            EXPECT_EQ(c.diff_batches, s->check_diff_batches);
            // Reduced to yes or no, since the table states whether vertices differed and not how
            // many.
            EXPECT_EQ(c.diff_vertices, s->check_diff_vertices > 0 ? 1u : 0u);
            EXPECT_EQ(c.no_capture, s->check_no_capture);
            EXPECT_EQ(c.declined, s->declines[RAW_DECLINE_BACKEND]);
            // A back end that refuses a checked draw sends the batch to the CPU road, whereas one
            // that accepts without capturing still draws it raw.
            EXPECT_EQ(c.declined ? 1 : 0, s_cpu_roads);
            EXPECT_EQ(program ? c.batches : 0u, s->vp_checked_batches);
            // The check walks the six converted indices, not the four distinct vertices.
            if (c.batches)
                EXPECT_EQ(6u, s->check_vertices);
        }
    }
}

// The stream snapshot copies what the back end reads: a guest write after the
// draw does not change the comparison.
TEST_F(RawDraw, SnapshotRepointsStreams)
{
    write_positions(0, 3);
    nv2a_raw_draw d;
    memset(&d, 0, sizeof d);
    d.index_max = 2;
    d.streams[0].host = guest_world_host(VERTS);
    d.streams[0].span = 36;
    d.streams[4].host = guest_world_host(VERTS + 4);
    // An odd length, following a stream of 36 bytes that does not end on a multiple of 16, makes
    // the alignment test below meaningful.
    d.streams[4].span = 5;
    ASSERT_EQ(1, raw_check_snapshot(&d));
    EXPECT_NE((const void *)guest_world_host(VERTS), d.streams[0].host);
    EXPECT_EQ(0u, (uintptr_t)d.streams[4].host % 16);
    EXPECT_EQ(0, memcmp(d.streams[0].host, guest_world_host(VERTS), 36));
    EXPECT_EQ(0, memcmp(d.streams[4].host, guest_world_host(VERTS + 4), 5));
    EXPECT_EQ(nullptr, d.streams[1].host);
}

TEST_F(RawDraw, ExtentIsComputedOncePerDraw)
{
    write_positions(0, 4);
    load_program(true);
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->tex[0].format = 0x06, g->tex[0].width = 4, g->tex[0].height = 2; // swizzled: texels
    set_indices(6, {0, 1, 2, 3});
    raster_batch_program();
    ASSERT_EQ(1u, raws().size());
    nv2a_raw_draw d = raws()[0].raw.draw;
    float a[8], b[8];
    ASSERT_EQ(1, raw_extent(&d, a));
    // The second call must return the stored result: both counters below still show one request
    // and four vertices.
    ASSERT_EQ(1, raw_extent(&d, b));
    EXPECT_EQ(1u, raw_stats()->extent_requests);
    EXPECT_EQ(4u, raw_stats()->extent_vertices);
    // x = 2i + 1, y = 6i, u = 4i, v = 2 x 3i for i = 0..3.
    const float want[8] = {1, 7, 0, 18, 0, 12, 0, 18};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(want[i], a[i]) << i;
        EXPECT_EQ(want[i], b[i]) << i;
    }
    // Vertices behind the eye are left out; a failed transform ends the walk.
    raster_batch_program();
    // A new batch runs first so that the stored extent is not reused, and w changes only
    // afterwards so that the batch itself goes raw as usual. With no vertex left the call still
    // succeeds, and the minimum keeps its starting value of 1e30.
    s_first_w = 0.0005f;
    float c[8];
    ASSERT_EQ(1, raw_extent(&d, c));
    EXPECT_EQ(1e30f, c[0]);
    raster_batch_program();
    // Set after the batch, because a first vertex that fails would make the program draw decline.
    s_fail_transform = 1;
    EXPECT_EQ(0, raw_extent(&d, c));
}

} // namespace

namespace {

// Vertex-program checks follow their own count and interval; a slot without a
// guest offset stays empty, one with an unreadable span declines.
TEST_F(RawDraw, ProgramChecksAndStreams)
{
    // The count of 1 covers draw 0, and an interval of 5 adds draws 5 and 10 out of twelve. With
    // an interval of 0, or none set, no further draw in this run is checked.
    const struct {
        const char *every;
        std::vector<size_t> checked;
    } cases[] = {{"5", {0, 5, 10}}, {"0", {0}}, {nullptr, {0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.every ? c.every : "unset");
        setenv("RECOMP_GPU_XF_CHECK", "1", 1);
        if (c.every)
            setenv("RECOMP_GPU_XF_CHECK_EVERY", c.every, 1);
        else
            unsetenv("RECOMP_GPU_XF_CHECK_EVERY");
        rec_policy p = rec_default_policy();
        p.fill = exact_fill;
        start(p);
        write_positions(0, 3);
        load_program(true);
        set_indices(5, {0, 1, 2});
        std::vector<size_t> checked;
        for (size_t i = 0; i < 12; ++i) {
            const uint32_t before = raw_stats()->vp_checked_batches;
            raster_batch_program();
            if (raw_stats()->vp_checked_batches != before)
                checked.push_back(i);
        }
        EXPECT_EQ(c.checked, checked);
        EXPECT_EQ(0u, raw_stats()->vp_diff_batches);
    }
    unset_switches();
    // An offset of zero or a stride of zero leaves slot 7 without a stream and the draw still goes
    // raw. An unreadable address declines the program draw, although a fixed-function draw
    // tolerates one in slot 6.
    const struct {
        nv2a_vertex_attr attr;
        bool raw, host;
    } slots[] = {
        {{0, 2, 2, 8}, true, false},
        {{VERTS, 2, 2, 8}, true, true},
        {{VERTS, 2, 2, 0}, true, false},
        {{0x90000000u, 2, 2, 8}, false, false},
    };
    for (const auto &s : slots) {
        SCOPED_TRACE(testing::Message() << std::hex << s.attr.offset << " stride " << s.attr.stride);
        start(rec_default_policy());
        load_program(true);
        nv2a_pb_exec_state()->arrays[7] = s.attr;
        set_indices(5, {0, 1, 2});
        raster_batch_program();
        const std::vector<rec_call> r = raws();
        ASSERT_EQ(s.raw ? 1u : 0u, r.size());
        if (s.raw)
            EXPECT_EQ(s.host, r[0].raw.draw.streams[7].host != nullptr);
        else
            EXPECT_EQ(1u, raw_stats()->declines[RAW_DECLINE_SPAN]);
    }
}

} // namespace
