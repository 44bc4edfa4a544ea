// Randomized model tests of the guest heap and the contiguous allocator:
// thousands of allocations, frees and claims on a guest window of the test's
// own, each result checked against a model kept here (no overlap with a live
// block, zero-filled, aligned, inside RAM or the window) and, for the
// contiguous allocator, against a brute-force first-fit placement with the
// 15-16 MiB rule, the reserved pages and the avoided image range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "support/guest_window.h"

namespace {

constexpr uint32_t HEAP_START = 0x00800000u;
constexpr uint64_t RAM = 0x02000000u;          // 24 MiB of heap
constexpr uint32_t IMAGE_LO = 0x00010000u;     // pages 16..418
constexpr uint32_t IMAGE_HI = 0x001A2345u;
constexpr uint32_t PAGE = 4096;
// Exclusive upper page bound for a placement: the 128 MiB window has 32768 pages, and no
// allocation may reach the last 32.
constexpr uint32_t TOP = 32736;
constexpr uint32_t KERNEL_HEADER_PAGE = 16;

uint64_t pow2_at_least(uint64_t v)
{
    // Works in 64 bits because an alignment above 2 GiB needs p to reach 4 GiB; in 32 bits p would
    // wrap to 0 and the loop would never end. 24 gives 32, 4096 stays 4096, 0 gives 1.
    uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

void setup_allocators(bool reclaim, bool avoid)
{
    // Each switch is cleared as well as set, since the environment outlives a parameterised case
    // and the previous mode would carry over into the next one. Switches and image bounds must be
    // in place before guest_alloc_init starts the allocators.
    if (reclaim)
        setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    else
        unsetenv("RECOMP_HEAP_RECLAIM");
    if (avoid)
        setenv("RECOMP_CONTIG_AVOID_IMAGE", "1", 1);
    else
        unsetenv("RECOMP_CONTIG_AVOID_IMAGE");
    g_xbox_image_lo = IMAGE_LO;
    g_xbox_image_hi = IMAGE_HI;
    guest_alloc_init(HEAP_START, RAM);
}

bool all_bytes(const uint8_t *p, uint64_t n, uint8_t v)
{
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

// The list must not be empty: the index is taken modulo its size.
template <typename T> T pick(std::mt19937 &rng, const std::vector<T> &from) { return from[rng() % from.size()]; }

// ---- Heap ----------------------------------------------------------------------------------------

uint32_t heap_size(std::mt19937 &rng)
{
    // Weighted towards small blocks: 70% are 1..256 bytes, 20% are 257..8256, 9% are 8192..73727,
    // and the last 1% runs from 64 KiB to just under 64 KiB + 1 MiB.
    const uint32_t r = rng() % 100;
    if (r < 70)
        return 1 + rng() % 256;
    if (r < 90)
        return 257 + rng() % 8000;
    if (r < 99)
        return 8192 + rng() % 65536;
    return 65536 + rng() % (1u << 20);
}

class heap_model : public ::testing::TestWithParam<bool> {};

// Every live block is filled with its own tag byte, and the tag is checked just before the block
// is freed, so a stray write by the allocator or an overlapping block shows up even when the
// returned addresses looked right.
TEST_P(heap_model, random_allocations_and_frees_keep_every_rule)
{
    const bool reclaim = GetParam();
    uint8_t *mem = guest_window_open(RAM, true);
    ASSERT_NE(mem, nullptr);
    setup_allocators(reclaim, false);
    ASSERT_EQ(xbox_HeapReclaimEnabled(), reclaim ? 1 : 0);

    // Fixed seeds make a failing sequence repeatable; the two modes run different sequences.
    std::mt19937 rng(reclaim ? 0x5EED1 : 0x5EED2);
    const std::vector<uint32_t> aligns = {0, 1, 2, 4, 8, 16, 24, 32, 64, 100, 4096};
    // Ordered by address, so the neighbours of a new block are found with one lookup.
    std::map<uint32_t, uint64_t> live;   // guest address -> bytes the caller may use
    std::map<uint32_t, uint8_t> tag;
    int allocs = 0, failures = 0;

    // The first block starts the heap.
    const uint32_t first = xbox_HeapAlloc(10, 4);
    ASSERT_EQ(first, HEAP_START);
    // The 10 bytes asked for are recorded as 16, the smallest block the heap hands out.
    live[first] = 16;
    tag[first] = 0xA5;
    memset(mem + first, 0xA5, 16);

    for (int op = 0; op < 6000; ++op) {
        // About 40% of the steps free a block. The empty check comes first because the random pick
        // below takes a remainder by live.size().
        if (!live.empty() && rng() % 100 >= 60) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // Copied out of the map because the entry is erased before the tag is.
            const uint32_t va = it->first;
            ASSERT_TRUE(all_bytes(mem + va, it->second, tag[va])) << "block 0x" << std::hex << va << " was overwritten";
            xbox_HeapFree(va);
            EXPECT_EQ(xbox_HeapBlockSize(va), 0u);
            live.erase(it);
            tag.erase(va);
            continue;
        }
        const uint32_t size = heap_size(rng);
        const uint32_t align = pick(rng, aligns);
        xbox_heap_stats before, after;
        xbox_HeapStats(&before);
        const uint32_t va = xbox_HeapAlloc(size, align);
        if (!va) {
            // Out of memory changes nothing.
            xbox_HeapStats(&after);
            EXPECT_EQ(after.next, before.next);
            EXPECT_EQ(after.blocks, before.blocks);
            EXPECT_EQ(after.live_blocks, before.live_blocks);
            ++failures;
            continue;
        }
        ++allocs;
        // The model's lower bound for the block: 16 bytes at least, otherwise the exact size.
        // Alignments below 4 count as 4, and others rise to a power of two, so 100 becomes 128.
        const uint64_t bytes = size < 16 ? 16 : size;
        const uint64_t a = align < 4 ? 4 : pow2_at_least(align);
        ASSERT_EQ(va % a, 0u) << "size " << size << " align " << align;
        ASSERT_GE(va, HEAP_START);
        ASSERT_LE(va + bytes, RAM);
        // The first live block that starts above va; the one before it may start at va itself.
        // Handing out an address that is still live therefore fails the second check, because
        // prev->first plus its size lies beyond va.
        auto next = live.upper_bound(va);
        if (next != live.end()) {
            ASSERT_LE(va + bytes, next->first) << "overlaps the block at 0x" << std::hex << next->first;
        }
        if (next != live.begin()) {
            const auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second, va) << "overlaps the block at 0x" << std::hex << prev->first;
        }
        ASSERT_TRUE(all_bytes(mem + va, bytes, 0)) << "block 0x" << std::hex << va << " is not zero-filled";
        // Only a lower bound holds in both modes: 17 bytes get a 32-byte block with reclaim and 17
        // without, and without reclaim a reused block keeps its whole old size.
        ASSERT_GE(xbox_HeapBlockSize(va), bytes);
        // Setting the low bit keeps the tag from being 0, even where the cast drops the high bits
        // (step 256 gives 1). Leftover tag bytes can then never pass for zero-filled memory.
        const uint8_t t = (uint8_t)(op | 1);
        memset(mem + va, t, bytes);
        live[va] = bytes;
        tag[va] = t;
    }
    // Around 3600 of the 6000 steps ask for memory, so a heap that refused a large share of them
    // would fail here.
    EXPECT_GT(allocs, 3000);

    // Everything freed: a small request reuses a freed block instead of the bump allocator.
    for (const auto &b : live)
        xbox_HeapFree(b.first);
    xbox_heap_stats done;
    xbox_HeapStats(&done);
    EXPECT_EQ(done.live_blocks, 0);
    const uint32_t again = xbox_HeapAlloc(16, 4);
    ASSERT_NE(again, 0u);
    xbox_heap_stats reused;
    xbox_HeapStats(&reused);
    // An unmoved bump pointer proves that the block came from the freed ones.
    EXPECT_EQ(reused.next, done.next);
    EXPECT_TRUE(all_bytes(mem + again, 16, 0));
    guest_window_close();
}

INSTANTIATE_TEST_SUITE_P(reclaim, heap_model, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "on" : "off"; });

// ---- Contiguous allocator -------------------------------------------------------------------------

// The placement rules, by brute force over every aligned start.
struct contig_model {
    std::vector<uint8_t> taken = std::vector<uint8_t>(32768, 0);
    // Has no default: it must be set before place() is called.
    bool avoid;
    // The end is exclusive and rounded up, so a partly covered last page counts as image: 0x1A2345
    // gives 419, making 418 the last image page.
    uint32_t image_first = IMAGE_LO / PAGE, image_end = (IMAGE_HI + PAGE - 1) / PAGE;

    bool blocked(uint32_t p, bool avoiding) const
    {
        // The flag is that of the current pass, not the member: the second pass may use image
        // pages even when avoid is set.
        return taken[p] || (avoiding && p >= image_first && p < image_end);
    }

    int64_t place(uint32_t size, uint32_t align, uint32_t lowest, uint32_t highest) const
    {
        // Candidates are whole pages, so smaller alignments become one page. The cap brings an
        // alignment raised to 4 GiB back to 2 GiB, where page 0 is the only aligned page in the
        // window.
        uint64_t a = align < PAGE ? PAGE : pow2_at_least(align);
        if (a > 0x80000000ull)
            a = 0x80000000ull;
        const uint64_t step = a / PAGE;
        const uint64_t pages = ((uint64_t)(size ? size : 1) + PAGE - 1) / PAGE;
        // One past the last usable page. The limit is inclusive, so 0x1FFF gives 2, and a page it
        // covers only in part is left out. Adding 1 in 64 bits keeps 0xFFFFFFFF from wrapping to
        // 0.
        const uint64_t top = highest > 0x7FE0FFEu ? TOP : ((uint64_t)highest + 1) / PAGE;
        // True exactly when the page at 16 MiB lies beyond the limit; only such confined requests
        // may touch 15-16 MiB.
        const bool low16_ok = highest < 0x1000FFFu;
        const uint64_t start = ((uint64_t)lowest + PAGE - 1) / PAGE;
        // Pass 0 treats the image pages as taken, pass 1 allows them. Without avoid only pass 1
        // runs.
        for (int pass = avoid ? 0 : 1; pass < 2; ++pass) {
            // sum[p] counts the blocked pages below p, so a run is free when the sums at both its
            // ends are equal. The extra entry holds the total for a run ending at page 32768.
            std::vector<uint32_t> sum(32769, 0);
            for (uint32_t p = 0; p < 32768; ++p)
                sum[p + 1] = sum[p] + (blocked(p, pass == 0) ? 1 : 0);
            // Starts at the first multiple of step not below start: start 2 with step 4 begins at
            // page 4.
            for (uint64_t c = (start + step - 1) / step * step; c + pages <= top; c += step) {
                // Pages 3840..4095 are 15-16 MiB. From page 3584, 256 pages end at 3840 and may
                // stay, while 512 pages would run into the range and are passed over.
                if (!low16_ok && c < 4096 && c + pages > 3840)
                    continue;
                if (sum[c + pages] == sum[c])
                    return (int64_t)c;
            }
        }
        return -1;
    }
};

uint32_t contig_size(std::mt19937 &rng)
{
    const uint32_t r = rng() % 100;
    const uint32_t pages = r < 70 ? 1 + rng() % 8 : r < 95 ? 9 + rng() % 56 : 65 + rng() % 448;
    // Picks a byte count that rounds up to exactly the chosen pages: 3 pages give 8193..12288
    // bytes.
    return (pages - 1) * PAGE + 1 + rng() % PAGE;
}

uint32_t contig_highest(std::mt19937 &rng)
{
    const uint32_t r = rng() % 100;
    if (r < 70)
        return 0xFFFFFFFFu;
    if (r < 85)
        return 0x00FFFFFFu;   // confined below 16 MiB: may use 15-16 MiB
    if (r < 95)
        return 0x03FFFFFFu;
    // Lies anywhere from 1 MiB to just below 128 MiB, mostly inside a page, which exercises the
    // rounding of the upper limit.
    return 0x00100000u + rng() % 0x07F00000u;
}

struct contig_case {
    bool reclaim;
    bool avoid;
};

class contig_model_test : public ::testing::TestWithParam<contig_case> {};

// The model predicts the page of each request before the allocator is asked, and the two must
// agree exactly, refusals included. Both states therefore have to change in step: every free,
// claim and allocation is mirrored in m.taken, live and the totals.
TEST_P(contig_model_test, random_requests_land_where_first_fit_puts_them)
{
    const contig_case cc = GetParam();
    uint8_t *mem = guest_window_open(RAM, true);
    ASSERT_NE(mem, nullptr);
    // The layout's fake kernel header lives in the window; no allocation may take its page.
    memset(mem + XBOX_KERNEL_HEADER_VA, 0, PAGE);
    // One nonzero byte among zeros: a stray zero-fill would go unnoticed on an all-zero page.
    mem[XBOX_KERNEL_HEADER_VA + 60] = 128;
    setup_allocators(cc.reclaim, cc.avoid);

    contig_model m;
    m.avoid = cc.avoid;
    m.taken[0] = m.taken[KERNEL_HEADER_PAGE] = 1;
    std::map<uint32_t, uint32_t> live;  // first page -> pages
    std::map<uint32_t, uint8_t> tag;
    // in_use counts pages while high_water counts bytes. The latter starts at one page because the
    // reserved page 0 is included.
    uint32_t in_use = 0, high_water = PAGE;
    int placed = 0, exhausted = 0;
    std::mt19937 rng(0xC0DE + (cc.reclaim ? 1 : 0) + (cc.avoid ? 2 : 0));
    const std::vector<uint32_t> aligns = {0, 1, 4096, 0x2000, 0x3000, 0x5000, 0x10000};

    // The first block follows the reserved page 0.
    const uint32_t first = xbox_ContiguousAlloc(100, 0);
    ASSERT_EQ(first, 0x80001000u);
    m.taken[1] = 1;
    live[1] = 1;
    tag[1] = 0x11;
    memset(mem + first, 0x11, PAGE);
    in_use = 1;
    high_water = 2 * PAGE;

    for (int op = 0; op < 5000; ++op) {
        const uint32_t r = rng() % 100;
        // 35% frees, 7% claims, the rest allocations. With nothing live, a free turns into a
        // claim, since its number is also below 42.
        if (r < 35 && !live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const uint32_t page = it->first, pages = it->second;
            const uint32_t va = XBOX_CONTIG_VA + page * PAGE;
            ASSERT_TRUE(all_bytes(mem + va, (uint64_t)pages * PAGE, tag[page])) << "block 0x" << std::hex << va;
            ASSERT_EQ(xbox_ContiguousFree(va), 1);
            // The block stays live in the model too, so it can be picked again; its bytes must
            // still be intact and the free must answer 1 each time.
            if (!cc.reclaim)
                continue;  // nothing is given back
            for (uint32_t p = page; p < page + pages; ++p)
                m.taken[p] = 0;
            // high_water is left as it is: it records the furthest end ever reached.
            in_use -= pages;
            live.erase(it);
            tag.erase(page);
            EXPECT_EQ(xbox_ContiguousBlockSize(va), 0u);
            continue;
        }
        if (r < 42) {
            // A pinned request: every run of free pages in the range becomes a block.
            const uint32_t page = 1 + rng() % (TOP - 80);
            const uint32_t pages = 1 + rng() % 64;
            // Cutting off up to 4095 bytes still leaves at least one byte in the last page, so the
            // claim covers all its pages and its size is never 0.
            xbox_ContiguousClaim(XBOX_CONTIG_VA + page * PAGE, pages * PAGE - (uint32_t)(rng() % PAGE));
            uint32_t p = page;
            while (p < page + pages) {
                if (m.taken[p]) {
                    ++p;
                    continue;
                }
                uint32_t q = p;
                while (q < page + pages && !m.taken[q])
                    m.taken[q++] = 1;
                // Pages already taken split the range, and each run becomes a block that is later
                // freed on its own. Image pages are claimed like any others.
                live[p] = q - p;
                tag[p] = (uint8_t)(op | 1);
                memset(mem + XBOX_CONTIG_VA + p * PAGE, tag[p], (uint64_t)(q - p) * PAGE);
                in_use += q - p;
                if (q * PAGE > high_water)
                    high_water = q * PAGE;
                p = q;
            }
            continue;
        }
        const uint32_t size = contig_size(rng);
        const uint32_t align = pick(rng, aligns);
        // May lie above the highest address drawn next; then nothing fits and both sides must
        // refuse.
        const uint32_t lowest = rng() % 100 < 85 ? 0 : (uint32_t)(rng() % 0x4000000u);
        const uint32_t highest = contig_highest(rng);
        const int64_t expect = m.place(size, align, lowest, highest);
        const uint32_t va = xbox_ContiguousAllocEx(size, align, lowest, highest);
        if (expect < 0) {
            ASSERT_EQ(va, 0u) << "size " << size << " align " << align << " phys " << lowest << ".." << highest;
            ++exhausted;
            continue;
        }
        ASSERT_EQ(va, XBOX_CONTIG_VA + (uint32_t)expect * PAGE)
            << "size " << size << " align 0x" << std::hex << align << " phys 0x" << lowest << "..0x" << highest;
        const uint32_t page = (uint32_t)expect;
        const uint32_t pages = (size + PAGE - 1) / PAGE;
        ASSERT_NE(page, 0u);
        ASSERT_TRUE(page > KERNEL_HEADER_PAGE || page + pages <= KERNEL_HEADER_PAGE);
        // Compared in 64 bits, as highest + 1 would wrap to 0 for an unlimited request.
        ASSERT_LE((uint64_t)(page + pages) * PAGE, (uint64_t)highest + 1);
        ASSERT_TRUE(all_bytes(mem + va, (uint64_t)pages * PAGE, 0)) << "block 0x" << std::hex << va;
        ASSERT_EQ(xbox_ContiguousBlockSize(va), pages * PAGE);
        // An address inside a block reports the bytes left to its end, so the last byte reports 1.
        ASSERT_EQ(xbox_ContiguousBlockSize(va + pages * PAGE - 1), 1u);
        for (uint32_t p = page; p < page + pages; ++p) {
            ASSERT_EQ(xbox_ContiguousPageMap()[p], XBOX_CONTIG_PAGE_ALLOCATED);
            m.taken[p] = 1;
        }
        live[page] = pages;
        tag[page] = (uint8_t)(op | 1);
        memset(mem + va, tag[page], (uint64_t)pages * PAGE);
        in_use += pages;
        if ((page + pages) * PAGE > high_water)
            high_water = (page + pages) * PAGE;
        ++placed;
        ASSERT_EQ(xbox_ContiguousInUseBytes(), in_use * PAGE);
        ASSERT_EQ(xbox_ContiguousAllocatedBytes(), high_water);
    }
    EXPECT_GT(placed, 1000);
    // Makes sure the run also reached the refusal path, not just successful placements.
    EXPECT_GT(exhausted, 0) << "no request was refused";
    // The kernel header survived every allocation.
    EXPECT_EQ(xbox_ContiguousPageMap()[KERNEL_HEADER_PAGE], XBOX_CONTIG_PAGE_RESERVED);
    EXPECT_EQ(mem[XBOX_KERNEL_HEADER_VA + 60], 128);
    EXPECT_TRUE(all_bytes(mem + XBOX_KERNEL_HEADER_VA + 61, PAGE - 61, 0));
    guest_window_close();
}

INSTANTIATE_TEST_SUITE_P(modes, contig_model_test,
                         ::testing::Values(contig_case{true, false}, contig_case{true, true}, contig_case{false, false},
                                           contig_case{false, true}),
                         [](const ::testing::TestParamInfo<contig_case> &i) {
                             // The std::string is needed because two string literals cannot be
                             // joined with +.
                             return std::string(i.param.reclaim ? "reclaim" : "keep") +
                                    (i.param.avoid ? "_avoid_image" : "_image_allowed");
                         });

} // namespace
