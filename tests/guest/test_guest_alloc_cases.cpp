// Edge cases of the guest heap, the contiguous allocator and the physical-name
// notes: size and alignment normalisation (sizes that would wrap in 32 bits
// are refused and touch nothing), reuse with and without reclaim, the table
// limit, the out-of-memory report, contiguous placement rules, frees, claims,
// the reserved kernel-header page and the report cadence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint32_t HEAP_START = 0x00800000u;
constexpr uint64_t RAM = 0x02000000u;
constexpr uint32_t HEAP_BYTES = (uint32_t)RAM - HEAP_START;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t CONTIG_PROBE = 0x10000;  // bytes of the window checked for stray writes

int count_lines(const std::string &text, const char *needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool all_bytes(const uint8_t *p, uint64_t n, uint8_t v)
{
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

class alloc_cases : public ::testing::Test {
protected:
    uint8_t *mem = nullptr;

    void SetUp() override
    {
        mem = guest_window_open(RAM, true);
        ASSERT_NE(mem, nullptr);
        fresh(true);
    }
    void TearDown() override { guest_window_close(); }

    void fresh(bool reclaim)
    {
        if (reclaim)
            setenv("RECOMP_HEAP_RECLAIM", "1", 1);
        else
            unsetenv("RECOMP_HEAP_RECLAIM");
        unsetenv("RECOMP_CONTIG_AVOID_IMAGE");
        g_xbox_image_lo = 0x10000;
        g_xbox_image_hi = 0x30000;
        guest_alloc_init(HEAP_START, RAM);
    }
};

// ---- Heap --------------------------------------------------------------------------------------

struct heap_row {
    uint32_t size, align;
    uint32_t expect_align;          // 0: refused
    uint32_t block_reclaim, block_keep;
};

const heap_row k_heap_rows[] = {
    {1, 1, 4, 16, 16},
    {0, 0, 4, 16, 16},
    {17, 4, 4, 32, 17},
    {100, 24, 32, 112, 100},                   // 24 is raised to 32
    {0x3000, 0x3000, 0x4000, 0x3000, 0x3000},  // 0x3000 is raised to 0x4000
    {HEAP_BYTES, 4, 4, HEAP_BYTES, HEAP_BYTES},
    {HEAP_BYTES + 1, 4, 0, 0, 0},
    {0xFFFFFFFFu, 4, 0, 0, 0},
    {0xFFFFFFF1u, 16, 0, 0, 0},                // rounding to 16 would wrap to 0
    {0x7FFFFFFFu, 4096, 0, 0, 0},
    {64, 0x80000000u, 0, 0, 0},                // no heap address has that alignment
    {64, 0x80000001u, 0, 0, 0},                // raised to 4 GiB
};

TEST_F(alloc_cases, heap_sizes_and_alignments)
{
    for (int reclaim = 0; reclaim < 2; ++reclaim) {
        for (const heap_row &r : k_heap_rows) {
            SCOPED_TRACE(testing::Message() << "size 0x" << std::hex << r.size << " align 0x" << r.align
                                            << (reclaim ? " reclaim" : " keep"));
            fresh(reclaim);
            memset(mem + HEAP_START, 0xEE, 0x10000);
            xbox_heap_stats before, after;
            xbox_HeapStats(&before);
            const uint32_t va = xbox_HeapAlloc(r.size, r.align);
            xbox_HeapStats(&after);
            if (!r.expect_align) {
                EXPECT_EQ(va, 0u);
                EXPECT_EQ(after.next, before.next);
                EXPECT_EQ(after.blocks, 0);
                EXPECT_TRUE(all_bytes(mem + HEAP_START, 0x10000, 0xEE)) << "a refused request wrote guest memory";
                continue;
            }
            ASSERT_NE(va, 0u);
            EXPECT_EQ(va % r.expect_align, 0u);
            const uint32_t block = reclaim ? r.block_reclaim : r.block_keep;
            EXPECT_EQ(xbox_HeapBlockSize(va), block);
            EXPECT_EQ(xbox_HeapBlockSize(va + 10), block - 10);
            EXPECT_TRUE(all_bytes(mem + va, block, 0));
        }
    }
}

TEST_F(alloc_cases, heap_reclaim_merges_neighbours_and_splits_blocks)
{
    const uint32_t a = xbox_HeapAlloc(64, 4);
    const uint32_t b = xbox_HeapAlloc(64, 4);
    const uint32_t c = xbox_HeapAlloc(64, 4);
    ASSERT_EQ(b, a + 64);
    ASSERT_EQ(c, b + 64);
    memset(mem + a, 0x77, 128);
    xbox_HeapFree(b);
    xbox_HeapFree(a);
    xbox_heap_stats s;
    xbox_HeapStats(&s);
    // The two neighbours became one free block that a request of their combined size reuses.
    EXPECT_EQ(xbox_HeapAlloc(128, 4), a);
    EXPECT_TRUE(all_bytes(mem + a, 128, 0));
    xbox_heap_stats t;
    xbox_HeapStats(&t);
    EXPECT_EQ(t.next, s.next);

    // Splitting: a free 256-byte block serves a small request from its start, then an
    // aligned one from its middle; the gap before that and the rest after it stay free.
    const uint32_t big = xbox_HeapAlloc(256, 256);
    const uint32_t guard = xbox_HeapAlloc(16, 4);
    ASSERT_EQ(guard, big + 256);
    xbox_HeapFree(big);
    EXPECT_EQ(xbox_HeapAlloc(16, 4), big);
    EXPECT_EQ(xbox_HeapAlloc(32, 128), big + 128);
    EXPECT_EQ(xbox_HeapAlloc(100, 4), big + 16);   // the gap: 112 bytes
    EXPECT_EQ(xbox_HeapAlloc(96, 4), big + 160);   // the rest behind the 32-byte block
    xbox_HeapStats(&t);
    EXPECT_EQ(t.next, guard + 16);
}

TEST_F(alloc_cases, heap_without_reclaim_reuses_only_whole_aligned_blocks)
{
    fresh(false);
    const uint32_t pad = xbox_HeapAlloc(16, 4);
    const uint32_t a = xbox_HeapAlloc(64, 4);   // 16 past a 64-byte boundary
    ASSERT_EQ(a, pad + 16);
    ASSERT_NE(a % 64, 0u);
    xbox_HeapAlloc(16, 4);
    memset(mem + a, 0xCC, 64);
    xbox_HeapFree(a);
    // Not aligned for 64: the bump allocator serves it.
    const uint32_t b = xbox_HeapAlloc(32, 64);
    EXPECT_NE(b, a);
    EXPECT_EQ(b % 64, 0u);
    // Aligned enough: the whole 64-byte block is reused and only the 32 requested bytes are zeroed.
    EXPECT_EQ(xbox_HeapAlloc(32, 4), a);
    EXPECT_EQ(xbox_HeapBlockSize(a), 64u);
    EXPECT_TRUE(all_bytes(mem + a, 32, 0));
    EXPECT_TRUE(all_bytes(mem + a + 32, 32, 0xCC));
}

TEST_F(alloc_cases, heap_free_ignores_what_starts_no_live_block)
{
    const uint32_t a = xbox_HeapAlloc(100, 4);
    xbox_HeapFree(0);
    xbox_HeapFree(a + 4);
    xbox_HeapFree(0x12345678);
    EXPECT_EQ(xbox_HeapBlockSize(a), 112u);
    xbox_HeapFree(a);
    xbox_HeapFree(a);  // twice
    EXPECT_EQ(xbox_HeapBlockSize(a), 0u);
    xbox_heap_stats s;
    xbox_HeapStats(&s);
    EXPECT_EQ(s.frees, 4u);  // a free of 0 is not counted
    EXPECT_EQ(s.matched_frees, 1u);
}

TEST_F(alloc_cases, heap_block_past_a_full_table_is_handed_out_but_never_freed)
{
    stderr_capture_begin();
    for (int i = 0; i < 65536; ++i)
        ASSERT_NE(xbox_HeapAlloc(16, 4), 0u);
    const uint32_t untracked = xbox_HeapAlloc(16, 4);
    stderr_capture_end();
    ASSERT_NE(untracked, 0u);
    EXPECT_EQ(xbox_HeapBlockSize(untracked), 0u);
    xbox_HeapFree(untracked);
    xbox_heap_stats s;
    xbox_HeapStats(&s);
    EXPECT_EQ(s.blocks, 65536);
    EXPECT_EQ(s.live_blocks, 65536);
    EXPECT_EQ(s.next, untracked + 16);
}

TEST_F(alloc_cases, heap_out_of_memory_reports_big_sizes_once)
{
    stderr_capture_begin();
    int blocks = 0;
    while (xbox_HeapAlloc(2u << 20, 4))
        ++blocks;
    EXPECT_EQ(xbox_HeapAlloc(2u << 20, 4), 0u);
    const std::string log = stderr_capture_end();
    EXPECT_EQ(blocks, (int)(HEAP_BYTES / (2u << 20)));
    EXPECT_EQ(count_lines(log, "xbox_HeapAlloc: out of memory (requested 2097152, used 25165824/25165824)\n"), 2);
    EXPECT_EQ(count_lines(log, "  [HEAP] 12 live blocks of 2097152 bytes (24576 KB)\n"), 1);
}

TEST_F(alloc_cases, heap_logs_the_first_bump_allocations_and_first_frees)
{
    stderr_capture_begin();
    for (int i = 0; i < 40; ++i)
        xbox_HeapAlloc(16, 4);
    for (int i = 0; i < 10; ++i)
        xbox_HeapFree(HEAP_START + 16u * (uint32_t)i);
    const std::string log = stderr_capture_end();
    EXPECT_NE(log.find("  [HEAP] #1: size=16 align=4 \u2192 0x00800000..0x00800010 (used 16/25165824)\n"),
              std::string::npos);
    EXPECT_EQ(count_lines(log, "  [HEAP] #"), 32);
    EXPECT_EQ(count_lines(log, "  [HEAP] free #"), 8);
    EXPECT_NE(log.find("  [HEAP] free #1 va=0x00800000 blocks=40\n"), std::string::npos);
}

TEST_F(alloc_cases, reserve_alloc_has_nothing_above_the_total_ram)
{
    const uint64_t kept = g_xbox_total_ram;
    g_xbox_total_ram = RAM;
    fresh(true);
    EXPECT_EQ(xbox_ReserveAlloc(4096, 0), 0u);
    EXPECT_EQ(xbox_ReserveAlloc(0, 0), 0u);
    // With RAM mapped above the total, the range serves page-aligned bump allocations.
    g_xbox_total_ram = RAM - 0x100000;
    fresh(true);
    EXPECT_EQ(xbox_ReserveAlloc(100, 0), (uint32_t)RAM - 0x100000);
    EXPECT_EQ(xbox_ReserveAlloc(100, 0), (uint32_t)RAM - 0x100000 + PAGE);
    EXPECT_EQ(xbox_ReserveAlloc(0x100000, 0), 0u);
    EXPECT_EQ(xbox_ReserveAlloc(0xFFFFFFFFu, 0), 0u);
    g_xbox_total_ram = kept;
}

TEST_F(alloc_cases, allocators_answer_zero_without_an_address_space)
{
    guest_alloc_shutdown();
    stderr_capture_begin();
    EXPECT_EQ(xbox_HeapAlloc(16, 4), 0u);
    EXPECT_EQ(xbox_ContiguousAlloc(16, 0), 0u);
    stderr_capture_end();
}

// ---- Contiguous allocator ------------------------------------------------------------------------

struct contig_row {
    uint32_t size, align, lowest, highest;
    uint32_t expect;   // 0: refused
};

constexpr uint32_t ANY = 0xFFFFFFFFu;

const contig_row k_contig_rows[] = {
    {100, 0, 0, ANY, 0x80001000u},              // page 0 is reserved
    {0, 0, 0, ANY, 0x80001000u},                // size 0 takes one page
    {4096, 0x3000, 0, ANY, 0x80004000u},        // 0x3000 is raised to 0x4000
    {4096, 0x5000, 0, ANY, 0x80008000u},
    {0x2000, 0x10000, 0, ANY, 0x80020000u},     // page 16 holds the kernel header
    {0x200000, 0, 0xE00000, ANY, 0x81000000u},  // would span 15-16 MiB: moved to 16 MiB
    {0x100000, 0, 0xE00000, ANY, 0x80E00000u},  // ends at 15 MiB: stays
    {0x100000, 0, 0xF00000, 0x00FFFFFFu, 0x80F00000u},  // confined below 16 MiB: may use it
    {0x100000, 0, 0xF00000, 0x01000FFFu, 0},    // may not use it, and cannot go higher
    {4096, 0, 0x1234, ANY, 0x80002000u},        // the lowest address is rounded up to a page
    {4096, 0, 0, 0xFFF, 0},                     // only page 0
    {4096, 0, 0, 0x1FFF, 0x80001000u},
    {(32736 - 4096) * 4096, 0, 0, ANY, 0x81000000u},  // up to the 32 top pages
    {(32736 - 4096 + 1) * 4096, 0, 0, ANY, 0},
    {0xFFFFF001u, 0, 0, ANY, 0},                // page rounding would wrap in 32 bits
    {0xFFFFFFFFu, 0, 0, ANY, 0},
    {4096, 0, 0xFFFFF001u, ANY, 0},             // so would the lowest address
    {4096, 0xFFFFFFFFu, 0, ANY, 0},             // raised to 2 GiB: only page 0 is aligned
    {4096, 0x80000000u, 0, ANY, 0},
};

TEST_F(alloc_cases, contiguous_placement_table)
{
    for (const contig_row &r : k_contig_rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << r.size << " align 0x" << r.align << " phys 0x"
                                        << r.lowest << "..0x" << r.highest);
        fresh(true);
        memset(mem + XBOX_CONTIG_VA + PAGE, 0xEE, CONTIG_PROBE);
        stderr_capture_begin();
        const uint32_t va = xbox_ContiguousAllocEx(r.size, r.align, r.lowest, r.highest);
        const std::string log = stderr_capture_end();
        EXPECT_EQ(va, r.expect);
        if (!r.expect) {
            EXPECT_EQ(xbox_ContiguousInUseBytes(), 0u);
            EXPECT_EQ(xbox_ContiguousAllocatedBytes(), PAGE);
            EXPECT_TRUE(all_bytes(mem + XBOX_CONTIG_VA + PAGE, CONTIG_PROBE, 0xEE));
            EXPECT_NE(log.find("  [CONTIG] arena exhausted ("), std::string::npos);
            continue;
        }
        const uint32_t bytes = (uint32_t)(((uint64_t)(r.size ? r.size : 1) + PAGE - 1) / PAGE * PAGE);
        EXPECT_EQ(xbox_ContiguousBlockSize(va), bytes);
        EXPECT_EQ(xbox_ContiguousInUseBytes(), bytes);
        EXPECT_EQ(xbox_ContiguousAllocatedBytes(), va - XBOX_CONTIG_VA + bytes);
        EXPECT_TRUE(all_bytes(mem + va, bytes < CONTIG_PROBE ? bytes : CONTIG_PROBE, 0));
    }
}

TEST_F(alloc_cases, contiguous_free_rules)
{
    const uint32_t a = xbox_ContiguousAlloc(3 * PAGE, 0);
    const uint32_t b = xbox_ContiguousAlloc(PAGE, 0);
    ASSERT_EQ(a, 0x80001000u);
    ASSERT_EQ(b, 0x80004000u);
    stderr_capture_begin();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(xbox_ContiguousFree(a + PAGE), 0);
    EXPECT_EQ(xbox_ContiguousFree(a + 8), 0);
    const std::string log = stderr_capture_end();
    EXPECT_EQ(count_lines(log, "  [CONTIG] free of 0x80002000: not the start of a block, ignored\n"), 8);
    EXPECT_EQ(xbox_ContiguousBlockSize(a), 3 * PAGE);
    EXPECT_EQ(xbox_ContiguousFree(0x7FFFF000u), 0);
    EXPECT_EQ(xbox_ContiguousFree(0x88000000u), 0);

    // A freed block goes back to the first-free hint and is handed out again, zeroed.
    memset(mem + a, 0x55, 3 * PAGE);
    EXPECT_EQ(xbox_ContiguousFree(a), 1);
    EXPECT_EQ(xbox_ContiguousBlockSize(a), 0u);
    EXPECT_EQ(xbox_ContiguousInUseBytes(), PAGE);
    EXPECT_EQ(xbox_ContiguousAlloc(2 * PAGE, 0), a);
    EXPECT_TRUE(all_bytes(mem + a, 2 * PAGE, 0));
    EXPECT_EQ(xbox_ContiguousAllocatedBytes(), b - XBOX_CONTIG_VA + PAGE);

    // Without reclaim a free answers 1 and gives nothing back.
    fresh(false);
    const uint32_t c = xbox_ContiguousAlloc(PAGE, 0);
    EXPECT_EQ(xbox_ContiguousFree(c), 1);
    EXPECT_EQ(xbox_ContiguousBlockSize(c), PAGE);
    EXPECT_EQ(xbox_ContiguousAlloc(PAGE, 0), c + PAGE);
}

TEST_F(alloc_cases, contiguous_claim_marks_free_runs)
{
    const uint32_t a = xbox_ContiguousAlloc(PAGE, 0);  // page 1
    xbox_ContiguousClaim(0x7FFFF000u, 2 * PAGE);      // below the window: ignored
    xbox_ContiguousClaim(0x80100000u, 0);             // size 0: ignored
    xbox_ContiguousClaim(0x87FFF000u, 2 * PAGE);      // ends past the window: ignored
    EXPECT_EQ(xbox_ContiguousInUseBytes(), PAGE);

    // Pages 0..19: page 0 and 16 stay reserved, page 1 stays its own block, the free runs
    // 2..15 and 17..19 become blocks.
    xbox_ContiguousClaim(XBOX_CONTIG_VA, 20 * PAGE - 100);
    const uint8_t *map = xbox_ContiguousPageMap();
    EXPECT_EQ(map[0], XBOX_CONTIG_PAGE_RESERVED);
    EXPECT_EQ(map[16], XBOX_CONTIG_PAGE_RESERVED);
    EXPECT_EQ(xbox_ContiguousBlockSize(a), PAGE);
    EXPECT_EQ(xbox_ContiguousBlockSize(XBOX_CONTIG_VA + 2 * PAGE), 14 * PAGE);
    EXPECT_EQ(xbox_ContiguousBlockSize(XBOX_CONTIG_VA + 18 * PAGE + 5), 2 * PAGE - 5);
    EXPECT_EQ(xbox_ContiguousBlockSize(XBOX_CONTIG_VA + 16 * PAGE), 0u);
    EXPECT_EQ(xbox_ContiguousInUseBytes(), 18 * PAGE);
    EXPECT_EQ(xbox_ContiguousAllocatedBytes(), 20 * PAGE);
    EXPECT_EQ(xbox_ContiguousAlloc(PAGE, 0), XBOX_CONTIG_VA + 20 * PAGE);
    // A claimed block frees like an allocated one.
    EXPECT_EQ(xbox_ContiguousFree(XBOX_CONTIG_VA + 17 * PAGE), 1);
    EXPECT_EQ(xbox_ContiguousAlloc(3 * PAGE, 0), XBOX_CONTIG_VA + 17 * PAGE);
}

TEST_F(alloc_cases, contiguous_avoids_the_image_until_nothing_else_fits)
{
    setenv("RECOMP_CONTIG_AVOID_IMAGE", "1", 1);
    g_xbox_image_lo = 0x11000;   // pages 17..20
    g_xbox_image_hi = 0x14800;
    guest_alloc_init(HEAP_START, RAM);
    // Below 0x18000: pages 1..15 and 21..23 are free beside the image pages 17..20.
    EXPECT_EQ(xbox_ContiguousAllocEx(15 * PAGE, 0, 0, 0x17FFF), 0x80001000u);
    EXPECT_EQ(xbox_ContiguousAllocEx(PAGE, 0, 0, 0x17FFF), 0x80015000u);
    EXPECT_EQ(xbox_ContiguousAllocEx(2 * PAGE, 0, 0, 0x17FFF), 0x80016000u);
    EXPECT_EQ(xbox_ContiguousAllocEx(2 * PAGE, 0, 0, 0x17FFF), 0x80011000u);
    unsetenv("RECOMP_CONTIG_AVOID_IMAGE");
}

TEST_F(alloc_cases, contiguous_reports_first_events_and_big_moves)
{
    stderr_capture_begin();
    for (int i = 0; i < 20; ++i)
        xbox_ContiguousAlloc(PAGE, 0);
    const uint32_t big = xbox_ContiguousAlloc(512 * PAGE, 0);
    xbox_ContiguousFree(big);
    const std::string log = stderr_capture_end();
    EXPECT_EQ(count_lines(log, "  [CONTIG] t="), 18);
    EXPECT_NE(log.find(" alloc 0x80001000 4 KB: in use 4 KB, peak 4 KB, high-water 8 KB (allocs=1 frees=0)\n"),
              std::string::npos);
    EXPECT_NE(log.find(" alloc 0x80016000 2048 KB: in use 2128 KB, peak 2128 KB, high-water 2136 KB (allocs=21 frees=0)"),
              std::string::npos);
    EXPECT_NE(log.find(" free 0x80016000 2048 KB: in use 80 KB, peak 2128 KB"), std::string::npos);
}

// ---- Threads -------------------------------------------------------------------------------------

TEST_F(alloc_cases, threads_allocating_at_once_never_share_a_byte)
{
    auto worker = [this](uint8_t tag) {
        std::vector<uint32_t> heap, contig;
        for (int i = 0; i < 2000; ++i) {
            const uint32_t h = xbox_HeapAlloc(16 + (uint32_t)(i % 200), 16);
            const uint32_t c = (i % 4 == 0) ? xbox_ContiguousAlloc(PAGE * (1 + (uint32_t)(i % 3)), 0) : 0;
            ASSERT_NE(h, 0u);
            ASSERT_TRUE(all_bytes(mem + h, 16, 0));
            memset(mem + h, tag, 16);
            heap.push_back(h);
            if (c) {
                ASSERT_TRUE(all_bytes(mem + c, PAGE, 0));
                memset(mem + c, tag, PAGE);
                contig.push_back(c);
            }
            if (i % 3 == 2) {
                ASSERT_TRUE(all_bytes(mem + heap.front(), 16, tag));
                xbox_HeapFree(heap.front());
                heap.erase(heap.begin());
            }
        }
        for (uint32_t h : heap)
            ASSERT_TRUE(all_bytes(mem + h, 16, tag));
        for (uint32_t c : contig) {
            ASSERT_TRUE(all_bytes(mem + c, PAGE, tag));
            ASSERT_EQ(xbox_ContiguousFree(c), 1);
        }
    };
    stderr_capture_begin();
    std::vector<std::thread> threads;
    for (uint8_t t = 1; t <= 4; ++t)
        threads.emplace_back(worker, t);
    for (std::thread &t : threads)
        t.join();
    stderr_capture_end();
    EXPECT_EQ(xbox_ContiguousInUseBytes(), 0u);
}

// ---- Physical-name notes ---------------------------------------------------------------------------

TEST_F(alloc_cases, physical_names_follow_heap_blocks)
{
    const uint32_t a = xbox_HeapAlloc(0x1800, PAGE);
    const uint32_t b = xbox_HeapAlloc(0x800, 4);
    ASSERT_EQ(b, a + 0x1800);
    const uint8_t *ram = xbox_PhysRamNameMap();
    const uint8_t *image = xbox_PhysImageNameMap();
    xbox_PhysNoteRamName(a);
    xbox_PhysNoteRamName(a + PAGE);
    xbox_PhysNoteRamName(0x12000);      // inside the image
    xbox_PhysNoteRamName(0x40000);      // neither
    xbox_PhysNoteRamName(0x08000000);   // past the low 128 MiB
    EXPECT_EQ(ram[a / PAGE], 1);
    EXPECT_EQ(ram[a / PAGE + 1], 1);
    EXPECT_EQ(image[0x12], 1);
    EXPECT_EQ(ram[0x12], 0);
    EXPECT_EQ(ram[0x40], 0);
    EXPECT_EQ(image[0x40], 0);
    // Freeing the first block clears its whole page; the page it shares with the live
    // neighbour keeps its note.
    xbox_HeapFree(a);
    EXPECT_EQ(ram[a / PAGE], 0);
    EXPECT_EQ(ram[a / PAGE + 1], 1);
    xbox_HeapFree(b);
    EXPECT_EQ(ram[a / PAGE + 1], 0);
}

} // namespace
