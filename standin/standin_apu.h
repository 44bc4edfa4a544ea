// The audio processor's trapped register window at 0xFE800000 as the
// stand-in's code reaches it: the registers it uses, and loads and stores that
// are made as written (never merged, reordered or answered from an earlier
// store), as the title's code makes them.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

enum : uint32_t {
    APU = 0xFE800000u,
    APU_ISTS = APU + 0x1000,
    APU_IEN = APU + 0x1004,
    APU_FECTL = APU + 0x1100,
    APU_NOTIFIER_BASE = APU + 0x115C,
    APU_MEM_ADDR = APU + 0x1324,
    APU_MEM_DATA = APU + 0x1334,
    APU_SECTL = APU + 0x2000,
    APU_PERIOD = APU + 0x2008,
    APU_COUNTER = APU + 0x200C,
    APU_DESC_BASE = APU + 0x202C,
    APU_PAGE_TABLE = APU + 0x2030,
    APU_SEGMENT_TABLE = APU + 0x2034,
    APU_LIST_2D = APU + 0x2054,  // list heads
    APU_LIST_3D = APU + 0x2060,
    APU_LIST_MP = APU + 0x206C,
    APU_METHOD = APU + 0x20000,  // the voice processor's window: a store is a front-end method
    APU_VP_FREE = APU + 0x20010,  // ... whose word at 0x10 reads 128
};

static inline uint32_t sg_reg_rd(uint32_t va) { return *(volatile uint32_t *)(void *)(g_xbox_mem_offset + va); }
static inline void sg_reg_wr(uint32_t va, uint32_t v) { *(volatile uint32_t *)(void *)(g_xbox_mem_offset + va) = v; }
static inline void sg_reg_wr8(uint32_t va, uint8_t v) { *(volatile uint8_t *)(g_xbox_mem_offset + va) = v; }
