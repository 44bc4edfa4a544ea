/*
 * Prints the executor's counters to stderr in five groups, in the fixed order that
 * nv2a_report_state sets. Each helper fetches the state it needs through getters, so no data
 * passes between them except the clear count handed to surface_lines. Lines about rare events
 * appear only when their counters are non-zero, and two environment switches add or lengthen the
 * texture-word and unhandled-method lists. The pixel group can also write the current surface to a
 * bitmap before it prints.
 */
#include "nv2a/nv2a_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_texture.h"

namespace {

// Cap on the unhandled-method lines; setting RECOMP_PB_UNHANDLED_ALL lifts it.
enum : uint32_t { UNHANDLED_SHOWN = 10 };

// Reinterprets the bits of a register word as a float, without converting the value: 0x3F800000
// gives 1.0. The memcpy avoids the undefined behaviour of a pointer cast.
float as_f32(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}

void surface_lines(uint32_t clears)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const nv2a_exec_totals t = nv2a_pb_exec_totals();
    const nv2a_draw_stats *d = nv2a_draw_stats_get();
    fprintf(stderr,
            "[GPU] surface 0x%08X pitch %u clip %ux%u+%u+%u clears %u | %u unhandled methods (%d distinct), %llu words "
            "as register runs\n",
            g->color_offset, g->color_pitch, g->clip_w, g->clip_h, g->clip_x, g->clip_y, clears, t.unhandled_words,
            (int)t.unhandled_distinct, (unsigned long long)t.reg_run_words);
    fprintf(stderr, "[GPU] draws %u (%u with coordinates), %u indices; x %.1f..%.1f  y %.1f..%.1f\n", g->draw_count,
            d->positioned_draws, (uint32_t)d->total_indices, (double)g->x_min, (double)g->x_max, (double)g->y_min,
            (double)g->y_max);
    // Batches and clears that never reached the back end get a line only when there were some, so
    // a normal run stays quiet here.
    const nv2a_backend_left_out lo = backend_left_out();
    if (lo.batches || lo.clears)
        fprintf(stderr,
                "[GPU] left out of the back end: %u batches, %u clears (a surface of neither 2 nor 4 bytes per pixel, "
                "or an empty clip)\n",
                lo.batches, lo.clears);
}

void pixel_lines(void)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    // With flip dumps on, the surface is already being written elsewhere, so the report adds no
    // dump of its own.
    if (!dump_flips_on())
        dump_surface_bmp();
    raster_stats r;
    raster_stats_get(&r);
    fprintf(stderr, "[GPU] brightest pixel written 0x%08X\n", r.brightest);
    // A draw latch offset of zero is printed as address 0 and is not passed to nv2a_resolve_addr.
    fprintf(stderr, "[GPU] %llu pixels written; draw surface 0x%08X -> 0x%08X, clear surface 0x%08X -> 0x%08X\n",
            (unsigned long long)r.pixels_written, g->draw_latch.color_offset,
            g->draw_latch.color_offset ? nv2a_resolve_addr(g->draw_latch.color_offset) : 0u, g->color_offset,
            g->color_addr);
}

void raw_lines(void)
{
    const nv2a_raw_stats *s = raw_stats();
    // The declines are summed first because a run in which every batch was declined has zero raw
    // batches, yet still needs its reasons printed. Only when all five figures are zero does the
    // function print nothing.
    uint32_t declined = 0;
    for (uint32_t n : s->declines)
        declined += n;
    if (!(s->ffp_batches || s->vp_batches || s->ffp_cpu || s->vp_cpu || declined))
        return;
    fprintf(stderr,
            "[GPU] raw draws: fixed-function %u batches, %u triangles, %u vertices (%u on the CPU); vertex-program %u "
            "batches, %u triangles, %u vertices (%u on the CPU, %u in screen space); extent %u requests, %u vertices\n",
            s->ffp_batches, s->ffp_triangles, s->ffp_vertices, s->ffp_cpu, s->vp_batches, s->vp_triangles,
            s->vp_vertices, s->vp_cpu, s->vp_screen, s->extent_requests, s->extent_vertices);
    fprintf(stderr, "[GPU]   raw declined:");
    for (int i = 0; i < RAW_DECLINE_COUNT; ++i)
        fprintf(stderr, "%s %s %u", i ? "," : "", k_raw_decline[i], s->declines[i]);
    fputc('\n', stderr);
    // A run whose checked draws all lacked a capture has no check batches, so the missing-capture
    // count alone is enough to print this line.
    if (s->check_batches || s->check_no_capture)
        fprintf(stderr,
                "[GPU]   raw checks: %u batches, %u vertices; %u batches with %u vertices differing; %u dropped by the "
                "CPU, %u vertices at the eye plane, %u without a capture; largest differences: position %g (at %g), "
                "colour %g (at %g), texture %g (at %g)\n",
                s->check_batches, s->check_vertices, s->check_diff_batches, s->check_diff_vertices, s->check_dropped,
                s->check_eye_plane, s->check_no_capture, (double)s->max_pos_diff, (double)s->max_pos_at,
                (double)s->max_col_diff, (double)s->max_col_at, (double)s->max_tex_diff, (double)s->max_tex_at);
}

void draw_path_lines(void)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const nv2a_draw_stats *d = nv2a_draw_stats_get();
    raster_stats r;
    raster_stats_get(&r);
    fprintf(stderr, "[GPU] rasterised %u triangles; %u batches skipped as not screen-space, %u triangles fully "
                    "off-surface\n",
            g->tri_count, d->ss_skipped, r.triangles_off_surface);
    fprintf(stderr, "[GPU] vertex programs: %u batches, %u vertices; %u triangles dropped behind the eye\n",
            d->vsh_batches, (uint32_t)d->vsh_vertices, d->xf_behind_eye);
    if (d->ffp_batches)
        fprintf(stderr, "[GPU] fixed-function transform: %u batches\n", d->ffp_batches);
    raw_lines();
    fprintf(stderr,
            "[GPU]   CPU-transformed triangles: %u zero-area/NaN (no pixels; dropped), %u to the back end; software "
            "rasteriser: %u off-surface, %u drawn; pixels %llu written, %llu depth-failed; x %.0f..%.0f y %.0f..%.0f "
            "z %g..%g\n",
            d->xf_zero_area, d->xf_to_backend, d->xf_off_surface, d->xf_rasterised, (unsigned long long)r.drawn,
            (unsigned long long)r.depth_failed, (double)d->x_min, (double)d->x_max, (double)d->y_min,
            (double)d->y_max, (double)d->z_min, (double)d->z_max);
    // Each pair packs the source factor in the upper 16 bits and the destination factor in the
    // lower 16: 0x03020303 prints as 302/303.
    fprintf(stderr, "[GPU]   blend pairs (src/dst):");
    for (uint32_t i = 0; i < d->blend_pair_count; ++i)
        fprintf(stderr, " %X/%X", d->blend_pairs[i] >> 16, d->blend_pairs[i] & 0xFFFF);
    fputc('\n', stderr);
    fprintf(stderr, "[GPU]   program attribute formats (slot:type/size):");
    for (uint32_t i = 0; i < d->format_count; ++i) {
        // A packed format keeps the type in bits 0 to 3, the size in bits 4 to 7 and the slot from
        // bit 8 up, so 0x942 prints as v9:2/4.
        const uint32_t f = d->formats[i];
        fprintf(stderr, " v%u:%u/%u", f >> 8, f & 0xF, (f >> 4) & 0xF);
    }
    fputc('\n', stderr);
    fprintf(stderr, "[GPU] batches: %u textured, %u with no texcoords, %u with texcoords but no usable stage\n",
            d->ss_textured, d->ss_no_texcoord, d->ss_stage_invalid);
    nv2a_texture_report();
}

void tex_state_lines(void)
{
    if (!getenv("RECOMP_TEX_STATE"))
        return;
    // Bit i of seen marks word i as written, and words never written are skipped. Words are 4
    // bytes apart in method space, so bit 2 prints as 0x1B08.
    uint32_t seen = 0;
    const uint32_t *w = nv2a_pb_exec_tex0_words(&seen);
    for (uint32_t i = 0; i < 16; ++i)
        if (seen & 1u << i)
            fprintf(stderr, "  [TEX] 0x%04X = 0x%08X\n", 0x1B00 + 4 * i, w[i]);
}

void unhandled_lines(void)
{
    uint32_t count = 0;
    const nv2a_unhandled_entry *e = nv2a_pb_exec_unhandled_sorted(&count);
    // The whole list is printed when the switch is set or when it is shorter than the cap;
    // otherwise only its first ten entries are, in the order the executor returns them.
    const uint32_t shown = getenv("RECOMP_PB_UNHANDLED_ALL") || count < UNHANDLED_SHOWN ? count : UNHANDLED_SHOWN;
    for (uint32_t i = 0; i < shown; ++i)
        fprintf(stderr, "  [GPU]   0x%04X x%-8u last=0x%08X (%.4f)\n", e[i].method, e[i].count, e[i].last,
                (double)as_f32(e[i].last));
}

} // namespace

void nv2a_report_state(uint32_t clears)
{
    surface_lines(clears);
    pixel_lines();
    draw_path_lines();
    tex_state_lines();
    unhandled_lines();
}
