// The register combiners of one fragment: the combiner block, the words of
// the program (from the block, or from specialisation constants in the
// SPECIALIZED modules) and the evaluation of the general stages and the final
// combiner. Every step follows the CPU road's evaluator operation for
// operation, so that both give the same colour. The stage loop stays a loop:
// unrolled eight times it costs the driver's compiler seconds per variant.
#extension GL_EXT_control_flow_attributes : require

layout(set = 0, binding = 1) uniform Combiner {
    uvec4 words[14];  // 54 words: colour/alpha inputs and outputs, factors, final words, constants, control, stage program
    vec4 fog_color;   // byte 224
    uvec4 stage_on;   // byte 240: 0 none, 1 2D, 3 cube
} combiner;

#ifdef SPECIALIZED
#include "combiner_constants.glsl"
#endif

uint rc_block_word(uint i) { return combiner.words[i >> 2][i & 3u]; }

// Word i of the 54 combiner words.
uint rc_word(uint i)
{
#ifdef SPECIALIZED
    if (i < 32u)
        return combiner_constant(i);
    if (i == 48u)
        return combiner_constant(32u);
    if (i == 49u)
        return combiner_constant(33u);
    if (i == 52u)
        return combiner_constant(34u);
    if (i == 53u)
        return combiner_constant(35u);
#endif
    return rc_block_word(i);
}

// The kind of stage k's texture: 0 none, 1 2D, 3 cube.
uint rc_stage_kind(uint k)
{
#ifdef SPECIALIZED
    if (combiner_constant(100u) != 0u)
        return (combiner_constant(101u) >> (2u * k)) & 3u;
#endif
    return combiner.stage_on[k];
}

vec4 rc_unpack(uint argb)
{
    return vec4(float((argb >> 16) & 0xFFu), float((argb >> 8) & 0xFFu), float(argb & 0xFFu), float(argb >> 24)) /
           255.0;
}

float rc_map(float x, uint code)
{
    const float p = max(x, 0.0);
    switch (code) {
    case 0u: return p;
    case 1u: return 1.0 - min(p, 1.0);
    case 2u: return 2.0 * p - 1.0;
    case 3u: return 1.0 - 2.0 * p;
    case 4u: return p - 0.5;
    case 5u: return 0.5 - p;
    case 6u: return x;
    default: return -x;
    }
}

vec3 rc_map3(vec3 v, uint code) { return vec3(rc_map(v.x, code), rc_map(v.y, code), rc_map(v.z, code)); }

// The register file of the fragment.
vec4 reg[16];

vec3 rc_read_rgb(uint byte)
{
    const vec4 r = reg[byte & 0xFu];
    const uint code = (byte >> 5) & 7u;
    if ((byte & 0x10u) != 0u)
        return vec3(rc_map(r.a, code));
    return rc_map3(r.rgb, code);
}

float rc_read_alpha(uint byte)
{
    const vec4 r = reg[byte & 0xFu];
    return rc_map((byte & 0x10u) != 0u ? r.a : r.b, (byte >> 5) & 7u);
}

float rc_scale(float v, uint code)
{
    switch (code) {
    case 1u: return v - 0.5;
    case 2u: return v * 2.0;
    case 3u: return (v - 0.5) * 2.0;
    case 4u: return v * 4.0;
    case 6u: return v * 0.5;
    default: return v;
    }
}

vec3 rc_scale3(vec3 v, uint code) { return vec3(rc_scale(v.x, code), rc_scale(v.y, code), rc_scale(v.z, code)); }

// The selection between AB and CD from spare 0's alpha.
bool rc_select_cd(float spare0_alpha, uint control)
{
    if ((control & 0x100u) != 0u)
        return spare0_alpha >= 0.5;
    float v = spare0_alpha * 255.0;
    if (isnan(v))
        v = 0.0;
    v = clamp(v, -16777216.0, 16777216.0);
    return (int(v) & 1) != 0;
}

vec4 rc_eval(vec4 diffuse, vec4 specular, vec4 fog, vec4 tex[4])
{
    [[unroll]] for (int i = 0; i < 16; i++)
        reg[i] = vec4(0.0);
    reg[3] = fog;
    reg[4] = diffuse;
    reg[5] = specular;
    reg[8] = tex[0];
    reg[9] = tex[1];
    reg[10] = tex[2];
    reg[11] = tex[3];
    reg[12].a = (rc_word(53u) & 0x1Fu) != 0u ? tex[0].a : 1.0;

    const uint control = rc_word(52u);
    const uint stages = min(control & 0xFFu, 8u);
    [[dont_unroll]] for (uint i = 0u; i < stages; i++) {
        reg[1] = rc_unpack(rc_word(32u + ((control & 0x1000u) != 0u ? i : 0u)));
        reg[2] = rc_unpack(rc_word(40u + ((control & 0x10000u) != 0u ? i : 0u)));
        const bool sel = rc_select_cd(reg[12].a, control);

        const uint cin = rc_word(i), cout = rc_word(16u + i);
        const vec3 a = rc_read_rgb(cin >> 24), b = rc_read_rgb((cin >> 16) & 0xFFu);
        const vec3 c = rc_read_rgb((cin >> 8) & 0xFFu), d = rc_read_rgb(cin & 0xFFu);
        vec3 ab = (cout & 0x2000u) != 0u ? vec3(a.x * b.x + a.y * b.y + a.z * b.z) : a * b;
        vec3 cd = (cout & 0x1000u) != 0u ? vec3(c.x * d.x + c.y * d.y + c.z * d.z) : c * d;
        vec3 sum = (cout & 0x4000u) != 0u ? (sel ? cd : ab) : ab + cd;
        const uint cscale = (cout >> 15) & 7u;
        ab = clamp(rc_scale3(ab, cscale), -1.0, 1.0);
        cd = clamp(rc_scale3(cd, cscale), -1.0, 1.0);
        sum = clamp(rc_scale3(sum, cscale), -1.0, 1.0);

        const uint ain = rc_word(8u + i), aout = rc_word(24u + i);
        float alpha_ab = rc_read_alpha(ain >> 24) * rc_read_alpha((ain >> 16) & 0xFFu);
        float alpha_cd = rc_read_alpha((ain >> 8) & 0xFFu) * rc_read_alpha(ain & 0xFFu);
        float alpha_sum = (aout & 0x4000u) != 0u ? (sel ? alpha_cd : alpha_ab) : alpha_ab + alpha_cd;
        const uint ascale = (aout >> 15) & 7u;
        alpha_ab = clamp(rc_scale(alpha_ab, ascale), -1.0, 1.0);
        alpha_cd = clamp(rc_scale(alpha_cd, ascale), -1.0, 1.0);
        alpha_sum = clamp(rc_scale(alpha_sum, ascale), -1.0, 1.0);

        // RGB (AB, CD, sum) then alpha (AB, CD, sum); register 0 is never
        // written and a later write to the same register wins.
        const uint c_cd = cout & 0xFu, c_ab = (cout >> 4) & 0xFu, c_sum = (cout >> 8) & 0xFu;
        if (c_ab != 0u) {
            reg[c_ab].rgb = ab;
            if ((cout & 0x80000u) != 0u)
                reg[c_ab].a = ab.z;
        }
        if (c_cd != 0u) {
            reg[c_cd].rgb = cd;
            if ((cout & 0x40000u) != 0u)
                reg[c_cd].a = cd.z;
        }
        if (c_sum != 0u)
            reg[c_sum].rgb = sum;
        const uint a_cd = aout & 0xFu, a_ab = (aout >> 4) & 0xFu, a_sum = (aout >> 8) & 0xFu;
        if (a_ab != 0u)
            reg[a_ab].a = alpha_ab;
        if (a_cd != 0u)
            reg[a_cd].a = alpha_cd;
        if (a_sum != 0u)
            reg[a_sum].a = alpha_sum;
    }

    const uint f0 = rc_word(48u), f1 = rc_word(49u);
    if (f0 == 0u && f1 == 0u)
        return clamp(reg[12], 0.0, 1.0);
    reg[1] = rc_unpack(rc_word(50u));
    reg[2] = rc_unpack(rc_word(51u));
    const vec3 vertex_specular = (f1 & 0x40u) != 0u ? 1.0 - reg[5].rgb : reg[5].rgb;
    const vec3 spare = (f1 & 0x20u) != 0u ? 1.0 - reg[12].rgb : reg[12].rgb;
    const vec3 s = vertex_specular + spare;
    reg[14] = vec4((f1 & 0x80u) != 0u ? clamp(s, 0.0, 1.0) : s, 0.0);
    reg[15] = vec4(rc_read_rgb(f1 >> 24) * rc_read_rgb((f1 >> 16) & 0xFFu), 0.0);
    const vec3 a = rc_read_rgb(f0 >> 24), b = rc_read_rgb((f0 >> 16) & 0xFFu);
    const vec3 c = rc_read_rgb((f0 >> 8) & 0xFFu), d = rc_read_rgb(f0 & 0xFFu);
    const vec3 rgb = a * b + (1.0 - a) * c + d;
    const float alpha = rc_read_alpha((f1 >> 8) & 0xFFu);
    return clamp(vec4(rgb, alpha), 0.0, 1.0);
}
