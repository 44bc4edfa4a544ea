// Threads of the runtime: POSIX threads with an explicit stack size and a
// name, detached or joinable. Every thread made here sets up its fault
// handling (plat_fault_thread_init) before it runs its function.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

// A thread: value handle. The kernel thread id is known once create returns.
// A detached thread's handle must not be used after the thread has ended.
struct plat_thread {
    pthread_t handle;
    int64_t tid;
};

typedef int (*plat_thread_fn)(void *arg);

enum {
    PLAT_THREAD_NAME_MAX = 15,          // longer names are cut (the kernel's limit)
    PLAT_THREAD_DETACHED = 1,           // flags of plat_thread_create
    PLAT_THREAD_PRECISE_SLACK = 2,      // smallest timer slack (threads that sleep in microseconds)
};

// Priorities, best effort (a refused change is logged once and not fatal).
enum {
    PLAT_PRIORITY_IDLE = -15,
    PLAT_PRIORITY_LOWEST = -2,
    PLAT_PRIORITY_BELOW_NORMAL = -1,
    PLAT_PRIORITY_NORMAL = 0,
    PLAT_PRIORITY_ABOVE_NORMAL = 1,
    PLAT_PRIORITY_HIGHEST = 2,
    PLAT_PRIORITY_TIME_CRITICAL = 15,
};

// Starts fn(arg) on a new thread with the given stack size in bytes (0: the
// default; smaller sizes are raised to the system minimum) and name. Returns
// when the thread runs (its name and id are set). 1 on success, 0 with one log line.
int plat_thread_create(plat_thread *out, const char *name, uint64_t stack_size, int flags, plat_thread_fn fn,
                       void *arg);
// Waits for a joinable thread; its function's result goes to exit_code (may be null). 1 on success.
int plat_thread_join(plat_thread t, int *exit_code);

plat_thread plat_thread_self(void);
// Kernel id of the calling thread.
int64_t plat_thread_current_id(void);
// Names the calling thread (cut to 15 characters). 1 on success.
int plat_thread_set_name(const char *name);
void plat_thread_yield(void);

// The spin lock of small process-wide tables: compare-and-swap from 0 to 1,
// giving up the time slice while another thread holds it.
void plat_spin_lock(std::atomic<int> *lock);
void plat_spin_unlock(std::atomic<int> *lock);

// A slim reader/writer lock: one word, taken with a single atomic operation
// when free; waiters sleep on the word. Zero-initialised is unlocked.
struct plat_srw {
    std::atomic<uint32_t> word;
};
void plat_srw_lock_exclusive(plat_srw *l);
void plat_srw_unlock_exclusive(plat_srw *l);
void plat_srw_lock_shared(plat_srw *l);
void plat_srw_unlock_shared(plat_srw *l);

// Runs the thread only on the CPUs of the mask (bit n: CPU n, the first 64). 1 on success.
int plat_thread_set_affinity(plat_thread t, uint64_t cpu_mask);
// Sets one of the PLAT_PRIORITY_ levels (as the thread's nice value). 1 on success.
int plat_thread_set_priority(plat_thread t, int priority);
// CPU time (user + system) the thread has used so far, in ns. 1 on success.
int plat_thread_cpu_ns(plat_thread t, uint64_t *ns);
