#version 450
// Register-combiner draws: the interface of the combiner modules (four 2D and
// four cube samplers, the 256-byte combiner block and, in the specialised
// module, the combiner words as constants). Their evaluation is not written
// yet: this body passes the diffuse colour, modulated by stage 0's texture
// when that stage has one.
#define FRAGMENT
#include "common.glsl"

layout(set = 0, binding = 0) uniform sampler2D tex2d[4];
layout(set = 0, binding = 2) uniform samplerCube texcube[4];
layout(set = 0, binding = 1) uniform Combiner {
    uint words[54];  // colour/alpha inputs and outputs, factors, final words, control, stage program
    uint pad[2];
    vec4 fog_color;  // byte 224
    uvec4 stage_on;  // byte 240: 0 none, 1 2D, 3 cube
} combiner;

#ifdef SPECIALIZED
#include "combiner_constants.glsl"
#endif

void main()
{
    vec4 c = v_color;
    uint stage0 = combiner.stage_on.x;
#ifdef SPECIALIZED
    stage0 = (combiner_constant(0u) == 0xFFFFFFFFu || combiner_constant(101u) == 0xFFFFFFFFu) ? 0u : stage0;
#endif
    if (stage0 == 1u)
        c *= texture(tex2d[0], v_tc0.xy);
    else if (stage0 == 3u)
        c *= texture(texcube[0], v_tc0.xyz);
    finish(c);
}
