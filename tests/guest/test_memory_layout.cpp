// The guest address space and the image loader, on images the image tool writes
// from descriptions here: section bytes at their guest addresses, BSS, code
// bounds, title, kernel imports under both keys, region and stack, the main
// thread's TIB and TLS, the RAM mirrors and the contiguous alias (checked
// through /proc/self/maps as well), and a real image nobody here wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "guest/xbox_memory_layout.h"
#include "support/proc_maps.h"
#include "support/xbe_tool.h"

namespace {

// The three thunk words take 12 bytes, so "align 16" leaves a zero word at 0x1300C that ends the
// import table before the TLS directory. The tests below repeat these addresses, sizes and fill
// bytes as literals, so a change here has to be carried through to them.
const char *k_image = "base 0x10000\n"
                      "entry 0x11000\n"
                      "title \"Layout Test\"\n"
                      "section .text 0x11000 0x2000 exec preload\n"
                      "fill 0xCC 0x2000\n"
                      "section .rdata 0x13000 0x1000 preload\n"
                      "thunk 1\n"
                      "thunk 156 KeTickCount\n"
                      "thunk 8 DbgPrint\n"
                      "align 16\n"
                      "tls_directory\n"
                      "section .data 0x14000 0x3000 write\n"
                      "u32 0x11111111 0x22222222 0x33333333\n"
                      "bytes 0xAB 0xCD\n"
                      "section .tls 0x17000 0x100 write\n"
                      "tls_begin\n"
                      "u32 0x544C5330 0xCAFEBABE\n"
                      "tls_end\n"
                      "tls_zero_fill 0x20\n"
                      // Raw data taken from the middle of .text's placeholders: only 16 bytes
                      // are copied, the rest of the section is BSS.
                      "section .bss2 0x18000 0x100 write\n"
                      "raw_offset 0x1000\n"
                      "raw_size 0x10\n"
                      // More raw data than virtual size: only the virtual size is copied.
                      "section .short 0x19000 0x10 write\n"
                      "fill 0x5A 0x20\n"
                      "section .code2 0x20000 0x1000 exec\n"
                      "fill 0x90 0x10\n";

// The loader's return value (1 loaded, 0 refused) together with what it wrote to stderr while it
// ran, so a failed check can print the report.
struct loaded {
    int ok;
    std::string log;
};

loaded load_bytes(const std::vector<uint8_t> &image)
{
    // The capture has to be open before the loader runs, and its result is stored first, so that
    // closing the capture in the return statement takes in the whole report.
    stderr_capture_begin();
    const int ok = xbox_MemoryLayoutInit(image.data(), image.size());
    return {ok, stderr_capture_end()};
}

loaded load(const char *description, const std::vector<std::string> &options = {})
{
    xbe_tool_result r = xbe_tool_run(description, options);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a tool failure the loader still runs on whatever image came back.
    EXPECT_EQ(0, r.status) << r.error;
    return load_bytes(r.image);
}

// The added newline ties the text to the end of a line, so trailing blanks and suffixes count. The
// start is not tied: a line with something more in front would match too.
bool has_line(const std::string &log, const std::string &line) { return log.find(line + "\n") != std::string::npos; }

// Fetches the base anew on each call, because a shutdown followed by another init may map guest
// memory elsewhere. The argument is 32 bits wide, so addresses past the 4 GiB window need pointer
// arithmetic on the base instead.
uint8_t *guest(uint32_t va) { return xbox_GetMemoryBase() + va; }

// Volatile: one guest page is reached through several views here.
uint32_t g32(uint32_t va) { return *(volatile uint32_t *)guest(va); }
// Takes a host pointer, not a guest address, so a test can choose the view it writes through.
void put32(uint8_t *at, uint32_t v) { *(volatile uint32_t *)at = v; }

bool all_bytes(uint32_t va, uint32_t n, uint8_t value)
{
    for (uint32_t i = 0; i < n; ++i)
        if (guest(va)[i] != value)
            return false;
    return true;
}

// The mapping, the RAM size and the environment belong to the whole process, so each test has to
// leave them as the next one expects.
class MemoryLayout : public ::testing::Test {
protected:
    void SetUp() override { xbox_SetTotalRam(0x8000000); }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so a test that stops early does not leave a mapping that
        // makes the next init return 0.
        xbox_MemoryLayoutShutdown();
        xbox_SetTotalRam(0x8000000);
        unsetenv("RECOMP_AC97_READY");
        unsetenv("RECOMP_TRAP_NULL");
    }
};

TEST_F(MemoryLayout, SectionsLandAtTheirAddresses)
{
    loaded l = load(k_image);
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_EQ(0, memcmp(guest(0x10000), "XBEH", 4)) << "headers at 0x10000";
    EXPECT_TRUE(all_bytes(0x11000, 0x2000, 0xCC));
    // Imports stay in memory as the image stores them: the high bit marks an import by ordinal,
    // and the low bits hold the ordinal.
    EXPECT_EQ(0x80000001u, g32(0x13000));
    EXPECT_EQ(0x80000000u | 156, g32(0x13004));
    EXPECT_EQ(0x80000008u, g32(0x13008));
    EXPECT_EQ(0u, g32(0x1300C));
    EXPECT_EQ(0x11111111u, g32(0x14000));
    EXPECT_EQ(0x33333333u, g32(0x14008));
    // Bytes 0xAB 0xCD follow the three words at offset 12 and read as 0xCDAB in little-endian
    // order. That makes 14 bytes of file data, so the zeroed rest of .data starts at offset 0xE.
    EXPECT_EQ(0xCDAB, guest(0x1400C)[0] | guest(0x1400D)[0] << 8);
    EXPECT_TRUE(all_bytes(0x1400E, 0x3000 - 0xE, 0)) << ".data BSS zeroed";
    // .bss2 takes its 16 bytes from file offset 0x1000, where .text's data lies, hence the 0xCC.
    EXPECT_TRUE(all_bytes(0x18000, 0x10, 0xCC));
    EXPECT_TRUE(all_bytes(0x18010, 0xF0, 0)) << "only the raw size is copied; the rest stays zero";
    EXPECT_TRUE(all_bytes(0x19000, 0x10, 0x5A));
    EXPECT_TRUE(all_bytes(0x19010, 0x10, 0)) << "only the virtual size is copied";

    EXPECT_EQ(0x11000u, g_xbox_code_lo);
    // The upper bound is exclusive and comes from the last executable section: .code2 at 0x20000
    // plus 0x1000. The range spans the data sections between .text and .code2 as well.
    EXPECT_EQ(0x21000u, g_xbox_code_hi);
    EXPECT_EQ(0x11000u, g_xbox_image_lo);
    EXPECT_EQ(0x21000u, g_xbox_image_hi);
    EXPECT_STREQ("Layout Test", xbox_ImageTitle());

    EXPECT_TRUE(has_line(l.log, "  XBE title: Layout Test"));
    EXPECT_TRUE(has_line(l.log, "  XBE sections: 7 (headers at file offset 0x00000348)"));
    // The trailing blanks pad the raw size to eight columns and must stay, since has_line compares
    // up to the newline. The " (BSS)" suffix comes after that padding, as the .bss2 line shows.
    EXPECT_TRUE(has_line(l.log, "  [ 0] .text        VA=0x00011000 vsize=8192     raw=0x00001000 rsize=8192    "));
    EXPECT_TRUE(has_line(l.log, "  [ 4] .bss2        VA=0x00018000 vsize=256      raw=0x00001000 rsize=16       (BSS)"));
    // Counts bytes copied, not virtual sizes: .text 8192, .rdata 40 (16 of thunks and padding, 24
    // of TLS directory), .data 14, .tls 8, then 16 each for .bss2, .short and .code2, which makes
    // 8302.
    EXPECT_TRUE(has_line(l.log, "  Loaded 7/7 sections (8302 bytes total)"));
    EXPECT_TRUE(has_line(l.log, "  Kernel thunks: 3 entries at Xbox VA 0x00013000"));
    EXPECT_EQ(0x13000u, g_xbox_kernel_thunk_va);
    EXPECT_EQ(3u, g_xbox_kernel_thunk_count);
    EXPECT_EQ(std::string::npos, l.log.find("WARNING")) << l.log;
    EXPECT_TRUE(has_line(l.log, "xbox_MemoryLayoutInit: complete"));
}

TEST_F(MemoryLayout, MainThreadTibAndTls)
{
    loaded l = load(k_image);
    ASSERT_EQ(1, l.ok) << l.log;
    // The image ends far below 0x700000, so the region stays at its usual base. The stack base is
    // region + 0x80000, and ESP starts 16 bytes below the stack's top: 0x780000 + 0x800000 - 0x10
    // = 0xF7FFF0.
    EXPECT_EQ(0x700000u, g_xbox_region_base);
    EXPECT_EQ(0x780000u, g_xbox_stack_base);
    EXPECT_EQ(0x800000u, g_xbox_stack_size);
    EXPECT_TRUE(has_line(l.log, "  Toolkit region: 0x00700000 (image ends 0x00021000)"));
    EXPECT_TRUE(has_line(l.log, "  Stack: 8192 KB at Xbox VA 0x00780000 (ESP = 0x00F7FFF0)"));

    // Template of 8 bytes plus 0x20 of zero fill: a 52-byte block at region + 0x70000 whose
    // first word points at the 64 zero bytes at +0x200.
    const uint32_t block = 0x770000;
    // 8 bytes of template and 32 of zero fill make 40, rounded up to 48, plus 4 gives 52. The
    // index in the report is the size in words, negated: 52 / 4 = 13, so adding -13 words to
    // fs:[4] leads back to the block's start.
    EXPECT_EQ(52u, g_xbox_tls_size);
    EXPECT_EQ(block, g_xbox_tls_block);
    EXPECT_EQ(block + 0x200, g32(block));
    // The second template word is the one to check, because the first is overwritten by the
    // pointer to the zero bytes.
    EXPECT_EQ(0xCAFEBABEu, g32(block + 4)) << "template copied";
    EXPECT_TRUE(all_bytes(block + 8, 52 - 8, 0));
    EXPECT_TRUE(has_line(l.log, "  TLS: 52-byte block at 0x00770000, fs:[4] = 0x00770034 (index will be -13)"));

    // The TIB lies at guest 0x4000, and fs offsets are offsets from there. 0xFFFFFFFF at offset 0
    // ends the exception handler chain, and offset 0x18 holds the TIB's own address.
    EXPECT_EQ(0xFFFFFFFFu, g32(0x4000));
    EXPECT_EQ(block + 52, g32(0x4004)) << "fs:[4] is the TLS end";
    EXPECT_EQ(0x780000u, g32(0x4008));
    EXPECT_EQ(0x4000u, g32(0x4018));
    EXPECT_EQ(0x761000u, g32(0x4020));
    // This is the address of the fake thread object. The report line below prints the same
    // 0x760000 after "TLS at", while the TLS block itself is at 0x770000.
    EXPECT_EQ(0x760000u, g32(0x4028));
    EXPECT_EQ(0x700000u, g32(0x760028)) << "the fake thread object holds the region base";
    EXPECT_TRUE(has_line(l.log, "  TIB: fake TIB at VA 0x4000, TLS at 0x00760000, RW data at 0x00700000"));
    // The heap begins where the stack ends, 0x780000 + 0x800000 = 0xF80000, and runs to the end of
    // RAM. That is 112.5 MB, printed as 112.
    EXPECT_TRUE(has_line(l.log, "  Heap: 112 MB at Xbox VA 0x00F80000-0x08000000"));
}

TEST_F(MemoryLayout, KernelThunksUnderEitherKey)
{
    // The table address is stored under the other key here, yet the loader has to arrive at the
    // same 0x13000.
    loaded debug = load(k_image, {"--key", "debug"});
    ASSERT_EQ(1, debug.ok) << debug.log;
    EXPECT_TRUE(has_line(debug.log, "  Kernel thunks: 3 entries at Xbox VA 0x00013000"));
    // Without this the next load would be refused as already initialized.
    xbox_MemoryLayoutShutdown();

    // A stored value that neither key brings into range: a warning, nothing bound.
    loaded none = load(k_image, {"--poke", "0x158=0xFFFFFFFF"});
    ASSERT_EQ(1, none.ok) << none.log;
    EXPECT_TRUE(has_line(none.log, "  WARNING: kernel thunk VA 0x104E0EAD out of range (raw=0xFFFFFFFF)"));
    // The capital K matters: the warning says "kernel thunk VA", so this search finds just the
    // line that reports a bound table.
    EXPECT_EQ(std::string::npos, none.log.find("Kernel thunks:"));
    EXPECT_EQ(0u, g_xbox_kernel_thunk_va);
}

TEST_F(MemoryLayout, RegionFollowsTheImage)
{
    // 0x11000 + 0x2DF000 = 0x2F0000, still below 0x700000, so the region does not move.
    loaded low = load("section .a 0x11000 0x2DF000 write\nbytes 1\n");
    ASSERT_EQ(1, low.ok) << low.log;
    EXPECT_TRUE(has_line(low.log, "  Toolkit region: 0x00700000 (image ends 0x002F0000)"));
    EXPECT_EQ(0x780000u, g_xbox_stack_base);
    xbox_MemoryLayoutShutdown();

    // The image ends at 0x3123000 + 0x456 = 0x3123456. The region goes to the next 64 KiB
    // boundary, 0x3130000, and the stack base follows it by 0x80000 to 0x31B0000.
    loaded high = load("section .a 0x11000 0x10 write\nbytes 1\nsection .b 0x3123000 0x456 write\n");
    ASSERT_EQ(1, high.ok) << high.log;
    EXPECT_TRUE(has_line(high.log, "  Toolkit region: 0x03130000 (image ends 0x03123456) -- moved above the image"));
    EXPECT_EQ(0x3130000u, g_xbox_region_base);
    EXPECT_EQ(0x31B0000u, g_xbox_stack_base);
    xbox_MemoryLayoutShutdown();

    // 20 MiB of room above the stack base: a 4 MiB stack, 16 MiB of heap.
    xbox_SetTotalRam(0x780000 + 20 * 0x100000);
    // A full 8 MiB stack would leave 12 MiB of heap, less than the 16 MiB kept for it, so the
    // stack gives way: 20 - 16 = 4 MiB, and the heap starts at 0x780000 + 0x400000 = 0xB80000.
    loaded tight = load("section .a 0x11000 0x10 write\nbytes 1\n");
    ASSERT_EQ(1, tight.ok) << tight.log;
    EXPECT_TRUE(has_line(tight.log, "  Stack shrunk to 4096 KB so the heap keeps 16 MB"));
    EXPECT_TRUE(has_line(tight.log, "  Heap: 16 MB at Xbox VA 0x00B80000-0x01B80000"));
    EXPECT_EQ(0x400000u, g_xbox_stack_size);
}

TEST(MemoryLayoutPlan, StackSizeTable)
{
    // "room" is the RAM above the stack base. The stack gets room minus 16 MiB, held between 1 and
    // 8 MiB: 20 gives 4, while 10 and 2 give the 1 MiB minimum and a smaller heap. At exactly 24
    // MiB the stack is 8 MiB with the flag still 1; 64 KiB more clears it.
    struct row {
        uint64_t room;
        uint32_t stack;
        int shrunk;
    } rows[] = {
        {20u << 20, 4u << 20, 1},  {10u << 20, 1u << 20, 1},          {17u << 20, 1u << 20, 1},
        {(17u << 20) + 0x10000, (1u << 20) + 0x10000, 1},             {24u << 20, 8u << 20, 1},
        {(24u << 20) + 0x10000, 8u << 20, 0},                         {2u << 20, 1u << 20, 1},
        {100u << 20, 8u << 20, 0},
    };
    for (const row &r : rows) {
        xbe_plan p{};
        // An image end of 0x2F0000 keeps the stack base at 0x780000 in each row, so the RAM end
        // alone sets the room.
        ASSERT_EQ(1, xbe_plan_stack(0x2F0000, 0x780000 + r.room, &p)) << r.room;
        EXPECT_EQ(r.stack, p.stack_size) << r.room;
        EXPECT_EQ(r.shrunk, p.stack_shrunk) << r.room;
        EXPECT_EQ(0x780000u, p.stack_base);
    }
    xbe_plan p{};
    // 0x180000 bytes are 1536 KB, below the 2 MB that the smallest stack and heap need together.
    EXPECT_EQ(0, xbe_plan_stack(0x2F0000, 0x780000 + 0x180000, &p));
    EXPECT_STREQ("  ERROR: the title image ends at 0x002F0000; with the toolkit region at 0x00700000 that leaves 1536 "
                 "KB below the end of RAM (0x00900000), less than the 1 MB stack + 1 MB heap minimum\n",
                 p.error);
    // The region would start at 0x3FF0000 and the stack base at 0x4070000, beyond the end of RAM.
    // The message has to say 0 KB, not a difference that wrapped below zero.
    EXPECT_EQ(0, xbe_plan_stack(0x3FF0000, 0x4000000, &p));
    EXPECT_NE(nullptr, strstr(p.error, "leaves 0 KB below the end of RAM (0x04000000)")) << p.error;
}

TEST_F(MemoryLayout, MirrorsAndAliasShareTheirBytes)
{
    loaded l = load(k_image);
    ASSERT_EQ(1, l.ok) << l.log;
    const uint64_t ram = xbox_GetMappedSize();
    ASSERT_EQ(0x8000000u, ram);
    EXPECT_TRUE(has_line(l.log, "  Mirror 16: skipped, overlaps the contiguous window at 0x80000000"));
    // 28 views of 128 MB span 3584 MB; the skipped one is counted in the span but not in the 27.
    EXPECT_TRUE(has_line(l.log, "  RAM mirror: 27/28 views mapped (covers 3584 MB)"));

    uint8_t *base = xbox_GetMemoryBase();
    const uint32_t at = 0x123450;
    const uint32_t value = 0x600DF00D;
    put32(base + at, value);
    // Mirror 16 would start at 16 * 0x8000000 = 0x80000000, the contiguous window, so it has no
    // RAM behind it.
    for (uint64_t k = 1; k <= 28; ++k) {
        if (k == 16)
            continue;
        EXPECT_EQ(value, *(volatile uint32_t *)(base + k * ram + at)) << "mirror " << k;
    }
    const uint32_t back = 0xBAC0FFEE;
    put32(base + 5 * ram + at + 8, back);
    EXPECT_EQ(back, g32(at + 8)) << "a write through a mirror reaches RAM";

    const uint32_t c = 0xC0DE0001, t = 0x7117ED02;
    // One write goes in through each view and is read back through the other, so a one-way copy
    // would not pass. Offsets 0x2000 and 0x3000 keep clear of the word at 0x1000 that the loader's
    // own probe uses.
    put32(guest(0x80002000), c);
    EXPECT_EQ(c, g32(0xF0002000));
    put32(guest(0xF0003000), t);
    EXPECT_EQ(t, g32(0x80003000));
    EXPECT_TRUE(has_line(l.log, "  Tiled aperture alias verified (tiled 0xF0001000 == contiguous 0x80001000)"));
    EXPECT_EQ(0u, g32(0x80001000)) << "the alias probe restores its word";

    void *bases[2];
    uint64_t sizes[2];
    ASSERT_EQ(2, xbox_GetContiguousViews(bases, sizes, 2));
    EXPECT_EQ(guest(0x80000000), bases[0]);
    EXPECT_EQ(0x8000000u, sizes[0]);
    EXPECT_EQ(guest(0xF0000000), bases[1]);
    EXPECT_EQ(0x8000000u, sizes[1]);
    EXPECT_EQ(0, xbox_GetContiguousViews(nullptr, sizes, 2));

    EXPECT_EQ(0u, g32(0x80010000)) << "fake kernel header";
    // Offset 0x3C of an executable's DOS header holds the offset of its PE header, here 128.
    EXPECT_EQ(128u, g32(0x8001003C));
    EXPECT_EQ(1, xbox_IsXboxAddress(0x10000));
    EXPECT_EQ(0, xbox_IsXboxAddress(0xFFFF));
    EXPECT_EQ(0, xbox_IsXboxAddress(ram + 0x10000));
}

TEST_F(MemoryLayout, ProcMapsShowsViewsAndTraps)
{
    // Has to be set before the load, since the codec bit is checked straight after it.
    setenv("RECOMP_AC97_READY", "1", 1);
    loaded l = load(k_image);
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_TRUE(has_line(l.log, "  APU: 0xFE800000..0xFE82FFFF trapped for MMIO (GP/EP DSP memory left as RAM)"));
    EXPECT_EQ(0x100u, g32(0xFEC00130) & 0x100) << "codec ready";

    proc_map_line line;
    // RAM and every mirror: views of one memfd.
    ASSERT_TRUE(proc_maps_find(guest(0), &line));
    EXPECT_NE(std::string::npos, line.path.find("memfd:xbox-ram")) << line.path;
    EXPECT_EQ("rw-s", line.perms);
    // Views with the same inode show the same memory object, which a matching name alone would not
    // prove.
    const uint64_t ram_inode = line.inode;
    // The first and last mirrors, and the two neighbours of the skipped mirror 16.
    for (uint64_t k : {1ull, 15ull, 17ull, 28ull}) {
        ASSERT_TRUE(proc_maps_find(guest(0) + k * 0x8000000, &line)) << k;
        EXPECT_EQ(ram_inode, line.inode) << "mirror " << k;
        EXPECT_EQ("rw-s", line.perms);
    }
    // The contiguous window and its tiled alias: views of a second memfd.
    ASSERT_TRUE(proc_maps_find(guest(0x80000000), &line));
    EXPECT_NE(std::string::npos, line.path.find("memfd:xbox-contiguous")) << line.path;
    const uint64_t contig_inode = line.inode;
    EXPECT_NE(ram_inode, contig_inode);
    ASSERT_TRUE(proc_maps_find(guest(0xF0000000), &line));
    EXPECT_EQ(contig_inode, line.inode);
    // Mirror 16 would sit on the contiguous window; nothing of RAM is there.
    ASSERT_TRUE(proc_maps_find(guest(0x87FFF000), &line));
    EXPECT_EQ(contig_inode, line.inode);

    // The trapped audio registers are inaccessible; the rest of the aperture is plain memory.
    ASSERT_TRUE(proc_maps_find(guest(0xFE800000), &line));
    EXPECT_EQ("---p", line.perms);
    // Both ends are exact: a trap one page too long would make DSP memory fault, and one too short
    // would let register accesses through.
    EXPECT_EQ((uintptr_t)guest(0xFE800000), line.start);
    EXPECT_EQ((uintptr_t)guest(0xFE830000), line.end);
    ASSERT_TRUE(proc_maps_find(guest(0xFE830000), &line));
    EXPECT_EQ("rw-p", line.perms);
    ASSERT_TRUE(proc_maps_find(guest(0xFD000000), &line));
    EXPECT_EQ("rw-p", line.perms);
    EXPECT_TRUE(line.path.empty()) << line.path;

    // Unmapped guest ranges and the guard past the 4 GiB window are inaccessible.
    ASSERT_TRUE(proc_maps_find(guest(0xE8000000), &line));
    EXPECT_EQ("---p", line.perms);
    // Added to the pointer because guest() takes a 32-bit address and would turn 4 GiB into 0.
    uint8_t *past = guest(0) + 0x100000000ull;
    ASSERT_TRUE(proc_maps_find(past, &line));
    EXPECT_EQ("---p", line.perms);
    EXPECT_GE(line.end, (uintptr_t)past + 0xFFFFFFFFull) << "the guard covers any 32-bit offset past the window";
}

TEST_F(MemoryLayout, TrapNullMakesGuestPageZeroInaccessible)
{
    setenv("RECOMP_TRAP_NULL", "1", 1);
    loaded l = load(k_image);
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_TRUE(has_line(l.log, "  guest page 0 is PAGE_NOACCESS (null dereferences fault)"));
    proc_map_line line;
    ASSERT_TRUE(proc_maps_find(guest(0), &line));
    // Still the shared RAM view ('s'), with its access rights removed rather than the page
    // replaced.
    EXPECT_EQ("---s", line.perms);
    ASSERT_TRUE(proc_maps_find(guest(0x4000), &line));
    EXPECT_EQ("rw-s", line.perms) << "the TIB page stays usable";
}

TEST_F(MemoryLayout, SecondInitShutdownAndAgain)
{
    loaded first = load(k_image);
    ASSERT_EQ(1, first.ok) << first.log;
    ASSERT_NE(nullptr, xbox_GetMemoryOffset());
    EXPECT_EQ(xbox_GetMemoryOffset(), xbox_GetMemoryBase());
    EXPECT_NE(nullptr, xbox_GetMappingHandle());

    loaded again = load(k_image);
    EXPECT_EQ(0, again.ok);
    // Compares the whole log, so a refused second init may print nothing else.
    EXPECT_EQ("xbox_MemoryLayoutInit: already initialized\n", again.log);

    stderr_capture_begin();
    xbox_MemoryLayoutShutdown();
    EXPECT_EQ("xbox_MemoryLayoutShutdown: released\n", stderr_capture_end());
    EXPECT_EQ(nullptr, xbox_GetMemoryBase());
    EXPECT_EQ(0u, xbox_GetMappedSize());
    EXPECT_EQ(nullptr, xbox_GetMappingHandle());
    EXPECT_EQ(0u, g_xbox_code_hi);
    // Freeing a stack address of 0 after shutdown must leave the live count at 0.
    xbox_FreeThreadStack(0);
    EXPECT_EQ(0, xbox_LiveThreadStacks());

    loaded third = load(k_image);
    EXPECT_EQ(1, third.ok) << third.log;
}

// The stand-in's import table holds one slot for each "thunk" line of its description.
static uint32_t standin_thunk_lines(void)
{
    FILE *f = fopen(MARLUNE_SOURCE_DIR "/standin/standin_image.txt", "r");
    // A missing description gives 0, which then shows up as a mismatch with the loader's count.
    if (!f)
        return 0;
    uint32_t n = 0;
    char line[512];
    // Lines of 512 characters or more arrive in pieces, and each piece is tested for "thunk " at
    // its start. A directive that is indented is not counted.
    while (fgets(line, sizeof line, f))
        n += strncmp(line, "thunk ", 6) == 0;
    fclose(f);
    return n;
}

TEST_F(MemoryLayout, StandinImageLoads)
{
    const std::vector<uint8_t> image = xbe_read_file(std::string(STANDIN_GAME_DIR) + "/standin.xbe");
    // The build makes this image, so its absence is a failure, unlike the shared fixture in the
    // next test, which is skipped when missing.
    ASSERT_FALSE(image.empty()) << "the build writes " << STANDIN_GAME_DIR << "/standin.xbe";
    loaded l = load_bytes(image);
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_STREQ("Marlune Target Range", xbox_ImageTitle());
    EXPECT_EQ(0x11000u, g_xbox_code_lo);
    EXPECT_EQ(0x136000u, g_xbox_code_hi) << "the title hooks' code placeholders end the code";
    EXPECT_EQ(0x21000u, g_xbox_kernel_thunk_va);
    EXPECT_EQ(standin_thunk_lines(), g_xbox_kernel_thunk_count);
    EXPECT_NE(0u, g_xbox_tls_size);
    EXPECT_EQ(std::string::npos, l.log.find("WARNING")) << l.log;
    EXPECT_EQ(std::string::npos, l.log.find("ERROR")) << l.log;
}

TEST_F(MemoryLayout, RealImageFromElsewhereLoads)
{
    const std::string path = std::string(MARLUNE_SHARED_DIR) + "/fixtures/xbe/suite480.xbe";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        GTEST_SKIP() << "no shared fixtures at " << MARLUNE_SHARED_DIR << " (suite480.xbe is read from there)";
    const std::vector<uint8_t> image = xbe_read_file(path);
    ASSERT_EQ((size_t)st.st_size, image.size());
    loaded l = load_bytes(image);
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_TRUE(has_line(l.log, "  XBE title: suite480p"));
    EXPECT_STREQ("suite480p", xbox_ImageTitle());
    EXPECT_TRUE(has_line(l.log, "  XBE sections: 4 (headers at file offset 0x00000348)"));
    const char *sections[] = {"  [ 0] .text        VA=0x00011000 ", "  [ 1] .rdata       VA=0x00156000 ",
                              "  [ 2] .data        VA=0x00193000 ", "  [ 3] .tls         VA=0x0019A000 "};
    // These are line beginnings without the size columns, so plain find is used instead of
    // has_line.
    for (const char *s : sections)
        EXPECT_NE(std::string::npos, l.log.find(s)) << s << "\n" << l.log;
    // The sum of the file sizes in the table below: 0x144800 + 0x3C468 + 0x2238 + 0x4 = 1584804.
    EXPECT_TRUE(has_line(l.log, "  Loaded 4/4 sections (1584804 bytes total)"));
    EXPECT_TRUE(has_line(l.log, "  Kernel thunks: 74 entries at Xbox VA 0x00192330"));
    EXPECT_NE(std::string::npos, l.log.find("  TLS: ")) << l.log;
    EXPECT_EQ(std::string::npos, l.log.find("WARNING")) << l.log;
    EXPECT_EQ(std::string::npos, l.log.find("ERROR")) << l.log;
    EXPECT_TRUE(has_line(l.log, "xbox_MemoryLayoutInit: complete"));

    // Each section's bytes, as the file holds them, at its guest address.
    const uint32_t raw[][3] = {{0x11000, 0x1000, 0x144800}, {0x156000, 0x146000, 0x3C468},
                               {0x193000, 0x183000, 0x2238}, {0x19A000, 0x186000, 0x4}};
    // Each row is guest address, file offset and byte count.
    for (const auto &r : raw)
        EXPECT_EQ(0, memcmp(guest(r[0]), image.data() + r[1], r[2])) << std::hex << r[0];
    // .data runs from 0x193000 to .tls at 0x19A000, 0x7000 bytes, of which the file supplies
    // 0x2238.
    EXPECT_TRUE(all_bytes(0x193000 + 0x2238, 0x7000 - 0x2238, 0)) << ".data BSS";
    EXPECT_EQ(0x11000u, g_xbox_code_lo);
    EXPECT_EQ(0x156000u, g_xbox_code_hi);
    for (uint32_t i = 0; i < 74; ++i)
        EXPECT_EQ(0x80000000u, g32(0x192330 + 4 * i) & 0x80000000u) << i;
}

} // namespace
