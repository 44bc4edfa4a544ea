/*
 * Gathers timings and counts for the Vulkan back end and prints them to standard error. Draw,
 * clear and flush code adds to one static state through cost clocks, phase clocks and a shared
 * counter block; the flip then reports and clears the per-frame part. Three spans run side by
 * side: a frame, a draw window of at least a second, and a block of frame intervals. Resource and
 * timing figures are cumulative, so the frame report subtracts the totals it kept last time. Wall
 * time is in microseconds and thread CPU time in nanoseconds, so each needs its own conversion to
 * milliseconds.
 */
#include "vulkan/vk_backend_stats.h"
#include "vulkan/vk_backend_depth.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture_cache.h"

namespace {

// The timing block's words after its first (GPU timing available).
enum {
    // Numbering starts at 1 because word 0 is the availability flag, and the order must match the
    // words that ml_vk_target_timing_stats writes.
    T_SYNC_SUBMITS = 1,
    T_SYNC_GPU_NS,
    T_SYNC_HOST_NS,
    T_BATCH_SUBMITS,
    T_BATCH_DRAWS,
    T_BATCH_GPU_NS,
    T_BATCH_RECORD_NS,
    T_MERGED_DRAWS,
    T_FINISH_NS,
    T_SUBMIT_NS,
    T_WAIT_NS,
    T_RETIRE_NS,
    T_UPLOAD_WAIT_NS,
    T_DEPTH_COPY_NS,
    T_DEPTH_COPY_CALLS,
    // One past the last word, so 16 here, counting the flag at word 0.
    T_WORDS,
};
// sum_targets reads T_WORDS words from a buffer of ML_VK_TIMING_STATS_BYTES. A word added past
// that size would read beyond the buffer, so the build stops instead.
static_assert(T_WORDS * 8 <= ML_VK_TIMING_STATS_BYTES, "timing words");

// Costs of the frame in progress, cleared at every flip. The two arrays use different units,
// microseconds of wall time and nanoseconds of CPU time.
struct frame_costs {
    uint64_t us[ML_VK_COSTS];
    uint64_t cpu_ns[ML_VK_COSTS];
    uint64_t completion_calls;
};

// Sums over live targets and those destroyed.
struct totals {
    uint64_t resource[ML_VK_RESOURCE_STATS];
    uint64_t timing[T_WORDS];
    // A flag, not a sum: 1 when at least one live target reports GPU timing.
    int gpu_timing;
};

// The per-second draw report's window.
struct draw_window {
    uint64_t opened_us; // 0: not open yet
    uint64_t batches, color_disabled, flushes, dirty_depth, same_target_dirty_color;
    uint64_t us[ML_VK_DRAW_PHASES];
};

struct stats_state {
    frame_costs frame;
    uint64_t draw_us[ML_VK_DRAW_PHASES]; // the frame's split of draw time
    draw_window window;
    ml_vk_frame_intervals intervals;
    // Zero until the first report, whose differences therefore cover everything counted so far and
    // not one frame.
    totals previous; // at the previous frame-cost report
    uint64_t previous_uploads;
    // Cumulative: a flip leaves these alone and ml_vk_stats_reset clears them.
    ml_vk_backend_counters counters;
};
// One instance for the process, not one per back end, so the figures carry over to the next back
// end unless ml_vk_stats_reset runs in between.
stats_state s_stats;

// Monotonic time, so setting the system clock cannot bend an interval. 2 s and 5,000,000 ns give
// 2,005,000 us.
uint64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000u;
}

// Reads the environment at each call, so it can differ from the profile switch held in the back
// end.
int profile_now(void)
{
    const char *v = getenv("MARLUNE_VULKAN_PROFILE");
    return v && atoi(v) != 0;
}

// Live targets added to the totals of destroyed ones.
void sum_targets(const ml_vk_backend *b, totals *t)
{
    memset(t, 0, sizeof *t);
    // Starting from the destroyed targets' totals keeps the sums from falling when a target goes
    // away, which would make the unsigned differences in frame_cost_report wrap.
    memcpy(t->resource, b->destroyed_resource_stats, sizeof t->resource);
    for (int i = 1; i < T_WORDS; i++)
        t->timing[i] = b->destroyed_timing[i];
    // The count is also capped at the array size, so a larger surface_count cannot run past the
    // end of surfaces.
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++) {
        const ml_vk_target *target = b->surfaces[i].target;
        if (!target)
            continue;
        uint64_t resource[ML_VK_RESOURCE_STATS];
        // Sized for the whole block the target may fill, though only the first T_WORDS words are
        // used.
        uint64_t timing[ML_VK_TIMING_STATS_BYTES / 8];
        ml_vk_target_resource_stats(target, resource);
        ml_vk_target_timing_stats(target, timing);
        for (int k = 0; k < ML_VK_RESOURCE_STATS; k++)
            t->resource[k] += resource[k];
        for (int k = 1; k < T_WORDS; k++)
            t->timing[k] += timing[k];
        // Only the low 32 bits of the first word hold the flag, so the upper half is cut off
        // before the test.
        if ((uint32_t)timing[0])
            t->gpu_timing = 1;
    }
}

// Live targets only.
void sum_live(const ml_vk_backend *b, uint64_t *resource)
{
    memset(resource, 0, sizeof(uint64_t) * ML_VK_RESOURCE_STATS);
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++) {
        if (!b->surfaces[i].target)
            continue;
        uint64_t r[ML_VK_RESOURCE_STATS];
        ml_vk_target_resource_stats(b->surfaces[i].target, r);
        for (int k = 0; k < ML_VK_RESOURCE_STATS; k++)
            resource[k] += r[k];
    }
}

double ms_of_us(uint64_t us) { return (double)us / 1000.0; }
double ms_of_ns(uint64_t ns) { return (double)ns / 1000000.0; }

// Prints what the frame just ended cost, and must run before the flip clears s_stats.frame and
// draw_us. Costs and phases are already per frame; timing words, pipeline time and texture uploads
// become so by subtracting the previous report's totals.
void frame_cost_report(ml_vk_backend *b, uint64_t interval_us)
{
    totals now;
    sum_targets(b, &now);
    ml_vk_texture_cache_counters cache;
    memset(&cache, 0, sizeof cache);
    // Without a texture cache the counters stay at the zeros set above.
    if (b->texture_cache)
        ml_vk_texture_cache_stats(b->texture_cache, &cache);
    const frame_costs &f = s_stats.frame;
    const totals &p = s_stats.previous;
    uint64_t spent = 0;
    for (uint64_t us : f.us)
        spent += us;
    // Time no cost kind accounts for: an interval of 16600 us with 12000 us spent leaves 4.6 ms.
    // Both sides become doubles first, so costs that add up to more than the interval give a
    // negative figure and not a huge unsigned one.
    const double other = (double)interval_us - (double)spent;
    auto diff = [&](int word) { return now.timing[word] - p.timing[word]; };
    const uint64_t pipeline_ns =
        now.resource[ML_VK_STAT_PIPELINE_NS_TOTAL] - p.resource[ML_VK_STAT_PIPELINE_NS_TOTAL];
    // Printed as thread_cpu_timing, so a reader can tell missing CPU times from times that are
    // really zero.
    const int cpu_clock = thread_cpu_ns() != 0;
    fprintf(stderr,
            "[Vulkan frame costs] frame=%llu interval_ms=%.3f draw_ms=%.3f clear_ms=%.3f flip_flush_ms=%.3f "
            "cache_trim_ms=%.3f completion_ms=%.3f prepare_ms=%.3f other_ms=%.3f pipeline_ms=%.3f "
            "batch_wait_ms=%.3f batch_gpu_ms=%.3f depth_upload_wait_ms=%.3f gpu_timing=%d surface_ms=%.3f "
            "coherence_ms=%.3f imports_ms=%.3f raster_ms=%.3f store_ms=%.3f texture_uploads=%llu "
            "draw_cpu_ms=%.3f clear_cpu_ms=%.3f flip_cpu_ms=%.3f cache_trim_cpu_ms=%.3f completion_cpu_ms=%.3f "
            "prepare_cpu_ms=%.3f completion_calls=%llu thread_cpu_timing=%d eye_ms=%.3f eye_cpu_ms=%.3f\n",
            (unsigned long long)b->flips, ms_of_us(interval_us), ms_of_us(f.us[ML_VK_COST_DRAW]),
            ms_of_us(f.us[ML_VK_COST_CLEAR]), ms_of_us(f.us[ML_VK_COST_FLIP]), ms_of_us(f.us[ML_VK_COST_CACHE_TRIM]),
            ms_of_us(f.us[ML_VK_COST_COMPLETION]), ms_of_us(f.us[ML_VK_COST_PREPARE]), other / 1000.0,
            ms_of_ns(pipeline_ns), ms_of_ns(diff(T_WAIT_NS)), ms_of_ns(diff(T_BATCH_GPU_NS)),
            ms_of_ns(diff(T_UPLOAD_WAIT_NS)), now.gpu_timing, ms_of_us(s_stats.draw_us[ML_VK_DRAW_SURFACE]),
            ms_of_us(s_stats.draw_us[ML_VK_DRAW_COHERENCE]), ms_of_us(s_stats.draw_us[ML_VK_DRAW_IMPORTS]),
            ms_of_us(s_stats.draw_us[ML_VK_DRAW_RASTER]), ms_of_us(s_stats.draw_us[ML_VK_DRAW_STORE]),
            (unsigned long long)(cache.uploads - s_stats.previous_uploads), ms_of_ns(f.cpu_ns[ML_VK_COST_DRAW]),
            ms_of_ns(f.cpu_ns[ML_VK_COST_CLEAR]), ms_of_ns(f.cpu_ns[ML_VK_COST_FLIP]),
            ms_of_ns(f.cpu_ns[ML_VK_COST_CACHE_TRIM]), ms_of_ns(f.cpu_ns[ML_VK_COST_COMPLETION]),
            ms_of_ns(f.cpu_ns[ML_VK_COST_PREPARE]), (unsigned long long)f.completion_calls, cpu_clock,
            ms_of_us(f.us[ML_VK_COST_EYE]), ms_of_ns(f.cpu_ns[ML_VK_COST_EYE]));
    fprintf(stderr,
            "[Vulkan frame submissions] frame=%llu batch_submit_ms=%.3f batch_record_ms=%.3f batch_retire_ms=%.3f "
            "batch_submissions=%llu batch_draws=%llu sync_render_submissions=%llu sync_render_gpu_ms=%.3f "
            "sync_render_host_ms=%.3f depth_copy_ms=%.3f depth_copy_calls=%llu\n",
            (unsigned long long)b->flips, ms_of_ns(diff(T_SUBMIT_NS)), ms_of_ns(diff(T_BATCH_RECORD_NS)),
            ms_of_ns(diff(T_RETIRE_NS)), (unsigned long long)diff(T_BATCH_SUBMITS),
            (unsigned long long)diff(T_BATCH_DRAWS), (unsigned long long)diff(T_SYNC_SUBMITS),
            ms_of_ns(diff(T_SYNC_GPU_NS)), ms_of_ns(diff(T_SYNC_HOST_NS)), ms_of_ns(diff(T_DEPTH_COPY_NS)),
            (unsigned long long)diff(T_DEPTH_COPY_CALLS));
    // Replaced only after both lines are printed, as diff reads the old totals through p.
    s_stats.previous = now;
    s_stats.previous_uploads = cache.uploads;
}

// The caller checks that there is a texture cache; this function does not. The counters are
// printed as they stand, with no subtraction, and 1048576 turns bytes into MiB.
void texture_cache_report(const ml_vk_backend *b)
{
    ml_vk_texture_cache_counters t;
    ml_vk_texture_cache_stats(b->texture_cache, &t);
    fprintf(stderr,
            "[Vulkan texture cache] hits=%llu uploads=%llu evictions=%llu live=%.1fMiB entries=%u/%u GPU "
            "copies/hits/reuses=%llu/%llu/%llu\n",
            (unsigned long long)t.hits, (unsigned long long)t.uploads, (unsigned long long)t.evictions,
            (double)t.bytes_in_use / 1048576.0, t.entries_in_use, t.capacity, (unsigned long long)t.target_snapshots,
            (unsigned long long)t.target_snapshot_hits, (unsigned long long)t.reuses);
    fprintf(stderr, "[Vulkan texture lookup] hint_hits=%llu scanned_entries=%llu\n", (unsigned long long)t.hint_hits,
            (unsigned long long)t.bucket_probes);
    fprintf(stderr,
            "[Vulkan texture comparisons] checks=%llu logical_bytes=%llu changed=%llu tracked=%llu reused=%llu GPU "
            "decoded=%llu CPU decoded pixels=%llu\n",
            (unsigned long long)t.comparisons, (unsigned long long)t.bytes_compared,
            (unsigned long long)t.comparison_changes, (unsigned long long)t.watch_skips, (unsigned long long)t.reuses,
            (unsigned long long)t.gpu_uploads, (unsigned long long)t.cpu_texels);
}

typedef unsigned long long ull;

void periodic_report(const ml_vk_backend *b)
{
    const ml_vk_backend_counters &c = s_stats.counters;
    if (b->config.write_watch) {
        ml_guest_write_stats w;
        ml_guest_write_watch_stats(b->config.write_watch, &w);
        fprintf(stderr, "[Vulkan write tracking] ranges=%llu checks=%llu unchanged=%llu faults=%llu protection calls=%llu\n",
                (ull)w.leases_created, (ull)w.range_checks, (ull)w.checks_unchanged, (ull)w.faults,
                (ull)w.protection_calls);
        fprintf(stderr, "[Vulkan write-watch single pass] checks=%llu pages=%llu\n", (ull)w.single_pass_checks,
                (ull)w.single_pass_pages);
    }
    // Each figure adds the shared counter block to the back end's own raw counts. cpu_declined is
    // loaded atomically since it may change during the read; relaxed order is enough because no
    // other data depends on it.
    fprintf(stderr,
            "[Vulkan raw vertices] GPU fixed batches=%llu program batches=%llu program vertices=%llu CPU declined "
            "batches=%llu\n",
            (ull)(c.raw_fixed_batches + b->raw.fixed_batches), (ull)(c.raw_program_batches + b->raw.program_batches),
            (ull)(c.raw_program_vertices + b->raw.program_vertices),
            (ull)(c.raw_declined_batches + __atomic_load_n(&b->raw.cpu_declined, __ATOMIC_RELAXED)));
    fprintf(stderr, "[Vulkan raw snapshots] compact_batches=%llu snapshot_bytes=%llu expanded_bytes=%llu\n",
            (ull)(c.raw_compact_batches + b->raw.compact_batches), (ull)(c.raw_snapshot_bytes + b->raw.snapshot_bytes),
            (ull)(c.raw_expanded_bytes + b->raw.expanded_bytes));
    uint64_t r[ML_VK_RESOURCE_STATS];
    sum_live(b, r);
    fprintf(stderr,
            "[Vulkan command batches] live targets: draws=%llu submissions=%llu combined_depth_reads=%llu "
            "combined_color_reads=%llu queued_depth_uploads=%llu queued_color_reads=%llu\n",
            (ull)r[ML_VK_STAT_DRAWS], (ull)r[ML_VK_STAT_BATCH_SUBMITS], (ull)r[ML_VK_STAT_DEPTH_READS_COMBINED],
            (ull)r[ML_VK_STAT_COLOR_READS_COMBINED], (ull)r[ML_VK_STAT_DEPTH_UPLOADS_QUEUED],
            (ull)r[ML_VK_STAT_SPLIT_READS]);
    fprintf(stderr, "[Vulkan queued depth copies] live targets: copies=%llu\n", (ull)r[ML_VK_STAT_DEPTH_COPIES_QUEUED]);
    fprintf(stderr, "[Vulkan read-only color] live targets: barriers_avoided=%llu\n", (ull)r[ML_VK_STAT_SAVED_BARRIERS]);
    fprintf(stderr, "[Vulkan combined new snapshots] live targets: copies=%llu\n", (ull)r[ML_VK_STAT_SNAPSHOT_COPIES]);
    fprintf(stderr, "[Vulkan pipeline lookup] live targets: consecutive_hits=%llu scanned_entries=%llu\n",
            (ull)r[ML_VK_STAT_REPEAT_HITS], (ull)r[ML_VK_STAT_ENTRIES_SCANNED]);
    fprintf(stderr, "[Vulkan clear imports avoided] count=%llu bytes=%llu\n", (ull)(c.clear_imports_avoided + b->clear_imports_avoided),
            (ull)(c.clear_import_bytes_avoided + b->clear_import_bytes_avoided));
    fprintf(stderr, "[Vulkan direct paired reads] total=%llu\n", (ull)r[ML_VK_STAT_DIRECT_PAIRED_READS]);
    fprintf(stderr, "[Vulkan direct color reads] total=%llu\n", (ull)r[ML_VK_STAT_DIRECT_COLOR_READS]);
    fprintf(stderr, "[Vulkan direct depth reads] total=%llu\n", (ull)r[ML_VK_STAT_DIRECT_DEPTH_READS]);
    fprintf(stderr, "[Vulkan completion overlap] early_color_reads=%llu\n", (ull)c.early_color_reads);
    fprintf(stderr, "[Vulkan staging maintenance] live targets: coherent_skips=%llu explicit_bytes=%llu\n",
            (ull)r[ML_VK_STAT_COHERENT_SKIPS], (ull)r[ML_VK_STAT_MAINTAINED_BYTES]);
    // The values follow in array order, so the index into depth_roundtrips must run in the order
    // of the names in this line.
    fprintf(stderr, "[Vulkan depth roundtrips] batched live targets NEVER/LESS/EQUAL/LEQUAL/GREATER/NOTEQUAL/GEQUAL/ALWAYS:");
    for (uint64_t n : c.depth_roundtrips)
        fprintf(stderr, " %llu", (ull)n);
    fprintf(stderr, "\n");
    // Prints nothing when the back end has no resident depth pool.
    ml_vk_backend_depth_report(b, c.unchanged_color_draws, c.unchanged_depth_draws);
}

// Work done on the CPU, all cumulative. The geometry counts come from the shared counters, the
// pixel counts and times from the back end itself.
void cpu_report(const ml_vk_backend *b)
{
    const ml_vk_backend_counters &c = s_stats.counters;
    fprintf(stderr, "[Vulkan CPU geometry] batches=%llu vertices=%llu (includes pretransformed input)\n",
            (ull)c.cpu_geometry_batches, (ull)c.cpu_geometry_vertices);
    fprintf(stderr, "[Vulkan CPU strict depth] pixels=%llu (cumulative)\n", (ull)b->strict_depth_pixels);
    fprintf(stderr, "[Vulkan CPU graphics] texture_pixels=%llu texture_ms=%.3f color_pixels=%llu color_ms=%.3f (cumulative)\n",
            (ull)b->texture_pixels, ms_of_us(b->texture_us), (ull)b->cpu_color_pixels, ms_of_us(b->cpu_color_us));
}

} // namespace

// Formats one full block of ML_VK_INTERVALS frame times. The constants below are written for 120
// of them and must change along with that number. Returns what snprintf returns, the full length
// of the line even if the text was cut.
int ml_vk_interval_line(uint64_t *iv, uint64_t flips, char *text, size_t size)
{
    // Sorts the caller's array in place, so the order in time is lost. The percentiles are then
    // plain lookups: index 113 is the 114th of 120 values (95%), 118 the 119th (99%) and 119 the
    // largest.
    qsort(iv, ML_VK_INTERVALS, sizeof *iv, compare_us);
    uint64_t sum = 0;
    uint32_t above_20 = 0, above_33 = 0;
    for (int i = 0; i < ML_VK_INTERVALS; i++) {
        sum += iv[i];
        // The comparison adds 0 or 1. An interval of exactly 20000 us does not count as above 20
        // ms.
        above_20 += iv[i] > 20000;
        above_33 += iv[i] > 33333;
    }
    // 120 frames times 1,000,000 us, divided by their sum: 120 intervals of 16667 us add up to
    // 2,000,040 and give 60.00 fps. A sum of zero reports 0 and avoids the division.
    const double fps = sum ? 120000000.0 / (double)sum : 0.0;
    return snprintf(text, size,
                    "[Vulkan frame intervals] flips %llu..%llu: %.2f fps mean %.2fms p95 %.2fms p99 %.2fms max %.2fms "
                    ">20ms=%u >33ms=%u (guest completions, not XR display)\n",
                    (ull)(flips - ML_VK_INTERVALS), (ull)flips, fps, (double)sum / 120000.0, ms_of_us(iv[113]),
                    ms_of_us(iv[118]), ms_of_us(iv[119]), above_20, above_33);
}

// Collects one interval per call and writes a line on the call that fills the block. Blocks do not
// overlap: the count returns to 0, which is also why the sort inside ml_vk_interval_line does no
// harm here.
void ml_vk_interval_add(ml_vk_frame_intervals *l, uint64_t flips, uint64_t interval_us, FILE *out)
{
    if (l->count < ML_VK_INTERVALS)
        l->us[l->count++] = interval_us;
    if (l->count < ML_VK_INTERVALS)
        return;
    char line[320];
    ml_vk_interval_line(l->us, flips, line, sizeof line);
    fputs(line, out);
    l->count = 0;
}

ml_vk_cost_clock ml_vk_cost_begin(const ml_vk_backend *b)
{
    // With the switch off no clock is read, so an unprofiled run pays only for the test.
    // ml_vk_cost_end tests the same switch and ignores the zeros.
    if (!b || !b->switches.frame_costs)
        return {0, 0};
    return {now_us(), thread_cpu_ns()};
}

// Adds the time since the matching ml_vk_cost_begin to the current frame. Several spans of one
// kind add up until the next flip clears them.
void ml_vk_cost_end(const ml_vk_backend *b, ml_vk_cost_kind kind, ml_vk_cost_clock start)
{
    if (!b || !b->switches.frame_costs || kind >= ML_VK_COSTS)
        return;
    s_stats.frame.us[kind] += now_us() - start.us;
    const uint64_t cpu = thread_cpu_ns();
    // A start of 0 means there was no CPU reading, and a clock that went backwards would wrap; in
    // both cases only the wall time is kept.
    if (cpu >= start.cpu_ns && start.cpu_ns)
        s_stats.frame.cpu_ns[kind] += cpu - start.cpu_ns;
    if (kind == ML_VK_COST_COMPLETION)
        s_stats.frame.completion_calls++;
}

// Callers add to the block directly. The pointer stays valid for the life of the process, and a
// reset zeroes the block in place.
ml_vk_backend_counters *ml_vk_backend_counters_of(void) { return &s_stats.counters; }

uint64_t ml_vk_draw_clock(const ml_vk_backend *b)
{
    // Returns 0 when neither report wants draw times, and ml_vk_draw_phase_end takes 0 as the sign
    // to do nothing.
    return b && (b->switches.frame_costs || b->switches.profile) ? now_us() : 0;
}

// Charges the time since *clock to the phase and moves *clock to now, so one variable passed
// through successive phases splits a draw without gaps. With *clock at 1000 and now at 1400, the
// phase gets 400 us and the next one starts from 1400.
void ml_vk_draw_phase_end(const ml_vk_backend *b, ml_vk_draw_phase phase, uint64_t *clock)
{
    if (!b || !clock || !*clock || phase >= ML_VK_DRAW_PHASES)
        return;
    const uint64_t now = now_us();
    const uint64_t spent = now > *clock ? now - *clock : 0;
    if (b->switches.frame_costs)
        s_stats.draw_us[phase] += spent;
    // Kept apart from draw_us because the two are cleared at different times: draw_us at each
    // flip, the window when its line is printed.
    if (b->switches.profile)
        s_stats.window.us[phase] += spent;
    *clock = now;
}

void ml_vk_draw_window_line(const uint64_t *us, uint64_t batches, uint64_t color_disabled, char *text, size_t size)
{
    snprintf(text, size,
             "[Vulkan backend] %llu batches: surface %.1fms CPU edits %.1fms imports %.1fms draw %.1fms writeback "
             "%.1fms (color disabled=%llu)\n",
             (ull)batches, ms_of_us(us[ML_VK_DRAW_SURFACE]), ms_of_us(us[ML_VK_DRAW_COHERENCE]),
             ms_of_us(us[ML_VK_DRAW_IMPORTS]), ms_of_us(us[ML_VK_DRAW_RASTER]), ms_of_us(us[ML_VK_DRAW_STORE]),
             (ull)color_disabled);
}

// Counts one finished batch and prints the window once it is a second old. The age is checked only
// here, so without draws a window stays open for longer than a second.
void ml_vk_draw_done(const ml_vk_backend *b, int color_disabled)
{
    if (!b || !b->switches.profile)
        return;
    draw_window &w = s_stats.window;
    w.batches++;
    w.color_disabled += color_disabled != 0;
    const uint64_t now = now_us();
    // The first batch opens the window and is already counted in it; there is no elapsed time to
    // report yet.
    if (!w.opened_us) {
        w.opened_us = now;
        return;
    }
    if (now - w.opened_us < 1000000)
        return;
    char line[256];
    ml_vk_draw_window_line(w.us, w.batches, w.color_disabled, line, sizeof line);
    fputs(line, stderr);
    fprintf(stderr, "[Vulkan publication overlap] flushes=%llu dirty_depth=%llu same_target_dirty_color=%llu\n",
            (ull)w.flushes, (ull)w.dirty_depth, (ull)w.same_target_dirty_color);
    // This also zeroes opened_us, so it is set again right after. Left at 0, the next batch would
    // only open a window, and the time up to it would go unmeasured.
    memset(&w, 0, sizeof w);
    w.opened_us = now;
}

// Adds one flush to the draw window; the sums are printed by ml_vk_draw_done, so they appear only
// once a later batch closes the window.
void ml_vk_flush_counted(const ml_vk_backend *b, uint32_t dirty_depth, uint32_t same_target_color)
{
    if (!b || !b->switches.profile)
        return;
    s_stats.window.flushes++;
    s_stats.window.dirty_depth += dirty_depth;
    s_stats.window.same_target_dirty_color += same_target_color;
}

// Runs once per flip. The reports must come before the clearing, since they read the frame's
// costs, and whatever is timed afterwards belongs to the next frame.
void ml_vk_stats_flip(ml_vk_backend *b)
{
    if (!b)
        return;
    if (b->switches.frame_profile) {
        const uint64_t now = now_us();
        // The first flip has no earlier one to measure from, so it only stores its time.
        if (s_stats.intervals.last_us) {
            const uint64_t interval = now - s_stats.intervals.last_us;
            if (b->switches.frame_costs)
                frame_cost_report(b, interval);
            ml_vk_interval_add(&s_stats.intervals, b->flips, interval, stderr);
        }
        s_stats.intervals.last_us = now;
    }
    // Cleared even with the reports off, so nothing left over shows up if the switches change.
    memset(&s_stats.frame, 0, sizeof s_stats.frame);
    memset(s_stats.draw_us, 0, sizeof s_stats.draw_us);
    // True at flips 1, 60, 120 and so on; the first gives an early report without waiting for a
    // full 60.
    const int periodic = b->flips == 1 || b->flips % 60 == 0;
    if (periodic && b->switches.profile)
        periodic_report(b);
    // The pointer test guards texture_cache_report, which hands the cache on unchecked.
    if (periodic && b->texture_cache && profile_now())
        texture_cache_report(b);
    // Leaves out flip 1, unlike the periodic reports above, since 1 % 60 is 1.
    if (b->flips % 60 == 0 && profile_now())
        cpu_report(b);
}

// Also zeroes last_us and opened_us, so the next flip and the next batch start new measurements
// and do not span the reset.
void ml_vk_stats_reset(void) { memset(&s_stats, 0, sizeof s_stats); }
