// Preparation of one raw draw (rebased indices, streams, fixed-function block
// or program description, back-end call) for a 3,000-index triangle list over
// 1,000 inline vertices of position, colour and texture coordinate, fixed
// function and vertex program. The reference, in the same run, copies the
// same bytes (the index list as read and the rebased 16-bit list, plus the
// stream spans) with plain memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_vsh.h"

namespace {

constexpr uint32_t VERTICES = 1000, INDICES = 3000, VERTEX_WORDS = 6; // xyz, colour, uv

uint64_t s_sink;

int b_draw_raw(const nv2a_surface_desc *, const nv2a_draw_batch *b)
{
    const nv2a_raw_draw *r = b->raw;
    s_sink += r->indices[r->index_count - 1] + r->streams[0].span;
    return 1;
}
nv2a_backend s_back_end = {nullptr, nullptr, nullptr, b_draw_raw, nullptr, nullptr, 1, 0.0f};

int mode_all(void) { return 3; }
int inline_on(void) { return 1; }
void no_cpu_road(void) {}
int first_vertex(uint32_t index, nv2a_xf_vertex *out)
{
    memset(out, 0, sizeof *out);
    out->pos = {(float)index, 0.0f, 0.5f, 2.0f};
    return 1;
}

void set_up(bool program)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    memset(g, 0, sizeof *g);
    g->aa_x = g->aa_y = 1.0f;
    g->clip_w = 640, g->clip_h = 480, g->color_pitch = 2560, g->surface_format = 0x128;
    g->arrays[0] = {0, 2, 3, VERTEX_WORDS * 4};
    g->arrays[3] = {12, 0, 4, VERTEX_WORDS * 4};
    g->arrays[9] = {16, 2, 2, VERTEX_WORDS * 4};
    for (uint32_t i = 0; i < VERTICES * VERTEX_WORDS; ++i)
        g->inline_buf[i] = i;
    g->inline_count = VERTICES * VERTEX_WORDS;
    g->primitive = 5;
    g->index_count = INDICES;
    for (uint32_t i = 0; i < INDICES; ++i)
        g->index_list[i] = (i * 7) % VERTICES;
    const uint32_t zero[4] = {0, 0, 0, 0}, fin[4] = {0, 0, 0, 1};
    for (uint32_t s = 0; s < 136; ++s)
        nv2a_vsh_set_instruction(s, zero);
    nv2a_vsh_set_instruction(0, fin);
    nv2a_vsh_set_start_slot(0);
    g->xf_mode = program ? 2 : 0;
    raw_reset();
    nv2a_raw_hooks *h = raw_hooks();
    h->mode_bits = mode_all;
    h->inline_active = inline_on;
    h->cpu_road = no_cpu_road;
    h->transform = first_vertex;
    nv2a_backend_register(&s_back_end);
}

void BM_RawPrepare(benchmark::State &state)
{
    const bool program = state.range(0) != 0;
    set_up(program);
    for (auto _ : state)
        raster_batch_program();
    const nv2a_raw_stats *s = raw_stats();
    if ((program ? s->vp_batches : s->ffp_batches) != state.iterations())
        state.SkipWithError("a draw did not go raw");
    state.SetLabel(program ? "vertex program" : "fixed function");
    state.SetItemsProcessed(state.iterations());
    nv2a_backend_register(nullptr);
    benchmark::DoNotOptimize(s_sink);
}
BENCHMARK(BM_RawPrepare)->Arg(0)->Arg(1);

// The same bytes moved with memcpy: the u32 index list read, the 16-bit list
// written, and three stream spans.
void BM_ReferenceMemcpy(benchmark::State &state)
{
    std::vector<uint32_t> in(INDICES), inline_words(VERTICES * VERTEX_WORDS);
    std::vector<uint8_t> out(INDICES * 2 + INDICES * 4 + 3 * inline_words.size() * 4);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), INDICES * 2);
        memcpy(out.data() + INDICES * 2, in.data(), INDICES * 4);
        uint8_t *at = out.data() + INDICES * 6;
        for (int s = 0; s < 3; ++s, at += inline_words.size() * 4)
            memcpy(at, inline_words.data(), inline_words.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceMemcpy);

} // namespace
