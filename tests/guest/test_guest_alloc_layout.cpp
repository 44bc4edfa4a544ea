// The allocators inside the real address-space layout: the heap starts at the
// main stack's top and serves the thread stacks, the contiguous allocator
// leaves the fake kernel header that the layout writes alone, a new layout
// starts both afresh, and with a small RAM the extended area is set up above
// the mirrors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "support/xbe_tool.h"

namespace {

const char *k_image = "base 0x10000\n"
                      "entry 0x11000\n"
                      "title \"Alloc Test\"\n"
                      "section .text 0x11000 0x2000 exec preload\n"
                      "fill 0xCC 0x2000\n"
                      "section .data 0x13000 0x1000 write\n"
                      "u32 0x11111111\n";

struct loaded {
    int ok;
    std::string log;
};

loaded load_image(void)
{
    xbe_tool_result r = xbe_tool_run(k_image);
    EXPECT_EQ(0, r.status) << r.error;
    stderr_capture_begin();
    const int ok = xbox_MemoryLayoutInit(r.image.data(), r.image.size());
    return {ok, stderr_capture_end()};
}

uint32_t g32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, xbox_GetMemoryBase() + va, 4);
    return v;
}

class alloc_layout : public ::testing::Test {
protected:
    void SetUp() override
    {
        xbox_SetTotalRam(0x8000000);
        setenv("RECOMP_HEAP_RECLAIM", "1", 1);
    }
    void TearDown() override
    {
        xbox_MemoryLayoutShutdown();
        xbox_SetTotalRam(0x8000000);
        unsetenv("RECOMP_HEAP_RECLAIM");
        unsetenv("RECOMP_EXT_VMA");
    }
};

TEST_F(alloc_layout, heap_starts_at_the_stack_top_and_serves_thread_stacks)
{
    loaded l = load_image();
    ASSERT_EQ(1, l.ok) << l.log;
    const uint32_t heap = g_xbox_stack_base + g_xbox_stack_size;
    xbox_heap_stats s;
    xbox_HeapStats(&s);
    EXPECT_EQ(s.start, heap);
    EXPECT_EQ(s.end, 0x8000000u);

    const uint32_t esp = xbox_AllocThreadStack();
    ASSERT_EQ(esp, heap + 0x7FFF0);
    EXPECT_EQ(xbox_HeapBlockSize(heap), 0x80000u);
    const uint32_t next = xbox_HeapAlloc(64, 16);
    EXPECT_EQ(next, heap + 0x80000);
    xbox_FreeThreadStack(esp);
    EXPECT_EQ(xbox_HeapBlockSize(heap), 0u);
    // With reclaim on, the next stack takes the freed one's place.
    EXPECT_EQ(xbox_AllocThreadStack(), esp);
}

TEST_F(alloc_layout, contiguous_allocations_leave_the_kernel_header_alone)
{
    loaded l = load_image();
    ASSERT_EQ(1, l.ok) << l.log;
    ASSERT_EQ(g32(XBOX_KERNEL_HEADER_VA + 60), 128u);
    stderr_capture_begin();
    uint32_t last = 0;
    for (int i = 0; i < 40; ++i) {
        last = xbox_ContiguousAlloc(4096, 0);
        ASSERT_NE(last, 0u);
        ASSERT_NE(last, XBOX_KERNEL_HEADER_VA);
        memset(xbox_GetMemoryBase() + last, 0xFF, 4096);
    }
    stderr_capture_end();
    EXPECT_EQ(last, 0x80029000u);  // pages 1..15 and 17..41
    EXPECT_EQ(g32(XBOX_KERNEL_HEADER_VA + 60), 128u);
    EXPECT_EQ(g32(XBOX_KERNEL_HEADER_VA + 64), 0u);
    // The tiled alias shows the same pages.
    EXPECT_EQ(g32(0xF0000000u + (last - XBOX_CONTIG_VA)), 0xFFFFFFFFu);

    // A new address space starts the allocators afresh.
    xbox_MemoryLayoutShutdown();
    EXPECT_EQ(xbox_ContiguousAlloc(4096, 0), 0u);
    l = load_image();
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_EQ(xbox_ContiguousAlloc(4096, 0), 0x80001000u);
    EXPECT_EQ(xbox_ContiguousInUseBytes(), 4096u);
}

TEST_F(alloc_layout, small_ram_gets_the_extended_area_above_the_mirrors)
{
    xbox_SetTotalRam(16u << 20);
    setenv("RECOMP_EXT_VMA", "1", 1);
    loaded l = load_image();
    ASSERT_EQ(1, l.ok) << l.log;
    EXPECT_NE(l.log.find("  Extended VMA: reserved 1583 MB at "), std::string::npos) << l.log;
    EXPECT_NE(l.log.find(", guest 0x1D000000..0x7FFE0000\n"), std::string::npos) << l.log;
    ASSERT_TRUE(guest_vmem_active());
    uint32_t base = 0x20000000u, size = 0x2000, status = 1;
    ASSERT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE | GUEST_MEM_COMMIT, 0x04, &status), 1);
    EXPECT_EQ(status, 0u);
    memset(xbox_GetMemoryBase() + base, 0x5A, size);
    EXPECT_EQ(g32(base + 0x1FFC), 0x5A5A5A5Au);
    // The mirrors below the area are not its business.
    base = 0x01000000u;
    EXPECT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE, 0x04, &status), 1);
    EXPECT_EQ(status, (uint32_t)GUEST_STATUS_CONFLICTING_ADDRESSES);
    xbox_MemoryLayoutShutdown();
    EXPECT_FALSE(guest_vmem_active());
}

} // namespace
