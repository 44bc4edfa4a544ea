// The host shell's registrations with the floors below it: the window takes
// the image's title from the address-space layout.
#pragma once

void host_plug(void);
