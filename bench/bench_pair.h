// Side-by-side timing: each iteration runs our code and its reference once,
// timed apart; the benchmark's own time is ours (manual time), and the
// counters give both rates and their ratio, so every report carries its
// reference from the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

inline double bench_seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ours() and reference() each process `items` items; unit names them in the
// counters ("<unit>_per_s", "reference_<unit>_per_s", "ratio": ours over the reference).
template <class Ours, class Reference>
void bench_pair(benchmark::State &state, int items, const char *unit, Ours ours, Reference reference)
{
    double ours_s = 0, ref_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ours();
        benchmark::ClobberMemory();
        const double t = bench_seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        reference();
        benchmark::ClobberMemory();
        ref_s += bench_seconds_since(t0);
        ours_s += t;
        state.SetIterationTime(t);
    }
    const double n = double(state.iterations()) * items;
    state.SetItemsProcessed(int64_t(n));
    state.counters[std::string(unit) + "_per_s"] = n / ours_s;
    state.counters[std::string("reference_") + unit + "_per_s"] = n / ref_s;
    state.counters["ratio"] = ours_s / ref_s;
}
