// Flip stalls present the latched surface to the window: under SDL's dummy
// video driver, which saves every presented frame as a BMP file, each flip's
// surface must reach the window, the draw-surface latch winning over the
// colour offset. Each run is a child process (the window lives once per process).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/recomp.h"
#include "host/fb_present_sdl.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_sync.h"
#include "platform/plat_time.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/screen_image.h"

namespace {

std::string s_dir;

constexpr uint32_t W = 320, H = 240, PITCH = W * 4;
constexpr uint32_t SURF_A = 0x80100000u, SURF_B = 0x80180000u, SURF_C = 0x80200000u;

uint32_t pattern(uint32_t which, uint32_t x, uint32_t y)
{
    return (0x30 + which * 0x40) << 16 | (0x40 + (x & 0x7F)) << 8 | (0x40 + (y & 0x7F));
}

void fill(uint32_t va, uint32_t which)
{
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t c = pattern(which, x, y);
            memcpy(g_xbox_mem_offset + va + y * PITCH + 4 * x, &c, 4);
        }
}

void flip(void)
{
    nv2a_pb_sync_method(0, 0x12C, 0);
    nv2a_pb_sync_method(0, 0x130, 0);
}

int guest(void)
{
    ISOLATED_CHECK(guest_window_wait_presents(1));
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->aa_x = g->aa_y = 1.0f;
    g->color_pitch = PITCH;
    g->clip_w = W;
    g->clip_h = H;
    g->surface_format = 0x128;
    fill(SURF_A, 0);
    fill(SURF_B, 1);
    fill(SURF_C, 2);
    // Flip 1: no latch, the colour offset is shown.
    g->color_offset = SURF_A;
    uint64_t seen = xbox_FramebufferWindowPresentCount();
    flip();
    ISOLATED_CHECK(guest_window_wait_presents(seen + 1));
    plat_time_sleep_ms(100);
    // Flip 2: the latch names surface B while the colour offset moved on to C.
    g->draw_latch.color_offset = SURF_B;
    g->draw_latch.pitch = PITCH;
    g->color_offset = SURF_C;
    seen = xbox_FramebufferWindowPresentCount();
    flip();
    ISOLATED_CHECK(guest_window_wait_presents(seen + 1));
    ISOLATED_CHECK(nv2a_pb_sync_flips() == 2);
    plat_time_sleep_ms(300);
    return 0;
}

// The window under the dummy driver, its frames saved in s_dir; the guest on its own thread.
void run_window(int (*guest_main)(void))
{
    guest_window_fb_env("dummy", "320x240", "1");
    setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    ISOLATED_CHECK(chdir(s_dir.c_str()) == 0);
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    ISOLATED_CHECK(xbox_HostWindowMain(guest_main) == 0);
}

void child(void) { run_window(guest); }

// A back end that presents on its own (its flips are replayed on the submit thread).
int s_backend_flips;
void count_flip(void) { ++s_backend_flips; }
nv2a_backend s_presenting = {};

int guest_with_backend(void)
{
    ISOLATED_CHECK(guest_window_wait_presents(1));
    s_presenting.on_flip = count_flip;
    nv2a_pb_sync_set_backend(&s_presenting);
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->aa_x = g->aa_y = 1.0f;
    g->color_pitch = PITCH;
    g->clip_w = W;
    g->clip_h = H;
    g->color_offset = SURF_A;
    fill(SURF_A, 0);
    flip();
    flip();
    // A copy made by a present keeps showing A; without one the window shows
    // the guest memory itself, which now holds B.
    fill(SURF_A, 1);
    plat_time_sleep_ms(300);
    ISOLATED_CHECK(s_backend_flips == 2);
    return 0;
}

void overlap_child(void) { run_window(guest_with_backend); }

int differing(const screen_image &img, uint32_t which)
{
    if (img.w != (int)W || img.h != (int)H)
        return (int)(W * H);
    int wrong = 0;
    for (uint32_t y = 0; y < H; y += 3)
        for (uint32_t x = 0; x < W; x += 3)
            wrong += img.at((int)x, (int)y) != pattern(which, x, y);
    return wrong;
}

TEST(SyncWindow, EveryFlipPresentsTheLatchedSurface)
{
    s_dir = temp_dir_make("syncwin");
    ASSERT_FALSE(s_dir.empty());
    const isolated_result r = isolated_run(child);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_EQ(0, r.failures) << r.err;
    const std::vector<std::string> files = screen_image_files(s_dir, "SDL_window");
    ASSERT_FALSE(files.empty()) << r.err;
    // The frames in order: A appears, then B, and C never does.
    int first_a = -1, first_b = -1, any_c = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        screen_image img;
        std::string why;
        ASSERT_TRUE(screen_image_load_bmp(files[i], &img, &why)) << why;
        if (first_a < 0 && differing(img, 0) == 0)
            first_a = (int)i;
        if (first_b < 0 && differing(img, 1) == 0)
            first_b = (int)i;
        any_c += differing(img, 2) == 0;
    }
    EXPECT_GE(first_a, 0) << "the first flip's surface never reached the window\n" << r.err;
    EXPECT_GT(first_b, first_a) << "the latched surface of the second flip never followed\n" << r.err;
    EXPECT_EQ(0, any_c) << "the colour offset was shown instead of the latch";
    screen_image last;
    std::string why;
    ASSERT_TRUE(screen_image_load_bmp(files.back(), &last, &why)) << why;
    EXPECT_EQ(0, differing(last, 1));
    temp_dir_remove(s_dir);
}

// When flips may run ahead of the submit thread, that thread's present and a
// CPU present would both write the window's one back slot: the CPU one is left out.
TEST(SyncWindow, NoCpuPresentWhileFlipsRunAheadOfTheSubmitThread)
{
    for (const char *nosync : {"0x40", "0x3F"}) {
        SCOPED_TRACE(nosync);
        s_dir = temp_dir_make("syncwin");
        ASSERT_FALSE(s_dir.empty());
        setenv("RECOMP_PB_DEFER_NOSYNC", nosync, 1);
        const isolated_result r = isolated_run(overlap_child);
        unsetenv("RECOMP_PB_DEFER_NOSYNC");
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        EXPECT_EQ(0, r.failures) << r.err;
        const std::vector<std::string> files = screen_image_files(s_dir, "SDL_window");
        ASSERT_FALSE(files.empty()) << r.err;
        screen_image last;
        std::string why;
        ASSERT_TRUE(screen_image_load_bmp(files.back(), &last, &why)) << why;
        if (std::string(nosync) == "0x40")
            EXPECT_EQ(0, differing(last, 1)) << "a CPU present wrote the window's back slot";
        else
            EXPECT_EQ(0, differing(last, 0)) << "without the option the CPU present goes on";
        temp_dir_remove(s_dir);
    }
}

} // namespace
