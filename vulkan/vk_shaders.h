// The SPIR-V modules carried in the program: GLSL 4.50 sources in
// vulkan/shaders, compiled for Vulkan 1.0 at build time. Each module is an
// array of words named <module>_spv (color_vert_spv, color_frag_noat_spv, ...);
// the table lists them all with their sizes in bytes.
#pragma once
#include <cstddef>
#include <cstdint>

struct ml_vk_spirv {
    const char *name; // module name without the _spv suffix
    const uint32_t *words;
    size_t bytes;
};

extern const ml_vk_spirv ml_vk_shader_modules[];
extern const size_t ml_vk_shader_module_count;

// The module of that name, or null.
const ml_vk_spirv *ml_vk_shader_find(const char *name);
