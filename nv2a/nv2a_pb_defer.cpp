#include "nv2a/nv2a_pb_defer.h"

// The ring arrives with the GPU front end; until then nothing is deferred.
int nv2a_defer_write(uint32_t *, uint32_t) { return 0; }
void nv2a_defer_sync(int) {}
