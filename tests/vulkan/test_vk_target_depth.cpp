// Depth and stencil between a lavapipe target and host arrays: the stored
// codes of a D24 target and the floats of a D32 one (also on the 24-bit grid
// in quantisation mode 5), the refusals that write nothing, and a read that
// rides on an open batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

namespace {

// Both sides are powers of two, which the Morton cases need. N is 32 pixels, the count that the
// depth calls take.
const uint32_t W = 8, H = 4, N = W * H;

// Owns the targets a test makes, so a test can leave early through a failed ASSERT without
// destroying anything itself.
class VkTargetDepth : public VkTest {
protected:
    // Everything in here is destroyed in TearDown. A test that creates a target without make() has
    // to push it here itself.
    std::vector<ml_vk_target *> targets;
    // Colour scratch at 4 bytes a pixel, 128 bytes in all. Clears and draws need somewhere to put
    // their colour; no test looks at what lands here.
    std::vector<uint8_t> dst = std::vector<uint8_t>(W * H * 4);

    void TearDown() override
    {
        // The targets were created from dev's handles, so they go before the base class's teardown
        // runs.
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    // Returns null when creation fails. It uses EXPECT because googletest's ASSERT macros cannot
    // return from a function with a result, so the caller has to check the pointer.
    ml_vk_target *make(uint32_t depth_format, bool initialise = true)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H,
                                            depth_format, &t),
                  0);
        if (t)
            targets.push_back(t);
        // The first clear gives the image defined contents: opaque black, depth 1.0 and stencil 0,
        // which later tests rely on. With initialise false the target stays uncleared, for testing
        // that a read of it is refused.
        const float black[4] = {0, 0, 0, 1};
        if (t && initialise)
            EXPECT_EQ(ml_vk_target_clear_read(t, black, dst.data(), dst.size()), 0);
        return t;
    }
    // Comparing bit patterns makes the check exact, and it tells -0.0 from 0.0, which == would
    // not.
    static void bits(float v, uint32_t *out) { memcpy(out, &v, 4); }
};

} // namespace

// What a written value reads back as, by depth format and quantisation mode.
TEST_F(VkTargetDepth, WrittenValuesReadBack)
{
    // read is the float expected after storage, not always the one written. On D24, 0.5 * 16777215
    // is 8388607.5, stored as code 8388608; dividing that by 16777215 gives the float one step
    // above 0.5.
    struct Case {
        const char *what;
        uint32_t format, quant_mode;
        float written, read;
    } cases[] = {
        {"D24 1.0", VK_FORMAT_D24_UNORM_S8_UINT, 0, 1.0f, 1.0f},
        {"D24 0.5 is code 8388608", VK_FORMAT_D24_UNORM_S8_UINT, 0, 0.5f, (float)(8388608.0 / 16777215.0)},
        {"D24 0", VK_FORMAT_D24_UNORM_S8_UINT, 0, 0.0f, 0.0f},
        {"D32 as written", VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 0.3f, 0.3f},
        {"D32 grid 1.0", VK_FORMAT_D32_SFLOAT_S8_UINT, 5, 1.0f, 1.0f},
        {"D32 grid 0", VK_FORMAT_D32_SFLOAT_S8_UINT, 5, 0.0f, 0.0f},
        {"D32 grid 0.3", VK_FORMAT_D32_SFLOAT_S8_UINT, 5, 0.3f, ml_vk_depth_grid_write(0.3f)},
    };
    for (const Case &c : cases) {
        ml_vk_target *t = make(c.format);
        ASSERT_NE(t, nullptr);
        // Mode 0 makes no call, so those cases run with the mode a new target has.
        if (c.quant_mode)
            ASSERT_EQ(ml_vk_target_depth_quantization(t, c.quant_mode), 0) << c.what;
        std::vector<float> depth(N, c.written);
        std::vector<uint8_t> stencil(N);
        // 37 is odd, so the 32 stencil bytes are all different even after wrapping (i = 7 gives
        // 260, stored as 4). A shifted or swapped pixel would show, which the uniform depth could
        // not reveal.
        for (uint32_t i = 0; i < N; i++)
            stencil[i] = (uint8_t)(i * 37 + 1);
        ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), 0) << c.what;
        // The fill values cannot pass for results: -1 is outside the depth range, and 0 is not
        // among the 32 stencil bytes written.
        std::vector<float> back(N, -1.0f);
        std::vector<uint8_t> back_stencil(N, 0);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(t, back.data(), back_stencil.data(), N), 0) << c.what;
        uint32_t want, got;
        bits(c.read, &want);
        for (uint32_t i = 0; i < N; i++) {
            bits(back[i], &got);
            ASSERT_EQ(got, want) << c.what << " pixel " << i;
        }
        // Stencil has to come back unchanged in each case, including those where depth is rounded
        // to the grid.
        EXPECT_EQ(back_stencil, stencil) << c.what;
    }
}

// Refusals leave the depth image as it was.
TEST_F(VkTargetDepth, RefusalsWriteNothing)
{
    ml_vk_target *t = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    // Left uncleared, so its read below must be refused.
    ml_vk_target *fresh = make(VK_FORMAT_D32_SFLOAT_S8_UINT, false);
    ASSERT_NE(t, nullptr);
    std::vector<float> depth(N, 0.5f);
    std::vector<uint8_t> stencil(N, 9);
    // Each value lies outside 0..1 or is not a number. NaN is listed because it compares false
    // with everything, so a test of the form "below 0 or above 1" would let it through.
    struct Case {
        const char *what;
        float bad;
    } values[] = {
        {"just above 1", 1.0000001f},
        {"negative", -0.0001f},
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"infinite", std::numeric_limits<float>::infinity()},
    };
    for (const Case &c : values) {
        // The bad value sits in the last pixel. A writer that stored pixels while still checking
        // them would already have put 0.5 in the first 31, and the final read would find it.
        depth[N - 1] = c.bad;
        EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), -3) << c.what;
    }
    // Made valid again, so that each refusal below comes from the argument under test and not from
    // a leftover infinity.
    depth[N - 1] = 0.5f;
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N - 1), -3) << "too few pixels";
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, nullptr, stencil.data(), N), -3);
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), nullptr, N), -3);
    EXPECT_EQ(ml_vk_target_read_depth_stencil(fresh, depth.data(), stencil.data(), N), -3) << "uninitialised";
    EXPECT_EQ(ml_vk_target_read_depth_stencil(nullptr, depth.data(), stencil.data(), N), -3);
    // The arrays start at 0.0 and 0xFF, the opposite of the expected 1.0 and 0, so the loop passes
    // only if the read filled them.
    std::vector<float> back(N);
    std::vector<uint8_t> back_stencil(N, 0xFF);
    ASSERT_EQ(ml_vk_target_read_depth_stencil(t, back.data(), back_stencil.data(), N), 0);
    for (uint32_t i = 0; i < N; i++) {
        ASSERT_EQ(back[i], 1.0f) << "the first clear's depth";
        ASSERT_EQ(back_stencil[i], 0);
    }
}

// A read while a batch holds a clear is recorded into that batch's boundary.
TEST_F(VkTargetDepth, ReadRidesOnTheOpenBatch)
{
    ml_vk_target *t = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ml_vk_target_batching(t, 1), 0);
    ml_vk_target_defer_color_readback(t, 1);
    ASSERT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
    // Depth 0.75 and stencil 0x3C differ from the first clear's 1.0 and 0, so a read that missed
    // the pending clear would return the old values and fail.
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 6, nullptr, 0.75f, 0x3C, dst.data(), dst.size()), 0);
    // Precondition of the test: if the clear had already been submitted, the read would have no
    // open batch to ride on.
    ASSERT_GT(ml_vk_target_pending(t), 0u);
    std::vector<float> depth(N);
    std::vector<uint8_t> stencil(N);
    ASSERT_EQ(ml_vk_target_read_depth_stencil(t, depth.data(), stencil.data(), N), 0);
    EXPECT_EQ(ml_vk_target_pending(t), 0u) << "the batch was closed with the read";
    for (uint32_t i = 0; i < N; i++) {
        ASSERT_EQ(depth[i], 0.75f);
        ASSERT_EQ(stencil[i], 0x3C);
    }
}

// ---- The packed form, split reads, copies, boxes and the switches ----------------------------------------

namespace {

// A nonzero start, so the surface's address has to be honoured: the words are picked up from this
// offset and not from the front of the buffer.
constexpr uint32_t ZETA = 0x100;

uint32_t float_bits(float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return u;
}

// Row-order Z24S8 words in the guest's order: row order, or (morton) the
// order of a swizzled guest surface of the target's size, laid out by the
// CPU's guest depth module.
std::vector<uint32_t> guest_order(const std::vector<uint32_t> &rows, bool morton)
{
    // Linear guest order is row order here because the pitch is exactly W * 4 bytes, with no
    // padding between rows.
    if (!morton)
        return rows;
    nv2a_surface_desc surface = {};
    surface.width = W;
    surface.height = H;
    nv2a_render_state state = {};
    state.surface_format = (2u << 4) | (2u << 8) | (3u << 16) | (2u << 24); // Z24S8, swizzled 8 x 4
    state.zeta_pitch = W * 4;
    state.zeta_addr = ZETA;
    // Room for the 0x100 bytes in front of the surface plus 32 words of 4 bytes, 384 bytes in
    // total.
    std::vector<uint8_t> guest(ZETA + N * 4, 0);
    EXPECT_EQ(ml_vk_guest_z24s8_store(&surface, &state, guest.data(), guest.size(), rows.data()), 0);
    std::vector<uint32_t> out(N);
    memcpy(out.data(), guest.data() + ZETA, N * 4);
    return out;
}

// The CPU's code for a depth value the image holds: D24 stores the code
// itself; D32 floats become codes by the GPU rule the packer uses.
uint32_t code_of(uint32_t format, float stored)
{
    // The two formats need different conversions: a D24 float is already a code divided by
    // 16777215, while a D32 float may lie between codes and has to be rounded as the packer rounds
    // it.
    return format == VK_FORMAT_D24_UNORM_S8_UINT ? ml_vk_float_to_depth24(stored) : ml_vk_depth_grid_write_code(stored);
}

// morton selects the word order, force_maintenance sets the environment variable before the target
// is made, and batched opens a batch with colour readback deferred.
struct PackCase {
    const char *what;
    uint32_t format;
    bool morton, force_maintenance, batched;
};
// Both formats run in both orders. The last two entries are the batched ones, and the drawn-depth
// test uses just those, so removing them would leave that test with nothing to run.
const PackCase k_pack_cases[] = {
    {"D24 rows", VK_FORMAT_D24_UNORM_S8_UINT, false, false, false},
    {"D24 Morton", VK_FORMAT_D24_UNORM_S8_UINT, true, false, false},
    {"D32 rows", VK_FORMAT_D32_SFLOAT_S8_UINT, false, false, false},
    {"D32 Morton", VK_FORMAT_D32_SFLOAT_S8_UINT, true, false, false},
    {"D24 Morton, non-coherent maintenance", VK_FORMAT_D24_UNORM_S8_UINT, true, true, false},
    {"D32 rows, non-coherent maintenance, batched", VK_FORMAT_D32_SFLOAT_S8_UINT, false, true, true},
    {"D32 Morton, batched (asynchronous uploads)", VK_FORMAT_D32_SFLOAT_S8_UINT, true, false, true},
};

class VkTargetPacked : public VkTargetDepth {
protected:
    void TearDown() override
    {
        // Runs even after a failed ASSERT, so a forced setting does not leak into later tests in
        // the same process.
        unsetenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE");
        VkTargetDepth::TearDown();
    }
    ml_vk_target *make_case(const PackCase &c)
    {
        // Set or cleared before the target is created, so a case does not inherit the setting of
        // the one before it.
        if (c.force_maintenance)
            setenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE", "1", 1);
        else
            unsetenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE");
        ml_vk_target *t = make(c.format);
        if (!t)
            return nullptr;
        // Reads as an implication: forced maintenance requires staging_coherent to be 0. Without
        // it both sides are the same expression, so either kind of memory is accepted.
        EXPECT_EQ(t->staging_coherent == 0, c.force_maintenance || t->staging_coherent == 0);
        EXPECT_EQ(ml_vk_target_depth_morton(t, c.morton), 0);
        if (c.batched) {
            EXPECT_EQ(ml_vk_target_batching(t, 1), 0);
            ml_vk_target_defer_color_readback(t, 1);
            EXPECT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
        }
        return t;
    }
    // A depth-tested, depth-writing rectangle over the whole target at depth z.
    int draw_at(ml_vk_target *t, float z, const float color[4], float right = 1.0f)
    {
        // The vertex is 31 floats: position first, colour last at float 27, and 23 zeroed floats
        // between. The draw gets only a pointer to the first float and the vertex count, so this
        // layout must not change on its own.
        struct Vertex {
            float pos[4];
            float middle[23];
            float color[4];
        } v[4] = {};
        // Clip-space corners. right = 1 covers the whole target; right = 0 ends at the middle,
        // covering columns 0 to 3 of 8.
        const float xy[4][2] = {{-1, -1}, {right, -1}, {-1, 1}, {right, 1}};
        for (int i = 0; i < 4; i++) {
            v[i].pos[0] = xy[i][0];
            v[i].pos[1] = xy[i][1];
            v[i].pos[2] = z;
            v[i].pos[3] = 1.0f;
            memcpy(v[i].color, color, 16);
        }
        // Two triangles sharing the edge between vertices 1 and 2.
        const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
        nv2a_render_state st = {};
        st.color_mask = 0x01010101;
        // Vulkan writes depth only while the depth test is enabled, so the test is on with a
        // comparison that lets z replace whatever is stored.
        st.depth_test_enable = 1;
        st.depth_func = 0x207; // always
        st.depth_write = 1;
        return ml_vk_target_draw_state_read(t, nullptr, &v[0].pos[0], 4, idx, 6, &st, dst.data(), dst.size());
    }
};

} // namespace

// Random float-form contents read back packed equal the CPU's conversion of
// the float read, in the guest's order; packed words written come back as
// the same words and as the floats the CPU loads for them.
TEST_F(VkTargetPacked, PackedWordsAgreeWithTheCpuConversions)
{
    // The fixed seed makes failures repeatable. The generator runs on across the cases, so each
    // case gets different contents.
    std::mt19937 rng(5205);
    for (const PackCase &c : k_pack_cases) {
        SCOPED_TRACE(c.what);
        ml_vk_target *t = make_case(c);
        ASSERT_NE(t, nullptr);
        std::vector<float> depth(N);
        std::vector<uint8_t> stencil(N);
        for (uint32_t i = 0; i < N; i++) {
            depth[i] = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
            stencil[i] = (uint8_t)rng();
        }
        // Both ends of the range and the middle are pinned, since random values would hardly hit
        // them.
        depth[0] = 0.0f;
        depth[1] = 1.0f;
        depth[2] = 0.5f;
        ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), 0);
        std::vector<float> stored(N);
        std::vector<uint8_t> stored_stencil(N);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(t, stored.data(), stored_stencil.data(), N), 0);
        std::vector<uint32_t> rows(N);
        // The expectation is built from the floats read back, not from those written, because D24
        // has already rounded them. The code takes the upper 24 bits and stencil the low 8: 0.5
        // with stencil 0x17 is 0x80000017.
        for (uint32_t i = 0; i < N; i++)
            rows[i] = code_of(c.format, stored[i]) << 8 | stored_stencil[i];
        std::vector<uint32_t> packed(N, 0xDEADBEEF);
        ASSERT_EQ(ml_vk_target_read_z24s8(t, packed.data(), N), 0);
        EXPECT_EQ(packed, guest_order(rows, c.morton));
        EXPECT_EQ(rows[2] >> 8, 0x800000u) << "0.5";

        // Packed words in: random codes and stencil bytes.
        std::vector<uint32_t> words(N);
        for (uint32_t &w : words)
            w = (uint32_t)rng();
        words[0] = 0xFFFFFF00u | 0x17; // code 2^24 - 1
        ASSERT_EQ(ml_vk_target_write_z24s8(t, words.data(), N), 0);
        // The target is new in each case, so the count of 1 belongs to this packed write; the
        // earlier float write did not add to it.
        if (c.batched)
            EXPECT_EQ(t->resource_stats[ML_VK_STAT_DEPTH_UPLOADS_QUEUED], 1u) << "submitted without waiting";
        std::vector<uint32_t> back(N, 0);
        ASSERT_EQ(ml_vk_target_read_z24s8(t, back.data(), N), 0);
        EXPECT_EQ(back, words);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(t, stored.data(), stored_stencil.data(), N), 0);
        // The words in row order: undo the guest order through the CPU module.
        std::vector<uint32_t> index(N);
        // Sending each pixel's own index through the same reordering yields the permutation:
        // where[k] is the row-order pixel whose word sits at position k. In row order where[k] is
        // simply k.
        for (uint32_t i = 0; i < N; i++)
            index[i] = i;
        const std::vector<uint32_t> where = guest_order(index, c.morton);
        for (uint32_t k = 0; k < N; k++) {
            const uint32_t i = where[k], code = words[k] >> 8;
            // The expected float depends on the format: a D24 code reads back as code / 16777215,
            // while a D32 image holds the float the CPU's conversion gives for that code.
            const float want = c.format == VK_FORMAT_D24_UNORM_S8_UINT ? (float)((double)code / 16777215.0)
                                                                        : ml_vk_depth24_to_float(code);
            ASSERT_EQ(float_bits(stored[i]), float_bits(want)) << "texel " << i << " code " << code;
            ASSERT_EQ(stored_stencil[i], words[k] & 0xFF) << "texel " << i;
        }
        ASSERT_EQ(t->failed, 0u);
    }
}

// A draw at a known depth, read back packed with the colour in one
// submission, whole and split, with the batch open and without.
TEST_F(VkTargetPacked, DrawnDepthReadsBackPackedWithItsColour)
{
    const float teal[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    // The colour scaled by 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153.
    const uint8_t teal_bytes[4] = {51, 102, 153, 255};
    const float z = 0.3f;
    for (const PackCase &c : k_pack_cases) {
        if (!c.batched)
            continue;
        for (int split : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (split ? ", split" : ", whole"));
            ml_vk_target *t = make_case(c);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(draw_at(t, z, teal), 0);
            // The draw must still be waiting here, or the later check that the read closed the
            // batch would prove nothing.
            ASSERT_GT(ml_vk_target_pending(t), 0u);
            std::vector<uint32_t> packed(N, 0);
            std::vector<uint8_t> color(N * 4, 0);
            if (split) {
                // From here to the matching end the read is outstanding, and another begin, a
                // colour read and a copy are each refused with -3. The refusals must not disturb
                // it: packed and color are checked only after the end.
                ASSERT_EQ(ml_vk_target_read_depth_begin(t, packed.data(), nullptr, N, 1, color.data(), color.size()), 0);
                EXPECT_EQ(ml_vk_target_read_depth_begin(t, packed.data(), nullptr, N, 1, nullptr, 0), -3) << "twice";
                EXPECT_EQ(ml_vk_target_read_color(t, dst.data(), dst.size()), -3);
                EXPECT_EQ(ml_vk_target_copy_depth_stencil(t, t), -3);
                ASSERT_EQ(ml_vk_target_read_depth_end(t), 0);
                EXPECT_EQ(ml_vk_target_read_depth_end(t), -3) << "none outstanding";
            } else {
                // The argument 1 asks for packed words, which carry the stencil in their low byte,
                // so the stencil pointer is null.
                ASSERT_EQ(ml_vk_target_read_depth_color(t, packed.data(), nullptr, N, 1, color.data(), color.size()), 0);
            }
            EXPECT_EQ(ml_vk_target_pending(t), 0u) << "the read rode on the batch";
            std::vector<float> depth(N);
            std::vector<uint8_t> stencil(N);
            // A separate float read of the same image supplies the reference for the packed words.
            ASSERT_EQ(ml_vk_target_read_depth_stencil(t, depth.data(), stencil.data(), N), 0);
            std::vector<uint32_t> rows(N);
            for (uint32_t i = 0; i < N; i++) {
                // Rasterised depth may differ from z in its last bits, so only closeness is asked.
                // The packed comparison stays exact because its codes come from the depth that was
                // read.
                ASSERT_NEAR(depth[i], z, 1e-6);
                rows[i] = code_of(c.format, depth[i]) << 8 | stencil[i];
            }
            EXPECT_EQ(packed, guest_order(rows, c.morton));
            for (uint32_t i = 0; i < N; i++)
                ASSERT_EQ(memcmp(&color[i * 4], teal_bytes, 4), 0) << "pixel " << i;
        }
    }
}

// The float form split: without a batch, and the colour in the same read.
TEST_F(VkTargetPacked, SplitFloatReadsAndTheirRefusals)
{
    ml_vk_target *t = make(VK_FORMAT_D24_UNORM_S8_UINT);
    ASSERT_NE(t, nullptr);
    std::vector<float> depth(N, 0.25f);
    std::vector<uint8_t> stencil(N, 0x42);
    ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), 0);
    // No begin has been made yet, so there is nothing to end.
    EXPECT_EQ(ml_vk_target_read_depth_end(t), -3);
    EXPECT_EQ(ml_vk_target_read_depth_end(nullptr), -3);
    std::vector<float> back(N, 0);
    std::vector<uint8_t> back_stencil(N, 0);
    std::vector<uint8_t> color(N * 4, 0xEE);
    // The combined call insists on a colour buffer, unlike begin, where colour may be left out.
    EXPECT_EQ(ml_vk_target_read_depth_color(t, back.data(), back_stencil.data(), N, 0, nullptr, 0), -3);
    EXPECT_EQ(ml_vk_target_read_depth_begin(t, back.data(), nullptr, N, 0, nullptr, 0), -3) << "float form, no stencil";
    // One byte short of the 128 needed. These refused begins must leave nothing outstanding, or
    // the valid begin after them would fail as a second one.
    EXPECT_EQ(ml_vk_target_read_depth_begin(t, back.data(), back_stencil.data(), N, 0, color.data(), N * 4 - 1), -3)
        << "colour too short";
    ASSERT_EQ(ml_vk_target_read_depth_begin(t, back.data(), back_stencil.data(), N, 0, color.data(), color.size()), 0);
    // A write is refused too while the split read is outstanding.
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), -3) << "split outstanding";
    ASSERT_EQ(ml_vk_target_read_depth_end(t), 0);
    // 0.25 falls between codes (0.25 * 16777215 = 4194303.75), so the value read back is the
    // nearby code's float and not 0.25 itself.
    const float want = (float)(ml_vk_float_to_depth24(0.25f) / 16777215.0);
    for (uint32_t i = 0; i < N; i++) {
        ASSERT_EQ(back[i], want);
        ASSERT_EQ(back_stencil[i], 0x42);
        ASSERT_EQ(color[i * 4 + 3], 255) << "the first clear's opaque black";
    }
    EXPECT_EQ(t->failed, 0u);
}

// Copies: the refusals, a copy onto itself, a waiting copy, and a queued one
// followed by a draw on the destination (hazard-free under synchronization
// validation), whose depth then equals the source's.
TEST_F(VkTargetPacked, DepthCopiesBetweenTargets)
{
    ml_vk_target *src = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    ml_vk_target *dst_t = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    ml_vk_target *d24 = make(VK_FORMAT_D24_UNORM_S8_UINT);
    ml_vk_target *small = nullptr;
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, W / 2, H, &small), 0);
    targets.push_back(small);
    // Cleared first, so the refusal below cannot be put down to an uninitialised target.
    ASSERT_EQ(ml_vk_target_clear_read(small, std::vector<float>(4, 0.0f).data(), dst.data(), dst.size()), 0);
    EXPECT_EQ(ml_vk_target_copy_depth_stencil(src, d24), -3) << "depth format";
    EXPECT_EQ(ml_vk_target_copy_depth_stencil(src, small), -3) << "size";
    EXPECT_EQ(ml_vk_target_copy_depth_stencil(nullptr, src), -3);
    EXPECT_EQ(ml_vk_target_copy_depth_stencil_queued(src, nullptr), -3);

    const float red[4] = {1, 0, 0, 1};
    for (ml_vk_target *t : {src, dst_t}) {
        ASSERT_EQ(ml_vk_target_batching(t, 1), 0);
        ml_vk_target_defer_color_readback(t, 1);
        ASSERT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
    }
    ASSERT_EQ(draw_at(src, 0.625f, red), 0);
    ASSERT_EQ(ml_vk_target_copy_depth_stencil(src, src), 0);
    // The draw was pending until now, so the copy does its submission even though no data has to
    // move.
    EXPECT_EQ(ml_vk_target_pending(src), 0u) << "a copy onto itself closes the batch";

    // The two depths differ from each other and from the 0.5 drawn in the destination, so neither
    // a skipped copy nor the previous case's result can pass.
    struct Case {
        const char *what;
        int queued;
        float z;
    } cases[] = {{"waiting", 0, 0.125f}, {"queued", 1, 0.875f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(draw_at(src, c.z, red), 0);
        ASSERT_EQ(draw_at(dst_t, 0.5f, red), 0);
        // The counter keeps growing over the target's life, so the difference is checked: one for
        // a queued copy, none for a waiting one.
        const uint64_t linked = src->resource_stats[ML_VK_STAT_LINKED_DEPTH_COPIES];
        ASSERT_EQ(c.queued ? ml_vk_target_copy_depth_stencil_queued(src, dst_t)
                           : ml_vk_target_copy_depth_stencil(src, dst_t),
                  0);
        EXPECT_EQ(src->resource_stats[ML_VK_STAT_LINKED_DEPTH_COPIES] - linked, (uint64_t)c.queued);
        if (c.queued) {
            // The destination remembers its source while the queued copy is outstanding; the reads
            // below have to clear that link.
            EXPECT_EQ(dst_t->depth_source, src);
            // The destination draws over its left half at once; the copy lands first.
            ASSERT_EQ(draw_at(dst_t, 0.0f, red, 0.0f), 0);
        }
        std::vector<float> got(N), want(N);
        std::vector<uint8_t> s1(N), s2(N);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(src, want.data(), s1.data(), N), 0);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(dst_t, got.data(), s2.data(), N), 0);
        for (uint32_t i = 0; i < N; i++) {
            // After the queued copy the left half must show the later draw. Pixel 9 is column 1
            // and expects 0.0, pixel 13 is column 5 and expects 0.875. Had the copy landed after
            // the draw, pixel 9 would hold 0.875.
            const bool drawn_after = c.queued && i % W < W / 2;
            ASSERT_EQ(got[i], drawn_after ? 0.0f : want[i]) << "texel " << i;
        }
        // Anchors the comparison to the drawn depth, so two images that agree on a wrong value do
        // not pass.
        EXPECT_EQ(want[0], c.z);
        EXPECT_EQ(s1, s2);
        EXPECT_EQ(dst_t->depth_source, nullptr);
    }
}

// Depth boxes recorded into a caller's command buffer hold the depth image's
// values; the box checks answer -3.
TEST_F(VkTargetPacked, DepthBoxesCopyRectanglesAndCheckTheirBounds)
{
    ml_vk_target *t = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    ml_vk_target *d24 = make(VK_FORMAT_D24_UNORM_S8_UINT);
    ASSERT_NE(t, nullptr);
    std::vector<float> depth(N);
    std::vector<uint8_t> stencil(N, 0);
    // Multiples of 1/32 are exact floats and differ for each pixel, so a box taken from the wrong
    // place is noticed.
    for (uint32_t i = 0; i < N; i++)
        depth[i] = (float)i / N;
    ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), 0);
    ASSERT_EQ(ml_vk_target_write_depth_stencil(d24, depth.data(), stencil.data(), N), 0);
    vk_scratch_buffer buffer = {};
    ASSERT_EQ(vk_scratch_buffer_make(&dev, 4096, &buffer), VK_SUCCESS);
    // A non-null handle that names no command buffer. It gets past the null check, so the bounds
    // must be refused before anything is recorded; no accepted call may use it.
    VkCommandBuffer fake = (VkCommandBuffer)(uintptr_t)1;
    // Each entry breaks one rule. The first starts at column 7 with width 2 and would end at 9 of
    // 8; the last starts at row 1 with height 4 and would end at 5 of 4.
    struct Bad {
        const char *what;
        uint64_t offset;
        uint32_t x, y, w, h;
    } bad[] = {
        {"x = width - 1, width 2", 0, W - 1, 0, 2, 1}, {"offset not a multiple of 4", 2, 0, 0, 1, 1},
        {"zero width", 0, 0, 0, 0, 1},                 {"zero height", 0, 0, 0, 1, 0},
        {"x past the target", 0, W, 0, 1, 1},          {"y past the target", 0, 0, H, 1, 1},
        {"too tall", 0, 0, 1, 1, H},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(ml_vk_target_record_depth_box(t, fake, buffer.buffer, b.offset, b.x, b.y, b.w, b.h, nullptr), -3)
            << b.what;
    std::vector<ml_vk_depth_box> many(65, ml_vk_depth_box{0, 0, 0, 1, 1});
    EXPECT_EQ(ml_vk_target_record_depth_boxes(t, fake, buffer.buffer, many.data(), 65, nullptr), -3) << "65 boxes";
    EXPECT_EQ(ml_vk_target_record_depth_boxes(t, fake, buffer.buffer, many.data(), 0, nullptr), -3) << "no boxes";
    EXPECT_EQ(ml_vk_target_record_depth_boxes(t, fake, buffer.buffer, nullptr, 1, nullptr), -3);
    EXPECT_EQ(ml_vk_target_record_depth_box(t, VK_NULL_HANDLE, buffer.buffer, 0, 0, 0, 1, 1, nullptr), -3);
    EXPECT_EQ(ml_vk_target_record_depth_box(t, fake, VK_NULL_HANDLE, 0, 0, 0, 1, 1, nullptr), -3);

    // Offsets are in bytes and far enough apart that the boxes do not overlap: the first fills 128
    // bytes, the others 8 each. The second ends exactly at the bottom right corner, the furthest a
    // box may reach.
    const ml_vk_depth_box boxes[3] = {{0, 0, 0, W, H}, {1024, W - 2, H - 1, 2, 1}, {2048, 3, 1, 1, 2}};
    for (ml_vk_target *target : {t, d24}) {
        // Starts at neither 0 nor 1, so the check fails if the call leaves it unset.
        int32_t is_d24 = -1;
        // Refilled for each target, so words left by the first cannot satisfy the second.
        memset(buffer.words, 0xFF, 4096);
        ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cb) {
                      EXPECT_EQ(ml_vk_target_record_depth_boxes(target, cb, buffer.buffer, boxes, 3, &is_d24), 0);
                  }),
                  VK_SUCCESS);
        EXPECT_EQ(is_d24, target == d24 ? 1 : 0);
        for (const ml_vk_depth_box &b : boxes)
            for (uint32_t y = 0; y < b.height; y++)
                for (uint32_t x = 0; x < b.width; x++) {
                    const uint32_t i = (b.y + y) * W + b.x + x;
                    // Rows in the buffer are packed at the box's width, not the target's. In the
                    // third box, y = 1 and x = 0 is pixel 19 and lands in word 512 + 1 = 513.
                    const uint32_t word = buffer.words[b.offset / 4 + y * b.width + x];
                    // Vulkan leaves the upper 8 bits of a copied D24 depth word undefined, so only
                    // the code's 24 bits are compared. A D32 word is the float's own bits.
                    if (target == d24)
                        ASSERT_EQ(word & 0xFFFFFF, ml_vk_float_to_depth24(depth[i])) << "texel " << i;
                    else
                        ASSERT_EQ(word, float_bits(depth[i])) << "texel " << i;
                }
    }
    vk_scratch_buffer_free(&dev, &buffer);
}

// Morton needs power-of-two sides; the one-off quantisation passes round
// depth to the 24-bit grid and leave the mode alone.
TEST_F(VkTargetPacked, MortonAndOneOffQuantisation)
{
    EXPECT_EQ(ml_vk_target_depth_morton(nullptr, 1), -3);
    ml_vk_target *odd = nullptr;
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 6, 4, &odd), 0);
    targets.push_back(odd);
    EXPECT_EQ(ml_vk_target_depth_morton(odd, 1), -8);
    // Switching Morton off is accepted at any size; only switching it on needs the power-of-two
    // sides.
    EXPECT_EQ(ml_vk_target_depth_morton(odd, 0), 0);

    EXPECT_EQ(ml_vk_target_quantize_depth(nullptr), -3);
    ml_vk_target *plain = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    // This target was not made by ml_vk_target_create_input_depth, so the input attachment pass
    // cannot run on it.
    EXPECT_EQ(ml_vk_target_quantize_depth_input(plain), -8);
    EXPECT_EQ(plain->failed, 1u) << "a one-off pass that cannot run fails the target";

    std::vector<float> depth(N);
    std::vector<uint8_t> stencil(N);
    for (uint32_t i = 0; i < N; i++) {
        // The largest depth is about 0.9636, at i = 31, so the write accepts them all. The stencil
        // values run from 200 to 231 and fit a byte.
        depth[i] = 0.123457f + (float)i * 0.0271f;
        stencil[i] = (uint8_t)(200 + i);
    }
    struct Case {
        const char *what;
        // One of three ways to do the same rounding; input marks the one that needs a target
        // created for input attachments.
        int (*pass)(ml_vk_target *);
        bool input;
    } cases[] = {
        {"compute", ml_vk_target_quantize_depth, false},
        {"draw", ml_vk_target_quantize_depth_draw, false},
        {"input attachment", ml_vk_target_quantize_depth_input, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ml_vk_target *t = nullptr;
        if (c.input)
            ASSERT_EQ(ml_vk_target_create_input_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H,
                                                      &t),
                      0);
        else
            ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H, &t), 0);
        targets.push_back(t);
        const float black[4] = {0, 0, 0, 1};
        ASSERT_EQ(ml_vk_target_clear_read(t, black, dst.data(), dst.size()), 0);
        ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), 0);
        // The second pass meets depth that is already on the grid and must leave it alone, so both
        // passes are held to the same expected values.
        for (int pass = 0; pass < 2; pass++) {
            ASSERT_EQ(c.pass(t), 0);
            EXPECT_EQ(t->quant_mode, 0);
            std::vector<float> back(N);
            std::vector<uint8_t> back_stencil(N);
            ASSERT_EQ(ml_vk_target_read_depth_stencil(t, back.data(), back_stencil.data(), N), 0);
            for (uint32_t i = 0; i < N; i++) {
                // Worked out in double because a float has too few bits to keep the fraction of a
                // product near 2^24. For i = 0, 0.123457 * 16777215 is about 2071264.6, so the
                // code is 2071265.
                const double code = std::round((double)depth[i] * 16777215.0);
                ASSERT_EQ(float_bits(back[i]), float_bits(ml_vk_depth24_to_float((uint32_t)code)))
                    << "texel " << i << " pass " << pass;
                ASSERT_EQ(back_stencil[i], stencil[i]);
            }
        }
    }
}
