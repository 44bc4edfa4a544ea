// A render target's colour image as something other work can sample or take:
//
// - a snapshot: a new texture holding a copy of the colour image (the caller
//   owns it), and the refresh that copies the colour into such a snapshot
//   again. With a batch open the copy rides at the end of that batch, which
//   is submitted without waiting; later work on the shared queue sees it done.
// - a loan: a borrowed view of the colour image itself, no copy, for draws
//   recorded into another target of the same device and queue (the reader).
//   The view stays the source's (at most 8 per source, one per sampler key;
//   destroyed with the source) and the reader holds at most 8 sources. The
//   colour image is moved to SHADER_READ_ONLY_OPTIMAL inside the reader's
//   batch and back at its boundary, and the source never records new work
//   while an unsubmitted reader batch samples it.
// - uploads made on the target's device and queue.
// - exports: the colour image copied into a caller's buffer or image inside
//   the caller's command buffer, released to an external consumer (taken back
//   with the consumer's claim callback by the next batch or reclaim), copied
//   into another image with or without a host copy, and its memory exported
//   as an opaque file descriptor (a new one per call, closed by the caller).
//
// Results follow vk_target.h; a loan answers 1 whenever lending is not
// possible, so that the caller makes a snapshot instead. Everything runs on
// the rendering thread; ordering is the shared queue's submission order and
// the barriers recorded here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

#include "vulkan/vk_records.h"

struct ml_vk_texture;

// What ml_vk_target_export fills: the descriptor (-1 when none), the
// allocation's size and memory type, whether it is a dedicated allocation,
// the image usage flags and size, as the importer needs them.
struct ml_vk_memory_export {
    int32_t fd;
    uint64_t size;
    uint32_t memory_type;
    uint32_t dedicated;
    uint32_t usage;
    uint32_t width, height;
};

// A new sampled texture of `levels` levels holding the current colour image.
// -3 for a null out, a null, failed or uninitialised target, or (closing the
// batch) a colour image not resting in TRANSFER_SRC_OPTIMAL.
int ml_vk_target_snapshot_texture(ml_vk_target *target, uint32_t levels, ml_vk_texture **out);
// The current colour image again into a snapshot of this target; -3 when the
// texture does not match the target's device, queue and size.
int ml_vk_target_refresh_texture(ml_vk_target *target, ml_vk_texture *texture);

// A borrowed view of the source's colour image for draws recorded into the
// reader, with the sampler description (its mipLodBias, maxAnisotropy,
// compareOp and minLod do not tell views apart). 0 and the view; 1 when
// lending is not possible; -3 when source or reader fail during the loan; a
// failing view creation's result. The caller keeps the view alive for the
// reader's batch with ml_vk_target_retire_sample and a release of its own.
int ml_vk_target_lend_texture(ml_vk_target *source, ml_vk_target *reader, int alpha_one,
                              const VkSamplerCreateInfo *sampler, ml_vk_texture **out);
// The 48-byte key of a loan: the alpha-one flag, then magFilter, minFilter,
// mipmapMode, the three address modes, borderColor, unnormalizedCoordinates,
// compareEnable, anisotropyEnable and the bits of maxLod, as u32 values.
void ml_vk_lent_view_key(int alpha_one, const VkSamplerCreateInfo *sampler, uint8_t key[48]);

// Textures (A8R8G8B8 words) made on the target's device and queue; -3 for a
// null or failed target.
int ml_vk_target_upload_texture(ml_vk_target *target, uint32_t width, uint32_t height, const uint32_t *argb,
                                ml_vk_texture **out);
int ml_vk_target_upload_texture_mips(ml_vk_target *target, uint32_t width, uint32_t height, const uint32_t *argb,
                                     uint32_t levels, ml_vk_texture **out);
int ml_vk_target_upload_cube(ml_vk_target *target, uint32_t face, const uint32_t *argb, ml_vk_texture **out);

// Records into the caller's command buffer the colour image as tightly packed
// RGBA8 into the buffer at the offset (a multiple of 4, with the colour bytes
// after it; else -3), made visible to memory reads. The caller submits it on
// the target's queue; an open batch is submitted first. -8 when the colour
// image does not rest in TRANSFER_SRC_OPTIMAL.
int ml_vk_target_record_copy_to_buffer(ml_vk_target *target, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset,
                                       uint64_t size);
// The same into a caller's image of the target's size (not its own colour
// image), left in TRANSFER_SRC_OPTIMAL and released to the external family.
int ml_vk_target_record_copy_to_image(ml_vk_target *target, VkCommandBuffer cb, VkImage image);
// Records the release of an exportable target's colour image to the external
// family and stores the claim callback that runs when the image is taken
// back. Released already: only the callback is replaced. -3 for a null
// argument or callback or a target that is not exportable.
int ml_vk_target_record_release(ml_vk_target *target, VkCommandBuffer cb,
                                void (*claim)(void *user, ml_vk_target *target), void *user);
// 1 while the colour image is released to the external family (not yet taken back), else 0.
int ml_vk_target_is_released(const ml_vk_target *target);
// The command buffer holding a release recorded by ml_vk_target_record_release
// will never run (work recorded after it failed): the image is the target's
// own again and the take-back callback is forgotten. Only for a release that
// recording made; a target released by an earlier submission stays released.
void ml_vk_target_release_cancel(ml_vk_target *target);
// Records a copy of the colour image into the caller's image, left in
// COLOR_ATTACHMENT_OPTIMAL; 1 when a batch is still in flight or open.
int ml_vk_target_record_export(ml_vk_target *target, VkCommandBuffer cb, VkImage image);
// Copies the colour image into another image of the device (left in
// COLOR_ATTACHMENT_OPTIMAL) and, with a destination, also into it as RGBA8
// bytes (at least the colour bytes); waits.
int ml_vk_target_export_image(ml_vk_target *target, VkImage image, uint8_t *destination, size_t length);
// A new opaque file descriptor of the colour memory and what an importer
// needs; -3 for a null record, -8 for a target that is not exportable, -7
// without vkGetMemoryFdKHR; the descriptor stays -1 on every failure.
int ml_vk_target_export(ml_vk_target *target, ml_vk_memory_export *out);
