// IRQL, interrupts and the one-processor dispatch gate (see kernel_irq.h).
#include "kernel/kernel_irq.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "guest/guest_activity.h"
#include "guest/host_time.h"
#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_thread.h"
#include "kernel/kernel_timer.h"
#include "platform/plat_thread.h"
#include "platform/plat_vmem.h"

namespace {

enum : uint32_t {
    IRQL_GUEST_BYTE = 0x24,  // IRQL byte of the per-processor block at the fs base
    // Each size here is a hard limit: a thread that finds no free slot goes unrecorded, a wake
    // that finds no room is sent by its caller at once, and log lines past their limit are dropped
    // while the counters behind them go on.
    HOLDER_SLOTS = 8,
    WAKE_SLOTS = 16,
    TRACE_LINES = 20,
    MISUSE_LINES = 20,
    UNGATED_LINES = 20,
};

const char *const k_line_names[IRQ_LINE_COUNT] = {"vblank", "apu", "ohci"};

// ---- Configuration -------------------------------------------------------------------------------

struct irq_config {
    // Stored already combined into safe_points and dpc_on_raise, so code that tests one of those
    // two need not test the gate as well.
    int gate;
    int safe_points;
    int force;
    uint64_t wait_limit_ns;
    int dpc_on_raise;
    int wake_defer;
    int trace;
};

irq_config s_cfg;
// Set with release order after s_cfg is filled, so a thread that loads 1 with acquire order also
// sees the complete configuration.
std::atomic<int> s_cfg_read{0};
pthread_mutex_t s_cfg_mutex = PTHREAD_MUTEX_INITIALIZER;

// A switch that is on when set, non-empty and its integer value is not 0.
int env_int_on(const char *v) { return v && v[0] && strtol(v, nullptr, 10) != 0; }

// The caller must hold s_cfg_mutex. The gate is off unless asked for; with it on, safe points and
// DPCs on raise default to on and go off when their variable parses to 0, which "0" and "off" both
// do.
void config_read_locked(void)
{
    const char *gate = getenv("RECOMP_DISPATCH_GATE");
    const char *safe = getenv("RECOMP_IRQ_SAFE_POINTS");
    const char *force = getenv("RECOMP_IRQ_SAFE_FORCE");
    const char *ms = getenv("RECOMP_IRQ_SAFE_MS");
    const char *raise = getenv("RECOMP_DPC_ON_RAISE");
    const char *defer = getenv("RECOMP_DPC_WAKE_DEFER");
    irq_config c{};
    c.gate = env_int_on(gate);
    c.safe_points = c.gate && (!safe || !safe[0] || strtol(safe, nullptr, 10) != 0);
    // This switch looks at the first character alone and does not parse a number, so "off" counts
    // as on and "01" as off.
    c.force = force && force[0] && force[0] != '0';
    long long limit = 250;
    if (ms && ms[0]) {
        char *end = nullptr;
        // Base 0 also accepts hexadecimal, so "0x64" means 100 ms. Text without digits and
        // negative numbers keep the default of 250 ms, while 0 is accepted and means no wait at
        // all.
        const long long v = strtoll(ms, &end, 0);
        if (end != ms && v >= 0)
            limit = v;
    }
    c.wait_limit_ns = (uint64_t)limit * 1000000ull;
    c.dpc_on_raise = c.gate && (!raise || !raise[0] || strtol(raise, nullptr, 10) != 0);
    c.wake_defer = !(defer && defer[0] == '0');
    c.trace = getenv("RECOMP_IRQL_TRACE") != nullptr;
    s_cfg = c;
    if (c.gate) {
        fprintf(stderr, "  [IRQ] one-CPU DISPATCH gate on (RECOMP_DISPATCH_GATE), DPCs on raise %s\n",
                c.dpc_on_raise ? "on" : "off");
        const char *second = c.force ? ", RECOMP_IRQ_SAFE_FORCE=1: delivered beside the holder past RECOMP_IRQ_SAFE_MS" : "";
        if (!c.safe_points)
            fprintf(stderr, "  [IRQ] safe points %s%s\n",
                    "off (RECOMP_IRQ_SAFE_POINTS=0: interrupts run beside the gate holder after a hold-off)", second);
        else if (c.force)
            fprintf(stderr, "  [IRQ] safe points %s%s\n", "on", second);
    }
}

inline const irq_config &cfg(void)
{
    // After the first call this costs one atomic load. The second test under the mutex is needed
    // because another thread may have read the configuration while this one waited for the lock.
    if (!s_cfg_read.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&s_cfg_mutex);
        if (!s_cfg_read.load(std::memory_order_relaxed)) {
            config_read_locked();
            s_cfg_read.store(1, std::memory_order_release);
        }
        pthread_mutex_unlock(&s_cfg_mutex);
    }
    return s_cfg;
}

// ---- Per-thread state ----------------------------------------------------------------------------

thread_local uint8_t t_irql;              // g_current_irql
// Set while this thread is included in g_irql_raised_count. With the gate on, this flag and not
// the old level decides whether a transition counts, so a level that was set without counting
// cannot unbalance the total later.
thread_local int t_irql_counted;
thread_local int t_dispatch_gate_held;    // held because of the IRQL
// Number of nested entries by the owner. The mutex itself is taken on the step from 0 to 1 and
// given back on the step from 1 to 0.
thread_local long t_gate_depth;
// Set by gate_leave_raw when it frees the gate and cleared by release_point. The delay lets the
// leaving code store its new IRQL first, because release_point refuses to work above DISPATCH.
thread_local int t_release_due;
thread_local int t_guest_thread;
thread_local int t_in_isr;
thread_local int t_in_dpc;
// Entries 0 to t_wake_n - 1 of the three arrays below belong together. They are filled at DISPATCH
// or above and sent by flush_wakes once the thread is below it.
thread_local uint32_t t_wake_n;
thread_local plat_handle t_wake_h[WAKE_SLOTS];
thread_local xbox_wake_fn t_wake_fn[WAKE_SLOTS];
thread_local uint32_t t_wake_arg[WAKE_SLOTS];
// Cached on first use; 0 means not asked yet.
thread_local uint32_t t_tid;

inline uint32_t self_tid(void)
{
    if (!t_tid)
        t_tid = (uint32_t)plat_thread_current_id();
    return t_tid;
}

// ---- Process-wide state --------------------------------------------------------------------------

pthread_mutex_t s_gate_mutex = PTHREAD_MUTEX_INITIALIZER;
// Thread id of the gate's owner, 0 when free. A thread stores and clears just its own id, so
// comparing with its own id is reliable even with a relaxed load; another thread's id may be out
// of date as soon as it is read.
std::atomic<uint32_t> s_gate_owner{0};

// Bit n stands for line n, so 5 means vblank and ohci wait. Whoever clears a bit with an atomic
// exchange or fetch_and owns that delivery, which keeps one post from being run by both the holder
// and the poster.
std::atomic<uint32_t> s_irq_pending{0};
// Time of the post that made the line pending. Further posts while the bit is set do not move it,
// so it marks the start of the pending period; delivery leaves it in place.
std::atomic<uint64_t> s_irq_post_ns[IRQ_LINE_COUNT];
std::atomic<xbox_irq_routine> s_irq_run[IRQ_LINE_COUNT];
std::atomic<void (*)(uint32_t)> s_irq_post_hook{nullptr};
std::atomic<void (*)(void)> s_irq_release_hook{nullptr};
std::atomic<uint64_t> s_wait_log_ns{0};

// Number of threads counted at DISPATCH or above, over the whole process.
std::atomic<int> g_irql_raised_count{0};
std::atomic<uint32_t> s_transitions{0};
std::atomic<uint32_t> s_trace_lines{0};
std::atomic<uint32_t> s_misuse_lines{0};
std::atomic<uint32_t> s_ungated_lines[IRQ_LINE_COUNT];
std::atomic<int> s_no_stack_logged{0};

struct irql_holder {
    std::atomic<uint32_t> tid;
    const void *host_ret;
    uint32_t guest_ret;
    uint32_t guest_esp;
};
// Used for diagnostics alone: the wait line and xbox_IrqlDumpHolders read it, and no gate decision
// depends on it. A slot with tid 0 is free.
irql_holder s_holders[HOLDER_SLOTS];

// Counters with three lines are indexed by base plus line number. The array ends before
// IRQ_STAT_REFUSED, whose value is kept in s_irq_points_refused and joined to the others in
// xbox_IrqStatsGet.
std::atomic<uint32_t> s_irq[IRQ_STAT_REFUSED];
std::atomic<uint32_t> s_irq_points_refused{0};

// Interrupt objects connected per vector, and a lock per vector held while the
// vector's guest routine runs (so that a disconnect can wait for a routine in
// progress, and KeSynchronizeExecution runs apart from the routine).
std::atomic<uint32_t> g_connected_isr[IRQ_VECTOR_COUNT];
pthread_mutex_t s_isr_lock[IRQ_VECTOR_COUNT];
pthread_once_t s_isr_lock_once = PTHREAD_ONCE_INIT;

// Recursive, because a guest interrupt routine runs with its vector's lock held and may itself
// call KeSynchronizeExecution or KeDisconnectInterrupt for the same vector. A plain mutex would
// block the thread on itself there.
void isr_locks_init(void)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    for (auto &m : s_isr_lock)
        pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
}

// The vector is not checked here; callers must have compared it with IRQ_VECTOR_COUNT.
pthread_mutex_t *isr_lock(uint32_t vector)
{
    pthread_once(&s_isr_lock_once, isr_locks_init);
    return &s_isr_lock[vector];
}

void stat_add(uint32_t index) { s_irq[index].fetch_add(1, std::memory_order_relaxed); }

void stat_max(uint32_t index, uint32_t value)
{
    uint32_t cur = s_irq[index].load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends either with this value stored or with
    // another thread's value that is at least as large.
    while (value > cur && !s_irq[index].compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

// Raises the line's longest wait to the time since its post.
void note_wait(int line)
{
    const uint64_t posted = s_irq_post_ns[line].load(std::memory_order_relaxed);
    const uint64_t now = xbox_HostNowNs();
    if (posted && now > posted) {
        const uint64_t us = (now - posted) / 1000u;
        stat_max(IRQ_STAT_LONGEST_WAIT_US + (uint32_t)line, us > UINT32_MAX ? UINT32_MAX : (uint32_t)us);
    }
}

// ---- The gate itself -----------------------------------------------------------------------------

int gate_try_raw(void)
{
    const uint32_t me = self_tid();
    if (s_gate_owner.load(std::memory_order_relaxed) == me) {
        ++t_gate_depth;
        return 1;
    }
    // The mutex is not recursive, so an owner must be recognised before this point; trylock would
    // tell it that its own gate is busy.
    if (pthread_mutex_trylock(&s_gate_mutex) != 0)
        return 0;
    t_gate_depth = 1;
    s_gate_owner.exchange(me, std::memory_order_acq_rel);
    return 1;
}

// Waits until the gate is free, unlike gate_try_raw. A nested entry just deepens the count, since
// locking again would leave the thread waiting for itself.
void gate_enter_raw(void)
{
    const uint32_t me = self_tid();
    if (s_gate_owner.load(std::memory_order_relaxed) == me) {
        ++t_gate_depth;
        return;
    }
    pthread_mutex_lock(&s_gate_mutex);
    t_gate_depth = 1;
    s_gate_owner.exchange(me, std::memory_order_acq_rel);
}

// Lowers the depth; at 0 frees the gate and marks a release point due. 1 when freed.
int gate_leave_raw(void)
{
    if (t_gate_depth <= 0 || s_gate_owner.load(std::memory_order_relaxed) != self_tid())
        return 0;  // not ours: nothing to leave
    if (--t_gate_depth > 0)
        return 0;
    // The owner is cleared before the unlock. The other way round, a new owner could store its id
    // in between and have it wiped out here.
    s_gate_owner.exchange(0, std::memory_order_acq_rel);
    pthread_mutex_unlock(&s_gate_mutex);
    // Lines posted while the gate was held may still be waiting. They are not run here, since the
    // caller may be in the middle of an IRQL change; set_irql or xbox_DispatchGateLeave acts on
    // this flag.
    t_release_due = 1;
    return 1;
}

int holds_gate(void) { return t_gate_depth > 0 && s_gate_owner.load(std::memory_order_relaxed) == self_tid(); }

// ---- Deferred wakes and DPCs on raise ------------------------------------------------------------

void flush_wakes(void)
{
    // Does nothing while the thread is still at DISPATCH or above, so callers can use it after an
    // IRQL change in either direction.
    if (t_irql >= IRQL_DISPATCH || !t_wake_n)
        return;
    const uint32_t n = t_wake_n;
    // Cleared before the first wake goes out, so that a wake function which changes the IRQL and
    // comes back here does not send the same entries a second time.
    t_wake_n = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (t_wake_fn[i])
            t_wake_fn[i](t_wake_h[i], t_wake_arg[i]);
        else
            plat_event_set(t_wake_h[i]);
        t_wake_h[i] = 0;
        t_wake_fn[i] = nullptr;
    }
}

// DPCs run on guest threads, and not from within a DPC or an interrupt routine, so the drain never
// nests on one thread.
int dpcs_allowed_here(void) { return cfg().dpc_on_raise && t_guest_thread && !t_in_dpc && !t_in_isr; }

// Runs queued DPCs on this thread, with its guest register record kept.
void run_dpcs_here(void)
{
    if (!dpcs_allowed_here() || !xbox_DpcPending())
        return;
    const guest_regs saved = g_regs;
    // A DPC routine may raise and lower the IRQL itself, which leads back to run_dpcs_here; this
    // flag makes that inner call return at once.
    t_in_dpc = 1;
    xbox_DpcDrainHere();
    t_in_dpc = 0;
    g_regs = saved;
}

// ---- Pending lines -------------------------------------------------------------------------------

// Runs one line's routine on this thread (the gate holder). 0 when it cannot run.
int run_line_on_holder(int line)
{
    const xbox_irq_routine routine = s_irq_run[line].load(std::memory_order_acquire);
    // A line without a handler counts as done. Reporting failure would put its bit back and block
    // the lines after it.
    if (!routine)
        return 1;
    note_wait(line);
    if (!xbox_IrqRunOnWorkerStack(routine)) {
        if (!s_no_stack_logged.exchange(1))
            fprintf(stderr, "  [IRQ] no worker stack for the %s interrupt on the holder; it stays pending\n",
                    k_line_names[line]);
        return 0;
    }
    stat_add(IRQ_STAT_RUN_ON_HOLDER + (uint32_t)line);
    return 1;
}

// Runs every pending line, in the order 0, 1, 2, until none is pending. 0 when
// a line could not run (it and the lines after it stay pending).
int run_pending_lines(void)
{
    for (;;) {
        // The whole mask is taken in one step. A line posted while the routines run sets its bit
        // again and is found by the next pass.
        const uint32_t mask = s_irq_pending.exchange(0, std::memory_order_acq_rel);
        if (!mask)
            return 1;
        for (int line = 0; line < IRQ_LINE_COUNT; line++) {
            if (!(mask & (1u << line)))
                continue;
            if (!run_line_on_holder(line)) {
                s_irq_pending.fetch_or(mask & ~((1u << line) - 1u), std::memory_order_acq_rel);
                s_irq_points_refused.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
        }
    }
}

// A release point: with work waiting (lines, or DPCs this thread may run),
// takes the free gate, does the work and leaves again.
void release_point(void)
{
    for (;;) {
        // Cleared before looking for work, so that after gate_leave_raw the flag tells whether
        // this round really freed the gate. If it did, a poster may have found the gate busy
        // during the round and left its line pending, and the loop looks again.
        t_release_due = 0;
        const int lines = s_irq_pending.load(std::memory_order_acquire) != 0;
        const int dpcs = dpcs_allowed_here() && xbox_DpcPending();
        if ((!lines && !dpcs) || t_in_isr || t_irql > IRQL_DISPATCH)
            return;
        if (!gate_try_raw())
            return;  // the holder will see the work at its own safe point
        // DPCs wait until the interrupt lines are done, and are skipped when a line could not run.
        if (run_pending_lines())
            run_dpcs_here();
        gate_leave_raw();
        // Not set when the gate was already held on entry: the leave then just lowered the depth,
        // and the outer leave has its own release point.
        if (!t_release_due)
            return;
    }
}

// Delivers waiting lines on the thread that holds the gate. With nothing pending, or on another
// thread, it returns without counting anything; a refusal is counted when the holder has work
// waiting but is inside an interrupt routine or above DISPATCH.
void safe_point(void)
{
    if (!s_irq_pending.load(std::memory_order_acquire) || !holds_gate())
        return;
    if (t_in_isr || t_irql > IRQL_DISPATCH) {
        s_irq_points_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    run_pending_lines();
}

// ---- IRQL transitions ----------------------------------------------------------------------------

void holder_take(const void *host_ret)
{
    const uint32_t me = self_tid();
    for (auto &h : s_holders) {
        // Reset for each slot, because a failed exchange overwrites it with the id of the thread
        // that has the slot.
        uint32_t free_id = 0;
        if (h.tid.compare_exchange_strong(free_id, me, std::memory_order_acq_rel)) {
            h.host_ret = host_ret;
            const uint32_t esp = g_regs.esp;
            h.guest_esp = esp;
            // The word at the guest stack pointer is taken as the guest return address. It is read
            // just when that memory is readable, since a raise can also come with no usable guest
            // stack.
            h.guest_ret = g_xbox_mem_offset && esp && recomp_guest_readable(esp, 4) ? kernel_rd32(esp) : 0;
            return;
        }
    }
}

void holder_free(void)
{
    const uint32_t me = self_tid();
    for (auto &h : s_holders) {
        uint32_t id = me;
        if (h.tid.compare_exchange_strong(id, 0, std::memory_order_acq_rel))
            return;
    }
}

void trace_transition(const char *what, int old_irql, int new_irql)
{
    if (!cfg().trace || s_trace_lines.fetch_add(1, std::memory_order_relaxed) >= TRACE_LINES)
        return;
    fprintf(stderr, "  [IRQL] tid %lu %s %d->%d depth=%ld\n", (unsigned long)self_tid(), what, old_irql, new_irql,
            (long)g_irql_raised_count.load(std::memory_order_relaxed));
}

// Keeps the count, the gate and the holder record in step with a crossing of DISPATCH, and must
// run before set_irql stores the new level. A counted thread that moves between DISPATCH and a
// higher level changes nothing here, so nested raises take the gate once. With ask_gate 0 the
// raise is counted without taking the gate.
void transition(uint8_t old_irql, uint8_t new_irql, int ask_gate, const void *host_ret)
{
    const irq_config &c = cfg();
    // With the gate off the old level itself tells whether the thread was counted.
    const int counted = c.gate ? t_irql_counted : old_irql >= IRQL_DISPATCH;
    if (new_irql >= IRQL_DISPATCH && !counted) {
        t_irql_counted = 1;
        if (ask_gate && c.gate) {
            // The gate comes before the count, so a thread still waiting for it does not yet
            // appear as raised.
            gate_enter_raw();
            t_dispatch_gate_held = 1;
        }
        g_irql_raised_count.fetch_add(1, std::memory_order_acq_rel);
        s_transitions.fetch_add(1, std::memory_order_relaxed);
        holder_take(host_ret);
        trace_transition("raise", old_irql, new_irql);
    } else if (new_irql < IRQL_DISPATCH && counted) {
        // t_irql still has the old level. Coming from DISPATCH, the waiting lines run now with the
        // gate held; coming from higher up, the point is refused and the lines are left for the
        // release point that set_irql runs after the gate is freed.
        if (t_dispatch_gate_held)
            safe_point();
        t_irql_counted = 0;
        g_irql_raised_count.fetch_sub(1, std::memory_order_acq_rel);
        s_transitions.fetch_add(1, std::memory_order_relaxed);
        holder_free();
        if (t_dispatch_gate_held) {
            t_dispatch_gate_held = 0;
            // The hook runs while this thread still holds the gate, but after the count has been
            // lowered.
            if (void (*hook)(void) = s_irq_release_hook.load(std::memory_order_acquire))
                hook();
            gate_leave_raw();
        }
        trace_transition("lower", old_irql, new_irql);
    }
}

// Sets and publishes the IRQL; then a due release point runs.
void set_irql(uint8_t irql)
{
    t_irql = irql;
    const uint32_t fs = g_regs.fs_base;
    // The sum is made in 64 bits so that it cannot wrap: an fs base of 0xFFFFFFE0 gives
    // 0x100000004 and is left alone, where 32 bits would give address 4.
    if (fs && g_xbox_mem_offset && (uint64_t)fs + IRQL_GUEST_BYTE < 0x100000000ull)
        __atomic_store_n(kernel_host(fs + IRQL_GUEST_BYTE), irql, __ATOMIC_RELAXED);
    // Placed after the store because release_point looks at t_irql. A thread leaving device level
    // would otherwise be turned away.
    if (t_release_due)
        release_point();
}

void safe_point_hook(void) { safe_point(); }

void print_wait_line(uint64_t now, uint64_t oldest, uint32_t pending)
{
    char text[512];
    size_t n = 0;
    // snprintf returns the length it wanted, so n can pass the buffer size. With n at 500 and 30
    // more characters n becomes 530; later calls then add nothing, and the clamp before printing
    // brings n back to 511.
    auto put = [&](const char *fmt, auto... args) {
        if (n < sizeof text) {
            const int w = snprintf(text + n, sizeof text - n, fmt, args...);
            if (w > 0)
                n += (size_t)w;
        }
    };
    char names[32] = "";
    for (int line = 0; line < IRQ_LINE_COUNT; line++) {
        if (pending & (1u << line)) {
            if (names[0])
                strcat(names, ",");
            strcat(names, k_line_names[line]);
        }
    }
    const uint32_t owner = s_gate_owner.load(std::memory_order_relaxed);
    put("  [IRQ] wait: %s pending %.0f ms; gate holder tid %lu has reached no safe point (%ld refused)", names,
        (double)(now - oldest) / 1e6, (unsigned long)owner, (long)s_irq_points_refused.load(std::memory_order_relaxed));
    // An owner that took the gate without raising its IRQL has no slot, and the line then goes
    // without a raise address.
    for (auto &h : s_holders)
        if (owner && h.tid.load(std::memory_order_acquire) == owner)
            put(", raised from host %p, guest ret %08X", h.host_ret, h.guest_ret);
    put("%s", cfg().force ? "; RECOMP_IRQ_SAFE_FORCE delivers it" : "; a guest loop here makes no kernel call");
    if (n >= sizeof text)
        n = sizeof text - 1;
    fprintf(stderr, "%.*s\n", (int)n, text);
}

// Step 6 of a post that found the gate busy: the wait line, at most once per
// pending period and once a second.
void maybe_log_wait(uint64_t now)
{
    const uint32_t pending = s_irq_pending.load(std::memory_order_acquire);
    uint64_t oldest = 0;
    for (int line = 0; line < IRQ_LINE_COUNT; line++) {
        if (!(pending & (1u << line)))
            continue;
        const uint64_t t = s_irq_post_ns[line].load(std::memory_order_relaxed);
        if (t && (!oldest || t < oldest))
            oldest = t;
    }
    if (!oldest || now < oldest || now - oldest < cfg().wait_limit_ns)
        return;
    uint64_t last = s_wait_log_ns.load(std::memory_order_relaxed);
    // A last line at or after the oldest post belongs to this pending period. With a limit of 250
    // ms, a post at 1000 is logged at 1300 and not again; a new period from 2000 has passed the
    // limit at 2260 but must wait until 2300, one second after the last line.
    if ((last && last >= oldest) || (last && now - last < 1000000000ull))
        return;
    // Several posters can get this far together; the exchange lets one of them print.
    if (!s_wait_log_ns.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    stat_add(IRQ_STAT_WAIT_LOGS);
    print_wait_line(now, oldest, pending);
}

} // namespace

// ---- IRQL entry points ---------------------------------------------------------------------------

int xbox_IrqlCurrent(void) { return t_irql; }

// Returns the old level for the caller to restore. A level below the current one is warned about
// but applied, which is why flush_wakes is called even here; after a real raise to DISPATCH it
// does nothing.
uint8_t xbox_KfRaiseIrql(uint8_t new_irql)
{
    cfg();
    const uint8_t old = t_irql;
    if (new_irql < old)
        xbox_log(XBOX_LOG_WARN, "HAL", "KfRaiseIrql: attempt to lower IRQL from %d to %d (use KfLowerIrql)", old,
                 new_irql);
    transition(old, new_irql, 1, __builtin_return_address(0));
    set_irql(new_irql);
    flush_wakes();
    // With the level stored and the gate asked for, DPCs that were already queued run here, before
    // the caller goes on with its work at DISPATCH.
    if (old < IRQL_DISPATCH && new_irql >= IRQL_DISPATCH)
        run_dpcs_here();
    return old;
}

void xbox_KfLowerIrql(uint8_t new_irql)
{
    const irq_config &c = cfg();
    const uint8_t old = t_irql;
    if (new_irql > old) {
        if (s_misuse_lines.fetch_add(1, std::memory_order_relaxed) < MISUSE_LINES)
            fprintf(stderr, "  [IRQLBUG] tid %lu KfLowerIrql(%d) while at %d -- %s\n", (unsigned long)self_tid(),
                    new_irql, old,
                    c.gate ? "level set, not counted as a raise" : "counted as a raise, depth is now stuck");
        xbox_log(XBOX_LOG_WARN, "HAL", "KfLowerIrql: attempt to raise IRQL from %d to %d (use KfRaiseIrql)", old,
                 new_irql);
        // With the gate on, a wrong-way call sets the level and skips transition, so it neither
        // takes the gate nor enters the count. With the gate off it goes on below and is counted
        // like a raise.
        if (c.gate) {
            set_irql(new_irql);
            return;
        }
    }
    transition(old, new_irql, 1, __builtin_return_address(0));
    set_irql(new_irql);
    flush_wakes();
    // The thread stays counted and keeps the gate on this step, so no release point comes due.
    // Lines that were refused at the higher level get their chance here.
    if (old > IRQL_DISPATCH && new_irql == IRQL_DISPATCH)
        safe_point();
}

uint8_t xbox_KeRaiseIrqlToDpcLevel(void)
{
    cfg();
    const uint8_t old = t_irql;
    transition(old, IRQL_DISPATCH, 1, __builtin_return_address(0));
    set_irql(IRQL_DISPATCH);
    // No flush_wakes is needed before this, because the level has just been set to DISPATCH, where
    // wakes stay deferred.
    if (old < IRQL_DISPATCH)
        run_dpcs_here();
    return old;
}

// Returns the level to hand back to xbox_IrqlLeaveInterrupt; the two must be paired on the same
// thread.
uint8_t xbox_IrqlEnterInterrupt(uint8_t irql)
{
    cfg();
    const uint8_t prev = t_irql;
    if (irql != prev) {
        // Above DISPATCH the gate is not asked for. An interrupt routine may be running beside the
        // gate's holder on purpose, and waiting for the gate here would hold it back after all.
        transition(prev, irql, irql <= IRQL_DISPATCH, __builtin_return_address(0));
        set_irql(irql);
    }
    return prev;
}

void xbox_IrqlLeaveInterrupt(uint8_t irql)
{
    cfg();
    const uint8_t cur = t_irql;
    if (irql != cur) {
        transition(cur, irql, 1, __builtin_return_address(0));
        set_irql(irql);
    }
    // Wakes that the interrupt routine deferred go out here if the restored level is below
    // DISPATCH; otherwise they wait for a later lowering.
    flush_wakes();
}

// True when some thread in the process is counted as raised, not necessarily the caller.
int xbox_IrqlBlocksInterrupts(void) { return g_irql_raised_count.load(std::memory_order_acquire) > 0; }

int xbox_IrqlRaisedCount(void) { return g_irql_raised_count.load(std::memory_order_acquire); }

uint32_t xbox_IrqlTransitions(void) { return s_transitions.load(std::memory_order_relaxed); }

void xbox_IrqlDumpHolders(void)
{
    fprintf(stderr, "  [IRQLHOLD] depth=%d transitions=%d, raised threads:\n", xbox_IrqlRaisedCount(),
            (int)xbox_IrqlTransitions());
    for (auto &h : s_holders) {
        const uint32_t tid = h.tid.load(std::memory_order_acquire);
        if (tid)
            fprintf(stderr, "  [IRQLHOLD]   tid %lu raised from host %p, guest ret %08X (esp %08X)\n",
                    (unsigned long)tid, h.host_ret, h.guest_ret, h.guest_esp);
    }
}

int xbox_IrqlThisThreadBlocksDpcs(void) { return t_irql_counted || t_dispatch_gate_held || t_irql > IRQL_APC; }

// Returns 1 when the wake has been taken over and the caller must not send it. It returns 0,
// leaving the wake to the caller, when the level is below DISPATCH, deferral is switched off or
// the list is full.
int xbox_IrqlDeferWake(plat_handle event, xbox_wake_fn wake, uint32_t arg)
{
    if (t_irql < IRQL_DISPATCH || !cfg().wake_defer)
        return 0;
    // A second wake of the same event is merged into the first, whose function and argument are
    // kept.
    for (uint32_t i = 0; i < t_wake_n; i++)
        if (t_wake_h[i] == event)
            return 1;
    if (t_wake_n >= WAKE_SLOTS)
        return 0;
    t_wake_h[t_wake_n] = event;
    t_wake_fn[t_wake_n] = wake;
    t_wake_arg[t_wake_n] = arg;
    t_wake_n++;
    return 1;
}

void xbox_DpcMarkGuestThread(void) { t_guest_thread = 1; }

// ---- Configuration -------------------------------------------------------------------------------

int xbox_DispatchGateOn(void) { return cfg().gate; }
int xbox_IrqSafePointsOn(void) { return cfg().safe_points; }
int xbox_DpcOnRaise(void) { return cfg().dpc_on_raise; }

void xbox_IrqReloadConfig(void)
{
    pthread_mutex_lock(&s_cfg_mutex);
    config_read_locked();
    s_cfg_read.store(1, std::memory_order_release);
    pthread_mutex_unlock(&s_cfg_mutex);
}

// ---- Dispatch gate -------------------------------------------------------------------------------

int xbox_DispatchGateTryEnter(void)
{
    // With the gate off the entry counts as a success and the matching leave does nothing, so
    // callers can use the same pair of calls in both modes.
    if (!cfg().gate)
        return 1;
    return gate_try_raw();
}

void xbox_DispatchGateEnter(void)
{
    if (cfg().gate)
        gate_enter_raw();
}

void xbox_DispatchGateLeave(void)
{
    if (!cfg().gate || !holds_gate())
        return;
    // Lines waiting now are run while the gate is still held. One posted between this and the
    // leave is caught by the release point afterwards, since its poster found the gate busy.
    safe_point();
    gate_leave_raw();
    if (t_release_due)
        release_point();
}

uint32_t xbox_DispatchGateOwner(void) { return s_gate_owner.load(std::memory_order_acquire); }

// ---- Delivery ------------------------------------------------------------------------------------

void xbox_IrqSetHandler(uint32_t line, xbox_irq_routine routine)
{
    if (line < IRQ_LINE_COUNT)
        s_irq_run[line].store(routine, std::memory_order_release);
}

void xbox_IrqSetPostHook(void (*hook)(uint32_t line)) { s_irq_post_hook.store(hook, std::memory_order_release); }

void xbox_IrqSetReleaseHook(void (*hook)(void)) { s_irq_release_hook.store(hook, std::memory_order_release); }

int xbox_IrqPost(int line)
{
    // The result tells the caller what to do. 1: it now holds the gate, runs the routine itself
    // and then leaves the gate. 2: it runs the routine without the gate. 0: there is nothing to
    // run, as the line waits for the holder or has already been taken. A switched-off gate and a
    // line out of range give 2.
    const irq_config &c = cfg();
    if (!c.gate || line < 0 || line >= IRQ_LINE_COUNT)
        return 2;
    const uint32_t bit = 1u << line;
    if (gate_try_raw()) {
        // The run the caller is about to do also covers an older post of this line, so its bit is
        // taken away and the line is not delivered twice.
        if (c.safe_points && (s_irq_pending.fetch_and(~bit, std::memory_order_acq_rel) & bit))
            note_wait(line);
        return 1;
    }
    if (!c.safe_points)
        return 2;
    if (void (*hook)(uint32_t) = s_irq_post_hook.load(std::memory_order_acquire))
        hook((uint32_t)line);
    const uint64_t now = xbox_HostNowNs();
    // Read before the store below can replace it, because the forced delivery further down
    // compares against the start of the existing pending period.
    const uint64_t previous_post = s_irq_post_ns[line].load(std::memory_order_relaxed);
    const uint32_t before = s_irq_pending.fetch_or(bit, std::memory_order_acq_rel);
    if (!(before & bit)) {
        s_irq_post_ns[line].store(now, std::memory_order_relaxed);
        stat_add(IRQ_STAT_POSTED + (uint32_t)line);
    }
    // The holder may have left between the first try and the setting of the bit, without seeing
    // the line. Without this second try the line could then wait until some later post or safe
    // point.
    if (gate_try_raw()) {
        if (s_irq_pending.fetch_and(~bit, std::memory_order_acq_rel) & bit) {
            stat_add(IRQ_STAT_POSTER_RETRY + (uint32_t)line);
            note_wait(line);
            return 1;
        }
        // This leave goes through the public function so that other lines still waiting are
        // delivered on the way out.
        xbox_DispatchGateLeave();  // the holder ran it already
        return 0;
    }
    maybe_log_wait(now);
    // Needs the line to have been pending before this post. With a limit of 250 ms and a first
    // post at 0, a post at 200 leaves it waiting and one at 300 forces it.
    if (c.force && (before & bit) && previous_post && now > previous_post && now - previous_post >= c.wait_limit_ns) {
        // The holder may have taken the line in the meantime; the caller may run it just when the
        // bit was still there to clear.
        if (s_irq_pending.fetch_and(~bit, std::memory_order_acq_rel) & bit) {
            stat_add(IRQ_STAT_FORCED + (uint32_t)line);
            return 2;
        }
    }
    return 0;
}

void xbox_IrqNoteUngated(int line)
{
    // With no owner the routine runs beside nobody, so there is nothing to count. The owner may
    // change right after this load, which matters little for a statistic.
    const uint32_t owner = s_gate_owner.load(std::memory_order_acquire);
    if (!owner || line < 0 || line >= IRQ_LINE_COUNT)
        return;
    stat_add(IRQ_STAT_UNGATED + (uint32_t)line);
    if (s_ungated_lines[line].fetch_add(1, std::memory_order_relaxed) < UNGATED_LINES)
        fprintf(stderr, "  [IRQ] %s ISR runs ungated beside gate holder tid %lu (from tid %lu)\n", k_line_names[line],
                (unsigned long)owner, (unsigned long)self_tid());
}

void xbox_IrqSafePoint(void) { safe_point(); }

uint32_t xbox_IrqStatsGet(uint32_t out[IRQ_STAT_COUNT], int reset)
{
    // Each counter is read and cleared in one atomic step, so an increment from another thread
    // goes into this report or the next. The counters are not taken together, so related values
    // may differ slightly.
    for (uint32_t i = 0; i < IRQ_STAT_REFUSED; i++)
        out[i] = reset ? s_irq[i].exchange(0, std::memory_order_relaxed) : s_irq[i].load(std::memory_order_relaxed);
    out[IRQ_STAT_REFUSED] = reset ? s_irq_points_refused.exchange(0, std::memory_order_relaxed)
                                  : s_irq_points_refused.load(std::memory_order_relaxed);
    return out[IRQ_STAT_REFUSED];
}

void xbox_IrqReport(void)
{
    uint32_t s[IRQ_STAT_COUNT];
    // Reading also resets, so a report covers the time since the previous one, including calls
    // that printed nothing.
    xbox_IrqStatsGet(s, 1);
    const irq_config &c = cfg();
    if (c.safe_points) {
        uint32_t any = s[IRQ_STAT_WAIT_LOGS];
        // Stops before the longest waits. Together with the wait logs above, these counters decide
        // whether a line is printed; refused points alone do not cause one.
        for (uint32_t i = IRQ_STAT_POSTED; i < IRQ_STAT_LONGEST_WAIT_US; i++)
            any |= s[i];
        if (!any)
            return;
        // The plain indices follow the order of the statistics enumeration in groups of three, one
        // per line, and must change along with it. The longest waits are kept in microseconds, so
        // 1500 prints as 1.50 ms.
        fprintf(stderr,
                "  [IRQ] posted vbl/apu/ohci %ld/%ld/%ld, run on holder %ld/%ld/%ld, poster's retry %ld/%ld/%ld, "
                "forced %ld/%ld/%ld, ungated %ld/%ld/%ld, longest wait %.2f/%.2f/%.2f ms, wait logs %ld, refused %ld\n",
                (long)s[0], (long)s[1], (long)s[2], (long)s[3], (long)s[4], (long)s[5], (long)s[6], (long)s[7],
                (long)s[8], (long)s[9], (long)s[10], (long)s[11], (long)s[12], (long)s[13], (long)s[14],
                s[15] / 1000.0, s[16] / 1000.0, s[17] / 1000.0, (long)s[18], (long)s[19]);
    } else if (s[12] | s[13] | s[14]) {
        fprintf(stderr, "  [IRQ] ungated ISRs beside the gate holder vbl/apu/ohci %ld/%ld/%ld\n", (long)s[12],
                (long)s[13], (long)s[14]);
    }
}

// ---- Guest interrupt routines --------------------------------------------------------------------

uint32_t xbox_GetConnectedInterrupt(uint32_t vector)
{
    return vector < IRQ_VECTOR_COUNT ? g_connected_isr[vector].load(std::memory_order_seq_cst) : 0;
}

int xbox_IrqCallGuestIsr(uint32_t vector, uint32_t return_word)
{
    // This first look avoids the lock for a vector with nothing connected.
    if (vector >= IRQ_VECTOR_COUNT || !g_connected_isr[vector].load(std::memory_order_acquire))
        return IRQ_ISR_NONE;
    pthread_mutex_t *lock = isr_lock(vector);
    pthread_mutex_lock(lock);
    // Read again under the lock: a disconnect that has returned is never followed by a call.
    const uint32_t object = g_connected_isr[vector].load(std::memory_order_acquire);
    const uint32_t routine = object ? kernel_rd32(object) : 0;
    const recomp_func f = routine ? recomp_lookup(routine) : nullptr;
    // Tells a vector without an object or routine from a routine that has no translated function.
    // The value is replaced when the routine does run.
    int result = !object || !routine ? IRQ_ISR_NONE : IRQ_ISR_UNTRANSLATED;
    if (f) {
        const uint32_t esp = g_regs.esp;
        // Builds the guest call frame. With esp at 0x1000, the return word goes to 0xFF4, the
        // interrupt object to 0xFF8 and its context to 0xFFC, so the routine finds its two
        // arguments just above the return word.
        g_regs.esp = esp - 12;
        kernel_wr32(esp - 4, kernel_rd32(object + 4));  // context
        kernel_wr32(esp - 8, object);
        kernel_wr32(esp - 12, return_word);
        const uint8_t prev = xbox_IrqlEnterInterrupt(IRQL_DEVICE);
        xbox_GuestActivityEnter();
        f();
        xbox_GuestActivityLeave();
        xbox_IrqlLeaveInterrupt(prev);
        g_regs.esp = esp;  // the routine removed its two arguments; the return word is ours
        // Bit 0 of eax alone is read as the routine's answer; the other bits are ignored.
        result = (g_regs.eax & 1) ? IRQ_ISR_CLAIMED : IRQ_ISR_DECLINED;
    }
    pthread_mutex_unlock(lock);
    return result;
}

int xbox_IrqRunOnWorkerStack(xbox_irq_routine routine)
{
    // Without a free slot nothing has been changed yet, and the 0 lets run_pending_lines put the
    // line back.
    const int slot = xbox_worker_stack_alloc();
    if (slot < 0)
        return 0;
    // The interrupted guest code must find its registers as they were, so the whole record is kept
    // while the routine uses a stack of its own. fs_base is not cleared below, so the IRQL is
    // still published in this thread's own block.
    const guest_regs saved = g_regs;
    g_regs.esp = xbox_worker_stack_top(slot);
    g_regs.eax = g_regs.ecx = g_regs.edx = g_regs.ebx = g_regs.esi = g_regs.edi = 0;
    // The old value is restored rather than cleared, so an outer interrupt routine stays marked
    // after a nested run. While the mark is set, safe_point and release_point do not start further
    // lines on this thread.
    const int was_in_isr = t_in_isr;
    t_in_isr = 1;
    const uint8_t prev = xbox_IrqlEnterInterrupt(IRQL_DEVICE);
    xbox_GuestActivityEnter();
    routine();
    xbox_GuestActivityLeave();
    // Comes before the mark is taken back, so that a release point due on leaving does not deliver
    // lines on the borrowed stack.
    xbox_IrqlLeaveInterrupt(prev);
    t_in_isr = was_in_isr;
    g_regs = saved;
    xbox_worker_stack_free(slot);
    return 1;
}

// ---- Dispatcher hooks ----------------------------------------------------------------------------

void kernel_irq_hooks(kernel_dispatch_hooks *hooks)
{
    if (!hooks)
        return;
    hooks->mark_guest_thread = xbox_DpcMarkGuestThread;
    hooks->safe_point = safe_point_hook;
    hooks->safe_point_pending = &s_irq_pending;  // nothing pending: the safe point returns at once
}

void xbox_IrqInstallDispatchHooks(void)
{
    kernel_dispatch_hooks hooks{};
    kernel_cpu_lock_hooks(&hooks);
    kernel_irq_hooks(&hooks);
    kernel_diag_hooks(&hooks);
    kernel_set_dispatch_hooks(&hooks);
}


// ---- Adapters ------------------------------------------------------------------------------------

int kernel_guest_object_zero(uint32_t va, uint32_t length, const char *name)
{
    // A length of 0 counts as a bad object and returns 0 like an unusable address, so on 1 the
    // caller may fill in the fields.
    if (length && bridge_buf_ok(va, length, name)) {
        memset(kernel_host(va), 0, length);
        return 1;
    }
    fprintf(stderr, "  [KERNEL] %s: object 0x%08X is not writable guest memory; ignored\n", name, va);
    return 0;
}

kernel_call_regs kernel_call_regs_save(void)
{
    // The values are positional and must stay in the order in which kernel_call_regs declares its
    // fields.
    return {g_regs.eax, g_regs.ecx, g_regs.edx, g_regs.esp, g_regs.ebx, g_regs.esi, g_regs.edi};
}

void kernel_call_regs_restore(const kernel_call_regs &saved, int keep_eax)
{
    // With keep_eax set, the value the called guest routine left in eax stays as the result of the
    // kernel call.
    if (!keep_eax)
        g_regs.eax = saved.eax;
    g_regs.ecx = saved.ecx;
    g_regs.edx = saved.edx;
    g_regs.esp = saved.esp;
    g_regs.ebx = saved.ebx;
    g_regs.esi = saved.esi;
    g_regs.edi = saved.edi;
}

void bridge_KeGetCurrentIrql(void) { g_regs.eax = t_irql; }

// The new level arrives in ecx, not on the stack, and its low byte counts.
void bridge_KfRaiseIrql(void) { g_regs.eax = xbox_KfRaiseIrql((uint8_t)g_regs.ecx); }

void bridge_KfLowerIrql(void)
{
    xbox_KfLowerIrql((uint8_t)g_regs.ecx);
    g_regs.eax = 0;
}

void bridge_KeRaiseIrqlToDpcLevel(void) { g_regs.eax = xbox_KeRaiseIrqlToDpcLevel(); }

void bridge_KeRaiseIrqlToSynchLevel(void) { g_regs.eax = 0; }

void bridge_KeInitializeInterrupt(void)
{
    const uint32_t object = kernel_arg(0);
    g_regs.eax = 0;
    // Zeroing the object first also clears its connected byte, so a fresh object starts
    // unconnected.
    if (!kernel_guest_object_zero(object, KINTERRUPT_OBJECT_BYTES, "KeInitializeInterrupt"))
        return;
    kernel_wr32(object + 0, kernel_arg(1));  // service routine
    kernel_wr32(object + 4, kernel_arg(2));  // service context
    kernel_wr32(object + 8, kernel_arg(3));  // vector
}

enum : uint32_t { KINTERRUPT_CONNECTED = 24 };

void bridge_KeConnectInterrupt(void)
{
    const uint32_t object = kernel_arg(0);
    g_regs.eax = 1;
    if (!object || !recomp_guest_readable(object, KINTERRUPT_OBJECT_BYTES))
        return;
    const uint32_t vector = kernel_rd32(object + 8);
    if (vector >= IRQ_VECTOR_COUNT)
        return;
    // A vector has one entry, so a later connect replaces the earlier object. From here
    // xbox_IrqCallGuestIsr can find it, and it reads routine and context from guest memory at the
    // time of each call.
    g_connected_isr[vector].store(object, std::memory_order_seq_cst);
    kernel_wr8(object + KINTERRUPT_CONNECTED, 1);
    fprintf(stderr, "  [KERNEL] KeConnectInterrupt: vector %u -> routine 0x%08X context 0x%08X\n", vector,
            kernel_rd32(object), kernel_rd32(object + 4));
}

void bridge_KeDisconnectInterrupt(void)
{
    const uint32_t object = kernel_arg(0);
    g_regs.eax = 0;
    if (!object || !recomp_guest_readable(object, KINTERRUPT_OBJECT_BYTES))
        return;
    const uint8_t was = kernel_host(object)[KINTERRUPT_CONNECTED];
    kernel_wr8(object + KINTERRUPT_CONNECTED, 0);
    // The routine leaves the table, and a call of it in progress on another
    // thread ends before this returns (the guest may free the object then).
    for (uint32_t v = 0; v < IRQ_VECTOR_COUNT; v++) {
        // Set again for each vector, because a failed exchange overwrites it. Comparing with this
        // object leaves a vector alone when another object has since been connected there.
        uint32_t expected = object;
        if (g_connected_isr[v].compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
            pthread_mutex_t *lock = isr_lock(v);
            // Nothing is done under the lock; getting it means that a routine running on another
            // thread has finished. The entry is cleared first, so a call that gets the lock later
            // finds no object. A routine that disconnects itself passes, as the lock is recursive.
            pthread_mutex_lock(lock);
            pthread_mutex_unlock(lock);
        }
    }
    xbox_log(XBOX_LOG_DEBUG, "HAL", "KeDisconnectInterrupt: interrupt=%p was_connected=%d", (void *)(uintptr_t)object,
             (int)was);
    g_regs.eax = was;
}

void bridge_KeSynchronizeExecution(void)
{
    const uint32_t object = kernel_arg(0);
    const uint32_t routine = kernel_arg(1);
    const uint32_t context = kernel_arg(2);
    recomp_func f = routine ? recomp_lookup(routine) : nullptr;
    // The second lookup is a fallback for routines that the first one does not know.
    if (!f && routine)
        f = recomp_lookup_manual(routine);
    if (!f) {
        fprintf(stderr, "  [KERNEL] KeSynchronizeExecution: routine 0x%08X not in dispatch\n", routine);
        g_regs.eax = 0;
        return;
    }
    const kernel_call_regs saved = kernel_call_regs_save();
    const uint32_t esp = saved.esp;
    // With esp at 0x1000 the context goes to 0xFFC and a zero return word to 0xFF8, which is where
    // the routine expects its single argument.
    g_regs.esp = esp - 8;
    kernel_wr32(esp - 4, context);
    kernel_wr32(esp - 8, 0);
    // Gate, guest CPU and vector lock are taken in this order and given back in reverse. A thread
    // that waits for the gate therefore does not yet hold the vector lock through this call.
    xbox_DispatchGateEnter();
    const int took = xbox_GuestCpuEnterCallback();
    // Apart from the object's own interrupt routine, as its spin lock would keep them.
    const uint32_t vector = object && recomp_guest_readable(object, 12) ? kernel_rd32(object + 8) : IRQ_VECTOR_COUNT;
    // With no object, or a vector out of range, there is no interrupt routine to keep away from,
    // and the call goes ahead without a lock.
    pthread_mutex_t *lock = vector < IRQ_VECTOR_COUNT ? isr_lock(vector) : nullptr;
    if (lock)
        pthread_mutex_lock(lock);
    f();
    if (lock)
        pthread_mutex_unlock(lock);
    xbox_GuestCpuLeaveCallback(took);
    xbox_DispatchGateLeave();
    // Puts the other registers and the stack pointer back but keeps eax, which carries the
    // routine's result to the guest.
    kernel_call_regs_restore(saved, 1);
}
