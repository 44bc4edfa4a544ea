// The frame mailbox: hands finished frames from the render side to a consumer
// (a presentation loop or a headset host) that shows them at its own pace.
//
// Each published frame gets one of four slots. Its images (the side-by-side
// eye target, the HUD and the lens) are copied on the GPU, without waiting,
// into the slot's shared buffer (or the eyes into the slot's consumer image),
// or the eye target itself is lent to the consumer as exported memory (zero
// copy: its image is released to the external queue family and its memory
// exported as an opaque file descriptor, kept in one of eight entries reused
// by target and replaced least recently used first). A queue of depth 1 or 2
// holds published frames until taken; a newer frame pushes out the oldest
// untaken one. The consumer waits on the frame's fence before reading and
// releases the frame when done.
//
// A lent eye target is taken back when the render side uses it again (the
// target calls the mailbox's claim): leases whose consumer fence signalled
// end at once, a full queue drops the frames that hold it, and after 100 ms
// the target is taken back by force (the consumer's fence is honoured for up
// to a second), with a log line.
//
// Answers: 0 done, 1 nothing to do (no free slot, nothing pending, or refused
// while frames are out), -1 out of memory, -3 bad arguments, -8 no shared
// buffers, -10 sequence exhausted, else the copy's (Vulkan or target) result.
// One mutex guards the mailbox; every fence wait and sleep happens with it
// released. Descriptors on Linux: duplicates are dup()'d and owned by the caller.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "views/vr_imm_flip.h"
#include "views/vr_mailbox_queue.h"
#include "vulkan/vk_target_texture.h"

struct ml_vk_target;
struct ml_vk_gpu_mailbox;

typedef uint64_t (*ml_vk_gpu_pacing_fn)(void);

// ---- Producer side -------------------------------------------------------------------------------

// A zeroed mailbox of depth 1 with no exports: 0; -3 for a null out (set to
// null first) or a mutex that cannot be made; -1 when memory fails.
int ml_vk_gpu_mailbox_create(ml_vk_gpu_mailbox **out);
// The four shared buffers (host-visible, transfer destinations) and their size; null clears them.
void ml_vk_gpu_mailbox_set_buffers(ml_vk_gpu_mailbox *mailbox, const VkBuffer buffers[4], uint64_t size);
// Four consumer images for the eye picture (transfer destinations of the
// eye target's size); null images or a zero side clear them.
ml_vk_gpu_mailbox *ml_vk_gpu_mailbox_set_images(ml_vk_gpu_mailbox *mailbox, const VkImage images[4], uint32_t width,
                                                uint32_t height);
// Depth 2 for values above 1, else 1.
void ml_vk_gpu_mailbox_set_queue(ml_vk_gpu_mailbox *mailbox, uint32_t depth);
// The time a frame is due and the current time, in the same units (either null: no pacing).
void ml_vk_gpu_mailbox_set_pacing(ml_vk_gpu_mailbox *mailbox, ml_vk_gpu_pacing_fn target, ml_vk_gpu_pacing_fn clock);
// From now on eye targets are copied, never lent.
void ml_vk_gpu_mailbox_copy_eyes(ml_vk_gpu_mailbox *mailbox);

// The stereo view's entry point: publishes a stereo frame whose eye target
// (2 x eye width by eye height of `info`) is lent or copied, with the HUD and
// the lens (either may be null) copied into the slot's shared buffer. 0
// published; 1 no free slot (the frame is dropped); -3 bad arguments or eye
// target size; -8 no shared buffers; -10 sequence exhausted; else the copy's error.
int ml_vk_gpu_mailbox_publish_immersive(ml_vk_gpu_mailbox *mailbox, const nv2a_surface_desc *surface,
                                        ml_vk_target *eyes, ml_vk_target *hud, ml_vk_target *lens,
                                        const ml_vk_immersive_frame *info);
// A flat (single-picture) frame, of the descriptor's size: copied into the
// slot's shared buffer, or kept as the slot's snapshot texture without
// buffers. 0, 1, -3, -10 or the copy's error.
int ml_vk_gpu_mailbox_publish(ml_vk_gpu_mailbox *mailbox, const nv2a_surface_desc *surface, ml_vk_target *target);
// Frees everything: 0 (also for null); 1 while a frame is out with the
// consumer or a copy is being made (nothing freed).
int ml_vk_gpu_mailbox_destroy(ml_vk_gpu_mailbox *mailbox);

// ---- Consumer side -------------------------------------------------------------------------------

// The oldest pending frame into out: 0; 1 when none; -3 for null arguments
// or an out record still holding a frame.
int ml_vk_gpu_mailbox_take(ml_vk_gpu_mailbox *mailbox, ml_vk_gpu_frame *out);
// The paced take: 1 while the frame is not due or its copies are not done
// (marking it late); else as the take.
int ml_vk_gpu_mailbox_take_ready(ml_vk_gpu_mailbox *mailbox, ml_vk_gpu_frame *out);
// Waits up to 5 s for the frame's copies; VK_SUCCESS at once for null or without a fence.
VkResult ml_vk_gpu_frame_wait(const ml_vk_gpu_frame *frame);
// Gives the frame's slot (and its lease on the lent eyes) back and clears the record.
void ml_vk_gpu_frame_release(ml_vk_gpu_frame *frame);
// 1 with the export entry and the eye target's id while the frame's slot
// still holds the lent eyes; else 0.
int ml_vk_gpu_frame_eyes_begin(const ml_vk_gpu_frame *frame, uint32_t *entry, uint64_t *target_id);
// While the slot holds the lent eyes: their export record with a duplicate
// descriptor the caller owns, 1 (0 with the descriptor -1 when dup fails);
// otherwise 0 and out untouched.
int ml_vk_gpu_frame_eyes_memory(const ml_vk_gpu_frame *frame, ml_vk_memory_export *out);
// The fence that signals the end of the consumer's reading of the lent eyes:
// 1 recorded; 0 for a null fence or a slot no longer holding the eyes.
int ml_vk_gpu_frame_eyes_reading(const ml_vk_gpu_frame *frame, VkDevice device, VkFence fence);
// The consumer is done with the lent eyes: the slot's lease ends.
void ml_vk_gpu_frame_eyes_done(const ml_vk_gpu_frame *frame);

// ---- Seen by tests and logs ----------------------------------------------------------------------

// Forced take-backs so far.
uint32_t ml_vk_gpu_mailbox_forced(const ml_vk_gpu_mailbox *mailbox);
// Pending frames now.
uint32_t ml_vk_gpu_mailbox_pending(ml_vk_gpu_mailbox *mailbox);
// The take-back the eye target calls before it is used again (user: the mailbox).
void ml_vk_gpu_mailbox_claim(void *mailbox, ml_vk_target *eyes);
// The mailbox's bookkeeping (slots, queue, sequence counter), for tests that
// set up states a run cannot reach in reasonable time; touch only between calls.
ml_vk_gpu_queue *ml_vk_gpu_mailbox_queue_of(ml_vk_gpu_mailbox *mailbox);
