#include "support/frame_compare.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "standin/standin_display.h"
#include "standin/standin_scene.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"

namespace {

constexpr int CELL = 80;         // the report's grid
constexpr int FIRST_PIXELS = 8;  // differing pixels listed per frame
constexpr int FRAMES_DETAILED = 4;  // failing frames reported in full (and written)

std::string num(long v) { return std::to_string(v); }

std::string percent(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f %%", v);
    return buf;
}

// The first match in list order wins, so a pixel under overlapping exclusions is counted under one
// reason only. Both ends of the frame range are included.
const frame_exclusion *excluded(const frame_comparison &c, int frame, int x, int y)
{
    for (const frame_exclusion &e : c.exclusions)
        if (frame >= e.first && frame <= e.last && e.rect.contains(x, y))
            return &e;
    return nullptr;
}

const char *kind_name(frame_exclusion_kind k)
{
    switch (k) {
    case FRAME_EXCLUDE_FLAT: return "flat screen-space colour";
    case FRAME_EXCLUDE_DEPTH: return "CPU depth buffer";
    default: return "other";
    }
}

// Makes the parents from the top down: "/a/b" tries "/", "/a" and then "/a/b". The results are
// ignored because folders that exist already make mkdir fail too; a folder that really could not
// be made shows when the pictures are written.
void make_dirs(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// One frame judged: the counts, and the pieces of the report.
struct frame_judgement {
    long judged = 0, differing = 0, excluded = 0;
    std::vector<std::string> first;     // the first differing pixels
    std::pair<int, int> first_at = {-1, -1};
    std::map<std::string, long> by_region, by_reason;
    std::map<std::pair<int, int>, long> by_cell;
};

// Both pictures must have the same size, which the caller checks first: b is read at a's
// coordinates. Pixels are visited row by row, so the "first" ones are those with the lowest y,
// then the lowest x.
frame_judgement judge(const frame_comparison &c, int n, const screen_image &a, const screen_image &b,
                      screen_image *diff)
{
    frame_judgement j;
    diff->w = a.w;
    diff->h = a.h;
    diff->px.assign(a.px.size(), 0);
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            const uint32_t p = a.at(x, y), q = b.at(x, y);
            uint32_t &out = diff->px[(size_t)y * (size_t)a.w + (size_t)x];
            // Exclusions are tested before the colours, so an excluded pixel is in neither judged
            // nor differing and the share is taken of the remaining pixels only.
            if (const frame_exclusion *e = excluded(c, n, x, y)) {
                j.excluded++;
                j.by_reason[std::string(kind_name(e->kind)) + ": " + e->reason]++;
                out = 0x000040;
                continue;
            }
            j.judged++;
            const int d = frame_channel_diff(p, q);
            if (d <= c.tolerance) {
                // A quarter of each channel. The mask drops the bits that the shift moved in from
                // the channel above: 0xFF8040 becomes 0x3FE010 and then 0x3F2010.
                out = (p >> 2) & 0x3F3F3F;
                continue;
            }
            // Red starts at 128 so that small differences stay visible: a difference of 3 gives
            // 131, and from 127 on it stays at 255.
            out = (uint32_t)std::min(255, 128 + d) << 16;
            if (j.differing++ == 0)
                j.first_at = {x, y};
            if ((int)j.first.size() < FIRST_PIXELS)
                j.first.push_back("(" + num(x) + ", " + num(y) + ") " + screen_rgb_text(p) + " / " +
                                  screen_rgb_text(q));
            // Regions may overlap or leave gaps, so one pixel can count in several or in none, and
            // their counts need not add up to the total.
            for (const frame_region &r : c.regions)
                if (r.rect.contains(x, y))
                    j.by_region[r.name]++;
            // Whole-number division picks the cell: pixel (170, 85) falls into cell (2, 1), which
            // the report prints as 160-239, 80-159.
            j.by_cell[{x / CELL, y / CELL}]++;
        }
    return j;
}

} // namespace

int frame_channel_diff(uint32_t a, uint32_t b)
{
    int d = 0;
    // The shifts 0, 8 and 16 cover blue, green and red; the top byte is ignored. 0x102030 against
    // 0x122530 differs by 2, 5 and 0, so the result is 5.
    for (int s = 0; s < 24; s += 8)
        d = std::max(d, abs((int)(a >> s & 0xFF) - (int)(b >> s & 0xFF)));
    return d;
}

int frame_number_of(const screen_image &img)
{
    if (img.w != (int)DISPLAY_W || img.h != (int)DISPLAY_H)
        return -1;
    int n = 0;
    // The first cell is the highest of 16 bits, and each is sampled at its centre. With only cells
    // 13 and 15 on, counted from 0, the number is 5. A colour must match exactly, so a picture
    // with a damaged cell gets no number instead of a wrong one.
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t c = img.at((int)(DISPLAY_CELL_X0 + DISPLAY_CELL_STEP * i + DISPLAY_CELL_SIZE / 2),
                                  (int)(DISPLAY_CELL_Y + DISPLAY_CELL_SIZE / 2));
        if (c != DISPLAY_CELL_ON && c != DISPLAY_CELL_OFF)
            return -1;
        n = n << 1 | (c == DISPLAY_CELL_ON);
    }
    return n;
}

bool frame_write_ppm(const std::string &path, const screen_image &img)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    fprintf(f, "P6\n%d %d\n255\n", img.w, img.h);
    std::vector<uint8_t> row((size_t)img.w * 3);
    bool ok = true;
    for (int y = 0; y < img.h && ok; y++) {
        for (int x = 0; x < img.w; x++) {
            const uint32_t p = img.at(x, y);
            row[3 * (size_t)x] = (uint8_t)(p >> 16);
            row[3 * (size_t)x + 1] = (uint8_t)(p >> 8);
            row[3 * (size_t)x + 2] = (uint8_t)p;
        }
        ok = fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // The file is closed even after a failed row, and an error in data still buffered shows only
    // in the result of fclose.
    return fclose(f) == 0 && ok;
}

frame_comparison frame_comparison_standin(const std::string &name, const std::string &scenario)
{
    frame_comparison c;
    c.name = name;
    c.scenario = scenario;
    const int w = (int)DISPLAY_W;
    if (scenario == "display") {
        // Regions only label differing pixels in the report and have no effect on the verdict. The
        // turning quad's rectangle reaches DISPLAY_QUAD_BOX pixels to each side of its centre,
        // hence twice that plus one.
        c.regions = {
            {"3D box", {(int)SCENE_X, (int)SCENE_Y, (int)SCENE_W, (int)SCENE_H}},
            {"bars", {0, 0, w, (int)DISPLAY_BARS_H}},
            {"band", {0, (int)DISPLAY_BARS_H, w, (int)(DISPLAY_H - DISPLAY_BARS_H)}},
            {"block lane",
             {(int)DISPLAY_BLOCK_X0, (int)DISPLAY_BLOCK_Y, (int)(DISPLAY_BLOCK_SPAN + DISPLAY_BLOCK_SIZE),
              (int)DISPLAY_BLOCK_SIZE}},
            {"turning quad",
             {(int)(DISPLAY_QUAD_X - DISPLAY_QUAD_BOX), (int)(DISPLAY_QUAD_Y - DISPLAY_QUAD_BOX),
              (int)(2 * DISPLAY_QUAD_BOX + 1), (int)(2 * DISPLAY_QUAD_BOX + 1)}},
            {"cells", {(int)DISPLAY_CELL_X0, (int)DISPLAY_CELL_Y, (int)(DISPLAY_CELL_STEP * 16), (int)DISPLAY_CELL_SIZE}},
        };
    } else {
        // Any scenario other than "display" gets this split at row 440.
        c.regions = {{"field", {0, 0, w, 440}}, {"ammunition", {0, 440, w, 40}}};
    }
    return c;
}

frame_road frame_road_vulkan(void)
{
    frame_road r = {"Vulkan", "", vk_program_env()};
    r.env.push_back("MARLUNE_VULKAN_BACKEND=1");
    return r;
}

frame_capture frame_capture_run(const frame_comparison &c, const frame_road &road)
{
    frame_capture r;
    const std::string tmp = temp_dir_make("frames");
    if (tmp.empty()) {
        r.error = "no temporary folder";
        return r;
    }
    // Entries with a leading minus remove variables that the caller's shell may have set, so that
    // such settings do not change what either road draws. The dumps and LOCALAPPDATA both point
    // into this run's temporary folder.
    std::vector<std::string> env = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=" + c.scenario,
        "-MARLUNE_SCENARIO", "STANDIN_FRAMES=" + std::to_string(c.frames), "-MARLUNE_FRAMES", "RECOMP_HEADLESS=1",
        "RECOMP_FB_DUMP=" + tmp + "/flip", "RECOMP_FB_DUMP_FLIPS=1", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR",
        "MARLUNE_VULKAN_BACKEND=0", "-RECOMP_CLIP_NEAR_Z", "-RECOMP_GPU_XF", "-RECOMP_NO_COMBINERS", "-RECOMP_NO_VSH",
        "-RECOMP_INLINE_FFP", "-RECOMP_PB_DECODE_THREAD", "-RECOMP_VBLANK", "-RECOMP_TEX_DUMP"};
    // The road's own entries come after the defaults so that they take precedence: the Vulkan
    // road's MARLUNE_VULKAN_BACKEND=1 has to replace the 0 above.
    env.insert(env.end(), road.env.begin(), road.env.end());
    const std::string program = road.program.empty() ? MARLUNE_BINARY_DIR "/marlune-standin" : road.program;
    std::string out, err;
    r.status = program_run_all({program, STANDIN_GAME_DIR}, env, &out, &err, c.timeout_ms);
    r.log = out + err;
    const std::vector<std::string> files = screen_image_files(tmp, "flip");
    for (size_t i = 0; i < files.size(); i++) {
        screen_image img;
        std::string why;
        if (!screen_image_load_bmp(files[i], &img, &why)) {
            r.unreadable++;
            continue;
        }
        // For "range" the number is the position in the file list. An unreadable dump still uses
        // up its position, so the frames after it keep their numbers.
        const int n = c.scenario == "display" ? frame_number_of(img) : (int)i;
        if (n < 0)
            r.unreadable++;
        else
            r.frames[n] = std::move(img);  // a number shown twice: its last dump
    }
    // The pictures are in memory by now, so the folder can go whatever the checks below find.
    temp_dir_remove(tmp);
    // Only the first reason that applies is kept. Frames already read stay in the capture even
    // when error is set.
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
        r.error = "the run ended with wait status " + num(r.status);
    else if (r.log.find("standin: " + c.scenario + " ok") == std::string::npos)
        r.error = "the scenario did not report \"standin: " + c.scenario + " ok\"";
    else if (files.empty())
        r.error = "no frame was dumped";
    return r;
}

// The reference leads the loop. Frames that only the other run has are not mentioned, and those
// that only the reference has are listed but do not fail the comparison by themselves; they matter
// through the minimum count near the end.
frame_result frame_compare_captures(const frame_comparison &c, const frame_capture &reference,
                                    const frame_capture &other)
{
    frame_result res;
    const std::string ra = c.reference.name, rb = c.other.name.empty() ? "other" : c.other.name;
    std::string &rep = res.report;
    rep = "frame comparison \"" + c.name + "\" of the " + c.scenario + " scenario: " + ra + " / " + rb +
          "; a pixel differs beyond " + num(c.tolerance) + " of 255 in a channel, a frame needs " +
          percent(100.0 * c.share) + " within\n";
    bool runs_ok = true;
    const auto describe = [&](const std::string &name, const frame_capture &cap) {
        rep += "  " + name + ": " + num((long)cap.frames.size()) + " frames, " + num(cap.unreadable) + (c.scenario == "display" ? " without a frame number in their cells" : " unreadable");
        if (!cap.error.empty()) {
            runs_ok = false;
            // Only the last 3000 bytes of the log are shown, to keep the report readable.
            const size_t tail = cap.log.size() > 3000 ? cap.log.size() - 3000 : 0;
            rep += "; " + cap.error + "; its output ends:\n" + cap.log.substr(tail);
        }
        rep += "\n";
    };
    describe(ra, reference);
    describe(rb, other);
    const std::string folder = MARLUNE_BINARY_DIR "/frame_compare/" + c.name;
    std::string missing;
    int detailed = 0;
    for (const auto &[n, a] : reference.frames) {
        // skip is held against the frame number, not the position in the map: with 2, frames 0 and
        // 1 are left out.
        if (n < c.skip)
            continue;
        const auto it = other.frames.find(n);
        if (it == other.frames.end()) {
            missing += " " + num(n);
            continue;
        }
        const screen_image &b = it->second;
        // A size mismatch counts as a compared and failed frame, but gets no entry in differing or
        // first_at because no pixels were judged.
        if (a.w != b.w || a.h != b.h) {
            res.compared++;
            res.failed.push_back(n);
            rep += "frame " + num(n) + ": " + ra + " " + num(a.w) + "x" + num(a.h) + ", " + rb + " " + num(b.w) + "x" +
                   num(b.h) + "\n";
            continue;
        }
        screen_image diff;
        const frame_judgement j = judge(c, n, a, b, &diff);
        res.compared++;
        res.differing[n] = j.differing;
        // A frame that is excluded entirely passes, which also keeps the percentage below from
        // dividing by zero. With 640x480 pixels, no exclusions and a share of 0.99, 3072 differing
        // pixels still pass and 3073 fail.
        if (j.judged == 0 || (double)(j.judged - j.differing) >= c.share * (double)j.judged)
            continue;
        res.failed.push_back(n);
        res.first_at[n] = j.first_at;
        rep += "frame " + num(n) + ": " + num(j.differing) + " of " + num(j.judged) + " pixels differ (" +
               percent(100.0 * (double)j.differing / (double)j.judged) + ")";
        if (j.excluded)
            rep += ", " + num(j.excluded) + " excluded";
        rep += "\n";
        // The counter goes on rising after the limit, so that the line after the loop can tell how
        // many were cut short: six such failures leave 2 without details.
        if (detailed++ >= FRAMES_DETAILED)
            continue;
        rep += "  first (x, y) " + ra + " / " + rb + ":";
        for (const std::string &p : j.first)
            rep += " " + p;
        rep += "\n  by region:";
        // Goes through the regions rather than the counts, so a region without differences is
        // printed with 0, while the cells below list only those that have some.
        for (const frame_region &r : c.regions) {
            const auto k = j.by_region.find(r.name);
            rep += " " + r.name + " " + num(k == j.by_region.end() ? 0 : k->second) + ";";
        }
        rep += "\n  by " + num(CELL) + "x" + num(CELL) + " cell (x0-x1, y0-y1):";
        for (const auto &[cell, count] : j.by_cell)
            rep += " (" + num(cell.first * CELL) + "-" + num(cell.first * CELL + CELL - 1) + ", " +
                   num(cell.second * CELL) + "-" + num(cell.second * CELL + CELL - 1) + ") " + num(count) + ";";
        rep += "\n";
        for (const auto &[reason, count] : j.by_reason)
            rep += "  excluded (" + reason + "): " + num(count) + "\n";
        make_dirs(folder);
        char stem[64];
        snprintf(stem, sizeof stem, "/frame_%05d_", n);
        const std::string base = folder + stem;
        // Stops at the first picture that cannot be written, so some of the three may exist even
        // when the report says they could not be written.
        const bool written = frame_write_ppm(base + "reference.ppm", a) && frame_write_ppm(base + "other.ppm", b) &&
                             frame_write_ppm(base + "diff.ppm", diff);
        rep += written ? "  pictures: " + base + "{reference,other,diff}.ppm\n"
                       : "  the pictures could not be written under " + folder + "\n";
    }
    if (detailed > FRAMES_DETAILED)
        rep += "(" + num(detailed - FRAMES_DETAILED) + " more failing frames without details)\n";
    if (!missing.empty())
        rep += "frames " + ra + " dumped that " + rb + " did not:" + missing + "\n";
    // The defaults ask for (60 - 2) / 2 = 29 frames. Without this minimum, two runs sharing hardly
    // any frame numbers could pass.
    const int wanted = ((int)c.frames - c.skip) / 2;
    if (res.compared < wanted) {
        runs_ok = false;
        rep += "only " + num(res.compared) + " frames in both runs, " + num(wanted) + " at least are needed\n";
    }
    res.ok = runs_ok && res.failed.empty();
    rep += res.ok ? "all " + num(res.compared) + " frames match\n"
                  : num((long)res.failed.size()) + " of " + num(res.compared) + " frames differ\n";
    return res;
}

frame_result frame_compare(const frame_comparison &c)
{
    const frame_capture a = frame_capture_run(c, c.reference);
    const frame_capture b = frame_capture_run(c, c.other);
    return frame_compare_captures(c, a, b);
}

frame_result frame_compare_side_by_side(const frame_comparison &c, frame_capture *reference, frame_capture *other)
{
    // Each thread writes only its own capture and just reads c, so the two pointers must be valid
    // and distinct. The join has to come before the comparison reads the reference's capture.
    std::thread first([&] { *reference = frame_capture_run(c, c.reference); });
    *other = frame_capture_run(c, c.other);
    first.join();
    return frame_compare_captures(c, *reference, *other);
}
