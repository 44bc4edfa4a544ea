// The rifle-scope module shared between two threads: the guest thread runs
// every hook of a scoped title's frames (with the bot on and the 16:9 view)
// while a host thread turns the rifle on and off, changes the cull angle,
// moves the GPU's progress and asks for the lens aim and the flat windows.
// Built once more under ThreadSanitizer (views_test_scope_threads_tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "host/display_settings.h"
#include "input/keyboard.h"
#include "support/program_run.h"
#include "tests/views/scope_guest.h"

using namespace scope_guest;

namespace {

// Long enough for the two threads to overlap many times; the host loop has no count of its own and
// runs until the guest has finished these frames.
constexpr uint32_t FRAMES = 20000;

// Runs one frame's hooks in a fixed order on the guest thread. The fence is set to f + 1 while the
// host is later told f - 3, so the reported progress trails the frame being built.
void frame_of_hooks(uint32_t f)
{
    set_frame(f);
    set_fence(f + 1);
    EXPECT_TRUE(call(ml_scope_aim_pre));
    EXPECT_TRUE(call(ml_scope_aim_step));
    EXPECT_TRUE(call(ml_scope_frame));
    EXPECT_TRUE(call(ml_scope_fov, {0}));
    // One frame in four passes the screen view's argument and the others pass 0, so both paths of
    // the hook run against the host thread.
    EXPECT_TRUE(call(ml_scope_screen_view, {f % 4 == 0 ? (uint32_t)SCREEN_VIEW_ARG : 0u}));
    wrf(CAMERA_WIDTH, 4.0f);  // the game's own camera, set every frame
    EXPECT_TRUE(call(ml_scope_camera));
    EXPECT_TRUE(call(ml_scope_cull, {0, CULL_OBJECT}));
    EXPECT_TRUE(call(ml_scope_pass));
    EXPECT_TRUE(call(ml_scope_circle, {1, 2}));
    EXPECT_TRUE(call(ml_scope_marks, {1, 2, 3}));
    EXPECT_TRUE(call(ml_scope_reticle, {1}));
    EXPECT_TRUE(call(ml_scope_focal));
}

TEST(scope_threads, hooks_on_the_guest_thread_and_host_calls_on_another_share_the_module_safely)
{
    const std::string dir = temp_dir_make("scope-threads");
    ASSERT_FALSE(dir.empty());
    settings_env_fresh(dir);
    setenv("MARLUNE_BOT", "2", 1);
    unsetenv("MARLUNE_AIM_LOG");
    unsetenv("MARLUNE_BOT_LOG");
    unsetenv("MARLUNE_VR_LENS_GUARD");
    ASSERT_NE(guest_window_open(8u << 20, false), nullptr);
    g_record = record();
    g_title = title_calls{};
    g_title.targets = {ml_scope_target{1, 0, 3, 0, -10, 2}, ml_scope_target{2, 0, -4, 1, -12, 2},
                       ml_scope_target{3, 0, 0, 0, 10, 2}};
    use_profile(true);
    lay_out();
    wrf(CAMERA_DISTANCE, 2.0f);
    wrf(CULL_OBJECT + CULL_TANGENT, 0.5f);
    // The secant belongs to the tangent above: sqrt(1 + 0.5 x 0.5) = 1.118034.
    wrf(CULL_OBJECT + CULL_SECANT, 1.118034f);
    ml_scope_reset();
    zel_wide_set(1);
    xbox_InputKeysClear();

    // These two atomics are the test's own link between the threads. The counters below need no
    // lock: the host thread alone writes them, and they are read after both joins.
    std::atomic<bool> done{false};
    std::atomic<uint32_t> shown{0};
    uint32_t found = 0, asked = 0, counted = 0, flat = 0, bad_lens = 0;
    std::thread host([&] {
        for (uint32_t i = 0; !done.load(std::memory_order_acquire); ++i) {
            // The periods differ (3, 1000, 500, 8, 10, and 7 for the null rifle), so on, off and
            // null meet many mixes of angles.
            const ml_scope_rifle r = {i % 3 != 0, 0.001f * (float)(i % 1000), -0.0005f * (float)(i % 500),
                                      0.5f + (float)(i % 8) * 0.5f, (float)(i % 10)};
            ml_scope_vr_rifle(i % 7 == 0 ? nullptr : &r);
            ml_scope_vr_cull(i % 2 ? 0.9f : 0.0f);
            // Progress is read once per pass. Reading it again for the flat call could give a
            // newer value, and the flips would no longer equal counted.
            const uint32_t p = shown.load(std::memory_order_relaxed);
            set_progress(p);
            ml_scope_lens lens;
            if (ml_scope_lens_aim(&lens)) {
                ++found;
                bad_lens += !(lens.follow <= 1 && lens.guard >= 1.0f && lens.guard <= 8.0f && std::isfinite(lens.yaw));
            }
            ++asked;
            counted += p != 0;
            flat += ml_scope_flat_now(p) != 0;
            ml_scope_stats s;
            ml_scope_stats_get(&s);
            std::this_thread::yield();
        }
    });
    std::thread guest([&] {
        g_regs = k_guest_regs_template;
        for (uint32_t f = 0; f < FRAMES; ++f) {
            frame_of_hooks(f);
            // Frames 0 to 3 store 0, which stands for no known progress; frame 4 stores 1. Passes
            // that see 0 are left out of counted.
            shown.store(f > 3 ? f - 3 : 0, std::memory_order_relaxed);  // the GPU three frames behind
        }
        done.store(true, std::memory_order_release);
    });
    guest.join();
    host.join();

    ml_scope_stats s;
    ml_scope_stats_get(&s);
    EXPECT_GT(s.marks, 0u);
    EXPECT_GT(s.windows, 0u);
    EXPECT_GT(asked, 0u);
    // A lens may be found only on passes with a known progress.
    EXPECT_LE(found, counted);
    EXPECT_EQ(s.flips, counted) << "every call with a known progress is a flip";
    EXPECT_EQ(bad_lens, 0u);
    EXPECT_LE(flat, asked);
    ml_scope_bot_state b;
    ml_scope_bot_get(&b);
    EXPECT_EQ(b.active, 1u);
    EXPECT_GT(b.taken, 0u);
    EXPECT_EQ(rdf(CULL_OBJECT + CULL_TANGENT), 0.5f) << "the culling object restored every time";

    zel_wide_set(0);
    guest_window_close();
    temp_dir_remove(dir);
}

} // namespace
