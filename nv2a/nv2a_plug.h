// The GPU front end's registrations with the floors below it: the register
// threads behind the apertures (started and stopped by the address-space
// layout), the release of the audio window while no audio processor is
// attached (the trapped device windows), the flip pacing that the kernel's
// vertical blank asks, and the record of the framebuffer the display shows,
// which the kernel's AvSetDisplayMode keeps. Inside the front end, the draw
// assembly takes the transform road that is built on its services.
#pragma once

void nv2a_plug(void);
