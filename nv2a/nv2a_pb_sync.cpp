#include "nv2a/nv2a_pb_sync.h"

#include "nv2a/nv2a_pb_exec.h"

// Clears, flips, semaphores and reports arrive with the GPU front end; until
// then none of these methods has an effect.
int nv2a_pb_sync_method(uint32_t, uint32_t, uint32_t) { return 0; }
void nv2a_pb_set_semaphore_target(uint32_t) {}
void nv2a_pb_set_semaphore_resolver(uint32_t (*)(void)) {}
void nv2a_pb_exec_walk_begin(void) {}
void nv2a_pb_exec_report(void) {}
uint32_t nv2a_pb_exec_release_decoded(void) { return 0; }
