// The stereo view's trace windows and capped log lines: the texture window
// opens once, the mode-switch windows stop after 40 (a game alternating
// between the eyes mode and another every frame), the frame window opens one
// frame early for two frames; the draw line carries the surface, the raw
// draw, its extent, the texture and the render state; projection changes are
// judged against the threshold and printed at most 80 times; frames without
// HUD are described 40 times; 3D eye-sampling lines stop at 200.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/views/env_var.h"
#include "views/vr_imm_flip.h"
#include "views/vr_trace.h"

namespace {

struct Settings {
    scoped_env tex{"MARLUNE_VULKAN_IMMERSIVE_TRACE_TEX"};
    scoped_env from{"MARLUNE_VULKAN_IMMERSIVE_TRACE"};
    scoped_env at{"MARLUNE_VULKAN_IMMERSIVE_TRACE_AT"};
};

int extent_of(const nv2a_raw_draw *, float out[8])
{
    const float e[8] = {10, 300, 20, 200, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i)
        out[i] = e[i];
    return 1;
}

struct Draw {
    nv2a_surface_desc surface = {0x00200000, 640, 480, 2560, 4, 1, 1};
    nv2a_texture_desc texture = {0x00ABC000, 256, 128, 1024, 0x12, 0, 0, 1, 0, 0, 0};
    nv2a_render_state state = {};
    nv2a_raw_draw raw = {};
    nv2a_draw_batch batch = {};
    Draw()
    {
        state.blend_enable = 1;
        state.blend_src = 0x302;
        state.blend_dst = 0x303;
        state.color_mask = 0x01010101;
        state.depth_test_enable = 1;
        state.depth_func = 0x203;
        state.depth_write = 1;
        state.released_semaphore = 77;
        raw.kind = 1;
        raw.index_count = 36;
        raw.first_w = 2.5f;
        raw.program_hash = 0x0123456789ABCDEFull;
        raw.extent = extent_of;
        batch.texture = &texture;
        batch.render_state = &state;
        batch.raw = &raw;
    }
};

// Runs flips from 1 to last with mode_of(frame) and answers the frames whose flip printed a line.
template <typename F>
std::vector<uint64_t> traced_flips(ml_vk_imm_trace *t, uint64_t last, F mode_of)
{
    std::vector<uint64_t> out;
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= last; ++f)
        if (ml_vk_imm_trace_flip(t, f, 0x100, mode_of(f)))
            out.push_back(f);
    testing::internal::GetCapturedStderr();
    return out;
}

TEST(vr_trace, the_texture_window_opens_once)
{
    Settings env;
    env.tex.set("abc000");
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    Draw d, other;
    other.texture.texel_addr = 0x00111000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 4, 1, &other.surface, &other.batch, 1, 0), 0);
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 5, 1, &d.surface, &d.batch, 1, 0), 1);
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 7, 1, &other.surface, &other.batch, 0, 0), 1) << "frames 5 to 7";
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 8, 1, &other.surface, &other.batch, 0, 0), 0);
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 10, 1, &d.surface, &d.batch, 1, 0), 0) << "a trace has run";
    testing::internal::GetCapturedStderr();

    // The per-stage list counts when the batch has no texture of its own.
    ml_vk_imm_trace_init(&t);
    Draw s;
    s.batch.texture = nullptr;
    s.batch.stage_textures[0] = &s.texture;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 3, 1, &s.surface, &s.batch, 1, 0), 1);
    testing::internal::GetCapturedStderr();
}

// A draw that gets no line of its own (an occlusion query on a 4:3 surface)
// still opens the texture window, silently; the next draws are traced.
TEST(vr_trace, a_draw_without_a_line_opens_the_texture_window)
{
    Settings env;
    env.tex.set("ABC000");
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    Draw d, other;
    other.texture.texel_addr = 0x00111000;
    testing::internal::CaptureStderr();
    ml_vk_imm_trace_texture(&t, 6, &other.batch);
    EXPECT_FALSE(ml_vk_imm_trace_active(&t, 6));
    ml_vk_imm_trace_texture(&t, 6, &d.batch);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.until, 8u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_imm_trace_draw(&t, 8, 1, &other.surface, &other.batch, 0, 0), 1);
    ml_vk_imm_trace_texture(&t, 9, &d.batch);
    EXPECT_EQ(t.until, 8u) << "once per run";
    testing::internal::GetCapturedStderr();
}

TEST(vr_trace, mode_switch_windows_stop_after_40)
{
    Settings env;
    env.from.set("0");
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    // Eyes on odd frames, the scene behind a picture on even ones: a window at every even frame.
    const std::vector<uint64_t> lines = traced_flips(&t, 300, [](uint64_t f) {
        return f % 2 ? ML_VK_IMM_EYES : ML_VK_IMM_BEHIND;
    });
    EXPECT_EQ(t.switch_budget, 0u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), 2u);
    EXPECT_EQ(lines.back(), 80u + 3u) << "the 40th window opens at frame 80 for 3 frames";
    EXPECT_EQ(lines.size(), 82u) << "every flip from 2 to 83";

    // From frame 100 on only.
    env.from.set("100");
    ml_vk_imm_trace_init(&t);
    const std::vector<uint64_t> late = traced_flips(&t, 120, [](uint64_t f) { return f % 2 ? 1 : 2; });
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.front(), 100u);
    // A steady mode opens nothing after its first flip.
    env.from.set("0");
    ml_vk_imm_trace_init(&t);
    const std::vector<uint64_t> steady = traced_flips(&t, 50, [](uint64_t) { return ML_VK_IMM_BEHIND; });
    EXPECT_EQ(steady, (std::vector<uint64_t>{1, 2, 3, 4})) << "only the switch at the first flip";
}

TEST(vr_trace, the_frame_window_opens_a_frame_early)
{
    Settings env;
    env.at.set("50");
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    const std::vector<uint64_t> lines = traced_flips(&t, 100, [](uint64_t) { return ML_VK_IMM_EYES; });
    EXPECT_EQ(lines, (std::vector<uint64_t>{49, 50, 51}));
}

TEST(vr_trace, a_draw_line_says_what_the_draw_is)
{
    Settings env;
    env.at.set("3");
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    testing::internal::CaptureStderr();
    ml_vk_imm_trace_flip(&t, 2, 0x00200000, ML_VK_IMM_EYES);
    testing::internal::GetCapturedStderr();
    Draw d;
    uint32_t counter = 0;
    d.batch.pass_counter = &counter;
    nv2a_texture_desc st1 = {0x00CC0000, 8, 8, 32, 6, 0, 0, 1, 0, 0, 0};
    d.batch.stage_textures[1] = &st1;
    Draw none;
    none.batch.raw = nullptr;
    none.batch.texture = nullptr;
    none.batch.render_state = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_imm_trace_draw(&t, 3, 1, &d.surface, &d.batch, 1, 1), 1);
    ASSERT_EQ(ml_vk_imm_trace_draw(&t, 3, 0, &none.surface, &none.batch, -1, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[imm trace] f3 on 1 into 00200000 640x480 3d 1 prog w0 2.5 idx 36 ext 10..300 x 20..200 tex 00ABC000 "
              "256x128 fmt 12 rt 1 st1 00CC0000 blend 1 0302/0303 mask 01010101 depth 1/0203 write 1 query 1 rel 77 "
              "prog 0123456789ABCDEF\n"
              "[imm trace] f3 on 0 into 00200000 640x480 3d -1 none w0 0 idx 0 ext -1..-1 x -1..-1 tex 00000000 0x0 "
              "fmt 00 rt 0 st1 00000000 blend 0 0000/0000 mask 00000000 depth 0/0000 write 0 query 0 rel 0 prog "
              "0000000000000000\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_imm_trace_flip(&t, 3, 0x00200000, ML_VK_IMM_BEHIND), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[imm trace] f3 flip presented 00200000 -> ") + ml_vk_immersive_mode_name(ML_VK_IMM_BEHIND) +
                  "\n");
}

TEST(vr_trace, projection_changes_beyond_the_threshold_are_counted_and_capped)
{
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    const float first[4] = {500, 500, 320, 240};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_imm_trace_projection(&t, 1, first, 0x100, 0x200), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[immersive proj] frame 1 (1 changes) kx 0.0->500.0 ky 0.0->500.0 cx 0.0->320.0 cy 0.0->240.0 scene "
              "00000100 src 00000200\n");
    const struct {
        float p[4];
        int change;
    } cases[] = {
        {{502.4f, 500, 320, 240}, 0},     // 0.48 % of 500
        {{500, 500, 320, 241.7f}, 1},     // 0.71 % of 240
        {{500, 500, 320, 241.7f}, 0},     // the same again
        {{500, 500, 0.004f, 241.7f}, 1},  // a centre of 0.004 after 320
    };
    uint64_t frame = 2;
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ml_vk_imm_trace_projection(&t, frame++, c.p, 0, 0), c.change) << c.p[0] << " " << c.p[3];
        testing::internal::GetCapturedStderr();
    }
    // Small values: the threshold is 0.005 of at least 1.
    const float small[4] = {500, 500, 0.008f, 241.7f};
    EXPECT_EQ(ml_vk_imm_trace_projection(&t, frame++, small, 0, 0), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) {
        const float p[4] = {(float)(1000 + 10 * i), 500, 320, 240};
        ml_vk_imm_trace_projection(&t, frame++, p, 0, 0);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : said)
        lines += ch == '\n';
    EXPECT_EQ(lines, 80u - 3u) << "80 lines in the run";
    EXPECT_EQ(t.proj_changes, 103u);
}

TEST(vr_trace, frames_without_hud_and_eye_sampling_lines_are_capped)
{
    ml_vk_imm_trace t;
    ml_vk_imm_trace_init(&t);
    testing::internal::CaptureStderr();
    uint32_t described = 0;
    for (uint64_t f = 1; f <= 600; ++f)
        described += ml_vk_imm_trace_hud_frame(&t, f, f % 3 == 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[immersive hud frames] with 200 without 400\n");
    EXPECT_EQ(described, 40u);
    uint32_t due = 0;
    for (int i = 0; i < 250; ++i)
        due += ml_vk_imm_trace_eyes_sampled_due(&t);
    EXPECT_EQ(due, 200u);
}

} // namespace
