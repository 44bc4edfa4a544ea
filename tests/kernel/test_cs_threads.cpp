// Guest critical sections with two and three guest threads, every call made
// through the stand-in image's import slots: re-entry, try-enter, contention
// and its reports, the trace switches, single mode, and a table that grows
// past 4,096 locks. The same cases run again under ThreadSanitizer
// (tests.cmake); the case that fills the table runs last, since its locks
// stay for the life of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "kernel/kernel_cs.h"
#include "sync_calls.h"

namespace {

enum : uint32_t {
    ORD_RtlEnterCriticalSection = 277,
    ORD_RtlEnterCriticalSectionAndRegion = 278,
    ORD_RtlInitializeCriticalSection = 291,
    ORD_RtlLeaveCriticalSection = 294,
    ORD_RtlLeaveCriticalSectionAndRegion = 295,
    ORD_RtlTryEnterCriticalSection = 306,
    CALLER = 0x00011234u,  // a guest return address in the stand-in's code
};

void enter(uint32_t lock) { kernel_call(ORD_RtlEnterCriticalSection, {lock}); }
void leave(uint32_t lock) { kernel_call(ORD_RtlLeaveCriticalSection, {lock}); }
uint32_t try_enter(uint32_t lock) { return kernel_call(ORD_RtlTryEnterCriticalSection, {lock}); }
uint32_t host_tid(void) { return (uint32_t)syscall(SYS_gettid); }

// Waits (up to 10 s) until pred holds; false on timeout.
template <typename P> bool eventually(P pred)
{
    for (int i = 0; i < 10000; i++) {
        if (pred())
            return true;
        usleep(1000);
    }
    return pred();
}

// Distinct guest lock addresses per case (the table keeps every lock it saw).
uint32_t fresh_lock(void)
{
    static std::atomic<uint32_t> next{0x00900000u};
    return next.fetch_add(0x40);
}

class CsThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sync_test_boot()) << "stand-in image not built"; }
};

// A holder thread that takes a lock and keeps it until told to let go.
struct holder {
    std::atomic<int> holding{0}, release{0};
    std::atomic<uint32_t> tid{0};
    guest_test_thread thread;
    void start(uint32_t lock, int times = 1)
    {
        thread = guest_thread_start([this, lock, times](sync_scratch) {
            tid = host_tid();
            for (int i = 0; i < times; i++)
                enter(lock);
            holding = 1;
            while (!release.load())
                usleep(200);
            for (int i = 0; i < times; i++)
                leave(lock);
            holding = 0;
        });
        eventually([&] { return holding.load() == 1; });
    }
    void stop(void)
    {
        release = 1;
        guest_thread_join(&thread);
    }
};

} // namespace

TEST_F(CsThreads, ReentryCountsDepthAndFreesTheLockForOthers)
{
    const uint32_t lock = fresh_lock();
    kernel_call(ORD_RtlInitializeCriticalSection, {lock});
    EXPECT_EQ(xbox_cs_state(lock).in_table, 1);
    std::vector<int32_t> depths;
    kernel_call_through(kernel_call_slot_va(ORD_RtlEnterCriticalSection), {lock}, CALLER);
    depths.push_back(xbox_cs_state(lock).depth);
    EXPECT_EQ(xbox_cs_state(lock).taker, CALLER);
    EXPECT_EQ(xbox_cs_state(lock).owner, host_tid());
    kernel_call(ORD_RtlEnterCriticalSectionAndRegion, {lock});
    depths.push_back(xbox_cs_state(lock).depth);
    kernel_call(ORD_RtlLeaveCriticalSectionAndRegion, {lock});
    depths.push_back(xbox_cs_state(lock).depth);
    leave(lock);
    depths.push_back(xbox_cs_state(lock).depth);
    EXPECT_EQ(depths, (std::vector<int32_t>{1, 2, 1, 0}));
    EXPECT_EQ(xbox_cs_state(lock).owner, 0u);

    std::atomic<uint32_t> other{9};
    guest_test_thread t = guest_thread_start([&](sync_scratch) {
        other = try_enter(lock);
        if (other == 1)
            leave(lock);
    });
    guest_thread_join(&t);
    EXPECT_EQ(other.load(), 1u) << "the lock stayed taken after two enters and two leaves";
}

TEST_F(CsThreads, TryEnterOnAHeldLockFailsAtOnceAndAStrangerCannotLeaveIt)
{
    const uint32_t lock = fresh_lock();  // never initialised: made on first use
    holder h;
    h.start(lock);
    std::atomic<uint32_t> tried{9}, after_stranger{9};
    guest_test_thread t = guest_thread_start([&](sync_scratch) {
        tried = try_enter(lock);
        leave(lock);  // not the owner: ignored
        after_stranger = try_enter(lock);
    });
    guest_thread_join(&t);
    EXPECT_EQ(tried.load(), 0u);
    EXPECT_EQ(after_stranger.load(), 0u) << "a leave by another thread released the holder's lock";
    EXPECT_EQ(xbox_cs_state(lock).owner, h.tid.load());
    EXPECT_EQ(xbox_cs_state(lock).depth, 1);
    h.stop();
    EXPECT_EQ(try_enter(lock), 1u);
    leave(lock);
    EXPECT_EQ(try_enter(0), 1u) << "a null lock has nothing to take";
}

TEST_F(CsThreads, AddressesThatShareAnIndexGetTheirOwnLocks)
{
    const uint32_t a = fresh_lock();
    const uint32_t b = a + 0x10000;  // the same bits 4 to 15
    holder h;
    h.start(a);
    EXPECT_EQ(try_enter(b), 1u);
    leave(b);
    EXPECT_EQ(try_enter(a), 0u);
    h.stop();
    EXPECT_EQ(xbox_cs_state(a).in_table, 1);
    EXPECT_EQ(xbox_cs_state(b).in_table, 1);
}

// The first 16 contentions of the run are reported: the waiter, the lock,
// its holder and where the holder took it, the counts, the waiter's guest
// backtrace, and the acquisition. Later ones are only counted.
TEST_F(CsThreads, ContentionIsReportedSixteenTimes)
{
    const uint32_t lock = fresh_lock();
    ASSERT_EQ(g_cs_contention_reports.load(), 0) << "an earlier case contended";
    std::string first;
    for (int round = 0; round < 20; round++) {
        std::atomic<int> holding{0}, release{0};
        std::atomic<uint32_t> holder_tid{0};
        guest_test_thread a = guest_thread_start([&](sync_scratch) {
            holder_tid = host_tid();
            kernel_call_through(kernel_call_slot_va(ORD_RtlEnterCriticalSection), {lock}, CALLER);
            holding = 1;
            while (!release.load())
                usleep(100);
            leave(lock);
        });
        ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
        const int32_t before = g_cs_contention_reports.load();
        std::atomic<uint32_t> waiter_tid{0};
        if (round == 0)
            testing::internal::CaptureStderr();
        guest_test_thread b = guest_thread_start([&](sync_scratch) {
            waiter_tid = host_tid();
            sg_push(0x00011500);  // a caller's return address on the waiter's stack
            sg_push(0x00011520);
            enter(lock);
            leave(lock);
        });
        ASSERT_TRUE(eventually([&] { return g_cs_contention_reports.load() == before + 1; }));
        release = 1;
        guest_thread_join(&a);
        guest_thread_join(&b);
        if (round == 0) {
            first = testing::internal::GetCapturedStderr();
            char line[160];
            snprintf(line, sizeof line, "  [CS] thread %u waiting on guest lock 0x%08X (held by thread %u)\n",
                     waiter_tid.load(), lock, holder_tid.load());
            EXPECT_NE(first.find(line), std::string::npos) << first;
            snprintf(line, sizeof line, "  [CS]   holder thread %u took it at guest 0x%08X (depth 1)\n",
                     holder_tid.load(), CALLER);
            EXPECT_NE(first.find(line), std::string::npos) << first;
            EXPECT_NE(first.find("  [CS] enters="), std::string::npos) << first;
            EXPECT_NE(first.find("  [CS]     guest 0x00011520\n  [CS]     guest 0x00011500\n"), std::string::npos)
                << first;
            snprintf(line, sizeof line, "  [CS] thread %u acquired 0x%08X\n", waiter_tid.load(), lock);
            EXPECT_NE(first.find(line), std::string::npos) << first;
        }
    }
    EXPECT_EQ(g_cs_contention_reports.load(), 20);
    // Rounds 17 to 20 print nothing: run one more with stderr captured.
    testing::internal::CaptureStderr();
    holder h;
    h.start(lock);
    guest_test_thread b = guest_thread_start([&](sync_scratch) {
        enter(lock);
        leave(lock);
    });
    ASSERT_TRUE(eventually([&] { return g_cs_contention_reports.load() == 21; }));
    h.stop();
    guest_thread_join(&b);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[CS]"), std::string::npos);
}

// Three threads add to a counter in guest memory with a read, a yield and a
// write inside the lock, taken twice each round.
TEST_F(CsThreads, ThreeThreadsKeepAGuardedCounterExact)
{
    const uint32_t lock = fresh_lock();
    const uint32_t counter = xbox_HeapAlloc(16, 16);
    sg_wr32(counter, 0);
    const uint32_t rounds = 3000;
    const int32_t contentions = g_cs_contention_reports.load();
    std::atomic<uint32_t> inside{0}, overlap{0};
    std::vector<guest_test_thread> threads;
    for (int k = 0; k < 3; k++)
        threads.push_back(guest_thread_start([&](sync_scratch) {
            for (uint32_t i = 0; i < rounds; i++) {
                enter(lock);
                kernel_call(ORD_RtlEnterCriticalSectionAndRegion, {lock});
                if (inside.fetch_add(1) != 0)
                    overlap++;
                const uint32_t v = sg_rd32(counter);
                if (i % 8 == 0)
                    sched_yield();
                sg_wr32(counter, v + 1);
                inside.fetch_sub(1);
                kernel_call(ORD_RtlLeaveCriticalSectionAndRegion, {lock});
                leave(lock);
            }
        }));
    for (guest_test_thread &t : threads)
        guest_thread_join(&t);
    EXPECT_EQ(overlap.load(), 0u);
    EXPECT_EQ(sg_rd32(counter), 3 * rounds);
    EXPECT_EQ(xbox_cs_state(lock).depth, 0);
    EXPECT_GE(g_cs_contention_reports.load(), contentions);
    xbox_HeapFree(counter);
}

// Three threads make the same 5,000 locks at once, each from another start:
// every lock gets one slot (no key twice, none lost), past the first segment.
TEST_F(CsThreads, ConcurrentFirstUsesFillMoreThanOneSegment)
{
    const uint32_t base = 0x01000000u, locks = 5000;
    const uint32_t used = xbox_cs_count();
    std::vector<guest_test_thread> threads;
    std::atomic<uint32_t> refused{0};
    for (uint32_t k = 0; k < 3; k++)
        threads.push_back(guest_thread_start([&, k](sync_scratch) {
            for (uint32_t n = 0; n < locks; n++) {
                const uint32_t lock = base + 16 * ((n + k * (locks / 3)) % locks);
                enter(lock);
                if (xbox_cs_state(lock).owner != host_tid())
                    refused++;
                leave(lock);
            }
        }));
    for (guest_test_thread &t : threads)
        guest_thread_join(&t);
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(xbox_cs_count(), used + locks);
    uint32_t in_table = 0;
    for (uint32_t n = 0; n < locks; n++)
        in_table += (uint32_t)xbox_cs_state(base + 16 * n).in_table;
    EXPECT_EQ(in_table, locks);
}

TEST_F(CsThreads, TraceAndWatchSwitches)
{
    const uint32_t lock = fresh_lock(), other = fresh_lock();
    setenv("RECOMP_CS_TRACE_CRT", "all", 1);
    char watch[16];
    snprintf(watch, sizeof watch, "0x%x", other);
    setenv("RECOMP_CS_WATCH", watch, 1);
    xbox_cs_reload_config();
    testing::internal::CaptureStderr();
    enter(lock);
    leave(lock);
    sg_push(0x00011540);
    enter(other);
    leave(other);
    g_regs.esp += 4;
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("RECOMP_CS_TRACE_CRT");
    unsetenv("RECOMP_CS_WATCH");
    xbox_cs_reload_config();
    char line[96];
    snprintf(line, sizeof line, "  [CSTRACE] t%-6u take 0x%08X idx -1\n", host_tid(), lock);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    snprintf(line, sizeof line, "  [CSTRACE] t%-6u drop 0x%08X idx -1\n", host_tid(), lock);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    snprintf(line, sizeof line, "  [CSWATCH] t%-6u take 0x%08X\n", host_tid(), other);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("  [CS]     guest 0x00011540\n"), std::string::npos) << err;
    snprintf(line, sizeof line, "  [CSWATCH] t%-6u take 0x%08X\n", host_tid(), lock);
    EXPECT_EQ(err.find(line), std::string::npos) << "only the watched lock: " << err;
}

TEST_F(CsThreads, SingleModeSharesOneLock)
{
    setenv("RECOMP_CS_MODE", "single", 1);
    xbox_cs_reload_config();
    testing::internal::CaptureStderr();
    const uint32_t a = fresh_lock(), b = fresh_lock();
    holder h;
    h.start(a, 2);
    const uint32_t other = try_enter(b);
    h.stop();
    const uint32_t after = try_enter(b);
    if (after)
        leave(b);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("RECOMP_CS_MODE");
    xbox_cs_reload_config();
    EXPECT_EQ(other, 0u) << "holding one guest lock blocks every other in single mode";
    EXPECT_EQ(after, 1u);
    EXPECT_NE(err.find("  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n"),
              std::string::npos)
        << err;
    // Back in the ordinary mode, the two are apart again.
    holder h2;
    h2.start(a);
    EXPECT_EQ(try_enter(b), 1u);
    leave(b);
    h2.stop();
}

// The table's locks stay for the process. The 4,097th lock has a
// lock of its own (the table grows); past 16 segments further locks share one
// lock, with one ERROR line in the kernel log.
TEST_F(CsThreads, TableGrowsPastFourThousandLocksThenSharesOne)
{
    const uint32_t base = 0x02000000u;
    // A table lock apart from the ones counted below, whatever earlier cases made.
    const uint32_t other = base - 16;
    kernel_call(ORD_RtlInitializeCriticalSection, {other});
    const uint32_t used = xbox_cs_count();
    const uint32_t total = CS_SEGMENT_SLOTS * CS_TABLE_SEGMENTS;
    // The 4,097th distinct lock (or the next one, after a case that made more).
    const uint32_t to_fourth = used < CS_SEGMENT_SLOTS ? CS_SEGMENT_SLOTS - used + 1 : 1;
    for (uint32_t i = 0; i < to_fourth; i++)
        kernel_call(ORD_RtlInitializeCriticalSection, {base + 16 * i});
    const uint32_t lock4097 = base + 16 * (to_fourth - 1);
    EXPECT_EQ(xbox_cs_count(), used + to_fourth);
    EXPECT_EQ(xbox_cs_state(lock4097).in_table, 1);
    {
        holder h;
        h.start(lock4097);
        EXPECT_EQ(try_enter(lock4097), 0u) << "the 4,097th lock is not protected";
        EXPECT_EQ(try_enter(other), 1u);
        leave(other);
        h.stop();
    }
    // Locks 16 bytes apart, until two find no slot: by then the segments are nearly full.
    uint32_t past[2] = {0, 0}, found = 0, at_first = 0;
    for (uint32_t i = to_fourth; i <= total + 4096 && found < 2; i++) {
        kernel_call(ORD_RtlInitializeCriticalSection, {base + 16 * i});
        if (!xbox_cs_state(base + 16 * i).in_table) {
            if (found == 0)
                at_first = xbox_cs_count();
            past[found++] = base + 16 * i;
        }
    }
    ASSERT_EQ(found, 2u);
    EXPECT_GT(at_first, total - total / 16) << "a lock went without a slot while the table had room";
    const uint32_t past_a = past[0], past_b = past[1], filled = xbox_cs_count();
    holder h;
    h.start(past_a);
    EXPECT_EQ(xbox_cs_state(past_a).in_table, 0);
    EXPECT_EQ(try_enter(past_a), 0u) << "a lock past the table is protected";
    EXPECT_EQ(try_enter(past_b), 0u) << "locks past the table share one lock";
    EXPECT_EQ(try_enter(lock4097), 1u) << "a table lock stays apart";
    leave(lock4097);
    h.stop();
    EXPECT_EQ(try_enter(past_b), 1u);
    leave(past_b);
    EXPECT_EQ(xbox_cs_count(), filled);

    std::ifstream log(kernel_call_dir() + "/xbox_kernel.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string all = text.str();
    char line[96];
    snprintf(line, sizeof line, "critical-section table full at %u entries; further locks share one lock", at_first);
    const size_t at = all.find(line);
    EXPECT_NE(at, std::string::npos) << all.substr(0, 2000);
    EXPECT_NE(all.rfind("ERROR [RTL   ] ", at), std::string::npos);
    EXPECT_EQ(all.find(line, at + 1), std::string::npos) << "one ERROR line";
}
