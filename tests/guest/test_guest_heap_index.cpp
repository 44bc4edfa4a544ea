// The guest heap with many free blocks at once: thousands of scattered free
// blocks (so that the index of free blocks runs to hundreds of leaves in
// several groups) must still give first-fit placement, merge neighbours and
// count exactly the blocks a map of free ranges holds; freeing everything
// leaves the free ranges of the map (one block when no alignment left a gap). Also: a free clears the physical names of the pages
// that become wholly free, including a page shared with a free neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint32_t HEAP_START = 0x00800000u;
constexpr uint64_t RAM = 0x04000000u;
constexpr uint32_t PAGE = 4096;

// Free ranges by address: first fit, split and merge, as reclaim does them.
struct free_ranges {
    std::map<uint32_t, uint32_t> ranges;  // address -> bytes
    uint64_t next = HEAP_START;

    uint32_t alloc(uint32_t size, uint32_t align)
    {
        uint64_t a = 4;
        while (a < align)
            a <<= 1;
        const uint64_t sz = ((size < 16 ? 16 : size) + 15ull) & ~15ull;
        for (auto it = ranges.begin(); it != ranges.end(); ++it) {
            const uint64_t va = it->first, end = va + it->second;
            const uint64_t x = (va + a - 1) & ~(a - 1);
            if (x + sz > end)
                continue;
            if (x > va)
                it->second = (uint32_t)(x - va);
            else
                ranges.erase(it);
            if (end > x + sz)
                ranges[(uint32_t)(x + sz)] = (uint32_t)(end - x - sz);
            return (uint32_t)x;
        }
        const uint64_t x = (next + a - 1) & ~(a - 1);
        if (x + sz > RAM)
            return 0;
        next = x + sz;
        return (uint32_t)x;
    }

    void release(uint32_t va, uint32_t size)
    {
        auto it = ranges.emplace(va, size).first;
        const auto after = std::next(it);
        if (after != ranges.end() && (uint64_t)va + it->second == after->first) {
            it->second += after->second;
            ranges.erase(after);
        }
        if (it != ranges.begin()) {
            const auto before = std::prev(it);
            if ((uint64_t)before->first + before->second == it->first) {
                before->second += it->second;
                ranges.erase(it);
            }
        }
    }
};

struct index_case {
    uint32_t seed;
    bool big_aligns;
};

class heap_index : public ::testing::TestWithParam<index_case> {};

TEST_P(heap_index, thousands_of_free_blocks_keep_first_fit_and_merge)
{
    const index_case ic = GetParam();
    uint8_t *mem = guest_window_open(RAM, true);
    ASSERT_NE(mem, nullptr);
    setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    stderr_capture_begin();
    guest_alloc_init(HEAP_START, RAM);
    std::mt19937 rng(ic.seed);
    free_ranges m;
    std::map<uint32_t, uint32_t> live;  // address -> bytes

    auto alloc = [&](uint32_t size, uint32_t align) {
        const uint32_t want = m.alloc(size, align);
        const uint32_t got = xbox_HeapAlloc(size, align);
        EXPECT_EQ(got, want) << "size " << size << " align " << align;
        const uint32_t bytes = ((size < 16 ? 16 : size) + 15u) & ~15u;
        if (got) {
            EXPECT_EQ(xbox_HeapBlockSize(got), bytes);
            live[got] = bytes;
        }
        return got && got == want;
    };
    auto release = [&](uint32_t va) {
        m.release(va, live[va]);
        live.erase(va);
        xbox_HeapFree(va);
    };
    auto counts_agree = [&] {
        xbox_heap_stats st;
        xbox_HeapStats(&st);
        EXPECT_EQ(st.live_blocks, (int)live.size());
        EXPECT_EQ(st.blocks, (int)(live.size() + m.ranges.size()));
        EXPECT_EQ(st.next, (uint32_t)m.next);
    };

    // 24,000 small blocks, then every other one freed in random order: about
    // 12,000 free blocks, none beside another.
    std::vector<uint32_t> order;
    for (int i = 0; i < 24000; ++i) {
        ASSERT_TRUE(alloc(16 * (1 + rng() % 16), 16));
        if (i % 2 == 0)
            order.push_back(std::prev(live.end())->first);
    }
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t va : order)
        release(va);
    counts_agree();
    ASSERT_GT(m.ranges.size(), 11000u);

    const std::vector<uint32_t> aligns = ic.big_aligns ? std::vector<uint32_t>{4, 16, 64, 256, 4096}
                                                       : std::vector<uint32_t>{0, 4, 16};
    for (int op = 0; op < 3000; ++op) {
        SCOPED_TRACE(testing::Message() << "operation " << op);
        if (rng() % 100 < 45) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            release(it->first);
            continue;
        }
        const uint32_t size = rng() % 10 ? 1 + rng() % 512 : 512 + rng() % 16384;
        ASSERT_TRUE(alloc(size, aligns[rng() % aligns.size()]));
    }
    counts_agree();

    // Everything freed in random order: one free block from the heap's start.
    order.clear();
    for (const auto &b : live)
        order.push_back(b.first);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t va : order)
        release(va);
    counts_agree();
    uint32_t largest = 0;
    for (const auto &r : m.ranges)
        largest = std::max(largest, r.second);
    if (!ic.big_aligns) {
        // Without alignment gaps before bump allocations the whole heap is one block.
        EXPECT_EQ(m.ranges.size(), 1u);
        EXPECT_EQ(largest, (uint32_t)(m.next - HEAP_START));
    }
    ASSERT_TRUE(alloc(largest, 16));
    counts_agree();
    stderr_capture_end();
    guest_window_close();
}

INSTANTIATE_TEST_SUITE_P(modes, heap_index, ::testing::Values(index_case{11, false}, index_case{12, true}),
                         [](const ::testing::TestParamInfo<index_case> &i) {
                             return i.param.big_aligns ? std::string("aligned") : std::string("plain");
                         });

// Blocks a (0x800), b (0x1000) and c (0x800) share pages P and P+1; d follows
// on P+2. Names are taken on all three pages. A page is cleared once it lies
// wholly in free memory, also when the block that completes it is not the
// one that starts it.
TEST(heap_names, a_page_is_cleared_when_the_free_that_completes_it_comes)
{
    uint8_t *mem = guest_window_open(RAM, true);
    ASSERT_NE(mem, nullptr);
    setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    stderr_capture_begin();
    guest_alloc_init(HEAP_START, RAM);
    const uint32_t a = xbox_HeapAlloc(0x800, PAGE);
    const uint32_t b = xbox_HeapAlloc(0x1000, 16);
    const uint32_t c = xbox_HeapAlloc(0x800, 16);
    const uint32_t d = xbox_HeapAlloc(0x1000, 16);
    ASSERT_EQ(b, a + 0x800);
    ASSERT_EQ(c, b + 0x1000);
    ASSERT_EQ(d, a + 2 * PAGE);
    const uint8_t *ram = xbox_PhysRamNameMap();
    const uint32_t p = a / PAGE;
    for (uint32_t va : {a, a + PAGE, d})
        xbox_PhysNoteRamName(va);

    struct step {
        uint32_t freed;
        uint8_t page0, page1, page2;
    };
    const step steps[] = {
        {b, 1, 1, 1},  // b fills no page on its own
        {a, 0, 1, 1},  // a + b cover P
        {c, 0, 0, 1},  // a + b + c cover P+1; d is live
        {d, 0, 0, 0},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(testing::Message() << "freed 0x" << std::hex << s.freed);
        xbox_HeapFree(s.freed);
        EXPECT_EQ(ram[p], s.page0);
        EXPECT_EQ(ram[p + 1], s.page1);
        EXPECT_EQ(ram[p + 2], s.page2);
    }
    stderr_capture_end();
    guest_window_close();
}

} // namespace
