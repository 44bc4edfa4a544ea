// Thread accounting switched on with RECOMP_THREAD_LOG=1: the reporter prints
// one line a second with the busy threads, their sleeps and the kick-off acks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "guest/host_time.h"
#include "guest/thread_acct.h"

// Runs live threads with the accounting on and reads the reporter's lines back from standard
// output, which the capture functions send to a temporary file. The first test polls that file,
// parsed by report_max and kick_total, until the rates and acks are in; the second checks names
// through the self name and the hook. Both call accounting_on() before any other accounting call,
// as the choice is made there.
static int accounting_on(void)
{
    setenv("RECOMP_THREAD_LOG", "1", 1);
    return xbox_ThreadAcctInit();
}

// Standard output sent to a file while the object lives.
struct stdout_capture {
    int saved = -1;
    int fd = -1;
    char path[64] = "/tmp/thread_acct_XXXXXX";
};

static void capture_start(stdout_capture *c)
{
    // Text still in the buffer goes to the old output; otherwise it would end up in the file.
    fflush(stdout);
    c->fd = mkstemp(c->path);
    ASSERT_GE(c->fd, 0);
    // This copy keeps the real output open while descriptor 1 points at the file, so capture_stop
    // can put it back.
    c->saved = dup(STDOUT_FILENO);
    dup2(c->fd, STDOUT_FILENO);
}

static std::string capture_text(stdout_capture *c)
{
    std::string text;
    char buf[4096];
    // The file shares its write position with standard output. pread uses an offset of its own, so
    // polling does not move the place where the next report lands.
    off_t at = 0;
    for (ssize_t n; (n = pread(c->fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, (size_t)n);
    return text;
}

static void capture_stop(stdout_capture *c)
{
    fflush(stdout);
    dup2(c->saved, STDOUT_FILENO);
    close(c->saved);
    close(c->fd);
    unlink(c->path);
}

// The largest rate (0 cpu, 1 obj, 2 sleep) reported for the thread `name`.
static double report_max(const std::string &text, const char *name, int field)
{
    const std::string key = std::string(" | ") + name + " cpu ";
    // Stays -1 when the thread has no entry, which is below the limits the poll waits for.
    double best = -1;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        double rates[3];
        if (sscanf(text.c_str() + at + key.size(), "%lf obj %lf sleep %lf", &rates[0], &rates[1], &rates[2]) == 3)
            best = std::max(best, rates[field]);
    }
    return best;
}

static unsigned long long kick_total(const std::string &text)
{
    // A report covers only what is new since the one before, so the lines are added up: 3 acks and
    // then 2 give 5.
    unsigned long long total = 0;
    const std::string key = " | kick-off acks ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        total += strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return total;
}

TEST(ThreadAcctOn, ReportListsBusyAndSleepingThreadsAndKicks)
{
    ASSERT_EQ(accounting_on(), 1);
    stdout_capture cap;
    capture_start(&cap);

    std::atomic<int> stop{0};
    std::thread busy([&] {
        xbox_ThreadAcctName("nv2a exec");
        while (!stop.load(std::memory_order_relaxed))
            xbox_HostNowNs();
    });
    std::thread sleeper([&] {
        xbox_ThreadAcctName("acct sleeper");
        while (!stop.load(std::memory_order_relaxed))
            xbox_HostSleepNs(20000000ull);
    });
    for (int i = 0; i < 5; ++i)
        xbox_ThreadAcctKick(2000000ull);

    std::string text;
    for (int waited = 0; waited < 100; ++waited) {  // up to 10 s on a loaded machine
        xbox_HostSleepNs(100000000ull);
        text = capture_text(&cap);
        if (report_max(text, "nv2a exec", 0) >= 10 && report_max(text, "acct sleeper", 2) >= 300 &&
            kick_total(text) >= 5)
            break;
    }
    stop.store(1);
    busy.join();
    sleeper.join();
    capture_stop(&cap);

    // The checks come after capture_stop, so their failure messages reach the real output.
    EXPECT_NE(text.find("[THREADS] ms/s:"), std::string::npos) << text;
    EXPECT_GE(report_max(text, "nv2a exec", 0), 10) << text;
    // A thread that sleeps nearly all the time shows it as sleep, not as waits.
    EXPECT_GE(report_max(text, "acct sleeper", 2), 300) << text;
    EXPECT_LT(report_max(text, "acct sleeper", 1), 10) << text;
    EXPECT_EQ(kick_total(text), 5u) << text;
    EXPECT_NE(text.find("waited <= "), std::string::npos);
}

TEST(ThreadAcctOn, NamesAreKeptAndTheHookSeesThem)
{
    ASSERT_EQ(accounting_on(), 1);
    // Static, so the hook's lambda can use it without a capture and still convert to a plain
    // function pointer.
    static std::string hooked;
    g_xbox_thread_named = [](const char *name) { hooked = name; };
    std::string self, cut;
    std::thread t([&] {
        EXPECT_STREQ(xbox_ThreadAcctSelfName(), "unnamed");
        xbox_ThreadAcctName("nv2a flush ack");
        self = xbox_ThreadAcctSelfName();
        xbox_ThreadAcctName("a thread name that is longer than the slot holds");
        cut = xbox_ThreadAcctSelfName();
    });
    t.join();
    g_xbox_thread_named = nullptr;
    EXPECT_EQ(self, "nv2a flush ack");
    // The slot keeps 31 characters, ending in "longer th"; the hook below gets the full name.
    EXPECT_EQ(cut, std::string("a thread name that is longer than the slot holds").substr(0, 31));
    EXPECT_EQ(hooked, "a thread name that is longer than the slot holds");
}
