// Hostile and broken images: each is refused with one line (nothing mapped) or
// loaded with its warning, and none crashes the loader. This file also runs in
// an AddressSanitizer build (tests/guest/tests.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "guest/xbox_memory_layout.h"
#include "support/xbe_tool.h"

namespace {

// Headers: image header 0x178 bytes, certificate 0x1D0, then the section headers at file
// offset 0x348 (guest 0x10348), 56 bytes each.
const char *k_good = "base 0x10000\n"
                     "entry 0x11000\n"
                     "title \"Broken Cases\"\n"
                     "section .text 0x11000 0x1000 exec\n"
                     "fill 0xCC 0x1000\n"
                     "section .rdata 0x12000 0x1000\n"
                     "thunk 1\n"
                     "thunk 2\n"
                     "align 16\n"
                     "tls_directory\n"
                     "section .data 0x13000 0x2000 write\n"
                     "fill 0x11 0x1800\n"
                     "section .tls 0x15000 0x100 write\n"
                     "tls_begin\n"
                     "u32 1 2 3 4\n"
                     "tls_end\n";

// REFUSED means init returns 0, prints one line and maps nothing; LOADED means it returns 1 and
// finishes, with the expected line somewhere in its report.
enum outcome { REFUSED, LOADED };

// One row of the table below. The image is built from the description, altered by the options and
// given to the loader under the row's RAM size.
struct broken_case {
    // Shown with a failed check through SCOPED_TRACE, so it should tell the rows apart.
    const char *name;
    const char *description;              // null: k_good
    std::vector<std::string> options;     // for the image tool
    // Picks which set of checks the loop applies after the expected text has been found.
    outcome result;
    const char *expect;                   // a line (or its start) in the loader's report
    uint64_t ram;                         // 0: 128 MiB
};

// Formats numbers for the image tool's descriptions and options, which are text. The longest
// result is 18 characters, well within the buffer.
std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
    return b;
}

// The stored thunk field that puts the table at va under the retail key.
std::string thunk_at(uint32_t va) { return "0x158=" + hex(va ^ XBE_THUNK_KEY_RETAIL); }

// Pokes name a file offset, but the fields at 0x120, 0x12C and 0x35C hold guest addresses, which
// count from 0x10000. The TLS directory is 24 bytes, so at 0x150F0 it would run 8 bytes past the
// image end 0x15100. A block's size is template plus zero fill, rounded up to 16, plus 4: 4 +
// 1048576 becomes 1048592, then 1048596. For 16 + 4294967288 the total is above 4 GiB, so 32-bit
// arithmetic would wrap to 20 and appear to fit.
const broken_case k_cases[] = {
    {"truncated in the header", nullptr, {"--truncate", "0x100"}, REFUSED,
     "  ERROR: the XBE is 256 bytes, too short for its image header (304 bytes)", 0},
    {"truncated in the sections", nullptr, {"--truncate", "0x5008"}, LOADED,
     "  WARNING: section 3 (.tls) raw data 0x00005000+16 runs past the 20488-byte image -- left zeroed", 0},
    {"section headers past the end", nullptr, {"--poke", "0x120=0x7FFF0000"}, REFUSED,
     "  ERROR: the XBE's 4 section headers at 0x7FFF0000 run past the end of the", 0},
    {"section headers below the base", nullptr, {"--poke", "0x120=0x100"}, REFUSED,
     "  ERROR: the XBE's 4 section headers at 0x00000100 run past the end of the", 0},
    {"section count beyond the file", nullptr, {"--poke", "0x11C=0x7FFFFFFF"}, REFUSED,
     "  ERROR: the XBE's 2147483647 section headers at 0x00010348 run past the end of the", 0},
    {"zero sections", nullptr, {"--poke", "0x11C=0"}, REFUSED, "  ERROR: the XBE has no sections -- nothing to load", 0},
    {"no section in guest RAM", "section .low 0x4000 0x100\nbytes 1\n", {}, REFUSED,
     "  ERROR: none of the XBE's 1 sections lies in guest RAM (0x00010000..0x04000000) -- nothing to load", 0},
    {"wrapping section", "section .a 0x11000 0x10\nbytes 1\nsection .wrap 0xFFFFF000 0x2000\nbytes 2\n", {}, REFUSED,
     "  ERROR: section 1 (.wrap) at 0xFFFFF000 with size 0x00002000 wraps past the end of the 32-bit address space",
     0},
    {"overlapping sections",
     "section .a 0x11000 0x2000\nfill 0xAA 0x2000\nsection .b 0x12000 0x1000\nfill 0xBB 0x1000\n", {}, LOADED,
     "  WARNING: section 1 (.b) 0x00012000..0x00013000 overlaps section 0 (.a) 0x00011000..0x00013000", 0},
    {"oversized TLS",
     "section .a 0x11000 0x100\ntls_directory\ntls_begin\nu32 1\ntls_end\ntls_zero_fill 0x100000\n", {}, REFUSED,
     "  ERROR: the TLS block of 1048596 bytes (template 4 + zero fill 1048576) does not fit the 64 KB thread-local "
     "area",
     0},
    {"TLS zero fill near 4 GiB",
     "section .a 0x11000 0x100\ntls_directory\ntls_begin\nu32 1 2 3 4\ntls_end\ntls_zero_fill 0xFFFFFFF8\n", {},
     REFUSED, "  ERROR: the TLS block of 4294967316 bytes (template 16 + zero fill 4294967288)", 0},
    {"TLS template outside the image",
     "section .a 0x11000 0x100\nlabel dir\nu32 0x03000000 0x03000100 0 0 0 0\n", {"--poke", "0x12C=0x11000"}, REFUSED,
     "  ERROR: the TLS template 0x03000000..0x03000100 lies outside the image (0x00011000..0x00011100)", 0},
    {"TLS template wrapping",
     "section .a 0x11000 0x100\nlabel dir\nu32 0xFFFFFFF0 0xFFFFFFFF 0 0 0 0\n", {"--poke", "0x12C=0x11000"}, REFUSED,
     "  ERROR: the TLS template 0xFFFFFFF0..0xFFFFFFFF lies outside the image", 0},
    {"TLS directory outside the image", nullptr, {"--poke", "0x12C=0x3F00000"}, REFUSED,
     "  ERROR: the TLS directory at 0x03F00000 lies outside the image (0x00011000..0x00015100)", 0},
    {"TLS directory at the image's last bytes", nullptr, {"--poke", "0x12C=0x150F0"}, REFUSED,
     "  ERROR: the TLS directory at 0x000150F0 lies outside the image", 0},
    {"thunk table outside the image", nullptr, {"--poke", thunk_at(0x02000000)}, LOADED,
     "  WARNING: kernel thunk VA 0x02000000 (raw=0x596D40B6) lies outside the loaded image (0x00011000..0x00015100); "
     "kernel imports left unbound",
     0},
    {"thunk address out of range", nullptr, {"--poke", "0x158=0xFFFFFFFF"}, LOADED,
     "  WARNING: kernel thunk VA 0x104E0EAD out of range (raw=0xFFFFFFFF)", 0},
    {"thunk table without its zero word", "section .a 0x11000 0x8\nthunk 1\nthunk 2\n", {}, LOADED,
     "  Kernel thunks: 2 entries at Xbox VA 0x00011000", 0},
    {"section name outside the file", nullptr, {"--poke", "0x35C=0x7FFFFFFF"}, LOADED,
     "  [ 0] ?            VA=0x00011000", 0},
    {"raw data offset near 4 GiB", "section .a 0x11000 0x200\nraw_offset 0xFFFFFF00\nraw_size 0x200\n", {}, LOADED,
     "  WARNING: section 0 (.a) raw data 0xFFFFFF00+512 runs past the", 0},
    {"section past a small guest RAM", "section .a 0x11000 0x10\nsection .b 0x1F00000 0x200000\n", {}, REFUSED,
     "  ERROR: section 1 (.b) at 0x01F00000..0x02100000 lies past the end of guest RAM (0x02000000)", 0x2000000},
    {"no room for stack and heap", "section .a 0x11000 0x10\nsection .b 0x3FE0000 0x10000\n", {}, REFUSED,
     "  ERROR: the title image ends at 0x03FF0000; with the toolkit region at 0x03FF0000 that leaves 0 KB below the "
     "end of RAM (0x04000000)",
     0x4000000},
    {"header size 0", nullptr, {"--poke", "0x108=0"}, LOADED, "  XBE header: 4096 bytes at ", 0},
    {"header size beyond 64 KiB", nullptr, {"--poke", "0x108=0x7FFFFFFF"}, LOADED, "  XBE header: 4096 bytes at ", 0},
    {"certificate outside the file", nullptr, {"--poke", "0x118=0x7FFFFFF0"}, LOADED, "  Loaded 4/4 sections", 0},
    {"section ending above the loadable range",
     "section .a 0x11000 0x10\nbytes 1\nsection .high 0x3FFF000 0x2000\nbytes 2\n", {}, LOADED,
     "  WARNING: section 1 (.high) at 0x03FFF000..0x04001000 lies outside the loadable range 0x00010000..0x04000000 "
     "-- not loaded\n",
     0},
    {"section below the loadable range", "section .a 0x11000 0x10\nbytes 1\nsection .low 0x4000 0x100\nbytes 2\n", {},
     LOADED,
     "  WARNING: section 1 (.low) at 0x00004000..0x00004100 lies outside the loadable range 0x00010000..0x04000000 -- "
     "not loaded\n",
     0},
};

// Restores the process-wide mapping and RAM size after each test, also when an ASSERT ended it
// early in the middle of a row with small RAM.
class BrokenImages : public ::testing::Test {
protected:
    void TearDown() override
    {
        xbox_MemoryLayoutShutdown();
        xbox_SetTotalRam(0x8000000);
    }
};

// An empty image is passed as a null pointer with size 0, so the loader has to check the size
// before it reads a byte. The result goes out through the pointer because the return value carries
// the captured report.
std::string run_loader(const std::vector<uint8_t> &image, int *ok)
{
    stderr_capture_begin();
    *ok = xbox_MemoryLayoutInit(image.empty() ? nullptr : image.data(), image.size());
    return stderr_capture_end();
}

TEST_F(BrokenImages, EachIsRefusedOrWarnedAbout)
{
    for (const broken_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        // A row without a description starts from k_good, so its options are the one thing that
        // differs from an image that loads.
        xbe_tool_result img = xbe_tool_run(c.description ? c.description : k_good, c.options);
        ASSERT_EQ(0, img.status) << img.error;
        // Set for each row before the loader runs, so a row with 32 or 64 MiB does not pass its
        // limit on to the next. The size decides the outcome: a section at 0x1F00000..0x2100000 is
        // refused with 0x2000000 bytes of RAM.
        xbox_SetTotalRam(c.ram ? c.ram : 0x8000000);
        // Neither of the loader's two results, so a value that was never written cannot pass for
        // one.
        int ok = -1;
        const std::string log = run_loader(img.image, &ok);
        // A plain search, since several expected texts are only the start of a line whose end
        // depends on the image size.
        EXPECT_NE(std::string::npos, log.find(c.expect)) << log;
        if (c.result == REFUSED) {
            EXPECT_EQ(0, ok);
            // Exactly one newline means that the title, header and section lines must not appear
            // before the refusal: the loader has to finish its checks before it reports progress.
            EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << "one line: " << log;
            EXPECT_EQ(nullptr, xbox_GetMemoryBase()) << "nothing stays mapped";
        } else {
            EXPECT_EQ(1, ok) << log;
            // The closing line shows that the loader went on to the end after its warning.
            EXPECT_NE(std::string::npos, log.find("xbox_MemoryLayoutInit: complete")) << log;
        }
        // Needed before the next row, because a second init on a live mapping is refused whatever
        // its image holds.
        xbox_MemoryLayoutShutdown();
    }
}

TEST_F(BrokenImages, NoImageAtAll)
{
    int ok = -1;
    const std::string log = run_loader({}, &ok);
    EXPECT_EQ(0, ok);
    // Compares the whole report, so no other line may come with the refusal.
    EXPECT_EQ("  ERROR: the XBE is 0 bytes, too short for its image header (304 bytes)\n", log);
}

TEST_F(BrokenImages, TruncatedSectionIsZeroedAndReported)
{
    // .tls has its 16 bytes at file offset 0x5000, so a cut at 0x5008 leaves half of them in the
    // file.
    xbe_tool_result img = xbe_tool_run(k_good, {"--truncate", "0x5008"});
    ASSERT_EQ(0, img.status) << img.error;
    int ok = -1;
    const std::string log = run_loader(img.image, &ok);
    ASSERT_EQ(1, ok) << log;
    // The image still counts as loaded: init returns 1, the section is left out of the count, and
    // the ERROR line below tells the user what that means.
    EXPECT_NE(std::string::npos, log.find("  Loaded 3/4 sections (")) << log;
    EXPECT_NE(std::string::npos,
              log.find("  ERROR: 1 section(s) had no data in the image -- the XBE is truncated or was read short; "
                       "the title will not run\n"))
        << log;
    // Checks the section from its first byte: the 8 bytes that are still in the file must not be
    // copied either. A section with incomplete data is zero throughout.
    const uint8_t *tls = xbox_GetMemoryBase() + 0x15000;
    for (uint32_t i = 0; i < 0x100; ++i)
        ASSERT_EQ(0, tls[i]) << "+" << i;
    // .data lies before the cut, so it keeps its 0x1800 file bytes, with the zeroed BSS from there
    // to 0x2000.
    const uint8_t *data = xbox_GetMemoryBase() + 0x13000;
    for (uint32_t i = 0; i < 0x1800; ++i)
        ASSERT_EQ(0x11, data[i]) << "+" << i;
    for (uint32_t i = 0x1800; i < 0x2000; ++i)
        ASSERT_EQ(0, data[i]) << "+" << i;
}

TEST_F(BrokenImages, OverlapKeepsTheLaterSectionsBytes)
{
    // .b has 16 bytes of data and BSS after them: its whole range is zeroed over .a's bytes.
    xbe_tool_result img =
        xbe_tool_run("section .a 0x11000 0x2000\nfill 0xAA 0x2000\nsection .b 0x12000 0x1000\nfill 0xBB 0x10\n");
    ASSERT_EQ(0, img.status) << img.error;
    int ok = -1;
    const std::string log = run_loader(img.image, &ok);
    ASSERT_EQ(1, ok) << log;
    const uint8_t *m = xbox_GetMemoryBase();
    // The last byte before .b, so .a's bytes are still there; zeroing .b's range must not reach
    // below 0x12000.
    EXPECT_EQ(0xAA, m[0x11FFF]);
    for (uint32_t va = 0x12000; va < 0x12010; ++va)
        ASSERT_EQ(0xBB, m[va]) << std::hex << va;
    // .a had 0xAA here. The later section owns its whole virtual range, not just the 16 bytes it
    // has data for.
    for (uint32_t va = 0x12010; va < 0x13000; ++va)
        ASSERT_EQ(0, m[va]) << std::hex << va;
}

TEST_F(BrokenImages, UnterminatedNameAtTheFileEnd)
{
    // Point section 0's name at the last 8 bytes of the file, which are code placeholders.
    xbe_tool_result plain = xbe_tool_run("section .t 0x11000 0x1000\nfill 0xCC 0x1000\n");
    ASSERT_EQ(0, plain.status) << plain.error;
    // The file size has to be known before the poke can be written, so the image is built once
    // plain. The poke overwrites a field in place, and the second image has the same size.
    const uint64_t end = plain.image.size();
    // 0x35C is the name field of section 0, offset 0x14 in the header at 0x348. It holds a guest
    // address, so file offset end - 8 is written as 0x10000 + end - 8.
    xbe_tool_result img =
        xbe_tool_run("section .t 0x11000 0x1000\nfill 0xCC 0x1000\n", {"--poke", "0x35C=" + hex(0x10000 + end - 8)});
    ASSERT_EQ(0, img.status) << img.error;
    int ok = -1;
    const std::string log = run_loader(img.image, &ok);
    ASSERT_EQ(1, ok) << log;
    // Eight escapes and then a blank: without a terminating zero the name has to stop at the last
    // byte of the file, not read on behind it.
    EXPECT_NE(std::string::npos, log.find("  [ 0] \\xCC\\xCC\\xCC\\xCC\\xCC\\xCC\\xCC\\xCC VA=0x00011000")) << log;
    EXPECT_EQ(std::string::npos, log.find('\xCC')) << "bytes of the image are printed escaped";
}

// Every section is planned and loaded, but only the first ones are listed line
// by line: an image of thousands of sections gives a short report.
TEST_F(BrokenImages, ManySectionsAreListedUpToACap)
{
    // Section 0, and the one section with file data, which is why the total below is 256 bytes.
    std::string description = "section .text 0x100000 0x100 exec\nfill 0xCC 0x100\n";
    const uint32_t count = 3000;
    // Starts at 1 because .text is section 0. The sections are 16 bytes long and 16 bytes apart,
    // so they do not overlap and cause no warnings of their own.
    for (uint32_t i = 1; i < count; ++i)
        description += "section .s" + std::to_string(i) + " " + hex(0x110000 + 0x10 * i) + " 0x10\n";
    // Ends at 0x4001000, above the loadable limit of 0x4000000. As section 3000 it comes after the
    // listed ones, so it shows up in the summary count and not as a line.
    description += "section .up 0x3FFF000 0x2000\n";  // dropped, past the list
    xbe_tool_result img = xbe_tool_run(description);
    ASSERT_EQ(0, img.status) << img.error;
    int ok = -1;
    const std::string log = run_loader(img.image, &ok);
    ASSERT_EQ(1, ok) << log;
    size_t listed = 0;
    // The search includes the newline before the bracket, so it counts line starts, and moving on
    // by one character is enough to find the next.
    for (size_t at = log.find("\n  ["); at != std::string::npos; at = log.find("\n  [", at + 1))
        ++listed;
    EXPECT_EQ(XBOX_SECTIONS_LISTED, listed) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, log.find("  [99] .s99 "));
    EXPECT_EQ(std::string::npos, log.find("  [100] "));
    // 3001 sections less the 100 listed (0 to 99) leaves 2901.
    EXPECT_NE(std::string::npos, log.find("  (2901 more sections not listed, 1 of them outside the loadable range)\n"))
        << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, log.find("  Loaded 3000/3001 sections (256 bytes total)\n"));
    // 100 section lines leave fewer than 100 for everything else, so a message per unlisted
    // section would fail here.
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 200);
}

// A read sees the last section (in file order) that covers each byte, also
// where many sections overlap: the plan keeps one owner per stretch.
TEST(XbePlan, ReadsTheLastCoveringSectionAcrossOverlaps)
{
    // .a covers everything, .b and .c overlap inside it, .d sits in .b's middle, .e is empty (BSS).
    xbe_tool_result img = xbe_tool_run("section .a 0x11000 0x4000\nfill 0xAA 0x4000\n"
                                       "section .b 0x12000 0x1000\nfill 0xBB 0x1000\n"
                                       "section .c 0x12800 0x1000\nfill 0xCC 0x1000\n"
                                       "section .d 0x12400 0x100\nfill 0xDD 0x100\n"
                                       "section .e 0x14000 0x800\n");
    ASSERT_EQ(0, img.status) << img.error;
    xbe_plan p;
    // Plans the image without mapping guest memory; the RAM size is passed in rather than taken
    // from xbox_SetTotalRam.
    ASSERT_EQ(1, xbe_plan_image(img.image.data(), img.image.size(), 0x8000000, &p)) << p.error;
    std::vector<uint8_t> got(0x4000);
    xbe_plan_read(&p, img.image.data(), 0x11000, got.data(), (uint32_t)got.size());
    for (uint32_t off = 0; off < 0x4000; ++off) {
        const uint32_t va = 0x11000 + off;
        // The tests below follow file order and overwrite each other, so the last section that
        // covers the byte wins. At 0x12450 the value goes from 0xAA to 0xBB to 0xDD; at 0x12900 it
        // goes from 0xAA to 0xBB to 0xCC.
        uint8_t want = 0xAA;
        if (va >= 0x12000 && va < 0x13000)
            want = 0xBB;
        if (va >= 0x12800 && va < 0x13800)
            want = 0xCC;
        if (va >= 0x12400 && va < 0x12500)
            want = 0xDD;
        // .e has no file data but still owns its range, so it hides .a's 0xAA with zeros.
        if (va >= 0x14000 && va < 0x14800)
            want = 0;
        ASSERT_EQ(want, got[off]) << std::hex << va;
    }
    // The loader puts the same bytes into guest memory.
    xbe_plan_free(&p);
    stderr_capture_begin();
    const int ok = xbox_MemoryLayoutInit(img.image.data(), img.image.size());
    const std::string log = stderr_capture_end();
    ASSERT_EQ(1, ok) << log;
    // The bytes in got were copied out before the plan was freed, so they can still be compared
    // with what the loader wrote.
    EXPECT_EQ(0, memcmp(got.data(), xbox_GetMemoryBase() + 0x11000, got.size()));
    // This test has no fixture, so it has to release the mapping itself or the next init would be
    // refused.
    xbox_MemoryLayoutShutdown();
}

TEST(XbePlan, ReadsWhatGuestMemoryWillHold)
{
    xbe_tool_result img = xbe_tool_run(k_good);
    ASSERT_EQ(0, img.status) << img.error;
    xbe_plan p;
    ASSERT_EQ(1, xbe_plan_image(img.image.data(), img.image.size(), 0x8000000, &p)) << p.error;
    EXPECT_EQ(4u, p.placed);
    EXPECT_EQ(0x12000u, p.thunk_va);
    // The two thunks fill 8 bytes, and the padding from "align 16" supplies the zero word at
    // 0x12008 that ends the count.
    EXPECT_EQ(2u, p.thunk_count);
    EXPECT_STREQ("Broken Cases", p.title);
    uint8_t b[8];
    // The read crosses a section border: b[0] to b[3] are the last bytes of .rdata, and b[4] is
    // the first byte of .data at 0x13000.
    xbe_plan_read(&p, img.image.data(), 0x12FFC, b, 8);
    EXPECT_EQ(0, b[0]) << "end of .rdata (zero-filled)";
    EXPECT_EQ(0x11, b[4]) << ".data";
    xbe_plan_read(&p, img.image.data(), 0x10000, b, 4);
    EXPECT_EQ(0, memcmp(b, "XBEH", 4)) << "headers";
    // Two bytes lie below 4 GiB and two beyond it, so the address must not wrap round to 0. The
    // buffer still holds "XBEH" from the read before, so the zeros have to be written by this one.
    xbe_plan_read(&p, img.image.data(), 0xFFFFFFFE, b, 4);
    EXPECT_EQ(0, b[0] | b[1] | b[2] | b[3]) << "past 4 GiB reads as zero";
    xbe_plan_free(&p);
}

} // namespace
