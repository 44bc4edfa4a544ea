// The voice processor at full load: 256 voices on the lists rendered for the
// eight frames of one period (5,333 us of audio), as 16-bit PCM at assorted
// pitches and as IMA ADPCM, each voice feeding eight bins; next to the
// reference of the same work without decoding: a plain loop that adds the
// same number of 16-bit samples with a gain into 32 float bins.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "audio/apu_core.h"
#include "audio/apu_voice.h"
#include "bench/bench_apu_world.h"
#include "guest/xbox_memory_layout.h"

namespace {

constexpr uint32_t PHYS = 0x04000000u;  // "ram" addresses: guest address = the low bits
constexpr uint32_t DESC = 0x100000, PAGES = 0x110000, DATA = 0x200000;
constexpr uint32_t VOICE_BYTES = 0x4000;  // 8192 16-bit samples or 455 ADPCM blocks per voice

uint8_t *s_ram;
MCPXAPUState *s_apu;

void method(uint32_t m, uint32_t p) { mcpx_apu_mmio_write(s_apu, APU_VP_WINDOW + m, p, 4); }

bool setup(void)
{
    if (s_apu)
        return true;
    g_xbox_total_ram = BENCH_APU_RAM;
    if (!bench_apu_world(&s_ram, &s_apu))
        return false;
    mcpx_apu_mmio_write(s_apu, APU_VP_DESC_BASE, PHYS | DESC, 4);
    mcpx_apu_mmio_write(s_apu, APU_VP_PAGE_TABLE, PHYS | PAGES, 4);
    for (uint32_t i = 0; i < 256u * VOICE_BYTES / 4096; ++i) {
        const uint32_t e = PHYS | (DATA + 4096 * i);
        memcpy(s_ram + PAGES + 8 * i, &e, 4);
    }
    for (uint32_t i = 0; i < 256u * VOICE_BYTES / 2; ++i) {
        const int16_t x = (int16_t)(8000 * sin(i * 0.01) + (int)(i * 2654435761u >> 20) % 64);
        memcpy(s_ram + DATA + 2 * i, &x, 2);
    }
    return true;
}

// 256 voices on the 2D list, every output at 0 dB into bins spread over the 32.
void voices(bool adpcm)
{
    for (int l = 0; l < 3; ++l)
        mcpx_apu_mmio_write(s_apu, voice_list_regs[l][0], 0xFFFF, 4);
    for (uint32_t v = 0; v < 256; ++v) {
        method(0x2F8, v);
        const uint32_t base = v * VOICE_BYTES;
        if (adpcm) {
            method(0x304, 0x90000000u | (1u << 25) | ((v + 8) % 32) | (((v + 9) % 32) << 5));
            method(0x3DC, (VOICE_BYTES / 36) * 64 - 1);
        } else {
            method(0x304, 0x50000000u | (1u << 25) | ((v + 8) % 32) | (((v + 9) % 32) << 5));
            method(0x3DC, VOICE_BYTES / 2 - 1);
        }
        uint32_t bins = 0;
        for (int k = 0; k < 6; ++k)
            bins |= ((v + k) % 32) << (k < 3 ? 5 * k : 5 * k + 1);
        method(0x300, bins);
        method(0x3A0, base);
        method(0x3A4, 0);
        method(0x360, 0);
        method(0x364, 0);
        method(0x368, 0);
        method(0x318, 0);
        method(0x31C, 0xFFFF);
        method(0x37C, ((v * 97) % 8192 - 4096) << 16);  // pitches over two octaves
        method(0x120, 1u << 16);
        method(0x124, v);
    }
}

void period(benchmark::State &state, bool adpcm)
{
    if (!setup())
        return state.SkipWithError("no audio processor");
    voices(adpcm);
    static float bins[32 * 32];
    for (auto _ : state)
        for (int f = 0; f < 8; ++f) {
            memset(bins, 0, sizeof bins);
            mcpx_apu_vp_frame(s_apu, bins);
            benchmark::DoNotOptimize(bins);
        }
    state.counters["budget_us"] = 5333;
    state.counters["voices"] = 256;
}

void BM_Vp256PcmVoicesPeriod(benchmark::State &state) { period(state, false); }
BENCHMARK(BM_Vp256PcmVoicesPeriod)->Unit(benchmark::kMicrosecond);

void BM_Vp256AdpcmVoicesPeriod(benchmark::State &state) { period(state, true); }
BENCHMARK(BM_Vp256AdpcmVoicesPeriod)->Unit(benchmark::kMicrosecond);

// Reference: the same samples (256 voices x 256 samples) added with a gain into eight bins each.
void BM_PlainMix256VoicesPeriod(benchmark::State &state)
{
    if (!setup())
        return state.SkipWithError("no audio processor");
    static float bins[32 * 32];
    for (auto _ : state)
        for (int f = 0; f < 8; ++f) {
            memset(bins, 0, sizeof bins);
            for (uint32_t v = 0; v < 256; ++v) {
                const int16_t *src = (const int16_t *)(s_ram + DATA + v * VOICE_BYTES) + 32 * f;
                for (int k = 0; k < 8; ++k) {
                    float *dst = bins + ((v + k) % 32) * 32;
                    for (int i = 0; i < 32; ++i)
                        dst[i] += (float)src[i] * (1.0f / 32768.0f);
                }
            }
            benchmark::DoNotOptimize(bins);
        }
    state.counters["budget_us"] = 5333;
}
BENCHMARK(BM_PlainMix256VoicesPeriod)->Unit(benchmark::kMicrosecond);

} // namespace
