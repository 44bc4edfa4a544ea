// A render target's command batches and the transfers recorded into them.
//
// Every draw and clear of a target is recorded into its open batch: one
// command buffer, one render pass (begun at once, or deferred so that the
// first clears become the pass's load operation), closed and submitted at a
// boundary. With the batch ring on, a batch closed without a wait keeps
// running in one of eight ring slots while the next one records into another
// slot's command buffer; the host waits only when all slots are busy or a
// caller needs results. Retiring a slot or batch waits for its fence (5
// seconds at most), releases the textures its retire list kept alive and
// collects its GPU timings.
//
// The transfers move colour and depth between the target's images and its
// two host-visible buffers (the staging buffer and the paired colour buffer)
// and keep non-coherent mappings valid; the two switches change the colour
// byte layout and the depth quantisation mode.
//
// Everything here runs on the one thread that drives the target; nothing is
// locked. A failed wait, submission or command-buffer begin fails the target
// for good, waits for its queue to go idle and still releases every texture
// lease of the affected batch. Results follow vk_target.h.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "vulkan/vk_records.h"

// The limit of every fence wait of a target.
enum : uint64_t { ML_VK_FENCE_WAIT_NS = 5000000000ull };

// Read kinds of a boundary.
enum { ML_VK_READ_NONE = 0, ML_VK_READ_DEPTH = 1, ML_VK_READ_COLOR = 2, ML_VK_READ_BOTH = 3 };

// ---- Textures ----------------------------------------------------------------------------------------

// The texture operations the batch code needs: destroying an owned texture
// when its batch retires, and recording the copy of the colour image into a
// snapshot at a boundary. The table holds the texture module's functions
// (ml_vk_texture_destroy, ml_vk_texture_record_image_copy); a test puts its
// own in their place to watch them. A snapshot copy without its entry fails
// the boundary with -8, and an owned texture without a destroy entry is only
// dropped from the list.
struct ml_vk_batch_peers {
    void (*texture_destroy)(ml_vk_texture *texture);
    int (*texture_record_image_copy)(ml_vk_texture *texture, VkDevice device, VkQueue queue, VkCommandBuffer cb,
                                     VkImage source, uint32_t width, uint32_t height);
};
// The table in use (never null) and its replacement (null restores the texture module's functions).
const ml_vk_batch_peers *ml_vk_batch_peers_get(void);
void ml_vk_batch_peers_set(const ml_vk_batch_peers *peers);

// ---- Batches --------------------------------------------------------------------------------------

// Opens a batch (or, with one open, only begins its deferred render pass).
// clear_flags: bit 0 colour, bit 1 depth, bit 2 stencil; with clear values
// the pass clears those aspects (and its begin is deferred unless
// MARLUNE_VULKAN_DEFER_PASS is a zero number), else the load pass begins.
int begin_batch_clear(ml_vk_target *target, uint32_t clear_flags, const VkClearValue *values);
// The boundary: closes and submits the open batch with the requested
// read-back (ML_VK_READ_*), depth copy into depth_dst and copy into the
// snapshot texture. split 0 waits for everything; split 1 lets the batch run
// (with the ring, a batch without read-back or depth copy rotates the ring).
// With no batch open it only retires what is in flight. -3 for a null or
// failed target.
int finish_batch_with_copy(ml_vk_target *target, uint32_t read_kind, const char *reason, ml_vk_target *depth_dst,
                           ml_vk_texture *snapshot, int split);
int retire_slot(ml_vk_target *target, uint32_t slot);
int retire_batch(ml_vk_target *target);
// The ring slots in flight (in ring order after the current one), then the
// submitted batch; stops at the first error.
int retire_in_flight(ml_vk_target *target);
// What every target operation runs first: with a queued depth copy into
// another target or a lazily submitted batch, retire_in_flight.
int settle(ml_vk_target *target);
// Records the open draw.
void close_draw(ml_vk_target *target);
// Ends the target's lending of its colour image to its current reader.
void live_release(ml_vk_target *target);
// Records into cb the move of a lent source's colour image from
// TRANSFER_SRC_OPTIMAL to SHADER_READ_ONLY_OPTIMAL for fragment-shader reads.
void lent_read_barrier(ml_vk_target *reader, VkCommandBuffer cb, ml_vk_target *source);
// A command buffer and fence of the target's own beside its main pair, made
// when missing (the fence signalled when signaled is set); a Vulkan result.
int ml_vk_side_submission(ml_vk_target *target, VkCommandBuffer *cb, VkFence *fence, int signaled);
// Takes an externally released colour image back outside a batch.
int reclaim_now(ml_vk_target *target);
// Runs a retire list (owned textures destroyed, leased ones handed back) and empties it.
void ml_vk_retire_run(ml_vk_retire_item *items, uint32_t *count);
// Fails the target for good and waits for its queue to go idle.
void ml_vk_target_fail(ml_vk_target *target);
// Begins the render pass (load pass for flags 0, else the clear pass of the
// flags with the two clear values) on the current framebuffer.
void ml_vk_begin_pass(ml_vk_target *target, uint32_t clear_flags, const VkClearValue *values);
// MARLUNE_VULKAN_DEFER_PASS as read (once); for tests, the reset.
int ml_vk_defer_pass(void);
void ml_vk_defer_pass_reset(void);

// ---- Transfers and maintenance --------------------------------------------------------------------

// The range a non-coherent flush or invalidate covers: whole atoms, or from
// the start's atom to the end of the allocation when the rounded end passes
// the buffer's size (*size = VK_WHOLE_SIZE then). The buffers of a target are
// bound at offset 0 of allocations of their own.
void ml_vk_atom_range(uint64_t offset, uint64_t length, uint64_t atom, uint64_t buffer_size, VkDeviceSize *start,
                      VkDeviceSize *size);
// Flushes (flush 1) or invalidates (flush 0) a range of the staging (paired 0)
// or paired buffer; -3 for a range outside the buffer; nothing for coherent memory.
int maintain_staging(ml_vk_target *target, int paired, int flush, uint64_t offset, uint64_t length);
// Waits for a pending depth upload, maps the buffer (once, whole) and gives its pointer.
int map_readback(ml_vk_target *target, int paired, void **out);
// The whole colour image as tightly packed RGBA8 at the buffer offset.
VkBufferImageCopy ml_vk_color_region(const ml_vk_target *target, uint64_t offset);
// Makes the paired colour buffer (twice the colour bytes) when missing.
int ensure_paired_color(ml_vk_target *target);
// Records the colour image (TRANSFER_SRC_OPTIMAL) into the staging or paired
// buffer at offset 0 in the target's colour layout, made visible to the host.
void record_color_read(ml_vk_target *target, int paired);
// Depth and stencil between the depth image and the staging buffer (depth
// words at 0, stencil bytes at the colour bytes); 1 when the colour was read
// too (paired), else 0.
int record_depth_transfer(ml_vk_target *target, VkCommandBuffer cb, int upload, int with_color);
// Both aspects of the source's depth image into the destination's (same size).
void record_depth_copy(VkCommandBuffer cb, ml_vk_target *source, ml_vk_target *destination);
// The bodies of the colour layout switch (layout changed) and of the depth
// quantisation switch for modes 1 to 5.
int color_layout_switch(ml_vk_target *target, uint32_t layout);
int depth_quant_switch(ml_vk_target *target, int32_t mode);

// ---- Barriers -------------------------------------------------------------------------------------

void ml_vk_image_barrier(ml_vk_target *target, VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                         VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage, VkAccessFlags src_access,
                         VkAccessFlags dst_access, VkImageLayout from, VkImageLayout to,
                         uint32_t src_family = VK_QUEUE_FAMILY_IGNORED, uint32_t dst_family = VK_QUEUE_FAMILY_IGNORED);
void ml_vk_buffer_barrier(ml_vk_target *target, VkCommandBuffer cb, VkBuffer buffer, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage, VkAccessFlags src_access, VkAccessFlags dst_access);
void ml_vk_memory_barrier(ml_vk_target *target, VkCommandBuffer cb, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage, VkAccessFlags src_access, VkAccessFlags dst_access);
// The compute-to-transfer barrier that opens a submission when colour packers exist.
void ml_vk_compute_to_transfer(ml_vk_target *target, VkCommandBuffer cb);
// The acquire of an externally released colour image (latched at a begin).
void ml_vk_acquire_barrier(ml_vk_target *target, VkCommandBuffer cb);
// Resets and begins the target's main command buffer and fence (one-time
// submit) and records the compute-to-transfer barrier; with latch_release the
// external-release flag is latched and, when set, the acquire recorded. A
// failure fails the target and is returned.
int ml_vk_begin_main(ml_vk_target *target, int latch_release);
// Submits one command buffer to the target's queue with the fence.
VkResult ml_vk_submit(ml_vk_target *target, VkCommandBuffer cb, VkFence fence);
// Ends the main command buffer, submits it with the main fence and waits
// (ML_VK_FENCE_WAIT_NS); a failure fails the target and is returned.
int ml_vk_submit_main_wait(ml_vk_target *target);

// ---- GPU timing (only with profiling on) ----------------------------------------------------------

uint64_t ml_vk_now_ns(void);
// A timestamp difference in ns: masked to the valid bits (all for 64), times the period.
uint64_t ml_vk_ticks_ns(uint64_t later, uint64_t earlier, uint32_t valid_bits, float period);
// Collects the per-draw timings of a ring slot's batch.
void draw_timing_collect(ml_vk_target *target, uint32_t slot);
// Prints the batch report and restarts it; returns now.
uint64_t report_batch_timing(ml_vk_target *target, uint64_t now);
// The index of a boundary entry (the first free one, or the one of the same
// kind and equal name), -1 when all 32 are taken by others.
int ml_vk_boundary_index(ml_vk_target *target, const char *reason, uint32_t read_kind);
