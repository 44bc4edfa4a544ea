#include "nv2a/nv2a_pb_exec.h"

// The executor arrives with the GPU front end; until then no flip is ever held
// and flip pacing counts as off.
int nv2a_pb_exec_flip_poll(void) { return 0; }
int nv2a_pb_exec_flip_is_held(void) { return 0; }
int nv2a_pb_exec_flip_pacing(void) { return 0; }
