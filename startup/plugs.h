// Plugs every subsystem into the floors below it, in floor order: each fills
// the small registration tables through which a lower floor calls up (the
// address-space layout, the kernel's vertical blank and display mode, the
// trapped device windows, the window's input and menu). Until this runs those
// calls do nothing. Called first thing by the program entry; calling it again
// changes nothing.
#pragma once

void marlune_plug_subsystems(void);
