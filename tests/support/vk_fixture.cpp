#include "support/vk_fixture.h"

#include <cstdlib>

void vk_force_lavapipe(void)
{
    setenv("VK_DRIVER_FILES", VK_FIXTURE_LAVAPIPE, 1);
    setenv("VK_ICD_FILENAMES", VK_FIXTURE_LAVAPIPE, 1);
}

std::vector<std::string> vk_program_env(void)
{
    return {"VK_DRIVER_FILES=" VK_FIXTURE_LAVAPIPE, "VK_ICD_FILENAMES=" VK_FIXTURE_LAVAPIPE, "MARLUNE_VULKAN_VALIDATION=1"};
}

void VkTest::on_message(void *user, VkDebugUtilsMessageSeverityFlagBitsEXT, const char *text)
{
    VkTest *t = (VkTest *)user;
    std::lock_guard<std::mutex> hold(t->lock_);
    t->messages_.push_back(text);
}

void VkTest::SetUp()
{
    vk_force_lavapipe();
    ASSERT_TRUE(ml_vk_validation_layer_present()) << "the Khronos validation layer is not installed";
    validation.messages.store(0);
    validation.hook = on_message;
    validation.hook_user = this;
    validation.messenger = VK_NULL_HANDLE;
    ASSERT_EQ(ml_vk_instance_create(&dev, &validation), VK_SUCCESS);
    ASSERT_EQ(ml_vk_device_open(&dev), VK_SUCCESS);
    ASSERT_NE(strstr(dev.properties.deviceName, "llvmpipe"), nullptr) << dev.properties.deviceName;
}

void VkTest::TearDown()
{
    ml_vk_device_close(&dev);
    for (const std::string &m : messages())
        ADD_FAILURE() << "validation: " << m;
}

std::vector<std::string> VkTest::messages()
{
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
}

void VkTest::forget_messages()
{
    std::lock_guard<std::mutex> hold(lock_);
    messages_.clear();
}
