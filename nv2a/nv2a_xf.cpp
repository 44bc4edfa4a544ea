// The CPU transform road: every index of a batch is transformed on the CPU
// (fixed-function matrices, lights, texture-coordinate generation and texture
// matrices, or the vertex-program interpreter), triangles are clipped against
// w and the near plane, and the survivors go to the back end's batch or to the
// CPU rasteriser's queue.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"
#include "nv2a/nv2a_combiner.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_prof.h"
#include "nv2a/nv2a_raster.h"
#include "nv2a/nv2a_raw.h"

namespace {

// CACHE_SIZE has to stay at 256 as long as the slot number is taken with index & 0xFF in
// xf_batch_cpu; a smaller table would be overrun.
enum : uint32_t { XF_MAX = 0x10000, CACHE_SIZE = 256 };

// One entry per position in the index list, not per vertex index, so a repeated index fills
// several entries. Allocated by the first batch that needs it and kept from then on, also across
// nv2a_xf_reset.
nv2a_xf_vertex *s_xf;
float s_near_z;    // z of constant 59, latched per batch
int s_near_on = -1; // near-plane clipping of the batch being drawn (-1: the switch)
int s_xf_no_tex;
int s_xf_textured;
int s_xf_combiners;

// -1 means not read yet. Only s_cache_on is tested for that, so the switches are read, and must be
// reset, as one group.
int s_cache_on = -1, s_clip_near = -1, s_skin_on = -1, s_mvp = -1, s_cmat = -1, s_flip_normals = -1;
int s_no_vsh = -1, s_no_combiners = -1;
// Bit masks, one bit per mode or stage, which limit each message to one print until the next
// reset.
uint32_t s_skin_seen;   // modes 0..6 printed
uint32_t s_stage_seen;  // stages printed

// Traces: RECOMP_FFP_TRACE (set: the first fixed-function batches; naming a
// file that exists: the first vertex of the first draws), RECOMP_VSH_TRACE
// (N lines of sampled vertex-program batches).
const char *s_ffp_trace;
int s_vsh_trace;
uint32_t s_ffp_batches_traced, s_ffp_draws_traced, s_ffp_traced_draw;
uint32_t s_vsh_trace_batches, s_vsh_traced;

// The defaults differ. The vertex cache is on when its variable is unset or exactly "1", and near
// clipping and skinning are on unless the value starts with '0'. The remaining flags go by
// presence alone, so RECOMP_NO_VSH=0 still turns vertex programs off. Later calls return at once,
// which makes it cheap to call from every entry point that needs a switch.
void read_switches(void)
{
    if (s_cache_on >= 0)
        return;
    const char *v = getenv("RECOMP_VSH_VERTEX_CACHE");
    s_cache_on = !v || !strcmp(v, "1");
    v = getenv("RECOMP_CLIP_NEAR_Z");
    s_clip_near = !(v && v[0] == '0');
    v = getenv("RECOMP_FFP_SKIN");
    s_skin_on = !(v && v[0] == '0');
    s_mvp = getenv("RECOMP_FFP_MVP") != nullptr;
    s_cmat = getenv("RECOMP_FFP_CMAT_METHODS") != nullptr;
    s_flip_normals = getenv("RECOMP_FFP_FLIP_NORMALS") != nullptr;
    s_no_vsh = getenv("RECOMP_NO_VSH") != nullptr;
    s_no_combiners = getenv("RECOMP_NO_COMBINERS") != nullptr;
    s_ffp_trace = getenv("RECOMP_FFP_TRACE");
    v = getenv("RECOMP_VSH_TRACE");
    s_vsh_trace = v ? atoi(v) : 0;
}

// Row-major matrix times column vector. out must not overlap v, because rows are written while v
// is still being read.
void mul(const float m[16], const float v[4], float out[4])
{
    for (int r = 0; r < 4; ++r)
        out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + m[4 * r + 3] * v[3];
}

// Uses the upper-left 3x3 part only, so a normal is rotated and scaled but not moved by the
// translation column.
void mul3(const float m[16], const float v[3], float out[3])
{
    for (int r = 0; r < 3; ++r)
        out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2];
}

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A vector no longer than floor_len is left as it is, which keeps a zero-length one from being
// divided by zero. A NaN length fails the comparison too and changes nothing.
void normalise(float v[3], float floor_len)
{
    const float len = sqrtf(dot3(v, v));
    if (len > floor_len)
        for (int i = 0; i < 3; ++i)
            v[i] /= len;
}

// Skinning weights of the vertex for mode s (1..6); count of weights.
int skin_weights(const xf_source *src, uint32_t s, uint32_t index, float wt[4])
{
    // Attribute slot 1 carries the weights.
    float w[4];
    src->fetch(src->ctx, 1, index, w);
    switch (s) {
    // Modes 1, 3 and 5 derive the last weight so that the sum is 1: in mode 3, stored weights 0.5
    // and 0.3 give a third of 0.2. Modes 2, 4 and 6 take every weight as stored, whatever the sum.
    // The count returned is also the number of model-view matrices that eye_space blends.
    case 1: wt[0] = w[0], wt[1] = 1.0f - w[0]; return 2;
    case 2: wt[0] = w[0], wt[1] = w[1]; return 2;
    case 3: wt[0] = w[0], wt[1] = w[1], wt[2] = 1.0f - w[0] - w[1]; return 3;
    case 4: wt[0] = w[0], wt[1] = w[1], wt[2] = w[2]; return 3;
    case 5: wt[0] = w[0], wt[1] = w[1], wt[2] = w[2], wt[3] = 1.0f - w[0] - w[1] - w[2]; return 4;
    default: memcpy(wt, w, 16); return 4;
    }
}

// The skin mode in effect: -1 for the composite case, else the weight count
// source (0: model-view 0 alone).
int skin_mode(const nv2a_ffp_block *b)
{
    const uint32_t s = b->skin_mode;
    // Tested before the mode itself: with composite_only set there is no separate eye-space step,
    // so a skin mode has no effect on the position.
    if (b->composite_only)
        return -1;
    if (s == 0)
        return 0;
    if (!(s_skin_seen & 1u << s)) {
        s_skin_seen |= 1u << s;
        printf("  [GPU] fixed-function skinning, mode %u\n", s);
    }
    return (int)s;
}

// Eye position (and, with a normal, the eye normal) blended over the model-views.
void eye_space(const nv2a_ffp_block *b, const xf_source *src, int mode, uint32_t index, const float p[4],
               const float *n, float eye[4], float en[3])
{
    // The preset weight of 1 serves the unskinned case, where model-view 0 is applied alone and
    // skin_weights is not called.
    float wt[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    const int count = mode > 0 ? skin_weights(src, (uint32_t)mode, index, wt) : 1;
    eye[0] = eye[1] = eye[2] = eye[3] = 0.0f;
    if (en)
        en[0] = en[1] = en[2] = 0.0f;
    for (int k = 0; k < count; ++k) {
        // Weight k belongs to model-view k. The blended normal is not unit length in general; the
        // caller normalises it.
        const float *mv = &b->modelview[k][0][0];
        float e[4];
        mul(mv, p, e);
        for (int i = 0; i < 4; ++i)
            eye[i] += wt[k] * e[i];
        if (en) {
            float t[3];
            mul3(mv, n, t);
            for (int i = 0; i < 3; ++i)
                en[i] += wt[k] * t[i];
        }
    }
}

// Sums the scene ambient and up to eight lights in eye space, with position and normal taken
// through model-view 0. The result is not clamped here; xf_ffp_vertex limits it to 0..1.
void light_colour(const nv2a_ffp_block *b, const xf_source *src, uint32_t index, const float p[4],
                  const float n_in[3], float out[4])
{
    const float *mv = &b->modelview[0][0][0];
    float N[3], E[4];
    mul3(mv, n_in, N);
    normalise(N, 1e-8f);
    mul(mv, p, E);
    // The eye sits at the origin, so a positive dot product means the normal points away from the
    // viewer; it is turned round to light the visible side.
    if (b->flip_normals && dot3(E, N) > 0.0f)
        for (float &c : N)
            c = -c;
    float vc[4];
    const int have_vc = src->fetch(src->ctx, b->diffuse_slot, index, vc);
    // The vertex colour scales a light's ambient or diffuse part only if the block asks for it and
    // the fetch succeeded, so vc is not read after a failed fetch.
    const int amb_vc = have_vc && b->ambient_from_vertex, dif_vc = have_vc && b->diffuse_from_vertex;
    out[0] = b->scene_ambient[0];
    out[1] = b->scene_ambient[1];
    out[2] = b->scene_ambient[2];
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t mode = b->light_mode[k];
        if (!mode)
            continue;
        const nv2a_ffp_light *l = &b->lights[k];
        float L[3], att = 1.0f;
        // Mode 1 is a directional light: its direction is used as stored, without normalising, and
        // there is no attenuation. Any other nonzero mode is handled as a light with a position.
        if (mode == 1) {
            L[0] = l->direction[0], L[1] = l->direction[1], L[2] = l->direction[2];
        } else {
            for (uint32_t i = 0; i < 3; ++i)
                L[i] = l->position[i] - E[i];
            const float d = sqrtf(dot3(L, L));
            if (d > 1e-8f)
                for (float &c : L)
                    c /= d;
            // The fourth ambient component holds the light's range. Zero or less means no limit; a
            // vertex beyond the range gets nothing from this light, not even ambient.
            const float range = l->ambient[3];
            if (range > 0.0f && range < d)
                continue;
            // Constant, linear and quadratic terms: with 1, 0 and 0.25 at distance 2 the sum is 2
            // and the light counts half. A sum near zero or below falls back to full strength
            // instead of dividing by it.
            const float sum = l->attenuation[0] + l->attenuation[1] * d + l->attenuation[2] * d * d;
            att = sum > 1e-8f ? 1.0f / sum : 1.0f;
        }
        // A light behind the surface gives 0 here, so only its ambient part remains.
        const float ndl = fmaxf(0.0f, dot3(L, N));
        for (uint32_t c = 0; c < 3; ++c) {
            float amb = l->ambient[c], dif = l->diffuse[c];
            if (amb_vc)
                amb *= vc[c];
            if (dif_vc)
                dif *= vc[c];
            out[c] += (dif * ndl + amb) * att;
        }
    }
    out[3] = dif_vc ? vc[3] : b->material_alpha;
}

// The executor's attribute slots as the transform's source.
int exec_fetch(void *, uint32_t slot, uint32_t index, float out[4])
{
    // The mask keeps the slot within the 16 attribute arrays.
    return fetch_attr(&nv2a_pb_exec_state()->arrays[slot & 15], index, out);
}

// The fixed-function parameters of the batch being transformed (null: none,
// each vertex reads the state afresh).
const nv2a_ffp_block *s_batch_ffp;
// Filled once before the vertex loop of xf_batch_cpu, to spare rebuilding the block for each
// vertex. s_batch_ffp goes back to null on both ways out of that loop, so a later transform_vertex
// call cannot pick up the parameters of a finished batch.
nv2a_ffp_block s_batch_ffp_store;

void ffp_block_now(nv2a_ffp_block *b)
{
    // The second member has the opposite sense of the switch: it is set when skinning is off. The
    // switches must have been read before this, as -1 would count as on.
    const nv2a_ffp_switches sw = {s_cmat, !s_skin_on, s_mvp, s_flip_normals};
    raw_ffp_block(b, draw_inline_active(), &sw);
}

int ffp_clip(const nv2a_ffp_block *b, const xf_source *src, uint32_t index, float p[4], float clip[4]);

// The first vertex of a draw under RECOMP_FFP_TRACE: its input, clip position,
// constants 58 and 59, and the composite, model-view 0 and projection rows.
void ffp_vertex_trace(const nv2a_ffp_block *b, const xf_source *src, uint32_t index)
{
    float p[4], clip[4];
    if (!ffp_clip(b, src, index, p, clip))
        return;
    const nv2a_vec4 *c58 = nv2a_vsh_constant(58), *c59 = nv2a_vsh_constant(59);
    fprintf(stderr, "[FFP] skin %u in %g %g %g %g clip %g %g %g %g c58 %g %g %g %g c59 %g %g %g %g\n", b->skin_mode, p[0], p[1],
           p[2], p[3], clip[0], clip[1], clip[2], clip[3], c58->x, c58->y, c58->z, c58->w, c59->x, c59->y, c59->z,
           c59->w);
    for (int r = 0; r < 4; ++r) {
        const float *c = b->composite[r], *m = b->modelview[0][r], *q = b->projection[r];
        fprintf(stderr, "[FFP]   comp %9.4g %9.4g %9.4g %9.4g | mv %9.4g %9.4g %9.4g %9.4g | proj %9.4g %9.4g %9.4g %9.4g\n",
               c[0], c[1], c[2], c[3], m[0], m[1], m[2], m[3], q[0], q[1], q[2], q[3]);
    }
}

int transform_ffp(uint32_t index, nv2a_xf_vertex *out)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    nv2a_ffp_block local;
    const nv2a_ffp_block *b = s_batch_ffp;
    if (!b) {
        ffp_block_now(&local);
        b = &local;
    }
    const xf_source src = {exec_fetch, nullptr};
    const float aa[2] = {g->aa_x, g->aa_y};
    // A changed draw_count marks the first vertex of a new draw. The file is looked for again at
    // each such vertex until eight draws are traced, so creating it while the program runs starts
    // the trace.
    if (s_ffp_trace && s_ffp_draws_traced < 8 && s_ffp_traced_draw != g->draw_count &&
        access(s_ffp_trace, F_OK) == 0) {
        s_ffp_traced_draw = g->draw_count;
        ++s_ffp_draws_traced;
        ffp_vertex_trace(b, &src, index);
    }
    return xf_ffp_vertex(b, &src, index, aa, out);
}

int transform_vsh(uint32_t index, nv2a_xf_vertex *out)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    float in[16][4];
    // An attribute whose array has size 0 is not fetched; all vertices of the batch then share its
    // current value.
    for (uint32_t i = 0; i < 16; ++i) {
        if (!g->arrays[i].size)
            memcpy(in[i], g->current_attr[i], 16);
        else
            fetch_attr(&g->arrays[i], index, in[i]);
    }
    if (!nv2a_vsh_run(in, out))
        return 0;
    const float aa[2] = {g->aa_x, g->aa_y};
    xf_vsh_finish(out, aa);
    return 1;
}

// Undoes the perspective divide, since a clip edge can be interpolated linearly only before that
// divide. For example x 100 with w 2 becomes 200. Colours and texture coordinates were never
// divided by w and stay as they are.
void homogeneous(const nv2a_xf_vertex *v, nv2a_xf_vertex *h)
{
    *h = *v;
    h->pos.x *= v->pos.w;
    h->pos.y *= v->pos.w;
    h->pos.z *= v->pos.w;
}

// Signed distance, zero or more being inside. Plane 0 keeps w at 0.001 or above; plane 1 keeps z /
// w at s_near_z or above, written as a product so that no division by w is needed.
float plane_distance(const nv2a_xf_vertex *h, int plane)
{
    return plane == 0 ? h->pos.w - 0.001f : h->pos.z - h->pos.w * s_near_z;
}

// Transformed vertices and, for a rebased index list, the list that maps
// positions to them (null: one vertex per position).
struct xf_draw_ctx {
    const nv2a_xf_vertex *verts;
    const uint16_t *map;
};

void xf_tri(uint32_t a, uint32_t b, uint32_t c, uint32_t, void *p)
{
    const xf_draw_ctx *d = (const xf_draw_ctx *)p;
    if (d->map)
        a = d->map[a], b = d->map[b], c = d->map[c];
    raster_xf_clipped(&d->verts[a], &d->verts[b], &d->verts[c]);
}

} // namespace

namespace {
// The fetched position p of a vertex and its clip-space position; 0 when the
// position cannot be read.
int ffp_clip(const nv2a_ffp_block *b, const xf_source *src, uint32_t index, float p[4], float clip[4])
{
    if (!src->fetch(src->ctx, 0, index, p))
        return 0;
    // With a skin mode of 0 or more the position goes through the blended model-views and then the
    // projection; in the composite case one matrix does both.
    const int mode = skin_mode(b);
    if (mode >= 0) {
        float eye[4];
        eye_space(b, src, mode, index, p, nullptr, eye, nullptr);
        mul(&b->projection[0][0], eye, clip);
    } else {
        mul(&b->composite[0][0], p, clip);
    }
    return 1;
}
} // namespace

int xf_ffp_vertex(const nv2a_ffp_block *b, const xf_source *src, uint32_t index, const float aa[2],
                  nv2a_xf_vertex *out)
{
    float p[4], clip[4];
    if (!ffp_clip(b, src, index, p, clip))
        return 0;
    const int mode = skin_mode(b);
    const float w = clip[3];
    // The negated test also rejects a NaN w. A negative w passes, as clipping deals with it later.
    if (!(fabsf(w) > 1e-6f))
        return 0;
    memset(out, 0, sizeof *out);
    const float *c59 = b->viewport_offset;
    // Divide by w, add the viewport offset, then scale x and y, offset included, by the
    // antialiasing factors. Clip x 2 with w 4, offset 320 and factor 2 gives 641. w is kept
    // undivided because clipping and perspective correction need it.
    out->pos = {(clip[0] / w + c59[0]) * aa[0], (clip[1] / w + c59[1]) * aa[1], clip[2] / w + c59[2], w};
    // Colour.
    float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f}, n[4];
    // Lighting needs a normal from slot 2. Without one, or with lighting off, the vertex's own
    // diffuse colour is used, and white if that is absent too.
    const int have_normal = src->fetch(src->ctx, 2, index, n);
    if (b->lighting && have_normal) {
        light_colour(b, src, index, p, n, colour);
    } else if (!src->fetch(src->ctx, b->diffuse_slot, index, colour)) {
        colour[0] = colour[1] = colour[2] = colour[3] = 1.0f;
    }
    out->diffuse = {fminf(fmaxf(colour[0], 0.0f), 1.0f), fminf(fmaxf(colour[1], 0.0f), 1.0f),
                    fminf(fmaxf(colour[2], 0.0f), 1.0f), fminf(fmaxf(colour[3], 0.0f), 1.0f)};
    // Texture coordinates.
    for (uint32_t m = 0; m < 4; ++m) {
        float t[4];
        // Stage 0 names its own slot; stages 1 to 3 read slots 10 to 12.
        src->fetch(src->ctx, m == 0 ? b->tex0_slot : 9 + m, index, t);
        const uint32_t tm_on = b->texture_matrix_on[m];
        const uint32_t *gen = &b->texgen[4 * m];
        if ((tm_on || gen[0] || gen[1]) && !(s_stage_seen & 1u << m)) {
            s_stage_seen |= 1u << m;
            printf("  [GPU] fixed-function stage %d: texture matrix %u, texgen S %X T %X\n", (int)m, tm_on, gen[0],
                   gen[1]);
        }
        if (b->texgen_needs_normal[m] && have_normal) {
            float eye[4], N[3];
            // In the composite case mode is -1, which is replaced by 0 here because generated
            // coordinates still need an eye-space position and normal.
            eye_space(b, src, mode > 0 ? mode : 0, index, p, n, eye, N);
            normalise(N, 1e-8f);
            float u[3] = {eye[0], eye[1], eye[2]};
            normalise(u, 0.0f);
            const float nu = dot3(N, u);
            // Reflects the unit vector from the eye to the vertex about the normal. Looking along
            // (0, 0, -1) at a normal of (0, 0, 1), nu is -1 and the result is (0, 0, 1).
            const float f[3] = {u[0] - 2 * nu * N[0], u[1] - 2 * nu * N[1], u[2] - 2 * nu * N[2]};
            const float mm = sqrtf(f[0] * f[0] + f[1] * f[1] + (f[2] + 1) * (f[2] + 1));
            for (uint32_t c = 0; c < 3; ++c) {
                // 0x8511 takes the eye normal, 0x8512 the reflected vector, and 0x2402 the
                // sphere-map coordinate, for S and T only. In the example above mm is 2, so S and
                // T are both 0.5, the centre of the map. A mode with no match leaves the fetched
                // coordinate in place.
                if (gen[c] == 0x8511)
                    t[c] = N[c];
                else if (gen[c] == 0x8512)
                    t[c] = f[c];
                else if (gen[c] == 0x2402 && c < 2 && 2 * mm > 1e-8f)
                    t[c] = f[c] / (2 * mm) + 0.5f;
            }
        }
        // Has to come before the texture matrix, whose last column is multiplied by this value.
        if (gen[3] == 0)
            t[3] = 1.0f;
        if (tm_on) {
            float r[4];
            mul(&b->texture[m][0][0], t, r);
            memcpy(t, r, 16);
        }
        out->tex[m] = {t[0], t[1], t[2], t[3]};
    }
    return 1;
}

void xf_vsh_finish(nv2a_xf_vertex *out, const float aa[2])
{
    // Only positive zero is replaced, so that later divisions by w work. Negative zero stays and
    // is treated as outside by the w plane.
    if (out->pos.w == 0.0f && !std::signbit(out->pos.w))
        out->pos.w = 1.0f;
    out->pos.x *= aa[0];
    out->pos.y *= aa[1];
}

int transform_vertex(uint32_t index, nv2a_xf_vertex *out)
{
    read_switches();
    // The low two bits of xf_mode select the road, 2 being the vertex program; RECOMP_NO_VSH sends
    // such vertices through the fixed-function one.
    if ((nv2a_pb_exec_state()->xf_mode & 3) == 2 && !s_no_vsh)
        return transform_vsh(index, out);
    return transform_ffp(index, out);
}

// Walks the polygon's edges, keeping inside vertices and adding one wherever an edge crosses the
// plane. Positions must be in the form homogeneous() makes. out must not be in and needs room for
// n + 1 vertices when the input is convex.
int xf_clip_poly(const nv2a_xf_vertex *in, int n, int plane, nv2a_xf_vertex *out)
{
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const nv2a_xf_vertex *p = &in[i], *q = &in[(i + 1) % n];
        const float dp = plane_distance(p, plane), dq = plane_distance(q, plane);
        if (dp >= 0.0f)
            out[m++] = *p;
        if ((dp >= 0.0f) != (dq >= 0.0f)) {
            // Distances 3 and -1 give t = 0.75. The divisor cannot be zero, since one distance is
            // negative and the other is not.
            const float t = dp / (dp - dq);
            const float *a = &p->pos.x, *b = &q->pos.x;
            float *o = &out[m].pos.x;
            // Treats the vertex as 32 consecutive floats, eight vectors of four. A field added to
            // nv2a_xf_vertex needs this count changed as well.
            for (int k = 0; k < 32; ++k)
                o[k] = a[k] + t * (b[k] - a[k]);
            // Puts the new vertex exactly on the plane, removing rounding error; for plane 0 this
            // also keeps w positive for the divide that follows clipping.
            if (plane == 0)
                out[m].pos.w = 0.001f;
            else
                out[m].pos.z = out[m].pos.w * s_near_z;
            ++m;
        }
    }
    return m;
}

void raster_xf_clipped(const nv2a_xf_vertex *a, const nv2a_xf_vertex *b, const nv2a_xf_vertex *c)
{
    read_switches();
    nv2a_xf_vertex h[3];
    homogeneous(a, &h[0]);
    homogeneous(b, &h[1]);
    homogeneous(c, &h[2]);
    const int near_on = s_near_on >= 0 ? s_near_on : s_clip_near;
    int inside = 1;
    for (int i = 0; i < 3; ++i) {
        for (int plane = 0; plane < (near_on ? 2 : 1); ++plane) {
            const float d = plane_distance(&h[i], plane);
            // One infinite or NaN distance drops the whole triangle, as no usable crossing point
            // could be computed from it.
            if (!std::isfinite(d))
                return;
            inside &= d >= 0.0f;
        }
    }
    // The untouched originals are passed on, which saves the multiply and divide by w and its
    // rounding.
    if (inside) {
        raster_xf_triangle(a, b, c);
        return;
    }
    // A triangle gains at most one vertex per plane.
    nv2a_xf_vertex p1[4], p2[5];
    int n = xf_clip_poly(h, 3, 0, p1);
    const nv2a_xf_vertex *poly = p1;
    if (near_on && n > 0) {
        n = xf_clip_poly(p1, n, 1, p2);
        poly = p2;
    }
    // Triangles lost to the near plane are counted here too, not just those with too small a w.
    if (n < 3) {
        ++nv2a_draw_stats_get()->xf_behind_eye;
        return;
    }
    nv2a_xf_vertex v[5];
    for (int i = 0; i < n; ++i) {
        v[i] = poly[i];
        v[i].pos.x /= v[i].pos.w;
        v[i].pos.y /= v[i].pos.w;
        v[i].pos.z /= v[i].pos.w;
    }
    // Splits the convex polygon into a fan round its first vertex: five vertices give triangles
    // 0-1-2, 0-2-3 and 0-3-4.
    for (int k = 1; k + 1 < n; ++k)
        raster_xf_triangle(&v[0], &v[k], &v[k + 1]);
}

void raster_xf_triangle(const nv2a_xf_vertex *a, const nv2a_xf_vertex *b, const nv2a_xf_vertex *c)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    nv2a_draw_stats *st = nv2a_draw_stats_get();
    const uint32_t bpp = nv2a_surface_bpp();
    if (bpp != 2 && bpp != 4)
        return;
    const nv2a_xf_vertex *v[3] = {a, b, c};
    // Written as a negated comparison so that NaN is rejected along with zero and negative w.
    if (!(a->pos.w > 0.0f) || !(b->pos.w > 0.0f) || !(c->pos.w > 0.0f)) {
        ++st->xf_behind_eye;
        return;
    }
    // Twice the signed area. Either winding goes on from here; only zero and NaN, caught by
    // comparing the value with itself, are dropped.
    const float area = (b->pos.x - a->pos.x) * (c->pos.y - a->pos.y) - (b->pos.y - a->pos.y) * (c->pos.x - a->pos.x);
    if (area == 0.0f || area != area) {
        ++st->xf_zero_area;
        return;
    }
    nv2a_backend *be = nv2a_backend_current();
    // A back end with a draw hook takes the triangle as three batch vertices, and the CPU setup
    // below is skipped. batch_grow comes after both the vertices and their extensions are filled
    // in.
    if (be && be->on_draw) {
        ++st->xf_to_backend;
        nv2a_batch_vertex *s = backend_slot();
        if (!s)
            return;
        nv2a_batch_vertex_ext *e = backend_slot_ext();
        for (int k = 0; k < 3; ++k) {
            backend_from_xf(v[k], &s[k]);
            backend_ext_from_xf(v[k], &e[k]);
        }
        batch_grow();
        return;
    }
    st->x_min = fminf(st->x_min, a->pos.x), st->x_max = fmaxf(st->x_max, a->pos.x);
    st->y_min = fminf(st->y_min, a->pos.y), st->y_max = fmaxf(st->y_max, a->pos.y);
    st->z_min = fminf(st->z_min, a->pos.z), st->z_max = fmaxf(st->z_max, a->pos.z);
    raster_setup t;
    memset(&t, 0, sizeof t);
    const nv2a_tex_stage *s0 = &g->tex[0];
    const int swz = nv2a_tex_size_from_format(s0->format);
    float minx = a->pos.x, maxx = a->pos.x, miny = a->pos.y, maxy = a->pos.y;
    nv2a_vec4 fog_rgba;
    nv2a_rc_unpack(g->fog_color, &fog_rgba);
    for (int k = 0; k < 3; ++k) {
        const nv2a_xf_vertex *p = v[k];
        const float rhw = 1.0f / p->pos.w;
        t.x[k] = p->pos.x, t.y[k] = p->pos.y, t.z[k] = p->pos.z;
        t.rhw[k] = rhw;
        t.diffuse[k] = p->diffuse;
        t.specular[k] = p->specular;
        // Dividing by w makes the coordinate linear across the screen, for perspective-correct
        // interpolation. If swz is set, it is first scaled by the texture size: 0.5 on a width of
        // 256 with w 2 gives 64.
        t.st0[k][0] = p->tex[0].x * (swz ? (float)s0->width : 1.0f) * rhw;
        t.st0[k][1] = p->tex[0].y * (swz ? (float)s0->height : 1.0f) * rhw;
        // Without combiners these fields keep the zeros from the memset.
        if (s_xf_combiners) {
            for (int m = 0; m < 4; ++m) {
                t.tex[k][m][0] = p->tex[m].x * rhw;
                t.tex[k][m][1] = p->tex[m].y * rhw;
                t.tex[k][m][2] = p->tex[m].z * rhw;
                t.tex[k][m][3] = p->tex[m].w * rhw;
            }
            t.fog[k] = fog_factor(p->fog.x);
        }
        minx = fminf(minx, p->pos.x), maxx = fmaxf(maxx, p->pos.x);
        miny = fminf(miny, p->pos.y), maxy = fmaxf(maxy, p->pos.y);
    }
    t.fog_color[0] = fog_rgba.z, t.fog_color[1] = fog_rgba.y, t.fog_color[2] = fog_rgba.x, t.fog_color[3] = fog_rgba.w;
    t.inv_area2 = 1.0f / area;
    t.bpp = bpp;
    t.textured = s0->valid && s_xf_textured;
    t.combiners = (uint32_t)s_xf_combiners;
    t.zbuf = g->depth_test_enable || g->depth_mask ? zbuf_current() : nullptr;
    const float cx1 = fminf((float)(g->clip_x + g->clip_w), (float)RASTER_ZBUF_W);
    const float cy1 = fminf((float)(g->clip_y + g->clip_h), (float)RASTER_ZBUF_H);
    // Inclusive pixel bounds of the triangle within the clip rectangle and the depth buffer's
    // size: x from 10.2 to 12.5 covers columns 10 to 12.
    const float c0 = fmaxf((float)g->clip_x, floorf(minx)), c1 = fminf(cx1, ceilf(maxx)) - 1.0f;
    const float r0 = fmaxf((float)g->clip_y, floorf(miny)), r1 = fminf(cy1, ceilf(maxy)) - 1.0f;
    // Compared as floats, before the conversion to int, because converting a value outside int's
    // range is undefined. Past this test the bounds are ordered.
    if (!(c0 <= c1) || !(r0 <= r1)) {
        ++st->xf_off_surface;
        raster_note_off_surface();
        return;
    }
    t.col0 = (int)c0, t.col1 = (int)c1, t.row0 = (int)r0, t.row1 = (int)r1;
    ++st->xf_rasterised;
    // The second argument is the pixel count of the bounding box, not of the triangle: 3 columns
    // by 2 rows pass 6.
    xf_queue_add(&t, (uint32_t)((t.col1 - t.col0 + 1) * (t.row1 - t.row0 + 1)));
    ++g->tri_count;
    note_drawn();
}

namespace {

// The first fixed-function batches under RECOMP_FFP_TRACE: the batch, its
// composite matrix and its first four vertices in and out.
void ffp_batch_trace(uint32_t n)
{
    if (!s_ffp_trace || s_ffp_batches_traced >= 4)
        return;
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const float *m = g->composite;
    fprintf(stderr, "  [FFP] batch %u prim %u n %u mode 0x%X clip %ux%u+%u+%u aa %gx%g\n  [FFP]   M = %g %g %g %g | %g %g %g %g | "
           "%g %g %g %g | %g %g %g %g\n",
           s_ffp_batches_traced++, g->primitive, n, g->xf_mode, g->clip_w, g->clip_h, g->clip_x, g->clip_y, g->aa_x,
           g->aa_y, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
    for (uint32_t k = 0; k < n && k < 4; ++k) {
        float p[4];
        fetch_attr(&g->arrays[0], g->index_list[k], p);
        const nv2a_vec4 &o = s_xf[k].pos;
        fprintf(stderr, "  [FFP]   v%u (%g %g %g %g) -> (%g %g %g, w %g)\n", g->index_list[k], p[0], p[1], p[2], p[3], o.x, o.y,
               o.z, o.w);
    }
}

// Every 20,000th vertex-program batch of more than 2 indices under
// RECOMP_VSH_TRACE=N, N times in all: its inputs, key constants and outputs.
void vsh_batch_trace(uint32_t n)
{
    // The test on n also ensures that the three indices and outputs printed below exist.
    if (s_vsh_trace <= 0 || (int)s_vsh_traced >= s_vsh_trace || n <= 2)
        return;
    // The count is taken before it is raised, so the first qualifying batch is traced, then the
    // 20,001st.
    if (s_vsh_trace_batches++ % 20000 != 0)
        return;
    ++s_vsh_traced;
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    fprintf(stderr, "[VTRACE] prim %u n %u idx %u %u %u\n", g->primitive, n, g->index_list[0], g->index_list[1],
           g->index_list[2]);
    for (uint32_t i = 0; i < 16; ++i) {
        const nv2a_vertex_attr *a = &g->arrays[i];
        if (!a->size)
            continue;
        float v[4];
        fetch_attr(a, g->index_list[0], v);
        fprintf(stderr, "[VTRACE]   v%u off %08X type %u size %u stride %u = %g %g %g %g\n", i, a->offset, a->type, a->size,
               a->stride, v[0], v[1], v[2], v[3]);
    }
    static const uint32_t k_consts[] = {58, 59, 96, 97, 112, 113, 114, 115};
    for (uint32_t c : k_consts) {
        const nv2a_vec4 *r = nv2a_vsh_constant(c);
        fprintf(stderr, "[VTRACE]   c[%u] %g %g %g %g%c", c, r->x, r->y, r->z, r->w, '\n');
    }
    for (uint32_t k = 0; k < 3; ++k) {
        const nv2a_vec4 &o = s_xf[k].pos;
        fprintf(stderr, "[VTRACE]   out%u pos %g %g %g %g\n", k, o.x, o.y, o.z, o.w);
    }
}

} // namespace

void xf_batch_cpu(void)
{
    read_switches();
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    nv2a_draw_stats *st = nv2a_draw_stats_get();
    const int vsh = (g->xf_mode & 3) == 2 && !s_no_vsh;
    // Indices beyond the 65,536th are ignored, which keeps the loop within s_xf.
    const uint32_t n = g->index_count < XF_MAX ? g->index_count : XF_MAX;
    // Primitive numbers below 5 are entered in the statistics and go no further on this road.
    if (g->primitive < 5) {
        if (vsh) {
            ++st->vsh_batches;
            st->vsh_vertices += n;
        } else {
            ++st->ffp_batches;
        }
        return;
    }
    if (!s_xf) {
        s_xf = (nv2a_xf_vertex *)calloc(XF_MAX, sizeof(nv2a_xf_vertex));
        if (!s_xf)
            return;
    }
    if (!vsh) {
        ffp_block_now(&s_batch_ffp_store);
        s_batch_ffp = &s_batch_ffp_store;
    }
    // Reusing a result is right only if the program would give the same output again for that
    // index, so the cache is off while nv2a_vsh_cxt_write is nonzero.
    const int cache = vsh && s_cache_on && !nv2a_vsh_cxt_write();
    int32_t slots[CACHE_SIZE];
    // Filling with 0xFF bytes makes every slot -1, which means empty.
    if (cache)
        memset(slots, 0xFF, sizeof slots);
    const uint64_t xf_t0 = nv2a_prof_start();
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t index = g->index_list[k];
        if (cache) {
            // A slot holds a list position, so the index found there must be compared. Indices 5
            // and 261 share slot 5: after 261 takes it, another 5 is transformed again.
            const int32_t at = slots[index & 0xFF];
            if (at >= 0 && g->index_list[at] == index) {
                s_xf[k] = s_xf[at];
                continue;
            }
            slots[index & 0xFF] = (int32_t)k;
        }
        // A single vertex that fails drops the whole batch before anything is drawn.
        if (!transform_vertex(index, &s_xf[k])) {
            s_batch_ffp = nullptr;
            return;
        }
    }
    s_batch_ffp = nullptr;
    nv2a_prof_add(vsh ? NV2A_PROF_VP_XF : NV2A_PROF_FF_XF, xf_t0, n);
    const nv2a_vertex_attr *tc = texcoord_attr();
    const int tc_present = tc->offset && tc->stride;
    if (vsh) {
        s_xf_textured = 1;
        ++st->vsh_batches;
        st->vsh_vertices += n;
    } else {
        s_xf_textured = tc_present;
        ++st->ffp_batches;
    }
    s_xf_no_tex = !s_xf_textured;
    s_xf_combiners = g->combiner_control_seen && !s_no_combiners;
    if (vsh)
        vsh_batch_trace(n);
    else
        ffp_batch_trace(n);
    nv2a_backend *be = nv2a_backend_current();
    // The CPU rasteriser needs its surface set up first, and the batch ends if that fails. With a
    // drawing back end the call is skipped.
    if (!(be && be->on_draw) && !surface_begin_batch(g_xbox_mem_offset))
        return;
    batch_note_state();
    xf_draw(s_xf, nullptr, g->primitive, n, nv2a_vsh_constant(59)->z, s_clip_near, s_xf_textured, s_xf_combiners);
    if (be && be->on_draw && batch_count())
        backend_flush(s_xf_textured, s_xf_combiners);
}

void xf_draw(const nv2a_xf_vertex *verts, const uint16_t *map, uint32_t primitive, uint32_t count, float near_z,
             int near_clip, int textured, int combiners)
{
    // The settings travel to the triangle callback through file-level variables, so one xf_draw
    // must not run inside another.
    read_switches();
    s_near_z = near_z;
    s_near_on = near_clip != 0;
    s_xf_textured = textured;
    s_xf_combiners = combiners;
    xf_draw_ctx ctx = {verts, map};
    const uint64_t t0 = nv2a_prof_start();
    draw_split_triangles(primitive, count, xf_tri, &ctx);
    nv2a_prof_add(NV2A_PROF_CLIP, t0, 0);
    // Flushed before returning, so that triangles queued under this draw's settings do not wait
    // for the next one.
    xf_queue_flush();
    // Hands the near-plane choice back to the switch for direct callers of raster_xf_clipped.
    s_near_on = -1;
}

void nv2a_xf_reset(void)
{
    // Setting s_cache_on to -1 is what makes the next read_switches read the environment again.
    s_cache_on = s_clip_near = s_skin_on = s_mvp = s_cmat = s_flip_normals = s_no_vsh = s_no_combiners = -1;
    s_skin_seen = s_stage_seen = 0;
    s_ffp_batches_traced = s_ffp_draws_traced = s_vsh_trace_batches = s_vsh_traced = 0;
    s_ffp_traced_draw = 0;
}
