// The stereo view's log lines of the draw and flip paths (standard error),
// gated by the log level (MARLUNE_VULKAN_IMMERSIVE_LOG, read at creation) and
// limited by frame-number rules and caps. Nothing here changes what is drawn
// or shown.
//
// Draw lines:
// - level 1: HUD draws covering more than 20 % of the surface, or without an
//   extent ("[immersive big hud]"); 3D draws, per texture that shows an eye
//   image ("[immersive 3D eyes-sampled]", 200 lines per run);
// - level 2: flat draws sampling eye images at frames divisible by 30
//   ("[immersive eyes-sampled]"); fixed-function draws at frames divisible by
//   60, 3 per frame ("[immersive camera]", the camera's place from the
//   model-view); vertex-program draws with w0 above 1 at frames divisible by
//   10 with an extent and a known scene projection ("[immersive height]");
// - level 3: flat draws at frames divisible by 30 ("[immersive flat ff]" or
//   "[immersive flat prog]", then "[immersive flat]").
// Flip lines, level 1: the mode switch ("[immersive switch]"), frames shown
// without HUD (the first 40 described, the counts every 600 frames), scene
// projection changes (the first 80), the lens's freshness once a second, and
// the summary every 120 frames with a line per tracked surface.
//
// One record per renderer, zero-filled; the caps shared with the trace
// windows live in its ml_vk_imm_trace. Runs on the back end's thread.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "views/vr_imm_flip.h"
#include "views/vr_imm_state.h"
#include "views/vr_trace.h"
#include "vulkan/vk_nv2a_raw.h"

enum {
    ML_VK_IMM_CAMERA_LINES_PER_FRAME = 3,
};

struct ml_vk_imm_log {
    uint64_t camera_frame;   // the frame whose camera lines are counted
    uint32_t camera_lines;   // printed in that frame
    uint32_t lens_frames, lens_fresh;  // fresh pictures, and those with a lens, since the last lens line
    uint64_t lens_logged_ns;           // monotonic time of the last lens line
};

// ---- Draws ---------------------------------------------------------------------------------------

// After the world test of a draw into a 4:3 surface, whether or not the view
// is on (level 2): the camera line of a fixed-function draw, the height line
// of a vertex-program draw.
void ml_vk_imm_log_view_lines(ml_vk_imm_log *log, const ml_vk_imm_state *state, const nv2a_draw_batch *batch);

// A draw placed into the HUD layer (level 1): the big-HUD line when it covers
// more than 20 % of the surface or has no extent. Answers 1 when printed.
int ml_vk_imm_log_hud(const ml_vk_imm_state *state, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch);

// A draw re-issued into the eyes with its view record: for a world draw
// (level 1) one line per texture showing an eye image (view flag bits 8 to
// 12, stage 4 being the batch's stage-0 texture) while the trace's run-wide
// cap allows; for a flat draw (level 3, frames divisible by 30) the block's
// or program's line and the flat line, then (level 2, frames divisible by
// 30, flag bits 0 to 4) the eyes-sampled line. Answers the lines printed.
int ml_vk_imm_log_eye_draw(ml_vk_imm_trace *trace, const ml_vk_imm_state *state, const nv2a_surface_desc *surface,
                           const nv2a_draw_batch *batch, const ml_vk_immersive_view *view);

// ---- Flips ---------------------------------------------------------------------------------------

// What one flip decided, for its lines.
struct ml_vk_imm_flip_facts {
    uint32_t presented;          // the presented guest address
    const ml_vk_imm_scene *scene;  // scene and presented record of this frame
    const ml_vk_imm_choice *choice;
    const ml_vk_immersive_frame *frame;  // the frame record handed on
};

// Before the frame counter moves on (level 1): the switch line when the mode
// differs from the previous flip's; in shown frames the HUD counts and the
// projection change lines.
void ml_vk_imm_log_flip(ml_vk_imm_trace *trace, const ml_vk_imm_state *state, const ml_vk_imm_flip_facts *facts);

// A fresh picture (level 1): counts it and whether it has the lens; once at
// least a second has passed since the last lens line, prints the lens line
// and starts counting again. Answers 1 when printed.
int ml_vk_imm_log_lens(ml_vk_imm_log *log, const ml_vk_imm_state *state, uint32_t lens_address,
                       const ml_vk_immersive_frame *frame, uint64_t lens_not_copied, uint64_t now_ns);

// After the frame counter moved on and before the per-frame counters are
// reset (level 1): at frame counters divisible by 120 the summary and a line
// per tracked surface. Answers 1 when printed.
int ml_vk_imm_log_summary(const ml_vk_imm_state *state, uint32_t presented, uint32_t total_world);
