// Overshoot of the host sleeps: how much longer than asked each sleep takes,
// as median and 99th percentile (microseconds) over the run's sleeps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "guest/host_time.h"

static void record_overshoot(benchmark::State &state, void (*sleep_fn)(uint64_t))
{
    const uint64_t ns = (uint64_t)state.range(0);
    std::vector<double> overshoot_us;
    overshoot_us.reserve(4096);
    for (auto _ : state) {
        const uint64_t start = xbox_HostNowNs();
        sleep_fn(ns);
        const uint64_t elapsed = xbox_HostNowNs() - start;
        state.SetIterationTime((double)elapsed / 1e9);
        overshoot_us.push_back(elapsed >= ns ? (double)(elapsed - ns) / 1e3 : -(double)(ns - elapsed) / 1e3);
    }
    if (overshoot_us.empty())
        return;
    std::sort(overshoot_us.begin(), overshoot_us.end());
    const size_t n = overshoot_us.size();
    state.counters["median_over_us"] = overshoot_us[n / 2];
    state.counters["p99_over_us"] = overshoot_us[std::min(n - 1, n * 99 / 100)];
    state.counters["min_over_us"] = overshoot_us[0];
}

static void BM_HostSleepNs(benchmark::State &state)
{
    record_overshoot(state, xbox_HostSleepNs);
}

// The kernel timer thread's sleep, running to its time-out (nobody wakes it).
static void BM_HostTimerSleepNs(benchmark::State &state)
{
    record_overshoot(state, xbox_HostTimerSleepNs);
}

// 50 us, 1 ms and one 60 Hz frame (16.7 ms).
BENCHMARK(BM_HostSleepNs)->Arg(50000)->Arg(1000000)->Arg(16700000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostTimerSleepNs)->Arg(50000)->Arg(1000000)->Arg(16700000)->UseManualTime()->Unit(benchmark::kMicrosecond);
