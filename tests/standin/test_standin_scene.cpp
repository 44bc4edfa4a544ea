// The stand-in's 3D scene through the whole program: the "display" scenario
// runs under SDL's dummy video driver (which saves every presented frame),
// the scene's commands go through the push buffer to the GPU front end, and
// with no renderer attached the CPU road transforms, lights, clips, textures,
// blends and depth-tests them into the guest's framebuffer. Each saved frame
// tells its number by its cells; its scene box is compared pixel by pixel
// with OSMesa's render of the same frame, from the same numbers
// (standin_scene.h): the same matrices, lights, textures (the DXT1 one
// decoded by libsquish), states and draw order, over the same bars.
//
// The rendered texture is drawn by GL into a corner of its buffer first and
// read back as a texture (a second pass); the panels' combiner program is
// written out as a GLSL fragment program from the formulas standin_scene.h
// gives, with the vertex colour interpolated without perspective as the CPU
// road does (the panels face the camera, so nothing else depends on it).
//
// Tolerance, per frame: at most 0.2 % of the box's pixels (175) may differ
// by more than 8 of 255 in a channel, and at most 1 % (875) by more than 1;
// within the rectangle around each panel at most 1 % by more than 8 and 3 %
// by more than 1 (the panel's largest count has stayed below 1.4 %: the
// rendered texture's colour ramps round differently in GL by one step,
// which the program's doubling and dot product widen; a rendered texture
// from the frame before moves about 800 pixels by more than 8).
// What the two renderers do differently (rounding of blends and of DXT1's
// colours, pixels on shared edges and along the quads' intersection) has
// stayed below 90 and 10 pixels; a wrong matrix, light, texel order, blend,
// clip or depth test moves hundreds to thousands.
#define GL_GLEXT_PROTOTYPES 1
#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "standin/standin_display.h"
#include "standin/standin_scene.h"
#include "support/frame_compare.h"
#include "support/gl_offscreen.h"
#include "support/program_run.h"
#include "support/screen_image.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;
constexpr uint32_t FRAMES = 100;
constexpr int BIG_DIFF = 8, SMALL_DIFF = 1;
constexpr double BIG_SHARE = 0.002, SMALL_SHARE = 0.01;
// Each panel, over the rectangle around it (about 6,000 pixels).
constexpr double PANEL_BIG_SHARE = 0.01, PANEL_SMALL_SHARE = 0.03;

// The number the dummy video driver gives a saved picture ("...-N.bmp"),
// which counts the window's presents; -1 when the name has none.
long saved_index(const std::string &path)
{
    const size_t dash = path.rfind('-'), dot = path.rfind('.');
    if (dash == std::string::npos || dot == std::string::npos || dot <= dash + 1)
        return -1;
    return strtol(path.c_str() + dash + 1, nullptr, 10);
}

// The frame number the cells of a saved frame give; -1 when a cell is neither on nor off.
int frame_number(const screen_image &img)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t c = img.at((int)(DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * i + 8), (int)DISPLAY_CELL_Y + 8);
        if (c != DISPLAY_CELL_ON && c != DISPLAY_CELL_OFF)
            return -1;
        n = n << 1 | (c == DISPLAY_CELL_ON);
    }
    return (int)n;
}

// ---- The reference: OSMesa draws frame n of the scene ---------------------------------------------

struct gl_scene {
    OSMesaContext ctx = nullptr;
    std::vector<uint32_t> px;  // SCENE_W x SCENE_H, row 0 at the bottom
    GLuint tex_argb = 0, tex_dxt1 = 0, tex_rendered = 0;
    GLuint panels = 0;  // the panels' program
};

// The panels' combiner program, stage by stage (standin_scene.h).
const char *const k_panel_vertex = R"(#version 130
noperspective out vec4 colour;
out vec2 uv0, uv1;
void main()
{
    gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
    colour = gl_Color;
    uv0 = gl_MultiTexCoord0.xy;
    uv1 = gl_MultiTexCoord1.xy;
}
)";
const char *const k_panel_fragment = R"(#version 130
uniform sampler2D tex0, tex1;
uniform vec4 F0, G0, F1, C0, C1;
noperspective in vec4 colour;
in vec2 uv0, uv1;
vec3 pos(vec3 x) { return max(x, 0.0); }
vec3 sat(vec3 x) { return clamp(x, -1.0, 1.0); }
float sat(float x) { return clamp(x, -1.0, 1.0); }
void main()
{
    vec4 t0 = texture(tex0, uv0), t1 = texture(tex1, uv1), v = colour;
    // Stage 0.
    vec3 spare0 = sat(t0.rgb * v.rgb), spare1 = sat(t1.rgb * F0.rgb);
    float spare0a = sat(t0.a * v.a);
    // Stage 1: the choice is made on spare 0's alpha as the stage starts.
    float d = dot(2.0 * pos(spare1) - 1.0, 2.0 * pos(F1.rgb) - 1.0);
    bool cd = spare0a >= 0.5;
    spare0 = sat((vec3(d) + pos(spare0)) * 0.5);
    spare1 = sat(vec3(d * 0.5));
    spare0a = sat(cd ? max(t1.b, 0.0) * max(G0.a, 0.0) : max(spare0a, 0.0));
    // Stage 2.
    spare0 = sat(spare0 + (0.5 - pos(t1.rgb)) * -spare1);
    spare0a = sat(max(spare0a, 0.0));
    // The final combiner.
    vec3 c0 = pos(C0.rgb);
    vec3 rgb = c0 * pos(spare0) + (1.0 - c0) * pos(t0.rgb) * pos(v.rgb) + pos(C1.rgb);
    gl_FragColor = clamp(vec4(rgb, max(spare0a, 0.0)), 0.0, 1.0);
}
)";

GLuint compile(GLenum kind, const char *text, std::string *log)
{
    const GLuint sh = glCreateShader(kind);
    glShaderSource(sh, 1, &text, nullptr);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char buf[2048] = "";
        glGetShaderInfoLog(sh, sizeof buf, nullptr, buf);
        *log += buf;
    }
    return sh;
}

GLuint panel_program(std::string *log)
{
    const GLuint prog = glCreateProgram();
    glAttachShader(prog, compile(GL_VERTEX_SHADER, k_panel_vertex, log));
    glAttachShader(prog, compile(GL_FRAGMENT_SHADER, k_panel_fragment, log));
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        char buf[2048] = "";
        glGetProgramInfoLog(prog, sizeof buf, nullptr, buf);
        *log += buf;
        return 0;
    }
    glUseProgram(prog);
    glUniform1i(glGetUniformLocation(prog, "tex0"), 0);
    glUniform1i(glGetUniformLocation(prog, "tex1"), 1);
    glUseProgram(0);
    return prog;
}

void uniform_argb(GLuint prog, const char *name, uint32_t argb)
{
    glUniform4f(glGetUniformLocation(prog, name), (float)(argb >> 16 & 0xFF) / 255.0f, (float)(argb >> 8 & 0xFF) / 255.0f,
                (float)(argb & 0xFF) / 255.0f, (float)(argb >> 24) / 255.0f);
}

void load_matrix(GLenum mode, const scene_mat &m)
{
    glMatrixMode(mode);
    glLoadTransposeMatrixf(m.m);
}

GLuint make_texture(const std::vector<uint8_t> &rgba)
{
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, SCENE_TEX_SIDE, SCENE_TEX_SIDE, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    return t;
}

bool gl_scene_start(gl_scene *g, std::string *why)
{
    g->ctx = gl_offscreen_context();
    if (!gl_offscreen_bind(g->ctx, g->px, SCENE_W, SCENE_H)) {
        *why = "OSMesa could not make a context";
        return false;
    }
    g->panels = panel_program(why);
    if (!g->panels)
        return false;
    const uint32_t side = SCENE_TEX_SIDE;
    std::vector<uint8_t> argb(4 * side * side), dxt1(4 * side * side);
    for (uint32_t y = 0; y < side; y++)
        for (uint32_t x = 0; x < side; x++) {
            const uint32_t t = scene_argb_texel(x, y);
            const uint8_t rgba[4] = {(uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t, (uint8_t)(t >> 24)};
            std::copy(rgba, rgba + 4, &argb[4 * (y * side + x)]);
        }
    for (uint32_t by = 0; by < side / 4; by++)
        for (uint32_t bx = 0; bx < side / 4; bx++) {
            uint8_t block[8], texels[64];
            scene_dxt1_block(bx, by, block);
            squish::Decompress(texels, block, squish::kDxt1);
            for (uint32_t i = 0; i < 16; i++)
                std::copy(texels + 4 * i, texels + 4 * i + 4, &dxt1[4 * ((4 * by + i / 4) * side + 4 * bx + i % 4)]);
        }
    g->tex_argb = make_texture(argb);
    g->tex_dxt1 = make_texture(dxt1);
    glGenTextures(1, &g->tex_rendered);
    glBindTexture(GL_TEXTURE_2D, g->tex_rendered);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return true;
}

void gl_scene_stop(gl_scene *g)
{
    if (g->ctx)
        OSMesaDestroyContext(g->ctx);
    g->ctx = nullptr;
}

void set_lights(void)
{
    const float zero[4] = {0, 0, 0, 0}, one[4] = {1, 1, 1, 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, zero);
    glDisable(GL_COLOR_MATERIAL);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, one);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, one);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, zero);
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, zero);
    load_matrix(GL_MODELVIEW, scene_identity());  // the lights are given in eye space
    for (uint32_t k = 0; k < 2; k++) {
        const scene_light l = scene_light_k(k);
        const float pos[4] = {l.mode == 1 ? l.direction[0] : l.position[0], l.mode == 1 ? l.direction[1] : l.position[1],
                              l.mode == 1 ? l.direction[2] : l.position[2], l.mode == 1 ? 0.0f : 1.0f};
        gl_offscreen_light(GL_LIGHT0 + k, l.ambient, l.diffuse, pos, l.attenuation);
    }
}

void colour_word(uint32_t argb) { glColor4ub(argb >> 16 & 0xFF, argb >> 8 & 0xFF, argb & 0xFF, argb >> 24); }

// Quad a, b, c, d as the triangles (a, b, c) and (a, c, d), as the GPU splits it.
const uint32_t k_quad_split[6] = {0, 1, 2, 0, 2, 3};

// The rendered texture of frame n: drawn in the buffer's bottom-left corner,
// read back (its rows turned so that row 0 is the surface's first) into
// tex_rendered. The bars are drawn over the corner afterwards.
void gl_rendered_texture(gl_scene *g, uint32_t n)
{
    const int side = (int)SCENE_RTT_SIDE;
    glViewport(0, 0, side, side);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glShadeModel(GL_SMOOTH);
    // The surface's pixels, y downwards.
    const float k = 2.0f / (float)side;
    const scene_mat pixels = {{k, 0, 0, -1, 0, -k, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1}};
    load_matrix(GL_PROJECTION, pixels);
    for (uint32_t q = 0; q < 2; q++) {
        if (q) {
            glEnable(GL_TEXTURE_2D);
            glBindTexture(GL_TEXTURE_2D, g->tex_dxt1);
        } else {
            glDisable(GL_TEXTURE_2D);
        }
        load_matrix(GL_MODELVIEW, q ? scene_rtt_quad_composite(n) : scene_identity());
        glBegin(GL_TRIANGLES);
        for (uint32_t i : k_quad_split) {
            const scene_quad_vertex v = scene_rtt_vertex(4 * q + i);
            colour_word(v.argb);
            glTexCoord2f(v.u, v.v);
            glVertex3f(v.x, v.y, v.z);
        }
        glEnd();
    }
    std::vector<uint32_t> read((size_t)side * side), rgba((size_t)side * side);
    glReadPixels(0, 0, side, side, GL_BGRA, GL_UNSIGNED_BYTE, read.data());
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            const uint32_t c = read[(size_t)(side - 1 - y) * side + x];
            const uint8_t bytes[4] = {(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c, (uint8_t)(c >> 24)};
            memcpy(&rgba[(size_t)y * side + x], bytes, 4);
        }
    glBindTexture(GL_TEXTURE_2D, g->tex_rendered);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glDisable(GL_TEXTURE_2D);
    glViewport(0, 0, SCENE_W, SCENE_H);
}

// The two panels through the combiner program, depth-tested and opaque.
void gl_panels(gl_scene *g, uint32_t n)
{
    glUseProgram(g->panels);
    uniform_argb(g->panels, "F0", scene_rc_factor0(n));
    uniform_argb(g->panels, "G0", k_scene_rc_factor0_stage1);
    uniform_argb(g->panels, "F1", k_scene_rc_factor1);
    uniform_argb(g->panels, "C0", scene_rc_final0(n));
    uniform_argb(g->panels, "C1", k_scene_rc_final1);
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, g->tex_dxt1);
    glActiveTexture(GL_TEXTURE0);
    for (uint32_t p = 0; p < 2; p++) {
        glBindTexture(GL_TEXTURE_2D, p == 0 ? g->tex_rendered : g->tex_argb);
        const float texels = p == 0 ? (float)SCENE_RTT_SIDE : 1.0f;  // the rendered texture is addressed in texels
        load_matrix(GL_MODELVIEW, scene_panel_mv(p, n));
        glBegin(GL_TRIANGLES);
        for (uint32_t i : k_quad_split) {
            const scene_panel_vertex v = scene_panel(4 * p + i);
            colour_word(v.argb);
            glMultiTexCoord2f(GL_TEXTURE0, v.u0 / texels, v.v0 / texels);
            glMultiTexCoord2f(GL_TEXTURE1, v.u1, v.v1);
            glVertex3f(v.x, v.y, v.z);
        }
        glEnd();
    }
    glUseProgram(0);
}

// Frame n's box, row 0 at the top, as 0xRRGGBB.
std::vector<uint32_t> gl_scene_draw(gl_scene *g, uint32_t n)
{
    // The bars under the box, as pixels (GL draws into a buffer of its own
    // and copies it out at the end, so they go through GL too).
    gl_rendered_texture(g, n);
    std::vector<uint32_t> bars((size_t)SCENE_W * SCENE_H);
    for (uint32_t y = 0; y < SCENE_H; y++)
        for (uint32_t x = 0; x < SCENE_W; x++)
            bars[(SCENE_H - 1 - y) * SCENE_W + x] = 0xFF000000u | display_pixel(n, SCENE_X + x, SCENE_Y + y);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    load_matrix(GL_PROJECTION, scene_identity());
    load_matrix(GL_MODELVIEW, scene_identity());
    glRasterPos2f(-1.0f, -1.0f);
    glDrawPixels(SCENE_W, SCENE_H, GL_BGRA, GL_UNSIGNED_BYTE, bars.data());
    glDepthMask(GL_TRUE);  // the clear obeys the mask the last frame left
    glClear(GL_DEPTH_BUFFER_BIT);
    glShadeModel(GL_SMOOTH);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    // The window mapping is the viewport's: the projection alone on GL's side.
    load_matrix(GL_PROJECTION, scene_projection());

    // The torus, lit.
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_LIGHTING);
    glEnable(GL_NORMALIZE);
    set_lights();
    load_matrix(GL_MODELVIEW, scene_torus_mv(n));
    for (uint32_t s = 0; s < SCENE_TORUS_U; s++) {
        glBegin(GL_TRIANGLE_STRIP);
        for (uint32_t k = 0; k < SCENE_TORUS_STRIP; k++) {
            float p[3], nrm[3];
            scene_torus_vertex(scene_torus_strip_index(s, k), p, nrm);
            glNormal3fv(nrm);
            glVertex3fv(p);
        }
        glEnd();
    }
    glDisable(GL_LIGHTING);

    // The cube as its program moves and colours it, DXT1-textured.
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, g->tex_dxt1);
    load_matrix(GL_MODELVIEW, scene_cube_mv(n));
    glBegin(GL_QUADS);
    for (uint32_t i = 0; i < 24; i++) {
        float p[3], nrm[3], uv[2], out[4], colour[4];
        scene_cube_vertex(i, p, nrm, uv);
        scene_cube_program(p, nrm, scene_cube_breath(n), out, colour);
        glColor4fv(colour);
        glTexCoord2fv(uv);
        glVertex4fv(out);
    }
    glEnd();

    // The quads: opaque DXT1, then the see-through one blended without depth writes.
    load_matrix(GL_MODELVIEW, scene_quads_mv(n));
    for (uint32_t q = 0; q < 2; q++) {
        glBindTexture(GL_TEXTURE_2D, q ? g->tex_argb : g->tex_dxt1);
        if (q) {
            glDepthMask(GL_FALSE);
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        }
        glBegin(GL_QUADS);
        for (uint32_t i = 4 * q; i < 4 * q + 4; i++) {
            const scene_quad_vertex v = scene_quad(i);
            colour_word(v.argb);
            glTexCoord2f(v.u, v.v);
            glVertex3f(v.x, v.y, v.z);
        }
        glEnd();
    }
    gl_panels(g, n);
    glFinish();
    std::vector<uint32_t> out((size_t)SCENE_W * SCENE_H);
    for (uint32_t y = 0; y < SCENE_H; y++)
        for (uint32_t x = 0; x < SCENE_W; x++)
            out[y * SCENE_W + x] = g->px[(SCENE_H - 1 - y) * SCENE_W + x] & 0xFFFFFF;
    return out;
}

// ---- Comparison ------------------------------------------------------------------------------------

struct box_diff {
    int big = 0, small = 0;  // pixels beyond BIG_DIFF and SMALL_DIFF
};

// A rectangle of the box, inclusive.
struct box_rect {
    int x0 = 0, y0 = 0, x1 = (int)SCENE_W - 1, y1 = (int)SCENE_H - 1;
    int area() const { return (x1 - x0 + 1) * (y1 - y0 + 1); }
};

box_diff compare_box(const std::vector<uint32_t> &got, const std::vector<uint32_t> &want, box_rect r = {})
{
    box_diff d;
    for (int y = r.y0; y <= r.y1; y++)
        for (int x = r.x0; x <= r.x1; x++) {
            const size_t i = (size_t)y * SCENE_W + (size_t)x;
            const int c = frame_channel_diff(got[i], want[i]);
            d.big += c > BIG_DIFF;
            d.small += c > SMALL_DIFF;
        }
    return d;
}

// Where panel p lies in frame n: the box's pixels around its corners.
box_rect panel_rect(uint32_t p, uint32_t n)
{
    const scene_mat m = scene_composite(scene_panel_mv(p, n));
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (uint32_t i = 4 * p; i < 4 * p + 4; i++) {
        const scene_panel_vertex v = scene_panel(i);
        const float w = m.m[12] * v.x + m.m[13] * v.y + m.m[14] * v.z + m.m[15];
        const float x = (m.m[0] * v.x + m.m[1] * v.y + m.m[2] * v.z + m.m[3]) / w - (float)SCENE_X;
        const float y = (m.m[4] * v.x + m.m[5] * v.y + m.m[6] * v.z + m.m[7]) / w - (float)SCENE_Y;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    box_rect r;
    r.x0 = std::max(0, (int)floorf(x0));
    r.y0 = std::max(0, (int)floorf(y0));
    r.x1 = std::min((int)SCENE_W - 1, (int)ceilf(x1));
    r.y1 = std::min((int)SCENE_H - 1, (int)ceilf(y1));
    return r;
}

// Pixels of the box that are not the bars under it.
int scene_pixels(const std::vector<uint32_t> &box, uint32_t n)
{
    int count = 0;
    for (uint32_t y = 0; y < SCENE_H; y++)
        for (uint32_t x = 0; x < SCENE_W; x++)
            count += box[y * SCENE_W + x] != display_pixel(n, SCENE_X + x, SCENE_Y + y);
    return count;
}

} // namespace

TEST(StandinScene, FramesMatchGlWithinTolerance)
{
    gl_scene gl;
    std::string gl_why;
    ASSERT_TRUE(gl_scene_start(&gl, &gl_why)) << gl_why;

    const std::string tmp = temp_dir_make("scene");
    ASSERT_FALSE(tmp.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.c_str()), 0);  // the dummy driver saves its frames in the working folder
    const std::vector<std::string> env = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=display", "MARLUNE_VULKAN_BACKEND=0",
        "-MARLUNE_SCENARIO", "STANDIN_FRAMES=" + std::to_string(FRAMES), "-MARLUNE_FRAMES", "RECOMP_WINDOW_SCALE=1",
        "RECOMP_PRESENT_VSYNC=0", "-RECOMP_HEADLESS", "-RECOMP_FB_WINDOW", "-RECOMP_FB_SIZE", "-MARLUNE_GAME_DIR",
        "-STANDIN_GAME_DIR", "-RECOMP_VBLANK", "-RECOMP_FULLSCREEN", "-RECOMP_CLIP_NEAR_Z", "-RECOMP_RASTER_THREADS",
        "SDL_VIDEODRIVER=dummy", "SDL_VIDEO_DUMMY_SAVE_FRAMES=1"};
    std::string out, err;
    const int status = program_run_all({k_program, k_game}, env, &out, &err, 60000);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out << err;
    EXPECT_NE((out + err).find("standin: display ok"), std::string::npos) << out << err;

    const std::vector<std::string> files = screen_image_files(tmp, "SDL_window");
    std::map<uint32_t, std::vector<uint32_t>> refs;  // GL's box per frame number
    std::map<uint32_t, std::vector<uint32_t>> ours;  // our box per frame number (the last saved)
    std::map<uint32_t, std::string> shown;           // its file
    int compared = 0, matched = 0, unreadable = 0, crossing_matched = 0, spills = 0, panels_matched[2] = {0, 0};
    long first_readable = -1;     // the dummy driver's number of the first picture with a frame number
    std::vector<std::pair<long, std::string>> unreadable_files;
    std::string panel_report[2];
    std::string worst, spill;
    int worst_big = -1;
    for (const std::string &f : files) {
        screen_image img;
        std::string why;
        if (!screen_image_load_frame(f, DISPLAY_W, DISPLAY_H, &img, &why)) {
            ADD_FAILURE() << f << ": " << why;
            continue;
        }
        const int number = frame_number(img);
        const long saved = saved_index(f);
        if (number < 0) {
            // Only the window's first pictures, before the display mode (how
            // many depends on the machine's load): none after a readable one.
            unreadable++;
            unreadable_files.emplace_back(saved, f);
            continue;
        }
        if (first_readable < 0 || saved < first_readable)
            first_readable = saved;
        const uint32_t n = (uint32_t)number;
        if (n == 0)
            continue;  // until the first flip the window reads the framebuffer while the GPU draws frame 0
        // The ring of pixels around the box is the display's own picture: the scene stays inside.
        for (int x = (int)SCENE_X - 1; x <= (int)(SCENE_X + SCENE_W); x++)
            for (int y = (int)SCENE_Y - 1; y <= (int)(SCENE_Y + SCENE_H); y++) {
                const bool ring = x < (int)SCENE_X || x == (int)(SCENE_X + SCENE_W) || y < (int)SCENE_Y ||
                                  y == (int)(SCENE_Y + SCENE_H);
                if (ring && img.at(x, y) != display_pixel(n, (uint32_t)x, (uint32_t)y)) {
                    spills++;
                    spill = f + ": (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + screen_rgb_text(img.at(x, y));
                }
            }
        std::vector<uint32_t> box((size_t)SCENE_W * SCENE_H);
        for (uint32_t y = 0; y < SCENE_H; y++)
            for (uint32_t x = 0; x < SCENE_W; x++)
                box[y * SCENE_W + x] = img.at((int)(SCENE_X + x), (int)(SCENE_Y + y));
        ours[n] = box;  // the last picture of each frame: the window may show a frame before its scene is drawn
        shown[n] = f;
    }
    for (const auto &frame : ours) {
        const uint32_t n = frame.first;
        refs[n] = gl_scene_draw(&gl, n);
        const box_diff d = compare_box(frame.second, refs[n]);
        // Each panel on its own: the rendered texture and the combiner program.
        for (uint32_t p = 0; p < 2; p++) {
            const box_rect r = panel_rect(p, n);
            const box_diff pd = compare_box(frame.second, refs[n], r);
            const bool panel_ok = pd.big <= PANEL_BIG_SHARE * r.area() && pd.small <= PANEL_SMALL_SHARE * r.area();
            const bool shown_here = frame.second[(size_t)((r.y0 + r.y1) / 2) * SCENE_W + (size_t)((r.x0 + r.x1) / 2)] !=
                                    display_pixel(n, SCENE_X + (uint32_t)(r.x0 + r.x1) / 2, SCENE_Y + (uint32_t)(r.y0 + r.y1) / 2);
            panels_matched[p] += panel_ok && shown_here;
            if (!panel_ok || !shown_here)
                panel_report[p] += "frame " + std::to_string(n) + ": " + (shown_here ? "" : "not drawn; ") +
                                   std::to_string(pd.big) + " pixels beyond " + std::to_string(BIG_DIFF) + ", " +
                                   std::to_string(pd.small) + " beyond " + std::to_string(SMALL_DIFF) + " of " +
                                   std::to_string(r.area()) + " around (" + std::to_string(r.x0) + ", " +
                                   std::to_string(r.y0) + ")-(" + std::to_string(r.x1) + ", " + std::to_string(r.y1) +
                                   ") of the box\n";
        }
        compared++;
        const int total = (int)(SCENE_W * SCENE_H);
        const bool ok = d.big <= BIG_SHARE * total && d.small <= SMALL_SHARE * total;
        matched += ok;
        crossing_matched += ok && scene_torus_crosses_near(n);
        if (d.big > worst_big) {
            worst_big = d.big;
            worst = shown[n] + " (frame " + std::to_string(n) + "): " + std::to_string(d.big) + " pixels beyond " +
                    std::to_string(BIG_DIFF) + ", " + std::to_string(d.small) + " beyond " + std::to_string(SMALL_DIFF) +
                    " of " + std::to_string(total) + "; the scene covers " + std::to_string(scene_pixels(refs[n], n));
        }
    }
    gl_scene_stop(&gl);
    temp_dir_remove(tmp);

    ASSERT_GE(compared, 20) << files.size() << " pictures saved, " << unreadable << " unreadable";
    // Until the first flip the window shows the guest's framebuffer as it is
    // (frame 1's cells before its scene, under load for many pictures); every
    // frame's last picture is the flip's, and nearly all must match.
    EXPECT_GE(matched * 10, compared * 9) << matched << " of " << compared << " frames match; worst " << worst;
    for (uint32_t p = 0; p < 2; p++)
        EXPECT_GE(panels_matched[p] * 10, compared * 9)
            << "panel " << p << (p == 0 ? " (the rendered texture)" : " (the A8R8G8B8 texture)") << ": "
            << panels_matched[p] << " of " << compared << " frames match\n"
            << panel_report[p];
    std::string late_unreadable;  // pictures without a frame number saved after one with it
    for (const auto &[saved, f] : unreadable_files)
        if (saved < 0 || saved > first_readable)
            late_unreadable += f + " ";
    EXPECT_EQ(late_unreadable, "") << unreadable << " unreadable pictures";
    EXPECT_EQ(spills, 0) << spill;
    // The torus swung through the near plane in some of them and was clipped as GL clips it.
    EXPECT_GE(crossing_matched, 3) << "frames where the near plane cuts the torus that match GL";
    // The scene is there and moves.
    int moved = 0, present = 0;
    const std::vector<uint32_t> *last = nullptr;
    for (const auto &frame : ours) {
        present += scene_pixels(frame.second, frame.first) > (int)(SCENE_W * SCENE_H / 25);
        if (last) {
            int differ = 0;
            for (size_t i = 0; i < last->size(); i++)
                differ += (*last)[i] != frame.second[i];
            moved += differ > 500;
        }
        last = &frame.second;
    }
    EXPECT_GE(present * 10, (int)ours.size() * 9) << present << " of " << ours.size() << " frames show the scene";
    EXPECT_GE(moved * 10, (int)(ours.size() - 1) * 9) << moved << " of " << ours.size() << " frames moved";
}
