// Waitable objects of the platform layer: events, semaphores, mutexes, thread
// objects, timers, handles and the waits on them. This file is also built with
// ThreadSanitizer (tests/platform/tests.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/plat_sync.h"

namespace {

uint64_t mono_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
}

// Waits (up to 20 s) until n threads wait for the object.
bool await_waiters(plat_handle h, int n)
{
    const uint64_t limit = mono_ms() + 20000;
    while (plat_sync_waiters(h) != n) {
        if (mono_ms() > limit)
            return false;
        plat_sync_sleep(1, 0);
    }
    return true;
}

// Starts n threads that each wait once for h (timeout_ms) and keep the result.
struct waiter_group {
    std::vector<std::thread> threads;
    std::vector<uint32_t> results;
    void start(plat_handle h, int n, uint32_t timeout_ms)
    {
        results.assign(n, 0xDEAD);
        for (int i = 0; i < n; i++)
            threads.emplace_back([this, h, i, timeout_ms] { results[i] = plat_wait_one(h, timeout_ms, 0); });
    }
    void join()
    {
        for (auto &t : threads)
            t.join();
        threads.clear();
    }
    int count(uint32_t result) const
    {
        int n = 0;
        for (uint32_t r : results)
            n += r == result;
        return n;
    }
};

} // namespace

TEST(PlatSync, HandlesAreTaggedAndNeverReused)
{
    const int live = plat_sync_live_objects();
    const plat_handle e = plat_event_create(1, 0);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(e >> 48, PLAT_HANDLE_TAG);
    EXPECT_EQ(plat_sync_kind(e), PLAT_SYNC_EVENT);
    // No 32-bit word, zero- or sign-extended, names the object.
    EXPECT_EQ(plat_sync_kind(e & 0xFFFFFFFFull), PLAT_SYNC_NONE);
    EXPECT_EQ(plat_sync_kind((uint64_t)(int64_t)(int32_t)(uint32_t)e), PLAT_SYNC_NONE);
    EXPECT_EQ(plat_event_set(e & 0xFFFFFFFFull), 0);
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_INVALID_HANDLE);

    const plat_handle dup = plat_handle_duplicate(e, 0);
    ASSERT_NE(dup, 0u);
    EXPECT_NE(dup, e);
    EXPECT_EQ(plat_handle_close(e), 1);
    EXPECT_EQ(plat_handle_close(e), 0);  // already closed
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_INVALID_HANDLE);
    // The slot is reused by the next handle, but the old value stays dead.
    const plat_handle s = plat_semaphore_create(0, 1);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(s & 0xFFFF, e & 0xFFFF);
    EXPECT_NE(s, e);
    EXPECT_EQ(plat_sync_kind(e), PLAT_SYNC_NONE);
    EXPECT_EQ(plat_event_set(e), 0);
    // The duplicate still works; a handle of the wrong kind is refused.
    EXPECT_EQ(plat_event_set(dup), 1);
    EXPECT_EQ(plat_wait_one(dup, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_event_set(s), 0);
    EXPECT_EQ(plat_semaphore_release(dup, 1, nullptr), 0);
    // Duplicate with close-source.
    const plat_handle moved = plat_handle_duplicate(dup, 1);
    ASSERT_NE(moved, 0u);
    EXPECT_EQ(plat_sync_kind(dup), PLAT_SYNC_NONE);
    EXPECT_EQ(plat_sync_kind(moved), PLAT_SYNC_EVENT);
    EXPECT_EQ(plat_handle_close(moved), 1);
    EXPECT_EQ(plat_handle_close(s), 1);
    EXPECT_EQ(plat_sync_live_objects(), live);
}

TEST(PlatSync, BadWaitsFail)
{
    const plat_handle e = plat_event_create(1, 1);
    plat_handle many[65];
    for (auto &h : many)
        h = e;
    EXPECT_EQ(plat_wait_multiple(0, many, 0, 0, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat_wait_multiple(65, many, 0, 0, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(plat_wait_multiple(64, many, 0, 0, 0), PLAT_WAIT_OBJECT_0);  // the same object twice is fine for any
    EXPECT_EQ(plat_wait_multiple(2, many, 1, 0, 0), PLAT_WAIT_FAILED);     // ... but not for all
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_INVALID_PARAMETER);
    const plat_handle mixed[2] = {e, 0x12345678};
    EXPECT_EQ(plat_wait_multiple(2, mixed, 0, 0, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat_semaphore_create(2, 1), 0u);
    EXPECT_EQ(plat_semaphore_create(0, 0), 0u);
    EXPECT_EQ(plat_semaphore_create(-1, 4), 0u);
    plat_handle_close(e);
}

TEST(PlatSync, ManualAndAutoEvents)
{
    const plat_handle manual = plat_event_create(1, 0);
    const plat_handle autoe = plat_event_create(0, 0);
    EXPECT_EQ(plat_wait_one(manual, 0, 0), PLAT_WAIT_TIMEOUT);

    // A manual event releases every waiter and stays set.
    waiter_group g;
    g.start(manual, 4, 20000);
    ASSERT_TRUE(await_waiters(manual, 4));
    EXPECT_EQ(plat_event_set(manual), 1);
    g.join();
    EXPECT_EQ(g.count(PLAT_WAIT_OBJECT_0), 4);
    EXPECT_EQ(plat_wait_one(manual, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_event_reset(manual), 1);
    EXPECT_EQ(plat_wait_one(manual, 0, 0), PLAT_WAIT_TIMEOUT);

    // An auto event set with nobody waiting stays set for exactly one wait.
    EXPECT_EQ(plat_event_set(autoe), 1);
    EXPECT_EQ(plat_event_set(autoe), 1);
    EXPECT_EQ(plat_wait_one(autoe, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_wait_one(autoe, 0, 0), PLAT_WAIT_TIMEOUT);

    // With three waiters, each set releases exactly one.
    g.start(autoe, 3, 20000);
    ASSERT_TRUE(await_waiters(autoe, 3));
    EXPECT_EQ(plat_event_set(autoe), 1);
    ASSERT_TRUE(await_waiters(autoe, 2));
    EXPECT_EQ(plat_event_set(autoe), 1);
    ASSERT_TRUE(await_waiters(autoe, 1));
    EXPECT_EQ(plat_event_set(autoe), 1);
    g.join();
    EXPECT_EQ(g.count(PLAT_WAIT_OBJECT_0), 3);
    EXPECT_EQ(plat_wait_one(autoe, 0, 0), PLAT_WAIT_TIMEOUT);
    plat_handle_close(manual);
    plat_handle_close(autoe);
}

// A pulse releases exactly the waiters present at that moment and leaves the
// event reset: all of them for a manual event, one for an auto event.
TEST(PlatSync, PulseWakesExactlyTheWaitersPresent)
{
    const plat_handle manual = plat_event_create(1, 0);
    waiter_group g;
    g.start(manual, 5, 20000);
    ASSERT_TRUE(await_waiters(manual, 5));
    EXPECT_EQ(plat_event_pulse(manual), 1);
    EXPECT_EQ(plat_sync_waiters(manual), 0);  // released at the pulse, not when they run
    g.join();
    EXPECT_EQ(g.count(PLAT_WAIT_OBJECT_0), 5);
    // A waiter that comes after the pulse finds the event reset.
    EXPECT_EQ(plat_wait_one(manual, 50, 0), PLAT_WAIT_TIMEOUT);

    const plat_handle autoe = plat_event_create(0, 0);
    EXPECT_EQ(plat_event_pulse(autoe), 1);  // nobody waits: nothing is kept
    EXPECT_EQ(plat_wait_one(autoe, 0, 0), PLAT_WAIT_TIMEOUT);
    g.start(autoe, 3, 20000);
    ASSERT_TRUE(await_waiters(autoe, 3));
    EXPECT_EQ(plat_event_pulse(autoe), 1);
    EXPECT_EQ(plat_sync_waiters(autoe), 2);
    EXPECT_EQ(plat_event_pulse(autoe), 1);
    EXPECT_EQ(plat_sync_waiters(autoe), 1);
    EXPECT_EQ(plat_event_pulse(autoe), 1);
    g.join();
    EXPECT_EQ(g.count(PLAT_WAIT_OBJECT_0), 3);
    EXPECT_EQ(plat_wait_one(autoe, 0, 0), PLAT_WAIT_TIMEOUT);
    plat_handle_close(manual);
    plat_handle_close(autoe);
}

TEST(PlatSync, SemaphoreCountsAndLimit)
{
    const plat_handle s = plat_semaphore_create(1, 3);
    int32_t prev = -1;
    EXPECT_EQ(plat_semaphore_release(s, 2, &prev), 1);
    EXPECT_EQ(prev, 1);
    EXPECT_EQ(plat_semaphore_release(s, 1, &prev), 0);  // past the maximum: nothing changes
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(plat_semaphore_release(s, 0, nullptr), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(plat_wait_one(s, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_wait_one(s, 0, 0), PLAT_WAIT_TIMEOUT);

    waiter_group g;
    g.start(s, 4, 20000);
    ASSERT_TRUE(await_waiters(s, 4));
    EXPECT_EQ(plat_semaphore_release(s, 3, &prev), 1);
    EXPECT_EQ(prev, 0);
    ASSERT_TRUE(await_waiters(s, 1));
    EXPECT_EQ(plat_semaphore_release(s, 1, nullptr), 1);
    g.join();
    EXPECT_EQ(g.count(PLAT_WAIT_OBJECT_0), 4);
    EXPECT_EQ(plat_wait_one(s, 0, 0), PLAT_WAIT_TIMEOUT);
    plat_handle_close(s);
}

// A wait for all takes every object at once or none of them.
TEST(PlatSync, WaitAllTakesAllOrNone)
{
    const plat_handle ev = plat_event_create(0, 1);
    const plat_handle sem = plat_semaphore_create(0, 1);
    const plat_handle both[2] = {ev, sem};
    EXPECT_EQ(plat_wait_multiple(2, both, 1, 30, 0), PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(plat_sync_waiters(ev), 0);
    // The event was not taken by the wait that failed.
    EXPECT_EQ(plat_wait_one(ev, 0, 0), PLAT_WAIT_OBJECT_0);

    // While a wait for all is blocked on the semaphore, a wait for any takes the
    // event; the wait for all then needs the event again.
    uint32_t all_result = 0xDEAD;
    std::thread all([&] { all_result = plat_wait_multiple(2, both, 1, 20000, 0); });
    ASSERT_TRUE(await_waiters(sem, 1));
    EXPECT_EQ(plat_event_set(ev), 1);
    EXPECT_EQ(plat_wait_one(ev, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_semaphore_release(sem, 1, nullptr), 1);
    EXPECT_EQ(plat_sync_waiters(sem), 1);  // still waiting: the event is gone
    EXPECT_EQ(plat_wait_one(sem, 0, 0), PLAT_WAIT_OBJECT_0);  // the semaphore was left alone
    EXPECT_EQ(plat_semaphore_release(sem, 1, nullptr), 1);
    EXPECT_EQ(plat_event_set(ev), 1);
    all.join();
    EXPECT_EQ(all_result, PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_wait_one(ev, 0, 0), PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(plat_wait_one(sem, 0, 0), PLAT_WAIT_TIMEOUT);
    plat_handle_close(ev);
    plat_handle_close(sem);
}

// Threads that take two one-count semaphores at once compete with threads
// that take one of them; a lost or doubled token shows as a failed release.
TEST(PlatSync, WaitAllUnderContention)
{
    const plat_handle a = plat_semaphore_create(1, 1);
    const plat_handle b = plat_semaphore_create(1, 1);
    const plat_handle pair[2] = {a, b};
    std::atomic<int> in_a{0}, in_b{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 300; n++) {
                if (i % 2 == 0) {
                    if (plat_wait_multiple(2, pair, 1, 20000, 0) != PLAT_WAIT_OBJECT_0) {
                        errors++;
                        continue;
                    }
                    if (in_a.fetch_add(1) || in_b.fetch_add(1))
                        errors++;
                    in_a--;
                    in_b--;
                    if (!plat_semaphore_release(b, 1, nullptr) || !plat_semaphore_release(a, 1, nullptr))
                        errors++;
                } else {
                    const uint32_t r = plat_wait_multiple(2, pair, 0, 20000, 0);
                    if (r > 1) {
                        errors++;
                        continue;
                    }
                    std::atomic<int> &in = r == 0 ? in_a : in_b;
                    if (in.fetch_add(1))
                        errors++;
                    in--;
                    if (!plat_semaphore_release(pair[r], 1, nullptr))
                        errors++;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(plat_wait_multiple(2, pair, 1, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_wait_one(a, 0, 0), PLAT_WAIT_TIMEOUT);
    plat_handle_close(a);
    plat_handle_close(b);
}

// Closing handles while a thread waits: the wait goes on with the object, and
// the object is freed once the wait ends.
TEST(PlatSync, HandleClosedDuringWaitIsSafe)
{
    const int live = plat_sync_live_objects();
    const plat_handle ev = plat_event_create(1, 0);
    const plat_handle keep = plat_handle_duplicate(ev, 0);
    uint32_t r1 = 0xDEAD;
    std::thread t1([&] { r1 = plat_wait_one(ev, 20000, 0); });
    ASSERT_TRUE(await_waiters(keep, 1));
    EXPECT_EQ(plat_handle_close(ev), 1);
    EXPECT_EQ(plat_event_set(keep), 1);
    t1.join();
    EXPECT_EQ(r1, PLAT_WAIT_OBJECT_0);
    plat_handle_close(keep);
    EXPECT_EQ(plat_sync_live_objects(), live);

    // The last handle of one object goes while a wait for any holds it; the
    // other object ends the wait.
    const plat_handle gone = plat_event_create(0, 0);
    const plat_handle other = plat_event_create(0, 0);
    const plat_handle both[2] = {gone, other};
    uint32_t r2 = 0xDEAD;
    std::thread t2([&] { r2 = plat_wait_multiple(2, both, 0, 20000, 0); });
    ASSERT_TRUE(await_waiters(other, 1));
    EXPECT_EQ(plat_handle_close(gone), 1);
    EXPECT_EQ(plat_sync_live_objects(), live + 2);  // still held by the wait
    EXPECT_EQ(plat_event_set(other), 1);
    t2.join();
    EXPECT_EQ(r2, PLAT_WAIT_OBJECT_0 + 1);
    EXPECT_EQ(plat_sync_live_objects(), live + 1);

    // Every handle goes during a wait with a timeout: it times out normally.
    uint32_t r3 = 0xDEAD;
    std::thread t3([&] { r3 = plat_wait_one(other, 100, 0); });
    ASSERT_TRUE(await_waiters(other, 1));
    EXPECT_EQ(plat_handle_close(other), 1);
    t3.join();
    EXPECT_EQ(r3, PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(plat_sync_live_objects(), live);
}

TEST(PlatSync, RecursiveMutexAndOwnership)
{
    const plat_handle m = plat_mutex_create(1);
    EXPECT_EQ(plat_wait_one(m, 0, 0), PLAT_WAIT_OBJECT_0);  // the owner takes it again
    uint32_t other = 0xDEAD, release_other = 0xDEAD, err = 0;
    std::thread t([&] {
        other = plat_wait_one(m, 0, 0);
        release_other = (uint32_t)plat_mutex_release(m);
        err = plat_sync_last_error();
    });
    t.join();
    EXPECT_EQ(other, PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(release_other, 0u);
    EXPECT_EQ(err, PLAT_ERROR_NOT_OWNER);
    EXPECT_EQ(plat_mutex_release(m), 1);
    EXPECT_EQ(plat_mutex_release(m), 1);
    EXPECT_EQ(plat_mutex_release(m), 0);  // released as often as taken: no longer ours
    EXPECT_EQ(plat_sync_last_error(), PLAT_ERROR_NOT_OWNER);

    // Released to a waiter, which then owns it.
    EXPECT_EQ(plat_wait_one(m, 0, 0), PLAT_WAIT_OBJECT_0);
    uint32_t got = 0xDEAD;
    int released = 0;
    std::thread w([&] {
        got = plat_wait_one(m, 20000, 0);
        released = plat_mutex_release(m);
    });
    ASSERT_TRUE(await_waiters(m, 1));
    EXPECT_EQ(plat_mutex_release(m), 1);
    w.join();
    EXPECT_EQ(got, PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(released, 1);
    plat_handle_close(m);
}

namespace {

struct mutex_job {
    plat_handle m;
    int times;
    int use_exit;
};

int hold_and_end(void *p)
{
    const mutex_job *j = (const mutex_job *)p;
    for (int i = 0; i < j->times; i++)
        if (plat_wait_one(j->m, 0, 0) != PLAT_WAIT_OBJECT_0)
            return 1;
    if (j->use_exit)
        plat_sync_thread_exit(0x55);
    return 0x44;
}

} // namespace

// A mutex whose owner ended while holding it is abandoned: the next wait takes
// it and says so, once.
TEST(PlatSync, AbandonedMutexReportsAbandonment)
{
    for (int use_exit = 0; use_exit < 2; use_exit++) {
        SCOPED_TRACE(use_exit);
        const plat_handle m = plat_mutex_create(0);
        mutex_job job = {m, 2, use_exit};
        plat_handle th = 0;
        ASSERT_EQ(plat_sync_thread_start(&th, "abandon", 0, hold_and_end, &job), 1);
        EXPECT_EQ(plat_wait_one(th, 20000, 0), PLAT_WAIT_OBJECT_0);
        uint32_t code = 0;
        EXPECT_EQ(plat_sync_thread_exit_code(th, &code), 1);
        EXPECT_EQ(code, use_exit ? 0x55u : 0x44u);
        const plat_handle ev = plat_event_create(1, 0);
        const plat_handle list[2] = {ev, m};
        EXPECT_EQ(plat_wait_multiple(2, list, 0, 0, 0), PLAT_WAIT_ABANDONED_0 + 1);
        EXPECT_EQ(plat_mutex_release(m), 1);  // ours now, held once
        EXPECT_EQ(plat_mutex_release(m), 0);
        EXPECT_EQ(plat_wait_one(m, 0, 0), PLAT_WAIT_OBJECT_0);  // reported only once
        EXPECT_EQ(plat_mutex_release(m), 1);
        plat_handle_close(ev);
        plat_handle_close(th);
        plat_handle_close(m);
    }

    // A waiter blocked on the mutex gets it, abandoned, when the owner ends; in
    // a wait for all the result names the abandoned mutex.
    const plat_handle m = plat_mutex_create(0);
    const plat_handle ev = plat_event_create(1, 1);
    std::atomic<int> hold{1}, taken{0};
    std::thread owner([&] {
        taken.store(plat_wait_one(m, 0, 0) == PLAT_WAIT_OBJECT_0 ? 1 : 2);
        while (hold.load())
            plat_sync_sleep(1, 0);
    });
    while (!taken.load())
        plat_sync_sleep(1, 0);
    ASSERT_EQ(taken.load(), 1);
    const plat_handle list[2] = {ev, m};
    uint32_t r = 0xDEAD;
    std::thread waiter([&] { r = plat_wait_multiple(2, list, 1, 20000, 0); });
    ASSERT_TRUE(await_waiters(m, 1));
    hold.store(0);
    owner.join();
    waiter.join();
    EXPECT_EQ(r, PLAT_WAIT_ABANDONED_0 + 1);
    plat_handle_close(ev);
    plat_handle_close(m);
}

namespace {

int return_code(void *p) { return *(int *)p; }

int wait_for_release(void *p)
{
    return plat_wait_one(*(plat_handle *)p, 20000, 0) == PLAT_WAIT_OBJECT_0 ? 9 : 1;
}

} // namespace

TEST(PlatSync, ThreadObjectsSignalAtExitWithTheirCode)
{
    const plat_handle go = plat_event_create(1, 0);
    plat_handle th = 0;
    plat_handle arg = go;
    ASSERT_EQ(plat_sync_thread_start(&th, "sync-test", 0, wait_for_release, &arg), 1);
    EXPECT_EQ(plat_sync_kind(th), PLAT_SYNC_THREAD);
    uint32_t code = 0;
    EXPECT_EQ(plat_sync_thread_exit_code(th, &code), 1);
    EXPECT_EQ(code, PLAT_STILL_ACTIVE);
    EXPECT_EQ(plat_wait_one(th, 30, 0), PLAT_WAIT_TIMEOUT);
    // A duplicate taken before the end sees the end as well.
    const plat_handle dup = plat_handle_duplicate(th, 0);
    plat_event_set(go);
    EXPECT_EQ(plat_wait_one(th, 20000, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_wait_one(dup, 0, 0), PLAT_WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(plat_sync_thread_exit_code(dup, &code), 1);
    EXPECT_EQ(code, 9u);

    // A handle closed before the thread ends: the object lives on until then.
    int value = -3;
    plat_handle quick = 0;
    ASSERT_EQ(plat_sync_thread_start(&quick, "sync-quick", 0, return_code, &value), 1);
    EXPECT_EQ(plat_handle_close(quick), 1);

    // A thread this layer did not start gets its object on request; it is
    // signalled (exit code 0) when the thread ends.
    plat_handle adopted = 0;
    std::atomic<int> leave{0};
    std::thread t([&] {
        __atomic_store_n(&adopted, plat_sync_thread_self(), __ATOMIC_RELEASE);
        while (!leave.load())
            plat_sync_sleep(1, 0);
    });
    while (!__atomic_load_n(&adopted, __ATOMIC_ACQUIRE))
        plat_sync_sleep(1, 0);
    EXPECT_EQ(plat_wait_one(adopted, 0, 0), PLAT_WAIT_TIMEOUT);
    leave.store(1);
    t.join();
    EXPECT_EQ(plat_wait_one(adopted, 20000, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_sync_thread_exit_code(adopted, &code), 1);
    EXPECT_EQ(code, 0u);

    // The current-thread pseudo-handle gives a real handle to our own object.
    const plat_handle me = plat_handle_duplicate(PLAT_SYNC_CURRENT_THREAD, 0);
    EXPECT_EQ(plat_sync_kind(me), PLAT_SYNC_THREAD);
    EXPECT_EQ(plat_wait_one(me, 0, 0), PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(plat_sync_thread_exit_code(me, &code), 1);
    EXPECT_EQ(code, PLAT_STILL_ACTIVE);
    for (plat_handle h : {go, th, dup, adopted, me})
        plat_handle_close(h);
}

TEST(PlatSync, TimeoutsRunTheirTime)
{
    const plat_handle ev = plat_event_create(1, 0);
    uint64_t start = mono_ms();
    EXPECT_EQ(plat_wait_one(ev, 0, 0), PLAT_WAIT_TIMEOUT);
    EXPECT_LT(mono_ms() - start, 5000u);
    start = mono_ms();
    EXPECT_EQ(plat_wait_one(ev, 120, 0), PLAT_WAIT_TIMEOUT);
    EXPECT_GE(mono_ms() - start, 120u);
    start = mono_ms();
    EXPECT_EQ(plat_wait_multiple_ns(1, &ev, 0, 30000000ull, 0), PLAT_WAIT_TIMEOUT);
    EXPECT_GE(mono_ms() - start, 30u);
    start = mono_ms();
    EXPECT_EQ(plat_sync_sleep(40, 1), 0u);
    EXPECT_GE(mono_ms() - start, 40u);
    plat_handle_close(ev);
}

TEST(PlatSync, WaitableTimers)
{
    // A notification timer stays signalled once it fired; setting it again resets it.
    const plat_handle note = plat_timer_create(1);
    EXPECT_EQ(plat_sync_kind(note), PLAT_SYNC_TIMER);
    EXPECT_EQ(plat_wait_one(note, 0, 0), PLAT_WAIT_TIMEOUT);
    uint64_t start = mono_ms();
    EXPECT_EQ(plat_timer_set(note, 60000000ull, 0), 1);
    EXPECT_EQ(plat_wait_one(note, 20000, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_GE(mono_ms() - start, 60u);
    EXPECT_EQ(plat_wait_one(note, 0, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_timer_set(note, 10000000000ull, 0), 1);
    EXPECT_EQ(plat_wait_one(note, 0, 0), PLAT_WAIT_TIMEOUT);
    // Cancelled: it does not fire.
    EXPECT_EQ(plat_timer_cancel(note), 1);
    EXPECT_EQ(plat_wait_one(note, 80, 0), PLAT_WAIT_TIMEOUT);

    // A periodic synchronization timer releases one wait per period.
    const plat_handle sync = plat_timer_create(0);
    start = mono_ms();
    EXPECT_EQ(plat_timer_set(sync, 20000000ull, 20), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(plat_wait_one(sync, 20000, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_GE(mono_ms() - start, 60u);
    EXPECT_EQ(plat_timer_cancel(sync), 1);

    // A waiter asleep on a far timer is woken when the timer is brought forward.
    EXPECT_EQ(plat_timer_set(sync, 10000000000ull, 0), 1);
    uint32_t r = 0xDEAD;
    std::thread t([&] { r = plat_wait_one(sync, 20000, 0); });
    ASSERT_TRUE(await_waiters(sync, 1));
    start = mono_ms();
    EXPECT_EQ(plat_timer_set(sync, 10000000ull, 0), 1);
    t.join();
    EXPECT_EQ(r, PLAT_WAIT_OBJECT_0);
    EXPECT_LT(mono_ms() - start, 9000u);
    EXPECT_EQ(plat_wait_one(sync, 0, 0), PLAT_WAIT_TIMEOUT);  // taken by the waiter
    plat_handle_close(note);
    plat_handle_close(sync);
}

namespace {

struct apc_record {
    std::atomic<int> runs{0};
    std::atomic<uint64_t> thread_self{0};
};

void note_apc(void *p)
{
    apc_record *r = (apc_record *)p;
    r->thread_self.store((uint64_t)pthread_self());
    r->runs++;
}

} // namespace

// Queued APCs run on their thread at an alertable wait, which then answers
// PLAT_WAIT_IO_COMPLETION; other waits are not disturbed by them.
TEST(PlatSync, AlertableWaitsRunQueuedApcs)
{
    const plat_handle ev = plat_event_create(1, 0);
    plat_handle target = 0;
    std::atomic<uint64_t> target_self{0};
    std::atomic<int> stage{0};
    uint32_t results[4] = {0, 0, 0, 0};
    apc_record rec;
    auto until = [&stage](int n) {
        while (stage.load() != n)
            plat_sync_sleep(1, 0);
    };
    std::thread t([&] {
        target_self.store((uint64_t)pthread_self());
        __atomic_store_n(&target, plat_sync_thread_self(), __ATOMIC_RELEASE);
        results[0] = plat_wait_one(ev, 20000, 1);  // ended by the first APC
        stage.store(1);
        until(2);
        results[1] = plat_wait_one(ev, 100, 0);    // not alertable: the queued APC waits
        results[2] = plat_wait_one(ev, 0, 1);      // a poll, alertable: runs it
        stage.store(3);
        until(4);
        results[3] = plat_wait_one(ev, 0, 1);      // the object comes first, the APC stays queued
    });
    while (!__atomic_load_n(&target, __ATOMIC_ACQUIRE))
        plat_sync_sleep(1, 0);
    ASSERT_TRUE(await_waiters(ev, 1));
    ASSERT_EQ(plat_apc_queue(target, note_apc, &rec), 1);
    until(1);
    EXPECT_EQ(rec.runs.load(), 1);
    EXPECT_EQ(rec.thread_self.load(), target_self.load());
    ASSERT_EQ(plat_apc_queue(target, note_apc, &rec), 1);
    stage.store(2);
    until(3);
    EXPECT_EQ(rec.runs.load(), 2);
    plat_event_set(ev);
    ASSERT_EQ(plat_apc_queue(target, note_apc, &rec), 1);
    stage.store(4);
    t.join();
    EXPECT_EQ(results[0], PLAT_WAIT_IO_COMPLETION);
    EXPECT_EQ(results[1], PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(results[2], PLAT_WAIT_IO_COMPLETION);
    EXPECT_EQ(results[3], PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(rec.runs.load(), 2);  // the third was dropped when the thread ended
    EXPECT_EQ(plat_wait_one(target, 20000, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(plat_apc_queue(target, note_apc, &rec), 0);  // the thread has ended
    plat_handle_close(target);

    // On the calling thread: an alertable sleep runs what is queued at once.
    apc_record own;
    ASSERT_EQ(plat_apc_queue(PLAT_SYNC_CURRENT_THREAD, note_apc, &own), 1);
    const uint64_t start = mono_ms();
    EXPECT_EQ(plat_sync_sleep(PLAT_INFINITE, 1), PLAT_WAIT_IO_COMPLETION);
    EXPECT_LT(mono_ms() - start, 5000u);
    EXPECT_EQ(own.runs.load(), 1);
    EXPECT_EQ(plat_apc_queue(ev, note_apc, &own), 0);  // not a thread
    plat_handle_close(ev);
}
