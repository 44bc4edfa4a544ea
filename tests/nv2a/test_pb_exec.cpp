// The method executor on the real guest address space: method-to-state tables,
// first-method defaults, collection between begin and end with its overflow
// rules, anti-aliasing and bytes-per-pixel tables, texture stages, the array
// dispatch tables against the range-check chain, register runs, the address
// rule judged on whole extents, the back-end table in use and the debug lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_sync.h"
#include "nv2a/nv2a_pb_scan.h"
#include "support/backend_recorder.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"

namespace {

// Feeds method words to the executor and reads back the state, shadow registers and counters they
// leave behind. Most tests call m, which sends a word on subchannel 0, then look through gpu for
// decoded fields and through reg for the raw word. The fixture maps guest memory once for the
// suite and resets the executor before each test, so state is built up within a test but not
// across tests. Switches come from the environment, so a test that changes one before sending
// methods resets the executor again. The last test sends words through the walker instead.
const uint32_t VA = XBOX_CONTIG_VA;
// An offset inside the contiguous window; walk adds the window's base to get the address.
const uint32_t PB_BASE = 0x01000000u;

// These are removed before each test so that settings in the caller's environment cannot change a
// result. RECOMP_PB_EXEC is missing from the list because SetUp sets it to 1.
const char *const k_switches[] = {"RECOMP_PB_DATARUN",     "RECOMP_PB_DATARUN_CHECK", "RECOMP_PB_DISPATCH_CHECK",
                                  "RECOMP_PB_DISPATCH_OLD", "RECOMP_PB_REGRUN",        "RECOMP_PB_EXEC_VERBOSE",
                                  "RECOMP_PB_SUBCH_LOG",   "RECOMP_FRAME_TRACE_METHODS", "RECOMP_SWIZZLED_RT",
                                  "RECOMP_PEEK",           "RECOMP_PEEK_CHAIN"};

void clear_switches(void)
{
    for (const char *s : k_switches)
        unsetenv(s);
}

void m(uint32_t method, uint32_t data) { nv2a_pb_exec_method(0, method, data); }
nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }
// The shadow holds one word per method, and methods are byte addresses in steps of 4, hence the
// division.
uint32_t reg(uint32_t method) { return nv2a_pb_exec_shadow()[method / 4]; }

class PbExec : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
    }
    static void TearDownTestSuite()
    {
        clear_switches();
        unsetenv("RECOMP_PB_EXEC");
        nv2a_pb_scan_reset();
        nv2a_pb_exec_reset();
        nv2a_backend_register(nullptr);
        pb_guest_stop();
    }
    void SetUp() override
    {
        // The environment is put in order before the executor is reset, so the reset sees the
        // values this test is meant to run with.
        clear_switches();
        setenv("RECOMP_PB_EXEC", "1", 1);
        nv2a_pb_scan_set_sink(nullptr);
        nv2a_pb_scan_reset();
        nv2a_pb_exec_reset();
    }
    // Walks the builder's words as one segment through the real walker and executor.
    static void walk(const pb_builder &b)
    {
        // The words must be in guest memory before the walk, since the segment is passed as a
        // start and an end address and not as data.
        pb_guest_write(b);
        nv2a_pb_scan_segment(VA + b.base, VA + pb_here(b));
    }
};

// ---- Method-to-state tables ----------------------------------------------------------------------

TEST_F(PbExec, DirectMethodsSetTheirDecodedFields)
{
    struct row {
        uint32_t method, value;
        // A pointer to member lets one loop check many fields, as long as each is a uint32_t. The
        // float fields are checked separately below.
        uint32_t nv2a_gpu_state::*field;
        uint32_t want;
    };
    // Only the first row decodes to something other than its raw word: 0x20C carries the colour
    // pitch in its low half, so 0x0A000500 gives 0x500. The upper half is the depth pitch.
    const row rows[] = {
        {0x20C, 0x0A000500, &nv2a_gpu_state::color_pitch, 0x500},
        {0x210, 0x00123000, &nv2a_gpu_state::color_offset, 0x00123000},
        {0x214, 0x00456000, &nv2a_gpu_state::zeta_offset, 0x00456000},
        {0x29C, 0x0801, &nv2a_gpu_state::fog_mode, 0x0801},
        {0x2A4, 1, &nv2a_gpu_state::fog_enable, 1},
        {0x2A8, 0x00808080, &nv2a_gpu_state::fog_color, 0x00808080},
        {0x300, 1, &nv2a_gpu_state::alpha_test_enable, 1},
        {0x304, 1, &nv2a_gpu_state::blend_enable, 1},
        {0x30C, 1, &nv2a_gpu_state::depth_test_enable, 1},
        {0x33C, 0x204, &nv2a_gpu_state::alpha_func, 0x204},
        {0x340, 0x80, &nv2a_gpu_state::alpha_ref, 0x80},
        {0x344, 0x302, &nv2a_gpu_state::blend_src, 0x302},
        {0x348, 0x303, &nv2a_gpu_state::blend_dst, 0x303},
        {0x34C, 0x11223344, &nv2a_gpu_state::blend_color, 0x11223344},
        {0x350, 0x8006, &nv2a_gpu_state::blend_equation, 0x8006},
        {0x354, 0x203, &nv2a_gpu_state::depth_func, 0x203},
        {0x358, 0x01000101, &nv2a_gpu_state::color_mask, 0x01000101},
        {0x35C, 1, &nv2a_gpu_state::depth_mask, 1},
        {0x17CC, 1, &nv2a_gpu_state::pass_count_enable, 1},
        {0x17F8, 0xF00F, &nv2a_gpu_state::tex_kill, 0xF00F},
        {0x1D8C, 0xFFFFFF00, &nv2a_gpu_state::zeta_clear, 0xFFFFFF00},
        {0x1D90, 0xFF204060, &nv2a_gpu_state::color_clear, 0xFF204060},
        {0x1D98, 0x027F0000, &nv2a_gpu_state::clear_rect_h, 0x027F0000},
        {0x1D9C, 0x01DF0000, &nv2a_gpu_state::clear_rect_v, 0x01DF0000},
        {0x1E94, 3, &nv2a_gpu_state::xf_mode, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.method);
        m(r.method, r.value);
        EXPECT_EQ(r.want, gpu().*r.field);
        EXPECT_EQ(r.value, reg(r.method)) << "every subchannel-0 word is shadowed";
        EXPECT_FALSE(nv2a_pb_exec_mirror_only(r.method)) << "a method with a handler is never mirror-only";
    }
    // Two bits, one for each of the two clear-rectangle words sent above.
    EXPECT_EQ(3u, gpu().clear_rect_flags);
    m(0x9C0, pb_u(0.25f));
    m(0x9C4, pb_u(-2.0f));
    EXPECT_EQ(0.25f, gpu().fog_bias);
    EXPECT_EQ(-2.0f, gpu().fog_scale);
    for (uint32_t e = 0; e < 16; ++e)
        m(0x680 + 4 * e, pb_u(1.5f * e));
    EXPECT_EQ(1u, gpu().composite_dirty);
    // Element 13 is method 0x6B4 and must read back as the float 19.5, which shows that the words
    // are taken as float bits in order.
    EXPECT_EQ(1.5f * 13, gpu().composite[13]);
}

TEST_F(PbExec, CombinerWordsFromEveryFamily)
{
    // Each family fills a run of the 54 combiner words from its first_word on. The third word of
    // 0x1E40, method 0x1E48, lands in word 18.
    const struct {
        uint32_t method, count, first_word;
    } families[] = {
        {0xAC0, 8, 0},  {0x260, 8, 8},  {0x1E40, 8, 16}, {0xAA0, 8, 24}, {0xA60, 8, 32},
        {0xA80, 8, 40}, {0x288, 2, 48}, {0x1E20, 2, 50}, {0x1E60, 1, 52}, {0x1E70, 1, 53},
    };
    // The offset makes each of the 54 values distinct and nonzero, so a swapped or missing word
    // cannot pass.
    uint32_t value = 0x1000;
    for (const auto &f : families)
        for (uint32_t i = 0; i < f.count; ++i)
            m(f.method + 4 * i, value + f.first_word + i);
    for (uint32_t w = 0; w < 54; ++w)
        EXPECT_EQ(value + w, gpu().combiners.w[w]) << "combiner word " << w;
    EXPECT_EQ(1u, gpu().combiner_control_seen);
}

TEST_F(PbExec, ArrayTablesMatchTheMethodRanges)
{
    const struct {
        uint32_t lo, hi;
        int kind;
        // When this is false the reported index is 0 over the whole range. When true it counts
        // words from lo, so 0xA24 is kind 7 with index 1.
        bool indexed;
    } kinds[] = {
        {0x260, 0x27C, 1, true},    {0xAC0, 0xADC, 2, true},    {0x1E40, 0x1E5C, 3, true},
        {0xAA0, 0xABC, 4, true},    {0xA60, 0xA7C, 5, true},    {0xA80, 0xA9C, 6, true},
        {0xA20, 0xA2C, 7, true},    {0xAF0, 0xAFC, 8, true},    {0x9D0, 0x9DC, 9, true},
        {0xA50, 0xA5C, 10, true},   {0xB00, 0xB7C, 11, false},  {0xB80, 0xBFC, 12, false},
        {0x1B00, 0x1BFC, 13, false}, {0x1720, 0x175C, 14, true}, {0x1760, 0x179C, 15, true},
    };
    // 2048 entries cover the methods 0 to 0x1FFC. Those outside the listed ranges keep kind 0 and
    // index 0, so a range that is too wide fails as well as one that is too narrow.
    int want_kind[2048] = {};
    uint32_t want_idx[2048] = {};
    for (const auto &k : kinds)
        for (uint32_t mm = k.lo; mm <= k.hi; mm += 4) {
            want_kind[mm / 4] = k.kind;
            want_idx[mm / 4] = k.indexed ? (mm - k.lo) / 4 : 0;
        }
    for (uint32_t i = 0; i < 2048; ++i) {
        // Starting at 99 shows that both lookups write the index even when the method has no kind.
        uint32_t ti = 99, ci = 99;
        const int tk = nv2a_pb_exec_method_kind(i * 4, &ti);
        const int ck = nv2a_pb_exec_chain_kind(i * 4, &ci);
        ASSERT_EQ(want_kind[i], tk) << std::hex << i * 4;
        ASSERT_EQ(want_idx[i], ti) << std::hex << i * 4;
        ASSERT_EQ(tk, ck);
        ASSERT_EQ(ti, ci);
    }
}

TEST_F(PbExec, VertexArraysDecodeFormatAndResolveOffsets)
{
    // An offset at or above the allocator's mark is taken as a guest address and left as it is,
    // which keeps the sums below simple.
    const uint32_t off = 0x00300000; // a guest address above the contiguous high-water mark
    ASSERT_GT(off, xbox_ContiguousAllocatedBytes());
    // The format word holds the type in bits 0 to 3, the size in bits 4 to 7 and the stride from
    // bit 8. 0x0C32 is type 2, size 3, stride 12, and 0xFF16 has the largest stride, 255.
    const struct {
        uint32_t slot, format, type, size, stride;
    } rows[] = {
        {0, 0x0C32, 2, 3, 12}, {3, 0x1474, 4, 3, 0x14}, {7, 0xFF16, 6, 1, 0xFF}, {15, 0x0042, 2, 4, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.slot);
        // Adding the slot number gives each array its own offset, so a write to the wrong slot
        // shows up.
        m(0x1720 + 4 * r.slot, off + r.slot);
        m(0x1760 + 4 * r.slot, r.format);
        const nv2a_vertex_attr &a = gpu().arrays[r.slot];
        EXPECT_EQ(r.type, a.type);
        EXPECT_EQ(r.size, a.size) << "size 7 reads as 3";
        EXPECT_EQ(r.stride, a.stride);
        EXPECT_EQ(off + r.slot, a.offset);
    }
    // A physical offset (below the allocator's high-water mark) lands in the contiguous window.
    const uint32_t mark = xbox_ContiguousAllocatedBytes();
    ASSERT_GT(mark, 0u);
    m(0x1724, mark - 0x100);
    EXPECT_EQ(VA + mark - 0x100, gpu().arrays[1].offset);
}

// ---- First-method defaults ---------------------------------------------------------------------

TEST_F(PbExec, FirstMethodSetsTheDefaults)
{
    EXPECT_EQ(0u, gpu().color_mask) << "nothing before the first method";
    m(0x1D6C, 0x1234); // any method
    EXPECT_EQ(1.0f, gpu().aa_x);
    EXPECT_EQ(1.0f, gpu().aa_y);
    EXPECT_EQ(0x01010101u, gpu().color_mask);
    const struct {
        uint32_t method, value;
    } shadow[] = {{0x360, 0xFF}, {0x364, 0x207}, {0x36C, 0xFF}, {0x370, 0x1E00}, {0x374, 0x1E00}, {0x378, 0x1E00}};
    for (const auto &s : shadow)
        EXPECT_EQ(s.value, reg(s.method)) << std::hex << s.method;
    for (int a = 0; a < 16; ++a)
        EXPECT_EQ(1.0f, gpu().current_attr[a][3]) << a;
    // The bounds start inverted, so the first vertex replaces both ends and an empty range can be
    // told by its minimum lying above its maximum.
    EXPECT_EQ(1e30f, gpu().x_min);
    EXPECT_EQ(-1e30f, gpu().x_max);
    EXPECT_EQ(1e30f, gpu().y_min);
    EXPECT_EQ(-1e30f, gpu().y_max);
    // Defaults come through the render-state record.
    nv2a_render_state r;
    // The record is built from the shadowed stencil words, so the defaults must be in the shadow
    // and not just in decoded fields.
    current_render_state(&r);
    EXPECT_EQ(0x207u, r.stencil_func);
    EXPECT_EQ(0xFFu, r.stencil_func_mask);
    EXPECT_EQ(0xFFu, r.stencil_write_mask);
    EXPECT_EQ(0x1E00u, r.stencil_zpass);
    EXPECT_EQ(0x01010101u, r.color_mask);
    // The first method's own word wins over nothing: a later default never overwrites.
    m(0x364, 0x203);
    // A further method must not apply the defaults again; otherwise 0x364 would fall back to
    // 0x207.
    m(0x1D6C, 0);
    EXPECT_EQ(0x203u, reg(0x364));
}

// ---- Begin/end collection and its overflow rules -------------------------------------------------

TEST_F(PbExec, IndicesAndInlineWordsOnlyInsideAPrimitive)
{
    // No begin has been sent, so the four kinds of vertex word are dropped and the counts stay 0.
    m(0x1800, 0x00020001);
    m(0x1808, 5);
    m(0x1810, 0x0100000A);
    m(0x1818, 77);
    EXPECT_EQ(0u, gpu().index_count);
    EXPECT_EQ(0u, gpu().inline_count);
    m(0x17FC, 5);
    // A packed pair is read low half first, so this adds index 1 and then index 2.
    m(0x1800, 0x00020001);
    m(0x1808, 5);
    // The top byte holds the count minus one and the rest the start, so 2 and 0x0A give 10, 11 and
    // 12.
    m(0x1810, 0x0200000A); // start 10, count 3
    m(0x1818, 77);
    const uint32_t want[] = {1, 2, 5, 10, 11, 12};
    ASSERT_EQ(6u, gpu().index_count);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(want[i], gpu().index_list[i]);
    EXPECT_EQ(1u, gpu().inline_count);
    // Kept so the checks below compare with the count before the end. The first end finds both
    // indices and an inline word, the second indices alone.
    const uint32_t draws = gpu().draw_count;
    m(0x17FC, 0);
    EXPECT_EQ(draws, gpu().draw_count) << "inline words take the draw; one word holds no vertex";
    EXPECT_EQ(0u, gpu().primitive);
    EXPECT_EQ(0u, gpu().index_count);
    EXPECT_EQ(0u, gpu().inline_count);
    // Indices alone: the end hands the primitive to the draw code.
    m(0x17FC, 5);
    m(0x1808, 7);
    m(0x1808, 8);
    m(0x1808, 9);
    m(0x17FC, 0);
    EXPECT_EQ(draws + 1, gpu().draw_count) << "the end hands the primitive to the draw code";
    EXPECT_EQ(0u, gpu().index_count);
    // An empty primitive draws nothing.
    m(0x17FC, 6);
    m(0x17FC, 0);
    EXPECT_EQ(draws + 1, gpu().draw_count);
}

TEST_F(PbExec, OverflowRules)
{
    m(0x17FC, 5);
    // An index pair that would overflow by one entry is dropped whole.
    gpu().index_count = 0xFFFF;
    // The list holds 0x10000 entries. With one place left the pair does not fit, and taking half
    // of it would shift the indices that follow.
    m(0x1800, 0x00020001);
    EXPECT_EQ(0xFFFFu, gpu().index_count);
    // A single index still fits the last place, while the next one is dropped without an error.
    m(0x1808, 9);
    EXPECT_EQ(0x10000u, gpu().index_count);
    m(0x1808, 10);
    EXPECT_EQ(0x10000u, gpu().index_count);
    EXPECT_EQ(9u, gpu().index_list[0xFFFF]);
    // DRAW_ARRAYS with count field 0xFF appends 256 indices.
    gpu().index_count = 0;
    // The count field 0xFF means 256, the most that one word can ask for, so the indices run from
    // 0x100 to 0x1FF.
    m(0x1810, 0xFF000100);
    ASSERT_EQ(256u, gpu().index_count);
    EXPECT_EQ(0x100u, gpu().index_list[0]);
    EXPECT_EQ(0x1FFu, gpu().index_list[255]);
    // ... until the list is full.
    gpu().index_count = 0xFFF0;
    // Sixteen places are left, so the first 16 indices, 0 to 0xF, are kept and the rest dropped.
    // Unlike a pair, a range may be cut short.
    m(0x1810, 0xFF000000);
    EXPECT_EQ(0x10000u, gpu().index_count);
    EXPECT_EQ(0xFu, gpu().index_list[0xFFFF]);
    // Inline words stop at 0x10000.
    gpu().inline_count = 0xFFFF;
    m(0x1818, 1);
    m(0x1818, 2);
    EXPECT_EQ(0x10000u, gpu().inline_count);
    EXPECT_EQ(1u, gpu().inline_buf[0xFFFF]);
    // Immediate vertices: 1024 of 64 words fit, the 1025th is dropped.
    m(0x17FC, 0);
    m(0x17FC, 5);
    for (int i = 0; i < 1025; ++i) {
        m(0x1518, pb_u((float)i));
        m(0x151C, 0);
        m(0x1520, 0);
        // The fourth component is what emits the vertex, so each pass of the loop adds one.
        m(0x1524, pb_u(1.0f));
    }
    EXPECT_EQ(1024u, gpu().immediate_count);
    // A vertex takes 64 words, so 1024 of them fill the buffer's 0x10000 words. The last slot
    // still holding 1023 shows that the dropped vertex did not overwrite it.
    EXPECT_EQ(1023.0f, pb_f(gpu().inline_buf[64 * 1023]));
}

TEST_F(PbExec, ImmediateVertexForms)
{
    m(0x17FC, 5);
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> words;
        // The attribute number is part of the method: the two-float form steps by 8 per attribute,
        // the short-pair and byte forms by 4, and the four-float form by 16.
        uint32_t attr;
        // Short forms leave z at 0 and w at 1. Shorts are sign-extended, so 0xFFFE0003 gives 3 and
        // -2, while bytes are divided by 255 and start at the low one, so 0x7F becomes x.
        float want[4];
        // Writing attribute 0 completes a vertex in whichever form is used; the other attributes
        // just become current for the next vertex.
        bool emits;
    } rows[] = {
        {{{0x1500, pb_u(1)}, {0x1504, pb_u(2)}, {0x1508, pb_u(3)}}, 0, {1, 2, 3, 1}, true},
        {{{0x1518, pb_u(4)}, {0x151C, pb_u(5)}, {0x1520, pb_u(6)}, {0x1524, pb_u(7)}}, 0, {4, 5, 6, 7}, true},
        {{{0x1880 + 8 * 3, pb_u(8)}, {0x1884 + 8 * 3, pb_u(9)}}, 3, {8, 9, 0, 1}, false},
        {{{0x1880, pb_u(8)}, {0x1884, pb_u(9)}}, 0, {8, 9, 0, 1}, true},
        {{{0x1900 + 4 * 2, 0xFFFE0003}}, 2, {3, -2, 0, 1}, false},
        {{{0x1940 + 4 * 4, 0xFF00337F}}, 4, {127 / 255.0f, 0x33 / 255.0f, 0, 1}, false},
        {{{0x1980 + 8 * 9, 0x0002FFFF}, {0x1984 + 8 * 9, 0x80007FFF}}, 9, {-1, 2, 32767, -32768}, false},
        {{{0x1A00 + 16 * 15, pb_u(1)}, {0x1A04 + 16 * 15, pb_u(2)}, {0x1A08 + 16 * 15, pb_u(3)},
          {0x1A0C + 16 * 15, pb_u(4)}},
         15, {1, 2, 3, 4}, false},
        {{{0x1A00, pb_u(-1)}, {0x1A04, pb_u(-2)}, {0x1A08, pb_u(-3)}, {0x1A0C, pb_u(-4)}}, 0, {-1, -2, -3, -4}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.words[0].first);
        const uint32_t before = gpu().immediate_count;
        // Cleared for each row so that the check below sees just the bit of the attribute this row
        // writes.
        gpu().attr_mask = 0;
        for (size_t i = 0; i < r.words.size(); ++i) {
            m(r.words[i].first, r.words[i].second);
            if (i + 1 < r.words.size())
                EXPECT_EQ(before, gpu().immediate_count) << "only the last component emits";
        }
        for (int c = 0; c < 4; ++c)
            EXPECT_FLOAT_EQ(r.want[c], gpu().current_attr[r.attr][c]) << c;
        EXPECT_EQ(1u << r.attr, gpu().attr_mask);
        EXPECT_EQ(before + (r.emits ? 1 : 0), gpu().immediate_count);
        // The 256 bytes are 16 attributes of 4 floats, the 64 words of one emitted vertex.
        if (r.emits) // all 16 attributes are copied
            EXPECT_EQ(0, memcmp(gpu().current_attr, &gpu().inline_buf[64 * before], 256));
    }
    // The fourth component of attribute 0 outside a primitive emits nothing.
    m(0x17FC, 0);
    m(0x1524, pb_u(1));
    EXPECT_EQ(0u, gpu().immediate_count);
}

// ---- Surface: anti-aliasing, clip and bytes per pixel ---------------------------------------------

TEST_F(PbExec, AntiAliasingScalesTheClip)
{
    // Field 1 doubles the width and field 2 doubles both sides. The rows for 3 and 0xF show that
    // other nonzero values are treated like 1.
    const struct {
        uint32_t aa_field;
        float sx, sy;
    } rows[] = {{0, 1, 1}, {1, 2, 1}, {2, 2, 2}, {3, 2, 1}, {0xF, 2, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.aa_field);
        // Clip words hold the size in the upper half and the origin in the lower. Doubled, 640 at
        // 8 becomes 1280 at 16.
        m(0x200, 640u << 16 | 8);
        m(0x204, 480u << 16 | 4);
        m(0x208, r.aa_field << 12 | 0x128);
        EXPECT_EQ(r.sx, gpu().aa_x);
        EXPECT_EQ(r.sy, gpu().aa_y);
        EXPECT_EQ((uint32_t)(8 * r.sx), gpu().clip_x);
        EXPECT_EQ((uint32_t)(640 * r.sx), gpu().clip_w);
        EXPECT_EQ((uint32_t)(4 * r.sy), gpu().clip_y);
        EXPECT_EQ((uint32_t)(480 * r.sy), gpu().clip_h);
        nv2a_surface_desc s;
        current_surface(&s);
        EXPECT_EQ(r.sx > 1.5f ? 2u : 1u, s.aa_x);
        EXPECT_EQ(r.sy > 1.5f ? 2u : 1u, s.aa_y);
        EXPECT_EQ(gpu().clip_w, s.width);
    }
    // The clip words may come after the format: recomputed either way.
    m(0x208, 0x2128);
    // The format is already in place and the clip arrives later, so the scale must be applied on
    // this write too: 100 x 2 = 200.
    m(0x200, 100u << 16);
    EXPECT_EQ(200u, gpu().clip_w);
}

TEST_F(PbExec, BytesPerPixelFromTheFormat)
{
    m(0x200, 640u << 16);
    // 1920 over a width of 640 is 3, a value no known format gives, so a result of 3 can come only
    // from the fallback division.
    m(0x20C, 1920);
    for (uint32_t f = 0; f < 16; ++f) {
        m(0x208, 0x120 | f);
        uint32_t want;
        if ((f >= 1 && f <= 3) || f == 10)
            want = 2;
        else if (f >= 4 && f <= 8)
            want = 4;
        else if (f == 9)
            want = 1;
        else
            want = 1920 / 640;
        EXPECT_EQ(want, nv2a_surface_bpp()) << f;
        nv2a_surface_desc s;
        current_surface(&s);
        EXPECT_EQ(want, s.bytes_per_pixel) << f;
    }
    m(0x200, 0);
    // Format 0 falls back to pitch over width, and with the width at 0 the division has to be
    // avoided.
    m(0x208, 0x120);
    EXPECT_EQ(0u, nv2a_surface_bpp()) << "no width: 0";
}

// ---- Texture stages ----------------------------------------------------------------------------

TEST_F(PbExec, TextureStageWordsAndValidity)
{
    const uint32_t texels = 0x00400000; // guest address above the high-water mark, in RAM
    ASSERT_GT(texels, xbox_ContiguousAllocatedBytes());
    // Stage 2, swizzled A8R8G8B8 256 x 64 with 9 levels, cube, border source.
    const uint32_t s = 0x1B00 + 0x40 * 2;
    // The sizes are powers of two: 8 gives a width of 256 and 6 a height of 64. Bits 2 and 3 are
    // the cube and border flags, and the format code sits from bit 8.
    m(s + 0x04, 6u << 24 | 8u << 20 | 9u << 16 | 0x06u << 8 | 1u << 3 | 1u << 2);
    EXPECT_FALSE(gpu().tex[2].valid) << "no address yet";
    m(s + 0x00, texels);
    const nv2a_tex_stage &t = gpu().tex[2];
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(texels, t.texel_addr);
    EXPECT_EQ(256u, t.width);
    EXPECT_EQ(64u, t.height);
    EXPECT_EQ(9u, t.levels);
    EXPECT_EQ(0x06u, t.format);
    EXPECT_EQ(1u, t.cube);
    EXPECT_EQ(1u, t.border_source);
    // The low byte is the u mode and the next one v, so 0x0302 gives 2 and 3.
    m(s + 0x08, 0x0302);
    EXPECT_EQ(2u, t.wrap_u);
    EXPECT_EQ(3u, t.wrap_v);
    m(s + 0x14, 0x02060000);
    EXPECT_EQ(0x02060000u, t.filter);
    m(s + 0x24, 0xFF00FF00);
    EXPECT_EQ(0xFF00FF00u, t.border);
    // The low six bits of this word are not part of the address, so the 0x3F has to disappear from
    // the result.
    m(s + 0x20, texels + 0x10000 + 0x3F);
    EXPECT_EQ(texels + 0x10000, t.palette_addr);
    // Linear formats take the image rectangle and need a pitch.
    m(s + 0x04, 0x12u << 8);
    // Width is in the upper half and height in the lower. The power-of-two fields of the format
    // word are 0 here and play no part.
    m(s + 0x1C, 640u << 16 | 480);
    EXPECT_EQ(640u, t.width);
    EXPECT_EQ(480u, t.height);
    EXPECT_FALSE(t.valid) << "linear without a pitch";
    // The pitch is in the upper half of its word, and with it the stage becomes valid without the
    // address being sent again.
    m(s + 0x10, 2560u << 16);
    EXPECT_EQ(2560u, t.pitch);
    EXPECT_TRUE(t.valid);
    // Descriptor from the stage.
    nv2a_texture_desc d;
    backend_texture(2, &d);
    EXPECT_EQ(texels, d.texel_addr);
    EXPECT_EQ(1u, d.levels) << "a linear format keeps one level";
    EXPECT_EQ(0u, d.palette_addr) << "a palette only for format 0x0B";
    // Stage 0's words are kept for the report.
    m(0x1B0C, 0x40000000);
    m(0x1B3C, 7);
    uint32_t seen = 0;
    const uint32_t *w = nv2a_pb_exec_tex0_words(&seen);
    // One bit per word of the stage: offset 0x0C is word 3 and offset 0x3C is word 15.
    EXPECT_EQ((1u << 3) | (1u << 15), seen);
    EXPECT_EQ(0x40000000u, w[3]);
    EXPECT_EQ(7u, w[15]);
    for (uint32_t mm = 0x1B00; mm < 0x1C00; mm += 4)
        EXPECT_FALSE(nv2a_pb_exec_mirror_only(mm));
}

// ---- Register runs and mirror-only methods -----------------------------------------------------------

TEST_F(PbExec, RegisterRunsTakeOnlyMirrorOnlyMethods)
{
    const uint32_t words[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0u, nv2a_pb_exec_reg_run(0, 0x308, words, 2)) << "nothing is mirror-only before it was seen";
    // A method qualifies for runs only after it has come through singly once and was found to have
    // no handler.
    m(0x308, 9);  // cull enable: only shadowed
    m(0x310, 9);  // dither
    m(0x1D6C, 9); // semaphore offset
    EXPECT_TRUE(nv2a_pb_exec_mirror_only(0x308));
    EXPECT_TRUE(nv2a_pb_exec_mirror_only(0x310));
    EXPECT_FALSE(nv2a_pb_exec_mirror_only(0x30C)) << "depth test has a handler";
    // 0x308 is mirror-only, 0x30C has a handler: the run stops there.
    EXPECT_EQ(1u, nv2a_pb_exec_reg_run(0, 0x308, words, 3));
    // The accepted word must reach the shadow just as a single method would, replacing the 9 from
    // before.
    EXPECT_EQ(1u, reg(0x308));
    EXPECT_EQ(0u, nv2a_pb_exec_reg_run(1, 0x308, words, 3)) << "other subchannels decline";
    // The semaphore release is never mirror-only.
    m(0x1D70, 1);
    EXPECT_FALSE(nv2a_pb_exec_mirror_only(0x1D70));
    // Runs stop below 0x2000.
    m(0x1FFC, 1);
    EXPECT_TRUE(nv2a_pb_exec_mirror_only(0x1FFC));
    // The second word would fall on 0x2000, so one is taken and the caller has to deal with the
    // rest.
    EXPECT_EQ(1u, nv2a_pb_exec_reg_run(0, 0x1FFC, words, 2));
    const nv2a_exec_totals t = nv2a_pb_exec_totals();
    // One word from the run at 0x308 and one at 0x1FFC. The declined runs add nothing.
    EXPECT_EQ(2u, t.reg_run_words);
    uint32_t n = 0;
    const nv2a_unhandled_entry *e = nv2a_pb_exec_unhandled_sorted(&n);
    ASSERT_GE(n, 4u);
    EXPECT_EQ(0x308u, e[0].method) << "sorted by falling count";
    // The single method counts once and the run once more, so words taken in a run still appear in
    // the unhandled statistics. The last value is the run's 1.
    EXPECT_EQ(2u, e[0].count);
    EXPECT_EQ(1u, e[0].last);
    // Other subchannels are unhandled and never shadowed.
    const uint32_t shadow0 = reg(0x200);
    nv2a_pb_exec_method(3, 0x200, 0x12345678);
    EXPECT_EQ(shadow0, reg(0x200));
    // The totals were copied before the subchannel 3 word was sent, so the difference of one is
    // that word.
    EXPECT_EQ(t.unhandled_words + 1, nv2a_pb_exec_totals().unhandled_words);
}

TEST_F(PbExec, RegisterRunsOffWithTheSwitch)
{
    setenv("RECOMP_PB_REGRUN", "0", 1);
    // The executor is reset again after the switch is set, as the fixture had already reset it
    // without one.
    nv2a_pb_exec_reset();
    // This makes 0x308 eligible, so the refusals below are due to the switch and not to a method
    // that was never seen.
    m(0x308, 1);
    const uint32_t words[2] = {1, 2};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0u, nv2a_pb_exec_reg_run(0, 0x308, words, 2));
    EXPECT_EQ(0u, nv2a_pb_exec_reg_run(0, 0x308, words, 2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("[PB] register runs: word by word (RECOMP_PB_REGRUN=0)\n", err) << "printed once";
}

TEST_F(PbExec, TransformRunsDeclineAcrossTheirBounds)
{
    const std::vector<uint32_t> w(40, 7);
    // Nine words from 0xB60 put the last at 0xB80, which belongs to the next array. The eight-word
    // run further down ends at 0xB7C and is accepted.
    EXPECT_EQ(0, nv2a_pb_exec_vsh_run(0, 0xB60, 1, w.data(), 9)) << "crosses from 0xB7C to 0xB80";
    EXPECT_EQ(0, nv2a_pb_exec_vsh_run(0, 0xBE0, 1, w.data(), 9)) << "reaches 0xC00";
    EXPECT_EQ(0, nv2a_pb_exec_vsh_run(2, 0xB00, 1, w.data(), 4)) << "another subchannel";
    EXPECT_EQ(1, nv2a_pb_exec_vsh_run(0, 0xB60, 1, w.data(), 8));
    EXPECT_EQ(7u, reg(0xB7C));
    EXPECT_EQ(1, nv2a_pb_exec_vsh_run(0, 0xBFC, 0, w.data(), 40)) << "non-increasing stays on one method";
    // 32 words from 0xB80 end exactly at 0xBFC, the longest run this range allows.
    EXPECT_EQ(1, nv2a_pb_exec_vsh_run(0, 0xB80, 1, w.data(), 32));
    nv2a_pb_exec_set_frame_trace(1);
    EXPECT_EQ(0, nv2a_pb_exec_vsh_run(0, 0xB80, 1, w.data(), 4)) << "runs are off while a frame trace records";
    // Opening a primitive first means the data run below can fail only because of the trace.
    m(0x17FC, 5);
    EXPECT_EQ(0, nv2a_pb_exec_data_run(0, 0x1808, w.data(), 4));
    EXPECT_EQ(0u, nv2a_pb_exec_reg_run(0, 0x1808, w.data(), 4));
    nv2a_pb_exec_set_frame_trace(0);
    // The same call that was refused a moment ago now passes, so the trace had not switched runs
    // off for good.
    EXPECT_EQ(1, nv2a_pb_exec_data_run(0, 0x1808, w.data(), 4));
    m(0x17FC, 0);
    EXPECT_EQ(0, nv2a_pb_exec_data_run(0, 0x1808, w.data(), 4)) << "outside a primitive";
    EXPECT_EQ(0, nv2a_pb_exec_data_run(0, 0x1810, w.data(), 4)) << "not a data-run method";
}

// ---- Addresses: whole extents in 64 bits ---------------------------------------------------------

TEST_F(PbExec, AddressRuleJudgesTheWholeExtent)
{
    const uint32_t mark = xbox_ContiguousAllocatedBytes();
    ASSERT_GT(g_xbox_stack_size, 0u);
    const uint32_t below_stack = g_xbox_stack_base - 0x100;
    // If this address were below the allocator's mark it would be physical in any case, and the
    // stack rule would not be tested.
    ASSERT_GE(below_stack, mark);
    // One word before the stack is a guest address; an extent that runs into the stack is physical.
    EXPECT_EQ(below_stack, nv2a_resolve_addr(below_stack));
    // The extent ends exactly at the stack base, which is still allowed because the end is
    // exclusive. One byte more turns the whole extent physical.
    EXPECT_EQ(below_stack, nv2a_resolve_span(below_stack, 0x100));
    EXPECT_EQ(VA + below_stack, nv2a_resolve_span(below_stack, 0x101));
    // An extent whose end is beyond 4 GiB in 64 bits (it would wrap to a small end in 32).
    const uint32_t low = 0x00400000;
    ASSERT_GE(low, mark);
    EXPECT_EQ(low, nv2a_resolve_span(low, 0x1000));
    // The true end is 2^32 + 0x10. Cut to 32 bits it would be 0x10 and look as if it fitted.
    EXPECT_EQ(VA + low, nv2a_resolve_span(low, 0x100000000ull - low + 0x10)) << "end wraps in 32 bits";
    // The colour surface is judged on (clip y + clip height) x pitch, computed in 64 bits.
    EXPECT_EQ(0x3FFFCull * 0xFFFF, nv2a_surface_span(0x1FFFE, 0x1FFFE, 0xFFFF));
    // This leaves 0x1100 bytes before the stack, which is 17 rows of 0x100.
    m(0x210, below_stack - 0x1000);
    m(0x20C, 0x100);
    m(0x200, 16u << 16);
    m(0x204, 16u << 16); // 16 rows of 0x100 = 0x1000 bytes: ends where the copy below begins
    nv2a_surface_desc s;
    current_surface(&s);
    EXPECT_EQ(below_stack - 0x1000, s.color_addr);
    m(0x204, 17u << 16); // one row more ends where the stack begins: still apart
    current_surface(&s);
    EXPECT_EQ(below_stack - 0x1000, s.color_addr);
    m(0x204, 18u << 16); // and one more runs into the stack
    current_surface(&s);
    EXPECT_EQ(VA + below_stack - 0x1000, s.color_addr);
    // A clip and pitch whose product overflows 32 bits (2 x 0xFFFF rows of 0xFFFF bytes) never wraps to "fits".
    m(0x210, low);
    m(0x20C, 0xFFFF);
    // Anti-aliasing mode 2 doubles the rows, so the clip origin and height of 0xFFFF each become
    // 0x1FFFE and sum to 0x3FFFC, the same product as checked above.
    m(0x208, 0x2128);
    m(0x204, 0xFFFFu << 16 | 0xFFFF);
    EXPECT_GT(nv2a_surface_span(gpu().clip_y, gpu().clip_h, gpu().color_pitch), 0xFFFFFFFFull);
    current_surface(&s);
    EXPECT_EQ(VA + low, s.color_addr);
    // A texture whose texels run into the stack resolves as physical.
    m(0x1B04, 8u << 24 | 8u << 20 | 0x06u << 8); // 256 x 256 x 4 bytes
    m(0x1B00, g_xbox_stack_base - 0x1000);
    // The texture needs 0x40000 bytes but just 0x1000 remain before the stack, so its address
    // moves into the contiguous window.
    EXPECT_EQ(VA + g_xbox_stack_base - 0x1000, gpu().tex[0].texel_addr);
    // The address word is not sent again, so a change of format alone has to judge the kept
    // address anew with the smaller size of 64 bytes.
    m(0x1B04, 2u << 24 | 2u << 20 | 0x06u << 8); // 4 x 4 x 4 bytes: fits before the stack
    EXPECT_EQ(g_xbox_stack_base - 0x1000, gpu().tex[0].texel_addr);
}

TEST_F(PbExec, VertexElementEndsAreComputedIn64Bits)
{
    const struct {
        // Most types multiply the component count by the component's bytes, such as 3 x 2 = 6 for
        // type 1. Type 6 is one packed word of 4 bytes, and the unknown type 3 gives 0.
        uint32_t type, size, elem;
    } sizes[] = {{0, 4, 4}, {6, 1, 4}, {1, 3, 6}, {5, 2, 4}, {4, 3, 3}, {2, 4, 16}, {2, 1, 4}, {3, 4, 0}};
    for (const auto &s : sizes)
        EXPECT_EQ(s.elem, nv2a_attr_element_size(s.type, s.size)) << s.type << "/" << s.size;
    nv2a_vertex_attr a = {0x80000000u, 2, 4, 0xFF};
    // The end is the offset plus index times stride plus the element's own 16 bytes, with nothing
    // cut to 32 bits on the way.
    EXPECT_EQ(0x80000000ull + 0xFFFFFFFFull * 0xFF + 16, nv2a_attr_element_end(&a, 0xFFFFFFFFu));
    // 0x01010102 x 0xFF is 0x1000000FE. In 32 bits that is 0xFE, which would pass for an address
    // near the start of the array.
    EXPECT_GT(nv2a_attr_element_end(&a, 0x01010102u), 0xFFFFFFFFull) << "an index whose 32-bit product wraps";
}

// ---- Swizzled surfaces ---------------------------------------------------------------------------

TEST_F(PbExec, SwizzledRenderTargetFromTheFormat)
{
    // Bits 16 and 24 start the powers of two for width and height, so 7 and 5 give 128 and 32. The
    // 2 in bits 8 to 11 marks the surface as swizzled, where 0x128 has a 1.
    m(0x208, 5u << 24 | 7u << 16 | 0x200 | 0x8); // 128 x 32 swizzled
    const nv2a_surface_swizzle *z = nv2a_surface_swizzle_update();
    EXPECT_EQ(1u, z->on);
    EXPECT_EQ(128u, z->width);
    EXPECT_EQ(32u, z->height);
    // x takes the lower bit of each level while both sides have one, then the rest.
    EXPECT_EQ(0xD55u, z->mask_x); // bits 0 2 4 6 8, then 10 and 11 alone
    // The masks share no bit and add up to 0xFFF, so x and y together address each of the 128 x 32
    // = 4096 pixels once.
    EXPECT_EQ(0x2AAu, z->mask_y); // bits 1 3 5 7 9
    m(0x208, 0x128);
    EXPECT_EQ(0u, nv2a_surface_swizzle_update()->on);
    setenv("RECOMP_SWIZZLED_RT", "0", 1);
    nv2a_pb_exec_reset();
    // The reset dropped the earlier format, so it is sent again to show that the switch alone now
    // keeps swizzling off.
    m(0x208, 5u << 24 | 7u << 16 | 0x200 | 0x8);
    EXPECT_EQ(0u, nv2a_surface_swizzle_update()->on) << "RECOMP_SWIZZLED_RT=0 keeps surfaces linear";
}

// ---- The back-end table in use ------------------------------------------------------------------------

TEST_F(PbExec, BackendRegisterAndPresentedSurface)
{
    nv2a_backend *be = rec_start(rec_default_policy());
    // Registering returns the table in use after the call, so passing null gives null back and
    // removes the table.
    EXPECT_EQ(be, nv2a_backend_register(be));
    EXPECT_EQ(be, nv2a_backend_current());
    EXPECT_EQ(nullptr, nv2a_backend_register(nullptr));
    EXPECT_EQ(nullptr, nv2a_backend_current());
    // Presented surface: nothing, then the colour offset, then the draw latch, then an override.
    EXPECT_EQ(0u, nv2a_backend_presented_va());
    const uint32_t surf = 0x00500000;
    ASSERT_GE(surf, xbox_ContiguousAllocatedBytes());
    m(0x210, surf);
    EXPECT_EQ(surf, nv2a_backend_presented_va());
    const uint32_t mark = xbox_ContiguousAllocatedBytes();
    // The latch goes ahead of the current colour offset. Its value lies below the allocator's
    // mark, so it is physical and gains the window's base.
    gpu().draw_latch.color_offset = mark - 4;
    EXPECT_EQ(VA + mark - 4, nv2a_backend_presented_va());
    // The override is returned as given, without being resolved. Switching it off brings back the
    // latched surface and not the colour offset.
    nv2a_backend_presented_override(1, 0x80ABC000);
    EXPECT_EQ(0x80ABC000u, nv2a_backend_presented_va());
    nv2a_backend_presented_override(0, 0);
    EXPECT_EQ(VA + mark - 4, nv2a_backend_presented_va());
    // The flip count is the flip stalls that the sync methods counted.
    EXPECT_EQ(nv2a_pb_sync_flips(), nv2a_backend_flip_count());
}

// ---- Debug output ------------------------------------------------------------------------------------

TEST_F(PbExec, DebugLines)
{
    setenv("RECOMP_PB_EXEC_VERBOSE", "1", 1);
    setenv("RECOMP_PB_SUBCH_LOG", "1", 1);
    setenv("RECOMP_FRAME_TRACE_METHODS", "1", 1);
    nv2a_pb_exec_reset();
    ::testing::internal::CaptureStderr();
    // Six words are sent but four lines are expected: the verbose log stops after its first four.
    // The later 0x304 gets no such line either, so the limit is not per method.
    for (uint32_t i = 0; i < 6; ++i)
        m(0x210, 0x1000 * i);
    nv2a_pb_exec_method(2, 0x0000, 0x97);
    // The same method on the same subchannel is logged once, so the second value 0x98 must not
    // appear.
    nv2a_pb_exec_method(2, 0x0000, 0x98);
    nv2a_pb_exec_set_frame_trace(1);
    m(0x304, 1);
    m(0x1808, 4);  // vertex data: not traced
    m(0xB80, 4);   // transform upload: not traced
    nv2a_pb_exec_set_frame_trace(0);
    // The trace has been turned off, so this word must leave no line.
    m(0x304, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string want = "  [GPU] subch 0 method 0x0210 param 0x00000000\n"
                             "  [GPU] subch 0 method 0x0210 param 0x00001000\n"
                             "  [GPU] subch 0 method 0x0210 param 0x00002000\n"
                             "  [GPU] subch 0 method 0x0210 param 0x00003000\n"
                             "[SUBCH] 2:0000 = 00000097\n"
                             "[FTRACE]   m 0:0304 = 00000001\n";
    EXPECT_EQ(want, err);
}

TEST_F(PbExec, PeekAndChainLines)
{
    const uint32_t a = xbox_HeapAlloc(64, 16);
    ASSERT_NE(0u, a);
    // The offset turns a guest address into a host pointer, while the pointers stored in the block
    // below must stay guest addresses.
    uint32_t *h = (uint32_t *)(xbox_GetMemoryOffset() + a);
    h[0] = pb_u(2.5f);
    // The chain adds an offset and reads the pointer there: a + 4 holds a + 8, then a + 12 holds a
    // + 12. The final read at a + 12 prints that same number.
    h[1] = a + 8;   // pointer to h[2]
    h[2] = 0;
    h[3] = a + 12;  // final target
    char peek[128];
    snprintf(peek, sizeof peek, "0x%X,0x10,0x%X", a, a + 4);
    setenv("RECOMP_PEEK", peek, 1);
    char chain[128];
    snprintf(chain, sizeof chain, "0x%X,4,4", a);
    setenv("RECOMP_PEEK_CHAIN", chain, 1);
    ::testing::internal::CaptureStderr();
    nv2a_pb_exec_peek_report();
    std::string err = ::testing::internal::GetCapturedStderr();
    char want[1024];
    snprintf(want, sizeof want,
             "  [PEEK] 0x%08X = %08X  (2.5)\n"
             "  [PEEK] 0x%08X = %08X  (%g)\n"
             "  [CHAIN] start 0x%08X\n"
             "  [CHAIN] step 0: deref +0x4 -> 0x%08X\n"
             "  [CHAIN] step 1: deref +0x4 -> 0x%08X\n"
             "  [CHAIN] final value at 0x%08X = 0x%08X\n",
             a, pb_u(2.5f), a + 4, a + 8, (double)pb_f(a + 8), a, a + 8, a + 12, a + 12, a + 12);
    EXPECT_EQ(want, err) << "0x10 is below 4096 and is skipped";
    // A chain through a non-pointer ends with its line.
    snprintf(chain, sizeof chain, "0x%X,8,0", a);
    // Offset 8 reads h[2], which is 0, so the second step has no pointer to follow and must stop
    // before reading.
    setenv("RECOMP_PEEK_CHAIN", chain, 1);
    // Without this the peek lines would be printed again ahead of the chain and the comparison
    // would fail.
    unsetenv("RECOMP_PEEK");
    ::testing::internal::CaptureStderr();
    nv2a_pb_exec_peek_report();
    err = ::testing::internal::GetCapturedStderr();
    snprintf(want, sizeof want,
             "  [CHAIN] start 0x%08X\n"
             "  [CHAIN] step 0: deref +0x8 -> 0x00000000\n"
             "  [CHAIN] step 1: 0x00000000 is not a guest pointer -- chain ends\n",
             a);
    EXPECT_EQ(want, err);
    xbox_HeapFree(a);
}

// ---- Through the walker ------------------------------------------------------------------------------

TEST_F(PbExec, WalkedFrameBuildsTheState)
{
    pb_builder b;
    b.base = PB_BASE;
    pb_surface(b, 0x02000000, 0x02400000, 640, 480, 0x128, 2560, 2560);
    pb_vertex_array(b, 0, 0x00300000, 2, 3, 16);
    pb_combiner_stage(b, 1, 0x11, 0x22, 0x33, 0x44);
    pb_begin(b, 5);
    // Seven indices do not divide into packed pairs, so the list also covers an odd count.
    pb_index16(b, {0, 1, 2, 2, 1, 3, 7});
    pb_end(b);
    // This primitive is deliberately left without an end, since an end would clear the index count
    // and the primitive that are read below.
    pb_begin(b, 6);
    pb_draw_arrays(b, 10, 300);
    walk(b);
    EXPECT_EQ(0x02000000u, gpu().color_offset);
    EXPECT_EQ(2560u, gpu().color_pitch);
    EXPECT_EQ(2560u, reg(0x20C) >> 16);
    EXPECT_EQ(640u, gpu().clip_w);
    // Stage 1 is the second entry of the first four families, so its words are 1, 9, 17 and 25,
    // eight apart.
    EXPECT_EQ(0x11u, gpu().combiners.w[1]);
    EXPECT_EQ(0x22u, gpu().combiners.w[9]);
    EXPECT_EQ(0x33u, gpu().combiners.w[17]);
    EXPECT_EQ(0x44u, gpu().combiners.w[25]);
    // The first primitive has been ended and counts as a draw. The second is still collecting.
    EXPECT_EQ(1u, gpu().draw_count);
    ASSERT_EQ(300u, gpu().index_count) << "DRAW_ARRAYS of 256 + 44";
    // The second part of the range has to carry on where the first stopped: start 10 plus position
    // 299 is 309.
    EXPECT_EQ(309u, gpu().index_list[299]);
    EXPECT_EQ(6u, gpu().primitive);
    nv2a_render_state r;
    current_render_state(&r);
    EXPECT_EQ(2560u, r.zeta_pitch);
    EXPECT_EQ(0x02400000u, r.zeta_addr);
}

} // namespace
