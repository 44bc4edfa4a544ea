// A guest world with the audio processor attached to its trapped window, for
// the voice-processor tests: methods are guest stores into the method window,
// descriptors, page table, stream segments, notifiers and samples live in one
// contiguous block that the title would have allocated, programmed into the
// device by physical address. The frame thread stays parked (the engine is
// never started), so a test renders frames itself with mcpx_apu_vp_frame.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/apu_core.h"
#include "audio/apu_voice.h"
#include "audio/apu_mmio_hook.h"
#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "support/guest_world.h"
#include "support/xbe_tool.h"

namespace vpw {

constexpr uint32_t WINDOW_VA = 0xFE800000u;
constexpr uint32_t BLOCK_SIZE = 4u << 20;
// Offsets inside the block.
constexpr uint32_t DESC = 0x0;         // 256 x 128 bytes
constexpr uint32_t NOTIFY = 0x8000;    // 256 x 4 x 16 bytes
constexpr uint32_t PAGES = 0xC000;     // page table, 8-byte entries
constexpr uint32_t SEGS = 0xE000;      // stream segment table
constexpr uint32_t SCRATCH = 0xF000;   // GP scratch page table
constexpr uint32_t DATA = 0x10000;     // sample data, mapped linearly by the page table
constexpr uint32_t DATA_PAGES = (BLOCK_SIZE - DATA) / 4096;

inline int s_handler;
inline MCPXAPUState *s_apu;
inline uint32_t s_block;  // guest virtual address of the block

inline int device_fault(plat_fault_record *r, void *)
{
    return xbox_VehMmioFault(r) ? PLAT_FAULT_HANDLED : PLAT_FAULT_NOT_MINE;
}

inline uint32_t phys(uint32_t off) { return s_block - XBOX_CONTIG_VA + off; }
inline uint8_t *host(uint32_t off) { return guest_world_host(s_block + off); }
inline volatile uint32_t *reg32(uint32_t off) { return (volatile uint32_t *)guest_world_host(WINDOW_VA + off); }
// A front-end method, as the title sends it.
inline void method(uint32_t m, uint32_t p) { *reg32(APU_VP_WINDOW + m) = p; }

inline uint32_t dget(uint32_t v, uint32_t w)
{
    uint32_t x;
    memcpy(&x, host(DESC + 128 * v + w), 4);
    return x;
}
inline void dset(uint32_t v, uint32_t w, uint32_t x) { memcpy(host(DESC + 128 * v + w), &x, 4); }

inline void start(void)
{
    setenv("RECOMP_AC97_READY", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(1, plat_fault_install());
    std::string log;
    ASSERT_EQ(1, guest_world_start(&log)) << log;
    s_handler = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_DEVICE, device_fault, nullptr);
    ASSERT_NE(0, s_handler);
    stderr_capture_begin();
    s_apu = mcpx_apu_init_standalone(guest_world_host(0));
    log = stderr_capture_end();
    ASSERT_NE(nullptr, s_apu) << log;
    s_block = xbox_ContiguousAlloc(BLOCK_SIZE, 0x1000);
    ASSERT_NE(0u, s_block);
}

inline void stop(void)
{
    stderr_capture_begin();
    mcpx_apu_shutdown(s_apu);
    stderr_capture_end();
    s_apu = nullptr;
    xbox_ContiguousFree(s_block);
    plat_fault_unregister(s_handler);
    guest_world_stop();
}

// Empty lists, cleared block and host records, registers pointing into the block.
inline void reset(void)
{
    memset(host(0), 0, BLOCK_SIZE);
    mcpx_apu_vp_reset(s_apu);
    *reg32(APU_VP_DESC_BASE) = phys(DESC);
    *reg32(APU_VP_NOTIFIER_BASE) = phys(NOTIFY);
    *reg32(APU_VP_PAGE_TABLE) = phys(PAGES);
    *reg32(APU_VP_SEGMENT_TABLE) = phys(SEGS);
    for (int l = 0; l < 3; ++l)
        *reg32(voice_list_regs[l][0]) = 0xFFFF;
    *reg32(APU_FECTL) = 0;
    *reg32(APU_FETFORCE1) = 0;
    *reg32(APU_IEN) = 0;
    *reg32(APU_ISTS) = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < DATA_PAGES; ++i) {
        const uint32_t e = phys(DATA + 4096 * i);
        memcpy(host(PAGES + 8 * i), &e, 4);
    }
    for (uint32_t v = 0; v < 256; ++v)
        dset(v, 124, 0xFFFF);
}

// A buffer voice set up through methods: format word, base and end, every
// output silenced except the ones given gains (attenuation 0) into bins
// 2k (left) and 2k+1 (right) of its outputs 0 and 1.
inline void buffer_voice(uint32_t v, uint32_t fmt, uint32_t base, uint32_t end, uint32_t loop = 0)
{
    method(0x2F8, v);
    method(0x3A0, base);
    method(0x3DC, end);
    method(0x3A4, loop);
    // outputs 0 -> bin 0, 1 -> bin 1, the rest bin 31 at full attenuation
    method(0x300, 0u | (1u << 5) | (31u << 10) | (31u << 16) | (31u << 21) | (31u << 26));
    method(0x304, fmt | 31u | (31u << 5));
    // word 96: outputs 0 and 1 at 0, the low nibbles of outputs 6 and 7 at 0xF;
    // words 100 and 104: outputs 2 to 7 at 0xFFF
    method(0x360, 0x000F000Fu);
    method(0x364, 0xFFFFFFFFu);
    method(0x368, 0xFFFFFFFFu);
    method(0x36C, 0);
    method(0x2C0, 0x1F1F0100u);
    method(0x31C, 0xFFFF);  // no HRTF
    method(0x318, 0);       // no filter  // voices 0-63: outputs 0-3 to bins 0, 1, 31, 31
    method(0x37C, 0);  // pitch 0
}

inline void voice_on(uint32_t v, uint32_t list = 1, uint32_t env = 0)
{
    method(0x120, list << 16);
    method(0x124, v | env);
}

// Renders n frames; the bins of each frame appended.
inline std::vector<float> render(int frames)
{
    std::vector<float> all;
    for (int f = 0; f < frames; ++f) {
        float bins[32 * 32] = {};
        mcpx_apu_vp_frame(s_apu, bins);
        all.insert(all.end(), bins, bins + 32 * 32);
    }
    return all;
}

// Sample i of bin b of frame f.
inline float at(const std::vector<float> &all, int f, int b, int i) { return all[(size_t)f * 1024 + b * 32 + i]; }

inline void put16(uint32_t off, int16_t x) { memcpy(host(off), &x, 2); }

} // namespace vpw
