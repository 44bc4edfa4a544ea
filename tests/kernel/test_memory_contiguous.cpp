// The contiguous-memory exports through their import slots: blocks from the
// contiguous window, pinned requests at a physical address, the refusals,
// and frees that go to the allocator the address belongs to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"

namespace {

// Frees give memory back only with reclaim on (read when the address space is built).
[[maybe_unused]] const int s_reclaim_env = setenv("RECOMP_HEAP_RECLAIM", "1", 1);

enum : uint32_t {
    O_MmAllocateContiguousMemory = 165,
    O_MmAllocateContiguousMemoryEx = 166,
    O_MmFreeContiguousMemory = 171,
};

bool all_zero(uint32_t va, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++)
        if (g_xbox_mem_offset[va + i])
            return false;
    return true;
}

} // namespace

TEST(MemoryContiguous, AllocateAndFree)
{
    if (!kernel_call_boot() || !kernel_call_bind_all())
        GTEST_FAIL() << standin_image_missing();
    kernel_call_reset_stack();
    const uint32_t a = kernel_call(O_MmAllocateContiguousMemory, {10000});
    ASSERT_NE(a, 0u);
    EXPECT_GE(a, 0x80000000u);
    EXPECT_LT(a, 0x88000000u);
    EXPECT_EQ(a & 0xFFF, 0u);
    EXPECT_GE(xbox_ContiguousBlockSize(a), 10000u);
    EXPECT_TRUE(all_zero(a, 10000));

    // Ex with an alignment above a page, within a physical range.
    const uint32_t b = kernel_call(O_MmAllocateContiguousMemoryEx, {4096, 0, 0x03FFFFFF, 0x10000, 4});
    ASSERT_NE(b, 0u);
    EXPECT_EQ(b & 0xFFFF, 0u);
    EXPECT_LE(b - 0x80000000u + 4096, 0x04000000u);

    // A pinned request: the page at the physical address it names, zeroed.
    const uint32_t low = 0x05000000;
    memset(g_xbox_mem_offset + 0x80000000u + low, 0xEE, 4096);
    EXPECT_EQ(kernel_call(O_MmAllocateContiguousMemoryEx, {4096, low, low + 4095, 0, 4}), 0x80000000u + low);
    EXPECT_TRUE(all_zero(0x80000000u + low, 4096));
    EXPECT_GE(xbox_ContiguousBlockSize(0x80000000u + low), 4096u);

    // Refusals: a range upside down; a pinned range past the contiguous window.
    EXPECT_EQ(kernel_call(O_MmAllocateContiguousMemoryEx, {4096, 0x2000, 0x1000, 0, 4}), 0u);
    EXPECT_EQ(kernel_call(O_MmAllocateContiguousMemoryEx, {4096, 0x07FFF800, 0x07FFF800 + 4095, 0, 4}), 0u);
    EXPECT_EQ(kernel_call(O_MmAllocateContiguousMemoryEx, {8192, 0x80001000u, 0x80002FFFu, 0, 4}), 0u);
    // Low 0 never pins.
    const uint32_t c = kernel_call(O_MmAllocateContiguousMemoryEx, {4096, 0, 4095, 0, 4});
    EXPECT_NE(c, 0x80000000u);

    // Frees: a contiguous block to the contiguous allocator, a heap block to the heap.
    xbox_contig_stats cs0, cs1;
    xbox_heap_stats hs0, hs1;
    xbox_ContiguousStats(&cs0);
    xbox_HeapStats(&hs0);
    EXPECT_EQ(kernel_call(O_MmFreeContiguousMemory, {a}), 0u);
    xbox_ContiguousStats(&cs1);
    xbox_HeapStats(&hs1);
    EXPECT_EQ(cs1.frees, cs0.frees + 1);
    EXPECT_EQ(xbox_ContiguousBlockSize(a), 0u);
    EXPECT_EQ(hs1.frees, hs0.frees);
    const uint32_t h = xbox_HeapAlloc(256, 16);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(kernel_call(O_MmFreeContiguousMemory, {h}), 0u);
    xbox_ContiguousStats(&cs0);
    xbox_HeapStats(&hs0);
    EXPECT_EQ(cs0.frees, cs1.frees);
    EXPECT_EQ(hs0.frees, hs1.frees + 1);
    EXPECT_EQ(hs0.matched_frees, hs1.matched_frees + 1);
}
