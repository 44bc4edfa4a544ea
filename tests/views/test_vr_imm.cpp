// The stereo renderer's GPU side on lavapipe with validation: raw draws of a
// 4:3 guest surface classified and drawn again into the side-by-side eye
// target and the HUD target, mirrored clears keeping only the alpha byte of
// their colour, and the flip handing out the eye and HUD targets with the
// frame record. The HUD is cleared by the first HUD draw of each frame and by
// no other: two later draws of one frame both stay, the previous frame's do
// not.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/raw_quad.h"
#include "support/vk_fixture.h"
#include "views/vr_imm.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_nv2a_raw.h"
#include "vulkan/vk_target.h"

namespace {

const uint32_t SW = 64, SH = 48, EYE = 32;
const uint32_t VA = 0x00100000u;

int no_decode(const nv2a_texture_desc *, uint32_t *) { return 0; }

class VkImmersive : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ml_vk_nv2a_set_draw_decoded(ml_vk_draw_decoded_path);
        ml_vk_immersive_config c = {};
        c.physical = dev.physical_device;
        c.device = dev.device;
        c.queue = dev.queue;
        c.family = dev.queue_family;
        c.eye_width = c.eye_height = EYE;
        c.batch_limit = 64;
        c.decode_cpu_texture = no_decode;
        c.lens_scale = 4.0f;
        c.extent_bound = 1000.0f;
        c.composite_marking = c.world_flag = c.black_clears = 1;
        ASSERT_EQ(ml_vk_immersive_create(&c, &r), 0);
        view.on = 1;
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 4; ++i)
                view.view_proj[e][5 * i] = 1.0f;
        state.color_mask = 0x01010101;
    }
    void TearDown() override
    {
        ml_vk_immersive_destroy(r);
        ml_vk_fixed_scratch_release(&scratch);
        ml_vk_nv2a_set_draw_decoded(nullptr);
        VkTest::TearDown();
    }
    // A raw draw of the quad as the back end hands it over (prepared).
    int draw(raw_quad &q)
    {
        nv2a_draw_batch b = {};
        b.render_state = &state;
        b.raw = &q.raw;
        ml_vk_raw_prepared p;
        int e = ml_vk_raw_prepare_reuse(&q.raw, &p, &scratch);
        EXPECT_EQ(e, 0);
        if (e == 0)
            e = ml_vk_immersive_draw(r, &surface, &b, &p, nullptr, nullptr);
        ml_vk_fixed_release(&p);
        return e;
    }
    // A quad the projection can be read from (a perspective projection
    // matrix): a world draw, a speck at the surface's corner.
    void world(raw_quad &q)
    {
        q.ffp.projection[0][0] = 2.0f;
        q.ffp.projection[1][1] = 2.0f;
        q.ffp.projection[2][2] = 1.0f;
        q.ffp.projection[3][2] = -1.0f;
    }
    int flip(void)
    {
        eyes = hud = lens = nullptr;
        return ml_vk_immersive_flip(r, VA, &view, &frame, &eyes, &hud, &lens);
    }
    std::vector<uint8_t> pixels(ml_vk_target *t)
    {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        std::vector<uint8_t> out((size_t)w * h * 4, 0);
        EXPECT_EQ(ml_vk_target_read_color(t, out.data(), out.size()), 0);
        return out;
    }
    static uint32_t at(const std::vector<uint8_t> &px, uint32_t w, uint32_t x, uint32_t y)
    {
        uint32_t v;
        memcpy(&v, &px[((size_t)y * w + x) * 4], 4);
        return v;  // bytes R, G, B, A from the low end
    }

    ml_vk_immersive *r = nullptr;
    zel_vr_view view = {};
    nv2a_render_state state = {};
    const nv2a_surface_desc surface = {VA, SW, SH, SW * 4, 4, 1, 1};
    ml_vk_raw_scratch scratch = {};
    ml_vk_immersive_frame frame = {};
    ml_vk_target *eyes = nullptr, *hud = nullptr, *lens = nullptr;
};

// The view turns on after a frame with a world draw; the next frame's 2D
// draws on the presented surface go to the HUD, which the first of them
// clears; the flip hands out the eye target (2 eyes x 32 by 32) and the HUD.
TEST_F(VkImmersive, HudIsClearedOncePerFrameByItsFirstDraw)
{
    raw_quad speck(0, 0, 0.5f, 0xFFFFFFFFu);
    world(speck);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(flip(), 0);
    EXPECT_EQ(eyes, nullptr) << "the view was off in that frame";
    ASSERT_TRUE(ml_vk_immersive_on(r));

    // Frame 2: one HUD draw (red, top left).
    raw_quad red(4, 4, 8, 0xFFFF0000u);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(draw(red), 0);
    ASSERT_EQ(flip(), 0);
    ASSERT_NE(eyes, nullptr);
    ASSERT_EQ(hud, ml_vk_immersive_hud(r));
    EXPECT_EQ(frame.hud_present, 1u);
    EXPECT_EQ(frame.width, SW);
    EXPECT_EQ(frame.height, SH);
    EXPECT_EQ(frame.eye_width, EYE);
    EXPECT_EQ(frame.projection_known, 1u);
    uint32_t w = 0, h = 0;
    ml_vk_target_size(eyes, &w, &h);
    EXPECT_EQ(w, 2 * EYE);
    EXPECT_EQ(h, EYE);
    EXPECT_EQ(ml_vk_immersive_hud_clears(r), 1u);

    // Frame 3: two HUD draws (green, blue) elsewhere.
    raw_quad green(40, 4, 8, 0xFF00FF00u), blue(40, 30, 8, 0xFF0000FFu);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(draw(green), 0);
    ASSERT_EQ(draw(blue), 0);
    ASSERT_EQ(flip(), 0);
    ASSERT_EQ(hud, ml_vk_immersive_hud(r));
    EXPECT_EQ(ml_vk_immersive_hud_clears(r), 2u);
    const std::vector<uint8_t> px = pixels(hud);
    EXPECT_EQ(at(px, SW, 8, 8), 0u) << "the previous frame's HUD draw is cleared";
    EXPECT_EQ(at(px, SW, 44, 8), 0xFF00FF00u) << "the first draw of the frame stays";
    EXPECT_EQ(at(px, SW, 44, 34), 0xFFFF0000u) << "the second draw does not clear the first";
    EXPECT_TRUE(messages().empty());
}

// Clears of the surface reach its eye target with only their alpha byte
// (black clears); the HUD target never takes a clear.
TEST_F(VkImmersive, ClearsReachTheEyesAsBlackWithTheirAlpha)
{
    raw_quad speck(0, 0, 0.5f, 0xFFFFFFFFu);
    world(speck);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(flip(), 0);
    ASSERT_TRUE(ml_vk_immersive_on(r));
    ASSERT_EQ(ml_vk_immersive_clear(r, &surface, &state, 0xF3, 0x80FF4020u, 0xFFFFFF00u), 0);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(flip(), 0);
    ASSERT_NE(eyes, nullptr);
    EXPECT_EQ(hud, nullptr) << "no HUD draw, no HUD";
    const std::vector<uint8_t> px = pixels(eyes);
    for (const auto &p : {std::pair<uint32_t, uint32_t>{0, 0}, {2 * EYE - 1, EYE - 1}, {EYE, 0}, {EYE - 1, EYE - 1}})
        EXPECT_EQ(at(px, 2 * EYE, p.first, p.second), 0x80000000u) << p.first << "," << p.second;
    // A surface that is not 4:3 is not mirrored.
    const nv2a_surface_desc wide = {VA + 0x100000u, 72, 48, 72 * 4, 4, 1, 1};
    ASSERT_EQ(ml_vk_immersive_clear(r, &wide, &state, 0xF3, 0xFFFFFFFFu, 0), 0);
    EXPECT_EQ(ml_vk_immersive_state(r)->surface_count, 1u);
    EXPECT_TRUE(messages().empty());
}

} // namespace
