// The back end's clear, draw, flush and flip on lavapipe: what a flip hands
// to the present callbacks (the presented surface's colour, which guest
// memory holds after the flush), flips of surfaces never drawn, the screen
// choice of MARLUNE_VULKAN_PRESENT_SCREEN, and the stand-in's display
// scenario drawn through Vulkan against the CPU road.
#include <gtest/gtest.h>

#include <random>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guest/recomp.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_defer.h"
#include "support/frame_compare.h"
#include "support/guest_window.h"
#include "support/program_run.h"
#include "support/raw_quad.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_backend_stats.h"
#include "vulkan/vk_present.h"

namespace {

const uint64_t k_ram = 16ull << 20;

// What the present callbacks were given.
struct presented {
    ml_vk_frame_info frame;
    std::vector<uint8_t> pixels;
    int bgra;
};
std::vector<presented> s_presented;

int take_rgba(uint64_t, const ml_vk_frame_info *f, const void *p, uint64_t bytes)
{
    s_presented.push_back({*f, std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + bytes), 0});
    return 0;
}

int take_bgra(uint64_t, const ml_vk_frame_info *f, const void *p, uint64_t bytes)
{
    s_presented.push_back({*f, std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + bytes), 1});
    return 0;
}

nv2a_surface_desc surface_at(uint32_t va, uint32_t w, uint32_t h) { return {va, w, h, w * 4, 4, 1, 1}; }

nv2a_render_state plain_state(void)
{
    nv2a_render_state rs;
    memset(&rs, 0, sizeof rs);
    rs.color_mask = 0x01010101u;
    rs.surface_format = 0x8; // A8R8G8B8, pitch-linear, no depth
    return rs;
}

// The state with a pitch-linear Z24S8 depth buffer at zeta (the colour
// A8R8G8B8, pitch-linear) for a surface w pixels wide.
nv2a_render_state with_depth(nv2a_render_state rs, uint32_t zeta, uint32_t w)
{
    rs.surface_format = 0x8 | 2u << 4 | 1u << 8;
    rs.zeta_addr = zeta;
    rs.zeta_pitch = w * 4;
    return rs;
}

// With the clear rectangle of columns x0..x1 and rows y0..y1 (inclusive).
nv2a_render_state rect_state(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
{
    nv2a_render_state rs = plain_state();
    rs.clear_rect_h = x0 | x1 << 16;
    rs.clear_rect_v = y0 | y1 << 16;
    rs.clear_rect_flags = 3;
    return rs;
}

class VkBackendFrames : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_NE(guest_window_open(k_ram, true), nullptr);
        s_presented.clear();
        ml_vk_backend_flip_reset();
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1; // as the runtime's default: the table has on_flush
        c.gpu_transforms = 1; // as the runtime on a device with depth clamp and clip distances
        c.present = take_rgba;
        c.present_bgra = take_bgra;
        c.fatal = vk_test_fatal;
        ASSERT_TRUE(vk_test_backend_open(c, &backend, &table));
    }
    void TearDown() override
    {
        vk_test_backend_close(backend);
        VkTest::TearDown();
    }
    void clear(uint32_t va, uint32_t w, uint32_t h, uint32_t argb)
    {
        const nv2a_surface_desc d = surface_at(va, w, h);
        const nv2a_render_state rs = plain_state();
        table->on_clear(&d, &rs, 0xF0, argb, 0);
    }
    void flip(uint32_t va)
    {
        nv2a_backend_presented_override(1, va);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
    }
    uint32_t guest_word(uint32_t va) { return guest_window_rd32(va); }
    // The configuration of the depth tests: resident colour, both present
    // callbacks, and resident depth (GPU packer, Morton layout, several
    // buffers) when asked for.
    ml_vk_attach_config depth_config(uint32_t resident)
    {
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1;
        c.present = take_rgba;
        c.present_bgra = take_bgra;
        c.fatal = vk_test_fatal;
        c.resident_depth = c.gpu_depth_pack = c.gpu_morton_depth = c.multiple_depth = resident;
        return c;
    }
    // The back end made again with this configuration.
    void remake(const ml_vk_attach_config &c)
    {
        ml_vk_backend_destroy(backend);
        backend = nullptr;
        ASSERT_EQ(ml_vk_backend_create(&c, &backend), 0);
        ASSERT_EQ(ml_vk_backend_attach(backend), 0);
        table = ml_vk_backend_callbacks();
    }

    ml_vk_backend *backend = nullptr;
    nv2a_backend *table = nullptr;
};

// A cleared surface reaches the present callback as RGBA bytes of its size,
// described by its record, and guest memory holds the A8R8G8B8 words.
TEST_F(VkBackendFrames, FlipPresentsTheClearedSurface)
{
    const uint32_t va = 0x80010000u, w = 40, h = 30;
    clear(va, w, h, 0xFF336699u);
    flip(va);
    ASSERT_EQ(s_presented.size(), 1u);
    const presented &p = s_presented[0];
    EXPECT_EQ(p.frame.color_addr, va);
    EXPECT_EQ(p.frame.width, w);
    EXPECT_EQ(p.frame.height, h);
    ASSERT_EQ(p.pixels.size(), (size_t)w * h * 4);
    EXPECT_EQ(p.bgra, 0);
    int wrong = 0;
    for (size_t i = 0; i < p.pixels.size(); i += 4)
        wrong += p.pixels[i] != 0x33 || p.pixels[i + 1] != 0x66 || p.pixels[i + 2] != 0x99 || p.pixels[i + 3] != 0xFF;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(guest_word(va), 0xFF336699u);
    EXPECT_EQ(guest_word(va + (h - 1) * w * 4 + (w - 1) * 4), 0xFF336699u);
    EXPECT_EQ(backend->flips, 1u);

    // A partial clear keeps the rest: only the columns 0..9 of rows 0..4 change.
    const nv2a_surface_desc d = surface_at(va, w, h);
    const nv2a_render_state rs = rect_state(0, 9, 0, 4);
    table->on_clear(&d, &rs, 0xF0, 0xFF00FF00u, 0);
    flip(va);
    ASSERT_EQ(s_presented.size(), 2u);
    EXPECT_EQ(guest_word(va), 0xFF00FF00u);
    EXPECT_EQ(guest_word(va + 9 * 4 + 4 * w * 4), 0xFF00FF00u);
    EXPECT_EQ(guest_word(va + 10 * 4), 0xFF336699u);
    EXPECT_EQ(guest_word(va + 5 * w * 4), 0xFF336699u);
    const std::vector<uint8_t> &px = s_presented[1].pixels;
    EXPECT_EQ(px[1], 0xFF);                  // (0, 0) green
    EXPECT_EQ(px[(5 * w) * 4 + 2], 0x99);    // (0, 5) the first colour
}

// Clears whose clip is set to the cleared rectangle away from the origin (the
// front end describes the surface by the clip's size only) reach their
// rectangle, and clears of parts of a surface keep its record and target.
TEST_F(VkBackendFrames, ClearAwayFromTheOriginReachesItsRectangle)
{
    const uint32_t va = 0x80010000u, w = 64, h = 48, pitch = w * 4;
    clear(va, w, h, 0xFF000000u);
    const ml_vk_target *target = ml_vk_backend_target(backend, va);
    ASSERT_NE(target, nullptr);
    struct Case {
        uint32_t x, y, cw, ch, argb;
    } cases[] = {
        {16, 0, 16, 32, 0xFFC0C000u}, // a bar
        {0, 32, 64, 16, 0xFF102040u}, // the band below
        {40, 36, 8, 8, 0xFFFFFFFFu},  // a cell inside the band
    };
    for (const Case &c : cases) {
        const nv2a_surface_desc d = {va, c.cw, c.ch, pitch, 4, 1, 1};
        const nv2a_render_state rs = rect_state(c.x, c.x + c.cw - 1, c.y, c.y + c.ch - 1);
        table->on_clear(&d, &rs, 0xF0, c.argb, 0);
    }
    EXPECT_EQ(ml_vk_backend_target(backend, va), target) << "the surface's target is kept";
    EXPECT_EQ(backend->surface_count, 1u);
    // Resident colour reaches guest memory at a full completion.
    table->on_flush();
    // Each pixel holds the last clear that covered it.
    int wrong = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t want = 0xFF000000u;
            for (const Case &c : cases)
                if (x >= c.x && x < c.x + c.cw && y >= c.y && y < c.y + c.ch)
                    want = c.argb;
            const uint32_t got = guest_word(va + y * pitch + x * 4);
            if (got != want && ++wrong <= 5)
                ADD_FAILURE() << "(" << x << "," << y << "): " << std::hex << got << " instead of " << want;
        }
    EXPECT_EQ(wrong, 0);

    // A rectangle beyond the surface from its origin is no clip away from it:
    // the surface keeps its size.
    const nv2a_surface_desc d = surface_at(va, w, h);
    const nv2a_render_state rs = rect_state(0, 1023, 0, 1023);
    table->on_clear(&d, &rs, 0xF0, 0xFF445566u, 0);
    table->on_flush();
    EXPECT_EQ(ml_vk_backend_target(backend, va), target);
    EXPECT_EQ(backend->surfaces[0].desc.width, w);
    EXPECT_EQ(backend->surfaces[0].desc.height, h);
    EXPECT_EQ(guest_word(va + (h - 1) * pitch + (w - 1) * 4), 0xFF445566u);
    EXPECT_EQ(guest_word(va + h * pitch), 0u) << "nothing past the surface";
}

// Nothing is shown for an address never drawn (logged for the first 4 such
// flips only) or for no address; the window keeps its previous frame.
TEST_F(VkBackendFrames, NeverDrawnShowsNothing)
{
    clear(0x80010000u, 16, 16, 0xFF000000u);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++)
        flip(0x80200000u);
    flip(0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s_presented.empty());
    EXPECT_EQ(text_count(log, "never drawn: nothing shown"), 4) << log;
    EXPECT_NE(log.find("[Vulkan] flip 1 presents 80200000, never drawn: nothing shown\n"), std::string::npos) << log;
    EXPECT_EQ(backend->flips, 7u);
}

// A flush leaves the drawn colour in guest memory and presents nothing.
TEST_F(VkBackendFrames, FlushCompletesAndLeavesGuestMemoryCurrent)
{
    const uint32_t va = 0x80010000u;
    clear(va, 8, 8, 0xFF123456u);
    ASSERT_NE(table->on_flush, nullptr);
    table->on_flush();
    EXPECT_EQ(guest_word(va + 7 * 32 + 28), 0xFF123456u);
    EXPECT_TRUE(s_presented.empty()) << "a flush presents nothing";
}

// ---- The screen choice of MARLUNE_VULKAN_PRESENT_SCREEN -----------------------------------------

// The 64 x 48 screen is shown first; then a flip names a 32 x 24 surface
// after another surface was (or was not) cleared since the last flip.
TEST_F(VkBackendFrames, SmallerNamedSurfaceShowsTheScreen)
{
    struct Case {
        uint32_t other_w, other_h; // cleared at 0x80200000 before the second flip (0: none)
        uint32_t want;             // what the second flip shows
    } cases[] = {
        {0, 0, 0x80010000u},   // nothing drawn since: the screen again
        {64, 48, 0x80200000u}, // as large as the screen, drawn since the last flip: shown
        {48, 40, 0x80010000u}, // smaller than the screen: the screen again
    };
    setenv("MARLUNE_VULKAN_PRESENT_SCREEN", "1", 1);
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        ml_vk_backend_flip_reset();
        s_presented.clear();
        clear(0x80010000u, 64, 48, 0xFF0000FFu);
        clear(0x80100000u, 32, 24, 0xFF00FF00u);
        flip(0x80010000u);
        if (c.other_w)
            clear(0x80200000u, c.other_w, c.other_h, 0xFFFF0000u);
        clear(0x80100000u, 32, 24, 0xFF00FF00u);
        flip(0x80100000u);
        ASSERT_EQ(s_presented.size(), 2u);
        EXPECT_EQ(s_presented[0].frame.color_addr, 0x80010000u);
        EXPECT_EQ(s_presented[1].frame.color_addr, c.want) << "other " << c.other_w << "x" << c.other_h;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("MARLUNE_VULKAN_PRESENT_SCREEN");
    ml_vk_backend_flip_reset();
    EXPECT_NE(log.find("80100000 named, smaller than the screen; 80200000 drawn since the last flip shown (not "
                       "80010000 again)"),
              std::string::npos)
        << log;
    // Off (the default), the named surface is shown.
    s_presented.clear();
    flip(0x80100000u);
    ASSERT_EQ(s_presented.size(), 1u);
    EXPECT_EQ(s_presented[0].frame.color_addr, 0x80100000u);
}

// ---- Raw draws through the front end's ring -------------------------------------------------------

// Raw draws reach the back end whole with the deferred ring on (the default)
// and off: ten quads from inline streams the "executor" overwrites as soon
// as each call returns; a draw the preparation cannot take (a vertex program
// that runs off the store) and one the draw translation cannot express (an
// alpha function past the last), which the back end declines in both modes
// (so the front end draws them on the CPU); guest memory holds the same
// picture either way.
TEST_F(VkBackendFrames, RawDrawsThroughTheRingOnAndOff)
{
    const uint32_t va = 0x80010000u, w = 64, h = 64;
    const nv2a_surface_desc d = surface_at(va, w, h);
    nv2a_render_state rs = plain_state();
    std::vector<uint32_t> picture[2];
    for (int mode : {1, 0}) {
        setenv("RECOMP_PB_DECODE_THREAD", mode ? "1" : "0", 1);
        nv2a_defer_reset(1u << 20);
        nv2a_backend *calls = nv2a_defer_wrap(table);
        ASSERT_NE(calls, nullptr);
        EXPECT_EQ(calls != table, mode == 1) << "the ring's proxy table";
        calls->on_clear(&d, &rs, 0xF0, 0xFF000000u, 0);
        const uint64_t declined = backend->raw.cpu_declined, fixed = backend->raw.fixed_batches;
        for (uint32_t i = 0; i < 10; i++) {
            auto q = std::make_unique<raw_quad>(2.0f + 6.0f * (float)i, 4.0f + 5.0f * (float)i, 5.0f,
                                                0xFF102030u + i * 0x00140C08u);
            nv2a_draw_batch batch = {};
            batch.render_state = &rs;
            batch.raw = &q->raw;
            EXPECT_EQ(calls->on_draw_raw(&d, &batch), 1) << "quad " << i << " mode " << mode;
            // The executor reuses its inline buffer and index list at once.
            memset(q->pos, 0xFF, sizeof q->pos);
            memset(q->color, 0, sizeof q->color);
            std::fill(q->indices.begin(), q->indices.end(), 0);
        }
        raw_quad odd(40, 40, 8, 0xFFFFFFFFu);
        uint32_t program[136][4] = {};
        float constants[192][4] = {};
        odd.raw.kind = 1;
        odd.raw.ffp = nullptr;
        odd.raw.program = program;
        odd.raw.constants = constants;
        odd.raw.program_start = 130;
        odd.raw.program_length = 10;
        nv2a_draw_batch batch = {};
        batch.render_state = &rs;
        batch.raw = &odd.raw;
        EXPECT_EQ(calls->on_draw_raw(&d, &batch), 0) << "mode " << mode;
        EXPECT_EQ(backend->raw.cpu_declined, declined + 1);
        raw_quad alpha(40, 40, 8, 0xFFFFFFFFu);
        nv2a_render_state alpha_rs = rs;
        alpha_rs.alpha_test_enable = 1;
        alpha_rs.alpha_func = 520;
        batch.render_state = &alpha_rs;
        batch.raw = &alpha.raw;
        EXPECT_EQ(calls->on_draw_raw(&d, &batch), 0) << "mode " << mode;
        EXPECT_EQ(backend->raw.cpu_declined, declined + 2);
        // Taken raw draws are queued without waiting: the flip (called on the
        // real table here) comes after the ring has replayed them, as the
        // proxy's flip would.
        nv2a_defer_drain();
        flip(va);
        EXPECT_EQ(backend->raw.fixed_batches, fixed + 10);
        nv2a_defer_wrap(nullptr);
        nv2a_defer_reset(0);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                picture[mode].push_back(guest_word(va + y * w * 4 + x * 4));
        for (uint32_t i = 0; i < 10; i++)
            EXPECT_EQ(picture[mode][(6 + 5 * i) * w + 4 + 6 * i], 0xFF102030u + i * 0x00140C08u)
                << "quad " << i << " mode " << mode;
    }
    unsetenv("RECOMP_PB_DECODE_THREAD");
    EXPECT_TRUE(picture[0] == picture[1]) << "the ring changes nothing";
}

// ---- The stand-in's display scenario -----------------------------------------------------------

// The Vulkan road with the given colour residency setting and more settings;
// the texture cache's counters reported at flip 1 (MARLUNE_VULKAN_PROFILE).
frame_road vulkan_road(bool resident, const std::vector<std::string> &env = {})
{
    frame_road road = frame_road_vulkan();
    road.name += resident ? " resident" : " not resident";
    road.env.push_back("MARLUNE_VULKAN_PROFILE=1");
    road.env.push_back(resident ? "MARLUNE_VULKAN_RESIDENT_COLOR=1" : "MARLUNE_VULKAN_RESIDENT_COLOR=0");
    road.env.insert(road.env.end(), env.begin(), env.end());
    return road;
}

// What every Vulkan run of the scenario shows in its log: its residency,
// frames presented, no validation message, no draw left out, and the
// scene's textures from the texture cache (uploaded once, then served again
// within the first frame).
void expect_vulkan_log(const std::string &log, bool resident)
{
    EXPECT_NE(log.find(resident ? "[Vulkan] resident color targets: enabled"
                                : "[Vulkan] resident color targets: disabled"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Vulkan] completed frame 1: 640x480"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Vulkan validation]"), std::string::npos) << log;
    EXPECT_EQ(log.find("left out (not supported)"), std::string::npos) << log;
    const size_t at = log.find("[Vulkan texture cache] hits=");
    ASSERT_NE(at, std::string::npos) << log;
    unsigned long long hits = 0, uploads = 0;
    ASSERT_EQ(sscanf(log.c_str() + at, "[Vulkan texture cache] hits=%llu uploads=%llu", &hits, &uploads), 2);
    EXPECT_GT(uploads, 0u) << log.substr(at, 200);
    EXPECT_GT(hits, 0u) << log.substr(at, 200);
}

// The display scenario's 24 frames on the CPU road and on lavapipe (resident
// colour on, the default: colour stays on the GPU and is published at flips,
// with lazy completion) with the given settings, side by side; every frame
// after the first two must match (the report names the frame and the place).
frame_capture standin_matches_cpu(const std::string &name, const std::vector<std::string> &env)
{
    frame_comparison c = frame_comparison_standin(name, "display");
    c.frames = 24;
    c.other = vulkan_road(true, env);
    c.timeout_ms = 150000;
    frame_capture cpu, vk;
    const frame_result r = frame_compare_side_by_side(c, &cpu, &vk);
    EXPECT_TRUE(r.ok) << r.report;
    EXPECT_GE(r.compared, (int)c.frames - c.skip - 4) << r.report;
    expect_vulkan_log(vk.log, true);
    return vk;
}

TEST(VkBackendStandin, DisplayScenarioMatchesTheCpuRoad)
{
    // Every batch transformed on the CPU and drawn as decoded vertices.
    const frame_capture vk = standin_matches_cpu("vk_display", {"RECOMP_GPU_XF=0"});
    EXPECT_EQ(vk.log.find("[GPU] raw draws (RECOMP_GPU_XF="), std::string::npos) << vk.log;
}

// Residency changes where the colour lives, never the picture: with resident
// colour off (colour imported and written back around every draw) the frames
// are the same pixels as with it on, so they match the CPU road as well.
TEST(VkBackendStandin, DisplayScenarioIsTheSameWithoutResidency)
{
    frame_comparison c = frame_comparison_standin("vk_display_residency", "display");
    c.frames = 16;
    // Colour written back around every draw is the slower road: room for a loaded host.
    c.timeout_ms = 150000;
    c.reference = vulkan_road(true, {"RECOMP_GPU_XF=0"});
    c.other = vulkan_road(false, {"RECOMP_GPU_XF=0"});
    frame_capture on, off;
    const frame_result r = frame_compare_side_by_side(c, &on, &off);
    EXPECT_TRUE(r.ok) << r.report;
    expect_vulkan_log(on.log, true);
    expect_vulkan_log(off.log, false);
    int same = 0;
    for (const auto &[number, frame] : on.frames) {
        const auto it = off.frames.find(number);
        if (it == off.frames.end())
            continue;
        EXPECT_TRUE(frame.px == it->second.px) << "frame " << number << " differs with residency on and off";
        same++;
    }
    EXPECT_GE(same, (int)c.frames - c.skip - 4);
}

// The stand-in's textures (DXT1, swizzled A8R8G8B8 and the rendered linear
// texture) decoded on the GPU equal the CPU decoder's texels: with the decode
// check on, each GPU-decoded texture is also decoded on the CPU, read back
// and compared, and no difference is reported. The cache's counters show
// that the GPU decoded them.
TEST(VkBackendStandin, DecodeCheckFindsNoDifferenceInTheScenesTextures)
{
    frame_comparison c = frame_comparison_standin("vk_decode", "display");
    c.frames = 4;
    // Every texture decoded twice and compared, with validation: about 35 s
    // on an idle machine, so the same room as the other scenario runs.
    c.timeout_ms = 150000;
    frame_road road = frame_road_vulkan();
    road.env.push_back("MARLUNE_VULKAN_PROFILE=1");
    road.env.push_back("MARLUNE_VULKAN_DECODE_CHECK=1");
    const frame_capture vk = frame_capture_run(c, road);
    ASSERT_EQ(vk.error, "") << vk.log;
    EXPECT_EQ(vk.log.find("[decode check]"), std::string::npos) << vk.log;
    EXPECT_NE(vk.log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << vk.log;
    const size_t at = vk.log.find("GPU decoded=");
    ASSERT_NE(at, std::string::npos) << vk.log;
    unsigned long long decoded = 0;
    ASSERT_EQ(sscanf(vk.log.c_str() + at, "GPU decoded=%llu", &decoded), 1);
    EXPECT_GE(decoded, 3u) << "the DXT1, the swizzled and the rendered texture: " << vk.log.substr(at, 80);
}

// The same scenario with the raw draws transformed on the GPU (the default):
// the back end takes them (counted at flip 1), declines none, and its frames
// match the CPU road's.
TEST(VkBackendStandin, GpuTransformsMatchTheCpuRoad)
{
    const frame_capture vk = standin_matches_cpu("vk_gpu_xf", {"MARLUNE_VULKAN_PROFILE=1"});
    EXPECT_NE(vk.log.find("[GPU] raw draws (RECOMP_GPU_XF=all)"), std::string::npos) << vk.log;
    vk_raw_line raw;
    std::string line;
    ASSERT_TRUE(vk_raw_line_read(vk.log, &raw, &line)) << line << "\n" << vk.log;
    EXPECT_GT(raw.fixed + raw.program, 0u) << "raw draws were drawn by the GPU: " << line;
    EXPECT_EQ(raw.declined, 0u) << line;
}

// The window (SDL's dummy driver saves what it shows) shows the last frame
// as Vulkan drew it: the presenter's capture of that frame, the front end's
// dump of the flip and the window's last picture are the same pixels.
TEST(VkBackendStandin, WindowShowsWhatVulkanDrew)
{
    const std::string dir = temp_dir_make("vkwindow");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> env = vk_program_env();
    const std::vector<std::string> more = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + dir + "/appdata", "STANDIN_SCENARIO=display", "STANDIN_FRAMES=6",
        "-MARLUNE_SCENARIO", "-MARLUNE_FRAMES", "-RECOMP_HEADLESS", "SDL_VIDEODRIVER=dummy",
        "SDL_VIDEO_DUMMY_SAVE_FRAMES=1", "RECOMP_FB_WINDOW=1", "RECOMP_PRESENT_VSYNC=0", "RECOMP_FB_SIZE=640x480",
        "RECOMP_WINDOW_SCALE=1", "RECOMP_FB_DUMP=" + dir + "/flip", "RECOMP_FB_DUMP_FLIPS=1",
        "MARLUNE_VULKAN_BACKEND=1", "MARLUNE_VULKAN_DUMP_DIR=" + dir, "MARLUNE_VULKAN_DUMP_FIRST=5"};
    env.insert(env.end(), more.begin(), more.end());
    // The dummy driver writes its pictures into the working folder.
    std::string out, err;
    const std::string command = "cd '" + dir + "' && exec '" MARLUNE_BINARY_DIR "/marlune-standin' '" STANDIN_GAME_DIR "'";
    const int status = program_run_all({"/bin/sh", "-c", command}, env, &out, &err, 150000);
    const std::string log = out + err;
    ASSERT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[Vulkan] captured " + dir + "/frame-000005.ppm"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << log;

    const std::vector<std::string> shown = screen_image_files(dir, "SDL_window");
    const std::vector<std::string> flips = screen_image_files(dir, "flip");
    ASSERT_FALSE(shown.empty());
    ASSERT_EQ(flips.size(), 6u);
    screen_image window, flip, capture;
    std::string why;
    ASSERT_TRUE(screen_image_load_frame(shown.back(), 640, 480, &window, &why)) << why;
    ASSERT_TRUE(screen_image_load_bmp(flips.back(), &flip, &why)) << why;
    // The capture through ImageMagick, as a BMP the same reader takes.
    ASSERT_EQ(program_run_all({command_output("command -v convert"), dir + "/frame-000005.ppm", "BMP3:" + dir + "/capture.bmp"},
                              {}, &out, &err),
              0)
        << err;
    ASSERT_TRUE(screen_image_load_bmp(dir + "/capture.bmp", &capture, &why)) << why;
    ASSERT_EQ(flip.w, 640);
    ASSERT_EQ(capture.w, 640);
    EXPECT_TRUE(window.px == flip.px) << "the window's last picture is the last flip's surface";
    EXPECT_TRUE(capture.px == flip.px) << "the presenter's capture of that frame is the same";
    temp_dir_remove(dir);
}

} // namespace

// ---- Resident depth against the strict path ------------------------------------------------------

// A partial depth-and-stencil clear over random guest depth leaves the same
// guest bytes after a flush on every road: the strict path (loaded before and
// stored after the clear), resident depth in a D24 target (imported once,
// published at the flush), and resident depth in a D32 target kept on the
// 24-bit grid by each quantisation mode (D24 refused by the test setting);
// outside the rectangle the guest's own words survive.
TEST_F(VkBackendFrames, ResidentAndStrictDepthLeaveTheSameGuestBytes)
{
    const uint32_t va = 0x80010000u, zeta = 0x80020000u, w = 16, h = 8;
    std::mt19937 rng(5231);
    std::vector<uint32_t> start(w * h);
    for (uint32_t &x : start)
        x = (uint32_t)rng();
    struct Road {
        const char *what;
        uint32_t resident, quantized, draw, fragment, inline_draw, depth_format;
    } roads[] = {
        {"strict", 0, 0, 0, 0, 0, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {"resident D24", 1, 0, 0, 0, 0, VK_FORMAT_D24_UNORM_S8_UINT},
        {"resident D32, compute quantisation", 1, 1, 0, 0, 0, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {"resident D32, depth-only draw", 1, 1, 1, 0, 0, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {"resident D32, fragment rounding", 1, 1, 0, 1, 0, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {"resident D32, same-subpass input draw", 1, 1, 0, 0, 1, VK_FORMAT_D32_SFLOAT_S8_UINT},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        for (uint32_t i = 0; i < w * h; i++)
            guest_window_wr32(zeta + 4 * i, start[i]);
        if (road.quantized)
            setenv("MARLUNE_VULKAN_NO_D24_TARGETS", "1", 1);
        ml_vk_attach_config c = depth_config(road.resident);
        c.quantized_depth = road.quantized;
        c.depth_quant_draw = road.draw;
        c.depth_quant_fragment = road.fragment;
        c.depth_quant_inline = road.inline_draw;
        remake(c);
        const nv2a_surface_desc d = surface_at(va, w, h);
        nv2a_render_state rs = with_depth(rect_state(2, 9, 1, 4), zeta, w);
        table->on_clear(&d, &rs, 0xF3, 0xFF000000u, 0x12345678u);
        table->on_flush();
        unsetenv("MARLUNE_VULKAN_NO_D24_TARGETS");
        EXPECT_EQ(backend->strict_depth_pixels, road.resident ? 0u : 2u * w * h);
        EXPECT_EQ(backend->resident_depth != nullptr, road.resident == 1);
        ml_vk_target *t = ml_vk_backend_target(backend, va);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->depth_format, road.depth_format);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const bool inside = x >= 2 && x <= 9 && y >= 1 && y <= 4;
                EXPECT_EQ(guest_word(zeta + 4 * (y * w + x)), inside ? 0x12345678u : start[y * w + x])
                    << x << "," << y;
            }
    }
}

namespace {

// The byte offset of texel (x, y) in a Z24S8 depth buffer: pitch-linear rows,
// or the swizzled order of a w x h buffer (powers of two), x in the even bits.
uint32_t depth_offset(uint32_t x, uint32_t y, uint32_t w, uint32_t h, bool swizzled)
{
    if (!swizzled)
        return (y * w + x) * 4;
    uint32_t t = 0;
    while ((1u << (t + 1)) <= w && (1u << (t + 1)) <= h)
        t++;
    uint32_t m = 0;
    for (uint32_t b = 0; b < t; b++)
        m |= ((x >> b) & 1u) << (2 * b) | ((y >> b) & 1u) << (2 * b + 1);
    const uint32_t high = w > h ? x >> t : y >> t;
    return (m + (high << (2 * t))) * 4;
}

} // namespace

// Guest CPU edits of a depth buffer that the GPU also writes, on the strict
// road and with resident depth, linear and swizzled: the guest changes only
// the depth bytes of one texel and only the stencil byte of another between
// two clears; the second clear rewrites the stencil of a column through the
// first. Each edit survives in its own part of the texel and the GPU's newer
// value everywhere else. With lazy completion a guest completion writes no
// guest depth (resident depth stays on the GPU), and the flip publishes it.
// Both roads leave the same guest bytes, and those equal the expectation.
TEST_F(VkBackendFrames, GuestDepthEditsMergePerTexelAndTheFlipPublishes)
{
    const uint32_t va = 0x80010000u, zeta = 0x80020000u, w = 16, h = 8;
    const uint32_t ax = 3, ay = 2, bx = 5, by = 3; // the depth edit and the stencil edit
    struct Road {
        const char *name;
        bool resident, swizzled;
    };
    const Road roads[] = {{"strict linear", false, false},
                          {"resident linear", true, false},
                          {"strict swizzled", false, true},
                          {"resident swizzled", true, true}};
    std::vector<uint32_t> bytes[4];
    for (int k = 0; k < 4; k++) {
        const Road &road = roads[k];
        SCOPED_TRACE(road.name);
        std::mt19937 rng(5231);
        std::vector<uint32_t> start(w * h);
        for (uint32_t &x : start)
            x = (uint32_t)rng();
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                guest_window_wr32(zeta + depth_offset(x, y, w, h, road.swizzled), start[y * w + x]);
        ASSERT_NE(start[ay * w + ax] >> 8, 0xABCDEFu);
        ASSERT_NE(start[by * w + bx] & 0xFF, 0xCCu);
        ml_vk_attach_config c = depth_config(road.resident);
        c.lazy_completion = 1;
        remake(c);
        const nv2a_surface_desc d = surface_at(va, w, h);
        nv2a_render_state rs = rect_state(2, 9, 1, 4);
        rs.surface_format = 0x8 | 2u << 4 | (road.swizzled ? 2u << 8 | 4u << 16 | 3u << 24 : 1u << 8);
        rs.zeta_addr = zeta;
        rs.zeta_pitch = w * 4;
        table->on_clear(&d, &rs, 0xF3, 0xFF000000u, 0x12345678u);
        table->on_flush();
        uint8_t *a = g_xbox_mem_offset + zeta + depth_offset(ax, ay, w, h, road.swizzled);
        uint8_t *b = g_xbox_mem_offset + zeta + depth_offset(bx, by, w, h, road.swizzled);
        // A guest completion with lazy completion: resident depth is not in guest memory yet.
        EXPECT_EQ(guest_word(zeta + depth_offset(ax, ay, w, h, road.swizzled)),
                  road.resident ? start[ay * w + ax] : 0x12345678u);
        a[1] = 0xEF, a[2] = 0xCD, a[3] = 0xAB; // depth bytes only
        b[0] = 0xCC;                           // the stencil byte only
        nv2a_render_state column = rs;
        column.clear_rect_h = ax | ax << 16;
        column.clear_rect_v = 0 | (h - 1) << 16;
        table->on_clear(&d, &column, 0x02, 0, 0x00000011u); // stencil only
        table->on_flush();
        if (road.resident)
            EXPECT_EQ(a[0], start[ay * w + ax] & 0xFF) << "published at a lazy completion";
        flip(va);
        ml_vk_target *t = ml_vk_backend_target(backend, va);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->depth_format,
                  road.resident ? (uint32_t)VK_FORMAT_D24_UNORM_S8_UINT : (uint32_t)VK_FORMAT_D32_SFLOAT_S8_UINT);
        EXPECT_EQ(backend->strict_depth_pixels == 0, road.resident);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const bool inside = x >= 2 && x <= 9 && y >= 1 && y <= 4;
                uint32_t want = inside ? 0x12345678u : start[y * w + x];
                if (x == ax && y == ay)
                    want = 0xABCDEF00u | (want & 0xFF);
                if (x == bx && y == by)
                    want = (want & ~0xFFu) | 0xCC;
                if (x == ax)
                    want = (want & ~0xFFu) | 0x11;
                const uint32_t got = guest_word(zeta + depth_offset(x, y, w, h, road.swizzled));
                EXPECT_EQ(got, want) << x << "," << y;
                bytes[k].push_back(got);
            }
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_EQ(bytes[2], bytes[3]);
}

// A full completion with resident depth and command batching: a surface with
// draws still recorded has its colour read early when completions keep depth
// on the GPU (the guest's depth bytes stay as they were), and together with
// its depth when they publish depth (no early read; the depth reaches guest
// memory). Either way guest memory then holds the drawn colour.
TEST_F(VkBackendFrames, CompletionReadsColourEarlyOrWithItsDepth)
{
    const uint32_t va = 0x80010000u, zeta = 0x80020000u, w = 32, h = 16;
    for (int keeps : {1, 0}) {
        SCOPED_TRACE(keeps ? "completion keeps depth" : "completion publishes depth");
        for (uint32_t i = 0; i < w * h; i++)
            guest_window_wr32(zeta + 4 * i, 0xFFFFFF00u | i);
        ml_vk_attach_config c = depth_config(1);
        c.gpu_transforms = 1;
        c.batch_draws = 1;
        c.completion_keeps_depth = (uint32_t)keeps;
        remake(c);
        const nv2a_surface_desc d = surface_at(va, w, h);
        nv2a_render_state rs = with_depth(plain_state(), zeta, w);
        table->on_clear(&d, &rs, 0xF3, 0xFF000000u, 0x00ABCD42u);
        raw_quad q(4, 4, 8, 0xFF20A040u);
        nv2a_draw_batch batch = {};
        batch.render_state = &rs;
        batch.raw = &q.raw;
        ASSERT_EQ(table->on_draw_raw(&d, &batch), 1);
        const uint64_t early = ml_vk_backend_counters_of()->early_color_reads;
        table->on_flush();
        EXPECT_EQ(ml_vk_backend_counters_of()->early_color_reads - early, keeps ? 1u : 0u);
        EXPECT_EQ(guest_word(va + 6 * w * 4 + 6 * 4), 0xFF20A040u);
        EXPECT_EQ(guest_word(va + 14 * w * 4 + 20 * 4), 0xFF000000u);
        for (uint32_t i : {0u, 77u, w * h - 1})
            EXPECT_EQ(guest_word(zeta + 4 * i), keeps ? 0xFFFFFF00u | i : 0x00ABCD42u) << i;
    }
}

// A guest reusing a resident depth buffer's memory for a colour surface: the
// depth is published first and let go (the colour surface goes on, nothing is
// fatal), so guest memory holds the drawn depth until the new colour is
// published by the flip.
TEST_F(VkBackendFrames, ColourOverResidentDepthPublishesItFirst)
{
    const uint32_t va = 0x80010000u, zeta = 0x80020000u, w = 16, h = 8;
    for (uint32_t i = 0; i < w * h; i++)
        guest_window_wr32(zeta + 4 * i, 0);
    ml_vk_attach_config c = depth_config(1);
    c.lazy_completion = 1;
    c.completion_keeps_depth = 1;
    remake(c);
    const nv2a_surface_desc d = surface_at(va, w, h);
    nv2a_render_state rs = with_depth(plain_state(), zeta, w);
    table->on_clear(&d, &rs, 0xF3, 0xFF000000u, 0x00C0FFEEu);
    flip(va);
    EXPECT_EQ(guest_word(zeta), 0u) << "completions keep resident depth on the GPU";
    clear(zeta, w, h, 0xFF0000FFu); // colour now where the depth was
    EXPECT_EQ(guest_word(zeta), 0x00C0FFEEu);
    EXPECT_EQ(guest_word(zeta + 4 * (w * h - 1)), 0x00C0FFEEu);
    flip(zeta);
    EXPECT_EQ(guest_word(zeta), 0xFF0000FFu);
    EXPECT_EQ(guest_word(zeta + 4 * (w * h - 1)), 0xFF0000FFu);
}

// With profiling, flip 1 reports the resident depth counters: a full depth
// clear binds without importing (a clear skip), the flip's completion
// publishes it with a queued read-back, and the packed words went to guest
// memory by a buffer swap instead of a copy. Without resident depth the
// lines are absent.
TEST_F(VkBackendFrames, FlipReportsTheResidentDepthCounters)
{
    const uint32_t va = 0x80010000u, zeta = 0x80020000u, w = 16, h = 8;
    for (uint32_t resident : {1u, 0u}) {
        SCOPED_TRACE(resident ? "resident" : "strict");
        setenv("MARLUNE_VULKAN_PROFILE", "1", 1);
        remake(depth_config(resident));
        unsetenv("MARLUNE_VULKAN_PROFILE");
        const nv2a_surface_desc d = surface_at(va, w, h);
        nv2a_render_state rs = with_depth(plain_state(), zeta, w);
        testing::internal::CaptureStderr();
        table->on_clear(&d, &rs, 0xF3, 0xFF000000u, 0x00ABCD42u);
        flip(va);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(guest_word(zeta + 4 * (w * h - 1)), 0x00ABCD42u);
        const std::string line = "[Vulkan depth residency] binds=1 imports=0 writebacks=1 CPU merges=0 GPU copies=0 "
                                 "clear skips=1 clean reuses=0 queued readbacks=1 relayouts=0\n";
        EXPECT_EQ(log.find(line) != std::string::npos, resident == 1) << log;
        EXPECT_EQ(log.find("depth_bytes=" + std::to_string(w * h * 4) + "\n") != std::string::npos, resident == 1)
            << log;
        EXPECT_EQ(log.find("[Vulkan depth switches] ") != std::string::npos, resident == 1) << log;
        EXPECT_EQ(log.find("[Vulkan unchanged attachments] ") != std::string::npos, resident == 1) << log;
    }
}
