// The sanitizer program builds only the loader and the memory layer; these
// stand in for the neighbouring guest modules the layout calls at its start
// and end (the floors above are reached only through what is registered with
// the layout, and nothing is registered here).
#include <cstdint>

uint8_t *g_xbox_mem_offset;

void xbox_WatchInit(void) {}
void guest_vmem_init(uint8_t *, uint64_t, uint64_t) {}
void guest_vmem_shutdown(void) {}
