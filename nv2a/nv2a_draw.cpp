// Draw assembly: immediate vertices and inline arrays take the shape of an
// indexed draw, each batch takes one of three roads (screen space, raw GPU
// transform, CPU transform), attributes are fetched and decoded from guest
// memory or the inline buffer, and screen-space triangles are gathered into
// the batch that goes to the back end's on_draw.
#include "nv2a/nv2a_draw.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"
#include "nv2a/nv2a_prof.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_texture.h"

namespace {

// BATCH_MAX counts vertices and is three times LIST_MAX, so even a strip of 65536 indices, which
// makes 65534 triangles, fits one batch. It must stay a multiple of three. LIST_MAX limits both
// the generated index lists and the inline buffer's dwords. The last three bound the two guest
// address ranges that attribute reads may touch.
enum : uint32_t {
    BATCH_MAX = 0x30000,
    LIST_MAX = 0x10000,
    GUEST_RAM_END = 0x8000000u,
    CONTIG_BEGIN = 0x80000000u,
    CONTIG_END = 0x88000000u,
};

// Two parallel arrays: entry i of s_bext extends entry i of s_bverts. s_bcount is the number of
// vertices committed to both, and s_batch_failed remembers a failed allocation so it is not tried
// again.
nv2a_batch_vertex *s_bverts;
nv2a_batch_vertex_ext *s_bext;
uint32_t s_bcount;
int s_batch_failed;
nv2a_draw_stats fresh_stats(void)
{
    // The limits start inverted, so the first fminf or fmaxf against an ordinary coordinate
    // replaces them.
    nv2a_draw_stats s{};
    s.x_min = s.y_min = s.z_min = 1e30f;
    s.x_max = s.y_max = s.z_max = -1e30f;
    return s;
}
nv2a_draw_stats s_stats = fresh_stats();
// While this is set, fetch_attr takes vertices from the recorded draw instead of guest memory.
// Only the pointer is kept, so the draw must stay alive until it is replaced or cleared.
const nv2a_raw_draw *s_replay;
// The transform road, as registered (draw_set_transform_road).
void (*s_transform_road)(void);

// Switches, read once (-1: unread).
int s_inline_ffp = -1;
int s_no_vsh = -1;
int s_verbose = -1;
int s_raw_mode = -1;
uint32_t s_dumped_batches; // surface dumps of the first drawing screen-space batches
uint32_t s_verbose_draws;  // draws described under RECOMP_PB_EXEC_VERBOSE
int s_fog_trace = -1;      // RECOMP_FOG_TRACE
// low and high together count all traced vertices, while fogged counts those seen with fog
// enabled, whatever their factor. logged stops the detailed lines after twelve.
struct fog_counts {
    uint32_t low, high, fogged, logged;
} s_fog;

int env_on_unless_zero(const char *name)
{
    // An unset variable counts as on; only a value that begins with '0' turns the switch off.
    const char *v = getenv(name);
    return !(v && v[0] == '0');
}

int inline_ffp(void)
{
    if (s_inline_ffp < 0)
        s_inline_ffp = env_on_unless_zero("RECOMP_INLINE_FFP");
    return s_inline_ffp;
}

int verbose(void)
{
    if (s_verbose < 0)
        s_verbose = getenv("RECOMP_PB_EXEC_VERBOSE") != nullptr;
    return s_verbose;
}

// Offset zero means "no array" here, even though it can be a real position in an inline layout.
// The component count is not tested; fetch_attr rejects a slot whose size is zero.
int slot_present(const nv2a_vertex_attr *a) { return a->offset && a->stride; }

int fog_trace(void)
{
    if (s_fog_trace < 0)
        s_fog_trace = getenv("RECOMP_FOG_TRACE") != nullptr;
    return s_fog_trace;
}

// RECOMP_FOG_TRACE: vertices counted by fog factor, and the first fogged ones
// with a factor below 0.5 described.
void fog_trace_vertex(const nv2a_xf_vertex *v, float factor)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    ++(factor < 0.5f ? s_fog.low : s_fog.high);
    s_fog.fogged += g->fog_enable != 0;
    if (g->fog_enable && factor < 0.5f && s_fog.logged < 12) {
        ++s_fog.logged;
        fprintf(stderr,
                "[FOG] mode %X params %g %g colour %08X | vertex fog %g %g %g %g pos %g %g %g %g -> factor %g\n",
                g->fog_mode, (double)g->fog_bias, (double)g->fog_scale, g->fog_color, (double)v->fog.x,
                (double)v->fog.y, (double)v->fog.z, (double)v->fog.w, (double)v->pos.x, (double)v->pos.y,
                (double)v->pos.z, (double)v->pos.w, (double)factor);
    }
    // Prints running totals once per 200000 vertices, so a long trace stays readable.
    if ((s_fog.low + s_fog.high) % 200000 == 0)
        fprintf(stderr, "[FOG] vertices: %u factor<0.5, %u >=0.5, %u with fog on\n", s_fog.low, s_fog.high,
                s_fog.fogged);
}

// Bytes [addr, addr + n) of an attribute slot: the inline buffer's received
// words while an inline draw runs, else guest RAM or the contiguous window;
// null when they are not all there.
const uint8_t *slot_bytes(uint32_t addr, uint32_t n)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    // The sum is done in 64 bits: an address near the top of the 32-bit range would otherwise wrap
    // to a small end and pass the range test.
    const uint64_t end = (uint64_t)addr + n;
    // During an inline draw addr is a byte offset into inline_buf, so zero is valid there; for
    // guest memory it is refused below.
    if (s_stats.inline_flag)
        return end <= (uint64_t)g->inline_count * 4 ? (const uint8_t *)g->inline_buf + addr : nullptr;
    if (!addr || !g_xbox_mem_offset || !(end <= GUEST_RAM_END || (addr >= CONTIG_BEGIN && end <= CONTIG_END)))
        return nullptr;
    return g_xbox_mem_offset + addr;
}

// The frame trace's line for one draw (and, for programs and combiners, their
// inputs): tris and px are what this draw added.
void draw_frame_trace(uint32_t tris, uint64_t px)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const nv2a_tex_stage &t0 = g->tex[0];
    // The low two bits of xf_mode equal to 2 mean the vertices go through a program, the same test
    // raster_batch uses to pick the road.
    const int program = (g->xf_mode & 3) == 2;
    fprintf(stderr,
            "[FTRACE] %s prim %u n %u surf %08X %ux%u+%u+%u pitch %u | tex %s %08X %ux%u fmt %02X | blend %u %X/%X eq %X "
            "| z test %u func %X mask %u | tris %u px %llu\n",
            program ? "PRG" : "FIX", g->primitive, g->index_count, g->color_offset, g->clip_w, g->clip_h, g->clip_x,
            g->clip_y, g->color_pitch, t0.valid ? "on" : "off", t0.texel_addr, t0.width, t0.height, t0.format,
            g->blend_enable, g->blend_src, g->blend_dst, g->blend_equation, g->depth_test_enable, g->depth_func,
            g->depth_mask, tris, (unsigned long long)px);
    if (program && g->index_count >= 3) {
        // Runs the first three vertices through the transform again just for the printout, and
        // stops at the first one that fails so no unset vertex is printed.
        nv2a_xf_vertex v[3];
        int ok = 1;
        for (int k = 0; k < 3 && ok; ++k)
            ok = transform_vertex(g->index_list[k], &v[k]);
        if (ok)
            fprintf(stderr, "[FTRACE]     v0 %g %g %g %g  v1 %g %g  v2 %g %g%c", (double)v[0].pos.x,
                    (double)v[0].pos.y, (double)v[0].pos.z, (double)v[0].pos.w, (double)v[1].pos.x,
                    (double)v[1].pos.y, (double)v[2].pos.x, (double)v[2].pos.y, '\n');
        for (uint32_t c = 112; c <= 115; ++c) {
            const nv2a_vec4 *r = nv2a_vsh_constant(c);
            fprintf(stderr, "[FTRACE]     c[%u] %g %g %g %g%c", c, (double)r->x, (double)r->y, (double)r->z,
                    (double)r->w, '\n');
        }
    }
    if (g->combiner_control_seen) {
        const uint32_t *w = g->combiners.w;
        // The word numbers follow the layout in nv2a_combiner.cpp: 52 is control, 53 the stage
        // program, 48 and 49 the final combiner, and each per-stage group is eight words long,
        // hence the limit of eight in the loop below.
        const uint32_t stages = w[52] & 0xF;
        fprintf(stderr, "[FTRACE]     rc stages %u ctl %08X prog %05X fin %08X %08X", stages, w[52], w[53], w[48],
                w[49]);
        for (int k = 0; k < 4; ++k) {
            const nv2a_tex_stage &t = g->tex[k];
            fprintf(stderr, " | t%d %08X %ux%u fmt %02X%s", k, t.texel_addr, t.width, t.height, t.format,
                    t.valid ? "" : " (invalid)");
        }
        fputc('\n', stderr);
        for (uint32_t s = 0; s < stages && s < 8; ++s)
            fprintf(stderr, "[FTRACE]       s%d icw %08X %08X ocw %08X %08X c %08X %08X%c", (int)s, w[s], w[8 + s],
                    w[16 + s], w[24 + s], w[32 + s], w[40 + s], '\n');
    }
}

// RECOMP_PB_EXEC_VERBOSE: the first draws described, slot by slot.
void draw_verbose(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const nv2a_vertex_attr &pos = g->arrays[0];
    const uint32_t n = g->index_count;
    fprintf(stderr, "  [GPU] prim %u, %u indices, pos attr: off 0x%08X type %u size %u stride %u\n", g->primitive, n,
            pos.offset, pos.type, pos.size, pos.stride);
    const nv2a_tex_stage &t = g->tex[0];
    fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X swizzled %d valid %d\n", t.texel_addr,
            t.width, t.height, t.pitch, t.format, nv2a_tex_size_from_format(t.format), (int)t.valid);
    for (uint32_t i = 0; i < n && i < 3; ++i) {
        float uv[2];
        if (fetch_texcoord(g->index_list[i], uv))
            fprintf(stderr, "  [GPU]   texcoord[%u] = %.3f %.3f\n", g->index_list[i], (double)uv[0], (double)uv[1]);
    }
    if (g->inline_count) {
        fprintf(stderr, "  [GPU]   inline %u dwords:", g->inline_count);
        for (uint32_t i = 0; i < g->inline_count && i < 16; ++i)
            fprintf(stderr, " %08X", g->inline_buf[i]);
        fputc('\n', stderr);
    }
    for (uint32_t i = 0; i < 16; ++i) {
        const nv2a_vertex_attr &a = g->arrays[i];
        if (!a.size)
            continue;
        // Counts the nonzero bytes among the first 64 of the slot, which shows whether the guest
        // has filled the array. Bytes are looked up one at a time, so those outside the readable
        // range just count as unset.
        uint32_t set = 0;
        for (uint32_t b = 0; b < 64; ++b) {
            const uint8_t *p = slot_bytes(a.offset + b, 1);
            set += p && *p;
        }
        fprintf(stderr, "  [GPU]   attr%-2u off 0x%08X type %u size %u stride %-3u  %u/64 bytes set\n", i, a.offset,
                a.type, a.size, a.stride, set);
    }
    if (const uint8_t *p = slot_bytes(pos.offset, 32)) {
        fprintf(stderr, "  [GPU]   bytes @0x%08X:", pos.offset);
        for (int b = 0; b < 32; ++b)
            fprintf(stderr, " %02X", p[b]);
        fputc('\n', stderr);
    }
    fprintf(stderr, "  [GPU]   indices:");
    for (uint32_t i = 0; i < n && i < 8; ++i)
        fprintf(stderr, " %u", g->index_list[i]);
    fputc('\n', stderr);
    for (uint32_t i = 0; i < n && i < 4; ++i) {
        float p[4];
        if (fetch_attr(&pos, g->index_list[i], p))
            fprintf(stderr, "  [GPU]   v[%u] = %.3f %.3f %.3f %.3f\n", g->index_list[i], (double)p[0], (double)p[1],
                    (double)p[2], (double)p[3]);
    }
}

// A scale of 1 or less, or a NaN, becomes 1, so the screen-space road can enlarge coordinates but
// not shrink them.
float sanitize_scale(float s) { return s > 1.0f ? s : 1.0f; }

// Decodes one element of n components from p (bounds already checked).
int decode_attr(const uint8_t *p, uint32_t type, uint32_t size, float out[4])
{
    // Components beyond the stored size are left untouched, so out must already hold its defaults;
    // fetch_attr and raw_stream_fetch fill in 0, 0, 0, 1 first. Types 0 and 6 ignore the size, as
    // their layout is fixed. The memcpy calls allow for data that is not aligned.
    const uint32_t n = size < 4 ? size : 4;
    switch (type) {
    case 0:
        // Stored as blue, green, red, alpha; the swap delivers red first. Type 4 below has the
        // same scaling but keeps the stored order.
        out[0] = p[2] / 255.0f;
        out[1] = p[1] / 255.0f;
        out[2] = p[0] / 255.0f;
        out[3] = p[3] / 255.0f;
        return 1;
    case 1:
        for (uint32_t i = 0; i < n; ++i) {
            int16_t v;
            memcpy(&v, p + 2 * i, 2);
            out[i] = v / 32767.0f;
        }
        return 1;
    case 2: memcpy(out, p, 4 * n); return 1;
    case 4:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = p[i] / 255.0f;
        return 1;
    case 5:
        for (uint32_t i = 0; i < n; ++i) {
            int16_t v;
            memcpy(&v, p + 2 * i, 2);
            out[i] = (float)v;
        }
        return 1;
    case 6: {
        uint32_t w;
        memcpy(&w, p, 4);
        // Three signed fields of 11, 11 and 10 bits. Each is shifted up to the top bit and then
        // back down, which extends its sign: a low field of 0x3FF gives 1023 and x = 1.0, while
        // 0x7FF gives -1 and x = -1/1023.
        const int32_t x = (int32_t)(w << 21) >> 21, y = (int32_t)(w << 10) >> 21, z = (int32_t)w >> 22;
        out[0] = x / 1023.0f;
        out[1] = y / 1023.0f;
        out[2] = z / 511.0f;
        return 1;
    }
    default: return 0;
    }
}

// Bytes of one element for the bounds tests (unknown types: 4 per component).
uint32_t fetch_size(uint32_t type, uint32_t size)
{
    const uint32_t s = nv2a_attr_element_size(type, size);
    return s ? s : 4 * size;
}

// Declared early because screen_space_batch uses it before its definition.
void triangle_split(uint32_t prim, uint32_t n, void (*tri)(uint32_t a, uint32_t b, uint32_t c, uint32_t first, void *),
                    void *ctx);

// ---- Screen-space road -------------------------------------------------------------------------

struct ss_ctx {
    // v is the index list that turns triangle corners into vertex indexes. sx and sy scale
    // positions to the surface, and a null backend sends the triangles to the software rasteriser.
    const uint32_t *v;
    float sx, sy;
    int textured;
    nv2a_backend *backend;
};

void raster_indexed(const ss_ctx *c, uint32_t i0, uint32_t i1, uint32_t i2, uint32_t colour)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t idx[3] = {i0, i1, i2};
    float p[3][4], uv[3][2];
    for (int k = 0; k < 3; ++k) {
        // A corner that cannot be fetched drops the whole triangle before anything has been
        // written to the batch.
        if (!fetch_attr(&g->arrays[0], idx[k], p[k]))
            return;
        p[k][0] *= c->sx;
        p[k][1] *= c->sy;
    }
    // Texture coordinates are used only if all three corners have them; otherwise the back end
    // gets zeros and the software rasteriser a null pointer.
    int have_uv = 1;
    for (int k = 0; k < 3; ++k)
        have_uv &= fetch_texcoord(idx[k], uv[k]) != 0;
    if (c->backend && c->backend->on_draw) {
        // The slot is only borrowed until batch_grow commits it, so the early return on a full or
        // unallocated batch leaves the count unchanged. Each corner gets its own colour here,
        // whereas the software path below fills the triangle with the single colour passed in.
        nv2a_batch_vertex *s = backend_slot();
        if (!s)
            return;
        for (int k = 0; k < 3; ++k) {
            s[k].x = p[k][0];
            s[k].y = p[k][1];
            s[k].z = p[k][2];
            s[k].rhw = p[k][3];
            s[k].diffuse = vertex_color(idx[k]);
            s[k].u = have_uv ? uv[k][0] : 0.0f;
            s[k].v = have_uv ? uv[k][1] : 0.0f;
        }
        batch_grow();
        return;
    }
    const float pos[3][2] = {{p[0][0], p[0][1]}, {p[1][0], p[1][1]}, {p[2][0], p[2][1]}};
    const float flat_uv[6] = {uv[0][0], uv[0][1], uv[1][0], uv[1][1], uv[2][0], uv[2][1]};
    raster_triangle(pos, colour, have_uv ? flat_uv : nullptr);
    // Counted here for the software path only; backend_flush adds the batched triangles itself.
    ++g->tri_count;
}

void ss_tri(uint32_t a, uint32_t b, uint32_t c, uint32_t first, void *p)
{
    const ss_ctx *x = (const ss_ctx *)p;
    // The split hands over positions in the index list, so each is looked up in v before use. The
    // flat colour comes from the triangle's first vertex.
    raster_indexed(x, x->v[a], x->v[b], x->v[c], vertex_color(x->v[first]));
}

void screen_space_batch(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t n = g->index_count;
    if (!g->clip_w || !g->clip_h || !n) {
        ++s_stats.ss_skipped;
        return;
    }
    // One pass over all vertices finds the bounding box before anything is drawn. A single vertex
    // that cannot be fetched skips the whole batch.
    float minx = 1e30f, maxx = -1e30f, miny = 1e30f, maxy = -1e30f;
    for (uint32_t i = 0; i < n; ++i) {
        float p[4];
        if (!fetch_attr(&g->arrays[0], g->index_list[i], p)) {
            ++s_stats.ss_skipped;
            return;
        }
        minx = fminf(minx, p[0]);
        maxx = fmaxf(maxx, p[0]);
        miny = fminf(miny, p[1]);
        maxy = fmaxf(maxy, p[1]);
    }
    const float sx = sanitize_scale(g->aa_x), sy = sanitize_scale(g->aa_y);
    // The clip rectangle is in surface units, so the box is scaled before the comparison. The
    // tests are strict: a batch that just touches an edge is kept.
    if ((float)g->clip_x > maxx * sx || minx * sx > (float)(g->clip_x + g->clip_w) || (float)g->clip_y > maxy * sy ||
        miny * sy > (float)(g->clip_y + g->clip_h)) {
        ++s_stats.ss_skipped;
        return;
    }
    // Drops a batch only when it is under 8 units in both directions, measured before scaling: 5
    // by 5 goes, 100 by 2 stays. Such a batch adds to both skip counters.
    if (maxx - minx < 8.0f && maxy - miny < 8.0f) {
        ++s_stats.ss_skipped;
        ++s_stats.ss_small_skipped;
        return;
    }
    const nv2a_vertex_attr *tc = texcoord_attr();
    int textured = 0;
    if (slot_present(tc) && g->tex[0].valid) {
        textured = 1;
        ++s_stats.ss_textured;
        note_texture_use();
    } else if (slot_present(tc)) {
        ++s_stats.ss_stage_invalid;
    } else {
        ++s_stats.ss_no_texcoord;
    }
    ss_ctx c = {g->index_list, sx, sy, textured, nv2a_backend_current()};
    const uint32_t tris0 = g->tri_count;
    triangle_split(g->primitive, n, ss_tri, &c);
    // The triangles gathered by ss_tri have to go out before this returns, since the next draw may
    // have different state. This road has no combiner inputs, so the extended vertices are not
    // offered.
    if (c.backend && c.backend->on_draw && s_bcount)
        backend_flush(textured, 0);
    if (g->tri_count != tris0 && g->tri_count % 500 == 0)
        printf("  [GPU] %u triangles rasterised\n", g->tri_count);
    // With a back end, backend_flush has already called note_drawn.
    if (g->tri_count != tris0 && !c.backend)
        note_drawn();
    if (g->tri_count != tris0 && s_dumped_batches < 8 && !dump_flips_on()) {
        ++s_dumped_batches;
        dump_surface_bmp();
    }
}

} // namespace

// ---- Triangle split ------------------------------------------------------------------------------

namespace {
void triangle_split(uint32_t prim, uint32_t n, void (*tri)(uint32_t, uint32_t, uint32_t, uint32_t, void *), void *ctx)
{
    // Each callback gets positions in the index list plus the position whose colour stands for the
    // triangle. Leftover vertices that do not complete a primitive are ignored: 7 vertices under
    // code 5 make two triangles. An unlisted code makes none.
    switch (prim) {
    case 5:
        for (uint32_t k = 0; 3 * k + 2 < n; ++k)
            tri(3 * k, 3 * k + 1, 3 * k + 2, 3 * k, ctx);
        break;
    case 6:
        for (uint32_t k = 0; k + 2 < n; ++k) {
            // Every second strip triangle would face the other way, so its first two corners are
            // swapped: k = 1 gives (2, 1, 3). The colour vertex is still k.
            if (k & 1)
                tri(k + 1, k, k + 2, k, ctx);
            else
                tri(k, k + 1, k + 2, k, ctx);
        }
        break;
    case 7:
    case 10:
        for (uint32_t k = 2; k < n; ++k)
            tri(0, k - 1, k, 0, ctx);
        break;
    case 8:
        // Each group of four becomes two triangles sharing the diagonal from its first to its
        // third vertex: (0, 1, 2) and (0, 2, 3).
        for (uint32_t q = 0; 4 * q + 3 < n; ++q) {
            const uint32_t a = 4 * q;
            tri(a, a + 1, a + 2, a, ctx);
            tri(a, a + 2, a + 3, a, ctx);
        }
        break;
    case 9:
        // Here the vertices come in pairs, so going round the first quad means 0, 1, 3, 2. It is
        // split into (0, 1, 3) and (0, 3, 2), both with the same winding.
        for (uint32_t k = 0; 2 * k + 3 < n; ++k) {
            const uint32_t p0 = 2 * k;
            tri(p0, p0 + 1, p0 + 3, p0, ctx);
            tri(p0, p0 + 3, p0 + 2, p0, ctx);
        }
        break;
    default: break;
    }
}
} // namespace

void draw_split_triangles(uint32_t primitive, uint32_t count,
                          void (*tri)(uint32_t a, uint32_t b, uint32_t c, uint32_t first, void *ctx), void *ctx)
{
    triangle_split(primitive, count, tri, ctx);
}

// ---- Entry points --------------------------------------------------------------------------------

void nv2a_draw_end(void)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    // Immediate vertices take precedence over inline data, and inline data over an index list, so
    // one call draws from one source.
    if (g->immediate_count)
        draw_immediate();
    else if (g->inline_count)
        draw_inline_array();
    else if (g->primitive && g->index_count)
        draw_primitive();
}

void draw_immediate(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t n = g->immediate_count;
    if (n < 3)
        return;
    nv2a_vertex_attr saved[16];
    // The slots are about to be redirected to the inline buffer, so the guest's own array setup is
    // kept here and put back after the draw.
    memcpy(saved, g->arrays, sizeof saved);
    // Every immediate vertex holds sixteen attributes of four floats, 16 * 16 = 256 bytes, so slot
    // i begins at byte 16 * i and all slots share one stride.
    for (uint32_t i = 0; i < 16; ++i)
        g->arrays[i] = {16 * i, 2, 4, 256};
    const uint32_t count = n < LIST_MAX ? n : LIST_MAX;
    for (uint32_t i = 0; i < count; ++i)
        g->index_list[i] = i;
    g->index_count = count;
    // Counted in dwords, 64 to a vertex, so the limit is reached at 1024 vertices; fetch_attr
    // fails for any index past that.
    g->inline_count = 64 * count < LIST_MAX ? 64 * count : LIST_MAX;
    // The flag makes fetch_attr and slot_bytes read the inline buffer, so it may be set only while
    // this draw runs. Left on, it would make later indexed draws read the wrong memory.
    s_stats.inline_flag = 1;
    if (g->primitive)
        draw_primitive();
    s_stats.inline_flag = 0;
    memcpy(g->arrays, saved, sizeof saved);
    g->index_count = 0;
    g->inline_count = 0;
}

void draw_inline_array(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    nv2a_vertex_attr saved[16];
    memcpy(saved, g->arrays, sizeof saved);
    // Packs the enabled slots one after another in slot order to find the vertex size. Three
    // floats, a type 0 colour and two floats put offsets at 0, 12 and 16 and make 24 bytes; 60
    // dwords then hold 240 / 24 = 10 vertices. Byte attributes are padded to a multiple of four.
    uint32_t vsize = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        nv2a_vertex_attr *a = &g->arrays[i];
        if (!a->size)
            continue;
        a->offset = vsize;
        if (a->type == 2)
            vsize += 4 * a->size;
        else if (a->type == 4)
            vsize += (a->size + 3) & ~3u;
        else if (a->type == 0)
            vsize += 4;
        else
            vsize += 4 * a->size;
    }
    const uint32_t vertices = vsize ? (uint32_t)((uint64_t)g->inline_count * 4 / vsize) : 0;
    if (vsize && vertices >= 3 && vertices <= LIST_MAX) {
        // The strides need a second pass because the full vertex size is known only once every
        // slot has been placed.
        for (uint32_t i = 0; i < 16; ++i)
            if (g->arrays[i].size)
                g->arrays[i].stride = vsize;
        for (uint32_t i = 0; i < vertices; ++i)
            g->index_list[i] = i;
        g->index_count = vertices;
        s_stats.inline_flag = 1;
        if (g->primitive)
            draw_primitive();
        s_stats.inline_flag = 0;
    }
    // Restores the slots even when nothing was drawn, as the layout pass has already overwritten
    // their offsets.
    memcpy(g->arrays, saved, sizeof saved);
    g->index_count = 0;
}

void draw_primitive(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    ++g->draw_count;
    if (g->draw_count % (verbose() ? 200u : 100000u) == 0)
        printf("  [GPU] draw #%u\n", g->draw_count);
    s_stats.total_indices += g->index_count;
    float p[4];
    // Samples only the first vertex, so the recorded limits are a rough guide to where draws land
    // and not a bounding box. A position of exactly zero is not counted.
    if (g->index_count && fetch_attr(&g->arrays[0], g->index_list[0], p) &&
        (p[0] != 0.0f || p[1] != 0.0f || p[2] != 0.0f)) {
        ++s_stats.positioned_draws;
        g->x_min = fminf(g->x_min, p[0]);
        g->x_max = fmaxf(g->x_max, p[0]);
        g->y_min = fminf(g->y_min, p[1]);
        g->y_max = fmaxf(g->y_max, p[1]);
    }
    // The triangle and pixel totals are running counts, so they are noted before the batch and
    // subtracted afterwards to give this draw's share to the frame trace.
    const uint32_t tris0 = g->tri_count;
    raster_stats px0;
    raster_stats_get(&px0);
    const uint64_t t0 = nv2a_prof_start();
    raster_batch();
    nv2a_prof_add(NV2A_PROF_BATCHES, t0, 1);
    if (nv2a_pb_exec_frame_trace()) {
        raster_stats px1;
        raster_stats_get(&px1);
        draw_frame_trace(g->tri_count - tris0, px1.pixels_written - px0.pixels_written);
    }
    if (verbose() && s_verbose_draws < 6) {
        ++s_verbose_draws;
        draw_verbose();
    }
}

void raster_batch(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // Two vertices or fewer cannot form a triangle.
    if (g->index_count <= 2)
        return;
    const nv2a_backend *be = nv2a_backend_current();
    // Checked ahead of the road choice, so no vertices are fetched or transformed for a surface
    // the back end cannot use.
    if (be && (be->on_draw || be->on_draw_raw) && !backend_surface_usable(0))
        return;
    if (s_no_vsh < 0)
        s_no_vsh = getenv("RECOMP_NO_VSH") != nullptr;
    // Program batches need the registered road; without one they are not drawn. RECOMP_NO_VSH
    // makes them fall through to the test below, which sends them down the screen-space road
    // untransformed.
    if ((g->xf_mode & 3) == 2 && !s_no_vsh) {
        if (s_transform_road)
            s_transform_road();
        return;
    }
    // Positions are taken as already in screen space when composite_dirty is zero, when a program
    // batch got past the test above, or when an inline draw runs with RECOMP_INLINE_FFP off.
    // Everything else goes to the registered road.
    if (!g->composite_dirty || (g->xf_mode & 3) == 2 || (!inline_ffp() && s_stats.inline_flag)) {
        screen_space_batch();
        return;
    }
    if (s_transform_road)
        s_transform_road();
}

void draw_set_transform_road(void (*road)(void)) { s_transform_road = road; }

// ---- Attributes ----------------------------------------------------------------------------------

void draw_replay_set(const nv2a_raw_draw *draw) { s_replay = draw; }
int draw_inline_active(void) { return s_stats.inline_flag; }

int fetch_attr(const nv2a_vertex_attr *slot, uint32_t index, float out[4])
{
    // The defaults are written before any check, so out holds 0, 0, 0, 1 after most failures and
    // for components the array does not store.
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    if (!slot->size || !slot->stride)
        return 0;
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    if (s_replay) {
        // The slot number is recovered from the pointer's place in g->arrays, so a caller must
        // pass a pointer into that array and not one to a copy.
        const ptrdiff_t k = slot - g->arrays;
        if (k < 0 || k >= 16)
            return 0;
        return raw_stream_fetch(s_replay, (uint32_t)k, index, 1, out);
    }
    const uint64_t bytes = fetch_size(slot->type, slot->size);
    // Both the index and the stride come from the guest, so the product is formed in 64 bits to
    // keep a large one from wrapping back into range.
    const uint64_t at = (uint64_t)index * slot->stride + slot->offset;
    if (s_stats.inline_flag) {
        const uint64_t received = (uint64_t)g->inline_count * 4;
        // The element's first four bytes must lie within the received data, and the whole element
        // within the inline buffer.
        if (at + 4 > received || at + bytes > (uint64_t)LIST_MAX * 4)
            return 0;
        return decode_attr((const uint8_t *)g->inline_buf + at, slot->type, slot->size, out);
    }
    if (!slot->offset || !g_xbox_mem_offset)
        return 0;
    const uint64_t end = at + bytes;
    // The element must fit entirely in one of the two ranges; one that straddles an end is
    // refused.
    if (!(end <= GUEST_RAM_END || (at >= CONTIG_BEGIN && end <= CONTIG_END)))
        return 0;
    return decode_attr(g_xbox_mem_offset + at, slot->type, slot->size, out);
}

int raw_stream_fetch(const nv2a_raw_draw *draw, uint32_t slot, uint32_t index, int with_constant, float out[4])
{
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    // A recorded draw holds only the indexes from index_base to index_max, both included.
    if (slot >= 16 || index < draw->index_base || index > draw->index_max)
        return 0;
    const nv2a_raw_stream *st = &draw->streams[slot];
    if (!st->host) {
        if (!with_constant)
            return 0;
        // A stream without data can stand for one value shared by all vertices, which is returned
        // only if the caller asked for constants.
        memcpy(out, st->constant, sizeof st->constant);
        return 1;
    }
    if (!with_constant && (!st->size || !st->stride))
        return 0;
    // The stream data starts at index_base, not at vertex 0: with base 100 and stride 24, index
    // 103 is read at byte 72.
    const uint8_t *p = (const uint8_t *)st->host + (uint64_t)(index - draw->index_base) * st->stride;
    return decode_attr(p, st->type, st->size, out);
}

namespace {
const nv2a_vertex_attr *pick_slot(uint32_t fixed, uint32_t type, uint32_t size)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // The usual slot wins if it is set up; otherwise the first slot of the wanted type and size
    // stands in. If none matches, the usual slot is returned anyway, so callers get a valid
    // pointer and the failure shows up in fetch_attr.
    if (slot_present(&g->arrays[fixed]))
        return &g->arrays[fixed];
    for (uint32_t i = 0; i < 16; ++i) {
        const nv2a_vertex_attr *a = &g->arrays[i];
        if (a->type == type && a->size == size && slot_present(a))
            return a;
    }
    return &g->arrays[fixed];
}
} // namespace

const nv2a_vertex_attr *color_attr(void) { return pick_slot(3, 0, 4); }
const nv2a_vertex_attr *texcoord_attr(void) { return pick_slot(9, 2, 2); }

uint32_t vertex_color(uint32_t index)
{
    float c[4];
    // A vertex without a readable colour is opaque white, which leaves a texture multiplied by it
    // unchanged.
    if (!fetch_attr(color_attr(), index, c))
        return 0xFFFFFFFFu;
    uint32_t b[4];
    for (int i = 0; i < 4; ++i) {
        const float v = c[i] * 255.0f;
        b[i] = v > 0.0f ? (v < 255.0f ? (uint32_t)v : 255u) : 0u; // truncated
    }
    return b[3] << 24 | b[0] << 16 | b[1] << 8 | b[2];
}

int fetch_texcoord(uint32_t index, float out[2])
{
    float t[4];
    // On failure out is not written, so callers must test the result before using it.
    if (!fetch_attr(texcoord_attr(), index, t))
        return 0;
    out[0] = t[0];
    out[1] = t[1];
    const nv2a_tex_stage *st = &nv2a_pb_exec_state()->tex[0];
    // For formats where this is nonzero the coordinates are scaled to texels: 0.5 across a
    // 256-wide texture becomes 128. Others pass through as they are.
    if (nv2a_tex_size_from_format(st->format)) {
        out[0] *= (float)st->width;
        out[1] *= (float)st->height;
    }
    return 1;
}

uint32_t pack_color(const float rgba[4])
{
    uint32_t b[4];
    for (int i = 0; i < 4; ++i) {
        const float c = rgba[i];
        // Rounds to nearest, unlike vertex_color: 0.5 becomes 128 here and 127 there. Negative
        // values and NaN become 0 before the conversion to an integer. {1, 0.5, 0, 1} packs to
        // 0xFFFF8000.
        b[i] = c < 0.0f || c != c ? 0u : (uint32_t)(fminf(c, 1.0f) * 255.0f + 0.5f);
    }
    return b[3] << 24 | b[0] << 16 | b[1] << 8 | b[2];
}

float fog_factor(float d)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    return fog_factor_of(g->fog_enable, g->fog_mode, g->fog_bias, g->fog_scale, d);
}

float fog_factor_of(uint32_t enable, uint32_t mode, float bias, float scale, float d)
{
    // A factor of 1 means no fog, so it is the answer when fog is off and also when the arithmetic
    // gives a NaN.
    if (!enable)
        return 1.0f;
    float f;
    // The first pair of modes falls off exponentially with d, the second with d squared, and the
    // rest are linear. Bias 1.5, scale -1/16 and d 1 give 2^-1 = 0.5 in the first; bias 2, scale
    // -0.01 and d 50 give -0.5 + 2 - 1 = 0.5 in the last.
    if (mode == 0x800 || mode == 0x802)
        f = exp2f(16.0f * scale * d) + bias - 1.5f;
    else if (mode == 0x801 || mode == 0x803)
        f = exp2f(-32.0f * scale * scale * d * d) + bias - 1.5f;
    else
        f = scale * d + bias - 1.0f;
    // The absolute value has to come before the clamp: in these modes -0.3 becomes 0.3, whereas in
    // the others it becomes 0.
    if (mode == 0x802 || mode == 0x803 || mode == 0x804)
        f = fabsf(f);
    if (f != f)
        return 1.0f;
    if (f < 0.0f)
        return 0.0f;
    return f > 1.0f ? 1.0f : f;
}

// ---- The batch -----------------------------------------------------------------------------------

nv2a_batch_vertex *backend_slot(void)
{
    // Allocates both arrays on first use, and keeps either both or neither. The returned slot has
    // room for three vertices but is not yet counted: the caller fills it and then calls
    // batch_grow. Null means the triangle must be dropped.
    if (!s_bverts && !s_batch_failed) {
        s_bverts = (nv2a_batch_vertex *)calloc(BATCH_MAX, sizeof(nv2a_batch_vertex));
        s_bext = (nv2a_batch_vertex_ext *)calloc(BATCH_MAX, sizeof(nv2a_batch_vertex_ext));
        if (!s_bverts || !s_bext) {
            free(s_bverts);
            free(s_bext);
            s_bverts = nullptr;
            s_bext = nullptr;
            s_batch_failed = 1;
        }
    }
    if (!s_bverts || s_bcount + 3 > BATCH_MAX)
        return nullptr;
    return s_bverts + s_bcount;
}

// Does not check for a full batch, so call it only after backend_slot has returned a slot for the
// same triangle, and before batch_grow moves the count.
nv2a_batch_vertex_ext *backend_slot_ext(void) { return s_bverts ? s_bext + s_bcount : nullptr; }
void batch_grow(void) { s_bcount += 3; }
uint32_t batch_count(void) { return s_bcount; }

void backend_from_xf(const nv2a_xf_vertex *in, nv2a_batch_vertex *out)
{
    out->x = in->pos.x;
    out->y = in->pos.y;
    out->z = in->pos.z;
    // The back end gets the reciprocal of w, so w must not be zero here if the result is to be
    // finite.
    out->rhw = 1.0f / in->pos.w;
    out->diffuse = pack_color(&in->diffuse.x);
    out->u = in->tex[0].x;
    out->v = in->tex[0].y;
    const nv2a_tex_stage *st = &nv2a_pb_exec_state()->tex[0];
    // The same scaling as in fetch_texcoord, so both roads hand the back end coordinates in the
    // same units.
    if (nv2a_tex_size_from_format(st->format)) {
        out->u *= (float)st->width;
        out->v *= (float)st->height;
    }
}

void backend_ext_from_xf(const nv2a_xf_vertex *in, nv2a_batch_vertex_ext *out)
{
    out->specular = pack_color(&in->specular.x);
    out->fog = fog_factor(in->fog.x);
    // These copies stay unscaled, unlike u and v in the basic vertex.
    memcpy(out->tex, in->tex, sizeof out->tex);
    if (fog_trace())
        fog_trace_vertex(in, out->fog);
}

void backend_flush(int textured, int combiners)
{
    nv2a_backend *b = nv2a_backend_current();
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    if (b && b->on_draw) {
        nv2a_draw_batch batch;
        nv2a_surface_desc surface;
        nv2a_render_state state;
        nv2a_texture_desc tex0, stages[4];
        // The descriptors live on this stack frame and the vertex arrays are reused after the
        // call, so a back end that needs them later must copy them inside on_draw.
        backend_batch_init(&batch, &surface, &state, &tex0, stages, textured, combiners);
        batch.vertices = s_bverts;
        batch.vertex_count = s_bcount;
        if (combiners)
            batch.ext_vertices = s_bext;
        const uint64_t t0 = nv2a_prof_start();
        b->on_draw(&surface, &batch);
        nv2a_prof_add(NV2A_PROF_DRAW, t0, 1);
    }
    // The count and the reset happen even when there is no on_draw, so the next batch starts empty
    // in every case.
    g->tri_count += s_bcount / 3;
    s_bcount = 0;
    note_drawn();
}

void note_drawn(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    auto &l = g->draw_latch;
    const uint64_t area = (uint64_t)g->clip_w * g->clip_h, latched = (uint64_t)l.clip_w * l.clip_h;
    // Keeps the latch on the largest surface drawn since pending was last set. After a 640x480
    // draw a 256x256 one is ignored, while another of equal size replaces it, so the latest of the
    // largest wins. With pending set, the next draw is taken whatever its size.
    if (!l.pending && l.clip_w && l.clip_h && area < latched)
        return;
    l.pending = 0;
    l.color_offset = g->color_offset;
    l.pitch = g->color_pitch;
    l.bytes_per_pixel = nv2a_surface_bpp();
    l.clip_x = g->clip_x;
    l.clip_y = g->clip_y;
    l.clip_w = g->clip_w;
    l.clip_h = g->clip_h;
}

namespace {
void note_unique(uint32_t *list, uint32_t *count, uint32_t value)
{
    for (uint32_t i = 0; i < *count; ++i)
        if (list[i] == value)
            return;
    // The lists hold sixteen values; further new ones are dropped without notice.
    if (*count < 16)
        list[(*count)++] = value;
}
} // namespace

void batch_note_state(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    if (g->blend_enable)
        note_unique(s_stats.blend_pairs, &s_stats.blend_pair_count, g->blend_src << 16 | (g->blend_dst & 0xFFFF));
    for (uint32_t i = 0; i < 16; ++i) {
        const nv2a_vertex_attr *a = &g->arrays[i];
        // One number describes the slot, its size and its type: slot 9 with two components of type
        // 2 is recorded as 0x922.
        if (a->size && a->stride)
            note_unique(s_stats.formats, &s_stats.format_count, i * 256 | a->size << 4 | a->type);
    }
    if (g->tex[0].valid)
        note_texture_use();
}

uint32_t raw_mode_bits(void)
{
    // The setting is read once and kept as two bits, 1 for fixed-function batches and 2 for vertex
    // programs. An unset or unknown value leaves both clear.
    if (s_raw_mode < 0) {
        const char *v = getenv("RECOMP_GPU_XF");
        s_raw_mode = 0;
        const char *what = nullptr;
        if (v && (!strcmp(v, "1") || !strcmp(v, "ff"))) {
            s_raw_mode = 1;
            what = "fixed-function batches";
        } else if (v && !strcmp(v, "vp")) {
            s_raw_mode = 2;
            what = "vertex-program batches";
        } else if (v && !strcmp(v, "all")) {
            s_raw_mode = 3;
            what = "fixed-function and vertex-program batches";
        }
        if (what)
            printf("[GPU] raw draws (RECOMP_GPU_XF=%s): the back end transforms %s\n", v, what);
    }
    // The back end is asked on every call, so the answer falls to 0 whenever the current one
    // cannot take raw draws.
    const nv2a_backend *b = nv2a_backend_current();
    return b && b->on_draw_raw ? (uint32_t)s_raw_mode : 0u;
}

nv2a_draw_stats *nv2a_draw_stats_get(void) { return &s_stats; }

void nv2a_draw_reset(void)
{
    // Clears counters, the pending batch and the replay draw, and marks the switches unread so the
    // environment is consulted again. The batch arrays, the failed-allocation mark and the
    // registered transform road are kept.
    s_stats = fresh_stats();
    s_dumped_batches = 0;
    s_verbose_draws = 0;
    s_fog_trace = -1;
    s_fog = {};
    s_bcount = 0;
    s_replay = nullptr;
    s_inline_ffp = s_no_vsh = s_verbose = s_raw_mode = -1;
}
