// The deferred-submission ring: a scripted producer (standing in for the
// method executor, reusing and scribbling its buffers after every call) sends
// the same calls through modes 0, 1 and 2 on a small ring, and the recording
// back end's deep copies must be the same; guest writes, drains, splitting,
// detaching, constants and the switches are checked one by one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_defer.h"
#include "support/backend_recorder.h"
#include "support/proc_threads.h"
#include "support/xbe_tool.h"

namespace {

// Small enough for the script to wrap it many times. Records are kept to half the ring, here 32
// KiB, and the sizes chosen in the tests below follow from that.
constexpr uint32_t SMALL_RING = 64 * 1024;

// ---- A back end around the recorder ------------------------------------------------------------
// Adds what the recorder does not keep: the presented address each flip sees,
// the extent each raw draw's callback gives, and a gate that holds draws.

struct extent_seen {
    // What one extent callback answered, and the eight values it wrote.
    int ok;
    float v[8];
};

std::atomic<uint32_t> s_live_va{0};     // the executor's presented address right now
thread_local int t_override_on;         // set around a replayed flip, on the thread replaying it
thread_local uint32_t t_override_va;
std::mutex s_seen_lock;
std::vector<uint32_t> s_presented;      // per flip
std::vector<extent_seen> s_extents;     // per raw draw with an extent callback
std::atomic<int> s_hold{0};             // on_draw and on_clear wait while set
std::atomic<int> s_in_back_end{0};      // calls inside the back end now
std::atomic<uint64_t> s_draws_at_flush{0};
// A copy of the recorder's table, which the w_ functions forward to. s_wrapper is the table handed
// to the ring, so a replayed call goes through s_wrapper to s_rec.
nv2a_backend s_rec;                     // the recorder's own table
nv2a_backend s_wrapper;

// With the ring, the producer may have moved s_live_va on before an earlier flip is replayed. The
// override gives the replaying thread the recorded address; being thread-local, it leaves what the
// producer's thread reads unchanged.
uint32_t hook_va(void) { return t_override_on ? t_override_va : s_live_va.load(); }
void hook_override(int on, uint32_t va)
{
    t_override_va = va;
    t_override_on = on;
}

// Blocks whichever thread makes the back-end call. In mode 1 that is the submitting thread and the
// producer can go on. In modes 0 and 2 the producer itself waits for the call, so holding there
// would never end unless another thread lets go.
void hold(void)
{
    while (s_hold.load())
        std::this_thread::yield();
}

void w_clear(const nv2a_surface_desc *s, const nv2a_render_state *st, uint32_t f, uint32_t c, uint32_t d)
{
    s_in_back_end.fetch_add(1);
    hold();
    s_rec.on_clear(s, st, f, c, d);
    s_in_back_end.fetch_sub(1);
}
// The hold comes before the recorder is called, so a held draw does not yet show in rec_count.
void w_draw(const nv2a_surface_desc *s, const nv2a_draw_batch *b)
{
    s_in_back_end.fetch_add(1);
    hold();
    s_rec.on_draw(s, b);
    s_in_back_end.fetch_sub(1);
}
// Raw draws are not held here. The extent callback is run before the recorder, as a real back end
// would ask for it while drawing, and its answer is kept apart because the recorder stores only
// whether a callback was present.
int w_draw_raw(const nv2a_surface_desc *s, const nv2a_draw_batch *b)
{
    s_in_back_end.fetch_add(1);
    if (b && b->raw && b->raw->extent) {
        extent_seen e;
        // Zeroed first, so that the values of a callback that fails without writing compare equal
        // between two runs.
        memset(&e, 0, sizeof e);
        e.ok = b->raw->extent(b->raw, e.v);
        std::lock_guard<std::mutex> g(s_seen_lock);
        s_extents.push_back(e);
    }
    const int answer = s_rec.on_draw_raw(s, b);
    s_in_back_end.fetch_sub(1);
    return answer;
}
void w_flip(void)
{
    s_in_back_end.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(s_seen_lock);
        // The address is read at the moment of the flip and on the thread that makes it, which is
        // where a missing override would show.
        s_presented.push_back(hook_va());
    }
    s_rec.on_flip();
    s_in_back_end.fetch_sub(1);
}
void w_flush(void)
{
    // Taken before the flush is forwarded: it tells how many draws had reached the back end by
    // then.
    s_draws_at_flush.store(rec_count(REC_DRAW));
    s_rec.on_flush();
}

// The recorder wrapped; slots the policy leaves out stay out.
nv2a_backend *wrapped(const rec_policy &pol, float bound = 10.0f, uint32_t no_extent = 0)
{
    s_rec = *rec_start(pol);
    {
        std::lock_guard<std::mutex> g(s_seen_lock);
        s_presented.clear();
        s_extents.clear();
    }
    // Copying the whole table first carries over the slots and settings that are not replaced
    // below.
    s_wrapper = s_rec;
    s_wrapper.on_clear = w_clear;
    s_wrapper.on_draw = w_draw;
    s_wrapper.on_flip = w_flip;
    // A null slot has to stay null, because the proxy and the script both decide by the pointer
    // whether the back end takes raw draws.
    s_wrapper.on_draw_raw = s_rec.on_draw_raw ? w_draw_raw : nullptr;
    s_wrapper.on_flush = s_rec.on_flush ? w_flush : nullptr;
    s_wrapper.extent_bound_limit = bound;
    s_wrapper.raw_no_cpu_extent = no_extent;
    return &s_wrapper;
}

// Sets the switches, a fresh ring of ring_bytes and registers back end b.
nv2a_backend *start(int mode, nv2a_backend *b, uint32_t ring_bytes = SMALL_RING)
{
    // The switches are set before the reset and the hooks are in place before the wrap. The
    // returned table is the one to call: the ring's proxy, or b itself in mode 0 without a delay.
    setenv("RECOMP_PB_DECODE_THREAD", std::to_string(mode).c_str(), 1);
    nv2a_defer_reset(ring_bytes);
    nv2a_defer_set_presented_hooks(hook_va, hook_override);
    return nv2a_defer_wrap(b);
}

// ---- The scripted producer ---------------------------------------------------------------------

struct rng {
    uint32_t s;
    // A xorshift generator. The seed must not be 0, since 0 would give 0 for ever. Two runs match
    // only if they draw the same numbers in the same order, so nothing in the script may take a
    // number depending on the mode.
    uint32_t next(void)
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    uint32_t below(uint32_t n) { return next() % n; }
    // Sixteen bits divided by 256, less 128: from -128 to just under 128, never a NaN or an
    // infinity.
    float f(void) { return (float)(next() & 0xFFFF) / 256.0f - 128.0f; }
};

// The "executor's" memory, reused by every call.
struct producer {
    rng r;
    nv2a_surface_desc surface;
    nv2a_render_state state;
    nv2a_texture_desc tex0, stages[4];
    nv2a_combiner_regs combiners;
    uint32_t pass_counter;
    std::vector<nv2a_batch_vertex> vertices;
    std::vector<nv2a_batch_vertex_ext> ext;
    std::vector<uint16_t> indices;
    std::vector<uint32_t> inline_buf;
    std::vector<uint8_t> guest;   // stands for guest memory: read at replay, never changed
    nv2a_ffp_block ffp;
    float constants[192][4];
    uint32_t program[136][4];
    uint32_t words[64];           // guest progress words
    uint32_t frame;
};

// Whole words first, then one number for each byte left: 10 bytes take two words and two single
// bytes, four numbers in all. memcpy makes any alignment of p acceptable. The result may hold NaN
// patterns, so such data has to be compared as bytes, not as floats.
void fill_bytes(rng &r, void *p, size_t n)
{
    uint8_t *b = (uint8_t *)p;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t v = r.next();
        memcpy(b + i, &v, 4);
    }
    for (; i < n; ++i)
        b[i] = (uint8_t)r.next();
}

// Overwrites what the producer handed out, as the executor's next method would.
void scribble(producer &p)
{
    // Had the ring kept a pointer where it needed a copy, the replay would record these values and
    // the comparison with mode 0 would fail. The constants and the guest bytes are left alone:
    // constants carry over from draw to draw, and guest memory is meant to be read at replay.
    for (auto &v : p.vertices)
        v.x = -1.0f;
    for (auto &e : p.ext)
        e.fog = -1.0f;
    for (auto &i : p.indices)
        i = 0xDEAD;
    for (auto &w : p.inline_buf)
        w = 0xBADBAD;
    memset(&p.ffp, 0xEE, sizeof p.ffp);
    memset(&p.state, 0xEE, sizeof p.state);
    memset(&p.surface, 0xEE, sizeof p.surface);
    memset(&p.tex0, 0xEE, sizeof p.tex0);
    memset(&p.combiners, 0xEE, sizeof p.combiners);
    memset(p.program, 0xEE, sizeof p.program);
}

void producer_init(producer &p, uint32_t seed)
{
    p.r.s = seed;
    p.vertices.resize(20000); // grown by the tests that need more
    p.ext.resize(20000);
    p.indices.resize(70000);
    p.inline_buf.resize(0x10000);
    // Stream 7 starts at most 59 * 4096 = 241664 bytes in and spans 1024, so it ends inside these
    // 262144.
    p.guest.resize(256 * 1024);
    fill_bytes(p.r, p.guest.data(), p.guest.size());
    fill_bytes(p.r, p.constants, sizeof p.constants);
    memset(p.words, 0, sizeof p.words);
    p.pass_counter = 0;
    p.frame = 0;
}

// Needed before each call that follows a scribble, which leaves surface and state at one fixed
// byte pattern; calls made from those could not be told apart.
void new_surface(producer &p)
{
    fill_bytes(p.r, &p.surface, sizeof p.surface);
    fill_bytes(p.r, &p.state, sizeof p.state);
}

// Fills the producer's buffers and returns a batch pointing at them, good until the next call here
// or the next scribble. vcount may not exceed the size of the vertex vectors; tests that need more
// resize them first.
nv2a_draw_batch cpu_batch(producer &p, uint32_t vcount, bool ext, bool textured, bool combiners)
{
    new_surface(p);
    nv2a_draw_batch b;
    // Parts not chosen below stay null, which is how the back end knows that they are absent.
    memset(&b, 0, sizeof b);
    fill_bytes(p.r, p.vertices.data(), vcount * sizeof(nv2a_batch_vertex));
    b.vertices = p.vertices.data();
    b.vertex_count = vcount;
    b.render_state = &p.state;
    if (textured) {
        fill_bytes(p.r, &p.tex0, sizeof p.tex0);
        b.texture = &p.tex0;
    }
    if (combiners) {
        fill_bytes(p.r, &p.combiners, sizeof p.combiners);
        fill_bytes(p.r, p.stages, sizeof p.stages);
        b.combiners = &p.combiners;
        // About half of the stages keep a null texture, so presence has to be carried stage by
        // stage, not as a count.
        for (int i = 0; i < 4; ++i)
            if (p.r.below(2))
                b.stage_textures[i] = &p.stages[i];
        b.fog_color = p.r.next();
    }
    if (ext) {
        fill_bytes(p.r, p.ext.data(), vcount * sizeof(nv2a_batch_vertex_ext));
        b.ext_vertices = p.ext.data();
    }
    // One batch in three, on average, points at the shared pass counter, so the run also ends with
    // a counter value to compare.
    if (p.r.below(3) == 0)
        b.pass_counter = &p.pass_counter;
    return b;
}

// A batch for on_draw_raw: no vertices of its own, the raw draw d.
nv2a_draw_batch raw_batch(producer &p, nv2a_raw_draw *d, bool textured = false, bool combiners = false)
{
    // Called with no vertices for its side effects: fresh surface and state, and a texture and
    // combiners if asked for.
    nv2a_draw_batch b = cpu_batch(p, 0, false, textured, combiners);
    b.vertices = nullptr;
    b.vertex_count = 0;
    b.raw = d;
    return b;
}

// The extent the "executor" gives for the current raw draw: it reads the live
// inline buffer, so a replay that called it late would see scribbled words.
int live_extent(const nv2a_raw_draw *d, float out[8])
{
    // Stream 0 lies in the inline buffer, which the next scribble overwrites. The answer is 0 when
    // that stream has no memory.
    const float *f = (const float *)d->streams[0].host;
    for (int i = 0; i < 8; ++i)
        out[i] = f ? f[i] : 0.0f;
    return f != nullptr;
}

// A raw draw; vp selects a vertex program. Streams: 0 and 3 interleaved in
// the inline buffer, 4 touching them, 7 in "guest memory", 9 with a constant.
void raw_draw(producer &p, bool vp, uint32_t index_count, int const_change, nv2a_raw_draw *d)
{
    memset(d, 0, sizeof *d);
    d->topology = 5 + p.r.below(3);
    // The stored indices run from 0 to 63 and the range 100 to 163 also holds 64 vertices, the
    // count for which the streams below are laid out.
    for (uint32_t i = 0; i < index_count; ++i)
        p.indices[i] = (uint16_t)p.r.below(64);
    d->indices = p.indices.data();
    d->index_count = index_count;
    d->index_base = 100;
    d->index_max = 163;
    const uint32_t off = p.r.below(256);
    fill_bytes(p.r, &p.inline_buf[off], 64 * 32 + 4096);
    uint8_t *ib = (uint8_t *)&p.inline_buf[off];
    // 63 full strides of 24 and a last element of 12 bytes make 1524. Stream 3 starts 12 bytes in
    // and needs 63 * 24 + 4 = 1516, so it ends at 1528, which is exactly where stream 4 begins.
    // The ring thus meets overlapping and touching ranges, and each stream's bytes must still come
    // out right.
    const uint32_t span = 12 + 63 * 24;
    d->streams[0] = {ib, 0, 2, 3, 24, span, {0, 0, 0, 1}};
    d->streams[3] = {ib + 12, 0, 0, 4, 24, span - 12 + 4, {0, 0, 0, 1}};
    d->streams[4] = {ib + span + 4, 0, 2, 2, 8, 8 + 63 * 8, {0, 0, 0, 1}};
    d->streams[7] = {p.guest.data() + 4096 * p.r.below(60), 0x12340000u, 2, 4, 16, 16 * 64, {0, 0, 0, 1}};
    // A stream with no memory: the constant stands for the attribute, and there is nothing to
    // copy.
    d->streams[9] = {nullptr, 0, 2, 4, 0, 0, {1.0f, 2.0f, 3.0f, 4.0f}};
    d->aa_scale[0] = d->aa_scale[1] = 2.0f;
    d->fog_bias = p.r.f();
    d->tex0_size[0] = 256.0f;
    d->tex0_size[1] = 128.0f;
    if (vp) {
        d->kind = 1;
        fill_bytes(p.r, p.program, sizeof p.program);
        d->program = p.program;
        d->program_start = p.r.below(8);
        d->program_length = 1 + p.r.below(100);
        d->program_hash = ((uint64_t)p.r.next() << 32) | p.r.next();
        // Changes one component in each constant of a random run that ends at 192 at the latest.
        // With 0 the constants stay as the last draw left them, so the ring also meets draws with
        // nothing new to send.
        if (const_change > 0) {
            const uint32_t first = p.r.below(192);
            const uint32_t n = 1 + p.r.below(192 - first);
            for (uint32_t i = first; i < first + n; ++i)
                p.constants[i][p.r.below(4)] = p.r.f();
        }
        d->constants = p.constants;
        d->const_gen = p.r.next();
        // These all lie within the bound of 10 that wrapped() sets by default, so the ring works
        // out their extent at record time.
        static const float ws[] = {1.0f, -2.0f, 0.0f, 5.0f};
        d->first_w = ws[p.r.below(4)];
        d->first_diffuse = p.r.next();
        d->extent = live_extent;
    } else {
        // A fixed-function draw carries its block instead of a program; its program, constants and
        // extent callback stay null.
        d->kind = 2;
        fill_bytes(p.r, &p.ffp, sizeof p.ffp);
        d->ffp = &p.ffp;
    }
}

// One scripted stretch of frames through back end b. Draws stay below half
// of a 64 KiB ring (splitting is checked on its own), vertex-program draws
// have at most 96 indices and a w the extent rule takes.
void run_script(nv2a_backend *b, producer &p, uint32_t frames)
{
    for (uint32_t f = 0; f < frames; ++f) {
        p.frame = f;
        // A different address for each frame, so a flip replayed with another frame's address
        // shows up in the comparison.
        s_live_va.store(0x80000000u + f * 0x1000);
        // A burst of large screen-space draws: more than the small ring holds.
        for (uint32_t k = 0; k < 8; ++k) {
            nv2a_draw_batch batch = cpu_batch(p, 3 * (60 + p.r.below(25)), true, true, true);
            b->on_draw(&p.surface, &batch);
            scribble(p);
        }
        // The scribble after the last draw spoiled the surface and state, so they are filled anew;
        // the same holds before the second clear.
        new_surface(p);
        if (b->on_clear) {
            b->on_clear(&p.surface, &p.state, 0xF3, p.r.next(), p.r.next());
            scribble(p);
            new_surface(p);
            b->on_clear(&p.surface, nullptr, 0x03, p.r.next(), 0);
            scribble(p);
        }
        const uint32_t calls = 10 + p.r.below(20);
        for (uint32_t k = 0; k < calls; ++k) {
            // 0 to 2 draw decoded vertices, 3 is a fixed-function raw draw, 4 and 5 are program
            // draws, 6 writes a guest word and 7 flushes. Without a raw slot, 3 to 5 fall through
            // to the flush.
            const uint32_t what = p.r.below(8);
            if (what <= 2) {
                nv2a_draw_batch batch = cpu_batch(p, 3 * (1 + p.r.below(80)), p.r.below(2), p.r.below(2), p.r.below(2));
                b->on_draw(&p.surface, &batch);
                scribble(p);
            } else if (what <= 5 && b->on_draw_raw) {
                nv2a_raw_draw d;
                const bool vp = what != 3;
                // 3 + 0..93 gives at most 96 indices for a program draw, the largest count whose
                // extent is computed at record time. One more would change the callback's answer
                // from that of mode 0.
                raw_draw(p, vp, vp ? 3 + p.r.below(94) : 3 + p.r.below(2000), p.r.below(3), &d);
                nv2a_draw_batch batch = cpu_batch(p, 0, false, p.r.below(2), p.r.below(2));
                batch.vertices = nullptr;
                batch.vertex_count = 0;
                batch.raw = &d;
                const int answer = b->on_draw_raw(&p.surface, &batch);
                // An answer of 0 means that nothing was drawn, so the same draw has to be made
                // from decoded vertices. These calls take more random numbers, so a wrong answer
                // from the ring would also change the rest of the stream.
                if (!answer) {
                    nv2a_draw_batch cpu = cpu_batch(p, 6, false, false, false);
                    b->on_draw(&p.surface, &cpu); // the CPU road
                }
                scribble(p);
            } else if (what == 6) {
                uint32_t *w = &p.words[p.r.below(64)];
                const uint32_t v = p.r.next();
                // An answer of 0 leaves the store to the caller. It is a release store, matched by
                // the acquire loads that read the words.
                if (!nv2a_defer_write(w, v))
                    __atomic_store_n(w, v, __ATOMIC_RELEASE);
            } else if (b->on_flush) {
                b->on_flush();
            }
        }
        b->on_flip();
        scribble(p);
    }
    // The calls may still be queued. The results are read right after this returns, so the drain
    // must come last.
    nv2a_defer_drain();
}

// ---- Deep comparison ------------------------------------------------------------------------------

template <typename T> bool same_bytes(const T &a, const T &b) { return memcmp(&a, &b, sizeof a) == 0; }
// Two vectors of plain records hold the same bytes (an empty vector's data()
// may be null, which memcmp must never see).
template <typename T> bool same_vector(const std::vector<T> &a, const std::vector<T> &b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The raw draw's values; pointers only by whether they are set.
std::string raw_diff(const rec_raw_copy &a, const rec_raw_copy &b)
{
    // The ring's copies live at other addresses than the producer's buffers, so pointers can agree
    // only in being null or not. The data behind them is compared below, from the deep copies.
    const nv2a_raw_draw &x = a.draw, &y = b.draw;
// Returns the name of the first field that differs, for the failure message. Comparing bytes keeps
// NaN values equal to themselves.
#define RAW_FIELD(f)                                                                                                   \
    if (memcmp(&x.f, &y.f, sizeof x.f) != 0)                                                                           \
        return "raw field " #f;
    RAW_FIELD(topology)
    RAW_FIELD(index_count)
    RAW_FIELD(index_base)
    RAW_FIELD(index_max)
    RAW_FIELD(kind)
    RAW_FIELD(program_start)
    RAW_FIELD(program_length)
    RAW_FIELD(program_hash)
    RAW_FIELD(const_gen)
    RAW_FIELD(first_w)
    RAW_FIELD(first_diffuse)
    RAW_FIELD(aa_scale)
    RAW_FIELD(viewport_z)
    RAW_FIELD(clip_near_z)
    RAW_FIELD(fog_enable)
    RAW_FIELD(fog_mode)
    RAW_FIELD(fog_bias)
    RAW_FIELD(fog_scale)
    RAW_FIELD(tex0_size)
#undef RAW_FIELD
    if (!x.indices != !y.indices || !x.ffp != !y.ffp || !x.program != !y.program || !x.constants != !y.constants ||
        !x.extent != !y.extent || !x.check_capture != !y.check_capture || !x.check_counter != !y.check_counter)
        return "raw pointer presence";
    // The guest address, layout and constant must match as well as the bytes, for the unused
    // streams too.
    for (int i = 0; i < 16; ++i) {
        const nv2a_raw_stream &s = x.streams[i], &t = y.streams[i];
        if (!s.host != !t.host || s.guest_addr != t.guest_addr || s.type != t.type || s.size != t.size ||
            s.stride != t.stride || s.span != t.span || !same_bytes(s.constant, t.constant))
            return "stream " + std::to_string(i);
        if (a.streams[i] != b.streams[i])
            return "stream bytes " + std::to_string(i);
    }
    if (a.indices != b.indices)
        return "indices";
    if (a.has_ffp != b.has_ffp || (a.has_ffp && !same_bytes(a.ffp, b.ffp)))
        return "ffp";
    if (a.program != b.program)
        return "program";
    if (!same_vector(a.constants, b.constants))
        return "constants";
    if (a.has_check != b.has_check)
        return "check";
    return "";
}

std::string call_diff(const rec_call &a, const rec_call &b)
{
    // The kind goes first, since the other parts mean little when two calls of different kinds are
    // set side by side. An empty answer means no difference.
    if (a.kind != b.kind)
        return "kind " + std::to_string(a.kind) + " vs " + std::to_string(b.kind);
    if (!same_bytes(a.surface, b.surface))
        return "surface";
    // The bytes are compared even when neither call had a state, so the recorder has to leave
    // absent parts at a fixed value.
    if (a.has_state != b.has_state || !same_bytes(a.state, b.state))
        return "state";
    if (a.flags != b.flags || a.color != b.color || a.depth_stencil != b.depth_stencil)
        return "clear words";
    if (!same_vector(a.vertices, b.vertices))
        return "vertices";
    if (!same_vector(a.ext_vertices, b.ext_vertices))
        return "extended vertices";
    if (a.has_texture != b.has_texture || !same_bytes(a.texture, b.texture))
        return "texture";
    if (a.has_combiners != b.has_combiners || !same_bytes(a.combiners, b.combiners))
        return "combiners";
    for (int i = 0; i < 4; ++i)
        if (a.has_stage[i] != b.has_stage[i] || !same_bytes(a.stages[i], b.stages[i]))
            return "stage " + std::to_string(i);
    if (a.fog_color != b.fog_color || a.has_pass_counter != b.has_pass_counter)
        return "fog or pass counter";
    if (a.has_raw != b.has_raw)
        return "raw presence";
    if (a.has_raw) {
        const std::string r = raw_diff(a.raw, b.raw);
        if (!r.empty())
            return r;
    }
    if (a.answer != b.answer)
        return "answer";
    return "";
}

void expect_same_stream(const std::vector<rec_call> &want, const std::vector<rec_call> &got, const char *what)
{
    // Unequal lengths end the check here, which also keeps the index below within both vectors.
    // The loop stops at the first difference, because after one lost call nearly every later one
    // would differ too.
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        const std::string d = call_diff(want[i], got[i]);
        ASSERT_TRUE(d.empty()) << what << ": call " << i << " differs in " << d;
    }
}

// What a run left behind, copied out before the producer is deleted and the back end is let go.
struct script_result {
    std::vector<rec_call> calls;
    std::vector<uint32_t> presented;
    std::vector<extent_seen> extents;
    uint32_t words[64];
    uint32_t pass_counter;
    nv2a_defer_stats stats;
};

// hold_until_full: the back end is held from the start until the producer
// has had to wait for room in the ring.
script_result run_mode(int mode, const rec_policy &pol, uint32_t seed, uint32_t frames, bool hold_until_full = false)
{
    producer *p = new producer;
    producer_init(*p, seed);
    nv2a_backend *b = start(mode, wrapped(pol));
    std::thread releaser;
    if (hold_until_full) {
        // Set before the first call, so that nothing leaves the ring while the script fills it.
        s_hold.store(1);
        // The release needs its own thread: the producer is stuck inside a call once the ring is
        // full. Polling ends after 20000 rounds of 1 ms, so a producer that never has to wait
        // fails the test's check instead of hanging it.
        releaser = std::thread([] {
            nv2a_defer_stats st;
            for (int i = 0; i < 20000; ++i) {
                nv2a_defer_stats_get(&st);
                if (st.space_waits)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            s_hold.store(0);
        });
    }
    run_script(b, *p, frames);
    // Joined before the counters are read, so the hold is off again when the next run starts.
    if (releaser.joinable())
        releaser.join();
    script_result out;
    out.calls = rec_calls();
    {
        std::lock_guard<std::mutex> g(s_seen_lock);
        out.presented = s_presented;
        out.extents = s_extents;
    }
    for (int i = 0; i < 64; ++i)
        out.words[i] = __atomic_load_n(&p->words[i], __ATOMIC_ACQUIRE);
    out.pass_counter = p->pass_counter;
    // The counters are taken before the detach and the detach comes before the delete, since
    // queued records may point at the producer's words and guest bytes.
    nv2a_defer_stats_get(&out.stats);
    nv2a_defer_wrap(nullptr);
    delete p;
    return out;
}

class DeferRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values from the caller's shell or an earlier test would change the waits and the extent
        // rule.
        for (const char *v : {"RECOMP_EXEC_GL_DELAY_US", "RECOMP_PB_FLIP_SYNC", "RECOMP_FB_DUMP_FLIPS",
                              "RECOMP_PB_DEFER_NOSYNC", "NV2A_EXTENT_MAX_INDICES", "RECOMP_PROF"})
            unsetenv(v);
        s_hold.store(0);
    }
    void TearDown() override
    {
        // A failed assertion can leave a thread spinning in hold(). It is let go before the ring
        // is reset.
        s_hold.store(0);
        nv2a_defer_reset(0);
        unsetenv("RECOMP_PB_DECODE_THREAD");
    }
};

// ---- Modes 0, 1 and 2 give the same calls ------------------------------------------------------

TEST_F(DeferRing, ModesGiveTheSameDeepCopiedCalls)
{
    // The slow back end fills the ring so that the producer has to wait. The declining one sends
    // the script down the path where each raw draw is followed by a decoded one.
    struct {
        const char *name;
        uint32_t delay_us;
        bool accept_raw;
    } cases[] = {
        {"fast back end", 0, true},
        {"slow back end (back-pressure)", 100, true},
        {"back end declining raw draws", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec_policy pol = rec_default_policy();
        pol.delay_us = c.delay_us;
        pol.accept_raw = c.accept_raw;
        pol.nowait_slot = false; // mode 0 never asks it; keep the streams comparable
        const script_result direct = run_mode(0, pol, 0x1234567u, 6);
        // Guards the comparison: two empty streams would match as well.
        ASSERT_GT(direct.calls.size(), 100u);
        for (int mode : {1, 2}) {
            SCOPED_TRACE(mode);
            // The hold is for mode 1 only. In mode 2 the first call would wait for its own replay,
            // so the ring would never fill and the releaser would only run out its time.
            const script_result ring = run_mode(mode, pol, 0x1234567u, 6, mode == 1 && c.delay_us);
            expect_same_stream(direct.calls, ring.calls, "ring against direct");
            EXPECT_EQ(direct.presented, ring.presented) << "presented address of each flip";
            ASSERT_EQ(direct.extents.size(), ring.extents.size());
            for (size_t i = 0; i < direct.extents.size(); ++i) {
                EXPECT_EQ(direct.extents[i].ok, ring.extents[i].ok) << i;
                EXPECT_EQ(0, memcmp(direct.extents[i].v, ring.extents[i].v, sizeof direct.extents[i].v)) << i;
            }
            EXPECT_EQ(0, memcmp(direct.words, ring.words, sizeof direct.words)) << "guest words";
            EXPECT_EQ(direct.pass_counter, ring.pass_counter);
            // The small ring wrapped, with fillers, and was written far past its size.
            EXPECT_GT(ring.stats.fillers, 0u);
            // 4 * 65536 = 262144 bytes have gone through a ring of 65536, so it went round several
            // times, while the deepest fill never exceeded its size.
            EXPECT_GT(ring.stats.bytes, 4u * SMALL_RING);
            EXPECT_LE(ring.stats.deepest, (uint64_t)SMALL_RING);
            if (mode == 1 && c.delay_us) {
                EXPECT_GT(ring.stats.space_waits, 0u) << "the producer waited for room";
            }
        }
    }
}

// ---- Guest-visible writes -----------------------------------------------------------------------

TEST_F(DeferRing, GuestWriteLandsAfterTheRecordsBeforeIt)
{
    // A back end held at its first clear: the write may not land before it.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        rec_policy pol = rec_default_policy();
        nv2a_backend *b = start(mode, wrapped(pol));
        producer *p = new producer;
        producer_init(*p, 7);
        uint32_t word = 0;
        // Mode 2 is not held, because its first clear would wait for its own replay and the line
        // that lets go would never be reached.
        s_hold.store(mode == 1);
        new_surface(*p);
        b->on_clear(&p->surface, &p->state, 1, 2, 3);
        for (int i = 0; i < 3; ++i) {
            nv2a_draw_batch batch = cpu_batch(*p, 30, true, true, true);
            b->on_draw(&p->surface, &batch);
        }
        EXPECT_EQ(1, nv2a_defer_write(&word, 7)) << "queued behind the draws";
        if (mode == 1) {
            // Time for a write that does not wait its turn to land. A slow machine can only hide
            // such an error here, not cause a false failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(0u, __atomic_load_n(&word, __ATOMIC_ACQUIRE)) << "landed while the back end was held";
            EXPECT_EQ(0u, rec_count(REC_DRAW));
            s_hold.store(0);
        } else {
            EXPECT_EQ(7u, __atomic_load_n(&word, __ATOMIC_ACQUIRE)) << "mode 2 replays before returning";
        }
        // The sync waits for the queued records and then has the back end flush, so the word has
        // landed and the draws are finished when it returns.
        nv2a_defer_sync(NV2A_SYNC_SEMAPHORE);
        EXPECT_EQ(7u, __atomic_load_n(&word, __ATOMIC_ACQUIRE));
        EXPECT_EQ(3u, s_draws_at_flush.load()) << "the back end's flush ran after the three draws";
        delete p;
        nv2a_defer_wrap(nullptr);
    }
}

TEST_F(DeferRing, GuestWritesBehindASlowBackEnd)
{
    // A watcher sees each word change only after every draw before it was made.
    rec_policy pol = rec_default_policy();
    // Three draws take at least 4.5 ms in each round, which gives the watcher time to see the
    // values one by one.
    pol.delay_us = 1500;
    nv2a_backend *b = start(1, wrapped(pol));
    producer *p = new producer;
    producer_init(*p, 9);
    uint32_t word = 0;
    std::vector<std::pair<uint32_t, size_t>> seen; // value, draws made when it was seen
    // It may miss a value but never sees them out of order. The time limit ends it if the last
    // value never lands.
    std::thread watcher([&] {
        uint32_t last = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (last != 4 && std::chrono::steady_clock::now() < until) {
            const uint32_t v = __atomic_load_n(&word, __ATOMIC_ACQUIRE);
            if (v != last) {
                // The draws are counted after the value was loaded, so a write that lands too
                // early can slip by unseen, but a correct one never fails.
                seen.push_back({v, rec_count(REC_DRAW)});
                last = v;
            }
        }
    });
    for (uint32_t round = 1; round <= 4; ++round) {
        for (int i = 0; i < 3; ++i) {
            nv2a_draw_batch batch = cpu_batch(*p, 9, false, false, false);
            b->on_draw(&p->surface, &batch);
        }
        ASSERT_EQ(1, nv2a_defer_write(&word, round));
    }
    nv2a_defer_sync(NV2A_SYNC_SEMAPHORE);
    // Once the watcher has ended, its vector can be read without a lock.
    watcher.join();
    ASSERT_FALSE(seen.empty());
    // Value n was queued after 3 * n draws: when 2 is seen, at least 6 draws must have been made.
    for (const auto &s : seen)
        EXPECT_GE(s.second, 3u * s.first) << "value " << s.first << " landed before its draws";
    EXPECT_EQ(4u, seen.back().first);
    delete p;
}

TEST_F(DeferRing, WithoutARingTheCallerWritesAfterTheFlush)
{
    rec_policy pol = rec_default_policy();
    nv2a_backend *real = wrapped(pol);
    EXPECT_EQ(real, start(0, real)) << "mode 0 hands out the back end itself";
    uint32_t word = 0;
    // 0 tells the caller to store the value itself. The back end is flushed first, so the store
    // still comes after the drawing that precedes it.
    EXPECT_EQ(0, nv2a_defer_write(&word, 5));
    EXPECT_EQ(1u, rec_count(REC_FLUSH));
    EXPECT_EQ(0, nv2a_defer_active());
    nv2a_defer_wrap(nullptr);
    EXPECT_EQ(0, nv2a_defer_write(&word, 5)) << "no back end";
    // Still one flush: with no back end attached there was none to flush.
    EXPECT_EQ(1u, rec_count(REC_FLUSH));
}

// ---- Splitting and oversized records --------------------------------------------------------------

TEST_F(DeferRing, OversizedDrawIsSplitIntoWholeTrianglesWithNothingLost)
{
    // The last case passes 0 for the ring size, which gives the default of 8 MiB, so splitting is
    // also met at full size.
    struct {
        const char *name;
        uint32_t ring, vertices;
        bool ext;
    } cases[] = {
        {"64 KiB ring, extended vertices", SMALL_RING, 3 * 1001, true},
        {"64 KiB ring, plain vertices", SMALL_RING, 3 * 4000 + 3, false},
        {"8 MiB ring, a 20 MB batch", 0, 3 * 66667, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec_policy pol = rec_default_policy();
        nv2a_backend *b = start(1, wrapped(pol), c.ring);
        producer *p = new producer;
        producer_init(*p, 11);
        // 3 * 66667 = 200001 vertices is ten times what producer_init provides.
        p->vertices.resize(c.vertices);
        p->ext.resize(c.vertices);
        nv2a_draw_batch batch = cpu_batch(*p, c.vertices, c.ext, true, c.ext);
        // Copies taken before the call, because the scribble after it destroys the originals.
        const std::vector<nv2a_batch_vertex> want(p->vertices.begin(), p->vertices.begin() + c.vertices);
        const std::vector<nv2a_batch_vertex_ext> want_ext(p->ext.begin(), p->ext.begin() + c.vertices);
        const nv2a_render_state state = p->state;
        b->on_draw(&p->surface, &batch);
        scribble(*p);
        nv2a_defer_drain();
        const std::vector<rec_call> calls = rec_calls();
        const uint64_t ring_bytes = c.ring ? c.ring : 0x800000u;
        const uint64_t per_vertex = sizeof(nv2a_batch_vertex) + (c.ext ? sizeof(nv2a_batch_vertex_ext) : 0);
        // The bytes divided by the ring size are a lower bound for the number of draws, since none
        // may fill the whole ring.
        ASSERT_GT(calls.size(), (size_t)(c.vertices * per_vertex / ring_bytes)) << "split into several draws";
        std::vector<nv2a_batch_vertex> got;
        std::vector<nv2a_batch_vertex_ext> got_ext;
        for (const rec_call &call : calls) {
            ASSERT_EQ(REC_DRAW, call.kind);
            EXPECT_EQ(0u, call.vertices.size() % 3) << "whole triangles";
            // A record is limited to half the ring, so that with a filler at the end there is
            // always a place where it fits once the ring has drained.
            EXPECT_LE(call.vertices.size() * per_vertex, ring_bytes / 2);
            EXPECT_TRUE(same_bytes(state, call.state));
            EXPECT_TRUE(call.has_texture);
            // The pieces put end to end in replay order must give the original batch, so a lost,
            // doubled or swapped piece is found.
            got.insert(got.end(), call.vertices.begin(), call.vertices.end());
            got_ext.insert(got_ext.end(), call.ext_vertices.begin(), call.ext_vertices.end());
        }
        ASSERT_EQ(want.size(), got.size());
        EXPECT_TRUE(same_vector(want, got));
        if (c.ext) {
            ASSERT_EQ(want_ext.size(), got_ext.size());
            EXPECT_TRUE(same_vector(want_ext, got_ext));
        }
        nv2a_defer_stats st;
        nv2a_defer_stats_get(&st);
        // The first piece is not counted as a split: a batch drawn in five pieces counts four.
        EXPECT_EQ(calls.size() - 1, st.splits);
        nv2a_defer_wrap(nullptr);
        delete p;
    }
}

TEST_F(DeferRing, RawDrawLargerThanHalfTheRingIsDrawnAfterADrain)
{
    rec_policy pol = rec_default_policy();
    nv2a_backend *b = start(1, wrapped(pol));
    producer *p = new producer;
    producer_init(*p, 12);
    nv2a_draw_batch cpu = cpu_batch(*p, 90, true, false, false);
    b->on_draw(&p->surface, &cpu);
    nv2a_raw_draw d;
    // 30000 indices of 2 bytes are 60000 bytes, above the limit of 32768 for one record. Unlike a
    // vertex batch, this draw is not split but handed to the back end whole.
    raw_draw(*p, false, 30000, 0, &d); // 60 KB of indices
    nv2a_draw_batch batch = raw_batch(*p, &d);
    const std::vector<uint16_t> want(p->indices.begin(), p->indices.begin() + 30000);
    EXPECT_EQ(1, b->on_draw_raw(&p->surface, &batch));
    // No drain before this: the raw draw must already have been made when on_draw_raw returns,
    // since its data was never copied into the ring.
    const std::vector<rec_call> calls = rec_calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(REC_DRAW, calls[0].kind) << "the draw before it came first";
    EXPECT_EQ(REC_DRAW_RAW, calls[1].kind);
    EXPECT_EQ(want, calls[1].raw.indices);
    nv2a_defer_stats st;
    nv2a_defer_stats_get(&st);
    EXPECT_EQ(1u, st.direct_raw);
    nv2a_defer_wrap(nullptr);
    delete p;
}

// ---- Raw-draw answers --------------------------------------------------------------------------

TEST_F(DeferRing, RawDrawGetsTheBackEndsOwnAnswer)
{
    // The third back end declines, yet the answer is 1: for a checked draw, having filled the
    // capture is what counts.
    struct {
        const char *name;
        bool accept, checked, raw_slot;
        int want;
    } cases[] = {
        {"accepted", true, false, true, 1},
        {"declined", false, false, true, 0},
        {"checked draw filled by a declining back end", false, true, true, 1},
    };
    for (int mode : {1, 2})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            rec_policy pol = rec_default_policy();
            pol.accept_raw = c.accept;
            nv2a_backend *b = start(mode, wrapped(pol));
            producer *p = new producer;
            producer_init(*p, 13);
            // Room for one entry per 16-bit index, 65536 in all.
            std::vector<nv2a_check_vertex> capture(c.checked ? 65536 : 0);
            uint32_t counter = 0;
            nv2a_raw_draw d;
            raw_draw(*p, true, 30, 1, &d);
            if (c.checked) {
                d.check_capture = capture.data();
                d.check_counter = &counter;
            }
            nv2a_draw_batch batch = raw_batch(*p, &d);
            stderr_capture_begin();
            const int answer = b->on_draw_raw(&p->surface, &batch);
            const std::string log = stderr_capture_end();
            EXPECT_EQ(c.want, answer);
            // The capture and the counter belong to the caller, who reads them straight after the
            // call, so a checked draw cannot be left in the queue.
            if (c.checked) {
                EXPECT_EQ(1u, counter) << "the capture is complete when the call returns";
                EXPECT_EQ(5.0f, capture[5].pos[0]);
            }
            if (!c.want) {
                EXPECT_NE(std::string::npos, log.find("[DEFER] the back end declined a raw draw")) << log;
            }
            nv2a_defer_wrap(nullptr);
            delete p;
        }
}

// The back end's up-front check decides the road of each raw draw: taken
// ones are queued and answered 1 without a wait, declined ones answered 0 at
// once with nothing queued (counted by reason), undecided ones wait for the
// replay's answer as before. A taken draw the back end declines at replay
// after all is counted and reported, never answered again.
std::atomic<int> s_check_answer{0};
// 0 takes the draw, a positive value is the reason for declining it and a negative one leaves it
// undecided.
int check_raw(const nv2a_surface_desc *, const nv2a_draw_batch *) { return s_check_answer.load(); }

TEST_F(DeferRing, RawDrawCheckedUpFrontWaitsOnlyWhenUndecided)
{
    // In the two "declined" cases with a reason, the back end must not see the draw at all,
    // whatever it would have answered. In the last case the caller has already been told 1, so the
    // broken promise can only be counted and reported.
    struct {
        const char *name;
        int check;
        bool accept;
        int want;
        size_t replayed; // raw draws the back end saw
        bool may_wait;   // a replay not done yet is waited for (the answer is the replay's)
        uint64_t unkept, early;
        const char *line;
    } cases[] = {
        {"taken", 0, true, 1, 1, false, 0, 0, nullptr},
        {"declined by the preparation", 3, true, 0, 0, false, 0, 1, "[DEFER] the back end declined a raw draw"},
        {"declined for its state", 4, false, 0, 0, false, 0, 1, "[DEFER] the back end declined a raw draw"},
        {"undecided and taken", -1, true, 1, 1, true, 0, 0, nullptr},
        {"undecided and declined", -1, false, 0, 1, true, 0, 0, "[DEFER] the back end declined a raw draw"},
        {"taken, then declined at replay", 0, false, 1, 1, false, 1, 0, "its check had taken (1 so far)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec_policy pol = rec_default_policy();
        pol.accept_raw = c.accept;
        nv2a_backend *real = wrapped(pol);
        // Set before start(), so that the check is in the table when the ring takes it over.
        real->raw_declines = check_raw;
        s_check_answer.store(c.check);
        nv2a_backend *b = start(1, real);
        producer *p = new producer;
        producer_init(*p, 21);
        stderr_capture_begin();
        // Only the taken case holds the back end. An undecided draw waits for its replay, and that
        // could not come while the draw ahead of it is held.
        if (c.check == 0) {
            // A taken draw is answered while the back end is still busy with
            // an earlier draw (a wait for its replay would never end).
            s_hold.store(1);
            const nv2a_draw_batch busy = cpu_batch(*p, 3, false, false, false);
            b->on_draw(&p->surface, &busy);
        }
        nv2a_raw_draw d;
        raw_draw(*p, false, 30, 0, &d);
        nv2a_draw_batch batch = raw_batch(*p, &d);
        EXPECT_EQ(c.want, b->on_draw_raw(&p->surface, &batch));
        s_hold.store(0);
        nv2a_defer_drain();
        const std::string log = stderr_capture_end();
        nv2a_defer_stats st;
        nv2a_defer_stats_get(&st);
        EXPECT_EQ(c.replayed, rec_count(REC_DRAW_RAW));
        // At most one, not exactly one: the replay may be done before the caller gets round to
        // waiting for it.
        EXPECT_LE(st.reason_drains[NV2A_SYNC_RAW_DRAW], c.may_wait ? 1u : 0u);
        EXPECT_EQ(c.unkept, st.unkept);
        EXPECT_EQ(c.check == 0 ? 1u : 0u, st.raw_unwaited);
        // The counters are indexed by the reason. The guard keeps -1 from being used as an index.
        EXPECT_EQ(c.early, c.check > 0 ? st.declined_early[c.check] : 0u);
        EXPECT_EQ(c.want == 0 ? 1u : 0u, st.declined);
        if (c.line)
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        else
            EXPECT_EQ(std::string::npos, log.find("[DEFER] the back end declined")) << log;
        nv2a_defer_wrap(nullptr);
        real->raw_declines = nullptr;
        delete p;
    }
}

// ---- Detaching ----------------------------------------------------------------------------------

// A back end whose slots use memory that goes away with it.
struct owned_back_end {
    nv2a_backend table;
    std::atomic<uint64_t> calls;
    uint8_t scratch[4096];
};
owned_back_end *s_owned;
std::atomic<int> s_owned_hold{0}; // the back end's calls wait while set
void o_clear(const nv2a_surface_desc *, const nv2a_render_state *, uint32_t, uint32_t c, uint32_t)
{
    while (s_owned_hold.load())
        std::this_thread::yield();
    // Touches the back end's own memory, so a call made after the delete works on freed memory or
    // a null pointer and has a chance to crash the test.
    s_owned->scratch[c % 4096] ^= 1;
    s_owned->calls.fetch_add(1);
}
void o_draw(const nv2a_surface_desc *, const nv2a_draw_batch *b)
{
    while (s_owned_hold.load())
        std::this_thread::yield();
    s_owned->scratch[b->vertex_count % 4096] ^= 1;
    s_owned->calls.fetch_add(1);
}
// Does not wait on the hold, but is counted like the other calls.
void o_flush(void) { s_owned->calls.fetch_add(1); }

TEST_F(DeferRing, DetachingWithRecordsQueuedReplaysNothingAfterIt)
{
    // The rounds differ in seed and in how many calls are queued at the detach: at least 100, 120
    // and 140.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        s_owned = new owned_back_end;
        // The remaining slots stay null, so the proxy offers no raw draws here.
        memset(&s_owned->table, 0, sizeof s_owned->table);
        s_owned->calls.store(0);
        s_owned->table.on_clear = o_clear;
        s_owned->table.on_draw = o_draw;
        s_owned->table.on_flush = o_flush;
        nv2a_backend *b = start(1, &s_owned->table, 256 * 1024);
        ASSERT_NE(b, &s_owned->table);
        producer *p = new producer;
        producer_init(*p, 14 + round);
        uint32_t word = 0;
        std::atomic<int> stop{0};
        std::atomic<uint64_t> made{0};
        // The exec thread keeps calling through the proxy while the back end
        // detaches: mostly clears, so the ring holds many records. The back
        // end is held in its first call until the detach is under way.
        s_owned_hold.store(1);
        std::thread exec([&] {
            nv2a_surface_desc s;
            memset(&s, 0, sizeof s);
            nv2a_draw_batch batch = cpu_batch(*p, 3, true, false, false);
            // At most 600 calls, so the ring never fills while the back end is held.
            for (uint32_t i = 0; !stop.load(); ++i) {
                // Past the limit the thread only goes on counting. A call that blocked on a full
                // ring would keep the test from ever reaching the detach.
                if (i >= 600)
                    std::this_thread::yield();
                else if (i % 10 == 5 && i < 100)
                    b->on_draw(&s, &batch);
                else
                    b->on_clear(&s, nullptr, 1, i, 0);
                // Record 40 is well behind the held first call, so this write is still queued when
                // the detach begins.
                if (i == 40)
                    nv2a_defer_write(&word, 99);
                made.fetch_add(1);
            }
        });
        // The detach has to meet a filled queue, so it waits until the exec thread has made enough
        // calls.
        while (made.load() < 100 + 20 * (uint64_t)round)
            std::this_thread::yield();
        // The detach waits for the call under way, and that call waits on the hold, so another
        // thread has to let it go. Doing so only when the ring is no longer active makes sure that
        // the queued records are dropped and not replayed.
        std::thread releaser([] { // once the detach has let go of the back end
            while (nv2a_defer_active())
                std::this_thread::yield();
            s_owned_hold.store(0);
        });
        nv2a_defer_wrap(nullptr);
        releaser.join();
        // Read while the back end still exists; the delete below takes the counter with it.
        const uint64_t at_detach = s_owned->calls.load();
        EXPECT_EQ(99u, __atomic_load_n(&word, __ATOMIC_ACQUIRE)) << "a queued guest write still lands";
        nv2a_defer_stats st;
        nv2a_defer_stats_get(&st);
        // At least 100 calls were made and at most two reached the back end, so more than 90 must
        // have been skipped.
        EXPECT_GT(st.skipped, 90u) << "records were still queued";
        EXPECT_LE(at_detach, 2u) << "only the call under way when the detach began was made";
        delete s_owned; // the renderer goes away; a replay now would touch freed memory
        s_owned = nullptr;
        // The exec thread still holds the proxy during this time. Calls through it must do nothing
        // now, as s_owned is null.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.store(1);
        // Joined before the delete at the end of the round, since the thread's batch points into
        // the producer.
        exec.join();
        EXPECT_EQ(0, nv2a_defer_active());
        delete p;
    }
}

TEST_F(DeferRing, ReattachAfterDetachReplaysOnlyNewCalls)
{
    rec_policy pol = rec_default_policy();
    // The ten clears need at least 20 ms to replay but are queued far faster, so the detach finds
    // some of them waiting.
    pol.delay_us = 2000;
    nv2a_backend *b = start(1, wrapped(pol));
    producer *p = new producer;
    producer_init(*p, 20);
    {
        nv2a_raw_draw d;
        raw_draw(*p, true, 30, 0, &d);
        nv2a_draw_batch batch = raw_batch(*p, &d);
        // This draw is answered by its replay, so the submitting side has received a full set of
        // constants before the detach.
        EXPECT_EQ(1, b->on_draw_raw(&p->surface, &batch));
    }
    for (int i = 0; i < 10; ++i) {
        new_surface(*p);
        b->on_clear(&p->surface, nullptr, 1, (uint32_t)i, 0);
    }
    nv2a_defer_wrap(nullptr);
    const size_t before = rec_calls().size();
    // One raw draw and ten clears make 11, so fewer than 11 means that some were dropped.
    EXPECT_LT(before, 11u);
    EXPECT_EQ(0, nv2a_defer_active());
    pol.delay_us = 0;
    b = nv2a_defer_wrap(wrapped(pol));
    EXPECT_EQ(1, nv2a_defer_active());
    nv2a_raw_draw d;
    // The constants are unchanged since the draw before the detach. If the ring sent only
    // differences, this draw would carry none and the new back end would be left without them.
    raw_draw(*p, true, 30, 0, &d);
    nv2a_draw_batch batch = raw_batch(*p, &d);
    float want[192][4];
    memcpy(want, p->constants, sizeof want);
    EXPECT_EQ(1, b->on_draw_raw(&p->surface, &batch));
    const std::vector<rec_call> calls = rec_calls();
    ASSERT_EQ(1u, calls.size());
    ASSERT_EQ(192u * 4, calls[0].raw.constants.size());
    EXPECT_EQ(0, memcmp(want, calls[0].raw.constants.data(), sizeof want)) << "all constants after a re-attach";
    nv2a_defer_wrap(nullptr);
    delete p;
}

// ---- Constants ----------------------------------------------------------------------------------

TEST_F(DeferRing, ConstantsTravelAsTheChangedRange)
{
    rec_policy pol = rec_default_policy();
    nv2a_backend *b = start(1, wrapped(pol));
    producer *p = new producer;
    producer_init(*p, 21);
    nv2a_raw_draw d;
    nv2a_draw_batch batch;
    // raw_draw is told to leave the constants alone, so the change passed in is the only
    // difference from the draw before. The counters are cleared afterwards, which makes the
    // returned number that of this draw alone.
    auto draw = [&](void (*change)(producer &)) {
        raw_draw(*p, true, 12, 0, &d);
        change(*p);
        batch = raw_batch(*p, &d);
        EXPECT_EQ(1, b->on_draw_raw(&p->surface, &batch));
        nv2a_defer_stats st;
        nv2a_defer_stats_get(&st);
        nv2a_defer_stats_clear();
        return st.const_bytes;
    };
    // 192 constants of 16 bytes are 3072.
    EXPECT_EQ(3072u, draw([](producer &) {})) << "all 192 the first time";
    EXPECT_EQ(0u, draw([](producer &) {})) << "identical constants carry nothing";
    // The first and last changed constants are 10 and 20. The range between them travels whole, 11
    // constants or 176 bytes, although nine of them are the same as before.
    EXPECT_EQ(16u * 11, draw([](producer &q) {
                  q.constants[10][0] = 12345.0f;
                  q.constants[20][3] = 54321.0f;
              }));
    EXPECT_EQ(16u, draw([](producer &q) { q.constants[191][2] = 777.0f; }));
    EXPECT_EQ(0u, draw([](producer &) {}));
    const std::vector<rec_call> calls = rec_calls();
    ASSERT_EQ(5u, calls.size());
    for (size_t i = 1; i < calls.size(); ++i)
        ASSERT_EQ(192u * 4, calls[i].raw.constants.size());
    // The replay side keeps the full set and applies the ranges to it, so after the last draw it
    // must equal the producer's constants.
    EXPECT_EQ(0, memcmp(calls[4].raw.constants.data(), p->constants, sizeof p->constants));
    // Call 2 is the first with changed constants. If both calls pointed at one live array, they
    // would look the same.
    EXPECT_NE(0, memcmp(calls[1].raw.constants.data(), calls[2].raw.constants.data(), 192 * 16));
    nv2a_defer_wrap(nullptr);
    delete p;
}

// ---- Extent ---------------------------------------------------------------------------------------

TEST_F(DeferRing, ExtentIsComputedAtRecordTimeForSmallProgramDraws)
{
    // The extent is worked out at record time for a program draw with at most 96 indices and a
    // first w within the bound of 10, in either direction. Elsewhere the callback is still present
    // but answers 0, unless the back end says it never asks: then there is no callback.
    struct {
        const char *name;
        const char *max_indices; // NV2A_EXTENT_MAX_INDICES, null: unset
        uint32_t no_extent;
        bool vp;
        float first_w;
        uint32_t indices;
        int want_callback; // 1: callback present
        int want_ok;
    } cases[] = {
        {"screen-space program", nullptr, 0, true, 1.0f, 30, 1, 1},
        {"w behind the eye", nullptr, 0, true, -3.0f, 96, 1, 1},
        {"w within the bound", nullptr, 0, true, 9.5f, 30, 1, 1},
        {"w beyond the bound", nullptr, 0, true, 50.0f, 30, 1, 0},
        {"97 indices", nullptr, 0, true, 1.0f, 97, 1, 0},
        {"97 indices without a limit", "0", 0, true, 1.0f, 97, 1, 1},
        {"limit of 10", "10", 0, true, 1.0f, 11, 1, 0},
        {"back end never asks", nullptr, 1, true, 1.0f, 30, 0, 0},
        {"fixed function", nullptr, 0, false, 1.0f, 30, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.max_indices)
            setenv("NV2A_EXTENT_MAX_INDICES", c.max_indices, 1);
        else
            unsetenv("NV2A_EXTENT_MAX_INDICES");
        rec_policy pol = rec_default_policy();
        nv2a_backend *b = start(1, wrapped(pol, 10.0f, c.no_extent));
        EXPECT_EQ(c.no_extent, b->raw_no_cpu_extent);
        EXPECT_EQ(10.0f, b->extent_bound_limit);
        producer *p = new producer;
        producer_init(*p, 22);
        nv2a_raw_draw d;
        raw_draw(*p, c.vp, c.indices, 0, &d);
        // raw_draw has picked a w and, for fixed function, no callback. Both are overridden, so
        // that the case alone decides.
        d.first_w = c.first_w;
        d.extent = live_extent;
        float want[8];
        // The expected values are read from the live buffer before the call.
        live_extent(&d, want);
        nv2a_draw_batch batch = raw_batch(*p, &d);
        b->on_draw_raw(&p->surface, &batch);
        // No drain is needed: the back end has no up-front check here, so on_draw_raw returned
        // only after the replay had stored the extent.
        std::lock_guard<std::mutex> g(s_seen_lock);
        ASSERT_EQ((size_t)c.want_callback, s_extents.size());
        if (c.want_callback) {
            EXPECT_EQ(c.want_ok, s_extents[0].ok);
            if (c.want_ok) {
                EXPECT_EQ(0, memcmp(want, s_extents[0].v, sizeof want));
            }
        }
        nv2a_defer_wrap(nullptr);
        delete p;
    }
}

// ---- The table and the switches -------------------------------------------------------------------

TEST_F(DeferRing, ProxyHasOnlyTheSlotsOfTheRealTable)
{
    struct {
        bool raw_slot, flush_slot, nowait_slot;
    } cases[] = {{true, true, true}, {false, false, true}, {true, false, false}};
    for (const auto &c : cases) {
        rec_policy pol = rec_default_policy();
        pol.raw_slot = c.raw_slot;
        pol.flush_slot = c.flush_slot;
        pol.nowait_slot = c.nowait_slot;
        nv2a_backend *real = wrapped(pol, 3.5f, 1);
        // Done after wrapped(), which always fills this slot.
        real->on_clear = nullptr; // the executor then clears on the CPU
        nv2a_backend *b = start(1, real);
        ASSERT_NE(real, b);
        EXPECT_EQ(nullptr, b->on_clear);
        EXPECT_NE(nullptr, b->on_draw);
        EXPECT_NE(nullptr, b->on_flip);
        EXPECT_EQ(c.raw_slot, b->on_draw_raw != nullptr);
        EXPECT_EQ(c.flush_slot, b->on_flush != nullptr);
        // The proxy never offers this slot, even when the real table has it: the ring asks the
        // back end itself and decides whether the flip waits.
        EXPECT_EQ(nullptr, b->on_flip_nowait);
        EXPECT_EQ(1u, b->raw_no_cpu_extent);
        EXPECT_EQ(3.5f, b->extent_bound_limit);
        EXPECT_EQ(1, nv2a_defer_active());
        nv2a_defer_wrap(nullptr);
    }
}

TEST_F(DeferRing, ModeSwitchAndStartLine)
{
    // Only 1 and 2 start the ring. Other numbers, below or above, act as mode 0: no proxy, no
    // thread and no start line.
    struct {
        const char *value;
        bool proxy;
        const char *line;
    } cases[] = {
        {"0", false, nullptr},
        {"3", false, nullptr},
        {"-1", false, nullptr},
        {"1", true, "[DEFER] push-buffer decode and GL submission on two threads (RECOMP_PB_DECODE_THREAD=1)\n"},
        {"2", true,
         "[DEFER] push-buffer decode and GL submission on two threads (RECOMP_PB_DECODE_THREAD=2: each call replayed "
         "before the next)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("RECOMP_PB_DECODE_THREAD", c.value, 1);
        nv2a_defer_reset(SMALL_RING);
        nv2a_backend *real = wrapped(rec_default_policy());
        stderr_capture_begin();
        nv2a_backend *b = nv2a_defer_wrap(real);
        const std::string log = stderr_capture_end();
        EXPECT_EQ(c.proxy, b != real);
        // Mode 2 has the submitting thread too; it differs only in waiting for each call.
        EXPECT_EQ(c.proxy ? 1 : 0, proc_threads_named("nv2a submit"));
        if (c.line)
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        else
            EXPECT_EQ(std::string::npos, log.find("[DEFER]")) << log;
        nv2a_defer_wrap(nullptr);
    }
}

TEST_F(DeferRing, ModeZeroWithADelayWrapsOnlyTheDraws)
{
    setenv("RECOMP_EXEC_GL_DELAY_US", "3000", 1);
    nv2a_backend *real = wrapped(rec_default_policy());
    nv2a_backend *b = start(0, real);
    ASSERT_NE(real, b);
    // The slots that need no delay are the back end's own functions, not wrappers around them.
    EXPECT_EQ(real->on_clear, b->on_clear);
    EXPECT_EQ(real->on_flip, b->on_flip);
    EXPECT_NE(real->on_draw, b->on_draw);
    producer *p = new producer;
    producer_init(*p, 23);
    nv2a_draw_batch batch = cpu_batch(*p, 3, false, false, false);
    const auto t0 = std::chrono::steady_clock::now();
    b->on_draw(&p->surface, &batch);
    // Only a lower bound is checked, so a busy machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(3000));
    EXPECT_EQ(1u, rec_count(REC_DRAW)) << "drawn at once, on the calling thread";
    nv2a_defer_wrap(nullptr);
    delete p;
}

TEST_F(DeferRing, ModeTwoReplaysEachCallBeforeItReturns)
{
    nv2a_backend *b = start(2, wrapped(rec_default_policy()));
    producer *p = new producer;
    producer_init(*p, 24);
    for (uint32_t i = 1; i <= 20; ++i) {
        new_surface(*p);
        b->on_clear(&p->surface, nullptr, 1, i, 0);
        // Read without a drain. If a call returned before its replay, the count would lag behind
        // i.
        ASSERT_EQ(i, rec_count(REC_CLEAR));
    }
    nv2a_defer_wrap(nullptr);
    delete p;
}

TEST_F(DeferRing, FlipDrainsUnlessTheBackEndOrTheMaskSaysNot)
{
    // Bit 6 of the mask lets the flip run ahead: 0x40 is 1 << 6, while 0x3E sets bits 1 to 5 and
    // leaves the wait in place. RECOMP_PB_FLIP_SYNC wins over the back end's own answer.
    struct {
        const char *name;
        const char *nosync;
        const char *flip_sync;
        bool nowait_slot;
        bool waits;
        uint64_t nowait_count;
    } cases[] = {
        {"plain flip waits", nullptr, nullptr, false, true, 0},
        {"back end says no wait", nullptr, nullptr, true, false, 1},
        {"RECOMP_PB_FLIP_SYNC waits anyway", nullptr, "1", true, true, 0},
        {"NOSYNC bit 6 runs ahead", "0x40", nullptr, false, false, 0},
        {"NOSYNC other bits still wait", "0x3E", nullptr, false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nosync)
            setenv("RECOMP_PB_DEFER_NOSYNC", c.nosync, 1);
        else
            unsetenv("RECOMP_PB_DEFER_NOSYNC");
        if (c.flip_sync)
            setenv("RECOMP_PB_FLIP_SYNC", c.flip_sync, 1);
        else
            unsetenv("RECOMP_PB_FLIP_SYNC");
        rec_policy pol = rec_default_policy();
        pol.nowait_slot = c.nowait_slot;
        nv2a_backend *b = start(1, wrapped(pol));
        nv2a_surface_desc s;
        memset(&s, 0, sizeof s);
        // The clear queued next keeps the submitting thread busy, so a flip that waits for the
        // queue cannot return until the hold ends.
        s_hold.store(1);
        b->on_clear(&s, nullptr, 1, 0, 0);
        std::atomic<int> flipped{0};
        // Made on its own thread, because a waiting flip would block the one that has to end the
        // hold.
        std::thread exec([&] {
            b->on_flip();
            flipped.store(1);
        });
        if (c.waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(0, flipped.load()) << "the flip returned before the clear was replayed";
        } else {
            // Polls for up to 5 s and returns as soon as the flip does, so a flip that wrongly
            // waits gives a failure and not a hang.
            for (int i = 0; i < 5000 && !flipped.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(1, flipped.load()) << "the flip waited for the held clear";
        }
        s_hold.store(0);
        exec.join();
        nv2a_defer_drain();
        // Whether or not the flip waited, the back end must see it exactly once.
        EXPECT_EQ(1u, rec_count(REC_FLIP));
        nv2a_defer_stats st;
        nv2a_defer_stats_get(&st);
        // The counter covers flips that the back end released. The one let through by the mask
        // does not count.
        EXPECT_EQ(c.nowait_count, st.flips_nowait);
        nv2a_defer_wrap(nullptr);
    }
    unsetenv("RECOMP_PB_FLIP_SYNC");
}

TEST_F(DeferRing, ProfileLinesOnceASecond)
{
    setenv("RECOMP_PROF", "1", 1);
    nv2a_backend *b = start(1, wrapped(rec_default_policy()));
    producer *p = new producer;
    producer_init(*p, 25);
    uint32_t word = 0;
    stderr_capture_begin();
    // The lines are printed at a flip once a second has passed, so this first flip only sets the
    // starting time.
    b->on_flip(); // starts the second
    nv2a_raw_draw d;
    raw_draw(*p, true, 30, 0, &d);
    nv2a_draw_batch batch = raw_batch(*p, &d);
    b->on_draw_raw(&p->surface, &batch);
    nv2a_defer_write(&word, 1);
    nv2a_defer_sync(NV2A_SYNC_SEMAPHORE);
    b->on_flip();
    // Just over a second, so the next flip prints the lines and the elapsed time in them starts
    // with "1.".
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    b->on_flip();
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[DEFER] 1.")) << log;
    EXPECT_NE(std::string::npos, log.find(" records, ")) << log;
    EXPECT_NE(std::string::npos, log.find(" MB copied, submit busy ")) << log;
    EXPECT_NE(std::string::npos, log.find("[DEFER]   drains:")) << log;
    // The three flips are the one that started the second, the one after the sync and the one that
    // prints. Each is counted as not waited for, so the printing flip is counted before the lines
    // are written.
    EXPECT_NE(std::string::npos, log.find("1 program draws, 1 semaphore writes queued, 3 flips not waited for"))
        << log;
    nv2a_defer_stats st;
    nv2a_defer_stats_get(&st);
    // Printing starts a new interval, so the program draw counted above must be gone.
    EXPECT_EQ(0u, st.program_draws) << "cleared after the lines";
    nv2a_defer_wrap(nullptr);
    delete p;
}

} // namespace
