// Vertices per second through the vertex-program interpreter, running a
// typical transform program (position by a 4x4 matrix, one directional light,
// a diffuse colour and two texture coordinates), with a plain hand-written
// float loop doing the same math on the same vertices in the same iteration
// as the reference. Counters: vertices_per_s, reference_vertices_per_s and
// ratio = interpreter time / reference time. Both must give the same
// vertices (checked before timing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_pair.h"
#include "nv2a/nv2a_vsh.h"

namespace {

constexpr int k_batch = 4096;
constexpr uint32_t XYZW = 0x1B, XXXX = 0x00;

struct operand {
    uint32_t sel, temp, swz;
};

// One instruction: MAC op, A/B/C, constant and input indexes, temporary
// write, output write.
uint32_t w1(uint32_t mac, uint32_t cidx, uint32_t vin, operand a)
{
    return mac << 21 | cidx << 13 | vin << 9 | a.swz;
}
void insn(uint32_t slot, uint32_t mac, operand a, operand b, operand c, uint32_t cidx, uint32_t vin, uint32_t temp,
          uint32_t temp_mask, uint32_t out_index, uint32_t out_mask, int final_)
{
    uint32_t w[4];
    w[0] = 0;
    w[1] = w1(mac, cidx, vin, a);
    w[2] = a.temp << 28 | a.sel << 26 | b.swz << 17 | b.temp << 13 | b.sel << 11 | c.swz << 2 | c.temp >> 2;
    w[3] = (c.temp & 3) << 30 | c.sel << 28 | temp_mask << 24 | temp << 20 | out_mask << 12 |
           (out_mask ? 1u << 11 : 0) | out_index << 3 | uint32_t(final_);
    nv2a_vsh_set_instruction(slot, w);
}

const operand V = {2, 0, XYZW}, C = {0, 0, XYZW};
operand R(uint32_t r, uint32_t swz = XYZW) { return operand{1, r, swz}; }

struct bench_data {
    float m[4][4], light[4], mat[4];
    std::vector<float> in; // k_batch x 16 x 4
};

bench_data s_data;
int s_ready;

void load_program(void)
{
    const uint32_t start = 10;
    // o0.x..w = v0 . c0..c3
    for (uint32_t r = 0; r < 4; r++)
        insn(start + r, 7, V, C, V, r, 0, 0, 0, 0, 8u >> r, 0);
    insn(start + 4, 5, V, C, V, 4, 2, 0, 8, 0, 0, 0);                           // dp3 R0.x = v2 . c4
    insn(start + 5, 10, R(0), C, V, 5, 0, 0, 8, 0, 0, 0);                        // max R0.x = R0, c5 (0)
    insn(start + 6, 4, R(0, XXXX), C, V, 6, 3, 0, 0, 3, 0xF, 0);                 // mad o3 = R0.x * c6 + v3
    insn(start + 7, 1, V, V, V, 0, 9, 0, 0, 9, 0xF, 0);                          // mov o9 = v9
    insn(start + 8, 1, V, V, V, 0, 10, 0, 0, 10, 0xF, 1);                        // mov o10 = v10
    nv2a_vsh_set_start_slot(start);
}

bool prepare(void)
{
    if (s_ready)
        return s_ready > 0;
    s_ready = -1;
    std::mt19937 rng(105);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++)
            s_data.m[r][c] = u(rng);
        const nv2a_vec4 v{s_data.m[r][0], s_data.m[r][1], s_data.m[r][2], s_data.m[r][3]};
        nv2a_vsh_set_constant(uint32_t(r), &v);
    }
    for (int k = 0; k < 4; k++) {
        s_data.light[k] = u(rng);
        s_data.mat[k] = u(rng) * 0.5f + 0.5f;
    }
    const nv2a_vec4 light{s_data.light[0], s_data.light[1], s_data.light[2], s_data.light[3]};
    const nv2a_vec4 zero{0, 0, 0, 0};
    const nv2a_vec4 mat{s_data.mat[0], s_data.mat[1], s_data.mat[2], s_data.mat[3]};
    nv2a_vsh_set_constant(4, &light);
    nv2a_vsh_set_constant(5, &zero);
    nv2a_vsh_set_constant(6, &mat);
    load_program();
    s_data.in.assign(size_t(k_batch) * 64, 0.0f);
    for (float &f : s_data.in)
        f = u(rng);
    s_ready = 1;
    return true;
}

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// The same transform written out by hand.
void reference(const float (*in)[4], nv2a_xf_vertex *out)
{
    const bench_data &d = s_data;
    float *pos = &out->pos.x;
    for (int r = 0; r < 4; r++)
        pos[r] = in[0][0] * d.m[r][0] + in[0][1] * d.m[r][1] + in[0][2] * d.m[r][2] + in[0][3] * d.m[r][3];
    float ndl = in[2][0] * d.light[0] + in[2][1] * d.light[1] + in[2][2] * d.light[2];
    ndl = ndl > 0.0f ? ndl : 0.0f;
    float *dif = &out->diffuse.x;
    for (int k = 0; k < 4; k++)
        dif[k] = clamp01(ndl * d.mat[k] + in[3][k]);
    out->specular = {0, 0, 0, 1};
    out->fog = {0, 0, 0, 0};
    out->tex[0] = {in[9][0], in[9][1], in[9][2], in[9][3]};
    out->tex[1] = {in[10][0], in[10][1], in[10][2], in[10][3]};
    out->tex[2] = out->tex[3] = {0, 0, 0, 1};
}

const float (*vertex_in(int i))[4] { return reinterpret_cast<const float(*)[4]>(&s_data.in[size_t(i) * 64]); }

} // namespace

static void BM_VshInterpreter(benchmark::State &state)
{
    if (!prepare()) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<nv2a_xf_vertex> a(k_batch), b(k_batch);
    for (int i = 0; i < k_batch; i++) {
        if (!nv2a_vsh_run(vertex_in(i), &a[i])) {
            state.SkipWithError("the program did not finish");
            return;
        }
        reference(vertex_in(i), &b[i]);
        if (memcmp(&a[i], &b[i], sizeof a[i]) != 0) {
            state.SkipWithError("the interpreter and the reference loop differ");
            return;
        }
    }
    bench_pair(
        state, k_batch, "vertices",
        [&] {
            for (int i = 0; i < k_batch; i++)
                nv2a_vsh_run(vertex_in(i), &a[i]);
            benchmark::DoNotOptimize(a.data());
        },
        [&] {
            for (int i = 0; i < k_batch; i++)
                reference(vertex_in(i), &b[i]);
            benchmark::DoNotOptimize(b.data());
        });
}

BENCHMARK(BM_VshInterpreter)->UseManualTime()->Unit(benchmark::kMicrosecond);
