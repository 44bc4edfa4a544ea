// Guest clears on a lavapipe target: whole-aspect clears, channel-masked and
// rectangle clears drawn as quads, the refusals, the coverage predicates and
// the depth clear value of Z16 and Z24S8 surfaces. Every clear is checked on
// the target's own colour, depth and stencil read back afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/vk_fixture.h"
#include "vulkan/vk_clear.h"
#include "vulkan/vk_target.h"

namespace {

// Width and height differ, so a clear that mixed up x and y would show. The 16 by 8 target has 128
// pixels, few enough to compare every one.
const uint32_t W = 16, H = 8;
const uint32_t Z24_PITCH = 0x0120; // zeta format 2, pitch-linear
const uint32_t Z16_PITCH = 0x0110; // zeta format 1, pitch-linear

// One pixel in the byte order of the colour readback: color() fills it from four consecutive
// bytes, red first.
struct rgba {
    uint8_t r, g, b, a;
    bool operator==(const rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// The colour of a packed A8R8G8B8 word.
rgba of_argb(uint32_t c) { return {(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c, (uint8_t)(c >> 24)}; }

// The defaults leave rect_flags at 0, which means no clear rectangle. The value 3 marks both
// halves as written, and 1 marks only the horizontal half, a form the clear refuses.
nv2a_render_state state_of(uint32_t format, uint32_t rect_flags = 0, uint32_t h = 0, uint32_t v = 0)
{
    nv2a_render_state r = {};
    r.surface_format = format;
    r.clear_rect_flags = rect_flags;
    r.clear_rect_h = h;
    r.clear_rect_v = v;
    return r;
}

// A rectangle from (x0, y0) to (x1, y1), last column and row included.
nv2a_render_state rect(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t format = Z24_PITCH)
{
    // Each word holds the first coordinate in its low 16 bits and the last in its high 16. For
    // columns 3 to 9 the horizontal word is 3 | 9 << 16 = 0x00090003.
    return state_of(format, 3, x0 | x1 << 16, y0 | y1 << 16);
}

class VkClear : public VkTest {
protected:
    ml_vk_target *t = nullptr;
    // The second and third values are the surface's width and height. They match the target here,
    // because a surface of another width is refused with -3.
    nv2a_surface_desc s = {0, W, H, W * 4, 4, 1, 1};
    // The clear entry points read the colour back into this buffer, so it holds four bytes per
    // pixel, 512 in all.
    std::vector<uint8_t> dst = std::vector<uint8_t>(W * H * 4);

    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H, &t), 0);
        restart();
    }
    // The known start: colour (10, 20, 30, 40), then depth 0x400000 / 16777215 and stencil 0x77.
    void restart()
    {
        // The four channels differ from each other and from 0 and 255, so a swapped or wrongly
        // masked channel cannot pass for the start colour.
        const float c[4] = {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f};
        ASSERT_EQ(ml_vk_target_clear_read(t, c, dst.data(), dst.size()), 0);
        const nv2a_render_state z24 = state_of(Z24_PITCH);
        // The word carries depth in its upper 24 bits and stencil in its low 8, here 0x40000077.
        // Flags 0x03 select depth and stencil only, so the colour cleared just above survives.
        ASSERT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &z24, 0x03, 0, (0x400000u << 8) | 0x77, dst.data(), dst.size()),
                  0);
        // The cached readback describes the contents from before this reset, so it has to be
        // dropped here.
        again();
    }
    void TearDown() override
    {
        // The target was made from the fixture's device, so it goes before the base class tears
        // that down.
        ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    // The first call after again() reads the whole image and later calls use the cached copy, so a
    // loop over every pixel costs one readback. A clear without again() after it would be compared
    // against old pixels. The check is EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    rgba color(uint32_t x, uint32_t y)
    {
        if (image.empty()) {
            image.resize(W * H * 4);
            EXPECT_EQ(ml_vk_target_read_color(t, image.data(), image.size()), 0);
        }
        const uint8_t *p = &image[(y * W + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    void read_depth()
    {
        // No real depth is -1, so a pixel the readback left unwritten would fail its comparison.
        depth.assign(W * H, -1.0f);
        stencil.assign(W * H, 0);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(t, depth.data(), stencil.data(), W * H), 0);
    }
    // Forget what was read, after a new clear.
    void again()
    {
        image.clear();
        depth.clear();
    }
    std::vector<uint8_t> image;
    std::vector<float> depth;
    std::vector<uint8_t> stencil;
    const rgba start = {10, 20, 30, 40};
    // The division is done in double and rounded to float once. The divisor is 2^24 - 1, so the
    // result is just above 0.25.
    const float start_depth = (float)((double)0x400000 / 16777215.0);
};

} // namespace

// Flags outside 0xF3 and half-written rectangles are refused and change nothing.
TEST_F(VkClear, RefusalsClearNothing)
{
    // Two codes are told apart: -8 for flags or rectangles that cannot be honoured, and -3 for a
    // missing argument or a surface that does not fit the target.
    const nv2a_render_state none = state_of(Z24_PITCH);
    EXPECT_EQ(ml_vk_nv2a_clear_read(t, &s, 0x100, 0xFFFFFFFF, 0, dst.data(), dst.size()), -8);
    EXPECT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &none, 0x1F3, 0xFFFFFFFF, 0, dst.data(), dst.size()), -8);
    // Only the horizontal word, columns 0 to 7, is marked as written. The clear is refused as a
    // whole and does not fall back to the full height.
    const nv2a_render_state half = state_of(Z24_PITCH, 1, 0 | 7 << 16, 0);
    EXPECT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &half, 0xF3, 0xFFFFFFFF, 0, dst.data(), dst.size()), -8);
    // The rectangle itself is well formed, so the refusal must come from the flags: 0x108 sets
    // bits 0x100 and 0x08, both outside 0xF3.
    const nv2a_render_state bad_rect = rect(0, 0, 3, 3);
    EXPECT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &bad_rect, 0x108, 0xFFFFFFFF, 0, dst.data(), dst.size()), -8);
    // Sizes and arguments.
    nv2a_surface_desc other = s;
    other.width = W / 2;
    EXPECT_EQ(ml_vk_nv2a_clear_read(t, &other, 0xF0, 0, 0, dst.data(), dst.size()), -3);
    EXPECT_EQ(ml_vk_nv2a_clear_state_read(t, &other, &none, 0xF0, 0, 0, dst.data(), dst.size()), -3);
    EXPECT_EQ(ml_vk_nv2a_clear_state_read(t, &s, nullptr, 0xF0, 0, 0, dst.data(), dst.size()), -3);
    EXPECT_EQ(ml_vk_nv2a_clear_read(nullptr, &s, 0xF0, 0, 0, dst.data(), dst.size()), -3);
    EXPECT_EQ(ml_vk_nv2a_clear_read(t, nullptr, 0xF0, 0, 0, dst.data(), dst.size()), -3);
    // One look at the end covers all the calls above, since any of them that had cleared something
    // would have disturbed the start values.
    read_depth();
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            ASSERT_EQ(color(x, y), start) << x << "," << y;
            ASSERT_FLOAT_EQ(depth[y * W + x], start_depth);
            ASSERT_EQ(stencil[y * W + x], 0x77);
        }
}

// Clears of the whole surface, by flags and rectangle: what each leaves in
// colour, depth and stencil.
TEST_F(VkClear, WholeSurfaceClears)
{
    // The shift binds before the OR, so ds is 0x800000AB. The colour unpacks to red 255, green 64,
    // blue 32 and alpha 128.
    const uint32_t argb = 0x80FF4020, ds = 0x800000u << 8 | 0xAB;
    const rgba c = of_argb(argb);
    const float d = (float)((double)0x800000 / 16777215.0);
    struct Case {
        const char *what;
        uint32_t flags;
        bool use_state; // through the rectangle-aware entry
        nv2a_render_state state;
        // The three expected values count only for aspects the flags select. The zeros and empty
        // braces in the other rows are fillers that the loop replaces with the start values.
        rgba want;
        float want_depth;
        uint8_t want_stencil;
    } cases[] = {
        {"all, no render state", 0xF3, false, {}, c, d, 0xAB},
        {"all, no rectangle", 0xF3, true, state_of(Z24_PITCH), c, d, 0xAB},
        {"all, rectangle over the surface", 0xF3, true, rect(0, 0, W - 1, H - 1), c, d, 0xAB},
        {"all, rectangle beyond the surface", 0xF3, true, rect(0, 0, W + 40, H + 9), c, d, 0xAB},
        {"colour only", 0xF0, true, state_of(Z24_PITCH), c, 0, 0},
        {"depth only", 0x01, true, state_of(Z24_PITCH), {}, d, 0},
        {"stencil only", 0x02, true, state_of(Z24_PITCH), {}, 0, 0xAB},
        {"red and green", 0x30, false, {}, {c.r, c.g, 30, 40}, 0, 0},
        {"blue and alpha over the surface's rectangle", 0xC0, true, rect(0, 0, W - 1, H - 1), {10, 20, c.b, c.a}, 0, 0},
        {"nothing", 0x00, true, state_of(Z24_PITCH), {}, 0, 0},
    };
    for (const Case &k : cases) {
        again();
        std::fill(dst.begin(), dst.end(), 0xEE);
        const int r = k.use_state ? ml_vk_nv2a_clear_state_read(t, &s, &k.state, k.flags, argb, ds, dst.data(), dst.size())
                                  : ml_vk_nv2a_clear_read(t, &s, k.flags, argb, ds, dst.data(), dst.size());
        ASSERT_EQ(r, 0) << k.what;
        read_depth();
        // Any colour bit makes the row's own colour count. For a partial mask that colour already
        // mixes both sources: flags 0x30 expect the new red and green with the old blue 30 and
        // alpha 40.
        const rgba want = (k.flags & 0xF0) ? k.want : start;
        const float want_depth = (k.flags & 1) ? k.want_depth : start_depth;
        const uint8_t want_stencil = (k.flags & 2) ? k.want_stencil : 0x77;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                ASSERT_EQ(color(x, y), want) << k.what << " at " << x << "," << y;
                ASSERT_FLOAT_EQ(depth[y * W + x], want_depth) << k.what;
                ASSERT_EQ(stencil[y * W + x], want_stencil) << k.what;
            }
        // The next row may clear a single aspect and expects the others at their start values, so
        // the known state has to be restored between rows.
        restart();
    }
}

// Rectangles inside the surface: only their pixels change, in each aspect;
// rows count from the top.
TEST_F(VkClear, RectanglesClearTheirPixelsOnly)
{
    // Red and blue go to 0, green and alpha to 255. With flags 0x90 a start pixel (10, 20, 30, 40)
    // becomes (0, 20, 30, 255).
    const uint32_t argb = 0xFF00FF00, ds = 0x200000u << 8 | 0x5C;
    const float d = (float)((double)0x200000 / 16777215.0);
    struct Case {
        const char *what;
        uint32_t x0, y0, x1, y1, flags;
    } cases[] = {
        {"left half, everything", 0, 0, W / 2 - 1, H - 1, 0xF3},
        {"top half, colour", 0, 0, W - 1, H / 2 - 1, 0xF0},
        {"inner box, depth and stencil", 3, 2, 9, 5, 0x03},
        {"inner box, red and alpha", 3, 2, 9, 5, 0x90},
        {"last column and row", W - 1, H - 1, W + 100, H + 100, 0xF3},
    };
    for (const Case &k : cases) {
        again();
        const nv2a_render_state r = rect(k.x0, k.y0, k.x1, k.y1);
        ASSERT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &r, k.flags, argb, ds, dst.data(), dst.size()), 0) << k.what;
        read_depth();
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                // The rectangle's ends are compared unclamped, which is harmless because x and y
                // stay inside the surface. The last row of the table starts at (15, 7) and runs to
                // (115, 107), so it leaves exactly one pixel inside.
                const bool in = x >= k.x0 && x <= k.x1 && y >= k.y0 && y <= k.y1;
                rgba want = start;
                if (in) {
                    const rgba c = of_argb(argb);
                    // The channel bits run red 0x10, green 0x20, blue 0x40 and alpha 0x80. An
                    // unselected channel keeps its start value even inside the rectangle.
                    if (k.flags & 0x10) want.r = c.r;
                    if (k.flags & 0x20) want.g = c.g;
                    if (k.flags & 0x40) want.b = c.b;
                    if (k.flags & 0x80) want.a = c.a;
                }
                ASSERT_EQ(color(x, y), want) << k.what << " at " << x << "," << y;
                ASSERT_FLOAT_EQ(depth[y * W + x], in && (k.flags & 1) ? d : start_depth) << k.what << " " << x << "," << y;
                ASSERT_EQ(stencil[y * W + x], in && (k.flags & 2) ? 0x5C : 0x77) << k.what << " " << x << "," << y;
            }
        restart();
    }
}

// A rectangle that starts beyond the surface clears nothing but still reads
// the colour back into the destination.
TEST_F(VkClear, EmptyRectangleStillReadsBack)
{
    // The first column is 18 while the surface ends at column 15. The call still succeeds with 0,
    // unlike a half-written rectangle.
    const nv2a_render_state r = rect(W + 2, 0, W + 20, H - 1);
    // No start channel equals 0xEE, so a byte the call did not write back would fail the
    // comparison below.
    std::fill(dst.begin(), dst.end(), 0xEE);
    ASSERT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &r, 0xF3, 0xFFFFFFFF, 0, dst.data(), dst.size()), 0);
    for (uint32_t i = 0; i < W * H; i++)
        ASSERT_EQ((rgba{dst[i * 4], dst[i * 4 + 1], dst[i * 4 + 2], dst[i * 4 + 3]}), start) << "pixel " << i;
    read_depth();
    EXPECT_FLOAT_EQ(depth[0], start_depth);
}

// A Z16 surface clears depth to (value & 0xFFFF) / 65535 with stencil 0, by
// the aspect clear and by the rectangle quad alike; Z24S8 reads bits 8-31 and 0-7.
TEST_F(VkClear, DepthClearValueFollowsTheZetaFormat)
{
    // One word serves both formats with different results. Z16 takes 0x80FF, about 0.504, and
    // Z24S8 takes 0xABCD80, about 0.671, with stencil 0xFF.
    const uint32_t ds = 0xABCD80FF;
    const float z16 = (float)((double)0x80FF / 65535.0), z24 = (float)((double)0xABCD80 / 16777215.0);
    struct Case {
        const char *what;
        nv2a_render_state state;
        uint32_t x1; // last cleared column
        float want;
        // For Z16 the expected 0 differs from the start value 0x77, so the stencil must really be
        // cleared, not just left alone.
        uint8_t want_stencil;
    } cases[] = {
        {"Z16 aspects", state_of(Z16_PITCH), W - 1, z16, 0},
        {"Z16 quad", rect(0, 0, 4, H - 1, Z16_PITCH), 4, z16, 0},
        {"Z24S8 aspects", state_of(Z24_PITCH), W - 1, z24, 0xFF},
        {"Z24S8 quad", rect(0, 0, 4, H - 1, Z24_PITCH), 4, z24, 0xFF},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(ml_vk_nv2a_clear_state_read(t, &s, &k.state, 0x03, 0, ds, dst.data(), dst.size()), 0) << k.what;
        read_depth();
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                const bool in = x <= k.x1;
                ASSERT_FLOAT_EQ(depth[y * W + x], in ? k.want : start_depth) << k.what << " " << x << "," << y;
                ASSERT_EQ(stencil[y * W + x], in ? k.want_stencil : 0x77) << k.what << " " << x << "," << y;
            }
        restart();
    }
    // Neither start value is an expected result, so the calls have to write both outputs.
    float d = -1;
    uint32_t st = 99;
    const nv2a_render_state z16s = state_of(Z16_PITCH);
    ml_vk_nv2a_clear_depth_value(&z16s, 0xFFFFFFFF, &d, &st);
    EXPECT_EQ(d, 1.0f);
    EXPECT_EQ(st, 0u);
    // Without a render state the word is read as Z24S8. Read as Z16 it would give 0xFF12 / 65535,
    // below 1, and stencil 0.
    ml_vk_nv2a_clear_depth_value(nullptr, 0xFFFFFF12, &d, &st);
    EXPECT_EQ(d, 1.0f);
    EXPECT_EQ(st, 0x12u);
}

// The coverage predicates the back end asks before a clear.
TEST(VkClearCoverage, FullPredicates)
{
    // The predicates need only a surface, a render state and flags, so this test uses no fixture
    // and no Vulkan device.
    const nv2a_surface_desc s = {0, 640, 480, 2560, 4, 1, 1};
    const nv2a_surface_desc empty = {0, 0, 480, 2560, 4, 1, 1};
    struct Case {
        const char *what;
        const nv2a_surface_desc *surface;
        nv2a_render_state state;
        bool with_state;
        uint32_t flags;
        // Depth counts as full only with both 0x01 and 0x02 set, and colour only with all four
        // bits of 0xF0. Both also need a rectangle that covers the surface: last row 478 of 480
        // already leaves row 479 out.
        int depth_full, color_full;
    } cases[] = {
        {"no rectangle, everything", &s, state_of(0), true, 0xF3, 1, 1},
        {"no rectangle, colour 0xF0", &s, state_of(0), true, 0xF0, 0, 1},
        {"three channels", &s, state_of(0), true, 0x70, 0, 0},
        {"depth without stencil", &s, state_of(0), true, 0x01, 0, 0},
        {"depth and stencil", &s, state_of(0), true, 0x03, 1, 0},
        {"whole rectangle", &s, rect(0, 0, 639, 479), true, 0xF3, 1, 1},
        {"rectangle past the end", &s, rect(0, 0, 700, 500), true, 0xF3, 1, 1},
        {"left half", &s, rect(0, 0, 319, 479), true, 0xF3, 0, 0},
        {"one row short", &s, rect(0, 0, 639, 478), true, 0xF3, 0, 0},
        {"starting at column 1", &s, rect(1, 0, 639, 479), true, 0xF3, 0, 0},
        {"half-written rectangle", &s, state_of(0, 1, 639 << 16, 479 << 16), true, 0xF3, 0, 0},
        {"foreign flag bit", &s, state_of(0), true, 0x1F3, 0, 0},
        {"no render state", &s, {}, false, 0xF3, 0, 0},
        {"zero width", &empty, state_of(0), true, 0xF3, 0, 0},
        {"no surface", nullptr, state_of(0), true, 0xF3, 0, 0},
    };
    for (const Case &c : cases) {
        // A null render state gives 0 for both, although the clear itself accepts a call without
        // one.
        const nv2a_render_state *r = c.with_state ? &c.state : nullptr;
        EXPECT_EQ(ml_vk_nv2a_clear_depth_full(c.surface, r, c.flags), c.depth_full) << c.what;
        EXPECT_EQ(ml_vk_nv2a_clear_color_full(c.surface, r, c.flags), c.color_full) << c.what;
    }
}
