#include "nv2a/nv2a_pb_exec.h"

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"

// The executor arrives with the GPU front end; until then no flip is ever held,
// flip pacing counts as off and every method is dropped.

void nv2a_pb_exec_method(uint32_t, uint32_t, uint32_t) {}
int nv2a_pb_exec_data_run(uint32_t, uint32_t, const uint32_t *, uint32_t) { return 0; }
int nv2a_pb_exec_vsh_run(uint32_t, uint32_t, int, const uint32_t *, uint32_t) { return 0; }
uint32_t nv2a_pb_exec_reg_run(uint32_t, uint32_t, const uint32_t *, uint32_t) { return 0; }

namespace {
nv2a_gpu_state s_gpu;
uint32_t s_reg[2048];

int overlaps(uint32_t lo, uint32_t hi, uint32_t a_lo, uint32_t a_hi) { return lo < a_hi && a_lo < hi; }
} // namespace

nv2a_gpu_state *nv2a_pb_exec_state(void) { return &s_gpu; }
uint32_t *nv2a_pb_exec_shadow(void) { return s_reg; }

uint32_t nv2a_resolve_addr(uint32_t value)
{
    if (value < xbox_ContiguousAllocatedBytes())
        return value + XBOX_CONTIG_VA;
    if (value < 0x8000000u) {
        // Read as a guest address, does it land on the stack, the image or
        // outside guest memory? Then it is physical too. One word is enough.
        const uint32_t lo = value, hi = value + 4;
        const int stack = g_xbox_stack_size && overlaps(lo, hi, g_xbox_stack_base, g_xbox_stack_base + g_xbox_stack_size);
        const int image = g_xbox_image_hi && overlaps(lo, hi, g_xbox_image_lo, g_xbox_image_hi);
        const int outside = hi > 0x8000000u;
        if (stack || image || outside)
            return value + XBOX_CONTIG_VA;
    }
    return value;
}

int nv2a_tex_size_from_format(uint32_t f)
{
    if (f < 0x10)
        return 1;
    if (f == 0x19 || f == 0x1A || (f >= 0x21 && f <= 0x23) || (f >= 0x26 && f <= 0x29) || (f >= 0x32 && f <= 0x34) ||
        (f >= 0x38 && f <= 0x3C) || (f >= 0x42 && f <= 0x53) || f == 0x64 || f >= 0x7B)
        return 1;
    return 0;
}
