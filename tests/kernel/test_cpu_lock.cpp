// The guest CPU lock with real threads: off by default, its settings, the
// soft release that keeps a turn, hand-offs at yields and thread ends, the
// quantum's preemption request, a soft-released CPU taken by a waiter (a
// switch), the callback brackets, the report and trace lines, and a stress
// run in which never more than one thread is inside "guest code".
//
// This program uses nothing of the runtime but the lock and the platform's
// clock and thread ids, so that tests.cmake can build it once more under
// ThreadSanitizer from those sources alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/kernel_cpu_lock.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint32_t ORD_PLAIN = 1;      // an export that neither blocks nor yields
constexpr uint32_t ORD_DELAY = 99;     // KeDelayExecutionThread: may block
constexpr uint32_t ORD_YIELD = 238;    // NtYieldExecution
constexpr uint32_t ORD_TERMINATE = 258;

void set_lock(const char *lock, const char *quantum = nullptr, const char *trace = nullptr)
{
    if (lock)
        setenv("RECOMP_GUEST_LOCK", lock, 1);
    else
        unsetenv("RECOMP_GUEST_LOCK");
    if (quantum)
        setenv("RECOMP_GUEST_QUANTUM", quantum, 1);
    else
        unsetenv("RECOMP_GUEST_QUANTUM");
    if (trace)
        setenv("RECOMP_GUEST_CPU_TRACE", trace, 1);
    else
        unsetenv("RECOMP_GUEST_CPU_TRACE");
    xbox_GuestCpuReloadConfig();
}

guest_cpu_stats stats(int reset = 0)
{
    guest_cpu_stats s;
    xbox_GuestCpuStatsGet(&s, reset);
    return s;
}

// Polls cond for up to 5 s; true once it holds.
template <typename F> bool eventually(F cond)
{
    const uint64_t end = plat_time_now_ns() + 5000 * MS;
    while (!cond()) {
        if (plat_time_now_ns() > end)
            return false;
        plat_time_sleep_ns(200000);
    }
    return true;
}

// Standard error of the calling process while fn runs.
template <typename F> std::string capture_stderr(F fn)
{
    char path[] = "/tmp/cpu_lock_err_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return text;
}

class CpuLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_lock("1");
        stats(1);
    }
    void TearDown() override
    {
        xbox_GuestCpuPart();
        EXPECT_EQ(0, xbox_GuestCpuWaiting());
        set_lock(nullptr);
    }
};

} // namespace

TEST(CpuLockOff, EveryEntryPointDoesNothingUnlessTheSwitchStartsWith1)
{
    struct row {
        const char *value;
        int on;
    } rows[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"yes", 0}, {"1", 1}, {"10", 1}};
    for (const row &r : rows) {
        set_lock(r.value);
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        EXPECT_EQ(r.on, xbox_GuestCpuOn());
        xbox_GuestCpuJoin();
        EXPECT_EQ(1, xbox_GuestCpuIsGuestThread());
        EXPECT_EQ(r.on, xbox_GuestCpuHeld());
        if (!r.on) {
            EXPECT_EQ(0, xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN));
            xbox_GuestCpuAcquire();
            EXPECT_EQ(0, xbox_GuestCpuHeld());
            EXPECT_EQ(0, xbox_GuestCpuEnterCallback());
            EXPECT_EQ(0, xbox_GuestCpuWaiting());
            EXPECT_EQ(0u, xbox_GuestCpuOwner());
        }
        xbox_GuestCpuPart();
        EXPECT_EQ(0, xbox_GuestCpuIsGuestThread());
        EXPECT_EQ(0, xbox_GuestCpuHeld());
    }
    set_lock(nullptr);
}

TEST(CpuLockConfig, QuantumAndTraceAreMillisecondsInDecimalHexOrOctal)
{
    struct row {
        const char *quantum;
        uint64_t quantum_ms;
        const char *trace;
        uint64_t trace_ms;
    } rows[] = {
        {nullptr, 4, nullptr, 0}, {"", 4, "", 1},   {"0x10", 16, "3", 3}, {"-5", 4, "0x2", 2},
        {"010", 8, "010", 8},     {"0", 0, "0", 0}, {"7", 7, nullptr, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.quantum ? r.quantum : "(unset)") + " / " + (r.trace ? r.trace : "(unset)"));
        const std::string line = capture_stderr([&] { set_lock("1", r.quantum, r.trace); });
        uint64_t quantum = 1, trace = 1;
        xbox_GuestCpuConfigGet(&quantum, &trace);
        EXPECT_EQ(r.quantum_ms * MS, quantum);
        EXPECT_EQ(r.trace_ms * MS, trace);
        EXPECT_EQ("  [KERNEL] guest CPU lock on: one guest thread runs guest code at a time, " +
                      std::to_string(r.quantum_ms) + " ms quantum\n",
                  line);
    }
    EXPECT_EQ("", capture_stderr([] { set_lock("0"); }));
    set_lock(nullptr);
}

TEST_F(CpuLock, ASoftReleaseKeepsTheTurnAndCountsNoSwitch)
{
    xbox_GuestCpuJoin();
    ASSERT_EQ(1, xbox_GuestCpuHeld());
    EXPECT_EQ((uint32_t)plat_thread_current_id(), xbox_GuestCpuOwner());
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(1, xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, i % 2 ? ORD_PLAIN : ORD_DELAY));
        EXPECT_EQ(0, xbox_GuestCpuHeld());
        EXPECT_EQ(0u, xbox_GuestCpuOwner());
        xbox_GuestCpuAcquire();
        EXPECT_EQ(1, xbox_GuestCpuHeld());
    }
    guest_cpu_stats s = stats();
    EXPECT_EQ(10u, s.releases);
    EXPECT_EQ(0u, s.turns) << "the turn is still open";
    EXPECT_EQ(0u, s.switches);
    EXPECT_EQ(0u, s.waits);
    xbox_GuestCpuPart();
    s = stats();
    EXPECT_EQ(1u, s.turns);
    EXPECT_EQ((uint32_t)GUEST_CPU_THREAD_END, s.max_turn_kind);
    EXPECT_EQ(0u, s.max_turn_where);
}

TEST_F(CpuLock, YieldAndThreadEndHandTheTurnToTheWaiter)
{
    xbox_GuestCpuJoin();
    std::atomic<int> step{0};
    std::thread waiter([&] {
        xbox_GuestCpuJoin();  // waits for its ticket
        step = 1;
        xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_TERMINATE);  // hands off as "thread end"
        xbox_GuestCpuPart();
    });
    ASSERT_TRUE(eventually([] { return xbox_GuestCpuWaiting() == 1; }));
    // A yield hands off: the holder's urgent re-acquisition cannot pass the granted waiter.
    ASSERT_EQ(1, xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_YIELD));
    xbox_GuestCpuAcquire();
    EXPECT_EQ(1, step.load()) << "the waiter ran before the yielding thread got the CPU back";
    waiter.join();
    EXPECT_EQ(1, xbox_GuestCpuHeld());
    const guest_cpu_stats s = stats();
    EXPECT_EQ(2u, s.turns) << "the yielder's turn and the waiter's";
    EXPECT_GE(s.waits, 1u);
}

TEST_F(CpuLock, AWaiterAfterAQuantumAsksTheHolderToHandOff)
{
    set_lock("1", "4");
    xbox_GuestCpuJoin();
    g_xbox_guest_cpu_preempt = 0;
    std::atomic<int> got{0};
    std::thread waiter([&] {
        xbox_GuestCpuJoin();
        got = 1;
        xbox_GuestCpuPart();
    });
    ASSERT_TRUE(eventually([] { return g_xbox_guest_cpu_preempt.load() == 1; }))
        << "a waiter that waited a quantum sets the preemption request";
    EXPECT_EQ(0, got.load());
    // The next kernel call that finds a waiter hands off.
    ASSERT_EQ(1, xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN));
    EXPECT_EQ(0, g_xbox_guest_cpu_preempt.load()) << "a hand-off clears the request";
    xbox_GuestCpuAcquire();
    EXPECT_EQ(1, got.load());
    waiter.join();
}

TEST_F(CpuLock, ACpuFreedBySoftReleaseGoesToAWaiterAndTheTurnEndsAsASwitch)
{
    set_lock("1", "1000");  // no quantum preemption in this case
    xbox_GuestCpuJoin();
    std::atomic<int> phase{0};
    std::thread waiter([&] {
        xbox_GuestCpuJoin();
        phase = 1;  // it took the CPU while the holder was in its kernel call
        while (g_xbox_guest_cpu_preempt.load() == 0)
            plat_time_sleep_ns(100000);
        xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN);  // the request makes this a hand-off
        xbox_GuestCpuPart();
    });
    ASSERT_TRUE(eventually([] { return xbox_GuestCpuWaiting() == 1; }));
    ASSERT_EQ(1, xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN));  // soft, no wake
    ASSERT_TRUE(eventually([&] { return phase.load() == 1; })) << "the waiter's 2 ms look finds the CPU free";
    xbox_GuestCpuAcquire();  // a ticket; the urgent request is set at once
    EXPECT_EQ(1, xbox_GuestCpuHeld());
    waiter.join();
    const guest_cpu_stats s = stats();
    EXPECT_EQ(1u, s.switches);
    EXPECT_GE(s.waits, 2u);
}

TEST_F(CpuLock, CallbacksTakeTheCpuOnlyForGuestThreadsWithoutIt)
{
    EXPECT_EQ(0, xbox_GuestCpuEnterCallback()) << "not a guest thread";
    xbox_GuestCpuJoin();
    EXPECT_EQ(0, xbox_GuestCpuEnterCallback()) << "already held";
    ASSERT_EQ(1, xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN));
    const int took = xbox_GuestCpuEnterCallback();
    EXPECT_EQ(1, took);
    EXPECT_EQ(1, xbox_GuestCpuHeld());
    const uint32_t releases = stats().releases;
    xbox_GuestCpuLeaveCallback(took);
    EXPECT_EQ(0, xbox_GuestCpuHeld());
    EXPECT_EQ(releases + 1, stats().releases) << "leaving is a soft release";
    xbox_GuestCpuBlocked();  // free, nobody waits: nothing to do
    xbox_GuestCpuAcquire();
    EXPECT_EQ(1, xbox_GuestCpuHeld());
    xbox_GuestCpuPreempt(0x00011234);  // nobody waits: only clears the request
    EXPECT_EQ(1, xbox_GuestCpuHeld());
    EXPECT_EQ(0u, stats().preempts);
}

TEST_F(CpuLock, TheReportPrintsOnlyAPeriodWithTurnsAndTheTraceLongTurns)
{
    EXPECT_EQ("", capture_stderr([] { xbox_GuestCpuReport(); }));
    capture_stderr([] { set_lock("1", nullptr, ""); });  // trace turns of 1 ms and more
    xbox_GuestCpuJoin();
    plat_time_sleep_ns(3 * MS);
    const std::string trace = capture_stderr([] { xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_YIELD); });
    xbox_GuestCpuAcquire();
    const std::string tid = std::to_string(plat_thread_current_id());
    EXPECT_NE(std::string::npos, trace.find("  [GUEST] cpu held ")) << trace;
    EXPECT_NE(std::string::npos, trace.find(" ms by tid " + tid + ", released at ordinal 238\n")) << trace;
    xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_PLAIN);
    xbox_GuestCpuAcquire();
    const std::string report = capture_stderr([] { xbox_GuestCpuReport(); });
    EXPECT_EQ(0u, report.find("  [GUEST] cpu: turns 1 (preempts 0), kernel calls 1 of which switched 0, waits 0; "
                              "longest turn "))
        << report;
    EXPECT_NE(std::string::npos, report.find(" ms (ordinal 238), longest wait 0.00 ms\n")) << report;
    const guest_cpu_stats after = stats();
    EXPECT_EQ(0u, after.turns) << "the report read and zeroed the statistics";
    EXPECT_EQ(0u, after.releases);
    EXPECT_EQ(0u, after.max_turn_us);
}

TEST(CpuLockText, PlacesOfRelease)
{
    struct row {
        int kind;
        uint32_t where;
        const char *text;
    } rows[] = {{GUEST_CPU_AT_ORDINAL, 99, "ordinal 99"},
                {GUEST_CPU_CALLBACK_END, 0, "callback end"},
                {GUEST_CPU_BACK_EDGE, 0x00011A2B, "back edge 0x00011A2B"},
                {GUEST_CPU_THREAD_END, 258, "thread end"},
                {7, 1, "?"}};
    for (const row &r : rows) {
        char text[48];
        xbox_GuestCpuPlaceText(r.kind, r.where, text, sizeof text);
        EXPECT_STREQ(r.text, text);
    }
}

// Many threads run "guest code" between kernel calls; the lock lets exactly
// one in at a time. The counters are plain words, as guest memory is: a
// second thread inside would show in `inside` (and, under ThreadSanitizer,
// as a data race).
TEST_F(CpuLock, NeverMoreThanOneThreadInsideGuestCode)
{
    set_lock("1", "0");  // quantum 0: hand off at every kernel call that finds a waiter
    constexpr int THREADS = 4, ROUNDS = 2000;
    int inside = 0, most = 0, finished = 0;
    long total = 0;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < THREADS)
                plat_thread_yield();
            xbox_GuestCpuJoin();
            // Its rounds, then kernel calls until every thread has done its rounds, so that
            // all of them are inside the loop together even on a loaded machine.
            for (int r = 0; r < ROUNDS || finished < THREADS; r++) {
                if (r == ROUNDS)
                    finished++;
                if (r >= ROUNDS) {
                    if (xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ORD_YIELD))
                        xbox_GuestCpuAcquire();
                    continue;
                }
                inside++;
                if (inside > most)
                    most = inside;
                total++;
                for (int spin = 0; spin < 50; spin++)
                    __asm__ __volatile__("" ::: "memory");
                inside--;
                const uint32_t ordinal = (r + t) % 3 == 0 ? ORD_YIELD : (r + t) % 3 == 1 ? ORD_DELAY : ORD_PLAIN;
                if (xbox_GuestCpuRelease(GUEST_CPU_AT_ORDINAL, ordinal))
                    xbox_GuestCpuAcquire();
            }
            xbox_GuestCpuPart();
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(1, most);
    EXPECT_EQ((long)THREADS * ROUNDS, total);
    const guest_cpu_stats s = stats();
    EXPECT_GT(s.waits, 0u) << "the threads did take turns";
}
