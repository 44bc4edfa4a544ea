// Guest memory for tests of the GPU front end: the real guest address space
// (with its unmapped holes, so a stray read faults), the push buffer written
// into the contiguous window, and a recorder of the walker's output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/pb_builder.h"

// Builds the address space. With quiet_exec the "nv2a exec" thread is told a
// flip is held, so it walks nothing and leaves DMA_GET alone while a test
// drives the walker itself. 1 on success (the layout's report in *log).
int pb_guest_start(bool quiet_exec, std::string *log = nullptr);
void pb_guest_stop(void);
// Writes the builder's words at DMA offset b.base (contiguous window).
void pb_guest_write(const pb_builder &b);
void pb_guest_write_words(uint32_t offset, const std::vector<uint32_t> &words);
// The NV2A register at that aperture offset.
volatile uint32_t *pb_guest_reg(uint32_t offset);

// Installs a walker sink that records every triple (bulk runs expanded into
// triples too). accept_runs: the bulk runs take their whole run (register runs
// take reg_run_take words at most); otherwise they decline.
struct pb_sink_options {
    bool accept_runs = false;
    uint32_t reg_run_take = 0;
    // Called after each recorded single word (the walker's thread), or null.
    void (*after_method)(const pb_triple &t) = nullptr;
};
void pb_sink_record(const pb_sink_options &options);
void pb_sink_restore(void);
std::vector<pb_triple> pb_sink_triples(void);
// How many words reached the executor as runs (data, program, register).
uint32_t pb_sink_run_words(void);
void pb_sink_clear(void);
