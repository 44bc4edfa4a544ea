// Whole-level texture decoding (the renderer's fallback decoder) in MB/s of
// decoded ARGB per format, next to memcpy of the same number of bytes (the
// reference).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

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
    std::vector<uint32_t> out(SIDE * SIDE);
    for (auto _ : state) {
        if (!nv2a_backend_decode_texture(&d, out.data())) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * SIDE * SIDE * 4);
    char label[32];
    snprintf(label, sizeof label, "fmt 0x%02X", format);
    state.SetLabel(label);
}
// DXT1, DXT3, DXT5; swizzled L8, R5G6B5, A8R8G8B8, palette; linear R5G6B5,
// A8R8G8B8, YUY2, UYVY.
BENCHMARK(BM_DecodeTexture)
    ->Arg(0x0C)->Arg(0x0E)->Arg(0x0F)->Arg(0x00)->Arg(0x05)->Arg(0x06)->Arg(0x0B)
    ->Arg(0x11)->Arg(0x12)->Arg(0x24)->Arg(0x25);

// Reference: memcpy of the decoded size.
void BM_MemcpyTexture(benchmark::State &state)
{
    std::vector<uint32_t> in(SIDE * SIDE, 0x12345678u), out(SIDE * SIDE);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), out.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * SIDE * SIDE * 4);
}
BENCHMARK(BM_MemcpyTexture);

} // namespace
