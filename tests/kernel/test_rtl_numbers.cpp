// The Rtl exports on numbers through their import slots: text to integer and
// back, 64-bit multiply and divide, time fields, byte swaps, memory blocks
// and the status table. Python computes the expected answers of the integer
// and time tables in the same run (int(s, 0) and int(s, base), divmod, and
// datetime counted from 1601); the time cases cover 1601 to 30827.
#include "rtl_calls.h"

#include <random>
#include <sstream>

namespace {

// The oracle. Each input line is one case; each output line its answer.
const char k_oracle[] = R"PY(
import sys
from datetime import datetime, timedelta

EPOCH = datetime(1601, 1, 1)
DAY = 864000000000
CYCLE = 146097  # days in 400 Gregorian years

def to_int(text, base, wide):
    white = '\t\n\r ' if wide else '\t\n\v\f\r '
    i = 0
    while i < len(text) and text[i] in white:
        i += 1
    negative = False
    if i < len(text) and text[i] in '+-':
        negative = text[i] == '-'
        i += 1
    rest = text[i:]
    prefix = None
    if base == 0:
        if rest[:2] in ('0x', '0X'):
            base, rest, prefix = 16, rest[2:], '0x'
        elif rest[:1] == '0':
            base, prefix = 8, '0o'
        else:
            base, prefix = 10, ''
    digits = ''
    for ch in rest:
        if ch not in '0123456789abcdefABCDEF' or int(ch, 16) >= base:
            break
        digits += ch
    if not digits:
        value = 0
    elif prefix is not None:
        value = int(prefix + digits, 0)
    else:
        value = int(digits, base)
    status = 0
    if value > 0xFFFFFFFF:
        value, status = 0xFFFFFFFF, 0xC0000095
    if negative:
        value = -value % 2**32
    return value, status

def digits_of(value, base):
    text = ''
    while True:
        value, d = divmod(value, base)
        text = '0123456789ABCDEF'[d] + text
        if not value:
            return text

def fields(t):
    if t < 0:
        return [0] * 8
    days, rest = divmod(t, DAY)
    shift = 0
    while days >= 3000000:
        days -= CYCLE
        shift += 400
    d = EPOCH + timedelta(days=days, microseconds=rest // 10)
    year = d.year + shift
    if year > 30827:
        return [0] * 8
    return [year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond // 1000, d.isoweekday() % 7]

def to_time(y, mo, d, h, mi, s, ms):
    if not 1601 <= y <= 30827:
        return None
    cycles = 0
    while y > 9999:
        y -= 400
        cycles += 1
    try:
        dt = datetime(y, mo, d, h, mi, s, ms * 1000)
    except ValueError:
        return None
    delta = dt - EPOCH
    return (delta.days + cycles * CYCLE) * DAY + (delta.seconds * 1000 + delta.microseconds // 1000) * 10000

for line in open(sys.argv[1]):
    w = line.split()
    k, a = w[0], [int(x, 0) for x in w[1:3]] if w[0] == 'int' else [int(x, 0) for x in w[1:]]
    if k == 'int':
        print(*to_int(bytes.fromhex(w[3]).decode('utf-8') if len(w) > 3 else '', a[0], a[1]))
    elif k == 'itoc':
        text = digits_of(a[0], a[1])
        print('%d %s' % ((0xC0000023, '-') if len(text) > a[2] else (0, text.rjust(a[2], '0') or '-')))
    elif k == 'itou':
        v, base, room = a
        text = '-' + digits_of(2**32 - v, 10) if base == 10 and v >= 2**31 else digits_of(v, base)
        print('%d %s' % ((0xC0000023, '-') if 2 * len(text) > room else (0, text)))
    elif k == 'mul':
        m = a[1] - 2**32 if a[1] >= 2**31 else a[1]
        print(a[0] * m % 2**64)
    elif k == 'div':
        print(*(divmod(a[0], a[1]) if a[1] else (0, 0)))
    elif k == 't2f':
        print(*fields(a[0]))
    elif k == 'f2t':
        t = to_time(*a)
        print('0' if t is None else '1 %d' % t)
)PY";

// Runs the oracle over the case lines; one answer line per case.
std::vector<std::string> oracle(const std::vector<std::string> &cases)
{
    std::string text;
    for (const std::string &c : cases)
        text += c + "\n";
    // The script opens the path in sys.argv[1], so the cases travel through a file, and the same
    // relative name has to be used in both calls.
    write_file("oracle.in", text);
    const std::string out = tool_output({"python3", "-c", k_oracle, "oracle.in"});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // A count mismatch is only an EXPECT, so the run goes on. The resize below then pads with
    // empty strings or cuts extras, which keeps callers, who index answers by case position,
    // inside the vector.
    EXPECT_EQ(lines.size(), cases.size()) << "python3 answered " << out.substr(0, 400);
    lines.resize(cases.size());
    return lines;
}

// Reads eight bytes in host byte order. memcpy puts no alignment demand on va, which a cast to
// uint64_t * would.
uint64_t u64_at(uint32_t va)
{
    uint64_t v;
    memcpy(&v, g_xbox_mem_offset + va, 8);
    return v;
}

} // namespace

// Each text is parsed twice, first as 8-bit text through RtlCharToInteger, then as counted UTF-16
// through RtlUnicodeStringToInteger. The oracle answers are matched purely by position, so the
// loop that builds the cases and the loop that checks them must keep the same nesting and order.
TEST(RtlNumbers, TextToIntegerMatchesPython)
{
    RTL_BOOT();
    struct item {
        std::string text;
        uint32_t base;
    };
    // Some expected answers: 4294967296 saturates to 0xFFFFFFFF with status 0xC0000095, and
    // "-100000000" in base 16 saturates first and is then negated, giving 1 with that same status.
    // A prefix counts only when the base is 0, so "0xff" in base 16 stops at the x and gives 0.
    // "09" in base 0 is octal and stops at the 9, also 0. The text with \v and \f gives 5 in the
    // 8-bit form but 0 in the wide one, whose white space lacks those two characters.
    std::vector<item> items = {
        {"  -0x1A", 0}, {"0777", 0}, {"12z", 10}, {"99999999999", 10}, {"4294967295", 10}, {"4294967296", 10},
        {"-1", 10}, {"+42", 0}, {"0x", 0}, {"0X7fffffff", 0}, {"ff", 16}, {"FF", 16}, {"0xff", 16}, {"101", 2},
        {"102", 2}, {"777", 8}, {"8", 8}, {"zz", 10}, {"", 0}, {"\t\n\v\f\r 5", 0}, {"- 5", 10}, {"--5", 10},
        {"0b101", 0}, {"123abc", 16}, {"-2147483648", 10}, {"-4294967295", 10}, {"FFFFFFFF", 16},
        {"100000000", 16}, {"-100000000", 16}, {"zyx", 36 - 20}, {"1\xD9\xA1", 10}, {"  +0", 0}, {"09", 0},
    };
    // The fixed seed and plain modulo draws, rather than library distributions, make the random
    // cases identical on every run, so a failure can be repeated.
    std::mt19937 rng(20);
    const char alphabet[] = "0123456789abcdefABCDEFxX+- \t";
    // Repeated entries are weights: base 0 is drawn 3 times in 13, bases 10 and 16 twice each.
    const uint32_t bases[] = {0, 0, 0, 2, 3, 7, 8, 10, 10, 12, 15, 16, 16};
    for (int n = 0; n < 300; n++) {
        item it{"", bases[rng() % (sizeof bases / 4)]};
        // The length is 0 to 13 characters, so empty texts occur too. The alphabet index leaves
        // out the terminating zero of the array.
        for (uint32_t len = rng() % 14; len--;)
            it.text += alphabet[rng() % (sizeof alphabet - 1)];
        items.push_back(it);
    }
    std::vector<std::string> cases;
    // An empty text adds nothing after the last space. The oracle's split() then finds only three
    // words, and it falls back to '' for the text.
    for (int wide = 0; wide < 2; wide++)
        for (const item &it : items)
            cases.push_back("int " + std::to_string(it.base) + " " + std::to_string(wide) + " " + to_hex(it.text));
    const std::vector<std::string> expect = oracle(cases);

    const uint32_t text = scratch(256), value = scratch(4), str = scratch(8), wbuf = scratch(512);
    size_t line = 0;
    for (int wide = 0; wide < 2; wide++) {
        for (const item &it : items) {
            std::istringstream e(expect[line++]);
            uint32_t want_value = 0, want_status = 0;
            e >> want_value >> want_status;
            // A value that no case expects by design, so a call that returns the right status
            // without storing a result shows up in the value check.
            sg_wr32(value, 0x5A5A5A5A);
            uint32_t status;
            if (!wide) {
                put_bytes(text, it.text.c_str(), it.text.size() + 1);
                status = xcall("RtlCharToInteger", {text, it.base, value});
            } else {
                // The UTF-16 form of the text (its UTF-8 decoded; the cases are BMP only).
                std::u16string w;
                // Handles one-byte and two-byte sequences only: D9 A1 becomes (0x19 << 6) | 0x21 =
                // 0x661, a digit outside ASCII at which parsing must stop, leaving 1. A case with
                // a three-byte character would need another branch here.
                for (size_t k = 0; k < it.text.size(); k++) {
                    const unsigned char c = (unsigned char)it.text[k];
                    if (c < 0x80) {
                        w += (char16_t)c;
                    } else {
                        w += (char16_t)(((c & 0x1F) << 6) | (it.text[k + 1] & 0x3F));
                        k++;
                    }
                }
                // No terminator is copied, and units of an earlier, longer text may still follow
                // in wbuf. The export has to stop at the counted length, or it would pick up those
                // leftovers.
                put_bytes(wbuf, w.data(), 2 * w.size());
                put_counted(str, (uint16_t)(2 * w.size()), (uint16_t)(2 * w.size()), wbuf);
                status = xcall("RtlUnicodeStringToInteger", {str, it.base, value});
            }
            EXPECT_EQ(status, want_status) << (wide ? "wide " : "") << "'" << it.text << "' base " << it.base;
            EXPECT_EQ(sg_rd32(value), want_value) << (wide ? "wide " : "") << "'" << it.text << "' base " << it.base;
        }
    }

    // Bad bases and pointers; a null text stores 0.
    sg_text(text, "12");
    // 0x10000010 has 16 in its low byte, so it is refused only if the whole 32-bit base is
    // examined.
    for (uint32_t base : {1u, 17u, 0x10000010u})
        EXPECT_EQ(xcall("RtlCharToInteger", {text, base, value}), ST_INVALID) << base;
    EXPECT_EQ(xcall("RtlCharToInteger", {text, 10, 0}), ST_INVALID);
    EXPECT_EQ(xcall("RtlUnicodeStringToInteger", {str, 37, value}), ST_INVALID);
    sg_wr32(value, 7);
    EXPECT_EQ(xcall("RtlCharToInteger", {0, 10, value}), ST_OK);
    EXPECT_EQ(sg_rd32(value), 0u);
    sg_wr32(value, 7);
    EXPECT_EQ(xcall("RtlUnicodeStringToInteger", {0, 10, value}), ST_OK);
    EXPECT_EQ(sg_rd32(value), 0u);
}

// The items go to the oracle as one block of itoc cases followed by one block of itou cases, so
// answer n belongs to RtlIntegerToChar and answer items.size() + n to RtlIntegerToUnicodeString.
TEST(RtlNumbers, IntegerToTextMatchesPython)
{
    RTL_BOOT();
    struct item {
        uint32_t value, base, room;
    };
    // Pairs on both sides of the limit: 0xFFFFFFFF in base 2 needs 32 digits, so room 32 passes
    // and 31 fails. 0x80000000 in base 10 differs by export: the 8-bit form is unsigned with 10
    // digits, while the Unicode form is "-2147483648", 11 characters, and so fails with room 10.
    std::vector<item> items = {
        {255, 16, 4}, {0, 10, 1}, {0, 2, 3}, {0xFFFFFFFFu, 2, 32}, {0xFFFFFFFFu, 2, 31}, {0x80000000u, 10, 11},
        {0x80000000u, 10, 10}, {12345, 10, 5}, {12345, 10, 4}, {7, 8, 0}, {1000, 7, 9}, {0xDEADBEEFu, 16, 8},
    };
    std::mt19937 rng(21);
    // The random shift spreads the values over all magnitudes instead of mostly ten-digit ones.
    // Bases run from 2 to 16 and room from 0 to 35, just past the 32 digits of the longest text.
    for (int n = 0; n < 200; n++)
        items.push_back({(uint32_t)rng() >> (rng() % 32), 2 + (uint32_t)rng() % 15, (uint32_t)rng() % 36});
    std::vector<std::string> cases;
    for (const item &it : items)
        cases.push_back("itoc " + std::to_string(it.value) + " " + std::to_string(it.base) + " " +
                        std::to_string(it.room));
    // Room is in characters for the 8-bit export but in bytes here, hence the doubling. The oracle
    // compares it with 2 * len(text).
    for (const item &it : items)
        cases.push_back("itou " + std::to_string(it.value) + " " + std::to_string(it.base) + " " +
                        std::to_string(2 * it.room));
    const std::vector<std::string> expect = oracle(cases);

    const uint32_t out = scratch(128), str = scratch(8);
    for (size_t n = 0; n < items.size(); n++) {
        const item &it = items[n];
        std::istringstream e(expect[n]);
        uint32_t want;
        std::string text;
        e >> want >> text;
        // The largest room is 35 characters, or 70 bytes in the Unicode pass, so the guard byte
        // just after the room is still inside these 128 bytes.
        memset(g_xbox_mem_offset + out, '#', 128);
        EXPECT_EQ(xcall("RtlIntegerToChar", {it.value, it.base, it.room, out}), want) << it.value << " " << it.base;
        if (want == ST_OK) {
            // The 8-bit form fills its whole length with leading zeros: 1000 in base 7 with room 9
            // gives "000002626".
            EXPECT_EQ(get_bytes(out, it.room), it.room ? text : "") << it.value << " base " << it.base;
        }
        // Nothing is written past the output length, not even a terminator.
        EXPECT_EQ(sg_rd8(out + it.room), '#') << it.value << " base " << it.base << " room " << it.room;
    }
    for (size_t n = 0; n < items.size(); n++) {
        const item &it = items[n];
        std::istringstream e(expect[items.size() + n]);
        uint32_t want;
        std::string text;
        e >> want >> text;
        const uint32_t room = 2 * it.room;
        memset(g_xbox_mem_offset + out, '#', 128);
        // Length starts at 3, an odd number that no successful call can leave behind, since UTF-16
        // lengths are even. Finding it again after a failure proves the string header was not
        // touched.
        put_counted(str, 3, (uint16_t)room, out);
        EXPECT_EQ(xcall("RtlIntegerToUnicodeString", {it.value, it.base, str}), want) << it.value << " " << it.base;
        if (want != ST_OK) {
            EXPECT_EQ(get_counted(str).length, 3);
            continue;
        }
        EXPECT_EQ(get_counted(str).length, 2 * text.size());
        std::string got;
        for (size_t k = 0; k < text.size(); k++)
            got += (char)rd16(out + 2 * (uint32_t)k);
        EXPECT_EQ(got, text);
        // A terminator is expected only when it fits: value 0 with 6 bytes of room has one at
        // offset 2, while 12345 with exactly 10 bytes has none and still succeeds.
        if (2 * text.size() + 2 <= room) {
            EXPECT_EQ(rd16(out + 2 * (uint32_t)text.size()), 0);
        }
        EXPECT_EQ(sg_rd8(out + room), '#');  // never past MaximumLength
    }
    // Null output, bad bases.
    EXPECT_EQ(xcall("RtlIntegerToChar", {1, 10, 4, 0}), ST_INVALID);
    EXPECT_EQ(xcall("RtlIntegerToChar", {1, 1, 4, out}), ST_INVALID);
    EXPECT_EQ(xcall("RtlIntegerToChar", {1, 17, 4, out}), ST_INVALID);
    EXPECT_EQ(xcall("RtlIntegerToChar", {1, 10, 0xFFFFFFF0u, out}), ST_INVALID);  // a length past guest memory
    EXPECT_EQ(xcall("RtlIntegerToUnicodeString", {1, 0, str}), ST_INVALID);
    EXPECT_EQ(xcall("RtlIntegerToUnicodeString", {1, 10, 0}), ST_INVALID);
    // Valid string header with room for 20 bytes but a null buffer, which is refused like a null
    // string pointer.
    put_counted(str, 0, 20, 0);
    EXPECT_EQ(xcall("RtlIntegerToUnicodeString", {1, 10, str}), ST_INVALID);
}

// The two exports read the same 32-bit operand differently: the multiplier is signed, the divisor
// unsigned. Both return 64 bits, the low half as the call result and the high half in edx.
TEST(RtlNumbers, MultiplyAndDivideMatchPython)
{
    RTL_BOOT();
    // With (uint64_t)-5 and 0xFFFFFFFD the product is -5 * -3 = 15, yet the division uses the
    // divisor 4294967293. ~0 divided by 0xFFFFFFFF gives 0x100000001, a quotient wider than 32
    // bits. A zero divisor must give quotient 0 and remainder 0 instead of faulting.
    std::vector<std::pair<uint64_t, uint32_t>> items = {
        {1ull << 40, 3}, {0, 0}, {12345, 0}, {~0ull, 1}, {~0ull, 0xFFFFFFFFu}, {0x7FFFFFFFFFFFFFFFull, 2},
        {0x8000000000000000ull, 0x80000000u}, {10, 0xFFFFFFFFu}, {(uint64_t)-5, 0xFFFFFFFDu}};
    std::mt19937_64 rng(22);
    for (int n = 0; n < 200; n++)
        items.push_back({rng() >> (rng() % 64), (uint32_t)(rng() >> (rng() % 64))});
    std::vector<std::string> cases;
    for (const auto &it : items)
        cases.push_back("mul " + std::to_string(it.first) + " " + std::to_string(it.second));
    for (const auto &it : items)
        cases.push_back("div " + std::to_string(it.first) + " " + std::to_string(it.second));
    const std::vector<std::string> expect = oracle(cases);

    const uint32_t rem = scratch(4);
    for (size_t n = 0; n < items.size(); n++) {
        const uint64_t a = items[n].first;
        const uint32_t b = items[n].second;
        const uint64_t want = strtoull(expect[n].c_str(), nullptr, 10);
        // Seeds edx so that a call which sets only the low half yields a wrong product instead of
        // passing on a leftover high half.
        g_regs.edx = 0x12345678;
        const uint32_t lo = xcall("RtlExtendedIntegerMultiply", {(uint32_t)a, (uint32_t)(a >> 32), b});
        EXPECT_EQ(lo | (uint64_t)g_regs.edx << 32, want) << a << " * " << (int32_t)b;

        std::istringstream e(expect[items.size() + n]);
        uint64_t q;
        uint32_t r;
        e >> q >> r;
        sg_wr32(rem, 0xEEEEEEEE);
        const uint32_t qlo = xcall("RtlExtendedLargeIntegerDivide", {(uint32_t)a, (uint32_t)(a >> 32), b, rem});
        EXPECT_EQ(qlo | (uint64_t)g_regs.edx << 32, q) << a << " / " << b;
        EXPECT_EQ(sg_rd32(rem), r) << a << " % " << b;
        xcall("RtlExtendedLargeIntegerDivide", {(uint32_t)a, (uint32_t)(a >> 32), b, 0});  // no remainder pointer
    }
}

// Times are converted to fields first, then fields to times, with the second group's answers
// starting at times.size(). Python's datetime ends at year 9999, so for later years the oracle
// moves the date by whole 400-year cycles, which keep both the leap years and the weekdays.
TEST(RtlNumbers, TimeFieldsMatchPython)
{
    RTL_BOOT();
    const int64_t day = 864000000000ll;
    // Times count 100 ns units, so 9999 is still millisecond 0 and 10000 is millisecond 1.
    // 2650467744000000000 is the first instant of year 10000. Negative times, and INT64_MAX, which
    // falls in year 30828, must give eight zero fields.
    std::vector<int64_t> times = {0, 1, 9999, 10000, day - 1, day, 116444736000000000ll /* 1970 */,
                                  -1, INT64_MIN, INT64_MAX, 2650467743999999999ll, 2650467744000000000ll,
                                  1125899906842624ll, 2650467743990000000ll, 504911232000000000ll /* 3201 */};
    std::mt19937_64 rng(23);
    for (int n = 0; n < 300; n++)
        times.push_back((int64_t)(rng() % 2650467744000000000ull) + (n % 3 == 0 ? 0 : 0));
    for (int n = 0; n < 50; n++)
        times.push_back((int64_t)(rng() % 140000000000000000ull));  // 1601 to the 2040s
    struct f7 {
        int y, mo, d, h, mi, s, ms;
    };
    // Leap rules are probed on both sides: 2000, 2400 and 12000 have a 29 February, while 1900,
    // 2100 and 12100 do not. The others step one past a limit in a single field, such as hour 24
    // or millisecond 1000.
    std::vector<f7> fields = {
        {1601, 1, 1, 0, 0, 0, 0}, {1600, 12, 31, 23, 59, 59, 999}, {30827, 12, 31, 23, 59, 59, 999},
        {30828, 1, 1, 0, 0, 0, 0}, {2000, 2, 29, 12, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2100, 2, 29, 0, 0, 0, 0},
        {2400, 2, 29, 0, 0, 0, 0}, {2023, 4, 31, 0, 0, 0, 0}, {2023, 13, 1, 0, 0, 0, 0}, {2023, 0, 1, 0, 0, 0, 0},
        {2023, 1, 0, 0, 0, 0, 0}, {2023, 1, 1, 24, 0, 0, 0}, {2023, 1, 1, 0, 60, 0, 0}, {2023, 1, 1, 0, 0, 60, 0},
        {2023, 1, 1, 0, 0, 0, 1000}, {2023, 1, 1, -1, 0, 0, 0}, {2023, 1, 1, 0, 0, 0, -1}, {-1, 1, 1, 0, 0, 0, 0},
        {12000, 2, 29, 1, 2, 3, 4}, {12100, 2, 29, 1, 2, 3, 4}, {29999, 7, 4, 13, 14, 15, 16},
    };
    // Years reach 1601 + 29226 = 30827, the last one accepted. Days go up to 31 in every month, so
    // some draws are impossible dates such as 30 February, and refusal is expected for them.
    for (int n = 0; n < 300; n++)
        fields.push_back({1601 + (int)(rng() % 29227), 1 + (int)(rng() % 12), 1 + (int)(rng() % 31),
                          (int)(rng() % 24), (int)(rng() % 60), (int)(rng() % 60), (int)(rng() % 1000)});
    std::vector<std::string> cases;
    for (int64_t t : times)
        cases.push_back("t2f " + std::to_string(t));
    for (const f7 &f : fields) {
        char b[128];
        snprintf(b, sizeof b, "f2t %d %d %d %d %d %d %d", f.y, f.mo, f.d, f.h, f.mi, f.s, f.ms);
        cases.push_back(b);
    }
    const std::vector<std::string> expect = oracle(cases);

    const uint32_t tva = scratch(8), fva = scratch(16);
    for (size_t n = 0; n < times.size(); n++) {
        memcpy(g_xbox_mem_offset + tva, &times[n], 8);
        // A field the export leaves unwritten would read back as 0x5555 = 21845 and break the
        // comparison.
        memset(g_xbox_mem_offset + fva, 0x55, 16);
        xcall("RtlTimeToTimeFields", {tva, fva});
        // Builds the same space-separated line as the oracle: year, month, day, hour, minute,
        // second, millisecond, weekday, with Sunday as 0. The fields are read as signed 16-bit
        // numbers.
        std::string got;
        for (uint32_t k = 0; k < 8; k++)
            got += (k ? " " : "") + std::to_string((int16_t)rd16(fva + 2 * k));
        EXPECT_EQ(got, expect[n]) << "time " << times[n];
    }
    for (size_t n = 0; n < fields.size(); n++) {
        const f7 &f = fields[n];
        // The weekday passed in is 6 whatever the date, so the conversion has to ignore it:
        // 1601-01-01 was a Monday and must still be accepted.
        const int16_t v[8] = {(int16_t)f.y, (int16_t)f.mo, (int16_t)f.d, (int16_t)f.h,
                              (int16_t)f.mi, (int16_t)f.s, (int16_t)f.ms, 6};
        put_bytes(fva, v, 16);
        // A refused date must leave the output as it was, so the sentinel has to survive the call.
        const int64_t sentinel = 0x1122334455667788ll;
        memcpy(g_xbox_mem_offset + tva, &sentinel, 8);
        const uint32_t ok = xcall("RtlTimeFieldsToTime", {fva, tva});
        const std::string &e = expect[times.size() + n];
        if (e == "0") {
            EXPECT_EQ(ok, 0u) << f.y << "-" << f.mo << "-" << f.d << " " << f.h << ":" << f.mi << ":" << f.s;
            EXPECT_EQ((int64_t)u64_at(tva), sentinel);
        } else {
            EXPECT_EQ(ok, 1u) << f.y << "-" << f.mo << "-" << f.d;
            // The answer is "1 " and the time, and substr(2) drops the flag. The flag is needed
            // because 1601-01-01 is valid with a time of 0, which alone could not be told from a
            // refusal.
            EXPECT_EQ(std::to_string((int64_t)u64_at(tva)), e.substr(2)) << f.y << "-" << f.mo << "-" << f.d;
            // And back: the same fields with the weekday filled in.
            xcall("RtlTimeToTimeFields", {tva, fva});
            // Year at byte 0 and millisecond at byte 12 are the first and seventh 16-bit fields.
            EXPECT_EQ((int16_t)rd16(fva), f.y);
            EXPECT_EQ((int16_t)rd16(fva + 12), f.ms);
        }
    }
    EXPECT_EQ(xcall("RtlTimeFieldsToTime", {0, tva}), 0u);
    EXPECT_EQ(xcall("RtlTimeFieldsToTime", {fva, 0}), 0u);
    xcall("RtlTimeToTimeFields", {0, fva});
    xcall("RtlTimeToTimeFields", {tva, 0});
}

TEST(RtlNumbers, SwapsMemoryAndStatus)
{
    RTL_BOOT();
    // Only the low 16 bits take part: 0x1234 becomes 0x3412, and the 0xAABB above them must not
    // leak into the result.
    EXPECT_EQ(xcall("RtlUshortByteSwap", {0xAABB1234u}), 0x3412u);
    EXPECT_EQ(xcall("RtlUlongByteSwap", {0x12345678u}), 0x78563412u);

    const uint32_t a = scratch(64), b = scratch(64);
    memset(g_xbox_mem_offset + a, '#', 64);
    // The fill value is cut to its low byte, 0x141 to 0x41 or 'A'. Starting at a + 1 leaves a '#'
    // on each side to show a write out of range.
    xcall("RtlFillMemory", {a + 1, 10, 0x141});
    EXPECT_EQ(get_bytes(a, 12), "#AAAAAAAAAA#");
    xcall("RtlZeroMemory", {a + 2, 3});
    EXPECT_EQ(get_bytes(a, 6), std::string("#A\0\0\0A", 6));
    // 11 / 4 gives two whole words, each stored low byte first as "abcd". The last four bytes are
    // expected to be zero without b being filled beforehand, so the check relies on scratch memory
    // starting out zeroed.
    xcall("RtlFillMemoryUlong", {b, 11, 0x64636261});
    EXPECT_EQ(get_bytes(b, 12), std::string("abcdabcd\0\0\0\0", 12));  // Length / 4 words
    put_bytes(a, "0123456789", 10);
    // The destination lies above the source, so a plain ascending byte copy would reread its own
    // output and give "0101010189". The next move goes the other way and would break a descending
    // copy, so both directions are needed.
    xcall("RtlMoveMemory", {a + 2, a, 6});  // overlapping
    EXPECT_EQ(get_bytes(a, 10), "0101234589");
    xcall("RtlMoveMemory", {a, a + 4, 6});
    EXPECT_EQ(get_bytes(a, 10), "2345894589");
    // Zero length and a null destination must both be harmless; the '2' left at the start of a by
    // the last move shows that nothing was cleared.
    xcall("RtlZeroMemory", {a, 0});
    xcall("RtlFillMemory", {0, 5, 1});
    EXPECT_EQ(sg_rd8(a), '2');

    // The status is matched as a full 32-bit value. Nonzero does not imply an error, as 0x00000104
    // gives 0, and the three statuses of the last row share the answer 317.
    const struct {
        uint32_t status, error;
    } k_table[] = {
        {0x00000000, 0},    {0x00000102, 1460}, {0x00000103, 997}, {0x00000104, 0},   {0x80000005, 234},
        {0x80000006, 18},   {0xC0000008, 6},    {0xC000000D, 87},  {0xC00000BB, 50},  {0xC0000011, 38},
        {0xC0000017, 8},    {0xC0000018, 487},  {0xC0000022, 5},   {0xC0000023, 122}, {0xC0000034, 2},
        {0xC0000035, 183},  {0xC000003A, 3},    {0xC0000005, 317}, {0x00000001, 317}, {0xFFFFFFFF, 317},
    };
    for (const auto &k : k_table)
        EXPECT_EQ(xcall("RtlNtStatusToDosError", {k.status}), k.error) << std::hex << k.status;

    const uint32_t p1 = scratch(4), p2 = scratch(4);
    // The nonzero seeds make the zeros checked below count as stored by the call: the export
    // reports no addresses and clears both words.
    sg_wr32(p1, 9);
    sg_wr32(p2, 9);
    xcall("RtlGetCallersAddress", {p1, p2});
    EXPECT_EQ(sg_rd32(p1), 0u);
    EXPECT_EQ(sg_rd32(p2), 0u);
    xcall("RtlGetCallersAddress", {0, p2});
}

// The calls only leave traces in the kernel log, so their text is checked there, after all three
// have run. Control characters must appear as \x and two hex digits, which keeps a message with a
// newline on one log line.
TEST(RtlNumbers, AssertAndRipLogEscapedText)
{
    RTL_BOOT();
    const uint32_t expr = scratch(64), file = scratch(64);
    sg_text(expr, "x > 0\n\x01");
    sg_text(file, "game.c");
    EXPECT_EQ(xcall("RtlAssert", {expr, file, 42, 0}), 0u);
    // Null texts are legal and are logged as "?", while the line number 7 is still printed.
    xcall("RtlAssert", {0, 0, 7, 0});
    EXPECT_EQ(xcall("RtlRip", {file, 0, expr}), 0u);
    const std::string log = kernel_log_text();
    EXPECT_NE(log.find("[RTL   ] RtlAssert: game.c:42 x > 0\\x0A\\x01"), std::string::npos) << log;
    EXPECT_NE(log.find("[RTL   ] RtlAssert: ?:7 ?"), std::string::npos);
    // The second argument of RtlRip is null here, so its place between the file name and the
    // message shows "?".
    EXPECT_NE(log.find("[RTL   ] RtlRip: game.c - ?: x > 0\\x0A\\x01"), std::string::npos);
}
