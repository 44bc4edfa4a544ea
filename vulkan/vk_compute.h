// What the compute conversion objects (depth pack, texture decode, colour
// pack, image read) share: one descriptor set written once over the caller's
// buffers and images, a pipeline layout with one push-constant range for the
// compute stage, one compute pipeline from an embedded module, the device's
// limits checked before anything is made, and the recording of a pass with
// its barriers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

struct ml_vk_compute {
    VkDevice device;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkDescriptorSet set;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    uint32_t push_bytes;
    uint32_t max_groups[2]; // the device's work-group counts in x and y
    const char *module;
    VkBuffer buffers[2];    // the storage buffers of the set, in binding order
    uint32_t buffer_count;
};

// Binding k of the set is slot k: a storage buffer (its whole range from
// offset 0) or a combined image sampler.
struct ml_vk_compute_slot {
    VkDescriptorType type;
    VkBuffer buffer;
    VkDeviceSize bytes;
    VkImageView view;
    VkSampler sampler;
    VkImageLayout layout;
};

// Whether the device can run a pass: every buffer within maxStorageBufferRange,
// a work group of local_x x local_y invocations within the group size and
// invocation limits, and groups_x x groups_y groups within the group counts.
// 0 when it can, -8 when it cannot.
int ml_vk_compute_fits(const VkPhysicalDeviceLimits *limits, const VkDeviceSize *buffer_bytes, uint32_t buffers,
                       uint32_t local_x, uint32_t local_y, uint64_t groups_x, uint64_t groups_y);

// Makes the set layout, pool, set (written once from the slots), the pipeline
// layout and the pipeline of `module` (entry point "main"; the shader module
// is destroyed once the pipeline exists). 0, -3 for an unknown module, or the
// failing Vulkan call's result with everything made so far destroyed.
VkResult ml_vk_compute_create(ml_vk_compute *c, VkDevice device, const VkPhysicalDeviceLimits *limits,
                              VkPipelineCache cache, const char *module, const ml_vk_compute_slot *slots,
                              uint32_t slot_count, uint32_t push_bytes);
// The whole creation of an object that is a pass over one storage buffer
// (binding 0): -3 for a missing out pointer, device, limits or buffer or a
// zero size; a zeroed heap record of record_bytes whose first member is the
// ml_vk_compute (-1 when it cannot be allocated); -8 when ml_vk_compute_fits
// refuses the work group or groups_x x groups_y groups; then the create above.
// On success *out is the record, else null.
int ml_vk_compute_new_on_buffer(size_t record_bytes, VkDevice device, const VkPhysicalDeviceLimits *limits,
                                VkPipelineCache cache, const char *module, VkBuffer buffer, VkDeviceSize bytes,
                                uint32_t push_bytes, uint32_t local_x, uint32_t local_y, uint64_t groups_x,
                                uint64_t groups_y, void **out);
// Destroys the handles made by the create (null ones are skipped) and zeroes them.
void ml_vk_compute_destroy(ml_vk_compute *c);
// Destroys the handles and frees the heap record that begins with c; accepts null.
void ml_vk_compute_free(ml_vk_compute *c);

// Records a pass over the set's buffers: a barrier from earlier host writes,
// transfers and compute work on them to the compute stage's `before` access,
// the pipeline, set and push constants, groups_x x groups_y groups, and a
// barrier from the pass's writes to `after` access at `after_stage` (transfer
// reads for a copy into an image, host reads for the CPU). 0, or -8 with
// nothing recorded when the groups exceed the device's counts.
int ml_vk_compute_record(const ml_vk_compute *c, VkCommandBuffer cmd, const void *push, uint64_t groups_x,
                         uint64_t groups_y, VkAccessFlags before, VkPipelineStageFlags after_stage, VkAccessFlags after);

// The row-major count of a width x height job, and the flag convention of the
// push constants (any nonzero value is 1).
inline uint64_t ml_vk_compute_count(uint32_t width, uint32_t height) { return (uint64_t)width * height; }
inline uint32_t ml_vk_compute_flag(int value) { return value ? 1u : 0u; }
