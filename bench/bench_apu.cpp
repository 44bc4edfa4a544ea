// The audio processor's device-address translation, per guest word read
// through it, next to a plain pointer read; and one period (eight frames)
// of the frame thread's turns with no voices, next to copying one period.
#include <benchmark/benchmark.h>

#include <cstring>

#include "audio/apu_core.h"
#include "bench/bench_apu_world.h"

namespace {

uint8_t *s_ram;
MCPXAPUState *s_apu;

bool setup(void) { return bench_apu_world(&s_ram, &s_apu); }

void BM_ApuPhysWord(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no audio processor");
    uint32_t a = 0x00100000u, sum = 0;
    for (auto _ : state) {
        sum += *(const uint32_t *)mcpx_apu_phys(a);
        a = (a + 4) & 0x001FFFFCu;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ApuPhysWord);

void BM_PlainWord(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no audio processor");
    uint32_t a = 0x00100000u, sum = 0;
    for (auto _ : state) {
        sum += *(const uint32_t *)(s_ram + a);
        a = (a + 4) & 0x001FFFFCu;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PlainWord);

// Eight turns of an idle engine (the monitor stage hands one silent period out).
void BM_ApuPeriodNoVoices(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no audio processor");
    for (auto _ : state)
        for (int i = 0; i < 8; ++i)
            mcpx_apu_turn(s_apu);
    state.counters["budget_us"] = 5333;
}
BENCHMARK(BM_ApuPeriodNoVoices);

void BM_CopyOnePeriod(benchmark::State &state)
{
    static int16_t from[512], to[512];
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        memcpy(to, from, sizeof to);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOnePeriod);

} // namespace
