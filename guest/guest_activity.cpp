#include "guest/guest_activity.h"

#include <atomic>

namespace {

constexpr uint64_t ONE_ENTER = (1ull << 32) + 1;

std::atomic<uint64_t> s_word{0};
std::atomic<void (*)(void)> s_waker{nullptr};
std::atomic<void (*)(void)> s_rester{nullptr};
thread_local int t_depth;  // this thread's enters not yet left

} // namespace

void xbox_GuestActivityEnter(void)
{
    ++t_depth;
    // Sequentially consistent: a sleeper that marks itself asleep and then
    // reads the word either sees this enter or is seen by the waker.
    const uint64_t before = s_word.fetch_add(ONE_ENTER, std::memory_order_seq_cst);
    if (xbox_GuestActivityRunning(before) == 0)
        if (void (*waker)(void) = s_waker.load(std::memory_order_acquire))
            waker();
}

void xbox_GuestActivityLeave(void)
{
    // Release: the guest's stores before the wait are seen by whoever reads
    // the count at zero.
    if (t_depth <= 0)
        return;  // unpaired: never take another thread's count away
    --t_depth;
    const uint64_t before = s_word.fetch_sub(1, std::memory_order_seq_cst);
    if (xbox_GuestActivityRunning(before) == 1)
        if (void (*rester)(void) = s_rester.load(std::memory_order_acquire))
            rester();
}

int xbox_GuestActivityWaitBegin(void)
{
    if (t_depth <= 0)
        return 0;
    xbox_GuestActivityLeave();
    return 1;
}

void xbox_GuestActivityWaitEnd(int left)
{
    if (left)
        xbox_GuestActivityEnter();
}

uint64_t xbox_GuestActivityWord(void) { return s_word.load(std::memory_order_seq_cst); }

void xbox_GuestActivitySetWaker(void (*waker)(void)) { s_waker.store(waker, std::memory_order_release); }

void xbox_GuestActivitySetRester(void (*rester)(void)) { s_rester.store(rester, std::memory_order_release); }
