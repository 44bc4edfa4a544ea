// Memory exports: contiguous memory from the 128 MiB contiguous window at
// guest 0x80000000 (guest physical = address - 0x80000000), served by the
// contiguous allocator. No adapter gives the guest host memory.
#include <cstdio>
#include <cstring>

#include "guest/guest_vmem.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_sync.h"

namespace {

enum : uint32_t {
    CONTIGUOUS_BASE = 0x80000000u,
    CONTIGUOUS_BYTES = 0x08000000u,
    PAGE = 4096,
    REFUSALS_LOGGED = 8,
    REFUSAL_STACK_WORDS = 35,
};

uint32_t s_refusals;  // plain: a concurrent refusal may miss a count

int within_half_budget(void)
{
    return g_kernel_call_count.load(std::memory_order_relaxed) <= (int64_t)(kernel_log_budget() / 2);
}

} // namespace

void bridge_MmAllocateContiguousMemory(void)
{
    const uint32_t size = kernel_arg(0);
    const uint32_t va = xbox_ContiguousAlloc(size, PAGE);
    if (within_half_budget())
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemory: size=%u → Xbox VA 0x%08X\n", size, va);
    g_regs.eax = va;
}

void bridge_MmAllocateContiguousMemoryEx(void)
{
    const uint32_t size = kernel_arg(0), low = kernel_arg(1), high = kernel_arg(2);
    const uint32_t align = kernel_arg(3), protect = kernel_arg(4);

    // A pinned request names the physical page it wants.
    if (low >= 1 && low <= high && high - low + 1 <= size + PAGE) {
        const uint32_t va = CONTIGUOUS_BASE + low;
        if ((uint64_t)low + size > CONTIGUOUS_BYTES || !bridge_buf_ok(va, size, "MmAllocateContiguousMemoryEx")) {
            g_regs.eax = 0;
            return;
        }
        memset(kernel_host(va), 0, size);
        xbox_ContiguousClaim(va, size);
        if (within_half_budget())
            fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X -> Xbox VA 0x%08X (zeroed)\n",
                    size, low, va);
        g_regs.eax = va;
        return;
    }
    if (high < low) {
        g_regs.eax = 0;
        return;
    }
    const uint32_t effective = align > PAGE ? align : PAGE;
    const uint32_t va = xbox_ContiguousAllocEx(size, effective, low, high);
    if (!va && s_refusals < REFUSALS_LOGGED) {
        s_refusals++;
        fprintf(stderr, "  [CONTIG] refused: caller 0x%08X size=%u low=0x%08X high=0x%08X align=%u prot=0x%X stack:",
                g_xbox_kernel_caller, size, low, high, effective, protect);
        for (uint32_t i = 0; i < REFUSAL_STACK_WORDS; i++) {
            const uint32_t at = g_regs.esp + 20 + 4 * i;
            fprintf(stderr, " %08X", recomp_guest_readable(at, 4) ? kernel_rd32(at) : 0u);
        }
        fprintf(stderr, "\n");
    }
    if (within_half_budget())
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u → Xbox VA 0x%08X\n", size, effective,
                va);
    g_regs.eax = va;
}

void bridge_MmFreeContiguousMemory(void)
{
    const uint32_t va = kernel_arg(0);
    // Dispatcher objects that lived in the block lose their host objects.
    if (va >= CONTIGUOUS_BASE && va - CONTIGUOUS_BASE < CONTIGUOUS_BYTES) {
        ke_shadow_release_range(va, xbox_ContiguousBlockSize(va));
        xbox_ContiguousFree(va);
    } else {
        ke_shadow_release_range(va, xbox_HeapBlockSize(va));
        xbox_HeapFree(va);
    }
    g_regs.eax = 0;
}
