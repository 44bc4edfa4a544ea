// Diagnostics on a real guest address space: the watchdog's report and exit
// code, a two-deep memory-watch chain that reports a guest store, the peek
// list (also of words the host cannot read), and the trace and profile entry
// points. Runs that end the process or read their switches once run in a
// forked child whose standard error goes to a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "guest/host_time.h"
#include "guest/recomp.h"
#include "guest/recomp_diag.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_proc.h"
#include "platform/plat_vmem.h"
#include "startup/watchdog.h"
#include "support/fork_child.h"
#include "support/guest_world.h"
#include "support/proc_threads.h"
#include "support/xbe_tool.h"

namespace {

// The two-deep item reads the word at 0x14100, then the word that one points to, and adds 8. With
// 0x15000 stored here and 0x16000 stored there, it arrives at 0x16008, which is WATCHED.
constexpr uint32_t CHAIN_START = 0x14100; // [[0x14100]]+8
constexpr uint32_t WATCHED = 0x16008;

// A child function takes no arguments, so the path travels in this global. It must be set before
// the fork for the child to find it.
std::string s_log_path;

// Runs fn in a child with standard error in a file; returns the status and the text.
int child_run(void (*fn)(void), std::string *log, int timeout_s = 30)
{
    char tmpl[] = "/tmp/diag_child_XXXXXX";
    const int fd = mkstemp(tmpl);
    // The log stays untouched here, and -1 does not satisfy WIFEXITED, so the callers' first check
    // on the status stops the test.
    if (fd < 0)
        return -1;
    close(fd);
    s_log_path = tmpl;
    const int status = fork_child_run(fn, timeout_s);
    // The file is read once the child is over and before it is unlinked, so the text holds
    // everything the child wrote.
    const std::vector<uint8_t> b = xbe_read_file(s_log_path);
    unlink(tmpl);
    log->assign(b.begin(), b.end());
    return status;
}

// Points descriptor 2 of the calling process at the log file. Each child calls it first, because
// anything printed earlier would go to the test program's own standard error.
void to_log(void)
{
    const int fd = open(s_log_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    close(fd);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A guest stack near the main stack's top with a return address into the code.
uint32_t stack_with_return(void)
{
    // Of the three words stored from here up, just 0x00011234 at esp+4 is a code address; the
    // other two are there to be left out of a listing of return addresses. The trace test reuses
    // 0x00014000 as its first argument.
    const uint32_t esp = g_xbox_stack_base + g_xbox_stack_size - 64;
    guest_world_wr32(esp, 0x99999999);
    guest_world_wr32(esp + 4, 0x00011234);
    guest_world_wr32(esp + 8, 0x00014000);
    return esp;
}

// The suite starts one guest world and its tests share it, so a word written by one test is still
// there for the next.
class Diag : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The switch has to be in the environment before the world starts, since the start-up log
        // is already expected to name the chain.
        setenv("RECOMP_WATCH", "[[0x14100]]+8", 1);
        ASSERT_EQ(1, plat_fault_install());
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        EXPECT_NE(std::string::npos, log.find("  WATCH: resolving 2-deep chain from 0x00014100 +0x8\n")) << log;
    }
    static void TearDownTestSuite() { guest_world_stop(); }
};

TEST_F(Diag, TwoDeepWatchChainReportsAGuestStore)
{
    // The inner link is stored before the head. In the other order the head could be followed to
    // 0x15000 before that word holds its pointer.
    guest_world_wr32(0x15000, 0x16000);
    guest_world_wr32(CHAIN_START, 0x15000);
    // Arming happens while this loop sleeps and polls. The ten-second limit turns a watch that is
    // never armed into a failed assertion instead of a hang.
    const uint64_t until = xbox_HostNowNs() + 10000000000ull;
    while (xbox_WatchArmedVa() == 0 && xbox_HostNowNs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(WATCHED, xbox_WatchArmedVa());
    EXPECT_EQ(PLAT_PROT_READ, plat_vmem_query_host(guest_world_host(WATCHED)));

    // The report prints esp and the code addresses found above it, so the stack must be ready
    // before the first store.
    g_regs.esp = stack_with_return();
    stderr_capture_begin();
    // Volatile keeps all three stores in the program; without it the second store of the same
    // value could be optimised away and the no-report case would go untested.
    volatile uint32_t *w = (volatile uint32_t *)guest_world_host(WATCHED);
    *w = 0xABCD;                                              // reported
    *w = 0xABCD;                                              // same value: no report
    *(volatile uint32_t *)guest_world_host(WATCHED + 4) = 5;  // another word of the page: no report
    const std::string log = stderr_capture_end();
    char line[96];
    snprintf(line, sizeof line, "[WATCH] [00016008] 00000000 -> 0000ABCD  (esp=%08X)\n", g_regs.esp);
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_NE(std::string::npos, log.find("         [esp+4   ] 00011234\n")) << log;
    EXPECT_EQ(1, count(log, "[WATCH]")) << log;
    EXPECT_EQ(1, count(log, "[esp+")) << "only words inside the code are listed\n" << log;
    EXPECT_EQ(0xABCDu, guest_world_rd32(WATCHED));
    EXPECT_EQ(5u, guest_world_rd32(WATCHED + 4));
    EXPECT_EQ(PLAT_PROT_READ, plat_vmem_query_host(guest_world_host(WATCHED))) << "trapped again";
    g_regs.esp = 0;
}

TEST_F(Diag, PeekListsWordsAndNeverReadsWhatTheHostCannot)
{
    guest_world_wr32(0x14200, 0x15100);
    guest_world_wr32(0x15104, 0xFEEDF00D);
    uint8_t *device = guest_world_host(0xFE810000u);
    ASSERT_EQ(1, plat_vmem_watch(device, 4096, PLAT_PROT_NONE)); // a trapped device page
    // The third item loads 0x15100 from 0x14200 and adds 4, giving 0x15104. The last one loads a
    // zero word, so it is listed as address 00000000 with no value.
    setenv("RECOMP_PEEK", "0x10000,0x20000000,[0x14200]+4,0xFE810000,[0x14204]", 1);
    stderr_capture_begin();
    xbox_PeekSample(nullptr);
    xbox_PeekSample("at exit");
    const std::string log = stderr_capture_end();
    unsetenv("RECOMP_PEEK");
    plat_vmem_unwatch(device, 4096);
    const char *items = " [00010000]=48454258 [20000000]=?? [00015104]=FEEDF00D [FE810000]=?? [00000000]=??\n";
    EXPECT_NE(std::string::npos, log.find(std::string("  peek:") + items)) << log;
    EXPECT_NE(std::string::npos, log.find(std::string("  at exit:") + items)) << log;
}

TEST_F(Diag, WatchItemSyntax)
{
    // The numbers follow C prefixes: 010 is octal 8, 0x10 is 16 and 77 is decimal. Blanks are
    // accepted inside the brackets and around the plus sign, and next is the character where
    // parsing must stop.
    const struct {
        const char *text;
        int ok;
        uint32_t start, depth, offset;
        char next;
    } cases[] = {
        {"0x1234", 1, 0x1234, 0, 0, 0},          {"[[0x100]]+8", 1, 0x100, 2, 8, 0},
        {"[010]+0x10,5", 1, 8, 1, 16, ','},      {"[[[ 77 ]]] + 3", 1, 77, 3, 3, 0},
        {"[]", 0, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        recomp_watch_item it;
        const char *end;
        EXPECT_EQ(c.ok, recomp_watch_parse(c.text, &end, &it));
        // For a rejected item the result alone is checked; the other fields and the end pointer
        // carry no expectation.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.start, it.start);
        EXPECT_EQ(c.depth, it.depth);
        EXPECT_EQ(c.offset, it.offset);
        EXPECT_EQ(c.next, *end);
    }
}

// ---- Watchdog ------------------------------------------------------------------------------

void watchdog_child(void)
{
    to_log();
    setenv("RECOMP_WATCHDOG_SECS", "2", 1);
    setenv("RECOMP_PEEK", "0x10000,0x20000000", 1);
    g_regs.esp = stack_with_return();
    g_regs.eax = 0x1234ABCD;
    g_regs.edi = 0xD1D1D1D1;
    xbox_WatchdogStart();
    // The main thread sleeps for good, so exit code 3 cannot come from this function returning.
    for (;;)
        pause();
}

TEST_F(Diag, WatchdogReportsAndEndsWithExitCode3)
{
    std::string log;
    const uint64_t t0 = xbox_HostNowNs();
    const int status = child_run(watchdog_child, &log);
    const double secs = (double)(xbox_HostNowNs() - t0) / 1e9;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << log;
    EXPECT_EQ(3, WEXITSTATUS(status)) << log;
    // The lower bound allows a little timing slack under the two seconds; the upper one leaves
    // room for a busy machine yet stays below the child's 30-second limit.
    EXPECT_GT(secs, 1.8);
    EXPECT_LT(secs, 20.0) << "about two seconds";
    const uint32_t esp = g_xbox_stack_base + g_xbox_stack_size - 64;
    char head[160];
    snprintf(head, sizeof head,
             "[WATCHDOG] no exit after 2s; guest esp=0x%08X\n  regs: eax=1234ABCD ecx=00000000 edx=00000000 "
             "ebx=00000000 esi=00000000 edi=D1D1D1D1\n",
             esp);
    // Position 0 means the report's head is the first thing in the log.
    EXPECT_EQ(0u, log.find(head)) << log;
    EXPECT_NE(std::string::npos, log.find("  icalls so far: 0\n  recent ICALL targets: 00000000")) << log;
    EXPECT_NE(std::string::npos, log.find("  peek: [00010000]=48454258 [20000000]=??\n")) << log;
    EXPECT_NE(std::string::npos, log.find("  NV2A USER  PUT=")) << log;
    char gs[64];
    snprintf(gs, sizeof gs, "    GS %08X 00011234\n", esp + 4);
    EXPECT_NE(std::string::npos, log.find(gs)) << log;
    // esp is 64 bytes below the top and the listing stops 16 below it, which leaves 48 bytes, or
    // 12 words.
    EXPECT_EQ(12, count(log, "    GS ")) << "from esp up to the stack top less 16\n" << log;
}

TEST(DiagSwitches, WatchdogZeroStartsNothing)
{
    setenv("RECOMP_WATCHDOG_SECS", "0", 1);
    xbox_WatchdogStart();
    unsetenv("RECOMP_WATCHDOG_SECS");
    xbox_WatchdogStart();
    // A thread started by mistake gets time to appear under its name before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, proc_threads_named("watchdog"));
}

// ---- Trace and profile -------------------------------------------------------------------

void trace_child(void)
{
    to_log();
    setenv("RECOMP_TRACE_BUDGET", "2", 1);
    setenv("RECOMP_TRACE_ARGS", "3", 1);
    setenv("RECOMP_TRACE_DEREF", "1", 1);
    // Moving up one word makes esp point at 0x11234, as on entry to a called function. The
    // arguments are then 0x14000 at esp+4, 5 at esp+8 and 0xFFFFFFF0 at esp+12.
    g_regs.esp = stack_with_return() + 4; // return address 0x11234, then the arguments
    guest_world_wr32(g_regs.esp + 8, 5);
    guest_world_wr32(g_regs.esp + 12, 0xFFFFFFF0);
    g_regs.eax = 0x14000;
    recomp_trace_enter("sub_00011000", 0x11000);
    recomp_trace_exit("sub_00011000", 0x11000);
    // The enter and the exit above have used both units of the budget, so this call and the next
    // enter must print nothing.
    recomp_trace_esp("sub_00011000", "loop");
    recomp_trace_enter("sub_00011100", 0x11100);
}

TEST_F(Diag, TraceSpendsItsBudget)
{
    std::string log;
    const int status = child_run(trace_child, &log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    // The helper's top less 64, plus the 4 that the child adds, gives top less 60.
    const uint32_t esp = g_xbox_stack_base + g_xbox_stack_size - 60;
    char enter[200], exit_line[160];
    snprintf(enter, sizeof enter,
             "[TRACE] -> sub_00011000 (0x00011000)  from=00011234 esp=%08X eax=00014000 ecx=00000000 esi=00000000 "
             "edi=00000000 ebx=00000000\n",
             esp);
    snprintf(exit_line, sizeof exit_line,
             "[TRACE] <- sub_00011000 (0x00011000)  esp=%08X eax=00014000 ecx=00000000 esi=00000000 edi=00000000 "
             "ebx=00000000\n",
             esp);
    EXPECT_NE(std::string::npos, log.find(enter)) << log;
    EXPECT_NE(std::string::npos, log.find("         args: 1=00014000 2=00000005 3=FFFFFFF0\n")) << log;
    EXPECT_NE(std::string::npos, log.find("         arg1 -> [00014000]: 11111111 00000000")) << log;
    EXPECT_NE(std::string::npos, log.find("         [eax=00014000]: 11111111")) << log;
    EXPECT_NE(std::string::npos, log.find(exit_line)) << log;
    EXPECT_EQ(std::string::npos, log.find("[ESP]")) << "the budget of two is spent";
    EXPECT_EQ(std::string::npos, log.find("sub_00011100")) << log;
    EXPECT_EQ(1, count(log, " -> [")) << "only the argument inside guest RAM is followed\n" << log;
}

// Static storage keeps the names valid for as long as the profile may refer to them.
const char *k_names[64];
char k_name_text[64][16];

void profile_child(void)
{
    to_log();
    setenv("RECOMP_TRACE_PROFILE", "1000000000", 1);
    for (int k = 0; k < 50; ++k) {
        snprintf(k_name_text[k], sizeof k_name_text[k], "f%02d", k);
        k_names[k] = k_name_text[k];
        // Function k is entered k+1 times, from 1 for f00 to 50 for f49. No two counts are equal,
        // so the order of the report is fixed.
        for (int i = 0; i <= k; ++i)
            recomp_trace_enter(k_names[k], 0x11000u + 16u * (uint32_t)k);
    }
    recomp_trace_exit("nothing", 0); // no effect while profiling
    recomp_profile_report();
    // These addresses are all new, so with the 50 before them 8250 functions compete for 8192
    // places and 58 are dropped.
    for (uint32_t k = 0; k < 8200; ++k)
        recomp_trace_enter(nullptr, 0x200000u + 4 * k);
    recomp_profile_report();
}

TEST_F(Diag, ProfileListsTheHottestForty)
{
    std::string log;
    const int status = child_run(profile_child, &log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    const size_t first = log.find("\n[PROFILE] 50 functions entered, hottest first:\n");
    ASSERT_NE(std::string::npos, first) << log;
    const size_t second = log.find("\n[PROFILE] 8192 functions entered (table full, some dropped), hottest first:\n");
    ASSERT_NE(std::string::npos, second) << log;
    // Cutting at the second heading keeps the later report's lines out of the counts below.
    const std::string one = log.substr(first, second - first);
    EXPECT_EQ(0u, one.find("\n[PROFILE] 50 functions entered, hottest first:\n              50  f49 (0x00011310)\n"
                           "              49  f48 (0x00011300)\n"))
        << one;
    EXPECT_EQ(40, count(one, " (0x"));
    // Forty lines starting at f49 end with f10, which was entered 11 times.
    EXPECT_NE(std::string::npos, one.find("              11  f10 (0x000110A0)\n"));
    EXPECT_EQ(std::string::npos, one.find("  f09 ")) << "only forty";
    EXPECT_EQ(40, count(log.substr(second), " (0x"));
}

// The profile is an end-of-run report: a run that ends through the platform's
// process exit (as every run does) prints it last.
void profile_at_exit_child(void)
{
    to_log();
    setenv("RECOMP_TRACE_PROFILE", "1000000000", 1);
    for (int i = 0; i < 3; ++i)
        recomp_trace_enter("hot", 0x11040);
    recomp_trace_enter("cold", 0x11080);
    fprintf(stderr, "before exit\n");
    // The child does not ask for a report itself, so the one in the log must come from this exit.
    // Code 4 also tells this ending from a plain return.
    plat_proc_exit(4);
}

TEST_F(Diag, ProfileIsPrintedWhenTheRunEnds)
{
    std::string log;
    const int status = child_run(profile_at_exit_child, &log);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << log;
    EXPECT_EQ(4, WEXITSTATUS(status)) << log;
    // One unbroken string is searched for, which proves that the report directly follows the
    // child's last line.
    EXPECT_NE(std::string::npos,
              log.find("before exit\n\n[PROFILE] 2 functions entered, hottest first:\n"
                       "               3  hot (0x00011040)\n               1  cold (0x00011080)\n"))
        << log;
}

} // namespace
