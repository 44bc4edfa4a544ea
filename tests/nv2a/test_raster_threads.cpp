// The row rasteriser's worker pool: one thread and eight threads draw the same
// textured, blended, depth-tested triangles into bit-identical surfaces and
// depth buffers with the same counters, while another thread decodes the same
// block-compressed textures through the renderer's whole-level decoder (the
// block cache is shared). Built a second time with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_texture.h"
#include "support/guest_world.h"
#include "support/raster_fixture.h"

namespace {

const uint32_t W = 320, H = 240, TEX = 64;

// Copies of one draw's results. The draws reuse the same guest surface, so without copies the next
// draw would overwrite what is to be compared.
struct frame {
    std::vector<uint32_t> pixels;
    std::vector<float> depth;
    raster_counters counters;
};

class RasterThreads : public ::testing::Test {
protected:
    static uint32_t s_surface, s_tex[2];
    // Built once with no depth buffer attached; draw puts one into a copy, so each run gets the
    // same triangles.
    static std::vector<raster_setup> s_tris;

    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        s_surface = xbox_ContiguousAlloc(W * H * 4, 4096);
        ASSERT_NE(0u, s_surface);
        // Two DXT5 textures whose blocks share cache slots: the second starts
        // 64 KiB + 8 bytes x 8192 later, so (a / 16) ^ (a >> 16) collide often.
        const uint32_t block = xbox_ContiguousAlloc(0x40000, 0x10000);
        ASSERT_NE(0u, block);
        s_tex[0] = block;
        // Adding 0x10010 raises a / 16 by 0x1001 and a >> 16 by 1. Where both are even, the two
        // added ones cancel in the xor and only higher bits differ.
        s_tex[1] = block + 0x10000 + 0x10;
        // One fixed-seed generator feeds both texels and triangles, so adding or moving a draw
        // from it changes the whole scene after that point.
        std::mt19937 rng(1106);
        for (uint32_t i = 0; i < 0x40000; i += 4) {
            const uint32_t v = rng();
            memcpy(g_xbox_mem_offset + block + i, &v, 4);
        }
        // Triangles all over the surface, some beyond it.
        std::uniform_real_distribution<float> px(-20.0f, (float)W + 20.0f), py(-20.0f, (float)H + 20.0f), z(0.0f, 1.0f),
            col(0.0f, 1.0f), st(-80.0f, 140.0f);
        raster_fixture_surface(s_surface, W, H, W * 4, 4, 0);
        for (int i = 0; i < 400; ++i) {
            raster_corner c[3];
            const float cx = px(rng), cy = py(rng);
            for (int k = 0; k < 3; ++k) {
                // Corners fall within 45 pixels across and 35 down of the centre: px / 4 - 40 runs
                // from -45 to 45. Braces evaluate their values left to right, so the random
                // sequence is well defined.
                c[k] = {cx + px(rng) / 4.0f - 40.0f, cy + py(rng) / 4.0f - 30.0f, z(rng), 0.5f + col(rng),
                        {col(rng), col(rng), col(rng), col(rng)}, st(rng), st(rng)};
            }
            raster_setup s;
            uint32_t area;
            // Triangles that the setup turns down are dropped here; the check below makes sure
            // enough of the 400 remain.
            if (raster_fixture_setup(c, nullptr, 1, &s, &area))
                s_tris.push_back(s);
        }
        ASSERT_GT(s_tris.size(), 300u);
    }
    static void TearDownTestSuite()
    {
        raster_pool_shutdown();
        unsetenv("RECOMP_RASTER_THREADS");
        guest_world_stop();
    }

    static void stage0(void)
    {
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        nv2a_tex_stage &t = g->tex[0];
        memset(&t, 0, sizeof t);
        t.texel_addr = s_tex[0], t.width = TEX, t.height = TEX, t.format = 0x0F, t.levels = 1, t.valid = 1;
        t.wrap_u = 1, t.wrap_v = 2;
    }

    // Draws the whole scene with the given thread count and returns copies of the results. The
    // caller passes a zeta offset not used before, so that depth starts out cleared.
    static frame draw(const char *threads, uint32_t zeta)
    {
        // The running pool has to go first, because the thread count is taken from the variable
        // when the pool is next needed.
        raster_pool_shutdown();
        setenv("RECOMP_RASTER_THREADS", threads, 1);
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        raster_fixture_surface(s_surface, W, H, W * 4, 4, 0);
        stage0();
        g->blend_enable = 1, g->blend_src = 0x302, g->blend_dst = 0x303, g->blend_equation = 0x8006;
        g->depth_test_enable = 1, g->depth_func = 0x203, g->depth_mask = 1;
        g->alpha_test_enable = 1, g->alpha_func = 0x204, g->alpha_ref = 0x10;
        g->pass_count_enable = 1;
        g->report_counter = 0;
        g->zeta_offset = zeta;
        // Blending reads the old pixels, so each run must start from the same background, here
        // 0x40404040.
        memset(g_xbox_mem_offset + s_surface, 0x40, W * H * 4);
        frame f;
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a frame.
        EXPECT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
        float *zbuf = zbuf_current();
        EXPECT_NE(nullptr, zbuf);
        raster_stats_reset();
        for (raster_setup s : s_tris) {
            s.zbuf = zbuf;
            // The bounds are inclusive, hence the + 1: columns 3 to 7 and rows 2 to 4 give 5 * 3 =
            // 15 pixels.
            xf_queue_add(&s, (uint32_t)((s.col1 - s.col0 + 1) * (s.row1 - s.row0 + 1)));
        }
        // Waits for the queued rows; the counters, pixels and depths below are complete only after
        // this.
        xf_queue_flush();
        raster_stats st;
        raster_stats_get(&st);
        f.counters = {(uint32_t)st.depth_failed, g->report_counter, (uint32_t)st.drawn};
        f.pixels.assign((const uint32_t *)(g_xbox_mem_offset + s_surface),
                        (const uint32_t *)(g_xbox_mem_offset + s_surface) + W * H);
        f.depth.assign(zbuf, zbuf + (size_t)RASTER_ZBUF_W * H);
        return f;
    }
};
uint32_t RasterThreads::s_surface, RasterThreads::s_tex[2];
std::vector<raster_setup> RasterThreads::s_tris;

TEST_F(RasterThreads, OneAndEightThreadsAgreeWhileTexturesDecode)
{
    // Reference decodes of both textures.
    std::vector<uint32_t> ref[2];
    // Decoded before any decoder thread exists, so these serve as the undisturbed reference.
    for (int i = 0; i < 2; ++i) {
        nv2a_texture_desc d;
        memset(&d, 0, sizeof d);
        d.texel_addr = s_tex[i], d.width = TEX, d.height = TEX, d.format = 0x0F, d.levels = 1;
        ref[i].resize(TEX * TEX);
        ASSERT_EQ(1, nv2a_backend_decode_texture(&d, ref[i].data()));
    }
    const frame one = draw("1", 0x1000);
    // Lower bounds that keep the comparison meaningful: many pixels must be drawn and many must
    // fail on depth, or equal results would prove little.
    ASSERT_GT(one.counters.drawn, 10000u);
    ASSERT_GT(one.counters.depth_failed, 1000u);
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> stop{0}, bad{0}, decodes{0};
        std::thread decoder([&] {
            std::vector<uint32_t> out(TEX * TEX);
            // Runs until told to stop but at least four times, so the count check below holds even
            // if drawing finishes first. Alternating the textures makes them compete for the same
            // cache slots.
            for (int n = 0; !stop.load() || n < 4; ++n) {
                nv2a_texture_desc d;
                memset(&d, 0, sizeof d);
                d.texel_addr = s_tex[n & 1], d.width = TEX, d.height = TEX, d.format = 0x0F, d.levels = 1;
                if (!nv2a_backend_decode_texture(&d, out.data()) || out != ref[n & 1])
                    bad.fetch_add(1);
                decodes.fetch_add(1);
            }
        });
        // Until the join below nothing may return from the test, because destroying a thread that
        // is still joinable ends the program.
        const frame eight = draw("8", 0x2000 + round);
        stop.store(1);
        decoder.join();
        EXPECT_EQ(0, bad.load());
        EXPECT_GE(decodes.load(), 4);
        EXPECT_EQ(8u, raster_thread_count());
        EXPECT_EQ(one.counters.drawn, eight.counters.drawn);
        EXPECT_EQ(one.counters.passed, eight.counters.passed);
        EXPECT_EQ(one.counters.depth_failed, eight.counters.depth_failed);
        // Compares raw bytes with no tolerance: blending depends on the order of triangles, so
        // pixels match only if each one received its triangles in queue order.
        ASSERT_EQ(0, memcmp(one.pixels.data(), eight.pixels.data(), W * H * 4)) << "round " << round;
        ASSERT_EQ(0, memcmp(one.depth.data(), eight.depth.data(), one.depth.size() * 4)) << "round " << round;
    }
    // A thread count that does not divide the rows evenly agrees too.
    const frame three = draw("3", 0x3000);
    EXPECT_EQ(0, memcmp(one.pixels.data(), three.pixels.data(), W * H * 4));
}

} // namespace
