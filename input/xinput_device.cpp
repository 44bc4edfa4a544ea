#include "input/xinput_device.h"

#include <atomic>

// Controllers are not opened yet; the window's pump flag is kept for them.
static std::atomic<int> g_main_pump{0};

void xbox_InputSetMainPump(int on) { g_main_pump.store(on ? 1 : 0); }

int xbox_InputAnyOpen(void) { return 0; }

uint32_t xbox_InputGetState(uint32_t, xinput_pad_state *) { return XINPUT_NOT_CONNECTED; }

uint32_t xbox_InputSetState(uint32_t, const uint16_t *) { return XINPUT_NOT_CONNECTED; }
