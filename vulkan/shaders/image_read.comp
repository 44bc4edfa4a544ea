#version 450
// Reads a colour image (COLOR), a depth-and-stencil image (DEPTH) or both
// (DEPTH and COLOR) through samplers straight into guest-format words, one
// texel per invocation:
// - colour: A8R8G8B8 words at [i] row-major, or at [count + M(x, y)] in Morton
//   order; in the paired form into the second buffer;
// - depth: Z24S8 words (24-bit code above the stencil byte) into region G of
//   the depth packer's layout, starting at count + ceil(count / 4).
#include "convert.glsl"

layout(local_size_x = 64) in;

layout(std430, binding = 0) buffer Staging { uint words[]; } staging;
#if DEPTH
layout(binding = 1) uniform sampler2D depth_image;
layout(binding = 2) uniform usampler2D stencil_image;
#if COLOR
layout(binding = 3) uniform sampler2D color_image;
layout(std430, binding = 4) buffer Second { uint words[]; } second;
#endif
#else
layout(binding = 1) uniform sampler2D color_image;
#endif

layout(push_constant) uniform Job {
    uint count;
    uint width;
    uint height;
    uint morton;       // of the main image's words
    uint color_morton; // of the colour words in the paired form
} job;

uint index_of(uint i, uint x, uint y, uint morton, uint base)
{
    return morton != 0u ? base + ml_morton(x, y, job.width, job.height) : i;
}

#if COLOR
uint color_word(ivec2 at)
{
    const uvec4 c = uvec4(roundEven(clamp(texelFetch(color_image, at, 0), 0.0, 1.0) * 255.0));
    return c.b | (c.g << 8) | (c.r << 16) | (c.a << 24);
}
#endif

void main()
{
    const uint i = gl_GlobalInvocationID.x;
    if (i >= job.count)
        return;
    const uint x = i % job.width, y = i / job.width;
    const ivec2 at = ivec2(int(x), int(y));
#if DEPTH
    const uint code = ml_depth_code(texelFetch(depth_image, at, 0).r);
    const uint stencil = texelFetch(stencil_image, at, 0).r & 0xFFu;
    const uint region = job.count + (job.count + 3u) / 4u;
    staging.words[region + index_of(i, x, y, job.morton, 0u)] = (code << 8) | stencil;
#if COLOR
    second.words[index_of(i, x, y, job.color_morton, job.count)] = color_word(at);
#endif
#else
    staging.words[index_of(i, x, y, job.morton, job.count)] = color_word(at);
#endif
}
