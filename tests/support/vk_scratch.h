// Scratch resources for tests of GPU passes on the test device: host-visible
// buffers mapped whole, 2D images with their own memory, layout transitions
// and copies, and one-shot command buffers submitted and waited for. Every
// helper returns the first failing VkResult (VK_SUCCESS when all went well).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>
#include <vulkan/vulkan.h>

#include "vulkan/vk_device.h"

struct vk_scratch_buffer {
    VkBuffer buffer;
    VkDeviceMemory memory;
    VkDeviceSize bytes;
    uint32_t *words; // the whole buffer, mapped
};

struct vk_scratch_image {
    VkImage image;
    VkDeviceMemory memory;
    VkFormat format;
    uint32_t width, height;
};

// A host-visible, host-coherent buffer usable as storage, uniform, transfer
// source and destination; zero-filled.
VkResult vk_scratch_buffer_make(const ml_vk_device *dev, VkDeviceSize bytes, vk_scratch_buffer *out);
void vk_scratch_buffer_free(const ml_vk_device *dev, vk_scratch_buffer *b);

// An optimal-tiling 2D image in device memory with the given usage.
VkResult vk_scratch_image_make(const ml_vk_device *dev, VkFormat format, uint32_t width, uint32_t height,
                               VkImageUsageFlags usage, vk_scratch_image *out);
void vk_scratch_image_free(const ml_vk_device *dev, vk_scratch_image *img);

// Records `body` into a new one-time command buffer, submits it and waits.
VkResult vk_scratch_run(const ml_vk_device *dev, const std::function<void(VkCommandBuffer)> &body);

// Records an image layout transition of the aspects with a full
// execution and memory dependency between the given stages and accesses.
void vk_scratch_image_barrier(VkCommandBuffer cmd, const vk_scratch_image *img, VkImageAspectFlags aspects,
                              VkImageLayout from, VkImageLayout to, VkPipelineStageFlags src_stage,
                              VkAccessFlags src_access, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access);
// Records a copy between the buffer at `offset` (tightly packed) and one
// aspect of the whole image, which is in TRANSFER_DST_OPTIMAL (to the image)
// or TRANSFER_SRC_OPTIMAL (from it).
void vk_scratch_copy(VkCommandBuffer cmd, const vk_scratch_buffer *b, VkDeviceSize offset, const vk_scratch_image *img,
                     VkImageAspectFlags aspect, bool to_image);
// Records a barrier over the whole buffer between the given stages and accesses.
void vk_scratch_buffer_barrier(VkCommandBuffer cmd, const vk_scratch_buffer *b, VkPipelineStageFlags src_stage,
                               VkAccessFlags src_access, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access);
// Records a barrier from shader or transfer writes on the buffer to host reads.
void vk_scratch_host_read_barrier(VkCommandBuffer cmd, const vk_scratch_buffer *b);

// The driver's own decompression of block-compressed texels (BC1 to BC3):
// the blocks uploaded into an image of that format and blitted (nearest)
// into RGBA8, read back as width x height words of RGBA bytes. *result gets
// the first failing VkResult; the words are empty then.
std::vector<uint32_t> vk_scratch_native_blocks(const ml_vk_device *dev, VkFormat format, const void *blocks,
                                               size_t bytes, uint32_t width, uint32_t height, VkResult *result);
