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
#include <cstdint>
#include <vulkan/vulkan.h>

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
