/*
 * Copies colour between RGBA8 pixels and a surface in guest memory, in both directions. A load or
 * store first calls checked, which derives the layout and proves that the pixel buffer and the
 * guest window are large enough, before a byte is touched. It then tries fast_rows and, if that
 * declines, converts texel by texel at the offsets from ml_vk_guest_texel_offset. The variants
 * without a state pass null and so get a pitch-linear layout. The cached fast-path switch is the
 * only state that outlives a call.
 */
#include "vulkan/vk_color_io.h"

#include <cstdlib>
#include <cstring>

#include "vulkan/vk_records.h"

namespace {

int on = -1; // the fast-path switch: -1 unread

// Bit i of v (16 bits at most) to bit 2i.
uint32_t spread_bits(uint32_t v)
{
    // Each step halves the size of the groups and moves the upper half of each up, leaving gaps
    // for the other coordinate: 0x0B (bits 0, 1, 3) becomes 0x45 (bits 0, 2, 6).
    v &= 0xFFFF;
    v = (v | v << 8) & 0x00FF00FFu;
    v = (v | v << 4) & 0x0F0F0F0Fu;
    v = (v | v << 2) & 0x33333333u;
    v = (v | v << 1) & 0x55555555u;
    return v;
}

uint32_t rotr8(uint32_t v) { return v >> 8 | v << 24; }
uint32_t rotl8(uint32_t v) { return v << 8 | v >> 24; }

// The checks shared by load and store; the layout on success.
int checked(const nv2a_surface_desc *s, const nv2a_render_state *state, const void *pixels, size_t pixel_bytes,
            const uint8_t *base, uint64_t length, ml_vk_guest_layout *l)
{
    if (!pixels || !base || !s)
        return ML_VK_BAD;
    const uint32_t format = state ? state->surface_format : 0;
    // This comes before the size tests because it rejects zero sizes and fills in the span used
    // below.
    if (const int r = ml_vk_guest_layout_of(s->width, s->height, s->pitch, s->bytes_per_pixel, format, state != nullptr, l))
        return r;
    // The product is widened first, so that 65536 x 65536 does not wrap to 0 in 32 bits.
    if ((uint64_t)pixel_bytes < (uint64_t)s->width * s->height * 4)
        return ML_VK_BAD;
    // The first test keeps the subtraction from wrapping. With length 1000 and address 900, 100
    // bytes remain, so a span of 101 fails.
    if (length < s->color_addr || length - s->color_addr < l->span)
        return ML_VK_BAD;
    return 0;
}

// Whether [a, a + an) and [b, b + bn) share a byte.
bool overlaps(const uint8_t *a, uint64_t an, const uint8_t *b, uint64_t bn) { return a < b + bn && b < a + an; }

// The word-at-a-time rows of a 4-byte pitch-linear surface: true when taken.
bool fast_rows(const nv2a_surface_desc *s, const ml_vk_guest_layout &l, uint8_t *pixels, uint8_t *guest, bool store)
{
    // A false return means nothing was written, so the caller can run its general loop from the
    // start.
    if (l.swizzled || l.bytes_per_texel != 4 || !ml_vk_color_fast_io())
        return false;
    const uint64_t row_bytes = (uint64_t)s->width * 4;
    if (overlaps(pixels, row_bytes * s->height, guest, l.span))
        return false;
    for (uint32_t y = 0; y < s->height; ++y) {
        uint8_t *p = pixels + y * row_bytes;
        // Guest rows advance by the pitch, which may exceed the row's bytes; the padding between
        // rows is neither read nor written.
        uint8_t *g = guest + (uint64_t)y * l.pitch;
        for (uint32_t x = 0; x < s->width; ++x, p += 4, g += 4) {
            uint32_t w;
            if (store) {
                // On a little-endian host, bytes 11 22 33 44 load as 0x44332211, swap to
                // 0x11223344 and rotate to 0x44112233, stored as 33 22 11 44: bytes 0 and 2 have
                // changed places. The load below undoes the steps in reverse order. The memcpy
                // calls put no alignment demand on either buffer.
                memcpy(&w, p, 4);
                w = rotr8(__builtin_bswap32(w));
                memcpy(g, &w, 4);
            } else {
                memcpy(&w, g, 4);
                w = __builtin_bswap32(rotl8(w));
                memcpy(p, &w, 4);
            }
        }
    }
    return true;
}

} // namespace

int ml_vk_guest_layout_of(uint32_t w, uint32_t h, uint32_t pitch, uint32_t bpt, uint32_t format, int format_given,
                          ml_vk_guest_layout *out)
{
    if (!out || w == 0 || h == 0)
        return ML_VK_BAD;
    if (bpt != 2 && bpt != 4)
        return ML_VK_BAD_FORMAT;
    ml_vk_guest_layout l = {};
    l.bytes_per_texel = bpt;
    const uint32_t type = format_given ? (format >> 8) & 0xF : 0;
    if (type == 2) {
        const uint32_t log_w = (format >> 16) & 0xF, log_h = (format >> 24) & 0xF;
        // The swizzled size may be larger than the surface but not smaller. Each log is at most
        // 15, so the shifts stay in range.
        if ((format & 0x00F00000u) || format > 0x0FFFFFFFu || (1u << log_w) < w || (1u << log_h) < h)
            return ML_VK_BAD;
        l.swizzled = 1;
        // The bits both axes have are interleaved, and the rest of the longer axis goes on top.
        // Logs 8 and 6 give shift 6, mask 63 and longer_x 1.
        l.morton_shift = log_w < log_h ? log_w : log_h;
        l.morton_mask = (1u << l.morton_shift) - 1;
        l.longer_x = log_h < log_w;
    } else if (type <= 1) {
        if ((uint64_t)pitch < (uint64_t)w * bpt)
            return ML_VK_BAD;
        l.pitch = pitch;
    } else {
        return ML_VK_BAD_FORMAT;
    }
    // Offsets grow with x and with y in both layouts, so the last texel ends the surface. 640 x
    // 480 with 4-byte texels and pitch 2560 gives 1,228,800; padding after the last row is not
    // counted. The other fields must be set by now.
    l.span = ml_vk_guest_texel_offset(&l, w - 1, h - 1) + bpt;
    *out = l;
    return 0;
}

uint64_t ml_vk_guest_texel_offset(const ml_vk_guest_layout *l, uint32_t x, uint32_t y)
{
    if (!l->swizzled)
        return (uint64_t)y * l->pitch + (uint64_t)x * l->bytes_per_texel;
    // In an 8 x 4 swizzle (shift 2, mask 3), texel (5, 2) has x bits 1, y bits 8 and rest 1 << 4,
    // so index 25. The coordinates are not checked here.
    const uint64_t rest = (l->longer_x ? x : y) >> l->morton_shift;
    const uint64_t index = spread_bits(x & l->morton_mask) | spread_bits(y & l->morton_mask) << 1 |
                           rest << (2 * l->morton_shift);
    return index * l->bytes_per_texel;
}

int ml_vk_nv2a_store_color_state(const nv2a_surface_desc *s, const nv2a_render_state *state, const uint8_t *pixels,
                                 size_t pixel_bytes, uint8_t *base, uint64_t length)
{
    ml_vk_guest_layout l;
    if (const int r = checked(s, state, pixels, pixel_bytes, base, length, &l))
        return r;
    uint8_t *guest = base + s->color_addr;
    // The cast is sound because fast_rows only reads the pixels when storing.
    if (fast_rows(s, l, const_cast<uint8_t *>(pixels), guest, true))
        return 0;
    const uint8_t *p = pixels;
    for (uint32_t y = 0; y < s->height; ++y)
        for (uint32_t x = 0; x < s->width; ++x, p += 4) {
            uint8_t *g = guest + ml_vk_guest_texel_offset(&l, x, y);
            if (l.bytes_per_texel == 4) {
                const uint8_t bytes[4] = {p[2], p[1], p[0], p[3]};
                memcpy(g, bytes, 4);
            } else {
                // The low bits are cut off and alpha is dropped: 255, 128, 0 becomes 0xFC00.
                // Writing the two bytes separately keeps the order independent of the host.
                const uint16_t v = (uint16_t)((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3);
                g[0] = (uint8_t)v;
                g[1] = (uint8_t)(v >> 8);
            }
        }
    return 0;
}

int ml_vk_nv2a_store_color(const nv2a_surface_desc *s, const uint8_t *pixels, size_t pixel_bytes, uint8_t *base,
                           uint64_t length)
{
    return ml_vk_nv2a_store_color_state(s, nullptr, pixels, pixel_bytes, base, length);
}

int ml_vk_nv2a_load_color_state(const nv2a_surface_desc *s, const nv2a_render_state *state, uint8_t *pixels,
                                size_t pixel_bytes, const uint8_t *base, uint64_t length)
{
    ml_vk_guest_layout l;
    if (const int r = checked(s, state, pixels, pixel_bytes, base, length, &l))
        return r;
    // When loading, the guest side is only read, despite the cast.
    uint8_t *guest = const_cast<uint8_t *>(base) + s->color_addr;
    if (fast_rows(s, l, pixels, guest, false))
        return 0;
    uint8_t *p = pixels;
    for (uint32_t y = 0; y < s->height; ++y)
        for (uint32_t x = 0; x < s->width; ++x, p += 4) {
            const uint8_t *g = guest + ml_vk_guest_texel_offset(&l, x, y);
            if (l.bytes_per_texel == 4) {
                const uint8_t rgba[4] = {g[2], g[1], g[0], g[3]};
                memcpy(p, rgba, 4);
            } else {
                const uint32_t v = (uint32_t)g[0] | (uint32_t)g[1] << 8;
                // 0xFC00 gives 255, 129, 0. The floor never leaves the range that shifts back to
                // the same code, so storing a loaded texel restores its word.
                const uint8_t rgba[4] = {(uint8_t)((v >> 11) * 255 / 31), (uint8_t)(((v >> 5) & 0x3F) * 255 / 63),
                                         (uint8_t)((v & 0x1F) * 255 / 31), 255};
                memcpy(p, rgba, 4);
            }
        }
    return 0;
}

int ml_vk_nv2a_load_color(const nv2a_surface_desc *s, uint8_t *pixels, size_t pixel_bytes, const uint8_t *base,
                          uint64_t length)
{
    return ml_vk_nv2a_load_color_state(s, nullptr, pixels, pixel_bytes, base, length);
}

int ml_vk_color_fast_io(void)
{
    if (on < 0) {
        const char *v = getenv("MARLUNE_VULKAN_COLOR_FAST_IO");
        if (!v)
            v = getenv("ZEL_VULKAN_COLOR_FAST_IO");
        // Only the exact text "0" turns the fast path off; an unset variable leaves it on.
        on = !(v && strcmp(v, "0") == 0);
    }
    return on;
}

void ml_vk_color_fast_io_reset(void) { on = -1; }
