// The guest allocators under load: a heap allocation and free with 10,000
// live blocks (with and without reclaim), the same on a mixed pattern after
// 10,000 and after 1,000,000 operations next to glibc calloc and free on the
// same pattern (the reference), and a contiguous allocation and free with the
// contiguous window half full of blocks of mixed sizes.
//
// contiguous_alloc_free_10_vs_90 times the same contiguous allocation and free
// with the window 10% full (the reference) and then 90% full, in one run.
// Counters: at_10_ns, at_90_ns and ratio = 90% / 10%, which should stay
// within 2 (the search does not grow with the pages in use).
//
// heap_vs_calloc_mixed runs the heap and calloc on the same mixed pattern in
// alternating batches of one run, so that both see the same machine load.
// Counters: heap_ns and calloc_ns (one free and one allocation) and ratio =
// heap / calloc, which should stay within 2 and be no higher after 1,000,000
// operations than after 10,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "platform/plat_vmem.h"

namespace {

constexpr uint64_t RAM = 128u << 20;
constexpr uint32_t HEAP_START = 0x00800000u;

// A guest window of the benchmark's own with RAM and the contiguous window
// committed; the allocators' report lines go to /dev/null while it is open.
struct bench_window {
    uint8_t *base;
    int saved_stderr;
};

bench_window window_open(bool reclaim)
{
    bench_window w{plat_vmem_reserve(4ull << 30, 4ull << 30), -1};
    if (!w.base || !plat_vmem_commit(w.base, RAM, PLAT_PROT_RW) ||
        !plat_vmem_commit(w.base + XBOX_CONTIG_VA, XBOX_CONTIG_SIZE, PLAT_PROT_RW)) {
        fprintf(stderr, "bench_alloc: no guest window\n");
        exit(1);
    }
    g_xbox_mem_offset = w.base;
    if (reclaim)
        setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    else
        unsetenv("RECOMP_HEAP_RECLAIM");
    unsetenv("RECOMP_CONTIG_AVOID_IMAGE");
    fflush(stderr);
    w.saved_stderr = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
    guest_alloc_init(HEAP_START, RAM);
    return w;
}

void window_close(bench_window &w)
{
    guest_alloc_shutdown();
    fflush(stderr);
    dup2(w.saved_stderr, 2);
    close(w.saved_stderr);
    g_xbox_mem_offset = nullptr;
    plat_vmem_release(w.base);
}

void heap_alloc_free_with_10k_live(benchmark::State &state)
{
    bench_window w = window_open(state.range(0) != 0);
    std::mt19937 rng(7);
    std::vector<uint32_t> live;
    live.reserve(10000);
    for (int i = 0; i < 10000; ++i)
        live.push_back(xbox_HeapAlloc(16 + rng() % 1024, 16));
    for (auto _ : state) {
        // Free a random live block and allocate one of another size in its stead.
        const size_t k = rng() % live.size();
        xbox_HeapFree(live[k]);
        live[k] = xbox_HeapAlloc(16 + rng() % 1024, 16);
        benchmark::DoNotOptimize(live[k]);
    }
    xbox_heap_stats s;
    xbox_HeapStats(&s);
    state.counters["table_entries"] = s.blocks;
    state.counters["heap_used_mb"] = (double)(s.next - s.start) / (1 << 20);
    window_close(w);
}
BENCHMARK(heap_alloc_free_with_10k_live)->ArgName("reclaim")->Arg(1)->Arg(0);

// The mixed pattern: 90% of the blocks 16 B to 1 KiB, 10% 1 to 64 KiB.
uint32_t mixed_size(std::mt19937 &rng)
{
    return rng() % 10 ? 16 + rng() % 1009 : 1024 + rng() % (63 * 1024 + 1);
}

constexpr int MIXED_LIVE = 10000;

// Free a random one of 10,000 live blocks and allocate one in its stead:
// state.range(0) operations first, then the measured ones.
void heap_free_alloc_mixed(benchmark::State &state)
{
    bench_window w = window_open(true);
    std::mt19937 rng(5);
    std::vector<uint32_t> live;
    for (int i = 0; i < MIXED_LIVE; ++i)
        live.push_back(xbox_HeapAlloc(mixed_size(rng), 16));
    for (int64_t op = 0; op < state.range(0); ++op) {
        const size_t k = rng() % live.size();
        xbox_HeapFree(live[k]);
        live[k] = xbox_HeapAlloc(mixed_size(rng), 16);
    }
    for (auto _ : state) {
        const size_t k = rng() % live.size();
        xbox_HeapFree(live[k]);
        live[k] = xbox_HeapAlloc(mixed_size(rng), 16);
        if (!live[k]) {
            state.SkipWithError("the guest heap ran out");
            break;
        }
    }
    xbox_heap_stats s;
    xbox_HeapStats(&s);
    state.counters["blocks"] = s.blocks;
    state.counters["bookkeeping_kb"] = (double)s.node_bytes / 1024;
    state.counters["heap_used_mb"] = (double)(s.next - s.start) / (1 << 20);
    window_close(w);
}
BENCHMARK(heap_free_alloc_mixed)->ArgName("ops_before")->Arg(10000)->Arg(1000000);

// The reference: glibc calloc and free on the same pattern.
void calloc_free_mixed(benchmark::State &state)
{
    std::mt19937 rng(5);
    std::vector<void *> live;
    for (int i = 0; i < MIXED_LIVE; ++i)
        live.push_back(calloc(1, mixed_size(rng)));
    for (int64_t op = 0; op < state.range(0); ++op) {
        const size_t k = rng() % live.size();
        free(live[k]);
        live[k] = calloc(1, mixed_size(rng));
    }
    for (auto _ : state) {
        const size_t k = rng() % live.size();
        free(live[k]);
        live[k] = calloc(1, mixed_size(rng));
        benchmark::DoNotOptimize(live[k]);
    }
    for (void *p : live)
        free(p);
}
BENCHMARK(calloc_free_mixed)->ArgName("ops_before")->Arg(10000)->Arg(1000000);

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both allocators draw the same sequence of slots and sizes (each its own
// generator with the same seed).
struct mixed_run {
    std::mt19937 rng{5};
    std::vector<uint32_t> heap;
    std::vector<void *> host;
};

void heap_step(mixed_run &r)
{
    const size_t k = r.rng() % r.heap.size();
    xbox_HeapFree(r.heap[k]);
    r.heap[k] = xbox_HeapAlloc(mixed_size(r.rng), 16);
}

void calloc_step(mixed_run &r)
{
    const size_t k = r.rng() % r.host.size();
    free(r.host[k]);
    r.host[k] = calloc(1, mixed_size(r.rng));
    benchmark::DoNotOptimize(r.host[k]);
}

void heap_vs_calloc_mixed(benchmark::State &state)
{
    constexpr int BATCH = 16384;
    bench_window w = window_open(true);
    mixed_run heap_run, host_run;
    for (int i = 0; i < MIXED_LIVE; ++i) {
        heap_run.heap.push_back(xbox_HeapAlloc(mixed_size(heap_run.rng), 16));
        host_run.host.push_back(calloc(1, mixed_size(host_run.rng)));
    }
    for (int64_t op = 0; op < state.range(0); ++op) {
        heap_step(heap_run);
        calloc_step(host_run);
    }
    double heap_s = 0, host_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i)
            heap_step(heap_run);
        const double t = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i)
            calloc_step(host_run);
        host_s += seconds_since(t0);
        heap_s += t;
        state.SetIterationTime(t);
    }
    for (uint32_t va : heap_run.heap)
        if (!va) {
            state.SkipWithError("the guest heap ran out");
            break;
        }
    for (void *p : host_run.host)
        free(p);
    const double steps = (double)state.iterations() * BATCH;
    state.counters["heap_ns"] = heap_s / steps * 1e9;
    state.counters["calloc_ns"] = host_s / steps * 1e9;
    state.counters["ratio"] = heap_s / host_s;
    window_close(w);
}
BENCHMARK(heap_vs_calloc_mixed)->ArgName("ops_before")->Arg(10000)->Arg(1000000)->UseManualTime();

void contiguous_alloc_free_half_full(benchmark::State &state)
{
    bench_window w = window_open(true);
    std::mt19937 rng(11);
    // Fill the window to half with blocks of 1 to 64 pages, free every third
    // block so that the free space is scattered, and fill up to half again
    // with small blocks.
    constexpr uint32_t HALF = 16384u * 4096u;
    std::vector<uint32_t> blocks;
    while (xbox_ContiguousInUseBytes() < HALF)
        blocks.push_back(xbox_ContiguousAlloc((1 + rng() % 64) * 4096, 0));
    for (size_t i = 0; i < blocks.size(); i += 3)
        xbox_ContiguousFree(blocks[i]);
    while (xbox_ContiguousInUseBytes() < HALF)
        xbox_ContiguousAlloc((1 + rng() % 8) * 4096, 0);
    state.counters["in_use_mb"] = (double)xbox_ContiguousInUseBytes() / (1 << 20);
    for (auto _ : state) {
        const uint32_t va = xbox_ContiguousAlloc((1 + rng() % 16) * 4096, rng() % 4 ? 0 : 0x10000);
        benchmark::DoNotOptimize(va);
        xbox_ContiguousFree(va);
    }
    window_close(w);
}
BENCHMARK(contiguous_alloc_free_half_full);

// Fills the window to the share of pages given (blocks of 1 to 64 pages, every
// third freed again so that the free space is scattered, then small blocks).
void contiguous_fill(std::mt19937 &rng, uint32_t percent)
{
    const uint32_t target = (uint32_t)((uint64_t)XBOX_CONTIG_SIZE * percent / 100);
    std::vector<uint32_t> blocks;
    while (xbox_ContiguousInUseBytes() < target) {
        const uint32_t va = xbox_ContiguousAlloc((1 + rng() % 64) * 4096, 0);
        if (!va)
            break;
        blocks.push_back(va);
    }
    for (size_t i = 0; i < blocks.size(); i += 3)
        xbox_ContiguousFree(blocks[i]);
    while (xbox_ContiguousInUseBytes() < target && xbox_ContiguousAlloc((1 + rng() % 8) * 4096, 0)) {
    }
}

// Seconds for `count` allocations and frees of 1 to 16 pages (a quarter of
// them 64 KiB aligned) at the window's present fill.
double contiguous_pairs(std::mt19937 &rng, int count, bool *failed)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const uint32_t va = xbox_ContiguousAlloc((1 + rng() % 16) * 4096, rng() % 4 ? 0 : 0x10000);
        *failed |= va == 0;
        xbox_ContiguousFree(va);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void contiguous_alloc_free_10_vs_90(benchmark::State &state)
{
    constexpr int PAIRS = 20000;
    double at10 = 0, at90 = 0;
    bool failed = false;
    for (auto _ : state) {
        bench_window w = window_open(true);
        std::mt19937 rng(13);
        contiguous_fill(rng, 10);
        at10 += contiguous_pairs(rng, PAIRS, &failed);
        contiguous_fill(rng, 90);
        const double t = contiguous_pairs(rng, PAIRS, &failed);
        at90 += t;
        state.SetIterationTime(t);
        window_close(w);
    }
    if (failed)
        state.SkipWithError("an allocation failed");
    const double n = (double)state.iterations() * PAIRS;
    state.counters["at_10_ns"] = at10 / n * 1e9;
    state.counters["at_90_ns"] = at90 / n * 1e9;
    state.counters["ratio"] = at90 / at10;
}
BENCHMARK(contiguous_alloc_free_10_vs_90)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
