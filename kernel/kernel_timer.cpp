// Guest timers, the DPC ring, the kernel timer thread and the vertical blank
// (see kernel_timer.h).
#include "kernel/kernel_timer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "guest/guest_activity.h"
#include "guest/host_time.h"
#include "guest/recomp.h"
#include "guest/thread_acct.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_sync.h"
#include "kernel/kernel_thread.h"
#include "platform/plat_sync.h"
#include "platform/plat_thread.h"
#include "platform/plat_vmem.h"

// The GPU front end's flip pacing, when it is linked.

namespace {

// Offsets are in bytes from the start of the guest's timer and DPC objects, which translated guest
// code also reads and writes, so they must keep the guest's layout. The two bit masks belong to
// the display controller's and the master interrupt registers, and REPORT_EVERY counts ticks,
// about ten seconds at 60 Hz.
enum : uint32_t {
    KTIMER_TYPE = 0,
    KTIMER_SIZE_BYTE = 2,
    KTIMER_SIGNAL = 4,
    KDPC_TYPE = 0,
    KDPC_INSERTED = 2,
    KDPC_ROUTINE = 12,
    KDPC_CONTEXT = 16,
    KDPC_ARGUMENT1 = 20,
    KDPC_ARGUMENT2 = 24,
    KDPC_TYPE_VALUE = 19,
    PCRTC_VBLANK_BIT = 1u << 0,
    MASTER_CRTC_BIT = 1u << 24,
    REPORT_EVERY = 600,
};

const int k_delivery_lines = 3;  // "vblank -> ISR" lines printed

const uint64_t k_ms = 1000000ull;
const uint64_t k_s = 1000000000ull;

// The acknowledge bookkeeping works in whole milliseconds of the same clock that timers and ticks
// use in nanoseconds.
uint64_t now_ms(void) { return xbox_HostNowNs() / k_ms; }

// ---- Guest registers of the vertical blank -------------------------------------------------------

uint32_t *reg(uint32_t va) { return (uint32_t *)kernel_host(va); }
// The timer thread raises bits here while the acknowledge thread clears them, so reads are atomic
// and changes are atomic read-modify-writes. A plain load and store could lose a bit set in
// between.
uint32_t reg_read(uint32_t va) { return __atomic_load_n(reg(va), __ATOMIC_ACQUIRE); }
void reg_or(uint32_t va, uint32_t bits) { __atomic_fetch_or(reg(va), bits, __ATOMIC_ACQ_REL); }
void reg_clear(uint32_t va, uint32_t bits) { __atomic_fetch_and(reg(va), ~bits, __ATOMIC_ACQ_REL); }
// Whether the NV2A aperture is there to hold them.
int regs_present(void) { return g_xbox_mem_offset && plat_vmem_readable(kernel_host(NV2A_PCRTC_INTR_EN_VA), 4); }

// ---- Timer table ---------------------------------------------------------------------------------

struct guest_timer_entry {
    // The guest address is the entry's key. Arming reuses an entry with the same address, so a
    // timer holds one slot at most.
    uint32_t timer;   // 0: free
    uint32_t dpc;     // 0: none
    int64_t due_ns;   // on the timer clock (xbox_HostNowNs)
    // Kept signed because the guest passes a signed period; the firing code treats a negative
    // value like 0 and frees the slot.
    int32_t period;   // ms; 0 or less: one-shot
};

guest_timer_entry g_timers[KTIMER_TABLE_SIZE];
// Guards the table and also the step that sets or resets a timer's signal word together with its
// shadow event, so arming and firing cannot leave the two disagreeing.
pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;
// Set once the start has been attempted, even if the thread could not be created. Cancelling looks
// at it to return early while no timer can have been armed.
std::atomic<int> g_timer_started{0};
// Set when the kernel layer shuts down: the timer and acknowledge threads
// leave their loops and count themselves out.
std::atomic<int> s_timer_stop{0};
// Counted up by the creator before the thread exists and down by the thread as it ends, so the
// shutdown wait cannot miss a thread that is still starting.
std::atomic<int> s_timer_threads{0};
pthread_once_t s_timer_once = PTHREAD_ONCE_INIT;
std::atomic<int> s_table_full_logged{0};

// ---- DPC ring ------------------------------------------------------------------------------------

struct dpc_queue_entry {
    // KeRemoveQueueDpc zeroes this field and leaves the entry in place, so the entries behind it
    // keep their order and the drain loops skip it.
    uint32_t dpc;  // 0: removed
    uint32_t argument1;
    uint32_t argument2;
};

dpc_queue_entry g_dpc_queue[KDPC_RING_SIZE];
// Equal head and tail mean an empty ring, so one slot stays unused and the ring holds at most
// KDPC_RING_SIZE - 1 entries.
uint32_t g_dpc_head;  // next write
uint32_t g_dpc_tail;  // next read
// Changed under g_dpc_lock but read without it as a hint. Removed entries stay counted until they
// are popped, so a nonzero count may stand for nothing left to run.
std::atomic<uint32_t> s_dpc_count{0};
// Covers the ring and the inserted byte in the guest's DPC object, which have to change together.
pthread_mutex_t g_dpc_lock = PTHREAD_MUTEX_INITIALIZER;

// ---- Vertical blank ------------------------------------------------------------------------------

std::atomic<uint32_t> g_vblank_total{0};
std::atomic<uint64_t> g_vblank_last_ns{0};
// 0 means no alignment is waiting. A newer request overwrites an older one that the timer thread
// has not yet taken.
std::atomic<uint64_t> g_vbl_align_ns{0};
// -1 until the first arming of a timer decides the mode.
std::atomic<int> s_mode{-1};
// The GPU front end's flip pacing, as registered (xbox_VblankSetFlipPacing).
int (*s_flip_pacing)(void);
// Rate and slew are plain variables because they are written before the timer thread is created
// and are read by that thread afterwards.
uint32_t s_rate = 60;
int64_t s_slew_ns = 250000;

// The paced schedule (timer thread only).
struct paced_schedule {
    int started;
    // Tick number count is due at origin_ns plus count periods. Alignment shifts the origin, and a
    // long stall replaces it.
    uint64_t origin_ns;
    uint64_t count;
    uint64_t next_due_ns;
    uint64_t ticks;          // paced ticks so far
    uint64_t last_tick_ns;
    uint64_t report_ns;      // first tick or previous report
    // Milliseconds between ticks since the last report; a gap_min of 0 means no gap has been
    // measured yet.
    double gap_min, gap_max;
};
paced_schedule s_paced;

// 1 from just before the interrupt bits are raised until the guest's routine has returned or
// proved not callable. While it is 1, the acknowledge thread must not read the raised
// display-controller bit as the guest's answer.
std::atomic<int> g_vbl_tick_busy{0};
plat_handle g_vbl_ack_event;
// When the acknowledge thread last finished a wait, with whatever outcome; its age tells
// xbox_VblankAckHeld whether that thread is keeping up.
std::atomic<uint64_t> g_vbl_ack_seen_ms{0};
std::atomic<int> s_ack_state{0};  // 0 never started, 1 running, -1 could not start
pthread_mutex_t s_ack_start_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int32_t> g_vbl_ack_giveups{0};
std::atomic<int32_t> g_vbl_ack_late{0};
std::atomic<int32_t> g_vbl_ack_late_max{0};
std::atomic<int32_t> g_vbl_declined{0};
std::atomic<int> s_deliveries_logged{0};
std::atomic<int> s_held_logged{0};

const char *isr_word(int result)
{
    return result == IRQ_ISR_CLAIMED ? "claimed it" : result == IRQ_ISR_DECLINED ? "declined it" : "not callable";
}

// ---- DPCs ----------------------------------------------------------------------------------------

// Pops the oldest entry (clearing its DPC's inserted flag). 0 when the ring is empty.
int dpc_pop(dpc_queue_entry *out)
{
    pthread_mutex_lock(&g_dpc_lock);
    if (g_dpc_tail == g_dpc_head) {
        pthread_mutex_unlock(&g_dpc_lock);
        return 0;
    }
    *out = g_dpc_queue[g_dpc_tail];
    // The slot is released before the routine runs, so a routine that queues further DPCs finds
    // room for them.
    g_dpc_tail = (g_dpc_tail + 1) % KDPC_RING_SIZE;
    s_dpc_count.fetch_sub(1, std::memory_order_relaxed);
    // Cleared under the ring lock and before the routine is called, so the routine can queue its
    // own DPC again. Clearing it afterwards would wipe out the mark of that new entry.
    if (out->dpc)
        kernel_wr8(out->dpc + KDPC_INSERTED, 0);
    pthread_mutex_unlock(&g_dpc_lock);
    return 1;
}

// Runs a DPC on the calling thread at IRQL 2, with the guest registers kept.
void kernel_run_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2)
{
    const uint32_t routine = kernel_rd32(dpc + KDPC_ROUTINE);
    if (!routine)
        return;
    // The translated function is looked up first in the generated table and then in the manual
    // one. If neither has it, the DPC is dropped with a message and neither the guest object nor
    // the stack has been touched.
    recomp_func f = recomp_lookup(routine);
    if (!f)
        f = recomp_lookup_manual(routine);
    if (!f) {
        fprintf(stderr, "  [KERNEL] DPC routine 0x%08X not in dispatch\n", routine);
        return;
    }
    kernel_wr32(dpc + KDPC_ARGUMENT1, argument1);
    kernel_wr32(dpc + KDPC_ARGUMENT2, argument2);
    const kernel_call_regs saved = kernel_call_regs_save();
    // Builds the frame of a four-argument guest call below the current stack top. With esp at
    // 0x1000, argument2 goes to 0xFFC, argument1 to 0xFF8, the context to 0xFF4, the DPC to 0xFF0
    // and a zero return address to 0xFEC, which is the new esp.
    const uint32_t esp = saved.esp;
    g_regs.esp = esp - 20;
    kernel_wr32(esp - 4, argument2);
    kernel_wr32(esp - 8, argument1);
    kernel_wr32(esp - 12, kernel_rd32(dpc + KDPC_CONTEXT));
    kernel_wr32(esp - 16, dpc);
    kernel_wr32(esp - 20, 0);
    // The raised IRQL and the activity mark enclose the call and are undone in reverse order,
    // before the interrupted code's registers are put back.
    const uint8_t prev = xbox_IrqlEnterInterrupt(IRQL_DISPATCH);
    xbox_GuestActivityEnter();
    f();
    xbox_GuestActivityLeave();
    xbox_IrqlLeaveInterrupt(prev);
    kernel_call_regs_restore(saved, 0);
}

// ---- Timers --------------------------------------------------------------------------------------

int kernel_timer_thread(void *);
int vblank_mode_decide(void);

void timer_start(void)
{
    // Has to come before the thread is created, since the thread reads the mode once and then
    // keeps to one loop.
    vblank_mode_decide();
    plat_thread t;
    s_timer_threads.fetch_add(1);
    // On failure the count taken above is given back. That fetch_sub returns the value before the
    // subtraction, at least 1 here, so the message is printed too.
    if (!plat_thread_create(&t, "kernel timer", 0, PLAT_THREAD_DETACHED | PLAT_THREAD_PRECISE_SLACK,
                            kernel_timer_thread, nullptr) &&
        s_timer_threads.fetch_sub(1))
        fprintf(stderr, "  [KERNEL] the kernel timer thread could not start; timers, DPCs and vertical blanks will not run\n");
    g_timer_started.store(1, std::memory_order_release);
}

} // namespace

// A due time D (100 ns units) on the timer clock at now (ns): a relative D
// (negative) is due -D x 100 ns after now, never earlier; an absolute D
// (100 ns since 1601) when that time comes, at once when it has passed.
// Far-off times saturate at the end of the clock.
int64_t xbox_TimerDueNs(uint64_t now, int64_t due)
{
    // A relative due of -10000 is 10000 units of 100 ns, which gives 1,000,000 ns, so the timer is
    // due 1 ms after now. INT64_MIN becomes 2^63 units, which fits the unsigned type and then
    // saturates.
    uint64_t ns;
    if (due < 0) {
        const uint64_t units = (uint64_t)(-(due + 1)) + 1;  // no overflow at INT64_MIN
        ns = units > (uint64_t)INT64_MAX / 100 ? (uint64_t)INT64_MAX : units * 100;
    } else {
        ns = ke_timeout_value_ns(due);
    }
    // The limit is compared by subtraction, so the sum is formed only when it fits. A saturated
    // INT64_MAX lies beyond any time the clock reaches in practice, so such a timer stays armed
    // without firing.
    return now >= (uint64_t)INT64_MAX || ns >= (uint64_t)INT64_MAX - now ? INT64_MAX : (int64_t)(now + ns);
}

namespace {

// Arms a timer (KeSetTimer, KeSetTimerEx): 1 when it was armed already.
uint32_t arm_timer(uint32_t timer, int64_t due, int32_t period, uint32_t dpc)
{
    // The first arming starts the kernel timer thread, and with it the DPC draining and the
    // vertical blanks. Later and concurrent callers get the same single start.
    pthread_once(&s_timer_once, timer_start);
    if (!timer)
        return 0;
    // Taken before the lock, so time spent waiting for the table does not push a relative due time
    // back.
    const int64_t due_ns = xbox_TimerDueNs(xbox_HostNowNs(), due);
    pthread_mutex_lock(&g_timer_lock);
    // Arming takes the timer out of its signalled state, in the shadow event and in the guest's
    // word alike. Done under the lock, it cannot fall between the two halves of a firing.
    if (const plat_handle h = ke_shadow_lookup(timer))
        plat_event_reset(h);
    kernel_wr32(timer + KTIMER_SIGNAL, 0);
    guest_timer_entry *slot = nullptr;
    uint32_t result = 0;
    // The whole table is searched for the timer before a free slot is considered. Taking the first
    // free slot at once could arm the same timer twice when its old entry sits further along.
    for (auto &e : g_timers) {
        if (e.timer == timer) {
            slot = &e;
            result = 1;
            break;
        }
    }
    if (!slot)
        for (auto &e : g_timers)
            if (!e.timer) {
                slot = &e;
                break;
            }
    // Re-arming replaces the DPC, due time and period together; nothing of the earlier setting
    // survives.
    if (slot)
        *slot = {timer, dpc, due_ns, period};
    pthread_mutex_unlock(&g_timer_lock);
    if (!slot) {
        if (!s_table_full_logged.exchange(1))
            fprintf(stderr, "  [KERNEL] KeSetTimer: timer table full (%u armed); timer 0x%08X not armed\n",
                    (unsigned)KTIMER_TABLE_SIZE, timer);
        return 0;
    }
    // Without this, a timer due in 2 ms could wait out a sleep of up to 10 ms that was chosen
    // before it existed.
    xbox_HostTimerWake();  // the timer thread works out its next wake again
    return result;
}

// Fires the timers due at now (ns); the earliest due time still armed, or -1.
int64_t kernel_fire_timers(uint64_t now)
{
    int64_t next = -1;
    // The lock is taken afresh for each slot and dropped before any DPC runs. A DPC routine may
    // set or cancel timers, which takes this same non-recursive lock.
    for (auto &e : g_timers) {
        pthread_mutex_lock(&g_timer_lock);
        if (!e.timer) {
            pthread_mutex_unlock(&g_timer_lock);
            continue;
        }
        if (e.due_ns > (int64_t)now) {
            if (next < 0 || e.due_ns < next)
                next = e.due_ns;
            pthread_mutex_unlock(&g_timer_lock);
            continue;
        }
        // Copied out because the slot may be freed, cancelled or re-armed once the lock is gone.
        const uint32_t timer = e.timer, dpc = e.dpc;
        if (e.period <= 0) {
            e = {};
        } else {
            // The next due time counts from now, not from the missed due time, so a late periodic
            // timer fires once and does not catch up. With a period of 10 ms, due at 100 and fired
            // at 113, it is next due at 123.
            e.due_ns = (int64_t)(now + (uint64_t)e.period * k_ms);
            if (next < 0 || e.due_ns < next)
                next = e.due_ns;
        }
        // Signalled, so that a wait on the timer (through its shadow) and a
        // look at its signal state both see it.
        kernel_wr32(timer + KTIMER_SIGNAL, 1);
        if (const plat_handle h = ke_shadow_lookup(timer))
            plat_event_set(h);
        pthread_mutex_unlock(&g_timer_lock);
        if (!dpc)
            continue;
        // The DPC runs at once if the dispatch gate is free. Otherwise it goes to the ring, so the
        // timer thread does not block here and the remaining timers still fire on time.
        if (xbox_DispatchGateTryEnter()) {
            kernel_run_dpc(dpc, 0, 0);
            xbox_DispatchGateLeave();
        } else {
            xbox_DpcQueue(dpc, 0, 0);
        }
    }
    return next;
}

// ---- Vertical blank ------------------------------------------------------------------------------

int kernel_vblank_ack_thread(void *);

// Starts the acknowledge thread the first time, wakes it afterwards.
void ack_start_or_wake(void)
{
    // The fast path once the thread exists takes no lock. State 0 is checked again under the lock,
    // so two callers cannot both create the thread.
    int state = s_ack_state.load(std::memory_order_acquire);
    if (state == 0) {
        pthread_mutex_lock(&s_ack_start_lock);
        state = s_ack_state.load(std::memory_order_relaxed);
        if (state == 0) {
            g_vbl_ack_event = plat_event_create(0, 0);
            g_vbl_ack_seen_ms.store(now_ms(), std::memory_order_relaxed);
            plat_thread t;
            s_timer_threads.fetch_add(1);
            if (g_vbl_ack_event &&
                plat_thread_create(&t, "vblank ack", 0, PLAT_THREAD_DETACHED, kernel_vblank_ack_thread, nullptr)) {
                state = 1;
            } else {
                s_timer_threads.fetch_sub(1);
                if (g_vbl_ack_event)
                    plat_handle_close(g_vbl_ack_event);
                g_vbl_ack_event = 0;
                state = -1;
            }
            // The release store publishes the event handle: a caller that reads 1 here also sees
            // g_vbl_ack_event. A failed start stores -1, which is final, and later calls then do
            // nothing.
            s_ack_state.store(state, std::memory_order_release);
        }
        pthread_mutex_unlock(&s_ack_start_lock);
        return;  // a new thread looks at the bits at once
    }
    if (state > 0)
        plat_event_set(g_vbl_ack_event);
}

// Hands the raised vertical blank to the acknowledge thread; with clear, the
// display-controller bit is cleared first (the routine has run).
void kernel_vblank_arm(int clear)
{
    // The host's own raised bit is removed before busy drops to 0. From then on, a 1 in that
    // register counts as the guest's acknowledgement; in the opposite order the acknowledge thread
    // could take the host's bit for it.
    if (clear)
        xbox_VblankArmBits();
    g_vbl_tick_busy.store(0, std::memory_order_release);
    ack_start_or_wake();
}

// Calls the guest's routine for vector 3 (also line 0's delivery routine on the gate holder).
void kernel_vblank_deliver(void)
{
    // With no routine connected or none translated there is nobody to acknowledge, so only the
    // busy mark is taken back. A routine that ran, even one that declined, arms the acknowledge
    // wait.
    const int r = xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0);
    if (r == IRQ_ISR_NONE || r == IRQ_ISR_UNTRANSLATED) {
        g_vbl_tick_busy.store(0, std::memory_order_release);
    } else {
        kernel_vblank_arm(1);
        if (r == IRQ_ISR_DECLINED)
            g_vbl_declined.fetch_add(1, std::memory_order_relaxed);
    }
    if (s_deliveries_logged.fetch_add(1, std::memory_order_relaxed) < k_delivery_lines)
        fprintf(stderr, "  [NV2A] vblank -> ISR %s\n", isr_word(r));
}

void kernel_vblank_on_holder(void) { kernel_vblank_deliver(); }

// Delivers under the gate when it can be taken at once, else beside its holder.
void deliver_gated_or_beside(void)
{
    // Delivery happens either way; a busy gate does not cost the guest a blank. The ungated case
    // is reported to the interrupt code under the vertical blank's line.
    if (xbox_DispatchGateTryEnter()) {
        kernel_vblank_deliver();
        xbox_DispatchGateLeave();
    } else {
        xbox_IrqNoteUngated(IRQ_LINE_VBLANK);
        kernel_vblank_deliver();
    }
}

// Raises the paced vertical-blank interrupt.
void kernel_vblank_raise(void)
{
    xbox_IrqSetHandler(IRQ_LINE_VBLANK, kernel_vblank_on_holder);
    if (!regs_present())
        return;
    // With the display controller's enable bit off, neither interrupt bit is raised and the
    // routine is not called, though the tick has already been counted.
    if (!(reg_read(NV2A_PCRTC_INTR_EN_VA) & PCRTC_VBLANK_BIT)) {
        if (!s_held_logged.exchange(1))
            fprintf(stderr, "  [NV2A] vblank held: PCRTC_INTR_EN_0 off\n");
        return;
    }
    // Interrupts are masked at the master register, so the pending bit is recorded there without
    // calling the routine. The acknowledge thread is armed without a clear, as the
    // display-controller bit was not raised on this path.
    if (reg_read(NV2A_MASTER_INTR_EN_VA) == 0) {
        reg_or(NV2A_MASTER_INTR_VA, MASTER_CRTC_BIT);
        g_vbl_declined.fetch_add(1, std::memory_order_relaxed);
        kernel_vblank_arm(0);
        return;
    }
    // Busy comes before the bits, because the acknowledge thread may still be waiting on the
    // previous blank and would otherwise accept the bit raised on the next line.
    g_vbl_tick_busy.store(1, std::memory_order_release);
    xbox_VblankRaiseBits();
    if (xbox_IrqSafePointsOn()) {
        const int r = xbox_IrqPost(IRQ_LINE_VBLANK);
        // Result 1 means the post also took the dispatch gate for this thread, so it must be left
        // after delivery. Result 2 leaves the gate to be tried here.
        if (r == 1) {
            kernel_vblank_deliver();
            xbox_DispatchGateLeave();
        } else if (r == 2) {
            deliver_gated_or_beside();
        }
        // 0: the gate holder delivers it at its next safe point.
    } else {
        deliver_gated_or_beside();
    }
}

// Mode 1: a tick every 16 ms, the routine called at once, nothing acknowledged.
void unpaced_tick(uint64_t now_ns)
{
    static uint64_t s_report_ms;
    const uint32_t n = g_vblank_total.fetch_add(1, std::memory_order_acq_rel) + 1;
    g_vblank_last_ns.store(now_ns, std::memory_order_release);
    const uint64_t ms = now_ns / k_ms;
    // The first tick opens the first report interval.
    if (n == 1)
        s_report_ms = ms;
    if (n % REPORT_EVERY == 0) {
        fprintf(stderr, "  [NV2A] vblank %ld (tick): last 600 in %lld ms\n", (long)n, (long long)(ms - s_report_ms));
        s_report_ms = ms;
    }
    if (!xbox_GetConnectedInterrupt(IRQ_VECTOR_VBLANK) || !regs_present())
        return;
    // This mode raises the bits without looking at the enable registers and does not involve the
    // busy mark or the acknowledge thread.
    reg_or(NV2A_PCRTC_INTR_VA, PCRTC_VBLANK_BIT);
    reg_or(NV2A_MASTER_INTR_VA, MASTER_CRTC_BIT);
    const int r = xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0);
    if (s_deliveries_logged.fetch_add(1, std::memory_order_relaxed) < k_delivery_lines)
        fprintf(stderr, "  [NV2A] vblank -> ISR %s\n", isr_word(r));
}

// Multiplies before dividing, so the rounding of one period does not add up. At 60 Hz, counts 1, 2
// and 3 give 16,666,666, 33,333,333 and 50,000,000 ns, where adding a rounded period would end at
// 49,999,998.
uint64_t period_offset(uint64_t count) { return count * k_s / s_rate; }

// Mode 2: one turn of the paced schedule; ticks when a period is due.
void paced_turn(uint64_t now)
{
    paced_schedule &p = s_paced;
    if (!p.started) {
        p.started = 1;
        p.origin_ns = now;
        p.count = 0;
    }
    // The exchange takes the request and clears it in one step, so one alignment moves the
    // schedule once.
    const uint64_t align = g_vbl_align_ns.exchange(0, std::memory_order_acq_rel);
    if (align) {
        const int64_t period = (int64_t)(k_s / s_rate);
        // The remainder is the phase error against the nearest schedule point, wrapped to within
        // half a period. At 60 Hz an align time 10 ms after a tick gives 10,000,000, above half of
        // 16,666,666, so it becomes -6,666,666: the schedule is late by that much rather than
        // early.
        int64_t err = (int64_t)(align - (p.origin_ns + period_offset(p.count))) % period;
        if (err > period / 2)
            err -= period;
        else if (err <= -period / 2)
            err += period;
        // One request moves the origin by no more than the slew. With the default, the error of
        // -6,666,666 ns above shifts it by -250,000 ns, so a larger error takes several requests
        // to work off.
        if (err > s_slew_ns)
            err = s_slew_ns;
        else if (err < -s_slew_ns)
            err = -s_slew_ns;
        p.origin_ns = (uint64_t)((int64_t)p.origin_ns + err);
    }
    // On the first turn count is 0 and the origin is now, so the first tick comes at once.
    const uint64_t due = p.origin_ns + period_offset(p.count);
    if (now < due) {
        p.next_due_ns = due;
        return;
    }
    // At 60 Hz a 150 ms stall would leave about nine ticks overdue, and they are dropped. A delay
    // of up to 100 ms keeps the origin, so the missed ticks follow on the next turns, one per
    // turn.
    if (now - due > 100 * k_ms) {
        p.origin_ns = now;  // a stall: start again one period from now, no burst
        p.count = 1;
    } else {
        p.count++;
    }
    p.next_due_ns = p.origin_ns + period_offset(p.count);

    g_vblank_last_ns.store(now, std::memory_order_release);
    g_vblank_total.fetch_add(1, std::memory_order_acq_rel);
    p.ticks++;
    // The first tick has no predecessor to measure a gap from, so it opens the report interval
    // instead.
    if (p.last_tick_ns) {
        const double gap = (double)(now - p.last_tick_ns) / 1e6;
        if (p.gap_min == 0 || gap < p.gap_min)
            p.gap_min = gap;
        if (gap > p.gap_max)
            p.gap_max = gap;
    } else {
        p.report_ns = now;
    }
    p.last_tick_ns = now;
    // The exchanges in the report read each counter and set it back to zero, so its figures cover
    // one interval and events counted meanwhile go into the next.
    if (p.ticks % REPORT_EVERY == 0) {
        fprintf(stderr,
                "  [NV2A] vblank %llu: last 600 in %lld ms, gap %.1f-%.1f ms, ack give-ups %ld, late acks %ld (max %ld "
                "ms), declined %ld\n",
                (unsigned long long)p.ticks, (long long)((now - p.report_ns) / k_ms), p.gap_min, p.gap_max,
                (long)g_vbl_ack_giveups.exchange(0), (long)g_vbl_ack_late.exchange(0),
                (long)g_vbl_ack_late_max.exchange(0), (long)g_vbl_declined.exchange(0));
        xbox_IrqReport();
        xbox_GuestCpuReport();
        p.report_ns = now;
        p.gap_min = p.gap_max = 0;
    }
    // Count and time of the blank advance even while no routine is connected; the interrupt alone
    // depends on one.
    if (xbox_GetConnectedInterrupt(IRQ_VECTOR_VBLANK))
        kernel_vblank_raise();
}

// Decides the mode, the rate and the slew (once, at the timer thread's start).
int vblank_mode_decide(void)
{
    // A pacing callback counts only if it was registered before the first timer is armed, as this
    // is the one place that asks it.
    const int pacing = s_flip_pacing ? s_flip_pacing() : 0;
    const int mode = xbox_VblankMode(getenv("RECOMP_VBLANK"), xbox_DispatchGateOn() || pacing != 0);
    s_rate = xbox_VblankRate(getenv("RECOMP_VBLANK_HZ"));
    const char *slew = getenv("RECOMP_VBLANK_SLEW_NS");
    // Base 0 accepts decimal, 0x-prefixed and octal text. An unset or negative value falls back to
    // 250,000 ns, while 0 is accepted and switches alignment off.
    const long long s = slew ? strtoll(slew, nullptr, 0) : -1;
    s_slew_ns = s >= 0 ? s : 250000;
    s_mode.store(mode, std::memory_order_release);
    return mode;
}

// The paced thread's next sleep.
uint64_t paced_sleep_ns(uint64_t now, int mode, int64_t next_timer_ns)
{
    // Takes the earliest of four wake times: 10 ms from now, the next tick, the next timer and a
    // retry for queued DPCs. With a tick in 8 ms and a timer in 4 ms it sleeps 4 ms; with a DPC
    // pending as well, 1 ms.
    uint64_t wake = now + 10 * k_ms;
    if (mode == VBLANK_PACED && s_paced.started) {
        // An overdue tick is retried after 1 ms, which spaces out catch-up ticks; an overdue timer
        // below gives no sleep at all.
        const uint64_t due = s_paced.next_due_ns > now ? s_paced.next_due_ns : now + k_ms;
        if (due < wake)
            wake = due;
    }
    if (next_timer_ns >= 0) {
        const uint64_t due = (uint64_t)next_timer_ns;
        if (due < wake)
            wake = due > now ? due : now;
    }
    // DPCs are still pending here when the gate was busy during the drain, so the thread comes
    // back soon to try again.
    if (xbox_DpcPending() && now + k_ms < wake)
        wake = now + k_ms;
    return wake > now ? wake - now : 0;
}

int kernel_timer_thread_body(void);

int kernel_timer_thread(void *)
{
    // The body has several ways out; wrapping it puts the count-down for the shutdown wait in one
    // place.
    const int r = kernel_timer_thread_body();
    s_timer_threads.fetch_sub(1, std::memory_order_release);
    return r;
}

int kernel_timer_thread_body(void)
{
    if (xbox_ThreadAcctInit() > 0)
        xbox_ThreadAcctName("kernel timer");
    // The frame clock keeps its period on a busy host (best effort: a refusal is logged once).
    plat_thread_set_priority(plat_thread_self(), PLAT_PRIORITY_HIGHEST);
    // DPC and interrupt routines are guest code run on this thread, so it needs a guest stack and
    // a TIB before either loop starts.
    const int slot = xbox_worker_stack_alloc();
    if (slot < 0) {
        fprintf(stderr, "  [KERNEL] timer thread has no worker stack; timer DPCs will not run\n");
        return 0;
    }
    g_regs.esp = xbox_worker_stack_top(slot);
    const uint32_t tib = xbox_AllocThreadTib();
    if (!tib) {
        fprintf(stderr, "  [KERNEL] timer thread has no TIB; timer DPCs will not run\n");
        xbox_worker_stack_free(slot);
        return 0;
    }
    g_regs.fs_base = tib;
    const int mode = s_mode.load(std::memory_order_acquire);
    // With the dispatch gate on, the precise loop is used even when vertical blanks are off or
    // unpaced, so timers and DPCs get computed sleeps there.
    const int paced = mode == VBLANK_PACED || xbox_DispatchGateOn();
    if (!paced) {
        uint64_t next_tick_ms = now_ms() + 16;
        while (!s_timer_stop.load(std::memory_order_acquire)) {
            xbox_HostSleepNs(10 * k_ms);
            const uint64_t now_ns = xbox_HostNowNs();
            // The deadline is checked after a 10 ms sleep, so a tick comes at the first turn at or
            // past 16 ms. With exact sleeps from 0 that is at 20 ms, and the next deadline is 36.
            if (mode == VBLANK_UNPACED && now_ns / k_ms >= next_tick_ms) {
                next_tick_ms = now_ns / k_ms + 16;
                unpaced_tick(now_ns);
            }
            xbox_DpcDrainTimer(nullptr);
            kernel_fire_timers(xbox_HostNowNs());
        }
    }
    xbox_HostTimerThreadInit();
    uint64_t sleep_ns = 10 * k_ms;
    for (;;) {
        // xbox_HostTimerWake can cut this sleep short when a timer is armed, a DPC is queued or
        // shutdown begins. The stop flag is therefore read right after it.
        xbox_HostTimerSleepNs(sleep_ns);
        if (s_timer_stop.load(std::memory_order_acquire))
            break;
        if (mode == VBLANK_PACED)
            paced_turn(xbox_HostNowNs());
        // Earlier queued DPCs are drained before timers fire, so they get ahead of the DPCs of
        // timers firing in this turn.
        xbox_DpcDrainTimer(nullptr);
        const int64_t next_timer = kernel_fire_timers(xbox_HostNowNs());
        sleep_ns = paced_sleep_ns(xbox_HostNowNs(), mode, next_timer);
    }
    return 0;
}

// ---- Acknowledge thread --------------------------------------------------------------------------

enum : int {
    ACK_ON_TIME = 0,
    ACK_LATE = 1,
    ACK_NEW_TICK = 2,
    ACK_GAVE_UP = 3,
};

// Waits for the guest's acknowledgement of the armed vertical blank.
int xbox_VblankAckWait(uint64_t start_ns, int32_t *late_ms)
{
    for (;;) {
        // Busy is loaded before the registers. Its acquire pairs with the release in
        // kernel_vblank_arm, so reading 0 also makes the earlier clearing of the host's bit
        // visible.
        const int busy = g_vbl_tick_busy.load(std::memory_order_acquire);
        const uint64_t waited = xbox_HostNowNs() - start_ns;
        // The guest acknowledges by writing a 1 to the status register. In plain memory that sets
        // the bit, so the hardware's effect is carried out here by clearing it and the master bit.
        if (!busy && (reg_read(NV2A_PCRTC_INTR_VA) & PCRTC_VBLANK_BIT)) {
            reg_clear(NV2A_PCRTC_INTR_VA, PCRTC_VBLANK_BIT);
            reg_clear(NV2A_MASTER_INTR_VA, MASTER_CRTC_BIT);
            if (waited < 3 * k_ms)
                return ACK_ON_TIME;
            *late_ms = (int32_t)(waited / k_ms);
            return ACK_LATE;
        }
        // The master bit has gone although no acknowledgement was seen, so there is nothing left
        // to wait for.
        if (!busy && !(reg_read(NV2A_MASTER_INTR_VA) & MASTER_CRTC_BIT))
            return ACK_GAVE_UP;
        // For the first 3 ms the thread yields instead of sleeping, so a prompt acknowledgement is
        // answered quickly. One that comes later is reported as late.
        if (waited < 3 * k_ms) {
            plat_thread_yield();
            continue;
        }
        // Polls every millisecond for the first second and then every 16 ms, to cost less when the
        // guest is not answering. Waiting on the event lets a newly armed blank end the slice
        // early.
        const uint32_t slice = waited > 1000 * k_ms ? 16 : 1;
        if (plat_wait_one(g_vbl_ack_event, slice, 0) == PLAT_WAIT_OBJECT_0)
            return ACK_NEW_TICK;
    }
}

int kernel_vblank_ack_thread(void *)
{
    if (xbox_ThreadAcctInit() > 0)
        xbox_ThreadAcctName("vblank ack");
    for (;;) {
        plat_wait_one(g_vbl_ack_event, PLAT_INFINITE, 0);
        if (s_timer_stop.load(std::memory_order_acquire))
            break;
        int32_t late = 0;
        int r;
        // A new blank arriving before the old one was acknowledged counts as one give-up and
        // restarts the wait with a fresh start time, so lateness is measured per blank.
        while ((r = xbox_VblankAckWait(xbox_HostNowNs(), &late)) == ACK_NEW_TICK)
            g_vbl_ack_giveups.fetch_add(1, std::memory_order_relaxed);
        g_vbl_ack_seen_ms.store(now_ms(), std::memory_order_release);
        if (r == ACK_LATE) {
            g_vbl_ack_late.fetch_add(1, std::memory_order_relaxed);
            int32_t cur = g_vbl_ack_late_max.load(std::memory_order_relaxed);
            // Raises the maximum without a lock. A failed exchange reloads cur, so the loop ends
            // once the value is stored or a larger one is found, and a reset by the report is
            // handled the same way.
            while (late > cur && !g_vbl_ack_late_max.compare_exchange_weak(cur, late)) {
            }
        } else if (r == ACK_GAVE_UP) {
            g_vbl_ack_giveups.fetch_add(1, std::memory_order_relaxed);
        }
    }
    s_timer_threads.fetch_sub(1, std::memory_order_release);
    return 0;
}


// The stall dump's lines: every armed timer and every queued DPC.
void kernel_timer_stall_dump(void)
{
    const int64_t now = (int64_t)xbox_HostNowNs();
    // A trylock, because the stalled thread may be the one holding this lock and a blocking dump
    // would hang with it. The lock is released below only if it was obtained here.
    const int timers_locked = pthread_mutex_trylock(&g_timer_lock) == 0;  // a snapshot either way
    for (const auto &e : g_timers)
        if (e.timer)
            fprintf(stderr, "[STALL] timer %08X dpc %08X due in %lld ms period %ld\n", e.timer, e.dpc,
                    (long long)((e.due_ns - now) / (int64_t)k_ms), (long)e.period);
    if (timers_locked)
        pthread_mutex_unlock(&g_timer_lock);
    const int dpcs_locked = pthread_mutex_trylock(&g_dpc_lock) == 0;
    for (uint32_t i = g_dpc_tail % KDPC_RING_SIZE; i != g_dpc_head % KDPC_RING_SIZE; i = (i + 1) % KDPC_RING_SIZE)
        if (g_dpc_queue[i].dpc)
            fprintf(stderr, "[STALL] DPC queued %08X\n", g_dpc_queue[i].dpc);
    if (dpcs_locked)
        pthread_mutex_unlock(&g_dpc_lock);
}

// Installed before main, while no other thread exists.
__attribute__((constructor)) void timer_stall_dump_install(void) { g_stall_timer_dump_hook = kernel_timer_stall_dump; }

// A 64-bit argument takes two consecutive guest argument words, low half first.
int64_t arg64(uint32_t n) { return (int64_t)((uint64_t)kernel_arg(n) | (uint64_t)kernel_arg(n + 1) << 32); }

} // namespace

// Ends the timer and acknowledge threads before the address space goes away:
// each leaves its loop at its next turn. Waits up to two seconds for them.
void xbox_TimerThreadsStop(void)
{
    // The flag is set before the wakes, so a thread woken by them finds it already set.
    s_timer_stop.store(1, std::memory_order_release);
    xbox_HostTimerWake();
    if (g_vbl_ack_event)
        plat_event_set(g_vbl_ack_event);
    const uint64_t until = xbox_HostNowNs() + 2000 * k_ms;
    // The deadline keeps shutdown from hanging on a thread that is stuck in guest code; such a
    // thread is reported and left behind.
    while (s_timer_threads.load(std::memory_order_acquire) > 0 && xbox_HostNowNs() < until)
        xbox_HostSleepNs(k_ms);
    if (s_timer_threads.load(std::memory_order_acquire) > 0)
        fprintf(stderr, "  [KERNEL] the kernel timer threads did not stop in time\n");
}

// ---- Host interface ------------------------------------------------------------------------------

int xbox_DpcQueue(uint32_t dpc, uint32_t argument1, uint32_t argument2)
{
    if (!dpc)
        return 0;
    pthread_mutex_lock(&g_dpc_lock);
    // A DPC that is already queued is refused, and the arguments of its first insertion stay in
    // force. Check and insertion share the lock, so two threads cannot both queue it.
    if (g_xbox_mem_offset[dpc + KDPC_INSERTED]) {
        pthread_mutex_unlock(&g_dpc_lock);
        return 0;
    }
    const uint32_t next = (g_dpc_head + 1) % KDPC_RING_SIZE;
    // Advancing the head onto the tail would make a full ring look empty. The inserted byte is
    // still 0 at this point, so a dropped DPC can be queued again later.
    if (next == g_dpc_tail) {
        pthread_mutex_unlock(&g_dpc_lock);
        fprintf(stderr, "  [KERNEL] DPC queue full, dropping 0x%08X\n", dpc);
        return 0;
    }
    kernel_wr8(dpc + KDPC_INSERTED, 1);
    g_dpc_queue[g_dpc_head] = {dpc, argument1, argument2};
    g_dpc_head = next;
    s_dpc_count.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_dpc_lock);
    // The wake comes after the lock is released, so the timer thread does not wake up just to
    // block on it.
    if (xbox_DpcOnRaise())
        xbox_HostTimerWake();
    return 1;
}

int xbox_DpcPending(void) { return s_dpc_count.load(std::memory_order_relaxed) != 0; }

// Runs DPCs until the ring is empty, including those queued by the routines themselves, and
// returns how many ran. It does not take the dispatch gate, unlike the timer thread's drain.
uint32_t xbox_DpcDrainHere(void)
{
    uint32_t ran = 0;
    dpc_queue_entry e;
    while (dpc_pop(&e)) {
        if (!e.dpc)
            continue;
        kernel_run_dpc(e.dpc, e.argument1, e.argument2);
        ran++;
    }
    return ran;
}

int xbox_DpcDrainTimer(int32_t *count)
{
    int32_t ran = 0;
    int result = 0;
    for (;;) {
        // The gate is taken before an entry is popped, so a refusal leaves the DPC in the ring, in
        // its place. The result then says whether work is still waiting.
        if (!xbox_DispatchGateTryEnter()) {
            result = xbox_DpcPending();
            break;
        }
        dpc_queue_entry e;
        if (!dpc_pop(&e)) {
            xbox_DispatchGateLeave();
            break;
        }
        if (e.dpc) {
            kernel_run_dpc(e.dpc, e.argument1, e.argument2);
            ran++;
        }
        // Left after each entry and tried again, so a long queue does not keep other threads from
        // the gate throughout.
        xbox_DispatchGateLeave();
    }
    if (count)
        *count = ran;
    return result;
}

// Returns 1 if the timer was armed. Its signal state stays as it is, and a DPC that an earlier
// firing put in the ring still runs.
int xbox_kernel_cancel_timer(uint32_t timer)
{
    if (!g_timer_started.load(std::memory_order_acquire) || !timer)
        return 0;
    int found = 0;
    pthread_mutex_lock(&g_timer_lock);
    for (auto &e : g_timers) {
        if (e.timer == timer) {
            e = {};
            found = 1;
        }
    }
    pthread_mutex_unlock(&g_timer_lock);
    return found;
}

uint32_t xbox_VblankCount(void) { return g_vblank_total.load(std::memory_order_acquire); }

uint64_t xbox_VblankLastNs(void) { return g_vblank_last_ns.load(std::memory_order_acquire); }

int xbox_VblankAckHeld(void)
{
    // Neither a thread that has not started nor one that failed to start can hold an
    // acknowledgement.
    if (s_ack_state.load(std::memory_order_acquire) <= 0)
        return 0;
    if (g_vbl_tick_busy.load(std::memory_order_acquire))
        return 1;
    const uint64_t seen = g_vbl_ack_seen_ms.load(std::memory_order_acquire);
    const uint64_t now = now_ms();
    // The first test covers a stamp written after now was read, where the unsigned subtraction
    // would wrap to a huge age. A thread that last finished a wait more than a second ago no
    // longer counts as holding.
    return now < seen || now - seen <= 1000;
}

void xbox_VblankAlign(uint64_t ns) { g_vbl_align_ns.store(ns, std::memory_order_release); }

int xbox_VblankMode(const char *text, int flag)
{
    // Without the setting there are no vertical blanks, whatever the flag says. With it, the flag
    // forces the paced mode even if the text asks for another.
    if (!text)
        return VBLANK_OFF;
    if (flag)
        return VBLANK_PACED;
    return strcmp(text, "paced") == 0 ? VBLANK_PACED : VBLANK_UNPACED;
}

uint32_t xbox_VblankRate(const char *text)
{
    const long rate = text ? strtol(text, nullptr, 10) : 0;
    // Values outside 30 to 1000 and text without a leading number give 60: "75" is 75, while "29"
    // and "fast" are both 60. The range also keeps the period division away from zero.
    return rate >= 30 && rate <= 1000 ? (uint32_t)rate : 60;
}

void xbox_VblankRaiseBits(void)
{
    reg_or(NV2A_PCRTC_INTR_VA, PCRTC_VBLANK_BIT);
    reg_or(NV2A_MASTER_INTR_VA, MASTER_CRTC_BIT);
}

void xbox_VblankArmBits(void) { reg_clear(NV2A_PCRTC_INTR_VA, PCRTC_VBLANK_BIT); }

int xbox_VblankModeInForce(void) { return s_mode.load(std::memory_order_acquire); }

void xbox_VblankSetFlipPacing(int (*flip_pacing)(void)) { s_flip_pacing = flip_pacing; }

// ---- Adapters ------------------------------------------------------------------------------------

void bridge_KeInitializeTimerEx(void)
{
    const uint32_t timer = kernel_arg(0);
    const uint32_t type = kernel_arg(1);
    g_regs.eax = 0;
    if (!timer || !kernel_guest_object_zero(timer, KTIMER_OBJECT_BYTES, "KeInitializeTimerEx"))
        return;
    // The low bit of the type selects the kernel object type: 8 for a notification timer, 9 for a
    // synchronization timer.
    kernel_wr8(timer + KTIMER_TYPE, (uint8_t)((type & 1) | 8));
    kernel_wr8(timer + KTIMER_SIZE_BYTE, KTIMER_OBJECT_BYTES);
    const plat_handle h = plat_event_create(type == 0, 0);
    if (!h) {
        fprintf(stderr, "  [KERNEL] KeInitializeTimerEx: CreateEventW failed (error %u)\n", plat_sync_last_error());
        return;
    }
    // Links the guest address to the host event that arming resets and firing sets. If the event
    // could not be created, those steps find no shadow and the guest's signal word alone changes.
    ke_shadow_insert(timer, h);
}

// The due time fills argument words 1 and 2, so the DPC is word 3. A period of 0 makes the timer
// one-shot.
void bridge_KeSetTimer(void) { g_regs.eax = arm_timer(kernel_arg(0), arg64(1), 0, kernel_arg(3)); }

void bridge_KeSetTimerEx(void)
{
    g_regs.eax = arm_timer(kernel_arg(0), arg64(1), (int32_t)kernel_arg(3), kernel_arg(4));
}

void bridge_KeCancelTimer(void) { g_regs.eax = (uint32_t)xbox_kernel_cancel_timer(kernel_arg(0)); }

void bridge_KeInitializeDpc(void)
{
    const uint32_t dpc = kernel_arg(0);
    g_regs.eax = 0;
    if (!kernel_guest_object_zero(dpc, KDPC_OBJECT_BYTES, "KeInitializeDpc"))
        return;
    // A 16-bit write, so it covers the two bytes before the inserted flag at offset 2 and leaves
    // that flag alone.
    kernel_wr16(dpc + KDPC_TYPE, KDPC_TYPE_VALUE);
    kernel_wr32(dpc + KDPC_ROUTINE, kernel_arg(1));
    kernel_wr32(dpc + KDPC_CONTEXT, kernel_arg(2));
}

void bridge_KeInsertQueueDpc(void) { g_regs.eax = (uint32_t)xbox_DpcQueue(kernel_arg(0), kernel_arg(1), kernel_arg(2)); }

void bridge_KeRemoveQueueDpc(void)
{
    const uint32_t dpc = kernel_arg(0);
    g_regs.eax = 0;
    if (!dpc)
        return;
    pthread_mutex_lock(&g_dpc_lock);
    // The inserted byte decides the result: eax is 1 only if the DPC was still waiting. One
    // already popped for running has it cleared and gives 0.
    if (g_xbox_mem_offset[dpc + KDPC_INSERTED]) {
        // The entry is blanked where it stands, since closing the gap would mean moving the
        // entries behind it. Its slot is freed when the tail reaches it.
        for (uint32_t i = g_dpc_tail; i != g_dpc_head; i = (i + 1) % KDPC_RING_SIZE)
            if (g_dpc_queue[i].dpc == dpc)
                g_dpc_queue[i].dpc = 0;
        kernel_wr8(dpc + KDPC_INSERTED, 0);
        g_regs.eax = 1;
    }
    pthread_mutex_unlock(&g_dpc_lock);
}

void bridge_NtCreateTimer(void)
{
    const uint32_t out = kernel_arg(0);
    const plat_handle h = plat_timer_create(1);
    if (!h) {
        fprintf(stderr, "  [KERNEL] NtCreateTimer: CreateWaitableTimerW failed (error %u)\n", plat_sync_last_error());
        g_regs.eax = KSTATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    // The guest receives a token for the host handle, which NtCancelTimer later resolves back.
    if (out)
        kernel_wr32(out, bridge_handle_token_ex(h, 1));
    g_regs.eax = 0;
}

void bridge_NtCancelTimer(void)
{
    if (const plat_handle h = bridge_resolve_handle(kernel_arg(0)))
        plat_timer_cancel(h);
    g_regs.eax = 0;
}
