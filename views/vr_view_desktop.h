// The stereo view's head and eye record, and the desktop test head that fills
// it in place of a headset.
//
// Game space is the game camera's: x right, y up, looking along -z, in game
// units; the head's space has the same axes in metres (game units per metre:
// the view units, IMM_UNITS or the game profile's). Each eye's matrix maps a
// game-space point (x, y, z, 1) to clip coordinates with clip depth -1..1 and
// w = -z in eye space; matrices are column-major (float k is row k mod 4 of
// column k div 4). Eye 0 is the left eye.
//
// The desktop head is on while IMMERSIVE_TEST is set ("yaw,pitch,fov,sway" in
// degrees; defaults 0, 0, 100, 0, read once per run). GUN_TEST gives it a gun:
// "x,y,z,yaw,pitch" (metres, degrees) or a script "@t:x,y,z,yaw,pitch;..."
// timed by the input script clock. After each shown stereo frame
// zel_vr_desktop_frame turns the gun ray's hit into the game's aim (the game
// profile's aim hook, in game pixels from the picture centre, y up) and into
// host input (position and buttons).
//
// Everything here runs on the presenting (render) thread.
#pragma once
#include <cstddef>
#include <cstdint>

// One frame's view, filled by the head source; 304 bytes, little-endian, laid
// out for consumers outside the renderer.
struct zel_vr_view {
    uint32_t on;                   // 1: a view for this frame; 0: the stereo view is off
    float view_proj[2][16];        // per eye, column-major, game space to clip space
    float orientation[2][4];       // per eye, quaternion x, y, z, w
    float position[2][3];          // per eye, metres
    float fov_tan[2][4];           // per eye: left, right, up, down (left and down negative)
    float fov_angle[2][4];         // the same as angles in radians
    int32_t render_scale;          // requested render scale; 0 = the renderer chooses
    int32_t eye_width, eye_height; // requested eye size in pixels; 0 = none
    uint64_t latch_count;          // 1 added at each latch
    uint32_t gun_present;          // 1: the gun fields hold a pose
    float gun_origin[3];           // game units
    float gun_direction[3];        // unit vector
    uint8_t zero[4];
};
static_assert(sizeof(zel_vr_view) == 304, "view record size");
static_assert(offsetof(zel_vr_view, view_proj) == 4 && offsetof(zel_vr_view, view_proj[1]) == 68, "matrices");
static_assert(offsetof(zel_vr_view, orientation) == 132 && offsetof(zel_vr_view, orientation[1]) == 148, "quaternions");
static_assert(offsetof(zel_vr_view, position) == 164 && offsetof(zel_vr_view, position[1]) == 176, "positions");
static_assert(offsetof(zel_vr_view, fov_tan) == 188 && offsetof(zel_vr_view, fov_tan[1]) == 204, "tangents");
static_assert(offsetof(zel_vr_view, fov_angle) == 220 && offsetof(zel_vr_view, fov_angle[1]) == 236, "angles");
static_assert(offsetof(zel_vr_view, render_scale) == 252, "render scale");
static_assert(offsetof(zel_vr_view, eye_width) == 256 && offsetof(zel_vr_view, eye_height) == 260, "eye size");
static_assert(offsetof(zel_vr_view, latch_count) == 264, "latch counter");
static_assert(offsetof(zel_vr_view, gun_present) == 272, "gun flag");
static_assert(offsetof(zel_vr_view, gun_origin) == 276 && offsetof(zel_vr_view, gun_direction) == 288, "gun pose");
static_assert(offsetof(zel_vr_view, zero) == 300, "tail");

// A gun pose in the head's space: origin in metres, unit direction.
struct zel_vr_gun_pose {
    float origin[3];
    float direction[3];
};

// What the presenting side knows of a shown stereo frame.
struct zel_vr_frame {
    uint32_t valid;               // 1
    zel_vr_view view;             // the view the frame was drawn with
    float projection[4];          // the scene's projection in shown pixels: focal x, focal y, centre x, centre y
    float depth_factor;           // 1 / z scale of that projection
    uint32_t projection_known;
    int32_t width, height;        // shown picture, pixels
    float hit_distance;           // along the gun ray to the scene; 0 or less: nothing met
};

// Fills *out and answers 1 while the desktop head is on (IMMERSIVE_TEST set);
// otherwise sets only out->on to 0 and answers 0.
int zel_vr_view_latch(zel_vr_view *out);
// The desktop gun test of one shown stereo frame: aim hook and host input.
void zel_vr_desktop_frame(const zel_vr_frame *frame);
// 1 when SCREEN_TEST_SIZE reads "<w>x<h>" with both above 0 (stored through
// the pointers), else 0.
int zel_vr_screen_px(int *width, int *height);
