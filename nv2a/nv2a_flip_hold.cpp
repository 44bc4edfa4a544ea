// Flip hold and the frame counters. The hold is touched by the "nv2a exec"
// thread only (stall, poll); the held and interval words are also read by the
// "nv2a flush ack" thread and the presenter, so those two are stored and read
// as single atomic words.
#include "nv2a/nv2a_flip_hold.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/host_time.h"
#include "nv2a/xbox_devices.h"
#include "kernel/kernel_timer.h"
#include "nv2a/nv2a_pb_exec.h"

namespace {

// The poll compares with <=, so an age of 99,999,999 ns still holds and 100,000,000 ns ends the
// hold.
constexpr uint64_t k_hold_limit_ns = 99999999;    // a hold younger than 100 ms goes on
constexpr uint64_t k_clock_fresh_ns = 100000000;  // the vertical blank counts as running
constexpr uint32_t k_owned_quiet_ms = 250;        // an owned counter unchanged this long is handed back
constexpr uint32_t k_owner_window_ms = 500;       // three moves within this make the title the owner

nv2a_flip_hold_state s_flip_hold;
uint32_t s_vbl_count;     // the last vertical-blank count seen
uint64_t s_vbl_moved_ns;  // when it was first seen (0: never)
int s_pacing_mode = -1;   // RECOMP_FLIP_PACING, read once (-1: unread)

void set_held(nv2a_flip_hold_state *s, int32_t v) { __atomic_store_n(&s->held, v, __ATOMIC_RELAXED); }

// a >= b on a wrapping vertical-blank count.
bool reached(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b) >= 0; }

void start_at(nv2a_flip_hold_state *s, int32_t vblank)
{
    s->started = 1;
    s->last = vblank;
}

// The reference becomes the target, not the count at which the poll came, so a late poll doesn't
// shift the schedule: last 10 with interval 2 gives target 12; released at 13, last is 12 and the
// next target 14.
void release(nv2a_flip_hold_state *s, uint64_t now_ns)
{
    s->last = s->target;
    set_held(s, 0);
    // Guards the unsigned subtraction: an earlier now_ns would add a huge time.
    if (now_ns > s->hold_start)
        s->held_ns += now_ns - s->hold_start;
}

uint32_t read_word(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

} // namespace

// ---- The state machine ------------------------------------------------------------------------

int xbox_FlipHoldSwap(nv2a_flip_hold_state *s, uint32_t value)
{
    // The low five bits identify the marker, bits 5 to 7 hold the interval and bit 8 the immediate
    // flag. 0x41 gives interval 2, not immediate; 0x121 gives interval 1, immediate. A second
    // marker before the flip replaces the first.
    if ((value & 0x1F) != 1)
        return 0;
    s->marker_pending = 1;
    s->immediate = (value >> 8) & 1;
    __atomic_store_n(&s->interval, (value >> 5) & 7, __ATOMIC_RELAXED);
    return 1;
}

int xbox_FlipHoldStall(nv2a_flip_hold_state *s, int32_t vblank, uint64_t now_ns, int fresh)
{
    if (s->held) {  // a hold the poll has not let go yet ends here
        s->last = s->target;
        set_held(s, 0);
    }
    // These defaults serve a flip without a marker and also a marker with interval 0 that isn't
    // immediate: both are paced and counted as interval 1.
    uint32_t interval = 1, bucket = 1;
    int start_now = !s->started;
    if (s->marker_pending) {
        s->marker_pending = 0;
        if (s->immediate || s->interval != 0) {
            bucket = s->interval < 3 ? s->interval : 3;
            if (s->interval == 0)
                start_now = 1;  // an immediate flip never waits
            else
                interval = s->interval;
        }
    } else {
        s->nonop_flips++;
        // Without a marker the flag of an earlier flip must not linger, since it would switch off
        // the edge rule below.
        s->immediate = 0;
    }
    s->per_interval[bucket]++;
    if (start_now) {
        start_at(s, vblank);
        return 0;
    }
    // With a clock that isn't moving no later count could release the hold, so the flip goes at
    // once and the schedule restarts here.
    if (!fresh) {
        s->last = vblank;
        return 0;
    }
    s->target = (int32_t)((uint32_t)s->last + interval);
    // A flip that comes late in edge mode waits for the next blank. With last 10, interval 1 and
    // vblank 13 the target 11 has passed: edge holds until 14, while the other mode goes at once
    // and sets last to 13, so the lost blanks aren't made up by a burst of flips.
    if (s->edge && !s->immediate && reached(vblank, s->target)) {
        s->target = (int32_t)((uint32_t)vblank + 1);
    } else if (reached(vblank, s->target)) {
        s->last = vblank;
        return 0;
    }
    s->holds++;
    set_held(s, 1);
    s->hold_vblank = vblank;
    s->hold_start = now_ns;
    return 1;
}

int xbox_FlipHoldPoll(nv2a_flip_hold_state *s, int32_t vblank, uint64_t now_ns, int clock_running)
{
    if (!s->held)
        return 0;
    if (!reached(vblank, s->target)) {
        // Before its target a hold lasts only while the clock runs and the limit isn't passed.
        // Otherwise it is released and counted by cause: a timeout if the count moved since the
        // hold began, a stopped clock if not.
        if (clock_running && now_ns - s->hold_start <= k_hold_limit_ns)
            return 1;
        if (clock_running && vblank != s->hold_vblank)
            s->hold_timeouts++;
        else
            s->clock_stops++;
    }
    release(s, now_ns);
    return 0;
}

uint64_t xbox_FlipHoldCancel(nv2a_flip_hold_state *s, uint64_t now_ns)
{
    uint64_t start = 0;
    if (s->held) {
        start = s->hold_start;
        release(s, now_ns);
    }
    // The interval stays, so nv2a_pb_exec_swap_interval still answers the last marker's value.
    s->marker_pending = 0;
    s->immediate = 0;
    return start;
}

// ---- The executor's hold ------------------------------------------------------------------------

nv2a_flip_hold_state *nv2a_flip_hold(void) { return &s_flip_hold; }

// Null, an empty text and "0" turn pacing off and "edge" gives 2; other text, "off" included,
// gives 1.
int nv2a_flip_pacing_mode(const char *value, uint32_t *edge)
{
    *edge = 0;
    if (!value || !value[0] || strcmp(value, "0") == 0)
        return 0;
    if (strcmp(value, "edge") == 0) {
        *edge = 1;
        return 2;
    }
    return 1;
}

int nv2a_pb_exec_flip_pacing(void)
{
    int mode = __atomic_load_n(&s_pacing_mode, __ATOMIC_ACQUIRE);
    if (mode >= 0)
        return mode;
    const char *value = getenv("RECOMP_FLIP_PACING");
    uint32_t edge = 0;
    mode = nv2a_flip_pacing_mode(value, &edge);
    int unread = -1;
    // Several threads may read the environment at once, but one exchange succeeds, and that thread
    // alone stores edge and prints.
    if (__atomic_compare_exchange_n(&s_pacing_mode, &unread, mode, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        s_flip_hold.edge = edge;
        if (value)
            fprintf(stderr, "  [GPU] flip pacing %s (RECOMP_FLIP_PACING=%s)\n",
                    mode == 2 ? "edge" : mode == 1 ? "on" : "off", value);
        return mode;
    }
    // A failed exchange has put the winner's mode into unread.
    return unread;
}

void nv2a_flip_hold_reset(void)
{
    s_flip_hold = nv2a_flip_hold_state{};
    s_vbl_count = 0;
    s_vbl_moved_ns = 0;
    // The edge flag was cleared with the record, so the mode must become unread too: the next
    // query sets both again.
    __atomic_store_n(&s_pacing_mode, -1, __ATOMIC_RELEASE);
}

int nv2a_pb_exec_flip_is_held(void) { return __atomic_load_n(&s_flip_hold.held, __ATOMIC_RELAXED); }

uint32_t nv2a_pb_exec_swap_interval(void) { return __atomic_load_n(&s_flip_hold.interval, __ATOMIC_RELAXED); }

uint64_t nv2a_flip_hold_vblank_seen(uint32_t count, uint64_t now_ns)
{
    if (count != s_vbl_count) {
        s_vbl_count = count;
        // Time 0 is stored as 1 because 0 means the count never moved.
        s_vbl_moved_ns = now_ns ? now_ns : 1;
    }
    return s_vbl_moved_ns;
}

int nv2a_flip_hold_poll_at(uint32_t count, uint64_t now_ns)
{
    if (!s_flip_hold.held)
        return 0;
    const uint64_t moved = nv2a_flip_hold_vblank_seen(count, now_ns);
    // A count that has stayed at its initial 0 gives moved 0 and therefore a clock that isn't
    // running.
    const int running = moved != 0 && now_ns - moved < k_clock_fresh_ns;
    return xbox_FlipHoldPoll(&s_flip_hold, (int32_t)count, now_ns, running);
}

int nv2a_pb_exec_flip_poll(void)
{
    if (!s_flip_hold.held)
        return 0;
    return nv2a_flip_hold_poll_at(xbox_VblankCount(), xbox_HostNowNs());
}

// ---- Frame counters -------------------------------------------------------------------------------

int xbox_FrameCounterOwned(nv2a_frame_counter_ownership *o, int bumped, uint32_t last_written, uint32_t current,
                           uint32_t now_ms)
{
    // While owned, a changed value renews the ownership; 250 ms without a change end it, and the
    // moves must then be collected afresh.
    if (o->owned) {
        if ((int32_t)current != o->last_seen) {
            o->last_seen = (int32_t)current;
            o->last_change_ms = now_ms;
            return 1;
        }
        if (now_ms - o->last_change_ms >= k_owned_quiet_ms) {
            o->owned = 0;
            o->moves = 0;
            return 0;
        }
        return 1;
    }
    // Only a value ahead of the runtime's own last write is a move by the title; the signed
    // difference survives wrapping, and before the first bump there is no write to compare with.
    if (!bumped || (int32_t)(current - last_written) <= 0)
        return 0;
    // Moves at 0, 200 and 400 ms make the title the owner at the third. At 0, 200 and 600 ms the
    // last lies outside the window and starts a new series as move 1.
    if (o->moves == 0 || now_ms - o->first_move_ms > k_owner_window_ms) {
        o->moves = 1;
        o->first_move_ms = now_ms;
        return 0;
    }
    if (++o->moves < 3)
        return 0;
    o->owned = 1;
    o->moves = 0;
    o->last_seen = (int32_t)current;
    o->last_change_ms = now_ms;
    return 1;
}

int xbox_FrameCounterBump(nv2a_frame_counter *fc, uint32_t *guest_counter, int pacing_on, uint32_t now_ms)
{
    const int was_owned = fc->ownership.owned;
    const uint32_t current = read_word(guest_counter);
    if (pacing_on && xbox_FrameCounterOwned(&fc->ownership, fc->bumped, fc->last_written, current, now_ms))
        return was_owned ? 1 : 2;
    const uint32_t next = current + 1;
    __atomic_store_n(guest_counter, next, __ATOMIC_RELAXED);
    // The baseline for the next call: a counter found above it was advanced by someone else.
    fc->last_written = next;
    fc->bumped = 1;
    return was_owned ? 3 : 0;
}
