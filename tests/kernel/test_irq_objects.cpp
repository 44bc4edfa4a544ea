// Interrupt objects and the guest interrupt routine's call: the objects'
// exports, the calling convention every interrupt source uses, and the
// guarantee that a KeDisconnectInterrupt that has returned is followed by no
// call of the routine (a call in progress on a device thread ends first), as
// KeSynchronizeExecution runs apart from the routine. The stand-in's own
// imports are used, so that its interrupt routine's kernel calls reach theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_timer.h"
#include "nv2a/xbox_devices.h"
#include "standin/standin_guest.h"
#include "standin/standin_timers.h"
#include "support/kernel_call.h"
#include "support/xbe_tool.h"

namespace {

enum : uint32_t { ORD_KeInsertQueueDpc = 119 };

uint32_t call(uint32_t slot, std::initializer_list<uint32_t> args) { return kernel_call_through(slot, args); }

// A guest interrupt object for vector 3 with the stand-in's routine; its
// context is a DPC that the routine queues.
struct isr_fixture {
    uint32_t block, object, dpc;
};

isr_fixture make_object(uint32_t routine, uint32_t vector)
{
    isr_fixture f{};
    f.block = xbox_HeapAlloc(128, 16);
    f.object = f.block;
    f.dpc = f.block + 64;
    call(K_KeInitializeDpc, {f.dpc, 0x00012980, 0});
    call(K_KeInitializeInterrupt, {f.object, routine, f.dpc, vector, 6, 0, 0});
    return f;
}

void set_pcrtc_bit(int on)
{
    uint32_t *r = (uint32_t *)(g_xbox_mem_offset + NV2A_PCRTC_INTR_VA);
    if (on)
        __atomic_fetch_or(r, 1u, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(r, ~1u, __ATOMIC_SEQ_CST);
}

// A kernel-call hook that holds the interrupt routine inside its
// KeInsertQueueDpc until released.
std::atomic<int> s_hold{0}, s_held{0}, s_release{0}, s_after{0};

void hold_before(uint32_t, uint32_t ordinal)
{
    if (ordinal != ORD_KeInsertQueueDpc || !s_hold.exchange(0))
        return;
    s_held = 1;
    while (!s_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void hold_after(uint32_t, uint32_t ordinal)
{
    if (ordinal == ORD_KeInsertQueueDpc)
        s_after.fetch_add(1);
}

std::atomic<int> s_isr_result{-1};

// A device thread's delivery: the routine on a worker stack of its own.
void device_delivers(void)
{
    s_isr_result = xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0xDEADBEEF);
}

bool wait_for(std::atomic<int> &flag)
{
    for (int i = 0; i < 5000 && !flag.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load() != 0;
}

class IrqObjects : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!kernel_call_boot())
            GTEST_FAIL() << standin_image_missing();
        xbox_ApertureDevicesStop();  // the register thread would acknowledge the bits the routine reads
        kernel_call_reset_stack();
        sg_wr32(TIMERS_VBLANK_VA, 0);
        s_hold = s_held = s_release = s_after = 0;
        s_isr_result = -1;
    }
    void TearDown() override
    {
        if (!kernel_call_boot())
            return;  // no guest memory to put back
        xbox_IrqInstallDispatchHooks();
        set_pcrtc_bit(0);
    }
    // Runs the routine on a device thread that stays inside its KeInsertQueueDpc.
    std::thread held_delivery(void)
    {
        kernel_dispatch_hooks hooks{};
        kernel_cpu_lock_hooks(&hooks);
        kernel_irq_hooks(&hooks);
        hooks.before_call = hold_before;
        hooks.after_call = hold_after;
        kernel_set_dispatch_hooks(&hooks);
        set_pcrtc_bit(1);
        s_hold = 1;
        return std::thread([] { xbox_IrqRunOnWorkerStack(device_delivers); });
    }
};

TEST_F(IrqObjects, ConnectRecordsAndDisconnectRemovesTheRoutine)
{
    const isr_fixture f = make_object(0x00012900, IRQ_VECTOR_VBLANK);
    EXPECT_EQ(0x00012900u, sg_rd32(f.object));
    EXPECT_EQ(f.dpc, sg_rd32(f.object + 4));
    EXPECT_EQ(3u, sg_rd32(f.object + 8));
    EXPECT_EQ(0, sg_rd8(f.object + 24));

    stderr_capture_begin();
    EXPECT_EQ(1u, call(K_KeConnectInterrupt, {f.object}));
    const std::string err = stderr_capture_end();
    char line[128];
    snprintf(line, sizeof line, "  [KERNEL] KeConnectInterrupt: vector 3 -> routine 0x00012900 context 0x%08X\n", f.dpc);
    EXPECT_NE(std::string::npos, err.find(line)) << err;
    EXPECT_EQ(f.object, xbox_GetConnectedInterrupt(IRQ_VECTOR_VBLANK));
    EXPECT_EQ(1, sg_rd8(f.object + 24)) << "marked connected";

    EXPECT_EQ(1u, call(K_KeDisconnectInterrupt, {f.object}));
    EXPECT_EQ(0u, xbox_GetConnectedInterrupt(IRQ_VECTOR_VBLANK));
    EXPECT_EQ(IRQ_ISR_NONE, xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0));
    EXPECT_EQ(0u, call(K_KeDisconnectInterrupt, {f.object})) << "no longer connected";
    EXPECT_EQ(0u, call(K_KeDisconnectInterrupt, {0}));

    // Vectors of 32 and more are not recorded; the answer is still 1.
    const isr_fixture high = make_object(0x00012900, 40);
    EXPECT_EQ(1u, call(K_KeConnectInterrupt, {high.object}));
    EXPECT_EQ(0u, xbox_GetConnectedInterrupt(40));
    EXPECT_EQ(1u, call(K_KeConnectInterrupt, {0}));

    // An object outside guest memory is refused with a line, nothing written.
    stderr_capture_begin();
    call(K_KeInitializeInterrupt, {0x10, 0x00012900, 0, 3, 6, 0, 0});
    EXPECT_NE(std::string::npos, stderr_capture_end().find("  [KERNEL] KeInitializeInterrupt: object 0x00000010 is not "
                                                           "writable guest memory; ignored\n"));
    xbox_HeapFree(f.block);
    xbox_HeapFree(high.block);
}

TEST_F(IrqObjects, RoutineCallConvention)
{
    const isr_fixture f = make_object(0x00012900, IRQ_VECTOR_VBLANK);
    call(K_KeConnectInterrupt, {f.object});
    const uint32_t esp = g_regs.esp;

    // No vertical blank shown: the routine declines without a kernel call.
    set_pcrtc_bit(0);
    EXPECT_EQ(IRQ_ISR_DECLINED, xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0));
    EXPECT_EQ(esp, g_regs.esp);
    EXPECT_EQ(0, xbox_IrqlCurrent());
    // Shown: it claims it, counts it and queues its DPC (its context).
    set_pcrtc_bit(1);
    EXPECT_EQ(IRQ_ISR_CLAIMED, xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0));
    EXPECT_EQ(esp, g_regs.esp);
    EXPECT_EQ(0, xbox_IrqlCurrent());
    EXPECT_EQ(1u, sg_rd32(TIMERS_VBLANK_VA));
    EXPECT_EQ(1, sg_rd8(f.dpc + 2)) << "the routine's DPC is queued";
    EXPECT_EQ(1, xbox_DpcPending());
    EXPECT_EQ(1u, xbox_DpcDrainHere());
    EXPECT_EQ(0, sg_rd8(f.dpc + 2));
    call(K_KeDisconnectInterrupt, {f.object});

    // A routine without a translation is not called.
    const isr_fixture none = make_object(0x00012004, IRQ_VECTOR_APU);
    call(K_KeConnectInterrupt, {none.object});
    EXPECT_EQ(IRQ_ISR_UNTRANSLATED, xbox_IrqCallGuestIsr(IRQ_VECTOR_APU, 0xDEADBEEF));
    EXPECT_EQ(esp, g_regs.esp);
    call(K_KeDisconnectInterrupt, {none.object});
    EXPECT_EQ(IRQ_ISR_NONE, xbox_IrqCallGuestIsr(IRQ_VECTOR_APU, 0xDEADBEEF));
    xbox_HeapFree(f.block);
    xbox_HeapFree(none.block);
}

TEST_F(IrqObjects, DisconnectWaitsForARoutineInProgress)
{
    const isr_fixture f = make_object(0x00012900, IRQ_VECTOR_VBLANK);
    call(K_KeConnectInterrupt, {f.object});
    std::thread device = held_delivery();
    ASSERT_TRUE(wait_for(s_held)) << "the routine reached its kernel call";
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s_release = 1;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1u, call(K_KeDisconnectInterrupt, {f.object}));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(1, s_after.load()) << "the routine was still running when KeDisconnectInterrupt returned";
    EXPECT_GE(waited, std::chrono::milliseconds(80));
    releaser.join();
    device.join();
    EXPECT_EQ(IRQ_ISR_CLAIMED, s_isr_result.load());
    // The guest may now free the object: nothing calls its routine any more.
    xbox_HeapFree(f.block);
    set_pcrtc_bit(1);
    EXPECT_EQ(IRQ_ISR_NONE, xbox_IrqCallGuestIsr(IRQ_VECTOR_VBLANK, 0));
    xbox_DpcDrainHere();
}

TEST_F(IrqObjects, SynchronizeExecutionRunsApartFromTheRoutine)
{
    const isr_fixture f = make_object(0x00012900, IRQ_VECTOR_VBLANK);
    call(K_KeConnectInterrupt, {f.object});
    const uint32_t word = f.block + 120;

    // Alone: the routine runs with its context, eax is its result, the other registers stay.
    sg_wr32(TIMERS_VBLANK_VA, 5);
    g_regs.ebx = 0x1234;
    g_regs.esi = 0x5678;
    const uint32_t esp = g_regs.esp;
    EXPECT_EQ(1u, call(K_KeSynchronizeExecution, {f.object, 0x00012A40, word}));
    EXPECT_EQ(5u, sg_rd32(word));
    EXPECT_EQ(0x1234u, g_regs.ebx);
    EXPECT_EQ(0x5678u, g_regs.esi);
    EXPECT_EQ(esp, g_regs.esp);

    // While the interrupt routine runs on a device thread, it waits for it to end.
    sg_wr32(TIMERS_VBLANK_VA, 0);
    std::thread device = held_delivery();
    ASSERT_TRUE(wait_for(s_held));
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        s_release = 1;
    });
    EXPECT_EQ(1u, call(K_KeSynchronizeExecution, {f.object, 0x00012A40, word}));
    EXPECT_EQ(1u, sg_rd32(word));
    EXPECT_EQ(1, s_after.load());
    releaser.join();
    device.join();

    // A routine that is not translated answers 0 with a line.
    stderr_capture_begin();
    EXPECT_EQ(0u, call(K_KeSynchronizeExecution, {f.object, 0x00012004, word}));
    EXPECT_NE(std::string::npos,
              stderr_capture_end().find("  [KERNEL] KeSynchronizeExecution: routine 0x00012004 not in dispatch\n"));
    call(K_KeDisconnectInterrupt, {f.object});
    xbox_DpcDrainHere();
    xbox_HeapFree(f.block);
}

} // namespace
