// Game controllers behind the emulated pads.
#pragma once

// Records whether the main thread pumps SDL events (1 while the window's
// loop runs); controller polls on other threads then leave SDL's state alone.
void xbox_InputSetMainPump(int on);
// 1 while the window's main loop pumps SDL's events (no window: 0).
int xbox_InputMainPump(void);
// 1 while any game controller that host input opened is still open.
int xbox_InputAnyOpen(void);

#include <cstdint>

// The pad state in the console's layout (22 bytes).
#pragma pack(push, 1)
struct xinput_pad_state {
    uint32_t packet;     // raised at each read of a live pad
    uint16_t buttons;    // d-pad up, down, left, right, start, back, left thumb, right thumb (0x01..0x80)
    uint8_t analog[8];   // A, B, X, Y, black, white, left trigger, right trigger
    int16_t thumbs[4];   // left X, left Y, right X, right Y; Y positive upwards
};
#pragma pack(pop)
static_assert(sizeof(xinput_pad_state) == 22, "pad state");

enum : uint32_t { XINPUT_NOT_CONNECTED = 1167 };

// The state of pad 0..3: 0, or XINPUT_NOT_CONNECTED without a live controller.
// Pad 0 also reads the keyboard pad when RECOMP_KEYBOARD is on.
uint32_t xbox_InputGetState(uint32_t pad, xinput_pad_state *out);
// Rumble of the pad's controller (low- and high-frequency motor speeds) for one second.
uint32_t xbox_InputSetState(uint32_t pad, const uint16_t motors[2]);
// Opens the game controllers SDL knows into the empty slots 0..3, in SDL's order.
void xbox_InputInit(void);
// Closes every open controller and empties the slots.
void xbox_InputShutdown(void);
// 1 while the slot's controller was live at its last read.
int xbox_InputIsConnected(uint32_t pad);
// Writes 1, 1 and 24 zero bytes to out.
uint32_t xbox_InputGetCapabilities(uint32_t pad, uint32_t flags, uint8_t *out);
