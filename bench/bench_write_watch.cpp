// The guest write watch over a shared section seen through two views (the
// contiguous window and its alias), each cost beside its reference in the
// same run:
// - the fault round trip (re-arm one page, then a write that faults and is
//   resumed), against a plain mprotect pair per view and the same write;
// - a check of an unchanged 1 MiB range, by the epoch alone and by the walk
//   over its page records (after a bracket elsewhere moved the epoch; the
//   bracket alone is measured too), against a memcmp of 1 MiB with a copy;
// - re-arming 1,000 scattered written pages (one lease each), against 1,000
//   plain mprotect calls per view.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"
#include "vulkan/guest_write_watch.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t PAGES = 4096; // 16 MiB section

std::atomic<ml_guest_write_watch *> g_watch;

int fault_entry(plat_fault_record *r, void *)
{
    ml_guest_write_watch *w = g_watch.load(std::memory_order_acquire);
    return w && ml_guest_write_watch_fault(w, r->addr, ml_guest_write_fault_is_write(r)) ? PLAT_FAULT_HANDLED
                                                                                         : PLAT_FAULT_NOT_MINE;
}

// The two views and, when asked, a tracker over them.
struct world {
    uint8_t *res = nullptr;
    plat_section sec{-1, 0, {0}};
    uint8_t *a = nullptr, *b = nullptr;
    ml_guest_write_watch *t = nullptr;
    int entry = 0;

    bool open(bool tracked)
    {
        if (!plat_fault_install())
            return false;
        res = plat_vmem_reserve(4 * GiB, 4 * GiB);
        if (!res || !plat_section_create(&sec, "bench_watch", PAGES * PAGE))
            return false;
        a = res + 16 * PAGE;
        b = res + 2 * GiB;
        if (!plat_section_map(&sec, 0, a, PAGES * PAGE, PLAT_PROT_RW) ||
            !plat_section_map(&sec, 0, b, PAGES * PAGE, PLAT_PROT_RW))
            return false;
        if (!tracked)
            return true;
        const ml_guest_write_view views[2] = {{a, PAGES * PAGE}, {b, PAGES * PAGE}};
        t = ml_guest_write_watch_create(views, 2);
        g_watch.store(t);
        entry = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, fault_entry, nullptr);
        return t && entry;
    }
    ~world()
    {
        g_watch.store(nullptr);
        if (entry)
            plat_fault_unregister(entry);
        if (t)
            ml_guest_write_watch_destroy(t);
        if (res)
            plat_vmem_release(res);
        plat_section_close(&sec);
    }
};

void poke(uint8_t *p, uint64_t v) { *(volatile uint64_t *)p = v; }

void fault_round_trip(benchmark::State &state)
{
    world w;
    if (!w.open(true)) {
        state.SkipWithError("no views or tracker");
        return;
    }
    ml_guest_write_range *l = ml_guest_write_range_create(w.t, w.a + 8 * PAGE, PAGE);
    uint64_t i = 0;
    for (auto _ : state) {
        ml_guest_write_range_changed(l); // re-arms the page in both views
        poke(w.b + 8 * PAGE, ++i);       // faults, opens it in both views, resumes
    }
    ml_guest_write_stats s;
    ml_guest_write_watch_stats(w.t, &s);
    state.counters["faults_per_iteration"] = (double)s.faults / (double)state.iterations();
    ml_guest_write_range_destroy(l);
}
BENCHMARK(fault_round_trip)->Unit(benchmark::kMicrosecond);

void fault_round_trip_reference_mprotect_pairs(benchmark::State &state)
{
    world w;
    if (!w.open(false)) {
        state.SkipWithError("no views");
        return;
    }
    uint8_t *pa = w.a + 8 * PAGE, *pb = w.b + 8 * PAGE;
    uint64_t i = 0;
    for (auto _ : state) {
        mprotect(pa, PAGE, PROT_READ);
        mprotect(pb, PAGE, PROT_READ);
        mprotect(pa, PAGE, PROT_READ | PROT_WRITE);
        mprotect(pb, PAGE, PROT_READ | PROT_WRITE);
        poke(pb, ++i);
    }
}
BENCHMARK(fault_round_trip_reference_mprotect_pairs)->Unit(benchmark::kMicrosecond);

constexpr uint64_t MiB_PAGES = 256;

void check_unchanged_1mib(benchmark::State &state)
{
    const bool walk = state.range(0) != 0;
    world w;
    if (!w.open(true)) {
        state.SkipWithError("no views or tracker");
        return;
    }
    ml_guest_write_range *l = ml_guest_write_range_create(w.t, w.a, MiB_PAGES * PAGE);
    ml_guest_write_range_changed(l);
    ml_guest_write_range_changed(l);
    uint8_t *elsewhere = w.a + (PAGES - 1) * PAGE;
    int changed = 0;
    for (auto _ : state) {
        if (walk) { // moves the epoch: the check walks the page records
            ml_guest_write_watch_begin(w.t, elsewhere, 8);
            ml_guest_write_watch_end(w.t, elsewhere, 8);
        }
        changed |= ml_guest_write_range_changed(l);
    }
    if (changed)
        state.SkipWithError("the unchanged range reported a change");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(MiB_PAGES * PAGE));
    ml_guest_write_range_destroy(l);
}
BENCHMARK(check_unchanged_1mib)->ArgName("walk")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void bracket_one_page(benchmark::State &state)
{
    world w;
    if (!w.open(true)) {
        state.SkipWithError("no views or tracker");
        return;
    }
    uint8_t *elsewhere = w.a + (PAGES - 1) * PAGE;
    for (auto _ : state) {
        ml_guest_write_watch_begin(w.t, elsewhere, 8);
        ml_guest_write_watch_end(w.t, elsewhere, 8);
    }
}
BENCHMARK(bracket_one_page)->Unit(benchmark::kNanosecond);

void check_unchanged_1mib_reference_memcmp(benchmark::State &state)
{
    std::vector<uint8_t> x(MiB_PAGES * PAGE, 0x11), y(MiB_PAGES * PAGE, 0x11);
    int differ = 0;
    for (auto _ : state) {
        differ |= memcmp(x.data(), y.data(), x.size());
        benchmark::DoNotOptimize(differ);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)x.size());
}
BENCHMARK(check_unchanged_1mib_reference_memcmp)->Unit(benchmark::kNanosecond);

constexpr uint64_t SCATTERED = 1000;

void rearm_1000_scattered(benchmark::State &state)
{
    world w;
    if (!w.open(true)) {
        state.SkipWithError("no views or tracker");
        return;
    }
    std::vector<ml_guest_write_range *> leases;
    for (uint64_t i = 0; i < SCATTERED; ++i)
        leases.push_back(ml_guest_write_range_create(w.t, w.a + 2 * i * PAGE, PAGE));
    for (ml_guest_write_range *l : leases)
        ml_guest_write_range_changed(l);
    uint64_t v = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t i = 0; i < SCATTERED; ++i)
            poke(w.b + 2 * i * PAGE, ++v); // written: each faults once
        state.ResumeTiming();
        for (ml_guest_write_range *l : leases)
            ml_guest_write_range_changed(l);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)SCATTERED);
    for (ml_guest_write_range *l : leases)
        ml_guest_write_range_destroy(l);
}
BENCHMARK(rearm_1000_scattered)->Unit(benchmark::kMicrosecond);

void rearm_1000_scattered_reference_mprotect(benchmark::State &state)
{
    world w;
    if (!w.open(false)) {
        state.SkipWithError("no views");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t i = 0; i < SCATTERED; ++i) {
            mprotect(w.a + 2 * i * PAGE, PAGE, PROT_READ | PROT_WRITE);
            mprotect(w.b + 2 * i * PAGE, PAGE, PROT_READ | PROT_WRITE);
        }
        state.ResumeTiming();
        for (uint64_t i = 0; i < SCATTERED; ++i) {
            mprotect(w.a + 2 * i * PAGE, PAGE, PROT_READ);
            mprotect(w.b + 2 * i * PAGE, PAGE, PROT_READ);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)SCATTERED);
}
BENCHMARK(rearm_1000_scattered_reference_mprotect)->Unit(benchmark::kMicrosecond);

} // namespace
