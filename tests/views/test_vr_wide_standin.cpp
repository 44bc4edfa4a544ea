// The stand-in's display scenario drawn by the Vulkan back end (lavapipe,
// validation on) at 4:3 and at 16:9. At 16:9 the presenter's capture is the
// surface's wide copy, 854 wide: the bars, the counter cells and the 3D scene
// sit in the middle 4:3 part exactly as in the 4:3 frame, and the turning
// quad over the band, a 2D element in the bottom-right region, keeps the
// right edge's distance instead (214 columns further right than its place in
// the middle part). Pillow reads the captures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin/standin_display.h"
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

TEST(VrWideStandin, SixteenNineDrawsTheSceneWideWithTheQuadAtItsAnchor)
{
    run narrow_run, wide_run;
    run_start(&narrow_run, "4:3");
    run_start(&wide_run, "16:9");
    const picture narrow = run_finish(&narrow_run);
    const picture wide = run_finish(&wide_run);
    const std::string &narrow_log = narrow_run.log, &wide_log = wide_run.log;
    ASSERT_EQ(narrow.w, 640);
    ASSERT_EQ(narrow.h, 480);
    ASSERT_EQ(wide.w, 854) << wide_log;
    ASSERT_EQ(wide.h, 480);
    EXPECT_NE(wide_log.find("[Vulkan] validation messages: 0"), std::string::npos) << wide_log;
    EXPECT_NE(narrow_log.find("[Vulkan] validation messages: 0"), std::string::npos) << narrow_log;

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

    // The side areas stay black elsewhere.
    long lit = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 854; x++) {
            if (x >= off && x < off + 640)
                continue;
            if (x >= off && in_quad_box(x - shift, y))
                continue;
            lit += !near(wide.at(x, y), black, 2);
        }
    EXPECT_EQ(lit, 0);
}

} // namespace
