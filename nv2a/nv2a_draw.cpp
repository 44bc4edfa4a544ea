#include "nv2a/nv2a_draw.h"

#include "nv2a/nv2a_pb_exec.h"

// Draw assembly arrives with the GPU front end's draw paths; until then a
// finished primitive is only counted.
void nv2a_draw_end(void) { ++nv2a_pb_exec_state()->draw_count; }
