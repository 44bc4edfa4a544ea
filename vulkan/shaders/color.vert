#version 450
// Vertices transformed on the CPU: clip-space positions and the attributes
// pass through unchanged.
#include "common.glsl"

layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 texcoord;
layout(location = 3) in vec4 specular;
layout(location = 4) in float fog_factor;
layout(location = 5) in vec4 tc0;
layout(location = 6) in vec4 tc1;
layout(location = 7) in vec4 tc2;
layout(location = 8) in vec4 tc3;

void main()
{
    gl_Position = position;
    v_color = color;
    v_texcoord = texcoord;
    v_specular = specular;
    v_fog = fog_factor;
    v_tc0 = tc0;
    v_tc1 = tc1;
    v_tc2 = tc2;
    v_tc3 = tc3;
}
