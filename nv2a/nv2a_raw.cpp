/*
 * Takes a batch of guest primitives and offers it to the back end as raw vertex streams plus
 * rebased 16-bit indices, so that the vertex transform can run there instead of on the CPU.
 * raster_batch_program picks the fixed-function or the vertex-program attempt; an attempt that
 * answers 0 sends the batch down the CPU road instead. Both attempts build the indices first,
 * because the index range decides how many bytes a stream must cover, then fill the streams and
 * submit. Chosen draws are also transformed on the CPU from a snapshot of their streams and
 * compared with the vertices the back end captured. Switches, counters, hooks and work buffers are
 * static and unlocked.
 */
#include "nv2a/nv2a_raw.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_prof.h"
#include "nv2a/nv2a_texture.h"

// Texts for the decline counters, in the order of the RAW_DECLINE_ codes; a new code needs its
// text at the same position.
const char *const k_raw_decline[RAW_DECLINE_COUNT] = {"points/lines", "index range", "attribute span", "back end",
                                                      "program (no FINAL / writes c[])"};

namespace {

// The quad strip is the largest expansion: 0x10000 indices make 32767 quads of 6 indices each,
// 196602 in all. Separate quads need only 16384 * 6 = 98304.
constexpr uint32_t MAX_RAW_INDICES = 196602; // a quad strip of 0x10000 indices
// Indices are 16-bit offsets from the draw's base, so a buffer of this many entries can be indexed
// by whatever a draw holds.
constexpr uint32_t CHECK_VERTICES = 0x10000;

nv2a_raw_stats s_raw;
nv2a_raw_hooks s_hooks;
const nv2a_raw_draw *s_replay;

// Allocated on the first attempt of their kind and kept for later draws. A draw's indices pointer
// refers to this storage, so it holds good only until the next attempt of the same kind overwrites
// it.
uint16_t *s_idx_ffp;
uint16_t *s_idx_vp;
nv2a_check_vertex *s_check_ffp;
nv2a_check_vertex *s_check_vp;
nv2a_xf_vertex *s_check_xf;  // CPU transform of the checked draw, by index - base
uint8_t *s_check_done;       // which of those are filled
uint8_t *s_snap;
size_t s_snap_cap;

// The environment switches, read together once; read is 0 until then, and zeroing the struct makes
// the next sw() read them again.
struct raw_switches {
    int read;
    int inline_raw, no_vsh, skin_off, mvp, cmat_methods, flip_normals, clip_near_z, no_combiners;
    int check_first, check_every;
    long delay_us;
    int prof;
};
raw_switches s_sw;

// Presence alone counts here: a variable set to "0" still turns the switch on.
int env_set(const char *name) { return getenv(name) != nullptr; }
// On by default: only a value whose first character is '0' turns it off, so an unset variable
// gives 1.
int env_not_zero(const char *name)
{
    const char *v = getenv(name);
    return !v || v[0] != '0';
}

// Access to the switches goes through this function, since s_sw holds zeros until the first call
// fills it. A later change to the environment has no effect before raw_reset.
const raw_switches &sw(void)
{
    if (!s_sw.read) {
        s_sw.inline_raw = env_not_zero("RECOMP_INLINE_RAW");
        s_sw.no_vsh = env_set("RECOMP_NO_VSH");
        const char *skin = getenv("RECOMP_FFP_SKIN");
        s_sw.skin_off = skin && skin[0] == '0';
        s_sw.mvp = env_set("RECOMP_FFP_MVP");
        s_sw.cmat_methods = env_set("RECOMP_FFP_CMAT_METHODS");
        s_sw.flip_normals = env_set("RECOMP_FFP_FLIP_NORMALS");
        s_sw.clip_near_z = env_not_zero("RECOMP_CLIP_NEAR_Z");
        s_sw.no_combiners = env_set("RECOMP_NO_COMBINERS");
        const char *c = getenv("RECOMP_GPU_XF_CHECK");
        s_sw.check_first = c ? atoi(c) : 0;
        const char *e = getenv("RECOMP_GPU_XF_CHECK_EVERY");
        s_sw.check_every = e ? atoi(e) : 1000;
        // Keeps the divisor of check_due at 1 or more; zero, negative and non-numeric settings all
        // end up as 1000.
        if (s_sw.check_every < 1)
            s_sw.check_every = 1000;
        const char *d = getenv("RECOMP_EXEC_DRAW_DELAY_US");
        s_sw.delay_us = d ? atol(d) : 0;
        const char *p = getenv("RECOMP_PROF");
        s_sw.prof = p && strcmp(p, "0") != 0;
        s_sw.read = 1;
    }
    return s_sw;
}

void default_hooks(void)
{
    s_hooks.transform = transform_vertex;
    s_hooks.cpu_road = xf_batch_cpu;
    s_hooks.mode_bits = [] { return (int)raw_mode_bits(); };
    s_hooks.inline_active = draw_inline_active;
    s_hooks.note_state = batch_note_state;
    s_hooks.note_drawn = note_drawn;
}

// The serial starts at 0, so the extent serial is set to a value that differs from it; equal
// values would make raw_extent return an empty result as if it were cached.
void reset_stats(void)
{
    memset(&s_raw, 0, sizeof s_raw);
    s_raw.extent_serial = 0xFFFFFFFFu;
}

// Runs during static initialisation, so the hooks are in place before the first batch without an
// explicit set-up call.
struct raw_init {
    raw_init()
    {
        default_hooks();
        reset_stats();
    }
} s_init;

// The steady clock does not jump when the system time is set, which the delay loop and the timing
// differences rely on.
uint64_t now_ns(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int inline_active(void) { return s_hooks.inline_active ? s_hooks.inline_active() : 0; }

// Methods are byte addresses and the shadow is an array of 32-bit words, so 0x3B4 reads word 237.
// The mask keeps the index below 2048, and memcpy reinterprets the bits as a float without a
// numeric conversion.
float shadow_f(const uint32_t *shadow, uint32_t method)
{
    float f;
    memcpy(&f, &shadow[(method >> 2) & 2047], 4);
    return f;
}
// Copies n consecutive words. Unlike shadow_f it does not mask the index, so the caller must keep
// method and count within the shadow.
void shadow_floats(const uint32_t *shadow, uint32_t method, float *out, uint32_t n)
{
    memcpy(out, &shadow[method >> 2], n * 4);
}

// Clearing bit 2 folds 4, 5 and 6 onto 0, 1 and 2, so those six types pass. 3 and 7 both become 3
// and fail, as does 8 or above.
int type_ok(uint32_t type) { return (type & ~4u) <= 2; }
// Inline vertices live in the push buffer, where offset 0 is valid, so zero fields do not prove a
// slot unused and every slot counts as present.
int slot_present(const nv2a_vertex_attr *a, int inl) { return a->size || a->stride || a->offset || inl; }

// Turns an attribute pointer back into its slot index; a pointer that is not into the sixteen
// arrays gives the fallback.
uint32_t slot_number(const nv2a_vertex_attr *a, uint32_t fallback)
{
    const nv2a_vertex_attr *arrays = nv2a_pb_exec_state()->arrays;
    if (a >= arrays && a < arrays + 16)
        return (uint32_t)(a - arrays);
    return fallback;
}

// Topology 5 is a triangle list; strips and fans share vertices, so 6 indices make 2 triangles in
// a list and 4 otherwise. The count must be at least 2 or the subtraction wraps; raw_indices only
// accepts 3 or more.
uint32_t triangles_of(uint32_t topology, uint32_t count) { return topology == 5 ? count / 3 : count - 2; }

// One stream from slot a over guest indices base..max; 1 when its bytes are all
// readable (starts and spans in 64 bits).
int fill_stream(nv2a_raw_stream *st, const nv2a_vertex_attr *a, uint32_t base, uint32_t max, int inl)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t size = a->size > 4 ? 4 : a->size;
    const uint64_t start = (uint64_t)base * a->stride + a->offset;
    // The last vertex needs only its element, not a whole stride: 10 vertices of stride 32 with a
    // 12-byte element span 9 * 32 + 12 = 300 bytes. Counting a full stride would refuse arrays
    // that end right at the edge of readable memory.
    const uint64_t span = nv2a_attr_element_size(a->type, size) + (uint64_t)(max - base) * a->stride;
    if (span > 0xFFFFFFFFull)
        return 0;
    if (inl) {
        // inline_count is in 32-bit words. The stream must end within the words received for this
        // batch and also within the buffer itself.
        if (start + span > (uint64_t)g->inline_count * 4 || start + span > sizeof g->inline_buf)
            return 0;
        st->host = (const uint8_t *)g->inline_buf + start;
        st->guest_addr = 0;
    } else {
        if (start > 0xFFFFFFFFull || !nv2a_guest_span_ok((uint32_t)start, span))
            return 0;
        // host already points at vertex base, which is why the indices handed over are relative to
        // base as well.
        st->host = (const uint8_t *)(uintptr_t)g_xbox_mem_offset + start;
        st->guest_addr = (uint32_t)start;
    }
    st->type = a->type;
    st->size = size;
    st->stride = a->stride;
    st->span = (uint32_t)span;
    return 1;
}

// Fills the fields that both kinds of draw share. tex0_size holds texels only for formats that
// take their size from the texture registers; 1.0 is the neutral factor otherwise.
void fill_common(nv2a_raw_draw *d)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    d->aa_scale[0] = g->aa_x;
    d->aa_scale[1] = g->aa_y;
    d->viewport_z = nv2a_vsh_constant(59)->z;
    d->clip_near_z = sw().clip_near_z ? 1u : 0u;
    d->fog_enable = g->fog_enable;
    d->fog_mode = g->fog_mode;
    d->fog_bias = g->fog_bias;
    d->fog_scale = g->fog_scale;
    if (nv2a_tex_size_from_format(g->tex[0].format)) {
        d->tex0_size[0] = (float)g->tex[0].width;
        d->tex0_size[1] = (float)g->tex[0].height;
    } else {
        d->tex0_size[0] = d->tex0_size[1] = 1.0f;
    }
}

// accepted is the number of draws of this kind accepted before this one. With check_first 3 and
// every 1000, draws 0, 1 and 2 are checked, then 1000, 2000 and so on; a check_first below 1 turns
// checking off altogether.
int check_due(uint32_t accepted, int every)
{
    const int n = sw().check_first;
    return n >= 1 && (accepted < (uint32_t)n || accepted % (uint32_t)every == 0);
}

nv2a_check_vertex *check_buffer(nv2a_check_vertex **buf)
{
    if (!*buf)
        *buf = (nv2a_check_vertex *)calloc(CHECK_VERTICES, sizeof(nv2a_check_vertex));
    return *buf;
}

// Hands the prepared draw over; 1 when the back end drew it.
int submit(nv2a_raw_draw *d, int textured, nv2a_check_vertex **check_buf, uint32_t accepted, int every)
{
    nv2a_backend *be = nv2a_backend_current();
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    uint32_t counter = 0;
    // The order matters: the snapshot redirects the draw's streams to a copy, so it is made only
    // when a check is due and a capture buffer exists. If either step fails, the draw is still
    // submitted, just without a check.
    if (check_due(accepted, every) && check_buffer(check_buf) && raw_check_snapshot(d)) {
        d->check_capture = *check_buf;
        // counter is a local, so the back end has to write it before on_draw_raw returns;
        // raw_check takes a zero as no capture.
        d->check_counter = &counter;
    }
    const int combiners = g->combiner_control_seen && !sw().no_combiners;
    nv2a_draw_batch batch;
    nv2a_surface_desc surface;
    nv2a_render_state state;
    nv2a_texture_desc tex0, stages[4];
    backend_batch_init(&batch, &surface, &state, &tex0, stages, textured, combiners);
    batch.raw = d;
    const uint64_t t0 = nv2a_prof_start();
    // A missing back end, or one without a raw entry point, counts as a refusal and leaves the
    // batch to the CPU road.
    const int answer = be && be->on_draw_raw ? be->on_draw_raw(&surface, &batch) : 0;
    nv2a_prof_add(NV2A_PROF_RAW, t0, 1);
    if (!answer) {
        ++s_raw.declines[RAW_DECLINE_BACKEND];
        return 0;
    }
    if (d->check_capture)
        raw_check(d, &surface, d->check_capture);
    return 1;
}

// Bookkeeping for a draw the back end took. The CPU road does not run for such a batch, so the
// state and drawn hooks are called from here.
void note_accepted(const nv2a_raw_draw *d)
{
    if (s_hooks.note_state)
        s_hooks.note_state();
    nv2a_pb_exec_state()->tri_count += triangles_of(d->topology, d->index_count);
    if (s_hooks.note_drawn)
        s_hooks.note_drawn();
}

} // namespace

// Gathers the fixed-function state into one block, mostly from the shadow of the last values
// written to each method. The block is zeroed first, so fields left unset read as 0. attempt_ffp
// uses the slots and flags it finds to decide which streams the draw cannot do without.
void raw_ffp_block(nv2a_ffp_block *b, int inl, const nv2a_ffp_switches *s)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t *sh = nv2a_pb_exec_shadow();
    memset(b, 0, sizeof *b);
    if (s->cmat_methods)
        shadow_floats(sh, 0x680, &b->composite[0][0], 16);
    else
        memcpy(b->composite, nv2a_vsh_constant(0), 64);
    shadow_floats(sh, 0x480, &b->modelview[0][0][0], 64);
    // A projection of sixteen zero words is taken as not supplied, and constants 0 to 3 stand in
    // for it. The test is on the bits, so a single -0.0 already counts as a matrix.
    int proj_zero = 1;
    for (uint32_t i = 0; i < 16; ++i)
        proj_zero &= sh[(0x440 >> 2) + i] == 0;
    if (proj_zero)
        memcpy(b->projection, nv2a_vsh_constant(0), 64);
    else
        shadow_floats(sh, 0x440, &b->projection[0][0], 16);
    shadow_floats(sh, 0x6C0, &b->texture[0][0][0], 64);
    memcpy(b->viewport_offset, nv2a_vsh_constant(59), 16);
    uint32_t skin = sh[0x328 >> 2];
    // A skin mode above 6 is out of range and falls back to the composite matrix alone. Within
    // range, the composite is also used alone when skinning is switched off, or when there is no
    // skinning and RECOMP_FFP_MVP is not set.
    if (skin > 6) {
        b->skin_mode = 0;
        b->composite_only = 1;
    } else {
        b->skin_mode = skin;
        b->composite_only = s->skin_off || (skin == 0 && !s->mvp);
    }
    const nv2a_vertex_attr *col = color_attr();
    const nv2a_vertex_attr *tex = texcoord_attr();
    // Slots 3 and 9 are the defaults for when the chosen attribute is not one of the array slots.
    // The results index g->arrays below and in attempt_ffp, so they must stay under 16.
    b->diffuse_slot = slot_number(col, 3);
    b->tex0_slot = slot_number(tex, 9);
    const nv2a_vertex_attr *normal = &g->arrays[2];
    const nv2a_vertex_attr *colour = &g->arrays[b->diffuse_slot];
    b->has_normal = slot_present(normal, inl) && type_ok(normal->type);
    b->has_color = slot_present(colour, inl) && type_ok(colour->type);
    // Lighting is dropped when there is no usable normal stream, whatever the enable word says.
    b->lighting = sh[0x314 >> 2] != 0 && b->has_normal;
    for (uint32_t k = 0; k < 8; ++k)
        b->light_mode[k] = (sh[0x3BC >> 2] >> (2 * k)) & 3;
    // Two-bit fields at bits 2 and 4, where the value 1 selects the vertex colour: 0x14 sets both
    // flags.
    b->ambient_from_vertex = (sh[0x298 >> 2] & 0xC) == 4;
    b->diffuse_from_vertex = (sh[0x298 >> 2] & 0x30) == 0x10;
    b->flip_normals = s->flip_normals ? 1u : 0u;
    for (uint32_t c = 0; c < 3; ++c)
        b->scene_ambient[c] = shadow_f(sh, 0xA10 + 4 * c);
    b->material_alpha = shadow_f(sh, 0x3B4);
    for (uint32_t k = 0; k < 8; ++k) {
        // The registers of one light take 128 bytes, so light 1 starts at 0x1080 and light 7 at
        // 0x1380.
        const uint32_t r = 0x1000 + 128 * k;
        nv2a_ffp_light *l = &b->lights[k];
        for (uint32_t c = 0; c < 3; ++c) {
            l->ambient[c] = shadow_f(sh, r + 4 * c);
            l->diffuse[c] = shadow_f(sh, r + 0xC + 4 * c);
            l->direction[c] = shadow_f(sh, r + 0x34 + 4 * c);
            l->position[c] = shadow_f(sh, r + 0x5C + 4 * c);
            l->attenuation[c] = shadow_f(sh, r + 0x68 + 4 * c);
        }
        // The fourth component is not a colour alpha: it carries the separate float at offset 0x24
        // of the light.
        l->ambient[3] = shadow_f(sh, r + 0x24);
    }
    for (uint32_t st = 0; st < 4; ++st) {
        uint32_t needs = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t m = sh[(0x3C0 + 16 * st + 4 * c) >> 2];
            b->texgen[4 * st + c] = m;
            // These three codes compute coordinates from the normal. One such component is enough
            // to mark the stage, but the flag below is set only if a normal stream exists.
            needs |= m == 0x2402 || m == 0x8511 || m == 0x8512;
        }
        b->texgen_needs_normal[st] = needs && b->has_normal;
        b->texture_matrix_on[st] = sh[(0x420 + 4 * st) >> 2] != 0;
    }
}

namespace {

// 1 when drawn raw.
int attempt_ffp(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // Running out of memory here sends the batch to the CPU road without adding to a decline
    // counter.
    if (!s_idx_ffp && !(s_idx_ffp = (uint16_t *)malloc(MAX_RAW_INDICES * sizeof(uint16_t))))
        return 0;
    const int inl = inline_active();
    const nv2a_vertex_attr *pos = &g->arrays[0];
    if ((inl && !sw().inline_raw) || !slot_present(pos, inl) || !type_ok(pos->type)) {
        ++s_raw.declines[RAW_DECLINE_SPAN];
        return 0;
    }
    nv2a_raw_draw d;
    // The optional pointers must start out null: raw_check runs only if check_capture is set, and
    // a stream with a null host is a constant.
    memset(&d, 0, sizeof d);
    const int r = raw_indices(s_idx_ffp, &d.topology, &d.index_count, &d.index_base, &d.index_max);
    // -1 is the success answer of raw_indices; 1 means the index range is too wide and 0 a
    // primitive or count it cannot turn into triangles.
    if (r != -1) {
        ++s_raw.declines[r == 1 ? RAW_DECLINE_RANGE : RAW_DECLINE_POINTS];
        return 0;
    }
    nv2a_ffp_block ffp;
    const nv2a_ffp_switches ffp_sw = {sw().cmat_methods, sw().skin_off, sw().mvp, sw().flip_normals};
    raw_ffp_block(&ffp, inl, &ffp_sw);
    for (uint32_t i = 0; i < 16; ++i) {
        nv2a_raw_stream *st = &d.streams[i];
        // An absent slot reads as the constant (0, 0, 0, 1).
        st->constant[3] = 1.0f;
        const nv2a_vertex_attr *a = &g->arrays[i];
        if (!slot_present(a, inl) || !type_ok(a->type))
            continue;
        if (fill_stream(st, a, d.index_base, d.index_max, inl))
            continue;
        memset(st, 0, sizeof *st);
        st->constant[3] = 1.0f;
        // An unreadable array is fatal only if this draw uses it: position, slot 1 while skinning,
        // slot 2 as normal, colour or texture coordinate, the chosen colour and texture slots, and
        // slots 10 to 12. A stale pointer in some other slot just becomes the default constant.
        const int needed = i == 0 || (i == 1 && ffp.skin_mode) ||
                           (i == 2 && (ffp.has_normal || ffp.diffuse_slot == 2 || ffp.tex0_slot == 2)) ||
                           i == ffp.diffuse_slot || i == ffp.tex0_slot || (i >= 10 && i <= 12);
        if (needed) {
            ++s_raw.declines[RAW_DECLINE_SPAN];
            return 0;
        }
    }
    d.indices = s_idx_ffp;
    d.kind = 2;
    d.ffp = &ffp;
    fill_common(&d);
    const nv2a_vertex_attr *tex = &g->arrays[ffp.tex0_slot];
    const int textured = tex->offset && tex->stride;
    // Fixed-function checks repeat every 1000 accepted draws; RECOMP_GPU_XF_CHECK_EVERY applies
    // only to the vertex-program path.
    if (!submit(&d, textured, &s_check_ffp, s_raw.ffp_batches, 1000))
        return 0;
    ++s_raw.ffp_batches;
    s_raw.ffp_triangles += triangles_of(d.topology, d.index_count);
    // This counts the whole index range, including vertices that no index refers to.
    s_raw.ffp_vertices += d.index_max - d.index_base + 1;
    note_accepted(&d);
    return 1;
}

// The vertex-program attempt. It declines when the program has no usable end or writes constants,
// when the indices do not fit, when an array in use is unreadable, or when the CPU cannot
// transform the first vertex.
int attempt_vp(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    if (!s_idx_vp && !(s_idx_vp = (uint16_t *)malloc(MAX_RAW_INDICES * sizeof(uint16_t))))
        return 0;
    nv2a_raw_draw d;
    memset(&d, 0, sizeof d);
    if (!nv2a_vsh_program_info(&d.program_start, &d.program_length, &d.program_hash) || nv2a_vsh_cxt_write()) {
        ++s_raw.declines[RAW_DECLINE_PROGRAM];
        return 0;
    }
    const int r = raw_indices(s_idx_vp, &d.topology, &d.index_count, &d.index_base, &d.index_max);
    if (r != -1) {
        ++s_raw.declines[r == 1 ? RAW_DECLINE_RANGE : RAW_DECLINE_POINTS];
        return 0;
    }
    const int inl = inline_active();
    for (uint32_t i = 0; i < 16; ++i) {
        nv2a_raw_stream *st = &d.streams[i];
        st->constant[3] = 1.0f;
        const nv2a_vertex_attr *a = &g->arrays[i];
        // Size 0 means the array is off, and the slot then supplies the current attribute value to
        // every vertex.
        if (a->size == 0) {
            memcpy(st->constant, g->current_attr[i], 16);
            continue;
        }
        if (!a->stride || !type_ok(a->type) || (!inl && a->offset == 0))
            continue;
        // There is no exception for unneeded slots as in attempt_ffp: one unreadable array
        // declines the draw.
        if (!fill_stream(st, a, d.index_base, d.index_max, inl)) {
            ++s_raw.declines[RAW_DECLINE_SPAN];
            return 0;
        }
    }
    // The first vertex is transformed on the CPU because its w and colour go with the draw, and
    // its w also decides how texturing is chosen below.
    nv2a_xf_vertex first;
    const uint64_t t0 = sw().prof ? now_ns() : 0;
    const int ok = s_hooks.transform && s_hooks.transform(g->index_list[0], &first);
    if (sw().prof) {
        s_raw.prof_first_xf_ns += now_ns() - t0;
        nv2a_prof_add(NV2A_PROF_META_VERTEX, t0, 1);
    }
    if (!ok) {
        ++s_raw.declines[RAW_DECLINE_PROGRAM];
        return 0;
    }
    d.kind = 1;
    d.indices = s_idx_vp;
    // Program and constants are pointers to the current state, not copies, so they describe this
    // draw only until that state changes.
    d.program = (const uint32_t(*)[4])nv2a_vsh_program_words();
    d.constants = (const float(*)[4])nv2a_vsh_constants();
    d.const_gen = nv2a_vsh_const_gen();
    d.first_w = first.pos.w;
    d.first_diffuse = pack_color(&first.diffuse.x);
    // A callback rather than a value: the bounds cost a CPU transform of the vertices, so they are
    // worked out only if asked for.
    d.extent = raw_extent;
    fill_common(&d);
    // Must come before submit, since the back end may call raw_extent from there; without a new
    // serial it would get the bounds of the previous draw.
    ++s_raw.serial;
    int textured = 1;
    // A first w of exactly 1 is treated as already in screen space and stays textured, as does a w
    // that is zero, negative or NaN. For other positive values texturing depends on a texture
    // coordinate array with both an offset and a stride.
    if (d.first_w != 1.0f && d.first_w > 0.0f) {
        const nv2a_vertex_attr *tex = texcoord_attr();
        textured = tex && tex->offset && tex->stride;
    }
    if (!submit(&d, textured, &s_check_vp, s_raw.vp_batches, sw().check_every))
        return 0;
    if (d.first_w == 1.0f)
        ++s_raw.vp_screen;
    ++s_raw.vp_batches;
    s_raw.vp_triangles += triangles_of(d.topology, d.index_count);
    s_raw.vp_vertices += d.index_max - d.index_base + 1;
    note_accepted(&d);
    return 1;
}

} // namespace

const nv2a_raw_stats *raw_stats(void) { return &s_raw; }
// The hooks can be replaced through this pointer; raw_reset puts the defaults back.
nv2a_raw_hooks *raw_hooks(void) { return &s_hooks; }
// Set only while raw_check runs its CPU transform, and null otherwise.
const nv2a_raw_draw *raw_check_replay(void) { return s_replay; }

// Returns counters, hooks and switches to their starting state. The allocated buffers are kept,
// and so are the span table and the counts that limit the check's messages.
void raw_reset(void)
{
    reset_stats();
    default_hooks();
    memset(&s_sw, 0, sizeof s_sw);
    s_replay = nullptr;
    draw_replay_set(nullptr);
}

// Entry point for a batch. Bit 0 of the mode allows the raw fixed-function path and bit 1 the raw
// vertex-program path. The CPU counters take both declined batches and those whose bit is off.
void raster_batch_program(void)
{
    const raw_switches &s = sw();
    if (s.delay_us > 0) {
        const uint64_t until = now_ns() + (uint64_t)s.delay_us * 1000;
        // Busy-waits instead of sleeping, because a sleep may last far longer than a delay of a
        // few microseconds.
        while (now_ns() < until) {
        }
    }
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const int mode = s_hooks.mode_bits ? s_hooks.mode_bits() : 0;
    const int ffp = (g->xf_mode & 3) != 2 || s.no_vsh;
    if (ffp) {
        if ((mode & 1) && attempt_ffp())
            return;
        ++s_raw.ffp_cpu;
    } else {
        if ((mode & 2) && attempt_vp())
            return;
        ++s_raw.vp_cpu;
    }
    if (s_hooks.cpu_road)
        s_hooks.cpu_road();
}

// Rewrites the batch as a triangle list (topology 5), strip (6) or fan (7) with indices relative
// to the smallest one. Returns -1 when done, 0 for an unsupported primitive or too few indices, 1
// when the range does not fit 16 bits. count, base and max are written only on success; out needs
// room for MAX_RAW_INDICES entries.
int raw_indices(uint16_t *out, uint32_t *topology, uint32_t *count, uint32_t *base, uint32_t *max)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t p = g->primitive;
    if (p < 5 || p > 10)
        return 0;
    uint32_t n = g->index_count > 0x10000 ? 0x10000 : g->index_count;
    if (n < 2)
        return 0;
    const uint32_t *v = g->index_list;
    uint32_t lo = v[0], hi = v[0];
    for (uint32_t i = 1; i < n; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    // The test is on the distance, not on the values: indices 100000 to 165535 still fit, as
    // offsets 0 to 65535.
    if (hi - lo > 0xFFFF)
        return 1;
    uint32_t c = 0;
    if (p == 8) {
        // Each quad is split along its first diagonal: 10, 11, 12, 13 become 0, 1, 2 and 0, 2, 3.
        // One to three left-over indices are dropped.
        for (uint32_t q = 0; q + 3 < n; q += 4) {
            const uint16_t a = (uint16_t)(v[q] - lo), b = (uint16_t)(v[q + 1] - lo);
            const uint16_t cc = (uint16_t)(v[q + 2] - lo), dd = (uint16_t)(v[q + 3] - lo);
            out[c++] = a, out[c++] = b, out[c++] = cc, out[c++] = a, out[c++] = cc, out[c++] = dd;
        }
        *topology = 5;
    } else if (p == 9) {
        // A strip advances by two, and its corners zigzag, so the last two swap to go round the
        // quad: 10, 11, 12, 13 become 0, 1, 3 and 0, 3, 2. Six indices make two quads.
        for (uint32_t j = 0; j + 3 < n; j += 2) {
            const uint16_t a = (uint16_t)(v[j] - lo), b = (uint16_t)(v[j + 1] - lo);
            const uint16_t cc = (uint16_t)(v[j + 2] - lo), dd = (uint16_t)(v[j + 3] - lo);
            out[c++] = a, out[c++] = b, out[c++] = dd, out[c++] = a, out[c++] = dd, out[c++] = cc;
        }
        *topology = 5;
    } else {
        if (p == 5) {
            if (n < 3)
                return 0;
            // Drops an incomplete last triangle, so 8 indices become 6.
            n -= n % 3;
        }
        for (uint32_t i = 0; i < n; ++i)
            out[i] = (uint16_t)(v[i] - lo);
        // One index out per index in; primitives 7 and 10 are both drawn as fans.
        c = n;
        *topology = p == 6 ? 6u : (p == 7 || p == 10) ? 7u : 5u;
    }
    // Catches what passed the first test but yields no triangle, such as a strip of 2 or a quad
    // batch of 3.
    if (c < 3)
        return 0;
    *count = c;
    *base = lo;
    *max = hi;
    return -1;
}

// Bounds of the draw as min, max pairs for x, y and the stage 0 s and t in texels. The result is
// kept per serial, failures included, so repeated requests for one draw transform its vertices
// once.
int raw_extent(const nv2a_raw_draw *draw, float out[8])
{
    if (s_raw.serial == s_raw.extent_serial) {
        memcpy(out, s_raw.extent_bounds, sizeof s_raw.extent_bounds);
        return (int)s_raw.extent_result;
    }
    ++s_raw.extent_requests;
    const uint64_t t0 = nv2a_prof_start();
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    float b[8] = {1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    const uint32_t span = draw->index_max + 1 - draw->index_base;
    // Takes the shorter way: 6 indices spread over 100 vertices cost 6 transforms, while 600
    // indices over the same 100 cost 100. Walking the range may take in vertices that no index
    // uses, which can only widen the box.
    const int from_list = g->index_count < span;
    const uint32_t k = from_list ? g->index_count : span;
    float tw = 1.0f, th = 1.0f;
    if (nv2a_tex_size_from_format(g->tex[0].format)) {
        tw = (float)g->tex[0].width;
        th = (float)g->tex[0].height;
    }
    int result = 1;
    uint32_t done = 0;
    for (uint32_t i = 0; i < k; ++i) {
        nv2a_xf_vertex xf;
        const uint32_t index = from_list ? g->index_list[i] : draw->index_base + i;
        if (!s_hooks.transform || !s_hooks.transform(index, &xf)) {
            // The bounds gathered so far are still stored and returned; the 0 tells the caller
            // they are incomplete.
            result = 0;
            break;
        }
        ++done;
        // Written as a negated comparison so that a NaN w is skipped too. If every vertex is
        // skipped, the result is 1 but each minimum stays at 1e30, above its maximum of -1e30.
        if (!(xf.pos.w >= 0.001f))
            continue;
        const float v[4] = {xf.pos.x, xf.pos.y, xf.tex[0].x * tw, xf.tex[0].y * th};
        for (int c = 0; c < 4; ++c) {
            b[2 * c] = v[c] < b[2 * c] ? v[c] : b[2 * c];
            b[2 * c + 1] = v[c] > b[2 * c + 1] ? v[c] : b[2 * c + 1];
        }
    }
    memcpy(s_raw.extent_bounds, b, sizeof b);
    s_raw.extent_result = (uint32_t)result;
    s_raw.extent_serial = s_raw.serial;
    s_raw.extent_vertices += done;
    nv2a_prof_add(NV2A_PROF_EXTENT, t0, 1);
    memcpy(out, b, sizeof b);
    return result;
}

// Copies the streams and points the draw at the copy, so the later CPU transform reads the same
// bytes the back end was given even if guest memory has changed by then. On failure the draw is
// left as it was.
int raw_check_snapshot(nv2a_raw_draw *draw)
{
    size_t need = 0;
    // The total is worked out before anything is copied, because growing the buffer may move it
    // and would leave earlier host pointers dangling. Spans are rounded up to 16 bytes, so 300
    // takes 304.
    for (const nv2a_raw_stream &st : draw->streams)
        if (st.host)
            need += ((size_t)st.span + 15) & ~(size_t)15;
    if (need > s_snap_cap) {
        uint8_t *grown = (uint8_t *)realloc(s_snap, need);
        if (!grown)
            return 0;
        s_snap = grown;
        s_snap_cap = need;
    }
    size_t at = 0;
    for (nv2a_raw_stream &st : draw->streams) {
        if (!st.host)
            continue;
        memcpy(s_snap + at, st.host, st.span);
        st.host = s_snap + at;
        at += ((size_t)st.span + 15) & ~(size_t)15;
    }
    return 1;
}

namespace {

// Running totals for one combination of target, draw kind, size and scale, taken from checked
// draws only.
struct span_entry {
    uint32_t addr, kind, width, height;
    float sx, sy;
    uint32_t batches;
    unsigned long long refs, invalid, nonforward, positive, far_w, outside;
    unsigned long long tri[4]; // inside, outside, crossing, invalid
    float w_min, w_max;
};
// Once all sixteen entries are taken, draws to further combinations are not recorded.
span_entry s_spans[16];
uint32_t s_span_count;

int pow2(uint32_t n) { return n && !(n & (n - 1)); }

// Sorts the checked draw's vertices and triangles by where they land on the target. It reads
// s_check_xf, so raw_check must have transformed every index of the draw first.
void span_note(const nv2a_raw_draw *d, const nv2a_surface_desc *s)
{
    const float sx = d->aa_scale[0] > 0 ? d->aa_scale[0] : 1.0f;
    const float sy = d->aa_scale[1] > 0 ? d->aa_scale[1] : 1.0f;
    span_entry *e = nullptr;
    for (uint32_t i = 0; i < s_span_count && !e; ++i)
        if (s_spans[i].addr == s->color_addr && s_spans[i].kind == d->kind && s_spans[i].width == s->width &&
            s_spans[i].height == s->height && s_spans[i].sx == sx && s_spans[i].sy == sy)
            e = &s_spans[i];
    if (!e) {
        if (s_span_count == 16)
            return;
        e = &s_spans[s_span_count++];
        memset(e, 0, sizeof *e);
        e->addr = s->color_addr, e->kind = d->kind, e->width = s->width, e->height = s->height;
        e->sx = sx, e->sy = sy;
        e->w_min = 1e30f, e->w_max = -1e30f;
    }
    ++e->batches;
    // Target size without the anti-aliasing scale: a width of 1280 at scale 2 is 640. Positions
    // are divided by the same scale before they are compared.
    const float lw = (float)s->width / sx, lh = (float)s->height / sy;
    // Per vertex: 0 valid inside, bits: 1 invalid, 2 not forward, then the side it leaves by.
    auto side = [&](const nv2a_xf_vertex *v, int *bad) {
        const nv2a_vec4 &p = v->pos;
        *bad = !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.w) ||
               !(p.w > 0);
        const float x = p.x / sx, y = p.y / sy;
        // One bit per side, so a corner can set two; a position exactly on an edge counts as
        // inside.
        return (x < 0 ? 1 : 0) | (x > lw ? 2 : 0) | (y < 0 ? 4 : 0) | (y > lh ? 8 : 0);
    };
    // Counts index references, so a vertex shared by several triangles is counted once per use.
    for (uint32_t k = 0; k < d->index_count; ++k) {
        const nv2a_xf_vertex *v = &s_check_xf[d->indices[k]];
        const nv2a_vec4 &p = v->pos;
        ++e->refs;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.w)) {
            ++e->invalid;
            continue;
        }
        if (!(p.w > 0)) {
            ++e->nonforward;
            continue;
        }
        ++e->positive;
        e->w_min = p.w < e->w_min ? p.w : e->w_min;
        e->w_max = p.w > e->w_max ? p.w : e->w_max;
        e->far_w += p.w > 2000.0f;
        int bad;
        e->outside += side(v, &bad) != 0;
    }
    const uint32_t n = d->index_count;
    const uint32_t step = d->topology == 5 ? 3 : 1;
    for (uint32_t k = 0; k + 2 < n; k += step) {
        // A fan keeps its first vertex in every triangle; lists and strips start at k.
        const uint32_t i0 = d->topology == 7 ? 0 : k;
        const uint32_t i1 = d->topology == 7 ? k + 1 : k + 1, i2 = k + 2;
        int b0, b1, b2;
        const int s0 = side(&s_check_xf[d->indices[i0]], &b0), s1 = side(&s_check_xf[d->indices[i1]], &b1),
                  s2 = side(&s_check_xf[d->indices[i2]], &b2);
        // One bad corner makes the triangle invalid. It is outside only if all three corners share
        // a side; corners beyond different sides count as crossing, since such a triangle may
        // still cover part of the target.
        if (b0 || b1 || b2)
            ++e->tri[3];
        else if (!s0 && !s1 && !s2)
            ++e->tri[0];
        else if (s0 & s1 & s2)
            ++e->tri[1];
        else
            ++e->tri[2];
    }
    // Prints after 1, 2, 4, 8 and so on batches, so the log grows only slowly with a long run.
    if (pow2(e->batches))
        fprintf(stderr,
                "[XFSPAN] target %08X kind %s logical %.0fx%.0f sampled-batches %u refs %llu invalid %llu "
                "nonforward %llu positive %llu clip-w %.9g..%.9g w>2000 %llu xy-outside %llu triangles "
                "inside/outside/crossing/invalid %llu/%llu/%llu/%llu\n",
                e->addr, e->kind == 1 ? "VP" : "FFP", lw, lh, e->batches, e->refs, e->invalid, e->nonforward,
                e->positive, e->w_min, e->w_max, e->far_w, e->outside, e->tri[0], e->tri[1], e->tri[2], e->tri[3]);
}

// Passes on either an absolute or a relative tolerance: with 0.01, values near 20 may differ by
// 0.01, but near 500 by 0.05. Two NaNs match; a NaN against a number fails both comparisons.
int pos_eq(float a, float b, float abs_tol)
{
    if (std::isnan(a) && std::isnan(b))
        return 1;
    const float d = fabsf(a - b);
    const float m = fabsf(a) > fabsf(b) ? fabsf(a) : fabsf(b);
    return d <= abs_tol || d <= 1e-4f * m;
}
// Allows one step of an 8-bit colour channel.
int col_eq(float a, float b) { return fabsf(a - b) <= 1.0f / 255.0f; }
int tex_eq(float a, float b)
{
    const float d = fabsf(a - b);
    const float m = fabsf(a) > fabsf(b) ? fabsf(a) : fabsf(b);
    return d <= 1e-5f || d <= 1e-4f * m;
}

// Remembers the largest difference and the CPU value it occurred at. A NaN difference fails the
// comparison and leaves the maximum alone.
void note_max(float *max, float *at, float d, float value)
{
    if (d > *max) {
        *max = d;
        *at = value;
    }
}

void print_vertex(const char *who, const float *pos, const float *d0, float fog, const float *t0, const float *t1)
{
    fprintf(stderr, "[XFCHK]   %s pos %g %g %g %g d0 %g %g %g %g fog %g t0 %g %g %g %g t1 %g %g %g %g\n", who,
            pos[0], pos[1], pos[2], pos[3], d0[0], d0[1], d0[2], d0[3], fog, t0[0], t0[1], t0[2], t0[3], t1[0],
            t1[1], t1[2], t1[3]);
}

uint32_t s_missing_captures;
uint32_t s_diff_reports;

} // namespace

// Repeats an accepted draw on the CPU and compares it with the captured vertices. It needs the
// snapshot streams and must run before submit returns, as the counter it reads lives there.
void raw_check(const nv2a_raw_draw *draw, const nv2a_surface_desc *surface, const nv2a_check_vertex *capture)
{
    if (!draw->check_counter || *draw->check_counter == 0) {
        ++s_raw.check_no_capture;
        ++s_missing_captures;
        // The first eight misses are reported, then only those at a power of two.
        if (s_missing_captures <= 8 || pow2(s_missing_captures))
            fprintf(stderr, "[XFCHK] capture not produced; skipped (%u so far)\n", s_missing_captures);
        return;
    }
    ++s_raw.check_batches;
    const int vp = draw->kind == 1;
    if (vp)
        ++s_raw.vp_checked_batches;
    if (!s_check_xf) {
        s_check_xf = (nv2a_xf_vertex *)calloc(CHECK_VERTICES, sizeof(nv2a_xf_vertex));
        s_check_done = (uint8_t *)calloc(CHECK_VERTICES, 1);
        if (!s_check_xf || !s_check_done) {
            // Both buffers are kept or neither, so the test of s_check_xf alone is enough on the
            // next call.
            free(s_check_xf), free(s_check_done);
            s_check_xf = nullptr, s_check_done = nullptr;
            return;
        }
    }
    // The CPU transform, with the draw's streams standing in for the slots.
    memset(s_check_done, 0, CHECK_VERTICES);
    // Both replay settings must be cleared again before any return, or later transforms would go
    // on reading this draw's streams.
    s_replay = draw;
    draw_replay_set(draw);
    int ok = 1;
    for (uint32_t k = 0; k < draw->index_count && ok; ++k) {
        const uint16_t r = draw->indices[k];
        // Shared vertices are transformed once; the first failure ends the loop and drops the
        // whole check.
        if (s_check_done[r])
            continue;
        ok = s_hooks.transform && s_hooks.transform(draw->index_base + r, &s_check_xf[r]);
        s_check_done[r] = 1;
    }
    s_replay = nullptr;
    draw_replay_set(nullptr);
    if (!ok) {
        ++s_raw.check_dropped;
        return;
    }
    span_note(draw, surface);
    uint32_t differ = 0, shown = 0;
    const int report = s_diff_reports < 16;
    for (uint32_t k = 0; k < draw->index_count; ++k) {
        const uint16_t r = draw->indices[k];
        const nv2a_xf_vertex *c = &s_check_xf[r];
        const nv2a_check_vertex *gv = &capture[r];
        ++s_raw.check_vertices;
        if (vp)
            ++s_raw.vp_checked_vertices;
        // Close to w = 0 the division by w magnifies tiny rounding differences, so such vertices
        // are counted apart and not compared.
        if (fabsf(c->pos.w) < 0.01f || fabsf(gv->pos[3]) < 0.01f) {
            ++s_raw.check_eye_plane;
            continue;
        }
        const float cp[4] = {c->pos.x, c->pos.y, c->pos.z, c->pos.w};
        const float cd[4] = {c->diffuse.x, c->diffuse.y, c->diffuse.z, c->diffuse.w};
        const float cs[4] = {c->specular.x, c->specular.y, c->specular.z, c->specular.w};
        const float cfog = fog_factor(c->fog.x);
        int same = 1;
        for (int i = 0; i < 4; ++i) {
            // x and y are in pixels and get 0.01 of slack; z and w get 1e-6, with the relative
            // tolerance covering larger values.
            same &= pos_eq(cp[i], gv->pos[i], i < 2 ? 0.01f : 1e-6f);
            same &= col_eq(cd[i], gv->diffuse[i]) & col_eq(cs[i], gv->specular[i]);
            // The maxima are tracked for vertex-program draws only, and whether or not the vertex
            // is within tolerance.
            if (vp) {
                note_max(&s_raw.max_pos_diff, &s_raw.max_pos_at, fabsf(cp[i] - gv->pos[i]), cp[i]);
                note_max(&s_raw.max_col_diff, &s_raw.max_col_at, fabsf(cd[i] - gv->diffuse[i]), cd[i]);
                note_max(&s_raw.max_col_diff, &s_raw.max_col_at, fabsf(cs[i] - gv->specular[i]), cs[i]);
            }
        }
        same &= col_eq(cfog, gv->fog);
        if (vp)
            note_max(&s_raw.max_col_diff, &s_raw.max_col_at, fabsf(cfog - gv->fog), cfog);
        for (int t = 0; t < 4; ++t) {
            const float ct[4] = {c->tex[t].x, c->tex[t].y, c->tex[t].z, c->tex[t].w};
            for (int i = 0; i < 4; ++i) {
                same &= tex_eq(ct[i], gv->tex[t][i]);
                if (vp)
                    note_max(&s_raw.max_tex_diff, &s_raw.max_tex_at, fabsf(ct[i] - gv->tex[t][i]), ct[i]);
            }
        }
        if (same)
            continue;
        ++differ;
        // At most three vertices are printed per batch, and only for the first sixteen differing
        // batches; the counters go on regardless.
        if (report && shown < 3) {
            ++shown;
            fprintf(stderr, "[XFCHK] batch %u index %u (vertex %u):\n", s_raw.check_batches, k,
                    draw->index_base + r);
            print_vertex("cpu", cp, cd, cfog, &c->tex[0].x, &c->tex[1].x);
            print_vertex("gpu", gv->pos, gv->diffuse, gv->fog, gv->tex[0], gv->tex[1]);
        }
    }
    // Classifies the draw by its first index: w of exactly 1 is screen space, while zero, negative
    // or NaN counts as behind.
    const nv2a_xf_vertex *first = &s_check_xf[draw->indices[0]];
    if (first->pos.w == 1.0f)
        ++s_raw.checked_screen;
    else if (!(first->pos.w > 0))
        ++s_raw.checked_behind;
    if (!differ)
        return;
    ++s_raw.check_diff_batches;
    s_raw.check_diff_vertices += differ;
    if (vp) {
        ++s_raw.vp_diff_batches;
        s_raw.vp_diff_vertices += differ;
    }
    if (!report)
        return;
    ++s_diff_reports;
    fprintf(stderr, "[XFCHK] %s batch %u: %u of %u vertices differ\n", vp ? "VP" : "FF", s_raw.check_batches,
            differ, draw->index_count);
    if (vp) {
        fprintf(stderr,
                "[XFCHK]   program at slot %u, %u instructions, hash %016llx (RECOMP_VSH_DUMP=1 disassembles it)\n",
                draw->program_start, draw->program_length, (unsigned long long)draw->program_hash);
        return;
    }
    // The rest prints the fixed-function state behind the mismatch, which a draw without that
    // block does not have.
    const nv2a_ffp_block *f = draw->ffp;
    if (!f)
        return;
    char colour[32];
    if (f->has_color)
        snprintf(colour, sizeof colour, "%u", f->diffuse_slot);
    else
        snprintf(colour, sizeof colour, "%u (none)", f->diffuse_slot);
    fprintf(stderr,
            "[XFCHK]   ff: skin %u composite %u lighting %u (colmat %u/%u flip %u) colour v%s tex0 v%u normal %u "
            "texgen %u%u%u%u texmat %u%u%u%u c59 %g %g %g %g\n",
            f->skin_mode, f->composite_only, f->lighting, f->ambient_from_vertex, f->diffuse_from_vertex,
            f->flip_normals, colour, f->tex0_slot, f->has_normal, f->texgen_needs_normal[0],
            f->texgen_needs_normal[1], f->texgen_needs_normal[2], f->texgen_needs_normal[3], f->texture_matrix_on[0],
            f->texture_matrix_on[1], f->texture_matrix_on[2], f->texture_matrix_on[3], f->viewport_offset[0],
            f->viewport_offset[1], f->viewport_offset[2], f->viewport_offset[3]);
    for (int r = 0; r < 4; ++r)
        fprintf(stderr,
                "[XFCHK]   comp %9.4g %9.4g %9.4g %9.4g | proj %9.4g %9.4g %9.4g %9.4g | mv0 %9.4g %9.4g %9.4g "
                "%9.4g\n",
                f->composite[r][0], f->composite[r][1], f->composite[r][2], f->composite[r][3], f->projection[r][0],
                f->projection[r][1], f->projection[r][2], f->projection[r][3], f->modelview[0][r][0],
                f->modelview[0][r][1], f->modelview[0][r][2], f->modelview[0][r][3]);
}
