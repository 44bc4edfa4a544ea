// Calls, indirect-call dispatch and the reports of non-code, unresolved and
// untranslated targets, run on the stand-in's function table and its image
// loaded by the real loader. State that lives once per process (the flat
// table, the report counters) is exercised in forked children.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "guest/recomp.h"
#include "kernel/kernel_bridge.h"
#include "standin/standin_guest.h"
#include "support/guest_space.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

#define EXPECT_CLEAN(r)                                                                      \
    do {                                                                                     \
        EXPECT_TRUE(WIFEXITED((r).status) && WEXITSTATUS((r).status) == 0) << (r).err;      \
        EXPECT_EQ((r).failures, 0) << (r).err;                                               \
    } while (0)

// ---- Lookups -------------------------------------------------------------------------------------

// The lookups search the table by halves: a row out of order (easy to make when
// scenarios add their rows side by side) would hide every function after it.
TEST(RecompTable, StandinRowsAscendStrictly)
{
    for (uint32_t i = 1; i < g_recomp_table_count; i++)
        EXPECT_LT(g_recomp_table[i - 1].guest_address, g_recomp_table[i].guest_address)
            << "row " << i << " at 0x" << std::hex << g_recomp_table[i].guest_address;
    for (uint32_t i = 0; i < g_recomp_table_count; i++)
        EXPECT_EQ(g_recomp_table[i].func, recomp_table_search(g_recomp_table, g_recomp_table_count, g_recomp_table[i].guest_address))
            << "row " << i << " at 0x" << std::hex << g_recomp_table[i].guest_address;
}

struct lookup_case {
    uint32_t address;
    recomp_func expect;
    const char *what;
};

static const lookup_case k_lookup_cases[] = {
    {0x00011000, sub_00011000, "first row"},
    {0x00011A00, sub_00011A00, "last row, an override"},
    {0x00011900, sub_00011900, "override row"},
    {0x00011500, sub_00011500, "a row in the middle"},
    {0x00010FFF, nullptr, "just below the table"},
    {0x00011A01, nullptr, "just above the table"},
    {0x00011010, nullptr, "inside a function"},
    {0x00000000, nullptr, "zero"},
    {0xFE000004, nullptr, "kernel call address"},
    {0xFFFFFFFF, nullptr, "top of the address space"},
};

static void check_lookups(const char *phase)
{
    for (const lookup_case &c : k_lookup_cases) {
        if (recomp_lookup(c.address) != c.expect)
            fprintf(stderr, "ISOLATED FAIL %s: recomp_lookup(0x%08X) %s\n", phase, c.address, c.what),
                ++g_isolated_failures;
        if (recomp_lookup_search(c.address) != c.expect)
            fprintf(stderr, "ISOLATED FAIL %s: search(0x%08X) %s\n", phase, c.address, c.what), ++g_isolated_failures;
        // Indirect-call resolution: the same answers, except that the kernel
        // call address resolves through the kernel lookup.
        const recomp_func r = recomp_icall_resolve(c.address);
        const bool kernel = c.address == 0xFE000004;
        if (kernel ? (r == nullptr || r != recomp_lookup_kernel(c.address)) : r != c.expect)
            fprintf(stderr, "ISOLATED FAIL %s: icall resolve(0x%08X) %s\n", phase, c.address, c.what),
                ++g_isolated_failures;
    }
}

static void lookups_before_and_after_the_flat_table(void)
{
    ISOLATED_CHECK(recomp_dispatch_flat_bytes() == 0);
    ISOLATED_CHECK(g_recomp_flat_span == 0);
    check_lookups("binary search");
    ISOLATED_CHECK(recomp_dispatch_init() == 1);
    // Base and span come from the title's table: its first to its last row.
    const uint32_t span = g_recomp_table[g_recomp_table_count - 1].guest_address - 0x00011000 + 1;
    ISOLATED_CHECK(g_recomp_flat_base == 0x00011000);
    ISOLATED_CHECK(g_recomp_flat_span == span);
    ISOLATED_CHECK(recomp_dispatch_flat_bytes() == span * sizeof(recomp_func));
    ISOLATED_CHECK(recomp_get_count() == g_recomp_table_count);
    check_lookups("flat table");
    ISOLATED_CHECK(recomp_dispatch_init() == 1);
}

TEST(RecompLookup, TableBoundsBeforeAndAfterTheFlatTable)
{
    const isolated_result r = isolated_run(lookups_before_and_after_the_flat_table);
    EXPECT_CLEAN(r);
    EXPECT_EQ(r.err.find("indirect calls: full lookup"), std::string::npos);
}

static void full_lookup_switch(void)
{
    setenv("RECOMP_ICALL_FAST", "0", 1);
    ISOLATED_CHECK(recomp_dispatch_init() == 1);
    ISOLATED_CHECK(g_recomp_flat_span == 0);
    ISOLATED_CHECK(recomp_dispatch_flat_bytes() > 0);  // built, kept for recomp_lookup
    check_lookups("RECOMP_ICALL_FAST=0");
    // A whole call through the slow path.
    ISOLATED_CHECK(guest_space_load_standin());
    const uint32_t esp = g_regs.esp;
    sg_push(5);
    sg_push(4);
    sg_icall(0x00011500, 0x00011234);
    ISOLATED_CHECK(g_regs.eax == 9 && g_regs.esp == esp);
    // Any other value keeps the fast path.
    setenv("RECOMP_ICALL_FAST", "1", 1);
    static recomp_func one[1] = {sub_00011500};
    recomp_dispatch_publish(one, 0x00011500, 1);
    ISOLATED_CHECK(g_recomp_flat_span == 1 && g_recomp_flat == one);
}

TEST(RecompLookup, FullLookupSwitchKeepsIndirectCallsWorking)
{
    const isolated_result r = isolated_run(full_lookup_switch);
    EXPECT_CLEAN(r);
    EXPECT_EQ(text_count(r.err, "[BOOT] indirect calls: full lookup (RECOMP_ICALL_FAST=0)\n"), 1) << r.err;
}

// ---- Overrides -----------------------------------------------------------------------------------

TEST(RecompOverride, EveryRoadReachesTheReplacement)
{
    ASSERT_TRUE(guest_space_load_standin());
    ASSERT_EQ(recomp_dispatch_init(), 1);
    EXPECT_EQ(recomp_lookup(0x00011A00), sub_00011A00);
    EXPECT_EQ(recomp_icall_resolve(0x00011A00), sub_00011A00);
    EXPECT_EQ(recomp_icall_resolve_slow(0x00011A00), sub_00011A00);
    EXPECT_EQ(recomp_override_find(0x00011A00), sub_00011A00);
    EXPECT_EQ(recomp_lookup_manual(0x00011A00), nullptr);

    // twice(21): the replacement adds 1000 to its own body's 42, called
    // directly or indirectly; the body stays callable under its own name.
    const uint32_t esp = g_regs.esp;
    sg_push(21);
    sg_call(sub_00011A00, 0x00011111);
    EXPECT_EQ(g_regs.eax, 1042u);
    sg_push(21);
    sg_icall(0x00011A00, 0x00011111);
    EXPECT_EQ(g_regs.eax, 1042u);
    sg_push(21);
    sg_call(sub_00011A00_gen, 0x00011111);
    EXPECT_EQ(g_regs.eax, 42u);
    EXPECT_EQ(g_regs.esp, esp);
    guest_space_unload();
}

TEST(RecompOverride, RowWinsOverADisagreeingTable)
{
    recomp_func flat[0xA01] = {};
    flat[0x900] = sub_00011500;  // a table row that points elsewhere
    stderr_capture_begin();
    recomp_overrides_apply(flat, 0x00011000, 0xA01);
    const std::string err = stderr_capture_end();
    EXPECT_EQ(flat[0x900], sub_00011900);
    EXPECT_EQ(flat[0xA00], sub_00011A00);  // a missing row gets the replacement
    EXPECT_NE(err.find("[BOOT] override 0x00011900: the function table points elsewhere"), std::string::npos) << err;
    EXPECT_NE(err.find("[BOOT] override 0x00011A00: the function table has no row"), std::string::npos) << err;
    // A table whose range does not hold the override is left alone.
    recomp_func small[4] = {};
    recomp_overrides_apply(small, 0x00030000, 4);
    for (recomp_func f : small)
        EXPECT_EQ(f, nullptr);
}

// ---- Non-code and unresolved targets -------------------------------------------------------------

static void not_code_reports(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    recomp_dispatch_init();
    const uint32_t esp = g_regs.esp;
    // 100 calls through a null pointer: reported at 1, 10 and 100.
    for (int i = 0; i < 100; ++i) {
        g_regs.eax = 0x5555;
        sg_icall(0, 0x00011234);
        ISOLATED_CHECK(g_regs.eax == 0 && g_regs.esp == esp);
    }
    // 15 more distinct targets fill the 16 places (below, above and at the code bounds).
    const uint32_t others[15] = {0x00010FFF, 0x00136000, 0x00137000, 0x7FFFFFFF, 0x80000000, 0xFDFFFFFF, 0x00000004,
                                 0x00000008, 0x0000000C, 0x00000010, 0x00000014, 0x00000018, 0x0000001C, 0x00000020,
                                 0x00000024};
    for (uint32_t t : others)
        sg_icall(t, 0x00011234);
    // The 17th is skipped silently, however often.
    for (int i = 0; i < 20; ++i) {
        g_regs.eax = 0x5555;
        sg_icall(0x00000028, 0x00011234);
        ISOLATED_CHECK(g_regs.eax == 0 && g_regs.esp == esp);
    }
    // A known target is still counted: its 1000th skip is reported.
    for (int i = 0; i < 900; ++i)
        sg_icall(0, 0x00011234);
    // The synthetic kernel range is callable although it lies outside the code.
    g_regs.eax = 0x5555;
    sg_icall(0xFE000004, 0x00011234);
    ISOLATED_CHECK(g_regs.eax == 0 && g_regs.esp == esp);
    g_regs.eax = 0x5555;
    sg_icall(0xFE000008, 0x00011234);
    ISOLATED_CHECK(g_regs.eax == 0 && g_regs.esp == esp);
}

TEST(RecompNotCode, ReportedAtPowersOfTenForSixteenTargets)
{
    const isolated_result r = isolated_run(not_code_reports);
    EXPECT_CLEAN(r);
    const char *fmt = "[ICALL] target 0x%08X is not code -- skipped %d time(s)";
    struct {
        uint32_t target;
        int count;
        int lines;
    } cases[] = {
        {0, 1, 1},           {0, 10, 1},          {0, 100, 1},          {0, 1000, 1},     {0, 2, 0},
        {0, 11, 0},          {0, 99, 0},          {0x00010FFF, 1, 1},   {0x00136000, 1, 1},
        {0x00000024, 1, 1},  {0x00000028, 1, 0},  {0x00000028, 10, 0},
    };
    for (const auto &c : cases) {
        char line[160];
        snprintf(line, sizeof line, fmt, c.target, c.count);
        EXPECT_EQ(text_count(r.err, std::string(line) + " (null or wild function pointer, at call #0)\n"), c.lines)
            << line << "\n"
            << r.err;
    }
    EXPECT_EQ(text_count(r.err, "is not code"), 4 + 15) << r.err;
    // Targets in the kernel's import range are kernel calls, not "not code":
    // they reach the kernel dispatcher (here with no imports bound).
    EXPECT_EQ(text_count(r.err, "[KERNEL] WARNING: no bridge for ordinal 0 (slot 1)"), 1) << r.err;
}

static void unresolved_targets(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    recomp_dispatch_init();
    const uint32_t esp = g_regs.esp;
    for (int i = 0; i < 3; ++i) {
        g_regs.eax = 0x5555;
        sg_icall(0x00011010, 0x00011234);
        ISOLATED_CHECK(g_regs.eax == 0 && g_regs.esp == esp);
    }
    // The stubs of unresolved direct targets return at once, registers kept.
    g_regs.eax = 0x600D;
    g_regs.ebx = 0x0B0B;
    for (int i = 0; i < 3; ++i) {
        sg_call(sub_00012345, 0x00011777);
        sg_call(sub_5A5A0001, 0x00011888);
    }
    ISOLATED_CHECK(g_regs.eax == 0x600D && g_regs.ebx == 0x0B0B && g_regs.esp == esp);
}

TEST(RecompUnresolved, EveryIndirectFailureIsReportedStubsOnceWhenAsked)
{
    setenv("RECOMP_STUB_LOG", "1", 1);
    const isolated_result on = isolated_run(unresolved_targets);
    EXPECT_CLEAN(on);
    EXPECT_EQ(text_count(on.err, "[ICALL] Failed to resolve VA 0x00011010 (total calls: 0)\n  Recent ICALL targets:\n"), 3)
        << on.err;
    // The stand-in's main stack ends at 0x00F80000 (esp 0x00F7FFF0), less the pushed return address.
    EXPECT_EQ(text_count(on.err, "[STUB] unresolved 0x00012345 reached, return 0x00011777 esp 0x00F7FFEC\n"), 1)
        << on.err;
    EXPECT_EQ(text_count(on.err, "[STUB] unresolved 0x5A5A0001 reached, return 0x00011888"), 1) << on.err;

    setenv("RECOMP_STUB_LOG", "0", 1);
    const isolated_result off = isolated_run(unresolved_targets);
    EXPECT_CLEAN(off);
    EXPECT_EQ(off.err.find("[STUB]"), std::string::npos) << off.err;
    unsetenv("RECOMP_STUB_LOG");
}

static void fail_log_with_trace(void)
{
    for (uint32_t i = 0; i < 16; ++i)
        g_icall_trace[i] = i < 3 ? 0 : 0x00011000 + i;
    g_icall_trace_idx = 5;  // the oldest entry
    g_icall_count = 77;
    recomp_icall_fail_log(0x00DEAD00);
}

TEST(RecompUnresolved, FailureListsTheTraceOldestFirst)
{
    const isolated_result r = isolated_run(fail_log_with_trace);
    EXPECT_CLEAN(r);
    std::string expect = "[ICALL] Failed to resolve VA 0x00DEAD00 (total calls: 77)\n  Recent ICALL targets:\n";
    for (int pos = 0; pos < 16; ++pos) {
        const uint32_t slot = (uint32_t)(5 + pos) & 15;
        if (slot < 3)
            continue;
        char line[32];
        snprintf(line, sizeof line, "    [%2d] 0x%08X\n", pos, 0x00011000 + slot);
        expect += line;
    }
    EXPECT_NE(r.err.find(expect), std::string::npos) << r.err;
}

// ---- Untranslated instructions -------------------------------------------------------------------

static void unimpl_sixty_times(void)
{
    for (int i = 0; i < 60; ++i)
        recomp_unimpl("fxtract", 0x00011440);
}

TEST(RecompUnimpl, NoOpReportedFiftyTimesOrAbortWhenTrapped)
{
    unsetenv("RECOMP_UNIMPL_TRAP");
    const isolated_result quiet = isolated_run(unimpl_sixty_times);
    EXPECT_CLEAN(quiet);
    EXPECT_EQ(text_count(quiet.err, "[UNIMPL] untranslated instruction REACHED: `fxtract` at 0x00011440 (a no-op; set "
                                    "RECOMP_UNIMPL_TRAP=1 to stop here)\n"),
              50)
        << quiet.err;

    setenv("RECOMP_UNIMPL_TRAP", "0", 1);
    EXPECT_EQ(text_count(isolated_run(unimpl_sixty_times).err, "[UNIMPL]"), 50);

    setenv("RECOMP_UNIMPL_TRAP", "1", 1);
    const isolated_result trapped = isolated_run(unimpl_sixty_times);
    EXPECT_TRUE(WIFSIGNALED(trapped.status) && WTERMSIG(trapped.status) == SIGABRT) << trapped.err;
    EXPECT_EQ(text_count(trapped.err, "[UNIMPL]"), 1) << trapped.err;
    unsetenv("RECOMP_UNIMPL_TRAP");
}

// ---- Debug service -------------------------------------------------------------------------------

struct debug_case {
    const char *text;       // placed at the buffer (null: no text)
    uint16_t length;
    uint32_t string_va;     // where the counted string is (0: argument 0)
    uint32_t buffer_va;
    uint32_t service;
    const char *expect;     // what standard error gets
};

TEST(RecompDebugService, CountedStringsAndBadAddresses)
{
    ASSERT_TRUE(guest_space_load_standin());
    const uint32_t str = 0x00023800, buf = 0x00023900;
    const debug_case cases[] = {
        {"hello", 5, str, buf, 1, "[GUEST] hello\n"},
        {"line\n", 5, str, buf, 1, "[GUEST] line\n"},
        {"cut here", 3, str, buf, 1, "[GUEST] cut\n"},
        {"x", 0, str, buf, 1, ""},
        {"x", 1, str, 0, 1, ""},
        {nullptr, 0, 0, 0, 1, ""},
        {nullptr, 4, 0xFBFFFFF8, buf, 1, "[GUEST] (bad address)\n"},
        {nullptr, 4, 0xFFFFFFFC, buf, 1, "[GUEST] (bad address)\n"},
        {nullptr, 16, str, 0xFC000000, 1, "[GUEST] (bad address)\n"},
        {nullptr, 0xFFFF, str, 0xFFFFFF00, 1, "[GUEST] (bad address)\n"},
        {nullptr, 0, 0x1234, 0, 7, "[GUEST] DebugService 7 (arg 0x00001234), ignored\n"},
    };
    for (const debug_case &c : cases) {
        if (c.text && c.buffer_va)
            sg_text(c.buffer_va, c.text);
        if (c.string_va == str) {
            sg_wr16(str, c.length);
            sg_wr16(str + 2, c.length);
            sg_wr32(str + 4, c.buffer_va);
        }
        stderr_capture_begin();
        recomp_debug_service(c.service, c.string_va);
        EXPECT_EQ(stderr_capture_end(), c.expect) << (c.text ? c.text : "(no text)") << " at " << c.string_va;
    }
    guest_space_unload();
}

// ---- Exit hook -----------------------------------------------------------------------------------

static int s_hook_calls;
static int exit_hook(const char *reason)
{
    ++s_hook_calls;
    return reason && reason[0] == 'e' ? 5 : 6;
}

TEST(RecompExitHook, OneHookReplacedByTheNext)
{
    EXPECT_EQ(recomp_exit_hook_run("exit"), 0);
    recomp_exit_hook_set(exit_hook);
    EXPECT_EQ(recomp_exit_hook_run("exit"), 5);
    EXPECT_EQ(recomp_exit_hook_run("firmware"), 6);
    EXPECT_EQ(s_hook_calls, 2);
    recomp_exit_hook_set(nullptr);
    EXPECT_EQ(recomp_exit_hook_run("exit"), 0);
}
