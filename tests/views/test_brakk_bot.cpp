// The automatic player, switched on for this whole program (BRAKK_BOT is read
// once): coin and start between games, the choice of target, the trigger
// cycle, reloads, and the aim it hands to the gun-aim override.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/xbe_tool.h"
#include "tests/views/hooks_guest.h"

using namespace hooks_guest;

namespace {

class brakk_bot : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("BRAKK_BOT", "1", 1);
        unsetenv("BRAKK_BOT_CHEAT");
        unsetenv("BRAKK_BOT_LIFT");
        ASSERT_NE(guest_window_open(8u << 20, false), nullptr);
        g_regs = k_guest_regs_template;
        wrf(BRAKK_FOCAL_VA, 579.41f);
        // Leave any reload or pick of an earlier test behind: one poll outside play.
        set_play(false);
        poll();
    }
    void TearDown() override { guest_window_close(); }

    static int poll(void)
    {
        brakk_bot_frame();
        double u, v;
        int b;
        brakk_bot_last_input(&u, &v, &b);
        return b;
    }
    static void snapshot(void) { ASSERT_TRUE(guest_call([] { brakk_bot_targets(nullptr); })); }
    static const brakk_bot_state &bot(void) { return *brakk_bot_state_now(); }
};

TEST_F(brakk_bot, between_games_coin_then_start_every_120_polls)
{
    // Bring the poll count to a multiple of 120, then watch two cycles.
    while (bot().polls % 120 != 119)
        poll();
    const uint32_t coins = bot().coins;
    for (int cycle = 0; cycle < 2; ++cycle)
        for (uint32_t k = 0; k < 120; ++k) {
            const int b = poll();
            SCOPED_TRACE(k);
            EXPECT_EQ(b, k <= 5 ? 8 : (k >= 60 && k <= 65 ? 4 : 0));
            EXPECT_EQ(brakk_vr_aim_word(), 0u);
        }
    EXPECT_EQ(bot().coins, coins + 2);
}

TEST_F(brakk_bot, nearest_eligible_target_is_chosen_and_kept_while_eligible)
{
    set_play(true);
    guest_window_wr32(BRAKK_SHELLS_VA, 6);
    // y = -4 cancels the default lift of 4.
    const uint32_t far = set_target(0, 0.0f, -4.0f, -10.0f);
    const uint32_t near = set_target(1, 0.5f, -4.0f, -5.0f);
    set_count(2);
    snapshot();
    poll();
    EXPECT_EQ(bot().picked, near);
    // A nearer one appears: the picked target stays the choice while eligible.
    const uint32_t nearer = set_target(2, 0.0f, -4.0f, -3.0f);
    set_count(3);
    snapshot();
    poll();
    EXPECT_EQ(bot().picked, near);
    // The picked one is marked not to be shot: the nearest eligible is taken.
    guest_window_wr32(near + 0x8C, 0x80);
    snapshot();
    const uint32_t picks = bot().picks;
    poll();
    EXPECT_EQ(bot().picked, nearer);
    EXPECT_EQ(bot().picks, picks + 1);
    (void)far;
}

TEST_F(brakk_bot, eligibility_edges)
{
    set_play(true);
    guest_window_wr32(BRAKK_SHELLS_VA, 6);
    struct edge {
        const char *what;
        float x, y, z;
        uint32_t flags;
        bool eligible;
    } const edges[] = {
        {"z = -1 exactly", 0, 0, -1.0f, 0, false},
        {"z = -1.01", 0, -4.0f, -1.01f, 0, true},
        {"x 420.5 px from the centre", 420.5f / 579.41f * 10.0f, -4.0f, -10.0f, 0, false},
        {"x 419 px from the centre", 419.0f / 579.41f * 10.0f, -4.0f, -10.0f, 0, true},
        {"y with the lift 236 px up", 0, 236.0f / 579.41f * 10.0f - 4.0f, -10.0f, 0, false},
        {"x not finite", NAN, 0, -10.0f, 0, false},
        {"not to be shot", 0, 0, -10.0f, 0x80, false},
        {"behind the camera", 0, 0, 10.0f, 0, false},
    };
    for (const edge &e : edges) {
        SCOPED_TRACE(e.what);
        set_play(false);
        poll();  // clears the pick
        set_play(true);
        const uint32_t object = set_target(0, e.x, e.y, e.z, e.flags);
        set_count(1);
        snapshot();
        poll();
        EXPECT_EQ(bot().picked, e.eligible ? object : 0u);
        EXPECT_EQ(brakk_vr_aim_word() >> 63, e.eligible ? 1u : 0u);
    }
}

TEST_F(brakk_bot, trigger_is_held_three_polls_of_eight_and_the_aim_is_projected)
{
    set_play(true);
    guest_window_wr32(BRAKK_SHELLS_VA, 6);
    wrf(BRAKK_FOCAL_VA, 1158.82f);
    set_target(0, 1.0f, -4.0f, -10.0f);  // with the default lift of 4, y projects to 0
    set_count(1);
    snapshot();
    const uint32_t pulls = bot().pulls;
    std::string seen;
    for (int i = 0; i < 16; ++i)
        seen += poll() == 1 ? 'F' : '.';
    EXPECT_EQ(seen, "FFF.....FFF.....");
    EXPECT_EQ(bot().pulls, pulls + 2);
    // ex = 1 x 579.41 / 10 = 57.941 px; scaled by 1158.82 / 579.41 = 2: 115.882 -> 116.
    const uint64_t w = brakk_vr_aim_word();
    EXPECT_EQ(w & 0xFFFFF, 116u);
    EXPECT_EQ((w >> 20) & 0xFFFFF, 0u);
    double u, v;
    int b;
    brakk_bot_last_input(&u, &v, &b);
    EXPECT_NEAR(u, 115.882 / 640 + 0.5, 1e-4);
    EXPECT_NEAR(v, 0.5, 1e-9);
}

TEST_F(brakk_bot, reloads_with_and_without_a_target)
{
    set_play(true);
    set_count(0);
    snapshot();
    // Three shells and no target: a reload starts only on a multiple of 30 polls.
    guest_window_wr32(BRAKK_SHELLS_VA, 3);
    while (bot().polls % 30 != 28)
        EXPECT_EQ(poll(), 0);
    EXPECT_EQ(poll(), 0);  // poll 29 of 30
    const uint32_t reloads = bot().reloads;
    int held = 0;
    while (poll() == 2)
        ++held;
    EXPECT_EQ(held, 13) << "the reload button from the starting poll until the countdown passes 12";
    EXPECT_EQ(bot().reloads, reloads + 1);
    // No shells: at once, target or not.
    guest_window_wr32(BRAKK_SHELLS_VA, 0);
    set_target(0, 0.0f, -4.0f, -10.0f);
    set_count(1);
    snapshot();
    EXPECT_EQ(poll(), 2);
    EXPECT_EQ(bot().reloads, reloads + 2);
    held = 1;
    guest_window_wr32(BRAKK_SHELLS_VA, 6);  // reloaded mid-way: the countdown still runs out
    while (poll() == 2)
        ++held;
    EXPECT_EQ(held, 13);
}

TEST_F(brakk_bot, life_cheat_keeps_the_best_life)
{
    setenv("BRAKK_BOT_CHEAT", "1", 1);
    set_play(true);
    set_count(0);
    snapshot();
    guest_window_wr32(BRAKK_SHELLS_VA, 6);
    guest_window_wr32(BRAKK_LIFE_VA, 5);
    poll();
    guest_window_wr32(BRAKK_LIFE_VA, 3);
    poll();
    EXPECT_EQ(guest_window_rd32(BRAKK_LIFE_VA), 5u);
    guest_window_wr32(BRAKK_LIFE_VA, 12);  // above 9: not a new best, but not below either
    poll();
    EXPECT_EQ(guest_window_rd32(BRAKK_LIFE_VA), 12u);
    unsetenv("BRAKK_BOT_CHEAT");
}

TEST_F(brakk_bot, the_bot_aims_the_game_s_gun_through_the_gun_poll)
{
    set_play(true);
    guest_window_wr32(BRAKK_SHELLS_VA, 6);
    wr8(BRAKK_GUN_SEEN_VA, 1);
    wrf(BRAKK_FOCAL_VA, 579.41f);
    set_target(0, -2.0f, -4.0f, -10.0f);
    set_count(1);
    ASSERT_TRUE(guest_call([] { brakk_bot_targets(nullptr); }));
    ASSERT_TRUE(guest_call([] { brakk_gun_aim(nullptr); }));
    EXPECT_EQ(rd16(BRAKK_GUN_X_VA), -116);  // -2 x 579.41 / 10 = -115.88
    EXPECT_EQ(rd16(BRAKK_GUN_Y_VA), 0);
    EXPECT_EQ(g_xbox_mem_offset[BRAKK_GUN_ON_SCREEN_VA], 1);
}

} // namespace
