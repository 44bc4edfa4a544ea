/*
 * Small building blocks for tests that need a buffer, an image and a one-off command buffer.
 * Callers make the resources, record barriers and copies inside the body given to vk_scratch_run,
 * and read the result through the buffer's mapped words once it returns. The barrier helpers leave
 * stages and layouts to the caller, and the copy helper expects the image to be in the matching
 * transfer layout already. The last function chains all of these to let the driver decode an image
 * format.
 */
#include "support/vk_scratch.h"

#include <cstring>

// On failure out may hold a buffer and memory without a mapping, so the caller should still pass
// it to vk_scratch_buffer_free.
VkResult vk_scratch_buffer_make(const ml_vk_device *dev, VkDeviceSize bytes, vk_scratch_buffer *out)
{
    memset(out, 0, sizeof *out);
    out->bytes = bytes;
    VkResult r = ml_vk_buffer_create(dev->physical_device, dev->device, bytes,
                                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0,
                                     &out->buffer, &out->memory, nullptr, nullptr);
    void *p = nullptr;
    if (r == VK_SUCCESS)
        r = vkMapMemory(dev->device, out->memory, 0, VK_WHOLE_SIZE, 0, &p);
    if (r == VK_SUCCESS) {
        // The mapping stays for the life of the buffer; freeing the memory ends it.
        out->words = (uint32_t *)p;
        memset(p, 0, bytes);
    }
    return r;
}

void vk_scratch_buffer_free(const ml_vk_device *dev, vk_scratch_buffer *b)
{
    if (b->buffer)
        vkDestroyBuffer(dev->device, b->buffer, nullptr);
    if (b->memory)
        vkFreeMemory(dev->device, b->memory, nullptr);
    // Cleared handles make a second free do nothing.
    memset(b, 0, sizeof *b);
}

// Leaves the image without a view and in its initial layout, so a barrier must come before its
// first use. A failure after the image was created leaves its handle in out for the caller to
// free.
VkResult vk_scratch_image_make(const ml_vk_device *dev, VkFormat format, uint32_t width, uint32_t height,
                               VkImageUsageFlags usage, vk_scratch_image *out)
{
    memset(out, 0, sizeof *out);
    out->format = format;
    out->width = width;
    out->height = height;
    const VkImageCreateInfo info = ml_vk_image_2d(format, width, height, usage);
    VkResult r = vkCreateImage(dev->device, &info, nullptr, &out->image);
    if (r != VK_SUCCESS)
        return r;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev->device, out->image, &req);
    // No property flags are asked for, since the host never maps this memory and reaches the image
    // through copies.
    const int type = ml_vk_memory_type(dev->physical_device, req.memoryTypeBits, 0);
    if (type < 0)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = (uint32_t)type;
    r = vkAllocateMemory(dev->device, &alloc, nullptr, &out->memory);
    if (r == VK_SUCCESS)
        r = vkBindImageMemory(dev->device, out->image, out->memory, 0);
    return r;
}

void vk_scratch_image_free(const ml_vk_device *dev, vk_scratch_image *img)
{
    if (img->image)
        vkDestroyImage(dev->device, img->image, nullptr);
    if (img->memory)
        vkFreeMemory(dev->device, img->memory, nullptr);
    memset(img, 0, sizeof *img);
}

// Records, submits and waits in one call, so the body has run on the GPU when this returns
// success. The body runs at most once, and not at all if the command buffer could not be begun; it
// must not end the buffer itself.
VkResult vk_scratch_run(const ml_vk_device *dev, const std::function<void(VkCommandBuffer)> &body)
{
    VkCommandPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = dev->queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkResult r = vkCreateCommandPool(dev->device, &pool_info, nullptr, &pool);
    if (r != VK_SUCCESS)
        return r;
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    r = vkAllocateCommandBuffers(dev->device, &ai, &cmd);
    if (r == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        r = vkBeginCommandBuffer(cmd, &begin);
    }
    if (r == VK_SUCCESS) {
        body(cmd);
        r = vkEndCommandBuffer(cmd);
    }
    if (r == VK_SUCCESS) {
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        r = vkQueueSubmit(dev->queue, 1, &submit, VK_NULL_HANDLE);
    }
    // Waiting for the whole queue replaces a fence, and lets the pool be destroyed and the
    // caller's resources be read or freed straight after.
    if (r == VK_SUCCESS)
        r = vkQueueWaitIdle(dev->queue);
    // Destroying the pool also frees its command buffer, whichever step failed.
    vkDestroyCommandPool(dev->device, pool, nullptr);
    return r;
}

void vk_scratch_image_barrier(VkCommandBuffer cmd, const vk_scratch_image *img, VkImageAspectFlags aspects,
                              VkImageLayout from, VkImageLayout to, VkPipelineStageFlags src_stage,
                              VkAccessFlags src_access, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // Both families are ignored because the image stays on one queue family; no ownership transfer
    // takes place.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img->image;
    // Covers mip level 0 and array layer 0 only.
    b.subresourceRange = {aspects, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The image must be in TRANSFER_DST_OPTIMAL when to_image is true and in TRANSFER_SRC_OPTIMAL
// otherwise; no transition is made here.
void vk_scratch_copy(VkCommandBuffer cmd, const vk_scratch_buffer *b, VkDeviceSize offset, const vk_scratch_image *img,
                     VkImageAspectFlags aspect, bool to_image)
{
    // Row length and image height stay 0, which Vulkan reads as tightly packed: a 16-texel RGBA8
    // row takes 64 bytes with no padding.
    VkBufferImageCopy region = {};
    region.bufferOffset = offset;
    region.imageSubresource = {aspect, 0, 0, 1};
    region.imageExtent = {img->width, img->height, 1};
    if (to_image)
        vkCmdCopyBufferToImage(cmd, b->buffer, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    else
        vkCmdCopyImageToBuffer(cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b->buffer, 1, &region);
}

void vk_scratch_buffer_barrier(VkCommandBuffer cmd, const vk_scratch_buffer *b, VkPipelineStageFlags src_stage,
                               VkAccessFlags src_access, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access)
{
    VkBufferMemoryBarrier m = {};
    m.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    m.srcAccessMask = src_access;
    m.dstAccessMask = dst_access;
    m.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    m.buffer = b->buffer;
    m.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 1, &m, 0, nullptr);
}

// Waiting for the queue does not by itself make GPU writes visible to the host, even in coherent
// memory. Record this after the last compute or transfer write to the buffer.
void vk_scratch_host_read_barrier(VkCommandBuffer cmd, const vk_scratch_buffer *b)
{
    vk_scratch_buffer_barrier(cmd, b, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_HOST_READ_BIT);
}

// Uploads the input into an image of the given format, blits it into an RGBA8 image of the same
// size and reads that back. A blit converts between formats where a plain copy would move raw
// bits, so the driver does the decoding. The format must support being a blit source. The result
// is one word per texel, or empty on failure.
std::vector<uint32_t> vk_scratch_native_blocks(const ml_vk_device *dev, VkFormat format, const void *blocks,
                                               size_t bytes, uint32_t w, uint32_t h, VkResult *result)
{
    const size_t count = (size_t)w * h;
    vk_scratch_image bc = {}, rgba = {};
    vk_scratch_buffer io = {};
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkResult r = vk_scratch_image_make(dev, format, w, h, usage, &bc);
    if (r == VK_SUCCESS)
        r = vk_scratch_image_make(dev, VK_FORMAT_R8G8B8A8_UNORM, w, h, usage, &rgba);
    // One buffer serves both directions, each half large enough for the bigger side. An 8x8 image
    // with 32 input bytes needs 256 bytes of output, so the buffer has 512 and the pixels start at
    // byte 256, word 64.
    if (r == VK_SUCCESS)
        r = vk_scratch_buffer_make(dev, (VkDeviceSize)(count * 4 > bytes ? count * 4 : bytes) * 2, &io);
    std::vector<uint32_t> out;
    if (r == VK_SUCCESS) {
        // Written before the submit, which makes earlier host writes visible to the device, so no
        // host barrier is needed for the upload.
        memcpy(io.words, blocks, bytes);
        const VkDeviceSize back = io.bytes / 2;
        r = vk_scratch_run(dev, [&](VkCommandBuffer cmd) {
            const VkImageAspectFlags col = VK_IMAGE_ASPECT_COLOR_BIT;
            // Starting from UNDEFINED discards the contents, which is fine as both images are then
            // overwritten in full.
            for (const vk_scratch_image *img : {&bc, &rgba})
                vk_scratch_image_barrier(cmd, img, col, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_ACCESS_TRANSFER_WRITE_BIT);
            vk_scratch_copy(cmd, &io, 0, &bc, col, true);
            // Makes the upload finish before the blit reads it, and moves the image to the layout
            // the blit names for its source.
            vk_scratch_image_barrier(cmd, &bc, col, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT);
            VkImageBlit blit = {};
            blit.srcSubresource = blit.dstSubresource = {col, 0, 0, 1};
            // The first offsets stay at zero, and equal source and destination boxes map each
            // texel to itself, so nothing is scaled or filtered.
            blit.srcOffsets[1] = blit.dstOffsets[1] = {(int32_t)w, (int32_t)h, 1};
            vkCmdBlitImage(cmd, bc.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
            vk_scratch_image_barrier(cmd, &rgba, col, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT);
            vk_scratch_copy(cmd, &io, back, &rgba, col, false);
            vk_scratch_host_read_barrier(cmd, &io);
        });
        // The words are copied out before the buffer, and the mapping with it, is freed below.
        if (r == VK_SUCCESS)
            out.assign(io.words + back / 4, io.words + back / 4 + count);
    }
    // An image or buffer that failed halfway has its handle set and is released here; one never
    // reached is still zero and skipped.
    if (io.buffer)
        vk_scratch_buffer_free(dev, &io);
    if (rgba.image)
        vk_scratch_image_free(dev, &rgba);
    if (bc.image)
        vk_scratch_image_free(dev, &bc);
    if (result)
        *result = r;
    return out;
}
