#include "kernel/kernel_cpu_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include "kernel/kernel_bridge.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

// From the IRQL layer (kernel_irq.cpp): 1 when the calling thread holds DPCs
// off (raised, or holding the dispatch gate). A weak reference, so that the
// lock can be built on its own (its ThreadSanitizer test); without that layer
// no thread holds DPCs off.
int xbox_IrqlThisThreadBlocksDpcs(void) __attribute__((weak));

std::atomic<int> g_xbox_guest_cpu_preempt{0};

namespace {

enum : uint64_t {
    DEFAULT_QUANTUM_NS = 4000000ull,
    SLICE_NS = 2000000ull,      // waiters look again at least this often
    TRACE_FREE_LINES = 50,      // trace lines printed before the rate limit applies
    TRACE_GAP_NS = 1000000000ull,
};

// Ordinals of exports that may block: a soft release before them wakes the waiters.
bool may_block(uint32_t ordinal)
{
    switch (ordinal) {
    case 99:   // KeDelayExecutionThread
    case 158:  // KeWaitForMultipleObjects
    case 159:  // KeWaitForSingleObject
    case 190:  // NtCreateFile
    case 196:  // NtDeviceIoControlFile
    case 198:  // NtFlushBuffersFile
    case 200:  // NtFsControlFile
    case 202:  // NtOpenFile
    case 207:  // NtQueryDirectoryFile
    case 219:  // NtReadFile
    case 220:  // NtReadFileScatter
    case 223:  // NtRemoveIoCompletion
    case 230:  // NtSignalAndWaitForSingleObjectEx
    case 231:  // NtSuspendThread
    case 233:  // NtWaitForSingleObject
    case 234:  // NtWaitForSingleObjectEx
    case 235:  // NtWaitForMultipleObjectsEx
    case 236:  // NtWriteFile
    case 237:  // NtWriteFileGather
        return true;
    default:
        return false;
    }
}

enum : uint32_t { ORDINAL_TERMINATE = 258, ORDINAL_YIELD = 238 };

// The CPU's state word. A holder gives the CPU up with a plain store (soft
// release) or, under s_lock, with a grant for the waiters (hand-off); every
// taker changes FREE (or, a ticket holder at the head, GRANTED) to HELD with
// a compare-and-swap, so that the uncontended soft release and re-acquisition
// at a kernel call take no lock.
enum : int { CPU_HELD = 0, CPU_FREE = 1, CPU_GRANTED = 2 };

// Process-wide state; the ticket fields only under s_lock.
pthread_once_t s_once = PTHREAD_ONCE_INIT;
pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_cv;
std::atomic<int> s_on{0};
std::atomic<int> s_config_read{0};
std::atomic<uint64_t> s_quantum_ns{DEFAULT_QUANTUM_NS};
std::atomic<uint64_t> s_trace_ns{0};
std::atomic<int> s_state{CPU_FREE};
std::atomic<uint32_t> s_owner_tid{0};
std::atomic<int> s_waiting{0};  // written under s_lock; the holder peeks at it without
uint32_t s_next_ticket;
uint32_t s_head;

// Statistics.
std::atomic<uint32_t> s_turns{0}, s_releases{0}, s_switches{0}, s_waits{0}, s_preempts{0};
std::atomic<uint32_t> s_max_turn_us{0}, s_max_wait_us{0}, s_max_turn_kind{0}, s_max_turn_where{0};
std::atomic<uint32_t> s_trace_lines{0};
std::atomic<uint64_t> s_trace_last_ns{0};

// Per thread.
thread_local int t_guest;
thread_local int t_held;
thread_local int t_turn_open;
thread_local uint64_t t_turn_ns;
thread_local uint64_t t_soft_ns;
thread_local int t_soft_kind;
thread_local uint32_t t_soft_where;
thread_local uint32_t t_tid;

uint32_t self_tid(void)
{
    if (!t_tid)
        t_tid = (uint32_t)plat_thread_current_id();
    return t_tid;
}

// A number in milliseconds written in decimal, hexadecimal (0x) or octal (leading 0).
long parse_ms(const char *s) { return strtol(s, nullptr, 0); }

void read_config(void)
{
    const char *lock = getenv("RECOMP_GUEST_LOCK");
    const char *quantum = getenv("RECOMP_GUEST_QUANTUM");
    const char *trace = getenv("RECOMP_GUEST_CPU_TRACE");
    uint64_t q = DEFAULT_QUANTUM_NS;
    if (quantum && quantum[0]) {
        const long ms = parse_ms(quantum);
        q = ms < 0 ? (uint64_t)DEFAULT_QUANTUM_NS : (uint64_t)ms * 1000000ull;
    }
    uint64_t t = 0;
    if (trace)
        t = trace[0] ? (uint64_t)strtoul(trace, nullptr, 0) * 1000000ull : 1000000ull;
    s_quantum_ns.store(q, std::memory_order_relaxed);
    s_trace_ns.store(t, std::memory_order_relaxed);
    const int on = lock && lock[0] == '1';
    s_on.store(on, std::memory_order_release);
    if (on)
        fprintf(stderr, "  [KERNEL] guest CPU lock on: one guest thread runs guest code at a time, %lu ms quantum\n",
                (unsigned long)(q / 1000000ull));
}

void init_once(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s_cv, &attr);
    pthread_condattr_destroy(&attr);
    if (!s_config_read.exchange(1))
        read_config();
    s_config_read.store(2, std::memory_order_release);
}

int lock_on(void)
{
    if (s_config_read.load(std::memory_order_acquire) != 2)
        pthread_once(&s_once, init_once);
    return s_on.load(std::memory_order_acquire);
}

// Takes the CPU when it is in state `from`.
bool try_take(int from)
{
    return s_state.load(std::memory_order_relaxed) == from &&
           s_state.compare_exchange_strong(from, CPU_HELD, std::memory_order_acquire, std::memory_order_relaxed);
}

// A soft-released CPU taken back by its holder before anybody else got in:
// the turn goes on. Lock-free.
bool take_back(void)
{
    if (!t_turn_open || !try_take(CPU_FREE))
        return false;
    s_owner_tid.store(self_tid(), std::memory_order_relaxed);
    t_held = 1;
    return true;
}

int blocks_dpcs(void) { return xbox_IrqlThisThreadBlocksDpcs ? xbox_IrqlThisThreadBlocksDpcs() : 0; }

void raise_max(std::atomic<uint32_t> &slot, uint32_t value)
{
    uint32_t cur = slot.load(std::memory_order_relaxed);
    while (value > cur && !slot.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

uint32_t us_of(uint64_t ns) { return ns / 1000ull > UINT32_MAX ? UINT32_MAX : (uint32_t)(ns / 1000ull); }

// Closes the thread's open turn at time end.
void turn_end(uint64_t end, int kind, uint32_t where)
{
    if (!t_turn_open)
        return;
    t_turn_open = 0;
    const uint32_t earlier = s_turns.fetch_add(1, std::memory_order_relaxed);
    const uint64_t ns = end > t_turn_ns ? end - t_turn_ns : 0;
    const uint32_t us = us_of(ns);
    uint32_t cur = s_max_turn_us.load(std::memory_order_relaxed);
    // The first turn of a period names its place even when it lasted less than a microsecond.
    while (us > cur || (earlier == 0 && us == cur)) {
        if (s_max_turn_us.compare_exchange_weak(cur, us, std::memory_order_relaxed)) {
            s_max_turn_kind.store((uint32_t)kind, std::memory_order_relaxed);
            s_max_turn_where.store(where, std::memory_order_relaxed);
            break;
        }
    }
    const uint64_t trace = s_trace_ns.load(std::memory_order_relaxed);
    if (!trace || ns < trace)
        return;
    const uint32_t line = s_trace_lines.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t now = plat_time_now_ns();
    if (line > TRACE_FREE_LINES && now - s_trace_last_ns.load(std::memory_order_relaxed) < TRACE_GAP_NS)
        return;
    s_trace_last_ns.store(now, std::memory_order_relaxed);
    char place[48];
    xbox_GuestCpuPlaceText(kind, where, place, sizeof place);
    fprintf(stderr, "  [GUEST] cpu held %.2f ms by tid %lu, released at %s\n", (double)ns / 1e6,
            (unsigned long)self_tid(), place);
}

void acquire(int urgent)
{
    const uint32_t tid = self_tid();
    const uint64_t found_taken_ns = t_turn_open && !t_soft_ns ? plat_time_now_ns() : 0;
    int waited = 0;
    uint64_t wait_ns = 0;
    pthread_mutex_lock(&s_lock);
    if ((urgent || s_waiting == 0) && try_take(CPU_FREE)) {
        // taken at once
    } else {
        const uint32_t ticket = s_next_ticket++;
        s_waiting++;
        const uint64_t start = plat_time_now_ns();
        if (urgent && s_state.load(std::memory_order_relaxed) == CPU_HELD)
            g_xbox_guest_cpu_preempt.store(1, std::memory_order_relaxed);
        // The ticket at the head takes a free CPU, granted or not.
        auto served = [&] { return s_head == ticket && (try_take(CPU_FREE) || try_take(CPU_GRANTED)); };
        while (!served()) {
            const uint64_t deadline = plat_time_now_ns() + SLICE_NS;
            timespec ts;
            ts.tv_sec = (time_t)(deadline / 1000000000ull);
            ts.tv_nsec = (long)(deadline % 1000000000ull);
            pthread_cond_timedwait(&s_cv, &s_lock, &ts);
            if (served())
                break;  // no request on behalf of a wait that is over
            if (!g_xbox_guest_cpu_preempt.load(std::memory_order_relaxed) &&
                (urgent || plat_time_now_ns() - start >= s_quantum_ns.load(std::memory_order_relaxed)))
                g_xbox_guest_cpu_preempt.store(1, std::memory_order_relaxed);
        }
        s_waiting--;
        s_head = ticket + 1;
        waited = 1;
        wait_ns = plat_time_now_ns() - start;
    }
    s_owner_tid.store(tid, std::memory_order_relaxed);
    pthread_mutex_unlock(&s_lock);
    t_held = 1;
    if (waited) {
        s_waits.fetch_add(1, std::memory_order_relaxed);
        raise_max(s_max_wait_us, us_of(wait_ns));
        if (t_turn_open) {
            s_switches.fetch_add(1, std::memory_order_relaxed);
            turn_end(t_soft_ns ? t_soft_ns : found_taken_ns, t_soft_kind, t_soft_where);
        }
        t_turn_open = 1;
        t_turn_ns = plat_time_now_ns();
    } else if (!t_turn_open) {
        t_turn_open = 1;
        t_turn_ns = plat_time_now_ns();
    }
}

void hand_off(int kind, uint32_t where)
{
    t_held = 0;
    turn_end(plat_time_now_ns(), kind, where);
    pthread_mutex_lock(&s_lock);
    g_xbox_guest_cpu_preempt.store(0, std::memory_order_relaxed);
    s_owner_tid.store(0, std::memory_order_relaxed);
    if (s_waiting) {
        s_state.store(CPU_GRANTED, std::memory_order_release);
        pthread_cond_broadcast(&s_cv);
    } else {
        s_state.store(CPU_FREE, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_lock);
}

// The turn stays open. The time of the release is read only when somebody
// waits, since only then can another thread get in before this one is back;
// a thread that came along without a ticket in the meantime ends the turn at
// the time this one found its CPU taken (see acquire).
void soft_release(int kind, uint32_t where, int wake)
{
    t_held = 0;
    s_releases.fetch_add(1, std::memory_order_relaxed);
    const int waiting = s_waiting.load(std::memory_order_relaxed);
    t_soft_ns = waiting ? plat_time_now_ns() : 0;
    t_soft_kind = kind;
    t_soft_where = where;
    s_owner_tid.store(0, std::memory_order_relaxed);
    s_state.store(CPU_FREE, std::memory_order_release);
    if (wake && waiting) {
        pthread_mutex_lock(&s_lock);
        if (s_waiting)
            pthread_cond_broadcast(&s_cv);
        pthread_mutex_unlock(&s_lock);
    }
}

uint32_t take(std::atomic<uint32_t> &v, int reset)
{
    return reset ? v.exchange(0, std::memory_order_relaxed) : v.load(std::memory_order_relaxed);
}

} // namespace

int xbox_GuestCpuOn(void) { return lock_on(); }

void xbox_GuestCpuReloadConfig(void)
{
    int unread = 0;
    s_config_read.compare_exchange_strong(unread, 1);  // the first use reads nothing more
    pthread_once(&s_once, init_once);
    read_config();
}

void xbox_GuestCpuConfigGet(uint64_t *quantum_ns, uint64_t *trace_ns)
{
    pthread_once(&s_once, init_once);
    if (quantum_ns)
        *quantum_ns = s_quantum_ns.load(std::memory_order_relaxed);
    if (trace_ns)
        *trace_ns = s_trace_ns.load(std::memory_order_relaxed);
}

void xbox_GuestCpuJoin(void)
{
    t_guest = 1;
    if (lock_on() && !t_held)
        acquire(0);
}

void xbox_GuestCpuPart(void)
{
    if (t_held)
        hand_off(GUEST_CPU_THREAD_END, 0);
    t_guest = 0;
}

int xbox_GuestCpuRelease(int kind, uint32_t ordinal)
{
    if (!t_held)
        return 0;
    if (kind != GUEST_CPU_AT_ORDINAL) {
        soft_release(kind, ordinal, 0);
        return 1;
    }
    if (ordinal == ORDINAL_TERMINATE) {
        hand_off(GUEST_CPU_THREAD_END, ORDINAL_TERMINATE);
        return 1;
    }
    if (ordinal == ORDINAL_YIELD) {
        hand_off(GUEST_CPU_AT_ORDINAL, ordinal);
        return 1;
    }
    // s_waiting is read without the lock: a stale answer costs at most one turn.
    const int waiting = s_waiting.load(std::memory_order_relaxed);
    if (waiting && !blocks_dpcs() &&
        (g_xbox_guest_cpu_preempt.load(std::memory_order_relaxed) ||
         plat_time_now_ns() - t_turn_ns >= s_quantum_ns.load(std::memory_order_relaxed))) {
        hand_off(GUEST_CPU_AT_ORDINAL, ordinal);
        return 1;
    }
    soft_release(GUEST_CPU_AT_ORDINAL, ordinal, may_block(ordinal));
    return 1;
}

void xbox_GuestCpuAcquire(void)
{
    if (!t_held && lock_on() && !take_back())
        acquire(1);
}

int xbox_GuestCpuEnterCallback(void)
{
    if (!t_guest || t_held || !lock_on())
        return 0;
    acquire(1);
    return 1;
}

void xbox_GuestCpuLeaveCallback(int flag)
{
    if (flag && t_held)
        soft_release(GUEST_CPU_CALLBACK_END, 0, 0);
}

void xbox_GuestCpuBlocked(void)
{
    if (!t_guest || t_held || !lock_on())
        return;
    pthread_mutex_lock(&s_lock);
    if (s_state.load(std::memory_order_relaxed) != CPU_HELD && s_waiting)
        pthread_cond_broadcast(&s_cv);
    pthread_mutex_unlock(&s_lock);
}

void xbox_GuestCpuPreempt(uint32_t where)
{
    if (!t_held)
        return;
    if (!s_waiting.load(std::memory_order_relaxed) || blocks_dpcs()) {
        g_xbox_guest_cpu_preempt.store(0, std::memory_order_relaxed);
        return;
    }
    s_preempts.fetch_add(1, std::memory_order_relaxed);
    hand_off(GUEST_CPU_BACK_EDGE, where);
    acquire(0);
}

int xbox_GuestCpuHeld(void) { return t_held; }

int xbox_GuestCpuIsGuestThread(void) { return t_guest; }

uint32_t xbox_GuestCpuOwner(void) { return s_owner_tid.load(std::memory_order_relaxed); }

int xbox_GuestCpuWaiting(void)
{
    if (!lock_on())
        return 0;
    pthread_mutex_lock(&s_lock);
    const int n = s_waiting.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&s_lock);
    return n;
}

void xbox_GuestCpuStatsGet(guest_cpu_stats *out, int reset)
{
    if (!out)
        return;
    out->turns = take(s_turns, reset);
    out->releases = take(s_releases, reset);
    out->switches = take(s_switches, reset);
    out->waits = take(s_waits, reset);
    out->preempts = take(s_preempts, reset);
    out->max_turn_us = take(s_max_turn_us, reset);
    out->max_wait_us = take(s_max_wait_us, reset);
    out->max_turn_kind = take(s_max_turn_kind, reset);
    out->max_turn_where = take(s_max_turn_where, reset);
}

void xbox_GuestCpuPlaceText(int kind, uint32_t where, char *out, unsigned cap)
{
    if (!out || !cap)
        return;
    switch (kind) {
    case GUEST_CPU_AT_ORDINAL:
        snprintf(out, cap, "ordinal %u", where);
        break;
    case GUEST_CPU_CALLBACK_END:
        snprintf(out, cap, "callback end");
        break;
    case GUEST_CPU_BACK_EDGE:
        snprintf(out, cap, "back edge 0x%08X", where);
        break;
    case GUEST_CPU_THREAD_END:
        snprintf(out, cap, "thread end");
        break;
    default:
        snprintf(out, cap, "?");
        break;
    }
}

void xbox_GuestCpuReport(void)
{
    if (!lock_on())
        return;
    guest_cpu_stats st;
    xbox_GuestCpuStatsGet(&st, 1);
    if (!st.turns && !st.releases)
        return;
    char place[48];
    xbox_GuestCpuPlaceText((int)st.max_turn_kind, st.max_turn_where, place, sizeof place);
    fprintf(stderr,
            "  [GUEST] cpu: turns %ld (preempts %ld), kernel calls %ld of which switched %ld, waits %ld; longest turn "
            "%.2f ms (%s), longest wait %.2f ms\n",
            (long)st.turns, (long)st.preempts, (long)st.releases, (long)st.switches, (long)st.waits,
            st.max_turn_us / 1000.0, place, st.max_wait_us / 1000.0);
}

void guest_cpu_join(void) { xbox_GuestCpuJoin(); }

void guest_cpu_part(void) { xbox_GuestCpuPart(); }

void kernel_cpu_lock_hooks(kernel_dispatch_hooks *hooks)
{
    if (!hooks)
        return;
    hooks->cpu_join = xbox_GuestCpuJoin;
    hooks->cpu_release = xbox_GuestCpuRelease;
    // A thread holds the CPU only while the state word says held (0): while
    // it says otherwise, the release answers 0 at once.
    hooks->cpu_all_free = &s_state;
    hooks->cpu_acquire = xbox_GuestCpuAcquire;
}
