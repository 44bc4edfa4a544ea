// The stereo view's draw traces and rate-limited log lines (standard error).
//
// A trace window prints one "[imm trace]" line for every draw and flip while
// the trace-until frame is nonzero and not below the frame counter. Windows
// open on:
// - MARLUNE_VULKAN_IMMERSIVE_TRACE_TEX (hexadecimal, read at the first draw):
//   the first draw of that texture (stage 0's, else the first stage
//   texture), when no trace has run yet: until the frame + 2;
// - MARLUNE_VULKAN_IMMERSIVE_TRACE (decimal, read at the first flip): from that
//   frame on, a flip whose mode differs from the previous flip's and is not
//   the eyes mode: until the frame + 3, at most 40 times per run;
// - MARLUNE_VULKAN_IMMERSIVE_TRACE_AT (decimal, read at the first flip): the
//   flip whose frame + 1 equals the value: until the frame + 2.
// Log lines with run-wide caps: projection changes (the first 80 printed),
// frames without HUD (the first 40 described, a count every 600 frames) and
// draws of the 3D scene that sample an eye image (200 lines).
//
// One record per renderer, zero-filled then ml_vk_imm_trace_init; runs on the
// back end's thread. Nothing here changes what is drawn or shown.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"

enum {
    ML_VK_IMM_TRACE_SWITCHES = 40,
    ML_VK_IMM_NO_HUD_LINES = 40,
    ML_VK_IMM_PROJ_LINES = 80,
    ML_VK_IMM_EYES_SAMPLED_LINES = 200,
};

struct ml_vk_imm_trace {
    uint64_t until;            // trace-until frame; 0: never traced
    uint32_t switch_budget;    // windows the mode switches may still open
    int64_t tex;               // trace texture address; 1 unread, -1 unset
    int64_t from, at;          // -2 unread, -1 unset
    int32_t was;               // mode of the previous flip
    float pk[4];               // last logged projection: focal x, focal y, centre x, centre y
    uint32_t with_hud, without_hud, no_hud_lines;
    uint32_t proj_changes, proj_lines;
    uint32_t eyes_sampled_lines;
};

// Unread settings, the switch budget full, no trace yet.
void ml_vk_imm_trace_init(ml_vk_imm_trace *trace);
// 1 while a window is open at this frame.
int ml_vk_imm_trace_active(const ml_vk_imm_trace *trace, uint64_t frame);

// The texture window may open at a draw (also one that gets no line).
void ml_vk_imm_trace_texture(ml_vk_imm_trace *trace, uint64_t frame, const nv2a_draw_batch *batch);

// Before a draw's trace: the texture window may open. Then, while a window
// is open, one line for the draw: world is 1 or 0 from the world test, -1 for
// a surface that is not re-issued; has_target tells whether the back end has
// a target at the texture's address. Answers 1 when a line was printed.
int ml_vk_imm_trace_draw(ml_vk_imm_trace *trace, uint64_t frame, int on, const nv2a_surface_desc *surface,
                         const nv2a_draw_batch *batch, int world, int has_target);

// At each flip: the switch and frame windows, then (while open) the flip's
// line with the presented address and the mode's name; the mode becomes the
// previous one. Answers 1 when a line was printed.
int ml_vk_imm_trace_flip(ml_vk_imm_trace *trace, uint64_t frame, uint32_t presented, int mode);

// A shown frame's projection (focal x, focal y, centre x, centre y): a change
// of more than 0.005 x max(|old|, 1) in any value is counted, the first 80
// printed, and becomes the remembered one. Answers 1 for a change.
int ml_vk_imm_trace_projection(ml_vk_imm_trace *trace, uint64_t frame, const float projection[4], uint32_t scene,
                               uint32_t shown);

// A shown frame with or without HUD: counts it, prints the counts at frame
// counters divisible by 600, and answers 1 while frames without HUD are to be
// described (the first 40).
int ml_vk_imm_trace_hud_frame(ml_vk_imm_trace *trace, uint64_t frame, int with_hud);

// 1 while lines about 3D draws sampling an eye image may still be printed
// (200 per run); each 1 counts one line.
int ml_vk_imm_trace_eyes_sampled_due(ml_vk_imm_trace *trace);
