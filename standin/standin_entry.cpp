// The stand-in title's entry point and title hooks.
#include <cstdio>

#include "guest/recomp.h"

void marlune_game_dispatch_ready(void) {}

void xbe_entry_point(void) { printf("[STANDIN] hello from the stand-in title\n"); }
