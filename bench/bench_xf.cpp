// Vertices per second through the CPU transform: fixed function with four
// directional lights, and a vertex program, both reading their vertices from
// the inline buffer through the attribute fetch. Each is timed the way a batch
// runs: the fixed-function parameters are gathered once per batch of 2,048
// vertices (xf_ffp_vertex over one parameter block), the program through
// transform_vertex. The
// references run in the same iteration on the same vertices: a plain float
// loop doing the fixed-function math (matrix, normal, four lights), and the
// vertex-program interpreter called directly. Counters: vertices_per_s,
// reference_vertices_per_s and ratio = transform time / reference time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_vsh.h"

namespace {

constexpr uint32_t k_batch = 2048; // vertices of 7 floats: position and normal

void shadow_f(uint32_t method, float f) { memcpy(&nv2a_pb_exec_shadow()[method / 4], &f, 4); }

const float k_mv[16] = {0.8f, -0.6f, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const float k_dir[4][3] = {{0, 0, 1}, {0.6f, 0, 0.8f}, {0, 0.6f, 0.8f}, {-0.6f, 0, 0.8f}};

void set_up(int program)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    for (auto &a : g->arrays)
        a = {0, 0, 0, 0};
    g->arrays[0] = {0, 2, 4, 28};
    g->arrays[2] = {16, 2, 3, 28};
    float *f = (float *)g->inline_buf;
    for (uint32_t i = 0; i < k_batch; ++i) {
        const float a = 0.01f * (float)i;
        const float v[7] = {cosf(a), sinf(a), -2.0f - 0.001f * (float)i, 1.0f, cosf(a), sinf(a), 0.5f};
        memcpy(f + 7 * i, v, sizeof v);
    }
    g->inline_count = k_batch * 7;
    nv2a_draw_stats_get()->inline_flag = 1;
    g->aa_x = g->aa_y = 1.0f;
    for (uint32_t r = 0; r < 4; ++r) {
        const nv2a_vec4 row{k_mv[4 * r] * 320, k_mv[4 * r + 1] * 240, k_mv[4 * r + 2], k_mv[4 * r + 3]};
        nv2a_vsh_set_constant(r, &row);
    }
    for (int i = 0; i < 16; ++i)
        shadow_f(0x480 + 4 * (uint32_t)i, k_mv[i]);
    nv2a_pb_exec_shadow()[0x314 / 4] = 1;
    nv2a_pb_exec_shadow()[0x3BC / 4] = 0x55; // lights 0..3 directional
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t R = 0x1000 + 128 * k;
        for (uint32_t c = 0; c < 3; ++c) {
            shadow_f(R + 4 * c, 0.05f);
            shadow_f(R + 0xC + 4 * c, 0.2f);
            shadow_f(R + 0x34 + 4 * c, k_dir[k][c]);
        }
    }
    g->xf_mode = program ? 2 : 0;
    if (program) {
        // MOV oPos, v0; MOV oD0, v2 (the interpreter's plainest pass).
        const uint32_t mov_pos[4] = {0, 1u << 21 | 0x1B, 2u << 26 | 0x1B << 17 | 2u << 11 | 0x1B << 2,
                                     2u << 28 | 0xFu << 12 | 1u << 11};
        const uint32_t mov_col[4] = {0, 1u << 21 | 2u << 9 | 0x1B, 2u << 26 | 0x1B << 17 | 2u << 11 | 0x1B << 2,
                                     2u << 28 | 0xFu << 12 | 1u << 11 | 3u << 3 | 1u};
        nv2a_vsh_set_instruction(0, mov_pos);
        nv2a_vsh_set_instruction(1, mov_col);
        nv2a_vsh_set_start_slot(0);
    }
}

// The fixed-function math written out by hand.
float reference_ffp(const float *v, float out[8])
{
    float c[4];
    for (int r = 0; r < 4; ++r)
        c[r] = k_mv[4 * r] * v[0] + k_mv[4 * r + 1] * v[1] + k_mv[4 * r + 2] * v[2] + k_mv[4 * r + 3] * v[3];
    float n[3];
    for (int r = 0; r < 3; ++r)
        n[r] = k_mv[4 * r] * v[4] + k_mv[4 * r + 1] * v[5] + k_mv[4 * r + 2] * v[6];
    const float len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float &x : n)
        x /= len;
    float col = 0;
    for (int k = 0; k < 4; ++k)
        col += 0.2f * fmaxf(0.0f, n[0] * k_dir[k][0] + n[1] * k_dir[k][1] + n[2] * k_dir[k][2]) + 0.05f;
    out[0] = c[0] / c[3], out[1] = c[1] / c[3], out[2] = c[2] / c[3], out[3] = c[3];
    out[4] = out[5] = out[6] = fminf(col, 1.0f);
    return out[0];
}

int inline_fetch(void *, uint32_t slot, uint32_t index, float out[4])
{
    return fetch_attr(&nv2a_pb_exec_state()->arrays[slot & 15], index, out);
}

void run(benchmark::State &state, int program)
{
    set_up(program);
    nv2a_xf_vertex x;
    double t_mine = 0, t_ref = 0;
    uint64_t n = 0;
    float sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (program) {
            for (uint32_t i = 0; i < k_batch; ++i) {
                transform_vertex(i, &x);
                sink += x.diffuse.x;
            }
        } else {
            // The parameter block of the batch, then its vertices.
            nv2a_ffp_block b;
            const nv2a_ffp_switches sw = {0, 0, 0, 0};
            raw_ffp_block(&b, 1, &sw);
            const xf_source src = {inline_fetch, nullptr};
            const nv2a_gpu_state *g = nv2a_pb_exec_state();
            const float aa[2] = {g->aa_x, g->aa_y};
            for (uint32_t i = 0; i < k_batch; ++i) {
                xf_ffp_vertex(&b, &src, i, aa, &x);
                sink += x.diffuse.x;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        if (!program && n == 0) {
            // The batch's road gives what a lone vertex's road gives.
            nv2a_xf_vertex alone;
            transform_vertex(k_batch - 1, &alone);
            if (memcmp(&alone, &x, sizeof x) != 0) {
                state.SkipWithError("the batch transform differs from transform_vertex");
                return;
            }
        }
        if (program) {
            const nv2a_gpu_state *g = nv2a_pb_exec_state();
            float in[16][4];
            memset(in, 0, sizeof in);
            for (uint32_t i = 0; i < k_batch; ++i) {
                memcpy(in[0], (const float *)g->inline_buf + 7 * i, 16);
                memcpy(in[2], (const float *)g->inline_buf + 7 * i + 4, 12);
                nv2a_vsh_run(in, &x);
                sink += x.diffuse.x;
            }
        } else {
            float out[8];
            for (uint32_t i = 0; i < k_batch; ++i)
                sink += reference_ffp((const float *)nv2a_pb_exec_state()->inline_buf + 7 * i, out);
        }
        auto t2 = std::chrono::steady_clock::now();
        t_mine += std::chrono::duration<double>(t1 - t0).count();
        t_ref += std::chrono::duration<double>(t2 - t1).count();
        n += k_batch;
    }
    benchmark::DoNotOptimize(sink);
    nv2a_draw_stats_get()->inline_flag = 0;
    state.counters["vertices_per_s"] = (double)n / t_mine;
    state.counters["reference_vertices_per_s"] = (double)n / t_ref;
    state.counters["ratio"] = t_mine / t_ref;
}

void BM_XfFixedFunctionFourLights(benchmark::State &state) { run(state, 0); }
void BM_XfVertexProgram(benchmark::State &state) { run(state, 1); }

} // namespace

BENCHMARK(BM_XfFixedFunctionFourLights);
BENCHMARK(BM_XfVertexProgram);
