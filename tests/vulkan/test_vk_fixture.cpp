// The fixture itself: an object left alive is reported when the device goes
// away, and a missing barrier is reported by synchronization validation, so a
// Vulkan test that leaks or races fails.
#include <gtest/gtest.h>

#include "support/vk_fixture.h"

namespace {

class VkFixture : public VkTest {
protected:
    VkBuffer buffer(VkDeviceMemory *memory)
    {
        VkBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(ml_vk_buffer_create(dev.physical_device, dev.device, 256,
                                      VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, 0, &b,
                                      memory, nullptr, nullptr),
                  VK_SUCCESS);
        return b;
    }
};

TEST_F(VkFixture, DriverIsLavapipe) { EXPECT_NE(strstr(dev.properties.deviceName, "llvmpipe"), nullptr); }

TEST_F(VkFixture, LeakIsReportedAtDeviceDestruction)
{
    VkDeviceMemory memory;
    buffer(&memory); // neither destroyed nor freed
    ml_vk_device_close(&dev);
    EXPECT_FALSE(messages().empty()) << "the layer reports the buffer and its memory";
    forget_messages();
}

TEST_F(VkFixture, MissingBarrierIsReported)
{
    VkDeviceMemory memory;
    VkBuffer b = buffer(&memory);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, dev.queue_family};
    VkCommandPool pool;
    ASSERT_EQ(vkCreateCommandPool(dev.device, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    ASSERT_EQ(vkAllocateCommandBuffers(dev.device, &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    vkCmdFillBuffer(cb, b, 0, 256, 1);
    vkCmdFillBuffer(cb, b, 0, 256, 2); // write after write without a barrier
    ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    bool hazard = false;
    for (const std::string &m : messages())
        hazard |= m.find("SYNC-HAZARD") != std::string::npos;
    EXPECT_TRUE(hazard);
    forget_messages();
    vkDestroyCommandPool(dev.device, pool, nullptr);
    vkDestroyBuffer(dev.device, b, nullptr);
    vkFreeMemory(dev.device, memory, nullptr);
}

} // namespace
