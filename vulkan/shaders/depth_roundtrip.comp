#version 450
// Rounds a buffer of 32-bit float depth values (the depth aspect of a depth
// image, copied out tightly) to the 24-bit grid in place, one value per
// invocation.
#include "depth_code.glsl"

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) buffer Values { float values[]; };

layout(push_constant) uniform Push { uint count; } push;

void main()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i < push.count)
        values[i] = ml_depth_round(values[i]);
}
