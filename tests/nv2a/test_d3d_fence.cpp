// The Direct3D fence hooks: the switch rules, the wrap-safe "reached" test,
// and the block-on-time wait on a device laid out as the title lays it out,
// with the clock injected (a fake clock that a sleep advances), so that the
// 250 ms and 30 s limits are met without waiting for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "nv2a/d3d_fence.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_sync.h"
#include "standin/standin_display.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

// The injected clock counts nanoseconds, so limits given in milliseconds are multiplied by this
// before they are compared with a measured wait.
constexpr uint64_t MS = 1000000;

TEST(D3dFenceRules, Strictness)
{
    // An unset variable means strict. A set one goes by its leading number, so "2x" counts as 2
    // and is strict, while "no" has no number and counts as 0.
    EXPECT_EQ(1, d3d_fence_strict(nullptr));
    EXPECT_EQ(0, d3d_fence_strict(""));
    EXPECT_EQ(0, d3d_fence_strict("0"));
    EXPECT_EQ(0, d3d_fence_strict("no"));
    EXPECT_EQ(1, d3d_fence_strict("1"));
    EXPECT_EQ(1, d3d_fence_strict("2x"));
}

TEST(D3dFenceRules, TimeLimit)
{
    // In strict mode a value is taken only if it is plain digits from 30000 to 600000. A sign, a
    // space, a leading zero, a trailing letter or an overflowing number falls back to 30000, and
    // so does a value out of range. Without strict the value is ignored and the limit is 250.
    struct row {
        int strict;
        const char *value;
        uint32_t ms;
    } rows[] = {
        {1, nullptr, 30000},  {1, "", 30000},        {1, "29999", 30000},  {1, "30000", 30000},
        {1, "45000", 45000},  {1, "600000", 600000}, {1, "600001", 30000}, {1, "60000x", 30000},
        {1, " 60000", 30000}, {1, "+60000", 30000},  {1, "-1", 30000},     {1, "0600000", 30000},
        {1, "99999999999999999999", 30000},          {0, "600000", 250},   {0, nullptr, 250},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.ms, d3d_fence_limit_ms(r.strict, r.value)) << r.strict << " " << (r.value ? r.value : "(unset)");
}

TEST(D3dFenceRules, ReachedCountsBackFromTheHead)
{
    // Both distances are taken back from the head modulo 2^32, and the fence is reached when head
    // - sem is at most head - c. With head 2 and c 0xFFFFFFFE the distance is 4: semaphore 1 lies
    // 1 back and is reached, 0xFFFFFFFD lies 5 back and is not. A plain sem >= c would get both
    // wrong.
    struct row {
        uint32_t head, c, sem;
        int reached;
    } rows[] = {
        {10, 5, 5, 1},   {10, 5, 4, 0},          {10, 5, 10, 1},         {10, 10, 9, 0},
        {10, 10, 10, 1}, {2, 0xFFFFFFFE, 1, 1},  {2, 0xFFFFFFFE, 0xFFFFFFFD, 0},
        {2, 1, 0xFFFFFFFF, 0}, {0, 0, 0, 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.reached, d3d_fence_reached(r.head, r.c, r.sem)) << r.head << " " << r.c << " " << r.sem;
}

// ---- The wait -------------------------------------------------------------------------------------

constexpr uint32_t DEVICE_GLOBAL = 0x00023DA8;  // the stand-in's layout
// The word at +44 holds the newest fence (the head), and the word at +48 holds the address of the
// semaphore, not its value.
constexpr uint32_t DEVICE = 0x00023DC0;
constexpr uint32_t SEM = 0x00023DAC;
constexpr uint32_t STACK_TOP = 0x00100000;

// Fake time in nanoseconds. It moves only in fake_sleep, so a wait that never sleeps takes exactly
// 0.
uint64_t s_now;
uint64_t s_sleeps;
int s_failed;
// Run at every sleep: the GPU side of the test.
void (*s_on_sleep)(void);

uint64_t fake_now(void) { return s_now; }
void fake_sleep(uint64_t ns)
{
    // Time and count advance before the hook runs, so a hook that sees s_sleeps == 5 runs inside
    // the fifth sleep, before the wait looks at memory again.
    s_now += ns;
    ++s_sleeps;
    if (s_on_sleep)
        s_on_sleep();
}
// It returns where a real failure handler would end the process, so a strict wait comes back and
// its log and duration can be checked.
void fake_fail(void) { ++s_failed; }

class D3dFence : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(guest_window_open(16u << 20, true), nullptr);
        // The hooks keep state between calls, such as the published semaphore and the count of
        // messages. Without the resets one test's waits would use up the next one's messages.
        d3d_fence_reset();
        nv2a_pb_sync_reset();
        // Static, so the table outlives SetUp while the test body is still waiting on it.
        static const d3d_fence_clock clock = {fake_now, fake_sleep, fake_fail};
        d3d_fence_set_clock(&clock);
        s_now = 1000 * MS;
        s_sleeps = 0;
        s_failed = 0;
        s_on_sleep = nullptr;
        // The environment outlives a test. NonStrictGivesUpAfter250Ms leaves its two variables set
        // and relies on this clearing.
        unsetenv("MARLUNE_STRICT_GPU_FENCES");
        unsetenv("STANDIN_STRICT_GPU_FENCES");
        unsetenv("MARLUNE_GPU_FENCE_TIMEOUT_MS");
        unsetenv("STANDIN_GPU_FENCE_TIMEOUT_MS");
        // The wait follows global, then device, then the word at +48, then the semaphore. The head
        // at +44 is left for the tests to set.
        guest_window_wr32(DEVICE_GLOBAL, DEVICE);
        guest_window_wr32(DEVICE + 48, SEM);
        guest_window_wr32(SEM, 0);
        ASSERT_NE(marlune_profile()->d3d_device_global, 0u) << "the stand-in's profile names its device";
    }
    void TearDown() override
    {
        d3d_fence_set_clock(nullptr);
        nv2a_pb_sync_reset();
        guest_window_close();
    }

    // block_on_time(c, 0) as the title calls it; returns the time it took.
    uint64_t wait(uint32_t c, std::string *log = nullptr)
    {
        const uint64_t start = s_now;
        stderr_capture_begin();
        const uint32_t eax = guest_window_call(marlune_d3d_block_on_time, STACK_TOP, 0x12345, {c, 0});
        const std::string out = stderr_capture_end();
        if (log)
            *log = out;
        EXPECT_EQ(0u, eax);
        // The return address and two arguments make 4 + 8 = 12 bytes. The callee removes them, so
        // the stack pointer must be back at the top.
        EXPECT_EQ(STACK_TOP, g_regs.esp) << "12 bytes popped";
        return s_now - start;
    }
};

TEST_F(D3dFence, AReachedFenceReturnsAtOnceAndPublishesTheSemaphore)
{
    // With head 9 and semaphore 7 the GPU is 2 behind. Fence 6 is 3 back and so reached; fence 7
    // is exactly 2 back, the edge that still counts as reached.
    guest_window_wr32(DEVICE + 44, 9);
    guest_window_wr32(SEM, 7);
    std::string log;
    EXPECT_EQ(0u, wait(6, &log));
    EXPECT_EQ(0u, s_sleeps);
    EXPECT_NE(log.find("[D3D] GPU semaphore at 0x00023DAC\n"), std::string::npos) << log;
    EXPECT_EQ(0u, wait(7, &log));
    EXPECT_EQ(log.find("GPU semaphore"), std::string::npos) << "published once";
    // The executor releases into the published word.
    ASSERT_EQ(1, nv2a_pb_sync_method(0, 0x1D70, 8));
    // The method was given no address. It wrote through the one the first wait published, and the
    // progress and address queries must agree with it.
    EXPECT_EQ(8u, guest_window_rd32(SEM));
    EXPECT_EQ(8u, marlune_d3d_progress());
    EXPECT_EQ(SEM, d3d_semaphore_va());
}

// The semaphore moves after k sleeps; the head moves too (re-read every turn).
int s_release_after;
// Counts down once a sleep and then sets the semaphore to the current head, which makes fences up
// to that head reached.
void release_later(void)
{
    if (--s_release_after == 0)
        guest_window_wr32(SEM, guest_window_rd32(DEVICE + 44));
}

TEST_F(D3dFence, WaitEndsWhenTheSemaphoreArrives)
{
    guest_window_wr32(DEVICE + 44, 20);
    guest_window_wr32(SEM, 10);
    s_release_after = 40;
    s_on_sleep = release_later;
    const uint64_t took = wait(15);
    EXPECT_EQ(40u, s_sleeps);
    // The wait polls every 50000 ns, so 40 sleeps make 2 ms.
    EXPECT_EQ(40 * 50000u, took);
    EXPECT_EQ(0, s_failed);
}

// Fence 15 against head 100 is 85 back. Semaphore 10 is 90 back and not enough, 50 is 50 back and
// ends the wait at the tenth sleep. Against the old head, 20 - 50 wraps to a huge distance, so a
// wait that kept head 20 would run to its limit.
void head_moves(void)
{
    // Another thread of the title submits more (head 20 -> 100), and the GPU
    // passes the old head (semaphore 50): done by the new head, never by the old.
    if (s_sleeps == 5)
        guest_window_wr32(DEVICE + 44, 100);
    if (s_sleeps == 10)
        guest_window_wr32(SEM, 50);
}

TEST_F(D3dFence, TheHeadIsReadAgainOnEveryTurn)
{
    guest_window_wr32(DEVICE + 44, 20);
    guest_window_wr32(SEM, 10);
    s_on_sleep = head_moves;
    wait(15);
    EXPECT_EQ(10u, s_sleeps);
    EXPECT_EQ(0, s_failed);
}

TEST_F(D3dFence, NonStrictGivesUpAfter250Ms)
{
    setenv("STANDIN_STRICT_GPU_FENCES", "0", 1);
    // Within the strict range, yet it must have no effect here: the 250 ms limit is fixed without
    // strict.
    setenv("STANDIN_GPU_FENCE_TIMEOUT_MS", "60000", 1);
    guest_window_wr32(DEVICE + 44, 20);
    guest_window_wr32(SEM, 10);
    std::string log;
    const uint64_t took = wait(15, &log);
    // 5000 sleeps of 50 us make exactly 250 ms, which is not yet over the limit, so one more is
    // needed. The upper bound leaves room for two.
    EXPECT_GT(took, 250 * MS);
    EXPECT_LE(took, 250 * MS + 100000);
    EXPECT_EQ(0, s_failed);
    EXPECT_NE(log.find("[D3D] BlockOnTime(0x0000000F) timed out: head 0x00000014 sem 0x0000000A\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("awaiting actual GPU completion"), std::string::npos) << "only strict waits say so";
}

TEST_F(D3dFence, StrictEndsTheProcessAtItsLimit)
{
    struct row {
        const char *timeout;
        uint64_t limit_ms;
    } rows[] = {{nullptr, 30000}, {"29999", 30000}, {"45000", 45000}, {"600000", 600000}};
    for (const row &r : rows) {
        // The variable changes after the reset, so the new limit takes effect only if it is read
        // when the wait runs.
        d3d_fence_reset();
        if (r.timeout)
            setenv("STANDIN_GPU_FENCE_TIMEOUT_MS", r.timeout, 1);
        else
            unsetenv("STANDIN_GPU_FENCE_TIMEOUT_MS");
        guest_window_wr32(DEVICE + 44, 20);
        guest_window_wr32(SEM, 10);
        s_failed = 0;
        std::string log;
        const uint64_t took = wait(15, &log);
        SCOPED_TRACE(r.timeout ? r.timeout : "(unset)");
        // The failure handler must be called exactly once, even though the fake one returns.
        EXPECT_EQ(1, s_failed);
        EXPECT_GT(took, r.limit_ms * MS);
        EXPECT_LE(took, r.limit_ms * MS + 100000);
        EXPECT_NE(log.find("[D3D] BlockOnTime(0x0000000F) awaiting actual GPU completion beyond 250 ms: head "
                           "0x00000014 sem 0x0000000A\n"),
                  std::string::npos)
            << log;
        // Equal first and last positions mean one occurrence; the check before this one has ruled
        // out that both are npos.
        EXPECT_EQ(log.find("awaiting"), log.rfind("awaiting")) << "once per wait";
        EXPECT_NE(log.find("timed out"), std::string::npos);
    }
    unsetenv("STANDIN_GPU_FENCE_TIMEOUT_MS");
}

// Runs in the child process of the death test. The fake clock stays, so the 30 s pass at once, and
// only the failure handler is the real abort. The hook is called directly because wait() would
// capture stderr, where the death test looks for the message.
void strict_abort_child(void)
{
    d3d_fence_set_clock(nullptr);
    static const d3d_fence_clock clock = {fake_now, fake_sleep, nullptr};
    d3d_fence_clock c = clock;
    c.fail = abort;
    d3d_fence_set_clock(&c);
    guest_window_wr32(DEVICE + 44, 20);
    guest_window_wr32(SEM, 10);
    guest_window_call(marlune_d3d_block_on_time, STACK_TOP, 0x12345, {15, 0});
}

TEST_F(D3dFence, StrictTimeoutAborts)
{
    EXPECT_DEATH(strict_abort_child(), "timed out: head 0x00000014 sem 0x0000000A");
}

TEST_F(D3dFence, MessagesAreCappedAtEight)
{
    setenv("STANDIN_STRICT_GPU_FENCES", "0", 1);
    guest_window_wr32(DEVICE + 44, 20);
    guest_window_wr32(SEM, 10);
    std::string all, log;
    // Ten waits time out, but the message may appear only eight times; the later waits still
    // return, silently.
    for (int i = 0; i < 10; ++i) {
        wait(15, &log);
        all += log;
    }
    size_t n = 0;
    for (size_t at = all.find("timed out"); at != std::string::npos; at = all.find("timed out", at + 1))
        ++n;
    EXPECT_EQ(8u, n);
    unsetenv("STANDIN_STRICT_GPU_FENCES");
}

TEST_F(D3dFence, WaitingOnTheNewestFenceKicksOffFirst)
{
    ASSERT_NE(recomp_lookup(marlune_profile()->kickoff_routine), nullptr);
    guest_window_wr32(DISPLAY_KICKOFFS_VA, 0);
    guest_window_wr32(DEVICE + 44, 20);
    guest_window_wr32(SEM, 20);
    // Semaphore and head are both 20, so neither wait here has to sleep. What differs is that 19
    // is older than the head and 20 is the head itself, and only that one kicks off.
    wait(19);
    EXPECT_EQ(0u, guest_window_rd32(DISPLAY_KICKOFFS_VA)) << "an older fence needs no kick-off";
    wait(20);
    EXPECT_EQ(1u, guest_window_rd32(DISPLAY_KICKOFFS_VA));
    // Asking for the current fence returns the head and kicks off too, which takes the counter
    // from 1 to 2.
    EXPECT_EQ(20u, marlune_d3d_fence());
    EXPECT_EQ(2u, guest_window_rd32(DISPLAY_KICKOFFS_VA));
}

TEST_F(D3dFence, DevicesAndSemaphoresOutsideRamAreUnknown)
{
    // Three bad devices (misaligned, outside RAM, null) and three bad semaphore addresses of the
    // same sorts. With any of them the wait must return 0 without a sleep, since it has no word
    // that could end it.
    struct row {
        uint32_t device, sem;
    } rows[] = {{DEVICE + 2, SEM}, {0xFD000000, SEM}, {0, SEM}, {DEVICE, SEM + 1}, {DEVICE, 0x40000000},
                {DEVICE, 0}};
    for (const row &r : rows) {
        d3d_fence_reset();
        nv2a_pb_sync_reset();
        guest_window_wr32(DEVICE_GLOBAL, r.device);
        guest_window_wr32(DEVICE + 48, r.sem);
        guest_window_wr32(DEVICE + 44, 20);
        s_sleeps = 0;
        std::string log;
        EXPECT_EQ(0u, wait(15, &log)) << std::hex << r.device << " " << r.sem;
        EXPECT_EQ(0u, s_sleeps);
        EXPECT_EQ(log.find("GPU semaphore at"), std::string::npos) << log;
        EXPECT_EQ(0u, d3d_semaphore_va());
        EXPECT_EQ(0u, marlune_d3d_progress());
    }
}

TEST_F(D3dFence, InitInstallsTheResolver)
{
    // No wait runs in this test, so no address has been published. The first release has to find
    // the semaphore through the resolver that init installs.
    marlune_d3d_init();
    guest_window_wr32(SEM, 0);
    stderr_capture_begin();
    ASSERT_EQ(1, nv2a_pb_sync_method(0, 0x1D70, 3));
    const std::string log = stderr_capture_end();
    EXPECT_EQ(3u, guest_window_rd32(SEM));
    EXPECT_NE(log.find("[PB] semaphore target 0x00023DAC (resolved at the first release)\n"), std::string::npos) << log;
}

} // namespace
