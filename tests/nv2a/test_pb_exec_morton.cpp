// Morton (swizzle) masks and the bit scatter against parallel bit deposit
// (the CPU's own instruction where it has one), for every power-of-two size
// up to 4096 x 4096.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "nv2a/nv2a_pb_exec.h"
#include "support/bit_deposit.h"

namespace {

TEST(PbExecMorton, ScatterMatchesBitDeposit)
{
    std::mt19937 r(7);
    for (uint32_t lw = 0; lw <= 12; ++lw)
        for (uint32_t lh = 0; lh <= 12; ++lh) {
            const uint32_t w = 1u << lw, h = 1u << lh;
            uint32_t mx, my;
            nv2a_swizzle_masks(w, h, &mx, &my);
            ASSERT_EQ(lw, (uint32_t)__builtin_popcount(mx)) << w << "x" << h;
            ASSERT_EQ(lh, (uint32_t)__builtin_popcount(my)) << w << "x" << h;
            ASSERT_EQ(0u, mx & my);
            ASSERT_EQ((uint32_t)((1ull << (lw + lh)) - 1), mx | my);
            for (int k = 0; k < 200; ++k) {
                const uint32_t x = r() & (w - 1), y = r() & (h - 1);
                ASSERT_EQ(bit_deposit(x, mx), nv2a_swizzle_scatter(x, mx)) << w << "x" << h << " x " << x;
                ASSERT_EQ(bit_deposit(y, my), nv2a_swizzle_scatter(y, my)) << w << "x" << h << " y " << y;
            }
            // Every bit pattern of a full 32-bit mask too.
            ASSERT_EQ(bit_deposit(0xFFFFFFFFu, mx), nv2a_swizzle_scatter(0xFFFFFFFFu, mx));
        }
    for (int k = 0; k < 100000; ++k) {
        const uint32_t v = r(), mask = r();
        ASSERT_EQ(bit_deposit(v, mask), nv2a_swizzle_scatter(v, mask)) << std::hex << v << " " << mask;
    }
}

TEST(PbExecMorton, IndicesCoverTheSurfaceOnce)
{
    const struct {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {2, 1}, {1, 8}, {4, 4}, {64, 16}, {16, 64}, {128, 32}, {512, 512}};
    for (const auto &s : sizes) {
        uint32_t mx, my;
        nv2a_swizzle_masks(s.w, s.h, &mx, &my);
        std::vector<uint8_t> hit(s.w * s.h, 0);
        for (uint32_t y = 0; y < s.h; ++y)
            for (uint32_t x = 0; x < s.w; ++x) {
                const uint32_t i = nv2a_swizzle_scatter(x, mx) | nv2a_swizzle_scatter(y, my);
                ASSERT_LT(i, s.w * s.h);
                ASSERT_EQ(0, hit[i]++) << s.w << "x" << s.h << " at " << x << "," << y;
            }
        // Pixel (1, 0) is index 1, pixel (0, 1) index 2 whenever both sides exceed 1.
        if (s.w > 1 && s.h > 1) {
            EXPECT_EQ(1u, nv2a_swizzle_scatter(1, mx));
            EXPECT_EQ(2u, nv2a_swizzle_scatter(1, my));
        }
    }
}

} // namespace
