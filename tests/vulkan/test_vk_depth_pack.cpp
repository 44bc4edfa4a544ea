// The GPU depth packer on lavapipe against the CPU's guest depth layouts
// (vulkan/vk_depth_guest): random Z24S8 guest buffers, pitch-linear and
// swizzled, square and oblong, unpacked on the GPU to the same floats and
// stencil bytes the CPU loads, and packed on the GPU from the CPU's arrays back
// to the same guest words; integer depth carries exactly the 24-bit codes; the
// GPU's own rule from depth to code on a table of values; the stencil word of a
// partial last group. Every pass runs with the validation layer and
// synchronization validation, with barriers between the host, transfer and
// compute work as the pass records them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_depth_pack.h"

namespace {

constexpr uint32_t Z24S8 = 2 << 4;
constexpr uint32_t ZETA = 0x100; // offset of the depth buffer in the test's guest window

uint32_t float_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The three regions of the packer's buffer for count texels.
struct Regions {
    uint64_t count, stencil, guest, words;
    explicit Regions(uint64_t n) : count(n), stencil(n), guest(n + (n + 3) / 4), words(2 * n + (n + 3) / 4) {}
};

class VkDepthPack : public VkTest {
protected:
    // A packer over a new buffer sized for w x h texels.
    void make(uint32_t w, uint32_t h)
    {
        const Regions r((uint64_t)w * h);
        ASSERT_EQ(vk_scratch_buffer_make(&dev, r.words * 4, &buffer), VK_SUCCESS);
        ASSERT_EQ(ml_vk_depth_pack_create(dev.device, &dev.properties.limits, VK_NULL_HANDLE, buffer.buffer,
                                          buffer.bytes, &pack), 0);
    }
    void release()
    {
        ml_vk_depth_pack_destroy(pack);
        pack = nullptr;
        vk_scratch_buffer_free(&dev, &buffer);
    }
    void TearDown() override
    {
        release();
        VkTest::TearDown();
    }
    // One pass, its result made visible to the host.
    void run(uint32_t w, uint32_t h, int unpack, int morton, int integer_depth)
    {
        int recorded = -1;
        ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                      recorded = ml_vk_depth_pack_record(pack, cmd, w, h, unpack, morton, integer_depth);
                      vk_scratch_host_read_barrier(cmd, &buffer);
                  }),
                  VK_SUCCESS);
        ASSERT_EQ(recorded, 0);
    }

    vk_scratch_buffer buffer = {};
    ml_vk_depth_pack *pack = nullptr;
};

struct Layout {
    uint32_t width, height, log_w, log_h; // log sizes 0: pitch-linear
    const char *what;
};

const Layout k_layouts[] = {
    {640, 480, 0, 0, "pitch-linear 640 x 480"},
    {5, 1, 0, 0, "pitch-linear 5 x 1 (a partial group of four)"},
    {33, 7, 0, 0, "pitch-linear 33 x 7"},
    {32, 32, 5, 5, "swizzled 32 x 32"},
    {64, 16, 6, 4, "swizzled 64 x 16 (wider)"},
    {16, 64, 4, 6, "swizzled 16 x 64 (taller)"},
    {256, 2, 8, 1, "swizzled 256 x 2"},
};

TEST_F(VkDepthPack, RandomGuestBuffersAgreeWithTheCpuPacker)
{
    std::mt19937 rng(5232);
    for (const Layout &c : k_layouts) {
        SCOPED_TRACE(c.what);
        const uint32_t w = c.width, h = c.height;
        const bool morton = c.log_w != 0;
        const Regions r((uint64_t)w * h);
        nv2a_surface_desc surface = {};
        surface.width = w;
        surface.height = h;
        nv2a_render_state state = {};
        state.surface_format = Z24S8 | (morton ? (2u << 8 | c.log_w << 16 | c.log_h << 24) : 0u);
        state.zeta_pitch = w * 4;
        state.zeta_addr = ZETA;
        // The guest window: random Z24S8 words (every code and stencil value).
        std::vector<uint8_t> guest(ZETA + r.count * 4);
        for (auto &b : guest)
            b = (uint8_t)rng();
        std::vector<float> depth(r.count);
        std::vector<uint8_t> stencil(r.count);
        std::vector<uint32_t> words(r.count);
        ASSERT_EQ(ml_vk_guest_depth_load(&surface, &state, guest.data(), guest.size(), depth.data(), stencil.data()), 0);
        ASSERT_EQ(ml_vk_guest_z24s8_load(&surface, &state, guest.data(), guest.size(), words.data()), 0);

        make(w, h);
        // Unpack: the guest bytes as they lie in memory go into region G.
        memcpy(buffer.words + r.guest, guest.data() + ZETA, r.count * 4);
        run(w, h, 1, morton, 0);
        uint64_t depth_diff = 0, stencil_diff = 0;
        for (uint64_t i = 0; i < r.count; i++) {
            depth_diff += buffer.words[i] != float_bits(depth[i]);
            stencil_diff += (buffer.words[r.stencil + i / 4] >> (8 * (i % 4)) & 0xFF) != stencil[i];
        }
        EXPECT_EQ(depth_diff, 0u) << "float depth unlike the CPU's load";
        EXPECT_EQ(stencil_diff, 0u) << "stencil unlike the CPU's load";

        // Pack from the CPU's own arrays into a cleared region G.
        for (uint64_t i = 0; i < r.count; i++)
            buffer.words[i] = float_bits(depth[i]);
        memset(buffer.words + r.stencil, 0, (r.guest - r.stencil) * 4);
        for (uint64_t i = 0; i < r.count; i++)
            buffer.words[r.stencil + i / 4] |= (uint32_t)stencil[i] << (8 * (i % 4));
        memset(buffer.words + r.guest, 0, r.count * 4);
        run(w, h, 0, morton, 0);
        EXPECT_EQ(memcmp(buffer.words + r.guest, guest.data() + ZETA, r.count * 4), 0) << "packed words unlike the guest's";

        // The CPU stores the GPU's packed words back unchanged.
        std::vector<uint8_t> stored(guest.size(), 0);
        std::vector<uint32_t> packed(buffer.words + r.guest, buffer.words + r.guest + r.count);
        std::vector<uint32_t> row_major(r.count);
        for (uint64_t i = 0; i < r.count; i++)
            row_major[i] = words[i];
        ASSERT_EQ(ml_vk_guest_z24s8_store(&surface, &state, stored.data(), stored.size(), row_major.data()), 0);
        EXPECT_EQ(memcmp(stored.data() + ZETA, packed.data(), r.count * 4), 0);

        // Integer depth: region A holds exactly the 24-bit codes, and packing them
        // gives the guest words back.
        memset(buffer.words, 0, r.guest * 4);
        run(w, h, 1, morton, 1);
        uint64_t code_diff = 0;
        for (uint64_t i = 0; i < r.count; i++)
            code_diff += buffer.words[i] != words[i] >> 8;
        EXPECT_EQ(code_diff, 0u) << "integer depth is not the 24-bit code";
        memset(buffer.words + r.guest, 0, r.count * 4);
        run(w, h, 0, morton, 1);
        EXPECT_EQ(memcmp(buffer.words + r.guest, guest.data() + ZETA, r.count * 4), 0);
        release();
    }
}

// With five texels the second invocation handles texel 4 alone: its stencil
// word carries that texel's byte and zeros above it, whatever was there.
TEST_F(VkDepthPack, PartialGroupWritesZeroStencilBytes)
{
    make(5, 1);
    const Regions r(5);
    for (uint32_t i = 0; i < 5; i++)
        buffer.words[r.guest + i] = (0x123456u + i) << 8 | (0xA0 + i);
    buffer.words[r.stencil] = buffer.words[r.stencil + 1] = 0xFFFFFFFFu;
    run(5, 1, 1, 0, 1);
    EXPECT_EQ(buffer.words[r.stencil], 0xA3A2A1A0u);
    EXPECT_EQ(buffer.words[r.stencil + 1], 0x000000A4u);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(buffer.words[i], 0x123456u + i);
}

// Depth to code is the GPU's own rule: truncation of depth x 2^24, one less
// above 0.5, one more when the fraction is above a half otherwise; values
// outside 0..1 (and NaN) take the nearest end.
TEST_F(VkDepthPack, DepthValuesBecomeCodesByTheGpuRule)
{
    const float above_half = std::nextafter(0.5f, 1.0f);
    struct Case {
        float depth;
        uint32_t code;
    } cases[] = {
        {0.0f, 0},
        {1.0f, 0xFFFFFF},
        {0.5f, 0x800000},
        {above_half, 0x800000},
        {0.25f, 0x400000},
        {0.75f, 0xBFFFFF},
        {ml_vk_depth24_to_float(1), 1},
        {ml_vk_depth24_to_float(0x7FFFFF), 0x7FFFFF},
        {ml_vk_depth24_to_float(0xFFFFFE), 0xFFFFFE},
        {(3.0f + 0.75f) / 16777216.0f, 4}, // fraction above a half rounds up
        {(3.0f + 0.25f) / 16777216.0f, 3},
        {2.0f, 0xFFFFFF},
        {-1.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0xFFFFFF},
    };
    const uint32_t n = sizeof cases / sizeof cases[0];
    make(n, 1);
    const Regions r(n);
    for (uint32_t i = 0; i < n; i++)
        buffer.words[i] = float_bits(cases[i].depth);
    run(n, 1, 0, 0, 0);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(buffer.words[r.guest + i] >> 8, cases[i].code) << "depth " << cases[i].depth;
}

// The owner's order of work in one command buffer: depth copied out of a
// D32S8 image into regions A and S, packed, read by the host; and guest words
// unpacked, copied into a second image, and copied out again. Synchronization
// validation checks the pass's barriers against the copies.
TEST_F(VkDepthPack, PassesBetweenImageCopiesAreHazardFree)
{
    const uint32_t w = 64, h = 32;
    const Regions r((uint64_t)w * h);
    make(w, h);
    vk_scratch_image img = {};
    ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_D32_SFLOAT_S8_UINT, w, h,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &img),
              VK_SUCCESS);
    std::mt19937 rng(7);
    std::vector<uint32_t> guest(r.count);
    for (auto &g : guest)
        g = rng();
    memcpy(buffer.words + r.guest, guest.data(), r.count * 4);
    const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    int unpacked = -1, packed = -1;
    ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                  // Guest words -> depth and stencil -> image.
                  unpacked = ml_vk_depth_pack_record(pack, cmd, w, h, 1, 1, 0);
                  vk_scratch_image_barrier(cmd, &img, both, VK_IMAGE_LAYOUT_UNDEFINED,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                  vk_scratch_copy(cmd, &buffer, 0, &img, VK_IMAGE_ASPECT_DEPTH_BIT, true);
                  vk_scratch_copy(cmd, &buffer, r.stencil * 4, &img, VK_IMAGE_ASPECT_STENCIL_BIT, true);
                  // Image -> depth and stencil (region G cleared by a transfer) -> guest words.
                  vk_scratch_image_barrier(cmd, &img, both, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_ACCESS_TRANSFER_READ_BIT);
                  vk_scratch_buffer_barrier(cmd, &buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                  vkCmdFillBuffer(cmd, buffer.buffer, 0, VK_WHOLE_SIZE, 0);
                  vk_scratch_buffer_barrier(cmd, &buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                  vk_scratch_copy(cmd, &buffer, 0, &img, VK_IMAGE_ASPECT_DEPTH_BIT, false);
                  vk_scratch_copy(cmd, &buffer, r.stencil * 4, &img, VK_IMAGE_ASPECT_STENCIL_BIT, false);
                  packed = ml_vk_depth_pack_record(pack, cmd, w, h, 0, 1, 0);
              }),
              VK_SUCCESS);
    EXPECT_EQ(unpacked, 0);
    EXPECT_EQ(packed, 0);
    EXPECT_EQ(memcmp(buffer.words + r.guest, guest.data(), r.count * 4), 0) << "the guest words did not survive the image";
    vk_scratch_image_free(&dev, &img);
}

} // namespace
