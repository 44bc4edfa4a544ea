// The rifle-scope module on a synthetic scoped title: the rifle word and its
// clamps, the lens guard, the test rifle's schedule, the hooks' rewrites and
// skips, pass marks and flat windows across fence wrap-around, the scope bot's
// choice and keys, the board start-up, and a title without a scope record.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "guest/marlune_profile.h"
#include "host/display_settings.h"
#include "input/keyboard.h"
#include "input/marlune.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"
#include "tests/views/scope_guest.h"
#include "views/vr_lens.h"

using namespace scope_guest;

namespace {

// One turn is 65536 angle units, so this is 2 pi / 65536; 8192 units are 45 degrees.
constexpr double RADIANS_PER_UNIT = 9.587379924285257e-05;

// SetUp unsets these names under both the MARLUNE_ and the STANDIN_ prefix, so neither the shell
// nor an earlier test can steer the module.
const char *const k_settings[] = {"VR_RIFLE_TEST", "VR_LENS_GUARD", "AIM_LOG", "BOT", "BOT_LOG", "BOT_CHEAT"};

// A setting through the environment convention (null unsets it).
void setting(const char *name, const char *value)
{
    const std::string m = std::string("MARLUNE_") + name;
    if (value)
        setenv(m.c_str(), value, 1);
    else
        unsetenv(m.c_str());
}

ml_scope_stats stats(void)
{
    ml_scope_stats s;
    ml_scope_stats_get(&s);
    return s;
}

ml_scope_bot_state bot(void)
{
    ml_scope_bot_state b;
    ml_scope_bot_get(&b);
    return b;
}

float word_zoom(uint64_t w)
{
    // The zoom is stored as the float's bit pattern in the upper half of the word. Copying the
    // bytes reads it back without breaking the aliasing rules.
    const uint32_t bits = (uint32_t)(w >> 32);
    float z;
    memcpy(&z, &bits, 4);
    return z;
}

// Guard 0 means that the host offers no guard of its own. Passing 0 for on still reports a host to
// the module, which differs from passing a null record.
void rifle(float yaw, float pitch, float zoom, float guard = 0.0f, uint32_t on = 1)
{
    const ml_scope_rifle r = {on, yaw, pitch, zoom, guard};
    ml_scope_vr_rifle(&r);
}

// Rebuilds the settings, the guest memory, the scope record and the title's fake callbacks for
// each test, since the tests edit all of them freely.
class scope_game : public ::testing::Test {
protected:
    std::string m_dir;

    void SetUp() override
    {
        m_dir = temp_dir_make("scope");
        ASSERT_FALSE(m_dir.empty());
        // The environment has to be clean before ml_scope_reset below, because the module reads a
        // setting once and keeps it until the next reset.
        settings_env_fresh(m_dir);
        for (const char *n : k_settings) {
            setting(n, nullptr);
            unsetenv((std::string("STANDIN_") + n).c_str());
        }
        ASSERT_NE(guest_window_open(8u << 20, false), nullptr);
        g_regs = k_guest_regs_template;
        // The record and the title state are plain globals which tests change field by field, for
        // example signs, hook words and callbacks, so both are assigned afresh.
        g_record = record();
        g_title = title_calls{};
        use_profile(true);
        lay_out();
        ml_scope_reset();
        // These values and the pressed keys are held apart from the scope module, so each needs
        // its own reset.
        zel_wide_set(0);
        zel_vr_lens_surface_set(0);
        xbox_InputKeysClear();
        g_body_runs = 0;
        g_body_step = nullptr;
    }
    void TearDown() override
    {
        guest_window_close();
        temp_dir_remove(m_dir);
    }
};

// ---- The rifle word ------------------------------------------------------------------------------

TEST_F(scope_game, rifle_word_packs_the_host_rifle_with_its_clamps)
{
    // Ten degrees are 10 / 360 x 65536 = 1820.4 units, kept as 1820. Half a radian is 5215 units,
    // and a sign of -1 turns it into -5215. Four radians would be about 41721 units, beyond a
    // signed 16-bit value, so the result stops at 32767, or at -32768 on the other side.
    struct row {
        const char *what;
        int32_t yaw_sign, pitch_sign;
        float yaw, pitch, zoom, guard;
        int16_t yaw_units, pitch_units;
        float zoom_out, guard_out;
    } const rows[] = {
        {"10 and 5 degrees, zoom 2", 1, 1, 0.17453292f, 0.08726646f, 2.0f, 0.0f, 1820, 910, 2.0f, 0.0f},
        {"the game's signs applied", -1, -1, 0.5f, -0.5f, 1.0f, 0.0f, -5215, 5215, 1.0f, 0.0f},
        {"zoom 0.2 becomes 0.5", 1, 1, 0, 0, 0.2f, 0.0f, 0, 0, 0.5f, 0.0f},
        {"zoom 9 becomes 4", 1, 1, 0, 0, 9.0f, 0.0f, 0, 0, 4.0f, 0.0f},
        {"a NaN zoom becomes 1", 1, 1, 0, 0, NAN, 0.0f, 0, 0, 1.0f, 0.0f},
        {"an infinite zoom becomes 1", 1, 1, 0, 0, INFINITY, 0.0f, 0, 0, 1.0f, 0.0f},
        {"a yaw of 4 radians clamps to 32767", 1, 1, 4.0f, 0, 1.0f, 0.0f, 32767, 0, 1.0f, 0.0f},
        {"a yaw of -4 radians clamps to -32768", 1, 1, -4.0f, 0, 1.0f, 0.0f, -32768, 0, 1.0f, 0.0f},
        {"a pitch of 4 radians, sign -1, clamps to -32768", 1, -1, 0, 4.0f, 1.0f, 0.0f, 0, -32768, 1.0f, 0.0f},
        {"angles that are not finite become 0", 1, 1, NAN, INFINITY, 1.0f, 0.0f, 0, 0, 1.0f, 0.0f},
        {"host guard 5 is kept", 1, 1, 0, 0, 1.0f, 5.0f, 0, 0, 1.0f, 5.0f},
        {"host guard 0.5 is dropped", 1, 1, 0, 0, 1.0f, 0.5f, 0, 0, 1.0f, 0.0f},
        {"host guard 9 is dropped", 1, 1, 0, 0, 1.0f, 9.0f, 0, 0, 1.0f, 0.0f},
        {"a NaN host guard is dropped", 1, 1, 0, 0, 1.0f, NAN, 0, 0, 1.0f, 0.0f},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the guard of the row before; otherwise a dropped guard could not be told from one
        // that was kept from earlier.
        ml_scope_reset();
        g_record.yaw_sign = r.yaw_sign;
        g_record.pitch_sign = r.pitch_sign;
        rifle(r.yaw, r.pitch, r.zoom, r.guard);
        const ml_scope_stats s = stats();
        // Yaw takes the low 16 bits and pitch the next 16. Each is cut out unsigned and cast back
        // to int16_t to recover its sign.
        EXPECT_EQ((int16_t)(s.rifle & 0xFFFF), r.yaw_units);
        EXPECT_EQ((int16_t)((s.rifle >> 16) & 0xFFFF), r.pitch_units);
        EXPECT_EQ(word_zoom(s.rifle), r.zoom_out);
        EXPECT_EQ(s.host_guard, r.guard_out);
        EXPECT_EQ(s.vr, 1u);
    }
    ml_scope_reset();
    g_record.yaw_sign = g_record.pitch_sign = 1;
    rifle(0.17453292f, 0.08726646f, 2.0f, 5.0f);
    EXPECT_EQ(stats().rifle, 0x40000000'038E'071Cull) << "zoom bits, then pitch 910, then yaw 1820";
    // The call passes guard 6 on purpose: seeing 5 afterwards shows that the guard of a rifle that
    // is off is not taken over.
    rifle(0.17453292f, 0.08726646f, 2.0f, 6.0f, 0);
    EXPECT_EQ(stats().rifle, 0u) << "a rifle that is off";
    EXPECT_EQ(stats().host_guard, 5.0f) << "an off rifle leaves the guard";
    rifle(0.1f, 0.1f, 2.0f, 5.0f);
    ml_scope_vr_rifle(nullptr);
    EXPECT_EQ(stats().rifle, 0u) << "no rifle record clears the word";
    EXPECT_EQ(stats().host_guard, 5.0f) << "and nothing else";
}

TEST_F(scope_game, wide_view_widens_the_game_s_yaw_limit)
{
    // The expected values fit a tangent scaled by 1.334375, the ratio between 5.3375 and 4 in the
    // camera test. At 45 degrees the tangent is 1, and the arctangent of 1.334375 is about 53.15
    // degrees, or 9675 units. The sign of the limit does not matter, and a quarter turn has no
    // finite tangent to scale.
    EXPECT_EQ(ml_scope_wide_limit(8192), 9675) << "45 degrees";
    EXPECT_EQ(ml_scope_wide_limit(-8192), 9675);
    EXPECT_EQ(ml_scope_wide_limit(4096), 5266);
    EXPECT_EQ(ml_scope_wide_limit(12000), 13012);
    EXPECT_EQ(ml_scope_wide_limit(16384), 16384) << "a quarter turn: nothing to widen";
    EXPECT_EQ(ml_scope_wide_limit(0), 0);

    // The game's own aim step: its step added, then its own clamp to 45 degrees.
    static int16_t s_step;
    // The step comes from a static because this lambda captures nothing. The clamp to 8192 is what
    // the hook has to get past: on its own the game would turn 9000 + 600 into 8192.
    g_body_step = [] {
        const int32_t y = rd16(PLAYER + YAW_OFFSET) + s_step;
        wr16(PLAYER + YAW_OFFSET, (int16_t)std::clamp(y, -8192, 8192));
    };
    // From 9600 a step of 100 would reach 9700, so the wide limit cuts it to 9675. From 0 a step
    // of 10000 ends at 8192 and not at 9675, because the game has already clamped that step.
    struct row {
        const char *what;
        int wide;
        int32_t limit;
        int16_t yaw, step, after;
    } const rows[] = {
        {"16:9: the yaw turns past the game's own limit", 1, 8192, 9000, 600, 9600},
        {"16:9: it reaches the wide limit", 1, 8192, 9600, 100, 9675},
        {"16:9: but does not pass it", 1, 8192, 9675, 1, 9675},
        {"16:9: nor on the other side", 1, 8192, -9670, -100, -9675},
        {"16:9: the game's clamp of the step itself stands", 1, 8192, 0, 10000, 8192},
        {"4:3: the game's own clamp", 0, 8192, 8000, 500, 8192},
        {"16:9 without a yaw limit: the game's own clamp", 1, 0, 8000, 500, 8192},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        zel_wide_set(r.wide);
        g_record.yaw_limit = r.limit;
        set_player_angles(r.yaw, 0);
        s_step = r.step;
        g_body_runs = 0;
        ASSERT_TRUE(call(ml_scope_aim_step));
        EXPECT_EQ(g_body_runs, 1u);
        EXPECT_EQ(g_regs.eax, 0x77u);
        EXPECT_EQ(player_yaw(), r.after);
    }
    // No player now: the routine runs as it is.
    zel_wide_set(1);
    g_record.yaw_limit = 8192;
    // Without a player the hook has no yaw to widen, so 9000 + 600 falls back to the game's limit.
    guest_window_wr32(PLAYER_POINTER, 0);
    set_player_angles(9000, 0);
    s_step = 600;
    ASSERT_TRUE(call(ml_scope_aim_step));
    EXPECT_EQ(player_yaw(), 8192) << "the game's own step and clamp";
}

// ---- Lens guard and test rifle ----------------------------------------------------------------

TEST_F(scope_game, lens_guard_comes_from_the_host_else_the_setting_else_3)
{
    // A setting counts from 1 to 8, both ends included; anything else, including text and nan,
    // gives 3. A valid host guard of 5 beats the setting, while a host guard of 0.5 is dropped and
    // leaves the 2.5 of the setting in force.
    struct row {
        const char *value;
        float host, guard;
    } const rows[] = {
        {"2.5", 0, 2.5f}, {"0.5", 0, 3.0f}, {"12", 0, 3.0f}, {nullptr, 0, 3.0f}, {"1", 0, 1.0f},
        {"8", 0, 8.0f},   {"abc", 0, 3.0f}, {"nan", 0, 3.0f}, {"2.5", 5.0f, 5.0f}, {"2.5", 0.5f, 2.5f},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.value ? r.value : "(unset)") << ", host guard " << r.host);
        // The first lens-guard query fixes the setting, so without this reset the first row's 2.5
        // would answer for the later rows too.
        ml_scope_reset();
        setting("VR_LENS_GUARD", r.value);
        // Zero stands for a host that never called in, so no rifle is handed over at all.
        if (r.host != 0)
            rifle(0, 0, 1, r.host);
        EXPECT_EQ(ml_scope_lens_guard(), r.guard);
    }
    ml_scope_reset();
    setting("VR_LENS_GUARD", "2.5");
    EXPECT_EQ(ml_scope_lens_guard(), 2.5f);
    setting("VR_LENS_GUARD", "4");
    EXPECT_EQ(ml_scope_lens_guard(), 2.5f) << "the setting is read once";
}

TEST_F(scope_game, test_rifle_follows_its_schedule_from_the_aim_step)
{
    struct step {
        uint32_t frame;
        bool on;
    };
    // The fields are yaw and pitch in degrees, zoom, frames per phase and first frame. Phases
    // count from frame 0 and not from the first frame: with 30 and 100, frame 100 falls in phase
    // 3, which is off, and the rifle first comes on at 120. A phase length of 0 keeps it on from
    // the first frame, and a value without a zoom gives no rifle.
    struct row {
        const char *value;
        bool at_boot;
        std::vector<step> steps;
    } const rows[] = {
        {"10,5,2", true, {{0, true}, {45, true}, {1000, true}}},
        {"10,5,2,30", true, {{0, true}, {29, true}, {30, false}, {59, false}, {60, true}}},
        {"10,5,2,0,500", false, {{0, false}, {499, false}, {500, true}, {90000, true}}},
        {"10,5,2,30,100", false, {{99, false}, {100, false}, {119, false}, {120, true}, {149, true}, {150, false}}},
        {"10,5", false, {{0, false}, {500, false}}},
        {"", false, {{0, false}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        ml_scope_reset();
        setting("VR_RIFLE_TEST", r.value);
        ml_scope_boot();
        // Without a first frame the rifle is already set when the module boots; with one it waits
        // for the aim step to reach that frame.
        EXPECT_EQ(stats().rifle, r.at_boot ? 0x40000000'038E'071Cull : 0u) << "at boot";
        for (const step &s : r.steps) {
            SCOPED_TRACE(testing::Message() << "frame " << s.frame);
            set_frame(s.frame);
            // Zeroed before each step so that 1820 and 910 can only come from this frame's rifle
            // and not from the one before.
            set_player_angles(0, 0);
            ASSERT_TRUE(call(ml_scope_aim_step));
            EXPECT_EQ(stats().rifle != 0, s.on);
            EXPECT_EQ(stats().frame_rifle != 0, s.on);
            EXPECT_EQ(player_yaw(), s.on ? 1820 : 0) << "the rifle's yaw overrides the game's";
            EXPECT_EQ(player_pitch(), s.on ? 910 : 0);
        }
    }

    ml_scope_reset();
    setting("VR_RIFLE_TEST", "10,5,2,30,100");
    stderr_capture_begin();
    ml_scope_boot();
    EXPECT_EQ(stderr_capture_end(),
              "[scope rifle] test rifle: yaw 10.00 pitch 5.00 deg, zoom 2.00, on and off every 30 frames, from game "
              "frame 100\n");
}

// ---- Aim hooks -------------------------------------------------------------------------------

TEST_F(scope_game, aim_hooks_latch_the_frame_s_rifle_word)
{
    // The game steps its aim from whatever the player holds when its routine runs.
    static int16_t s_seen_yaw;
    // The word latched by aim-pre belongs to one frame. In that frame it outlives the rifle being
    // switched off, so the aim and the drawing agree; in a later frame the aim step takes the
    // current word instead.
    struct row {
        const char *what;
        uint32_t aim_pre;     // hook word 6
        bool pre_this_frame;  // aim-pre ran in this frame with the rifle on
        bool rifle_at_step;   // the rifle at the aim step
        int16_t seen_by_game; // the yaw the game's step started from
        bool frame_word;      // the frame's word at the end
        int16_t yaw_after;
    } const rows[] = {
        {"aim-pre latched the rifle: the game steps from it", 1, true, true, 1820, true, 1820},
        {"aim-pre latched it and the rifle went off: the frame keeps it", 1, true, false, 1820, true, 1820},
        {"aim-pre ran in an earlier frame: the current word", 1, false, false, 1820, false, 0},
        {"no aim-pre hook: the current word", 0, true, true, 0, true, 1820},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_reset();
        g_record.hook_words[ML_SCOPE_HW_AIM_PRE] = r.aim_pre;
        set_player_angles(0, 0);
        rifle(0.17453292f, 0.08726646f, 2.0f);
        // Frame 40 makes the latch one frame old by the time the aim step runs in frame 41.
        set_frame(r.pre_this_frame ? 41 : 40);
        s_seen_yaw = -1;
        // The yaw is recorded only while the routine under aim-pre runs; the step is taken away
        // again before the aim step. A value of 1820 therefore means that aim-pre wrote the
        // rifle's angle before running the game's routine.
        g_body_step = [] { s_seen_yaw = player_yaw(); };
        ASSERT_TRUE(call(ml_scope_aim_pre));
        g_body_step = nullptr;
        // Removes what aim-pre wrote, so the yaw checked at the end was written by the aim step
        // itself.
        set_player_angles(0, 0);
        set_frame(41);
        if (!r.rifle_at_step)
            ml_scope_vr_rifle(nullptr);
        ASSERT_TRUE(call(ml_scope_aim_step));
        EXPECT_EQ(s_seen_yaw, r.seen_by_game);
        EXPECT_EQ(stats().frame_rifle != 0, r.frame_word);
        EXPECT_EQ(player_yaw(), r.yaw_after);
    }
}

// ---- Field of view, circle, marks and reticle --------------------------------------------------

TEST_F(scope_game, field_of_view_is_rewritten_for_the_routine_and_restored)
{
    static int16_t s_during[4];
    // Samples the four angles while the game's routine runs, the only time at which the rewritten
    // values are visible; the hook has put the old ones back by the time it returns.
    g_body_step = [] {
        for (uint32_t i = 0; i < 4; ++i)
            s_during[i] = rd16(FOV + 2 * i);
    };
    // The tangent of half the angle is multiplied by guard / zoom. For 8192, half is 22.5 degrees
    // with tangent 0.4142; times 3 / 2 it is 0.6213, whose arctangent doubled is about 63.7
    // degrees, or 11598 units. Angles of 0 or below are left alone, and results stay within 1 to
    // 32767.
    struct row {
        const char *what;
        float host_guard, zoom;
        uint32_t fov3_va;
        int16_t before[4], during[4];
        float guard_in_force;
    } const rows[] = {
        {"default guard 3, zoom 2", 0, 2, FOV + 6, {8192, 0, -100, 4096}, {11598, 0, -100, 6049}, 3},
        {"guard 1, zoom 4: a result below 1 becomes 1", 1, 4, FOV + 6, {1, 16384, 32767, 5}, {1, 5110, 32764, 1}, 1},
        {"guard 8, zoom 0.5: clamped to 32767", 8, 0.5f, FOV + 6, {32767, 20000, 100, 300}, {32767, 31853, 1597, 4718}, 8},
        {"an absent angle is not touched", 0, 2, 0, {300, 300, 300, 300}, {450, 450, 450, 300}, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_reset();
        // Hook word 3 holds the address of the fourth angle. With 0 there the title has no such
        // angle, so the 300 stored at that place must survive while its neighbours become 450.
        g_record.hook_words[3] = r.fov3_va;
        for (uint32_t i = 0; i < 4; ++i)
            wr16(FOV + 2 * i, r.before[i]);
        rifle(0, 0, r.zoom, r.host_guard);
        ASSERT_TRUE(call(ml_scope_fov, {0xAA}));
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(s_during[i], r.during[i]) << "angle " << i;
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(rd16(FOV + 2 * i), r.before[i]) << "angle " << i << " restored";
        EXPECT_EQ(stats().focal_guard, r.guard_in_force);
        EXPECT_EQ(stats().focal_zoom, r.zoom);
    }
    // Without a rifle the angles stay and the pass's guard and zoom go back to 1 and 0.
    ml_scope_vr_rifle(nullptr);
    // The restored angle is set again so that the sample taken during the routine can be compared
    // with a known value once the rifle is gone.
    wr16(FOV, 8192);
    ASSERT_TRUE(call(ml_scope_fov, {0xAA}));
    EXPECT_EQ(s_during[0], 8192);
    EXPECT_EQ(stats().focal_guard, 1.0f);
    EXPECT_EQ(stats().focal_zoom, 0.0f);
}

TEST_F(scope_game, circle_marks_and_reticle_are_skipped_while_the_rifle_drives_the_scope)
{
    // The scope zoom written is rifle zoom x title zoom / guard: 2 x 1.5 / 3 = 1. A skipped marks
    // routine writes it only if the title's callback answers that its marks follow the rifle. With
    // the wrong frame the marks routine runs although the rifle is on.
    enum kind { CIRCLE, MARKS, RETICLE };
    struct row {
        const char *what;
        kind hook;
        bool rifle_on;
        bool scope_frame;  // the game frame is that of the last scope pass
        int marks_answer;
        bool body_runs;
        float zoom_written;  // 0: the scope zoom is left alone
    } const rows[] = {
        {"circle, rifle on: skipped, zoom x title zoom / guard", CIRCLE, true, true, 0, false, 2.0f * 1.5f / 3.0f},
        {"circle, no rifle: the game draws it", CIRCLE, false, true, 0, true, 0},
        {"marks, rifle on, the title's marks follow the rifle", MARKS, true, true, 1, false, 2.0f * 1.5f / 3.0f},
        {"marks, rifle on, the title's marks do not follow", MARKS, true, true, 0, false, 0},
        {"marks, rifle on, not the scope pass's frame", MARKS, true, false, 1, true, 0},
        {"marks, no rifle", MARKS, false, true, 1, true, 0},
        {"reticle, the frame's rifle word set", RETICLE, true, true, 0, false, 0},
        {"reticle, no rifle this frame", RETICLE, false, true, 0, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_reset();
        g_title.zoom = 1.5f;
        g_title.marks_answer = r.marks_answer;
        g_title.marks_calls = 0;
        // Minus one is no zoom the hooks would write here, so finding it afterwards proves that
        // the word was left alone.
        wrf(SCOPE_ZOOM, -1.0f);
        if (r.rifle_on)
            rifle(0.1f, 0.1f, 2.0f);
        set_frame(7);
        ASSERT_TRUE(call(ml_scope_aim_pre));  // latches the frame's word
        // Runs the scope pass without a body just to record frame 7 as the frame of the last pass,
        // which the marks hook compares with the current one.
        ASSERT_TRUE(call(ml_scope_pass, {}, nullptr));
        set_frame(r.scope_frame ? 7 : 8);
        g_body_runs = 0;
        bool balanced = false;
        // Each hook is called with as many arguments as its routine takes. A skipped routine never
        // pops them itself, so the hook has to do it or the guest stack would drift with every
        // skipped call.
        switch (r.hook) {
        case CIRCLE: balanced = call(ml_scope_circle, {1, 2}); break;
        case MARKS: balanced = call(ml_scope_marks, {1, 2, 3}); break;
        case RETICLE: balanced = call(ml_scope_reticle, {1}); break;
        }
        EXPECT_TRUE(balanced) << "the routine's arguments are popped either way";
        EXPECT_EQ(g_body_runs, r.body_runs ? 1u : 0u);
        EXPECT_EQ(rdf(SCOPE_ZOOM), r.zoom_written ? r.zoom_written : -1.0f);
        // The callback is consulted only when marks are about to be skipped; in the other rows the
        // game's own routine draws them.
        if (r.hook == MARKS && r.rifle_on && r.scope_frame) {
            EXPECT_EQ(g_title.marks_calls, 1u);
            EXPECT_EQ(g_title.marks_word, stats().rifle) << "the marks callback gets the rifle word";
        }
        if (r.zoom_written) {
            EXPECT_EQ(stats().zoomk_guard, 3.0f);
            EXPECT_EQ(stats().zoomk_zoom, 2.0f);
        }
    }
    // A circle the game draws resets the guard and zoom it applied.
    rifle(0.1f, 0.1f, 2.0f);
    ASSERT_TRUE(call(ml_scope_circle, {1, 2}));
    ml_scope_vr_rifle(nullptr);
    ASSERT_TRUE(call(ml_scope_circle, {1, 2}));
    EXPECT_EQ(stats().zoomk_guard, 1.0f);
    EXPECT_EQ(stats().zoomk_zoom, 0.0f);
}

// ---- Pass marks ----------------------------------------------------------------------------

TEST_F(scope_game, lens_aim_takes_the_newest_mark_the_gpu_passed_across_wrap_around)
{
    // A position with no mark behind it still counts as a flip, whereas progress 0 means that
    // nothing is known and leaves the counter alone.
    set_progress(5);
    ml_scope_lens aim = {};
    EXPECT_EQ(ml_scope_lens_aim(&aim), 0) << "no mark yet";
    EXPECT_EQ(stats().flips, 1u) << "still a flip";
    set_progress(0);
    EXPECT_EQ(ml_scope_lens_aim(&aim), 0) << "no progress known";
    EXPECT_EQ(stats().flips, 1u) << "not counted";

    // Ten passes at fences 0xFFFFFFF9, ...FB, ...FD, ...FF, 1, 3, ... 0xB: the ring keeps the last eight.
    rifle(0.1f, 0.1f, 2.0f, 2.0f);
    set_frame(3);
    ASSERT_TRUE(call(ml_scope_aim_pre));
    for (uint32_t i = 0; i < 10; ++i) {
        // The fences step by 2 so that positions between two marks can be asked for as well. Yaw
        // 100 x i and pitch -i identify the pass that a lens aim was copied from.
        set_fence(0xFFFFFFF9u + 2 * i);
        set_player_angles((int16_t)(100 * i), (int16_t)-(int16_t)i);
        // The field-of-view hook comes first because it sets the guard and zoom that the following
        // pass stores in its mark.
        ASSERT_TRUE(call(ml_scope_fov, {}, nullptr));
        ASSERT_TRUE(call(ml_scope_pass));
    }
    EXPECT_EQ(stats().marks, 10u);

    // Distances are judged as signed 32-bit differences. Progress 0xFFFFFFFE lies after the mark
    // at 0xFFFFFFFD and before those at 0xFFFFFFFF and 1, so pass 2 is chosen. At 0xFFFFFFFC only
    // dropped marks would qualify, and 0x80000100 is more than half the range from every kept
    // mark. The ahead column is true when a newer mark was still waiting behind the one chosen.
    struct row {
        uint32_t progress;
        int pass;  // the pass whose mark is copied, -1 none
        bool ahead;
    } const rows[] = {
        {0x0000000B, 9, false}, {0x0000000C, 9, false}, {0x0000000A, 8, true},  {0x00000002, 4, true},
        {0x00000001, 4, true},  {0x00000000, -1, false}, {0xFFFFFFFF, 3, true}, {0xFFFFFFFE, 2, true},
        {0xFFFFFFFD, 2, true},  {0xFFFFFFFC, -1, false}, {0x80000100, -1, false},
    };
    uint32_t flips = stats().flips, ahead = stats().ahead;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "progress " << r.progress);
        set_progress(r.progress);
        // Values that no real lens aim would have, so the memcmp below notices even a partial
        // copy.
        ml_scope_lens got = {-1, -1, -1, -1, 99, -1};
        const ml_scope_lens before = got;
        EXPECT_EQ(ml_scope_lens_aim(&got), r.pass >= 0);
        if (r.progress)
            ++flips;
        ahead += r.ahead;
        EXPECT_EQ(stats().flips, flips);
        EXPECT_EQ(stats().ahead, ahead);
        if (r.pass < 0) {
            EXPECT_EQ(memcmp(&got, &before, sizeof got), 0) << "nothing copied";
            continue;
        }
        EXPECT_FLOAT_EQ(got.yaw, (float)(100 * r.pass * RADIANS_PER_UNIT));
        EXPECT_FLOAT_EQ(got.pitch, (float)(-r.pass * RADIANS_PER_UNIT));
        // The factor 3 / 2 does not depend on the guard: the log test at the end of the file gets
        // 150 from the same focal with guard 1.
        EXPECT_EQ(got.focal, 150.0f) << "focal 100 x 3 / 2";
        EXPECT_EQ(got.guard, 2.0f);
        EXPECT_EQ(got.follow, 1u);
        EXPECT_EQ(got.zoom, 2.0f);
    }
}

TEST_F(scope_game, a_pass_leaves_a_mark_only_with_an_aim_a_focal_a_player_and_a_fence)
{
    // A mark needs an aim worth following, a focal above 0, a readable player and a known fence. A
    // null player is an ordinary state and is not counted as a bad pointer; an address outside
    // guest memory is.
    struct row {
        const char *what;
        bool rifle_on, host_seen;
        float focal;
        uint32_t player;
        uint32_t fence;
        bool mark;
        uint32_t bad_pointers;
    } const rows[] = {
        {"the rifle drives the frame", true, true, 100, PLAYER, 9, true, 0},
        {"a host has given a rifle, none now", false, true, 100, PLAYER, 9, true, 0},
        {"no host, no rifle", false, false, 100, PLAYER, 9, false, 0},
        {"focal 0", true, true, 0, PLAYER, 9, false, 0},
        {"no player now", true, true, 100, 0, 9, false, 0},
        {"a player pointer outside guest memory", true, true, 100, 0x7FFFFF00, 9, false, 1},
        {"no fence known", true, true, 100, PLAYER, 0, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_reset();
        // With on at 0 this still tells the module that a host exists. Marks are then kept, but
        // with follow 0, so the lens takes the game's aim.
        if (r.host_seen)
            rifle(0.1f, 0.1f, 2.0f, 0.0f, r.rifle_on);
        set_frame(3);
        ASSERT_TRUE(call(ml_scope_aim_pre));
        wrf(SCOPE_FOCAL, r.focal);
        guest_window_wr32(PLAYER_POINTER, r.player);
        set_fence(r.fence);
        ASSERT_TRUE(call(ml_scope_pass));
        EXPECT_EQ(stats().marks, r.mark ? 1u : 0u);
        EXPECT_EQ(stats().bad_pointers, r.bad_pointers);
        if (r.mark) {
            set_progress(r.fence);
            ml_scope_lens got = {};
            ASSERT_EQ(ml_scope_lens_aim(&got), 1);
            EXPECT_EQ(got.follow, r.rifle_on ? 1u : 0u);
        }
        // Resetting the module does not touch guest memory, so the pointer is repaired here for
        // the next row.
        guest_window_wr32(PLAYER_POINTER, PLAYER);
    }
}

TEST_F(scope_game, with_a_pass_flag_the_mark_waits_for_the_focal_routine)
{
    // With a pass flag in the record the work is split: the scope pass opens the mark, and the
    // focal routine completes it once the flag word is set and the mode matches.
    g_record.pass_flag = PASS_FLAG;
    guest_window_wr32(PASS_FLAG, 0);
    rifle(0.1f, 0.1f, 2.0f);
    set_frame(3);
    ASSERT_TRUE(call(ml_scope_aim_pre));
    ASSERT_TRUE(call(ml_scope_circle, {1, 2}));  // the guard and zoom the pass is drawn with
    set_fence(40);
    ASSERT_TRUE(call(ml_scope_pass));
    EXPECT_EQ(stats().marks, 0u) << "the pass only opens the mark";
    ASSERT_TRUE(call(ml_scope_focal));
    EXPECT_EQ(stats().marks, 0u) << "the flag word is not set yet";
    guest_window_wr32(PASS_FLAG, 1);
    // The wrong mode is tried with the flag already set, so the mode alone keeps the mark open.
    // The game's routine must run all the same.
    guest_window_wr32(MODE, MODE_VALUE + 1);
    g_body_runs = 0;
    ASSERT_TRUE(call(ml_scope_focal));
    EXPECT_EQ(g_body_runs, 1u);
    EXPECT_EQ(stats().marks, 0u) << "another mode: the focal hook does not act";
    guest_window_wr32(MODE, MODE_VALUE);
    // The focal changes after the pass has run. The lens aim must show 60 x 3 / 2 = 90, which
    // proves that the value is read when the mark completes and not when it was opened.
    wrf(SCOPE_FOCAL, 60.0f);
    ASSERT_TRUE(call(ml_scope_focal));
    EXPECT_EQ(stats().marks, 1u);
    EXPECT_EQ(stats().focal_guard, 3.0f) << "the circle's guard";
    EXPECT_EQ(stats().focal_zoom, 2.0f);
    // The mark is complete by now, so a further call finds nothing open and adds no second mark
    // for the same pass.
    ASSERT_TRUE(call(ml_scope_focal));
    EXPECT_EQ(stats().marks, 1u) << "one mark per pass";
    set_progress(40);
    ml_scope_lens got = {};
    ASSERT_EQ(ml_scope_lens_aim(&got), 1);
    EXPECT_EQ(got.focal, 90.0f) << "the focal value at the focal routine, x 3 / 2";
    EXPECT_EQ(got.guard, 3.0f);
    EXPECT_EQ(got.zoom, 2.0f);
}

TEST_F(scope_game, the_lens_surface_is_published_once_from_the_scope_pass)
{
    // Hook word 5 is the offset of the surface pointer inside the object, and 0 means that the
    // object itself is the surface record. The published address is the data word with the top bit
    // set: 0x00123000 becomes 0x80123000. An object of 0 is merely not ready, while one outside
    // guest memory is counted.
    struct row {
        const char *what;
        uint32_t inner_offset;  // hook word 5
        uint32_t object;        // what the scope-surface word points at
        uint32_t lens;          // 0: nothing published
        uint32_t bad_pointers;
    } const rows[] = {
        {"the object is the surface record", 0, SURFACE, 0x80123000u, 0},
        {"the surface pointer inside the object", 0x10, SURFACE_OBJECT, 0x80123000u, 0},
        {"no object yet", 0x10, 0, 0, 0},
        {"an object outside guest memory", 0x10, 0x7FFFFF00u, 0, 1},
        {"a surface outside guest memory", 0, 0x7FFFFFF0u, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_reset();
        // Cleared separately, so that a value published by the row before cannot pass for this
        // row's.
        zel_vr_lens_surface_set(0);
        g_record.hook_words[ML_SCOPE_HW_SURFACE_PTR] = r.inner_offset;
        guest_window_wr32(SCOPE_SURFACE, r.object);
        guest_window_wr32(SURFACE_OBJECT + 0x10, SURFACE);
        guest_window_wr32(SURFACE + 4, 0x00123000u);
        guest_window_wr32(SURFACE + 12, 0x0000A5A5u);
        guest_window_wr32(SURFACE + 16, 0x01DF027Fu);
        // The capture covers the first pass only; the log line is expected when the surface is
        // published and in no other row.
        stderr_capture_begin();
        ASSERT_TRUE(call(ml_scope_pass));
        const std::string log = stderr_capture_end();
        EXPECT_EQ(zel_vr_lens_surface(), r.lens);
        EXPECT_EQ(stats().bad_pointers, r.bad_pointers);
        if (r.lens) {
            EXPECT_EQ(log, "[scope rifle] scope surface 00341000: data 00123000 format 0000A5A5 size 01DF027F -> lens "
                           "80123000\n");
            // A new data address after publishing must change nothing, since the lens surface is
            // taken from the first good pass.
            guest_window_wr32(SURFACE + 4, 0x00456000u);
            ASSERT_TRUE(call(ml_scope_pass));
            EXPECT_EQ(zel_vr_lens_surface(), r.lens) << "published once";
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// ---- Flat windows ----------------------------------------------------------------------------

TEST_F(scope_game, flat_windows_span_the_screen_view_across_wrap_around)
{
    // Screen view at 0xFFFFFFF0, closed by the scope pass at 0xFFFFFFF8; a
    // screen view at 4 closed by the next one at 0x10, which stays open.
    set_fence(0xFFFFFFF0u);
    // The argument picks out the view that fills the screen: only SCREEN_VIEW_ARG opens a window,
    // at the fence of that moment.
    ASSERT_TRUE(call(ml_scope_screen_view, {SCREEN_VIEW_ARG}));
    EXPECT_EQ(stats().window_open, 1u);
    set_fence(0xFFFFFFF8u);
    ASSERT_TRUE(call(ml_scope_pass));
    EXPECT_EQ(stats().window_open, 0u);
    set_fence(0x22);
    ASSERT_TRUE(call(ml_scope_screen_view, {SCREEN_VIEW_ARG + 1}));
    // A pass with no window open closes nothing and leaves the count as it was.
    ASSERT_TRUE(call(ml_scope_pass));
    EXPECT_EQ(stats().windows, 1u) << "another view of the screen opens nothing";
    set_fence(4);
    ASSERT_TRUE(call(ml_scope_screen_view, {SCREEN_VIEW_ARG}));
    set_fence(0x10);
    // A second screen view without a pass between them ends the first window at 0x10 and opens its
    // own there, which makes three windows in all.
    ASSERT_TRUE(call(ml_scope_screen_view, {SCREEN_VIEW_ARG}));
    EXPECT_EQ(stats().windows, 3u);
    EXPECT_EQ(stats().window_open, 1u);

    // A window includes its first fence and excludes its last: 0xFFFFFFF0 is inside and 0xFFFFFFF8
    // is not. The open window has no end yet, so 0x1000 still counts as inside. Progress 0 means
    // unknown and is never inside.
    struct row {
        uint32_t progress;
        int inside;
    } const rows[] = {
        {0, 0},           {0xFFFFFFEFu, 0}, {0xFFFFFFF0u, 1}, {0xFFFFFFF7u, 1}, {0xFFFFFFF8u, 0},
        {0x00000002u, 0}, {0x00000004u, 1}, {0x0000000Fu, 1}, {0x00000010u, 1}, {0x00001000u, 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(ml_scope_flat_now(r.progress), r.inside) << std::hex << r.progress;

    // A pass with no fence known closes the window at 1.
    set_fence(0);
    ASSERT_TRUE(call(ml_scope_pass));
    EXPECT_EQ(stats().window_open, 0u);
    EXPECT_EQ(ml_scope_flat_now(0x11), 0);
    EXPECT_EQ(ml_scope_flat_now(0x10), 0) << "ended at 1, before it began: 0x10 - 1 is not below 0";
    ASSERT_TRUE(call(ml_scope_screen_view, {SCREEN_VIEW_ARG}));
    EXPECT_EQ(stats().windows, 3u) << "no fence, no window";

    // Only eight windows are kept: a position inside the first of ten is no longer found.
    for (uint32_t i = 0; i < 10; ++i) {
        // Window i runs from 0x1000 + 0x10 x i for 8 fences. With eight kept out of ten, windows 0
        // and 1 are gone and the oldest left starts at 0x1020.
        set_fence(0x1000 + 0x10 * i);
        ASSERT_TRUE(call(ml_scope_screen_view, {SCREEN_VIEW_ARG}));
        set_fence(0x1008 + 0x10 * i);
        ASSERT_TRUE(call(ml_scope_pass));
    }
    EXPECT_EQ(ml_scope_flat_now(0x1004), 0) << "dropped from the ring";
    EXPECT_EQ(ml_scope_flat_now(0x1024), 1) << "the oldest kept window";
    EXPECT_EQ(ml_scope_flat_now(0x1028), 0) << "closed by its pass";

    // Without the screen-view word nothing is marked, even for an argument of 0.
    ml_scope_reset();
    // A word of 0 means that the title names no screen view. Calling with 0 matters because a bare
    // comparison of argument and word would match and open a window.
    g_record.hook_words[ML_SCOPE_HW_SCREEN_VIEW] = 0;
    set_fence(0x50);
    ASSERT_TRUE(call(ml_scope_screen_view, {0}));
    EXPECT_EQ(stats().windows, 0u);
}

// ---- Camera and culling -------------------------------------------------------------------

TEST_F(scope_game, camera_is_widened_for_a_wider_view_after_the_game_set_it)
{
    // The game's routine sets its own camera: width 4, distance 2.
    static float s_width, s_distance;
    // The game writes its camera inside the routine, so anything the hook changed beforehand would
    // be overwritten. The widening can only show if it happens afterwards.
    g_body_step = [] {
        wrf(CAMERA_WIDTH, s_width);
        wrf(CAMERA_DISTANCE, s_distance);
    };
    // A half angle of 1 radian has tangent 1.5574, so at distance 2 the width becomes 2 x 2 x
    // 1.5574 = 6.2296. For 16:9 the factor is 1.334375, giving 5.3375, and the second width grows
    // by the same ratio. Half angles beyond a quarter turn, such as 1.6, have no usable tangent. A
    // camera already at 5.3375 must not grow again.
    struct row {
        const char *what;
        float half;
        int wide;
        float width, distance;
        bool widened;
        float width_after, width2_after, corner_after;
    } const rows[] = {
        {"16:9", 0, 1, 4, 2, true, 5.3375f, 8.00625f, 2.1356763f},
        {"a host view of 1 radian", 1.0f, 0, 4, 2, true, 6.2296309f, 9.3444463f, 2.4188918f},
        {"a host view decides over 16:9", 1.0f, 1, 4, 2, true, 6.2296309f, 9.3444463f, 2.4188918f},
        {"a host view narrower than the game's", 0.5f, 0, 4, 2, false, 0, 0, 0},
        {"a host half angle of 1.6 is ignored: 16:9", 1.6f, 1, 4, 2, true, 5.3375f, 8.00625f, 2.1356763f},
        {"a host half angle of 1.6 is ignored: 4:3", 1.6f, 0, 4, 2, false, 0, 0, 0},
        {"4:3 and no host view", 0, 0, 4, 2, false, 0, 0, 0},
        {"already widened", 0, 1, 5.3375f, 2, false, 0, 0, 0},
        {"distance 0", 0, 1, 4, 0, false, 0, 0, 0},
        {"distance not finite", 0, 1, 4, INFINITY, false, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_vr_cull(r.half);
        zel_wide_set(r.wide);
        s_width = r.width;
        s_distance = r.distance;
        // The width starts at 0 to show that the routine wrote it, and the corner at -1 so that a
        // camera left alone can be recognised.
        wrf(CAMERA_WIDTH, 0);
        wrf(CAMERA_WIDTH2, 6.0f);
        wrf(CAMERA_CORNER, -1.0f);
        wrf(CAMERA_CORNER_FACTOR, 0.5f);
        ASSERT_TRUE(call(ml_scope_camera));
        EXPECT_FLOAT_EQ(rdf(CAMERA_WIDTH), r.widened ? r.width_after : r.width);
        EXPECT_FLOAT_EQ(rdf(CAMERA_WIDTH2), r.widened ? r.width2_after : 6.0f);
        EXPECT_FLOAT_EQ(rdf(CAMERA_CORNER), r.widened ? r.corner_after : -1.0f);
    }
}

TEST_F(scope_game, culling_object_is_widened_around_the_cull_routine_and_restored)
{
    static float s_tangent, s_secant;
    // Records what the game's culling sees while it runs; after the hook returns, the object holds
    // its old values again.
    g_body_step = [] {
        s_tangent = rdf(CULL_OBJECT + CULL_TANGENT);
        s_secant = rdf(CULL_OBJECT + CULL_SECANT);
    };
    // The secant follows from the tangent as the root of 1 + tangent squared: 0.5 gives 1.118034
    // and the widened 0.6671875 gives 1.2021394. The row with 0.2 has 16:9 on as well and still
    // expects no change, so a host view that is present decides even when it is narrower. Only the
    // object named by the record is touched.
    struct row {
        const char *what;
        float half;
        int wide;
        uint32_t object;  // the routine's second argument
        float tangent, secant;
    } const rows[] = {
        {"a host view of 1 radian", 1.0f, 0, CULL_OBJECT, 1.5574077f, 1.8508157f},
        {"16:9", 0, 1, CULL_OBJECT, 0.6671875f, 1.2021394f},
        {"a host view narrower than the game's", 0.2f, 1, CULL_OBJECT, 0.5f, 1.118034f},
        {"4:3 and no host view", 0, 0, CULL_OBJECT, 0.5f, 1.118034f},
        {"another object", 1.0f, 1, CULL_OBJECT + 0x100, 0.5f, 1.118034f},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_vr_cull(r.half);
        zel_wide_set(r.wide);
        wrf(CULL_OBJECT + CULL_TANGENT, 0.5f);
        wrf(CULL_OBJECT + CULL_SECANT, 1.118034f);
        g_body_runs = 0;
        ASSERT_TRUE(call(ml_scope_cull, {0x11, r.object}));
        EXPECT_EQ(g_body_runs, 1u);
        EXPECT_FLOAT_EQ(s_tangent, r.tangent);
        EXPECT_FLOAT_EQ(s_secant, r.secant);
        EXPECT_EQ(rdf(CULL_OBJECT + CULL_TANGENT), 0.5f) << "restored";
        EXPECT_EQ(rdf(CULL_OBJECT + CULL_SECANT), 1.118034f);
    }
}

// ---- The scope bot -----------------------------------------------------------------------------

ml_scope_target target(uint32_t id, float x, float y, float z, float radius = 1.5f)
{
    return ml_scope_target{id, 0xDEAD, x, y, z, radius};
}

TEST_F(scope_game, scope_bot_chooses_a_target_in_front_and_keeps_it)
{
    struct poll {
        uint32_t frame;
        std::vector<ml_scope_target> targets;
    };
    // The player looks along -z, and yaw is the arctangent of x over the distance ahead: 3 over 10
    // gives 16.7 degrees, or 3040 units. The tracked number is the id plus 1, which leaves 0 free
    // for no target.
    struct row {
        const char *what;
        int32_t yaw_sign, pitch_sign;
        float lead_scale;
        // A target seen in two successive frames is led by its movement. Target 1 goes from x 5 to
        // 0 and is aimed at where it would be next, x -5, hence -4836. In the last row the
        // distance is about 10.05, so the lead is 1 + 10.05 / 10 = 2.005 frames and the aim goes
        // to x 3.005. After a gap of frames the nearest target is chosen afresh, with no lead.
        std::vector<poll> polls;  // the last one is judged
        uint32_t tracked;         // id + 1, 0 = none
        int16_t yaw, pitch;       // written to the player (unchanged: 111, 222)
    } const rows[] = {
        {"a target behind the player is ignored", 1, 1, 0,
         {{10, {target(1, 0, 0, 10), target(2, 3, 0, -10)}}}, 3, 3040, 0},
        {"the one nearest the last aim", 1, 1, 0,
         {{10, {target(1, 5, 0, -10), target(2, -1, 0, -10)}}}, 3, -1040, 0},
        {"a tie: the first in list order", 1, 1, 0,
         {{10, {target(4, 2, 0, -10), target(5, -2, 0, -10)}}}, 5, 2059, 0},
        {"height and the game's signs", -1, -1, 0, {{10, {target(6, 3, 4, -10)}}}, 7, -3040, -3816},
        {"all behind: nothing aimed", 1, 1, 0, {{10, {target(1, 0, 0, 10), target(2, 5, 5, 0)}}}, 0, 111, 222},
        {"an empty list", 1, 1, 0, {{10, {}}}, 0, 111, 222},
        {"the tracked target is kept though a new one sits on the aim", 1, 1, 0,
         {{10, {target(1, 5, 0, -10)}}, {11, {target(3, 5, 0, -10.5f), target(1, 0, 0, -10)}}}, 2, -4836, 0},
        {"after a gap of frames the tracked target is dropped", 1, 1, 0,
         {{10, {target(1, 5, 0, -10)}}, {13, {target(3, 5, 0, -10.5f), target(1, 0, 0, -10)}}}, 4, 4635, 0},
        {"a moving target is led by 1 + distance / lead scale", 1, 1, 10,
         {{10, {target(7, 0, 0, -10)}}, {11, {target(7, 1, 0, -10)}}}, 8, 3045, 0},
    };
    setting("BOT", "1");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ml_scope_reset();
        g_record.yaw_sign = r.yaw_sign;
        g_record.pitch_sign = r.pitch_sign;
        g_record.lead_scale = r.lead_scale;
        for (const poll &p : r.polls) {
            g_title.targets = p.targets;
            set_frame(p.frame);
            // Put back before every poll, so a bot that aims at nothing leaves exactly 111 and
            // 222.
            set_player_angles(111, 222);
            ASSERT_TRUE(call(ml_scope_aim_step));
        }
        EXPECT_EQ(g_title.capacity, 32);
        EXPECT_EQ(g_title.yaw_va, PLAYER + YAW_OFFSET);
        EXPECT_EQ(bot().target, r.tracked);
        EXPECT_EQ(bot().active, 1u);
        EXPECT_EQ(player_yaw(), r.yaw);
        EXPECT_EQ(player_pitch(), r.pitch);
    }
}

TEST_F(scope_game, targets_callback_answering_more_than_its_buffer_is_cut_to_32)
{
    setting("BOT", "1");
    // 32 targets, all behind the player; the callback claims 40.
    for (uint32_t i = 0; i < 32; ++i)
        g_title.targets.push_back(target(i, 0, 0, 10 + (float)i));
    g_title.targets_answer = 40;
    set_player_angles(111, 222);
    stderr_capture_begin();
    for (uint32_t f = 1; f <= 3; ++f) {
        set_frame(f);
        ASSERT_TRUE(call(ml_scope_aim_step));
    }
    const std::string log = stderr_capture_end();
    // The counter rises with each of the three polls, while the log line appears only once.
    EXPECT_EQ(stats().targets_cut, 3u);
    EXPECT_EQ(text_count(log, "only those are used"), 1) << log;
    EXPECT_NE(log.find("[scope bot] the targets callback answered 40 entries for a buffer of 32"), std::string::npos);
    EXPECT_EQ(bot().target, 0u) << "only the 32 entries it filled were looked at";
    EXPECT_EQ(player_yaw(), 111);
}

// The bot aims at a still target straight ahead, then its keys are polled, frame by frame.
struct key_frame {
    uint32_t frame;
    bool aim;  // the aim step ran in this frame
    bool fire, start;
};

// Drives the bot as the game would. The aim step comes first because the keys set by the frame
// hook depend on whether that step found the bot on target; key 51 is fire and key 13 is start. A
// failed assertion leaves this helper only, not the calling test.
void run_frames(const std::vector<key_frame> &frames)
{
    for (const key_frame &k : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << k.frame);
        set_frame(k.frame);
        if (k.aim) {
            ASSERT_TRUE(call(ml_scope_aim_step));
        }
        ASSERT_TRUE(call(ml_scope_frame));
        EXPECT_EQ(xbox_FramebufferKeyDown(51) != 0, k.fire);
        EXPECT_EQ(xbox_FramebufferKeyDown(13) != 0, k.start);
    }
}

TEST_F(scope_game, scope_bot_fires_two_polls_on_and_two_off_while_on_target)
{
    setting("BOT", "1");
    setting("BOT_LOG", "1");
    g_title.targets = {target(9, 0, 0, -10, 2)};
    stderr_capture_begin();
    // The first poll only takes the target. From then on fire is held for two polls and released
    // for two. The repeated frame 15 must not advance the pattern, or frame 16 would already be a
    // release.
    run_frames({{10, true, false, false},  // a new target: not on it yet
                {11, true, true, false},
                {12, true, true, false},
                {13, true, false, false},
                {14, true, false, false},
                {15, true, true, false},
                {15, false, true, false},  // a frame already served
                {16, true, true, false}});
    // The released key in frame 17 comes from losing the target, because the pattern itself would
    // also have to start over after the two polls at 15 and 16.
    g_title.targets = {target(9, 0, 0, 10, 2)};  // behind now: off target
    run_frames({{17, true, false, false}, {18, true, false, false}});
    const std::string log = stderr_capture_end();
    // Pulls counts the presses that begin, at frames 11 and 15, and not the polls during which the
    // key is down.
    EXPECT_EQ(bot().pulls, 2u);
    EXPECT_EQ(bot().taken, 1u);
    EXPECT_NE(log.find("[scope bot] frame 10: target 9 (1 live) at yaw 0 pitch 0, 10 away, radius 2\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[scope bot] frame 15: pull 2 at target 9\n"), std::string::npos) << log;
}

TEST_F(scope_game, scope_bot_presses_start_between_games_and_while_paused)
{
    g_title.targets = {target(9, 0, 0, -10, 2)};
    // Frame 50 runs the aim step and the later frames do not, which is how the bot tells play from
    // the time between games. Only BOT 2 presses start there; BOT 1 passes through frames 60 and
    // 61 without a key.
    struct row {
        const char *bot;
        std::vector<key_frame> frames;
    } const rows[] = {
        {"2",
         {{50, true, false, false},     // in play: no start
          {59, false, false, false},    // out of play, 59 mod 60 >= 3
          {60, false, false, true},     // 60 mod 60 < 3
          {62, false, false, true},
          {63, false, false, false}}},
        {"1", {{50, true, false, false}, {60, false, false, false}, {61, false, false, false}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bot);
        ml_scope_reset();
        xbox_InputKeysClear();
        setting("BOT", r.bot);
        run_frames(r.frames);
    }
    // Paused (in play or not): fire released, start held three frames in thirty.
    ml_scope_reset();
    xbox_InputKeysClear();
    setting("BOT", "1");
    // Ends with fire held down, so frame 90 can show that pausing releases it.
    run_frames({{88, true, false, false}, {89, true, true, false}});
    guest_window_wr32(PLAY_STATE, 1);
    // Start goes down when the frame number modulo 30 is below 3: 90, 92 and 120 qualify and 93
    // does not. This happens with BOT 1 too, and whether or not the aim step runs.
    run_frames({{90, true, false, true}, {92, true, false, true}, {93, true, false, false}, {120, false, false, true}});
    guest_window_wr32(PLAY_STATE, 0);
    // The jump from frame 93 to 121 drops the tracked target, so the bot needs one poll to take it
    // again before it fires.
    run_frames({{121, true, false, false}, {122, true, true, false}});
}

TEST_F(scope_game, scope_bot_cheat_hits_after_150_polls_on_one_target)
{
    // A hit needs both the setting and a callback in the record; with the callback missing, the
    // same 150 polls must pass without a call.
    struct row {
        const char *cheat;
        bool hit_callback;
        uint32_t hits;
    } const rows[] = {{"1", true, 1}, {"0", true, 0}, {"1", false, 0}};
    setting("BOT", "1");
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "BOT_CHEAT " << r.cheat << (r.hit_callback ? "" : ", no hit callback"));
        ml_scope_reset();
        // Set after the reset and before the first aim step, so that each row's value is the one
        // the module reads.
        setting("BOT_CHEAT", r.cheat);
        g_record.hit = r.hit_callback ? title_hit : nullptr;
        g_title.hits = 0;
        g_title.targets = {target(12, 0, 0, -10, 2)};
        // The first poll takes the target, the next 150 are on it.
        for (uint32_t f = 100; f < 250; ++f) {
            set_frame(f);
            ASSERT_TRUE(call(ml_scope_aim_step));
        }
        // Frame 100 takes the target and frames 101 to 249 are 149 polls on it, so frame 250 is
        // the one that completes 150.
        EXPECT_EQ(g_title.hits, 0u) << "149 polls on target";
        set_frame(250);
        ASSERT_TRUE(call(ml_scope_aim_step));
        EXPECT_EQ(g_title.hits, r.hits);
        if (r.hits) {
            EXPECT_EQ(g_title.hit_id, 12u);
            EXPECT_EQ(bot().cheat_count, 0u) << "counting starts again";
        }
    }
}

// ---- Without a scope record, and the board start-up --------------------------------------------------

TEST_F(scope_game, without_a_scope_record_every_hook_just_runs_its_routine)
{
    // Everything that could make a hook act is switched on afterwards: the bot, a test rifle, wide
    // view, a host view, a target and known fences. With no record, none of it may have an effect.
    use_profile(false);
    setting("BOT", "2");
    setting("VR_RIFLE_TEST", "10,5,2");
    zel_wide_set(1);
    ml_scope_vr_cull(1.0f);
    wrf(CAMERA_WIDTH, 4.0f);
    wrf(CAMERA_DISTANCE, 2.0f);
    wrf(CULL_OBJECT + CULL_TANGENT, 0.5f);
    set_player_angles(9000, 0);
    set_fence(7);
    set_progress(7);
    g_title.targets = {target(1, 0, 0, -10)};
    // A copy of the guest range from 0x300000 to 0x350000, taken after the last setup write, so
    // any difference found later was made by a hook.
    std::vector<uint8_t> before(g_xbox_mem_offset + 0x300000, g_xbox_mem_offset + 0x350000);

    void (*const hooks[])(recomp_func) = {ml_scope_aim_pre, ml_scope_aim_step, ml_scope_fov,     ml_scope_circle,
                                          ml_scope_marks,   ml_scope_reticle,  ml_scope_pass,    ml_scope_focal,
                                          ml_scope_screen_view, ml_scope_camera, ml_scope_cull, ml_scope_frame};
    ml_scope_boot();
    rifle(0.1f, 0.1f, 2.0f);
    for (auto hook : hooks) {
        g_body_runs = 0;
        // One argument list serves every hook. Its first two words are the ones the screen-view
        // and culling hooks look for, so neither can stay idle merely because its argument did not
        // match.
        ASSERT_TRUE(call(hook, {SCREEN_VIEW_ARG, CULL_OBJECT, 3}));
        EXPECT_EQ(g_body_runs, 1u);
        EXPECT_EQ(g_regs.eax, 0x77u);
        // With no body the hook must still act as the routine's return and answer 0.
        ASSERT_TRUE(call(hook, {}, nullptr)) << "no body: the routine returns";
        EXPECT_EQ(g_regs.eax, 0u);
    }
    EXPECT_EQ(memcmp(before.data(), g_xbox_mem_offset + 0x300000, before.size()), 0) << "guest data untouched";
    const ml_scope_stats s = stats();
    EXPECT_EQ(s.rifle, 0u);
    EXPECT_EQ(s.vr, 0u);
    EXPECT_EQ(s.marks + s.windows, 0u);
    EXPECT_EQ(g_title.targets_calls, 0u);
    ml_scope_lens got = {};
    EXPECT_EQ(ml_scope_lens_aim(&got), 0);
    EXPECT_EQ(stats().flips, 0u);
    EXPECT_EQ(zel_vr_lens_surface(), 0u);
}

TEST_F(scope_game, board_start_up_boots_the_module_when_the_profile_names_a_scope_record)
{
    setting("VR_RIFLE_TEST", "10,5,2");
    // The board start-up reaches the module only through this pointer, and calls it only if the
    // profile has a scope record.
    marlune_scope_boot_set(ml_scope_boot);
    for (bool with_record : {false, true}) {
        SCOPED_TRACE(with_record ? "a scope record" : "no scope record");
        ml_scope_reset();
        use_profile(with_record);
        stderr_capture_begin();
        marlune_init((m_dir + "/save").c_str());
        const std::string log = stderr_capture_end();
        EXPECT_EQ(stats().rifle, with_record ? 0x40000000'038E'071Cull : 0u);
        EXPECT_EQ(log.find("[scope rifle] test rifle") != std::string::npos, with_record) << log;
    }
    // The record from the last turn of the loop is still in place, so a rifle word of 0 now shows
    // that the missing boot function alone prevents the start. It also leaves no pointer behind
    // for later tests.
    marlune_scope_boot_set(nullptr);
    ml_scope_reset();
    marlune_init((m_dir + "/save").c_str());
    EXPECT_EQ(stats().rifle, 0u) << "no module handed over: nothing boots";
}

// ---- Logs ---------------------------------------------------------------------------------

TEST_F(scope_game, aim_log_reports_the_aim_the_shot_the_lens_guard_and_the_lens)
{
    setting("AIM_LOG", "1");
    // The shot direction is read as three signed 16-bit words at offset 12 of the shot. After
    // negation, 300 right and 400 ahead give a yaw of 36.87 degrees.
    const int16_t shot[3] = {-300, 0, 400};  // negated: 300 right, 400 back
    memcpy(g_xbox_mem_offset + SHOT + 12, shot, sizeof shot);
    rifle(0.17453292f, 0.08726646f, 2.0f);
    stderr_capture_begin();
    // The hooks run twice in each frame and the frames straddle 30. A single aim line and a single
    // shot line therefore show both the spacing by frame number and the limit of one line per
    // frame.
    for (uint32_t f = 29; f <= 31; ++f) {
        set_frame(f);
        set_fence(f);
        ASSERT_TRUE(call(ml_scope_aim_pre));
        ASSERT_TRUE(call(ml_scope_aim_step));
        ASSERT_TRUE(call(ml_scope_aim_step));
        ASSERT_TRUE(call(ml_scope_pass));
        ASSERT_TRUE(call(ml_scope_pass));
    }
    ml_scope_vr_rifle(nullptr);
    // Four frames follow with the rifle off but only three guard lines are expected, so the guard
    // log has to stop by itself.
    for (uint32_t f = 32; f <= 35; ++f) {
        set_frame(f);
        ASSERT_TRUE(call(ml_scope_aim_pre));
        ASSERT_TRUE(call(ml_scope_pass));
    }
    const std::string log = stderr_capture_end();
    EXPECT_EQ(text_count(log, "[scope aim]"), 1) << log;
    EXPECT_NE(log.find("[scope aim] frame 30 yaw 1820 pitch 910 rifle on\n"), std::string::npos) << log;
    EXPECT_EQ(text_count(log, "[scope shot]"), 1) << log;
    EXPECT_NE(log.find("[scope shot] frame 30 dir 300 0 -400 main rows 1.000 0.000 0.000 / 0.000 1.000 0.000 / "
                       "0.000 0.000 1.000 -> x 300.0 y 0.0 z -400.0: yaw 36.87 pitch 0.00 deg (x right, y up, -z "
                       "ahead); scope focal 100.0\n"),
              std::string::npos)
        << log;
    // The guard log: silent while the rifle stays on, three lines after it goes off.
    EXPECT_EQ(text_count(log, "[scope lens guard]"), 3) << log;
    EXPECT_NE(log.find("[scope lens guard] frame 32 rifle off: focal 100.00, guard in it 1.00 (published), focal * "
                       "guard 100.00; by the rifle alone 1.00\n"),
              std::string::npos)
        << log;

    // The lens line every 300th flip, 20 lines at most.
    set_progress(31);
    stderr_capture_begin();
    ml_scope_lens got;
    // Twenty-one times 300 flips would produce 21 lines without the cap, one more than allowed.
    for (int i = 0; i < 300 * 21; ++i)
        ml_scope_lens_aim(&got);
    const std::string lens = stderr_capture_end();
    EXPECT_EQ(text_count(lens, "[scope lens] "), 20);
    EXPECT_NE(lens.find("[scope lens] 0 of 300 flips: the game had queued a newer scope pass; this one's aim yaw "
                        "9.998 pitch 4.999 deg, focal 150.000, guard 1.00, follow 0\n"),
              std::string::npos)
        << lens;
}

} // namespace
