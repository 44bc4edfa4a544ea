// The register-combiner set-ups that the CPU evaluator's tests check against
// hand-worked values and that the Vulkan combiner modules draw against the
// evaluator: one table, in one order, with the fragment inputs of each case
// and the channels of the result it was worked out for.
#pragma once
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "nv2a/nv2a_combiner.h"

namespace combiner_words {

// Input byte: register, alpha select, mapping.
constexpr uint32_t in(uint32_t reg, uint32_t alpha = 0, uint32_t map = 0) { return map << 5 | alpha << 4 | reg; }
constexpr uint32_t inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// Output word: CD, AB and sum registers, then flags.
constexpr uint32_t outputs(uint32_t cd, uint32_t ab, uint32_t sum, uint32_t flags = 0)
{
    return cd | ab << 4 | sum << 8 | flags;
}
constexpr uint32_t scale(uint32_t code) { return code << 15; }

constexpr uint32_t ZERO = in(0), ONE = in(0, 0, 1), HALF = in(0, 0, 5);
constexpr uint32_t MUX = 1u << 14, CD_DOT = 1u << 12, AB_DOT = 1u << 13, CD_B2A = 1u << 18, AB_B2A = 1u << 19;

// A stage that shows a signed value v of spare 0 as (v + 1) / 2, in RGB and
// alpha, so that values below zero survive the final clamp.
inline void show_signed(nv2a_combiner_regs &r, uint32_t stage)
{
    r.w[stage] = inputs(in(12, 0, 6), HALF, ONE, HALF);
    r.w[16 + stage] = outputs(0, 0, 12);
    r.w[8 + stage] = inputs(in(12, 1, 6), HALF, ONE, HALF);
    r.w[24 + stage] = outputs(0, 0, 12);
}

} // namespace combiner_words

// The evaluator's inputs apart from the registers.
struct combiner_fragment {
    nv2a_vec4 diffuse{0, 0, 0, 0}, specular{0, 0, 0, 0}, fog{0, 0, 0, 0};
    nv2a_vec4 tex[4]{};
};

// What a set-up exercises (one evaluator test each).
enum class combiner_group {
    input_mappings,
    component_selection,
    scale_and_bias,
    dot_products,
    sum_or_selection,
    factors_and_register_writes,
    stage_count,
    start_registers,
    final_combiner,
};

// Channel bits of combiner_case::check.
enum : uint32_t { RC_X = 1, RC_Y = 2, RC_Z = 4, RC_W = 8, RC_XYZW = 15 };

struct combiner_case {
    combiner_group group;
    std::string what;
    nv2a_combiner_regs regs;
    combiner_fragment f;
    // The worked-out result in the checked channels, within tolerance; with
    // `signed_shown` the output holds (v + 1) / 2 of the value v wanted.
    float want[4];
    uint32_t check;
    int signed_shown;
    float tolerance;
};

// Every set-up, in a fixed order.
inline std::vector<combiner_case> combiner_cases()
{
    using namespace combiner_words;
    std::vector<combiner_case> out;
    auto add = [&](combiner_group g, std::string what, const nv2a_combiner_regs &r, const combiner_fragment &f,
                   std::initializer_list<float> want, uint32_t check, int signed_shown = 0,
                   float tolerance = 1e-6f) {
        combiner_case c{g, std::move(what), r, f, {0, 0, 0, 0}, check, signed_shown, tolerance};
        int i = 0;
        for (float w : want)
            c.want[i++] = w;
        out.push_back(c);
    };

    // Input mappings: x and the mapped value after the stage's clamp to -1..1.
    {
        const float mapped[8][3] = {{0.0f, 0.4f, 1.0f},   {1.0f, 0.6f, 0.0f},  {-1.0f, -0.2f, 1.0f},
                                    {1.0f, 0.2f, -1.0f},  {-0.5f, -0.1f, 1.0f}, {0.5f, 0.1f, -1.0f},
                                    {-0.3f, 0.4f, 1.0f},  {0.3f, -0.4f, -1.0f}};
        const float xs[3] = {-0.3f, 0.4f, 1.5f};
        for (uint32_t map = 0; map < 8; map++)
            for (int k = 0; k < 3; k++) {
                const float x = xs[k], m = mapped[map][k];
                nv2a_combiner_regs r{};
                r.w[52] = 2;
                // Texture 1 carries x in every channel; A = mapped x, B = 1.
                r.w[0] = inputs(in(9, 0, map), ONE, ZERO, ZERO);
                r.w[16] = outputs(0, 12, 0);
                r.w[8] = inputs(in(9, 1, map), ONE, ZERO, ZERO);
                r.w[24] = outputs(0, 12, 0);
                show_signed(r, 1);
                combiner_fragment f;
                f.tex[1] = {x, x, x, x};
                add(combiner_group::input_mappings, "mapping " + std::to_string(map) + " of " + std::to_string(x),
                    r, f, {m, m, m, m}, RC_X | RC_Z | RC_W, 1);
            }
    }
    // Component selection.
    {
        combiner_fragment f;
        f.tex[0] = {0.1f, 0.2f, 0.3f, 0.9f};
        const struct {
            uint32_t rgb_in, alpha_in;
            float want[4];
        } sel[] = {
            {in(8), in(8), {0.1f, 0.2f, 0.3f, 0.3f}},       // alpha input without the bit reads blue
            {in(8, 1), in(8, 1), {0.9f, 0.9f, 0.9f, 0.9f}}, // RGB input with it reads alpha everywhere
            {in(8, 0, 1), in(8, 1, 1), {0.9f, 0.8f, 0.7f, 0.1f}},
        };
        for (const auto &s : sel) {
            nv2a_combiner_regs r{};
            r.w[52] = 1;
            r.w[0] = inputs(s.rgb_in, ONE, ZERO, ZERO);
            r.w[16] = outputs(0, 12, 0);
            r.w[8] = inputs(s.alpha_in, ONE, ZERO, ZERO);
            r.w[24] = outputs(0, 12, 0);
            add(combiner_group::component_selection, "component selection", r, f,
                {s.want[0], s.want[1], s.want[2], s.want[3]}, RC_XYZW);
        }
    }
    // Output scale and bias of x, by code: none, -1/2, x2, -1/2 then x2, x4,
    // (5 none), /2, (7 none).
    {
        const float xs[3] = {0.8f, 0.2f, 0.0f};
        const float scaled[8][3] = {{0.8f, 0.2f, 0.0f}, {0.3f, -0.3f, -0.5f}, {1.0f, 0.4f, 0.0f},
                                    {0.6f, -0.6f, -1.0f}, {1.0f, 0.8f, 0.0f}, {0.8f, 0.2f, 0.0f},
                                    {0.4f, 0.1f, 0.0f},  {0.8f, 0.2f, 0.0f}};
        for (uint32_t code = 0; code < 8; code++)
            for (int k = 0; k < 3; k++) {
                const float x = xs[k], s = scaled[code][k];
                nv2a_combiner_regs r{};
                r.w[52] = 2;
                r.w[0] = inputs(in(4), ONE, ZERO, ZERO);
                r.w[16] = outputs(0, 12, 0, scale(code));
                r.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
                r.w[24] = outputs(0, 12, 0, scale(code));
                show_signed(r, 1);
                combiner_fragment f;
                f.diffuse = {x, x, x, x};
                add(combiner_group::scale_and_bias, "scale " + std::to_string(code) + " of " + std::to_string(x), r,
                    f, {s, s, s, s}, RC_Y | RC_W, 1);
            }
        // Bias applies once to the sum, not to each product: (0.3 + 0.4 - 0.5) x 2.
        nv2a_combiner_regs r{};
        r.w[52] = 1;
        r.w[0] = inputs(in(4), ONE, in(5), ONE);
        r.w[16] = outputs(0, 0, 12, scale(3));
        r.w[8] = inputs(in(4, 1), ONE, in(5, 1), ONE);
        r.w[24] = outputs(0, 0, 12, scale(3));
        combiner_fragment f;
        f.diffuse = {0.3f, 0.3f, 0.3f, 0.3f};
        f.specular = {0.4f, 0.4f, 0.4f, 0.4f};
        add(combiner_group::scale_and_bias, "biased sum", r, f, {0.4f, 0.4f, 0.4f, 0.4f}, RC_XYZW);
    }
    // Dot products and the blue-to-alpha copies.
    {
        combiner_fragment f;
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
        add(combiner_group::dot_products, "AB dot in RGB, CD blue in alpha", r, f, {0.75f, 0.75f, 0.75f, 0.4f},
            RC_XYZW);
        // Without the second stage: spare 0 holds the CD dot in all four.
        r.w[52] = 1;
        add(combiner_group::dot_products, "CD dot", r, f, {0.4f, 0.4f, 0.4f, 0.4f}, RC_XYZW);
        // AB's copy (bit 19) and no copy: the alpha keeps spare 0's start value.
        r.w[16] = outputs(0, 12, 0, AB_DOT | AB_B2A);
        add(combiner_group::dot_products, "AB blue to alpha", r, f, {0.75f, 0.75f, 0.75f, 0.75f}, RC_XYZW);
        r.w[16] = outputs(0, 12, 0, AB_DOT);
        add(combiner_group::dot_products, "no copy: alpha 1 (stage 0 mode 0)", r, f, {0.75f, 0.75f, 0.75f, 1.0f},
            RC_XYZW);
        // Without the dot bits, products per channel.
        r.w[16] = outputs(0, 12, 0);
        add(combiner_group::dot_products, "per-channel product", r, f, {0.25f, 0.25f, 0.25f, 1.0f}, RC_XYZW);
        // The dot bits mean nothing in the alpha output word; an alpha write
        // after the RGB's blue copy wins.
        r.w[16] = outputs(0, 12, 0, AB_DOT | AB_B2A);
        r.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
        r.w[24] = outputs(0, 12, 0, AB_DOT | CD_DOT);
        add(combiner_group::dot_products, "alpha write after the copy", r, f, {0.75f, 0.75f, 0.75f, 0.8f}, RC_XYZW);
    }
    // The sum or the selection (mux): AB = diffuse (0.2), CD = specular (0.6);
    // the final combiner shows spare 1.
    {
        const struct {
            uint32_t control, program;
            float tex0_alpha;
            uint32_t flags;
            float want;
            const char *what;
        } sel[] = {
            {1, 0, 0, 0, 0.8f, "plain sum"},
            {1 | 0x100, 0, 0, MUX, 0.6f, "spare-0 alpha 1 >= 0.5: CD"},
            {1 | 0x100, 1, 0.49f, MUX, 0.2f, "below one half: AB"},
            {1 | 0x100, 1, 0.5f, MUX, 0.6f, "at one half: CD"},
            {1, 0, 0, MUX, 0.6f, "lowest bit of 255: CD"},
            {1, 1, 0.5f, MUX, 0.6f, "127: CD"},
            {1, 1, 0.51f, MUX, 0.2f, "130: AB"},
            {1, 1, 0.0f, MUX, 0.2f, "0: AB"},
            {1, 1, NAN, MUX, 0.2f, "NaN counts as 0: AB"},
            {1, 1, 1e30f, MUX, 0.2f, "huge values are held at 2^24: AB"},
            {1, 1, -1e30f, MUX, 0.2f, "huge negative values: AB"},
        };
        for (const auto &c : sel) {
            nv2a_combiner_regs r{};
            r.w[52] = c.control;
            r.w[53] = c.program;
            r.w[0] = inputs(in(4), ONE, in(5), ONE);
            r.w[16] = outputs(0, 0, 13, c.flags);
            r.w[8] = inputs(in(4, 1), ONE, in(5, 1), ONE);
            r.w[24] = outputs(0, 0, 13, c.flags);
            r.w[48] = inputs(ZERO, ZERO, ZERO, in(13));
            r.w[49] = in(13, 1) << 8;
            combiner_fragment f;
            f.diffuse = {0.2f, 0.2f, 0.2f, 0.2f};
            f.specular = {0.6f, 0.6f, 0.6f, 0.6f};
            f.tex[0].w = c.tex0_alpha;
            add(combiner_group::sum_or_selection, std::string("selection: ") + c.what, r, f,
                {c.want, 0, 0, c.want}, RC_X | RC_W);
        }
        // The selection follows spare 0 as earlier stages change it: stage 0
        // writes spare-0 alpha from diffuse, so stage 1 picks AB below one half.
        nv2a_combiner_regs r{};
        r.w[52] = 2 | 0x100;
        r.w[8] = inputs(in(4, 1), ONE, ZERO, ZERO);
        r.w[24] = outputs(0, 12, 0);
        r.w[1] = inputs(in(4), ONE, in(5), ONE);
        r.w[17] = outputs(0, 0, 13, MUX);
        r.w[48] = inputs(ZERO, ZERO, ZERO, in(13));
        for (float a : {0.25f, 0.75f}) {
            combiner_fragment f;
            f.diffuse = {0.2f, 0.2f, 0.2f, a};
            f.specular = {0.6f, 0.6f, 0.6f, 0.6f};
            add(combiner_group::sum_or_selection, "selection after a stage", r, f, {a < 0.5f ? 0.2f : 0.6f}, RC_X);
        }
    }
    // Factors per stage or shared, and register writes.
    {
        nv2a_combiner_regs r{};
        r.w[32] = 0xFF400000; // stage 0 factor 0: red 64/255
        r.w[33] = 0xFF800000; // stage 1 factor 0: red 128/255
        r.w[40] = 0x00000020; // stage 0 factor 1: blue 32/255
        r.w[41] = 0x00000040; // stage 1 factor 1: blue 64/255
        // Stage 0 does nothing; stage 1: spare 0 = factor 0 + factor 1.
        r.w[1] = inputs(in(1), ONE, in(2), ONE);
        r.w[17] = outputs(0, 0, 12);
        const struct {
            uint32_t control;
            float red, blue;
        } factors[] = {{2, 64, 32}, {2 | 0x1000, 128, 32}, {2 | 0x10000, 64, 64}, {2 | 0x11000, 128, 64}};
        for (const auto &c : factors) {
            r.w[52] = c.control;
            add(combiner_group::factors_and_register_writes, "factors of control " + std::to_string(c.control), r,
                combiner_fragment{}, {c.red / 255.0f, 0, c.blue / 255.0f}, RC_X | RC_Z);
        }
        // Register 0 is never written; with AB and the sum on one register the
        // sum wins; CD goes where its field says.
        nv2a_combiner_regs s{};
        s.w[52] = 1;
        s.w[0] = inputs(in(4), ONE, in(5), ONE);
        s.w[16] = outputs(0, 12, 12);
        s.w[48] = inputs(ZERO, ZERO, ZERO, in(12));
        combiner_fragment f;
        f.diffuse = {0.25f, 0.25f, 0.25f, 0.25f};
        f.specular = {0.5f, 0.5f, 0.5f, 0.5f};
        add(combiner_group::factors_and_register_writes, "sum wins", s, f, {0.75f}, RC_X);
        s.w[16] = outputs(12, 0, 0);
        add(combiner_group::factors_and_register_writes, "CD register", s, f, {0.5f}, RC_X);
        // Reading register 0 after a stage "wrote" it still gives zero.
        s.w[16] = outputs(0, 0, 0);
        s.w[48] = inputs(ZERO, ZERO, ZERO, in(0, 0, 6));
        add(combiner_group::factors_and_register_writes, "register 0", s, f, {0.0f}, RC_X);
    }
    // The stage count, and spare 0 at the start.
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
        const struct {
            uint32_t count;
            float want;
        } counts[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {7, 1}, {8, 0}, {9, 0}, {255, 0}, {0x1FF, 0}, {0x101, 1}};
        for (const auto &c : counts) {
            r.w[52] = c.count;
            add(combiner_group::stage_count, "stage count " + std::to_string(c.count), r, combiner_fragment{},
                {c.want, 0, 0, c.want}, RC_X | RC_W, 0, 0.0f);
        }
        // No stages and no final words: spare 0, alpha from texture 0 when
        // stage 0 has a mode, else 1.
        nv2a_combiner_regs z{};
        combiner_fragment f;
        f.tex[0] = {0.1f, 0.2f, 0.3f, 0.4f};
        const struct {
            uint32_t program;
            float alpha;
            const char *what;
        } modes[] = {{0, 1.0f, "no mode"}, {0x20, 1.0f, "stage 1 mode"}, {0x03, 0.4f, "stage 0 mode"}};
        for (const auto &m : modes) {
            z.w[53] = m.program;
            add(combiner_group::stage_count, std::string("spare 0 at the start, ") + m.what, z, f,
                {0, 0, 0, m.alpha}, RC_XYZW);
        }
    }
    // Start registers.
    {
        combiner_fragment f;
        f.fog = {0.11f, 0.12f, 0.13f, 0.14f};
        f.diffuse = {0.21f, 0.22f, 0.23f, 0.24f};
        f.specular = {0.31f, 0.32f, 0.33f, 0.34f};
        for (int t = 0; t < 4; t++)
            f.tex[t] = {0.5f + t * 0.1f, 0.51f + t * 0.1f, 0.52f + t * 0.1f, 0.53f + t * 0.1f};
        const struct {
            uint32_t reg;
            float want[4];
        } regs[] = {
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
        for (const auto &c : regs) {
            nv2a_combiner_regs r{};
            r.w[52] = 1;
            r.w[32] = 0x80FF4020;
            r.w[40] = 0x04010203;
            r.w[0] = inputs(in(c.reg), ONE, ZERO, ZERO);
            r.w[16] = outputs(0, 12, 0);
            r.w[8] = inputs(in(c.reg, 1), ONE, ZERO, ZERO);
            r.w[24] = outputs(0, 12, 0);
            add(combiner_group::start_registers, "start register " + std::to_string(c.reg), r, f,
                {c.want[0], c.want[1], c.want[2], c.want[3]}, RC_XYZW);
        }
    }
    // The final combiner.
    {
        combiner_fragment f;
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
            const char *what;
        } finals[] = {
            {inputs(ZERO, ZERO, ZERO, in(14)), in(12, 1) << 8,
             {sp[0] + s0[0], sp[1] + s0[1], 1.0f, 0.7f},
             "D = sum register: specular + spare 0, no clamp"},
            {inputs(ZERO, ZERO, ZERO, in(14)), (in(12, 1) << 8) | 0x20,
             {sp[0] + 1 - s0[0], 1.0f, sp[2] + 1 - s0[2], 0.7f},
             "inverted spare 0 (bit 5): specular + 1 - spare 0"},
            {inputs(in(8), ZERO, in(14), ZERO), (in(12, 1) << 8) | 0x20 | 0x40 | 0x80,
             {0.5f * 1.0f, 0.5f * 1.0f, 0.5f * (0.25f + 0.2f), 0.7f},
             "inverted specular and spare 0, clamped, as (1 - A) x C with A = 0.5"},
            {inputs(ZERO, ZERO, ZERO, in(15)), inputs(in(9), in(1), in(12, 1), 0),
             {0.2f * 0x33 / 255.0f, 0.4f * 0x66 / 255.0f, 1.0f * 0x99 / 255.0f, 0.7f},
             "the product register: texture 1 x constant colour 0"},
            {inputs(in(8, 1), in(2), in(12), ZERO), in(2, 1) << 8,
             {0.6f * 0.0f + 0.4f * s0[0], 0.4f * s0[1], 0.6f * 1.0f + 0.4f * s0[2], 0xCC / 255.0f},
             "A x B + (1 - A) x C: texture 0 alpha, constant colour 1, spare 0"},
            {inputs(ZERO, ZERO, ZERO, in(14, 1)), in(9) << 8, {0, 0, 0, 1.0f},
             "the sum and product registers have alpha 0; G reading blue"},
            {inputs(ZERO, ZERO, ZERO, in(12, 0, 1)), in(9, 1, 1) << 8, {0.6f, 0.8f, 0.2f, 0.7f},
             "mappings in the final combiner: 1 - spare 0, 1 - texture 1 alpha"},
            {0, in(9, 1) << 8, {0, 0, 0, 0.3f}, "only word 49 set: A..D all zero"},
        };
        for (const auto &fw : finals) {
            nv2a_combiner_regs r = base;
            r.w[48] = fw.w48;
            r.w[49] = fw.w49;
            add(combiner_group::final_combiner, std::string("final combiner: ") + fw.what, r, f,
                {fw.want[0], fw.want[1], fw.want[2], fw.want[3]}, RC_XYZW);
        }
    }
    return out;
}
