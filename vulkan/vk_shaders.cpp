/*
 * Finds an embedded SPIR-V module with a linear scan of the table and wraps its words in a Vulkan
 * shader module that the caller must destroy.
 */
#include "vulkan/vk_shaders.h"

#include <cstring>

#include "vulkan/vk_fn.h"

const ml_vk_spirv *ml_vk_shader_find(const char *name)
{
    if (!name)
        return nullptr;
    for (size_t i = 0; i < ml_vk_shader_module_count; i++)
        if (strcmp(ml_vk_shader_modules[i].name, name) == 0)
            return &ml_vk_shader_modules[i];
    return nullptr;
}

VkResult ml_vk_shader_module_create(VkDevice device, const char *name, VkShaderModule *out)
{
    *out = VK_NULL_HANDLE;
    const ml_vk_spirv *m = ml_vk_shader_find(name);
    if (!m)
        return (VkResult)-3;
    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = m->bytes;
    info.pCode = m->words;
    const VkResult r = ml_vk_fn_of(device)->CreateShaderModule(device, &info, nullptr, out);
    // A failed create may leave the handle undefined, so it is nulled again to keep the
    // null-on-failure rule.
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    return r;
}
