/*
 * Computes one fragment's colour from a block of combiner words. nv2a_rc_eval loads the fragment's
 * inputs into a register file of sixteen four-float registers on its stack, runs up to eight
 * general stages over it in order, and then either blends through final_combiner or passes spare 0
 * straight on. Each stage reads what earlier stages left in the registers and writes its results
 * back, so their order matters. The one piece of state that outlives a call is the cache of
 * unpacked constants, which each thread has for itself.
 */
#include "nv2a/nv2a_combiner.h"

#include <cstring>

namespace {

// Register file indexes.
enum {
    RC_ZERO = 0,
    RC_FACTOR0 = 1,
    RC_FACTOR1 = 2,
    RC_FOG = 3,
    RC_DIFFUSE = 4,
    RC_SPECULAR = 5,
    RC_TEX0 = 8,
    RC_SPARE0 = 12,
    RC_SUM = 14,
    RC_PRODUCT = 15,
};

// Combiner word indexes.
enum {
    RC_COLOR_IN = 0,
    RC_ALPHA_IN = 8,
    RC_COLOR_OUT = 16,
    RC_ALPHA_OUT = 24,
    RC_FACTOR0_W = 32,
    RC_FACTOR1_W = 40,
    RC_FINAL0 = 48,
    RC_FINAL1 = 49,
    RC_CONST0 = 50,
    RC_CONST1 = 51,
    RC_CONTROL = 52,
    RC_STAGE_PROGRAM = 53,
};

// Direct-mapped: a colour has one slot it can occupy, and key[i] names the colour whose unpacked
// form sits in val[i], so the two must change together.
struct unpack_cache {
    uint32_t key[16];
    nv2a_vec4 val[16];
};
// Starts zero, which is already right: argb 0 has index 0 and unpacks to 0.
thread_local unpack_cache t_unpack;

// The comparisons are arranged so that a NaN fails the first one: clamp01 turns it into 0 and
// clamp_signed into -1.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
float clamp_signed(float v) { return v > -1.0f ? (v < 1.0f ? v : 1.0f) : -1.0f; }

// Applies an input mapping to n values (one switch per input, not per channel).
void apply_map(float *v, int n, uint32_t code)
{
    // For x = 0.75, codes 0 to 7 give 0.75, 0.25, 0.5, -0.5, 0.25, -0.25, 0.75 and -0.75. Codes 0
    // to 5 cut negative input to zero before anything else; 6 and 7 keep its sign information.
    switch (code) {
    case 0:
        for (int k = 0; k < n; k++)
            v[k] = v[k] > 0.0f ? v[k] : 0.0f;
        break;
    case 1: // 1 - min(x, 1), and 1 below zero
        for (int k = 0; k < n; k++)
            v[k] = 1.0f - (v[k] < 1.0f ? (v[k] > 0.0f ? v[k] : 0.0f) : 1.0f);
        break;
    case 2:
        for (int k = 0; k < n; k++)
            v[k] = 2.0f * (v[k] > 0.0f ? v[k] : 0.0f) - 1.0f;
        break;
    case 3:
        for (int k = 0; k < n; k++)
            v[k] = 1.0f - 2.0f * (v[k] > 0.0f ? v[k] : 0.0f);
        break;
    case 4:
        for (int k = 0; k < n; k++)
            v[k] = (v[k] > 0.0f ? v[k] : 0.0f) - 0.5f;
        break;
    case 5:
        for (int k = 0; k < n; k++)
            v[k] = 0.5f - (v[k] > 0.0f ? v[k] : 0.0f);
        break;
    case 6:
        break;
    default:
        for (int k = 0; k < n; k++)
            v[k] = -v[k];
        break;
    }
}

// An RGB input: the register's RGB, or its alpha in all three channels.
void read_rgb(const float (*reg)[4], uint32_t byte, float *out)
{
    // Bits 0-3 of the byte choose the register, bit 4 its alpha, bits 5-7 the mapping. So 0x3C
    // delivers 1 minus register 12's alpha in all three channels, and 0x20 turns the zero of
    // register 0 into a constant 1.
    const float *r = reg[byte & 0xF];
    if (byte & 0x10) {
        out[0] = r[3];
        apply_map(out, 1, (byte >> 5) & 7);
        out[1] = out[2] = out[0];
    } else {
        out[0] = r[0];
        out[1] = r[1];
        out[2] = r[2];
        apply_map(out, 3, (byte >> 5) & 7);
    }
}

// An alpha input: the register's alpha, or its blue.
float read_alpha(const float (*reg)[4], uint32_t byte)
{
    const float *r = reg[byte & 0xF];
    float v = byte & 0x10 ? r[3] : r[2];
    apply_map(&v, 1, (byte >> 5) & 7);
    return v;
}

float scale_bias(float v, uint32_t code)
{
    // Codes 0, 5 and 7 leave the value alone. Code 3 subtracts before it doubles, so 0.75 becomes
    // 0.5; the other order would give 1.
    switch (code) {
    case 1:
        return v - 0.5f;
    case 2:
        return v * 2.0f;
    case 3:
        return (v - 0.5f) * 2.0f;
    case 4:
        return v * 4.0f;
    case 6:
        return v * 0.5f;
    default:
        return v;
    }
}

// The selection between AB and CD, from spare 0's alpha: either a threshold
// at one half or the lowest bit of its 8-bit value. Alpha is held inside the
// int range first so the conversion is always defined.
int select_cd(float spare0_alpha, uint32_t control)
{
    // A result of 1 picks CD. The two modes can disagree: alpha 0.25 is below the threshold and
    // picks AB, but 63.75 is cut to 63, which is odd and picks CD.
    if (control & 0x100)
        return spare0_alpha >= 0.5f;
    float v = spare0_alpha * 255.0f;
    if (!(v == v))
        v = 0.0f;
    else if (v > 16777216.0f)
        v = 16777216.0f;
    else if (v < -16777216.0f)
        v = -16777216.0f;
    return int(v) & 1;
}

void set_reg(float *r, const nv2a_vec4 &v)
{
    r[0] = v.x;
    r[1] = v.y;
    r[2] = v.z;
    r[3] = v.w;
}

void set_reg(float *r, const nv2a_vec4 *v)
{
    r[0] = v->x;
    r[1] = v->y;
    r[2] = v->z;
    r[3] = v->w;
}

void general_stage(const uint32_t *w, float (*reg)[4], uint32_t i)
{
    const uint32_t control = w[RC_CONTROL];
    // Both factors are reloaded at every stage, so anything an earlier stage wrote to registers 1
    // and 2 is lost. Control bits 12 and 16 select the stage's own word; when clear, all stages
    // share word 0 of the group.
    set_reg(reg[RC_FACTOR0], unpack_cached(w[RC_FACTOR0_W + (control & 0x1000 ? i : 0)]));
    set_reg(reg[RC_FACTOR1], unpack_cached(w[RC_FACTOR1_W + (control & 0x10000 ? i : 0)]));
    // Taken before this stage writes anything, so the choice rests on the alpha left by the stage
    // before, or on the starting alpha in stage 0.
    const int sel = select_cd(reg[RC_SPARE0][3], control);

    // RGB portion.
    const uint32_t cin = w[RC_COLOR_IN + i], cout = w[RC_COLOR_OUT + i];
    float a[3], b[3], c[3], d[3], ab[3], cd[3], sum[3];
    read_rgb(reg, cin >> 24, a);
    read_rgb(reg, (cin >> 16) & 0xFF, b);
    read_rgb(reg, (cin >> 8) & 0xFF, c);
    read_rgb(reg, cin & 0xFF, d);
    if (cout & 0x2000) {
        ab[0] = ab[1] = ab[2] = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    } else {
        for (int k = 0; k < 3; k++)
            ab[k] = a[k] * b[k];
    }
    if (cout & 0x1000) {
        cd[0] = cd[1] = cd[2] = c[0] * d[0] + c[1] * d[1] + c[2] * d[2];
    } else {
        for (int k = 0; k < 3; k++)
            cd[k] = c[k] * d[k];
    }
    const uint32_t cscale = (cout >> 15) & 7;
    for (int k = 0; k < 3; k++) {
        // The sum has to be formed before AB and CD are scaled and clamped below. With scale code
        // 1, AB 0.8 and CD 0.6 become 0.3 and 0.1, but the sum is 1.4 - 0.5 = 0.9, not 0.4.
        sum[k] = cout & 0x4000 ? (sel ? cd[k] : ab[k]) : ab[k] + cd[k];
        ab[k] = clamp_signed(scale_bias(ab[k], cscale));
        cd[k] = clamp_signed(scale_bias(cd[k], cscale));
        sum[k] = clamp_signed(scale_bias(sum[k], cscale));
    }

    // Alpha portion.
    const uint32_t ain = w[RC_ALPHA_IN + i], aout = w[RC_ALPHA_OUT + i];
    // These reads come before the RGB results are stored, so both portions see the registers as
    // they were when the stage began.
    const float aa = read_alpha(reg, ain >> 24), ab_ = read_alpha(reg, (ain >> 16) & 0xFF);
    const float ac = read_alpha(reg, (ain >> 8) & 0xFF), ad = read_alpha(reg, ain & 0xFF);
    float alpha_ab = aa * ab_, alpha_cd = ac * ad;
    float alpha_sum = aout & 0x4000 ? (sel ? alpha_cd : alpha_ab) : alpha_ab + alpha_cd;
    const uint32_t ascale = (aout >> 15) & 7;
    alpha_ab = clamp_signed(scale_bias(alpha_ab, ascale));
    alpha_cd = clamp_signed(scale_bias(alpha_cd, ascale));
    alpha_sum = clamp_signed(scale_bias(alpha_sum, ascale));

    // Writes: RGB (AB, CD, sum) then alpha (AB, CD, sum); register 0 is
    // never written and a later write to the same register wins.
    const uint32_t c_cd = cout & 0xF, c_ab = (cout >> 4) & 0xF, c_sum = (cout >> 8) & 0xF;
    if (c_ab) {
        memcpy(reg[c_ab], ab, sizeof ab);
        // Copies the result's blue into alpha. The alpha portion is stored afterwards and replaces
        // it if it names the same register.
        if (cout & 0x80000)
            reg[c_ab][3] = ab[2];
    }
    if (c_cd) {
        memcpy(reg[c_cd], cd, sizeof cd);
        if (cout & 0x40000)
            reg[c_cd][3] = cd[2];
    }
    if (c_sum)
        memcpy(reg[c_sum], sum, sizeof sum);
    const uint32_t a_cd = aout & 0xF, a_ab = (aout >> 4) & 0xF, a_sum = (aout >> 8) & 0xF;
    if (a_ab)
        reg[a_ab][3] = alpha_ab;
    if (a_cd)
        reg[a_cd][3] = alpha_cd;
    if (a_sum)
        reg[a_sum][3] = alpha_sum;
}

void final_combiner(const uint32_t *w, float (*reg)[4], float *out)
{
    const uint32_t f0 = w[RC_FINAL0], f1 = w[RC_FINAL1];
    set_reg(reg[RC_FACTOR0], unpack_cached(w[RC_CONST0]));
    set_reg(reg[RC_FACTOR1], unpack_cached(w[RC_CONST1]));

    // The sum register: specular plus spare 0, either inverted.
    for (int k = 0; k < 3; k++) {
        // The sum must be stored before E and F are read, since either may name register 14, and
        // their product before A to D are read, since those may name register 15.
        const float specular = reg[RC_SPECULAR][k], spare = reg[RC_SPARE0][k];
        float v = (f1 & 0x40 ? 1.0f - specular : specular) + (f1 & 0x20 ? 1.0f - spare : spare);
        reg[RC_SUM][k] = f1 & 0x80 ? clamp01(v) : v;
    }
    reg[RC_SUM][3] = 0.0f;

    float e[3], f[3];
    read_rgb(reg, f1 >> 24, e);
    read_rgb(reg, (f1 >> 16) & 0xFF, f);
    for (int k = 0; k < 3; k++)
        reg[RC_PRODUCT][k] = e[k] * f[k];
    reg[RC_PRODUCT][3] = 0.0f;

    float a[3], b[3], c[3], d[3];
    read_rgb(reg, f0 >> 24, a);
    read_rgb(reg, (f0 >> 16) & 0xFF, b);
    read_rgb(reg, (f0 >> 8) & 0xFF, c);
    read_rgb(reg, f0 & 0xFF, d);
    // A blends from C to B and D is added on top: A 0.25, B 1, C 0.5 and D 0.1 give 0.25 + 0.375 +
    // 0.1 = 0.725. The result can leave 0..1 here; nv2a_rc_eval clamps it.
    for (int k = 0; k < 3; k++)
        out[k] = a[k] * b[k] + (1.0f - a[k]) * c[k] + d[k];
    out[3] = read_alpha(reg, (f1 >> 8) & 0xFF);
}

} // namespace

nv2a_vec4 unpack_cached(uint32_t argb)
{
    // Folds the low four bits of each byte together: 0xFF102030 lands in entry 15. Colours that
    // differ only in the high halves of their bytes share an entry and push each other out.
    const uint32_t i = (argb ^ argb >> 8 ^ argb >> 16 ^ argb >> 24) & 0xF;
    if (t_unpack.key[i] != argb) {
        nv2a_rc_unpack(argb, &t_unpack.val[i]);
        t_unpack.key[i] = argb;
    }
    return t_unpack.val[i];
}

void nv2a_rc_eval(const nv2a_combiner_regs *regs, const nv2a_vec4 *diffuse, const nv2a_vec4 *specular,
                  const nv2a_vec4 *fog, const nv2a_vec4 textures[4], nv2a_vec4 *rgba)
{
    const uint32_t *w = regs->w;
    float reg[16][4];
    // Register 0 depends on this clear for its constant zero, as no stage stores to it.
    memset(reg, 0, sizeof reg);
    set_reg(reg[RC_FOG], fog);
    set_reg(reg[RC_DIFFUSE], diffuse);
    set_reg(reg[RC_SPECULAR], specular);
    for (int t = 0; t < 4; t++)
        set_reg(reg[RC_TEX0 + t], &textures[t]);
    // Must be set before the stages run, because stage 0 may read this alpha as an input or use it
    // in select_cd.
    reg[RC_SPARE0][3] = w[RC_STAGE_PROGRAM] & 0x1F ? textures[0].w : 1.0f;

    // The word groups are eight long, so a ninth stage would take its colour inputs from the alpha
    // input words.
    uint32_t stages = w[RC_CONTROL] & 0xFF;
    if (stages > 8)
        stages = 8;
    for (uint32_t i = 0; i < stages; i++)
        general_stage(w, reg, i);

    float out[4];
    // With both final words zero there is no final blend, and spare 0's RGB and alpha are the
    // answer.
    if (w[RC_FINAL0] || w[RC_FINAL1])
        final_combiner(w, reg, out);
    else
        memcpy(out, reg[RC_SPARE0], sizeof out);
    rgba->x = clamp01(out[0]);
    rgba->y = clamp01(out[1]);
    rgba->z = clamp01(out[2]);
    rgba->w = clamp01(out[3]);
}

void nv2a_rc_unpack(uint32_t argb, nv2a_vec4 *out)
{
    // 0x80FF4000 becomes x 1.0, y 0.251, z 0 and w 0.502.
    out->x = float((argb >> 16) & 0xFF) / 255.0f;
    out->y = float((argb >> 8) & 0xFF) / 255.0f;
    out->z = float(argb & 0xFF) / 255.0f;
    out->w = float(argb >> 24) / 255.0f;
}
