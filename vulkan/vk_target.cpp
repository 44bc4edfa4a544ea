// Render target creation, destruction, accessors, statistics and the
// process-wide foveation settings.
#include "vulkan/vk_target.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_color_pack.h"
#include "vulkan/vk_depth_pack.h"
#include "vulkan/vk_depth_quant.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_image_read.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_raw.h"
#include "vulkan/vk_texture.h"
#include "vulkan/vk_target_pass.h"

// Builds and tears down render targets: a colour image, a depth image with its view, a staging
// buffer, command objects, a ring of batch slots and optional timestamp pools, held in one
// zero-filled heap record. The public creators only choose the depth format and two flags for
// create_depth, which asks the device what it supports before making each image. A creation that
// stops halfway hands the partial record to ml_vk_target_destroy, which relies on null meaning
// "not made". Destruction first settles pending GPU work, then runs the retire lists, then
// destroys the objects. The foveation settings are separate: one process-wide record, written by
// the setters and read by pointer.
ml_vk_progress_fn ml_vk_target_recipes_progress;

namespace {

// Atomic, so targets created on different threads still get distinct ids. The first target gets 1,
// which leaves 0 for ml_vk_target_id to return for a null target.
std::atomic<uint64_t> s_ids{0};
// Shared by the whole process, not kept per target. A null device here means foveation is off,
// because ml_vk_target_foveated then answers 0 for whatever device it is given.
ml_vk_foveation s_fov = {VK_NULL_HANDLE, nullptr, 0, 0, {0, 0, 0}, 0, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 0};


// Unset: on; set: on when its integer value is non-zero.
uint32_t switch_default_on(const char *name)
{
    const char *v = getenv(name);
    // atoi gives 0 for text that is not a number, so "2" switches the feature on while "yes" or
    // "true" switches it off.
    return !v || atoi(v) != 0;
}

// An image in the lowest-numbered memory type its requirements allow (no
// property asked); alloc_next is chained to the allocation, and a dedicated
// allocation record, when given, names the new image. The type and size used
// go to type_out and size_out when given.
VkResult image_create(ml_vk_target *t, const VkImageCreateInfo *info, VkImage *image, VkDeviceMemory *memory,
                      const void *alloc_next = nullptr, VkMemoryDedicatedAllocateInfo *dedicated = nullptr,
                      uint32_t *type_out = nullptr, VkDeviceSize *size_out = nullptr)
{
    // A failure after this call leaves the new image (and later its memory) in the caller's
    // fields; nothing is undone here. create_depth passes the target's own fields, so
    // ml_vk_target_destroy frees whatever was made.
    VkResult r = ml_vk_fn_of(t->device)->CreateImage(t->device, info, nullptr, image);
    if (r != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    ml_vk_fn_of(t->device)->GetImageMemoryRequirements(t->device, *image, &req);
    // With no bit set, the search below would never find a type and would not end. The module's
    // own code is cast to VkResult so that it can travel the same return path; create_depth casts
    // it back to int.
    if (req.memoryTypeBits == 0)
        return (VkResult)ML_VK_UNSUPPORTED;
    uint32_t type = 0;
    // Finds the lowest set bit: memoryTypeBits of binary 1100 gives type 2.
    while (!(req.memoryTypeBits & (1u << type)))
        type++;
    // Must come before AllocateMemory: the record is reached through alloc_next, and the image it
    // has to name exists only from this point on.
    if (dedicated)
        dedicated->image = *image;
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.pNext = alloc_next;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    r = ml_vk_fn_of(t->device)->AllocateMemory(t->device, &alloc, nullptr, memory);
    if (r != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return r;
    }
    if (type_out)
        *type_out = type;
    if (size_out)
        *size_out = req.size;
    // Offset 0, since each allocation holds exactly one image.
    return ml_vk_fn_of(t->device)->BindImageMemory(t->device, *image, *memory, 0);
}

VkResult staging_create(ml_vk_target *t)
{
    VkMemoryPropertyFlags flags = 0;
    const VkResult r = ml_vk_buffer_create(
        t->physical_device, t->device, ml_vk_target_staging_bytes(t->color_bytes),
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
        &t->staging_buffer, &t->staging_memory, &flags, &t->staging_size);
    // Taken from the properties of the memory actually obtained, not from those requested.
    // Non-coherent memory needs explicit flushes and invalidates around CPU access.
    t->staging_coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? 1 : 0;
    const char *force = getenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE");
    // The variable can only clear the flag. Coherent memory is then treated as non-coherent, which
    // costs extra maintenance calls but does not change the data; non-coherent memory cannot be
    // declared coherent this way.
    if (force && atoi(force) != 0)
        t->staging_coherent = 0;
    return r;
}

// Makes one primary command buffer and one fence from the target's pool, so command_pool must
// already exist. If the fence fails, the command buffer stays allocated and goes away with the
// pool.
VkResult command_objects_create(ml_vk_target *t, VkCommandBuffer *buffer, VkFence *fence)
{
    VkCommandBufferAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = t->command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkResult r = ml_vk_fn_of(t->device)->AllocateCommandBuffers(t->device, &alloc, buffer);
    if (r != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return r;
    }
    // No flags, so the fence starts unsignalled: a wait on it before any submission would not
    // return until its timeout.
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    r = ml_vk_fn_of(t->device)->CreateFence(t->device, &fi, nullptr, fence);
    if (r != VK_SUCCESS)
        *fence = VK_NULL_HANDLE;
    return r;
}

// Nulls the handle on failure, so the destroy path, which tests each pool against null, does not
// touch an undefined value.
VkResult timestamp_pool_create(ml_vk_target *t, uint32_t queries, VkQueryPool *pool)
{
    VkQueryPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = queries;
    VkResult r = ml_vk_fn_of(t->device)->CreateQueryPool(t->device, &info, nullptr, pool);
    if (r != VK_SUCCESS)
        *pool = VK_NULL_HANDLE;
    return r;
}

// The colour image's usage after the sampled-use query (step 8 of creation).
VkResult color_capabilities(ml_vk_target *t, VkImageCreateInfo *info, const VkPhysicalDeviceProperties *props)
{
    // Asks about the usage with sampling added, without changing info yet. A refusal of that
    // combination is not an error: the image is then created without sampled usage, and
    // color_sampled and direct_color_read stay 0.
    VkImageFormatProperties fp;
    VkResult r = vkGetPhysicalDeviceImageFormatProperties(t->physical_device, info->format, info->imageType,
                                                          info->tiling, info->usage | VK_IMAGE_USAGE_SAMPLED_BIT,
                                                          info->flags, &fp);
    if (r == VK_ERROR_FORMAT_NOT_SUPPORTED)
        return VK_SUCCESS;
    if (r != VK_SUCCESS)
        return r;
    // The format being supported is not enough; this exact size and single sampling must be
    // allowed too. Only then is the usage bit added, and the direct read depends on it because its
    // compute shader reads the image as a sampled one.
    if (fp.maxExtent.width >= t->width && fp.maxExtent.height >= t->height && (fp.sampleCounts & VK_SAMPLE_COUNT_1_BIT)) {
        info->usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        t->color_sampled = 1;
        t->direct_color_read = switch_default_on("MARLUNE_VULKAN_DIRECT_COLOR_READ") &&
                               ml_vk_direct_read_fits(t->width, t->height, props->limits.maxComputeWorkGroupCount[0]);
    }
    return VK_SUCCESS;
}

// Step 11: the depth format's attachment support and the direct depth read.
VkResult depth_capabilities(ml_vk_target *t, VkImageCreateInfo *info, const VkPhysicalDeviceProperties *props)
{
    VkFormatProperties fmt;
    vkGetPhysicalDeviceFormatProperties(t->physical_device, (VkFormat)t->depth_format, &fmt);
    // Checked before any usage is chosen: without attachment support the format cannot serve as a
    // depth buffer at all, so creation ends with ML_VK_BAD_FORMAT.
    if (!(fmt.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
        return (VkResult)ML_VK_BAD_FORMAT;
    // Replaces the usage copied from the colour description, which carries the colour attachment
    // bit and would be invalid for a depth format.
    info->usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // Added before the query below, so that the query tests the full combination of usages the
    // image will really have.
    if (t->input_depth)
        info->usage |= VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    // The direct read is an option on top of a working depth image. When the switch, format,
    // sampling feature or group count rules it out, creation goes on with direct_depth_read 0; a
    // D24_UNORM_S8 target never gets it.
    if (switch_default_on("MARLUNE_VULKAN_DIRECT_DEPTH_READ") && t->depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT &&
        (fmt.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) &&
        ml_vk_direct_read_fits(t->width, t->height, props->limits.maxComputeWorkGroupCount[0])) {
        VkImageFormatProperties fp;
        VkResult r = vkGetPhysicalDeviceImageFormatProperties(t->physical_device, info->format, info->imageType,
                                                              info->tiling, info->usage | VK_IMAGE_USAGE_SAMPLED_BIT,
                                                              info->flags, &fp);
        // Real errors such as lack of memory end the creation; "not supported" only means that the
        // sampled bit is left off.
        if (r != VK_SUCCESS && r != VK_ERROR_FORMAT_NOT_SUPPORTED)
            return r;
        if (r == VK_SUCCESS && fp.maxExtent.width >= t->width && fp.maxExtent.height >= t->height &&
            (fp.sampleCounts & VK_SAMPLE_COUNT_1_BIT)) {
            t->direct_depth_read = 1;
            info->usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        }
    }
    return VK_SUCCESS;
}

// Step 9: the exportable variant's checks; fills the external-memory chain.
int export_capabilities(ml_vk_target *t, const VkImageCreateInfo *info, VkExternalMemoryImageCreateInfo *external)
{
    // Without this device function no file descriptor could be obtained from the memory, so the
    // exportable variant is refused before further queries.
    if (!ml_vk_fn_of(t->device)->GetDeviceProcAddr(t->device, "vkGetMemoryFdKHR"))
        return ML_VK_UNSUPPORTED;
    VkPhysicalDeviceExternalImageFormatInfo ext_info = {};
    ext_info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO;
    ext_info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkPhysicalDeviceImageFormatInfo2 query = {};
    query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    query.pNext = &ext_info;
    query.format = info->format;
    query.type = info->imageType;
    query.tiling = info->tiling;
    // This usage must be final. color_capabilities runs first and may have added the sampled bit,
    // and export support is reported for one exact combination of usages.
    query.usage = info->usage;
    query.flags = info->flags;
    VkExternalImageFormatProperties ext_props = {};
    ext_props.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
    VkImageFormatProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    props.pNext = &ext_props;
    // Through the instance's properties2 extension: a Vulkan 1.0 instance has no core entry.
    auto query_fn = (PFN_vkGetPhysicalDeviceImageFormatProperties2KHR)ml_vk_instance_proc(
        "vkGetPhysicalDeviceImageFormatProperties2KHR");
    if (!query_fn || query_fn(t->physical_device, &query, &props) != VK_SUCCESS)
        return ML_VK_UNSUPPORTED;
    const VkExternalMemoryFeatureFlags f = ext_props.externalMemoryProperties.externalMemoryFeatures;
    // Both directions are required: memory that can be exported but not imported again as the same
    // handle type would be of no use to a receiver.
    if (!(f & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) || !(f & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT))
        return ML_VK_UNSUPPORTED;
    // Some drivers export an image only from an allocation dedicated to it. create_depth reads
    // this flag to decide whether to chain the dedicated record.
    t->export_dedicated = (f & VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT) ? 1 : 0;
    external->sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external->handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    return ML_VK_OK;
}

int create_depth(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                 uint32_t height, uint32_t depth_format, int input_depth, int exportable, ml_vk_target **out)
{
    // The arguments are checked before anything is allocated, and *out is nulled first, so a
    // caller finds null there after any later failure. It receives the target only when creation
    // is complete.
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (depth_format != VK_FORMAT_D24_UNORM_S8_UINT && depth_format != VK_FORMAT_D32_SFLOAT_S8_UINT)
        return ML_VK_BAD_FORMAT;
    if (!ml_vk_target_size_valid(width, height))
        return ML_VK_BAD;
    if (!physical || !device || !queue)
        return ML_VK_BAD;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    // The device's own size limit, before any image is made.
    if (width > props.limits.maxImageDimension2D || height > props.limits.maxImageDimension2D)
        return ML_VK_UNSUPPORTED;

    // The zero fill matters: ml_vk_target_destroy decides by null handles and zero counts what
    // there is to release, at whatever step creation stopped.
    ml_vk_target *t = (ml_vk_target *)calloc(1, sizeof *t);
    if (!t)
        return ML_VK_NO_MEMORY;
    t->batch_limit = 256;
    t->boundary_kind = -1;
    t->async_depth_uploads = switch_default_on("MARLUNE_VULKAN_ASYNC_DEPTH_UPLOADS");
    t->async_depth_copies = switch_default_on("MARLUNE_VULKAN_ASYNC_DEPTH_COPIES");
    // Flush and invalidate ranges on non-coherent memory must be aligned to this limit.
    t->atom_size = props.limits.nonCoherentAtomSize;
    t->max_storage_range = props.limits.maxStorageBufferRange;
    t->queue_family = family;
    t->physical_device = physical;
    t->device = device;
    t->vk = ml_vk_fn_of(device);
    t->queue = queue;
    t->width = width;
    t->height = height;
    t->id = s_ids.fetch_add(1) + 1;
    ml_vk_vertex_program_loop_init();

    const char *reuse = getenv("MARLUNE_VULKAN_REUSE_RESOURCES");
    // Unlike switch_default_on, only the exact text "0" turns reuse off; "00" or "no" leaves it
    // on.
    t->reuse_resources = !(reuse && strcmp(reuse, "0") == 0);
    const char *noat = getenv("MARLUNE_VULKAN_NOAT");
    // The second name is read only when the first is unset, so MARLUNE_VULKAN_NOAT=0 wins over a
    // nonzero value of the other. With neither set the option is off.
    if (!noat)
        noat = getenv("ZEL_VULKAN_NOAT");
    t->noat = noat && atoi(noat) != 0;
    t->specialize_fetch = switch_default_on("MARLUNE_VULKAN_SPECIALIZE_FETCH");
    t->specialize_rc = switch_default_on("MARLUNE_VULKAN_SPECIALIZE_RC");
    t->depth_format = depth_format;
    t->input_depth = input_depth ? 1 : 0;
    // Four bytes per pixel, widened to 64 bits before the multiplication. A 1280x720 target gives
    // 3,686,400 bytes.
    t->color_bytes = (uint64_t)width * height * 4;
    t->color_image_layout = VK_IMAGE_LAYOUT_UNDEFINED;

    // These locals are declared before the first goto because C++ does not let a jump to the
    // labels below pass over an initialisation. Later steps that need new variables open their own
    // block for the same reason.
    VkResult r = VK_SUCCESS;
    int result = ML_VK_OK;
    VkImageCreateInfo color = ml_vk_image_2d(VK_FORMAT_R8G8B8A8_UNORM, width, height,
                                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkExternalMemoryImageCreateInfo external = {};
    VkExportMemoryAllocateInfo export_alloc = {};
    VkMemoryDedicatedAllocateInfo dedicated = {};
    VkImageCreateInfo depth = color;

    // Has to run before the export check and the image creation, since it may extend color.usage,
    // which both of them use.
    r = color_capabilities(t, &color, &props);
    if (r != VK_SUCCESS)
        goto fail;
    if (exportable) {
        result = export_capabilities(t, &color, &external);
        if (result != ML_VK_OK)
            goto fail_result;
        color.pNext = &external;
        export_alloc.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        export_alloc.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        if (t->export_dedicated) {
            dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
            // The chain becomes export record, then dedicated record. image_create fills in the
            // image handle of the latter once the image exists.
            export_alloc.pNext = &dedicated;
        }
    }
    {
        uint32_t type = 0;
        VkDeviceSize size = 0;
        r = image_create(t, &color, &t->color_image, &t->color_memory, exportable ? &export_alloc : nullptr,
                         t->export_dedicated ? &dedicated : nullptr, &type, &size);
        if (r != VK_SUCCESS)
            goto fail;
        // An importer of an opaque file descriptor has to allocate with the same size and memory
        // type and describe an identical image, so these values are kept for it.
        if (exportable) {
            t->exportable = 1;
            t->export_memory_type = type;
            t->export_size = size;
            t->export_usage = color.usage;
        }
    }

    // Depth memory stays private to this device even in an exportable target; only the colour
    // image is exported.
    depth.pNext = nullptr;
    depth.format = (VkFormat)depth_format;
    r = depth_capabilities(t, &depth, &props);
    if (r != VK_SUCCESS)
        goto fail;
    r = image_create(t, &depth, &t->depth_image, &t->depth_memory);
    if (r != VK_SUCCESS)
        goto fail;
    {
        VkImageViewCreateInfo view = {};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = t->depth_image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = (VkFormat)depth_format;
        // One view covers depth and stencil together, as an attachment of a combined format needs.
        view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
        r = ml_vk_fn_of(t->device)->CreateImageView(t->device, &view, nullptr, &t->depth_view);
        if (r != VK_SUCCESS) {
            // A failed create call leaves its output undefined, and ml_vk_target_destroy would
            // otherwise pass that value to DestroyImageView.
            t->depth_view = VK_NULL_HANDLE;
            goto fail;
        }
    }

    r = staging_create(t);
    if (r != VK_SUCCESS)
        goto fail;

    {
        VkCommandPoolCreateInfo pool = {};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Lets one command buffer be reset and recorded again by itself. The ring's buffers share
        // this pool, so resetting the whole pool would also hit buffers still executing.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = family;
        r = ml_vk_fn_of(t->device)->CreateCommandPool(t->device, &pool, nullptr, &t->command_pool);
        if (r != VK_SUCCESS) {
            t->command_pool = VK_NULL_HANDLE;
            goto fail;
        }
    }
    // These are the objects of the current slot, kept in the target's own fields. Only slots 1 and
    // up receive separate ones in the loop below.
    r = command_objects_create(t, &t->command_buffer, &t->fence);
    if (r != VK_SUCCESS)
        goto fail;

    // The batch ring: the current retire list is slot 0's in every case.
    t->ring_enabled = (int32_t)switch_default_on("MARLUNE_VULKAN_BATCH_RING");
    t->retire_items = (ml_vk_retire_item *)calloc(ML_VK_RETIRE_ITEMS, sizeof(ml_vk_retire_item));
    if (!t->retire_items) {
        result = ML_VK_NO_MEMORY;
        goto fail_result;
    }
    // Two pointers to the same list. Destruction therefore frees through the slots or through
    // retire_items, not both.
    t->ring[0].retire_items = t->retire_items;
    if (t->ring_enabled)
        for (uint32_t s = 1; s < ML_VK_RING_SLOTS; s++) {
            // A submitted slot can still be executing while the next one records, so each further
            // slot owns a retire list, a command buffer and a fence. With the ring off these stay
            // null.
            t->ring[s].retire_items = (ml_vk_retire_item *)calloc(ML_VK_RETIRE_ITEMS, sizeof(ml_vk_retire_item));
            if (!t->ring[s].retire_items) {
                result = ML_VK_NO_MEMORY;
                goto fail_result;
            }
            r = command_objects_create(t, &t->ring[s].command_buffer, &t->ring[s].fence);
            if (r != VK_SUCCESS)
                goto fail;
        }
    t->ring_index = 0;

    {
        const char *profile = getenv("MARLUNE_VULKAN_PROFILE");
        // Timestamps need MARLUNE_VULKAN_PROFILE to be nonzero and the timestamp switch not turned
        // off; otherwise no query pool is made and profiling stays 0.
        if (profile && atoi(profile) != 0 && switch_default_on("MARLUNE_VULKAN_GPU_TIMESTAMPS")) {
            uint32_t families = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
            // At least one element is asked for, because calloc of zero elements may return null,
            // which would be mistaken for lack of memory.
            VkQueueFamilyProperties *fam = (VkQueueFamilyProperties *)calloc(families ? families : 1, sizeof *fam);
            if (!fam) {
                result = ML_VK_NO_MEMORY;
                goto fail_result;
            }
            vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, fam);
            // A family index out of range counts as 0 valid bits. Zero means that the queue cannot
            // write timestamps, and the target is then created without profiling instead of
            // failing.
            t->timestamp_bits = family < families ? fam[family].timestampValidBits : 0;
            free(fam);
            if (t->timestamp_bits) {
                // Nanoseconds per timestamp tick, needed to turn query differences into time.
                t->timestamp_period = props.limits.timestampPeriod;
                r = timestamp_pool_create(t, 3, &t->timestamp_pool);
                if (r != VK_SUCCESS)
                    goto fail;
                if (t->ring_enabled)
                    for (uint32_t s = 1; s <= 3; s++) {
                        r = timestamp_pool_create(t, 3, &t->ring[s].timestamp_pool);
                        if (r != VK_SUCCESS)
                            goto fail;
                    }
                // Set only after the pools above exist.
                t->profiling = 1;
                const char *draw_timing = getenv("MARLUNE_VULKAN_DRAW_TIMING");
                if (draw_timing && atoi(draw_timing) != 0)
                    for (uint32_t s = 0; s < (t->ring_enabled ? (uint32_t)ML_VK_RING_SLOTS : 1u); s++) {
                        r = timestamp_pool_create(t, ML_VK_DRAW_TIMING_QUERIES, &t->draw_timing_pools[s]);
                        if (r != VK_SUCCESS)
                            goto fail;
                    }
            }
        }
    }
    *out = t;
    return ML_VK_OK;

fail:
    // Vulkan results arrive at the upper label in r and are copied over; the module's own codes
    // are put in result and jump to the lower label, so that r does not overwrite them.
    result = (int)r;
fail_result:
    // Nothing of this target was submitted: free without waiting.
    t->failed = 1;
    // With failed set, destruction neither finishes a batch nor retires ring slots; it takes the
    // branch that waits for the queue to become idle and then releases what exists.
    ml_vk_target_destroy(t);
    return result;
}

// Releases a buffer with its memory and nulls the handles, skipping what was never made. `mapped`
// may be null for a buffer without a mapping; an existing mapping is undone first, while the
// memory is still valid.
void destroy_buffer(VkDevice device, VkBuffer *buffer, VkDeviceMemory *memory, void **mapped)
{
    if (mapped && *mapped) {
        ml_vk_fn_of(device)->UnmapMemory(device, *memory);
        *mapped = nullptr;
    }
    if (*buffer)
        ml_vk_fn_of(device)->DestroyBuffer(device, *buffer, nullptr);
    if (*memory)
        ml_vk_fn_of(device)->FreeMemory(device, *memory, nullptr);
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
}

} // namespace

int ml_vk_target_size_valid(uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0)
        return 0;
    // The product is taken in 64 bits. 65536x65536 would wrap to 0 in 32 bits and pass; here it is
    // 4,294,967,296 and is refused. The bound also keeps the byte sizes derived from it well
    // within 64 bits.
    return (uint64_t)width * (uint64_t)height <= 0x55555555ull;
}

uint64_t ml_vk_target_staging_bytes(uint64_t color_bytes)
{
    // Two areas of four bytes per pixel, then one byte per pixel rounded up to a multiple of four.
    // For 3x3 pixels color_bytes is 36: 72 bytes, plus 9 rounded up to 12, make 84.
    return 2 * color_bytes + ((color_bytes / 4 + 3) / 4) * 4;
}

int ml_vk_direct_read_fits(uint32_t width, uint32_t height, uint32_t max_groups)
{
    // Pixels are handled in groups of 64, rounded up so that a partial group counts: 65x1 needs 2
    // groups and 1280x720 needs 14,400. The result is compared with the device's limit for one
    // dispatch dimension.
    const uint64_t groups = ((uint64_t)width * height + 63) / 64;
    return groups <= max_groups;
}

int ml_vk_target_create(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                        uint32_t height, ml_vk_target **out)
{
    return create_depth(physical, device, queue, family, width, height, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 0, out);
}

int ml_vk_target_create_depth(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                              uint32_t width, uint32_t height, uint32_t depth_format, ml_vk_target **out)
{
    return create_depth(physical, device, queue, family, width, height, depth_format, 0, 0, out);
}

// The depth format is fixed here, and the depth image additionally gets input attachment usage, so
// a subpass can read it.
int ml_vk_target_create_input_depth(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                    uint32_t width, uint32_t height, ml_vk_target **out)
{
    return create_depth(physical, device, queue, family, width, height, VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 0, out);
}

// Answers ML_VK_UNSUPPORTED when the device cannot both export and import the colour image; there
// is no fallback to an ordinary target.
int ml_vk_target_create_exportable(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                   uint32_t width, uint32_t height, uint32_t depth_format, ml_vk_target **out)
{
    return create_depth(physical, device, queue, family, width, height, depth_format, 0, 1, out);
}

// Accepts null and partly created targets. The order is strict: work that may still use the
// target's objects is dealt with first, then deferred releases run, then links from other targets
// are cut, and only then are the objects destroyed.
void ml_vk_target_destroy(ml_vk_target *t)
{
    if (!t)
        return;
    VkDevice d = t->device;
    // The reader that samples this colour image without a copy lets go of it.
    if (t->device)
        live_release(t);
    if (t->depth_source)
        retire_in_flight(t->depth_source);
    if (!t->failed && (t->depth_dependent || t->lazy_submitted))
        retire_in_flight(t);
    if (t->released && t->queue)
        ml_vk_fn_of(d)->QueueWaitIdle(t->queue);
    // A pending split read is ended here, while the staging buffer and command objects it works
    // with still exist.
    if (t->split_read_pending)
        ml_vk_target_read_color_end(t);
    // A failed target, or one whose creation stopped before its command buffer was made, has no
    // batch to finish, so it waits for queue idle instead.
    if (!t->failed && t->command_buffer) {
        if (finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_destroy", nullptr, nullptr, 0) != 0)
            ml_vk_target_fail(t);
    } else if (t->queue) {
        ml_vk_fn_of(d)->QueueWaitIdle(t->queue);
    }
    if (t->ring_enabled)
        for (uint32_t k = 1; k < ML_VK_RING_SLOTS; k++) {
            // Starts at the slot after the current one and wraps round, so slots are retired in
            // ring order. With four slots and ring_index 2 the order is 3, 0, 1; the current
            // slot's list is run after the loop.
            const uint32_t s = (t->ring_index + k) % ML_VK_RING_SLOTS;
            if (t->ring[s].busy && !t->failed)
                retire_slot(t, s);
            ml_vk_retire_run(t->ring[s].retire_items, &t->ring[s].retire_count);
        }
    ml_vk_retire_run(t->retire_items, &t->retire_count);
    for (uint32_t i = 0; i < t->live_source_count; i++) {
        // Clears the source's back pointer, which would otherwise dangle once this target is
        // freed. The comparison leaves a source alone that has meanwhile been given another
        // reader.
        ml_vk_target *src = t->live_sources[i].source;
        if (src && src->live_reader == t)
            src->live_reader = nullptr;
    }
    t->live_source_count = 0;

    if (d) {
        // Views lent to readers: a reader's batch submitted when the loan
        // ended may still sample them.
        if (t->lent_view_count && t->queue)
            ml_vk_fn_of(d)->QueueWaitIdle(t->queue);
        for (uint32_t i = 0; i < t->lent_view_count; i++)
            ml_vk_texture_destroy(t->lent_views[i].view);
        t->lent_view_count = 0;
        for (uint32_t i = 0; i < ML_VK_PIPELINE_SLOTS; i++)
            destroy_pipeline(t, &t->pipelines[i]);
        ml_vk_texture_destroy(t->placeholder_2d);
        ml_vk_texture_destroy(t->placeholder_cube);
        t->placeholder_2d = t->placeholder_cube = nullptr;
        if (t->ring_enabled)
            for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++) {
                // The current slot's geometry buffer, timestamp pool and fence are in the target's
                // own fields and are destroyed further down; releasing them here as well would
                // destroy them twice.
                if (s == t->ring_index)
                    continue;
                ml_vk_batch_slot *slot = &t->ring[s];
                destroy_buffer(d, &slot->geometry_buffer, &slot->geometry_memory, &slot->geometry_mapped);
                if (slot->timestamp_pool)
                    ml_vk_fn_of(d)->DestroyQueryPool(d, slot->timestamp_pool, nullptr);
                if (slot->fence)
                    ml_vk_fn_of(d)->DestroyFence(d, slot->fence, nullptr);
            }
        // A shared pipeline cache belongs to someone else and must outlive this target.
        if (t->pipeline_cache && !t->pipeline_cache_shared)
            ml_vk_fn_of(d)->DestroyPipelineCache(d, t->pipeline_cache, nullptr);
        destroy_buffer(d, &t->geometry_buffer, &t->geometry_memory, &t->geometry_mapped);
        ml_vk_target_passes_destroy(t);
        if (t->occlusion_pool)
            ml_vk_fn_of(d)->DestroyQueryPool(d, t->occlusion_pool, nullptr);
        if (t->timestamp_pool)
            ml_vk_fn_of(d)->DestroyQueryPool(d, t->timestamp_pool, nullptr);
        for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++)
            if (t->draw_timing_pools[s])
                ml_vk_fn_of(d)->DestroyQueryPool(d, t->draw_timing_pools[s], nullptr);
        if (t->upload_fence)
            ml_vk_fn_of(d)->DestroyFence(d, t->upload_fence, nullptr);
        if (t->reclaim_fence) {
            // Vulkan forbids destroying a fence that a pending submission still uses, hence the
            // wait, bounded by ML_VK_FENCE_WAIT_NS.
            ml_vk_fn_of(d)->WaitForFences(d, 1, &t->reclaim_fence, VK_TRUE, ML_VK_FENCE_WAIT_NS);
            ml_vk_fn_of(d)->DestroyFence(d, t->reclaim_fence, nullptr);
        }
        if (t->fence)
            ml_vk_fn_of(d)->DestroyFence(d, t->fence, nullptr);
        if (t->command_pool)
            ml_vk_fn_of(d)->DestroyCommandPool(d, t->command_pool, nullptr); // frees every command buffer
        ml_vk_depth_quant_destroy(t->quant_draw);
        ml_vk_depth_quant_destroy(t->quant_input);
        ml_vk_depth_quant_destroy(t->quant_inline);
        ml_vk_depth_quant_destroy(t->quant_compute);
        ml_vk_image_read_destroy(t->color_read);
        ml_vk_image_read_destroy(t->color_read_paired);
        ml_vk_color_pack_destroy(t->color_pack);
        ml_vk_color_pack_destroy(t->color_pack_paired);
        destroy_buffer(d, &t->paired_buffer, &t->paired_memory, &t->paired_mapped);
        ml_vk_image_read_destroy(t->depth_color_read);
        ml_vk_image_read_destroy(t->depth_read);
        ml_vk_depth_pack_destroy(t->depth_pack);
        destroy_buffer(d, &t->staging_buffer, &t->staging_memory, &t->staging_mapped);
        // A view goes before its image, and an image before the memory bound to it.
        if (t->depth_view)
            ml_vk_fn_of(d)->DestroyImageView(d, t->depth_view, nullptr);
        if (t->depth_image)
            ml_vk_fn_of(d)->DestroyImage(d, t->depth_image, nullptr);
        if (t->depth_memory)
            ml_vk_fn_of(d)->FreeMemory(d, t->depth_memory, nullptr);
        if (t->color_image)
            ml_vk_fn_of(d)->DestroyImage(d, t->color_image, nullptr);
        if (t->color_memory)
            ml_vk_fn_of(d)->FreeMemory(d, t->color_memory, nullptr);
    }
    // Slot 0's list is the one made first (the current list at creation);
    // the current list is always one of the slots' lists.
    if (t->ring[0].retire_items) {
        // Without the ring, slots 1 and up still hold null from the zero fill, and free accepts
        // that. The other branch serves a creation that stopped before slot 0 was given its list.
        for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++)
            free(t->ring[s].retire_items);
    } else {
        free(t->retire_items);
    }
    free(t);
}

// ---- Accessors and statistics --------------------------------------------------------------------

VkDevice ml_vk_target_device(const ml_vk_target *t) { return t ? t->device : VK_NULL_HANDLE; }
VkPhysicalDevice ml_vk_target_physical(const ml_vk_target *t) { return t ? t->physical_device : VK_NULL_HANDLE; }
VkQueue ml_vk_target_queue(const ml_vk_target *t) { return t ? t->queue : VK_NULL_HANDLE; }
uint32_t ml_vk_target_family(const ml_vk_target *t) { return t ? t->queue_family : 0; }
uint64_t ml_vk_target_id(const ml_vk_target *t) { return t ? t->id : 0; }
int ml_vk_target_exportable(const ml_vk_target *t) { return t && t->exportable; }

// Either output pointer may be null when only one dimension is wanted; a null target reports 0 for
// both.
void ml_vk_target_size(const ml_vk_target *t, uint32_t *width, uint32_t *height)
{
    if (width)
        *width = t ? t->width : 0;
    if (height)
        *height = t ? t->height : 0;
}

void ml_vk_target_resource_stats(const ml_vk_target *t, uint64_t *out)
{
    if (!out)
        return;
    if (!t) {
        memset(out, 0, ML_VK_RESOURCE_STATS_BYTES);
        return;
    }
    memcpy(out, t->resource_stats, ML_VK_RESOURCE_STATS_BYTES);
    // The last entry is not taken from the stored counters: it is overwritten with the geometry
    // buffer's capacity at the moment of the call. `out` must have room for
    // ML_VK_RESOURCE_STATS_BYTES.
    out[ML_VK_RESOURCE_STATS - 1] = t->geometry_capacity;
}

void ml_vk_target_timing_stats(const ml_vk_target *t, void *out)
{
    if (!out)
        return;
    // Cleared first, so a null target yields all zeros and bytes beyond the timing record are
    // defined.
    memset(out, 0, ML_VK_TIMING_STATS_BYTES);
    if (!t)
        return;
    // The layout is two 32-bit words, then the timing record at byte 8. The first word is 1 when a
    // timestamp pool exists, which tells a caller whether zero timings mean "not measured". memcpy
    // is used since `out` need not be aligned.
    uint32_t head[2] = {t->timestamp_pool != VK_NULL_HANDLE, 0};
    memcpy(out, head, sizeof head);
    memcpy((uint8_t *)out + 8, &t->timing, sizeof t->timing);
}

// ---- Foveation -------------------------------------------------------------------------------------

void ml_vk_target_set_foveation(VkDevice device, PFN_vkCreateRenderPass2KHR create_pass2, uint32_t texel_width,
                                uint32_t texel_height, float full_angle, float half_angle, float quarter_angle)
{
    // The level, the views and view_set are left as they are, so setting the device again does not
    // lose them.
    s_fov.device = device;
    s_fov.create_pass2 = create_pass2;
    s_fov.texel_width = texel_width;
    s_fov.texel_height = texel_height;
    s_fov.angles[0] = full_angle;
    s_fov.angles[1] = half_angle;
    s_fov.angles[2] = quarter_angle;
}

uint32_t ml_vk_target_set_foveation_view(const float rects[2][4])
{
    // The first rectangles win. The call that stores them returns 0, and later calls change
    // nothing and return 1 until ml_vk_target_foveation_reset. Null rectangles also return 0, but
    // leave the slot open for a later call.
    if (s_fov.view_set)
        return s_fov.view_set;
    if (!rects)
        return 0;
    memcpy(s_fov.views, rects, sizeof s_fov.views);
    s_fov.view_set = 1;
    return 0;
}

void ml_vk_target_set_foveation_level(uint32_t level)
{
    // Levels 0 to 3 are taken; a larger one is ignored and the previous level stays in force.
    if (level <= 3)
        s_fov.level = (int32_t)level;
}

// Points at the live record, not a copy, so later calls of the setters show through it.
const ml_vk_foveation *ml_vk_target_foveation(void) { return &s_fov; }

int ml_vk_target_foveated(VkDevice device, uint32_t width)
{
    // The null test is needed because a null device would otherwise equal the unset one and count
    // as foveated. Width decides too: 1023 is not foveated, 1024 is. The level plays no part here.
    return s_fov.device != VK_NULL_HANDLE && device == s_fov.device && width >= 1024;
}

// Zeroing also clears view_set, so the next ml_vk_target_set_foveation_view is accepted again, and
// the null device switches foveation off.
void ml_vk_target_foveation_reset(void) { memset(&s_fov, 0, sizeof s_fov); }
