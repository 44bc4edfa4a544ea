// The presenter's per-flip CPU work at the scaled resolutions: a 4:3 frame
// widened to 16:9 with black side bars, then a group of 4 frames (3 made
// ones and the real one, as at 240 Hz) converted from RGBA to the window's
// B, G, R, A order. The reference is a plain copy of the same bytes (the
// least any hand-off to the window costs). Counters: pixels_per_s (ours),
// reference_pixels_per_s and ratio (our time over the copy's).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_pair.h"
#include "vulkan/vk_present.h"

namespace {

void BM_WidenAndConvertGroupOf4(benchmark::State &state)
{
    const uint32_t w = (uint32_t)state.range(0), h = w * 3 / 4;
    const uint32_t wide = ml_vk_wide_width(w, h);
    const uint64_t n = (uint64_t)wide * h;
    std::vector<uint32_t> frame((size_t)w * h, 0xFF336699u), widened(n);
    std::vector<uint32_t> group((size_t)n * 4, 0x80402010u), out((size_t)n * 4);
    std::vector<uint32_t> copy_in((size_t)w * h + (size_t)n * 4, 1u), copy_out(copy_in.size());
    bench_pair(
        state, (int)(n * 4), "pixels",
        [&] {
            ml_vk_pillarbox(widened.data(), frame.data(), w, h, wide);
            memcpy(group.data() + n * 3, widened.data(), (size_t)n * 4);
            ml_vk_swap_red_blue(out.data(), group.data(), n * 4);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            memcpy(copy_out.data(), copy_in.data(), copy_in.size() * 4);
            benchmark::DoNotOptimize(copy_out.data());
        });
}

} // namespace

BENCHMARK(BM_WidenAndConvertGroupOf4)->Arg(1280)->Arg(2560)->UseManualTime()->Unit(benchmark::kMillisecond);
