/*
 * Turns a line in space into a set of depth boxes to copy, then reads the copied boxes back as a
 * hit distance. Pixel position and depth are both linear in s = 1 / w, so projecting, cutting,
 * stepping and walking share one s range, and equal steps in s are equal steps in pixels. The
 * walks recompute the same steps that shaped the boxes, so a line, its step count and its boxes
 * must stay together unchanged until the values are read. The projecting calls write their outputs
 * only on success, and nothing is remembered between calls.
 */
#include "views/vr_shot_geom.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float MIN_W_RATE = 1e-6f;
// The line ends at window depth 0.999995 at the farthest, so a stored depth of 1 never counts as a
// hit.
constexpr float FAR_Z = 0.99999f;
constexpr float NEAREST_S = 2.0f;       // w 0.5
constexpr float PICTURE_GAP_W = 0.3f;   // a scene point this much nearer than the line is a picture in front
constexpr double PACKED_MAX = 16777215.0;

// Row k of a column-major matrix applied to (v, h).
double row(const float m[16], int k, const float v[3], double h)
{
    // h is 1 for a point and 0 for a direction, which drops the translation column.
    return (double)m[k] * v[0] + (double)m[4 + k] * v[1] + (double)m[8 + k] * v[2] + (double)m[12 + k] * h;
}

// Cuts [lo, hi] of s so that a + b s stays in [0, limit]; false when nothing is left.
bool cut(float a, float b, float limit, float *lo, float *hi)
{
    // A line that hardly moves on this axis has no usable crossing: the whole range stays or goes,
    // depending on a alone.
    if (fabsf(b) < 1e-12f)
        return a >= 0.0f && a <= limit;
    // With a = 100, b = -50 and limit = 639 these are 2 and -10.78; a negative b gives them in
    // falling order, hence the swap.
    float s1 = (0.0f - a) / b, s2 = (limit - a) / b;
    if (s1 > s2) {
        const float t = s1;
        s1 = s2, s2 = t;
    }
    if (s1 > *lo)
        *lo = s1;
    if (s2 < *hi)
        *hi = s2;
    return *lo <= *hi;
}

float step_s(const ml_vk_shot_line &l, uint32_t u, uint32_t n)
{
    // Step 0 is the near end and step n - 1 the far end, so n must be at least 2.
    return l.s_near + (float)u * (l.s_far - l.s_near) / (float)(n - 1);
}

int32_t pixel_x(const ml_vk_shot_line &l, float s) { return (int32_t)floorf(l.x0 + l.xs * s); }
int32_t pixel_y(const ml_vk_shot_line &l, float s) { return (int32_t)floorf(l.y0 + l.ys * s); }

// The box of steps first..last (inclusive) inside the area; false when empty or larger than `max`.
bool box_of(const ml_vk_shot_line &l, uint32_t first, uint32_t last, uint32_t n, float width, float height,
            uint32_t max, ml_vk_shot_box *out)
{
    const float sa = step_s(l, first, n), sb = step_s(l, last, n);
    // The pixel moves one way along the line, so the two end steps bound every step between them.
    int32_t xa = pixel_x(l, sa), xb = pixel_x(l, sb), ya = pixel_y(l, sa), yb = pixel_y(l, sb);
    int32_t x0 = xa < xb ? xa : xb, x1 = xa < xb ? xb : xa;
    int32_t y0 = ya < yb ? ya : yb, y1 = ya < yb ? yb : ya;
    const int32_t xmax = (int32_t)floorf(width - 0.001f), ymax = (int32_t)floorf(height - 0.001f);
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    if (x1 > xmax)
        x1 = xmax;
    if (y1 > ymax)
        y1 = ymax;
    if (x1 < x0 || y1 < y0 || (uint32_t)(x1 - x0 + 1) > max || (uint32_t)(y1 - y0 + 1) > max)
        return false;
    *out = {x0, y0, (uint32_t)(x1 - x0 + 1), (uint32_t)(y1 - y0 + 1)};
    return true;
}

// The window depth at a step's pixel, clamped into the box.
double depth_at(const ml_vk_shot_line &l, float s, const ml_vk_shot_box &b, const uint8_t *region, int packed)
{
    // The box was trimmed to the area and rounding can shift a step by a pixel; the clamp keeps
    // the read inside the region, whose rows are tightly packed.
    int32_t x = pixel_x(l, s) - b.x, y = pixel_y(l, s) - b.y;
    x = x < 0 ? 0 : x >= (int32_t)b.width ? (int32_t)b.width - 1 : x;
    y = y < 0 ? 0 : y >= (int32_t)b.height ? (int32_t)b.height - 1 : y;
    const uint8_t *p = region + ((size_t)y * b.width + (size_t)x) * 4;
    if (packed) {
        uint32_t w;
        memcpy(&w, p, 4);
        return (double)(w & 0xFFFFFFu) / PACKED_MAX;
    }
    float f;
    memcpy(&f, p, 4);
    return f;
}

// The distance at the crossing, 0 when it is not a positive finite number.
float distance_at(const ml_vk_shot_line &l, float s, float crossing)
{
    // The larger s is the nearer point, so a hit is never placed beyond the step that found it.
    // With w0 = 1, w_rate = 1 and s = 0.25, w is 4 and the distance 3.
    const float at = s > crossing ? s : crossing;
    const float t = (1.0f / at - l.w0) / l.w_rate;
    return std::isfinite(t) && t > 0.0f ? t : 0.0f;
}

float line_depth(const ml_vk_shot_line &l, float s) { return (l.z_inf + l.zs * s) * 0.5f + 0.5f; }
// The inverse of line_depth: the s at which the line would have the scene's depth. As zs is
// negative, a greater depth gives a smaller s.
float scene_s(const ml_vk_shot_line &l, double d) { return (float)(((2.0 * d - 1.0) - l.z_inf) / l.zs); }

// Keeps at most `pixels` of the line, moving the near end; its length in pixels.
float limit_length(ml_vk_shot_line *l, float pixels)
{
    const float speed = (float)hypot(l->xs, l->ys);
    float length = (l->s_near - l->s_far) * speed;
    // A line that projects to a single pixel has speed 0 and length 0, so it never reaches the
    // division.
    if (length > pixels) {
        l->s_near = l->s_far + pixels / speed;
        length = pixels;
    }
    return length;
}

} // namespace

int ml_vk_shot_project(const float m[16], const float o[3], const float d[3], float width, float height,
                       ml_vk_shot_line *out)
{
    const double w_rate = row(m, 3, d, 0.0);
    // The line must run away from the eye. Written as a negation so that NaN fails too, as in the
    // depth test below.
    if (!(w_rate > MIN_W_RATE))
        return 0;
    const double w0 = row(m, 3, o, 1.0);
    double c[3], b[3];
    for (int k = 0; k < 3; ++k) {
        // Clip coordinate k along the line equals c w + b, so dividing by w leaves c + b s: c is
        // the value at infinity and b the slope in s.
        c[k] = row(m, k, d, 0.0) / w_rate;
        b[k] = row(m, k, o, 1.0) - c[k] * w0;
    }
    // Depth has to grow towards the far end; the far cut and both walks rely on a negative zs.
    if (!(b[2] < 0.0))
        return 0;
    ml_vk_shot_line l;
    l.x0 = (float)((c[0] + 1.0) * width / 2);
    l.xs = (float)(b[0] * width / 2);
    l.y0 = (float)((1.0 - c[1]) * height / 2);
    l.ys = (float)(-b[1] * height / 2);
    l.z_inf = (float)c[2];
    l.zs = (float)b[2];
    l.w0 = (float)w0;
    l.w_rate = (float)w_rate;
    // Starts at the origin when that lies beyond w 0.5, otherwise at w 0.5, which also avoids
    // dividing by a w0 that is zero or negative.
    l.s_near = w0 > 0.5 ? (float)(1.0 / w0) : NEAREST_S;
    l.s_far = 0.0f;
    if (l.z_inf > FAR_Z)
        l.s_far = (l.z_inf - FAR_Z) / -l.zs;
    float lo = l.s_far, hi = l.s_near;
    // The upper limits sit just below the size, so flooring the last point gives the last pixel
    // and not one past it.
    if (!(lo <= hi) || !cut(l.x0, l.xs, width - 0.001f, &lo, &hi) || !cut(l.y0, l.ys, height - 0.001f, &lo, &hi))
        return 0;
    l.s_far = lo, l.s_near = hi;
    *out = l;
    return 1;
}

int ml_vk_shot_ray_eye(const float m[16], const float origin[3], const float direction[3], float width, float height,
                       ml_vk_shot_eye *out)
{
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(origin[i]) || !std::isfinite(direction[i]))
            return 0;
    const double len = sqrt((double)direction[0] * direction[0] + (double)direction[1] * direction[1] +
                            (double)direction[2] * direction[2]);
    if (!(len > 1e-9))
        return 0;
    // With unit length, t and w_rate are per unit of distance, so the walk's answer is a distance
    // whatever length the caller's direction had.
    const float d[3] = {(float)(direction[0] / len), (float)(direction[1] / len), (float)(direction[2] / len)};
    ml_vk_shot_eye e = {};
    if (!ml_vk_shot_project(m, origin, d, width, height, &e.line))
        return 0;
    const float length = limit_length(&e.line, ML_VK_SHOT_MAX_PIXELS);
    const uint32_t whole = (uint32_t)ceilf(length);
    // One interval more than the rounded-up length keeps neighbouring steps less than a pixel
    // apart. A length of 40.5 gives 41, 43 steps and 2 segments; the full 1,022 gives 1,024 steps
    // and exactly 32 segments.
    e.steps = whole + 2;
    e.segments = (whole + 33) / ML_VK_SHOT_STEPS_PER_SEGMENT;
    if (e.segments < 1 || e.segments > ML_VK_SHOT_MAX_SEGMENTS)
        return 0;
    for (uint32_t g = 0; g < e.segments; ++g) {
        const uint32_t first = g * ML_VK_SHOT_STEPS_PER_SEGMENT;
        uint32_t last = first + ML_VK_SHOT_STEPS_PER_SEGMENT - 1;
        if (last > e.steps - 1)
            last = e.steps - 1;
        // A full segment has 31 intervals of under a pixel, so it spans at most 32 pixels a side
        // and fits the limit of 34.
        if (!box_of(e.line, first, last, e.steps, width, height, ML_VK_SHOT_BOX_MAX, &e.boxes[g]))
            return 0;
    }
    *out = e;
    return 1;
}

int ml_vk_shot_aim_line(const float m[16], float yaw, float pitch, float width, float height, ml_vk_shot_line *line,
                        ml_vk_shot_box *box, uint32_t *steps)
{
    if (!std::isfinite(yaw) || !std::isfinite(pitch))
        return 0;
    const float origin[3] = {0, 0, 0};
    const float d[3] = {sinf(yaw) * cosf(pitch), sinf(pitch), -cosf(yaw) * cosf(pitch)};
    ml_vk_shot_line l;
    if (!ml_vk_shot_project(m, origin, d, width, height, &l))
        return 0;
    const float length = limit_length(&l, ML_VK_SHOT_AIM_PIXELS);
    // At the full 128 pixels this is 130 steps.
    const uint32_t n = (uint32_t)ceilf(length) + 2;
    ml_vk_shot_box b;
    if (!box_of(l, 0, n - 1, n, width, height, ML_VK_SHOT_AIM_BOX_MAX, &b))
        return 0;
    *line = l;
    *box = b;
    *steps = n;
    return 1;
}

uint32_t ml_vk_shot_copy_list(const ml_vk_shot_eye *eye0, const ml_vk_shot_eye *eye1, uint32_t eye_width,
                              ml_vk_shot_copy_box out[2 * ML_VK_SHOT_MAX_SEGMENTS])
{
    uint32_t n = 0;
    const ml_vk_shot_eye *eyes[2] = {eye0, eye1};
    for (uint32_t e = 0; e < 2; ++e) {
        if (!eyes[e])
            continue;
        // A segment count out of range adds no regions, which keeps the list within out.
        const uint32_t count = eyes[e]->segments <= ML_VK_SHOT_MAX_SEGMENTS ? eyes[e]->segments : 0;
        for (uint32_t i = 0; i < count; ++i) {
            const ml_vk_shot_box &b = eyes[e]->boxes[i];
            // Offsets depend on the eye and segment, not on n, so walk_ray finds its boxes even
            // when eye 0 is absent. Segment 3 of eye 1 starts at 147,968 + 3 x 4,624 = 161,840.
            out[n++] = {(uint64_t)e * ML_VK_SHOT_EYE1_OFFSET + (uint64_t)i * ML_VK_SHOT_BOX_BYTES,
                        b.x + (int32_t)(e * eye_width), b.y, b.width, b.height};
        }
    }
    return n;
}

float ml_vk_shot_walk_aim(const ml_vk_shot_line *l, uint32_t n, const ml_vk_shot_box *box, const void *values,
                          int packed)
{
    if (!l || !box || !values || n <= 1 || box->width == 0 || box->height == 0 || !(l->w_rate > 0.0f))
        return 0.0f;
    const uint8_t *region = (const uint8_t *)values;
    float prev = l->s_near;
    for (uint32_t u = 0; u < n; ++u) {
        const float s = step_s(*l, u, n);
        const double d = depth_at(*l, s, *box, region, packed);
        // The first step at or behind the scene ends the walk.
        if (d <= line_depth(*l, s)) {
            const float sd = scene_s(*l, d);
            float crossing;
            // The surface is already in front of the kept start, which may have been cut short of
            // the origin. Its own s is used, unless it is nearer than w 0.5.
            if (u == 0 && sd > l->s_near) {
                if (!(sd <= NEAREST_S))
                    return 0.0f;
                crossing = sd;
            } else {
                // The crossing lies between the previous step and this one, so the scene's s is
                // capped at prev.
                crossing = sd < prev ? sd : prev;
            }
            return distance_at(*l, s, crossing);
        }
        prev = s;
    }
    return 0.0f;
}

float ml_vk_shot_walk_ray(const ml_vk_shot_eye *eye, const void *values, int packed)
{
    if (!eye || !values || eye->segments < 1 || eye->segments > ML_VK_SHOT_MAX_SEGMENTS || eye->steps < 2 ||
        !(eye->line.w_rate > 0.0f))
        return 0.0f;
    const ml_vk_shot_line &l = eye->line;
    const uint8_t *base = (const uint8_t *)values;
    bool covered = false, behind = false;
    float remembered = 0.0f;
    float prev = l.s_near;
    for (uint32_t u = 0; u < eye->steps; ++u) {
        const float s = step_s(l, u, eye->steps);
        uint32_t g = u / ML_VK_SHOT_STEPS_PER_SEGMENT;
        // Keeps the box index valid should steps and segments disagree.
        if (g >= eye->segments)
            g = eye->segments - 1;
        const double d = depth_at(l, s, eye->boxes[g], base + (size_t)g * ML_VK_SHOT_BOX_BYTES, packed);
        const float sd = scene_s(l, d);
        if (sd > NEAREST_S) {
            covered = true;  // nearer than w 0.5: not compared
        } else if (d <= line_depth(l, s)) {
            const float crossing = u == 0 && sd > l.s_near ? sd : (sd < prev ? sd : prev);
            // Compares w with the previous step's. At prev = 0.25 (w 4) a scene at w 3.8 is a hit,
            // while one at w 3 is under 3.7 and counts as a picture. Testing sd <= 0 first avoids
            // dividing by zero.
            if (u == 0 || sd <= 0.0f || 1.0f / sd >= 1.0f / prev - PICTURE_GAP_W)
                return distance_at(l, s, crossing);
            // Only the first picture is kept, and the walk goes on looking for a real hit behind
            // it.
            if (!behind) {
                behind = true;
                remembered = distance_at(l, s, crossing);
            }
        }
        prev = s;
    }
    // The -1 tells ml_vk_shot_result_update to keep the old distance, while 0 replaces it.
    return behind ? remembered : covered ? -1.0f : 0.0f;
}

void ml_vk_shot_result_update(float *result, uint64_t *result_frame, uint64_t probe_frame, int ray, float distance)
{
    // An older probe is dropped. A ray probe answering -1 still advances the frame, so a probe
    // older than it cannot change the result later.
    if (probe_frame < *result_frame)
        return;
    *result_frame = probe_frame;
    if (!ray || distance >= 0.0f)
        *result = distance;
}
