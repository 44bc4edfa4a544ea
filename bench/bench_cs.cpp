// Guest critical sections, uncontended: an enter and leave pair as the title
// makes it (arguments pushed, an indirect call through an import slot, the
// kernel dispatcher, the adapter), the same pair on the module's host
// functions, and a host recursive mutex lock and unlock as the reference.
// The aim for the import-road pair is 30 ns or less.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <pthread.h>

#include "guest/recomp.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cs.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"

enum : uint32_t {
    STACK_TOP = 0x00FFFF00u,
    IMPORTS = 0x00E00000u,  // two import slots: enter, leave
    LOCK = 0x00E10000u,     // the guest lock (its record is never read)
    ORD_ENTER = 277,
    ORD_LEAVE = 294,
};

static bool guest_ready(void)
{
    static int state;
    if (state)
        return state > 0;
    state = -1;
    uint8_t *base = plat_vmem_reserve(0x100000000ull, 0x100000000ull);
    if (!base || !plat_vmem_commit(base, 0x01000000u, PLAT_PROT_RW))
        return false;
    g_xbox_mem_offset = base;
    g_regs.esp = STACK_TOP;
    setenv("RECOMP_KERNEL_LOG_BUDGET", "0", 1);
    sg_wr32(IMPORTS, 0x80000000u | ORD_ENTER);
    sg_wr32(IMPORTS + 4, 0x80000000u | ORD_LEAVE);
    sg_wr32(IMPORTS + 8, 0);
    xbox_kernel_set_thunk_address(IMPORTS, 2);
    xbox_kernel_init();
    xbox_kernel_bridge_init();
    g_regs.esp = STACK_TOP;
    state = 1;
    return true;
}

// push lock; call dword [slot] (stdcall: the export pops its argument).
static inline void import_call(uint32_t slot)
{
    sg_push(LOCK);
    sg_icall(sg_rd32(slot), 0x00011234);
}

static void BM_CsEnterLeaveImportRoad(benchmark::State &state)
{
    if (!guest_ready())
        return state.SkipWithError("no guest memory");
    import_call(IMPORTS);  // the shadow is made here, outside the loop
    import_call(IMPORTS + 4);
    for (auto _ : state) {
        import_call(IMPORTS);
        import_call(IMPORTS + 4);
        benchmark::DoNotOptimize(g_regs.esp);
    }
    if (g_regs.esp != STACK_TOP)
        state.SkipWithError("the guest stack is unbalanced");
}
BENCHMARK(BM_CsEnterLeaveImportRoad);

static void BM_CsEnterLeaveHostFunctions(benchmark::State &state)
{
    if (!guest_ready())
        return state.SkipWithError("no guest memory");
    const void *lock = g_xbox_mem_offset + LOCK;
    for (auto _ : state) {
        xbox_RtlEnterCriticalSection(lock);
        xbox_RtlLeaveCriticalSection(lock);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CsEnterLeaveHostFunctions);

// The reference: a host recursive mutex, locked and unlocked directly.
static void BM_HostRecursiveMutexPair(benchmark::State &state)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
        benchmark::ClobberMemory();
    }
    pthread_mutex_destroy(&m);
}
BENCHMARK(BM_HostRecursiveMutexPair);
