// The 16:9 view's layout rules, as plain functions on plain records: the size
// of a surface's wide copy, the horizontal mapping of a mirrored draw, the
// 3D/2D and full-screen tests of a draw, the screen regions and the grouping
// of 2D elements that decide where a HUD piece is anchored, and the mapping
// of a partial clear into the wide copy.
//
// A mirrored draw is placed by x' = scale x + offset in clip units:
// - 3D draws and everything in 4:3 mode: x' = k x (the 4:3 picture in the
//   middle, k = the fraction of the wide width it covers);
// - anchored 2D elements: x' = k x + anchor (1 - k), anchor -1 left, 0 centre,
//   +1 right, so a left-anchored element keeps the wide picture's left edge
//   where the 4:3 picture's left edge was (likewise on the right);
// - stretched full-screen layers span the whole wide width.
//
// No state of its own: the caller (the wide view) owns the records, and the
// functions may run on any thread.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"

struct game_profile;

enum {
    ML_VK_WIDE_MAX_REGIONS = 10,
    ML_VK_WIDE_MAX_BOXES = 512,
    ML_VK_WIDE_MAX_GROUPS = 128,
};

// A screen region in 640 x 480 reference pixels (x0, y0 inclusive, x1, y1
// exclusive) and the horizontal anchor of what lies in it.
struct ml_vk_wide_region {
    float x0, y0, x1, y1;
    int32_t anchor;  // -1 left, 0 centre, +1 right
};

// The game profile's view regions (none while its zones are off), at most 10;
// answers their count.
uint32_t ml_vk_wide_regions_of(const game_profile *profile, ml_vk_wide_region out[ML_VK_WIDE_MAX_REGIONS]);

// The anchor of the first region containing the reference-pixel point, else 0.
int ml_vk_wide_region_anchor(const ml_vk_wide_region *regions, uint32_t count, float x, float y);

// The wide copy of a width x height surface.
struct ml_vk_wide_size {
    uint32_t width, height;  // of the copy
    float k;                 // the fraction of the wide width the 4:3 picture covers
    float x_offset;          // of the 4:3 picture in clip units (0: centred)
};
// Mode 1 16:9 (at least floor((16 h + 8) / 9) wide, even), 0 4:3; scale 1..4.
// -3 for a zero size or a scale outside 1..4.
int ml_vk_wide_size_of(uint32_t width, uint32_t height, uint32_t mode, float scale, ml_vk_wide_size *out);
// 1 for a nonzero width x height of aspect 4:3 exactly (the surfaces mirrored).
int ml_vk_wide_is_4_3(uint32_t width, uint32_t height);

// x' = scale x + offset, in clip units.
struct ml_vk_wide_map {
    float scale, offset;
};
ml_vk_wide_map ml_vk_wide_anchor_map(float k, int anchor);
// An element spanning surface columns x0..x1 stretched over the whole width.
ml_vk_wide_map ml_vk_wide_stretch_map(float x0, float x1, uint32_t width);

// 1 when a raw draw is 3D. Fixed function: the w row (a, b, c, d) of the
// composite (when the block marks it in use) or projection matrix has
// |a| + |b| + |c| above (|d| + 1e-6) x 1e-4 and finite. Vertex program: 2D
// when w0 is exactly 1, NaN, or in (0, bound_2d]. A null draw or missing
// fixed-function block counts as 2D.
int ml_vk_wide_draw_is_3d(const nv2a_raw_draw *raw, float bound_2d);

// The batch's texture for the full-screen test: stage 0's, else the first of
// the per-stage list (null when neither).
const nv2a_texture_desc *ml_vk_wide_batch_texture(const nv2a_draw_batch *batch);
// 1 when a texture can show a rendered surface: not a cube, format 0x12 or 0x1E.
int ml_vk_wide_texture_shows_surface(const nv2a_texture_desc *texture);

// A 2D draw in 16:9 mode, as the full-screen test sees it.
struct ml_vk_wide_element {
    int extent_known;         // the draw's extent callback answered
    float extent[8];          // x0, x1, y0, y1 (surface pixels), u0, u1, v0, v1
    uint32_t width, height;   // of the surface
    const nv2a_texture_desc *texture;  // ml_vk_wide_batch_texture, or null
    int texture_has_copy;     // the texture's address and size are those of a drawn wide copy
    int recent_3d;            // a 3D draw reached the copy within the last 2 frames
};
enum {
    ML_VK_WIDE_ANCHORED = 0,
    ML_VK_WIDE_STRETCHED = 1,
    ML_VK_WIDE_STRETCHED_COPY = 2,  // stretched because it samples a wide copy (the caller notes the frame)
};
int ml_vk_wide_stretch_test(const ml_vk_wide_element *element);

// Recent-frame tests: a 3D draw at frame last_3d (0 = none) within the last 2
// frames; a full-screen draw of a wide copy marked frame + 1 (0 = none) likewise.
int ml_vk_wide_recent_3d(uint64_t frame, uint64_t last_3d);
int ml_vk_wide_recent_copy(uint64_t frame, uint64_t marker);

// The 2D boxes of one frame and the groups built from the frame before.
struct ml_vk_wide_boxes {
    uint64_t collect_frame;  // frame + 1 of the frame being collected; 0 = none
    uint32_t box_count;      // at most 512
    uint32_t group_count;    // at most 128
    float boxes[ML_VK_WIDE_MAX_BOXES][4];    // x0, x1, y0, y1, surface pixels
    float groups[ML_VK_WIDE_MAX_GROUPS][4];  // bounding boxes, the same order
    int8_t group_anchor[ML_VK_WIDE_MAX_GROUPS];
};

// Groups boxes that overlap (by more than 2 pixels both ways) or sit on one
// text line (tops and bottoms within 2 pixels, gap below 8), in box order, at
// most 128 groups (boxes beyond are left out); each group takes the anchor of
// the region of its centre. Answers the group count.
uint32_t ml_vk_wide_group(const float (*boxes)[4], uint32_t count, const ml_vk_wide_region *regions,
                          uint32_t region_count, uint32_t width, uint32_t height, float (*groups)[4], int8_t *anchors);

// The anchor of a 2D element of a width x height surface at frame `frame`:
// 0 without regions, when nothing 3D or wide reached the copy recently
// (`recent`: ml_vk_wide_recent_3d or ml_vk_wide_recent_copy of the copy), or
// without a finite extent (x0, x1, y0, y1; null when the draw has none).
// Otherwise the box joins this frame's collection (a new
// frame first groups the previous one's boxes, when at most 4 frames old),
// and the anchor is that of the first group containing the element's centre
// (1 pixel of slack), else of its region.
int ml_vk_wide_anchor(ml_vk_wide_boxes *boxes, uint64_t frame, int recent, const float *extent,
                      const ml_vk_wide_region *regions, uint32_t region_count, uint32_t width, uint32_t height);

// A guest clear in the wide copy of a width x height surface at `scale`:
// 0 when it covers the whole copy (clear mode 0, or a rectangle from 0, 0
// reaching the surface's size); 1 with the clear-rectangle words mapped into
// the middle 4:3 part (columns offset by half the side area, each edge scaled
// outward and kept inside the copy).
int ml_vk_wide_clear_rect(const nv2a_render_state *state, uint32_t width, uint32_t height,
                          const ml_vk_wide_size *wide, float scale, uint32_t *clear_h, uint32_t *clear_v);
