#version 450
// Register-combiner draws: up to eight general stages and the final combiner
// evaluated per fragment, as the CPU road's combiner evaluator does. The
// stage textures come from four 2D and four cube samplers (a stage without a
// texture samples a white texel), the combiner words from the 256-byte
// combiner block or, in the specialised module, from constants 0-35 (the
// factors and the final constant colours always from the block).
#define FRAGMENT
#include "common.glsl"
#include "combiner.glsl"

layout(set = 0, binding = 0) uniform sampler2D tex2d[4];
layout(set = 0, binding = 2) uniform samplerCube texcube[4];

// One stage's texture value for its mode in the shader stage program.
vec4 stage_texel(uint mode, uint kind, vec4 tc, int k)
{
    if (mode == 0u)
        return vec4(0.0, 0.0, 0.0, 1.0);
    if (mode == 4u)
        return clamp(tc, 0.0, 1.0);
    if (mode > 3u)
        return vec4(0.0);
    vec4 v;
    if (mode == 3u && kind == 3u) {
        switch (k) {
        case 0: v = texture(texcube[0], tc.xyz); break;
        case 1: v = texture(texcube[1], tc.xyz); break;
        case 2: v = texture(texcube[2], tc.xyz); break;
        default: v = texture(texcube[3], tc.xyz); break;
        }
        return v;
    }
    vec2 st = tc.xy;
    if (mode != 3u) {
        const float q = tc.w == 0.0 ? 1.0 : tc.w;
        st /= q;
    }
    switch (k) {
    case 0: v = texture(tex2d[0], st); break;
    case 1: v = texture(tex2d[1], st); break;
    case 2: v = texture(tex2d[2], st); break;
    default: v = texture(tex2d[3], st); break;
    }
    return v;
}

void main()
{
    const uint program = rc_word(53u);
    vec4 tex[4];
    tex[0] = stage_texel(program & 0x1Fu, rc_stage_kind(0u), v_tc0, 0);
    tex[1] = stage_texel((program >> 5) & 0x1Fu, rc_stage_kind(1u), v_tc1, 1);
    tex[2] = stage_texel((program >> 10) & 0x1Fu, rc_stage_kind(2u), v_tc2, 2);
    tex[3] = stage_texel((program >> 15) & 0x1Fu, rc_stage_kind(3u), v_tc3, 3);
    const vec4 fog = vec4(combiner.fog_color.rgb, v_fog);
    finish(rc_eval(v_color, v_specular, fog, tex));
}
