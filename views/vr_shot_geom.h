// The shot probe's geometry without the GPU: the gun's ray (or the lens's aim
// line) projected into an eye, cut to the eye's drawn area and to 1,022
// pixels, split into segments of 32 steps with one depth box of at most
// 34 x 34 pixels each (one box of at most 130 x 130 for the aim line), the
// box list of the depth copy, and the walks along the copied depth values that
// find where the line meets the scene, with the rule that keeps the newest
// probe's result.
//
// A line point is written with s = 1 / w (w the eye's clip w): s = 0 is the
// line at infinity, larger s is nearer to the eye. Pure functions.
#pragma once
#include <cstdint>

enum {
    ML_VK_SHOT_MAX_PIXELS = 1022,     // ray length kept, in pixels (the far part)
    ML_VK_SHOT_STEPS_PER_SEGMENT = 32,
    ML_VK_SHOT_MAX_SEGMENTS = 32,
    ML_VK_SHOT_BOX_MAX = 34,
    ML_VK_SHOT_BOX_BYTES = 34 * 34 * 4,                    // 4,624
    ML_VK_SHOT_EYE1_OFFSET = 32 * ML_VK_SHOT_BOX_BYTES,    // 147,968
    ML_VK_SHOT_RAY_BUFFER = 296960,
    ML_VK_SHOT_AIM_PIXELS = 128,
    ML_VK_SHOT_AIM_BOX_MAX = 130,
    ML_VK_SHOT_AIM_BUFFER = 130 * 130 * 4,                 // 67,600
};

// A line projected into an eye: pixel (x0 + xs s, y0 + ys s), normalised
// depth z_inf + zs s, for s from s_far (far end) to s_near (near end).
struct ml_vk_shot_line {
    float x0, y0, z_inf, xs, ys, zs;
    float s_near, s_far;
    float w0, w_rate;  // the line's w at its origin and per unit of distance
};

struct ml_vk_shot_box {
    int32_t x, y;
    uint32_t width, height;
};

// One eye of a ray probe.
struct ml_vk_shot_eye {
    ml_vk_shot_line line;
    uint32_t steps, segments;
    ml_vk_shot_box boxes[ML_VK_SHOT_MAX_SEGMENTS];
};

// One region of the depth copy: the box at its offset in the probe's buffer,
// rows of width x 4 bytes.
struct ml_vk_shot_copy_box {
    uint64_t offset;
    int32_t x, y;
    uint32_t width, height;
};

// Projects the line origin + t direction (t >= 0, direction of unit length)
// with an eye matrix (column-major, clip = M (P, 1)) into a drawn area of
// width x height pixels and cuts its range to the area and the far plane.
// 1 with the line, 0 when the eye cannot see it.
int ml_vk_shot_project(const float matrix[16], const float origin[3], const float direction[3], float width,
                       float height, ml_vk_shot_line *out);

// The ray probe of one eye: projects the ray, keeps at most 1,022 pixels of
// it (moving the near end), and makes its steps, segments and boxes. 1 with
// the eye's probe, 0 when the ray misses the eye or a box would be empty or
// larger than 34 pixels. The origin and direction must be finite and the
// direction longer than 1e-9 (it is normalised here).
int ml_vk_shot_ray_eye(const float matrix[16], const float origin[3], const float direction[3], float width,
                       float height, ml_vk_shot_eye *out);

// The aim line of the lens: from the game camera along (sin yaw cos pitch,
// sin pitch, -cos yaw cos pitch), at most 128 pixels, one box of at most
// 130 x 130. 1 with the line, its box and steps; 0 when it misses.
int ml_vk_shot_aim_line(const float matrix[16], float yaw, float pitch, float width, float height,
                        ml_vk_shot_line *line, ml_vk_shot_box *box, uint32_t *steps);

// The depth copy's regions for one or two eyes (eye 1 at 147,968 bytes, its x
// moved right by the eye width, the right half of the target). Answers the count.
uint32_t ml_vk_shot_copy_list(const ml_vk_shot_eye *eye0, const ml_vk_shot_eye *eye1, uint32_t eye_width,
                              ml_vk_shot_copy_box out[2 * ML_VK_SHOT_MAX_SEGMENTS]);

// The distance along the aim line to where it meets the scene, from the copied
// box (values: 32-bit floats, or packed 24-bit depth in the low bits when
// packed is 1); 0 when nothing is met.
float ml_vk_shot_walk_aim(const ml_vk_shot_line *line, uint32_t steps, const ml_vk_shot_box *box, const void *values,
                          int packed);

// The distance along one eye's ray from its copied boxes (region i at i x
// 4,624 bytes of `values`): the first crossing not more than 0.3 w nearer than
// the line; when the line only passed behind nearer things (pictures), the
// distance at the first of them; else -1 when a surface nearer than w 0.5
// covered part of it, else 0.
float ml_vk_shot_walk_ray(const ml_vk_shot_eye *eye, const void *values, int packed);

// Keeps the newest probe's result: a probe at least as new as the result
// replaces it (a ray probe only with a distance that is not negative) and
// its frame becomes the result's.
void ml_vk_shot_result_update(float *result, uint64_t *result_frame, uint64_t probe_frame, int ray, float distance);
