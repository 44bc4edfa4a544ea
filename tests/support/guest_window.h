// A guest window of a test's own, for the allocators and the CRI lock without
// the whole address-space layout: a guarded reservation with guest RAM at 0
// and the contiguous window at 0x80000000 committed, published as
// g_xbox_mem_offset.
#pragma once
#include <cstdint>

// Guest RAM of ram bytes (a multiple of 64 KiB); with contiguous set, also the
// 128 MiB contiguous window. Returns the window base, null on failure.
uint8_t *guest_window_open(uint64_t ram, bool contiguous);
// Gives the window back and clears g_xbox_mem_offset.
void guest_window_close(void);
// A guest word of the open window.
uint32_t guest_window_rd32(uint32_t va);
void guest_window_wr32(uint32_t va, uint32_t value);
