// SDL key and mouse events for host input: the window's event loop hands
// every SDL event here.
#pragma once

#include <cstdint>

union SDL_Event;

// Stops SDL text input, so that key presses arrive only as key events. The
// window calls it once after its event types are registered (the argument is ignored).
void xbox_InputSdlInit(int unused);
// Host input's view of every SDL event, on the main thread, before the
// window's own handling. Never consumes the event.
void xbox_InputSdlEvent(const SDL_Event *event);
// Virtual key of an SDL key code (0 = none), and the left or right variant of Ctrl, Shift and Alt.
uint32_t xbox_InputSdlKeyToVk(uint32_t key);
uint32_t xbox_InputSdlKeyToSideVk(uint32_t key);
// Virtual key of an SDL mouse button 1..5 (0 = none).
uint32_t xbox_InputSdlButtonToVk(uint32_t button);
