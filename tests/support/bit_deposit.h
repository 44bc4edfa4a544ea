// Parallel bit deposit, the oracle of the Morton (swizzle) tests: the CPU's
// own PDEP instruction where it has one, else a plain deposit of value's low
// bits into mask's set bits, lowest first, one mask bit at a time.
#pragma once
#include <cstdint>
#include <immintrin.h>

__attribute__((target("bmi2"))) inline uint32_t bit_deposit_pdep(uint32_t value, uint32_t mask)
{
    return _pdep_u32(value, mask);
}

inline uint32_t bit_deposit(uint32_t value, uint32_t mask)
{
    static const bool has_pdep = __builtin_cpu_supports("bmi2");
    if (has_pdep)
        return bit_deposit_pdep(value, mask);
    uint32_t out = 0, next = 0;  // next: the value bit the next mask bit takes
    for (uint32_t bit = 0; bit < 32; ++bit)
        if (mask >> bit & 1)
            out |= (value >> next++ & 1) << bit;
    return out;
}
