// Fence-wait latency: from the executor's semaphore release to the guest
// thread that waits in the block-on-time hook running again. The reference in
// the same run is a plain condition-variable hand-off between two threads.
// Reported per hand-off as median and 99th percentile (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "guest/host_time.h"
#include "guest/recomp.h"
#include "nv2a/d3d_fence.h"
#include "nv2a/nv2a_pb_sync.h"
#include "platform/plat_vmem.h"
#include "standin/standin_display.h"

namespace {

constexpr uint32_t STACK_TOP = 0x00080000;

void wr(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, 4); }

bool guest_memory(void)
{
    if (g_xbox_mem_offset)
        return true;
    uint8_t *base = plat_vmem_reserve(4ull << 30, 4ull << 30);
    if (!base || !plat_vmem_commit(base, 1u << 20, PLAT_PROT_RW))
        return false;
    g_xbox_mem_offset = base;
    return true;
}

void report(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The waiting guest thread's side of one hand-off is done when it publishes
// its wake time; the releasing side spins for it so that only the waiter's
// latency is measured.
std::atomic<uint64_t> s_woke_ns;
std::atomic<uint32_t> s_round;
std::atomic<bool> s_stop;

void fence_waiter(void)
{
    g_regs.esp = STACK_TOP;
    for (uint32_t seen = 0;;) {
        uint32_t round;
        while ((round = s_round.load(std::memory_order_acquire)) == seen)
            if (s_stop.load(std::memory_order_relaxed))
                return;
        seen = round;
        // block_on_time(round, 0) as the title calls it.
        g_regs.esp -= 12;
        wr(g_regs.esp, 0x00012CE1);
        wr(g_regs.esp + 4, round);
        wr(g_regs.esp + 8, 0);
        marlune_d3d_block_on_time();
        s_woke_ns.store(xbox_HostNowNs(), std::memory_order_release);
    }
}

void BM_FenceWaitRelease(benchmark::State &state)
{
    if (!guest_memory()) {
        state.SkipWithError("no guest memory");
        return;
    }
    d3d_fence_reset();
    nv2a_pb_sync_reset();
    wr(DISPLAY_DEVICE_GLOBAL_VA, DISPLAY_DEVICE_VA);
    wr(DISPLAY_DEVICE_VA + DISPLAY_DEVICE_SEMAPHORE, DISPLAY_SEMAPHORE_VA);
    wr(DISPLAY_SEMAPHORE_VA, 0);
    nv2a_pb_set_semaphore_target(DISPLAY_SEMAPHORE_VA);
    s_round.store(0);
    s_stop.store(false);
    std::thread waiter(fence_waiter);
    std::vector<double> us;
    uint32_t round = 0;
    for (auto _ : state) {
        ++round;
        wr(DISPLAY_DEVICE_VA + DISPLAY_DEVICE_HEAD, round);  // the newest fence
        s_woke_ns.store(0);
        s_round.store(round, std::memory_order_release);
        xbox_HostSleepNs(300000);  // the waiter is asleep in its wait by now
        const uint64_t released = xbox_HostNowNs();
        nv2a_pb_sync_method(0, 0x1D70, round);  // the executor's release
        uint64_t woke;
        while ((woke = s_woke_ns.load(std::memory_order_acquire)) == 0) {
        }
        state.SetIterationTime((double)(woke - released) / 1e9);
        us.push_back((double)(woke - released) / 1e3);
    }
    s_stop.store(true);
    waiter.join();
    report(state, us);
}

// Reference: a condition variable hands the turn to a sleeping thread.
void BM_ConditionVariableHandoff(benchmark::State &state)
{
    std::mutex mu;
    std::condition_variable cv;
    uint32_t posted = 0;
    std::atomic<uint64_t> woke_ns{0};
    bool stop = false;
    std::thread waiter([&] {
        uint32_t seen = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return stop || posted != seen; });
            if (stop)
                return;
            seen = posted;
            lock.unlock();
            woke_ns.store(xbox_HostNowNs(), std::memory_order_release);
        }
    });
    std::vector<double> us;
    for (auto _ : state) {
        woke_ns.store(0);
        xbox_HostSleepNs(300000);
        const uint64_t released = xbox_HostNowNs();
        {
            std::lock_guard<std::mutex> lock(mu);
            ++posted;
        }
        cv.notify_one();
        uint64_t woke;
        while ((woke = woke_ns.load(std::memory_order_acquire)) == 0) {
        }
        state.SetIterationTime((double)(woke - released) / 1e9);
        us.push_back((double)(woke - released) / 1e3);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
    }
    cv.notify_one();
    waiter.join();
    report(state, us);
}

} // namespace

BENCHMARK(BM_FenceWaitRelease)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ConditionVariableHandoff)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
