// Whole-level texture decoding (the renderer's fallback decoder) in bytes/s of
// decoded ARGB per format. Each iteration also decodes the level texel by
// texel (the old road, which the block and row road must match): counters
// level_per_s (ours), reference_level_per_s (texel by texel) and ratio = our
// time / the texel road's time (below 1: faster). The goals
// are DXT1 at 1.5 GB/s or more and swizzled 16-bit at 2 GB/s or more on one
// core. The reference for the machine's memory is BM_CopyTexture: the decoded
// size copied 32 bytes at a time from a source four times the last-level
// cache's share (glibc's memcpy picks its string instruction by a tunable
// threshold, which measures the tunable rather than the memory).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_pair.h"
#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "nv2a/nv2a_texture.h"
#include "support/guest_world.h"

namespace {

const uint32_t SIDE = 256;

uint32_t s_texels, s_palette;
int s_ready;

int texels_up(void)
{
    if (s_ready)
        return s_ready > 0;
    std::string log;
    s_ready = -1;
    if (guest_world_start(&log) != 1)
        return 0;
    s_texels = xbox_ContiguousAlloc(SIDE * SIDE * 4, 4096);
    s_palette = xbox_ContiguousAlloc(1024, 4096);
    if (!s_texels || !s_palette)
        return 0;
    std::mt19937 rng(256);
    for (uint32_t i = 0; i < SIDE * SIDE * 4; i += 4) {
        const uint32_t v = rng();
        memcpy(g_xbox_mem_offset + s_texels + i, &v, 4);
    }
    for (uint32_t i = 0; i < 1024; i += 4) {
        const uint32_t v = rng();
        memcpy(g_xbox_mem_offset + s_palette + i, &v, 4);
    }
    s_ready = 1;
    return 1;
}

void BM_DecodeTexture(benchmark::State &state)
{
    if (!texels_up()) {
        state.SkipWithError("no guest address space");
        return;
    }
    const uint32_t format = (uint32_t)state.range(0);
    const uint32_t bpt = tex_texel_bytes(format);
    nv2a_texture_desc d;
    memset(&d, 0, sizeof d);
    d.texel_addr = s_texels, d.width = SIDE, d.height = SIDE, d.format = format, d.levels = 1;
    d.pitch = SIDE * (bpt ? bpt : 4);
    d.palette_addr = format == 0x0B ? s_palette : 0;
    std::vector<uint32_t> out(SIDE * SIDE), ref(SIDE * SIDE);
    bool failed = false;
    bench_pair(state, 1, "level", [&] { failed |= !nv2a_backend_decode_texture(&d, out.data()); },
               [&] { failed |= !nv2a_decode_level_by_texel(&d, ref.data()); });
    if (failed || out != ref)
        state.SkipWithError("decode failed, or the two roads differ");
    state.SetBytesProcessed((int64_t)state.iterations() * SIDE * SIDE * 4);
    char label[32];
    snprintf(label, sizeof label, "fmt 0x%02X", format);
    state.SetLabel(label);
}
// DXT1, DXT3, DXT5; swizzled L8, R5G6B5, A8R8G8B8, palette; linear R5G6B5,
// A8R8G8B8, YUY2, UYVY.
BENCHMARK(BM_DecodeTexture)
    ->UseManualTime()
    ->Arg(0x0C)->Arg(0x0E)->Arg(0x0F)->Arg(0x00)->Arg(0x05)->Arg(0x06)->Arg(0x0B)
    ->Arg(0x11)->Arg(0x12)->Arg(0x24)->Arg(0x25);

// Reference: the decoded size (256 KiB) copied 32 bytes at a time, each time
// from the next piece of a 64 MiB source, so that the copy reads memory.
void BM_CopyTexture(benchmark::State &state)
{
    const size_t bytes = SIDE * SIDE * 4, pieces = 256;
    std::vector<uint8_t> in(bytes * pieces, 0x5A), out(bytes);
    size_t piece = 0;
    for (auto _ : state) {
        const uint8_t *from = in.data() + piece * bytes;
        for (size_t i = 0; i < bytes; i += 32)
            __builtin_memcpy(out.data() + i, from + i, 32);
        piece = (piece + 1) % pieces;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_CopyTexture);

} // namespace
