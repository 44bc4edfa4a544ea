// Stand-in for the kernel layer's resolver of kernel-call addresses, used
// until the kernel layer is built (its own recomp_lookup_kernel replaces this
// file): a call through an import slot (0xFE000000 + 4 x slot) reaches a
// dispatcher that warns once, pops the return address and answers 0.
#include <cstdio>

#include "guest/recomp.h"

enum : uint32_t { KERNEL_CALL_BASE = 0xFE000000u, KERNEL_CALL_END = 0xFE0005E8u };

static thread_local uint32_t t_slot;
static int s_warned;

static void kernel_call_unbuilt(void)
{
    if (!s_warned) {
        s_warned = 1;
        fprintf(stderr, "[KERNEL] kernel call through import slot %u: the kernel layer is not built yet, returning 0\n",
                t_slot);
    }
    g_regs.esp += 4;
    g_regs.eax = 0;
}

recomp_func recomp_lookup_kernel(uint32_t guest_address)
{
    if (guest_address < KERNEL_CALL_BASE || guest_address >= KERNEL_CALL_END)
        return nullptr;
    t_slot = (guest_address - KERNEL_CALL_BASE) >> 2;
    return kernel_call_unbuilt;
}
