// The one-processor dispatch gate: a device thread posts an interrupt line
// while the main guest thread holds the gate at raised IRQL; the line runs at
// the holder's next kernel call, on a worker stack at IRQL 16, and the
// holder's registers come back unchanged. Also: the posting results of each
// configuration, forced delivery, the wait line, DPCs on raise, deferred
// wakes and the IRQL published to the guest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_sync.h"
#include "kernel/kernel_thread.h"
#include "kernel/kernel_timer.h"
#include "platform/plat_thread.h"
#include "standin/standin_guest.h"
#include "standin/standin_timers.h"
#include "support/kernel_call.h"
#include "support/xbe_tool.h"

namespace {

enum : uint32_t {
    ORD_KeGetCurrentIrql = 103,
    ORD_KeInitializeDpc = 107,
    ORD_KeInitializeEvent = 108,
    ORD_KeRaiseIrqlToDpcLevel = 129,
    ORD_KeResetEvent = 138,
    ORD_KeSetEvent = 145,
    ORD_KeWaitForSingleObject = 159,
    ORD_KfRaiseIrql = 160,
    ORD_KfLowerIrql = 161,
};

const uint32_t APU = IRQ_LINE_APU;  // the line these tests post

void set_env(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// The gate's switches, then read again.
void configure(const char *gate, const char *safe = nullptr, const char *force = nullptr, const char *ms = nullptr)
{
    set_env("RECOMP_DISPATCH_GATE", gate);
    set_env("RECOMP_IRQ_SAFE_POINTS", safe);
    set_env("RECOMP_IRQ_SAFE_FORCE", force);
    set_env("RECOMP_IRQ_SAFE_MS", ms);
    set_env("RECOMP_DPC_ON_RAISE", nullptr);
    xbox_IrqReloadConfig();
}

uint32_t raise_to(uint8_t irql)
{
    g_regs.ecx = irql;
    return kernel_call(ORD_KfRaiseIrql) & 0xFF;
}

void lower_to(uint8_t irql)
{
    g_regs.ecx = irql;
    kernel_call(ORD_KfLowerIrql);
}

uint8_t published_irql(void) { return g_xbox_mem_offset[g_regs.fs_base + 0x24]; }

// What the line routine saw when it ran.
struct line_run {
    std::atomic<int> runs{0};
    int64_t tid;
    uint32_t esp;
    int irql;
    uint32_t ebx;
};
line_run s_run;

void on_holder(void)
{
    s_run.tid = plat_thread_current_id();
    s_run.esp = g_regs.esp;
    s_run.irql = xbox_IrqlCurrent();
    s_run.ebx = g_regs.ebx;
    g_regs.ebx = g_regs.esi = g_regs.edi = g_regs.ebp = 0xBAD0BAD0;  // the holder must not see these
    g_regs.esp -= 64;
    s_run.runs.fetch_add(1);
}

// Whether esp is the initial esp of one of the worker stacks.
bool is_worker_stack_top(uint32_t esp)
{
    for (int slot = 0; slot < (int)XBOX_WORKER_STACKS; slot++)
        if (xbox_worker_stack_top(slot) == esp)
            return true;
    return false;
}

bool in_main_stack(uint32_t esp) { return esp >= g_xbox_stack_base && esp - g_xbox_stack_base < g_xbox_stack_size; }

// A device thread's posts of a line, with a pause between them; each result,
// and (with leave) a gate it was given is left at once.
std::vector<int> post_from_device(int line, int posts, int gap_ms, bool note_ungated)
{
    std::vector<int> results;
    std::thread t([&] {
        for (int i = 0; i < posts; i++) {
            if (i)
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            const int r = xbox_IrqPost(line);
            results.push_back(r);
            if (r == 1)
                xbox_DispatchGateLeave();
            else if (r == 2 && note_ungated)
                xbox_IrqNoteUngated(line);
        }
    });
    t.join();
    return results;
}

bool s_wait_line_printed;  // a wait line went out in this process (at most one a second)

class IrqGate : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Read once per process: every case runs with title-built events known,
        // whichever case reads the switch first.
        setenv("RECOMP_TITLE_KEVENTS", "1", 1);
        if (!kernel_call_boot() || !kernel_call_bind_all())
            GTEST_FAIL() << standin_image_missing();
        configure("1");
        uint32_t stats[IRQ_STAT_COUNT];
        xbox_IrqStatsGet(stats, 1);
        kernel_call_reset_stack();
        s_run.runs = 0;
        xbox_IrqSetHandler(IRQ_LINE_APU, on_holder);
    }
    void TearDown() override
    {
        if (xbox_IrqlCurrent() != 0)
            lower_to(0);
        xbox_IrqSetHandler(IRQ_LINE_APU, nullptr);
        EXPECT_EQ(0u, xbox_DispatchGateOwner());
        EXPECT_EQ(0, xbox_IrqlRaisedCount());
    }
};

// The gate's cases: posting results by configuration and holder, what runs at
// the holder's next kernel call, and the statistics.
struct gate_case {
    const char *name;
    const char *gate, *safe, *force, *ms;
    uint8_t holder_irql;          // 0: nobody holds the gate
    int posts, gap_ms;
    std::vector<int> results;     // of each post
    int runs_at_call;             // line runs at the holder's next kernel call
    int runs_after_lower_to_2;    // ... or only once it lowers to 2
    uint32_t posted, forced, ungated, refused;
};

const gate_case k_cases[] = {
    {"gate off", nullptr, nullptr, nullptr, nullptr, 2, 1, 0, {2}, 0, 0, 0, 0, 0, 0},
    {"gate free: the poster takes it", "1", nullptr, nullptr, nullptr, 0, 1, 0, {1}, 0, 0, 0, 0, 0, 0},
    {"holder busy: pending until its kernel call", "1", nullptr, nullptr, nullptr, 2, 1, 0, {0}, 1, 0, 1, 0, 0, 0},
    {"posted twice: counted and run once", "1", nullptr, nullptr, nullptr, 2, 2, 1, {0, 0}, 1, 0, 1, 0, 0, 0},
    {"safe points off: beside the holder", "1", "0", nullptr, nullptr, 2, 1, 0, {2}, 0, 0, 0, 0, 1, 0},
    {"forced past the wait limit", "1", nullptr, "1", "40", 2, 2, 70, {0, 2}, 0, 0, 1, 1, 1, 0},
    {"holder above DISPATCH refuses", "1", nullptr, nullptr, nullptr, 5, 1, 0, {0}, 0, 1, 1, 0, 0, 2},
};

TEST_F(IrqGate, PostedLineRunsAtTheHoldersNextKernelCallOnAWorkerStack)
{
    for (const gate_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        configure(c.gate, c.safe, c.force, c.ms);
        uint32_t stats[IRQ_STAT_COUNT];
        xbox_IrqStatsGet(stats, 1);
        s_run.runs = 0;
        kernel_call_reset_stack();
        if (c.holder_irql >= 2)
            raise_to(2);
        if (c.holder_irql > 2)
            raise_to(c.holder_irql);
        if (c.gate && c.holder_irql) {
            EXPECT_EQ((uint32_t)plat_thread_current_id(), xbox_DispatchGateOwner());
        }

        EXPECT_EQ(c.results, post_from_device(IRQ_LINE_APU, c.posts, c.gap_ms, true));
        EXPECT_EQ(0, s_run.runs.load()) << "nothing runs before the holder's kernel call";
        if (c.forced)
            s_wait_line_printed = true;

        // The holder's next kernel call, with registers it expects back.
        g_regs.ebx = 0x11111111;
        g_regs.esi = 0x22222222;
        g_regs.edi = 0x33333333;
        g_regs.ebp = g_regs.ebp_entry = 0x44444444;
        const uint32_t esp = g_regs.esp;
        EXPECT_EQ(c.holder_irql, kernel_call(ORD_KeGetCurrentIrql));
        EXPECT_EQ(c.runs_at_call, s_run.runs.load());
        EXPECT_EQ(0x11111111u, g_regs.ebx);
        EXPECT_EQ(0x22222222u, g_regs.esi);
        EXPECT_EQ(0x33333333u, g_regs.edi);
        EXPECT_EQ(0x44444444u, g_regs.ebp);
        EXPECT_EQ(esp, g_regs.esp);
        if (c.runs_at_call) {
            EXPECT_EQ(plat_thread_current_id(), s_run.tid) << "on the holder's thread";
            EXPECT_TRUE(is_worker_stack_top(s_run.esp)) << std::hex << s_run.esp;
            EXPECT_FALSE(in_main_stack(s_run.esp)) << std::hex << s_run.esp;
            EXPECT_EQ(16, s_run.irql);
            EXPECT_EQ(0u, s_run.ebx);
            EXPECT_EQ(c.holder_irql, xbox_IrqlCurrent());
        }
        if (c.holder_irql > 2) {
            lower_to(2);
            EXPECT_EQ(c.runs_after_lower_to_2, s_run.runs.load());
            EXPECT_EQ(0x11111111u, g_regs.ebx);
            EXPECT_EQ(esp, g_regs.esp);
        }
        if (c.holder_irql)
            lower_to(0);
        EXPECT_EQ(0u, xbox_DispatchGateOwner());
        // A line forced or delivered beside the holder never runs on it afterwards.
        kernel_call(ORD_KeGetCurrentIrql);
        EXPECT_EQ(c.runs_at_call + c.runs_after_lower_to_2, s_run.runs.load());

        xbox_IrqStatsGet(stats, 0);
        EXPECT_EQ(c.posted, stats[IRQ_STAT_POSTED + APU]);
        EXPECT_EQ((uint32_t)(c.runs_at_call + c.runs_after_lower_to_2), stats[IRQ_STAT_RUN_ON_HOLDER + APU]);
        EXPECT_EQ(c.forced, stats[IRQ_STAT_FORCED + APU]);
        EXPECT_EQ(c.ungated, stats[IRQ_STAT_UNGATED + APU]);
        EXPECT_EQ(c.refused, stats[IRQ_STAT_REFUSED]);
    }
}

TEST_F(IrqGate, GateOffTryEnterAlwaysSucceedsAndLeaveDoesNothing)
{
    configure(nullptr);
    EXPECT_EQ(0, xbox_DispatchGateOn());
    EXPECT_EQ(0, xbox_IrqSafePointsOn());
    EXPECT_EQ(1, xbox_DispatchGateTryEnter());
    EXPECT_EQ(0u, xbox_DispatchGateOwner());
    xbox_DispatchGateLeave();
    // IRQL is still tracked per thread, and counted as raised at 2 and above.
    raise_to(2);
    EXPECT_EQ(1, xbox_IrqlRaisedCount());
    EXPECT_EQ(1, xbox_IrqlBlocksInterrupts());
    EXPECT_EQ(0u, xbox_DispatchGateOwner());
    lower_to(0);
    EXPECT_EQ(0, xbox_IrqlBlocksInterrupts());
}

TEST_F(IrqGate, GateNestsOnItsHolderAndOthersCannotEnter)
{
    EXPECT_EQ(1, xbox_DispatchGateTryEnter());
    EXPECT_EQ(1, xbox_DispatchGateTryEnter());
    int other = -1;
    std::thread([&] { other = xbox_DispatchGateTryEnter(); }).join();
    EXPECT_EQ(0, other);
    xbox_DispatchGateLeave();
    EXPECT_EQ((uint32_t)plat_thread_current_id(), xbox_DispatchGateOwner());
    xbox_DispatchGateLeave();
    EXPECT_EQ(0u, xbox_DispatchGateOwner());
    std::thread([&] {
        other = xbox_DispatchGateTryEnter();
        xbox_DispatchGateLeave();
    }).join();
    EXPECT_EQ(1, other);
}

TEST_F(IrqGate, WaitLineOncePerPendingPeriod)
{
    if (s_wait_line_printed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // at most one a second
    configure("1", nullptr, nullptr, "30");
    raise_to(2);
    EXPECT_EQ(std::vector<int>{0}, post_from_device(IRQ_LINE_APU, 1, 0, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stderr_capture_begin();
    const std::vector<int> results = post_from_device(IRQ_LINE_APU, 3, 5, false);
    const std::string err = stderr_capture_end();
    s_wait_line_printed = true;
    EXPECT_EQ((std::vector<int>{0, 0, 0}), results);
    size_t n = 0;
    for (size_t at = err.find("  [IRQ] wait: apu pending "); at != std::string::npos;
         at = err.find("  [IRQ] wait: apu pending ", at + 1))
        n++;
    EXPECT_EQ(1u, n) << err;
    char holder[96];
    snprintf(holder, sizeof holder, "gate holder tid %lu has reached no safe point (0 refused), raised from host ",
             (unsigned long)(uint32_t)plat_thread_current_id());
    EXPECT_NE(std::string::npos, err.find(holder)) << err;
    EXPECT_NE(std::string::npos, err.find("; a guest loop here makes no kernel call\n")) << err;
    uint32_t stats[IRQ_STAT_COUNT];
    xbox_IrqStatsGet(stats, 0);
    EXPECT_EQ(1u, stats[IRQ_STAT_WAIT_LOGS]);
    EXPECT_EQ(1u, stats[IRQ_STAT_POSTED + APU]);
    kernel_call(ORD_KeGetCurrentIrql);
    EXPECT_EQ(1, s_run.runs.load());
    lower_to(0);
}

TEST_F(IrqGate, LoweringToAHigherLevelOnlySetsThePublishedIrql)
{
    lower_to(2);
    EXPECT_EQ(2, xbox_IrqlCurrent());
    EXPECT_EQ(2, published_irql());
    EXPECT_EQ(0, xbox_IrqlRaisedCount());
    EXPECT_EQ(0u, xbox_DispatchGateOwner());
    lower_to(0);
    EXPECT_EQ(0, published_irql());
    // A proper raise publishes too, and takes the gate.
    EXPECT_EQ(0u, raise_to(2));
    EXPECT_EQ(2, published_irql());
    EXPECT_EQ(1, xbox_IrqlRaisedCount());
    EXPECT_EQ(1, xbox_IrqlThisThreadBlocksDpcs());
    lower_to(0);
    EXPECT_EQ(0, xbox_IrqlThisThreadBlocksDpcs());
}

TEST_F(IrqGate, RaisingToDpcLevelRunsQueuedDpcsFirst)
{
    const uint32_t block = xbox_HeapAlloc(64, 16);
    ASSERT_NE(0u, block);
    const uint32_t dpc = block, counter = block + 48;
    sg_wr32(counter, 0);
    kernel_call(ORD_KeInitializeDpc, {dpc, 0x00012A00, counter});  // the stand-in's counting DPC
    ASSERT_EQ(1, xbox_DpcQueue(dpc, 7, 9));
    EXPECT_EQ(0, xbox_DpcQueue(dpc, 7, 9)) << "queued already";
    EXPECT_EQ(0u, kernel_call(ORD_KeRaiseIrqlToDpcLevel));
    EXPECT_EQ(1u, sg_rd32(counter));
    EXPECT_EQ(7u, sg_rd32(dpc + 20));
    EXPECT_EQ(9u, sg_rd32(dpc + 24));
    EXPECT_EQ(0, xbox_DpcPending());
    lower_to(0);
    xbox_HeapFree(block);
}

uint32_t s_woken_arg;
void record_wake(plat_handle event, uint32_t arg)
{
    s_woken_arg += arg * 2;
    plat_event_set(event);
}

TEST_F(IrqGate, SetEventAtDispatchLevelSignalsOnceWhenLowered)
{
    const uint32_t event = xbox_HeapAlloc(16, 16);
    ASSERT_NE(0u, event);
    kernel_call(ORD_KeInitializeEvent, {event, 1, 0});  // synchronization event, clear
    const plat_handle h = ke_shadow_lookup(event);
    ASSERT_NE(0u, h);
    raise_to(2);
    kernel_call(ORD_KeSetEvent, {event, 1, 0});
    kernel_call(ORD_KeSetEvent, {event, 1, 0});
    EXPECT_EQ(PLAT_WAIT_TIMEOUT, plat_wait_one(h, 0, 0)) << "deferred while at DISPATCH level";
    lower_to(0);
    EXPECT_EQ(PLAT_WAIT_OBJECT_0, plat_wait_one(h, 0, 0));
    EXPECT_EQ(PLAT_WAIT_TIMEOUT, plat_wait_one(h, 0, 0)) << "signalled once";

    // The host interface: the wake routine runs with its argument when the
    // thread drops below DISPATCH, and does the set; below DISPATCH the
    // caller signals itself.
    const plat_handle e = plat_event_create(1, 0);
    s_woken_arg = 0;
    EXPECT_EQ(0, xbox_IrqlDeferWake(e, record_wake, 77));
    raise_to(2);
    EXPECT_EQ(1, xbox_IrqlDeferWake(e, record_wake, 77));
    EXPECT_EQ(1, xbox_IrqlDeferWake(e, record_wake, 77)) << "once";
    EXPECT_EQ(0u, s_woken_arg);
    lower_to(0);
    EXPECT_EQ(77u * 2, s_woken_arg);
    EXPECT_EQ(PLAT_WAIT_OBJECT_0, plat_wait_one(e, 0, 0));
    plat_handle_close(e);
    xbox_HeapFree(event);
}

// A title-built event (header of its own, size byte 4) set at DISPATCH level
// and cleared afterwards by the title's own store is clear: a poll answers
// timeout. The deferred wake records its write as the direct set does, so the
// title's later 0 is taken as the title's change.
TEST_F(IrqGate, TitleBuiltEventSetAtDispatchLevelThenClearedByTheTitleIsClear)
{
    const uint32_t block = xbox_HeapAlloc(64, 16);
    ASSERT_NE(0u, block);
    // The heap may hand out the address of an event an earlier case shadowed:
    // the header the title builds here must start without a host event.
    ke_shadow_release_range(block, 64);
    const uint32_t timeout = block + 32;
    sg_wr32(timeout, 0);
    sg_wr32(timeout + 4, 0);
    const struct {
        uint32_t type;
        int set_twice;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto &c : cases) {
        const uint32_t event = block;
        memset(g_xbox_mem_offset + event, 0, 16);
        sg_wr8(event, (uint8_t)c.type);
        sg_wr8(event + 2, 4);
        // First use before the raise, so that the host event exists (built clear).
        EXPECT_EQ(KSTATUS_TIMEOUT, kernel_call(ORD_KeWaitForSingleObject, {event, 0, 0, 0, timeout}));
        raise_to(2);
        EXPECT_EQ(0u, kernel_call(ORD_KeSetEvent, {event, 1, 0}));
        if (c.set_twice)
            kernel_call(ORD_KeSetEvent, {event, 1, 0});
        EXPECT_EQ(0u, sg_rd32(event + 4)) << "deferred while at DISPATCH level";
        lower_to(0);
        EXPECT_EQ(1u, sg_rd32(event + 4)) << "type " << c.type;
        sg_wr32(event + 4, 0);  // the title clears it with a store of its own
        EXPECT_EQ(KSTATUS_TIMEOUT, kernel_call(ORD_KeWaitForSingleObject, {event, 0, 0, 0, timeout}))
            << "type " << c.type << (c.set_twice ? ", set twice" : "");
        // And set again directly it is signalled.
        kernel_call(ORD_KeSetEvent, {event, 1, 0});
        EXPECT_EQ(0u, kernel_call(ORD_KeWaitForSingleObject, {event, 0, 0, 0, timeout})) << "type " << c.type;
        kernel_call(ORD_KeResetEvent, {event});
    }
    xbox_HeapFree(block);
}

} // namespace
