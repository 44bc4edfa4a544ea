// A target's colour read-back (whole and split), colour layout, and imports
// from guest bytes and from and to Vulkan buffers.
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_color_pack.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"

namespace {

// Moves a target's colour between its image, the mapped staging buffer and caller-supplied Vulkan
// buffers. A read closes an open batch with a colour copy attached and then copies the staging
// bytes out; with no open batch it goes through render_read instead. A split read keeps its
// destination and progress in the split_read fields between begin and end, and other colour reads
// are refused meanwhile. Imports and buffer copies close the batch first, then record on the
// target's own command buffer and wait. Between these operations the colour image rests in
// TRANSFER_SRC_OPTIMAL.
const ml_vk_fn *fn(const ml_vk_target *t) { return t->vk ? t->vk : ml_vk_fn_of(t->device); }

// Layout 2 keeps its bytes in a second area directly after the first color_bytes of staging; other
// layouts use the start. With color_bytes 4096, layout 2 occupies bytes 4096 to 8191.
uint64_t layout_offset(const ml_vk_target *t) { return t->color_layout == 2 ? t->color_bytes : 0; }

// Maps and invalidates the staging range of the colour and copies it out.
int copy_out(ml_vk_target *t, uint8_t *dst)
{
    void *mapped = nullptr;
    int r = map_readback(t, 0, &mapped);
    if (r == 0)
        r = maintain_staging(t, 0, 0, layout_offset(t), t->color_bytes);
    if (r) {
        t->failed = 1;
        return r;
    }
    memcpy(dst, (const uint8_t *)mapped + layout_offset(t), t->color_bytes);
    return 0;
}

void clear_split(ml_vk_target *t)
{
    t->split_read_pending = 0;
    t->split_read_submitted = 0;
    t->split_read_dst = nullptr;
}

// The colour image between TRANSFER_SRC_OPTIMAL and TRANSFER_DST_OPTIMAL.
void color_to_dst(ml_vk_target *t, VkCommandBuffer cb, int back)
{
    // back picks the direction: 0 opens the image for a transfer write, 1 makes that write visible
    // to later transfer reads and restores the resting layout. The calls must be paired, because
    // each names the old layout it expects.
    ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, back ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_TRANSFER_READ_BIT,
                        back ? VK_ACCESS_TRANSFER_READ_BIT : VK_ACCESS_TRANSFER_WRITE_BIT,
                        back ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        back ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

// size is the size of the whole buffer, not the bytes to copy. Testing size < offset first keeps
// size - offset from wrapping. With color_bytes 1024 and offset 256, size 1280 passes and 1279 is
// refused.
int buffer_args_bad(const ml_vk_target *t, VkBuffer buffer, uint64_t offset, uint64_t size)
{
    return !t || t->failed || !t->initialised || !buffer || (offset & 3) || size < offset ||
           size - offset < t->color_bytes;
}

} // namespace

int ml_vk_target_read_color(ml_vk_target *t, uint8_t *dst, size_t length)
{
    if (!t || t->split_read_pending || t->depth_split_pending)
        return ML_VK_BAD;
    int r = settle(t);
    if (r)
        return r;
    // No batch is open to carry the copy, so render_read is called with no draw input. Deferral is
    // turned off for this one call, and the old setting comes back whether or not the call
    // succeeds.
    if (t->batch_draws == 0 || t->submitted) {
        const uint32_t deferred = t->defer_color_readback;
        t->defer_color_readback = 0;
        r = render_read(t, nullptr, 0, 1.0f, 0, VK_NULL_HANDLE, 0, 0, dst, length);
        t->defer_color_readback = deferred;
        return r;
    }
    if (!dst || length < t->color_bytes)
        return ML_VK_BAD;
    r = finish_batch_with_copy(t, ML_VK_READ_COLOR, "ml_vk_target_read_color", nullptr, nullptr, 0);
    if (r)
        return r;
    return copy_out(t, dst);
}

int ml_vk_target_read_color_begin(ml_vk_target *t, uint8_t *dst, size_t length)
{
    if (!t || t->failed || !dst || length < t->color_bytes || t->split_read_pending || t->depth_split_pending)
        return ML_VK_BAD;
    int r = settle(t);
    if (r)
        return r;
    // Only an open, unsubmitted batch can carry the copy without a wait. dst is written at the
    // end, not here, so it must stay valid until then.
    if (t->batch_draws > 0 && !t->submitted) {
        r = finish_batch_with_copy(t, ML_VK_READ_COLOR, "ml_vk_target_read_color_begin", nullptr, nullptr, 1);
        if (r)
            return r;
        t->resource_stats[ML_VK_STAT_SPLIT_READS]++;
        t->split_read_pending = 1;
        t->split_read_submitted = 1;
        t->split_read_dst = dst;
        return 0;
    }
    // With nothing to ride on, the whole read happens now and dst is already filled. The pending
    // flag is still set so that the caller's end pairs up as usual; it then only clears the state.
    r = ml_vk_target_read_color(t, dst, length);
    if (r)
        return r;
    t->split_read_pending = 1;
    t->split_read_submitted = 0;
    t->split_read_dst = dst;
    return 0;
}

int ml_vk_target_read_color_end(ml_vk_target *t)
{
    if (!t || !t->split_read_pending)
        return ML_VK_BAD;
    if (!t->split_read_submitted) {
        clear_split(t);
        return 0;
    }
    uint8_t *dst = t->split_read_dst;
    // A target that failed since the begin is not waited on and dst is left alone. The split state
    // is cleared on success and failure alike, so an end cannot be retried.
    int r = t->failed ? ML_VK_BAD : retire_in_flight(t);
    if (r == 0)
        r = copy_out(t, dst);
    clear_split(t);
    if (r)
        t->failed = 1;
    return r;
}

int ml_vk_target_color_layout(ml_vk_target *t, uint32_t layout)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    if (layout == t->color_layout)
        return 0;
    return color_layout_switch(t, layout);
}

int ml_vk_target_color_bgra(ml_vk_target *t, int bgra) { return ml_vk_target_color_layout(t, bgra ? 1 : 0); }

int ml_vk_target_import_color(ml_vk_target *t, const uint8_t *src, size_t length)
{
    if (!t || t->failed || !t->initialised || !src || length < t->color_bytes)
        return ML_VK_BAD;
    // The batch must finish before the host overwrites staging, since its own copies may use the
    // same bytes.
    int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_import_color", nullptr, nullptr, 0);
    if (r)
        return r;
    void *mapped = nullptr;
    r = map_readback(t, 0, &mapped);
    if (r)
        return r;
    memcpy((uint8_t *)mapped + layout_offset(t), src, t->color_bytes);
    // Host writes to non-coherent memory must be flushed before the submission that reads them.
    r = maintain_staging(t, 0, 1, layout_offset(t), t->color_bytes);
    if (r) {
        t->failed = 1;
        return r;
    }
    r = ml_vk_begin_main(t, 0);
    if (r)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    color_to_dst(t, cb, 0);
    // The image copy below reads from offset 0, while layout 2 placed its bytes at color_bytes, so
    // the conversion has to be recorded ahead of that copy.
    if (t->color_layout != 0 && t->color_pack)
        ml_vk_color_pack_record(t->color_pack, cb, t->width, t->height, 1, t->color_layout == 2);
    const VkBufferImageCopy region = ml_vk_color_region(t, 0);
    fn(t)->CmdCopyBufferToImage(cb, t->staging_buffer, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                &region);
    color_to_dst(t, cb, 1);
    return ml_vk_submit_main_wait(t);
}

int ml_vk_target_import_buffer_at(ml_vk_target *t, VkBuffer buffer, uint64_t offset, uint64_t size)
{
    if (buffer_args_bad(t, buffer, offset, size))
        return ML_VK_BAD;
    int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_import_buffer_at", nullptr, nullptr, 0);
    if (r)
        return r;
    // color_to_dst names TRANSFER_SRC_OPTIMAL as the old layout, so an image in another layout
    // cannot go through it.
    if (t->color_image_layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        return ML_VK_BAD;
    r = ml_vk_begin_main(t, 0);
    if (r)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    ml_vk_buffer_barrier(t, cb, buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    color_to_dst(t, cb, 0);
    const VkBufferImageCopy region = ml_vk_color_region(t, offset);
    fn(t)->CmdCopyBufferToImage(cb, buffer, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    color_to_dst(t, cb, 1);
    return ml_vk_submit_main_wait(t);
}

int ml_vk_target_import_buffer(ml_vk_target *t, VkBuffer buffer, uint64_t size)
{
    return ml_vk_target_import_buffer_at(t, buffer, 0, size);
}

int ml_vk_target_copy_to_buffer_at(ml_vk_target *t, VkBuffer buffer, uint64_t offset, uint64_t size)
{
    if (buffer_args_bad(t, buffer, offset, size))
        return ML_VK_BAD;
    int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_copy_to_buffer_at", nullptr, nullptr, 0);
    if (r)
        return r;
    r = ml_vk_begin_main(t, 0);
    if (r)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    const VkBufferImageCopy region = ml_vk_color_region(t, offset);
    // No layout change is needed, as the image already rests in the source layout. No pack pass
    // runs either: the buffer gets the image's own texel bytes whatever color_layout says.
    fn(t)->CmdCopyImageToBuffer(cb, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    ml_vk_buffer_barrier(t, cb, buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_HOST_READ_BIT);
    return ml_vk_submit_main_wait(t);
}

int ml_vk_target_copy_to_buffer(ml_vk_target *t, VkBuffer buffer, uint64_t size)
{
    return ml_vk_target_copy_to_buffer_at(t, buffer, 0, size);
}
