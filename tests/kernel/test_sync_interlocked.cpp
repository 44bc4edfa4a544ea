// Interlocked, list and read-write-lock exports on guest memory, called
// through the stand-in image's import slots: fastcall exports with their
// arguments in ecx and edx (and the comparand in eax), the others on the
// guest stack. Guest words may be unaligned, even across a cache line.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "sync_calls.h"

namespace {

class Interlocked : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sync_test_boot())
            GTEST_FAIL() << standin_image_missing();
        // A 64-byte aligned block: offset 62 puts a word across a cache line.
        block = xbox_HeapAlloc(4096, 64);
        ASSERT_NE(block, 0u);
        memset(g_xbox_mem_offset + block, 0, 4096);
    }
    void TearDown() override
    {
        if (block)
            xbox_HeapFree(block);
    }
    static uint64_t rd64(uint32_t va) { return (uint64_t)sg_rd32(va) | (uint64_t)sg_rd32(va + 4) << 32; }
    static void wr64(uint32_t va, uint64_t v)
    {
        sg_wr32(va, (uint32_t)v);
        sg_wr32(va + 4, (uint32_t)(v >> 32));
    }
    uint32_t block = 0;
};

const uint32_t k_offsets[] = {0, 3, 62, 125};  // aligned, unaligned, across a cache line

} // namespace

TEST_F(Interlocked, SingleWords)
{
    const struct {
        const char *what;
        uint32_t ordinal, before, edx, eax_in, result, after;
    } cases[] = {
        {"increment", ORD_InterlockedIncrement, 41, 0, 0, 42, 42},
        {"increment wraps", ORD_InterlockedIncrement, 0xFFFFFFFFu, 0, 0, 0, 0},
        {"decrement", ORD_InterlockedDecrement, 42, 0, 0, 41, 41},
        {"decrement wraps", ORD_InterlockedDecrement, 0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"exchange", ORD_InterlockedExchange, 7, 9, 0, 7, 9},
        {"exchange-add", ORD_InterlockedExchangeAdd, 7, 0xFFFFFFFEu, 0, 7, 5},
        {"compare-exchange, equal", ORD_InterlockedCompareExchange, 7, 9, 7, 7, 9},
        {"compare-exchange, different", ORD_InterlockedCompareExchange, 7, 9, 8, 7, 7},
    };
    for (uint32_t off : k_offsets)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at offset " + std::to_string(off));
            const uint32_t va = block + off;
            sg_wr32(va, c.before);
            sg_wr32(va + 4, 0x5A5A5A5Au);
            const uint32_t esp = g_regs.esp;
            EXPECT_EQ(fastcall(c.ordinal, va, c.edx, c.eax_in), c.result);
            EXPECT_EQ(sg_rd32(va), c.after);
            EXPECT_EQ(sg_rd32(va + 4), 0x5A5A5A5Au) << "the next word is untouched";
            EXPECT_EQ(g_regs.esp, esp) << "a fastcall export pops nothing";
        }
    // A null pointer answers 0 and touches nothing.
    for (const auto &c : cases)
        EXPECT_EQ(fastcall(c.ordinal, 0, c.edx, c.eax_in), 0u) << c.what;
}

TEST_F(Interlocked, SixtyFourBitValues)
{
    for (uint32_t off : k_offsets) {
        SCOPED_TRACE(off);
        const uint32_t va = block + off;
        // Add with a carry into the high word; the old value comes back in edx:eax.
        wr64(va, 0x00000000FFFFFFFFull);
        EXPECT_EQ(kernel_call(ORD_ExInterlockedAddLargeInteger, {va, 1, 0}), 0xFFFFFFFFu);
        EXPECT_EQ(g_regs.edx, 0u);
        EXPECT_EQ(rd64(va), 0x0000000100000000ull);
        EXPECT_EQ(kernel_call(ORD_ExInterlockedAddLargeInteger, {va, 0xFFFFFFFFu, 0xFFFFFFFFu}), 0u);  // - 1
        EXPECT_EQ(g_regs.edx, 1u);
        EXPECT_EQ(rd64(va), 0x00000000FFFFFFFFull);
        // The statistic's increment is signed.
        EXPECT_EQ(kernel_call(ORD_ExInterlockedAddLargeStatistic, {va, 0xFFFFFFFEu}), 0u);
        EXPECT_EQ(rd64(va), 0x00000000FFFFFFFDull);
        EXPECT_EQ(kernel_call(ORD_ExInterlockedAddLargeStatistic, {va, 3}), 0u);
        EXPECT_EQ(rd64(va), 0x0000000100000000ull);
        // Compare-exchange with a 32-bit comparand, zero-extended.
        wr64(va, 0x0000000012345678ull);
        EXPECT_EQ(kernel_call(ORD_ExInterlockedCompareExchange64, {va, 0xAAAAAAAAu, 0xBBBBBBBBu, 0x12345678u}),
                  0x12345678u);
        EXPECT_EQ(g_regs.edx, 0u);
        EXPECT_EQ(rd64(va), 0xBBBBBBBBAAAAAAAAull);
        EXPECT_EQ(kernel_call(ORD_ExInterlockedCompareExchange64, {va, 1, 2, 0xAAAAAAAAu}), 0xAAAAAAAAu);
        EXPECT_EQ(g_regs.edx, 0xBBBBBBBBu);
        EXPECT_EQ(rd64(va), 0xBBBBBBBBAAAAAAAAull) << "the high word differs from the comparand's zero";
    }
    for (uint32_t ordinal : {ORD_ExInterlockedAddLargeInteger, ORD_ExInterlockedCompareExchange64}) {
        g_regs.edx = 0x77777777u;
        EXPECT_EQ(kernel_call(ordinal, {0, 1, 2, 3}), 0u);
        EXPECT_EQ(g_regs.edx, 0u) << "edx:eax = 0 for a null pointer";
    }
    EXPECT_EQ(kernel_call(ORD_ExInterlockedAddLargeStatistic, {0, 1}), 0u);
}

TEST_F(Interlocked, ReadWriteLocksAndSinglyLinkedListsDoNothing)
{
    const uint32_t lock = block + 64;
    for (uint32_t i = 0; i < 8; i++)
        sg_wr32(lock + 4 * i, 0xCCCCCCCCu);
    EXPECT_EQ(kernel_call(ORD_ExInitializeReadWriteLock, {lock}), 0u);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(sg_rd32(lock + 4 * i), 0u) << i;
    EXPECT_EQ(sg_rd32(lock + 24), 0xCCCCCCCCu) << "24 bytes only";
    EXPECT_EQ(kernel_call(ORD_ExInitializeReadWriteLock, {0}), 0u);
    sg_wr32(lock, 0x11111111u);
    for (uint32_t ordinal : {ORD_ExAcquireReadWriteLockExclusive, ORD_ExAcquireReadWriteLockShared,
                             ORD_ExReleaseReadWriteLock}) {
        EXPECT_EQ(kernel_call(ordinal, {lock}), 0u);
        EXPECT_EQ(sg_rd32(lock), 0x11111111u);
    }
    for (uint32_t ordinal : {ORD_InterlockedPushEntrySList, ORD_InterlockedPopEntrySList, ORD_InterlockedFlushSList})
        EXPECT_EQ(fastcall(ordinal, lock, lock + 8), 0u);
    EXPECT_EQ(sg_rd32(lock), 0x11111111u);
}

TEST_F(Interlocked, ListEdgeCases)
{
    const uint32_t head = block + 128, entry = block + 256, second = block + 264;
    sg_wr32(head, head);
    sg_wr32(head + 4, head);
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedRemoveHeadList, {head}), 0u) << "empty";
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedInsertHeadList, {entry, head}), head) << "an empty list answers the head";
    EXPECT_EQ(sg_rd32(head), entry);
    EXPECT_EQ(sg_rd32(head + 4), entry);
    EXPECT_EQ(sg_rd32(entry), head);
    EXPECT_EQ(sg_rd32(entry + 4), head);
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedInsertTailList, {second, head}), entry);
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedRemoveHeadList, {head}), entry);
    EXPECT_EQ(sg_rd32(head), second);
    EXPECT_EQ(sg_rd32(second + 4), head);
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedRemoveHeadList, {head}), second);
    EXPECT_EQ(sg_rd32(head), head);
    EXPECT_EQ(sg_rd32(head + 4), head) << "empty again";
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedRemoveHeadList, {head}), 0u);
    // Null pointers touch nothing.
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedInsertHeadList, {0, head}), 0u);
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedInsertTailList, {entry, 0}), 0u);
    EXPECT_EQ(kernel_call(ORD_ExfInterlockedRemoveHeadList, {0}), 0u);
    EXPECT_EQ(sg_rd32(head), head);
}

// Random inserts at both ends and removals from the head, checked after every
// step against a host list: the answers, and the guest list walked forwards
// and backwards. Entries sit at aligned and unaligned addresses.
TEST_F(Interlocked, ListsFollowAHostModel)
{
    for (uint32_t seed : {1u, 2u, 3u, 0xC0FFEEu}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const uint32_t head = block + 1 + (seed & 2);
        sg_wr32(head, head);
        sg_wr32(head + 4, head);
        std::vector<uint32_t> pool;
        for (uint32_t i = 0; i < 48; i++)
            pool.push_back(block + 64 + 12 * i + (i % 4));  // every alignment
        std::vector<uint32_t> outside = pool;
        std::deque<uint32_t> model;
        for (int step = 0; step < 4000; step++) {
            const uint32_t op = rng() % 3;
            if (op < 2 && !outside.empty()) {
                const size_t pick = rng() % outside.size();
                const uint32_t entry = outside[pick];
                outside.erase(outside.begin() + (long)pick);
                if (op == 0) {
                    const uint32_t expect = model.empty() ? head : model.front();
                    ASSERT_EQ(kernel_call(ORD_ExfInterlockedInsertHeadList, {entry, head}), expect) << step;
                    model.push_front(entry);
                } else {
                    const uint32_t expect = model.empty() ? head : model.back();
                    ASSERT_EQ(kernel_call(ORD_ExfInterlockedInsertTailList, {entry, head}), expect) << step;
                    model.push_back(entry);
                }
            } else {
                const uint32_t expect = model.empty() ? 0 : model.front();
                ASSERT_EQ(kernel_call(ORD_ExfInterlockedRemoveHeadList, {head}), expect) << step;
                if (!model.empty()) {
                    outside.push_back(model.front());
                    model.pop_front();
                }
            }
            // Forwards, backwards.
            uint32_t at = sg_rd32(head);
            for (uint32_t e : model) {
                ASSERT_EQ(at, e) << step;
                at = sg_rd32(at);
            }
            ASSERT_EQ(at, head) << step;
            at = sg_rd32(head + 4);
            for (auto it = model.rbegin(); it != model.rend(); ++it) {
                ASSERT_EQ(at, *it) << step;
                at = sg_rd32(at + 4);
            }
            ASSERT_EQ(at, head) << step;
        }
    }
}

// Unaligned words hit from four guest threads at once: every operation lands.
// (They stay inside one cache line: a locked access across a line is atomic
// too, but hosts that police such split locks slow them down by orders of
// magnitude, so the single-thread cases above cover that alignment.)
TEST_F(Interlocked, UnalignedWordsStayAtomicAcrossThreads)
{
    const uint32_t per_thread = 20000, threads_n = 4;
    const uint32_t counter = block + 1, sum = block + 66, wide = block + 97;
    sg_wr32(counter, 0);
    sg_wr32(sum, 0);
    wr64(wide, 0);
    std::vector<guest_test_thread> threads;
    for (uint32_t k = 0; k < threads_n; k++)
        threads.push_back(guest_thread_start([&](sync_scratch) {
            for (uint32_t i = 0; i < per_thread; i++) {
                fastcall(ORD_InterlockedIncrement, counter);
                // A compare-exchange loop adding 3.
                uint32_t seen = sg_rd32(sum), old;
                while ((old = fastcall(ORD_InterlockedCompareExchange, sum, seen + 3, seen)) != seen)
                    seen = old;
                kernel_call(ORD_ExInterlockedAddLargeInteger, {wide, 0x80000000u, 0});
            }
        }));
    for (guest_test_thread &t : threads)
        guest_thread_join(&t);
    EXPECT_EQ(sg_rd32(counter), per_thread * threads_n);
    EXPECT_EQ(sg_rd32(sum), 3 * per_thread * threads_n);
    EXPECT_EQ(rd64(wide), 0x80000000ull * per_thread * threads_n);
}
