// Grouping of the 16:9 view's 2D boxes (once per frame per wide copy): every
// pair of boxes is compared, so the time grows with the square of the count.
// Each iteration groups N boxes and, as the reference, the first 64 of the
// same screen. Counters: us (N boxes), us_64_boxes, ratio (the first over the
// second) and pairs_ratio ((N / 64)^2, what a purely quadratic cost gives).
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "bench/bench_pair.h"
#include "guest/marlune_profile.h"
#include "title/game.h"
#include "views/vk_wide_layout.h"

namespace {

// A screen of text-like boxes: short glyph runs on 10-pixel lines, some panels.
std::vector<std::array<float, 4>> screen(uint32_t count)
{
    std::mt19937 rng(8104);
    std::vector<std::array<float, 4>> boxes(count);
    for (auto &b : boxes) {
        const float x = (float)(rng() % 640), y = (float)(rng() % 48) * 10, w = 4 + (float)(rng() % 60);
        const float h = rng() % 4 ? 10 : 4 + (float)(rng() % 80);
        b = {x, x + w, y + (float)(rng() % 3), y + h};
    }
    return boxes;
}

void BM_WideGroup(benchmark::State &state)
{
    const uint32_t n = (uint32_t)state.range(0);
    const auto boxes = screen(n);
    ml_vk_wide_region regions[ML_VK_WIDE_MAX_REGIONS];
    const uint32_t nr = ml_vk_wide_regions_of(&k_brakk, regions);
    float groups[ML_VK_WIDE_MAX_GROUPS][4];
    int8_t anchors[ML_VK_WIDE_MAX_GROUPS];
    const auto *b = reinterpret_cast<const float(*)[4]>(boxes.data());
    uint32_t sink = 0;
    double ours_s = 0, reference_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sink += ml_vk_wide_group(b, n, regions, nr, 640, 480, groups, anchors);
        const double t = bench_seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        sink += ml_vk_wide_group(b, 64, regions, nr, 640, 480, groups, anchors);
        reference_s += bench_seconds_since(t0);
        ours_s += t;
        state.SetIterationTime(t);
    }
    benchmark::DoNotOptimize(sink);
    const double iterations = (double)state.iterations();
    state.counters["us"] = ours_s / iterations * 1e6;
    state.counters["us_64_boxes"] = reference_s / iterations * 1e6;
    state.counters["ratio"] = ours_s / reference_s;
    state.counters["pairs_ratio"] = (double)n * n / (64.0 * 64.0);
}

} // namespace

BENCHMARK(BM_WideGroup)->Arg(64)->Arg(256)->Arg(512)->UseManualTime();
