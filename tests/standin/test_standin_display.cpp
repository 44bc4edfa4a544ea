// The stand-in's "display" scenario through the whole program: the picture
// it draws into contiguous memory and names with AvSetDisplayMode reaches the
// window, frame after frame, under SDL's dummy video driver (which saves each
// presented frame as a BMP file) and on a real X server (Xvfb, read back with
// xwd). Each saved frame must show the colour bars and the block at the place
// that the frame number drawn beside it gives, and the quad the frame's push
// buffer draws through the GPU front end turned as that frame turns it.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "standin/standin_display.h"
#include "standin/standin_scene.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/xvfb.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;

std::vector<std::string> display_env(const std::string &tmp, const std::string &frames)
{
    return {"MARLUNE_LOG_CONSOLE=1",  "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=display",
            "-MARLUNE_SCENARIO",      "STANDIN_FRAMES=" + frames,        "-MARLUNE_FRAMES",
            "RECOMP_WINDOW_SCALE=1",  "RECOMP_PRESENT_VSYNC=0",          "-RECOMP_HEADLESS",
            "-RECOMP_FB_WINDOW",      "-RECOMP_FB_SIZE",                 "-MARLUNE_GAME_DIR",
            "-STANDIN_GAME_DIR",      "-RECOMP_VBLANK",                  "-RECOMP_FULLSCREEN"};
}

// The 3D scene draws over the bars inside its box (test_standin_scene.cpp checks it).
bool scene_box_holds(uint32_t x, uint32_t y)
{
    return x >= SCENE_X && x < SCENE_X + SCENE_W && y >= SCENE_Y && y < SCENE_Y + SCENE_H;
}

// What one picture at (ox, oy) of img shows: -1 when it is not the stand-in's
// picture, else the frame number, with *block_ok telling whether the block
// stands where that frame puts it.
int read_frame(const screen_image &img, int ox, int oy, bool *block_ok, std::string *why)
{
    *block_ok = false;
    if (ox < 0 || oy < 0 || ox + (int)DISPLAY_W > img.w || oy + (int)DISPLAY_H > img.h) {
        *why = "the picture does not fit the image";
        return -1;
    }
    for (uint32_t y = 4; y < DISPLAY_BARS_H; y += 53)
        for (uint32_t x = 5; x < DISPLAY_W; x += 17)
            if (!scene_box_holds(x, y) && img.at(ox + (int)x, oy + (int)y) != k_display_bars[x / DISPLAY_BAR_W]) {
                *why = "bar pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                       screen_rgb_text(img.at(ox + (int)x, oy + (int)y));
                return -1;
            }
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t c = img.at(ox + (int)(DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * i + 8), oy + (int)DISPLAY_CELL_Y + 8);
        if (c != DISPLAY_CELL_ON && c != DISPLAY_CELL_OFF) {
            *why = "cell " + std::to_string(i) + " is " + screen_rgb_text(c);
            return -1;
        }
        n = n << 1 | (c == DISPLAY_CELL_ON);
    }
    // The block's band, row by row at its middle and edges: exactly frame n's picture.
    bool ok = true;
    const uint32_t rows[] = {DISPLAY_BLOCK_Y, DISPLAY_BLOCK_Y + 24, DISPLAY_BLOCK_Y + DISPLAY_BLOCK_SIZE - 1};
    for (uint32_t y : rows)
        for (uint32_t x = 0; x < DISPLAY_W && ok; x++)
            ok = img.at(ox + (int)x, oy + (int)y) == display_pixel(n, x, y);
    *block_ok = ok;
    return (int)n;
}

bool near_colour(uint32_t a, uint32_t b)
{
    for (int s = 0; s < 24; s += 8)
        if (abs((int)(a >> s & 0xFF) - (int)(b >> s & 0xFF)) > 6)
            return false;
    return true;
}

// Whether frame n's GPU quad stands where that frame turns it: blended in the
// quad's colour at its centre and towards each corner, the band just outside
// each side's middle.
bool quad_ok(const screen_image &img, uint32_t n, std::string *why)
{
    const uint32_t inside = display_quad_over_band();
    const float qx = (float)DISPLAY_QUAD_X, qy = (float)DISPLAY_QUAD_Y;
    for (uint32_t k = 0; k < 4; k++) {
        float cx, cy, nx, ny;
        display_quad_corner(n, k, &cx, &cy);
        display_quad_corner(n, (k + 1) % 4, &nx, &ny);
        // Three quarters of the way to corner k; 17 pixels out through the middle of side k, k + 1.
        const float mx = (cx + nx) / 2 - qx, my = (cy + ny) / 2 - qy;
        const float out = 17.0f / (float)DISPLAY_QUAD_HALF;
        const struct {
            float x, y;
            uint32_t want;
        } probes[] = {{qx, qy, inside},
                      {qx + 0.75f * (cx - qx), qy + 0.75f * (cy - qy), inside},
                      {qx + out * mx, qy + out * my, DISPLAY_BAND}};
        for (const auto &p : probes) {
            const uint32_t c = img.at((int)floorf(p.x), (int)floorf(p.y));
            if (!near_colour(c, p.want)) {
                *why = "quad pixel (" + std::to_string((int)p.x) + ", " + std::to_string((int)p.y) + ") of frame " +
                       std::to_string(n) + " is " + screen_rgb_text(c) + ", not " + screen_rgb_text(p.want);
                return false;
            }
        }
    }
    return true;
}

} // namespace

TEST(StandinDisplay, PictureReachesTheWindowFrameByFrame)
{
    const std::string tmp = temp_dir_make("display");
    ASSERT_FALSE(tmp.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.c_str()), 0);  // the dummy driver saves its frames in the working folder
    std::vector<std::string> env = display_env(tmp, "90");
    env.push_back("SDL_VIDEODRIVER=dummy");
    env.push_back("SDL_VIDEO_DUMMY_SAVE_FRAMES=1");
    std::string out, err;
    const int status = program_run_all({k_program, k_game}, env, &out, &err, 50000);
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out << err;
    const std::string all = out + err;
    EXPECT_NE(all.find("[FBWIN] framebuffer window open (640x480, SDL software renderer, vsync off)"), std::string::npos)
        << all;
    EXPECT_NE(all.find("  [AV] SetDisplayMode mode=0x04010101 format=0x0000001E pitch=2560 fb=0x"), std::string::npos)
        << all;
    EXPECT_NE(all.find("standin: display: 90 frames"), std::string::npos) << all;
    EXPECT_NE(all.find("standin: display ok"), std::string::npos) << all;
    // Nothing failed, the audio processor included.
    EXPECT_EQ(0, text_count(all, "FAILED")) << all;

    const std::vector<std::string> files = screen_image_files(tmp, "SDL_window");
    int pictures = 0, consistent = 0, last = -1, backwards = 0, probe_quad = 0, probe_band = 0;
    std::set<int> numbers;
    // Whether each frame's last picture shows the quad: until the first flip the window shows
    // the guest's framebuffer as it is, frame 1 without its GPU drawing (many times under load).
    std::map<int, bool> quad_frames;
    std::string problem, quad_problem;
    for (const std::string &f : files) {
        screen_image img;
        std::string why;
        if (!screen_image_load_frame(f, DISPLAY_W, DISPLAY_H, &img, &why)) {
            ADD_FAILURE() << f << ": " << why;
            continue;
        }
        bool block_ok = false;
        const int n = read_frame(img, 0, 0, &block_ok, &why);
        if (n < 0) {
            problem = f + ": " + why;  // only the window's first frames, before the display mode, may differ
            continue;
        }
        pictures++;
        consistent += block_ok;
        quad_frames[n] = quad_ok(img, (uint32_t)n, &why);
        if (!quad_frames[n])
            quad_problem = f + ": " + why;
        // A pixel the turning quad covers in some frames and not in others.
        const uint32_t probe = img.at(DISPLAY_QUAD_X + 17, DISPLAY_QUAD_Y);
        probe_quad += near_colour(probe, display_quad_over_band());
        probe_band += probe == DISPLAY_BAND;
        numbers.insert(n);
        backwards += n < last;
        last = n;
    }
    temp_dir_remove(tmp);
    ASSERT_GE(files.size(), 10u);
    EXPECT_GE(pictures + 3, (int)files.size()) << problem;
    // A frame read while the guest draws the next may mix the two; nearly all must agree.
    EXPECT_GE(consistent * 10, pictures * 8) << consistent << " of " << pictures;
    // The triangles the push buffer draws over the picture, and their turning.
    int quads = 0;
    for (const auto &q : quad_frames)
        quads += q.second;
    EXPECT_GE(quads * 10, (int)quad_frames.size() * 8) << quads << " of " << quad_frames.size() << "; " << quad_problem;
    EXPECT_GT(probe_quad, 0) << quad_problem;
    EXPECT_GT(probe_band, 0) << quad_problem;
    EXPECT_GE(numbers.size(), 10u);  // the picture moved
    EXPECT_EQ(backwards, 0);
    EXPECT_LE(*numbers.rbegin(), 89);
}

TEST(StandinDisplay, RealWindowShowsThePicture)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1024x768x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    if (!program_on_path("xwd")) {
        xvfb_stop(&server);
        GTEST_SKIP() << "xwd (x11-apps) is not installed";
    }
    const std::string tmp = temp_dir_make("display-x11");
    std::vector<std::string> env = display_env(tmp, "0");  // until the window closes
    env.push_back("DISPLAY=" + server.name);
    env.push_back("-SDL_VIDEODRIVER");
    program_run run;
    ASSERT_TRUE(program_start(&run, {k_program, k_game}, env));
    const bool running = program_wait_text(&run, "standin: display runs until the window closes", 30000);
    std::string problem = running ? "" : "the scenario did not start";
    bool shown = false;
    std::set<int> numbers;
    for (int shot = 0; running && shot < 6 && numbers.size() < 2; shot++) {
        usleep(400 * 1000);
        const std::string path = tmp + "/shot" + std::to_string(shot) + ".xwd";
        const char *const argv[] = {"xwd", "-root", "-silent", "-display", server.name.c_str(), "-out", path.c_str(),
                                    nullptr};
        if (program_run_quiet(argv, 20000) != 0) {
            problem = "xwd failed";
            continue;
        }
        screen_image img;
        if (!screen_image_load_xwd(path, &img, &problem))
            continue;
        // The window's picture: find the first bar's colour and read the picture from its corner.
        screen_box box;
        if (!screen_image_find(img, k_display_bars[0], &box)) {
            problem = "the first bar's colour is not on the screen";
            continue;
        }
        bool block_ok = false;
        const int n = read_frame(img, box.x0, box.y0, &block_ok, &problem);
        if (n >= 0 && block_ok) {
            shown = true;
            numbers.insert(n);
        }
    }
    // The scenario runs until its window closes; the test ends it.
    kill(run.pid, SIGTERM);
    program_finish(&run, 20000);
    xvfb_stop(&server);
    temp_dir_remove(tmp);
    EXPECT_TRUE(shown) << problem << "\n" << run.out << run.err;
    EXPECT_GE(numbers.size(), 2u) << "the picture did not move between screenshots";
    EXPECT_NE((run.out + run.err).find("[FBWIN] framebuffer window open (640x480"), std::string::npos)
        << run.out << run.err;
}
