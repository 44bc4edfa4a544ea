// Guest timers, the DPC ring and the paced vertical blank, through the
// stand-in's own imports (so that its interrupt routine's kernel calls reach
// theirs). The vertical blank is measured against CLOCK_MONOTONIC: its mean
// period, and one tick (not a burst) after the timer thread stalls 150 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "guest/guest_vmem.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_sync.h"
#include "kernel/kernel_timer.h"
#include "standin/standin_guest.h"
#include "standin/standin_timers.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// Paced vertical blanks at the default 60 Hz; the gate off.
const int s_env = setenv("RECOMP_VBLANK", "paced", 1) + unsetenv("RECOMP_VBLANK_HZ") + unsetenv("RECOMP_DISPATCH_GATE");

enum : uint32_t {
    K_KeWaitForSingleObject = 0x00021030u,
    ORD_KeInsertQueueDpc = 119,
};

uint64_t mono_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Now as the console's system time: 100 ns units since 1601.
int64_t system_time_now(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return 116444736000000000ll + (int64_t)ts.tv_sec * 10000000ll + ts.tv_nsec / 100;
}

uint32_t call(uint32_t slot, std::initializer_list<uint32_t> args) { return kernel_call_through(slot, args); }

uint32_t set_timer(uint32_t timer, int64_t due, int32_t period, uint32_t dpc)
{
    return call(K_KeSetTimerEx, {timer, (uint32_t)due, (uint32_t)((uint64_t)due >> 32), (uint32_t)period, dpc});
}

// KeWaitForSingleObject with a relative timeout in ms.
uint32_t wait_ms(uint32_t object, uint32_t timeout_va, uint32_t ms)
{
    const int64_t t = -(int64_t)ms * 10000;
    sg_wr32(timeout_va, (uint32_t)t);
    sg_wr32(timeout_va + 4, (uint32_t)((uint64_t)t >> 32));
    return call(K_KeWaitForSingleObject, {object, 0, 0, 0, timeout_va});
}

// A block of guest objects: timers (40 bytes each) and DPCs with counters.
struct objects {
    uint32_t block;
    uint32_t timer(int i) const { return block + 48u * (uint32_t)i; }
    uint32_t dpc(int i) const { return block + 0x800 + 48u * (uint32_t)i; }
    uint32_t counter(int i) const { return block + 0x800 + 48u * (uint32_t)i + 32; }
    uint32_t scratch() const { return block + 0xFF0; }
};

objects make_objects(int timers, int dpcs)
{
    objects o{xbox_HeapAlloc(0x1000, 16)};
    memset(g_xbox_mem_offset + o.block, 0, 0x1000);
    for (int i = 0; i < timers; i++)
        call(K_KeInitializeTimerEx, {o.timer(i), (uint32_t)(i & 1)});
    for (int i = 0; i < dpcs; i++)
        call(K_KeInitializeDpc, {o.dpc(i), 0x00012A00, o.counter(i)});  // the stand-in's counting DPC
    return o;
}

// The NV2A registers of the vertical blank, as the title's graphics start-up sets them.
void vblank_enables(int pcrtc)
{
    sg_wr32(NV2A_MASTER_INTR_EN_VA, 1);
    sg_wr32(NV2A_PCRTC_INTR_EN_VA, pcrtc ? 1 : 0);
}

// The stand-in's vertical-blank routine connected for vector 3.
uint32_t connect_vblank(uint32_t block)
{
    const uint32_t object = block + 0xF00, dpc = block + 0xF40;
    call(K_KeInitializeDpc, {dpc, 0x00012980, 0});
    call(K_KeInitializeInterrupt, {object, 0x00012900, dpc, IRQ_VECTOR_VBLANK, 6, 0, 0});
    call(K_KeConnectInterrupt, {object});
    return object;
}

// Every vertical-blank interrupt routine's kernel call (it queues its DPC)
// records the tick it serves, on the timer thread itself: {count, the tick's
// own time}. Once, when armed, it holds the timer thread for stall_ms there.
struct tick_record {
    uint32_t count;
    uint64_t ns;
};
enum : uint32_t { TICK_RECORDS = 4096 };
tick_record s_ticks[TICK_RECORDS];
std::atomic<uint32_t> s_tick_n{0};
std::atomic<int> s_stall_armed{0};
std::atomic<uint64_t> s_stall_end_ns{0};
std::atomic<uint32_t> s_stall_count{0};
uint32_t s_stall_ms = 150;

void tick_hook(uint32_t, uint32_t ordinal)
{
    if (ordinal != ORD_KeInsertQueueDpc)
        return;
    const uint32_t n = s_tick_n.load(std::memory_order_relaxed);
    if (n < TICK_RECORDS) {
        s_ticks[n] = {xbox_VblankCount(), xbox_VblankLastNs()};
        s_tick_n.store(n + 1, std::memory_order_release);
    }
    if (!s_stall_armed.exchange(0))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(s_stall_ms));
    s_stall_count = xbox_VblankCount();
    s_stall_end_ns = mono_ns();
}

class Timers : public ::testing::Test {
  protected:
    void SetUp() override
    {
        (void)s_env;
        if (!kernel_call_boot())
            GTEST_SKIP() << "stand-in image not built";
        kernel_call_reset_stack();
    }
    void TearDown() override { xbox_IrqInstallDispatchHooks(); }
};

// The ring alone, in a child without the timer thread (which would drain it).
void dpc_ring_body(void)
{
    const objects o = make_objects(0, 0);
    const uint32_t base = o.block;
    std::vector<uint32_t> dpcs;
    for (uint32_t i = 0; i < 64; i++) {
        const uint32_t dpc = base + 32 * i;
        call(K_KeInitializeDpc, {dpc, 0x00012A00, o.scratch()});
        dpcs.push_back(dpc);
    }
    sg_wr32(o.scratch(), 0);
    ISOLATED_CHECK(call(K_KeInsertQueueDpc, {dpcs[0], 1, 2}) == 1);
    ISOLATED_CHECK(call(K_KeInsertQueueDpc, {dpcs[0], 1, 2}) == 0);  // queued already: not twice
    ISOLATED_CHECK(sg_rd8(dpcs[0] + 2) == 1);
    for (int i = 1; i < 63; i++)
        ISOLATED_CHECK(call(K_KeInsertQueueDpc, {dpcs[i], 0, 0}) == 1);
    ISOLATED_CHECK(call(K_KeInsertQueueDpc, {dpcs[63], 0, 0}) == 0);  // 63 fill the ring: dropped with a line
    // A removed DPC leaves a hole that is skipped.
    ISOLATED_CHECK(call(K_KeRemoveQueueDpc, {dpcs[5]}) == 1);
    ISOLATED_CHECK(call(K_KeRemoveQueueDpc, {dpcs[5]}) == 0);
    ISOLATED_CHECK(sg_rd8(dpcs[5] + 2) == 0);
    ISOLATED_CHECK(xbox_DpcDrainHere() == 62);
    ISOLATED_CHECK(sg_rd32(o.scratch()) == 62);
    ISOLATED_CHECK(sg_rd32(dpcs[0] + 20) == 1 && sg_rd32(dpcs[0] + 24) == 2);  // its system arguments
    ISOLATED_CHECK(sg_rd8(dpcs[0] + 2) == 0);
    ISOLATED_CHECK(xbox_DpcPending() == 0);
    // Through the gate (off: always taken) the same.
    ISOLATED_CHECK(call(K_KeInsertQueueDpc, {dpcs[1], 0, 0}) == 1);
    int32_t ran = -1;
    ISOLATED_CHECK(xbox_DpcDrainTimer(&ran) == 0 && ran == 1);
    // A DPC whose routine is not translated runs nothing, with a line.
    call(K_KeInitializeDpc, {dpcs[2], 0x00012004, 0});
    call(K_KeInsertQueueDpc, {dpcs[2], 0, 0});
    ISOLATED_CHECK(xbox_DpcDrainHere() == 1);
    ISOLATED_CHECK(call(K_KeInsertQueueDpc, {0, 0, 0}) == 0);
}

TEST_F(Timers, DpcRingQueuesOnceSkipsRemovedAndDropsWhenFull)
{
    const isolated_result r = isolated_run(dpc_ring_body);
    EXPECT_EQ(0, r.failures) << r.err;
    EXPECT_EQ(1, text_count(r.err, "  [KERNEL] DPC queue full, dropping ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("  [KERNEL] DPC routine 0x00012004 not in dispatch\n")) << r.err;
}

TEST_F(Timers, InitializedTimerHeaderAndShadow)
{
    const objects o = make_objects(2, 0);
    EXPECT_EQ(8, sg_rd8(o.timer(0)));  // notification
    EXPECT_EQ(9, sg_rd8(o.timer(1)));  // synchronization
    EXPECT_EQ(40, sg_rd8(o.timer(0) + 2));
    EXPECT_NE(0u, ke_shadow_lookup(o.timer(0)));
    EXPECT_NE(0u, ke_shadow_lookup(o.timer(1)));
    EXPECT_EQ(0u, call(K_KeInitializeTimerEx, {0, 0}));
}

// Whether a guest counter reaches at least value within ms milliseconds.
bool counter_reaches(uint32_t va, uint32_t value, uint32_t ms)
{
    const uint64_t until = mono_ns() + (uint64_t)ms * 1000000u;
    while (sg_rd32(va) < value && mono_ns() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sg_rd32(va) >= value;
}

TEST_F(Timers, DueTimesRearmingAndCancelling)
{
    const objects o = make_objects(5, 5);
    const uint32_t tmo = o.scratch();

    // Relative 1 ms: due on the first scan at least 1 ms later; a waiter sees it.
    uint64_t t0 = mono_ns();
    EXPECT_EQ(0u, set_timer(o.timer(0), -10000, 0, o.dpc(0)));
    EXPECT_EQ(KSTATUS_SUCCESS, wait_ms(o.timer(0), tmo, 2000));
    EXPECT_GE(mono_ns() - t0, 1000000u);
    EXPECT_EQ(1u, sg_rd32(o.timer(0) + 4)) << "signal state";

    // An absolute time long past fires at once; one in the future when it comes, not before.
    t0 = mono_ns();
    EXPECT_EQ(0u, set_timer(o.timer(1), 1, 0, o.dpc(1)));
    EXPECT_EQ(0u, set_timer(o.timer(2), system_time_now() + 300 * 10000, 0, o.dpc(2)));
    EXPECT_EQ(KSTATUS_SUCCESS, wait_ms(o.timer(1), tmo, 2000));
    EXPECT_LT(mono_ns() - t0, 200000000u);
    EXPECT_EQ(KSTATUS_TIMEOUT, wait_ms(o.timer(2), tmo, 100)) << "a future absolute time is not due at once";
    EXPECT_EQ(KSTATUS_SUCCESS, wait_ms(o.timer(2), tmo, 2000));
    EXPECT_GE(mono_ns() - t0, 250000000u);

    // Arming an armed timer answers 1 and replaces its due time, period and DPC.
    sg_wr32(o.counter(3), 0);
    sg_wr32(o.counter(4), 0);
    EXPECT_EQ(0u, set_timer(o.timer(3), -100000000, 0, o.dpc(3)));  // 10 s
    EXPECT_EQ(1u, set_timer(o.timer(3), -20000, 0, o.dpc(4)));      // 2 ms, the other DPC
    EXPECT_EQ(KSTATUS_SUCCESS, wait_ms(o.timer(3), tmo, 2000));
    // The DPC runs just after the signal, on the timer thread.
    EXPECT_TRUE(counter_reaches(o.counter(4), 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0u, sg_rd32(o.counter(3)));
    EXPECT_EQ(1u, sg_rd32(o.counter(4)));

    // A periodic timer runs its DPC each period until cancelled, never more
    // often; a cancelled timer runs nothing (a DPC already taken may still
    // finish just after the cancel: the count is taken once that has settled).
    sg_wr32(o.counter(0), 0);
    t0 = mono_ns();
    EXPECT_EQ(0u, set_timer(o.timer(4), -50000, 5, o.dpc(0)));
    EXPECT_TRUE(counter_reaches(o.counter(0), 10, 5000)) << "ran " << sg_rd32(o.counter(0));
    EXPECT_EQ(1u, call(K_KeCancelTimer, {o.timer(4)}));
    const uint64_t armed_ms = (mono_ns() - t0) / 1000000u;
    EXPECT_EQ(0u, call(K_KeCancelTimer, {o.timer(4)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint32_t ran = sg_rd32(o.counter(0));
    EXPECT_GE(ran, 10u);
    EXPECT_LE(ran, (armed_ms - 5) / 5 + 1) << "in " << armed_ms << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ran, sg_rd32(o.counter(0)));
    EXPECT_EQ(0u, call(K_KeCancelTimer, {o.timer(0)})) << "a fired one-shot timer is no longer armed";
}

// Relative due times, under a millisecond and over, never fire early: the
// wait on the timer ends at least the due time after arming, every time.
TEST_F(Timers, RelativeDueTimesNeverFireEarly)
{
    const objects o = make_objects(1, 0);
    const uint32_t tmo = o.scratch();
    const int64_t dues[] = {-1, -3000, -5000, -9999, -10000, -10001, -15000, -25000};
    for (const int64_t due : dues) {
        for (int run = 0; run < 8; run++) {
            const uint64_t t0 = mono_ns();
            set_timer(o.timer(0), due, 0, 0);
            ASSERT_EQ(KSTATUS_SUCCESS, wait_ms(o.timer(0), tmo, 2000)) << due;
            const uint64_t took = mono_ns() - t0;
            EXPECT_GE(took, (uint64_t)(-due) * 100u) << "due " << due << " run " << run;
        }
    }
}

TEST_F(Timers, FullTableIsReportedOnce)
{
    const objects o = make_objects(KTIMER_TABLE_SIZE + 2, 0);
    stderr_capture_begin();
    uint32_t armed = 0;
    for (uint32_t i = 0; i < KTIMER_TABLE_SIZE; i++)
        armed += set_timer(o.timer((int)i), -600000000, 0, 0) == 0;  // one minute
    EXPECT_EQ(0u, set_timer(o.timer(KTIMER_TABLE_SIZE), -600000000, 0, 0));
    EXPECT_EQ(0u, set_timer(o.timer(KTIMER_TABLE_SIZE + 1), -600000000, 0, 0));
    const std::string err = stderr_capture_end();
    EXPECT_EQ(KTIMER_TABLE_SIZE, armed);
    EXPECT_EQ(1, text_count(err, "  [KERNEL] KeSetTimer: timer table full (32 armed); timer 0x")) << err;
    EXPECT_EQ(0u, call(K_KeCancelTimer, {o.timer(KTIMER_TABLE_SIZE)})) << "it was not armed";
    for (uint32_t i = 0; i < KTIMER_TABLE_SIZE; i++)
        EXPECT_EQ(1u, call(K_KeCancelTimer, {o.timer((int)i)}));
}

TEST_F(Timers, StallDumpListsArmedTimers)
{
    const objects o = make_objects(1, 1);
    EXPECT_EQ(0u, set_timer(o.timer(0), -600000000, 250, o.dpc(0)));  // one minute, then every 250 ms
    stderr_capture_begin();
    kernel_diag_stall_dump();
    const std::string err = stderr_capture_end();
    char line[96];
    snprintf(line, sizeof line, "[STALL] timer %08X dpc %08X due in ", o.timer(0), o.dpc(0));
    const size_t at = err.find(line);
    ASSERT_NE(std::string::npos, at) << err;
    const long long due = atoll(err.c_str() + at + strlen(line));
    EXPECT_GT(due, 59000);
    EXPECT_LE(due, 60000);
    EXPECT_NE(std::string::npos, err.find(" ms period 250\n", at)) << err;
    EXPECT_EQ(1u, call(K_KeCancelTimer, {o.timer(0)}));
}

TEST_F(Timers, VblankHeldWhileItsInterruptIsDisabled)
{
    const objects o = make_objects(1, 0);
    set_timer(o.timer(0), -600000000, 0, 0);  // the timer thread runs
    call(K_KeCancelTimer, {o.timer(0)});
    vblank_enables(0);
    sg_wr32(TIMERS_VBLANK_VA, 0);
    stderr_capture_begin();
    const uint32_t object = connect_vblank(o.block);
    const uint32_t before = xbox_VblankCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const std::string err = stderr_capture_end();
    EXPECT_GE(xbox_VblankCount() - before, 4u) << "the vertical blank still counts";
    EXPECT_EQ(0u, sg_rd32(TIMERS_VBLANK_VA)) << "but raises no interrupt";
    EXPECT_EQ(1, text_count(err, "  [NV2A] vblank held: PCRTC_INTR_EN_0 off\n")) << err;
    call(K_KeDisconnectInterrupt, {object});
}

// The period is measured on the ticks' own times, recorded on the timer
// thread. A schedule that falls more than 100 ms behind restarts by design and
// loses those periods, so on a starved host a window may not show the period:
// the measurement is taken again, up to eight windows, and one of them must.
// After the 150 ms stall the facts hold under any load, since a tick never
// comes before its due time: the restart tick, then the next one a period on.
TEST_F(Timers, PacedVblankKeepsItsPeriodAndTicksOnceAfterAStall)
{
    const objects o = make_objects(1, 0);
    set_timer(o.timer(0), -600000000, 0, 0);
    call(K_KeCancelTimer, {o.timer(0)});
    vblank_enables(1);
    sg_wr32(TIMERS_VBLANK_VA, 0);
    sg_wr32(TIMERS_ACK_VA, 0);
    const uint32_t object = connect_vblank(o.block);
    EXPECT_EQ(VBLANK_PACED, xbox_VblankModeInForce());
    kernel_dispatch_hooks hooks{};
    kernel_cpu_lock_hooks(&hooks);
    kernel_irq_hooks(&hooks);
    hooks.before_call = tick_hook;
    s_stall_armed = 0;
    s_tick_n = 0;
    kernel_set_dispatch_hooks(&hooks);

    // Mean period of the ticks in a window of 1.2 s.
    const double period_ms = 1000.0 / 60.0;
    double mean_ms = 0;
    uint32_t ticks_seen = 0, records = 0;
    int64_t worst_stamp_skew = 0, least_stamp_skew = INT64_MAX;
    for (int window = 0; window < 8; window++) {
        const uint32_t from = s_tick_n.load(std::memory_order_acquire);
        const uint64_t until = mono_ns() + 1200000000ull;
        uint32_t last_count = xbox_VblankCount();
        while (mono_ns() < until) {
            const uint32_t c = xbox_VblankCount();
            if (c != last_count) {
                const uint64_t stamp = xbox_VblankLastNs();
                const int64_t skew = (int64_t)(mono_ns() - stamp);
                if (skew > worst_stamp_skew)
                    worst_stamp_skew = skew;
                if (skew < least_stamp_skew)
                    least_stamp_skew = skew;
                last_count = c;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const uint32_t n = s_tick_n.load(std::memory_order_acquire);
        if (n < from + 2)
            continue;
        records = n - from;
        ticks_seen = s_ticks[n - 1].count - s_ticks[from].count;
        mean_ms = (double)(s_ticks[n - 1].ns - s_ticks[from].ns) / 1e6 / (double)ticks_seen;
        if (ticks_seen >= 50 && std::fabs(mean_ms - period_ms) <= 1.5)
            break;
    }
    EXPECT_GE(ticks_seen, 50u);
    EXPECT_NEAR(period_ms, mean_ms, 1.5) << "in every one of eight windows";
    EXPECT_EQ(records, ticks_seen + 1) << "one interrupt a tick";
    // The vertical-blank time is the host's monotonic clock: never ahead of it,
    // and behind only by how late this thread saw the tick.
    EXPECT_GE(least_stamp_skew, 0);
    EXPECT_LT(worst_stamp_skew, 2000000000) << "the vertical-blank time is the host's monotonic clock";
    EXPECT_GE(sg_rd32(TIMERS_VBLANK_VA), 50u) << "the routine claimed them";
    EXPECT_GE(sg_rd32(TIMERS_ACK_VA) + 2, sg_rd32(TIMERS_VBLANK_VA)) << "and its DPC acknowledged them";

    // A 150 ms stall of the timer thread inside the routine: afterwards one tick, then the period again.
    const uint32_t from = s_tick_n.load(std::memory_order_acquire);
    s_stall_end_ns = 0;
    s_stall_armed = 1;
    const uint64_t limit = mono_ns() + 10000000000ull;
    while (!s_stall_end_ns.load() && mono_ns() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_NE(0u, s_stall_end_ns.load()) << "the routine ran";
    const uint32_t at_end = s_stall_count.load();
    // The ticks after the stall: the stalled one's record comes first.
    uint32_t first = 0;
    while (mono_ns() < limit) {
        const uint32_t n = s_tick_n.load(std::memory_order_acquire);
        for (first = from; first < n && s_ticks[first].count <= at_end; first++) {
        }
        if (n >= first + 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint32_t n = s_tick_n.load(std::memory_order_acquire);
    ASSERT_GE(n, first + 3) << "three ticks after the stall";
    ASSERT_LT(n, (uint32_t)TICK_RECORDS);
    const tick_record *after = s_ticks + first;
    EXPECT_EQ(at_end + 1, after[0].count) << "no tick lost or doubled";
    EXPECT_EQ(at_end + 2, after[1].count);
    EXPECT_GE(after[1].ns - after[0].ns, 10000000u) << "the second tick after the stall waited a period";
    uint32_t burst = 0;
    for (uint32_t i = first; i < n; i++)
        burst += s_ticks[i].ns - after[0].ns <= 100000000ull;
    EXPECT_LE(burst, 8u) << "caught up with a burst";

    xbox_IrqInstallDispatchHooks();
    call(K_KeDisconnectInterrupt, {object});
}

TEST(TimerRules, DueTimeInNanoseconds)
{
    const uint64_t now = 5000000123ull;
    const int64_t past = 134000000000000000ll;  // 100 ns since 1601, long past
    const struct {
        int64_t due;
        int64_t at;
    } cases[] = {
        {-1, (int64_t)now + 100},             // 100 ns, not the next whole ms and not now
        {-5000, (int64_t)now + 500000},       // half a ms
        {-9999, (int64_t)now + 999900},
        {-10000, (int64_t)now + 1000000},
        {-10001, (int64_t)now + 1000100},     // not rounded down to 1 ms
        {-123456789, (int64_t)now + 12345678900ll},
        {INT64_MIN, INT64_MAX},               // saturates
        {0, (int64_t)now},                    // absolute, passed: at once
        {1, (int64_t)now},
        {past, (int64_t)now},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.at, xbox_TimerDueNs(now, c.due)) << c.due;
    EXPECT_EQ(INT64_MAX, xbox_TimerDueNs(UINT64_MAX - 5, -10000)) << "no wrap at the end of the clock";
}

TEST(VblankRules, ModeAndRate)
{
    EXPECT_EQ(VBLANK_OFF, xbox_VblankMode(nullptr, 0));
    EXPECT_EQ(VBLANK_OFF, xbox_VblankMode(nullptr, 1));
    EXPECT_EQ(VBLANK_PACED, xbox_VblankMode("paced", 0));
    EXPECT_EQ(VBLANK_UNPACED, xbox_VblankMode("1", 0));
    EXPECT_EQ(VBLANK_UNPACED, xbox_VblankMode("", 0));
    EXPECT_EQ(VBLANK_PACED, xbox_VblankMode("tick", 1));
    const struct {
        const char *text;
        uint32_t rate;
    } rates[] = {{nullptr, 60}, {"", 60}, {"29", 60}, {"30", 30}, {"1000", 1000}, {"1001", 60}, {"50", 50}, {"x", 60}};
    for (const auto &r : rates)
        EXPECT_EQ(r.rate, xbox_VblankRate(r.text)) << (r.text ? r.text : "(unset)");
}

} // namespace
