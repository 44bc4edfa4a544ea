// The back end's guest surfaces: every guest colour surface that is drawn
// into or cleared gets an ml_vk_surface record (vk_backend.h) with a render
// target of its own, at most ML_VK_SURFACES at once. A lookup finds the
// record at the description's colour address, lets a smaller description use
// a larger record (MARLUNE_VULKAN_SURFACE_GROW), rebuilds a record in place
// when its geometry changed, retires every record whose bytes the new surface
// overlaps, and, when all records are taken, retires the least recently used
// one.
//
// Two colour regimes. Resident (the configuration's resident colour, 32-bit
// surfaces only): the target holds the current colour, and guest memory is
// brought up to date (published) only when something needs it: a flip or a
// full completion, a texture that samples the surface, a surface that
// overlaps it, a resize, a retirement, the back end's destruction. Guest CPU
// writes into the surface are detected through a write-watch lease (without
// one, by comparing the guest bytes with the last ones seen) and merged into
// the target, word by word, before its next use; a full clear skips that
// import and counts the bytes avoided. Non-resident (16-bit surfaces, or
// resident colour off): before a draw or clear the back end loads the guest
// colour into the record's staging buffer and imports it into the target; the
// draw or clear reads the target's colour back into the staging buffer, and
// `store` writes it to guest memory. Depth
// takes the strict path: `import_depth` converts the guest depth buffer into
// the target before a draw or clear that uses depth, and `store` converts the
// target's depth back into guest memory after one that wrote it.
//
// Guest data never ends the process: a surface outside the guest window, of
// an unsupported layout or too large for the device is left out (the lookup
// answers null), and a depth buffer that cannot be converted or whose bytes
// alias a colour surface is left out of the draw; each is counted in the back
// end and reported with rate-limited lines. Failures of the renderer itself
// are fatal through ml_vk_backend_fatal.
//
// Everything here reaches the back end through ml_vk_backend_active() and
// runs on the one thread that calls the back end.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_backend.h"

struct ml_vk_texture_lease;

// Finds, grows, resizes or makes the record of a surface; null when the
// surface is left out (guest data the renderer cannot hold).
ml_vk_surface *surface(const nv2a_surface_desc *desc, const nv2a_render_state *state);
// Why a surface is left out whatever the records hold (a layout the renderer
// cannot hold, outside guest memory, too large for the device), or null.
// Pure: surface() asks it first, the raw-draw check asks it on any thread.
const char *ml_vk_surface_refusal(const ml_vk_backend *backend, const nv2a_surface_desc *desc,
                                  const nv2a_render_state *state);
// The part of the surface its layout can hold: desc itself when it fits or
// cannot be repaired, else *out (a copy clipped to the swizzled size, or to
// the pitch and to the rows before a depth buffer that starts inside it).
const nv2a_surface_desc *narrow_surface(const nv2a_surface_desc *desc, const nv2a_render_state *state,
                                        nv2a_surface_desc *out);
// The same without its lines (the first narrowings of each kind are
// reported), for the raw-draw check on any thread.
const nv2a_surface_desc *narrow_surface_quietly(const nv2a_surface_desc *desc, const nv2a_render_state *state,
                                                nv2a_surface_desc *out);
// The description lies inside the record and may use it (only with
// MARLUNE_VULKAN_SURFACE_GROW a nonzero number, read once).
int grows_into(const ml_vk_surface *record, const nv2a_surface_desc *desc, const nv2a_render_state *state);
// The target of the surface at that colour address, or null.
ml_vk_target *guest_target_of(ml_vk_backend *backend, uint32_t va);
// Chooses and applies the colour encoding (0 CPU conversion, 1 GPU linear,
// 2 GPU swizzled); non-resident records always take 0.
void color_encoding(ml_vk_surface *record, int swizzled);
// Guest colour into a colour_bytes buffer and back, in the record's encoding;
// 0 or the converter's error.
int load_surface_color(ml_vk_surface *record, uint8_t *dst);
int store_surface_color(ml_vk_surface *record, const uint8_t *src);
// The guest colour loaded into the staging buffer and imported into the
// target (before a draw or a partial clear); failures are fatal.
void import_guest_color(ml_vk_surface *record);
// The common tail of a draw or clear: a nonzero result is fatal with `what`;
// a resident record becomes dirty when colour was written, a non-resident
// one's staging buffer goes to guest memory; with depth_written the target's
// depth goes to the guest depth buffer.
int store(ml_vk_surface *record, int result, const char *what, int colour_written, int depth_written);
// Writes a resident record's colour to guest memory inside an own-write
// bracket (already_read: a split read filled the staging buffer); the
// published colour becomes the baseline and the record is clean.
void publish_color(ml_vk_surface *record, int already_read);
// Detects guest CPU edits of a resident surface before its target is used and
// merges them into the target (clear_follows: a full clear follows, so the
// import is skipped and counted). Non-resident records need none: their
// colour is imported before each use.
void observe_guest_color_before_clear(ml_vk_surface *record, int clear_follows);
// Guest edits observed and dirty resident colour published: what a record
// needs before its target goes away.
void ml_vk_surface_settle(ml_vk_surface *record);
// Brings the surface's depth buffer into its target (nothing without one).
void import_depth(ml_vk_surface *record, int clear_follows);
// The texture resolver: with GPU render-texture sampling, a texture that is
// exactly a resident surface's colour is a snapshot of its target from the
// texture cache (kept per colour sequence, refreshed after new draws); when
// the cache declines, a dirty surface is published first. Any other texture
// comes from the texture cache. 0 leased, 1 not handled (the caller decodes
// from guest memory, as without a cache), or a negative result.
int resolve_sample(ml_vk_backend *backend, const nv2a_texture_desc *texture, ml_vk_texture_lease *out);
// The texture is exactly the record's colour (a linear or swizzled A8R8G8B8
// or X8R8G8B8 texture of the record's address, size, pitch and span).
int texture_is_surface(const ml_vk_surface *record, const nv2a_texture_desc *texture);
// The CPU texture decoder: the configuration's callback (1 decoded, 0 not).
int decode_cpu_texture(const nv2a_texture_desc *texture, uint32_t *argb);

// Destroys a record's target and buffers and zeroes it (back end destroy).
void ml_vk_surface_release(ml_vk_backend *backend, ml_vk_surface *record);
// For tests: read MARLUNE_VULKAN_SURFACE_GROW again at the next use.
void ml_vk_surface_grow_reset(void);
