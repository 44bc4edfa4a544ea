// The direct image reader: a compute pass that reads a colour image, a
// depth-and-stencil image, or both at once, through samplers straight into
// guest-format words in a caller's staging buffer, with no image-to-buffer copy.
//
// With count = width x height, texel i at (i mod width, i div width):
// - colour (VK_FORMAT_R8G8B8A8_UNORM): the guest's A8R8G8B8 word (bytes B, G,
//   R, A; each channel rounded half to even from c x 255) at [i] row-major, or
//   at [count + M(x, y)] in Morton order (power-of-two sizes);
// - depth (VK_FORMAT_D32_SFLOAT_S8_UINT): the Z24S8 word (the depth packer's
//   24-bit code above the stencil byte) in region G of the depth packer's
//   layout, i.e. at count + ceil(count / 4) + (i or M(x, y));
// - paired: the depth words into the staging buffer and the colour words into
//   the second buffer, each under its own Morton flag.
// The caller has the colour image in SHADER_READ_ONLY_OPTIMAL and the depth
// image in DEPTH_STENCIL_READ_ONLY_OPTIMAL when the pass executes; both were
// made with sampled usage, 2D, one level and one layer.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

struct ml_vk_image_read;

// A reader of `image` (format VK_FORMAT_R8G8B8A8_UNORM or
// VK_FORMAT_D32_SFLOAT_S8_UINT) into `buffer`. 0; -3 for a missing out
// pointer, device, limits, buffer, size or image; -11 for another format; -8
// when the device's limits (storage-buffer range, work-group counts for the
// largest job the buffer holds) cannot serve it; -1 when the record cannot be
// allocated; or the failing Vulkan result. Nothing is left made on failure and
// *out stays null. The buffers and images are the caller's and must outlive it.
int ml_vk_image_read_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                            VkBuffer buffer, VkDeviceSize bytes, VkImage image, VkFormat format,
                            ml_vk_image_read **out);
// The paired reader: the depth image (VK_FORMAT_D32_SFLOAT_S8_UINT) into
// `buffer` and the colour image into `second`; -3 also without the colour
// image, the second buffer or its size.
int ml_vk_image_read_create_pair(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                                 VkBuffer buffer, VkDeviceSize bytes, VkImage depth_image, VkImage color_image,
                                 VkBuffer second, VkDeviceSize second_bytes, ml_vk_image_read **out);
// Record the pass with its barriers: before it, earlier host writes, transfers
// and compute work on the buffers; after it, the words visible to the host.
// 0, or -8 with nothing recorded when the job needs more work groups than the
// device runs.
int ml_vk_image_read_record(ml_vk_image_read *reader, VkCommandBuffer cmd, uint32_t width, uint32_t height,
                            int morton);
int ml_vk_image_read_record_pair(ml_vk_image_read *reader, VkCommandBuffer cmd, uint32_t width, uint32_t height,
                                 int depth_morton, int color_morton);
// Destroys the views, the sampler and the pass; accepts null.
void ml_vk_image_read_destroy(ml_vk_image_read *reader);
