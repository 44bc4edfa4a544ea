// The direct image readers on lavapipe: a colour image read into the guest's
// A8R8G8B8 words in row order and in the swizzled order (the Morton formula
// written out in tests/support/morton_order.h), a depth-and-stencil image read
// into the guest's Z24S8 words in the depth packer's region, and both at once
// in the paired form, each against the words the images were made from; the
// rounding of a half-way channel. The images are filled by copies and moved
// into their read layouts with barriers, and the validation layer with
// synchronization validation watches the readers' passes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/morton_order.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_image_read.h"

namespace {

// Swaps the bytes of red and blue and keeps green and alpha in place: 0x44332211 (R 0x11, G 0x22,
// B 0x33, A 0x44) becomes 0x44112233.
uint32_t guest_word(uint32_t rgba) { return (rgba & 0xFF00FF00u) | (rgba & 0xFFu) << 16 | (rgba >> 16 & 0xFFu); }

// Holds the source texels on the CPU and the images uploaded from them, so a test can work out its
// expected words from the same numbers the GPU reads. A test calls make_images, creates a reader
// over the image and a staging buffer, records it through run, then compares with color_words or
// depth_words.
class VkImageRead : public VkTest {
protected:
    // Colour and depth images of w x h filled from random RGBA8 texels and
    // random Z24S8 words, in their read layouts.
    void make_images(uint32_t w, uint32_t h, uint32_t seed)
    {
        const uint32_t count = w * h;
        // The generator is seeded by the caller, so a failing size gives the same texels on every
        // run.
        std::mt19937 rng(seed);
        rgba.resize(count);
        z24s8.resize(count);
        for (uint32_t i = 0; i < count; i++) {
            rgba[i] = rng();
            z24s8[i] = rng();
        }
        // The top 24 bits are the depth code and the low byte the stencil. Both edits keep the
        // random stencil: texel 0 gets code 0xFFFFFF and texel 1 gets code 0.
        z24s8[0] = 0xFFFFFF00u | (z24s8[0] & 0xFF); // the far end and code 0 are among them
        if (count > 1)
            z24s8[1] &= 0xFF;
        const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, w, h, usage, &color), VK_SUCCESS);
        // A target's depth image: an attachment too (its read layout needs that).
        ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_D32_SFLOAT_S8_UINT, w, h,
                                        usage | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &depth),
                  VK_SUCCESS);
        vk_scratch_buffer upload = {};
        // Nine bytes per texel in three planes: colour at 0, float depth at count * 4, stencil
        // bytes at count * 8. For 33 x 7 that is 231 texels, so depth starts at byte 924, stencil
        // at 1848, and the buffer is 2079 bytes.
        ASSERT_EQ(vk_scratch_buffer_make(&dev, (uint64_t)count * 9, &upload), VK_SUCCESS);
        uint8_t *bytes = (uint8_t *)upload.words;
        memcpy(bytes, rgba.data(), count * 4);
        for (uint32_t i = 0; i < count; i++) {
            // A buffer copy to the depth aspect of D32_SFLOAT_S8_UINT takes 32-bit floats, so the
            // 24-bit code is converted here. The reader has to get back exactly the same code from
            // that float.
            const float z = ml_vk_depth24_to_float(z24s8[i] >> 8);
            memcpy(bytes + count * 4 + i * 4, &z, 4);
            bytes[count * 8 + i] = (uint8_t)z24s8[i];
        }
        // A layout change of a combined image names both aspects, while a buffer copy may name
        // only one, so depth and stencil are copied separately below.
        const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                      // The old layout UNDEFINED drops whatever the new image held, which is fine
                      // because the copies cover it whole. The copies need both images in the
                      // transfer layout first.
                      vk_scratch_image_barrier(cmd, &color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                               0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                      vk_scratch_image_barrier(cmd, &depth, both, VK_IMAGE_LAYOUT_UNDEFINED,
                                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                               0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                      vk_scratch_copy(cmd, &upload, 0, &color, VK_IMAGE_ASPECT_COLOR_BIT, true);
                      vk_scratch_copy(cmd, &upload, count * 4, &depth, VK_IMAGE_ASPECT_DEPTH_BIT, true);
                      vk_scratch_copy(cmd, &upload, count * 8, &depth, VK_IMAGE_ASPECT_STENCIL_BIT, true);
                      to_read_layouts(cmd);
                  }),
                  VK_SUCCESS);
        vk_scratch_buffer_free(&dev, &upload);
    }
    // Makes the copies' writes visible to compute shader reads and puts both images in the layouts
    // they are read in. It must be recorded after the copies; without it the readers' passes would
    // race with the upload.
    void to_read_layouts(VkCommandBuffer cmd)
    {
        vk_scratch_image_barrier(cmd, &color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_SHADER_READ_BIT);
        vk_scratch_image_barrier(cmd, &depth, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    // Runs at the end of each size in the loops and again from TearDown, so it also meets objects
    // already freed or never made, such as `second` in the single-image tests. The scratch free
    // functions have to accept both.
    void release()
    {
        vk_scratch_image_free(&dev, &color);
        vk_scratch_image_free(&dev, &depth);
        vk_scratch_buffer_free(&dev, &staging);
        vk_scratch_buffer_free(&dev, &second);
    }
    void TearDown() override
    {
        // The images and buffers go before the base class tears down, while the device they belong
        // to is still there; otherwise they would be reported as leaks.
        release();
        VkTest::TearDown();
    }
    // Runs `record` once and returns its result.
    int run(const std::function<int(VkCommandBuffer)> &record)
    {
        // Starts at -1 so that a callback that was not run cannot pass for a recording that
        // returned 0.
        int recorded = -1;
        EXPECT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) { recorded = record(cmd); }), VK_SUCCESS);
        return recorded;
    }
    // The words expected at [i] or [count + M] for colour, and in region G for depth.
    std::vector<uint32_t> color_words(uint32_t w, uint32_t h, bool morton)
    {
        std::vector<uint32_t> out(w * h);
        // In the swizzled order only the destination index changes: the source is still read at y
        // * w + x, and morton_index gives the place that texel takes in the output.
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                out[morton ? morton_index(x, y, w, h) : y * w + x] = guest_word(rgba[y * w + x]);
        return out;
    }
    std::vector<uint32_t> depth_words(uint32_t w, uint32_t h, bool morton)
    {
        // The words are expected unchanged, as the reader must join depth code and stencil back
        // into the word that make_images split.
        std::vector<uint32_t> out(w * h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                out[morton ? morton_index(x, y, w, h) : y * w + x] = z24s8[y * w + x];
        return out;
    }

    // The readers write into `staging`; `second` is the colour output of the paired read only. All
    // four start zeroed so that release can run at any point.
    vk_scratch_image color = {}, depth = {};
    vk_scratch_buffer staging = {}, second = {};
    std::vector<uint32_t> rgba, z24s8;
};

struct Size {
    uint32_t width, height;
    bool morton;
};
// The swizzled sizes have power-of-two sides and cover wide, tall and square. 33 x 7 has 231
// texels, which is no multiple of four, so it exercises the rounding of the depth region's offset.
const Size k_sizes[] = {{64, 32, true}, {16, 64, true}, {128, 128, true}, {33, 7, false}, {640, 480, false}};

TEST_F(VkImageRead, ColourTexelsBecomeGuestWords)
{
    for (const Size &s : k_sizes) {
        const uint32_t w = s.width, h = s.height, count = w * h;
        SCOPED_TRACE(testing::Message() << w << " x " << h << (s.morton ? " swizzled" : ""));
        make_images(w, h, w * 7 + h);
        // Room for two images of words: row order fills the first `count` words, swizzled order
        // the `count` words after them.
        ASSERT_EQ(vk_scratch_buffer_make(&dev, (uint64_t)count * 8, &staging), VK_SUCCESS);
        ml_vk_image_read *reader = nullptr;
        ASSERT_EQ(ml_vk_image_read_create(dev.device, &dev.properties.limits, VK_NULL_HANDLE, staging.buffer,
                                          staging.bytes, color.image, VK_FORMAT_R8G8B8A8_UNORM, &reader), 0);
        // One reader records both orders in turn, so a second recording from the same reader is
        // tested too. A size without a swizzled form runs row order twice.
        for (bool morton : {false, s.morton}) {
            // Cleared before each pass so that words left by the previous one cannot satisfy the
            // comparison.
            memset(staging.words, 0, staging.bytes);
            EXPECT_EQ(run([&](VkCommandBuffer cmd) { return ml_vk_image_read_record(reader, cmd, w, h, morton); }), 0);
            const std::vector<uint32_t> want = color_words(w, h, morton);
            EXPECT_EQ(memcmp(staging.words + (morton ? count : 0), want.data(), count * 4), 0)
                << (morton ? "swizzled" : "row order");
        }
        // The reader was created over the image and the staging buffer, so it is destroyed before
        // release frees them.
        ml_vk_image_read_destroy(reader);
        release();
    }
}

TEST_F(VkImageRead, DepthAndStencilBecomeZ24S8Words)
{
    for (const Size &s : k_sizes) {
        const uint32_t w = s.width, h = s.height, count = w * h;
        SCOPED_TRACE(testing::Message() << w << " x " << h << (s.morton ? " swizzled" : ""));
        make_images(w, h, w + h * 3);
        // Region G starts after one word per texel plus one byte per texel rounded up to whole
        // words. For 33 x 7 that is 231 + 58 = 289 words. Unlike colour, both orders land at this
        // same offset.
        const uint64_t region = count + (count + 3) / 4;
        ASSERT_EQ(vk_scratch_buffer_make(&dev, (region + count) * 4, &staging), VK_SUCCESS);
        ml_vk_image_read *reader = nullptr;
        ASSERT_EQ(ml_vk_image_read_create(dev.device, &dev.properties.limits, VK_NULL_HANDLE, staging.buffer,
                                          staging.bytes, depth.image, VK_FORMAT_D32_SFLOAT_S8_UINT, &reader), 0);
        for (bool morton : {false, s.morton}) {
            // The fill is a non-zero pattern, so the check of word 0 below notices a write there,
            // even a write of zero.
            memset(staging.words, 0xA5, staging.bytes);
            EXPECT_EQ(run([&](VkCommandBuffer cmd) { return ml_vk_image_read_record(reader, cmd, w, h, morton); }), 0);
            const std::vector<uint32_t> want = depth_words(w, h, morton);
            // Mismatches are counted and checked once, so a wrong order gives one failure per
            // pass, not one for each of up to 307200 words.
            uint64_t diff = 0;
            for (uint32_t i = 0; i < count; i++)
                diff += staging.words[region + i] != want[i];
            EXPECT_EQ(diff, 0u) << (morton ? "swizzled" : "row order");
            EXPECT_EQ(staging.words[0], 0xA5A5A5A5u) << "only region G is written";
        }
        ml_vk_image_read_destroy(reader);
        release();
    }
}

TEST_F(VkImageRead, PairedReadFillsBothBuffersUnderTheirOwnFlags)
{
    // Both sides are powers of two, so either image can be swizzled. Region G starts at word 1024
    // + 256 = 1280 here.
    const uint32_t w = 64, h = 16, count = w * h;
    make_images(w, h, 99);
    const uint64_t region = count + (count + 3) / 4;
    ASSERT_EQ(vk_scratch_buffer_make(&dev, (region + count) * 4, &staging), VK_SUCCESS);
    ASSERT_EQ(vk_scratch_buffer_make(&dev, (uint64_t)count * 8, &second), VK_SUCCESS);
    ml_vk_image_read *reader = nullptr;
    ASSERT_EQ(ml_vk_image_read_create_pair(dev.device, &dev.properties.limits, VK_NULL_HANDLE, staging.buffer,
                                           staging.bytes, depth.image, color.image, second.buffer, second.bytes,
                                           &reader), 0);
    // All four combinations run; the two with unequal flags are those that would show the flags
    // swapped or one flag applied to both images.
    const bool flags[][2] = {{true, false}, {false, true}, {true, true}, {false, false}};
    for (const auto &f : flags) {
        SCOPED_TRACE(testing::Message() << "depth Morton " << f[0] << ", colour Morton " << f[1]);
        memset(staging.words, 0, staging.bytes);
        memset(second.words, 0, second.bytes);
        EXPECT_EQ(run([&](VkCommandBuffer cmd) {
                      return ml_vk_image_read_record_pair(reader, cmd, w, h, f[0], f[1]);
                  }),
                  0);
        const std::vector<uint32_t> want_depth = depth_words(w, h, f[0]), want_color = color_words(w, h, f[1]);
        EXPECT_EQ(memcmp(staging.words + region, want_depth.data(), count * 4), 0) << "depth";
        // The colour offset follows the colour flag alone, while depth stays at `region` whatever
        // its flag is.
        EXPECT_EQ(memcmp(second.words + (f[1] ? count : 0), want_color.data(), count * 4), 0) << "colour";
    }
    ml_vk_image_read_destroy(reader);
}

// A channel of one half lies between two bytes (127.5): it rounds half to
// even, to 128, so (1.0, 0.5, 0.0, 1.0) lands as the bytes B 0x00, G 0x80,
// R 0xFF, A 0xFF in memory. The image is cleared by the driver, whose own
// conversion gives 128 for one half as well.
TEST_F(VkImageRead, HalfChannelRoundsToEven)
{
    ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, 4, 4,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &color),
              VK_SUCCESS);
    ASSERT_EQ(vk_scratch_buffer_make(&dev, 16 * 8, &staging), VK_SUCCESS);
    ml_vk_image_read *reader = nullptr;
    // The reader is created while the image still has no contents or layout; both are set in the
    // command buffer below, before the reader's pass.
    ASSERT_EQ(ml_vk_image_read_create(dev.device, &dev.properties.limits, VK_NULL_HANDLE, staging.buffer, staging.bytes,
                                      color.image, VK_FORMAT_R8G8B8A8_UNORM, &reader), 0);
    EXPECT_EQ(run([&](VkCommandBuffer cmd) {
                  // This test does without make_images, so it records its own two barriers: one
                  // into the layout the clear needs, one that makes the clear visible to the
                  // compute pass recorded after it.
                  vk_scratch_image_barrier(cmd, &color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
                  const VkClearColorValue value = {{1.0f, 0.5f, 0.0f, 1.0f}};
                  const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
                  vkCmdClearColorImage(cmd, color.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &all);
                  vk_scratch_image_barrier(cmd, &color, VK_IMAGE_ASPECT_COLOR_BIT,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                           VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                           VK_ACCESS_SHADER_READ_BIT);
                  // The last argument 0 asks for row order, so the 16 texels are the first 16
                  // words of the staging buffer.
                  return ml_vk_image_read_record(reader, cmd, 4, 4, 0);
              }),
              0);
    // Read as bytes to pin the memory order: each texel is the little-endian word 0xFFFF8000.
    // Truncating 127.5 would give 0x7F for green.
    const uint8_t *bytes = (const uint8_t *)staging.words;
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(bytes[4 * i + 0], 0x00) << "B of texel " << i;
        EXPECT_EQ(bytes[4 * i + 1], 0x80) << "G of texel " << i;
        EXPECT_EQ(bytes[4 * i + 2], 0xFF) << "R of texel " << i;
        EXPECT_EQ(bytes[4 * i + 3], 0xFF) << "A of texel " << i;
    }
    ml_vk_image_read_destroy(reader);
}

} // namespace
