// A render target's render passes and framebuffers: the load pass that keeps
// colour and depth, the clear passes for the clear flags 1 (colour), 3 (colour
// and depth) and 7 (all three), the optional depth input attachment, the
// colour view and the framebuffers, made lazily by the target's first use;
// and the foveation rate images of wide targets on the foveation device.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "vulkan/vk_records.h"

// The clear flags of the clear passes, in the order they are made; 0 ends it.
extern const uint32_t ml_vk_pass_variants[4];

// The render pass of a target: RGBA8 colour plus the depth format, cleared by
// the flags (bit 0 colour, bit 1 depth, bit 2 stencil; depth and stencil are
// cleared only together with colour), the depth also an input attachment in
// the input variant; a render-pass-2 pass with a shading-rate attachment for a
// target of 1024 or more pixels on the foveation device.
VkResult target_pass(VkDevice device, uint32_t depth_format, int input_variant, uint32_t width, uint32_t clear_flags,
                     VkRenderPass *out);

// Makes the target's passes, colour view and framebuffers (and, for a
// foveated target, its four rate images) when it has no load pass yet. A
// failure marks the target failed and is returned.
VkResult ml_vk_target_passes_create(ml_vk_target *target);
// Destroys what ml_vk_target_passes_create made (each when present).
void ml_vk_target_passes_destroy(ml_vk_target *target);
// The framebuffer a render-pass begin uses: the current foveation level's
// when the target has rate images, else the plain one.
VkFramebuffer ml_vk_target_framebuffer(const ml_vk_target *target);

// The rate of each texel of a foveation level's rate image, as a pure
// function. Rates: 0 (1x1), 4 (2x1), 5 (2x2), 10 (4x4). counts[4] receives
// how many texels got each rate (in that order). Answers 0, or -3 for a zero
// size or texel size or a null output.
struct ml_vk_rate_params {
    uint32_t width, height;             // target size in pixels
    uint32_t texel_width, texel_height; // rate texel size in pixels
    float angles[3];                    // thresholds in degrees
    float scale;                        // fraction of each eye rendered at this level
    int view_set;                       // views below are used
    float views[2][4];                  // left, right, top, bottom (tangents), left eye first
};
int ml_vk_rate_fill(const ml_vk_rate_params *p, uint8_t *out, uint32_t columns, uint32_t rows, uint32_t counts[4]);
// ceil(size / texel), 0 for a zero texel.
uint32_t ml_vk_rate_cells(uint32_t size, uint32_t texel);

// The level's R8_UINT rate image of a foveated target, with memory, view and
// contents (uploaded and waited for, at most 5 seconds).
VkResult rate_image_create(ml_vk_target *target, uint32_t level);
