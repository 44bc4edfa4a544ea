/*
 * Keeps the books for published frames in plain arrays, with no Vulkan call and no lock of its
 * own. A frame's path is claim, append, take and release: claim marks a slot busy, append numbers
 * and queues the frame, take moves the record out while the slot stays busy, and release frees the
 * slot. A frame pushed out untaken has its slot freed the same way, which also gives back its
 * export lease. An export entry can be replaced once its lease count is zero.
 */
#include "views/vr_mailbox_queue.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint64_t FRAME_NS = 15666666;  // a frame at 60 Hz, rounded down

// Shared by all queues in the process, so one queue's mutex does not cover it; relaxed order is
// enough for a bare count.
std::atomic<uint64_t> s_gpu_late;

uint64_t round_up(uint64_t v) { return (v + ML_VK_GPU_ALIGN - 1) / ML_VK_GPU_ALIGN * ML_VK_GPU_ALIGN; }

// The oldest pending frame leaves the queue; its slot is freed.
void drop_oldest(ml_vk_gpu_queue *q)
{
    // Needs a count of at least 1, or the decrement below would wrap; make_room checks that.
    ml_vk_gpu_queue_free_slot(q, q->pending[0].slot);
    for (uint32_t i = 1; i < q->count; ++i)
        q->pending[i - 1] = q->pending[i];
    q->count--;
    memset(&q->pending[q->count], 0, sizeof q->pending[0]);
}

bool holds_frame(const ml_vk_gpu_frame *f) { return f->mailbox || f->snapshot; }

} // namespace

void ml_vk_gpu_queue_init(ml_vk_gpu_queue *q)
{
    memset(q, 0, sizeof *q);
    q->depth = 1;
}

void ml_vk_gpu_queue_set_depth(ml_vk_gpu_queue *q, uint32_t depth) { q->depth = depth > 1 ? 2 : 1; }

int ml_vk_gpu_queue_claim(ml_vk_gpu_queue *q, uint32_t *slot)
{
    for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s) {
        if (q->slots[s].busy)
            continue;
        // Append numbers a frame with ++sequence, so refusing here keeps the counter from wrapping
        // to 0. The claim itself uses up no number.
        if (q->sequence == UINT64_MAX)
            return ML_VK_GPU_SEQUENCE_EXHAUSTED;
        q->slots[s].busy = 1;
        *slot = s;
        return 0;
    }
    return 1;
}

void ml_vk_gpu_queue_drop_lease(ml_vk_gpu_queue *q, uint32_t slot)
{
    if (slot >= ML_VK_GPU_SLOTS)
        return;
    ml_vk_gpu_slot_state &s = q->slots[slot];
    // Stored plus one so that a zeroed slot means no lease: entry 3 is kept as 4 and read back as
    // exports[3]. Clearing it makes a second call do nothing.
    if (s.export_entry) {
        ml_vk_gpu_export_state &e = q->exports[s.export_entry - 1];
        if (e.leases)
            e.leases--;
        s.export_entry = 0;
    }
}

void ml_vk_gpu_queue_free_slot(ml_vk_gpu_queue *q, uint32_t slot)
{
    if (slot >= ML_VK_GPU_SLOTS)
        return;
    ml_vk_gpu_queue_drop_lease(q, slot);
    q->slots[slot].busy = 0;
}

uint32_t ml_vk_gpu_queue_drop_holding(ml_vk_gpu_queue *q, int32_t entry)
{
    uint32_t kept = 0, dropped = 0;
    for (uint32_t i = 0; i < q->count; ++i) {
        const uint32_t slot = q->pending[i].slot;
        if (slot < ML_VK_GPU_SLOTS && entry >= 0 && q->slots[slot].export_entry == (uint32_t)entry + 1) {
            ml_vk_gpu_queue_free_slot(q, slot);
            ++dropped;
        } else {
            // kept is at most i, so closing up in place overwrites no frame still to be checked.
            q->pending[kept++] = q->pending[i];
        }
    }
    for (uint32_t i = kept; i < q->count; ++i)
        memset(&q->pending[i], 0, sizeof q->pending[i]);
    q->count = kept;
    return dropped;
}

const ml_vk_gpu_frame *ml_vk_gpu_queue_room_newer(const ml_vk_gpu_queue *q)
{
    return q->depth == 2 && q->count == 2 ? &q->pending[1] : nullptr;
}

void ml_vk_gpu_queue_make_room(ml_vk_gpu_queue *q)
{
    // If the depth went from 2 to 1 with two frames pending, both go here: 2 >= 1, then 1 >= 1,
    // then the queue is empty.
    while (q->count && q->count >= q->depth)
        drop_oldest(q);
}

void ml_vk_gpu_queue_append(ml_vk_gpu_queue *q, ml_vk_gpu_mailbox *mailbox, ml_vk_gpu_frame *frame,
                            int32_t export_entry)
{
    ml_vk_gpu_queue_make_room(q);
    frame->sequence = ++q->sequence;
    frame->mailbox = mailbox;
    ml_vk_gpu_slot_state &s = q->slots[frame->slot];
    s.sequence = frame->sequence;
    if (export_entry >= 0 && export_entry < ML_VK_GPU_EXPORTS) {
        s.export_entry = (uint32_t)export_entry + 1;
        q->exports[export_entry].leases++;
    }
    q->pending[q->count++] = *frame;
}

const ml_vk_gpu_frame *ml_vk_gpu_queue_oldest(const ml_vk_gpu_queue *q) { return q->count ? &q->pending[0] : nullptr; }

// Unlike drop_oldest, this leaves the slot busy and its lease held until the release.
int ml_vk_gpu_queue_take(ml_vk_gpu_queue *q, ml_vk_gpu_frame *out)
{
    if (!q || !out || holds_frame(out))
        return -3;
    if (!q->count)
        return 1;
    *out = q->pending[0];
    for (uint32_t i = 1; i < q->count; ++i)
        q->pending[i - 1] = q->pending[i];
    q->count--;
    memset(&q->pending[q->count], 0, sizeof q->pending[0]);
    q->taken_back = 0;
    return 0;
}

int ml_vk_gpu_queue_take_ready(ml_vk_gpu_queue *q, ml_vk_gpu_frame *out, const ml_vk_gpu_take_now *now)
{
    if (!q || !out || !now || holds_frame(out))
        return -3;
    if (!q->count)
        return 1;
    ml_vk_gpu_frame &f = q->pending[0];
    // Tested before the copies, so a frame that is not yet due is not marked late.
    if (f.pacing_stamp && now->clock_set && now->clock < f.pacing_stamp)
        return 1;
    if (!now->copies_done) {
        if (f.pacing_stamp || now->now_ns - q->last_take_ns > FRAME_NS)
            f.late = 1;
        return 1;
    }
    // Read before the take, which shifts or clears pending[0], the record f refers to.
    const uint32_t late = f.late;
    ml_vk_gpu_queue_take(q, out);
    if (late)
        s_gpu_late.fetch_add(1, std::memory_order_relaxed);
    q->last_take_ns = now->now_ns;
    return 0;
}

void ml_vk_gpu_queue_release(ml_vk_gpu_queue *q, ml_vk_gpu_frame *frame)
{
    if (!q || !frame || !frame->mailbox)
        return;
    ml_vk_gpu_queue_free_slot(q, frame->slot);
    memset(frame, 0, sizeof *frame);
}

int ml_vk_gpu_queue_holds(const ml_vk_gpu_queue *q, const ml_vk_gpu_frame *f)
{
    return q && f && f->mailbox && f->slot < ML_VK_GPU_SLOTS && q->slots[f->slot].busy &&
           q->slots[f->slot].sequence == f->sequence;
}

int ml_vk_gpu_queue_busy(const ml_vk_gpu_queue *q)
{
    for (uint32_t s = 0; s < ML_VK_GPU_SLOTS; ++s) {
        if (!q->slots[s].busy)
            continue;
        bool named = false;
        for (uint32_t i = 0; i < q->count; ++i)
            named = named || q->pending[i].slot == s;
        if (!named)
            return 1;
    }
    return 0;
}

int32_t ml_vk_gpu_queue_export_entry(ml_vk_gpu_queue *q, uint64_t id, int *fresh)
{
    *fresh = 0;
    // Entries without a target have id 0, so an id of 0 must not be searched for.
    for (int32_t i = 0; id && i < ML_VK_GPU_EXPORTS; ++i)
        if (q->exports[i].id == id) {
            q->exports[i].stamp = ++q->uses;
            return i;
        }
    int32_t best = -1;
    // Entries not used yet have stamp 0 and go first. If the unleased entries are stamped 5 and 3
    // and a leased one 2, the one stamped 3 is chosen.
    for (int32_t i = 0; i < ML_VK_GPU_EXPORTS; ++i)
        if (q->exports[i].leases == 0 && (best < 0 || q->exports[i].stamp < q->exports[best].stamp))
            best = i;
    if (best >= 0)
        *fresh = 1;
    return best;
}

void ml_vk_gpu_queue_export_store(ml_vk_gpu_queue *q, int32_t entry, uint64_t id)
{
    if (entry < 0 || entry >= ML_VK_GPU_EXPORTS)
        return;
    q->exports[entry].id = id;
    q->exports[entry].stamp = ++q->uses;
}

// Eyes of 10 x 10 take 800 bytes, so the HUD starts at 1024; a 300-byte HUD ends at 1324, so the
// lens starts at 1536; a 500-byte lens ends at 2036 and fits a 2048-byte buffer.
void ml_vk_gpu_layout_of(uint32_t eye_width, uint32_t eye_height, uint64_t hud_bytes, uint64_t lens_bytes,
                         uint64_t buffer_size, ml_vk_gpu_layout *out)
{
    out->eyes_bytes = 2ull * eye_width * eye_height * 4;
    out->hud_offset = round_up(out->eyes_bytes);
    out->lens_offset = round_up(out->hud_offset + hud_bytes);
    out->lens = lens_bytes > 0 && out->lens_offset + lens_bytes <= buffer_size;
}

int ml_vk_gpu_eyes_fit(uint32_t width, uint32_t height, const ml_vk_immersive_frame *info)
{
    return info && info->eye_width && info->eye_height && (uint64_t)width == 2ull * info->eye_width &&
           height == info->eye_height;
}

uint64_t ml_vk_gpu_mailbox_gpu_late_count(void) { return s_gpu_late.load(std::memory_order_relaxed); }
