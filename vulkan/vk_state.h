// The GPU front end's fixed-function state, given in the NV2A's OpenGL-style
// enumerants, turned into Vulkan pipeline and sampler state.
//
// Every builder is a pure function of its input: it writes every byte of its
// output record (fields that do not apply are 0, padding included), so equal
// inputs give byte-identical records, which the pipeline keys rely on. The only
// process-wide state is the sampler anisotropy level, chosen once while the
// logical device is prepared, and a one-time log flag.
//
// Results: 0 success, -3 a null pointer, -8 an enumerant the translation does
// not know (the draw cannot be expressed). Nothing is logged on failure and no
// output field may be relied on after one.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"

// The renderer's per-draw fixed-function state: the 32 words of the front
// end's render state, in its order (the decoded-draw path passes the batch's
// record itself; the clear paths fill one of their own).
typedef nv2a_render_state ml_vk_draw_state;

// Whether a draw state has a Vulkan form: -8 for an alpha test whose
// function lies outside 0x200..0x207, or a cull, depth, stencil or blend
// setting the converters below refuse; -3 for null; else 0. Pure: the draw
// recorder asks it before a draw, the back end before it queues a raw draw.
int ml_vk_draw_state_check(const ml_vk_draw_state *state);

// Blend attachment (blending, factors, operation, colour write mask) and the
// four blend constants (from the packed A8R8G8B8 blend colour, each / 255).
int ml_vk_blend_state(const ml_vk_draw_state *state, VkPipelineColorBlendAttachmentState *out, float constants[4]);

// Depth-stencil create-info. The stencil state is reduced to what can take
// effect, so that equivalent guest states give identical pipelines.
int ml_vk_depth_state(const ml_vk_draw_state *state, VkPipelineDepthStencilStateCreateInfo *out);

// The Vulkan colour components of the colour write-mask word (blue bit 0,
// green bit 8, red bit 16, alpha bit 24; other bits do not count).
VkColorComponentFlags ml_vk_color_write_mask(uint32_t word);

// What a draw can change: bit 0 the colour attachment, bit 1 the
// depth-stencil attachment (0 for a null state).
uint32_t ml_vk_attachment_write_mask(const ml_vk_draw_state *state);

// Cull mode and front face of the rasteriser: cull faces 0x404 front, 0x405
// back, 0x408 both; front faces 0x900 clockwise, 0x901 counter-clockwise.
// With culling off neither word is read (NONE, counter-clockwise), since the
// front end leaves them at whatever the title last wrote, possibly never.
int ml_vk_cull_state(const ml_vk_draw_state *state, VkCullModeFlags *cull, VkFrontFace *front);

// Sampler create-info of a guest texture: filters, mip-map use, address modes
// and anisotropy; -8 for an unknown filter or address mode or a cube map that
// is not square or is larger than 2048.
int ml_vk_sampler_state(const nv2a_texture_desc *texture, VkSamplerCreateInfo *out);

// Chooses the process's sampler anisotropy while the logical device is being
// prepared: MARLUNE_VULKAN_ANISO (a number, default 8) capped at the device's
// limit; above 1 it switches samplerAnisotropy on in `enabled` (the features
// the device will be created with), else anisotropic filtering stays off.
void ml_vk_sampler_anisotropy_enable(VkPhysicalDevice physical, VkPhysicalDeviceFeatures *enabled);
