/*
 * Builds and frees the Vulkan objects a target renders through: a render pass that loads its
 * attachments, variants that clear on load, the colour view and the framebuffers. For a foveated
 * target, four shading-rate images are created and filled first, because their views become the
 * third framebuffer attachment. ml_vk_target_passes_create runs this sequence, stops at the first
 * error and marks the target failed; handles made so far stay in the target until
 * ml_vk_target_passes_destroy frees them. Afterwards ml_vk_target_framebuffer picks the
 * framebuffer for the current foveation level.
 */
#include "vulkan/vk_target_pass.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"

// The clear masks that get a render pass of their own, ended by 0. Each value is also the index
// into clear_passes, and each contains the colour bit because depth and stencil clear only
// together with colour.
const uint32_t ml_vk_pass_variants[4] = {1, 3, 7, 0};

namespace {

// Indexed by foveation level: the fraction of each eye's width and height that receives graded
// rates. Level 0 covers the whole eye.
const float FOV_SCALES[4] = {1.0f, 0.9f, 0.8f, 0.7f};
// Five seconds, in nanoseconds as vkWaitForFences expects.
const uint64_t RATE_UPLOAD_WAIT_NS = 5000000000ull;

// Depth and stencil are cleared only together with colour: flags 3 clear
// depth, 7 depth and stencil; 2 and 6 load them.
VkAttachmentLoadOp depth_load(uint32_t flags)
{
    // Both low bits must be set: 7 & 3 is 3 and clears, while 6 & 3 is 2 and loads.
    return (flags & 3) == 3 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
}

VkAttachmentLoadOp stencil_load(uint32_t flags)
{
    // Flags 3 are excluded because they clear depth but must keep stencil; of the variants in use
    // only 7 clears it.
    return ((flags & 3) == 3 && flags != 3) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
}

// Depth is both read by the fragment shader as an input attachment and written by the depth tests,
// so both kinds of stage stand on either side of the dependencies.
const VkPipelineStageFlags INPUT_STAGES = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                          VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                          VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
const VkAccessFlags INPUT_ACCESS = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// The input variant's three by-region dependencies: into the subpass, the
// subpass on itself, out of it (both render-pass forms).
template <class Dependency> void input_dependencies(Dependency deps[3])
{
    // The middle entry, 0 to 0, is the self-dependency that Vulkan requires before a pipeline
    // barrier may be recorded inside the subpass.
    const uint32_t src[3] = {VK_SUBPASS_EXTERNAL, 0, 0};
    const uint32_t dst[3] = {0, 0, VK_SUBPASS_EXTERNAL};
    for (int i = 0; i < 3; i++) {
        deps[i].srcSubpass = src[i];
        deps[i].dstSubpass = dst[i];
        deps[i].srcStageMask = INPUT_STAGES;
        deps[i].dstStageMask = INPUT_STAGES;
        deps[i].srcAccessMask = INPUT_ACCESS;
        deps[i].dstAccessMask = INPUT_ACCESS;
        // By-region limits the wait to the same framebuffer area, which lets tile-based devices
        // keep working within a tile.
        deps[i].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    }
}

VkResult plain_pass(VkDevice device, uint32_t depth_format, int input_variant, uint32_t flags, VkRenderPass *out)
{
    VkAttachmentDescription att[2] = {};
    att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    att[0].loadOp = (flags & 1) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Equal initial and final layouts mean the image must already be in this layout when the pass
    // begins, and is left in it for the next pass. An undefined initial layout would let the
    // driver drop the contents that the load variant needs.
    att[0].initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[1].format = (VkFormat)depth_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    att[1].loadOp = depth_load(flags);
    att[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[1].stencilLoadOp = stencil_load(flags);
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference color_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    // The input variant reads and writes the same depth image within one subpass, which the
    // attachment-optimal layout does not allow; the general layout does.
    VkAttachmentReference depth_ref = {1, input_variant ? VK_IMAGE_LAYOUT_GENERAL
                                                        : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub = {};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &color_ref;
    sub.pDepthStencilAttachment = &depth_ref;
    VkSubpassDependency deps[3] = {};
    if (input_variant) {
        sub.inputAttachmentCount = 1;
        // The same reference serves as input and as depth attachment, so both uses name one
        // layout, as Vulkan demands.
        sub.pInputAttachments = &depth_ref;
        input_dependencies(deps);
    }
    VkRenderPassCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = att;
    info.subpassCount = 1;
    info.pSubpasses = &sub;
    // A count of 0 makes the driver ignore the zeroed dependency array in the plain variant.
    info.dependencyCount = input_variant ? 3 : 0;
    info.pDependencies = deps;
    return ml_vk_fn_of(device)->CreateRenderPass(device, &info, nullptr, out);
}

// Matches plain_pass in its colour and depth attachments and adds the rate image as attachment 2.
// It needs the second render-pass form because the rate attachment is chained to
// VkSubpassDescription2.
VkResult foveated_pass(VkDevice device, uint32_t depth_format, int input_variant, uint32_t flags, VkRenderPass *out)
{
    const ml_vk_foveation *fov = ml_vk_target_foveation();
    // The library's own codes travel through the VkResult return, so callers must compare with
    // VK_SUCCESS and not expect only Vulkan values.
    if (!fov->create_pass2)
        return (VkResult)ML_VK_NO_ENTRY;
    VkAttachmentDescription2 att[3] = {};
    for (int i = 0; i < 3; i++) {
        att[i].sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
        att[i].samples = VK_SAMPLE_COUNT_1_BIT;
    }
    att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    att[0].loadOp = (flags & 1) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[0].initialLayout = att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[1].format = (VkFormat)depth_format;
    att[1].loadOp = depth_load(flags);
    att[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[1].stencilLoadOp = stencil_load(flags);
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[1].initialLayout = att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    att[2].format = VK_FORMAT_R8_UINT;
    // Loading keeps the rates that rate_image_create uploaded; a clear or "don't care" would lose
    // them.
    att[2].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[2].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[2].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[2].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[2].initialLayout = att[2].finalLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
    VkAttachmentReference2 color_ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT};
    VkAttachmentReference2 depth_ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 1,
                                        input_variant ? VK_IMAGE_LAYOUT_GENERAL
                                                      : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                        VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT};
    VkAttachmentReference2 rate_ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 2,
                                       VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR, 0};
    VkFragmentShadingRateAttachmentInfoKHR rate = {};
    rate.sType = VK_STRUCTURE_TYPE_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR;
    rate.pFragmentShadingRateAttachment = &rate_ref;
    // Must be the same texel size that rate_image_create divides the target by, or the cells would
    // not line up with the pixels they were computed for.
    rate.shadingRateAttachmentTexelSize = {fov->texel_width, fov->texel_height};
    VkSubpassDescription2 sub = {};
    sub.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
    sub.pNext = &rate;
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &color_ref;
    sub.pDepthStencilAttachment = &depth_ref;
    VkSubpassDependency2 deps[3] = {};
    if (input_variant) {
        sub.inputAttachmentCount = 1;
        sub.pInputAttachments = &depth_ref;
        // input_dependencies fills only the fields shared by both structure forms, so the type tag
        // of this form is set here.
        for (int i = 0; i < 3; i++)
            deps[i].sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2;
        input_dependencies(deps);
    }
    VkRenderPassCreateInfo2 info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
    info.attachmentCount = 3;
    info.pAttachments = att;
    info.subpassCount = 1;
    info.pSubpasses = &sub;
    info.dependencyCount = input_variant ? 3 : 0;
    info.pDependencies = deps;
    return fov->create_pass2(device, &info, nullptr, out);
}

// Needs load_pass and the views to exist already. The framebuffer also works with the clear
// variants, since passes that differ only in load operations are compatible in Vulkan.
VkResult framebuffer_create(ml_vk_target *t, VkImageView rate_view, VkFramebuffer *out)
{
    // The order must follow the attachment numbers of the passes: 0 colour, 1 depth, 2 rate.
    VkImageView views[3] = {t->color_view, t->depth_view, rate_view};
    VkFramebufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = t->load_pass;
    info.attachmentCount = rate_view ? 3 : 2;
    info.pAttachments = views;
    info.width = t->width;
    info.height = t->height;
    info.layers = 1;
    return ml_vk_fn_of(t->device)->CreateFramebuffer(t->device, &info, nullptr, out);
}

} // namespace

// Chooses the pass form from the device and width alone, so a target's load pass and clear
// variants come out in the same form as long as that answer does not change. The output is nulled
// before either builder runs.
VkResult target_pass(VkDevice device, uint32_t depth_format, int input_variant, uint32_t width, uint32_t clear_flags,
                     VkRenderPass *out)
{
    if (!device || !out)
        return (VkResult)ML_VK_BAD;
    *out = VK_NULL_HANDLE;
    if (ml_vk_target_foveated(device, width))
        return foveated_pass(device, depth_format, input_variant, clear_flags, out);
    return plain_pass(device, depth_format, input_variant, clear_flags, out);
}

VkResult ml_vk_target_passes_create(ml_vk_target *t)
{
    if (!t || t->failed)
        return (VkResult)ML_VK_BAD;
    // An existing load pass marks the target as built, so a repeated call succeeds without
    // creating anything. A target whose earlier attempt failed is already turned away above.
    if (t->load_pass)
        return VK_SUCCESS;
    const int foveated = ml_vk_target_foveated(t->device, t->width);
    const int input = t->input_passes != 0;
    VkResult r = VK_SUCCESS;
    // The rate images come first because the framebuffers below need their views. Here and in the
    // later steps, an error in r skips whatever remains.
    if (foveated)
        for (uint32_t level = 0; level < 4 && r == VK_SUCCESS; level++)
            r = rate_image_create(t, level);
    if (r == VK_SUCCESS)
        r = target_pass(t->device, t->depth_format, input, t->width, 0, &t->load_pass);
    // Fills entries 1, 3 and 7 of clear_passes; the clear code takes a null entry to mean that no
    // such variant exists.
    for (int i = 0; ml_vk_pass_variants[i] && r == VK_SUCCESS; i++)
        r = target_pass(t->device, t->depth_format, input, t->width, ml_vk_pass_variants[i],
                        &t->clear_passes[ml_vk_pass_variants[i]]);
    if (r == VK_SUCCESS) {
        VkImageViewCreateInfo view = {};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = t->color_image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R8G8B8A8_UNORM;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        r = ml_vk_fn_of(t->device)->CreateImageView(t->device, &view, nullptr, &t->color_view);
        if (r != VK_SUCCESS)
            t->color_view = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS)
        r = framebuffer_create(t, foveated ? t->rate_views[0] : VK_NULL_HANDLE, &t->framebuffer);
    if (r == VK_SUCCESS && foveated) {
        // Level 0 shares its handle with t->framebuffer, so the same framebuffer is stored twice
        // but must be destroyed once.
        t->rate_framebuffers[0] = t->framebuffer;
        for (uint32_t level = 1; level < 4 && r == VK_SUCCESS; level++)
            r = framebuffer_create(t, t->rate_views[level], &t->rate_framebuffers[level]);
    }
    // Nothing is released here; the handles created before the error remain in the target for
    // ml_vk_target_passes_destroy.
    if (r != VK_SUCCESS)
        t->failed = 1;
    return r;
}

// Copes with a partly built target by testing each handle. It does not wait for the device, so the
// caller must make sure that no submitted work still uses these objects.
void ml_vk_target_passes_destroy(ml_vk_target *t)
{
    if (!t || !t->device)
        return;
    VkDevice d = t->device;
    if (t->framebuffer)
        ml_vk_fn_of(d)->DestroyFramebuffer(d, t->framebuffer, nullptr);
    if (t->color_view)
        ml_vk_fn_of(d)->DestroyImageView(d, t->color_view, nullptr);
    if (t->load_pass)
        ml_vk_fn_of(d)->DestroyRenderPass(d, t->load_pass, nullptr);
    for (int i = 0; i < 8; i++)
        if (t->clear_passes[i])
            ml_vk_fn_of(d)->DestroyRenderPass(d, t->clear_passes[i], nullptr);
    for (int level = 0; level < 4; level++) {
        // Level 0 is skipped because its framebuffer was already destroyed through t->framebuffer.
        if (level > 0 && t->rate_framebuffers[level])
            ml_vk_fn_of(d)->DestroyFramebuffer(d, t->rate_framebuffers[level], nullptr);
        if (t->rate_views[level])
            ml_vk_fn_of(d)->DestroyImageView(d, t->rate_views[level], nullptr);
        if (t->rate_images[level])
            ml_vk_fn_of(d)->DestroyImage(d, t->rate_images[level], nullptr);
        if (t->rate_memory[level])
            ml_vk_fn_of(d)->FreeMemory(d, t->rate_memory[level], nullptr);
    }
    // Clearing the handles makes a second call harmless, and a null load_pass lets
    // ml_vk_target_passes_create build again on a target that has not failed.
    t->framebuffer = VK_NULL_HANDLE;
    t->color_view = VK_NULL_HANDLE;
    t->load_pass = VK_NULL_HANDLE;
    memset(t->clear_passes, 0, sizeof t->clear_passes);
    memset(t->rate_framebuffers, 0, sizeof t->rate_framebuffers);
    memset(t->rate_views, 0, sizeof t->rate_views);
    memset(t->rate_images, 0, sizeof t->rate_images);
    memset(t->rate_memory, 0, sizeof t->rate_memory);
}

VkFramebuffer ml_vk_target_framebuffer(const ml_vk_target *t)
{
    if (!t)
        return VK_NULL_HANDLE;
    // The first rate image tells a foveated target from a plain one. The level is read anew on
    // each call, and a level out of range or without a framebuffer falls back to t->framebuffer,
    // which is level 0.
    if (t->rate_images[0]) {
        const int32_t level = ml_vk_target_foveation()->level;
        if (level >= 0 && level < 4 && t->rate_framebuffers[level])
            return t->rate_framebuffers[level];
    }
    return t->framebuffer;
}

// ---- Rate images ------------------------------------------------------------------------------------

uint32_t ml_vk_rate_cells(uint32_t size, uint32_t texel)
{
    // Rounds up so that a partial cell at the edge is still covered: size 1000 with texel 16 gives
    // 1015 / 16 = 63 cells, where 62 would reach only 992. The sum is taken in 64 bits so it
    // cannot wrap, and a zero texel gives 0.
    return texel ? (uint32_t)(((uint64_t)size + texel - 1) / texel) : 0;
}

// Samples the centre of each cell, turns it into a view angle within its eye and stores a rate
// byte for that angle. Rows are tightly packed, so out must hold columns * rows bytes.
int ml_vk_rate_fill(const ml_vk_rate_params *p, uint8_t *out, uint32_t columns, uint32_t rows, uint32_t counts[4])
{
    if (!p || !out || !counts || !p->width || !p->height || !p->texel_width || !p->texel_height || !columns || !rows)
        return ML_VK_BAD;
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    const float s = p->scale;
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t c = 0; c < columns; c++) {
            // With width 1600 and texel 16, column 0 gives 0.01 and column 50 gives 1.01, the
            // first cell of the right eye.
            const float x = (c + 0.5f) * p->texel_width / p->width * 2.0f; // 0..1 left eye, 1..2 right eye
            const int right = x >= 1.0f;
            // The left eye uses x from 0 to s and the right eye 2 - s to 2, so a reduced scale
            // leaves its gap in the middle. With s = 0.8 the right eye starts at 1.2, and x = 1.6
            // gives u = 0.4 / 0.8 = 0.5.
            const float u = right ? (x - (2.0f - s)) / s : x / s;
            // The used area starts at row 0 and covers the fraction s of the height. The result is
            // never negative for a positive scale, so the test below checks only its upper end.
            const float v = p->texel_height * (r + 0.5f) / p->height / s;
            // Cells outside the scaled area keep this coarsest rate, 4x4. The byte follows
            // Vulkan's encoding: bits 2 and 3 hold the log2 of the width and bits 0 and 1 that of
            // the height, so 4 is 2x1, 5 is 2x2 and 10 is 4x4.
            uint8_t rate = 10;
            if (u >= 0.0f && u <= 1.0f && v <= 1.0f) {
                float tx, ty;
                if (p->view_set) {
                    // The four values are tangents in the order of u = 0, u = 1, v = 0 and v = 1,
                    // interpolated linearly across the eye.
                    const float *rect = p->views[right ? 1 : 0];
                    tx = rect[0] + u * (rect[1] - rect[0]);
                    ty = rect[2] + v * (rect[3] - rect[2]);
                } else {
                    // Without view data a symmetric field is assumed, with tangents from -1.2 to
                    // 1.2, or about 50 degrees to each side, and v = 0 at the top.
                    tx = -1.2f + u * 2.4f;
                    ty = 1.2f - v * 2.4f;
                }
                const float angle = atanf(sqrtf(tx * tx + ty * ty)) * 57.29578f;
                // The limits are tested in order and must ascend for all bands to appear. An angle
                // equal to a limit falls into the coarser band: with limits 20, 30 and 40, an
                // angle of 20 gives rate 4.
                rate = angle < p->angles[0] ? 0 : angle < p->angles[1] ? 4 : angle < p->angles[2] ? 5 : 10;
            }
            out[(size_t)r * columns + c] = rate;
            counts[rate == 0 ? 0 : rate == 4 ? 1 : rate == 5 ? 2 : 3]++;
        }
    return ML_VK_OK;
}

// Creates one level's rate image, memory and view, then uploads its contents and waits for the
// copy. The handles are stored in the target as they are made, so an early return leaves them for
// ml_vk_target_passes_destroy.
VkResult rate_image_create(ml_vk_target *t, uint32_t level)
{
    if (!t || level > 3)
        return (VkResult)ML_VK_BAD;
    const ml_vk_foveation *fov = ml_vk_target_foveation();
    const uint32_t columns = ml_vk_rate_cells(t->width, fov->texel_width);
    const uint32_t rows = ml_vk_rate_cells(t->height, fov->texel_height);
    if (!columns || !rows)
        return (VkResult)ML_VK_BAD;
    VkDevice d = t->device;
    const VkImageCreateInfo image =
        ml_vk_image_2d(VK_FORMAT_R8_UINT, columns, rows,
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR);
    VkResult r = ml_vk_fn_of(d)->CreateImage(d, &image, nullptr, &t->rate_images[level]);
    if (r != VK_SUCCESS) {
        t->rate_images[level] = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    ml_vk_fn_of(d)->GetImageMemoryRequirements(d, t->rate_images[level], &req);
    int type = ml_vk_memory_type(t->physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // -2 is VK_ERROR_OUT_OF_DEVICE_MEMORY, reported here when no device-local type fits the image.
    if (type < 0)
        return (VkResult)-2;
    VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, (uint32_t)type};
    r = ml_vk_fn_of(d)->AllocateMemory(d, &alloc, nullptr, &t->rate_memory[level]);
    if (r != VK_SUCCESS) {
        t->rate_memory[level] = VK_NULL_HANDLE;
        return r;
    }
    if ((r = ml_vk_fn_of(d)->BindImageMemory(d, t->rate_images[level], t->rate_memory[level], 0)) != VK_SUCCESS)
        return r;
    VkImageViewCreateInfo view = {};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = t->rate_images[level];
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8_UINT;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if ((r = ml_vk_fn_of(d)->CreateImageView(d, &view, nullptr, &t->rate_views[level])) != VK_SUCCESS) {
        t->rate_views[level] = VK_NULL_HANDLE;
        return r;
    }

    // Contents through a host buffer and a one-off command buffer.
    VkBuffer buffer = VK_NULL_HANDLE;
    // These temporaries start as null because, from here on, errors no longer return early: they
    // skip the remaining steps through r and reach the shared cleanup at the end.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // One byte per cell, matching the R8_UINT format and the packed rows that ml_vk_rate_fill
    // writes.
    const uint64_t bytes = (uint64_t)columns * rows;
    // Coherent memory needs no flush between the host writes and the submit.
    r = ml_vk_buffer_create(t->physical_device, d, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0, &buffer,
                            &memory, nullptr, nullptr);
    if (r == (VkResult)ML_VK_UNSUPPORTED)
        r = (VkResult)-2; // no host memory type for the upload
    void *mapped = nullptr;
    if (r == VK_SUCCESS)
        r = ml_vk_fn_of(d)->MapMemory(d, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r == VK_SUCCESS) {
        ml_vk_rate_params p = {};
        p.width = t->width;
        p.height = t->height;
        p.texel_width = fov->texel_width;
        p.texel_height = fov->texel_height;
        memcpy(p.angles, fov->angles, sizeof p.angles);
        p.scale = FOV_SCALES[level];
        p.view_set = (int)fov->view_set;
        memcpy(p.views, fov->views, sizeof p.views);
        uint32_t counts[4];
        // Writes straight into the mapped buffer. The check for zero columns and rows above
        // already rules out a zero size or texel, so the fill does not refuse its input and counts
        // is set.
        ml_vk_rate_fill(&p, (uint8_t *)mapped, columns, rows, counts);
        if (level == 0) {
            const uint64_t texels = bytes;
            // Logged for level 0 only, so the four levels give one line per target. The
            // percentages are rounded down and may add up to less than 100.
            fprintf(stderr,
                    "[Vulkan] foveated %ux%u: %u%% full rate, %u%% 2x1, %u%% 2x2, %u%% 4x4 (%ux%u texels of %ux%u)\n",
                    t->width, t->height, (uint32_t)(counts[0] * 100ull / texels),
                    (uint32_t)(counts[1] * 100ull / texels), (uint32_t)(counts[2] * 100ull / texels),
                    (uint32_t)(counts[3] * 100ull / texels), columns, rows, fov->texel_width, fov->texel_height);
        }
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pi.queueFamilyIndex = t->queue_family;
        r = ml_vk_fn_of(d)->CreateCommandPool(d, &pi, nullptr, &pool);
    }
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (r == VK_SUCCESS) {
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        r = ml_vk_fn_of(d)->AllocateCommandBuffers(d, &ai, &cb);
    }
    if (r == VK_SUCCESS) {
        // Flags of 0 create the fence unsignalled, so the wait below really waits for this
        // submission.
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        r = ml_vk_fn_of(d)->CreateFence(d, &fi, nullptr, &fence);
    }
    if (r == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                          VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        ml_vk_fn_of(t->device)->BeginCommandBuffer(cb, &begin);
        VkImageMemoryBarrier barrier = {};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // The new image holds nothing worth keeping, so its old layout is given as undefined and
        // there is no earlier access to wait for.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = t->rate_images[level];
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ml_vk_fn_of(t->device)->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        VkBufferImageCopy copy = {};
        // The buffer row length stays 0, which Vulkan reads as tightly packed rows of the copy's
        // width.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {columns, rows, 1};
        ml_vk_fn_of(t->device)->CmdCopyBufferToImage(cb, buffer, t->rate_images[level], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // Makes the copied rates visible to the shading-rate stage and moves the image into the
        // layout that foveated_pass declares as its initial one.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
        ml_vk_fn_of(t->device)->CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
                             0, 0, nullptr, 0, nullptr, 1, &barrier);
        r = ml_vk_fn_of(t->device)->EndCommandBuffer(cb);
        if (r == VK_SUCCESS) {
            VkSubmitInfo submit = {};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cb;
            r = ml_vk_fn_of(t->device)->QueueSubmit(t->queue, 1, &submit, fence);
        }
        // A bounded wait: a lost upload fails the target instead of hanging the draw thread.
        if (r == VK_SUCCESS)
            r = ml_vk_fn_of(d)->WaitForFences(d, 1, &fence, VK_TRUE, RATE_UPLOAD_WAIT_NS);
        // A timeout counts as failure too, since VK_TIMEOUT is not VK_SUCCESS. The queue must be
        // idle before the cleanup, because the buffer, pool and fence may not be destroyed while
        // the device still uses them.
        if (r != VK_SUCCESS)
            ml_vk_fn_of(t->device)->QueueWaitIdle(t->queue);
    }
    // Runs on success and failure alike and frees only the upload's temporaries; the rate image,
    // its memory and its view stay with the target.
    if (fence)
        ml_vk_fn_of(d)->DestroyFence(d, fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it.
    if (pool)
        ml_vk_fn_of(d)->DestroyCommandPool(d, pool, nullptr);
    if (mapped)
        ml_vk_fn_of(d)->UnmapMemory(d, memory);
    if (buffer)
        ml_vk_fn_of(d)->DestroyBuffer(d, buffer, nullptr);
    if (memory)
        ml_vk_fn_of(d)->FreeMemory(d, memory, nullptr);
    return r;
}
