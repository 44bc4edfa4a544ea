#version 450
// Guest texel bytes to RGBA8 texels, one texel per invocation. The buffer holds
// the output, width x height words (bytes R, G, B, A) at y x width + x, and
// behind it the guest's bytes, little-endian.
//
// The mode word: bit 0 swizzled (Morton order), bit 1 alpha forced to 255,
// bits 2-7 the byte order of a 32-bit texel word (0 A8R8G8B8, 1 bytes 0 and 2
// exchanged, 2 all four reversed, 3 rotated right by 8 bits), bits 8 and up
// the block format (0 none, 12 DXT1, 14 DXT3, 15 DXT5).
#include "convert.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(std430, binding = 0) buffer Staging { uint words[]; } staging;

layout(push_constant) uniform Job {
    uint width;
    uint height;
    uint pitch; // guest row pitch in words (linear 32-bit formats)
    uint mode;
} job;

uint input_word(uint word_index)
{
    return staging.words[job.width * job.height + word_index];
}

// A 5- or 6-bit channel widened to 8 bits, rounded down.
uvec3 rgb565(uint c)
{
    return uvec3(((c >> 11) & 31u) * 255u / 31u, ((c >> 5) & 63u) * 255u / 63u, (c & 31u) * 255u / 31u);
}

// Texel t (row-major in the block) of the 4 x 4 block at byte `at`, as ARGB.
uint decode_block(uint format, uint at, uint t)
{
    const uint colour = at + (format == 12u ? 0u : 8u);
    const uint ends = input_word(colour / 4u);
    const uint c0 = ends & 0xFFFFu, c1 = ends >> 16;
    const uint selector = (input_word(colour / 4u + 1u) >> (2u * t)) & 3u;
    const bool four = format != 12u || c0 > c1;
    const uvec3 e0 = rgb565(c0), e1 = rgb565(c1);
    uvec3 rgb;
    uint alpha = 255u;
    if (selector == 0u)
        rgb = e0;
    else if (selector == 1u)
        rgb = e1;
    else if (four)
        rgb = selector == 2u ? (2u * e0 + e1) / 3u : (e0 + 2u * e1) / 3u;
    else if (selector == 2u)
        rgb = (e0 + e1) / 2u;
    else {
        rgb = uvec3(0u);
        alpha = 0u;
    }
    if (format == 14u) {
        const uint byte_value = (input_word((at + t / 2u) / 4u) >> (((at + t / 2u) & 3u) * 8u)) & 0xFFu;
        alpha = ((byte_value >> ((t & 1u) * 4u)) & 15u) * 255u / 15u;
    } else if (format == 15u) {
        const uint lo = input_word(at / 4u), hi = input_word(at / 4u + 1u);
        const uint a0 = lo & 0xFFu, a1 = (lo >> 8) & 0xFFu;
        // The 48-bit index field of bytes 2-7: bits 0-31 and 32-47.
        const uint field_lo = (lo >> 16) | (hi << 16), field_hi = hi >> 16;
        const uint bit = 3u * t;
        uint j;
        if (bit >= 32u)
            j = (field_hi >> (bit - 32u)) & 7u;
        else if (bit > 29u)
            j = ((field_lo >> bit) | (field_hi << (32u - bit))) & 7u;
        else
            j = (field_lo >> bit) & 7u;
        if (j == 0u)
            alpha = a0;
        else if (j == 1u)
            alpha = a1;
        else if (a0 > a1)
            alpha = ((8u - j) * a0 + (j - 1u) * a1) / 7u;
        else if (j <= 5u)
            alpha = ((6u - j) * a0 + (j - 1u) * a1) / 5u;
        else
            alpha = j == 6u ? 0u : 255u;
    }
    return (alpha << 24) | (rgb.r << 16) | (rgb.g << 8) | rgb.b;
}

uint reorder(uint w, uint order)
{
    switch (order) {
    case 1u: return ml_swap_red_blue(w);
    case 2u: return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    case 3u: return (w >> 8) | (w << 24);
    default: return w;
    }
}

void main()
{
    const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
    if (x >= job.width || y >= job.height)
        return;
    const uint format = job.mode >> 8;
    uint argb;
    if (format != 0u) {
        const uint block_bytes = format == 12u ? 8u : 16u;
        const uint blocks_per_row = (job.width + 3u) / 4u;
        const uint at = ((y / 4u) * blocks_per_row + x / 4u) * block_bytes;
        argb = decode_block(format, at, (y & 3u) * 4u + (x & 3u));
    } else {
        const uint at = (job.mode & 1u) != 0u ? ml_morton(x, y, job.width, job.height) : y * job.pitch + x;
        argb = reorder(input_word(at), (job.mode >> 2) & 63u);
        if ((job.mode & 2u) != 0u)
            argb |= 0xFF000000u;
    }
    staging.words[y * job.width + x] = ml_swap_red_blue(argb);
}
