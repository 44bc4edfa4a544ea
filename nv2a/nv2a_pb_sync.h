// Methods of the 3D class whose effect leaves the executor: clears, flips,
// the semaphore release, reports and the kick-off; the frame trace and the
// statistics report.
#pragma once
#include <cstdint>

// Called by the executor for every method word, after the shadow and the
// decoded state took it. 1 when the word was one of these methods.
int nv2a_pb_sync_method(uint32_t subchannel, uint32_t method, uint32_t data);

void nv2a_pb_set_semaphore_target(uint32_t va);
void nv2a_pb_set_semaphore_resolver(uint32_t (*resolve)(void));
