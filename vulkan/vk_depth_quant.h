// Depth quantisation: rounds every depth value of a D32_SFLOAT_S8_UINT depth
// image, in place, to the nearest value a 24-bit depth code represents (the
// round trip value -> code -> value of shaders/depth_code.glsl, the same rule
// as ml_vk_depth24_to_float of the CPU side), so that depth tests decide as on
// the guest's 24-bit buffer and depth published to guest memory and imported
// again is stable. The rounding is idempotent, keeps 0.0 and 1.0, and never
// touches the stencil aspect.
//
// Four variants, each a GPU conversion object: a descriptor set written once
// at creation, one 4-byte push-constant range and one pipeline made from the
// embedded SPIR-V (created without a pipeline cache):
// - compute: the depth aspect is copied into the caller's buffer, rounded by
//   a compute pass and copied back;
// - depth-only draw: the depth aspect is copied into the caller's buffer and a
//   full-screen triangle in a render pass of the object's own writes the
//   rounded values back as fragment depth;
// - input attachment: a full-screen triangle in a render pass of the
//   object's own reads the depth as an input attachment and writes it back
//   rounded; nothing is copied;
// - inline: the same draw inside the caller's render pass, after the
//   caller's own draws, without ending that pass.
//
// Creation returns 0, -3 for a missing or unfit argument (see each function),
// -1 when the record cannot be allocated, or the failing Vulkan call's result;
// on failure everything made so far is destroyed and *out stays null.
// Recording appends the pass with its own barriers to the caller's command
// buffer and never submits.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

enum {
    ML_VK_QUANT_COMPUTE = 0,
    ML_VK_QUANT_DRAW = 1,
    ML_VK_QUANT_INPUT = 2,
    ML_VK_QUANT_INLINE = 3,
};

struct ml_vk_depth_quant {
    VkDevice device;
    VkImageView input_view; // own depth-aspect view (input and inline variants)
    VkBuffer buffer;        // compute and draw variants; the caller's
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkDescriptorSet set;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    VkRenderPass render_pass; // own (draw and input variants)
    VkFramebuffer framebuffer;
    uint32_t width, height; // the render area (0 for the compute variant)
    uint32_t variant;       // ML_VK_QUANT_*
    uint64_t buffer_bytes;  // the caller's buffer size (compute and draw variants)
};

// Compute variant over the caller's buffer (storage-buffer usage, at least
// width x height x 4 bytes for every image it is recorded for, and usable as
// a copy source and destination). -3 without out, device, buffer or size.
int ml_vk_depth_quant_create(VkDevice device, VkBuffer buffer, uint64_t buffer_bytes, ml_vk_depth_quant **out);

// Depth-only draw variant: the caller's buffer (as for the compute variant)
// and a view of both aspects of the depth image (D32_SFLOAT_S8_UINT), which
// becomes the own framebuffer's attachment. -3 also without a view, for a
// zero width or height, or a buffer below width x height x 4 bytes.
int ml_vk_depth_quant_create_draw(VkDevice device, VkBuffer buffer, uint64_t buffer_bytes, VkImageView depth_view,
                                  uint32_t width, uint32_t height, ml_vk_depth_quant **out);

// Input-attachment variant over a depth image made with input-attachment
// usage and its view of both aspects. -3 without out, device, image or view,
// or for a zero width or height.
int ml_vk_depth_quant_create_input(VkDevice device, VkImage depth_image, VkImageView depth_view, uint32_t width,
                                   uint32_t height, ml_vk_depth_quant **out);

// Inline variant: as the input-attachment variant, its pipeline built for
// subpass 0 of the caller's render pass (one colour attachment, which it
// never writes). -3 also without a render pass.
int ml_vk_depth_quant_create_inline(VkDevice device, VkImage depth_image, VkImageView depth_view, uint32_t width,
                                    uint32_t height, VkRenderPass render_pass, ml_vk_depth_quant **out);

// One rounding pass over the whole depth image (compute, draw and input
// variants), outside any render pass. The image rests in
// DEPTH_STENCIL_ATTACHMENT_OPTIMAL before and after; its earlier depth
// writes at the fragment-test stages and the buffer's earlier uses by another
// pass of this object are waited for, and the image's later use at the
// fragment tests waits for the pass. width and height are the image's: a
// size the object was not made for (the draw and input variants), or one
// whose depth does not fit the buffer (the compute variant), records nothing.
void ml_vk_depth_quant_record(const ml_vk_depth_quant *quant, VkCommandBuffer command_buffer, VkImage depth_image,
                              uint32_t width, uint32_t height);

// The inline variant inside the caller's active render pass, whose subpass
// uses the depth image as its depth attachment and as input attachment 0,
// in GENERAL layout, with a by-region self-dependency between the fragment
// tests and the fragment shader. Binds its own pipeline and descriptor set:
// the caller binds its own again (and sets its dynamic state) before its
// next draw. Records nothing for another variant.
void ml_vk_depth_quant_record_inline(const ml_vk_depth_quant *quant, VkCommandBuffer command_buffer);

// Destroys the framebuffer, own view, render pass, pipeline, pipeline layout,
// descriptor pool and set layout, then frees the record; null does nothing.
void ml_vk_depth_quant_destroy(ml_vk_depth_quant *quant);
