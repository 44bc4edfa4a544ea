// The input layer's registrations with the floors below it: the window hands
// it every SDL event and its sizes, the menu lists and learns its key
// bindings, and the trapped device windows pass it the accesses of the USB
// controllers' register pages.
#pragma once

void input_plug(void);
