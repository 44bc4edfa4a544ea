// The CPU transform road: every index of a batch is transformed on the CPU
// (fixed-function matrices, lights, texture-coordinate generation and texture
// matrices, or the vertex-program interpreter), triangles are clipped against
// w and the near plane, and the survivors go to the back end's batch or to the
// CPU rasteriser's queue.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"
#include "nv2a/nv2a_combiner.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_raster.h"

namespace {

enum : uint32_t { XF_MAX = 0x10000, CACHE_SIZE = 256 };

nv2a_xf_vertex *s_xf;
float s_near_z;    // z of constant 59, latched per batch
int s_xf_no_tex;
int s_xf_textured;
int s_xf_combiners;

int s_cache_on = -1, s_clip_near = -1, s_skin_on = -1, s_mvp = -1, s_cmat = -1, s_flip_normals = -1;
int s_no_vsh = -1, s_no_combiners = -1;
uint32_t s_skin_seen;   // modes 0..6 printed
uint32_t s_stage_seen;  // stages printed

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
}

float reg_f(uint32_t method)
{
    float f;
    memcpy(&f, &nv2a_pb_exec_shadow()[method / 4], 4);
    return f;
}
uint32_t reg_u(uint32_t method) { return nv2a_pb_exec_shadow()[method / 4]; }

// Row-major 4 x 4 from 16 shadow words.
void reg_mat(uint32_t method, float m[16])
{
    for (int i = 0; i < 16; ++i)
        m[i] = reg_f(method + 4 * (uint32_t)i);
}

void const_mat(uint32_t first, float m[16])
{
    for (uint32_t r = 0; r < 4; ++r)
        memcpy(&m[4 * r], nv2a_vsh_constant(first + r), 16);
}

void mul(const float m[16], const float v[4], float out[4])
{
    for (int r = 0; r < 4; ++r)
        out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + m[4 * r + 3] * v[3];
}

void mul3(const float m[16], const float v[3], float out[3])
{
    for (int r = 0; r < 3; ++r)
        out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2];
}

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void normalise(float v[3], float floor_len)
{
    const float len = sqrtf(dot3(v, v));
    if (len > floor_len)
        for (int i = 0; i < 3; ++i)
            v[i] /= len;
}

// Skinning weights of the vertex for mode s (1..6); count of weights.
int skin_weights(uint32_t s, uint32_t index, float wt[4])
{
    float w[4];
    fetch_attr(&nv2a_pb_exec_state()->arrays[1], index, w);
    switch (s) {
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
int skin_mode(void)
{
    const uint32_t s = reg_u(0x328);
    if (!s_skin_on || s > 6)
        return -1;
    if (s == 0)
        return s_mvp ? 0 : -1;
    if (!(s_skin_seen & 1u << s)) {
        s_skin_seen |= 1u << s;
        printf("  [GPU] fixed-function skinning, mode %u\n", s);
    }
    return (int)s;
}

// Eye position (and, with a normal, the eye normal) blended over the model-views.
void eye_space(int mode, uint32_t index, const float p[4], const float *n, float eye[4], float en[3])
{
    float wt[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    const int count = mode > 0 ? skin_weights((uint32_t)mode, index, wt) : 1;
    eye[0] = eye[1] = eye[2] = eye[3] = 0.0f;
    if (en)
        en[0] = en[1] = en[2] = 0.0f;
    for (int k = 0; k < count; ++k) {
        float mv[16], e[4];
        reg_mat(0x480 + 64 * (uint32_t)k, mv);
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

void light_colour(uint32_t index, const float p[4], const float n_in[3], float out[4])
{
    float mv[16], N[3], E[4];
    reg_mat(0x480, mv);
    mul3(mv, n_in, N);
    normalise(N, 1e-8f);
    mul(mv, p, E);
    if (s_flip_normals && dot3(E, N) > 0.0f)
        for (float &c : N)
            c = -c;
    float vc[4];
    const int have_vc = fetch_attr(color_attr(), index, vc);
    const uint32_t cm = reg_u(0x298);
    const int amb_vc = have_vc && (cm & 0xC) == 4, dif_vc = have_vc && (cm & 0x30) == 0x10;
    out[0] = reg_f(0xA10);
    out[1] = reg_f(0xA14);
    out[2] = reg_f(0xA18);
    const uint32_t modes = reg_u(0x3BC);
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t mode = modes >> (2 * k) & 3;
        if (!mode)
            continue;
        const uint32_t R = 0x1000 + 128 * k;
        float L[3], att = 1.0f;
        if (mode == 1) {
            L[0] = reg_f(R + 0x34), L[1] = reg_f(R + 0x38), L[2] = reg_f(R + 0x3C);
        } else {
            for (uint32_t i = 0; i < 3; ++i)
                L[i] = reg_f(R + 0x5C + 4 * i) - E[i];
            const float d = sqrtf(dot3(L, L));
            if (d > 1e-8f)
                for (float &c : L)
                    c /= d;
            const float range = reg_f(R + 0x24);
            if (range > 0.0f && range < d)
                continue;
            const float sum = reg_f(R + 0x68) + reg_f(R + 0x6C) * d + reg_f(R + 0x70) * d * d;
            att = sum > 1e-8f ? 1.0f / sum : 1.0f;
        }
        const float ndl = fmaxf(0.0f, dot3(L, N));
        for (uint32_t c = 0; c < 3; ++c) {
            float amb = reg_f(R + 4 * c), dif = reg_f(R + 0xC + 4 * c);
            if (amb_vc)
                amb *= vc[c];
            if (dif_vc)
                dif *= vc[c];
            out[c] += (dif * ndl + amb) * att;
        }
    }
    out[3] = dif_vc ? vc[3] : reg_f(0x3B4);
}

int transform_ffp(uint32_t index, nv2a_xf_vertex *out)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    float C[16], p[4], clip[4];
    if (s_cmat)
        reg_mat(0x680, C);
    else
        const_mat(0, C);
    if (!fetch_attr(&g->arrays[0], index, p))
        return 0;
    const int mode = skin_mode();
    if (mode >= 0) {
        float eye[4], P[16];
        eye_space(mode, index, p, nullptr, eye, nullptr);
        reg_mat(0x440, P);
        int zero = 1;
        for (float f : P)
            zero &= f == 0.0f;
        if (zero)
            const_mat(0, P);
        mul(P, eye, clip);
    } else {
        mul(C, p, clip);
    }
    const float w = clip[3];
    if (!(fabsf(w) > 1e-6f))
        return 0;
    memset(out, 0, sizeof *out);
    const nv2a_vec4 *c59 = nv2a_vsh_constant(59);
    out->pos = {(clip[0] / w + c59->x) * g->aa_x, (clip[1] / w + c59->y) * g->aa_y, clip[2] / w + c59->z, w};
    // Colour.
    float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f}, n[4];
    const nv2a_vertex_attr *normal = &g->arrays[2];
    if (reg_u(0x314) && normal->size && fetch_attr(normal, index, n)) {
        light_colour(index, p, n, colour);
    } else if (!fetch_attr(color_attr(), index, colour)) {
        colour[0] = colour[1] = colour[2] = colour[3] = 1.0f;
    }
    out->diffuse = {fminf(fmaxf(colour[0], 0.0f), 1.0f), fminf(fmaxf(colour[1], 0.0f), 1.0f),
                    fminf(fmaxf(colour[2], 0.0f), 1.0f), fminf(fmaxf(colour[3], 0.0f), 1.0f)};
    // Texture coordinates.
    for (uint32_t m = 0; m < 4; ++m) {
        float t[4];
        fetch_attr(m == 0 ? texcoord_attr() : &g->arrays[9 + m], index, t);
        const uint32_t tm_on = reg_u(0x420 + 4 * m);
        uint32_t gen[4];
        for (uint32_t c = 0; c < 4; ++c)
            gen[c] = reg_u(0x3C0 + 16 * m + 4 * c);
        if ((tm_on || gen[0] || gen[1]) && !(s_stage_seen & 1u << m)) {
            s_stage_seen |= 1u << m;
            printf("  [GPU] fixed-function stage %d: texture matrix %u, texgen S %X T %X\n", (int)m, tm_on, gen[0],
                   gen[1]);
        }
        int any = 0;
        for (uint32_t c = 0; c < 4; ++c)
            any |= gen[c] == 0x2402 || gen[c] == 0x8511 || gen[c] == 0x8512;
        if (any && normal->size) {
            float nn[4], eye[4], N[3];
            fetch_attr(normal, index, nn);
            eye_space(mode > 0 ? mode : 0, index, p, nn, eye, N);
            normalise(N, 1e-8f);
            float u[3] = {eye[0], eye[1], eye[2]};
            normalise(u, 0.0f);
            const float nu = dot3(N, u);
            const float f[3] = {u[0] - 2 * nu * N[0], u[1] - 2 * nu * N[1], u[2] - 2 * nu * N[2]};
            const float mm = sqrtf(f[0] * f[0] + f[1] * f[1] + (f[2] + 1) * (f[2] + 1));
            for (uint32_t c = 0; c < 3; ++c) {
                if (gen[c] == 0x8511)
                    t[c] = N[c];
                else if (gen[c] == 0x8512)
                    t[c] = f[c];
                else if (gen[c] == 0x2402 && c < 2 && 2 * mm > 1e-8f)
                    t[c] = f[c] / (2 * mm) + 0.5f;
            }
        }
        if (gen[3] == 0)
            t[3] = 1.0f;
        if (tm_on) {
            float T[16], r[4];
            reg_mat(0x6C0 + 64 * m, T);
            mul(T, t, r);
            memcpy(t, r, 16);
        }
        out->tex[m] = {t[0], t[1], t[2], t[3]};
    }
    return 1;
}

int transform_vsh(uint32_t index, nv2a_xf_vertex *out)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    float in[16][4];
    for (uint32_t i = 0; i < 16; ++i) {
        if (!g->arrays[i].size)
            memcpy(in[i], g->current_attr[i], 16);
        else
            fetch_attr(&g->arrays[i], index, in[i]);
    }
    if (!nv2a_vsh_run(in, out))
        return 0;
    if (out->pos.w == 0.0f && !std::signbit(out->pos.w))
        out->pos.w = 1.0f;
    out->pos.x *= g->aa_x;
    out->pos.y *= g->aa_y;
    return 1;
}

void homogeneous(const nv2a_xf_vertex *v, nv2a_xf_vertex *h)
{
    *h = *v;
    h->pos.x *= v->pos.w;
    h->pos.y *= v->pos.w;
    h->pos.z *= v->pos.w;
}

float plane_distance(const nv2a_xf_vertex *h, int plane)
{
    return plane == 0 ? h->pos.w - 0.001f : h->pos.z - h->pos.w * s_near_z;
}

void xf_tri(uint32_t a, uint32_t b, uint32_t c, uint32_t, void *)
{
    raster_xf_clipped(&s_xf[a], &s_xf[b], &s_xf[c]);
}

} // namespace

int transform_vertex(uint32_t index, nv2a_xf_vertex *out)
{
    read_switches();
    if ((nv2a_pb_exec_state()->xf_mode & 3) == 2 && !s_no_vsh)
        return transform_vsh(index, out);
    return transform_ffp(index, out);
}

int xf_clip_poly(const nv2a_xf_vertex *in, int n, int plane, nv2a_xf_vertex *out)
{
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const nv2a_xf_vertex *p = &in[i], *q = &in[(i + 1) % n];
        const float dp = plane_distance(p, plane), dq = plane_distance(q, plane);
        if (dp >= 0.0f)
            out[m++] = *p;
        if ((dp >= 0.0f) != (dq >= 0.0f)) {
            const float t = dp / (dp - dq);
            const float *a = &p->pos.x, *b = &q->pos.x;
            float *o = &out[m].pos.x;
            for (int k = 0; k < 32; ++k)
                o[k] = a[k] + t * (b[k] - a[k]);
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
    int inside = 1;
    for (int i = 0; i < 3; ++i) {
        for (int plane = 0; plane < (s_clip_near ? 2 : 1); ++plane) {
            const float d = plane_distance(&h[i], plane);
            if (!std::isfinite(d))
                return;
            inside &= d >= 0.0f;
        }
    }
    if (inside) {
        raster_xf_triangle(a, b, c);
        return;
    }
    // A triangle gains at most one vertex per plane.
    nv2a_xf_vertex p1[4], p2[5];
    int n = xf_clip_poly(h, 3, 0, p1);
    const nv2a_xf_vertex *poly = p1;
    if (s_clip_near && n > 0) {
        n = xf_clip_poly(p1, n, 1, p2);
        poly = p2;
    }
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
    if (!(a->pos.w > 0.0f) || !(b->pos.w > 0.0f) || !(c->pos.w > 0.0f)) {
        ++st->xf_behind_eye;
        return;
    }
    const float area = (b->pos.x - a->pos.x) * (c->pos.y - a->pos.y) - (b->pos.y - a->pos.y) * (c->pos.x - a->pos.x);
    if (area == 0.0f || area != area) {
        ++st->xf_zero_area;
        return;
    }
    nv2a_backend *be = nv2a_backend_current();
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
        t.st0[k][0] = p->tex[0].x * (swz ? (float)s0->width : 1.0f) * rhw;
        t.st0[k][1] = p->tex[0].y * (swz ? (float)s0->height : 1.0f) * rhw;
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
    const float c0 = fmaxf((float)g->clip_x, floorf(minx)), c1 = fminf(cx1, ceilf(maxx)) - 1.0f;
    const float r0 = fmaxf((float)g->clip_y, floorf(miny)), r1 = fminf(cy1, ceilf(maxy)) - 1.0f;
    if (!(c0 <= c1) || !(r0 <= r1)) {
        ++st->xf_off_surface;
        raster_note_off_surface();
        return;
    }
    t.col0 = (int)c0, t.col1 = (int)c1, t.row0 = (int)r0, t.row1 = (int)r1;
    ++st->xf_rasterised;
    xf_queue_add(&t, (uint32_t)((t.col1 - t.col0 + 1) * (t.row1 - t.row0 + 1)));
    ++g->tri_count;
    note_drawn();
}

void xf_batch_cpu(void)
{
    read_switches();
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    nv2a_draw_stats *st = nv2a_draw_stats_get();
    const int vsh = (g->xf_mode & 3) == 2 && !s_no_vsh;
    const uint32_t n = g->index_count < XF_MAX ? g->index_count : XF_MAX;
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
    const int cache = vsh && s_cache_on && !nv2a_vsh_cxt_write();
    int32_t slots[CACHE_SIZE];
    if (cache)
        memset(slots, 0xFF, sizeof slots);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t index = g->index_list[k];
        if (cache) {
            const int32_t at = slots[index & 0xFF];
            if (at >= 0 && g->index_list[at] == index) {
                s_xf[k] = s_xf[at];
                continue;
            }
            slots[index & 0xFF] = (int32_t)k;
        }
        if (!transform_vertex(index, &s_xf[k]))
            return;
    }
    s_near_z = nv2a_vsh_constant(59)->z;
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
    nv2a_backend *be = nv2a_backend_current();
    if (!(be && be->on_draw) && !surface_begin_batch(g_xbox_mem_offset))
        return;
    batch_note_state();
    draw_split_triangles(g->primitive, n, xf_tri, nullptr);
    xf_queue_flush();
    if (be && be->on_draw && batch_count())
        backend_flush(s_xf_textured, s_xf_combiners);
}

void nv2a_xf_reset(void)
{
    s_cache_on = s_clip_near = s_skin_on = s_mvp = s_cmat = s_flip_normals = s_no_vsh = s_no_combiners = -1;
    s_skin_seen = s_stage_seen = 0;
}
