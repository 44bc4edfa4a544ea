// Thread accounting and its once-a-second report.
#include "guest/thread_acct.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/plat_thread.h"
#include "platform/plat_time.h"

// Adds up the time that threads spend waiting and sleeping, and prints the rates once a second. A
// thread claims a slot in a fixed table the first time it is named or charged, then adds to its
// own totals without a lock. A detached reporter thread reads the totals, subtracts those of the
// previous report and scales the change to one second. Names and previous values are shared under
// s_report_lock; whether accounting is on is decided once under s_init_lock.
struct thread_acct_slot {
    char name[THREAD_ACCT_NAME_CAP];
    std::atomic<uint64_t> wait_ns;   // written by the slot's own thread
    std::atomic<uint64_t> sleep_ns;
    uint64_t wait_reported;          // the values at the last report
    uint64_t sleep_reported;
    uint64_t cpu_reported;
    std::atomic<int> active;
    plat_cpu_watch cpu;
};

static thread_acct_slot s_slots[THREAD_ACCT_SLOTS];
// Slots handed out so far; it never goes down, so a slot is not reused when its thread ends.
static std::atomic<int> s_taken;
static std::atomic<int> s_state{-1};  // -1 unread, 0 off, 1 on
static std::mutex s_init_lock;
// Guards the names and the report's bookkeeping (the reporter and a thread naming itself).
static std::mutex s_report_lock;
static std::atomic<uint64_t> s_kick_count;
static std::atomic<uint64_t> s_kick_ns;
static uint64_t s_kick_count_reported;
static uint64_t s_kick_ns_reported;

static thread_local thread_acct_slot *t_slot;
static thread_local int t_no_slot;  // this thread found every slot taken

void (*g_xbox_thread_named)(const char *name);

// The calling thread's slot, claimed on first use; null beyond the last slot.
static thread_acct_slot *claim_slot(void)
{
    if (t_slot || t_no_slot)
        return t_slot;
    int index = s_taken.load(std::memory_order_relaxed);
    // A failed exchange reloads index, so the limit is tested again on each try. From 63 one
    // thread moves the count to 64; the next sees 64 and gives up, so the count never passes the
    // table.
    do {
        if (index >= THREAD_ACCT_SLOTS) {
            t_no_slot = 1;
            return nullptr;
        }
    } while (!s_taken.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
    thread_acct_slot *slot = &s_slots[index];
    snprintf(slot->name, sizeof slot->name, "thread %d", index);
    plat_cpu_watch_start(&slot->cpu);
    plat_cpu_watch_read(&slot->cpu, &slot->cpu_reported);
    // Release pairs with the acquire load in the report: a reporter that sees active set also sees
    // the name, the watch and the CPU starting value.
    slot->active.store(1, std::memory_order_release);
    t_slot = slot;
    return slot;
}

static double per_second_ms(uint64_t delta_ns, uint64_t real_ns)
{
    // 50,000,000 ns over 2 s of real time is 50 ms times 0.5, so 25 ms per second. real_ns must
    // not be zero; the report raises 0 to 1.
    return (double)delta_ns / 1e6 * (1e9 / (double)real_ns);
}

// Appends text when the line stays within limit characters. 1 when appended.
static int line_append(char *line, size_t *used, size_t limit, const char *text, int len)
{
    // limit leaves out the terminator, which the copy of len + 1 bytes brings along; line
    // therefore needs limit + 1 bytes. A negative len, as from a failed snprintf, adds nothing.
    if (len < 0 || *used + (size_t)len > limit)
        return 0;
    memcpy(line + *used, text, (size_t)len + 1);
    *used += (size_t)len;
    return 1;
}

size_t xbox_ThreadAcctReportLine(char *line, uint64_t real_ns)
{
    std::lock_guard<std::mutex> guard(s_report_lock);
    if (real_ns == 0)
        real_ns = 1;
    size_t used = 0;
    line[0] = 0;
    line_append(line, &used, THREAD_ACCT_LINE_CAP - 1, "[THREADS] ms/s:", 15);

    char entry[160];
    const int taken = s_taken.load(std::memory_order_relaxed);
    for (int i = 0; i < taken && i < THREAD_ACCT_SLOTS; ++i) {
        thread_acct_slot *slot = &s_slots[i];
        if (!slot->active.load(std::memory_order_acquire))
            continue;
        // Starts from the last value, so a read that leaves cpu alone counts as no change.
        uint64_t cpu = slot->cpu_reported;
        plat_cpu_watch_read(&slot->cpu, &cpu);
        const uint64_t wait = slot->wait_ns.load(std::memory_order_relaxed);
        const uint64_t sleep = slot->sleep_ns.load(std::memory_order_relaxed);
        const double cpu_ms = per_second_ms(cpu > slot->cpu_reported ? cpu - slot->cpu_reported : 0, real_ns);
        const double wait_ms = per_second_ms(wait - slot->wait_reported, real_ns);
        const double sleep_ms = per_second_ms(sleep - slot->sleep_reported, real_ns);
        // Moved on even for threads too quiet to be printed, so their time does not pile up into a
        // later report.
        slot->cpu_reported = cpu > slot->cpu_reported ? cpu : slot->cpu_reported;
        slot->wait_reported = wait;
        slot->sleep_reported = sleep;
        if ((cpu_ms >= 10.0 || wait_ms >= 10.0 || sleep_ms >= 10.0) && used < 1440) {
            const int n = snprintf(entry, sizeof entry, " | %s cpu %.0f obj %.0f sleep %.0f", slot->name, cpu_ms,
                                   wait_ms, sleep_ms);
            if (n < (int)sizeof entry)
                line_append(line, &used, THREAD_ACCT_LINE_CAP - 1, entry, n);
        }
    }

    const uint64_t kicks = s_kick_count.load(std::memory_order_relaxed);
    const uint64_t kick_ns = s_kick_ns.load(std::memory_order_relaxed);
    if (used <= 1471) {
        const int n = snprintf(entry, sizeof entry, " | kick-off acks %llu, waited <= %.1f ms",
                               (unsigned long long)(kicks - s_kick_count_reported),
                               (double)(kick_ns - s_kick_ns_reported) / 1e6);
        if (n < (int)sizeof entry)
            line_append(line, &used, THREAD_ACCT_LINE_CAP - 1, entry, n);
    }
    s_kick_count_reported = kicks;
    s_kick_ns_reported = kick_ns;
    return used;
}

static int reporter_main(void *)
{
    static char line[THREAD_ACCT_LINE_CAP];
    uint64_t last = plat_time_now_ns();
    for (;;) {
        if (!plat_time_sleep_ns(1000000000ull))
            plat_time_sleep_ms(1000);
        // The real interval is measured, so a late wake-up does not inflate the rates.
        const uint64_t now = plat_time_now_ns();
        xbox_ThreadAcctReportLine(line, now - last);
        last = now;
        printf("%s\n", line);
        fflush(stdout);
    }
    return 0;
}

static int start_reporter(void)
{
    plat_thread thread;
    return plat_thread_create(&thread, "thread report", 0, PLAT_THREAD_DETACHED, reporter_main, nullptr);
}

int xbox_ThreadAcctInit(void)
{
    int state = s_state.load(std::memory_order_acquire);
    if (state >= 0)
        return state;
    // The state is read again under the lock, since another thread may have decided it meanwhile;
    // otherwise two reporters could start.
    std::lock_guard<std::mutex> guard(s_init_lock);
    state = s_state.load(std::memory_order_acquire);
    if (state >= 0)
        return state;
    const char *v = getenv("RECOMP_THREAD_LOG");
    state = 0;
    if (v && v[0] == '1' && start_reporter()) {
        printf("[THREADS] per-thread CPU and wait time, once a second (RECOMP_THREAD_LOG=1)\n");
        state = 1;
    }
    s_state.store(state, std::memory_order_release);
    return state;
}

void xbox_ThreadAcctName(const char *name)
{
    // Runs before the accounting check, so the hook hears of names even with accounting off.
    if (g_xbox_thread_named)
        g_xbox_thread_named(name);
    if (!xbox_ThreadAcctInit())
        return;
    thread_acct_slot *slot = claim_slot();
    if (!slot || !name)
        return;
    std::lock_guard<std::mutex> guard(s_report_lock);
    snprintf(slot->name, sizeof slot->name, "%s", name);
}

void xbox_ThreadAcctAdd(uint32_t kind, uint64_t ns)
{
    thread_acct_slot *slot = claim_slot();
    if (!slot)
        return;
    // Load and store suffice instead of an atomic add, because only the slot's own thread writes.
    if (kind == THREAD_ACCT_WAIT)
        slot->wait_ns.store(slot->wait_ns.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
    else if (kind == THREAD_ACCT_SLEEP)
        slot->sleep_ns.store(slot->sleep_ns.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
}

const char *xbox_ThreadAcctSelfName(void)
{
    return t_slot ? t_slot->name : "unnamed";
}

void xbox_ThreadAcctKick(uint64_t ns)
{
    s_kick_count.fetch_add(1, std::memory_order_relaxed);
    s_kick_ns.fetch_add(ns, std::memory_order_relaxed);
}
