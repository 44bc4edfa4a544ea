// Formatted printing for the guest (see kernel_print.h) and its four exports.
#include "kernel/kernel_print.h"

#include <cstdio>
#include <cstring>

#include "kernel/kernel_adapters.h"
#include "kernel/kernel_guest.h"
#include "platform/plat_text.h"

namespace {

// GUEST_PAGE has to stay a power of two, because the page ends below are computed by OR-ing an
// address with GUEST_PAGE - 1.
enum : uint32_t { FLAGS_MAX = 7, GUEST_PAGE = 4096 };

// Whether a terminated text starts at va within max bytes of readable guest
// memory (read a page at a time, up to the page holding the terminator).
int text_terminated(uint32_t va, uint32_t max)
{
    uint32_t n = 0;
    while (n < max) {
        // The sum is 64 bits wide so that a text near the top of the address space runs into the 4
        // GiB check instead of wrapping to address 0.
        const uint64_t at = (uint64_t)va + n;
        if (at >= 0x100000000ull)
            break;
        const uint64_t page_end = (at | (GUEST_PAGE - 1)) + 1;
        // The first chunk ends at the page boundary and later ones are whole pages, or less when
        // max runs out: from 0x1FF0 the chunks are 16 bytes, then 4096. A short text just before
        // an unreadable page therefore still passes.
        const uint32_t chunk = (uint32_t)(page_end - at < max - n ? page_end - at : max - n);
        if (!recomp_guest_readable((uint32_t)at, chunk))
            break;
        if (memchr(kernel_host((uint32_t)at), 0, chunk))
            return 1;
        n += chunk;
    }
    return 0;
}

// The bytes from va, up to max, that the guest may write: whole pages of
// guest RAM or of the contiguous window that are read-write, none in the
// first page.
uint32_t writable_extent(uint32_t va, uint32_t max)
{
    const uint64_t ram = g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram;
    uint32_t n = 0;
    while (n < max && va > 4095) {
        const uint64_t at = (uint64_t)va + n;
        const uint64_t page_end = (at | (GUEST_PAGE - 1)) + 1;
        const uint32_t chunk = (uint32_t)(page_end - at < max - n ? page_end - at : max - n);
        // A chunk never crosses a page, so one protection query at its start covers it. The range
        // test comes first and keeps addresses outside both windows away from the query.
        const int mapped = at + chunk <= ram || (at >= 0x80000000u && at + chunk <= 0x88000000ull);
        if (!mapped || plat_vmem_query(kernel_host((uint32_t)at)) != PLAT_PROT_RW)
            break;
        n += chunk;
    }
    return n;
}

// Length of the guest text at va in units of `unit` bytes: up to its
// terminator, max units, or the end of readable memory.
uint32_t guest_text_length(uint32_t va, uint32_t max, uint32_t unit)
{
    uint32_t n = 0;
    while (n < max) {
        const uint64_t at = (uint64_t)va + (uint64_t)n * unit;
        // Each unit is checked before it is read, so a text bounded by a precision needs no
        // terminator and nothing past the limit is touched.
        if (at + unit > 0x100000000ull || !recomp_guest_readable((uint32_t)at, unit))
            break;
        const uint8_t *p = kernel_host((uint32_t)at);
        if (unit == 1 ? p[0] == 0 : (p[0] | p[1]) == 0)
            break;
        n++;
    }
    return n;
}

// The guest argument list.
struct arg_list {
    // Guest address of the next argument. It advances even when a slot is unreadable; such a slot
    // reads as 0, and the following arguments keep their places.
    uint32_t pos;
    uint32_t next32(void)
    {
        const uint32_t at = pos;
        pos += 4;
        return recomp_guest_readable(at, 4) ? kernel_rd32(at) : 0;
    }
    uint64_t next64(void)
    {
        // The low half is read in a statement of its own because the operands of | have no fixed
        // evaluation order. A 64-bit argument takes two consecutive 4-byte slots, with no
        // alignment gap.
        const uint64_t lo = next32();
        return lo | (uint64_t)next32() << 32;
    }
};

// The output and its capacity rule: before each character, position + 1 must
// stay below the capacity.
struct sink {
    // The capacity must be at least 1, since the overflow path writes out[cap - 1]. Once full is
    // set, the text is already terminated and later puts change nothing.
    char *out;
    uint32_t cap;
    uint32_t pos;
    int full;
    int put(char c)
    {
        if (full)
            return 0;
        // With cap 4, three characters go to positions 0 to 2; the fourth finds 3 + 1 >= 4, writes
        // the NUL at position 3 and is dropped.
        if (pos + 1 >= cap) {
            out[cap - 1] = 0;
            full = 1;
            return 0;
        }
        out[pos++] = c;
        return 1;
    }
    int put_run(const char *s, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            if (!put(s[i]))
                return 0;
        return 1;
    }
    int pad(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            if (!put(' '))
                return 0;
        return 1;
    }
};

// Keeps a width or precision below the scratch size. Applied after every digit, it also stops a
// long digit run from overflowing the accumulator.
uint32_t cap_to_scratch(uint64_t v) { return v > FORMAT_SCRATCH - 1 ? FORMAT_SCRATCH - 1 : (uint32_t)v; }

// %s and its wide forms: the text (precision-limited) padded to the width.
void put_text(sink *o, uint32_t va, int wide, int left, uint32_t width, int has_prec, uint32_t prec)
{
    static const char null_text[] = "(null)";
    // A precision replaces the default limit and cuts the null text too: %.3s with a null pointer
    // prints "(nu".
    const uint32_t limit = has_prec ? prec : FORMAT_TEXT_MAX;
    uint32_t len;
    if (!va)
        len = (uint32_t)strlen(null_text) < limit ? (uint32_t)strlen(null_text) : limit;
    else
        len = guest_text_length(va, limit, wide ? 2 : 1);
    // Only one side is padded, always with spaces: "abc" at width 8 gets five, before the text or,
    // with the - flag, after it.
    const uint32_t fill = width > len ? width - len : 0;
    if (!left && !o->pad(fill))
        return;
    for (uint32_t i = 0; i < len; i++) {
        char c;
        if (!va) {
            c = null_text[i];
        } else if (wide) {
            const uint8_t *p = kernel_host(va + 2 * i);
            // Wide units are little-endian and each yields exactly one output byte, '?' where code
            // page 1252 has no match, so len also counts the characters written.
            const int b = plat_unicode_to_cp1252((uint16_t)(p[0] | p[1] << 8));
            c = b < 0 ? '?' : (char)b;
        } else {
            c = (char)*kernel_host(va + i);
        }
        if (!o->put(c))
            return;
    }
    if (left)
        o->pad(fill);
}

} // namespace

// Walks the format once, copying plain characters and rebuilding each conversion for the host's
// snprintf, whose result goes through the sink. Text conversions bypass snprintf because their
// pointers are guest addresses. Returns the characters stored without the NUL, and the loop stops
// as soon as the output is full.
uint32_t bridge_format_printf(char *out, uint32_t capacity, const char *format, uint32_t args)
{
    if (capacity == 0 || !out || !format)
        return 0;
    sink o{out, capacity, 0, 0};
    arg_list a{args};
    const char *f = format;
    while (*f && !o.full) {
        if (*f != '%') {
            o.put(*f++);
            continue;
        }
        f++;
        if (*f == '%') {
            o.put('%');
            f++;
            continue;
        }
        // Room for the seven parsed flags and the '-' that a negative * width adds.
        char flags[FLAGS_MAX + 2];
        uint32_t nflags = 0;
        // The test of *f matters: strchr also finds the terminating NUL, so without it the loop
        // would step past the end of the format.
        while (nflags < FLAGS_MAX && *f && strchr("-+ 0#", *f))
            flags[nflags++] = *f++;
        int left = memchr(flags, '-', nflags) != nullptr;
        uint32_t width = 0;
        if (*f == '*') {
            const int32_t w = (int32_t)a.next32();
            if (w < 0 && !left && nflags < FLAGS_MAX + 1) {
                flags[nflags++] = '-';
                left = 1;
            }
            // Negated in 64 bits, because -2147483648 has no positive 32-bit counterpart. A *
            // width of -6 becomes left alignment at width 6.
            width = cap_to_scratch(w < 0 ? -(int64_t)w : w);
            f++;
        } else {
            uint64_t w = 0;
            while (*f >= '0' && *f <= '9')
                w = cap_to_scratch(w * 10 + (uint64_t)(*f++ - '0'));
            width = (uint32_t)w;
        }
        int has_prec = 0;
        uint32_t prec = 0;
        if (*f == '.') {
            has_prec = 1;
            f++;
            if (*f == '*') {
                const int32_t p = (int32_t)a.next32();
                prec = p < 0 ? 0 : cap_to_scratch((uint32_t)p);
                f++;
            } else {
                uint64_t p = 0;
                while (*f >= '0' && *f <= '9')
                    p = cap_to_scratch(p * 10 + (uint64_t)(*f++ - '0'));
                prec = (uint32_t)p;
            }
        }
        // Size: hh h l ll q I64 (and w for wide text).
        const char *size = "";
        // A single l leaves size empty: guest longs are 32 bits, while a host long may be 64, and
        // the value is passed as an int. q and I64 are rewritten to ll, which the host
        // understands.
        int wide64 = 0, wide_text = 0;
        if (f[0] == 'h' && f[1] == 'h') {
            size = "hh";
            f += 2;
        } else if (f[0] == 'h') {
            size = "h";
            f++;
        } else if (f[0] == 'l' && f[1] == 'l') {
            size = "ll";
            wide64 = 1;
            f += 2;
        } else if (f[0] == 'l') {
            wide_text = 1;  // l: 32-bit integers; wide text for s
            f++;
        } else if (f[0] == 'q') {
            size = "ll";
            wide64 = 1;
            f++;
        } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            size = "ll";
            wide64 = 1;
            f += 3;
        } else if (f[0] == 'w') {
            wide_text = 1;
            f++;
        }
        const char conv = *f;
        if (!conv)
            break;  // the format ends inside a conversion
        f++;
        // The host format: %, flags, width, precision, size, conversion.
        char host[40];
        int h = 0;
        host[h++] = '%';
        memcpy(host + h, flags, nflags);
        h += (int)nflags;
        if (width)
            h += snprintf(host + h, sizeof host - (size_t)h, "%u", width);
        if (has_prec)
            h += snprintf(host + h, sizeof host - (size_t)h, ".%u", prec);
        char scratch[FORMAT_SCRATCH];
        // Stays -1 for the cases that write to the sink themselves or print nothing, so the copy
        // after the switch skips them.
        int n = -1;
        switch (conv) {
        case 'd':
        case 'i':
            snprintf(host + h, sizeof host - (size_t)h, "%sd", size);
            // The argument read must match the size: next64 takes two slots and next32 one, and a
            // mismatch would shift every later argument.
            n = wide64 ? snprintf(scratch, sizeof scratch, host, (long long)a.next64())
                       : snprintf(scratch, sizeof scratch, host, (int)a.next32());
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            snprintf(host + h, sizeof host - (size_t)h, "%s%c", size, conv);
            n = wide64 ? snprintf(scratch, sizeof scratch, host, (unsigned long long)a.next64())
                       : snprintf(scratch, sizeof scratch, host, (unsigned)a.next32());
            break;
        case 'c':
            snprintf(host + h, sizeof host - (size_t)h, "c");
            n = snprintf(scratch, sizeof scratch, host, (int)a.next32());
            break;
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G': {
            // The size is dropped because a floating-point argument is always an 8-byte double
            // here, so %lf and %f are the same.
            snprintf(host + h, sizeof host - (size_t)h, "%c", conv);
            const uint64_t bits = a.next64();
            double v;
            memcpy(&v, &bits, sizeof v);
            n = snprintf(scratch, sizeof scratch, host, v);
            break;
        }
        case 's':
        case 'S':
            put_text(&o, a.next32(), conv == 'S' || wide_text, left, width, has_prec, prec);
            break;
        case 'p':
            // Width and precision are ignored, giving eight lowercase digits. With # the prefix
            // counts toward the eight, so 0x1234 prints as 0x001234.
            n = snprintf(scratch, sizeof scratch, memchr(flags, '#', nflags) ? "%#08x" : "%08x", a.next32());
            break;
        case 'n': {
            const uint32_t target = a.next32();
            // Stores the number of characters written so far, and does so only after the target
            // passes the buffer check.
            if (target && bridge_buf_ok(target, 4, "RtlSprintf %n"))
                kernel_wr32(target, o.pos);
            break;
        }
        default:
            // An unknown conversion is echoed without its flags, width or size: %5y prints "%y".
            // It takes no argument of its own.
            o.put('%');
            o.put(conv);
            break;
        }
        // snprintf returns the length it wanted, which can exceed scratch for a large %f, so the
        // copy is limited to what was stored. Copying by count also keeps the zero byte of a %c
        // with value 0.
        if (n > 0)
            o.put_run(scratch, (uint32_t)n < sizeof scratch ? (uint32_t)n : (uint32_t)sizeof scratch - 1);
    }
    // Text that was cut and text that fits exactly return the same value: at capacity 4, both
    // "abc" and "abcdef" give 3.
    if (o.full)
        return capacity - 1;
    out[o.pos] = 0;
    return o.pos;
}

// ---- The printing exports (cdecl: the dispatcher pops nothing) ----------------------------------

namespace {

// Formats for one export: Buffer and Format checked, the capacity clamped to
// the writable part of Buffer, the format to readable memory.
void print_export(uint32_t buffer, uint32_t capacity, uint32_t format, uint32_t args, const char *name)
{
    // Set first so that every early return answers 0 to the guest.
    g_regs.eax = 0;
    if (!buffer || !format || capacity == 0)
        return;
    // Sixteen writable bytes before a read-only page turn a capacity of 100 into 16, hence at most
    // 15 characters and the NUL.
    const uint32_t room = writable_extent(buffer, capacity);
    if (room == 0) {
        xbox_log(XBOX_LOG_WARN, "RTL", "%s: buffer 0x%08X is outside writable guest memory", name, buffer);
        return;
    }
    const char *text = (const char *)kernel_host(format);
    // The formatter reads the format through a host pointer with no checks of its own, so the
    // terminator must be proven before the call.
    if (!text_terminated(format, FORMAT_TEXT_MAX)) {
        xbox_log(XBOX_LOG_WARN, "RTL", "%s: format at 0x%08X is not a terminated text in guest memory", name, format);
        return;
    }
    g_regs.eax = bridge_format_printf((char *)kernel_host(buffer), room, text, args);
}

} // namespace

// RtlSprintf(Buffer, Format, ...)
void bridge_RtlSprintf(void)
{
    // Buffer and Format fill the two 4-byte slots at esp, so the variable arguments start at esp +
    // 8.
    print_export(kernel_arg(0), FORMAT_PLAIN_CAPACITY, kernel_arg(1), g_regs.esp + 8, "RtlSprintf");
}

// RtlSnprintf(Buffer, Count, Format, ...)
void bridge_RtlSnprintf(void)
{
    // Count adds a third fixed slot, which moves the first variable argument to esp + 12.
    print_export(kernel_arg(0), kernel_arg(1), kernel_arg(2), g_regs.esp + 12, "RtlSnprintf");
}

// RtlVsprintf(Buffer, Format, ArgList)
void bridge_RtlVsprintf(void)
{
    const uint32_t list = kernel_arg(2);
    g_regs.eax = 0;
    // ArgList is itself the guest address of the first argument and takes the place of the stack
    // address. When it is null, Buffer stays untouched and the answer is 0.
    if (list)
        print_export(kernel_arg(0), FORMAT_PLAIN_CAPACITY, kernel_arg(1), list, "RtlVsprintf");
}

// RtlVsnprintf(Buffer, Count, Format, ArgList)
void bridge_RtlVsnprintf(void)
{
    const uint32_t list = kernel_arg(3);
    g_regs.eax = 0;
    if (list)
        print_export(kernel_arg(0), kernel_arg(1), kernel_arg(2), list, "RtlVsnprintf");
}
