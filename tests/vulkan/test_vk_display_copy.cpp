// The internal resolution on lavapipe: with a display scale above 1 the back
// end mirrors a surface's draws and clears into a copy of the scaled size and
// presents that copy; Pillow's box filter brings the scaled picture back to
// the guest's size, where it matches the guest's own frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "guest/recomp.h"
#include "nv2a/nv2a_backend.h"
#include "support/guest_window.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_display_copy.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_runtime.h"

namespace {

const uint64_t k_ram = 16ull << 20;
const uint32_t W = 64, H = 48, VA = 0x80100000u;

struct presented {
    uint32_t w, h;
    std::vector<uint8_t> rgba;
};
std::vector<presented> s_presented;
float s_scale = 1.0f;

int take_rgba(uint64_t, const ml_vk_frame_info *f, const void *p, uint64_t bytes)
{
    s_presented.push_back({f->width, f->height, std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + bytes)});
    return 0;
}
float scale_of(uint64_t) { return s_scale; }

// The copy's sizes: each side times the scale, rounded.
TEST(VkDisplayCopySize, Sizes)
{
    struct Case {
        uint32_t w, h;
        float scale;
        uint32_t cw, ch;
    } cases[] = {{640, 480, 1.0f, 640, 480}, {640, 480, 1.5f, 960, 720}, {640, 480, 2.0f, 1280, 960},
                 {640, 480, 4.0f, 2560, 1920}, {3, 1, 1.5f, 5, 2}};
    for (const Case &c : cases) {
        uint32_t cw = 0, ch = 0;
        ml_vk_display_copy_size(c.w, c.h, c.scale, &cw, &ch);
        EXPECT_EQ(cw, c.cw) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(ch, c.ch) << c.w << "x" << c.h << " at " << c.scale;
    }
}

class VkDisplayCopy : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_NE(guest_window_open(k_ram, true), nullptr);
        s_presented.clear();
        s_scale = 1.0f;
        ml_vk_backend_flip_reset();
        attach(0);
        dir = temp_dir_make("vkcopy");
    }
    // A new back end (the previous one destroyed), with or without the GPU's colour conversion.
    void attach(uint32_t gpu_color_pack)
    {
        ml_vk_backend_destroy(backend);
        backend = nullptr;
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1;
        c.gpu_color_pack = gpu_color_pack;
        c.present = take_rgba;
        c.display_scale = scale_of;
        c.fatal = [](int32_t r, const char *what) {
            fprintf(stderr, "fatal %s %d\n", what, r);
            abort();
        };
        ASSERT_TRUE(vk_test_backend_open(c, &backend, &table));
    }
    void TearDown() override
    {
        vk_test_backend_close(backend);
        temp_dir_remove(dir);
        VkTest::TearDown();
    }
    // A frame: a dark clear, a shaded triangle with slanted edges and a small
    // bright quad, then the flip.
    void frame(uint32_t va = VA)
    {
        const nv2a_surface_desc d = {va, W, H, W * 4, 4, 1, 1};
        nv2a_render_state rs;
        memset(&rs, 0, sizeof rs);
        rs.color_mask = 0x01010101u;
        rs.surface_format = 0x8;
        table->on_clear(&d, &rs, 0xF0, 0xFF102040u, 0);
        const nv2a_batch_vertex v[9] = {
            {5.0f, 3.0f, 0, 1, 0xFFFF0000u, 0, 0},   {60.0f, 20.0f, 0, 1, 0xFF00FF00u, 0, 0},
            {12.0f, 45.0f, 0, 1, 0xFF0000FFu, 0, 0}, {40.0f, 30.0f, 0, 1, 0xFFFFFFFFu, 0, 0},
            {56.0f, 30.0f, 0, 1, 0xFFFFFFFFu, 0, 0}, {40.0f, 44.0f, 0, 1, 0xFFFFFFFFu, 0, 0},
            {40.0f, 44.0f, 0, 1, 0xFFFFFFFFu, 0, 0}, {56.0f, 30.0f, 0, 1, 0xFFFFFFFFu, 0, 0},
            {56.0f, 44.0f, 0, 1, 0xFFFFFFFFu, 0, 0}};
        nv2a_draw_batch b;
        memset(&b, 0, sizeof b);
        b.vertices = v;
        b.vertex_count = 9;
        b.render_state = &rs;
        table->on_draw(&d, &b);
        nv2a_backend_presented_override(1, va);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
    }
    // Pillow's box filter of a w x h RGBA picture down to W x H.
    std::vector<uint8_t> box_down(const presented &p)
    {
        const std::string in = dir + "/in.raw", out = dir + "/out.raw";
        FILE *f = fopen(in.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f)
            return {};
        fwrite(p.rgba.data(), 1, p.rgba.size(), f);
        fclose(f);
        const std::string script = "from PIL import Image; import sys; "
                                   "open(sys.argv[2], 'wb').write(Image.frombytes('RGBA', (int(sys.argv[3]), "
                                   "int(sys.argv[4])), open(sys.argv[1], 'rb').read()).resize((" +
                                   std::to_string(W) + ", " + std::to_string(H) + "), Image.BOX).tobytes())";
        std::string o, e;
        EXPECT_EQ(program_run_all({"/usr/bin/python3", "-c", script, in, out, std::to_string(p.w), std::to_string(p.h)},
                                  {}, &o, &e),
                  0)
            << e;
        const std::string bytes = read_text(out);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    ml_vk_backend *backend = nullptr;
    nv2a_backend *table = nullptr;
    std::string dir;
};

// At each scale the flip after the one that takes the scale presents the
// copy's size; brought back to the guest's size it matches the guest's frame
// (colours to the byte away from edges, edges within the box filter's reach).
TEST_F(VkDisplayCopy, ScaledFrameMatchesTheGuestFrameDownsampled)
{
    testing::internal::CaptureStderr();
    frame();
    ASSERT_EQ(s_presented.size(), 1u);
    const presented guest = s_presented[0];
    ASSERT_EQ(guest.w, W);
    struct Case {
        float scale;
        uint32_t w, h;
    } cases[] = {{2.0f, 128, 96}, {4.0f, 256, 192}, {3.0f, 192, 144}};
    for (const Case &c : cases) {
        s_scale = c.scale;
        s_presented.clear();
        frame(); // takes the scale: the frame was not mirrored at it
        frame();
        ASSERT_EQ(s_presented.size(), 2u);
        const presented &p = s_presented[1];
        ASSERT_EQ(p.w, c.w) << c.scale;
        ASSERT_EQ(p.h, c.h) << c.scale;
        const std::vector<uint8_t> down = box_down(p);
        ASSERT_EQ(down.size(), guest.rgba.size());
        uint64_t sum = 0;
        int far = 0;
        for (size_t i = 0; i < down.size(); i++) {
            if (i % 4 == 3)
                continue;
            const int diff = std::abs((int)down[i] - (int)guest.rgba[i]);
            sum += (uint64_t)diff;
            far += diff > 48;
        }
        const double mean = (double)sum / (double)(W * H * 3);
        EXPECT_LT(mean, 3.0) << "scale " << c.scale;
        EXPECT_LT(far, (int)(W * H * 3 / 25)) << "scale " << c.scale << ": only edge pixels differ much";
        // The quad's inside and the clear are exact.
        for (uint32_t y : {2u, 36u})
            for (uint32_t x : {62u, 48u}) {
                const size_t at = ((size_t)y * W + x) * 4;
                EXPECT_EQ(0, memcmp(&down[at], &guest.rgba[at], 3)) << c.scale << " at " << x << "," << y;
            }
    }
    // Back to 1: the next frame still shows the copy made at 3, then the guest surface.
    s_scale = 1.0f;
    s_presented.clear();
    frame();
    frame();
    ASSERT_EQ(s_presented.size(), 2u);
    EXPECT_EQ(s_presented[0].w, 192u);
    EXPECT_EQ(s_presented[1].w, W);
    EXPECT_TRUE(s_presented[1].rgba == guest.rgba);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text_count(log, "[Vulkan] display copy: on\n"), 1) << log;
}

// The scaled copy shows detail the guest's frame cannot: a slanted edge at
// scale 2 has twice as many steps along it.
TEST_F(VkDisplayCopy, ScaleTwoHasTwiceTheEdgeDetail)
{
    s_scale = 2.0f;
    testing::internal::CaptureStderr();
    frame();
    frame();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(s_presented.size(), 2u);
    // Where the triangle's left edge crosses each row (first non-clear pixel left of x = 20 px at 1x).
    auto edge_steps = [](const presented &p) {
        int steps = 0, last = -1;
        for (uint32_t y = 0; y < p.h; y++) {
            int first = -1;
            for (uint32_t x = 0; x < p.w * 20 / W; x++) {
                const uint8_t *q = &p.rgba[((size_t)y * p.w + x) * 4];
                if (!(q[0] == 0x10 && q[1] == 0x20 && q[2] == 0x40)) {
                    first = (int)x;
                    break;
                }
            }
            if (first >= 0 && first != last)
                steps++;
            last = first;
        }
        return steps;
    };
    const int one = edge_steps(s_presented[0]), two = edge_steps(s_presented[1]);
    EXPECT_GE(two, 2 * one - 2) << one << " steps at 1x, " << two << " at 2x";
    EXPECT_GT(one, 4);
}

// Pixels the guest's CPU writes into the presented surface between two flips
// appear in the scale-2 picture over their scaled area, and every other pixel
// keeps the copy's detail (the picture equals the previous one there), with
// the guest's colour converted on the CPU and on the GPU.
TEST_F(VkDisplayCopy, GuestCpuWritesReachTheScaledPicture)
{
    s_scale = 2.0f;
    const uint32_t x0 = 20, y0 = 5, x1 = 30, y1 = 10; // written: [x0, x1) x [y0, y1)
    for (uint32_t pack : {0u, 1u}) {
        attach(pack);
        s_presented.clear();
        testing::internal::CaptureStderr();
        frame();
        frame();
        // Yellow (A8R8G8B8) written by the CPU, then a flip without any draw.
        for (uint32_t y = y0; y < y1; y++)
            for (uint32_t x = x0; x < x1; x++) {
                const uint32_t argb = 0xFFFFFF00u;
                memcpy(g_xbox_mem_offset + VA + y * W * 4 + x * 4, &argb, 4);
            }
        nv2a_backend_presented_override(1, VA);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(s_presented.size(), 3u) << log;
        const presented &before = s_presented[1], &after = s_presented[2];
        ASSERT_EQ(after.w, 2 * W);
        ASSERT_EQ(after.h, 2 * H);
        ASSERT_EQ(after.rgba.size(), before.rgba.size());
        int yellow = 0, kept = 0, lost = 0;
        for (uint32_t y = 0; y < after.h; y++)
            for (uint32_t x = 0; x < after.w; x++) {
                const uint8_t *q = &after.rgba[((size_t)y * after.w + x) * 4];
                const bool written = x >= 2 * x0 && x < 2 * x1 && y >= 2 * y0 && y < 2 * y1;
                if (written)
                    yellow += q[0] == 0xFF && q[1] == 0xFF && q[2] == 0x00;
                else if (memcmp(q, &before.rgba[((size_t)y * after.w + x) * 4], 4) == 0)
                    kept++;
                else
                    lost++;
            }
        EXPECT_EQ(yellow, (int)(4 * (x1 - x0) * (y1 - y0))) << "GPU colour conversion " << pack;
        EXPECT_EQ(lost, 0) << "GPU colour conversion " << pack << ": " << kept << " pixels kept";
    }
}

// Surfaces that are not 4:3 are not copied: their flips present the guest surface.
TEST_F(VkDisplayCopy, OnlyFourThreeSurfacesAreCopied)
{
    s_scale = 2.0f;
    testing::internal::CaptureStderr();
    const nv2a_surface_desc d = {0x80200000u, 40, 40, 160, 4, 1, 1};
    nv2a_render_state rs;
    memset(&rs, 0, sizeof rs);
    rs.color_mask = 0x01010101u;
    rs.surface_format = 0x8;
    for (int i = 0; i < 2; i++) {
        table->on_clear(&d, &rs, 0xF0, 0xFF00FF00u, 0);
        nv2a_backend_presented_override(1, d.color_addr);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(s_presented.size(), 2u);
    EXPECT_EQ(s_presented[1].w, 40u);
}

// ---- The lens capture -----------------------------------------------------------------------

uint32_t s_lens_va;
uint32_t lens_of(void) { return s_lens_va; }

// With a capture due, the lens surface's target is written beside the frame
// as "lens-NNNNNN.ppm" (ImageMagick reads its colour); a lens surface without
// a target is said once.
TEST_F(VkDisplayCopy, LensSurfaceIsCapturedWithTheFrame)
{
    ml_vk_backend_destroy(backend);
    ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
    c.present = ml_vk_present;
    c.lens_surface = lens_of;
    ASSERT_EQ(ml_vk_backend_create(&c, &backend), 0);
    ASSERT_EQ(ml_vk_backend_attach(backend), 0);
    table = ml_vk_backend_callbacks();
    setenv("MARLUNE_CONFIG_DIR", dir.c_str(), 1);
    setenv("MARLUNE_VULKAN_DUMP_DIR", dir.c_str(), 1);
    setenv("MARLUNE_VULKAN_DUMP_EVERY", "1", 1);
    setenv("MARLUNE_ASPECT", "4:3", 1);
    ml_vk_runtime_block()->frame = 0;
    ml_vk_present_reset();
    nv2a_render_state rs;
    memset(&rs, 0, sizeof rs);
    rs.color_mask = 0x01010101u;
    rs.surface_format = 0x8;
    const nv2a_surface_desc lens = {0x80200000u, 32, 32, 128, 4, 1, 1};
    table->on_clear(&lens, &rs, 0xF0, 0xFF336699u, 0);
    testing::internal::CaptureStderr();
    s_lens_va = lens.color_addr;
    frame();
    frame();
    s_lens_va = 0x80300000u; // never drawn
    frame();
    frame();
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char *k : {"MARLUNE_VULKAN_DUMP_DIR", "MARLUNE_VULKAN_DUMP_EVERY", "MARLUNE_CONFIG_DIR",
                          "MARLUNE_ASPECT"})
        unsetenv(k);
    ml_vk_runtime_block()->frame = 0;
    EXPECT_EQ(text_count(log, "[Vulkan] lens surface 80200000: target 32x32\n"), 1) << log;
    EXPECT_EQ(text_count(log, "[Vulkan] lens surface 80300000: no target\n"), 1) << log;
    std::string out, err;
    ASSERT_EQ(program_run_all({command_output("command -v convert"), dir + "/lens-000001.ppm", "-depth", "8", "rgb:-"},
                              {}, &out, &err),
              0)
        << err;
    ASSERT_EQ(out.size(), 32u * 32 * 3);
    EXPECT_EQ(out.substr(0, 3), std::string("\x33\x66\x99", 3));
    EXPECT_EQ(out.substr(out.size() - 3), std::string("\x33\x66\x99", 3));
    struct stat st;
    EXPECT_EQ(stat((dir + "/lens-000000.ppm").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/lens-000002.ppm").c_str(), &st), 0) << "no target, no capture";
}

} // namespace
