// The per-device function tables: a device opened by the renderer has its
// own table, filled with the loader's functions; an unknown device answers
// the loader's table; a test's replacement reaches the renderer's own calls
// (here a failing fence creation makes target creation fail cleanly).
#include <gtest/gtest.h>

#include "support/vk_fixture.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"

namespace {

TEST(VkFn, RegistryPlaces)
{
    VkDevice fake = (VkDevice)(uintptr_t)0x1234;
    EXPECT_EQ(ml_vk_fn_of(fake), ml_vk_fn_loader());
    EXPECT_EQ(ml_vk_fn_of(VK_NULL_HANDLE), ml_vk_fn_loader());
    EXPECT_EQ(ml_vk_fn_edit(fake), nullptr);
    ASSERT_EQ(ml_vk_fn_register(fake), 0);
    ml_vk_fn *table = ml_vk_fn_edit(fake);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ml_vk_fn_of(fake), table);
    EXPECT_EQ(table->QueueSubmit, ml_vk_fn_loader()->QueueSubmit);
    table->QueueSubmit = nullptr;
    ASSERT_EQ(ml_vk_fn_register(fake), 0); // again: the table is the loader's once more
    EXPECT_EQ(table->QueueSubmit, ml_vk_fn_loader()->QueueSubmit);
    ml_vk_fn_forget(fake);
    EXPECT_EQ(ml_vk_fn_edit(fake), nullptr);
    EXPECT_EQ(ml_vk_fn_of(fake), ml_vk_fn_loader());
    // The places run out rather than growing.
    int taken = 0;
    while (ml_vk_fn_register((VkDevice)(uintptr_t)(0x9000 + 8 * taken)) == 0)
        taken++;
    EXPECT_GE(taken, 8);
    EXPECT_LT(taken, 64);
    for (int i = 0; i < taken; i++)
        ml_vk_fn_forget((VkDevice)(uintptr_t)(0x9000 + 8 * i));
}

class VkFnDevice : public VkTest {};

int g_fences;
VKAPI_ATTR VkResult VKAPI_CALL refuse_second_fence(VkDevice d, const VkFenceCreateInfo *info,
                                                   const VkAllocationCallbacks *a, VkFence *fence)
{
    if (++g_fences == 2)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return ml_vk_fn_loader()->CreateFence(d, info, a, fence);
}

TEST_F(VkFnDevice, TheRenderersOwnCallsGoThroughTheTable)
{
    ml_vk_fn *table = ml_vk_fn_edit(dev.device);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table, ml_vk_fn_loader());
    g_fences = 0;
    table->CreateFence = refuse_second_fence;
    ml_vk_target *t = (ml_vk_target *)(uintptr_t)1;
    // The second fence is a ring slot's: creation fails, frees what it made, answers the error.
    EXPECT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8, 8, &t),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(g_fences, 2);
    *table = *ml_vk_fn_loader();
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8, 8, &t), 0);
    ml_vk_target_destroy(t);
}

} // namespace
