// The renderer's sampled texture: creation, uploads with their levels made by
// blits, read-back, image and buffer copies, borrowed and alpha-one views,
// export and destruction.
#include "vulkan/vk_texture.h"

#include <cstdlib>
#include <cstring>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_texture_decode.h"

namespace {

// Creates RGBA8 images for fragment shaders to sample, fills them and copies them out again. Host
// data goes into a mapped staging buffer, is flushed, and is copied by the texture's own command
// buffer, submitted with the texture's fence. The pending flag says that this fence is still owed,
// and it is waited for before the command buffer or staging memory is reused. Uploads and image
// copies discard the old content, write level 0 and blit the later levels from it. A filled image
// rests in SHADER_READ_ONLY_OPTIMAL between operations. The failed flag is never cleared, and it
// blocks further transfers.
const VkFormat FORMAT = VK_FORMAT_R8G8B8A8_UNORM;
// Upper bound for width times height in ml_vk_texture_can_decode. As the height is at least 1 it
// bounds the width too, so the rounding additions on 32-bit sizes further down cannot wrap.
const uint64_t MAX_DECODE_TEXELS = 1431655765ull;

// ---- Small pieces ------------------------------------------------------------------------------

// The table of the texture's device.
const ml_vk_fn *fn(const ml_vk_texture *t) { return ml_vk_fn_of(t->device); }

// Returns the result it is given, so a caller can mark the texture and leave in one statement.
// From then on usable() refuses the texture, and destruction waits for the whole queue.
int fail(ml_vk_texture *t, int result)
{
    t->failed = 1;
    return result;
}

// The length of one edge at a mip level, never below 1. An edge of 20 is 2 at level 3 and, as 20
// >> 5 is 0, 1 at level 5. Shifting a 32-bit value by 32 or more is undefined, hence the level
// test.
uint32_t side(uint32_t size, uint32_t level)
{
    const uint32_t s = level < 32 ? size >> level : 0;
    return s ? s : 1;
}

// Zero is not a power of two here. For 8, 8 & 7 is 0 and it passes; for 12, 12 & 11 is 8 and it
// fails.
int pow2(uint32_t v) { return v && !(v & (v - 1)); }

// These three formats are stored as 4x4 texel blocks, of 8 bytes for 0x0C and 16 for the others,
// as ml_vk_texture_encoded_bytes counts them.
int block_format(uint32_t f) { return f == 0x0C || f == 0x0E || f == 0x0F; }
// Four bytes per texel with no pitch. Both sides must be powers of two before
// ml_vk_texture_can_decode accepts them.
int swizzled32(uint32_t f) { return f == 0x06 || f == 0x07 || f == 0x3A || f == 0x3B || f == 0x3C; }
// Four bytes per texel in rows that are pitch bytes apart. No format is in more than one of these
// three lists, and the size and mode rules below depend on that.
int linear32(uint32_t f) { return f == 0x12 || f == 0x1E || f == 0x3F || f == 0x40 || f == 0x41; }

// Waits for the last own submission when one is pending. A failed wait (or
// one past the limit) fails the texture and is returned; pending stays set,
// so destruction waits for the queue instead.
int wait_pending(ml_vk_texture *t)
{
    if (!t->pending)
        return ML_VK_OK;
    const VkResult r = fn(t)->WaitForFences(t->device, 1, &t->fence, VK_TRUE, ML_VK_TEXTURE_FENCE_NS);
    if (r != VK_SUCCESS)
        return fail(t, r);
    // The fence itself stays signalled until begin_own resets it for the next submission.
    t->pending = 0;
    return ML_VK_OK;
}

void barrier(const ml_vk_fn *vk, VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
             VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
             VkAccessFlags dst_access, uint32_t level, uint32_t level_count, uint32_t layers)
{
    VkImageMemoryBarrier b = ml_vk_image_barrier(image, VK_IMAGE_ASPECT_COLOR_BIT, from, to, src_access, dst_access);
    // Replaces the helper's range with the wanted levels. Layers count from 0, so a cube must pass
    // 6 to have all its faces changed.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, level_count, 0, layers};
    vk->CmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

void buffer_barrier(const ml_vk_fn *vk, VkCommandBuffer cb, VkBuffer buffer, VkPipelineStageFlags src_stage,
                    VkAccessFlags src_access, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access)
{
    const VkBufferMemoryBarrier b = ml_vk_buffer_barrier(buffer, src_access, dst_access);
    vk->CmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 1, &b, 0, nullptr);
}

// The stages and accesses of a texture at rest: sampled by fragment shaders.
const VkPipelineStageFlags SAMPLED_STAGE = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
const VkAccessFlags SAMPLED_ACCESS = VK_ACCESS_SHADER_READ_BIT;

// All levels and layers into TRANSFER_DST_OPTIMAL, their content discarded,
// after every earlier command of the queue (which may still sample or write
// the image: a replacement follows the draws that read the old content).
void to_transfer_dst(VkCommandBuffer cb, const ml_vk_texture *t)
{
    const ml_vk_fn *vk = fn(t);
    // The undefined old layout gives up the content of all levels, so whoever calls this must
    // write level 0 and rebuild the rest, as finish_upload does.
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, 0, t->levels, t->layers);
}

// The levels after level 0 was written (every level in TRANSFER_DST_OPTIMAL):
// each level i is blitted with linear filtering from level i - 1, and every
// level ends in SHADER_READ_ONLY_OPTIMAL. Textures with levels have one layer.
void finish_upload(VkCommandBuffer cb, ml_vk_texture *t)
{
    const ml_vk_fn *vk = fn(t);
    // An 8x4 texture with 4 levels runs i = 1 to 3 and makes 4x2, 2x1 and 1x1. The barrier at the
    // top of each round makes the level just written readable for the next blit. With one level
    // the loop does not run.
    for (uint32_t i = 1; i < t->levels; i++) {
        barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_READ_BIT, i - 1, 1, 1);
        VkImageBlit blit = {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
        blit.srcOffsets[1] = {(int32_t)side(t->width, i - 1), (int32_t)side(t->height, i - 1), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.dstOffsets[1] = {(int32_t)side(t->width, i), (int32_t)side(t->height, i), 1};
        vk->CmdBlitImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // Level i - 1 has served as source and will not be read by another blit, so it can go to
        // its resting layout now. It was only read since the last barrier, so the source access is
        // 0.
        barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, SAMPLED_STAGE, SAMPLED_ACCESS, i - 1, 1, 1);
    }
    // Only the last level is still in TRANSFER_DST_OPTIMAL, because the loop moved the earlier
    // ones. For a cube this is level 0 of all six faces.
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, SAMPLED_STAGE, SAMPLED_ACCESS,
            t->levels - 1, 1, t->layers);
    // Set when the commands are recorded, not when they have run. Later work on the same queue may
    // rely on it because of submission order.
    t->filled = 1;
}

// Level 0 of all layers from the source image (in TRANSFER_SRC_OPTIMAL), then
// the levels.
void record_copy(VkCommandBuffer cb, ml_vk_texture *t, VkImage source)
{
    const ml_vk_fn *vk = fn(t);
    to_transfer_dst(cb, t);
    VkImageCopy copy = {};
    // One layer is the whole of level 0 here, because both callers first pass
    // ml_vk_texture_image_copy_valid, which refuses cubes.
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {t->width, t->height, 1};
    vk->CmdCopyImage(cb, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     1, &copy);
    finish_upload(cb, t);
}

// Resets and begins the own command buffer after the pending submission.
int begin_own(ml_vk_texture *t)
{
    const ml_vk_fn *vk = fn(t);
    // Vulkan forbids resetting a command buffer or fence that is still in use, so the previous
    // submission must finish first.
    int r = wait_pending(t);
    if (r != ML_VK_OK)
        return r;
    VkResult v = vk->ResetCommandBuffer(t->command_buffer, 0);
    // Reset only here, so the fence stays signalled from the end of one operation to the start of
    // the next. Each step runs only if the one before succeeded, and the first error fails the
    // texture.
    if (v == VK_SUCCESS)
        v = vk->ResetFences(t->device, 1, &t->fence);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (v == VK_SUCCESS)
        v = vk->BeginCommandBuffer(t->command_buffer, &begin);
    return v == VK_SUCCESS ? ML_VK_OK : fail(t, v);
}

// Ends and submits the own command buffer with the fence; waits unless told not to.
int submit_own(ml_vk_texture *t, int wait)
{
    const ml_vk_fn *vk = fn(t);
    VkResult v = vk->EndCommandBuffer(t->command_buffer);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &t->command_buffer;
    if (v == VK_SUCCESS)
        v = vk->QueueSubmit(t->queue, 1, &submit, t->fence);
    if (v != VK_SUCCESS)
        return fail(t, v);
    // Set only after the queue accepted the work. If it were set after a failed submission, a
    // later wait would be for a fence that nothing signals.
    t->pending = 1;
    return wait ? wait_pending(t) : ML_VK_OK;
}

// ---- Staging -------------------------------------------------------------------------------------

// A staging buffer of at least `bytes`. A new one is exactly that size, in the
// first allowed host-visible memory type (-8 when none), mapped whole; only
// then are the old decoder (it refers to the old buffer), buffer and memory
// released, after the pending submission that may still use them.
int ensure_staging_size(ml_vk_texture *t, uint64_t bytes)
{
    // The buffer only grows. After requests for 64 and then 100 bytes it holds 100, and a request
    // for 80 reuses it. This early return does not wait, so callers that write to the memory wait
    // for the pending submission themselves.
    if (t->staging_buffer && t->staging_size >= bytes)
        return ML_VK_OK;
    int r = wait_pending(t);
    if (r != ML_VK_OK)
        return r;
    const ml_vk_fn *vk = fn(t);
    VkBuffer buffer;
    VkDeviceMemory memory;
    VkResult v = ml_vk_buffer_create(t->physical_device, t->device, bytes,
                                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                         VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0, &buffer, &memory, nullptr, nullptr);
    void *mapped = nullptr;
    if (v == VK_SUCCESS)
        v = vk->MapMemory(t->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    // Only the new buffer and memory are released. The texture's fields have not been touched, so
    // the old staging buffer, its mapping and the decoder stay valid.
    if (v != VK_SUCCESS) {
        if (buffer)
            vk->DestroyBuffer(t->device, buffer, nullptr);
        if (memory)
            vk->FreeMemory(t->device, memory, nullptr);
        // Having no suitable memory type is an answer about the device and leaves the texture
        // usable. Other errors mark it failed.
        return (int)v == ML_VK_UNSUPPORTED ? (int)v : fail(t, v);
    }
    // The GPU decoder is bound to the buffer it was made with: it goes with the old buffer.
    ml_vk_texture_decode_destroy(t->decoder);
    // Tells the next encoded upload to build a decoder for the new buffer.
    t->decoder = nullptr;
    if (t->staging_buffer)
        vk->DestroyBuffer(t->device, t->staging_buffer, nullptr);
    if (t->staging_memory) {
        vk->UnmapMemory(t->device, t->staging_memory);
        vk->FreeMemory(t->device, t->staging_memory, nullptr);
    }
    t->staging_buffer = buffer;
    t->staging_memory = memory;
    t->staging_mapped = mapped;
    t->staging_size = bytes;
    return ML_VK_OK;
}

// Host writes into the staging memory made visible to the device, and the
// device's writes to the host: the memory is not assumed coherent.
int flush_staging(ml_vk_texture *t)
{
    const ml_vk_fn *vk = fn(t);
    // Offset 0 with the whole size needs no rounding to the device's atom size, which a partial
    // range would. The flush must come after the host's writes and before the submission that
    // reads them.
    const VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, t->staging_memory, 0,
                                       VK_WHOLE_SIZE};
    const VkResult v = vk->FlushMappedMemoryRanges(t->device, 1, &range);
    return v == VK_SUCCESS ? ML_VK_OK : fail(t, v);
}

int invalidate_staging(ml_vk_texture *t)
{
    const ml_vk_fn *vk = fn(t);
    // Useful only after the device's copy has finished, and read transfers always wait for that.
    // Without it the host could read stale cached bytes from memory that is not coherent.
    const VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, t->staging_memory, 0,
                                       VK_WHOLE_SIZE};
    const VkResult v = vk->InvalidateMappedMemoryRanges(t->device, 1, &range);
    return v == VK_SUCCESS ? ML_VK_OK : fail(t, v);
}

// ---- Own transfers -------------------------------------------------------------------------------

// Uploads the staging buffer into level 0 of all layers and makes the levels
// (returns after the submission when queued), or reads one level of all
// layers into the staging buffer.
int transfer(ml_vk_texture *t, int read, uint32_t level)
{
    const ml_vk_fn *vk = fn(t);
    int r = begin_own(t);
    if (r != ML_VK_OK)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    // A decoder means that compute shaders may have used this buffer in an earlier submission, so
    // their accesses are ordered before the copies here.
    if (t->decoder)
        buffer_barrier(vk, cb, t->staging_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    // Buffer offset and row length stay 0, so texels are tightly packed from the start of the
    // staging buffer, with the layers one after another.
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, t->layers};
    copy.imageExtent = {side(t->width, level), side(t->height, level), 1};
    if (!read) {
        // An encoded upload's decode first: it reads the encoded bytes behind
        // the RGBA8 area and writes the texels into its start, with its own
        // barriers (the texels end visible to the copy below).
        if (t->decode_recorded) {
            r = ml_vk_texture_decode_record(t->decoder, cb, t->width, t->height, t->decode_pitch, t->decode_mode);
            if (r != ML_VK_OK)
                return fail(t, r);
        }
        to_transfer_dst(cb, t);
        vk->CmdCopyBufferToImage(cb, t->staging_buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        finish_upload(cb, t);
        // A queued upload returns while the GPU may still read the staging buffer. The pending
        // flag set by submit_own makes the next upload wait before overwriting it.
        return submit_own(t, !t->queued);
    }
    // Earlier commands may still sample the image, so the layout change waits for all of them. Its
    // writes were already made available when it was filled, so no source access is named.
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT, level, 1,
            t->layers);
    vk->CmdCopyImageToBuffer(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->staging_buffer, 1, &copy);
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, SAMPLED_STAGE, SAMPLED_ACCESS, level, 1, t->layers);
    // Makes the copied bytes available to the host. The fence wait alone does not do this, and
    // invalidate_staging still has to follow.
    buffer_barrier(vk, cb, t->staging_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    // Waits whatever the queued flag says, because the caller reads the staging memory as soon as
    // this returns.
    return submit_own(t, 1);
}

// ---- Creation -----------------------------------------------------------------------------------

VkResult image_memory(ml_vk_texture *t)
{
    const ml_vk_fn *vk = fn(t);
    VkMemoryRequirements req;
    vk->GetImageMemoryRequirements(t->device, t->image, &req);
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(t->physical_device, &props);
    // Takes a device-local type when one is allowed. A negative answer means that no memory type
    // fits the image.
    const int type = ml_vk_texture_memory_type(&props, req.memoryTypeBits);
    if (type < 0)
        return (VkResult)ML_VK_UNSUPPORTED;
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = (uint32_t)type;
    VkResult r = vk->AllocateMemory(t->device, &alloc, nullptr, &t->image_memory);
    if (r != VK_SUCCESS) {
        // Keeps ml_vk_texture_destroy from freeing a handle that was never allocated. When only
        // the bind below fails, the memory stays in the record and is freed there.
        t->image_memory = VK_NULL_HANDLE;
        return r;
    }
    return vk->BindImageMemory(t->device, t->image, t->image_memory, 0);
}

VkResult view_create(ml_vk_texture *t, uint32_t levels, int alpha_one, VkImageView *out)
{
    const ml_vk_fn *vk = fn(t);
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = t->image;
    // The layer count alone decides the view type, since check_shape admits only 1 or 6 and a
    // borrowed record has 1.
    info.viewType = t->layers == 6 ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
    info.format = FORMAT;
    // With alpha_one, shaders read alpha as 1 while the stored texels keep theirs, so read-backs
    // and copies still return the real alpha.
    info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       alpha_one ? VK_COMPONENT_SWIZZLE_ONE : VK_COMPONENT_SWIZZLE_IDENTITY};
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, t->layers};
    const VkResult r = vk->CreateImageView(t->device, &info, nullptr, out);
    // Leaves a null handle on failure, so the clean-up in ml_vk_texture_destroy skips it.
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    return r;
}

VkResult sampler_create(VkDevice device, const VkSamplerCreateInfo *info, VkSampler *out)
{
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    const VkResult r = vk->CreateSampler(device, info, nullptr, out);
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    return r;
}

// Nearest filtering and mip selection, clamp to edge, level 0 only.
VkSamplerCreateInfo default_sampler(void)
{
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = VK_FILTER_NEAREST;
    info.minFilter = VK_FILTER_NEAREST;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.minLod = 0.0f;
    // A texture with more levels still shows only level 0 until ml_vk_texture_set_sampler supplies
    // a sampler with a higher maxLod.
    info.maxLod = 0.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return info;
}

// Size, level and layer rules shared by every creating operation.
int check_shape(VkPhysicalDevice physical, uint32_t width, uint32_t height, uint32_t levels, uint32_t layers)
{
    if (!width || !height || (layers != 1 && layers != 6))
        return ML_VK_BAD;
    uint64_t bytes;
    // The product of two 32-bit sizes always fits in 64 bits, but multiplying it by 4, or by 24
    // for a cube, may not. Passing this test keeps byte_size in new_record from wrapping.
    if (__builtin_mul_overflow((uint64_t)width * height, (uint64_t)layers * 4, &bytes))
        return ML_VK_BAD;
    // Either no mip chain or a complete one. A 256x64 texture may have 1 or 9 levels and nothing
    // between.
    if (levels != 1 && levels != ml_vk_texture_full_levels(width, height))
        return ML_VK_BAD;
    if (layers == 6 && (width != height || levels != 1))
        return ML_VK_BAD;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    // Cubes have their own device limit. Exceeding it gives -8 instead of -3, because the request
    // is well formed but this device cannot serve it.
    const uint32_t limit = layers == 6 ? props.limits.maxImageDimensionCube : props.limits.maxImageDimension2D;
    if (width > limit || height > limit)
        return ML_VK_UNSUPPORTED;
    // Further levels are made by linear blits within the image, so the format must support being
    // blit source, blit target and linearly filtered. A single level needs none of this.
    if (levels > 1) {
        VkFormatProperties f;
        vkGetPhysicalDeviceFormatProperties(physical, FORMAT, &f);
        const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                          VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
        if ((f.optimalTilingFeatures & need) != need)
            return ML_VK_BAD_FORMAT;
    }
    return ML_VK_OK;
}

// A zero-filled record of this device, queue and shape.
ml_vk_texture *new_record(VkDevice device, VkQueue queue, uint32_t width, uint32_t height, uint32_t levels,
                          uint32_t layers)
{
    // Zero-filled memory makes every handle null, so ml_vk_texture_destroy can release a record at
    // any stage of its making.
    ml_vk_texture *t = (ml_vk_texture *)calloc(1, sizeof *t);
    if (!t)
        return nullptr;
    t->device = device;
    t->queue = queue;
    t->width = width;
    t->height = height;
    t->levels = levels;
    t->layers = layers;
    // Counts level 0 only, over all layers. A cube with faces of 16x16 has 16 * 16 * 6 * 4 = 6144
    // bytes.
    t->byte_size = (uint64_t)width * height * layers * 4;
    return t;
}

int allocate_texture(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                     uint32_t height, uint32_t levels, uint32_t layers, ml_vk_texture **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!physical || !device || !queue)
        return ML_VK_BAD;
    int result = check_shape(physical, width, height, levels, layers);
    if (result != ML_VK_OK)
        return result;
    ml_vk_texture *t = new_record(device, queue, width, height, levels, layers);
    if (!t)
        return ML_VK_NO_MEMORY;
    const ml_vk_fn *vk = fn(t);
    t->physical_device = physical;
    // The compute flag decides whether encoded uploads are possible, since their decoder runs on
    // this family's queue. The first call only asks for the number of families.
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    if (family < families) {
        VkQueueFamilyProperties *props = (VkQueueFamilyProperties *)calloc(families, sizeof *props);
        if (!props) {
            free(t);
            return ML_VK_NO_MEMORY;
        }
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props);
        t->compute = (props[family].queueFlags & VK_QUEUE_COMPUTE_BIT) ? 1 : 0;
        free(props);
    }

    // Source use serves read-back and the level blits, destination use serves uploads and the
    // blits, and sampled use serves the shaders.
    VkImageCreateInfo image = ml_vk_image_2d(FORMAT, width, height,
                                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                 VK_IMAGE_USAGE_SAMPLED_BIT);
    image.mipLevels = levels;
    image.arrayLayers = layers;
    if (layers == 6)
        image.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // From here each step runs only while r is still success, and a failed step leaves its handle
    // null. The single clean-up at the end therefore fits a failure at any point.
    VkResult r = vk->CreateImage(device, &image, nullptr, &t->image);
    if (r != VK_SUCCESS)
        t->image = VK_NULL_HANDLE;
    if (r == VK_SUCCESS)
        r = image_memory(t);
    if (r == VK_SUCCESS) {
        VkCommandPoolCreateInfo pool = {};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // begin_own resets the one command buffer by itself, which Vulkan allows only for pools
        // made with this flag.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = family;
        r = vk->CreateCommandPool(device, &pool, nullptr, &t->command_pool);
        if (r != VK_SUCCESS)
            t->command_pool = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS) {
        VkCommandBufferAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = t->command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        r = vk->AllocateCommandBuffers(device, &alloc, &t->command_buffer);
        if (r != VK_SUCCESS)
            t->command_buffer = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS) {
        VkFenceCreateInfo fence = {};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created unsignalled, which is fine because nobody waits for it until submit_own has set
        // pending.
        r = vk->CreateFence(device, &fence, nullptr, &t->fence);
        if (r != VK_SUCCESS)
            t->fence = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS)
        r = view_create(t, levels, 0, &t->view);
    if (r == VK_SUCCESS) {
        const VkSamplerCreateInfo info = default_sampler();
        r = sampler_create(device, &info, &t->sampler);
    }
    if (r != VK_SUCCESS) {
        ml_vk_texture_destroy(t);
        return r;
    }
    *out = t;
    return ML_VK_OK;
}

// A creating operation's second half: the texture goes out on success and is
// destroyed on failure.
int hand_out(ml_vk_texture *t, int result, ml_vk_texture **out)
{
    if (result != ML_VK_OK) {
        ml_vk_texture_destroy(t);
        *out = nullptr;
        return result;
    }
    *out = t;
    return ML_VK_OK;
}

// Not failed, not borrowed: a texture that can run its own work.
int usable(const ml_vk_texture *t) { return t && !t->failed && !t->borrowed; }

// ---- Encoded uploads ------------------------------------------------------------------------------

int encoded_upload(ml_vk_texture *t, VkPipelineCache cache, const nv2a_texture_desc *desc, const void *bytes,
                   uint64_t byte_count, int queued, int only32)
{
    if (!usable(t) || !desc || !bytes)
        return ML_VK_BAD;
    // The description must match the texture exactly, because the image is never resized. Cubes
    // cannot take encoded data.
    if (t->layers != 1 || desc->width != t->width || desc->height != t->height)
        return ML_VK_BAD;
    if (!(only32 ? ml_vk_texture_can_decode32(desc) : ml_vk_texture_can_decode(desc)))
        return ML_VK_UNSUPPORTED;
    const uint64_t encoded = ml_vk_texture_encoded_bytes(desc);
    if (byte_count < encoded)
        return ML_VK_BAD;
    uint64_t total;
    // The staging buffer holds the decoded texels followed by the encoded bytes. Their total,
    // rounded up to 4-byte words, must be countable in 32 bits.
    if (__builtin_add_overflow(t->byte_size, encoded, &total) || (total + 3) / 4 > 0xFFFFFFFFull)
        return ML_VK_BAD;
    // The limits are asked for once per texture, and 0 means not asked yet.
    if (!t->storage_range_limit) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(t->physical_device, &props);
        t->storage_range_limit = props.limits.maxStorageBufferRange;
        t->group_limit_x = props.limits.maxComputeWorkGroupCount[0];
        t->group_limit_y = props.limits.maxComputeWorkGroupCount[1];
    }
    if (!t->compute ||
        !ml_vk_texture_encoded_fits(desc, t->storage_range_limit, t->group_limit_x, t->group_limit_y))
        return ML_VK_UNSUPPORTED;
    // ensure_staging_size returns without waiting when the buffer is large enough, so this wait
    // keeps the copy below from overwriting bytes that a queued upload still reads.
    int r = wait_pending(t);
    if (r == ML_VK_OK)
        r = ensure_staging_size(t, total);
    if (r != ML_VK_OK)
        return r;
    // Missing on the first encoded upload, and again after the staging buffer was replaced,
    // because the decoder is tied to one buffer.
    if (!t->decoder) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(t->physical_device, &props);
        r = ml_vk_texture_decode_create(t->device, &props.limits, cache, t->staging_buffer, t->staging_size,
                                        &t->decoder);
        if (r != ML_VK_OK)
            return fail(t, r);
    }
    // The encoded bytes go behind the space for the decoded texels. A 64x64 texture in format 0x0C
    // has 16384 texel bytes, so its 16 * 16 * 8 = 2048 encoded bytes start at offset 16384, and
    // the buffer needs 18432.
    memcpy((uint8_t *)t->staging_mapped + t->byte_size, bytes, encoded);
    r = flush_staging(t);
    if (r != ML_VK_OK)
        return r;
    // The decoder takes the pitch in 4-byte units, so 256 bytes become 64.
    t->decode_pitch = desc->pitch / 4;
    t->decode_mode = ml_vk_texture_decode_mode(desc->format);
    t->queued = queued ? 1 : 0;
    // Raised only for this one transfer and cleared even when it fails. Left set, a later ARGB
    // upload would run the decoder over its own texels.
    t->decode_recorded = 1;
    r = transfer(t, 0, 0);
    t->decode_recorded = 0;
    return r;
}

int create_encoded(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, VkPipelineCache cache,
                   const nv2a_texture_desc *desc, const void *bytes, uint64_t byte_count, uint32_t levels,
                   int queued, int only32, ml_vk_texture **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!desc || !bytes)
        return ML_VK_BAD;
    // Tested before anything is allocated, so an unsupported format costs no image or memory.
    // encoded_upload repeats the test for replacements that come to it directly.
    if (!(only32 ? ml_vk_texture_can_decode32(desc) : ml_vk_texture_can_decode(desc)))
        return ML_VK_UNSUPPORTED;
    ml_vk_texture *t;
    const int r = allocate_texture(physical, device, queue, family, desc->width, desc->height, levels, 1, &t);
    if (r != ML_VK_OK)
        return r;
    return hand_out(t, encoded_upload(t, cache, desc, bytes, byte_count, queued, only32), out);
}

// The ARGB uploads: a new texture of this shape with level 0 of all layers
// from the words.
int create_argb(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                uint32_t height, const uint32_t *argb, uint32_t levels, uint32_t layers, int queued,
                ml_vk_texture **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!argb)
        return ML_VK_BAD;
    ml_vk_texture *t;
    const int r = allocate_texture(physical, device, queue, family, width, height, levels, layers, &t);
    if (r != ML_VK_OK)
        return r;
    // The word count is derived from the texture, not from the caller, so argb must really hold
    // width * height * layers words. Nothing here can detect a shorter array.
    return hand_out(t, ml_vk_texture_replace_argb(t, argb, t->byte_size / 4, queued), out);
}

} // namespace

// ---- Pure rules -----------------------------------------------------------------------------------

uint32_t ml_vk_texture_full_levels(uint32_t width, uint32_t height)
{
    uint32_t m = width > height ? width : height;
    if (!width || !height)
        return 0;
    uint32_t n = 0;
    // Counts the bits of the larger side. For 640x480, 640 takes 10 halvings to reach 0, so there
    // are 10 levels from 640 down to 1.
    while (m) {
        n++;
        m >>= 1;
    }
    return n;
}

int ml_vk_texture_can_decode(const nv2a_texture_desc *d)
{
    // The product is taken in 64 bits, so large sizes cannot wrap below the limit. Cubes are never
    // decoded.
    if (!d || d->cube || !d->width || !d->height || (uint64_t)d->width * d->height > MAX_DECODE_TEXELS)
        return 0;
    // Rows must start on whole 4-byte texels and be long enough. A width of 100 needs a pitch of
    // at least 400, and 402 fails because it is not a multiple of 4.
    if (linear32(d->format))
        return d->pitch % 4 == 0 && (uint64_t)d->pitch >= (uint64_t)d->width * 4;
    if (swizzled32(d->format))
        return pow2(d->width) && pow2(d->height);
    return block_format(d->format);
}

int ml_vk_texture_can_decode32(const nv2a_texture_desc *d)
{
    return d && !block_format(d->format) && ml_vk_texture_can_decode(d);
}

uint64_t ml_vk_texture_encoded_bytes(const nv2a_texture_desc *d)
{
    if (!ml_vk_texture_can_decode(d))
        return 0;
    // Partly covered blocks count in full. A 10x6 texture has 3 * 2 = 6 blocks, which is 48 bytes
    // for 0x0C and 96 for the other two formats.
    if (block_format(d->format))
        return (uint64_t)((d->width + 3) / 4) * ((d->height + 3) / 4) * (d->format == 0x0C ? 8 : 16);
    if (swizzled32(d->format))
        return (uint64_t)d->width * d->height * 4;
    // The last row is counted without its padding, so data that ends right after the last texel is
    // accepted. Width 100, height 3 and pitch 512 need 2 * 512 + 400 = 1424 bytes.
    return (uint64_t)(d->height - 1) * d->pitch + (uint64_t)d->width * 4;
}

int ml_vk_texture_encoded_fits(const nv2a_texture_desc *d, uint64_t storage_range, uint32_t groups_x,
                               uint32_t groups_y)
{
    const uint64_t encoded = ml_vk_texture_encoded_bytes(d);
    if (!encoded)
        return 0;
    const uint64_t total = (uint64_t)d->width * d->height * 4 + encoded;
    // One compute group covers 8x8 texels, rounded up, so a 20x9 texture needs 3 by 2 groups.
    // Texels and encoded bytes must also fit together in one storage buffer range.
    return total <= storage_range && (d->width + 7) / 8 <= groups_x && (d->height + 7) / 8 <= groups_y;
}

uint32_t ml_vk_texture_decode_mode(uint32_t f)
{
    // Block formats use the bits from 8 upwards, so 0x0C gives 0xC00. The other modes never exceed
    // 15, so the two kinds cannot be confused.
    if (block_format(f))
        return f << 8;
    uint32_t order = 0;
    if (f == 0x3A || f == 0x3F)
        order = 1;
    else if (f == 0x3B || f == 0x40)
        order = 2;
    else if (f == 0x3C || f == 0x41)
        order = 3;
    // Bit 0 marks the swizzled formats, bit 1 is set for 0x07 and 0x1E, and bits 2 and 3 hold the
    // order. Format 0x3B is swizzled with order 2, which gives 1 | 8 = 9.
    return (swizzled32(f) ? 1u : 0u) | (f == 0x07 || f == 0x1E ? 2u : 0u) | order << 2;
}

int ml_vk_texture_memory_type(const VkPhysicalDeviceMemoryProperties *memory, uint32_t type_bits)
{
    // Remembers the first allowed type as a fallback. If types 1 and 3 are allowed and only 3 is
    // device-local, the answer is 3; if neither is, it is 1. Null properties or no allowed type
    // give -1.
    int first = -1;
    for (uint32_t i = 0; memory && i < memory->memoryTypeCount && i < 32; i++) {
        if (!(type_bits & (1u << i)))
            continue;
        if (memory->memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)
            return (int)i;
        if (first < 0)
            first = (int)i;
    }
    return first;
}

// ---- Creation -----------------------------------------------------------------------------------

int ml_vk_texture_upload_queued(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                uint32_t width, uint32_t height, const uint32_t *argb, uint32_t levels, int cube,
                                ml_vk_texture **out)
{
    // A cube needs square faces and a single level. This return happens before create_argb, so it
    // must clear the out pointer itself.
    if (cube && (width != height || levels != 1)) {
        if (out)
            *out = nullptr;
        return ML_VK_BAD;
    }
    // The words are copied into staging memory before this returns, so the caller may free them
    // although the GPU copy may still be running.
    return create_argb(physical, device, queue, family, width, height, argb, levels, cube ? 6 : 1, 1, out);
}

int ml_vk_texture_upload_mips(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                              uint32_t width, uint32_t height, const uint32_t *argb, uint32_t levels,
                              ml_vk_texture **out)
{
    return create_argb(physical, device, queue, family, width, height, argb, levels, 1, 0, out);
}

int ml_vk_texture_upload(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t width,
                         uint32_t height, const uint32_t *argb, ml_vk_texture **out)
{
    return create_argb(physical, device, queue, family, width, height, argb, 1, 1, 0, out);
}

int ml_vk_texture_upload_cube(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family, uint32_t face,
                              const uint32_t *argb, ml_vk_texture **out)
{
    // Expects the six faces one after another in layer order. A face size of 64 means 6 * 4096 =
    // 24576 words.
    return create_argb(physical, device, queue, family, face, face, argb, 1, 6, 0, out);
}

int ml_vk_texture_upload_encoded(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                 VkPipelineCache cache, const nv2a_texture_desc *desc, const void *bytes,
                                 uint64_t byte_count, uint32_t levels, int queued, ml_vk_texture **out)
{
    return create_encoded(physical, device, queue, family, cache, desc, bytes, byte_count, levels, queued, 0, out);
}

int ml_vk_texture_upload_encoded32(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                   VkPipelineCache cache, const nv2a_texture_desc *desc, const void *bytes,
                                   uint64_t byte_count, uint32_t levels, int queued, ml_vk_texture **out)
{
    // Differs from ml_vk_texture_upload_encoded only in refusing the block formats, which then
    // answer -8.
    return create_encoded(physical, device, queue, family, cache, desc, bytes, byte_count, levels, queued, 1, out);
}

int ml_vk_texture_create_copy_target(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                                     uint32_t width, uint32_t height, uint32_t levels, ml_vk_texture **out)
{
    // The image has no content yet and filled stays 0, so reading it back is refused until a copy
    // has been recorded into it.
    return allocate_texture(physical, device, queue, family, width, height, levels, 1, out);
}

int ml_vk_texture_copy_image(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                             uint32_t width, uint32_t height, VkImage source, uint32_t levels, ml_vk_texture **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!source)
        return ML_VK_BAD;
    ml_vk_texture *t;
    const int r = allocate_texture(physical, device, queue, family, width, height, levels, 1, &t);
    if (r != ML_VK_OK)
        return r;
    return hand_out(t, ml_vk_texture_copy_from_image(t, device, source, width, height), out);
}

int ml_vk_texture_borrow(VkDevice device, VkQueue queue, VkImage image, uint32_t width, uint32_t height, int alpha_one,
                         const VkSamplerCreateInfo *sampler, ml_vk_texture **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!device || !image || !sampler || !width || !height)
        return ML_VK_BAD;
    // Borrowed records get no command pool, fence or staging buffer, and usable() refuses them, so
    // they can be sampled but never filled or read back here.
    ml_vk_texture *t = new_record(device, queue, width, height, 1, 1);
    if (!t)
        return ML_VK_NO_MEMORY;
    t->image = image;
    // Keeps ml_vk_texture_destroy away from the image, which must outlive this record and its
    // view.
    t->borrowed = 1;
    t->filled = 1;
    VkResult r = view_create(t, 1, alpha_one, &t->view);
    if (r == VK_SUCCESS)
        r = sampler_create(device, sampler, &t->sampler);
    if (r != VK_SUCCESS) {
        ml_vk_texture_destroy(t);
        return r;
    }
    *out = t;
    return ML_VK_OK;
}

// ---- Operations ---------------------------------------------------------------------------------

void ml_vk_texture_destroy(ml_vk_texture *t)
{
    if (!t)
        return;
    const ml_vk_fn *vk = fn(t);
    // Waits only for the texture's own submission. Command buffers of others that sample or fill
    // this texture must have finished before the caller destroys it.
    if (t->pending && wait_pending(t) != ML_VK_OK)
        t->failed = 1;
    // After a failed wait the fence says nothing about the GPU's progress, so idling the queue is
    // the remaining way to learn that the resources are out of use.
    if (t->failed && t->queue)
        vk->QueueWaitIdle(t->queue);
    VkDevice d = t->device;
    if (t->fence)
        vk->DestroyFence(d, t->fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it, so that has no call of
    // its own.
    if (t->command_pool)
        vk->DestroyCommandPool(d, t->command_pool, nullptr);
    if (t->sampler)
        vk->DestroySampler(d, t->sampler, nullptr);
    if (t->view)
        vk->DestroyImageView(d, t->view, nullptr);
    if (t->image && !t->borrowed)
        vk->DestroyImage(d, t->image, nullptr);
    if (t->image_memory)
        vk->FreeMemory(d, t->image_memory, nullptr);
    // Released ahead of the staging buffer because the decoder is bound to it.
    ml_vk_texture_decode_destroy(t->decoder);
    if (t->staging_buffer)
        vk->DestroyBuffer(d, t->staging_buffer, nullptr);
    if (t->staging_memory) {
        vk->UnmapMemory(d, t->staging_memory);
        vk->FreeMemory(d, t->staging_memory, nullptr);
    }
    free(t);
}

int ml_vk_texture_replace_argb(ml_vk_texture *t, const uint32_t *argb, uint64_t word_count, int queued)
{
    if (!usable(t) || !argb || word_count < t->byte_size / 4)
        return ML_VK_BAD;
    // The loop below writes straight into mapped memory that a queued upload may still be reading.
    // The wait must come first, because ensure_staging_size skips its own when the buffer is large
    // enough.
    int r = wait_pending(t);
    if (r == ML_VK_OK)
        r = ensure_staging_size(t, t->byte_size);
    if (r != ML_VK_OK)
        return r;
    uint8_t *out = (uint8_t *)t->staging_mapped;
    const uint64_t words = t->byte_size / 4;
    for (uint64_t i = 0; i < words; i++) {
        const uint32_t w = argb[i];
        // Turns an ARGB word into the bytes R, G, B, A. The word 0x80112233 becomes 11 22 33 80 in
        // hexadecimal, whatever the host's byte order.
        out[4 * i + 0] = (uint8_t)(w >> 16);
        out[4 * i + 1] = (uint8_t)(w >> 8);
        out[4 * i + 2] = (uint8_t)w;
        out[4 * i + 3] = (uint8_t)(w >> 24);
    }
    r = flush_staging(t);
    if (r != ML_VK_OK)
        return r;
    // Passed to transfer through the record, so it must be set on each upload or the previous
    // call's choice would apply.
    t->queued = queued ? 1 : 0;
    return transfer(t, 0, 0);
}

int ml_vk_texture_replace_encoded(ml_vk_texture *t, VkPipelineCache cache, const nv2a_texture_desc *desc,
                                  const void *bytes, uint64_t byte_count, int queued)
{
    return encoded_upload(t, cache, desc, bytes, byte_count, queued, 0);
}

int ml_vk_texture_replace_encoded32(ml_vk_texture *t, VkPipelineCache cache, const nv2a_texture_desc *desc,
                                    const void *bytes, uint64_t byte_count, int queued)
{
    return encoded_upload(t, cache, desc, bytes, byte_count, queued, 1);
}

int ml_vk_texture_read_level_rgba(ml_vk_texture *t, uint32_t level, void *destination, size_t size)
{
    if (!usable(t) || !destination || !t->filled || level >= t->levels)
        return ML_VK_BAD;
    // Counts one level over all layers. Level 3 of a 16x4 texture is 2x1 texels, so 8 bytes.
    const uint64_t bytes = (uint64_t)side(t->width, level) * side(t->height, level) * t->layers * 4;
    if (size < bytes)
        return ML_VK_BAD;
    // Sized for level 0, which is the largest, so it holds whichever level is asked for.
    int r = ensure_staging_size(t, t->byte_size);
    if (r == ML_VK_OK)
        r = transfer(t, 1, level);
    // Must follow the transfer, which has waited for the copy, and come before the memcpy.
    if (r == ML_VK_OK)
        r = invalidate_staging(t);
    if (r != ML_VK_OK)
        return r;
    memcpy(destination, t->staging_mapped, bytes);
    return ML_VK_OK;
}

int ml_vk_texture_read_rgba(ml_vk_texture *t, void *destination, size_t size)
{
    return ml_vk_texture_read_level_rgba(t, 0, destination, size);
}

int ml_vk_texture_image_copy_valid(const ml_vk_texture *t, VkDevice device, VkQueue queue, VkImage source,
                                   uint32_t width, uint32_t height)
{
    // usable() handles a null texture. A texture cannot be copied onto itself, and sizes must be
    // equal because the copy does not scale.
    return usable(t) && t->layers == 1 && device == t->device && queue == t->queue && source &&
           source != t->image && width == t->width && height == t->height;
}

int ml_vk_texture_record_image_copy(ml_vk_texture *t, VkDevice device, VkQueue queue, VkCommandBuffer cb,
                                    VkImage source, uint32_t width, uint32_t height)
{
    if (!cb || !ml_vk_texture_image_copy_valid(t, device, queue, source, width, height))
        return ML_VK_BAD;
    // Waits for the texture's own earlier work only. The caller's command buffer has another
    // fence, so pending will not cover this copy, and the caller must know when it has finished.
    const int r = wait_pending(t);
    if (r != ML_VK_OK)
        return r;
    record_copy(cb, t, source);
    return ML_VK_OK;
}

int ml_vk_texture_copy_from_image(ml_vk_texture *t, VkDevice device, VkImage source, uint32_t width, uint32_t height)
{
    // Passes the texture's own queue, so the queue comparison always holds here. The copy is
    // submitted on that queue, and the source must belong there in TRANSFER_SRC_OPTIMAL.
    if (!t || !ml_vk_texture_image_copy_valid(t, device, t->queue, source, width, height))
        return ML_VK_BAD;
    const int r = begin_own(t);
    if (r != ML_VK_OK)
        return r;
    record_copy(t->command_buffer, t, source);
    return submit_own(t, 1);
}

int ml_vk_texture_record_from_buffer(ml_vk_texture *t, VkCommandBuffer cb, VkBuffer buffer, uint64_t offset)
{
    if (!usable(t) || t->layers != 1 || !cb || !buffer)
        return ML_VK_BAD;
    const ml_vk_fn *vk = fn(t);
    const int r = wait_pending(t);
    if (r != ML_VK_OK)
        return r;
    // Level 0 only; a texture never filled brings every level out of its
    // undefined layout, so that the whole view rests in one layout.
    const uint32_t count = t->filled ? 1 : t->levels;
    // A filled texture keeps its later levels untouched, so they still show the earlier content
    // after this copy. The source stages cover draws that sampled level 0 and transfers that wrote
    // it.
    barrier(vk, cb, t->image, t->filled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, 0, count, 1);
    VkBufferImageCopy copy = {};
    // Row length stays 0, so the buffer must hold tightly packed rows. No barrier is recorded for
    // it, so making its content visible to the transfer is the caller's part.
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {t->width, t->height, 1};
    vk->CmdCopyBufferToImage(cb, buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, SAMPLED_STAGE, SAMPLED_ACCESS, 0, count, 1);
    t->filled = 1;
    return ML_VK_OK;
}

int ml_vk_texture_export_image(ml_vk_texture *t, VkDevice device, VkImage destination, uint32_t width,
                               uint32_t height, VkFence *fence)
{
    if (!usable(t) || !t->filled || device != t->device || !destination || destination == t->image ||
        width != t->width || height != t->height || t->layers != 1)
        return ML_VK_BAD;
    const ml_vk_fn *vk = fn(t);
    int r = begin_own(t);
    if (r != ML_VK_OK)
        return r;
    VkCommandBuffer cb = t->command_buffer;
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0, 1, 1);
    // The destination's old content is discarded after earlier commands have finished with it,
    // since the copy replaces all of it.
    barrier(vk, cb, destination, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, 0, 1, 1);
    VkImageCopy copy = {};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {t->width, t->height, 1};
    vk->CmdCopyImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    barrier(vk, cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, SAMPLED_STAGE, SAMPLED_ACCESS, 0, 1, 1);
    barrier(vk, cb, destination, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, 1, 1);
    r = submit_own(t, 1);
    // The wait above has completed, so the fence handed out is already signalled. It still belongs
    // to the texture, whose next own operation resets it and whose destruction destroys it.
    if (r == ML_VK_OK && fence)
        *fence = t->fence;
    return r;
}

int ml_vk_texture_set_sampler(ml_vk_texture *t, const VkSamplerCreateInfo *info)
{
    if (!t || t->failed || !info)
        return ML_VK_BAD;
    const ml_vk_fn *vk = fn(t);
    VkSampler sampler;
    // The new sampler is made first, so a failure leaves the old one in place and the texture
    // usable. Borrowed textures may be changed too.
    const VkResult r = sampler_create(t->device, info, &sampler);
    if (r != VK_SUCCESS)
        return r;
    if (t->sampler)
        vk->DestroySampler(t->device, t->sampler, nullptr);
    t->sampler = sampler;
    return ML_VK_OK;
}

int ml_vk_texture_set_alpha_one(ml_vk_texture *t)
{
    if (!t || t->failed || !t->view)
        return ML_VK_BAD;
    const ml_vk_fn *vk = fn(t);
    VkImageView view;
    // Covers all levels, as the first view did, and is likewise made before the old view goes.
    // That one is destroyed without a wait, so pending work must no longer use it.
    const VkResult r = view_create(t, t->levels, 1, &view);
    if (r != VK_SUCCESS)
        return r;
    vk->DestroyImageView(t->device, t->view, nullptr);
    t->view = view;
    return ML_VK_OK;
}

void ml_vk_texture_descriptor(VkDescriptorImageInfo *out, const ml_vk_texture *t)
{
    if (!out)
        return;
    // A null texture gives null handles, so the record is filled in either case.
    out->sampler = t ? t->sampler : VK_NULL_HANDLE;
    out->imageView = t ? t->view : VK_NULL_HANDLE;
    // Reported without looking at the image, so a borrowed one must be brought into this layout
    // before a draw samples it.
    out->imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

int ml_vk_texture_is_cube(const ml_vk_texture *t) { return t && t->layers == 6; }

uint32_t ml_vk_texture_levels(const ml_vk_texture *t) { return t ? t->levels : 0; }
