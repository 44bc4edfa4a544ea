// The second half of the executor's statistics report: the surface, the draws,
// every draw path's counters, the textures used, the stage-0 texture words and
// the methods without a handler. Runs on the "nv2a exec" thread.
#pragma once
#include <cstdint>

// Prints the lines; clears is the number of clears executed so far. Unless
// flip dumps are on, the current surface is dumped first (RECOMP_FB_DUMP).
void nv2a_report_state(uint32_t clears);
