/*
 * Opens a second logical device on the physical device of an existing one and reads an exported
 * image back through it. ExternalDevice::make must succeed before its d is used for an import. The
 * import rebuilds the image, binds the exported memory to it, copies it to a host-visible scratch
 * buffer and returns the bytes. One VkResult runs through these steps, and the first failure skips
 * the rest up to the cleanup.
 */
#include "support/vk_external.h"

#include <cstring>

#include "support/vk_scratch.h"

bool ExternalDevice::make(const ml_vk_device &base)
{
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(base.physical_device, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    vkEnumerateDeviceExtensionProperties(base.physical_device, nullptr, &n, exts.data());
    const char *names[] = {VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME,
                           VK_KHR_GET_MEMORY_REQUIREMENTS_2_EXTENSION_NAME, VK_KHR_DEDICATED_ALLOCATION_EXTENSION_NAME};
    // All four names must be offered, since vkCreateDevice fails on an extension the device lacks.
    for (const char *want : names) {
        bool found = false;
        for (const auto &e : exts)
            found |= strcmp(e.extensionName, want) == 0;
        if (!found)
            return false;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, base.queue_family, 1,
                                  &priority};
    // The count of 4 must follow the length of names.
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &qi, 0, nullptr, 4, names, nullptr};
    if (vkCreateDevice(base.physical_device, &di, nullptr, &d.device) != VK_SUCCESS)
        return false;
    d.physical_device = base.physical_device;
    d.queue_family = base.queue_family;
    vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);
    return true;
}

// Vulkan wants a device destroyed before its instance, so this object must go before the instance
// behind base does. After a failed make there is no device to destroy.
ExternalDevice::~ExternalDevice()
{
    if (d.device)
        vkDestroyDevice(d.device, nullptr);
}

std::vector<uint8_t> vk_external_import_pixels(const ml_vk_device &dev, const ml_vk_memory_export &e, VkResult *result)
{
    std::vector<uint8_t> out;
    VkExternalMemoryImageCreateInfo external = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr,
                                                VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    // Size and usage come from the export because memory shared by opaque descriptor needs an
    // image created with matching parameters.
    VkImageCreateInfo info = ml_vk_image_2d(VK_FORMAT_R8G8B8A8_UNORM, e.width, e.height, e.usage);
    info.pNext = &external;
    vk_scratch_image img = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, e.width, e.height};
    VkResult r = vkCreateImage(dev.device, &info, nullptr, &img.image);
    VkMemoryDedicatedAllocateInfo ded = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, img.image,
                                         VK_NULL_HANDLE};
    // The dedicated record is chained only when the exporter allocated that way; both sides must
    // agree.
    VkImportMemoryFdInfoKHR imp = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, e.dedicated ? &ded : nullptr,
                                   VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, e.fd};
    VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &imp, e.size, e.memory_type};
    if (r == VK_SUCCESS)
        r = vkAllocateMemory(dev.device, &alloc, nullptr, &img.memory);
    if (r == VK_SUCCESS)
        r = vkBindImageMemory(dev.device, img.image, img.memory, 0);
    vk_scratch_buffer b = {};
    // Four bytes for each RGBA8 texel: 64x32 needs 8192.
    if (r == VK_SUCCESS)
        r = vk_scratch_buffer_make(&dev, (VkDeviceSize)e.width * e.height * 4, &b);
    if (r == VK_SUCCESS)
        r = vk_scratch_run(&dev, [&](VkCommandBuffer cb) {
            vk_scratch_image_barrier(cb, &img, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
            vk_scratch_copy(cb, &b, 0, &img, VK_IMAGE_ASPECT_COLOR_BIT, false);
            vk_scratch_host_read_barrier(cb, &b);
        });
    if (r == VK_SUCCESS)
        out.assign((const uint8_t *)b.words, (const uint8_t *)b.words + (size_t)e.width * e.height * 4);
    // A buffer that was created but could not be mapped still has its handle set, so it is freed
    // here too.
    if (b.buffer)
        vk_scratch_buffer_free(&dev, &b);
    // Both calls ignore null handles, so this also serves the failures above.
    vkDestroyImage(dev.device, img.image, nullptr);
    vkFreeMemory(dev.device, img.memory, nullptr);
    if (result)
        *result = r;
    return out;
}
