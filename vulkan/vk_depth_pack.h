// The depth packer: a compute pass over a caller's staging buffer that turns
// a depth image's copied-out depth and stencil values into the guest's Z24S8
// words, or guest words back into depth and stencil values for an upload.
//
// The buffer is an array of u32 words; with count = width x height:
// - A = [0, count): one depth value per texel, row-major: a 32-bit float, or
//   with integer depth a 24-bit code;
// - S = [count, count + ceil(count / 4)): the stencil bytes, byte k of word j
//   belonging to texel 4j + k;
// - G = the next count words: the guest's Z24S8 words (24-bit code above the
//   stencil byte), row-major or, for power-of-two sizes, in Morton order.
// Depth values become codes by the GPU's own rule (the one depth quantisation
// uses: truncation of depth x 2^24, one less above 0.5) and codes become the
// float just above code / 2^24, so that every code survives the round trip.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

struct ml_vk_depth_pack;

// A packer over `buffer` (bytes long; the caller's, and it must outlive the
// packer). 0; -3 for a missing out pointer, device, limits or buffer or a zero
// size; -8 when the device's limits (storage-buffer range, work-group counts
// for the largest job the buffer holds) cannot serve it; -1 when the record
// cannot be allocated; or the failing Vulkan result, with *out left null.
int ml_vk_depth_pack_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                            VkBuffer buffer, VkDeviceSize bytes, ml_vk_depth_pack **out);
// Records the pass with its barriers: before it, earlier host writes,
// transfers and compute work on the buffer; after it, the words visible to a
// transfer read (unpack: the result goes into an image by a copy) or to the
// host (pack). 0, or -8 with nothing recorded when the job needs more work
// groups than the device runs. Sizes are not checked against the buffer:
// the owner sizes the buffer for the regions above.
int ml_vk_depth_pack_record(ml_vk_depth_pack *pack, VkCommandBuffer cmd, uint32_t width, uint32_t height, int unpack,
                            int morton, int integer_depth);
// Accepts null.
void ml_vk_depth_pack_destroy(ml_vk_depth_pack *pack);
