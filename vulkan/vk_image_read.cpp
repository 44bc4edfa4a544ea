/*
 * Reads image texels into storage buffers with a compute dispatch, for a colour image, a
 * depth-stencil image, or a depth-stencil image paired with a colour image that uses a second
 * buffer. Creation picks the shader module from the format and the pairing, then builds the views,
 * one sampler and the descriptor slots that the compute pass is made from. Recording pushes the
 * dimensions and ordering flags and dispatches enough groups for the whole count. The object keeps
 * its device in the embedded pass, and release needs it there to destroy the views and the
 * sampler.
 */
#include "vulkan/vk_image_read.h"

#include <cstdlib>

#include "vulkan/vk_compute.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_records.h"

// Owns its views, sampler and pass, but not the images and buffers they refer to: those belong to
// the caller and must outlive every use of the recorded dispatch.
struct ml_vk_image_read {
    ml_vk_compute pass;
    uint32_t depth;       // the main image is depth and stencil
    VkImageView views[3]; // colour; or depth, stencil and (paired) colour
    VkSampler sampler;
};

namespace {

enum : uint32_t { LOCAL = 64 };

// Push constants in the order the shader modules read them; the size of this struct is also given
// to the pass at creation.
struct push_block {
    uint32_t count, width, height, morton, color_morton;
};

// Rounds up so that a partial last group is still dispatched: 64 items give 1 group, 65 give 2,
// and 0 gives 0. The 64-bit sum cannot wrap for a count near UINT32_MAX.
inline uint64_t groups_for(uint64_t count) { return (count + LOCAL - 1) / LOCAL; }

// Also serves a half-built object, so handles that were never created must be null here.
void release(ml_vk_image_read *r)
{
    const VkDevice d = r->pass.device;
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    for (VkImageView v : r->views)
        if (v)
            vk->DestroyImageView(d, v, nullptr);
    if (r->sampler)
        vk->DestroySampler(d, r->sampler, nullptr);
    ml_vk_compute_free(&r->pass);
}

// A failed creation leaves null in the output, which is what lets release skip that view.
VkResult view_of(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspect, VkImageView *out)
{
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, 0, 1};
    const VkResult r = ml_vk_fn_of(device)->CreateImageView(device, &info, nullptr, out);
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    return r;
}

// Both forms: the depth form (with or without the paired colour image) when
// the format is D32S8, else the colour form.
int create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache, VkBuffer buffer,
           VkDeviceSize bytes, VkImage image, VkFormat format, VkImage color_image, VkBuffer second,
           VkDeviceSize second_bytes, ml_vk_image_read **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!device || !limits || !buffer || !bytes || !image)
        return ML_VK_BAD;
    if (format != VK_FORMAT_D32_SFLOAT_S8_UINT && format != VK_FORMAT_R8G8B8A8_UNORM)
        return ML_VK_BAD_FORMAT;
    const int depth = format == VK_FORMAT_D32_SFLOAT_S8_UINT, paired = color_image != VK_NULL_HANDLE;
    // The largest job the buffers hold: depth words in region G (2 x count +
    // ceil(count / 4) words), colour words in both halves (2 x count words).
    uint64_t count = depth ? bytes / 4 * 4 / 9 : bytes / 8;
    // The smaller buffer decides: 36 bytes hold 9 words, so 9 * 4 / 9 = 4 depth texels (8 + 1
    // words), but a second buffer of 24 bytes lowers that to 3.
    if (paired && second_bytes / 8 < count)
        count = second_bytes / 8;
    const VkDeviceSize sizes[2] = {bytes, second_bytes};
    // Checks the device limits against the largest job before anything is allocated, so this
    // refusal has nothing to undo.
    if (ml_vk_compute_fits(limits, sizes, paired ? 2 : 1, LOCAL, 1, groups_for(count), 1))
        return ML_VK_UNSUPPORTED;

    // Zeroed memory makes every handle null until its creation succeeds.
    ml_vk_image_read *r = (ml_vk_image_read *)calloc(1, sizeof *r);
    if (!r)
        return ML_VK_NO_MEMORY;
    r->pass.device = device;
    r->depth = (uint32_t)depth;
    VkSamplerCreateInfo sampler = {};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Nearest filtering hands the shader exact texel values; stencil, an integer format, cannot be
    // filtered linearly at all.
    sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkResult res = ml_vk_fn_of(device)->CreateSampler(device, &sampler, nullptr, &r->sampler);
    if (res != VK_SUCCESS)
        r->sampler = VK_NULL_HANDLE;

    // Five slots are the paired maximum: buffer, depth, stencil, colour, second buffer. The colour
    // form fills two and the plain depth form three.
    ml_vk_compute_slot slots[5] = {};
    uint32_t slot_count = 0;
    slots[slot_count++] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, bytes, VK_NULL_HANDLE, VK_NULL_HANDLE,
                           VK_IMAGE_LAYOUT_UNDEFINED};
    const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (!depth) {
        if (res == VK_SUCCESS)
            res = view_of(device, image, format, VK_IMAGE_ASPECT_COLOR_BIT, &r->views[0]);
        // The layout named in a slot is the one the image must be in when the dispatch executes.
        slots[slot_count++] = {sampled, VK_NULL_HANDLE, 0, r->views[0], r->sampler,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    } else {
        // Depth and stencil need separate views because a sampled descriptor may select only one
        // aspect. After the first failure the later creations are skipped, and the slots holding
        // null views are never used.
        if (res == VK_SUCCESS)
            res = view_of(device, image, format, VK_IMAGE_ASPECT_DEPTH_BIT, &r->views[0]);
        if (res == VK_SUCCESS)
            res = view_of(device, image, format, VK_IMAGE_ASPECT_STENCIL_BIT, &r->views[1]);
        if (res == VK_SUCCESS && paired)
            res = view_of(device, color_image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, &r->views[2]);
        for (uint32_t i = 0; i < 2; i++)
            slots[slot_count++] = {sampled, VK_NULL_HANDLE, 0, r->views[i], r->sampler,
                                   VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL};
        if (paired) {
            slots[slot_count++] = {sampled, VK_NULL_HANDLE, 0, r->views[2], r->sampler,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            slots[slot_count++] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, second, second_bytes, VK_NULL_HANDLE,
                                   VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        }
    }
    const char *module = !depth ? "color_read" : paired ? "depth_color_read" : "depth_read";
    if (res == VK_SUCCESS)
        res = ml_vk_compute_create(&r->pass, device, limits, cache, module, slots, slot_count, sizeof(push_block));
    // The failure may come from the sampler, a view or the pass; whatever was made before it is
    // destroyed, and the raw VkResult is returned in place of an ML_VK code.
    if (res != VK_SUCCESS) {
        r->pass.device = device; // a failed create zeroes its handles only
        release(r);
        return res;
    }
    *out = r;
    return ML_VK_OK;
}

// The count is formed in 64 bits and refused above UINT32_MAX, since the push constant would
// otherwise truncate it. The last arguments describe shader writes being made visible to host
// reads, for a CPU that reads the buffers after the work has completed.
int record(ml_vk_image_read *r, VkCommandBuffer cmd, uint32_t width, uint32_t height, int morton, int color_morton)
{
    const uint64_t count = ml_vk_compute_count(width, height);
    if (count > UINT32_MAX)
        return ML_VK_UNSUPPORTED;
    const push_block push = {(uint32_t)count, width, height, ml_vk_compute_flag(morton),
                             ml_vk_compute_flag(color_morton)};
    return ml_vk_compute_record(&r->pass, cmd, &push, groups_for(count), 1, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
}

} // namespace

int ml_vk_image_read_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                            VkBuffer buffer, VkDeviceSize bytes, VkImage image, VkFormat format,
                            ml_vk_image_read **out)
{
    // The null colour image selects the unpaired form, so the second buffer is ignored.
    return create(device, limits, cache, buffer, bytes, image, format, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, out);
}

int ml_vk_image_read_create_pair(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                                 VkBuffer buffer, VkDeviceSize bytes, VkImage depth_image, VkImage color_image,
                                 VkBuffer second, VkDeviceSize second_bytes, ml_vk_image_read **out)
{
    // Cleared before the checks below, so a refusal here leaves null just as one inside create
    // does.
    if (out)
        *out = nullptr;
    // A null colour image has to be refused here, because create would take it as a request for
    // the unpaired depth form.
    if (!color_image || !second || !second_bytes)
        return ML_VK_BAD;
    return create(device, limits, cache, buffer, bytes, depth_image, VK_FORMAT_D32_SFLOAT_S8_UINT, color_image, second,
                  second_bytes, out);
}

int ml_vk_image_read_record(ml_vk_image_read *r, VkCommandBuffer cmd, uint32_t width, uint32_t height, int morton)
{
    return record(r, cmd, width, height, morton, 0);
}

int ml_vk_image_read_record_pair(ml_vk_image_read *r, VkCommandBuffer cmd, uint32_t width, uint32_t height,
                                 int depth_morton, int color_morton)
{
    return record(r, cmd, width, height, depth_morton, color_morton);
}

void ml_vk_image_read_destroy(ml_vk_image_read *r)
{
    if (r)
        release(r);
}
