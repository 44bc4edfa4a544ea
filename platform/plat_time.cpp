#include "platform/plat_time.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/plat_log.h"

static const uint64_t NS_PER_SEC = 1000000000ull;
// Deadlines are kept below this so that seconds fit a time_t with room to spare.
static const uint64_t DEADLINE_MAX_NS = (uint64_t)INT64_MAX / 2;

static uint64_t ts_to_ns(const timespec &ts)
{
    return (uint64_t)ts.tv_sec * NS_PER_SEC + (uint64_t)ts.tv_nsec;
}

static timespec ns_to_ts(uint64_t ns)
{
    timespec ts;
    ts.tv_sec = (time_t)(ns / NS_PER_SEC);
    ts.tv_nsec = (long)(ns % NS_PER_SEC);
    return ts;
}

// now + ns without wrapping past the largest deadline we hand to the kernel.
static uint64_t deadline_after(uint64_t now, uint64_t ns)
{
    if (ns > DEADLINE_MAX_NS - now)
        return DEADLINE_MAX_NS;
    return now + ns;
}

uint64_t plat_time_now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts_to_ns(ts);
}

uint64_t plat_time_coarse_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts_to_ns(ts);
}

int plat_time_sleep_ns(uint64_t ns)
{
    const timespec until = ns_to_ts(deadline_after(plat_time_now_ns(), ns));
    for (;;) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        if (rc == 0)
            return 1;
        if (rc != EINTR)
            return 0;
    }
}

void plat_time_sleep_ms(uint64_t ms)
{
    const uint64_t chunk = 1000u * 1000u;  // poll takes an int of milliseconds
    while (ms > 0) {
        const uint64_t step = ms < chunk ? ms : chunk;
        if (poll(nullptr, 0, (int)step) < 0 && errno == EINTR)
            continue;  // repeat the step: the sleep may run long, never short of the wish
        ms -= step;
    }
}

int plat_time_precise_slack(void)
{
    return prctl(PR_SET_TIMERSLACK, 1ul, 0ul, 0ul, 0ul) == 0;
}

int plat_wake_create(plat_wake *w)
{
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->fd < 0) {
        plat_log("[TIME] wake object: eventfd failed (errno %d)\n", errno);
        return 0;
    }
    return 1;
}

void plat_wake_close(plat_wake *w)
{
    if (w->fd >= 0)
        close(w->fd);
    if (w->timer >= 0)
        close(w->timer);
    w->fd = -1;
    w->timer = -1;
}

int plat_wake_timer_create(plat_wake *w)
{
    if (w->fd < 0)
        return 0;
    if (w->timer >= 0)
        return 1;
    w->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (w->timer < 0) {
        plat_log("[TIME] wake object: timerfd failed (errno %d)\n", errno);
        return 0;
    }
    return 1;
}

int plat_wake_ring_after_ns(plat_wake *w, uint64_t ns)
{
    if (w->timer < 0)
        return 0;
    itimerspec its = {};
    its.it_value = ns_to_ts(ns);
    // A new setting also drops a ring not yet read.
    return timerfd_settime(w->timer, 0, &its, nullptr) == 0;
}

int plat_wake_signal(plat_wake *w)
{
    if (w->fd < 0)
        return 0;
    const uint64_t one = 1;
    for (;;) {
        ssize_t n = write(w->fd, &one, sizeof one);
        if (n == (ssize_t)sizeof one)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: the counter is saturated, so the wake is pending anyway.
        return n < 0 && errno == EAGAIN ? 1 : 0;
    }
}

// Takes what an eventfd or a timerfd holds. 1 when it held something.
static int fd_consume(int fd)
{
    uint64_t count;
    for (;;) {
        ssize_t n = read(fd, &count, sizeof count);
        if (n == (ssize_t)sizeof count)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;  // EAGAIN: another waiter took it first
    }
}

int plat_wake_wait_ns(plat_wake *w, uint64_t ns)
{
    if (w->fd < 0)
        return -1;
    const uint64_t deadline = deadline_after(plat_time_now_ns(), ns);
    for (;;) {
        const uint64_t now = plat_time_now_ns();
        const timespec left = ns_to_ts(now < deadline ? deadline - now : 0);
        pollfd pfd[2] = {{w->fd, POLLIN, 0}, {w->timer, POLLIN, 0}};
        int rc = ppoll(pfd, w->timer >= 0 ? 2 : 1, &left, nullptr);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (rc > 0 && (pfd[0].revents & POLLIN) && fd_consume(w->fd))
            return 1;
        if (rc > 0 && w->timer >= 0 && (pfd[1].revents & POLLIN) && fd_consume(w->timer))
            return 1;
        // Time-out (or another waiter took the wake): done once the deadline has
        // passed on the clock we promise against.
        if (plat_time_now_ns() >= deadline)
            return 0;
    }
}

uint64_t plat_time_self_cpu_ns(void)
{
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return ts_to_ns(ts);
}

// Thread-exit record of the watches: the value of the key is the watch of the
// exiting thread; its destructor runs on that thread, where its clock still works.
static pthread_key_t s_watch_key;
static int s_watch_key_ok;
static pthread_once_t s_watch_once = PTHREAD_ONCE_INIT;

static void watch_thread_ended(void *value)
{
    plat_cpu_watch *w = (plat_cpu_watch *)value;
    w->final_ns.store(plat_time_self_cpu_ns(), std::memory_order_relaxed);
    w->ended.store(1, std::memory_order_release);
}

static void watch_key_create(void)
{
    s_watch_key_ok = pthread_key_create(&s_watch_key, watch_thread_ended) == 0;
}

int plat_cpu_watch_start(plat_cpu_watch *w)
{
    pthread_once(&s_watch_once, watch_key_create);
    w->ended.store(0, std::memory_order_relaxed);
    w->final_ns.store(0, std::memory_order_relaxed);
    w->has_clock = pthread_getcpuclockid(pthread_self(), &w->clock) == 0;
    // Without the exit record a clock could outlive its thread and, once the
    // thread id is reused, read another thread: then the clock is not kept.
    if (!s_watch_key_ok || pthread_setspecific(s_watch_key, w) != 0)
        w->has_clock = 0;
    return w->has_clock;
}

int plat_cpu_watch_read(plat_cpu_watch *w, uint64_t *out_ns)
{
    if (w->ended.load(std::memory_order_acquire)) {
        *out_ns = w->final_ns.load(std::memory_order_relaxed);
        return 1;
    }
    if (!w->has_clock)
        return 0;
    timespec ts;
    const int ok = clock_gettime(w->clock, &ts) == 0;
    // The thread may have ended while its clock was read: its final time stands.
    if (w->ended.load(std::memory_order_acquire)) {
        *out_ns = w->final_ns.load(std::memory_order_relaxed);
        return 1;
    }
    if (!ok)
        return 0;
    *out_ns = ts_to_ns(ts);
    return 1;
}
