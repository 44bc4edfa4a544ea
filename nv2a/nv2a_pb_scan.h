// The push-buffer walker: reads the command words the title writes into its
// push buffer and hands the methods to the executor. It runs on the
// "nv2a exec" thread, which calls it whenever the DMA put pointer moved.
//
// Push-buffer addresses are DMA offsets read through the contiguous window at
// 0x80000000. Nothing outside the window's first 64 MiB is ever read: a stretch,
// jump or call that leads elsewhere is reported as a bad target.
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
// 1 while the DMA walk is inside a called stretch.
int nv2a_pb_scan_in_call(void);
// The periodic report of the walker.
void nv2a_pb_scan_report(void);

// Where the walker hands its words. By default the executor's own functions;
// tests give recorders. A null slot counts as "declined" (runs) or "nothing to do".
struct nv2a_pb_sink {
    void (*method)(uint32_t subchannel, uint32_t method, uint32_t data);
    int (*data_run)(uint32_t subchannel, uint32_t method, const uint32_t *words, uint32_t n);
    int (*vsh_run)(uint32_t subchannel, uint32_t method, int increasing, const uint32_t *words, uint32_t n);
    uint32_t (*reg_run)(uint32_t subchannel, uint32_t method, const uint32_t *words, uint32_t n);
    void (*walk_begin)(void);
    void (*report)(void);
    void (*ack_busy)(void);
};
// Null restores the defaults.
void nv2a_pb_scan_set_sink(const nv2a_pb_sink *sink);

// Forgets every walk position, split, call, total and inventory entry, and
// reads the switches (RECOMP_PB_*) again at the next call.
void nv2a_pb_scan_reset(void);

// Totals since the last reset, for the report and for tests.
struct nv2a_pb_totals {
    uint32_t segments, words, jumps, calls, unknown, bad_targets;
};
nv2a_pb_totals nv2a_pb_scan_totals(void);
