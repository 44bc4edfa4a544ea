/*
 * Converts between code page 1252, UTF-16 units and UTF-8 with one 32-entry table for bytes 0x80
 * to 0x9F. The string functions pass one character at a time through the single-unit functions and
 * write as they go. A failure answers -1 at once without writing the NUL, so the output must not
 * be used then.
 */
#include "platform/plat_text.h"

namespace {

// 0x80..0x9F; every other byte is its own code unit.
const uint16_t k_high_c1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

uint16_t plat_cp1252_to_unicode(uint8_t byte)
{
    return (byte >= 0x80 && byte < 0xA0) ? k_high_c1[byte - 0x80] : byte;
}

int plat_unicode_to_cp1252(uint16_t unit)
{
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return unit;
    // Searches the table backwards: 0x20AC sits at index 0 and gives byte 0x80. Units 0x80 to 0x9F
    // come here too, as just five of them have a byte.
    for (int i = 0; i < 32; i++)
        if (k_high_c1[i] == unit)
            return 0x80 + i;
    return -1;
}

long plat_cp1252_to_utf8(const char *text, size_t len, char *out, size_t cap)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        const uint16_t u = plat_cp1252_to_unicode((uint8_t)text[i]);
        // Byte 0x80 becomes 0x20AC, which needs three bytes: E2 82 AC.
        const size_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        // The extra 1 keeps room for the NUL.
        if (n + need + 1 > cap)
            return -1;
        if (need == 1) {
            out[n++] = (char)u;
        } else if (need == 2) {
            out[n++] = (char)(0xC0 | (u >> 6));
            out[n++] = (char)(0x80 | (u & 0x3F));
        } else {
            out[n++] = (char)(0xE0 | (u >> 12));
            out[n++] = (char)(0x80 | ((u >> 6) & 0x3F));
            out[n++] = (char)(0x80 | (u & 0x3F));
        }
    }
    // Only empty text gets here with no room at all.
    if (cap == 0)
        return -1;
    out[n] = 0;
    return (long)n;
}

long plat_utf8_to_cp1252(const char *utf8, char *out, size_t cap)
{
    size_t n = 0;
    const uint8_t *p = (const uint8_t *)utf8;
    while (*p) {
        uint32_t u;
        if (p[0] < 0x80) {
            u = *p++;
        } else if ((p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            u = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            // Refuses overlong forms: C1 81 would decode to 0x41.
            if (u < 0x80)
                return -1;
            p += 2;
        } else if ((p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            u = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            if (u < 0x800)
                return -1;
            p += 3;
        } else {
            return -1;
        }
        // Three bytes give at most 0xFFFF, so the cast loses nothing; four-byte forms were refused
        // above.
        const int b = plat_unicode_to_cp1252((uint16_t)u);
        if (b < 0 || n + 2 > cap)
            return -1;
        out[n++] = (char)b;
    }
    if (cap == 0)
        return -1;
    out[n] = 0;
    return (long)n;
}
