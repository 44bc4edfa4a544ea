// Interlocked, list and read-write-lock exports on guest memory.
//
// The operations use the host's locked instructions directly on the guest
// words, so guest threads on several host threads, device threads and the
// translated code's own locked instructions see each other's changes as on
// the console. Guest words may be unaligned: the __atomic builtins are applied
// to the guest address as it is, and x86's locked instructions are atomic at
// any alignment (a word that straddles a cache line is slower, not torn).
//
// Doubly linked lists are the console's: a head and entries of two links,
// forward at offset 0 and backward at offset 4; an empty list is a head whose
// forward link points at itself. Only the head link named in each step is
// changed atomically; entry links are plain stores.
#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_sync.h"

namespace {

uint32_t *word(uint32_t va) { return (uint32_t *)(void *)kernel_host(va); }
uint64_t *qword(uint32_t va) { return (uint64_t *)(void *)kernel_host(va); }

void answer64(uint64_t v)
{
    g_regs.eax = (uint32_t)v;
    g_regs.edx = (uint32_t)(v >> 32);
}

// An entry link: plain stores and loads, as the console's list code makes them.
uint32_t link(uint32_t va) { return __atomic_load_n(word(va), __ATOMIC_RELAXED); }
void set_link(uint32_t va, uint32_t v) { __atomic_store_n(word(va), v, __ATOMIC_RELAXED); }

} // namespace

// ---- Single words (fastcall: ecx, edx; nothing on the stack) -----------------------------------

void bridge_InterlockedIncrement(void)
{
    const uint32_t addend = g_regs.ecx;
    g_regs.eax = addend ? __atomic_add_fetch(word(addend), 1u, __ATOMIC_SEQ_CST) : 0;
}

void bridge_InterlockedDecrement(void)
{
    const uint32_t addend = g_regs.ecx;
    g_regs.eax = addend ? __atomic_sub_fetch(word(addend), 1u, __ATOMIC_SEQ_CST) : 0;
}

void bridge_InterlockedExchange(void)
{
    const uint32_t target = g_regs.ecx;
    g_regs.eax = target ? __atomic_exchange_n(word(target), g_regs.edx, __ATOMIC_SEQ_CST) : 0;
}

void bridge_InterlockedExchangeAdd(void)
{
    const uint32_t addend = g_regs.ecx;
    g_regs.eax = addend ? __atomic_fetch_add(word(addend), g_regs.edx, __ATOMIC_SEQ_CST) : 0;
}

void bridge_InterlockedCompareExchange(void)
{
    const uint32_t destination = g_regs.ecx;
    uint32_t expected = g_regs.eax;  // the comparand
    if (!destination) {
        g_regs.eax = 0;
        return;
    }
    __atomic_compare_exchange_n(word(destination), &expected, g_regs.edx, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    g_regs.eax = expected;  // the old value, whether or not it was replaced
}

// ---- 64-bit values (stack arguments) -----------------------------------------------------------

void bridge_ExInterlockedCompareExchange64(void)
{
    const uint32_t destination = kernel_arg(0);
    if (!destination) {
        answer64(0);
        return;
    }
    const uint64_t exchange = (uint64_t)kernel_arg(1) | (uint64_t)kernel_arg(2) << 32;
    uint64_t expected = kernel_arg(3);  // the comparand, zero-extended
    __atomic_compare_exchange_n(qword(destination), &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    answer64(expected);
}

// The 64-bit adds are one locked add at any alignment (not a plain
// read-add-write of the two halves for unaligned values, which could lose a
// concurrent add).
void bridge_ExInterlockedAddLargeInteger(void)
{
    const uint32_t addend = kernel_arg(0);
    if (!addend) {
        answer64(0);
        return;
    }
    const uint64_t increment = (uint64_t)kernel_arg(1) | (uint64_t)kernel_arg(2) << 32;
    answer64(__atomic_fetch_add(qword(addend), increment, __ATOMIC_SEQ_CST));
}

void bridge_ExInterlockedAddLargeStatistic(void)
{
    const uint32_t addend = kernel_arg(0);
    g_regs.eax = 0;
    if (addend)
        __atomic_fetch_add(qword(addend), (uint64_t)(int64_t)(int32_t)kernel_arg(1), __ATOMIC_SEQ_CST);
}

// ---- Doubly linked lists -----------------------------------------------------------------------

void bridge_ExfInterlockedInsertHeadList(void)
{
    const uint32_t entry = kernel_arg(0), head = kernel_arg(1);
    if (!entry || !head) {
        g_regs.eax = 0;
        return;
    }
    const uint32_t first = __atomic_exchange_n(word(head), entry, __ATOMIC_SEQ_CST);
    set_link(entry, first);
    set_link(entry + 4, head);
    if (first)
        set_link(first + 4, entry);
    g_regs.eax = first;
}

void bridge_ExfInterlockedInsertTailList(void)
{
    const uint32_t entry = kernel_arg(0), head = kernel_arg(1);
    if (!entry || !head) {
        g_regs.eax = 0;
        return;
    }
    const uint32_t last = __atomic_exchange_n(word(head + 4), entry, __ATOMIC_SEQ_CST);
    set_link(entry, head);
    set_link(entry + 4, last);
    if (last)
        set_link(last, entry);
    g_regs.eax = last;
}

void bridge_ExfInterlockedRemoveHeadList(void)
{
    const uint32_t head = kernel_arg(0);
    g_regs.eax = 0;
    if (!head)
        return;
    uint32_t first = __atomic_load_n(word(head), __ATOMIC_SEQ_CST);
    uint32_t next;
    do {
        if (first == head || !first)
            return;  // empty (or a head never initialised)
        next = link(first);
    } while (!__atomic_compare_exchange_n(word(head), &first, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (next)
        set_link(next + 4, head);
    g_regs.eax = first;
}

// ---- Read-write locks and singly linked lists: nothing to do -----------------------------------

void bridge_ExInitializeReadWriteLock(void)
{
    const uint32_t lock = kernel_arg(0);
    g_regs.eax = 0;
    for (uint32_t off = 0; lock && off < 24; off += 4)
        kernel_wr32(lock + off, 0);
}

void bridge_ExAcquireReadWriteLockExclusive(void) { g_regs.eax = 0; }
void bridge_ExAcquireReadWriteLockShared(void) { g_regs.eax = 0; }
void bridge_ExReleaseReadWriteLock(void) { g_regs.eax = 0; }
void bridge_InterlockedPushEntrySList(void) { g_regs.eax = 0; }
void bridge_InterlockedPopEntrySList(void) { g_regs.eax = 0; }
void bridge_InterlockedFlushSList(void) { g_regs.eax = 0; }
