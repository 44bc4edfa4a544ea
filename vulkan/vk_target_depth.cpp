// A target's depth and stencil between its depth image and the host: the
// float form (one f32 depth in 0..1 and one stencil byte per pixel, in row
// order) and the packed form (the guest's Z24S8 words, packed on the GPU, in
// row or Morton order), whole or split into a begin and an end, with or
// without the colour; depth copies between targets, waiting or queued; depth
// rectangles recorded into a caller's command buffer; and the Morton and
// one-off quantisation switches.
//
// The staging buffer carries the depth words at 0 (D24: the 24-bit code in
// the low bits; D32: the float itself, put on the 24-bit grid first while the
// target keeps its depth quantised), the stencil bytes at the colour bytes and
// the packed words after them, at the colour bytes plus the stencil bytes
// rounded up to whole words.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_depth_pack.h"
#include "vulkan/vk_depth_quant.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_image_read.h"
#include "vulkan/vk_target.h"

namespace {

// Carries depth and stencil between a target's image, staging memory and other targets. Every read
// and write funnels into transfer_depth_stencil, which checks the arguments, settles earlier work,
// creates missing GPU objects, then either attaches the copy to the open batch or records its own.
// A split read stores the caller's pointers in depth_split_args, and its end waits and unpacks
// through results. Copies between targets choose a command buffer by which side has an open batch.
// Failures after the argument checks mostly mark the target failed, which makes later calls refuse
// it.
const ml_vk_fn *fn(const ml_vk_target *t) { return t->vk ? t->vk : ml_vk_fn_of(t->device); }

// A batch counts as open only while it has draws and has not been submitted; only then can a copy
// be appended to it.
int open_batch(const ml_vk_target *t) { return t->batch_draws > 0 && !t->submitted; }

// The cast comes before the multiplication, so a large width times height does not wrap at 32
// bits.
uint64_t pixels_of(const ml_vk_target *t) { return (uint64_t)t->width * t->height; }

// The byte offset of the packed words in the staging buffer.
uint64_t packed_offset(const ml_vk_target *t) { return t->color_bytes + (pixels_of(t) + 3) / 4 * 4; }

// Leaves depth_split_args in place; once the pending flag is 0 they are no longer consulted. The
// release stores pair with the acquire load made when a split read ends.
void clear_transfer_state(ml_vk_target *t)
{
    t->depth_split_pending = 0;
    t->depth_split_queued.store(0, std::memory_order_release);
    t->depth_packed_transfer.store(0, std::memory_order_release);
}

// A failure after the checks fails the target for good; the split and packed
// states are cleared so that nothing waits on a read that will not finish.
int failed(ml_vk_target *t, int r)
{
    clear_transfer_state(t);
    t->failed = 1;
    return r;
}

int family_computes(const ml_vk_target *t)
{
    // The first call only fetches the count. An index outside it, or a failed allocation, is
    // answered as no compute support, which the caller turns into ML_VK_UNSUPPORTED.
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(t->physical_device, &families, nullptr);
    if (t->queue_family >= families)
        return 0;
    VkQueueFamilyProperties *all = (VkQueueFamilyProperties *)calloc(families, sizeof *all);
    if (!all)
        return 0;
    vkGetPhysicalDeviceQueueFamilyProperties(t->physical_device, &families, all);
    const int computes = (all[t->queue_family].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
    free(all);
    return computes;
}

// The GPU objects a transfer needs, made on first use.
int prepare(ml_vk_target *t, int write, int packed, const uint8_t *color)
{
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(t->physical_device, &props);
    int r = 0;
    // Packing is a compute pass over the staging buffer, so it needs a compute-capable queue
    // family. The object is kept on the target and later transfers reuse it.
    if (packed && !t->depth_pack) {
        if (!family_computes(t))
            return ML_VK_UNSUPPORTED;
        r = ml_vk_depth_pack_create(t->device, &props.limits, t->pipeline_cache, t->staging_buffer, t->staging_size,
                                    &t->depth_pack);
        if (r)
            return r;
    }
    // The direct reader is bound to the depth image and serves packed reads only; writes and the
    // float form do without it.
    if (packed && !write && t->direct_depth_read && !t->depth_read) {
        r = ml_vk_image_read_create(t->device, &props.limits, t->pipeline_cache, t->staging_buffer, t->staging_size,
                                    t->depth_image, (VkFormat)t->depth_format, &t->depth_read);
        if (r)
            return r;
    }
    if (color && !write) {
        r = ensure_paired_color(t);
        if (r)
            return r;
        // One combined reader for depth and colour is built only when the direct depth reader
        // exists, the colour pairing is in place and the colour layout is not 0. In other cases
        // the two are read separately.
        if (packed && t->depth_read && t->color_read_paired && t->color_layout != 0 && !t->depth_color_read)
            r = ml_vk_image_read_create_pair(t->device, &props.limits, t->pipeline_cache, t->staging_buffer,
                                             t->staging_size, t->depth_image, t->color_image, t->paired_buffer,
                                             t->paired_size, &t->depth_color_read);
    }
    return r;
}

// The packed words or the float form from the staging buffer into the
// caller's arrays, and the colour from the paired buffer.
int results(ml_vk_target *t, void *depth, uint8_t *stencil, int packed, uint8_t *color)
{
    const uint64_t n = pixels_of(t);
    void *mapped = nullptr;
    int r = map_readback(t, 0, &mapped);
    if (r)
        return r;
    if (packed) {
        // The packed words take one u32 per pixel, as many bytes as the colour. With 25 pixels and
        // 100 colour bytes, the stencil fills 100 to 124, is rounded up to 28 bytes, and the
        // packed words start at 128.
        r = maintain_staging(t, 0, 0, packed_offset(t), t->color_bytes);
        if (r)
            return r;
        memcpy(depth, (const uint8_t *)mapped + packed_offset(t), t->color_bytes);
    } else {
        // One invalidate covers both areas, because the stencil bytes start exactly where the
        // depth words end.
        r = maintain_staging(t, 0, 0, 0, t->color_bytes + n);
        if (r)
            return r;
        const uint32_t *words = (const uint32_t *)mapped;
        float *out = (float *)depth;
        // The upper 8 bits of a D24 word are not depth and are masked off: 0x12FFFFFF becomes
        // 16777215 and yields exactly 1.0. The division is done in double so that the only float
        // rounding is the final one.
        if (t->depth_format == VK_FORMAT_D24_UNORM_S8_UINT)
            for (uint64_t i = 0; i < n; ++i)
                out[i] = (float)((double)(words[i] & 0xFFFFFFu) / 16777215.0);
        else
            memcpy(out, words, n * 4);
        memcpy(stencil, (const uint8_t *)mapped + t->color_bytes, n);
    }
    // Colour lives in the second mapped buffer, index 1, so it does not collide with depth in
    // staging. Layout 2 again sits one color_bytes further in.
    if (color) {
        void *paired = nullptr;
        const uint64_t offset = t->color_layout == 2 ? t->color_bytes : 0;
        r = map_readback(t, 1, &paired);
        if (r == 0)
            r = maintain_staging(t, 1, 0, offset, t->color_bytes);
        if (r)
            return r;
        memcpy(color, (const uint8_t *)paired + offset, t->color_bytes);
    }
    return 0;
}

// The host side of a write: the packed words into the packed area, or the
// float form converted into the depth area and the stencil area.
int stage_write(ml_vk_target *t, const void *depth, const uint8_t *stencil, int packed)
{
    const uint64_t n = pixels_of(t);
    void *mapped = nullptr;
    int r = map_readback(t, 0, &mapped);
    if (r)
        return r;
    if (packed) {
        memcpy((uint8_t *)mapped + packed_offset(t), depth, t->color_bytes);
        // Flushes just the packed area; the GPU pass derives the depth and stencil areas from it.
        return maintain_staging(t, 0, 1, packed_offset(t), t->color_bytes);
    }
    const float *in = (const float *)depth;
    uint32_t *words = (uint32_t *)mapped;
    const int d24 = t->depth_format == VK_FORMAT_D24_UNORM_S8_UINT;
    for (uint64_t i = 0; i < n; ++i) {
        float v = in[i];
        if (d24) {
            words[i] = ml_vk_float_to_depth24(v);
            continue;
        }
        // Only quant mode 5 snaps D32 values to the grid here; in other modes the float's bits are
        // stored unchanged. D24 needs no such step, since its conversion already yields a 24-bit
        // code.
        if (t->quant_mode == 5)
            v = ml_vk_depth_grid_write(v);
        memcpy(&words[i], &v, 4);
    }
    memcpy((uint8_t *)mapped + t->color_bytes, stencil, n);
    return maintain_staging(t, 0, 1, 0, t->color_bytes + n);
}

// The one transfer routine. phase: 0 whole, 1 begin of a split read, 2 its end.
int transfer_depth_stencil(ml_vk_target *t, void *depth, uint8_t *stencil, size_t pixels, int write, int packed,
                           uint8_t *color, size_t color_length, int phase)
{
    // pixels may exceed the target's size; the surplus is ignored. stencil may be null only in the
    // packed form, which holds it inside the words. Colour can accompany a read but not a write.
    if (!t || t->failed || !t->initialised || !depth || (!packed && !stencil) || pixels < pixels_of(t) ||
        (color && (color_length < t->color_bytes || write)) || t->split_read_pending)
        return ML_VK_BAD;
    // While a split read is pending only its end is accepted, and an end without a begin is
    // refused. This keeps another transfer from overwriting the staging bytes the end will read.
    if ((phase == 2) != (t->depth_split_pending != 0))
        return ML_VK_BAD;
    // NaN, infinities and values outside 0..1 are refused before any state changes, so bad input
    // does not fail the target. Packed words need no such check, as every 24-bit code is a valid
    // depth.
    if (write && !packed) {
        const float *in = (const float *)depth;
        for (uint64_t i = 0; i < pixels_of(t); ++i)
            if (!(std::isfinite(in[i]) && in[i] >= 0.0f && in[i] <= 1.0f))
                return ML_VK_BAD;
    }
    const char *reason = "transfer_depth_stencil";
    int r = 0;
    if (phase == 2) {
        const ml_vk_depth_split_args a = t->depth_split_args;
        // A begin that rode on an open batch did not wait, so its submission is retired here. A
        // begin without one waited already, and the fence is simply checked again. VK_TIMEOUT is
        // nonzero and so counts as failure.
        if (t->depth_split_queued.load(std::memory_order_acquire))
            r = retire_in_flight(t);
        else
            r = (int)fn(t)->WaitForFences(t->device, 1, &t->fence, VK_TRUE, ML_VK_FENCE_WAIT_NS);
        // The destinations come from the arguments saved at the begin, not from this call's
        // parameters.
        if (r == 0)
            r = results(t, a.depth, (uint8_t *)a.stencil, (int)a.packed, (uint8_t *)a.color);
        if (r)
            return failed(t, r);
        clear_transfer_state(t);
        return 0;
    }
    r = settle(t);
    if (r)
        return failed(t, r);
    r = prepare(t, write, packed, color);
    // Missing compute support is an answer, not a breakdown: nothing has been recorded yet, so the
    // target remains usable and the caller can fall back to the float form.
    if (r == ML_VK_UNSUPPORTED)
        return r;
    if (r)
        return failed(t, r);
    // Stored ahead of the recording calls, none of which takes packed as a parameter.
    t->depth_packed_transfer.store(packed, std::memory_order_release);
    if (phase == 1) {
        ml_vk_depth_split_args &a = t->depth_split_args;
        a.depth = depth;
        a.stencil = stencil;
        a.color = color;
        a.depth_length = pixels;
        a.stencil_length = packed ? 0 : pixels;
        a.color_length = color ? color_length : 0;
        a.packed = (uint32_t)packed;
        // Must be sampled before the batch is closed below, as closing it changes the answer. The
        // end uses this value to choose how to wait.
        t->depth_split_queued.store(open_batch(t), std::memory_order_release);
    }
    const uint64_t start = ml_vk_now_ns();
    // The open batch is finished and waited for before the host touches staging, so that the new
    // bytes cannot disturb copies still running.
    if (write) {
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, reason, nullptr, nullptr, 0);
        if (r == 0)
            r = stage_write(t, depth, stencil, packed);
        if (r)
            return failed(t, r);
    } else if (open_batch(t)) {
        // The read rides on the open batch's boundary.
        r = finish_batch_with_copy(t, color ? ML_VK_READ_BOTH : ML_VK_READ_DEPTH, reason, nullptr, nullptr,
                                   phase == 1);
        if (r)
            return failed(t, r);
        if (phase == 1) {
            t->resource_stats[ML_VK_STAT_SPLIT_READS]++;
            t->depth_split_pending = 1;
            return 0;
        }
        r = results(t, depth, stencil, packed, color);
        if (r)
            return failed(t, r);
        clear_transfer_state(t);
        return 0;
    }
    // Reads get here only without an open batch, and writes have closed theirs above, so the
    // command buffer is ready for a recording of its own.
    r = finish_batch_with_copy(t, ML_VK_READ_NONE, reason, nullptr, nullptr, 0);
    if (r)
        return failed(t, r);
    const ml_vk_fn *vk = fn(t);
    // Only packed writes in a batching target may skip the wait. The caller's words are in staging
    // by now, so its array can be reused as soon as the call returns.
    const int async = write && packed && t->batching && t->async_depth_uploads;
    VkCommandBuffer cb = t->command_buffer;
    if (async) {
        // The upload has its own command buffer and fence, which leaves the main pair free for the
        // next batch. Vulkan wants the fence unsignalled at submission, hence the reset on each
        // use.
        r = ml_vk_side_submission(t, &t->upload_command_buffer, &t->upload_fence, 0);
        if (r == 0)
            r = (int)vk->ResetFences(t->device, 1, &t->upload_fence);
        if (r == 0)
            r = (int)vk->ResetCommandBuffer(t->upload_command_buffer, 0);
        if (r == 0) {
            VkCommandBufferBeginInfo begin = {};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            r = (int)vk->BeginCommandBuffer(t->upload_command_buffer, &begin);
        }
        if (r)
            return failed(t, r);
        cb = t->upload_command_buffer;
        ml_vk_compute_to_transfer(t, cb);
    } else {
        r = ml_vk_begin_main(t, 0);
        if (r)
            return failed(t, r);
    }
    // record_depth_transfer returns nonzero when it has recorded the colour as well. Otherwise
    // colour gets its own copy here, before the same submission.
    const int combined = record_depth_transfer(t, cb, write, color != nullptr);
    if (color && !combined)
        record_color_read(t, 1);
    if (async) {
        r = (int)vk->EndCommandBuffer(cb);
        if (r == 0)
            r = (int)ml_vk_submit(t, cb, t->upload_fence);
        if (r)
            return failed(t, r);
        // The upload is still running on return, and this flag marks upload_fence as outstanding.
        // Writes only come with phase 0, so there is no split state to clear.
        t->upload_pending = 1;
        t->resource_stats[ML_VK_STAT_DEPTH_UPLOADS_QUEUED]++;
        t->depth_packed_transfer.store(0, std::memory_order_release);
        return 0;
    }
    // A split begin without an open batch waits here as well: the target's
    // one command buffer must be free for whatever is recorded before the end.
    const uint64_t wait_start = ml_vk_now_ns();
    r = ml_vk_submit_main_wait(t);
    if (r)
        return failed(t, r);
    if (t->profiling)
        t->timing.wait_ns += ml_vk_now_ns() - wait_start;
    // The GPU work is done but the caller's arrays are still untouched; the unpacking is left to
    // the end. The packed flag also stays set until then.
    if (phase == 1) {
        t->resource_stats[ML_VK_STAT_SPLIT_READS]++;
        t->depth_split_pending = 1;
        return 0;
    }
    if (!write) {
        r = results(t, depth, stencil, packed, color);
        if (r)
            return failed(t, r);
    } else if (t->profiling) {
        // Counts waited uploads only, since the queued ones returned earlier. The time runs from
        // before the batch was closed and includes staging, recording and the wait.
        t->depth_uploads++;
        t->depth_upload_ns += ml_vk_now_ns() - start;
    }
    clear_transfer_state(t);
    return 0;
}

// Subtracting after the x and y checks avoids the overflow that x + width could suffer. On a
// target 640 wide with x 600, a width of 40 passes and 41 is refused. Empty boxes are refused too.
int box_bad(const ml_vk_target *t, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    return width == 0 || height == 0 || x >= t->width || y >= t->height || width > t->width - x ||
           height > t->height - y;
}

// The boxes' depth aspects into the caller's buffer (4 bytes a texel, tightly packed).
int record_boxes(ml_vk_target *t, VkCommandBuffer cb, VkBuffer buffer, const ml_vk_depth_box *boxes, uint32_t count,
                 int32_t *is_d24)
{
    // live_release gives no result to test, so the failed flag is looked at again after it.
    live_release(t);
    if (t->failed)
        return ML_VK_BAD;
    // Depth drawn in the open batch has to reach the queue before the caller's command buffer
    // does. It is submitted, not waited for; the barrier below orders the copy after it, provided
    // the caller submits cb later on the same queue.
    if (open_batch(t)) {
        const int r = ml_vk_target_submit(t);
        if (r)
            return r;
        t->lazy_submitted = 1;
    }
    const ml_vk_fn *vk = fn(t);
    const VkPipelineStageFlags tests =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    const VkAccessFlags depth_rw =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Both aspects are named although only depth is copied, because a combined depth and stencil
    // image normally has to change layout as a whole.
    ml_vk_image_barrier(t, cb, t->depth_image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
                        tests | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                        depth_rw | VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The arrays hold 64 entries, so count must already be limited;
    // ml_vk_target_record_depth_boxes does that. Row length and image height stay 0, which Vulkan
    // reads as tightly packed.
    VkBufferImageCopy regions[64] = {};
    for (uint32_t i = 0; i < count; i++) {
        regions[i].bufferOffset = boxes[i].offset;
        regions[i].imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        regions[i].imageOffset = {(int32_t)boxes[i].x, (int32_t)boxes[i].y, 0};
        regions[i].imageExtent = {boxes[i].width, boxes[i].height, 1};
    }
    vk->CmdCopyImageToBuffer(cb, t->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, count, regions);
    // The copy only read the image, so there is no write to make available and the source access
    // is 0. The image returns to the layout that rendering expects.
    ml_vk_image_barrier(t, cb, t->depth_image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, tests, 0, depth_rw, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    VkBufferMemoryBarrier barriers[64] = {};
    for (uint32_t i = 0; i < count; i++) {
        barriers[i].sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        barriers[i].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barriers[i].dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        barriers[i].srcQueueFamilyIndex = barriers[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barriers[i].buffer = buffer;
        barriers[i].offset = boxes[i].offset;
        // A 16 by 8 box covers 512 bytes from its offset. The caller must provide a buffer large
        // enough for every box, since its size is not passed in.
        barriers[i].size = (VkDeviceSize)boxes[i].width * boxes[i].height * 4;
    }
    // Makes the copied bytes visible to host reads, but the host must still wait for cb to
    // complete before it looks at them.
    vk->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, count,
                           barriers, 0, nullptr);
    // Tells the caller how to decode the words: 1 for a 24-bit code, 0 for a 32-bit float. The
    // pointer may be null.
    if (is_d24)
        *is_d24 = t->depth_format == VK_FORMAT_D24_UNORM_S8_UINT ? 1 : 0;
    return 0;
}

int copy_depth_stencil(ml_vk_target *src, ml_vk_target *dst, int queued)
{
    // The images are copied whole and on one queue, so device, queue, family, size and format must
    // match exactly. A split read pending on either side also blocks the copy.
    if (!src || !dst || src->failed || dst->failed || !src->initialised || !dst->initialised ||
        src->device != dst->device || src->queue != dst->queue || src->queue_family != dst->queue_family ||
        src->width != dst->width || src->height != dst->height || src->depth_format != dst->depth_format ||
        src->depth_split_pending || dst->depth_split_pending || src->split_read_pending || dst->split_read_pending)
        return ML_VK_BAD;
    const char *reason = "copy_depth_stencil";
    const uint64_t start = src->profiling ? ml_vk_now_ns() : 0;
    int r = settle(src);
    if (r == 0)
        r = settle(dst);
    // Either target may itself have received depth through an earlier queued copy, so the
    // submission that supplies it is retired first.
    if (r == 0 && src->depth_source)
        r = retire_in_flight(src->depth_source);
    if (r == 0 && dst->depth_source)
        r = retire_in_flight(dst->depth_source);
    if (r) {
        src->failed = dst->failed = 1;
        return r;
    }
    // Copying a target onto itself moves no data, but it still closes and waits for the open
    // batch, as the waiting form does for its source.
    if (src == dst)
        return finish_batch_with_copy(src, ML_VK_READ_NONE, reason, nullptr, nullptr, 0);
    // The destination's own batch goes to the queue first, so the copy lands after its draws. The
    // copy is then appended to the source's batch and submitted without a wait, after which only
    // the destination is retired.
    if (queued && src->async_depth_copies && open_batch(src)) {
        if (open_batch(dst))
            r = finish_batch_with_copy(dst, ML_VK_READ_NONE, reason, nullptr, nullptr, 1);
        if (r == 0)
            r = finish_batch_with_copy(src, ML_VK_READ_NONE, reason, dst, nullptr, 1);
        if (r == 0)
            r = retire_in_flight(dst);
        // Both sides are retired before the error is returned, so that neither is left with work
        // in flight from a half-made copy.
        if (r) {
            retire_in_flight(src);
            retire_in_flight(dst);
            return r;
        }
        // The copy runs in the source's submission, so the destination's depth is complete only
        // when the source is. The links record this, and a later copy involving the destination
        // follows depth_source to wait for it.
        src->depth_dependent = dst;
        dst->depth_source = src;
        // The source has no batch to append to, or the destination's batch must finish first. Both
        // are brought to a stop and the copy is recorded in the destination's command buffer.
        // Queued requests that cannot be linked also come through the waiting branches.
        src->resource_stats[ML_VK_STAT_LINKED_DEPTH_COPIES]++;
    } else if (!open_batch(src) || open_batch(dst)) {
        r = finish_batch_with_copy(src, ML_VK_READ_NONE, reason, nullptr, nullptr, 0);
        if (r == 0)
            r = finish_batch_with_copy(dst, ML_VK_READ_NONE, reason, nullptr, nullptr, 0);
        if (r == 0)
            r = ml_vk_begin_main(dst, 0);
        if (r)
            return r;
        record_depth_copy(dst->command_buffer, src, dst);
        r = ml_vk_submit_main_wait(dst);
        if (r)
            return r;
    } else {
        // Only the source has an open batch, so the copy rides at its end and a single wait covers
        // both.
        r = finish_batch_with_copy(src, ML_VK_READ_NONE, reason, dst, nullptr, 0);
        if (r)
            return r;
    }
    if (src->profiling) {
        src->timing.depth_copy_ns += ml_vk_now_ns() - start;
        src->timing.depth_copy_calls++;
    }
    return 0;
}

// One quantisation pass of the variant whose mode is `mode` (1 compute, 2
// draw, 3 input attachment), the target's mode left as it was.
int quantize_once(ml_vk_target *t, int32_t mode)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    // The input attachment variant cannot run without input_depth. Unlike missing compute support
    // in a packed transfer, this also marks the target failed.
    if (mode == 3 && !t->input_depth) {
        t->failed = 1;
        return ML_VK_UNSUPPORTED;
    }
    int r = 0;
    if (t->quant_mode != mode) {
        const int32_t previous = t->quant_mode;
        r = depth_quant_switch(t, mode);
        // The switch is made only to have the wanted pass available. The old mode is put back
        // before the result is checked, so it survives a failure too.
        t->quant_mode = previous;
        if (r) {
            t->failed = 1;
            return r;
        }
    }
    // Pending draws must be finished first, or the pass would quantise depth that is about to
    // change.
    r = finish_batch_with_copy(t, ML_VK_READ_NONE, "quantize_depth", nullptr, nullptr, 0);
    if (r == 0)
        r = ml_vk_begin_main(t, 0);
    if (r) {
        t->failed = 1;
        return r;
    }
    const ml_vk_depth_quant *q = mode == 1 ? t->quant_compute : mode == 2 ? t->quant_draw : t->quant_input;
    ml_vk_depth_quant_record(q, t->command_buffer, t->depth_image, t->width, t->height);
    return ml_vk_submit_main_wait(t);
}

} // namespace

int ml_vk_target_read_depth_stencil(ml_vk_target *t, float *depth, uint8_t *stencil, size_t pixels)
{
    return transfer_depth_stencil(t, depth, stencil, pixels, 0, 0, nullptr, 0, 0);
}

// The const_casts only fit the shared signature; the write path reads these arrays and does not
// modify them.
int ml_vk_target_write_depth_stencil(ml_vk_target *t, const float *depth, const uint8_t *stencil, size_t pixels)
{
    return transfer_depth_stencil(t, const_cast<float *>(depth), const_cast<uint8_t *>(stencil), pixels, 1, 0, nullptr,
                                  0, 0);
}

// Stencil is passed as null because each word carries it next to the depth.
int ml_vk_target_read_z24s8(ml_vk_target *t, uint32_t *words, size_t pixels)
{
    return transfer_depth_stencil(t, words, nullptr, pixels, 0, 1, nullptr, 0, 0);
}

int ml_vk_target_write_z24s8(ml_vk_target *t, const uint32_t *words, size_t pixels)
{
    return transfer_depth_stencil(t, const_cast<uint32_t *>(words), nullptr, pixels, 1, 1, nullptr, 0, 0);
}

// Colour is mandatory here: a null would otherwise turn the call silently into a depth-only read.
int ml_vk_target_read_depth_color(ml_vk_target *t, void *depth, uint8_t *stencil, size_t pixels, int packed,
                                  uint8_t *color, size_t color_length)
{
    if (!color)
        return ML_VK_BAD;
    return transfer_depth_stencil(t, depth, stencil, pixels, 0, packed != 0, color, color_length, 0);
}

// Here color may be null for depth alone. The arrays are written by the end, not by this call, so
// all of them must outlive the split.
int ml_vk_target_read_depth_begin(ml_vk_target *t, void *depth, uint8_t *stencil, size_t pixels, int packed,
                                  uint8_t *color, size_t color_length)
{
    return transfer_depth_stencil(t, depth, stencil, pixels, 0, packed != 0, color, color_length, 1);
}

int ml_vk_target_read_depth_end(ml_vk_target *t)
{
    if (!t || !t->depth_split_pending)
        return ML_VK_BAD;
    // The saved arguments are handed back in so that the common checks accept the call; phase 2
    // then unpacks into the same pointers.
    const ml_vk_depth_split_args &a = t->depth_split_args;
    return transfer_depth_stencil(t, a.depth, (uint8_t *)a.stencil, a.depth_length, 0, (int)a.packed,
                                  (uint8_t *)a.color, a.color_length, 2);
}

int ml_vk_target_copy_depth_stencil(ml_vk_target *source, ml_vk_target *destination)
{
    return copy_depth_stencil(source, destination, 0);
}

// Queuing is only a request. Without async_depth_copies or an open source batch the call waits
// like the plain form.
int ml_vk_target_copy_depth_stencil_queued(ml_vk_target *source, ml_vk_target *destination)
{
    return copy_depth_stencil(source, destination, 1);
}

int ml_vk_target_record_depth_box(ml_vk_target *t, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset, uint32_t x,
                                  uint32_t y, uint32_t width, uint32_t height, int32_t *is_d24)
{
    const ml_vk_depth_box box = {offset, x, y, width, height};
    return ml_vk_target_record_depth_boxes(t, cb, buffer, &box, 1, is_d24);
}

int ml_vk_target_record_depth_boxes(ml_vk_target *t, VkCommandBuffer cb, VkBuffer buffer, const ml_vk_depth_box *boxes,
                                    uint32_t count, int32_t *is_d24)
{
    if (!t || t->failed || !t->initialised || !cb || !buffer || !boxes || count == 0 || count > 64)
        return ML_VK_BAD;
    // All boxes are checked before anything is recorded, so one bad box leaves the caller's
    // command buffer untouched.
    for (uint32_t i = 0; i < count; i++)
        if ((boxes[i].offset & 3) || box_bad(t, boxes[i].x, boxes[i].y, boxes[i].width, boxes[i].height))
            return ML_VK_BAD;
    return record_boxes(t, cb, buffer, boxes, count, is_d24);
}

int ml_vk_target_depth_morton(ml_vk_target *t, int on)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    const uint32_t want = on ? 1 : 0;
    if (want == t->morton_depth)
        return 0;
    if (want) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(t->physical_device, &props);
        const uint64_t n = pixels_of(t);
        // Morton order needs power-of-two sides. The pack pass must also reach the end of the
        // packed area and handle 256 pixels per group: 1024 by 512 at 4 bytes a pixel needs a
        // 4718592-byte storage range and 2048 groups. Switching off needs no check.
        if ((t->width & (t->width - 1)) || (t->height & (t->height - 1)) ||
            (uint64_t)props.limits.maxStorageBufferRange < 2 * t->color_bytes + (n + 3) / 4 * 4 ||
            (uint64_t)props.limits.maxComputeWorkGroupCount[0] < (n + 255) / 256)
            return ML_VK_UNSUPPORTED;
    }
    // Work already recorded is finished under the old order before the flag changes.
    const int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_depth_morton", nullptr, nullptr, 0);
    if (r)
        return r;
    t->morton_depth = want;
    return 0;
}

int ml_vk_target_quantize_depth(ml_vk_target *t) { return quantize_once(t, 1); }

int ml_vk_target_quantize_depth_draw(ml_vk_target *t) { return quantize_once(t, 2); }

int ml_vk_target_quantize_depth_input(ml_vk_target *t) { return quantize_once(t, 3); }
