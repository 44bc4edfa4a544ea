// Runtime threads: names as the kernel shows them, stack sizes, alternate
// signal stacks, affinity, priority, timer slack and CPU time.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/plat_thread.h"

namespace {

// Gets the text with a single read, so at most 4095 bytes come back. Trailing newlines are dropped
// so that a one-line file such as comm compares equal to a plain string. A file that cannot be
// opened gives the same empty string as an empty one.
std::string proc_text(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[4096];
    // One byte is held back so that the terminator at buf[n] still fits when the read fills the
    // buffer.
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    std::string s(buf);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The value of one "Key:\tvalue" line of /proc/self/task/<tid>/status.
std::string task_status(int64_t tid, const char *key)
{
    const std::string text = proc_text("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string k = std::string(key) + ":\t";
    const size_t at = text.find(k);
    if (at == std::string::npos)
        return "";
    const size_t end = text.find('\n', at);
    // The length runs from the end of the key to the newline, so "Cpus_allowed_list:\t3\n" yields
    // "3"; a last line without a newline runs to the end of the text.
    return text.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

// A thread that reports what it sees of itself and waits to be let go.
struct probe {
    // The test sets go to let the thread finish; the thread sets ready once its report is
    // complete. The other fields are plain, so the test reads them only after seeing ready or
    // after joining.
    std::atomic<int> go{0};
    std::atomic<int> ready{0};
    uint64_t stack_size = 0;
    // Stays -1 if the thread's attributes could not be read, which matches neither expected value,
    // 0 or 1.
    int detached = -1;
    int alt_stack_enabled = 0;
    uint64_t alt_stack_size = 0;
    unsigned long timer_slack = 0;
    int64_t tid = 0;
    // CPU milliseconds to burn before reporting; it must be set before the thread is created.
    int spin_ms = 0;
};

int probe_main(void *arg)
{
    probe *p = (probe *)arg;
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        int state = 0;
        pthread_attr_getdetachstate(&attr, &state);
        p->detached = state == PTHREAD_CREATE_DETACHED;
        pthread_attr_destroy(&attr);
    }
    p->stack_size = size;
    stack_t ss;
    // A null first argument only queries the current alternate stack and changes nothing.
    if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE)) {
        p->alt_stack_enabled = 1;
        p->alt_stack_size = ss.ss_size;
    }
    p->timer_slack = (unsigned long)prctl(PR_GET_TIMERSLACK);
    p->tid = plat_thread_current_id();
    if (p->spin_ms) {
        timespec ts;
        do {
            // This clock advances only while this thread runs, so time spent preempted does not
            // count. With spin_ms at 30 the loop ends once 30,000,000 ns of CPU time are used.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        } while (ts.tv_sec * 1000 + ts.tv_nsec / 1000000 < p->spin_ms);
    }
    // Must come after every field above is written, because a waiting test reads them as soon as
    // it sees this.
    p->ready = 1;
    while (!p->go.load())
        plat_thread_yield();
    return 7;
}

TEST(Thread, NameIsVisibleToTheKernelAndCutTo15Characters)
{
    probe p;
    plat_thread t;
    ASSERT_EQ(plat_thread_create(&t, "plat-test-named-thread", 0, 0, probe_main, &p), 1);
    EXPECT_GT(t.tid, 0);
    // The probe is still held by go, so its /proc entry exists. The kernel keeps 15 characters
    // plus a terminator, which cuts the name just before "-thread".
    EXPECT_EQ(proc_text("/proc/self/task/" + std::to_string(t.tid) + "/comm"), "plat-test-named");
    // Found among all the process's threads, once.
    int found = 0;
    DIR *d = opendir("/proc/self/task");
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            found += proc_text(std::string("/proc/self/task/") + e->d_name + "/comm") == "plat-test-named";
    closedir(d);
    EXPECT_EQ(found, 1);
    p.go = 1;
    int code = 0;
    ASSERT_EQ(plat_thread_join(t, &code), 1);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(p.tid, t.tid);
    EXPECT_EQ(p.detached, 0);
    EXPECT_NE(p.timer_slack, 1ul); // only asked for with the flag
}

TEST(Thread, StackSizesAndSignalStack)
{
    const struct {
        uint64_t asked;
        uint64_t at_least;
    } cases[] = {
        {64ull << 20, 64ull << 20},  // the guest thread's size
        {16ull << 20, 16ull << 20},
        {1000, 16384},               // raised to the system minimum
        {0, 16384},                  // the default
    };
    for (const auto &c : cases) {
        probe p;
        // Set before creation so the probe runs straight through; otherwise the join below would
        // never return.
        p.go = 1;
        plat_thread t;
        ASSERT_EQ(plat_thread_create(&t, "plat-stack", c.asked, 0, probe_main, &p), 1) << c.asked;
        ASSERT_EQ(plat_thread_join(t, nullptr), 1);
        EXPECT_GE(p.stack_size, c.at_least) << c.asked;
        EXPECT_EQ(p.alt_stack_enabled, 1) << c.asked;
        EXPECT_GE(p.alt_stack_size, 64u * 1024) << c.asked;
    }
}

TEST(Thread, DetachedThreadRunsAndPreciseSlackIsSet)
{
    // Static because a detached thread cannot be joined: it may still be reading go after this
    // test has returned.
    static probe p;
    p.go = 1;
    plat_thread t;
    ASSERT_EQ(plat_thread_create(&t, "plat-detached", 0, PLAT_THREAD_DETACHED | PLAT_THREAD_PRECISE_SLACK, probe_main,
                                 &p),
              1);
    // Polls for about 30 seconds at least before giving up, since there is no join to wait on.
    for (int i = 0; i < 30000 && !p.ready.load(); ++i)
        usleep(1000);
    ASSERT_EQ(p.ready.load(), 1);
    EXPECT_EQ(p.timer_slack, 1ul);
    EXPECT_EQ(p.detached, 1);
}

TEST(Thread, AffinityPriorityAndCpuTime)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    // Picks the first CPU this thread may use, as the kernel refuses a mask with no permitted CPU.
    // The search stops at 64 because the mask passed below is one 64-bit word: CPU 3 becomes 8.
    while (cpu < 64 && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    ASSERT_LT(cpu, 64);

    probe p;
    p.spin_ms = 30;
    plat_thread t;
    ASSERT_EQ(plat_thread_create(&t, "plat-affinity", 0, 0, probe_main, &p), 1);

    ASSERT_EQ(plat_thread_set_affinity(t, 1ull << cpu), 1);
    EXPECT_EQ(task_status(t.tid, "Cpus_allowed_list"), std::to_string(cpu));
    EXPECT_EQ(plat_thread_set_affinity(t, 0), 0);

    ASSERT_EQ(plat_thread_set_priority(t, PLAT_PRIORITY_BELOW_NORMAL), 1);
    errno = 0;
    // On Linux the nice value belongs to each thread, so a thread id is accepted here.
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)t.tid), 5);
    ASSERT_EQ(plat_thread_set_priority(t, PLAT_PRIORITY_IDLE), 1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)t.tid), 19);
    // Our own thread is untouched.
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)plat_thread_current_id()), getpriority(PRIO_PROCESS, 0));

    // The 30 ms are certain to be used up only once ready is set, so the CPU time is read after
    // this wait and before the thread is released.
    while (!p.ready.load())
        usleep(1000); // the thread runs at the lowest priority now: leave it the CPU
    uint64_t ns = 0;
    ASSERT_EQ(plat_thread_cpu_ns(t, &ns), 1);
    EXPECT_GE(ns, 30ull * 1000 * 1000);
    uint64_t self_ns = 0;
    ASSERT_EQ(plat_thread_cpu_ns(plat_thread_self(), &self_ns), 1);
    EXPECT_GT(self_ns, 0u);
    p.go = 1;
    ASSERT_EQ(plat_thread_join(t, nullptr), 1);
}

TEST(Thread, SetNameOfCallingThread)
{
    // The calling thread outlives this test, so its name is saved here and put back at the end.
    char old[32];
    ASSERT_EQ(pthread_getname_np(pthread_self(), old, sizeof old), 0);
    ASSERT_EQ(plat_thread_set_name("a-much-longer-name-than-fifteen"), 1);
    EXPECT_EQ(proc_text("/proc/self/task/" + std::to_string(plat_thread_current_id()) + "/comm"), "a-much-longer-n");
    pthread_setname_np(pthread_self(), old);
}

} // namespace

// Writers move two words together under the exclusive lock; readers under the
// shared lock must never see them apart, and nothing is lost.
TEST(Thread, SlimReaderWriterLockKeepsWritersAlone)
{
    // Static storage lets the lambdas use these without capturing them, and starts both words at
    // zero.
    static plat_srw lock;
    static uint64_t a, b;
    static std::atomic<int> torn{0};
    constexpr int WRITERS = 3, READERS = 3, ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([] {
            for (int i = 0; i < ROUNDS; ++i) {
                plat_srw_lock_exclusive(&lock);
                // A plain read and write back: two writers inside together could both store the
                // same value, leaving the final count below 3 * 20000 = 60000.
                const uint64_t v = a + 1;
                a = v;
                // Every 64th round gives up the CPU while a is already ahead of b, so a reader
                // wrongly let in would be likely to see them differ.
                if ((i & 63) == 0)
                    sched_yield();
                b = v;
                plat_srw_unlock_exclusive(&lock);
            }
        });
    for (int r = 0; r < READERS; ++r)
        threads.emplace_back([] {
            for (int i = 0; i < ROUNDS; ++i) {
                plat_srw_lock_shared(&lock);
                if (a != b)
                    torn.fetch_add(1);
                plat_srw_unlock_shared(&lock);
            }
        });
    // All threads must end before a and b are read below without the lock.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, (uint64_t)WRITERS * ROUNDS);
    EXPECT_EQ(b, a);
    EXPECT_EQ(lock.word.load(), 0u) << "the lock is free and nobody is marked waiting";
}
