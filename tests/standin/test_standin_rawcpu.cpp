// The stand-in's "display" scenario drawn twice: by marlune-standin, where
// every batch needing a transform takes the CPU road, and by
// marlune-standin-rawcpu, where the same batches go raw to the CPU raw-draw
// back end, which transforms them from the raw-draw records. The frames SDL's
// dummy driver saves are matched by the frame number their cells show and
// compared pixel by pixel over the whole picture. Tolerance: a pixel differs
// when one channel differs by more than 2 of 255; a frame number matches when
// one capture of it from each run has no differing pixel (a capture taken while
// the guest draws the next frame may mix two frames, so each number is judged
// by its best pair); at least 9 in 10 of the numbers both runs show must match.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "standin/standin_display.h"
#include "support/program_run.h"
#include "support/screen_image.h"

namespace {

const std::string k_game = STANDIN_GAME_DIR;
constexpr int k_tolerance = 2; // per channel, of 255

struct run_result {
    int status = -1;
    std::string log;
    std::map<int, std::vector<screen_image>> frames; // by frame number
    int unreadable = 0;                               // captures without a frame number
};

// The frame number the 16 cells show, or -1 when a cell is neither on nor off.
int frame_number(const screen_image &img)
{
    if (img.w != (int)DISPLAY_W || img.h != (int)DISPLAY_H)
        return -1;
    int n = 0;
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t c = img.at((int)(DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * i + 8), (int)DISPLAY_CELL_Y + 8);
        if (c != DISPLAY_CELL_ON && c != DISPLAY_CELL_OFF)
            return -1;
        n = n << 1 | (c == DISPLAY_CELL_ON);
    }
    return n;
}

run_result run_display(const std::string &program, const std::vector<std::string> &extra_env)
{
    run_result r;
    const std::string tmp = temp_dir_make("rawcpu");
    if (tmp.empty())
        return r;
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1",  "LOCALAPPDATA=" + tmp + "/appdata",
                                    "STANDIN_SCENARIO=display", "MARLUNE_VULKAN_BACKEND=0", "-MARLUNE_SCENARIO",
                                    "STANDIN_FRAMES=60",        "-MARLUNE_FRAMES",
                                    "RECOMP_WINDOW_SCALE=1",    "RECOMP_PRESENT_VSYNC=0",
                                    "-RECOMP_HEADLESS",         "-RECOMP_FB_WINDOW",
                                    "-RECOMP_FB_SIZE",          "-MARLUNE_GAME_DIR",
                                    "-STANDIN_GAME_DIR",        "-RECOMP_VBLANK",
                                    "-RECOMP_FULLSCREEN",       "-RECOMP_GPU_XF",
                                    "-RECOMP_PB_DECODE_THREAD", "SDL_VIDEODRIVER=dummy",
                                    "SDL_VIDEO_DUMMY_SAVE_FRAMES=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(tmp.c_str()) != 0) {  // the dummy driver saves in the working folder
        temp_dir_remove(tmp);
        return r;
    }
    std::string out, err;
    r.status = program_run_all({program, k_game}, env, &out, &err, 50000);
    if (chdir(cwd) != 0)
        r.status = -1;
    r.log = out + err;
    for (const std::string &f : screen_image_files(tmp, "SDL_window")) {
        screen_image img;
        std::string why;
        const int n = screen_image_load_bmp(f, &img, &why) ? frame_number(img) : -1;
        if (n < 0)
            r.unreadable++;
        else
            r.frames[n].push_back(std::move(img));
    }
    temp_dir_remove(tmp);
    return r;
}

// Pixels of a and b that differ beyond the tolerance; the first one in *where.
long differing_pixels(const screen_image &a, const screen_image &b, std::string *where)
{
    long count = 0;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            const uint32_t p = a.at(x, y), q = b.at(x, y);
            bool differ = false;
            for (int s = 0; s < 24; s += 8)
                differ |= abs((int)(p >> s & 0xFF) - (int)(q >> s & 0xFF)) > k_tolerance;
            if (differ && count++ == 0)
                *where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") CPU road " + screen_rgb_text(p) +
                         ", raw road " + screen_rgb_text(q);
        }
    return count;
}

// The number after text in the log's last line holding it (-1: none).
long number_after(const std::string &log, const std::string &text)
{
    const size_t at = log.rfind(text);
    if (at == std::string::npos)
        return -1;
    return strtol(log.c_str() + at + text.size(), nullptr, 10);
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

} // namespace

TEST(StandinRawCpu, RawDrawsMatchTheCpuRoadFrameByFrame)
{
    const run_result cpu = run_display(MARLUNE_BINARY_DIR "/marlune-standin", {});
    // Every raw batch is also checked against the CPU transform of the front end.
    const run_result raw =
        run_display(MARLUNE_BINARY_DIR "/marlune-standin-rawcpu", {"RECOMP_GPU_XF_CHECK=1000000"});
    ASSERT_TRUE(exited_ok(cpu.status)) << "status " << cpu.status << "\n" << cpu.log;
    ASSERT_TRUE(exited_ok(raw.status)) << "status " << raw.status << "\n" << raw.log;
    for (const run_result *r : {&cpu, &raw}) {
        EXPECT_NE(r->log.find("standin: display ok"), std::string::npos) << r->log;
        EXPECT_EQ(0, text_count(r->log, "FAILED")) << r->log;
    }

    // The raw road was taken: batches went raw, the back end declined none and
    // drew every one it took; the front end's check found no difference.
    EXPECT_EQ(std::string::npos, cpu.log.find("[RAWCPU]")) << cpu.log;
    const long raw_ffp = number_after(raw.log, "raw fixed-function batches ");
    const long raw_vp = number_after(raw.log, "raw vertex-program batches ");
    EXPECT_GT(raw_ffp + raw_vp, 0) << raw.log;
    EXPECT_EQ(raw_ffp, number_after(raw.log, "[RAWCPU] back end: fixed-function draws ")) << raw.log;
    EXPECT_EQ(raw_vp, number_after(raw.log, "vertex-program draws ")) << raw.log;
    EXPECT_EQ(0, number_after(raw.log, "back end ")) << "declines: " << raw.log;
    EXPECT_EQ(0, number_after(raw.log, "untransformable ")) << raw.log;
    EXPECT_EQ(0, number_after(raw.log, "refused ")) << raw.log;
    EXPECT_EQ(raw_ffp + raw_vp, number_after(raw.log, "checked ")) << raw.log;
    EXPECT_EQ(raw_ffp + raw_vp, number_after(raw.log, "captures ")) << raw.log;
    EXPECT_EQ(0, number_after(raw.log, "differing ")) << raw.log;
    EXPECT_EQ(0, text_count(raw.log, "[XFCHK]")) << raw.log;

    // The pictures, frame number by frame number.
    int common = 0, matched = 0;
    std::string report;
    for (const auto &[n, mine] : cpu.frames) {
        const auto other = raw.frames.find(n);
        if (other == raw.frames.end())
            continue;
        common++;
        long best = LONG_MAX;
        std::string where;
        for (const screen_image &a : mine)
            for (const screen_image &b : other->second) {
                std::string w;
                const long d = differing_pixels(a, b, &w);
                if (d < best)
                    best = d, where = w;
            }
        if (best == 0)
            matched++;
        else
            report += "frame " + std::to_string(n) + ": " + std::to_string(best) + " pixels differ, first " + where +
                      "\n";
    }
    EXPECT_GE(common, 10) << "frame numbers shown by both runs; CPU road " << cpu.frames.size() << " ("
                          << cpu.unreadable << " unreadable captures), raw road " << raw.frames.size() << " ("
                          << raw.unreadable << ")";
    EXPECT_GE(matched * 10, common * 9) << matched << " of " << common << " frame numbers match\n" << report;
}
