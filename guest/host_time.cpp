// Host clock and sleeps. A sleep runs to an absolute deadline on the monotonic
// clock with the thread's timer slack at its minimum; when the precise sleep is
// refused it falls back to a millisecond sleep. The timer thread's sleep waits
// on a process-wide auto-reset wake object with the deadline as its time-out.
#include "guest/host_time.h"

#include "guest/thread_acct.h"
#include "platform/plat_time.h"

// Per thread: the timer slack is set on the first sleep; a refusal is not retried.
static thread_local int t_slack_tried;

static uint64_t ceil_ms(uint64_t ns)
{
    return ns / 1000000u + (ns % 1000000u != 0);
}

static void precise_slack_once(void)
{
    if (!t_slack_tried) {
        t_slack_tried = 1;
        plat_time_precise_slack();
    }
}

static void sleep_precise(uint64_t ns)
{
    precise_slack_once();
    if (!plat_time_sleep_ns(ns))
        plat_time_sleep_ms(ceil_ms(ns));
}

uint64_t xbox_HostNowNs(void)
{
    return plat_time_now_ns();
}

void xbox_HostSleepNs(uint64_t ns)
{
    if (!xbox_ThreadAcctInit()) {
        if (ns)
            sleep_precise(ns);
        return;
    }
    const uint64_t start = plat_time_now_ns();
    if (ns)
        sleep_precise(ns);
    xbox_ThreadAcctAdd(THREAD_ACCT_SLEEP, plat_time_now_ns() - start);
}

static plat_wake s_wake = {-1};

static int wake_create(void)
{
    return plat_wake_create(&s_wake);
}

// The wake object, created once; null when it could not be made.
static plat_wake *timer_wake(void)
{
    static const int made = wake_create();
    return made ? &s_wake : nullptr;
}

void xbox_HostTimerSleepNs(uint64_t ns)
{
    plat_wake *w = timer_wake();
    if (ns == 0 || !w) {
        xbox_HostSleepNs(ns);
        return;
    }
    precise_slack_once();
    if (plat_wake_wait_ns(w, ns) < 0)
        sleep_precise(ns);
}

int xbox_HostTimerWake(void)
{
    plat_wake *w = timer_wake();
    return w ? plat_wake_signal(w) : 0;
}

void xbox_HostTimerThreadInit(void) {}

void xbox_host_stacks_dump(void) {}
