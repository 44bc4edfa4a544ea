// The stereo (immersive) renderer's GPU side: it watches the draws the back
// end executes for the guest and draws them again into its own targets, a
// side-by-side eye target per tracked 4:3 guest surface (left eye in the left
// half), one HUD target for 2D overlay draws and one lens target for the
// rifle scope's lens surface; at each flip it chooses what to show and hands
// the targets with the 408-byte frame record to presentation.
//
// The decisions (tracked surfaces, classification of draws, held clears,
// scene choice, presentation modes, eye-target sizes, render scale) are the
// pure modules' (vr_imm_state, vr_imm_draw, vr_imm_flip); this module makes
// and feeds the targets in the order those decisions give.
//
// Eye targets are (2 x eye width, eye height) divided by the surface's
// divisor, D24S8 depth (D32S8 where D24S8 is not supported); the HUD target
// has the presented surface's size and is cleared to transparent black by the
// first HUD draw of each frame; clears mirrored into eye targets keep only the
// alpha byte of the colour (black clears). A draw into the eyes that samples
// another tracked surface's eye image reads that image itself (lent to the
// drawing target) or a cache snapshot of it.
//
// At each fresh picture the shot probe (vr_shot) copies the depth of the
// scene's eye target along the gun ray or the lens's aim line; the newest
// finished probe's distance is the frame's shot distance. While the probe is
// ready, depth-only clears of the scene wait for its next draw, and an eye
// target being replaced first waits for the probes reading it.
//
// Results: 0, -1 out of memory, -3 bad argument, -8 a draw the decoded path
// cannot express (the back end counts it), or the target's error. Everything
// runs on the back end's thread; nothing here locks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "views/vr_imm_flip.h"
#include "views/vr_imm_state.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_texture_lease.h"

struct ml_vk_immersive;

int ml_vk_immersive_create(const ml_vk_immersive_config *config, ml_vk_immersive **out);
void ml_vk_immersive_destroy(ml_vk_immersive *renderer);
int ml_vk_immersive_on(const ml_vk_immersive *renderer);

int ml_vk_immersive_draw(ml_vk_immersive *renderer, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                         ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *resolver_data);
int ml_vk_immersive_clear(ml_vk_immersive *renderer, const nv2a_surface_desc *surface,
                          const nv2a_render_state *state, uint32_t flags, uint32_t color, uint32_t depth_stencil);
int ml_vk_immersive_guest_draw(ml_vk_immersive *renderer, ml_vk_target *guest_target, const nv2a_surface_desc *surface,
                               const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                               ml_vk_texture_resolver resolver, void *resolver_data, uint8_t *dst, size_t length,
                               int *result);
int ml_vk_immersive_flip(ml_vk_immersive *renderer, uint32_t presented, const zel_vr_view *view,
                         ml_vk_immersive_frame *out, ml_vk_target **eye_out, ml_vk_target **hud_out,
                         ml_vk_target **lens_out);

// For tests and diagnostics: the plain state, the HUD target and the number
// of HUD clears so far.
const ml_vk_imm_state *ml_vk_immersive_state(const ml_vk_immersive *renderer);
ml_vk_target *ml_vk_immersive_hud(const ml_vk_immersive *renderer);
uint64_t ml_vk_immersive_hud_clears(const ml_vk_immersive *renderer);

// MARLUNE_VULKAN_IMMERSIVE_LEND as read at the first texture resolve: on
// unless it reads as integer 0. For tests, the reset.
int ml_vk_immersive_lend(void);
void ml_vk_immersive_lend_reset(void);
