/*
 * Runs a vertex transform shader as a compute pass and copies its results back to the caller.
 * Opening builds the module, set layout, pipeline layout and pipeline once; each transform then
 * makes its own buffers and descriptor pool, dispatches, reads the result and releases them. Open
 * must succeed before a transform, and the device must outlive the object, which keeps only a
 * pointer to it. Vulkan errors are carried along in one result value that skips the remaining
 * steps, so cleanup is reached on success and failure alike.
 */
#include "support/raw_xf_gpu.h"

#include <cstdlib>
#include <cstring>

#include "support/vk_scratch.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_shaders.h"

VkResult raw_xf_gpu_open(raw_xf_gpu *g, const ml_vk_device *dev, const char *module, const uint32_t *spec,
                         uint32_t spec_count)
{
    // Null handles tell the close function what was created, which is what lets it clean up after
    // a failure halfway.
    memset(g, 0, sizeof *g);
    g->dev = dev;
    const VkDevice device = dev->device;
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    VkResult r = ml_vk_shader_module_create(device, module, &g->module);
    if (r == VK_SUCCESS) {
        VkDescriptorSetLayoutBinding b[3] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            // Bindings 3, 4 and 5 are the parameters, the vertex data and the results. The
            // descriptor writes in the transform must use the same numbers and types.
            b[i].binding = 3 + i;
            b[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            b[i].descriptorCount = 1;
            b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 3;
        info.pBindings = b;
        r = vk->CreateDescriptorSetLayout(device, &info, nullptr, &g->set_layout);
    }
    if (r == VK_SUCCESS) {
        VkPipelineLayoutCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = 1;
        info.pSetLayouts = &g->set_layout;
        r = vk->CreatePipelineLayout(device, &info, nullptr, &g->layout);
    }
    VkSpecializationMapEntry *entries = nullptr;
    if (r == VK_SUCCESS && spec_count) {
        entries = (VkSpecializationMapEntry *)calloc(spec_count, sizeof *entries);
        if (!entries)
            r = VK_ERROR_OUT_OF_HOST_MEMORY;
        // Each constant is four bytes, packed in order of its id: id 2 is read from offset 8. The
        // test of entries skips the loop when the allocation failed.
        for (uint32_t k = 0; entries && k < spec_count; ++k)
            entries[k] = {k, 4 * k, 4};
    }
    if (r == VK_SUCCESS) {
        // This structure only points at the entries and the caller's values, so the entries are
        // freed after the pipeline call, not before. The caller's values are not needed once open
        // returns.
        VkSpecializationInfo si = {spec_count, entries, 4ull * spec_count, spec};
        VkComputePipelineCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = g->module;
        info.stage.pName = "main";
        info.stage.pSpecializationInfo = spec_count ? &si : nullptr;
        info.layout = g->layout;
        r = vk->CreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &g->pipeline);
    }
    free(entries);
    // A failed open leaves the object zeroed with nothing to release, so the caller need not close
    // it.
    if (r != VK_SUCCESS)
        raw_xf_gpu_close(g);
    return r;
}

// Destroys what exists in the reverse order of creation and zeroes the object, so a second close
// returns at once. The object must have been zeroed or opened before, as its handles are read.
void raw_xf_gpu_close(raw_xf_gpu *g)
{
    if (!g->dev)
        return;
    const VkDevice device = g->dev->device;
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    if (g->pipeline)
        vk->DestroyPipeline(device, g->pipeline, nullptr);
    if (g->layout)
        vk->DestroyPipelineLayout(device, g->layout, nullptr);
    if (g->set_layout)
        vk->DestroyDescriptorSetLayout(device, g->set_layout, nullptr);
    if (g->module)
        vk->DestroyShaderModule(device, g->module, nullptr);
    memset(g, 0, sizeof *g);
}

// Transforms all vertices of one prepared draw. The out array needs room for vertex_count entries
// and is written only on success.
VkResult raw_xf_gpu_transform(raw_xf_gpu *g, const ml_vk_raw_prepared *prepared, raw_xf_gpu_vertex *out)
{
    const ml_vk_device *dev = g->dev;
    const VkDevice device = dev->device;
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    const uint32_t count = prepared->vertex_count;
    // A nonzero snapshot size is the size of the vertex data; otherwise it is the vertex count
    // times the stride. The cast makes that product 64 bits wide.
    const uint64_t vertex_bytes = prepared->params.snapshot_bytes
                                      ? prepared->params.snapshot_bytes
                                      : (uint64_t)count * ml_vk_raw_vertex_stride(&prepared->params);
    // Zeroed first because all three are passed to the free function at the end, even those that
    // were never made.
    vk_scratch_buffer params = {}, vertices = {}, result = {};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkResult r = vk_scratch_buffer_make(dev, sizeof(ml_vk_raw_params), &params);
    // The size is rounded up to whole 32-bit words: 10 bytes become 12. The copy below still takes
    // just the 10 bytes that the source holds.
    if (r == VK_SUCCESS)
        r = vk_scratch_buffer_make(dev, (vertex_bytes + 3) & ~3ull, &vertices);
    if (r == VK_SUCCESS)
        r = vk_scratch_buffer_make(dev, (VkDeviceSize)count * sizeof(raw_xf_gpu_vertex), &result);
    if (r == VK_SUCCESS) {
        memcpy(params.words, &prepared->params, sizeof prepared->params);
        memcpy(vertices.words, prepared->vertex_data, vertex_bytes);
        // Exactly enough for the single set: one uniform buffer and two storage buffers.
        const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}};
        VkDescriptorPoolCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        info.maxSets = 1;
        info.poolSizeCount = 2;
        info.pPoolSizes = sizes;
        r = vk->CreateDescriptorPool(device, &info, nullptr, &pool);
    }
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (r == VK_SUCCESS) {
        VkDescriptorSetAllocateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        info.descriptorPool = pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &g->set_layout;
        r = vk->AllocateDescriptorSets(device, &info, &set);
    }
    if (r == VK_SUCCESS) {
        // In binding order, so that entry i belongs to binding 3 + i.
        const VkDescriptorBufferInfo bi[3] = {{params.buffer, 0, VK_WHOLE_SIZE},
                                              {vertices.buffer, 0, VK_WHOLE_SIZE},
                                              {result.buffer, 0, VK_WHOLE_SIZE}};
        VkWriteDescriptorSet w[3] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstSet = set;
            w[i].dstBinding = 3 + i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            w[i].pBufferInfo = &bi[i];
        }
        vk->UpdateDescriptorSets(device, 3, w, 0, nullptr);
        r = vk_scratch_run(dev, [&](VkCommandBuffer cmd) {
            vk->CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, g->pipeline);
            vk->CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, g->layout, 0, 1, &set, 0, nullptr);
            // Rounds up so that a last, partly filled group is dispatched too: 64 vertices give
            // one group, 100 give two.
            vk->CmdDispatch(cmd, (count + 63) / 64, 1, 1);
            // Makes the shader's writes visible to the host, which reads the mapped result below.
            vk_scratch_host_read_barrier(cmd, &result);
        });
    }
    if (r == VK_SUCCESS)
        memcpy(out, result.words, (size_t)count * sizeof *out);
    // Destroying the pool also frees the descriptor set allocated from it.
    if (pool)
        vk->DestroyDescriptorPool(device, pool, nullptr);
    vk_scratch_buffer_free(dev, &result);
    vk_scratch_buffer_free(dev, &vertices);
    vk_scratch_buffer_free(dev, &params);
    return r;
}
