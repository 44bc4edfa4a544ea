// Guest memory and guest stack access for the kernel layer's adapters.
//
// An adapter runs after the dispatcher has popped the guest return address:
// its first stdcall argument is at guest esp, the next at esp + 4, and so on
// (fastcall exports read ecx and edx). It leaves its result in eax (64-bit
// results in edx:eax); the dispatcher pops the argument bytes afterwards.
#pragma once
#include <cstdint>
#include <cstring>

#include "guest/recomp.h"

static inline uint8_t *kernel_host(uint32_t va) { return g_xbox_mem_offset + va; }

static inline uint32_t kernel_rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

static inline void kernel_wr8(uint32_t va, uint8_t v) { g_xbox_mem_offset[va] = v; }
static inline void kernel_wr16(uint32_t va, uint16_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }
static inline void kernel_wr32(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }
static inline void kernel_wr64(uint32_t va, uint64_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }

// Stdcall argument n (0 = first) of the running adapter.
static inline uint32_t kernel_arg(uint32_t n) { return kernel_rd32(g_regs.esp + 4u * n); }
