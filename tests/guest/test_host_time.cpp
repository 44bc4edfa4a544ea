// Host clock and sleeps, measured against the system's monotonic clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "guest/host_time.h"
#include "support/xbe_tool.h"

static uint64_t system_now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Takes a wake left pending by an earlier test, so that sleeps start clean.
static void drain_wake(void)
{
    xbox_HostTimerSleepNs(1);
}

TEST(HostClock, IsTheMonotonicClockInNanoseconds)
{
    uint64_t prev = xbox_HostNowNs();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t before = system_now_ns();
        const uint64_t now = xbox_HostNowNs();
        const uint64_t after = system_now_ns();
        ASSERT_LE(before, now);
        ASSERT_LE(now, after);
        ASSERT_LE(prev, now);
        prev = now;
    }
}

TEST(HostClock, SleepsLastAtLeastTheAskedTime)
{
    for (uint64_t ns : {1ull, 50000ull, 1000000ull, 20000000ull}) {
        const uint64_t start = system_now_ns();
        xbox_HostSleepNs(ns);
        EXPECT_GE(system_now_ns() - start, ns) << "sleep of " << ns << " ns";
    }
    const uint64_t start = system_now_ns();
    xbox_HostSleepNs(0);
    EXPECT_LT(system_now_ns() - start, 1000000000ull);
}

TEST(HostClock, TimerSleepRunsItsTimeWithoutAWake)
{
    drain_wake();
    for (uint64_t ns : {100000ull, 15000000ull}) {
        const uint64_t start = system_now_ns();
        xbox_HostTimerSleepNs(ns);
        EXPECT_GE(system_now_ns() - start, ns);
    }
}

// A wake given while nobody sleeps ends the next timer sleep at once, and only
// that one: several wakes count as one.
TEST(HostClock, PendingWakeEndsTheNextTimerSleepOnly)
{
    drain_wake();
    EXPECT_EQ(xbox_HostTimerWake(), 1);
    EXPECT_EQ(xbox_HostTimerWake(), 1);
    uint64_t start = system_now_ns();
    xbox_HostTimerSleepNs(20000000000ull);  // 20 s unless woken
    EXPECT_LT(system_now_ns() - start, 10000000000ull);

    start = system_now_ns();
    xbox_HostTimerSleepNs(30000000ull);
    EXPECT_GE(system_now_ns() - start, 30000000ull);
}

TEST(HostClock, WakeFromAnotherThreadCutsALongTimerSleepShort)
{
    drain_wake();
    std::atomic<int> sleeping{0};
    std::thread waker([&] {
        while (!sleeping.load())
            std::this_thread::yield();
        xbox_HostSleepNs(100000000ull);  // let the sleep begin
        xbox_HostTimerWake();
    });
    const uint64_t start = system_now_ns();
    sleeping.store(1);
    xbox_HostTimerSleepNs(30000000000ull);  // 30 s unless woken
    const uint64_t slept = system_now_ns() - start;
    waker.join();
    EXPECT_GE(slept, 100000000ull);
    EXPECT_LT(slept, 15000000000ull);
}

static int thread_count(void)
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// The timer thread's start hook and the stall watcher's stack dump do nothing
// on this platform: they write nothing, start no thread, and leave a wake
// posted before them for the timer sleep it was meant for.
TEST(HostClock, HooksWriteNothingAndLeaveTheTimerWake)
{
    drain_wake();
    const int threads = thread_count();
    ASSERT_EQ(xbox_HostTimerWake(), 1);
    stderr_capture_begin();
    fflush(stdout);
    const int saved_out = dup(1);
    dup2(2, 1);  // standard output into the same capture
    xbox_HostTimerThreadInit();
    xbox_host_stacks_dump();
    fflush(stdout);
    dup2(saved_out, 1);
    close(saved_out);
    const std::string written = stderr_capture_end();
    EXPECT_EQ(written, "");
    EXPECT_EQ(thread_count(), threads);
    const uint64_t start = system_now_ns();
    xbox_HostTimerSleepNs(20000000000ull);  // 20 s unless the wake is still there
    EXPECT_LT(system_now_ns() - start, 10000000000ull);
}
