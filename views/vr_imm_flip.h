// The stereo renderer's decisions at a guest flip, on plain records: which
// tracked surface is the scene and what its projection is, the game's usual
// focal length (the zoom base), which eye picture is shown (presentation
// modes 0 to 3), the frame record handed to presentation and the frame
// mailbox, the eye-target size of each surface for the next frame, whether
// the view is on next frame, and the render-scale control driven by the
// count of frames that reached the consumer late.
//
// The GPU side (completing and submitting targets, the shot probe, dumps)
// belongs to the caller, which runs the steps in this order: scene pick,
// zoom base, choice, frame fill, frame advance, surface steps, view next,
// frame reset, scale control. Runs on the back end's thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "views/vr_imm_state.h"
#include "views/vr_view_desktop.h"

// The lens parameters (filled by the configuration's lens-view callback).
struct ml_vk_imm_lens_params {
    float yaw, pitch;  // radians
    float focal, guard;
    uint32_t follow;
    uint8_t extra[4];  // the callback's, not read here
};

// The flip's result; 408 bytes, little-endian, copied whole by the frame
// mailbox for consumers outside the renderer.
struct ml_vk_immersive_frame {
    zel_vr_view view;  // the view the shown eye image was drawn with
    float focal_x, focal_y, centre_x, centre_y, depth_factor;  // the scene's, zoom-clamped at the shown width
    uint32_t projection_known;
    uint32_t width, height;  // shown surface, guest pixels
    uint32_t hud_present;
    uint32_t eye_width, eye_height;
    float render_scale;
    uint32_t repeated;  // the last picture again; not presented
    uint32_t lens_present;
    uint32_t lens_width, lens_height;
    uint64_t lens_offset;  // 0 here; the mailbox's copy stores the lens's buffer offset
    ml_vk_imm_lens_params lens;
    float shot_distance;
    uint8_t zero[4];
};
static_assert(sizeof(ml_vk_immersive_frame) == 408, "frame record size");
static_assert(offsetof(ml_vk_immersive_frame, focal_x) == 304, "projection");
static_assert(offsetof(ml_vk_immersive_frame, depth_factor) == 320, "depth factor");
static_assert(offsetof(ml_vk_immersive_frame, projection_known) == 324, "projection known");
static_assert(offsetof(ml_vk_immersive_frame, width) == 328 && offsetof(ml_vk_immersive_frame, height) == 332, "size");
static_assert(offsetof(ml_vk_immersive_frame, hud_present) == 336, "HUD present");
static_assert(offsetof(ml_vk_immersive_frame, eye_width) == 340 && offsetof(ml_vk_immersive_frame, eye_height) == 344,
              "eye size");
static_assert(offsetof(ml_vk_immersive_frame, render_scale) == 348, "render scale");
static_assert(offsetof(ml_vk_immersive_frame, repeated) == 352, "repeated");
static_assert(offsetof(ml_vk_immersive_frame, lens_present) == 356, "lens present");
static_assert(offsetof(ml_vk_immersive_frame, lens_width) == 360 && offsetof(ml_vk_immersive_frame, lens_height) == 364,
              "lens size");
static_assert(offsetof(ml_vk_immersive_frame, lens_offset) == 368, "lens offset");
static_assert(offsetof(ml_vk_immersive_frame, lens) == 376 && sizeof(ml_vk_imm_lens_params) == 24, "lens parameters");
static_assert(offsetof(ml_vk_immersive_frame, lens.follow) == 392, "lens follow");
static_assert(offsetof(ml_vk_immersive_frame, shot_distance) == 400, "shot distance");
static_assert(offsetof(ml_vk_immersive_frame, zero) == 404, "tail");

// Presentation modes.
enum {
    ML_VK_IMM_SCREEN = 0,  // nothing shown
    ML_VK_IMM_EYES = 1,    // the presented surface's eye image
    ML_VK_IMM_BEHIND = 2,  // the scene's eye image behind a 2D presented picture
    ML_VK_IMM_AGAIN = 3,   // the last picture again
    ML_VK_IMM_MAX_REPEATS = 30,
};
// The mode's name for log lines.
const char *ml_vk_immersive_mode_name(int mode);

// The frame's scene and presented record (indices into the tracked surfaces, -1 none).
struct ml_vk_imm_scene {
    int32_t scene, presented;
    uint32_t total_world;  // world draws of all surfaces this frame
};
// The scene is the first surface with a known projection and strictly the
// most world draws; its projection becomes the scene projection (known for
// good). The presented record is the first with the presented address.
void ml_vk_immersive_scene_pick(ml_vk_imm_state *state, uint32_t presented, ml_vk_imm_scene *out);

// Counts a scene focal x magnitude in the zoom-base table (within 1 % of an
// entry joins it; else the first empty entry or the least counted one) and
// sets the zoom base to the most counted entry (the first of equals).
void ml_vk_immersive_zoom_base_count(ml_vk_imm_state *state, float focal_x);

struct ml_vk_imm_choice {
    int32_t mode;
    int32_t shown;  // index of the shown surface, -1 none
    uint32_t hud;   // the HUD layer goes with the picture
};
// The picture choice; keeps the presentation memory (last shown surface, its
// HUD, repeats). `hud_exists`: the HUD target exists.
void ml_vk_immersive_choose(ml_vk_imm_state *state, const ml_vk_imm_scene *scene, int hud_exists,
                            ml_vk_imm_choice *out);

// The frame record of a choice without its lens and shot fields; all zero
// when nothing is shown.
void ml_vk_immersive_frame_fill(const ml_vk_imm_state *state, const ml_vk_imm_choice *choice,
                                ml_vk_immersive_frame *out);

// Remembers the mode, counts the flip and moves a nonzero presented address
// to the front of the recently presented list.
void ml_vk_immersive_frame_advance(ml_vk_imm_state *state, int mode, uint32_t presented);

// What a surface's eye target needs at the end of a flip.
enum {
    ML_VK_IMM_EYES_NONE = 0,    // no eye target
    ML_VK_IMM_EYES_SUBMIT = 1,  // submit its work
    ML_VK_IMM_EYES_FINISH = 2,  // complete it (idle for 4 frames)
    ML_VK_IMM_EYES_RESIZE = 3,  // complete and destroy it, then ml_vk_immersive_resized
};
// Records the scene and presented frames of a surface (after the frame
// advance) and decides for its eye target; `divisor` gets the wanted divisor.
int ml_vk_immersive_surface_step(ml_vk_imm_state *state, ml_vk_immersive_surface *record, uint32_t presented,
                                 uint32_t *divisor);
// After the caller destroyed a resized eye target: the new divisor, no
// held clear, generation 0 (the next clear or draw makes the target).
void ml_vk_immersive_resized(const ml_vk_imm_state *state, ml_vk_immersive_surface *record, uint32_t divisor);

// The view for the next frame: on when given with its on field set, the
// frame had world draws or showed a picture, and the scene projection is
// known; the view is then latched. Answers the new on flag.
int ml_vk_immersive_view_next(ml_vk_imm_state *state, const zel_vr_view *view, int mode, uint32_t total_world);

// Clears the HUD-cleared flag and every surface's per-frame counters.
void ml_vk_immersive_frame_reset(ml_vk_imm_state *state);

// The render-scale control at the end of a flip, with the mailbox's count of
// late frames and the monotonic time: answers 1 when the level changed (the
// caller sets the targets' foveation level), else 0.
int ml_vk_immersive_scale_control(ml_vk_imm_state *state, uint64_t late_count, uint64_t now_ns);
