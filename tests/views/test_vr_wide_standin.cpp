// The stand-in's display scenario drawn by the Vulkan back end (lavapipe,
// validation on) at 4:3 and at 16:9.
// At 16:9 the presenter's capture is the surface's wide copy, 854 wide:
// - the bars, the counter cells and the 3D scene sit in the middle 4:3 part
//   exactly as in the 4:3 frame, and the turning quad over the band, a 2D
//   element in the bottom-right region, keeps the right edge's distance
//   instead (214 columns further right than its place in the middle part);
// - the scene's camera sees more at the sides: the pillars standing beyond
//   the 4:3 picture's left and right edges (which the 4:3 frame cannot show)
//   fill their places in both side areas in their own colours, which neither
//   side bars nor a stretched 4:3 picture would give.
// Pillow reads the captures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin/standin_display.h"
#include "standin/standin_scene.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"

namespace {

struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

// A run of 4 frames of the display scenario at an aspect; the capture is frame 3.
struct run {
    std::string dir, log;
    program_run program = {};
    bool started = false;
};

void run_start(run *r, const char *aspect)
{
    r->dir = temp_dir_make("vrwide");
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + r->dir + "/appdata", "MARLUNE_CONFIG_DIR=" + r->dir,
        "STANDIN_SCENARIO=display", "STANDIN_FRAMES=4", "-MARLUNE_SCENARIO", "-MARLUNE_FRAMES", "RECOMP_HEADLESS=1",
        "MARLUNE_VULKAN_BACKEND=1", "MARLUNE_VULKAN_DUMP_DIR=" + r->dir, "MARLUNE_VULKAN_DUMP_FIRST=3", "-STANDIN_FPS",
        "-STANDIN_SCALE", "-MARLUNE_ASPECT", std::string("STANDIN_ASPECT=") + aspect};
    env.insert(env.end(), more.begin(), more.end());
    const std::string command =
        "cd '" + r->dir + "' && exec '" MARLUNE_BINARY_DIR "/marlune-standin' '" STANDIN_GAME_DIR "'";
    r->started = program_start(&r->program, {"/bin/sh", "-c", command}, env);
    EXPECT_TRUE(r->started);
}

picture run_finish(run *r)
{
    picture p;
    if (!r->started)
        return p;
    const int status = program_finish(&r->program, 120000);
    r->log = r->program.out + r->program.err;
    EXPECT_EQ(status, 0) << r->log;
    const std::string script = "from PIL import Image; import sys; im = Image.open(sys.argv[1]).convert('RGB'); "
                               "sys.stdout.write('%d %d\\n' % im.size); sys.stdout.flush(); "
                               "sys.stdout.buffer.write(im.tobytes())";
    std::string out, err;
    if (program_run_all({"/usr/bin/python3", "-c", script, r->dir + "/frame-000003.ppm"}, {}, &out, &err) != 0) {
        ADD_FAILURE() << "Pillow cannot read the capture: " << err;
        temp_dir_remove(r->dir);
        return p;
    }
    const size_t nl = out.find('\n');
    if (nl == std::string::npos || sscanf(out.c_str(), "%d %d", &p.w, &p.h) != 2) {
        ADD_FAILURE() << "no capture size";
    } else {
        p.rgb.assign(out.begin() + (long)nl + 1, out.end());
        if (p.rgb.size() != (size_t)p.w * p.h * 3) {
            ADD_FAILURE() << "capture bytes " << p.rgb.size();
            p.w = p.h = 0;
        }
    }
    temp_dir_remove(r->dir);
    return p;
}

bool near(const uint8_t *a, const uint8_t *b, int tolerance)
{
    for (int c = 0; c < 3; c++)
        if (abs((int)a[c] - (int)b[c]) > tolerance)
            return false;
    return true;
}

// The runs, each made once for the cases of one program that need it (the
// first case that needs both starts them side by side).
class VrWideStandin : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        for (int i = 0; i < 2; i++) {
            delete s_picture[i];
            s_picture[i] = nullptr;
        }
    }
    // Makes the runs asked for (0 the 4:3 one, 1 the 16:9 one) that were not made yet.
    static void make(bool narrow, bool wide)
    {
        const bool want[2] = {narrow, wide};
        const char *aspect[2] = {"4:3", "16:9"};
        run runs[2];
        for (int i = 0; i < 2; i++)
            if (want[i] && !s_picture[i])
                run_start(&runs[i], aspect[i]);
        for (int i = 0; i < 2; i++)
            if (want[i] && !s_picture[i]) {
                s_picture[i] = new picture(run_finish(&runs[i]));
                s_log[i] = runs[i].log;
            }
    }
    // The 4:3 capture, checked.
    static void check_narrow(void)
    {
        make(true, false);
        ASSERT_EQ(s_picture[0]->w, 640) << s_log[0];
        ASSERT_EQ(s_picture[0]->h, 480);
        EXPECT_NE(s_log[0].find("[Vulkan] validation messages: 0"), std::string::npos) << s_log[0];
    }
    // The 16:9 capture, checked.
    static void check_wide(void)
    {
        make(false, true);
        ASSERT_EQ(s_picture[1]->w, 854) << s_log[1];
        ASSERT_EQ(s_picture[1]->h, 480);
        EXPECT_NE(s_log[1].find("[Vulkan] validation messages: 0"), std::string::npos) << s_log[1];
    }
    static picture *s_picture[2];
    static std::string s_log[2];
};
picture *VrWideStandin::s_picture[2];
std::string VrWideStandin::s_log[2];

// Pillar p's pixels on the wide copy: columns and rows whose centres lie
// inside it (shrunk by `in` pixels on every side; negative widens it).
struct pixel_box {
    int x0, x1, y0, y1;  // inclusive
    bool has(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};
pixel_box pillar_box(uint32_t p, float in)
{
    const float off = (854 - 640) / 2;
    float x0, x1, y0, y1;
    scene_pillar_window(p, &x0, &x1, &y0, &y1);
    return {(int)ceilf(x0 + off + in - 0.5f), (int)floorf(x1 + off - in - 0.5f), (int)ceilf(y0 + in - 0.5f),
            (int)floorf(y1 - in - 0.5f)};
}

TEST_F(VrWideStandin, SixteenNineDrawsTheSceneWideWithTheQuadAtItsAnchor)
{
    make(true, true);
    check_narrow();
    if (HasFatalFailure())
        return;
    check_wide();
    if (HasFatalFailure())
        return;
    const picture &narrow = *s_picture[0], &wide = *s_picture[1];
    const int off = (854 - 640) / 2, shift = 854 - 640;
    // The box the quad's turns stay in, one pixel of slack.
    const int qx0 = DISPLAY_QUAD_X - DISPLAY_QUAD_BOX - 1, qx1 = DISPLAY_QUAD_X + DISPLAY_QUAD_BOX + 1;
    const int qy0 = DISPLAY_QUAD_Y - DISPLAY_QUAD_BOX - 1, qy1 = DISPLAY_QUAD_Y + DISPLAY_QUAD_BOX + 1;
    const auto in_quad_box = [&](int x, int y) { return x >= qx0 && x <= qx1 && y >= qy0 && y <= qy1; };
    const uint8_t band[3] = {(DISPLAY_BAND >> 16) & 0xFF, (DISPLAY_BAND >> 8) & 0xFF, DISPLAY_BAND & 0xFF};
    const uint8_t black[3] = {0, 0, 0};

    // The middle part is the 4:3 frame, but for the quad's box, which shows the band.
    long differing = 0, middle = 0, box_not_band = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            if (in_quad_box(x, y)) {
                box_not_band += !near(wide.at(x + off, y), band, 2);
                continue;
            }
            middle++;
            differing += !near(wide.at(x + off, y), narrow.at(x, y), 3);
        }
    EXPECT_LE(differing, middle / 1000) << "of " << middle << " pixels of the middle part";
    EXPECT_EQ(box_not_band, 0) << "the quad left its 4:3 place";

    // The quad's pixels (where the 4:3 frame is not the band), right-anchored:
    // drawn over the side area, 214 columns further right. Nothing clears the
    // side areas' colour (the scenario's colour clears are partial), so the
    // earlier frames' turns of the quad stay there too.
    long quad = 0, found = 0;
    for (int y = qy0; y <= qy1; y++)
        for (int x = qx0; x <= qx1; x++) {
            const bool drawn = !near(narrow.at(x, y), band, 6);
            quad += drawn;
            found += drawn && !near(wide.at(x + shift, y), black, 6);
        }
    EXPECT_GT(quad, 200);
    EXPECT_GE(found, quad * 95 / 100) << "of the quad's " << quad << " pixels";

    // The side areas stay black elsewhere (but for the scene's pillars, the
    // case below).
    const auto in_pillar = [](int x, int y) {
        for (uint32_t p = 0; p < SCENE_PILLARS; p++)
            if (pillar_box(p, -1).has(x, y))
                return true;
        return false;
    };
    long lit = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 854; x++) {
            if (x >= off && x < off + 640)
                continue;
            if (x >= off && in_quad_box(x - shift, y))
                continue;
            if (in_pillar(x, y))
                continue;
            lit += !near(wide.at(x, y), black, 2);
        }
    EXPECT_EQ(lit, 0);
}

// The pillars beside the picture: wholly beyond the 4:3 picture's edges (the
// scene's own numbers put them there), drawn into the wide copy's side areas
// where the wider view shows them, in their colours: each pillar's pixels
// have its colour but where a near pillar stands in front of a far one.
TEST_F(VrWideStandin, SideAreasShowThePillarsBeyondTheFourThreeEdges)
{
    check_wide();
    if (HasFatalFailure())
        return;
    const picture &wide = *s_picture[1];
    const int off = (854 - 640) / 2;
    const auto rgb = [](uint32_t argb, uint8_t out[3]) {
        for (int c = 0; c < 3; c++)
            out[c] = (uint8_t)(argb >> (16 - 8 * c));
    };
    uint8_t near_rgb[3], far_rgb[3];
    rgb(SCENE_PILLAR_NEAR, near_rgb);
    rgb(SCENE_PILLAR_FAR, far_rgb);
    long side_pixels[2] = {0, 0};  // the left and right side areas' pillar pixels
    for (uint32_t p = 0; p < SCENE_PILLARS; p++) {
        float x0, x1, y0, y1;
        scene_pillar_window(p, &x0, &x1, &y0, &y1);
        const int side = x0 >= 640.0f ? 1 : 0;
        EXPECT_TRUE(x1 <= 0.0f || x0 >= 640.0f) << "pillar " << p << " reaches into the 4:3 picture";
        const pixel_box b = pillar_box(p, 1);
        ASSERT_LE(b.x0, b.x1);
        ASSERT_LE(b.y0, b.y1);
        EXPECT_TRUE(side ? b.x0 >= off + 640 : b.x1 < off) << "pillar " << p << " outside its side area";
        long pixels = 0, wrong = 0;
        for (int y = b.y0; y <= b.y1; y++)
            for (int x = b.x0; x <= b.x1; x++) {
                // A far pillar is hidden where a near one (2, 3) stands in front of it.
                bool covered = false;
                for (uint32_t q = p + 1; q < SCENE_PILLARS; q++)
                    covered |= pillar_box(q, -1).has(x, y);
                if (covered)
                    continue;
                pixels++;
                wrong += !near(wide.at(x, y), p >= 2 ? near_rgb : far_rgb, 3);
            }
        EXPECT_GT(pixels, 400) << "pillar " << p;
        EXPECT_EQ(wrong, 0) << "of pillar " << p << "'s " << pixels << " pixels";
        side_pixels[side] += pixels - wrong;
    }
    EXPECT_GT(side_pixels[0], 5000) << "the left side area";
    EXPECT_GT(side_pixels[1], 5000) << "the right side area";
}

} // namespace
