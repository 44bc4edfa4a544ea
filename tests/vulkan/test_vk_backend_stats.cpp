// The back end's reports: the interval line's numbers for known intervals,
// and which lines a run of flips prints under each profiling switch (counted
// per flip, never timed), with the frame-cost lines' keys in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest/recomp.h"
#include "nv2a/nv2a_backend.h"
#include "support/guest_window.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_backend_stats.h"
#include "vulkan/vk_present.h"

namespace {

std::string line_of(std::vector<uint64_t> us, uint64_t flips)
{
    char text[400];
    ml_vk_interval_line(us.data(), flips, text, sizeof text);
    return text;
}

// 120 intervals of 16,667 us are 60 fps; a spread of 1..120 ms gives its
// percentiles by rank whatever the order; all zero gives 0 fps.
TEST(VkBackendStats, IntervalLine)
{
    std::vector<uint64_t> spread;
    for (uint64_t i = 1; i <= 120; i++)
        spread.push_back(i * 1000);
    std::shuffle(spread.begin(), spread.end(), std::mt19937(7));
    struct Case {
        std::vector<uint64_t> us;
        uint64_t flips;
        const char *line;
    } cases[] = {
        {std::vector<uint64_t>(120, 16667), 121,
         "[Vulkan frame intervals] flips 1..121: 60.00 fps mean 16.67ms p95 16.67ms p99 16.67ms max 16.67ms "
         ">20ms=0 >33ms=0 (guest completions, not XR display)\n"},
        // Sum 7,260 ms: 16.53 fps; ranks 114, 119 and 120; 100 above 20 ms and 87 above 33.333 ms.
        {spread, 240,
         "[Vulkan frame intervals] flips 120..240: 16.53 fps mean 60.50ms p95 114.00ms p99 119.00ms max 120.00ms "
         ">20ms=100 >33ms=87 (guest completions, not XR display)\n"},
        {std::vector<uint64_t>(120, 0), 120,
         "[Vulkan frame intervals] flips 0..120: 0.00 fps mean 0.00ms p95 0.00ms p99 0.00ms max 0.00ms "
         ">20ms=0 >33ms=0 (guest completions, not XR display)\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(line_of(c.us, c.flips), c.line);

    // The list prints at its 120th interval and starts again.
    ml_vk_frame_intervals list;
    memset(&list, 0, sizeof list);
    const std::string path = temp_dir_make("vkstats") + "/out";
    FILE *out = fopen(path.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    for (uint64_t f = 2; f <= 241; f++)
        ml_vk_interval_add(&list, f, 16667, out);
    fclose(out);
    const std::string text = read_text(path);
    EXPECT_EQ(text_count(text, "[Vulkan frame intervals] "), 2) << text;
    EXPECT_NE(text.find("flips 1..121: 60.00 fps"), std::string::npos) << text;
    EXPECT_NE(text.find("flips 121..241: 60.00 fps"), std::string::npos) << text;
    temp_dir_remove(path.substr(0, path.rfind('/')));
}

const uint64_t k_ram = 16ull << 20;
const char *const k_switches[] = {"MARLUNE_VULKAN_FRAME_COSTS", "MARLUNE_VULKAN_PROFILE",
                                  "MARLUNE_VULKAN_FRAME_PROFILE"};

int take(uint64_t, const ml_vk_frame_info *, const void *, uint64_t) { return 0; }

// The keys of a report line ("key=value" words) in order.
std::vector<std::string> keys_of(const std::string &line)
{
    std::vector<std::string> keys;
    size_t at = 0;
    while ((at = line.find('=', at)) != std::string::npos) {
        size_t start = line.rfind(' ', at);
        keys.push_back(line.substr(start + 1, at - start - 1));
        at++;
    }
    return keys;
}

std::vector<std::string> lines_with(const std::string &log, const std::string &tag)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = log.find(tag, at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end - at));
        at = end;
    }
    return out;
}

class VkBackendReports : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_NE(guest_window_open(k_ram, true), nullptr);
        ml_vk_backend_flip_reset();
    }
    void TearDown() override
    {
        for (const char *n : k_switches)
            unsetenv(n);
        guest_window_close();
        VkTest::TearDown();
    }
    // Flips a cleared 16 x 16 surface `flips` times under the switches; the log.
    std::string run(const char *const *values, uint32_t flips, bool draw = false)
    {
        for (int i = 0; i < 3; i++)
            if (values[i])
                setenv(k_switches[i], values[i], 1);
            else
                unsetenv(k_switches[i]);
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1;
        c.present = take;
        ml_vk_backend *b = nullptr;
        EXPECT_EQ(ml_vk_backend_create(&c, &b), 0);
        EXPECT_EQ(ml_vk_backend_attach(b), 0);
        nv2a_backend *table = ml_vk_backend_callbacks();
        const nv2a_surface_desc d = {0x80100000u, 16, 16, 64, 4, 1, 1};
        nv2a_render_state rs;
        memset(&rs, 0, sizeof rs);
        rs.color_mask = 0x01010101u;
        rs.surface_format = 0x8;
        testing::internal::CaptureStderr();
        for (uint32_t f = 0; f < flips; f++) {
            table->on_clear(&d, &rs, 0xF0, 0xFF000000u | f, 0);
            if (draw) {
                // One triangle of screen-space vertices, as the front end hands them after its CPU transform.
                const nv2a_batch_vertex v[3] = {{1.0f, 1.0f, 0, 1, 0xFFFF0000u, 0, 0},
                                                {15.0f, 2.0f, 0, 1, 0xFF00FF00u, 0, 0},
                                                {3.0f, 14.0f, 0, 1, 0xFF0000FFu, 0, 0}};
                nv2a_draw_batch batch;
                memset(&batch, 0, sizeof batch);
                batch.vertices = v;
                batch.vertex_count = 3;
                batch.render_state = &rs;
                table->on_draw(&d, &batch);
            }
            nv2a_backend_presented_override(1, d.color_addr);
            table->on_flip();
            nv2a_backend_presented_override(0, 0);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        ml_vk_backend_destroy(b);
        return log;
    }
};

// Which lines 121 flips print under each switch.
TEST_F(VkBackendReports, LinesFollowTheSwitches)
{
    struct Case {
        const char *values[3]; // frame costs, profile, frame profile
        int cost_lines, interval_lines, periodic_lines, cpu_lines;
    } cases[] = {
        {{nullptr, nullptr, nullptr}, 0, 0, 0, 0},
        {{"0", "0", "0"}, 0, 0, 0, 0},
        {{nullptr, nullptr, "1"}, 0, 1, 0, 0},
        {{"1", nullptr, nullptr}, 120, 1, 3, 0},
        {{"1", "1", nullptr}, 120, 1, 3, 2},
        {{nullptr, "1", nullptr}, 0, 1, 3, 2},
    };
    for (const Case &c : cases) {
        const std::string log = run(c.values, 121);
        const std::string what = std::string("costs ") + (c.values[0] ? c.values[0] : "-") + " profile " +
                                 (c.values[1] ? c.values[1] : "-") + " frame profile " +
                                 (c.values[2] ? c.values[2] : "-");
        EXPECT_EQ(text_count(log, "[Vulkan frame costs] "), c.cost_lines) << what;
        EXPECT_EQ(text_count(log, "[Vulkan frame submissions] "), c.cost_lines) << what;
        EXPECT_EQ(text_count(log, "[Vulkan frame intervals] flips 1..121: "), c.interval_lines) << what << log;
        // Flips 1, 60 and 120.
        EXPECT_EQ(text_count(log, "[Vulkan command batches] live targets: draws="), c.periodic_lines) << what;
        EXPECT_EQ(text_count(log, "[Vulkan raw vertices] GPU fixed batches="), c.periodic_lines) << what;
        EXPECT_EQ(text_count(log, "[Vulkan depth roundtrips] batched live targets "
                                  "NEVER/LESS/EQUAL/LEQUAL/GREATER/NOTEQUAL/GEQUAL/ALWAYS: "),
                  c.periodic_lines)
            << what;
        // Flips 60 and 120 only.
        EXPECT_EQ(text_count(log, "[Vulkan CPU graphics] texture_pixels="), c.cpu_lines) << what;
        if (!c.values[0] && !c.values[1] && !c.values[2])
            EXPECT_EQ(log.find("[Vulkan "), std::string::npos) << "nothing at all with every switch off:\n" << log;
    }
}

// The frame-cost lines carry their keys in order, one per flip after the first,
// numbered by flip; the draws of the frame are counted in the submissions.
TEST_F(VkBackendReports, FrameCostLines)
{
    const char *values[3] = {"1", nullptr, nullptr};
    const std::string log = run(values, 3);
    const std::vector<std::string> costs = lines_with(log, "[Vulkan frame costs] ");
    const std::vector<std::string> subs = lines_with(log, "[Vulkan frame submissions] ");
    ASSERT_EQ(costs.size(), 2u) << log;
    ASSERT_EQ(subs.size(), 2u) << log;
    const std::vector<std::string> cost_keys = {
        "frame", "interval_ms", "draw_ms", "clear_ms", "flip_flush_ms", "cache_trim_ms", "completion_ms",
        "prepare_ms", "other_ms", "pipeline_ms", "batch_wait_ms", "batch_gpu_ms", "depth_upload_wait_ms",
        "gpu_timing", "surface_ms", "coherence_ms", "imports_ms", "raster_ms", "store_ms", "texture_uploads",
        "draw_cpu_ms", "clear_cpu_ms", "flip_cpu_ms", "cache_trim_cpu_ms", "completion_cpu_ms", "prepare_cpu_ms",
        "completion_calls", "thread_cpu_timing", "eye_ms", "eye_cpu_ms"};
    const std::vector<std::string> sub_keys = {
        "frame", "batch_submit_ms", "batch_record_ms", "batch_retire_ms", "batch_submissions", "batch_draws",
        "sync_render_submissions", "sync_render_gpu_ms", "sync_render_host_ms", "depth_copy_ms",
        "depth_copy_calls"};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(keys_of(costs[i]), cost_keys) << costs[i];
        EXPECT_EQ(keys_of(subs[i]), sub_keys) << subs[i];
        unsigned long long frame = 0;
        double interval = -1, draw = -1, clear = -1, flush = -1;
        ASSERT_EQ(sscanf(costs[i].c_str(),
                         "[Vulkan frame costs] frame=%llu interval_ms=%lf draw_ms=%lf clear_ms=%lf flip_flush_ms=%lf",
                         &frame, &interval, &draw, &clear, &flush),
                  5)
            << costs[i];
        EXPECT_EQ(frame, i + 2);
        EXPECT_GT(interval, 0.0);
        EXPECT_GT(clear, 0.0) << "the frame's clear is timed";
        EXPECT_GE(interval, clear + flush) << costs[i];
        EXPECT_NE(costs[i].find(" thread_cpu_timing=1 "), std::string::npos) << costs[i];
    }
}

// The draw's time split into its five phases: with frame costs each phase
// of a frame with a draw is timed, and together they lie within the draw's
// time; the raster phase records the draw itself.
TEST_F(VkBackendReports, DrawTimeSplitsIntoPhases)
{
    const char *values[3] = {"1", nullptr, nullptr};
    const std::string log = run(values, 3, true);
    const std::vector<std::string> costs = lines_with(log, "[Vulkan frame costs] ");
    ASSERT_EQ(costs.size(), 2u) << log;
    for (const std::string &line : costs) {
        double draw = -1, split[5] = {-1, -1, -1, -1, -1};
        const char *names[5] = {" surface_ms=", " coherence_ms=", " imports_ms=", " raster_ms=", " store_ms="};
        ASSERT_EQ(sscanf(line.c_str() + line.find(" draw_ms="), " draw_ms=%lf", &draw), 1) << line;
        double sum = 0;
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(sscanf(line.c_str() + line.find(names[i]) + strlen(names[i]), "%lf", &split[i]), 1) << line;
            EXPECT_GE(split[i], 0.0) << line;
            sum += split[i];
        }
        EXPECT_GT(split[3], 0.0) << "the draw itself is timed: " << line;
        EXPECT_GT(draw, 0.0) << line;
        EXPECT_LE(sum, draw + 0.002) << line;
        EXPECT_GE(sum, 0.5 * draw) << "the phases cover the draw: " << line;
    }
}

// The per-second draw line in its format (milliseconds with one decimal).
TEST(VkBackendStats, DrawWindowLine)
{
    const uint64_t us[ML_VK_DRAW_PHASES] = {1500, 2540, 0, 10000, 449};
    char line[256];
    ml_vk_draw_window_line(us, 7, 2, line, sizeof line);
    EXPECT_STREQ(line, "[Vulkan backend] 7 batches: surface 1.5ms CPU edits 2.5ms imports 0.0ms draw 10.0ms "
                       "writeback 0.4ms (color disabled=2)\n");
}

// With profiling, the cumulative counters count where the work happens: 60
// frames of one CPU-transformed triangle each give 60 batches and 180
// vertices of CPU geometry, and each flip's completion starts one early
// colour read of the dirty resident surface.
TEST_F(VkBackendReports, ProfileCountersCountTheWork)
{
    const char *values[3] = {nullptr, "1", nullptr};
    const std::string log = run(values, 60, true);
    EXPECT_NE(log.find("[Vulkan CPU geometry] batches=60 vertices=180 (includes pretransformed input)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Vulkan completion overlap] early_color_reads=1\n"), std::string::npos) << "flip 1: " << log;
    EXPECT_NE(log.find("[Vulkan completion overlap] early_color_reads=60\n"), std::string::npos) << "flip 60: " << log;
}

} // namespace
