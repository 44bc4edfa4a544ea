// The texture decoder: a compute pass over a caller's staging buffer that turns
// the guest's texel bytes into RGBA8 texels for an upload into an image.
//
// The buffer is an array of u32 words: the output, width x height texels with
// the bytes R, G, B, A at word y x width + x, and behind it, from word
// width x height on, the guest's bytes (little-endian).
//
// The mode word (ML_VK_DECODE_* below): bit 0 swizzled (Morton order;
// power-of-two sizes), bit 1 alpha forced to 255 (the X8 formats), bits 2-7
// the byte order of a 32-bit texel word, bits 8 and up the block format (DXT1
// with 8-byte blocks, DXT3 and DXT5 with 16-byte blocks, in rows of
// ceil(width / 4) blocks; neither the swizzle nor the byte order applies).
// Byte orders, each turning the guest word into an A8R8G8B8 word: 0 unchanged,
// 1 bytes 0 and 2 exchanged (the word A8B8G8R8), 2 all four bytes reversed (the
// word B8G8R8A8, memory bytes A, R, G, B), 3 rotated right by 8 bits (the word
// R8G8B8A8, memory bytes A, B, G, R). 32-bit texels of a linear texture lie
// `pitch` words apart row to row.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

enum : uint32_t {
    ML_VK_DECODE_SWIZZLED = 1u,
    ML_VK_DECODE_ALPHA_ONE = 2u,
    ML_VK_DECODE_ORDER_SHIFT = 2u,
    ML_VK_DECODE_BLOCK_SHIFT = 8u,
    ML_VK_DECODE_DXT1 = 0x0Cu << 8,
    ML_VK_DECODE_DXT3 = 0x0Eu << 8,
    ML_VK_DECODE_DXT5 = 0x0Fu << 8,
    // The guest's largest texture side (its size fields are 16 bits wide).
    ML_VK_DECODE_SIDE_MAX = 65535u,
};

struct ml_vk_texture_decode;

// A decoder over `buffer` (bytes long; the caller's, and it must outlive the
// decoder). 0; -3 for a missing out pointer, device, limits or buffer or a zero
// size; -8 when the device's limits (storage-buffer range, the 8 x 8 work
// group, work-group counts for the longest side the buffer and the guest allow)
// cannot serve it; -1 when the record cannot be allocated; or the failing
// Vulkan result, with *out left null.
int ml_vk_texture_decode_create(VkDevice device, const VkPhysicalDeviceLimits *limits, VkPipelineCache cache,
                                VkBuffer buffer, VkDeviceSize bytes, ml_vk_texture_decode **out);
// Records the pass with its barriers: before it, earlier host writes,
// transfers and compute work on the buffer; after it, the texels visible to a
// transfer read (the copy into the image). 0, or -8 with nothing recorded when
// the texture needs more work groups than the device runs.
int ml_vk_texture_decode_record(ml_vk_texture_decode *decode, VkCommandBuffer cmd, uint32_t width, uint32_t height,
                                uint32_t pitch_words, uint32_t mode);
// Accepts null.
void ml_vk_texture_decode_destroy(ml_vk_texture_decode *decode);
