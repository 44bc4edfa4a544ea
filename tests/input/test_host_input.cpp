// Host input: the AUTOKEYS and AUTOAIM scripts as timelines, the key bindings
// in the settings file (read back through SDL's own scancode names),
// learning, the mouse mapping at 4:3 and 16:9 logical sizes with the gun
// calibration, the reload-then-fire timing, and an SDL virtual game controller
// under SDL's dummy video driver, all on a clock the test sets. Each case that
// needs the layer's once-per-process state runs in a child of its own.
#include <gtest/gtest.h>

#include <SDL.h>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "guest/marlune_profile.h"
#include "host/display_settings.h"
#include "host/fb_present_sdl.h"
#include "host/win_menu.h"
#include "input/autokeys.h"
#include "input/host_input.h"
#include "input/jvs.h"
#include "input/marlune.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"

extern const game_profile k_standin;

namespace {

// ---- AUTOKEYS and AUTOAIM -------------------------------------------------------------------------

struct press_case {
    const char *name;
    uint32_t t;
    uint32_t hold;
    int pressed;
};

TEST(AutoKeys, TimelinesOfTheScript)
{
    auto_key_entry e[AUTOKEYS_MAX];
    const int n = autokeys_parse("5:coin,8:start,10-60/0.5:fire", e, AUTOKEYS_MAX);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(e[2].start, 10000);
    EXPECT_EQ(e[2].end, 60000);
    EXPECT_EQ(e[2].period, 500);
    const press_case cases[] = {
        {"coin", 4999, 500, 0},  {"coin", 5000, 500, 1},   {"coin", 5499, 500, 1},  {"coin", 5500, 500, 0},
        {"start", 7999, 500, 0}, {"start", 8000, 500, 1},  {"start", 8499, 500, 1}, {"start", 8500, 500, 0},
        // The default hold is not shorter than the period: fire without a break.
        {"fire", 9999, 500, 0},  {"fire", 10000, 500, 1},  {"fire", 10499, 500, 1}, {"fire", 10500, 500, 1},
        {"fire", 35250, 500, 1}, {"fire", 59999, 500, 1},  {"fire", 60000, 500, 0},
        // With a 100 ms hold (AUTOFIRE_MS=100): 100 ms of every 500.
        {"fire", 10000, 100, 1}, {"fire", 10099, 100, 1},  {"fire", 10100, 100, 0}, {"fire", 10499, 100, 0},
        {"fire", 10500, 100, 1}, {"fire", 59600, 100, 0},  {"reload", 10000, 500, 0},
    };
    for (const press_case &c : cases)
        EXPECT_EQ(autokeys_pressed(e, n, c.name, c.t, c.hold) >= 0, c.pressed != 0) << c.name << " at " << c.t
                                                                                   << " hold " << c.hold;
}

struct parse_case {
    const char *text;
    int count;
    std::vector<int32_t> starts;
    const char *last_name;
};

TEST(AutoKeys, ParseStopsAndClamps)
{
    const parse_case cases[] = {
        {"1:coin, 2:start", 2, {1000, 2000}, "start"},
        {"1.9999:coin", 1, {1999}, "coin"},
        // A period of 0 fits neither form: the parse ends there.
        {"1:coin,3-9/0:fire,4:start", 1, {1000}, "coin"},
        // A name of more than 11 letters: the rest breaks the parse.
        {"2:abcdefghijklmnop,3:coin", 1, {2000}, "abcdefghijk"},
        {"", 0, {}, nullptr},
        {"fire", 0, {}, nullptr},
        {"1:Coin", 0, {}, nullptr},
        // Huge times are clamped to the 32-bit range before they become milliseconds.
        {"1e300:coin,-1e300:start,3:fire", 3, {INT32_MAX, INT32_MIN, 3000}, "fire"},
        {"2147483.647:coin,2147483.648:coin", 2, {INT32_MAX, INT32_MAX}, "coin"},
        {"inf:coin", 1, {INT32_MAX}, "coin"},
        // A time that is not a number ends the parse.
        {"1:coin,nan:start,2:fire", 1, {1000}, "coin"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.text);
        auto_key_entry e[AUTOKEYS_MAX];
        const int n = autokeys_parse(c.text, e, AUTOKEYS_MAX);
        ASSERT_EQ(n, c.count);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(e[i].start, c.starts[(size_t)i]) << i;
        if (n) {
            EXPECT_STREQ(e[n - 1].name, c.last_name);
        }
    }
    // Huge periodic times too, and a clamped single press is never pressed early.
    auto_key_entry e[AUTOKEYS_MAX];
    ASSERT_EQ(autokeys_parse("0-1e30/1e30:fire,1e12:coin", e, AUTOKEYS_MAX), 2);
    EXPECT_EQ(e[0].end, INT32_MAX);
    EXPECT_EQ(e[0].period, INT32_MAX);
    EXPECT_EQ(autokeys_pressed(e, 2, "fire", 100, 500), 0);
    EXPECT_EQ(autokeys_pressed(e, 2, "coin", 100, 500), -1);
    EXPECT_EQ(autokeys_pressed(e, 2, "coin", 0xFFFFFFFFu, 500), -1);  // held until INT32_MAX + 500 ms only
    EXPECT_EQ(autokeys_pressed(e, 2, "coin", (uint32_t)INT32_MAX + 499u, 500), 1);

    // At most 512 entries.
    std::string many;
    for (int i = 0; i < 600; i++)
        many += std::to_string(i) + ":coin,";
    std::vector<auto_key_entry> big(600);
    EXPECT_EQ(autokeys_parse(many.c_str(), big.data(), AUTOKEYS_MAX), 512);
}

TEST(AutoKeys, HoldTimes)
{
    const struct {
        const char *text;
        uint32_t ms;
    } cases[] = {{nullptr, 500}, {"", 500}, {"0", 500}, {"-5", 500}, {"x", 500}, {"100", 100}, {"99999999999", INT32_MAX}};
    for (const auto &c : cases)
        EXPECT_EQ(autokeys_hold_value(c.text), c.ms) << (c.text ? c.text : "(null)");
}

TEST(AutoAim, Forms)
{
    const struct {
        const char *value;
        uint32_t t;
        double x, y;
    } cases[] = {
        {nullptr, 0, 0.5, 0.5},
        {"@5:0.2,0.3;10:0.8,0.7", 4999, 0.5, 0.5},
        {"@5:0.2,0.3;10:0.8,0.7", 5000, 0.2, 0.3},
        {"@5:0.2,0.3;10:0.8,0.7", 9999, 0.2, 0.3},
        {"@5:0.2,0.3;10:0.8,0.7", 10000, 0.8, 0.7},
        {"@5:0.2,0.3;x;10:0.8,0.7", 20000, 0.2, 0.3},  // stops at the point that does not parse
        {"0.25,0.75", 123, 0.25, 0.75},
        {"junk", 123, 0.5, 0.5},
        {"sweep:3:0.1,0.9", 2999, 0.1, 0.9},
        {"sweep:3:0.1,0.9", 4000, 0.5 + 0.38 * sin(1.7 * 4.0), 0.5 + 0.3 * sin(1.1 * 4.0 + 0.7)},
        {"sweep", 0, 0.5, 0.5 + 0.3 * sin(0.7)},
        {"sweep", 2500, 0.5 + 0.38 * sin(1.7 * 2.5), 0.5 + 0.3 * sin(1.1 * 2.5 + 0.7)},
    };
    for (const auto &c : cases) {
        double x = -7, y = -7;
        autoaim_at(c.value, c.t, &x, &y);
        EXPECT_NEAR(x, c.x, 1e-12) << (c.value ? c.value : "(null)") << " at " << c.t;
        EXPECT_NEAR(y, c.y, 1e-12) << (c.value ? c.value : "(null)") << " at " << c.t;
    }
}

// ---- The layer in a child -------------------------------------------------------------------------

std::string s_dir;
std::atomic<uint64_t> s_now{1000000};

uint64_t test_clock(void) { return s_now.load(); }

// The value of a key's last line in the settings file, or "(absent)".
std::string setting_line(const std::string &key)
{
    std::istringstream in(read_text(s_dir + "/config/settings"));
    std::string line, value = "(absent)";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            value = line.substr(key.size());
    return value;
}

void child_env(void)
{
    setenv("MARLUNE_CONFIG_DIR", (s_dir + "/config").c_str(), 1);
    for (const char *n : {"AUTOKEYS", "AUTOAIM", "AUTOKEYS_CLOCK", "AUTOFIRE_MS", "AUTOKEY_MS", "JVS_OR",
                          "INPUT_SELFTEST", "FPS", "ASPECT"}) {
        unsetenv((std::string("MARLUNE_") + n).c_str());
        unsetenv((std::string("STANDIN_") + n).c_str());
    }
    host_input_set_clock(test_clock);
}

void watch(SDL_Event e) { host_input_watch(nullptr, &e); }

SDL_Event key_event(int scancode, bool down, bool repeat = false)
{
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = (SDL_Scancode)scancode;
    return e;
}

SDL_Event motion(uint32_t win, int x, int y)
{
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = win;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

SDL_Event button(uint32_t win, int b, bool down, int x, int y)
{
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = win;
    e.button.button = (uint8_t)b;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event leave(void)
{
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_LEAVE;
    return e;
}

jvs_input_state poll_at(uint64_t ms)
{
    s_now.store(ms);
    jvs_input_state in;
    memset(&in, 0xA5, sizeof in);
    host_input_poll(&in);
    return in;
}

int run_child(void (*fn)(void), std::string *err)
{
    const isolated_result r = isolated_run(fn);
    *err = r.err;
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 && r.failures == 0;
}

class HostInput : public ::testing::Test {
  protected:
    void SetUp() override
    {
        s_dir = temp_dir_make("hostinput");
        ASSERT_FALSE(s_dir.empty());
        mkdir((s_dir + "/config").c_str(), 0755);
        mkdir((s_dir + "/save").c_str(), 0755);
    }
    void TearDown() override { temp_dir_remove(s_dir); }
};

// ---- Key bindings ---------------------------------------------------------------------------------

void bindings_child(void)
{
    child_env();
    // The pedal's saved key is the one start1 has by default: start1 loses it, nothing is written back.
    std::ofstream(s_dir + "/config/settings") << "fps=60\nkey_pedal=1\n";
    zel_display_init();
    ISOLATED_CHECK(std::string(zel_key_name(6)) == "1");
    ISOLATED_CHECK(std::string(zel_key_name(2)) == "");
    ISOLATED_CHECK(std::string(zel_key_name(0)) == "5");
    ISOLATED_CHECK(std::string(zel_key_name(8)) == "F2");
    ISOLATED_CHECK(std::string(zel_key_name(4)) == "");
    ISOLATED_CHECK(std::string(zel_key_name(11)) == "");
    ISOLATED_CHECK(std::string(zel_key_action_name(9)) == "Service");
    ISOLATED_CHECK(std::string(zel_key_action_name(11)) == "");
    ISOLATED_CHECK(read_text(s_dir + "/config/settings") == "fps=60\nkey_pedal=1\n");

    // Learning coin2 and pressing F2 takes F2 from test.
    zel_key_learn(1);
    ISOLATED_CHECK(zel_key_learning() == 1);
    watch(key_event(SDL_SCANCODE_F2, true));
    ISOLATED_CHECK(zel_key_learning() == -1);
    ISOLATED_CHECK(setting_line("key_coin2=") == "F2");
    ISOLATED_CHECK(setting_line("key_test=") == "none");
    ISOLATED_CHECK(std::string(zel_key_name(8)) == "");
    // The learned key was used up: F2 is not down for the game.
    jvs_input_state in = poll_at(1000000);
    ISOLATED_CHECK(in.test == 0);
    watch(key_event(SDL_SCANCODE_F2, false));

    // Escape leaves the action without a key.
    zel_key_learn(9);
    watch(key_event(SDL_SCANCODE_ESCAPE, true));
    ISOLATED_CHECK(setting_line("key_service=") == "none");
    // A repeat is not learned; another action's choice moves learning; an out-of-range one cancels.
    zel_key_learn(4);
    watch(key_event(SDL_SCANCODE_K, true, true));
    ISOLATED_CHECK(zel_key_learning() == 4);
    zel_key_learn(5);
    ISOLATED_CHECK(zel_key_learning() == 5);
    watch(key_event(SDL_SCANCODE_KP_ENTER, true));
    ISOLATED_CHECK(setting_line("key_reload=") == "Keypad Enter");
    ISOLATED_CHECK(setting_line("key_fire=") == "(absent)");
    zel_key_learn(3);
    zel_key_learn(11);
    ISOLATED_CHECK(zel_key_learning() == -1);

    // The frame-rate key toggles once per press, never on its repeats.
    ISOLATED_CHECK(zel_fps_get() == 60);
    watch(key_event(SDL_SCANCODE_F10, true));
    ISOLATED_CHECK(zel_fps_get() == 120);
    watch(key_event(SDL_SCANCODE_F10, true, true));
    ISOLATED_CHECK(zel_fps_get() == 120);
    watch(key_event(SDL_SCANCODE_F10, false));

    // Every saved name reads back through SDL's own names.
    for (uint32_t i = 0; i < KEY_ACTION_COUNT; i++) {
        const char *name = zel_key_name(i);
        if (name[0])
            ISOLATED_CHECK(SDL_GetScancodeFromName(name) != SDL_SCANCODE_UNKNOWN);
    }
    ISOLATED_CHECK(SDL_GetScancodeFromName(setting_line("key_coin2=").c_str()) == SDL_SCANCODE_F2);
    ISOLATED_CHECK(SDL_GetScancodeFromName(setting_line("key_reload=").c_str()) == SDL_SCANCODE_KP_ENTER);

    // Defaults: all eleven lines, each naming the default key or none.
    zel_key_learn(2);
    zel_key_defaults();
    ISOLATED_CHECK(zel_key_learning() == -1);
    const struct {
        const char *key;
        int scancode;
    } defaults[] = {{"key_coin1=", 34},  {"key_coin2=", 35}, {"key_start1=", 30}, {"key_start2=", 31},
                    {"key_fire=", 0},    {"key_reload=", 0}, {"key_pedal=", 44},  {"key_change=", 0},
                    {"key_test=", 59},   {"key_service=", 58}, {"key_fps=", 67}};
    for (const auto &d : defaults) {
        const std::string v = setting_line(d.key);
        if (d.scancode)
            ISOLATED_CHECK(SDL_GetScancodeFromName(v.c_str()) == d.scancode);
        else
            ISOLATED_CHECK(v == "none");
    }
    ISOLATED_CHECK(setting_line("fps=") == "120");
}

TEST_F(HostInput, KeyBindingsClashLearningAndDefaults)
{
    std::string err;
    EXPECT_TRUE(run_child(bindings_child, &err)) << err;
    EXPECT_NE(err.find("[INPUT] Start (player 1): 1 is Pedal's; Start (player 1) has no key\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[INPUT] press a key for Coin (player 2) (Escape: none)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] Coin (player 2): F2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] Service: none\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] keys back to the defaults\n"), std::string::npos) << err;
}

// ---- Mouse mapping and calibration ----------------------------------------------------------------

struct hook_call {
    int on, x, y, calls;
};
hook_call s_hook;

void record_hook(int on, int32_t x, int32_t y)
{
    s_hook.on = on;
    s_hook.x = x;
    s_hook.y = y;
    s_hook.calls++;
}

game_profile s_profile;

void use_test_profile(void)
{
    s_profile = k_standin;
    s_profile.vr_aim_hook = record_hook;
    marlune_profile_apply(&s_profile);
}

struct aim_case {
    const char *what;
    int lw, lh, ww, wh;
    int mx, my;     // -1: the mouse left the window
    int wide;
    const char *autoaim;
    uint16_t a0, a1, gx0, gy0, gx1, gy1;
    int hook_calls, hook_on, hook_x, hook_y;
};

// Expected values from the gun mapping worked out apart (python3, the default calibration).
const aim_case k_aim_cases[] = {
    {"4:3 centre", 640, 480, 1280, 960, 320, 240, 0, nullptr, 0x7635, 0x89BD, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0, 0, 0},
    {"4:3 upper left", 640, 480, 1280, 960, 100, 60, 0, nullptr, 0x0DA5, 0x1EDF, 0x27FF, 0x1FFF, 0x27FF, 0x1FFF, 0, 0, 0, 0},
    {"4:3 beyond the right edge", 640, 480, 1280, 960, 700, 100, 0, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0},
    {"4:3 below the picture", 640, 480, 1280, 960, 320, 480, 0, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0},
    {"16:9 centre of the 4:3 part", 854, 480, 1708, 960, 427, 240, 0, nullptr, 0x7635, 0x89BD, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0, 0, 0},
    // The side area gives a height (kept on screen-position channel 2) but no 4:3 aim.
    {"16:9 side area, 4:3 view", 854, 480, 1708, 960, 50, 240, 0, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0x7FFF, 0, 0, 0, 0},
    // The wide view pins the gun to the nearest 4:3 edge; the hook gets the true position.
    {"16:9 side area, wide view", 854, 480, 1708, 960, 50, 240, 1, nullptr, 0x0000, 0x89BD, 0x0041, 0x7FFF, 0x0041, 0x7FFF, 1, 1, -377, 0},
    {"16:9 centre, wide view", 854, 480, 1708, 960, 427, 240, 1, nullptr, 0x7635, 0x89BD, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 1, 1, 0, 0},
    {"wide view, mouse gone", 854, 480, 1708, 960, -1, -1, 1, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 1, 0, 0, 0},
    // Without a logical size: the largest centred 4:3 box of the window.
    {"no logical size, box centre", 0, 0, 800, 480, 400, 240, 0, nullptr, 0x7635, 0x89BD, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0, 0, 0},
    {"no logical size, side bar", 0, 0, 800, 480, 40, 240, 0, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0},
    {"mouse gone", 640, 480, 1280, 960, -1, -1, 0, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0},
    {"mouse gone, AUTOAIM", 640, 480, 1280, 960, -1, -1, 0, "0.25,0.75", 0x2A2C, 0xC569, 0x3FFF, 0xBFFF, 0x3FFF, 0xBFFF, 0, 0, 0, 0},
    {"mouse gone, AUTOAIM off the picture", 640, 480, 1280, 960, -1, -1, 0, "1.5,-2", 0xFFFD, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0000, 0, 0, 0, 0},
    {"mouse aims, AUTOAIM ignored", 640, 480, 1280, 960, 100, 60, 0, "0.25,0.75", 0x0DA5, 0x1EDF, 0x27FF, 0x1FFF, 0x27FF, 0x1FFF, 0, 0, 0, 0},
    {"wide view, AUTOAIM beyond the 4:3 part", 854, 480, 1708, 960, -1, -1, 1, "1.25,0.5", 0xFBB6, 0x89BD, 0xFFBD, 0x7FFF, 0xFFBD, 0x7FFF, 1, 1, 480, 0},
};

void aim_child(void)
{
    child_env();
    use_test_profile();
    const uint32_t win = 3;
    uint64_t now = 2000000;
    for (const aim_case &c : k_aim_cases) {
        fprintf(stderr, "case %s\n", c.what);
        zel_wide_set(c.wide);
        host_input_view_set(win, c.ww, c.wh, c.ww, c.wh, c.lw, c.lh);
        if (c.autoaim)
            setenv("MARLUNE_AUTOAIM", c.autoaim, 1);
        else
            unsetenv("MARLUNE_AUTOAIM");
        watch(c.mx < 0 ? leave() : motion(win, c.mx, c.my));
        s_hook = {};
        const jvs_input_state in = poll_at(now += 16);
        const uint16_t got[6] = {in.analog[0], in.analog[1], in.gun_x[0], in.gun_y[0], in.gun_x[1], in.gun_y[1]};
        const uint16_t want[6] = {c.a0, c.a1, c.gx0, c.gy0, c.gx1, c.gy1};
        for (int i = 0; i < 6; i++)
            if (got[i] != want[i])
                fprintf(stderr, "ISOLATED FAIL %s: word %d is %04X, not %04X\n", c.what, i, got[i], want[i]),
                    ++g_isolated_failures;
        for (int i = 2; i < 8; i++)
            ISOLATED_CHECK(in.analog[i] == 0);
        ISOLATED_CHECK(in.test == 0 && in.switches[0] == 0 && in.switches[1] == 0);
        if (s_hook.calls != c.hook_calls || (c.hook_calls && (s_hook.on != c.hook_on || s_hook.x != c.hook_x ||
                                                             s_hook.y != c.hook_y)))
            fprintf(stderr, "ISOLATED FAIL %s: hook %d calls (%d, %d, %d)\n", c.what, s_hook.calls, s_hook.on,
                    s_hook.x, s_hook.y),
                ++g_isolated_failures;
    }
    // A window the mouse is in but that is not the game's does not aim.
    zel_wide_set(0);
    unsetenv("MARLUNE_AUTOAIM");
    host_input_view_set(win, 1280, 960, 1280, 960, 640, 480);
    watch(motion(win + 1, 320, 240));
    ISOLATED_CHECK(poll_at(now += 16).analog[0] == 0xFFFF);
    // JVS_OR is read at every poll, as hexadecimal.
    setenv("MARLUNE_JVS_OR", "D0e0", 1);
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0xD0E0);
    unsetenv("MARLUNE_JVS_OR");
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0);
}

TEST_F(HostInput, MouseMappingAt43And169AndOffScreen)
{
    std::string err;
    EXPECT_TRUE(run_child(aim_child, &err)) << err;
}

// Quick clicks, each pressed and let go between two switch reads (a touchpad
// tap): every one is held for the read that follows, so the title sees each
// trigger pull as a shot, and the read after it sees the button up again.
void quick_click_child(void)
{
    child_env();
    use_test_profile();
    const uint32_t win = 4;
    host_input_view_set(win, 640, 480, 640, 480, 640, 480);
    watch(motion(win, 320, 240));
    uint64_t now = 3000000;
    ISOLATED_CHECK(poll_at(now).switches[0] == 0);
    int shots = 0, was_down = 0;
    for (int click = 0; click < 12; click++) {
        watch(button(win, 1, true, 320, 240));
        watch(button(win, 1, false, 320, 240));
        const jvs_input_state in = poll_at(now += 16);
        const int down = (in.switches[0] & 0x0200) != 0;
        shots += down && !was_down;
        ISOLATED_CHECK(in.analog[0] == 0x7635);  // aimed at the centre, not off the screen
        was_down = poll_at(now += 16).switches[0] != 0;
        ISOLATED_CHECK(!was_down);
    }
    ISOLATED_CHECK(shots == 12);
    // The right button the same way: a reload for one read.
    watch(button(win, 3, true, 320, 240));
    watch(button(win, 3, false, 320, 240));
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0x0180);
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0);
    // A press still held counts as long as it is held, once released no more.
    watch(button(win, 1, true, 320, 240));
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0x0200);
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0x0200);
    watch(button(win, 1, false, 320, 240));
    ISOLATED_CHECK(poll_at(now += 16).switches[0] == 0);
}

TEST_F(HostInput, AQuickClickBetweenTwoReadsIsAShot)
{
    std::string err;
    EXPECT_TRUE(run_child(quick_click_child, &err)) << err;
    EXPECT_EQ(text_count(err, "[AIM] mouse 320,240"), 13) << err;  // each pull logged once
}

struct calibration_case {
    const char *what;
    uint32_t block[6];  // XL, XC, XR, YT, YC, YB at 0x90 of the EEPROM
    uint16_t centre[2], upper_left[2];
};

const calibration_case k_calibration_cases[] = {
    {"the title's calibration", {40, 120, 210, 30, 130, 230}, {0x782F, 0x83E9}, {0x3008, 0x218D}},
    // A centre equal to the left point is refused: the profile's default.
    {"a refused calibration", {40, 40, 210, 30, 130, 230}, {0x7635, 0x89BD}, {0x0DA5, 0x1EDF}},
    {"a point beyond 255", {40, 120, 256, 30, 130, 230}, {0x7635, 0x89BD}, {0x0DA5, 0x1EDF}},
};

const calibration_case *s_calibration;

void calibration_child(void)
{
    child_env();
    std::ofstream f(s_dir + "/save/eeprom.bin", std::ios::binary);
    uint8_t image[512] = {};
    memcpy(image + 0x90, s_calibration->block, sizeof s_calibration->block);
    f.write((const char *)image, sizeof image);
    f.close();
    marlune_init((s_dir + "/save").c_str());
    host_input_view_set(5, 640, 480, 640, 480, 640, 480);
    watch(motion(5, 320, 240));
    jvs_input_state in = poll_at(1000);
    ISOLATED_CHECK(in.analog[0] == s_calibration->centre[0] && in.analog[1] == s_calibration->centre[1]);
    watch(motion(5, 100, 60));
    in = poll_at(1016);
    ISOLATED_CHECK(in.analog[0] == s_calibration->upper_left[0] && in.analog[1] == s_calibration->upper_left[1]);
}

TEST_F(HostInput, GunCalibrationFromTheEeprom)
{
    for (const calibration_case &c : k_calibration_cases) {
        SCOPED_TRACE(c.what);
        s_calibration = &c;
        std::string err;
        EXPECT_TRUE(run_child(calibration_child, &err)) << err;
    }
}

// ---- Buttons, keys and scripts on the test's clock --------------------------------------------------

// Coin counter 1 and 2 through the JVS board (reset, address, coin request).
uint8_t *s_mem;
constexpr uint32_t SEND_VA = 0x00100000u, RECV_VA = 0x00200000u, LEN_VA = 0x00300000u, ESP = 0x00600000u;

void coins(uint32_t *c1, uint32_t *c2)
{
    const uint8_t frames[] = {0x00, 0x03,
                              0x00, 0xE0, 0xFF, 0x03, 0xF0, 0xD9, (uint8_t)(0xFF + 0x03 + 0xF0 + 0xD9),
                              0x00, 0xE0, 0xFF, 0x03, 0xF1, 0x01, (uint8_t)(0xFF + 0x03 + 0xF1 + 0x01),
                              0x00, 0xE0, 0x01, 0x03, 0x21, 0x02, (uint8_t)(0x01 + 0x03 + 0x21 + 0x02)};
    memcpy(s_mem + SEND_VA, frames, sizeof frames);
    guest_window_call(marlune_jvs_send, ESP, 0x1234, {SEND_VA, (uint32_t)sizeof frames, 0});
    guest_window_call(marlune_jvs_receive, ESP, 0x1234, {RECV_VA, LEN_VA, 0});
    // Two replies: the address one (6 bytes), then the coin one.
    const uint8_t *r = s_mem + RECV_VA + 2 + 4 + 6 + 4;
    *c1 = (uint32_t)r[5] << 8 | r[6];
    *c2 = (uint32_t)r[7] << 8 | r[8];
}

void buttons_child(void)
{
    child_env();
    setenv("MARLUNE_AUTOKEYS", "5:coin,8:start,10-12/0.5:fire,20:reload,30:test,31:service,32:pedal", 1);
    setenv("MARLUNE_AUTOFIRE_MS", "100", 1);
    s_mem = guest_window_open(8u << 20, false);
    ISOLATED_CHECK(s_mem != nullptr);
    g_regs = k_guest_regs_template;
    const uint32_t win = 2;
    host_input_view_set(win, 640, 480, 640, 480, 640, 480);
    watch(motion(win, 320, 240));
    const uint64_t t0 = 5000000;
    poll_at(t0);  // the script clock starts here

    // Reload at once, the trigger only from the poll 100 ms after the first that saw reload.
    watch(button(win, 3, true, 320, 240));
    watch(button(win, 1, true, 320, 240));
    const struct {
        uint64_t at;
        uint16_t p1;
        bool off_screen;
    } reload_cases[] = {{100, 0x0180, true}, {150, 0x0180, true}, {199, 0x0180, true}, {200, 0x0380, true},
                        {250, 0x0380, true}};
    for (const auto &c : reload_cases) {
        const jvs_input_state in = poll_at(t0 + c.at);
        ISOLATED_CHECK(in.switches[0] == c.p1);
        ISOLATED_CHECK((in.analog[0] == 0xFFFF && in.gun_x[0] == 0xFFFF) == c.off_screen);
        ISOLATED_CHECK(in.gun_x[1] == 0x7FFF);
    }
    watch(button(win, 3, false, 320, 240));
    jvs_input_state in = poll_at(t0 + 300);
    ISOLATED_CHECK(in.switches[0] == 0x0200 && in.analog[0] == 0x7635);
    watch(button(win, 1, false, 320, 240));
    // A reload held again starts its own 100 ms.
    watch(button(win, 3, true, 320, 240));
    watch(button(win, 1, true, 320, 240));
    ISOLATED_CHECK(poll_at(t0 + 400).switches[0] == 0x0180);
    ISOLATED_CHECK(poll_at(t0 + 499).switches[0] == 0x0180);
    ISOLATED_CHECK(poll_at(t0 + 500).switches[0] == 0x0380);
    watch(button(win, 3, false, 320, 240));
    watch(button(win, 1, false, 320, 240));
    // The middle button is the change button: no bits in this profile.
    watch(button(win, 2, true, 320, 240));
    ISOLATED_CHECK(poll_at(t0 + 600).switches[0] == 0);
    watch(button(win, 2, false, 320, 240));

    // Keys: start2 into player 2, coin2 into slot 2 once per press.
    uint32_t c1 = 99, c2 = 99;
    coins(&c1, &c2);
    ISOLATED_CHECK(c1 == 0 && c2 == 0);
    watch(key_event(SDL_SCANCODE_2, true));
    watch(key_event(SDL_SCANCODE_6, true));
    in = poll_at(t0 + 700);
    ISOLATED_CHECK(in.switches[1] == 0x8000 && in.switches[0] == 0);
    poll_at(t0 + 716);
    watch(key_event(SDL_SCANCODE_2, false));
    watch(key_event(SDL_SCANCODE_6, false));
    poll_at(t0 + 732);
    watch(key_event(SDL_SCANCODE_6, true));
    poll_at(t0 + 748);
    watch(key_event(SDL_SCANCODE_6, false));
    coins(&c1, &c2);
    ISOLATED_CHECK(c1 == 0 && c2 == 2);
    watch(key_event(SDL_SCANCODE_F2, true));
    ISOLATED_CHECK(poll_at(t0 + 800).test == 1);
    watch(key_event(SDL_SCANCODE_F2, false));

    // The script: coin 5.0..5.5 s, start 8.0..8.5 s, fire 100 ms of every 500 from 10 s to 12 s.
    watch(leave());
    const struct {
        uint32_t at;
        uint16_t p1;
        uint32_t test;
    } script[] = {
        {4999, 0, 0},      {5000, 0, 0},      {5499, 0, 0},      {7999, 0, 0},      {8000, 0x8000, 0},
        {8499, 0x8000, 0}, {8500, 0, 0},      {10000, 0x0200, 0}, {10099, 0x0200, 0}, {10100, 0, 0},
        {10500, 0x0200, 0}, {12000, 0, 0},    {20000, 0x0180, 0}, {20499, 0x0180, 0}, {20500, 0, 0},
        {30000, 0, 1},     {31000, 0x4000, 0}, {32000, 0, 0},
    };
    for (const auto &s : script) {
        in = poll_at(t0 + s.at);
        if (in.switches[0] != s.p1 || in.test != s.test)
            fprintf(stderr, "ISOLATED FAIL script at %u: %04X test %u\n", s.at, in.switches[0], in.test),
                ++g_isolated_failures;
        // A scripted fire alone aims at the centre.
        if (s.p1 == 0x0200)
            ISOLATED_CHECK(in.gun_x[0] == 0x7FFF && in.gun_y[0] == 0x7FFF);
    }
    coins(&c1, &c2);
    ISOLATED_CHECK(c1 == 1 && c2 == 2);
    ISOLATED_CHECK(zel_input_auto_held("pedal") == 1);
    ISOLATED_CHECK(std::fabs(zel_input_script_s() - 32.0) < 1e-9);
    guest_window_close();
}

TEST_F(HostInput, ReloadThenFireKeysAndScriptOnTheTestClock)
{
    std::string err;
    EXPECT_TRUE(run_child(buttons_child, &err)) << err;
    EXPECT_NE(err.find("[INPUT] auto coin at 5.0s\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] auto fire at 10.0s\n"), std::string::npos) << err;
    // The trigger line: mouse, window, aim and the sensor's bytes.
    EXPECT_NE(err.find("[AIM] mouse 320,240 window 640x480 (640x480 px) -> 0.500,0.500 -> gun 76,89\n"),
              std::string::npos)
        << err;
}

void flip_clock_child(void)
{
    child_env();
    setenv("MARLUNE_AUTOKEYS_CLOCK", "flips", 1);
    setenv("MARLUNE_AUTOKEYS", "1:start", 1);
    // No executor in this program: the flip clock stands at 0.
    const jvs_input_state in = poll_at(10000000);
    ISOLATED_CHECK(in.switches[0] == 0);
    ISOLATED_CHECK(zel_input_script_s() == 0.0);
    ISOLATED_CHECK(poll_at(20000000).switches[0] == 0);
}

TEST_F(HostInput, FlipScriptClock)
{
    std::string err;
    EXPECT_TRUE(run_child(flip_clock_child, &err)) << err;
    EXPECT_NE(err.find("[INPUT] script clock: executor flips at 60 Hz (origin 0)\n"), std::string::npos) << err;
}

// ---- A virtual game controller under SDL's dummy video ---------------------------------------------

SDL_Joystick *s_stick;
int s_stick_index;

void stick_axis(int axis, int16_t v)
{
    SDL_JoystickSetVirtualAxis(s_stick, axis, v);
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

// A trigger of the controller at value 0..32767 (the joystick axis spans the whole range).
void stick_trigger(int axis, int value) { stick_axis(axis, (int16_t)(2 * value - 32768)); }

void stick_button(int b, bool down)
{
    SDL_JoystickSetVirtualButton(s_stick, b, down ? 1 : 0);
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

bool attach_controller(void)
{
    SDL_VirtualJoystickDesc d;
    memset(&d, 0, sizeof d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = "test pad";
    s_stick_index = SDL_JoystickAttachVirtualEx(&d);
    if (s_stick_index < 0)
        return false;
    s_stick = SDL_JoystickOpen(s_stick_index);
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    return s_stick != nullptr;
}

void controller_child(void)
{
    child_env();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ISOLATED_CHECK(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0);
    host_input_sdl_setup();
    ISOLATED_CHECK(attach_controller());
    const uint32_t win = 1;
    host_input_view_set(win, 640, 480, 640, 480, 640, 480);
    const uint64_t t0 = 7000000;
    uint32_t c1 = 0, c2 = 0;
    s_mem = guest_window_open(8u << 20, false);
    g_regs = k_guest_regs_template;

    // Idle: not aimed. Sticks that cancel exactly do not wake it.
    jvs_input_state in = poll_at(t0);
    ISOLATED_CHECK(in.analog[0] == 0xFFFF && in.switches[0] == 0);
    stick_axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
    stick_axis(SDL_CONTROLLER_AXIS_RIGHTX, -20000);
    in = poll_at(t0 + 16);
    ISOLATED_CHECK(in.analog[0] == 0xFFFF);
    // Within the dead zone: still idle.
    stick_axis(SDL_CONTROLLER_AXIS_RIGHTX, 0);
    stick_axis(SDL_CONTROLLER_AXIS_LEFTX, 4900);
    ISOLATED_CHECK(poll_at(t0 + 32).analog[0] == 0xFFFF);

    // Full left stick right: x moves by 1.25 per second, steps of at most 50 ms.
    stick_axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    in = poll_at(t0 + 48);   // 16 ms
    const double x1 = 0.5 + 1.25 * 0.016;
    ISOLATED_CHECK(in.gun_x[0] == (uint16_t)(x1 * 65535) && in.gun_y[0] == 0x7FFF);
    in = poll_at(t0 + 548);  // 500 ms, counted as 50
    const double x2 = x1 + 1.25 * 0.05;
    ISOLATED_CHECK(in.gun_x[0] == (uint16_t)(x2 * 65535));
    // Half deflection up on the right stick: (0.5 - 0.15) / 0.85 to the power 1.6, y scaled by 4/3.
    stick_axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    stick_axis(SDL_CONTROLLER_AXIS_RIGHTY, -16384);
    in = poll_at(t0 + 568);
    const double v = 16384 / 32767.0;
    const double y1 = 0.5 - pow((v - 0.15) / 0.85, 1.6) * 1.25 * 0.02 * 4.0 / 3.0;
    ISOLATED_CHECK(in.gun_x[0] == (uint16_t)(x2 * 65535));
    ISOLATED_CHECK(std::abs((int)in.gun_y[0] - (int)(y1 * 65535)) <= 1);
    stick_axis(SDL_CONTROLLER_AXIS_RIGHTY, 0);

    // The trigger fires, B and the left trigger reload.
    stick_trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    in = poll_at(t0 + 600);
    ISOLATED_CHECK(in.switches[0] == 0x0200 && in.analog[0] != 0xFFFF);
    stick_trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 11000);
    ISOLATED_CHECK(poll_at(t0 + 616).switches[0] == 0);
    stick_trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
    stick_button(SDL_CONTROLLER_BUTTON_A, true);
    ISOLATED_CHECK(poll_at(t0 + 632).switches[0] == 0x0200);
    stick_button(SDL_CONTROLLER_BUTTON_A, false);
    stick_button(SDL_CONTROLLER_BUTTON_B, true);
    in = poll_at(t0 + 648);
    ISOLATED_CHECK(in.switches[0] == 0x0180 && in.analog[0] == 0xFFFF);
    stick_button(SDL_CONTROLLER_BUTTON_B, false);
    stick_trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
    ISOLATED_CHECK(poll_at(t0 + 664).switches[0] == 0x0180);
    stick_trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    poll_at(t0 + 680);

    // Start: a coin for the polls within 150 ms, start between 300 and 449 ms.
    coins(&c1, &c2);
    ISOLATED_CHECK(c1 == 0);
    stick_button(SDL_CONTROLLER_BUTTON_START, true);
    const uint64_t s0 = t0 + 1000;
    const struct {
        uint64_t at;
        uint16_t p1;
        uint32_t coins;
    } start[] = {{0, 0, 1},     {100, 0, 1},      {149, 0, 1},      {150, 0, 1},      {299, 0, 1},
                 {300, 0x8000, 1}, {400, 0x8000, 1}, {449, 0x8000, 1}, {450, 0, 1},    {600, 0, 1}};
    for (const auto &s : start) {
        in = poll_at(s0 + s.at);
        coins(&c1, &c2);
        if (in.switches[0] != s.p1 || c1 != s.coins)
            fprintf(stderr, "ISOLATED FAIL start at %llu: %04X coins %u\n", (unsigned long long)s.at, in.switches[0],
                    c1),
                ++g_isolated_failures;
    }
    stick_button(SDL_CONTROLLER_BUTTON_START, false);
    poll_at(s0 + 1500);
    // A second press, the coin held for two polls: one coin.
    stick_button(SDL_CONTROLLER_BUTTON_START, true);
    poll_at(s0 + 2000);
    poll_at(s0 + 2100);
    poll_at(s0 + 2400);
    coins(&c1, &c2);
    ISOLATED_CHECK(c1 == 2);
    stick_button(SDL_CONTROLLER_BUTTON_START, false);

    // A mouse move gives the aim back to the mouse.
    watch(motion(win, 100, 60));
    in = poll_at(s0 + 3000);
    ISOLATED_CHECK(in.analog[0] == 0x0DA5 && in.analog[1] == 0x1EDF);
    // Unplugging: the controller is forgotten, the mouse still aims.
    SDL_JoystickClose(s_stick);
    SDL_JoystickDetachVirtual(s_stick_index);
    SDL_PumpEvents();
    stick_axis(0, 0);
    in = poll_at(s0 + 3100);
    ISOLATED_CHECK(in.analog[0] == 0x0DA5);
    guest_window_close();
    SDL_Quit();
}

// No window at all (headless, or the window off): the first poll opens the
// controller and every poll reads it, with nobody else pumping SDL's events.
void headless_controller_child(void)
{
    child_env();
    ISOLATED_CHECK(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0);  // only to attach the virtual pad
    ISOLATED_CHECK(attach_controller());
    s_mem = guest_window_open(8u << 20, false);
    g_regs = k_guest_regs_template;
    const uint64_t t0 = 9000000;
    ISOLATED_CHECK(poll_at(t0).analog[0] == 0xFFFF);
    SDL_JoystickSetVirtualAxis(s_stick, SDL_CONTROLLER_AXIS_LEFTX, 32767);  // no pump here
    jvs_input_state in = poll_at(t0 + 16);
    ISOLATED_CHECK(in.analog[0] != 0xFFFF);
    ISOLATED_CHECK(in.gun_x[0] > 0x7FFF);
    SDL_JoystickSetVirtualAxis(s_stick, SDL_CONTROLLER_AXIS_LEFTX, 0);
    SDL_JoystickSetVirtualAxis(s_stick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    ISOLATED_CHECK(poll_at(t0 + 32).switches[0] == 0x0200);
    ISOLATED_CHECK(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_JOYAXISMOTION, SDL_JOYAXISMOTION + 0xFF) == 0);
    guest_window_close();
    SDL_Quit();
}

TEST_F(HostInput, WithoutAWindowTheFirstPollOpensTheController)
{
    std::string err;
    EXPECT_TRUE(run_child(headless_controller_child, &err)) << err;
    EXPECT_NE(err.find("[INPUT] gamepads: 1 joystick(s) at start\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] gamepad: test pad\n"), std::string::npos) << err;
}

TEST_F(HostInput, VirtualControllerDrivesAimTriggerReloadAndStart)
{
    std::string err;
    EXPECT_TRUE(run_child(controller_child, &err)) << err;
    EXPECT_NE(err.find(" joystick(s) at start\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] gamepad: "), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] gamepad gone\n"), std::string::npos) << err;
}

}  // namespace

// ---- The self-test thread and the menu bar, with a window of SDL's dummy video ----------------------

namespace {

// Polls (and drains the window's queue) until want holds, or about 5 s.
template <typename F> bool poll_until(F want)
{
    for (int i = 0; i < 2500; i++) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        jvs_input_state in;
        host_input_poll(&in);
        if (want(in))
            return true;
        SDL_Delay(2);
    }
    return false;
}

void selftest_child(void)
{
    child_env();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("MARLUNE_INPUT_SELFTEST", "1", 1);
    ISOLATED_CHECK(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0);
    SDL_Window *win = SDL_CreateWindow("selftest", 0, 0, 1280, 960, 0);
    SDL_Renderer *ren = win ? SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    ISOLATED_CHECK(ren != nullptr);
    if (!ren)
        return;
    SDL_RenderSetLogicalSize(ren, 640, 480);
    host_input_sdl_setup();
    host_input_view_set(SDL_GetWindowID(win), 1280, 960, 1280, 960, 640, 480);
    s_mem = guest_window_open(8u << 20, false);
    g_regs = k_guest_regs_template;
    const uint64_t t0 = 9000000;
    uint32_t c1 = 0, c2 = 0;
    s_now.store(t0);
    jvs_input_state in;
    host_input_poll(&in);  // starts the thread
    ISOLATED_CHECK(zel_input_script_s() == 0.0);

    // 30 s: the coin key, held for 300 ms.
    s_now.store(t0 + 30000);
    ISOLATED_CHECK(poll_until([&](const jvs_input_state &) {
        coins(&c1, &c2);
        return c1 == 1;
    }));
    // 33 s and 35 s: the start key.
    for (uint64_t at : {33000, 35000}) {
        s_now.store(t0 + at);
        ISOLATED_CHECK(poll_until([](const jvs_input_state &s) { return (s.switches[0] & 0x8000) != 0; }));
        s_now.store(t0 + at + 300);
        ISOLATED_CHECK(poll_until([](const jvs_input_state &s) { return (s.switches[0] & 0x8000) == 0; }));
    }
    // 50 s: a shot at (0.5, 0.55) of the window, which is (320, 264) of the 640x480 picture.
    s_now.store(t0 + 50000);
    ISOLATED_CHECK(poll_until([](const jvs_input_state &s) { return s.gun_x[0] == 0x7FFF && s.gun_y[0] == 0x8CCC; }));
    s_now.store(t0 + 50100);
    ISOLATED_CHECK(poll_until([](const jvs_input_state &s) { return s.switches[0] == 0x0200; }));
    s_now.store(t0 + 50250);
    ISOLATED_CHECK(poll_until([](const jvs_input_state &s) { return s.switches[0] == 0; }));
    coins(&c1, &c2);
    ISOLATED_CHECK(c1 == 1);
    guest_window_close();
    // The thread waits for its next step: the process ends under it.
    fflush(stderr);
    _exit(g_isolated_failures ? 1 : 0);
}

TEST_F(HostInput, SelfTestEventsArriveUnderDummyVideo)
{
    std::string err;
    EXPECT_TRUE(run_child(selftest_child, &err)) << err;
    EXPECT_NE(err.find("[INPUT] selftest: SDL events into the queue from t=30s\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] selftest key 5 (coin)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INPUT] selftest key 1 (start)\n[INPUT] selftest key 1 (start)\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[INPUT] selftest shot at 0.50,0.55\n"), std::string::npos) << err;
}

void selftest_no_window_child(void)
{
    child_env();
    setenv("MARLUNE_INPUT_SELFTEST", "1", 1);
    s_now.store(100);
    jvs_input_state in;
    host_input_poll(&in);
    s_now.store(100 + 30000);
    for (int i = 0; i < 500 && zel_input_script_s() >= 0; i++)
        SDL_Delay(2);
}

TEST_F(HostInput, SelfTestWithoutAWindowEnds)
{
    std::string err;
    EXPECT_TRUE(run_child(selftest_no_window_child, &err)) << err;
    EXPECT_NE(err.find("[INPUT] selftest: no window\n"), std::string::npos) << err;
}

// The window loop in a child: the guest thread pushes pointer events as the
// window system would and polls the input as the board does.
bool settle(void)
{
    int waited = 0;
    for (; waited < 10000 && SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0; waited += 2)
        SDL_Delay(2);
    SDL_Delay(200);
    return waited < 10000;
}

void push_pointer(uint32_t type, float x, float y)
{
    SDL_Event e = {};
    e.type = type;
    const uint32_t id = SDL_GetWindowID(xbox_HostWindowSdl());
    if (type == SDL_MOUSEMOTION) {
        e.motion.windowID = id;
        e.motion.x = (int)x;
        e.motion.y = (int)y;
    } else {
        e.button.windowID = id;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = (int)x;
        e.button.y = (int)y;
    }
    SDL_PushEvent(&e);
    settle();
}

uint16_t player1(void)
{
    jvs_input_state in;
    host_input_poll(&in);
    return in.switches[0];
}

int bar_guest(void)
{
    ISOLATED_CHECK(settle());
    // The pointer on the top strip: the bar shows and has the mouse.
    push_pointer(SDL_MOUSEMOTION, 30, 4);
    ISOLATED_CHECK(host_ui_bar_shown() == 1);
    float x0, y0, x1, y1;
    ISOLATED_CHECK(host_ui_item_rect(0, &x0, &y0, &x1, &y1));
    const float x = (x0 + x1) / 2, y = (y0 + y1) / 2;
    push_pointer(SDL_MOUSEMOTION, x, y);
    // A press on "Display" is the bar's: the gun does not fire.
    push_pointer(SDL_MOUSEBUTTONDOWN, x, y);
    ISOLATED_CHECK(host_ui_captures_mouse() == 1);
    ISOLATED_CHECK((player1() & 0x0200) == 0);
    push_pointer(SDL_MOUSEBUTTONUP, x, y);
    ISOLATED_CHECK((player1() & 0x0200) == 0);
    // Its menu is open; a second click closes it, and that one does not fire either.
    push_pointer(SDL_MOUSEBUTTONDOWN, x, y);
    ISOLATED_CHECK((player1() & 0x0200) == 0);
    push_pointer(SDL_MOUSEBUTTONUP, x, y);
    // On the picture the same button fires.
    push_pointer(SDL_MOUSEMOTION, 320, 300);
    ISOLATED_CHECK(host_ui_bar_shown() == 0);
    ISOLATED_CHECK(host_ui_captures_mouse() == 0);
    push_pointer(SDL_MOUSEBUTTONDOWN, 320, 300);
    const uint16_t p1 = player1();
    ISOLATED_CHECK(p1 == 0x0200);
    jvs_input_state in;
    host_input_poll(&in);
    // 640x480 window over a 320x240 picture: the pointer is at (0.5, 0.625).
    ISOLATED_CHECK(in.gun_x[0] == 0x7FFF && in.gun_y[0] == (uint16_t)(0.625 * 65535));
    push_pointer(SDL_MOUSEBUTTONUP, 320, 300);
    ISOLATED_CHECK(player1() == 0);
    return 0;
}

void bar_child(void)
{
    child_env();
    guest_window_fb_env("dummy", "320x240", "2");
    setenv("SDL_RENDER_DRIVER", "software", 1);
    host_input_set_clock(nullptr);
    zel_display_init();
    zel_wide_set(0);
    xbox_HostWindowOnOpen(zel_menu_install);
    ISOLATED_CHECK(xbox_HostWindowMain(bar_guest) == 0);
}

TEST_F(HostInput, AClickOnTheMenuBarDoesNotFire)
{
    std::string err;
    EXPECT_TRUE(run_child(bar_child, &err)) << err;
    EXPECT_NE(err.find("[AIM] mouse 160,150 window 640x480"), std::string::npos) << err;
}

}  // namespace
