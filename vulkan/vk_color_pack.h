// The colour packer: a compute pass over a caller's staging buffer that
// converts between RGBA8 texels (bytes R, G, B, A, as an RGBA8 image copies
// out) and the guest's A8R8G8B8 words (bytes B, G, R, A), in both directions.
//
// The buffer is an array of u32 words; with count = width x height:
// - without Morton order the words at [0, count) are converted in place
//   (bytes 0 and 2 exchanged, so the pass is its own inverse);
// - with Morton order (power-of-two sizes only) [0, count) holds the RGBA8
//   texels row-major and [count, 2 x count) the guest words in the guest's
//   swizzled order: packing reads the first and writes the second, unpacking
//   the reverse.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

struct ml_vk_color_pack;

// A packer over `buffer` (bytes long; the caller's, and it must outlive the
// packer). 0; -3 for a missing out pointer, device, limits or buffer or a zero
// size; -8 when the device's limits (storage-buffer range, work-group counts
// for the largest job the buffer holds in both regions) cannot serve it; -1
// when the record cannot be allocated; or the failing Vulkan result, with
// *out left null.
int ml_vk_color_pack_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                            VkBuffer buffer, VkDeviceSize bytes, ml_vk_color_pack **out);
// Records the pass with its barriers: before it, earlier host writes,
// transfers and compute work on the buffer; after it, the words visible to a
// transfer read (unpack: the texels go into an image by a copy) or to the
// host (pack). 0, or -8 with nothing recorded when the job needs more work
// groups than the device runs.
int ml_vk_color_pack_record(ml_vk_color_pack *pack, VkCommandBuffer cmd, uint32_t width, uint32_t height, int unpack,
                            int morton);
// Accepts null.
void ml_vk_color_pack_destroy(ml_vk_color_pack *pack);
