#include "kernel/kernel_bridge.h"

#include <cstdio>

// The kernel layer arrives with its own issue; until then start-up only
// announces each step so that the boot order can be followed.
void xbox_kernel_init(void) { fprintf(stderr, "[BOOT] xbox_kernel_init (kernel layer not built yet)\n"); }

void xbox_kernel_shutdown(void) { fprintf(stderr, "[BOOT] xbox_kernel_shutdown\n"); }

void xbox_kernel_bridge_init(void) { fprintf(stderr, "[BOOT] xbox_kernel_bridge_init (no imports bound yet)\n"); }
