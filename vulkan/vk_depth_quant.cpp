/*
 * Rounds the depth values of an image on the GPU, by one of four routes fixed at creation. Compute
 * and draw copy the depth into the caller's buffer and bring it back by a copy or a draw; input
 * and inline read the image itself as an input attachment, in an own render pass or in the
 * caller's. Every variant is built by create into one zeroed record, which the destroy function
 * can take apart at any stage. The image is expected in the depth-stencil attachment layout for
 * the recorded passes outside a render pass and is returned to it. Recording inline instead
 * happens within the caller's render pass.
 */
#include "vulkan/vk_depth_quant.h"

#include <cstdlib>

#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_shaders.h"

namespace {

// The own render pass and the depth-only view are declared with this format, so the caller's image
// and view must have it too.
const VkFormat DEPTH_FORMAT = VK_FORMAT_D32_SFLOAT_S8_UINT;
// Layout changes name both aspects, because a combined depth-stencil image moves between layouts
// as a whole unless separate layouts are enabled.
const VkImageAspectFlags BOTH_ASPECTS = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
// Depth may be tested and written in either the early or the late stage, so a barrier has to cover
// both.
const VkPipelineStageFlags TESTS =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
// Reads are included because loading the attachment and testing against it read what earlier work
// wrote.
const VkAccessFlags ATTACHMENT =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// Fields a variant doesn't use keep their null or zero defaults; create decides from the variant
// which ones must be set.
struct create_args {
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t buffer_bytes = 0;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    VkRenderPass caller_pass = VK_NULL_HANDLE;
    uint32_t variant = 0;
};

// A failed creation leaves its handle undefined: null it, so that the
// clean-up destroys only what was made.
template <class Handle> VkResult made(VkResult r, Handle *handle) {
    if (r != VK_SUCCESS)
        *handle = VK_NULL_HANDLE;
    return r;
}

bool graphics(uint32_t variant) { return variant != ML_VK_QUANT_COMPUTE; }
// The draw variant is graphics too, but its fragment shader takes the depth from the storage
// buffer, so it is left out here.
bool reads_input(uint32_t variant) { return variant == ML_VK_QUANT_INPUT || variant == ML_VK_QUANT_INLINE; }

VkResult input_view_create(ml_vk_depth_quant *q, VkImage image)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = DEPTH_FORMAT;
    // An input attachment descriptor may name just one aspect of a depth-stencil image, so the
    // shader gets this depth view of its own, apart from the view used as attachment.
    info.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    return made(vk->CreateImageView(q->device, &info, nullptr, &q->input_view), &q->input_view);
}

// The set layout, pool, set (written once) and the pipeline layout.
VkResult descriptors_create(ml_vk_depth_quant *q)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    // The same type goes into the layout binding, the pool size and the write below; the three
    // have to agree.
    const VkDescriptorType type =
        reads_input(q->variant) ? VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    // The push-constant range uses this stage as well, so the push calls at recording must name
    // the same one.
    const VkShaderStageFlags stage = graphics(q->variant) ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutBinding binding = {0, type, 1, stage, nullptr};
    VkDescriptorSetLayoutCreateInfo set_info = {};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    VkResult r = made(vk->CreateDescriptorSetLayout(q->device, &set_info, nullptr, &q->set_layout), &q->set_layout);
    if (r != VK_SUCCESS)
        return r;
    VkDescriptorPoolSize size = {type, 1};
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    // The pool has room for exactly one set with one descriptor, and that set lasts as long as the
    // pool.
    if ((r = made(vk->CreateDescriptorPool(q->device, &pool_info, nullptr, &q->pool), &q->pool)) != VK_SUCCESS)
        return r;
    VkDescriptorSetAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = q->pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &q->set_layout;
    if ((r = made(vk->AllocateDescriptorSets(q->device, &alloc, &q->set), &q->set)) != VK_SUCCESS)
        return r;
    // The set holds the buffer itself, not a copy, so the caller's buffer must stay alive while
    // recorded passes can run.
    VkDescriptorBufferInfo buffer = {q->buffer, 0, q->buffer_bytes};
    // GENERAL permits reading the image in the shader while it is also the depth attachment being
    // written. The image must really be in this layout when the draw runs, in the caller's pass
    // too.
    VkDescriptorImageInfo image = {VK_NULL_HANDLE, q->input_view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = q->set;
    write.descriptorCount = 1;
    write.descriptorType = type;
    if (reads_input(q->variant))
        write.pImageInfo = &image;
    else
        write.pBufferInfo = &buffer;
    vk->UpdateDescriptorSets(q->device, 1, &write, 0, nullptr);
    // Four bytes hold one u32: the texel count for compute, the width for draw. The input and
    // inline variants push nothing.
    VkPushConstantRange push = {stage, 0, 4};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &q->set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    return made(vk->CreatePipelineLayout(q->device, &layout_info, nullptr, &q->layout), &q->layout);
}

// The own pass: the depth attachment alone, loaded and stored, in
// DEPTH_STENCIL_ATTACHMENT_OPTIMAL (draw) or GENERAL and also input
// attachment 0 (input); and its framebuffer over the caller's view.
VkResult own_pass_create(ml_vk_depth_quant *q, VkImageView view)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    const VkImageLayout layout =
        q->variant == ML_VK_QUANT_INPUT ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentDescription att = {};
    att.format = DEPTH_FORMAT;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    // Loading and storing both aspects keeps the stencil, which the pass never writes, through the
    // depth rewrite.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Equal initial and final layouts mean that the pass itself changes none; the barriers
    // recorded around it do that and also order it against other work.
    att.initialLayout = layout;
    att.finalLayout = layout;
    VkAttachmentReference ref = {0, layout};
    VkSubpassDescription sub = {};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.pDepthStencilAttachment = &ref;
    // The same reference serves as depth attachment and input attachment, so both uses agree on
    // the layout.
    if (q->variant == ML_VK_QUANT_INPUT) {
        sub.inputAttachmentCount = 1;
        sub.pInputAttachments = &ref;
    }
    VkRenderPassCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &att;
    info.subpassCount = 1;
    info.pSubpasses = &sub;
    VkResult r = made(vk->CreateRenderPass(q->device, &info, nullptr, &q->render_pass), &q->render_pass);
    if (r != VK_SUCCESS)
        return r;
    // The framebuffer fixes the view and the size. Recording therefore refuses any other size, and
    // the view must outlive the framebuffer's use.
    VkFramebufferCreateInfo fb = {};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fb.renderPass = q->render_pass;
    fb.attachmentCount = 1;
    fb.pAttachments = &view;
    fb.width = q->width;
    fb.height = q->height;
    fb.layers = 1;
    return made(vk->CreateFramebuffer(q->device, &fb, nullptr, &q->framebuffer), &q->framebuffer);
}

VkResult compute_pipeline_create(ml_vk_depth_quant *q)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = ml_vk_shader_module_create(q->device, "depth_roundtrip", &module);
    if (r != VK_SUCCESS)
        return r;
    VkComputePipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = q->layout;
    r = made(vk->CreateComputePipelines(q->device, VK_NULL_HANDLE, 1, &info, nullptr, &q->pipeline), &q->pipeline);
    // The pipeline no longer needs the module once creation returns, so it goes on success and
    // failure alike.
    vk->DestroyShaderModule(q->device, module, nullptr);
    return r;
}

// The full-screen triangle that writes rounded depth: depth test on with
// compare ALWAYS, depth writes on, stencil test off; no colour attachment
// in the own pass, one that is never written in the caller's.
VkResult graphics_pipeline_create(ml_vk_depth_quant *q, VkRenderPass pass)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    VkShaderModule modules[2] = {};
    VkResult r = ml_vk_shader_module_create(q->device, "depth_roundtrip_vert", &modules[0]);
    // The draw variant's fragment shader reads the buffer; the input and inline variants share the
    // one that reads the input attachment.
    if (r == VK_SUCCESS)
        r = ml_vk_shader_module_create(q->device,
                                       q->variant == ML_VK_QUANT_DRAW ? "depth_roundtrip_frag" : "depth_input",
                                       &modules[1]);
    // Either the second module failed or it was never tried, so at most the first needs
    // destroying. Vulkan ignores a null handle here.
    if (r != VK_SUCCESS) {
        vk->DestroyShaderModule(q->device, modules[0], nullptr);
        return r;
    }
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }
    // Left without bindings or attributes: no vertex buffer is bound for the draw, so the vertex
    // shader has nothing but the vertex index to place the three corners.
    VkPipelineVertexInputStateCreateInfo vertex = {};
    vertex.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Viewport and scissor are part of the pipeline, with no dynamic state, so a target of another
    // size needs a new object.
    VkViewport viewport = {0.0f, 0.0f, (float)q->width, (float)q->height, 0.0f, 1.0f};
    VkRect2D scissor = {{0, 0}, {q->width, q->height}};
    VkPipelineViewportStateCreateInfo vp = {};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.pViewports = &viewport;
    vp.scissorCount = 1;
    vp.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding of the triangle can't make it disappear.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // The sample count must match the attachments of the pass, so an inline object needs a
    // single-sampled caller's pass.
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds = {};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // Vulkan writes no depth while the test is disabled, so the test stays on and ALWAYS lets
    // every fragment through, whatever depth is already there.
    ds.depthTestEnable = VK_TRUE;
    ds.depthWriteEnable = VK_TRUE;
    ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    ds.maxDepthBounds = 1.0f;
    VkPipelineColorBlendAttachmentState blend = {}; // blending off, nothing written
    VkPipelineColorBlendStateCreateInfo cb = {};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // This count must equal the number of colour attachments in the subpass: none in the own pass,
    // one in the caller's.
    cb.attachmentCount = q->variant == ML_VK_QUANT_INLINE ? 1 : 0;
    cb.pAttachments = &blend;
    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &vp;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &ms;
    info.pDepthStencilState = &ds;
    info.pColorBlendState = &cb;
    info.layout = q->layout;
    info.renderPass = pass;
    // The inline draw must be recorded in the first subpass of the caller's render pass for the
    // same reason.
    info.subpass = 0;
    r = made(vk->CreateGraphicsPipelines(q->device, VK_NULL_HANDLE, 1, &info, nullptr, &q->pipeline), &q->pipeline);
    for (VkShaderModule m : modules)
        vk->DestroyShaderModule(q->device, m, nullptr);
    return r;
}

// The one creation every variant goes through: the input and inline
// variants have an image and no buffer, the others a buffer.
int create(const create_args &a, ml_vk_depth_quant **out)
{
    // The out pointer is checked first and then nulled, so every later failure leaves the caller
    // with null.
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!a.device || (!a.image && (!a.buffer || !a.buffer_bytes)))
        return ML_VK_BAD;
    if (graphics(a.variant) && (!a.view || !a.width || !a.height))
        return ML_VK_BAD;
    // The copied depth takes four bytes per texel: 640 x 480 is 307,200 texels, or 1,228,800
    // bytes. Compute has no size yet and is checked when recording.
    if (a.variant == ML_VK_QUANT_DRAW && a.buffer_bytes / 4 < (uint64_t)a.width * a.height)
        return ML_VK_BAD;
    if (reads_input(a.variant) && !a.image)
        return ML_VK_BAD;
    if (a.variant == ML_VK_QUANT_INLINE && !a.caller_pass)
        return ML_VK_BAD;
    // Zeroed memory makes every handle null at the start, which the clean-up relies on to tell
    // what was made.
    ml_vk_depth_quant *q = (ml_vk_depth_quant *)calloc(1, sizeof *q);
    if (!q)
        return ML_VK_NO_MEMORY;
    q->device = a.device;
    q->buffer = a.buffer;
    q->buffer_bytes = a.buffer_bytes;
    q->width = a.width;
    q->height = a.height;
    q->variant = a.variant;
    VkResult r = VK_SUCCESS;
    // The order matters from here on: the descriptor write needs the input view, and the pipeline
    // needs both the layout and a render pass.
    if (reads_input(a.variant))
        r = input_view_create(q, a.image);
    if (r == VK_SUCCESS)
        r = descriptors_create(q);
    // The inline variant makes no pass or framebuffer, as it draws in the caller's.
    if (r == VK_SUCCESS && (a.variant == ML_VK_QUANT_DRAW || a.variant == ML_VK_QUANT_INPUT))
        r = own_pass_create(q, a.view);
    // A caller's pass takes the place of the own one; it is null for every variant but inline.
    if (r == VK_SUCCESS)
        r = graphics(a.variant) ? graphics_pipeline_create(q, a.caller_pass ? a.caller_pass : q->render_pass)
                                : compute_pipeline_create(q);
    // A half-built record goes through the ordinary destroy, and the Vulkan result is passed on
    // unchanged.
    if (r != VK_SUCCESS) {
        ml_vk_depth_quant_destroy(q);
        return r;
    }
    *out = q;
    return ML_VK_OK;
}

VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst)
{
    return ml_vk_image_barrier(image, BOTH_ASPECTS, from, to, src, dst);
}

void barrier(const ml_vk_depth_quant *q, VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
             const VkBufferMemoryBarrier *buf, const VkImageMemoryBarrier *img)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    // A null pointer becomes a count of 0, so callers pass whichever barriers they have. Both
    // given in one call share the same stage masks.
    vk->CmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, buf ? 1 : 0, buf, img ? 1 : 0, img);
}

void draw_own_pass(const ml_vk_depth_quant *q, VkCommandBuffer cb)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = q->render_pass;
    begin.framebuffer = q->framebuffer;
    // The area covers the whole image, and no clear values are given because both aspects are
    // loaded.
    begin.renderArea = {{0, 0}, {q->width, q->height}};
    vk->CmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vk->CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, q->pipeline);
    vk->CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, q->layout, 0, 1, &q->set, 0, nullptr);
    // The width is the row length of the tightly packed copy in the buffer, which the shader needs
    // to find a pixel's value there.
    if (q->variant == ML_VK_QUANT_DRAW)
        vk->CmdPushConstants(cb, q->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4, &q->width);
    vk->CmdDraw(cb, 3, 1, 0, 0);
    vk->CmdEndRenderPass(cb);
}

void record_input(const ml_vk_depth_quant *q, VkCommandBuffer cb, VkImage image)
{
    const VkPipelineStageFlags stages = TESTS | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    const VkAccessFlags access = ATTACHMENT | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
    // The old layout is named rather than UNDEFINED, so the depth and stencil contents survive the
    // change.
    VkImageMemoryBarrier in = image_barrier(image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                            VK_IMAGE_LAYOUT_GENERAL, ATTACHMENT, access);
    barrier(q, cb, TESTS, stages, nullptr, &in);
    draw_own_pass(q, cb);
    // The image goes back to the layout it came in, once the pass's shader reads and depth writes
    // are done.
    VkImageMemoryBarrier back = image_barrier(image, VK_IMAGE_LAYOUT_GENERAL,
                                              VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, access, ATTACHMENT);
    barrier(q, cb, stages, TESTS, nullptr, &back);
}

// Compute and draw: the depth aspect out into the buffer, rounded there and
// copied back (compute) or drawn back as fragment depth (draw).
void record_through_buffer(const ml_vk_depth_quant *q, VkCommandBuffer cb, VkImage image, uint32_t width,
                           uint32_t height)
{
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    // Zero offset, row length and image height mean tightly packed rows from the buffer's start.
    // The same region serves the copy back, and naming the depth aspect alone keeps stencil out of
    // both.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    VkImageMemoryBarrier out =
        image_barrier(image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      ATTACHMENT, VK_ACCESS_TRANSFER_READ_BIT);
    // Earlier depth writes must be finished and visible before the copy reads them.
    barrier(q, cb, TESTS, VK_PIPELINE_STAGE_TRANSFER_BIT, nullptr, &out);
    vk->CmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, q->buffer, 1, &region);

    if (q->variant == ML_VK_QUANT_COMPUTE) {
        // The shader rounds the values in place, so it needs both read and write access after the
        // copy.
        VkBufferMemoryBarrier to_shader = ml_vk_buffer_barrier(q->buffer, VK_ACCESS_TRANSFER_WRITE_BIT,
                                                               VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        barrier(q, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, &to_shader, nullptr);
        // The product fits in 32 bits because the public record function has already refused
        // larger counts.
        const uint32_t count = width * height;
        vk->CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, q->pipeline);
        vk->CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, q->layout, 0, 1, &q->set, 0, nullptr);
        vk->CmdPushConstants(cb, q->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
        // One group covers 64 texels, rounded up: 100 x 50 is 5,000 texels, hence 79 groups. The
        // sum is 64-bit, so a count near the 32-bit limit doesn't wrap.
        vk->CmdDispatch(cb, (uint32_t)(((uint64_t)count + 63) / 64), 1, 1);
        VkBufferMemoryBarrier to_copy =
            ml_vk_buffer_barrier(q->buffer, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkImageMemoryBarrier to_dst =
            image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        // Compute is waited for because of the rounded values, and transfer because the first copy
        // must have finished reading the image before its layout changes.
        barrier(q, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, &to_copy, &to_dst);
        vk->CmdCopyBufferToImage(cb, q->buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        VkImageMemoryBarrier back =
            image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                          VK_ACCESS_TRANSFER_WRITE_BIT, ATTACHMENT);
        // Makes the buffer ready for reuse: a later pass's copy into it waits until this one has
        // been read out.
        VkBufferMemoryBarrier free_buffer =
            ml_vk_buffer_barrier(q->buffer, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        barrier(q, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT | TESTS, &free_buffer, &back);
        return;
    }

    VkImageMemoryBarrier back =
        image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                      VK_ACCESS_TRANSFER_READ_BIT, ATTACHMENT);
    // The buffer is made readable for the fragment shader while the image returns to its
    // attachment layout, both before the pass begins.
    VkBufferMemoryBarrier to_shader =
        ml_vk_buffer_barrier(q->buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    barrier(q, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, TESTS | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, &to_shader, &back);
    draw_own_pass(q, cb);
    VkBufferMemoryBarrier free_buffer =
        ml_vk_buffer_barrier(q->buffer, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // The layout is the same on both sides, so this is purely a memory dependency: later depth and
    // stencil access sees the rounded values.
    VkImageMemoryBarrier written = image_barrier(image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                                 VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, ATTACHMENT);
    barrier(q, cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | TESTS, VK_PIPELINE_STAGE_TRANSFER_BIT | TESTS, &free_buffer,
            &written);
}

} // namespace

int ml_vk_depth_quant_create(VkDevice device, VkBuffer buffer, uint64_t buffer_bytes, ml_vk_depth_quant **out)
{
    // No size is fixed here, so one compute object serves any image whose texels fit the buffer.
    return create({.device = device, .buffer = buffer, .buffer_bytes = buffer_bytes, .variant = ML_VK_QUANT_COMPUTE},
                  out);
}

int ml_vk_depth_quant_create_draw(VkDevice device, VkBuffer buffer, uint64_t buffer_bytes, VkImageView depth_view,
                                  uint32_t width, uint32_t height, ml_vk_depth_quant **out)
{
    // The view and size go into the framebuffer and pipeline, which ties the object to this one
    // target.
    return create({.device = device,
                   .buffer = buffer,
                   .buffer_bytes = buffer_bytes,
                   .view = depth_view,
                   .width = width,
                   .height = height,
                   .variant = ML_VK_QUANT_DRAW},
                  out);
}

namespace {

// The input and inline variants: over the image, without a buffer.
int over_image(VkDevice device, VkImage image, VkImageView view, uint32_t width, uint32_t height, VkRenderPass pass,
               uint32_t variant, ml_vk_depth_quant **out)
{
    // No buffer is passed, so create demands the image in its place, along with the view and a
    // non-zero size.
    return create({.device = device,
                   .image = image,
                   .view = view,
                   .width = width,
                   .height = height,
                   .caller_pass = pass,
                   .variant = variant},
                  out);
}

} // namespace

int ml_vk_depth_quant_create_input(VkDevice device, VkImage depth_image, VkImageView depth_view, uint32_t width,
                                   uint32_t height, ml_vk_depth_quant **out)
{
    // The null pass makes create build the object's own render pass and framebuffer.
    return over_image(device, depth_image, depth_view, width, height, VK_NULL_HANDLE, ML_VK_QUANT_INPUT, out);
}

int ml_vk_depth_quant_create_inline(VkDevice device, VkImage depth_image, VkImageView depth_view, uint32_t width,
                                    uint32_t height, VkRenderPass render_pass, ml_vk_depth_quant **out)
{
    // The pipeline is built against this pass, so it may be used in it or in a compatible one;
    // create refuses null.
    return over_image(device, depth_image, depth_view, width, height, render_pass, ML_VK_QUANT_INLINE, out);
}

void ml_vk_depth_quant_record(const ml_vk_depth_quant *q, VkCommandBuffer cb, VkImage image, uint32_t width,
                              uint32_t height)
{
    // Unfit arguments record nothing and report nothing, so the caller has to get them right.
    // Inline objects are refused because this path changes layouts and begins a pass of its own,
    // neither of which is possible inside a render pass.
    if (!q || !cb || !image || !width || !height || q->variant == ML_VK_QUANT_INLINE)
        return;
    if (q->variant == ML_VK_QUANT_COMPUTE) {
        const uint64_t count = (uint64_t)width * height;
        // Just the texel count matters, not the shape: a buffer of 1,228,800 bytes takes 640 x 480
        // or 480 x 640. The 32-bit limit comes from the push constant.
        if (count > q->buffer_bytes / 4 || count > UINT32_MAX)
            return;
    } else if (width != q->width || height != q->height) {
        return;
    }
    if (q->variant == ML_VK_QUANT_INPUT)
        record_input(q, cb, image);
    else
        record_through_buffer(q, cb, image, width, height);
}

// Must be called inside the caller's render pass, whose subpass has to declare self-dependencies
// covering both barriers below.
void ml_vk_depth_quant_record_inline(const ml_vk_depth_quant *q, VkCommandBuffer cb)
{
    if (!q || !cb || q->variant != ML_VK_QUANT_INLINE)
        return;
    const ml_vk_fn *vk = ml_vk_fn_of(q->device);
    const VkPipelineStageFlags stages = TESTS | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    // Depth written by the caller's earlier draws becomes visible to the input attachment read.
    // The image stays in its layout, since a subpass can't change it.
    VkMemoryBarrier before = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                              ATTACHMENT | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT};
    // By-region suffices because each fragment needs just its own pixel, and Vulkan requires the
    // flag for such a dependency between framebuffer stages.
    vk->CmdPipelineBarrier(cb, TESTS, stages, VK_DEPENDENCY_BY_REGION_BIT, 1, &before, 0, nullptr, 0, nullptr);
    // This pipeline and its descriptor set stay bound afterwards, so the caller must bind its own
    // again before drawing on.
    vk->CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, q->pipeline);
    vk->CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, q->layout, 0, 1, &q->set, 0, nullptr);
    vk->CmdDraw(cb, 3, 1, 0, 0);
    // The caller's next draws test against the rounded depth, so they wait for this draw's reads
    // and writes.
    VkMemoryBarrier after = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                             VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                             ATTACHMENT};
    vk->CmdPipelineBarrier(cb, stages, TESTS, VK_DEPENDENCY_BY_REGION_BIT, 1, &after, 0, nullptr, 0, nullptr);
}

// Takes finished and half-made records alike, skipping null handles. The buffer, image, attachment
// view and caller's render pass are not destroyed, as they belong to the caller. The GPU must have
// finished with the object's commands.
void ml_vk_depth_quant_destroy(ml_vk_depth_quant *q)
{
    if (!q)
        return;
    VkDevice d = q->device;
    const ml_vk_fn *vk = ml_vk_fn_of(d);
    if (q->framebuffer)
        vk->DestroyFramebuffer(d, q->framebuffer, nullptr);
    if (q->input_view)
        vk->DestroyImageView(d, q->input_view, nullptr);
    if (q->render_pass)
        vk->DestroyRenderPass(d, q->render_pass, nullptr);
    if (q->pipeline)
        vk->DestroyPipeline(d, q->pipeline, nullptr);
    if (q->layout)
        vk->DestroyPipelineLayout(d, q->layout, nullptr);
    // Destroying the pool also frees the descriptor set, which is why the set has no call of its
    // own.
    if (q->pool)
        vk->DestroyDescriptorPool(d, q->pool, nullptr);
    if (q->set_layout)
        vk->DestroyDescriptorSetLayout(d, q->set_layout, nullptr);
    free(q);
}
