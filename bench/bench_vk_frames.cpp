// The cost of one frame of the stand-in's scene drawn by Vulkan on lavapipe
// against the same frame drawn by the CPU road (MARLUNE_VULKAN_BACKEND=0:
// the front end's CPU rasteriser), both measured in the same run. Each road
// runs the scenario headless twice, with a short and a long run of frames;
// the difference of the two runs, divided by the difference of their frames,
// is the cost of one frame without start-up and shut-down. Both roads follow
// the 60 Hz vertical blank, so a frame's CPU time (user + system of every
// thread, lavapipe's included) is the measure; the wall time per frame shows
// whether a road fell behind the pace (16.7 ms).
// Counters: cpu_road_ms and vulkan_ms (CPU time per frame), ratio = vulkan /
// CPU road, cpu_road_wall_ms and vulkan_wall_ms.
// Argument: 0 the "display" scenario (the 3D scene, the bars and the cells),
// 1 the "range" scenario.
//   ninja -C build bench_vk_frames && build/bench/bench_vk_frames
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_program.h"

namespace {

void BM_StandinFrameVulkanAgainstCpuRoad(benchmark::State &state)
{
    const char *scenario = state.range(0) == 0 ? "display" : "range";
    bench_frame_cost_pair(state, {"cpu_road", scenario, false, {}, "the CPU road's run did not end with 0"},
                          {"vulkan", scenario, true, {}, "the Vulkan run did not end with 0 (is lavapipe installed?)"});
}
BENCHMARK(BM_StandinFrameVulkanAgainstCpuRoad)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
