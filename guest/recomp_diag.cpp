#include "guest/recomp_diag.h"

#include <cstdio>

void xbox_WatchdogStart(void) { fprintf(stderr, "[BOOT] xbox_WatchdogStart (watchdog not built yet)\n"); }
