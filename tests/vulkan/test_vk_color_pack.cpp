// The GPU colour packer on lavapipe against a CPU reference: RGBA8 texels to
// the guest's A8R8G8B8 words in row order (the BGRA layout) and in the guest's
// swizzled order over power-of-two sizes (the Morton formula written out in
// tests/support/morton_order.h), both directions; the in-place exchange twice
// restores the buffer; and the owner's order of work (an image copied out,
// packed, read by the host; guest words unpacked and copied into an image)
// under synchronization validation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/morton_order.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_color_pack.h"

namespace {

// R, G, B, A in memory as the guest's A8R8G8B8 word (B, G, R, A in memory).
uint32_t guest_word(uint32_t rgba) { return (rgba & 0xFF00FF00u) | (rgba & 0xFFu) << 16 | (rgba >> 16 & 0xFFu); }

class VkColorPack : public VkTest {
protected:
    void make(uint32_t w, uint32_t h)
    {
        ASSERT_EQ(vk_scratch_buffer_make(&dev, (uint64_t)w * h * 8, &buffer), VK_SUCCESS);
        ASSERT_EQ(ml_vk_color_pack_create(dev.device, &dev.properties.limits, VK_NULL_HANDLE, buffer.buffer,
                                          buffer.bytes, &pack), 0);
    }
    void release()
    {
        ml_vk_color_pack_destroy(pack);
        pack = nullptr;
        vk_scratch_buffer_free(&dev, &buffer);
    }
    void TearDown() override
    {
        release();
        VkTest::TearDown();
    }
    void run(uint32_t w, uint32_t h, int unpack, int morton)
    {
        int recorded = -1;
        ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                      recorded = ml_vk_color_pack_record(pack, cmd, w, h, unpack, morton);
                      vk_scratch_host_read_barrier(cmd, &buffer);
                  }),
                  VK_SUCCESS);
        ASSERT_EQ(recorded, 0);
    }

    vk_scratch_buffer buffer = {};
    ml_vk_color_pack *pack = nullptr;
};

TEST_F(VkColorPack, RowOrderIsTheGuestsByteOrderAndItsOwnInverse)
{
    std::mt19937 rng(37);
    const uint32_t sizes[][2] = {{640, 480}, {5, 3}, {257, 1}, {1, 1}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1]);
        const uint32_t count = s[0] * s[1];
        make(s[0], s[1]);
        std::vector<uint32_t> rgba(count);
        for (auto &t : rgba)
            t = rng();
        memcpy(buffer.words, rgba.data(), count * 4);
        buffer.words[count] = 0xDEADBEEFu; // beyond the job: untouched
        run(s[0], s[1], 0, 0);
        uint64_t diff = 0;
        for (uint32_t i = 0; i < count; i++)
            diff += buffer.words[i] != guest_word(rgba[i]);
        EXPECT_EQ(diff, 0u);
        EXPECT_EQ(buffer.words[count], 0xDEADBEEFu);
        run(s[0], s[1], 1, 0);
        EXPECT_EQ(memcmp(buffer.words, rgba.data(), count * 4), 0) << "applied twice, the buffer is restored";
        release();
    }
}

TEST_F(VkColorPack, MortonOrderMatchesTheSwizzleFormula)
{
    std::mt19937 rng(2);
    const uint32_t sizes[][2] = {{64, 64}, {128, 32}, {32, 128}, {512, 2}, {1, 8}, {16, 1}};
    for (const auto &s : sizes) {
        const uint32_t w = s[0], h = s[1], count = w * h;
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        make(w, h);
        std::vector<uint32_t> rgba(count), guest(count);
        for (auto &t : rgba)
            t = rng();
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                guest[morton_index(x, y, w, h)] = guest_word(rgba[y * w + x]);
        memcpy(buffer.words, rgba.data(), count * 4);
        run(w, h, 0, 1);
        EXPECT_EQ(memcmp(buffer.words + count, guest.data(), count * 4), 0) << "packed";
        EXPECT_EQ(memcmp(buffer.words, rgba.data(), count * 4), 0) << "the texels are only read";
        memset(buffer.words, 0, count * 4);
        run(w, h, 1, 1);
        EXPECT_EQ(memcmp(buffer.words, rgba.data(), count * 4), 0) << "unpacked";
        release();
    }
}

// The owner's use: the colour image copied out and packed in one submission,
// and guest words unpacked and copied into the image, with only the pass's
// own barriers between the copies and the dispatches.
TEST_F(VkColorPack, PassesBetweenImageCopiesAreHazardFree)
{
    const uint32_t w = 64, h = 64, count = w * h;
    make(w, h);
    vk_scratch_image img = {};
    ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, w, h,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &img),
              VK_SUCCESS);
    std::mt19937 rng(9);
    std::vector<uint32_t> guest(count), rgba(count);
    for (uint32_t i = 0; i < count; i++)
        guest[i] = rng();
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            rgba[y * w + x] = guest_word(guest[morton_index(x, y, w, h)]);
    memcpy(buffer.words + count, guest.data(), count * 4);
    int unpacked = -1, packed = -1;
    ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                  unpacked = ml_vk_color_pack_record(pack, cmd, w, h, 1, 1);
                  vk_scratch_image_barrier(cmd, &img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                  vk_scratch_copy(cmd, &buffer, 0, &img, VK_IMAGE_ASPECT_COLOR_BIT, true);
                  vk_scratch_image_barrier(cmd, &img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_ACCESS_TRANSFER_READ_BIT);
                  // The copy out overwrites what the copy in read: the read before the write.
                  vk_scratch_buffer_barrier(cmd, &buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                  vk_scratch_copy(cmd, &buffer, 0, &img, VK_IMAGE_ASPECT_COLOR_BIT, false);
                  packed = ml_vk_color_pack_record(pack, cmd, w, h, 0, 1);
              }),
              VK_SUCCESS);
    EXPECT_EQ(unpacked, 0);
    EXPECT_EQ(packed, 0);
    EXPECT_EQ(memcmp(buffer.words, rgba.data(), count * 4), 0) << "the image holds the unpacked texels";
    EXPECT_EQ(memcmp(buffer.words + count, guest.data(), count * 4), 0) << "and packs back to the guest words";
    vk_scratch_image_free(&dev, &img);
}

} // namespace
