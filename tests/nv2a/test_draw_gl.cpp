// The CPU transform against OSMesa (legacy GL) given the same input: lit
// vertex colours (scene ambient 0, no specular, rotation-only model-view),
// sphere, normal and reflection texture generation through a texture matrix,
// and near-plane clipping, all compared with GL's feedback mode; and a small
// push-buffer scene drawn by the CPU road compared pixel by pixel with GL's
// render of the same triangles.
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
#include "support/mat4.h"
#include "support/gl_offscreen.h"
#include "support/pb_builder.h"
#include "support/pb_guest.h"
#include "support/raster_fixture.h"
#include "support/xf_cases.h"

namespace {

const uint32_t W = 128, H = 96;
const uint32_t VERTS = XBOX_CONTIG_VA + 0x00200000u;
const uint32_t SURF = XBOX_CONTIG_VA + 0x00400000u;

nv2a_gpu_state &gpu(void) { return *nv2a_pb_exec_state(); }

void matmul(const float a[16], const float b[16], float out[16]) { mat4_mul(a, b, out); }
void window(float m[16]) { xf_window(W, H, m); }

using vtx = xf_vtx;

class DrawGl : public ::testing::Test {
public:
    static OSMesaContext s_ctx;
    static std::vector<uint32_t> s_px;
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, pb_guest_start(true, &log)) << log;
        s_ctx = gl_offscreen_context();
    }
    static void TearDownTestSuite()
    {
        if (s_ctx)
            OSMesaDestroyContext(s_ctx);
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
        glLoadTransposeMatrixf(proj);
        glMatrixMode(GL_MODELVIEW);
        glLoadTransposeMatrixf(mv);
    }
    void put_vertices(const std::vector<vtx> &v) { xf_put_vertices(v, VERTS); }
    // GL's feedback of the vertices as one GL_POINTS primitive each (no clipping).
    static std::vector<float> feedback_points(const std::vector<vtx> &v, GLenum type, int floats)
    {
        std::vector<float> buf(v.size() * (floats + 1) + 16);
        glFeedbackBuffer((GLsizei)buf.size(), type, buf.data());
        glRenderMode(GL_FEEDBACK);
        glBegin(GL_POINTS);
        for (const vtx &x : v) {
            glNormal3fv(x.n);
            glVertex4fv(x.p);
        }
        glEnd();
        const int n = glRenderMode(GL_RENDER);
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
    const float zero[4] = {0, 0, 0, 0}, one[4] = {1, 1, 1, 1}, mat_dif[4] = {1, 1, 1, k_xf_material_alpha};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, zero);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    glDisable(GL_COLOR_MATERIAL);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, one);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, mat_dif);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, zero);
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, zero);
    glPushMatrix();
    glLoadIdentity(); // light positions are given in eye space
    for (int k = 0; k < 3; ++k) {
        const xf_light &l = k_xf_lights[k];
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
    xf_shadow_u(0x3BC, 1 | 2 << 2);
    ASSERT_EQ(1, transform_vertex(0, &without));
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
            glDisable(GL_TEXTURE_GEN_R);
        }
        glEnable(GL_NORMALIZE);
        // Feedback reports texture coordinates only while texturing is on.
        static const uint32_t texel = 0xFFFFFFFFu;
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, &texel);
        glEnable(GL_TEXTURE_2D);
        glTexCoord4f(0, 0, 0, 1);
        const std::vector<float> fb = feedback_points(v, GL_4D_COLOR_TEXTURE, 12);
        ASSERT_EQ(v.size() * 12, fb.size());
        for (uint32_t i = 0; i < v.size(); ++i) {
            nv2a_xf_vertex x;
            ASSERT_EQ(1, transform_vertex(i, &x));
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
        gpu().primitive = 5;
        gpu().index_list[0] = 0, gpu().index_list[1] = 1, gpu().index_list[2] = 2;
        gpu().index_count = 3;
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
            gl_triangles += (size_t)(count - 2);
            corners.insert(corners.end(), &buf[(size_t)k + 2], &buf[(size_t)k + 2 + 3 * (size_t)count]);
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
        for (const nv2a_batch_vertex &b : c.vertices) {
            bool found = false;
            for (size_t k = 0; k < corners.size(); k += 3)
                found |= near(&corners[k], b.x, b.y, b.z);
            EXPECT_TRUE(found) << "our corner " << b.x << " " << b.y << " " << b.z;
        }
    }
}

// A push-buffer scene (model-view and projection in the composite constants,
// a vertex array with positions and colours, an indexed strip and a list)
// drawn by the CPU road into the guest surface, against GL's render. The
// rasteriser interpolates colours linearly on the screen, GL perspective-
// correctly: the strip is kept nearly flat (w varies by under 2 %) and the
// near-clipped triangle has one colour. Tolerance: 6 of 255 per channel, on
// all but 1 % of the covered pixels; coverage may differ on 4 % (edge rules).
TEST_F(DrawGl, PushBufferSceneMatchesGl)
{
    float mv[16], proj[16], wp[16], c[16], win[16];
    // Far away through a narrow frustum: w varies by a few per cent over the
    // scene, so the rasteriser's screen-linear colours stay near GL's
    // perspective-correct ones.
    xf_rotation(0.03f, 0.05f, mv);
    for (int i = 0; i < 12; ++i)
        if (i % 4 != 3)
            mv[i] *= 5.5f;
    mv[11] = -40.0f;
    xf_frustum(4.0f, 100.0f, proj);
    window(win);
    matmul(win, proj, wp);
    matmul(wp, mv, c);
    struct cv {
        float p[3];
        uint32_t argb;
    };
    const std::vector<cv> verts = {
        {{-1.5f, -1.0f, 0.0f}, 0xFFFF0000u}, {{-1.5f, 1.0f, 0.05f}, 0xFF00FF00u}, {{0.0f, -1.2f, -0.05f}, 0xFF0000FFu},
        {{0.0f, 1.1f, 0.03f}, 0xFFFFFF00u},  {{1.5f, -0.9f, 0.1f}, 0xFF00FFFFu},  {{1.4f, 1.0f, 0.0f}, 0xFFFF00FFu},
        {{-0.5f, -0.5f, 7.0f}, 0xFF8040C0u}, {{0.5f, -0.5f, 6.6f}, 0xFF8040C0u}, {{0.0f, 0.5f, 6.0f}, 0xFF8040C0u},
    };
    std::vector<uint32_t> words;
    for (const cv &v : verts) {
        for (float f : v.p)
            words.push_back(pb_u(f));
        words.push_back(v.argb);
    }
    memcpy(g_xbox_mem_offset + VERTS, words.data(), words.size() * 4);
    pb_builder b;
    std::vector<float> consts(c, c + 16);
    pb_vertex_constants(b, 0, consts);
    pb_vertex_constants(b, 59, {0, 0, 0, 0});
    pb_vertex_array(b, 0, VERTS, 2, 3, 16);
    pb_vertex_array(b, 3, VERTS + 12, 0, 4, 16);
    pb_method(b, 0x1E94, {0});
    pb_method(b, 0x680, {pb_u(c[0])}); // the composite was loaded
    pb_method(b, 0x680, {pb_u(c[0])});
    pb_begin(b, 6);
    pb_index32(b, {0, 1, 2, 3, 4, 5});
    pb_end(b);
    pb_begin(b, 5);
    pb_draw_arrays(b, 6, 3); // crosses the near plane
    pb_end(b);
    raster_fixture_surface(SURF, W, H, W * 4, 4, 0);
    uint32_t *surf = (uint32_t *)(g_xbox_mem_offset + SURF);
    for (uint32_t i = 0; i < W * H; ++i)
        surf[i] = 0xFF000000u;
    for (const pb_triple &t : pb_expected_triples(b.words))
        nv2a_pb_exec_method(t.subchannel, t.method, t.data);
    ASSERT_EQ(VERTS, gpu().arrays[0].offset);
    EXPECT_GE(nv2a_draw_stats_get()->xf_rasterised, 4u);
    // GL: the same matrices, smooth colours, no depth test.
    glMatrixMode(GL_PROJECTION);
    glLoadTransposeMatrixf(proj);
    glMatrixMode(GL_MODELVIEW);
    glLoadTransposeMatrixf(mv);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_TEXTURE_GEN_S);
    glDisable(GL_TEXTURE_GEN_T);
    glShadeModel(GL_SMOOTH);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    auto emit = [&](int i) {
        const cv &v = verts[(size_t)i];
        glColor4ub(v.argb >> 16 & 0xFF, v.argb >> 8 & 0xFF, v.argb & 0xFF, v.argb >> 24);
        glVertex3fv(v.p);
    };
    glBegin(GL_TRIANGLE_STRIP);
    for (int i = 0; i < 6; ++i)
        emit(i);
    glEnd();
    glBegin(GL_TRIANGLES);
    for (int i = 6; i < 9; ++i)
        emit(i);
    glEnd();
    glFinish();
    // Our row 0 is the top (y grows downwards in window space as GL's grows
    // upwards): the composite keeps GL's y, so our row y is GL's row y.
    int differ = 0, covered = 0, edge = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t a = surf[y * W + x], g = s_px[y * W + x];
            covered += (g & 0xFFFFFF) != 0;
            int d = 0;
            for (int s = 0; s < 24; s += 8)
                d = std::max(d, abs((int)(a >> s & 0xFF) - (int)(g >> s & 0xFF)));
            if (d > 6) {
                // Coverage differences along edges (sample rules) are counted apart.
                if (((a & 0xFFFFFF) == 0) != ((g & 0xFFFFFF) == 0))
                    ++edge;
                else
                    ++differ;
            }
        }
    int ours = 0;
    for (uint32_t i = 0; i < W * H; ++i)
        ours += (surf[i] & 0xFFFFFF) != 0;
    EXPECT_LE(abs(covered - ours), covered / 50) << "coverage";
    EXPECT_GT(covered, (int)(W * H / 8)) << "the scene covers the surface";
    EXPECT_LE(differ, covered / 100) << "colour differences above 6 of 255 (of " << covered << " covered pixels)";
    EXPECT_LE(edge, covered / 25) << "coverage differences along edges";
}

} // namespace
