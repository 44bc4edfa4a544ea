// The guest's swizzled (Morton) order of power-of-two surfaces and textures,
// written out bit by bit as the renderer's documents state it, for tests to
// compare the GPU passes with: with lw = log2 width, lh = log2 height and
// s = min(lw, lh), texel (x, y) lies at index (the low s bits of x spread to
// the even bit positions) OR (the low s bits of y spread to the odd
// positions) OR (((lh < lw) ? x : y) >> s) << 2s.
#pragma once
#include <cstdint>

inline uint32_t morton_log2(uint32_t pow2)
{
    uint32_t l = 0;
    while ((1u << l) < pow2)
        ++l;
    return l;
}

inline uint32_t morton_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    const uint32_t lw = morton_log2(width), lh = morton_log2(height);
    const uint32_t s = lw < lh ? lw : lh;
    uint32_t m = 0;
    for (uint32_t b = 0; b < s; ++b)
        m |= (x >> b & 1u) << (2 * b) | (y >> b & 1u) << (2 * b + 1);
    return m | (((lh < lw) ? x : y) >> s) << (2 * s);
}
