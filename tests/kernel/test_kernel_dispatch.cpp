// The kernel call dispatcher: every ordinal's argument bytes, the answer of
// exports without an adapter, bad slots, counters, the detail budget, the
// periodic summary, the hooks around the adapter and concurrent calls.
#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "kernel/kernel_bridge.h"
#include "standin/standin_guest.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// The detail budget, read at the first kernel call (any base).
const int s_budget_env = setenv("RECOMP_KERNEL_LOG_BUDGET", "0x10", 1);

enum : uint32_t { U = 0 };  // size unknown: nothing is popped

// Argument bytes of ordinals 1..378 (data exports: 0).
const uint8_t k_arg_bytes[378] = {
    0, 16, 24, 4, 0, 4, 12, 0, 8, 8, 12, 4, 4, 4, 8, 0, 4, 4, 12, 8,  // 1..20
    16, 0, 4, 20, 12, 4, 4, 4, 16, 0, 0, 8, 8, 4, 0, 0, 4, 4, 8, 0,  // 21..40
    0, 0, 8, 8, 16, 24, 8, 4, 4, 16, 0, 0, 0, 0, 0, 0, 0, 0, 8, 28,  // 41..60
    36, 28, 20, 0, 24, 40, 8, 4, 4, 0, 0, 4, 12, 8, 20, 20, 4, 8, 20, 20,  // 61..80
    8, 12, 16, 32, 20, 0, 0, 0, 0, 4, 4, 4, 8, 8, 4, 20, 4, 4, 12, 4,  // 81..100
    0, 0, 0, 0, 24, 4, 12, 12, 28, 8, 8, 12, 8, 12, 8, 8, 8, 16, 12, 0,  // 101..120
    0, 0, 12, 4, 0, 0, 0, 4, 0, 0, 16, 16, 8, 4, 8, 4, 4, 4, 4, 4,  // 121..140
    4, 4, 8, 8, 12, 8, 8, 8, 16, 20, 4, 4, 12, 0, 4, 0, 0, 32, 20, 0,  // 141..160
    0, 0, 4, 0, 4, 20, 8, 8, 8, 8, 4, 8, 4, 4, 12, 8, 12, 12, 4, 4,  // 161..180
    4, 12, 8, 20, 8, 4, 4, 8, 16, 36, 16, 12, 16, 12, 4, 40, 12, 8, 12, 40,  // 181..200
    12, 24, 8, 16, 8, 20, 40, 28, 16, 8, 20, 20, 20, 20, 12, 20, 8, 20, 32, 32,  // 201..220
    8, 12, 20, 8, 8, 20, 20, 8, 32, 20, 8, 12, 12, 16, 24, 32, 32, 0, 28, 0,  // 221..240
    24, 4, 16, 20, 0, 12, 20, 4, 0, 0, 0, 4, 8, 28, 40, 4, 8, 4, 0, 12,  // 241..260
    8, 8, 8, 16, 4, 20, 12, 12, 12, 12, 12, 8, 8, 8, 4, 12, 4, 4, 12, 12,  // 261..280 (RtlAssert: four arguments)
    12, 16, 16, 12, 12, 4, 4, 8, 8, 8, 4, 16, 12, 4, 4, 4, 8, 12, 20, 12,  // 281..300
    4, 4, 4, 8, 8, 4, 4, 12, 12, 20, 12, 16, 4, 12, 20, 4, 8, 4, 12, 8,  // 301..320
    0, 0, 0, 0, 0, 0, 4, 4, 12, 12, 12, 12, 12, 12, 4, 12, 8, 12, 12, 28,  // 321..340
    12, 12, 4, 12, 20, 8, 12, 20, 28, 8, 8, 12, 0, 0, 0, 0, 0, 0, 4, 0,  // 341..360
    0, 0, 0, 0, 0, 4, U, U, U, U, U, U, U, 8, 8, 0, 8, 8,  // 361..378
};
const uint32_t k_unknown[] = {367, 368, 369, 370, 371, 372, 373};

bool ready(void)
{
    (void)s_budget_env;
    return kernel_call_boot() && kernel_call_bind_all() != 0;
}

uint32_t s_probe_esp;
uint32_t s_probe_calls;

void probe(void)
{
    s_probe_esp = g_regs.esp;
    s_probe_calls++;
    g_regs.eax = 0x600D0000u + s_probe_calls;
}

// Calls ordinal o through the dispatcher: through its import slot, or for a
// data export (whose slot holds its object's address) at its synthetic address.
uint32_t dispatch_ordinal(uint32_t o, const std::vector<uint32_t> &args, uint32_t *esp_at_entry)
{
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        sg_push(*it);
    *esp_at_entry = g_regs.esp - 4;
    const uint32_t slot_word = sg_rd32(kernel_call_slot_va(o));
    const uint32_t target = slot_word >= 0xFE000000u ? slot_word : 0xFE000000u + 4 * (o - 1);
    sg_icall(target, KERNEL_CALL_RETURN);
    return g_regs.eax;
}

int64_t find_count(const std::string &text, const std::string &needle) { return text_count(text, needle); }

} // namespace

// For every ordinal a call through the dispatcher runs the slot's adapter with
// its first argument at esp and leaves esp exactly 4 + its argument bytes higher.
TEST(KernelDispatch, EveryOrdinalPopsItsArgumentBytes)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    for (uint32_t o = 1; o <= 378; o++) {
        SCOPED_TRACE(o);
        const uint32_t slot = o - 1;
        const recomp_func saved = g_slot_bridges[slot];
        g_slot_bridges[slot] = probe;
        kernel_call_reset_stack();
        const uint32_t top = g_regs.esp;
        std::vector<uint32_t> args;
        for (uint32_t k = 0; k < k_arg_bytes[slot] / 4u; k++)
            args.push_back(0xA0000000u + o * 16 + k);
        const uint32_t calls = s_probe_calls;
        uint32_t entry = 0;
        const uint32_t eax = dispatch_ordinal(o, args, &entry);
        g_slot_bridges[slot] = saved;
        ASSERT_EQ(s_probe_calls, calls + 1);
        EXPECT_EQ(eax, 0x600D0000u + s_probe_calls);
        EXPECT_EQ(s_probe_esp, entry + 4);  // the return address is popped before the adapter
        for (uint32_t k = 0; k < args.size(); k++)
            EXPECT_EQ(sg_rd32(s_probe_esp + 4 * k), args[k]);
        EXPECT_EQ(g_regs.esp, entry + 4 + k_arg_bytes[slot]);
        EXPECT_EQ(g_regs.esp, top);
        EXPECT_EQ(g_xbox_kernel_caller, (uint32_t)KERNEL_CALL_RETURN);
    }
}

// An export without an adapter answers 0 and warns once; one of unknown size
// also says that its arguments were not popped.
TEST(KernelDispatch, ExportsWithoutAnAdapterAnswerZeroAndWarnOnce)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    int without = 0;
    for (uint32_t o = 1; o <= 378; o++) {
        const uint32_t slot = o - 1;
        if (g_slot_bridges[slot])
            continue;
        SCOPED_TRACE(o);
        without++;
        stderr_capture_begin();
        for (int n = 0; n < 3; n++) {
            kernel_call_reset_stack();
            const uint32_t top = g_regs.esp;
            g_regs.eax = 0xDDDDDDDDu;
            std::vector<uint32_t> args(k_arg_bytes[slot] / 4u, 0x77u);
            uint32_t entry = 0;
            EXPECT_EQ(dispatch_ordinal(o, args, &entry), 0u);
            EXPECT_EQ(g_regs.esp, top);
        }
        const std::string err = stderr_capture_end();
        char line[128];
        snprintf(line, sizeof line, "  [KERNEL] WARNING: no bridge for ordinal %u (slot %u), returning 0\n", o, slot);
        EXPECT_EQ(find_count(err, line), 1) << err;
        bool unknown = false;
        for (uint32_t u : k_unknown)
            unknown |= u == o;
        snprintf(line, sizeof line, "  [KERNEL]   ordinal %u has no entry in stdcall_args_for_ordinal(). ", o);
        EXPECT_EQ(find_count(err, line), unknown ? 1 : 0) << err;
    }
    EXPECT_GE(without, 31);  // the data exports and the 7 ordinals without a name at least
}

TEST(KernelDispatch, BadSlotPopsOnlyTheReturnAddress)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    kernel_call_reset_stack();
    const uint32_t top = g_regs.esp;
    sg_push(KERNEL_CALL_RETURN);
    g_regs.eax = 0x12345678u;
    const int64_t before = g_kernel_call_count.load();
    g_kernel_dispatch_slot = 400;
    stderr_capture_begin();
    kernel_thunk_dispatch();
    const std::string err = stderr_capture_end();
    EXPECT_EQ(err, "  [KERNEL] bad slot 400\n");
    EXPECT_EQ(g_regs.esp, top);
    EXPECT_EQ(g_regs.eax, 0u);
    EXPECT_EQ(g_kernel_call_count.load(), before);
}

TEST(KernelDispatch, CountersCallerAndDetailBudget)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    EXPECT_EQ(kernel_log_budget(), 16u);
    const uint64_t per_ordinal = g_ordinal_calls[26 - 1];
    g_kernel_call_count.store(5);
    kernel_call_reset_stack();
    sg_push(0x5A5A5A5Au);
    const uint32_t esp = g_regs.esp - 4;
    stderr_capture_begin();
    sg_icall(sg_rd32(kernel_call_slot_va(26)), 0x00012345u);  // ExRaiseException
    std::string err = stderr_capture_end();
    char line[128];
    snprintf(line, sizeof line, "  [KERNEL] #6: ordinal 26 (slot 25) esp=0x%08X ret=0x00012345\n", esp);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("  [KERNEL] \u2192 returned 0x00000000\n"), std::string::npos) << err;
    EXPECT_EQ(g_kernel_call_count.load(), 6);
    EXPECT_EQ(g_ordinal_calls[26 - 1], per_ordinal + 1);
    EXPECT_EQ(g_xbox_kernel_caller, 0x00012345u);

    // Past the budget the call says nothing.
    g_kernel_call_count.store(16);
    stderr_capture_begin();
    kernel_call(26, {1});
    err = stderr_capture_end();
    EXPECT_EQ(err.find("[KERNEL] #17"), std::string::npos) << err;
    EXPECT_EQ(err.find("returned"), std::string::npos) << err;
}

// After more than 200 calls, at most once every 2 seconds, the dispatcher
// prints the call summary with the six busiest ordinals.
TEST(KernelDispatch, PeriodicSummary)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    kernel_call(36);  // the first call of the process starts the period
    usleep(2100 * 1000);
    for (uint64_t &c : g_ordinal_calls)
        c = 0;
    const struct {
        uint32_t ordinal;
        uint64_t calls;
    } counts[] = {{26, 50}, {8, 70}, {300, 70}, {1, 5}, {2, 4}, {3, 3}, {4, 2}};
    for (const auto &c : counts)
        g_ordinal_calls[c.ordinal - 1] = c.calls;
    g_kernel_call_count.store(1000);
    kernel_call_reset_stack();
    stderr_capture_begin();
    kernel_call(26, {0});
    const uint32_t esp = g_regs.esp;
    kernel_call(26, {0});  // right after: no second summary
    const std::string err = stderr_capture_end();
    char line[512];
    snprintf(line, sizeof line,
             "  [KERNEL] summary: 1001 total calls, latest ordinal 26 (slot 25) esp=0x%08X\n"
             "  [KERNEL]   ordinal   8 x70\n"
             "  [KERNEL]   ordinal 300 x70\n"
             "  [KERNEL]   ordinal  26 x51\n"
             "  [KERNEL]   ordinal   1 x5\n"
             "  [KERNEL]   ordinal   2 x4\n"
             "  [KERNEL]   ordinal   3 x3\n",
             esp - 8);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(find_count(err, "summary:"), 1) << err;

    // With 200 calls or fewer there is no summary, however long it has been.
    usleep(2100 * 1000);
    g_kernel_call_count.store(150);
    stderr_capture_begin();
    kernel_call(36);
    EXPECT_EQ(find_count(stderr_capture_end(), "summary:"), 0);
}

namespace {

std::string s_trace;
int s_release_answer;

int hook_release(int kind, uint32_t ordinal)
{
    s_trace += "release(" + std::to_string(kind) + "," + std::to_string(ordinal) + ") ";
    return s_release_answer;
}
void hook_acquire(void) { s_trace += "acquire "; }
void hook_safe_point(void) { s_trace += "safe "; }
void hook_before(uint32_t slot, uint32_t ordinal)
{
    s_trace += "before(" + std::to_string(slot) + "," + std::to_string(ordinal) + ") ";
}
void hook_after(uint32_t slot, uint32_t ordinal)
{
    s_trace += "after(" + std::to_string(slot) + "," + std::to_string(ordinal) + ") ";
}
void traced_adapter(void)
{
    s_trace += "adapter ";
    g_regs.eax = 7;
}

} // namespace

TEST(KernelDispatch, HooksAroundTheAdapter)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    kernel_dispatch_hooks hooks = {};
    hooks.cpu_release = hook_release;
    hooks.cpu_acquire = hook_acquire;
    hooks.safe_point = hook_safe_point;
    hooks.before_call = hook_before;
    hooks.after_call = hook_after;
    kernel_set_dispatch_hooks(&hooks);
    const recomp_func saved = g_slot_bridges[93 - 1];
    g_slot_bridges[93 - 1] = traced_adapter;
    s_release_answer = 1;
    s_trace.clear();
    kernel_call(93, {1, 2});
    EXPECT_EQ(s_trace, "release(0,93) safe before(92,93) adapter after(92,93) acquire ");
    s_release_answer = 0;  // not released: not taken again
    s_trace.clear();
    kernel_call(93, {1, 2});
    EXPECT_EQ(s_trace, "release(0,93) safe before(92,93) adapter after(92,93) ");
    // A bad slot still releases (ordinal 0) and takes the lock again.
    s_release_answer = 1;
    s_trace.clear();
    sg_push(KERNEL_CALL_RETURN);
    g_kernel_dispatch_slot = 378;
    stderr_capture_begin();
    kernel_thunk_dispatch();
    stderr_capture_end();
    EXPECT_EQ(s_trace, "release(0,0) safe acquire ");
    g_slot_bridges[93 - 1] = saved;
    kernel_set_dispatch_hooks(nullptr);
    s_trace.clear();
    kernel_call(93, {1, 2});
    EXPECT_EQ(s_trace, "");
}

// The words that say a hook has nothing to do: the release is left out while
// no thread holds the CPU, the safe point while nothing is pending; without
// the words both are always called.
TEST(KernelDispatch, HookWordsLeaveOutHooksWithNothingToDo)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    std::atomic<int> all_free{0};
    std::atomic<uint32_t> pending{0};
    const struct {
        bool words;
        int all_free;
        uint32_t pending;
        const char *trace;
    } cases[] = {
        {false, 1, 0, "release(0,93) safe adapter acquire "},
        {true, 0, 1, "release(0,93) safe adapter acquire "},
        {true, 1, 1, "safe adapter "},
        {true, 0, 0, "release(0,93) adapter acquire "},
        {true, 2, 0, "adapter "},
    };
    const recomp_func saved = g_slot_bridges[93 - 1];
    g_slot_bridges[93 - 1] = traced_adapter;
    s_release_answer = 1;
    for (const auto &c : cases) {
        kernel_dispatch_hooks hooks = {};
        hooks.cpu_release = hook_release;
        hooks.cpu_acquire = hook_acquire;
        hooks.safe_point = hook_safe_point;
        if (c.words) {
            hooks.cpu_all_free = &all_free;
            hooks.safe_point_pending = &pending;
        }
        all_free.store(c.all_free);
        pending.store(c.pending);
        kernel_set_dispatch_hooks(&hooks);
        s_trace.clear();
        kernel_call(93, {1, 2});
        EXPECT_EQ(s_trace, c.trace) << "words " << c.words << ", all free " << c.all_free << ", pending " << c.pending;
    }
    g_slot_bridges[93 - 1] = saved;
    kernel_set_dispatch_hooks(nullptr);
}

// Guest threads call at the same time: the slot travels per thread, so every
// call pops its own export's arguments.
TEST(KernelDispatch, ConcurrentCallsKeepTheirSlots)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    const uint32_t ordinals[] = {26, 94, 11, 36, 2, 61, 367, 229};
    std::vector<std::thread> threads;
    std::vector<int> errors(8, 0);
    for (int t = 0; t < 8; t++) {
        const uint32_t stack = xbox_HeapAlloc(0x10000, 16);
        ASSERT_NE(stack, 0u);
        threads.emplace_back([t, stack, &ordinals, &errors] {
            const uint32_t o = ordinals[t];
            for (int n = 0; n < 2000; n++) {
                g_regs.esp = stack + 0x10000 - 64;
                const uint32_t top = g_regs.esp;
                std::vector<uint32_t> args(k_arg_bytes[o - 1] / 4u, (uint32_t)n);
                uint32_t entry = 0;
                dispatch_ordinal(o, args, &entry);
                if (g_regs.esp != top || g_xbox_kernel_caller != (uint32_t)KERNEL_CALL_RETURN)
                    errors[t]++;
            }
        });
    }
    stderr_capture_begin();
    for (auto &th : threads)
        th.join();
    stderr_capture_end();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(errors[t], 0) << ordinals[t];
}

// ---- The plain road against every step -------------------------------------------------------------

namespace {

uint64_t s_fake_ms;
uint64_t fake_clock(void) { return s_fake_ms; }

// One script of calls, with the plain road on or off: probes and real
// adapters, exports without an adapter (one of unknown size), a data export's
// synthetic address, calls within and past the detail budget, the count set
// back and moved on, and time passing so that several summaries fall due.
// Every call's ordinal, count, eax, esp and caller go to standard error
// beside what the dispatcher writes, then every ordinal's count.
void scripted_calls(int plain)
{
    kernel_dispatch_plain_road(plain);
    s_fake_ms = 1000000000ull;
    kernel_dispatch_set_clock(fake_clock);
    const uint32_t probed[] = {93, 2, 61, 229, 11};
    for (uint32_t o : probed)
        g_slot_bridges[o - 1] = probe;
    const uint32_t mix[] = {93, 103, 2, 61, 93, 93, 367, 16, 229, 103, 93, 11, 283, 93};
    g_kernel_call_count.store(0);
    for (uint64_t &c : g_ordinal_calls)
        c = 0;
    const struct {
        int64_t set_count;  // -1: as it is
        uint64_t jump_ms;   // before the phase
        uint32_t ms_per_call;
        int calls;
    } phases[] = {
        {-1, 0, 0, 40}, {-1, 0, 1, 3000}, {10, 0, 1, 300}, {100000, 0, 1, 2500}, {-1, 5000, 0, 100}, {150, 3000, 0, 80},
    };
    int n = 0;
    for (const auto &ph : phases) {
        if (ph.set_count >= 0)
            g_kernel_call_count.store(ph.set_count);
        s_fake_ms += ph.jump_ms;
        for (int i = 0; i < ph.calls; i++, n++) {
            const uint32_t o = mix[n % (sizeof mix / sizeof mix[0])];
            kernel_call_reset_stack();
            std::vector<uint32_t> args(k_arg_bytes[o - 1] / 4u, (uint32_t)n);
            uint32_t entry = 0;
            const uint32_t eax = dispatch_ordinal(o, args, &entry);
            fprintf(stderr, "call %u #%lld eax %08X esp %08X caller %08X\n", o,
                    (long long)g_kernel_call_count.load(), eax, g_regs.esp - entry, g_xbox_kernel_caller);
            s_fake_ms += ph.ms_per_call;
        }
    }
    for (uint32_t o = 1; o <= 378; o++)
        if (g_ordinal_calls[o - 1])
            fprintf(stderr, "ordinal %u x%llu\n", o, (unsigned long long)g_ordinal_calls[o - 1]);
}

void scripted_calls_plain(void) { scripted_calls(1); }
void scripted_calls_every_step(void) { scripted_calls(0); }

} // namespace

// Calls that take the plain road count, log, sum up and answer exactly as the
// same calls taking every step.
TEST(KernelDispatch, PlainRoadMatchesEveryStep)
{
    if (!ready())
        GTEST_FAIL() << standin_image_missing();
    const isolated_result every = isolated_run(scripted_calls_every_step);
    const isolated_result plain = isolated_run(scripted_calls_plain);
    ASSERT_TRUE(WIFEXITED(every.status) && WEXITSTATUS(every.status) == 0) << every.err;
    ASSERT_TRUE(WIFEXITED(plain.status) && WEXITSTATUS(plain.status) == 0) << plain.err;
    // The script reaches what it is for: detail lines, summaries, warnings.
    EXPECT_EQ(find_count(every.err, "  [KERNEL] #1: ordinal 93 (slot 92)"), 1);
    EXPECT_EQ(find_count(every.err, "  [KERNEL] #11: ordinal "), 2);  // again after the count was set back
    EXPECT_EQ(find_count(every.err, "  [KERNEL] #16: ordinal "), 2);
    EXPECT_EQ(find_count(every.err, "  [KERNEL] #17: ordinal "), 0);
    EXPECT_GE(find_count(every.err, "summary:"), 4);
    EXPECT_NE(every.err.find("  [KERNEL] summary: 1007"), std::string::npos);  // after the count moved on
    EXPECT_NE(every.err.find("  [KERNEL] summary: 201 total calls"), std::string::npos);  // set back, then past 200
    // (once per process: an earlier case may have had it)
    EXPECT_LE(find_count(every.err, "WARNING: no bridge for ordinal 367 (slot 366)"), 1);
    EXPECT_EQ(find_count(every.err, "call 93 #"), 6020 / 14 * 5);
    if (every.err != plain.err) {
        size_t i = 0;
        while (i < every.err.size() && i < plain.err.size() && every.err[i] == plain.err[i])
            i++;
        const size_t from = every.err.rfind('\n', i) == std::string::npos ? 0 : every.err.rfind('\n', i) + 1;
        ADD_FAILURE() << "the roads part at byte " << i << ":\nevery step: " << every.err.substr(from, 300)
                      << "\nplain road: " << plain.err.substr(from, 300);
    }
}
