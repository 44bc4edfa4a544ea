/*
 * Passes rendered frames to a consumer through a fixed set of slots guarded by one mutex. A
 * publish claims a slot under the lock, submits the GPU copy or release with the lock dropped,
 * then locks again to make room and append a frame record that carries the copy's fence. The
 * consumer takes the record, waits on that fence, names its own fence when it reads lent eyes, and
 * must release the record before the slot can be claimed again. Lent eyes count as leases on
 * export entries, and the claim ends those leases so that the render side can use the target
 * again.
 */
#include "views/vr_mailbox.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture.h"

namespace {

constexpr uint64_t WAIT_NS = 5000000000ull;       // a copy fence
constexpr uint64_t ROOM_WAIT_NS = 1000000000ull;  // the newer frame's copies when making room
// How long a claim lets the consumer finish on its own, and how long it honours an unsignalled
// consumer fence, both counted from the start of the claim.
constexpr uint64_t CLAIM_PATIENCE_NS = 100000000ull;
constexpr uint64_t FENCE_PATIENCE_NS = 1000000000ull;
// The poll interval of a claim: at most about 400 looks in the 100 ms of patience.
constexpr useconds_t CLAIM_SLEEP_US = 250;
constexpr uint32_t TIMING_WINDOW = 60;

// The recording state of one slot. submitted means the fence belongs to work not yet known here to
// be finished, so the command buffer must not be recorded again before a wait. timed means two
// timestamps were recorded and not collected yet.
struct copy_slot {
    VkCommandBuffer cb;
    VkFence fence;
    uint32_t submitted, timed;
};

// One image of a slot's copy: the target and its place in the shared buffer.
struct copy_part {
    ml_vk_target *target;
    uint64_t offset;
};

int s_zero_copy_said;  // the zero-copy line is printed once per run
// -1 means the environment has not been read; afterwards it is 0 or 1 for all mailboxes.
int s_timing = -1;     // MARLUNE_VULKAN_MAILBOX_TIMING, read once

uint64_t now_ns(void)
{
    // The monotonic clock keeps elapsed times right when the wall clock is changed.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

} // namespace

// The lock guards the queue, the leases and the consumer fences. A claimed slot's command buffer,
// fence and snapshot are used without it, because the claim already reserves the slot for one
// publish.
struct ml_vk_gpu_mailbox {
    pthread_mutex_t lock;
    ml_vk_gpu_queue q;
    ml_vk_texture *snapshot[ML_VK_GPU_SLOTS];
    uint32_t snapshot_width[ML_VK_GPU_SLOTS], snapshot_height[ML_VK_GPU_SLOTS];
    // Handles lent by the consumer, polled but never destroyed here. Both are null when the slot
    // has no lease or no reading was announced.
    VkDevice reader_device[ML_VK_GPU_SLOTS];  // the consumer's fence for the lent eyes, per slot
    VkFence reader_fence[ML_VK_GPU_SLOTS];
    VkBuffer buffers[ML_VK_GPU_SLOTS];
    uint64_t buffer_size;
    VkImage images[ML_VK_GPU_SLOTS];
    uint32_t image_width, image_height;
    VkDevice device;
    VkCommandPool pool;
    ml_vk_gpu_pacing_fn pacing_target, pacing_clock;
    copy_slot copies[ML_VK_GPU_SLOTS];
    // Null when timing is off or unavailable. Slot s owns queries 2s and 2s + 1, so slot 3 uses 6
    // and 7.
    VkQueryPool queries;
    float period;
    double window_ms;
    uint32_t window_count;
    // Runs parallel to q.exports: the same index gives the target id and lease count there and the
    // memory descriptor here. The mailbox owns these descriptors.
    ml_vk_memory_export exports[ML_VK_GPU_EXPORTS];
    uint32_t copy_eyes;
    uint32_t forced;
};

namespace {

void lock(ml_vk_gpu_mailbox *m) { pthread_mutex_lock(&m->lock); }
void unlock(ml_vk_gpu_mailbox *m) { pthread_mutex_unlock(&m->lock); }

// Polls without waiting. A missing fence counts as done, and the device is then not looked at, so
// it may be null. An error status counts as not done.
bool fence_done(VkDevice device, VkFence fence)
{
    return !fence || ml_vk_fn_of(device)->GetFenceStatus(device, fence) == VK_SUCCESS;
}

// Ends the slot's lease on lent eyes and forgets the consumer's fence.
void drop_lease(ml_vk_gpu_mailbox *m, uint32_t slot)
{
    ml_vk_gpu_queue_drop_lease(&m->q, slot);
    m->reader_device[slot] = VK_NULL_HANDLE;
    m->reader_fence[slot] = VK_NULL_HANDLE;
}

// Adds the slot's copy time to the window when its timestamps are ready.
void collect_timing(ml_vk_gpu_mailbox *m, uint32_t slot)
{
    copy_slot &c = m->copies[slot];
    if (!c.timed || !m->queries)
        return;
    // Cleared before the query, so each pair of stamps is looked at once. Nothing waits for the
    // results: a pair that is not ready is left out of the average.
    c.timed = 0;
    uint64_t stamps[2] = {};
    const VkResult r = ml_vk_fn_of(m->device)->GetQueryPoolResults(m->device, m->queries, slot * 2, 2, sizeof stamps,
                                                                   stamps, 8, VK_QUERY_RESULT_64_BIT);
    if (r != VK_SUCCESS)
        return;
    // The period is in nanoseconds per tick: 50000 ticks at a period of 10 are 500000 ns, which
    // adds 0.5 ms.
    m->window_ms += (double)(stamps[1] - stamps[0]) * m->period / 1e6;
    if (++m->window_count == TIMING_WINDOW) {
        fprintf(stderr, "[mailbox] frame copies: %.3f ms of GPU each (60 frames)\n", m->window_ms / TIMING_WINDOW);
        m->window_ms = 0;
        m->window_count = 0;
    }
}

// The command pool, per-slot command buffers and fences, and the timing
// queries, made at the first copy on the first target's device and family.
int copy_setup(ml_vk_gpu_mailbox *m, ml_vk_target *first)
{
    VkDevice d = ml_vk_target_device(first);
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, ml_vk_target_family(first)};
    VkResult r = vk->CreateCommandPool(d, &pi, nullptr, &m->pool);
    if (r != VK_SUCCESS)
        return (int)r;
    m->device = d;
    VkCommandBuffer cbs[ML_VK_GPU_SLOTS] = {};
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m->pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, ML_VK_GPU_SLOTS};
    r = vk->AllocateCommandBuffers(d, &ai, cbs);
    if (r != VK_SUCCESS)
        return (int)r;
    // The fences start unsignalled, so only a slot marked as submitted may be waited on; any other
    // wait would run to its timeout.
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s) {
        m->copies[s].cb = cbs[s];
        r = vk->CreateFence(d, &fi, nullptr, &m->copies[s].fence);
        if (r != VK_SUCCESS)
            return (int)r;
    }
    if (s_timing < 0) {
        const char *v = getenv("MARLUNE_VULKAN_MAILBOX_TIMING");
        // Base 0 accepts decimal, hex and octal. Unset, 0 or text that is not a number leaves
        // timing off.
        s_timing = v && strtol(v, nullptr, 0) != 0;
    }
    if (s_timing) {
        VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_TIMESTAMP,
                                    2 * ML_VK_GPU_SLOTS, 0};
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(ml_vk_target_physical(first), &props);
        // Timing is optional: without a usable period or a query pool the copies run untimed and
        // setup still succeeds.
        if (props.limits.timestampPeriod > 0 && vk->CreateQueryPool(d, &qi, nullptr, &m->queries) == VK_SUCCESS)
            m->period = props.limits.timestampPeriod;
        else
            m->queries = VK_NULL_HANDLE;
    }
    return 0;
}

// Records and submits the slot's copies: the first part lent (released to
// the consumer) or copied into the consumer's image when asked, the others
// (and the first otherwise) into the slot's shared buffer at their offsets.
int async_copy(ml_vk_gpu_mailbox *m, uint32_t s, const copy_part *parts, uint32_t count, VkImage image, int lend)
{
    if (!m->pool) {
        const int r = copy_setup(m, parts[0].target);
        if (r)
            return r;
    }
    // The pool, command buffers and fences belong to the first target's device, so a part from
    // another device is refused before anything is recorded.
    for (uint32_t i = 0; i < count; ++i)
        if (ml_vk_target_device(parts[i].target) != m->device)
            return -3;
    const ml_vk_fn *vk = ml_vk_fn_of(m->device);
    copy_slot &c = m->copies[s];
    // The slot can be free while its last copy still runs, for example when its frame was pushed
    // out untaken. A command buffer may not be recorded again while it is pending.
    if (c.submitted) {
        const VkResult w = vk->WaitForFences(m->device, 1, &c.fence, VK_TRUE, WAIT_NS);
        if (w != VK_SUCCESS)
            return (int)w;
        c.submitted = 0;
        collect_timing(m, s);
    }
    VkResult r = ml_vk_one_shot_begin(m->device, c.cb, c.fence);
    if (r != VK_SUCCESS)
        return (int)r;
    if (m->queries) {
        // Queries must be reset before they are written again.
        vk->CmdResetQueryPool(c.cb, m->queries, s * 2, 2);
        vk->CmdWriteTimestamp(c.cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, m->queries, s * 2);
    }
    int err = 0;
    // A release this command buffer records takes effect only if it is
    // submitted: when a later part or the submission fails, the eye target
    // is its own again (else its next use would skip the take-back, and a
    // later lend would skip the release the consumer needs).
    ml_vk_target *releasing = nullptr;
    for (uint32_t i = 0; i < count && !err; ++i) {
        ml_vk_target *t = parts[i].target;
        if (i == 0 && lend) {
            // Only a release recorded here may be cancelled. A target that was already released
            // owes that state to an earlier submission.
            if (!ml_vk_target_is_released(t))
                releasing = t;
            // The target is given the claim and this mailbox, its way to end the leases before it
            // is used again.
            err = ml_vk_target_record_release(t, c.cb, ml_vk_gpu_mailbox_claim, m);
        } else if (i == 0 && image) {
            err = ml_vk_target_record_copy_to_image(t, c.cb, image);
        } else {
            err = ml_vk_target_record_copy_to_buffer(t, c.cb, m->buffers[s], parts[i].offset, m->buffer_size);
        }
    }
    if (m->queries)
        vk->CmdWriteTimestamp(c.cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, m->queries, s * 2 + 1);
    if (!err) {
        r = ml_vk_one_shot_submit(m->device, ml_vk_target_queue(parts[0].target), c.cb, c.fence);
        err = (int)r;
    } else {
        // Ends the recording without submitting it. submitted stays 0, so neither the next copy
        // nor the destroy waits for a signal that will not come.
        vk->EndCommandBuffer(c.cb);
    }
    if (err) {
        if (releasing)
            ml_vk_target_release_cancel(releasing);
        return err;
    }
    c.submitted = 1;
    c.timed = m->queries != VK_NULL_HANDLE;
    return 0;
}

// Before an append, with the lock held: at depth 2 with two frames pending
// the newer frame's copies are waited for (up to a second, unlocked) so that
// a complete frame stays; then the oldest frames go until one more fits.
void make_room(ml_vk_gpu_mailbox *m)
{
    VkFence waited = VK_NULL_HANDLE;
    for (;;) {
        const ml_vk_gpu_frame *newer = ml_vk_gpu_queue_room_newer(&m->q);
        // Stops when there is no newer frame to protect, when it was already waited for, or when
        // its copies are done.
        if (!newer || newer->fence == waited || fence_done(newer->device, newer->fence))
            break;
        // Copied out because the queue, and the frame newer points to, can change once the lock is
        // dropped.
        VkDevice d = newer->device;
        VkFence f = newer->fence;
        unlock(m);
        const VkResult r = ml_vk_fn_of(d)->WaitForFences(d, 1, &f, VK_TRUE, ROOM_WAIT_NS);
        lock(m);
        // On a timeout or error the room is made anyway, so a stuck copy holds up the publisher
        // for about a second at most.
        if (r != VK_SUCCESS)
            break;
        waited = f;  // done: the queue is looked at again, without waiting twice for one frame
    }
    ml_vk_gpu_queue_make_room(&m->q);
}

// A free slot for a new frame, with the lock held (0; 1 none free; -10), its
// consumer fence forgotten.
int claim_slot(ml_vk_gpu_mailbox *m, uint32_t *slot)
{
    const int r = ml_vk_gpu_queue_claim(&m->q, slot);
    if (r == 0)
        drop_lease(m, *slot);
    return r;
}

// Called with the lock held, so the target callback must not call back into this mailbox: the
// mutex is not recursive. Without a callback the stamp is 0.
uint64_t pacing_stamp(const ml_vk_gpu_mailbox *m) { return m->pacing_target ? m->pacing_target() : 0; }

// The export entry through which the eyes are lent, with the lock held: the
// target's own entry, or a fresh export into the least recently used entry
// without leases; -1 to copy instead.
int32_t lend_entry(ml_vk_gpu_mailbox *m, ml_vk_target *eyes)
{
    if (m->copy_eyes || !ml_vk_target_exportable(eyes))
        return -1;
    const uint64_t id = ml_vk_target_id(eyes);
    int fresh = 0;
    const int32_t e = ml_vk_gpu_queue_export_entry(&m->q, id, &fresh);
    // A known target keeps its entry and its exported memory; only a fresh entry needs an export.
    if (e < 0 || !fresh)
        return e;
    ml_vk_memory_export x;
    if (ml_vk_target_export(eyes, &x) != 0)
        return -1;
    // The entry's previous descriptor is closed here. Consumers are unaffected, since they were
    // given duplicates.
    if (m->exports[e].fd >= 0)
        close(m->exports[e].fd);
    m->exports[e] = x;
    // The id is stored only after the export succeeded, so a lookup by id does not lead to memory
    // that was never exported.
    ml_vk_gpu_queue_export_store(&m->q, e, id);
    if (!s_zero_copy_said) {
        s_zero_copy_said = 1;
        fprintf(stderr, "[mailbox] eyes %ux%u handed to the headset as they are (zero copy)\n", x.width, x.height);
    }
    return e;
}

// The export entry of the frame's slot while it still holds the frame's lent eyes, else -1.
int32_t held_entry(const ml_vk_gpu_mailbox *m, const ml_vk_gpu_frame *f)
{
    if (!ml_vk_gpu_queue_holds(&m->q, f))
        return -1;
    // Slots store the entry plus one, so that 0 can mean none: entry 2 is stored as 3 and comes
    // back as 2.
    const uint32_t e = m->q.slots[f->slot].export_entry;
    return e ? (int32_t)e - 1 : -1;
}

} // namespace

int ml_vk_gpu_mailbox_create(ml_vk_gpu_mailbox **out)
{
    if (!out)
        return -3;
    *out = nullptr;
    // Zeroed memory already means no handles, no leases and no pacing for most fields.
    ml_vk_gpu_mailbox *m = (ml_vk_gpu_mailbox *)calloc(1, sizeof *m);
    if (!m)
        return -1;
    if (pthread_mutex_init(&m->lock, nullptr) != 0) {
        free(m);
        return -3;
    }
    ml_vk_gpu_queue_init(&m->q);
    // 0 is a valid descriptor, so an empty export needs -1; otherwise the destroy would close
    // descriptor 0.
    for (auto &e : m->exports)
        e.fd = -1;
    *out = m;
    return 0;
}

// The handles stay the caller's and are not destroyed here. A size of 0 makes the stereo publish
// answer -8, and a slot without a buffer makes the flat publish use a snapshot texture.
void ml_vk_gpu_mailbox_set_buffers(ml_vk_gpu_mailbox *m, const VkBuffer buffers[4], uint64_t size)
{
    if (!m)
        return;
    for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s)
        m->buffers[s] = buffers ? buffers[s] : VK_NULL_HANDLE;
    m->buffer_size = buffers ? size : 0;
}

ml_vk_gpu_mailbox *ml_vk_gpu_mailbox_set_images(ml_vk_gpu_mailbox *m, const VkImage images[4], uint32_t width,
                                                uint32_t height)
{
    if (!m)
        return nullptr;
    // All three are needed: a zero side leaves the slots without images, and the eyes then go to
    // the shared buffer unless they are lent.
    const bool set = images && width && height;
    for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s)
        m->images[s] = set ? images[s] : VK_NULL_HANDLE;
    if (!images) {
        m->image_width = m->image_height = 0;
    } else {
        m->image_width = width;
        m->image_height = height;
    }
    return m;
}

void ml_vk_gpu_mailbox_set_queue(ml_vk_gpu_mailbox *m, uint32_t depth)
{
    if (!m)
        return;
    lock(m);
    ml_vk_gpu_queue_set_depth(&m->q, depth);
    unlock(m);
}

void ml_vk_gpu_mailbox_set_pacing(ml_vk_gpu_mailbox *m, ml_vk_gpu_pacing_fn target, ml_vk_gpu_pacing_fn clock)
{
    if (!m)
        return;
    // Both callbacks change under one lock, so a publish or a paced take does not see a mixed
    // pair.
    lock(m);
    m->pacing_target = target;
    m->pacing_clock = clock;
    unlock(m);
}

void ml_vk_gpu_mailbox_copy_eyes(ml_vk_gpu_mailbox *m)
{
    if (!m)
        return;
    lock(m);
    // Affects later publishes only; frames already lent keep their leases.
    m->copy_eyes = 1;
    unlock(m);
}

int ml_vk_gpu_mailbox_publish_immersive(ml_vk_gpu_mailbox *m, const nv2a_surface_desc *surface, ml_vk_target *eyes,
                                        ml_vk_target *hud, ml_vk_target *lens, const ml_vk_immersive_frame *info)
{
    if (!m || !surface || !eyes || !info)
        return -3;
    if (!m->buffer_size)
        return -8;
    uint32_t w = 0, h = 0;
    ml_vk_target_size(eyes, &w, &h);
    if (!ml_vk_gpu_eyes_fit(w, h, info))
        return -3;
    uint32_t hw = 0, hh = 0, lw = 0, lh = 0;
    ml_vk_target_size(hud, &hw, &hh);
    if (lens && info->lens_present)
        ml_vk_target_size(lens, &lw, &lh);
    ml_vk_gpu_layout lay;
    // Sizes are four bytes a pixel, so a 640 by 480 HUD asks for 1228800 bytes. The 4ull makes the
    // product 64 bits wide before it can overflow. A part that is absent counts as 0 bytes.
    ml_vk_gpu_layout_of(info->eye_width, info->eye_height, hud ? 4ull * hw * hh : 0, 4ull * lw * lh, m->buffer_size,
                        &lay);

    lock(m);
    uint32_t s = 0;
    const int claimed = claim_slot(m, &s);
    if (claimed) {
        unlock(m);
        return claimed;
    }
    const int32_t entry = lend_entry(m, eyes);
    unlock(m);

    copy_part parts[3];
    uint32_t count = 0;
    // The eyes must come first: async_copy lends or copies to an image only part 0.
    parts[count++] = {eyes, 0};
    if (hud)
        parts[count++] = {hud, lay.hud_offset};
    if (lay.lens)
        parts[count++] = {lens, lay.lens_offset};
    const bool lend = entry >= 0;
    // The consumer's image is used only when the eyes are not lent and its size matches the target
    // exactly. Otherwise the eyes go to the shared buffer at offset 0.
    const VkImage image = !lend && m->images[s] && m->image_width == w && m->image_height == h ? m->images[s]
                                                                                             : VK_NULL_HANDLE;
    const int r = async_copy(m, s, parts, count, image, lend);

    lock(m);
    if (r) {
        // Without this the slot would stay claimed and be lost to later frames.
        ml_vk_gpu_queue_free_slot(&m->q, s);
        unlock(m);
        return r;
    }
    // Room is made only after the copy was submitted, so a failed publish costs no pending frame.
    make_room(m);
    ml_vk_gpu_frame f;
    memset(&f, 0, sizeof f);
    f.surface = *surface;
    f.slot = s;
    f.stereo = 1;
    f.info = *info;
    // The presence flags are rewritten from what was really copied, so the consumer does not read
    // a HUD or lens area that was not filled for this frame.
    f.info.hud_present = hud ? 1 : 0;
    f.info.lens_present = lay.lens;
    f.info.lens_width = lay.lens ? lw : 0;
    f.info.lens_height = lay.lens ? lh : 0;
    f.info.lens_offset = lay.lens ? lay.lens_offset : 0;
    f.hud_offset = lay.hud_offset;
    f.eyes_in_image = image != VK_NULL_HANDLE;
    f.eyes_lent = lend;
    f.device = m->device;
    // The record carries its own device and fence, so the consumer can wait without the mailbox
    // lock.
    f.fence = m->copies[s].fence;
    f.pacing_stamp = pacing_stamp(m);
    // The entry goes in with the frame, -1 when the eyes were copied.
    ml_vk_gpu_queue_append(&m->q, m, &f, entry);
    unlock(m);
    return 0;
}

int ml_vk_gpu_mailbox_publish(ml_vk_gpu_mailbox *m, const nv2a_surface_desc *surface, ml_vk_target *target)
{
    if (!m || !surface || !target)
        return -3;
    // The target must match the descriptor exactly, because the consumer gets only the
    // descriptor's size.
    uint32_t w = 0, h = 0;
    ml_vk_target_size(target, &w, &h);
    if (!w || !h || w != surface->width || h != surface->height)
        return -3;
    lock(m);
    uint32_t s = 0;
    const int claimed = claim_slot(m, &s);
    unlock(m);
    if (claimed)
        return claimed;

    const bool buffered = m->buffers[s] != VK_NULL_HANDLE;
    int r = 0;
    if (buffered) {
        const copy_part part = {target, 0};
        r = async_copy(m, s, &part, 1, VK_NULL_HANDLE, 0);
    } else {
        if (m->snapshot[s] && (m->snapshot_width[s] != w || m->snapshot_height[s] != h)) {
            ml_vk_texture_destroy(m->snapshot[s]);
            m->snapshot[s] = nullptr;
        }
        // An existing texture is refilled in place; otherwise a new one is made and kept with the
        // slot for later frames.
        r = m->snapshot[s] ? ml_vk_target_refresh_texture(target, m->snapshot[s])
                           : ml_vk_target_snapshot_texture(target, 1, &m->snapshot[s]);
    }

    lock(m);
    if (r) {
        ml_vk_gpu_queue_free_slot(&m->q, s);
        unlock(m);
        return r;
    }
    m->snapshot_width[s] = w;
    m->snapshot_height[s] = h;
    make_room(m);
    ml_vk_gpu_frame f;
    memset(&f, 0, sizeof f);
    f.surface = *surface;
    f.snapshot = buffered ? nullptr : m->snapshot[s];
    f.slot = s;
    // A snapshot frame keeps a null fence, which fence_done and ml_vk_gpu_frame_wait both take as
    // finished.
    if (buffered) {
        f.device = m->device;
        f.fence = m->copies[s].fence;
    }
    f.pacing_stamp = pacing_stamp(m);
    ml_vk_gpu_queue_append(&m->q, m, &f, -1);
    unlock(m);
    return 0;
}

int ml_vk_gpu_mailbox_destroy(ml_vk_gpu_mailbox *m)
{
    if (!m)
        return 0;
    lock(m);
    // Checked before anything is freed, so after a 1 the mailbox still works and the call can be
    // repeated once the frames are back.
    const int busy = ml_vk_gpu_queue_busy(&m->q);
    unlock(m);
    if (busy)
        return 1;
    for (ml_vk_texture *t : m->snapshot)
        if (t)
            ml_vk_texture_destroy(t);
    if (m->device) {
        const ml_vk_fn *vk = ml_vk_fn_of(m->device);
        for (copy_slot &c : m->copies) {
            // Vulkan forbids destroying a fence or a command pool that submitted work still uses,
            // so running copies are waited for first.
            if (c.submitted)
                vk->WaitForFences(m->device, 1, &c.fence, VK_TRUE, WAIT_NS);
            if (c.fence)
                vk->DestroyFence(m->device, c.fence, nullptr);
        }
        // Destroying the pool also frees the slots' command buffers.
        if (m->pool)
            vk->DestroyCommandPool(m->device, m->pool, nullptr);
        if (m->queries)
            vk->DestroyQueryPool(m->device, m->queries, nullptr);
    }
    for (auto &e : m->exports)
        if (e.fd >= 0)
            close(e.fd);
    pthread_mutex_destroy(&m->lock);
    free(m);
    return 0;
}

int ml_vk_gpu_mailbox_take(ml_vk_gpu_mailbox *m, ml_vk_gpu_frame *out)
{
    if (!m || !out)
        return -3;
    lock(m);
    const int r = ml_vk_gpu_queue_take(&m->q, out);
    unlock(m);
    return r;
}

int ml_vk_gpu_mailbox_take_ready(ml_vk_gpu_mailbox *m, ml_vk_gpu_frame *out)
{
    if (!m || !out)
        return -3;
    lock(m);
    ml_vk_gpu_take_now now = {};
    const ml_vk_gpu_frame *oldest = ml_vk_gpu_queue_oldest(&m->q);
    now.clock_set = m->pacing_clock != nullptr;
    // The clock is asked only for a frame with a stamp. It runs with the lock held, so it must not
    // call into the mailbox.
    now.clock = m->pacing_clock && oldest && oldest->pacing_stamp ? m->pacing_clock() : 0;
    // Only polls the fence; a paced take does not block on the GPU.
    now.copies_done = !oldest || fence_done(oldest->device, oldest->fence);
    now.now_ns = now_ns();
    // Noted before the take, which removes the frame from the queue. The 0 for an empty queue is
    // not used, since the take then fails.
    const uint32_t slot = oldest ? oldest->slot : 0;
    const int r = ml_vk_gpu_queue_take_ready(&m->q, out, &now);
    if (r == 0)
        collect_timing(m, slot);
    unlock(m);
    return r;
}

VkResult ml_vk_gpu_frame_wait(const ml_vk_gpu_frame *f)
{
    if (!f || !f->fence)
        return VK_SUCCESS;
    return ml_vk_fn_of(f->device)->WaitForFences(f->device, 1, &f->fence, VK_TRUE, WAIT_NS);
}

void ml_vk_gpu_frame_release(ml_vk_gpu_frame *f)
{
    if (!f || !f->mailbox)
        return;
    // The mailbox and slot are read before the queue's release clears the record.
    ml_vk_gpu_mailbox *m = f->mailbox;
    lock(m);
    if (f->slot < ML_VK_GPU_SLOTS)
        drop_lease(m, f->slot);
    ml_vk_gpu_queue_release(&m->q, f);
    unlock(m);
}

// Either output may be null, and both are untouched on 0. The answer holds for the moment of the
// call, as a claim can end the lease once the lock is released.
int ml_vk_gpu_frame_eyes_begin(const ml_vk_gpu_frame *f, uint32_t *entry, uint64_t *target_id)
{
    if (!f || !f->mailbox)
        return 0;
    ml_vk_gpu_mailbox *m = f->mailbox;
    lock(m);
    const int32_t e = held_entry(m, f);
    if (e >= 0) {
        if (entry)
            *entry = (uint32_t)e;
        if (target_id)
            *target_id = m->q.exports[e].id;
    }
    unlock(m);
    return e >= 0;
}

int ml_vk_gpu_frame_eyes_memory(const ml_vk_gpu_frame *f, ml_vk_memory_export *out)
{
    if (!f || !f->mailbox || !out)
        return 0;
    ml_vk_gpu_mailbox *m = f->mailbox;
    lock(m);
    const int32_t e = held_entry(m, f);
    int r = 0;
    if (e >= 0) {
        *out = m->exports[e];
        // Duplicated under the lock, so a publish cannot close or replace the entry's descriptor
        // in the meantime.
        out->fd = m->exports[e].fd >= 0 ? dup(m->exports[e].fd) : -1;
        r = out->fd >= 0;
    }
    unlock(m);
    return r;
}

// A claim polls this fence until the lease ends, so the fence must stay alive that long. Once it
// signals, a claim can end the lease without ml_vk_gpu_frame_eyes_done.
int ml_vk_gpu_frame_eyes_reading(const ml_vk_gpu_frame *f, VkDevice device, VkFence fence)
{
    if (!f || !f->mailbox || !fence)
        return 0;
    ml_vk_gpu_mailbox *m = f->mailbox;
    lock(m);
    const int held = held_entry(m, f) >= 0;
    if (held) {
        m->reader_device[f->slot] = device;
        m->reader_fence[f->slot] = fence;
    }
    unlock(m);
    return held;
}

void ml_vk_gpu_frame_eyes_done(const ml_vk_gpu_frame *f)
{
    if (!f || !f->mailbox)
        return;
    ml_vk_gpu_mailbox *m = f->mailbox;
    lock(m);
    // The check makes a late or repeated call harmless: a lease that was already taken back is not
    // dropped again.
    if (held_entry(m, f) >= 0)
        drop_lease(m, f->slot);
    unlock(m);
}

uint32_t ml_vk_gpu_mailbox_forced(const ml_vk_gpu_mailbox *m) { return m ? m->forced : 0; }

uint32_t ml_vk_gpu_mailbox_pending(ml_vk_gpu_mailbox *m)
{
    if (!m)
        return 0;
    lock(m);
    const uint32_t n = m->q.count;
    unlock(m);
    return n;
}

// Call it without the lock, which it takes itself. It returns at once when the target has no entry
// or no leases; otherwise it polls, ending leases step by step, until none is left.
void ml_vk_gpu_mailbox_claim(void *user, ml_vk_target *eyes)
{
    ml_vk_gpu_mailbox *m = (ml_vk_gpu_mailbox *)user;
    if (!m || !eyes)
        return;
    const uint64_t id = ml_vk_target_id(eyes);
    lock(m);
    int32_t e = -1;
    // An id of 0 is not searched, since unused entries carry 0 as well and would match.
    for (int32_t i = 0; id && i < ML_VK_GPU_EXPORTS; ++i)
        if (m->q.exports[i].id == id)
            e = i;
    const uint64_t start = now_ns();
    bool counted = false;
    // Several slots can lease one entry, so the loop runs on the entry's lease count and looks at
    // everything again after each time the lock was dropped.
    while (e >= 0 && m->q.exports[e].leases) {
        const uint32_t mine = (uint32_t)e + 1;
        for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s)
            if (m->q.slots[s].export_entry == mine && m->reader_fence[s] &&
                fence_done(m->reader_device[s], m->reader_fence[s]))
                drop_lease(m, s);
        if (!m->q.exports[e].leases)
            break;
        const ml_vk_gpu_frame *oldest = ml_vk_gpu_queue_oldest(&m->q);
        // With the queue full, its oldest frame would be pushed out by the next publish anyway. At
        // depth 1, one untaken frame holding these eyes is dropped here without waiting out the
        // patience.
        if (oldest && m->q.count >= m->q.depth && m->q.slots[oldest->slot].export_entry == mine) {
            make_room(m);
            continue;
        }
        const uint64_t elapsed = now_ns() - start;
        // While taken_back is set the patience is skipped, so an unresponsive consumer does not
        // cost every claim another 100 ms.
        if (elapsed < CLAIM_PATIENCE_NS && !m->q.taken_back) {
            // The consumer needs the lock to report a fence or release its frame, so the sleep
            // must not hold it.
            unlock(m);
            usleep(CLAIM_SLEEP_US);
            lock(m);
            continue;
        }
        // Counts once per claim, however many rounds follow. The first three are logged, then
        // every hundredth.
        if (!counted) {
            counted = true;
            ++m->forced;
            if (m->forced <= 3 || m->forced % 100 == 0)
                fprintf(stderr, "[mailbox] the headset held an eye target %.0f ms: taken back (%u times)\n",
                        (double)elapsed / 1e6, m->forced);
        }
        m->q.taken_back = 1;
        ml_vk_gpu_queue_drop_holding(&m->q, e);
        // A slot without a consumer fence loses its lease now, as there is nothing to wait for.
        // One with an unsignalled fence keeps it until a full second has passed: at 100 ms it
        // stays and is polled again, at 1000 ms it goes.
        for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s)
            if (m->q.slots[s].export_entry == mine && (elapsed >= FENCE_PATIENCE_NS || !m->reader_fence[s]))
                drop_lease(m, s);
        if (!m->q.exports[e].leases)
            break;
        unlock(m);
        usleep(CLAIM_SLEEP_US);
        lock(m);
    }
    unlock(m);
}

// Hands out the live queue without locking.
ml_vk_gpu_queue *ml_vk_gpu_mailbox_queue_of(ml_vk_gpu_mailbox *m) { return m ? &m->q : nullptr; }
