// The image tool: the stand-in's image as the build writes it, read back here by
// the published format's own offsets (not through the loader), the options that
// make broken variants, and its refusal of bad descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/xbe_tool.h"

namespace {

// Reads a little-endian word. An offset too close to the end of the file gives 0xFFFFFFFF, so a
// short image fails the comparison that follows instead of being read past its end. The bytes are
// widened to unsigned before shifting because a byte of 0x80 or more moved up by 24 would not fit
// an int.
uint32_t u32_at(const std::vector<uint8_t> &f, uint64_t off)
{
    if (off + 4 > f.size())
        return 0xFFFFFFFFu;
    return (uint32_t)f[off] | (uint32_t)f[off + 1] << 8 | (uint32_t)f[off + 2] << 16 | (uint32_t)f[off + 3] << 24;
}

// Unlike u32_at this has no range check: the caller must know that off and off + 1 are inside the
// image.
uint16_t u16_at(const std::vector<uint8_t> &f, uint64_t off) { return (uint16_t)(f[off] | f[off + 1] << 8); }

// Stops at a zero byte or at the end of the file; an offset past the end gives an empty string.
std::string cstr_at(const std::vector<uint8_t> &f, uint64_t off)
{
    std::string s;
    while (off < f.size() && f[off])
        s += (char)f[off++];
    return s;
}

// raw and rsize describe the bytes in the file, va and vsize the range in guest memory. section_at
// fills the members by position, so their order must match its return list.
struct section_view {
    uint32_t flags, va, vsize, raw, rsize;
    std::string name;
};

section_view section_at(const std::vector<uint8_t> &f, uint32_t i)
{
    // The header stores guest addresses. Subtracting the base turns one that points into the
    // headers into a file offset; section headers are 56 bytes apart, so section 2 starts 112
    // bytes after section 0.
    const uint32_t base = u32_at(f, 0x104);
    const uint64_t h = u32_at(f, 0x120) - base + 56ull * i;
    return {u32_at(f, h), u32_at(f, h + 4), u32_at(f, h + 8), u32_at(f, h + 12), u32_at(f, h + 16),
            cstr_at(f, u32_at(f, h + 20) - base)};
}

// File offset of a guest address inside one of the image's sections.
uint64_t file_of(const std::vector<uint8_t> &f, uint32_t va)
{
    for (uint32_t i = 0; i < u32_at(f, 0x11C); ++i) {
        section_view s = section_at(f, i);
        // The test uses rsize, not vsize: an address in a section's zero-filled tail has no byte
        // in the file and falls through to ~0. With .text at 0x11000, address 0x11010 maps to raw
        // + 0x10.
        if (va >= s.va && va < s.va + s.rsize)
            return s.raw + (va - s.va);
    }
    return ~0ull;
}

const char *k_small = "base 0x10000\n"
                      "entry @start\n"
                      "title \"Small\"\n"
                      "section .text 0x11000 0x1000 exec\n"
                      "label start\n"
                      "fill 0xCC 0x100\n"
                      "section .rdata 0x12000 0x1000\n"
                      "thunk 1\n"
                      "thunk 156 KeTickCount\n";

TEST(XbeWrite, StandinImageHoldsItsDescription)
{
    const std::vector<uint8_t> f = xbe_read_file(std::string(STANDIN_GAME_DIR) + "/standin.xbe");
    ASSERT_GT(f.size(), 0x1000u) << "the build writes the stand-in image into " << STANDIN_GAME_DIR;
    EXPECT_EQ(0, memcmp(f.data(), "XBEH", 4));
    const uint32_t base = u32_at(f, 0x104);
    EXPECT_EQ(0x00010000u, base);
    // The entry address is stored XORed with a key, and the same XOR recovers it: 0xA8FD47AB in
    // the file gives 0x00011000.
    EXPECT_EQ(0x00011000u, u32_at(f, 0x128) ^ 0xA8FC57ABu) << "entry point under the retail key";
    const uint32_t thunks = u32_at(f, 0x158) ^ 0x5B6D40B6u;
    EXPECT_EQ(0x00021000u, thunks) << "kernel thunk table under the retail key";
    EXPECT_LE(u32_at(f, 0x108), 0x1000u) << "the headers end before .text";

    // Certificate title, 40 UTF-16 units.
    const uint64_t cert = u32_at(f, 0x118) - base;
    std::string title;
    // A title of all 40 units has no terminator, so the count ends the loop as well as a zero
    // unit.
    for (int i = 0; i < 40 && u16_at(f, cert + 12 + 2 * i); ++i)
        title += (char)u16_at(f, cert + 12 + 2 * i);
    EXPECT_EQ("Marlune Target Range", title);

    // The fixed indices below depend on this count: 0 to 3 are the named sections, 4 to 8 hold the
    // hook routines and 9 is .hookdat.
    ASSERT_EQ(10u, u32_at(f, 0x11C));
    const section_view text = section_at(f, 0), rdata = section_at(f, 1), data = section_at(f, 2),
                       tls = section_at(f, 3);
    EXPECT_EQ(".text", text.name);
    EXPECT_EQ(0x00011000u, text.va);
    EXPECT_EQ(0x10000u, text.rsize);
    EXPECT_TRUE(text.flags & 4) << ".text is executable";
    // The assertion ends the test at the first wrong byte, rather than reporting up to 65536 of
    // them.
    for (uint32_t i = 0; i < text.rsize; ++i)
        ASSERT_EQ(0xCC, f[text.raw + i]) << "code placeholder at +" << i;
    EXPECT_EQ(".rdata", rdata.name);
    EXPECT_EQ(".data", data.name);
    EXPECT_LT(data.rsize, data.vsize) << ".data ends in BSS";
    EXPECT_EQ(".tls", tls.name);

    // The title hooks' routines: code placeholders at their guest addresses;
    // then the data the hooks read, all zero-filled.
    struct hook_code {
        uint32_t routine;
    } const routines[] = {{0x00044C30}, {0x00048F50}, {0x00079E80}, {0x0007A480}, {0x0007AF10},
                          {0x000B81F1}, {0x000B8326}, {0x00135C10}};
    for (const hook_code &r : routines) {
        bool placed = false;
        for (uint32_t i = 4; i < 9; ++i) {
            const section_view s = section_at(f, i);
            if (r.routine >= s.va && r.routine < s.va + s.vsize) {
                // The containing section must be executable and hold the placeholder at that
                // address. A routine that no section covers leaves placed false.
                placed = (s.flags & 4) && f[s.raw + (r.routine - s.va)] == 0xCC;
                break;
            }
        }
        EXPECT_TRUE(placed) << std::hex << r.routine;
    }
    const section_view hookdat = section_at(f, 9);
    EXPECT_EQ(".hookdat", hookdat.name);
    // No bytes in the file, so the whole range comes from vsize as zeros; the two bounds below
    // require it to cover 0x0021C404 up to, but not including, 0x002D9443.
    EXPECT_EQ(0u, hookdat.rsize);
    EXPECT_LE(hookdat.va, 0x0021C404u);
    EXPECT_GE(hookdat.va + hookdat.vsize, 0x002D9443u);
    EXPECT_FALSE(hookdat.flags & 4);

    // Kernel imports: ordinals with the top bit, a data export and the debug print among them,
    // then a zero word.
    std::vector<uint32_t> ords;
    for (uint64_t off = file_of(f, thunks); u32_at(f, off); off += 4)
        ords.push_back(u32_at(f, off));
    ASSERT_GE(ords.size(), 5u);
    // The upper half must be exactly 0x8000, leaving the ordinal in the low 16 bits: KeTickCount,
    // 156, is 0x8000009C.
    for (uint32_t w : ords)
        EXPECT_EQ(0x80000000u, w & 0xFFFF0000u);
    EXPECT_NE(std::find(ords.begin(), ords.end(), 0x80000000u | 156), ords.end()) << "KeTickCount";
    EXPECT_NE(std::find(ords.begin(), ords.end(), 0x80000000u | 8), ords.end()) << "DbgPrint";

    // TLS directory with a non-zero template inside .tls.
    const uint32_t dir = u32_at(f, 0x12C);
    ASSERT_NE(0u, dir);
    // The directory holds guest addresses, so it and the template it points to are both reached
    // through file_of. The end address is exclusive.
    const uint32_t start = u32_at(f, file_of(f, dir)), end = u32_at(f, file_of(f, dir + 4));
    EXPECT_EQ(tls.va, start);
    EXPECT_GT(end, start);
    bool nonzero = false;
    for (uint32_t va = start; va < end; ++va)
        nonzero |= f[file_of(f, va)] != 0;
    EXPECT_TRUE(nonzero);
    EXPECT_EQ(0x40u, u32_at(f, file_of(f, dir + 16))) << "zero fill";

    // Library versions, with XAPILIB also named as the XAPI version.
    EXPECT_EQ(5u, u32_at(f, 0x160));
    const uint64_t lib = u32_at(f, 0x164) - base;
    EXPECT_EQ("XAPILIB", cstr_at(f, lib));
    EXPECT_EQ(5849, u16_at(f, lib + 12));
    // Both fields hold the same address because XAPILIB is the first entry of the library table.
    EXPECT_EQ(u32_at(f, 0x164), u32_at(f, 0x16C));
}

TEST(XbeWrite, DataStatementsAndLabels)
{
    // The layout by offset: words at 0 and 4, the u16 at 8, bytes at 10 to 12, padding to 16, "ab"
    // with its terminator at 16 to 18, one UTF-16 unit and its terminator at 19 to 22, then three
    // zeros, 26 bytes in all. The label is used before it is defined, and resolves to 0x11000 +
    // 16.
    xbe_tool_result r = xbe_tool_run("section .data 0x11000 0x100 write\n"
                                     "u32 @later 0x11223344\n"
                                     "u16 0xBEEF\n"
                                     "bytes 1 2 3\n"
                                     "align 16\n"
                                     "label later\n"
                                     "asciz \"ab\"\n"
                                     "utf16 \"\\x41\"\n"
                                     "zero 3\n"
                                     "entry @later\n");
    ASSERT_EQ(0, r.status) << r.error;
    const std::vector<uint8_t> &f = r.image;
    const uint64_t raw = section_at(f, 0).raw;
    EXPECT_EQ(0x11010u, u32_at(f, raw)) << "forward label";
    EXPECT_EQ(0x11223344u, u32_at(f, raw + 4));
    EXPECT_EQ(0xBEEF, u16_at(f, raw + 8));
    EXPECT_EQ(3, f[raw + 12]);
    EXPECT_EQ(0, f[raw + 13]) << "align pads with zeros";
    EXPECT_EQ("ab", cstr_at(f, raw + 16));
    EXPECT_EQ(0x41, u16_at(f, raw + 19));
    EXPECT_EQ(0, u16_at(f, raw + 21));
    EXPECT_EQ(26u, section_at(f, 0).rsize);
    EXPECT_EQ(0x11010u, u32_at(f, 0x128) ^ 0xA8FC57ABu);
}

TEST(XbeWrite, OptionsMakeVariants)
{
    xbe_tool_result debug = xbe_tool_run(k_small, {"--key", "debug"});
    ASSERT_EQ(0, debug.status) << debug.error;
    EXPECT_EQ(0x11000u, u32_at(debug.image, 0x128) ^ 0x94859D4Bu);
    EXPECT_EQ(0x12000u, u32_at(debug.image, 0x158) ^ 0xEFB1F152u);

    // The poked field at 0x11C lies below the cut at 0x200, so it can still be read back from the
    // shortened image.
    xbe_tool_result poked = xbe_tool_run(k_small, {"--poke", "0x11C=0", "--truncate", "0x200"});
    ASSERT_EQ(0, poked.status) << poked.error;
    EXPECT_EQ(0x200u, poked.image.size());
    EXPECT_EQ(0u, u32_at(poked.image, 0x11C));

    // The statement form takes a space where the option takes an equals sign. It overwrites the
    // base field that the description's own base statement had set.
    xbe_tool_result in_desc = xbe_tool_run(std::string(k_small) + "poke 0x104 0x20000\n");
    ASSERT_EQ(0, in_desc.status) << in_desc.error;
    EXPECT_EQ(0x20000u, u32_at(in_desc.image, 0x104));
}

TEST(XbeWrite, BadDescriptionsFailWithOneLineAndNoImage)
{
    struct bad_case {
        const char *description;
        const char *option;
        const char *expect;
    } cases[] = {
        {"frobnicate 1\n", nullptr, ":1: unknown statement frobnicate"},
        {"base 0x1000G\n", nullptr, ":1: bad number"},
        {"title \"open\n", nullptr, ":1: unterminated text"},
        {"\nfill 0xCC 4\n", nullptr, ":2: fill outside a section"},
        {"section .a 0x11000 0x10\nu32 @nowhere\n", nullptr, ":2: unknown label nowhere"},
        {"section .a 0x10100 0x10\n", nullptr, "lies inside the headers"},
        {"title \"12345678901234567890123456789012345678901\"\n", nullptr, "at most 40 fit"},
        {"section .a 0x11000 0x10\nthunk 1\nzero 4\nthunk 2\n", nullptr, ":4: a second kernel thunk table"},
        {"section .a 0x11000 0x10\nthunk 0\n", nullptr, ":2: kernel ordinals start at 1"},
        {"section .a 0x11000 0x10\nfill 0x100 1\n", nullptr, "too large"},
        {k_small, "--poke=1", "unknown option"},
        {k_small, "--poke", "needs a value"},
    };
    // The last two rows pair a valid description with a bad option, so only the option can cause
    // the failure.
    for (const bad_case &c : cases) {
        std::vector<std::string> opts;
        if (c.option)
            opts.push_back(c.option);
        xbe_tool_result r = xbe_tool_run(c.description, opts);
        EXPECT_EQ(1, r.status) << c.description;
        EXPECT_NE(std::string::npos, r.error.find(c.expect)) << c.description << " gave: " << r.error;
        // Finding the prefix at position 0 means the message starts with it, not merely contains
        // it.
        EXPECT_EQ(0, r.error.rfind("xbe_write: ", 0)) << r.error;
        EXPECT_EQ(1, std::count(r.error.begin(), r.error.end(), '\n')) << "one line: " << r.error;
        EXPECT_FALSE(r.output_left) << c.description;
    }
}

} // namespace
