// The CPU transform against OSMesa (legacy GL) given the same input: lit
// vertex colours (scene ambient 0, no specular, rotation-only model-view),
// sphere, normal and reflection texture generation through a texture matrix,
// and near-plane clipping, all compared with GL's feedback mode; and a small
// push-buffer scene drawn by the CPU road compared pixel by pixel with GL's
// render of the same triangles. The cases are shared with the GPU road's
// pixel comparison (support/xf_cases.h).
#include <gtest/gtest.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_vsh.h"
#include "support/backend_recorder.h"
#include "support/gl_offscreen.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"
#include "support/raster_fixture.h"
#include "support/xf_cases.h"
#include "support/xf_cases_gl.h"

namespace {

// Drives one set of inputs through two transform pipelines and compares the numbers. The fixture
// starts guest memory and one GL context for the suite, then rebinds the pixel buffer and resets
// the register state before each test. set_matrices must run on both sides before transform_vertex
// or GL feedback is read, because both use the matrices current at that moment. The clipping test
// goes through a recording back end instead of pixels, and the last test replays pushed methods
// into guest memory and compares that surface with the shared GL pixel buffer.
const uint32_t W = 128, H = 96;
// The vertex area starts 2 MiB below the surface, so a test may write up to 2 MiB of vertices
// before it would reach the pixels.
const uint32_t VERTS = XBOX_CONTIG_VA + 0x00200000u;
const uint32_t SURF = XBOX_CONTIG_VA + 0x00400000u;

nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }


using vtx = xf_vtx;

class DrawGl : public ::testing::Test {
public:
    static OSMesaContext s_ctx;
    // GL renders straight into this vector, so it has to live as long as the binding. The scene
    // test reads it back as the reference image.
    static std::vector<uint32_t> s_px;
    static void SetUpTestSuite()
    {
        std::string log;
        // A failed start returns here before the context is made, which leaves s_ctx null for
        // SetUp to catch.
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
        s_ctx = gl_offscreen_context();
    }
    static void TearDownTestSuite()
    {
        if (s_ctx)
            OSMesaDestroyContext(s_ctx);
        // The clipping test leaves its recording back end registered, so it is taken out before
        // the executor is reset and the guest memory goes away.
        nv2a_backend_register(nullptr);
        nv2a_pb_exec_reset();
        raster_pool_shutdown();
        pb_guest_stop();
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_ctx);
        ASSERT_TRUE(gl_offscreen_bind(s_ctx, s_px, W, H));
        xf_reset(SURF, W, H);
    }

    // The same model-view (rotation) and projection on both sides; the
    // composite is window x projection x model-view.
    void set_matrices(const float mv[16], const float proj[16])
    {
        xf_set_matrices(mv, proj, W, H);
        glMatrixMode(GL_PROJECTION);
        // The matrices are row-major, with translation in elements 3, 7 and 11, while GL stores
        // columns first. Hence the transposing load.
        glLoadTransposeMatrixf(proj);
        // Model-view stays the current matrix mode afterwards, and the push and pop in the
        // lighting test depend on that.
        glMatrixMode(GL_MODELVIEW);
        glLoadTransposeMatrixf(mv);
    }
    void put_vertices(const std::vector<vtx> &v) { xf_put_vertices(v, VERTS); }
    // GL's feedback of the vertices as one GL_POINTS primitive each (no clipping).
    static std::vector<float> feedback_points(const std::vector<vtx> &v, GLenum type, int floats)
    {
        // Each point comes back as one token followed by its values, so GL_3D_COLOR with 7 values
        // takes 8 floats per vertex. The 16 spare floats also keep the end address taken for the
        // last record inside the vector.
        std::vector<float> buf(v.size() * (floats + 1) + 16);
        // GL rejects a switch to feedback mode when no feedback buffer has been given, so this
        // call comes first.
        glFeedbackBuffer((GLsizei)buf.size(), type, buf.data());
        glRenderMode(GL_FEEDBACK);
        glBegin(GL_POINTS);
        for (const vtx &x : v) {
            // glVertex picks up the current normal, so the normal has to be sent before its
            // position.
            glNormal3fv(x.n);
            glVertex4fv(x.p);
        }
        glEnd();
        // Leaving feedback mode returns the number of floats written, or a negative number if the
        // buffer overflowed.
        const int n = glRenderMode(GL_RENDER);
        // A point outside the view volume produces no record, and the later ones would then pair
        // with the wrong vertex index. The exact count rules that out.
        EXPECT_EQ((int)(v.size() * (floats + 1)), n);
        std::vector<float> out;
        for (int i = 0; i + floats < n; i += floats + 1)
            out.insert(out.end(), &buf[i + 1], &buf[i + 1 + floats]);
        return out;
    }
};
OSMesaContext DrawGl::s_ctx;
std::vector<uint32_t> DrawGl::s_px;

TEST_F(DrawGl, LightingMatchesGl)
{
    float mv[16], proj[16];
    xf_rotation(0.4f, -0.7f, mv);
    // Element 11 is the z translation. It is cleared before set_matrices and xf_sphere_vertices
    // read the matrix, so both sides and the generated vertices agree on it.
    mv[11] = 0.0f; // rotation only
    xf_frustum(1.0f, 10.0f, proj);
    set_matrices(mv, proj);
    const std::vector<vtx> v = xf_sphere_vertices(mv);
    put_vertices(v);
    // Light 0 directional, light 1 a point light with attenuation, light 2 a point light within its range.
    xf_set_lights(3);
    glEnable(GL_LIGHTING);
    glEnable(GL_NORMALIZE);
    glShadeModel(GL_SMOOTH);
    // GL takes the alpha of a lit vertex from the diffuse material alone, so k_xf_material_alpha
    // is what the fourth channel is checked against.
    const float zero[4] = {0, 0, 0, 0}, one[4] = {1, 1, 1, 1}, mat_dif[4] = {1, 1, 1, k_xf_material_alpha};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, zero);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    glDisable(GL_COLOR_MATERIAL);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, one);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, mat_dif);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, zero);
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, zero);
    // GL transforms a light position by the model-view current at the call. Without the identity
    // here the positions would be rotated a second time, and the pop brings the rotation back for
    // the vertices.
    glPushMatrix();
    glLoadIdentity(); // light positions are given in eye space
    for (int k = 0; k < 3; ++k) {
        const xf_light &l = k_xf_lights[k];
        // GL tells the two kinds of light apart by w: 0 makes xyz a direction, as for light 0, and
        // 1 makes it a position, as for lights 1 and 2.
        const float pos[4] = {k == 0 ? l.dir[0] : l.pos[0], k == 0 ? l.dir[1] : l.pos[1], k == 0 ? l.dir[2] : l.pos[2],
                              k == 0 ? 0.0f : 1.0f};
        gl_offscreen_light(GL_LIGHT0 + (GLenum)k, l.amb, l.dif, pos, l.att);
    }
    glPopMatrix();
    const std::vector<float> fb = feedback_points(v, GL_3D_COLOR, 7);
    ASSERT_EQ(v.size() * 7, fb.size());
    for (uint32_t i = 0; i < v.size(); ++i) {
        nv2a_xf_vertex x;
        ASSERT_EQ(1, transform_vertex(i, &x));
        const float *g = &fb[7 * i];
        EXPECT_NEAR(g[0], x.pos.x, 1e-3f) << "vertex " << i;
        EXPECT_NEAR(g[1], x.pos.y, 1e-3f) << "vertex " << i;
        EXPECT_NEAR(g[2], x.pos.z, 1e-5f) << "vertex " << i;
        const float mine[4] = {x.diffuse.x, x.diffuse.y, x.diffuse.z, x.diffuse.w};
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(g[3 + c], mine[c], 2e-4f) << "vertex " << i << " channel " << c;
    }
    // Light 2 out of range contributes nothing.
    xf_shadow_f(0x1000 + 256 + 0x24, 0.5f);
    nv2a_xf_vertex near_range, without;
    ASSERT_EQ(1, transform_vertex(0, &near_range));
    // The value is 9, two bits per light: 1 for light 0, 2 for light 1 in bits 2 and 3, and 0 for
    // light 2, which switches it off.
    xf_shadow_u(0x3BC, 1 | 2 << 2);
    ASSERT_EQ(1, transform_vertex(0, &without));
    // Both results come from the same CPU code, so an exact match is required here rather than a
    // tolerance.
    EXPECT_EQ(without.diffuse.z, near_range.diffuse.z);
}

TEST_F(DrawGl, TextureGenerationMatchesGl)
{
    float mv[16], proj[16];
    xf_rotation(-0.3f, 0.5f, mv);
    xf_frustum(1.0f, 10.0f, proj);
    set_matrices(mv, proj);
    const std::vector<vtx> v = xf_sphere_vertices(mv);
    put_vertices(v);
    const float *tm = k_xf_texture_matrix;
    glMatrixMode(GL_TEXTURE);
    glLoadTransposeMatrixf(tm);
    glMatrixMode(GL_MODELVIEW);
    for (const xf_texgen_case &c : k_xf_texgen_cases) {
        xf_set_texgen(c);
        // The texture matrix outlives one pass of the loop, so a case without a matrix must load
        // the identity to undo the previous case.
        if (!c.matrix) {
            glMatrixMode(GL_TEXTURE);
            glLoadIdentity();
            glMatrixMode(GL_MODELVIEW);
        } else {
            glMatrixMode(GL_TEXTURE);
            glLoadTransposeMatrixf(tm);
            glMatrixMode(GL_MODELVIEW);
        }
        glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, (GLint)c.s);
        glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, (GLint)c.t);
        glEnable(GL_TEXTURE_GEN_S);
        glEnable(GL_TEXTURE_GEN_T);
        if (c.r) {
            glTexGeni(GL_R, GL_TEXTURE_GEN_MODE, (GLint)c.r);
            glEnable(GL_TEXTURE_GEN_R);
        } else {
            // Enables persist between cases too. A case with no r mode has to turn generation off,
            // or it would inherit r from an earlier one.
            glDisable(GL_TEXTURE_GEN_R);
        }
        glEnable(GL_NORMALIZE);
        // Feedback reports texture coordinates only while texturing is on.
        static const uint32_t texel = 0xFFFFFFFFu;
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, &texel);
        glEnable(GL_TEXTURE_2D);
        // Components that are not generated come from this current coordinate, so q enters the
        // texture matrix as 1 and an ungenerated r as 0.
        glTexCoord4f(0, 0, 0, 1);
        const std::vector<float> fb = feedback_points(v, GL_4D_COLOR_TEXTURE, 12);
        ASSERT_EQ(v.size() * 12, fb.size());
        for (uint32_t i = 0; i < v.size(); ++i) {
            nv2a_xf_vertex x;
            ASSERT_EQ(1, transform_vertex(i, &x));
            // A record holds 4 position values, 4 colours and then s, t, r, q, so the coordinates
            // start at offset 8 of 12.
            const float *g = &fb[12 * i + 8];
            const float mine[4] = {x.tex[0].x, x.tex[0].y, x.tex[0].z, x.tex[0].w};
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(g[k], mine[k], 1e-4f) << "mode " << std::hex << c.s << " vertex " << std::dec << i
                                                  << " component " << k;
        }
    }
}

TEST_F(DrawGl, NearPlaneClippingMatchesGl)
{
    float mv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, proj[16];
    xf_frustum(1.0f, 10.0f, proj);
    set_matrices(mv, proj);
    rec_policy p = rec_default_policy();
    p.raw_slot = false;
    nv2a_backend_register(rec_start(p));
    for (const auto &tri : k_xf_near_triangles) {
        const std::vector<vtx> t(tri, tri + 3);
        put_vertices(t);
        // The primitive and its indices are written straight into the executor's state, with 5
        // standing for a triangle list. raster_batch reads them from there without any begin or
        // end method.
        gpu().primitive = 5;
        gpu().index_list[0] = 0, gpu().index_list[1] = 1, gpu().index_list[2] = 2;
        gpu().index_count = 3;
        // The recorder keeps counting over the whole loop, so each triangle is checked as one draw
        // more than before.
        const size_t before = rec_count(REC_DRAW);
        raster_batch();
        ASSERT_EQ(before + 1, rec_count(REC_DRAW));
        const rec_call c = rec_calls().back();
        // GL's clipped polygon.
        std::vector<float> buf(256);
        glFeedbackBuffer((GLsizei)buf.size(), GL_3D, buf.data());
        glRenderMode(GL_FEEDBACK);
        glBegin(GL_TRIANGLES);
        for (const vtx &x : t)
            glVertex4fv(x.p);
        glEnd();
        const int n = glRenderMode(GL_RENDER);
        ASSERT_GT(n, 2);
        // GL hands the clipped polygon over as triangles too.
        std::vector<float> corners;
        size_t gl_triangles = 0;
        for (int k = 0; k < n;) {
            ASSERT_EQ((float)GL_POLYGON_TOKEN, buf[(size_t)k]);
            const int count = (int)buf[(size_t)k + 1];
            // Counting corners minus two gives the same total however GL splits the shape: one
            // quad or two triangles both give 2, so 6 vertices are expected.
            gl_triangles += (size_t)(count - 2);
            corners.insert(corners.end(), &buf[(size_t)k + 2], &buf[(size_t)k + 2 + 3 * (size_t)count]);
            // A record is a token, a corner count and three floats per corner, so a triangle moves
            // k on by 11.
            k += 2 + 3 * count;
        }
        EXPECT_EQ(gl_triangles * 3, c.vertices.size());
        // Every corner of GL's pieces is a corner of ours, and the other way round.
        auto near = [](const float *a, float x, float y, float z) {
            return fabsf(a[0] - x) < 2e-3f && fabsf(a[1] - y) < 2e-3f && fabsf(a[2] - z) < 1e-4f;
        };
        for (size_t k = 0; k < corners.size(); k += 3) {
            bool found = false;
            for (const nv2a_batch_vertex &b : c.vertices)
                found |= near(&corners[k], b.x, b.y, b.z);
            EXPECT_TRUE(found) << "GL corner " << corners[k] << " " << corners[k + 1] << " " << corners[k + 2];
        }
        // The first loop finds corners we lost, and this one finds corners we invented. Neither
        // depends on the order in which the two sides emit them.
        for (const nv2a_batch_vertex &b : c.vertices) {
            bool found = false;
            for (size_t k = 0; k < corners.size(); k += 3)
                found |= near(&corners[k], b.x, b.y, b.z);
            EXPECT_TRUE(found) << "our corner " << b.x << " " << b.y << " " << b.z;
        }
    }
}

// The push-buffer scene of support/xf_cases.h drawn by the CPU road into the
// guest surface, against GL's render (the tolerance is the scene's).
TEST_F(DrawGl, PushBufferSceneMatchesGl)
{
    raster_fixture_surface(SURF, W, H, W * 4, 4, 0);
    uint32_t *surf = (uint32_t *)(g_xbox_mem_offset + SURF);
    // Pixels the scene does not write keep this opaque black, so the comparison starts from a
    // known surface.
    for (uint32_t i = 0; i < W * H; ++i)
        surf[i] = 0xFF000000u;
    // The words go to the executor one method at a time, without passing through the push-buffer
    // walker.
    for (const pb_triple &t : pb_expected_triples(xf_scene_push_buffer(W, H, VERTS)))
        nv2a_pb_exec_method(t.subchannel, t.method, t.data);
    ASSERT_EQ(VERTS, gpu().arrays[0].offset);
    EXPECT_GE(nv2a_draw_stats_get()->xf_rasterised, 4u);
    xf_scene_gl();
    const xf_scene_difference d = xf_scene_compare(surf, s_px.data(), W, H);
    EXPECT_TRUE(d.ok) << d.report;
}

} // namespace
