/*
 * Takes raw draws on the CPU: a draw record is checked, each vertex its indices name is
 * transformed once into a shared table, and the triangles are then clipped and rasterised from
 * that table. A return of 0 declines the draw, while 1 means it has been dealt with, even if
 * nothing was drawn. The vertex table, its done flags and the counters are static and unlocked, so
 * draws must come from one thread at a time. The table is allocated at the first well-formed draw
 * and reused by later ones.
 */
#include "support/raw_cpu_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/nv2a_vsh.h"
#include "platform/plat_proc.h"

namespace {

// Indices are 16 bits wide, so a rebased index cannot pass 65535 and tables of this size fit every
// accepted draw.
constexpr uint32_t VERTICES = 0x10000; // index_max - index_base + 1 at most

nv2a_xf_vertex *s_verts; // by rebased index
// Nonzero where s_verts holds a vertex of the current draw; other entries may be left over from
// earlier draws.
uint8_t *s_done;
raw_cpu_stats s_stats;
int s_report_added;

// Fixed function: a stream without data gives nothing, as an empty slot does.
int ffp_fetch(void *ctx, uint32_t slot, uint32_t index, float out[4])
{
    return raw_stream_fetch((const nv2a_raw_draw *)ctx, slot, index, 0, out);
}

// Transforms the vertex at the original, not rebased, index. Kind 2 goes through the
// fixed-function transform, which fetches what it needs through the callback; kind 1 has all
// sixteen inputs fetched first and then runs the program. Returns 0 when the vertex cannot be
// transformed.
int transform(const nv2a_raw_draw *d, uint32_t index, nv2a_xf_vertex *out)
{
    if (d->kind == 2) {
        const xf_source src = {ffp_fetch, (void *)d};
        return xf_ffp_vertex(d->ffp, &src, index, d->aa_scale, out);
    }
    float in[16][4];
    for (uint32_t i = 0; i < 16; ++i)
        raw_stream_fetch(d, i, index, 1, in[i]);
    if (!nv2a_vsh_run_program(d->program, d->program_start, d->constants, in, out))
        return 0;
    xf_vsh_finish(out, d->aa_scale);
    return 1;
}

// Copies the transformed vertices out for the check, by rebased index. Vertices that no index
// named are skipped and their capture entries stay as they were, so the reader must go by the
// indices too. The fog factor is computed here because the transform leaves only the fog
// coordinate.
void fill_capture(const nv2a_raw_draw *d)
{
    const uint32_t n = d->index_max - d->index_base + 1;
    for (uint32_t r = 0; r < n; ++r) {
        if (!s_done[r])
            continue;
        const nv2a_xf_vertex &v = s_verts[r];
        nv2a_check_vertex &c = d->check_capture[r];
        memcpy(c.pos, &v.pos, 16);
        memcpy(c.diffuse, &v.diffuse, 16);
        memcpy(c.specular, &v.specular, 16);
        c.fog = fog_factor_of(d->fog_enable, d->fog_mode, d->fog_bias, d->fog_scale, v.fog.x);
        memcpy(c.tex, v.tex, sizeof c.tex);
    }
    *d->check_counter = 1;
    ++s_stats.captures;
}

int well_formed(const nv2a_raw_draw *d)
{
    // The order matters: index_max is compared with index_base before the unsigned subtraction,
    // which would otherwise wrap. A base of 100 with a maximum of 65635 differs by 65535 and is
    // still accepted.
    if (!d->indices || d->index_count < 3 || d->index_max < d->index_base ||
        d->index_max - d->index_base >= VERTICES)
        return 0;
    if (d->topology != 5 && d->topology != 6 && d->topology != 7)
        return 0;
    if (d->kind == 2)
        return d->ffp != nullptr;
    return d->kind == 1 && d->program && d->constants;
}

int on_draw_raw(const nv2a_surface_desc *, const nv2a_draw_batch *batch)
{
    const nv2a_raw_draw *d = batch ? batch->raw : nullptr;
    // The result is kept, so a registration that returned 0 is tried again at the next draw.
    if (!s_report_added)
        s_report_added = plat_proc_add_exit_report("raw-draw CPU back end", raw_cpu_backend_report);
    if (!d || !well_formed(d)) {
        ++s_stats.refused;
        return 0;
    }
    if (!s_verts) {
        s_verts = (nv2a_xf_vertex *)calloc(VERTICES, sizeof(nv2a_xf_vertex));
        s_done = (uint8_t *)calloc(VERTICES, 1);
        if (!s_verts || !s_done) {
            // One of the two may have been allocated. Both are released and cleared so that the
            // next draw starts the allocation afresh.
            free(s_verts), free(s_done);
            s_verts = nullptr, s_done = nullptr;
            ++s_stats.refused;
            return 0;
        }
    }
    const uint32_t span = d->index_max - d->index_base + 1;
    // Clearing the span of this draw is enough, since no flag beyond it is read.
    memset(s_done, 0, span);
    for (uint32_t k = 0; k < d->index_count; ++k) {
        const uint16_t r = d->indices[k];
        // An index outside the declared range declines the whole draw before any pixel is written,
        // though vertices transformed up to then stay counted.
        if (r >= span) {
            ++s_stats.refused;
            return 0;
        }
        // A shared vertex is transformed once: the indices 0, 1, 2, 2, 1, 3 cost four transforms,
        // not six.
        if (s_done[r])
            continue;
        if (!transform(d, d->index_base + r, &s_verts[r])) {
            // The CPU road draws nothing of such a batch either.
            ++s_stats.untransformable;
            return 1;
        }
        s_done[r] = 1;
        ++s_stats.vertices;
    }
    if (d->kind == 2)
        ++s_stats.ffp_draws;
    else
        ++s_stats.vp_draws;
    // The capture is filled before the surface is opened, so it does not depend on anything being
    // rasterised.
    if (d->check_capture && d->check_counter)
        fill_capture(d);
    if (!surface_begin_batch(g_xbox_mem_offset))
        return 1;
    xf_draw(s_verts, d->indices, d->topology, d->index_count, d->viewport_z, (int)d->clip_near_z,
            batch->texture != nullptr, batch->combiners != nullptr);
    return 1;
}

nv2a_backend s_table = {nullptr, nullptr, nullptr, on_draw_raw, nullptr, nullptr, 1, 0.0f};

} // namespace

nv2a_backend *raw_cpu_backend(void) { return &s_table; }
// Returns a copy, which later draws do not change.
raw_cpu_stats raw_cpu_backend_stats(void) { return s_stats; }
void raw_cpu_backend_reset_stats(void) { memset(&s_stats, 0, sizeof s_stats); }

void raw_cpu_backend_report(void)
{
    const raw_cpu_stats s = s_stats;
    fprintf(stderr,
            "[RAWCPU] back end: fixed-function draws %u, vertex-program draws %u, vertices %u, untransformable %u, "
            "refused %u, captures %u\n",
            s.ffp_draws, s.vp_draws, s.vertices, s.untransformable, s.refused, s.captures);
    const nv2a_raw_stats *r = raw_stats();
    fprintf(stderr,
            "[RAWCPU] front end: raw fixed-function batches %u (triangles %u), raw vertex-program batches %u "
            "(triangles %u), fixed-function batches on the CPU %u, vertex-program batches on the CPU %u, checked %u, "
            "differing %u\n",
            r->ffp_batches, r->ffp_triangles, r->vp_batches, r->vp_triangles, r->ffp_cpu, r->vp_cpu, r->check_batches,
            r->check_diff_batches);
    fprintf(stderr, "[RAWCPU] declines:");
    for (uint32_t i = 0; i < RAW_DECLINE_COUNT; ++i)
        fprintf(stderr, "%s %s %u", i ? "," : "", k_raw_decline[i], r->declines[i]);
    fprintf(stderr, "\n");
}
