// The renderer's Vulkan instance and device: a Vulkan 1.0 instance without
// window-system integration, the first device with a graphics queue family,
// the few features the renderer uses, and (on request) the validation layer
// with synchronization validation and a messenger that counts every warning
// and error. The runtime and the tests open their devices through here, so
// the tests run on exactly the device the program makes.
#pragma once
#include <atomic>
#include <cstdint>
#include <vulkan/vulkan.h>

// Counts the validation layer's warnings and errors (and prints each one as
// "[Vulkan validation] ..." on standard error). A hook may see each message too.
struct ml_vk_validation {
    std::atomic<uint32_t> messages;
    void (*hook)(void *user, VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char *text);
    void *hook_user;
    VkDebugUtilsMessengerEXT messenger;
};

struct ml_vk_device {
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    uint32_t queue_flags;       // of the chosen family
    VkPhysicalDeviceProperties properties;
    VkPhysicalDeviceFeatures enabled; // the features turned on
    uint32_t properties2;       // VK_KHR_get_physical_device_properties2 enabled on the instance
    uint32_t standard_layout;   // VK_KHR_uniform_buffer_standard_layout enabled
    ml_vk_validation *validation; // null without validation
};

// 1 when the Khronos validation layer is installed.
int ml_vk_validation_layer_present(void);

// Creates the instance ("Marlune direct Vulkan", API 1.0, with the properties2
// extension when the loader offers it: the device extension below needs it;
// and with it the external-memory capabilities extension when offered, which
// the exportable targets' format query needs). With a validation
// record the validation layer, debug utils and synchronization validation are
// switched on and the messenger counts into it (also during instance creation
// and destruction). The instance goes into dev->instance.
VkResult ml_vk_instance_create(ml_vk_device *dev, ml_vk_validation *validation);

// Picks the first physical device with a graphics queue family (-3 when there
// is none, -1 on an allocation failure), enables depth clamp, non-solid fill,
// precise occlusion queries and shader clip distance where offered, and the
// uniform-buffer standard layout extension when offered (shader clip distance
// only with it), and creates the device with one queue of priority 1.0.
VkResult ml_vk_device_open(ml_vk_device *dev);

// Destroys the device, the messenger and the instance (each when present) and
// zeroes the record but for its validation pointer's count.
void ml_vk_device_close(ml_vk_device *dev);

// The first memory type allowed by type_bits that has all of the wanted
// property flags, or -1.
int ml_vk_memory_type(VkPhysicalDevice physical, uint32_t type_bits, VkMemoryPropertyFlags wanted);

// An instance-level entry point of the live instance made here (null when
// there is none or the instance does not offer it).
PFN_vkVoidFunction ml_vk_instance_proc(const char *name);

// The description of a 2D image of one level, one layer and one sample,
// optimal tiling, exclusive, initially undefined.
VkImageCreateInfo ml_vk_image_2d(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage);

// The description of a barrier on one level and layer of an image (the given
// aspects) or on a whole buffer, without a queue-family transfer.
VkImageMemoryBarrier ml_vk_image_barrier(VkImage image, VkImageAspectFlags aspects, VkImageLayout from,
                                         VkImageLayout to, VkAccessFlags src, VkAccessFlags dst);
VkBufferMemoryBarrier ml_vk_buffer_barrier(VkBuffer buffer, VkAccessFlags src, VkAccessFlags dst);

// The fallback of ml_vk_buffer_create that takes the first allowed memory
// type whatever its properties.
constexpr VkMemoryPropertyFlags ML_VK_MEMORY_ANY = 0x80000000u;

// A buffer bound to new memory of the first allowed type with all of the
// wanted properties, else (fallback non-zero) of the first with the fallback
// properties (ML_VK_MEMORY_ANY: of the first allowed type); -8 when no type fits. The type's property flags and the
// allocation size go to flags_out and size_out when given. On failure the
// handles made so far are left in *buffer and *memory for the caller to free.
VkResult ml_vk_buffer_create(VkPhysicalDevice physical, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage,
                             VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags fallback, VkBuffer *buffer,
                             VkDeviceMemory *memory, VkMemoryPropertyFlags *flags_out, VkDeviceSize *size_out);

// A reusable command buffer of a resettable pool for its next submission: the
// fence unsignalled, the buffer reset and begun for one submission.
VkResult ml_vk_one_shot_begin(VkDevice device, VkCommandBuffer cb, VkFence fence);
// Ends the command buffer and submits it alone on the queue with the fence.
VkResult ml_vk_one_shot_submit(VkDevice device, VkQueue queue, VkCommandBuffer cb, VkFence fence);
