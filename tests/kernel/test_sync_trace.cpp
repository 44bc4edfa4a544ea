// The wait trace (RECOMP_WAIT_TRACE) and the wait profile (RECOMP_WAIT_PROF).
// Both switches are read once per process, so every case runs its waits in a
// forked child that sets the switches first; the child's standard error goes
// to a file the case reads afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat_time.h"
#include "support/fork_child.h"
#include "support/guest_space.h"
#include "support/program_run.h"
#include "sync_calls.h"

namespace {

// What the child does: its switches, then its waits (timeouts in ms, on an
// event that is never set).
struct trace_plan {
    const char *trace;        // RECOMP_WAIT_TRACE, or null
    const char *after;        // RECOMP_WAIT_TRACE_AFTER, or null
    int profile;              // RECOMP_WAIT_PROF set
    int ke_waits_ms[4];       // KeWaitForSingleObject timeouts (0 ends the list)
    int nt_wait_ms;           // one NtWaitForSingleObject of this length when not 0
    int sleep_ms;             // after the waits: sleep this long,
    int final_wait_ms;        // then one more Ke wait of this length
};

trace_plan s_plan;
std::string s_err_path;

void child(void)
{
    const int fd = open(s_err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0)
        _exit(3);
    if (s_plan.trace)
        setenv("RECOMP_WAIT_TRACE", s_plan.trace, 1);
    if (s_plan.after)
        setenv("RECOMP_WAIT_TRACE_AFTER", s_plan.after, 1);
    if (s_plan.profile)
        setenv("RECOMP_WAIT_PROF", "1", 1);
    if (!sync_test_boot())
        _exit(4);
    const sync_scratch s = sync_scratch_alloc();
    const uint32_t ev = xbox_HeapAlloc(16, 16);
    kernel_call(ORD_KeInitializeEvent, {ev, 0, 0});
    fprintf(stderr, "=== waits\n");
    for (int ms : s_plan.ke_waits_ms)
        if (ms)
            ke_wait(ev, s.ms(ms));
    if (s_plan.nt_wait_ms) {
        kernel_call(ORD_NtCreateEvent, {s.out(0), 0, 0, 0});
        kernel_call(ORD_NtWaitForSingleObject, {s.rd(0), 0, s.ms(s_plan.nt_wait_ms)});
    }
    if (s_plan.sleep_ms) {
        plat_time_sleep_ms((uint64_t)s_plan.sleep_ms);
        ke_wait(ev, s.ms(s_plan.final_wait_ms));
    }
    fflush(stderr);
}

// Runs the plan in a child; its standard error from the first wait on.
std::string run(const trace_plan &plan)
{
    s_plan = plan;
    const std::string dir = temp_dir_make("synctrace");
    s_err_path = dir + "/err.txt";
    const int status = fork_child_run(child, 50);
    std::string err;
    if (FILE *f = fopen(s_err_path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            err.append(buf, n);
        fclose(f);
    }
    temp_dir_remove(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << "\n" << err;
    const size_t at = err.find("=== waits\n");
    return at == std::string::npos ? std::string() : err.substr(at);
}

bool has_standin(void) { return access(standin_image_path().c_str(), R_OK) == 0; }

// Every reported wait lasted at least the threshold. A short wait on a loaded
// host can itself run past the threshold and then is rightly reported, so the
// checks below count only the waits that must appear.
bool reports_at_least(const std::string &err, double threshold_ms)
{
    size_t at = 0;
    while ((at = err.find("[WAIT] ", at)) != std::string::npos) {
        const size_t colon = err.find(": ", at);
        if (colon == std::string::npos || strtod(err.c_str() + colon + 2, nullptr) < threshold_ms)
            return false;
        at = colon;
    }
    return true;
}

} // namespace

TEST(SyncTrace, ThresholdFromTheSwitch)
{
    if (!has_standin())
        GTEST_FAIL() << standin_image_missing();
    // 20 ms: a 5 ms wait is quiet, a 60 ms one is reported, with its export,
    // host handle, caller and vertical-blank clock.
    std::string err = run({"20", nullptr, 0, {5, 60, 0, 0}, 40, 0, 0});
    EXPECT_GE(text_count(err, "[WAIT] "), 1) << err;
    EXPECT_TRUE(reports_at_least(err, 20.0)) << err;
    EXPECT_EQ(text_count(err, " NtWaitForSingleObject 0x"), 1) << err;
    EXPECT_GE(text_count(err, " from 00011FF0: "), 1) << err;
    EXPECT_NE(err.find(" ms after vblank 0, ended "), std::string::npos) << err;
    // "1" (or any value not above 1): 5 ms.
    err = run({"1", nullptr, 0, {2, 15, 0, 0}, 0, 0, 0});
    EXPECT_GE(text_count(err, "[WAIT] "), 1) << err;
    EXPECT_TRUE(reports_at_least(err, 5.0)) << err;
    // Set without a number: 5 ms as well.
    err = run({"", nullptr, 0, {15, 0, 0, 0}, 0, 0, 0});
    EXPECT_EQ(text_count(err, "[WAIT] "), 1) << err;
    // Unset: nothing.
    err = run({nullptr, nullptr, 0, {15, 0, 0, 0}, 40, 0, 0});
    EXPECT_EQ(text_count(err, "[WAIT] "), 0) << err;
}

TEST(SyncTrace, WaitsBeforeTheStartDelayAreNotReported)
{
    if (!has_standin())
        GTEST_FAIL() << standin_image_missing();
    // RECOMP_WAIT_TRACE_AFTER=1: the two waits of the first second are quiet,
    // the one after it is reported.
    const std::string err = run({"5", "1", 0, {20, 20, 0, 0}, 0, 1100, 30});
    EXPECT_EQ(text_count(err, "[WAIT] "), 1) << err;
    // The reported wait is the 30 ms one (a loaded machine may stretch it, never shorten it).
    const size_t at = err.find("[WAIT] ");
    const size_t colon = at == std::string::npos ? at : err.find(": ", at);
    ASSERT_NE(colon, std::string::npos) << err;
    const double ms = strtod(err.c_str() + colon + 2, nullptr);
    EXPECT_GE(ms, 29.0) << "the 30 ms wait\n" << err;
    EXPECT_LT(ms, 1000.0) << "the 30 ms wait\n" << err;
}

TEST(SyncTrace, ProfileReportsBusySitesEveryFiveSeconds)
{
    if (!has_standin())
        GTEST_FAIL() << standin_image_missing();
    // The first wait only records the report time; the wait that starts more
    // than 5 s later reports the site with more than 50 ms in total.
    const std::string err = run({nullptr, nullptr, 1, {60, 0, 0, 0}, 0, 5200, 1});
    EXPECT_EQ(text_count(err, "[WAIT] obj "), 1) << err;
    EXPECT_NE(err.find(" from 00011FF0: 2 waits, "), std::string::npos) << err;
}
