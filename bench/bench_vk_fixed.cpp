// Preparation of raw draws for the GPU transform (the parameter block, the
// vertex snapshot and the triangle list) at 100, 1,000 and 65,536 vertices:
// a fixed-function strip over one interleaved buffer (position, colour and
// texture coordinate, stride 24) and a vertex program reading the same
// buffer, both with the back end's scratch buffers. The reference, in the
// same run, copies the same bytes with plain memcpy: the buffer's span, the
// 16-bit index list and the parameter block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vulkan/vk_fixed.h"

namespace {

constexpr uint32_t STRIDE = 24;

struct bench_draw {
    std::vector<uint8_t> buffer;
    std::vector<uint16_t> indices;
    nv2a_raw_draw raw = {};
    nv2a_ffp_block ffp = {};
    uint32_t program[136][4] = {};
    float constants[192][4] = {};

    bench_draw(uint32_t vertices, bool with_program)
    {
        buffer.resize((size_t)vertices * STRIDE);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = (uint8_t)i;
        indices.resize(vertices + 2);
        for (uint32_t k = 0; k < vertices + 2; ++k)
            indices[k] = (uint16_t)(k % vertices);
        raw.topology = 6;
        raw.indices = indices.data();
        raw.index_count = (uint32_t)indices.size();
        raw.index_base = 0;
        raw.index_max = vertices - 1;
        const uint32_t span = (uint32_t)buffer.size();
        raw.streams[0] = {buffer.data(), 0x1000, 2, 3, STRIDE, span, {0, 0, 0, 1}};
        raw.streams[3] = {buffer.data() + 12, 0x100C, 0, 4, STRIDE, span - 12, {0, 0, 0, 1}};
        raw.streams[9] = {buffer.data() + 16, 0x1010, 2, 2, STRIDE, span - 16, {0, 0, 0, 1}};
        if (with_program) {
            raw.kind = 1;
            raw.program = program;
            raw.constants = constants;
            raw.program_length = 3;
            // mov o0, v0; mov o3, v3; mov o9, v9 (final).
            const uint32_t in[3] = {0, 3, 9}, out[3] = {0, 3, 9};
            for (uint32_t k = 0; k < 3; ++k) {
                program[k][1] = 1u << 21 | in[k] << 9 | 0x1B;
                program[k][2] = 2u << 26 | 0x1Bu << 17 | 0x1Bu << 2;
                program[k][3] = 0xFu << 12 | 1u << 11 | out[k] << 3 | (k == 2 ? 1u : 0u);
            }
        } else {
            raw.kind = 2;
            raw.ffp = &ffp;
            ffp.diffuse_slot = 3;
            ffp.tex0_slot = 9;
            ffp.has_color = 1;
            ffp.composite_only = 1;
        }
    }
};

void BM_RawPrepareVertices(benchmark::State &state)
{
    const uint32_t vertices = (uint32_t)state.range(0);
    const bool program = state.range(1) != 0;
    bench_draw d(vertices, program);
    ml_vk_raw_scratch scratch = {};
    ml_vk_raw_prepared *p = new ml_vk_raw_prepared;
    for (auto _ : state) {
        if (ml_vk_raw_prepare_reuse(&d.raw, p, &scratch) != 0) {
            state.SkipWithError("the draw was not prepared");
            break;
        }
        benchmark::DoNotOptimize(p->vertex_data);
        ml_vk_fixed_release(p);
    }
    delete p;
    ml_vk_fixed_scratch_release(&scratch);
    state.SetLabel(program ? "vertex program" : "fixed function");
    state.SetItemsProcessed(state.iterations() * vertices);
}
BENCHMARK(BM_RawPrepareVertices)->ArgsProduct({{100, 1000, 65536}, {0, 1}});

void BM_ReferenceMemcpy(benchmark::State &state)
{
    const uint32_t vertices = (uint32_t)state.range(0);
    bench_draw d(vertices, false);
    std::vector<uint8_t> out(d.buffer.size() + 6ull * vertices + sizeof(ml_vk_raw_params));
    for (auto _ : state) {
        memcpy(out.data(), d.buffer.data(), d.buffer.size());
        memcpy(out.data() + d.buffer.size(), d.indices.data(), 2 * d.indices.size());
        memcpy(out.data() + d.buffer.size() + 6ull * vertices, &d.ffp, sizeof d.ffp);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * vertices);
}
BENCHMARK(BM_ReferenceMemcpy)->Arg(100)->Arg(1000)->Arg(65536);

} // namespace
