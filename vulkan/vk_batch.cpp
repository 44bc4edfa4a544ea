// Command batches, the batch ring, retire lists, lending barriers, the
// external release, the staging transfers and the GPU timing statistics.
#include "vulkan/vk_batch.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/vk_color_pack.h"
#include "vulkan/vk_depth_pack.h"
#include "vulkan/vk_depth_quant.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_image_read.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"
#include "vulkan/vk_texture.h"

namespace {

// The texture module's operations, until a test puts its own in their place.
constexpr ml_vk_batch_peers TEXTURE_PEERS = {ml_vk_texture_destroy, ml_vk_texture_record_image_copy};
// Live table that ml_vk_retire_run and finish_batch_with_copy call through. Either entry may be
// null: a null destroy is skipped, and a null image copy makes a snapshot request fail with
// ML_VK_UNSUPPORTED.
ml_vk_batch_peers s_peers = TEXTURE_PEERS;
// Cached answer of ml_vk_defer_pass: -1 means the environment has not been read yet, otherwise 0
// or 1.
int s_defer_pass = -1;

// Depth and stencil can be touched before or after the fragment shader runs, so a barrier on the
// depth image has to name both test stages; naming one would leave the other unordered.
const VkPipelineStageFlags FRAGMENT_TESTS =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
const VkAccessFlags DS_RW = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
const VkImageAspectFlags DS_ASPECTS = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// Uses the target's own function table when it has one, else the table looked up for its device,
// so helpers work on a target whose vk field is still null.
const ml_vk_fn *fn(const ml_vk_target *t) { return t->vk ? t->vk : ml_vk_fn_of(t->device); }

VkResult wait_fence(ml_vk_target *t, VkFence fence)
{
    // The wait is bounded. A timeout comes back as VK_TIMEOUT, which is not negative, so callers
    // must compare with VK_SUCCESS and not test for a negative result; they treat a timeout like
    // any other failure.
    return fn(t)->WaitForFences(t->device, 1, &fence, VK_TRUE, ML_VK_FENCE_WAIT_NS);
}

// Clears the ring slot's bit in every pipeline slot's use mask.
void clear_ring_bit(ml_vk_target *t, uint32_t slot, int reset_sets)
{
    // ring_mask holds one bit per ring slot: retiring slot 2 clears bit value 4 and leaves the
    // other slots' bits. next_set belongs to the batch being recorded, so retire_slot passes
    // reset_sets 0 to keep it, while retire_batch, which ends the current batch, passes 1.
    for (uint32_t i = 0; i < t->pipeline_count && i < ML_VK_PIPELINE_SLOTS; i++) {
        t->pipelines[i].ring_mask &= ~(1u << slot);
        if (reset_sets)
            t->pipelines[i].next_set = 0;
    }
}

// The batch timing of a retired batch (slot or current): wait time, GPU time,
// the boundary entry's times and the once-a-second report. A failed query read
// is returned.
VkResult batch_timing(ml_vk_target *t, VkQueryPool pool, uint32_t three, int32_t boundary, uint64_t wait_ns)
{
    // Counted before the query read, so the wait is kept in the totals even when the results
    // cannot be had.
    t->timing.wait_ns += wait_ns;
    uint64_t q[3] = {0, 0, 0};
    // Query 0 is written at the batch's start, 2 after its render pass and 1 at its very end.
    // Query 2 is asked for only when it was written, and there is no wait flag, so the batch's
    // fence must have signalled before this call.
    const VkResult r = fn(t)->GetQueryPoolResults(t->device, pool, 0, three ? 3 : 2, sizeof q, q, sizeof(uint64_t),
                                                  VK_QUERY_RESULT_64_BIT);
    if (r != VK_SUCCESS)
        return r;
    const uint64_t gpu = ml_vk_ticks_ns(q[1], q[0], t->timestamp_bits, t->timestamp_period);
    t->timing.batch_gpu_ns += gpu;
    // A boundary of -1 means the batch has no entry, either because it was submitted without
    // profiling or because the boundary table was full; only the target's totals then grow.
    if (boundary >= 0 && boundary < ML_VK_BOUNDARY_KINDS) {
        ml_vk_boundary_stat *b = &t->boundaries[boundary];
        b->wait_ns += wait_ns;
        b->gpu_ns += gpu;
        // From the end of the render pass (query 2) to the end of the batch (query 1): the GPU
        // time of the reads and copies recorded behind the pass.
        if (three)
            b->tail_ns += ml_vk_ticks_ns(q[1], q[2], t->timestamp_bits, t->timestamp_period);
    }
    return VK_SUCCESS;
}

void batch_report_maybe(ml_vk_target *t)
{
    // The first call only starts the window. After that a report is made once at least
    // 1,000,000,000 ns have passed; report_batch_timing itself moves timing_report_ns on, so the
    // window restarts there.
    const uint64_t now = ml_vk_now_ns();
    if (t->timing_report_ns == 0)
        t->timing_report_ns = now;
    else if (now - t->timing_report_ns > 999999999ull)
        report_batch_timing(t, now);
}

// Retires the ring slots in flight, not the current batch.
int retire_ring_slots(ml_vk_target *t)
{
    if (!t->ring_enabled)
        return 0;
    // Starts at 1 so the current slot, whose batch lives in the target's own fields, is passed
    // over. The first failure ends the walk and leaves the slots behind it still busy.
    for (uint32_t k = 1; k < ML_VK_RING_SLOTS; k++) {
        const uint32_t s = (t->ring_index + k) % ML_VK_RING_SLOTS;
        if (t->ring[s].busy) {
            const int r = retire_slot(t, s);
            if (r)
                return r;
        }
    }
    return 0;
}

VkResult timestamp_pool_create(ml_vk_target *t, VkQueryPool *pool)
{
    VkQueryPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = 3;
    const VkResult r = fn(t)->CreateQueryPool(t->device, &info, nullptr, pool);
    // A null handle is what the recording code tests for, so a failed creation simply turns this
    // batch's timestamps off.
    if (r != VK_SUCCESS)
        *pool = VK_NULL_HANDLE;
    return r;
}

// The objects of one batch between the target's current fields and a ring
// slot's record (the same names on both sides), either way.
template <class To, class From> void carry_batch(To *to, const From *from)
{
    // Handles and pointers are copied, not the objects behind them, so after a carry both sides
    // name the same command buffer, fence and retire list. ring_split therefore saves the current
    // batch into its slot first and then loads the next slot over the target's fields.
    to->command_buffer = from->command_buffer;
    to->fence = from->fence;
    to->timestamp_pool = from->timestamp_pool;
    to->geometry_buffer = from->geometry_buffer;
    to->geometry_memory = from->geometry_memory;
    to->geometry_mapped = from->geometry_mapped;
    to->geometry_capacity = from->geometry_capacity;
    to->geometry_coherent = from->geometry_coherent;
    to->retire_items = from->retire_items;
    to->retire_count = from->retire_count;
    to->boundary_kind = from->boundary_kind;
    to->timestamps_complete = from->timestamps_complete;
    to->submit_time = from->submit_time;
}

// A ring split: the submitted batch stays in the current slot, the next slot
// becomes current (a free one, else one that has finished, else the oldest,
// retired first).
int ring_split(ml_vk_target *t)
{
    // Called with the batch already submitted. The batch's objects go into slot k together with a
    // growing sequence number, and submitted is cleared because the target's fields are about to
    // describe a different, empty batch.
    const uint32_t k = t->ring_index;
    ml_vk_batch_slot *cur = &t->ring[k];
    carry_batch(cur, t);
    cur->busy = 1;
    cur->sequence = ++t->ring_sequence;
    t->submitted = 0;
    t->resource_stats[ML_VK_STAT_RING_ROTATIONS]++;

    int r = 0;
    int chosen = -1, oldest = -1;
    for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++) {
        if (s == k)
            continue;
        ml_vk_batch_slot *slot = &t->ring[s];
        // Polling the fence first means that retire_slot's own wait returns at once for this slot.
        // A slot retired here is no longer busy, so the test below can choose it in the same pass.
        if (slot->busy && fn(t)->GetFenceStatus(t->device, slot->fence) == VK_SUCCESS) {
            r = retire_slot(t, s);
            if (r)
                break;
        }
        if (slot->busy) {
            // The lowest sequence number is the earliest submission and so the one likely to
            // finish first: of busy slots with sequences 7 and 5, the one with 5 is kept.
            if (oldest < 0 || slot->sequence < t->ring[oldest].sequence)
                oldest = (int)s;
        } else if (chosen < 0) {
            chosen = (int)s;
        }
    }
    if (r)
        return r;
    // No slot is free, so the split has to block on the oldest batch. With two or more slots every
    // other slot has set either chosen or oldest, so the modulo fallback only matters for a ring
    // of a single slot.
    if (chosen < 0) {
        chosen = oldest >= 0 ? oldest : (int)((k + 1) % ML_VK_RING_SLOTS);
        r = retire_slot(t, (uint32_t)chosen);
        if (r)
            return r;
    }
    ml_vk_batch_slot *next = &t->ring[chosen];
    t->ring_index = (uint32_t)chosen;
    if (t->profiling && !next->timestamp_pool)
        timestamp_pool_create(t, &next->timestamp_pool); // a failure leaves the slot without timings
    // From here the target's fields are the next slot's objects. The counters and cursors below
    // start at zero because that slot's geometry buffer and descriptor sets are no longer in use
    // by the GPU.
    carry_batch(t, next);
    t->batch_draws = 0;
    t->batch_merged = 0;
    t->geometry_cursor = 0;
    t->timestamps_complete = 0;
    for (uint32_t i = 0; i < t->pipeline_count && i < ML_VK_PIPELINE_SLOTS; i++)
        t->pipelines[i].next_set = 0;
    return 0;
}

// Fails the target after a failed end, copy or submission of the open batch.
int close_failed(ml_vk_target *t, int r)
{
    // Failing the target first waits for the queue to go idle, so textures on the retire list are
    // let go only after earlier submissions that might use them have ended.
    ml_vk_target_fail(t);
    ml_vk_retire_run(t->retire_items, &t->retire_count);
    return r;
}

void remove_live_source(ml_vk_target *reader, uint32_t i)
{
    // The last entry fills the hole, so the order changes: with three entries, removing 0 moves
    // entry 2 to 0 and zeroes the old place. A loop that removes must look at the same index
    // again, and i must be below the count.
    reader->live_sources[i] = reader->live_sources[--reader->live_source_count];
    memset(&reader->live_sources[reader->live_source_count], 0, sizeof(ml_vk_live_source));
}

int env_number_default_on(const char *name)
{
    // An unset variable counts as on. A set one is read with atoi, so "0" and text that does not
    // start with a number both turn the switch off.
    const char *v = getenv(name);
    return !v || atoi(v) != 0;
}

} // namespace

void lent_read_barrier(ml_vk_target *t, VkCommandBuffer cb, ml_vk_target *source)
{
    // Recorded in the reader's command buffer, before its render pass begins. It expects the
    // source's colour image in the transfer-source layout, where each finished batch leaves it;
    // finish_batch_with_copy records the opposite change after the reader's pass.
    ml_vk_image_barrier(t, cb, source->color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                            VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// ---- Shared helpers ----------------------------------------------------------------------------------

const ml_vk_batch_peers *ml_vk_batch_peers_get(void) { return &s_peers; }

void ml_vk_batch_peers_set(const ml_vk_batch_peers *peers)
{
    // The table is copied, so the caller's struct need not outlive the call. Null puts the texture
    // module's operations back.
    s_peers = peers ? *peers : TEXTURE_PEERS;
}

uint64_t ml_vk_now_ns(void)
{
    // The monotonic clock does not jump when the wall time is set, so differences of two readings
    // are valid durations.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t ml_vk_ticks_ns(uint64_t later, uint64_t earlier, uint32_t valid_bits, float period)
{
    // The unsigned difference is cut to the valid bits, which corrects one wrap of the counter.
    // With 8 valid bits, earlier 250 and later 5, the masked difference is 11 ticks, or 22 ns at a
    // period of 2. Zero valid bits give 0, and 64 skips the mask because a shift by 64 is
    // undefined.
    uint64_t d = later - earlier;
    if (valid_bits < 64)
        d &= (valid_bits == 0) ? 0 : ((1ull << valid_bits) - 1);
    return (uint64_t)((double)d * (double)period);
}

void ml_vk_target_fail(ml_vk_target *t)
{
    // The flag is set here and nothing in these functions clears it; finish_batch_with_copy then
    // refuses the target. Waiting for the idle queue lets the caller go on to release objects the
    // GPU may have been using.
    t->failed = 1;
    if (t->queue)
        fn(t)->QueueWaitIdle(t->queue);
}

void ml_vk_retire_run(ml_vk_retire_item *items, uint32_t *count)
{
    // Runs only once the GPU has finished with the batch, or after the target has failed and the
    // queue was waited for. Owned textures are destroyed; borrowed ones go back through their
    // release callback, if there is one. Each entry is zeroed and the count ends at 0, so a second
    // run does nothing.
    if (!items || !count)
        return;
    for (uint32_t i = 0; i < *count; i++) {
        ml_vk_retire_item *it = &items[i];
        if (it->texture) {
            if (it->owned) {
                if (s_peers.texture_destroy)
                    s_peers.texture_destroy(it->texture);
            } else if (it->release) {
                it->release(it->user, it->texture);
            }
        }
        memset(it, 0, sizeof *it);
    }
    *count = 0;
}

int ml_vk_defer_pass(void)
{
    // The environment is read on the first call only; a later change to it is seen only after
    // ml_vk_defer_pass_reset.
    if (s_defer_pass < 0)
        s_defer_pass = env_number_default_on("MARLUNE_VULKAN_DEFER_PASS");
    return s_defer_pass;
}

void ml_vk_defer_pass_reset(void) { s_defer_pass = -1; }

void ml_vk_image_barrier(ml_vk_target *t, VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                         VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage, VkAccessFlags src_access,
                         VkAccessFlags dst_access, VkImageLayout from, VkImageLayout to, uint32_t src_family,
                         uint32_t dst_family)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = src_family;
    b.dstQueueFamilyIndex = dst_family;
    b.image = image;
    // One mip level and one layer. For the combined depth-stencil image callers pass both aspects,
    // so depth and stencil change layout together.
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    fn(t)->CmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

void ml_vk_buffer_barrier(ml_vk_target *t, VkCommandBuffer cb, VkBuffer buffer, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage, VkAccessFlags src_access, VkAccessFlags dst_access)
{
    VkBufferMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    // Equal, ignored families mean that no ownership moves between queues; the barrier only orders
    // accesses, over the whole buffer.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.buffer = buffer;
    b.offset = 0;
    b.size = VK_WHOLE_SIZE;
    fn(t)->CmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 1, &b, 0, nullptr);
}

void ml_vk_memory_barrier(ml_vk_target *t, VkCommandBuffer cb, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage, VkAccessFlags src_access, VkAccessFlags dst_access)
{
    VkMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    fn(t)->CmdPipelineBarrier(cb, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

void ml_vk_compute_to_transfer(ml_vk_target *t, VkCommandBuffer cb)
{
    // The pack step reads and writes the staging buffer in a compute shader. Without this barrier
    // at the head of the next command buffer, that batch's transfers could overlap the compute
    // work of the one before. A target with no colour packer has no such work to wait for.
    if (t->color_pack)
        ml_vk_memory_barrier(t, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                             VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

void ml_vk_acquire_barrier(ml_vk_target *t, VkCommandBuffer cb)
{
    // Takes ownership back from the external queue family. Old and new layout are equal, so the
    // outside user must hand the image over in the transfer-source layout. The source access mask
    // is 0 because making the outside writes available belongs to the release on the other side.
    ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_QUEUE_FAMILY_EXTERNAL, t->queue_family);
}

int ml_vk_begin_main(ml_vk_target *t, int latch_release)
{
    const ml_vk_fn *vk = fn(t);
    // The command buffer and fence are reused, and Vulkan forbids resetting either while a
    // submission is pending, so callers retire the current batch first. Any failure here fails the
    // whole target.
    VkResult r = vk->ResetCommandBuffer(t->command_buffer, 0);
    if (r == VK_SUCCESS)
        r = vk->ResetFences(t->device, 1, &t->fence);
    if (r == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        r = vk->BeginCommandBuffer(t->command_buffer, &begin);
    }
    if (r != VK_SUCCESS) {
        ml_vk_target_fail(t);
        return (int)r;
    }
    ml_vk_compute_to_transfer(t, t->command_buffer);
    if (latch_release) {
        // Remembers whether this very command buffer holds the acquire barrier.
        // finish_batch_with_copy looks at this latch and not at released, so ownership is claimed
        // only by a batch that really recorded the acquisition. Callers that do not touch the
        // colour image pass 0.
        t->acquire_recorded = t->released;
        if (t->acquire_recorded)
            ml_vk_acquire_barrier(t, t->command_buffer);
    }
    return 0;
}

VkResult ml_vk_submit(ml_vk_target *t, VkCommandBuffer cb, VkFence fence)
{
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    return fn(t)->QueueSubmit(t->queue, 1, &submit, fence);
}

int ml_vk_submit_main_wait(ml_vk_target *t)
{
    // Synchronous use of the main command buffer: it returns only when the GPU is done or the
    // bounded wait gives up, and submitted is left alone because nothing stays in flight on
    // success.
    VkResult r = fn(t)->EndCommandBuffer(t->command_buffer);
    if (r == VK_SUCCESS)
        r = ml_vk_submit(t, t->command_buffer, t->fence);
    if (r == VK_SUCCESS)
        r = wait_fence(t, t->fence);
    if (r != VK_SUCCESS)
        ml_vk_target_fail(t);
    return (int)r;
}

void ml_vk_begin_pass(ml_vk_target *t, uint32_t flags, const VkClearValue *values)
{
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    // A clearing pass needs both a mask and values; otherwise the pass that loads the old contents
    // is used. The low three bits of the mask pick the pass.
    begin.renderPass = (flags && values) ? t->clear_passes[flags & 7] : t->load_pass;
    begin.framebuffer = ml_vk_target_framebuffer(t);
    begin.renderArea = {{0, 0}, {t->width, t->height}};
    if (flags && values) {
        // Vulkan indexes clear values by attachment number, so both are given even when the mask
        // clears only one of them.
        begin.clearValueCount = 2;
        begin.pClearValues = values;
    }
    fn(t)->CmdBeginRenderPass(t->command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
}

int ml_vk_boundary_index(ml_vk_target *t, const char *reason, uint32_t read_kind)
{
    for (int i = 0; i < ML_VK_BOUNDARY_KINDS; i++) {
        ml_vk_boundary_stat *b = &t->boundaries[i];
        // Entries fill from the front, so the first empty one proves that the pair is not in the
        // table yet, and it is claimed. The pointer is kept, not the text, so the reason string
        // must live as long as the target. A full table gives -1 and the batch goes uncounted by
        // reason.
        if (!b->reason) {
            b->reason = reason;
            b->read_kind = read_kind;
            return i;
        }
        if (b->read_kind == read_kind && reason && strcmp(b->reason, reason) == 0)
            return i;
    }
    return -1;
}

// ---- Retiring ------------------------------------------------------------------------------------------

int retire_slot(ml_vk_target *t, uint32_t k)
{
    // Retires a batch that has been rotated out of the target's fields, working only on the slot's
    // record. The fence wait comes first: the query results, the set bits and the retire list may
    // be touched only once the GPU has finished.
    ml_vk_batch_slot *slot = &t->ring[k];
    const uint64_t start = t->profiling ? ml_vk_now_ns() : 0;
    const VkResult r = wait_fence(t, slot->fence);
    if (r != VK_SUCCESS) {
        ml_vk_target_fail(t);
        // The slot is given up even on failure, so later walks of the ring do not wait on this
        // fence again.
        slot->busy = 0;
        ml_vk_retire_run(slot->retire_items, &slot->retire_count);
        return (int)r;
    }
    draw_timing_collect(t, k);
    if (slot->timestamp_pool && t->profiling) {
        // Unlike in retire_batch the answer is dropped here: a batch that has finished but whose
        // timings cannot be read still counts as retired.
        batch_timing(t, slot->timestamp_pool, slot->timestamps_complete, slot->boundary_kind, ml_vk_now_ns() - start);
        batch_report_maybe(t);
    }
    clear_ring_bit(t, k, 0);
    ml_vk_retire_run(slot->retire_items, &slot->retire_count);
    slot->busy = 0;
    return 0;
}

int retire_batch(ml_vk_target *t)
{
    // Retires the batch held in the target's own fields. It must have been submitted, since its
    // fence is waited on without a check; retire_in_flight makes that check.
    const uint64_t start = t->profiling ? ml_vk_now_ns() : 0;
    int r = (int)wait_fence(t, t->fence);
    // This target's depth comes from a copy recorded in the source's batch, so that batch is
    // retired as well. Retiring it clears this target's depth_source through the link below, which
    // ends the relation on both sides.
    if (r == 0 && t->depth_source)
        r = retire_in_flight(t->depth_source);
    if (r == 0 && t->depth_dependent) {
        // The copy into the dependent has finished with this batch, so both ends of the link are
        // cut together; leaving one would keep a pointer to a target that may go away.
        t->depth_dependent->depth_source = nullptr;
        t->depth_dependent = nullptr;
    }
    if (r == 0) {
        draw_timing_collect(t, t->ring_index);
        if (t->timestamp_pool && t->profiling)
            r = (int)batch_timing(t, t->timestamp_pool, t->timestamps_complete, t->boundary_kind,
                                  ml_vk_now_ns() - start);
    }
    if (r != 0) {
        ml_vk_target_fail(t);
        t->submitted = 0;
        t->lazy_submitted = 0;
        t->batch_draws = 0;
        // The depth copy for the dependent cannot be relied on to have happened, so the dependent
        // fails too, and the link is cut on both sides.
        if (t->depth_dependent) {
            t->depth_dependent->failed = 1;
            t->depth_dependent->depth_source = nullptr;
            t->depth_dependent = nullptr;
        }
        ml_vk_retire_run(t->retire_items, &t->retire_count);
        return r;
    }
    // Later calls then skip their own wait on upload_fence, both in map_readback and in the path
    // for an empty batch.
    t->upload_pending = 0;
    t->batch_draws = 0;
    t->batch_merged = 0;
    t->geometry_cursor = 0;
    // Here next_set is reset as well, because the slot stays current and its next batch starts
    // handing out descriptor sets from the beginning.
    clear_ring_bit(t, t->ring_index, 1);
    const uint64_t retire_start = t->profiling ? ml_vk_now_ns() : 0;
    ml_vk_retire_run(t->retire_items, &t->retire_count);
    if (t->profiling) {
        const uint64_t now = ml_vk_now_ns();
        t->timing.retire_ns += now - retire_start;
        // Finish time runs from the submission to the end of the retire list, so it includes the
        // fence wait and the retire time that are also reported by themselves.
        if (t->submit_time)
            t->timing.finish_ns += now - t->submit_time;
        batch_report_maybe(t);
    }
    t->submitted = 0;
    t->lazy_submitted = 0;
    return 0;
}

int retire_in_flight(ml_vk_target *t)
{
    // Rotated batches were submitted before the current one, so they are retired first. A batch
    // still being recorded is left open: only a submitted one is retired.
    const int r = retire_ring_slots(t);
    if (r)
        return r;
    return t->submitted ? retire_batch(t) : 0;
}

int settle(ml_vk_target *t)
{
    // Waits only if another target depends on this one's depth copy or the batch was submitted
    // early by live_release; in other cases it costs nothing and leaves the ring running.
    if (t->depth_dependent || t->lazy_submitted)
        return retire_in_flight(t);
    return 0;
}

// ---- Batches ---------------------------------------------------------------------------------------------

void close_draw(ml_vk_target *t)
{
    // The draw is recorded only now because draws may have been merged into it while it was open.
    // Views and merged draws become instances: 2 views and 3 merged draws give 6 instances.
    ml_vk_record_state *o = &t->record;
    o->open = 0;
    fn(t)->CmdDrawIndexed(t->command_buffer, o->index_count, o->views * o->merged, 0, 0, 0);
    const uint32_t s = t->ring_index;
    VkQueryPool pool = t->draw_timing_pools[s];
    // Query 0 is the batch's start, so draw n writes query n. Once the pool is nearly full,
    // further draws are still recorded but get no mark and are missing from the statistics.
    if (pool && t->draw_timing_counts[s] < ML_VK_DRAW_TIMING_QUERIES - 2) {
        const uint32_t n = ++t->draw_timing_counts[s];
        t->draw_marks[s][n].kind = (uint8_t)o->kind;
        // Counts the indices of all merged draws but not of the views: 36 indices merged 3 times
        // are stored as 108, whether for one view or two.
        t->draw_marks[s][n].index_count = (int32_t)(o->index_count * o->merged);
        fn(t)->CmdWriteTimestamp(t->command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, n);
    }
}

int begin_batch_clear(ml_vk_target *t, uint32_t flags, const VkClearValue *values)
{
    const ml_vk_fn *vk = fn(t);
    // The flag is cleared before the draw is closed and also on a failed target, where the pending
    // draw is dropped without being recorded.
    if (t->record.open) {
        t->record.open = 0;
        if (!t->failed)
            close_draw(t);
    }
    // A batch still pending (submitted and not retired, lazily or by a split
    // that could not rotate) is retired before its command buffer and fence
    // are used again.
    if (t->depth_dependent || t->lazy_submitted || t->submitted) {
        const int r = retire_in_flight(t);
        if (r) {
            t->failed = 1;
            return r;
        }
    }
    // The batch is already open. Flags and values are not looked at here, so a clear through the
    // render pass is possible only at a batch's start. A pass put off earlier begins now with its
    // stored clear values.
    if (t->batch_draws > 0) {
        if (t->pass_deferred) {
            ml_vk_begin_pass(t, t->pass_clear_mask, t->clear_values);
            t->pass_deferred = 0;
        }
        return 0;
    }
    if (!t->load_pass) {
        const VkResult pr = ml_vk_target_passes_create(t);
        if (pr != VK_SUCCESS)
            return (int)pr;
    }
    // This target is about to be drawn to, so a reader still sampling its colour image must submit
    // and give the image back first.
    live_release(t);
    // Entries whose barrier is marked recorded belong to an earlier command buffer and are
    // dropped; those still waiting for a barrier stay for this batch. The index stands still after
    // a removal because another entry has moved into its place.
    for (uint32_t i = 0; i < t->live_source_count;) {
        if (t->live_sources[i].barrier_recorded) {
            ml_vk_target *src = t->live_sources[i].source;
            if (src && src->live_reader == t)
                src->live_reader = nullptr;
            remove_live_source(t, i);
        } else {
            i++;
        }
    }
    // A newly begun command buffer has no bound state. Without forgetting these, the draw code
    // could skip a bind or a dynamic state that this command buffer has never received.
    t->record.bound_pipeline = VK_NULL_HANDLE;
    t->record.pushed_layout = VK_NULL_HANDLE;
    t->record.blend_valid = 0;
    t->record.stencil_valid = 0;

    const int r = ml_vk_begin_main(t, 1);
    if (r)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    // Lent images must change layout before the pass begins, since a layout change for an image
    // that is not an attachment is not allowed inside a render pass. The mark tells
    // finish_batch_with_copy which sources to give back.
    for (uint32_t i = 0; i < t->live_source_count; i++)
        if (!t->live_sources[i].barrier_recorded) {
            lent_read_barrier(t, cb, t->live_sources[i].source);
            t->live_sources[i].barrier_recorded = 1;
        }
    // Query resets are not allowed inside a render pass either, so they are recorded here.
    // Clearing timestamps_complete keeps query 2 from being read before finish_batch_with_copy
    // writes it.
    if (t->timestamp_pool) {
        vk->CmdResetQueryPool(cb, t->timestamp_pool, 0, 3);
        t->timestamps_complete = 0;
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, t->timestamp_pool, 0);
    }
    // Each ring slot has its own pool, so a new batch can reset its queries while older batches'
    // results are still waiting to be collected.
    if (VkQueryPool pool = t->draw_timing_pools[t->ring_index]) {
        vk->CmdResetQueryPool(cb, pool, 0, ML_VK_DRAW_TIMING_QUERIES);
        t->draw_timing_counts[t->ring_index] = 0;
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 0);
    }
    t->batch_start_time = t->profiling ? ml_vk_now_ns() : 0;
    const VkPipelineStageFlags attach =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | FRAGMENT_TESTS;
    // The old layout comes from color_image_layout, the host's record of where the last submission
    // left the image. Depth, by contrast, returns to the attachment layout after each transfer, so
    // its barrier only orders accesses.
    ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT | FRAGMENT_TESTS, attach, VK_ACCESS_TRANSFER_READ_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        (VkImageLayout)t->color_image_layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS, VK_PIPELINE_STAGE_TRANSFER_BIT | FRAGMENT_TESTS, attach,
                        DS_RW, DS_RW, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    // With deferral on, the barriers are recorded but the pass is not begun. The values are copied
    // because the caller's array need not live on. Either the next begin_batch_clear with draws
    // counted or finish_batch_with_copy begins the pass, so the clear is not lost.
    if (values && (flags & 7) && ml_vk_defer_pass()) {
        t->pass_clear_mask = flags & 7;
        t->clear_values[0] = values[0];
        t->clear_values[1] = values[1];
        t->pass_deferred = 1;
        return 0;
    }
    ml_vk_begin_pass(t, values ? (flags & 7) : 0, values);
    return 0;
}

int finish_batch_with_copy(ml_vk_target *t, uint32_t kind, const char *reason, ml_vk_target *depth_dst,
                           ml_vk_texture *snapshot, int split)
{
    // Ends the open batch in a fixed order: close the draw, end the pass, give lent images back,
    // record reads and copies, submit, then wait or rotate. With split set it returns without
    // waiting for this batch, though a full ring may make it wait for an older one.
    if (!t || t->failed)
        return ML_VK_BAD;
    const ml_vk_fn *vk = fn(t);
    if (t->record.open)
        close_draw(t);
    live_release(t);
    // Nothing is open for recording, only a submitted batch. It is retired, and the read, copy or
    // snapshot asked for is not recorded.
    if (t->submitted)
        return t->ring_enabled ? retire_in_flight(t) : retire_batch(t);
    // An empty batch has nothing to submit, so the call only waits for older work: ring slots, the
    // source of this target's depth and a pending upload. Reads and copies are not recorded on
    // this path either.
    if (t->batch_draws == 0) {
        int r = retire_ring_slots(t);
        if (r)
            return r;
        if (t->depth_source) {
            r = retire_in_flight(t->depth_source);
            if (r)
                return r;
        }
        if (t->upload_pending) {
            const VkResult w = wait_fence(t, t->upload_fence);
            if (w != VK_SUCCESS) {
                t->failed = 1;
                return (int)w;
            }
            t->upload_pending = 0;
        }
        return 0;
    }

    VkCommandBuffer cb = t->command_buffer;
    const uint64_t close_start = t->profiling ? ml_vk_now_ns() : 0;
    // A deferred clear with no draw behind it still has to reach the images, so the pass is begun
    // just to be ended again.
    if (t->pass_deferred) {
        ml_vk_begin_pass(t, t->pass_clear_mask, t->clear_values);
        t->pass_deferred = 0;
    }
    vk->CmdEndRenderPass(cb);
    for (uint32_t i = 0; i < t->live_source_count;) {
        if (!t->live_sources[i].barrier_recorded) {
            i++;
            continue;
        }
        ml_vk_target *src = t->live_sources[i].source;
        // Puts the lent image back in the transfer-source layout its owner expects. The source
        // access is 0 because the reader only sampled the image and left no writes to make
        // available.
        ml_vk_image_barrier(t, cb, src->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                            VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        if (src->live_reader == t)
            src->live_reader = nullptr;
        // Remove keeping the order of the others.
        memmove(&t->live_sources[i], &t->live_sources[i + 1],
                (t->live_source_count - i - 1) * sizeof(ml_vk_live_source));
        t->live_source_count--;
        memset(&t->live_sources[t->live_source_count], 0, sizeof(ml_vk_live_source));
    }
    if (t->timestamp_pool) {
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, t->timestamp_pool, 2);
        t->timestamps_complete = 1;
    }
    // Reads, snapshots and lending all start from the transfer-source layout, so the colour image
    // is brought there once, before any of them is recorded.
    ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (kind == ML_VK_READ_DEPTH || kind == ML_VK_READ_BOTH) {
        // An answer of 1 means that one compute pass has read depth and colour together. With 0
        // the staging buffer holds the depth, so colour needs its own read into the paired buffer.
        const int combined = record_depth_transfer(t, cb, 0, kind == ML_VK_READ_BOTH);
        if (combined == 0 && kind == ML_VK_READ_BOTH)
            record_color_read(t, 1);
    } else if (kind == ML_VK_READ_COLOR) {
        record_color_read(t, 0);
    }
    if (depth_dst)
        record_depth_copy(cb, t, depth_dst);
    if (snapshot) {
        const int r = s_peers.texture_record_image_copy
                          ? s_peers.texture_record_image_copy(snapshot, t->device, t->queue, cb, t->color_image,
                                                              t->width, t->height)
                          : ML_VK_UNSUPPORTED;
        // The command buffer is left unsubmitted, so none of the reads and copies recorded before
        // this point takes place and the target fails.
        if (r)
            return close_failed(t, r);
    }
    if (t->timestamp_pool)
        vk->CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, t->timestamp_pool, 1);
    VkResult r = vk->EndCommandBuffer(cb);
    if (r != VK_SUCCESS)
        return close_failed(t, (int)r);
    // Ownership is claimed only after the command buffer has ended without error and just before
    // it is submitted; the callback therefore runs before the GPU sees the acquire barrier.
    if (t->acquire_recorded) {
        if (t->claim_callback)
            t->claim_callback(t->claim_user, t);
        t->released = 0;
        t->acquire_recorded = 0;
    }
    const uint64_t submit_start = t->profiling ? ml_vk_now_ns() : 0;
    r = ml_vk_submit(t, cb, t->fence);
    if (r != VK_SUCCESS)
        return close_failed(t, (int)r);

    // Reset for each batch, so a batch submitted without profiling does not charge its costs to
    // the previous batch's boundary.
    t->boundary_kind = -1;
    if (t->profiling) {
        const uint64_t now = ml_vk_now_ns();
        t->timing.submit_ns += now - submit_start;
        t->timing.batch_record_ns += submit_start - close_start;
        t->boundary_kind = ml_vk_boundary_index(t, reason, kind);
        if (t->boundary_kind >= 0)
            t->boundaries[t->boundary_kind].count++;
    }
    t->submitted = 1;
    t->submit_time = ml_vk_now_ns();
    t->timing.batch_submits++;
    t->resource_stats[ML_VK_STAT_BATCH_SUBMITS]++;
    if (depth_dst)
        t->resource_stats[ML_VK_STAT_DEPTH_COPIES_QUEUED]++;
    if (snapshot)
        t->resource_stats[ML_VK_STAT_SNAPSHOT_COPIES]++;
    if (kind == ML_VK_READ_DEPTH || kind == ML_VK_READ_BOTH)
        t->resource_stats[ML_VK_STAT_DEPTH_READS_COMBINED]++;
    if (kind == ML_VK_READ_COLOR || kind == ML_VK_READ_BOTH)
        t->resource_stats[ML_VK_STAT_COLOR_READS_COMBINED]++;
    // Matches the barrier recorded above; begin_batch_clear uses it as the old layout of the next
    // batch.
    t->color_image_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;

    // Without a ring the batch stays in the target's fields with submitted set, and the next
    // begin_batch_clear waits for it before reusing the command buffer.
    if (split && !t->ring_enabled)
        return 0;
    // Only a plain split rotates. A batch with a read or a depth copy stays current, so that
    // whoever needs the result can retire it through the target's own fence.
    if (split && kind == ML_VK_READ_NONE && !depth_dst)
        return ring_split(t);
    if (split)
        return 0;
    return retire_in_flight(t);
}

void live_release(ml_vk_target *t)
{
    // Ends the loan of this target's colour image to its reader. The reader's open batch is
    // submitted if it samples the image, because only the end of that batch restores the layout.
    ml_vk_target *reader = t->live_reader;
    if (!reader)
        return;
    int found = -1;
    for (uint32_t i = 0; i < reader->live_source_count; i++)
        if (reader->live_sources[i].source == t) {
            found = (int)i;
            break;
        }
    // The reader samples the image if its entry has a recorded barrier. An empty table is treated
    // as sampling too, which at worst submits a batch early.
    const int samples = reader->live_source_count == 0 || (found >= 0 && reader->live_sources[found].barrier_recorded);
    if (samples && !reader->failed && reader->batch_draws > 0 && !reader->submitted) {
        // A split, so the reader need not wait for its own batch. If the ring rotated, submitted
        // is 0 again and nothing is marked; otherwise lazy_submitted tells settle that a batch is
        // waiting to be retired.
        if (finish_batch_with_copy(reader, ML_VK_READ_NONE, "lent_image_released", nullptr, nullptr, 1) == 0)
            reader->lazy_submitted = reader->submitted;
        // A successful finish removes the entry and clears live_reader itself, so nothing is left
        // to do. If not, the table may have changed, and the index found before has to be looked
        // up again.
        if (t->live_reader != reader)
            return;
        found = -1;
        for (uint32_t i = 0; i < reader->live_source_count; i++)
            if (reader->live_sources[i].source == t) {
                found = (int)i;
                break;
            }
    }
    // Also from a failed reader: its table must not keep a source that may
    // be destroyed next.
    if (found >= 0)
        remove_live_source(reader, (uint32_t)found);
    t->live_reader = nullptr;
}

int ml_vk_side_submission(ml_vk_target *t, VkCommandBuffer *cb, VkFence *fence, int signaled)
{
    const ml_vk_fn *vk = fn(t);
    VkResult r = VK_SUCCESS;
    // Creates only what is missing, so the pair is made once and reused by later calls. A failed
    // creation leaves a null handle and the next call tries again.
    if (!*cb) {
        VkCommandBufferAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = t->command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        r = vk->AllocateCommandBuffers(t->device, &alloc, cb);
        if (r != VK_SUCCESS)
            *cb = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS && !*fence) {
        VkFenceCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // A fence created signalled lets a caller that waits before each use pass straight through
        // the first time.
        fi.flags = signaled ? VK_FENCE_CREATE_SIGNALED_BIT : 0;
        r = vk->CreateFence(t->device, &fi, nullptr, fence);
        if (r != VK_SUCCESS)
            *fence = VK_NULL_HANDLE;
    }
    return (int)r;
}

int reclaim_now(ml_vk_target *t)
{
    const ml_vk_fn *vk = fn(t);
    // Takes the colour image back from the external queue family without opening a batch. The
    // previous reclaim is waited for before its command buffer is reused; the new one is not
    // waited for after submission.
    VkResult r = (VkResult)ml_vk_side_submission(t, &t->reclaim_command_buffer, &t->reclaim_fence, 1);
    if (r == VK_SUCCESS)
        r = wait_fence(t, t->reclaim_fence);
    if (r == VK_SUCCESS)
        r = vk->ResetFences(t->device, 1, &t->reclaim_fence);
    if (r == VK_SUCCESS)
        r = vk->ResetCommandBuffer(t->reclaim_command_buffer, 0);
    if (r == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        r = vk->BeginCommandBuffer(t->reclaim_command_buffer, &begin);
    }
    if (r == VK_SUCCESS) {
        ml_vk_acquire_barrier(t, t->reclaim_command_buffer);
        r = vk->EndCommandBuffer(t->reclaim_command_buffer);
    }
    if (r == VK_SUCCESS) {
        // The same order as in finish_batch_with_copy: claim, clear both flags, then submit. With
        // released cleared, the next batch does not record a second acquire barrier.
        if (t->claim_callback)
            t->claim_callback(t->claim_user, t);
        t->released = 0;
        t->acquire_recorded = 0;
        r = ml_vk_submit(t, t->reclaim_command_buffer, t->reclaim_fence);
    }
    if (r != VK_SUCCESS) {
        t->failed = 1;
        return (int)r;
    }
    return 0;
}

// ---- Staging and transfers ---------------------------------------------------------------------------------

void ml_vk_atom_range(uint64_t offset, uint64_t length, uint64_t atom, uint64_t buffer_size, VkDeviceSize *start,
                      VkDeviceSize *size)
{
    // Mapped ranges must start and end on multiples of the atom, or run to the end. With atom 64,
    // offset 100 and length 50 the start falls to 64 and the end rises from 150 to 192, giving
    // size 128. In a buffer of 180 bytes, 192 is past the end, so the whole-size value is used; it
    // also covers a rounding that overflows.
    if (atom == 0)
        atom = 1;
    const uint64_t s = offset / atom * atom;
    const uint64_t end = offset + length;
    const uint64_t rounded = (end + atom - 1) / atom * atom;
    *start = s;
    *size = (rounded > buffer_size || rounded < end) ? VK_WHOLE_SIZE : rounded - s;
}

int maintain_staging(ml_vk_target *t, int paired, int flush, uint64_t offset, uint64_t length)
{
    const uint64_t size = paired ? t->paired_size : t->staging_size;
    // Subtracting after the first test keeps the check right for huge values, where offset +
    // length could wrap round and seem to fit.
    if (offset > size || length > size - offset)
        return ML_VK_BAD;
    // Coherent memory needs neither a flush nor an invalidate, so only the skip is counted.
    if (paired ? t->paired_coherent : t->staging_coherent) {
        t->resource_stats[ML_VK_STAT_COHERENT_SKIPS]++;
        return 0;
    }
    VkMappedMemoryRange range = {};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = paired ? t->paired_memory : t->staging_memory;
    ml_vk_atom_range(offset, length, t->atom_size, size, &range.offset, &range.size);
    // A whole-size range has no byte count of its own, so the bytes from its start to the buffer's
    // end are counted.
    t->resource_stats[ML_VK_STAT_MAINTAINED_BYTES] += range.size == VK_WHOLE_SIZE ? size - range.offset : range.size;
    const ml_vk_fn *vk = fn(t);
    return (int)(flush ? vk->FlushMappedMemoryRanges(t->device, 1, &range)
                       : vk->InvalidateMappedMemoryRanges(t->device, 1, &range));
}

int map_readback(ml_vk_target *t, int paired, void **out)
{
    // The upload may still be reading the memory the caller is about to use, so its fence is
    // waited for before a pointer is handed out.
    if (t->upload_pending) {
        const uint64_t start = t->profiling ? ml_vk_now_ns() : 0;
        const VkResult r = wait_fence(t, t->upload_fence);
        if (t->profiling)
            t->timing.upload_wait_ns += ml_vk_now_ns() - start;
        if (r != VK_SUCCESS) {
            t->failed = 1;
            return (int)r;
        }
        t->upload_pending = 0;
    }
    // Each buffer is mapped once and the pointer kept; later calls return the same one. A failed
    // mapping stores null, so the next call tries again.
    void **mapped = paired ? &t->paired_mapped : &t->staging_mapped;
    if (!*mapped) {
        const VkResult r = fn(t)->MapMemory(t->device, paired ? t->paired_memory : t->staging_memory, 0,
                                            VK_WHOLE_SIZE, 0, mapped);
        if (r != VK_SUCCESS) {
            *mapped = nullptr;
            return (int)r;
        }
    }
    *out = *mapped;
    return 0;
}

VkBufferImageCopy ml_vk_color_region(const ml_vk_target *t, uint64_t offset)
{
    VkBufferImageCopy region = {};
    region.bufferOffset = offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t->width, t->height, 1};
    return region;
}

int ensure_paired_color(ml_vk_target *t)
{
    // Created on first need, at twice the colour size like the range the pack shaders use. Cached
    // host memory is preferred because the CPU reads this buffer, but any host-visible memory will
    // do.
    if (t->paired_buffer)
        return 0;
    VkMemoryPropertyFlags flags = 0;
    const VkResult r = ml_vk_buffer_create(
        t->physical_device, t->device, 2 * t->color_bytes,
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
        &t->paired_buffer, &t->paired_memory, &flags, &t->paired_size);
    if (r != VK_SUCCESS) {
        const ml_vk_fn *vk = fn(t);
        // The helper may have made the buffer and then failed on its memory, so each part is
        // released if present and the fields return to their empty state.
        if (t->paired_buffer)
            vk->DestroyBuffer(t->device, t->paired_buffer, nullptr);
        if (t->paired_memory)
            vk->FreeMemory(t->device, t->paired_memory, nullptr);
        t->paired_buffer = VK_NULL_HANDLE;
        t->paired_memory = VK_NULL_HANDLE;
        t->paired_size = 0;
        return (int)r;
    }
    t->paired_coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? 1 : 0;
    // Treating coherent memory as not coherent makes maintain_staging issue its flushes and
    // invalidates, so that path can be exercised on devices that do not need it.
    const char *force = getenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE");
    if (force && atoi(force) != 0)
        t->paired_coherent = 0;
    return 0;
}

void record_color_read(ml_vk_target *t, int paired)
{
    VkCommandBuffer cb = t->command_buffer;
    const ml_vk_fn *vk = fn(t);
    VkBuffer buffer = paired ? t->paired_buffer : t->staging_buffer;
    ml_vk_image_read *reader = paired ? t->color_read_paired : t->color_read;
    // A layout other than 0 with a reader at hand takes the direct way: a compute shader samples
    // the image and writes the arranged pixels straight to the buffer, with no copy in between.
    // The image is put back in the transfer-source layout, since further copies in the batch rely
    // on it.
    if (t->color_layout != 0 && reader) {
        ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                            VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        ml_vk_image_read_record(reader, cb, t->width, t->height, t->color_layout == 2);
        ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        t->resource_stats[ML_VK_STAT_DIRECT_COLOR_READS]++;
        return;
    }
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t->width, t->height, 1};
    // The other way copies the image in plain rows and then, for a layout other than 0, lets the
    // packer rearrange the buffer in place.
    vk->CmdCopyImageToBuffer(cb, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    ml_vk_color_pack *pack = paired ? t->color_pack_paired : t->color_pack;
    if (t->color_layout != 0 && pack)
        ml_vk_color_pack_record(pack, cb, t->width, t->height, 0, t->color_layout == 2);
    // A fence alone does not make GPU writes visible to the CPU; this barrier does that for the
    // copy.
    ml_vk_buffer_barrier(t, cb, buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    t->resource_stats[ML_VK_STAT_COLOR_READS]++;
}

int record_depth_transfer(ml_vk_target *t, VkCommandBuffer cb, int upload, int with_color)
{
    const ml_vk_fn *vk = fn(t);
    // Read once, so that all the steps recorded below agree even if the switch changes meanwhile.
    const int packing = t->depth_packed_transfer.load(std::memory_order_acquire) != 0;
    t->resource_stats[ML_VK_STAT_DEPTH_TRANSFERS]++;
    // Reading packed depth directly: the shader samples the image in a read-only layout, and the
    // image returns to the attachment layout afterwards. The answer is 1 only if the colour was
    // read by the same pass, which tells the caller to leave out its own colour read.
    if (!upload && packing && t->depth_read) {
        int result = 0;
        ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS, FRAGMENT_TESTS, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            DS_RW, VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                            VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
        if (with_color && t->color_layout != 0 && t->depth_color_read) {
            ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                                VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            ml_vk_image_read_record_pair(t->depth_color_read, cb, t->width, t->height, t->morton_depth,
                                         t->color_layout == 2);
            ml_vk_image_barrier(t, cb, t->color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            t->resource_stats[ML_VK_STAT_DIRECT_PAIRED_READS]++;
            result = 1;
        } else {
            ml_vk_image_read_record(t->depth_read, cb, t->width, t->height, t->morton_depth);
        }
        ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, FRAGMENT_TESTS,
                            VK_ACCESS_SHADER_READ_BIT, DS_RW, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        t->resource_stats[ML_VK_STAT_DIRECT_DEPTH_READS]++;
        return result;
    }
    const int d24 = t->depth_format == VK_FORMAT_D24_UNORM_S8_UINT;
    // Orders the copy below after earlier compute work of the packer on the same staging buffer.
    if (t->depth_pack)
        ml_vk_buffer_barrier(t, cb, t->staging_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                             VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    // On upload the buffer holds packed values, so they are unpacked before the copy to the image;
    // on a read the packing comes after the copy. Swapping either order would copy data in the
    // wrong form.
    if (upload && packing && t->depth_pack)
        ml_vk_depth_pack_record(t->depth_pack, cb, t->width, t->height, 1, t->morton_depth, d24);
    const VkAccessFlags access = upload ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_TRANSFER_READ_BIT;
    const VkImageLayout layout = upload ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS, FRAGMENT_TESTS, VK_PIPELINE_STAGE_TRANSFER_BIT, DS_RW,
                        access, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, layout);
    // Vulkan copies one aspect per region, so depth and stencil lie in separate planes. Depth
    // starts at 0 and stencil at color_bytes, four bytes per pixel: for 640 by 480 that is offset
    // 1,228,800, just behind the depth plane.
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    regions[0].imageExtent = {t->width, t->height, 1};
    regions[1] = regions[0];
    regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    regions[1].bufferOffset = t->color_bytes;
    if (upload)
        vk->CmdCopyBufferToImage(cb, t->staging_buffer, t->depth_image, layout, 2, regions);
    else
        vk->CmdCopyImageToBuffer(cb, t->depth_image, layout, t->staging_buffer, 2, regions);
    ml_vk_image_barrier(t, cb, t->depth_image, DS_ASPECTS, VK_PIPELINE_STAGE_TRANSFER_BIT, FRAGMENT_TESTS, access,
                        DS_RW, layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    // After an upload the CPU has nothing to read, so the host barrier is needed for reads only.
    if (upload)
        return 0;
    if (packing && t->depth_pack)
        ml_vk_depth_pack_record(t->depth_pack, cb, t->width, t->height, 0, t->morton_depth, d24);
    ml_vk_buffer_barrier(t, cb, t->staging_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    return 0;
}

void record_depth_copy(VkCommandBuffer cb, ml_vk_target *src, ml_vk_target *dst)
{
    // Both images are handled in the source's command buffer and must be of one device. The extent
    // is the source's, so the destination must be at least that large, and Vulkan requires the
    // same format for a depth copy. Both images end in the attachment layout, ready for either
    // target's next batch.
    const ml_vk_fn *vk = fn(src);
    ml_vk_image_barrier(src, cb, src->depth_image, DS_ASPECTS, FRAGMENT_TESTS, VK_PIPELINE_STAGE_TRANSFER_BIT, DS_RW,
                        VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    ml_vk_image_barrier(src, cb, dst->depth_image, DS_ASPECTS, FRAGMENT_TESTS, VK_PIPELINE_STAGE_TRANSFER_BIT, DS_RW,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy regions[2] = {};
    regions[0].srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    regions[0].dstSubresource = regions[0].srcSubresource;
    regions[0].extent = {src->width, src->height, 1};
    regions[1] = regions[0];
    regions[1].srcSubresource.aspectMask = regions[1].dstSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    vk->CmdCopyImage(cb, src->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->depth_image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    ml_vk_image_barrier(src, cb, src->depth_image, DS_ASPECTS, VK_PIPELINE_STAGE_TRANSFER_BIT, FRAGMENT_TESTS,
                        VK_ACCESS_TRANSFER_READ_BIT, DS_RW, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    ml_vk_image_barrier(src, cb, dst->depth_image, DS_ASPECTS, VK_PIPELINE_STAGE_TRANSFER_BIT, FRAGMENT_TESTS,
                        VK_ACCESS_TRANSFER_WRITE_BIT, DS_RW, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
}

// ---- The two switches ------------------------------------------------------------------------------------------

int color_layout_switch(ml_vk_target *t, uint32_t layout)
{
    // The open batch was recorded for the old layout, so it is finished first, even if the new
    // layout is then refused.
    int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_color_layout", nullptr, nullptr, 0);
    if (r)
        return r;
    if (layout > 2)
        return ML_VK_UNSUPPORTED;
    // Layout 2 needs power-of-two sides, which have one bit set: 512 & 511 is 0, while 640 & 639
    // is 512 and is refused.
    if (layout == 2 && ((t->width & (t->width - 1)) || (t->height & (t->height - 1))))
        return ML_VK_UNSUPPORTED;
    // Layout 0 needs no shaders, and an existing packer serves both other layouts, so the switch
    // is then only a change of the field.
    if (layout == 0 || t->color_pack) {
        t->color_layout = layout;
        return 0;
    }
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(t->physical_device, &props);
    // The shaders bind twice the colour size as one storage range and are dispatched in groups of
    // 256 pixels, rounded up: 1280 by 720 is 921,600 pixels or 3,600 groups. The sum in the
    // rounding must also fit 32 bits.
    const uint64_t pixels = t->color_bytes / 4;
    if ((uint64_t)props.limits.maxStorageBufferRange < 2 * t->color_bytes || pixels + 255 > 0xFFFFFFFFull ||
        (uint64_t)props.limits.maxComputeWorkGroupCount[0] < (pixels + 255) / 256)
        return ML_VK_UNSUPPORTED;
    r = ensure_paired_color(t);
    if (r == 0)
        r = ml_vk_color_pack_create(t->device, &props.limits, t->pipeline_cache, t->staging_buffer, 2 * t->color_bytes,
                                    &t->color_pack);
    if (r == 0)
        r = ml_vk_color_pack_create(t->device, &props.limits, t->pipeline_cache, t->paired_buffer, 2 * t->color_bytes,
                                    &t->color_pack_paired);
    if (r == 0 && t->direct_color_read)
        r = ml_vk_image_read_create(t->device, &props.limits, t->pipeline_cache, t->staging_buffer, 2 * t->color_bytes,
                                    t->color_image, VK_FORMAT_R8G8B8A8_UNORM, &t->color_read);
    if (r == 0 && t->direct_color_read)
        r = ml_vk_image_read_create(t->device, &props.limits, t->pipeline_cache, t->paired_buffer, 2 * t->color_bytes,
                                    t->color_image, VK_FORMAT_R8G8B8A8_UNORM, &t->color_read_paired);
    // Some of the objects may exist already and others not, so the target is failed; color_layout
    // keeps its old value because it is set only when all are ready.
    if (r) {
        t->failed = 1;
        return r;
    }
    t->color_layout = layout;
    return 0;
}

int depth_quant_switch(ml_vk_target *t, int32_t mode)
{
    if (mode == t->quant_mode)
        return 0;
    // Mode 4 needs render passes built for it. Once passes have been created without input_passes
    // they cannot serve it, so the mode has to be chosen before the first batch creates them.
    if (mode == 4 && t->load_pass && !t->input_passes)
        return ML_VK_BAD;
    if (t->failed || !t->initialised || t->depth_format != VK_FORMAT_D32_SFLOAT_S8_UINT)
        return ML_VK_BAD_FORMAT;
    int r = 0;
    if (mode >= 3) {
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_depth_quantization", nullptr, nullptr, 0);
        if (r)
            return r;
    }
    if (mode == 5) {
        // Mode 5 borrows the checks and the compute object of mode 1. The previous mode is then
        // put back, so a failure in the steps below leaves the target reporting the mode it had.
        const int32_t previous = t->quant_mode;
        r = depth_quant_switch(t, 1);
        if (r)
            return r;
        t->quant_mode = previous;
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, "quantize_depth", nullptr, nullptr, 0);
        if (r)
            return r;
        // Quantizes the depth image's present contents once and waits for it. The release latch is
        // passed as 0 because only the depth image is touched, so a pending acquisition of the
        // colour image stays for the next batch.
        r = ml_vk_begin_main(t, 0);
        if (r)
            return r;
        ml_vk_depth_quant_record(t->quant_compute, t->command_buffer, t->depth_image, t->width, t->height);
        r = ml_vk_submit_main_wait(t);
        if (r)
            return r;
        t->quant_mode = 5;
        return 0;
    }
    if (mode == 3 || mode == 4) {
        if (!t->quant_input) {
            r = ml_vk_depth_quant_create_input(t->device, t->depth_image, t->depth_view, t->width, t->height,
                                               &t->quant_input);
            if (r)
                return r;
        }
        // Must be set before the passes are created; the check at the top relies on it to tell
        // whether existing passes were built for this mode.
        if (mode == 4)
            t->input_passes = 1;
        t->quant_mode = mode;
        return 0;
    }
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(t->physical_device, &props);
    if ((uint64_t)props.limits.maxStorageBufferRange < t->color_bytes)
        return ML_VK_UNSUPPORTED;
    if (mode == 1) {
        // The compute shader works in groups of 64 pixels, rounded up: 640 by 480 is 307,200
        // pixels or 4,800 groups. The device must allow that many groups and 64 invocations in
        // one.
        if ((uint64_t)props.limits.maxComputeWorkGroupCount[0] < (t->color_bytes / 4 + 63) / 64 ||
            props.limits.maxComputeWorkGroupInvocations < 64 || props.limits.maxComputeWorkGroupSize[0] < 64)
            return ML_VK_UNSUPPORTED;
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(t->physical_device, &families, nullptr);
        // At least one element is asked for, because calloc may answer null for zero elements and
        // that would look like a lack of memory.
        VkQueueFamilyProperties *fam = (VkQueueFamilyProperties *)calloc(families ? families : 1, sizeof *fam);
        if (!fam)
            return ML_VK_NO_MEMORY;
        vkGetPhysicalDeviceQueueFamilyProperties(t->physical_device, &families, fam);
        int compute = 0;
        for (uint32_t i = 0; i < families; i++)
            compute |= (fam[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
        free(fam);
        if (!compute)
            return ML_VK_UNSUPPORTED;
    }
    // For the modes below 3 the batch is finished only after the limits have been checked, so a
    // refused mode leaves the open batch as it was.
    r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_depth_quantization", nullptr, nullptr, 0);
    if (r)
        return r;
    // The objects are made on first use and kept, so going back to a mode later costs no creation.
    // The mode is stored only after creation has succeeded.
    if (mode == 2 && !t->quant_draw)
        r = ml_vk_depth_quant_create_draw(t->device, t->staging_buffer, t->color_bytes, t->depth_view, t->width,
                                          t->height, &t->quant_draw);
    if (mode == 1 && !t->quant_compute)
        r = ml_vk_depth_quant_create(t->device, t->staging_buffer, t->color_bytes, &t->quant_compute);
    if (r)
        return r;
    t->quant_mode = mode;
    return 0;
}

// ---- GPU timing ---------------------------------------------------------------------------------------------------

namespace {

struct draw_stat {
    uint64_t gpu_ns, draws, indices;
};
// Indexed by vertex, fragment and view kind, in the order of the name tables below. The totals are
// shared by all targets, so one report covers the draws of every target collected in the window.
draw_stat s_draw_stats[3][4][3];
uint64_t s_draw_stats_start;
const char *const DRAW_VERTEX_NAME[3] = {"fixed", "program", "cpu"};
const char *const DRAW_FRAGMENT_NAME[4] = {"plain", "textured", "combiner", "effect"};
const char *const DRAW_VIEW_NAME[3] = {"guest", "eyes3d", "eyesflat"};

} // namespace

void draw_timing_collect(ml_vk_target *t, uint32_t slot)
{
    // Must run after the slot's fence has signalled, as both retire functions do, because the
    // results are read without waiting. Query 0 plus one query per draw makes n + 1 values.
    VkQueryPool pool = t->draw_timing_pools[slot];
    uint32_t n = t->draw_timing_counts[slot];
    if (!pool || n == 0)
        return;
    uint64_t q[ML_VK_DRAW_TIMING_QUERIES];
    if (fn(t)->GetQueryPoolResults(t->device, pool, 0, n + 1, sizeof q, q, sizeof(uint64_t),
                                   VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        n = 0;
    for (uint32_t i = 1; i <= n; i++) {
        const uint32_t kind = t->draw_marks[slot][i].kind;
        // The kind packs three fields of two bits. For example 22 is view 2, fragment 1 and vertex
        // 1, which prints as program/textured/eyesflat.
        const uint32_t view = kind & 3, fragment = (kind >> 2) & 3, vertex = (kind >> 4) & 3;
        if (view > 2 || vertex > 2)
            continue; // no record for view kind 3
        draw_stat *d = &s_draw_stats[vertex][fragment][view];
        // A draw's cost is the time since the mark before it, so the first draw also carries what
        // the batch did between its start and that draw.
        d->gpu_ns += ml_vk_ticks_ns(q[i], q[i - 1], t->timestamp_bits, t->timestamp_period);
        d->draws++;
        d->indices += (uint64_t)t->draw_marks[slot][i].index_count;
    }
    // Clearing the count keeps the same marks from being added twice if the slot is collected
    // again before its next batch.
    t->draw_timing_counts[slot] = 0;
    const uint64_t now = ml_vk_now_ns();
    if (s_draw_stats_start == 0) {
        s_draw_stats_start = now;
        return;
    }
    if (now - s_draw_stats_start < 2000000000ull)
        return;
    fprintf(stderr, "[Vulkan draw GPU] %.1fs:", (double)(now - s_draw_stats_start) / 1e9);
    for (int v = 0; v < 3; v++)
        for (int f = 0; f < 4; f++)
            for (int w = 0; w < 3; w++) {
                const draw_stat *d = &s_draw_stats[v][f][w];
                if (!d->draws)
                    continue;
                fprintf(stderr, " %s/%s/%s=%llu draws %.1fms (%.1fus, %llu idx/draw)", DRAW_VERTEX_NAME[v],
                        DRAW_FRAGMENT_NAME[f], DRAW_VIEW_NAME[w], (unsigned long long)d->draws,
                        (double)d->gpu_ns / 1e6, (double)d->gpu_ns / 1e3 / (double)d->draws,
                        (unsigned long long)(d->indices / d->draws));
            }
    fprintf(stderr, "\n");
    memset(s_draw_stats, 0, sizeof s_draw_stats);
    s_draw_stats_start = now;
}

uint64_t report_batch_timing(ml_vk_target *t, uint64_t now)
{
    // The running totals are never zeroed for a report; the line prints their growth since the
    // copy taken at the last one. Boundary entries and depth uploads work the other way and are
    // set to zero once printed.
    const ml_vk_target_timing *c = &t->timing, *l = &t->timing_reported;
    auto ms = [](uint64_t a, uint64_t b) { return (double)(a - b) / 1e6; };
    fprintf(stderr,
            "[Vulkan batch GPU] %ux%u draws=%llu (merged %llu) submissions=%llu GPU %.2fms host record %.2fms finish "
            "%.2fms (submit %.2fms wait %.2fms retire %.2fms)\n",
            t->width, t->height, (unsigned long long)(c->batch_draws - l->batch_draws),
            (unsigned long long)(c->merged_draws - l->merged_draws),
            (unsigned long long)(c->batch_submits - l->batch_submits), ms(c->batch_gpu_ns, l->batch_gpu_ns),
            ms(c->batch_record_ns, l->batch_record_ns), ms(c->finish_ns, l->finish_ns), ms(c->submit_ns, l->submit_ns),
            ms(c->wait_ns, l->wait_ns), ms(c->retire_ns, l->retire_ns));
    fprintf(stderr, "[Vulkan batch boundaries] %ux%u:", t->width, t->height);
    for (int i = 0; i < ML_VK_BOUNDARY_KINDS; i++) {
        const ml_vk_boundary_stat *b = &t->boundaries[i];
        if (b->reason && b->count)
            fprintf(stderr, " %s/read%d=%llu", b->reason, (int)b->read_kind, (unsigned long long)b->count);
    }
    for (int i = 0; i < ML_VK_BOUNDARY_KINDS; i++) {
        ml_vk_boundary_stat *b = &t->boundaries[i];
        // An entry with no count is skipped without being cleared, so costs of a batch that was
        // counted in the last window but retired after it stay until the entry is next counted and
        // printed.
        if (!b->reason || !b->count)
            continue;
        fprintf(stderr, "\n[Vulkan boundary costs] %ux%u %s/read%d count=%llu wait_ms=%.3f gpu_ms=%.3f tail_ms=%.3f",
                t->width, t->height, b->reason, (int)b->read_kind, (unsigned long long)b->count,
                (double)b->wait_ns / 1e6, (double)b->gpu_ns / 1e6, (double)b->tail_ns / 1e6);
        // The reason and read kind stay in place, because batches in flight hold the entry's index
        // in boundary_kind.
        b->count = b->wait_ns = b->gpu_ns = b->tail_ns = 0;
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "[Vulkan depth uploads] %ux%u count=%llu inclusive %.2fms own_fence_wait %.2fms\n", t->width,
            t->height, (unsigned long long)t->depth_uploads, (double)t->depth_upload_ns / 1e6,
            (double)t->timing.upload_wait_ns / 1e6);
    t->depth_uploads = 0;
    t->depth_upload_ns = 0;
    // Zeroed before the copy below, so the copy and the running totals agree at the start of the
    // next window.
    t->timing.upload_wait_ns = 0;
    t->timing_reported = t->timing;
    t->timing_report_ns = now;
    return now;
}
