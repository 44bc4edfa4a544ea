// The register-combiner evaluator against hand-worked values (the shared
// table of set-ups, support/combiner_cases.h, that the Vulkan combiner test
// also draws): input mappings and component selection, scale and bias, dot
// products and the blue-to-alpha copies, the selection (mux), per-stage
// factors, the stage count, the final combiner's registers; and the unpack
// cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "nv2a/nv2a_combiner.h"
#include "support/combiner_cases.h"

namespace {

nv2a_vec4 eval(const nv2a_combiner_regs &r, const combiner_fragment &f)
{
    nv2a_vec4 out;
    nv2a_rc_eval(&r, &f.diffuse, &f.specular, &f.fog, f.tex, &out);
    return out;
}

void expect_near4(const nv2a_vec4 &v, float x, float y, float z, float w, const char *what, float tol = 1e-6f)
{
    EXPECT_NEAR(x, v.x, tol) << what;
    EXPECT_NEAR(y, v.y, tol) << what;
    EXPECT_NEAR(z, v.z, tol) << what;
    EXPECT_NEAR(w, v.w, tol) << what;
}

// Every set-up of the group against its worked-out values, in the channels
// it was worked out for.
void expect_group(combiner_group group)
{
    int n = 0;
    for (const combiner_case &c : combiner_cases()) {
        if (c.group != group)
            continue;
        n++;
        const nv2a_vec4 v = eval(c.regs, c.f);
        const float got[4] = {v.x, v.y, v.z, v.w};
        for (int ch = 0; ch < 4; ch++) {
            if (!(c.check >> ch & 1))
                continue;
            const float value = c.signed_shown ? got[ch] * 2.0f - 1.0f : got[ch];
            EXPECT_NEAR(c.want[ch], value, c.tolerance) << c.what << ", channel " << "xyzw"[ch];
        }
    }
    EXPECT_GT(n, 0) << "a group without set-ups";
}

TEST(Combiner, InputMappings) { expect_group(combiner_group::input_mappings); }
TEST(Combiner, ComponentSelection) { expect_group(combiner_group::component_selection); }
TEST(Combiner, ScaleAndBias) { expect_group(combiner_group::scale_and_bias); }
TEST(Combiner, DotProductsAndBlueToAlpha) { expect_group(combiner_group::dot_products); }
TEST(Combiner, SumOrSelection) { expect_group(combiner_group::sum_or_selection); }
TEST(Combiner, FactorsPerStageOrSharedAndRegisterWrites)
{
    expect_group(combiner_group::factors_and_register_writes);
}
TEST(Combiner, StageCountAndSpareZeroAtTheStart) { expect_group(combiner_group::stage_count); }
TEST(Combiner, StartRegisters) { expect_group(combiner_group::start_registers); }
TEST(Combiner, FinalCombiner) { expect_group(combiner_group::final_combiner); }

TEST(Combiner, UnpackAndItsCache)
{
    const struct {
        uint32_t argb;
        float want[4];
    } cases[] = {
        {0x00000000, {0, 0, 0, 0}},
        {0xFFFFFFFF, {1, 1, 1, 1}},
        {0x80FF4000, {1, 64 / 255.0f, 0, 128 / 255.0f}},
        {0x01020304, {2 / 255.0f, 3 / 255.0f, 4 / 255.0f, 1 / 255.0f}},
    };
    for (const auto &c : cases) {
        nv2a_vec4 v;
        nv2a_rc_unpack(c.argb, &v);
        expect_near4(v, c.want[0], c.want[1], c.want[2], c.want[3], "unpack", 0);
        expect_near4(unpack_cached(c.argb), c.want[0], c.want[1], c.want[2], c.want[3], "cached", 0);
    }
    // Values that share a cache slot replace each other and stay right, on
    // several threads at once (each has its own cache).
    auto check = [](uint32_t seed, int *bad) {
        uint32_t x = seed;
        for (int k = 0; k < 200000; k++) {
            x = x * 1664525u + 1013904223u;
            const uint32_t argb = (k & 1) ? (x & 0x0F0F0F0F) : x;
            nv2a_vec4 want, got = unpack_cached(argb);
            nv2a_rc_unpack(argb, &want);
            if (memcmp(&want, &got, sizeof want) != 0)
                (*bad)++;
        }
    };
    int bad[4] = {0, 0, 0, 0};
    std::thread t0(check, 1u, &bad[0]), t1(check, 1u, &bad[1]), t2(check, 7u, &bad[2]);
    check(7u, &bad[3]);
    t0.join();
    t1.join();
    t2.join();
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(0, bad[k]) << k;
}

} // namespace
