// The renderer's sampled texture: one RGBA8 image (optimal tiling, one
// sample) with its memory, view and sampler, and the means to fill it and
// read it back on its own: a host-visible staging buffer that only grows, a
// command pool with one primary command buffer, and a fence.
//
// Guest texels arrive as A8R8G8B8 words decoded on the CPU, or as the guest's
// encoded bytes (32-bit formats in four byte orders, linear or swizzled, and
// the three block formats), which the GPU texture decoder (vk_texture_decode)
// turns into RGBA8 in the staging buffer, behind which they are copied. Bytes in memory are R, G, B, A. Mip levels are made on the
// GPU by linear blits from level 0. A six-layer texture is a cube of one level.
//
// Between operations the image rests in SHADER_READ_ONLY_OPTIMAL, from its
// first upload or copy on (before that its layout is undefined). Own work is
// submitted to the texture's queue; every fence wait is limited to 5 seconds.
// A texture is idle or pending: each own submission makes it pending, and the
// next own operation (or destruction) waits for the fence first. Only queued
// uploads return while pending, so that many uploads overlap; a draw that
// samples the texture is submitted later on the same queue.
//
// Results: 0 success, -1 out of host memory, -3 bad argument, mismatched
// device, queue, size or layer count, or a failed texture, -8 no suitable
// memory type, a size above the device's image limits, or an encoded upload
// that this path does not take, -11 mip levels on a device whose RGBA8 format
// cannot blit or filter linearly; a failing Vulkan result (and a fence wait's
// VK_TIMEOUT) is passed up unchanged. A Vulkan failure during a transfer,
// copy or export, or a failed fence wait, fails the texture for good: it then
// answers -3 to everything but destruction.
//
// A borrowed texture is a view of someone else's image: it owns only its view
// and sampler, refuses uploads, read-backs, copies and exports (-3), and its
// destruction leaves the image alone.
//
// One thread uses a texture at a time; its queue is shared with the render
// targets of the same device, all used from the renderer's thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

struct nv2a_texture_desc;
struct ml_vk_texture_decode;

struct ml_vk_texture {
    VkPhysicalDevice physical_device; // null for a borrowed view
    VkDevice device;
    VkQueue queue;                    // own transfers go here
    VkImage image;                    // owned unless borrowed
    VkDeviceMemory image_memory;      // null for a borrowed view
    VkImageView view;                 // 2D, or cube for six layers
    VkSampler sampler;
    VkBuffer staging_buffer;          // made on first use, only ever grown
    VkDeviceMemory staging_memory;    // host-visible
    void *staging_mapped;             // the whole staging memory
    VkCommandPool command_pool;       // resettable buffers, on the queue's family
    VkCommandBuffer command_buffer;   // primary, reused by every own transfer
    VkFence fence;                    // signals the last own submission
    uint32_t width, height;           // level 0
    uint32_t levels;                  // 1 or the full chain
    uint32_t layers;                  // 1, or 6 for a cube
    uint64_t byte_size;               // width x height x layers x 4
    uint32_t failed;                  // permanent
    uint32_t pending;                 // a submission's fence has not been waited for
    uint32_t queued;                  // the upload returns after submitting
    uint32_t decode_recorded;         // the upload records the GPU decode first
    uint32_t decode_pitch;            // guest row pitch in 32-bit words
    uint32_t decode_mode;             // decoder mode word (ml_vk_texture_decode_mode)
    uint64_t staging_size;            // bytes of the staging buffer
    ml_vk_texture_decode *decoder;    // GPU decoder over the staging buffer, or null
    uint32_t storage_range_limit;     // device limits, read once (0 until then)
    uint32_t group_limit_x, group_limit_y;
    uint32_t borrowed;
    uint32_t filled;                  // the image rests in SHADER_READ_ONLY_OPTIMAL
    uint32_t compute;                 // the queue's family runs compute work (the GPU decode)
};

// ---- Creation (0 and the texture through *out, else an error with *out null) ---------------------

// One level, one layer, uploaded and waited for.
int ml_vk_texture_upload(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                         uint32_t height, const uint32_t *argb, ml_vk_texture **out);
// Level 0 uploaded, the further levels generated, waited for.
int ml_vk_texture_upload_mips(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                              uint32_t width, uint32_t height, const uint32_t *argb, uint32_t levels,
                              ml_vk_texture **out);
// A cube of one level: six faces of face x face words, one after the other.
int ml_vk_texture_upload_cube(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t face,
                              const uint32_t *argb, ml_vk_texture **out);
// As upload or upload_mips, or a cube (width = height and one level, else
// -3), submitted without waiting.
int ml_vk_texture_upload_queued(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                uint32_t width, uint32_t height, const uint32_t *argb, uint32_t levels, int cube,
                                ml_vk_texture **out);
// A one-layer texture of the descriptor's size made from the guest's encoded
// bytes (-8 when ml_vk_texture_can_decode refuses the descriptor), waited
// for unless queued. The "32" variant refuses the block formats with -8.
int ml_vk_texture_upload_encoded(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                 VkPipelineCache cache, const nv2a_texture_desc *desc, const void *bytes,
                                 uint64_t byte_count, uint32_t levels, int queued, ml_vk_texture **out);
int ml_vk_texture_upload_encoded32(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                   VkPipelineCache cache, const nv2a_texture_desc *desc, const void *bytes,
                                   uint64_t byte_count, uint32_t levels, int queued, ml_vk_texture **out);
// An image without content, to be filled by a copy.
int ml_vk_texture_create_copy_target(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                     uint32_t width, uint32_t height, uint32_t levels, ml_vk_texture **out);
// A copy of another image of the same device (in TRANSFER_SRC_OPTIMAL, of
// this width and height), with the levels generated, waited for.
int ml_vk_texture_copy_image(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                             uint32_t width, uint32_t height, VkImage source, uint32_t levels, ml_vk_texture **out);
// A view of level 0 of someone else's RGBA8 image, no copy: alpha reads 1.0
// with alpha_one set. Needs the device, the image, the sampler description
// and a nonzero size (-3).
int ml_vk_texture_borrow(VkDevice device, VkQueue queue, VkImage image, uint32_t width, uint32_t height, int alpha_one,
                         const VkSamplerCreateInfo *sampler, ml_vk_texture **out);

// ---- Operations ---------------------------------------------------------------------------------

// Waits for a pending submission (and, when that wait fails or the texture
// had failed, for the queue to go idle) and frees everything the texture
// owns. Null does nothing.
void ml_vk_texture_destroy(ml_vk_texture *texture);

// New level-0 content of all layers (at least width x height x layers words,
// else -3 and nothing changes), the levels made again; returns after the
// submission when queued.
int ml_vk_texture_replace_argb(ml_vk_texture *texture, const uint32_t *argb, uint64_t word_count, int queued);
// New content from the guest's encoded bytes, decoded on the GPU: one-layer
// textures of the descriptor's size only (-3), -8 when the descriptor is
// refused, the queue's family runs no compute work, or the device's
// storage-buffer range or compute group counts cannot hold the decode;
// byte_count below ml_vk_texture_encoded_bytes gives -3. The decoder is made
// on first use over the staging buffer with the pipeline cache given (its
// failure fails the texture) and kept with that buffer.
int ml_vk_texture_replace_encoded(ml_vk_texture *texture, VkPipelineCache cache, const nv2a_texture_desc *desc,
                                  const void *bytes, uint64_t byte_count, int queued);
int ml_vk_texture_replace_encoded32(ml_vk_texture *texture, VkPipelineCache cache, const nv2a_texture_desc *desc,
                                    const void *bytes, uint64_t byte_count, int queued);

// Nonzero when the encoded path takes the descriptor: not a cube, a nonzero
// size of at most 1,431,655,765 texels, and linear 32-bit formats (0x12,
// 0x1E, 0x3F-0x41) with a pitch that is a multiple of 4 and at least width x
// 4, swizzled 32-bit formats (0x06, 0x07, 0x3A-0x3C) of power-of-two sides,
// or the block formats 0x0C, 0x0E, 0x0F. The "32" variant refuses the block formats.
int ml_vk_texture_can_decode(const nv2a_texture_desc *desc);
int ml_vk_texture_can_decode32(const nv2a_texture_desc *desc);

// Level 0 of all layers (read_rgba), or one level of all layers, as RGBA
// bytes, waited for. The destination must hold max(width >> level, 1) x
// max(height >> level, 1) x layers x 4 bytes (-3). A texture that was never
// filled has nothing to read (-3).
int ml_vk_texture_read_rgba(ml_vk_texture *texture, void *destination, size_t size);
int ml_vk_texture_read_level_rgba(ml_vk_texture *texture, uint32_t level, void *destination, size_t size);

// 1 when ml_vk_texture_record_image_copy would take these: a texture that is
// not failed or borrowed, one layer, the same device and queue, a source
// image that is not the texture's own, the texture's width and height.
int ml_vk_texture_image_copy_valid(const ml_vk_texture *texture, VkDevice device, VkQueue queue, VkImage source,
                                   uint32_t width, uint32_t height);
// Records into the caller's command buffer a copy of the source image (in
// TRANSFER_SRC_OPTIMAL) into level 0 and the generation of the levels, after
// waiting for the texture's own pending submission.
int ml_vk_texture_record_image_copy(ml_vk_texture *texture, VkDevice device, VkQueue queue, VkCommandBuffer cb,
                                    VkImage source, uint32_t width, uint32_t height);
// The same copy on the texture's own command buffer, submitted and waited for.
int ml_vk_texture_copy_from_image(ml_vk_texture *texture, VkDevice device, VkImage source, uint32_t width,
                                  uint32_t height);
// Records into the caller's command buffer a copy of tightly packed RGBA
// bytes from the buffer at the offset into level 0 of a one-layer texture.
int ml_vk_texture_record_from_buffer(ml_vk_texture *texture, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset);
// Copies level 0 into another image of the texture's device (of the same
// size) and leaves that image in COLOR_ATTACHMENT_OPTIMAL; waited for. The
// texture's fence goes to *fence when fence is given.
int ml_vk_texture_export_image(ml_vk_texture *texture, VkDevice device, VkImage destination, uint32_t width,
                               uint32_t height, VkFence *fence);

// A new sampler from the description; the old one is destroyed. On a
// Vulkan failure the old sampler stays and the result is returned.
int ml_vk_texture_set_sampler(ml_vk_texture *texture, const VkSamplerCreateInfo *info);
// Replaces the view by one of all levels and layers whose alpha reads 1.0.
int ml_vk_texture_set_alpha_one(ml_vk_texture *texture);
// {sampler, view, SHADER_READ_ONLY_OPTIMAL}, or null handles for a null texture.
void ml_vk_texture_descriptor(VkDescriptorImageInfo *out, const ml_vk_texture *texture);
// Nonzero for six layers.
int ml_vk_texture_is_cube(const ml_vk_texture *texture);
// The level count, 0 for null.
uint32_t ml_vk_texture_levels(const ml_vk_texture *texture);

// ---- Rules as pure functions ------------------------------------------------------------------

// floor(log2(max(width, height))) + 1; 0 for a zero side.
uint32_t ml_vk_texture_full_levels(uint32_t width, uint32_t height);
// The guest bytes the encoded path reads for the descriptor: 8 (0x0C) or 16
// (0x0E, 0x0F) bytes per 4 x 4 block of the rounded-up size, width x height x
// 4 for swizzled 32-bit formats, (height - 1) x pitch + width x 4 for linear
// ones; 0 when ml_vk_texture_can_decode refuses it.
uint64_t ml_vk_texture_encoded_bytes(const nv2a_texture_desc *desc);
// Whether the GPU decode of the descriptor stays inside the device's limits:
// the RGBA8 result and the encoded bytes together within the storage-buffer
// range, and ceil(width / 8) x ceil(height / 8) groups within the group
// counts; 0 also when ml_vk_texture_can_decode refuses it.
int ml_vk_texture_encoded_fits(const nv2a_texture_desc *desc, uint64_t storage_range, uint32_t groups_x,
                               uint32_t groups_y);
// The decoder's mode word of a format: block formats their number << 8; the
// 32-bit formats bit 0 swizzled (0x06, 0x07, 0x3A-0x3C), bit 1 alpha forced to
// one (0x07, 0x1E), and the byte order << 2 (0 for A8R8G8B8 words, 1 for 0x3A
// and 0x3F, 2 for 0x3B and 0x40, 3 for 0x3C and 0x41).
uint32_t ml_vk_texture_decode_mode(uint32_t format);
// The memory type of an image: the first allowed device-local type, else the
// first allowed type; -1 when type_bits allows none.
int ml_vk_texture_memory_type(const VkPhysicalDeviceMemoryProperties *memory, uint32_t type_bits);

// ---- The fence wait -------------------------------------------------------------------------------

// Every Vulkan call of a texture, its fence waits included, goes through its
// device's function table (vk_fn.h), where a test puts a failing one.
// The limit of every fence wait, in nanoseconds (5 seconds).
enum : uint64_t { ML_VK_TEXTURE_FENCE_NS = 5000000000ull };
