// Shared pieces of the tests of dispatcher objects, waits and interlocked
// exports: the ordinals, calls through the import slots, guest timeouts and
// host threads that run as guest threads (their own guest_regs and guest stack).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"

enum : uint32_t {
    ORD_ExAcquireReadWriteLockExclusive = 12,
    ORD_ExAcquireReadWriteLockShared = 13,
    ORD_ExInitializeReadWriteLock = 18,
    ORD_ExInterlockedAddLargeInteger = 19,
    ORD_ExInterlockedAddLargeStatistic = 20,
    ORD_ExInterlockedCompareExchange64 = 21,
    ORD_ExReleaseReadWriteLock = 28,
    ORD_ExfInterlockedInsertHeadList = 32,
    ORD_ExfInterlockedInsertTailList = 33,
    ORD_ExfInterlockedRemoveHeadList = 34,
    ORD_InterlockedCompareExchange = 51,
    ORD_InterlockedDecrement = 52,
    ORD_InterlockedIncrement = 53,
    ORD_InterlockedExchange = 54,
    ORD_InterlockedExchangeAdd = 55,
    ORD_InterlockedFlushSList = 56,
    ORD_InterlockedPopEntrySList = 57,
    ORD_InterlockedPushEntrySList = 58,
    ORD_KeInitializeEvent = 108,
    ORD_KeInitializeMutant = 110,
    ORD_KeInitializeQueue = 111,
    ORD_KeInitializeSemaphore = 112,
    ORD_KePulseEvent = 123,
    ORD_KeReleaseMutant = 131,
    ORD_KeReleaseSemaphore = 132,
    ORD_KeResetEvent = 138,
    ORD_KeSetEvent = 145,
    ORD_KeSetEventBoostPriority = 146,
    ORD_KeWaitForMultipleObjects = 158,
    ORD_KeWaitForSingleObject = 159,
    ORD_NtClearEvent = 186,
    ORD_NtClose = 187,
    ORD_NtCreateEvent = 189,
    ORD_NtCreateMutant = 192,
    ORD_NtCreateSemaphore = 193,
    ORD_NtDuplicateObject = 197,
    ORD_NtPulseEvent = 205,
    ORD_NtReleaseMutant = 221,
    ORD_NtReleaseSemaphore = 222,
    ORD_NtSetEvent = 225,
    ORD_NtWaitForSingleObject = 233,
    ORD_NtWaitForSingleObjectEx = 234,
    ORD_NtWaitForMultipleObjectsEx = 235,
    ORD_ObReferenceObjectByHandle = 246,
    ORD_ObReferenceObjectByName = 247,
    ORD_ObfDereferenceObject = 250,
    ORD_ObfReferenceObject = 251,
};

// Guest scratch memory of one test thread: 64 bytes for timeouts and out-pointers.
struct sync_scratch {
    uint32_t va;
    // The address of a timeout word holding value (100 ns units).
    uint32_t timeout(int64_t value, uint32_t slot = 0) const
    {
        const uint32_t at = va + 8 * slot;
        memcpy(g_xbox_mem_offset + at, &value, sizeof value);
        return at;
    }
    // A relative timeout of ms milliseconds.
    uint32_t ms(int64_t milliseconds, uint32_t slot = 0) const { return timeout(-milliseconds * 10000, slot); }
    uint32_t out(uint32_t slot = 0) const { return va + 32 + 4 * slot; }
    uint32_t rd(uint32_t slot = 0) const { return sg_rd32(out(slot)); }
};

inline sync_scratch sync_scratch_alloc(void) { return sync_scratch{xbox_HeapAlloc(64, 16)}; }

// Boots the stand-in image with every export bound (events that the title
// builds itself are recognised) and puts guest esp at the main stack's top.
// False when the image is missing.
inline bool sync_test_boot(void)
{
    setenv("RECOMP_TITLE_KEVENTS", "1", 1);
    if (!kernel_call_boot() || !kernel_call_bind_all())
        return false;
    kernel_call_reset_stack();
    return true;
}

// Ke waits as the title makes them (wait reason 0, kernel mode, timeout by address).
inline uint32_t ke_wait(uint32_t object, uint32_t timeout_va, uint32_t alertable = 0)
{
    return kernel_call(ORD_KeWaitForSingleObject, {object, 0, 0, alertable, timeout_va});
}

inline uint32_t ke_wait_multiple(uint32_t count, uint32_t array, uint32_t type, uint32_t timeout_va,
                                 uint32_t alertable = 0)
{
    return kernel_call(ORD_KeWaitForMultipleObjects, {count, array, type, 0, 0, alertable, timeout_va, 0});
}

// A fastcall export: arguments in ecx and edx (and eax for the comparand).
inline uint32_t fastcall(uint32_t ordinal, uint32_t ecx, uint32_t edx = 0, uint32_t eax = 0)
{
    g_regs.ecx = ecx;
    g_regs.edx = edx;
    g_regs.eax = eax;
    return kernel_call(ordinal, {});
}

// A host thread that runs as a guest thread: its own guest register record
// (thread-local) with esp at the top of its own guest stack, and its own
// scratch memory. fn(scratch) runs there.
struct guest_test_thread {
    std::thread thread;
    uint32_t stack_top = 0;
};

template <typename F> guest_test_thread guest_thread_start(F fn)
{
    guest_test_thread t;
    t.stack_top = xbox_AllocThreadStack();
    const uint32_t top = t.stack_top;
    const sync_scratch scratch = sync_scratch_alloc();
    t.thread = std::thread([top, scratch, fn = std::move(fn)]() mutable {
        g_regs.esp = top;
        fn(scratch);
    });
    return t;
}

inline void guest_thread_join(guest_test_thread *t)
{
    if (t->thread.joinable())
        t->thread.join();
    if (t->stack_top)
        xbox_FreeThreadStack(t->stack_top);
    t->stack_top = 0;
}
