// The CPU rasteriser against OSMesa (legacy GL): each case sets the same raw
// state words (GL-style blend factors and equations, alpha and depth
// functions, colour masks, wrap modes and filters) on both sides, draws the
// same triangles with corners off pixel centres, and compares every pixel.
// Also 2-byte and swizzled surfaces, the depth-only and blend edge cases, the
// thread-count switch, the surface dump, and a table of hostile surfaces that
// must be refused without a crash.
#include <gtest/gtest.h>

// Defined ahead of the GL headers because glext.h declares its function prototypes only when it
// sees this macro.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_texture.h"
#include "support/guest_world.h"
#include "support/raster_fixture.h"
#include "support/screen_image.h"

namespace {

// Both sides use rows of exactly W pixels without padding, so y * W + x finds the same pixel in
// the guest surface and in the GL buffer.
const uint32_t W = 64, H = 48;

struct gl_target {
    OSMesaContext ctx = nullptr;
    std::vector<uint32_t> px; // BGRA bytes: 0xAARRGGBB words, row 0 at the bottom = our row 0
};

class Raster : public ::testing::Test {
public:
    // Guest addresses, not host pointers: g_xbox_mem_offset must be added before the memory is
    // touched. The suite allocates them once and its tests share them.
    static uint32_t s_surface, s_tex;
    static gl_target s_gl;
    static uint32_t s_zeta;

    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        s_surface = xbox_ContiguousAlloc(1u << 20, 4096);
        s_tex = xbox_ContiguousAlloc(1u << 16, 4096);
        ASSERT_NE(0u, s_surface);
        ASSERT_NE(0u, s_tex);
        // The depth cases need the 24 depth bits; stencil and accumulation buffers are left out. A
        // null context is not caught here but by the check in SetUp.
        s_gl.ctx = OSMesaCreateContextExt(OSMESA_BGRA, 24, 0, 0, nullptr);
        // Sized once and then left alone, because OSMesaMakeCurrent keeps the raw data() pointer
        // and a reallocation would leave GL drawing into freed memory.
        s_gl.px.assign(W * H, 0);
    }
    static void TearDownTestSuite()
    {
        if (s_gl.ctx)
            OSMesaDestroyContext(s_gl.ctx);
        // The worker pool goes down before the guest memory that its rows are drawn into.
        raster_pool_shutdown();
        guest_world_stop();
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_gl.ctx) << "OSMesa gave no context";
        ASSERT_TRUE(OSMesaMakeCurrent(s_gl.ctx, s_gl.px.data(), GL_UNSIGNED_BYTE, W, H));
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        // The wipe has to come before the surface is described, otherwise it would erase that
        // description. It also stops blend, test and texture words of one test from reaching the
        // next.
        memset(g, 0, sizeof *g);
        raster_fixture_surface(s_surface, W, H, W * 4, 4, 0);
        g->zeta_offset = ++s_zeta; // a fresh, cleared depth buffer
        // Tests compare absolute counts, such as three triangles drawn, so the counters start from
        // zero each time.
        raster_stats_reset();
    }

    static uint32_t *surface(void) { return (uint32_t *)(g_xbox_mem_offset + s_surface); }
    // Writes W * H consecutive words, which is right only for the 4-byte surface with a pitch of W
    // * 4 that SetUp describes.
    static void fill(uint32_t argb)
    {
        for (uint32_t i = 0; i < W * H; ++i)
            surface()[i] = argb;
    }

    // Starts a GL frame on a background colour. One context serves the whole suite, so the
    // switches and masks that an earlier case may have changed are put back here before anything
    // is drawn.
    static void gl_begin(uint32_t bg)
    {
        glViewport(0, 0, W, H);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // With near 0 and far -1, window depth comes out equal to the z given to glVertex3f: z
        // 0.25 maps to 2 * 0.25 - 1 = -0.5 in clip space and back to 0.25 in the depth range. Both
        // sides can therefore be given the same z.
        glOrtho(0, W, 0, H, 0, -1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glDisable(GL_DITHER);
        glDisable(GL_BLEND);
        glDisable(GL_ALPHA_TEST);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_TEXTURE_2D);
        // Both masks must be open before glClear, which obeys them; a mask left closed by the case
        // before would keep old colour or depth in the buffer.
        glColorMask(1, 1, 1, 1);
        glDepthMask(1);
        glClearColor((bg >> 16 & 0xFF) / 255.0f, (bg >> 8 & 0xFF) / 255.0f, (bg & 0xFF) / 255.0f, (bg >> 24) / 255.0f);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // Flat shading takes the colour from one corner, so no interpolation rounding enters the
        // comparison.
        glShadeModel(GL_FLAT);
    }

    // Every pixel within tol per channel; the first mismatches are printed.
    static void expect_same(const char *what, int tol)
    {
        int bad = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint32_t a = surface()[y * W + x], b = s_gl.px[y * W + x];
                int worst = 0;
                // Takes the largest difference over the four bytes, so one wrong channel is enough
                // to fail a pixel, alpha included.
                for (int k = 0; k < 32; k += 8) {
                    const int d = std::abs((int)(a >> k & 0xFF) - (int)(b >> k & 0xFF));
                    worst = d > worst ? d : worst;
                }
                // The count rises only for pixels beyond the tolerance. The first four get their
                // own failure message, and the total is checked once after the loops.
                if (worst > tol && ++bad <= 4)
                    ADD_FAILURE() << what << ": pixel " << x << "," << y << " ours 0x" << std::hex << a << " GL 0x" << b;
            }
        EXPECT_EQ(0, bad) << what;
    }
};
uint32_t Raster::s_surface, Raster::s_tex, Raster::s_zeta;
gl_target Raster::s_gl;

// Three corners as x, y in pixels, with y growing in the direction of the surface's rows.
struct tri {
    float p[3][2];
};
// Corners off pixel centres; B overlaps A, the second pair has the other winding.
const tri TRI_A = {{{3.3f, 2.7f}, {60.2f, 9.1f}, {20.6f, 45.4f}}};
const tri TRI_B = {{{50.7f, 3.2f}, {58.9f, 44.1f}, {5.1f, 30.3f}}};

// Splits a 0xAARRGGBB word into R, G, B, A order scaled to 0..1, the order that both glBlendColor
// and raster_corner take.
void rgba_of(uint32_t argb, float out[4])
{
    out[0] = (argb >> 16 & 0xFF) / 255.0f;
    out[1] = (argb >> 8 & 0xFF) / 255.0f;
    out[2] = (argb & 0xFF) / 255.0f;
    out[3] = (argb >> 24) / 255.0f;
}

void gl_tri(const tri &t, uint32_t argb, float z)
{
    glColor4ub(argb >> 16 & 0xFF, argb >> 8 & 0xFF, argb & 0xFF, argb >> 24);
    glBegin(GL_TRIANGLES);
    for (int i = 0; i < 3; ++i)
        glVertex3f(t.p[i][0], t.p[i][1], z);
    glEnd();
}

// Draws one flat-coloured triangle through the row rasteriser. The triangle is only queued here,
// so callers must call xf_queue_flush before they look at pixels, depths or counters. A null zbuf
// draws without depth.
void our_tri(const tri &t, uint32_t argb, float z, float *zbuf)
{
    raster_corner c[3];
    for (int i = 0; i < 3; ++i) {
        // The fourth value is 1 at each corner, and equal z and colour at the corners keep both
        // constant across the triangle.
        c[i] = {t.p[i][0], t.p[i][1], z, 1.0f, {0, 0, 0, 0}, 0.0f, 0.0f};
        rgba_of(argb, c[i].rgba);
    }
    raster_setup s;
    uint32_t area;
    // ASSERT leaves only this helper, so after a failure the calling test carries on without the
    // triangle.
    ASSERT_EQ(1, raster_fixture_setup(c, zbuf, 0, &s, &area));
    xf_queue_add(&s, area);
}

// One row of the state table, filled by position, so the order of the fields must not change.
// Triangle A is drawn first with ca and za, then B with cb and zb over it. The words of a group
// matter only while its enable is set, except depth_mask, which alone is enough to attach a depth
// buffer.
struct state_case {
    const char *name;
    uint32_t blend_enable, blend_src, blend_dst, blend_eq, blend_color;
    uint32_t alpha_enable, alpha_func, alpha_ref;
    uint32_t depth_enable, depth_func, depth_mask;
    uint32_t color_mask;
    uint32_t bg, ca, cb;
    float za, zb;
};

void run_state_case(Raster *, const state_case &c);

TEST_F(Raster, StateWordsMatchGl)
{
    std::vector<state_case> cases;
    // The three colours differ in each channel and have partial alphas (0x60, 0xA0, 0x50), so a
    // factor that picks the wrong channel or the wrong operand changes the result.
    const uint32_t bg = 0x60336699u, ca = 0xA0C08040u, cb = 0x5020A0E0u;
    // Every blend factor as source (with one minus source alpha as destination)
    // and as destination (with source alpha as source).
    const uint32_t factors[] = {0, 1, 0x300, 0x301, 0x302, 0x303, 0x304, 0x305, 0x306, 0x307, 0x8001, 0x8002, 0x8003, 0x8004};
    // The constant 0x80402010 has four different bytes, which tells the constant-colour factors
    // 0x8001 and 0x8002 from the constant-alpha ones 0x8003 and 0x8004.
    for (uint32_t f : factors) {
        cases.push_back({"src factor", 1, f, 0x303, 0x8006, 0x80402010u, 0, 0, 0, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
        cases.push_back({"dst factor", 1, 0x302, f, 0x8006, 0x80402010u, 0, 0, 0, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
    }
    // Saturate is kept out of the list above because legacy GL accepts 0x308 only as a source
    // factor.
    cases.push_back({"saturate", 1, 0x308, 0x304, 0x8006, 0, 0, 0, 0, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
    // Add, min, max, subtract and reverse subtract. GL ignores the factors for min and max, so our
    // side has to ignore them as well.
    for (uint32_t eq : {0x8006u, 0x8007u, 0x8008u, 0x800Au, 0x800Bu})
        cases.push_back({"equation", 1, 0x302, 0x306, eq, 0, 0, 0, 0, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
    // Source times one plus destination times zero has to give the source colour, although the
    // blend path is taken.
    cases.push_back({"one, zero", 1, 1, 0, 0x8006, 0, 0, 0, 0, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
    // 0x200 to 0x207 run from never to always, and alpha and depth tests share these codes.
    // Triangle A has alpha 0xA0 and B 0x50: a reference of 0xA0 separates less from less-or-equal
    // on A, while 0x77 lies between the two.
    for (uint32_t f = 0x200; f <= 0x207; ++f) {
        cases.push_back({"alpha ref equal", 0, 0, 0, 0, 0, 1, f, 0xA0, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
        cases.push_back({"alpha ref between", 0, 0, 0, 0, 0, 1, f, 0x77, 0, 0, 0, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
        // B lies at 0.25 in front of A at 0.5; the next two rows put it level with A and behind
        // it. Each z is below GL's clear depth of 1.0 and below our far larger clear value, so A
        // compares the same way on both sides.
        cases.push_back({"depth nearer", 0, 0, 0, 0, 0, 0, 0, 0, 1, f, 1, 0x01010101, bg, ca, cb, 0.5f, 0.25f});
        cases.push_back({"depth equal", 0, 0, 0, 0, 0, 0, 0, 0, 1, f, 1, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
        cases.push_back({"depth farther", 0, 0, 0, 0, 0, 0, 0, 0, 1, f, 1, 0x01010101, bg, ca, cb, 0.5f, 0.75f});
    }
    // A at 0.25 passes but stores no depth, so B at 0.5 is still compared with the cleared buffer
    // and covers the overlap. Had A's depth been stored, B would fail there.
    cases.push_back({"depth mask off", 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x201, 0, 0x01010101, bg, ca, cb, 0.25f, 0.5f});
    // A channel is on when its byte is not zero, whatever the value: 0xFF00FF00 opens alpha and
    // green just as 0x01000100 would.
    for (uint32_t m : {0u, 0x1u, 0x100u, 0x10000u, 0x1000000u, 0x01000101u, 0x00010100u, 0xFF00FF00u})
        cases.push_back({"colour mask", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, m, bg, ca, cb, 0.5f, 0.5f});
    cases.push_back({"mask and blend", 1, 0x302, 0x303, 0x8006, 0, 0, 0, 0, 0, 0, 0, 0x00000101u, bg, ca, cb, 0.5f, 0.5f});
    // The alpha test wants more than 0x60, so A passes with 0xA0 and B fails with 0x50. B must
    // leave no pixel even though its equal depth would pass less-or-equal.
    cases.push_back({"alpha test and depth", 0, 0, 0, 0, 0, 1, 0x204, 0x60, 1, 0x203, 1, 0x01010101, bg, ca, cb, 0.5f, 0.5f});
    for (const state_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " blend " << std::hex << c.blend_src << "/" << c.blend_dst << "/"
                                        << c.blend_eq << " alpha " << c.alpha_func << " depth " << c.depth_func << " mask "
                                        << c.color_mask);
        run_state_case(this, c);
    }
}

// Draws one table row on both sides and compares the surfaces. GL goes first into its own buffer,
// then the rasteriser into guest memory, both starting from the background c.bg.
void run_state_case(Raster *, const state_case &c)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // The surface is described first and the case's words are laid over it, so the case has the
    // last say on any field both of them set.
    raster_fixture_surface(g->color_offset, W, H, W * 4, 4, 0);
    g->blend_enable = c.blend_enable, g->blend_src = c.blend_src, g->blend_dst = c.blend_dst;
    g->blend_equation = c.blend_eq, g->blend_color = c.blend_color;
    g->alpha_test_enable = c.alpha_enable, g->alpha_func = c.alpha_func, g->alpha_ref = c.alpha_ref;
    g->depth_test_enable = c.depth_enable, g->depth_func = c.depth_func, g->depth_mask = c.depth_mask;
    g->color_mask = c.color_mask;
    // Another offset makes zbuf_current return another buffer, so depths stored by the case before
    // cannot decide this one.
    g->zeta_offset += 1;

    // GL.
    Raster::fill(c.bg);
    {
        Raster::gl_begin(c.bg);
        if (c.blend_enable) {
            glEnable(GL_BLEND);
            // The state words carry GL's own enum values, so they go to GL without translation.
            glBlendFunc(c.blend_src, c.blend_dst);
            glBlendEquation(c.blend_eq);
            float k[4];
            rgba_of(c.blend_color, k);
            glBlendColor(k[0], k[1], k[2], k[3]);
        }
        if (c.alpha_enable) {
            glEnable(GL_ALPHA_TEST);
            // GL takes the reference as a fraction: 0x77 becomes 119 / 255.
            glAlphaFunc(c.alpha_func, (float)(c.alpha_ref & 0xFF) / 255.0f);
        }
        if (c.depth_enable) {
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(c.depth_func);
            glDepthMask(c.depth_mask ? 1 : 0);
        }
        // The mask word holds alpha, red, green, blue from the top byte down, while glColorMask
        // wants red, green, blue, alpha.
        glColorMask((c.color_mask >> 16 & 0xFF) != 0, (c.color_mask >> 8 & 0xFF) != 0, (c.color_mask & 0xFF) != 0,
                    (c.color_mask >> 24) != 0);
        gl_tri(TRI_A, c.ca, c.za);
        gl_tri(TRI_B, c.cb, c.zb);
        // Makes sure GL has finished writing to the pixel buffer before it is read.
        glFinish();
    }
    // Ours.
    ASSERT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
    // With neither the depth test nor depth writes on, the triangles go without a depth buffer.
    float *zbuf = (c.depth_enable || c.depth_mask) ? zbuf_current() : nullptr;
    our_tri(TRI_A, c.ca, c.za, zbuf);
    our_tri(TRI_B, c.cb, c.zb, zbuf);
    xf_queue_flush();
    // Blending may round differently by one step per channel; without it a pixel is either source
    // or background and must match exactly.
    Raster::expect_same(c.name, c.blend_enable ? 1 : 0);
}

TEST_F(Raster, ScreenSpaceTrianglesMatchGl)
{
    const struct {
        tri t;
        uint32_t argb;
    } tris[] = {{TRI_A, 0xFF112233u}, {TRI_B, 0x80FFEEDDu}, {{{{40.25f, 40.6f}, {10.45f, 12.35f}, {62.8f, 20.15f}}}, 0xFF00FF00u}};
    fill(0xFF000000u);
    gl_begin(0xFF000000u);
    for (const auto &x : tris)
        gl_tri(x.t, x.argb, 0.0f);
    glFinish();
    for (const auto &x : tris)
        raster_triangle(x.t.p, x.argb, nullptr);
    // Blending is off, so even the colour with alpha 0x80 is stored as it is and no tolerance is
    // needed.
    expect_same("screen-space", 0);
    raster_stats st;
    raster_stats_get(&st);
    EXPECT_EQ(3u, st.triangles_drawn);
    // The largest of the three colours with alpha left out: 0xFFEEDD beats 0x112233 and 0x00FF00.
    EXPECT_EQ(0xFFEEDDu, st.brightest);
    // Degenerate and off-clip triangles.
    const float flat[3][2] = {{1, 1}, {5, 5}, {9, 9}};
    raster_triangle(flat, 0xFFFFFFFFu, nullptr);
    const float away[3][2] = {{100, 100}, {120, 100}, {100, 130}};
    raster_triangle(away, 0xFFFFFFFFu, nullptr);
    // 0.0f / 0.0f is NaN, for which ordered comparisons are false, so it must be rejected before
    // it can turn into a row or column index.
    const float nan[3][2] = {{0.0f / 0.0f, 1}, {5, 5}, {9, 1}};
    raster_triangle(nan, 0xFFFFFFFFu, nullptr);
    raster_stats_get(&st);
    EXPECT_EQ(3u, st.triangles_drawn);
    // Just one of the three extra triangles counts as off the surface, and none of them as drawn.
    EXPECT_EQ(1u, st.triangles_off_surface);
}

// ---- Sampling through GL's texture units --------------------------------------------------------

TEST_F(Raster, SamplingMatchesGl)
{
    // An 8 x 4 swizzled A8R8G8B8 texture of random texels.
    const uint32_t tw = 8, th = 4;
    // The fixed seed gives the same texels on each run, so a mismatch can be reproduced.
    std::mt19937 rng(106);
    for (uint32_t i = 0; i < tw * th; ++i) {
        const uint32_t v = rng();
        memcpy(g_xbox_mem_offset + s_tex + 4 * i, &v, 4);
    }
    nv2a_texture_desc d;
    memset(&d, 0, sizeof d);
    d.texel_addr = s_tex, d.width = tw, d.height = th, d.format = 0x06, d.levels = 1;
    std::vector<uint32_t> texels(tw * th);
    // GL cannot read swizzled texels, so the backend's decoder puts them into plain rows for
    // glTexImage2D. Our samplers read the swizzled original.
    ASSERT_EQ(1, nv2a_backend_decode_texture(&d, texels.data()));
    // A quad over the whole surface; texture coordinates affine in x and y.
    const float X0 = -0.3f, X1 = W + 0.4f, Y0 = -0.2f, Y1 = H + 0.3f;
    // Both coordinates run below 0 and above 1, so the wrap modes come into play at both ends.
    const float U0 = -0.63f, U1 = 1.91f, V0 = -0.37f, V1 = 1.47f;
    // Paired by index with gl_wraps: 1 repeats, 2 mirrors and 3 clamps to the edge.
    const uint32_t wraps[] = {1, 2, 3};
    const GLenum gl_wraps[] = {GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE};
    GLuint name;
    glGenTextures(1, &name);
    for (int wi = 0; wi < 3; ++wi) {
        for (int bilinear = 0; bilinear < 2; ++bilinear) {
            SCOPED_TRACE(testing::Message() << "wrap " << wraps[wi] << (bilinear ? " bilinear" : " point"));
            nv2a_gpu_state *g = nv2a_pb_exec_state();
            nv2a_tex_stage &st = g->tex[0];
            memset(&st, 0, sizeof st);
            st.texel_addr = s_tex, st.width = tw, st.height = th, st.format = 0x06, st.levels = 1, st.valid = 1;
            st.wrap_u = st.wrap_v = wraps[wi];
            st.filter = bilinear ? 0x02020000u : 0x01010000u;
            gl_begin(0xFF000000u);
            glBindTexture(GL_TEXTURE_2D, name);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, gl_wraps[wi]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, gl_wraps[wi]);
            const GLint filt = bilinear ? GL_LINEAR : GL_NEAREST;
            // GL's default minification filter expects mipmaps. With only level 0 loaded, the
            // texture would be incomplete and not be applied.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filt);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filt);
            // Replace writes the texel unchanged, which matches our side, where the texel is
            // multiplied by white.
            glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
            glEnable(GL_TEXTURE_2D);
            glBegin(GL_TRIANGLES);
            // Two triangles sharing a diagonal, each row holding x, y, u, v.
            const float q[6][4] = {{X0, Y0, U0, V0}, {X1, Y0, U1, V0}, {X1, Y1, U1, V1},
                                   {X0, Y0, U0, V0}, {X1, Y1, U1, V1}, {X0, Y1, U0, V1}};
            for (const auto &v : q) {
                glTexCoord2f(v[2], v[3]);
                glVertex2f(v[0], v[1]);
            }
            glEnd();
            glFinish();
            fill(0xFF000000u);
            if (!bilinear) {
                // Point sampling through the row rasteriser, modulated by white.
                ASSERT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
                for (int k = 0; k < 2; ++k) {
                    raster_corner c[3];
                    for (int i = 0; i < 3; ++i) {
                        const float *v = q[3 * k + i];
                        // The row rasteriser takes texture coordinates in texels, not 0..1: u 1.91
                        // becomes 1.91 * 8 = 15.28.
                        c[i] = {v[0], v[1], 0.0f, 1.0f, {1, 1, 1, 1}, v[2] * tw, v[3] * th};
                    }
                    raster_setup s;
                    uint32_t area;
                    ASSERT_EQ(1, raster_fixture_setup(c, nullptr, 1, &s, &area));
                    xf_queue_add(&s, area);
                }
                xf_queue_flush();
            } else {
                // The filtered texel at each pixel centre (the combiners' sampler).
                for (uint32_t y = 0; y < H; ++y)
                    for (uint32_t x = 0; x < W; ++x) {
                        // Inverts the quad's linear mapping at the pixel centre. For x = 0 this is
                        // -0.63 + 0.8 * 2.54 / 64.7, about -0.599. rc_texel gets this normalised
                        // value without scaling by the texture size.
                        const float u = U0 + ((float)x + 0.5f - X0) * (U1 - U0) / (X1 - X0);
                        const float v = V0 + ((float)y + 0.5f - Y0) * (V1 - V0) / (Y1 - Y0);
                        nv2a_vec4 c;
                        rc_texel(&st, 0, u, v, &c);
                        const float rgba[4] = {c.x, c.y, c.z, c.w};
                        uint32_t argb = 0;
                        for (int k = 0; k < 4; ++k) {
                            const uint32_t ch = (uint32_t)(rgba[k] * 255.0f + 0.5f);
                            // Rounds each channel to the nearest byte and packs it as 0xAARRGGBB:
                            // k 0, 1, 2 shift by 16, 8, 0, and alpha by 24.
                            argb |= ch << (k == 3 ? 24 : 16 - 8 * k);
                        }
                        surface()[y * W + x] = argb;
                    }
            }
            // A point sample is a copied texel and must match exactly; the filter's weights may
            // round differently, so two steps are allowed.
            expect_same(bilinear ? "bilinear" : "point", bilinear ? 2 : 0);
        }
    }
    glDeleteTextures(1, &name);
}

// ---- Surfaces ---------------------------------------------------------------------------------------

TEST_F(Raster, TwoByteAndSwizzledSurfaces)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // R5G6B5: blending reads the widened stored pixel (alpha 0xFF).
    raster_fixture_surface(s_surface, 16, 16, 64, 2, 0);
    // The pitch is 64 bytes, or 32 halfwords, although the surface is only 16 pixels wide, so
    // pixel 5,3 is at index 3 * 32 + 5 = 101.
    uint16_t *p16 = (uint16_t *)(g_xbox_mem_offset + s_surface);
    p16[3 * 32 + 5] = 0x001F; // blue
    g->blend_enable = 1, g->blend_src = 0x304, g->blend_dst = 0x305, g->blend_equation = 0x8006; // dst alpha 1: source wins
    ASSERT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
    put_pixel(2, 5, 3, 0x00FF0000u);
    EXPECT_EQ(0xF800u, p16[3 * 32 + 5]);
    // No new batch is begun: put_pixel has to use the blend words as they are at the call. Now the
    // source is multiplied by 1 - 1 = 0 and the stored red stays.
    g->blend_src = 0x305, g->blend_dst = 0x304; // destination wins
    put_pixel(2, 5, 3, 0xFF00FF00u);
    EXPECT_EQ(0xF800u, p16[3 * 32 + 5]);
    g->blend_enable = 0;
    // Only green is replaced: the stored red 0xF800 joined with full green 0x07E0 gives 0xFFE0.
    g->color_mask = 0x00000100; // green only
    put_pixel(2, 5, 3, 0xFF00FF00u);
    EXPECT_EQ(0xFFE0u, p16[3 * 32 + 5]);
    // Swizzled 8 x 4 at 4 bytes: Morton index, and nothing beyond its size.
    memset(g_xbox_mem_offset + s_surface, 0, 4096);
    raster_fixture_surface(s_surface, 8, 4, 32, 4, 1);
    ASSERT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
    put_pixel(4, 3, 2, 0x11223344u); // x 3 = 0b11 -> bits 0, 2; y 2 = 0b10 -> bit 3: index 0b1101
    const uint32_t *p32 = (const uint32_t *)(g_xbox_mem_offset + s_surface);
    EXPECT_EQ(0x11223344u, p32[13]);
    // Column 9 is inside this clip but outside the 8-pixel width. It must neither fold back onto
    // another pixel nor land behind the surface.
    g->clip_w = 16; // clip beyond the power-of-two size
    ASSERT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
    put_pixel(4, 9, 0, 0xFFFFFFFFu);
    put_pixel(2, 0, 0, 0xFFFFFFFFu); // a size other than the surface's writes nothing
    // Looks at 64 words, twice the 32 pixels of the surface, so a write just past its end shows up
    // too.
    for (int i = 0; i < 64; ++i)
        if (i != 13)
            EXPECT_EQ(0u, p32[i]) << i;
}

TEST_F(Raster, DepthOnlyPassAndPassCounting)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    fill(0xFF000000u);
    // With all channels masked the colours must stay as they are, while depth is still stored and
    // passing pixels are still counted.
    g->color_mask = 0;
    g->depth_test_enable = 1, g->depth_func = 0x201, g->depth_mask = 1;
    g->pass_count_enable = 1;
    g->report_counter = 0;
    ASSERT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
    float *zbuf = zbuf_current();
    ASSERT_NE(nullptr, zbuf);
    our_tri(TRI_A, 0xFFFFFFFFu, 0.5f, zbuf);
    xf_queue_flush();
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(0xFF000000u, surface()[i]);
    const uint32_t passed = g->report_counter;
    // TRI_A covers about 1159 pixels, so 500 is a loose lower bound that only rules out a mostly
    // missing triangle.
    EXPECT_GT(passed, 500u);
    // Pixel 20,10 lies well inside TRI_A. Depth rows are RASTER_ZBUF_W apart, not W.
    EXPECT_EQ(0.5f, zbuf[10 * RASTER_ZBUF_W + 20]);
    // The same triangle again fails every pixel (less than 0.5 is false).
    g->color_mask = 0x01010101;
    our_tri(TRI_A, 0xFFFFFFFFu, 0.5f, zbuf);
    xf_queue_flush();
    EXPECT_EQ(passed, g->report_counter);
    raster_stats st;
    raster_stats_get(&st);
    // The second pass fails exactly the pixels that passed in the first. The drawn count of zero
    // also shows that colour-masked pixels do not count as drawn.
    EXPECT_EQ(passed, st.depth_failed);
    EXPECT_EQ(0u, st.drawn);
    // The same zeta offset gives the same buffer; a new one a cleared one.
    EXPECT_EQ(zbuf, zbuf_current());
    g->zeta_offset += 0x1000;
    float *other = zbuf_current();
    ASSERT_NE(nullptr, other);
    uint32_t bits;
    memcpy(&bits, &other[10 * RASTER_ZBUF_W + 20], 4);
    // As a float this is a huge finite number just under FLT_MAX, so a z between 0 and 1 is less
    // than it. The bits are compared to pin the exact clear value.
    EXPECT_EQ(0x7F7FC99Eu, bits);
}

TEST_F(Raster, CubeFaces)
{
    // The axis with the largest magnitude picks the face, even numbers for positive and odd for
    // negative directions. The other two axes are divided by that magnitude and moved to 0..1: for
    // (-2, 1, 0) the face is 1 and v = (-1 / 2 + 1) / 2 = 0.25.
    const struct {
        float c[4];
        uint32_t face;
        float u, v;
    } cases[] = {
        {{1, 1, 1, 1}, 0, 0.0f, 0.0f},      // ties: x first
        {{-2, 1, 0, 1}, 1, 0.5f, 0.25f},
        {{0.5f, 1, 0.25f, 1}, 2, 0.75f, 0.625f},
        {{0, -1, 0.5f, 1}, 3, 0.5f, 0.25f},
        {{0.5f, 0, 1, 1}, 4, 0.75f, 0.5f},
        {{0.5f, 0.5f, -1, 1}, 5, 0.25f, 0.25f},
    };
    for (const auto &c : cases) {
        float u, v;
        uint32_t face;
        raster_cube_face(c.c, &u, &v, &face);
        EXPECT_EQ(c.face, face);
        EXPECT_FLOAT_EQ(c.u, u);
        EXPECT_FLOAT_EQ(c.v, v);
    }
}

TEST_F(Raster, ThreadCountSwitch)
{
    const struct {
        const char *value;
        uint32_t threads;
    } cases[] = {{"0", 1}, {"-3", 1}, {"1", 1}, {"3", 3}, {"40", 16}};
    for (const auto &c : cases) {
        // The pool is shut down before each change so that the next raster_thread_count reads the
        // variable again. Values below 1 give one thread and large ones stop at 16.
        raster_pool_shutdown();
        setenv("RECOMP_RASTER_THREADS", c.value, 1);
        EXPECT_EQ(c.threads, raster_thread_count()) << c.value;
    }
    raster_pool_shutdown();
    unsetenv("RECOMP_RASTER_THREADS");
    EXPECT_GE(raster_thread_count(), sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 2u : 1u);
    raster_pool_shutdown();
}

TEST_F(Raster, SurfaceDumpIsTheClipAsBmp)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/fbdumpXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("RECOMP_FB_DUMP", (std::string(dir) + "/fb").c_str(), 1);
    raster_stats_reset(); // switches are read again
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    fill(0xFF000000u);
    // Pixel 7,5 minus the clip origin 4,2 is image pixel 3,3, where the loaded file is checked
    // below.
    surface()[5 * W + 7] = 0xFF123456u;
    g->clip_x = 4, g->clip_y = 2, g->clip_w = 10, g->clip_h = 6;
    testing::internal::CaptureStderr();
    dump_surface_bmp();
    const std::string err = testing::internal::GetCapturedStderr();
    // The variable is removed first and the reset then makes the rasteriser read it again, so
    // later tests write no dumps.
    unsetenv("RECOMP_FB_DUMP");
    raster_stats_reset();
    screen_image img;
    std::string why;
    ASSERT_EQ(1, screen_image_load_bmp(std::string(dir) + "/fb00000.bmp", &img, &why)) << why << err;
    EXPECT_EQ(10, img.w);
    EXPECT_EQ(6, img.h);
    EXPECT_EQ(0x123456u, img.at(3, 3));
    EXPECT_EQ(0u, img.at(0, 0));
    EXPECT_NE(std::string::npos, err.find("  [GPU] framebuffer dump: ")) << err;
    EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
}

// ---- Hostile surfaces ------------------------------------------------------------------------------

TEST_F(Raster, HostileSurfacesAreRefused)
{
    const uint32_t ram = (uint32_t)g_xbox_total_ram;
    const uint32_t contig_end = XBOX_CONTIG_VA + XBOX_CONTIG_SIZE;
    // Each row breaks one bound. The first starts 4096 bytes before the end of RAM but needs 64 *
    // 256 = 16384; the third needs 640 * 4 = 2560 bytes per row with a pitch of 256; in the last,
    // address plus size would wrap around in 32 bits.
    const struct {
        const char *what;
        uint32_t addr, w, h, pitch, bpp;
        int swizzled;
        uint32_t clip_x, clip_y;
    } cases[] = {
        {"linear past the end of RAM", ram - 4096, 64, 64, 256, 4, 0, 0, 0},
        {"linear past the contiguous window", contig_end - 8192, 64, 64, 256, 4, 0, 0, 0},
        {"clip wider than the pitch", s_surface, 640, 4, 256, 4, 0, 0, 0},
        {"pitch zero", s_surface, 64, 64, 0, 4, 0, 0, 0},
        {"clip offset beyond the window", contig_end - 0x10000, 64, 64, 256, 4, 0, 0, 0x7000},
        {"swizzled 4096 x 4096 at the window's end", contig_end - 0x100000, 4096, 4096, 16384, 4, 1, 0, 0},
        {"clip rows beyond RAM", ram - 0x100000, 64, 8192, 256, 4, 0, 0, 0},
        {"gap between RAM and the window", 0x40000000u, 64, 64, 256, 4, 0, 0, 0},
        {"NV2A registers", XBOX_NV2A_VA, 64, 64, 256, 4, 0, 0, 0},
        {"top of the address space", 0xFFFFF000u, 64, 64, 256, 2, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        raster_fixture_surface(c.addr, c.w, c.h, c.pitch, c.bpp, c.swizzled);
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        g->clip_x = c.clip_x, g->clip_y = c.clip_y;
        raster_stats_reset(); // each case logs its line again
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, surface_begin_batch(g_xbox_mem_offset));
        EXPECT_EQ(nullptr, raster_surface());
        // After the refusal the drawing calls are made anyway: a screen-space triangle, a single
        // pixel and a queued triangle. They have to return without touching the refused memory.
        const float big[3][2] = {{0, 0}, {5000, 0}, {0, 5000}};
        raster_triangle(big, 0xFFFFFFFFu, nullptr);
        put_pixel(c.bpp, 1, 1, 0xFFFFFFFFu);
        raster_corner k[3] = {{0, 0, 0, 1, {1, 1, 1, 1}, 0, 0}, {1279, 0, 0, 1, {1, 1, 1, 1}, 0, 0},
                              {0, 1023, 0, 1, {1, 1, 1, 1}, 0, 0}};
        raster_setup s;
        uint32_t area;
        // The setup may itself turn the triangle down when there is no surface; both outcomes are
        // accepted, and only an accepted one is queued.
        if (raster_fixture_setup(k, nullptr, 0, &s, &area)) {
            xf_queue_add(&s, area);
            xf_queue_flush();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("not drawn")) << err;
    }
    // A sane surface is drawn again afterwards.
    raster_fixture_surface(s_surface, W, H, W * 4, 4, 0);
    // A refusal must not stick: the next batch on a valid surface has to work again.
    EXPECT_EQ(1, surface_begin_batch(g_xbox_mem_offset));
    EXPECT_NE(nullptr, raster_surface());
}

} // namespace
