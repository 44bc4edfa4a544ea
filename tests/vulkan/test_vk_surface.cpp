// The back end's guest surfaces on lavapipe: the table's find, grow, resize,
// retire-on-overlap and least-recently-used cases on tiny surfaces, guest
// data left out instead of ending the process, the colour kept in guest
// memory around a clear, and the strict depth path, whose target depth must
// be the CPU conversion of the guest depth buffer and whose write-back must
// give the guest bytes back unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/morton_order.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_clear.h"
#include "vulkan/vk_color_io.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_surface.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture.h"
#include "vulkan/vk_texture_cache.h"

namespace {

// One mebibyte, so valid guest addresses run from 0 to 0xFFFFF. Addresses used by the tests have
// to stay below that, except in the cases that must be refused for leaving the window.
const uint64_t GUEST_BYTES = 1u << 20;
// The second hex digit is the layout, 1 for rows with a pitch, and the third is the zeta format: 2
// for 24-bit depth with stencil, 1 for 16-bit depth.
const uint32_t LINEAR_Z24 = 0x0120, LINEAR_Z16 = 0x0110;

// Builds a surface format word for layout 2, swizzled, which carries its own size as exponents.
// For 16 x 8 with zeta format 2 this gives 0x200 | 0x20 | 4 << 16 | 3 << 24 = 0x03040220. The
// sizes passed in are powers of two, since an exponent cannot express others.
uint32_t swizzled_format(uint32_t w, uint32_t h, uint32_t zeta_format)
{
    return 0x200u | zeta_format << 4 | morton_log2(w) << 16 | morton_log2(h) << 24;
}

// Zeroes everything that is not passed, so a test starts without a clear rectangle and sets just
// the fields it needs. The default depth address of 0 serves tests that do not move depth.
nv2a_render_state state_of(uint32_t format, uint32_t zeta = 0, uint32_t zeta_pitch = 0)
{
    nv2a_render_state r = {};
    r.surface_format = format;
    r.zeta_addr = zeta;
    r.zeta_pitch = zeta_pitch;
    return r;
}

// Holds the guest memory and the backend that works on it. The free functions the tests call, such
// as surface(), take no backend argument and act on the attached one, which is why the tests can
// check their effect through the fields of b. The backend is given the vector's address, so the
// vector must not be resized while a test runs.
class VkSurface : public VkTest {
protected:
    std::vector<uint8_t> guest = std::vector<uint8_t>(GUEST_BYTES, 0);
    ml_vk_backend *b = nullptr;

    // The base fixture comes first because it provides dev, which the configuration needs.
    // Creation alone is not enough: surface() works on whatever backend is attached.
    void SetUp() override
    {
        VkTest::SetUp();
        ml_vk_attach_config c = vk_test_config(dev, guest.data(), guest.size());
        ASSERT_EQ(ml_vk_backend_create(&c, &b), 0);
        ASSERT_EQ(ml_vk_backend_attach(b), 0);
    }
    // The backend goes before the base fixture takes down the device its objects belong to. The
    // variable is cleared and the switch reset here as well, so a test that stops early on a
    // failed assertion does not leave growing on for the next one.
    void TearDown() override
    {
        ml_vk_backend_destroy(b);
        unsetenv("MARLUNE_VULKAN_SURFACE_GROW");
        ml_vk_surface_grow_reset();
        VkTest::TearDown();
    }
    // Looks the target up by its guest address instead of through a record, so it also checks that
    // the table still answers for that address. A failed ASSERT leaves just this helper: the
    // caller carries on with its old w and h.
    void target_size(uint32_t va, uint32_t *w, uint32_t *h)
    {
        ml_vk_target *t = ml_vk_backend_target(b, va);
        ASSERT_NE(t, nullptr) << std::hex << va;
        ml_vk_target_size(t, w, h);
    }
};

} // namespace

// The same address finds its record; another geometry rebuilds it in place;
// with growing on, a smaller description of the same pitch uses the record.
TEST_F(VkSurface, FindResizeAndGrow)
{
    const nv2a_render_state r = state_of(LINEAR_Z24);
    // Both share address, pitch and height. A row of d8 is 8 x 4 = 32 bytes in a 64-byte pitch and
    // a row of d16 fills the pitch exactly, so width is the one difference between them.
    const nv2a_surface_desc d8 = {0x1000, 8, 4, 64, 4, 1, 1}, d16 = {0x1000, 16, 4, 64, 4, 1, 1};
    ml_vk_surface *s = surface(&d8, &r);
    ASSERT_NE(s, nullptr);
    // The pointer is kept because an unchanged record alone would not show a rebuild: a record can
    // stay in place while its target is replaced.
    ml_vk_target *first = s->target;
    EXPECT_EQ(surface(&d8, &r), s);
    EXPECT_EQ(s->target, first) << "found, not rebuilt";
    EXPECT_EQ(b->surface_count, 1u);
    // The last row counts up to its final pixel and without its padding: 3 x 64 + 32 = 224 bytes,
    // not 4 x 64 = 256.
    EXPECT_EQ(s->span, 3u * 64 + 8 * 4);

    ASSERT_EQ(surface(&d16, &r), s);
    EXPECT_EQ(b->surface_count, 1u);
    uint32_t w = 0, h = 0;
    target_size(0x1000, &w, &h);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(s->desc.width, 16u);

    // Growing off: the smaller description resizes.
    ASSERT_EQ(surface(&d8, &r), s);
    target_size(0x1000, &w, &h);
    EXPECT_EQ(w, 8u);

    // The reset has to follow the change of the variable so that the new value takes effect. The
    // lookup of d16 after it brings the record back to 16 pixels, since the step before left it at
    // 8 and there would be nothing to grow into.
    setenv("MARLUNE_VULKAN_SURFACE_GROW", "1", 1);
    ml_vk_surface_grow_reset();
    ASSERT_EQ(surface(&d16, &r), s);
    const nv2a_surface_desc narrower = {0x1000, 8, 4, 64, 4, 1, 1}, shorter = {0x1000, 16, 2, 64, 4, 1, 1};
    // One description is smaller in width, the other in height. Both must get the 16 x 4 target,
    // and the record must not take over the smaller size, or the second pass would no longer start
    // from the full one.
    for (const nv2a_surface_desc *d : {&narrower, &shorter}) {
        ASSERT_EQ(surface(d, &r), s);
        target_size(0x1000, &w, &h);
        EXPECT_EQ(w, 16u);
        EXPECT_EQ(h, 4u);
        EXPECT_EQ(s->desc.width, 16u) << "the record keeps its size";
    }
    // A pitch of 32 puts row 1 at 0x1020 instead of 0x1040, so the old pixels do not line up with
    // the new rows. The record is resized to 8 although growing is still on.
    const nv2a_surface_desc other_pitch = {0x1000, 8, 4, 32, 4, 1, 1};
    ASSERT_EQ(surface(&other_pitch, &r), s);
    target_size(0x1000, &w, &h);
    EXPECT_EQ(w, 8u);
}

// Calls the predicate directly on a record built by hand, so each rule can be checked without the
// table or a target taking part.
TEST_F(VkSurface, GrowsIntoRules)
{
    setenv("MARLUNE_VULKAN_SURFACE_GROW", "1", 1);
    ml_vk_surface_grow_reset();
    // This record is not in the backend's table and has no target. Just the description and the
    // state are filled in, which is what the comparison is given to work with.
    ml_vk_surface rec = {};
    rec.desc = {0x1000, 16, 8, 64, 4, 1, 1};
    rec.state = state_of(LINEAR_Z24);
    const nv2a_render_state same = state_of(LINEAR_Z24), other = state_of(LINEAR_Z16);
    // A want of 1 means the record can serve the description as it is. An equal size gives 0
    // because there is nothing to grow: an exact match is already found without this rule. The
    // last four rows are the first one with a single value changed, so each shows that this value
    // alone is enough to refuse.
    struct Case {
        const char *what;
        nv2a_surface_desc d;
        const nv2a_render_state *r;
        int want;
    } cases[] = {
        {"narrower", {0x1000, 8, 8, 64, 4, 1, 1}, &same, 1},
        {"narrower and shorter", {0x1000, 8, 2, 64, 4, 1, 1}, &same, 1},
        {"same width, shorter", {0x1000, 16, 7, 64, 4, 1, 1}, &same, 1},
        {"same size", {0x1000, 16, 8, 64, 4, 1, 1}, &same, 0},
        {"narrower but taller", {0x1000, 8, 9, 64, 4, 1, 1}, &same, 0},
        {"wider", {0x1000, 17, 2, 64, 4, 1, 1}, &same, 0},
        {"other pitch", {0x1000, 8, 8, 32, 4, 1, 1}, &same, 0},
        {"other pixel size", {0x1000, 8, 8, 64, 2, 1, 1}, &same, 0},
        {"other anti-aliasing", {0x1000, 8, 8, 64, 4, 2, 1}, &same, 0},
        {"other format word", {0x1000, 8, 8, 64, 4, 1, 1}, &other, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(grows_into(&rec, &c.d, c.r), c.want) << c.what;
    unsetenv("MARLUNE_VULKAN_SURFACE_GROW");
    ml_vk_surface_grow_reset();
    // The description that was accepted in the first row is refused once the variable is gone, so
    // the 0 comes from the switch and not from the geometry.
    EXPECT_EQ(grows_into(&rec, &cases[0].d, &same), 0) << "off unless switched on";
}

// Overlapping byte ranges never coexist: the newer surface retires the older.
TEST_F(VkSurface, OverlapRetiresTheOlderSurface)
{
    const nv2a_render_state r = state_of(LINEAR_Z24);
    const nv2a_surface_desc a = {0x1000, 8, 4, 32, 4, 1, 1};     // bytes 0x1000..0x107F
    const nv2a_surface_desc touching = {0x1080, 8, 4, 32, 4, 1, 1};
    // Covers 0x1040 to 0x104F, one row of 16 bytes in the middle of a and clear of the other two,
    // so exactly one surface has to go.
    const nv2a_surface_desc inside = {0x1040, 4, 1, 16, 4, 1, 1};
    const nv2a_surface_desc before = {0x0F00, 8, 8, 32, 4, 1, 1}; // ends at 0x0FFF + 1 = 0x1000: touches only
    ASSERT_NE(surface(&a, &r), nullptr);
    ASSERT_NE(surface(&touching, &r), nullptr);
    ASSERT_NE(surface(&before, &r), nullptr);
    EXPECT_EQ(b->surface_count, 3u) << "ranges that only touch coexist";
    // The count stays at 3 because one surface joins and one leaves. The lookups by address below
    // tell which one left, and the retired counter shows that it happened once.
    ASSERT_NE(surface(&inside, &r), nullptr);
    EXPECT_EQ(b->surface_count, 3u);
    EXPECT_EQ(ml_vk_backend_target(b, 0x1000), nullptr) << "retired";
    EXPECT_NE(ml_vk_backend_target(b, 0x1040), nullptr);
    EXPECT_NE(ml_vk_backend_target(b, 0x1080), nullptr);
    EXPECT_NE(ml_vk_backend_target(b, 0x0F00), nullptr);
    EXPECT_EQ(b->surfaces_retired, 1u);
}

// With every record taken, a new surface retires the least recently found one.
TEST_F(VkSurface, TheLeastRecentlyUsedMakesRoom)
{
    const nv2a_render_state r = state_of(LINEAR_Z24);
    // Each surface takes 2 rows of 8 bytes, 16 in all, at steps of 0x100, so none overlaps another
    // and a loss can only come from a full table. The addresses stay below 0x8000, where the extra
    // surface goes, as long as ML_VK_SURFACES is at most 112.
    for (uint32_t i = 0; i < ML_VK_SURFACES; i++) {
        const nv2a_surface_desc d = {0x1000 + i * 0x100, 2, 2, 8, 4, 1, 1};
        ASSERT_NE(surface(&d, &r), nullptr) << i;
    }
    EXPECT_EQ(b->surface_count, (uint32_t)ML_VK_SURFACES);
    const nv2a_surface_desc first = {0x1000, 2, 2, 8, 4, 1, 1};
    ASSERT_NE(surface(&first, &r), nullptr); // now the second is the oldest
    // The pitch equals the row, 40000 x 4 = 160000 bytes, and the range ends well inside the guest
    // window. What is left to refuse it is the device's image width. The refusal has to come
    // before a record is given up, or a surface that cannot be made would cost one that exists.
    const nv2a_surface_desc too_wide = {0x40000, 40000, 1, 160000, 4, 1, 1};
    EXPECT_EQ(surface(&too_wide, &r), nullptr);
    EXPECT_EQ(b->surfaces_evicted, 0u) << "a surface left out makes no room";
    const nv2a_surface_desc extra = {0x8000, 2, 2, 8, 4, 1, 1};
    ml_vk_surface *s = surface(&extra, &r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->desc.color_addr, 0x8000u);
    EXPECT_EQ(b->surface_count, (uint32_t)ML_VK_SURFACES);
    EXPECT_EQ(b->surfaces_evicted, 1u);
    // 0x1000 was made first but has been looked up again since, so 0x1100 is now the oldest.
    // 0x1200 would be next and must survive, as one free record is enough.
    EXPECT_EQ(ml_vk_backend_target(b, 0x1100), nullptr) << "the least recently used is gone";
    EXPECT_NE(ml_vk_backend_target(b, 0x1000), nullptr);
    EXPECT_NE(ml_vk_backend_target(b, 0x1200), nullptr);
    EXPECT_NE(ml_vk_backend_target(b, 0x8000), nullptr);
}

// Surfaces the renderer cannot hold are left out and counted; the table is untouched.
TEST_F(VkSurface, GuestDataIsLeftOut)
{
    const nv2a_render_state linear = state_of(LINEAR_Z24);
    // This surface stays in the table throughout, as the witness that a refused description
    // neither adds a record nor takes one away.
    const nv2a_surface_desc keep = {0x1000, 4, 4, 16, 4, 1, 1};
    ASSERT_NE(surface(&keep, &linear), nullptr);
    // The first word has layout 3, which is neither linear nor swizzled. The second describes a
    // swizzled surface of 4 x 4, which the 8-pixel-wide case below does not fit.
    const nv2a_render_state type3 = state_of(0x0320), bad_swizzle = state_of(swizzled_format(4, 4, 2));
    // Each row breaks one rule. The first starts 32 bytes before the end of guest memory but needs
    // 4 x 16 = 64. The pitch case has 15 bytes for a 16-byte row. The last row uses the address of
    // the kept surface, so it takes the path that resizes an existing record.
    struct Case {
        const char *what;
        nv2a_surface_desc d;
        const nv2a_render_state *r;
    } cases[] = {
        {"past the guest window", {(uint32_t)GUEST_BYTES - 32, 4, 4, 16, 4, 1, 1}, &linear},
        {"address beyond the window", {0xF0000000u, 4, 4, 16, 4, 1, 1}, &linear},
        {"unsupported layout", {0x2000, 4, 4, 16, 4, 1, 1}, &type3},
        {"wider than its swizzled size", {0x2000, 8, 4, 0, 4, 1, 1}, &bad_swizzle},
        {"three bytes per pixel", {0x2000, 4, 4, 16, 3, 1, 1}, &linear},
        {"pitch below the row", {0x2000, 4, 4, 15, 4, 1, 1}, &linear},
        {"wider than the device allows", {0x2000, 40000, 1, 160000, 4, 1, 1}, &linear},
        {"the kept surface, resized beyond the device", {0x1000, 40000, 1, 160000, 4, 1, 1}, &linear},
    };
    // Taken as a baseline and raised by one for each case, so a case that counts twice, or not at
    // all, fails at its own row.
    uint64_t left = b->surfaces_left_out;
    for (const Case &c : cases) {
        EXPECT_EQ(surface(&c.d, c.r), nullptr) << c.what;
        EXPECT_EQ(b->surfaces_left_out, ++left) << c.what;
        EXPECT_EQ(b->surface_count, 1u) << c.what;
        // This matters most for the last case: a resize that cannot be done must leave the old
        // target in place and not a record without one.
        EXPECT_NE(ml_vk_backend_target(b, 0x1000), nullptr) << c.what;
    }
}

// What a draw may touch of a surface its layout cannot hold whole.
TEST(VkSurfaceNarrow, NarrowedDescriptions)
{
    // A plain TEST, since narrowing is arithmetic on two descriptions and needs no device. With a
    // pitch of 32 and 4 bytes per pixel a row holds 8 pixels, so width 16 becomes 8. Depth at
    // 0x1000 + 3 x 32 leaves 3 rows before it, so the height becomes 3. Depth that would leave no
    // whole row, at 0x1000 or 0x1010, does not limit the height. A pitch of 2 would leave no pixel
    // at all, and the description is returned as it was.
    struct Case {
        const char *what;
        nv2a_surface_desc d;
        nv2a_render_state r;
        bool narrowed;
        uint32_t width, height;
    } cases[] = {
        {"linear that fits", {0x1000, 16, 8, 64, 4, 1, 1}, state_of(LINEAR_Z24, 0x9000), false, 16, 8},
        {"pitch below the row", {0x1000, 16, 8, 32, 4, 1, 1}, state_of(LINEAR_Z24), true, 8, 8},
        {"pitch below the row, depth after 3 rows", {0x1000, 16, 8, 32, 4, 1, 1}, state_of(LINEAR_Z24, 0x1000 + 3 * 32),
         true, 8, 3},
        {"depth at the colour address", {0x1000, 16, 8, 32, 4, 1, 1}, state_of(LINEAR_Z24, 0x1000), true, 8, 8},
        {"depth inside the first row", {0x1000, 16, 8, 32, 4, 1, 1}, state_of(LINEAR_Z24, 0x1010), true, 8, 8},
        {"depth past the extent", {0x1000, 16, 8, 32, 4, 1, 1}, state_of(LINEAR_Z24, 0x1000 + 8 * 32), true, 8, 8},
        {"pitch below one pixel", {0x1000, 16, 8, 2, 4, 1, 1}, state_of(LINEAR_Z24), false, 16, 8},
        {"layout bits 9-11", {0x1000, 16, 8, 32, 4, 1, 1}, state_of(0x0420), false, 16, 8},
        {"swizzled that fits", {0x1000, 16, 8, 0, 4, 1, 1}, state_of(swizzled_format(16, 8, 2)), false, 16, 8},
        {"swizzled larger than its size", {0x1000, 20, 9, 0, 4, 1, 1}, state_of(swizzled_format(16, 8, 2)), true, 16,
         8},
        {"swizzled, malformed word", {0x1000, 20, 9, 0, 4, 1, 1}, state_of(swizzled_format(16, 8, 2) | 0x00100000u),
         false, 20, 9},
        {"no pixel size", {0x1000, 16, 8, 32, 0, 1, 1}, state_of(LINEAR_Z24), false, 16, 8},
    };
    for (const Case &c : cases) {
        nv2a_surface_desc out = {};
        // The result is either the description passed in or another one, so comparing pointers
        // tells whether it was narrowed. The result is read while out is still in scope, because a
        // narrowed description may live there.
        const nv2a_surface_desc *n = narrow_surface(&c.d, &c.r, &out);
        EXPECT_EQ(n != &c.d, c.narrowed) << c.what;
        EXPECT_EQ(n->width, c.width) << c.what;
        EXPECT_EQ(n->height, c.height) << c.what;
        EXPECT_EQ(n->color_addr, c.d.color_addr) << c.what;
    }
    EXPECT_EQ(narrow_surface(nullptr, nullptr, nullptr), nullptr);
}

// Colour kept in guest memory: a partial clear after the guest colour was
// imported changes only the cleared pixels in guest memory, in every layout.
TEST_F(VkSurface, PartialClearKeepsTheGuestPixels)
{
    // The first pitch is 64 bytes of pixels and 16 of padding, which the clear must leave alone.
    // The 16-bit case keeps the same format word as the first, so the colour size has to come from
    // the bytes per pixel.
    struct Case {
        const char *what;
        uint32_t w, h, pitch, bpp, format;
    } cases[] = {
        {"A8R8G8B8 pitch with padding", 16, 8, 16 * 4 + 16, 4, LINEAR_Z24},
        {"A8R8G8B8 swizzled", 16, 8, 0, 4, swizzled_format(16, 8, 2)},
        {"R5G6B5 pitch", 16, 8, 16 * 2, 2, LINEAR_Z24},
    };
    // A fixed seed gives the same guest bytes on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (const Case &c : cases) {
        const nv2a_surface_desc d = {0x4000, c.w, c.h, c.pitch, c.bpp, 1, 1};
        nv2a_render_state r = state_of(c.format);
        r.clear_rect_flags = 3;
        // Each word holds the first pixel in its low half and the last one, inclusive, in its high
        // half. For a width of 16 the columns are 0 to 7, hence the - 1, and the rows are 0 to 7.
        r.clear_rect_h = 0 | (c.w / 2 - 1) << 16; // the left half
        r.clear_rect_v = 0 | (c.h - 1) << 16;
        for (uint32_t i = 0; i < 0x1000; i++)
            guest[0x4000 + i] = (uint8_t)rng();
        const std::vector<uint8_t> before(guest.begin() + 0x4000, guest.begin() + 0x5000);
        // The expected guest bytes: the guest's pixels with the left half in the clear colour.
        std::vector<uint8_t> pixels(c.w * c.h * 4);
        // The CPU conversion gives four bytes per pixel in the order R, G, B, A whatever the
        // guest's pixel size, so one loop can paint the clear colour for every layout.
        ASSERT_EQ(ml_vk_nv2a_load_color_state(&d, &r, pixels.data(), pixels.size(), guest.data(), guest.size()), 0);
        const uint32_t argb = 0xC0F08010;
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w / 2; x++) {
                uint8_t *p = &pixels[(y * c.w + x) * 4];
                // The clear colour 0xC0F08010 is A, R, G, B from the top byte down, so the bytes
                // here are R = F0, G = 80, B = 10 and A = C0.
                p[0] = 0xF0, p[1] = 0x80, p[2] = 0x10, p[3] = 0xC0;
            }
        // Starts as a copy of guest memory, so bytes the conversion does not write, such as row
        // padding, keep their random values and are compared too.
        std::vector<uint8_t> expected = guest;
        ASSERT_EQ(ml_vk_nv2a_store_color_state(&d, &r, pixels.data(), pixels.size(), expected.data(), expected.size()),
                  0);

        ml_vk_surface *s = surface(&d, &r);
        ASSERT_NE(s, nullptr) << c.what;
        observe_guest_color_before_clear(s, 0);
        // The import must come before the clear. It gives the target the guest's colours, so that
        // the half outside the rectangle still holds them when the clear reads the target into
        // staging and store() takes the result to guest memory.
        import_guest_color(s);
        const int result = ml_vk_nv2a_clear_state_read(s->target, &s->desc, &r, 0xF0, argb, 0, s->staging, s->color_bytes);
        // The last two arguments select the colour and the depth write-back. Here it is colour
        // alone, as this state has no depth buffer.
        store(s, result, "clear", 1, 0);
        // All 0x1000 bytes are compared, far more than the largest surface of 8 x 80 = 640, so
        // writes past its end show up too. The second comparison keeps the test from passing when
        // nothing was written at all.
        EXPECT_EQ(0, memcmp(guest.data() + 0x4000, expected.data() + 0x4000, 0x1000)) << c.what;
        EXPECT_NE(0, memcmp(guest.data() + 0x4000, before.data(), 0x1000)) << c.what << ": something was cleared";
        EXPECT_EQ(s->color_sequence, b->color_sequence);
    }
}

// The strict depth path: the target's depth is the CPU conversion of the
// guest depth buffer, and writing it back gives the guest bytes unchanged.
TEST_F(VkSurface, StrictDepthIsTheCpuConversion)
{
    // The first pitch leaves 8 bytes of padding after 16 x 4 bytes of depth. The swizzled rows
    // have pitch 0 because their size is in the format word. The texel size is needed further down
    // to work out which bytes belong to the depth buffer.
    struct Case {
        const char *what;
        uint32_t format, zeta_pitch, texel;
    } cases[] = {
        {"Z24S8 pitch with padding", LINEAR_Z24, 16 * 4 + 8, 4},
        {"Z24S8 swizzled", swizzled_format(16, 8, 2), 0, 4},
        {"Z16 pitch", LINEAR_Z16, 16 * 2, 2},
        {"Z16 swizzled", swizzled_format(16, 8, 1), 0, 2},
    };
    std::mt19937 rng(9);
    // The colour at 0x10000 takes 8 x 64 = 512 bytes and ends far below this address. Sharing
    // bytes would make the backend leave the depth out.
    const uint32_t w = 16, h = 8, zeta = 0x20000;
    for (const Case &c : cases) {
        const nv2a_surface_desc d = {0x10000, w, h, w * 4, 4, 1, 1};
        const nv2a_render_state r = state_of(c.format, zeta, c.zeta_pitch);
        for (uint32_t i = 0; i < 0x1000; i++)
            guest[zeta + i] = (uint8_t)rng();
        const std::vector<uint8_t> before(guest.begin() + zeta, guest.begin() + zeta + 0x1000);
        std::vector<float> want_depth(w * h);
        std::vector<uint8_t> want_stencil(w * h);
        // The expected values are taken from guest memory before the backend touches it, through
        // the same conversion the strict path has to match.
        ASSERT_EQ(ml_vk_guest_depth_load(&d, &r, guest.data(), guest.size(), want_depth.data(), want_stencil.data()), 0);

        ml_vk_surface *s = surface(&d, &r);
        ASSERT_NE(s, nullptr);
        const uint64_t pixels_before = b->strict_depth_pixels;
        import_depth(s, 0);
        std::vector<float> got_depth(w * h);
        std::vector<uint8_t> got_stencil(w * h);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(s->target, got_depth.data(), got_stencil.data(), w * h), 0);
        // Compared as bytes, so even a difference in the last bit of a float fails. A comparison
        // with a tolerance would hide depth that passes through the GPU with rounding.
        EXPECT_EQ(0, memcmp(got_depth.data(), want_depth.data(), w * h * 4)) << c.what << ": depth bit for bit";
        EXPECT_EQ(got_stencil, want_stencil) << c.what;

        // Wiping the buffer first means that bytes found in it later must have come from the
        // write-back. Without this the check would pass even if nothing was written.
        memset(guest.data() + zeta, 0, 0x1000);
        ml_vk_guest_layout l;
        ASSERT_EQ(ml_vk_guest_layout_of(w, h, c.zeta_pitch, c.texel, c.format, 1, &l), 0);
        // Bytes the depth buffer does not own keep what was there.
        for (uint32_t i = (uint32_t)l.span; i < 0x1000; i++)
            guest[zeta + i] = before[i];
        // In the first case this restores bytes 64 to 71 of each row. When the pitch equals the
        // row there is no padding and the inner loop does nothing.
        if (!l.swizzled)
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t i = w * c.texel; i < c.zeta_pitch; i++)
                    guest[zeta + y * c.zeta_pitch + i] = before[y * c.zeta_pitch + i];
        store(s, 0, "draw", 0, 1);
        EXPECT_EQ(0, memcmp(guest.data() + zeta, before.data(), 0x1000)) << c.what;
        // The counter covers both directions: 16 x 8 = 128 pixels on the way in and 128 on the way
        // out, so 256 more per case.
        EXPECT_EQ(b->strict_depth_pixels, pixels_before + 2 * w * h) << c.what;
        // The next case's surface has another format: the record is rebuilt.
    }
}

// A depth buffer that shares bytes with a colour surface, or that cannot be
// read, is left out: no depth goes in or out, and the process goes on.
TEST_F(VkSurface, DepthLeftOut)
{
    const uint32_t w = 8, h = 4;
    const nv2a_surface_desc other = {0x30000, w, h, w * 4, 4, 1, 1};
    // The colour of d is 0x10000 to 0x1007F, 4 rows of 32 bytes, and the colour of other is
    // 0x30000 to 0x3007F. The depth addresses below are chosen against these two ranges.
    const nv2a_surface_desc d = {0x10000, w, h, w * 4, 4, 1, 1};
    const nv2a_render_state linear = state_of(LINEAR_Z24);
    ASSERT_NE(surface(&other, &linear), nullptr);
    // The second row starts at 0xFFC0 and runs 128 bytes to 0x1003F, so it reaches 64 bytes into
    // its own colour although it begins before it. The last one starts 16 bytes before the end of
    // guest memory. other_goes marks the case whose depth lies on the other surface, which is then
    // dropped.
    struct Case {
        const char *what;
        nv2a_render_state r;
        bool other_goes;
    } cases[] = {
        {"inside its own colour", state_of(LINEAR_Z24, 0x10000 + 32, w * 4), false},
        {"ending inside its own colour", state_of(LINEAR_Z24, 0x10000 - 64, w * 4), false},
        {"on another surface's colour", state_of(LINEAR_Z24, 0x30000 + 16, w * 4), true},
        {"zeta format 3", state_of(0x0130, 0x20000, w * 4), false},
        {"past the window", state_of(LINEAR_Z24, (uint32_t)GUEST_BYTES - 16, w * 4), false},
    };
    for (const Case &c : cases) {
        for (uint32_t i = 0; i < 0x40000; i++)
            guest[i] = (uint8_t)(i * 7);
        const std::vector<uint8_t> before = guest;
        ml_vk_surface *s = surface(&d, &c.r);
        ASSERT_NE(s, nullptr) << c.what;
        const uint64_t left = b->depth_left_out;
        import_depth(s, 0);
        // One import adds exactly one to the counter, and the result is not an error: the surface
        // stays usable for colour.
        EXPECT_EQ(b->depth_left_out, left + 1) << c.what;
        std::vector<float> depth(w * h);
        std::vector<uint8_t> stencil(w * h);
        ASSERT_EQ(ml_vk_target_read_depth_stencil(s->target, depth.data(), stencil.data(), w * h), 0);
        for (float v : depth)
            ASSERT_EQ(v, 1.0f) << c.what << ": the target keeps its own depth";
        // The colour write-back of the draw is the only change to guest memory.
        ASSERT_EQ(store_surface_color(s, s->staging), 0);
        const std::vector<uint8_t> colour_only = guest;
        memcpy(guest.data(), before.data(), guest.size());
        store(s, 0, "draw", 1, 1);
        EXPECT_EQ(guest, colour_only) << c.what << ": no depth written";
        // The stale surface goes at the next lookup of another surface.
        const nv2a_surface_desc third = {0x38000, 2, 2, 8, 4, 1, 1};
        // The third surface shares no bytes with the others, so a record that disappears here was
        // dropped because its bytes had gone stale and not because of an overlap with the new one.
        ASSERT_NE(surface(&third, &linear), nullptr);
        EXPECT_EQ(ml_vk_backend_target(b, 0x30000) == nullptr, c.other_goes) << c.what;
        // Put back so that later cases start with the same surfaces in the table.
        if (c.other_goes)
            ASSERT_NE(surface(&other, &linear), nullptr);
    }
}

// A texture is a surface's colour when it is the record's own bytes in its
// own 32-bit layout; the resolver leaves every texture to guest memory.
TEST_F(VkSurface, TexturesThatAreSurfaces)
{
    const nv2a_surface_desc lin = {0x4000, 16, 8, 128, 4, 1, 1}, swz = {0x8000, 16, 8, 0, 4, 1, 1};
    const nv2a_render_state linear = state_of(LINEAR_Z24), swizzled = state_of(swizzled_format(16, 8, 2));
    ml_vk_surface *l = surface(&lin, &linear);
    ml_vk_surface *z = surface(&swz, &swizzled);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(z, nullptr);
    // The expected 1 needs the same address, size and pitch, and a format of the same layout: 0x12
    // and 0x1E for rows with a pitch, 6 and 7 for swizzled. A texture that covers just the left
    // half of the surface, or starts 4 bytes in, is refused even though its bytes lie inside the
    // surface.
    struct Case {
        const char *what;
        const ml_vk_surface *s;
        nv2a_texture_desc t;
        int want;
    } cases[] = {
        {"linear A8R8G8B8, same pitch", l, {0x4000, 16, 8, 128, 0x12, 0, 0, 1, 0, 0, 0}, 1},
        {"linear X8R8G8B8, same pitch", l, {0x4000, 16, 8, 128, 0x1E, 0, 0, 1, 0, 0, 0}, 1},
        {"linear, other pitch", l, {0x4000, 16, 8, 64, 0x12, 0, 0, 1, 0, 0, 0}, 0},
        {"linear, swizzled format", l, {0x4000, 16, 8, 128, 6, 0, 0, 1, 0, 0, 0}, 0},
        {"linear, other address", l, {0x4004, 16, 8, 128, 0x12, 0, 0, 1, 0, 0, 0}, 0},
        {"linear, smaller", l, {0x4000, 8, 8, 128, 0x12, 0, 0, 1, 0, 0, 0}, 0},
        {"swizzled A8R8G8B8", z, {0x8000, 16, 8, 0, 6, 0, 0, 1, 0, 0, 0}, 1},
        {"swizzled X8R8G8B8", z, {0x8000, 16, 8, 0, 7, 0, 0, 1, 0, 0, 0}, 1},
        {"swizzled as a cube", z, {0x8000, 16, 8, 0, 6, 0, 0, 1, 0, 1, 0}, 0},
        {"swizzled with a palette", z, {0x8000, 16, 8, 0, 6, 0, 0, 1, 0, 0, 0x100}, 0},
        {"swizzled, linear format", z, {0x8000, 16, 8, 0, 0x12, 0, 0, 1, 0, 0, 0}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(texture_is_surface(c.s, &c.t), c.want) << c.what;
    // The first case does match the surface, yet the answer is 1, which leaves the texture to
    // guest memory. No lease is handed out on this road, so none is passed.
    EXPECT_EQ(resolve_sample(b, &cases[0].t, nullptr), 1);
    EXPECT_EQ(guest_target_of(b, 0x4000), l->target);
    // The lookup takes the start address of a surface. One byte further on is inside the same
    // surface and still finds nothing.
    EXPECT_EQ(guest_target_of(b, 0x4001), nullptr);
}

// With GPU render-texture sampling, a texture that is exactly a resident
// surface's colour comes from its target: a snapshot kept while the colour
// sequence stays, refreshed in place after the surface is drawn again. The
// same texture without the switch (or one that is not the surface) is read
// from guest memory through the texture cache.
TEST_F(VkSurface, ResidentSurfacesAreSampledFromTheirTargets)
{
    ml_vk_backend_destroy(b);
    // Cleared at once, so that TearDown does not get the destroyed pointer if the creation below
    // fails.
    b = nullptr;
    ml_vk_attach_config c = vk_test_config(dev, guest.data(), guest.size());
    // The cache is made together with the backend, so these settings have to be in place before it
    // is created. That is why the fixture's backend is replaced instead of changed.
    c.texture_cache = 1;
    c.gpu_texture_decode = 1;
    ASSERT_EQ(ml_vk_backend_create(&c, &b), 0);
    ASSERT_EQ(ml_vk_backend_attach(b), 0);
    ASSERT_NE(b->texture_cache, nullptr);

    const nv2a_surface_desc lin = {0x4000, 16, 8, 128, 4, 1, 1};
    const nv2a_render_state linear = state_of(LINEAR_Z24);
    ml_vk_surface *s = surface(&lin, &linear);
    ASSERT_NE(s, nullptr);
    // Guest memory gets a pattern that differs from the teal put in the target. The clear does not
    // write to guest memory, so the texels of a lease tell which of the two sources was used.
    for (uint32_t i = 0; i < 8 * 128; i++)
        guest[0x4000 + i] = (uint8_t)(i * 13 + 1);
    const float teal[4] = {0.2f, 0.4f, 0.6f, 1.0f}, red[4] = {1, 0, 0, 1};
    std::vector<uint8_t> drawn(16 * 8 * 4);
    ASSERT_EQ(ml_vk_target_clear_read(s->target, teal, drawn.data(), drawn.size()), 0);

    // Clamped, one level, nearest both ways.
    const nv2a_texture_desc t = {0x4000, 16, 8, 128, 0x12, 3, 3, 1, 0x01010000u, 0, 0};
    nv2a_texture_desc other = t;
    other.width = 8;
    // A lambda that returns a value cannot use ASSERT, which returns without one, so a failed read
    // is reported and the caller goes on. Call it before the lease is given back.
    auto texels = [](const ml_vk_texture_lease &l) {
        std::vector<uint8_t> px((size_t)l.width * l.height * 4);
        EXPECT_EQ(ml_vk_texture_read_rgba(l.texture, px.data(), px.size()), 0);
        return px;
    };
    // A lease is returned through its own callback. Once it is, the texture pointer serves the
    // test just as an identity to compare with.
    auto give_back = [](ml_vk_texture_lease &l) { l.release(l.user, l.texture); };
    // The guest bytes of the texture as RGBA (A8R8G8B8 words, B G R A in memory).
    std::vector<uint8_t> from_guest(16 * 8 * 4);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 16; x++) {
            const uint8_t *g = &guest[0x4000 + y * 128 + x * 4];
            uint8_t *p = &from_guest[(y * 16 + x) * 4];
            p[0] = g[2], p[1] = g[1], p[2] = g[0], p[3] = g[3];
        }

    ml_vk_texture_lease lease = {};
    ASSERT_EQ(resolve_sample(b, &t, &lease), 0) << "without the switch: the cache's guest road";
    EXPECT_EQ(texels(lease), from_guest);
    give_back(lease);

    // Both the switch in the configuration and the mark on the surface are set here. The same
    // texture that came from guest memory a moment ago must now come from the target.
    b->config.gpu_render_textures = 1;
    s->resident = 1;
    ml_vk_texture_cache_counters k;
    ASSERT_EQ(resolve_sample(b, &t, &lease), 0);
    ml_vk_texture *snap = lease.texture;
    EXPECT_EQ(texels(lease), drawn) << "the target's colour, not guest memory";
    give_back(lease);
    // The second request finds the colour sequence unchanged, so it must return the same texture
    // without another copy: one snapshot made and one hit.
    ASSERT_EQ(resolve_sample(b, &t, &lease), 0);
    EXPECT_EQ(lease.texture, snap);
    give_back(lease);
    ml_vk_texture_cache_stats(b->texture_cache, &k);
    EXPECT_EQ(k.target_snapshots, 1u);
    EXPECT_EQ(k.target_snapshot_hits, 1u);

    // Drawn again (a new colour sequence): refreshed in place.
    ASSERT_EQ(ml_vk_target_clear_read(s->target, red, drawn.data(), drawn.size()), 0);
    // The clear above goes straight to the target, so the test moves the sequence on by hand. This
    // is how the cache learns that its snapshot is out of date.
    s->color_sequence = ++b->color_sequence;
    ASSERT_EQ(resolve_sample(b, &t, &lease), 0);
    EXPECT_EQ(lease.texture, snap);
    EXPECT_EQ(texels(lease), drawn);
    give_back(lease);
    ml_vk_texture_cache_stats(b->texture_cache, &k);
    EXPECT_EQ(k.target_refreshes, 1u);

    // Not the surface: guest memory.
    ASSERT_EQ(resolve_sample(b, &other, &lease), 0);
    EXPECT_NE(lease.texture, snap);
    give_back(lease);
    ml_vk_texture_cache_stats(b->texture_cache, &k);
    EXPECT_EQ(k.target_snapshots, 2u) << "one made, one refreshed; nothing more";
    s->resident = 0;
}
