/*
 * Turns guest textures into 32-bit ARGB texels, either one at a time for sampling or a whole first
 * level at once. rc_texel scales and filters coordinates and calls sample_tex, which wraps them,
 * locates the block, swizzled index or row, and ends in block_texel or decode_texel.
 * nv2a_backend_decode_texture checks the level's extent once, then runs loops without per-texel
 * checks, and falls back to the per-texel route for cases those loops do not take. Both routes
 * must give equal texels, so a change to a format belongs in decode_texel and texel_of alike.
 * Decoded blocks are shared between threads, while the inventory and dump counters are plain
 * variables.
 */
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_texture.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_combiner.h"

namespace {

// BLOCK_CACHE_ENTRIES must stay a power of two, because block_texel masks its hash with the count
// minus 1.
enum : uint32_t {
    BLOCK_CACHE_ENTRIES = 4096,
    TEX_INVENTORY_MAX = 64,
    TEX_EVERY_DUMPS_MAX = 40,
    TEX_DUMP_SIDE_MAX = 4096,
    TEX_REFUSED_LOG_MAX = 16,
};

// ---- Guest memory ----------------------------------------------------------------------------

inline uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Copies bytes in host order, so the format decoders rely on a little-endian host. The memcpy also
// allows addresses that are not a multiple of 4.
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Channel of n bits widened to 8: value x 255 / (2^n - 1), rounded down.
inline uint32_t widen5(uint32_t v) { return v * 255u / 31u; }
inline uint32_t widen6(uint32_t v) { return v * 255u / 63u; }

// The channels are joined without masking, so each must already be within 0 to 255; a larger value
// would spill into its neighbour.
inline uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

inline uint32_t clamp255(int v) { return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v; }

// Fixed-point conversion with 8 fraction bits: adding 128 before the shift rounds to nearest. The
// constant 4768 is 298 x 16, which makes luma 16 black. With u = v = 128, y = 235 gives c = 65262
// and (65262 + 128) >> 8 = 255. Values outside that luma range or strong chroma can leave 0 to
// 255, hence the clamps.
uint32_t yuv_to_argb(uint32_t y, uint32_t u, uint32_t v)
{
    const int c = 298 * (int)y - 4768, d = (int)u - 128, e = (int)v - 128;
    return argb(0xFF, clamp255((c + 409 * e + 128) >> 8), clamp255((c - 100 * d - 208 * e + 128) >> 8),
                clamp255((c + 516 * d + 128) >> 8));
}

// ---- Block cache -----------------------------------------------------------------------------

// An entry is used only while its flag is taken; a sampler that finds it taken
// decodes the block itself, so no thread waits and every lookup returns the
// texels of the raw bytes it read.
struct block_entry {
    // Works as a try-lock: 1 while a thread reads or fills the entry, 0 otherwise. All other
    // fields may be touched only by the thread that changed it from 0 to 1.
    std::atomic<uint32_t> busy;
    uint32_t addr;
    uint32_t format; // 0: empty (0 is no block format)
    // Holds 16 bytes for every format; an 8-byte block uses, and compares, only the first 8.
    uint8_t raw[16];
    uint32_t texels[16];
};

block_entry s_blocks[BLOCK_CACHE_ENTRIES];

// The block this thread decoded last: neighbouring pixels mostly sample the
// same block, and this needs no shared cache line. Matched like the cache.
struct block_memo {
    uint32_t addr, format;
    uint8_t raw[16];
    uint32_t texels[16];
};
thread_local block_memo t_block = {0, 0, {0}, {0}};

// Looks in the thread's memo, then in the shared cache, and decodes only when both miss. The raw
// bytes are part of the match, so a texture rewritten at the same address misses by itself and
// needs no invalidation call. Here bytes is the block size, 8 or 16, and which is the texel number
// 0 to 15, row by row.
int block_texel(uint32_t addr, uint32_t format, const uint8_t *raw, uint32_t bytes, uint32_t which, uint32_t *out)
{
    block_memo &m = t_block;
    if (m.format == format && m.addr == addr && memcmp(m.raw, raw, bytes) == 0) {
        *out = m.texels[which];
        return 1;
    }
    // The memo takes its new key before its texels are known. Each branch below must therefore
    // fill m.texels, or the next lookup would match the key and return texels of the previous
    // block.
    m.addr = addr;
    m.format = format;
    memcpy(m.raw, raw, bytes);
    // Dividing by the block size gives neighbouring blocks neighbouring slots, and the upper
    // address bits are mixed in to spread distant textures. Two blocks that share a slot simply
    // replace each other.
    block_entry &e = s_blocks[((addr / bytes) ^ (addr >> 16)) & (BLOCK_CACHE_ENTRIES - 1)];
    // The exchange returns the old flag, so 0 means this thread now owns the entry. Its acquire
    // order pairs with the release store below, which makes the previous owner's writes visible
    // before they are compared.
    if (e.busy.exchange(1, std::memory_order_acquire) == 0) {
        if (e.format == format && e.addr == addr && memcmp(e.raw, raw, bytes) == 0) {
            memcpy(m.texels, e.texels, sizeof m.texels);
        } else {
            tex_decode_block(raw, format, e.texels);
            memcpy(e.raw, raw, bytes);
            e.addr = addr;
            e.format = format;
            memcpy(m.texels, e.texels, sizeof m.texels);
        }
        e.busy.store(0, std::memory_order_release);
    } else {
        // Another thread holds the entry, so the block is decoded into the memo alone and the
        // cache stays as it is.
        tex_decode_block(raw, format, m.texels);
    }
    *out = m.texels[which];
    return 1;
}

// ---- Swizzle masks of the last size each thread asked for ----------------------------------------

struct mask_memo {
    uint32_t w, h, mx, my;
};
// One size is kept per thread because consecutive samples tend to come from the same texture; a
// thread alternating between two sizes recomputes the masks on every change.
thread_local mask_memo t_masks = {0, 0, 0, 0};

inline void masks_for(uint32_t w, uint32_t h, uint32_t *mx, uint32_t *my)
{
    if (t_masks.w != w || t_masks.h != h) {
        uint32_t x, y;
        nv2a_swizzle_masks(w, h, &x, &y);
        t_masks = {w, h, x, y};
    }
    *mx = t_masks.mx;
    *my = t_masks.my;
}

// ---- Switches and the inventory ----------------------------------------------------------------

int s_switches_read;
const char *s_dump_prefix;
int s_dump_every;

// Reads the environment once, until nv2a_texture_reset clears the flag. The prefix is kept as a
// pointer into the environment, not as a copy. A missing or non-numeric RECOMP_TEX_DUMP_EVERY
// gives 0, which turns the periodic dumps off.
void read_switches(void)
{
    if (s_switches_read)
        return;
    s_dump_prefix = getenv("RECOMP_TEX_DUMP");
    const char *every = getenv("RECOMP_TEX_DUMP_EVERY");
    s_dump_every = every ? atoi(every) : 0;
    s_switches_read = 1;
}

// One inventory row. Address and format are its key; width and height are those seen at the first
// use and are not updated later.
struct tex_use {
    uint32_t addr, format, width, height, batches;
};
tex_use s_uses[TEX_INVENTORY_MAX];
uint32_t s_use_count;
uint32_t s_matching_uses;
uint32_t s_every_dumps;
std::atomic<uint32_t> s_refused_logged;

// Largest texel index + 1 of a w x h swizzled image (monotonic scatter: the
// last column and row give the largest index).
uint64_t swizzled_texels(uint32_t w, uint32_t h)
{
    uint32_t mx, my;
    nv2a_swizzle_masks(w, h, &mx, &my);
    return (uint64_t)(nv2a_swizzle_scatter(w - 1, mx) | nv2a_swizzle_scatter(h - 1, my)) + 1;
}

// Bytes of the stage's first level as its format lays it out; 0 when the
// format has no known size.
uint64_t first_level_bytes(const nv2a_tex_stage *st)
{
    const uint32_t w = st->width, h = st->height;
    if (!w || !h)
        return 0;
    // Partial blocks count as whole ones, and tex_texel_bytes gives bytes per block here: a 5x5
    // texture in format 0x0C needs 2 x 2 x 8 = 32 bytes.
    if (tex_block_format(st->format))
        return (uint64_t)((w + 3) / 4) * ((h + 3) / 4) * tex_texel_bytes(st->format);
    if (nv2a_tex_size_from_format(st->format)) {
        const uint32_t bpt = tex_texel_bytes(linear_twin(st->format));
        return bpt ? swizzled_texels(w, h) * bpt : 0;
    }
    const uint32_t bpt = tex_texel_bytes(st->format);
    if (!bpt)
        return 0;
    // An odd width still needs its last full pair: 5 texels take 3 pairs, or 12 bytes.
    if (st->format == 0x24 || st->format == 0x25) // texel pairs of 4 bytes
        return (uint64_t)(h - 1) * st->pitch + (uint64_t)((w + 1) / 2) * 4;
    // The last row counts only its texels and not the padding up to the pitch, so a texture that
    // ends right at the end of memory is accepted. With w = 3, h = 2, 4 bytes per texel and a
    // pitch of 16 this gives 16 + 12 = 28.
    return (uint64_t)(h - 1) * st->pitch + (uint64_t)w * bpt;
}

} // namespace

// ---- Guest memory ------------------------------------------------------------------------------

int nv2a_guest_span_ok(uint32_t va, uint64_t length)
{
    // Without mapped memory nothing is valid, and addresses below 0x1000 are refused so that null
    // or near-null pointers fail.
    if (!g_xbox_mem_offset || va < 0x1000u)
        return 0;
    // The sum is made in 64 bits; in 32 bits a span near the top of the address space would wrap
    // round and look small.
    const uint64_t end = (uint64_t)va + length;
    const uint64_t ram = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    // A span must fit entirely below the end of RAM or entirely inside the contiguous window; one
    // that begins in a valid range and runs past its end is refused.
    return end <= ram || (va >= XBOX_CONTIG_VA && end <= (uint64_t)XBOX_CONTIG_VA + XBOX_CONTIG_SIZE);
}

uint32_t nv2a_rgb565_to_argb(uint32_t c)
{
    return argb(0xFF, widen5(c >> 11 & 0x1F), widen6(c >> 5 & 0x3F), widen5(c & 0x1F));
}

// ---- Formats -----------------------------------------------------------------------------------

uint32_t wrap_coord(int c, uint32_t size, uint32_t mode)
{
    // Guards the remainders below against division by zero, so an empty texture yields coordinate
    // 0.
    if (size == 0)
        return 0;
    // Signed 64-bit arithmetic keeps negative coordinates negative in the remainder, and keeps 2 x
    // n from overflowing.
    const int64_t n = size;
    // Repeat. The remainder of a negative number is negative in C++, so n is added and the
    // remainder taken again: c = -1 with size 4 gives 3.
    if (mode == 1)
        return (uint32_t)(((c % n) + n) % n);
    // Mirror, with a period of twice the size whose second half runs backwards. With size 4, c = 4
    // stays 4 and becomes 8 - 4 - 1 = 3, while c = -1 becomes 7 and then 0.
    if (mode == 2) {
        const int64_t r = ((c % (2 * n)) + 2 * n) % (2 * n);
        return (uint32_t)(r < n ? r : 2 * n - r - 1);
    }
    // Every other mode clamps to the edge texels.
    return c < 0 ? 0u : (uint32_t)c >= size ? size - 1 : (uint32_t)c;
}

// Maps a swizzled format to the linear one with the same texel encoding, so that the decoders need
// one case for both. Formats without a case here, such as 0x0B, come back unchanged and must be
// known to the decoders under their own number.
uint32_t linear_twin(uint32_t format)
{
    switch (format) {
    case 0x00: return 0x13;
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x04: return 0x1D;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    case 0x19: return 0x1F;
    default: return format;
    }
}

int tex_block_format(uint32_t format) { return format == 0x0C || format == 0x0E || format == 0x0F; }

// For the block formats the result is bytes per 4x4 block, not per texel. Zero means the format is
// unknown, and callers use it to refuse the texture.
uint32_t tex_texel_bytes(uint32_t format)
{
    switch (format) {
    case 0x0C: return 8;
    case 0x0E:
    case 0x0F: return 16;
    case 0x0B:
    case 0x13:
    case 0x1F: return 1;
    case 0x10:
    case 0x11:
    case 0x1C:
    case 0x1D:
    case 0x24:
    case 0x25: return 2;
    case 0x12:
    case 0x1E:
    case 0x3F:
    case 0x40:
    case 0x41: return 4;
    default: return 0;
    }
}

// Decodes one texel after checking the memory it reads. The caller resolves the layout: index is a
// swizzled index from the texture's base, or a column when texel_base is the start of a linear
// row. A return of 0 leaves *out unwritten.
int decode_texel(const uint8_t *guest_base, uint32_t texel_base, uint32_t index, uint32_t format,
                 uint32_t palette_addr, uint32_t *out)
{
    const uint32_t bpt = tex_texel_bytes(format);
    if (!bpt || !guest_base || tex_block_format(format))
        return 0;
    uint64_t at = (uint64_t)texel_base + (uint64_t)index * bpt;
    uint32_t span = bpt;
    // Two texels share 4 bytes, so the address is that of the pair and all 4 bytes are checked.
    // Index 5 in format 0x24 reads the pair at byte 8, with its luma in p[2] and the chroma in
    // p[1] and p[3].
    if (format == 0x24 || format == 0x25) {
        at = (uint64_t)texel_base + (uint64_t)(index / 2) * 4;
        span = 4;
    }
    if (at > 0xFFFFFFFFull || !nv2a_guest_span_ok((uint32_t)at, span))
        return 0;
    const uint8_t *p = guest_base + at;
    switch (format) {
    case 0x0B: {
        if (!palette_addr)
            return 0;
        // The texel byte selects one of 256 four-byte palette entries. Only the entry in use is
        // checked, so a palette that is partly outside memory still serves the indices that fall
        // inside.
        const uint64_t entry = (uint64_t)palette_addr + 4u * p[0];
        if (entry > 0xFFFFFFFFull || !nv2a_guest_span_ok((uint32_t)entry, 4))
            return 0;
        *out = rd32(guest_base + entry);
        return 1;
    }
    case 0x10: {
        const uint32_t c = rd16(p);
        *out = argb(c & 0x8000 ? 0xFF : 0, widen5(c >> 10 & 0x1F), widen5(c >> 5 & 0x1F), widen5(c & 0x1F));
        return 1;
    }
    case 0x11: *out = nv2a_rgb565_to_argb(rd16(p)); return 1;
    case 0x12: *out = rd32(p); return 1;
    case 0x13: *out = argb(0xFF, p[0], p[0], p[0]); return 1;
    case 0x1C: {
        const uint32_t c = rd16(p);
        *out = argb(0xFF, widen5(c >> 10 & 0x1F), widen5(c >> 5 & 0x1F), widen5(c & 0x1F));
        return 1;
    }
    case 0x1D: {
        // Multiplying by 17 repeats the four bits in both halves of the byte: 0xF becomes 255 and
        // 0x8 becomes 136.
        const uint32_t c = rd16(p);
        *out = argb((c >> 12 & 0xF) * 17, (c >> 8 & 0xF) * 17, (c >> 4 & 0xF) * 17, (c & 0xF) * 17);
        return 1;
    }
    case 0x1E: *out = rd32(p) | 0xFF000000u; return 1;
    case 0x1F: *out = argb(p[0], 0xFF, 0xFF, 0xFF); return 1;
    case 0x24: *out = yuv_to_argb(p[(index & 1) * 2], p[1], p[3]); return 1;
    case 0x25: *out = yuv_to_argb(p[(index & 1) * 2 + 1], p[0], p[2]); return 1;
    // These three 32-bit formats differ only in byte order. In memory 0x3F is R, G, B, A; 0x40 is
    // A, R, G, B; and 0x41 is A, B, G, R.
    case 0x3F: *out = argb(p[3], p[0], p[1], p[2]); return 1;
    case 0x40: *out = argb(p[0], p[1], p[2], p[3]); return 1;
    case 0x41: *out = argb(p[0], p[3], p[2], p[1]); return 1;
    default: return 0;
    }
}

namespace {

// Channels of 5 and 6 bits widened to 8, as widen5 and widen6 give them.
struct widen_tables {
    uint8_t w5[32], w6[64];
};

// Built at compile time with the same rounding as widen5 and widen6, which keeps block colours
// equal to those of the 16-bit formats.
constexpr widen_tables make_widen_tables()
{
    widen_tables t{};
    for (uint32_t v = 0; v < 32; ++v)
        t.w5[v] = (uint8_t)(v * 255u / 31u);
    for (uint32_t v = 0; v < 64; ++v)
        t.w6[v] = (uint8_t)(v * 255u / 63u);
    return t;
}

constexpr widen_tables k_widen = make_widen_tables();

// One 4x4 block of a block format (0x0C, 0x0E or 0x0F): the four colours
// once, then each texel's colour index and alpha. Texel i goes to
// out[(i / 4) * stride + i % 4].
template <uint32_t F> void decode_block(const uint8_t *raw, uint32_t *out, size_t stride)
{
    // The 16-byte formats put 8 bytes of alpha before the colour half; format 0x0C has the colour
    // half only.
    constexpr bool wide = F != 0x0C;
    const uint8_t *colour = raw + (wide ? 8 : 0);
    const uint32_t c0 = rd16(colour), c1 = rd16(colour + 2);
    uint32_t r[4], g[4], b[4];
    r[0] = k_widen.w5[c0 >> 11 & 0x1F], g[0] = k_widen.w6[c0 >> 5 & 0x3F], b[0] = k_widen.w5[c0 & 0x1F];
    r[1] = k_widen.w5[c1 >> 11 & 0x1F], g[1] = k_widen.w6[c1 >> 5 & 0x3F], b[1] = k_widen.w5[c1 & 0x1F];
    // In format 0x0C the order of the two endpoints, compared as raw 16-bit values, selects the
    // mode: c0 > c1 gives four colours, otherwise three plus a transparent one. The wide formats
    // carry their own alpha and always use four.
    const bool four = wide || c0 > c1;
    if (four) {
        // Colours 2 and 3 lie one third and two thirds of the way from colour 0 to colour 1,
        // rounded down: endpoints 255 and 0 give 170 and 85.
        r[2] = (2 * r[0] + r[1]) / 3, g[2] = (2 * g[0] + g[1]) / 3, b[2] = (2 * b[0] + b[1]) / 3;
        r[3] = (r[0] + 2 * r[1]) / 3, g[3] = (g[0] + 2 * g[1]) / 3, b[3] = (b[0] + 2 * b[1]) / 3;
    } else {
        r[2] = (r[0] + r[1]) / 2, g[2] = (g[0] + g[1]) / 2, b[2] = (b[0] + b[1]) / 2;
        r[3] = g[3] = b[3] = 0;
    }
    // Alpha is left at zero so that each format can OR in its own.
    uint32_t rgb[4];
    for (uint32_t k = 0; k < 4; ++k)
        rgb[k] = argb(0, r[k], g[k], b[k]);
    // Two bits per texel, with texel 0 in the lowest bits.
    const uint32_t indices = rd32(colour + 4);
    if constexpr (F == 0x0C) {
        // Index 3 of a three-colour block is transparent black.
        const uint32_t opaque[4] = {rgb[0] | 0xFF000000u, rgb[1] | 0xFF000000u, rgb[2] | 0xFF000000u,
                                    four ? rgb[3] | 0xFF000000u : 0u};
        for (uint32_t i = 0; i < 16; ++i)
            out[(i / 4) * stride + i % 4] = opaque[indices >> (2 * i) & 3];
    } else if constexpr (F == 0x0E) {
        // Four bits of alpha per texel, lowest bits first, widened by 17.
        const uint64_t alphas = (uint64_t)rd32(raw) | (uint64_t)rd32(raw + 4) << 32;
        for (uint32_t i = 0; i < 16; ++i)
            out[(i / 4) * stride + i % 4] = (uint32_t)(alphas >> (4 * i) & 0xF) * 17 << 24 | rgb[indices >> (2 * i) & 3];
    } else {
        static_assert(F == 0x0F);
        uint32_t alpha[8];
        const uint32_t a0 = raw[0], a1 = raw[1];
        alpha[0] = a0, alpha[1] = a1;
        // The order of the alpha endpoints selects the mode here too. If a0 > a1 there are six
        // steps between them: 255 and 0 give alpha[2] = 6 x 255 / 7 = 218. Otherwise there are
        // four steps, 0 and 255 giving alpha[2] = 51, and the last two entries are fixed at 0 and
        // 255.
        if (a0 > a1) {
            for (uint32_t k = 1; k <= 6; ++k)
                alpha[k + 1] = ((7 - k) * a0 + k * a1) / 7;
        } else {
            for (uint32_t k = 1; k <= 4; ++k)
                alpha[k + 1] = ((5 - k) * a0 + k * a1) / 5;
            alpha[6] = 0, alpha[7] = 255;
        }
        // The 16 three-bit indices fill 48 bits and cross byte boundaries, so the six bytes are
        // joined into one integer before they are split.
        uint64_t alpha_bits = 0;
        for (int i = 0; i < 6; ++i)
            alpha_bits |= (uint64_t)raw[2 + i] << (8 * i);
        for (uint32_t i = 0; i < 16; ++i)
            out[(i / 4) * stride + i % 4] = alpha[alpha_bits >> (3 * i) & 7] << 24 | rgb[indices >> (2 * i) & 3];
    }
}

} // namespace

// Any format other than 0x0C and 0x0E is decoded as 0x0F, so callers must pass block formats only.
// raw must hold 8 bytes for 0x0C and 16 for the others.
void tex_decode_block(const uint8_t *raw, uint32_t format, uint32_t texels[16])
{
    if (format == 0x0C)
        decode_block<0x0C>(raw, texels, 4);
    else if (format == 0x0E)
        decode_block<0x0E>(raw, texels, 4);
    else
        decode_block<0x0F>(raw, texels, 4);
}

// ---- Sampling ----------------------------------------------------------------------------------

int sample_tex(const nv2a_tex_stage *st, uint32_t byte_offset, int x, int y, uint32_t *out)
{
    if (!st || !st->valid)
        return 0;
    const uint32_t w = st->width, h = st->height;
    // The border colour is answered before wrapping and without reading memory. The casts to
    // int64_t keep the comparison signed; against an unsigned width a negative x would become a
    // huge number.
    if (st->border_source && ((x >= (int64_t)w && st->wrap_u == 4) || (y >= (int64_t)h && st->wrap_v == 4))) {
        *out = st->border;
        return 1;
    }
    const uint32_t tx = wrap_coord(x, w, st->wrap_u), ty = wrap_coord(y, h, st->wrap_v);
    const uint64_t base = (uint64_t)st->texel_addr + byte_offset;
    const uint8_t *g = g_xbox_mem_offset;
    if (base > 0xFFFFFFFFull || !g)
        return 0;
    const uint32_t format = st->format;
    if (tex_block_format(format)) {
        const uint32_t bytes = tex_texel_bytes(format);
        // Blocks are stored row by row. In an 8 texel wide 0x0C texture, texel (5, 6) is in block
        // 1 x 2 + 1 = 3, at byte 24, and is texel 2 x 4 + 1 = 9 inside it.
        const uint64_t at = base + ((uint64_t)(ty / 4) * ((w + 3) / 4) + tx / 4) * bytes;
        if (at > 0xFFFFFFFFull || !nv2a_guest_span_ok((uint32_t)at, bytes))
            return 0;
        // The block is copied once, so the bytes compared with the cache, stored in it and decoded
        // are the same even if the guest writes to the texture meanwhile.
        uint8_t raw[16];
        memcpy(raw, g + at, bytes);
        return block_texel((uint32_t)at, format, raw, bytes, (ty & 3) * 4 + (tx & 3), out);
    }
    if (nv2a_tex_size_from_format(format)) {
        uint32_t mx, my;
        masks_for(w, h, &mx, &my);
        // The x and y masks share no bits, so OR combines the two scattered coordinates into one
        // index.
        const uint32_t index = nv2a_swizzle_scatter(tx, mx) | nv2a_swizzle_scatter(ty, my);
        return decode_texel(g, (uint32_t)base, index, linear_twin(format), st->palette_addr, out);
    }
    const uint64_t row = base + (uint64_t)ty * st->pitch;
    if (row > 0xFFFFFFFFull)
        return 0;
    return decode_texel(g, (uint32_t)row, tx, format, st->palette_addr, out);
}

namespace {

// floor() of a sampling coordinate as an int, finite and far from overflow.
inline int coord_floor(float c)
{
    // Only NaN differs from itself. It becomes 0, because converting NaN to int is undefined.
    if (!(c == c))
        return 0;
    // The limit of 2^30 fits an int and leaves room for the x0 + 1 and y0 + 1 of the bilinear
    // filter.
    const float lim = 1073741824.0f;
    c = c < -lim ? -lim : c > lim ? lim : c;
    return (int)floorf(c);
}

// A texel that cannot be read becomes opaque white. Under bilinear filtering this happens per
// corner, so one unreadable corner lightens the result and does not replace it.
inline void texel_or_white(const nv2a_tex_stage *st, uint32_t byte_offset, int x, int y, nv2a_vec4 *out)
{
    uint32_t c;
    if (sample_tex(st, byte_offset, x, y, &c)) {
        nv2a_rc_unpack(c, out);
    } else {
        *out = {1.0f, 1.0f, 1.0f, 1.0f};
    }
}

} // namespace

void rc_texel(const nv2a_tex_stage *st, uint32_t byte_offset, float s, float t, nv2a_vec4 *out)
{
    if (!st) {
        *out = {1.0f, 1.0f, 1.0f, 1.0f};
        return;
    }
    // Formats for which nv2a_tex_size_from_format is non-zero take coordinates in fractions of the
    // texture, and are scaled to texels here. The others already arrive in texels.
    if (nv2a_tex_size_from_format(st->format)) {
        s *= (float)st->width;
        t *= (float)st->height;
    }
    // No level is chosen here and minification is not told apart from magnification: if either
    // setting asks for linear filtering, the four-texel blend is used. Otherwise one texel is
    // fetched.
    const uint32_t mag = st->filter >> 24 & 0xF, min = st->filter >> 16 & 0xFF;
    if (mag != 2 && min != 2 && min != 4 && min != 6) {
        texel_or_white(st, byte_offset, coord_floor(s), coord_floor(t), out);
        return;
    }
    // Texel centres lie at half coordinates. s = 1.5 gives sp = 1.0, which is texel 1 alone; s =
    // 2.0 gives sp = 1.5, an even mix of texels 1 and 2.
    const float sp = s - 0.5f, tp = t - 0.5f;
    const int x0 = coord_floor(sp), y0 = coord_floor(tp);
    // A NaN coordinate gets weight 0, to match the 0 from coord_floor; otherwise the NaN would
    // spread into the colour.
    const float fx = (s == s) ? sp - (float)x0 : 0.0f, fy = (t == t) ? tp - (float)y0 : 0.0f;
    nv2a_vec4 t00, t10, t01, t11;
    texel_or_white(st, byte_offset, x0, y0, &t00);
    texel_or_white(st, byte_offset, x0 + 1, y0, &t10);
    texel_or_white(st, byte_offset, x0, y0 + 1, &t01);
    texel_or_white(st, byte_offset, x0 + 1, y0 + 1, &t11);
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    out->x = gy * (gx * t00.x + fx * t10.x) + fy * (gx * t01.x + fx * t11.x);
    out->y = gy * (gx * t00.y + fx * t10.y) + fy * (gx * t01.y + fx * t11.y);
    out->z = gy * (gx * t00.z + fx * t10.z) + fy * (gx * t01.z + fx * t11.z);
    out->w = gy * (gx * t00.w + fx * t10.w) + fy * (gx * t01.w + fx * t11.w);
}

void tex_stage_from_desc(const nv2a_texture_desc *d, nv2a_tex_stage *st)
{
    // Zeroing the stage leaves border_source off, so sample_tex never answers with a border colour
    // for a stage built from a descriptor.
    memset(st, 0, sizeof *st);
    st->texel_addr = d->texel_addr;
    st->width = d->width;
    st->height = d->height;
    st->pitch = d->pitch;
    st->format = d->format;
    // Mode 3 takes the clamping branch of wrap_coord.
    st->wrap_u = st->wrap_v = 3;
    st->palette_addr = d->palette_addr;
    st->levels = 1;
    st->filter = d->filter;
    st->valid = 1;
}

// Bytes taken by the texture with its levels, rounded up to a multiple of 128. A 4x4 texture in
// format 0x0C with 3 levels needs one 8-byte block for each level, 24 bytes, which rounds to 128.
uint32_t tex_face_size(const nv2a_tex_stage *st)
{
    uint64_t sum = 0;
    const uint32_t f = st->format;
    if (tex_block_format(f) || nv2a_tex_size_from_format(f)) {
        const uint32_t levels = st->levels ? st->levels : 1;
        // The bound of 32 keeps the shifts below defined, since shifting a 32-bit value by 32 or
        // more is not. Each side halves per level but stops at 1.
        for (uint32_t l = 0; l < levels && l < 32; ++l) {
            const uint32_t w = st->width >> l ? st->width >> l : 1, h = st->height >> l ? st->height >> l : 1;
            if (tex_block_format(f)) {
                sum += (uint64_t)((w + 3) / 4) * ((h + 3) / 4) * tex_texel_bytes(f);
            } else {
                uint32_t bpt = 4;
                if (f == 0x00 || f == 0x01 || f == 0x0B || f == 0x13 || f == 0x19 || f == 0x1F)
                    bpt = 1;
                else if ((f >= 0x02 && f <= 0x05) || f == 0x10 || f == 0x11 || f == 0x1C || f == 0x1D)
                    bpt = 2;
                sum += (uint64_t)w * h * bpt;
            }
        }
    } else {
        // Formats laid out by pitch count a single level.
        sum = (uint64_t)st->height * st->pitch;
    }
    sum = (sum + 127) & ~(uint64_t)127;
    // A sum too large for 32 bits becomes the largest multiple of 128 that fits, and does not wrap
    // to a small size.
    return sum > 0xFFFFFFFFull ? 0xFFFFFF80u : (uint32_t)sum;
}

// A size of 0, from an unknown format or an empty texture, passes here; the decoders then refuse
// the format themselves. The message is limited to the first 16 refusals, and the counter is
// atomic so that several threads may call this.
int tex_extent_ok(const nv2a_tex_stage *st)
{
    const uint64_t bytes = first_level_bytes(st);
    if (!bytes || nv2a_guest_span_ok(st->texel_addr, bytes))
        return 1;
    if (s_refused_logged.fetch_add(1, std::memory_order_relaxed) < TEX_REFUSED_LOG_MAX)
        fprintf(stderr, "[TEX] texture 0x%08X %ux%u fmt 0x%02X pitch %u (%llu bytes) lies outside guest memory; not decoded\n",
                st->texel_addr, st->width, st->height, st->format, st->pitch, (unsigned long long)bytes);
    return 0;
}

// ---- Whole levels ------------------------------------------------------------------------------

// The texel decoders of the row road: one function per format, each giving
// exactly what decode_texel gives for the texel at p.
struct channel_tables {
    // The entries are already shifted into place, so a pixel is just the OR of its lookups. Green
    // has two tables because it has 5 bits in some formats and 6 in others.
    uint32_t r5[32], g5[32], b5[32], g6[64];
};

constexpr channel_tables make_channel_tables()
{
    channel_tables t{};
    for (uint32_t v = 0; v < 32; ++v) {
        t.r5[v] = (v * 255u / 31u) << 16;
        t.g5[v] = (v * 255u / 31u) << 8;
        t.b5[v] = v * 255u / 31u;
    }
    for (uint32_t v = 0; v < 64; ++v)
        t.g6[v] = (v * 255u / 63u) << 8;
    return t;
}

constexpr channel_tables k_channels = make_channel_tables();

// Checks nothing: p must point to a whole texel inside guest memory, and for format 0x0B palette
// must have all 256 entries readable, as nv2a_backend_decode_texture ensures beforehand.
template <uint32_t F> inline uint32_t texel_of(const uint8_t *p, const uint8_t *palette)
{
    if constexpr (F == 0x0B) {
        return rd32(palette + 4u * p[0]);
    } else if constexpr (F == 0x10) {
        const uint32_t c = rd16(p);
        return (c & 0x8000 ? 0xFF000000u : 0) | k_channels.r5[c >> 10 & 0x1F] | k_channels.g5[c >> 5 & 0x1F] |
               k_channels.b5[c & 0x1F];
    } else if constexpr (F == 0x11) {
        const uint32_t c = rd16(p);
        return 0xFF000000u | k_channels.r5[c >> 11] | k_channels.g6[c >> 5 & 0x3F] | k_channels.b5[c & 0x1F];
    } else if constexpr (F == 0x12) {
        return rd32(p);
    } else if constexpr (F == 0x13) {
        // The multiplication copies the byte into all three colour channels: 0x80 becomes
        // 0x808080.
        return 0xFF000000u | p[0] * 0x010101u;
    } else if constexpr (F == 0x1C) {
        const uint32_t c = rd16(p);
        return 0xFF000000u | k_channels.r5[c >> 10 & 0x1F] | k_channels.g5[c >> 5 & 0x1F] | k_channels.b5[c & 0x1F];
    } else if constexpr (F == 0x1D) {
        const uint32_t c = rd16(p);
        return argb((c >> 12 & 0xF) * 17, (c >> 8 & 0xF) * 17, (c >> 4 & 0xF) * 17, (c & 0xF) * 17);
    } else if constexpr (F == 0x1E) {
        return rd32(p) | 0xFF000000u;
    } else if constexpr (F == 0x1F) {
        return (uint32_t)p[0] << 24 | 0xFFFFFFu;
    } else if constexpr (F == 0x3F) {
        return argb(p[3], p[0], p[1], p[2]);
    } else if constexpr (F == 0x40) {
        return argb(p[0], p[1], p[2], p[3]);
    } else {
        static_assert(F == 0x41);
        return argb(p[0], p[3], p[2], p[1]);
    }
}

// Where a level's texels are and how they are laid out.
struct level_source {
    const uint8_t *base;     // the first texel
    uint32_t pitch;          // linear: bytes from row to row
    int swizzled;
    uint32_t mask_x, mask_y; // swizzled: the masks of the size
    const uint8_t *palette;  // palette formats: the 256 entries
};

template <uint32_t F> void level_rows(const level_source &src, uint32_t w, uint32_t h, uint32_t *out)
{
    // The order of the tests matters: 0x1F is taken as one byte before F >= 0x1E could count it as
    // four.
    constexpr uint32_t BPT = F == 0x0B || F == 0x13 || F == 0x1F ? 1 : F == 0x12 || F >= 0x1E ? 4 : 2;
    if (!src.swizzled) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t *p = src.base + (size_t)y * src.pitch;
            uint32_t *row = out + (size_t)y * w;
            // These two formats already have the output's layout, so whole rows are copied, and
            // 0x1E then has its alpha forced to 255.
            if constexpr (F == 0x12 || F == 0x1E) {
                memcpy(row, p, (size_t)w * 4);
                if constexpr (F == 0x1E)
                    for (uint32_t x = 0; x < w; ++x)
                        row[x] |= 0xFF000000u;
                continue;
            }
            for (uint32_t x = 0; x < w; ++x)
                row[x] = texel_of<F>(p + (size_t)x * BPT, src.palette);
        }
        return;
    }
    // Subtracting a mask and masking again steps a scattered coordinate by one, as the borrow
    // passes over the other axis's bits. With mask 5 the values run 0, 1, 4, 5 and back to 0, so
    // no scatter call is needed per texel.
    const uint32_t mx = src.mask_x, my = src.mask_y;
    uint32_t sy = 0;
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t *row = out + (size_t)y * w;
        const uint8_t *p = src.base + (size_t)sy * BPT;
        uint32_t sx = 0;
        // When x owns bit 0, an even column's odd neighbour is the next index. Two texels are read
        // per step and sx advances by two columns; with mask 5 it goes from 0 to 4. A last odd
        // column is handled after the loop.
        if (mx & 1) {
            // Texels 2k and 2k + 1 of a row lie side by side.
            uint32_t x = 0;
            for (; x + 1 < w; x += 2) {
                row[x] = texel_of<F>(p + (size_t)sx * BPT, src.palette);
                row[x + 1] = texel_of<F>(p + (size_t)(sx + 1) * BPT, src.palette);
                sx = (sx + 1 - mx) & mx;
            }
            if (x < w)
                row[x] = texel_of<F>(p + (size_t)sx * BPT, src.palette);
        } else {
            for (uint32_t x = 0; x < w; ++x) {
                row[x] = texel_of<F>(p + (size_t)sx * BPT, src.palette);
                sx = (sx - mx) & mx;
            }
        }
        sy = (sy - my) & my;
    }
}

typedef void (*level_rows_fn)(const level_source &src, uint32_t w, uint32_t h, uint32_t *out);

// Null means there is no row loop for the format, and the caller then goes texel by texel.
level_rows_fn rows_for(uint32_t format)
{
    switch (format) {
    case 0x0B: return level_rows<0x0B>;
    case 0x10: return level_rows<0x10>;
    case 0x11: return level_rows<0x11>;
    case 0x12: return level_rows<0x12>;
    case 0x13: return level_rows<0x13>;
    case 0x1C: return level_rows<0x1C>;
    case 0x1D: return level_rows<0x1D>;
    case 0x1E: return level_rows<0x1E>;
    case 0x1F: return level_rows<0x1F>;
    case 0x3F: return level_rows<0x3F>;
    case 0x40: return level_rows<0x40>;
    case 0x41: return level_rows<0x41>;
    default: return nullptr;
    }
}

// The packed YUV formats, a pair of texels from each 4 bytes.
void level_yuv(const level_source &src, uint32_t format, uint32_t w, uint32_t h, uint32_t *out)
{
    // Offsets within the 4-byte pair: 0x24 has luma at 0 and 2 with chroma at 1 and 3, and 0x25
    // the reverse.
    const int y0 = format == 0x24 ? 0 : 1, u = format == 0x24 ? 1 : 0, v = format == 0x24 ? 3 : 2;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *p = src.base + (size_t)y * src.pitch;
        uint32_t *row = out + (size_t)y * w;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *pair = p + (size_t)(x / 2) * 4;
            row[x] = yuv_to_argb(pair[(x & 1) * 2 + y0], pair[u], pair[v]);
        }
    }
}

// The block formats, a whole 4x4 block at a time, straight into the rows;
// blocks cut by the right or bottom edge go through a block of their own.
template <uint32_t F> void level_blocks(const uint8_t *base, uint32_t w, uint32_t h, uint32_t *out)
{
    constexpr uint32_t bytes = F == 0x0C ? 8 : 16;
    const uint32_t across = (w + 3) / 4;
    uint32_t texels[16];
    for (uint32_t by = 0; by < h; by += 4) {
        const uint8_t *raw = base + (size_t)(by / 4) * across * bytes;
        const uint32_t rows = h - by < 4 ? h - by : 4;
        for (uint32_t bx = 0; bx < w; bx += 4, raw += bytes) {
            uint32_t *to = out + (size_t)by * w + bx;
            // decode_block writes all 16 texels, so only a block that lies wholly inside may go
            // straight to the output. At w = 6, the block at bx = 4 has 2 columns left, and
            // writing 4 would overwrite the start of the next row or run past the buffer.
            if (w - bx >= 4 && rows == 4) {
                decode_block<F>(raw, to, w);
                continue;
            }
            decode_block<F>(raw, texels, 4);
            const uint32_t cols = w - bx < 4 ? w - bx : 4;
            for (uint32_t r = 0; r < rows; ++r)
                memcpy(to + (size_t)r * w, texels + 4 * r, cols * 4);
        }
    }
}

namespace {

// The whole first level of a stage whose extent is checked, texel by texel
// through the sampler and the texel decoder.
int level_by_texel(const nv2a_tex_stage &st, uint32_t *out)
{
    const uint32_t w = st.width, h = st.height;
    const uint8_t *g = g_xbox_mem_offset;
    const uint32_t base = st.texel_addr, f = st.format;
    if (tex_block_format(f)) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (!sample_tex(&st, 0, (int)x, (int)y, &out[(size_t)y * w + x]))
                    return 0;
        return 1;
    }
    if (!nv2a_tex_size_from_format(f)) {
        for (uint32_t y = 0; y < h; ++y) {
            uint32_t *row = out + (size_t)y * w;
            const uint32_t at = base + y * st.pitch; // inside guest memory: checked above
            if (f == 0x12 || f == 0x1E) {
                memcpy(row, g + at, (size_t)w * 4);
                if (f == 0x1E)
                    for (uint32_t x = 0; x < w; ++x)
                        row[x] |= 0xFF000000u;
                continue;
            }
            for (uint32_t x = 0; x < w; ++x)
                if (!decode_texel(g, at, x, f, st.palette_addr, &row[x]))
                    return 0;
        }
        return 1;
    }
    const uint32_t twin = linear_twin(f);
    uint32_t mx, my;
    nv2a_swizzle_masks(w, h, &mx, &my);
    uint32_t sy = 0;
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t *row = out + (size_t)y * w;
        uint32_t sx = 0;
        // The 32-bit texels are read directly, without decode_texel's check of each address; this
        // depends on the caller having run tex_extent_ok.
        if (twin == 0x12 || twin == 0x1E) {
            const uint32_t alpha = twin == 0x1E ? 0xFF000000u : 0;
            for (uint32_t x = 0; x < w; ++x) {
                row[x] = rd32(g + base + 4u * (sx | sy)) | alpha;
                sx = (sx - mx) & mx;
            }
        } else {
            for (uint32_t x = 0; x < w; ++x) {
                if (!decode_texel(g, base, sx | sy, twin, st.palette_addr, &row[x]))
                    return 0;
                sx = (sx - mx) & mx;
            }
        }
        sy = (sy - my) & my;
    }
    return 1;
}


} // namespace

// Gives the same texels as nv2a_backend_decode_texture by the slower route. An empty size succeeds
// without writing; on failure out may already be partly filled.
int nv2a_decode_level_by_texel(const nv2a_texture_desc *desc, uint32_t *out)
{
    if (!desc || !out)
        return 0;
    nv2a_tex_stage st;
    tex_stage_from_desc(desc, &st);
    if (!st.width || !st.height)
        return 1;
    if (!tex_extent_ok(&st))
        return 0;
    return level_by_texel(st, out);
}

// Decodes the first level into out, which must hold width x height texels with no gap between
// rows. Returns 1 on success, including for an empty size, and 0 when the arguments, extent or
// format are refused.
int nv2a_backend_decode_texture(const nv2a_texture_desc *desc, uint32_t *out)
{
    if (!desc || !out)
        return 0;
    nv2a_tex_stage st;
    tex_stage_from_desc(desc, &st);
    const uint32_t w = st.width, h = st.height;
    if (!w || !h)
        return 1;
    if (!tex_extent_ok(&st))
        return 0;
    // The extent check put the whole level inside guest memory.
    const uint8_t *g = g_xbox_mem_offset;
    const uint32_t f = st.format;
    if (f == 0x0C || f == 0x0E || f == 0x0F) {
        (f == 0x0C ? level_blocks<0x0C> : f == 0x0E ? level_blocks<0x0E> : level_blocks<0x0F>)(g + st.texel_addr, w, h,
                                                                                              out);
        return 1;
    }
    level_source src = {g + st.texel_addr, st.pitch, nv2a_tex_size_from_format(f) != 0, 0, 0, nullptr};
    const uint32_t format = src.swizzled ? linear_twin(f) : f;
    if (src.swizzled)
        nv2a_swizzle_masks(w, h, &src.mask_x, &src.mask_y);
    // level_yuv walks rows by pitch and cannot follow a swizzled layout.
    if (format == 0x24 || format == 0x25) {
        if (src.swizzled)
            return level_by_texel(st, out);
        level_yuv(src, format, w, h, out);
        return 1;
    }
    if (format == 0x0B) {
        // A palette that lies only partly in guest memory takes the texel road,
        // which refuses the texels whose entry lies outside.
        if (!st.palette_addr || !nv2a_guest_span_ok(st.palette_addr, 1024))
            return level_by_texel(st, out);
        src.palette = g + st.palette_addr;
    }
    // An unknown format passed the extent check with size 0, so nothing has confirmed its range.
    // It ends here without a row loop, and decode_texel then refuses it before reading memory.
    const level_rows_fn rows = rows_for(format);
    if (!rows)
        return level_by_texel(st, out);
    rows(src, w, h, out);
    return 1;
}

// ---- Inventory and dumps -----------------------------------------------------------------------

int nv2a_write_bmp(const char *path, uint32_t w, uint32_t h, const uint32_t *rgb)
{
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16.
    const uint32_t stride = (w * 3 + 3) & ~3u;
    const uint64_t image = (uint64_t)stride * h;
    if (!path || !w || !h || image > 0x7FFFFFFFull)
        return 0;
    // A 14-byte file header followed by a 40-byte info header. Fields not set below stay zero,
    // which means uncompressed.
    uint8_t header[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) { memcpy(header + at, &v, 4); };
    put32(2, (uint32_t)(54 + image));
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    header[26] = 1;
    header[28] = 24;
    // The padding bytes at the end are never assigned, so they are written as the zeros given
    // here.
    std::vector<uint8_t> line(stride, 0);
    // The image goes to a temporary name and is renamed once complete, so a failed write leaves no
    // truncated file under the final name.
    const std::string tmp = std::string(path) + ".part";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "[GPU] cannot write %s\n", path);
        return 0;
    }
    int ok = fwrite(header, 1, sizeof header, f) == sizeof header;
    for (uint32_t r = 0; ok && r < h; ++r) {
        // A positive height in the header means bottom row first, so the source is read from its
        // last row upwards.
        const uint32_t *src = rgb + (size_t)(h - 1 - r) * w;
        for (uint32_t x = 0; x < w; ++x) {
            line[3 * x] = (uint8_t)src[x];
            line[3 * x + 1] = (uint8_t)(src[x] >> 8);
            line[3 * x + 2] = (uint8_t)(src[x] >> 16);
        }
        ok = fwrite(line.data(), 1, stride, f) == stride;
    }
    // fclose stands first so that the file is closed even after a failed write. Its result counts,
    // because buffered data may only reach the disk at that point.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        remove(tmp.c_str());
        fprintf(stderr, "[GPU] cannot write %s\n", path);
        return 0;
    }
    return 1;
}

// Writes the current stage 0 texture as the sampler sees it. Nothing happens without a dump
// prefix, with an empty size, or with a side above 4096.
void dump_texture_bmp(uint32_t number)
{
    read_switches();
    const nv2a_tex_stage *st = &nv2a_pb_exec_state()->tex[0];
    if (!s_dump_prefix || !st->width || !st->height || st->width > TEX_DUMP_SIDE_MAX ||
        st->height > TEX_DUMP_SIDE_MAX)
        return;
    char path[1024];
    snprintf(path, sizeof path, "%s%02u_%08X_fmt%02X.bmp", s_dump_prefix, number, st->texel_addr, st->format);
    std::vector<uint32_t> px((size_t)st->width * st->height);
    for (uint32_t y = 0; y < st->height; ++y) {
        for (uint32_t x = 0; x < st->width; ++x) {
            // Texels that cannot be sampled stay mid grey.
            uint32_t c, rgb = 0x808080;
            if (sample_tex(st, 0, (int)x, (int)y, &c)) {
                const uint32_t a = c >> 24;
                rgb = 0;
                for (int k = 0; k < 3; ++k) {
                    const uint32_t ch = c >> (8 * k) & 0xFF;
                    // A BMP of 24 bits has no alpha, so the colour is blended over grey 128: a
                    // channel of 255 with alpha 128 gives (32640 + 16256) / 255 = 191.
                    rgb |= ((ch * a + 128 * (255 - a)) / 255) << (8 * k);
                }
            }
            px[(size_t)y * st->width + x] = rgb;
        }
    }
    if (nv2a_write_bmp(path, st->width, st->height, px.data()))
        fprintf(stderr, "  [TEXDUMP] %s (%ux%u fmt 0x%02X)\n", path, st->width, st->height, st->format);
}

// Counts a batch against the stage 0 texture and dumps each texture at its first use. The lists
// have no lock, so calls must not overlap. Once 64 textures are listed, new ones are neither
// counted nor dumped.
void note_texture_use(void)
{
    read_switches();
    const nv2a_tex_stage *st = &nv2a_pb_exec_state()->tex[0];
    for (uint32_t i = 0; i < s_use_count; ++i) {
        tex_use &u = s_uses[i];
        if (u.addr != st->texel_addr || u.format != st->format)
            continue;
        ++u.batches;
        ++s_matching_uses;
        // The count runs over repeated uses of all listed textures together. With a setting of
        // 100, uses 100, 200 and so on dump whichever texture is current, up to 40 files.
        // Numbering from 1000 keeps these names apart from the first-use dumps, which are numbered
        // 0 to 63.
        if (s_dump_every > 0 && s_matching_uses % (uint32_t)s_dump_every == 0 && s_every_dumps < TEX_EVERY_DUMPS_MAX)
            dump_texture_bmp(1000 + s_every_dumps++);
        return;
    }
    if (s_use_count >= TEX_INVENTORY_MAX)
        return;
    s_uses[s_use_count] = {st->texel_addr, st->format, st->width, st->height, 1};
    dump_texture_bmp(s_use_count++);
}

void nv2a_texture_report(void)
{
    for (uint32_t i = 0; i < s_use_count; ++i) {
        const tex_use &u = s_uses[i];
        const char *kind = tex_block_format(u.format) ? " dxt" : nv2a_tex_size_from_format(u.format) ? " swz" : " lin";
        fprintf(stderr, "  [TEXUSE] 0x%08X %ux%u fmt 0x%02X%s: %u batches\n", u.addr, u.width, u.height, u.format, kind,
                u.batches);
    }
}

// Must not run while another thread samples, because clearing a busy flag that is held would let a
// second thread into the entry. Only the calling thread's memo is emptied; others keep theirs,
// which still match only on equal raw bytes.
void nv2a_texture_reset(void)
{
    for (block_entry &e : s_blocks) {
        e.busy.store(0);
        e.format = 0;
        e.addr = 0;
    }
    t_block.format = 0;
    s_use_count = 0;
    s_matching_uses = 0;
    s_every_dumps = 0;
    s_switches_read = 0;
    s_refused_logged.store(0);
}
