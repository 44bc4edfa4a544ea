// Kernel call diagnostics around the dispatcher: the watched word, the stall
// dump on its trigger file, and the call profile. Each case runs in a child,
// since the switches are read once per process and the hooks are the
// dispatcher's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_diag.h"
#include "platform/plat_time.h"
#include "standin/standin_guest.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"

namespace {

// These ordinals appear again as plain numbers in the expected log text (4, 127, 128, 252), so
// changing one means changing the strings the tests search for.
enum : uint32_t {
    O_AvSetSavedDataAddress = 4,
    O_KeQueryPerformanceFrequency = 127,
    O_KeQuerySystemTime = 128,
    O_PhyGetLinkState = 252,
};

// The parent fills this before isolated_run and stall_child reads it, so the child depends on
// inheriting the parent's memory.
std::string s_trigger;

// Boots the kernel layer and puts the diagnostics' hooks into the dispatcher.
// 0 when they stayed out (every diagnostic off).
int boot_with_hooks(void)
{
    if (!kernel_call_boot() || !kernel_call_bind_all()) {
        // A negated string literal is always false, so this records a failure that carries its own
        // text. Without it, all_off_child would take the 0 returned here for hooks that stayed
        // out.
        ISOLATED_CHECK(!"stand-in image not built");
        return 0;
    }
    kernel_call_reset_stack();
    // The switches must be in the environment by now. Reloading before the hooks are fetched lets
    // one child try several settings, as all_off_child does with "0" and then "-2".
    kernel_diag_reload();
    kernel_dispatch_hooks hooks = {};
    kernel_diag_hooks(&hooks);
    kernel_set_dispatch_hooks(&hooks);
    return hooks.before_call != nullptr && hooks.after_call != nullptr;
}

// Both checks are needed: a child can exit with 0 although some ISOLATED_CHECK in it failed, and a
// crash may leave no failure count.
void expect_child_ok(const isolated_result &r)
{
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
}

uint32_t s_word;  // the watched guest word

} // namespace

TEST(KernelDiag, Rules)
{
    // Numbers follow C prefixes, so "010" is 8, and a missing offset means 0. Parsing stops at the
    // comma, which lets a caller walk a list; on failure the end stays at the start of the text.
    const struct {
        const char *text;
        int ok;
        uint32_t address, offset;
        const char *rest;
    } peeks[] = {
        {"0x1234", 1, 0x1234, 0, ""},
        {"0x1234:8,0x20", 1, 0x1234, 8, ",0x20"},
        {"4096:0x10", 1, 4096, 0x10, ""},
        {"010:1", 1, 8, 1, ""},
        {"zz", 0, 0, 0, "zz"},
    };
    for (const auto &p : peeks) {
        // 99 matches no expected value, so a parser that left the offset unset for "0x1234" would
        // fail against 0.
        uint32_t a = 99, o = 99;
        const char *end = nullptr;
        EXPECT_EQ(kernel_diag_parse_peek(p.text, &end, &a, &o), p.ok) << p.text;
        if (p.ok) {
            EXPECT_EQ(a, p.address) << p.text;
            EXPECT_EQ(o, p.offset) << p.text;
        }
        EXPECT_STREQ(end, p.rest) << p.text;
    }
    const struct {
        const char *text;
        uint32_t period;
    } periods[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"-3", 0}, {"x", 0}, {"1", 1}, {"10", 10}, {"0x3", 3}};
    for (const auto &p : periods)
        EXPECT_EQ(kernel_diag_kcall_period(p.text), p.period) << (p.text ? p.text : "(null)");
}

// ---- Watch ---------------------------------------------------------------------------------------

static void watch_child(void)
{
    ISOLATED_CHECK(kernel_call_boot());
    // The address must exist before RECOMP_KERNEL_WATCH can name it, so the guest heap is booted
    // and used ahead of boot_with_hooks, which boots again and then reads the switch.
    s_word = xbox_HeapAlloc(16, 16);
    char text[32];
    snprintf(text, sizeof text, "0x%X", s_word);
    setenv("RECOMP_KERNEL_WATCH", text, 1);
    unsetenv("RECOMP_KERNEL_WATCH_ALL");
    unsetenv("RECOMP_STALL_DUMP");
    unsetenv("RECOMP_KCALL_LOG");
    ISOLATED_CHECK(boot_with_hooks());
    // The known zero is the old value in the expected "00000000 -> " line.
    sg_wr32(s_word, 0);
    sg_wr32(s_word + 4, 0);
    kernel_call(O_AvSetSavedDataAddress, {0x1000});  // leaves the word alone: no line
    kernel_call(O_KeQuerySystemTime, {s_word});       // the adapter writes it
    sg_wr32(s_word, 0x1234);                          // the title changes it: seen only with WATCH_ALL
    kernel_call(O_PhyGetLinkState, {0});
    setenv("RECOMP_KERNEL_WATCH_ALL", "1", 1);        // tested at each call
    // This change falls between two calls, so it is reported as found before ordinal 252, not as
    // made by it.
    sg_wr32(s_word, 0x5678);
    kernel_call(O_PhyGetLinkState, {0});
    kernel_call(O_PhyGetLinkState, {0});              // unchanged: no second line
    // The address is chosen in the child, so standard error is how the parent learns it.
    fprintf(stderr, "WORD 0x%08X\n", s_word);
}

TEST(KernelDiag, WatchReportsTheCallThatChangedTheWord)
{
    const isolated_result r = isolated_run(watch_child);
    expect_child_ok(r);
    const size_t at = r.err.find("WORD 0x");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Skips the five characters of "WORD " and takes the ten of "0x" plus eight digits.
    const std::string va = r.err.substr(at + 5, 10);
    // The new value is left open because the system time differs on each run.
    EXPECT_EQ(text_count(r.err, "  [KWATCH] ordinal 128 changed Xbox VA " + va + ": 00000000 -> "), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "[KWATCH] ordinal"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "  [KWATCH] " + va + " = 00005678 before ordinal 252 (call #"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "00001234"), 0) << r.err;
    EXPECT_EQ(text_count(r.err, "before ordinal"), 1) << r.err;
}

// ---- Stall dump ----------------------------------------------------------------------------------

static void stall_child(void)
{
    setenv("RECOMP_STALL_DUMP", s_trigger.c_str(), 1);
    unsetenv("RECOMP_KERNEL_WATCH");
    unsetenv("RECOMP_KCALL_LOG");
    ISOLATED_CHECK(kernel_call_boot());
    // With cell at 0x1000, the word there points to 0x1010 and 0x1018 holds CAFEF00D, which is
    // what peek "0x1000:8" must reach. The word at cell + 32 is left unwritten and expected to
    // read 0.
    const uint32_t cell = xbox_HeapAlloc(64, 16);
    sg_wr32(cell, cell + 16);
    sg_wr32(cell + 16 + 8, 0xCAFEF00Du);
    char peek[96];
    // The unreadable address sits in the middle, so the last item also proves that a bad one does
    // not end the list.
    snprintf(peek, sizeof peek, "0x%X:8,0xFC000000,0x%X", cell, cell + 32);
    setenv("RECOMP_STALL_PEEK", peek, 1);
    ISOLATED_CHECK(boot_with_hooks());
    kernel_call(O_KeQueryPerformanceFrequency);
    // A code address on the stack above the last call's argument, as a caller's frame would leave it.
    sg_push(0x00011234);
    kernel_call(O_AvSetSavedDataAddress, {0xABCD});
    fprintf(stderr, "CELL 0x%08X\n", cell);

    // Each appearance of the trigger file gives one dump, however long it stays.
    FILE *f = fopen(s_trigger.c_str(), "w");
    ISOLATED_CHECK(f != nullptr);
    if (f)
        fclose(f);
    // Each wait must outlast the interval at which the file is looked for. Too short a gap after
    // the removal would merge two appearances into one dump, and the parent expects exactly two.
    plat_time_sleep_ms(1200);
    remove(s_trigger.c_str());
    plat_time_sleep_ms(600);
    f = fopen(s_trigger.c_str(), "w");
    if (f)
        fclose(f);
    plat_time_sleep_ms(800);
    remove(s_trigger.c_str());
}

TEST(KernelDiag, StallDumpOncePerAppearanceOfTheTriggerFile)
{
    const std::string dir = temp_dir_make("stall");
    ASSERT_FALSE(dir.empty());
    s_trigger = dir + "/dump-now";
    const isolated_result r = isolated_run(stall_child);
    // Removed before the checks, since a failing ASSERT returns from the test at once.
    temp_dir_remove(dir);
    expect_child_ok(r);
    EXPECT_EQ(text_count(r.err, "[STALL] thread dump ("), 2) << r.err;
    const size_t at = r.err.find("CELL 0x");
    ASSERT_NE(at, std::string::npos) << r.err;
    const uint32_t cell = (uint32_t)strtoul(r.err.c_str() + at + 5, nullptr, 16);
    char line[160];
    snprintf(line, sizeof line, "[STALL] peek *(%08X)=%08X +8: CAFEF00D\n", cell, cell + 16);
    EXPECT_EQ(text_count(r.err, line), 2) << r.err;
    snprintf(line, sizeof line, "[STALL] peek *(%08X)=00000000 +0: 00000000\n", cell + 32);
    EXPECT_EQ(text_count(r.err, line), 2) << r.err;
    EXPECT_EQ(text_count(r.err, "[STALL] peek *(FC000000) is not readable guest memory\n"), 2) << r.err;
    // The main thread's tracker: its last call, the caller and the arguments.
    EXPECT_EQ(text_count(r.err, "[STALL] t0  host "), 2) << r.err;
    EXPECT_NE(r.err.find(" last ordinal 4 from 00011FF0 args 0000ABCD 00011234 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" calls\n[STALL]     stack:"), std::string::npos) << r.err;
    EXPECT_EQ(text_count(r.err, "[STALL]     stack: +4:00011234"), 2) << r.err;
}

// ---- Call profile -----------------------------------------------------------------------------------

static void profile_child(void)
{
    // A 60 second period keeps the timed report from falling due during the test, so the reports
    // come from the direct calls below. Their numbers multiply the period: 1 prints 60s and 2
    // prints 120s.
    setenv("RECOMP_KCALL_LOG", "60", 1);
    unsetenv("RECOMP_KERNEL_WATCH");
    unsetenv("RECOMP_STALL_DUMP");
    ISOLATED_CHECK(boot_with_hooks());
    for (int i = 0; i < 3; i++)
        kernel_call(O_KeQueryPerformanceFrequency);
    kernel_call(O_PhyGetLinkState, {0});
    // The same ordinal from another return address forms a pair of its own: x1 at 00011F00 beside
    // x3 at 00011FF0.
    kernel_call_through(kernel_call_slot_va(O_KeQueryPerformanceFrequency), {}, 0x00011F00);
    kernel_diag_kcall_report(1);
    kernel_diag_kcall_report(2);  // nothing since the last report
}

TEST(KernelDiag, CallProfileSortsPairsByCount)
{
    const isolated_result r = isolated_run(profile_child);
    expect_child_ok(r);
    const size_t at = r.err.find("[KCALL] 60s t0  127@00011FF0 x3 ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    // The time before "ms" varies, so the search starts after it. The order of the two x1 pairs is
    // not checked.
    EXPECT_NE(line.find("ms 252@00011FF0 x1 "), std::string::npos) << line;
    EXPECT_NE(line.find("ms 127@00011F00 x1 "), std::string::npos) << line;
    EXPECT_NE(r.err.find("[KCALL] 120s t0  (none)\n"), std::string::npos) << r.err;
}

static void reporter_child(void)
{
    setenv("RECOMP_KCALL_LOG", "1", 1);
    ISOLATED_CHECK(boot_with_hooks());
    kernel_call(O_PhyGetLinkState, {0});
    // Long enough for the report at 1 s, and over before one at 2 s.
    plat_time_sleep_ms(1500);
}

static void all_off_child(void)
{
    setenv("RECOMP_KCALL_LOG", "0", 1);
    unsetenv("RECOMP_KERNEL_WATCH");
    unsetenv("RECOMP_STALL_DUMP");
    ISOLATED_CHECK(!boot_with_hooks());
    // A negative period counts as off, just like 0.
    setenv("RECOMP_KCALL_LOG", "-2", 1);
    ISOLATED_CHECK(!boot_with_hooks());
}

TEST(KernelDiag, ReporterRunsEveryPeriodAndNothingRunsWhenOff)
{
    isolated_result r = isolated_run(reporter_child);
    expect_child_ok(r);
    EXPECT_NE(r.err.find("[KCALL] 1s t0  252@00011FF0 x1 "), std::string::npos) << r.err;
    r = isolated_run(all_off_child);
    expect_child_ok(r);
    EXPECT_EQ(r.err.find("[KCALL]"), std::string::npos) << r.err;
}
