// Interrupt delivery: the cost of the safe point that every kernel call runs
// when nothing is pending (alone and inside a whole kernel call), the cost of
// a post with the dispatch gate off and with the gate free, and the latency of
// a post to a gate holder that makes kernel calls: from the post until its
// line has run on the holder, on a worker stack.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_irq.h"
#include "nv2a/xbox_devices.h"
#include "standin/standin_guest.h"
#include "standin/standin_timers.h"

namespace {

// The stand-in's image (beside this program in the build tree) loaded, its imports bound.
bool ready(benchmark::State &state)
{
    static int s_ready;
    if (!s_ready) {
        s_ready = -1;
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 64);
        if (n > 0) {
            exe[n] = 0;
            char *slash = strrchr(exe, '/');
            if (slash)
                strcpy(slash, "/../standin/game/standin.xbe");
            std::vector<uint8_t> image;
            if (FILE *f = fopen(exe, "rb")) {
                uint8_t buf[65536];
                size_t got;
                while ((got = fread(buf, 1, sizeof buf, f)) > 0)
                    image.insert(image.end(), buf, buf + got);
                fclose(f);
            }
            setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
            xbox_SetTotalRam(0x8000000ull);
            if (!image.empty() && xbox_MemoryLayoutInit(image.data(), image.size())) {
                g_xbox_mem_offset = xbox_GetMemoryOffset();
                xbox_ApertureDevicesStop();  // no device threads beside the measurement
                xbox_kernel_init();
                xbox_kernel_bridge_init();
                s_ready = 1;
            }
        }
    }
    if (s_ready < 0)
        state.SkipWithError("stand-in image not found beside the benchmark");
    g_regs.esp = g_xbox_stack_base + g_xbox_stack_size - 256;
    return s_ready > 0;
}

void gate(const char *on)
{
    if (on)
        setenv("RECOMP_DISPATCH_GATE", on, 1);
    else
        unsetenv("RECOMP_DISPATCH_GATE");
    xbox_IrqReloadConfig();
}

void BM_SafePointIdle(benchmark::State &state)
{
    if (!ready(state))
        return;
    gate("1");
    for (auto _ : state)
        xbox_IrqSafePoint();
}
BENCHMARK(BM_SafePointIdle);

// A whole kernel call (KfLowerIrql to the current level) through the import
// slot and the dispatcher with its hooks: the safe point's share is the line above.
void BM_KernelCallIdle(benchmark::State &state)
{
    if (!ready(state))
        return;
    gate("1");
    const recomp_func f = recomp_icall_resolve(sg_rd32(K_KfLowerIrql));
    for (auto _ : state) {
        g_regs.ecx = 0;
        sg_push(0x00012000);
        f();
    }
}
BENCHMARK(BM_KernelCallIdle);

void BM_PostGateOff(benchmark::State &state)
{
    if (!ready(state))
        return;
    gate(nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(xbox_IrqPost(IRQ_LINE_APU));
}
BENCHMARK(BM_PostGateOff);

// The gate is free: the poster takes it (result 1) and leaves it after delivering.
void BM_PostGateFree(benchmark::State &state)
{
    if (!ready(state))
        return;
    gate("1");
    for (auto _ : state) {
        if (xbox_IrqPost(IRQ_LINE_APU) == 1)
            xbox_DispatchGateLeave();
    }
    gate(nullptr);
}
BENCHMARK(BM_PostGateFree);

std::atomic<uint64_t> s_runs{0};
void on_holder(void) { s_runs.fetch_add(1, std::memory_order_release); }

// A holder at DISPATCH level making kernel calls (safe points) without pause;
// each iteration posts the line and waits until it has run on the holder.
void BM_PostToBusyHolderLatency(benchmark::State &state)
{
    if (!ready(state))
        return;
    gate("1");
    xbox_IrqSetHandler(IRQ_LINE_APU, on_holder);
    std::atomic<int> stop{0}, holding{0};
    const uint32_t esp = g_regs.esp - 0x10000;
    std::thread holder([&] {
        g_regs.esp = esp;
        xbox_KfRaiseIrql(2);
        holding = 1;
        while (!stop.load(std::memory_order_relaxed))
            xbox_IrqSafePoint();
        xbox_KfLowerIrql(0);
    });
    while (!holding.load())
        std::this_thread::yield();
    uint64_t pending_results = 0;
    for (auto _ : state) {
        const uint64_t before = s_runs.load(std::memory_order_acquire);
        if (xbox_IrqPost(IRQ_LINE_APU) != 0)
            pending_results++;
        while (s_runs.load(std::memory_order_acquire) == before)
            __builtin_ia32_pause();
    }
    stop = 1;
    holder.join();
    xbox_IrqSetHandler(IRQ_LINE_APU, nullptr);
    gate(nullptr);
    if (pending_results)
        state.SkipWithError("a post was not left pending for the holder");
}
BENCHMARK(BM_PostToBusyHolderLatency)->UseRealTime();

} // namespace
