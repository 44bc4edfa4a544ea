// The wide 16:9 view's copies on lavapipe: clears and raw draws of a 640x480
// surface mirrored into its 854x480 copy. A 3D draw keeps the 4:3 picture's
// place and shows what lies beyond the 4:3 edges; 2D elements keep their
// region's edge (left, centre, right) once 3D was drawn; a full-width flat
// layer spans the whole copy; partial clears land in the middle 4:3 part.
// The expected columns come from the copy's geometry (k = 640 / 854, the
// 4:3 part at columns 107..746), not from the code's own mapping.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "support/raw_quad.h"
#include "support/vk_fixture.h"
#include "views/vr_wide.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_texture_cache.h"

namespace {

constexpr uint32_t SW = 640, SH = 480, WW = 854;
constexpr uint32_t RED = 0xFFFF0000u, GREEN = 0xFF00FF00u, BLUE = 0xFF0000FFu, WHITE = 0xFFFFFFFFu,
                   YELLOW = 0xFFFFFF00u, GREY = 0xFF404040u;

// The extent callback of the test's quads: x0, x1, y0, y1 and a flat uv range.
std::map<const nv2a_raw_draw *, std::array<float, 8>> s_extents;
int quad_extent(const nv2a_raw_draw *draw, float out[8])
{
    auto it = s_extents.find(draw);
    if (it == s_extents.end())
        return 0;
    memcpy(out, it->second.data(), sizeof(float) * 8);
    return 1;
}

// A w x h quad of one colour at (x, y), in surface pixels; 3D with a
// perspective w row (w = 1.0005 at its depth, so its place barely moves).
struct quad {
    raw_quad q;
    quad(float x, float y, float w, float h, uint32_t argb, bool perspective) : q(x, y, 1.0f, argb)
    {
        const float corners[4][2] = {{x, y}, {x + w, y}, {x, y + h}, {x + w, y + h}};
        for (int i = 0; i < 4; i++) {
            q.pos[i][0] = corners[i][0];
            q.pos[i][1] = corners[i][1];
        }
        if (perspective)
            q.ffp.composite[3][2] = 0.001f;
        q.raw.extent = quad_extent;
        s_extents[&q.raw] = {x, x + w, y, y + h, 0, 0, 0, 0};
    }
    ~quad() { s_extents.erase(&q.raw); }
};

// The CPU decode of guest textures: nothing decodes (there is no guest memory).
int decode_nothing(const nv2a_texture_desc *, uint32_t *) { return 0; }

class VrWide : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ml_vk_wide_setup k = {};
        k.physical_device = dev.physical_device;
        k.device = dev.device;
        k.queue = dev.queue;
        k.queue_family = dev.queue_family;
        k.bound_2d = 1000.0f;
        k.decode = decode_nothing;
        // The title's 3 x 3 regions: columns anchored left, centre, right.
        const float cols[4] = {0, 240, 400, 640}, rows[4] = {0, 200, 380, 480};
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                k.zones[r * 3 + c] = {cols[c], rows[r], cols[c + 1], rows[r + 1], c - 1};
        k.zone_count = 9;
        ASSERT_EQ(ml_vk_wide_create(&k, &wide), 0);
        rs.color_mask = 0x01010101;
    }
    void TearDown() override
    {
        ml_vk_wide_destroy(wide);
        ml_vk_fixed_scratch_release(&scratch);
        VkTest::TearDown();
    }
    nv2a_surface_desc surface(uint32_t va, uint32_t w = SW, uint32_t h = SH) { return {va, w, h, w * 4, 4, 1, 1}; }
    void clear(const nv2a_surface_desc &d, uint32_t color, uint32_t x0 = 0, uint32_t x1 = SW - 1, uint32_t y0 = 0,
               uint32_t y1 = SH - 1)
    {
        nv2a_render_state c = rs;
        c.clear_rect_flags = 3;
        c.clear_rect_h = x0 | x1 << 16;
        c.clear_rect_v = y0 | y1 << 16;
        ASSERT_EQ(ml_vk_wide_clear(wide, &d, &c, 0xF0, color, 0), 0);
    }
    void draw(const nv2a_surface_desc &d, quad &q, const nv2a_texture_desc *texture = nullptr)
    {
        nv2a_draw_batch b = {};
        b.render_state = &rs;
        b.texture = texture;
        b.raw = &q.q.raw;
        ml_vk_raw_prepared p;
        ASSERT_EQ(ml_vk_raw_prepare_reuse(&q.q.raw, &p, &scratch), 0);
        EXPECT_EQ(ml_vk_wide_draw(wide, &d, &b, &p, nullptr, nullptr), 0);
        ml_vk_fixed_release(&p);
    }
    // A quad of CPU-transformed vertices (two triangles); rhw other than 1 is a perspective draw.
    void draw_cpu(const nv2a_surface_desc &d, float x, float y, float size, uint32_t argb, float rhw)
    {
        const float c[4][2] = {{x, y}, {x + size, y}, {x, y + size}, {x + size, y + size}};
        const int order[6] = {0, 1, 2, 2, 1, 3};
        nv2a_batch_vertex v[6];
        for (int i = 0; i < 6; i++)
            v[i] = {c[order[i]][0], c[order[i]][1], 0.5f, rhw, argb, 0, 0};
        nv2a_draw_batch b = {};
        b.render_state = &rs;
        b.vertices = v;
        b.vertex_count = 6;
        EXPECT_EQ(ml_vk_wide_draw(wide, &d, &b, nullptr, nullptr, nullptr), 0);
    }
    // The presented copy's pixel (x, y) as ARGB.
    uint32_t at(const uint8_t *px, uint32_t width, uint32_t x, uint32_t y)
    {
        const uint8_t *p = px + ((size_t)y * width + x) * 4;
        return 0xFF000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }

    ml_vk_wide *wide = nullptr;
    nv2a_render_state rs = {};
    ml_vk_raw_scratch scratch = {};
};

TEST_F(VrWide, DrawsKeepTheirPlaceByKind)
{
    const nv2a_surface_desc d = surface(0x00100000u);
    uint8_t *px = nullptr;
    uint32_t w = 0, h = 0;
    // Frame 1 (after one flip): the copy is made at its first clear.
    EXPECT_EQ(ml_vk_wide_flip(wide, d.color_addr, &px, &w, &h), 1) << "nothing drawn yet";
    clear(d, GREY);
    clear(d, RED, 0, 319, 0, 9);  // a partial clear: columns 0..319 land at 107..426
    quad world(-100, 100, 60, 40, GREEN, true);     // 3D, left of the 4:3 picture
    quad score(600, 50, 30, 30, BLUE, false);       // 2D in the right-hand region
    quad middle(300, 250, 40, 40, WHITE, false);    // 2D in the centre
    quad left(10, 420, 30, 30, YELLOW, false);      // 2D in the bottom-left region
    quad fade(0, 460, 640, 10, WHITE, false);       // full width, flat: stretched
    draw(d, world);
    draw(d, score);
    draw(d, middle);
    draw(d, left);
    draw(d, fade);
    draw_cpu(d, -60, 300, 30, RED, 0.5f);   // CPU-transformed 3D beyond the left edge
    draw_cpu(d, 590, 150, 30, YELLOW, 1.0f);  // CPU-transformed 2D in the right-hand region
    ASSERT_EQ(ml_vk_wide_flip(wide, d.color_addr, &px, &w, &h), 0);
    ASSERT_EQ(w, WW);
    ASSERT_EQ(h, SH);
    struct {
        uint32_t x, y, argb;
        const char *what;
    } cases[] = {
        {107 + 5, 5, RED, "partial clear, left end"},
        {426, 5, RED, "partial clear, right end"},
        {427, 5, GREY, "right of the partial clear"},
        {106, 5, GREY, "the side area takes the full clear"},
        {107 - 100 + 30, 120, GREEN, "3D beyond the 4:3 left edge"},
        {WW - 40 + 15, 65, BLUE, "right-anchored: 40 columns from the right edge"},
        {107 + 615, 65, GREY, "not at its 4:3 place"},
        {107 + 320, 270, WHITE, "centred element at its 4:3 place"},
        {25, 435, YELLOW, "left-anchored: at the left edge"},
        {107 + 25, 435, GREY, "not at its 4:3 place"},
        {2, 465, WHITE, "stretched layer, left end"},
        {WW - 3, 465, WHITE, "stretched layer, right end"},
        {107 - 60 + 15, 315, RED, "CPU-transformed 3D beyond the 4:3 left edge"},
        {590 + 214 + 15, 165, YELLOW, "CPU-transformed 2D, right-anchored"},
        {107 + 590 + 15, 165, GREY, "not at its 4:3 place"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(at(px, w, c.x, c.y), c.argb) << c.what << " at " << c.x << "," << c.y;
}

TEST_F(VrWide, TwoDimensionalOnlyScreensStayCentred)
{
    const nv2a_surface_desc d = surface(0x00200000u);
    uint8_t *px = nullptr;
    uint32_t w = 0, h = 0;
    ml_vk_wide_flip(wide, 0, &px, &w, &h);
    clear(d, GREY);
    quad score(600, 50, 30, 30, BLUE, false);
    draw(d, score);
    ASSERT_EQ(ml_vk_wide_flip(wide, d.color_addr, &px, &w, &h), 0);
    EXPECT_EQ(at(px, w, 107 + 615, 65), BLUE) << "no 3D drawn: the element stays at its 4:3 place";
    EXPECT_EQ(at(px, w, WW - 25, 65), GREY) << "the side area keeps the full clear's colour";
}

// A full-screen layer sampling another surface that has a wide copy (a
// composited scene) samples that copy, so it shows the 3D drawn beyond the
// 4:3 edges; the guest texture itself cannot be decoded here, so without
// the copy nothing would be drawn.
TEST_F(VrWide, StretchedLayerSamplesTheWideCopy)
{
    std::vector<uint8_t> guest(4096);
    ml_vk_texture_cache_config c = vk_test_cache_config(dev, guest.data(), guest.size(), decode_nothing);
    ml_vk_texture_cache *cache = nullptr;
    ASSERT_EQ(ml_vk_texture_cache_create(&c, &cache), 0);
    wide->setup.texture_cache = cache;

    const nv2a_surface_desc scene = surface(0x00100000u), screen = surface(0x00300000u);
    uint8_t *px = nullptr;
    uint32_t w = 0, h = 0;
    ml_vk_wide_flip(wide, 0, &px, &w, &h);
    clear(scene, GREY);
    quad world(-100, 100, 60, 40, GREEN, true);
    draw(scene, world);
    clear(screen, 0xFF000000u);
    quad layer(0, 0, (float)SW, (float)SH, WHITE, false);
    const float uv[4][2] = {{0, 0}, {(float)SW, 0}, {0, (float)SH}, {(float)SW, (float)SH}};
    layer.q.raw.streams[9] = {uv, 0, 2, 2, 8, sizeof uv, {0, 0, 0, 1}};
    layer.q.raw.tex0_size[0] = layer.q.raw.tex0_size[1] = 1.0f;
    s_extents[&layer.q.raw] = {0, (float)SW, 0, (float)SH, 0, (float)SW, 0, (float)SH};
    nv2a_texture_desc t = {};
    t.texel_addr = scene.color_addr;
    t.width = SW;
    t.height = SH;
    t.pitch = SW * 4;
    t.format = 0x12;
    t.levels = 1;
    t.filter = 1u << 24 | 1u << 16;  // nearest
    t.wrap_u = t.wrap_v = 3;         // clamp
    draw(screen, layer, &t);
    ASSERT_EQ(ml_vk_wide_flip(wide, screen.color_addr, &px, &w, &h), 0);
    EXPECT_EQ(at(px, w, 107 - 100 + 30, 120), GREEN) << "the scene's 3D beyond the 4:3 edge, through the layer";
    EXPECT_EQ(at(px, w, 427, 300), GREY);
    EXPECT_EQ(wide->stretched, 1u);
    ml_vk_wide_destroy(wide);
    wide = nullptr;
    ml_vk_texture_cache_destroy(cache);
}

TEST_F(VrWide, SurfacesMirroredAndSizes)
{
    // At most 8 surfaces; the ninth is not mirrored and has nothing to show.
    for (uint32_t i = 0; i < 9; i++)
        clear(surface(0x01000000u + i * 0x200000u), GREY);
    EXPECT_EQ(wide->count, 8u);
    uint8_t *px = nullptr;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(ml_vk_wide_flip(wide, 0x01000000u + 8 * 0x200000u, &px, &w, &h), 1);
    EXPECT_EQ(ml_vk_wide_flip(wide, 0x01000000u, &px, &w, &h), 0);
    EXPECT_EQ(w, WW);
    // Not 4:3: never mirrored.
    ml_vk_wide_mode(wide, 1, 2.0f);
    EXPECT_EQ(wide->count, 0u) << "a scale change drops the copies";
    clear(surface(0x03000000u, 720, 480), GREY);
    EXPECT_EQ(wide->count, 0u);
    // 16:9 at scale 2 and 4:3 at 1.5.
    const struct {
        int mode;
        float scale;
        uint32_t w, h;
    } sizes[] = {{1, 2.0f, 1708, 960}, {0, 1.5f, 960, 720}};
    for (const auto &s : sizes) {
        ml_vk_wide_mode(wide, s.mode, s.scale);
        const nv2a_surface_desc d = surface(0x04000000u);
        clear(d, GREY);
        ASSERT_EQ(ml_vk_wide_flip(wide, d.color_addr, &px, &w, &h), 0);
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(h, s.h);
        EXPECT_EQ(at(px, w, 0, 0), GREY) << "a full clear covers the whole copy";
    }
}

} // namespace
