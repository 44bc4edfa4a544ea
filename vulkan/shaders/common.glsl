// What every colour module shares: the varyings between the vertex and the
// fragment stage (every vertex module writes all of them, every fragment module
// reads all of them), the 80-byte push block of the fragment stage, the guest's
// alpha test and the rounding of depth to the guest's 24-bit codes.

#define VARYINGS(dir)                                                                              \
    layout(location = 0) dir vec4 v_color;                                                         \
    layout(location = 1) dir vec2 v_texcoord;                                                      \
    layout(location = 2) dir vec4 v_specular;                                                      \
    layout(location = 3) dir float v_fog;                                                          \
    layout(location = 4) dir vec4 v_tc0;                                                           \
    layout(location = 5) dir vec4 v_tc1;                                                           \
    layout(location = 6) dir vec4 v_tc2;                                                           \
    layout(location = 7) dir vec4 v_tc3;

#ifdef FRAGMENT
VARYINGS(in)
layout(location = 0) out vec4 out_color;

layout(push_constant) uniform Alpha {
    uint enabled;     // alpha test on
    uint func;        // compare function, 0x200 + n
    float reference;  // the guest's reference word; its low byte is compared
    uint effect_kind; // 0 without an effect
    vec4 effect_color;
    vec4 effect_shape;
    vec4 effect_tint;
    vec4 effect_reticle;
} alpha;

// The guest's alpha test: the fragment's alpha as a byte (rounded) against the
// reference's low byte; unknown functions pass.
bool alpha_test_pass(float a)
{
    if (alpha.enabled == 0u)
        return true;
    const int v = int(clamp(a, 0.0, 1.0) * 255.0 + 0.5);
    const int ref = int(uint(alpha.reference) & 0xFFu);
    switch (alpha.func) {
    case 0x200u: return false;
    case 0x201u: return v < ref;
    case 0x202u: return v == ref;
    case 0x203u: return v <= ref;
    case 0x204u: return v > ref;
    case 0x205u: return v != ref;
    case 0x206u: return v >= ref;
    default: return true;
    }
}

#include "convert.glsl"

// The end of every fragment module: the alpha test, the colour and, in the
// depth variants, the rounded depth.
void finish(vec4 color)
{
#if ALPHA_TEST
    if (!alpha_test_pass(color.a))
        discard;
#endif
    out_color = color;
#if DEPTH_OUT
    gl_FragDepth = ml_depth_round(gl_FragCoord.z);
#endif
}
#else
VARYINGS(out)

// Vertex modules that do not produce a varying write zero into it.
void clear_varyings()
{
    v_color = vec4(0.0);
    v_texcoord = vec2(0.0);
    v_specular = vec4(0.0);
    v_fog = 0.0;
    v_tc0 = vec4(0.0);
    v_tc1 = vec4(0.0);
    v_tc2 = vec4(0.0);
    v_tc3 = vec4(0.0);
}
#endif
