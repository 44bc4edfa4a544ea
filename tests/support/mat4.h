// Row-major 4 x 4 matrices for tests that build transforms.
#pragma once

// out = a x b (out may not alias a or b).
inline void mat4_mul(const float a[16], const float b[16], float out[16])
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 4; ++k)
                s += a[4 * r + k] * b[4 * k + c];
            out[4 * r + c] = s;
        }
}
