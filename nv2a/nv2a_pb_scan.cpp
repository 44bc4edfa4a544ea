#include "nv2a/nv2a_pb_scan.h"

// The walker arrives with the GPU front end; until then it walks nothing.

uint32_t nv2a_pb_scan_segment(uint32_t from_va, uint32_t to_va)
{
    (void)from_va;
    (void)to_va;
    return 0;
}

uint32_t nv2a_pb_scan(uint32_t put)
{
    (void)put;
    return 0;
}

uint32_t nv2a_pb_resync(uint32_t get)
{
    (void)get;
    return 0;
}

int nv2a_pb_dma_walk(void) { return 0; }

void nv2a_pb_scan_report(void) {}
