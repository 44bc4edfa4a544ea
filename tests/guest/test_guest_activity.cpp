// The guest activity count: enters and leaves of translated code per thread,
// the enter count beside it, the waker on the start from zero, the rester on
// the leave back to zero, and kernel
// waits that leave only for a thread that runs translated code.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "guest/guest_activity.h"

namespace {

std::atomic<int> s_wakes{0}, s_rests{0};
void count_wake(void) { s_wakes.fetch_add(1); }
void count_rest(void) { s_rests.fetch_add(1); }

uint32_t running(void) { return xbox_GuestActivityRunning(xbox_GuestActivityWord()); }
uint32_t enters(void) { return (uint32_t)(xbox_GuestActivityWord() >> 32); }

} // namespace

TEST(GuestActivity, CountsEntersAndWakesOnlyFromZero)
{
    xbox_GuestActivitySetWaker(count_wake);
    xbox_GuestActivitySetRester(count_rest);
    s_wakes.store(0);
    s_rests.store(0);
    const uint32_t e0 = enters();
    ASSERT_EQ(0u, running());
    xbox_GuestActivityEnter();
    xbox_GuestActivityEnter();  // nested: an interrupt routine on a guest thread
    EXPECT_EQ(2u, running());
    EXPECT_EQ(1, s_wakes.load()) << "only the start from nothing running wakes";
    xbox_GuestActivityLeave();
    EXPECT_EQ(0, s_rests.load()) << "something still runs";
    xbox_GuestActivityLeave();
    EXPECT_EQ(0u, running());
    EXPECT_EQ(1, s_rests.load()) << "only the leave down to nothing running rests";
    xbox_GuestActivityLeave();  // unpaired: ignored
    EXPECT_EQ(0u, running());
    EXPECT_EQ(1, s_rests.load()) << "an unpaired leave rests nothing";
    EXPECT_EQ(e0 + 2, enters());
    xbox_GuestActivityEnter();
    EXPECT_EQ(2, s_wakes.load());
    xbox_GuestActivityLeave();
    EXPECT_EQ(2, s_rests.load());
    xbox_GuestActivitySetWaker(nullptr);
    xbox_GuestActivitySetRester(nullptr);
}

// A kernel wait leaves for a thread running translated code and enters again
// after; a host thread that runs none leaves nothing, even under the wait.
TEST(GuestActivity, KernelWaitsLeaveOnlyForGuestThreads)
{
    EXPECT_EQ(0, xbox_GuestActivityWaitBegin());
    EXPECT_EQ(0u, running());
    xbox_GuestActivityWaitEnd(0);
    EXPECT_EQ(0u, running());
    xbox_GuestActivityEnter();
    {
        guest_activity_wait w;
        EXPECT_EQ(1, w.left);
        EXPECT_EQ(0u, running());
    }
    EXPECT_EQ(1u, running());
    // Another thread's unpaired leave cannot take this thread's count away.
    std::thread([] { xbox_GuestActivityLeave(); }).join();
    EXPECT_EQ(1u, running());
    xbox_GuestActivityLeave();
    EXPECT_EQ(0u, running());
}

// Many threads entering, waiting and leaving at once keep the count exact.
TEST(GuestActivity, ConcurrentThreadsKeepTheCount)
{
    const uint32_t e0 = enters();
    constexpr int THREADS = 6, ROUNDS = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < ROUNDS; ++i) {
                xbox_GuestActivityEnter();
                {
                    guest_activity_wait w;
                }
                xbox_GuestActivityLeave();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0u, running());
    EXPECT_EQ(e0 + 2u * THREADS * ROUNDS, enters());
}
