#version 450
// Writes the rounded depth of a row-major buffer of float depth values (the
// depth aspect copied out tightly) back as the fragment's depth.
#include "depth_code.glsl"

layout(set = 0, binding = 0, std430) readonly buffer Values { float values[]; };

layout(push_constant) uniform Push { uint width; } push;

void main()
{
    const uint x = uint(gl_FragCoord.x), y = uint(gl_FragCoord.y);
    gl_FragDepth = ml_depth_round(values[y * push.width + x]);
}
