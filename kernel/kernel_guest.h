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
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_log.h"
#include "platform/plat_vmem.h"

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

// The one test of a guest buffer before an adapter writes (or reads) a
// guest-sized range. Acceptable: length 0; or an address above 4095 whose end
// (in 64-bit arithmetic) lies within the mapped guest RAM (the map size, or
// the total RAM while it is 0) or within the contiguous window
// 0x80000000..0x88000000, and whose every page the guest may write. A refused
// buffer logs one line (WARN) naming the caller.
inline int bridge_buf_ok(uint32_t va, uint64_t length, const char *name)
{
    if (length == 0)
        return 1;
    const uint64_t end = (uint64_t)va + length;
    const uint64_t ram = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    int ok = g_xbox_mem_offset && va > 4095 && length <= 0x100000000ull &&
             (end <= ram || (va >= 0x80000000u && end <= 0x88000000ull));
    const uint64_t page = plat_page_size();
    for (uint64_t p = va & ~(page - 1); ok && p < end; p += page)
        ok = plat_vmem_query(g_xbox_mem_offset + p) == PLAT_PROT_RW;
    if (!ok)
        xbox_log(XBOX_LOG_WARN, "XBOX", "%s: guest buffer 0x%08X (%llu bytes) is outside writable guest memory",
                 name ? name : "?", va, (unsigned long long)length);
    return ok;
}
