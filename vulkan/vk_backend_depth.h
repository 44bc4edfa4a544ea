// The back end's resident depth: the pool made with the back end from the
// configuration's depth switches, and the few calls through which the guest
// surfaces, the draws and the flushes keep a Z24S8 depth buffer in the depth
// image of the target that draws with it (vk_resident_depth.h) instead of
// converting it in and out around every draw. Without the resident-depth
// switch every call does nothing and the surfaces take the strict path.
//
// Every failure of the renderer here is fatal through ml_vk_backend_fatal
// with the text of the call site; guest depth that cannot be held is left to
// the strict path's own checks.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_resident_depth.h"

// Makes the pool and sets its options (0, or the error; nothing is left made).
int ml_vk_backend_depth_create(ml_vk_backend *backend);
// Publishes every entry (fatal "resident depth teardown") and frees the pool.
void ml_vk_backend_depth_destroy(ml_vk_backend *backend);
// With resident depth: the periodic report lines of the unchanged attachments
// (the given draw counts), the copies avoided, the residency counters, the
// CPU conversions and the switches, on standard error.
void ml_vk_backend_depth_report(const ml_vk_backend *backend, uint64_t unchanged_color_draws,
                                uint64_t unchanged_depth_draws);
// 1 when the back end keeps depth resident.
int ml_vk_backend_depth_active(const ml_vk_backend *backend);
// Publishes every dirty entry, all read-backs started before the first wait;
// each listed target's colour is read in the same pass as its depth (fatal
// "resident depth completion").
void ml_vk_backend_depth_flush(ml_vk_backend *backend, const ml_vk_depth_flush_item *items, uint64_t count);
// 1 when the depth resident in the target is newer than guest memory.
int ml_vk_backend_depth_target_dirty(const ml_vk_backend *backend, const ml_vk_target *target);
// 1 when a resident depth buffer uses any of these colour bytes.
int ml_vk_backend_depth_over_color(const ml_vk_backend *backend, uint32_t color_addr, uint64_t color_bytes);
// Publishes and lets go of every entry (fatal with `what`): before a target
// goes away or a surface leaves the resident path.
void ml_vk_backend_depth_release(ml_vk_backend *backend, const char *what);
// The target of a new surface: D24 for a Z24S8 depth buffer with resident
// depth on (a device without D24, or MARLUNE_VULKAN_NO_D24_TARGETS set to a
// non-zero number for tests, falls back), else D32, with input-attachment
// depth when the same-subpass input draw quantises depth. The target's
// result (0 or the error of target creation).
int ml_vk_backend_depth_target(const ml_vk_backend *backend, const nv2a_surface_desc *surface,
                               const nv2a_render_state *state, ml_vk_target **out);
// After a new target's first clear: a target for the same-subpass input draw
// makes its render passes with the depth as input attachment (fatal "input
// attachment target setup").
void ml_vk_backend_depth_target_ready(ml_vk_backend *backend, ml_vk_target *target);
// A colour surface is about to use these bytes: resident depth there is
// published and let go (fatal "resident depth/color alias").
void ml_vk_backend_depth_prepare_color(ml_vk_backend *backend, uint32_t color_addr, uint64_t color_bytes);
// Dirty resident depth that the texture may read is published (fatal "sampled resident depth").
void ml_vk_backend_depth_sample(ml_vk_backend *backend, const nv2a_texture_desc *texture);
// Before a draw or clear that uses depth: with quantised depth on a D32
// target, sets the target's quantisation mode (fatal "D32 depth quantization
// setup"); then binds the surface's depth buffer to
// its target (fatal "resident depth bind") and answers 1; answers -1 for a
// Z24S8 depth buffer on a D24 (or quantised D32) target that guest memory cannot hold (to be
// left out), or 0 when the surface takes the strict path (after letting go
// of resident depth, fatal "resident depth strict transition").
int ml_vk_surface_depth_bind(ml_vk_surface *surface, int clear_follows);
// After a draw or clear that wrote depth: 1 when the surface's depth is
// resident (its entry is now dirty; fatal "resident depth ownership"), else 0.
int ml_vk_surface_depth_written(ml_vk_surface *surface);
