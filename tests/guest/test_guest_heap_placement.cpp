// Placement of the guest heap against a plain model of its rules: an
// address-ordered list of blocks searched from the front (first fit with
// splitting and merging when reclaim is on; whole, already aligned blocks and
// merges that stop at a merged-away hole when it is off). Long random
// sequences must give the same address, block size and bump pointer at every
// step. Also: the heap's bookkeeping follows the live blocks, not the number
// of operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "support/guest_window.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint32_t HEAP_START = 0x00800000u;
constexpr uint64_t RAM = 0x04000000u;  // 56 MiB of heap

uint64_t pow2_at_least(uint64_t v)
{
    uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The rules, by brute force. Without reclaim a merged-away block stays in the
// list as a hole (size 0) that later merges do not cross; with reclaim it is
// simply dropped.
struct heap_model {
    struct block {
        uint32_t va, size;
        bool free;
    };
    bool reclaim;
    uint64_t next = HEAP_START;
    std::vector<block> list;

    static bool hole(const block &b) { return b.size == 0; }

    uint32_t alloc(uint32_t size, uint32_t align)
    {
        const uint64_t a = align < 4 ? 4 : pow2_at_least(align);
        uint64_t sz = size < 16 ? 16 : size;
        if (reclaim)
            sz = align_up(sz, 16);
        for (size_t i = 0; i < list.size(); ++i) {
            block &b = list[i];
            if (!b.free || hole(b))
                continue;
            const uint64_t end = (uint64_t)b.va + b.size;
            if (!reclaim) {
                if (b.size < sz || (b.va & (a - 1)))
                    continue;
                b.free = false;
                return b.va;
            }
            const uint64_t x = align_up(b.va, a);
            if (x + sz > end)
                continue;
            size_t at = i;
            if (x > b.va) {
                b.size = (uint32_t)(x - b.va);
                list.insert(list.begin() + (long)i + 1, block{(uint32_t)x, 0, false});
                at = i + 1;
            }
            list[at] = block{(uint32_t)x, (uint32_t)sz, false};
            if (end > x + sz)
                list.insert(list.begin() + (long)at + 1, block{(uint32_t)(x + sz), (uint32_t)(end - x - sz), true});
            return (uint32_t)x;
        }
        const uint64_t x = align_up(next, a);
        if (x + sz > RAM)
            return 0;
        next = x + sz;
        list.push_back(block{(uint32_t)x, (uint32_t)sz, false});
        return (uint32_t)x;
    }

    void absorb(size_t into, size_t from)
    {
        list[into].size += list[from].size;
        if (reclaim)
            list.erase(list.begin() + (long)from);
        else
            list[from].size = 0;
    }

    void free_block(uint32_t va)
    {
        size_t i = 0;
        while (i < list.size() && !(list[i].va == va && !list[i].free && !hole(list[i])))
            ++i;
        if (i == list.size())
            return;
        list[i].free = true;
        // Neighbours in the list; without reclaim a hole beside the block stops the merge.
        const size_t n = i + 1;
        if (n < list.size() && list[n].free && !hole(list[n]) && (uint64_t)list[i].va + list[i].size == list[n].va)
            absorb(i, n);
        if (i > 0) {
            const size_t p = i - 1;
            if (list[p].free && !hole(list[p]) && (uint64_t)list[p].va + list[p].size == list[i].va)
                absorb(p, i);
        }
    }

    uint32_t block_size(uint32_t va) const
    {
        for (const block &b : list)
            if (!b.free && !hole(b) && va >= b.va && va < (uint64_t)b.va + b.size)
                return (uint32_t)((uint64_t)b.va + b.size - va);
        return 0;
    }
};

struct placement_case {
    bool reclaim;
    uint32_t seed;
    bool big_aligns;  // alignments above 16 (gaps before aligned starts)
};

class heap_placement : public ::testing::TestWithParam<placement_case> {};

TEST_P(heap_placement, random_sequences_match_the_rules_step_by_step)
{
    const placement_case pc = GetParam();
    uint8_t *mem = guest_window_open(RAM, true);
    ASSERT_NE(mem, nullptr);
    if (pc.reclaim)
        setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    else
        unsetenv("RECOMP_HEAP_RECLAIM");
    stderr_capture_begin();
    guest_alloc_init(HEAP_START, RAM);

    heap_model m;
    m.reclaim = pc.reclaim;
    std::mt19937 rng(pc.seed);
    const std::vector<uint32_t> small_aligns = {0, 1, 4, 8, 16};
    const std::vector<uint32_t> big_aligns = {0, 4, 16, 32, 64, 256, 4096, 24};
    const std::vector<uint32_t> &aligns = pc.big_aligns ? big_aligns : small_aligns;
    std::vector<uint32_t> live;
    int reused = 0;
    for (int op = 0; op < 12000; ++op) {
        SCOPED_TRACE(testing::Message() << "operation " << op);
        const uint32_t r = rng() % 100;
        if (r < 45 && !live.empty()) {
            const size_t k = rng() % live.size();
            const uint32_t va = live[k];
            live[k] = live.back();
            live.pop_back();
            xbox_HeapFree(va);
            m.free_block(va);
            ASSERT_EQ(xbox_HeapBlockSize(va), 0u);
            continue;
        }
        if (r < 48) {
            // Addresses that start no live block change nothing.
            const uint32_t bogus = live.empty() ? HEAP_START + 4 : live[rng() % live.size()] + 4;
            xbox_HeapFree(bogus);
            m.free_block(bogus);
            continue;
        }
        const uint32_t s = rng() % 100;
        const uint32_t size = s < 80 ? 1 + rng() % 512 : s < 97 ? 513 + rng() % 8192 : 8192 + rng() % 131072;
        const uint32_t align = aligns[rng() % aligns.size()];
        const uint64_t next_before = m.next;
        const uint32_t want = m.alloc(size, align);
        const uint32_t got = xbox_HeapAlloc(size, align);
        ASSERT_EQ(got, want) << "size " << size << " align " << align;
        if (!got)
            continue;
        reused += m.next == next_before;
        ASSERT_EQ(xbox_HeapBlockSize(got), m.block_size(got));
        ASSERT_EQ(xbox_HeapBlockSize(got + 8), m.block_size(got + 8));
        live.push_back(got);
        xbox_heap_stats st;
        xbox_HeapStats(&st);
        ASSERT_EQ(st.next, (uint32_t)m.next);
        ASSERT_EQ(st.live_blocks, (int)live.size());
    }
    stderr_capture_end();
    EXPECT_GT(reused, 1000) << "freed blocks were hardly ever reused";
    guest_window_close();
}

INSTANTIATE_TEST_SUITE_P(modes, heap_placement,
                         ::testing::Values(placement_case{true, 1, false}, placement_case{true, 2, true},
                                           placement_case{false, 3, false}, placement_case{false, 4, true}),
                         [](const ::testing::TestParamInfo<placement_case> &i) {
                             return std::string(i.param.reclaim ? "reclaim" : "keep") +
                                    (i.param.big_aligns ? "_aligned" : "_plain");
                         });

// The old table kept every merged-away entry, so it grew with the number of
// frees until its limit and then lost split remainders. Now the count of
// blocks and the bookkeeping memory follow the live blocks.
TEST(heap_bookkeeping, follows_the_live_blocks_not_the_operations)
{
    uint8_t *mem = guest_window_open(RAM, true);
    ASSERT_NE(mem, nullptr);
    setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    stderr_capture_begin();
    guest_alloc_init(HEAP_START, RAM);
    std::mt19937 rng(77);
    std::vector<uint32_t> live;
    for (int i = 0; i < 2000; ++i)
        live.push_back(xbox_HeapAlloc(16 + rng() % 2048, 16));
    xbox_heap_stats early{};
    for (int op = 0; op < 400000; ++op) {
        const size_t k = rng() % live.size();
        xbox_HeapFree(live[k]);
        live[k] = xbox_HeapAlloc(16 + rng() % 2048, 16);
        ASSERT_NE(live[k], 0u) << "operation " << op;
        if (op == 20000)
            xbox_HeapStats(&early);
    }
    xbox_heap_stats late;
    xbox_HeapStats(&late);
    stderr_capture_end();
    EXPECT_EQ(late.live_blocks, 2000);
    // Free blocks lie between live ones: at most one more than the live blocks.
    EXPECT_LE(late.blocks, 2 * late.live_blocks + 1);
    EXPECT_LE(late.node_bytes, early.node_bytes + early.node_bytes / 4);
    EXPECT_LT(late.node_bytes, 4001u * 64u);
    guest_window_close();
}

} // namespace
