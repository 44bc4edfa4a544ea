// The push-buffer walker: reads the command words the title writes into its
// push buffer and hands the methods to the executor. It runs on the
// "nv2a exec" thread, which calls it whenever the DMA put pointer moved.
#pragma once
#include <cstdint>

// Segment mode: walks the stretch [from_va, to_va) of guest addresses in the
// contiguous window; returns the number of jumps met.
uint32_t nv2a_pb_scan_segment(uint32_t from_va, uint32_t to_va);
// DMA mode: walks from the walker's own position to put; returns the words examined.
uint32_t nv2a_pb_scan(uint32_t put);
// The title wrote DMA_GET: the DMA walk restarts there.
uint32_t nv2a_pb_resync(uint32_t get);
// 1 when the walker follows the DMA pointers (RECOMP_PB_WALK "dma"), else 0.
int nv2a_pb_dma_walk(void);
// The periodic report of the walker.
void nv2a_pb_scan_report(void);
