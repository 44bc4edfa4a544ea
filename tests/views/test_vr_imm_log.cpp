// The stereo view's draw and flip log lines, made from plain records: each
// line's exact text, the log level that lets it through, its frame-number
// rule and its cap (camera lines 3 per frame, 3D eye-sampling lines 200 per
// run, the lens line once a second); the camera's place against GLM's inverse
// of the view matrix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "views/vr_imm_draw.h"
#include "views/vr_imm_log.h"

namespace {

// The eight floats are x from and to, y from and to, then the same for u and v. The box is 320 x
// 240 = 76800 of the 640 x 480 surface's 307200 pixels, so 25 %, above the HUD line's 20 % limit.
// The 1 returned says that an extent was found.
int extent_half(const nv2a_raw_draw *, float out[8])
{
    const float e[8] = {10, 330, 20, 260, 0, 1, 0.25f, 0.75f};
    memcpy(out, e, sizeof e);
    return 1;
}

// Here 100 x 100 = 10000 of 307200 pixels, about 3 %, stays under the HUD line's limit.
int extent_small(const nv2a_raw_draw *, float out[8])
{
    const float e[8] = {0, 100, 0, 100, 0, 1, 0, 1};
    memcpy(out, e, sizeof e);
    return 1;
}

// A tracked surface whose eye image a 640 x 480 A8R8G8B8 texture at 0x300000 shows.
struct Records {
    ml_vk_imm_state s = {};
    nv2a_surface_desc surface = {0x00200000, 640, 480, 2560, 4, 1, 1};
    nv2a_texture_desc eye_tex = {0x00300000, 640, 480, 2560, 0x12, 0, 0, 1, 0, 0, 0};
    nv2a_texture_desc other = {0x00ABC000, 64, 32, 256, 0x06, 0, 0, 1, 0, 0, 0};
    nv2a_render_state state = {};
    nv2a_raw_draw raw = {};
    nv2a_ffp_block block = {};
    nv2a_draw_batch batch = {};
    // Has no initializer of its own; the constructor's ml_vk_imm_trace_init makes it ready, so
    // each Records starts with unused caps and counts.
    ml_vk_imm_trace trace;
    ml_vk_imm_log log = {};
    // The batch points at this object's own state and raw members, so a copied Records would still
    // refer to the original's. Tests build a new one for each case instead, which also keeps one
    // case's caps from silencing another.
    Records(int level, uint64_t frame)
    {
        s.settings.log_level = level;
        s.frame = frame;
        s.surface_count = 2;
        s.surfaces[0] = {};
        s.surfaces[0].address = 0x00200000, s.surfaces[0].width = 640, s.surfaces[0].height = 480;
        s.surfaces[1] = {};
        // Same address and size as eye_tex: this is how a sampled texture is matched to the
        // surface that has an eye image. The divisor of 2 set below is what the 3D line prints as
        // "div 2".
        s.surfaces[1].address = 0x00300000, s.surfaces[1].width = 640, s.surfaces[1].height = 480;
        s.surfaces[1].eyes = reinterpret_cast<ml_vk_target *>(0x10);  // opaque here
        s.surfaces[1].generation = 3;
        s.surfaces[1].divisor = 2;
        state.blend_enable = 1, state.blend_src = 0x302, state.blend_dst = 0x303;
        state.color_mask = 0x01010101, state.alpha_test_enable = 1, state.depth_test_enable = 1;
        // Kind 1 is the vertex-program draw that the lines call "prog"; fixed() turns it into a
        // fixed-function one.
        raw.kind = 1, raw.index_count = 6, raw.first_w = 2.5f, raw.extent = extent_half;
        batch.render_state = &state;
        batch.raw = &raw;
        ml_vk_imm_trace_init(&trace);
    }
    // Stores a pointer, not a copy, so a test may fill the block after this call and the log still
    // sees the values.
    void fixed() { raw.kind = 2, raw.ffp = &block; }
};

// Returns everything f writes to stderr. GoogleTest allows one stderr capture at a time, so f must
// not start another; expectations inside f are fine.
template <typename F> std::string said(F f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The HUD line: level 1, more than 20 % of the surface or no extent.
TEST(vr_imm_log, big_hud_lines_by_level_and_size)
{
    // The no-extent case runs at level 2, which shows that level 1 is a minimum and not an exact
    // match. Its size prints as -100 % because a missing extent counts as "unknown, so print" and
    // not as too small.
    const struct {
        const char *what;
        int level;
        int extent;  // 0 none, 1 half (25 %), 2 small (3 %)
        const char *want;
    } cases[] = {
        {"a quarter of the surface", 1, 1,
         "[immersive big hud] frame 7 into 00200000 prog w0 2.5 idx 6 extent 10..330 x 20..260 (25%) blend 1 "
         "0302/0303 mask 01010101 alpha 1 tex 00ABC000 64x32 fmt 06\n"},
        {"no extent", 2, 0,
         "[immersive big hud] frame 7 into 00200000 prog w0 2.5 idx 6 extent 0..0 x 0..0 (-100%) blend 1 0302/0303 "
         "mask 01010101 alpha 1 tex 00ABC000 64x32 fmt 06\n"},
        {"3 %", 1, 2, ""},
        {"level 0", 0, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Records r(c.level, 7);
        // The HUD line names the batch's own texture, so this is where "tex 00ABC000 64x32 fmt 06"
        // comes from.
        r.batch.texture = &r.other;
        r.raw.extent = c.extent == 0 ? nullptr : c.extent == 1 ? extent_half : extent_small;
        EXPECT_EQ(said([&] { ml_vk_imm_log_hud(&r.s, &r.surface, &r.batch); }), c.want);
    }
}

// The camera line: the place of a view matrix made by GLM's lookAt comes back
// as GLM's inverse says; level 2, frames divisible by 60, 3 a frame.
TEST(vr_imm_log, camera_lines_place_the_camera)
{
    const glm::vec3 eye(1.5f, 2.0f, -3.25f);
    const glm::mat4 view = glm::lookAt(eye, glm::vec3(4.0f, 0.5f, 2.0f), glm::vec3(0.1f, 1.0f, 0.0f));
    // The view matrix takes the camera to the origin, so the last column of its inverse is the
    // camera's place in the world.
    const glm::vec4 place = glm::inverse(view)[3];
    char want[160];
    // GLM indexes by column first, so view[0][1], view[1][1] and view[2][1] are the second row,
    // the camera's up direction.
    snprintf(want, sizeof want, "[immersive camera] frame 120 at %.2f %.2f %.2f up-row %.2f %.2f %.2f\n", place.x,
             place.y, place.z, view[0][1], view[1][1], view[2][1]);
    // Checks the expected text itself against the eye given to lookAt, so a mistake in the GLM
    // side can't pass unnoticed by agreeing with the log.
    EXPECT_NE(std::string(want).find("at 1.50 2.00 -3.25 "), std::string::npos) << want;
    Records r(2, 120);
    r.fixed();
    // The block is indexed row first and GLM column first, hence the swapped indices. Without the
    // swap the translation would land in the bottom row and the place would come out wrong.
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            r.block.modelview[0][row][col] = view[col][row];
    std::string lines = said([&] {
        // Four calls in one frame for three lines: the fourth must be dropped by the cap.
        for (int i = 0; i < 4; ++i)
            ml_vk_imm_log_view_lines(&r.log, &r.s, &r.batch);
    });
    EXPECT_EQ(lines, std::string(want) + want + want) << "3 a frame";
    // Keeps the same log record, whose cap is used up for frame 120, so a line here proves that a
    // new frame number opens the cap again.
    r.s.frame = 180;
    lines = said([&] { ml_vk_imm_log_view_lines(&r.log, &r.s, &r.batch); });
    EXPECT_NE(lines.find("[immersive camera] frame 180 at 1.50 2.00 -3.25 "), std::string::npos) << lines;
    // Each case breaks one condition only: the level, the frame number (241 is not divisible by
    // 60), or the fixed-function block.
    const struct {
        int level;
        uint64_t frame;
        bool block;
    } silent[] = {{1, 240, true}, {2, 241, true}, {3, 300, false}};
    for (const auto &c : silent) {
        Records q(c.level, c.frame);
        q.fixed();
        if (!c.block)
            q.raw.ffp = nullptr;
        EXPECT_EQ(said([&] { ml_vk_imm_log_view_lines(&q.log, &q.s, &q.batch); }), "") << c.level << " " << c.frame;
    }
}

// The height line: vertex-program draws with w0 above 1, frames divisible by
// 10, an extent and a known scene projection; level 2.
TEST(vr_imm_log, height_lines_size_the_extent_in_game_units)
{
    // The first case meets every condition and each later one spoils a single one. Frame 30
    // divides by 10 but not by 60, and w0 must be above 1, so exactly 1.0 stays silent.
    const struct {
        const char *what;
        int level;
        uint64_t frame;
        float w0;
        bool known, extent;
        const char *want;
    } cases[] = {
        {"sized", 2, 30, 2.5f, true, true, "[immersive height] w 2.50 extent 320 x 240 px: 1.60 x 1.50 units\n"},
        {"level 1", 1, 30, 2.5f, true, true, ""},
        {"frame 31", 2, 31, 2.5f, true, true, ""},
        {"w0 1", 2, 30, 1.0f, true, true, ""},
        {"scene unknown", 2, 30, 2.5f, false, true, ""},
        {"no extent", 2, 30, 2.5f, true, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Records r(c.level, c.frame);
        r.raw.first_w = c.w0;
        r.s.scene_known = c.known;
        // Filled in even for the unknown scene, so that case is silenced by the flag and not by
        // zeros. The negative focal value checks that the size uses its magnitude: 2.5 x 240 / 400
        // = 1.50.
        r.s.scene = {500.0f, -400.0f, 320.0f, 240.0f, 1.0f};
        if (!c.extent)
            r.raw.extent = nullptr;
        const std::string got = said([&] { ml_vk_imm_log_view_lines(&r.log, &r.s, &r.batch); });
        EXPECT_EQ(got, c.want) << "2.5 x 320 / 500 and 2.5 x 240 / |-400|";
    }
}

// 3D draws: one line per texture showing an eye image (stage 4 the batch's
// own), level 1, 200 lines in the run.
TEST(vr_imm_log, world_draws_sampling_eye_images_are_capped_at_200)
{
    Records r(1, 9);
    r.batch.texture = &r.eye_tex;
    r.batch.stage_textures[2] = &r.eye_tex;
    // An ordinary texture on a stage whose flag is not set; it must add no line.
    r.batch.stage_textures[1] = &r.other;
    ml_vk_immersive_view view = {};
    view.kind = ML_VK_IMM_VIEW_WORLD;
    // A 3D view keeps its sampled-texture mask shifted up beside the WORLD flag, while a flat view
    // has the same bits unshifted. Here they stand for stage 2 and the batch's own texture.
    view.flags = ML_VK_IMM_FLAG_WORLD | (((1u << 2) | ML_VK_IMM_FLAG_BATCH_TEXTURE) << ML_VK_IMM_FLAG_WORLD_SHIFT);
    const std::string line = "[immersive 3D eyes-sampled] frame 9 into 00200000 stage %u from 00300000 640x480 fmt 12 "
                             "div 2: xy 10..330 20..260 uv 0.00..1.00 0.25..0.75 prog idx 6 blend 1 0302/0303\n";
    char two[256], four[256];
    snprintf(two, sizeof two, line.c_str(), 2u);
    snprintf(four, sizeof four, line.c_str(), 4u);
    // The return value is the number of lines printed, with stage 2 before the batch's own
    // texture.
    EXPECT_EQ(said([&] { EXPECT_EQ(ml_vk_imm_log_eye_draw(&r.trace, &r.s, &r.surface, &r.batch, &view), 2); }),
              std::string(two) + four);
    // Starts at the two lines already printed, as the cap covers the whole trace. The loop asks
    // for 300 more, but 99 calls of two lines use up the remaining 198.
    int printed = 2;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; ++i)
        printed += ml_vk_imm_log_eye_draw(&r.trace, &r.s, &r.surface, &r.batch, &view);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, 200);
    Records quiet(0, 9);
    // The copied batch still points into r, which outlives this use; the render state is then
    // pointed back at quiet's own.
    quiet.batch = r.batch;
    quiet.batch.render_state = &quiet.state;
    EXPECT_EQ(said([&] { ml_vk_imm_log_eye_draw(&quiet.trace, &quiet.s, &quiet.surface, &quiet.batch, &view); }), "");
}

// Flat draws at frames divisible by 30: level 3 the block's (or the program's)
// line and the flat line, level 2 the eyes-sampled line.
TEST(vr_imm_log, flat_lines_by_level_and_frame)
{
    Records base(3, 60);
    // Row 3 and column 2 of the projection share the element [3][2], so its -1 shows up in both
    // groups.
    const std::string ff =
        "[immersive flat ff] usecomp 1 skin 2 proj row3 0 0 -1 0 col2 0.5 0 -1.002 -1 comp row3 0.25 0 1 3\n";
    // The two spaces after "extent" are where "(none)" goes when there is no extent. The final 14
    // is hexadecimal: bit 4 for the batch's own texture and bit 2 for stage 2.
    const std::string flat =
        "[immersive flat] frame 60 into 00200000 idx 6 extent  10..330 x 20..260 blend 1 0302/0303 mask 01010101 "
        "depth 1 alpha 1 tex 00300000/12 st0 00ABC000/06 st1 00000000 st2 00300000 st3 00000000 sbs 14\n";
    // With one decimal, 0.25 and 0.75 are exact ties that round to the even digit, giving 0.2 and
    // 0.8.
    const std::string sampled = "[immersive eyes-sampled] frame 60 into 00200000 from 00300000 640x480 fmt 12: xy "
                                "10..330 20..260 uv 0.0..1.0 0.2..0.8 mask 14\n";
    const struct {
        const char *what;
        int level;
        uint64_t frame;
        bool fixed;
        std::string want;
    } cases[] = {
        {"level 3, fixed", 3, 60, true, ff + flat + sampled},
        {"level 3, program", 3, 60, false, "[immersive flat prog] w0 2.5\n" + flat + sampled},
        {"level 2", 2, 60, true, sampled},
        {"frame 61", 3, 61, true, ""},
        {"level 1", 1, 60, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Records r(c.level, c.frame);
        if (c.fixed)
            r.fixed();
        // The block is filled in for the program case too, but is reached only through raw.ffp,
        // which fixed() sets; without it the "flat prog" line is printed.
        r.block.composite_only = 1, r.block.skin_mode = 2;
        r.block.projection[3][2] = -1, r.block.projection[0][2] = 0.5f, r.block.projection[2][2] = -1.002f;
        r.block.composite[3][0] = 0.25f, r.block.composite[3][2] = 1, r.block.composite[3][3] = 3;
        r.batch.texture = &r.eye_tex;
        r.batch.stage_textures[0] = &r.other;
        r.batch.stage_textures[2] = &r.eye_tex;
        ml_vk_immersive_view view = {};
        view.kind = ML_VK_IMM_VIEW_FLAT;
        view.flags = ML_VK_IMM_FLAG_BATCH_TEXTURE | (1u << 2);
        EXPECT_EQ(said([&] { ml_vk_imm_log_eye_draw(&r.trace, &r.s, &r.surface, &r.batch, &view); }), c.want);
    }
    // Without an extent the flat line says so; without a flagged texture no eyes-sampled line.
    Records r(3, 90);
    // The view's flags stay zero here, so the mask prints as 0 and the eyes-sampled line is left
    // out, although level 3 and frame 90 would allow it.
    r.raw.extent = nullptr;
    ml_vk_immersive_view view = {};
    view.kind = ML_VK_IMM_VIEW_FLAT;
    const std::string got = said([&] { ml_vk_imm_log_eye_draw(&r.trace, &r.s, &r.surface, &r.batch, &view); });
    EXPECT_EQ(got, "[immersive flat prog] w0 2.5\n[immersive flat] frame 90 into 00200000 idx 6 extent (none) 0..0 x "
                   "0..0 blend 1 0302/0303 mask 01010101 depth 1 alpha 1 tex 00000000/00 st0 00000000/00 st1 "
                   "00000000 st2 00000000 st3 00000000 sbs 0\n");
}

// The flip's lines: the switch when the mode changes, the description of a
// frame shown without HUD (presented marked "*", recently presented "+"),
// the projection change; nothing below level 1 or for a steady mode.
TEST(vr_imm_log, flip_lines_switch_hud_and_projection)
{
    Records r(1, 41);
    r.s.was = ML_VK_IMM_SCREEN;
    r.s.on = 1;
    r.s.scene_known = 1;
    r.s.surfaces[0].world = 12, r.s.surfaces[0].compositing = 1, r.s.surfaces[0].flat = 2;
    r.s.surfaces[1].hud = 4, r.s.surfaces[1].full_screen = 1;
    // Presented at frame 38, three frames before this flip, so the surface still counts as recent
    // and gets its "+".
    ml_vk_immersive_recent_push(&r.s, 0x00300000, 38);
    ml_vk_imm_scene scene = {0, 0, 12};
    ml_vk_imm_choice choice = {ML_VK_IMM_EYES, 0, 0};
    ml_vk_immersive_frame frame = {};
    frame.focal_x = 500, frame.focal_y = 480, frame.centre_x = 320, frame.centre_y = 240;
    // The facts hold pointers, so changing frame further down changes what the next call sees.
    const ml_vk_imm_flip_facts facts = {0x00200000, &scene, &choice, &frame};
    EXPECT_EQ(said([&] { ml_vk_imm_log_flip(&r.trace, &r.s, &facts); }),
              std::string("[immersive switch] frame 41 -> ") + ml_vk_immersive_mode_name(ML_VK_IMM_EYES) +
                  ": on 1 presented 00200000 (3D 12, composited 1, eyes 0) total 3D 12 projection 1\n"
                  "[immersive no hud] frame 41 (with 0, without 1) presented 00200000: 00200000* 3D 12 flat 2 hud 0 "
                  "full 0 comp 1; 00300000+ 3D 0 flat 0 hud 4 full 1 comp 0;\n"
                  "[immersive proj] frame 41 (1 changes) kx 0.0->500.0 ky 0.0->480.0 cx 0.0->320.0 cy 0.0->240.0 "
                  "scene 00200000 src 00200000\n");
    // The same mode with HUD and the same projection: nothing to say.
    r.s.was = ML_VK_IMM_EYES;
    frame.hud_present = 1;
    EXPECT_EQ(said([&] { ml_vk_imm_log_flip(&r.trace, &r.s, &facts); }), "");
    // The first flip had no HUD and counted as "without"; this one is counted even though it
    // prints nothing.
    EXPECT_EQ(r.trace.with_hud, 1u);
    // Nothing shown: the switch only, with no record presented.
    ml_vk_imm_scene none = {-1, -1, 0};
    ml_vk_imm_choice screen = {ML_VK_IMM_SCREEN, -1, 0};
    const ml_vk_imm_flip_facts off = {0x00500000, &none, &screen, &frame};
    EXPECT_EQ(said([&] { ml_vk_imm_log_flip(&r.trace, &r.s, &off); }),
              std::string("[immersive switch] frame 41 -> ") + ml_vk_immersive_mode_name(ML_VK_IMM_SCREEN) +
                  ": on 1 presented 00500000 (3D 0, composited 0, eyes 0) total 3D 0 projection 1\n");
    Records quiet(0, 41);
    EXPECT_EQ(said([&] { ml_vk_imm_log_flip(&quiet.trace, &quiet.s, &facts); }), "");
}

// The lens line: counted every fresh frame, printed once at least a second
// has passed since the last one, and the counts start again.
TEST(vr_imm_log, the_lens_line_comes_once_a_second)
{
    Records r(1, 100);
    ml_vk_immersive_frame frame = {};
    frame.lens_present = 1, frame.lens_width = 1024, frame.lens_height = 1024;
    // The angles are in radians and printed in degrees: 0.1 becomes 5.730 and -0.05 becomes
    // -2.865.
    frame.lens = {0.1f, -0.05f, 2.5f, 0.75f, 1, {0, 0, 0, 0}};
    const uint64_t s = 1000000000ull;
    // A zeroed log has its last print at time 0, so the first call, at five seconds, prints at
    // once.
    EXPECT_EQ(said([&] { EXPECT_EQ(ml_vk_imm_log_lens(&r.log, &r.s, 0x00400000, &frame, 3, 5 * s), 1); }),
              "[immersive] frame 100 lens 00400000: fresh in 1 of 1 frames (1024x1024, 3 draws not copied); drawn at "
              "yaw 5.730 pitch -2.865 deg, focal 2.500, guard 0.75, follow 1\n");
    int printed = 0;
    std::string lines = said([&] {
        for (int i = 1; i <= 10; ++i) {
            // Odd steps are fresh: 1, 3, 5, 7 and 9, so 5 of 10. Had the counts not started again
            // after the first line, it would read 6 of 11.
            frame.lens_present = i % 2;
            r.s.frame = 100 + i;
            // The steps are a tenth of a second apart, so only the tenth, at exactly six seconds,
            // is a full second after the last line. Multiplying before dividing keeps that time
            // exact. That step has no fresh lens, yet it still prints.
            printed += ml_vk_imm_log_lens(&r.log, &r.s, 0x00400000, &frame, 3, 5 * s + (uint64_t)i * s / 10);
        }
    });
    EXPECT_EQ(printed, 1);
    EXPECT_NE(lines.find("[immersive] frame 110 lens 00400000: fresh in 5 of 10 frames"), std::string::npos) << lines;
    Records quiet(0, 100);
    EXPECT_EQ(said([&] { ml_vk_imm_log_lens(&quiet.log, &quiet.s, 0, &frame, 0, 5 * s); }), "");
}

// The summary at frame counters divisible by 120, with a line per tracked surface.
TEST(vr_imm_log, the_summary_every_120_frames)
{
    Records r(1, 240);
    r.s.on = 1;
    r.s.scene_known = 1;
    // 0.015625 is an exact tie at five decimals and rounds to the even digit, hence 0.01562 in the
    // line.
    r.s.scene = {512.5f, 480.0f, 320.0f, 240.0f, 0.015625f};
    r.s.zoom_base = 512.5f;
    r.s.world_batches = 900, r.s.hud_batches = 40, r.s.flat_batches = 7, r.s.skipped_batches = 2;
    r.s.surfaces[0].world = 15, r.s.surfaces[0].eye_work = 17, r.s.surfaces[0].flat = 1;
    r.s.surfaces[1].hud = 3, r.s.surfaces[1].full_screen = 1;
    // Four frames before the summary, which marks this surface "shown", while the address passed
    // to the call is marked "presented".
    ml_vk_immersive_recent_push(&r.s, 0x00300000, 236);
    EXPECT_EQ(said([&] { EXPECT_EQ(ml_vk_imm_log_summary(&r.s, 0x00200000, 15), 1); }),
              "[immersive] frame 240 immersive: 3D 15 (presented 00200000), batches world/hud/flat/skipped "
              "900/40/7/2, projection known kx 512.5 ky 480.0 cx 320.0 cy 240.0 1/pz 0.01562 zoom base 512.5\n"
              "[immersive]   surface 00200000 640x480 presented: 3D 15, 2D flat 1 hud 0 (full-screen 0), eye work 17\n"
              "[immersive]   surface 00300000 640x480 shown: 3D 0, 2D flat 0 hud 3 (full-screen 1), eye work 0\n");
    r.s.frame = 241;
    EXPECT_EQ(said([&] { ml_vk_imm_log_summary(&r.s, 0x00200000, 15); }), "");
    // Frame 240 would be due, so the level alone keeps this silent.
    Records quiet(0, 240);
    EXPECT_EQ(said([&] { ml_vk_imm_log_summary(&quiet.s, 0, 0); }), "");
}

} // namespace
