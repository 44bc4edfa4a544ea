// The deferred-submission ring on a synthetic frame shaped like the stand-in's
// (clears, vertex-program raw draws with inline vertices and a few changed
// constants, fixed-function raw draws, screen-space draws with extended
// vertices, a guest write and a flip): megabytes copied into the ring per
// frame and time the producer spent waiting in drains, per mode, from the
// same counters the "[DEFER]" profile lines print. The reference copies the
// same number of bytes per frame with a plain memcpy into an 8 MiB buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_defer.h"

namespace {

// ---- A back end that reads what it is given -------------------------------------------------

uint64_t s_sink;

void b_clear(const nv2a_surface_desc *s, const nv2a_render_state *, uint32_t flags, uint32_t, uint32_t)
{
    s_sink += s->width + flags;
}
void b_draw(const nv2a_surface_desc *, const nv2a_draw_batch *b)
{
    if (b->vertices && b->vertex_count)
        s_sink += (uint64_t)b->vertices[b->vertex_count - 1].x;
}
int b_draw_raw(const nv2a_surface_desc *, const nv2a_draw_batch *b)
{
    const nv2a_raw_draw *r = b->raw;
    s_sink += r->index_count ? r->indices[r->index_count - 1] : 0;
    if (r->constants)
        s_sink += (uint64_t)r->constants[191][3];
    return 1;
}
void b_flip(void) { ++s_sink; }
void b_flush(void) { ++s_sink; }

nv2a_backend s_back_end = {b_clear, b_draw, b_flip, b_draw_raw, nullptr, b_flush, 1, 0.0f};

// ---- The frame ------------------------------------------------------------------------------

struct frame_data {
    nv2a_surface_desc surface;
    nv2a_render_state state;
    nv2a_texture_desc tex;
    nv2a_combiner_regs combiners;
    std::vector<nv2a_batch_vertex> vertices;
    std::vector<nv2a_batch_vertex_ext> ext;
    std::vector<uint16_t> indices;
    std::vector<uint8_t> inline_buf;
    nv2a_ffp_block ffp;
    float constants[192][4];
    uint32_t program[136][4];
    uint32_t fence;
};

frame_data *frame_make(void)
{
    frame_data *f = new frame_data;
    memset(&f->surface, 0, sizeof f->surface);
    f->surface.width = 640;
    f->surface.height = 480;
    memset(&f->state, 0, sizeof f->state);
    memset(&f->tex, 0, sizeof f->tex);
    memset(&f->combiners, 0, sizeof f->combiners);
    f->vertices.assign(96, nv2a_batch_vertex{1, 2, 3, 1, 0xFFFFFFFFu, 0, 0});
    f->ext.resize(96);
    memset(f->ext.data(), 0, f->ext.size() * sizeof f->ext[0]);
    f->indices.resize(96);
    for (size_t i = 0; i < f->indices.size(); ++i)
        f->indices[i] = (uint16_t)(i % 48);
    f->inline_buf.assign(48 * 36, 0x3F);
    memset(&f->ffp, 0, sizeof f->ffp);
    for (int i = 0; i < 192; ++i)
        for (int k = 0; k < 4; ++k)
            f->constants[i][k] = (float)(i + k);
    memset(f->program, 0, sizeof f->program);
    f->fence = 0;
    return f;
}

void raw_of(frame_data *f, uint32_t kind, nv2a_raw_draw *d)
{
    memset(d, 0, sizeof *d);
    d->topology = 5;
    d->indices = f->indices.data();
    d->index_count = 96;
    d->index_max = 47;
    d->streams[0] = {f->inline_buf.data(), 0, 2, 3, 36, 47 * 36 + 12, {0, 0, 0, 1}};
    d->streams[3] = {f->inline_buf.data() + 12, 0, 0, 4, 36, 47 * 36 + 4, {0, 0, 0, 1}};
    d->streams[9] = {f->inline_buf.data() + 16, 0, 2, 2, 36, 47 * 36 + 8, {0, 0, 0, 1}};
    d->kind = kind;
    if (kind == 1) {
        d->program = f->program;
        d->program_length = 20;
        d->constants = f->constants;
        d->first_w = 3.0f;
    } else {
        d->ffp = &f->ffp;
    }
}

// One frame through table b: 2 clears, 250 program draws (every 10th changes
// a world matrix), 50 fixed-function draws, 60 screen-space draws of 96
// vertices, the fence write and the flip.
void frame_run(nv2a_backend *b, frame_data *f, uint32_t n)
{
    b->on_clear(&f->surface, &f->state, 0xF3, 0, 0xFFFFFF00u);
    b->on_clear(&f->surface, nullptr, 0x03, 0, 0);
    nv2a_draw_batch batch;
    nv2a_raw_draw d;
    for (uint32_t i = 0; i < 300; ++i) {
        memset(&batch, 0, sizeof batch);
        batch.render_state = &f->state;
        batch.texture = &f->tex;
        batch.combiners = &f->combiners;
        if (i % 5 == 0 && i < 300) {
            batch.vertices = f->vertices.data();
            batch.ext_vertices = f->ext.data();
            batch.vertex_count = 96;
            b->on_draw(&f->surface, &batch);
        }
        const uint32_t kind = i % 6 == 5 ? 2 : 1;
        if (kind == 1 && i % 10 == 0)
            for (int r = 0; r < 4; ++r)
                f->constants[8 + r][r] += 1.0f;
        raw_of(f, kind, &d);
        batch.vertices = nullptr;
        batch.ext_vertices = nullptr;
        batch.vertex_count = 0;
        batch.raw = &d;
        b->on_draw_raw(&f->surface, &batch);
    }
    if (!nv2a_defer_write(&f->fence, n))
        __atomic_store_n(&f->fence, n, __ATOMIC_RELEASE);
    b->on_flip();
}

nv2a_backend *ring_start(int mode)
{
    setenv("RECOMP_PB_DECODE_THREAD", std::to_string(mode).c_str(), 1);
    nv2a_defer_reset(0);
    return nv2a_defer_wrap(&s_back_end);
}

uint64_t s_bytes_per_frame; // measured by the ring run, copied by the reference

void BM_DeferFrame(benchmark::State &state)
{
    const int mode = (int)state.range(0);
    nv2a_backend *b = ring_start(mode);
    frame_data *f = frame_make();
    frame_run(b, f, 0); // the first frame carries all constants
    nv2a_defer_stats_clear();
    uint32_t n = 0;
    for (auto _ : state)
        frame_run(b, f, ++n);
    nv2a_defer_drain();
    nv2a_defer_stats st;
    nv2a_defer_stats_get(&st);
    const double frames = (double)state.iterations();
    state.counters["MB_copied_per_frame"] = st.bytes / 1e6 / frames;
    state.counters["drain_wait_ms_per_frame"] = st.drain_ns / 1e6 / frames;
    state.counters["raw_wait_ms_per_frame"] = st.reason_ns[NV2A_SYNC_RAW_DRAW] / 1e6 / frames;
    state.counters["flip_wait_ms_per_frame"] = st.reason_ns[NV2A_SYNC_FLIP] / 1e6 / frames;
    state.counters["records_per_frame"] = st.records / frames;
    state.counters["const_bytes_per_frame"] = st.const_bytes / frames;
    if (mode == 1)
        s_bytes_per_frame = st.bytes / (uint64_t)frames;
    nv2a_defer_reset(0);
    unsetenv("RECOMP_PB_DECODE_THREAD");
    delete f;
}
BENCHMARK(BM_DeferFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the ring run's bytes per frame copied with memcpy, in
// pieces of the average record size, wrapping around an 8 MiB buffer.
void BM_MemcpyReference(benchmark::State &state)
{
    if (!s_bytes_per_frame) {
        state.SkipWithError("run BM_DeferFrame/1 first (it measures the bytes per frame)");
        return;
    }
    const size_t ring = 0x800000, piece = 4096;
    std::vector<uint8_t> src(piece, 0x5A), dst(ring);
    size_t pos = 0;
    for (auto _ : state) {
        for (uint64_t done = 0; done < s_bytes_per_frame; done += piece) {
            const size_t n = (size_t)std::min<uint64_t>(piece, s_bytes_per_frame - done);
            if (pos + n > ring)
                pos = 0;
            memcpy(dst.data() + pos, src.data(), n);
            pos += n;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["MB_copied_per_frame"] = s_bytes_per_frame / 1e6;
}
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
