// Start-up to exit of the stand-in's "return" scenario (headless: the image
// loaded, the address space laid out, the devices, the audio processor and
// the renderer's Vulkan device started, the title run and everything shut
// down again), beside two references run in the same iterations:
//  - library_reference: a program that only loads the same shared libraries
//    and returns;
//  - device_reference: a program that loads them and makes the renderer's
//    Vulkan instance and device alone (the driver's share: on lavapipe its
//    LLVM alone loads in a large part of a second), then closes them.
// Counters: ours_ms, library_reference_ms, device_reference_ms, ratio = ours /
// library_reference (the goal: 3 or less), device_ratio = ours /
// device_reference (what the rest of our start-up adds to the driver's), and
// ours_cpu_ms. The loader sees every installed driver, as in the product.
//
// BM_StartupToExitReturnScenario keeps its pipeline cache in memory, so no
// recorded pipeline is precompiled; BM_StartupWithPrecompile runs with the
// default settings in a fresh per-user folder, so the start also precompiles
// the packaged pipeline recipes and the title waits for them (the default).
//   ninja -C build bench_startup && build/bench/bench_startup
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/bench_pair.h"
#include "bench/bench_program.h"

namespace {

// Wall time of one run of the program in seconds (its CPU time into *cpu), or -1.
double timed_run(const std::vector<std::string> &argv, const std::vector<std::string> &env, double *cpu)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int pid = bench_spawn(argv, env);
    if (pid < 0 || bench_wait(pid, cpu) != 0)
        return -1;
    return bench_seconds_since(t0);
}

void startup_against_references(benchmark::State &state, std::vector<std::string> env, const char *what)
{
    const std::string dir = bench_build_dir();
    const std::vector<std::string> ours = {dir + "/marlune-standin", dir + "/standin/game"};
    const std::vector<std::string> library = {dir + "/bench/bench_startup_reference"};
    const std::vector<std::string> device = {dir + "/bench/bench_startup_device_reference"};
    double ours_s = 0, lib_s = 0, dev_s = 0, cpu_s = 0;
    for (auto _ : state) {
        double cpu = 0;
        const double t = timed_run(ours, env, &cpu);
        if (t < 0) {
            state.SkipWithError("the stand-in's return scenario did not end with 0");
            return;
        }
        const double l = timed_run(library, {}, nullptr);
        const double d = timed_run(device, {}, nullptr);
        if (l < 0 || d < 0) {
            state.SkipWithError("a reference program did not run (no Vulkan device?)");
            return;
        }
        ours_s += t;
        lib_s += l;
        dev_s += d;
        cpu_s += cpu;
        state.SetIterationTime(t);
    }
    const double n = (double)state.iterations();
    state.counters["ours_ms"] = ours_s / n * 1e3;
    state.counters["library_reference_ms"] = lib_s / n * 1e3;
    state.counters["device_reference_ms"] = dev_s / n * 1e3;
    state.counters["ratio"] = ours_s / lib_s;
    state.counters["device_ratio"] = ours_s / dev_s;
    state.counters["ours_cpu_ms"] = cpu_s / n * 1e3;
    fprintf(stderr,
            "%s: ours %.0f ms; goal ratio = ours / library-only program = %.2f (goal <= 3); "
            "ours / device-only program = %.2f\n",
            what, ours_s / n * 1e3, ours_s / lib_s, ours_s / dev_s);
}

void BM_StartupToExitReturnScenario(benchmark::State &state)
{
    std::vector<std::string> env = bench_standin_env("return");
    env.push_back("MARLUNE_VULKAN_PIPELINE_CACHE=");
    startup_against_references(state, env, "start-up without precompile");
}
BENCHMARK(BM_StartupToExitReturnScenario)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StartupWithPrecompile(benchmark::State &state)
{
    // A fresh per-user folder: the packaged recipes are all there is to precompile.
    const std::string home = "/tmp/marlune-bench-home-precompile";
    std::vector<std::string> env = bench_standin_env("return");
    for (std::string &e : env)
        if (e.rfind("LOCALAPPDATA=", 0) == 0)
            e = "LOCALAPPDATA=" + home;
    if (system(("rm -rf " + home + " && mkdir -p " + home).c_str()) != 0) {
        state.SkipWithError("cannot make the per-user folder");
        return;
    }
    startup_against_references(state, env, "start-up with the default precompile");
}
BENCHMARK(BM_StartupWithPrecompile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
