// The frame interpolator: given two consecutive RGBA8 frames A and B and a
// fraction t between them, it makes the in-between frame on the GPU, by block
// motion estimation from coarse to fine over four mip levels, a per-pixel
// choice of motion with a confidence, and a blend along the chosen motion
// that falls back to the nearer real frame at scene cuts, at unchanged pixels,
// where confidence is low and where a dark pixel would be brightened.
//
// One object owns its command buffer, fence, compute pipeline and working
// buffers; each make is one submission, complete on return. The working
// buffers follow the frame size: a new size waits for the device to go idle
// and makes them again. One thread uses an object at a time.
//
// Results: 0 success, -1 out of host memory, -3 bad argument, -8 no suitable
// memory type or a frame the device's limits cannot serve, otherwise the
// failing Vulkan call's result unchanged. VK_TIMEOUT (2) means the GPU did not
// finish the frame within 5 seconds: that frame is lost, and the next make
// first waits for it again (at most 5 seconds) before it starts.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

enum : uint32_t {
    ML_VK_INTERP_BUFFERS = 4,    // staging, block vectors, pixel data, counters
    ML_VK_INTERP_TIMESTAMPS = 8,
    ML_VK_INTERP_PASS_TIMES = 7, // upload, search/8, search/4, search/2, search/1, select, mix
    ML_VK_INTERP_LOG_FRAMES = 300,
};
// The bound on each fence wait, in nanoseconds.
constexpr uint64_t ML_VK_INTERP_WAIT_NS = 5000000000ull;

struct ml_vk_interp {
    VkPhysicalDevice physical_device; // not owned
    VkDevice device;                  // not owned
    VkQueue queue;                    // not owned
    VkCommandPool command_pool;
    VkCommandBuffer command_buffer;
    VkFence fence;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool descriptor_pool;
    VkDescriptorSet set;
    VkPipelineLayout pipeline_layout; // one 68-byte push range for the compute stage
    VkPipeline pipeline;
    VkSampler sampler;
    // Staging (bindings 0), block vectors (3), pixel data (4), counters (5).
    VkBuffer buffers[ML_VK_INTERP_BUFFERS];
    VkDeviceMemory buffer_memory[ML_VK_INTERP_BUFFERS];
    // Frame A (binding 1) and frame B (binding 2), four mip levels each.
    VkImage images[2];
    VkDeviceMemory image_memory[2];
    VkImageView views[2];
    uint8_t *staging;  // the mapped staging memory: A at 0, B at 4N, the output at 8N
    uint32_t width;    // of the current buffers; 0 before the first frame
    uint32_t height;
    VkQueryPool timestamps; // null unless timing is on
    float timestamp_period; // nanoseconds per tick
    double pass_ms[ML_VK_INTERP_PASS_TIMES];
    uint32_t timed_frames;
    uint32_t pending;  // 1 while a submitted frame outlived its fence wait
    uint32_t max_storage_range;
    uint32_t max_groups[2]; // the device's workgroup counts in x and y
};

// Makes the object on the given device and queue family, with the compute
// pipeline built through the pipeline cache (which may be null). -3 when out,
// the physical device, the device or the queue is missing; -1 when the record
// cannot be allocated; otherwise the failing call's result, with nothing left
// behind. With MARLUNE_VULKAN_INTERP_LOG a nonzero number and a device that
// times compute and graphics queues, the object times its passes and prints
// their means as "[Vulkan interp GPU] ..." every 300 frames.
int ml_vk_interp_create(VkPhysicalDevice physical, VkDevice device, VkQueue queue, uint32_t family,
                        VkPipelineCache cache, ml_vk_interp **out);

// Writes into out the frame at fraction t (0 < t < 1) from a to b. a, b and
// out are width x height RGBA8 pixels, row-major (byte 0 the first channel);
// 8 <= width, height <= 4096. The output's alpha is 255. -3 for bad arguments,
// with nothing done; on any failure out is left as it was.
int ml_vk_interp_make(ml_vk_interp *interp, const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t height,
                      float t, uint8_t *out);

// Waits for the device to go idle and frees everything; null does nothing.
void ml_vk_interp_destroy(ml_vk_interp *interp);
