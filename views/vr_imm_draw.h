// How the stereo renderer places each guest draw and clear, decided on plain
// records: a draw into a 4:3 surface is a world draw (re-drawn once per eye
// with the game's projection), a flat layer of the eye picture, a HUD layer
// draw, or skipped; the per-surface counters the flip reads are kept on the
// way. A depth clear of the scene may be held back for the shot probe and is
// applied before the next draw that tests or writes depth or stencil.
//
// The GPU work (eye, HUD and lens targets, the re-issue itself) is the
// caller's: these functions answer what to do and fill the view record that
// goes with the re-issued draw. Runs on the back end's thread.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "views/vr_imm_state.h"
#include "vulkan/vk_nv2a_raw.h"

// The view record handed with every re-issued draw is the renderer's
// ml_vk_immersive_view (kind, flags, projection, eye matrices, render scale).
enum {
    ML_VK_IMM_VIEW_GUEST = 0,
    ML_VK_IMM_VIEW_WORLD = 1,
    ML_VK_IMM_VIEW_FLAT = 2,
    ML_VK_IMM_VIEW_COPY = 3,
};

// View flags: bit i (0..3) stage i samples an eye image, bit 4 the batch's
// stage-0 texture does (flat and guest draws); shifted by 8 for world draws;
// bit 16 on every world draw while the world flag is configured.
enum : uint32_t {
    ML_VK_IMM_FLAG_BATCH_TEXTURE = 1u << 4,
    ML_VK_IMM_FLAG_WORLD_SHIFT = 8,
    ML_VK_IMM_FLAG_WORLD = 1u << 16,
};

// Where a draw goes.
enum {
    ML_VK_IMM_NONE = 0,   // not re-issued, not counted as skipped (answer 0)
    ML_VK_IMM_SKIP = 1,   // counted as skipped (answer 0)
    ML_VK_IMM_WORLD = 2,  // into the eye target, kind 1
    ML_VK_IMM_FLAT = 3,   // into the eye target, kind 2
    ML_VK_IMM_HUD = 4,    // into the HUD target
};

// The fixed-function projection derivation (in surface pixels): 0 derived.
typedef int (*ml_vk_imm_derive_fn)(void *context, const nv2a_draw_batch *batch, ml_vk_imm_projection *out);

// 1 for a nonzero 4:3 surface.
int ml_vk_immersive_is_4_3(const nv2a_surface_desc *surface);

// The world test of a raw draw into a surface: 1 with the projection to draw
// it with, else 0. A fixed-function draw derives its projection (cached while
// the block and the surface scale floats stay the same); one that does not
// derive is 2D when its clip w does not depend on x, y or z, else it takes
// the surface's remembered projection or the scene's. A vertex-program draw
// with w0 exactly 1, NaN or in (0, extent bound] is 2D; else it takes the
// remembered, the scene's or the configured default projection (scaled to the
// surface and remembered). A derived or default projection is remembered in
// the surface's record; a world draw adds 1 to the surface's world counter.
int ml_vk_immersive_world_test(ml_vk_imm_state *state, const nv2a_surface_desc *surface,
                               const nv2a_draw_batch *batch, ml_vk_imm_derive_fn derive, void *context,
                               ml_vk_imm_projection *out);

// The 2D road of a draw that is not a world draw: full-screen (90 % both ways
// of the surface, or without an extent a texture that shows an eye image)
// goes flat, after marking the eye image it composites onto a recently
// presented surface; others on a recently presented or freshly composited
// surface are HUD candidates (skipped when a texture lies at a tracked
// surface's address), the rest flat.
int ml_vk_immersive_classify_2d(ml_vk_imm_state *state, const nv2a_surface_desc *surface,
                                const nv2a_draw_batch *batch);

// The decision for a draw, after the lens copy: ML_VK_IMM_NONE for a surface
// that is not 4:3, a batch with an occlusion-report counter, the view off or
// a missing batch; ML_VK_IMM_SKIP without a prepared record or a tracked
// record, or for a skipped HUD candidate; else where it goes, with the view
// record (world and flat) and the tracked record. Counts world, flat, HUD and
// skipped batches and the surface counters; leaves the world test's answer in
// the state's draw_world (-1 when the draw was not tested). `has_prepared`: the back end
// prepared the raw draw for the GPU.
int ml_vk_immersive_route(ml_vk_imm_state *state, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                          int has_prepared, ml_vk_imm_derive_fn derive, void *context, ml_vk_immersive_view *view,
                          ml_vk_immersive_surface **record);

// The eye-sampling flags of a guest draw (kind 0): bit 4 for the batch's
// stage-0 texture, bit i for stage i; 0 when no texture shows an eye image.
uint32_t ml_vk_immersive_guest_draw_flags(const ml_vk_imm_state *state, const nv2a_draw_batch *batch);

// The render state of a HUD draw: depth test, depth write and stencil test off.
void ml_vk_immersive_hud_state(const nv2a_render_state *in, nv2a_render_state *out);

// Lens copies: a lens scale in (1, 4] copies; the lens target's size rounds
// width and height x scale half away from zero.
int ml_vk_immersive_lens_copies(float lens_scale);
void ml_vk_immersive_lens_size(uint32_t width, uint32_t height, float lens_scale, uint32_t *out_width,
                               uint32_t *out_height);

// ---- Held clears -------------------------------------------------------------------------------

enum : uint32_t {
    ML_VK_CLEAR_DEPTH = 0x01,
    ML_VK_CLEAR_STENCIL = 0x02,
    ML_VK_CLEAR_COLOR = 0xF0,
};

// 1 when the surface holds a clear that must be applied before a draw with
// this render state: its depth test with a function other than ALWAYS, its
// depth writes or its stencil test are on.
int ml_vk_immersive_draw_needs_held(const ml_vk_immersive_surface *record, const nv2a_render_state *state);

// A clear of a tracked surface's eye target, planned after the eye target
// exists: 1 is added to its generation and eye work; a held clear is dropped,
// and applied first when it holds aspects the new clear does not cover.
struct ml_vk_imm_clear_plan {
    uint32_t held_flags;          // nonzero: clear these first (colour 0)
    uint32_t held_depth_stencil;
    uint32_t hold;                // 1: the clear is held now, nothing else to do
    uint32_t color;               // of the clear (alpha only with black clears)
};
// `probe_ready`: the shot probe is set up; `hold_on`: the hold setting.
// The clear is held when it is a depth clear without colour (flags & 0xF1
// == 1), the surface had world draws this frame and its divisor is 1.
void ml_vk_immersive_clear_plan(const ml_vk_imm_state *state, ml_vk_immersive_surface *record, uint32_t flags,
                                uint32_t color, uint32_t depth_stencil, int probe_ready, int hold_on,
                                ml_vk_imm_clear_plan *plan);
// MARLUNE_VULKAN_SHOT_HOLD as read at the first call: on unless it reads as integer 0.
int ml_vk_immersive_shot_hold(void);
// MARLUNE_VULKAN_IMMERSIVE_SCREEN_TEX as read at the first call: on unless it reads as integer 0.
int ml_vk_immersive_screen_tex(void);
// For tests: the read-once switches unread again.
void ml_vk_immersive_switches_reset(void);
