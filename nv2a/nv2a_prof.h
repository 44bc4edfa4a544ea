// Time accumulators of the draw paths (RECOMP_PROF set to anything but "0",
// read once): each path adds its wall time and a count; the flip increment
// prints one "[PROF]" line a second from them and clears them. Only the
// "nv2a exec" thread adds and prints.
#pragma once
#include <cstdint>

enum nv2a_prof_slot {
    NV2A_PROF_BATCHES,     // the whole road choice of every batch
    NV2A_PROF_FF_XF,       // fixed-function CPU transforms (count: vertices)
    NV2A_PROF_VP_XF,       // vertex-program CPU transforms (count: vertices)
    NV2A_PROF_CLIP,        // clipping and expansion of CPU-transformed triangles
    NV2A_PROF_DRAW,        // the back end's on_draw (count: calls)
    NV2A_PROF_RAW,         // the back end's on_draw_raw (count: calls)
    NV2A_PROF_FLIP,        // the back end's on_flip
    NV2A_PROF_EXTENT,      // the raw draws' extent callback (count: requests)
    NV2A_PROF_META_VERTEX, // the first vertex of each raw vertex-program draw
    NV2A_PROF_SLOTS
};

struct nv2a_prof_totals {
    uint64_t ns[NV2A_PROF_SLOTS];
    uint32_t count[NV2A_PROF_SLOTS];
};

// 1 while the profile is on.
int nv2a_prof_on(void);
// Monotonic nanoseconds when the profile is on, else 0 (the start of a timed span).
uint64_t nv2a_prof_start(void);
// Adds the time since start (from nv2a_prof_start) and count to a slot; nothing when off.
void nv2a_prof_add(nv2a_prof_slot slot, uint64_t start, uint32_t count);
// At each flip increment: once a second (from the first call) prints the line and clears the totals.
void nv2a_prof_tick(void);
const nv2a_prof_totals *nv2a_prof_get(void);
// Forgets the totals and reads RECOMP_PROF again at the next question (tests).
void nv2a_prof_reset(void);
