#include "nv2a/nv2a_flip_hold.h"

#include "guest/xbox_devices.h"

// The frame counters arrive with the GPU front end; until then every bump is
// left to the caller's plain count.
int xbox_FrameCounterBump(nv2a_frame_counter *, uint32_t *, int, uint32_t) { return 1; }
