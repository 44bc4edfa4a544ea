// Raw draws on the first Vulkan device (lavapipe here).
//
// BM_SmallRawDrawsMergeOnVsOff: 5,000 small fixed-function raw draws (quads
// that differ only in their vertex bytes), prepared and recorded as the back
// end does, into a batched 64x64 target, with merging of identical small
// draws on against merging off (the reference); the draw calls, pipeline
// binds and push-constant updates of each are counted through the device's
// function table and printed. On lavapipe the GPU is the same processors:
// merged draws leave one batch that runs only at the finish, where the
// separate draws fill batches that run while the next ones record.
//
// BM_SceneFrameGpuVsCpuTransforms: the stand-in's display scenario on the
// Vulkan back end with its raw draws transformed on the GPU (RECOMP_GPU_XF
// "all") against the CPU transform ("0", the reference): each road runs 30
// and 90 frames, and the difference of the two runs' wall times over 60 is
// its frame time (start-up and pipeline building fall out; a frame is never
// shorter than the guest's vertical blank).
//   ninja -C build bench_vk_raw_draws && build/bench/bench_vk_raw_draws
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_pair.h"
#include "bench/bench_program.h"
#include "nv2a/nv2a_backend.h"
#include "support/raw_quad.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"

namespace {

const int DRAWS = 5000;
const uint32_t SIZE = 64;
const char *const LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct counts {
    uint64_t draws, instances, binds, pushes;
};
counts s_counts;

VKAPI_ATTR void VKAPI_CALL count_draw(VkCommandBuffer cb, uint32_t n, uint32_t instances, uint32_t first, int32_t base,
                                      uint32_t first_instance)
{
    s_counts.draws++;
    s_counts.instances += instances;
    ml_vk_fn_loader()->CmdDrawIndexed(cb, n, instances, first, base, first_instance);
}
VKAPI_ATTR void VKAPI_CALL count_bind(VkCommandBuffer cb, VkPipelineBindPoint p, VkPipeline pipe)
{
    s_counts.binds++;
    ml_vk_fn_loader()->CmdBindPipeline(cb, p, pipe);
}
VKAPI_ATTR void VKAPI_CALL count_push(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags s, uint32_t o,
                                      uint32_t n, const void *v)
{
    s_counts.pushes++;
    ml_vk_fn_loader()->CmdPushConstants(cb, l, s, o, n, v);
}

struct draw_run {
    ml_vk_target *target = nullptr;
    std::vector<std::unique_ptr<raw_quad>> quads;
    std::vector<uint8_t> dst = std::vector<uint8_t>((size_t)SIZE * SIZE * 4);
    ml_vk_raw_scratch scratch = {};
    counts seen = {};
};

int run_draws(draw_run &r, int merge)
{
    setenv("MARLUNE_VULKAN_MERGE_DRAWS", merge ? "1" : "0", 1);
    ml_vk_merge_draws_reset();
    const counts before = s_counts;
    nv2a_render_state rs = {};
    rs.color_mask = 0x01010101;
    const nv2a_surface_desc surface = {0x80000000u, SIZE, SIZE, SIZE * 4, 4, 1, 1};
    for (auto &q : r.quads) {
        nv2a_draw_batch b = {};
        b.render_state = &rs;
        b.raw = &q->raw;
        ml_vk_raw_prepared p;
        int e = ml_vk_raw_prepare_reuse(&q->raw, &p, &r.scratch);
        if (e == 0)
            e = ml_vk_nv2a_draw_fixed_resolved_read(r.target, &surface, &b, &p, nullptr, nullptr, nullptr,
                                                    r.dst.data(), r.dst.size());
        ml_vk_fixed_release(&p);
        if (e)
            return e;
    }
    const int e = ml_vk_target_finish(r.target);
    r.seen = {s_counts.draws - before.draws, s_counts.instances - before.instances, s_counts.binds - before.binds,
              s_counts.pushes - before.pushes};
    return e;
}

void BM_SmallRawDrawsMergeOnVsOff(benchmark::State &state)
{
    if (!getenv("VK_DRIVER_FILES") && !getenv("VK_ICD_FILENAMES"))
        setenv("VK_DRIVER_FILES", LAVAPIPE, 1);
    ml_vk_device dev = {};
    if (ml_vk_instance_create(&dev, nullptr) != VK_SUCCESS || ml_vk_device_open(&dev) != VK_SUCCESS) {
        state.SkipWithError("no Vulkan device");
        ml_vk_device_close(&dev);
        return;
    }
    ml_vk_fn *table = ml_vk_fn_edit(dev.device);
    table->CmdDrawIndexed = count_draw;
    table->CmdBindPipeline = count_bind;
    table->CmdPushConstants = count_push;
    draw_run on, off;
    for (draw_run *r : {&on, &off}) {
        const float black[4] = {0, 0, 0, 1};
        if (ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, SIZE, SIZE,
                                &r->target) != 0 ||
            ml_vk_target_clear_read(r->target, black, r->dst.data(), r->dst.size()) != 0) {
            state.SkipWithError("target creation failed");
            break;
        }
        ml_vk_target_batching(r->target, 1);
        ml_vk_target_defer_color_readback(r->target, 1);
        for (int i = 0; i < DRAWS; i++)
            r->quads.push_back(std::make_unique<raw_quad>((float)(i % 60), (float)(i / 60 % 60), 3.0f,
                                                          0xFF000000u | (uint32_t)i * 2654435761u >> 8));
    }
    if (on.target && off.target) {
        int failed = 0;
        bench_pair(state, DRAWS, "draws", [&] { failed |= run_draws(on, 1); }, [&] { failed |= run_draws(off, 0); });
        if (failed)
            state.SkipWithError("a draw failed");
        std::printf("merging on: %.0f draws/s, per %d draws %llu draw calls (%llu instances), %llu binds, %llu "
                    "pushes\n",
                    state.counters["draws_per_s"].value, DRAWS, (unsigned long long)on.seen.draws,
                    (unsigned long long)on.seen.instances, (unsigned long long)on.seen.binds,
                    (unsigned long long)on.seen.pushes);
        std::printf("merging off (reference): %.0f draws/s, per %d draws %llu draw calls (%llu instances), %llu "
                    "binds, %llu pushes; time ratio on/off %.3f\n",
                    state.counters["reference_draws_per_s"].value, DRAWS, (unsigned long long)off.seen.draws,
                    (unsigned long long)off.seen.instances, (unsigned long long)off.seen.binds,
                    (unsigned long long)off.seen.pushes, state.counters["ratio"].value);
        state.counters["draw_calls"] = (double)on.seen.draws;
        state.counters["reference_draw_calls"] = (double)off.seen.draws;
    }
    unsetenv("MARLUNE_VULKAN_MERGE_DRAWS");
    ml_vk_merge_draws_reset();
    *table = *ml_vk_fn_loader();
    for (draw_run *r : {&on, &off}) {
        ml_vk_target_destroy(r->target);
        ml_vk_fixed_scratch_release(&r->scratch);
    }
    ml_vk_device_close(&dev);
}
BENCHMARK(BM_SmallRawDrawsMergeOnVsOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The wall time of the stand-in's display scenario on the Vulkan back end for
// the given number of frames; negative when the run failed.
double scene_seconds(const char *transforms, int frames)
{
    const std::string dir = bench_build_dir();
    std::vector<std::string> env = bench_standin_env("display");
    env.push_back("MARLUNE_VULKAN_BACKEND=1");
    env.push_back(std::string("VK_DRIVER_FILES=") + LAVAPIPE);
    env.push_back(std::string("RECOMP_GPU_XF=") + transforms);
    env.push_back("STANDIN_FRAMES=" + std::to_string(frames));
    env.push_back("MARLUNE_GPU_FENCE_TIMEOUT_MS=120000");
    const auto t0 = std::chrono::steady_clock::now();
    const int pid = bench_spawn({dir + "/marlune-standin", dir + "/standin/game"}, env);
    if (pid < 0 || bench_wait(pid, nullptr) != 0)
        return -1.0;
    return bench_seconds_since(t0);
}

void BM_SceneFrameGpuVsCpuTransforms(benchmark::State &state)
{
    double gpu_ms = 0, cpu_ms = 0;
    for (auto _ : state) {
        const double g30 = scene_seconds("all", 30), g90 = scene_seconds("all", 90);
        const double c30 = scene_seconds("0", 30), c90 = scene_seconds("0", 90);
        if (g30 < 0 || g90 < 0 || c30 < 0 || c90 < 0) {
            state.SkipWithError("a stand-in run failed");
            return;
        }
        gpu_ms = (g90 - g30) / 60.0 * 1e3;
        cpu_ms = (c90 - c30) / 60.0 * 1e3;
        state.SetIterationTime(gpu_ms / 1e3);
    }
    state.counters["gpu_transform_frame_ms"] = gpu_ms;
    state.counters["cpu_transform_frame_ms"] = cpu_ms;
    state.counters["ratio"] = cpu_ms > 0 ? gpu_ms / cpu_ms : 0;
    std::printf("scene frame time: GPU transforms %.2f ms, CPU transforms (reference) %.2f ms, ratio %.3f\n", gpu_ms,
                cpu_ms, cpu_ms > 0 ? gpu_ms / cpu_ms : 0.0);
}
BENCHMARK(BM_SceneFrameGpuVsCpuTransforms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
