// The frame comparison of two roads through the GPU front end: a stand-in
// scenario ("display" or "range") run headless twice, once as the reference
// (by default the CPU road: marlune-standin with no back end registered, as
// every run gets MARLUNE_VULKAN_BACKEND=0 unless its road says otherwise) and
// once as the other road (another program, or the same with a changed
// environment, e.g. MARLUNE_VULKAN_BACKEND=1), each run dumping the surface
// of every flip (RECOMP_FB_DUMP with RECOMP_FB_DUMP_FLIPS=1). The dumps are
// matched by frame number: the number the display scenario shows in its
// cells, or for "range" the flip's order. Every frame after the first two
// must have at least 99 % of its pixels within 2 of 255 per channel.
//
// A failing comparison says which frames and where: per failing frame the
// first differing pixels with both colours, the differing count in each
// named region and in each 80x80 cell of the picture, and the files it wrote
// under <build>/frame_compare/<name>/: "frame_NNNNN_reference.ppm",
// "frame_NNNNN_other.ppm" and "frame_NNNNN_diff.ppm" (differing pixels red,
// brighter the larger the difference; excluded pixels dark blue; the rest the
// reference's picture dimmed).
//
// Exclusions. Where the two roads differ by design, the comparison is told to
// leave rectangles out (per frame range, with a reason the report prints):
// - flat screen-space colour (FRAME_EXCLUDE_FLAT): a batch on the
//   screen-space road (vertices already in window pixels: no composite matrix
//   loaded yet, or an inline array or immediate vertices with
//   RECOMP_INLINE_FFP=0) is filled by the CPU rasteriser with one colour per
//   triangle (the first vertex's of a list triangle, a strip's k-th, a fan's
//   first, a quad's first), a texel replacing it where textured (coordinates
//   truncated, no filtering), and never depth-tested; a back end receives
//   every vertex's colour and coordinates and draws them interpolated,
//   modulated and with the draw's depth state.
// - the CPU depth buffer (FRAME_EXCLUDE_DEPTH): the CPU road keeps depth in
//   float buffers of its own (1280x1024, four of them keyed by the zeta
//   offset), never in the guest's depth surface: it ignores depth the guest
//   wrote into that surface and never writes it back; its z is interpolated
//   linearly in window space and compared as a float, where a back end keeps
//   24-bit depth in the guest's format. Pixels decided by guest-written depth,
//   or by surfaces closer than one 24-bit step (coplanar or crossing
//   surfaces, decals), differ by design.
// The stand-in's scenes need neither today (they draw nothing on the
// screen-space road; their crossing surfaces cost a few pixels).
//
// Use from a renderer test:
//   frame_comparison c = frame_comparison_standin("vk_display", "display");
//   c.other = frame_road_vulkan();
//   const frame_result r = frame_compare(c);
//   EXPECT_TRUE(r.ok) << r.report;
// (frame_capture_run and frame_compare_captures give the runs' logs too, for
// the renderer's own lines such as its count of validation messages.)
#pragma once
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/screen_image.h"

struct frame_rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

enum frame_exclusion_kind { FRAME_EXCLUDE_FLAT, FRAME_EXCLUDE_DEPTH, FRAME_EXCLUDE_OTHER };

// A rectangle the comparison leaves out in frames first..last (frame numbers).
struct frame_exclusion {
    frame_exclusion_kind kind;
    frame_rect rect;
    std::string reason;  // printed with the counts of excluded pixels
    int first = 0, last = INT_MAX;
};

// A named part of the picture whose differing pixels the report counts.
struct frame_region {
    std::string name;
    frame_rect rect;
};

// One road: its name in the report, the program (empty: marlune-standin of
// the build) and the environment changes ("NAME=value" sets, "-NAME" removes).
struct frame_road {
    std::string name;
    std::string program;
    std::vector<std::string> env;
};

// The Vulkan back end registered (MARLUNE_VULKAN_BACKEND=1) on lavapipe with
// the validation layer on (support/vk_fixture.h).
frame_road frame_road_vulkan(void);

struct frame_comparison {
    std::string name;      // the folder of the written pictures under <build>/frame_compare/
    std::string scenario;  // "display" or "range"
    uint32_t frames = 60;  // STANDIN_FRAMES
    frame_road reference = {"CPU road", "", {}};
    frame_road other;
    std::vector<frame_exclusion> exclusions;
    std::vector<frame_region> regions;
    int tolerance = 2;      // per channel, of 255
    double share = 0.99;    // of the pixels (less the excluded ones) within the tolerance, per frame
    int skip = 2;           // the first frames are not judged
    int timeout_ms = 60000; // per run
};

// The stand-in's comparison with its regions named (the display scenario's
// bars, 3D box, band, block lane and cells; the range's targets' rows and
// the band of ammunition marks) and no other road yet.
frame_comparison frame_comparison_standin(const std::string &name, const std::string &scenario);

// One run's frames.
struct frame_capture {
    int status = -1;     // the program's wait status
    std::string log;     // its standard output and standard error
    std::string error;   // why the run does not count ("" when it does)
    std::map<int, screen_image> frames;  // by frame number
    int unreadable = 0;  // dumps without a frame number, or unreadable
};

// Runs the scenario on one road and reads its flip dumps. A run that did not
// exit with 0, did not print "standin: <scenario> ok" or dumped nothing sets
// error.
frame_capture frame_capture_run(const frame_comparison &c, const frame_road &road);

struct frame_result {
    bool ok = false;
    int compared = 0;                // frames judged
    std::vector<int> failed;         // frames below the share, ascending
    std::map<int, long> differing;   // per judged frame: pixels beyond the tolerance
    std::map<int, std::pair<int, int>> first_at;  // per failed frame: its first differing pixel
    std::string report;              // what a person needs to see what differs, and where
};

// Compares two captures frame by frame (no run). At least half the frames
// asked for, less the skipped ones, must be in both.
frame_result frame_compare_captures(const frame_comparison &c, const frame_capture &reference,
                                    const frame_capture &other);
// Both runs, then the comparison.
frame_result frame_compare(const frame_comparison &c);
// Both runs side by side (each on its own thread), then the comparison; the
// captures are kept for the caller's look at the runs' logs.
frame_result frame_compare_side_by_side(const frame_comparison &c, frame_capture *reference, frame_capture *other);

// The largest difference of two 0xRRGGBB pixels in one channel.
int frame_channel_diff(uint32_t a, uint32_t b);

// The frame number a display-scenario picture shows in its cells; -1 when a
// cell is neither on nor off, or the picture is not 640x480.
int frame_number_of(const screen_image &img);

// A picture as a binary PPM file; false when it cannot be written.
bool frame_write_ppm(const std::string &path, const screen_image &img);
