#version 450
// Single-texture draws: the stage-0 texture modulated by the diffuse colour.
#define FRAGMENT
#include "common.glsl"

layout(set = 0, binding = 0) uniform sampler2D tex0;

void main() { finish(texture(tex0, v_texcoord) * v_color); }
