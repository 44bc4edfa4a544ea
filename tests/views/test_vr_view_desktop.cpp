// The view record and the desktop test head: the eye matrices and
// quaternions against GLM (frustum and quaternion cast), eye positions and
// view units, the settings read once per run, the scripted gun, the hit
// projection of a shown frame reaching the title's aim hook in game pixels
// and the host input road, and the lens register. The head's settings live
// once per process, so each case runs in a child of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "guest/marlune_profile.h"
#include "input/host_input.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "views/brakk_hooks.h"
#include "views/vr_lens.h"
#include "views/vr_view_desktop.h"

namespace {

const char *const k_settings[] = {"IMMERSIVE_TEST", "IMMERSIVE_TEST_SCALE", "IMMERSIVE_TEST_SIZE", "IMM_UNITS",
                                  "GUN_TEST",       "SCREEN_TEST_SIZE",     "AUTOKEYS",            "AUTOKEY_MS",
                                  "AUTOAIM",        "AUTOKEYS_CLOCK"};

void clear_settings(void)
{
    for (const char *n : k_settings) {
        unsetenv((std::string("MARLUNE_") + n).c_str());
        unsetenv((std::string("STANDIN_") + n).c_str());
    }
}

void set(const char *name, const char *value) { setenv((std::string("MARLUNE_") + name).c_str(), value, 1); }

std::atomic<uint64_t> s_now_ms{1000000};
uint64_t test_clock(void) { return s_now_ms.load(); }

// Starts the input script clock at 0 s (the first poll).
void start_script_clock(void)
{
    host_input_set_clock(test_clock);
    jvs_input_state in;
    host_input_poll(&in);
}
void script_at(double seconds) { s_now_ms.store(1000000 + (uint64_t)llround(seconds * 1000)); }

void expect_child_passes(void (*body)(void))
{
    const isolated_result r = isolated_run(body);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
}

bool near(float a, float b, float tol) { return fabsf(a - b) <= tol; }

// ---- Head pose and matrices ---------------------------------------------------------------------

struct head_case {
    const char *setting;
    const char *units;  // IMM_UNITS, or null
    float yaw, pitch, fov;
    float u;
};
const head_case k_heads[] = {
    {"0,0,90,0", nullptr, 0, 0, 90, 7.5f},
    {"30", nullptr, 30, 0, 100, 7.5f},
    {"30,-20,100,0", nullptr, 30, -20, 100, 7.5f},
    {"-135,60,70", "2", -135, 60, 70, 2.0f},
    {"10,5,120,0", "-3", 10, 5, 120, 7.5f},  // units not above 0: the profile's
    {"garbage", nullptr, 0, 0, 100, 7.5f},
};
const head_case *s_head;

void head_child(void)
{
    clear_settings();
    const head_case &c = *s_head;
    set("IMMERSIVE_TEST", c.setting);
    if (c.units)
        set("IMM_UNITS", c.units);
    zel_vr_view v;
    memset(&v, 0xCD, sizeof v);
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
    ISOLATED_CHECK(v.on == 1);
    ISOLATED_CHECK(v.latch_count == 1);
    ISOLATED_CHECK(v.gun_present == 0);
    ISOLATED_CHECK(v.render_scale == 0 && v.eye_width == 0 && v.eye_height == 0);
    ISOLATED_CHECK(v.zero[0] == 0 && v.zero[1] == 0 && v.zero[2] == 0 && v.zero[3] == 0);

    const float rad = 3.1415927f / 180.0f;
    const glm::quat q = glm::angleAxis(c.yaw * rad, glm::vec3(0, 1, 0)) * glm::angleAxis(c.pitch * rad, glm::vec3(1, 0, 0));
    const float t = tanf(c.fov * rad / 2), a = c.fov * rad / 2;
    const float n = 0.05f, f = 2000.0f;
    const glm::mat4 proj = glm::frustum(-t * n, t * n, -t * n, t * n, n, f);
    const glm::mat4 rot = glm::mat4_cast(q);
    for (int eye = 0; eye < 2; ++eye) {
        const float side = eye == 0 ? -0.032f : 0.032f;
        ISOLATED_CHECK(near(v.orientation[eye][0], q.x, 1e-6f) && near(v.orientation[eye][1], q.y, 1e-6f) &&
                       near(v.orientation[eye][2], q.z, 1e-6f) && near(v.orientation[eye][3], q.w, 1e-6f));
        const glm::vec3 p = glm::vec3(rot * glm::vec4(side, 0, 0, 0));
        for (int i = 0; i < 3; ++i)
            ISOLATED_CHECK(near(v.position[eye][i], p[i], 1e-6f));
        const float tan_want[4] = {-t, t, t, -t}, angle_want[4] = {-a, a, a, -a};
        for (int i = 0; i < 4; ++i) {
            ISOLATED_CHECK(near(v.fov_tan[eye][i], tan_want[i], 1e-6f * fmaxf(1, t)));
            ISOLATED_CHECK(near(v.fov_angle[eye][i], angle_want[i], 1e-6f));
        }
        // V x g = transpose(R) x (g / u - p); M = P x V, column-major like GLM.
        const glm::mat4 view = glm::transpose(rot) * glm::translate(glm::mat4(1), -p) *
                               glm::scale(glm::mat4(1), glm::vec3(1.0f / c.u));
        const glm::mat4 m = proj * view;
        const float *want = glm::value_ptr(m);
        float worst = 0;
        for (int k = 0; k < 16; ++k)
            worst = fmaxf(worst, fabsf(v.view_proj[eye][k] - want[k]));
        if (worst > 1e-5f)
            fprintf(stderr, "eye %d of \"%s\": off GLM by %g\n", eye, c.setting, worst);
        ISOLATED_CHECK(worst <= 1e-5f);
    }
    // A second latch fills the record afresh: the counter stays 1.
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.latch_count == 1);
}

TEST(vr_view_desktop, eye_matrices_quaternions_positions_and_tangents_match_glm)
{
    for (const head_case &c : k_heads) {
        SCOPED_TRACE(c.setting);
        s_head = &c;
        expect_child_passes(head_child);
    }
}

void straight_ahead_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    zel_vr_view v;
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
    // Tangents of a 90-degree field of view, the eyes 32 mm either side.
    for (int eye = 0; eye < 2; ++eye) {
        ISOLATED_CHECK(near(v.fov_tan[eye][0], -1, 1e-6f) && near(v.fov_tan[eye][1], 1, 1e-6f));
        ISOLATED_CHECK(near(v.fov_tan[eye][2], 1, 1e-6f) && near(v.fov_tan[eye][3], -1, 1e-6f));
        ISOLATED_CHECK(near(v.position[eye][0], eye ? 0.032f : -0.032f, 1e-7f));
        ISOLATED_CHECK(v.position[eye][1] == 0 && v.position[eye][2] == 0);
    }
    // Game point (0, 0, -75) at 7.5 units per metre: 10 m ahead, in the middle
    // of both pictures, moved sideways by the eye offset (left eye: to the right).
    for (int eye = 0; eye < 2; ++eye) {
        const float *m = v.view_proj[eye];
        const float g[4] = {0, 0, -75, 1};
        float clip[4] = {};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                clip[r] += m[k * 4 + r] * g[k];
        ISOLATED_CHECK(near(clip[3], 10.0f, 1e-4f));
        ISOLATED_CHECK(near(clip[0] / clip[3], eye ? -0.0032f : 0.0032f, 1e-6f));
        ISOLATED_CHECK(near(clip[1] / clip[3], 0, 1e-6f));
        const float depth = clip[2] / clip[3];
        ISOLATED_CHECK(depth > -1 && depth < 1);
    }
    // The stored depth row: -1.0000501 and -0.1000025.
    ISOLATED_CHECK(near(v.view_proj[0][10] * 7.5f, -1.0000501f, 1e-6f));
    ISOLATED_CHECK(v.view_proj[0][11] == -1.0f / 7.5f || near(v.view_proj[0][11], -1.0f / 7.5f, 1e-7f));
}

TEST(vr_view_desktop, a_point_straight_ahead_lands_in_the_middle_of_both_eyes)
{
    expect_child_passes(straight_ahead_child);
}

void settings_once_child(void)
{
    clear_settings();
    zel_vr_view v;
    memset(&v, 0xAB, sizeof v);
    // Off: only the on field is written.
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 0);
    ISOLATED_CHECK(v.on == 0 && v.latch_count == 0xABABABABABABABABull && v.view_proj[0][0] != 0);
    set("IMMERSIVE_TEST", "");
    memset(&v, 0xAB, sizeof v);
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 0 && v.on == 0 && v.render_scale == (int32_t)0xABABABAB);

    set("IMMERSIVE_TEST", "30");
    set("IMMERSIVE_TEST_SCALE", "2");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
    ISOLATED_CHECK(v.render_scale == 2 && v.eye_width == 0 && v.eye_height == 0);
    set("IMMERSIVE_TEST_SIZE", "1600x1200");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
    ISOLATED_CHECK(v.render_scale == 0 && v.eye_width == 1600 && v.eye_height == 1200);
    for (const char *bad : {"1600x0", "-5x100", "1600", "wide"}) {
        set("IMMERSIVE_TEST_SIZE", bad);
        ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
        ISOLATED_CHECK(v.render_scale == 2 && v.eye_width == 0 && v.eye_height == 0);
    }
    // The head itself was read once: a new setting changes nothing but on/off.
    const float qy = v.orientation[0][1];
    set("IMMERSIVE_TEST", "-80,40,60,0");
    set("IMM_UNITS", "100");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
    ISOLATED_CHECK(v.orientation[0][1] == qy);
    ISOLATED_CHECK(near(v.fov_tan[0][1], tanf(50 * 3.1415927f / 180), 1e-6f));
    unsetenv("MARLUNE_IMMERSIVE_TEST");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 0 && v.on == 0);
}

TEST(vr_view_desktop, head_settings_are_read_once_and_the_size_request_overrides_the_scale)
{
    const isolated_result r = isolated_run(settings_once_child);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
    // "30": yaw 30 and the defaults for the rest, printed once.
    EXPECT_NE(r.err.find("[IMM] desktop test head: yaw 30, pitch 0, field of view 100, sway 0\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(text_count(r.err, "[IMM] desktop test head"), 1) << r.err;
}

void sway_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "20,-10,90,15");
    zel_vr_view v;
    float first_yaw = 0;
    int moved = 0;
    for (int i = 0; i < 6; ++i) {
        ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
        // q = (cy sp, sy cp, -sy sp, cy cp): yaw = 2 atan2(y, w), pitch = 2 atan2(x, w).
        const float *q = v.orientation[0];
        const float yaw = 2 * atan2f(q[1], q[3]) * 180 / 3.1415927f;
        const float pitch = 2 * atan2f(q[0], q[3]) * 180 / 3.1415927f;
        ISOLATED_CHECK(fabsf(yaw - 20) <= 15.001f);
        ISOLATED_CHECK(fabsf(pitch + 10) <= 9.001f);
        if (i == 0)
            first_yaw = yaw;
        else
            moved |= fabsf(yaw - first_yaw) > 1e-4f;
        usleep(60000);
    }
    ISOLATED_CHECK(moved);
}

TEST(vr_view_desktop, a_swaying_head_stays_within_its_amplitude_and_moves)
{
    expect_child_passes(sway_child);
}

// ---- The scripted gun ----------------------------------------------------------------------------

void gun_pose_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    set("GUN_TEST", "0.1,-0.2,0.3,30,10");
    zel_vr_view v;
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.gun_present == 1);
    // Origin in game units (x 7.5); yaw 30 turns toward -x, pitch 10 up.
    const float rad = 3.1415927f / 180;
    ISOLATED_CHECK(near(v.gun_origin[0], 0.75f, 1e-6f) && near(v.gun_origin[1], -1.5f, 1e-6f) &&
                   near(v.gun_origin[2], 2.25f, 1e-6f));
    ISOLATED_CHECK(near(v.gun_direction[0], -sinf(30 * rad) * cosf(10 * rad), 1e-6f));
    ISOLATED_CHECK(near(v.gun_direction[1], sinf(10 * rad), 1e-6f));
    ISOLATED_CHECK(near(v.gun_direction[2], -cosf(30 * rad) * cosf(10 * rad), 1e-6f));
    // A plain form missing a field: no gun.
    set("GUN_TEST", "0.1,-0.2,0.3,30");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.gun_present == 0);
    // Yaw 0 and pitch 0 look along -z.
    set("GUN_TEST", "0,0,0,0,0");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.gun_present == 1);
    ISOLATED_CHECK(v.gun_direction[0] == 0 && v.gun_direction[1] == 0 && v.gun_direction[2] == -1);
}

TEST(vr_view_desktop, plain_gun_pose_in_game_units)
{
    expect_child_passes(gun_pose_child);
}

struct script_case {
    const char *script;
    double at;     // script clock, seconds (negative: before the first poll)
    int present;
    float x;       // gun origin x in metres when present
};
const script_case k_scripts[] = {
    {"@0:0,0,0,0,0;5:1,0,0,0,0", 4.99, 1, 0},
    {"@0:0,0,0,0,0;5:1,0,0,0,0", 5.0, 1, 1},
    {"@0:0,0,0,0,0;5:1,0,0,0,0;", 60, 1, 1},
    {"@5:1,0,0,0,0", 4.9, 0, 0},
    {"@5:1,0,0,0,0", 5.1, 1, 1},
    {"@0:0,0,0,0,0", -1, 0, 0},                          // the clock has not started
    {"@0:2,0,0,0,0;1:bad;3:1,0,0,0,0", 4, 1, 2},        // a broken entry ends the walk
    {"@0:2,0,0,0,0 ;3:1,0,0,0,0", 4, 1, 2},             // so does one not followed by ';'
    {"@4:3,0,0,0,0;2:1,0,0,0,0", 5, 1, 1},              // the last due entry in string order
    {"@", 5, 0, 0},
};
const script_case *s_script;

void script_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    set("IMM_UNITS", "1");
    set("GUN_TEST", s_script->script);
    if (s_script->at >= 0) {
        start_script_clock();
        script_at(s_script->at);
    }
    zel_vr_view v;
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1);
    ISOLATED_CHECK((int)v.gun_present == s_script->present);
    if (s_script->present)
        ISOLATED_CHECK(v.gun_origin[0] == s_script->x);
}

TEST(vr_view_desktop, scripted_gun_entries_follow_the_script_clock)
{
    for (const script_case &c : k_scripts) {
        SCOPED_TRACE(std::string(c.script) + " at " + std::to_string(c.at));
        s_script = &c;
        expect_child_passes(script_child);
    }
}

game_profile s_no_gun_profile;

void gun_decided_once_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0");
    set("GUN_TEST", "");
    zel_vr_view v;
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.gun_present == 0);
    set("GUN_TEST", "0,0,0,0,0");
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.gun_present == 0);
}

void gun_not_allowed_child(void)
{
    clear_settings();
    s_no_gun_profile = *marlune_profile();
    s_no_gun_profile.gun_test_allowed = 0;
    marlune_profile_apply(&s_no_gun_profile);
    set("IMMERSIVE_TEST", "0");
    set("GUN_TEST", "0,0,0,0,0");
    zel_vr_view v;
    ISOLATED_CHECK(zel_vr_view_latch(&v) == 1 && v.gun_present == 0);
}

TEST(vr_view_desktop, the_gun_test_is_decided_at_its_first_use)
{
    expect_child_passes(gun_decided_once_child);
    expect_child_passes(gun_not_allowed_child);
}

// ---- The shown frame: hit projection, aim hook and host input ------------------------------------

struct aim_read {
    int on, x, y;
};
aim_read aim_now(void)
{
    const uint64_t w = brakk_vr_aim_word();
    const auto field = [&](int shift) { return (int32_t)((uint32_t)(w >> shift & 0xFFFFF) << 12) >> 12; };
    return {(int)(w >> 63), field(0), field(20)};
}

struct frame_case {
    const char *what;
    int keys;                // scripted keys held: 0 none, 1 trigger, 2 grip, 3 both
    float origin[3], dir[3]; // the view's gun
    float hit;
    float fx, fy, cx, cy, depth_factor;
    uint32_t known;
    int w, h;
    aim_read aim;
    int buttons;
    double rx, ry;           // the reading handed to host input
};
const frame_case k_frames[] = {
    {"nothing met: the direction itself, at the centre", 0, {5, 5, 5}, {0, 0, -1}, 0, 500, 500, 320, 240, 1, 1, 640,
     480, {1, 0, 0}, 0, 0.5, 0.5},
    {"met at 10", 0, {0, 0, 0}, {0.1f, 0.05f, -1}, 10, 500, 500, 320, 240, 1, 1, 640, 480, {1, 50, -25}, 0,
     370.0 / 640, 265.0 / 480},
    {"met at 10 from an origin", 0, {1, 0, 0}, {0, 0, -1}, 10, 500, 500, 320, 240, 1, 1, 640, 480, {1, 50, 0}, 0,
     370.0 / 640, 0.5},
    {"halves away from zero", 0, {0, 0, 0}, {-2.5f, -8, -1}, -1, 1, 1, 320, 256, 1, 1, 640, 512, {1, -3, 8}, 0,
     317.5 / 640, 248.0 / 512},
    {"depth factor 2 scales out", 0, {0, 0, 0}, {0.1f, 0.05f, -1}, 10, 500, 500, 320, 240, 2, 1, 640, 480,
     {1, 50, -25}, 0, 370.0 / 640, 265.0 / 480},
    {"reading clamped to the picture", 0, {0, 0, 0}, {1, 0, -1}, -1, 500, 500, 320, 240, 1, 1, 640, 480, {1, 500, 0},
     0, 1.0, 0.5},
    {"unknown projection, idle", 0, {0, 0, 0}, {0, 0, -1}, 0, 500, 500, 320, 240, 1, 0, 640, 480, {0, 0, 0}, 0, -1,
     -1},
    {"trigger on the screen: fire", 1, {0, 0, 0}, {0.1f, 0.05f, -1}, 10, 500, 500, 320, 240, 1, 1, 640, 480,
     {1, 50, -25}, 1, 370.0 / 640, 265.0 / 480},
    {"trigger, unknown projection: reload off the screen", 1, {0, 0, 0}, {0, 0, -1}, 0, 500, 500, 320, 240, 1, 0,
     640, 480, {0, 0, 0}, 2, -1, -1},
    {"trigger beyond -1..2 of the picture: reload", 1, {0, 0, 0}, {2, 0, -1}, -1, 500, 500, 320, 240, 1, 1, 640, 480,
     {0, 0, 0}, 2, -1, -1},
    {"grip alone: reload, aim kept", 2, {0, 0, 0}, {0, 0, -1}, 0, 500, 500, 320, 240, 1, 1, 640, 480, {1, 0, 0}, 2,
     0.5, 0.5},
    {"trigger and grip: fire and reload", 3, {0, 0, 0}, {0, 0, -1}, 0, 500, 500, 320, 240, 1, 1, 640, 480,
     {1, 0, 0}, 3, 0.5, 0.5},
    {"point behind the camera", 1, {0, 0, 0}, {0, 0, 1}, 0, 500, 500, 320, 240, 1, 1, 640, 480, {0, 0, 0}, 2, -1, -1},
    {"no depth factor", 0, {0, 0, 0}, {0, 0, -1}, 0, 500, 500, 320, 240, 0, 1, 640, 480, {0, 0, 0}, 0, -1, -1},
    {"focal too small", 2, {0, 0, 0}, {0, 0, -1}, 0, 0.0005f, 500, 320, 240, 1, 1, 640, 480, {0, 0, 0}, 2, -1, -1},
    {"no picture", 0, {0, 0, 0}, {0, 0, -1}, 0, 500, 500, 320, 240, 1, 1, 0, 480, {0, 0, 0}, 0, -1, -1},
    {"infinite hit distance: the direction", 0, {9, 9, 9}, {0, 0, -1}, INFINITY, 500, 500, 320, 240, 1, 1, 640, 480,
     {1, 0, 0}, 0, 0.5, 0.5},
};

zel_vr_frame frame_of(const frame_case &c)
{
    zel_vr_frame f;
    memset(&f, 0, sizeof f);
    f.valid = 1;
    f.view.on = 1;
    f.view.gun_present = 1;
    memcpy(f.view.gun_origin, c.origin, sizeof c.origin);
    memcpy(f.view.gun_direction, c.dir, sizeof c.dir);
    f.projection[0] = c.fx, f.projection[1] = c.fy, f.projection[2] = c.cx, f.projection[3] = c.cy;
    f.depth_factor = c.depth_factor;
    f.projection_known = c.known;
    f.width = c.w, f.height = c.h;
    f.hit_distance = c.hit;
    return f;
}

// Each group of scripted keys is held for 25 s; the frames of a group come
// 1.5 s apart, so that every frame prints its line.
double frame_time(const frame_case &c, int index_in_group) { return c.keys * 30.0 + index_in_group * 1.5; }
constexpr const char *k_frame_keys = "30:trigger,60:grip,90:trigger,90:grip";

// The standin profile's hook is the title's brakk_vr_aim_set.
void frames_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    set("GUN_TEST", "0,0,0,0,0");
    set("AUTOKEYS", k_frame_keys);
    set("AUTOKEY_MS", "25000");
    start_script_clock();
    int in_group[4] = {};
    for (const frame_case &c : k_frames) {
        script_at(frame_time(c, in_group[c.keys]++));
        brakk_vr_aim_set(1, 777, 777);
        zel_vr_frame f = frame_of(c);
        zel_vr_desktop_frame(&f);
        const aim_read a = aim_now();
        if (a.on != c.aim.on || (a.on && (a.x != c.aim.x || a.y != c.aim.y)))
            fprintf(stderr, "%s: aim %d %d,%d, wanted %d %d,%d\n", c.what, a.on, a.x, a.y, c.aim.on, c.aim.x,
                    c.aim.y);
        ISOLATED_CHECK(a.on == c.aim.on && (!a.on || (a.x == c.aim.x && a.y == c.aim.y)));
    }
}

TEST(vr_view_desktop, the_hit_reaches_the_aim_hook_in_game_pixels_from_the_centre)
{
    const isolated_result r = isolated_run(frames_child);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
    // The k-th gun-test line is the k-th frame's: its reading (what host input
    // was handed), the keys and the buttons.
    std::vector<std::string> lines;
    for (size_t at = r.err.find("[gun test]"); at != std::string::npos; at = r.err.find("[gun test]", at + 1))
        lines.push_back(r.err.substr(at, r.err.find('\n', at) - at));
    ASSERT_EQ(lines.size(), std::size(k_frames)) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
        const frame_case &c = k_frames[i];
        // Where the projection failed, or (in these cases) the aim is at the
        // centre, the printed game position is the aim's.
        char want[80];
        snprintf(want, sizeof want, "%s the screen %d,%d (screen ", c.rx >= 0 ? "on" : "off", c.aim.x, c.aim.y);
        EXPECT_NE(lines[i].find(want), std::string::npos) << c.what << ": " << want << "\n" << lines[i];
        char tail[160];
        snprintf(tail, sizeof tail, "reading %.3f,%.3f); trigger %d grip %d -> buttons %X", c.rx, c.ry, c.keys & 1,
                 c.keys >> 1, c.buttons);
        EXPECT_NE(lines[i].find(tail), std::string::npos) << c.what << ": " << tail << "\n" << lines[i];
    }
}

// Host input sees the gun test's buttons and position through the poll.
void input_road_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    set("GUN_TEST", "0,0,0,0,0");
    set("AUTOKEYS", "10:trigger");
    set("AUTOKEY_MS", "5000");
    start_script_clock();
    const game_profile *prof = marlune_profile();
    const frame_case centre = k_frames[0];
    zel_vr_frame f = frame_of(centre);

    script_at(1);
    zel_vr_desktop_frame(&f);  // idle, aimed at the centre
    jvs_input_state in;
    host_input_poll(&in);
    ISOLATED_CHECK((in.switches[0] & (prof->trigger_bits | prof->reload_bits)) == 0);
    ISOLATED_CHECK(in.gun_x[0] == 0x7FFF && in.gun_y[0] == 0x7FFF);

    script_at(12);
    zel_vr_desktop_frame(&f);  // trigger held, on the screen: fire
    host_input_poll(&in);
    ISOLATED_CHECK((in.switches[0] & prof->trigger_bits) == prof->trigger_bits);
    ISOLATED_CHECK((in.switches[0] & prof->reload_bits & ~prof->trigger_bits) == 0);
    ISOLATED_CHECK(in.gun_x[0] == 0x7FFF && in.gun_y[0] == 0x7FFF);

    f.projection_known = 0;
    script_at(13);
    zel_vr_desktop_frame(&f);  // trigger held, off the screen: reload
    host_input_poll(&in);
    ISOLATED_CHECK((in.switches[0] & prof->reload_bits) == prof->reload_bits);
    ISOLATED_CHECK(in.gun_x[0] == 0xFFFF && in.gun_y[0] == 0xFFFF);
}

TEST(vr_view_desktop, the_gun_test_drives_host_input)
{
    expect_child_passes(input_road_child);
}

void ignored_frames_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    set("GUN_TEST", "0,0,0,0,0");
    zel_vr_frame f = frame_of(k_frames[0]);
    brakk_vr_aim_set(1, 5, 6);
    f.valid = 0;
    zel_vr_desktop_frame(&f);
    f.valid = 1;
    f.view.gun_present = 0;
    zel_vr_desktop_frame(&f);
    zel_vr_desktop_frame(nullptr);
    const aim_read a = aim_now();
    ISOLATED_CHECK(a.on == 1 && a.x == 5 && a.y == 6);
    // A frame with a gun, but GUN_TEST gone now: nothing either.
    f.view.gun_present = 1;
    unsetenv("MARLUNE_GUN_TEST");
    zel_vr_desktop_frame(&f);
    ISOLATED_CHECK(aim_now().x == 5);
}

TEST(vr_view_desktop, frames_without_a_gun_pose_change_nothing)
{
    const isolated_result r = isolated_run(ignored_frames_child);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "[gun test]"), 0) << r.err;
}

void log_rate_child(void)
{
    clear_settings();
    set("IMMERSIVE_TEST", "0,0,90,0");
    set("GUN_TEST", "@0:0,0,0,0,0;8:0,0,0,0,0");
    set("AUTOKEYS", "3:trigger");
    set("AUTOKEY_MS", "500");
    start_script_clock();
    zel_vr_frame f = frame_of(k_frames[0]);
    // Idle and unchanged: the first line, then one a second.
    for (double t : {0.0, 0.2, 0.5, 0.9, 1.0, 1.5})
        script_at(t), zel_vr_desktop_frame(&f);
    fprintf(stderr, "-- mark idle\n");
    // Buttons pressed: every frame.
    for (double t : {3.0, 3.1, 3.2})
        script_at(t), zel_vr_desktop_frame(&f);
    fprintf(stderr, "-- mark trigger\n");
    // Off the screen: a change prints at once.
    script_at(3.6), zel_vr_desktop_frame(&f);
    f.projection_known = 0;
    script_at(3.7), zel_vr_desktop_frame(&f);
    fprintf(stderr, "-- mark off\n");
    // A new script entry prints at once.
    f.projection_known = 1;
    script_at(7.9), zel_vr_desktop_frame(&f);
    script_at(8.0), zel_vr_desktop_frame(&f);
}

TEST(vr_view_desktop, gun_test_lines_are_printed_on_change_on_buttons_and_once_a_second)
{
    const isolated_result r = isolated_run(log_rate_child);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines_between = [&](const char *from, const char *to) {
        const size_t a = from ? r.err.find(from) : 0, b = r.err.find(to);
        return text_count(r.err.substr(a, b - a), "[gun test]");
    };
    EXPECT_EQ(lines_between(nullptr, "-- mark idle"), 2) << r.err;        // at 0 and 1.0
    EXPECT_EQ(lines_between("-- mark idle", "-- mark trigger"), 3) << r.err;
    EXPECT_EQ(lines_between("-- mark trigger", "-- mark off"), 2) << r.err;  // 3.6 released, 3.7 off
    EXPECT_EQ(text_count(r.err.substr(r.err.find("-- mark off")), "[gun test]"), 2) << r.err;  // 7.9 back on, 8.0 entry 1
    EXPECT_NE(r.err.find("[gun test] 8.00s aim 1: ray from 5.000 5.000 5.000 along 0.0000 0.0000 -1.0000, nothing met "
                         "0.000 -> point 0.000 0.000 -1.000 (from the camera 0.00000 0.00000 -1.00000) -> on the "
                         "screen 0,0 (screen 0.500,0.500, reading 0.500,0.500); trigger 0 grip 0 -> buttons 0\n"),
              std::string::npos)
        << r.err;
}

// ---- Screen size and lens register ---------------------------------------------------------------

void screen_child(void)
{
    clear_settings();
    int w = 11, h = 22;
    ISOLATED_CHECK(zel_vr_screen_px(&w, &h) == 0 && w == 11 && h == 22);
    const struct {
        const char *text;
        int ok, w, h;
    } cases[] = {{"800x600", 1, 800, 600}, {"1x1", 1, 1, 1},   {"0x600", 0, 11, 22},
                 {"800x", 0, 11, 22},      {"-8x6", 0, 11, 22}, {"big", 0, 11, 22}};
    for (const auto &c : cases) {
        w = 11, h = 22;
        set("SCREEN_TEST_SIZE", c.text);
        ISOLATED_CHECK(zel_vr_screen_px(&w, &h) == c.ok && w == c.w && h == c.h);
    }
    ISOLATED_CHECK(zel_vr_screen_px(nullptr, &h) == 0);
}

TEST(vr_view_desktop, screen_test_size)
{
    expect_child_passes(screen_child);
}

TEST(vr_lens, the_register_keeps_the_last_address)
{
    EXPECT_EQ(zel_vr_lens_surface(), 0u);
    zel_vr_lens_surface_set(0x83F00000u);
    EXPECT_EQ(zel_vr_lens_surface(), 0x83F00000u);
    zel_vr_lens_surface_set(0);
    EXPECT_EQ(zel_vr_lens_surface(), 0u);
}

} // namespace
