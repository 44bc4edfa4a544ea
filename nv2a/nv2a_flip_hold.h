// Flip hold and the frame counters.
//
// The flip hold paces flips to the vertical blank the title asked for: the
// flip stall decides whether a flip must wait for a later vertical blank, and
// while it waits the "nv2a exec" loop walks nothing and polls the hold. The
// decision is a pure state machine over the vertical-blank count and the host
// time, both passed in. Vertical-blank counts are compared by signed
// difference, so they may wrap.
//
// Frame counters are guest words the runtime advances once per frame, until
// the title is seen advancing one by itself.
#pragma once
#include <cstdint>

struct nv2a_frame_counter;
struct nv2a_frame_counter_ownership;

struct nv2a_flip_hold_state {
    uint32_t edge;            // 1 in "edge" pacing mode
    int32_t marker_pending;   // a swap marker arrived since the last flip
    uint32_t interval;        // vertical blanks per flip of the last marker (0..7)
    int32_t immediate;        // the last marker asked for an immediate flip
    uint32_t started;         // a reference vertical blank exists
    int32_t last;             // reference vertical-blank count (the last presented one)
    int32_t held;             // a flip is being held
    int32_t target;           // vertical-blank count that releases the hold
    int32_t hold_vblank;      // vertical-blank count when the hold began
    uint64_t hold_start;      // host time (ns) when the hold began
    int32_t holds;            // holds begun
    int32_t hold_timeouts;    // holds released by time while the vertical blank kept moving
    int32_t clock_stops;      // holds released because the vertical blank stood still
    int32_t nonop_flips;      // flips without a swap marker
    int32_t per_interval[4];  // flips by marker interval 0, 1, 2, 3 or more
    uint64_t held_ns;         // total time spent held
};

// ---- The state machine ----------------------------------------------------------------------

// 1 when value is a swap marker ((value & 0x1F) == 1): it is taken into the record.
int xbox_FlipHoldSwap(nv2a_flip_hold_state *s, uint32_t value);
// The flip stall at vertical blank vblank; fresh: the vertical blank moved
// less than 100 ms ago and the walker is not inside a push-buffer call.
// 1 when the flip is held.
int xbox_FlipHoldStall(nv2a_flip_hold_state *s, int32_t vblank, uint64_t now_ns, int fresh);
// 1 while the hold goes on, 0 when released or not held.
int xbox_FlipHoldPoll(nv2a_flip_hold_state *s, int32_t vblank, uint64_t now_ns, int clock_running);
// Releases a hold as a poll would and forgets a pending marker; the hold's
// start time (0 when none was held).
uint64_t xbox_FlipHoldCancel(nv2a_flip_hold_state *s, uint64_t now_ns);

// ---- The executor's hold ----------------------------------------------------------------------
// (nv2a_pb_exec_flip_poll, nv2a_pb_exec_flip_is_held and nv2a_pb_exec_flip_pacing
// are declared with the executor.)

// The executor's record (touched by the "nv2a exec" thread only).
nv2a_flip_hold_state *nv2a_flip_hold(void);
// The pacing mode for a value of RECOMP_FLIP_PACING (null: unset): 0 off, 1 on,
// 2 edge; *edge gets 1 only for edge.
int nv2a_flip_pacing_mode(const char *value, uint32_t *edge);
// The marker interval of the last swap marker (for frame interpolation).
uint32_t nv2a_pb_exec_swap_interval(void);
// Notes the vertical-blank count seen at now_ns; answers the host time at which
// the count was first seen at its present value (0: never seen).
uint64_t nv2a_flip_hold_vblank_seen(uint32_t count, uint64_t now_ns);
// Forgets the record, the vertical blank seen and the pacing switch (tests).
void nv2a_flip_hold_reset(void);
// The poll itself, on a given vertical-blank count and time.
int nv2a_flip_hold_poll_at(uint32_t count, uint64_t now_ns);

// ---- Frame counters ---------------------------------------------------------------------------

// Counts one frame on the guest's counter: 0 bumped; 1 the title owns the
// counter (not bumped); 2 ownership just detected (not bumped); 3 bumped
// again after the title stopped counting.
int xbox_FrameCounterBump(nv2a_frame_counter *fc, uint32_t *guest_counter, int pacing_on, uint32_t now_ms);
// 1 while the title owns the counter.
int xbox_FrameCounterOwned(nv2a_frame_counter_ownership *o, int bumped, uint32_t last_written, uint32_t current,
                           uint32_t now_ms);
