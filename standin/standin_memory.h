// The stand-in's "memory" scenario: the title's memory requests through its
// kernel imports, each result checked by the title itself: a tagged pool
// block and its size, virtual memory committed, partly decommitted (those
// pages read as zeros, the rest keeps its contents), protected read-only and
// back, and released; the query of a code page; a contiguous block and its
// physical address; the memory statistics.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_00014000(void);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_MEMORY_TABLE_ROWS {0x00014000, sub_00014000}
