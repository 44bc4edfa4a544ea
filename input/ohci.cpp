#include "input/ohci.h"

#include <cstdio>

void xbox_OhciInit(void) { fprintf(stderr, "[BOOT] xbox_OhciInit (USB not built yet)\n"); }
