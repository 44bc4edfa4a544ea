#version 450
// RGBA8 texels and the guest's A8R8G8B8 words, in both directions. Without
// Morton order the words at [0, count) are converted in place; with it the
// guest words lie at [count, 2 x count) in Morton order (power-of-two sizes).
// Four texels per invocation, 64 apart, so neighbouring invocations touch
// neighbouring words.
#include "convert.glsl"

layout(local_size_x = 64) in;

layout(std430, binding = 0) buffer Staging { uint words[]; } staging;

layout(push_constant) uniform Job {
    uint count;
    uint unpack; // 1: guest words to RGBA8; 0: RGBA8 to guest words
    uint width;
    uint height;
    uint morton;
} job;

void main()
{
    for (uint k = 0u; k < 4u; ++k) {
        const uint i = gl_WorkGroupID.x * 256u + gl_LocalInvocationID.x + 64u * k;
        if (i >= job.count)
            return;
        if (job.morton == 0u) {
            staging.words[i] = ml_swap_red_blue(staging.words[i]);
            continue;
        }
        const uint guest = job.count + ml_morton_of(i, job.width, job.height);
        if (job.unpack != 0u)
            staging.words[i] = ml_swap_red_blue(staging.words[guest]);
        else
            staging.words[guest] = ml_swap_red_blue(staging.words[i]);
    }
}
