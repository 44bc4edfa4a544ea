// Snapshots, loans, uploads and exports of a target's colour image.
#include "vulkan/vk_target_texture.h"

#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture.h"

namespace {

// Lets other work use a render target's colour image by copying it, lending a view of it or giving
// its memory away. Most paths first bring the target's batch to a known point: an open batch is
// either submitted without waiting, so that later work on the queue follows it, or closed with a
// wait. The image must then rest in TRANSFER_SRC_OPTIMAL, so the copies recorded here read it
// without changing its layout. The released flag says who owns the image, and a copy that needs it
// back reclaims it first. Loans link two targets through live_reader on the source and
// live_sources on the reader.
const ml_vk_fn *fn(const ml_vk_target *t) { return t->vk ? t->vk : ml_vk_fn_of(t->device); }

// A null target answers 0, so callers test the argument and its state at once, before reading
// another field.
int usable(const ml_vk_target *t) { return t && !t->failed && t->initialised; }

// A batch that was submitted no longer counts as open, even though the GPU may still be running
// it.
int batch_open(const ml_vk_target *t) { return t->batch_draws > 0 && !t->submitted; }

// Submits the open batch without waiting; the next operation of the target
// retires it first.
int submit_lazily(ml_vk_target *t, const char *reason, ml_vk_texture *snapshot)
{
    // The last argument 1 asks for no wait, where close_and_claim passes 0. A snapshot, when
    // given, receives its copy at the end of this same batch.
    const int r = finish_batch_with_copy(t, ML_VK_READ_NONE, reason, nullptr, snapshot, 1);
    // Copies submitted instead of storing 1, so the flag stays clear when the call succeeds but
    // leaves no submitted batch behind. On failure the flag keeps its old value.
    if (r == 0)
        t->lazy_submitted = t->submitted;
    return r;
}

// Closes the batch (waiting) and makes the colour image the target's own
// again; the image must then rest in TRANSFER_SRC_OPTIMAL.
int close_and_claim(ml_vk_target *t, const char *reason)
{
    int r = finish_batch_with_copy(t, ML_VK_READ_NONE, reason, nullptr, nullptr, 0);
    if (r)
        return r;
    // Tested before the reclaim, so an image in another layout gives -3 and released stays as it
    // was.
    if (t->color_image_layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        return ML_VK_BAD;
    return t->released ? reclaim_now(t) : 0;
}

// Before work recorded into a caller's command buffer: the live link ends
// (-3 when that fails the target) and an open batch is submitted.
int hand_over(ml_vk_target *t)
{
    // This call returns nothing, so a failure shows only in t->failed. That is why the flag is
    // read again here, although callers tested it before.
    live_release(t);
    if (t->failed)
        return ML_VK_BAD;
    return batch_open(t) ? submit_lazily(t, "lazy_completion", nullptr) : 0;
}

// Answers -8 where close_and_claim answers -3 for the same condition, so callers of the recording
// functions can tell an unsuitable layout from a bad argument or failed target.
int resting(const ml_vk_target *t)
{
    return t->color_image_layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL ? 0 : ML_VK_UNSUPPORTED;
}

// The caller-image and caller-buffer copies: handed over, a released image
// taken back, and the image resting in TRANSFER_SRC_OPTIMAL (-8).
int prepare_caller_copy(ml_vk_target *t)
{
    // The order matters: the open batch goes to the queue first, then a released image is taken
    // back, and the layout is judged last because the earlier steps may have changed it.
    int r = hand_over(t);
    if (r == 0 && t->released)
        r = reclaim_now(t);
    return r ? r : resting(t);
}

// Earlier colour output and transfers of the image before the transfer reads.
void before_transfer_read(ml_vk_target *t, VkCommandBuffer cb)
{
    // Both sources are named because the image may last have been written by draws or by a
    // transfer. Without the dependency the copy could read texels that are not finished.
    ml_vk_memory_barrier(t, cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT);
}

// Offsets stay zero, so mip 0 of layer 0 is copied from corner to corner, and the other image must
// be at least as large as the target.
VkImageCopy whole_copy(const ml_vk_target *t)
{
    VkImageCopy copy = {};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {t->width, t->height, 1};
    return copy;
}

// The colour image into another image that starts undefined and ends in
// TRANSFER_DST_OPTIMAL.
void copy_into(ml_vk_target *t, VkCommandBuffer cb, VkImage image)
{
    // The undefined old layout lets the driver drop the image's previous content, which is fine
    // because the copy covers the target's whole size. Top of pipe with no access waits for
    // nothing, so earlier work on that image must be ordered by the caller.
    ml_vk_image_barrier(t, cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkImageCopy copy = whole_copy(t);
    fn(t)->CmdCopyImage(cb, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
}

// A copied image handed on as a colour attachment.
void to_attachment(ml_vk_target *t, VkCommandBuffer cb, VkImage image, VkImageLayout from, VkAccessFlags written)
{
    // The parameter written names the writes still to be made available. Pass 0 when the last use
    // was a read, since a read leaves nothing to flush.
    ml_vk_image_barrier(t, cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, written,
                        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, from,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

// Covers only the bytes just copied, so other users of the same buffer are not held up. The
// ignored queue families mean that ownership does not move.
void buffer_range_barrier(ml_vk_target *t, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset, uint64_t size,
                          VkPipelineStageFlags dst_stage, VkAccessFlags dst_access)
{
    VkBufferMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = dst_access;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.buffer = buffer;
    b.offset = offset;
    b.size = size;
    fn(t)->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, dst_stage, 0, 0, nullptr, 1, &b, 0, nullptr);
}

} // namespace

// ---- Snapshots -----------------------------------------------------------------------------------

int ml_vk_target_snapshot_texture(ml_vk_target *t, uint32_t levels, ml_vk_texture **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!usable(t))
        return ML_VK_BAD;
    int r = settle(t);
    if (r)
        return r;
    // With a batch open the copy joins it and costs no wait. Otherwise the code below closes the
    // batch and lets the new texture run its own submission.
    if (batch_open(t)) {
        ml_vk_texture *texture = nullptr;
        // Made before the batch is touched, so a failed allocation returns with the batch still
        // open and able to take more draws.
        r = ml_vk_texture_create_copy_target(t->physical_device, t->device, t->queue, t->queue_family, t->width,
                                             t->height, levels, &texture);
        if (r)
            return r;
        r = submit_lazily(t, "ml_vk_target_snapshot_texture", texture);
        if (r) {
            // The texture has not been handed out yet, so it must be released here, and the
            // caller's pointer stays null.
            ml_vk_texture_destroy(texture);
            return r;
        }
        t->resource_stats[ML_VK_STAT_SNAPSHOTS]++;
        *out = texture;
        return 0;
    }
    r = close_and_claim(t, "ml_vk_target_snapshot_texture");
    if (r)
        return r;
    return ml_vk_texture_copy_image(t->physical_device, t->device, t->queue, t->queue_family, t->width, t->height,
                                    t->color_image, levels, out);
}

int ml_vk_target_refresh_texture(ml_vk_target *t, ml_vk_texture *texture)
{
    if (!usable(t) || !texture)
        return ML_VK_BAD;
    // Checked before settle, so a texture that does not match is refused without disturbing the
    // target's batch.
    if (!ml_vk_texture_image_copy_valid(texture, t->device, t->queue, t->color_image, t->width, t->height))
        return ML_VK_BAD;
    int r = settle(t);
    if (r)
        return r;
    if (batch_open(t))
        return submit_lazily(t, "ml_vk_target_refresh_texture", texture);
    r = close_and_claim(t, "ml_vk_target_refresh_texture");
    if (r)
        return r;
    return ml_vk_texture_copy_from_image(texture, t->device, t->color_image, t->width, t->height);
}

// ---- Loans ---------------------------------------------------------------------------------------

void ml_vk_lent_view_key(int alpha_one, const VkSamplerCreateInfo *s, uint8_t key[48])
{
    uint32_t max_lod;
    // Copies the float's bits instead of converting the value, so 0.25 and 0.5 give different keys
    // where a cast to an integer would make both 0.
    memcpy(&max_lod, &s->maxLod, 4);
    // Twelve words of 4 bytes fill the 48-byte key exactly. A new field needs a larger key in the
    // signature, in the caller's array and in the stored entries.
    const uint32_t words[12] = {alpha_one ? 1u : 0u,
                                (uint32_t)s->magFilter,
                                (uint32_t)s->minFilter,
                                (uint32_t)s->mipmapMode,
                                (uint32_t)s->addressModeU,
                                (uint32_t)s->addressModeV,
                                (uint32_t)s->addressModeW,
                                (uint32_t)s->borderColor,
                                (uint32_t)s->unnormalizedCoordinates,
                                (uint32_t)s->compareEnable,
                                (uint32_t)s->anisotropyEnable,
                                max_lod};
    memcpy(key, words, sizeof words);
}

int ml_vk_target_lend_texture(ml_vk_target *src, ml_vk_target *reader, int alpha_one,
                              const VkSamplerCreateInfo *sampler, ml_vk_texture **out)
{
    if (!out)
        return ML_VK_OTHER_PATH;
    *out = nullptr;
    // Source and reader must share device and queue, because submission order on that queue is
    // what orders the loan. These refusals answer 1, which tells the caller to make a snapshot
    // instead.
    if (!src || !reader || !sampler || src == reader || src->failed || reader->failed || !src->initialised ||
        !src->color_sampled || src->device != reader->device || src->queue != reader->queue)
        return ML_VK_OTHER_PATH;

    uint8_t key[48];
    ml_vk_lent_view_key(alpha_one, sampler, key);
    ml_vk_texture *view = nullptr;
    // An entry is added only when no key matched, so keys are unique and the loop needs no early
    // exit.
    for (uint32_t i = 0; i < src->lent_view_count; i++)
        if (memcmp(src->lent_views[i].key, key, sizeof key) == 0)
            view = src->lent_views[i].view;
    if (!view) {
        // The limit applies to new keys only. With a full table, a sampler that was seen before
        // can still be lent.
        if (src->lent_view_count >= ML_VK_LENT_VIEWS)
            return ML_VK_OTHER_PATH;
        const int r = ml_vk_texture_borrow(src->device, src->queue, src->color_image, src->width, src->height,
                                           alpha_one, sampler, &view);
        if (r)
            return r;
        // Stored as soon as the view exists, so the source owns it even if the loan is refused
        // further down, and the next request with this key finds it.
        ml_vk_lent_view *entry = &src->lent_views[src->lent_view_count++];
        memcpy(entry->key, key, sizeof key);
        entry->view = view;
    }
    // The link already exists, so only the view is returned. A second link would take another of
    // the reader's places for the same source.
    if (src->live_reader == reader) {
        *out = view;
        return 0;
    }

    if (reader->live_source_count >= ML_VK_LIVE_SOURCES)
        return ML_VK_OTHER_PATH;
    // A source has one live reader at a time, so a loan to another reader ends here before the new
    // one is set up.
    live_release(src);
    if (settle(src) || src->failed)
        return ML_VK_BAD;
    // The source's open draws must reach the queue before the reader's batch, or the reader would
    // sample the image without them.
    if (batch_open(src) && submit_lazily(src, "lent_by_source", nullptr))
        return ML_VK_BAD;
    if (src->color_image_layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        return ML_VK_OTHER_PATH;
    if (src->released && reclaim_now(src))
        return ML_VK_BAD;

    uint32_t barrier_recorded = 0;
    if (reader->batch_draws > 0 && !reader->submitted) {
        // With the reader's pass still deferred, the barrier can go into its command buffer ahead
        // of the draws. Otherwise the reader's batch is submitted, and the loan is stored with
        // barrier_recorded 0.
        if (reader->pass_deferred) {
            lent_read_barrier(reader, reader->command_buffer, src);
            barrier_recorded = 1;
        } else if (reader->failed || submit_lazily(reader, "lend_to_reader", nullptr)) {
            return ML_VK_BAD;
        }
    }
    reader->live_sources[reader->live_source_count++] = {src, barrier_recorded};
    src->live_reader = reader;
    *out = view;
    return 0;
}

// ---- Uploads -------------------------------------------------------------------------------------

int ml_vk_target_upload_texture(ml_vk_target *t, uint32_t width, uint32_t height, const uint32_t *argb,
                                ml_vk_texture **out)
{
    // The target lends only its device and queue, so it need not be initialised. On this return
    // the caller's out pointer is not written.
    if (!t || t->failed)
        return ML_VK_BAD;
    return ml_vk_texture_upload(t->physical_device, t->device, t->queue, t->queue_family, width, height, argb, out);
}

int ml_vk_target_upload_texture_mips(ml_vk_target *t, uint32_t width, uint32_t height, const uint32_t *argb,
                                     uint32_t levels, ml_vk_texture **out)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    return ml_vk_texture_upload_mips(t->physical_device, t->device, t->queue, t->queue_family, width, height, argb,
                                     levels, out);
}

int ml_vk_target_upload_cube(ml_vk_target *t, uint32_t face, const uint32_t *argb, ml_vk_texture **out)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    return ml_vk_texture_upload_cube(t->physical_device, t->device, t->queue, t->queue_family, face, argb, out);
}

// ---- Copies into the caller's command buffer -----------------------------------------------------

int ml_vk_target_record_copy_to_buffer(ml_vk_target *t, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset,
                                       uint64_t size)
{
    // Testing size against offset first keeps the subtraction from wrapping. With 64 colour bytes
    // and a size of 100, offset 36 leaves exactly 64 and passes, while offset 40 leaves 60 and is
    // refused.
    if (!usable(t) || !cb || !buffer || (offset & 3) || size < offset || size - offset < t->color_bytes)
        return ML_VK_BAD;
    const int r = prepare_caller_copy(t);
    if (r)
        return r;
    before_transfer_read(t, cb);
    const VkBufferImageCopy region = ml_vk_color_region(t, offset);
    fn(t)->CmdCopyImageToBuffer(cb, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    buffer_range_barrier(t, cb, buffer, offset, t->color_bytes, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                         VK_ACCESS_MEMORY_READ_BIT);
    return 0;
}

int ml_vk_target_record_copy_to_image(ml_vk_target *t, VkCommandBuffer cb, VkImage image)
{
    if (!usable(t) || !cb || !image || image == t->color_image)
        return ML_VK_BAD;
    const int r = prepare_caller_copy(t);
    if (r)
        return r;
    before_transfer_read(t, cb);
    copy_into(t, cb, image);
    // The releasing half of an ownership transfer: the destination access is 0 because the
    // external side makes the image visible with its own acquire.
    ml_vk_image_barrier(t, cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->queue_family,
                        VK_QUEUE_FAMILY_EXTERNAL);
    return 0;
}

int ml_vk_target_record_release(ml_vk_target *t, VkCommandBuffer cb, void (*claim)(void *user, ml_vk_target *target),
                                void *user)
{
    if (!usable(t) || !cb || !t->exportable || !claim)
        return ML_VK_BAD;
    int r = hand_over(t);
    if (r == 0)
        r = resting(t);
    if (r)
        return r;
    // Stored before the released test, so a repeated release replaces the callback without
    // recording a second barrier.
    t->claim_callback = claim;
    t->claim_user = user;
    if (t->released)
        return 0;
    ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->queue_family,
                        VK_QUEUE_FAMILY_EXTERNAL);
    // Set while recording, before the caller has submitted anything. If that command buffer is
    // dropped, ml_vk_target_release_cancel must undo it.
    t->released = 1;
    return 0;
}

int ml_vk_target_is_released(const ml_vk_target *t) { return t && t->released ? 1 : 0; }

void ml_vk_target_release_cancel(ml_vk_target *t)
{
    if (!t)
        return;
    // The claim callback is dropped without being called, and no barrier is recorded, since the
    // release never took effect.
    t->released = 0;
    t->claim_callback = nullptr;
    t->claim_user = nullptr;
}

int ml_vk_target_record_export(ml_vk_target *t, VkCommandBuffer cb, VkImage image)
{
    if (!usable(t) || !cb || !image || image == t->color_image)
        return ML_VK_BAD;
    // This path never waits. A batch already in flight gives 1, and so does a failed submission,
    // so the caller handles both the same way.
    if (t->batch_draws > 0) {
        if (t->submitted)
            return ML_VK_OTHER_PATH;
        if (submit_lazily(t, "lazy_completion", nullptr) || batch_open(t))
            return ML_VK_OTHER_PATH;
    }
    if (t->color_image_layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        return ML_VK_OTHER_PATH;
    copy_into(t, cb, image);
    to_attachment(t, cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT);
    return 0;
}

// ---- Exports -------------------------------------------------------------------------------------

int ml_vk_target_export_image(ml_vk_target *t, VkImage image, uint8_t *destination, size_t length)
{
    if (!usable(t) || !image || image == t->color_image || (destination && length < t->color_bytes))
        return ML_VK_BAD;
    int r = close_and_claim(t, "ml_vk_target_export_image");
    if (r)
        return r;
    r = ml_vk_begin_main(t, 0);
    if (r)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    copy_into(t, cb, image);
    VkImageLayout last = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    VkAccessFlags written = VK_ACCESS_TRANSFER_WRITE_BIT;
    // The host bytes are read from the new copy, so that image first changes from copy destination
    // to copy source.
    if (destination) {
        ml_vk_image_barrier(t, cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        const VkBufferImageCopy region = ml_vk_color_region(t, 0);
        fn(t)->CmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->staging_buffer, 1, &region);
        buffer_range_barrier(t, cb, t->staging_buffer, 0, t->color_bytes, VK_PIPELINE_STAGE_HOST_BIT,
                             VK_ACCESS_HOST_READ_BIT);
        last = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        // The image was last read, not written, so the final barrier has no writes to make
        // available.
        written = 0;
    }
    to_attachment(t, cb, image, last, written);
    r = ml_vk_submit_main_wait(t);
    if (r || !destination)
        return r;
    void *mapped = nullptr;
    r = map_readback(t, 0, &mapped);
    if (r == 0)
        r = maintain_staging(t, 0, 0, 0, t->color_bytes);
    if (r) {
        t->failed = 1;
        return r;
    }
    memcpy(destination, mapped, t->color_bytes);
    return 0;
}

int ml_vk_target_export(ml_vk_target *t, ml_vk_memory_export *out)
{
    if (!out)
        return ML_VK_BAD;
    memset(out, 0, sizeof *out);
    // Zero is a valid descriptor number, so the cleared record needs -1 before the first return
    // that follows.
    out->fd = -1;
    if (!t || !t->exportable)
        return ML_VK_UNSUPPORTED;
    auto get_fd = (PFN_vkGetMemoryFdKHR)fn(t)->GetDeviceProcAddr(t->device, "vkGetMemoryFdKHR");
    if (!get_fd)
        return ML_VK_NO_ENTRY;
    // Filled before the descriptor is requested, so after a failed request these fields are set
    // while fd is still -1. Callers should judge by the result or by fd.
    out->size = t->export_size;
    out->memory_type = t->export_memory_type;
    out->dedicated = t->export_dedicated;
    out->usage = t->export_usage;
    out->width = t->width;
    out->height = t->height;
    VkMemoryGetFdInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    info.memory = t->color_memory;
    info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    const VkResult r = get_fd(t->device, &info, &fd);
    if (r != VK_SUCCESS)
        return (int)r;
    out->fd = fd;
    return 0;
}
