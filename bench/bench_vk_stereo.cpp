// The cost of one frame of the stand-in's scene with the stereo view on (the
// desktop head, IMMERSIVE_TEST=0,0,90,0, eyes of 512 x 512: every 3D draw
// drawn again into the side-by-side eye target, the eye picture read back
// and shown) against the same scene with it off, both on lavapipe in the
// same run. Each setting runs the display scenario headless twice, with a
// short and a long run of frames; the difference of the two runs divided by
// the difference of their frames is the cost of one frame without start-up
// and shut-down. The frames follow the 60 Hz vertical blank, so the CPU time
// (every thread's, lavapipe's included) is the measure; the wall time per
// frame shows whether a setting fell behind the pace (16.7 ms).
// Counters: off_ms and stereo_ms (CPU time per frame), ratio = stereo / off,
// off_wall_ms and stereo_wall_ms.
//   ninja -C build bench_vk_stereo && build/bench/bench_vk_stereo
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_program.h"

namespace {

const int k_short = 30, k_long = 150;
const char *const k_lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

bool run_frames(int frames, bool stereo, double *wall_s, double *cpu_s)
{
    const std::string dir = bench_build_dir();
    std::vector<std::string> env = bench_standin_env("display");
    const std::string n = std::to_string(frames);
    env.push_back("STANDIN_FRAMES=" + n);
    env.push_back("MARLUNE_FRAMES=" + n);
    env.push_back("MARLUNE_VULKAN_BACKEND=1");
    env.push_back(std::string("VK_DRIVER_FILES=") + k_lavapipe);
    env.push_back(std::string("VK_ICD_FILENAMES=") + k_lavapipe);
    env.push_back("MARLUNE_VULKAN_VALIDATION=0");
    if (stereo) {
        env.push_back("MARLUNE_IMMERSIVE_TEST=0,0,90,0");
        env.push_back("MARLUNE_IMMERSIVE_TEST_SIZE=512x512");
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int pid = bench_spawn({dir + "/marlune-standin", dir + "/standin/game"}, env);
    if (pid < 0 || bench_wait(pid, cpu_s) != 0)
        return false;
    *wall_s = bench_seconds_since(t0);
    return true;
}

bool frame_cost(bool stereo, double *wall_s, double *cpu_s)
{
    double w0 = 0, c0 = 0, w1 = 0, c1 = 0;
    if (!run_frames(k_short, stereo, &w0, &c0) || !run_frames(k_long, stereo, &w1, &c1))
        return false;
    *wall_s = (w1 - w0) / (k_long - k_short);
    *cpu_s = (c1 - c0) / (k_long - k_short);
    return true;
}

void BM_StandinFrameStereoAgainstOff(benchmark::State &state)
{
    double off = 0, stereo = 0, off_wall = 0, stereo_wall = 0;
    for (auto _ : state) {
        double w = 0, c = 0;
        if (!frame_cost(false, &w, &c)) {
            state.SkipWithError("the run without the stereo view did not end with 0 (is lavapipe installed?)");
            return;
        }
        off += c;
        off_wall += w;
        if (!frame_cost(true, &w, &c)) {
            state.SkipWithError("the stereo run did not end with 0");
            return;
        }
        stereo += c;
        stereo_wall += w;
        state.SetIterationTime(c);
    }
    const double n = (double)state.iterations();
    state.counters["off_ms"] = off / n * 1e3;
    state.counters["stereo_ms"] = stereo / n * 1e3;
    state.counters["ratio"] = off > 0 ? stereo / off : 0.0;
    state.counters["off_wall_ms"] = off_wall / n * 1e3;
    state.counters["stereo_wall_ms"] = stereo_wall / n * 1e3;
}
BENCHMARK(BM_StandinFrameStereoAgainstOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
