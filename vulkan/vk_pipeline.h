// Pipeline keys and pipeline building: the identity of a key (FNV-1a 64 over
// its hashed bytes), the checks a key passes before it becomes Vulkan state
// (keys also come back from the recipe file), one pipeline layout per
// fragment kind and vertex path, the choice of the vertex and fragment
// modules, the specialisation constants taken from the key, and the fixed and
// dynamic state of every target pipeline.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "vulkan/vk_records.h"

// FNV-1a 64 of the bytes (offset basis 0xCBF29CE484222325, prime 0x100000001B3),
// continuing from hash (pass ML_VK_FNV_BASIS to start).
enum : uint64_t { ML_VK_FNV_BASIS = 0xCBF29CE484222325ull, ML_VK_FNV_PRIME = 0x100000001B3ull };
uint64_t ml_vk_fnv1a64(uint64_t hash, const void *bytes, size_t length);

// The recipe identity: the three words (little-endian), then the key's bytes
// 0-31, 52-135 and 136-2675 (the depth block's structure type, padding, next
// pointer and flags and the key's padding are not hashed). May be 0.
uint64_t key_identity(uint32_t foveated, uint32_t depth_format, uint32_t variant, const ml_vk_pipeline_key *key);

// 0 when every field of the key that becomes a Vulkan value is in range and
// the key's flags agree with each other; -3 otherwise (nothing is built).
int ml_vk_pipeline_key_check(const ml_vk_pipeline_key *key);

// The module names a key builds with (vertex, fragment; without "_spv"). The
// loop flag is the vertex-program loop switch. -3 for a key that names none.
struct ml_vk_module_choice {
    char vertex[32];
    char fragment[48];
};
int ml_vk_pipeline_modules(const ml_vk_pipeline_key *key, int loop, ml_vk_module_choice *out);

// The specialisation data of one stage: up to 563 entries; ids[k] at data
// offset 4k unless given otherwise. count 0: no specialisation.
struct ml_vk_specialization {
    uint32_t count;
    VkSpecializationMapEntry entries[563];
    uint32_t data[563];
};
void ml_vk_vertex_specialization(const ml_vk_pipeline_key *key, ml_vk_specialization *out);
void ml_vk_fragment_specialization(const ml_vk_pipeline_key *key, ml_vk_specialization *out);
// Bit r for every input register r that the key's program reads.
uint32_t ml_vk_program_inputs(const ml_vk_pipeline_key *key);

// One push-constant range (fragment, 80 bytes) and the descriptor bindings of
// the fragment kind and vertex path; no set layout for plain and effect draws
// of CPU vertices (*set_layout stays null then).
VkResult pipeline_layout_create(VkDevice device, uint32_t fragment_kind, uint32_t raw, VkDescriptorSetLayout *set_layout,
                                VkPipelineLayout *layout);
// Builds the key's pipeline against the render pass (subpass 0).
VkResult pipeline_build(VkDevice device, VkPipelineCache cache, VkRenderPass pass, VkPipelineLayout layout,
                        const ml_vk_pipeline_key *key, uint32_t width, VkPipeline *out);
// Destroys a slot's pipeline, descriptor pool, pipeline layout and set layout
// (each when present), frees its set array and zeroes the slot.
void destroy_pipeline(ml_vk_target *target, ml_vk_pipeline_slot *slot);

// Pipeline statistics (MARLUNE_VULKAN_PIPELINE_STATS) are honoured only on a
// device made with the pipeline-executable extension and feature; the device
// that has them is named here (nothing does in this program).
void ml_vk_pipeline_stats_device(VkDevice device);
// For tests: read the setting again at the next build.
void ml_vk_pipeline_stats_reset(void);

// A key of the plain CPU-vertex pipeline: no blending, all channels written,
// depth test LESS_OR_EQUAL with writes, no stencil, no culling.
void ml_vk_pipeline_key_default(ml_vk_pipeline_key *key);
