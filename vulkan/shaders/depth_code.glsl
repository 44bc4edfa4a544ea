// Depth as the guest's 24-bit code and back: the one rounding of every module
// that puts a 32-bit float depth on the grid of values a 24-bit depth buffer
// can hold. Code to float is exact (a value made from a code gives that code
// back), so the round trip ml_depth_unpack(ml_depth_pack(z)) is idempotent and
// keeps 0.0 and 1.0.
#ifndef ML_DEPTH_CODE_GLSL
#define ML_DEPTH_CODE_GLSL

// z in 0..1 to its code: z x 2^24 in single precision, never fused.
uint ml_depth_pack(float z)
{
    precise float scaled = z * 16777216.0;
    const uint q = uint(scaled);
    if (z > 0.5)
        return q - 1u;
    return (scaled - float(q) > 0.5) ? q + 1u : q;
}

// A code to its depth: 0 for code 0, else the float just above code / 2^24.
float ml_depth_unpack(uint q)
{
    if (q == 0u)
        return 0.0;
    return uintBitsToFloat(floatBitsToUint(float(q) * (1.0 / 16777216.0)) + 1u);
}

float ml_depth_round(float z) { return ml_depth_unpack(ml_depth_pack(z)); }

#endif
