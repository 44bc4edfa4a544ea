// Clocks and sleeps on the host: the monotonic clock in nanoseconds, a precise
// sleep to an absolute deadline, an early-wakeable sleep on a wake object, and
// the CPU time of threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

// Monotonic clock (CLOCK_MONOTONIC) in nanoseconds.
uint64_t plat_time_now_ns(void);
// The same clock at the kernel's tick resolution (a few milliseconds), read
// without asking the clock hardware: for periods of seconds on hot paths.
uint64_t plat_time_coarse_ns(void);

// Sleeps at least ns against the monotonic clock (absolute deadline, so a
// signal that interrupts the sleep does not shorten it). 1 on success, 0 when
// the clock refused the sleep; the caller then falls back to plat_time_sleep_ms.
int plat_time_sleep_ns(uint64_t ns);

// Coarse sleep of at least ms milliseconds that does not depend on the
// high-resolution timer path.
void plat_time_sleep_ms(uint64_t ms);

// Asks for the smallest timer slack on the calling thread, so that its sleeps
// end within microseconds of their deadline. 1 on success.
int plat_time_precise_slack(void);

// A wake object with auto-reset semantics: a signal that finds nobody waiting
// stays pending and ends the next wait at once; the wait that sees it consumes
// it; several signals before a wait count as one.
struct plat_wake {
    int fd = -1;     // eventfd; -1 when not created
    int timer = -1;  // rings the wake by itself (plat_wake_timer_create); -1: none
};

// 1 on success; on failure w->fd is -1 (one log line).
int plat_wake_create(plat_wake *w);
// Closes the wake and its timer.
void plat_wake_close(plat_wake *w);
// 1 on success, 0 on failure.
int plat_wake_signal(plat_wake *w);
// Waits until the wake is signalled (or its timer rings) or ns have passed.
// 1 when woken (the wake is consumed), 0 when the time ran out, -1 when the
// wait itself failed.
int plat_wake_wait_ns(plat_wake *w, uint64_t ns);
// Gives a created wake a timer. 1 on success; on failure w->timer stays -1.
int plat_wake_timer_create(plat_wake *w);
// Sets the timer to ring the wake once, ns from now (replacing an earlier
// setting); ns 0 takes a setting back, and a ring not yet waited for with it.
// 1 on success, 0 without a timer or when the clock refused.
int plat_wake_ring_after_ns(plat_wake *w, uint64_t ns);

// CPU time of threads.
// CPU time (user + system) of the calling thread in ns.
uint64_t plat_time_self_cpu_ns(void);

// The CPU time of one thread, readable from any thread, also after the watched
// thread has ended (its final time is kept then). The record must stay valid
// for the rest of the process once started.
struct plat_cpu_watch {
    clockid_t clock;                  // the thread's CPU clock while it lives
    int has_clock;
    std::atomic<int> ended;           // set by the thread as it ends
    std::atomic<uint64_t> final_ns;   // its CPU time at the end
};
// Starts watching the calling thread (one watch per thread). 1 on success.
int plat_cpu_watch_start(plat_cpu_watch *w);
// CPU time of the watched thread. 1 on success, 0 when it cannot be read.
int plat_cpu_watch_read(plat_cpu_watch *w, uint64_t *out_ns);
