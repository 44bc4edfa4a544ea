// A standalone audio processor for the audio benchmarks: 64 MiB of anonymous
// memory as its RAM and a quiet output that accepts everything at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

#include "audio/apu_core.h"

constexpr size_t BENCH_APU_RAM = 64u << 20;

// Opens it once (later calls answer the same); false when memory or the
// processor cannot be had.
inline bool bench_apu_world(uint8_t **ram, MCPXAPUState **apu)
{
    static const apu_output quiet = {
        [] { return 1; }, [] { return 0; }, [](void *, void *) { return 0; },
        [](const int16_t *, uint32_t) { return 1; }, [] { return 512; }, [] { return 4; },
    };
    static uint8_t *s_ram;
    static MCPXAPUState *s_apu;
    if (!s_apu) {
        void *p = mmap(nullptr, BENCH_APU_RAM, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return false;
        s_ram = (uint8_t *)p;
        mcpx_apu_set_output(&quiet);
        s_apu = mcpx_apu_init_standalone(s_ram);
        if (!s_apu) {
            munmap(p, BENCH_APU_RAM);
            return false;
        }
    }
    *ram = s_ram;
    *apu = s_apu;
    return true;
}
