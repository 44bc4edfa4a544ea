/*
 * Builds, records and destroys a compute pass: one pipeline with one descriptor set and one
 * push-constant block. ml_vk_compute_fits compares a job with the device's limits, and
 * ml_vk_compute_create makes the Vulkan objects and keeps what recording needs later: the set, the
 * buffers and the largest group counts. ml_vk_compute_record then places the dispatch between two
 * buffer barriers, and can be called many times on one record. ml_vk_compute_new_on_buffer joins
 * the check, the allocation and the creation for a pass over a single storage buffer; its result
 * is released with ml_vk_compute_free. The only state shared between passes is the count of logged
 * refusals.
 */
#include "vulkan/vk_compute.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_fn.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_shaders.h"

namespace {

// SLOTS_MAX sizes the fixed arrays in ml_vk_compute_create, so the slot count is tested against it
// before they are filled.
enum : uint32_t { REFUSED_LOG_MAX = 8, SLOTS_MAX = 8 };

// Counts refusals over all passes together; it only limits the log, so relaxed ordering is enough.
std::atomic<uint32_t> s_refused_logged;

} // namespace

// The z axis is not tested because ml_vk_compute_record dispatches one layer. The invocation
// product is taken in 64 bits so that it cannot wrap.
int ml_vk_compute_fits(const VkPhysicalDeviceLimits *limits, const VkDeviceSize *buffer_bytes, uint32_t buffers,
                       uint32_t local_x, uint32_t local_y, uint64_t groups_x, uint64_t groups_y)
{
    for (uint32_t i = 0; i < buffers; i++)
        if (buffer_bytes[i] > limits->maxStorageBufferRange)
            return ML_VK_UNSUPPORTED;
    if (local_x > limits->maxComputeWorkGroupSize[0] || local_y > limits->maxComputeWorkGroupSize[1] ||
        (uint64_t)local_x * local_y > limits->maxComputeWorkGroupInvocations)
        return ML_VK_UNSUPPORTED;
    if (groups_x > limits->maxComputeWorkGroupCount[0] || groups_y > limits->maxComputeWorkGroupCount[1])
        return ML_VK_UNSUPPORTED;
    return ML_VK_OK;
}

// Slot i becomes binding i of set 0, so the order of the slots must match the shader's bindings.
// The steps run in sequence, each only if the one before succeeded; any failure destroys what was
// already made and returns its code. The memory of c stays the caller's.
VkResult ml_vk_compute_create(ml_vk_compute *c, VkDevice device, const VkPhysicalDeviceLimits *limits,
                              VkPipelineCache cache, const char *module, const ml_vk_compute_slot *slots,
                              uint32_t slot_count, uint32_t push_bytes)
{
    // Null handles tell ml_vk_compute_destroy what was never created, so this must come before the
    // first possible failure.
    memset(c, 0, sizeof *c);
    c->device = device;
    c->push_bytes = push_bytes;
    // Copied because the limits pointer is not kept, while each recording has to check its group
    // counts.
    c->max_groups[0] = limits->maxComputeWorkGroupCount[0];
    c->max_groups[1] = limits->maxComputeWorkGroupCount[1];
    // Only the pointer is stored, and a refused recording prints it, so the string must live as
    // long as the record.
    c->module = module;
    if (slot_count > SLOTS_MAX || !ml_vk_shader_find(module))
        return (VkResult)ML_VK_BAD;
    const ml_vk_fn *vk = ml_vk_fn_of(device);

    VkDescriptorSetLayoutBinding bindings[SLOTS_MAX] = {};
    uint32_t storage = 0, samplers = 0;
    for (uint32_t i = 0; i < slot_count; i++) {
        bindings[i].binding = i;
        bindings[i].descriptorType = slots[i].type;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        // Whatever is not a storage buffer is counted as a combined image sampler, so slots may
        // have only these two types.
        if (slots[i].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
            storage++;
        else
            samplers++;
    }
    VkDescriptorSetLayoutCreateInfo set_info = {};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = slot_count;
    set_info.pBindings = bindings;
    VkResult r = vk->CreateDescriptorSetLayout(device, &set_info, nullptr, &c->set_layout);
    // Vulkan leaves an output handle undefined when a call fails; resetting it keeps the cleanup
    // from destroying a garbage value. The later creation steps do the same.
    if (r != VK_SUCCESS)
        c->set_layout = VK_NULL_HANDLE;

    VkDescriptorPoolSize sizes[2];
    uint32_t size_count = 0;
    // A pool size must have a count above zero, so a type enters the list only when a slot uses
    // it. Two buffers and one sampler give the entries 2 and 1.
    if (storage)
        sizes[size_count++] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage};
    if (samplers)
        sizes[size_count++] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, samplers};
    if (r == VK_SUCCESS) {
        VkDescriptorPoolCreateInfo pool_info = {};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = size_count;
        pool_info.pPoolSizes = sizes;
        r = vk->CreateDescriptorPool(device, &pool_info, nullptr, &c->pool);
        if (r != VK_SUCCESS)
            c->pool = VK_NULL_HANDLE;
    }
    if (r == VK_SUCCESS) {
        VkDescriptorSetAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = c->pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &c->set_layout;
        r = vk->AllocateDescriptorSets(device, &alloc, &c->set);
    }
    if (r == VK_SUCCESS) {
        // The writes point into these arrays, which therefore have to stay alive until the
        // UpdateDescriptorSets call.
        VkDescriptorBufferInfo buffers[SLOTS_MAX] = {};
        VkDescriptorImageInfo images[SLOTS_MAX] = {};
        VkWriteDescriptorSet writes[SLOTS_MAX] = {};
        for (uint32_t i = 0; i < slot_count; i++) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = c->set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = slots[i].type;
            if (slots[i].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
                buffers[i] = {slots[i].buffer, 0, slots[i].bytes};
                // These are the buffers that ml_vk_compute_record puts barriers on: at most the
                // first two storage slots. Images get no barrier from it.
                if (c->buffer_count < 2)
                    c->buffers[c->buffer_count++] = slots[i].buffer;
                writes[i].pBufferInfo = &buffers[i];
            } else {
                images[i] = {slots[i].sampler, slots[i].view, slots[i].layout};
                writes[i].pImageInfo = &images[i];
            }
        }
        vk->UpdateDescriptorSets(device, slot_count, writes, 0, nullptr);

        // One range is declared in every case, and Vulkan requires its size to be a non-zero
        // multiple of 4. Recording pushes this same number of bytes from offset 0.
        VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
        VkPipelineLayoutCreateInfo layout_info = {};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &c->set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &range;
        r = vk->CreatePipelineLayout(device, &layout_info, nullptr, &c->layout);
        if (r != VK_SUCCESS)
            c->layout = VK_NULL_HANDLE;
    }
    VkShaderModule shader = VK_NULL_HANDLE;
    if (r == VK_SUCCESS)
        r = ml_vk_shader_module_create(device, module, &shader);
    if (r == VK_SUCCESS) {
        VkComputePipelineCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = shader;
        info.stage.pName = "main";
        info.layout = c->layout;
        r = vk->CreateComputePipelines(device, cache, 1, &info, nullptr, &c->pipeline);
        // The module is needed only while the pipeline is being created, so it is destroyed
        // whether or not that worked.
        vk->DestroyShaderModule(device, shader, nullptr);
        if (r != VK_SUCCESS)
            c->pipeline = VK_NULL_HANDLE;
    }
    if (r != VK_SUCCESS)
        ml_vk_compute_destroy(c);
    return r;
}

// The allocation may be larger than ml_vk_compute, so that a caller can put its own fields after
// it. The ml_vk_compute must be the first member and record_bytes at least its size; the bytes
// after it start as zero. On failure *out is null, unless out itself was missing.
int ml_vk_compute_new_on_buffer(size_t record_bytes, VkDevice device, const VkPhysicalDeviceLimits *limits,
                                VkPipelineCache cache, const char *module, VkBuffer buffer, VkDeviceSize bytes,
                                uint32_t push_bytes, uint32_t local_x, uint32_t local_y, uint64_t groups_x,
                                uint64_t groups_y, void **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!device || !limits || !buffer || !bytes)
        return ML_VK_BAD;
    ml_vk_compute *c = (ml_vk_compute *)calloc(1, record_bytes);
    if (!c)
        return ML_VK_NO_MEMORY;
    // This result stands when the limits check refuses the job and nothing is created.
    VkResult r = (VkResult)ML_VK_UNSUPPORTED;
    if (ml_vk_compute_fits(limits, &bytes, 1, local_x, local_y, groups_x, groups_y) == ML_VK_OK) {
        const ml_vk_compute_slot slot = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, bytes, VK_NULL_HANDLE,
                                         VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        r = ml_vk_compute_create(c, device, limits, cache, module, &slot, 1, push_bytes);
    }
    // ml_vk_compute_create has already destroyed its objects on failure, so only the memory is
    // left to release.
    if (r != VK_SUCCESS) {
        free(c);
        return r;
    }
    *out = c;
    return ML_VK_OK;
}

// Takes a half-built record, as every handle is tested, and a zeroed one, whose null device ends
// the call early. Handles are cleared afterwards, so a second call finds nothing to destroy. The
// device must have finished every submitted command buffer that uses the pass.
void ml_vk_compute_destroy(ml_vk_compute *c)
{
    if (!c || !c->device)
        return;
    const ml_vk_fn *vk = ml_vk_fn_of(c->device);
    if (c->pipeline)
        vk->DestroyPipeline(c->device, c->pipeline, nullptr);
    if (c->layout)
        vk->DestroyPipelineLayout(c->device, c->layout, nullptr);
    if (c->pool)
        vk->DestroyDescriptorPool(c->device, c->pool, nullptr); // frees the set
    if (c->set_layout)
        vk->DestroyDescriptorSetLayout(c->device, c->set_layout, nullptr);
    c->pipeline = VK_NULL_HANDLE;
    c->layout = VK_NULL_HANDLE;
    c->pool = VK_NULL_HANDLE;
    c->set = VK_NULL_HANDLE;
    c->set_layout = VK_NULL_HANDLE;
}

// For records on the heap, such as those from ml_vk_compute_new_on_buffer; c must be the start of
// the allocated block.
void ml_vk_compute_free(ml_vk_compute *c)
{
    if (!c)
        return;
    ml_vk_compute_destroy(c);
    free(c);
}

namespace {

int groups_ok(const ml_vk_compute *c, uint64_t groups_x, uint64_t groups_y)
{
    if (groups_x <= c->max_groups[0] && groups_y <= c->max_groups[1])
        return ML_VK_OK;
    // fetch_add returns the count before the addition, so the values 0 to 7 print and later
    // refusals return the same code silently.
    if (s_refused_logged.fetch_add(1, std::memory_order_relaxed) < REFUSED_LOG_MAX)
        fprintf(stderr, "[Vulkan] %s: %llu x %llu work groups exceed the device's %u x %u; pass not recorded\n",
                c->module, (unsigned long long)groups_x, (unsigned long long)groups_y, c->max_groups[0],
                c->max_groups[1]);
    return ML_VK_UNSUPPORTED;
}

// Each barrier covers a whole buffer and moves no queue ownership. The cap of two matches the
// number of buffers that creation keeps. With a count of 0 the call still orders the two stages
// but makes no memory visible.
void buffer_barrier(const ml_vk_fn *vk, VkCommandBuffer cmd, const VkBuffer *buffers, uint32_t count,
                    VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                    VkAccessFlags dst_access)
{
    VkBufferMemoryBarrier barriers[2] = {};
    for (uint32_t i = 0; i < count && i < 2; i++) {
        barriers[i].sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        barriers[i].srcAccessMask = src_access;
        barriers[i].dstAccessMask = dst_access;
        barriers[i].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barriers[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barriers[i].buffer = buffers[i];
        barriers[i].offset = 0;
        barriers[i].size = VK_WHOLE_SIZE;
    }
    vk->CmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, count < 2 ? count : 2, barriers, 0, nullptr);
}

} // namespace

// The caller supplies push_bytes bytes at push and a command buffer that is recording outside a
// render pass, as Vulkan demands for a dispatch. The parameter before names how the shader
// accesses the buffers; after_stage and after name who uses them next.
int ml_vk_compute_record(const ml_vk_compute *c, VkCommandBuffer cmd, const void *push, uint64_t groups_x,
                         uint64_t groups_y, VkAccessFlags before, VkPipelineStageFlags after_stage, VkAccessFlags after)
{
    // Checked before the first command, so a refusal leaves the command buffer as it was.
    if (groups_ok(c, groups_x, groups_y) != ML_VK_OK)
        return ML_VK_UNSUPPORTED;
    const ml_vk_fn *vk = ml_vk_fn_of(c->device);
    // The source side includes earlier compute work, so two passes recorded one after the other on
    // the same buffer run in order.
    buffer_barrier(vk, cmd, c->buffers, c->buffer_count,
                   VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, before);
    vk->CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c->pipeline);
    vk->CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, c->layout, 0, 1, &c->set, 0, nullptr);
    vk->CmdPushConstants(cmd, c->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, c->push_bytes, push);
    // The casts lose nothing, because groups_ok has held both counts to the device's 32-bit
    // limits.
    vk->CmdDispatch(cmd, (uint32_t)groups_x, (uint32_t)groups_y, 1);
    // Without this barrier the next user could read the buffers before the shader's writes are
    // finished and visible.
    buffer_barrier(vk, cmd, c->buffers, c->buffer_count, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_SHADER_WRITE_BIT, after_stage, after);
    return ML_VK_OK;
}
