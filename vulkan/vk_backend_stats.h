// The back end's measurements of its own work and the reports made of them,
// on standard error, only when a profiling switch asks (all off by default):
// - frame profile: at every flip after the first the interval since the
//   previous flip joins a list; at 120 intervals one line gives the rate, the
//   mean, the 95th and 99th percentiles, the longest interval and the counts
//   above 20 and 33.3 ms, and the list starts again;
// - frame costs: per flip, the wall and thread CPU time of draws, clears,
//   the flip's completion, the texture cache's frame advance, completions and
//   raw-draw preparation, with the frame's share of the targets' own timing
//   totals (live targets plus those already destroyed), and a line of the
//   frame's submissions;
// - profile: at flip 1 and every 60th flip the running totals (write watch,
//   raw draws, live targets' batch counters, reads, texture cache), and at
//   every 60th flip the CPU work's totals.
//
// With every switch off a measuring point costs one flag test; clocks are
// read only when a switch asks. All counters are written on the back end's
// thread only (one back end at a time, one call at a time).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ml_vk_backend;

enum { ML_VK_INTERVALS = 120 };

// The frame-interval list of the frame profile.
struct ml_vk_frame_intervals {
    uint64_t last_us; // the previous flip's time (0: none yet)
    uint32_t count;
    uint64_t us[ML_VK_INTERVALS];
};

// The interval line of 120 intervals in microseconds (sorted in place) ending
// at flip `flips`; answers the length written (snprintf's answer).
int ml_vk_interval_line(uint64_t *intervals, uint64_t flips, char *text, size_t size);
// Adds one interval; at 120 prints the line to out and empties the list.
void ml_vk_interval_add(ml_vk_frame_intervals *list, uint64_t flips, uint64_t interval_us, FILE *out);

// What a timed point measures.
enum ml_vk_cost_kind : uint32_t {
    ML_VK_COST_DRAW = 0,
    ML_VK_COST_CLEAR,
    ML_VK_COST_FLIP,       // the flip's completion
    ML_VK_COST_CACHE_TRIM, // the texture cache's frame advance
    ML_VK_COST_COMPLETION, // each flush, with a call count
    ML_VK_COST_PREPARE,    // raw-draw preparation
    ML_VK_COST_EYE,        // draws and clears of the immersive view only
    ML_VK_COSTS,
};

// A timed point's start: wall microseconds and thread CPU nanoseconds, both 0
// unless frame costs are on.
struct ml_vk_cost_clock {
    uint64_t us, cpu_ns;
};
ml_vk_cost_clock ml_vk_cost_begin(const ml_vk_backend *backend);
void ml_vk_cost_end(const ml_vk_backend *backend, ml_vk_cost_kind kind, ml_vk_cost_clock start);

// The phases of a draw that reaches the guest target.
enum ml_vk_draw_phase : uint32_t {
    ML_VK_DRAW_SURFACE = 0, // the surface lookup
    ML_VK_DRAW_COHERENCE,   // guest CPU edits observed, guest colour imported, sampled surfaces published
    ML_VK_DRAW_IMPORTS,     // the guest depth imported
    ML_VK_DRAW_RASTER,      // the draw itself
    ML_VK_DRAW_STORE,       // the write-back
    ML_VK_DRAW_PHASES,
};
// A draw's phase clock in wall microseconds: 0 (and no clock read) unless
// frame costs or profiling are on.
uint64_t ml_vk_draw_clock(const ml_vk_backend *backend);
// Ends the phase that began at *clock (adding it to the frame's and the
// report window's split) and begins the next one there.
void ml_vk_draw_phase_end(const ml_vk_backend *backend, ml_vk_draw_phase phase, uint64_t *clock);
// One draw done (color_disabled: it could not change colour). With profiling,
// once a second of report window has passed: "[Vulkan backend]" with the
// window's batches and split and "[Vulkan publication overlap]", then a new window.
void ml_vk_draw_done(const ml_vk_backend *backend, int color_disabled);
// The "[Vulkan backend]" line of a window's split (microseconds by phase).
void ml_vk_draw_window_line(const uint64_t *us, uint64_t batches, uint64_t color_disabled, char *text, size_t size);
// A full completion (with profiling counted in the report window) that found
// dirty_depth resident depth buffers not yet published, same_target_color of
// them on targets whose colour is dirty too.
void ml_vk_flush_counted(const ml_vk_backend *backend, uint32_t dirty_depth, uint32_t same_target_color);

// Counters the draw paths add to (cumulative).
struct ml_vk_backend_counters {
    uint64_t raw_compact_batches, raw_snapshot_bytes, raw_expanded_bytes;
    uint64_t raw_fixed_batches, raw_program_batches, raw_program_vertices, raw_declined_batches;
    uint64_t cpu_geometry_batches, cpu_geometry_vertices;
    uint64_t clear_imports_avoided, clear_import_bytes_avoided;
    uint64_t early_color_reads;
    // Draws that could change colour (or depth and stencil) and changed none.
    uint64_t unchanged_color_draws, unchanged_depth_draws;
    uint64_t depth_roundtrips[8]; // by depth function, NEVER .. ALWAYS
};
ml_vk_backend_counters *ml_vk_backend_counters_of(void);

// The flip's reports, after the flip count has grown (backend->flips).
void ml_vk_stats_flip(ml_vk_backend *backend);
// Forgets every measurement (a back end made or destroyed; tests).
void ml_vk_stats_reset(void);
