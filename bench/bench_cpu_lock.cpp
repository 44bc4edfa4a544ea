// The guest CPU lock's cost per kernel call: the dispatcher's soft release
// before the adapter and the re-acquisition after it, on a thread that keeps
// its turn (nobody else waits), with the lock on and with it off.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kernel/kernel_cpu_lock.h"

namespace {

enum : uint32_t { ORD_PLAIN = 126 };  // KeQueryPerformanceCounter: neither blocks nor yields

void run(benchmark::State &state, const char *lock)
{
    setenv("RECOMP_GUEST_LOCK", lock, 1);
    unsetenv("RECOMP_GUEST_QUANTUM");
    unsetenv("RECOMP_GUEST_CPU_TRACE");
    xbox_GuestCpuReloadConfig();
    xbox_GuestCpuJoin();
    for (auto _ : state) {
        const int released = xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN);
        benchmark::DoNotOptimize(released);
        if (released)
            xbox_GuestCpuAcquire();
    }
    xbox_GuestCpuPart();
    guest_cpu_stats s;
    xbox_GuestCpuStatsGet(&s, 1);
    state.counters["soft_releases"] = s.releases;
}

void BM_KernelCallReleaseAcquire_LockOn(benchmark::State &state) { run(state, "1"); }
void BM_KernelCallReleaseAcquire_LockOff(benchmark::State &state) { run(state, "0"); }

} // namespace

BENCHMARK(BM_KernelCallReleaseAcquire_LockOn);
BENCHMARK(BM_KernelCallReleaseAcquire_LockOff);
