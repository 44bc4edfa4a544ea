// The guest's formatted printing exports, called through the stand-in
// image's import slots with their arguments on the guest stack or in a guest
// argument list. A table of conversions is checked against Python's %
// formatting (python3 run from the test); the cases where the guest's
// convention differs from Python's, and the guards on guest memory, against
// fixed answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "kernel/kernel_print.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"
#include "support/program_run.h"

namespace {

enum : uint32_t {
    ORD_RtlSnprintf = 361,
    ORD_RtlSprintf = 362,
    ORD_RtlVsnprintf = 363,
    ORD_RtlVsprintf = 364,
    OUT_BYTES = 4096,
};

// One guest argument: a 32-bit word, a 64-bit integer, a double, or a text
// (8-bit, or UTF-16 code units) placed in guest memory.
struct garg {
    enum kind_t { I32, I64, U64, F64, TEXT, WIDE } kind;
    int64_t i;
    double f;
    std::string text;
    std::vector<uint16_t> wide;
};
garg i32(int64_t v) { return {garg::I32, v, 0, {}, {}}; }
garg i64(int64_t v) { return {garg::I64, v, 0, {}, {}}; }
garg u64(uint64_t v) { return {garg::U64, (int64_t)v, 0, {}, {}}; }
garg f64(double v) { return {garg::F64, 0, v, {}, {}}; }
garg text(const std::string &t) { return {garg::TEXT, 0, 0, t, {}}; }
garg wide(std::vector<uint16_t> units) { return {garg::WIDE, 0, 0, {}, std::move(units)}; }

// The argument words of a list, texts copied into guest memory kept by keep.
std::vector<uint32_t> arg_words(const std::vector<garg> &args, std::vector<uint32_t> *keep)
{
    std::vector<uint32_t> words;
    for (const garg &a : args) {
        switch (a.kind) {
        case garg::I32:
            words.push_back((uint32_t)a.i);
            break;
        case garg::I64:
        case garg::U64:
            words.push_back((uint32_t)a.i);
            words.push_back((uint32_t)((uint64_t)a.i >> 32));
            break;
        case garg::F64: {
            uint64_t b;
            memcpy(&b, &a.f, sizeof b);
            words.push_back((uint32_t)b);
            words.push_back((uint32_t)(b >> 32));
            break;
        }
        case garg::TEXT:
        case garg::WIDE: {
            const uint32_t bytes = a.kind == garg::TEXT ? (uint32_t)a.text.size() + 1 : 2 * ((uint32_t)a.wide.size() + 1);
            const uint32_t va = xbox_HeapAlloc(bytes, 16);
            keep->push_back(va);
            if (a.kind == garg::TEXT) {
                memcpy(g_xbox_mem_offset + va, a.text.c_str(), bytes);
            } else {
                for (size_t k = 0; k < a.wide.size(); k++)
                    sg_wr16(va + 2 * (uint32_t)k, a.wide[k]);
                sg_wr16(va + 2 * (uint32_t)a.wide.size(), 0);
            }
            words.push_back(va);
            break;
        }
        }
    }
    return words;
}

void free_all(const std::vector<uint32_t> &vas)
{
    for (uint32_t va : vas)
        xbox_HeapFree(va);
}

// A cdecl call: the caller pops its own arguments afterwards.
uint32_t cdecl_call(uint32_t ordinal, std::initializer_list<uint32_t> fixed, const std::vector<uint32_t> &rest)
{
    const uint32_t esp = g_regs.esp;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it)
        sg_push(*it);
    const uint32_t r = kernel_call(ordinal, fixed);
    g_regs.esp = esp;
    return r;
}

class Print : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel_call_boot() && kernel_call_bind_all()) << "stand-in image not built";
        kernel_call_reset_stack();
        out = xbox_HeapAlloc(OUT_BYTES, 16);
        fmt = xbox_HeapAlloc(1024, 16);
        list = xbox_HeapAlloc(256, 16);
        memset(g_xbox_mem_offset + out, 0x5A, OUT_BYTES);
    }
    void TearDown() override
    {
        xbox_HeapFree(out);
        xbox_HeapFree(fmt);
        xbox_HeapFree(list);
    }
    // RtlSnprintf(out, count, format, args...) with its arguments on the stack.
    std::string snprintf_stack(const std::string &format, const std::vector<garg> &args, uint32_t count = OUT_BYTES,
                               uint32_t *result = nullptr)
    {
        std::vector<uint32_t> keep;
        sg_text(fmt, format.c_str());
        const uint32_t r = cdecl_call(ORD_RtlSnprintf, {out, count, fmt}, arg_words(args, &keep));
        if (result)
            *result = r;
        free_all(keep);
        return std::string((const char *)g_xbox_mem_offset + out, strnlen((const char *)g_xbox_mem_offset + out, OUT_BYTES));
    }
    // RtlVsnprintf(out, count, format, list) with the list at list + offset.
    std::string vsnprintf_list(const std::string &format, const std::vector<garg> &args, uint32_t offset,
                               uint32_t *result = nullptr)
    {
        std::vector<uint32_t> keep;
        sg_text(fmt, format.c_str());
        const std::vector<uint32_t> words = arg_words(args, &keep);
        for (size_t k = 0; k < words.size(); k++)
            sg_wr32(list + offset + 4 * (uint32_t)k, words[k]);
        const uint32_t r = kernel_call(ORD_RtlVsnprintf, {out, OUT_BYTES, fmt, list + offset});
        if (result)
            *result = r;
        free_all(keep);
        return std::string((const char *)g_xbox_mem_offset + out);
    }
    uint32_t out = 0, fmt = 0, list = 0;
};

struct py_case {
    const char *format;
    std::vector<garg> args;
};

std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

// Python literal of an argument, as Python's % formatting should see it.
std::string py_arg(const garg &a)
{
    char b[64];
    switch (a.kind) {
    case garg::I32:
    case garg::I64:
        snprintf(b, sizeof b, "%lld", (long long)a.i);
        return b;
    case garg::U64:
        snprintf(b, sizeof b, "%llu", (unsigned long long)a.i);
        return b;
    case garg::F64:
        snprintf(b, sizeof b, "float.fromhex('%a')", a.f);
        return b;
    case garg::TEXT:
        return "bytes.fromhex('" + hex(a.text) + "').decode('cp1252')";
    case garg::WIDE: {
        std::string units = "[";
        for (uint16_t u : a.wide)
            units += std::to_string(u) + ",";
        return "wide(" + units + "])";
    }
    }
    return "None";
}

} // namespace

// Each conversion through RtlSnprintf (arguments on the guest stack) and
// RtlVsnprintf (a list at an 8-aligned and at a 4-mod-8 address), against
// Python's % formatting of the same values. Size letters, which Python does
// not take, are dropped from the format Python sees; %S and %ls are its %s.
TEST_F(Print, ConversionsMatchPythonFormatting)
{
    const std::vector<uint16_t> hello = {'h', 0xE9, 'l', 'l', 'o'};
    const std::vector<uint16_t> mixed = {'a', 0x20AC, 0x4E2D, 'z'};  // euro sign has a byte; the CJK one does not
    const std::vector<py_case> cases = {
        {"plain text", {}},
        {"%d|%i|%u", {i32(-42), i32(7), i32(0xFFFFFFFF)}},
        {"[%5d][%-5d][%05d][%+d][% d][%+5d]", {i32(42), i32(42), i32(-42), i32(42), i32(42), i32(-3)}},
        {"[%.3d][%8.3d][%-8.3d][%.0d]", {i32(7), i32(-7), i32(7), i32(5)}},
        {"%x %X %#x %#X %08x %o", {i32(0xBEEF), i32(0xBEEF), i32(255), i32(255), i32(0x1F), i32(8)}},
        {"%ld %lx", {i32(-5), i32(0xABCDEF01)}},
        {"%lld %llu %llx", {i64(-1234567890123LL), u64(0xFFFFFFFFFFFFFFFFull), i64(0x123456789ABCDEFLL)}},
        {"%qd %I64x %I64u", {i64(9000000000LL), i64(0x7FFFFFFF00000001LL), i64(42)}},
        {"%d %lld %d", {i32(1), i64(-2), i32(3)}},
        {"%f %.2f %10.3f %-10.1f| %+f %.0f", {f64(1.5), f64(3.14159), f64(-2.5), f64(2.25), f64(0.1), f64(2.5)}},
        {"%e %.3e %E %12.4e", {f64(12345.678), f64(-0.000123), f64(1e100), f64(6.02e23)}},
        {"%g %g %g %G %.3g %#g %g", {f64(100000), f64(1e6), f64(1e-5), f64(1e-10), f64(3.14159), f64(1.5), f64(0)}},
        {"%d %f %d", {i32(9), f64(-0.0), i32(10)}},
        {"%s|%10s|%-10s|%.2s|%5.1s|%.0s|%s", {text("abc"), text("right"), text("left"), text("trunc"), text("xyz"), text("gone"), text("")}},
        {"%s", {text("caf\xE9 \x80uro")}},
        {"%S|%ls|%8S|%-8ws|%.3S|%S", {wide(hello), wide(hello), wide({'a', 'b'}), wide({'c'}), wide(hello), wide(mixed)}},
        {"%c%c%c", {i32('o'), i32('k'), i32('!')}},
        {"%*d|%-*d|%*d|%.*f|%*.*f", {i32(6), i32(42), i32(6), i32(42), i32(-4), i32(7), i32(2), f64(1.23456), i32(9), i32(3), f64(-1.5)}},
        {"100%% %d%%", {i32(5)}},
    };

    // Python's answers, one hex line per case.
    std::string script =
        "import re\n"
        "def wide(units):\n"
        "    return ''.join(chr(u) for u in units).encode('cp1252', 'replace').decode('cp1252')\n"
        "def py(f):\n"
        "    return re.sub(r'%([-+ 0#]*)(\\*|\\d+)?(\\.(?:\\*|\\d*))?(hh|h|ll|l|q|I64|w)?([a-zA-Z%])',\n"
        "                  lambda m: '%' + (m.group(1) or '') + (m.group(2) or '') + (m.group(3) or '') +\n"
        "                  ('s' if m.group(5) == 'S' else m.group(5)), f)\n"
        "cases = [\n";
    for (const py_case &c : cases) {
        script += "  (bytes.fromhex('" + hex(c.format) + "').decode('cp1252'), [";
        for (const garg &a : c.args)
            script += py_arg(a) + ",";
        script += "]),\n";
    }
    script += "]\nfor f, a in cases:\n    print((py(f) % tuple(a)).encode('cp1252').hex())\n";
    const std::string dir = temp_dir_make("print_py");
    const std::string path = dir + "/cases.py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    std::string py_out, py_err;
    const int status = program_run_all({"/usr/bin/python3", path}, {}, &py_out, &py_err, 30000);
    temp_dir_remove(dir);
    ASSERT_EQ(status, 0) << py_err;
    std::vector<std::string> expected;
    for (size_t at = 0, nl; (nl = py_out.find('\n', at)) != std::string::npos; at = nl + 1)
        expected.push_back(py_out.substr(at, nl - at));
    ASSERT_EQ(expected.size(), cases.size()) << py_out << py_err;

    for (size_t k = 0; k < cases.size(); k++) {
        const py_case &c = cases[k];
        SCOPED_TRACE(c.format);
        uint32_t r = 0;
        const std::string stack = snprintf_stack(c.format, c.args, OUT_BYTES, &r);
        EXPECT_EQ(hex(stack), expected[k]) << "stack: " << stack;
        EXPECT_EQ(r, stack.size());
        for (uint32_t offset : {0u, 4u}) {
            const std::string listed = vsnprintf_list(c.format, c.args, offset, &r);
            EXPECT_EQ(hex(listed), expected[k]) << "list at +" << offset << ": " << listed;
            EXPECT_EQ(r, listed.size());
        }
    }
}

// The guest's own rules, where Python has no say.
TEST_F(Print, GuestConventions)
{
    struct fixed {
        const char *format;
        std::vector<garg> args;
        uint32_t count;
        const char *want;
        uint32_t result;
    };
    const std::vector<fixed> cases = {
        {"%d", {i32(12345)}, 4, "123", 3},
        {"abcdef", {}, 1, "", 0},
        {"%5.2s", {text("abc")}, OUT_BYTES, "   ab", 5},
        {"%*d", {i32(-4), i32(7)}, OUT_BYTES, "7   ", 4},
        {"%.*f", {i32(-1), f64(2.75)}, OUT_BYTES, "3", 1},
        {"%f", {f64(1.5)}, OUT_BYTES, "1.500000", 8},
        {"%p %#p", {i32(0x1234), i32(0x1234)}, OUT_BYTES, "00001234 0x001234", 17},
        {"%y%d", {i32(5)}, OUT_BYTES, "%y5", 3},
        {"%I32d", {i32(5)}, OUT_BYTES, "%I32d", 5},
        {"ab%", {}, OUT_BYTES, "ab", 2},
        {"ab%-5", {}, OUT_BYTES, "ab", 2},
        {"%s", {i32(0)}, OUT_BYTES, "(null)", 6},
        {"%.3s|%S", {i32(0), i32(0)}, OUT_BYTES, "(nu|(null)", 10},
        {"%.f|%.e", {f64(2.5), f64(7.0)}, OUT_BYTES, "2|7e+00", 7},
        {"%hd %hhu", {i32(0x12345), i32(0x1FF)}, OUT_BYTES, "9029 255", 8},
    };
    for (const fixed &c : cases) {
        SCOPED_TRACE(c.format);
        uint32_t r = 0;
        EXPECT_EQ(snprintf_stack(c.format, c.args, c.count, &r), c.want);
        EXPECT_EQ(r, c.result);
    }
    // A 64-bit argument at an address 4 more than a multiple of 8 is read
    // right there (the word after a 32-bit one), on the stack and in a list.
    EXPECT_EQ(vsnprintf_list("%d %lld %f", {i32(1), i64(-5000000000LL), f64(0.5)}, 0), "1 -5000000000 0.500000");
    EXPECT_EQ(vsnprintf_list("%d %lld %f", {i32(1), i64(-5000000000LL), f64(0.5)}, 4), "1 -5000000000 0.500000");
    // %n stores the count so far and prints nothing.
    const uint32_t n_at = xbox_HeapAlloc(16, 16);
    sg_wr32(n_at, 0xFFFFFFFFu);
    EXPECT_EQ(snprintf_stack("abc%nde", {i32(n_at)}), "abcde");
    EXPECT_EQ(sg_rd32(n_at), 3u);
    xbox_HeapFree(n_at);
    // RtlSprintf and RtlVsprintf: the same engine with a 65,536-byte capacity.
    sg_text(fmt, "%s=%u");
    const uint32_t name = xbox_HeapAlloc(16, 16);
    sg_text(name, "n");
    EXPECT_EQ(cdecl_call(ORD_RtlSprintf, {out, fmt}, {name, 77}), 4u);
    EXPECT_STREQ((const char *)g_xbox_mem_offset + out, "n=77");
    sg_wr32(list, name);
    sg_wr32(list + 4, 78);
    EXPECT_EQ(kernel_call(ORD_RtlVsprintf, {out, fmt, list}), 4u);
    EXPECT_STREQ((const char *)g_xbox_mem_offset + out, "n=78");
    xbox_HeapFree(name);
    // Null Buffer, Format or ArgList, and a zero Count: 0, nothing written.
    memset(g_xbox_mem_offset + out, 0x5A, 8);
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {0, 16, fmt}, {1}), 0u);
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {out, 16, 0}, {1}), 0u);
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {out, 0, fmt}, {1}), 0u);
    EXPECT_EQ(kernel_call(ORD_RtlVsnprintf, {out, 16, fmt, 0}), 0u);
    EXPECT_EQ(kernel_call(ORD_RtlVsprintf, {out, fmt, 0}), 0u);
    EXPECT_EQ(g_xbox_mem_offset[out], 0x5A);
}

// Width and precision are capped at the scratch buffer (511), so a huge one
// neither overruns nor asks the host for gigabytes of padding.
TEST_F(Print, WidthAndPrecisionAreCappedToTheScratch)
{
    EXPECT_EQ(snprintf_stack("%1000000000d|", {i32(5)}), std::string(510, ' ') + "5|");
    EXPECT_EQ(snprintf_stack("%.99999f", {f64(0.5)}), "0.5" + std::string(508, '0')) << "what the scratch holds";
    EXPECT_EQ(snprintf_stack("%*d", {i32(0x7FFFFFFF), i32(1)}).size(), 511u);
    EXPECT_EQ(snprintf_stack("%-*d|", {i32((int32_t)0x80000000), i32(1)}).size(), 512u);
    EXPECT_EQ(snprintf_stack("%.700s", {text(std::string(900, 'q'))}), std::string(511, 'q'));
    // A %s text longer than the scratch is not cut short.
    EXPECT_EQ(snprintf_stack("%s", {text(std::string(2000, 'r'))}), std::string(2000, 'r'));
}

// Guest memory guards: the output stops at the end of writable memory, a
// text at the end of readable memory, and %n never writes outside writable memory.
TEST_F(Print, OutputTextsAndCountTargetsStayInGuestMemory)
{
    const uint32_t page = (uint32_t)plat_page_size();
    const uint32_t block = xbox_HeapAlloc(4 * page, page);
    ASSERT_NE(block, 0u);
    const uint32_t edge = block + 2 * page;  // [edge, edge + page) is made inaccessible
    ASSERT_TRUE(plat_vmem_protect(g_xbox_mem_offset + edge, page, PLAT_PROT_NONE, nullptr));

    // The output: Count runs past the edge; the text is cut at the edge.
    const uint32_t near = edge - 8;
    sg_text(fmt, "0123456789abcdef");
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {near, 4096, fmt}, {}), 7u);
    EXPECT_STREQ((const char *)g_xbox_mem_offset + near, "0123456");
    EXPECT_EQ(cdecl_call(ORD_RtlSprintf, {near, fmt}, {}), 7u);
    // A buffer entirely outside writable memory: 0, and the process lives.
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {edge, 64, fmt}, {}), 0u);
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {0x10, 64, fmt}, {}), 0u);

    // A %s text that runs into the inaccessible page stops there.
    const uint32_t tail = edge - 5;
    memcpy(g_xbox_mem_offset + tail, "tail!", 5);
    EXPECT_EQ(snprintf_stack("[%s]", {i32(tail)}), "[tail!]");
    EXPECT_EQ(snprintf_stack("[%S]", {i32(edge - 4)}), "[??]") << "two units, no terminator";
    EXPECT_EQ(snprintf_stack("[%s]", {i32(edge)}), "[]");
    EXPECT_EQ(snprintf_stack("[%s]", {i32(0xFFFFFFF0u)}), "[]");

    // %n into the inaccessible page, or into the first page: nothing stored.
    EXPECT_EQ(snprintf_stack("ab%ncd", {i32(edge + 8)}), "abcd");
    EXPECT_EQ(snprintf_stack("ab%ncd", {i32(8)}), "abcd");

    // A format that runs into the inaccessible page: refused.
    memcpy(g_xbox_mem_offset + tail, "%d%d!", 5);
    EXPECT_EQ(cdecl_call(ORD_RtlSnprintf, {out, 64, tail}, {1, 2}), 0u);

    // An argument list that runs into it: the missing words read as 0.
    sg_text(fmt, "%d %d %d");
    sg_wr32(edge - 4, 11);
    EXPECT_EQ(kernel_call(ORD_RtlVsnprintf, {out, 64, fmt, edge - 4}), 6u);
    EXPECT_STREQ((const char *)g_xbox_mem_offset + out, "11 0 0");

    ASSERT_TRUE(plat_vmem_protect(g_xbox_mem_offset + edge, page, PLAT_PROT_RW, nullptr));
    xbox_HeapFree(block);
}
