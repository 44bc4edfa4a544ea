#version 450
// Effect draws: the diffuse colour tinted by the effect's colour. Nothing in
// the program records an effect draw yet; the module keeps the layout whole.
#define FRAGMENT
#include "common.glsl"

void main()
{
    vec4 c = v_color;
    if (alpha.effect_kind != 0u)
        c *= alpha.effect_color * alpha.effect_tint;
    finish(c);
}
