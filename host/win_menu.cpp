#include "host/win_menu.h"

#include <cstdio>

void zel_menu_install(void) { fprintf(stderr, "[BOOT] zel_menu_install (menu bar not built yet)\n"); }
