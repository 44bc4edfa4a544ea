// Guest critical sections on host recursive locks (see kernel_cs.h).
#include "kernel/kernel_cs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "platform/plat_thread.h"

// The state word holds the owner's host thread id (0 when free) and, in bit
// 31, whether a thread may be waiting; waiters sleep on the word itself.
struct cs_host_lock {
    // Goes from 0 to the owner's id by compare-exchange and back to 0 by exchange, so taking or
    // freeing the lock is one atomic step. An owner 0x51 with a sleeper behind it reads as
    // 0x80000051.
    std::atomic<uint32_t> state;
    std::atomic<int32_t> recursion;  // written by the owner only
};

namespace {

// Once insert() has set a key, the slot belongs to that guest address for the rest of the run: no
// code clears or moves a key. The lock-free probe and the pointers handed out by shadow() depend
// on this.
struct cs_slot {
    std::atomic<uintptr_t> key;       // host address of the guest lock, 0 = free
    cs_host_lock lock;
    std::atomic<uint32_t> taker;      // guest return address of the call that last took it
    std::atomic<uint32_t> holder;     // host thread id of the holder, 0 when free
    std::atomic<int32_t> depth;
};

struct cs_segment {
    cs_slot slots[CS_SEGMENT_SLOTS];
    // Set once, under g_cs_table_lock, and a linked segment is neither unlinked nor freed, so
    // lookup() can follow the chain without a lock.
    std::atomic<cs_segment *> next;
};

cs_segment g_cs_table;
// Starts at 1 because the static g_cs_table is itself the first segment.
std::atomic<int> s_segments{1};
std::atomic<uint32_t> s_used{0};
pthread_mutex_t g_cs_table_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_cs_table_full{0};

// Stands in for many guest locks at once, so its recursion counts the takes of different guest
// locks by one thread together. It has no slot, hence no holder, depth or taker on record.
cs_host_lock g_cs_single = {{0}, {0}};
std::atomic<int> g_cs_single_mode{-1};

// Trace switches: -1 unread.
std::atomic<int> s_trace_state{-1};  // bit 0: RECOMP_CS_TRACE_CRT=all, bit 1: RECOMP_CS_WATCH set
std::atomic<uint32_t> s_watch_va{0};

// The id is kept per thread so that taking a lock does not ask the platform for it each time; 0
// means not asked yet.
thread_local uint32_t t_tid;

uint32_t tid(void)
{
    if (!t_tid)
        t_tid = (uint32_t)plat_thread_current_id();
    return t_tid;
}

uint32_t guest_va(const void *lock) { return (uint32_t)((const uint8_t *)lock - g_xbox_mem_offset); }

int single_mode(void)
{
    int mode = g_cs_single_mode.load(std::memory_order_acquire);
    if (mode >= 0)
        return mode;
    const char *v = getenv("RECOMP_CS_MODE");
    const int on = v && strcmp(v, "single") == 0;
    int expected = -1;
    // Threads that arrive here together may all read the environment, but one exchange succeeds.
    // That thread prints the line, and the load below gives the others the stored answer.
    if (g_cs_single_mode.compare_exchange_strong(expected, on, std::memory_order_acq_rel) && on)
        fprintf(stderr, "  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n");
    return g_cs_single_mode.load(std::memory_order_acquire);
}

int trace_state(void)
{
    int state = s_trace_state.load(std::memory_order_acquire);
    if (state >= 0)
        return state;
    state = 0;
    const char *crt = getenv("RECOMP_CS_TRACE_CRT");
    if (crt && strcmp(crt, "all") == 0)
        state |= 1;
    const char *watch = getenv("RECOMP_CS_WATCH");
    if (watch && watch[0]) {
        char *end = nullptr;
        // Base 0 takes hexadecimal with 0x, octal with a leading 0, or decimal. Text without a
        // number leaves end at watch, and a value above 32 bits is no guest address; both leave
        // the watch off.
        const unsigned long va = strtoul(watch, &end, 0);
        if (end != watch && va <= 0xFFFFFFFFul) {
            s_watch_va.store((uint32_t)va, std::memory_order_relaxed);
            state |= 2;
        }
    }
    s_trace_state.store(state, std::memory_order_release);
    return state;
}

// The trace hook of a take or a drop (the switches' test is inline).
__attribute__((noinline)) void crt_lock_trace_print(int state, const char *word, const void *lock)
{
    // The inline test lets -1 through, so the first traced call can get here with trace_state()
    // having just answered 0.
    if (!state)
        return;
    const uint32_t va = guest_va(lock);
    if (state & 1)
        fprintf(stderr, "  [CSTRACE] t%-6lu %-4s 0x%08X idx %d\n", (unsigned long)tid(), word, va, -1);
    if ((state & 2) && va == s_watch_va.load(std::memory_order_relaxed)) {
        fprintf(stderr, "  [CSWATCH] t%-6lu %s 0x%08X\n", (unsigned long)tid(), word, va);
        xbox_guest_backtrace(8);
    }
}

inline void crt_lock_trace(const char *word, const void *lock)
{
    const int state = s_trace_state.load(std::memory_order_relaxed);
    if (state == 0)
        return;
    crt_lock_trace_print(state < 0 ? trace_state() : state, word, lock);
}

// ---- The host recursive lock -----------------------------------------------------------------

enum : uint32_t { CS_WAITERS = 0x80000000u, CS_OWNER = 0x7FFFFFFFu };

// Used before the slot's key is published, so relaxed stores are enough: the release store of the
// key in insert() makes them visible.
void lock_init(cs_host_lock *l)
{
    l->state.store(0, std::memory_order_relaxed);
    l->recursion.store(0, std::memory_order_relaxed);
}

// Comparing the result with one's own id needs no stronger order. A thread's id enters and leaves
// the word by that thread's own actions, so a stale value cannot make it mistake itself for the
// owner.
uint32_t lock_owner(const cs_host_lock *l) { return l->state.load(std::memory_order_relaxed) & CS_OWNER; }

int lock_try(cs_host_lock *l, uint32_t me)
{
    uint32_t s = l->state.load(std::memory_order_relaxed);
    // A nested take by the owner changes just the recursion count, and the waiters bit in the word
    // stays as it is.
    if ((s & CS_OWNER) == me) {
        l->recursion.store(l->recursion.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return 1;
    }
    // The strong exchange matters here: a weak one may fail for no reason, and
    // xbox_RtlEnterCriticalSection would report a contention on a free lock.
    if (s != 0 || !l->state.compare_exchange_strong(s, me, std::memory_order_acquire, std::memory_order_relaxed))
        return 0;
    l->recursion.store(1, std::memory_order_relaxed);
    return 1;
}

// Sleeps until the lock is free and takes it. A thread that took it after
// waiting keeps the waiters bit, since others may still sleep.
void lock_wait(cs_host_lock *l, uint32_t me)
{
    for (;;) {
        uint32_t s = l->state.load(std::memory_order_relaxed);
        if (s == 0) {
            // lock_release() clears the whole word and wakes one sleeper, which cannot tell
            // whether more are asleep. Taking the lock with the bit set makes its own release wake
            // the next one; without it the others could sleep forever. The price is at times a
            // wake-up nobody needs.
            if (l->state.compare_exchange_weak(s, me | CS_WAITERS, std::memory_order_acquire, std::memory_order_relaxed))
                break;
            continue;
        }
        // The bit must be in the word before this thread sleeps, or the owner's release would see
        // no waiter and skip the notify. If the word changed meanwhile, the exchange fails and the
        // loop looks again.
        if (!(s & CS_WAITERS)) {
            if (!l->state.compare_exchange_weak(s, s | CS_WAITERS, std::memory_order_relaxed))
                continue;
            s |= CS_WAITERS;
        }
        // Sleeps only while the word still equals s. If the owner 0x51 released after the bit was
        // set, the word is no longer 0x80000051 and the wait returns at once, so that wake-up is
        // not lost.
        l->state.wait(s, std::memory_order_relaxed);
    }
    l->recursion.store(1, std::memory_order_relaxed);
}

// 0 when the caller does not own the lock (the release is ignored).
int lock_release(cs_host_lock *l, uint32_t me)
{
    if (lock_owner(l) != me)
        return 0;
    const int32_t left = l->recursion.load(std::memory_order_relaxed) - 1;
    // Written before the word is freed, because from then on recursion belongs to the next owner.
    l->recursion.store(left, std::memory_order_relaxed);
    // The exchange frees the lock and fetches the waiters bit in one step, so a bit set just
    // before it is not missed. After two takes, the first release leaves 1 and keeps the word; the
    // second leaves 0 and frees it.
    if (left <= 0 && (l->state.exchange(0, std::memory_order_release) & CS_WAITERS))
        l->state.notify_one();
    return 1;
}

// Diagnostic counters: a plain increment of an atomic (no locked
// instruction on the uncontended path); concurrent increments may be lost.
void count(std::atomic<int32_t> *counter)
{
    counter->store(counter->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// ---- The table -------------------------------------------------------------------------------

// Where a key's probe starts in segment n: the key's bits 4 to 15 in the
// first segment, a mix of all its bits in the others.
uint32_t probe_start(uintptr_t key, uint32_t n)
{
    // A key ending in 0x12350 starts at slot 0x235. Locks 16 bytes apart start in neighbouring
    // slots, while locks 64 KB apart start in the same one and compete for the same 256 slots.
    if (n == 0)
        return (uint32_t)(key >> 4) & (CS_SEGMENT_SLOTS - 1);
    const uint64_t mixed = ((uint64_t)key >> 4) * 0x9E3779B97F4A7C15ull + n * 0x632BE59BD9B4E019ull;
    // The shift leaves the top 12 bits of the product, a slot from 0 to 4095; these are the bits
    // that depend on the whole key.
    return (uint32_t)(mixed >> 52) & (CS_SEGMENT_SLOTS - 1);
}

// Probes CS_PROBE_MAX slots of segment n for key: the slot holding it, or
// null with *free_seen set when a free slot ends the probe (0 when all the
// probed slots hold other keys).
cs_slot *probe(cs_segment *seg, uint32_t n, uintptr_t key, int *free_seen)
{
    const uint32_t start = probe_start(key, n);
    for (uint32_t i = 0; i < CS_PROBE_MAX; i++) {
        // The mask wraps the probe round the segment's end: from start 4000, step 96 looks at slot
        // 0.
        cs_slot *s = &seg->slots[(start + i) & (CS_SEGMENT_SLOTS - 1)];
        // Pairs with the release store in insert(): whoever sees the key also sees the slot's lock
        // initialised.
        const uintptr_t k = s->key.load(std::memory_order_acquire);
        if (k == key)
            return s;
        // insert() claims the first free slot in this same order and keys are never removed, so
        // the key cannot lie beyond a free slot, nor in a later segment.
        if (k == 0) {
            *free_seen = 1;
            return nullptr;
        }
    }
    *free_seen = 0;
    return nullptr;
}

// A null answer may already be out of date when another thread is adding the key, which is why
// insert() probes again under the mutex.
cs_slot *lookup(uintptr_t key)
{
    uint32_t n = 0;
    for (cs_segment *seg = &g_cs_table; seg; seg = seg->next.load(std::memory_order_acquire), n++) {
        int free_seen = 0;
        if (cs_slot *s = probe(seg, n, key, &free_seen))
            return s;
        if (free_seen)
            return nullptr;
    }
    return nullptr;
}

// Claims a slot for key (under the table's mutex); null past the last segment.
cs_slot *insert(uintptr_t key)
{
    pthread_mutex_lock(&g_cs_table_lock);
    cs_slot *found = nullptr;
    cs_segment *seg = &g_cs_table;
    for (uint32_t n = 0; !found; n++) {
        const uint32_t start = probe_start(key, n);
        for (uint32_t i = 0; i < CS_PROBE_MAX; i++) {
            cs_slot *s = &seg->slots[(start + i) & (CS_SEGMENT_SLOTS - 1)];
            const uintptr_t k = s->key.load(std::memory_order_acquire);
            // Another thread may have added the key between the caller's lookup() and the mutex.
            // Claiming a second slot would give one guest lock two shadows and let two threads in
            // at once.
            if (k == key) {
                found = s;
                break;
            }
            if (k == 0) {
                lock_init(&s->lock);
                s->taker.store(0, std::memory_order_relaxed);
                s->holder.store(0, std::memory_order_relaxed);
                s->depth.store(0, std::memory_order_relaxed);
                // Must stay the last store to the slot: from here on lookups in other threads find
                // it and may take its lock at once.
                s->key.store(key, std::memory_order_release);
                s_used.fetch_add(1, std::memory_order_relaxed);
                found = s;
                break;
            }
        }
        if (found)
            break;
        cs_segment *next = seg->next.load(std::memory_order_acquire);
        if (!next) {
            if (s_segments.load(std::memory_order_relaxed) >= (int)CS_TABLE_SEGMENTS)
                break;
            next = (cs_segment *)calloc(1, sizeof(cs_segment));
            if (!next)
                break;
            // Constructs the atomics in the allocated memory with every key 0, that is, free. This
            // has to come before the segment is linked below, since lookups may walk into it right
            // after.
            new (next) cs_segment();
            s_segments.fetch_add(1, std::memory_order_relaxed);
            seg->next.store(next, std::memory_order_release);
        }
        seg = next;
    }
    pthread_mutex_unlock(&g_cs_table_lock);
    return found;
}

// The shadow of a lock and its slot (null for the shared lock).
cs_host_lock *shadow(const void *lock, cs_slot **slot_out)
{
    *slot_out = nullptr;
    // Null means there is nothing to lock; enter and leave then return without effect, and
    // try-enter reports success.
    if (!lock)
        return nullptr;
    if (single_mode())
        return &g_cs_single;
    const uintptr_t key = (uintptr_t)lock;
    cs_slot *s = lookup(key);
    if (!s)
        s = insert(key);
    if (!s) {
        // The exchange lets the first failure alone write the error line, whichever thread meets
        // it.
        if (!g_cs_table_full.exchange(1, std::memory_order_relaxed))
            xbox_log(XBOX_LOG_ERROR, "RTL", "critical-section table full at %d entries; further locks share one lock",
                     (int)s_used.load(std::memory_order_relaxed));
        return &g_cs_single;
    }
    *slot_out = s;
    return &s->lock;
}

// Called with the host lock held, so depth needs no atomic add. The shared lock passes a null slot
// and records nothing.
void record_take(cs_slot *s, uint32_t me)
{
    if (!s)
        return;
    s->taker.store(g_xbox_kernel_caller, std::memory_order_relaxed);
    s->holder.store(me, std::memory_order_relaxed);
    s->depth.store(s->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace

std::atomic<int32_t> g_cs_enters{0};
std::atomic<int32_t> g_cs_leaves{0};
std::atomic<int32_t> g_cs_contention_reports{0};

cs_host_lock *xbox_cs_shadow(const void *lock)
{
    cs_slot *slot;
    return shadow(lock, &slot);
}

// Makes the shadow ahead of the first enter. A guest address that already has one keeps it
// unchanged, recursion and owner included.
void xbox_RtlInitializeCriticalSection(const void *lock) { (void)xbox_cs_shadow(lock); }

// An uncontended or nested take ends at lock_try(). Otherwise the thread reports the contention,
// if it is among the first 16, and sleeps in lock_wait(); the slot is recorded only once the lock
// is held.
void xbox_RtlEnterCriticalSection(const void *lock)
{
    cs_slot *slot;
    cs_host_lock *l = shadow(lock, &slot);
    if (!l)
        return;
    count(&g_cs_enters);
    crt_lock_trace("take", lock);
    const uint32_t me = tid();
    if (lock_try(l, me)) {
        record_take(slot, me);
        return;
    }
    const int32_t n = g_cs_contention_reports.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t va = guest_va(lock);
    if (n <= (int32_t)CS_CONTENTION_REPORTS) {
        fprintf(stderr, "  [CS] thread %lu waiting on guest lock 0x%08X (held by thread %lu)\n", (unsigned long)me, va,
                (unsigned long)lock_owner(l));
        // Reads 0 for the shared lock, and also when the owner has not recorded its take yet or is
        // just leaving. The values are read without the lock and serve the message only.
        const uint32_t holder = slot ? slot->holder.load(std::memory_order_relaxed) : 0;
        if (holder)
            fprintf(stderr, "  [CS]   holder thread %lu took it at guest 0x%08X (depth %ld)\n", (unsigned long)holder,
                    slot->taker.load(std::memory_order_relaxed), (long)slot->depth.load(std::memory_order_relaxed));
        const long enters = g_cs_enters.load(std::memory_order_relaxed);
        const long leaves = g_cs_leaves.load(std::memory_order_relaxed);
        fprintf(stderr, "  [CS] enters=%ld leaves=%ld (outstanding %ld)\n", enters, leaves, enters - leaves);
        xbox_guest_backtrace(10);
    }
    xbox_GuestCpuBlocked();
    lock_wait(l, me);
    record_take(slot, me);
    if (n <= (int32_t)CS_CONTENTION_REPORTS)
        fprintf(stderr, "  [CS] thread %lu acquired 0x%08X\n", (unsigned long)me, va);
}

void xbox_RtlLeaveCriticalSection(const void *lock)
{
    cs_slot *slot;
    cs_host_lock *l = shadow(lock, &slot);
    if (!l)
        return;
    // Counted before the owner test, so an ignored leave counts too and lowers the outstanding
    // figure of the contention report.
    count(&g_cs_leaves);
    crt_lock_trace("drop", lock);
    const uint32_t me = tid();
    // Only the owner touches the slot and releases; another thread's leave is ignored.
    if (lock_owner(l) != me)
        return;
    // The slot is updated before lock_release(), because after it the next owner may already be
    // writing its own holder and depth.
    if (slot) {
        const int32_t depth = slot->depth.load(std::memory_order_relaxed) - 1;
        if (depth <= 0) {
            slot->holder.store(0, std::memory_order_relaxed);
            slot->depth.store(0, std::memory_order_relaxed);
        } else {
            slot->depth.store(depth, std::memory_order_relaxed);
        }
    }
    lock_release(l, me);
}

int xbox_RtlTryEnterCriticalSection(const void *lock)
{
    cs_slot *slot;
    cs_host_lock *l = shadow(lock, &slot);
    if (!l)
        return 1;
    const uint32_t me = tid();
    if (!lock_try(l, me))
        return 0;
    // Failed tries are neither counted nor reported as contention; the guest gets 0 and decides
    // for itself.
    count(&g_cs_enters);
    crt_lock_trace("take", lock);
    record_take(slot, me);
    return 1;
}

// Scans the stack for words that look like code addresses instead of following frames, so leftover
// values of earlier calls can show up between the real return addresses.
void xbox_guest_backtrace(int count)
{
    const uint32_t esp = g_regs.esp;
    if (!esp || !g_xbox_code_hi || !g_xbox_mem_offset)
        return;
    int printed = 0;
    for (uint32_t i = 0; i < 256 && printed < count; i++) {
        // Computed in 64 bits so that a stack near the top of the address space ends the scan
        // instead of wrapping to guest address 0.
        const uint64_t at = (uint64_t)esp + 4ull * i;
        if (at + 4 > 0x100000000ull || !recomp_guest_readable((uint32_t)at, 4))
            break;
        const uint32_t word = kernel_rd32((uint32_t)at);
        if (word >= g_xbox_code_lo && word < g_xbox_code_hi) {
            fprintf(stderr, "  [CS]     guest 0x%08X\n", word);
            printed++;
        }
    }
}

cs_lock_state xbox_cs_state(uint32_t guest_lock)
{
    cs_lock_state st{};
    if (!guest_lock || !g_xbox_mem_offset || single_mode())
        return st;
    // Uses lookup() and not shadow(), so asking about a lock does not create a slot for it.
    cs_slot *s = lookup((uintptr_t)kernel_host(guest_lock));
    if (!s)
        return st;
    st.owner = s->holder.load(std::memory_order_relaxed);
    st.depth = s->depth.load(std::memory_order_relaxed);
    st.taker = s->taker.load(std::memory_order_relaxed);
    st.in_table = 1;
    return st;
}

uint32_t xbox_cs_count(void) { return s_used.load(std::memory_order_relaxed); }

// Changing the mode changes which host lock a guest address leads to. No guest lock may be held
// across such a change: its leave would reach a lock the thread does not own and be ignored.
void xbox_cs_reload_config(void)
{
    g_cs_single_mode.store(-1, std::memory_order_release);
    s_trace_state.store(-1, std::memory_order_release);
}

// ---- Adapters (one argument: the guest address of the lock) --------------------------------

static const void *arg_lock(void)
{
    // A null guest lock must stay null here, since shadow() tests the host pointer for it.
    const uint32_t va = kernel_arg(0);
    return va ? kernel_host(va) : nullptr;
}

void bridge_RtlInitializeCriticalSection(void)
{
    xbox_RtlInitializeCriticalSection(arg_lock());
    g_regs.eax = 0;
}

void bridge_RtlEnterCriticalSection(void)
{
    xbox_RtlEnterCriticalSection(arg_lock());
    g_regs.eax = 0;
}

void bridge_RtlLeaveCriticalSection(void)
{
    xbox_RtlLeaveCriticalSection(arg_lock());
    g_regs.eax = 0;
}

// No critical region is entered or left.
void bridge_RtlEnterCriticalSectionAndRegion(void) { bridge_RtlEnterCriticalSection(); }
void bridge_RtlLeaveCriticalSectionAndRegion(void) { bridge_RtlLeaveCriticalSection(); }

void bridge_RtlTryEnterCriticalSection(void) { g_regs.eax = (uint32_t)xbox_RtlTryEnterCriticalSection(arg_lock()); }
