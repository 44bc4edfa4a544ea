#include "input/keyboard_sdl.h"

// Host input is not built yet: the window's calls do nothing.
void xbox_InputSdlInit(int unused) { (void)unused; }

void xbox_InputSdlEvent(const SDL_Event *event) { (void)event; }
