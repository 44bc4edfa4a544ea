#version 450
// Depth and stencil between a depth image's copied-out values and the guest's
// Z24S8 words. Four consecutive texels per invocation, so that the four
// stencil bytes of one stencil word belong to one invocation. Regions of the
// buffer (words, count = width x height): A = [0, count) one depth value per
// texel (float, or a 24-bit code with integer depth), S = [count, count +
// ceil(count / 4)) the stencil bytes, G = the next count words, the guest's
// words row-major or in Morton order.
#include "convert.glsl"

layout(local_size_x = 64) in;

layout(std430, binding = 0) buffer Staging { uint words[]; } staging;

layout(push_constant) uniform Job {
    uint count;
    uint unpack;        // 1: guest words to depth and stencil; 0: the reverse
    uint width;
    uint height;
    uint morton;        // guest words in Morton order (power-of-two sizes)
    uint integer_depth; // region A holds 24-bit codes, not floats
} job;

uint guest_index(uint i)
{
    return job.morton != 0u ? ml_morton_of(i, job.width, job.height) : i;
}

void main()
{
    const uint group = gl_GlobalInvocationID.x;
    const uint first = group * 4u;
    if (first >= job.count)
        return;
    const uint stencil_at = job.count + group;
    const uint guest_at = job.count + (job.count + 3u) / 4u;
    if (job.unpack != 0u) {
        uint stencil = 0u;
        for (uint k = 0u; k < 4u; ++k) {
            const uint i = first + k;
            if (i >= job.count)
                break;
            const uint word = staging.words[guest_at + guest_index(i)];
            const uint code = word >> 8;
            staging.words[i] = job.integer_depth != 0u ? code : floatBitsToUint(ml_depth_unpack(code));
            stencil |= (word & 0xFFu) << (8u * k);
        }
        staging.words[stencil_at] = stencil;
    } else {
        const uint stencil = staging.words[stencil_at];
        for (uint k = 0u; k < 4u; ++k) {
            const uint i = first + k;
            if (i >= job.count)
                break;
            const uint value = staging.words[i];
            const uint code = job.integer_depth != 0u ? (value & 0xFFFFFFu) : ml_depth_code(uintBitsToFloat(value));
            staging.words[guest_at + guest_index(i)] = (code << 8) | ((stencil >> (8u * k)) & 0xFFu);
        }
    }
}
