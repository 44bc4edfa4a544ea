/*
 * Keeps a process-wide switch that the first init after start or a reset sets from the
 * environment: the compare-exchange from -1 lets one caller win, print and fix the value. The
 * input mask is computed from instruction words alone, without that state.
 */
#include "vulkan/vk_raw.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<int> s_loop_state{-1}; // -1 unread, 0 off, 1 on
}

void ml_vk_vertex_program_loop_init(void)
{
    int expected = -1;
    const char *v = getenv("MARLUNE_VULKAN_VP_LOOP");
    const int on = v && *v && atoi(v) != 0;
    if (s_loop_state.compare_exchange_strong(expected, on) && on)
        fprintf(stderr, "[Vulkan] vertex programs in compact modules (16/32/64 steps, a loop beyond)\n");
}

int ml_vk_vertex_program_loop(void) { return s_loop_state.load() == 1; }

void ml_vk_vertex_program_loop_reset(void) { s_loop_state.store(-1); }

uint32_t ml_vk_program_input_mask(const uint32_t (*words)[4], uint32_t n)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t *w = words[i];
        // With w[1] = 0x600 the register is 3, so bit 3 is set.
        if (((w[2] >> 26) & 3) == 2 || (w[2] & 0x1800) == 0x1000 || ((w[3] >> 28) & 3) == 2)
            mask |= 1u << ((w[1] >> 9) & 0xF);
    }
    return mask;
}
