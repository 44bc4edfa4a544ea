// Dispatcher objects named by guest address: a Ke event set and wait pair on
// one thread and across two threads, and the shadow lookup that every Ke call
// makes, with 4,000 objects alive. The adapters are called as the kernel
// dispatcher calls them (stdcall arguments on the guest stack, popped after).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_sync.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"

enum : uint32_t {
    STACK_TOP = 0x00FFFF00u,
    STACK2_TOP = 0x00FF0000u,
    OBJECTS = 0x00E00000u,  // guest objects, 16 bytes apart
    LIVE_OBJECTS = 4000,
};

static bool guest_memory(void)
{
    static uint8_t *base;
    if (!base) {
        base = plat_vmem_reserve(0x100000000ull, 0x100000000ull);
        if (!base || !plat_vmem_commit(base + 0x00E00000u, 0x00200000u, PLAT_PROT_RW))
            return false;
    }
    g_xbox_mem_offset = base;
    g_regs.esp = STACK_TOP;
    return true;
}

// One stdcall adapter call: arguments pushed last first, popped afterwards.
static uint32_t call(recomp_func adapter, std::initializer_list<uint32_t> args)
{
    for (auto it = args.end(); it != args.begin();)
        sg_push(*--it);
    adapter();
    g_regs.esp += 4 * (uint32_t)args.size();
    return g_regs.eax;
}

// Guest memory with 4,000 live Ke events at OBJECTS, 16 bytes apart.
static bool ready(benchmark::State &state)
{
    if (!guest_memory()) {
        state.SkipWithError("no guest memory");
        return false;
    }
    static bool made;
    if (!made)
        for (uint32_t i = 0; i < LIVE_OBJECTS; i++)
            call(bridge_KeInitializeEvent, {OBJECTS + 16 * i, 1, 0});
    made = true;
    return true;
}

// KeSetEvent then KeWaitForSingleObject (no timeout) on a synchronization event.
static void BM_KeEventSetWaitPair(benchmark::State &state)
{
    if (!ready(state))
        return;
    const uint32_t ev = OBJECTS + 16 * (LIVE_OBJECTS / 2);
    for (auto _ : state) {
        call(bridge_KeSetEvent, {ev, 1, 0});
        benchmark::DoNotOptimize(call(bridge_KeWaitForSingleObject, {ev, 0, 0, 0, 0}));
    }
}
BENCHMARK(BM_KeEventSetWaitPair);

// A round trip between two threads: set ping, wait for pong; the other thread
// waits for ping and sets pong.
static void BM_KeEventPingPong(benchmark::State &state)
{
    if (!ready(state))
        return;
    const uint32_t ping = OBJECTS + 16 * 10, pong = OBJECTS + 16 * 11;
    std::atomic<int> stop{0};
    std::thread other([&] {
        g_regs.esp = STACK2_TOP;
        for (;;) {
            call(bridge_KeWaitForSingleObject, {ping, 0, 0, 0, 0});
            if (stop.load(std::memory_order_acquire))
                break;
            call(bridge_KeSetEvent, {pong, 1, 0});
        }
    });
    for (auto _ : state) {
        call(bridge_KeSetEvent, {ping, 1, 0});
        call(bridge_KeWaitForSingleObject, {pong, 0, 0, 0, 0});
    }
    stop.store(1, std::memory_order_release);
    call(bridge_KeSetEvent, {ping, 1, 0});
    other.join();
}
BENCHMARK(BM_KeEventPingPong)->UseRealTime();

// The shadow lookup alone, at addresses spread over 4,000 live objects.
static void BM_ShadowLookup4000(benchmark::State &state)
{
    if (!ready(state))
        return;
    std::vector<uint32_t> order(LIVE_OBJECTS);
    for (uint32_t i = 0; i < LIVE_OBJECTS; i++)
        order[i] = OBJECTS + 16 * i;
    std::shuffle(order.begin(), order.end(), std::mt19937(4000));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ke_shadow_lookup(order[k]));
        k = k + 1 == order.size() ? 0 : k + 1;
    }
}
BENCHMARK(BM_ShadowLookup4000);

// A lookup that finds nothing (an address never initialised).
static void BM_ShadowLookupMiss4000(benchmark::State &state)
{
    if (!ready(state))
        return;
    uint32_t va = OBJECTS + 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ke_shadow_lookup(va));
        va = va + 16 >= OBJECTS + 16 * LIVE_OBJECTS ? OBJECTS + 8 : va + 16;
    }
}
BENCHMARK(BM_ShadowLookupMiss4000);
