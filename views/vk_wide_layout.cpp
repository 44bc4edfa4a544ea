/*
 * Works out where a draw or clear of a 4:3 surface lands in its wider copy. The size function
 * yields k, and the map functions turn k and an anchor, or a column span, into a scale and offset
 * in clip units. For a 2D draw the stretch test chooses between spanning the width and being
 * anchored. An anchored element is matched against groups built from the previous frame's boxes,
 * and against the screen regions when no group holds it. What has to last from frame to frame
 * lives in the box record the caller passes in.
 */
#include "views/vk_wide_layout.h"

#include <cmath>
#include <cstring>

#include "guest/marlune_profile.h"

namespace {

constexpr float REF_W = 640.0f, REF_H = 480.0f;

// The union-find root of box i (paths halved on the way).
uint32_t root_of(uint32_t *parent, uint32_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

bool joins(const float *a, const float *b)
{
    // A positive ox or oy is the overlap, a negative one the gap: columns 0..10 and 14..20 give ox
    // = 10 - 14 = -4, close enough to join two boxes on one text line.
    const float ox = fminf(a[1], b[1]) - fmaxf(a[0], b[0]);
    const float oy = fminf(a[3], b[3]) - fmaxf(a[2], b[2]);
    if (ox > 2 && oy > 2)
        return true;  // they overlap
    return fabsf(a[2] - b[2]) <= 2 && fabsf(a[3] - b[3]) <= 2 && ox > -8;  // one text line, a small gap
}

int anchor_at(const ml_vk_wide_region *regions, uint32_t count, float cx, float cy, uint32_t width, uint32_t height)
{
    return ml_vk_wide_region_anchor(regions, count, cx * REF_W / (float)width, cy * REF_H / (float)height);
}

uint32_t clamp16(int64_t v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : (uint32_t)v; }

} // namespace

uint32_t ml_vk_wide_regions_of(const game_profile *profile, ml_vk_wide_region out[ML_VK_WIDE_MAX_REGIONS])
{
    if (!profile || !out || !profile->zones_on)
        return 0;
    uint32_t n = profile->zone_count;
    if (n > ML_VK_WIDE_MAX_REGIONS)
        n = ML_VK_WIDE_MAX_REGIONS;
    static_assert((int)GAME_PROFILE_MAX_ZONES <= (int)ML_VK_WIDE_MAX_REGIONS, "every profile zone fits");
    for (uint32_t i = 0; i < n; ++i) {
        const screen_zone &z = profile->screen_zones[i];
        // The low byte of direction is read as signed, so 0xFF becomes -1, the left anchor.
        out[i] = {z.x0, z.y0, z.x1, z.y1, (int8_t)(z.direction & 0xFF)};
    }
    return n;
}

int ml_vk_wide_region_anchor(const ml_vk_wide_region *regions, uint32_t count, float x, float y)
{
    for (uint32_t i = 0; regions && i < count; ++i) {
        const ml_vk_wide_region &r = regions[i];
        // Upper edges are excluded, so a point on the border of two adjoining regions falls in one
        // of them; where regions overlap, the earlier entry wins.
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1)
            return r.anchor;
    }
    return 0;
}

int ml_vk_wide_is_4_3(uint32_t width, uint32_t height)
{
    // The products are taken in 64 bits so that large sizes cannot wrap into a false match.
    return width && height && (uint64_t)width * 3 == (uint64_t)height * 4;
}

int ml_vk_wide_size_of(uint32_t width, uint32_t height, uint32_t mode, float scale, ml_vk_wide_size *out)
{
    // Written as a negated range test so that a NaN scale is refused too.
    if (!out || !width || !height || !(scale >= 1.0f && scale <= 4.0f))
        return -3;
    // Adding 8 before dividing by 9 rounds up: height 480 gives 7688 / 9 = 854, and height 600
    // gives 1067, which the next line makes 1068.
    uint32_t wide_16_9 = (uint32_t)((16ull * height + 8) / 9);
    wide_16_9 += wide_16_9 & 1;
    const uint32_t base = mode && wide_16_9 > width ? wide_16_9 : width;
    out->height = (uint32_t)lroundf((float)height * scale);
    out->width = (uint32_t)lroundf((float)base * scale);
    // Scaling can make the width odd again: 854 x 1.5 = 1281 becomes 1282. k is taken from the
    // final width, so this comes first.
    if (mode)
        out->width += out->width & 1;
    out->k = (float)width * scale / (float)out->width;
    out->x_offset = 0.0f;
    return 0;
}

// With k = 0.75 and anchor -1 the offset is -0.25, so x = -1 lands on -0.75 - 0.25 = -1, the wide
// picture's left edge.
ml_vk_wide_map ml_vk_wide_anchor_map(float k, int anchor) { return {k, (float)anchor * (1.0f - k)}; }

ml_vk_wide_map ml_vk_wide_stretch_map(float x0, float x1, uint32_t width)
{
    // The columns become clip coordinates, then the map sends ex0 to -1 and ex1 to +1. Columns
    // 0..600 of 640 give ex0 = -1, ex1 = 0.875, a scale of 1.0667 and an offset of 0.0667. x1 must
    // differ from x0, or the division has no finite result.
    const float ex0 = 2.0f * x0 / (float)width - 1.0f, ex1 = 2.0f * x1 / (float)width - 1.0f;
    const float sx = 2.0f / (ex1 - ex0);
    return {sx, -1.0f - sx * ex0};
}

int ml_vk_wide_draw_is_3d(const nv2a_raw_draw *raw, float bound_2d)
{
    if (!raw)
        return 0;
    if (raw->kind == 2) {
        if (!raw->ffp)
            return 0;
        const float *w = raw->ffp->composite_only ? raw->ffp->composite[3] : raw->ffp->projection[3];
        // A perspective matrix makes w depend on position: a row of 0, 0, 1, 0 sums to 1 and
        // counts as 3D, while 0, 0, 0, 1 sums to 0 and counts as 2D.
        const float sum = fabsf(w[0]) + fabsf(w[1]) + fabsf(w[2]);
        return std::isfinite(sum) && sum > (fabsf(w[3]) + 1e-6f) * 1e-4f;
    }
    const float w0 = raw->first_w;
    // Zero and negative w values match none of the 2D cases and so count as 3D.
    return !(w0 == 1.0f || std::isnan(w0) || (w0 > 0.0f && w0 <= bound_2d));
}

const nv2a_texture_desc *ml_vk_wide_batch_texture(const nv2a_draw_batch *batch)
{
    if (!batch)
        return nullptr;
    return batch->texture ? batch->texture : batch->stage_textures[0];
}

int ml_vk_wide_texture_shows_surface(const nv2a_texture_desc *texture)
{
    return texture && !texture->cube && (texture->format == 0x12 || texture->format == 0x1E);
}

int ml_vk_wide_stretch_test(const ml_vk_wide_element *e)
{
    if (!e || !e->extent_known)
        return ML_VK_WIDE_ANCHORED;
    const float *x = e->extent;
    const float span_x = x[1] - x[0];
    if (!std::isfinite(span_x) || span_x < 0.9f * (float)e->width)
        return ML_VK_WIDE_ANCHORED;
    const nv2a_texture_desc *t = e->texture;
    if (!t || (x[5] - x[4] < 0.001f && x[7] - x[6] < 0.001f) || t->width <= 319)
        return ML_VK_WIDE_STRETCHED;  // no texture, a flat fill, or a narrow texture
    // Negated so that a NaN height also ends as anchored.
    if (!(x[3] - x[2] >= 0.9f * (float)e->height))
        return ML_VK_WIDE_ANCHORED;
    if (e->texture_has_copy && ml_vk_wide_texture_shows_surface(t))
        return ML_VK_WIDE_STRETCHED_COPY;
    return e->recent_3d ? ML_VK_WIDE_STRETCHED : ML_VK_WIDE_ANCHORED;
}

// The subtraction is unsigned: a last_3d later than frame wraps to a huge value and counts as not
// recent.
int ml_vk_wide_recent_3d(uint64_t frame, uint64_t last_3d) { return last_3d != 0 && frame - last_3d <= 2; }

int ml_vk_wide_recent_copy(uint64_t frame, uint64_t marker) { return marker != 0 && frame + 1 - marker <= 2; }

uint32_t ml_vk_wide_group(const float (*boxes)[4], uint32_t count, const ml_vk_wide_region *regions,
                          uint32_t region_count, uint32_t width, uint32_t height, float (*groups)[4], int8_t *anchors)
{
    if (!boxes || !groups || !anchors || !width || !height)
        return 0;
    if (count > ML_VK_WIDE_MAX_BOXES)
        count = ML_VK_WIDE_MAX_BOXES;
    uint32_t parent[ML_VK_WIDE_MAX_BOXES];
    for (uint32_t i = 0; i < count; ++i)
        parent[i] = i;
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j)
            if (joins(boxes[i], boxes[j])) {
                const uint32_t ri = root_of(parent, i), rj = root_of(parent, j);
                // Roots are linked, not the boxes themselves: relinking a box would cut it off
                // from the group it already belongs to.
                if (ri != rj)
                    parent[rj] = ri;
            }
    int16_t group_of_root[ML_VK_WIDE_MAX_BOXES];
    memset(group_of_root, 0xFF, sizeof group_of_root);  // -1: no group yet
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t r = root_of(parent, i);
        const float *b = boxes[i];
        if (group_of_root[r] >= 0) {
            float *g = groups[group_of_root[r]];
            g[0] = fminf(g[0], b[0]), g[1] = fmaxf(g[1], b[1]);
            g[2] = fminf(g[2], b[2]), g[3] = fmaxf(g[3], b[3]);
        } else if (n < ML_VK_WIDE_MAX_GROUPS) {
            // Groups are numbered in the order of their first box. Once the table is full n stays
            // put, so later boxes of a root without a group stay out as well.
            group_of_root[r] = (int16_t)n;
            memcpy(groups[n++], b, sizeof groups[0]);
        }
    }
    // The centres are taken after the loop above because a group's bounds can grow until its last
    // box is in.
    for (uint32_t g = 0; g < n; ++g)
        anchors[g] = (int8_t)anchor_at(regions, region_count, (groups[g][0] + groups[g][1]) / 2,
                                       (groups[g][2] + groups[g][3]) / 2, width, height);
    return n;
}

int ml_vk_wide_anchor(ml_vk_wide_boxes *b, uint64_t frame, int recent, const float *extent,
                      const ml_vk_wide_region *regions, uint32_t region_count, uint32_t width, uint32_t height)
{
    if (!b || !regions || !region_count || !recent || !extent || !width || !height)
        return 0;
    // One sum tests all four values: a NaN or an infinity among them leaves it non-finite.
    if (!std::isfinite(extent[0] + extent[1] + extent[2] + extent[3]))
        return 0;
    if (b->collect_frame != frame + 1) {
        // A new frame: the boxes held are the previous frame's.
        if (b->collect_frame && frame + 1 - b->collect_frame <= 4)
            b->group_count = ml_vk_wide_group(b->boxes, b->box_count, regions, region_count, width, height,
                                              b->groups, b->group_anchor);
        else
            b->group_count = 0;
        b->box_count = 0;
        b->collect_frame = frame + 1;
    }
    // A box beyond the 512th is not collected but still gets an anchor below.
    if (b->box_count < ML_VK_WIDE_MAX_BOXES)
        memcpy(b->boxes[b->box_count++], extent, sizeof b->boxes[0]);
    const float cx = (extent[0] + extent[1]) / 2, cy = (extent[2] + extent[3]) / 2;
    // These are the previous frame's groups, since the rest of this frame's boxes are still
    // unknown when the draw has to be placed.
    for (uint32_t g = 0; g < b->group_count; ++g) {
        const float *r = b->groups[g];
        if (cx >= r[0] - 1 && cx <= r[1] + 1 && cy >= r[2] - 1 && cy <= r[3] + 1)
            return b->group_anchor[g];
    }
    return anchor_at(regions, region_count, cx, cy, width, height);
}

int ml_vk_wide_clear_rect(const nv2a_render_state *state, uint32_t width, uint32_t height,
                          const ml_vk_wide_size *wide, float scale, uint32_t *clear_h, uint32_t *clear_v)
{
    if (!state || !wide || !clear_h || !clear_v || !wide->width || !wide->height)
        return 0;
    const uint32_t x0 = state->clear_rect_h & 0xFFFF, x1 = state->clear_rect_h >> 16;
    const uint32_t y0 = state->clear_rect_v & 0xFFFF, y1 = state->clear_rect_v >> 16;
    const uint32_t mode = state->clear_rect_flags;
    if (mode == 0 || (mode == 3 && x0 == 0 && y0 == 0 && x1 + 1 >= width && y1 + 1 >= height))
        return 0;
    const int64_t part = lroundf((float)wide->width * wide->k);  // the 4:3 part's width
    // A 640 wide surface in an 854 wide copy at scale 1 has part = 640 and o = (854 - 640) / 2 =
    // 107.
    const int64_t o = ((int64_t)wide->width - part) / 2;
    const double s = scale;
    const int64_t nx0 = (int64_t)floor(x0 * s) + o, ny0 = (int64_t)floor(y0 * s);
    // The last column and row are inclusive, so one is added before scaling and taken off after.
    // With the offset of 107, columns 0..319 become 107..426.
    int64_t nx1 = (int64_t)ceil((x1 + 1) * s) + o - 1, ny1 = (int64_t)ceil((y1 + 1) * s) - 1;
    if (nx1 > (int64_t)wide->width - 1)
        nx1 = (int64_t)wide->width - 1;
    if (ny1 > (int64_t)wide->height - 1)
        ny1 = (int64_t)wide->height - 1;
    *clear_h = clamp16(nx0) | clamp16(nx1) << 16;
    *clear_v = clamp16(ny0) | clamp16(ny1) << 16;
    return 1;
}
