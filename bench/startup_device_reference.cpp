// The start-up benchmark's second reference: a program that loads the same
// shared libraries as the runtime's programs and makes the renderer's Vulkan
// instance and device alone, through the renderer's own calls, then closes
// them and returns. It stands for the part of start-up the driver takes.
#include <cstdio>

#include "vulkan/vk_device.h"

int main()
{
    ml_vk_device dev = {};
    VkResult r = ml_vk_instance_create(&dev, nullptr);
    if (r == VK_SUCCESS)
        r = ml_vk_device_open(&dev);
    ml_vk_device_close(&dev);
    if (r != VK_SUCCESS) {
        fprintf(stderr, "no Vulkan device: VkResult=%d\n", (int)r);
        return 1;
    }
    return 0;
}
