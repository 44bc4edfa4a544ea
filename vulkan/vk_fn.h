// The Vulkan device functions the renderer calls, one table per device.
//
// Every module that holds a VkDevice calls the device's functions through
// its table instead of the loader's exports:
//
//     const ml_vk_fn *vk = ml_vk_fn_of(device);
//     vk->CmdDrawIndexed(cb, count, 1, 0, 0, 0);
//
// (the field is the function's name without "vk"). A device opened through
// ml_vk_device_open is registered here with the loader's functions and
// forgotten when it is closed; an unregistered device answers the loader's
// table, so a module that converts to the table works with any device.
//
// Tests replace entries of their own device's table (ml_vk_fn_edit) to fail a
// fence wait, a submission or a query read, or to count draws, binds and
// pushes, and call the loader's function (ml_vk_fn_loader) from the
// replacement. Lavapipe never times out or loses its device: this is how the
// failure roads are reached.
#pragma once
#include <vulkan/vulkan.h>

#define ML_VK_FN_LIST(X)                                                                                            \
    X(AllocateCommandBuffers) X(AllocateDescriptorSets) X(AllocateMemory) X(BeginCommandBuffer) X(BindBufferMemory)  \
    X(BindImageMemory) X(CmdBeginQuery) X(CmdBeginRenderPass) X(CmdBindDescriptorSets) X(CmdBindIndexBuffer)         \
    X(CmdBindPipeline) X(CmdBindVertexBuffers) X(CmdClearAttachments) X(CmdClearColorImage)                          \
    X(CmdClearDepthStencilImage) X(CmdCopyBuffer) X(CmdCopyBufferToImage) X(CmdCopyImage) X(CmdCopyImageToBuffer)    \
    X(CmdDispatch) X(CmdDraw) X(CmdDrawIndexed) X(CmdEndQuery) X(CmdEndRenderPass) X(CmdPipelineBarrier)            \
    X(CmdPushConstants) X(CmdResetQueryPool) X(CmdSetBlendConstants) X(CmdSetScissor) X(CmdSetStencilReference)      \
    X(CmdSetViewport) X(CmdWriteTimestamp) X(CreateBuffer) X(CreateCommandPool) X(CreateDescriptorPool)             \
    X(CreateDescriptorSetLayout) X(CreateFence) X(CreateFramebuffer) X(CreateGraphicsPipelines) X(CreateImage)       \
    X(CreateImageView) X(CreatePipelineCache) X(CreatePipelineLayout) X(CreateQueryPool) X(CreateRenderPass)         \
    X(CreateShaderModule) X(DestroyBuffer) X(DestroyCommandPool) X(DestroyDescriptorPool)                            \
    X(DestroyDescriptorSetLayout) X(DestroyFence) X(DestroyFramebuffer) X(DestroyImage) X(DestroyImageView)           \
    X(DestroyPipeline) X(DestroyPipelineCache) X(DestroyPipelineLayout) X(DestroyQueryPool) X(DestroyRenderPass)     \
    X(DestroyShaderModule) X(DeviceWaitIdle) X(EndCommandBuffer) X(FlushMappedMemoryRanges) X(FreeCommandBuffers)    \
    X(FreeMemory) X(GetBufferMemoryRequirements) X(GetDeviceProcAddr) X(GetDeviceQueue) X(GetFenceStatus)            \
    X(GetImageMemoryRequirements) X(GetPipelineCacheData) X(GetQueryPoolResults) X(InvalidateMappedMemoryRanges)    \
    X(MapMemory) X(MergePipelineCaches) X(QueueSubmit) X(QueueWaitIdle) X(ResetCommandBuffer) X(ResetFences) X(UnmapMemory)                \
    X(UpdateDescriptorSets) X(WaitForFences)                                                                        \
    X(CmdBlitImage) X(CmdFillBuffer) X(CreateComputePipelines) X(CreateSampler) X(DestroySampler)

struct ml_vk_fn {
#define ML_VK_FN_FIELD(name) PFN_vk##name name;
    ML_VK_FN_LIST(ML_VK_FN_FIELD)
#undef ML_VK_FN_FIELD
};

// The device's table; the loader's table for a null or unregistered device.
// Never null. Cheap enough to call per operation (a scan of a few entries).
const ml_vk_fn *ml_vk_fn_of(VkDevice device);
// The loader's functions.
const ml_vk_fn *ml_vk_fn_loader(void);
// Registers a device with the loader's functions (again: its table is reset);
// 0 on success, -1 when all registry places are taken. With the test setting
// MARLUNE_VULKAN_FENCE_TIMEOUT_MS (1..3600000, read at each registration) the table's
// fence wait waits at least that long wherever a caller bounds its wait, so
// lavapipe on a loaded machine does not run out the renderer's limits.
int ml_vk_fn_register(VkDevice device);
// Forgets a registered device (nothing for an unknown one).
void ml_vk_fn_forget(VkDevice device);
// The registered device's table, to replace entries in (null when the device
// is not registered). Replace entries only while no other thread uses the device.
ml_vk_fn *ml_vk_fn_edit(VkDevice device);
