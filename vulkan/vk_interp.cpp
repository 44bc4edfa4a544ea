/*
 * Blends two RGBA8 frames into one at a time t between them, on the GPU, and hands the result back
 * in host memory. A call to make copies both frames into a mapped staging buffer, records one
 * command buffer, submits it and waits on a fence before copying the result out. That command
 * buffer uploads the frames with their mip levels, runs four coarse-to-fine searches over 8x8
 * blocks, then a select and a mix pass over the pixels, with one shader module serving the six
 * dispatches. Size-dependent resources are rebuilt when the frame size changes; the pipeline and
 * other fixed objects live from create to destroy. The object has a single command buffer, fence
 * and staging area, so an unfinished frame must settle before another can start.
 */
#include "vulkan/vk_interp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_shaders.h"

namespace {

// STAGING to COUNTERS index the buffer arrays, LEVELS is the mip count of each frame image, and
// the PASS values go into push.pass to choose what the shader does. GROUP has to equal the
// shader's local size, or groups_for dispatches the wrong number of groups.
enum : uint32_t {
    STAGING = 0,
    VECTORS = 1,
    PIXELS = 2,
    COUNTERS = 3,
    LEVELS = 4,
    GROUP = 64, // invocations per workgroup (the module's local size)
    PASS_SEARCH = 2,
    PASS_SELECT = 3,
    PASS_MIX = 4,
    PUSH_WORDS = 17,
};

// The descriptor binding of each buffer.
const uint32_t k_buffer_binding[ML_VK_INTERP_BUFFERS] = {0, 3, 4, 5};

// The four search passes from coarse to fine: {first level, mip level, sample
// half-size, radius in steps}.
const uint32_t k_search[4][4] = {{1, 3, 2, 8}, {0, 2, 3, 1}, {0, 1, 4, 1}, {0, 0, 6, 1}};

// Entry i names the time between timestamps i and i + 1, so the order must follow the order in
// which record writes them.
const char *const k_pass_names[ML_VK_INTERP_PASS_TIMES] = {"upload",   "search/8", "search/4", "search/2",
                                                           "search/1", "select",   "mix"};

// These values are only passed on to the shader through the push block. The search bias serves the
// four searches; the select bias serves both the select and the mix pass.
const float LAMBDA = 0.0004f;
const float SEARCH_STILL_BIAS = 0.004f;
const float SELECT_STILL_BIAS = 0.01f;
const float CONFIDENCE_EDGE0 = 0.06f;
const float CONFIDENCE_EDGE1 = 0.2f;
const float SCENE_CUT = 0.1f;

// MARLUNE_VULKAN_INTERP_SKIP, read once: bit (dispatch number - 1) skips that dispatch.
int s_skip_read;
// For example 0x40 has bit 6 set and skips dispatch 7, the mix. Bit 0 has no effect, because
// number 1 is the upload, which does not go through dispatch.
uint32_t s_skip;

// The value is kept for the whole process, so changing the environment after the first dispatch
// has no effect. Base 0 lets it be written in decimal, hex or octal.
uint32_t skip_mask(void)
{
    if (!s_skip_read) {
        const char *v = getenv("MARLUNE_VULKAN_INTERP_SKIP");
        s_skip = v ? (uint32_t)strtoul(v, nullptr, 0) : 0;
        s_skip_read = 1;
    }
    return s_skip;
}

// Evaluated at each create, unlike the skip mask. The text must parse to a non-zero number: "1"
// turns timing on, while "0" or "yes" leaves it off.
int timing_wanted(void)
{
    const char *v = getenv("MARLUNE_VULKAN_INTERP_LOG");
    return v && strtol(v, nullptr, 0) != 0;
}

// The push block, word for word as the module declares it.
struct push_block {
    // The members are 4-byte scalars, so there is no padding and the order here is the contract
    // with the shader. The block takes 68 bytes, within the 128 that Vulkan guarantees for push
    // constants.
    uint32_t pass, width, height, blocks_x, blocks_y;
    uint32_t level, half_size, radius, first_level, read_half, write_half;
    float t, lambda, still_bias, edge0, edge1, cut_limit;
};
// This catches an added or removed word but not two words that changed places.
static_assert(sizeof(push_block) == PUSH_WORDS * 4, "the push block is 17 words");

// The workgroups that cover count invocations: up to max_x across, then rows
// of them; 0 when that takes more rows than the device allows.
int groups_for(uint64_t count, const ml_vk_interp *ip, uint32_t *x, uint32_t *y)
{
    // Rounds up twice, to whole groups and then to whole rows. 1920 x 1080 gives 2,073,600 / 64 =
    // 32,400 groups, one row if 65,535 fit across. 4096 x 4096 gives 262,144 groups, which needs 5
    // rows of 65,535, so the grid also runs invocations numbered at or above count.
    const uint64_t groups = (count + GROUP - 1) / GROUP;
    const uint64_t across = groups < ip->max_groups[0] ? groups : ip->max_groups[0];
    const uint64_t rows = across ? (groups + across - 1) / across : 0;
    // across is 0 when count is 0. On this path x and y are left as the caller set them.
    if (!across || rows > ip->max_groups[1])
        return 0;
    *x = (uint32_t)across;
    *y = (uint32_t)rows;
    return 1;
}

// Destroys whichever of the handles exist and clears them all.
void drop(VkDevice d, VkBuffer *buffer, VkImage *image, VkImageView *view, VkDeviceMemory *memory)
{
    // Null pointers for view, image or buffer mean the caller has none, but memory must always
    // point at a handle. The view goes before its image, and the memory goes last, after the
    // object bound to it.
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    if (view && *view)
        vk->DestroyImageView(d, *view, nullptr);
    if (image && *image)
        vk->DestroyImage(d, *image, nullptr);
    if (buffer && *buffer)
        vk->DestroyBuffer(d, *buffer, nullptr);
    if (*memory)
        vk->FreeMemory(d, *memory, nullptr);
    if (view)
        *view = VK_NULL_HANDLE;
    if (image)
        *image = VK_NULL_HANDLE;
    if (buffer)
        *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
}

// Works on a partly built set, since each handle is tested before use, which lets resize call it
// after a failure at any step. The GPU must have finished with the resources first.
void free_targets(ml_vk_interp *ip)
{
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    // A non-null staging pointer is the sign that the memory is mapped, so a failure before the
    // mapping does not lead to an unmap.
    if (ip->staging)
        vk->UnmapMemory(ip->device, ip->buffer_memory[STAGING]);
    ip->staging = nullptr;
    for (uint32_t i = 0; i < ML_VK_INTERP_BUFFERS; i++)
        drop(ip->device, &ip->buffers[i], nullptr, nullptr, &ip->buffer_memory[i]);
    for (uint32_t i = 0; i < 2; i++)
        drop(ip->device, nullptr, &ip->images[i], &ip->views[i], &ip->image_memory[i]);
    // make accepts no side below 8, so a size of 0 never matches a request and the next call goes
    // through resize.
    ip->width = 0;
    ip->height = 0;
}

// One frame image: RGBA8 with four levels, device-local memory preferred.
VkResult image(ml_vk_interp *ip, uint32_t index, uint32_t width, uint32_t height)
{
    // On failure the handles made so far stay in ip, and resize releases them through
    // free_targets.
    VkDevice d = ip->device;
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    VkImageCreateInfo info = ml_vk_image_2d(VK_FORMAT_R8G8B8A8_UNORM, width, height,
                                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                VK_IMAGE_USAGE_SAMPLED_BIT);
    // Four levels need a side of at least 8: an 8 x 8 frame has exactly the levels 8, 4, 2 and 1.
    // The lower size limit in make keeps this valid.
    info.mipLevels = LEVELS;
    VkResult r = vk->CreateImage(d, &info, nullptr, &ip->images[index]);
    if (r != VK_SUCCESS) {
        ip->images[index] = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    vk->GetImageMemoryRequirements(d, ip->images[index], &req);
    // A type index below 0 means no match. The second try drops the device-local wish and takes
    // whatever type the image allows.
    int type = ml_vk_memory_type(ip->physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0)
        type = ml_vk_memory_type(ip->physical_device, req.memoryTypeBits, 0);
    if (type < 0)
        return (VkResult)-8;
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = (uint32_t)type;
    r = vk->AllocateMemory(d, &alloc, nullptr, &ip->image_memory[index]);
    if (r != VK_SUCCESS) {
        ip->image_memory[index] = VK_NULL_HANDLE;
        return r;
    }
    r = vk->BindImageMemory(d, ip->images[index], ip->image_memory[index], 0);
    if (r != VK_SUCCESS)
        return r;
    VkImageViewCreateInfo view = {};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = ip->images[index];
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    // The view spans the four levels, so the shader can sample any of them through one descriptor.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, LEVELS, 0, 1};
    r = vk->CreateImageView(d, &view, nullptr, &ip->views[index]);
    if (r != VK_SUCCESS)
        ip->views[index] = VK_NULL_HANDLE;
    return r;
}

// One working buffer: the staging buffer in host-visible, host-coherent
// memory (cached preferred), the others device-local where there is such.
VkResult buffer(ml_vk_interp *ip, uint32_t index, VkDeviceSize size)
{
    // Coherence is required even in the fallback, because make copies in and out of the mapping
    // without flushing or invalidating. Cached memory is only a preference, which helps the host
    // read the result back.
    const VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const VkMemoryPropertyFlags wanted =
        index == STAGING ? coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT : (VkMemoryPropertyFlags)VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags fallback = index == STAGING ? coherent : ML_VK_MEMORY_ANY;
    return ml_vk_buffer_create(ip->physical_device, ip->device, size,
                               VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                               wanted, fallback, &ip->buffers[index], &ip->buffer_memory[index], nullptr, nullptr);
}

// Makes the size-dependent resources for width x height; on failure nothing
// is left and the size stays unset.
VkResult resize(ml_vk_interp *ip, uint32_t width, uint32_t height)
{
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    // The old images and buffers may still be in use, and the descriptor set below may not be
    // rewritten while a submitted command buffer uses it.
    VkResult r = vk->DeviceWaitIdle(ip->device);
    free_targets(ip);
    if (r != VK_SUCCESS)
        return r;
    // n counts pixels and k counts 8x8 blocks, rounded up at the edges. Staging holds three frames
    // of 4 bytes a pixel: first input, second input, result. At 1920 x 1080, k = 240 x 135 =
    // 32,400, so staging takes 24,883,200 bytes, the vectors 1,036,800, the pixels 33,177,600 and
    // the counters 16.
    const uint64_t n = (uint64_t)width * height;
    const uint64_t k = (uint64_t)((width + 7) / 8) * ((height + 7) / 8);
    const VkDeviceSize sizes[ML_VK_INTERP_BUFFERS] = {12 * n, 32 * k, 16 * n, 16};
    // Every buffer is bound whole, and the per-pixel passes must fit the device's workgroup counts.
    uint32_t gx, gy;
    for (VkDeviceSize size : sizes)
        if (size > ip->max_storage_range)
            return (VkResult)-8;
    // n is never less than k, so a size that passes here also fits the per-block searches, and
    // dispatch will not find its group count refused.
    if (!groups_for(n, ip, &gx, &gy))
        return (VkResult)-8;
    for (uint32_t i = 0; i < ML_VK_INTERP_BUFFERS && r == VK_SUCCESS; i++)
        r = buffer(ip, i, sizes[i]);
    for (uint32_t i = 0; i < 2 && r == VK_SUCCESS; i++)
        r = image(ip, i, width, height);
    void *mapped = nullptr;
    // The mapping stays in place until free_targets, so make can use ip->staging without mapping
    // again for each frame.
    if (r == VK_SUCCESS)
        r = vk->MapMemory(ip->device, ip->buffer_memory[STAGING], 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
        free_targets(ip);
        return r;
    }
    ip->staging = (uint8_t *)mapped;

    // The writes keep pointers into these two arrays, so they must live until
    // vkUpdateDescriptorSets has run.
    VkDescriptorBufferInfo buffers[ML_VK_INTERP_BUFFERS];
    VkDescriptorImageInfo images[2];
    VkWriteDescriptorSet writes[ML_VK_INTERP_BUFFERS + 2] = {};
    for (uint32_t i = 0; i < ML_VK_INTERP_BUFFERS + 2; i++) {
        VkWriteDescriptorSet &w = writes[i];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = ip->set;
        w.descriptorCount = 1;
        if (i < ML_VK_INTERP_BUFFERS) {
            buffers[i] = {ip->buffers[i], 0, VK_WHOLE_SIZE};
            w.dstBinding = k_buffer_binding[i];
            w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            w.pBufferInfo = &buffers[i];
        } else {
            // The entries after the buffers are the two frames, at bindings 1 and 2, between
            // staging at 0 and the other buffers at 3 to 5.
            const uint32_t f = i - ML_VK_INTERP_BUFFERS;
            // The layout named here must be the one in which upload leaves the image.
            images[f] = {ip->sampler, ip->views[f], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            w.dstBinding = 1 + f;
            w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w.pImageInfo = &images[f];
        }
    }
    vk->UpdateDescriptorSets(ip->device, ML_VK_INTERP_BUFFERS + 2, writes, 0, nullptr);
    // The size is set only once everything is ready, so a failed resize is tried again by the next
    // call.
    ip->width = width;
    ip->height = height;
    return VK_SUCCESS;
}

// Covers levels first to first + count - 1 of the single layer, with no change of queue family.
VkImageMemoryBarrier level_barrier(VkImage img, uint32_t first, uint32_t count, VkImageLayout from, VkImageLayout to,
                                   VkAccessFlags src, VkAccessFlags dst)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, first, count, 0, 1};
    return b;
}

// Records the upload of one frame from the staging buffer into its image,
// the three smaller levels by linear blits, and the image's turn to shader
// reads by the compute stage.
void upload(ml_vk_interp *ip, VkCommandBuffer cb, uint32_t index, VkDeviceSize offset)
{
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    const VkImage img = ip->images[index];
    const int32_t w = (int32_t)ip->width, h = (int32_t)ip->height;
    // The last frame's passes read the image: they finish before it is overwritten.
    VkImageMemoryBarrier b = level_barrier(img, 0, LEVELS, VK_IMAGE_LAYOUT_UNDEFINED,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    // UNDEFINED allows the old contents to be discarded, which is fine as each level is written
    // again. The source access is 0 because a write after reads needs ordering only, with no data
    // made visible.
    vk->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    VkBufferImageCopy copy = {};
    // Row length and image height stay 0, which means tightly packed rows of 4 x width bytes, the
    // form in which make stores the frames.
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {ip->width, ip->height, 1};
    vk->CmdCopyBufferToImage(cb, ip->buffers[STAGING], img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Each turn makes level i from level i - 1, so the level just written must first become a
    // transfer source, with its writes visible to the blit.
    for (uint32_t i = 1; i < LEVELS; i++) {
        b = level_barrier(img, i - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        vk->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        VkImageBlit blit = {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
        // Sides halve rounding down, as Vulkan sizes mip levels: 1366 x 768 goes to 683 x 384, 341
        // x 192 and 170 x 96. An offset beyond the real level size would be invalid.
        blit.srcOffsets[1] = {w >> (i - 1) > 1 ? w >> (i - 1) : 1, h >> (i - 1) > 1 ? h >> (i - 1) : 1, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.dstOffsets[1] = {w >> i > 1 ? w >> i : 1, h >> i > 1 ? h >> i : 1, 1};
        vk->CmdBlitImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &blit, VK_FILTER_LINEAR);
    }
    // Two barriers are needed because the old layouts differ: levels 0 to 2 were turned into blit
    // sources, while level 3 was only written and is still a transfer destination.
    VkImageMemoryBarrier to_read[2] = {
        level_barrier(img, 0, LEVELS - 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT),
        level_barrier(img, LEVELS - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT)};
    vk->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0,
                         nullptr, 2, to_read);
}

// A global barrier, covering buffers without naming them. It changes no image layout, so images go
// through level_barrier.
void memory_barrier(const ml_vk_fn *vk, VkCommandBuffer cb, VkPipelineStageFlags src_stage, VkAccessFlags src,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst)
{
    VkMemoryBarrier m = {};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = src;
    m.dstAccessMask = dst;
    vk->CmdPipelineBarrier(cb, src_stage, dst_stage, 0, 1, &m, 0, nullptr, 0, nullptr);
}

// Records dispatch number `number` (2..7) of one pass over count invocations,
// its barrier to the next pass and, with timing, its timestamp.
void dispatch(ml_vk_interp *ip, VkCommandBuffer cb, uint32_t number, const push_block *push, uint64_t count)
{
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    vk->CmdPushConstants(cb, ip->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof *push, push);
    uint32_t gx = 0, gy = 0;
    // A skipped pass leaves its output buffers as they were. The barrier and timestamp below are
    // still recorded, so later passes stay ordered and the timing query does not lack a value.
    if (!(skip_mask() & (1u << (number - 1))) && groups_for(count, ip, &gx, &gy))
        vk->CmdDispatch(cb, gx, gy, 1);
    // Write access is included on the receiving side because a later pass may write where this one
    // wrote.
    memory_barrier(vk, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    if (ip->timestamps)
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, ip->timestamps, number);
}

// Expects a command buffer that has begun and targets that resize has made for the current size.
// Timestamp 0 marks the start, 1 the end of the uploads, and 2 to 7 the dispatches of the same
// number.
void record(ml_vk_interp *ip, VkCommandBuffer cb, float t)
{
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    const uint64_t n = (uint64_t)ip->width * ip->height;
    // Queries must be reset before they are written again, and the same pool serves each frame.
    if (ip->timestamps) {
        vk->CmdResetQueryPool(cb, ip->timestamps, 0, ML_VK_INTERP_TIMESTAMPS);
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, ip->timestamps, 0);
    }
    // The host's frames reach the transfers; the last frame's passes are done
    // with the staging buffer and the counters before they are written again.
    memory_barrier(vk, cb, VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    upload(ip, cb, 0, 0);
    // The second frame starts straight after the first, at 4 bytes a pixel, matching the second
    // memcpy in make.
    upload(ip, cb, 1, 4 * n);
    if (ip->timestamps)
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, ip->timestamps, 1);
    // The counters start from zero for each frame, so nothing carries over from the one before.
    vk->CmdFillBuffer(cb, ip->buffers[COUNTERS], 0, VK_WHOLE_SIZE, 0);
    memory_barrier(vk, cb, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    vk->CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, ip->pipeline);
    vk->CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, ip->pipeline_layout, 0, 1, &ip->set, 0, nullptr);

    push_block push = {};
    push.width = ip->width;
    push.height = ip->height;
    // Partial blocks at the right and bottom edges count as whole ones: 1366 pixels give 171
    // blocks. This must agree with k in resize, which sizes the vectors buffer.
    push.blocks_x = (ip->width + 7) / 8;
    push.blocks_y = (ip->height + 7) / 8;
    push.t = t;
    push.lambda = LAMBDA;
    push.edge0 = CONFIDENCE_EDGE0;
    push.edge1 = CONFIDENCE_EDGE1;
    push.cut_limit = SCENE_CUT;
    const uint64_t k = (uint64_t)push.blocks_x * push.blocks_y;
    push.pass = PASS_SEARCH;
    push.still_bias = SEARCH_STILL_BIAS;
    // The searches swap halves: s = 0 reads half 1 and writes 0, s = 1 reads 0 and writes 1, and
    // so on. Each thus reads what the one before it wrote. For s = 0 no search of this frame has
    // filled half 1 yet, and first_level is 1 only there.
    for (uint32_t s = 0; s < 4; s++) {
        push.first_level = k_search[s][0];
        push.level = k_search[s][1];
        push.half_size = k_search[s][2];
        push.radius = k_search[s][3];
        push.read_half = (s & 1) ? 0 : 1;
        push.write_half = s & 1;
        dispatch(ip, cb, 2 + s, &push, k);
    }
    // The fourth search wrote half 1, so the last two passes read that half. An odd number of
    // searches would leave the final vectors in half 0.
    push.level = push.half_size = push.radius = push.first_level = push.write_half = 0;
    push.read_half = 1;
    push.still_bias = SELECT_STILL_BIAS;
    push.pass = PASS_SELECT;
    // From here the count is in pixels, not blocks.
    dispatch(ip, cb, 6, &push, n);
    push.pass = PASS_MIX;
    dispatch(ip, cb, 7, &push, n);
    // Makes the result visible to the host, since waiting on the fence alone does not do that for
    // shader writes.
    memory_barrier(vk, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_HOST_READ_BIT);
}

// Adds this frame's pass times and prints their means every 300 frames.
void collect_timing(ml_vk_interp *ip)
{
    // Called only when the timestamp pool exists and the frame's fence has signalled. There is no
    // wait flag, so if results are not available the frame is left out of the means.
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    uint64_t stamps[ML_VK_INTERP_TIMESTAMPS];
    if (vk->GetQueryPoolResults(ip->device, ip->timestamps, 0, ML_VK_INTERP_TIMESTAMPS, sizeof stamps, stamps,
                              sizeof stamps[0], VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    // The period is in nanoseconds per tick, hence the division by 1e6 for milliseconds: 25,000
    // ticks at 40 ns are 1.00 ms.
    for (uint32_t i = 0; i < ML_VK_INTERP_PASS_TIMES; i++)
        ip->pass_ms[i] += (double)(stamps[i + 1] - stamps[i]) * ip->timestamp_period / 1e6;
    if (++ip->timed_frames < ML_VK_INTERP_LOG_FRAMES)
        return;
    char line[256];
    int at = snprintf(line, sizeof line, "[Vulkan interp GPU]");
    for (uint32_t i = 0; i < ML_VK_INTERP_PASS_TIMES; i++)
        at += snprintf(line + at, sizeof line - at, " %s %.2f", k_pass_names[i], ip->pass_ms[i] / ip->timed_frames);
    fprintf(stderr, "%s ms\n", line);
    // Starting again from zero makes each printed line the mean of its own group of frames, not of
    // the whole run.
    memset(ip->pass_ms, 0, sizeof ip->pass_ms);
    ip->timed_frames = 0;
}

// Waits (at most 5 seconds) for the frame in flight. A frame that is not
// done stays pending: its command buffer, fence and staging memory are not
// touched until a later wait sees it finish.
VkResult settle(ml_vk_interp *ip)
{
    // make calls this in two places: after its own submission, and at the start when an earlier
    // frame was left pending.
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    VkResult r = vk->WaitForFences(ip->device, 1, &ip->fence, VK_TRUE, ML_VK_INTERP_WAIT_NS);
    if (r != VK_SUCCESS) {
        // Set on any result other than success, so a lost device also counts as pending, not just
        // a timeout.
        ip->pending = 1;
        return r;
    }
    ip->pending = 0;
    // The fence must be unsignalled when it is next submitted, so it is reset as soon as the wait
    // succeeds.
    return vk->ResetFences(ip->device, 1, &ip->fence);
}

// Makes what does not depend on the frame size. It returns at the first failure without cleaning
// up, leaving create to call ml_vk_interp_destroy on the partly built object.
VkResult create_objects(ml_vk_interp *ip, uint32_t family, VkPipelineCache cache)
{
    VkDevice d = ip->device;
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    VkCommandPoolCreateInfo pool = {};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // With this flag vkBeginCommandBuffer resets the buffer implicitly, so the one command buffer
    // can be recorded again for each frame.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = family;
    VkResult r = vk->CreateCommandPool(d, &pool, nullptr, &ip->command_pool);
    if (r != VK_SUCCESS)
        return r;
    VkCommandBufferAllocateInfo cb = {};
    cb.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cb.commandPool = ip->command_pool;
    cb.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb.commandBufferCount = 1;
    if ((r = vk->AllocateCommandBuffers(d, &cb, &ip->command_buffer)) != VK_SUCCESS)
        return r;
    // Created unsignalled, ready for the first submission. Nothing waits on it before then, as
    // pending starts at 0.
    VkFenceCreateInfo fence = {};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if ((r = vk->CreateFence(d, &fence, nullptr, &ip->fence)) != VK_SUCCESS)
        return r;

    // Bindings 1 and 2 are the sampled frames and the rest are storage buffers. This must agree
    // with k_buffer_binding and with the writes in resize.
    VkDescriptorSetLayoutBinding bindings[6] = {};
    for (uint32_t i = 0; i < 6; i++) {
        bindings[i].binding = i;
        bindings[i].descriptorType =
            i == 1 || i == 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo layout = {};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 6;
    layout.pBindings = bindings;
    if ((r = vk->CreateDescriptorSetLayout(d, &layout, nullptr, &ip->set_layout)) != VK_SUCCESS)
        return r;
    // The pool has room for exactly one set, which is allocated once and rewritten on each resize.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, ML_VK_INTERP_BUFFERS},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
    VkDescriptorPoolCreateInfo dpool = {};
    dpool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpool.maxSets = 1;
    dpool.poolSizeCount = 2;
    dpool.pPoolSizes = sizes;
    if ((r = vk->CreateDescriptorPool(d, &dpool, nullptr, &ip->descriptor_pool)) != VK_SUCCESS)
        return r;
    // The set has no contents until the first resize writes it, which make guarantees before
    // recording.
    VkDescriptorSetAllocateInfo set = {};
    set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set.descriptorPool = ip->descriptor_pool;
    set.descriptorSetCount = 1;
    set.pSetLayouts = &ip->set_layout;
    if ((r = vk->AllocateDescriptorSets(d, &set, &ip->set)) != VK_SUCCESS)
        return r;
    const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push_block)};
    VkPipelineLayoutCreateInfo pl = {};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &ip->set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &range;
    if ((r = vk->CreatePipelineLayout(d, &pl, nullptr, &ip->pipeline_layout)) != VK_SUCCESS)
        return r;

    // One module and one pipeline serve the search, select and mix passes; push.pass tells them
    // apart at run time.
    VkShaderModule module = VK_NULL_HANDLE;
    if ((r = ml_vk_shader_module_create(d, "frame_interp", &module)) != VK_SUCCESS)
        return r;
    VkComputePipelineCreateInfo pipe = {};
    pipe.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipe.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipe.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipe.stage.module = module;
    pipe.stage.pName = "main";
    pipe.layout = ip->pipeline_layout;
    r = vk->CreateComputePipelines(d, cache, 1, &pipe, nullptr, &ip->pipeline);
    // A pipeline does not need its module after creation, so it is released here whether or not
    // the call succeeded.
    vk->DestroyShaderModule(d, module, nullptr);
    if (r != VK_SUCCESS) {
        ip->pipeline = VK_NULL_HANDLE;
        return r;
    }

    // Clamping makes samples beyond the frame repeat its edge pixels, and the nearest mip mode
    // never blends two levels. Without maxLod the zeroed structure would hold sampling to level 0.
    VkSamplerCreateInfo sampler = {};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = LEVELS - 1;
    return vk->CreateSampler(d, &sampler, nullptr, &ip->sampler);
}

} // namespace

// Returns 0, -3 for a missing argument, -1 when the record cannot be allocated, or the failing
// Vulkan result. After the argument check *out is null until the object is complete. No frame
// memory is made here; the first make does that.
int ml_vk_interp_create(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                        VkPipelineCache cache, ml_vk_interp **out)
{
    if (!out || !physical || !device || !queue)
        return -3;
    *out = nullptr;
    // Zeroed memory gives null handles and a size of 0, which destroy relies on when creation
    // stops halfway.
    ml_vk_interp *ip = (ml_vk_interp *)calloc(1, sizeof *ip);
    if (!ip)
        return -1;
    ip->physical_device = physical;
    ip->device = device;
    ip->queue = queue;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    ip->max_storage_range = props.limits.maxStorageBufferRange;
    ip->max_groups[0] = props.limits.maxComputeWorkGroupCount[0];
    ip->max_groups[1] = props.limits.maxComputeWorkGroupCount[1];
    const VkResult r = create_objects(ip, family, cache);
    if (r != VK_SUCCESS) {
        ml_vk_interp_destroy(ip);
        return r;
    }
    // Timing is optional: without device support or a query pool, timestamps stays null and the
    // object works without it.
    if (timing_wanted() && props.limits.timestampComputeAndGraphics) {
        VkQueryPoolCreateInfo q = {};
        q.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        q.queryType = VK_QUERY_TYPE_TIMESTAMP;
        q.queryCount = ML_VK_INTERP_TIMESTAMPS;
        if (ml_vk_fn_of(device)->CreateQueryPool(device, &q, nullptr, &ip->timestamps) != VK_SUCCESS)
            ip->timestamps = VK_NULL_HANDLE;
        ip->timestamp_period = props.limits.timestampPeriod;
    }
    *out = ip;
    return 0;
}

// Blocks until the frame is done. Returns 0, -3 for bad arguments or a Vulkan result, and out is
// written only on success. Both inputs and out are tightly packed, 4 bytes a pixel. The negated
// test on t also refuses NaN, as comparisons with it are false.
int ml_vk_interp_make(ml_vk_interp *ip, const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t height, float t,
                      uint8_t *out)
{
    if (!ip || !a || !b || !out || width < 8 || width > 4096 || height < 8 || height > 4096 || !(t > 0.0f && t < 1.0f))
        return -3;
    const ml_vk_fn *vk = ml_vk_fn_of(ip->device);
    VkResult r;
    // The earlier frame may still be using the command buffer, fence and staging memory. If it has
    // not finished, the call returns before touching them, and a later call waits again.
    if (ip->pending && (r = settle(ip)) != VK_SUCCESS)
        return r;
    if ((width != ip->width || height != ip->height) && (r = resize(ip, width, height)) != VK_SUCCESS)
        return r;
    const size_t bytes = (size_t)width * height * 4;
    // Each frame takes the third of staging that upload expects. At 1920 x 1080 bytes is
    // 8,294,400, so the second frame starts there and the result at 16,588,800.
    memcpy(ip->staging, a, bytes);
    memcpy(ip->staging + bytes, b, bytes);

    VkCommandBuffer cb = ip->command_buffer;
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if ((r = vk->BeginCommandBuffer(cb, &begin)) != VK_SUCCESS)
        return r;
    record(ip, cb, t);
    if ((r = vk->EndCommandBuffer(cb)) != VK_SUCCESS)
        return r;
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if ((r = vk->QueueSubmit(ip->queue, 1, &submit, ip->fence)) != VK_SUCCESS)
        return r;
    // On a timeout the call fails and the frame stays pending, so its result is not copied out.
    if ((r = settle(ip)) != VK_SUCCESS)
        return r;
    // The last third of staging, after the two inputs, holds the mixed frame.
    memcpy(out, ip->staging + 2 * bytes, bytes);
    if (ip->timestamps)
        collect_timing(ip);
    return 0;
}

// Accepts null and partly built objects, which is how create cleans up after a failure. The
// device, queue and pipeline cache stay with the caller.
void ml_vk_interp_destroy(ml_vk_interp *ip)
{
    if (!ip)
        return;
    VkDevice d = ip->device;
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    // Also covers a frame left pending by a timeout, whose resources must not be destroyed while
    // the GPU uses them.
    vk->DeviceWaitIdle(d);
    free_targets(ip);
    if (ip->timestamps)
        vk->DestroyQueryPool(d, ip->timestamps, nullptr);
    if (ip->sampler)
        vk->DestroySampler(d, ip->sampler, nullptr);
    if (ip->pipeline)
        vk->DestroyPipeline(d, ip->pipeline, nullptr);
    if (ip->pipeline_layout)
        vk->DestroyPipelineLayout(d, ip->pipeline_layout, nullptr);
    if (ip->descriptor_pool)
        vk->DestroyDescriptorPool(d, ip->descriptor_pool, nullptr); // frees the set
    if (ip->set_layout)
        vk->DestroyDescriptorSetLayout(d, ip->set_layout, nullptr);
    if (ip->fence)
        vk->DestroyFence(d, ip->fence, nullptr);
    if (ip->command_pool)
        vk->DestroyCommandPool(d, ip->command_pool, nullptr); // frees the command buffer
    free(ip);
}
