// The row rasteriser's throughput in megapixels per second at 1, 4 and 8
// threads: textured (block-compressed), blended, depth-tested triangles over
// a 640 x 480 surface, next to memset of the same surface (the reference: the
// fastest any pixel can be written).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "support/guest_world.h"
#include "support/raster_fixture.h"

namespace {

const uint32_t W = 640, H = 480, TEX = 256;

// Built once and shared by all thread counts, so each of them draws the same triangles. ready is 0
// before the first attempt, -1 after a failed one and 1 when the scene can be used.
struct scene {
    int ready;
    uint32_t surface, texture;
    std::vector<raster_setup> tris;
};
scene s_scene;

int scene_up(void)
{
    if (s_scene.ready)
        return s_scene.ready > 0;
    std::string log;
    s_scene.ready = -1;
    if (guest_world_start(&log) != 1)
        return 0;
    s_scene.surface = xbox_ContiguousAlloc(W * H * 4, 4096);
    s_scene.texture = xbox_ContiguousAlloc(TEX * TEX, 4096);
    if (!s_scene.surface || !s_scene.texture)
        return 0;
    // A fixed seed repeats the same texture bytes and triangles on every run with the same
    // standard library, which keeps results comparable.
    std::mt19937 rng(640);
    for (uint32_t i = 0; i < TEX * TEX; i += 4) {
        const uint32_t v = rng();
        memcpy(g_xbox_mem_offset + s_scene.texture + i, &v, 4);
    }
    raster_fixture_surface(s_scene.surface, W, H, W * 4, 4, 0);
    std::uniform_real_distribution<float> px(0.0f, (float)W), py(0.0f, (float)H), u(0.0f, 1.0f), st(0.0f, 512.0f);
    for (int i = 0; i < 1500; ++i) {
        raster_corner c[3];
        // Corners lie within 60 pixels of a random centre on each axis: u = 0.75 gives +30. A
        // centre near the border lets triangles hang over the edge, so clipping is exercised too.
        const float cx = px(rng), cy = py(rng);
        for (int k = 0; k < 3; ++k)
            c[k] = {cx + 60.0f * (u(rng) - 0.5f) * 2.0f, cy + 60.0f * (u(rng) - 0.5f) * 2.0f, u(rng), 1.0f,
                    {u(rng), u(rng), u(rng), 0.5f + u(rng) / 2.0f}, st(rng), st(rng)};
        raster_setup s;
        uint32_t area;
        // Triangles the set-up turns down are left out, so the list may hold fewer than 1,500.
        if (raster_fixture_setup(c, nullptr, 1, &s, &area))
            s_scene.tris.push_back(s);
    }
    s_scene.ready = 1;
    return 1;
}

void BM_RasterRows(benchmark::State &state)
{
    if (!scene_up()) {
        state.SkipWithError("no guest address space");
        return;
    }
    const std::string threads = std::to_string(state.range(0));
    // Any pool from an earlier run is shut down before the variable changes, so threads started
    // under another count are not reused.
    raster_pool_shutdown();
    setenv("RECOMP_RASTER_THREADS", threads.c_str(), 1);
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    raster_fixture_surface(s_scene.surface, W, H, W * 4, 4, 0);
    nv2a_tex_stage &t = g->tex[0];
    memset(&t, 0, sizeof t);
    t.texel_addr = s_scene.texture, t.width = TEX, t.height = TEX, t.format = 0x0C, t.levels = 1, t.valid = 1;
    t.wrap_u = t.wrap_v = 1;
    g->blend_enable = 1, g->blend_src = 0x302, g->blend_dst = 0x303, g->blend_equation = 0x8006;
    g->depth_test_enable = 1, g->depth_func = 0x203, g->depth_mask = 1;
    g->zeta_offset = 0x100;
    surface_begin_batch(g_xbox_mem_offset);
    // Taken after surface_begin_batch, once the surface and depth state above are in place.
    float *zbuf = zbuf_current();
    uint64_t pixels = 0;
    for (auto _ : state) {
        raster_stats_reset();
        // Iterates by value: the copy receives this run's depth buffer pointer while the shared
        // scene stays as it was built.
        for (raster_setup s : s_scene.tris) {
            s.zbuf = zbuf;
            // Passes the bounding box area with both ends included: columns 10 to 19 and rows 5 to
            // 8 give 10 * 4 = 40.
            xf_queue_add(&s, (uint32_t)((s.col1 - s.col0 + 1) * (s.row1 - s.row0 + 1)));
        }
        // The queue must be drained before the statistics are read, or triangles still waiting
        // would be missing from the count.
        xf_queue_flush();
        raster_stats st;
        raster_stats_get(&st);
        // This loop does not clear depth between passes, so pixels drawn in the first may fail the
        // test later. Counting both kinds measures pixels tested, not just those written.
        pixels += st.drawn + st.depth_failed;
    }
    state.counters["Mpix/s"] = benchmark::Counter((double)pixels / 1e6, benchmark::Counter::kIsRate);
    state.counters["threads"] = (double)raster_thread_count();
    raster_pool_shutdown();
    unsetenv("RECOMP_RASTER_THREADS");
}
// Rates are divided by wall time, because the main thread's CPU time would leave out the work of
// the pool's threads.
BENCHMARK(BM_RasterRows)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: the surface written with memset, as megapixels per second.
void BM_MemsetSurface(benchmark::State &state)
{
    std::vector<uint32_t> surface(W * H);
    uint64_t pixels = 0;
    for (auto _ : state) {
        memset(surface.data(), (int)(pixels & 0xFF), surface.size() * 4);
        benchmark::ClobberMemory();
        pixels += surface.size();
    }
    state.counters["Mpix/s"] = benchmark::Counter((double)pixels / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemsetSurface)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
