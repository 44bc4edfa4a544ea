/*
 * Sizes and records the depth packing pass, leaving pipeline, descriptors and barriers to the
 * shared compute helper. Creation checks the device against the largest job the buffer can hold;
 * recording fills the push constants for one job and picks the barrier for whoever reads the
 * result.
 */
#include "vulkan/vk_depth_pack.h"

#include "vulkan/vk_compute.h"
#include "vulkan/vk_records.h"

struct ml_vk_depth_pack {
    ml_vk_compute pass;
};

namespace {

enum : uint32_t { LOCAL = 64, TEXELS_PER_GROUP = 256 };

struct push_block {
    uint32_t count, unpack, width, height, morton, integer_depth;
};

// Rounds up, so a partial group still runs: 257 texels need 2 groups.
inline uint64_t groups_for(uint64_t count) { return (count + TEXELS_PER_GROUP - 1) / TEXELS_PER_GROUP; }

} // namespace

// A job takes 9 bytes per texel, with stencil rounded up to whole words: 36 bytes are 9 words, so
// count is 4 (4 + 1 + 4 words).
int ml_vk_depth_pack_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                            VkBuffer buffer, VkDeviceSize bytes, ml_vk_depth_pack **out)
{
    // The largest job the buffer holds: 2 x count + ceil(count / 4) words.
    const uint64_t count = bytes / 4 * 4 / 9;
    return ml_vk_compute_new_on_buffer(sizeof(ml_vk_depth_pack), device, limits, cache, "depth_pack", buffer, bytes,
                                       sizeof(push_block), LOCAL, 1, groups_for(count), 1, (void **)out);
}

int ml_vk_depth_pack_record(ml_vk_depth_pack *p, VkCommandBuffer cmd, uint32_t width, uint32_t height, int unpack,
                            int morton, int integer_depth)
{
    const uint64_t count = ml_vk_compute_count(width, height);
    if (count > UINT32_MAX)
        return ML_VK_UNSUPPORTED;
    const push_block push = {(uint32_t)count, ml_vk_compute_flag(unpack), width, height, ml_vk_compute_flag(morton),
                             ml_vk_compute_flag(integer_depth)};
    return ml_vk_compute_record(&p->pass, cmd, &push, groups_for(count), 1,
                                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                                unpack ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_HOST_BIT,
                                unpack ? VK_ACCESS_TRANSFER_READ_BIT : VK_ACCESS_HOST_READ_BIT);
}

// The pass is the record's first member, so freeing through its address frees the whole record.
void ml_vk_depth_pack_destroy(ml_vk_depth_pack *p) { ml_vk_compute_free(p ? &p->pass : nullptr); }
