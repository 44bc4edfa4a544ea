// The shot probe on lavapipe with validation and synchronization validation:
// eye targets whose depth is a plane at a known distance (window depth from
// GLM's projection, in float D32 and packed D24 targets) give that distance
// along the gun's ray and along the lens's aim line, one flip after the probe
// was taken; a line out of the eye's view resets the result to 0 at once and
// an older probe finishing later does not overwrite it; a ray across a
// 1,024-pixel eye keeps its far 1,022 pixels (1,024 steps, 32 segments) and
// still finds the plane; three probes in flight start no fourth; every
// failure of the set-up switches the probe off without leaking; and a fence
// wait that times out when the probes are freed goes to the fatal path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "tests/views/env_var.h"
#include "views/vr_shot.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"

namespace {

constexpr float NEAR_Z = 0.1f, FAR_Z = 100.0f;

// The window depth of eye-space depth z (negative) as GLM's projection gives it.
float window_depth(const glm::mat4 &m, float z)
{
    const glm::vec4 c = m * glm::vec4(0, 0, z, 1);
    return c.z / c.w * 0.5f + 0.5f;
}

class VrShot : public VkTest {
protected:
    std::vector<ml_vk_target *> targets;
    ml_vk_shot_state probe = {};
    zel_vr_view view = {};

    void TearDown() override
    {
        ml_vk_shot_free(&probe);
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    // Eyes of eye_w x eye_h side by side, their depth the plane z = -distance
    // of the projection (1.0 for no plane).
    ml_vk_target *eyes(uint32_t eye_w, uint32_t eye_h, uint32_t format, const glm::mat4 &m, float distance,
                       float right_distance = 0)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, 2 * eye_w,
                                            eye_h, format, &t),
                  0);
        if (!t)
            return nullptr;
        targets.push_back(t);
        const size_t n = (size_t)2 * eye_w * eye_h;
        std::vector<uint8_t> colour(n * 4), stencil(n, 0);
        const float black[4] = {0, 0, 0, 1};
        EXPECT_EQ(ml_vk_target_clear_read(t, black, colour.data(), colour.size()), 0);
        std::vector<float> depth(n, distance > 0 ? window_depth(m, -distance) : 1.0f);
        if (right_distance > 0)
            for (size_t i = 0; i < n; ++i)
                if (i % (2 * eye_w) >= eye_w)
                    depth[i] = window_depth(m, -right_distance);
        EXPECT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), n), 0);
        return t;
    }
    void set_view(const glm::mat4 &m, const glm::vec3 &origin, const glm::vec3 &direction)
    {
        memset(&view, 0, sizeof view);
        view.on = 1;
        memcpy(view.view_proj[0], glm::value_ptr(m), 64);
        memcpy(view.view_proj[1], glm::value_ptr(m), 64);
        view.gun_present = 1;
        const glm::vec3 d = glm::normalize(direction);
        memcpy(view.gun_origin, &origin.x, 12);
        memcpy(view.gun_direction, &d.x, 12);
    }
    void run(ml_vk_target *t, uint32_t eye_w, uint32_t eye_h, uint64_t frame,
             const ml_vk_imm_lens_params *lens = nullptr, float scale = 1.0f)
    {
        const ml_vk_shot_input in = {frame, t, eye_w, eye_h, scale, &view, lens};
        ml_vk_shot_probe(&probe, &in);
    }
    void wait_all()
    {
        for (uint32_t i = 0; probe.slots && i < ML_VK_SHOT_SLOTS; ++i)
            if (probe.slots[i].busy)
                ASSERT_EQ(vkWaitForFences(dev.device, 1, &probe.slots[i].fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
    }
    uint32_t busy() const
    {
        uint32_t n = 0;
        for (uint32_t i = 0; probe.slots && i < ML_VK_SHOT_SLOTS; ++i)
            n += probe.slots[i].busy;
        return n;
    }
};

// A plane at 5 units: the ray from near the eye and the lens's aim line from
// the camera meet it where geometry says, in D32 floats and D24 codes.
TEST_F(VrShot, APlaneGivesItsDistance)
{
    constexpr uint32_t EW = 64, EH = 48;
    const glm::mat4 m = glm::perspective(glm::radians(90.0f), (float)EW / EH, NEAR_Z, FAR_Z);
    const float plane = 5.0f;
    const glm::vec3 origin(0.1f, -0.05f, 0.0f), direction(0.2f, 0.1f, -1.0f);
    const float ray_distance = plane / -glm::normalize(direction).z;
    const float yaw = 0.1f, pitch = 0.05f;
    const float aim_distance = plane / (cosf(yaw) * cosf(pitch));
    const ml_vk_imm_lens_params lens = {yaw, pitch, 1.0f, 0.0f, 1, {0, 0, 0, 0}};
    const struct {
        const char *what;
        uint32_t format;
        bool aim;
        float expected;
        float tolerance;
    } cases[] = {
        {"ray, D32", 130, false, ray_distance, 1e-3f},
        {"ray, D24", 129, false, ray_distance, 2e-2f},
        {"aim, D32", 130, true, aim_distance, 1e-3f},
        {"aim, D24", 129, true, aim_distance, 2e-2f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ml_vk_shot_free(&probe);
        ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
        set_view(m, origin, direction);
        ml_vk_target *t = eyes(EW, EH, c.format, m, plane);
        ASSERT_NE(t, nullptr);
        run(t, EW, EH, 1, c.aim ? &lens : nullptr);
        ASSERT_EQ(probe.state, 1);
        EXPECT_EQ(probe.buffer_size, c.aim ? 67600u : 296960u);
        ASSERT_EQ(busy(), 1u);
        EXPECT_EQ(probe.slots[0].packed, c.format == 129 ? 1u : 0u);
        EXPECT_EQ(probe.result_frame, 0u) << "nothing read before the copy is done";
        wait_all();
        run(t, EW, EH, 2, c.aim ? &lens : nullptr);
        EXPECT_EQ(probe.result_frame, 1u);
        EXPECT_NEAR(probe.result, c.expected, c.expected * c.tolerance);
        wait_all();
    }
}

// Out of view: the result is 0 at once (the frame of the call), and the
// probe of an earlier frame collected afterwards leaves it alone. Three
// probes in flight start no fourth.
TEST_F(VrShot, OutOfViewResetsAndOlderProbesDoNotOverwrite)
{
    constexpr uint32_t EW = 32, EH = 32;
    const glm::mat4 m = glm::perspective(glm::radians(90.0f), 1.0f, NEAR_Z, FAR_Z);
    ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
    ml_vk_target *t = eyes(EW, EH, 130, m, 4.0f);
    ASSERT_NE(t, nullptr);
    set_view(m, glm::vec3(0.05f, 0, 0), glm::vec3(0.1f, 0.1f, -1));
    run(t, EW, EH, 1);
    run(t, EW, EH, 2);
    run(t, EW, EH, 3);
    EXPECT_LE(busy(), 3u);
    wait_all();
    run(t, EW, EH, 4);
    EXPECT_EQ(probe.result_frame, 3u) << "the three probes collected in order, the newest last";
    EXPECT_GT(probe.result, 4.0f);
    // The gun turned away from the eye: 0 now, before the probe of frame 4 is read.
    set_view(m, glm::vec3(0.05f, 0, 0), glm::vec3(0, 0, 1));
    run(t, EW, EH, 5);
    EXPECT_EQ(probe.result, 0.0f);
    EXPECT_EQ(probe.result_frame, 5u);
    wait_all();
    run(t, EW, EH, 6);
    EXPECT_EQ(probe.result, 0.0f) << "the probe of frame 4 is older";
    EXPECT_EQ(probe.result_frame, 6u);

    // A lens aimed behind the camera is out of view too.
    const ml_vk_imm_lens_params behind = {3.14159f, 0.0f, 1.0f, 0.0f, 1, {0, 0, 0, 0}};
    ml_vk_shot_free(&probe);
    ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
    set_view(m, glm::vec3(0.05f, 0, 0), glm::vec3(0.1f, 0.1f, -1));
    run(t, EW, EH, 7);
    wait_all();
    run(t, EW, EH, 8);
    EXPECT_GT(probe.result, 4.0f);
    run(t, EW, EH, 9, &behind);
    EXPECT_EQ(probe.result, 0.0f);
    EXPECT_EQ(probe.result_frame, 9u);
    wait_all();
}

// A ray across an eye 1,024 pixels wide keeps its far 1,022 pixels: 1,024
// steps in 32 segments of boxes no wider than 34; the plane in the middle of
// the eye is still found through the 32 copied boxes.
TEST_F(VrShot, ALongRayKeepsItsFar1022Pixels)
{
    constexpr uint32_t EW = 1024, EH = 8;  // a target of 2,048 x 8
    const glm::mat4 m = glm::frustum(-0.1f, 0.1f, -0.1f * EH / EW, 0.1f * EH / EW, NEAR_Z, FAR_Z);
    ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
    const float plane = 1.5f;  // the ray crosses it in the middle of the eye
    ml_vk_target *t = eyes(EW, EH, 130, m, plane);
    ASSERT_NE(t, nullptr);
    const glm::vec3 direction(1.0f, 0.0f, -0.25f);
    set_view(m, glm::vec3(-2.0f, 0.0f, -1.0f), direction);
    run(t, EW, EH, 1);
    ASSERT_EQ(busy(), 1u);
    const ml_vk_shot_slot &s = probe.slots[0];
    EXPECT_EQ(s.eye[0].steps, 1024u);
    EXPECT_EQ(s.eye[0].segments, 32u);
    EXPECT_NEAR((s.eye[0].line.s_near - s.eye[0].line.s_far) * hypotf(s.eye[0].line.xs, s.eye[0].line.ys), 1022.0f,
                0.05f);
    for (uint32_t g = 0; g < 32; ++g) {
        EXPECT_LE(s.eye[0].boxes[g].width, 34u);
        EXPECT_LE(s.eye[0].boxes[g].height, 34u);
    }
    wait_all();
    run(t, EW, EH, 2);
    const float expected = (plane - 1.0f) / 0.25f * glm::length(direction);
    EXPECT_NEAR(probe.result, expected, expected * 1e-3f);
    wait_all();
}

// Every failing call of the set-up and the first probe: the probe is off
// (state -1, nothing left to free, the line said) or on with its three slots;
// the fixture's leak check at device destruction covers every road.
TEST_F(VrShot, SetupFailuresSwitchTheProbeOff)
{
    constexpr uint32_t EW = 16, EH = 16;
    const glm::mat4 m = glm::perspective(glm::radians(90.0f), 1.0f, NEAR_Z, FAR_Z);
    ml_vk_target *t = eyes(EW, EH, 130, m, 3.0f);
    ASSERT_NE(t, nullptr);
    set_view(m, glm::vec3(0, 0, 0), glm::vec3(0.1f, 0.1f, -1));
    int off = 0;
    vk_fault_each(dev.device, [&](int) {
        ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
        testing::internal::CaptureStderr();
        run(t, EW, EH, 1);
        const std::string said = testing::internal::GetCapturedStderr();
        if (probe.state == -1) {
            ++off;
            EXPECT_EQ(probe.slots, nullptr);
            EXPECT_EQ(probe.pool, VK_NULL_HANDLE);
            EXPECT_NE(said.find("[immersive] the shot's probe: VkResult -2 -- the rifle's dot stays at the laser's end\n"),
                      std::string::npos)
                << said;
            run(t, EW, EH, 2);
            EXPECT_EQ(probe.slots, nullptr) << "off for the rest of the run";
        } else {
            EXPECT_EQ(probe.state, 1);
            EXPECT_NE(probe.slots, nullptr);
            // Waited here through the loader, so that freeing makes no call that could fail.
            wait_all();
            for (uint32_t i = 0; i < ML_VK_SHOT_SLOTS; ++i)
                probe.slots[i].busy = 0;
        }
        ml_vk_shot_free(&probe);
    });
    EXPECT_GE(off, 10) << "pool, three buffers, memories, maps, command buffers and fences";
}

// With MARLUNE_VULKAN_SHOT_BOTH the right eye is probed too, at render scale
// 1 only: its boxes come from the right half of the target (a nearer plane
// there) into the second half of the buffer; the result stays the left eye's.
TEST_F(VrShot, BothEyesAtFullScaleOnly)
{
    scoped_env both("MARLUNE_VULKAN_SHOT_BOTH");
    both.set("1");
    constexpr uint32_t EW = 32, EH = 32;
    const glm::mat4 left = glm::perspective(glm::radians(90.0f), 1.0f, NEAR_Z, FAR_Z);
    const glm::mat4 right = left * glm::translate(glm::mat4(1), glm::vec3(-0.03f, 0, 0));
    const glm::vec3 direction(0.1f, 0.05f, -1.0f);
    const float dz = -glm::normalize(direction).z;
    const struct {
        float scale;
        uint32_t eyes;
    } cases[] = {{1.0f, 2}, {0.9f, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale);
        ml_vk_shot_free(&probe);
        ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
        ml_vk_target *t = eyes(EW, EH, 130, left, 5.0f, 3.0f);
        ASSERT_NE(t, nullptr);
        set_view(left, glm::vec3(0.02f, 0, 0), direction);
        memcpy(view.view_proj[1], glm::value_ptr(right), 64);
        run(t, EW, EH, 1, nullptr, c.scale);
        ASSERT_EQ(busy(), 1u);
        const ml_vk_shot_slot &s = probe.slots[0];
        ASSERT_EQ(s.eyes, c.eyes);
        wait_all();
        if (c.eyes == 2) {
            const float d1 = ml_vk_shot_walk_ray(&s.eye[1], (const uint8_t *)s.mapped + ML_VK_SHOT_EYE1_OFFSET, 0);
            EXPECT_NEAR(d1, 3.0f / dz, 3e-3f) << "the right eye sees the right half's plane";
        }
        run(t, EW, EH, 2, nullptr, c.scale);
        EXPECT_NEAR(probe.result, 5.0f / dz, 5e-3f);
        wait_all();
    }
}

// With MARLUNE_VULKAN_SHOT_LOG on: the collected ray probe's line with the
// hit and where each eye sees it (the copied depth at the hit's texel equal
// to the hit's own depth), and the out-of-view line.
TEST_F(VrShot, LogLinesTellTheProbe)
{
    scoped_env log("MARLUNE_VULKAN_SHOT_LOG");
    log.set("1");
    constexpr uint32_t EW = 32, EH = 32;
    const glm::mat4 m = glm::perspective(glm::radians(90.0f), 1.0f, NEAR_Z, FAR_Z);
    ml_vk_target *t = eyes(EW, EH, 130, m, 4.0f);
    ASSERT_NE(t, nullptr);
    ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
    set_view(m, glm::vec3(0, 0, 0), glm::vec3(0, 0, -1));
    run(t, EW, EH, 1);
    wait_all();
    testing::internal::CaptureStderr();
    run(t, EW, EH, 2);
    wait_all();  // the probe of frame 2 is collected at frame 3
    set_view(m, glm::vec3(0, 0, 0), glm::vec3(0, 0, 1));
    run(t, EW, EH, 3);
    const std::string said = testing::internal::GetCapturedStderr();
    char depth[32];
    snprintf(depth, sizeof depth, "%.6f", window_depth(m, -4.0f));
    std::string want;
    for (int f = 1; f <= 2; ++f)
        want += "[immersive shot] frame " + std::to_string(f) +
                " ray from 0.000 0.000 0.000 along 0.0000 0.0000 -1.0000: left 1 segments 2 steps -> hit at 4.0000; "
                "left eye texel 16.0,16.0 depth " + depth + ", the eye's there " + depth +
                " right eye texel 48.0,16.0 depth -1.000000, the eye's there " + depth + " (at frame " +
                std::to_string(f + 1) + ")\n";
    want += "[immersive shot] frame 3 ray from 0.000 0.000 0.000 along 0.0000 0.0000 1.0000: out "
                             "of the eye's view\n";
    EXPECT_EQ(said, want);
    wait_all();
}

// A coarse ray: a gun at the centre of the head (the left eye 32 mm to its
// left, 7.5 game units per metre, near 0.05 m, far 2,000 m) pointing straight
// ahead is only 8 pixels long in the left eye, so the walk has 11 steps
// spread evenly in 1/w from w 0.5 m to the far plane: w 0.5, 0.56, 0.63,
// 0.71, 0.83, 1.0, 1.25 ... The depth images are uploaded from GLM's window
// depth, in float D32 and in packed D24 with the stencil bits set, and the
// walk's answers follow from GLM's projection of the line:
// - nothing drawn (depth 1.0 everywhere, also with a far plane at infinity):
//   nothing met, never a hit on the empty depth;
// - a wall at 0.77 m that the line enters between the steps at 0.71 and
//   0.83 m: the wall's own distance;
// - the line passing behind the edge of a thing (empty depth at the columns
//   of the steps up to 0.71 m, the thing at 0.573 m from the next column on):
//   at most 0.3 w nearer than the previous step, it counts as met at the
//   previous step, 0.71 m along, where the copied depth is empty;
// - the same edge further on (empty up to the step at 1.0 m, the thing at
//   0.6 m): more than 0.3 w nearer, a picture in front of the line; the walk
//   ends without a crossing and answers the distance of the step before the
//   picture, 1.0 m along, where the copied depth is empty too.
// The last two are the walk's rules giving a hit where the copied depth is
// empty: the crossing is never put nearer than the previous step.
TEST_F(VrShot, ACoarseRayFromTheHeadCentreFollowsTheWalksRules)
{
    constexpr uint32_t EW = 256, EH = 256;
    constexpr float UNITS = 7.5f, EYE_X = -0.032f;
    const glm::mat4 eye_view =
        glm::scale(glm::translate(glm::mat4(1), glm::vec3(-EYE_X, 0, 0)), glm::vec3(1.0f / UNITS));
    const glm::mat4 finite = glm::perspective(glm::radians(90.0f), 1.0f, 0.05f, 2000.0f) * eye_view;
    const glm::mat4 infinite = glm::infinitePerspective(glm::radians(90.0f), 1.0f, 0.05f) * eye_view;
    const glm::vec3 origin(0, 0, 0), direction(0, 0, -1);
    // The line's w at its origin and per game unit, and its pixel at w (GLM).
    const auto w_of = [](const glm::mat4 &m, const glm::vec4 &p) { return (m * p).w; };
    const auto column_at = [&](const glm::mat4 &m, float w) {
        const float t = (w - w_of(m, glm::vec4(origin, 1))) / w_of(m, glm::vec4(direction, 0));
        const glm::vec4 c = m * glm::vec4(origin + t * direction, 1);
        return (int)floorf((c.x / c.w + 1) * EW / 2);
    };
    enum { EMPTY, WALL, EDGE_NEAR, EDGE_FAR };
    const struct {
        const char *what;
        int kind;
        uint32_t format;
        bool infinite;
    } cases[] = {
        {"empty, D32", EMPTY, 130, false},      {"empty, D24", EMPTY, 129, false},
        {"empty, far at infinity, D32", EMPTY, 130, true}, {"empty, far at infinity, D24", EMPTY, 129, true},
        {"wall, D32", WALL, 130, false},        {"wall, D24", WALL, 129, false},
        {"edge within 0.3, D32", EDGE_NEAR, 130, false}, {"edge within 0.3, D24", EDGE_NEAR, 129, false},
        {"edge beyond 0.3, D32", EDGE_FAR, 130, false},  {"edge beyond 0.3, D24", EDGE_FAR, 129, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const glm::mat4 &m = c.infinite ? infinite : finite;
        const glm::mat4 proj = c.infinite ? glm::infinitePerspective(glm::radians(90.0f), 1.0f, 0.05f)
                                          : glm::perspective(glm::radians(90.0f), 1.0f, 0.05f, 2000.0f);
        ml_vk_shot_free(&probe);
        ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
        set_view(m, origin, direction);
        // The first probe only tells where the steps lie: s = 1/w from s_near to s_far.
        ml_vk_target *t = eyes(EW, EH, c.format, proj, 0);
        ASSERT_NE(t, nullptr);
        run(t, EW, EH, 1);
        ASSERT_EQ(busy(), 1u);
        const ml_vk_shot_eye line = probe.slots[0].eye[0];
        ASSERT_EQ(line.steps, 11u) << "an 8-pixel line";
        ASSERT_EQ(line.segments, 1u);
        EXPECT_FLOAT_EQ(line.line.s_near, 2.0f) << "the head centre lies in the eye's plane: from w 0.5";
        const auto w_at_step = [&](uint32_t u) {
            return 1.0f / (line.line.s_near + (float)u * (line.line.s_far - line.line.s_near) / 10.0f);
        };
        wait_all();
        // The depth picture: per column, the eye-space distance in metres (0: empty).
        const int step3 = column_at(m, w_at_step(3)), step4 = column_at(m, w_at_step(4));
        const int step5 = column_at(m, w_at_step(5)), step6 = column_at(m, w_at_step(6));
        ASSERT_EQ(step3, step4 + 1) << "the steps at 0.71 and 0.83 m fall in neighbouring columns";
        ASSERT_EQ(step5, step6 + 1);
        float expected = 0.0f;
        std::vector<float> metres(EW, 0.0f);
        // Game units along the line to where its w is `w` metres.
        const auto along = [&](float w) {
            return (w - w_of(m, glm::vec4(origin, 1))) / w_of(m, glm::vec4(direction, 0));
        };
        if (c.kind == WALL) {
            std::fill(metres.begin(), metres.end(), 0.77f);
            expected = along(0.77f);
        } else if (c.kind == EDGE_NEAR) {
            for (int x = 0; x <= step4; ++x)
                metres[x] = 4.3f / UNITS;
            expected = along(w_at_step(3));
        } else if (c.kind == EDGE_FAR) {
            for (int x = 0; x <= step6; ++x)
                metres[x] = 0.6f;
            expected = along(w_at_step(5));
        }
        const size_t n = (size_t)2 * EW * EH;
        std::vector<float> depth(n, 1.0f);
        for (size_t i = 0; i < n; ++i) {
            const float d = metres[i % (2 * EW) % EW];
            if (d > 0)
                depth[i] = window_depth(proj, -d);
        }
        std::vector<uint8_t> stencil(n, 0xFF);
        ASSERT_EQ(ml_vk_target_write_depth_stencil(t, depth.data(), stencil.data(), n), 0);
        run(t, EW, EH, 2);
        wait_all();
        run(t, EW, EH, 3);
        EXPECT_EQ(probe.result_frame, 2u);
        EXPECT_NEAR(probe.result, expected, 2e-3f * expected + 1e-6f);
        if (c.kind == EDGE_NEAR || c.kind == EDGE_FAR) {
            // Where the answer lies, the copied depth is empty: the line is in front of nothing there.
            const int column = column_at(m, expected * w_of(m, glm::vec4(direction, 0)) +
                                                w_of(m, glm::vec4(origin, 1)));
            EXPECT_EQ(column, c.kind == EDGE_NEAR ? step3 : step5);
            EXPECT_EQ(metres[column], 0.0f);
        }
        wait_all();
    }
}

VKAPI_ATTR VkResult VKAPI_CALL never_signalled(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t)
{
    return VK_TIMEOUT;
}

// Freeing the probes waits at most 5 s per fence; a timeout is fatal.
TEST_F(VrShot, AFenceThatNeverSignalsIsFatal)
{
    constexpr uint32_t EW = 16, EH = 16;
    const glm::mat4 m = glm::perspective(glm::radians(90.0f), 1.0f, NEAR_Z, FAR_Z);
    ml_vk_target *t = eyes(EW, EH, 130, m, 3.0f);
    ASSERT_NE(t, nullptr);
    set_view(m, glm::vec3(0, 0, 0), glm::vec3(0.1f, 0.1f, -1));
    ml_vk_shot_init(&probe, dev.physical_device, dev.device, dev.queue, dev.queue_family);
    run(t, EW, EH, 1);
    ASSERT_EQ(busy(), 1u);
    ml_vk_fn *table = ml_vk_fn_edit(dev.device);
    ASSERT_NE(table, nullptr);
    table->WaitForFences = never_signalled;
    EXPECT_DEATH(ml_vk_shot_free(&probe), "fatal shot_free: VkResult=2");
    EXPECT_DEATH(ml_vk_shot_wait_target(&probe, t), "VkResult=2");
    *table = *ml_vk_fn_loader();
    ml_vk_shot_wait_target(&probe, t);
    EXPECT_EQ(ml_vk_fn_of(dev.device)->GetFenceStatus(dev.device, probe.slots[0].fence), VK_SUCCESS);
}

} // namespace
