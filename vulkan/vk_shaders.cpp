#include "vulkan/vk_shaders.h"

#include <cstring>

const ml_vk_spirv *ml_vk_shader_find(const char *name)
{
    if (!name)
        return nullptr;
    for (size_t i = 0; i < ml_vk_shader_module_count; i++)
        if (strcmp(ml_vk_shader_modules[i].name, name) == 0)
            return &ml_vk_shader_modules[i];
    return nullptr;
}
