// The SPIR-V modules carried in the program: GLSL 4.50 sources in
// vulkan/shaders, compiled for Vulkan 1.0 at build time. Each module is an
// array of words named <module>_spv (color_vert_spv, color_frag_noat_spv, ...);
// the table lists them all with their sizes in bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

struct ml_vk_spirv {
    const char *name; // module name without the _spv suffix
    const uint32_t *words;
    size_t bytes;
};

extern const ml_vk_spirv ml_vk_shader_modules[];
extern const size_t ml_vk_shader_module_count;

// The module of that name, or null.
const ml_vk_spirv *ml_vk_shader_find(const char *name);

// A shader module from the named embedded module; -3 when there is no such
// module, else vkCreateShaderModule's result (*out is null on failure).
VkResult ml_vk_shader_module_create(VkDevice device, const char *name, VkShaderModule *out);
