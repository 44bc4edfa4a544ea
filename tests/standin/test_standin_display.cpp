// The stand-in's "display" scenario through the whole program: the picture
// that its push buffer draws through the GPU front end into contiguous memory,
// named with AvSetDisplayMode, reaches the window frame after frame, under
// SDL's dummy video driver (which saves each presented frame as a BMP file)
// and on a real X server (Xvfb, read back with xwd). Each saved frame must be
// exactly the picture of the frame number its cells give, outside the 3D
// scene's box, with the quad turned as that frame turns it; and the title
// itself stores no pixel of the framebuffer (a write watch on its pages sees
// only the GPU front end's threads). The "range" scenario draws through the
// same push-buffer helpers and is held to the same two rules.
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
#include "standin/standin_range.h"
#include "standin/standin_scene.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/xvfb.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;

std::vector<std::string> display_env(const std::string &tmp, const std::string &frames)
{
    return {"MARLUNE_LOG_CONSOLE=1",  "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=display", "MARLUNE_VULKAN_BACKEND=0",
            "-MARLUNE_SCENARIO",      "STANDIN_FRAMES=" + frames,        "-MARLUNE_FRAMES",
            "RECOMP_WINDOW_SCALE=1",  "RECOMP_PRESENT_VSYNC=0",          "-RECOMP_HEADLESS",
            "-RECOMP_FB_WINDOW",      "-RECOMP_FB_SIZE",                 "-MARLUNE_GAME_DIR",
            "-STANDIN_GAME_DIR",      "-RECOMP_VBLANK",                  "-RECOMP_FULLSCREEN"};
}

// The 3D scene's box, drawn over the bars by the scene's own commands.
bool in_scene(uint32_t x, uint32_t y)
{
    return x >= SCENE_X && x < SCENE_X + SCENE_W && y >= SCENE_Y && y < SCENE_Y + SCENE_H;
}

// The box the turning quad stays in.
bool in_quad_box(uint32_t x, uint32_t y)
{
    return x + DISPLAY_QUAD_BOX >= DISPLAY_QUAD_X && x <= DISPLAY_QUAD_X + DISPLAY_QUAD_BOX &&
           y + DISPLAY_QUAD_BOX >= DISPLAY_QUAD_Y && y <= DISPLAY_QUAD_Y + DISPLAY_QUAD_BOX;
}

// Pixels of the picture at (ox, oy) of img outside the scene's and the quad's
// boxes that differ from frame n's picture; the first in *first.
long picture_mismatches(const screen_image &img, int ox, int oy, uint32_t n, std::string *first)
{
    long bad = 0;
    for (uint32_t y = 0; y < DISPLAY_H; y++)
        for (uint32_t x = 0; x < DISPLAY_W; x++) {
            if (in_scene(x, y) || in_quad_box(x, y))
                continue;
            const uint32_t got = img.at(ox + (int)x, oy + (int)y), want = display_pixel(n, x, y);
            if (got != want && bad++ == 0)
                *first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") of frame " + std::to_string(n) +
                         " is " + screen_rgb_text(got) + ", not " + screen_rgb_text(want);
        }
    return bad;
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
            if (!in_scene(x, y) && img.at(ox + (int)x, oy + (int)y) != k_display_bars[x / DISPLAY_BAR_W]) {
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
bool quad_ok(const screen_image &img, int ox, int oy, uint32_t n, std::string *why)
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
            const uint32_t c = img.at(ox + (int)floorf(p.x), oy + (int)floorf(p.y));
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

    // Until the first flip the window reads the framebuffer itself while the GPU draws frame 0 into it
    // (blank, partly drawn, frame 0 without its quad); from then on it shows what each flip presented,
    // the whole picture the GPU finished. A read that overlaps the first flip may mix frames 0 and 1.
    const std::vector<std::string> files = screen_image_files(tmp, "SDL_window");
    int pictures = 0, odd_after = 0, flipped = 0, exact = 0, quads = 0, last = -1, backwards = 0;
    int probe_quad = 0, probe_band = 0;
    std::set<int> numbers;
    std::string problem, mismatch, quad_problem;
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
            problem = f + ": " + why;
            odd_after += pictures > 0;
            continue;
        }
        pictures++;
        numbers.insert(n);
        backwards += n < last;
        last = n;
        if (n == 0)
            continue;
        flipped++;
        if (picture_mismatches(img, 0, 0, (uint32_t)n, &why) == 0)
            exact++;
        else
            mismatch = f + ": " + why;
        if (quad_ok(img, 0, 0, (uint32_t)n, &why))
            quads++;
        else
            quad_problem = f + ": " + why;
        // A pixel the turning quad covers in some frames and not in others.
        const uint32_t probe = img.at(DISPLAY_QUAD_X + 17, DISPLAY_QUAD_Y);
        probe_quad += near_colour(probe, display_quad_over_band());
        probe_band += probe == DISPLAY_BAND;
    }
    temp_dir_remove(tmp);
    ASSERT_GE(files.size(), 10u);
    EXPECT_LE(odd_after, 1) << problem;
    // Every presented frame is exactly the GPU's picture of its frame number outside the scene's box...
    EXPECT_GE(exact + 1, flipped) << exact << " of " << flipped << "; " << mismatch;
    // ...with the triangles the push buffer draws over it, turned as that frame turns them.
    EXPECT_GE(quads + 1, flipped) << quads << " of " << flipped << "; " << quad_problem;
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
    std::set<int> numbers, blocks;
    for (int shot = 0; running && shot < 8 && (numbers.size() < 2 || blocks.size() < 2); shot++) {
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
        // Only the whole picture of frame n as the push buffer draws it, the quad included, counts.
        if (n < 0 || !block_ok || picture_mismatches(img, box.x0, box.y0, (uint32_t)n, &problem) != 0 ||
            !quad_ok(img, box.x0, box.y0, (uint32_t)n, &problem))
            continue;
        shown = true;
        numbers.insert(n);
        // Where the block stands on the screen, read from the block's middle row.
        for (int x = 0; x < (int)DISPLAY_W; x++)
            if (img.at(box.x0 + x, box.y0 + (int)DISPLAY_BLOCK_Y + 24) == DISPLAY_BLOCK) {
                blocks.insert(x);
                break;
            }
    }
    // The scenario runs until its window closes; the test ends it.
    kill(run.pid, SIGTERM);
    program_finish(&run, 20000);
    xvfb_stop(&server);
    temp_dir_remove(tmp);
    EXPECT_TRUE(shown) << problem << "\n" << run.out << run.err;
    EXPECT_GE(numbers.size(), 2u) << "the frame number did not change between screenshots";
    EXPECT_GE(blocks.size(), 2u) << "the block did not move between screenshots";
    EXPECT_NE((run.out + run.err).find("[FBWIN] framebuffer window open (640x480"), std::string::npos)
        << run.out << run.err;
}

namespace {

// A framebuffer page to watch: a word of it and what it must hold at the end.
struct watched_word {
    const char *what;
    uint32_t x, y;
    uint32_t last;  // 0xRRGGBB of the last frame
};

// Every pixel of a scenario's picture comes from the GPU front end: a write
// watch on a framebuffer page (armed before the guest runs) reports each
// change of its word with the writing thread's guest stack pointer. Guest code
// runs with its stack; the "nv2a exec" thread that clears and rasterises has
// none (esp 0). A first short run names the framebuffer's address; each
// watched run traps every store to its page, so they are two frames long
// (frames 0 and 1) and run side by side.
void expect_no_title_store(const char *scenario, const std::vector<watched_word> &words)
{
    const std::string tmp = temp_dir_make("watch");
    ASSERT_FALSE(tmp.empty());
    std::vector<std::string> env = display_env(tmp, "2");
    env.push_back(std::string("STANDIN_SCENARIO=") + scenario);
    env.push_back("RECOMP_HEADLESS=1");
    std::string out, err;
    const int status = program_run_all({k_program, k_game}, env, &out, &err, 50000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << err;
    const std::string mode = "pitch=2560 fb=0x";
    const size_t at = err.find(mode);
    ASSERT_NE(at, std::string::npos) << err;
    const uint32_t fb = 0x80000000u | (uint32_t)strtoul(err.c_str() + at + mode.size(), nullptr, 16);

    std::vector<program_run> runs(words.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < words.size(); i++) {
        char va[16];
        snprintf(va, sizeof va, "%08X", fb + words[i].y * DISPLAY_PITCH + 4 * words[i].x);
        names.push_back(va);
        std::vector<std::string> watched = env;
        watched.push_back("RECOMP_WATCH=0x" + names[i]);
        ASSERT_TRUE(program_start(&runs[i], {k_program, k_game}, watched));
    }
    for (size_t i = 0; i < words.size(); i++) {
        SCOPED_TRACE(words[i].what);
        const int run_status = program_finish(&runs[i], 120000);
        const std::string all = runs[i].out + runs[i].err;
        EXPECT_TRUE(WIFEXITED(run_status) && WEXITSTATUS(run_status) == 0) << run_status << "\n" << all;
        EXPECT_NE(all.find(std::string("standin: ") + scenario + " ok"), std::string::npos) << all;
        EXPECT_NE(all.find("  WATCH: writes to the page of 0x" + names[i] + " are trapped"), std::string::npos) << all;
        // Each change: "[WATCH] [va] old -> new  (esp=...)"; the last one leaves frame 1's pixel.
        const std::string head = "[WATCH] [" + names[i] + "] ";
        int changes = 0;
        std::string last_value;
        for (size_t pos = all.find(head); pos != std::string::npos; pos = all.find(head, pos + 1)) {
            const std::string line = all.substr(pos, all.find('\n', pos) - pos);
            changes++;
            EXPECT_NE(line.find("(esp=00000000)"), std::string::npos) << "a store by guest code: " << line;
            last_value = line.substr(head.size() + 12, 8);
        }
        EXPECT_GE(changes, 1) << all;
        char want[16];
        snprintf(want, sizeof want, "%08X", 0xFF000000u | words[i].last);
        EXPECT_EQ(last_value, want) << all;
    }
    temp_dir_remove(tmp);
}

// The range's picture without a gun on the screen: the ground, the five
// targets with their centres and six ammunition marks.
uint32_t range_pixel(uint32_t x, uint32_t y)
{
    for (uint32_t t = 0; t < RANGE_TARGETS; t++) {
        const uint32_t tx = k_range_target_x[t], ty = k_range_target_y[t];
        if (x + 8 >= tx && x < tx + 8 && y + 8 >= ty && y < ty + 8)
            return RANGE_CENTRE;
        if (x + 32 >= tx && x < tx + 32 && y + 32 >= ty && y < ty + 32)
            return RANGE_TARGET;
    }
    if (y >= 456 && y < 472 && x >= 16 && x < 16 + 12 * RANGE_SHOTS && (x - 16) % 12 < 8)
        return RANGE_CROSSHAIR;
    return RANGE_GROUND;
}

} // namespace

TEST(StandinDisplay, NoPixelIsStoredByTheTitle)
{
    expect_no_title_store("display",
                          {{"a bar left of the scene", 100, 100, display_pixel(1, 100, 100)},
                           {"the block's row where it stands in frames 0 and 1", 40, DISPLAY_BLOCK_Y + 24,
                            display_pixel(1, 40, DISPLAY_BLOCK_Y + 24)},
                           {"the frame number's lowest cell", DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * 15 + 8,
                            DISPLAY_CELL_Y + 8, display_pixel(1, DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * 15 + 8,
                                                              DISPLAY_CELL_Y + 8)}});
}

// The "range" scenario draws through the same push-buffer helpers: every
// frame the window shows is its picture, and no pixel is the title's store.
TEST(StandinRange, PictureComesFromThePushBuffer)
{
    const std::string tmp = temp_dir_make("range-frames");
    ASSERT_FALSE(tmp.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.c_str()), 0);
    std::vector<std::string> env = display_env(tmp, "90");
    env.push_back("STANDIN_SCENARIO=range");
    env.push_back("SDL_VIDEODRIVER=dummy");
    env.push_back("SDL_VIDEO_DUMMY_SAVE_FRAMES=1");
    std::string out, err;
    const int status = program_run_all({k_program, k_game}, env, &out, &err, 50000);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << err;
    EXPECT_NE((out + err).find("standin: range ok"), std::string::npos) << out << err;
    const std::vector<std::string> files = screen_image_files(tmp, "SDL_window");
    int pictures = 0, odd_after = 0;
    std::string mismatch;
    for (const std::string &f : files) {
        screen_image img;
        std::string why;
        if (!screen_image_load_bmp(f, &img, &why) || img.w != (int)DISPLAY_W || img.h != (int)DISPLAY_H) {
            ADD_FAILURE() << f << ": " << why;
            continue;
        }
        long bad = 0;
        for (uint32_t y = 0; y < DISPLAY_H; y++)
            for (uint32_t x = 0; x < DISPLAY_W; x++)
                if (img.at((int)x, (int)y) != range_pixel(x, y) && bad++ == 0)
                    mismatch = f + ": pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                               screen_rgb_text(img.at((int)x, (int)y)) + ", not " +
                               screen_rgb_text(range_pixel(x, y));
        odd_after += bad != 0 && pictures > 0;
        pictures += bad == 0;
    }
    temp_dir_remove(tmp);
    // A busy machine may give the window few turns; each of them shows the picture.
    ASSERT_GE(files.size(), 3u);
    // Only the window's first frames, read from the framebuffer before the first flip, may differ (the
    // last of them may overlap that flip).
    EXPECT_GE(pictures, 2) << mismatch;
    EXPECT_LE(odd_after, 1) << mismatch;

    expect_no_title_store("range", {{"the ground and a target's left edge", 100, 100, RANGE_TARGET},
                                    {"the ammunition marks", 20, 460, RANGE_CROSSHAIR}});
}
