// The guest's two pixel rules that every shader moving pixels between the GPU
// and guest memory shares: depth as a 24-bit code and back, and the swizzled
// (Morton) order of power-of-two surfaces and textures.
#ifndef ML_CONVERT_GLSL
#define ML_CONVERT_GLSL

#include "depth_code.glsl"

// The code of a depth read from an image: values outside 0..1 (and NaN) are
// taken as the nearest end, so the code always fits in 24 bits.
uint ml_depth_code(float z)
{
    return ml_depth_pack(z > 0.0 ? min(z, 1.0) : 0.0);
}

// The low 16 bits of v spread to the even bit positions.
uint ml_spread_bits(uint v)
{
    v &= 0xFFFFu;
    v = (v | (v << 8)) & 0x00FF00FFu;
    v = (v | (v << 4)) & 0x0F0F0F0Fu;
    v = (v | (v << 2)) & 0x33333333u;
    return (v | (v << 1)) & 0x55555555u;
}

// Index of texel (x, y) of a width x height image (both powers of two) in the
// guest's swizzled order: with s = log2(min(width, height)), the low s bits of
// x go to the even bits and those of y to the odd bits; the rest of the longer
// axis' coordinate follows above bit 2s.
uint ml_morton(uint x, uint y, uint width, uint height)
{
    const uint lw = uint(findMSB(width)), lh = uint(findMSB(height));
    const uint s = min(lw, lh);
    const uint mask = (1u << s) - 1u;
    const uint low = ml_spread_bits(x & mask) | (ml_spread_bits(y & mask) << 1);
    if (s >= 16u)
        return low;
    return low | ((((lh < lw) ? x : y) >> s) << (2u * s));
}

// The Morton index of the texel at row-major index i of a width x height image.
uint ml_morton_of(uint i, uint width, uint height)
{
    return ml_morton(i & (width - 1u), i >> uint(findMSB(width)), width, height);
}

// RGBA and BGRA byte orders are each other's image under the exchange of bytes
// 0 and 2.
uint ml_swap_red_blue(uint w)
{
    return (w & 0xFF00FF00u) | ((w & 0xFFu) << 16) | ((w >> 16) & 0xFFu);
}

#endif
