// The stereo renderer's GPU side on lavapipe with validation: raw draws of a
// 4:3 guest surface classified and drawn again into the side-by-side eye
// target and the HUD target, mirrored clears keeping only the alpha byte of
// their colour, and the flip handing out the eye and HUD targets with the
// frame record. The HUD is cleared by the first HUD draw of each frame and by
// no other: two later draws of one frame both stay, the previous frame's do
// not. A guest draw whose texture is an eye image reads that image (lent to
// the guest's target) instead of the guest bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/raw_quad.h"
#include "tests/views/env_var.h"
#include "support/vk_fixture.h"
#include "views/vr_imm.h"
#include "views/vr_ppm.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_nv2a_raw.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture_cache.h"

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
        make(nullptr);
        view.on = 1;
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 4; ++i)
                view.view_proj[e][5 * i] = 1.0f;
        state.color_mask = 0x01010101;
    }
    // The renderer (again), with a texture cache or none.
    void make(ml_vk_texture_cache *cache)
    {
        ml_vk_immersive_destroy(r);
        r = nullptr;
        ml_vk_immersive_config c = {};
        c.texture_cache = cache;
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
        c.target_of = target_of;
        c.target_of_context = static_cast<void *>(this);
        ASSERT_EQ(ml_vk_immersive_create(&c, &r), 0);
    }
    void TearDown() override
    {
        ml_vk_target_destroy(guest_target);
        ml_vk_immersive_destroy(r);
        ml_vk_texture_cache_destroy(cache);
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
    // The same quad as a guest draw into a guest target, with a texture:
    // 1 when the stereo view drew it (its result in *result).
    int guest_draw(ml_vk_target *t, raw_quad &q, const nv2a_texture_desc *texture, std::vector<uint8_t> &dst,
                   int *result)
    {
        nv2a_draw_batch b = {};
        b.render_state = &state;
        b.raw = &q.raw;
        b.texture = texture;
        ml_vk_raw_prepared p;
        EXPECT_EQ(ml_vk_raw_prepare_reuse(&q.raw, &p, &scratch), 0);
        const int drawn = ml_vk_immersive_guest_draw(r, t, &surface, &b, &p, nullptr, nullptr, dst.data(),
                                                     dst.size(), result);
        ml_vk_fixed_release(&p);
        return drawn;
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
    int flip(uint32_t presented = VA)
    {
        eyes = hud = lens = nullptr;
        return ml_vk_immersive_flip(r, presented, &view, &frame, &eyes, &hud, &lens);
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

    // The back end's lookup of a guest surface's target, when a test gives one.
    ml_vk_imm_target_of_fn target_of = nullptr;

    ml_vk_immersive *r = nullptr;
    ml_vk_texture_cache *cache = nullptr;
    ml_vk_target *guest_target = nullptr;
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

// After the eye image holds a frame (a 2D draw on a surface never presented:
// a flat layer in both eyes), a guest draw that samples the surface as an A8R8G8B8 texture
// is drawn by the stereo view (view kind 0) and reads the eye image, not the
// guest bytes (which this test's decoder cannot decode), lent to a batched
// reader and as a snapshot to an unbatched one; a draw sampling a texture of
// another size is left to the back end.
TEST_F(VkImmersive, GuestDrawsSamplingAnEyeImageReadIt)
{
    std::vector<uint8_t> guest(1u << 20, 0);
    ml_vk_texture_cache_config tc = vk_test_cache_config(dev, guest.data(), guest.size(), no_decode);
    ASSERT_EQ(ml_vk_texture_cache_create(&tc, &cache), 0);
    make(cache);
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, SW, SH, &guest_target),
              0);
    ml_vk_target *t = guest_target;
    std::vector<uint8_t> dst((size_t)SW * SH * 4, 0);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    ASSERT_EQ(ml_vk_target_clear_read(t, grey, dst.data(), dst.size()), 0);
    ASSERT_EQ(ml_vk_target_batching(t, 1), 0);  // as the back end keeps guest targets
    ml_vk_target_defer_color_readback(t, 1);

    // The surface is drawn but never presented: its 2D draws are a flat layer of its eye image.
    raw_quad speck(0, 0, 0.5f, 0xFFFFFFFFu);
    world(speck);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(flip(0), 0);
    ASSERT_TRUE(ml_vk_immersive_on(r));
    raw_quad red(0, 0, 64, 0xFFFF0000u);
    ASSERT_EQ(ml_vk_immersive_clear(r, &surface, &state, 0xF3, 0xFF000000u, 0xFFFFFF00u), 0);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(draw(red), 0);
    EXPECT_EQ(ml_vk_immersive_state(r)->flat_batches, 1u);

    nv2a_texture_desc eye = {VA, SW, SH, SW * 4, 0x12, 3, 3, 1, (1u << 24) | (1u << 16), 0, 0};
    raw_quad quad(8, 8, 16, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < 4; ++i)
        quad.raw.streams[9].constant[i] = (float[]){16.0f, 24.0f, 0.0f, 1.0f}[i];
    int result = -99;
    ASSERT_EQ(guest_draw(t, quad, &eye, dst, &result), 1);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(ml_vk_target_finish(t), 0);
    std::vector<uint8_t> px = pixels(t);
    EXPECT_EQ(at(px, SW, 16, 16) & 0x00FFFFFFu, 0x0000FFu) << "the eye image's red, sampled";
    EXPECT_EQ(at(px, SW, 40, 40), at(px, SW, 0, 0)) << "outside the quad the guest target is untouched";

    // A reader without batches gets a snapshot of the eye image instead of a loan.
    ASSERT_EQ(ml_vk_target_batching(t, 0), 0);
    raw_quad low(8, 30, 8, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < 4; ++i)
        low.raw.streams[9].constant[i] = quad.raw.streams[9].constant[i];
    result = -99;
    ASSERT_EQ(guest_draw(t, low, &eye, dst, &result), 1);
    EXPECT_EQ(result, 0);
    px = pixels(t);
    EXPECT_EQ(at(px, SW, 12, 34) & 0x00FFFFFFu, 0x0000FFu) << "the eye image's red, from a snapshot";

    nv2a_texture_desc other = eye;
    other.width = 32;
    EXPECT_EQ(guest_draw(t, quad, &other, dst, &result), 0) << "not an eye image: the back end draws it";
    ASSERT_EQ(flip(0), 0);
    EXPECT_TRUE(messages().empty());
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The renderer's draws and flips print the diagnostic lines at their places:
// at log level 3 the camera line of frame 0's fixed-function world draw, the
// big-HUD line of a HUD draw without an extent, the switch lines, the frame
// window of MARLUNE_VULKAN_IMMERSIVE_TRACE_AT (its flip and draw lines), and
// the summary at frame 120 with its surface line; at level 0 only the trace
// window's lines.
TEST_F(VkImmersive, DiagnosticLinesFollowTheDrawsAndFlips)
{
    scoped_env level("MARLUNE_VULKAN_IMMERSIVE_LOG"), at("MARLUNE_VULKAN_IMMERSIVE_TRACE_AT");
    for (const char *log : {"3", "0"}) {
        SCOPED_TRACE(log);
        level.set(log);
        at.set("3");
        make(nullptr);
        raw_quad speck(0, 0, 0.5f, 0xFFFFFFFFu), red(4, 4, 8, 0xFFFF0000u);
        world(speck);
        testing::internal::CaptureStderr();
        EXPECT_EQ(draw(speck), 0);
        EXPECT_EQ(flip(), 0);  // frame 0: the view turns on
        EXPECT_EQ(draw(speck), 0);
        EXPECT_EQ(draw(red), 0);
        EXPECT_EQ(flip(), 0);  // frame 1: the eyes with the HUD
        EXPECT_EQ(flip(), 0);  // frame 2: nothing drawn, the last picture again
        EXPECT_EQ(draw(speck), 0);
        EXPECT_EQ(flip(), 0);  // frame 3: the eyes
        while (ml_vk_immersive_state(r)->frame < 120)
            EXPECT_EQ(flip(), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        if (log[0] == '0') {
            EXPECT_EQ(count_of(said, "[immersive"), 0u) << said;
            EXPECT_EQ(count_of(said, "[imm trace]"), 4u) << "the trace window needs no log level: " << said;
            continue;
        }
        EXPECT_EQ(count_of(said, "[immersive camera] frame 0 at "), 1u) << said;
        EXPECT_EQ(count_of(said, "[immersive camera]"), 1u) << "frames divisible by 60 only: " << said;
        EXPECT_EQ(count_of(said, "[immersive big hud] frame 1 into 00100000 fixed w0 "), 1u) << said;
        EXPECT_EQ(count_of(said, " idx 6 extent 0..0 x 0..0 (-100%) blend 0 0000/0000 mask 01010101 alpha 0 tex "
                                 "00000000 0x0 fmt 00\n"),
                  1u)
            << said;
        EXPECT_EQ(count_of(said, "[immersive switch] frame 1 -> eyes: on 1 presented 00100000 (3D 1, composited 0, "
                                 "eyes 1) total 3D 1 projection 1\n"),
                  1u)
            << said;
        EXPECT_EQ(count_of(said, "[immersive switch] frame 2 -> the last picture again: on 1 "), 1u) << said;
        EXPECT_EQ(count_of(said, "[immersive switch] frame 3 -> eyes: "), 1u) << said;
        EXPECT_EQ(count_of(said, "[imm trace] f2 flip presented 00100000 -> the last picture again\n"), 1u) << said;
        EXPECT_EQ(count_of(said, "[imm trace] f3 on 1 into 00100000 64x48 3d 1 fixed "), 1u) << said;
        EXPECT_EQ(count_of(said, "[imm trace] f3 flip presented 00100000 -> eyes\n"), 1u) << said;
        EXPECT_EQ(count_of(said, "[imm trace]"), 4u) << "frames 2 to 4: " << said;
        EXPECT_EQ(count_of(said, "[immersive] frame 120 "), 1u) << said;
        EXPECT_EQ(count_of(said, "[immersive]   surface 00100000 64x48 presented: "), 1u) << said;
        EXPECT_EQ(count_of(said, "[immersive proj] frame 1 (1 changes) "), 1u) << said;
        EXPECT_EQ(count_of(said, "[immersive] frame 1 lens 00000000: fresh in 0 of 1 frames (0x0, 0 draws not "
                                 "copied)"),
                  1u)
            << said;
    }
    EXPECT_TRUE(messages().empty());
}

// With MARLUNE_VULKAN_IMMERSIVE_DUMP (every flip from frame 1): a flip whose
// scene has an eye target writes the scene's eyes, the back end's own target
// of the scene surface, the HUD drawn in that frame and the shown eyes, each
// a whole PPM file of its target's size; a flip without a scene this frame
// writes none.
TEST_F(VkImmersive, DumpsTakeTheFramesTargets)
{
    const std::string folder = temp_dir_make("vrimm-dumps");
    ASSERT_FALSE(folder.empty());
    scoped_env dir("MARLUNE_VULKAN_IMMERSIVE_DUMP"), every("MARLUNE_VULKAN_IMMERSIVE_DUMP_EVERY"),
        from("MARLUNE_VULKAN_IMMERSIVE_DUMP_FROM");
    dir.set(folder.c_str());
    every.set("1");
    from.set("1");
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, SW, SH, &guest_target),
              0);
    std::vector<uint8_t> dst((size_t)SW * SH * 4, 0);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    ASSERT_EQ(ml_vk_target_clear_read(guest_target, grey, dst.data(), dst.size()), 0);
    using Self = std::remove_pointer_t<decltype(this)>;
    target_of = [](void *context, uint32_t address) -> ml_vk_target * {
        return address == VA ? static_cast<Self *>(static_cast<VkImmersive *>(context))->guest_target : nullptr;
    };
    make(nullptr);
    raw_quad speck(0, 0, 0.5f, 0xFFFFFFFFu), red(4, 4, 8, 0xFFFF0000u);
    world(speck);
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(flip(), 0);  // frame 0: before the first dump frame, and no eye target yet
    ASSERT_EQ(draw(speck), 0);
    ASSERT_EQ(draw(red), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(flip(), 0);  // frame 1
    ASSERT_EQ(flip(), 0);  // frame 2: nothing drawn, no scene
    const std::string said = testing::internal::GetCapturedStderr();
    std::string want;
    const struct {
        const char *what;
        uint32_t width, height;
    } files[] = {{"eyes", 2 * EYE, EYE}, {"flat", SW, SH}, {"hud", SW, SH}, {"shown", 2 * EYE, EYE}};
    for (const auto &f : files) {
        const std::string path = folder + "/scene-00001-" + f.what + ".ppm";
        want += "[immersive] dumped " + path + "\n";
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string header = "P6\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
        EXPECT_EQ(bytes.size(), header.size() + (size_t)f.width * f.height * 3) << path;
        EXPECT_EQ(bytes.compare(0, header.size(), header), 0) << path;
    }
    EXPECT_EQ(said, want);
    temp_dir_remove(folder);
    EXPECT_TRUE(messages().empty());
}

} // namespace
