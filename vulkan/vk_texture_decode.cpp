/*
 * Wraps one compute pass, bound to a caller's buffer, that decodes guest texels ahead of an image
 * upload. Create sizes the pass for the largest texture the buffer could hold, record pushes one
 * texture's shape and dispatches it, and destroy releases the pass.
 */
#include "vulkan/vk_texture_decode.h"

#include "vulkan/vk_compute.h"
#include "vulkan/vk_records.h"

struct ml_vk_texture_decode {
    // Stays first so that the record and its pass share one address: creation gets the record's
    // size, destroy hands on only the pass.
    ml_vk_compute pass;
};

namespace {

enum : uint32_t { LOCAL = 8 };

struct push_block {
    uint32_t width, height, pitch, mode;
};

inline uint64_t groups_for(uint64_t side) { return (side + LOCAL - 1) / LOCAL; }

} // namespace

int ml_vk_texture_decode_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                                VkBuffer buffer, VkDeviceSize bytes, ml_vk_texture_decode **out)
{
    // The longest side a texture in this buffer can have: one texel per output
    // word, and no more than the guest describes.
    const uint64_t words = bytes / 4;
    const uint64_t side_max = ML_VK_DECODE_SIDE_MAX;
    // A 4096-byte buffer holds 1024 words, so 128 groups a side; a large one stops at 65535
    // texels, 8192 groups.
    const uint64_t side = groups_for(words < side_max ? words : side_max);
    return ml_vk_compute_new_on_buffer(sizeof(ml_vk_texture_decode), device, limits, cache, "texture_decode", buffer,
                                       bytes, sizeof(push_block), LOCAL, LOCAL, side, side, (void **)out);
}

int ml_vk_texture_decode_record(ml_vk_texture_decode *d, VkCommandBuffer cmd, uint32_t width, uint32_t height,
                                uint32_t pitch_words, uint32_t mode)
{
    if (ml_vk_compute_count(width, height) > UINT32_MAX)
        return ML_VK_UNSUPPORTED;
    const push_block push = {width, height, pitch_words, mode};
    return ml_vk_compute_record(&d->pass, cmd, &push, groups_for(width), groups_for(height),
                                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_ACCESS_TRANSFER_READ_BIT);
}

void ml_vk_texture_decode_destroy(ml_vk_texture_decode *d) { ml_vk_compute_free(d ? &d->pass : nullptr); }
