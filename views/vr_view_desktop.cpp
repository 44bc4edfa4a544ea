/*
 * Builds one frame's stereo view from environment settings and later turns the gun ray's hit into
 * aim and buttons. The latch makes a head rotation from yaw and pitch, places the two eyes on its
 * right axis, computes their matrices and adds the gun pose in game units. After the frame is
 * shown, the second entry point takes the ray from that same view, projects the hit into the
 * picture and passes the result to the aim hook and host input. Head angles, game units and gun
 * availability are settled on first use and kept in statics without locking, so all calls belong
 * on one thread.
 */
#include "views/vr_view_desktop.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "input/host_input.h"
#include "platform/plat_time.h"

namespace {

// A float literal widened to double, so angles here carry single-precision pi, about 3.14159274.
constexpr double PI = 3.1415927f;
constexpr double DEG = PI / 180.0;
// Half the eye distance: the eyes sit at -0.032 and +0.032 m, 64 mm apart.
constexpr float EYE_OFFSET_M = 0.032f;
// The eye projection's depth row for near 0.05 m and far 2000 m, as stored.
constexpr float PROJ_Z_SCALE = -1.0000501f, PROJ_Z_OFFSET = -0.1000025f;

// The desktop head's settings, read at the first latch that finds IMMERSIVE_TEST.
struct head_settings {
    // Set at the first parse. Later latches test only whether the setting is present, so new
    // numbers in it have no effect.
    int read;
    float yaw, pitch, fov, sway;  // degrees
};
// Values the setting leaves out keep these defaults: "30,10" gives yaw 30, pitch 10, field of view
// 100 and no sway.
head_settings s_head = {0, 0.0f, 0.0f, 100.0f, 0.0f};
// Game units per metre; 0 until the first latch resolves it.
double s_units;
// The gun test: -1 undecided, 0 unavailable for the run, 1 available.
int s_gun_available = -1;

// What the last gun-test line showed.
struct gun_line {
    int printed;
    int entry;
    int buttons;
    int on_screen;
    int met;    // the ray met the scene
    double at;  // script clock, seconds
};
gun_line s_gun_line;

bool setting_present(const char *v) { return v && v[0]; }

// The environment wins over the profile, and 1.0 stands in when neither is above 0. The result is
// thus always positive, which eye_matrix needs because it divides by it.
double view_units(void)
{
    if (s_units > 0)
        return s_units;
    const char *v = ml_env("IMM_UNITS");
    const double from_env = v ? strtod(v, nullptr) : 0.0;
    const float from_profile = marlune_profile()->immersive_units;
    s_units = from_env > 0 ? from_env : from_profile > 0 ? from_profile : 1.0;
    return s_units;
}

// Rotation matrix (row-major 3 x 3) of the unit quaternion (x, y, z, w).
void rotation_of(const float q[4], double r[3][3])
{
    // Holds only for unit length. Column 0 of the result is the head's right axis, column 2 points
    // backwards.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    r[0][0] = 1 - 2 * (y * y + z * z), r[0][1] = 2 * (x * y - z * w), r[0][2] = 2 * (x * z + y * w);
    r[1][0] = 2 * (x * y + z * w), r[1][1] = 1 - 2 * (x * x + z * z), r[1][2] = 2 * (y * z - x * w);
    r[2][0] = 2 * (x * z - y * w), r[2][1] = 2 * (y * z + x * w), r[2][2] = 1 - 2 * (x * x + y * y);
}

// M = P x V of one eye, stored column-major.
void eye_matrix(const double r[3][3], const float position[3], const float tan[4], double units, float out[16])
{
    // The view is the inverse head pose: the transposed rotation, then minus the rotated position.
    // Only the rotation is divided by the units, since points arrive in game units while the
    // position is already in metres. With 10 units per metre, a point 50 units ahead of the head
    // gets w = 5.
    double v[4][4] = {};
    for (int i = 0; i < 3; ++i) {
        double t = 0;
        for (int j = 0; j < 3; ++j) {
            v[i][j] = r[j][i] / units;
            t += r[j][i] * position[j];
        }
        v[i][3] = -t;
    }
    v[3][3] = 1;
    const double l = tan[0], rt = tan[1], up = tan[2], dn = tan[3];
    double p[4][4] = {};
    // The second term shifts the centre of an uneven frustum. With tangents -1.192 and 1.192 it is
    // 0 and the scale is 2 / 2.384 = 0.839.
    p[0][0] = 2 / (rt - l), p[0][2] = (rt + l) / (rt - l);
    p[1][1] = 2 / (up - dn), p[1][2] = (up + dn) / (up - dn);
    p[2][2] = PROJ_Z_SCALE, p[2][3] = PROJ_Z_OFFSET;
    p[3][2] = -1;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            double s = 0;
            for (int k = 0; k < 4; ++k)
                s += p[row][k] * v[k][col];
            out[col * 4 + row] = (float)s;
        }
}

// One "x,y,z,yaw,pitch" pose into a gun pose.
void pose_of(const float f[5], zel_vr_gun_pose *pose)
{
    // Yaw 0, pitch 0 looks along (0, 0, -1). Positive yaw turns left, so 90 gives (-1, 0, 0), and
    // positive pitch looks up.
    const double yaw = f[3] * DEG, pitch = f[4] * DEG;
    pose->origin[0] = f[0], pose->origin[1] = f[1], pose->origin[2] = f[2];
    pose->direction[0] = (float)(-sin(yaw) * cos(pitch));
    pose->direction[1] = (float)sin(pitch);
    pose->direction[2] = (float)(-cos(yaw) * cos(pitch));
}

// The gun pose of GUN_TEST now and the number of the script entry in force
// (0 for the plain form); -1 when there is none.
int gun_test(zel_vr_gun_pose *pose)
{
    const char *v = ml_env("GUN_TEST");
    // Decided at the first call and kept: a gun setting that appears later in the run cannot
    // switch the test on.
    if (s_gun_available < 0)
        s_gun_available = setting_present(v) && marlune_profile()->gun_test_allowed;
    if (!s_gun_available || !setting_present(v))
        return -1;
    float f[5];
    if (v[0] != '@') {
        if (sscanf(v, "%f,%f,%f,%f,%f", &f[0], &f[1], &f[2], &f[3], &f[4]) != 5)
            return -1;
        pose_of(f, pose);
        return 0;
    }
    const double now = zel_input_script_s();
    int chosen = -1;
    const char *p = v + 1;
    // Entries are taken in text order and the last one already due wins, so times should ascend.
    // With entries at 0 and 5, second 3 picks entry 0 and second 5 picks entry 1. Parsing ends at
    // the first malformed entry, and the choice made before it stands.
    for (int entry = 0;; ++entry) {
        double at;
        float e[5];
        int used = 0;
        // %n is not counted in sscanf's answer, so six values are expected and the used length is
        // checked separately.
        if (sscanf(p, "%lf:%f,%f,%f,%f,%f%n", &at, &e[0], &e[1], &e[2], &e[3], &e[4], &used) != 6 || used == 0)
            break;
        if (now >= at) {
            chosen = entry;
            memcpy(f, e, sizeof f);
        }
        if (p[used] != ';')
            break;
        p += used + 1;
    }
    if (chosen >= 0)
        pose_of(f, pose);
    return chosen;
}

} // namespace

int zel_vr_view_latch(zel_vr_view *out)
{
    if (!out)
        return 0;
    const char *setting = ml_env("IMMERSIVE_TEST");
    if (!setting_present(setting)) {
        // Only the flag is written; the other fields keep what the caller had in them.
        out->on = 0;
        return 0;
    }
    if (!s_head.read) {
        s_head.read = 1;
        sscanf(setting, "%f,%f,%f,%f", &s_head.yaw, &s_head.pitch, &s_head.fov, &s_head.sway);
        fprintf(stderr, "[IMM] desktop test head: yaw %.0f, pitch %.0f, field of view %.0f, sway %.0f\n", s_head.yaw,
                s_head.pitch, s_head.fov, s_head.sway);
    }
    double yaw = s_head.yaw, pitch = s_head.pitch;
    if (s_head.sway != 0.0f) {
        const double t = (double)plat_time_now_ns() / 1e9;
        // Two unrelated rates, with periods of about 7.0 s and 4.8 s, keep the head from retracing
        // one simple path.
        yaw += s_head.sway * sin(0.9 * t);
        pitch += 0.6 * s_head.sway * sin(0.5 + 1.3 * t);
    }
    // Fields not set below, such as the gun pose when there is no gun, read as 0.
    memset(out, 0, sizeof *out);

    const double cy = cos(yaw * DEG / 2), sy = sin(yaw * DEG / 2);
    const double cp = cos(pitch * DEG / 2), sp = sin(pitch * DEG / 2);
    // The product of a yaw about y and a pitch about x, pitch applied first, so there is no roll.
    // Yaw 90 alone gives (0, 0.707, 0, 0.707), whose forward axis is (-1, 0, 0), the same
    // convention as pose_of.
    const float q[4] = {(float)(cy * sp), (float)(sy * cp), (float)(-sy * sp), (float)(cy * cp)};
    // The field of view is the full angle, used for both width and height: 100 degrees gives a
    // half angle of 0.873 rad and t = 1.192.
    const double a = s_head.fov * DEG / 2, t = tan(a);
    const float tangents[4] = {(float)-t, (float)t, (float)t, (float)-t};
    const float angles[4] = {(float)-a, (float)a, (float)a, (float)-a};
    double r[3][3];
    rotation_of(q, r);
    const double units = view_units();
    // Both eyes share orientation and frustum and differ only in position, which must be stored
    // before eye_matrix reads it.
    for (int eye = 0; eye < 2; ++eye) {
        const double side = eye == 0 ? -EYE_OFFSET_M : EYE_OFFSET_M;
        memcpy(out->orientation[eye], q, sizeof q);
        memcpy(out->fov_tan[eye], tangents, sizeof tangents);
        memcpy(out->fov_angle[eye], angles, sizeof angles);
        for (int i = 0; i < 3; ++i)
            out->position[eye][i] = (float)(side * r[i][0]);  // along the head's right axis
        eye_matrix(r, out->position[eye], tangents, units, out->view_proj[eye]);
    }

    const char *scale = ml_env("IMMERSIVE_TEST_SCALE");
    out->render_scale = scale ? (int32_t)strtol(scale, nullptr, 10) : 0;
    const char *size = ml_env("IMMERSIVE_TEST_SIZE");
    int w = 0, h = 0;
    // An explicit eye size needs both numbers above 0 and overrides the render scale.
    if (size && sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
        out->eye_width = w;
        out->eye_height = h;
        out->render_scale = 0;
    }

    zel_vr_gun_pose pose;
    if (gun_test(&pose) >= 0) {
        out->gun_present = 1;
        for (int i = 0; i < 3; ++i) {
            // The origin goes from metres to game units, while the direction has unit length and
            // needs no scaling.
            out->gun_origin[i] = (float)(pose.origin[i] * units);
            out->gun_direction[i] = pose.direction[i];
        }
    }
    out->latch_count += 1;
    out->on = 1;
    return 1;
}

void zel_vr_desktop_frame(const zel_vr_frame *frame)
{
    if (!frame || frame->valid != 1 || !frame->view.gun_present)
        return;
    zel_vr_gun_pose pose;
    // Called for the entry number and to stop when the gun is gone. The ray comes from the frame's
    // own view, because the script may have moved on since it was drawn.
    const int entry = gun_test(&pose);
    if (entry < 0)
        return;
    const float *o = frame->view.gun_origin, *d = frame->view.gun_direction;
    const float h = frame->hit_distance;
    const bool met = h > 0 && std::isfinite(h);
    double point[3];
    // Without a hit the direction itself serves as the point. Projection uses only ratios, so this
    // is where an infinitely distant hit would appear.
    for (int i = 0; i < 3; ++i)
        point[i] = met ? (double)o[i] + (double)h * d[i] : d[i];

    // The point in fractions of the shown picture, from its top left.
    const float fx = frame->projection[0], fy = frame->projection[1];
    const float cx = frame->projection[2], cy = frame->projection[3];
    const double df = frame->depth_factor;
    // The size of the depth factor cancels in c * df and only its sign remains. With a positive
    // factor, focal x 800, centre 320, width 640 and point (1, 0, -10), sx = (80 + 320) / 640 =
    // 0.625. Points behind the camera give a negative c and are refused.
    const double c = fabs(df) > 1e-9 ? -point[2] / fabs(df) : 0.0;
    double sx = 0, sy = 0;
    bool projected = frame->width > 0 && frame->height > 0 && fabsf(fx) > 0.001f && fabsf(fy) > 0.001f &&
                     fabs(df) > 1e-9 && c > 1e-6;
    if (projected) {
        sx = (fx * point[0] / (c * df) + cx) / frame->width;
        sy = (fy * point[1] / (c * df) + cy) / frame->height;
        // Keeps points up to one picture size outside each edge, -1 to 2 in fractions.
        projected = fabs(sx - 0.5) <= 1.5 && fabs(sy - 0.5) <= 1.5;
    }

    const int trigger = zel_input_auto_held("trigger"), grip = zel_input_auto_held("grip");
    int on_screen = 0, buttons, gx = 0, gy = 0, aim_on = 0;
    double rx = -1, ry = -1;  // the reading handed to host input
    if (projected) {
        // Game pixels on a 640 x 480 picture: sx 0.625 gives gx 80. The vertical sign flips
        // because sy grows downwards.
        gx = (int)lround((sx - 0.5) * 640.0);
        gy = (int)lround((0.5 - sy) * 480.0);
        const int on = frame->projection_known != 0;
        if (trigger && on) {
            aim_on = 1;
            buttons = grip ? 3 : 1;
        } else if (trigger) {
            buttons = 2;  // a pull off the screen reloads
        } else {
            aim_on = on;
            buttons = grip ? 2 : 0;
        }
        if (aim_on) {  // the aim holds: on the screen, at the reading
            on_screen = 1;
            // Only the host reading is clamped: at sx 1.2 it is 1, while the aim hook still gets
            // 448.
            rx = sx < 0 ? 0 : sx > 1 ? 1 : sx;
            ry = sy < 0 ? 0 : sy > 1 ? 1 : sy;
        }
    } else {
        // Nothing to aim at: either control reports button 2, and the reading stays at -1, -1.
        buttons = trigger || grip ? 2 : 0;
        sx = sy = -1;
    }
    const game_profile *prof = marlune_profile();
    // Also called while the aim is off, with a first argument of 0.
    if (prof->vr_aim_hook)
        prof->vr_aim_hook(aim_on, gx, gy);
    zel_input_vr(rx, ry, buttons);

    const double now = zel_input_script_s();
    gun_line &last = s_gun_line;
    // Prints on a change of state, on every frame with a button down, and otherwise once per
    // second of the script clock.
    if (!last.printed || entry != last.entry || buttons != last.buttons || on_screen != last.on_screen ||
        (int)met != last.met || buttons != 0 || now - last.at >= 1.0) {
        const double len = sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]);
        const double k = len > 0 ? 1.0 / len : 0.0;
        fprintf(stderr,
                "[gun test] %.2fs aim %d: ray from %.3f %.3f %.3f along %.4f %.4f %.4f, %s %.3f -> point %.3f %.3f "
                "%.3f (from the camera %.5f %.5f %.5f) -> %s %d,%d (screen %.3f,%.3f, reading %.3f,%.3f); trigger %d "
                "grip %d -> buttons %X\n",
                now, entry, o[0], o[1], o[2], d[0], d[1], d[2], met ? "met at" : "nothing met", h, point[0], point[1],
                point[2], point[0] * k, point[1] * k, point[2] * k, on_screen ? "on the screen" : "off the screen", gx,
                gy, sx, sy, rx, ry, trigger, grip, buttons);
        last = {1, entry, buttons, on_screen, (int)met, now};
    }
}

int zel_vr_screen_px(int *width, int *height)
{
    const char *v = ml_env("SCREEN_TEST_SIZE");
    int w = 0, h = 0;
    if (!width || !height || !v || sscanf(v, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0)
        return 0;
    *width = w;
    *height = h;
    return 1;
}
