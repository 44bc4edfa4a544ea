// The flip hold as a state machine over (vertical-blank count, host time), the
// pacing switch and the frame-counter ownership rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "nv2a/xbox_devices.h"
#include "nv2a/nv2a_flip_hold.h"
#include "nv2a/nv2a_pb_exec.h"

namespace {

// Exercises a swap-marker decoder, a stall that decides whether a flip must wait, and a poll or
// cancel that ends the wait. A marker is fed first, the stall consumes it and either presents at
// once or records a target blank, and the poll later releases the hold and makes that target the
// new base. Most tests use a local zeroed state with invented counts and times, so no real clock
// is involved; the executor's test uses its shared state. The frame-counter tests follow the same
// pattern with a counter that two writers may move. Times given to the hold are in nanoseconds,
// those given to the counter in milliseconds.
constexpr uint64_t MS = 1000000;

// ---- Swap markers ------------------------------------------------------------------------------

TEST(FlipHoldSwap, OnlyLowFiveBitsOneIsAMarker)
{
    // Bits 0 to 4 must equal 1, bits 5 to 7 are the interval and bit 8 means immediate. 0x161 thus
    // gives interval 3 and immediate, 0x11 fails because its low five bits are 17, and 0xFFFFFFE1
    // shows that bits above 8 are ignored.
    struct row {
        uint32_t value;
        int marker;
        uint32_t interval;
        int immediate;
    } rows[] = {
        {0x01, 1, 0, 0}, {0x21, 1, 1, 0}, {0x41, 1, 2, 0}, {0xE1, 1, 7, 0}, {0x101, 1, 0, 1},
        {0x161, 1, 3, 1}, {0x22, 0, 0, 0}, {0x00, 0, 0, 0}, {0x02, 0, 0, 0}, {0x11, 0, 0, 0},
        {0xFFFFFFE1, 1, 7, 1},
    };
    for (const row &r : rows) {
        // Each row starts from zero, so a value that is not a marker must leave the interval and
        // the immediate flag at 0.
        nv2a_flip_hold_state s{};
        EXPECT_EQ(r.marker, xbox_FlipHoldSwap(&s, r.value)) << std::hex << r.value;
        EXPECT_EQ(r.marker, s.marker_pending) << std::hex << r.value;
        EXPECT_EQ(r.interval, s.interval) << std::hex << r.value;
        EXPECT_EQ(r.immediate, s.immediate) << std::hex << r.value;
    }
}

// ---- The stall, every combination ----------------------------------------------------------------

// Marker kinds fed before the stall.
struct marker_kind {
    const char *name;
    // When this is 0 no swap call is made and the value below is not read.
    int pending;
    uint32_t value;
};
// Intervals 3 and 5 are both here because they share the last bucket while still waiting for
// different blanks.
const marker_kind k_markers[] = {
    {"none", 0, 0},           {"interval 0", 1, 0x01},  {"interval 1", 1, 0x21},
    {"interval 2", 1, 0x41},  {"interval 3", 1, 0x61},  {"interval 5", 1, 0xA1},
    {"immediate 0", 1, 0x101}, {"immediate 2", 1, 0x141},
};

struct stall_expect {
    int hold;
    int32_t last;
    // Meaningful only when hold is 1; otherwise the sweep does not look at it.
    int32_t target;
    int bucket;  // per-interval bucket counted
    int nonop;
};

// What the stall must do, written from the rules rather than from the code's branches.
stall_expect expected(const marker_kind &m, int started, int edge, int fresh, int32_t last, int32_t vblank)
{
    stall_expect e{0, last, 0, 1, 0};
    // A flip without a marker waits as if it had asked for one blank.
    uint32_t iv = 1;
    int immediate = 0, start_now = !started;
    if (!m.pending) {
        e.nonop = 1;
    } else {
        const uint32_t interval = (m.value >> 5) & 7;
        immediate = (m.value >> 8) & 1;
        // Immediate 0 counts in bucket 0, plain 0 in bucket 1 because it waits like interval 1,
        // and anything from 3 up in bucket 3, so interval 5 lands there.
        e.bucket = immediate || interval ? (interval < 3 ? (int)interval : 3) : 1;
        // Immediate with interval 0 restarts the count at the present blank and so cannot hold.
        // Immediate with interval 2 still waits for its target.
        if (immediate && interval == 0)
            start_now = 1;
        iv = interval ? interval : 1;
    }
    // The first flip, a restart and a call with fresh at 0 all take the current blank as the new
    // base and do not hold.
    if (start_now || !fresh) {
        e.last = vblank;
        return e;
    }
    // The sum is done unsigned because signed overflow is undefined in C++. From a base of
    // 0x7FFFFFFE, interval 5 has to wrap to a negative target.
    const int32_t target = (int32_t)((uint32_t)last + iv);
    // The sign of the wrapped difference tells which count is ahead, which stays right across the
    // wrap as long as the two are less than 2^31 apart.
    const bool due = (int32_t)((uint32_t)vblank - (uint32_t)target) >= 0;
    // In edge mode a target that has been reached is not presented in the middle of a frame: the
    // hold runs to the next blank. Immediate markers are exempt.
    if (due && edge && !immediate) {
        e.hold = 1;
        e.target = (int32_t)((uint32_t)vblank + 1);
    } else if (due) {
        // The base becomes the actual blank and not the target, so a late flip does not make the
        // following ones hurry to catch up.
        e.last = vblank;
    } else {
        e.hold = 1;
        e.target = target;
    }
    return e;
}

TEST(FlipHoldStall, EveryMarkerStartEdgeFreshnessAndDistance)
{
    const int32_t bases[] = {100, 0x7FFFFFFE, -2};  // the last two wrap
    int holds_seen = 0;
    for (const marker_kind &m : k_markers)
        for (int started = 0; started < 2; ++started)
            for (int edge = 0; edge < 2; ++edge)
                for (int fresh = 0; fresh < 2; ++fresh)
                    for (int32_t base : bases)
                        for (int d = -1; d <= 9; ++d) {
                            nv2a_flip_hold_state s{};
                            s.edge = edge;
                            s.started = started;
                            s.last = base;
                            if (m.pending) {
                                ASSERT_EQ(1, xbox_FlipHoldSwap(&s, m.value));
                            }
                            // With d from -1 to 9 the count runs from one behind the base to past
                            // the longest interval of 5.
                            const int32_t vblank = (int32_t)((uint32_t)base + (uint32_t)d);
                            const uint64_t now = 5000 * MS;
                            const int held = xbox_FlipHoldStall(&s, vblank, now, fresh);
                            const stall_expect e = expected(m, started, edge, fresh, base, vblank);
                            SCOPED_TRACE(testing::Message() << m.name << " started " << started << " edge " << edge
                                                            << " fresh " << fresh << " base " << base << " d " << d);
                            ASSERT_EQ(e.hold, held);
                            ASSERT_EQ(e.hold, s.held);
                            ASSERT_EQ(1u, s.started);
                            // The stall uses up the marker whether or not it holds, so a marker
                            // paces one flip.
                            ASSERT_EQ(0, s.marker_pending);
                            ASSERT_EQ(e.nonop, s.nonop_flips);
                            ASSERT_EQ(1, s.per_interval[e.bucket]);
                            ASSERT_EQ(e.hold, s.holds);
                            if (held) {
                                ASSERT_EQ(e.target, s.target);
                                ASSERT_EQ(vblank, s.hold_vblank);
                                ASSERT_EQ(now, s.hold_start);
                                // The base stays put while a hold is open. It moves when the hold
                                // is released.
                                ASSERT_EQ(base, s.last);
                                ++holds_seen;
                            } else {
                                ASSERT_EQ(e.last, s.last);
                            }
                        }
    // Guards against a sweep that passes without holding. By the rules above, each base gives 22
    // holds with edge off and 69 with it on, 273 over the three bases.
    EXPECT_GT(holds_seen, 100);
}

TEST(FlipHoldStall, FirstFlipNeverHoldsAndImmediateZeroNeverHolds)
{
    nv2a_flip_hold_state s{};
    EXPECT_EQ(0, xbox_FlipHoldStall(&s, 7, 1, 1));
    EXPECT_EQ(7, s.last);
    // The loop starts at blank 7, the one just presented, so the flip goes out even though no
    // blank has passed.
    for (int32_t v = 7; v < 12; ++v) {
        xbox_FlipHoldSwap(&s, 0x101);
        EXPECT_EQ(0, xbox_FlipHoldStall(&s, v, 2, 1)) << v;
        EXPECT_EQ(v, s.last);
    }
}

TEST(FlipHoldStall, EdgeModeWaitsForTheNextBlankWhenTheTargetIsReached)
{
    for (int d = 1; d <= 3; ++d) {
        nv2a_flip_hold_state s{};
        s.edge = 1;
        s.started = 1;
        s.last = 10;
        xbox_FlipHoldSwap(&s, 0x21);
        ASSERT_EQ(1, xbox_FlipHoldStall(&s, 10 + d, 0, 1));
        // The target of 11 is already reached at blank 10 + d, so the hold moves to the blank
        // after that one.
        EXPECT_EQ(11 + d, s.target);
    }
}

TEST(FlipHoldStall, AHoldStillOpenIsReleasedFirst)
{
    nv2a_flip_hold_state s{};
    s.started = 1;
    s.last = 10;
    xbox_FlipHoldSwap(&s, 0x41);
    ASSERT_EQ(1, xbox_FlipHoldStall(&s, 10, 0, 1));
    EXPECT_EQ(12, s.target);
    // Next flip before any poll: last becomes the old target, then interval 1.
    ASSERT_EQ(1, xbox_FlipHoldStall(&s, 11, 0, 1));
    // This flip brings no marker and counts as interval 1, so its target is 12 + 1 = 13, although
    // the count is only at 11.
    EXPECT_EQ(13, s.target);
    EXPECT_EQ(12, s.last);
    EXPECT_EQ(2, s.holds);
}

// ---- The poll --------------------------------------------------------------------------------------

TEST(FlipHoldPoll, EveryDistanceAgeAndClockState)
{
    const uint64_t start = 1000 * MS;
    // The middle two ages sit on either side of the 100 ms limit: at 99999999 ns the hold is kept,
    // one nanosecond later it ends.
    const uint64_t ages[] = {0, 50 * MS, 99999999, 100000000, 400 * MS};
    for (int d = -2; d <= 1; ++d)           // vblank - target
        for (int moved = 0; moved < 2; ++moved)  // vertical blank moved since the hold began
            for (int running = 0; running < 2; ++running)
                for (uint64_t age : ages) {
                    nv2a_flip_hold_state s{};
                    s.held = 1;
                    s.target = 50;
                    s.last = 48;
                    s.hold_vblank = 48;
                    s.hold_start = start;
                    const int32_t vblank = 50 + d;
                    const int32_t hold_vblank = moved ? vblank - 1 : vblank;
                    s.hold_vblank = hold_vblank;
                    SCOPED_TRACE(testing::Message() << "d " << d << " moved " << moved << " running " << running
                                                    << " age " << age);
                    const int r = xbox_FlipHoldPoll(&s, vblank, start + age, running);
                    const bool ahead = d < 0;
                    // A hold survives only while its target is ahead, the clock runs and the limit
                    // is not reached. Losing one of the three releases it.
                    const bool keep = ahead && running && age <= 99999999;
                    ASSERT_EQ(keep ? 1 : 0, r);
                    ASSERT_EQ(keep ? 1 : 0, s.held);
                    if (keep) {
                        ASSERT_EQ(48, s.last);
                        ASSERT_EQ(0u, s.held_ns);
                        continue;
                    }
                    // The base becomes the target on each kind of release. With d = 1 the count is
                    // 51 and the base is still 50, so a late poll does not shift the cadence.
                    ASSERT_EQ(50, s.last);
                    ASSERT_EQ(age, s.held_ns);
                    // A forced release is a timeout if the clock ran and the count moved during
                    // the hold. Otherwise the next line counts it as a stopped clock, and a
                    // release at the target counts as neither.
                    ASSERT_EQ(ahead && running && moved ? 1 : 0, s.hold_timeouts);
                    ASSERT_EQ(ahead && !(running && moved) ? 1 : 0, s.clock_stops);
                }
}

TEST(FlipHoldPoll, NotHeldIsZeroAndCancelReleases)
{
    nv2a_flip_hold_state s{};
    EXPECT_EQ(0, xbox_FlipHoldPoll(&s, 3, 0, 1));
    // With nothing held the cancel returns 0. With a hold open, as further down, it returns the
    // time the hold began.
    EXPECT_EQ(0u, xbox_FlipHoldCancel(&s, 9));
    s.started = 1;
    s.last = 3;
    xbox_FlipHoldSwap(&s, 0x141);
    ASSERT_EQ(1, xbox_FlipHoldStall(&s, 3, 20 * MS, 1));
    // A marker that arrives during the hold belongs to a flip that will not come, so the cancel is
    // expected to drop it along with the hold.
    xbox_FlipHoldSwap(&s, 0x121);
    EXPECT_EQ(20 * MS, xbox_FlipHoldCancel(&s, 26 * MS));
    EXPECT_EQ(0, s.held);
    // Interval 2 from base 3 gave target 5, and the cancel moves the base there just as a poll
    // would.
    EXPECT_EQ(5, s.last);
    EXPECT_EQ(6 * MS, s.held_ns);
    EXPECT_EQ(0, s.marker_pending);
    EXPECT_EQ(0, s.immediate);
}

// A paced 60 Hz run: interval-2 markers hold each flip until two blanks passed.
TEST(FlipHoldPoll, IntervalTwoPacesEveryOtherBlank)
{
    nv2a_flip_hold_state s{};
    int32_t vbl = 0;
    uint64_t now = 0;
    const uint64_t period = 16666667;
    int presented_at[6];
    for (int f = 0; f < 6; ++f) {
        xbox_FlipHoldSwap(&s, 0x41);
        if (xbox_FlipHoldStall(&s, vbl, now, 1)) {
            // The first poll sees the same blank as the stall, then time and count advance
            // together. A hold lasts two periods, about 33 ms, well below the limit.
            while (xbox_FlipHoldPoll(&s, vbl, now, 1)) {
                now += period;
                ++vbl;
            }
        }
        presented_at[f] = s.last;
    }
    for (int f = 1; f < 6; ++f)
        EXPECT_EQ(2, presented_at[f] - presented_at[f - 1]) << f;
    // Zero in both counters shows that each hold ended at its target and not by a forced release.
    EXPECT_EQ(0, s.hold_timeouts + s.clock_stops);
}

// ---- The executor's hold ------------------------------------------------------------------------------

TEST(FlipPacing, SwitchValues)
{
    struct row {
        const char *value;
        int mode;
        // The word edge is matched exactly, so Edge just turns pacing on, and 00 counts as on
        // because only the exact string 0 means off.
        uint32_t edge;
    } rows[] = {{nullptr, 0, 0}, {"", 0, 0}, {"0", 0, 0}, {"1", 1, 0}, {"on", 1, 0}, {"00", 1, 0}, {"edge", 2, 1},
                {"Edge", 1, 0}};
    for (const row &r : rows) {
        // The 7 shows that the call writes the edge flag for each value, even when pacing is off.
        uint32_t edge = 7;
        EXPECT_EQ(r.mode, nv2a_flip_pacing_mode(r.value, &edge)) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(r.edge, edge);
    }
}

TEST(FlipPoll, ClockRunningMeansTheCountMovedWithin100Ms)
{
    // This is the executor's own state, shared with the rest of the process, so it is zeroed
    // before use.
    nv2a_flip_hold_state *s = nv2a_flip_hold();
    *s = nv2a_flip_hold_state{};
    EXPECT_EQ(0, nv2a_flip_hold_poll_at(1, 1 * MS));  // nothing held
    s->started = 1;
    s->last = 40;
    xbox_FlipHoldSwap(s, 0x61);
    ASSERT_EQ(1, xbox_FlipHoldStall(s, 40, 10 * MS, 1));
    EXPECT_EQ(1, nv2a_pb_exec_flip_is_held());
    EXPECT_EQ(3u, nv2a_pb_exec_swap_interval());
    EXPECT_EQ(1, nv2a_flip_hold_poll_at(41, 20 * MS));   // count moved just now
    EXPECT_EQ(1, nv2a_flip_hold_poll_at(41, 105 * MS));  // 85 ms since it moved
    // Count stood at 41 for more than 100 ms: the clock stopped, the hold ends.
    EXPECT_EQ(0, nv2a_flip_hold_poll_at(41, 121 * MS));
    // The hold is 111 ms old by now and would have timed out as well, but a stopped clock is
    // judged first. The base still becomes the target, 40 + 3 = 43.
    EXPECT_EQ(1, s->clock_stops);
    EXPECT_EQ(0, nv2a_pb_exec_flip_is_held());
    EXPECT_EQ(43, s->last);
}

// ---- Frame counters -----------------------------------------------------------------------------------

TEST(FrameCounter, BumpsWithoutPacingWhateverTheTitleDoes)
{
    nv2a_frame_counter fc{};
    uint32_t counter = 5;
    for (uint32_t t = 0; t < 10; ++t) {
        counter += 3;  // the title counts too
        EXPECT_EQ(0, xbox_FrameCounterBump(&fc, &counter, 0, t * 16));
    }
    // Ten rounds of 3 from the title and 1 from the bump make 40. With pacing off the title's own
    // writes do not stop the bump.
    EXPECT_EQ(5u + 40u, counter);
}

TEST(FrameCounter, TitleMovingItThreeTimesOwnsItAndQuietHandsItBack)
{
    nv2a_frame_counter fc{};
    uint32_t counter = 100;
    uint32_t t = 1000;
    EXPECT_EQ(0, xbox_FrameCounterBump(&fc, &counter, 1, t));
    EXPECT_EQ(101u, counter);
    // The title adds one of its own before each of our bumps.
    int results[3];
    for (int i = 0; i < 3; ++i) {
        t += 16;
        counter += 1;
        // The result is 0 for a plain bump, 2 when the title is found to own the counter, 1 while
        // it does, and 3 when it is handed back.
        results[i] = xbox_FrameCounterBump(&fc, &counter, 1, t);
    }
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]);
    EXPECT_EQ(2, results[2]);
    // The counter went 101, 103 and 105 with both sides adding. The third sighting left the
    // title's 106 alone, so this is 106.
    const uint32_t owned_at = counter;
    for (int i = 0; i < 5; ++i) {
        t += 16;
        counter += 1;
        EXPECT_EQ(1, xbox_FrameCounterBump(&fc, &counter, 1, t));
    }
    EXPECT_EQ(owned_at + 5, counter);  // never written by us
    // The title stops: 249 ms later still owned, at 250 ms handed back.
    EXPECT_EQ(1, xbox_FrameCounterBump(&fc, &counter, 1, t + 249));
    EXPECT_EQ(3, xbox_FrameCounterBump(&fc, &counter, 1, t + 250));
    // The call that hands the counter back also bumps it, so no frame is lost: 106 + 5 + 1 = 112.
    EXPECT_EQ(owned_at + 6, counter);
    EXPECT_EQ(0, xbox_FrameCounterBump(&fc, &counter, 1, t + 266));
}

TEST(FrameCounterOwned, SightingsFurtherApartThan500MsStartOver)
{
    struct row {
        uint32_t gaps[3];  // ms between the three sightings
        int owned;
    } rows[] = {{{0, 250, 250}, 1}, {{0, 250, 251}, 0}, {{0, 501, 10}, 0}, {{0, 0, 500}, 1}};
    // The 500 ms run from the first sighting to the third: 250 + 250 still counts and 250 + 251
    // does not. In the third row the gap of 501 starts over, so the last sighting is only the
    // second.
    for (const row &r : rows) {
        nv2a_frame_counter_ownership o{};
        uint32_t t = 10000, written = 50;
        int result = 0;
        for (int i = 0; i < 3; ++i) {
            t += r.gaps[i];
            // The value passed is one above the last value written, which is what makes the call a
            // sighting.
            result = xbox_FrameCounterOwned(&o, 1, written, written + 1, t);
            written += 2;
        }
        EXPECT_EQ(r.owned, result) << r.gaps[1] << " " << r.gaps[2];
    }
    // Never bumped, or not past the last value written: no sighting at all.
    nv2a_frame_counter_ownership o{};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(0, xbox_FrameCounterOwned(&o, 0, 10, 20, 100 + i));
        EXPECT_EQ(0, xbox_FrameCounterOwned(&o, 1, 10, 10, 100 + i));
        // A value below the last one written is treated like an equal one, so a counter that goes
        // backwards gives no sighting.
        EXPECT_EQ(0, xbox_FrameCounterOwned(&o, 1, 10, 9, 100 + i));
    }
    EXPECT_EQ(0u, o.moves);
}

} // namespace
