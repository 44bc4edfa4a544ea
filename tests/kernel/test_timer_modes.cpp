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

void mode_off_body(void)
{
    unsetenv("RECOMP_VBLANK");
    const uint32_t counter = arm_and_connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ISOLATED_CHECK(xbox_VblankModeInForce() == VBLANK_UNPACED);
    ISOLATED_CHECK(sg_rd32(counter) == 1);
    const uint32_t n = xbox_VblankCount();
    ISOLATED_CHECK(n >= 5 && n <= 26);  // every 16 ms, checked every 10 ms: 20 ms apart
    ISOLATED_CHECK(sg_rd32(TIMERS_VBLANK_VA) + 1 >= n);  // the routine ran on each
    ISOLATED_CHECK(xbox_VblankAckHeld() == 0);             // nothing is acknowledged in this mode
}

void mode_paced_30_body(void)
{
    setenv("RECOMP_VBLANK", "paced", 1);
    setenv("RECOMP_VBLANK_HZ", "30", 1);
    const uint32_t counter = arm_and_connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint32_t start = xbox_VblankCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const uint32_t n = xbox_VblankCount() - start;
    ISOLATED_CHECK(xbox_VblankModeInForce() == VBLANK_PACED);
    ISOLATED_CHECK(sg_rd32(counter) == 1);
    ISOLATED_CHECK(n >= 8 && n <= 20);  // 18 at 30 Hz (60 Hz would give 36)
    ISOLATED_CHECK(xbox_VblankAckHeld() == 1);
}

class TimerModes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        (void)s_env;
        if (!kernel_call_boot())
            GTEST_FAIL() << standin_image_missing();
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
