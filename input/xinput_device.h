// Game controllers behind the emulated pads.
#pragma once

// Records whether the main thread pumps SDL events (1 while the window's
// loop runs); controller polls on other threads then leave SDL's state alone.
void xbox_InputSetMainPump(int on);
// 1 while any game controller that host input opened is still open.
int xbox_InputAnyOpen(void);
