/*
 * Callbacks copy their arguments into a rec_call, append it to one shared list under a mutex, and
 * return answers taken from the current policy. rec_start empties that list, stores the policy and
 * builds the callback table, so it comes before the front end starts calling. Tests then read the
 * list through rec_calls or rec_count, from another thread if they like. The callbacks read the
 * policy without the lock, so it has to stay unchanged while they run.
 */
#include "support/backend_recorder.h"

#include <cstring>
#include <mutex>
#include <thread>

namespace {
std::mutex s_lock;
std::vector<rec_call> s_calls;
rec_policy s_policy;
nv2a_backend s_table;

void delay(void)
{
    if (s_policy.delay_us)
        std::this_thread::sleep_for(std::chrono::microseconds(s_policy.delay_us));
}

// The plain fields of a rec_call have no initial values, so each one is set here and absent parts
// read as zero or false; the vectors start empty by themselves.
rec_call blank(rec_kind kind)
{
    rec_call c;
    c.kind = kind;
    memset(&c.surface, 0, sizeof c.surface);
    c.has_state = false;
    memset(&c.state, 0, sizeof c.state);
    c.flags = c.color = c.depth_stencil = 0;
    c.has_texture = false;
    memset(&c.texture, 0, sizeof c.texture);
    c.has_combiners = false;
    memset(&c.combiners, 0, sizeof c.combiners);
    for (int i = 0; i < 4; ++i) {
        c.has_stage[i] = false;
        memset(&c.stages[i], 0, sizeof c.stages[i]);
    }
    c.fog_color = 0;
    c.has_pass_counter = false;
    c.has_raw = false;
    // Only the plain members of raw are cleared with memset; clearing raw as a whole would
    // overwrite the vectors inside it.
    memset(&c.raw.draw, 0, sizeof c.raw.draw);
    c.raw.has_ffp = false;
    memset(&c.raw.ffp, 0, sizeof c.raw.ffp);
    c.raw.has_check = false;
    c.answer = 0;
    return c;
}

// Deep-copies what the batch points to, since a test may look after that memory has been reused. A
// null pointer leaves the blank value and its has_ flag false.
void copy_batch(rec_call &c, const nv2a_surface_desc *surface, const nv2a_draw_batch *b)
{
    if (surface)
        c.surface = *surface;
    if (!b)
        return;
    if (b->render_state) {
        c.has_state = true;
        c.state = *b->render_state;
    }
    if (b->vertices)
        c.vertices.assign(b->vertices, b->vertices + b->vertex_count);
    // The extended vertices run parallel to the plain ones and share vertex_count.
    if (b->ext_vertices)
        c.ext_vertices.assign(b->ext_vertices, b->ext_vertices + b->vertex_count);
    if (b->texture) {
        c.has_texture = true;
        c.texture = *b->texture;
    }
    if (b->combiners) {
        c.has_combiners = true;
        c.combiners = *b->combiners;
    }
    for (int i = 0; i < 4; ++i)
        if (b->stage_textures[i]) {
            c.has_stage[i] = true;
            c.stages[i] = *b->stage_textures[i];
        }
    c.fog_color = b->fog_color;
    c.has_pass_counter = b->pass_counter != nullptr;
    // Adds rather than stores, so counts build up over draws: two draws with pass_samples 5 raise
    // the counter by 10.
    if (b->pass_counter)
        *b->pass_counter += s_policy.pass_samples;
    if (const nv2a_raw_draw *r = b->raw) {
        c.has_raw = true;
        c.raw.draw = *r;
        if (r->indices)
            c.raw.indices.assign(r->indices, r->indices + r->index_count);
        for (int i = 0; i < 16; ++i)
            if (r->streams[i].host)
                c.raw.streams[i].assign((const uint8_t *)r->streams[i].host,
                                        (const uint8_t *)r->streams[i].host + r->streams[i].span);
        if (r->ffp) {
            c.raw.has_ffp = true;
            c.raw.ffp = *r->ffp;
        }
        // The two-dimensional array is flattened to 544 words; slot n starts at word 4 * n.
        if (r->program)
            c.raw.program.assign(&r->program[0][0], &r->program[0][0] + 136 * 4);
        if (r->constants)
            c.raw.constants.assign(&r->constants[0][0], &r->constants[0][0] + 192 * 4);
        c.raw.has_check = r->check_capture != nullptr;
    }
}

// The lock covers just the append, so callbacks sleep and fill captures without blocking readers.
void record(rec_call &&c)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_calls.push_back(std::move(c));
}

void on_clear(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags, uint32_t color,
              uint32_t depth_stencil)
{
    rec_call c = blank(REC_CLEAR);
    if (surface)
        c.surface = *surface;
    if (state) {
        c.has_state = true;
        c.state = *state;
    }
    c.flags = flags;
    c.color = color;
    c.depth_stencil = depth_stencil;
    record(std::move(c));
    delay();
}

void on_draw(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    rec_call c = blank(REC_DRAW);
    copy_batch(c, surface, batch);
    record(std::move(c));
    delay();
}

void on_flip(void)
{
    record(blank(REC_FLIP));
    delay();
}

void default_fill(const nv2a_raw_draw *, nv2a_check_vertex *out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        memset(&out[i], 0, sizeof out[i]);
        out[i].pos[0] = out[i].pos[1] = (float)i;
        out[i].pos[3] = 1.0f;
        // Everything but position and fog stays zero.
        out[i].fog = 1.0f;
    }
}

int on_draw_raw(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    rec_call c = blank(REC_DRAW_RAW);
    copy_batch(c, surface, batch);
    const nv2a_raw_draw *r = batch ? batch->raw : nullptr;
    int answer = s_policy.accept_raw ? 1 : 0;
    // A filled check answers 1 even when accept_raw is false.
    if (r && r->check_capture && r->check_counter && s_policy.fill_check) {
        // Both ends of the index range count: base 10 and max 13 give 4 vertices. A max below the
        // base gives 0, and larger ranges are capped at 65536.
        const uint32_t count = r->index_max >= r->index_base ? r->index_max - r->index_base + 1 : 0;
        (s_policy.fill ? s_policy.fill : default_fill)(r, r->check_capture, count > 65536 ? 65536 : count);
        *r->check_counter = 1;
        answer = 1;
    }
    // The answer must be stored before record moves the call away.
    c.answer = answer;
    record(std::move(c));
    delay();
    return answer;
}

int on_flip_nowait(void)
{
    record(blank(REC_FLIP_NOWAIT));
    return 1;
}

void on_flush(void)
{
    record(blank(REC_FLUSH));
    delay();
}
} // namespace

rec_policy rec_default_policy(void)
{
    rec_policy p;
    p.accept_raw = true;
    p.raw_slot = true;
    p.fill_check = true;
    p.delay_us = 0;
    p.pass_samples = 0;
    p.nowait_slot = true;
    p.flush_slot = true;
    p.fill = nullptr;
    return p;
}

nv2a_backend *rec_start(const rec_policy &policy)
{
    std::lock_guard<std::mutex> g(s_lock);
    s_calls.clear();
    s_policy = policy;
    // The table is static and reused, so an earlier start's slots are cleared first and the
    // returned pointer stays valid.
    memset(&s_table, 0, sizeof s_table);
    s_table.on_clear = on_clear;
    s_table.on_draw = on_draw;
    s_table.on_flip = on_flip;
    s_table.on_draw_raw = policy.raw_slot ? on_draw_raw : nullptr;
    s_table.on_flip_nowait = policy.nowait_slot ? on_flip_nowait : nullptr;
    s_table.on_flush = policy.flush_slot ? on_flush : nullptr;
    return &s_table;
}

std::vector<rec_call> rec_calls(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    // The copy is finished before the guard releases the lock.
    return s_calls;
}

size_t rec_count(rec_kind kind)
{
    std::lock_guard<std::mutex> g(s_lock);
    size_t n = 0;
    for (const rec_call &c : s_calls)
        n += c.kind == kind;
    return n;
}
