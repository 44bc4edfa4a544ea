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

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_pair.h"
#include "bench/bench_program.h"

namespace {

bool frame_cost(const char *scenario, bool vulkan, double *wall_s, double *cpu_s)
{
    return bench_standin_frame_cost(scenario, vulkan, {}, wall_s, cpu_s);
}

void BM_StandinFrameVulkanAgainstCpuRoad(benchmark::State &state)
{
    const char *scenario = state.range(0) == 0 ? "display" : "range";
    double cpu_road = 0, vulkan = 0, cpu_road_wall = 0, vulkan_wall = 0;
    for (auto _ : state) {
        double w = 0, c = 0;
        if (!frame_cost(scenario, false, &w, &c)) {
            state.SkipWithError("the CPU road's run did not end with 0");
            return;
        }
        cpu_road += c;
        cpu_road_wall += w;
        if (!frame_cost(scenario, true, &w, &c)) {
            state.SkipWithError("the Vulkan run did not end with 0 (is lavapipe installed?)");
            return;
        }
        vulkan += c;
        vulkan_wall += w;
        state.SetIterationTime(c);
    }
    const double n = (double)state.iterations();
    state.counters["cpu_road_ms"] = cpu_road / n * 1e3;
    state.counters["vulkan_ms"] = vulkan / n * 1e3;
    state.counters["ratio"] = cpu_road > 0 ? vulkan / cpu_road : 0.0;
    state.counters["cpu_road_wall_ms"] = cpu_road_wall / n * 1e3;
    state.counters["vulkan_wall_ms"] = vulkan_wall / n * 1e3;
}
BENCHMARK(BM_StandinFrameVulkanAgainstCpuRoad)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
