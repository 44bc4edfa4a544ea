// Kernel call diagnostics: the watched word, the per-thread call trackers,
// the stall dump on its trigger file and the call profile.
#include "kernel/kernel_diag.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/host_time.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_guest.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

// Both hooks start out null and stay so until another module sets them; kernel_diag_stall_dump
// tests each one before it calls it.
void (*g_stall_dump_hook)(void);
void (*g_stall_timer_dump_hook)(void);

namespace {

enum : uint32_t {
    FRAME_DEPTH = 32,           // nested kernel calls followed per thread
    STALL_POLL_MS = 250,
    PEEK_ITEMS = 32,
    WATCH_UNSET = 0xDEADBEEFu,  // the last value logged before the first line
};

// One thread's latest kernel call. The owning thread writes it and the dumping thread reads it
// without a lock, so the fields on one dump line need not belong to the same call. Nothing here
// clears claimed again, so a slot outlives its thread and goes on showing that thread's last call.
struct tracker_slot {
    std::atomic<uint32_t> claimed;
    volatile uint32_t busy;
    volatile uint32_t ordinal;
    volatile uint32_t caller;
    volatile uint32_t esp;
    volatile uint32_t args[4];
    volatile int32_t profile_index;
    volatile uint64_t start_ns;
    volatile uint64_t calls;
    volatile uint32_t host_tid;
};

struct profile_entry {
    uint32_t ordinal;
    uint32_t caller;
    uint32_t count;  // 0: the entry is free
    uint64_t total_ns;
};

// What a call needs again when it returns, per nesting level.
struct call_frame {
    uint64_t start_ns;
    // Entry in the thread's row of s_profiles, or -1 when the call is not profiled; start_ns is
    // read back only when this is 0 or above.
    int32_t profile_index;
    uint32_t watch_before;
    // 1 when watch_before holds a value. If the word could not be read before the call, it is not
    // compared after it.
    int watch_read;
};

struct thread_calls {
    // Counts every nested call, also those beyond FRAME_DEPTH that have no frame, so that before
    // and after calls stay paired.
    uint32_t depth;
    call_frame frames[FRAME_DEPTH];
};

// 0: the switches must be read; 2: one thread is reading them; 1: the settings below are valid.
std::atomic<int> s_read{0};
uint32_t s_watch_va;
int s_trackers;
int s_profile;
char s_stall_path[1024];
uint32_t s_period;  // seconds of the call profile; 0: off

// The value last logged for the watched word; it keeps RECOMP_KERNEL_WATCH_ALL from printing the
// same value before each call.
std::atomic<uint32_t> s_watch_last{WATCH_UNSET};
std::atomic<int> s_stall_started{0};
std::atomic<int> s_reporter_started{0};

tracker_slot s_slots[KDIAG_THREAD_SLOTS];
// One row per tracker slot, indexed by t_slot. The owning thread fills its row and
// kernel_diag_kcall_report frees the entries again by zeroing their counts.
profile_entry s_profiles[KDIAG_THREAD_SLOTS][KDIAG_PROFILE_ENTRIES];

thread_local int t_slot = -1;  // -1: none yet; -2: no slot was free
thread_local thread_calls t_calls;

// The exchange from 0 to 2 lets one thread in to read the environment. The release store of 1
// comes last, so a thread that loads 1 with acquire also sees all the settings written before it.
void read_switches(void)
{
    int expected = 0;
    if (s_read.load(std::memory_order_acquire) == 1 || !s_read.compare_exchange_strong(expected, 2))
        return;
    const char *watch = getenv("RECOMP_KERNEL_WATCH");
    // Base 0 accepts hex, octal and decimal: "0x80010000" is hex and "010" is 8. Text that is no
    // number gives 0, which leaves the watch off.
    s_watch_va = watch ? (uint32_t)strtoul(watch, nullptr, 0) : 0;
    const char *stall = getenv("RECOMP_STALL_DUMP");
    snprintf(s_stall_path, sizeof s_stall_path, "%s", stall ? stall : "");
    s_period = kernel_diag_kcall_period(getenv("RECOMP_KCALL_LOG"));
    s_profile = s_period != 0;
    // The stall dump and the profile both need the tracker slots, so either one turns them on.
    s_trackers = s_stall_path[0] != 0 || s_profile;
    s_watch_last.store(WATCH_UNSET, std::memory_order_relaxed);
    s_read.store(1, std::memory_order_release);
}

// Leaves *out untouched on failure; word_or_zero and the stall dump rely on that to keep their
// preset 0.
int read_word(uint32_t va, uint32_t *out)
{
    if (!recomp_guest_readable_now(va, 4))
        return 0;
    *out = kernel_rd32(va);
    return 1;
}

uint32_t word_or_zero(uint32_t va)
{
    uint32_t v = 0;
    read_word(va, &v);
    return v;
}

// ---- Trackers ----------------------------------------------------------------------------------

tracker_slot *my_slot(void)
{
    if (t_slot == -1) {
        // Set before the search, so a thread that finds the table full does not search it again on
        // each later call.
        t_slot = -2;
        for (uint32_t i = 0; i < KDIAG_THREAD_SLOTS; i++) {
            uint32_t expected = 0;
            if (s_slots[i].claimed.compare_exchange_strong(expected, 1)) {
                s_slots[i].host_tid = (uint32_t)plat_thread_current_id();
                t_slot = (int)i;
                break;
            }
        }
    }
    return t_slot >= 0 ? &s_slots[t_slot] : nullptr;
}

// The (ordinal, caller) entry of this thread's profile, taking a free one; -1 when all are taken.
int32_t profile_entry_for(uint32_t ordinal, uint32_t caller)
{
    // Needs t_slot to be 0 or above; track_before makes sure by returning early when my_slot gives
    // null.
    profile_entry *p = s_profiles[t_slot];
    int32_t free_entry = -1;
    for (uint32_t i = 0; i < KDIAG_PROFILE_ENTRIES; i++) {
        if (p[i].count == 0) {
            // The first free entry is only remembered while the search goes on, because the pair
            // may still turn up further along and must not get a second entry.
            if (free_entry < 0)
                free_entry = (int32_t)i;
        } else if (p[i].ordinal == ordinal && p[i].caller == caller) {
            return (int32_t)i;
        }
    }
    if (free_entry >= 0) {
        p[free_entry].ordinal = ordinal;
        p[free_entry].caller = caller;
        // The report zeroes only the count, so the old time has to go here when the entry is
        // reused.
        p[free_entry].total_ns = 0;
    }
    return free_entry;
}

// Fills the thread's slot for the stall dump and, with the profile on, counts the call. The frame
// takes the start time and the entry index that track_after needs to add the duration.
void track_before(uint32_t ordinal, call_frame *f)
{
    tracker_slot *s = my_slot();
    f->profile_index = -1;
    if (!s)
        return;
    const uint32_t esp = g_regs.esp;
    s->busy = 1;
    s->ordinal = ordinal;
    s->caller = g_xbox_kernel_caller;
    s->esp = esp;
    // Copies the four words at esp, esp+4, esp+8 and esp+12. A word that cannot be read shows as
    // 0, and so do all four when esp is 0.
    for (uint32_t i = 0; i < 4; i++)
        s->args[i] = esp ? word_or_zero(esp + 4 * i) : 0;
    // Taken after the argument words are read, so that reading them is not charged to the call.
    f->start_ns = plat_time_now_ns();
    s->start_ns = f->start_ns;
    s->calls = s->calls + 1;
    if (s_profile) {
        f->profile_index = profile_entry_for(ordinal, g_xbox_kernel_caller);
        if (f->profile_index >= 0)
            s_profiles[t_slot][f->profile_index].count++;
    }
    s->profile_index = f->profile_index;
}

// The time added runs from the start to the return of the call, so it includes kernel calls nested
// inside it.
void track_after(const call_frame *f)
{
    if (t_slot < 0)
        return;
    s_slots[t_slot].busy = 0;
    if (f->profile_index >= 0)
        s_profiles[t_slot][f->profile_index].total_ns += plat_time_now_ns() - f->start_ns;
}

// ---- Threads -------------------------------------------------------------------------------------

int trigger_present(void)
{
    // Presence means that the file can be opened for reading; its contents are not looked at.
    FILE *f = fopen(s_stall_path, "rb");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

// Dumps when the file goes from absent to present, so a file left in place gives one dump and must
// be removed, and seen missing by a poll, before it can set off another. As was starts at 0, a
// file already there at the start triggers a dump on the first poll.
int stall_watcher(void *)
{
    int was = 0;
    for (;;) {
        plat_time_sleep_ms(STALL_POLL_MS);
        const int now = trigger_present();
        if (now && !was)
            kernel_diag_stall_dump();
        was = now;
    }
    return 0;
}

int kcall_reporter(void *)
{
    for (uint32_t round = 1;; round++) {
        plat_time_sleep_ms(1000ull * s_period);
        kernel_diag_kcall_report(round);
    }
    return 0;
}

// Runs on every tracked call. The relaxed load makes the usual case cheap, and the exchange picks
// one thread to create each helper. The started flags survive kernel_diag_reload, so a reload
// never creates a second watcher or reporter.
void start_threads(void)
{
    int expected = 0;
    plat_thread t;
    if (s_stall_path[0] && !s_stall_started.load(std::memory_order_relaxed) &&
        s_stall_started.compare_exchange_strong(expected, 1))
        plat_thread_create(&t, "stall watcher", 0, PLAT_THREAD_DETACHED, stall_watcher, nullptr);
    // A failed exchange above stores the 1 it found in expected, so it must be 0 again before the
    // second one.
    expected = 0;
    if (s_period && !s_reporter_started.load(std::memory_order_relaxed) &&
        s_reporter_started.compare_exchange_strong(expected, 1))
        plat_thread_create(&t, "kcall reporter", 0, PLAT_THREAD_DETACHED, kcall_reporter, nullptr);
}

} // namespace

// ---- Rules -----------------------------------------------------------------------------------------

int kernel_diag_parse_peek(const char *text, const char **end, uint32_t *address, uint32_t *offset)
{
    char *after = nullptr;
    *address = (uint32_t)strtoul(text, &after, 0);
    *offset = 0;
    // strtoul consumed nothing, so there is no address; handing back text itself shows the caller
    // that no progress was made.
    if (after == text) {
        *end = text;
        return 0;
    }
    // "0x1000:0x1C,0x2000" gives address 0x1000 and offset 0x1C, with *end at the comma. A colon
    // with no number after it gives offset 0 and *end just behind the colon.
    if (*after == ':') {
        char *after_offset = nullptr;
        *offset = (uint32_t)strtoul(after + 1, &after_offset, 0);
        after = after_offset;
    }
    *end = after;
    return 1;
}

// Text after the number is ignored, so "5x" gives 5. Values are capped at one day: "100000" gives
// 86400.
uint32_t kernel_diag_kcall_period(const char *text)
{
    if (!text)
        return 0;
    char *end = nullptr;
    const long long v = strtoll(text, &end, 0);
    if (end == text || v <= 0)
        return 0;
    return v > 86400 ? 86400u : (uint32_t)v;
}

// ---- Hooks -----------------------------------------------------------------------------------------

void kernel_diag_reload(void) { s_read.store(0, std::memory_order_release); }

void kernel_diag_hooks(kernel_dispatch_hooks *hooks)
{
    // The switches must be read before the test below, which decides from them whether the table
    // is touched at all.
    read_switches();
    if (!hooks || (!s_watch_va && !s_trackers))
        return;
    hooks->before_call = kernel_diag_before_call;
    hooks->after_call = kernel_diag_after_call;
}

void kernel_diag_before_call(uint32_t slot, uint32_t ordinal)
{
    (void)slot;
    // Normally already 1 from kernel_diag_hooks; this reads the switches again after a reload
    // while the hooks stay installed.
    if (s_read.load(std::memory_order_acquire) != 1)
        read_switches();
    start_threads();
    thread_calls &tc = t_calls;
    call_frame scratch;
    // Calls nested deeper than FRAME_DEPTH still get their before-call work, but in a throwaway
    // frame, and kernel_diag_after_call skips them.
    call_frame *f = tc.depth < FRAME_DEPTH ? &tc.frames[tc.depth] : &scratch;
    tc.depth++;
    f->watch_read = 0;
    if (s_watch_va && read_word(s_watch_va, &f->watch_before)) {
        f->watch_read = 1;
        // Catches changes made between kernel calls. The first value read is logged too, unless it
        // happens to equal WATCH_UNSET.
        if (getenv("RECOMP_KERNEL_WATCH_ALL") && f->watch_before != s_watch_last.load(std::memory_order_relaxed)) {
            s_watch_last.store(f->watch_before, std::memory_order_relaxed);
            fprintf(stderr, "  [KWATCH] 0x%08X = %08X before ordinal %u (call #%lld)\n", s_watch_va, f->watch_before,
                    ordinal, (long long)g_kernel_call_count.load(std::memory_order_relaxed));
        }
    }
    if (s_trackers)
        track_before(ordinal, f);
}

void kernel_diag_after_call(uint32_t slot, uint32_t ordinal)
{
    (void)slot;
    thread_calls &tc = t_calls;
    // A return without a matching before call, which would otherwise wrap the unsigned depth
    // around.
    if (tc.depth == 0)
        return;
    tc.depth--;
    if (tc.depth >= FRAME_DEPTH)
        return;  // deeper than followed
    const call_frame *f = &tc.frames[tc.depth];
    if (s_trackers)
        track_after(f);
    uint32_t now = 0;
    // The comparison spans the whole call, so a change made inside a nested call is reported for
    // the inner call and again for the outer one.
    if (f->watch_read && read_word(s_watch_va, &now) && now != f->watch_before) {
        // Recorded so that the next before-call check does not log the same change again.
        s_watch_last.store(now, std::memory_order_relaxed);
        fprintf(stderr, "  [KWATCH] ordinal %u changed Xbox VA 0x%08X: %08X -> %08X\n", ordinal, s_watch_va,
                f->watch_before, now);
    }
}

// ---- Reports ---------------------------------------------------------------------------------------

void kernel_diag_stall_dump(void)
{
    fprintf(stderr, "[STALL] thread dump (%llu calls total)\n",
            (unsigned long long)g_kernel_call_count.load(std::memory_order_relaxed));

    const char *peek = getenv("RECOMP_STALL_PEEK");
    for (uint32_t n = 0; peek && *peek && n < PEEK_ITEMS; n++) {
        uint32_t address, offset;
        const char *end;
        if (!kernel_diag_parse_peek(peek, &end, &address, &offset))
            break;
        uint32_t word = 0, target = 0;
        if (!read_word(address, &word)) {
            fprintf(stderr, "[STALL] peek *(%08X) is not readable guest memory\n", address);
        } else {
            // A null pointer is not followed and a failed second read leaves target at 0, so the
            // line prints 0 as the target in both cases.
            if (word)
                read_word(word + offset, &target);
            fprintf(stderr, "[STALL] peek *(%08X)=%08X +%X: %08X\n", address, word, offset, target);
        }
        // Steps over a comma. At any other character peek stays there, and the next round ends the
        // loop, either at the string's end or when no address can be read.
        peek = *end == ',' ? end + 1 : end;
    }

    const uint64_t now = plat_time_now_ns();
    for (uint32_t i = 0; i < KDIAG_THREAD_SLOTS; i++) {
        const tracker_slot &s = s_slots[i];
        if (!s.claimed.load(std::memory_order_acquire))
            continue;
        const uint64_t start = s.start_ns;
        const uint32_t esp = s.esp;
        // The start is compared with now first because a call may begin after now was taken; the
        // unsigned difference would then be huge, so 0.0 is printed.
        fprintf(stderr,
                "[STALL] t%-2d host %lu %s ordinal %u from %08X args %08X %08X %08X %08X esp %08X, %.1f s ago, %llu "
                "calls\n",
                (int)i, (unsigned long)s.host_tid, s.busy ? "IN" : "last", s.ordinal, s.caller, s.args[0], s.args[1],
                s.args[2], s.args[3], esp, now > start ? (double)(now - start) / 1e9 : 0.0,
                (unsigned long long)s.calls);
        fprintf(stderr, "[STALL]     stack:");
        uint32_t items = 0;
        // Scans up from esp until 512 words are read, 16 code addresses are found or a word is
        // unreadable; with esp 0 it prints nothing.
        for (uint32_t w = 0; w < KDIAG_STACK_WORDS && items < KDIAG_STACK_ITEMS && esp; w++) {
            uint32_t v;
            // The sum is 64-bit so that a scan near the top of the address space stops instead of
            // wrapping: with esp 0xFFFFFFF8, word 2 would end at 0x100000004.
            if ((uint64_t)esp + 4ull * w + 4 > 0x100000000ull || !read_word(esp + 4 * w, &v))
                break;
            // Any word whose value lies in the code range counts as an address, so leftovers of
            // finished calls and plain data can show up among the return addresses.
            if (v >= g_xbox_code_lo && v < g_xbox_code_hi) {
                fprintf(stderr, " +%X:%08X", 4 * w, v);
                items++;
            }
        }
        fprintf(stderr, "\n");
    }
    if (g_stall_timer_dump_hook)
        g_stall_timer_dump_hook();
    if (g_stall_dump_hook)
        g_stall_dump_hook();
    xbox_host_stacks_dump();
}

void kernel_diag_kcall_report(uint32_t round)
{
    for (uint32_t i = 0; i < KDIAG_THREAD_SLOTS; i++) {
        if (!s_slots[i].claimed.load(std::memory_order_acquire))
            continue;
        // Sorting and printing use this copy, so the row's counts can be zeroed at once for the
        // next period.
        profile_entry copy[KDIAG_PROFILE_ENTRIES];
        memcpy(copy, s_profiles[i], sizeof copy);
        for (uint32_t k = 0; k < KDIAG_PROFILE_ENTRIES; k++)
            s_profiles[i][k].count = 0;
        // Descending counts push the free entries to the end, so a first count of 0 means that the
        // thread made no profiled call. Equal counts keep their order in the row.
        std::stable_sort(copy, copy + KDIAG_PROFILE_ENTRIES,
                         [](const profile_entry &a, const profile_entry &b) { return a.count > b.count; });
        char line[2048];
        // The time shown is the end of the round: a period of 30 in round 4 prints 120s.
        int at = snprintf(line, sizeof line, "[KCALL] %us t%-2d", s_period * round, (int)i);
        if (copy[0].count == 0)
            at += snprintf(line + at, sizeof line - (size_t)at, " (none)");
        // snprintf returns the length it wanted, so at can pass the size of line once the text is
        // cut; the test stops the loop before the remaining size would go below zero.
        for (uint32_t k = 0; k < KDIAG_PROFILE_ENTRIES && copy[k].count && at < (int)sizeof line; k++)
            at += snprintf(line + at, sizeof line - (size_t)at, " %u@%08X x%u %.1fms", copy[k].ordinal, copy[k].caller,
                           copy[k].count, (double)copy[k].total_ns / 1e6);
        fprintf(stderr, "%s\n", line);
    }
}
