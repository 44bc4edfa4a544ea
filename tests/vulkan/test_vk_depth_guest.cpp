// Guest depth buffers: every 24-bit and 16-bit code through float and back
// against a double-precision oracle, the swizzled (Morton) walk against a bit
// deposit, stores that refuse values outside 0..1 without touching guest
// memory, and the layout checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/bit_deposit.h"
#include "vulkan/vk_depth_guest.h"

namespace {

// Each test builds a surface descriptor and register state with make, uses a byte vector as guest
// memory with the depth buffer at ZETA, and passes both to the load and store functions. A load
// turns guest texels into row-major arrays, and a store takes such arrays back to guest order, so
// most tests load, compare with a value worked out separately, store, and compare bytes. The
// expected results are 0 for success, -3 for bad arguments, sizes or depth values, and -11 for a
// format or layout type the function does not take. No state passes from one test to the next.
constexpr uint32_t Z16 = 1 << 4, Z24S8 = 2 << 4;
// Nonzero because a zeta address of 0 is refused with -3. The bytes below it also reveal a write
// that lands before the buffer.
constexpr uint32_t ZETA = 0x1000;  // guest address of the depth buffer in the test windows

// Builds the layout bits of the surface format: type 2 in bits 8-11, log2 width from bit 16, log2
// height from bit 24. swizzled(10, 9) is 0x090A0200, which the caller ORs with a zeta format.
uint32_t swizzled(uint32_t log_w, uint32_t log_h) { return 2u << 8 | log_w << 16 | log_h << 24; }

struct depth_surface {
    nv2a_surface_desc surface;
    nv2a_render_state state;
};

// Clears the whole struct first, so fields not set here are zero. bytes_per_pixel stays 4 even for
// Z16, whose tests still expect two-byte texels. The default pitch of 0 suits swizzled surfaces,
// which are accepted without one.
depth_surface make(uint32_t w, uint32_t h, uint32_t format, uint32_t pitch = 0)
{
    depth_surface d;
    memset(&d, 0, sizeof d);
    d.surface.width = w;
    d.surface.height = h;
    d.surface.bytes_per_pixel = 4;
    d.state.surface_format = format;
    d.state.zeta_pitch = pitch;
    d.state.zeta_addr = ZETA;
    return d;
}

// Copies the bytes out, so the offset need not be aligned. There is no bounds check: offset + 4
// must lie within mem.
uint32_t word_at(const std::vector<uint8_t> &mem, uint64_t offset)
{
    uint32_t w;
    memcpy(&w, &mem[offset], 4);
    return w;
}

// The Morton index of (x, y) from a bit deposit: the low s bits of x to the
// even bits, of y to the odd bits, the longer axis's rest above 2s.
uint64_t morton_oracle(uint32_t x, uint32_t y, uint32_t log_w, uint32_t log_h)
{
    // For (600, 10) with logs 10 and 9, s is 9. The low part of x is 88, which spreads to 4416, y
    // spreads to 136, and the rest, 600 >> 9 = 1, adds 1 << 18. The sum is 266696. With s = 0 both
    // deposits vanish and the index is just the longer axis.
    const uint32_t s = log_w < log_h ? log_w : log_h;
    const uint32_t low = (1u << s) - 1;
    // A square surface takes the y branch, which is harmless: an in-range y has no bits left above
    // s. The 64-bit type keeps the later shift by 2s from overflowing.
    const uint64_t rest = (log_h < log_w ? x : y) >> s;
    return bit_deposit(x & low, 0x55555555u) | bit_deposit(y & low, 0xAAAAAAAAu) | rest << (2 * s);
}

TEST(vk_depth_guest, every_24_bit_code_loads_just_above_its_value_and_stores_back_exactly)
{
    // 4096 x 4096 texels hold the codes 0 .. 2^24 - 1, stencil = the code's low byte.
    const uint32_t w = 4096, h = 4096, n = w * h;
    depth_surface d = make(w, h, Z24S8, w * 4);
    std::vector<uint8_t> mem(ZETA + (uint64_t)n * 4);
    for (uint32_t i = 0; i < n; ++i) {
        // Code in the upper 24 bits, stencil below. Seven is odd, so any 256 consecutive codes use
        // each stencil value once; code 3 gives 0x00000315.
        const uint32_t word = i << 8 | (i * 7 & 0xFF);
        memcpy(&mem[ZETA + (uint64_t)i * 4], &word, 4);
    }
    std::vector<float> depth(n);
    std::vector<uint8_t> stencil(n);
    ASSERT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, mem.data(), mem.size(), depth.data(), stencil.data()), 0);
    // Failures are counted and only the first is kept, so a broken rule gives one message instead
    // of up to 16 million.
    uint32_t bad = 0, first_bad = 0;
    for (uint32_t code = 0; code < n; ++code) {
        // A code below 2^24 converts to float exactly and the division by a power of two is exact
        // too, so the expected value is one float step up. 0x800000 gives 0.5 + 2^-24, and
        // 0xFFFFFF gives exactly 1.0.
        const float f = depth[code];
        // The rule: the float just above code / 2^24 (0 for code 0).
        const float expected = code == 0 ? 0.0f : std::nextafter((float)code / 16777216.0f, 2.0f);
        // The oracle: the code's value d / 16,777,215 in double, close enough
        // that rounding f back to 24 bits gives the code.
        const double value = code / 16777215.0;
        // Three separate demands on the float: the exact rule, less than half a code step from the
        // true value, and rounding to nearest back to the same code. The stencil must match as
        // well.
        const bool ok = f == expected && fabs(f - value) < 0.5 / 16777215.0 &&
                        floor((double)f * 16777215.0 + 0.5) == code && stencil[code] == (code * 7 & 0xFF);
        if (!ok && bad++ == 0)
            first_bad = code;
    }
    ASSERT_EQ(bad, 0u) << "first wrong code " << first_bad << ": " << depth[first_bad];

    // None of the source words is 0xEEEEEEEE, so a texel the store skips shows up in the
    // comparison.
    std::vector<uint8_t> back(mem.size(), 0xEE);
    ASSERT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, back.data(), back.size(), depth.data(), stencil.data()),
              0);
    // Starts at ZETA because the bytes below it differ on purpose: zero in mem, 0xEE in back.
    EXPECT_TRUE(memcmp(back.data() + ZETA, mem.data() + ZETA, (size_t)n * 4) == 0);
}

TEST(vk_depth_guest, every_16_bit_code_round_trips_and_z16_has_no_stencil)
{
    const uint32_t w = 256, h = 256, n = w * h;
    depth_surface d = make(w, h, Z16, w * 2);
    std::vector<uint8_t> mem(ZETA + n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t code = (uint16_t)i;
        memcpy(&mem[ZETA + i * 2], &code, 2);
    }
    std::vector<float> depth(n);
    // Prefilled with a nonzero byte, so the zeros checked below must have been written by the
    // load.
    std::vector<uint8_t> stencil(n, 0x5A);
    ASSERT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, mem.data(), mem.size(), depth.data(), stencil.data()), 0);
    for (uint32_t code = 0; code < n; ++code) {
        // Exact equality: the quotient is formed in double and rounded once to float.
        ASSERT_EQ(depth[code], (float)(code / 65535.0)) << code;
        ASSERT_EQ(stencil[code], 0) << code;
    }
    std::vector<uint8_t> back(mem.size(), 0xEE);
    std::vector<uint8_t> other_stencil(n, 0xFF);  // ignored for Z16
    ASSERT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, back.data(), back.size(), depth.data(),
                                      other_stencil.data()),
              0);
    EXPECT_TRUE(memcmp(back.data() + ZETA, mem.data() + ZETA, n * 2) == 0);
    // The stencil array is required all the same.
    EXPECT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, back.data(), back.size(), depth.data(), nullptr), -3);
    EXPECT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, mem.data(), mem.size(), depth.data(), nullptr), -3);
}

TEST(vk_depth_guest, code_and_value_examples)
{
    EXPECT_EQ(ml_vk_depth24_to_float(0x800000), 0.5f + 0x1p-24f);
    EXPECT_EQ(ml_vk_float_to_depth24(0.5f + 0x1p-24f), 0x800000u);
    EXPECT_EQ(ml_vk_float_to_depth24(1.0f), 0xFFFFFFu);
    // 0.5 x 16777215 is 8388607.5, halfway between two codes, and the upper one is expected. The
    // float one step higher, tested above, gives the same code, so storing is not one-to-one over
    // floats.
    EXPECT_EQ(ml_vk_float_to_depth24(0.5f), 0x800000u);
    EXPECT_EQ(ml_vk_depth24_to_float(0), 0.0f);
    EXPECT_EQ(ml_vk_float_to_depth16(1.0f), 0xFFFFu);

    // Through a one-texel store: 1.0 -> 0xFFFFFF, 0.5 -> 0x800000, stencil in the low byte.
    depth_surface d = make(2, 1, Z24S8, 8);
    std::vector<uint8_t> mem(ZETA + 8);
    const float depth[2] = {1.0f, 0.5f};
    const uint8_t stencil[2] = {0x12, 0xFE};
    ASSERT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, mem.data(), mem.size(), depth, stencil), 0);
    EXPECT_EQ(word_at(mem, ZETA), 0xFFFFFF12u);
    EXPECT_EQ(word_at(mem, ZETA + 4), 0x800000FEu);
}

TEST(vk_depth_guest, swizzled_surfaces_follow_the_morton_order)
{
    // The first two rows carry indices known independently, which check the oracle itself. In the
    // 8 x 8 case x = 3 spreads to 1 + 4 and y = 5 to 2 + 32, giving 39.
    const struct {
        uint32_t w, h, log_w, log_h;
        uint32_t x, y;
        uint64_t word;  // known index of (x, y); 0 = only the oracle
        uint64_t span;  // bytes; 0 = not checked
    } cases[] = {
        {640, 480, 10, 9, 600, 10, 266696, 1761280},
        {8, 8, 3, 3, 3, 5, 39, 256},
        {4, 16, 2, 4, 3, 13, 0, 0},    // taller than wide
        {16, 2, 4, 1, 15, 1, 0, 0},    // much wider than tall
        {5, 3, 3, 2, 4, 2, 0, 0},      // smaller than its power-of-two box
        {1, 32, 0, 5, 0, 31, 31, 128}, // one column
    };
    for (const auto &c : cases) {
        depth_surface d = make(c.w, c.h, Z24S8 | swizzled(c.log_w, c.log_h));
        uint64_t last = 0;
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                last = std::max(last, morton_oracle(x, y, c.log_w, c.log_h));
        // The span ends at the highest texel in use, not at the end of the power-of-two box. For
        // 640 x 480 the last index is 262144 + 5461 + 172714 = 440319, so 1761280 bytes are enough
        // where the 1024 x 512 box would take 2 MiB.
        const uint64_t span = (last + 1) * 4;
        if (c.span) {
            EXPECT_EQ(span, c.span) << c.w << "x" << c.h;
        }
        if (c.word) {
            EXPECT_EQ(morton_oracle(c.x, c.y, c.log_w, c.log_h), c.word);
        }
        // Guest word i holds i: a load shows each texel's Morton index.
        std::vector<uint8_t> mem(ZETA + span);
        for (uint64_t i = 0; i < span / 4; ++i) {
            const uint32_t v = (uint32_t)i;
            memcpy(&mem[ZETA + i * 4], &v, 4);
        }
        std::vector<uint32_t> words(c.w * c.h);
        // The packed load returns guest words unconverted in row-major order, so the value found
        // at (x, y) is the index it was read from.
        ASSERT_EQ(ml_vk_guest_z24s8_load(&d.surface, &d.state, mem.data(), mem.size(), words.data()), 0);
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                ASSERT_EQ(words[y * c.w + x], morton_oracle(x, y, c.log_w, c.log_h)) << x << "," << y;
        // The window must hold the whole span, not a byte less.
        EXPECT_EQ(ml_vk_guest_z24s8_load(&d.surface, &d.state, mem.data(), mem.size() - 1, words.data()), -3);
    }
}

TEST(vk_depth_guest, random_buffers_round_trip_in_every_layout)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(230);
    // Covers tight rows, rows with a gap, layout type 1, and swizzled surfaces both filling and
    // not filling their box.
    const struct {
        uint32_t w, h, format, pitch;
    } cases[] = {
        {640, 480, Z24S8, 640 * 4},      {640, 480, Z24S8, 700 * 4}, {640, 480, Z24S8 | swizzled(10, 9), 0},
        {64, 256, Z24S8 | swizzled(6, 8), 0}, {640, 480, Z16, 640 * 2},  {320, 240, Z16 | swizzled(9, 8), 0},
        {33, 17, Z16 | 1u << 8, 80},     {33, 17, Z24S8 | 1u << 8, 200},
    };
    for (const auto &c : cases) {
        depth_surface d = make(c.w, c.h, c.format, c.pitch);
        const uint32_t bpt = (c.format & 0xF0) == Z16 ? 2 : 4;
        // Pitch formats have zero in both log fields, so this is 1 for them. Logs 10 and 9 give
        // 524288 texels.
        const size_t box = (size_t)1 << ((c.format >> 16 & 0xF) + (c.format >> 24 & 0xF));  // swizzled extent
        // Adds the needs of both kinds of layout instead of choosing one, so the window is large
        // enough for any case, with spare bytes at the end.
        std::vector<uint8_t> mem(ZETA + box * 4 + (size_t)c.w * c.h * 4 + (size_t)c.pitch * c.h + 64);
        for (auto &b : mem)
            b = (uint8_t)rng();
        const std::vector<uint8_t> before = mem;
        const size_t n = (size_t)c.w * c.h;
        std::vector<float> depth(n);
        std::vector<uint8_t> stencil(n);
        ASSERT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, mem.data(), mem.size(), depth.data(), stencil.data()),
                  0);
        ASSERT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, mem.data(), mem.size(), depth.data(), stencil.data()),
                  0);
        // Compares the whole window, so it proves the round trip and also that row gaps, unused
        // swizzled texels and the bytes around the buffer kept their random contents.
        EXPECT_TRUE(mem == before) << c.w << "x" << c.h << " format " << std::hex << c.format;
        if (bpt == 4) {
            std::vector<uint32_t> words(n);
            ASSERT_EQ(ml_vk_guest_z24s8_load(&d.surface, &d.state, mem.data(), mem.size(), words.data()), 0);
            for (size_t i = 0; i < n; ++i) {
                // Ties the two interfaces together: the float path, rounded back, must give the
                // code that the packed path reads directly.
                ASSERT_EQ(words[i] >> 8, ml_vk_float_to_depth24(depth[i])) << i;
                ASSERT_EQ(words[i] & 0xFF, stencil[i]) << i;
            }
            ASSERT_EQ(ml_vk_guest_z24s8_store(&d.surface, &d.state, mem.data(), mem.size(), words.data()), 0);
            EXPECT_TRUE(mem == before);
        }
    }
}

TEST(vk_depth_guest, packed_store_leaves_the_bytes_past_each_row_alone)
{
    depth_surface d = make(3, 2, Z24S8, 16);  // 12 bytes of texels, 4 of gap per row
    std::vector<uint8_t> mem(ZETA + 32, 0xAB);
    const uint32_t words[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ml_vk_guest_z24s8_store(&d.surface, &d.state, mem.data(), mem.size(), words), 0);
    // Texel 2 of the first row sits at offset 8, its gap at 12, and the second row starts at the
    // pitch, 16.
    EXPECT_EQ(word_at(mem, ZETA + 8), 3u);
    EXPECT_EQ(word_at(mem, ZETA + 12), 0xABABABABu);
    EXPECT_EQ(word_at(mem, ZETA + 16), 4u);
    EXPECT_EQ(word_at(mem, ZETA + 28), 0xABABABABu);
}

TEST(vk_depth_guest, a_store_with_any_value_outside_0_to_1_writes_nothing)
{
    // 1.0000001f is the first float above 1. NAN compares false with everything, so a range check
    // written as "below 0 or above 1" would let it through.
    for (const float wrong : {1.0000001f, -0.0001f, NAN, INFINITY, -INFINITY, 2.0f})
        for (const uint32_t format : {Z24S8, Z16, Z24S8 | swizzled(3, 3)}) {
            depth_surface d = make(8, 8, format, 32);
            std::vector<uint8_t> mem(ZETA + 256 + 32, 0x77);
            // The other 63 values are valid, so only the one replaced below can cause the refusal.
            // A store that checked values while writing would already have changed memory by then.
            std::vector<float> depth(64, 0.25f);
            std::vector<uint8_t> stencil(64, 1);
            depth[63] = wrong;  // the very last value
            ASSERT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, mem.data(), mem.size(), depth.data(),
                                              stencil.data()),
                      -3)
                << wrong;
            EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0x77; })) << wrong;
        }
    // -0.0 is not negative: it stores code 0.
    depth_surface d = make(1, 1, Z24S8, 4);
    std::vector<uint8_t> mem(ZETA + 4, 0x77);
    // Minus zero compares equal to zero and so passes the range check. The word becomes code 0
    // with stencil 9.
    const float minus_zero = -0.0f;
    const uint8_t s = 9;
    EXPECT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, mem.data(), mem.size(), &minus_zero, &s), 0);
    EXPECT_EQ(word_at(mem, ZETA), 9u);
}

TEST(vk_depth_guest, layout_checks_refuse_before_touching_anything)
{
    const uint32_t ok_format = Z24S8;
    // The 16 x 16 buffer takes 1024 bytes. Two rows guard against 32-bit wraparound: 0xFFFFFFF0 +
    // 1024 would wrap to 0x3F0, and 15 rows of the huge pitch plus the last row and ZETA would
    // wrap to 0x1031, both inside the window.
    const struct {
        const char *what;
        uint32_t w, h, format, pitch, zeta;
        uint64_t length;  // 0: just enough for a 16 x 16 Z24S8 buffer at the zeta address
        int expected;
    } cases[] = {
        {"fits", 16, 16, ok_format, 64, ZETA, 0, 0},
        {"zeta address 0", 16, 16, ok_format, 64, 0, 0, -3},
        {"width 0", 0, 16, ok_format, 64, ZETA, 0, -3},
        {"height 0", 16, 0, ok_format, 64, ZETA, 0, -3},
        {"pitch below the row", 16, 16, ok_format, 63, ZETA, 0, -3},
        {"one byte past the window", 16, 16, ok_format, 64, ZETA, ZETA + 1023, -3},
        {"zeta address past the window", 16, 16, ok_format, 64, 0x100000, ZETA + 1024, -3},
        {"zeta address near 4 GiB", 16, 16, ok_format, 64, 0xFFFFFFF0u, 0x100000000ull, -3},
        {"huge pitch", 16, 16, ok_format, 0xFFFFFFFFu, ZETA, ZETA + 1024, -3},
        {"swizzled, width above 2^log2 width", 17, 16, Z24S8 | swizzled(4, 4), 0, ZETA, 0, -3},
        {"swizzled, height above 2^log2 height", 16, 17, Z24S8 | swizzled(4, 4), 0, ZETA, 1 << 20, -3},
        {"swizzled, bits 20-23 set", 16, 16, Z24S8 | swizzled(4, 4) | 1u << 20, 0, ZETA, 0, -3},
        {"swizzled, bits 28-31 set", 16, 16, Z24S8 | swizzled(4, 4) | 1u << 28, 0, ZETA, 0, -3},
        {"swizzled 16 x 16", 16, 16, Z24S8 | swizzled(4, 4), 0, ZETA, 0, 0},
        {"layout type 1 is pitch", 16, 16, Z24S8 | 1u << 8, 64, ZETA, 0, 0},
        {"layout type 3", 16, 16, Z24S8 | 3u << 8, 64, ZETA, 0, -11},
        {"layout type 15", 16, 16, Z24S8 | 15u << 8, 64, ZETA, 0, -11},
        {"zeta format 0", 16, 16, 0, 64, ZETA, 0, -11},
        {"zeta format 3", 16, 16, 3u << 4, 64, ZETA, 0, -11},
    };
    for (const auto &c : cases) {
        depth_surface d = make(c.w, c.h, c.format, c.pitch);
        d.state.zeta_addr = c.zeta;
        const uint64_t length = c.length ? c.length : ZETA + 16 * 16 * 4;
        // Capped at 1 MiB so that the case claiming a 4 GiB window does not allocate it.
        std::vector<uint8_t> mem(std::min<uint64_t>(length, 1 << 20), 0x33);
        const std::vector<uint8_t> before = mem;
        // Sized for the cases that are 17 texels wide or high, and filled with 7 so that any
        // output written by a refused load is visible.
        std::vector<float> depth(17 * 17, 7.0f);
        std::vector<uint8_t> stencil(17 * 17, 7);
        std::vector<uint32_t> words(17 * 17, 7);
        // The window may claim more than the vector holds only where the check must refuse first.
        EXPECT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, mem.data(), length, depth.data(), stencil.data()),
                  c.expected)
            << c.what;
        EXPECT_EQ(ml_vk_guest_z24s8_load(&d.surface, &d.state, mem.data(), length, words.data()), c.expected)
            << c.what;
        if (c.expected != 0) {
            EXPECT_TRUE(std::all_of(depth.begin(), depth.end(), [](float f) { return f == 7.0f; })) << c.what;
            EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == 7; })) << c.what;
            // 7.0 is itself outside 0..1 and would be refused for that alone. With 0.5 the store
            // can only fail on the layout.
            std::fill(depth.begin(), depth.end(), 0.5f);
            EXPECT_EQ(ml_vk_guest_depth_store(&d.surface, &d.state, mem.data(), length, depth.data(), stencil.data()),
                      c.expected)
                << c.what;
            EXPECT_EQ(ml_vk_guest_z24s8_store(&d.surface, &d.state, mem.data(), length, words.data()), c.expected)
                << c.what;
            EXPECT_TRUE(mem == before) << c.what;
        }
    }

    // Missing pointers, and the packed functions on a Z16 surface.
    depth_surface d = make(4, 4, Z24S8, 16);
    // Exactly large enough for 4 x 4 texels at pitch 16, so the missing pointer is the only reason
    // for each refusal.
    std::vector<uint8_t> mem(ZETA + 64);
    float depth[16];
    uint8_t stencil[16];
    uint32_t words[16];
    EXPECT_EQ(ml_vk_guest_depth_load(nullptr, &d.state, mem.data(), mem.size(), depth, stencil), -3);
    EXPECT_EQ(ml_vk_guest_depth_load(&d.surface, nullptr, mem.data(), mem.size(), depth, stencil), -3);
    EXPECT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, nullptr, mem.size(), depth, stencil), -3);
    EXPECT_EQ(ml_vk_guest_depth_load(&d.surface, &d.state, mem.data(), mem.size(), nullptr, stencil), -3);
    EXPECT_EQ(ml_vk_guest_z24s8_load(&d.surface, &d.state, mem.data(), mem.size(), nullptr), -3);
    EXPECT_EQ(ml_vk_guest_z24s8_store(&d.surface, &d.state, mem.data(), mem.size(), nullptr), -3);
    // Pitch and window also suffice for Z16, so -11 comes from the format: the packed functions
    // take only Z24S8.
    d.state.surface_format = Z16;
    EXPECT_EQ(ml_vk_guest_z24s8_load(&d.surface, &d.state, mem.data(), mem.size(), words), -11);
    EXPECT_EQ(ml_vk_guest_z24s8_store(&d.surface, &d.state, mem.data(), mem.size(), words), -11);
}

} // namespace
