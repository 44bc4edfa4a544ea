// Guest threads handing work to each other through the kernel's dispatcher
// objects, every call made through the stand-in image's import slots. Each
// guest thread is a host thread with its own guest registers and guest stack.
// Every wait has a timeout, so a lost wake-up fails the case instead of
// hanging it. The same cases run again under ThreadSanitizer (tests.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernel/kernel_sync.h"
#include "sync_calls.h"

namespace {

class SyncThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sync_test_boot())
            GTEST_SKIP() << "stand-in image not built";
        s = sync_scratch_alloc();
    }
    void TearDown() override
    {
        for (uint32_t va : objects) {
            ke_shadow_release_range(va, 16);
            xbox_HeapFree(va);
        }
        for (uint32_t t : tokens)
            kernel_call(ORD_NtClose, {t});
    }
    uint32_t object(void)
    {
        const uint32_t va = xbox_HeapAlloc(16, 16);
        objects.push_back(va);
        return va;
    }
    uint32_t ke_event(uint32_t type, uint32_t state)
    {
        const uint32_t va = object();
        kernel_call(ORD_KeInitializeEvent, {va, type, state});
        return va;
    }
    uint32_t ke_semaphore(uint32_t count, uint32_t limit)
    {
        const uint32_t va = object();
        kernel_call(ORD_KeInitializeSemaphore, {va, count, limit});
        return va;
    }
    uint32_t ke_mutant(void)
    {
        const uint32_t va = object();
        kernel_call(ORD_KeInitializeMutant, {va, 0});
        return va;
    }
    // An event the title built itself: its own header, no initialiser.
    uint32_t title_event(uint32_t type)
    {
        const uint32_t va = object();
        sg_wr32(va, 0x00040000u | type);
        sg_wr32(va + 4, 0);
        return va;
    }
    sync_scratch s{};
    std::vector<uint32_t> objects, tokens;
};

enum : uint32_t { RING = 8, WAIT_MS = 10000 };

// A bounded ring in guest memory between a producer and a consumer thread:
// "space" and "items" counts, a done event at the end. Odd items are waited
// for with 1 ms timeouts in a loop, so timed-out waits mix with taken ones.
struct ring_counts {
    std::atomic<uint32_t> errors{0}, timeouts{0}, sum{0};
};

} // namespace

TEST_F(SyncThreads, HandOffThroughKeSemaphoresAndEvents)
{
    const uint32_t n = 3000;
    const uint32_t ring = xbox_HeapAlloc(4 * RING, 16);
    const uint32_t items = ke_semaphore(0, RING), space = ke_semaphore(RING, RING), done = ke_event(1, 0);
    ring_counts c;
    guest_test_thread consumer = guest_thread_start([&](sync_scratch ws) {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t st;
            while ((st = ke_wait(items, ws.ms(i & 1 ? 1 : (int64_t)WAIT_MS))) == KSTATUS_TIMEOUT && (i & 1))
                c.timeouts++;
            if (st != 0 || sg_rd32(ring + 4 * (i % RING)) != i + 1)
                c.errors++;
            c.sum += sg_rd32(ring + 4 * (i % RING));
            kernel_call(ORD_KeReleaseSemaphore, {space, 1, 1, 0});
        }
        kernel_call(ORD_KeSetEvent, {done, 1, 0});
    });
    guest_test_thread producer = guest_thread_start([&](sync_scratch ws) {
        for (uint32_t i = 0; i < n; i++) {
            if (ke_wait(space, ws.ms(WAIT_MS)) != 0)
                c.errors++;
            sg_wr32(ring + 4 * (i % RING), i + 1);
            kernel_call(ORD_KeReleaseSemaphore, {items, 1, 1, 0});
        }
        if (ke_wait(done, ws.ms(WAIT_MS)) != 0)
            c.errors++;
    });
    guest_thread_join(&producer);
    guest_thread_join(&consumer);
    EXPECT_EQ(c.errors.load(), 0u);
    EXPECT_EQ(c.sum.load(), n * (n + 1) / 2);
    EXPECT_EQ(ke_wait(items, s.timeout(0)), KSTATUS_TIMEOUT) << "nothing left over";
    xbox_HeapFree(ring);
}

TEST_F(SyncThreads, HandOffThroughNtTokens)
{
    const uint32_t n = 2000;
    const uint32_t ring = xbox_HeapAlloc(4 * RING, 16);
    ASSERT_EQ(kernel_call(ORD_NtCreateSemaphore, {s.out(0), 0, 0, RING}), 0u);
    ASSERT_EQ(kernel_call(ORD_NtCreateSemaphore, {s.out(1), 0, RING, RING}), 0u);
    ASSERT_EQ(kernel_call(ORD_NtCreateEvent, {s.out(2), 0, 1, 0}), 0u);
    const uint32_t items = s.rd(0), space = s.rd(1), done = s.rd(2);
    tokens = {items, space, done};
    ring_counts c;
    guest_test_thread consumer = guest_thread_start([&](sync_scratch ws) {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t st;
            while ((st = kernel_call(ORD_NtWaitForSingleObjectEx, {items, 1, 0, ws.ms(i & 1 ? 1 : (int64_t)WAIT_MS)})) ==
                       KSTATUS_TIMEOUT &&
                   (i & 1))
                c.timeouts++;
            if (st != 0 || sg_rd32(ring + 4 * (i % RING)) != i + 1)
                c.errors++;
            c.sum += sg_rd32(ring + 4 * (i % RING));
            if (kernel_call(ORD_NtReleaseSemaphore, {space, 1, 0}) != 0)
                c.errors++;
        }
        if (kernel_call(ORD_NtSetEvent, {done, 0}) != 0)
            c.errors++;
    });
    guest_test_thread producer = guest_thread_start([&](sync_scratch ws) {
        for (uint32_t i = 0; i < n; i++) {
            if (kernel_call(ORD_NtWaitForSingleObject, {space, 0, ws.ms(WAIT_MS)}) != 0)
                c.errors++;
            sg_wr32(ring + 4 * (i % RING), i + 1);
            if (kernel_call(ORD_NtReleaseSemaphore, {items, 1, ws.out(0)}) != 0)
                c.errors++;
        }
        if (kernel_call(ORD_NtWaitForSingleObject, {done, 0, ws.ms(WAIT_MS)}) != 0)
            c.errors++;
    });
    guest_thread_join(&producer);
    guest_thread_join(&consumer);
    EXPECT_EQ(c.errors.load(), 0u);
    EXPECT_EQ(c.sum.load(), n * (n + 1) / 2);
    xbox_HeapFree(ring);
}

// Work handed over with an event that the title built itself: two producers
// add work and set the event, one consumer waits for it and takes all the work
// there is. The guest signal state and the host event must never disagree in
// a way that loses a set: a wait that times out with work pending is a lost
// wake-up. Then a ping-pong of two such events.
TEST_F(SyncThreads, TitleBuiltEventsLoseNoWake)
{
    const uint32_t per_producer = 3000;
    const uint32_t work = title_event(1);
    std::atomic<uint32_t> pending{0}, taken{0}, lost{0};
    std::vector<guest_test_thread> producers;
    for (int k = 0; k < 2; k++)
        producers.push_back(guest_thread_start([&](sync_scratch) {
            for (uint32_t i = 0; i < per_producer; i++) {
                pending++;
                kernel_call(ORD_KeSetEvent, {work, 1, 0});
                if (i % 4 == 0)
                    std::this_thread::yield();
            }
        }));
    guest_test_thread consumer = guest_thread_start([&](sync_scratch ws) {
        while (taken.load() < 2 * per_producer) {
            if (ke_wait(work, ws.ms(2000)) == KSTATUS_TIMEOUT && pending.load() > 0)
                lost++;
            taken += pending.exchange(0);
        }
    });
    for (guest_test_thread &p : producers)
        guest_thread_join(&p);
    guest_thread_join(&consumer);
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(taken.load(), 2 * per_producer);

    const uint32_t n = 2000;
    const uint32_t ping = title_event(1), pong = title_event(1);
    std::atomic<uint32_t> errors{0};
    guest_test_thread b = guest_thread_start([&](sync_scratch ws) {
        for (uint32_t i = 0; i < n; i++) {
            if (ke_wait(ping, ws.ms(WAIT_MS)) != 0)
                errors++;
            kernel_call(ORD_KeSetEvent, {pong, 1, 0});
        }
    });
    guest_test_thread a = guest_thread_start([&](sync_scratch ws) {
        for (uint32_t i = 0; i < n; i++) {
            kernel_call(ORD_KeSetEvent, {ping, 1, 0});
            if (ke_wait(pong, ws.ms(WAIT_MS)) != 0)
                errors++;
        }
    });
    guest_thread_join(&a);
    guest_thread_join(&b);
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(sg_rd32(ping + 4), 0u);
    EXPECT_EQ(sg_rd32(pong + 4), 0u);
}

// One set of a title-built synchronization event releases one waiter: a
// guest thread blocked on it, or a poll that comes right after the set, never
// both (the set leaves the guest word at 1 until the released waiter clears it).
TEST_F(SyncThreads, TitleBuiltSynchronizationEventReleasesOneWaiterPerSet)
{
    const uint32_t rounds = 300;
    const uint32_t ev = title_event(1);
    kernel_call(ORD_KeResetEvent, {ev});  // makes its host event
    const plat_handle h = ke_shadow_lookup(ev);
    ASSERT_NE(h, 0u);
    std::atomic<int> stop{0};
    std::atomic<uint32_t> by_waiter{0}, by_poll{0}, stuck{0};
    guest_test_thread waiter = guest_thread_start([&](sync_scratch ws) {
        while (!stop.load())
            if (ke_wait(ev, ws.ms(50)) == 0)
                by_waiter++;
    });
    for (uint32_t r = 0; r < rounds && !stuck.load(); r++) {
        for (int spin = 0; plat_sync_waiters(h) < 1; spin++)
            std::this_thread::yield();
        kernel_call(ORD_KeSetEvent, {ev, 1, 0});
        if (ke_wait(ev, s.timeout(0)) == 0)
            by_poll++;
        // Each set is taken once before the next round.
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (by_waiter.load() + by_poll.load() < r + 1) {
            timespec t1;
            clock_gettime(CLOCK_MONOTONIC, &t1);
            if (t1.tv_sec - t0.tv_sec > 10) {
                stuck++;
                break;
            }
            std::this_thread::yield();
        }
    }
    stop = 1;
    guest_thread_join(&waiter);
    EXPECT_EQ(stuck.load(), 0u) << "a set was lost";
    EXPECT_EQ(by_waiter.load() + by_poll.load(), rounds) << "waiter " << by_waiter.load() << ", polls " << by_poll.load();
    EXPECT_GT(by_waiter.load(), 0u);
}

// Two counts taken by waits for both at once and by waits for one: every
// count released is taken exactly once or still there at the end, however
// the waits interleave and time out.
TEST_F(SyncThreads, WaitAllTakesEveryObjectOrNone)
{
    const uint32_t rounds = 4000;
    const uint32_t a = ke_semaphore(0, 0x7FFFFFFF), b = ke_semaphore(0, 0x7FFFFFFF);
    const uint32_t pair = xbox_HeapAlloc(8, 4);
    sg_wr32(pair, a);
    sg_wr32(pair + 4, b);
    std::atomic<int> stop{0};
    std::atomic<uint32_t> both{0}, only_a{0}, only_b{0}, errors{0};
    std::vector<guest_test_thread> threads;
    for (int k = 0; k < 2; k++)
        threads.push_back(guest_thread_start([&](sync_scratch ws) {
            while (!stop.load()) {
                const uint32_t st = ke_wait_multiple(2, pair, 0, ws.ms(1));
                if (st == 0)
                    both++;
                else if (st != KSTATUS_TIMEOUT)
                    errors++;
            }
        }));
    for (uint32_t which : {a, b})
        threads.push_back(guest_thread_start([&, which](sync_scratch ws) {
            while (!stop.load()) {
                const uint32_t st = ke_wait(which, ws.ms(1));
                if (st == 0)
                    (which == a ? only_a : only_b)++;
                else if (st != KSTATUS_TIMEOUT)
                    errors++;
            }
        }));
    guest_test_thread producer = guest_thread_start([&](sync_scratch) {
        for (uint32_t i = 0; i < rounds; i++) {
            kernel_call(ORD_KeReleaseSemaphore, {a, 1, 1, 0});
            if (i % 3)
                std::this_thread::yield();
            kernel_call(ORD_KeReleaseSemaphore, {b, 1, 1, 0});
        }
    });
    guest_thread_join(&producer);
    stop = 1;
    for (guest_test_thread &t : threads)
        guest_thread_join(&t);
    uint32_t left_a = 0, left_b = 0;
    while (ke_wait(a, s.timeout(0)) == 0)
        left_a++;
    while (ke_wait(b, s.timeout(0)) == 0)
        left_b++;
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(both + only_a + left_a, rounds);
    EXPECT_EQ(both + only_b + left_b, rounds);

    // The waits for both, forced rather than hoped for: one count alone is
    // never taken by a wait for both, and the second release completes a
    // blocked wait for both, which takes one of each.
    kernel_call(ORD_KeReleaseSemaphore, {a, 1, 1, 0});
    EXPECT_EQ(KSTATUS_TIMEOUT, ke_wait_multiple(2, pair, 0, s.timeout(0)));
    std::atomic<uint32_t> forced{~0u};
    guest_test_thread waiter = guest_thread_start(
        [&](sync_scratch ws) { forced = ke_wait_multiple(2, pair, 0, ws.ms(WAIT_MS)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(~0u, forced.load()) << "a wait for both returned with one count";
    kernel_call(ORD_KeReleaseSemaphore, {b, 1, 1, 0});
    guest_thread_join(&waiter);
    EXPECT_EQ(0u, forced.load());
    EXPECT_EQ(KSTATUS_TIMEOUT, ke_wait(a, s.timeout(0))) << "took a";
    EXPECT_EQ(KSTATUS_TIMEOUT, ke_wait(b, s.timeout(0))) << "took b";
    xbox_HeapFree(pair);
}

// Mutual exclusion: waits for two mutants at once and waits for one of them
// never overlap with another holder of the same mutant.
TEST_F(SyncThreads, WaitAllOwnsBothMutantsAtOnce)
{
    const uint32_t per_thread = 400;
    const uint32_t ma = ke_mutant(), mb = ke_mutant();
    const uint32_t pair = xbox_HeapAlloc(16, 4), owner_a = pair + 8, owner_b = pair + 12;
    sg_wr32(pair, ma);
    sg_wr32(pair + 4, mb);
    sg_wr32(owner_a, 0);
    sg_wr32(owner_b, 0);
    std::atomic<uint32_t> violations{0}, failures{0}, ids{0};
    auto hold = [&](uint32_t word, uint32_t id) {
        if (sg_rd32(word) != 0)
            violations++;
        sg_wr32(word, id);
    };
    auto check_and_clear = [&](uint32_t word, uint32_t id) {
        if (sg_rd32(word) != id)
            violations++;
        sg_wr32(word, 0);
    };
    std::vector<guest_test_thread> threads;
    for (int k = 0; k < 2; k++)
        threads.push_back(guest_thread_start([&](sync_scratch ws) {
            const uint32_t id = ++ids;
            for (uint32_t i = 0; i < per_thread; i++) {
                if (ke_wait_multiple(2, pair, 0, ws.ms(WAIT_MS)) != 0) {
                    failures++;
                    continue;
                }
                hold(owner_a, id);
                hold(owner_b, id);
                std::this_thread::yield();
                check_and_clear(owner_a, id);
                check_and_clear(owner_b, id);
                kernel_call(ORD_KeReleaseMutant, {mb, 1, 0, 0});
                kernel_call(ORD_KeReleaseMutant, {ma, 1, 0, 0});
            }
        }));
    for (uint32_t k = 0; k < 4; k++)
        threads.push_back(guest_thread_start([&, k](sync_scratch ws) {
            const uint32_t id = ++ids, m = k & 1 ? mb : ma, word = k & 1 ? owner_b : owner_a;
            for (uint32_t i = 0; i < per_thread; i++) {
                if (ke_wait(m, ws.ms(WAIT_MS)) != 0) {
                    failures++;
                    continue;
                }
                hold(word, id);
                std::this_thread::yield();
                check_and_clear(word, id);
                kernel_call(ORD_KeReleaseMutant, {m, 1, 0, 0});
            }
        }));
    for (guest_test_thread &t : threads)
        guest_thread_join(&t);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(violations.load(), 0u);
    xbox_HeapFree(pair);
}

// Interlocked counters hit from several guest threads at once end exact.
TEST_F(SyncThreads, InterlockedCountersFromManyThreads)
{
    const uint32_t per_thread = 20000, threads_n = 4;
    const uint32_t block = xbox_HeapAlloc(16, 16), word = block, big = block + 8;
    sg_wr32(word, 0);
    sg_wr32(big, 0xFFFFFF00u);
    sg_wr32(big + 4, 0);
    std::vector<guest_test_thread> threads;
    for (uint32_t k = 0; k < threads_n; k++)
        threads.push_back(guest_thread_start([&](sync_scratch) {
            for (uint32_t i = 0; i < per_thread; i++) {
                fastcall(ORD_InterlockedIncrement, word);
                kernel_call(ORD_ExInterlockedAddLargeStatistic, {big, 1});
            }
        }));
    for (guest_test_thread &t : threads)
        guest_thread_join(&t);
    EXPECT_EQ(sg_rd32(word), per_thread * threads_n);
    const uint64_t total = (uint64_t)sg_rd32(big) | (uint64_t)sg_rd32(big + 4) << 32;
    EXPECT_EQ(total, 0xFFFFFF00ull + per_thread * threads_n) << "carries into the high word";
    xbox_HeapFree(block);
}
