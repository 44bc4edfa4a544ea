// SDL key and mouse events for host input: the window's event loop hands
// every SDL event here.
#pragma once

union SDL_Event;

// Stops SDL text input, so that key presses arrive only as key events. The
// window calls it once after its event types are registered (the argument is ignored).
void xbox_InputSdlInit(int unused);
// Host input's view of every SDL event, on the main thread, before the
// window's own handling. Never consumes the event.
void xbox_InputSdlEvent(const SDL_Event *event);
