// The x87 single-precision rounding of translated code against the real x87
// unit: each value is multiplied by 1 with the precision control set to 24
// bits and stored as an f64, which is what the guest's arithmetic does.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

#include "guest/recomp.h"

static uint64_t bits_of(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static double from_bits(uint64_t b)
{
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

// fld x; fld1; fmulp; fstp with precision control 00 (24 bits), all
// exceptions masked.
static double x87_round24(double x)
{
    uint16_t saved, pc24;
    double r;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    pc24 = (uint16_t)((saved & ~0x0300) | 0x003F);
    __asm__ volatile("fldcw %1\n\t"
                     "fldl %2\n\t"
                     "fld1\n\t"
                     "fmulp\n\t"
                     "fstpl %0\n\t"
                     "fnclex\n\t"
                     "fldcw %3"
                     : "=m"(r)
                     : "m"(pc24), "m"(x), "m"(saved)
                     : "st");
    return r;
}

static void expect_same(double x)
{
    const uint64_t want = bits_of(x87_round24(x));
    const uint64_t got = bits_of(recomp_fp_round24(x));
    ASSERT_EQ(got, want) << std::hexfloat << "x = " << x << " (0x" << std::hex << bits_of(x) << ")";
}

TEST(RecompRound24, KnownValues)
{
    EXPECT_EQ(recomp_fp_round24(1.0 + std::ldexp(1.0, -24)), 1.0);                              // tie, to even
    EXPECT_EQ(recomp_fp_round24(1.0 + 3 * std::ldexp(1.0, -24)), 1.0 + std::ldexp(1.0, -22));   // tie, up to even
    EXPECT_EQ(recomp_fp_round24(std::ldexp(1.0, -140)), std::ldexp(1.0, -140));                // no flush to zero
    EXPECT_EQ(bits_of(recomp_fp_round24(-0.0)), bits_of(-0.0));
    EXPECT_EQ(recomp_fp_round24(DBL_MAX), INFINITY);  // the carry runs into the exponent
}

TEST(RecompRound24, TiesMatchTheX87Unit)
{
    for (int e = -1074; e <= 1023; e += 7) {
        for (uint64_t m : {0ull, 1ull, 2ull, 3ull, 0x7FFFFFull, 0xFFFFFEull, 0xFFFFFFull}) {
            // 24 significant bits, then exactly half an ulp, just below and just above.
            const uint64_t base = (1ull << 52) | (m << 29);
            for (uint64_t low : {0x10000000ull, 0x0FFFFFFFull, 0x10000001ull, 0x1FFFFFFFull, 1ull}) {
                const double x = std::ldexp((double)(base | low), e - 52);
                expect_same(x);
                expect_same(-x);
            }
        }
    }
}

TEST(RecompRound24, SubnormalsInfinitiesAndNaNsMatchTheX87Unit)
{
    const uint64_t specials[] = {
        0x0000000000000001ull, 0x0000000000000003ull, 0x000FFFFFFFFFFFFFull, 0x0008000000000000ull,
        0x0000000010000000ull, 0x0000000030000000ull, 0x0000000020000001ull, 0x000FFFFFF0000000ull,
        0x000FFFFFF8000000ull, 0x0000123456789ABCull, 0x7FF0000000000000ull, 0x7FF8000000000000ull,
        0x7FF8000000000123ull, 0x7FF0000000000001ull, 0x7FF4000000000000ull, 0x7FFFFFFFFFFFFFFFull,
        0x0000000000000000ull, 0x0010000000000000ull, 0x7FEFFFFFFFFFFFFFull, 0x7FEFFFFFEFFFFFFFull,
        0x380FFFFFF0000000ull, 0x3810000000000000ull, 0x47EFFFFFE0000000ull, 0x47EFFFFFF0000000ull,
    };
    for (uint64_t b : specials) {
        expect_same(from_bits(b));
        expect_same(from_bits(b | 0x8000000000000000ull));
    }
    // Every subnormal with few significant bits at the rounding point.
    for (int shift = 0; shift < 52; ++shift)
        for (uint64_t m : {1ull, 3ull, 0x1FFFFFFull, 0x1000001ull, 0x1800000ull, 0x2800000ull})
            expect_same(from_bits((m << shift) & 0x000FFFFFFFFFFFFFull));
}

TEST(RecompRound24, AMillionRandomValuesMatchTheX87Unit)
{
    std::mt19937_64 rng(0x5EED24);
    for (int i = 0; i < 1000000; ++i) {
        uint64_t b = rng();
        switch (i & 3) {
        case 1:  // exponents near 0 (the common case in game arithmetic)
            b = (b & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(0x3C0 + (rng() % 0x80)) << 52);
            break;
        case 2:  // subnormals
            b &= 0x800FFFFFFFFFFFFFull;
            break;
        case 3:  // low bits on and near the tie
            b = (b & ~0x1FFFFFFFull) | (0x10000000ull + (rng() % 5) - 2);
            break;
        }
        const double x = from_bits(b);
        const uint64_t want = bits_of(x87_round24(x));
        const uint64_t got = bits_of(recomp_fp_round24(x));
        if (got != want) {
            ADD_FAILURE() << std::hex << "x 0x" << b << ": got 0x" << got << ", the x87 unit gives 0x" << want;
            return;
        }
    }
}

TEST(RecompX87Compare, ConditionCodesAndLastCompare)
{
    struct {
        double a, b;
        uint16_t code;
        int32_t last;
    } cases[] = {
        {1.0, 2.0, RECOMP_X87_CMP_LESS, -1},        {2.0, 1.0, RECOMP_X87_CMP_GREATER, 1},
        {1.0, 1.0, RECOMP_X87_CMP_EQUAL, 0},        {0.0, -0.0, RECOMP_X87_CMP_EQUAL, 0},
        {NAN, 1.0, RECOMP_X87_CMP_UNORDERED, 2},    {1.0, NAN, RECOMP_X87_CMP_UNORDERED, 2},
        {-INFINITY, 0.0, RECOMP_X87_CMP_LESS, -1},
    };
    for (const auto &c : cases) {
        g_regs.x87_sw = 0x3800 | 0x4500 | 0x0200;  // top bits and C1 stay; C3, C2, C0 are replaced
        recomp_x87_compare(c.a, c.b);
        EXPECT_EQ(g_regs.x87_sw & 0x4500, c.code) << c.a << " vs " << c.b;
        EXPECT_EQ(g_regs.x87_sw & ~0x4500, 0x3A00);
        EXPECT_EQ(g_regs.x87_last_cmp, c.last);
    }
}

TEST(RecompRegs, EveryThreadStartsFromTheTemplate)
{
    g_regs.eax = 7;
    guest_regs seen{};
    std::thread([&seen] { seen = g_regs; }).join();
    EXPECT_EQ(seen.fs_base, 0x4000u);
    EXPECT_EQ(seen.eflags, 0x202u);
    EXPECT_EQ(seen.mxcsr, 0x1F80u);
    EXPECT_EQ(seen.x87_cw, 0x037F);
    EXPECT_EQ(seen.x87_sw, 0x4000);
    EXPECT_EQ(seen.eax, 0u);
    EXPECT_EQ(seen.esp, 0u);
    EXPECT_EQ(seen.x87_last_cmp, 0);
}
