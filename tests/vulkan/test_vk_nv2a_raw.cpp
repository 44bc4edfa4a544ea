// The guest projection taken from raw fixed-function draws, checked against
// GLM: the inverse against glm::inverse, and the projection against screen
// points that GLM's frustum and perspective matrices project; the eye
// reprojection against GLM's view-projection; and the argument checks of the
// eye, panel, host and immersive entry points, which hand off to the
// decoded-draw path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "vulkan/vk_nv2a_raw.h"

namespace {

// Stores a GLM matrix as the block's rows (row r, column c at m[r][c]).
void rows_of(const glm::mat4 &g, float m[4][4])
{
    // GLM indexes a matrix by column first, so g[c][r] is row r, column c. A translation's x, kept
    // by GLM in g[3][0], ends up in m[0][3].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[r][c] = g[c][r];
}

// The inverse of a transposed matrix is the transpose of the inverse, so this comparison holds
// whether vr_inverse reads its 16 floats by rows or by columns. It can't show a mix-up between the
// two orders.
TEST(VrInverse, AgreesWithGlm)
{
    // All five are invertible: the identity, a symmetric and an off-centre projection, a rigid
    // view, and a translation, rotation and uneven scale combined.
    const glm::mat4 cases[] = {
        glm::mat4(1.0f),
        glm::perspective(1.1f, 4.0f / 3.0f, 0.5f, 800.0f),
        glm::frustum(-0.3f, 0.5f, -0.2f, 0.25f, 1.0f, 100.0f),
        glm::lookAt(glm::vec3(3, 4, -5), glm::vec3(0, 1, 0), glm::vec3(0, 1, 0)),
        glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(10, -20, 30)), 0.7f, glm::vec3(1, 2, 3)),
                   glm::vec3(2.0f, 0.5f, 3.0f)),
    };
    for (const glm::mat4 &m : cases) {
        float out[16];
        ASSERT_EQ(vr_inverse(glm::value_ptr(m), out), 1);
        const glm::mat4 want = glm::inverse(m);
        const float *w = glm::value_ptr(want);
        // The tolerance grows with the entry and never falls below 1e-5: an expected 30 may be off
        // by 3.1e-4, an expected 0 by 1e-5.
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(out[i], w[i], 1e-5f * (1.0f + fabsf(w[i]))) << i;
    }
    // The identity must come back bit for bit, so even a negative zero in place of a zero would
    // fail here.
    float id[16];
    ASSERT_EQ(vr_inverse(glm::value_ptr(glm::mat4(1.0f)), id), 1);
    EXPECT_EQ(memcmp(id, glm::value_ptr(glm::mat4(1.0f)), sizeof id), 0);
}

// The first matrix has two equal groups of four entries and the second has zeros at indices 0, 4,
// 8 and 12, so both have determinant 0. The huge diagonal has a representable inverse (1e-30 per
// entry), but its determinant, 1e120, is beyond the range of a float, and the function must answer
// 0 for it too.
TEST(VrInverse, SingularOrNotFiniteWritesNothing)
{
    float equal_rows[16] = {1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 1, 0};
    float zero_column[16] = {0, 1, 2, 3, 0, 5, 6, 7, 0, 9, 1, 2, 0, 3, 4, 5};
    float nan_entry[16] = {1, 0, 0, 0, 0, NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float huge[16] = {1e30f, 0, 0, 0, 0, 1e30f, 0, 0, 0, 0, 1e30f, 0, 0, 0, 0, 1e30f};
    for (const float *m : {equal_rows, zero_column, nan_entry, huge}) {
        float out[16];
        // Every byte is preset, so a refused call that had stored even one entry before giving up
        // would show.
        memset(out, 0x77, sizeof out);
        EXPECT_EQ(vr_inverse(m, out), 0);
        for (float x : out) {
            // The bits are compared rather than the float values, so an untouched entry is
            // recognised exactly.
            uint32_t bits;
            memcpy(&bits, &x, 4);
            EXPECT_EQ(bits, 0x77777777u);
        }
    }
}

// A fixed-function raw draw whose projection maps eye space to a W x H
// screen: the GL projection g, then x = (ndc + 1) W / 2, y = (1 - ndc) H / 2,
// the half-size shift either inside the matrix or as the viewport offset.
struct projected_draw {
    nv2a_ffp_block ffp = {};
    nv2a_raw_draw raw = {};
    nv2a_draw_batch batch = {};
    glm::mat4 screen; // eye to screen-scaled clip (column-major)
    glm::vec2 shift;  // what the viewport offset adds after the divide

    // The modelview may be null. It is read only here, so it need not outlive the constructor.
    projected_draw(const glm::mat4 &g, float W, float H, bool offset_in_viewport, const glm::mat4 *modelview)
    {
        // Column 3 of s multiplies the clip w, so W / 2 put there is still W / 2 after the divide.
        // On a 640 x 480 screen, ndc (0.5, 0.5) gives x = 320 * 0.5 + 320 = 480 and y = -240 * 0.5
        // + 240 = 120.
        glm::mat4 s(1.0f);
        s[0][0] = W / 2;
        s[1][1] = -H / 2;
        shift = glm::vec2(W / 2, H / 2);
        // The half-size shift must be applied once: when the matrix carries it, the viewport
        // offset is set to zero.
        if (!offset_in_viewport) {
            s[3][0] = W / 2;
            s[3][1] = H / 2;
            shift = glm::vec2(0.0f);
        }
        screen = s * g;
        rows_of(screen, ffp.projection);
        ffp.viewport_offset[0] = shift.x;
        ffp.viewport_offset[1] = shift.y;
        // In this form the block holds only the product screen * modelview and the modelview
        // itself. The projection is cleared, so the right answer can come only from taking the
        // modelview back out of the composite.
        if (modelview) {
            ffp.composite_only = 1;
            rows_of(screen * *modelview, ffp.composite);
            rows_of(*modelview, ffp.modelview[0]);
            memset(ffp.projection, 0, sizeof ffp.projection);
        }
        raw.kind = 2;
        // raw points at this object's own ffp, and batch at its own raw. A copy of a
        // projected_draw would still refer to the blocks of the one it was copied from, so pass it
        // by reference.
        raw.ffp = &ffp;
        raw.aa_scale[0] = raw.aa_scale[1] = 1.0f;
        batch.raw = &raw;
    }
};

TEST(VkGuestProjection, ReproducesGlmProjectedPoints)
{
    // The composite case keeps a pointer to this matrix, so it has to live as long as the table.
    const glm::mat4 view = glm::lookAt(glm::vec3(1, 2, 3), glm::vec3(0, 0, -10), glm::vec3(0, 1, 0));
    struct Case {
        const char *what;
        glm::mat4 g;
        bool offset_in_viewport;
        const glm::mat4 *modelview;
        float scale;
    } cases[] = {
        {"perspective", glm::perspective(0.9f, 640.0f / 480.0f, 1.0f, 1000.0f), false, nullptr, 1.0f},
        {"perspective, offset in the viewport", glm::perspective(1.2f, 1.5f, 0.1f, 50.0f), true, nullptr, 1.0f},
        {"off-centre frustum", glm::frustum(-0.4f, 0.6f, -0.3f, 0.2f, 0.5f, 300.0f), false, nullptr, 1.0f},
        {"composite over the model-view", glm::frustum(-0.5f, 0.5f, -0.4f, 0.4f, 1.0f, 90.0f), true, &view, 1.0f},
        {"surface scale 2", glm::perspective(0.8f, 1.333f, 1.0f, 100.0f), false, nullptr, 2.0f},
    };
    const float W = 640, H = 480;
    for (const Case &c : cases) {
        // The cases' aspect ratios need not match W / H, because the expected values come from the
        // terms of each matrix and not from the screen's shape.
        projected_draw d(c.g, W, H, c.offset_in_viewport, c.modelview);
        d.raw.aa_scale[0] = d.raw.aa_scale[1] = c.scale;
        ml_vk_guest_projection p;
        if (c.scale == 1.0f)
            ASSERT_EQ(ml_vk_nv2a_projection_from_raw(&d.batch, &p), 0) << c.what;
        else
            ASSERT_EQ(ml_vk_nv2a_projection_from_raw_surface(&d.batch, &p), 0) << c.what;
        // Focal lengths and centre from the GL matrix's own terms: x scale
        // g[0][0] and y scale g[1][1], centre shift g[2][0] and g[2][1]
        // (frustum: 2n / (r - l) and (r + l) / (r - l)); w = -z, so the
        // depth factor is -1 and the focal lengths take its sign.
        EXPECT_NEAR(p.focal_x, -W / 2 * c.g[0][0] * c.scale, 2e-5f * W * c.scale) << c.what;
        // Screen y is H / 2 * (1 - ndc.y), and the flip cancels the sign of the depth factor, so
        // focal_y is positive where focal_x is negative. For the off-centre frustum g[1][1] is 2 *
        // 0.5 / 0.5 = 2, which gives 480.
        EXPECT_NEAR(p.focal_y, H / 2 * c.g[1][1] * c.scale, 2e-5f * W * c.scale) << c.what;
        // For the off-centre frustum g[2][0] is (0.6 - 0.4) / 1.0 = 0.2, so the centre is at 320 *
        // 0.8 = 256. In y, g[2][1] is -0.1 / 0.5 = -0.2 and the centre is at 240 * 0.8 = 192.
        EXPECT_NEAR(p.centre_x, W / 2 * (1 - c.g[2][0]) * c.scale, 2e-5f * W * c.scale) << c.what;
        EXPECT_NEAR(p.centre_y, H / 2 * (1 + c.g[2][1]) * c.scale, 2e-5f * W * c.scale) << c.what;
        EXPECT_FLOAT_EQ(p.depth_factor, -1.0f) << c.what;
        // Each point has a negative z, which puts it in front of the GL camera and makes clip.w =
        // -z positive.
        for (const glm::vec3 e : {glm::vec3(0, 0, -5), glm::vec3(1.5f, -0.5f, -3), glm::vec3(-20, 12, -60)}) {
            const glm::vec4 clip = c.g * glm::vec4(e, 1.0f);
            const glm::vec2 ndc(clip.x / clip.w, clip.y / clip.w);
            const float xs = (ndc.x + 1) * W / 2 * c.scale, ys = (1 - ndc.y) * H / 2 * c.scale;
            // With depth factor -1 this is the eye-space z itself: the point at z = -5 has clip.w
            // = 5 and d_eye = -5. Dividing by it undoes the sign that the focal lengths carry.
            const float d_eye = clip.w * p.depth_factor;
            EXPECT_NEAR(p.centre_x + p.focal_x * e.x / d_eye, xs, 2e-3f * c.scale) << c.what;
            EXPECT_NEAR(p.centre_y + p.focal_y * e.y / d_eye, ys, 2e-3f * c.scale) << c.what;
            EXPECT_NEAR(fabsf(d_eye), -e.z, 1e-4f * -e.z) << c.what;
        }
        // The surface form of a draw at scale 1 is the plain form.
        if (c.scale == 1.0f) {
            ml_vk_guest_projection q;
            ASSERT_EQ(ml_vk_nv2a_projection_from_raw_surface(&d.batch, &q), 0);
            EXPECT_EQ(memcmp(&p, &q, sizeof p), 0) << c.what;
        }
    }
}

// One plain draw is accepted first, then each case spoils a single thing in a fresh copy of that
// setup and gives the answer expected from both forms of the call.
TEST(VkGuestProjection, RefusesWhatIsNotAPlainPerspective)
{
    // W row (0, 0, -1, 0), x row (2, 0, 0, 0), y row (0, 2, 0, 0).
    auto plain = [](projected_draw &d) {
        // The matrix and offset set by the constructor are replaced, so the expected results can
        // be read straight off three entries.
        memset(d.ffp.projection, 0, sizeof d.ffp.projection);
        d.ffp.projection[0][0] = 2;
        d.ffp.projection[1][1] = 2;
        d.ffp.projection[3][2] = -1;
        d.ffp.viewport_offset[0] = d.ffp.viewport_offset[1] = 0;
    };
    projected_draw d(glm::mat4(1.0f), 2, 2, false, nullptr);
    plain(d);
    ml_vk_guest_projection p;
    ASSERT_EQ(ml_vk_nv2a_projection_from_raw(&d.batch, &p), 0);
    // Both focal lengths are the row's 2 times the depth factor -1. There is no y flip in this
    // matrix, so here the two signs agree.
    EXPECT_EQ(p.focal_x, -2.0f);
    EXPECT_EQ(p.focal_y, -2.0f);
    // The comparison is by value, so a negative zero from dividing 0 by -1 passes as well.
    EXPECT_EQ(p.centre_x, 0.0f);
    EXPECT_EQ(p.centre_y, 0.0f);
    EXPECT_EQ(p.depth_factor, -1.0f);

    struct Case {
        const char *what;
        void (*spoil)(projected_draw &);
        // The two forms part ways in the last two cases: the singular model-view is refused by the
        // plain form alone, the zero surface scale by the surface form alone.
        int raw, surface;
    } cases[] = {
        {"skew", [](projected_draw &d) { d.ffp.projection[0][1] = 0.5f; }, -3, -3},
        {"w row with a constant", [](projected_draw &d) { d.ffp.projection[3][3] = 0.5f; }, -3, -3},
        {"w row without z", [](projected_draw &d) { d.ffp.projection[3][2] = 0.0f; }, -3, -3},
        {"no focal length", [](projected_draw &d) { d.ffp.projection[0][0] = d.ffp.projection[1][1] = 0; }, -3, -3},
        {"vertex program", [](projected_draw &d) { d.raw.kind = 1; }, -8, -8},
        {"no block", [](projected_draw &d) { d.raw.ffp = nullptr; }, -8, -8},
        {"no raw draw", [](projected_draw &d) { d.batch.raw = nullptr; }, -3, -3},
        {"singular model-view under the divide flag", [](projected_draw &d) {
             // The composite stays all zero here while the plain projection rows are still in the
             // block. The surface form answers 0 for that, the plain form -3.
             d.ffp.composite_only = 1;
             memset(d.ffp.modelview, 0, sizeof d.ffp.modelview);
         }, -3, 0},
        {"zero surface scale", [](projected_draw &d) { d.raw.aa_scale[0] = 0.0f; }, 0, -3},
    };
    for (const Case &c : cases) {
        // A new draw for each case keeps one case's damage out of the next.
        projected_draw e(glm::mat4(1.0f), 2, 2, false, nullptr);
        plain(e);
        c.spoil(e);
        EXPECT_EQ(ml_vk_nv2a_projection_from_raw(&e.batch, &p), c.raw) << c.what;
        EXPECT_EQ(ml_vk_nv2a_projection_from_raw_surface(&e.batch, &p), c.surface) << c.what;
    }
    // d was never spoiled, so the null pointer is the only reason for these refusals.
    EXPECT_EQ(ml_vk_nv2a_projection_from_raw(&d.batch, nullptr), -3);
    EXPECT_EQ(ml_vk_nv2a_projection_from_raw(nullptr, &p), -3);
}

// A vertex is built on the guest's screen from a known eye point. The code under test must recover
// that point from the screen position and rhw, then put it through the eye's matrix, and GLM's
// direct projection of the same point is the answer to match.
TEST(VkEyeReprojection, ScreenVerticesLandWhereGlmPutsTheirEyePoints)
{
    const glm::mat4 eye_vp = glm::perspective(1.0f, 1.0f, 0.1f, 100.0f) *
                             glm::lookAt(glm::vec3(0.03f, 0, 0), glm::vec3(0.03f, 0, -1), glm::vec3(0, 1, 0));
    ml_vk_eye_projection P = {};
    // These guest values have nothing to do with eye_vp, so using one projection in place of the
    // other would show. The signs are as in the test above: x negative and y positive with a depth
    // factor of -1.
    P.guest = {-300.0f, 280.0f, 320.0f, 240.0f, -1.0f};
    memcpy(P.matrix, glm::value_ptr(eye_vp), sizeof P.matrix);
    // At 2 the surface and the vertex position double while the expected clip position stays the
    // same, so the scale has to be divided out again.
    for (uint32_t aa : {1u, 2u}) {
        nv2a_surface_desc surface = {0, 640 * aa, 480 * aa, 0, 4, aa, aa};
        for (const glm::vec3 e : {glm::vec3(0, 0, -4), glm::vec3(1.5f, -0.5f, -3), glm::vec3(-2, 1, -20)}) {
            // The guest's screen vertex of eye point e (w = distance).
            const float w = -e.z, d = P.guest.depth_factor * w;
            // For e = (1.5, -0.5, -3), w is 3 and d is -3, so x = 320 + 450 / 3 = 470 and y = 240
            // + 140 / 3 = 286.67, with rhw 1/3. At scale 2 the position is (940, 573.33).
            nv2a_batch_vertex v = {(P.guest.centre_x + P.guest.focal_x * e.x / d) * aa,
                                   (P.guest.centre_y + P.guest.focal_y * e.y / d) * aa, 0.5f, 1.0f / w, 0, 0, 0};
            ASSERT_EQ(ml_vk_eye_projection_check(&P, &surface, &v), 0);
            float clip[4];
            ASSERT_EQ(ml_vk_eye_clip_vertex(&P, &surface, &v, clip), 0);
            const glm::vec4 want = eye_vp * glm::vec4(e, 1.0f);
            // The allowed error grows with distance: 5e-4 at w = 4 and 2.1e-3 at w = 20.
            const float tol = 1e-4f * (1.0f + fabsf(want.w));
            EXPECT_NEAR(clip[0], want.x, tol);
            // GLM's clip space has y up and z from -w to w, while Vulkan's has y down and z from 0
            // to w. That is why y is negated and z becomes (z + w) / 2.
            EXPECT_NEAR(clip[1], -want.y, tol);
            EXPECT_NEAR(clip[2], (want.z + want.w) / 2, tol);
            EXPECT_NEAR(clip[3], want.w, tol);
        }
    }
    nv2a_surface_desc surface = {0, 640, 480, 0, 4, 1, 1};
    nv2a_batch_vertex flat = {10, 10, 0.5f, 1.0f, 0, 0, 0};
    // An rhw of 1 or 0 is answered with -8, apart from the -3 given for a bad surface or
    // projection.
    EXPECT_EQ(ml_vk_eye_projection_check(&P, &surface, &flat), -8);
    flat.rhw = 0.0f;
    EXPECT_EQ(ml_vk_eye_projection_check(&P, &surface, &flat), -8);
    // From here the vertex has a usable rhw, so the refusals that follow come from the surface
    // scale, the matrix or the depth factor. The scale and the matrix entry are put back before
    // the next value is spoiled.
    flat.rhw = 0.5f;
    surface.aa_x = 4;
    EXPECT_EQ(ml_vk_eye_projection_check(&P, &surface, &flat), -3);
    surface.aa_x = 1;
    P.matrix[5] = INFINITY;
    EXPECT_EQ(ml_vk_eye_projection_check(&P, &surface, &flat), -3);
    P.matrix[5] = 1.0f;
    P.guest.depth_factor = 0.0f;
    EXPECT_EQ(ml_vk_eye_projection_check(&P, &surface, &flat), -3);
    float clip[4];
    flat.rhw = -1.0f;
    EXPECT_EQ(ml_vk_eye_clip_vertex(&P, &surface, &flat, clip), -3);
}

// What the decoded-draw path was handed.
struct handed {
    int calls;
    const ml_vk_eye_projection *eye;
    uint32_t panel_kind;
    ml_vk_resolver_fn resolver;
    ml_vk_raw_prepared *prepared;
    const ml_vk_immersive_view *view;
} s_handed;

int record_draw(ml_vk_target *, const nv2a_surface_desc *, const nv2a_draw_batch *, ml_vk_decode_fn,
                const ml_vk_eye_projection *eye, uint32_t panel_kind, ml_vk_resolver_fn resolver, void *, uint8_t *,
                size_t, ml_vk_raw_prepared *prepared, const ml_vk_immersive_view *view)
{
    // The count is carried over from the old record and the rest replaced, so a second hand-over
    // within one case would show as 2.
    s_handed = {s_handed.calls + 1, eye, panel_kind, resolver, prepared, view};
    // 7 is none of the entry points' own answers seen here, so getting it back proves that the
    // result was passed through unchanged.
    return 7;
}

int some_resolver(void *, const nv2a_texture_desc *, ml_vk_texture_lease *) { return 1; }

TEST(VkNv2aRawEntries, CheckTheirArgumentsAndHandOver)
{
    ml_vk_target *target = (ml_vk_target *)&s_handed; // never looked into
    nv2a_surface_desc surface = {};
    nv2a_raw_draw raw = {};
    nv2a_draw_batch batch = {};
    batch.raw = &raw;
    uint32_t counter = 0;
    nv2a_draw_batch counted = batch;
    // counted differs from batch only in this pointer. It was copied after batch.raw was set, so
    // both share one raw draw.
    counted.pass_counter = &counter;
    ml_vk_eye_projection eye = {};
    uint16_t idx[3] = {0, 1, 2};
    float vtx[4] = {};
    ml_vk_raw_prepared prepared = {};
    prepared.vertex_data = vtx;
    prepared.indices = idx;

    // Until the decoded-draw path is installed everything valid answers -8.
    ml_vk_nv2a_set_draw_decoded(nullptr);
    // The call is valid in every argument, so -8 can only mean that no draw function is installed.
    // The function is global state, which is why the test clears it again at its end.
    EXPECT_EQ(ml_vk_nv2a_draw_panel_read(target, &surface, &batch, nullptr, 0, nullptr, 0), -8);
    ml_vk_nv2a_set_draw_decoded(record_draw);

    // The cases use p0 as a focal length for kind 1, where 0 is refused, and as an offset for kind
    // 3, where NaN is refused.
    auto view_of = [](uint32_t kind, uint32_t flags, float p0) {
        ml_vk_immersive_view v = {};
        v.kind = kind;
        v.flags = flags;
        v.projection[0] = p0;
        v.projection[1] = 1.0f;
        v.projection[4] = 1.0f;
        return v;
    };
    struct Case {
        const char *what;
        int result;
        // The value expected at the hand-over: 0 when no panel is drawn, otherwise the panel
        // number plus one. Refused cases hand nothing over, so their 0 is not compared.
        uint32_t panel_kind;
        // The call is stored and run later, so the record can be reset just before it. The lambdas
        // capture the test's locals by reference, and those outlive the loop.
        std::function<int()> call;
    };
    const ml_vk_immersive_view kind0 = view_of(0, 1, 0), kind0_noflags = view_of(0, 0, 0), kind4 = view_of(4, 1, 0),
                               kind1 = view_of(1, 0, 2), kind1_nofocal = view_of(1, 0, 0),
                               kind3_nan = view_of(3, 0, NAN), kind2 = view_of(2, 0, 0);
    const Case cases[] = {
        {"eye draw", 7, 0, [&] { return ml_vk_nv2a_draw_eye_read(target, &surface, &batch, nullptr, &eye, nullptr, 0); }},
        {"eye draw without projection", -3, 0,
         [&] { return ml_vk_nv2a_draw_eye_read(target, &surface, &batch, nullptr, nullptr, nullptr, 0); }},
        {"panel 0", 7, 1, [&] { return ml_vk_nv2a_draw_panel_read(target, &surface, &batch, nullptr, 0, nullptr, 0); }},
        {"panel 1", 7, 2, [&] { return ml_vk_nv2a_draw_panel_read(target, &surface, &batch, nullptr, 1, nullptr, 0); }},
        {"panel 2", -3, 0, [&] { return ml_vk_nv2a_draw_panel_read(target, &surface, &batch, nullptr, 2, nullptr, 0); }},
        {"panel with a report counter", -3, 0,
         [&] { return ml_vk_nv2a_draw_panel_read(target, &surface, &counted, nullptr, 0, nullptr, 0); }},
        {"panel without target", -3, 0,
         [&] { return ml_vk_nv2a_draw_panel_read(nullptr, &surface, &batch, nullptr, 0, nullptr, 0); }},
        {"host eye draw", 7, 0,
         [&] {
             // Panel 0 together with an eye projection counts as an eye draw and hands over kind
             // 0. Without the eye, the same number would name the first panel.
             return ml_vk_nv2a_draw_host_read(target, &surface, &batch, nullptr, &eye, 0, some_resolver, nullptr,
                                              nullptr, 0);
         }},
        {"host eye draw on panel 1", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_host_read(target, &surface, &batch, nullptr, &eye, 1, some_resolver, nullptr,
                                              nullptr, 0);
         }},
        {"host panel 1", 7, 2,
         [&] {
             return ml_vk_nv2a_draw_host_read(target, &surface, &batch, nullptr, nullptr, 1, some_resolver, nullptr,
                                              nullptr, 0);
         }},
        {"host without batch", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_host_read(target, &surface, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                              nullptr, 0);
         }},
        {"immersive kind 0 with flags", 7, 0,
         [&] {
             // Kind 0 accepts a batch with a report counter, which the panel draw above and the
             // kind 2 draw below refuse.
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &counted, &prepared, &kind0, nullptr, nullptr,
                                                   nullptr, nullptr, 0);
         }},
        {"immersive kind 0 without flags", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &batch, &prepared, &kind0_noflags, nullptr,
                                                   nullptr, nullptr, nullptr, 0);
         }},
        {"immersive kind 4", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &batch, &prepared, &kind4, nullptr, nullptr,
                                                   nullptr, nullptr, 0);
         }},
        {"immersive world draw", 7, 0,
         [&] {
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &batch, &prepared, &kind1, nullptr, nullptr,
                                                   nullptr, nullptr, 0);
         }},
        {"immersive world draw with a report counter", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &counted, &prepared, &kind2, nullptr, nullptr,
                                                   nullptr, nullptr, 0);
         }},
        {"immersive world draw without focal length", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &batch, &prepared, &kind1_nofocal, nullptr,
                                                   nullptr, nullptr, nullptr, 0);
         }},
        {"immersive copy with a NaN offset", -3, 0,
         [&] {
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &batch, &prepared, &kind3_nan, nullptr, nullptr,
                                                   nullptr, nullptr, 0);
         }},
        {"immersive without prepared indices", -3, 0,
         [&] {
             // The indices are removed from a copy, so the shared record stays whole for the other
             // cases.
             ml_vk_raw_prepared empty = prepared;
             empty.indices = nullptr;
             return ml_vk_nv2a_draw_immersive_read(target, &surface, &batch, &empty, &kind2, nullptr, nullptr,
                                                   nullptr, nullptr, 0);
         }},
    };
    for (const Case &c : cases) {
        s_handed = {};
        EXPECT_EQ(c.call(), c.result) << c.what;
        // A refusal must come before the hand-over: an entry point that called the draw function
        // and then answered -3 would fail here.
        EXPECT_EQ(s_handed.calls, c.result == 7 ? 1 : 0) << c.what;
        if (c.result == 7) {
            EXPECT_EQ(s_handed.panel_kind, c.panel_kind) << c.what;
        }
    }
    ml_vk_nv2a_set_draw_decoded(nullptr);
}

} // namespace
