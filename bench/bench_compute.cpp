// The compute conversion passes on the GPU (lavapipe here) against the CPU
// code they replace, each pair timed in the same run (bench_pair.h: the
// counters give both rates and "ratio", GPU time over CPU time):
// - BM_DecodeDxt1_1024: a 1024 x 1024 DXT1 texture decoded by the GPU decoder
//   against the front end's CPU decoder (nv2a_backend_decode_texture);
// - BM_DepthPack_640x480: 640 x 480 float depth and stencil packed into Z24S8
//   words on the GPU against the CPU packer storing the same into a swizzled
//   640 x 480 guest depth buffer (the GPU's Morton order needs power-of-two
//   sizes, so its side packs in row order here);
// - BM_DepthPack_512x512_Swizzled: both sides in Morton order.
// The GPU side is one submission of a command buffer recorded once, waited
// for with a fence: the cost a read-back or an upload pays for the pass.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_pair.h"
#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "nv2a/nv2a_texture.h"
#include "support/guest_world.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_depth_pack.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_texture_decode.h"

namespace {

ml_vk_device s_dev;
int s_dev_state; // 0 unopened, 1 open, -1 failed

const ml_vk_device *device_up(void)
{
    if (s_dev_state == 0) {
        vk_force_lavapipe();
        s_dev_state = ml_vk_instance_create(&s_dev, nullptr) == VK_SUCCESS && ml_vk_device_open(&s_dev) == VK_SUCCESS
                          ? 1
                          : -1;
    }
    return s_dev_state > 0 ? &s_dev : nullptr;
}

// One command buffer recorded once and submitted again at each run().
struct gpu_job {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    template <class Record> bool make(const ml_vk_device *dev, Record record)
    {
        VkCommandPoolCreateInfo pool_info = {};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.queueFamilyIndex = dev->queue_family;
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        VkFenceCreateInfo fence_info = {};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (vkCreateCommandPool(dev->device, &pool_info, nullptr, &pool) != VK_SUCCESS)
            return false;
        ai.commandPool = pool;
        if (vkAllocateCommandBuffers(dev->device, &ai, &cmd) != VK_SUCCESS ||
            vkCreateFence(dev->device, &fence_info, nullptr, &fence) != VK_SUCCESS ||
            vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS)
            return false;
        const bool recorded = record(cmd);
        return vkEndCommandBuffer(cmd) == VK_SUCCESS && recorded;
    }
    bool run(const ml_vk_device *dev)
    {
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        return vkQueueSubmit(dev->queue, 1, &submit, fence) == VK_SUCCESS &&
               vkWaitForFences(dev->device, 1, &fence, VK_TRUE, 5000000000ull) == VK_SUCCESS &&
               vkResetFences(dev->device, 1, &fence) == VK_SUCCESS;
    }
    void release(const ml_vk_device *dev)
    {
        if (fence)
            vkDestroyFence(dev->device, fence, nullptr);
        if (pool)
            vkDestroyCommandPool(dev->device, pool, nullptr);
    }
};

void BM_DecodeDxt1_1024(benchmark::State &state)
{
    const uint32_t side = 1024, count = side * side, bytes = count / 2;
    const ml_vk_device *dev = device_up();
    std::string log;
    if (!dev || guest_world_start(&log) != 1) {
        state.SkipWithError("no Vulkan device or guest address space");
        return;
    }
    const uint32_t texels = xbox_ContiguousAlloc(bytes, 4096);
    std::mt19937 rng(1024);
    std::vector<uint8_t> blocks(bytes);
    for (auto &b : blocks)
        b = (uint8_t)rng();
    memcpy(g_xbox_mem_offset + texels, blocks.data(), bytes);
    vk_scratch_buffer buffer = {};
    ml_vk_texture_decode *decode = nullptr;
    gpu_job job;
    bool ready = texels && vk_scratch_buffer_make(dev, (VkDeviceSize)count * 4 + bytes, &buffer) == VK_SUCCESS &&
                 ml_vk_texture_decode_create(dev->device, &dev->properties.limits, VK_NULL_HANDLE, buffer.buffer,
                                             buffer.bytes, &decode) == 0;
    if (ready) {
        memcpy(buffer.words + count, blocks.data(), bytes);
        ready = job.make(dev, [&](VkCommandBuffer cmd) {
            return ml_vk_texture_decode_record(decode, cmd, side, side, 0, ML_VK_DECODE_DXT1) == 0;
        });
    }
    nv2a_texture_desc d = {};
    d.texel_addr = texels, d.width = side, d.height = side, d.format = 0x0C, d.levels = 1;
    std::vector<uint32_t> cpu(count);
    if (!ready) {
        state.SkipWithError("decoder set-up failed");
    } else {
        bench_pair(state, (int)count, "texels", [&] { job.run(dev); },
                   [&] { nv2a_backend_decode_texture(&d, cpu.data()); });
        state.SetLabel("GPU decoder vs CPU decoder");
    }
    job.release(dev);
    ml_vk_texture_decode_destroy(decode);
    vk_scratch_buffer_free(dev, &buffer);
    guest_world_stop();
}
BENCHMARK(BM_DecodeDxt1_1024)->UseManualTime()->Unit(benchmark::kMillisecond);

// Float depth and stencil to Z24S8 words: GPU packer (row order, or Morton
// when swizzled is set and the sizes allow it) against the CPU store into a
// guest depth buffer of log2 sizes log_w x log_h.
void depth_pack_pair(benchmark::State &state, uint32_t w, uint32_t h, uint32_t log_w, uint32_t log_h, int gpu_morton)
{
    const uint64_t count = (uint64_t)w * h, stencil_words = (count + 3) / 4;
    const ml_vk_device *dev = device_up();
    if (!dev) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    std::mt19937 rng(640);
    std::vector<float> depth(count);
    std::vector<uint8_t> stencil(count);
    for (uint64_t i = 0; i < count; i++) {
        depth[i] = ml_vk_depth24_to_float(rng() & 0xFFFFFF);
        stencil[i] = (uint8_t)rng();
    }
    nv2a_surface_desc surface = {};
    surface.width = w;
    surface.height = h;
    nv2a_render_state rs = {};
    rs.surface_format = 2u << 4 | 2u << 8 | log_w << 16 | log_h << 24;
    rs.zeta_addr = 0x100;
    std::vector<uint8_t> guest(0x100 + ((size_t)4 << (log_w + log_h)));

    vk_scratch_buffer buffer = {};
    ml_vk_depth_pack *pack = nullptr;
    gpu_job job;
    bool ready = vk_scratch_buffer_make(dev, (2 * count + stencil_words) * 4, &buffer) == VK_SUCCESS &&
                 ml_vk_depth_pack_create(dev->device, &dev->properties.limits, VK_NULL_HANDLE, buffer.buffer,
                                         buffer.bytes, &pack) == 0;
    if (ready) {
        memcpy(buffer.words, depth.data(), count * 4);
        for (uint64_t i = 0; i < count; i++)
            buffer.words[count + i / 4] |= (uint32_t)stencil[i] << (8 * (i % 4));
        ready = job.make(dev, [&](VkCommandBuffer cmd) {
            return ml_vk_depth_pack_record(pack, cmd, w, h, 0, gpu_morton, 0) == 0;
        });
    }
    if (!ready) {
        state.SkipWithError("packer set-up failed");
    } else {
        bench_pair(state, (int)count, "texels", [&] { job.run(dev); },
                   [&] {
                       ml_vk_guest_depth_store(&surface, &rs, guest.data(), guest.size(), depth.data(), stencil.data());
                   });
        state.SetLabel(gpu_morton ? "GPU packer (Morton) vs CPU store (swizzled)"
                                  : "GPU packer (row order) vs CPU store (swizzled)");
    }
    job.release(dev);
    ml_vk_depth_pack_destroy(pack);
    vk_scratch_buffer_free(dev, &buffer);
}

void BM_DepthPack_640x480(benchmark::State &state) { depth_pack_pair(state, 640, 480, 10, 9, 0); }
BENCHMARK(BM_DepthPack_640x480)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DepthPack_512x512_Swizzled(benchmark::State &state) { depth_pack_pair(state, 512, 512, 9, 9, 1); }
BENCHMARK(BM_DepthPack_512x512_Swizzled)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
