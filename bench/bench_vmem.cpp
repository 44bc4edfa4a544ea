// Start-up's RAM mirror views: one 128 MiB guest RAM section mapped at the
// window's start and then as `views` mirrors above it, as the address space
// is laid out. Reported per view: with one mirror it is the reference; a cost
// per view that stays flat as the mirrors grow in number is linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "platform/plat_vmem.h"

namespace {

constexpr uint64_t RAM = 128ull << 20;

void map_mirror_views(benchmark::State &state)
{
    const int views = (int)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        uint8_t *base = plat_vmem_reserve(4ull << 30, 4ull << 30);
        plat_section ram{};
        if (!base || !plat_section_create(&ram, "bench_ram", RAM)) {
            state.SkipWithError("no reservation or section");
            return;
        }
        state.ResumeTiming();
        for (int k = 0; k <= views; ++k)
            if (!plat_section_map(&ram, 0, base + (uint64_t)k * RAM, RAM, PLAT_PROT_RW)) {
                state.SkipWithError("a view could not be mapped");
                break;
            }
        state.PauseTiming();
        plat_section_close(&ram);
        plat_vmem_release(base);
        state.ResumeTiming();
    }
    state.counters["per_view"] =
        benchmark::Counter((double)(views + 1), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}
BENCHMARK(map_mirror_views)->ArgName("views")->Arg(1)->Arg(27)->Unit(benchmark::kMicrosecond);

} // namespace
