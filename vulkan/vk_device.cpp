/*
 * Sets up and tears down a Vulkan instance and one logical device with a single graphics queue,
 * and supplies small builders for images, barriers, buffers and one-shot command buffers. A caller
 * makes the instance first, then opens the device on it, and closes both with one call; the state
 * passes between these steps in the ml_vk_device record. Opening also registers a per-device
 * function table, which the buffer and one-shot helpers look up by device handle, so they work
 * only between open and close. The last instance made is also kept in an atomic global, for
 * look-ups that have no device record at hand. Failures come back as Vulkan result codes or as
 * small negative numbers cast to that type.
 */
#include "vulkan/vk_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_fn.h"

namespace {

const char *const VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";
std::atomic<VkInstance> s_instance{VK_NULL_HANDLE}; // the last instance made here, for instance-level look-ups

// Called by the validation layer from whichever thread made the reported Vulkan call, so the
// counter is increased atomically. The user pointer is the ml_vk_validation given at instance
// creation, which must therefore outlive the instance. The hook is optional and runs after the
// message has been counted and printed.
VKAPI_ATTR VkBool32 VKAPI_CALL validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT *data,
                                                  void *user)
{
    ml_vk_validation *v = (ml_vk_validation *)user;
    const char *text = data && data->pMessage ? data->pMessage : "(no text)";
    v->messages.fetch_add(1);
    fprintf(stderr, "[Vulkan validation] %s\n", text);
    if (v->hook)
        v->hook(v->hook_user, severity, text);
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make it fail.
    return VK_FALSE;
}

// Fills the one description that is used twice: chained into instance creation, and again to
// create the lasting messenger. Clearing it first leaves pNext null, which ends the chain. Only
// warnings and errors are asked for, so informational messages never reach the counter.
void messenger_info(VkDebugUtilsMessengerCreateInfoEXT *info, ml_vk_validation *v)
{
    memset(info, 0, sizeof *info);
    info->sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info->messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info->messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info->pfnUserCallback = validation_message;
    info->pUserData = v;
}

int has_extension(const VkExtensionProperties *list, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(list[i].extensionName, name) == 0)
            return 1;
    return 0;
}

// Uses the usual two calls, first for the count and then for the list. A failed query, an empty
// list or a failed allocation all read as "not present", and so does VK_INCOMPLETE from the second
// call, so callers simply go without the extension.
int instance_extension_present(const char *name)
{
    uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS || count == 0)
        return 0;
    VkExtensionProperties *list = (VkExtensionProperties *)calloc(count, sizeof *list);
    if (!list)
        return 0;
    const int found = vkEnumerateInstanceExtensionProperties(nullptr, &count, list) == VK_SUCCESS &&
                      has_extension(list, count, name);
    free(list);
    return found;
}

} // namespace

// Returns 1 when the Khronos validation layer is installed, otherwise 0, also when the query or
// the allocation fails. It needs no instance, so it can be asked before deciding whether to pass a
// validation record to ml_vk_instance_create.
int ml_vk_validation_layer_present(void)
{
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS || count == 0)
        return 0;
    VkLayerProperties *layers = (VkLayerProperties *)calloc(count, sizeof *layers);
    if (!layers)
        return 0;
    int found = 0;
    if (vkEnumerateInstanceLayerProperties(&count, layers) == VK_SUCCESS)
        for (uint32_t i = 0; i < count; i++)
            found |= strcmp(layers[i].layerName, VALIDATION_LAYER) == 0;
    free(layers);
    return found;
}

// Makes the instance and, when a validation record is given, the debug messenger with it. Returns
// -3 for a null record; on any other failure dev->instance is null again. The validation pointer
// is kept in the record, because ml_vk_device_close needs it to destroy the messenger.
VkResult ml_vk_instance_create(ml_vk_device *dev, ml_vk_validation *validation)
{
    if (!dev)
        return (VkResult)-3;
    dev->instance = VK_NULL_HANDLE;
    dev->validation = validation;
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Marlune direct Vulkan";
    app.apiVersion = VK_MAKE_VERSION(1, 0, 0);
    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;

    VkDebugUtilsMessengerCreateInfoEXT messenger = {};
    VkValidationFeaturesEXT features = {};
    const VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    const char *layers[] = {VALIDATION_LAYER};
    // The uniform-buffer standard layout device extension needs the instance's
    // properties2 extension in a Vulkan 1.0 instance: enabled when offered.
    // So is the external-memory query of targets that export their colour.
    const char *extensions[3];
    // Counts the slots filled so far; at most three are pushed below, which is exactly the size of
    // the array. The external-memory extension depends on the properties2 one, so it is only
    // considered when that one is enabled.
    uint32_t n_ext = 0;
    dev->properties2 = instance_extension_present(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
    if (dev->properties2)
        extensions[n_ext++] = VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME;
    if (dev->properties2 && instance_extension_present(VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME))
        extensions[n_ext++] = VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME;
    // Not checked for presence here: if the debug-utils extension or the validation layer is
    // missing, vkCreateInstance itself fails and its result is returned.
    if (validation)
        extensions[n_ext++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    info.enabledExtensionCount = n_ext;
    info.ppEnabledExtensionNames = extensions;
    if (validation) {
        messenger_info(&messenger, validation);
        features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
        // The chain runs info -> features -> messenger. With the messenger description in it,
        // messages raised during vkCreateInstance and vkDestroyInstance are reported too, when the
        // separate messenger object does not exist.
        features.pNext = &messenger;
        features.enabledValidationFeatureCount = 1;
        features.pEnabledValidationFeatures = enables;
        info.pNext = &features;
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = layers;
    }
    VkResult r = vkCreateInstance(&info, nullptr, &dev->instance);
    if (r != VK_SUCCESS) {
        dev->instance = VK_NULL_HANDLE;
        return r;
    }
    s_instance.store(dev->instance);
    if (validation) {
        // Extension functions are not exported by the loader as ordinary symbols, so this one is
        // fetched through the new instance. If it is missing or fails, the instance is destroyed
        // as well: a caller who asked for validation never gets an instance without it.
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(dev->instance, "vkCreateDebugUtilsMessengerEXT");
        r = create ? create(dev->instance, &messenger, nullptr, &validation->messenger) : VK_ERROR_EXTENSION_NOT_PRESENT;
        if (r != VK_SUCCESS) {
            validation->messenger = VK_NULL_HANDLE;
            vkDestroyInstance(dev->instance, nullptr);
            dev->instance = VK_NULL_HANDLE;
            return r;
        }
    }
    return VK_SUCCESS;
}

// Picks the first physical device, in enumeration order, that has a graphics queue family, and
// opens it with one queue. Needs the instance made by ml_vk_instance_create. Returns -3 without an
// instance or a fitting device, -1 when memory runs out or the function table cannot be
// registered, else the result of the failing Vulkan call.
VkResult ml_vk_device_open(ml_vk_device *dev)
{
    if (!dev || !dev->instance)
        return (VkResult)-3;
    uint32_t count = 0;
    VkResult r = vkEnumeratePhysicalDevices(dev->instance, &count, nullptr);
    if (r != VK_SUCCESS)
        return r;
    if (count == 0)
        return (VkResult)-3;
    VkPhysicalDevice *devices = (VkPhysicalDevice *)calloc(count, sizeof *devices);
    if (!devices)
        return (VkResult)-1;
    r = vkEnumeratePhysicalDevices(dev->instance, &count, devices);
    // VK_INCOMPLETE is accepted because count then holds the number of handles really written, and
    // the loop below stays within it.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        free(devices);
        return r;
    }
    VkPhysicalDevice chosen = VK_NULL_HANDLE;
    uint32_t family = 0, flags = 0;
    // The break below leaves only the family loop; the !chosen test is what stops the search over
    // devices.
    for (uint32_t d = 0; d < count && !chosen; d++) {
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &families, nullptr);
        // Asks for at least one element, since calloc of zero may return null and would then look
        // like running out of memory.
        VkQueueFamilyProperties *props = (VkQueueFamilyProperties *)calloc(families ? families : 1, sizeof *props);
        if (!props) {
            free(devices);
            return (VkResult)-1;
        }
        vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &families, props);
        for (uint32_t f = 0; f < families; f++)
            if (props[f].queueCount > 0 && (props[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
                chosen = devices[d];
                family = f;
                flags = props[f].queueFlags;
                break;
            }
        free(props);
    }
    free(devices);
    if (!chosen)
        return (VkResult)-3;

    vkGetPhysicalDeviceProperties(chosen, &dev->properties);
    VkPhysicalDeviceFeatures offered;
    vkGetPhysicalDeviceFeatures(chosen, &offered);
    // Starts with everything off and copies over only the features wanted here, each only if
    // offered: requesting an unsupported feature would make vkCreateDevice fail. The final set is
    // stored in dev->enabled, which callers can test.
    VkPhysicalDeviceFeatures enable = {};
    enable.depthClamp = offered.depthClamp;
    enable.fillModeNonSolid = offered.fillModeNonSolid;
    enable.occlusionQueryPrecise = offered.occlusionQueryPrecise;
    enable.shaderClipDistance = offered.shaderClipDistance;

    uint32_t ext_count = 0;
    r = vkEnumerateDeviceExtensionProperties(chosen, nullptr, &ext_count, nullptr);
    if (r != VK_SUCCESS)
        return r;
    VkExtensionProperties *exts = (VkExtensionProperties *)calloc(ext_count ? ext_count : 1, sizeof *exts);
    if (!exts)
        return (VkResult)-1;
    r = vkEnumerateDeviceExtensionProperties(chosen, nullptr, &ext_count, exts);
    // Needs the instance's properties2 extension as well as the device's own offer. Without both,
    // clip distances are switched off too, so dev->enabled.shaderClipDistance is never set while
    // dev->standard_layout is 0.
    const int standard = r == VK_SUCCESS && dev->properties2 &&
                         has_extension(exts, ext_count, VK_KHR_UNIFORM_BUFFER_STANDARD_LAYOUT_EXTENSION_NAME);
    free(exts);
    if (!standard)
        enable.shaderClipDistance = VK_FALSE;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue = {};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceUniformBufferStandardLayoutFeaturesKHR layout = {};
    layout.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFORM_BUFFER_STANDARD_LAYOUT_FEATURES_KHR;
    layout.uniformBufferStandardLayout = VK_TRUE;
    const char *ext_names[] = {VK_KHR_UNIFORM_BUFFER_STANDARD_LAYOUT_EXTENSION_NAME};
    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.pEnabledFeatures = &enable;
    // The feature structure may only be chained when its extension is enabled, so both are added
    // together or not at all.
    if (standard) {
        info.pNext = &layout;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = ext_names;
    }
    r = vkCreateDevice(chosen, &info, nullptr, &dev->device);
    if (r != VK_SUCCESS) {
        dev->device = VK_NULL_HANDLE;
        return r;
    }
    // Must come before the first ml_vk_fn_of for this device, which is the queue fetch just below.
    // On failure the device is destroyed, so dev->device is only left set when its table exists.
    if (ml_vk_fn_register(dev->device) != 0) {
        vkDestroyDevice(dev->device, nullptr);
        dev->device = VK_NULL_HANDLE;
        return (VkResult)-1;
    }
    // Index 0 is the only valid one, as a single queue was requested from this family.
    ml_vk_fn_of(dev->device)->GetDeviceQueue(dev->device, family, 0, &dev->queue);
    dev->physical_device = chosen;
    dev->queue_family = family;
    dev->queue_flags = flags;
    dev->enabled = enable;
    dev->standard_layout = (uint32_t)standard;
    return VK_SUCCESS;
}

// Undoes open and create in reverse order: function table, device, messenger, instance. It copes
// with a record where only the instance was made, and with null. The caller must first have let
// the device go idle and destroyed the objects made from it.
void ml_vk_device_close(ml_vk_device *dev)
{
    if (!dev)
        return;
    if (dev->device) {
        ml_vk_fn_forget(dev->device);
        vkDestroyDevice(dev->device, nullptr);
    }
    if (dev->instance) {
        if (dev->validation && dev->validation->messenger) {
            auto destroy =
                (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(dev->instance, "vkDestroyDebugUtilsMessengerEXT");
            if (destroy)
                destroy(dev->instance, dev->validation->messenger, nullptr);
            dev->validation->messenger = VK_NULL_HANDLE;
        }
        VkInstance expected = dev->instance;
        // Clears the global only if it still holds this instance. If A and then B were created,
        // closing A leaves B in place for ml_vk_instance_proc. The local copy is needed because a
        // failed exchange overwrites its expected value.
        s_instance.compare_exchange_strong(expected, VK_NULL_HANDLE);
        vkDestroyInstance(dev->instance, nullptr);
    }
    ml_vk_validation *v = dev->validation;
    // Zeroing the handles makes a second close harmless. The validation pointer is put back, so
    // the message count can still be read after closing.
    memset(dev, 0, sizeof *dev);
    dev->validation = v;
}

// Returns the lowest memory type index that the resource allows and that has every wanted
// property, or -1. For example, with type_bits 6 (types 1 and 2) and wanted 6 (host visible and
// coherent), a type 1 with flags 1 is passed over and a type 2 with flags 7 gives 2. A wanted
// value of 0 accepts the first allowed type.
int ml_vk_memory_type(VkPhysicalDevice physical, uint32_t type_bits, VkMemoryPropertyFlags wanted)
{
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(physical, &mem);
    for (uint32_t i = 0; i < mem.memoryTypeCount; i++)
        if ((type_bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & wanted) == wanted)
            return (int)i;
    return -1;
}

// Looks up an instance-level function without a device record. Gives null when no instance is
// recorded, the name is null or the function is unknown, so the result has to be tested before
// use.
PFN_vkVoidFunction ml_vk_instance_proc(const char *name)
{
    const VkInstance instance = s_instance.load();
    return instance && name ? vkGetInstanceProcAddr(instance, name) : nullptr;
}

// Describes a single-sampled image with one mip level and one layer. It starts in the UNDEFINED
// layout, so a first barrier has to move it to a usable one before any access. The struct is
// returned by value, so a caller can still change fields or chain extensions before creating the
// image.
VkImageCreateInfo ml_vk_image_2d(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage)
{
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    info.usage = usage;
    return info;
}

// Covers mip level 0 and layer 0 only, which is the whole of an image described by ml_vk_image_2d.
// Equal from and to layouts give a plain memory dependency; from UNDEFINED the old contents may be
// discarded. The pipeline stages are not part of the barrier and are given when it is recorded.
VkImageMemoryBarrier ml_vk_image_barrier(VkImage image, VkImageAspectFlags aspects, VkImageLayout from,
                                         VkImageLayout to, VkAccessFlags src, VkAccessFlags dst)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspects, 0, 1, 0, 1};
    return b;
}

// Covers the whole buffer and moves no queue ownership, like the image barrier above.
VkBufferMemoryBarrier ml_vk_buffer_barrier(VkBuffer buffer, VkAccessFlags src, VkAccessFlags dst)
{
    VkBufferMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.buffer = buffer;
    b.offset = 0;
    b.size = VK_WHOLE_SIZE;
    return b;
}

// Creates a buffer, gives it a memory allocation of its own and binds the two at offset 0. Once
// the buffer exists, a later failure leaves its handle, and the memory's if allocated, in the
// outputs, so the caller destroys whatever is not null. Both outputs are null if the buffer itself
// cannot be created.
VkResult ml_vk_buffer_create(VkPhysicalDevice physical, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage,
                             VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags fallback, VkBuffer *buffer,
                             VkDeviceMemory *memory, VkMemoryPropertyFlags *flags_out, VkDeviceSize *size_out)
{
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = ml_vk_fn_of(device)->CreateBuffer(device, &info, nullptr, buffer);
    if (r != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    ml_vk_fn_of(device)->GetBufferMemoryRequirements(device, *buffer, &req);
    int type = ml_vk_memory_type(physical, req.memoryTypeBits, wanted);
    // A fallback of 0 means no second try. ML_VK_MEMORY_ANY is turned into 0 wanted flags, which
    // matches any type the buffer allows.
    if (type < 0 && fallback)
        type = ml_vk_memory_type(physical, req.memoryTypeBits, fallback == ML_VK_MEMORY_ANY ? 0 : fallback);
    if (type < 0)
        return (VkResult)-8;
    // Reports the properties of the type really chosen. After a fallback they can differ from
    // those wanted, for example lacking host coherence, so callers that map the memory should go
    // by these.
    if (flags_out) {
        VkPhysicalDeviceMemoryProperties mem;
        vkGetPhysicalDeviceMemoryProperties(physical, &mem);
        *flags_out = mem.memoryTypes[type].propertyFlags;
    }
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = (uint32_t)type;
    r = ml_vk_fn_of(device)->AllocateMemory(device, &alloc, nullptr, memory);
    if (r != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return r;
    }
    // This is the allocation's size, which may exceed the requested one through alignment: a
    // request for 100 bytes could report 256.
    if (size_out)
        *size_out = req.size;
    return ml_vk_fn_of(device)->BindBufferMemory(device, *buffer, *memory, 0);
}

// Prepares a command buffer and its fence for reuse. The previous submission must have finished,
// since neither may be reset while pending, and the pool must allow resetting single command
// buffers. The first failing step skips the rest. After a failure the fence may already be
// unsignalled with nothing submitted to signal it, so it must not be waited for.
VkResult ml_vk_one_shot_begin(VkDevice device, VkCommandBuffer cb, VkFence fence)
{
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    VkResult r = vk->ResetFences(device, 1, &fence);
    if (r == VK_SUCCESS)
        r = vk->ResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    if (r == VK_SUCCESS)
        r = vk->BeginCommandBuffer(cb, &bi);
    return r;
}

// Ends the recording begun by ml_vk_one_shot_begin and submits it without waiting; the fence
// signals when the work is done. If ending fails nothing is submitted, so wait on the fence only
// after VK_SUCCESS. Access to the queue must be serialised by the caller, as no lock is taken
// here.
VkResult ml_vk_one_shot_submit(VkDevice device, VkQueue queue, VkCommandBuffer cb, VkFence fence)
{
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    VkResult r = vk->EndCommandBuffer(cb);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    if (r == VK_SUCCESS)
        r = vk->QueueSubmit(queue, 1, &si, fence);
    return r;
}
