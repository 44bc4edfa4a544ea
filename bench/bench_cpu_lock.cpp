// The cost of one kernel call: KeGetCurrentIrql called the way translated
// code calls it (return address pushed, indirect call through its import
// slot, the synthetic address resolved to the dispatcher, which releases the
// guest CPU lock, runs the adapter and takes the lock again), with the lock
// off and on, next to a direct C++ call of the same adapter (the reference).
// Also the lock's own part: the dispatcher's soft release before the adapter
// and the re-acquisition after it, on a thread that keeps its turn (nobody
// else waits), with the lock on and with it off.
// BM_ImportSlotCallVsDirect_LockOff times both roads in alternating batches of
// one run: counters calls_per_s (through the import slot),
// reference_calls_per_s (the adapter called directly) and ratio = slot /
// direct, which should stay within 5. BM_ImportSlotCallVsDirect_MedianOfBatches
// gives the median ratio of short alternating batches (ns_per_call,
// reference_ns_per_call, ratio), steadier on a loaded machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench/bench_pair.h"
#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cpu_lock.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"

namespace {

enum : uint32_t { ORD_PLAIN = 126, ORD_IRQL = 103 };  // KeQueryPerformanceCounter: neither blocks nor yields

void lock_config(const char *lock)
{
    setenv("RECOMP_GUEST_LOCK", lock, 1);
    unsetenv("RECOMP_GUEST_QUANTUM");
    unsetenv("RECOMP_GUEST_CPU_TRACE");
    xbox_GuestCpuReloadConfig();
}

void run(benchmark::State &state, const char *lock)
{
    lock_config(lock);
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

// Boots the stand-in, binds every ordinal and joins the CPU lock (on or
// off), past the log budget as in a running title. The import slot of
// KeGetCurrentIrql, or 0 when the state was skipped.
uint32_t irql_slot_setup(benchmark::State &state, const char *lock)
{
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    if (!kernel_call_boot() || !kernel_call_bind_all()) {
        state.SkipWithError("stand-in image not built");
        return 0;
    }
    lock_config(lock);
    xbox_GuestCpuJoin();
    kernel_call_reset_stack();
    return kernel_call_slot_va(ORD_IRQL);
}

// n calls through the import slot, the way translated code makes them.
inline void slot_calls(uint32_t slot_va, int n)
{
    for (int i = 0; i < n; ++i) {
        sg_icall(sg_rd32(slot_va), KERNEL_CALL_RETURN);
        benchmark::DoNotOptimize(g_regs.eax);
    }
}

// n direct calls of the adapter (the reference).
inline void direct_calls(int n)
{
    for (int i = 0; i < n; ++i) {
        bridge_KeGetCurrentIrql();
        benchmark::DoNotOptimize(g_regs.eax);
    }
}

// The reference: the adapter called directly.
void BM_DirectCall_KeGetCurrentIrql(benchmark::State &state)
{
    for (auto _ : state)
        direct_calls(1);
}

void import_slot_calls(benchmark::State &state, const char *lock)
{
    const uint32_t slot_va = irql_slot_setup(state, lock);
    if (!slot_va)
        return;
    for (auto _ : state)
        slot_calls(slot_va, 1);
    xbox_GuestCpuPart();
}

void BM_ImportSlotCall_KeGetCurrentIrql_LockOff(benchmark::State &state) { import_slot_calls(state, "0"); }

void BM_ImportSlotCallVsDirect_LockOff(benchmark::State &state)
{
    constexpr int BATCH = 4096;
    const uint32_t slot_va = irql_slot_setup(state, "0");
    if (!slot_va)
        return;
    bench_pair(
        state, BATCH, "calls", [&] { slot_calls(slot_va, BATCH); }, [&] { direct_calls(BATCH); });
    xbox_GuestCpuPart();
}
void BM_ImportSlotCall_KeGetCurrentIrql_LockOn(benchmark::State &state) { import_slot_calls(state, "1"); }

// The same pair in short batches, each road timed right after the other, and
// the median of the batches' ratios: a batch shares its moment's load (another
// thread on the same core, a busy machine) with its reference, so the median
// ratio moves less with the load than the ratio of the totals above.
void BM_ImportSlotCallVsDirect_MedianOfBatches(benchmark::State &state)
{
    constexpr int BATCH = 256, BATCHES = 2000;
    const uint32_t slot_va = irql_slot_setup(state, "0");
    if (!slot_va)
        return;
    std::vector<double> ours, reference, ratio;
    for (auto _ : state) {
        for (int b = 0; b < BATCHES; b++) {
            const auto t0 = std::chrono::steady_clock::now();
            slot_calls(slot_va, BATCH);
            const auto t1 = std::chrono::steady_clock::now();
            direct_calls(BATCH);
            const auto t2 = std::chrono::steady_clock::now();
            const double a = std::chrono::duration<double, std::nano>(t1 - t0).count() / BATCH;
            const double r = std::chrono::duration<double, std::nano>(t2 - t1).count() / BATCH;
            ours.push_back(a);
            reference.push_back(r);
            ratio.push_back(a / r);
        }
    }
    xbox_GuestCpuPart();
    auto median = [](std::vector<double> &v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["ns_per_call"] = median(ours);
    state.counters["reference_ns_per_call"] = median(reference);
    state.counters["ratio"] = median(ratio);
}

} // namespace

BENCHMARK(BM_KernelCallReleaseAcquire_LockOn);
BENCHMARK(BM_KernelCallReleaseAcquire_LockOff);
BENCHMARK(BM_DirectCall_KeGetCurrentIrql);
BENCHMARK(BM_ImportSlotCall_KeGetCurrentIrql_LockOff);
BENCHMARK(BM_ImportSlotCall_KeGetCurrentIrql_LockOn);
BENCHMARK(BM_ImportSlotCallVsDirect_LockOff)->UseManualTime();
BENCHMARK(BM_ImportSlotCallVsDirect_MedianOfBatches)->Iterations(10);

