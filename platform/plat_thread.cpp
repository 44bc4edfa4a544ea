/*
 * Wraps POSIX threads and builds a spin lock and a futex-based reader/writer lock. Creation passes
 * a start block on the creator's stack to the trampoline and blocks on a semaphore until the new
 * thread has copied what it needs and stored its kernel id. A handle carries the pthread handle,
 * used for join, affinity and CPU time, and the kernel id, used for the priority. Waiters of the
 * reader/writer lock set a flag bit in its word before they sleep, so an unlock makes the wake
 * system call only when that bit is set.
 */
#include "platform/plat_thread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/plat_fault.h"
#include "platform/plat_log.h"
#include "platform/plat_time.h"

namespace {

// Lives on the creator's stack until the new thread has taken its copy.
struct start_block {
    plat_thread_fn fn;
    void *arg;
    int flags;
    char name[PLAT_THREAD_NAME_MAX + 1];
    int64_t tid;
    sem_t started;
};

// Set by the first refused priority change, so that later refusals stay silent.
std::atomic<int> s_priority_refused{0};

void copy_name(char *dst, const char *name)
{
    plat_format(dst, PLAT_THREAD_NAME_MAX + 1, "%s", name ? name : "");
}

void *trampoline(void *p)
{
    start_block *b = (start_block *)p;
    // fn and arg are copied to this thread's own stack because the block dies as soon as the
    // creator wakes.
    const plat_thread_fn fn = b->fn;
    void *arg = b->arg;
    plat_fault_thread_init();
    if (b->name[0])
        pthread_setname_np(pthread_self(), b->name);
    if (b->flags & PLAT_THREAD_PRECISE_SLACK)
        plat_time_precise_slack();
    // Stored before the post, which makes it visible to the creator.
    b->tid = plat_thread_current_id();
    sem_post(&b->started); // b is gone after this
    return (void *)(intptr_t)fn(arg);
}

// Maps a priority to a nice value. The two extremes have fixed values; the rest is clamped to
// -2..2 and scaled by -5, so 1 gives -5, -2 gives 10, and 7 is treated as 2 and gives -10.
int nice_of(int priority)
{
    if (priority <= PLAT_PRIORITY_IDLE)
        return 19;
    if (priority >= PLAT_PRIORITY_TIME_CRITICAL)
        return -20;
    if (priority < PLAT_PRIORITY_LOWEST)
        priority = PLAT_PRIORITY_LOWEST;
    if (priority > PLAT_PRIORITY_HIGHEST)
        priority = PLAT_PRIORITY_HIGHEST;
    return -5 * priority;
}

} // namespace

int plat_thread_create(plat_thread *out, const char *name, uint64_t stack_size, int flags, plat_thread_fn fn,
                       void *arg)
{
    if (!out || !fn)
        return 0;
    start_block b;
    b.fn = fn;
    b.arg = arg;
    b.flags = flags;
    b.tid = 0;
    copy_name(b.name, name);
    sem_init(&b.started, 0, 0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = 0;
    if (stack_size) {
        const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
        // The thread's static TLS blocks live at the top of its stack, so the
        // system minimum alone may leave no room for them.
        const uint64_t min = (uint64_t)PTHREAD_STACK_MIN < (64u << 10) ? (64u << 10) : (uint64_t)PTHREAD_STACK_MIN;
        uint64_t size = stack_size < min ? min : stack_size;
        // Rounds up to whole pages: with 4096-byte pages, 100000 bytes become 102400.
        size = (size + page - 1) / page * page;
        rc = size > (uint64_t)SIZE_MAX ? EINVAL : pthread_attr_setstacksize(&attr, (size_t)size);
    }
    if (!rc && (flags & PLAT_THREAD_DETACHED))
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (!rc)
        rc = pthread_create(&out->handle, &attr, trampoline, &b);
    pthread_attr_destroy(&attr);
    if (rc) {
        sem_destroy(&b.started);
        plat_log("[THREAD] cannot start thread \"%s\" with a %llu-byte stack (error %d)\n", b.name,
                 (unsigned long long)stack_size, rc);
        return 0;
    }
    // A signal can end the wait early. Returning then would destroy the block while the new thread
    // still reads it, so the wait is repeated.
    while (sem_wait(&b.started) != 0 && errno == EINTR) {
    }
    sem_destroy(&b.started);
    out->tid = b.tid;
    return 1;
}

int plat_thread_join(plat_thread t, int *exit_code)
{
    void *result = nullptr;
    const int rc = pthread_join(t.handle, &result);
    if (rc) {
        plat_log("[THREAD] join of thread %lld failed (error %d)\n", (long long)t.tid, rc);
        return 0;
    }
    // The trampoline widened the int result to a pointer; this narrows it back.
    if (exit_code)
        *exit_code = (int)(intptr_t)result;
    return 1;
}

plat_thread plat_thread_self(void)
{
    plat_thread t;
    t.handle = pthread_self();
    t.tid = plat_thread_current_id();
    return t;
}

int64_t plat_thread_current_id(void) { return (int64_t)syscall(SYS_gettid); }

int plat_thread_set_name(const char *name)
{
    char cut[PLAT_THREAD_NAME_MAX + 1];
    copy_name(cut, name);
    return pthread_setname_np(pthread_self(), cut) == 0;
}

void plat_thread_yield(void) { sched_yield(); }

int plat_thread_set_affinity(plat_thread t, uint64_t cpu_mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu)
        if (cpu_mask & (1ull << cpu))
            CPU_SET(cpu, &set);
    // An empty mask would leave the thread no CPU to run on, so it is refused without asking the
    // kernel.
    const int rc = cpu_mask ? pthread_setaffinity_np(t.handle, sizeof set, &set) : EINVAL;
    if (rc) {
        plat_log("[THREAD] affinity 0x%llx for thread %lld refused (error %d)\n", (unsigned long long)cpu_mask,
                 (long long)t.tid, rc);
        return 0;
    }
    return 1;
}

int plat_thread_set_priority(plat_thread t, int priority)
{
    const int nice = nice_of(priority);
    // On Linux the nice value belongs to the single thread, so PRIO_PROCESS with a kernel thread
    // id changes that thread alone.
    if (setpriority(PRIO_PROCESS, (id_t)t.tid, nice) == 0)
        return 1;
    // Saved before anything else can overwrite errno.
    const int err = errno;
    if (!s_priority_refused.exchange(1))
        plat_log("[THREAD] thread priority %d (nice %d) refused (errno %d); priorities stay as they are\n", priority,
                 nice, err);
    return 0;
}

int plat_thread_cpu_ns(plat_thread t, uint64_t *ns)
{
    clockid_t clock;
    timespec ts;
    if (!ns || pthread_getcpuclockid(t.handle, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    *ns = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    return 1;
}

void plat_spin_lock(std::atomic<int> *lock)
{
    int expected = 0;
    while (!lock->compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed exchange stores the value it found in expected. Without this reset the next
        // round would compare with 1 and take a lock that is held.
        expected = 0;
        sched_yield();
    }
}

void plat_spin_unlock(std::atomic<int> *lock) { lock->store(0, std::memory_order_release); }

// The word: bit 31 a writer holds it, bit 30 someone sleeps on it, the rest the
// number of readers holding it.
namespace {
constexpr uint32_t SRW_WRITER = 1u << 31;
constexpr uint32_t SRW_WAITERS = 1u << 30;

// Marks the word as waited on and sleeps while it still reads v | SRW_WAITERS.
void srw_wait(plat_srw *l, uint32_t v)
{
    // When the word changed since the caller read it, the function returns without sleeping and
    // the caller looks at the lock again.
    if (!(v & SRW_WAITERS) &&
        !l->word.compare_exchange_strong(v, v | SRW_WAITERS, std::memory_order_relaxed, std::memory_order_relaxed))
        return;
    // The kernel compares the word once more before it sleeps, so an unlock that came in between
    // is not missed. A return does not mean the lock is free; the callers loop.
    syscall(SYS_futex, (uint32_t *)&l->word, FUTEX_WAIT_PRIVATE, v | SRW_WAITERS, nullptr, nullptr, 0);
}

void srw_wake(plat_srw *l) { syscall(SYS_futex, (uint32_t *)&l->word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0); }
} // namespace

void plat_srw_lock_exclusive(plat_srw *l)
{
    uint32_t v = 0;
    // Fast path for a free lock with no waiters.
    if (l->word.compare_exchange_strong(v, SRW_WRITER, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    for (;;) {
        v = l->word.load(std::memory_order_relaxed);
        if ((v & ~SRW_WAITERS) == 0) {
            // Keeps the waiters bit if it is set, so that this writer's unlock still wakes the
            // sleepers.
            if (l->word.compare_exchange_weak(v, v | SRW_WRITER, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        srw_wait(l, v);
    }
}

void plat_srw_unlock_exclusive(plat_srw *l)
{
    // No reader can hold it beside the writer: the word goes back to 0, and
    // whoever slept on it tries again.
    if (l->word.exchange(0, std::memory_order_release) & SRW_WAITERS)
        srw_wake(l);
}

void plat_srw_lock_shared(plat_srw *l)
{
    for (;;) {
        uint32_t v = l->word.load(std::memory_order_relaxed);
        if (!(v & SRW_WRITER)) {
            // Adding 1 counts one more reader and leaves the waiters bit alone. Readers get in
            // even while a writer sleeps on the word.
            if (l->word.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        srw_wait(l, v);
    }
}

void plat_srw_unlock_shared(plat_srw *l)
{
    const uint32_t old = l->word.fetch_sub(1, std::memory_order_release);
    // Only the last reader wakes: an old value of 0x40000001 means one reader and the waiters bit.
    if ((old & ~SRW_WAITERS) == 1 && (old & SRW_WAITERS)) {
        // Cleared before the wake. The other way round, a woken thread could mark the word and
        // sleep again just before the bit vanished, and the next unlock would not wake it.
        l->word.fetch_and(~SRW_WAITERS, std::memory_order_relaxed);
        srw_wake(l);
    }
}
