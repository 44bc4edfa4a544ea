// The creation contract every compute conversion object keeps, as one table
// over the depth packer, the texture decoder, the colour packer and the three
// image readers: missing arguments answer -3 and leave *out null, a device
// whose storage-buffer range, work-group size or work-group counts cannot
// serve the buffer answers -8, a job beyond the device's group counts records
// nothing (-8) while a fitting one records, and destroy accepts null; each
// Vulkan call of a creation failing in turn is answered with its result and
// leaves nothing made. The validation layer watches every step; anything left
// undestroyed fails at device destruction.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_color_pack.h"
#include "vulkan/vk_depth_pack.h"
#include "vulkan/vk_image_read.h"
#include "vulkan/vk_texture_decode.h"

namespace {

class VkCompute : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(vk_scratch_buffer_make(&dev, BYTES, &buffer), VK_SUCCESS);
        ASSERT_EQ(vk_scratch_buffer_make(&dev, BYTES, &second), VK_SUCCESS);
        ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT, &color),
                  VK_SUCCESS);
        ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16,
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &depth),
                  VK_SUCCESS);
    }
    void TearDown() override
    {
        vk_scratch_image_free(&dev, &depth);
        vk_scratch_image_free(&dev, &color);
        vk_scratch_buffer_free(&dev, &second);
        vk_scratch_buffer_free(&dev, &buffer);
        VkTest::TearDown();
    }

    static constexpr VkDeviceSize BYTES = 64 * 1024;
    vk_scratch_buffer buffer = {}, second = {};
    vk_scratch_image color = {}, depth = {};
};

// One object kind: its create over (limits, buffer, bytes), its record of a
// width x height job, and its destroy.
struct Kind {
    const char *name;
    std::function<int(const VkPhysicalDeviceLimits *, VkBuffer, VkDeviceSize, void **)> create;
    std::function<int(void *, VkCommandBuffer, uint32_t, uint32_t)> record;
    std::function<void(void *)> destroy;
    // The work-group counts a w x h job needs in x and y.
    std::function<uint64_t(uint32_t, uint32_t)> groups_x, groups_y;
    bool reads_images; // a recorded pass needs the images in read layouts
};

std::vector<Kind> kinds(ml_vk_device *dev, vk_scratch_image *color, vk_scratch_image *depth, vk_scratch_buffer *second)
{
        auto linear = [](uint32_t per_group) {
            return [per_group](uint32_t w, uint32_t h) { return ((uint64_t)w * h + per_group - 1) / per_group; };
        };
        auto one = [](uint32_t, uint32_t) { return (uint64_t)1; };
        auto read_record = [](void *o, VkCommandBuffer c, uint32_t w, uint32_t h) {
            return ml_vk_image_read_record((ml_vk_image_read *)o, c, w, h, 0);
        };
        return {
            {"depth pack",
             [dev](const VkPhysicalDeviceLimits *l, VkBuffer b, VkDeviceSize n, void **out) {
                 return ml_vk_depth_pack_create(dev->device, l, VK_NULL_HANDLE, b, n, (ml_vk_depth_pack **)out);
             },
             [](void *o, VkCommandBuffer c, uint32_t w, uint32_t h) {
                 return ml_vk_depth_pack_record((ml_vk_depth_pack *)o, c, w, h, 1, 0, 0);
             },
             [](void *o) { ml_vk_depth_pack_destroy((ml_vk_depth_pack *)o); }, linear(256), one, false},
            {"texture decode",
             [dev](const VkPhysicalDeviceLimits *l, VkBuffer b, VkDeviceSize n, void **out) {
                 return ml_vk_texture_decode_create(dev->device, l, VK_NULL_HANDLE, b, n, (ml_vk_texture_decode **)out);
             },
             [](void *o, VkCommandBuffer c, uint32_t w, uint32_t h) {
                 return ml_vk_texture_decode_record((ml_vk_texture_decode *)o, c, w, h, w, 0);
             },
             [](void *o) { ml_vk_texture_decode_destroy((ml_vk_texture_decode *)o); },
             [](uint32_t w, uint32_t) { return (uint64_t)(w + 7) / 8; },
             [](uint32_t, uint32_t h) { return (uint64_t)(h + 7) / 8; }, false},
            {"colour pack",
             [dev](const VkPhysicalDeviceLimits *l, VkBuffer b, VkDeviceSize n, void **out) {
                 return ml_vk_color_pack_create(dev->device, l, VK_NULL_HANDLE, b, n, (ml_vk_color_pack **)out);
             },
             [](void *o, VkCommandBuffer c, uint32_t w, uint32_t h) {
                 return ml_vk_color_pack_record((ml_vk_color_pack *)o, c, w, h, 0, 0);
             },
             [](void *o) { ml_vk_color_pack_destroy((ml_vk_color_pack *)o); }, linear(256), one, false},
            {"colour reader",
             [dev, color](const VkPhysicalDeviceLimits *l, VkBuffer b, VkDeviceSize n, void **out) {
                 return ml_vk_image_read_create(dev->device, l, VK_NULL_HANDLE, b, n, color->image,
                                                VK_FORMAT_R8G8B8A8_UNORM, (ml_vk_image_read **)out);
             },
             read_record, [](void *o) { ml_vk_image_read_destroy((ml_vk_image_read *)o); }, linear(64), one, true},
            {"depth reader",
             [dev, depth](const VkPhysicalDeviceLimits *l, VkBuffer b, VkDeviceSize n, void **out) {
                 return ml_vk_image_read_create(dev->device, l, VK_NULL_HANDLE, b, n, depth->image,
                                                VK_FORMAT_D32_SFLOAT_S8_UINT, (ml_vk_image_read **)out);
             },
             read_record, [](void *o) { ml_vk_image_read_destroy((ml_vk_image_read *)o); }, linear(64), one, true},
            {"paired reader",
             [dev, depth, color, second](const VkPhysicalDeviceLimits *l, VkBuffer b, VkDeviceSize n, void **out) {
                 return ml_vk_image_read_create_pair(dev->device, l, VK_NULL_HANDLE, b, n, depth->image, color->image,
                                                     second->buffer, n, (ml_vk_image_read **)out);
             },
             read_record, [](void *o) { ml_vk_image_read_destroy((ml_vk_image_read *)o); }, linear(64), one, true},
        };
}

} // namespace

TEST_F(VkCompute, MissingArgumentsAnswerBadArgumentAndMakeNothing)
{
    const VkPhysicalDeviceLimits *limits = &dev.properties.limits;
    for (const Kind &k : kinds(&dev, &color, &depth, &second)) {
        void *out = (void *)1;
        EXPECT_EQ(k.create(nullptr, buffer.buffer, BYTES, &out), -3) << k.name << ": no limits";
        EXPECT_EQ(out, nullptr) << k.name;
        out = (void *)1;
        EXPECT_EQ(k.create(limits, VK_NULL_HANDLE, BYTES, &out), -3) << k.name << ": no buffer";
        EXPECT_EQ(out, nullptr) << k.name;
        out = (void *)1;
        EXPECT_EQ(k.create(limits, buffer.buffer, 0, &out), -3) << k.name << ": zero size";
        EXPECT_EQ(out, nullptr) << k.name;
        EXPECT_EQ(k.create(limits, buffer.buffer, BYTES, nullptr), -3) << k.name << ": no out pointer";
        k.destroy(nullptr);
    }
    // A missing device, image, format or pairing answer per function.
    ml_vk_depth_pack *p = (ml_vk_depth_pack *)1;
    EXPECT_EQ(ml_vk_depth_pack_create(VK_NULL_HANDLE, limits, VK_NULL_HANDLE, buffer.buffer, BYTES, &p), -3);
    EXPECT_EQ(p, nullptr);
    ml_vk_image_read *r = (ml_vk_image_read *)1;
    EXPECT_EQ(ml_vk_image_read_create(dev.device, limits, VK_NULL_HANDLE, buffer.buffer, BYTES, VK_NULL_HANDLE,
                                      VK_FORMAT_R8G8B8A8_UNORM, &r), -3);
    EXPECT_EQ(r, nullptr);
    r = (ml_vk_image_read *)1;
    EXPECT_EQ(ml_vk_image_read_create(dev.device, limits, VK_NULL_HANDLE, buffer.buffer, BYTES, color.image,
                                      VK_FORMAT_B8G8R8A8_UNORM, &r), -11);
    EXPECT_EQ(r, nullptr);
    struct Pair {
        const char *what;
        VkImage color;
        VkBuffer second;
        VkDeviceSize second_bytes;
    } pairs[] = {{"no colour image", VK_NULL_HANDLE, second.buffer, BYTES},
                 {"no second buffer", color.image, VK_NULL_HANDLE, BYTES},
                 {"no second size", color.image, second.buffer, 0}};
    for (const Pair &c : pairs) {
        r = (ml_vk_image_read *)1;
        EXPECT_EQ(ml_vk_image_read_create_pair(dev.device, limits, VK_NULL_HANDLE, buffer.buffer, BYTES, depth.image,
                                               c.color, c.second, c.second_bytes, &r), -3) << c.what;
        EXPECT_EQ(r, nullptr) << c.what;
    }
}

TEST_F(VkCompute, LimitsTheDeviceCannotServeAnswerUnsupported)
{
    struct Shrink {
        const char *what;
        std::function<void(VkPhysicalDeviceLimits *)> apply;
    } shrinks[] = {
        {"storage-buffer range below the buffer", [](VkPhysicalDeviceLimits *l) { l->maxStorageBufferRange = BYTES - 4; }},
        {"one work group in x", [](VkPhysicalDeviceLimits *l) { l->maxComputeWorkGroupCount[0] = 1; }},
        {"one work group in y", [](VkPhysicalDeviceLimits *l) { l->maxComputeWorkGroupCount[1] = 1; }},
        {"work groups of 4 x 4", [](VkPhysicalDeviceLimits *l) {
             l->maxComputeWorkGroupSize[0] = l->maxComputeWorkGroupSize[1] = 4;
         }},
        {"16 invocations per group", [](VkPhysicalDeviceLimits *l) { l->maxComputeWorkGroupInvocations = 16; }},
    };
    for (const Kind &k : kinds(&dev, &color, &depth, &second)) {
        // 64 KiB hold at least 7,281 texels for every kind: more than one group in x.
        const bool uses_y = k.groups_y(8, 64) > 1;
        for (const Shrink &s : shrinks) {
            VkPhysicalDeviceLimits l = dev.properties.limits;
            s.apply(&l);
            if (std::string(s.what) == "one work group in y" && !uses_y)
                continue; // one-dimensional passes use one group in y
            if (std::string(s.what) == "work groups of 4 x 4" && !uses_y)
                l.maxComputeWorkGroupSize[0] = 32; // their groups are 64 x 1
            void *out = (void *)1;
            EXPECT_EQ(k.create(&l, buffer.buffer, BYTES, &out), -8) << k.name << ": " << s.what;
            EXPECT_EQ(out, nullptr) << k.name << ": " << s.what;
        }
        void *out = nullptr;
        ASSERT_EQ(k.create(&dev.properties.limits, buffer.buffer, BYTES, &out), 0) << k.name;
        ASSERT_NE(out, nullptr);
        k.destroy(out);
    }
}

// The group counts a job needs are checked again when it is recorded: a job
// beyond them records nothing at all, one within them records the pass.
TEST_F(VkCompute, JobsBeyondTheGroupCountsAreNotRecorded)
{
    VkPhysicalDeviceLimits l = dev.properties.limits;
    l.maxComputeWorkGroupCount[0] = l.maxComputeWorkGroupCount[1] = 4096;
    for (const Kind &k : kinds(&dev, &color, &depth, &second)) {
        void *out = nullptr;
        ASSERT_EQ(k.create(&l, buffer.buffer, BYTES, &out), 0) << k.name;
        // A job as wide as 4097 groups in the first dimension.
        const uint32_t wide = k.groups_x(64, 1) == 8 ? 8 * 4097 : 256 * 4097;
        int beyond = 0, within = 0;
        ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                      beyond = k.record(out, cmd, wide, 1);
                      // The readers' passes need their images in read layouts: their own tests record them.
                      within = k.reads_images ? 0 : k.record(out, cmd, 16, 4);
                  }),
                  VK_SUCCESS);
        EXPECT_EQ(beyond, -8) << k.name;
        EXPECT_EQ(within, 0) << k.name;
        k.destroy(out);
    }
}

// Each Vulkan call of a creation fails in turn (through the device's function
// table): the creation answers that call's result with *out null, and what it
// made before is destroyed (the fixture fails on anything left at device
// destruction). The count of calls shows every one goes through the table.
TEST_F(VkCompute, EachFailingCallOfACreationIsAnsweredAndLeavesNothing)
{
    // Set layout, pool, set, pipeline layout, shader module, pipeline; the
    // readers add their sampler and one, two or three views.
    const std::map<std::string, int> calls_of = {{"depth pack", 6},    {"texture decode", 6}, {"colour pack", 6},
                                                 {"colour reader", 8}, {"depth reader", 9},   {"paired reader", 10}};
    for (const Kind &k : kinds(&dev, &color, &depth, &second)) {
        const int calls = vk_fault_each_create(
            dev.device, k.name,
            [&](void **out) { return k.create(&dev.properties.limits, buffer.buffer, BYTES, out); }, k.destroy);
        EXPECT_EQ(calls, calls_of.at(k.name)) << k.name;
    }
}
