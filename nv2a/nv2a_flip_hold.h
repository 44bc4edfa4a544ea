// Flip hold and the frame counters.
#pragma once
#include <cstdint>

struct nv2a_frame_counter;

// Counts one frame on the guest's frame counter; 1 when the count was written.
int xbox_FrameCounterBump(nv2a_frame_counter *fc, uint32_t *guest_counter, int pacing_on, uint32_t now_ms);
