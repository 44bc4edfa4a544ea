// The frame mailbox's record and its bookkeeping without the GPU: the
// 520-byte frame record a consumer (a presentation loop or a headset host)
// takes, the four slots and the short queue of published frames (depth 1 or
// 2, a newer frame pushing out the oldest untaken one), the paced take, the
// export entries through which eye targets are lent (reused by target,
// replaced least recently used first), and the layout of a slot's shared
// buffer.
//
// The mailbox's Vulkan side (copies, fences, exports) keeps one queue under
// its mutex and calls these with the mutex held; nothing here locks or waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "views/vr_imm_flip.h"

struct ml_vk_texture;
struct ml_vk_gpu_mailbox;

enum {
    ML_VK_GPU_SLOTS = 4,
    ML_VK_GPU_QUEUE_MAX = 2,
    ML_VK_GPU_EXPORTS = 8,
    ML_VK_GPU_SEQUENCE_EXHAUSTED = -10,
    ML_VK_GPU_ALIGN = 256,
};

// One published frame as the consumer takes it; 520 bytes, little-endian.
struct ml_vk_gpu_frame {
    nv2a_surface_desc surface;
    uint8_t pad0[4];
    uint64_t sequence;           // 1 for the first frame
    ml_vk_texture *snapshot;     // flat frames without shared buffers
    ml_vk_gpu_mailbox *mailbox;  // non-null while the record holds a frame
    uint32_t slot;
    uint32_t stereo;
    ml_vk_immersive_frame info;  // with the HUD and lens fields as copied
    uint64_t hud_offset;         // in the shared buffer
    uint32_t eyes_in_image;      // the eye picture went into the consumer's image
    uint32_t eyes_lent;          // the eye target itself was lent as exported memory
    VkDevice device;             // of the copy fence
    VkFence fence;               // signals when the copies are done; null: none
    uint64_t pacing_stamp;       // the pacing target at publication, 0 without pacing
    uint32_t late;               // the copies were not done when first asked for
    uint8_t pad1[4];
};
static_assert(sizeof(ml_vk_gpu_frame) == 520, "frame record size");
static_assert(offsetof(ml_vk_gpu_frame, sequence) == 32, "sequence");
static_assert(offsetof(ml_vk_gpu_frame, snapshot) == 40, "snapshot");
static_assert(offsetof(ml_vk_gpu_frame, mailbox) == 48, "mailbox");
static_assert(offsetof(ml_vk_gpu_frame, slot) == 56 && offsetof(ml_vk_gpu_frame, stereo) == 60, "slot");
static_assert(offsetof(ml_vk_gpu_frame, info) == 64, "flip record");
static_assert(offsetof(ml_vk_gpu_frame, info.hud_present) == 400, "HUD present");
static_assert(offsetof(ml_vk_gpu_frame, info.lens_present) == 420, "lens present");
static_assert(offsetof(ml_vk_gpu_frame, info.lens_width) == 424 && offsetof(ml_vk_gpu_frame, info.lens_height) == 428,
              "lens size");
static_assert(offsetof(ml_vk_gpu_frame, info.lens_offset) == 432, "lens offset");
static_assert(offsetof(ml_vk_gpu_frame, hud_offset) == 472, "HUD offset");
static_assert(offsetof(ml_vk_gpu_frame, eyes_in_image) == 480 && offsetof(ml_vk_gpu_frame, eyes_lent) == 484, "eyes");
static_assert(offsetof(ml_vk_gpu_frame, device) == 488 && offsetof(ml_vk_gpu_frame, fence) == 496, "fence");
static_assert(offsetof(ml_vk_gpu_frame, pacing_stamp) == 504, "pacing stamp");
static_assert(offsetof(ml_vk_gpu_frame, late) == 512, "late");

struct ml_vk_gpu_slot_state {
    uint32_t busy;
    uint64_t sequence;      // of the frame in the slot
    uint32_t export_entry;  // entry + 1 of the lent eye target it leases; 0 none
};

struct ml_vk_gpu_export_state {
    uint64_t id;     // the eye target's id; 0: no target yet
    uint64_t stamp;  // use stamp
    uint32_t leases; // slots holding it
};

struct ml_vk_gpu_queue {
    ml_vk_gpu_slot_state slots[ML_VK_GPU_SLOTS];
    ml_vk_gpu_frame pending[ML_VK_GPU_QUEUE_MAX];  // oldest first
    uint32_t count;
    uint32_t depth;     // 1 or 2
    uint64_t sequence;  // of published frames
    ml_vk_gpu_export_state exports[ML_VK_GPU_EXPORTS];
    uint64_t uses;      // use counter of the exports
    uint32_t taken_back;
    uint64_t last_take_ns;
};

// An empty queue of depth 1.
void ml_vk_gpu_queue_init(ml_vk_gpu_queue *queue);
// Depth 2 for values above 1, else 1.
void ml_vk_gpu_queue_set_depth(ml_vk_gpu_queue *queue, uint32_t depth);

// Takes the first free slot (busy from now): 0; 1 when all four are busy
// (the frame is dropped); -10 when the sequence counter is exhausted.
int ml_vk_gpu_queue_claim(ml_vk_gpu_queue *queue, uint32_t *slot);
// Frees a slot (a failed copy, a release, a dropped frame), giving back its export lease.
void ml_vk_gpu_queue_free_slot(ml_vk_gpu_queue *queue, uint32_t slot);
// Gives back the slot's export lease only (the slot stays busy).
void ml_vk_gpu_queue_drop_lease(ml_vk_gpu_queue *queue, uint32_t slot);
// Removes every pending frame whose slot leases the export entry, freeing its
// slot; answers how many went.
uint32_t ml_vk_gpu_queue_drop_holding(ml_vk_gpu_queue *queue, int32_t entry);

// Before making room at depth 2 with two frames pending: the newer frame,
// whose copies the caller waits for (up to a second, unlocked) when they
// are not done, so that a complete frame stays available. Null otherwise.
const ml_vk_gpu_frame *ml_vk_gpu_queue_room_newer(const ml_vk_gpu_queue *queue);
// Drops the oldest pending frames (freeing their slots) until one more fits.
void ml_vk_gpu_queue_make_room(ml_vk_gpu_queue *queue);
// Appends a frame built in the claimed slot: makes room, numbers it (the
// counter + 1, also stored in the slot), takes the export lease of a lent eye
// target (entry >= 0) and queues it. The frame's owner is `mailbox`.
void ml_vk_gpu_queue_append(ml_vk_gpu_queue *queue, ml_vk_gpu_mailbox *mailbox, ml_vk_gpu_frame *frame,
                            int32_t export_entry);

// The oldest pending frame, or null.
const ml_vk_gpu_frame *ml_vk_gpu_queue_oldest(const ml_vk_gpu_queue *queue);
// Moves the oldest pending frame into out: 0; 1 when none; -3 for null
// arguments or an out record that still holds a frame (queue unchanged).
int ml_vk_gpu_queue_take(ml_vk_gpu_queue *queue, ml_vk_gpu_frame *out);

// What the paced take knows of now.
struct ml_vk_gpu_take_now {
    int clock_set;        // a pacing clock is set
    uint64_t clock;       // its value
    int copies_done;      // the oldest frame's fence is absent or signalled
    uint64_t now_ns;      // monotonic
};
// The paced take: 1 while nothing is pending, while the pacing clock is below
// the oldest frame's stamp, or while its copies are not done (then it is
// marked late when it has a stamp or the last paced take is more than
// 15,666,666 ns back); else the take, counting a late frame.
int ml_vk_gpu_queue_take_ready(ml_vk_gpu_queue *queue, ml_vk_gpu_frame *out, const ml_vk_gpu_take_now *now);

// Gives the frame's slot (and its export lease) back and clears the record;
// nothing for a record without a mailbox.
void ml_vk_gpu_queue_release(ml_vk_gpu_queue *queue, ml_vk_gpu_frame *frame);
// 1 when the frame's slot is busy and still carries the frame's sequence number.
int ml_vk_gpu_queue_holds(const ml_vk_gpu_queue *queue, const ml_vk_gpu_frame *frame);
// 1 while a slot is busy that no pending frame names (out with the consumer or being copied).
int ml_vk_gpu_queue_busy(const ml_vk_gpu_queue *queue);

// The export entry for an eye target: the entry with its id (its stamp
// renewed, *fresh 0), else the least recently used entry without leases
// (*fresh 1: the caller exports into it and stores it), else -1 (copy instead).
int32_t ml_vk_gpu_queue_export_entry(ml_vk_gpu_queue *queue, uint64_t id, int *fresh);
// A fresh entry now holds the target's export.
void ml_vk_gpu_queue_export_store(ml_vk_gpu_queue *queue, int32_t entry, uint64_t id);

// A stereo frame's place in a slot's shared buffer.
struct ml_vk_gpu_layout {
    uint64_t eyes_bytes;   // 2 x eye width x eye height x 4, at offset 0
    uint64_t hud_offset;   // the eyes' size rounded up to 256
    uint64_t lens_offset;  // after the HUD (or at the HUD's offset without), rounded up to 256
    uint32_t lens;         // the lens fits and goes with the frame
};
// `hud_bytes`: the HUD's size (0 without HUD); `lens_bytes`: the lens's (0
// without lens, or when the frame says none).
void ml_vk_gpu_layout_of(uint32_t eye_width, uint32_t eye_height, uint64_t hud_bytes, uint64_t lens_bytes,
                         uint64_t buffer_size, ml_vk_gpu_layout *out);
// 1 when an eye target of width x height holds the frame's two eyes side by side.
int ml_vk_gpu_eyes_fit(uint32_t width, uint32_t height, const ml_vk_immersive_frame *info);

// The process-wide count of frames taken late.
uint64_t ml_vk_gpu_mailbox_gpu_late_count(void);
