// The deferred-submission ring, as the device threads see it.
#pragma once
#include <cstdint>

// Queues a write of a guest progress word behind the recorded back-end calls;
// 1 when queued, 0 when the caller writes it itself.
int nv2a_defer_write(uint32_t *host_word, uint32_t value);
// Waits until the ring has replayed everything recorded so far.
void nv2a_defer_sync(int reason);
