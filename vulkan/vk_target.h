// Offscreen render targets: one RGBA8 colour image and one depth-stencil image
// of one size on one device and queue, host-visible staging for read-back and
// upload, the open batch's command buffer and fence with a ring of eight batch
// slots, and the table of pipelines (the record is in vk_records.h).
//
// Results: 0 success, -1 out of host memory, -3 bad argument or failed target,
// -7 missing device entry point, -8 unsupported here, -11 unsupported format,
// other negative values are Vulkan results passed up. A target whose Vulkan
// call fails is failed for good. One thread uses a target at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"

typedef void (*ml_vk_progress_fn)(uint32_t done, uint64_t total);

// Progress of the pipeline precompilation; null by default.
extern ml_vk_progress_fn ml_vk_target_recipes_progress;

// ---- Creation and destruction ------------------------------------------------------------------

// Depth format 130 (D32_SFLOAT_S8_UINT), no input-attachment depth, not exportable.
int ml_vk_target_create(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                        uint32_t height, ml_vk_target **out);
// Depth format 129 (D24_UNORM_S8_UINT) or 130.
int ml_vk_target_create_depth(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                              uint32_t width, uint32_t height, uint32_t depth_format, ml_vk_target **out);
// Depth 130 with input-attachment use on the depth image.
int ml_vk_target_create_input_depth(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                    uint32_t width, uint32_t height, ml_vk_target **out);
// Colour in exportable external memory (opaque file descriptor); -8 when the
// device cannot export it.
int ml_vk_target_create_exportable(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                   uint32_t width, uint32_t height, uint32_t depth_format, ml_vk_target **out);
// Finishes and waits for the target's work and frees everything; null does nothing.
void ml_vk_target_destroy(ml_vk_target *target);

// The size rules of creation, as pure functions: a size is valid when both
// sides are non-zero and width x height (in 64 bits) is at most 0x55555555;
// the staging buffer holds two colour images and one stencil byte per pixel
// (rounded up to 4); a direct colour or depth read needs ceil(w x h / 64)
// compute groups, at most the device's maxComputeWorkGroupCount[0].
int ml_vk_target_size_valid(uint32_t width, uint32_t height);
uint64_t ml_vk_target_staging_bytes(uint64_t color_bytes);
int ml_vk_direct_read_fits(uint32_t width, uint32_t height, uint32_t max_groups);

// ---- Accessors (a null target answers null or zero) --------------------------------------------

VkDevice ml_vk_target_device(const ml_vk_target *target);
VkPhysicalDevice ml_vk_target_physical(const ml_vk_target *target);
VkQueue ml_vk_target_queue(const ml_vk_target *target);
uint32_t ml_vk_target_family(const ml_vk_target *target);
// Either out pointer may be null; a null target writes zeros.
void ml_vk_target_size(const ml_vk_target *target, uint32_t *width, uint32_t *height);
uint64_t ml_vk_target_id(const ml_vk_target *target);
int ml_vk_target_exportable(const ml_vk_target *target);

// ---- Statistics --------------------------------------------------------------------------------

enum { ML_VK_RESOURCE_STATS_BYTES = 336, ML_VK_TIMING_STATS_BYTES = 128 };
// Order of the first resource counters (the rest belong to the draw recorder).
enum {
    ML_VK_STAT_PIPELINE_BUILDS = 0,
    ML_VK_STAT_PIPELINE_HITS,
    ML_VK_STAT_PIPELINE_EVICTIONS,
    ML_VK_STAT_ARENA_ALLOCATIONS,
    ML_VK_STAT_DRAWS,
    ML_VK_STAT_CLEARS_MERGED,
    ML_VK_STAT_BATCH_SUBMITS,
    ML_VK_STAT_DEPTH_COPIES_QUEUED,
    ML_VK_STAT_SNAPSHOT_COPIES,
    ML_VK_STAT_DEPTH_READS_COMBINED,
    ML_VK_STAT_DIRECT_DEPTH_READS,
    ML_VK_STAT_DIRECT_COLOR_READS,
    ML_VK_STAT_DIRECT_PAIRED_READS,
    ML_VK_STAT_COLOR_READS_COMBINED,
    ML_VK_STAT_DEPTH_UPLOADS_QUEUED,
    ML_VK_STAT_SPLIT_READS,
    ML_VK_STAT_RING_ROTATIONS,
    ML_VK_STAT_COHERENT_SKIPS,
    ML_VK_STAT_MAINTAINED_BYTES,
    ML_VK_STAT_REPEAT_HITS,
    ML_VK_STAT_ENTRIES_SCANNED,
    ML_VK_STAT_LINKED_DEPTH_COPIES,
    ML_VK_STAT_SNAPSHOTS,
    ML_VK_STAT_PIPELINE_BINDS,
    ML_VK_STAT_BLEND_SETS,
    ML_VK_STAT_PUSHES,
    ML_VK_STAT_ALPHA_FREE_BUILDS,
    ML_VK_STAT_ALPHA_FREE_HITS,
    ML_VK_STAT_SPECIALIZED_BUILDS,
    ML_VK_STAT_SPECIALIZED_HITS,
    ML_VK_STAT_PIPELINE_NS_TOTAL,
    ML_VK_STAT_PIPELINE_NS_MAX,
    ML_VK_STAT_SAVED_BARRIERS,   // colour barriers left out by synchronous depth-only clears (counted by 2)
    ML_VK_STAT_DEPTH_QUANT_DRAWS,
    ML_VK_STAT_DEPTH_TRANSFERS,
    ML_VK_STAT_COLOR_READS,
};
// Copies the 42 counters into a 336-byte block, the last u64 replaced by the
// geometry arena's capacity; a null target gives zeros, a null block nothing.
void ml_vk_target_resource_stats(const ml_vk_target *target, uint64_t *out);
// The 128-byte timing block: u32 GPU timing available, u32 zero, then the
// counters of ml_vk_target_timing; a null target gives zeros.
void ml_vk_target_timing_stats(const ml_vk_target *target, void *out);

// ---- Foveation (process-wide) ------------------------------------------------------------------

// Stores the foveation device, its render-pass-2 entry point, the rate texel
// size and the three angle thresholds (degrees). Without it no target is foveated.
void ml_vk_target_set_foveation(VkDevice device, PFN_vkCreateRenderPass2KHR create_pass2, uint32_t texel_width,
                                uint32_t texel_height, float full_angle, float half_angle, float quarter_angle);
// Stores the two eye rectangles (left, right, top, bottom in tangent units)
// once: 0 when stored, else the view-set flag (nonzero) and nothing changes.
uint32_t ml_vk_target_set_foveation_view(const float rects[2][4]);
// Levels 0..3; 4 and above are ignored.
void ml_vk_target_set_foveation_level(uint32_t level);

struct ml_vk_foveation {
    VkDevice device;
    PFN_vkCreateRenderPass2KHR create_pass2;
    uint32_t texel_width, texel_height;
    float angles[3];
    uint32_t view_set;
    float views[2][4];
    int32_t level;
};
// The settings as stored (read by the render passes and the pipeline builder).
const ml_vk_foveation *ml_vk_target_foveation(void);
// A target of this width on this device is foveated.
int ml_vk_target_foveated(VkDevice device, uint32_t width);
// For tests: forget every foveation setting.
void ml_vk_target_foveation_reset(void);

// ---- Batches and submission controls ------------------------------------------------------------

// Draws and clears recorded in the open batch (0 for null).
uint32_t ml_vk_target_pending(const ml_vk_target *target);
// Draws per batch, 0 meaning 256; -3 above 512, for a null or failed target,
// and once the target has built a pipeline.
int ml_vk_target_batch_limit(ml_vk_target *target, uint32_t limit);
// Closes the open batch (waiting) and switches batching; switching it on is
// refused (-3) once the target has built a pipeline while it was off.
int ml_vk_target_batching(ml_vk_target *target, int on);
// The pipeline cache of the target's pipelines, shared (not destroyed with
// it); -3 for null arguments or when the target has one already.
int ml_vk_target_pipeline_cache(ml_vk_target *target, VkPipelineCache cache);
// Creates the occlusion query pool once (needed by counting draws).
int ml_vk_target_enable_queries(ml_vk_target *target);
// On: colour read-backs of draws and clears wait for the next boundary.
// Off closes an open batch first. Null does nothing.
void ml_vk_target_defer_color_readback(ml_vk_target *target, int on);
// Submits the open batch and waits for everything in flight.
int ml_vk_target_finish(ml_vk_target *target);
// Submits the open batch without waiting (0 and nothing when none is open or
// it is submitted already).
int ml_vk_target_submit(ml_vk_target *target);
// As ml_vk_target_submit, but with the ring on it never waits: while another
// ring slot's batch still runs on the GPU the open batch stays open.
int ml_vk_target_submit_unblocked(ml_vk_target *target);
// Keeps a texture the open batch samples alive until the batch retires
// (owned: destroyed then; else handed to release(user, texture)). Without an
// open batch it is released at once. The list closes its batch (waiting) when
// it holds 5 x the batch limit entries, and never grows past its capacity.
int ml_vk_target_retire_sample(ml_vk_target *target, ml_vk_texture *texture, ml_vk_release_fn release, void *user,
                               int owned);
// The one fence whose signal means all submitted work is done, or null while
// a batch is open, a depth source is linked or a ring slot is busy.
VkFence ml_vk_target_completion_fence(const ml_vk_target *target);

// ---- Draws and clears ------------------------------------------------------------------------------

// Each passes its inputs to the draw recorder (vk_render.h) and returns its
// result; dst (at least width x height x 4 bytes) receives the colour image
// when the draw runs unbatched. clear_color: 4 floats (RGBA), or null.
struct ml_vk_effect;
struct ml_vk_raw_params;
typedef struct nv2a_combiner_regs ml_vk_combiner_state;
int ml_vk_target_draw_read(ml_vk_target *target, const float *clear_color, const float *vertices, uint32_t vertex_count,
                           const uint16_t *indices, uint32_t index_count, uint8_t *dst, size_t length);
int ml_vk_target_draw_state_read(ml_vk_target *target, const float *clear_color, const float *vertices,
                                 uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                 const nv2a_render_state *state, uint8_t *dst, size_t length);
int ml_vk_target_draw_texture_read(ml_vk_target *target, const float *clear_color, const float *vertices,
                                   uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                   const nv2a_render_state *state, ml_vk_texture *texture, uint8_t *dst, size_t length);
int ml_vk_target_draw_count_read(ml_vk_target *target, const float *clear_color, const float *vertices,
                                 uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                 const nv2a_render_state *state, ml_vk_texture *texture, int32_t *occlusion,
                                 uint8_t *dst, size_t length);
int ml_vk_target_draw_combiner_read(ml_vk_target *target, const float *clear_color, const float *vertices,
                                    uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                    const nv2a_render_state *state, ml_vk_texture *texture, int32_t *occlusion,
                                    const ml_vk_combiner_state *combiner, uint32_t fog_color,
                                    ml_vk_texture *const *stage_textures, uint8_t *dst, size_t length);
// -3 for a null effect.
int ml_vk_target_draw_effect_read(ml_vk_target *target, const float *vertices, uint32_t vertex_count,
                                  const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                  const ml_vk_effect *effect, uint8_t *dst, size_t length);
// -3 for a panel above 1.
int ml_vk_target_draw_panel_read(ml_vk_target *target, const float *vertices, uint32_t vertex_count,
                                 const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                 ml_vk_texture *texture, const ml_vk_combiner_state *combiner, uint32_t fog_color,
                                 ml_vk_texture *const *stage_textures, uint32_t panel, uint8_t *dst, size_t length);
// GPU-transformed draws: the raw block is checked first (-3 when it does not
// describe the given vertex data).
int ml_vk_target_draw_fixed_read(ml_vk_target *target, ml_vk_raw_params *raw, const void *vertices,
                                 uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                 const nv2a_render_state *state, ml_vk_texture *texture, int32_t *occlusion,
                                 const ml_vk_combiner_state *combiner, uint32_t fog_color,
                                 ml_vk_texture *const *stage_textures, uint8_t *dst, size_t length);
int ml_vk_target_draw_fixed_coverage_read(ml_vk_target *target, ml_vk_raw_params *raw, const void *vertices,
                                          uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                          const nv2a_render_state *state, ml_vk_texture *texture,
                                          const ml_vk_combiner_state *combiner, uint32_t fog_color,
                                          ml_vk_texture *const *stage_textures, uint8_t *dst, size_t length);
// Clears colour (to the 4 floats), depth to 1.0 and stencil to 0 and reads
// colour back, synchronously: what makes a new target initialised.
int ml_vk_target_clear_read(ml_vk_target *target, const float *color, uint8_t *dst, size_t length);
// Clears the aspects of mask (bit 0 colour, bit 1 depth, bit 2 stencil),
// merged into the open batch's render pass when it can be, else synchronously
// with a read-back into dst; mask 0 is a plain read-back. A depth outside
// 0..1 is refused (-3) under quantisation mode 5, else clamped; NaN is refused.
int ml_vk_target_clear_aspects_read(ml_vk_target *target, uint32_t mask, const float *color, float depth,
                                    uint32_t stencil, uint8_t *dst, size_t length);
// MARLUNE_VULKAN_PASS_CLEAR as read (once); for tests, the reset.
int ml_vk_pass_clear(void);
void ml_vk_pass_clear_reset(void);

// ---- Colour read-back and import ------------------------------------------------------------------

// The colour image into dst in the colour layout.
int ml_vk_target_read_color(ml_vk_target *target, uint8_t *dst, size_t length);
// A read in two halves: the begin submits (with an open batch) without
// waiting, the end waits and copies into the dst given to the begin.
int ml_vk_target_read_color_begin(ml_vk_target *target, uint8_t *dst, size_t length);
int ml_vk_target_read_color_end(ml_vk_target *target);
// The byte layout of colour read-backs and imports: 0 RGBA, 1 BGRA, 2
// swizzled (power-of-two sizes, -8 otherwise). Layouts 1 and 2 convert on the
// GPU (the colour packers and, where allowed, the direct image readers, made
// at the first switch); -8 when the device's limits cannot serve them.
int ml_vk_target_color_layout(ml_vk_target *target, uint32_t layout);
int ml_vk_target_color_bgra(ml_vk_target *target, int bgra);
// Guest bytes in the colour layout into the colour image.
int ml_vk_target_import_color(ml_vk_target *target, const uint8_t *src, size_t length);
// RGBA8 bytes from a buffer (at a multiple-of-4 offset) into the colour image,
// and the colour image as RGBA8 into a buffer.
int ml_vk_target_import_buffer_at(ml_vk_target *target, VkBuffer buffer, uint64_t offset, uint64_t size);
int ml_vk_target_import_buffer(ml_vk_target *target, VkBuffer buffer, uint64_t size);
int ml_vk_target_copy_to_buffer_at(ml_vk_target *target, VkBuffer buffer, uint64_t offset, uint64_t size);
int ml_vk_target_copy_to_buffer(ml_vk_target *target, VkBuffer buffer, uint64_t size);

// ---- Depth quantisation -------------------------------------------------------------------------------

// Mode 0..5 (-3 above 5 or null; modes 3 and 4 need input-attachment depth,
// -8 otherwise). Mode 0 closes the batch and stores 0.
int ml_vk_target_depth_quantization(ml_vk_target *target, uint32_t mode);
// One quantisation pass now (compute, depth-only draw, input attachment),
// waiting, the mode left as it was. A failing check or pass fails the target
// (-11 state or format, -8 limits, missing compute or input-attachment depth).
int ml_vk_target_quantize_depth(ml_vk_target *target);
int ml_vk_target_quantize_depth_draw(ml_vk_target *target);
int ml_vk_target_quantize_depth_input(ml_vk_target *target);

// ---- Depth transfer ------------------------------------------------------------------------------------

// Depth and stencil of the whole target into (read) or from (write) row-order
// arrays of at least width x height elements: f32 depth in 0..1 and one
// stencil byte per pixel. A read while a batch is open rides on its boundary;
// otherwise one submission of its own; both wait. -3 for a null, failed or
// uninitialised target, a missing array, too few pixels, a split read
// outstanding, or (write) any depth value that is not finite within 0..1
// (nothing is written then).
int ml_vk_target_read_depth_stencil(ml_vk_target *target, float *depth, uint8_t *stencil, size_t pixels);
int ml_vk_target_write_depth_stencil(ml_vk_target *target, const float *depth, const uint8_t *stencil, size_t pixels);
// The packed form: one guest Z24S8 word per pixel (24-bit code above the
// stencil byte), packed and unpacked on the GPU, in row order or in Morton
// order while ml_vk_target_depth_morton is on. -8 when the target's queue
// family has no compute. A write with batching and asynchronous depth uploads
// on is submitted on a command buffer of its own without waiting; the next
// use of the staging memory or the next boundary waits for it.
int ml_vk_target_read_z24s8(ml_vk_target *target, uint32_t *words, size_t pixels);
int ml_vk_target_write_z24s8(ml_vk_target *target, const uint32_t *words, size_t pixels);
// Depth (float form with its stencil array, or packed words when packed is
// set; stencil may be null then) and the colour image in the colour layout
// into color (at least the colour bytes) in one submission. -3 without color.
int ml_vk_target_read_depth_color(ml_vk_target *target, void *depth, uint8_t *stencil, size_t pixels, int packed,
                                  uint8_t *color, size_t color_length);
// A depth read in two halves: the begin records the read (on the open batch's
// boundary, submitted without waiting) and remembers the arguments; the end
// waits and fills them. color may be null. While a split read is outstanding
// colour reads and further depth transfers and copies answer -3; the end
// answers -3 when none is outstanding.
int ml_vk_target_read_depth_begin(ml_vk_target *target, void *depth, uint8_t *stencil, size_t pixels, int packed,
                                  uint8_t *color, size_t color_length);
int ml_vk_target_read_depth_end(ml_vk_target *target);
// Depth and stencil of source into destination (same device, queue, size and
// depth format, else -3). The plain copy waits. The queued copy, when the
// source has an open batch and asynchronous depth copies are on, ends the
// source's batch with the copy and links the two targets without waiting;
// the destination's next use retires the source's work first. A copy from a
// target to itself only closes its batch.
int ml_vk_target_copy_depth_stencil(ml_vk_target *source, ml_vk_target *destination);
int ml_vk_target_copy_depth_stencil_queued(ml_vk_target *source, ml_vk_target *destination);

// A rectangle of the depth image to copy into a buffer at offset (a multiple
// of 4), 4 bytes a texel, tightly packed.
struct ml_vk_depth_box {
    uint64_t offset;
    uint32_t x, y, width, height;
};
// Records into the caller's command buffer the copy of the depth aspect of
// one box or of 1..64 boxes into buffer, made visible to the host; an open
// batch of the target is submitted first without waiting. *is_d24 (may be
// null) tells whether the words are D24 codes (1) or floats (0). -3 for a
// null, failed or uninitialised target, a null command buffer, buffer or
// list, a misaligned offset, an empty box or one outside the target.
int ml_vk_target_record_depth_box(ml_vk_target *target, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset,
                                  uint32_t x, uint32_t y, uint32_t width, uint32_t height, int32_t *is_d24);
int ml_vk_target_record_depth_boxes(ml_vk_target *target, VkCommandBuffer cb, VkBuffer buffer,
                                    const ml_vk_depth_box *boxes, uint32_t count, int32_t *is_d24);
// Packed depth words in Morton order (on) or row order. -3 for a null or
// failed target; turning it on needs power-of-two sides and device limits
// that serve the packer (-8 otherwise).
int ml_vk_target_depth_morton(ml_vk_target *target, int on);
