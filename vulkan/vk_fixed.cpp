#include "vulkan/vk_fixed.h"

#include <cstdlib>
#include <cstring>

#include "vulkan/vk_raw.h"

namespace {

constexpr uint32_t PROGRAM_SLOTS = 136;
constexpr uint32_t STREAMS = 16;
constexpr uint64_t INDEX_SCRATCH_MAX = 1u << 20;   // bytes of indices kept in the scratch
constexpr uint64_t VERTEX_SCRATCH_MAX = 16u << 20; // bytes of a snapshot kept in the scratch
constexpr uint32_t FIXED_EXPANDED_SCRATCH_MAX = 0x20000; // expanded vertices kept in the scratch
constexpr uint32_t PROGRAM_EXPANDED_SCRATCH_MAX = 0x10000;
constexpr int NOT_THIS_WAY = -8, NO_MEMORY = -1, BAD = -3;

// Bytes of one element of a stream; 0 for a type the modules cannot decode.
uint32_t element_bytes(uint32_t type, uint32_t size)
{
    switch (type) {
    case 0:
    case 6: return 4;
    case 1:
    case 5: return 2 * size;
    case 4: return size;
    case 2: return 4 * size;
    default: return 0;
    }
}

// Grows a scratch buffer to hold bytes (the next power of two, at least 4 KiB).
void *scratch_take(void **buffer, uint64_t *capacity, uint64_t bytes)
{
    if (*buffer && *capacity >= bytes)
        return *buffer;
    uint64_t cap = 4096;
    while (cap < bytes)
        cap <<= 1;
    void *p = malloc(cap);
    if (!p)
        return nullptr;
    free(*buffer);
    *buffer = p;
    *capacity = cap;
    return p;
}

void release_buffers(ml_vk_raw_prepared *out)
{
    if (!(out->flags & ML_VK_RAW_SCRATCH_VERTICES))
        free(out->vertex_data);
    if (!(out->flags & ML_VK_RAW_SCRATCH_INDICES))
        free(out->indices);
    out->vertex_data = nullptr;
    out->indices = nullptr;
    out->vertex_count = 0;
    out->index_count = 0;
    out->flags = 0;
}

// Clears the record and answers code: on any failure the output holds no buffers.
int fail(ml_vk_raw_prepared *out, int code)
{
    release_buffers(out);
    return code;
}

// The draw's shape: -8 unless it is a list, strip or fan of at least three
// indices, every one below the vertex count, with no check capture; else 0
// with the triangle list's index count.
int topology_check(const nv2a_raw_draw *raw, uint64_t *count)
{
    if (raw->check_capture || !raw->indices || raw->index_max < raw->index_base ||
        raw->index_max - raw->index_base > 0xFFFF || raw->index_count <= 2)
        return NOT_THIS_WAY;
    const uint64_t n = raw->index_count;
    switch (raw->topology) {
    case 5:
        if (n % 3)
            return NOT_THIS_WAY;
        *count = n;
        break;
    case 6:
    case 7:
        if (n > 1431655767ull)
            return NOT_THIS_WAY;
        *count = 3 * (n - 2);
        break;
    default: return NOT_THIS_WAY;
    }
    const uint32_t vertices = raw->index_max - raw->index_base + 1;
    for (uint64_t k = 0; k < n; ++k)
        if (raw->indices[k] >= vertices)
            return NOT_THIS_WAY;
    return 0;
}

// The triangle list (count indices) and the parameters every raw draw
// carries, for a draw that passed the checks.
int prepare_topology(const nv2a_raw_draw *raw, uint64_t count, ml_vk_raw_prepared *out, ml_vk_raw_scratch *scratch)
{
    memset(out, 0, sizeof *out);
    const uint64_t n = raw->index_count;
    const uint32_t vertices = raw->index_max - raw->index_base + 1;
    const uint64_t bytes = 2 * count;
    uint16_t *idx;
    if (scratch && bytes <= INDEX_SCRATCH_MAX) {
        idx = (uint16_t *)scratch_take(&scratch->indices, &scratch->index_capacity, bytes);
        if (!idx)
            return NO_MEMORY;
        out->flags |= ML_VK_RAW_SCRATCH_INDICES;
    } else {
        idx = (uint16_t *)malloc(bytes);
        if (!idx)
            return NO_MEMORY;
    }
    out->indices = idx;
    out->vertex_count = vertices;
    out->index_count = (uint32_t)count;
    const uint16_t *i = raw->indices;
    if (raw->topology == 5) {
        memcpy(idx, i, bytes);
    } else if (raw->topology == 7) {
        for (uint64_t k = 0; k + 2 < n; ++k) {
            idx[3 * k] = i[0];
            idx[3 * k + 1] = i[k + 1];
            idx[3 * k + 2] = i[k + 2];
        }
    } else {
        for (uint64_t k = 0; k + 2 < n; ++k) {
            const int odd = k & 1;
            idx[3 * k] = i[k + odd];
            idx[3 * k + 1] = i[k + 1 - odd];
            idx[3 * k + 2] = i[k + 2];
        }
    }
    ml_vk_raw_params *p = &out->params;
    memcpy(p->aa_scale, raw->aa_scale, sizeof p->aa_scale);
    memcpy(p->tex0_size, raw->tex0_size, sizeof p->tex0_size);
    for (auto &s : p->stage_scale)
        s[0] = s[1] = 1.0f;
    p->clip_near_z = raw->clip_near_z;
    p->fog_enable = raw->fog_enable;
    p->fog_mode = raw->fog_mode;
    p->viewport_z = raw->viewport_z;
    p->fog_bias = raw->fog_bias;
    p->fog_scale = raw->fog_scale;
    return 0;
}

// One shader input: where its bytes come from.
struct input_source {
    const uint8_t *host; // element of vertex 0; null: the 16-byte value below
    uint32_t format, stride, elem;
    uint64_t length; // bytes the draw reads from host
    float value[4];  // constant or default of an input without data
};

// Whether a used input reads data from its stream (fixed function reads a
// stream without data, or one that does not advance, as absent; a program
// reads its constant).
int stream_has_data(const nv2a_raw_stream *s, int fixed) { return s && s->host && !(fixed && !s->stride); }

// The stream of a used input: -8 when it is malformed; else 0 with its
// element bytes and the bytes the draw reads (both 0 without data).
int stream_check(const nv2a_raw_stream *s, uint32_t vertices, int fixed, uint32_t *elem_out, uint64_t *length_out)
{
    *elem_out = 0;
    *length_out = 0;
    if (!stream_has_data(s, fixed))
        return 0;
    if (s->size < 1 || s->size > 4)
        return NOT_THIS_WAY;
    const uint32_t elem = element_bytes(s->type, s->size);
    if (!elem)
        return NOT_THIS_WAY;
    const uint64_t length = (uint64_t)s->stride * (vertices - 1) + elem;
    if ((uint64_t)s->span < length)
        return NOT_THIS_WAY;
    *elem_out = elem;
    *length_out = length;
    return 0;
}

// Describes a used input whose stream passed stream_check.
void input_from_stream(const nv2a_raw_stream *s, uint32_t vertices, int fixed, input_source *in)
{
    memset(in, 0, sizeof *in);
    in->value[3] = 1.0f;
    uint32_t elem = 0;
    uint64_t length = 0;
    stream_check(s, vertices, fixed, &elem, &length);
    if (!elem) {
        if (s && !fixed)
            memcpy(in->value, s->constant, sizeof in->value);
        return;
    }
    in->host = (const uint8_t *)s->host;
    in->format = s->size << 8 | (s->type + 1);
    in->stride = s->stride;
    in->elem = elem;
    in->length = length;
}

// The snapshot: the byte ranges of the inputs, sorted and merged, each merged
// range 4-byte aligned, then a closing zero word. 1 when built, 0 when it
// would exceed limit bytes (the caller expands instead), -1 out of memory.
int snapshot_streams(ml_vk_raw_prepared *out, input_source *in, uint32_t n, uint64_t limit, ml_vk_raw_scratch *scratch)
{
    struct range {
        uintptr_t start, end;
        uint32_t input;
    } r[STREAMS];
    for (uint32_t i = 0; i < n; ++i) {
        const uintptr_t start = in[i].host ? (uintptr_t)in[i].host : (uintptr_t)in[i].value;
        r[i] = {start, start + (uintptr_t)(in[i].host ? in[i].length : 16), i};
    }
    for (uint32_t i = 1; i < n; ++i) // insertion sort by start
        for (uint32_t j = i; j > 0 && r[j].start < r[j - 1].start; --j) {
            const range t = r[j];
            r[j] = r[j - 1];
            r[j - 1] = t;
        }
    struct merged {
        uintptr_t start, end;
        uint64_t at;
    } m[STREAMS];
    uint32_t groups = 0;
    uint32_t group_of[STREAMS];
    for (uint32_t i = 0; i < n; ++i) {
        if (groups && r[i].start <= m[groups - 1].end) {
            if (r[i].end > m[groups - 1].end)
                m[groups - 1].end = r[i].end;
        } else {
            m[groups++] = {r[i].start, r[i].end, 0};
        }
        group_of[r[i].input] = groups - 1;
    }
    uint64_t total = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint64_t len = m[g].end - m[g].start;
        if (len > limit)
            return 0;
        m[g].at = total;
        total += (len + 3) & ~3ull;
        if (total > limit)
            return 0;
    }
    const uint64_t bytes = total + 4;
    uint8_t *dst;
    if (scratch && bytes <= VERTEX_SCRATCH_MAX) {
        dst = (uint8_t *)scratch_take(&scratch->vertices, &scratch->vertex_capacity, bytes);
        if (!dst)
            return -1;
        out->flags |= ML_VK_RAW_SCRATCH_VERTICES;
    } else {
        dst = (uint8_t *)malloc(bytes);
        if (!dst)
            return -1;
    }
    for (uint32_t g = 0; g < groups; ++g) {
        const uint64_t len = m[g].end - m[g].start;
        memcpy(dst + m[g].at, (const void *)m[g].start, len);
        memset(dst + m[g].at + len, 0, ((len + 3) & ~3ull) - len);
    }
    memset(dst + total, 0, 4);
    ml_vk_raw_params *p = &out->params;
    for (uint32_t i = 0; i < n; ++i) {
        const merged &g = m[group_of[i]];
        const uintptr_t start = in[i].host ? (uintptr_t)in[i].host : (uintptr_t)in[i].value;
        p->offsets[i] = (uint32_t)(g.at + (start - g.start));
        p->strides[i] = in[i].host ? in[i].stride : 0;
        p->formats[i] = in[i].format;
    }
    p->snapshot_bytes = (uint32_t)bytes;
    out->vertex_data = dst;
    return 1;
}

// Fixed-size vertices: lane i of vertex v holds input i's element bytes over
// its default, or its 16-byte value; inputs outside mask stay zero.
int expand_streams(ml_vk_raw_prepared *out, const input_source *in, uint32_t n, uint32_t mask, uint32_t vertex_bytes,
                   uint32_t scratch_vertices, ml_vk_raw_scratch *scratch)
{
    const uint32_t count = out->vertex_count;
    const uint64_t bytes = (uint64_t)count * vertex_bytes;
    uint8_t *dst;
    if (scratch && count <= scratch_vertices) {
        dst = (uint8_t *)scratch_take(&scratch->vertices, &scratch->vertex_capacity, bytes);
        if (!dst)
            return NO_MEMORY;
        out->flags |= ML_VK_RAW_SCRATCH_VERTICES;
    } else {
        dst = (uint8_t *)malloc(bytes);
        if (!dst)
            return NO_MEMORY;
    }
    memset(dst, 0, bytes);
    ml_vk_raw_params *p = &out->params;
    for (uint32_t i = 0; i < n; ++i) {
        p->formats[i] = in[i].format;
        if (!(mask & 1u << i))
            continue;
        for (uint32_t v = 0; v < count; ++v) {
            uint8_t *lane = dst + (uint64_t)v * vertex_bytes + 16 * i;
            memcpy(lane, in[i].value, 16);
            if (in[i].host)
                memcpy(lane, in[i].host + (uint64_t)v * in[i].stride, in[i].elem);
        }
    }
    p->snapshot_bytes = 0;
    out->vertex_data = dst;
    return 0;
}

// Snapshot when there is scratch and it fits vertex_count x vertex_bytes,
// else the expanded layout.
int lay_out_vertices(ml_vk_raw_prepared *out, input_source *in, uint32_t n, uint32_t mask, uint32_t vertex_bytes,
                     uint32_t scratch_vertices, ml_vk_raw_scratch *scratch)
{
    if (scratch) {
        const int s = snapshot_streams(out, in, n, (uint64_t)out->vertex_count * vertex_bytes, scratch);
        if (s < 0)
            return NO_MEMORY;
        if (s > 0)
            return 0;
    }
    return expand_streams(out, in, n, mask, vertex_bytes, scratch_vertices, scratch);
}

// The streams of the eight fixed-function inputs (null: not used), or -8
// for a slot outside the sixteen streams.
int fixed_streams(const nv2a_raw_draw *raw, const nv2a_raw_stream *s[8])
{
    const nv2a_ffp_block *b = raw->ffp;
    if (b->diffuse_slot >= STREAMS || b->tex0_slot >= STREAMS)
        return NOT_THIS_WAY;
    const nv2a_raw_stream *list[8] = {
        &raw->streams[0],
        b->skin_mode ? &raw->streams[1] : nullptr,
        b->has_normal ? &raw->streams[2] : nullptr,
        b->has_color ? &raw->streams[b->diffuse_slot] : nullptr,
        &raw->streams[b->tex0_slot],
        &raw->streams[10],
        &raw->streams[11],
        &raw->streams[12],
    };
    memcpy(s, list, sizeof list);
    return 0;
}

// The program's words from its start slot: -8 unless it lies inside the
// store and only its last instruction carries the end flag.
int program_check(const nv2a_raw_draw *raw)
{
    const uint32_t start = raw->program_start, length = raw->program_length;
    if (!raw->program || !raw->constants || length < 1 || start >= PROGRAM_SLOTS || length > PROGRAM_SLOTS - start)
        return NOT_THIS_WAY;
    const uint32_t(*words)[4] = raw->program + start;
    for (uint32_t k = 0; k < length; ++k)
        if ((words[k][3] & 1) != (k + 1 == length))
            return NOT_THIS_WAY;
    return 0;
}

// Every reason of the preparation to answer -8, without building anything:
// 0 with the triangle list's index count, or -8.
int prepare_check(const nv2a_raw_draw *raw, uint64_t *count)
{
    if (!raw || (raw->kind != 1 && !(raw->kind == 2 && raw->ffp)))
        return NOT_THIS_WAY;
    const int fixed = raw->kind == 2;
    if (!fixed && program_check(raw) != 0)
        return NOT_THIS_WAY;
    if (topology_check(raw, count) != 0)
        return NOT_THIS_WAY;
    const nv2a_raw_stream *s[STREAMS] = {};
    uint32_t n = STREAMS;
    if (fixed) {
        if (fixed_streams(raw, s) != 0)
            return NOT_THIS_WAY;
        n = 8;
        // Without a position the CPU transform gives no vertex at all: that
        // draw stays on the CPU road, which drops it as a whole.
        if (!stream_has_data(s[0], 1))
            return NOT_THIS_WAY;
    } else {
        const uint32_t reads = ml_vk_program_input_mask(raw->program + raw->program_start, raw->program_length);
        for (uint32_t i = 0; i < STREAMS; ++i)
            s[i] = reads & 1u << i ? &raw->streams[i] : nullptr;
    }
    const uint32_t vertices = raw->index_max - raw->index_base + 1;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t elem;
        uint64_t length;
        if (stream_check(s[i], vertices, fixed, &elem, &length) != 0)
            return NOT_THIS_WAY;
    }
    return 0;
}

int prepare_fixed(const nv2a_raw_draw *raw, uint64_t count, ml_vk_raw_prepared *out, ml_vk_raw_scratch *scratch)
{
    int r = prepare_topology(raw, count, out, scratch);
    if (r)
        return fail(out, r);
    const nv2a_raw_stream *s[8];
    fixed_streams(raw, s);
    input_source in[8];
    for (uint32_t i = 0; i < 8; ++i)
        input_from_stream(s[i], out->vertex_count, 1, &in[i]);
    const nv2a_ffp_block *b = raw->ffp;
    if ((r = lay_out_vertices(out, in, 8, 0xFF, ML_VK_RAW_FIXED_VERTEX, FIXED_EXPANDED_SCRATCH_MAX, scratch)) != 0)
        return fail(out, r);
    memcpy(out->params.ffp, b, sizeof out->params.ffp);
    return 0;
}

int prepare_program(const nv2a_raw_draw *raw, uint64_t count, ml_vk_raw_prepared *out, ml_vk_raw_scratch *scratch)
{
    const uint32_t length = raw->program_length;
    const uint32_t(*words)[4] = raw->program + raw->program_start;
    int r = prepare_topology(raw, count, out, scratch);
    if (r)
        return fail(out, r);
    const uint32_t reads = ml_vk_program_input_mask(words, length);
    input_source in[STREAMS];
    for (uint32_t i = 0; i < STREAMS; ++i) {
        if (reads & 1u << i) {
            input_from_stream(&raw->streams[i], out->vertex_count, 0, &in[i]);
        } else {
            memset(&in[i], 0, sizeof in[i]); // all-zero constant
        }
    }
    if ((r = lay_out_vertices(out, in, STREAMS, reads, ML_VK_RAW_PROGRAM_VERTEX, PROGRAM_EXPANDED_SCRATCH_MAX,
                              scratch)) != 0)
        return fail(out, r);
    ml_vk_raw_params *p = &out->params;
    p->program_length = length;
    memcpy(p->program, words, 16ull * length);
    memcpy(p->constants, raw->constants, sizeof p->constants);
    return 0;
}

// The checks first (the back end asks the same ones before a draw is
// queued), then the building, which only fails when memory runs out.
int prepare(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out, ml_vk_raw_scratch *scratch)
{
    if (!out)
        return BAD;
    uint64_t count = 0;
    if (prepare_check(raw, &count) != 0) {
        memset(out, 0, sizeof *out);
        return NOT_THIS_WAY;
    }
    return raw->kind == 1 ? prepare_program(raw, count, out, scratch) : prepare_fixed(raw, count, out, scratch);
}

} // namespace

int ml_vk_raw_prepare_reuse(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out, ml_vk_raw_scratch *scratch)
{
    return prepare(raw, out, scratch);
}

int ml_vk_raw_prepare_check(const nv2a_raw_draw *raw, uint32_t *vertex_count)
{
    uint64_t count = 0;
    const int r = prepare_check(raw, &count);
    if (vertex_count)
        *vertex_count = r == 0 ? raw->index_max - raw->index_base + 1 : 0;
    return r;
}

int ml_vk_fixed_prepare(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out)
{
    if (!out)
        return BAD;
    if (!raw || raw->kind != 2 || !raw->ffp)
        return prepare(nullptr, out, nullptr);
    return prepare(raw, out, nullptr);
}

int ml_vk_program_prepare(const nv2a_raw_draw *raw, ml_vk_raw_prepared *out)
{
    if (!out)
        return BAD;
    if (!raw || raw->kind != 1)
        return prepare(nullptr, out, nullptr);
    return prepare(raw, out, nullptr);
}

ml_vk_raw_prepared *ml_vk_fixed_release(ml_vk_raw_prepared *prepared)
{
    if (prepared)
        release_buffers(prepared);
    return prepared;
}

void ml_vk_fixed_scratch_release(ml_vk_raw_scratch *scratch)
{
    if (!scratch)
        return;
    free(scratch->vertices);
    free(scratch->indices);
    memset(scratch, 0, sizeof *scratch);
}

uint32_t ml_vk_raw_params_size(const ml_vk_raw_params *params)
{
    const uint32_t length = params->program_length < PROGRAM_SLOTS ? params->program_length : PROGRAM_SLOTS;
    if (!length)
        return 1936;
    if (ml_vk_vertex_program_loop() && length > 64)
        return 16 * length + 5012;
    return 5008;
}

uint32_t ml_vk_raw_input_bytes(uint32_t format)
{
    return format ? element_bytes((format & 0xFF) - 1, format >> 8) : 16;
}

uint32_t ml_vk_raw_vertex_stride(const ml_vk_raw_params *params)
{
    return params->program_length ? ML_VK_RAW_PROGRAM_VERTEX : ML_VK_RAW_FIXED_VERTEX;
}
