// Indirect calls of translated code: the flat-table fast path against the
// binary search of the function table, in ns per call (push of the return
// address, lookup, call, the callee's return).
//
// Two tables: the stand-in title's own (19 rows), and one of the real title's
// size (8,218 functions spread over 1,422,145 bytes of code), whose flat table
// is published through the runtime's own call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "guest/recomp.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"

enum : uint32_t { STACK_TOP = 0x00FFFF00u, CODE_BASE = 0x00011000u, REAL_ROWS = 8218, REAL_SPAN = 1422145 };

static bool guest_memory(void)
{
    static uint8_t *base;
    if (!base) {
        base = plat_vmem_reserve(0x100000000ull, 0x100000000ull);
        if (!base || !plat_vmem_commit(base + 0x00F00000u, 0x00100000u, PLAT_PROT_RW))
            return false;
    }
    g_xbox_mem_offset = base;
    g_xbox_code_lo = CODE_BASE;
    g_xbox_code_hi = CODE_BASE + REAL_SPAN;
    g_regs.esp = STACK_TOP;
    return true;
}

// A translated leaf function: returns at once.
__attribute__((noinline)) static void leaf(void) { g_regs.esp += 4; }

// The real title's shape: ascending rows, a flat table over the whole span.
struct real_shape {
    std::vector<recomp_func_entry> rows;
    std::vector<recomp_func> flat;
    std::vector<uint32_t> targets;  // a shuffled walk over the rows
};

static const real_shape &shape(void)
{
    static real_shape s;
    if (s.rows.empty()) {
        std::mt19937 rng(8218);
        s.flat.assign(REAL_SPAN, nullptr);
        for (uint32_t i = 0; i < REAL_ROWS; ++i) {
            const uint32_t a = CODE_BASE + (uint32_t)((uint64_t)i * (REAL_SPAN - 1) / (REAL_ROWS - 1));
            s.rows.push_back({a, leaf});
            s.flat[a - CODE_BASE] = leaf;
        }
        for (int i = 0; i < 4096; ++i)
            s.targets.push_back(s.rows[rng() % REAL_ROWS].guest_address);
    }
    return s;
}

// The stand-in's flat table as recomp_dispatch_init published it when it built
// it. The other benchmarks unpublish the table, and they may run before the
// fast path in any order (random interleaving), so the fast path publishes
// it again at every run.
struct published_flat {
    recomp_func const *table;
    uint32_t base, span;
};

static const published_flat &standin_flat(void)
{
    static published_flat flat;
    static bool taken;
    if (!taken) {
        taken = true;
        recomp_dispatch_init();
        flat = {g_recomp_flat, g_recomp_flat_base, g_recomp_flat_span};
    }
    return flat;
}

// The stand-in's own table: fast path, the slow path (RECOMP_ICALL_FAST=0:
// table lookup through the kept flat table), and its binary search.
static void standin_calls(benchmark::State &state, int mode)
{
    if (!guest_memory())
        return state.SkipWithError("no guest memory");
    const published_flat &flat = standin_flat();
    const uint32_t targets[4] = {0x00011500, 0x00011520, 0x00011A00, 0x00011A00};
    if (mode != 0)
        recomp_dispatch_publish(nullptr, 0, 0);
    else if (flat.span == 0)
        return state.SkipWithError("the flat table was not published (RECOMP_ICALL_FAST=0)");
    else
        recomp_dispatch_publish(flat.table, flat.base, flat.span);
    size_t i = 0;
    for (auto _ : state) {
        sg_push(3);
        sg_push(2);
        const uint32_t t = targets[i++ & 3];
        if (mode == 2) {
            sg_push(0x00011234);
            recomp_lookup_search(t)();
        } else {
            sg_icall(t, 0x00011234);
        }
        g_regs.esp = STACK_TOP;  // stdcall and cdecl callees alike
        benchmark::DoNotOptimize(g_regs.eax);
    }
}

static void BM_StandinIcallFastPath(benchmark::State &state) { standin_calls(state, 0); }
static void BM_StandinIcallSlowPath(benchmark::State &state) { standin_calls(state, 1); }
static void BM_StandinIcallBinarySearch(benchmark::State &state) { standin_calls(state, 2); }
BENCHMARK(BM_StandinIcallFastPath);
BENCHMARK(BM_StandinIcallSlowPath);
BENCHMARK(BM_StandinIcallBinarySearch);

static void BM_IcallFastPath(benchmark::State &state)
{
    if (!guest_memory())
        return state.SkipWithError("no guest memory");
    const real_shape &s = shape();
    recomp_dispatch_publish(s.flat.data(), CODE_BASE, REAL_SPAN);
    size_t i = 0;
    for (auto _ : state) {
        sg_icall(s.targets[i++ & 4095], 0x00011234);
        benchmark::DoNotOptimize(g_regs.esp);
    }
    recomp_dispatch_publish(nullptr, 0, 0);
}
BENCHMARK(BM_IcallFastPath);

static void BM_IcallBinarySearch(benchmark::State &state)
{
    if (!guest_memory())
        return state.SkipWithError("no guest memory");
    const real_shape &s = shape();
    size_t i = 0;
    for (auto _ : state) {
        const uint32_t t = s.targets[i++ & 4095];
        sg_push(0x00011234);
        recomp_func f = recomp_table_search(s.rows.data(), REAL_ROWS, t);
        f();
        benchmark::DoNotOptimize(g_regs.esp);
    }
}
BENCHMARK(BM_IcallBinarySearch);
