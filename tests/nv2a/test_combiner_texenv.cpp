// The register combiners against OSMesa's fixed-function texturing: combiner
// set-ups that express the classic texture-environment modes, GL_COMBINE
// (random functions, sources, operands and scales), the colour sum and fog
// must give the colour that OSMesa renders, within 1/255.
//
// Each draw renders 64 one-pixel quads into a 64 x 1 RGBA surface, one case
// per pixel: its own primary and secondary colour, fog coordinate and texel
// (a 64 x 1 texture sampled at texel centres), with one environment colour
// per draw.
#include <gtest/gtest.h>

// This must be defined before the GL headers are included, since glext.h declares prototypes for
// the extension and later-version functions only when it is set.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nv2a/nv2a_combiner.h"

namespace {

// This is the number of cases per draw and at the same time the width of the surface, the texture
// and the viewport, so case i lands on pixel i and reads texel i.
constexpr int N = 64;

// Combiner input byte: register, alpha select, mapping.
constexpr uint32_t in(uint32_t reg, uint32_t alpha = 0, uint32_t map = 0) { return map << 5 | alpha << 4 | reg; }
// A takes the top byte and D the lowest: texture 0 times diffuse is inputs(8, 4, 0, 0) =
// 0x08040000. The stage forms the products A x B and C x D, and their sum.
constexpr uint32_t inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// Each destination is a 4-bit register number, and 0 is passed for a result that isn't wanted.
// Spare 0 as the AB target gives 12 << 4 = 0xC0, and as the sum target 12 << 8 = 0xC00. The flags
// must arrive already shifted into place.
constexpr uint32_t outputs(uint32_t cd, uint32_t ab, uint32_t sum, uint32_t flags = 0) { return cd | ab << 4 | sum << 8 | flags; }
// All three read register 0, which holds zero, through different mappings: plain gives 0, 1 - x
// gives 1, and 2x - 1 gives -1.
constexpr uint32_t ZERO = in(0), ONE = in(0, 0, 1), MINUS_ONE = in(0, 0, 2);
constexpr uint32_t R_FACTOR0 = 1, R_FOG = 3, R_DIFFUSE = 4, R_SPECULAR = 5, R_TEX0 = 8, R_SPARE0 = 12, R_SUM = 14;

// The member order matches the RGBA byte order of both the texture upload and the OSMesa surface,
// which is what lets render() use memcpy in both directions.
struct rgba8 {
    uint8_t r, g, b, a;
};

struct one_case {
    rgba8 diffuse, specular, texel;
    float fog_coord;
};

// The environment and fog colours belong to the whole draw because GL doesn't allow that state to
// change between glBegin and glEnd, unlike the per-vertex values in one_case.
struct draw {
    one_case c[N];
    rgba8 env;
    rgba8 fog_colour;
};

nv2a_vec4 vec_of(rgba8 v) { return nv2a_vec4{v.r / 255.0f, v.g / 255.0f, v.b / 255.0f, v.a / 255.0f}; }
// The casts come before the shifts because a uint8_t is promoted to a signed int, and 255 << 24
// doesn't fit in one. As an example, r 0x11, g 0x22, b 0x33, a 0x44 gives 0x44112233.
uint32_t argb_of(rgba8 v) { return uint32_t(v.a) << 24 | uint32_t(v.r) << 16 | uint32_t(v.g) << 8 | v.b; }

// One OSMesa context serves the whole suite and its GL state outlives each test, so SetUp puts
// back everything the tests switch on. A test sets the GL mode, builds the matching combiner words
// and hands both to compare(), which renders the draw and evaluates the same cases with
// nv2a_rc_eval.
class CombinerTexenv : public ::testing::Test {
protected:
    static OSMesaContext s_ctx;
    // OSMesa renders straight into this array, so it has to live as long as the context is
    // current. There is no separate read-back call.
    static uint8_t s_fb[N * 4];

    static void SetUpTestSuite()
    {
        // Depth, stencil and accumulation buffers are given 0 bits, since no test here uses them.
        s_ctx = OSMesaCreateContextExt(OSMESA_RGBA, 0, 0, 0, nullptr);
        ASSERT_NE(nullptr, s_ctx) << "OSMesa context";
        ASSERT_TRUE(OSMesaMakeCurrent(s_ctx, s_fb, GL_UNSIGNED_BYTE, N, 1));
    }
    static void TearDownTestSuite()
    {
        if (s_ctx)
            OSMesaDestroyContext(s_ctx);
        s_ctx = nullptr;
    }

    void SetUp() override
    {
        // If the context couldn't be created, the test stops here, before any GL call is made
        // without one.
        ASSERT_NE(nullptr, s_ctx);
        glViewport(0, 0, N, 1);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // One unit is one pixel, so the quad from x = i to i + 1 covers exactly pixel i.
        glOrtho(0, N, 0, 1, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // Dithering could move a channel by a step, which would use up the tolerance in compare().
        glDisable(GL_DITHER);
        glDisable(GL_LIGHTING);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_FOG);
        glDisable(GL_COLOR_SUM);
        glShadeModel(GL_FLAT);
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        // The default minifying filter expects mipmaps, and with only level 0 uploaded the texture
        // would be incomplete and ignored. Nearest filtering also keeps neighbouring texels from
        // mixing.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glEnable(GL_TEXTURE_2D);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        ASSERT_EQ(GLenum(GL_NO_ERROR), glGetError());
    }

    // Renders the draw with the current GL state; fills out[] with the bytes.
    static void render(const draw &d, rgba8 out[N])
    {
        uint8_t texels[N * 4];
        for (int i = 0; i < N; i++)
            memcpy(&texels[i * 4], &d.c[i].texel, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, N, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        const float env[4] = {d.env.r / 255.0f, d.env.g / 255.0f, d.env.b / 255.0f, d.env.a / 255.0f};
        glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, env);
        // The alpha given here doesn't matter, because GL fog leaves the fragment's alpha as it
        // is.
        const float fogc[4] = {d.fog_colour.r / 255.0f, d.fog_colour.g / 255.0f, d.fog_colour.b / 255.0f, 1.0f};
        glFogfv(GL_FOG_COLOR, fogc);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glBegin(GL_QUADS);
        for (int i = 0; i < N; i++) {
            const one_case &c = d.c[i];
            // Colours, fog coordinate and texture coordinate are current state in GL, so setting
            // them once before the four vertices gives the whole quad one constant value of each.
            glColor4ub(c.diffuse.r, c.diffuse.g, c.diffuse.b, c.diffuse.a);
            glSecondaryColor3ub(c.specular.r, c.specular.g, c.specular.b);
            glFogCoordf(c.fog_coord);
            // The half step hits the texel centre: case 0 samples at 0.5 / 64 and case 63 at 63.5
            // / 64.
            glTexCoord2f((i + 0.5f) / N, 0.5f);
            glVertex2f(float(i), 0.0f);
            glVertex2f(float(i + 1), 0.0f);
            glVertex2f(float(i + 1), 1.0f);
            glVertex2f(float(i), 1.0f);
        }
        glEnd();
        // The pixels are read directly from s_fb, so the drawing has to be complete before the
        // copy.
        glFinish();
        for (int i = 0; i < N; i++)
            memcpy(&out[i], &s_fb[i * 4], 4);
    }

    // fog_factor: the factor GL applies to the fragment colour for a coordinate.
    static void compare(const nv2a_combiner_regs &regs, const draw &d, float (*fog_factor)(float),
                        const std::string &what)
    {
        // This catches a mode or enum that GL rejected while the caller was setting up. Otherwise
        // the draw would quietly run with the previous state.
        ASSERT_EQ(GLenum(GL_NO_ERROR), glGetError()) << what;
        rgba8 gl[N];
        render(d, gl);
        int bad = 0;
        for (int i = 0; i < N; i++) {
            const one_case &c = d.c[i];
            const nv2a_vec4 diffuse = vec_of(c.diffuse), specular = vec_of(c.specular);
            nv2a_vec4 fog = vec_of(d.fog_colour);
            // The factor travels in the fog register's alpha. Tests without fog pass a null
            // function and get 0.
            fog.w = fog_factor ? fog_factor(c.fog_coord) : 0.0f;
            nv2a_vec4 tex[4] = {vec_of(c.texel), {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
            nv2a_vec4 out;
            nv2a_rc_eval(&regs, &diffuse, &specular, &fog, tex, &out);
            const float got[4] = {out.x, out.y, out.z, out.w};
            const uint8_t want[4] = {gl[i].r, gl[i].g, gl[i].b, gl[i].a};
            for (int k = 0; k < 4; k++) {
                // Both sides are compared in byte steps: 127.5 against 128 passes, while 126
                // against 128 fails. The extra 0.001 absorbs float rounding when the difference is
                // exactly one step.
                if (std::fabs(got[k] * 255.0f - want[k]) <= 1.0f + 1e-3f)
                    continue;
                // Only the first four mismatches of a draw are printed in full. The rest are just
                // counted, for the check at the end.
                if (bad++ < 4)
                    ADD_FAILURE() << what << ": pixel " << i << " channel " << k << " combiners " << got[k] * 255.0f
                                  << " OSMesa " << int(want[k]) << " (diffuse " << int(c.diffuse.r) << ","
                                  << int(c.diffuse.g) << "," << int(c.diffuse.b) << "," << int(c.diffuse.a)
                                  << " texel " << int(c.texel.r) << "," << int(c.texel.g) << "," << int(c.texel.b)
                                  << "," << int(c.texel.a) << " env " << int(d.env.r) << "," << int(d.env.g) << ","
                                  << int(d.env.b) << "," << int(d.env.a) << ")";
            }
        }
        EXPECT_EQ(0, bad) << what;
    }
};

OSMesaContext CombinerTexenv::s_ctx;
uint8_t CombinerTexenv::s_fb[N * 4];

// Random bytes, with the ends of the range now and then.
uint8_t random_byte(std::mt19937 &rng)
{
    // The low four bits choose the case and bits 8 to 15 supply the value, so the choice doesn't
    // skew the byte. The values 0, 255 and 128 each get an extra chance of 1 in 16.
    const uint32_t v = rng();
    switch (v & 15) {
    case 0:
        return 0;
    case 1:
        return 255;
    case 2:
        return 128;
    default:
        return uint8_t(v >> 8);
    }
}

// Braces evaluate their elements from left to right, so a given seed yields the same colours with
// every compiler. Arguments of an ordinary function call have no such fixed order.
rgba8 random_rgba(std::mt19937 &rng) { return rgba8{random_byte(rng), random_byte(rng), random_byte(rng), random_byte(rng)}; }

draw random_draw(std::mt19937 &rng)
{
    draw d;
    for (int i = 0; i < N; i++) {
        d.c[i].diffuse = random_rgba(rng);
        d.c[i].specular = random_rgba(rng);
        d.c[i].texel = random_rgba(rng);
        // Dividing by 255 makes both ends reachable: the coordinate runs from 0 to exactly 1.
        d.c[i].fog_coord = float(rng() % 256) / 255.0f;
    }
    d.env = random_rgba(rng);
    d.fog_colour = random_rgba(rng);
    return d;
}

// One general stage writing spare 0; no final words, so spare 0 is the result.
nv2a_combiner_regs one_stage(uint32_t cin, uint32_t cout, uint32_t ain, uint32_t aout, uint32_t env)
{
    // The words start at zero, which leaves the final combiner's words 48 and 49 clear until a
    // test fills them in.
    nv2a_combiner_regs r{};
    r.w[0] = cin;
    r.w[16] = cout;
    r.w[8] = ain;
    r.w[24] = aout;
    // The environment colour becomes this stage's factor 0, the register that GL_CONSTANT and
    // GL_BLEND's constant are mapped to.
    r.w[32] = env;
    r.w[52] = 1;
    r.w[53] = 1; // stage 0 samples a texture
    return r;
}

// ---- The classic modes ------------------------------------------------------------------------

TEST_F(CombinerTexenv, ClassicModes)
{
    std::mt19937 rng(107);
    const uint32_t T = R_TEX0, D = R_DIFFUSE, E = R_FACTOR0;
    // A mode with a single product writes AB to spare 0, and one with two terms writes the sum
    // instead. For GL_DECAL, AB is Ct x At and CD is Cf x (1 - At), where the second alpha input
    // uses the inverting mapping: in(T, 1, 1) = 0x38.
    const struct {
        const char *name;
        GLint mode;
        uint32_t cin, cout, ain, aout;
    } cases[] = {
        // Ct x Cf, At x Af
        {"GL_MODULATE", GL_MODULATE, inputs(in(T), in(D), ZERO, ZERO), outputs(0, R_SPARE0, 0),
         inputs(in(T, 1), in(D, 1), ZERO, ZERO), outputs(0, R_SPARE0, 0)},
        // Ct, At
        {"GL_REPLACE", GL_REPLACE, inputs(in(T), ONE, ZERO, ZERO), outputs(0, R_SPARE0, 0),
         inputs(in(T, 1), ONE, ZERO, ZERO), outputs(0, R_SPARE0, 0)},
        // Cf (1 - At) + Ct At, Af
        {"GL_DECAL", GL_DECAL, inputs(in(T), in(T, 1), in(D), in(T, 1, 1)), outputs(0, 0, R_SPARE0),
         inputs(in(D, 1), ONE, ZERO, ZERO), outputs(0, R_SPARE0, 0)},
        // Cf (1 - Ct) + Cc Ct, Af At
        {"GL_BLEND", GL_BLEND, inputs(in(D), in(T, 0, 1), in(E), in(T)), outputs(0, 0, R_SPARE0),
         inputs(in(T, 1), in(D, 1), ZERO, ZERO), outputs(0, R_SPARE0, 0)},
        // Cf + Ct, Af At
        {"GL_ADD", GL_ADD, inputs(in(D), ONE, in(T), ONE), outputs(0, 0, R_SPARE0), inputs(in(T, 1), in(D, 1), ZERO, ZERO),
         outputs(0, R_SPARE0, 0)},
    };
    for (const auto &c : cases) {
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, c.mode);
        for (int k = 0; k < 4; k++) {
            const draw d = random_draw(rng);
            compare(one_stage(c.cin, c.cout, c.ain, c.aout, argb_of(d.env)), d, nullptr, c.name);
        }
    }
}

// GL_BLEND again, through the final combiner's interpolation: A = texture,
// B = the constant colour, C = the diffuse colour.
TEST_F(CombinerTexenv, BlendThroughTheFinalCombiner)
{
    std::mt19937 rng(4107);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_BLEND);
    for (int k = 0; k < 4; k++) {
        const draw d = random_draw(rng);
        // The colour words are 0, so the general stage only forms the alpha product. The blend
        // itself is left to the final combiner, which takes its constant from word 50 and not from
        // the stage's factor.
        nv2a_combiner_regs r = one_stage(0, 0, inputs(in(R_TEX0, 1), in(R_DIFFUSE, 1), ZERO, ZERO),
                                         outputs(0, R_SPARE0, 0), 0);
        // The final combiner computes A x B + (1 - A) x C + D, here Ct x Cc + (1 - Ct) x Cf, with
        // D zero.
        r.w[48] = inputs(in(R_TEX0), in(1), in(R_DIFFUSE), ZERO);
        // The second byte of this word selects the output alpha: spare 0's alpha is 0x1C, giving
        // 0x1C00.
        r.w[49] = in(R_SPARE0, 1) << 8;
        r.w[50] = argb_of(d.env);
        compare(r, d, nullptr, "GL_BLEND in the final combiner");
    }
}

// ---- GL_COMBINE -------------------------------------------------------------------------------

struct gl_arg {
    GLint source, operand;
};

// The combiner input for a GL argument: the register of its source, its
// alpha or colour, inverted or not.
uint32_t input_of(gl_arg a, int invert = 0)
{
    // Anything that is neither the texture nor the constant falls through to the diffuse register,
    // which is right for GL_PRIMARY_COLOR, the only other source used here.
    uint32_t reg = a.source == GL_TEXTURE ? R_TEX0 : a.source == GL_CONSTANT ? R_FACTOR0 : R_DIFFUSE;
    const int alpha = a.operand == GL_SRC_ALPHA || a.operand == GL_ONE_MINUS_SRC_ALPHA;
    int inv = a.operand == GL_ONE_MINUS_SRC_COLOR || a.operand == GL_ONE_MINUS_SRC_ALPHA;
    // Inverting twice cancels out: GL_ONE_MINUS_SRC_ALPHA with invert set reads the plain alpha.
    inv ^= invert;
    return in(reg, alpha, inv ? 1 : 0);
}

// The signed expansion 2x - 1 (of the argument, inverted or not) for the dot products.
uint32_t expanded_of(gl_arg a)
{
    const uint32_t plain = input_of(a);
    // A plain argument takes mapping 2, which is 2x - 1. An inverted one takes mapping 3, its
    // negation, because 2(1 - x) - 1 = 1 - 2x. Inverted texture colour goes from 0x28 to 0x68.
    return (plain & 0x1F) | ((plain >> 5) == 1 ? 3u : 2u) << 5;
}

// Builds the words of one portion (RGB or alpha) for a GL function; 0 when
// the combination has no combiner form.
int portion(GLint func, const gl_arg *arg, int scale, uint32_t *in_word, uint32_t *out_word, int rgb)
{
    // The scale code goes into the output word from bit 15 up. Codes 0, 2 and 4 scale by 1, 2 and
    // 4, while 1 and 3 subtract a half first and then scale by 1 and 2, which is what
    // GL_ADD_SIGNED needs.
    uint32_t sc;
    switch (scale) {
    case 1:
        sc = 0;
        break;
    case 2:
        sc = 2;
        break;
    default:
        sc = 4;
        break;
    }
    uint32_t a = input_of(arg[0]), b = input_of(arg[1]), c = input_of(arg[2]);
    switch (func) {
    case GL_REPLACE:
        *in_word = inputs(a, ONE, ZERO, ZERO);
        *out_word = outputs(0, R_SPARE0, 0, sc << 15);
        return 1;
    case GL_MODULATE:
        *in_word = inputs(a, b, ZERO, ZERO);
        *out_word = outputs(0, R_SPARE0, 0, sc << 15);
        return 1;
    case GL_ADD:
        *in_word = inputs(a, ONE, b, ONE);
        *out_word = outputs(0, 0, R_SPARE0, sc << 15);
        return 1;
    case GL_ADD_SIGNED:
        if (scale == 4)
            return 0; // no bias-then-x4 code
        *in_word = inputs(a, ONE, b, ONE);
        *out_word = outputs(0, 0, R_SPARE0, (scale == 1 ? 1u : 3u) << 15);
        return 1;
    // The third argument weights the first two: AB is a x c and CD is b x (1 - c), with the
    // inversion done by the input mapping.
    case GL_INTERPOLATE:
        *in_word = inputs(a, c, b, input_of(arg[2], 1));
        *out_word = outputs(0, 0, R_SPARE0, sc << 15);
        return 1;
    // There is no separate subtract operation, so b is multiplied by -1 and added.
    case GL_SUBTRACT:
        *in_word = inputs(a, ONE, b, MINUS_ONE);
        *out_word = outputs(0, 0, R_SPARE0, sc << 15);
        return 1;
    case GL_DOT3_RGB:
    case GL_DOT3_RGBA:
        // The dot product exists only in the colour portion. Bit 13 turns AB into a dot product,
        // and for GL_DOT3_RGBA bit 19 also copies its blue result to alpha. GL's factor of 4 on (a
        // - 0.5)(b - 0.5) is already contained in the two expanded inputs.
        if (!rgb)
            return 0;
        *in_word = inputs(expanded_of(arg[0]), expanded_of(arg[1]), ZERO, ZERO);
        *out_word = outputs(0, R_SPARE0, 0, (1u << 13) | sc << 15 | (func == GL_DOT3_RGBA ? 1u << 19 : 0));
        return 1;
    default:
        return 0;
    }
}

const char *func_name(GLint f)
{
    switch (f) {
    case GL_REPLACE:
        return "REPLACE";
    case GL_MODULATE:
        return "MODULATE";
    case GL_ADD:
        return "ADD";
    case GL_ADD_SIGNED:
        return "ADD_SIGNED";
    case GL_INTERPOLATE:
        return "INTERPOLATE";
    case GL_SUBTRACT:
        return "SUBTRACT";
    case GL_DOT3_RGB:
        return "DOT3_RGB";
    default:
        return "DOT3_RGBA";
    }
}

TEST_F(CombinerTexenv, CombineFunctionsSourcesOperandsAndScales)
{
    std::mt19937 rng(1070);
    const GLint rgb_funcs[] = {GL_REPLACE,     GL_MODULATE, GL_ADD,      GL_ADD_SIGNED,
                               GL_INTERPOLATE, GL_SUBTRACT, GL_DOT3_RGB, GL_DOT3_RGBA};
    const GLint alpha_funcs[] = {GL_REPLACE, GL_MODULATE, GL_ADD, GL_ADD_SIGNED, GL_INTERPOLATE, GL_SUBTRACT};
    const GLint sources[] = {GL_TEXTURE, GL_PRIMARY_COLOR, GL_CONSTANT};
    const GLint rgb_operands[] = {GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
    const GLint alpha_operands[] = {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
    const int scales[] = {1, 2, 4};
    const GLenum src_names[3][2] = {{GL_SOURCE0_RGB, GL_SOURCE0_ALPHA},
                                    {GL_SOURCE1_RGB, GL_SOURCE1_ALPHA},
                                    {GL_SOURCE2_RGB, GL_SOURCE2_ALPHA}};
    const GLenum op_names[3][2] = {{GL_OPERAND0_RGB, GL_OPERAND0_ALPHA},
                                   {GL_OPERAND1_RGB, GL_OPERAND1_ALPHA},
                                   {GL_OPERAND2_RGB, GL_OPERAND2_ALPHA}};
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);

    int tried = 0;
    // A combination without a combiner form is skipped before it is counted, so the loop runs
    // until 160 have really been compared.
    for (int n = 0; tried < 160; n++) {
        // Every RGB function comes round in turn; the rest is random.
        const GLint rf = rgb_funcs[n % 8];
        const GLint af = alpha_funcs[rng() % 6];
        gl_arg rarg[3], aarg[3];
        for (int k = 0; k < 3; k++) {
            rarg[k] = {sources[rng() % 3], rgb_operands[rng() % 4]};
            aarg[k] = {sources[rng() % 3], alpha_operands[rng() % 2]};
        }
        // The dot products read only the first two arguments, so the third keeps its random
        // operand.
        if (rf == GL_DOT3_RGB || rf == GL_DOT3_RGBA)
            for (int k = 0; k < 2; k++)
                rarg[k].operand = rng() & 1 ? GL_SRC_COLOR : GL_ONE_MINUS_SRC_COLOR;
        const int rs = rf == GL_DOT3_RGBA ? 1 : scales[rng() % 3];
        const int as = rf == GL_DOT3_RGBA ? 1 : scales[rng() % 3];

        // For GL_DOT3_RGBA the alpha words stay 0: alpha is written by the colour portion's
        // blue-to-alpha copy, and the alpha portion must not write a result of its own.
        uint32_t cin, cout, ain = 0, aout = 0;
        if (!portion(rf, rarg, rs, &cin, &cout, 1))
            continue;
        if (rf != GL_DOT3_RGBA && !portion(af, aarg, as, &ain, &aout, 0))
            continue;
        tried++;

        glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, rf);
        // GL ignores the alpha function when the RGB function is GL_DOT3_RGBA, so setting it in
        // that case does no harm.
        glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, af);
        for (int k = 0; k < 3; k++) {
            glTexEnvi(GL_TEXTURE_ENV, src_names[k][0], rarg[k].source);
            glTexEnvi(GL_TEXTURE_ENV, op_names[k][0], rarg[k].operand);
            glTexEnvi(GL_TEXTURE_ENV, src_names[k][1], aarg[k].source);
            glTexEnvi(GL_TEXTURE_ENV, op_names[k][1], aarg[k].operand);
        }
        glTexEnvf(GL_TEXTURE_ENV, GL_RGB_SCALE, float(rs));
        glTexEnvf(GL_TEXTURE_ENV, GL_ALPHA_SCALE, float(as));

        const draw d = random_draw(rng);
        // The text names the functions, the scales and the four combiner words in decimal, enough
        // to rebuild a failing set-up by hand.
        std::string what = std::string("GL_COMBINE rgb ") + func_name(rf) + " x" + std::to_string(rs) + " alpha " +
                           func_name(af) + " x" + std::to_string(as) + " words " + std::to_string(cin) + "/" +
                           std::to_string(cout) + " " + std::to_string(ain) + "/" + std::to_string(aout);
        compare(one_stage(cin, cout, ain, aout, argb_of(d.env)), d, nullptr, what);
    }
}

// ---- Colour sum and fog -----------------------------------------------------------------------

// The secondary colour added after texturing: the final combiner's sum
// register (specular + spare 0), clamped, as D.
TEST_F(CombinerTexenv, ColourSum)
{
    std::mt19937 rng(5);
    glEnable(GL_COLOR_SUM);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // Both settings are held to the same GL image, in which the sum saturates at 1.
    for (uint32_t clamp : {0u, 0x80u}) {
        for (int k = 0; k < 4; k++) {
            const draw d = random_draw(rng);
            nv2a_combiner_regs r =
                one_stage(inputs(in(R_TEX0), in(R_DIFFUSE), ZERO, ZERO), outputs(0, R_SPARE0, 0),
                          inputs(in(R_TEX0, 1), in(R_DIFFUSE, 1), ZERO, ZERO), outputs(0, R_SPARE0, 0), 0);
            // With A, B and C zero the blend term vanishes, and D alone reaches the output.
            r.w[48] = inputs(ZERO, ZERO, ZERO, in(R_SUM));
            r.w[49] = in(R_SPARE0, 1) << 8 | clamp;
            compare(r, d, nullptr, clamp ? "colour sum, clamped" : "colour sum");
        }
    }
}

float linear_fog(float coord)
{
    // GL's linear factor is (end - c) / (end - start), which reduces to 1 - c here. A coordinate
    // of 0.25 keeps 0.75 of the fragment colour.
    const float f = 1.0f - coord; // start 0, end 1
    return f < 0 ? 0 : f > 1 ? 1 : f;
}

// Linear fog on the fog coordinate: the final combiner blends spare 0 and the
// fog colour by the fog factor in the fog register's alpha.
TEST_F(CombinerTexenv, LinearFog)
{
    std::mt19937 rng(6);
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 0.0f);
    glFogf(GL_FOG_END, 1.0f);
    // Fog has to follow the value from glFogCoordf. By default GL would use the fragment's depth,
    // which is the same for all the quads.
    glFogi(GL_FOG_COORDINATE_SOURCE, GL_FOG_COORDINATE);
    glHint(GL_FOG_HINT, GL_NICEST);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    for (int k = 0; k < 4; k++) {
        const draw d = random_draw(rng);
        nv2a_combiner_regs r =
            one_stage(inputs(in(R_TEX0), in(R_DIFFUSE), ZERO, ZERO), outputs(0, R_SPARE0, 0),
                      inputs(in(R_TEX0, 1), in(R_DIFFUSE, 1), ZERO, ZERO), outputs(0, R_SPARE0, 0), 0);
        // A is the fog factor f, so the result is f x spare 0 + (1 - f) x fog colour. With a
        // coordinate of 0.25 that is 0.75 of the textured colour and 0.25 of the fog colour.
        r.w[48] = inputs(in(R_FOG, 1), in(R_SPARE0), in(R_FOG), ZERO);
        r.w[49] = in(R_SPARE0, 1) << 8;
        compare(r, d, linear_fog, "linear fog");
    }
}

} // namespace
