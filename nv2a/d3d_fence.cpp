#include "nv2a/d3d_fence.h"

#include <cstdio>

void marlune_d3d_init(void) { fprintf(stderr, "[BOOT] marlune_d3d_init (GPU front end not built yet)\n"); }
