// The kernel layer's registrations with the floors below it: it binds the
// kernel import table that the address-space layout finds in the image,
// answers the indirect-call resolver for the synthetic kernel-call addresses,
// and keeps the guest threads' base priorities that the CRI lock raises.
#pragma once

void kernel_plug(void);
