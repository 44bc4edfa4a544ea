// The runtime-library exports: counted strings, 8-bit/UTF-16 conversion,
// memory blocks, text to and from integers, 64-bit arithmetic, time fields
// and status codes, all working directly on guest memory.
//
// Counted string (guest): u16 Length, u16 MaximumLength (both in bytes, also
// for UTF-16), u32 Buffer. 8-bit text is code page 1252 (platform/plat_text.h);
// case mapping is that of the C locale (ASCII letters only), for 8-bit and
// UTF-16 characters alike. Strings allocated here come from the guest heap.
//
// Every guest pointer and length is checked with bridge_buf_ok before use; a
// refused buffer is treated as a bad parameter (0xC000000D where the export
// answers a status, nothing done otherwise). A UTF-16 string's size never
// wraps its 16-bit fields: measured strings stop at 65,532 bytes, and a
// conversion that needs more than 65,535 bytes answers 0xC000000D.
#include <cstdio>
#include <cstring>

#include "guest/guest_vmem.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "platform/plat_text.h"

namespace {

enum : uint32_t {
    STATUS_SUCCESS = 0,
    STATUS_UNSUCCESSFUL = 0xC0000001u,
    STATUS_INVALID_PARAMETER = 0xC000000Du,
    STATUS_NO_MEMORY = 0xC0000017u,
    STATUS_BUFFER_TOO_SMALL = 0xC0000023u,
    STATUS_INTEGER_OVERFLOW = 0xC0000095u,
    STATUS_INSUFFICIENT_RESOURCES = 0xC0000205u,

    // One below the 16-bit maximum, so that Length + 1 for the terminating zero still fits
    // MaximumLength: 65,534 gives 65,535.
    ANSI_LENGTH_LIMIT = 65534,     // longest measured 8-bit string
    // Even, and small enough that Length + 2 fits a 16-bit field: 65,532 gives 65,534, while a
    // 65,534-byte text would need 65,536, which wraps to 0.
    UNICODE_LENGTH_LIMIT = 65532,  // longest measured UTF-16 string, in bytes
    COUNTED_LIMIT = 65535,         // largest size a 16-bit field holds
    GUEST_PAGE = 4096,
    TEXT_SHOWN = 200,              // bytes of a guest text shown in a log line
};

// ---- Guest access -----------------------------------------------------------------------------

struct counted {
    // A host copy of the guest structure. Changing it leaves the guest's string as it was; results
    // go back through counted_write or a kernel_wr16 on the Length field.
    uint16_t length, maximum;
    uint32_t buffer;
};

// Reads the counted string at va: 0 for a null or refused address.
int counted_read(uint32_t va, counted *s, const char *name)
{
    // Eight bytes cover both 16-bit sizes and the buffer address. The buffer itself is not checked
    // here; that is left to the caller, who knows how many bytes it will touch.
    if (!va || !bridge_buf_ok(va, 8, name))
        return 0;
    memcpy(&s->length, kernel_host(va), 2);
    memcpy(&s->maximum, kernel_host(va + 2), 2);
    s->buffer = kernel_rd32(va + 4);
    return 1;
}

// Checks nothing: the caller has already had the 8 bytes at va accepted, and length and maximum
// must be at most 65,535 or the casts drop their high bits.
void counted_write(uint32_t va, uint32_t length, uint32_t maximum, uint32_t buffer)
{
    kernel_wr16(va, (uint16_t)length);
    kernel_wr16(va + 2, (uint16_t)maximum);
    kernel_wr32(va + 4, buffer);
}

// A non-null guest range that passes the check.
int range_ok(uint32_t va, uint64_t length, const char *name) { return va && bridge_buf_ok(va, length, name); }

// The bytes before the first zero unit of `unit` bytes at va, at most limit
// bytes (a whole number of units). -1 when the text runs into memory the
// guest may not use before its end or the limit.
long measure(uint32_t va, uint32_t unit, uint32_t limit, const char *name)
{
    uint32_t n = 0;
    // Goes page by page instead of checking the full limit at once, so a short text that ends just
    // before unusable memory is still measured.
    while (n < limit) {
        const uint32_t at = va + n;
        // The bytes left in the current page: at 0x1FF0 the chunk is 4096 - 0xFF0 = 16 bytes, and
        // the following rounds start on a page boundary.
        uint32_t chunk = GUEST_PAGE - (at & (GUEST_PAGE - 1));
        chunk = chunk < limit - n ? chunk : limit - n;
        // With unit 2 at the odd address 0x1FFF, the one byte left in the page becomes a chunk of
        // 2, so the check covers both halves of the character. n stays a multiple of unit, and as
        // limit is one too, the rounding cannot pass it.
        chunk += (unit - chunk % unit) % unit;  // a unit that crosses a page is checked whole
        if (!bridge_buf_ok(at, chunk, name))
            return -1;
        const uint8_t *p = kernel_host(at);
        for (uint32_t k = 0; k + unit <= chunk; k += unit) {
            if (p[k] == 0 && (unit == 1 || p[k + 1] == 0))
                return n + k;
        }
        n += chunk;
    }
    // No zero unit was found within the limit. The text is treated as cut there, and the unit at
    // the limit itself has not been looked at, so a caller must not assume that a terminator
    // follows.
    return limit;
}

// Reads through memcpy, so va may be odd. The range check is the caller's and must cover both
// bytes.
inline uint16_t rd16(uint32_t va)
{
    uint16_t v;
    memcpy(&v, kernel_host(va), 2);
    return v;
}

uint32_t heap_alloc(uint32_t size) { return xbox_HeapAlloc(size, 16); }

// Readies the destination string at dest_va (read as d) for `need` bytes:
// with allocate a new guest heap buffer of alloc_room bytes (its
// MaximumLength), else its own buffer, which must hold `need` bytes
// (short_status when MaximumLength is smaller). 0 when ready, else a status.
uint32_t ready_destination(uint32_t dest_va, counted *d, uint32_t need, uint32_t alloc_room, int allocate,
                           uint32_t short_status, const char *name)
{
    // The allocating path writes a new buffer address over the guest's old one without freeing it.
    // The parameter and memory failures return before counted_write, so the guest structure is
    // then unchanged.
    if (allocate) {
        if (alloc_room > COUNTED_LIMIT)
            return STATUS_INVALID_PARAMETER;
        d->buffer = heap_alloc(alloc_room);
        if (!d->buffer)
            return STATUS_NO_MEMORY;
        // Kept in d as well as in the guest structure, because case_unicode_string looks at
        // d.maximum afterwards to decide whether the terminating zero fits.
        d->maximum = (uint16_t)alloc_room;
        counted_write(dest_va, 0, alloc_room, d->buffer);
        return STATUS_SUCCESS;
    }
    if (d->maximum < need)
        return short_status;
    // A null buffer passes only when no bytes are needed. The check spans the whole MaximumLength,
    // not just need, so a caller may also write a terminator beyond need as long as it stays
    // within d->maximum.
    if ((!d->buffer && need) || (d->buffer && !bridge_buf_ok(d->buffer, d->maximum, name)))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// ---- Characters -------------------------------------------------------------------------------

inline uint32_t upper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
// Both case mappings take and answer uint32_t, so one pair serves bytes and UTF-16 units alike and
// can be handed over as the map pointer of the string helpers below.
inline uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

inline uint8_t to_code_page(uint16_t unit)
{
    // A negative answer means that the code page has no byte for this unit. Substituting one byte
    // keeps the output at exactly one byte per unit, which the size calculations of the narrowing
    // exports depend on.
    const int b = plat_unicode_to_cp1252(unit);
    return b < 0 ? (uint8_t)'?' : (uint8_t)b;
}

// A guest text for a log line: at most TEXT_SHOWN bytes, bytes outside
// printable ASCII as \xNN; "?" for a null or unreadable text.
void shown_text(uint32_t va, char *out, size_t cap)
{
    const long n = va ? measure(va, 1, TEXT_SHOWN, "Rtl") : -1;
    if (n < 0) {
        snprintf(out, cap, "?");
        return;
    }
    size_t o = 0;
    // An escape takes four characters and the terminator one, hence the margin of 5. With the
    // callers' buffers of 4 * TEXT_SHOWN + 8 = 808 bytes, even 200 escaped bytes (800 characters)
    // fit.
    for (long k = 0; k < n && o + 5 < cap; k++) {
        const uint8_t c = kernel_host(va)[k];
        // The backslash is escaped too, as \x5C, so that an escape in the log cannot be confused
        // with the same characters in the guest's text.
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out[o++] = (char)c;
        else
            o += (size_t)snprintf(out + o, cap - o, "\\x%02X", c);
    }
    out[o] = 0;
}

// ---- Text to integer --------------------------------------------------------------------------

// Parses count characters read by `at` (8-bit or UTF-16) as the exports do.
template <typename At>
uint32_t parse_integer(At at, uint32_t count, uint32_t base, int wide, uint32_t *value)
{
    // Takes white space, at most one sign, a prefix when base is 0, then digits up to the first
    // character that is not a digit of the base. What follows is ignored, and text without any
    // digit gives 0 with STATUS_SUCCESS. The callers have limited base to 0 or 2..16.
    uint32_t k = 0;
    // The two exports differ here: the 8-bit one also skips vertical tab (11) and form feed (12),
    // the UTF-16 one does not.
    auto white = [wide](uint32_t c) { return wide ? (c == 9 || c == 10 || c == 13 || c == ' ') : (c == ' ' || (c >= 9 && c <= 13)); };
    while (k < count && white(at(k)))
        k++;
    int negative = 0;
    // One sign is consumed. In "+-5" the "-" is then met as a non-digit, so the value is 0. A
    // minus is applied at the end by 32-bit wraparound: "-1" gives 0xFFFFFFFF with STATUS_SUCCESS.
    if (k < count && (at(k) == '-' || at(k) == '+'))
        negative = at(k++) == '-';
    // The prefix counts only when the base is left open. With base 16 given, "0x1F" reads the 0,
    // stops at the x and yields 0; with base 0 it yields 31.
    if (base == 0) {
        if (k + 1 < count && at(k) == '0' && (at(k + 1) == 'x' || at(k + 1) == 'X')) {
            base = 16;
            k += 2;
        } else {
            // The leading 0 is not skipped, as it is a harmless octal digit: "017" gives 15 and a
            // lone "0" gives 0.
            base = k < count && at(k) == '0' ? 8 : 10;
        }
    }
    uint32_t status = STATUS_SUCCESS;
    uint64_t v = 0;
    for (; k < count; k++) {
        const uint32_t c = at(k);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // A digit too large for the base ends the number without an error: "19" in base 8 gives 1.
        if (digit >= base)
            break;
        // Before this step v is at most 0xFFFFFFFF and base at most 16, so the 64-bit product
        // cannot wrap and the test below sees the true value.
        v = v * base + digit;
        if (v > 0xFFFFFFFFull) {
            // Parsing stops at the first digit that takes the value past 32 bits, and the value is
            // held at the maximum: "4294967296" in base 10 gives 0xFFFFFFFF with
            // STATUS_INTEGER_OVERFLOW.
            v = 0xFFFFFFFFull;
            status = STATUS_INTEGER_OVERFLOW;
            break;
        }
    }
    *value = negative ? 0u - (uint32_t)v : (uint32_t)v;
    return status;
}

// The digits of value in base (2..16), most significant first; answers their count.
uint32_t integer_digits(uint32_t value, uint32_t base, char *digits)
{
    // 32 characters are the longest case, a 32-bit value in base 2. No terminating zero is added,
    // so callers work with the count. The base must have been checked: 0 would divide by zero, and
    // 1 would never bring the value down to 0.
    char reversed[32];
    uint32_t n = 0;
    // The digits come out lowest first and are turned round below: 10 in base 2 gives 0, 1, 0, 1
    // and then "1010". Testing at the end makes the value 0 produce the single digit "0".
    do {
        reversed[n++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value);
    for (uint32_t k = 0; k < n; k++)
        digits[k] = reversed[n - 1 - k];
    return n;
}

// ---- Time fields ------------------------------------------------------------------------------

enum : int64_t {
    // Times are counted in units of 100 ns: 10,000 to the millisecond, and 86,400,000 ms * 10,000
    // to the day.
    TICKS_PER_MS = 10000,
    TICKS_PER_DAY = 864000000000ll,
    FIRST_YEAR = 1601,
    // The last year that fits completely: a signed 64-bit count of 100 ns units from 1601 runs out
    // during 30828.
    LAST_YEAR = 30827,
};

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_1601(int64_t year, int64_t month, int64_t day)
{
    // Counted from 1 March of year 0 so that the leap day ends each cycle.
    year -= month <= 2;
    // Division truncates towards zero, so the calculation holds for years from 0 up;
    // RtlTimeFieldsToTime, which calls it, admits none before 1601.
    const int64_t era = year / 400;
    const int64_t yoe = year - era * 400;
    // Months are numbered from March = 0 to February = 11, and (153 * m + 2) / 5 is the number of
    // days before month m: 0 for March, 31 for April, 61 for May. The result is the zero-based day
    // of a year that starts on 1 March.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // yoe is 0..399, so there is no term for the 400-year rule; that leap day is the last day of
    // the era and is contained in the 146,097 days per era.
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t from_0000_03_01 = era * 146097 + doe;
    return from_0000_03_01 - 584694;  // 1601-01-01 is day 584,694 of that count
}

// The inverse of days_from_1601, for days of 0 or more. Day 0 gives z = 584694, era 4, doe 306,
// yoe 0, doy 306 and mp 10, which is January 1; the year 1600 of the March-based count then
// becomes 1601.
void date_from_days(int64_t days, int64_t *year, int64_t *month, int64_t *day)
{
    const int64_t z = days + 584694;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
    // matters on the final day of an era, doe = 146096: (146096 - 100 + 4 - 1) / 365 is 399, while
    // without it the result would be 400, a year too many.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Turns the day of the year back into a month counted from March: day 30 gives 152 / 153 = 0,
    // March, and day 31 gives 157 / 153 = 1, April. January and February are mp 10 and 11 and
    // belong to the next calendar year, so the year is raised by one for them.
    const int64_t mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = yoe + era * 400 + (*month <= 2);
}

int leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1..12, since it indexes the table directly. The leap day is added for February: 29
// days in 2000, 28 in 1900.
int64_t month_days(int64_t year, int64_t month)
{
    static const int8_t k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return k_days[month - 1] + (month == 2 && leap(year));
}

// ---- Status codes -----------------------------------------------------------------------------

uint32_t nt_status_to_dos_error(uint32_t status)
{
    // Codes without a case of their own answer 317, so a status that needs a particular error has
    // to be listed. For example STATUS_NO_MEMORY answers 8 and STATUS_INVALID_PARAMETER 87.
    switch (status) {
    case 0x00000000u: return 0;
    case 0x00000102u: return 1460;
    case 0x00000103u: return 997;
    case 0x00000104u: return 0;
    case 0x80000005u: return 234;
    case 0x80000006u: return 18;
    case 0xC0000008u: return 6;
    case 0xC000000Du: return 87;
    case 0xC0000011u: return 38;
    case 0xC0000017u: return 8;
    case 0xC0000018u: return 487;
    case 0xC0000022u: return 5;
    case 0xC0000023u: return 122;
    case 0xC0000034u: return 2;
    case 0xC0000035u: return 183;
    case 0xC000003Au: return 3;
    case 0xC00000BBu: return 50;
    default: return 317;
    }
}

} // namespace

// ---- Initialising and freeing -------------------------------------------------------------------

void bridge_RtlInitAnsiString(void)
{
    const uint32_t dest = kernel_arg(0), source = kernel_arg(1);
    // The exports take their arguments through kernel_arg and answer in g_regs.eax. It is set
    // before the checks so that the early returns leave a defined value.
    g_regs.eax = 0;
    if (!range_ok(dest, 8, "RtlInitAnsiString"))
        return;
    // Measured one byte beyond the limit so that the terminator of a 65,534-byte text is still
    // looked at. A longer text comes back as 65,535 and is cut to the limit below.
    const long n = source ? measure(source, 1, ANSI_LENGTH_LIMIT + 1, "RtlInitAnsiString") : -1;
    if (n < 0) {
        counted_write(dest, 0, 0, 0);
        return;
    }
    const uint32_t length = n > ANSI_LENGTH_LIMIT ? ANSI_LENGTH_LIMIT : (uint32_t)n;
    // The string refers to the caller's text rather than a copy, so it is valid only as long as
    // that text is, and it must not be given to RtlFreeAnsiString, which would pass the address to
    // the guest heap.
    counted_write(dest, length, length + 1, source);
}

void bridge_RtlInitUnicodeString(void)
{
    const uint32_t dest = kernel_arg(0), source = kernel_arg(1);
    g_regs.eax = 0;
    if (!range_ok(dest, 8, "RtlInitUnicodeString"))
        return;
    const long n = source ? measure(source, 2, UNICODE_LENGTH_LIMIT, "RtlInitUnicodeString") : -1;
    // A null source and an unreadable one both give an empty string with no buffer. Otherwise the
    // string points into the source itself, and MaximumLength counts the terminating zero as well.
    if (n < 0)
        counted_write(dest, 0, 0, 0);
    else
        counted_write(dest, (uint32_t)n, (uint32_t)n + 2, source);
}

// Unlike RtlInitUnicodeString this copies the text to the guest heap, and RtlFreeUnicodeString
// releases it. Answers 1 on success; on 0 the destination has not been written.
void bridge_RtlCreateUnicodeString(void)
{
    const uint32_t dest = kernel_arg(0), source = kernel_arg(1);
    g_regs.eax = 0;
    if (!range_ok(dest, 8, "RtlCreateUnicodeString") || !source)
        return;
    const long n = measure(source, 2, UNICODE_LENGTH_LIMIT, "RtlCreateUnicodeString");
    if (n < 0)
        return;
    const uint32_t buffer = heap_alloc((uint32_t)n + 2);
    if (!buffer)
        return;
    memmove(kernel_host(buffer), kernel_host(source), (size_t)n);
    // Written separately instead of being copied along, because a source cut at the length limit
    // has no zero at that place.
    kernel_wr16(buffer + (uint32_t)n, 0);
    counted_write(dest, (uint32_t)n, (uint32_t)n + 2, buffer);
    g_regs.eax = 1;
}

static void free_counted(const char *name)
{
    const uint32_t va = kernel_arg(0);
    counted s;
    g_regs.eax = 0;
    if (!counted_read(va, &s, name))
        return;
    // A string without a buffer is accepted and merely cleared. The buffer goes to the heap as it
    // is, so it must be one allocated there, as the converting exports do when asked to allocate.
    if (s.buffer)
        xbox_HeapFree(s.buffer);
    // Clearing the structure makes a second call on the same string find no buffer and leave the
    // heap alone.
    counted_write(va, 0, 0, 0);
}

void bridge_RtlFreeAnsiString(void) { free_counted("RtlFreeAnsiString"); }
void bridge_RtlFreeUnicodeString(void) { free_counted("RtlFreeUnicodeString"); }

// ---- Comparing --------------------------------------------------------------------------------

void bridge_RtlEqualString(void)
{
    counted a, b;
    // Only the low byte of the argument decides, so leftover bits in the rest of the word do not
    // switch on case folding.
    const int fold = kernel_arg(2) & 0xFF;
    g_regs.eax = 0;
    // Different lengths are settled before any text is read. A null buffer answers 0 here even
    // when both strings are empty, in contrast to RtlEqualUnicodeString.
    if (!counted_read(kernel_arg(0), &a, "RtlEqualString") || !counted_read(kernel_arg(1), &b, "RtlEqualString") ||
        !a.buffer || !b.buffer || a.length != b.length || !bridge_buf_ok(a.buffer, a.length, "RtlEqualString") ||
        !bridge_buf_ok(b.buffer, b.length, "RtlEqualString"))
        return;
    const uint8_t *p = kernel_host(a.buffer), *q = kernel_host(b.buffer);
    for (uint32_t k = 0; k < a.length; k++)
        if (fold ? upper(p[k]) != upper(q[k]) : p[k] != q[k])
            return;
    g_regs.eax = 1;
}

void bridge_RtlEqualUnicodeString(void)
{
    counted a, b;
    const int fold = kernel_arg(2) != 0;
    g_regs.eax = 0;
    if (!counted_read(kernel_arg(0), &a, "RtlEqualUnicodeString") ||
        !counted_read(kernel_arg(1), &b, "RtlEqualUnicodeString") || a.length != b.length)
        return;
    if (!a.buffer || !b.buffer) {
        // The lengths are known to match by now, so without a buffer the strings are equal exactly
        // when both are empty.
        g_regs.eax = a.length == 0;
        return;
    }
    if (!bridge_buf_ok(a.buffer, a.length, "RtlEqualUnicodeString") ||
        !bridge_buf_ok(b.buffer, b.length, "RtlEqualUnicodeString"))
        return;
    for (uint32_t k = 0; k < a.length / 2u; k++) {
        const uint32_t x = rd16(a.buffer + 2 * k), y = rd16(b.buffer + 2 * k);
        if (fold ? lower(x) != lower(y) : x != y)
            return;
    }
    g_regs.eax = 1;
}

// Compares two counted strings of `unit`-byte characters (RtlCompareString, RtlCompareUnicodeString).
static void compare_counted(uint32_t unit, int fold, const char *name)
{
    counted a, b;
    g_regs.eax = 0;
    // A null or refused string leaves the answer at 0, the same value that equal strings give.
    if (!counted_read(kernel_arg(0), &a, name) || !counted_read(kernel_arg(1), &b, name) || !a.buffer ||
        !b.buffer || !bridge_buf_ok(a.buffer, a.length, name) || !bridge_buf_ok(b.buffer, b.length, name))
        return;
    // Lengths are in bytes, so they are divided by unit to give characters. Only the common part
    // is compared; the lengths decide afterwards.
    const uint32_t count = (a.length < b.length ? a.length : b.length) / unit;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t x = unit == 1 ? kernel_host(a.buffer)[k] : rd16(a.buffer + 2 * k);
        uint32_t y = unit == 1 ? kernel_host(b.buffer)[k] : rd16(b.buffer + 2 * k);
        // Folding to lower case affects the order, not just equality: "_" (0x5F) sorts before "A",
        // which is compared as "a" (0x61), although unfolded "A" (0x41) comes first.
        if (fold) {
            x = lower(x);
            y = lower(y);
        }
        if (x != y) {
            // The sign carries the result: "a" against "c" gives -2, stored as 0xFFFFFFFE.
            g_regs.eax = (uint32_t)((int32_t)x - (int32_t)y);
            return;
        }
    }
    // With an equal common part the shorter string comes first. The difference is in bytes, so one
    // extra UTF-16 character gives 2.
    g_regs.eax = (uint32_t)((int32_t)a.length - (int32_t)b.length);
}

void bridge_RtlCompareString(void) { compare_counted(1, kernel_arg(2) & 0xFF, "RtlCompareString"); }
void bridge_RtlCompareUnicodeString(void) { compare_counted(2, kernel_arg(2) != 0, "RtlCompareUnicodeString"); }

// Answers the number of equal bytes from the start, so the blocks match when the answer is the
// length asked for. A refused range answers 0.
void bridge_RtlCompareMemory(void)
{
    const uint32_t a = kernel_arg(0), b = kernel_arg(1), length = kernel_arg(2);
    g_regs.eax = 0;
    if (!length || !range_ok(a, length, "RtlCompareMemory") || !range_ok(b, length, "RtlCompareMemory"))
        return;
    const uint8_t *p = kernel_host(a), *q = kernel_host(b);
    uint32_t n = 0;
    while (n < length && p[n] == q[n])
        n++;
    g_regs.eax = n;
}

void bridge_RtlCompareMemoryUlong(void)
{
    // The length is rounded down to whole 32-bit words: 10 bytes are compared as 8. The answer is
    // likewise a byte count and a multiple of 4.
    const uint32_t source = kernel_arg(0), length = kernel_arg(1) & ~3u, pattern = kernel_arg(2);
    g_regs.eax = 0;
    if (!length || !range_ok(source, length, "RtlCompareMemoryUlong"))
        return;
    uint32_t n = 0;
    while (n < length && kernel_rd32(source + n) == pattern)
        n += 4;
    g_regs.eax = n;
}

// ---- Copying, appending and case ----------------------------------------------------------------

// Copies min(Source.Length, Dest.MaximumLength) bytes, mapped by map when given.
static void copy_counted(uint32_t (*map)(uint32_t), const char *name)
{
    const uint32_t dest_va = kernel_arg(0);
    counted d, s;
    g_regs.eax = 0;
    if (!counted_read(dest_va, &d, name) || !counted_read(kernel_arg(1), &s, name))
        return;
    // A source that is too long is cut to the destination's MaximumLength without any sign of it
    // in the result. No terminating zero is added.
    const uint32_t n = s.length < d.maximum ? s.length : d.maximum;
    if (d.buffer && s.buffer) {
        if (!bridge_buf_ok(d.buffer, n, name) || !bridge_buf_ok(s.buffer, n, name))
            return;
        // The ranges may overlap, hence memmove. The mapping then works in place on the copied
        // bytes, so it does not depend on the source any more.
        memmove(kernel_host(d.buffer), kernel_host(s.buffer), n);
        if (map)
            for (uint32_t k = 0; k < n; k++)
                kernel_host(d.buffer)[k] = (uint8_t)map(kernel_host(d.buffer)[k]);
    }
    // Only Length changes; the destination keeps its own buffer and MaximumLength.
    kernel_wr16(dest_va, (uint16_t)n);
}

void bridge_RtlCopyString(void) { copy_counted(nullptr, "RtlCopyString"); }
void bridge_RtlCopyUnicodeString(void) { copy_counted(nullptr, "RtlCopyUnicodeString"); }
// The map is applied byte by byte, which suits 8-bit text only. On UTF-16 it would damage other
// characters, turning 0x4E61 into 0x4E41; case_unicode_string does that job by whole units.
void bridge_RtlUpperString(void) { copy_counted(upper, "RtlUpperString"); }

// Appends `bytes` bytes at guest `from` to the counted string at dest_va (read as d).
static uint32_t append_bytes(uint32_t dest_va, const counted &d, uint32_t from, uint32_t bytes, const char *name)
{
    // The append is done completely or not at all. Both sizes stem from 16-bit lengths or a
    // measured limit, so the 32-bit sum cannot wrap, and once it is within d.maximum the new
    // Length fits its field.
    if ((uint32_t)d.length + bytes > d.maximum)
        return STATUS_BUFFER_TOO_SMALL;
    // Nothing is asked of the source address when there are no bytes to take, which lets
    // RtlAppendUnicodeToString pass a null source.
    if (!bridge_buf_ok(d.buffer, (uint32_t)d.length + bytes, name) || (bytes && !bridge_buf_ok(from, bytes, name)))
        return STATUS_INVALID_PARAMETER;
    // No terminating zero is appended; the text ends where the new Length says.
    memmove(kernel_host(d.buffer + d.length), kernel_host(from), bytes);
    kernel_wr16(dest_va, (uint16_t)(d.length + bytes));
    return STATUS_SUCCESS;
}

static void append_counted(const char *name)
{
    const uint32_t dest_va = kernel_arg(0);
    counted d, s;
    if (!counted_read(dest_va, &d, name) || !counted_read(kernel_arg(1), &s, name) || !d.buffer || !s.buffer) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    g_regs.eax = append_bytes(dest_va, d, s.buffer, s.length, name);
}

// Lengths count bytes for both kinds of string, so the same helper serves 8-bit and UTF-16 text.
void bridge_RtlAppendStringToString(void) { append_counted("RtlAppendStringToString"); }
void bridge_RtlAppendUnicodeStringToString(void) { append_counted("RtlAppendUnicodeStringToString"); }

void bridge_RtlAppendUnicodeToString(void)
{
    const uint32_t dest_va = kernel_arg(0), source = kernel_arg(1);
    counted d;
    if (!counted_read(dest_va, &d, "RtlAppendUnicodeToString") || !d.buffer) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // A null source counts as empty and succeeds with the string unchanged. The limit, although
    // named for 8-bit text, is even, as measure requires for 2-byte units.
    const long n = source ? measure(source, 2, ANSI_LENGTH_LIMIT, "RtlAppendUnicodeToString") : 0;
    g_regs.eax = n < 0 ? STATUS_INVALID_PARAMETER
                       : append_bytes(dest_va, d, source, (uint32_t)n, "RtlAppendUnicodeToString");
}

static void case_unicode_string(uint32_t (*map)(uint32_t), const char *name)
{
    const uint32_t dest_va = kernel_arg(0), allocate = kernel_arg(2) & 0xFF;
    counted d, s;
    if (!counted_read(dest_va, &d, name) || !counted_read(kernel_arg(1), &s, name) || (!s.buffer && s.length) ||
        !bridge_buf_ok(s.buffer, s.length, name)) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // The text and a terminating zero. An allocated buffer gets this size; a buffer of the
    // caller's has to hold only the text, and the terminator is left out when it does not fit.
    const uint32_t room = (uint32_t)s.length + 2;
    const uint32_t status =
        ready_destination(dest_va, &d, s.length, room, allocate, STATUS_BUFFER_TOO_SMALL, name);
    if (status) {
        g_regs.eax = status;
        return;
    }
    // Each unit is read before its own place is written, so the destination may be the source
    // buffer itself. s was read before any allocation and still refers to the old text when both
    // arguments are the same string.
    for (uint32_t k = 0; k < s.length / 2u; k++)
        kernel_wr16(d.buffer + 2 * k, (uint16_t)map(rd16(s.buffer + 2 * k)));
    // The zero character only where the destination has room for it.
    if (d.buffer && (uint32_t)d.maximum >= room)
        kernel_wr16(d.buffer + (s.length & ~1u), 0);
    // Case mapping replaces one unit by one unit, so the length is that of the source.
    kernel_wr16(dest_va, s.length);
    g_regs.eax = STATUS_SUCCESS;
}

void bridge_RtlUpcaseUnicodeString(void) { case_unicode_string(upper, "RtlUpcaseUnicodeString"); }
void bridge_RtlDowncaseUnicodeString(void) { case_unicode_string(lower, "RtlDowncaseUnicodeString"); }

// The four character exports mask the argument to the width of their character, so the answer has
// zeros above it.
void bridge_RtlUpperChar(void) { g_regs.eax = upper(kernel_arg(0) & 0xFF); }
void bridge_RtlLowerChar(void) { g_regs.eax = lower(kernel_arg(0) & 0xFF); }
void bridge_RtlUpcaseUnicodeChar(void) { g_regs.eax = upper(kernel_arg(0) & 0xFFFF); }
void bridge_RtlDowncaseUnicodeChar(void) { g_regs.eax = lower(kernel_arg(0) & 0xFFFF); }

// ---- Converting between 8-bit and UTF-16 --------------------------------------------------------

// RtlAnsiStringToUnicodeString (to_wide) and RtlUnicodeStringToAnsiString; answers the status.
static uint32_t convert_counted(int to_wide, const char *name)
{
    const uint32_t dest_va = kernel_arg(0), allocate = kernel_arg(2) & 0xFF;
    counted d, s;
    if (!counted_read(dest_va, &d, name) || !counted_read(kernel_arg(1), &s, name) || !s.buffer ||
        !bridge_buf_ok(s.buffer, s.length, name))
        return STATUS_INVALID_PARAMETER;
    const uint32_t count = to_wide ? s.length : s.length / 2u;  // characters
    // Includes the terminating zero: 5 bytes widen to 12, and 10 bytes of UTF-16 narrow to 6. The
    // longest text that can be widened has 32,766 characters (65,534 bytes); one more would need
    // 65,536.
    const uint32_t room = to_wide ? 2 * count + 2 : count + 1;
    if (room > COUNTED_LIMIT)
        return STATUS_INVALID_PARAMETER;
    // An empty source is answered before the destination is readied, so nothing is allocated and
    // the destination stays as it was.
    if (!count)
        return STATUS_UNSUCCESSFUL;
    // The needed size includes the terminator here, unlike in case_unicode_string, so the zero
    // below can be written without a further test.
    const uint32_t status = ready_destination(dest_va, &d, room, room, allocate, STATUS_INSUFFICIENT_RESOURCES, name);
    if (status)
        return status;
    // The output may overlay the input: widening runs backwards, narrowing forwards.
    if (to_wide) {
        // With "AB" widened in place, B goes to bytes 2 and 3 first and then A to bytes 0 and 1.
        // Going forwards, the high byte of A would overwrite B before it was read.
        for (uint32_t k = count; k-- > 0;)
            kernel_wr16(d.buffer + 2 * k, plat_cp1252_to_unicode(kernel_host(s.buffer)[k]));
        kernel_wr16(d.buffer + 2 * count, 0);
        kernel_wr16(dest_va, (uint16_t)(2 * count));
    } else {
        // Character k is read from bytes 2k and 2k + 1 and written to byte k, so writing does not
        // get ahead of reading.
        for (uint32_t k = 0; k < count; k++)
            kernel_wr8(d.buffer + k, to_code_page(rd16(s.buffer + 2 * k)));
        kernel_wr8(d.buffer + count, 0);
        kernel_wr16(dest_va, (uint16_t)count);
    }
    return STATUS_SUCCESS;
}

void bridge_RtlAnsiStringToUnicodeString(void) { g_regs.eax = convert_counted(1, "RtlAnsiStringToUnicodeString"); }
void bridge_RtlUnicodeStringToAnsiString(void) { g_regs.eax = convert_counted(0, "RtlUnicodeStringToAnsiString"); }

// Stores a byte count through a guest pointer when it is given and usable.
static void store_count(uint32_t va, uint32_t count, const char *name)
{
    // The count is optional: with a null or refused pointer it is dropped, and the export's own
    // result does not change.
    if (range_ok(va, 4, name))
        kernel_wr32(va, count);
}

void bridge_RtlMultiByteToUnicodeN(void)
{
    static const char k_name[] = "RtlMultiByteToUnicodeN";
    const uint32_t out = kernel_arg(0), out_max = kernel_arg(1), count_va = kernel_arg(2);
    const uint32_t in = kernel_arg(3), in_bytes = kernel_arg(4);
    // The output size is in bytes and is rounded down to whole characters: 7 bytes take 3. Longer
    // input is cut without a separate status, so the stored count is what tells the caller how
    // much was converted.
    const uint32_t count = out_max / 2u < in_bytes ? out_max / 2u : in_bytes;
    // A null output is accepted only with a size of 0. The ranges are checked for the count
    // actually converted, not for the full sizes passed in.
    if ((!out && out_max) || (count && (!range_ok(out, 2ull * count, k_name) || !range_ok(in, count, k_name)))) {
        store_count(count_va, 0, k_name);
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    const uint8_t *p = kernel_host(in);
    // Backwards for the same reason as in convert_counted: the output may begin where the input
    // does. No terminating zero is written.
    for (uint32_t k = count; k-- > 0;)
        kernel_wr16(out + 2 * k, plat_cp1252_to_unicode(p[k]));
    store_count(count_va, 2 * count, k_name);
    g_regs.eax = count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void bridge_RtlMultiByteToUnicodeSize(void)
{
    const uint32_t count_va = kernel_arg(0), in_bytes = kernel_arg(2);
    if (!range_ok(count_va, 4, "RtlMultiByteToUnicodeSize") ||
        (in_bytes && !range_ok(kernel_arg(1), in_bytes, "RtlMultiByteToUnicodeSize"))) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // Every code-page byte is one UTF-16 character.
    const uint64_t size = 2ull * in_bytes;
    // From 0x80000000 input bytes on, the size no longer fits 32 bits; 0 is then stored and the
    // status is STATUS_UNSUCCESSFUL, as it is for empty input.
    kernel_wr32(count_va, size > 0xFFFFFFFFull ? 0 : (uint32_t)size);
    g_regs.eax = in_bytes && size <= 0xFFFFFFFFull ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

static void unicode_to_multibyte(uint32_t (*map)(uint32_t), const char *name)
{
    const uint32_t out = kernel_arg(0), out_max = kernel_arg(1), count_va = kernel_arg(2);
    // The input size arrives in bytes; an odd last byte is ignored.
    const uint32_t in = kernel_arg(3), in_chars = kernel_arg(4) / 2u;
    const uint32_t count = in_chars < out_max ? in_chars : out_max;
    if ((!out && out_max) || (count && (!range_ok(out, count, name) || !range_ok(in, 2ull * count, name)))) {
        store_count(count_va, 0, name);
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t unit = rd16(in + 2 * k);
        // The case mapping comes before the conversion and touches ASCII letters only, so accented
        // letters keep their case.
        kernel_wr8(out + k, to_code_page((uint16_t)(map ? map(unit) : unit)));
    }
    store_count(count_va, count, name);
    g_regs.eax = count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void bridge_RtlUnicodeToMultiByteN(void) { unicode_to_multibyte(nullptr, "RtlUnicodeToMultiByteN"); }
void bridge_RtlUpcaseUnicodeToMultiByteN(void) { unicode_to_multibyte(upper, "RtlUpcaseUnicodeToMultiByteN"); }

void bridge_RtlUnicodeToMultiByteSize(void)
{
    const uint32_t count_va = kernel_arg(0), in_bytes = kernel_arg(2);
    if (!range_ok(count_va, 4, "RtlUnicodeToMultiByteSize") ||
        (in_bytes && !range_ok(kernel_arg(1), in_bytes, "RtlUnicodeToMultiByteSize"))) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // Every UTF-16 character is one code-page byte ("?" where the code page has none).
    kernel_wr32(count_va, in_bytes / 2u);
    // Zero or one input byte makes no whole character and answers STATUS_UNSUCCESSFUL, with 0
    // stored as the size.
    g_regs.eax = in_bytes / 2u ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Integers ---------------------------------------------------------------------------------

void bridge_RtlCharToInteger(void)
{
    const uint32_t text = kernel_arg(0), base = kernel_arg(1), value_va = kernel_arg(2);
    // Base 0 leaves the choice to the prefix of the text. The output address is checked first, so
    // a refused one ends the call before any text is read.
    if ((base != 0 && (base < 2 || base > 16)) || !range_ok(value_va, 4, "RtlCharToInteger")) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // These defaults stand when text is null: the call stores 0 and succeeds.
    uint32_t value = 0, status = STATUS_SUCCESS;
    if (text) {
        const long n = measure(text, 1, ANSI_LENGTH_LIMIT, "RtlCharToInteger");
        if (n < 0) {
            g_regs.eax = STATUS_INVALID_PARAMETER;
            return;
        }
        const uint8_t *p = kernel_host(text);
        // measure has already checked the n bytes, and parse_integer does not read at or beyond
        // count, so the lambda can index the host pointer directly.
        status = parse_integer([p](uint32_t k) { return (uint32_t)p[k]; }, (uint32_t)n, base, 0, &value);
    }
    // Stored on overflow as well, so the caller finds the limited value next to
    // STATUS_INTEGER_OVERFLOW.
    kernel_wr32(value_va, value);
    g_regs.eax = status;
}

void bridge_RtlUnicodeStringToInteger(void)
{
    static const char k_name[] = "RtlUnicodeStringToInteger";
    const uint32_t string_va = kernel_arg(0), base = kernel_arg(1), value_va = kernel_arg(2);
    if ((base != 0 && (base < 2 || base > 16)) || !range_ok(value_va, 4, k_name)) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // Zeroed so that a null string address behaves like a string without a buffer: the value is 0
    // and the status success.
    counted s = {};
    if (string_va && !counted_read(string_va, &s, k_name)) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    uint32_t value = 0, status = STATUS_SUCCESS;
    if (s.buffer) {
        if (!bridge_buf_ok(s.buffer, s.length, k_name)) {
            g_regs.eax = STATUS_INVALID_PARAMETER;
            return;
        }
        const uint32_t buffer = s.buffer;
        // The length bounds the text, so no terminator is needed or looked for. An odd last byte
        // is dropped by the division.
        status = parse_integer([buffer](uint32_t k) { return (uint32_t)rd16(buffer + 2 * k); }, s.length / 2u, base,
                               1, &value);
    }
    kernel_wr32(value_va, value);
    g_regs.eax = status;
}

void bridge_RtlIntegerToChar(void)
{
    const uint32_t value = kernel_arg(0), base = kernel_arg(1), out_length = kernel_arg(2), text = kernel_arg(3);
    if (base < 2 || base > 16 || !range_ok(text, out_length, "RtlIntegerToChar")) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    char digits[32];
    const uint32_t n = integer_digits(value, base, digits);
    // The test comes before any write, so output that is too short is left unchanged.
    if (n > out_length) {
        g_regs.eax = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    // Right-aligned in the output, zero-padded; nothing is written past it.
    memset(kernel_host(text), '0', out_length - n);
    // 255 in base 16 with room for 4 has n = 2: "00" goes to text and "FF" to text + 2. No
    // terminating zero follows, as the number fills the whole output.
    memcpy(kernel_host(text + out_length - n), digits, n);
    g_regs.eax = STATUS_SUCCESS;
}

void bridge_RtlIntegerToUnicodeString(void)
{
    static const char k_name[] = "RtlIntegerToUnicodeString";
    const uint32_t value = kernel_arg(0), base = kernel_arg(1), string_va = kernel_arg(2);
    counted s;
    if (base < 2 || base > 16 || !counted_read(string_va, &s, k_name) || !s.buffer ||
        !bridge_buf_ok(s.buffer, s.maximum, k_name)) {
        g_regs.eax = STATUS_INVALID_PARAMETER;
        return;
    }
    // Room for a sign and the 32 digits of a base 2 value.
    char text[34];
    // Only base 10 is read as signed; in the other bases the same bits print as an unsigned value,
    // so 0xFFFFFFFF in base 16 is "FFFFFFFF".
    const int negative = base == 10 && (int32_t)value < 0;
    text[0] = '-';
    // For -5 the digit of 5 goes to text + 1 behind the sign and n is 2; a value without a sign
    // starts at text and overwrites the "-". Negating in unsigned arithmetic also handles
    // 0x80000000, which gives "-2147483648".
    const uint32_t n = negative + integer_digits(negative ? 0u - value : value, base, text + negative);
    // The terminator is not part of the requirement: "10" fits a MaximumLength of 4 without a
    // zero, and gets one from 6 bytes on.
    if (2 * n > s.maximum) {
        g_regs.eax = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    for (uint32_t k = 0; k < n; k++)
        kernel_wr16(s.buffer + 2 * k, (uint16_t)(uint8_t)text[k]);
    if (2 * n + 2 <= s.maximum)
        kernel_wr16(s.buffer + 2 * n, 0);
    kernel_wr16(string_va, (uint16_t)(2 * n));
    g_regs.eax = STATUS_SUCCESS;
}

void bridge_RtlExtendedIntegerMultiply(void)
{
    const uint64_t multiplicand = kernel_arg(0) | (uint64_t)kernel_arg(1) << 32;
    // The multiplier is sign-extended to 64 bits and multiplied unsigned, which gives the same low
    // 64 bits as a signed product without signed overflow: 5 times -2 is 0xFFFFFFFFFFFFFFF6.
    const uint64_t product = multiplicand * (uint64_t)(int64_t)(int32_t)kernel_arg(2);
    g_regs.eax = (uint32_t)product;
    // A 64-bit result is returned in two registers, the high half in edx and the low half in eax.
    g_regs.edx = (uint32_t)(product >> 32);
}

void bridge_RtlExtendedLargeIntegerDivide(void)
{
    const uint64_t dividend = kernel_arg(0) | (uint64_t)kernel_arg(1) << 32;
    const uint32_t divisor = kernel_arg(2), remainder_va = kernel_arg(3);
    // The division is unsigned. A divisor of 0 gives quotient and remainder 0 instead of raising a
    // divide fault in the host.
    const uint64_t quotient = divisor ? dividend / divisor : 0;
    store_count(remainder_va, divisor ? (uint32_t)(dividend % divisor) : 0, "RtlExtendedLargeIntegerDivide");
    g_regs.eax = (uint32_t)quotient;
    g_regs.edx = (uint32_t)(quotient >> 32);
}

// The 16-bit result is widened with zeros: 0x1234 gives 0x3412, whatever the high half of the
// argument held.
void bridge_RtlUshortByteSwap(void) { g_regs.eax = __builtin_bswap16((uint16_t)kernel_arg(0)); }
void bridge_RtlUlongByteSwap(void) { g_regs.eax = __builtin_bswap32(kernel_arg(0)); }

// ---- Memory -----------------------------------------------------------------------------------

void bridge_RtlZeroMemory(void)
{
    const uint32_t dest = kernel_arg(0), length = kernel_arg(1);
    // A length of 0 does nothing and leaves the address unchecked, so a null destination is fine
    // then.
    if (length && range_ok(dest, length, "RtlZeroMemory"))
        memset(kernel_host(dest), 0, length);
    g_regs.eax = 0;
}

void bridge_RtlFillMemory(void)
{
    const uint32_t dest = kernel_arg(0), length = kernel_arg(1);
    if (length && range_ok(dest, length, "RtlFillMemory"))
        memset(kernel_host(dest), (int)(kernel_arg(2) & 0xFF), length);
    g_regs.eax = 0;
}

void bridge_RtlMoveMemory(void)
{
    const uint32_t dest = kernel_arg(0), source = kernel_arg(1), length = kernel_arg(2);
    // Both ranges are checked before a byte is moved, so a refused source leaves the destination
    // unchanged. Overlapping blocks are handled by memmove.
    if (length && range_ok(dest, length, "RtlMoveMemory") && range_ok(source, length, "RtlMoveMemory"))
        memmove(kernel_host(dest), kernel_host(source), length);
    g_regs.eax = 0;
}

void bridge_RtlFillMemoryUlong(void)
{
    // The length is in bytes and rounded down to whole words: 10 bytes fill 8, and the last two
    // stay as they were.
    const uint32_t dest = kernel_arg(0), words = kernel_arg(1) / 4u, pattern = kernel_arg(2);
    if (words && range_ok(dest, 4ull * words, "RtlFillMemoryUlong"))
        for (uint32_t k = 0; k < words; k++)
            kernel_wr32(dest + 4 * k, pattern);
    g_regs.eax = 0;
}

// ---- Time fields ------------------------------------------------------------------------------

void bridge_RtlTimeToTimeFields(void)
{
    const uint32_t time_va = kernel_arg(0), fields_va = kernel_arg(1);
    g_regs.eax = 0;
    if (!range_ok(time_va, 8, "RtlTimeToTimeFields") || !range_ok(fields_va, 16, "RtlTimeToTimeFields"))
        return;
    int64_t time;
    memcpy(&time, kernel_host(time_va), 8);
    // In order: year, month, day, hour, minute, second, millisecond, weekday. A negative time, or
    // one after LAST_YEAR, stores these zeros instead of leaving the guest's fields untouched.
    int16_t f[8] = {};
    if (time >= 0) {
        // rest is the time of day in milliseconds; anything finer is dropped, so converting back
        // with RtlTimeFieldsToTime can give a slightly earlier time.
        const int64_t days = time / TICKS_PER_DAY, rest = time % TICKS_PER_DAY / TICKS_PER_MS;
        int64_t year, month, day;
        date_from_days(days, &year, &month, &day);
        if (year <= LAST_YEAR) {
            f[0] = (int16_t)year;
            f[1] = (int16_t)month;
            f[2] = (int16_t)day;
            // A rest of 3,723,004 ms gives hour 1, minute 62 % 60 = 2, second 3723 % 60 = 3 and
            // millisecond 4.
            f[3] = (int16_t)(rest / 3600000);
            f[4] = (int16_t)(rest / 60000 % 60);
            f[5] = (int16_t)(rest / 1000 % 60);
            f[6] = (int16_t)(rest % 1000);
            f[7] = (int16_t)((days + 1) % 7);  // 1601-01-01 was a Monday; Sunday is 0
        }
    }
    memcpy(kernel_host(fields_va), f, sizeof f);
}

void bridge_RtlTimeFieldsToTime(void)
{
    const uint32_t fields_va = kernel_arg(0), time_va = kernel_arg(1);
    g_regs.eax = 0;
    if (!range_ok(fields_va, 16, "RtlTimeFieldsToTime") || !range_ok(time_va, 8, "RtlTimeFieldsToTime"))
        return;
    int16_t f[8];
    memcpy(f, kernel_host(fields_va), sizeof f);
    const int64_t year = f[0], month = f[1], day = f[2];
    // The order matters: month is tested before month_days uses it as a table index. The weekday
    // field is not looked at, and on a refused date the output time is not written.
    if (year < FIRST_YEAR || year > LAST_YEAR || month < 1 || month > 12 || day < 1 ||
        day > month_days(year, month) || f[3] < 0 || f[3] > 23 || f[4] < 0 || f[4] > 59 || f[5] < 0 || f[5] > 59 ||
        f[6] < 0 || f[6] > 999)
        return;
    const int64_t ms = ((f[3] * 60 + f[4]) * 60 + f[5]) * 1000ll + f[6];
    // The year limit keeps this within a signed 64-bit value. 1601-01-01 at 00:00:00.001 gives 0
    // days and 10,000.
    const int64_t time = days_from_1601(year, month, day) * TICKS_PER_DAY + ms * TICKS_PER_MS;
    memcpy(kernel_host(time_va), &time, 8);
    g_regs.eax = 1;
}

// ---- Status codes and diagnostics -------------------------------------------------------------

void bridge_RtlNtStatusToDosError(void) { g_regs.eax = nt_status_to_dos_error(kernel_arg(0)); }

void bridge_RtlAssert(void)
{
    // Up to four characters for each shown byte, as \xNN, plus the terminating zero with some to
    // spare.
    char assertion[4 * TEXT_SHOWN + 8], file[4 * TEXT_SHOWN + 8];
    shown_text(kernel_arg(0), assertion, sizeof assertion);
    shown_text(kernel_arg(1), file, sizeof file);
    // The failed assertion is only logged; the guest continues after the call with 0 in eax.
    xbox_log(XBOX_LOG_ERROR, "RTL", "RtlAssert: %s:%u %s", file, kernel_arg(2), assertion);
    g_regs.eax = 0;
}

void bridge_RtlRip(void)
{
    char api[4 * TEXT_SHOWN + 8], expression[4 * TEXT_SHOWN + 8], message[4 * TEXT_SHOWN + 8];
    shown_text(kernel_arg(0), api, sizeof api);
    shown_text(kernel_arg(1), expression, sizeof expression);
    shown_text(kernel_arg(2), message, sizeof message);
    // Logged like an assertion, without stopping the guest. A null or unreadable text appears as
    // "?", so the three parts need no check of their own.
    xbox_log(XBOX_LOG_ERROR, "RTL", "RtlRip: %s - %s: %s", api, expression, message);
    g_regs.eax = 0;
}

void bridge_RtlGetCallersAddress(void)
{
    // No caller is looked up: both addresses are reported as 0, and either pointer may be null.
    store_count(kernel_arg(0), 0, "RtlGetCallersAddress");
    store_count(kernel_arg(1), 0, "RtlGetCallersAddress");
    g_regs.eax = 0;
}
