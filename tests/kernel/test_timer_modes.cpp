// The kernel timer thread's vertical-blank modes, each in a child process of
// its own (the mode is decided once, when the first timer is armed): no
// vertical blank without RECOMP_VBLANK, unpaced ticks every 16 ms delivered at
// once, and paced ticks at RECOMP_VBLANK_HZ. Timers fire in every mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "guest/guest_vmem.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_timer.h"
#include "standin/standin_guest.h"
#include "standin/standin_timers.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"

namespace {

const int s_env = unsetenv("RECOMP_DISPATCH_GATE");

uint32_t call(uint32_t slot, std::initializer_list<uint32_t> args) { return kernel_call_through(slot, args); }

// Arms a 20 ms one-shot timer with the stand-in's counting DPC and connects its
// vertical-blank routine; returns the DPC's counter.
uint32_t arm_and_connect(void)
{
    const uint32_t block = xbox_HeapAlloc(0x200, 16);
    const uint32_t timer = block, dpc = block + 0x40, counter = block + 0x60, object = block + 0x80,
                   vbl_dpc = block + 0xC0;
    sg_wr32(counter, 0);
    sg_wr32(TIMERS_VBLANK_VA, 0);
    sg_wr32(NV2A_MASTER_INTR_EN_VA, 1);
    sg_wr32(NV2A_PCRTC_INTR_EN_VA, 1);
    call(K_KeInitializeDpc, {vbl_dpc, 0x00012980, 0});
    call(K_KeInitializeInterrupt, {object, 0x00012900, vbl_dpc, IRQ_VECTOR_VBLANK, 6, 0, 0});
    call(K_KeConnectInterrupt, {object});
    call(K_KeInitializeTimerEx, {timer, 0});
    call(K_KeInitializeDpc, {dpc, 0x00012A00, counter});
    const int64_t due = -200000;
    call(K_KeSetTimerEx, {timer, (uint32_t)due, (uint32_t)((uint64_t)due >> 32), 0, dpc});
    return counter;
}

uint64_t now_ms(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until the guest counter is at least value (5 s at most): a starved
// timer thread may be late, never early.
void wait_counter(uint32_t counter, uint32_t value)
{
    const uint64_t until = now_ms() + 5000;
    while (sg_rd32(counter) < value && now_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Vertical blanks counted over windows of window_ms, up to eight windows until
// one counts at least least (a starved thread ticks late, never more often
// than its rate): every window's count must stay within most_per_s of its
// length (plus slack ticks), and one must reach least.
void check_rate(uint32_t window_ms, uint32_t least, uint32_t most_per_s, uint32_t slack)
{
    uint32_t best = 0;
    for (int window = 0; window < 8 && best < least; window++) {
        const uint64_t t0 = now_ms();
        const uint32_t start = xbox_VblankCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
        const uint32_t n = xbox_VblankCount() - start;
        const uint64_t took = now_ms() - t0 + 1;
        if (n > took * most_per_s / 1000 + slack)
            fprintf(stderr, "%u vertical blanks in %llu ms\n", n, (unsigned long long)took);
        ISOLATED_CHECK(n <= took * most_per_s / 1000 + slack);
        if (n > best)
            best = n;
    }
    ISOLATED_CHECK(best >= least);
}

void mode_off_body(void)
{
    unsetenv("RECOMP_VBLANK");
    const uint32_t counter = arm_and_connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    wait_counter(counter, 1);
    ISOLATED_CHECK(xbox_VblankModeInForce() == VBLANK_OFF);
    ISOLATED_CHECK(sg_rd32(counter) == 1);
    ISOLATED_CHECK(xbox_VblankCount() == 0);
    ISOLATED_CHECK(xbox_VblankLastNs() == 0);
    ISOLATED_CHECK(sg_rd32(TIMERS_VBLANK_VA) == 0);
    ISOLATED_CHECK(xbox_VblankAckHeld() == 0);
}

void mode_unpaced_body(void)
{
    setenv("RECOMP_VBLANK", "tick", 1);
    const uint32_t counter = arm_and_connect();
    wait_counter(counter, 1);
    ISOLATED_CHECK(xbox_VblankModeInForce() == VBLANK_UNPACED);
    ISOLATED_CHECK(sg_rd32(counter) == 1);
    // Every 16 ms, checked every 10 ms: 20 ms apart, never closer than 16 ms.
    check_rate(400, 5, 1000 / 16 + 1, 2);
    const uint32_t n = xbox_VblankCount();
    ISOLATED_CHECK(sg_rd32(TIMERS_VBLANK_VA) + 1 >= n);  // the routine ran on each
    ISOLATED_CHECK(xbox_VblankAckHeld() == 0);             // nothing is acknowledged in this mode
}

void mode_paced_30_body(void)
{
    setenv("RECOMP_VBLANK", "paced", 1);
    setenv("RECOMP_VBLANK_HZ", "30", 1);
    const uint32_t counter = arm_and_connect();
    wait_counter(counter, 1);
    ISOLATED_CHECK(xbox_VblankModeInForce() == VBLANK_PACED);
    ISOLATED_CHECK(sg_rd32(counter) == 1);
    // 18 in 600 ms at 30 Hz (60 Hz would give 36); a schedule less than
    // 100 ms late catches up, so a window may hold three more.
    check_rate(600, 8, 30, 4);
    ISOLATED_CHECK(xbox_VblankAckHeld() == 1);
}

class TimerModes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        (void)s_env;
        if (!kernel_call_boot())
            GTEST_SKIP() << "stand-in image not built";
        kernel_call_reset_stack();
    }
};

TEST_F(TimerModes, NoVerticalBlankWithoutTheSwitch)
{
    const isolated_result r = isolated_run(mode_off_body);
    EXPECT_EQ(0, r.failures) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("[NV2A] vblank")) << r.err;
}

TEST_F(TimerModes, UnpacedTicksCallTheRoutineAtOnce)
{
    const isolated_result r = isolated_run(mode_unpaced_body);
    EXPECT_EQ(0, r.failures) << r.err;
    EXPECT_EQ(3, text_count(r.err, "  [NV2A] vblank -> ISR claimed it\n")) << r.err;
}

TEST_F(TimerModes, PacedAtTheSetRate)
{
    const isolated_result r = isolated_run(mode_paced_30_body);
    EXPECT_EQ(0, r.failures) << r.err;
}

} // namespace
