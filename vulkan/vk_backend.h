// The back end: the renderer's side of the GPU front end's back-end table.
// ml_vk_backend_create checks and copies the attach configuration,
// ml_vk_backend_attach fills the table and registers it with the front end,
// ml_vk_backend_destroy unregisters it (the front end then no longer calls
// it), publishes the colour only its targets hold and frees the back end with
// its surfaces' targets.
//
// The table's slots: a clear or a draw of CPU-transformed vertices goes to
// the guest surface's target (vk_surface.h: resident colour stays on the GPU,
// non-resident colour is imported first and written back after); a flush,
// with lazy completion (the default), only submits every target's open batch
// and publishes nothing, else it completes fully: dirty resident colour read
// back and published, every target waited for. A flip completes fully (with
// lazy flips, lazy completion and a host present-target hook it only
// submits), chooses the surface to show (the one
// the flip names; with MARLUNE_VULKAN_PRESENT_SCREEN set, a named surface
// smaller than the screen gives way to the largest one drawn since the last
// flip) and hands its colour from guest memory to the configuration's present
// callbacks (nothing for a surface never drawn).
//
// A raw draw (with GPU transforms on) is prepared for the vertex modules and
// drawn into the guest surface's target like any draw; the slot answers 1.
// It answers 0 (declined, counted; the front end then transforms the batch
// on the CPU and calls on_draw) when the preparation or the draw translation
// cannot express the draw, and always while a host raw-draw hook is set.
// With MARLUNE_VULKAN_PROFILE on, flip 1 and every 60th flip report the raw
// counters ("[Vulkan raw vertices]", "[Vulkan raw snapshots]").
//
// With the configuration's texture cache switch on, the back end owns a
// texture cache (vk_texture_cache.h) made from the attach configuration: a
// draw's texture that is not a guest surface is served by the cache, each
// flip advances the cache's frame (and, with MARLUNE_VULKAN_PROFILE on,
// reports its counters at flip 1 and every 60th flip), and a surface's
// target is forgotten by the cache before it is destroyed.
//
// One back end is attached at a time (ml_vk_backend_active). The front end
// calls it one call at a time; it takes no lock of its own.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_records.h"

enum { ML_VK_SURFACES = 32 };

struct ml_guest_write_range;
struct ml_vk_texture_cache;

// A guest colour surface and its render target (vk_surface.h). It begins
// with the surface description, so it may be passed wherever one is expected.
struct ml_vk_surface {
    nv2a_surface_desc desc;
    // The colour layout from the surface format word.
    uint32_t layout_pitch, layout_bytes_per_pixel;
    uint32_t morton_mask, morton_shift, longer_x, swizzled;
    uint64_t span;
    nv2a_render_state state; // of the last lookup
    ml_vk_target *target;
    // Host buffers: colour staging (the target's colour in the surface's
    // encoding), observation baseline, scratch (colour_bytes each), guest
    // snapshot (span bytes), float depth and stencil (a value per pixel).
    uint8_t *staging, *baseline, *scratch, *snapshot;
    float *depth;
    uint8_t *stencil;
    ml_guest_write_range *lease;
    uint64_t snapshot_length;
    uint32_t baseline_valid, resident, encoding, fallback_logged, dirty;
    uint32_t native_d24, quantized_d24, layout_change_pending;
    uint32_t depth_left_out; // this draw's depth buffer was left out (not converted back either)
    uint32_t stale;          // a depth buffer took its bytes: retired at the next lookup of another surface
    uint64_t color_bytes;
    uint64_t color_sequence;
    uint64_t last_use; // the back end's lookup count at the last find
};

struct ml_vk_backend_switches {
    uint32_t frame_costs, profile, frame_profile;
};

// Raw draws so far: those drawn with a compact vertex snapshot, the snapshot
// and expanded-layout bytes they would take, fixed-function and
// vertex-program batches (with the program draws' vertices), and batches
// declined (the front end then transforms them on the CPU).
struct ml_vk_raw_stats {
    uint64_t compact_batches, snapshot_bytes, expanded_bytes;
    uint64_t fixed_batches, program_batches, program_vertices, cpu_declined;
};

struct ml_vk_backend {
    // Raw-draw scratch, grown and reused from draw to draw.
    ml_vk_raw_scratch raw_scratch;
    // The prepared raw draw, made at the first raw draw and reused.
    ml_vk_raw_prepared *raw_prepared;
    // cpu_declined is added to atomically: the raw-draw check counts its
    // declines on the front end's thread while a queued draw may be replayed.
    ml_vk_raw_stats raw;
    ml_vk_attach_config config; // copied whole at creation
    VkPipelineCache pipeline_cache;
    uint32_t owns_pipeline_cache; // made by the back end (never the configuration's)
    ml_vk_backend_switches switches;
    ml_vk_texture_cache *texture_cache; // or null when switched off
    void *resident_depth;
    void *immersive;
    void *wide;
    uint32_t wide_active;
    // The wide 16:9 view's object (the views' table) and whether the frame
    // being drawn is mirrored into it.
    void *wide_view;
    uint32_t wide_view_on;
    ml_vk_surface surfaces[ML_VK_SURFACES];
    uint32_t surface_count;
    uint32_t screen_va;
    uint64_t screen_area;
    uint64_t flips;
    // Surface lookups so far (the age of the records) and the colour
    // sequence counter (grows at each colour write and CPU-edit import).
    uint64_t surface_lookups;
    uint64_t color_sequence;
    // Guest data left out: surfaces outside the window or of an unsupported
    // layout, depth buffers that cannot be converted or alias a colour
    // surface; and records retired to make room for a new surface.
    uint64_t surfaces_left_out, depth_left_out, surfaces_evicted, surfaces_retired;
    uint64_t strict_depth_pixels;
    // Resident colour: full clears that skipped a guest import (count, bytes),
    // snapshot copies avoided by publishing (bytes), publications of colour to
    // guest memory, imports of guest CPU edits, and flushes answered by
    // submitting only (lazy completion).
    uint64_t clear_imports_avoided, clear_import_bytes_avoided, snapshot_bytes_avoided;
    uint64_t color_publications, cpu_edit_imports, lazy_completions;
    // CPU conversions (profiling): colour pixels and texture pixels with their microseconds.
    uint64_t cpu_color_pixels, cpu_color_us, texture_pixels, texture_us;
    // Calls that reached the back end before drawing is built (clears, draws, flips).
    uint64_t calls_ignored;
    // Running totals of the statistics of targets already destroyed.
    uint64_t destroyed_resource_stats[ML_VK_RESOURCE_STATS];
    uint64_t destroyed_timing[16];
};

// 0 with *out set; -3 for a null out or an inconsistent configuration (out is
// then null); -1 when the object cannot be allocated.
int ml_vk_backend_create(const ml_vk_attach_config *config, ml_vk_backend **out);
// 0, or -3 for null or while a back end is attached.
int ml_vk_backend_attach(ml_vk_backend *backend);
// Detaches (when attached) and frees; null is allowed.
void ml_vk_backend_destroy(ml_vk_backend *backend);
// The target of the surface whose colour address is va, or null.
ml_vk_target *ml_vk_backend_target(ml_vk_backend *backend, uint32_t va);
// The table filled by attach.
nv2a_backend *ml_vk_backend_callbacks(void);
// For tests: forgets MARLUNE_VULKAN_PRESENT_SCREEN's reading, the surface
// taken as the screen and the flip's log counts.
void ml_vk_backend_flip_reset(void);
// The attached back end, or null (acquire load).
ml_vk_backend *ml_vk_backend_active(void);

// What the back end does with a raw draw, asked before it is drawn (any
// thread; it reads only the configuration, the draw's records and the
// device's fixed limits): ML_VK_RAW_TAKEN when on_draw_raw will answer 1,
// a reason above 0 when it will answer 0, ML_VK_RAW_UNDECIDED when only the
// draw itself can tell (the display copy or stereo view are configured,
// whose state changes at flips, or a texture is larger than every device
// is bound to take).
enum {
    ML_VK_RAW_UNDECIDED = -1,
    ML_VK_RAW_TAKEN = 0,
    ML_VK_RAW_OFF = 1,         // GPU transforms off or a host hook set
    ML_VK_RAW_NO_STATE = 2,    // no render state or no raw draw
    ML_VK_RAW_PREPARATION = 3, // the preparation cannot express it
    ML_VK_RAW_TRANSLATION = 4, // the draw translation refuses its state or textures
    ML_VK_RAW_REASONS = 5,
};
int ml_vk_backend_raw_declines(const ml_vk_backend *backend, const nv2a_surface_desc *surface,
                               const nv2a_draw_batch *batch);

// The back end's fatal path: the configuration's fatal callback (when a back
// end is attached) with the code and the step's name, then abort.
[[noreturn]] void ml_vk_backend_fatal(int code, const char *what);
// The calling thread's CPU time in nanoseconds; 0 when the clock fails.
uint64_t thread_cpu_ns(void);
// Ascending order of two u64 values (for qsort of frame intervals).
int compare_us(const void *a, const void *b);
// Adds a target's statistics to the back end's totals before it is destroyed.
void add_target_costs(ml_vk_backend *backend, const ml_vk_target *target);
// The diagnostic dump of a draw that the translation refused (standard error).
void describe_rejected(const char *what, uint32_t surface, uint32_t width, uint32_t height, const nv2a_draw_batch *batch);
// The common handling of an immersive draw's result: 0 nothing, -8 counted and
// reported (the first 8 dumped, then every 300th as a count), else fatal.
void immersive_result(int result, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch);
