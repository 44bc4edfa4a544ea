// The shot probe's geometry: the projected line against GLM's projection of
// the same points, the cut to the eye's area and the far plane, the 1,022
// pixel limit with its steps, segments and 34-pixel boxes, the copy list of
// two eyes, and the depth walks over scenes built from GLM's depth of planes
// (a wall, a picture in front of it, a surface at the eye) in float and packed
// 24-bit depth, with the rule that keeps the newest result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "views/vr_shot_geom.h"

namespace {

constexpr float W = 960, H = 1080;

// A right-handed eye looking along -z, clip depth -1..1, near 0.05, far 2000.
glm::mat4 eye_matrix(const glm::vec3 &eye = glm::vec3(0), float yaw_deg = 0)
{
    const glm::mat4 proj = glm::perspective(glm::radians(100.0f), W / H, 0.05f, 2000.0f);
    glm::mat4 view = glm::rotate(glm::mat4(1), glm::radians(-yaw_deg), glm::vec3(0, 1, 0));
    view = glm::translate(view, -eye);
    return proj * view;
}

// The pixel and window depth of a point as GLM projects it.
glm::vec3 glm_pixel(const glm::mat4 &m, const glm::vec3 &p)
{
    const glm::vec4 c = m * glm::vec4(p, 1);
    return glm::vec3((c.x / c.w + 1) * W / 2, (1 - c.y / c.w) * H / 2, c.z / c.w * 0.5f + 0.5f);
}

TEST(vr_shot_geom, the_projected_line_matches_glm)
{
    const struct {
        glm::vec3 origin, direction;
        glm::vec3 eye;
        float yaw;
    } cases[] = {
        {{0.2f, -0.3f, 0}, {0.05f, 0.02f, -1}, {0, 0, 0}, 0},
        {{0.5f, -0.4f, -0.2f}, {-0.3f, 0.1f, -1}, {0.03f, 0, 0}, 0},
        {{1, 2, 3}, {0.2f, -0.1f, -1}, {1, 2, 3.5f}, 10},
    };
    for (const auto &c : cases) {
        const glm::mat4 m = eye_matrix(c.eye, c.yaw);
        const glm::vec3 d = glm::normalize(c.direction);
        ml_vk_shot_line l;
        ASSERT_EQ(ml_vk_shot_project(glm::value_ptr(m), &c.origin.x, &d.x, W, H, &l), 1);
        EXPECT_GT(l.s_near, l.s_far);
        for (float t : {0.5f, 1.0f, 3.0f, 10.0f, 100.0f}) {
            const glm::vec3 p = c.origin + t * d;
            const glm::vec4 clip = m * glm::vec4(p, 1);
            const float s = 1.0f / clip.w;
            EXPECT_NEAR(l.w0 + l.w_rate * t, clip.w, 1e-3f * clip.w) << t;
            const glm::vec3 want = glm_pixel(m, p);
            EXPECT_NEAR(l.x0 + l.xs * s, want.x, 0.02f) << "t " << t;
            EXPECT_NEAR(l.y0 + l.ys * s, want.y, 0.02f) << "t " << t;
            EXPECT_NEAR((l.z_inf + l.zs * s) * 0.5f + 0.5f, want.z, 1e-5f) << "t " << t;
        }
        // Every point of the kept range lies in the eye's area.
        for (int i = 0; i <= 10; ++i) {
            const float s = l.s_far + (l.s_near - l.s_far) * (float)i / 10;
            EXPECT_GE(l.x0 + l.xs * s, -1e-3f);
            EXPECT_LE(l.x0 + l.xs * s, W);
            EXPECT_GE(l.y0 + l.ys * s, -1e-3f);
            EXPECT_LE(l.y0 + l.ys * s, H);
        }
        // The far end stops at the far plane: its depth is at most 0.99999 in clip units.
        EXPECT_LE(l.z_inf + l.zs * l.s_far, 0.99999f + 1e-5f);
    }
}

TEST(vr_shot_geom, lines_the_eye_cannot_see)
{
    const glm::mat4 m = eye_matrix();
    const struct {
        glm::vec3 origin, direction;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 1}},          // pointing away: w falls
        {{0, 0, 0}, {1, 0, 0}},          // sideways: w does not grow
        {{0, 50, -10}, {0, 1, -0.01f}},  // above the view all the way
    };
    for (const auto &c : cases) {
        const glm::vec3 d = glm::normalize(c.direction);
        ml_vk_shot_line l;
        EXPECT_EQ(ml_vk_shot_project(glm::value_ptr(m), &c.origin.x, &d.x, W, H, &l), 0)
            << c.direction.x << " " << c.direction.y << " " << c.direction.z;
        ml_vk_shot_eye e;
        EXPECT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), &c.origin.x, &d.x, W, H, &e), 0);
    }
    const float o[3] = {0, 0, 0}, tiny[3] = {0, 0, -1e-10f}, nan_dir[3] = {NAN, 0, -1};
    ml_vk_shot_eye e;
    EXPECT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), o, tiny, W, H, &e), 0) << "no direction";
    EXPECT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), o, nan_dir, W, H, &e), 0);
}

// Checks that every step's pixel lies inside its segment's box.
void expect_boxes_cover_steps(const ml_vk_shot_eye &e)
{
    for (uint32_t u = 0; u < e.steps; ++u) {
        const float s = e.line.s_near + (float)u * (e.line.s_far - e.line.s_near) / (float)(e.steps - 1);
        const int x = (int)floorf(e.line.x0 + e.line.xs * s), y = (int)floorf(e.line.y0 + e.line.ys * s);
        const ml_vk_shot_box &b = e.boxes[u / 32];
        EXPECT_GE(x, b.x) << "step " << u;
        EXPECT_LT(x, b.x + (int)b.width) << "step " << u;
        EXPECT_GE(y, b.y) << "step " << u;
        EXPECT_LT(y, b.y + (int)b.height) << "step " << u;
    }
    for (uint32_t g = 0; g < e.segments; ++g) {
        EXPECT_LE(e.boxes[g].width, 34u);
        EXPECT_LE(e.boxes[g].height, 34u);
        EXPECT_GE(e.boxes[g].x, 0);
        EXPECT_GE(e.boxes[g].y, 0);
        EXPECT_LE(e.boxes[g].x + (int)e.boxes[g].width, (int)W);
        EXPECT_LE(e.boxes[g].y + (int)e.boxes[g].height, (int)H);
    }
}

TEST(vr_shot_geom, a_long_ray_keeps_its_far_1022_pixels)
{
    const glm::mat4 m = eye_matrix();
    // From the view's lower left corner near the eye to its upper right corner in the distance.
    const glm::vec3 o(-0.55f, -0.57f, -0.5f), d = glm::normalize(glm::vec3(1, 1, -1));
    ml_vk_shot_line full;
    ASSERT_EQ(ml_vk_shot_project(glm::value_ptr(m), &o.x, &d.x, W, H, &full), 1);
    const float length = (full.s_near - full.s_far) * hypotf(full.xs, full.ys);
    ASSERT_GT(length, 1022) << "the case needs a long line";
    ml_vk_shot_eye e;
    ASSERT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), &o.x, &d.x, W, H, &e), 1);
    EXPECT_EQ(e.steps, 1024u);
    EXPECT_EQ(e.segments, 32u);
    EXPECT_NEAR((e.line.s_near - e.line.s_far) * hypotf(e.line.xs, e.line.ys), 1022.0f, 0.01f);
    EXPECT_EQ(e.line.s_far, full.s_far) << "the far part is kept";
    expect_boxes_cover_steps(e);

    // A short ray: steps and segments follow its length.
    const glm::vec3 o2(0.1f, 0.1f, -50), d2 = glm::normalize(glm::vec3(0.3f, 0.2f, -1));
    ASSERT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), &o2.x, &d2.x, W, H, &e), 1);
    const float len2 = (e.line.s_near - e.line.s_far) * hypotf(e.line.xs, e.line.ys);
    ASSERT_LT(len2, 1022);
    EXPECT_EQ(e.steps, (uint32_t)ceilf(len2) + 2);
    EXPECT_EQ(e.segments, ((uint32_t)ceilf(len2) + 33) / 32);
    expect_boxes_cover_steps(e);
}

TEST(vr_shot_geom, every_step_has_a_segment_and_a_box_at_any_length)
{
    // Rays from one point near the eye fanning out: lengths from a few pixels to the limit.
    const glm::mat4 m = eye_matrix();
    int seen = 0;
    for (int i = 0; i < 400; ++i) {
        const float a = (float)i * 0.0157f;
        const glm::vec3 o(0.05f * cosf(a), 0.05f * sinf(a), -0.3f - 0.002f * (float)i);
        const glm::vec3 d = glm::normalize(glm::vec3(0.4f * cosf(a * 3), 0.4f * sinf(a * 3), -1));
        ml_vk_shot_eye e;
        if (!ml_vk_shot_ray_eye(glm::value_ptr(m), &o.x, &d.x, W, H, &e))
            continue;
        ++seen;
        ASSERT_GE(e.steps, 2u);
        EXPECT_GE(e.segments * 32, e.steps) << "ray " << i;
        EXPECT_LT((e.segments - 1) * 32, e.steps) << "ray " << i;
        expect_boxes_cover_steps(e);
    }
    EXPECT_GT(seen, 300);
}

TEST(vr_shot_geom, copy_list_of_two_eyes)
{
    const glm::mat4 m = eye_matrix();
    const glm::vec3 o(0.2f, -0.3f, 0), d = glm::normalize(glm::vec3(0.05f, 0.02f, -1));
    ml_vk_shot_eye e0, e1;
    ASSERT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), &o.x, &d.x, W, H, &e0), 1);
    e1 = e0;
    e1.segments = 3;
    ml_vk_shot_copy_box list[64];
    const uint32_t n = ml_vk_shot_copy_list(&e0, &e1, 960, list);
    ASSERT_EQ(n, e0.segments + 3);
    for (uint32_t i = 0; i < e0.segments; ++i) {
        EXPECT_EQ(list[i].offset, i * 4624ull);
        EXPECT_EQ(list[i].x, e0.boxes[i].x);
        EXPECT_EQ(list[i].width, e0.boxes[i].width);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[e0.segments + i].offset, 147968ull + i * 4624);
        EXPECT_EQ(list[e0.segments + i].x, e1.boxes[i].x + 960) << "the right eye is the right half";
        EXPECT_EQ(list[e0.segments + i].y, e1.boxes[i].y);
    }
    EXPECT_EQ(ml_vk_shot_copy_list(&e0, nullptr, 960, list), e0.segments);
}

// A scene in front of the eye at the origin: the window depth of each pixel
// (1.0: nothing drawn), as GLM's projection gives it for planes of constant eye depth.
float plane_depth(const glm::mat4 &m, float eye_depth)
{
    const glm::vec4 c = m * glm::vec4(0, 0, -eye_depth, 1);
    return c.z / c.w * 0.5f + 0.5f;
}

// Fills the boxes of an eye with the scene's depth values.
std::vector<uint8_t> copy_of(const ml_vk_shot_eye &e, const std::function<float(int, int)> &scene, int packed)
{
    std::vector<uint8_t> buf(ML_VK_SHOT_EYE1_OFFSET, 0);
    for (uint32_t g = 0; g < e.segments; ++g) {
        const ml_vk_shot_box &b = e.boxes[g];
        for (uint32_t y = 0; y < b.height; ++y)
            for (uint32_t x = 0; x < b.width; ++x) {
                const float d = scene(b.x + (int)x, b.y + (int)y);
                uint8_t *p = &buf[g * 4624 + (y * b.width + x) * 4];
                if (packed) {
                    const uint32_t w = (uint32_t)lround(d * 16777215.0) | 0xAB000000u;  // stencil in the high byte
                    memcpy(p, &w, 4);
                } else {
                    memcpy(p, &d, 4);
                }
            }
    }
    return buf;
}

TEST(vr_shot_geom, ray_walks_over_walls_pictures_and_near_surfaces)
{
    const glm::mat4 m = eye_matrix();
    const glm::vec3 o(0.2f, -0.3f, 0), d = glm::normalize(glm::vec3(0.05f, 0.02f, -1));
    ml_vk_shot_eye e;
    ASSERT_EQ(ml_vk_shot_ray_eye(glm::value_ptr(m), &o.x, &d.x, W, H, &e), 1);
    const float wall_z = 40.0f, wall_t = wall_z / -d.z;
    const float wall = plane_depth(m, wall_z), picture = plane_depth(m, 2.0f), at_eye = plane_depth(m, 0.3f);
    // Where the ray is at eye depth 5..8 (the picture stands at depth 2 in front of that part).
    const glm::vec3 pa = glm_pixel(m, o + (5.0f / -d.z) * d), pb = glm_pixel(m, o + (8.0f / -d.z) * d);
    const float px0 = fminf(pa.x, pb.x), px1 = fmaxf(pa.x, pb.x);
    auto in_picture = [&](int x) { return x >= px0 && x <= px1; };
    // The picture's distance: where the line's pixel first enters it, the line stands behind it.
    const struct {
        const char *what;
        std::function<float(int, int)> scene;
        float want;      // -1 covered, 0 nothing; otherwise the distance
        float tolerance;
    } cases[] = {
        {"wall", [&](int, int) { return wall; }, wall_t, 0.02f},
        {"nothing", [&](int, int) { return 1.0f; }, 0.0f, 0.0f},
        {"picture then wall", [&](int x, int) { return in_picture(x) ? picture : wall; }, wall_t, 0.02f},
        {"picture only", [&](int x, int) { return in_picture(x) ? picture : 1.0f; }, 5.0f / -d.z, 0.5f},
        {"near surface only", [&](int x, int) { return in_picture(x) ? at_eye : 1.0f; }, -1.0f, 0.0f},
        {"near surface then wall", [&](int x, int) { return in_picture(x) ? at_eye : wall; }, wall_t, 0.02f},
    };
    for (const auto &c : cases)
        for (int packed = 0; packed <= 1; ++packed) {
            const std::vector<uint8_t> buf = copy_of(e, c.scene, packed);
            const float got = ml_vk_shot_walk_ray(&e, buf.data(), packed);
            EXPECT_NEAR(got, c.want, c.tolerance * fmaxf(1.0f, fabsf(c.want)) + (packed ? 0.05f * fabsf(c.want) : 0))
                << c.what << (packed ? " (packed)" : " (float)");
        }
}

TEST(vr_shot_geom, aim_line_and_its_walk)
{
    // The lens's aim from the game camera, seen by the left eye beside it.
    const glm::mat4 m = eye_matrix(glm::vec3(-0.032f, 0, 0));
    const float yaw = 0.1f, pitch = -0.05f;
    ml_vk_shot_line l;
    ml_vk_shot_box box;
    uint32_t steps = 0;
    ASSERT_EQ(ml_vk_shot_aim_line(glm::value_ptr(m), yaw, pitch, W, H, &l, &box, &steps), 1);
    EXPECT_LE((l.s_near - l.s_far) * hypotf(l.xs, l.ys), 128.01f);
    EXPECT_LE(box.width, 130u);
    EXPECT_LE(box.height, 130u);
    EXPECT_EQ(steps, (uint32_t)ceilf((l.s_near - l.s_far) * hypotf(l.xs, l.ys)) + 2);
    const glm::vec3 dir(sinf(yaw) * cosf(pitch), sinf(pitch), -cosf(yaw) * cosf(pitch));
    // A wall at eye depth 30: the walk meets it at 30 / cos.
    const float wall = plane_depth(m, 30.0f);
    std::vector<float> values(box.width * box.height, wall);
    EXPECT_NEAR(ml_vk_shot_walk_aim(&l, steps, &box, values.data(), 0), 30.0f / -dir.z, 0.05f);
    std::fill(values.begin(), values.end(), 1.0f);
    EXPECT_EQ(ml_vk_shot_walk_aim(&l, steps, &box, values.data(), 0), 0.0f) << "nothing met";
    EXPECT_EQ(ml_vk_shot_walk_aim(&l, 1, &box, values.data(), 0), 0.0f) << "one step";
    ml_vk_shot_box empty = box;
    empty.width = 0;
    EXPECT_EQ(ml_vk_shot_walk_aim(&l, steps, &empty, values.data(), 0), 0.0f);
    // Looking backwards the eye sees nothing.
    EXPECT_EQ(ml_vk_shot_aim_line(glm::value_ptr(m), 3.0f, 0, W, H, &l, &box, &steps), 0);
    EXPECT_EQ(ml_vk_shot_aim_line(glm::value_ptr(m), NAN, 0, W, H, &l, &box, &steps), 0);
}

TEST(vr_shot_geom, the_newest_probe_sets_the_result)
{
    const struct {
        float result;
        uint64_t frame;
        uint64_t probe_frame;
        int ray;
        float distance;
        float want;
        uint64_t want_frame;
    } cases[] = {
        {5, 10, 11, 1, 7, 7, 11},  {5, 10, 10, 1, 7, 7, 10},  {5, 10, 9, 1, 7, 5, 10},  // an older probe is late
        {5, 10, 11, 1, -1, 5, 11}, {5, 10, 11, 1, 0, 0, 11},  {5, 10, 11, 0, -1, -1, 11},
        {5, 10, 9, 0, 3, 5, 10},
    };
    for (const auto &c : cases) {
        float r = c.result;
        uint64_t f = c.frame;
        ml_vk_shot_result_update(&r, &f, c.probe_frame, c.ray, c.distance);
        EXPECT_EQ(r, c.want) << c.probe_frame << " " << c.ray << " " << c.distance;
        EXPECT_EQ(f, c.want_frame);
    }
}

} // namespace
