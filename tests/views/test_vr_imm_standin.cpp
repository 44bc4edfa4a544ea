// The stand-in run with the desktop head on (IMMERSIVE_TEST=0,0,90,0, eyes
// of 256 x 256) on lavapipe with validation and synchronization validation:
// - the captured side-by-side eye picture shows the stand-in's torus in both
//   halves where the head's eye matrices put it: its centre (from the
//   scene's own model-view of that frame) seen from eyes 32 mm either side
//   of the head with a 90-degree field of view, so the two halves differ by
//   the eye offset's disparity (eye width x 0.032 m / distance);
// - the HUD layer is captured beside it; the window's frames are the eye
//   picture, both taken from the frame mailbox (its line for each captured
//   frame; the last 8 frames compared); the run ends cleanly with no
//   validation message;
// - under a virtual X server the window shows the side-by-side picture
//   (screenshot), with the torus in both halves.
// - the gun ray's shot probe: a gun at the left eye aimed at the torus meets
//   it where the ray meets the torus of that frame (the scene's own
//   model-view, intersected here with the smooth torus), and the frame record
//   hands the distance to the aim path; a gun aimed at empty space meets
//   nothing (0).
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
const uint32_t CAPTURED = 8;  // the frames up to FRAME that are captured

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

// The distance along the ray (origin o, unit direction d, game units) to the
// smooth torus of frame n (ring 0.26, tube 0.1) in game space; 0 when the
// ray misses it within 10 units.
double torus_hit(uint32_t n, const double o[3], const double d[3])
{
    const scene_mat m = scene_torus_mv(n);
    auto inside = [&](double t) {
        double q[3], l[3];
        for (int i = 0; i < 3; ++i)
            q[i] = o[i] + t * d[i] - m.m[4 * i + 3];
        for (int i = 0; i < 3; ++i)  // the transposed rotation: game to torus space
            l[i] = m.m[i] * q[0] + m.m[4 + i] * q[1] + m.m[8 + i] * q[2];
        const double ring = std::hypot(l[0], l[1]) - 0.26;
        return ring * ring + l[2] * l[2] < 0.01;
    };
    for (double t = 0; t < 10; t += 0.002) {
        if (!inside(t))
            continue;
        double a = t - 0.002, b = t;
        for (int k = 0; k < 40; ++k)
            (inside((a + b) / 2) ? b : a) = (a + b) / 2;
        return b;
    }
    return 0;
}

struct shot_run {
    std::string log;
    std::vector<std::pair<uint32_t, double>> probes;  // probe frame, distance
    std::vector<std::string> gun_lines;
};

// The stand-in with the head at metres as game units and a gun at the left
// eye pointing at yaw and pitch (degrees), the probe's lines on.
void run_shot(double yaw, double pitch, uint32_t frames, shot_run *run)
{
    const std::string tmp = temp_dir_make("stereo-shot");
    ASSERT_FALSE(tmp.empty());
    std::vector<std::string> env = stereo_env(tmp);
    char gun[96];
    snprintf(gun, sizeof gun, "MARLUNE_GUN_TEST=-0.032,0,0,%.4f,%.4f", yaw, pitch);
    const std::vector<std::string> more = {"RECOMP_HEADLESS=1", "STANDIN_FRAMES=" + std::to_string(frames),
                                           "MARLUNE_IMM_UNITS=1", gun, "MARLUNE_VULKAN_SHOT_LOG=1",
                                           "-MARLUNE_VULKAN_SHOT_BOTH", "-MARLUNE_VULKAN_SHOT_HOLD"};
    env.insert(env.end(), more.begin(), more.end());
    std::string out, err;
    const int status = program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err,
                                       180000);
    temp_dir_remove(tmp);
    run->log = out + err;
    ASSERT_EQ(status, 0) << run->log;
    EXPECT_EQ(run->log.find("[Vulkan validation]"), std::string::npos) << run->log;
    EXPECT_NE(run->log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << run->log;
    std::istringstream lines(run->log);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long frame = 0;
        char verdict[32] = "";
        double distance = -2;
        const size_t arrow = line.find("-> ");
        if (line.rfind("[immersive shot] frame ", 0) == 0 && arrow != std::string::npos &&
            sscanf(line.c_str(), "[immersive shot] frame %llu", &frame) == 1 &&
            sscanf(line.c_str() + arrow, "-> %31[a-z ] %lf", verdict, &distance) == 2)
            run->probes.push_back({(uint32_t)frame, distance});
        if (line.rfind("[gun test]", 0) == 0)
            run->gun_lines.push_back(line);
    }
}

// The captures of frames first..first+count-1 in tmp, read by Pillow: each
// stereo frame's eye capture (from the mailbox's buffer) is the picture the
// window got, and the mailbox said so once for that frame with the eye size;
// a frame without an eye capture is the guest's own (640 x 480, no line).
// Counts the stereo and the guest frames.
void check_mailbox_frames(const std::string &tmp, uint32_t first, uint32_t count, const std::string &log,
                          uint32_t *stereo, uint32_t *flat)
{
    *stereo = *flat = 0;
    const std::string script = tmp + "/digest.py";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("import sys, os, hashlib\nfrom PIL import Image\n"
          "def d(p):\n"
          "  if not os.path.exists(p): return '-'\n"
          "  im=Image.open(p).convert('RGB'); return '%dx%d:%s'%(im.size[0],im.size[1],"
          "hashlib.sha1(im.tobytes()).hexdigest())\n"
          "for n in range(int(sys.argv[2]),int(sys.argv[3])):\n"
          "  print(n, d('%s/frame-%06d.ppm'%(sys.argv[1],n)), d('%s/eyes-%06d.ppm'%(sys.argv[1],n)))\n",
          f);
    fclose(f);
    std::string said, why;
    ASSERT_EQ(program_run_all({"/usr/bin/python3", script, tmp, std::to_string(first), std::to_string(first + count)},
                              {}, &said, &why, 60000),
              0)
        << why;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        unsigned n = 0;
        char frame[128] = "", eyes[128] = "";
        ASSERT_EQ(sscanf(line.c_str(), "%u %127s %127s", &n, frame, eyes), 3) << said;
        const std::string mark = "[Vulkan] immersive test frame " + std::to_string(n) + ": eyes 256x256, HUD ";
        const size_t at = log.find(mark);
        EXPECT_NE(std::string(frame), "-") << "frame " << n << " was not captured";
        if (std::string(eyes) == "-") {
            ++*flat;
            EXPECT_EQ(std::string(frame).substr(0, 8), "640x480:") << line;
            EXPECT_EQ(at, std::string::npos) << line;
            continue;
        }
        ++*stereo;
        EXPECT_EQ(std::string(eyes).substr(0, 8), "512x256:") << line;
        EXPECT_EQ(std::string(frame), std::string(eyes)) << "the window shows the mailbox's eye picture";
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(mark, at + 1), std::string::npos) << "one line per frame";
        }
    }
}

} // namespace

// A gun at the left eye aimed at the torus: every probe whose frame shows the
// torus whole meets it at the ray's distance to that frame's torus (the mesh
// lies within 0.03 of the smooth one), or meets nothing when the ray misses
// it; the frame record hands a probe's distance to the aim path.
TEST(StandinStereo, ShotProbeMeetsTheTorusAlongTheGunRay)
{
    const double yaw = -6.8915, pitch = -0.8819;  // at the torus of frame 25
    shot_run run;
    run_shot(yaw, pitch, 28, &run);
    if (HasFatalFailure())
        return;
    const double y = yaw * M_PI / 180, p = pitch * M_PI / 180;
    const double o[3] = {-0.032, 0, 0}, d[3] = {-sin(y) * cos(p), sin(p), -cos(y) * cos(p)};
    int compared = 0, met = 0;
    for (const auto &[frame, distance] : run.probes) {
        if (scene_torus_crosses_near(frame))
            continue;  // the camera's near plane cuts the torus's front away
        const double want = torus_hit(frame, o, d);
        compared++;
        if (want > 0) {
            met++;
            EXPECT_NEAR(distance, want, 0.03) << "probe of frame " << frame;
        } else {
            EXPECT_EQ(distance, 0.0) << "probe of frame " << frame;
        }
    }
    EXPECT_GE(met, 12) << run.log;
    EXPECT_GE(compared, 12);
    // The aim path's line shows a distance one of the probes measured.
    bool handed = false;
    for (const std::string &line : run.gun_lines) {
        const size_t at = line.find(", met at ");
        double h = 0;
        if (at == std::string::npos || sscanf(line.c_str() + at, ", met at %lf", &h) != 1)
            continue;
        for (const auto &probe : run.probes)
            handed |= probe.second > 0 && std::fabs(probe.second - h) < 0.0006;
    }
    EXPECT_TRUE(handed) << "no aim line with a probe's distance\n" << run.log;
}

// A gun aimed up and to the right, where the scene has nothing: the probes run
// and meet nothing, and the aim path's lines say so.
TEST(StandinStereo, ShotProbeInEmptySpaceMeetsNothing)
{
    shot_run run;
    run_shot(-30.0, 25.0, 14, &run);
    if (HasFatalFailure())
        return;
    EXPECT_GE(run.probes.size(), 6u) << run.log;
    for (const auto &[frame, distance] : run.probes)
        EXPECT_EQ(distance, 0.0) << "probe of frame " << frame;
    ASSERT_FALSE(run.gun_lines.empty()) << run.log;
    for (const std::string &line : run.gun_lines)
        EXPECT_NE(line.find(", nothing met 0.000 "), std::string::npos) << line;
}

TEST(StandinStereo, EyesSeeTheTorusApartByTheEyeOffset)
{
    const std::string tmp = temp_dir_make("stereo");
    ASSERT_FALSE(tmp.empty());
    std::vector<std::string> env = stereo_env(tmp);
    const std::vector<std::string> more = {"RECOMP_HEADLESS=1", "STANDIN_FRAMES=" + std::to_string(FRAME + 1),
                                           "MARLUNE_VULKAN_DUMP_DIR=" + tmp, "MARLUNE_VULKAN_DUMP_FIRST=" +
                                           std::to_string(FRAME - CAPTURED + 1), "MARLUNE_VULKAN_DUMP_COUNT=" +
                                           std::to_string(CAPTURED)};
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
    // The last frames, all stereo by now, came through the mailbox.
    uint32_t stereo = 0, flat = 0;
    check_mailbox_frames(tmp, FRAME - CAPTURED + 1, CAPTURED, log, &stereo, &flat);
    EXPECT_EQ(stereo, CAPTURED);
    EXPECT_EQ(flat, 0u);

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
