/*
 * Puts a byte ring between the push-buffer executor and the real back end: nv2a_defer_wrap hands
 * out a proxy table whose slots copy each call, with the data it points at, into a record, and a
 * submit thread replays the records in order. s_head and s_tail count bytes published and replayed
 * since the ring started; their difference is the backlog, and masking gives the place in the
 * ring. The producer waits when the ring is full, when a raw draw's answer is undecided and at
 * syncs. A change of back end first closes a gate, then lets running calls and the queue finish.
 */
#include "nv2a/nv2a_pb_defer.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "guest/thread_acct.h"
#include "nv2a/nv2a_backend.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

namespace {

enum : uint32_t {
    DEFER_FILLER = 0,
    DEFER_CLEAR = 1,
    DEFER_DRAW = 2,
    DEFER_DRAW_RAW = 3,
    DEFER_FLIP = 4,
    DEFER_WRITE = 5,
    DEFER_FLUSH = 6,
    DEFER_KINDS = 7,
};

// Ring sizes are powers of two because positions are found by masking with size - 1. Program slots
// and constants take 16 bytes each, so a whole program is 2176 bytes and a full constant set 3072.
enum : uint64_t {
    RING_BYTES_DEFAULT = 0x800000,
    RING_BYTES_MIN = 0x4000,
    SUBMIT_STACK = 16ull << 20,
    PROGRAM_SLOTS = 136,
    CONSTANTS = 192,
    SPIN_CHECKS = 64,
};

// Indexed by the sync reason, so the order must follow the reason values.
const char *const s_sync_name[NV2A_SYNC_REASONS] = {"other",  "semaphore", "kick-off", "report clear",
                                                    "report", "GET",       "flip",     "raw draw"};

// ---- Records --------------------------------------------------------------------------------

struct defer_head {
    uint32_t kind;
    uint32_t size; // bytes, header included; a multiple of 16
};

struct alignas(16) defer_clear {
    defer_head h;
    nv2a_surface_desc surface;
    nv2a_render_state state; // all zero without one
    uint32_t flags, color, depth_stencil;
    uint32_t has_state;
};

// Draw and raw draw: the fixed part; the variable parts follow, each rounded
// up to 16 bytes: vertices, extended vertices, indices, inline vertex data,
// carried constants, program slots.
struct alignas(16) defer_draw {
    defer_head h;
    nv2a_surface_desc surface;
    nv2a_draw_batch batch; // pointers rewritten into this record
    nv2a_texture_desc tex0;
    nv2a_texture_desc stages[4];
    nv2a_render_state state;
    nv2a_combiner_regs combiners;
    nv2a_raw_draw raw; // pointers rewritten; constants point at s_rep_const
    nv2a_ffp_block ffp;
    float extent[8];      // screen extent computed at record time
    uint32_t extent_ok;
    // Points into the stack frame of p_draw_raw, which stays there until this record has been
    // replayed.
    int *result;          // the producer's answer word of a raw draw, else null
    uint32_t const_first; // first vertex-program constant carried
    uint32_t const_count;
    const float (*consts)[4];
};

struct alignas(16) defer_flip {
    defer_head h;
    uint32_t presented_va;
};

struct alignas(16) defer_write {
    defer_head h;
    uint64_t host_word;
    uint32_t value;
};

struct alignas(16) defer_flush {
    defer_head h;
};

// Steps of 16 bytes keep each record aligned for its structure and leave at least 16 bytes before
// the ring's end whenever a filler is needed, enough for its 8-byte header.
static_assert(sizeof(defer_draw) % 16 == 0 && sizeof(defer_clear) % 16 == 0, "records keep 16-byte steps");

// 16 stays 16 and 17 becomes 32.
inline uint64_t round16(uint64_t n) { return (n + 15) & ~(uint64_t)15; }

// ---- Switches (read once) -------------------------------------------------------------------

int s_switches_read;
int s_mode;                // 0 direct, 1 ring, 2 ring replayed before each call returns
long s_gl_us;              // busy-wait before every replayed draw
int s_flip_sync;           // RECOMP_PB_FLIP_SYNC or RECOMP_FB_DUMP_FLIPS
// Bit r stands for reason r in the order of s_sync_name: 0x20 skips the GET drains. Only
// nv2a_defer_sync looks at it; the waits for raw draws and those of mode 2 call the waiting
// functions directly and are not affected.
uint32_t s_nosync_mask;    // drains of these reasons are skipped
long s_extent_max_indices; // 0: no limit
int s_prof;

void read_switches(void)
{
    if (s_switches_read)
        return;
    const char *m = getenv("RECOMP_PB_DECODE_THREAD");
    s_mode = m ? atoi(m) : 0;
    if (s_mode < 0 || s_mode > 2)
        s_mode = 0;
    const char *d = getenv("RECOMP_EXEC_GL_DELAY_US");
    s_gl_us = d ? atol(d) : 0;
    // Presence alone counts here, so a value of "0" turns these switches on as well.
    s_flip_sync = getenv("RECOMP_PB_FLIP_SYNC") != nullptr || getenv("RECOMP_FB_DUMP_FLIPS") != nullptr;
    const char *n = getenv("RECOMP_PB_DEFER_NOSYNC");
    // Base 0 lets the mask be written in hexadecimal with 0x or in decimal.
    s_nosync_mask = n ? (uint32_t)strtol(n, nullptr, 0) : 0;
    const char *e = getenv("NV2A_EXTENT_MAX_INDICES");
    s_extent_max_indices = e ? atol(e) : 96;
    s_prof = getenv("RECOMP_PROF") != nullptr;
    s_switches_read = 1;
}

// ---- State ----------------------------------------------------------------------------------

uint8_t *s_ring;
uint64_t s_ring_bytes = RING_BYTES_DEFAULT; // of the ring in use, or of the next one
uint64_t s_ring_mask = RING_BYTES_DEFAULT - 1;
std::atomic<uint64_t> s_head; // bytes published (producer)
std::atomic<uint64_t> s_tail; // bytes replayed (consumer)

pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_work_cv = PTHREAD_COND_INITIALIZER;
pthread_cond_t s_done_cv = PTHREAD_COND_INITIALIZER;
std::atomic<int> s_consumer_sleeping;
std::atomic<uint64_t> s_producer_until; // lowest tail a sleeping waiter needs; 0: none
std::atomic<int> s_stop;                // ends the submit thread (reset only)
plat_thread s_thread;
int s_thread_running;

std::atomic<nv2a_backend *> s_real;
// Two proxy tables used in turn, so a wrap never rewrites the table the
// executor may still be reading.
nv2a_backend s_proxy_tables[2];
int s_proxy_turn;

// Calls through the proxy are counted in and out; a detach closes the gate
// and waits for the count to fall to 0.
std::atomic<int> s_gate_open;
std::atomic<int> s_inflight;

uint32_t (*s_presented_va)(void);
void (*s_presented_override)(int, uint32_t);

// Producer: the last constants recorded. Consumer: the constants replayed.
alignas(16) float s_rec_const[CONSTANTS][4];
// While 0, the next vertex-program draw carries all 192 constants, which brings both copies to the
// same contents whatever they held before.
int s_rec_const_ok;
alignas(16) float s_rep_const[CONSTANTS][4];

uint64_t s_prof_start_ns;

// Both threads add to these with relaxed order: each counter is exact, but a snapshot read while
// they run may mix slightly different moments.
struct stats_atomic {
    std::atomic<uint64_t> records, bytes, const_bytes, fillers, space_waits, splits, direct_raw, deepest;
    std::atomic<uint64_t> busy_ns, declined, program_draws, writes_queued, flips_nowait, skipped;
    std::atomic<uint64_t> raw_unwaited, unkept, declined_early[NV2A_DEFER_DECLINE_REASONS];
    std::atomic<uint64_t> drains, drain_ns;
    std::atomic<uint64_t> reason_drains[NV2A_SYNC_REASONS], reason_ns[NV2A_SYNC_REASONS];
};
stats_atomic s_st;
std::atomic<uint64_t> s_declines_logged; // all declines since start, for the log's powers of two

inline void add(std::atomic<uint64_t> &c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t get(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

uint64_t now_ns(void) { return plat_time_now_ns(); }

// Spins instead of sleeping, so the thread stays busy for the whole delay.
void busy_wait_us(long us)
{
    if (us <= 0)
        return;
    const uint64_t until = now_ns() + (uint64_t)us * 1000;
    while (now_ns() < until) {
    }
}

int ring_on(void) { return s_ring != nullptr && (s_mode == 1 || s_mode == 2); }

// ---- Waiting for the tail ----------------------------------------------------------------------

// Waits until the consumer has replayed up to target. Any thread may wait;
// s_producer_until keeps the lowest target of the sleepers, the consumer
// clears it when it passes it and wakes them all, and a sleeper whose target
// is still ahead sets it again.
void wait_tail(uint64_t target)
{
    // A few looks without the lock spare the mutex and a sleep when the consumer is about to
    // arrive.
    for (int i = 0; i < (int)SPIN_CHECKS; ++i)
        if (s_tail.load(std::memory_order_acquire) >= target)
            return;
    pthread_mutex_lock(&s_mu);
    for (;;) {
        // The target is announced before the tail is checked again, while the consumer stores the
        // tail before it reads the announcement, so at least one side sees the other and no
        // wake-up is lost. With sleepers at 4096 and 1024 the word holds 1024; the broadcast there
        // wakes both, and the first finds 0 and announces 4096.
        const uint64_t until = s_producer_until.load();
        if (until == 0 || target < until)
            s_producer_until.store(target);
        if (s_tail.load() >= target)
            break;
        pthread_cond_wait(&s_done_cv, &s_mu);
    }
    pthread_mutex_unlock(&s_mu);
}

void wait_counted(uint64_t target, int reason)
{
    const uint64_t t0 = now_ns();
    wait_tail(target);
    const uint64_t ns = now_ns() - t0;
    add(s_st.drains, 1);
    add(s_st.drain_ns, ns);
    add(s_st.reason_drains[reason], 1);
    add(s_st.reason_ns[reason], ns);
}

// Everything published so far has been replayed.
void drain_all(int reason)
{
    // The head is taken once, so records published during the wait don't prolong it. A queue that
    // has already run empty returns here without being counted as a drain.
    const uint64_t head = s_head.load(std::memory_order_acquire);
    if (s_tail.load(std::memory_order_acquire) >= head)
        return;
    wait_counted(head, reason);
}

// ---- Producer: reserve and publish -------------------------------------------------------------

uint8_t *reserve(uint64_t n)
{
    // Finds n contiguous bytes, waiting for the consumer if they are still in use; the record
    // stays invisible until publish moves the head. The head is loaded and stored without a
    // read-modify-write, so records must be written by one thread at a time, each reserve followed
    // by its publish.
    uint64_t head = s_head.load(std::memory_order_relaxed);
    const uint64_t pos = head & s_ring_mask;
    // A record never straddles the end of the ring. With a ring of 16384 bytes, head 16000 and n
    // 1024, the last 384 bytes become a filler, head moves to 16384 and the record starts at
    // offset 0 once the tail has reached 1024.
    if (pos + n > s_ring_bytes) {
        const uint64_t wrap = head + (s_ring_bytes - pos);
        // Waits for the room of filler and record together, so the filler doesn't overwrite bytes
        // still to be replayed and the check below finds its room free.
        if (s_tail.load(std::memory_order_acquire) < wrap + n - s_ring_bytes) {
            add(s_st.space_waits, 1);
            wait_tail(wrap + n - s_ring_bytes);
        }
        defer_head *f = (defer_head *)(s_ring + pos);
        f->kind = DEFER_FILLER;
        f->size = (uint32_t)(s_ring_bytes - pos);
        add(s_st.fillers, 1);
        s_head.store(wrap);
        head = wrap;
    }
    // The first test keeps the unsigned subtraction from going below zero on the first lap, when
    // the whole ring is free anyway.
    if (head + n > s_ring_bytes && s_tail.load(std::memory_order_acquire) < head + n - s_ring_bytes) {
        add(s_st.space_waits, 1);
        wait_tail(head + n - s_ring_bytes);
    }
    return s_ring + (head & s_ring_mask);
}

void publish(uint64_t n)
{
    // The head moves by the same n that was reserved, and only after the record is complete: the
    // consumer may read it from the moment of the store.
    const uint64_t head = s_head.load(std::memory_order_relaxed) + n;
    s_head.store(head); // sequentially consistent: pairs with the consumer's sleeping flag
    add(s_st.records, 1);
    add(s_st.bytes, n);
    const uint64_t depth = head - s_tail.load(std::memory_order_acquire);
    if (depth > get(s_st.deepest))
        s_st.deepest.store(depth, std::memory_order_relaxed);
    if (s_consumer_sleeping.load()) {
        // The lock is needed although the head is atomic: the consumer checks the head under it
        // before it sleeps, so the signal can't fall between that check and its wait.
        pthread_mutex_lock(&s_mu);
        pthread_cond_signal(&s_work_cv);
        pthread_mutex_unlock(&s_mu);
    }
    // Mode 2 keeps the ring and the second thread but waits for each record, so calls still take
    // effect one by one as with direct calls.
    if (s_mode == 2)
        drain_all(NV2A_SYNC_OTHER);
}

// ---- Producer: draw records --------------------------------------------------------------------

struct inline_range {
    // hi is one past the last byte.
    const uint8_t *lo, *hi;
};

struct draw_plan {
    uint64_t vtx_bytes, ext_bytes, idx_bytes, inline_bytes, const_bytes, prog_bytes;
    uint32_t const_first, const_count;
    inline_range ranges[16];
    uint32_t range_count;
};

uint64_t plan_total(const draw_plan &p)
{
    return sizeof(defer_draw) + p.vtx_bytes + p.ext_bytes + p.idx_bytes + p.inline_bytes + p.const_bytes +
           p.prog_bytes;
}

// Such a stream has its data only behind a host pointer, with no guest address, so its bytes must
// travel in the record; the other streams keep the pointer they came with.
int stream_is_inline(const nv2a_raw_stream &s) { return s.host && s.guest_addr == 0 && s.span; }

// The byte sizes of the variable parts of a draw of vcount vertices, and the
// constant range that travels (the constants themselves are not compared here).
void plan_draw(const nv2a_draw_batch *b, uint32_t vcount, draw_plan *p)
{
    memset(p, 0, sizeof *p);
    if (b->vertices) {
        p->vtx_bytes = round16((uint64_t)vcount * sizeof(nv2a_batch_vertex));
        if (b->ext_vertices)
            p->ext_bytes = round16((uint64_t)vcount * sizeof(nv2a_batch_vertex_ext));
    }
    const nv2a_raw_draw *r = b->raw;
    if (!r)
        return;
    if (r->indices)
        p->idx_bytes = round16((uint64_t)r->index_count * 2);
    inline_range rs[16];
    uint32_t n = 0;
    for (int i = 0; i < 16; ++i)
        if (stream_is_inline(r->streams[i])) {
            rs[n].lo = (const uint8_t *)r->streams[i].host;
            rs[n].hi = rs[n].lo + r->streams[i].span;
            ++n;
        }
    // Interleaved attributes give overlapping ranges, which are sorted by start and merged so that
    // shared bytes are copied once. Three streams of span 240 at offsets 0, 12 and 16 become one
    // range of 256 bytes instead of three of 240. Ranges that merely touch are joined too.
    std::sort(rs, rs + n, [](const inline_range &a, const inline_range &b) { return a.lo < b.lo; });
    for (uint32_t i = 0; i < n; ++i) {
        if (p->range_count && rs[i].lo <= p->ranges[p->range_count - 1].hi) {
            inline_range &last = p->ranges[p->range_count - 1];
            if (rs[i].hi > last.hi)
                last.hi = rs[i].hi;
        } else {
            p->ranges[p->range_count++] = rs[i];
        }
    }
    // Rounded range by range, exactly as write_draw steps through them; a different rounding here
    // would let the copies run past the reserved bytes.
    for (uint32_t i = 0; i < p->range_count; ++i)
        p->inline_bytes += round16((uint64_t)(p->ranges[i].hi - p->ranges[i].lo));
    if (r->program)
        p->prog_bytes = PROGRAM_SLOTS * 16;
    if (r->kind == 1 && r->constants) {
        // The constants travel as one span from the first to the last that differs from the last
        // recorded set, with equal ones between them included: if 5 and 9 changed, first is 5, the
        // count 5 and the part 80 bytes. memcmp compares bits, so a change from 0.0 to -0.0
        // counts. The recorded set isn't touched here, so a plan that is never written loses no
        // change.
        if (!s_rec_const_ok) {
            p->const_first = 0;
            p->const_count = CONSTANTS;
        } else {
            int first = -1, last = -1;
            for (int i = 0; i < (int)CONSTANTS; ++i)
                if (memcmp(r->constants[i], s_rec_const[i], 16) != 0) {
                    if (first < 0)
                        first = i;
                    last = i;
                }
            if (first >= 0) {
                p->const_first = (uint32_t)first;
                p->const_count = (uint32_t)(last - first + 1);
            }
        }
        p->const_bytes = (uint64_t)p->const_count * 16;
    }
}

// Writes one draw record (vertices first .. first + plan's count) and
// publishes it. Returns the counter value at the record's end.
uint64_t write_draw(uint32_t kind, const nv2a_surface_desc *surface, const nv2a_draw_batch *b, uint32_t vfirst,
                    uint32_t vcount, const draw_plan &p, int *result)
{
    nv2a_backend *real = s_real.load(std::memory_order_relaxed);
    const uint64_t total = plan_total(p);
    uint8_t *base = reserve(total);
    defer_draw *d = (defer_draw *)base;
    // Clears the fixed part only; the variable parts behind it are overwritten, apart from their
    // padding.
    memset(d, 0, sizeof *d);
    d->h.kind = kind;
    d->h.size = (uint32_t)total;
    if (surface)
        d->surface = *surface;
    // Copies the caller's pointers as well; those to data the caller may reuse are redirected to
    // copies below, and null ones stay null.
    d->batch = *b;
    uint8_t *var = base + sizeof(defer_draw);
    if (b->vertices) {
        memcpy(var, b->vertices + vfirst, (size_t)vcount * sizeof(nv2a_batch_vertex));
        d->batch.vertices = (const nv2a_batch_vertex *)var;
        d->batch.vertex_count = vcount;
        var += p.vtx_bytes;
        if (b->ext_vertices) {
            memcpy(var, b->ext_vertices + vfirst, (size_t)vcount * sizeof(nv2a_batch_vertex_ext));
            d->batch.ext_vertices = (const nv2a_batch_vertex_ext *)var;
            var += p.ext_bytes;
        }
    } else {
        // Extended vertices are planned only along with vertices, so there is no room for them
        // here and the caller's pointer must not stay.
        d->batch.ext_vertices = nullptr;
    }
    if (b->texture) {
        d->tex0 = *b->texture;
        d->batch.texture = &d->tex0;
    }
    for (int i = 0; i < 4; ++i)
        if (b->stage_textures[i]) {
            d->stages[i] = *b->stage_textures[i];
            d->batch.stage_textures[i] = &d->stages[i];
        }
    if (b->render_state) {
        d->state = *b->render_state;
        d->batch.render_state = &d->state;
    }
    if (b->combiners) {
        d->combiners = *b->combiners;
        d->batch.combiners = &d->combiners;
    }
    if (const nv2a_raw_draw *r = b->raw) {
        d->raw = *r;
        d->batch.raw = &d->raw;
        if (r->ffp) {
            d->ffp = *r->ffp;
            d->raw.ffp = &d->ffp;
        }
        // Indices are 16 bits wide. The order of the parts from here on is free for the reader,
        // which follows pointers, but var must advance by the planned size of each.
        if (r->indices) {
            memcpy(var, r->indices, (size_t)r->index_count * 2);
            d->raw.indices = (const uint16_t *)var;
            var += p.idx_bytes;
        }
        for (uint32_t k = 0; k < p.range_count; ++k) {
            const inline_range &rg = p.ranges[k];
            memcpy(var, rg.lo, (size_t)(rg.hi - rg.lo));
            for (int i = 0; i < 16; ++i) {
                const nv2a_raw_stream &s = r->streams[i];
                if (!stream_is_inline(s))
                    continue;
                const uint8_t *h = (const uint8_t *)s.host;
                // Each inline stream keeps its distance from the start of its range: with lo at
                // 0x1000 and host at 0x100C it points 12 bytes into the copy. Merged ranges don't
                // overlap, so exactly one fits.
                if (h >= rg.lo && h < rg.hi)
                    d->raw.streams[i].host = var + (h - rg.lo);
            }
            var += round16((uint64_t)(rg.hi - rg.lo));
        }
        if (p.const_count) {
            memcpy(var, r->constants[p.const_first], (size_t)p.const_count * 16);
            // The recorded set changes together with the record that carries the change, so the
            // consumer, applying records in order, holds the same constants when it reaches this
            // draw.
            memcpy(s_rec_const[p.const_first], r->constants[p.const_first], (size_t)p.const_count * 16);
            s_rec_const_ok = 1;
            d->const_first = p.const_first;
            d->const_count = p.const_count;
            d->consts = (const float(*)[4])var;
            var += p.const_bytes;
            add(s_st.const_bytes, p.const_bytes);
        }
        // Set even when no constant travels: the draw then uses the set left by earlier records.
        // Only the submit thread writes s_rep_const, just before the call, so it is stable while
        // the back end reads it.
        if (r->kind == 1 && r->constants)
            d->raw.constants = s_rep_const;
        if (r->program) {
            memcpy(var, r->program, PROGRAM_SLOTS * 16);
            d->raw.program = (const uint32_t(*)[4])var;
            var += p.prog_bytes;
        }
        // The executor's extent callback reads its live state: a replayed draw
        // gets the extent computed now, or none.
        if (real && real->raw_no_cpu_extent) {
            d->raw.extent = nullptr;
        } else if (r->extent) {
            // The extent is computed on the executor's thread, where it costs time, so only for
            // small vertex-program draws whose first w is not positive (NaN included), exactly 1,
            // or within the back end's bound.
            const float w = r->first_w;
            const int small = s_extent_max_indices == 0 || (long)r->index_count <= s_extent_max_indices;
            if (r->kind == 1 && small && (!(w > 0.0f) || w == 1.0f || (real && w <= real->extent_bound_limit)))
                d->extent_ok = r->extent(r, d->extent) ? 1 : 0;
            // Installed even when nothing was computed; it then answers 0.
            d->raw.extent = defer_extent;
        }
        if (r->kind == 1)
            add(s_st.program_draws, 1);
    }
    d->result = result;
    publish(total);
    // Nobody else moves the head, so this is the end of the record just written, the value the
    // tail reaches once it is replayed.
    return s_head.load(std::memory_order_relaxed);
}

// ---- Proxy slots ------------------------------------------------------------------------------

// A call through the proxy: counted in while the gate is open.
int gate_enter(void)
{
    // Counted in before the gate is looked at, while detach closes the gate before it reads the
    // count: either this call sees the gate closed or detach waits for it. The other order would
    // let a call slip in after detach had gone on.
    s_inflight.fetch_add(1);
    if (s_gate_open.load())
        return 1;
    s_inflight.fetch_sub(1);
    return 0;
}
void gate_leave(void) { s_inflight.fetch_sub(1); }

void p_clear(const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags, uint32_t color,
             uint32_t depth_stencil)
{
    if (!gate_enter())
        return;
    defer_clear *c = (defer_clear *)reserve(sizeof(defer_clear));
    memset(c, 0, sizeof *c);
    c->h.kind = DEFER_CLEAR;
    c->h.size = sizeof(defer_clear);
    if (surface)
        c->surface = *surface;
    // The flag preserves the difference between no state and a state of zeros, so the replay
    // passes null when the caller did.
    if (state) {
        c->state = *state;
        c->has_state = 1;
    }
    c->flags = flags;
    c->color = color;
    c->depth_stencil = depth_stencil;
    publish(sizeof(defer_clear));
    gate_leave();
}

// A draw of screen-space triangles too large for half the ring goes as
// several records of whole triangles.
void p_draw(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    if (!gate_enter())
        return;
    if (batch) {
        draw_plan p;
        plan_draw(batch, batch->vertex_count, &p);
        // Half the ring is the limit because of the wrap in reserve. A record that doesn't fit
        // before the end starts at a position above half the ring, hence at or above its own size,
        // and the tail it waits for is then no further than what is published. A larger one could
        // wait for bytes that nobody has written.
        const uint64_t limit = s_ring_bytes / 2;
        if (plan_total(p) <= limit || !batch->vertices) {
            write_draw(DEFER_DRAW, surface, batch, 0, batch->vertex_count, p, nullptr);
        } else {
            const uint64_t per_tri =
                3 * (sizeof(nv2a_batch_vertex) + (batch->ext_vertices ? sizeof(nv2a_batch_vertex_ext) : 0));
            const uint64_t room = limit - sizeof(defer_draw) - 32; // rounding of the two vertex parts
            const uint32_t tris = (uint32_t)(room / per_tri);
            // With 120 bytes per triangle and room for 6000, a record takes 50 triangles or 150
            // vertices, and 390 vertices go as 150, 150 and 90. At least one triangle goes in a
            // record, so the loop always advances.
            const uint32_t step = tris ? tris * 3 : 3;
            uint32_t first = 0;
            while (first < batch->vertex_count) {
                const uint32_t n = std::min(step, batch->vertex_count - first);
                // Planned anew for each piece, since the vertex sizes depend on n.
                plan_draw(batch, n, &p);
                write_draw(DEFER_DRAW, surface, batch, first, n, p, nullptr);
                if (first)
                    add(s_st.splits, 1);
                first += n;
            }
        }
    }
    gate_leave();
}

void log_decline(void)
{
    // n & (n - 1) is 0 for powers of two, so lines appear at 1, 2, 4, 8 and so on. The count is
    // separate from the statistics because the profile clears those after each report.
    const uint64_t n = s_declines_logged.fetch_add(1) + 1;
    if ((n & (n - 1)) == 0)
        fprintf(stderr, "[DEFER] the back end declined a raw draw (%llu so far); it goes the CPU road\n",
                (unsigned long long)n);
}

// A raw draw's answer must reach the executor, which draws a declined one on
// the CPU. The back end's check (raw_declines) answers up front from the
// draw's records: a decline returns 0 at once and nothing is queued; a draw
// it will take is queued and answered 1 without waiting. Only a draw the
// check cannot decide (or a back end without one) waits for its replay:
// the record carries the answer word. A back end error at replay takes the
// back end's fatal path, so a queued draw is drawn or the process ends.
int p_draw_raw(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    if (!gate_enter())
        return 0;
    int answer = 0;
    nv2a_backend *real = s_real.load(std::memory_order_relaxed);
    // Above 0 is a reason for declining, 0 a promise to take the draw, and -1 stands for a missing
    // check.
    const int why = batch && real && real->raw_declines ? real->raw_declines(surface, batch) : -1;
    if (why > 0) {
        add(s_st.declined, 1);
        // Reasons beyond the table are counted in its last slot instead of writing past it.
        add(s_st.declined_early[why < NV2A_DEFER_DECLINE_REASONS ? why : NV2A_DEFER_DECLINE_REASONS - 1], 1);
        log_decline();
    } else if (batch) {
        draw_plan p;
        plan_draw(batch, batch->vertex_count, &p);
        if (plan_total(p) > s_ring_bytes / 2) {
            // Larger than the ring can take whole (a small test ring): with the
            // ring empty the submit thread is idle, so the call cannot overlap.
            drain_all(NV2A_SYNC_RAW_DRAW);
            add(s_st.direct_raw, 1);
            nv2a_backend *real = s_real.load(std::memory_order_relaxed);
            answer = real && real->on_draw_raw ? real->on_draw_raw(surface, batch) : 0;
            if (!answer) {
                add(s_st.declined, 1);
                log_decline();
            }
        } else if (why == 0) {
            write_draw(DEFER_DRAW_RAW, surface, batch, 0, batch->vertex_count, p, nullptr);
            add(s_st.raw_unwaited, 1);
            answer = 1;
        } else {
            // The record points at this local variable, so the function must not return before the
            // replay has stored the answer. That is why the wait bypasses the skip mask; the
            // acquire load of the tail, here or in the wait, makes the stored answer visible.
            answer = 1;
            const uint64_t end = write_draw(DEFER_DRAW_RAW, surface, batch, 0, batch->vertex_count, p, &answer);
            if (s_tail.load(std::memory_order_acquire) < end)
                wait_counted(end, NV2A_SYNC_RAW_DRAW);
        }
    }
    gate_leave();
    return answer;
}

void profile_tick(void);

void p_flip(void)
{
    if (!gate_enter())
        return;
    defer_flip *f = (defer_flip *)reserve(sizeof(defer_flip));
    memset(f, 0, sizeof *f);
    f->h.kind = DEFER_FLIP;
    f->h.size = sizeof(defer_flip);
    // Read now and stored in the record, because by the time of the replay the executor may have
    // moved on to another surface.
    if (s_presented_va)
        f->presented_va = s_presented_va();
    else if (nv2a_backend_presented_va)
        f->presented_va = nv2a_backend_presented_va();
    publish(sizeof(defer_flip));
    nv2a_backend *real = s_real.load(std::memory_order_relaxed);
    // The switch comes first and forces the wait; otherwise the back end decides, asked here on
    // the producer's thread after the flip is already queued.
    if (s_flip_sync) {
        nv2a_defer_sync(NV2A_SYNC_FLIP);
    } else if (real && real->on_flip_nowait && real->on_flip_nowait()) {
        add(s_st.flips_nowait, 1);
    } else {
        nv2a_defer_sync(NV2A_SYNC_FLIP);
    }
    if (s_prof)
        profile_tick();
    gate_leave();
}

void p_flush(void)
{
    if (!gate_enter())
        return;
    defer_flush *f = (defer_flush *)reserve(sizeof(defer_flush));
    f->h.kind = DEFER_FLUSH;
    f->h.size = sizeof(defer_flush);
    publish(sizeof(defer_flush));
    // The caller expects the flush to be done on return, so this waits for the record, unless the
    // mask skips drains of reason 0.
    nv2a_defer_sync(NV2A_SYNC_OTHER);
    gate_leave();
}

// Mode 0 with RECOMP_EXEC_GL_DELAY_US: the delay before each draw, then the real slot.
void d_draw(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    // Runs on the caller's thread without the ring, but still through the gate, so a detach waits
    // for it as for the queued calls.
    if (!gate_enter())
        return;
    busy_wait_us(s_gl_us);
    nv2a_backend *real = s_real.load(std::memory_order_relaxed);
    if (real && real->on_draw)
        real->on_draw(surface, batch);
    gate_leave();
}

int d_draw_raw(const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    if (!gate_enter())
        return 0;
    busy_wait_us(s_gl_us);
    nv2a_backend *real = s_real.load(std::memory_order_relaxed);
    const int answer = real && real->on_draw_raw ? real->on_draw_raw(surface, batch) : 0;
    gate_leave();
    return answer;
}

// ---- Profile ----------------------------------------------------------------------------------

void profile_tick(void)
{
    const uint64_t now = now_ns();
    // The first flip only starts the clock. After that a report comes at the first flip at least
    // one second later, and clearing the counters there makes the figures apply to that period
    // alone.
    if (!s_prof_start_ns) {
        s_prof_start_ns = now;
        return;
    }
    if (now - s_prof_start_ns < 1000000000ull)
        return;
    nv2a_defer_stats st;
    nv2a_defer_stats_get(&st);
    fprintf(stderr,
            "[DEFER] %.2f s: %llu records, %.1f MB copied, submit busy %.0f ms, %llu drains waiting %.0f ms, "
            "deepest %.1f MB, %llu declined\n",
            (now - s_prof_start_ns) / 1e9, (unsigned long long)st.records, st.bytes / 1e6, st.busy_ns / 1e6,
            (unsigned long long)st.drains, st.drain_ns / 1e6, st.deepest / 1e6, (unsigned long long)st.declined);
    char reasons[512];
    size_t len = 0;
    reasons[0] = 0;
    // snprintf answers the length it would have needed, so len can pass the end of the buffer; the
    // test then stops further writes before the remaining size wraps below zero.
    for (int r = 0; r < NV2A_SYNC_REASONS; ++r)
        if (st.reason_drains[r] && len < sizeof reasons)
            len += (size_t)snprintf(reasons + len, sizeof reasons - len, " %s %llu (%.0f ms)", s_sync_name[r],
                                    (unsigned long long)st.reason_drains[r], st.reason_ns[r] / 1e6);
    fprintf(stderr, "[DEFER]   drains:%s; %llu program draws, %llu semaphore writes queued, %llu flips not waited for\n",
            reasons, (unsigned long long)st.program_draws, (unsigned long long)st.writes_queued,
            (unsigned long long)st.flips_nowait);
    nv2a_defer_stats_clear();
    s_prof_start_ns = now;
}

// ---- Consumer ---------------------------------------------------------------------------------

void replay(const defer_head *h, nv2a_backend *real)
{
    switch (h->kind) {
    case DEFER_CLEAR: {
        const defer_clear *c = (const defer_clear *)h;
        if (real && real->on_clear)
            real->on_clear(&c->surface, c->has_state ? &c->state : nullptr, c->flags, c->color, c->depth_stencil);
        break;
    }
    case DEFER_DRAW:
    case DEFER_DRAW_RAW: {
        const defer_draw *d = (const defer_draw *)h;
        // Done before the test for a back end: later records carry only differences, so skipping a
        // dropped draw's constants would leave the replayed set out of step with the recorded one.
        if (d->const_count)
            memcpy(s_rep_const[d->const_first], d->consts, (size_t)d->const_count * 16);
        if (!real) {
            // Without a back end the producer gets a decline.
            if (d->result)
                *d->result = 0;
            break;
        }
        busy_wait_us(s_gl_us);
        if (h->kind == DEFER_DRAW) {
            if (real->on_draw)
                real->on_draw(&d->surface, &d->batch);
            break;
        }
        const int answer = real->on_draw_raw ? real->on_draw_raw(&d->surface, &d->batch) : 0;
        if (d->result)
            *d->result = answer;
        if (!answer && !d->result) {
            // Answered 1 up front and declined now: the check and the slot
            // disagree, and the draw is not drawn. Counted and reported.
            const uint64_t n = s_st.unkept.fetch_add(1) + 1;
            if ((n & (n - 1)) == 0)
                fprintf(stderr, "[DEFER] the back end declined a raw draw its check had taken (%llu so far)\n",
                        (unsigned long long)n);
        } else if (!answer) {
            add(s_st.declined, 1);
            log_decline();
        }
        break;
    }
    case DEFER_FLIP: {
        const defer_flip *f = (const defer_flip *)h;
        if (real && real->on_flip) {
            // Hooks set through nv2a_defer_set_presented_hooks take precedence. The override is on
            // for the length of on_flip only, so the back end sees the surface recorded with this
            // flip and not the executor's present one.
            void (*ov)(int, uint32_t) = s_presented_override ? s_presented_override : nv2a_backend_presented_override;
            if (ov)
                ov(1, f->presented_va);
            real->on_flip();
            if (ov)
                ov(0, 0);
        }
        break;
    }
    case DEFER_WRITE: {
        // Stored even without a back end: the guest may wait for this word.
        const defer_write *w = (const defer_write *)h;
        // The flush must come before the store: once the guest sees the value it may go on as if
        // the earlier work were finished.
        if (real && real->on_flush)
            real->on_flush();
        __atomic_store_n((uint32_t *)(uintptr_t)w->host_word, w->value, __ATOMIC_RELEASE);
        add(s_st.writes_queued, 1);
        break;
    }
    case DEFER_FLUSH:
        if (real && real->on_flush)
            real->on_flush();
        break;
    default: // fillers and unknown kinds
        break;
    }
}

int submit_main(void *)
{
    xbox_ThreadAcctName("nv2a submit");
    // Only this thread advances the tail while it runs, so a local copy serves and the atomic is
    // written just to tell the waiters.
    uint64_t tail = s_tail.load();
    while (!s_stop.load()) {
        uint64_t head = s_head.load(std::memory_order_acquire);
        if (head == tail) {
            pthread_mutex_lock(&s_mu);
            // The flag is raised before the head is checked again, and publish stores the head
            // before it reads the flag, so a record published at this moment is noticed by one
            // side or the other. The loop also covers wake-ups without cause.
            s_consumer_sleeping.store(1);
            while (s_head.load() == tail && !s_stop.load())
                pthread_cond_wait(&s_work_cv, &s_mu);
            s_consumer_sleeping.store(0);
            pthread_mutex_unlock(&s_mu);
            continue;
        }
        while (tail != head) {
            const defer_head *h = (const defer_head *)(s_ring + (tail & s_ring_mask));
            const uint32_t size = h->size;
            if (h->kind != DEFER_FILLER) {
                // Loaded again for each record, so a detach takes effect at the next record even
                // in the middle of a long backlog.
                nv2a_backend *real = s_real.load(std::memory_order_acquire);
                const uint64_t t0 = now_ns();
                replay(h, real);
                add(s_st.busy_ns, now_ns() - t0);
                // Word writes are left out because they are stored without a back end too.
                if (!real && h->kind != DEFER_WRITE && h->kind < DEFER_KINDS)
                    add(s_st.skipped, 1);
            }
            tail += size;
            // Moved only after the replay, because from here on the producer may overwrite the
            // record, its vertices and its constants.
            s_tail.store(tail); // sequentially consistent: pairs with s_producer_until
            const uint64_t until = s_producer_until.load();
            if (until && tail >= until) {
                pthread_mutex_lock(&s_mu);
                s_producer_until.store(0);
                pthread_cond_broadcast(&s_done_cv);
                pthread_mutex_unlock(&s_mu);
            }
        }
    }
    return 0;
}

// ---- Wrap and detach ----------------------------------------------------------------------------

int ring_start(void)
{
    // A ring already running is kept when another back end is wrapped; nv2a_defer_reset alone
    // takes it down.
    if (s_ring)
        return 1;
    // aligned_alloc wants a size that is a multiple of the alignment, which a power of two from
    // 0x4000 up is.
    s_ring = (uint8_t *)aligned_alloc(64, s_ring_bytes);
    if (!s_ring) {
        fprintf(stderr, "[DEFER] no memory for the %llu-byte submission ring; back-end calls stay direct\n",
                (unsigned long long)s_ring_bytes);
        return 0;
    }
    s_ring_mask = s_ring_bytes - 1;
    s_head.store(0);
    s_tail.store(0);
    s_producer_until.store(0);
    s_stop.store(0);
    s_thread_running = plat_thread_create(&s_thread, "nv2a submit", SUBMIT_STACK, 0, submit_main, nullptr);
    // The failed start leaves s_ring null, by which ring_on and the next wrap know that there is
    // no ring.
    if (!s_thread_running) {
        free(s_ring);
        s_ring = nullptr;
        return 0;
    }
    fprintf(stderr, "[DEFER] push-buffer decode and GL submission on two threads (RECOMP_PB_DECODE_THREAD=%d%s)\n",
            s_mode, s_mode == 2 ? ": each call replayed before the next" : "");
    return 1;
}

// Refuses new calls, lets the calls in progress finish, and with the real
// back end gone lets the submit thread run through what is queued without
// replaying it. Returns with the submit thread idle.
void detach(void)
{
    // The order matters: the gate closes first so the count can fall, and the back end is removed
    // only when no call is inside, since a call in progress may be waiting for a replay that needs
    // it.
    s_gate_open.store(0);
    while (s_inflight.load() != 0)
        plat_thread_yield();
    s_real.store(nullptr);
    // Afterwards the submit thread has let go of the old back end, so its owner may take it down.
    if (s_ring)
        wait_tail(s_head.load());
    s_rec_const_ok = 0;
}

} // namespace

nv2a_backend *nv2a_defer_wrap(nv2a_backend *real)
{
    read_switches();
    // Done even for the back end already in use: the proxy table, the ring mode and the constants
    // are then set up with no call running.
    detach();
    if (!real)
        return nullptr;
    // Without a ring the mode falls to 0 and the calls go to the real table, or to the delaying
    // proxy if a delay is set.
    if ((s_mode == 1 || s_mode == 2) && !ring_start())
        s_mode = 0;
    nv2a_backend *proxy = nullptr;
    if (ring_on()) {
        s_proxy_turn ^= 1;
        proxy = &s_proxy_tables[s_proxy_turn];
        memset(proxy, 0, sizeof *proxy);
        // A slot the real back end lacks stays null in the proxy, so a caller that tests a slot
        // gets the same answer from either table. Fields not set here stay zero.
        proxy->on_clear = real->on_clear ? p_clear : nullptr;
        proxy->on_draw = real->on_draw ? p_draw : nullptr;
        proxy->on_flip = real->on_flip ? p_flip : nullptr;
        proxy->on_draw_raw = real->on_draw_raw ? p_draw_raw : nullptr;
        proxy->on_flush = real->on_flush ? p_flush : nullptr;
        proxy->raw_no_cpu_extent = real->raw_no_cpu_extent;
        proxy->extent_bound_limit = real->extent_bound_limit;
    } else if (s_gl_us > 0) {
        s_proxy_turn ^= 1;
        proxy = &s_proxy_tables[s_proxy_turn];
        *proxy = *real;
        proxy->on_draw = real->on_draw ? d_draw : nullptr;
        proxy->on_draw_raw = real->on_draw_raw ? d_draw_raw : nullptr;
    }
    // The back end is stored before the gate opens, so a call that gets in finds it.
    s_real.store(real);
    s_gate_open.store(1);
    return proxy ? proxy : real;
}

// The switches and the ring are set before the real back end is published,
// so other threads look at s_real first.
int nv2a_defer_active(void) { return s_real.load() != nullptr && s_mode != 0; }

int nv2a_defer_write(uint32_t *host_word, uint32_t value)
{
    if (!gate_enter())
        return 0;
    nv2a_backend *real = s_real.load(std::memory_order_relaxed);
    int queued = 0;
    // 1 means the submit thread will store the word after the records before it. 0 means the word
    // was not written and is left to the caller; in direct mode the back end has then been flushed
    // first.
    if (real && ring_on()) {
        defer_write *w = (defer_write *)reserve(sizeof(defer_write));
        memset(w, 0, sizeof *w);
        w->h.kind = DEFER_WRITE;
        w->h.size = sizeof(defer_write);
        w->host_word = (uint64_t)(uintptr_t)host_word;
        w->value = value;
        publish(sizeof(defer_write));
        queued = 1;
    } else if (real && real->on_flush) {
        real->on_flush();
    }
    gate_leave();
    return queued;
}

void nv2a_defer_sync(int reason)
{
    if (!s_real.load() || !ring_on())
        return;
    // Values outside 1 to 6 are counted as reason 0, which also keeps the shift and the table
    // index in range.
    const int r = reason >= 1 && reason <= 6 ? reason : 0;
    if ((s_nosync_mask >> r) & 1)
        return;
    drain_all(r);
}

void nv2a_defer_drain(void) { nv2a_defer_sync(0); }

int defer_extent(const nv2a_raw_draw *draw, float out[8])
{
    // Steps back from the raw draw to the record around it, which holds only for the raw member of
    // a defer_draw itself. Called with a copy of that structure it would read unrelated memory.
    const defer_draw *d = (const defer_draw *)((const uint8_t *)draw - offsetof(defer_draw, raw));
    if (!d->extent_ok)
        return 0;
    memcpy(out, d->extent, sizeof d->extent);
    return 1;
}

void nv2a_defer_set_presented_hooks(uint32_t (*presented_va)(void), void (*presented_override)(int, uint32_t))
{
    s_presented_va = presented_va;
    s_presented_override = presented_override;
}

void nv2a_defer_stats_get(nv2a_defer_stats *out)
{
    out->records = get(s_st.records);
    out->bytes = get(s_st.bytes);
    out->const_bytes = get(s_st.const_bytes);
    out->fillers = get(s_st.fillers);
    out->space_waits = get(s_st.space_waits);
    out->splits = get(s_st.splits);
    out->direct_raw = get(s_st.direct_raw);
    out->deepest = get(s_st.deepest);
    out->busy_ns = get(s_st.busy_ns);
    out->declined = get(s_st.declined);
    out->program_draws = get(s_st.program_draws);
    out->writes_queued = get(s_st.writes_queued);
    out->flips_nowait = get(s_st.flips_nowait);
    out->skipped = get(s_st.skipped);
    out->raw_unwaited = get(s_st.raw_unwaited);
    out->unkept = get(s_st.unkept);
    for (int r = 0; r < NV2A_DEFER_DECLINE_REASONS; ++r)
        out->declined_early[r] = get(s_st.declined_early[r]);
    out->drains = get(s_st.drains);
    out->drain_ns = get(s_st.drain_ns);
    for (int r = 0; r < NV2A_SYNC_REASONS; ++r) {
        out->reason_drains[r] = get(s_st.reason_drains[r]);
        out->reason_ns[r] = get(s_st.reason_ns[r]);
    }
}

void nv2a_defer_stats_clear(void)
{
    std::atomic<uint64_t> *all[] = {&s_st.records,       &s_st.bytes,         &s_st.const_bytes, &s_st.fillers,
                                    &s_st.space_waits,   &s_st.splits,        &s_st.direct_raw,  &s_st.deepest,
                                    &s_st.busy_ns,       &s_st.declined,      &s_st.program_draws,
                                    &s_st.writes_queued, &s_st.flips_nowait,  &s_st.skipped,     &s_st.drains,
                                    &s_st.drain_ns,      &s_st.raw_unwaited,  &s_st.unkept};
    // Cleared one by one while the submit thread may still add, so a record replayed at this
    // moment can be split between two periods.
    for (std::atomic<uint64_t> *c : all)
        c->store(0, std::memory_order_relaxed);
    for (auto &c : s_st.declined_early)
        c.store(0, std::memory_order_relaxed);
    for (int r = 0; r < NV2A_SYNC_REASONS; ++r) {
        s_st.reason_drains[r].store(0, std::memory_order_relaxed);
        s_st.reason_ns[r].store(0, std::memory_order_relaxed);
    }
}

void nv2a_defer_reset(uint32_t ring_bytes)
{
    // Empties the queue first: the submit thread leaves its inner loop only when it has caught up,
    // and the ring is freed below.
    detach();
    if (s_thread_running) {
        pthread_mutex_lock(&s_mu);
        // Set under the lock so the submit thread can't check the flag, miss the broadcast and
        // then sleep for good, which would hang the join.
        s_stop.store(1);
        pthread_cond_broadcast(&s_work_cv);
        pthread_mutex_unlock(&s_mu);
        plat_thread_join(s_thread, nullptr);
        s_thread_running = 0;
    }
    free(s_ring);
    s_ring = nullptr;
    uint64_t bytes = ring_bytes ? (uint64_t)ring_bytes : (uint64_t)RING_BYTES_DEFAULT;
    // Raised to the minimum before rounding; as the minimum is itself a power of two, rounding
    // down can't fall below it.
    if (bytes < RING_BYTES_MIN)
        bytes = RING_BYTES_MIN;
    // Each step removes the lowest set bit: 0x7000 becomes 0x6000, then 0x4000.
    while (bytes & (bytes - 1))
        bytes &= bytes - 1; // down to a power of two
    s_ring_bytes = bytes;
    s_ring_mask = bytes - 1;
    s_head.store(0);
    s_tail.store(0);
    s_producer_until.store(0);
    s_consumer_sleeping.store(0);
    // The next wrap reads the environment again and starts a new ring of the size set here.
    s_switches_read = 0;
    s_mode = 0;
    s_rec_const_ok = 0;
    s_prof_start_ns = 0;
    s_presented_va = nullptr;
    s_presented_override = nullptr;
    s_declines_logged.store(0);
    nv2a_defer_stats_clear();
}
