/*
 * Draws triangles on the CPU into the colour surface in guest memory, with depth kept in host
 * float buffers. surface_begin_batch checks the current surface and fills s_surf, which put_pixel
 * then uses for each pixel. Prepared triangles collect through xf_queue_add until xf_queue_flush
 * hands them to xf_rows_parallel, which splits rows between the caller and a worker pool;
 * raster_triangle skips the queue and draws at once. The GPU state is read while rows are drawn,
 * not when they are queued, so the queue has to be flushed before that state or s_surf changes.
 */
#include "nv2a/nv2a_raster.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_combiner.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_texture.h"
#include "platform/plat_sync.h"
#include "platform/plat_thread.h"

namespace {

enum : uint32_t {
    ZBUF_SLOTS = 4,
    ZBUF_CLEAR_BITS = 0x7F7FC99Eu, // 3.4e38
    // Summed triangle area below which xf_rows_parallel keeps the work on the caller and wakes no
    // worker.
    PARALLEL_MIN_PIXELS = 8192,
    // Further refusals are still counted, just not printed.
    REFUSED_LOG_MAX = 8,
};

// ---- Colour surface of the current batch --------------------------------------------------------

struct raster_surface_state {
    uint8_t *base;  // host address of the surface, null: none
    uint32_t addr;  // guest address
    uint32_t pitch, bpp;
    int clip_x0, clip_y0, clip_x1, clip_y1; // half-open
    uint32_t swizzled, swz_w, swz_h, mask_x, mask_y;
};
// Replaced by surface_begin_batch and read without a lock by put_pixel on the caller and the
// workers, so it must stay unchanged while a batch is being drawn.
raster_surface_state s_surf;

int s_switches_read;
const char *s_fb_dump;        // RECOMP_FB_DUMP: the file-name prefix of surface dumps
const char *s_fb_dump_flips;  // RECOMP_FB_DUMP_FLIPS: "1" or a trigger file
int s_fb_dump_number;         // the next dump's number
int s_fb_dump_flips_said;     // flip dumps without a prefix were reported

// Keeps the getenv pointers for later calls; raster_stats_reset clears s_switches_read so that the
// next call reads the environment again.
void read_switches(void)
{
    if (s_switches_read)
        return;
    s_fb_dump = getenv("RECOMP_FB_DUMP");
    s_fb_dump_flips = getenv("RECOMP_FB_DUMP_FLIPS");
    if (s_fb_dump_flips && !s_fb_dump_flips[0])
        s_fb_dump_flips = nullptr;
    s_switches_read = 1;
}

// ---- Statistics -----------------------------------------------------------------------------------

std::atomic<uint64_t> s_pixels_written;
std::atomic<uint32_t> s_brightest;
std::atomic<uint32_t> s_triangles_drawn, s_triangles_off, s_surfaces_refused;
// Plain integers suffice: the queue's caller adds to them, after the workers have handed in their
// counters.
uint64_t s_depth_failed, s_passed, s_drawn;

// Pixels counted by put_pixel on this thread, added to the shared totals once
// per triangle or row share.
struct pixel_tally {
    uint64_t pixels;
    uint32_t brightest;
};
thread_local pixel_tally t_tally;

// Moves this thread's tally into the shared totals. A failed exchange reloads seen, so the loop
// ends either with this thread's value stored or with one at least as great already there.
void tally_flush(void)
{
    if (t_tally.pixels)
        s_pixels_written.fetch_add(t_tally.pixels, std::memory_order_relaxed);
    uint32_t seen = s_brightest.load(std::memory_order_relaxed);
    while (t_tally.brightest > seen &&
           !s_brightest.compare_exchange_weak(seen, t_tally.brightest, std::memory_order_relaxed))
        ;
    t_tally = {0, 0};
}

// ---- Depth buffers ---------------------------------------------------------------------------------

struct zbuf_slot {
    uint32_t zeta_offset;
    float *buf;
};
zbuf_slot s_zbufs[ZBUF_SLOTS];
uint32_t s_zbuf_next;

// ---- Triangle queue and worker pool ---------------------------------------------------------------

raster_setup *s_xfq;
// Set once the allocation fails, so it is not tried again for each triangle; xf_queue_add then
// draws directly.
int s_xfq_failed;
uint32_t s_xfq_n;
uint64_t s_xfq_px;

// With threads at n there are n - 1 workers, at indices 0 to n - 2, and the caller takes the last
// share. list and count are written before the wake events and have to stay unchanged until done
// is set. Each worker writes just its own counters entry.
struct raster_pool {
    uint32_t threads;  // callers included; 0: not started
    plat_handle wake[RASTER_THREADS_MAX];
    plat_thread thread[RASTER_THREADS_MAX];
    plat_handle done;
    std::atomic<int32_t> pending;
    std::atomic<int> quit;
    const raster_setup *list;
    uint32_t count;
    raster_counters counters[RASTER_THREADS_MAX];
};
raster_pool s_pool;
// Static storage for the thread arguments: a worker may read its index after pool_start has moved
// on or returned.
uint32_t s_worker_index[RASTER_THREADS_MAX];

inline float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// Rounds to the nearest step after clamping: 0.5 gives 127.5 + 0.5, so 128.
inline uint32_t pack_channel(float v) { return (uint32_t)(clamp01(v) * 255.0f + 0.5f); }

// Takes red, green, blue, alpha and builds an ARGB word: {1, 0, 0, 1} becomes 0xFFFF0000.
inline uint32_t pack_rgba(const float c[4])
{
    return pack_channel(c[3]) << 24 | pack_channel(c[0]) << 16 | pack_channel(c[1]) << 8 | pack_channel(c[2]);
}

inline void unpack_rgba(uint32_t argb, float c[4])
{
    c[0] = (float)(argb >> 16 & 0xFF) / 255.0f;
    c[1] = (float)(argb >> 8 & 0xFF) / 255.0f;
    c[2] = (float)(argb & 0xFF) / 255.0f;
    c[3] = (float)(argb >> 24) / 255.0f;
}

inline uint32_t pack_vec(const nv2a_vec4 &v)
{
    const float c[4] = {v.x, v.y, v.z, v.w};
    return pack_rgba(c);
}

// A surface range that the title could have mistaken for free memory.
inline int overlaps(uint64_t lo, uint64_t hi, uint64_t a_lo, uint64_t a_hi) { return lo < a_hi && a_lo < hi; }

// The GL-style comparison functions of the alpha and depth tests: 0x200 never,
// 0x201 less ... 0x206 greater or equal, anything else always.
int compare_pass(uint32_t func, float v, float ref)
{
    switch (func) {
    case 0x200: return 0;
    case 0x201: return v < ref;
    case 0x202: return v == ref;
    case 0x203: return v <= ref;
    case 0x204: return v > ref;
    case 0x205: return v != ref;
    case 0x206: return v >= ref;
    default: return 1;
    }
}

// Colour-mask word (byte 0 blue .. byte 3 alpha) as an ARGB bit mask.
inline uint32_t mask_bits(uint32_t m)
{
    // One set bit in a byte opens the whole channel: 0x01000100 gives 0xFF00FF00.
    return (m & 0xFF ? 0xFFu : 0) | (m & 0xFF00 ? 0xFF00u : 0) | (m & 0xFF0000 ? 0xFF0000u : 0) |
           (m & 0xFF000000u ? 0xFF000000u : 0);
}

// Twice the signed area of the triangle a, b, p: the sign tells the side of the edge p lies on,
// and 0 means on its line.
inline float edge(float ax, float ay, float bx, float by, float px, float py)
{
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// The three edge functions at (px, py); 1 when the point is inside (all of
// one sign, so either winding draws).
inline int inside(const float x[3], const float y[3], float px, float py, float e[3])
{
    e[0] = edge(x[1], y[1], x[2], y[2], px, py);
    e[1] = edge(x[2], y[2], x[0], y[0], px, py);
    e[2] = edge(x[0], y[0], x[1], y[1], px, py);
    return (e[0] >= 0 && e[1] >= 0 && e[2] >= 0) || (e[0] <= 0 && e[1] <= 0 && e[2] <= 0);
}

// Box bound of a float coordinate, kept far from int overflow.
inline int box_int(float v)
{
    const float lim = 1073741824.0f;
    return (int)(v < -lim ? -lim : v > lim ? lim : v);
}

} // namespace

// The component of greatest magnitude picks the face and divides the other two, which maps them
// from -1..1 to 0..1. For (2, 1, -1) the first axis wins: face 0, sc 1, tc -1, so u is (0.5 + 1) /
// 2 = 0.75 and v is (-0.5 + 1) / 2 = 0.25. On a tie the earlier axis wins.
void raster_cube_face(const float c[4], float *u, float *v, uint32_t *face)
{
    const float as = fabsf(c[0]), at = fabsf(c[1]), ar = fabsf(c[2]);
    float sc, tc, ma;
    if (as >= at && as >= ar) {
        ma = as;
        *face = c[0] >= 0 ? 0 : 1;
        sc = c[0] >= 0 ? -c[2] : c[2];
        tc = -c[1];
    } else if (at >= ar) {
        ma = at;
        *face = c[1] >= 0 ? 2 : 3;
        sc = c[0];
        tc = c[1] >= 0 ? c[2] : -c[2];
    } else {
        ma = ar;
        *face = c[2] >= 0 ? 4 : 5;
        sc = c[2] >= 0 ? c[0] : -c[0];
        tc = -c[1];
    }
    // Only a zero vector gets here with ma 0; it lands in the middle of face 0 instead of dividing
    // by zero.
    if (ma == 0.0f)
        ma = 1.0f;
    *u = (sc / ma + 1.0f) * 0.5f;
    *v = (tc / ma + 1.0f) * 0.5f;
}

// ---- Colour surface -----------------------------------------------------------------------------------

int surface_begin_batch(uint8_t *guest_base)
{
    read_switches();
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    nv2a_surface_desc sd;
    current_surface(&sd);
    raster_surface_state s;
    memset(&s, 0, sizeof s);
    s.addr = sd.color_addr;
    s.pitch = sd.pitch;
    s.bpp = sd.bytes_per_pixel;
    // Summed in 64 bits because offset plus size could wrap in 32. The copies in s are then capped
    // at 2^30 to fit an int, while the checks below use the uncapped sums.
    const uint64_t cx1 = (uint64_t)g->clip_x + g->clip_w, cy1 = (uint64_t)g->clip_y + g->clip_h;
    s.clip_x0 = (int)(g->clip_x > 0x40000000u ? 0x40000000u : g->clip_x);
    s.clip_y0 = (int)(g->clip_y > 0x40000000u ? 0x40000000u : g->clip_y);
    s.clip_x1 = (int)(cx1 > 0x40000000u ? 0x40000000u : cx1);
    s.clip_y1 = (int)(cy1 > 0x40000000u ? 0x40000000u : cy1);
    nv2a_surface_swizzle swz;
    if (nv2a_surface_swizzle_of(g->surface_format, &swz)) {
        s.swizzled = 1;
        s.swz_w = swz.width;
        s.swz_h = swz.height;
        s.mask_x = swz.mask_x;
        s.mask_y = swz.mask_y;
    }
    // The true extent of what a draw may write.
    uint64_t extent = 0;
    int fits = 1;
    // The extent is measured from the surface address, not from the clip's first pixel. A swizzled
    // surface counts whole, as its pixels are not laid out in rows. A linear one ends with the
    // last clipped pixel: 640x480 at 0,0 with 4 bytes and pitch 2560 gives 479 * 2560 + 640 * 4 =
    // 1228800 bytes.
    if (g->clip_w && g->clip_h && s.bpp) {
        if (s.swizzled) {
            extent = (uint64_t)s.swz_w * s.swz_h * s.bpp;
        } else {
            // A row longer than the pitch would run into the next row, and the extent formula
            // would no longer describe the rows apart.
            fits = cx1 * s.bpp <= s.pitch;
            extent = (cy1 - 1) * s.pitch + cx1 * s.bpp;
        }
    }
    const uint64_t lo = s.addr, hi = lo + extent;
    const char *why = nullptr;
    if (!fits)
        why = "its clip is wider than its pitch";
    else if (extent && (!guest_base || !nv2a_guest_span_ok(s.addr, extent)))
        why = "it lies outside guest memory";
    else if (extent && g_xbox_stack_size && overlaps(lo, hi, g_xbox_stack_base, (uint64_t)g_xbox_stack_base + g_xbox_stack_size))
        why = "it overlaps the guest stack";
    else if (extent && g_xbox_image_hi && overlaps(lo, hi, g_xbox_image_lo, g_xbox_image_hi))
        why = "it overlaps the loaded image";
    if (why) {
        s_surf.base = nullptr;
        if (s_surfaces_refused.fetch_add(1, std::memory_order_relaxed) < REFUSED_LOG_MAX)
            fprintf(stderr, "[GPU] colour surface 0x%08X (pitch %u, clip %ux%u at %u,%u, %u bytes per pixel%s) not drawn: %s\n",
                    s.addr, s.pitch, g->clip_w, g->clip_h, g->clip_x, g->clip_y, s.bpp, s.swizzled ? ", swizzled" : "",
                    why);
        return 0;
    }
    // The base can be null here only when the extent is 0.
    s.base = guest_base ? guest_base + s.addr : nullptr;
    s_surf = s;
    return 1;
}

uint8_t *raster_surface(void) { return s_surf.base; }

// Compares in whole 8-bit steps, so that the equality functions work: alpha 0.5 becomes 128 and
// equals a reference of 128.
int alpha_test_pass(float alpha)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const int v = (int)(alpha * 255.0f + 0.5f), ref = (int)(g->alpha_ref & 0xFF);
    return compare_pass(g->alpha_func, (float)v, (float)ref);
}

// Fills f with the four multipliers for one side of the blend. The codes follow OpenGL's blend
// factors; 1, like any code not listed, falls to the default and multiplies by one.
void blend_factor(uint32_t factor, const float src[4], const float dst[4], float f[4])
{
    float k[4];
    switch (factor) {
    case 0: f[0] = f[1] = f[2] = f[3] = 0.0f; return;
    case 0x300: for (int i = 0; i < 4; ++i) f[i] = src[i]; return;
    case 0x301: for (int i = 0; i < 4; ++i) f[i] = 1.0f - src[i]; return;
    case 0x302: f[0] = f[1] = f[2] = f[3] = src[3]; return;
    case 0x303: f[0] = f[1] = f[2] = f[3] = 1.0f - src[3]; return;
    case 0x304: f[0] = f[1] = f[2] = f[3] = dst[3]; return;
    case 0x305: f[0] = f[1] = f[2] = f[3] = 1.0f - dst[3]; return;
    case 0x306: for (int i = 0; i < 4; ++i) f[i] = dst[i]; return;
    case 0x307: for (int i = 0; i < 4; ++i) f[i] = 1.0f - dst[i]; return;
    case 0x308: {
        // The smaller of source alpha and one minus destination alpha: 0.5 over a stored 0.75
        // gives 0.25. The alpha channel itself keeps a factor of one.
        const float a = 1.0f - dst[3] < src[3] ? 1.0f - dst[3] : src[3];
        f[0] = f[1] = f[2] = a;
        f[3] = 1.0f;
        return;
    }
    case 0x8001:
    case 0x8002:
    case 0x8003:
    case 0x8004:
        // The constant colour comes from the GPU state. 0x8001 and 0x8002 use its channels, 0x8003
        // and 0x8004 its alpha, and the even codes take one minus the value.
        unpack_rgba(nv2a_pb_exec_state()->blend_color, k);
        for (int i = 0; i < 4; ++i) {
            const float c = factor <= 0x8002 ? k[i] : k[3];
            f[i] = (factor == 0x8001 || factor == 0x8003) ? c : 1.0f - c;
        }
        return;
    default: f[0] = f[1] = f[2] = f[3] = 1.0f; return;
    }
}

// Writes one ARGB colour through blending and the colour mask. It reads the stored pixel first, so
// two threads must not work on the same pixel at once.
void put_pixel(uint32_t bpp, int x, int y, uint32_t c)
{
    const raster_surface_state &s = s_surf;
    // surface_begin_batch checked the memory range for pixels inside the clip only, so this test
    // has to come before the address is formed. Row loops may pass positions outside the clip and
    // rely on it.
    if (!s.base || bpp != s.bpp || x < s.clip_x0 || y < s.clip_y0 || x >= s.clip_x1 || y >= s.clip_y1)
        return;
    uint8_t *p;
    if (s.swizzled) {
        // The clip may be larger than the swizzled surface, whose width and height are what the
        // extent was computed from.
        if ((uint32_t)x >= s.swz_w || (uint32_t)y >= s.swz_h)
            return;
        p = s.base + (size_t)(nv2a_swizzle_scatter((uint32_t)x, s.mask_x) | nv2a_swizzle_scatter((uint32_t)y, s.mask_y)) * bpp;
    } else {
        p = s.base + (size_t)y * s.pitch + (size_t)x * bpp;
    }
    // Tallied before blending and the colour mask, so the count and the colour are those of the
    // fragment as passed in.
    ++t_tally.pixels;
    // Compares the RGB word as a number, so red weighs most: 0x010000 beats 0x00FFFF.
    if ((c & 0xFFFFFF) > t_tally.brightest)
        t_tally.brightest = c & 0xFFFFFF;
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    uint32_t stored = 0xFF000000u;
    if (bpp == 4) {
        memcpy(&stored, p, 4);
    } else if (bpp == 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        stored = nv2a_rgb565_to_argb(v);
    }
    if (g->blend_enable && !(g->blend_src == 1 && g->blend_dst == 0)) {
        float src[4], dst[4], fs[4], fd[4], out[4];
        unpack_rgba(c, src);
        unpack_rgba(stored, dst);
        blend_factor(g->blend_src, src, dst, fs);
        blend_factor(g->blend_dst, src, dst, fd);
        for (int i = 0; i < 4; ++i) {
            // The first two cases take the minimum and maximum and ignore the factors; the next
            // two subtract in either order, and the default adds. pack_rgba then clamps results
            // outside 0..1.
            switch (g->blend_equation) {
            case 0x8007: out[i] = src[i] < dst[i] ? src[i] : dst[i]; break;
            case 0x8008: out[i] = src[i] > dst[i] ? src[i] : dst[i]; break;
            case 0x800A: out[i] = src[i] * fs[i] - dst[i] * fd[i]; break;
            case 0x800B: out[i] = dst[i] * fd[i] - src[i] * fs[i]; break;
            default: out[i] = src[i] * fs[i] + dst[i] * fd[i]; break;
            }
        }
        c = pack_rgba(out);
    }
    const uint32_t m = mask_bits(g->color_mask);
    if (!m)
        return;
    // Closed channels keep their stored bits: a mask of 0x00FFFFFF takes the new colour and leaves
    // the old alpha.
    if (m != 0xFFFFFFFFu)
        c = (c & m) | (stored & ~m);
    if (bpp == 4) {
        memcpy(p, &c, 4);
    } else if (bpp == 2) {
        // Drops the low bits of each channel without rounding: 0xFF8040 gives red 31, green 32,
        // blue 8, stored as 0xFC08.
        const uint16_t v = (uint16_t)((c >> 19 & 0x1F) << 11 | (c >> 10 & 0x3F) << 5 | (c >> 3 & 0x1F));
        memcpy(p, &v, 2);
    }
}

// ---- Depth buffers ------------------------------------------------------------------------------------

// The clear's depth fill: the depth buffer of that zeta offset takes the value.
void nv2a_raster_depth_fill(uint32_t zeta_offset, float depth)
{
    nv2a_gpu_state *st = nv2a_pb_exec_state();
    const uint32_t current = st->zeta_offset;
    st->zeta_offset = zeta_offset;
    float *z = zbuf_current();
    st->zeta_offset = current;
    if (!z)
        return;
    for (size_t i = 0; i < (size_t)RASTER_ZBUF_W * RASTER_ZBUF_H; ++i)
        z[i] = depth;
}

// Returns the buffer bound to the current zeta offset, or rebinds a slot and resets its depths;
// null if the allocation fails. Slots are replaced in turn, so a fifth offset takes over the first
// slot. A pointer kept from an earlier call may then serve another offset, and an offset that lost
// its slot starts again from the clear value.
float *zbuf_current(void)
{
    const uint32_t zeta = nv2a_pb_exec_state()->zeta_offset;
    for (zbuf_slot &z : s_zbufs)
        if (z.buf && z.zeta_offset == zeta)
            return z.buf;
    // The mask works as a modulo because ZBUF_SLOTS is a power of two, also when the counter
    // wraps.
    zbuf_slot &z = s_zbufs[s_zbuf_next++ & (ZBUF_SLOTS - 1)];
    if (!z.buf) {
        z.buf = (float *)malloc(sizeof(float) * RASTER_ZBUF_W * RASTER_ZBUF_H);
        if (!z.buf)
            return nullptr;
    }
    z.zeta_offset = zeta;
    float clear;
    const uint32_t bits = ZBUF_CLEAR_BITS;
    // Copying the bits gives the exact float. It is so large that ordinary depths pass a less-than
    // test on a fresh buffer.
    memcpy(&clear, &bits, 4);
    for (size_t i = 0; i < (size_t)RASTER_ZBUF_W * RASTER_ZBUF_H; ++i)
        z.buf[i] = clear;
    return z.buf;
}

// ---- Screen-space triangles -------------------------------------------------------------------------

void raster_triangle(const float pos[3][2], uint32_t argb, const float *uv)
{
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(pos[i][0]) || !std::isfinite(pos[i][1]))
            return;
    const float x0 = pos[0][0], y0 = pos[0][1], x1 = pos[1][0], y1 = pos[1][1], x2 = pos[2][0], y2 = pos[2][1];
    const float area2 = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
    // The area test comes first: a flat triangle leaves s_surf untouched, and the division by
    // area2 below never sees zero.
    if (area2 == 0.0f || !surface_begin_batch(g_xbox_mem_offset))
        return;
    const uint32_t bpp = s_surf.bpp;
    if (bpp != 2 && bpp != 4)
        return;
    const float minx = fminf(x0, fminf(x1, x2)), maxx = fmaxf(x0, fmaxf(x1, x2));
    const float miny = fminf(y0, fminf(y1, y2)), maxy = fmaxf(y0, fmaxf(y1, y2));
    int bx0 = box_int(floorf(minx)), bx1 = box_int(ceilf(maxx)), by0 = box_int(floorf(miny)), by1 = box_int(ceilf(maxy));
    // The clip ends are half-open while the box is inclusive, hence the - 1. An empty clip
    // therefore ends as an empty box and counts as off the surface.
    bx0 = bx0 < s_surf.clip_x0 ? s_surf.clip_x0 : bx0;
    by0 = by0 < s_surf.clip_y0 ? s_surf.clip_y0 : by0;
    bx1 = bx1 > s_surf.clip_x1 - 1 ? s_surf.clip_x1 - 1 : bx1;
    by1 = by1 > s_surf.clip_y1 - 1 ? s_surf.clip_y1 - 1 : by1;
    if (bx0 > bx1 || by0 > by1) {
        s_triangles_off.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const nv2a_tex_stage *st = &nv2a_pb_exec_state()->tex[0];
    const int textured = uv && st->valid;
    const float inv = 1.0f / area2;
    const float xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int y = by0; y <= by1; ++y) {
        const float py = (float)y + 0.5f;
        for (int x = bx0; x <= bx1; ++x) {
            float e[3];
            if (!inside(xs, ys, (float)x + 0.5f, py, e))
                continue;
            const float e0 = e[0], e1 = e[1], e2 = e[2];
            uint32_t c = argb;
            if (textured) {
                // The weights add up to 1 for either winding, because the edge values and area2
                // change sign together.
                const float b0 = e0 * inv, b1 = e1 * inv, b2 = e2 * inv;
                float u = b0 * uv[0] + b1 * uv[2] + b2 * uv[4], v = b0 * uv[1] + b1 * uv[3] + b2 * uv[5];
                // Negative and NaN coordinates become 0; box_int cannot take a NaN.
                u = u < 0.0f || !(u == u) ? 0.0f : u;
                v = v < 0.0f || !(v == v) ? 0.0f : v;
                uint32_t texel;
                // When the sample fails, the pixel keeps the flat colour.
                if (sample_tex(st, 0, box_int(u), box_int(v), &texel))
                    c = texel;
            }
            put_pixel(bpp, x, y, c);
        }
    }
    tally_flush();
    s_triangles_drawn.fetch_add(1, std::memory_order_relaxed);
}

// ---- Row rasteriser ----------------------------------------------------------------------------------

namespace {

// The stage texels of one fragment for the combiners; 0 when the fragment is killed.
int combiner_texels(const raster_setup *t, const float b[3], float winv, nv2a_vec4 tex[4])
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const uint32_t program = g->combiners.w[53];
    for (uint32_t k = 0; k < 4; ++k) {
        // Each stage has five bits, stage 0 lowest: 0x21 means mode 1 for stages 0 and 1. A stage
        // with mode 0 yields opaque black, one with a mode above 5 yields zeros.
        const uint32_t mode = program >> (5 * k) & 0x1F;
        tex[k] = {0.0f, 0.0f, 0.0f, mode == 0 ? 1.0f : 0.0f};
        if (mode == 0 || mode > 5)
            continue;
        float c[4];
        // The corner values are taken as already multiplied by their rhw; dividing by the
        // interpolated rhw makes the result perspective-correct.
        for (int i = 0; i < 4; ++i)
            c[i] = (b[0] * t->tex[0][k][i] + b[1] * t->tex[1][k][i] + b[2] * t->tex[2][k][i]) / winv;
        // Keeps the projective divide of modes 1 and 2 from dividing by zero.
        if (c[3] == 0.0f)
            c[3] = 1.0f;
        const nv2a_tex_stage *st = &g->tex[k];
        switch (mode) {
        case 1:
        case 2: rc_texel(st, 0, c[0] / c[3], c[1] / c[3], &tex[k]); break;
        case 3:
            if (st->cube) {
                float u, v;
                uint32_t face;
                raster_cube_face(c, &u, &v, &face);
                // Faces lie one after another, so the face number times the face size is the
                // offset. It saturates at 32 bits, as a wrapped value would point into another
                // face.
                const uint64_t offset = (uint64_t)face * tex_face_size(st);
                rc_texel(st, offset > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)offset, u, v, &tex[k]);
            } else {
                rc_texel(st, 0, c[0], c[1], &tex[k]);
            }
            break;
        case 4: tex[k] = {clamp01(c[0]), clamp01(c[1]), clamp01(c[2]), clamp01(c[3])}; break;
        case 5:
            for (uint32_t i = 0; i < 4; ++i) {
                // Four bits per stage, one per coordinate: stage 1, coordinate 2 uses bit 6. A set
                // bit kills the fragment at zero and above, a clear bit below zero.
                const int bit = (g->tex_kill >> (4 * k + i)) & 1;
                if ((bit && c[i] >= 0.0f) || (!bit && c[i] < 0.0f))
                    return 0;
            }
            break;
        }
    }
    return 1;
}

// Narrows [*lo, *hi] to the columns of row centre py that can be inside the
// triangle, with a column to spare on each side; every column left is still
// tested exactly. 0 when none can be.
int row_span(const raster_setup *t, float py, int *lo, int *hi)
{
    // Flips the signs for one winding, so that inside always means s times the edge value is not
    // negative.
    const float s = t->inv_area2 < 0.0f ? -1.0f : 1.0f;
    double xl = (double)*lo, xh = (double)*hi;
    for (int i = 0; i < 3; ++i) {
        const int a = (i + 1) % 3, b = (i + 2) % 3;
        const float ax = t->x[a], ay = t->y[a], bx = t->x[b], by = t->y[b];
        const float k = (bx - ax) * (py - ay), d = by - ay;
        // A horizontal edge has the same value along the whole row, so its sign either rejects the
        // row or sets no bound.
        if (d == 0.0f) {
            if (s * k < 0.0f)
                return 0;
            continue;
        }
        // Solves the edge for x; the 0.5 turns a pixel centre into a column. With ax 10, k 20 and
        // d 4 the edge is crossed at 15, cross is 14.5, and as a right bound it gives column 15,
        // one past the last column that can be inside.
        const double cross = (double)ax + (double)k / (double)d - 0.5; // column where the edge crosses
        // Overflowing input can make this NaN; the edge then sets no bound and the exact test
        // decides.
        if (!(cross == cross))
            continue;
        if (s * d > 0.0f)
            xh = fmin(xh, floor(cross) + 1.0);
        else
            xl = fmax(xl, ceil(cross) - 1.0);
    }
    // The bounds only ever move inward from *lo and *hi, so once this check passes both fit an int
    // again.
    if (xl > xh)
        return 0;
    *lo = (int)xl;
    *hi = (int)xh;
    return 1;
}

} // namespace

// Draws rows first_row, first_row + step and so on up to row1 of one triangle, adding to the
// caller's counters. Tests run in the order depth, texture kill, alpha, and only a fragment that
// passes them updates depth and colour. Pixels go through s_surf, which must already describe the
// target.
void xf_rows(const raster_setup *t, int first_row, int step, raster_counters *c)
{
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    const int writable = mask_bits(g->color_mask) != 0;
    const int alpha_test = g->alpha_test_enable != 0;
    const int depth_test = g->depth_test_enable != 0, depth_write = g->depth_mask != 0;
    const int pass_count = g->pass_count_enable != 0;
    const uint32_t depth_func = g->depth_func;
    float *zb = t->zbuf;
    int col0 = t->col0, col1 = t->col1, row1 = t->row1;
    if (col0 < 0)
        col0 = 0;
    // Moves up by whole steps, so the rows stay those of the same share: -5 with step 4 adds 8 and
    // starts at 3.
    if (first_row < 0)
        first_row += ((-first_row + step - 1) / step) * step;
    if (zb) {
        // Depth stays inside its buffer whatever the set-up says.
        col1 = col1 > (int)RASTER_ZBUF_W - 1 ? (int)RASTER_ZBUF_W - 1 : col1;
        row1 = row1 > (int)RASTER_ZBUF_H - 1 ? (int)RASTER_ZBUF_H - 1 : row1;
    }
    const nv2a_tex_stage *st0 = &g->tex[0];
    for (int y = first_row; y <= row1; y += step) {
        const float py = (float)y + 0.5f;
        int lo = col0, hi = col1;
        if (!row_span(t, py, &lo, &hi))
            continue;
        for (int x = lo; x <= hi; ++x) {
            float e[3];
            if (!inside(t->x, t->y, (float)x + 0.5f, py, e))
                continue;
            const float b[3] = {e[0] * t->inv_area2, e[1] * t->inv_area2, e[2] * t->inv_area2};
            // Relative to the first corner: a triangle of one depth has exactly that depth.
            const float z = t->z[0] + b[1] * (t->z[1] - t->z[0]) + b[2] * (t->z[2] - t->z[0]);
            float *zp = zb ? zb + (size_t)y * RASTER_ZBUF_W + x : nullptr;
            if (zp) {
                if (depth_test && !compare_pass(depth_func, z, *zp)) {
                    ++c->depth_failed;
                    continue;
                }
            } else if (!writable && !alpha_test) {
                if (pass_count)
                    ++c->passed;
                continue;
            }
            uint32_t colour = 0;
            // A depth-only draw skips the colour work altogether.
            if (writable || alpha_test) {
                nv2a_vec4 d;
                d.x = b[0] * t->diffuse[0].x + b[1] * t->diffuse[1].x + b[2] * t->diffuse[2].x;
                d.y = b[0] * t->diffuse[0].y + b[1] * t->diffuse[1].y + b[2] * t->diffuse[2].y;
                d.z = b[0] * t->diffuse[0].z + b[1] * t->diffuse[1].z + b[2] * t->diffuse[2].z;
                d.w = b[0] * t->diffuse[0].w + b[1] * t->diffuse[1].w + b[2] * t->diffuse[2].w;
                const float winv = b[0] * t->rhw[0] + b[1] * t->rhw[1] + b[2] * t->rhw[2];
                if (t->combiners) {
                    nv2a_vec4 sp, fog, tex[4], out;
                    sp.x = b[0] * t->specular[0].x + b[1] * t->specular[1].x + b[2] * t->specular[2].x;
                    sp.y = b[0] * t->specular[0].y + b[1] * t->specular[1].y + b[2] * t->specular[2].y;
                    sp.z = b[0] * t->specular[0].z + b[1] * t->specular[1].z + b[2] * t->specular[2].z;
                    sp.w = b[0] * t->specular[0].w + b[1] * t->specular[1].w + b[2] * t->specular[2].w;
                    // The fog colour is the same over the triangle; only the factor in w is
                    // interpolated.
                    fog = {t->fog_color[0], t->fog_color[1], t->fog_color[2],
                           b[0] * t->fog[0] + b[1] * t->fog[1] + b[2] * t->fog[2]};
                    // This and the alpha tests leave the loop before the depth write below, so a
                    // discarded fragment does not hide what is drawn behind it later.
                    if (!combiner_texels(t, b, winv, tex))
                        continue;
                    nv2a_rc_eval(&g->combiners, &d, &sp, &fog, tex, &out);
                    if (alpha_test && !alpha_test_pass(out.w))
                        continue;
                    colour = pack_vec(out);
                } else {
                    // Without combiners the result is the diffuse colour, multiplied by the stage
                    // 0 texel when the sample succeeds.
                    colour = pack_vec(d);
                    if (t->textured) {
                        const float s = (b[0] * t->st0[0][0] + b[1] * t->st0[1][0] + b[2] * t->st0[2][0]) / winv;
                        const float tt = (b[0] * t->st0[0][1] + b[1] * t->st0[1][1] + b[2] * t->st0[2][1]) / winv;
                        uint32_t texel;
                        // Floor rather than a plain cast, which would pull -0.5 to texel 0 instead
                        // of -1. A NaN becomes 0 before box_int.
                        if (sample_tex(st0, 0, box_int(s == s ? floorf(s) : 0.0f), box_int(tt == tt ? floorf(tt) : 0.0f),
                                       &texel)) {
                            float tc[4];
                            unpack_rgba(texel, tc);
                            const float m[4] = {tc[0] * d.x, tc[1] * d.y, tc[2] * d.z, tc[3] * d.w};
                            colour = pack_rgba(m);
                        }
                    }
                    if (alpha_test && !alpha_test_pass((float)(colour >> 24) / 255.0f))
                        continue;
                }
            }
            if (zp && depth_write)
                *zp = z;
            if (pass_count)
                ++c->passed;
            if (writable) {
                // Counts fragments sent to put_pixel, which may still drop them at the clip.
                ++c->drawn;
                put_pixel(t->bpp, x, y, colour);
            }
        }
    }
}

// ---- Worker pool --------------------------------------------------------------------------------------

namespace {

// Share k draws the rows whose number is k modulo n, in each triangle of the list. A given screen
// row thus belongs to one thread for the whole batch: triangles overlap there in list order, and
// the depth and colour of a row need no lock.
void rows_share(const raster_setup *list, uint32_t count, uint32_t k, uint32_t n, raster_counters *c)
{
    for (uint32_t i = 0; i < count; ++i) {
        const raster_setup *t = &list[i];
        // The first row of the box whose index is k modulo n.
        const int r0 = t->row0;
        // The second modulo handles negative rows, where % gives a negative result. For row0 10, n
        // 4 and k 1, rem is 2 and first is 10 + 3 = 13, which is 1 modulo 4.
        const int rem = ((r0 % (int)n) + (int)n) % (int)n;
        const int first = r0 + (((int)k - rem) + (int)n) % (int)n;
        xf_rows(t, first, (int)n, c);
    }
    // The tally belongs to the thread, so it has to be flushed here, before a worker reports its
    // share as finished.
    tally_flush();
}

// Does nothing once the pool exists. If an event or a thread cannot be created, the pool runs with
// the workers started so far, at worst with the caller alone.
void pool_start(void)
{
    if (s_pool.threads)
        return;
    const char *v = getenv("RECOMP_RASTER_THREADS");
    int n;
    // The variable wins over the processor count, and text that is not a number counts as 0 and
    // ends as 1 thread. Without it, 8 processors give 4 threads, 4 give 2, and 1 gives 1.
    if (v) {
        n = atoi(v);
    } else {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        n = (int)cpus - 4;
        if (n < 2 && cpus >= 2)
            n = 2; // a worker beside the caller even on a small machine
    }
    n = n < 1 ? 1 : n > (int)RASTER_THREADS_MAX ? (int)RASTER_THREADS_MAX : n;
    s_pool.quit.store(0);
    s_pool.done = plat_event_create(0, 0);
    uint32_t started = 0;
    for (int k = 0; s_pool.done && k < n - 1; ++k) {
        s_worker_index[k] = (uint32_t)k;
        s_pool.wake[k] = plat_event_create(0, 0);
        if (!s_pool.wake[k])
            break;
        char name[16];
        snprintf(name, sizeof name, "nv2a raster %d", k);
        if (!plat_thread_create(&s_pool.thread[k], name, 0, 0, raster_worker, &s_worker_index[k])) {
            plat_handle_close(s_pool.wake[k]);
            s_pool.wake[k] = 0;
            break;
        }
        ++started;
    }
    // Counts the caller too. Workers read it as the row step, but only after a wake, which is sent
    // once this is set.
    s_pool.threads = started + 1;
}

} // namespace

// Sleeps until woken, draws its share, stores its counters, then reports. The order matters: the
// caller reads the counters as soon as done is set.
int raster_worker(void *arg)
{
    const uint32_t k = *(const uint32_t *)arg;
    for (;;) {
        plat_wait_one(s_pool.wake[k], PLAT_INFINITE, 0);
        if (s_pool.quit.load(std::memory_order_acquire))
            return 0;
        raster_counters c = {0, 0, 0};
        rows_share(s_pool.list, s_pool.count, k, s_pool.threads, &c);
        s_pool.counters[k] = c;
        // fetch_sub returns the value before the subtraction, so 1 marks the last worker to
        // finish.
        if (s_pool.pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            plat_event_set(s_pool.done);
    }
}

uint32_t raster_thread_count(void)
{
    pool_start();
    return s_pool.threads;
}

// quit is set before the wakes, so a woken worker leaves instead of drawing the old list. Each
// thread is joined before its event is closed. With threads back at 0, the next pool_start builds
// a new pool. It must not run while a batch is in flight.
void raster_pool_shutdown(void)
{
    if (!s_pool.threads)
        return;
    s_pool.quit.store(1, std::memory_order_release);
    for (uint32_t k = 0; k + 1 < s_pool.threads; ++k) {
        plat_event_set(s_pool.wake[k]);
        plat_thread_join(s_pool.thread[k], nullptr);
        plat_handle_close(s_pool.wake[k]);
        s_pool.wake[k] = 0;
    }
    if (s_pool.done)
        plat_handle_close(s_pool.done);
    s_pool.done = 0;
    s_pool.threads = 0;
}

// Draws the list and returns only when each share is done, so the caller may reuse the set-ups
// afterwards. Counters are added to *c, not assigned.
void xf_rows_parallel(const raster_setup *setups, uint32_t count, uint64_t pixel_area, raster_counters *c)
{
    pool_start();
    const uint32_t n = s_pool.threads;
    if (n < 2 || pixel_area < PARALLEL_MIN_PIXELS) {
        for (uint32_t i = 0; i < count; ++i)
            xf_rows(&setups[i], setups[i].row0, 1, c);
        tally_flush();
        return;
    }
    s_pool.list = setups;
    s_pool.count = count;
    // Must be set before the first wake: a quick worker would otherwise count down from an old
    // value, and done could be set too early or not at all.
    s_pool.pending.store((int32_t)(n - 1), std::memory_order_release);
    for (uint32_t k = 0; k + 1 < n; ++k)
        plat_event_set(s_pool.wake[k]);
    raster_counters mine = {0, 0, 0};
    rows_share(setups, count, n - 1, n, &mine);
    plat_wait_one(s_pool.done, PLAT_INFINITE, 0);
    c->depth_failed += mine.depth_failed;
    c->passed += mine.passed;
    c->drawn += mine.drawn;
    for (uint32_t k = 0; k + 1 < n; ++k) {
        c->depth_failed += s_pool.counters[k].depth_failed;
        c->passed += s_pool.counters[k].passed;
        c->drawn += s_pool.counters[k].drawn;
    }
}

// ---- Triangle queue ---------------------------------------------------------------------------------------

void xf_queue_flush(void)
{
    if (!s_xfq_n)
        return;
    raster_counters c = {0, 0, 0};
    xf_rows_parallel(s_xfq, s_xfq_n, s_xfq_px, &c);
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    g->report_counter += c.passed;
    s_depth_failed += c.depth_failed;
    s_passed += c.passed;
    s_drawn += c.drawn;
    s_xfq_n = 0;
    s_xfq_px = 0;
}

// Copies the triangle, so the caller's set-up can be reused at once. pixel_area only feeds the
// choice between caller and pool. Without a queue the triangle is drawn here, with the same
// counter updates as a flush.
void xf_queue_add(const raster_setup *t, uint32_t pixel_area)
{
    if (!s_xfq && !s_xfq_failed) {
        s_xfq = (raster_setup *)malloc(sizeof(raster_setup) * RASTER_QUEUE_MAX);
        s_xfq_failed = s_xfq == nullptr;
    }
    s_triangles_drawn.fetch_add(1, std::memory_order_relaxed);
    if (!s_xfq) {
        raster_counters c = {0, 0, 0};
        xf_rows(t, t->row0, 1, &c);
        tally_flush();
        nv2a_pb_exec_state()->report_counter += c.passed;
        s_depth_failed += c.depth_failed;
        s_passed += c.passed;
        s_drawn += c.drawn;
        return;
    }
    // Flushing before the store keeps the index inside the array.
    if (s_xfq_n >= RASTER_QUEUE_MAX)
        xf_queue_flush();
    s_xfq[s_xfq_n++] = *t;
    s_xfq_px += pixel_area;
}

uint32_t xf_queue_count(void) { return s_xfq_n; }

// ---- Statistics and the dump --------------------------------------------------------------------------

void raster_stats_get(raster_stats *out)
{
    out->pixels_written = s_pixels_written.load(std::memory_order_relaxed);
    out->brightest = s_brightest.load(std::memory_order_relaxed);
    out->triangles_drawn = s_triangles_drawn.load(std::memory_order_relaxed);
    out->triangles_off_surface = s_triangles_off.load(std::memory_order_relaxed);
    out->depth_failed = s_depth_failed;
    out->passed = s_passed;
    out->drawn = s_drawn;
    out->surfaces_refused = s_surfaces_refused.load(std::memory_order_relaxed);
}

void raster_stats_reset(void)
{
    s_pixels_written.store(0);
    s_brightest.store(0);
    s_triangles_drawn.store(0);
    s_triangles_off.store(0);
    s_surfaces_refused.store(0);
    s_depth_failed = s_passed = s_drawn = 0;
    // The dump switches are read again at their next use, and dump numbers restart at 0.
    s_switches_read = 0;
    s_fb_dump_number = 0;
    s_fb_dump_flips_said = 0;
}

void raster_note_off_surface(void) { s_triangles_off.fetch_add(1, std::memory_order_relaxed); }

// Writes the latched draw surface, or the current one when no colour offset is latched, as a
// numbered BMP. The size is that of the clip. Queued triangles are not flushed here, so they would
// be absent from the picture.
void dump_surface_bmp(void)
{
    read_switches();
    if (!s_fb_dump)
        return;
    const nv2a_gpu_state *g = nv2a_pb_exec_state();
    uint32_t offset, pitch, cx, cy, cw, ch, bpp;
    if (g->draw_latch.color_offset) {
        offset = g->draw_latch.color_offset, pitch = g->draw_latch.pitch, bpp = g->draw_latch.bytes_per_pixel;
        cx = g->draw_latch.clip_x, cy = g->draw_latch.clip_y, cw = g->draw_latch.clip_w, ch = g->draw_latch.clip_h;
    } else {
        nv2a_surface_desc sd;
        current_surface(&sd);
        offset = g->color_offset, pitch = sd.pitch, bpp = sd.bytes_per_pixel;
        cx = g->clip_x, cy = g->clip_y, cw = g->clip_w, ch = g->clip_h;
    }
    if ((bpp != 2 && bpp != 4) || !offset || !cw || !ch)
        return;
    const uint32_t addr = nv2a_resolve_addr(offset);
    // Runs from the surface address to the end of the last clipped row; cw and ch are known to be
    // nonzero here.
    const uint64_t extent = ((uint64_t)cy + ch - 1) * pitch + ((uint64_t)cx + cw) * bpp;
    if (!nv2a_guest_span_ok(addr, extent)) {
        fprintf(stderr, "[GPU] framebuffer dump skipped: surface 0x%08X (%ux%u, pitch %u) lies outside guest memory\n",
                addr, cw, ch, pitch);
        return;
    }
    std::vector<uint32_t> rgb((size_t)cw * ch);
    const uint8_t *base = g_xbox_mem_offset + addr;
    for (uint32_t y = 0; y < ch; ++y) {
        const uint8_t *row = base + (size_t)(cy + y) * pitch + (size_t)cx * bpp;
        for (uint32_t x = 0; x < cw; ++x) {
            uint32_t v;
            if (bpp == 4) {
                // The bytes lie in memory as blue, green, red; the fourth is left out.
                v = (uint32_t)row[4 * x + 2] << 16 | (uint32_t)row[4 * x + 1] << 8 | row[4 * x];
            } else {
                const uint32_t p = (uint32_t)row[2 * x] | (uint32_t)row[2 * x + 1] << 8;
                // Shifts each channel up and leaves its low bits zero, so white 0xFFFF becomes
                // 0xF8FCF8.
                v = (p >> 11 & 0x1F) << 19 | (p >> 5 & 0x3F) << 10 | (p & 0x1F) << 3;
            }
            rgb[(size_t)y * cw + x] = v;
        }
    }
    char path[1024];
    // The number advances even if the write fails. Only the first dump is announced, when the
    // counter has just become 1.
    snprintf(path, sizeof path, "%s%05d.bmp", s_fb_dump, s_fb_dump_number++);
    if (nv2a_write_bmp(path, cw, ch, rgb.data()) && s_fb_dump_number == 1)
        fprintf(stderr, "  [GPU] framebuffer dump: %s (%ux%u from 0x%08X %ubpp)\n", path, cw, ch, addr, bpp);
}

int dump_flips_on(void)
{
    read_switches();
    return s_fb_dump_flips != nullptr;
}

void dump_surface_at_flip(void)
{
    read_switches();
    if (!s_fb_dump_flips)
        return;
    // Any value but "1" is a path tested at each flip, so creating or removing that file switches
    // the dumps while the program runs.
    if (strcmp(s_fb_dump_flips, "1") != 0 && access(s_fb_dump_flips, F_OK) != 0)
        return;
    if (!s_fb_dump) {
        if (!s_fb_dump_flips_said) {
            s_fb_dump_flips_said = 1;
            fprintf(stderr, "[GPU] RECOMP_FB_DUMP_FLIPS is set but RECOMP_FB_DUMP, the file-name prefix of the dumps, "
                            "is not: no frame is dumped\n");
        }
        return;
    }
    dump_surface_bmp();
}
