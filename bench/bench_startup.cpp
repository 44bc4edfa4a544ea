// Start-up to exit of the stand-in's "return" scenario (headless: the image
// loaded, the address space laid out, the devices and the audio processor
// started, the title run and everything shut down again), against a program
// that only loads the same shared libraries and returns (the reference), one
// of each per iteration. Counters: ours_ms, reference_ms, ratio = ours /
// reference (the goal is 3 or less) and ours_cpu_ms.
//   ninja -C build bench_startup && build/bench/bench_startup
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_pair.h"
#include "bench/bench_program.h"

namespace {

void BM_StartupToExitReturnScenario(benchmark::State &state)
{
    const std::string dir = bench_build_dir();
    const std::vector<std::string> ours = {dir + "/marlune-standin", dir + "/standin/game"};
    const std::vector<std::string> reference = {dir + "/bench/bench_startup_reference"};
    const std::vector<std::string> env = bench_standin_env("return");
    double ours_s = 0, ref_s = 0, cpu_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double cpu = 0;
        const int pid = bench_spawn(ours, env);
        if (pid < 0 || bench_wait(pid, &cpu) != 0) {
            state.SkipWithError("the stand-in's return scenario did not end with 0");
            return;
        }
        const double t = bench_seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const int ref = bench_spawn(reference, {});
        if (ref < 0 || bench_wait(ref, nullptr) != 0) {
            state.SkipWithError("the reference program did not run");
            return;
        }
        ref_s += bench_seconds_since(t0);
        ours_s += t;
        cpu_s += cpu;
        state.SetIterationTime(t);
    }
    const double n = (double)state.iterations();
    state.counters["ours_ms"] = ours_s / n * 1e3;
    state.counters["reference_ms"] = ref_s / n * 1e3;
    state.counters["ratio"] = ours_s / ref_s;
    state.counters["ours_cpu_ms"] = cpu_s / n * 1e3;
}
BENCHMARK(BM_StartupToExitReturnScenario)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
