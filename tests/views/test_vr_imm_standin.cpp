// The stand-in run with the desktop head on (IMMERSIVE_TEST=0,0,90,0, eyes
// of 256 x 256) on lavapipe with validation and synchronization validation:
// - the captured side-by-side eye picture shows the stand-in's torus in both
//   halves where the head's eye matrices put it: its centre (from the
//   scene's own model-view of that frame) seen from eyes 32 mm either side
//   of the head with a 90-degree field of view, so the two halves differ by
//   the eye offset's disparity (eye width x 0.032 m / distance);
// - the HUD layer is captured beside it; the window's frames are the eye
//   picture; the run ends cleanly with no validation message;
// - under a virtual X server the window shows the side-by-side picture
//   (screenshot), with the torus in both halves.
// The pictures are decoded by Pillow (/usr/bin/python3), not by our code.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "standin/standin_scene.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"
#include "support/xvfb.h"

namespace {

const int EYE = 256;
const float UNITS = 7.5f;  // game units per metre (IMM_UNITS)
const uint32_t FRAME = 45;  // the torus at its farthest: its distance barely changes around it

std::vector<std::string> stereo_env(const std::string &tmp)
{
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=display", "-MARLUNE_SCENARIO",
        "-MARLUNE_FRAMES", "MARLUNE_VULKAN_BACKEND=1", "MARLUNE_IMMERSIVE_TEST=0,0,90,0",
        "MARLUNE_IMMERSIVE_TEST_SIZE=256x256", "MARLUNE_IMM_UNITS=7.5", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR",
        "-RECOMP_VBLANK", "-MARLUNE_GUN_TEST", "-MARLUNE_VULKAN_IMMERSIVE_SCALE", "-MARLUNE_VULKAN_IMMERSIVE_ZOOM"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Pillow's reading of a picture: "width height" and, per eye half, the
// count and centroid of the lit pixels (any channel above 24; pale: every
// channel above 100, which of the stand-in's objects only the lit torus is)
// inside the window [x0, x1) x [y0, y1) of that half (half-local coordinates).
struct halves {
    int width = 0, height = 0;
    double count[2] = {0, 0}, x[2] = {0, 0}, y[2] = {0, 0};
};

bool measure(const std::string &path, int left, int top, int w, const int x0[2], int y0, const int x1[2], int y1,
             halves *out, std::string *why, bool pale = false)
{
    std::ostringstream py;
    py << "from PIL import Image\n"
       << "im=Image.open('" << path << "').convert('RGB')\n"
       << "px=im.load()\n"
       << "print(im.size[0],im.size[1])\n"
       << "for e in (0,1):\n"
       << "  n=sx=sy=0\n"
       << "  for y in range(" << y0 << "," << y1 << "):\n"
       << "    for x in range((" << x0[0] << "," << x0[1] << ")[e],(" << x1[0] << "," << x1[1] << ")[e]):\n"
       << "      p=px[" << left << "+e*" << w << "//2+x," << top << "+y]\n"
       << "      if " << (pale ? "min(p)>100" : "max(p)>24") << ": n+=1; sx+=x; sy+=y\n"
       << "  print(n, sx/max(n,1), sy/max(n,1))\n";
    const std::string script = path + ".py";
    FILE *f = fopen(script.c_str(), "w");
    if (!f)
        return *why = "cannot write " + script, false;
    fputs(py.str().c_str(), f);
    fclose(f);
    std::string o, e;
    const int status = program_run_all({"/usr/bin/python3", script}, {}, &o, &e, 60000);
    if (status != 0)
        return *why = "Pillow: " + e, false;
    std::istringstream in(o);
    in >> out->width >> out->height;
    for (int k = 0; k < 2; ++k)
        in >> out->count[k] >> out->x[k] >> out->y[k];
    if (!in)
        return *why = "Pillow said: " + o, false;
    return true;
}

// Where the head's eyes see the torus centre in frame n: (x, y) in pixels
// of one eye (256 x 256), for the left (0) and right (1) eye.
void predicted(uint32_t n, double x[2], double *y)
{
    const scene_mat mv = scene_torus_mv(n);
    const double X = mv.m[3] / UNITS, Y = mv.m[7] / UNITS, D = -mv.m[11] / UNITS;
    for (int e = 0; e < 2; ++e) {
        const double side = e == 0 ? -0.032 : 0.032;
        x[e] = EYE / 2.0 * (1.0 + (X - side) / D);
    }
    *y = EYE / 2.0 * (1.0 - Y / D);
}

} // namespace

TEST(StandinStereo, EyesSeeTheTorusApartByTheEyeOffset)
{
    const std::string tmp = temp_dir_make("stereo");
    ASSERT_FALSE(tmp.empty());
    std::vector<std::string> env = stereo_env(tmp);
    const std::vector<std::string> more = {"RECOMP_HEADLESS=1", "STANDIN_FRAMES=" + std::to_string(FRAME + 1),
                                           "MARLUNE_VULKAN_DUMP_DIR=" + tmp, "MARLUNE_VULKAN_DUMP_FIRST=" +
                                           std::to_string(FRAME), "MARLUNE_VULKAN_DUMP_COUNT=1"};
    env.insert(env.end(), more.begin(), more.end());
    std::string out, err;
    const int status = program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err,
                                       180000);
    const std::string log = out + err;
    ASSERT_EQ(status, 0) << log;
    EXPECT_NE(log.find("standin: display ok"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vulkan] immersive test view: each eye 256x256"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vulkan] immersive view: each eye 256x256"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Vulkan validation]"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << log;

    char name[64];
    snprintf(name, sizeof name, "/eyes-%06u.ppm", FRAME);
    double want_x[2], want_y;
    predicted(FRAME, want_x, &want_y);
    // Windows of 40 pixels around each prediction hold the whole torus (about 22 across).
    int x0[2], x1[2];
    for (int e = 0; e < 2; ++e) {
        x0[e] = (int)want_x[e] - 20;
        x1[e] = (int)want_x[e] + 20;
    }
    halves eyes;
    std::string why;
    ASSERT_TRUE(measure(tmp + name, 0, 0, 2 * EYE, x0, (int)want_y - 18, x1, (int)want_y + 18, &eyes, &why))
        << why << "\n" << log;
    EXPECT_EQ(eyes.width, 2 * EYE);
    EXPECT_EQ(eyes.height, EYE);
    for (int e = 0; e < 2; ++e) {
        EXPECT_GT(eyes.count[e], 100) << "eye " << e << ": no torus";
        EXPECT_NEAR(eyes.x[e], want_x[e], 1.5) << "eye " << e;
        EXPECT_NEAR(eyes.y[e], want_y, 1.5) << "eye " << e;
    }
    const double disparity = eyes.x[0] - eyes.x[1], expected = want_x[0] - want_x[1];
    EXPECT_GT(expected, 10.0);
    EXPECT_NEAR(disparity, expected, 1.0) << "the eyes differ by the eye offset";

    // The window's frame is the eye picture.
    snprintf(name, sizeof name, "/frame-%06u.ppm", FRAME);
    halves shown;
    ASSERT_TRUE(measure(tmp + name, 0, 0, 2 * EYE, x0, (int)want_y - 18, x1, (int)want_y + 18, &shown, &why))
        << why;
    EXPECT_EQ(shown.width, 2 * EYE);
    EXPECT_DOUBLE_EQ(shown.x[0] - shown.x[1], disparity);
    // The scene's raw draws are 3D (its camera puts w at 1..20, above the
    // profile's 2D bound, the cube's vertex program included), so the HUD
    // layer holds at most what the classification gives the odd 2D draw; when
    // it is captured, it has the guest surface's size.
    snprintf(name, sizeof name, "/hud-%06u.ppm", FRAME);
    if (std::filesystem::exists(tmp + name)) {
        const int whole[2] = {0, 0}, wide[2] = {320, 320};  // the two halves of the HUD
        halves hud;
        ASSERT_TRUE(measure(tmp + name, 0, 0, 640, whole, 0, wide, 480, &hud, &why)) << why;
        EXPECT_EQ(hud.width, 640);
        EXPECT_EQ(hud.height, 480);
    }
    temp_dir_remove(tmp);
}

// The program in a window under a virtual X server: the screen shows the
// side-by-side picture (512 x 256), the torus in both halves apart by the
// eye offset's disparity (give or take the torus's motion between frames).
TEST(StandinStereo, WindowShowsTheSideBySidePicture)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1024x768x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    ASSERT_TRUE(program_on_path("xwd")) << "xwd (x11-apps) is not installed";
    const std::string tmp = temp_dir_make("stereo-window");
    ASSERT_FALSE(tmp.empty());
    std::vector<std::string> env = stereo_env(tmp);
    const std::vector<std::string> more = {"-STANDIN_FRAMES", "RECOMP_WINDOW_SCALE=1", "RECOMP_PRESENT_VSYNC=0",
                                           "-RECOMP_HEADLESS", "-RECOMP_FB_WINDOW", "-RECOMP_FB_SIZE",
                                           "-RECOMP_FULLSCREEN", "-SDL_VIDEODRIVER", "-WAYLAND_DISPLAY",
                                           "DISPLAY=" + server.name};
    env.insert(env.end(), more.begin(), more.end());
    program_run run;
    ASSERT_TRUE(program_start(&run, {MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env));
    // The window takes the picture's shape with the first stereo frame.
    const bool shown = program_wait_text(&run, "[FBWIN] picture 512x256", 180000);
    halves h;
    bool measured = false;
    for (int shot = 0; shown && shot < 8 && !measured; shot++) {
        usleep(300 * 1000);
        const std::string path = tmp + "/shot.xwd";
        const char *const argv[] = {"xwd", "-root", "-silent", "-display", server.name.c_str(), "-out", path.c_str(),
                                    nullptr};
        if (program_run_quiet(argv, 20000) != 0) {
            why = "xwd failed";
            continue;
        }
        screen_image img;
        if (!screen_image_load_xwd(path, &img, &why))
            continue;
        // The window's picture: the whole window at the picture's 2:1 shape.
        int left = 0, top = 0, ww = 0, wh = 0;
        if (!xvfb_window_box(server.name, "Marlune Target Range", &left, &top, &ww, &wh) || ww != 2 * wh) {
            why = "no window of the picture's shape: " + std::to_string(ww) + "x" + std::to_string(wh);
            continue;
        }
        // The screenshot scaled to the picture's size (Pillow), then measured.
        // The torus's pale pixels anywhere in each eye.
        const int x0[2] = {0, 0}, x1[2] = {EYE, EYE};
        const std::string dump = tmp + "/shot.ppm";
        FILE *f = fopen(dump.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fprintf(f, "P6\n%d %d\n255\n", img.w, img.h);
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++) {
                const uint32_t p = img.at(x, y);
                const unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
                fwrite(rgb, 1, 3, f);
            }
        fclose(f);
        const std::string picture = tmp + "/picture.ppm";
        const std::string crop = "from PIL import Image\nImage.open('" + dump + "').crop((" + std::to_string(left) +
                                 "," + std::to_string(top) + "," + std::to_string(left + ww) + "," +
                                 std::to_string(top + wh) + ")).resize((512,256)).save('" + picture + "')\n";
        std::string o, e;
        if (program_run_all({"/usr/bin/python3", "-c", crop}, {}, &o, &e, 60000) != 0) {
            why = "Pillow: " + e;
            continue;
        }
        measured = measure(picture, 0, 0, 2 * EYE, x0, 0, x1, EYE, &h, &why, true);
    }
    kill(run.pid, SIGTERM);
    program_finish(&run, 20000);
    xvfb_stop(&server);
    temp_dir_remove(tmp);
    const std::string log = run.out + run.err;
    ASSERT_TRUE(measured) << why << "\n" << log;
    EXPECT_NE(log.find("[Vulkan] immersive view: each eye 256x256"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Vulkan validation]"), std::string::npos) << log;
    for (int e = 0; e < 2; ++e)
        EXPECT_GT(h.count[e], 30) << "eye " << e << ": no torus on the screen";
    EXPECT_NEAR(h.y[0], h.y[1], 2.0) << "both eyes see the torus at one height";
    // The torus swings between 1.1 and 4.3 units away: 14 to 56 pixels apart.
    EXPECT_GT(h.x[0] - h.x[1], 10.0);
    EXPECT_LT(h.x[0] - h.x[1], 60.0);
}
