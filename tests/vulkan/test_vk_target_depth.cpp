// Depth and stencil between a lavapipe target and host arrays: the stored
// codes of a D24 target and the floats of a D32 one (also on the 24-bit grid
// in quantisation mode 5), the refusals that write nothing, and a read that
// rides on an open batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/vk_fixture.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

namespace {

const uint32_t W = 8, H = 4, N = W * H;

class VkTargetDepth : public VkTest {
protected:
    std::vector<ml_vk_target *> targets;
    std::vector<uint8_t> dst = std::vector<uint8_t>(W * H * 4);

    void TearDown() override
    {
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    ml_vk_target *make(uint32_t depth_format, bool initialise = true)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H,
                                            depth_format, &t),
                  0);
        if (t)
            targets.push_back(t);
        const float black[4] = {0, 0, 0, 1};
        if (t && initialise)
            EXPECT_EQ(ml_vk_target_clear_read(t, black, dst.data(), dst.size()), 0);
        return t;
    }
    static void bits(float v, uint32_t *out) { memcpy(out, &v, 4); }
};

} // namespace

// What a written value reads back as, by depth format and quantisation mode.
TEST_F(VkTargetDepth, WrittenValuesReadBack)
{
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
        if (c.quant_mode)
            ASSERT_EQ(ml_vk_target_depth_quantization(t, c.quant_mode), 0) << c.what;
        std::vector<float> depth(N, c.written);
        std::vector<uint8_t> stencil(N);
        for (uint32_t i = 0; i < N; i++)
            stencil[i] = (uint8_t)(i * 37 + 1);
        ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), 0) << c.what;
        std::vector<float> back(N, -1.0f);
        std::vector<uint8_t> back_stencil(N, 0);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(t, back.data(), back_stencil.data(), N), 0) << c.what;
        uint32_t want, got;
        bits(c.read, &want);
        for (uint32_t i = 0; i < N; i++) {
            bits(back[i], &got);
            ASSERT_EQ(got, want) << c.what << " pixel " << i;
        }
        EXPECT_EQ(back_stencil, stencil) << c.what;
    }
}

// Refusals leave the depth image as it was.
TEST_F(VkTargetDepth, RefusalsWriteNothing)
{
    ml_vk_target *t = make(VK_FORMAT_D32_SFLOAT_S8_UINT);
    ml_vk_target *fresh = make(VK_FORMAT_D32_SFLOAT_S8_UINT, false);
    ASSERT_NE(t, nullptr);
    std::vector<float> depth(N, 0.5f);
    std::vector<uint8_t> stencil(N, 9);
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
        depth[N - 1] = c.bad;
        EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N), -3) << c.what;
    }
    depth[N - 1] = 0.5f;
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), N - 1), -3) << "too few pixels";
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, nullptr, stencil.data(), N), -3);
    EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), nullptr, N), -3);
    EXPECT_EQ(ml_vk_target_read_depth_stencil(fresh, depth.data(), stencil.data(), N), -3) << "uninitialised";
    EXPECT_EQ(ml_vk_target_read_depth_stencil(nullptr, depth.data(), stencil.data(), N), -3);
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
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 6, nullptr, 0.75f, 0x3C, dst.data(), dst.size()), 0);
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
