// Raw draw preparation: the parameter block's sizes, the triangle list made
// from lists, strips and fans, the snapshot of merged stream ranges and the
// expanded vertices, the refusals that send a draw to the CPU road (and leave
// no buffers behind), the guest-derived sizes checked in 64 bits, and the
// scratch buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/vk_fixed.h"
#include "vulkan/vk_raw.h"

namespace {

// A raw draw over caller-owned streams: a strip/list/fan of indices, fixed
// function (with its block) or a vertex program (with its store).
struct raw_fixture {
    // The fixture holds pointers into itself once built: raw.ffp, and after use_program
    // raw.program and raw.constants, point at its own members. A copied fixture would still refer
    // to the first one, so each case builds its own in place.
    nv2a_raw_draw raw = {};
    nv2a_ffp_block ffp = {};
    uint32_t program[136][4] = {};
    float constants[192][4] = {};
    // Keeps the index storage alive, since raw.indices points into this vector. A test that
    // changes the vector has to set raw.indices and raw.index_count again.
    std::vector<uint16_t> indices;

    raw_fixture(uint32_t topology, std::vector<uint16_t> idx, uint32_t vertices)
    {
        indices = std::move(idx);
        raw.topology = topology;
        raw.indices = indices.data();
        raw.index_count = (uint32_t)indices.size();
        // index_max is inclusive and the index values are relative to the base: with 4 vertices
        // the range is 100 to 103 and the valid indices are 0 to 3. The nonzero base makes a
        // mix-up of relative and absolute numbers show.
        raw.index_base = 100;
        raw.index_max = 100 + vertices - 1;
        // Kind 2 is the fixed function road, which needs the ffp block; use_program switches to
        // kind 1.
        raw.kind = 2;
        raw.ffp = &ffp;
        // These slots are stream numbers. In the prepared block the stream of slot 3 appears as
        // input 3, but the one of slot 9 appears as input 4.
        ffp.diffuse_slot = 3;
        ffp.tex0_slot = 9;
        raw.aa_scale[0] = raw.aa_scale[1] = 1.0f;
        // With the zeros from the initialiser, each stream's constant becomes (0, 0, 0, 1), the
        // value expected for inputs that have no data.
        for (auto &s : raw.streams)
            s.constant[3] = 1.0f;
    }
    void stream(uint32_t slot, const void *host, uint32_t type, uint32_t size, uint32_t stride, uint32_t span)
    {
        nv2a_raw_stream &s = raw.streams[slot];
        s.host = host;
        // Every stream gets the same guest address whatever its host pointer, so the offsets the
        // tests expect follow from the host pointers alone.
        s.guest_addr = 0x1000;
        s.type = type;
        s.size = size;
        s.stride = stride;
        s.span = span;
    }
    // A program of n instructions from slot start, each a mov of input r into
    // output register 0 (the last one final).
    void use_program(uint32_t start, uint32_t n, uint32_t input)
    {
        raw.kind = 1;
        raw.ffp = nullptr;
        raw.program = program;
        raw.constants = constants;
        raw.program_start = start;
        raw.program_length = n;
        // The second condition keeps the writes inside the 136 slots. With start 134 and n 3,
        // slots 134 and 135 are written and neither gets the final bit, as that belongs to k = 2.
        for (uint32_t k = 0; k < n && start + k < 136; ++k) {
            uint32_t *w = program[start + k];
            w[1] = 1u << 21 | input << 9 | 0x1B;        // mov, input, swizzle xyzw
            w[2] = 2u << 26 | 0x1Bu << 17 | 0x1Bu << 2; // A from the input
            w[3] = 0xFu << 12 | 1u << 11 | (k + 1 == n ? 1u : 0u);
        }
    }
};

struct prepared_guard {
    ml_vk_raw_prepared p = {};
    // Releases on every way out of a scope, including a failed ASSERT. Several tests also release
    // by hand, so a second release of the same struct has to be harmless.
    ~prepared_guard() { ml_vk_fixed_release(&p); }
};

TEST(VkRawPrepare, ParameterBlockSizes)
{
    // 7188 is 5012 bytes plus 16 for each of 136 instructions, the largest size in the table
    // below.
    static_assert(sizeof(ml_vk_raw_params) >= 7188, "room for the longest program");
    ml_vk_raw_params p = {};
    unsetenv("MARLUNE_VULKAN_VP_LOOP");
    // The loop setting is taken from the environment at init, so each change of the variable is
    // followed by a reset and a new init.
    ml_vk_vertex_program_loop_reset();
    ml_vk_vertex_program_loop_init();
    struct Case {
        // Rows with loop 0 must come first: the test turns the setting on at the first row with
        // loop 1 and does not turn it off again until the end.
        int loop;
        // Without a program the block is 1936 bytes; the 192 constants add 3072, giving 5008. With
        // the loop on, programs up to 64 instructions keep that size, and 65 instructions take 16
        // x 65 + 5012 = 6052.
        uint32_t length, size;
    } cases[] = {
        {0, 0, 1936}, {0, 1, 5008}, {0, 65, 5008}, {0, 136, 5008},
        {1, 0, 1936}, {1, 64, 5008}, {1, 65, 16 * 65 + 5012}, {1, 136, 7188},
        {1, 0xFFFFFFFFu, 7188}, // a length beyond the store never reaches past the block
    };
    for (const Case &c : cases) {
        if (c.loop) {
            setenv("MARLUNE_VULKAN_VP_LOOP", "1", 1);
            ml_vk_vertex_program_loop_reset();
            ml_vk_vertex_program_loop_init();
        }
        p.program_length = c.length;
        EXPECT_EQ(ml_vk_raw_params_size(&p), c.size) << "loop " << c.loop << " length " << c.length;
        EXPECT_LE(ml_vk_raw_params_size(&p), sizeof p);
        // A vertex has 16 bytes per input: 16 inputs for a program make 256, 8 for fixed function
        // make 128.
        EXPECT_EQ(ml_vk_raw_vertex_stride(&p), c.length ? 256u : 128u);
    }
    // Puts the process-wide setting back, so that later tests don't inherit the loop mode.
    unsetenv("MARLUNE_VULKAN_VP_LOOP");
    ml_vk_vertex_program_loop_reset();
}

TEST(VkRawPrepare, TrianglesFromListsStripsAndFans)
{
    struct Case {
        uint32_t topology;
        std::vector<uint16_t> in;
        // Every second triangle of a strip has its first two indices swapped to keep the winding:
        // 4 0 3 1 2 gives (4,0,3), then (3,0,1) in place of (0,3,1), then (3,1,2). A fan repeats
        // its first index in each triangle, and a list passes through unchanged.
        std::vector<uint16_t> out; // empty: refused
    } cases[] = {
        {6, {0, 1, 2, 3}, {0, 1, 2, 2, 1, 3}},
        {6, {4, 0, 3, 1, 2}, {4, 0, 3, 3, 0, 1, 3, 1, 2}},
        {7, {0, 1, 2, 3, 4}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {5, {2, 1, 0, 3, 4, 5}, {2, 1, 0, 3, 4, 5}},
        {5, {0, 1, 2, 3, 4, 5, 0}, {}}, // a list of 7
        {5, {0, 1}, {}},                // two indices
        {8, {0, 1, 2, 3}, {}},          // not a list, strip or fan
        {6, {0, 1, 6}, {}},             // an index equal to the vertex count
    };
    static const float positions[6][3] = {};
    for (const Case &c : cases) {
        raw_fixture f(c.topology, c.in, 6);
        f.stream(0, positions, 2, 3, 12, sizeof positions);
        prepared_guard g;
        // Without a scratch the prepared draw owns its buffers, and the guard frees them at the
        // end of each pass.
        const int r = ml_vk_raw_prepare_reuse(&f.raw, &g.p, nullptr);
        if (c.out.empty()) {
            EXPECT_EQ(r, -8) << "topology " << c.topology << " n " << c.in.size();
            EXPECT_EQ(g.p.indices, nullptr);
            EXPECT_EQ(g.p.vertex_data, nullptr);
            continue;
        }
        ASSERT_EQ(r, 0) << "topology " << c.topology;
        // The count comes from the index range, 105 - 100 + 1, and not from the indices used: the
        // first strip touches four vertices and still yields six.
        EXPECT_EQ(g.p.vertex_count, 6u);
        ASSERT_EQ(g.p.index_count, c.out.size());
        EXPECT_EQ(std::vector<uint16_t>(g.p.indices, g.p.indices + g.p.index_count), c.out);
    }
}

TEST(VkRawPrepare, DrawsTheGpuCannotTakeGoToTheCpuRoad)
{
    static const float positions[4][3] = {};
    struct Case {
        const char *what;
        // Each function breaks one thing in an otherwise acceptable strip of four vertices. The
        // lambdas capture nothing, which is what lets them convert to plain function pointers.
        void (*spoil)(raw_fixture &);
    } cases[] = {
        {"check capture", [](raw_fixture &f) { f.raw.check_capture = (nv2a_check_vertex *)&f; }},
        {"no indices", [](raw_fixture &f) { f.raw.indices = nullptr; }},
        {"max below base", [](raw_fixture &f) { f.raw.index_max = f.raw.index_base - 1; }},
        {"range beyond 16 bits", [](raw_fixture &f) { f.raw.index_max = f.raw.index_base + 0x10000; }},
        {"kind 0", [](raw_fixture &f) { f.raw.kind = 0; }},
        {"fixed function without block", [](raw_fixture &f) { f.raw.ffp = nullptr; }},
        {"colour slot 16", [](raw_fixture &f) { f.ffp.diffuse_slot = 16; }},
        {"texture slot 99", [](raw_fixture &f) { f.ffp.tex0_slot = 99; }},
        {"no position", [](raw_fixture &f) { f.raw.streams[0].host = nullptr; }},
        {"size 5", [](raw_fixture &f) { f.raw.streams[0].size = 5; }},
        {"type 3", [](raw_fixture &f) { f.raw.streams[0].type = 3; }},
        {"span short by one", [](raw_fixture &f) { f.raw.streams[0].span = 12 * 3 + 12 - 1; }},
        // 0x55555556 x 3 + 12 wraps to 14 in 32 bits: a span of 14 must not pass.
        {"stride that wraps", [](raw_fixture &f) {
             // In 64 bits the last vertex's element ends at byte 4,294,967,310, far beyond the
             // span of 14.
             f.raw.streams[0].stride = 0x55555556u;
             f.raw.streams[0].span = 14;
         }},
    };
    for (const Case &c : cases) {
        raw_fixture f(6, {0, 1, 2, 3}, 4);
        f.stream(0, positions, 2, 3, 12, sizeof positions);
        c.spoil(f);
        for (int with_scratch = 0; with_scratch < 2; ++with_scratch) {
            ml_vk_raw_scratch scratch = {};
            prepared_guard g;
            // Fills the result with junk to prove that a refusal clears it. If the pointers kept
            // this pattern, the guard would go on to release them.
            memset(&g.p, 0x5A, sizeof g.p);
            EXPECT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, with_scratch ? &scratch : nullptr), -8) << c.what;
            EXPECT_EQ(g.p.indices, nullptr) << c.what;
            EXPECT_EQ(g.p.vertex_data, nullptr) << c.what;
            EXPECT_EQ(g.p.flags, 0u) << c.what;
            ml_vk_fixed_scratch_release(&scratch);
        }
    }
    // A missing result struct gives -3 and is checked before the draw; with a result struct, a
    // missing draw is an ordinary refusal.
    EXPECT_EQ(ml_vk_raw_prepare_reuse(nullptr, nullptr, nullptr), -3);
    prepared_guard g;
    EXPECT_EQ(ml_vk_raw_prepare_reuse(nullptr, &g.p, nullptr), -8);
}

TEST(VkRawPrepare, ProgramsMustEndOnTheirLastInstructionInsideTheStore)
{
    static const float positions[3][4] = {};
    struct Case {
        const char *what;
        uint32_t start, length;
        void (*spoil)(raw_fixture &);
        int result;
    } cases[] = {
        {"three instructions", 10, 3, nullptr, 0},
        {"final in the last slot", 133, 3, nullptr, 0},
        {"final bit on the second of three", 10, 3, [](raw_fixture &f) { f.program[11][3] |= 1; }, -8},
        {"no final bit", 10, 3, [](raw_fixture &f) { f.program[12][3] &= ~1u; }, -8},
        {"length 0", 10, 0, nullptr, -8},
        {"past the store's end", 134, 3, nullptr, -8},
        {"start beyond the store", 136, 1, nullptr, -8},
        {"start and length that wrap", 10, 0xFFFFFFF8u, nullptr, -8},
        {"no constants", 10, 3, [](raw_fixture &f) { f.raw.constants = nullptr; }, -8},
    };
    for (const Case &c : cases) {
        raw_fixture f(5, {0, 1, 2}, 3);
        f.stream(0, positions, 2, 4, 16, sizeof positions);
        // The huge length can't be used to write instructions, so that case gets three valid ones
        // and only the declared length is wrong. Added to start 10 in 32 bits, 0xFFFFFFF8 wraps to
        // 2, which would look like an end inside the store.
        f.use_program(c.start, c.length < 136 ? c.length : 3, 0);
        // Has to follow use_program, which sets the length itself; the spoiling comes last for the
        // same reason, as it edits the instructions just written.
        f.raw.program_length = c.length;
        if (c.spoil)
            c.spoil(f);
        prepared_guard g;
        EXPECT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, nullptr), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(g.p.params.program_length, c.length);
            // The program is copied from its start slot to the front of the block, 16 bytes per
            // instruction, so program[10] lands in entry 0.
            EXPECT_EQ(memcmp(g.p.params.program, f.program[c.start], 16 * c.length), 0) << c.what;
        }
    }
}

TEST(VkRawPrepare, InterleavedStreamsAreCopiedOnceAsOneRange)
{
    // Position (3 floats) at 0, colour (4 bytes) at 12, texture coordinate
    // (2 floats) at 16, stride 24; three vertices.
    std::vector<uint8_t> buffer(24 * 3);
    // Multiplying by 7 gives all 72 bytes different values modulo 256, so a copy from a wrong
    // offset can't match by chance.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (uint8_t)(i * 7 + 1);
    raw_fixture f(5, {0, 1, 2}, 3);
    f.ffp.has_color = 1;
    // The three streams cover bytes [0, 72), [12, 64) and [16, 72) of the buffer. They overlap, so
    // they merge into one range and each input keeps its distance from the start.
    f.stream(0, buffer.data(), 2, 3, 24, 24 * 3);
    f.stream(3, buffer.data() + 12, 0, 4, 24, 24 * 2 + 4);
    f.stream(9, buffer.data() + 16, 2, 2, 24, 24 * 2 + 8);
    ml_vk_raw_scratch scratch = {};
    prepared_guard g;
    ASSERT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, &scratch), 0);
    const ml_vk_raw_params &p = g.p.params;
    EXPECT_EQ(g.p.flags, ML_VK_RAW_SCRATCH_VERTICES | ML_VK_RAW_SCRATCH_INDICES);
    // The one range [0, 72) of the buffer, the five 16-byte values of the
    // inputs without data (weight, normal, coordinates 1-3), the closing word.
    EXPECT_EQ(p.offsets[3], p.offsets[0] + 12);
    EXPECT_EQ(p.offsets[4], p.offsets[0] + 16);
    EXPECT_EQ(p.snapshot_bytes, 72u + 5 * 16 + 4);
    EXPECT_EQ(p.strides[0], 24u);
    EXPECT_EQ(p.strides[3], 24u);
    EXPECT_EQ(p.strides[4], 24u);
    // A format holds the component count in the high byte and the stream type plus one in the low
    // byte: 3 floats of type 2 give 0x303. The plus one leaves 0 free to mean that the input has
    // no stream.
    EXPECT_EQ(p.formats[0], 3u << 8 | 3u);
    EXPECT_EQ(p.formats[3], 4u << 8 | 1u);
    EXPECT_EQ(p.formats[4], 2u << 8 | 3u);
    // A stride of 0 makes every vertex read the same 16 bytes, so one stored default serves the
    // whole draw.
    for (uint32_t i : {1u, 2u, 5u, 6u, 7u}) {
        EXPECT_EQ(p.formats[i], 0u) << i;
        EXPECT_EQ(p.strides[i], 0u) << i;
        float v[4];
        memcpy(v, (const uint8_t *)g.p.vertex_data + p.offsets[i], 16);
        EXPECT_EQ(v[0], 0.0f);
        EXPECT_EQ(v[3], 1.0f);
    }
    EXPECT_EQ(memcmp((const uint8_t *)g.p.vertex_data + p.offsets[0], buffer.data(), 72), 0);
    uint32_t closing;
    memcpy(&closing, (const uint8_t *)g.p.vertex_data + p.snapshot_bytes - 4, 4);
    EXPECT_EQ(closing, 0u);
    EXPECT_EQ(memcmp(p.ffp, &f.ffp, sizeof f.ffp), 0);
    ml_vk_fixed_release(&g.p);
    EXPECT_NE(scratch.vertices, nullptr); // the scratch keeps its buffers
    // The snapshot is 72 + 80 + 4 = 156 bytes, and the scratch rounds that up to its smallest
    // size.
    EXPECT_EQ(scratch.vertex_capacity, 4096u);
    ml_vk_fixed_scratch_release(&scratch);
    EXPECT_EQ(scratch.vertices, nullptr);
}

TEST(VkRawPrepare, ExpandedVerticesHoldEachElementOverItsDefault)
{
    // Two vertices: position as 3 shorts, a weight stream too far apart for a
    // snapshot (stride 4,000 bytes), so even with scratch the layout expands.
    std::vector<uint8_t> far(4000 + 8, 0xEE);
    const int16_t pos[2][3] = {{1, -2, 3}, {4, 5, -6}};
    for (int with_scratch = 0; with_scratch < 2; ++with_scratch) {
        raw_fixture f(5, {0, 1, 1}, 2);
        f.ffp.skin_mode = 1;
        f.stream(0, pos, 5, 3, 6, sizeof pos);
        // The second weight starts at byte 4000 and takes 8 bytes, so the span is exactly 4008.
        f.stream(1, far.data(), 2, 2, 4000, 4008);
        ml_vk_raw_scratch scratch = {};
        prepared_guard g;
        ASSERT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, with_scratch ? &scratch : nullptr), 0);
        // Zero marks the expanded layout, in which a value's place follows from vertex and input
        // number instead of the offsets and strides.
        EXPECT_EQ(g.p.params.snapshot_bytes, 0u);
        EXPECT_EQ(g.p.flags & ML_VK_RAW_SCRATCH_VERTICES, with_scratch ? 1u : 0u);
        // Vertex 1 starts after the 8 inputs of vertex 0, at 16 bytes each. Within it, position is
        // at 0, weight at 16 and normal at 32.
        const uint8_t *v1 = (const uint8_t *)g.p.vertex_data + 128;
        EXPECT_EQ(memcmp(v1, pos[1], 6), 0);
        float tail[2];
        // The three shorts cover bytes 0 to 5 of the 16-byte default, so bytes 8 to 15 still hold
        // its z and w.
        memcpy(tail, v1 + 8, 8);
        EXPECT_EQ(tail[0], 0.0f);
        EXPECT_EQ(tail[1], 1.0f); // w of the default over the short's bytes
        EXPECT_EQ(memcmp(v1 + 16, far.data() + 4000, 8), 0);
        float normal[4]; // no normal stream: (0, 0, 0, 1)
        memcpy(normal, v1 + 32, 16);
        EXPECT_EQ(normal[3], 1.0f);
        EXPECT_EQ(g.p.params.formats[0], 3u << 8 | 6u);
        ml_vk_fixed_release(&g.p);
        ml_vk_fixed_scratch_release(&scratch);
    }
}

TEST(VkRawPrepare, ProgramInputsTheProgramDoesNotReadAreZero)
{
    const float pos[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    const float unread[3][4] = {{7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7}};
    raw_fixture f(5, {0, 1, 2}, 3);
    // Slot 0 has no data here. Fixed function refuses such a draw, but a program is accepted, as
    // it takes its position from input 2.
    f.stream(2, pos, 2, 4, 16, sizeof pos);
    f.stream(5, unread, 2, 4, 16, sizeof unread);
    f.raw.streams[6].constant[0] = 42.0f; // read, without data: its constant
    f.use_program(0, 2, 2);
    // Replaces the 4-bit input field of the first instruction, so the program reads inputs 6 and 2
    // and leaves input 5 unread although it has a stream.
    f.program[0][1] = (f.program[0][1] & ~(15u << 9)) | 6u << 9;
    f.constants[191][2] = 3.5f;
    for (int with_scratch = 0; with_scratch < 2; ++with_scratch) {
        ml_vk_raw_scratch scratch = {};
        prepared_guard g;
        ASSERT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, with_scratch ? &scratch : nullptr), 0);
        const ml_vk_raw_params &p = g.p.params;
        EXPECT_EQ(p.constants[191][2], 3.5f);
        EXPECT_EQ(p.formats[2], 4u << 8 | 3u);
        EXPECT_EQ(p.formats[5], 0u);
        EXPECT_EQ(p.formats[6], 0u);
        // Finds an input in either layout, so the same checks serve both passes. For input 2 of
        // vertex 2 the expanded place is 2 x 256 + 32 = 544. It copies 16 bytes unconverted, which
        // suits these streams of four floats, and must run before the release.
        auto lane = [&](uint32_t input, uint32_t v, float out[4]) {
            const uint8_t *d = (const uint8_t *)g.p.vertex_data;
            const uint64_t at = p.snapshot_bytes ? p.offsets[input] + (uint64_t)v * p.strides[input]
                                                 : (uint64_t)v * 256 + 16 * input;
            memcpy(out, d + at, 16);
        };
        float x[4];
        lane(2, 2, x);
        EXPECT_EQ(x[0], 9.0f);
        lane(6, 1, x);
        EXPECT_EQ(x[0], 42.0f);
        // The stream holds 7s, so a 0 shows that its data was left out in favour of zeros, in both
        // layouts.
        lane(5, 1, x);
        EXPECT_EQ(x[0], 0.0f) << "scratch " << with_scratch;
        ml_vk_fixed_release(&g.p);
        ml_vk_fixed_scratch_release(&scratch);
    }
}

TEST(VkRawPrepare, ScratchGrowsToPowersOfTwoAndLargeDrawsOwnTheirBuffers)
{
    // 0x10000 vertices of 4-byte colour: the snapshot is 256 KiB in the
    // scratch; a 600,000-entry strip's 1.8 M indices exceed the scratch's 1 MiB.
    std::vector<uint32_t> colour(0x10000, 0xFF00FF00u);
    std::vector<float> pos(0x10000 * 3, 1.0f);
    std::vector<uint16_t> strip(600000);
    for (size_t i = 0; i < strip.size(); ++i)
        strip[i] = (uint16_t)(i & 0xFFFF);
    // 0x10000 vertices is the largest range accepted; the refusal test goes one further.
    raw_fixture f(6, strip, 0x10000);
    f.ffp.has_color = 1;
    f.stream(0, pos.data(), 2, 3, 12, (uint32_t)(pos.size() * 4));
    f.stream(3, colour.data(), 0, 4, 4, (uint32_t)(colour.size() * 4));
    ml_vk_raw_scratch scratch = {};
    prepared_guard g;
    ASSERT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, &scratch), 0);
    // The index flag is missing because the 1,799,994 indices take 3,599,988 bytes, so the draw
    // owns that buffer while its vertices stay in the scratch.
    EXPECT_EQ(g.p.flags, ML_VK_RAW_SCRATCH_VERTICES);
    EXPECT_EQ(g.p.index_count, 3u * (600000 - 2));
    // 0x10000 x (12 + 4) bytes of streams, six 16-byte values and the closing word.
    EXPECT_EQ(scratch.vertex_capacity, 2u << 20);
    EXPECT_EQ(scratch.indices, nullptr);
    // Frees the index buffer this draw owns before the struct is filled again; the vertices in the
    // scratch stay for the next draw.
    ml_vk_fixed_release(&g.p);
    // The same draw as a short list takes the index scratch too.
    f.indices.resize(3);
    f.raw.indices = f.indices.data();
    f.raw.index_count = 3;
    f.raw.topology = 5;
    ASSERT_EQ(ml_vk_raw_prepare_reuse(&f.raw, &g.p, &scratch), 0);
    EXPECT_EQ(g.p.flags, ML_VK_RAW_SCRATCH_VERTICES | ML_VK_RAW_SCRATCH_INDICES);
    // Three 16-bit indices need 6 bytes and still get the smallest size. The vertex range is
    // unchanged, so the vertices fit the scratch as it already is.
    EXPECT_EQ(scratch.index_capacity, 4096u);
    ml_vk_fixed_release(&g.p);
    ml_vk_fixed_scratch_release(&scratch);
}

} // namespace
