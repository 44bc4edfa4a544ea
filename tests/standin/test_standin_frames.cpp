// The frame comparison of two roads (support/frame_compare.h) on the
// stand-in: the CPU road against itself (both scenarios, every pixel equal),
// against the CPU raw-draw back end (marlune-standin-rawcpu), and against
// itself with planted differences, which must be reported with their frames
// and places: the near plane's clipping switched off (RECOMP_CLIP_NEAR_Z=0:
// only the frames where the torus crosses the near plane differ, inside the
// 3D box) and a picture moved by one pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "standin/standin_scene.h"
#include "support/frame_compare.h"
#include "support/program_run.h"

namespace {

// A PPM file's header: "P6 w h 255"; false when it cannot be read.
bool ppm_size(const std::string &path, int *w, int *h)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    int max = 0;
    const bool ok = fscanf(f, "P6 %d %d %d", w, h, &max) == 3 && max == 255;
    fclose(f);
    return ok;
}

// The capture with every picture moved right by one pixel (column 0 repeated).
frame_capture moved_right(frame_capture c)
{
    for (auto &[n, img] : c.frames)
        for (int y = 0; y < img.h; y++)
            for (int x = img.w - 1; x > 0; x--)
                img.px[(size_t)y * img.w + x] = img.px[(size_t)y * img.w + x - 1];
    return c;
}

} // namespace

TEST(StandinFrames, CpuRoadMatchesItselfInBothScenarios)
{
    for (const char *scenario : {"display", "range"}) {
        frame_comparison c = frame_comparison_standin(std::string("cpu_self_") + scenario, scenario);
        c.other = {"CPU road again", "", {}};
        const frame_result r = frame_compare(c);
        EXPECT_TRUE(r.ok) << r.report;
        EXPECT_GE(r.compared, (int)c.frames - c.skip - 4) << r.report;
        for (const auto &[n, count] : r.differing)
            EXPECT_EQ(count, 0) << scenario << " frame " << n << ": the CPU road draws every frame the same\n"
                                << r.report;
    }
}

TEST(StandinFrames, RawCpuBackEndMatchesTheCpuRoad)
{
    frame_comparison c = frame_comparison_standin("cpu_rawcpu_display", "display");
    c.other = {"raw CPU back end", MARLUNE_BINARY_DIR "/marlune-standin-rawcpu", {}};
    const frame_capture cpu = frame_capture_run(c, c.reference);
    const frame_capture raw = frame_capture_run(c, c.other);
    const frame_result r = frame_compare_captures(c, cpu, raw);
    EXPECT_TRUE(r.ok) << r.report;
    EXPECT_GE(r.compared, (int)c.frames - c.skip - 4) << r.report;
    // The other road was the raw one: the back end drew the transformed batches.
    EXPECT_EQ(cpu.log.find("[RAWCPU]"), std::string::npos);
    EXPECT_NE(raw.log.find("[RAWCPU] back end: fixed-function draws"), std::string::npos) << raw.log;
    EXPECT_EQ(raw.log.find("[RAWCPU] back end: fixed-function draws 0,"), std::string::npos) << raw.log;
}

TEST(StandinFrames, PlantedDifferencesAreReportedWithTheirFramesAndPlaces)
{
    // Frames 0 to 99: the torus crosses the near plane in the first and last few.
    frame_comparison c = frame_comparison_standin("planted_near_z", "display");
    c.frames = 100;
    c.other = {"CPU road without near-plane clipping", "", {"RECOMP_CLIP_NEAR_Z=0"}};
    const frame_capture cpu = frame_capture_run(c, c.reference);
    const frame_capture unclipped = frame_capture_run(c, c.other);
    const frame_result r = frame_compare_captures(c, cpu, unclipped);
    ASSERT_FALSE(r.ok) << r.report;
    ASSERT_GE(r.compared, 90) << r.report;
    EXPECT_GE(r.failed.size(), 8u) << r.report;
    const std::string folder = MARLUNE_BINARY_DIR "/frame_compare/planted_near_z/";
    for (int n : r.failed) {
        EXPECT_TRUE(scene_torus_crosses_near((uint32_t)n)) << "frame " << n << " differs\n" << r.report;
        EXPECT_NE(r.report.find("frame " + std::to_string(n) + ": "), std::string::npos) << n << "\n" << r.report;
        const auto [x, y] = r.first_at.at(n);
        EXPECT_TRUE(x >= (int)SCENE_X && x < (int)(SCENE_X + SCENE_W) && y >= (int)SCENE_Y &&
                    y < (int)(SCENE_Y + SCENE_H))
            << "frame " << n << " first differs at (" << x << ", " << y << ")";
    }
    for (const auto &[n, count] : r.differing)
        EXPECT_TRUE(count == 0 || scene_torus_crosses_near((uint32_t)n)) << "frame " << n << ": " << count;
    // The first failing frame in full: its first pixel, its regions, its pictures.
    const int first = r.failed.front();
    char stem[32];
    snprintf(stem, sizeof stem, "frame_%05d_", first);
    const auto [fx, fy] = r.first_at.at(first);
    EXPECT_NE(r.report.find("first (x, y) CPU road / CPU road without near-plane clipping: (" + std::to_string(fx) +
                            ", " + std::to_string(fy) + ") #"),
              std::string::npos)
        << r.report;
    EXPECT_EQ(r.report.find("3D box 0;"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("band 0; block lane 0; turning quad 0; cells 0;"), std::string::npos) << r.report;
    for (const char *kind : {"reference", "other", "diff"}) {
        int w = 0, h = 0;
        EXPECT_TRUE(ppm_size(folder + stem + kind + ".ppm", &w, &h)) << folder + stem + kind + ".ppm";
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }

    // The same pictures moved by one pixel: every judged frame differs, first
    // at the bars' first edge.
    frame_comparison moved = c;
    moved.name = "planted_shift";
    moved.other = {"CPU road moved right by one pixel", "", {}};
    const frame_result s = frame_compare_captures(moved, cpu, moved_right(cpu));
    ASSERT_FALSE(s.ok) << s.report;
    EXPECT_EQ(s.failed.size(), (size_t)s.compared) << s.report;
    for (int n : s.failed)
        EXPECT_EQ(s.first_at.at(n), std::make_pair(80, 0)) << "frame " << n << "\n" << s.report;
    EXPECT_NE(s.report.find("by region: 3D box "), std::string::npos) << s.report;

    // Excluding the 3D box in the crossing frames makes the first comparison pass.
    frame_comparison masked = c;
    masked.name = "planted_near_z_masked";
    for (int n = 0; n < (int)c.frames; n++)
        if (scene_torus_crosses_near((uint32_t)n))
            masked.exclusions.push_back({FRAME_EXCLUDE_OTHER,
                                         {(int)SCENE_X, (int)SCENE_Y, (int)SCENE_W, (int)SCENE_H},
                                         "the torus unclipped", n, n});
    const frame_result m = frame_compare_captures(masked, cpu, unclipped);
    EXPECT_TRUE(m.ok) << m.report;
}
