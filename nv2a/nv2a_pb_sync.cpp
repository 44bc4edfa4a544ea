// Clears, flips, the semaphore release, reports and the kick-off; the frame
// trace, the frame statistics and the executor's statistics report.
//
// Only the "nv2a exec" thread runs these methods. The flip count is read by
// input code and the semaphore target is published by guest threads, so those
// two are atomic words; everything else belongs to the exec thread.
#include "nv2a/nv2a_pb_sync.h"
#include "nv2a/nv2a_raster.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/host_time.h"
#include "guest/recomp.h"
#include "nv2a/xbox_devices.h"
#include "guest/xbox_memory_layout.h"
#include "host/fb_present_sdl.h"
#include "kernel/kernel_timer.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_flip_hold.h"
#include "nv2a/nv2a_pb_defer.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_scan.h"
#include "nv2a/nv2a_prof.h"
#include "nv2a/nv2a_report.h"

namespace {

// Method numbers as they arrive in the push buffer. The last entry is not a method: it is the
// register that the kick-off writes.
enum : uint32_t {
    M_NO_OPERATION = 0x100,
    M_FLIP_READ = 0x120,
    M_FLIP_WRITE = 0x124,
    M_FLIP_MODULO = 0x128,
    M_FLIP_INCREMENT_WRITE = 0x12C,
    M_FLIP_STALL = 0x130,
    M_COLOR_OFFSET = 0x210,
    M_KICKOFF = 0x310,  // subchannel 5
    M_REPORT_CLEAR = 0x17C8,
    M_PASS_COUNT_ENABLE = 0x17CC,
    M_GET_REPORT = 0x17D0,
    M_SEMAPHORE_RELEASE = 0x1D70,
    M_CLEAR_SURFACE = 0x1D94,
    NV2A_KICKOFF_REG = 0x400B10,
};

enum sync_reason { SYNC_KICKOFF = 2, SYNC_REPORT_CLEAR = 3, SYNC_REPORT = 4 };

// Recording lasts from one 0x12C to the next. The recorded state then holds until the trigger file
// is gone, so one file yields one traced frame.
enum ftrace_state { FTRACE_IDLE = 0, FTRACE_RECORDING = 2, FTRACE_RECORDED = 3 };

constexpr uint64_t k_fresh_ns = 100000000;  // a vertical blank seen this recently still runs
constexpr uint64_t k_second_ns = 1000000000;
// 128 MiB, used both as the end of guest RAM and as the length of the contiguous window.
constexpr uint32_t k_guest_ram = 0x8000000u;

int defer_write_default(uint32_t *w, uint32_t v) { return nv2a_defer_write(w, v); }
void defer_sync_default(int reason) { nv2a_defer_sync(reason); }
void depth_fill_default(uint32_t zeta, float depth)
{
    nv2a_raster_depth_fill(zeta, depth);
}

// A write that returns 0 means the ring did not take the word, and semaphore_release then stores
// it itself.
nv2a_sync_ring s_ring = {defer_write_default, defer_sync_default};
void (*s_depth_fill)(uint32_t, float) = depth_fill_default;

const nv2a_backend *s_backend;              // atomic pointer
uint32_t s_sem_va;                          // atomic: the semaphore's guest address (0: none yet)
uint32_t (*s_sem_resolve)(void);            // atomic pointer
uint32_t s_release_decoded;                 // the last value released
uint64_t s_script_flips;                    // atomic: flip stalls
uint32_t s_walk_vbl;                        // vertical blank and time at the start of the walk
uint64_t s_walk_ns;
int s_ftrace;                               // ftrace_state
// The first eight distinct clear colours, kept so that each is printed once. Further new colours
// are neither stored nor printed.
uint32_t s_clear_colours[8], s_clear_colour_count;
uint32_t s_draws_at_flip;
uint32_t s_clears;
int s_refused;                              // the refusal was printed
int s_sem_refused;                          // a bad semaphore address was printed
uint32_t s_report_flips;                    // 0x12C since the last report
uint64_t s_report_ns;
uint32_t s_verbose_flips;

// Switches read once (-1: unread).
int s_sw_read;
const char *s_frame_trace;                  // RECOMP_FRAME_TRACE
int s_verbose;                              // RECOMP_PB_EXEC_VERBOSE
int s_cpu_present_overlaps;                 // RECOMP_PB_DEFER_NOSYNC with bit 6
int s_find_quad_done;
int s_raster_test;                          // RECOMP_RASTER_TEST
int s_raster_test_said;

// Frame statistics (RECOMP_FRAME_TRACE).
struct frame_stats {
    uint32_t flips, late;
    // Index 0 holds the flips that were on time, index 1 the late ones. The sums below are in
    // milliseconds and are divided by these counts.
    uint32_t n[2];
    double arrived[2], executed[2];
    uint64_t since_ns;
    uint32_t last_vbl;
    int have_last;
} s_frames;

void read_switches(void)
{
    if (s_sw_read)
        return;
    s_sw_read = 1;
    s_frame_trace = getenv("RECOMP_FRAME_TRACE");
    s_verbose = getenv("RECOMP_PB_EXEC_VERBOSE") != nullptr;
    s_raster_test = getenv("RECOMP_RASTER_TEST") != nullptr;
    const char *nosync = getenv("RECOMP_PB_DEFER_NOSYNC");
    // Base 0 lets the switch be written as 0x40 or as 64.
    s_cpu_present_overlaps = nosync && (strtoul(nosync, nullptr, 0) & 0x40) != 0;
}

// The acquire load pairs with the release store in nv2a_pb_sync_set_backend, so the table's
// contents are visible with its pointer. Callers load once into a local, so that the null test and
// the call use the same table.
const nv2a_backend *backend(void) { return __atomic_load_n(&s_backend, __ATOMIC_ACQUIRE); }

// Both ranges are half-open, so ranges that merely touch do not overlap: [0, 16) and [16, 32) give
// false.
bool overlaps(uint64_t lo, uint64_t hi, uint64_t a_lo, uint64_t a_hi) { return lo < a_hi && a_lo < hi; }

bool file_exists(const char *path) { return path && path[0] && access(path, F_OK) == 0; }

// Does no checking of its own. Callers must first have established that the address is readable;
// the memcpy allows unaligned addresses.
uint32_t guest_rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, 4);
    return v;
}

void guest_wr32(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, 4); }

// ---- Clears -------------------------------------------------------------------------------------

void put_pixel(uint8_t *p, uint32_t bpp, uint32_t c32, uint16_t c16)
{
    if (bpp == 4)
        memcpy(p, &c32, 4);
    else
        memcpy(p, &c16, 2);
}

// Prints for the first refusal only. Later ones are still refused by the caller, but silently, so
// a title that clears every frame does not flood the log.
void refuse(const char *what, uint32_t start, uint64_t span)
{
    if (s_refused)
        return;
    s_refused = 1;
    fprintf(stderr,
            "  [GPU] REFUSING to %s surface 0x%08X..0x%08X: that overlaps the loaded image (0x%08X..0x%08X), a thread "
            "stack, or is outside guest memory.\n  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a "
            "guest VA, and this executor treats it as one. Writing here would destroy the title's own code and "
            "globals.\n",
            what, start, (uint32_t)(start + span), g_xbox_image_lo, g_xbox_image_hi);
}

// Counts the CPU clears, with a line at each hundredth, and announces new colours. Clears given to
// a back end are counted in clear_surface and never reach the colour list.
void count_clear(uint32_t addr, uint32_t bpp, uint32_t colour)
{
    ++s_clears;
    if (s_clears % 100 == 0)
        fprintf(stderr, "  [GPU] clear #%u\n", s_clears);
    for (uint32_t i = 0; i < s_clear_colour_count; ++i)
        if (s_clear_colours[i] == colour)
            return;
    if (s_clear_colour_count < 8) {
        s_clear_colours[s_clear_colour_count++] = colour;
        fprintf(stderr, "  [GPU] clear colour 0x%08X -> surface 0x%08X (%ubpp)\n", colour, addr, bpp * 8);
    }
}

uint32_t window_aa(const nv2a_gpu_state *g) { return g->aa_y > 1.5f ? 2 : 1; }

// RECOMP_RASTER_TEST: a magenta triangle drawn by the CPU rasteriser into
// every cleared surface, to see it on the screen.
void raster_self_test(const nv2a_gpu_state *g, uint32_t addr, uint32_t bpp)
{
    // The corners are fractions of the clip size. At 640x480 they are (320,72), (544,408) and
    // (96,408).
    const float w = (float)g->clip_w, h = (float)g->clip_h;
    const float tri[3][2] = {{0.5f * w, 0.15f * h}, {0.85f * w, 0.85f * h}, {0.15f * w, 0.85f * h}};
    raster_triangle(tri, 0xFFFF00FFu, nullptr);
    if (s_raster_test_said)
        return;
    s_raster_test_said = 1;
    fprintf(stderr, "  [GPU] raster self-test: triangle (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) into 0x%08X %ubpp\n",
            (double)tri[0][0], (double)tri[0][1], (double)tri[1][0], (double)tri[1][1], (double)tri[2][0],
            (double)tri[2][1], addr, bpp * 8);
}

// Fills the colour surface in guest memory. The byte extent is checked before the first write,
// then the pixels are stored in swizzled or pitch order. Other pixel sizes than 2 and 4 bytes
// write nothing, yet still count as a clear and still aim the window.
void cpu_clear(nv2a_gpu_state *g, uint32_t bpp)
{
    const uint32_t addr = nv2a_resolve_addr(g->color_offset);
    nv2a_surface_swizzle swz;
    const bool swizzled = nv2a_surface_swizzle_of(g->surface_format, &swz) != 0;
    const uint32_t sw = swz.width, sh = swz.height;
    // A swizzled surface is written over its whole power-of-two extent, not
    // over pitch-spaced rows: that extent is what must lie in safe memory.
    const uint64_t span = swizzled ? (uint64_t)sw * sh * bpp : (uint64_t)(g->clip_y + (uint64_t)g->clip_h) * g->color_pitch;
    // The linear span counts from row 0 although writing starts at clip_y: with a pitch of 2560,
    // clip_y 0 and 480 rows it is 1228800 bytes. On refusal color_addr keeps its old value.
    if (span && nv2a_surface_unsafe(addr, span)) {
        refuse("clear", addr, span);
        return;
    }
    g->color_addr = addr;
    const uint32_t c32 = g->color_clear;
    const uint16_t c16 = nv2a_clear_rgb565(c32);
    uint8_t *base = g_xbox_mem_offset + addr;
    if (bpp == 4 || bpp == 2) {
        if (swizzled) {
            uint32_t x0, x1, y0, y1;  // inclusive
            // Both low flags must be set for the clear rectangle to apply. Each word packs the
            // first coordinate in its low half and the last in its high half: 0x027F0000 means 0
            // to 639 inclusive.
            if ((g->clear_rect_flags & 3) == 3) {
                x0 = g->clear_rect_h & 0xFFFF;
                x1 = g->clear_rect_h >> 16;
                y0 = g->clear_rect_v & 0xFFFF;
                y1 = g->clear_rect_v >> 16;
            } else {
                x0 = g->clip_x;
                x1 = g->clip_x + g->clip_w - 1;
                y0 = g->clip_y;
                y1 = g->clip_y + g->clip_h - 1;
            }
            // The extent checked above covers sw by sh pixels, so coordinates past it have to be
            // cut off before they are turned into an offset. A start beyond the cut end leaves the
            // loop empty.
            if (x1 >= sw)
                x1 = sw - 1;
            if (y1 >= sh)
                y1 = sh - 1;
            for (uint32_t y = y0; y <= y1; ++y) {
                // The row's bits are computed once and ORed with the column's bits. That gives a
                // unique pixel index only while the two masks share no bit.
                const uint32_t iy = nv2a_swizzle_scatter(y, swz.mask_y);
                for (uint32_t x = x0; x <= x1; ++x)
                    put_pixel(base + (uint64_t)(nv2a_swizzle_scatter(x, swz.mask_x) | iy) * bpp, bpp, c32, c16);
            }
        } else {
            // Columns stay inside their row, so the last row ends inside the span.
            const uint64_t row_px = g->color_pitch / bpp;
            // With a pitch of 2560 and 4 bytes per pixel a row has 640 pixels, so clip_x 600 with
            // clip_w 100 stops at 640, not 700.
            const uint64_t x_end = g->clip_x + (uint64_t)g->clip_w < row_px ? g->clip_x + (uint64_t)g->clip_w : row_px;
            for (uint64_t y = g->clip_y; y < (uint64_t)g->clip_y + g->clip_h; ++y)
                for (uint64_t x = g->clip_x; x < x_end; ++x)
                    put_pixel(base + y * g->color_pitch + x * bpp, bpp, c32, c16);
        }
    }
    count_clear(addr, bpp, c32);
    if (s_raster_test && g->clip_w && g->clip_h)
        raster_self_test(g, addr, bpp);
    // Until the first flip stall the window follows the surface being cleared. Afterwards
    // flip_stall alone chooses what it shows here, and a clear of an off-screen target no longer
    // moves it.
    if (__atomic_load_n(&s_script_flips, __ATOMIC_RELAXED) == 0) {
        xbox_FramebufferWindowSet(addr, g->color_pitch);
        xbox_FramebufferWindowSetAA((int)window_aa(g));
    }
    xbox_FramebufferWindowStart();
}

// Colour goes to the back end when it has on_clear, else to cpu_clear if one of the flags 0xF0 is
// set. Bit 0 is handled apart: the CPU depth buffer is filled unless a back end takes the draws,
// even when the colour part was skipped.
void clear_surface(uint32_t flags)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const nv2a_backend *be = backend();
    const uint32_t bpp = nv2a_surface_bpp(g->surface_format, g->color_pitch, g->clip_w);
    const bool drawable = g->color_offset && g->color_pitch && g->clip_h && bpp;
    if (s_ftrace == FTRACE_RECORDING)
        fprintf(stderr, "[FTRACE] clear %X surf %08X %ux%u colour %08X%c", flags, nv2a_resolve_addr(g->color_offset),
                g->clip_w, g->clip_h, g->color_clear, '\n');
    if (be && be->on_clear) {
        // A surface that fails this test is dropped, not passed to the CPU path: once a back end
        // has on_clear, it is the only one to clear colour.
        if (drawable && backend_surface_usable(1)) {
            nv2a_surface_desc surface;
            nv2a_render_state state;
            current_surface(&surface);
            current_render_state(&state);
            be->on_clear(&surface, &state, flags, g->color_clear, g->zeta_clear);
            ++s_clears;
        }
    } else if ((flags & 0xF0) && drawable) {
        cpu_clear(g, bpp);
    }
    if ((flags & 1) && !(be && be->on_draw))
        s_depth_fill(g->zeta_offset, nv2a_clear_depth(g->zeta_clear, g->surface_format));
}

// ---- Flips ---------------------------------------------------------------------------------------

void frame_trace_advance(void)
{
    if (!s_frame_trace)
        return;
    const bool present = file_exists(s_frame_trace);
    if (s_ftrace == FTRACE_IDLE && present) {
        s_ftrace = FTRACE_RECORDING;
        fprintf(stderr, "[FTRACE] frame begins (flip %u)\n", nv2a_pb_exec_state()->flip_count);
    } else if (s_ftrace == FTRACE_RECORDING) {
        s_ftrace = FTRACE_RECORDED;
        fprintf(stderr, "[FTRACE] end of frame\n");
    } else if (s_ftrace == FTRACE_RECORDED && !present) {
        s_ftrace = FTRACE_IDLE;
    }
    nv2a_pb_exec_set_frame_trace(s_ftrace == FTRACE_RECORDING);
}

void frame_stats_add(uint64_t now)
{
    const uint32_t vbl = xbox_VblankCount();
    // A flip is late when more than one vertical blank passed since the previous flip: from 100 to
    // 101 is on time, to 102 is late. The signed difference survives a wrap of the counter, and
    // the first flip, having no predecessor, counts as on time.
    const int late = s_frames.have_last && (int32_t)(vbl - s_frames.last_vbl) > 1;
    s_frames.last_vbl = vbl;
    s_frames.have_last = 1;
    const uint64_t last_vbl_ns = xbox_VblankLastNs();
    s_frames.flips++;
    s_frames.late += late;
    s_frames.n[late]++;
    // The blank's time is read now, not at the start of the walk, so a blank during the walk makes
    // this negative. The signed cast keeps it a small negative number instead of a huge one.
    s_frames.arrived[late] += (double)((int64_t)(s_walk_ns - last_vbl_ns)) / 1e6;
    s_frames.executed[late] += (double)((int64_t)(now - s_walk_ns)) / 1e6;
    // The first flip only starts the one-second period. Its own figures stay in the sums for the
    // first line printed.
    if (!s_frames.since_ns) {
        s_frames.since_ns = now;
        return;
    }
    if (now - s_frames.since_ns < k_second_ns)
        return;
    auto avg = [](double sum, uint32_t n) { return n ? sum / n : 0.0; };
    fprintf(stderr,
            "[FRAMES] %u flips, %u late | on time: arrived %.1f ms after the vblank, executed in %.1f | late: arrived "
            "%.1f, executed in %.1f\n",
            s_frames.flips, s_frames.late, avg(s_frames.arrived[0], s_frames.n[0]),
            avg(s_frames.executed[0], s_frames.n[0]), avg(s_frames.arrived[1], s_frames.n[1]),
            avg(s_frames.executed[1], s_frames.n[1]));
    // The last blank is carried over the reset, so that the first flip of the next period can
    // still be judged late.
    const uint32_t keep_vbl = s_frames.last_vbl;
    s_frames = frame_stats{};
    s_frames.since_ns = now;
    s_frames.last_vbl = keep_vbl;
    s_frames.have_last = 1;
}

// Ends a frame: closes the statistics, tells the back end, presents the surface, counts the flip
// and lastly applies the pacing. The hold comes at the end, so the image has already been handed
// over when it begins.
void flip_stall(void)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint64_t now = xbox_HostNowNs();
    if (s_frame_trace)
        frame_stats_add(now);
    // Called on every flip, even with pacing off, because its result later decides whether the
    // blank is recent enough to hold for.
    const uint64_t moved = nv2a_flip_hold_vblank_seen(xbox_VblankCount(), now);
    // The read index catches up with the write index at once; no wait for the display happens
    // here.
    g->flip_read = g->flip_write;
    xbox_Nv2aFrameCounterFlip();
    // The draw count is never reset here, so the frame's draws are the difference from the count
    // kept at the previous flip.
    xbox_FramebufferWindowFrameStats(g->draw_count - s_draws_at_flip);
    s_draws_at_flip = g->draw_count;
    const nv2a_backend *be = backend();
    if (be && be->on_flip) {
        const uint64_t t0 = nv2a_prof_start();
        be->on_flip();
        nv2a_prof_add(NV2A_PROF_FLIP, t0, 1);
    }
    uint32_t presented = 0;
    if (g->color_pitch) {
        uint32_t addr = g->color_offset, pitch = g->color_pitch;
        // The latched target takes precedence over the current colour offset, which may already
        // name another surface. The pitch comes from the same source, since a mixed pair would
        // show the rows wrongly.
        if (g->draw_latch.color_offset) {
            addr = g->draw_latch.color_offset;
            pitch = g->draw_latch.pitch;
        }
        if (addr) {
            presented = nv2a_resolve_addr(addr);
            xbox_FramebufferWindowSet(presented, pitch);
            xbox_FramebufferWindowSetAA((int)window_aa(g));
            // When flips run ahead of the submit thread, the submit thread's
            // present writes the window's back slot: only one writer may.
            if (!(s_cpu_present_overlaps && be && be->on_flip))
                xbox_FramebufferWindowPresent(presented, pitch);
        }
    }
    dump_surface_at_flip();
    if (s_ftrace == FTRACE_RECORDING)
        fprintf(stderr, "[FTRACE] FLIP_STALL presenting %08X (color now %08X)%c", presented,
                nv2a_resolve_addr(g->color_offset), '\n');
    g->draw_latch.pending = 1;
    // Counted after the present. The first increment also stops cpu_clear from choosing the
    // window's surface.
    __atomic_add_fetch(&s_script_flips, 1, __ATOMIC_RELEASE);
    if (s_verbose && s_verbose_flips < 8) {
        ++s_verbose_flips;
        fprintf(stderr, "  [GPU] flip %u: read=%u write=%u\n", s_verbose_flips, g->flip_read, g->flip_write);
    }
    if (nv2a_pb_exec_flip_pacing()) {
        // Holding makes sense only while blanks are arriving: one must have been seen less than
        // 100 ms ago, and the walk must not be inside a called stretch. The hold is reckoned from
        // the blank count at the walk's start, not from the one now.
        const int fresh = moved && now - moved < k_fresh_ns && !nv2a_pb_scan_in_call();
        xbox_FlipHoldStall(nv2a_flip_hold(), (int32_t)s_walk_vbl, now, fresh);
    }
}

// ---- Semaphore, kick-off, reports ----------------------------------------------------------------

uint32_t semaphore_target(void)
{
    uint32_t va = __atomic_load_n(&s_sem_va, __ATOMIC_ACQUIRE);
    if (va)
        return va;
    uint32_t (*resolve)(void) = __atomic_load_n(&s_sem_resolve, __ATOMIC_ACQUIRE);
    if (!resolve)
        return 0;
    va = resolve();
    if (!va || !nv2a_guest_word_ok(va))
        return 0;  // asked again at the next release
    uint32_t none = 0;
    // A guest thread may publish an address while the resolver runs. The exchange then fails and
    // leaves that address in none, and it wins over the resolved one.
    if (__atomic_compare_exchange_n(&s_sem_va, &none, va, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        fprintf(stderr, "[PB] semaphore target 0x%08X (resolved at the first release)\n", va);
    else
        va = none;
    return va;
}

void semaphore_release(uint32_t value)
{
    const uint32_t va = semaphore_target();
    if (!va)
        return;  // only shadowed
    // Recorded only when a target is known, and before the word is written, so it can run ahead of
    // a release still waiting in the ring.
    __atomic_store_n(&s_release_decoded, value, __ATOMIC_RELAXED);
    uint32_t *word = (uint32_t *)(g_xbox_mem_offset + va);
    // A ring that takes the word writes it in its own order. Otherwise it is stored here, with
    // release ordering so that earlier writes are visible to a guest thread that acquires the new
    // value.
    if (!s_ring.write(word, value))
        __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

void kick_off(uint32_t data)
{
    uint32_t *reg = xbox_Nv2aRegPtr(NV2A_KICKOFF_REG);
    if (!reg)
        return;
    const nv2a_backend *be = backend();
    // The flush comes before the sync: the back end may be the ring's own proxy, and the flush
    // must then be among the work the sync waits for.
    if (be && be->on_flush)
        be->on_flush();
    s_ring.sync(SYNC_KICKOFF);
    uint32_t value = data;
    // Without a known semaphore, bits 2 to 6 of the value are replaced by the low five bits of the
    // fence word. Data 0x7F with a fence word of 0x23 gives 0x03 | 0x0C = 0x0F.
    if (!__atomic_load_n(&s_sem_va, __ATOMIC_ACQUIRE)) {
        const uint32_t fence_va = xbox_Nv2aFenceWordVa();
        if (fence_va && nv2a_guest_word_ok(fence_va))
            value = (value & ~0x7Cu) | ((guest_rd32(fence_va) << 2) & 0x7Cu);
    }
    __atomic_store_n(reg, value, __ATOMIC_RELEASE);
}

// Writes a 16-byte report: a 64-bit stamp, the counter and a zero word. The stamp is no clock but
// the serial times 1000, so report 3 carries 3000 and successive reports rise. The serial advances
// even if the address is refused.
void get_report(uint32_t data)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t va = nv2a_resolve_addr(data & 0xFFFFFF);
    const uint32_t serial = g->report_serial++;
    const nv2a_backend *be = backend();
    if (be && be->on_flush)
        be->on_flush();
    s_ring.sync(SYNC_REPORT);
    if (nv2a_surface_unsafe(va, 16))
        return;
    const uint64_t stamp = (uint64_t)serial * 1000u;
    guest_wr32(va, (uint32_t)stamp);
    guest_wr32(va + 4, (uint32_t)(stamp >> 32));
    guest_wr32(va + 8, g->report_counter);
    guest_wr32(va + 12, 0);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// ---- The statistics report -------------------------------------------------------------------------

bool page_readable(uint32_t va) { return recomp_guest_readable(va & ~0xFFFu, 0x1000); }

// Lists up to max places in guest RAM (from word 1024 up) where the words of
// pattern stand in a row, each with shown words; 0 when there are none.
uint32_t find_words(const uint32_t *pattern, uint32_t n, uint32_t max, uint32_t shown)
{
    uint32_t found = 0;
    // Starting at 4096 leaves out the first page. The bound keeps the entire pattern below the end
    // of RAM.
    for (uint32_t va = 4096; va + 4 * n <= k_guest_ram && found < max; va += 4) {
        if ((va & 0xFFF) == 0 && !page_readable(va)) {
            // Together with the loop's own step of 4 this moves to the next page: 0x5000 becomes
            // 0x5FFC, then 0x6000.
            va += 0xFFC;
            continue;
        }
        uint32_t i = 0;
        // Readability is tested per word because a pattern may run on into the next page, which
        // has not been checked yet.
        while (i < n && page_readable(va + 4 * i) && guest_rd32(va + 4 * i) == pattern[i])
            ++i;
        if (i < n)
            continue;
        ++found;
        fprintf(stderr, "  [GPU]   0x%08X:", va);
        for (i = 0; i < shown && va + 4 * i + 4 <= k_guest_ram && page_readable(va + 4 * i); ++i)
            fprintf(stderr, " %08X", guest_rd32(va + 4 * i));
        fprintf(stderr, "\n");
        // Continues just after the match, so matches never overlap: six equal words in a row count
        // as two hits of a three-word pattern.
        va += 4 * (n - 1);
    }
    return found;
}

void find_nan(void)
{
    static const uint32_t nan3[3] = {0xFFC00000u, 0xFFC00000u, 0xFFC00000u};
    fprintf(stderr, "[GPU] searching guest RAM for NaN matrices...\n");
    if (!find_words(nan3, 3, 10, 16))
        fprintf(stderr, "  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n");
}

void find_quad(void)
{
    static const uint32_t quad[2] = {0x44200000u, 0x43F00000u};  // 640.0f, 480.0f
    fprintf(stderr, "[GPU] searching guest RAM for 640.0f/480.0f pairs...\n");
    if (!find_words(quad, 2, 12, 8))
        fprintf(stderr, "  [GPU]   none found -- the quad is not in RAM in that form\n");
}

} // namespace

// ---- Rules ------------------------------------------------------------------------------------------

float nv2a_clear_depth(uint32_t zeta_clear, uint32_t surface_format)
{
    return ((surface_format >> 4) & 0xF) == 1 ? (float)(zeta_clear & 0xFFFF) : (float)(zeta_clear >> 8);
}

uint16_t nv2a_clear_rgb565(uint32_t c)
{
    // Each channel loses its low bits without rounding, and the top byte is dropped: 0x00FF8040
    // gives 0xF800 | 0x0400 | 0x0008 = 0xFC08.
    return (uint16_t)(((c >> 8) & 0xF800) | ((c >> 5) & 0x7E0) | ((c >> 3) & 0x1F));
}

uint32_t nv2a_surface_bpp(uint32_t surface_format, uint32_t pitch, uint32_t clip_w)
{
    const uint32_t f = surface_format & 0xF;
    if (f == 1 || f == 2 || f == 3 || f == 10)
        return 2;
    if (f >= 4 && f <= 8)
        return 4;
    if (f == 9)
        return 1;
    // For the formats not listed the size is estimated from the pitch: 2560 over a width of 640
    // gives 4. Padding in the pitch can raise the result, and a zero width gives 0, which
    // clear_surface treats as not drawable.
    return clip_w ? pitch / clip_w : 0;
}

int nv2a_surface_unsafe(uint32_t va, uint64_t span)
{
    // The end is computed in 64 bits, so that a large span cannot wrap round and look like a low
    // address.
    const uint64_t lo = va, hi = (uint64_t)va + span;
    if (g_xbox_stack_size && overlaps(lo, hi, g_xbox_stack_base, (uint64_t)g_xbox_stack_base + g_xbox_stack_size))
        return 1;
    if (g_xbox_image_hi && overlaps(lo, hi, g_xbox_image_lo, g_xbox_image_hi))
        return 1;
    // The range must lie wholly in one of the two regions; one that crosses the end of RAM is
    // unsafe.
    const bool in_ram = hi <= k_guest_ram;
    const bool in_window = lo >= XBOX_CONTIG_VA && hi <= (uint64_t)XBOX_CONTIG_VA + k_guest_ram;
    return !(in_ram || in_window);
}

int nv2a_guest_word_ok(uint32_t va)
{
    // Alignment also ensures that all four bytes fit: the last word accepted in RAM is 0x07FFFFFC.
    if (!va || (va & 3))
        return 0;
    const bool in_ram = va < k_guest_ram;
    const bool in_window = va >= XBOX_CONTIG_VA && va < XBOX_CONTIG_VA + k_guest_ram;
    return (in_ram || in_window) && recomp_guest_readable(va, 4);
}

// ---- Set-up ------------------------------------------------------------------------------------------

void nv2a_pb_set_semaphore_target(uint32_t va)
{
    // Zero is accepted and withdraws the target, so the resolver is asked again. A bad address has
    // the same effect, with one message until the next reset.
    if (va && !nv2a_guest_word_ok(va)) {
        if (!__atomic_exchange_n(&s_sem_refused, 1, __ATOMIC_RELAXED))
            fprintf(stderr, "[PB] semaphore target 0x%08X is not a guest RAM word: ignored\n", va);
        va = 0;
    }
    __atomic_store_n(&s_sem_va, va, __ATOMIC_RELEASE);
}

void nv2a_pb_set_semaphore_resolver(uint32_t (*resolve)(void)) { __atomic_store_n(&s_sem_resolve, resolve, __ATOMIC_RELEASE); }

void nv2a_pb_sync_set_backend(const nv2a_backend *be) { __atomic_store_n(&s_backend, be, __ATOMIC_RELEASE); }

uint64_t nv2a_pb_sync_flips(void) { return __atomic_load_n(&s_script_flips, __ATOMIC_ACQUIRE); }

uint32_t nv2a_pb_sync_clears(void) { return s_clears; }

void nv2a_pb_sync_set_ring(const nv2a_sync_ring *ring)
{
    // The table is copied, so the caller's need not outlive the call. The copy is not atomic:
    // change it only while the exec thread is not running these methods.
    s_ring = ring ? *ring : nv2a_sync_ring{defer_write_default, defer_sync_default};
}

void nv2a_pb_sync_set_depth_fill(void (*fill)(uint32_t, float)) { s_depth_fill = fill ? fill : depth_fill_default; }

// Uses plain stores, so the exec thread must be idle. The ring and the depth fill are left as they
// were set; their own setters restore the defaults.
void nv2a_pb_sync_reset(void)
{
    s_backend = nullptr;
    s_sem_va = 0;
    s_sem_resolve = nullptr;
    s_release_decoded = 0;
    s_script_flips = 0;
    s_walk_vbl = 0;
    s_walk_ns = 0;
    s_ftrace = FTRACE_IDLE;
    s_clear_colour_count = 0;
    s_draws_at_flip = 0;
    s_clears = 0;
    s_refused = 0;
    s_sem_refused = 0;
    s_report_flips = 0;
    s_report_ns = 0;
    s_verbose_flips = 0;
    s_sw_read = 0;
    s_find_quad_done = 0;
    s_frames = frame_stats{};
    s_raster_test_said = 0;
    nv2a_pb_exec_set_frame_trace(0);
}

// ---- The executor's entries ----------------------------------------------------------------------------

void nv2a_pb_exec_walk_begin(void)
{
    // One stamp per walk: flips in the same walk share it, both for the pacing and for the arrival
    // times.
    s_walk_vbl = xbox_VblankCount();
    s_walk_ns = xbox_HostNowNs();
}

uint32_t nv2a_pb_exec_release_decoded(void) { return __atomic_load_n(&s_release_decoded, __ATOMIC_RELAXED); }

int nv2a_pb_sync_method(uint32_t subchannel, uint32_t method, uint32_t data)
{
    read_switches();
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    if (subchannel == 5 && method == M_KICKOFF) {
        // Outside the DMA walk the word is declined and left to the caller.
        if (!nv2a_pb_dma_walk())
            return 0;
        kick_off(data);
        return 1;
    }
    if (subchannel != 0)
        return 0;
    switch (method) {
    case M_NO_OPERATION:
        // Consumed only with pacing on. The operand then goes to the flip hold, except a zero,
        // which is swallowed without effect.
        if (!nv2a_pb_exec_flip_pacing())
            return 0;
        if (data)
            xbox_FlipHoldSwap(nv2a_flip_hold(), data);
        return 1;
    case M_FLIP_READ:
        g->flip_read = data;
        if (s_ftrace == FTRACE_RECORDING)
            fprintf(stderr, "[FTRACE] P_READ %u%c", data, '\n');
        return 1;
    case M_FLIP_WRITE:
        g->flip_write = data;
        if (s_ftrace == FTRACE_RECORDING)
            fprintf(stderr, "[FTRACE] P_WRITE %u%c", data, '\n');
        return 1;
    case M_FLIP_MODULO:
        g->flip_modulo = data;
        return 1;
    case M_FLIP_INCREMENT_WRITE:
        // With a modulo of 3 the index goes 0, 1, 2, 0. A modulo of zero means none was set: the
        // index just counts up, and the division by zero is avoided.
        g->flip_write = g->flip_modulo ? (g->flip_write + 1) % g->flip_modulo : g->flip_write + 1;
        g->flip_count++;
        s_report_flips++;
        frame_trace_advance();
        nv2a_prof_tick();
        return 1;
    case M_FLIP_STALL:
        flip_stall();
        return 1;
    case M_COLOR_OFFSET:
        // The executor keeps the offset; the frame trace only shows it.
        if (s_ftrace == FTRACE_RECORDING)
            fprintf(stderr, "[FTRACE] color offset -> %08X%c", data, '\n');
        return 0;
    case M_REPORT_CLEAR:
        // The ring drains before the counter is zeroed, so work queued ahead of this word is
        // finished by then.
        s_ring.sync(SYNC_REPORT_CLEAR);
        g->report_counter = 0;
        return 1;
    case M_PASS_COUNT_ENABLE:
        g->pass_count_enable = data;
        return 1;
    case M_GET_REPORT:
        get_report(data);
        return 1;
    case M_SEMAPHORE_RELEASE:
        semaphore_release(data);
        return 1;
    case M_CLEAR_SURFACE:
        clear_surface(data);
        return 1;
    default:
        return 0;
    }
}

void nv2a_pb_exec_report(void)
{
    read_switches();
    nv2a_pb_exec_peek_report();
    if (getenv("RECOMP_FIND_NAN"))
        find_nan();
    // The quad search runs once per reset, whereas the NaN search repeats at every report while
    // its switch is set.
    if (getenv("RECOMP_FIND_QUAD") && !s_find_quad_done) {
        s_find_quad_done = 1;
        find_quad();
    }
    const uint64_t now = xbox_HostNowNs();
    // The first report has no earlier time to measure from and prints 0.00 fps. Later, 120 flips
    // over 2 seconds print 60.00.
    const double secs = s_report_ns ? (double)(now - s_report_ns) / 1e9 : 0.0;
    fprintf(stderr, "[GPU] %.2f fps (%u flips)%c", secs > 0 ? s_report_flips / secs : 0.0, s_report_flips, '\n');
    s_report_ns = now;
    s_report_flips = 0;
    if (nv2a_pb_exec_flip_pacing()) {
        nv2a_flip_hold_state *h = nv2a_flip_hold();
        fprintf(stderr,
                "[GPU] flip hold: holds %u held_ms %.1f hold_timeouts %u clock_stops %u iv0 %u iv1 %u iv2 %u iv3 %u "
                "nonop %u counters_owned %u\n",
                h->holds, (double)h->held_ns / 1e6, h->hold_timeouts, h->clock_stops, h->per_interval[0],
                h->per_interval[1], h->per_interval[2], h->per_interval[3], h->nonop_flips,
                xbox_Nv2aFrameCountersOwned());
        // Cleared after printing, so each line covers the time since the previous report.
        h->holds = h->hold_timeouts = h->clock_stops = h->nonop_flips = 0;
        memset(h->per_interval, 0, sizeof h->per_interval);
        h->held_ns = 0;
    }
    nv2a_report_state(nv2a_pb_sync_clears());
}
