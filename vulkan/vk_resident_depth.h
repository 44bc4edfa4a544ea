// Resident depth: up to four guest Z24S8 depth buffers kept in the depth
// images of the render targets that draw with them, instead of being loaded
// into the target before every draw and written back after it.
//
// Each entry mirrors one guest depth buffer (zeta offset, size, pitch and
// surface format word) bound to one target, and keeps the two copies
// coherent in both directions:
// - publishing (GPU to guest): the depth is read back and written into guest
//   memory inside a write-watch bracket, at flushes, before an overlapping
//   texture is sampled, before a colour surface takes an overlapping range,
//   when an entry switches to another depth buffer or is evicted, and at
//   release;
// - merging (guest to GPU): the guest's own CPU writes are found by a write
//   lease and a shadow copy of the guest bytes and merged texel by texel, the
//   depth bits and the stencil byte apart: a guest write wins for the part of
//   a texel it changed, the GPU's newer value everywhere else.
//
// The storage between the two is either packed (guest words, converted on
// the GPU, in Morton order when the surface is swizzled at exactly the
// format's power-of-two size and the GPU layout is on, so the CPU only
// copies) or unpacked (float depth and stencil bytes). A depth buffer that
// moves to another target is moved by a queued GPU copy; with reuse clean on,
// a target's clean depth is parked at a switch and taken back without an
// import while the guest bytes are unchanged. The bound spans stay within
// 16 MiB (unless one buffer alone is larger); the least recently bound entry
// is evicted when all four are taken.
//
// Results: 0, -1 out of host memory, -3 bad argument or state, -8 a colour
// range that a bound depth buffer uses, -11 an unknown layout; the errors of
// the target and write-watch operations pass up unchanged. No locks: one
// thread (the back end's) uses a pool; guest CPU writes race freely and are
// caught at the next merge.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_color_io.h"
#include "vulkan/vk_target.h"

enum { ML_VK_RESIDENT_ENTRIES = 4, ML_VK_RESIDENT_COUNTERS = 20 };
enum : uint64_t { ML_VK_RESIDENT_BUDGET = 16ull << 20 };

// The counters of an entry (and of ml_vk_depth_resident_stats), in order.
enum {
    ML_VK_RESIDENT_IMPORTS = 0,
    ML_VK_RESIDENT_WRITEBACKS,
    ML_VK_RESIDENT_CPU_MERGES,
    ML_VK_RESIDENT_BINDS,
    ML_VK_RESIDENT_GPU_COPIES,
    ML_VK_RESIDENT_CLEAR_SKIPS,
    ML_VK_RESIDENT_CLEAN_REUSES,
    ML_VK_RESIDENT_RELAYOUTS,
    // Switches by kind: + 1 when the old and new ranges overlap, + 2 for another target.
    ML_VK_RESIDENT_SWITCHES,
    ML_VK_RESIDENT_DIRTY_SWITCHES = ML_VK_RESIDENT_SWITCHES + 4,
    ML_VK_RESIDENT_LAYOUT_PIXELS = ML_VK_RESIDENT_DIRTY_SWITCHES + 4,
    ML_VK_RESIDENT_FLOAT_PIXELS,
    ML_VK_RESIDENT_QUEUED_READBACKS,
    ML_VK_RESIDENT_SWAPPED_BYTES,
};
static_assert(ML_VK_RESIDENT_SWAPPED_BYTES + 1 == ML_VK_RESIDENT_COUNTERS, "resident counters");

struct ml_vk_depth_parked {
    ml_vk_target *target;
    nv2a_surface_desc surface;
    nv2a_render_state state;
    uint8_t *bytes; // the guest depth bytes at parking time
    uint64_t size;
};

struct ml_vk_depth_resident_entry {
    uint8_t *base;   // guest address 0
    uint64_t length; // of the guest window
    ml_vk_target *target;
    ml_guest_write_watch *watch;
    ml_guest_write_range *lease;
    nv2a_surface_desc surface;
    nv2a_render_state state;
    ml_vk_guest_layout layout;
    float *depth;
    uint8_t *stencil;
    uint32_t *packed;
    uint8_t *shadow;  // the guest bytes as last seen or written
    uint8_t *scratch; // a fresh copy of the guest bytes while merging
    uint32_t dirty;   // the GPU copy is newer than guest memory
    uint32_t gpu_copies, packed_storage, gpu_layout, gpu_layout_in_force, keep_relayout, reuse_clean;
    uint32_t park_slot;
    uint64_t parked_bytes;
    ml_vk_depth_parked parked[4];
    uint64_t counters[ML_VK_RESIDENT_COUNTERS];
};

struct ml_vk_depth_resident {
    ml_vk_depth_resident_entry *entries[ML_VK_RESIDENT_ENTRIES];
    uint32_t current;
    int32_t multiple;
    uint64_t clock;
    uint64_t stamps[ML_VK_RESIDENT_ENTRIES];
};

// One item of ml_vk_depth_resident_flush_many: the target's colour is read
// into color in the same pass as its depth.
struct ml_vk_depth_flush_item {
    ml_vk_target *target;
    uint8_t *color;
    uint64_t color_length;
};

// The pool and entry 0 over the guest window (GPU copies and packed storage
// on). -3 without out, base or length; -1 out of memory.
int ml_vk_depth_resident_create(uint8_t *base, uint64_t length, ml_vk_depth_resident **out);
// Frees everything without publishing; null does nothing.
void ml_vk_depth_resident_destroy(ml_vk_depth_resident *pool);
// Publishes (when dirty) and unbinds entries 0 to 3; the first error stops it.
int ml_vk_depth_resident_release(ml_vk_depth_resident *pool);

// Binds the surface's depth buffer (the surface's width and height, the
// render state's zeta offset, pitch and format word) to the target, which
// has the surface's size; the guest depth is imported when the target does
// not hold it already. The clear variant imports nothing (a clear follows).
int ml_vk_depth_resident_bind(ml_vk_depth_resident *pool, ml_vk_target *target, const nv2a_surface_desc *surface,
                              const nv2a_render_state *state);
int ml_vk_depth_resident_bind_clear(ml_vk_depth_resident *pool, ml_vk_target *target,
                                    const nv2a_surface_desc *surface, const nv2a_render_state *state);
// The GPU wrote depth: the current entry, which must be the target's (-3), is dirty.
int ml_vk_depth_resident_dirty(ml_vk_depth_resident *pool, ml_vk_target *target);
// The dirty flag of the entry bound to the target (0 when none).
int ml_vk_depth_resident_target_dirty(const ml_vk_depth_resident *pool, const ml_vk_target *target);
// The current entry's target when it is dirty, else null.
ml_vk_target *ml_vk_depth_resident_dirty_target(const ml_vk_depth_resident *pool);

// Publishes every bound dirty entry, one after the other.
int ml_vk_depth_resident_flush(ml_vk_depth_resident *pool);
// The same with every read-back submitted before the first wait; a listed
// target's colour is read in its pass. -3, with nothing done, for a missing
// list, an item without a colour destination, naming a target that is not
// bound dirty, or repeating a target.
int ml_vk_depth_resident_flush_many(ml_vk_depth_resident *pool, const ml_vk_depth_flush_item *items, uint64_t count);
// Publishes the target's (or the current) entry, which must be dirty, reading
// the colour in the same pass; the second also publishes the other dirty entries.
int ml_vk_depth_resident_flush_target_color(ml_vk_depth_resident *pool, ml_vk_target *target, uint8_t *color,
                                            uint64_t color_length);
int ml_vk_depth_resident_flush_color(ml_vk_depth_resident *pool, uint8_t *color, uint64_t color_length);
// Publishes every dirty entry whose range overlaps the texture's texels or
// palette (all of them when the texture's span cannot be computed).
int ml_vk_depth_resident_sample(ml_vk_depth_resident *pool, const nv2a_texture_desc *texture);
// Colour guards. prepare: a colour surface is about to take the range, so
// the current entry and (with multiple entries) every other bound entry that
// overlaps it is published and released; -3 without a pool. check: -8 when
// any bound entry's range overlaps the colour range.
int ml_vk_depth_resident_prepare_color(ml_vk_depth_resident *pool, uint32_t color_addr, uint64_t color_bytes);
int ml_vk_depth_resident_check_color(const ml_vk_depth_resident *pool, uint32_t color_addr, uint64_t color_bytes);
// The counters of every entry added up into out.
void ml_vk_depth_resident_stats(const ml_vk_depth_resident *pool, uint64_t out[ML_VK_RESIDENT_COUNTERS]);

// Options (a null pool is ignored).
void ml_vk_depth_resident_write_watch(ml_vk_depth_resident *pool, ml_guest_write_watch *watch);
void ml_vk_depth_resident_gpu_layout(ml_vk_depth_resident *pool, int on);
// -3 and no change while any entry is bound or holds arrays.
int ml_vk_depth_resident_packed(ml_vk_depth_resident *pool, int on);
void ml_vk_depth_resident_gpu_copies(ml_vk_depth_resident *pool, int on);
void ml_vk_depth_resident_reuse_clean(ml_vk_depth_resident *pool, int on);
void ml_vk_depth_resident_multiple(ml_vk_depth_resident *pool, int on);
void ml_vk_depth_resident_keep_relayout(ml_vk_depth_resident *pool, int on);

// 0 when the surface's depth buffer can be resident: a nonzero zeta offset,
// Z24S8, a valid layout inside the window of `length` bytes; else -3 or -11.
int ml_vk_depth_resident_fits(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint64_t length);
// [a, a + n) and [b, b + m) overlap (an empty range overlaps nothing).
int ml_vk_ranges_overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m);
