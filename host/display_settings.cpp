#include "host/display_settings.h"

#include <cstdio>

void zel_display_init(void) { fprintf(stderr, "[BOOT] zel_display_init (display settings not built yet)\n"); }
