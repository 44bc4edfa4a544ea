// Fragments per second through the register combiners, with a typical set-up
// (two textures modulated with the diffuse colour and blended by a factor,
// then specular added and fog applied by the final combiner), and a plain
// hand-written float loop doing the same math on the same fragments in the
// same iteration as the reference. Counters: fragments_per_s,
// reference_fragments_per_s and ratio = combiner time / reference time. Both
// must agree within 1e-6 (checked before timing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/bench_pair.h"
#include "nv2a/nv2a_combiner.h"

namespace {

constexpr int k_batch = 4096;

constexpr uint32_t in(uint32_t reg, uint32_t alpha = 0, uint32_t map = 0) { return map << 5 | alpha << 4 | reg; }
constexpr uint32_t inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint32_t outputs(uint32_t cd, uint32_t ab, uint32_t sum) { return cd | ab << 4 | sum << 8; }
constexpr uint32_t ONE = in(0, 0, 1);

struct fragment {
    nv2a_vec4 diffuse, specular, fog, tex[4];
};

constexpr uint32_t k_factor = 0x80406080; // the blend factor of stage 1

nv2a_combiner_regs combiner_setup(void)
{
    nv2a_combiner_regs r{};
    r.w[52] = 2 | 0x1000; // two stages, factor 0 per stage
    r.w[53] = 1 | 1 << 5;
    // Stage 0: spare 0 = texture 0 x diffuse; spare 1 = texture 1 x diffuse.
    r.w[0] = inputs(in(8), in(4), in(9), in(4));
    r.w[16] = outputs(13, 12, 0);
    r.w[8] = inputs(in(8, 1), in(4, 1), in(9, 1), in(4, 1));
    r.w[24] = outputs(13, 12, 0);
    // Stage 1: spare 0 = spare 0 x (1 - factor) + spare 1 x factor.
    r.w[33] = k_factor;
    r.w[1] = inputs(in(12), in(1, 0, 1), in(13), in(1));
    r.w[17] = outputs(0, 0, 12);
    r.w[9] = inputs(in(12, 1), in(1, 1, 1), in(13, 1), in(1, 1));
    r.w[25] = outputs(0, 0, 12);
    // Final: fog factor x (spare 0 + specular) + (1 - fog factor) x fog colour.
    r.w[48] = inputs(in(3, 1), in(14), in(3), in(0));
    r.w[49] = in(12, 1) << 8 | 0x80;
    return r;
}

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
float clamp_signed(float v) { return v > -1.0f ? (v < 1.0f ? v : 1.0f) : -1.0f; }

// The same combination written out by hand.
nv2a_vec4 reference(const fragment &f)
{
    const float fac[4] = {0x40 / 255.0f, 0x60 / 255.0f, 0x80 / 255.0f, 0x80 / 255.0f};
    const float *d = &f.diffuse.x, *t0 = &f.tex[0].x, *t1 = &f.tex[1].x, *s = &f.specular.x, *fog = &f.fog.x;
    float out[4];
    for (int k = 0; k < 4; k++) {
        const float a = clamp_signed(t0[k] * d[k]);
        const float b = clamp_signed(t1[k] * d[k]);
        const float spare = clamp_signed(a * (1.0f - fac[k]) + b * fac[k]);
        if (k < 3) {
            const float sum = clamp01(s[k] + (spare > 0.0f ? spare : 0.0f));
            out[k] = fog[3] * sum + (1.0f - fog[3]) * fog[k];
        } else {
            out[k] = spare;
        }
    }
    return nv2a_vec4{clamp01(out[0]), clamp01(out[1]), clamp01(out[2]), clamp01(out[3])};
}

std::vector<fragment> s_frags;

void prepare(void)
{
    if (!s_frags.empty())
        return;
    std::mt19937 rng(107);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    s_frags.resize(k_batch);
    for (fragment &f : s_frags) {
        f.diffuse = {u(rng), u(rng), u(rng), u(rng)};
        f.specular = {u(rng), u(rng), u(rng), 0};
        f.fog = {u(rng), u(rng), u(rng), u(rng)};
        for (auto &t : f.tex)
            t = {u(rng), u(rng), u(rng), u(rng)};
    }
}

} // namespace

static void BM_CombinerFragments(benchmark::State &state)
{
    prepare();
    const nv2a_combiner_regs regs = combiner_setup();
    std::vector<nv2a_vec4> a(k_batch), b(k_batch);
    for (int i = 0; i < k_batch; i++) {
        const fragment &f = s_frags[size_t(i)];
        nv2a_rc_eval(&regs, &f.diffuse, &f.specular, &f.fog, f.tex, &a[size_t(i)]);
        b[size_t(i)] = reference(f);
        const float *x = &a[size_t(i)].x, *y = &b[size_t(i)].x;
        for (int k = 0; k < 4; k++)
            if (std::fabs(x[k] - y[k]) > 1e-6f) {
                state.SkipWithError("the combiners and the reference loop differ");
                return;
            }
    }
    bench_pair(
        state, k_batch, "fragments",
        [&] {
            for (int i = 0; i < k_batch; i++) {
                const fragment &f = s_frags[size_t(i)];
                nv2a_rc_eval(&regs, &f.diffuse, &f.specular, &f.fog, f.tex, &a[size_t(i)]);
            }
            benchmark::DoNotOptimize(a.data());
        },
        [&] {
            for (int i = 0; i < k_batch; i++)
                b[size_t(i)] = reference(s_frags[size_t(i)]);
            benchmark::DoNotOptimize(b.data());
        });
}

BENCHMARK(BM_CombinerFragments)->UseManualTime()->Unit(benchmark::kMicrosecond);
