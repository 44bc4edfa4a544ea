// Clocks, sleeps, the wake object and thread CPU watches of the platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <time.h>

#include "platform/plat_time.h"

static uint64_t system_now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void on_signal(int) {}

// Signals without SA_RESTART interrupt the sleeping thread over and over; the
// sleeps still last their full time.
TEST(PlatTime, InterruptedSleepsRunTheirFullTime)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    plat_wake wake;
    ASSERT_EQ(plat_wake_create(&wake), 1);
    std::atomic<int> done{0};
    uint64_t slept[2] = {};
    std::thread sleeper([&] {
        uint64_t start = system_now_ns();
        EXPECT_EQ(plat_time_sleep_ns(200000000ull), 1);
        slept[0] = system_now_ns() - start;
        start = system_now_ns();
        EXPECT_EQ(plat_wake_wait_ns(&wake, 200000000ull), 0);
        slept[1] = system_now_ns() - start;
        done.store(1);
    });
    pthread_t target = sleeper.native_handle();
    while (!done.load()) {
        pthread_kill(target, SIGUSR1);
        plat_time_sleep_ns(5000000ull);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    plat_wake_close(&wake);
    EXPECT_GE(slept[0], 200000000ull);
    EXPECT_GE(slept[1], 200000000ull);
}

TEST(PlatTime, MillisecondSleepAndHugeDeadlines)
{
    const uint64_t start = system_now_ns();
    plat_time_sleep_ms(15);
    EXPECT_GE(system_now_ns() - start, 15000000ull);

    // A time-out far beyond any clock value does not wrap into the past.
    plat_wake wake;
    ASSERT_EQ(plat_wake_create(&wake), 1);
    std::thread waker([&] {
        plat_time_sleep_ns(50000000ull);
        plat_wake_signal(&wake);
    });
    const uint64_t t0 = system_now_ns();
    EXPECT_EQ(plat_wake_wait_ns(&wake, UINT64_MAX), 1);
    EXPECT_GE(system_now_ns() - t0, 50000000ull);
    waker.join();
    plat_wake_close(&wake);
}

// Auto-reset: one signal releases one of two waiters; the other runs to its time-out.
TEST(PlatTime, OneSignalWakesOneWaiter)
{
    plat_wake wake;
    ASSERT_EQ(plat_wake_create(&wake), 1);
    std::atomic<int> woken{0}, timed_out{0};
    auto waiter = [&] {
        if (plat_wake_wait_ns(&wake, 1500000000ull) == 1)
            woken.fetch_add(1);
        else
            timed_out.fetch_add(1);
    };
    std::thread a(waiter), b(waiter);
    plat_time_sleep_ns(200000000ull);
    EXPECT_EQ(plat_wake_signal(&wake), 1);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
    // Nothing is left pending.
    EXPECT_EQ(plat_wake_wait_ns(&wake, 1000000ull), 0);
    plat_wake_close(&wake);
    EXPECT_EQ(plat_wake_signal(&wake), 0);
    EXPECT_EQ(plat_wake_wait_ns(&wake, 1000ull), -1);
}

// The wake's timer rings a waiter once its time has come; a setting taken
// back rings nobody, also when it had already rung while nobody waited; a new
// setting replaces the earlier one.
TEST(PlatTime, WakeTimerRingsOnceUnlessTakenBack)
{
    const uint64_t ms = 1000000ull;
    const struct {
        const char *name;
        uint64_t ring_after_ms;  // 0: no setting
        uint64_t idle_ms;        // nobody waits this long after the setting
        bool take_back;          // then the setting is taken back
        uint64_t wait_ms;
        int expect;
    } cases[] = {
        {"rings a waiter", 20, 0, false, 5000, 1},
        {"rings while nobody waits, kept", 5, 40, false, 1, 1},
        {"taken back before its time", 40, 0, true, 150, 0},
        {"taken back after it rang", 5, 40, true, 100, 0},
        {"no setting", 0, 0, false, 30, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plat_wake wake;
        ASSERT_EQ(plat_wake_ring_after_ns(&wake, ms), 0) << "no timer yet";
        ASSERT_EQ(plat_wake_create(&wake), 1);
        ASSERT_EQ(plat_wake_timer_create(&wake), 1);
        const uint64_t t0 = system_now_ns();
        if (c.ring_after_ms)
            ASSERT_EQ(plat_wake_ring_after_ns(&wake, c.ring_after_ms * ms), 1);
        if (c.idle_ms)
            plat_time_sleep_ns(c.idle_ms * ms);
        if (c.take_back)
            ASSERT_EQ(plat_wake_ring_after_ns(&wake, 0), 1);
        EXPECT_EQ(plat_wake_wait_ns(&wake, c.wait_ms * ms), c.expect);
        if (c.expect == 1)
            EXPECT_GE(system_now_ns() - t0, c.ring_after_ms * ms) << "not before its time";
        EXPECT_EQ(plat_wake_wait_ns(&wake, ms), 0) << "rings once";
        plat_wake_close(&wake);
        EXPECT_EQ(wake.timer, -1);
    }
    // A later setting replaces an earlier one; a signal still wakes at once.
    plat_wake wake;
    ASSERT_EQ(plat_wake_create(&wake), 1);
    ASSERT_EQ(plat_wake_timer_create(&wake), 1);
    ASSERT_EQ(plat_wake_ring_after_ns(&wake, 5 * ms), 1);
    ASSERT_EQ(plat_wake_ring_after_ns(&wake, 10000 * ms), 1);
    EXPECT_EQ(plat_wake_wait_ns(&wake, 100 * ms), 0);
    ASSERT_EQ(plat_wake_signal(&wake), 1);
    EXPECT_EQ(plat_wake_wait_ns(&wake, 5000 * ms), 1);
    plat_wake_close(&wake);
}

// Another thread's CPU time rises while it works and stays at its final value
// once it has ended.
TEST(PlatTime, CpuWatchOfAnotherThreadOutlivesIt)
{
    static plat_cpu_watch watch;
    std::atomic<int> started{0}, stop{0};
    std::thread worker([&] {
        ASSERT_EQ(plat_cpu_watch_start(&watch), 1);
        started.store(1);
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    while (!started.load())
        std::this_thread::yield();
    uint64_t first = 0, second = 0, after = 0;
    ASSERT_EQ(plat_cpu_watch_read(&watch, &first), 1);
    plat_time_sleep_ns(200000000ull);
    ASSERT_EQ(plat_cpu_watch_read(&watch, &second), 1);
    stop.store(1);
    worker.join();
    EXPECT_GT(second, first);
    ASSERT_EQ(plat_cpu_watch_read(&watch, &after), 1);
    EXPECT_GE(after, second);
    // Later threads (which may reuse the ended thread's id) do not move it.
    std::thread([] {
        const uint64_t until = plat_time_self_cpu_ns() + 50000000ull;
        while (plat_time_self_cpu_ns() < until) {
        }
    }).join();
    uint64_t later = 0;
    ASSERT_EQ(plat_cpu_watch_read(&watch, &later), 1);
    EXPECT_EQ(later, after);
}

TEST(PlatTime, PreciseSlackIsAccepted)
{
    EXPECT_EQ(plat_time_precise_slack(), 1);
}
