// A CPU back end that takes raw draws: on_draw_raw transforms each draw itself
// from its record (the streams, the rebased indices, and the fixed-function
// parameters or the program with its constants) with the CPU road's
// transform, then clips and rasterises it into the guest surface with the CPU
// road's clipping and rasteriser. Its other slots are empty, so clears, flips
// and every draw it is not asked to take go the CPU road's way. A checked draw
// also gets its capture filled.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"

struct raw_cpu_stats {
    uint32_t ffp_draws, vp_draws; // raw draws taken
    uint32_t vertices;            // vertices transformed
    uint32_t untransformable;     // draws with a vertex the transform refused (nothing drawn, as on the CPU road)
    uint32_t refused;             // draws whose surface the rasteriser refused, or malformed records (declined)
    uint32_t captures;            // check captures filled
};

// The table to register (the same one on every call).
nv2a_backend *raw_cpu_backend(void);
raw_cpu_stats raw_cpu_backend_stats(void);
void raw_cpu_backend_reset_stats(void);
// Prints "[RAWCPU]" lines: this back end's counts, then the front end's raw
// statistics (batches taken raw and transformed on the CPU, declines by reason).
void raw_cpu_backend_report(void);
