// The CRI middleware lock with real threads: re-entry, the priority gate, a
// waiter let in after 100 ms with one starvation report, the priority given
// back to the first taker, counters, scope masks, the server guard, the error
// hook and the trace. CRI_TRACE is on in this program. Each case keeps the
// lock balanced, so the cases also run one after another in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "guest/cri_lock.h"
#include "kernel/kernel_thread.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

// Runs the lock from real threads and judges it by snapshots of its state, the base priority of
// the calling thread and the captured stderr text. The lock's totals outlive a case, so they are
// compared with a snapshot taken earlier in the same case. Threads pass control through an atomic
// step, which fixes the order of takes and gives. Each helper thread gets a guest stack address of
// its own, and the words on that stack supply the return addresses the lock reports.
constexpr uint32_t COUNTER_VA = 0x1000;
constexpr uint32_t SCOPE_VA = 0x1010;
constexpr uint32_t SERVER_VA = 0x1020;
constexpr uint32_t OWNER_STACK = 0x8000;
constexpr uint32_t WAITER_STACK = 0x9000;
constexpr uint64_t MS = 1000000;

// Runs before main, so the variable is set before any case makes its first call into the lock.
__attribute__((constructor)) void trace_on(void) { setenv("MARLUNE_CRI_TRACE", "1", 1); }

uint8_t *s_mem;

void wr32(uint32_t va, uint32_t v) { guest_window_wr32(va, v); }
uint32_t rd32(uint32_t va) { return guest_window_rd32(va); }

ml_cri_snapshot snap(void)
{
    ml_cri_snapshot s;
    ml_cri_snapshot_get(&s);
    return s;
}

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Waits for exactly this value, so a step must keep its value until the thread waiting for it has
// seen it.
void wait_for(const std::atomic<int> &flag, int value)
{
    while (flag.load() != value)
        plat_time_sleep_ns(200000);
}

// Runs fn on a thread of its own with the given base priority and guest stack.
template <typename F> std::thread guest_thread(int priority, uint32_t esp, F fn)
{
    // The callable is copied because this function returns while the thread runs; whatever it
    // captures by reference must live until the join. Priority and esp are set inside, as they
    // belong to the running thread.
    return std::thread([=] {
        xbox_GuestThreadSetBasePriority(priority);
        g_regs.esp = esp;
        fn();
    });
}

// A thread that takes the lock (take priority `take`) and holds it until step is 2;
// returns once it holds it.
std::thread hold_lock(std::atomic<int> &step, int take)
{
    // The take priority is captured by value since the parameter is gone once hold_lock returns,
    // while step belongs to the caller. The caller must set step to 2 before joining, or the join
    // never ends.
    std::thread holder = guest_thread(0, OWNER_STACK, [&step, take] {
        ml_cri_lock(0, take);
        step = 1;
        wait_for(step, 2);
        ml_cri_unlock();
    });
    wait_for(step, 1);
    return holder;
}

class cri : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_mem = guest_window_open(1u << 20, false);
        ASSERT_NE(s_mem, nullptr);
        // Stack words count as return addresses only inside this range. Of the owner's nine words,
        // 99999999 and 0 fall outside and are skipped, so reports go from 13333 straight to 14444.
        g_xbox_code_lo = 0x10000;
        g_xbox_code_hi = 0x20000;
        // The holder's guest stack: return addresses among other words.
        const uint32_t owner[] = {0x11111, 0x99999999u, 0x12222, 0x13333, 0, 0x14444, 0x15555, 0x16666, 0x17777};
        for (uint32_t i = 0; i < sizeof owner / 4; ++i)
            wr32(OWNER_STACK + 4 * i, owner[i]);
        wr32(WAITER_STACK, 0x1AAAA);
        // Cases share the main thread, so its priority and stack pointer are put back to known
        // values each time.
        xbox_GuestThreadSetBasePriority(0);
        g_regs.esp = 0x6000;
    }
    void TearDown() override
    {
        EXPECT_EQ(snap().hold, 0) << "a case left the lock held";
        g_xbox_code_lo = g_xbox_code_hi = 0;
        guest_window_close();
    }
};

TEST_F(cri, settings_are_reported_once)
{
    stderr_capture_begin();
    ml_cri_scope_enter(SCOPE_VA);
    ml_cri_scope_leave(SCOPE_VA);
    ml_cri_scope_enter(SCOPE_VA);
    ml_cri_scope_leave(SCOPE_VA);
    const std::string log = stderr_capture_end();
    // At most one, not exactly one: an earlier case in the same process may already have brought
    // out the line.
    EXPECT_LE(count(log, "[CRI] middleware lock: "), 1);
    EXPECT_EQ(snap().enabled, 1);
}

TEST_F(cri, the_holder_takes_again_without_waiting)
{
    const ml_cri_snapshot before = snap();
    ml_cri_lock(0, 5);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 5);
    ml_cri_lock(0, 9);
    ml_cri_snapshot s = snap();
    EXPECT_EQ(s.inside, 2);
    EXPECT_EQ(s.hold, 2);
    EXPECT_EQ(s.waits, before.waits);
    // The owner is compared by the low 20 bits of the thread id, the same cut the log lines use.
    EXPECT_EQ(s.owner, (uint32_t)plat_thread_current_id() & 0xFFFFF);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 5) << "only the first take raises";
    // This give leaves one take of the two, so the priority must stay raised until the next.
    ml_cri_unlock();
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 5);
    ml_cri_unlock();
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);
    EXPECT_EQ(snap().inside, 0);

    // A take priority of 15 counts as 16, -15 as -16.
    ml_cri_lock(0, 15);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 16);
    ml_cri_unlock();
    ml_cri_lock(0, -15);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), -16);
    ml_cri_unlock();
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);
}

TEST_F(cri, threads_above_the_gate_pass_a_held_lock)
{
    std::atomic<int> step{0};
    std::thread holder = hold_lock(step, 8);
    // Read after hold_lock has returned, so the holder's own take cannot move the count.
    const uint32_t waits = snap().waits;
    std::thread high = guest_thread(3, WAITER_STACK, [&] {
        ml_cri_lock(2, 3);
        // Both threads are inside at once, and hold adds their takes together.
        EXPECT_EQ(snap().hold, 2);
        ml_cri_unlock();
    });
    high.join();
    EXPECT_EQ(snap().waits, waits) << "priority 3 is above gate 2";
    step = 2;
    holder.join();
}

TEST_F(cri, a_waiter_is_let_in_when_the_holder_gives)
{
    // Taken before either thread starts, so the holder can tell from the waits total that the
    // waiter has arrived.
    const ml_cri_snapshot before = snap();
    std::atomic<int> step{0};
    std::thread holder = guest_thread(0, OWNER_STACK, [&] {
        ml_cri_lock(0, 8);
        step = 1;
        // Gives once the waiter waits.
        while (snap().waits == before.waits)
            plat_time_sleep_ns(200000);
        ml_cri_unlock();
    });
    // Without this the waiter could find the lock free and pass without waiting.
    wait_for(step, 1);
    std::thread waiter = guest_thread(0, WAITER_STACK, [&] {
        ml_cri_lock(0, 1);
        EXPECT_EQ(snap().hold, 1) << "let in only once the holder gave";
        // The holder has given its only take, so the waiter enters an empty lock and counts as
        // first taker, which raises it from 0 to 1.
        EXPECT_EQ(xbox_GuestThreadBasePriority(), 1) << "it took first after the holder";
        ml_cri_unlock();
        EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);
    });
    waiter.join();
    holder.join();
    const ml_cri_snapshot after = snap();
    EXPECT_EQ(after.starvations, before.starvations);
    EXPECT_EQ(after.waits, before.waits + 1);
}

TEST_F(cri, a_starved_waiter_is_let_in_after_100_ms_with_one_report_per_second)
{
    wr32(COUNTER_VA, 0);
    std::atomic<int> step{0};
    std::atomic<uint32_t> owner_tid{0};
    std::thread holder = guest_thread(0, OWNER_STACK, [&] {
        owner_tid = (uint32_t)plat_thread_current_id() & 0xFFFFF;
        // The take goes through a counter so that the starvation report has a counter line to
        // show, checked below as counter 1000 = 1.
        ml_cri_counter_lock(COUNTER_VA, 0, 8);
        step = 1;
        wait_for(step, 2);
        ml_cri_counter_unlock(COUNTER_VA);
    });
    wait_for(step, 1);
    // Start just after a second begins, so that both waits below usually end in one second.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // At 0.3 s into a second this sleeps 700 + 10 ms. The two waits of 100 ms then end about 110
    // and 210 ms into the next second.
    plat_time_sleep_ns((uint64_t)(1000000000L - now.tv_nsec) + 10 * MS);

    const ml_cri_snapshot before = snap();
    std::atomic<uint32_t> waiter_tid{0};
    uint64_t elapsed[2] = {0, 0};
    stderr_capture_begin();
    std::thread waiter = guest_thread(0, WAITER_STACK, [&] {
        waiter_tid = (uint32_t)plat_thread_current_id() & 0xFFFFF;
        // The waiter gives everything back between rounds, so the second take must wait its full
        // 100 ms again and count as a second starvation.
        for (uint64_t &e : elapsed) {
            const uint64_t t0 = plat_time_now_ns();
            ml_cri_lock(0, 4);
            e = plat_time_now_ns() - t0;
            EXPECT_EQ(snap().hold, 2);
            EXPECT_EQ(xbox_GuestThreadBasePriority(), 0) << "a waiter let in is not the first taker";
            ml_cri_unlock();
        }
    });
    waiter.join();
    const std::string log = stderr_capture_end();
    step = 2;
    holder.join();

    const ml_cri_snapshot after = snap();
    EXPECT_GE(elapsed[0], 100 * MS);
    EXPECT_GE(elapsed[1], 100 * MS);
    EXPECT_LT(elapsed[0], 5000 * MS);
    EXPECT_EQ(after.starvations, before.starvations + 2);
    // Two outcomes are right, depending on the clock. Waits ending at 0.11 s and 0.21 s share a
    // second and give one report; waits ending at 0.95 s and 1.05 s fall in different seconds and
    // give two.
    const bool one_second = after.last_report_second == after.last_starvation_second &&
                            after.starvation_reports == before.starvation_reports + 1;
    const bool two_seconds = after.starvation_reports == before.starvation_reports + 2;
    EXPECT_TRUE(one_second || two_seconds);
    // The printed lines must match the counter whichever of the two outcomes occurred.
    EXPECT_EQ(count(log, "[CRI] starved 100 ms"), (int)(after.starvation_reports - before.starvation_reports));

    // The count is 1 because the waiter is not yet in when the line is made. The owner's first six
    // addresses fill its list; the waiter's stack holds one address, so its other five places
    // print 0.
    char want[256];
    snprintf(want, sizeof want,
             "[CRI] starved 100 ms, let in: count 1 taken by tid %lx from 11111 12222 13333 14444 15555 16666; "
             "waiter tid %lx prio 0 from 1AAAA 0 0 0 0 0\n",
             (unsigned long)owner_tid.load(), (unsigned long)waiter_tid.load());
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("[CRI]   counter 1000 = 1\n"), std::string::npos) << log;
    // The holder has taken once and not given, and this line lists only four addresses.
    snprintf(want, sizeof want,
             "[CRI]   tid %lx inside 1 takes %d gives %d prio 8 last take from 11111 12222 13333 14444\n",
             (unsigned long)owner_tid.load(), 1, 0);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(rd32(COUNTER_VA), 0u);
}

TEST_F(cri, gate_priority_15_counts_as_16)
{
    std::atomic<int> step{0};
    std::thread holder = hold_lock(step, 1);
    const ml_cri_snapshot before = snap();
    stderr_capture_begin();
    std::thread sixteen = guest_thread(16, WAITER_STACK, [&] {
        ml_cri_lock(15, 16);   // 16 is not above 15 counted as 16
        ml_cri_unlock();
        ml_cri_lock(14, 16);   // but it is above 14
        ml_cri_unlock();
    });
    sixteen.join();
    stderr_capture_end();
    step = 2;
    holder.join();
    // Two takes but a single wait. The first meets gate 15, counted as 16, and since the holder
    // does not give, it ends by starvation. It leaves the thread at 16, as the lock was already
    // held, so the second take passes gate 14.
    const ml_cri_snapshot after = snap();
    EXPECT_EQ(after.waits, before.waits + 1);
    EXPECT_EQ(after.starvations, before.starvations + 1);
}

// The first taker's priority goes back to it even when another thread gives last;
// the last giver keeps its own.
TEST_F(cri, the_first_taker_gets_its_priority_back_when_another_gives_last)
{
    // The steps run as follows: 1, the first thread holds at priority 10; 2, the last thread is in
    // too; 3, the first has given; 4, the last has given and another thread holds; 5, the first
    // has been in and out again.
    std::atomic<int> step{0};
    std::thread first = guest_thread(0, OWNER_STACK, [&] {
        ml_cri_lock(0, 10);
        EXPECT_EQ(xbox_GuestThreadBasePriority(), 10);
        step = 1;
        wait_for(step, 2);
        ml_cri_unlock();   // the other thread still holds: no restore yet
        EXPECT_EQ(xbox_GuestThreadBasePriority(), 10);
        step = 3;
        wait_for(step, 4);
        // Someone else holds the lock now. At gate 5 this thread, back at 0, has to wait;
        // raised to 10 it would pass.
        const uint32_t waits = snap().waits;
        stderr_capture_begin();
        // The take carries out the restore still owed, bringing the thread from 10 to 0 before the
        // gate is tested. The other holder gives only at step 5, so this take gets in by the 100
        // ms limit, and not being first taker it stays at 0 instead of rising to 6.
        ml_cri_lock(5, 6);
        stderr_capture_end();
        EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);
        EXPECT_EQ(snap().waits, waits + 1);
        ml_cri_unlock();
        step = 5;
    });
    wait_for(step, 1);
    // Priority 20 is above gate 0, so this thread joins the first without waiting. As second taker
    // it is not changed to 12.
    std::thread last = guest_thread(20, WAITER_STACK, [&] {
        ml_cri_lock(0, 12);   // above the gate: passes
        step = 2;
        wait_for(step, 3);
        ml_cri_unlock();      // gives last
        EXPECT_EQ(xbox_GuestThreadBasePriority(), 20) << "the last giver keeps its own priority";
    });
    last.join();
    // The lock is empty now, but the thread to be restored is waiting for step 4, so its old
    // priority can only be kept for it until its next take.
    EXPECT_EQ(snap().pending_restores, 1);
    // Starts after the last thread has ended, so it finds the lock free and can hold it while the
    // first thread tries gate 5.
    std::thread other = guest_thread(0, 0x7000, [&] {
        ml_cri_lock(0, 2);
        step = 4;
        wait_for(step, 5);
        ml_cri_unlock();
    });
    other.join();
    first.join();
    EXPECT_EQ(snap().pending_restores, 0);
}

TEST_F(cri, counters_take_once_and_give_at_zero)
{
    wr32(COUNTER_VA, 0);
    ml_cri_counter_lock(COUNTER_VA, 0, 4);
    ml_cri_counter_lock(COUNTER_VA, 0, 4);
    EXPECT_EQ(rd32(COUNTER_VA), 2u);
    ml_cri_snapshot s = snap();
    // The counter went from 0 to 1 to 2, and only the step away from 0 took the lock.
    EXPECT_EQ(s.hold, 1);
    EXPECT_EQ(s.inside, 1);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 4);
    // From 2 to 1 the lock stays held; the next unlock reaches 0 and gives it back.
    ml_cri_counter_unlock(COUNTER_VA);
    EXPECT_EQ(snap().hold, 1);
    ml_cri_counter_unlock(COUNTER_VA);
    EXPECT_EQ(rd32(COUNTER_VA), 0u);
    EXPECT_EQ(snap().hold, 0);
    EXPECT_EQ(xbox_GuestThreadBasePriority(), 0);

    // A counter the title already raised: no take, and its unlock to 0 gives nothing back.
    wr32(COUNTER_VA, 5);
    // The counter goes 5, 6, 5. It does not start from 0, so nothing is taken, and it does not
    // return to 0, so nothing is given.
    ml_cri_counter_lock(COUNTER_VA, 0, 4);
    EXPECT_EQ(snap().hold, 0);
    ml_cri_counter_unlock(COUNTER_VA);
    EXPECT_EQ(rd32(COUNTER_VA), 5u);
    wr32(COUNTER_VA, 0);
}

TEST_F(cri, scope_leaves_answer_what_their_enters_answered)
{
    auto nest = [] {
        int answers[70];
        for (int d = 0; d < 70; ++d) {
            // The word cycles through 0, 1 and -2. Enter answers 1 for 0 and -2 and 0 for 1, so
            // the word is compared as a signed number below 1.
            wr32(SCOPE_VA, (d % 3 == 0) ? 0 : (d % 3 == 1 ? 1 : (uint32_t)-2));
            answers[d] = ml_cri_scope_enter(SCOPE_VA);
            EXPECT_EQ(answers[d], d % 3 != 1);
        }
        EXPECT_EQ(snap().scope_depth, 70);
        // Leaves run in reverse order because each one answers for the innermost scope still open.
        for (int d = 69; d >= 0; --d) {
            // The word has changed since; depths below 64 still answer as their enter did.
            const uint32_t word = (d % 2) ? 7 : 0;
            wr32(SCOPE_VA, word);
            const int answer = ml_cri_scope_leave(SCOPE_VA);
            // At depth 3 the word is now 7, yet leave answers 1 because enter saw 0. Depths 64 to
            // 69 answer from the present word: depth 69 sees 7 and answers 0, depth 68 sees 0 and
            // answers 1.
            const int expect = d < 64 ? answers[d] : (word < 1 ? 1 : 0);
            EXPECT_EQ(answer, expect) << "depth " << d;
        }
        EXPECT_EQ(snap().scope_depth, 0);
        // With nothing entered, leave answers from the word.
        wr32(SCOPE_VA, 1);
        EXPECT_EQ(ml_cri_scope_leave(SCOPE_VA), 0);
        wr32(SCOPE_VA, 0);
        EXPECT_EQ(ml_cri_scope_leave(SCOPE_VA), 1);
    };
    nest();
    // Scope masks belong to their threads.
    std::thread a(nest);
    a.join();
}

TEST_F(cri, a_second_thread_is_kept_out_of_a_busy_server)
{
    wr32(SERVER_VA, 0);
    // The main thread keeps the server until after the second thread has ended; if this enter
    // failed, the refusals below would prove nothing.
    ASSERT_EQ(ml_cri_server_enter(SERVER_VA), 1);
    const uint32_t before = snap().servers_kept_out;
    stderr_capture_begin();
    std::thread second([] {
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(ml_cri_server_enter(SERVER_VA), 0);
        wr32(SERVER_VA, 3);   // a nonzero server word: kept out, not counted
        EXPECT_EQ(ml_cri_server_enter(SERVER_VA), 0);
    });
    second.join();
    const std::string log = stderr_capture_end();
    // The second thread was refused 21 times, but the last refusal came from the nonzero word and
    // does not count.
    EXPECT_EQ(snap().servers_kept_out, before + 20);
    int reported = 0;
    for (uint32_t n = before + 1; n <= before + 20; ++n) {
        // The first four refusals are reported, then only powers of two. From a total of 0, twenty
        // refusals give six lines: 1, 2, 3, 4, 8 and 16.
        if (n <= 4 || (n & (n - 1)) == 0) {
            ++reported;
            char line[96];
            snprintf(line, sizeof line, "[CRI] server %X: a second thread kept out (%u so far)\n", SERVER_VA, n);
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(count(log, "a second thread kept out"), reported);
    // The word still holds the 3 written by the second thread, and leaving must free the server
    // all the same, as the third thread's enter shows.
    ml_cri_server_leave(SERVER_VA);
    std::thread third([] {
        EXPECT_EQ(ml_cri_server_enter(SERVER_VA), 1);
        ml_cri_server_leave(SERVER_VA);
    });
    third.join();
}

TEST_F(cri, errors_are_counted_and_reported_sparsely)
{
    const uint32_t before = snap().errors;
    stderr_capture_begin();
    for (int i = 0; i < 20; ++i)
        ml_cri_error(0xAB, -3);
    const std::string log = stderr_capture_end();
    EXPECT_EQ(snap().errors, before + 20);
    int reported = 0;
    // The first eight errors are reported, then powers of two: from a total of 0, twenty errors
    // give nine lines, the last at 16.
    for (uint32_t n = before + 1; n <= before + 20; ++n)
        reported += n <= 8 || (n & (n - 1)) == 0;
    EXPECT_EQ(count(log, "[CRI] error -3 (arg AB): the console would halt here; carrying on ("), reported);
    // The total lasts for the whole process, so the first error's line can be expected only if
    // none was raised before this case.
    if (before == 0) {
        EXPECT_NE(log.find("(1 so far)\n"), std::string::npos);
    }
}

TEST_F(cri, trace_lines_show_the_guest_return_addresses)
{
    // Replaces the stack pointer from SetUp, so that the trace reads the prepared owner words.
    g_regs.esp = OWNER_STACK;
    stderr_capture_begin();
    ml_cri_lock(0, 3);
    ml_cri_unlock();
    const std::string log = stderr_capture_end();
    char want[160];
    const unsigned long tid = (unsigned long)plat_thread_current_id() & 0xFFFFF;
    // The word at esp is printed first with eight digits, and the six following addresses inside
    // the code range come after the colon.
    snprintf(want, sizeof want,
             "[CRI] lock tid %lx prio 3 count 1 inside 1 from 00011111: 12222 13333 14444 15555 16666 17777\n", tid);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // The unlock line shows the state after the give: the priority is already back at 0 and both
    // counts are 0.
    snprintf(want, sizeof want,
             "[CRI] unlock tid %lx prio 0 count 0 inside 0 from 00011111: 12222 13333 14444 15555 16666 17777\n",
             tid);
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

} // namespace
