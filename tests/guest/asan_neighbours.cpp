// The sanitizer program builds only the loader and the memory layer; these
// stand in for the neighbouring modules the layout calls at its start and end.
#include <cstdint>

uint8_t *g_xbox_mem_offset;

void xbox_kernel_set_thunk_address(uint32_t, uint32_t) {}
void xbox_FramebufferWindowSetTitle(const uint16_t *, int) {}
void xbox_WatchInit(void) {}
void guest_vmem_init(uint8_t *, uint64_t, uint64_t) {}
void guest_vmem_shutdown(void) {}
void xbox_ApertureDevicesStart(void) {}
void xbox_ApertureDevicesStop(void) {}
