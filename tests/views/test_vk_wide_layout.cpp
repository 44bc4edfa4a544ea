// The 16:9 view's layout rules: wide sizes, the horizontal mappings, the
// 3D/2D and full-screen tests of a draw, the profile's screen regions, the
// grouping of 2D boxes (against a breadth-first search written apart) and the
// anchoring across frames, and partial clears mapped into the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "guest/marlune_profile.h"
#include "title/game.h"
#include "views/vk_wide_layout.h"

namespace {

// ---- Sizes and mappings --------------------------------------------------------------------------

TEST(vk_wide_layout, wide_sizes)
{
    // The 16:9 width is floor((16 x height + 8) / 9), made even, then scaled and made even again:
    // 480 gives 7688 / 9 = 854. k is the scaled 4:3 width over the wide width, so it is 1 when
    // nothing is added at the sides.
    const struct {
        uint32_t w, h, mode;
        float scale;
        uint32_t ww, wh;
        double k;
    } cases[] = {
        {640, 480, 1, 1.0f, 854, 480, 640.0 / 854},
        {640, 480, 1, 2.0f, 1708, 960, 1280.0 / 1708},
        {640, 480, 0, 1.5f, 960, 720, 1.0},
        {640, 480, 0, 1.0f, 640, 480, 1.0},
        {320, 240, 1, 1.0f, 428, 240, 320.0 / 428},      // floor((16 x 240 + 8) / 9) = 427, made even
        {640, 480, 1, 1.5f, 1282, 720, 960.0 / 1282},    // 854 x 1.5 = 1281, made even
        {1280, 480, 1, 1.0f, 1280, 480, 1.0},            // already wider than 16:9
        {100, 75, 1, 3.0f, 402, 225, 300.0 / 402},       // 134 x 3
        {640, 480, 1, 4.0f, 3416, 1920, 2560.0 / 3416},
        {640, 480, 0, 1.25f, 800, 600, 1.0},
    };
    for (const auto &c : cases) {
        ml_vk_wide_size s;
        // Filled with a pattern so that a field the call leaves unwritten shows up as a wrong
        // value.
        memset(&s, 0xEE, sizeof s);
        ASSERT_EQ(ml_vk_wide_size_of(c.w, c.h, c.mode, c.scale, &s), 0) << c.w << "x" << c.h;
        EXPECT_EQ(s.width, c.ww) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(s.height, c.wh) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_NEAR(s.k, c.k, 1e-7) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(s.x_offset, 0.0f);
    }
    ml_vk_wide_size s;
    // The scale must lie in 1 to 4. NaN is in the list because it fails every ordered comparison,
    // so a check written as "below 1 or above 4" would let it through.
    for (const float bad : {0.99f, 4.01f, 0.0f, -1.0f, NAN, INFINITY})
        EXPECT_EQ(ml_vk_wide_size_of(640, 480, 1, bad, &s), -3) << bad;
    EXPECT_EQ(ml_vk_wide_size_of(0, 480, 1, 1, &s), -3);
    EXPECT_EQ(ml_vk_wide_size_of(640, 0, 1, 1, &s), -3);
    EXPECT_EQ(ml_vk_wide_size_of(640, 480, 1, 1, nullptr), -3);

    // The ratio is exact, with no tolerance: 641 x 3 = 1923 is not 480 x 4 = 1920. A size of 0 x 0
    // satisfies the same equation and still has to be refused.
    const struct {
        uint32_t w, h;
        int yes;
    } aspects[] = {{640, 480, 1}, {720, 480, 0}, {4, 3, 1}, {1280, 960, 1}, {641, 480, 0}, {0, 0, 0}, {480, 640, 0}};
    for (const auto &a : aspects)
        EXPECT_EQ(ml_vk_wide_is_4_3(a.w, a.h), a.yes) << a.w << "x" << a.h;
}

// Where a surface column lands in the wide copy, in wide pixels.
double wide_column(const ml_vk_wide_map &m, double x, double width, double wide_width)
{
    // The column becomes a clip coordinate from -1 to 1, goes through the map, and is turned back
    // into pixels of the wide copy. With k = 640 / 854 and the middle anchor, column 0 gives clip
    // -1, then -0.7494, then wide column 107.
    const double clip = 2 * x / width - 1;
    return ((m.scale * clip + m.offset) + 1) / 2 * wide_width;
}

TEST(vk_wide_layout, anchored_elements_keep_their_size_and_their_edge)
{
    ml_vk_wide_size s;
    ASSERT_EQ(ml_vk_wide_size_of(640, 480, 1, 1.0f, &s), 0);
    // At scale 1 the wide copy has 854 - 640 = 214 spare columns. The left anchor adds 0 to a
    // column, the middle one 107 and the right one 214, so 560 to 640 becomes 774 to 854 and the
    // width stays 80.
    const struct {
        int anchor;
        double x0, x1;      // surface columns
        double wx0, wx1;    // wide columns
    } cases[] = {
        {-1, 0, 80, 0, 80},           // pushed to the left edge
        {+1, 560, 640, 774, 854},     // pushed to the right edge
        {0, 280, 360, 387, 467},      // stays in the middle
        {0, 0, 640, 107, 747},        // the 4:3 picture in the middle of 854
        {-1, 100, 180, 100, 180},
        {+1, 300, 340, 514, 554},
    };
    for (const auto &c : cases) {
        const ml_vk_wide_map m = ml_vk_wide_anchor_map(s.k, c.anchor);
        EXPECT_NEAR(wide_column(m, c.x0, 640, s.width), c.wx0, 1e-3) << c.anchor << " " << c.x0;
        EXPECT_NEAR(wide_column(m, c.x1, 640, s.width), c.wx1, 1e-3) << c.anchor << " " << c.x1;
    }
    // A stretched element spans the whole wide width.
    for (const auto &e : {std::pair<float, float>{0, 640}, {-10, 650}, {20, 600}}) {
        // The map is built from the element's own edges, not the surface's, so an element from 20
        // to 600 or from -10 to 650 also ends exactly at 0 and 854.
        const ml_vk_wide_map m = ml_vk_wide_stretch_map(e.first, e.second, 640);
        EXPECT_NEAR(wide_column(m, e.first, 640, 854), 0, 1e-3);
        EXPECT_NEAR(wide_column(m, e.second, 640, 854), 854, 1e-3);
    }
}

// ---- 3D or 2D ------------------------------------------------------------------------------------

nv2a_ffp_block ffp_with_w_rows(const float composite_w[4], const float projection_w[4], uint32_t composite_only)
{
    // Only the last row of each matrix is filled, since that row yields w. The rest stays zero, so
    // the 3D test's answer can come from nothing else in the block.
    nv2a_ffp_block b;
    memset(&b, 0, sizeof b);
    memcpy(b.composite[3], composite_w, 16);
    memcpy(b.projection[3], projection_w, 16);
    b.composite_only = composite_only;
    return b;
}

TEST(vk_wide_layout, draws_are_3d_or_2d)
{
    // The ortho row gives w = 1 at every point, which marks a 2D draw; the persp row gives w = -z,
    // which changes with depth.
    const float persp[4] = {0, 0, -1, 0}, ortho[4] = {0, 0, 0, 1}, tiny[4] = {1e-5f, 0, 0, 1};
    const float just_above[4] = {0, 0, 1.01e-4f, 1}, inf_row[4] = {INFINITY, 0, 0, 1}, nan_row[4] = {NAN, 0, 0, 1};
    // A coefficient of 0.5 looks large, but beside a constant of 1e5 it is a share of 5e-6. The
    // expected 2D answer means the threshold is measured against the constant term, not taken as
    // an absolute size.
    const float big_d[4] = {0.5f, 0, 0, 1e5f};
    // In each of the first four cases the two matrices disagree, so the answer shows which one was
    // read: the projection normally, the composite when composite_only is set. Rows with an
    // infinity or NaN count as 2D.
    const struct {
        const char *what;
        const float *composite, *projection;
        uint32_t composite_only;
        int is_3d;
    } fixed[] = {
        {"perspective projection", ortho, persp, 0, 1},
        {"screen-space projection", persp, ortho, 0, 0},
        {"composite in use, perspective", persp, ortho, 1, 1},
        {"composite in use, screen space", ortho, persp, 1, 0},
        {"w row nearly constant", ortho, tiny, 0, 0},
        {"just above the threshold", ortho, just_above, 0, 1},
        {"infinite row", ortho, inf_row, 0, 0},
        {"NaN row", ortho, nan_row, 0, 0},
        {"large constant term", ortho, big_d, 0, 0},
    };
    for (const auto &c : fixed) {
        const nv2a_ffp_block b = ffp_with_w_rows(c.composite, c.projection, c.composite_only);
        nv2a_raw_draw d;
        memset(&d, 0, sizeof d);
        d.kind = 2;
        d.ffp = &b;
        EXPECT_EQ(ml_vk_wide_draw_is_3d(&d, 1000.0f), c.is_3d) << c.what;
    }
    // A draw of this kind without its block has no matrix to judge by and counts as 2D, as does a
    // null draw.
    nv2a_raw_draw no_block;
    memset(&no_block, 0, sizeof no_block);
    no_block.kind = 2;
    EXPECT_EQ(ml_vk_wide_draw_is_3d(&no_block, 1000.0f), 0);
    EXPECT_EQ(ml_vk_wide_draw_is_3d(nullptr, 1000.0f), 0);

    // For a program the first vertex's w decides. A w above 0 and up to the bound is 2D, so 1000
    // is 2D and 1000.5 is 3D; zero, negative and infinite values are 3D, while NaN is 2D. With a
    // bound of 0, w = 1 is still 2D but 500 is 3D.
    const struct {
        float w0, bound;
        int is_3d;
    } programs[] = {
        {1.0f, 1000, 0},    {NAN, 1000, 0},     {1000.0f, 1000, 0}, {1000.5f, 1000, 1}, {0.5f, 1000, 0},
        {0.0f, 1000, 1},    {-5.0f, 1000, 1},   {INFINITY, 1000, 1}, {1.0f, 0, 0},      {500.0f, 0, 1},
        {1e-30f, 1000, 0},
    };
    for (const auto &p : programs) {
        nv2a_raw_draw d;
        memset(&d, 0, sizeof d);
        d.kind = 1;
        d.first_w = p.w0;
        EXPECT_EQ(ml_vk_wide_draw_is_3d(&d, p.bound), p.is_3d) << "w0 " << p.w0 << " bound " << p.bound;
    }
}

// ---- Full-screen elements ------------------------------------------------------------------------

TEST(vk_wide_layout, full_screen_elements_stretch_and_others_are_anchored)
{
    // The descriptors differ in the things the stretch test looks at: width, format and the cube
    // flag. They share one address, so the address cannot explain a difference between cases.
    const nv2a_texture_desc wide_tex = {0x100000, 640, 480, 2560, 0x12, 3, 3, 1, 0x02020000, 0, 0};
    const nv2a_texture_desc x8r8g8b8 = {0x100000, 640, 480, 2560, 0x1E, 3, 3, 1, 0x02020000, 0, 0};
    const nv2a_texture_desc swizzled = {0x100000, 512, 512, 0, 0x06, 3, 3, 1, 0x02020000, 0, 0};
    const nv2a_texture_desc cube = {0x100000, 512, 512, 2048, 0x12, 3, 3, 1, 0x02020000, 1, 0};
    const nv2a_texture_desc narrow = {0x100000, 319, 480, 1276, 0x12, 3, 3, 1, 0x02020000, 0, 0};
    const nv2a_texture_desc wide320 = {0x100000, 320, 240, 1280, 0x12, 3, 3, 1, 0x02020000, 0, 0};
    const int A = ML_VK_WIDE_ANCHORED, S = ML_VK_WIDE_STRETCHED, C = ML_VK_WIDE_STRETCHED_COPY;
    // The extent holds x0, x1, y0, y1 and then the texture's u0, u1, v0, v1 in texels. The width
    // limit is 0.9 x 640 = 576, so 575 is anchored and 576 may stretch. An untextured element then
    // needs no height, while a banner of a real texture stays anchored even with a copy and recent
    // 3D.
    const struct {
        const char *what;
        int known;
        float ext[8];
        const nv2a_texture_desc *tex;
        int has_copy, recent_3d;
        int expected;
    } cases[] = {
        {"no extent", 0, {0, 640, 0, 480, 0, 1, 0, 1}, nullptr, 0, 0, A},
        {"narrower than 0.9 of the width", 1, {0, 575, 0, 480, 0, 1, 0, 1}, nullptr, 0, 0, A},
        {"NaN width", 1, {NAN, 640, 0, 480, 0, 1, 0, 1}, nullptr, 0, 0, A},
        {"untextured full width", 1, {0, 576, 0, 480, 0, 0, 0, 0}, nullptr, 0, 0, S},
        {"untextured strip: still stretched", 1, {0, 640, 0, 40, 0, 0, 0, 0}, nullptr, 0, 0, S},
        {"single-texel coordinates", 1, {0, 640, 0, 480, 5, 5.0005f, 7, 7}, &wide_tex, 0, 0, S},
        {"texture at most 319 wide", 1, {0, 640, 0, 480, 0, 319, 0, 480}, &narrow, 0, 0, S},
        {"full-width banner of a real texture", 1, {0, 640, 100, 200, 0, 640, 0, 100}, &wide_tex, 1, 1, A},
        {"full screen sampling a wide copy", 1, {0, 640, 0, 480, 0, 640, 0, 480}, &wide_tex, 1, 0, C},
        {"the same as X8R8G8B8", 1, {0, 640, 0, 480, 0, 640, 0, 480}, &x8r8g8b8, 1, 0, C},
        {"a copy's address, but a swizzled format", 1, {0, 640, 0, 480, 0, 512, 0, 512}, &swizzled, 1, 0, A},
        {"a copy's address, but a cube", 1, {0, 640, 0, 480, 0, 512, 0, 512}, &cube, 1, 0, A},
        {"3D drawn lately", 1, {0, 640, 0, 480, 0, 320, 0, 240}, &wide320, 0, 1, S},
        {"nothing 3D lately", 1, {0, 640, 0, 480, 0, 320, 0, 240}, &wide320, 0, 0, A},
        {"both: the copy is noted", 1, {0, 640, 0, 480, 0, 640, 0, 480}, &wide_tex, 1, 1, C},
    };
    for (const auto &c : cases) {
        ml_vk_wide_element e;
        memset(&e, 0, sizeof e);
        e.extent_known = c.known;
        memcpy(e.extent, c.ext, sizeof c.ext);
        e.width = 640, e.height = 480;
        e.texture = c.tex;
        // The copy is told to the test as a flag, so a format or shape that cannot use one has to
        // be refused inside the test.
        e.texture_has_copy = c.has_copy;
        e.recent_3d = c.recent_3d;
        EXPECT_EQ(ml_vk_wide_stretch_test(&e), c.expected) << c.what;
    }
    EXPECT_EQ(ml_vk_wide_stretch_test(nullptr), A);

    // The batch's texture: stage 0's, else the first of the stage list.
    nv2a_draw_batch b;
    memset(&b, 0, sizeof b);
    EXPECT_EQ(ml_vk_wide_batch_texture(&b), nullptr);
    b.stage_textures[0] = &cube;
    b.stage_textures[1] = &narrow;
    EXPECT_EQ(ml_vk_wide_batch_texture(&b), &cube);
    // The batch's own texture wins even though the stage list is still filled.
    b.texture = &wide_tex;
    EXPECT_EQ(ml_vk_wide_batch_texture(&b), &wide_tex);
    EXPECT_EQ(ml_vk_wide_batch_texture(nullptr), nullptr);

    // Recent means at most two frames back: at frame 10, frame 8 counts and frame 7 does not. The
    // copy's marker is the frame plus one, so 9 stands for frame 8. Zero means never in both,
    // which is why frame 1 with 0 is not recent although it is one frame away.
    const struct {
        uint64_t frame, last_3d, marker;
        int recent_3d, recent_copy;
    } recents[] = {{10, 10, 11, 1, 1}, {10, 8, 9, 1, 1}, {10, 7, 8, 0, 0}, {10, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
    for (const auto &r : recents) {
        EXPECT_EQ(ml_vk_wide_recent_3d(r.frame, r.last_3d), r.recent_3d) << r.frame << " " << r.last_3d;
        EXPECT_EQ(ml_vk_wide_recent_copy(r.frame, r.marker), r.recent_copy) << r.frame << " " << r.marker;
    }
}

// ---- Regions -------------------------------------------------------------------------------------

TEST(vk_wide_layout, the_title_profile_gives_nine_regions_anchored_by_column)
{
    // Regions come row by row, so the one at (row, col) has index row x 3 + col. The anchor
    // follows from the column alone: -1, 0 or +1 for col 0, 1 or 2.
    ml_vk_wide_region r[ML_VK_WIDE_MAX_REGIONS];
    ASSERT_EQ(ml_vk_wide_regions_of(&k_brakk, r), 9u);
    const float columns[4] = {0, 240, 400, 640}, rows[4] = {0, 200, 380, 480};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            const ml_vk_wide_region &g = r[row * 3 + col];
            EXPECT_EQ(g.x0, columns[col]);
            EXPECT_EQ(g.x1, columns[col + 1]);
            EXPECT_EQ(g.y0, rows[row]);
            EXPECT_EQ(g.y1, rows[row + 1]);
            EXPECT_EQ(g.anchor, col - 1);
        }
    // Regions include their left and top edges but not their right and bottom ones: x = 239.9 is
    // left and 240 is middle. A point outside them all, such as x = 640 or NaN, falls back to the
    // middle anchor 0.
    const struct {
        float x, y;
        int anchor;
    } points[] = {{100, 100, -1}, {300, 300, 0}, {600, 10, 1}, {239.9f, 479.9f, -1}, {240, 0, 0},
                  {400, 479, 1},  {640, 0, 0},   {0, 480, 0},  {-1, 100, 0},         {NAN, 100, 0}};
    for (const auto &p : points)
        EXPECT_EQ(ml_vk_wide_region_anchor(r, 9, p.x, p.y), p.anchor) << p.x << "," << p.y;
    // A profile whose zones are off gives none.
    game_profile off = k_brakk;
    off.zones_on = 0;
    EXPECT_EQ(ml_vk_wide_regions_of(&off, r), 0u);
    EXPECT_EQ(ml_vk_wide_region_anchor(r, 0, 100, 100), 0);
}

// ---- Grouping ------------------------------------------------------------------------------------

// The grouping worked out apart: connected components by breadth-first
// search over the same join rule, in order of their first box.
struct oracle_groups {
    // Each box is x0, x1, y0, y1, the same order as the code under test takes. boxes and anchors
    // run in parallel, one entry for each group.
    std::vector<std::array<float, 4>> boxes;
    std::vector<int8_t> anchors;
};

bool oracle_joins(const float *a, const float *b)
{
    // A positive value is the overlap in pixels and a negative one is the gap between the boxes.
    const double ox = std::min(a[1], b[1]) - std::max(a[0], b[0]);
    const double oy = std::min(a[3], b[3]) - std::max(a[2], b[2]);
    // Boxes join if they overlap by more than 2 both ways, or if their tops and bottoms agree
    // within 2 and the gap is below 8. A gap from 238 to 243 gives ox = -5 and joins; from 238 to
    // 246 gives -8 and does not. The rule is symmetric, so the search may test a pair in either
    // order.
    return (ox > 2 && oy > 2) || (std::fabs(a[2] - b[2]) <= 2 && std::fabs(a[3] - b[3]) <= 2 && ox > -8);
}

oracle_groups group_oracle(const std::vector<std::array<float, 4>> &boxes, const ml_vk_wide_region *regions,
                           uint32_t nregions, float width, float height)
{
    oracle_groups out;
    std::vector<int> component(boxes.size(), -1);
    int components = 0;
    // Starting from the lowest box without a label numbers the components by their first box,
    // which is the order the comparison with the code under test relies on.
    for (size_t start = 0; start < boxes.size(); ++start) {
        if (component[start] >= 0)
            continue;
        std::vector<size_t> queue = {start};
        component[start] = components;
        // The queue grows inside the loop, so it is walked by index: push_back may move its
        // storage and would invalidate an iterator.
        for (size_t q = 0; q < queue.size(); ++q)
            for (size_t j = 0; j < boxes.size(); ++j)
                if (component[j] < 0 && oracle_joins(boxes[queue[q]].data(), boxes[j].data())) {
                    // Labelling at the moment of queuing, not when the box is taken out, keeps a
                    // box from being queued twice.
                    component[j] = components;
                    queue.push_back(j);
                }
        ++components;
    }
    std::vector<int> group_of(components, -1);
    for (size_t i = 0; i < boxes.size(); ++i) {
        // A reference, because the group's number is stored through it and later boxes of the same
        // component look it up.
        int &g = group_of[component[i]];
        if (g < 0) {
            // A component that first appears with 128 groups present keeps -1, so its later boxes
            // are skipped too. Boxes of the groups already made still widen them.
            if (out.boxes.size() == 128)
                continue;
            g = (int)out.boxes.size();
            out.boxes.push_back(boxes[i]);
            continue;
        }
        auto &b = out.boxes[g];
        b = {std::min(b[0], boxes[i][0]), std::max(b[1], boxes[i][1]), std::min(b[2], boxes[i][2]),
             std::max(b[3], boxes[i][3])};
    }
    // Anchors are worked out after the merging because a group's centre moves as it grows. The
    // centre is scaled to 640 x 480, the space the regions are in: x = 500 on a surface 1280 wide
    // is looked up at 250.
    for (const auto &b : out.boxes)
        out.anchors.push_back((int8_t)ml_vk_wide_region_anchor(regions, nregions, (b[0] + b[1]) / 2 * 640 / width,
                                                               (b[2] + b[3]) / 2 * 480 / height));
    return out;
}

void expect_groups_like_oracle(const std::vector<std::array<float, 4>> &boxes, const ml_vk_wide_region *regions,
                               uint32_t nregions, uint32_t width, uint32_t height, const char *what)
{
    float groups[ML_VK_WIDE_MAX_GROUPS][4];
    int8_t anchors[ML_VK_WIDE_MAX_GROUPS];
    const uint32_t n = ml_vk_wide_group(reinterpret_cast<const float(*)[4]>(boxes.data()), (uint32_t)boxes.size(),
                                        regions, nregions, width, height, groups, anchors);
    const oracle_groups want = group_oracle(boxes, regions, nregions, (float)width, (float)height);
    // The counts must match before the loop, which indexes the expected groups with n.
    ASSERT_EQ(n, want.boxes.size()) << what;
    for (uint32_t g = 0; g < n; ++g) {
        // Exact comparison of floats is right here: group edges are minima and maxima of the input
        // values, so no rounding takes place.
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(groups[g][k], want.boxes[g][k]) << what << ": group " << g;
        ASSERT_EQ(anchors[g], want.anchors[g]) << what << ": group " << g;
    }
}

TEST(vk_wide_layout, boxes_group_like_connected_components)
{
    ml_vk_wide_region r[ML_VK_WIDE_MAX_REGIONS];
    const uint32_t nr = ml_vk_wide_regions_of(&k_brakk, r);
    using box = std::array<float, 4>;
    // Each case sits at a limit of the join rule. In the chain, the first two boxes are 70 px
    // apart and the third leaves a gap of 3 to each, so a box that comes last has to merge two
    // groups that already exist.
    const struct {
        const char *what;
        std::vector<box> boxes;
        uint32_t groups;
    } cases[] = {
        {"two pieces on one line 5 px apart", {{200, 238, 20, 30}, {243, 300, 20, 30}}, 1},
        {"a gap of 8 px is two lines", {{200, 238, 20, 30}, {246, 300, 20, 30}}, 2},
        {"tops 3 px apart are not one line", {{200, 238, 20, 30}, {240, 300, 23, 33}}, 2},
        {"overlap by 3 px both ways", {{0, 50, 0, 50}, {47, 90, 47, 90}}, 1},
        {"overlap by 2 px is not enough", {{0, 50, 0, 50}, {48, 90, 48, 90}}, 2},
        {"a chain joins through its middle", {{0, 30, 0, 10}, {100, 130, 0, 10}, {33, 97, 0, 10}}, 1},
        {"separate panels", {{10, 60, 10, 60}, {580, 630, 10, 60}, {300, 340, 400, 440}}, 3},
    };
    for (const auto &c : cases) {
        float groups[ML_VK_WIDE_MAX_GROUPS][4];
        int8_t anchors[ML_VK_WIDE_MAX_GROUPS];
        EXPECT_EQ(ml_vk_wide_group(reinterpret_cast<const float(*)[4]>(c.boxes.data()), (uint32_t)c.boxes.size(), r,
                                   nr, 640, 480, groups, anchors),
                  c.groups)
            << c.what;
        // The count above is written by hand; this also compares the edges and anchors, and keeps
        // the search itself honest against the same cases.
        expect_groups_like_oracle(c.boxes, r, nr, 640, 480, c.what);
    }
    // The same line: one group whose centre (250, 25) lies in the middle column.
    const std::vector<box> line = {{200, 238, 20, 30}, {243, 300, 20, 30}};
    float groups[ML_VK_WIDE_MAX_GROUPS][4];
    int8_t anchors[ML_VK_WIDE_MAX_GROUPS];
    ASSERT_EQ(ml_vk_wide_group(reinterpret_cast<const float(*)[4]>(line.data()), 2, r, nr, 640, 480, groups, anchors),
              1u);
    EXPECT_EQ(anchors[0], 0);
    EXPECT_EQ(groups[0][0], 200);
    EXPECT_EQ(groups[0][1], 300);

    // Random screens of text-like boxes, on a 640 x 480 and a 1280 x 960 surface.
    std::mt19937 rng(8104);
    for (int round = 0; round < 40; ++round) {
        // The join limits of 2 and 8 are in surface pixels and do not grow with the scale. A gap
        // of 5 joins at scale 1 but becomes 10 at scale 2 and does not, so the doubled surface is
        // a separate test of the rule.
        const uint32_t scale = round % 2 ? 2 : 1;
        std::vector<box> boxes(1 + rng() % 512);
        for (auto &b : boxes) {
            const float x = (float)(rng() % 640), y = (float)(rng() % 48) * 10, w = 4 + (float)(rng() % 60);
            // Three boxes in four are 10 high, like lines of text. With tops on a grid of 10 and a
            // shift of 0 to 2, many pairs fall close to the same-line limit.
            const float h = rng() % 4 ? 10 : 4 + (float)(rng() % 80);
            b = {x * scale, (x + w) * scale, (y + (float)(rng() % 3)) * scale, (y + h) * scale};
        }
        expect_groups_like_oracle(boxes, r, nr, 640 * scale, 480 * scale, "random screen");
    }
    // More than 128 separate boxes: the ones past the 128th group are left out.
    std::vector<box> many;
    // Twenty boxes to a row, each 10 wide on a step of 32, leave gaps of 22, and rows are 40 apart
    // for a height of 5. Nothing joins, so 200 boxes would make 200 groups.
    for (int i = 0; i < 200; ++i)
        many.push_back({(float)(i % 20) * 32, (float)(i % 20) * 32 + 10, (float)(i / 20) * 40, (float)(i / 20) * 40 + 5});
    expect_groups_like_oracle(many, r, nr, 640, 480, "200 separate boxes");
}

// ---- Anchoring across frames ---------------------------------------------------------------------

class wide_anchor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An all-zero state means no boxes collected and no groups yet; each test starts from it
        // and then has to pass its frames in rising order.
        memset(&boxes, 0, sizeof boxes);
        nr = ml_vk_wide_regions_of(&k_brakk, r);
    }
    // Each call does two things: it answers with the anchor for this box and collects the box for
    // the grouping of a later frame. The order and number of calls therefore matter, even where a
    // test ignores the result.
    int anchor(uint64_t frame, std::array<float, 4> e, int recent = 1)
    {
        return ml_vk_wide_anchor(&boxes, frame, recent, e.data(), r, nr, 640, 480);
    }
    ml_vk_wide_boxes boxes;
    ml_vk_wide_region r[ML_VK_WIDE_MAX_REGIONS];
    uint32_t nr = 0;
};

TEST_F(wide_anchor, a_score_box_on_the_right_goes_right_and_one_in_the_middle_stays)
{
    // With no earlier frame to group, each box goes by the region of its own centre: (600, 35) is
    // right, (300, 310) middle and (50, 445) left.
    EXPECT_EQ(anchor(5, {560, 640, 20, 50}), 1);
    EXPECT_EQ(anchor(5, {280, 320, 300, 320}), 0);
    EXPECT_EQ(anchor(5, {10, 90, 420, 470}), -1);
    EXPECT_EQ(boxes.box_count, 3u);
}

TEST_F(wide_anchor, nothing_recent_no_regions_or_no_extent_stays_centred_and_collects_nothing)
{
    EXPECT_EQ(anchor(5, {560, 640, 20, 50}, 0), 0);
    EXPECT_EQ(ml_vk_wide_anchor(&boxes, 5, 1, nullptr, r, nr, 640, 480), 0);
    const float nan_extent[4] = {560, NAN, 20, 50};
    EXPECT_EQ(ml_vk_wide_anchor(&boxes, 5, 1, nan_extent, r, nr, 640, 480), 0);
    const float e[4] = {560, 640, 20, 50};
    EXPECT_EQ(ml_vk_wide_anchor(&boxes, 5, 1, e, r, 0, 640, 480), 0);
    EXPECT_EQ(boxes.box_count, 0u);
    // The refused calls must not open a frame either. The field would hold 6 after a collected box
    // in frame 5, since it stores the frame plus one.
    EXPECT_EQ(boxes.collect_frame, 0u);
}

TEST_F(wide_anchor, a_line_split_across_regions_moves_as_one_from_the_next_frame)
{
    // "SCORE" ends in the left column, its digits start in the middle one.
    const std::array<float, 4> word = {160, 238, 100, 112}, digits = {243, 330, 100, 112};
    EXPECT_EQ(anchor(7, word), -1);   // frame 7: no groups yet, each by its own region
    EXPECT_EQ(anchor(7, digits), 0);
    // Frame 8 groups frame 7's boxes: centre (245, 106) lies in the middle column.
    EXPECT_EQ(anchor(8, word), 0);
    EXPECT_EQ(anchor(8, digits), 0);
    EXPECT_EQ(boxes.group_count, 1u);
    // Frame 8 plus one. The first call of the new frame turned the old boxes into groups and
    // emptied the list, so the two boxes counted next are frame 8's own.
    EXPECT_EQ(boxes.collect_frame, 9u);
    EXPECT_EQ(boxes.box_count, 2u);
    // The group's box (160..330) is widened by one pixel on each side.
    EXPECT_EQ(anchor(8, {157, 162, 100, 112}), 0);   // centre x 159.5: in the group
    EXPECT_EQ(anchor(8, {156, 160, 100, 112}), -1);  // centre x 158: its own (left) region
    EXPECT_EQ(anchor(8, {300, 364, 113, 113}), 0);   // centre y 113: in the group
    // The three probes were collected as well, whichever way their anchors were found: 2 + 3.
    EXPECT_EQ(boxes.box_count, 5u);
}

TEST_F(wide_anchor, boxes_older_than_four_frames_are_dropped_ungrouped)
{
    const std::array<float, 4> word = {160, 238, 100, 112}, digits = {243, 330, 100, 112};
    // Only the collecting matters here, so the result is not looked at.
    anchor(10, word);
    anchor(10, digits);
    EXPECT_EQ(anchor(14, word), 0);    // frame 14: 4 frames on, still grouped
    // Frame 14 collects its own pair, and the gap to frame 19 is counted from here, not from frame
    // 10.
    anchor(14, digits);
    EXPECT_EQ(boxes.group_count, 1u);
    // Without a group the word falls back to its own centre, 199, in the left column.
    EXPECT_EQ(anchor(19, word), -1);   // frame 19: 5 on, dropped
    EXPECT_EQ(boxes.group_count, 0u);
    EXPECT_EQ(boxes.box_count, 1u);
}

TEST_F(wide_anchor, at_most_512_boxes_a_frame)
{
    // Rows of 32 boxes on a step of 20, each 5 wide, with rows 25 apart. The last 88 of the 600
    // find the list full and are not kept.
    for (int i = 0; i < 600; ++i)  // boxes 15 px apart: none joins another
        anchor(3, {(float)(i % 32) * 20, (float)(i % 32) * 20 + 5, (float)(i / 32) * 25, (float)(i / 32) * 25 + 5});
    EXPECT_EQ(boxes.box_count, 512u);
    anchor(4, {0, 5, 0, 5});
    // Grouping 512 separate boxes stops at the limit of 128 groups; the one box counted next is
    // frame 4's.
    EXPECT_EQ(boxes.group_count, 128u);
    EXPECT_EQ(boxes.box_count, 1u);
}

// ---- Clears --------------------------------------------------------------------------------------

TEST(vk_wide_layout, partial_clears_land_in_the_middle_part)
{
    // Both ends of a rectangle are inclusive, so an end maps as (x1 + 1) x scale - 1 plus the side
    // margin. At 2x the margin is (1708 - 1280) / 2 = 214: columns 10 to 19 become 214 + 20 = 234
    // and 214 + 40 - 1 = 253. Rows get no margin: 5 to 9 become 10 to 19.
    const struct {
        const char *what;
        uint32_t mode;
        uint32_t x0, x1, y0, y1;
        float scale;
        int rect;
        // The expected ends are cut at the wide copy's last column or row, so an end of 65535
        // gives 853 at scale 1. A start too large for its 16 bits is held at 0xFFFF: 65000 x 2 +
        // 214 = 130214 would otherwise wrap round. Cases without a rectangle leave these at 0 and
        // they are not read.
        uint32_t nx0 = 0, nx1 = 0, ny0 = 0, ny1 = 0;
    } cases[] = {
        {"whole surface, mode 0", 0, 5, 10, 5, 10, 1, 0},
        {"rectangle covering the surface", 3, 0, 639, 0, 479, 1, 0},
        {"rectangle beyond the surface", 3, 0, 1000, 0, 1000, 1, 0},
        {"left half", 3, 0, 319, 0, 479, 1, 1, 107, 426, 0, 479},
        {"left half at 2x", 3, 0, 319, 0, 479, 2, 1, 214, 853, 0, 959},
        {"a small box at 2x", 3, 10, 19, 5, 9, 2, 1, 234, 253, 10, 19},
        {"not from 0, 0", 3, 1, 639, 0, 479, 1, 1, 108, 746, 0, 479},
        {"past the right edge is cut", 3, 600, 65535, 400, 65535, 1, 1, 707, 853, 400, 479},
        {"only the horizontal word set", 1, 100, 199, 0, 0, 1, 1, 207, 306, 0, 0},
        {"at 1.5x in 4:3", 3, 0, 319, 0, 239, 1.5f, 1, 0, 479, 0, 359},
        {"a start past 16 bits stays past the copy", 3, 65000, 65535, 0, 479, 2, 1, 0xFFFF, 1707, 0, 959},
    };
    for (const auto &c : cases) {
        // The case's text picks the mode: a name containing "4:3" runs without widening, so
        // renaming a case can change what it tests.
        const uint32_t mode16_9 = strstr(c.what, "4:3") ? 0 : 1;
        ml_vk_wide_size s;
        ASSERT_EQ(ml_vk_wide_size_of(640, 480, mode16_9, c.scale, &s), 0);
        nv2a_render_state st;
        memset(&st, 0, sizeof st);
        st.clear_rect_flags = c.mode;
        // The start is in the low 16 bits and the end in the high 16; the shift binds tighter than
        // the OR.
        st.clear_rect_h = c.x0 | c.x1 << 16;
        st.clear_rect_v = c.y0 | c.y1 << 16;
        // Starting values that no case expects, so a call that reported a rectangle without
        // writing it would fail below.
        uint32_t h = 0xDEAD, v = 0xBEEF;
        // A result of 0 means the clear covers the whole surface and needs no rectangle, so h and
        // v are not checked then.
        ASSERT_EQ(ml_vk_wide_clear_rect(&st, 640, 480, &s, c.scale, &h, &v), c.rect) << c.what;
        if (!c.rect)
            continue;
        EXPECT_EQ(h & 0xFFFF, c.nx0) << c.what;
        EXPECT_EQ(h >> 16, c.nx1) << c.what;
        EXPECT_EQ(v & 0xFFFF, c.ny0) << c.what;
        EXPECT_EQ(v >> 16, c.ny1) << c.what;
    }
}

} // namespace
