// The register-combiner evaluator against hand tables: input mappings and
// component selection, scale and bias, dot products and the blue-to-alpha
// copies, the selection (mux), per-stage factors, the stage count, the final
// combiner's registers, and the unpack cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "nv2a/nv2a_combiner.h"

namespace {

// Input byte: register, alpha select, mapping.
constexpr uint32_t in(uint32_t reg, uint32_t alpha = 0, uint32_t map = 0) { return map << 5 | alpha << 4 | reg; }
constexpr uint32_t inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// Output word: CD, AB and sum registers, then flags.
constexpr uint32_t outputs(uint32_t cd, uint32_t ab, uint32_t sum, uint32_t flags = 0) { return cd | ab << 4 | sum << 8 | flags; }
constexpr uint32_t scale(uint32_t code) { return code << 15; }

constexpr uint32_t ZERO = in(0);
constexpr uint32_t ONE = in(0, 0, 1);
constexpr uint32_t HALF = in(0, 0, 5);
constexpr uint32_t MUX = 1u << 14, CD_DOT = 1u << 12, AB_DOT = 1u << 13, CD_B2A = 1u << 18, AB_B2A = 1u << 19;

struct fragment {
    nv2a_vec4 diffuse{0, 0, 0, 0}, specular{0, 0, 0, 0}, fog{0, 0, 0, 0};
    nv2a_vec4 tex[4]{};
};

nv2a_vec4 eval(const nv2a_combiner_regs &r, const fragment &f)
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

// A second stage that shows a signed value v of spare 0 as (v + 1) / 2, in
// RGB and alpha, so that values below zero survive the final clamp.
void show_signed(nv2a_combiner_regs &r, uint32_t stage)
{
    r.w[stage] = inputs(in(12, 0, 6), HALF, ONE, HALF);
    r.w[16 + stage] = outputs(0, 0, 12);
    r.w[8 + stage] = inputs(in(12, 1, 6), HALF, ONE, HALF);
    r.w[24 + stage] = outputs(0, 0, 12);
}

float from_shown(float v) { return v * 2.0f - 1.0f; }

TEST(Combiner, InputMappings)
{
    // x and the mapped value after the stage's clamp to -1..1.
    const struct {
        uint32_t map;
        float x, want;
    } cases[] = {
        {0, -0.3f, 0.0f}, {0, 0.4f, 0.4f},   {0, 1.5f, 1.0f},   {1, -0.3f, 1.0f},  {1, 0.4f, 0.6f},
        {1, 1.5f, 0.0f},  {2, -0.3f, -1.0f}, {2, 0.4f, -0.2f},  {2, 1.5f, 1.0f},   {3, -0.3f, 1.0f},
        {3, 0.4f, 0.2f},  {3, 1.5f, -1.0f},  {4, -0.3f, -0.5f}, {4, 0.4f, -0.1f},  {4, 1.5f, 1.0f},
        {5, -0.3f, 0.5f}, {5, 0.4f, 0.1f},   {5, 1.5f, -1.0f},  {6, -0.3f, -0.3f}, {6, 0.4f, 0.4f},
        {6, 1.5f, 1.0f},  {7, -0.3f, 0.3f},  {7, 0.4f, -0.4f},  {7, 1.5f, -1.0f},
    };
    for (const auto &c : cases) {
        nv2a_combiner_regs r{};
        r.w[52] = 2;
        // Texture 1 carries x in every channel; A = mapped x, B = 1.
        r.w[0] = inputs(in(9, 0, c.map), ONE, ZERO, ZERO);
        r.w[16] = outputs(0, 12, 0);
        r.w[8] = inputs(in(9, 1, c.map), ONE, ZERO, ZERO);
        r.w[24] = outputs(0, 12, 0);
        show_signed(r, 1);
        fragment f;
        f.tex[1] = {c.x, c.x, c.x, c.x};
        const nv2a_vec4 v = eval(r, f);
        EXPECT_NEAR(c.want, from_shown(v.x), 1e-6f) << "map " << c.map << " x " << c.x;
        EXPECT_NEAR(c.want, from_shown(v.z), 1e-6f) << "map " << c.map << " x " << c.x;
        EXPECT_NEAR(c.want, from_shown(v.w), 1e-6f) << "alpha: map " << c.map << " x " << c.x;
    }
}

TEST(Combiner, ComponentSelection)
{
    fragment f;
    f.tex[0] = {0.1f, 0.2f, 0.3f, 0.9f};
    const struct {
        uint32_t rgb_in, alpha_in;
        float want[4];
    } cases[] = {
        {in(8), in(8), {0.1f, 0.2f, 0.3f, 0.3f}},        // alpha input without the bit reads blue
        {in(8, 1), in(8, 1), {0.9f, 0.9f, 0.9f, 0.9f}},  // RGB input with it reads alpha everywhere
        {in(8, 0, 1), in(8, 1, 1), {0.9f, 0.8f, 0.7f, 0.1f}},
    };
    for (const auto &c : cases) {
        nv2a_combiner_regs r{};
        r.w[52] = 1;
        r.w[0] = inputs(c.rgb_in, ONE, ZERO, ZERO);
        r.w[16] = outputs(0, 12, 0);
        r.w[8] = inputs(c.alpha_in, ONE, ZERO, ZERO);
        r.w[24] = outputs(0, 12, 0);
        expect_near4(eval(r, f), c.want[0], c.want[1], c.want[2], c.want[3], "selection");
    }
}

TEST(Combiner, ScaleAndBias)
{
    const struct {
        uint32_t code;
        float x, want;
    } cases[] = {
        {0, 0.8f, 0.8f}, {1, 0.8f, 0.3f},  {2, 0.8f, 1.0f}, {3, 0.8f, 0.6f},  {4, 0.8f, 1.0f}, {5, 0.8f, 0.8f},
        {6, 0.8f, 0.4f}, {7, 0.8f, 0.8f},  {0, 0.2f, 0.2f}, {1, 0.2f, -0.3f}, {2, 0.2f, 0.4f}, {3, 0.2f, -0.6f},
        {4, 0.2f, 0.8f}, {5, 0.2f, 0.2f},  {6, 0.2f, 0.1f}, {7, 0.2f, 0.2f},  {1, 0.0f, -0.5f}, {3, 0.0f, -1.0f},
    };
    for (const auto &c : cases) {
        nv2a_combiner_regs r{};
        r.w[52] = 2;
        r.w[0] = inputs(in(4), ONE, ZERO, ZERO);
        r.w[16] = outputs(0, 12, 0, scale(c.code));
        r.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
        r.w[24] = outputs(0, 12, 0, scale(c.code));
        show_signed(r, 1);
        fragment f;
        f.diffuse = {c.x, c.x, c.x, c.x};
        const nv2a_vec4 v = eval(r, f);
        EXPECT_NEAR(c.want, from_shown(v.y), 1e-6f) << "scale " << c.code << " x " << c.x;
        EXPECT_NEAR(c.want, from_shown(v.w), 1e-6f) << "alpha scale " << c.code << " x " << c.x;
    }

    // Bias applies once to the sum, not to each product: (0.3 + 0.4 - 0.5) x 2.
    nv2a_combiner_regs r{};
    r.w[52] = 1;
    r.w[0] = inputs(in(4), ONE, in(5), ONE);
    r.w[16] = outputs(0, 0, 12, scale(3));
    r.w[8] = inputs(in(4, 1), ONE, in(5, 1), ONE);
    r.w[24] = outputs(0, 0, 12, scale(3));
    fragment f;
    f.diffuse = {0.3f, 0.3f, 0.3f, 0.3f};
    f.specular = {0.4f, 0.4f, 0.4f, 0.4f};
    expect_near4(eval(r, f), 0.4f, 0.4f, 0.4f, 0.4f, "biased sum", 1e-6f);
}

TEST(Combiner, DotProductsAndBlueToAlpha)
{
    fragment f;
    f.tex[0] = {0.5f, 0.25f, 1.0f, 0.0f};
    f.tex[1] = {0.5f, 1.0f, 0.25f, 0.0f};
    f.diffuse = {0.2f, 0.4f, 0.6f, 0.8f};
    f.specular = {1.0f, 0.5f, 0.0f, 0.0f};
    // AB = tex0 . tex1 = 0.25 + 0.25 + 0.25 = 0.75 in R, G and B of spare 1;
    // CD = diffuse . specular = 0.2 + 0.2 = 0.4 in spare 0, its blue copied to alpha.
    nv2a_combiner_regs r{};
    r.w[52] = 2;
    r.w[0] = inputs(in(8), in(9), in(4), in(5));
    r.w[16] = outputs(12, 13, 0, AB_DOT | CD_DOT | CD_B2A);
    // Stage 1 copies spare 1 into spare 0's RGB only.
    r.w[1] = inputs(in(13), ONE, ZERO, ZERO);
    r.w[17] = outputs(0, 12, 0);
    const nv2a_vec4 v = eval(r, f);
    expect_near4(v, 0.75f, 0.75f, 0.75f, 0.4f, "AB dot in RGB, CD blue in alpha");

    // Without the second stage: spare 0 holds the CD dot in all four.
    r.w[52] = 1;
    expect_near4(eval(r, f), 0.4f, 0.4f, 0.4f, 0.4f, "CD dot");

    // AB's copy (bit 19) and no copy: the alpha keeps spare 0's start value.
    r.w[16] = outputs(0, 12, 0, AB_DOT | AB_B2A);
    expect_near4(eval(r, f), 0.75f, 0.75f, 0.75f, 0.75f, "AB blue to alpha");
    r.w[16] = outputs(0, 12, 0, AB_DOT);
    expect_near4(eval(r, f), 0.75f, 0.75f, 0.75f, 1.0f, "no copy: alpha 1 (stage 0 mode 0)");

    // Without the dot bits, products per channel.
    r.w[16] = outputs(0, 12, 0);
    expect_near4(eval(r, f), 0.25f, 0.25f, 0.25f, 1.0f, "per-channel product");

    // The dot bits mean nothing in the alpha output word; an alpha write
    // after the RGB's blue copy wins.
    r.w[16] = outputs(0, 12, 0, AB_DOT | AB_B2A);
    r.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
    r.w[24] = outputs(0, 12, 0, AB_DOT | CD_DOT);
    expect_near4(eval(r, f), 0.75f, 0.75f, 0.75f, 0.8f, "alpha write after the copy");
}

TEST(Combiner, SumOrSelection)
{
    // AB = diffuse (0.2), CD = specular (0.6).
    fragment f;
    f.diffuse = {0.2f, 0.2f, 0.2f, 0.2f};
    f.specular = {0.6f, 0.6f, 0.6f, 0.6f};
    const struct {
        uint32_t control, program;
        float tex0_alpha;
        uint32_t flags;
        float want;
    } cases[] = {
        {1, 0, 0, 0, 0.8f},                    // plain sum
        {1 | 0x100, 0, 0, MUX, 0.6f},          // spare-0 alpha 1 >= 0.5: CD
        {1 | 0x100, 1, 0.49f, MUX, 0.2f},      // below one half: AB
        {1 | 0x100, 1, 0.5f, MUX, 0.6f},       // at one half: CD
        {1, 0, 0, MUX, 0.6f},                  // lowest bit of 255: CD
        {1, 1, 0.5f, MUX, 0.6f},               // 127: CD
        {1, 1, 0.51f, MUX, 0.2f},              // 130: AB
        {1, 1, 0.0f, MUX, 0.2f},               // 0: AB
        {1, 1, NAN, MUX, 0.2f},                // NaN counts as 0: AB
        {1, 1, 1e30f, MUX, 0.2f},              // huge values are held at 2^24: AB
        {1, 1, -1e30f, MUX, 0.2f},
    };
    for (const auto &c : cases) {
        nv2a_combiner_regs r{};
        r.w[52] = c.control;
        r.w[53] = c.program;
        r.w[0] = inputs(in(4), ONE, in(5), ONE);
        r.w[16] = outputs(0, 0, 13, c.flags);
        r.w[8] = inputs(in(4, 1), ONE, in(5, 1), ONE);
        r.w[24] = outputs(0, 0, 13, c.flags);
        // The final combiner shows spare 1: D = R13, alpha G = R13's alpha.
        r.w[48] = inputs(ZERO, ZERO, ZERO, in(13));
        r.w[49] = in(13, 1) << 8;
        fragment g = f;
        g.tex[0].w = c.tex0_alpha;
        const nv2a_vec4 v = eval(r, g);
        EXPECT_NEAR(c.want, v.x, 1e-6f) << "control " << c.control << " alpha " << c.tex0_alpha;
        EXPECT_NEAR(c.want, v.w, 1e-6f) << "control " << c.control << " alpha " << c.tex0_alpha;
    }

    // The selection follows spare 0 as earlier stages change it: stage 0
    // writes spare-0 alpha 0.25, so stage 1 picks AB.
    nv2a_combiner_regs r{};
    r.w[52] = 2 | 0x100;
    r.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
    r.w[24] = outputs(0, 12, 0);
    r.w[1] = inputs(in(4), ONE, in(5), ONE);
    r.w[17] = outputs(0, 0, 13, MUX);
    r.w[48] = inputs(ZERO, ZERO, ZERO, in(13));
    fragment g = f;
    g.diffuse.w = 0.25f;
    EXPECT_NEAR(0.2f, eval(r, g).x, 1e-6f);
    g.diffuse.w = 0.75f;
    EXPECT_NEAR(0.6f, eval(r, g).x, 1e-6f);
}

TEST(Combiner, FactorsPerStageOrSharedAndRegisterWrites)
{
    nv2a_combiner_regs r{};
    r.w[32] = 0xFF400000; // stage 0 factor 0: red 64/255
    r.w[33] = 0xFF800000; // stage 1 factor 0: red 128/255
    r.w[40] = 0x00000020; // stage 0 factor 1: blue 32/255
    r.w[41] = 0x00000040; // stage 1 factor 1: blue 64/255
    // Stage 0 does nothing; stage 1: spare 0 = factor 0 + factor 1.
    r.w[1] = inputs(in(1), ONE, in(2), ONE);
    r.w[17] = outputs(0, 0, 12);
    fragment f;
    const struct {
        uint32_t control;
        float red, blue;
    } cases[] = {
        {2, 64, 32},
        {2 | 0x1000, 128, 32},
        {2 | 0x10000, 64, 64},
        {2 | 0x11000, 128, 64},
    };
    for (const auto &c : cases) {
        r.w[52] = c.control;
        const nv2a_vec4 v = eval(r, f);
        EXPECT_NEAR(c.red / 255.0f, v.x, 1e-6f) << c.control;
        EXPECT_NEAR(c.blue / 255.0f, v.z, 1e-6f) << c.control;
    }

    // Register 0 is never written; with AB and the sum on one register the
    // sum wins; CD goes where its field says.
    nv2a_combiner_regs s{};
    s.w[52] = 1;
    s.w[0] = inputs(in(4), ONE, in(5), ONE);
    s.w[16] = outputs(0, 12, 12);
    s.w[48] = inputs(ZERO, ZERO, ZERO, in(12));
    f.diffuse = {0.25f, 0.25f, 0.25f, 0.25f};
    f.specular = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_NEAR(0.75f, eval(s, f).x, 1e-6f);
    s.w[16] = outputs(12, 0, 0);
    EXPECT_NEAR(0.5f, eval(s, f).x, 1e-6f);
    // Reading register 0 after a stage "wrote" it still gives zero.
    s.w[16] = outputs(0, 0, 0);
    s.w[48] = inputs(ZERO, ZERO, ZERO, in(0, 0, 6));
    EXPECT_NEAR(0.0f, eval(s, f).x, 1e-6f);
}

TEST(Combiner, StageCountAndSpareZeroAtTheStart)
{
    // Each stage flips spare 1 (x -> 1 - x) in RGB and alpha.
    nv2a_combiner_regs r{};
    for (int i = 0; i < 8; i++) {
        r.w[i] = inputs(in(13, 0, 1), ONE, ZERO, ZERO);
        r.w[16 + i] = outputs(0, 13, 0);
        r.w[8 + i] = inputs(in(13, 1, 1), ONE, ZERO, ZERO);
        r.w[24 + i] = outputs(0, 13, 0);
    }
    r.w[48] = inputs(ZERO, ZERO, ZERO, in(13));
    r.w[49] = in(13, 1) << 8;
    fragment f;
    const struct {
        uint32_t count;
        float want;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {7, 1}, {8, 0}, {9, 0}, {255, 0}, {0x1FF, 0}, {0x101, 1}};
    for (const auto &c : cases) {
        r.w[52] = c.count;
        const nv2a_vec4 v = eval(r, f);
        EXPECT_EQ(c.want, v.x) << c.count;
        EXPECT_EQ(c.want, v.w) << c.count;
    }

    // No stages and no final words: spare 0, alpha from texture 0 when stage
    // 0 has a mode, else 1.
    nv2a_combiner_regs z{};
    f.tex[0] = {0.1f, 0.2f, 0.3f, 0.4f};
    expect_near4(eval(z, f), 0, 0, 0, 1.0f, "no mode");
    z.w[53] = 0x20; // stage 1 only
    expect_near4(eval(z, f), 0, 0, 0, 1.0f, "stage 1 mode");
    z.w[53] = 0x03;
    expect_near4(eval(z, f), 0, 0, 0, 0.4f, "stage 0 mode");
}

TEST(Combiner, StartRegisters)
{
    fragment f;
    f.fog = {0.11f, 0.12f, 0.13f, 0.14f};
    f.diffuse = {0.21f, 0.22f, 0.23f, 0.24f};
    f.specular = {0.31f, 0.32f, 0.33f, 0.34f};
    for (int t = 0; t < 4; t++)
        f.tex[t] = {0.5f + t * 0.1f, 0.51f + t * 0.1f, 0.52f + t * 0.1f, 0.53f + t * 0.1f};
    const struct {
        uint32_t reg;
        float want[4];
    } cases[] = {
        {1, {1.0f, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f}},
        {2, {0x01 / 255.0f, 0x02 / 255.0f, 0x03 / 255.0f, 0x04 / 255.0f}},
        {3, {0.11f, 0.12f, 0.13f, 0.14f}},
        {4, {0.21f, 0.22f, 0.23f, 0.24f}},
        {5, {0.31f, 0.32f, 0.33f, 0.34f}},
        {6, {0, 0, 0, 0}},
        {7, {0, 0, 0, 0}},
        {8, {0.5f, 0.51f, 0.52f, 0.53f}},
        {11, {0.8f, 0.81f, 0.82f, 0.83f}},
        {13, {0, 0, 0, 0}},
        {14, {0, 0, 0, 0}},
        {15, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        nv2a_combiner_regs r{};
        r.w[52] = 1;
        r.w[32] = 0x80FF4020;
        r.w[40] = 0x04010203;
        r.w[0] = inputs(in(c.reg), ONE, ZERO, ZERO);
        r.w[16] = outputs(0, 12, 0);
        r.w[8] = inputs(in(c.reg, 1), ONE, ZERO, ZERO);
        r.w[24] = outputs(0, 12, 0);
        expect_near4(eval(r, f), c.want[0], c.want[1], c.want[2], c.want[3], "start register");
    }
}

TEST(Combiner, FinalCombiner)
{
    fragment f;
    f.specular = {0.25f, 0.5f, 0.75f, 0.9f};
    f.tex[0] = {0.5f, 0.5f, 0.5f, 0.6f};
    f.tex[1] = {0.2f, 0.4f, 1.0f, 0.3f};
    // Spare 0 = (0.4, 0.2, 0.8, 0.7) from diffuse through stage 0.
    f.diffuse = {0.4f, 0.2f, 0.8f, 0.7f};
    nv2a_combiner_regs base{};
    base.w[52] = 1;
    base.w[0] = inputs(in(4), ONE, ZERO, ZERO);
    base.w[16] = outputs(0, 12, 0);
    base.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
    base.w[24] = outputs(0, 12, 0);
    base.w[50] = 0x33336699; // constant colour 0 -> register 1
    base.w[51] = 0xCC0000FF; // constant colour 1 -> register 2

    const float s0[3] = {0.4f, 0.2f, 0.8f}, sp[3] = {0.25f, 0.5f, 0.75f};
    const struct {
        uint32_t w48, w49;
        float want[4];
    } cases[] = {
        // D = sum register: specular + spare 0, no clamp.
        {inputs(ZERO, ZERO, ZERO, in(14)), in(12, 1) << 8,
         {sp[0] + s0[0], sp[1] + s0[1], 1.0f, 0.7f}},
        // Inverted spare 0 (bit 5): specular + 1 - spare 0.
        {inputs(ZERO, ZERO, ZERO, in(14)), (in(12, 1) << 8) | 0x20,
         {sp[0] + 1 - s0[0], 1.0f, sp[2] + 1 - s0[2], 0.7f}},
        // Inverted specular (bit 6) and spare 0, clamped (bit 7), shown as
        // (1 - A) x C with A = 0.5 and C = sum: half of the clamped sum.
        {inputs(in(8), ZERO, in(14), ZERO), (in(12, 1) << 8) | 0x20 | 0x40 | 0x80,
         {0.5f * 1.0f, 0.5f * 1.0f, 0.5f * (0.25f + 0.2f), 0.7f}},
        // The product register: E x F = texture 1 x constant colour 0.
        {inputs(ZERO, ZERO, ZERO, in(15)), inputs(in(9), in(1), in(12, 1), 0),
         {0.2f * 0x33 / 255.0f, 0.4f * 0x66 / 255.0f, 1.0f * 0x99 / 255.0f, 0.7f}},
        // A x B + (1 - A) x C: A = texture 0 alpha (0.6), B = constant colour 1, C = spare 0.
        {inputs(in(8, 1), in(2), in(12), ZERO), in(2, 1) << 8,
         {0.6f * 0.0f + 0.4f * s0[0], 0.4f * s0[1], 0.6f * 1.0f + 0.4f * s0[2], 0xCC / 255.0f}},
        // The sum and product registers have alpha 0; G reading blue (no alpha bit).
        {inputs(ZERO, ZERO, ZERO, in(14, 1)), in(9) << 8, {0, 0, 0, 1.0f}},
        // Mappings apply in the final combiner too: D = 1 - spare 0, G = 1 - texture 1 alpha.
        {inputs(ZERO, ZERO, ZERO, in(12, 0, 1)), in(9, 1, 1) << 8, {0.6f, 0.8f, 0.2f, 0.7f}},
        // Only word 49 set: the final combiner still runs, A..D all zero.
        {0, in(9, 1) << 8, {0, 0, 0, 0.3f}},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        nv2a_combiner_regs r = base;
        r.w[48] = cases[k].w48;
        r.w[49] = cases[k].w49;
        const nv2a_vec4 v = eval(r, f);
        const auto &c = cases[k];
        EXPECT_NEAR(c.want[0], v.x, 1e-6f) << "case " << k;
        EXPECT_NEAR(c.want[1], v.y, 1e-6f) << "case " << k;
        EXPECT_NEAR(c.want[2], v.z, 1e-6f) << "case " << k;
        EXPECT_NEAR(c.want[3], v.w, 1e-6f) << "case " << k;
    }
}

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
