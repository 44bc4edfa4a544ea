// Stacks and thread information blocks of further guest threads. The guest
// heap is another module's; here a bump allocator in guest RAM above the main
// stack stands in for it, so this file is built only into the sanitizer
// program of tests/guest/tests.cmake, never beside the real heap.
#include <gtest/gtest.h>

#include <cstring>

#include "guest/xbox_memory_layout.h"
#include "support/xbe_tool.h"

static uint32_t s_next;
static uint32_t s_freed;

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t align)
{
    if (!s_next)
        s_next = g_xbox_stack_base + g_xbox_stack_size;
    const uint32_t at = (s_next + align - 1) & ~(align - 1);
    if ((uint64_t)at + size > xbox_GetMappedSize())
        return 0;
    memset(xbox_GetMemoryBase() + at, 0, size);
    s_next = at + size;
    return at;
}

void xbox_HeapFree(uint32_t va) { s_freed = va; }

namespace {

uint32_t g32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, xbox_GetMemoryBase() + va, 4);
    return v;
}

class ThreadBlocks : public ::testing::Test {
protected:
    void TearDown() override
    {
        xbox_MemoryLayoutShutdown();
        s_next = 0;
        s_freed = 0;
    }
    int load(const char *description)
    {
        xbe_tool_result r = xbe_tool_run(description);
        EXPECT_EQ(0, r.status) << r.error;
        stderr_capture_begin();
        const int ok = xbox_MemoryLayoutInit(r.image.data(), r.image.size());
        stderr_capture_end();
        return ok;
    }
};

const char *k_with_tls = "section .a 0x11000 0x100 write\n"
                         "tls_directory\n"
                         "tls_begin\n"
                         "u32 0x11111111 0x22222222 0x33333333\n"
                         "tls_end\n"
                         "tls_zero_fill 0x10\n";

TEST_F(ThreadBlocks, StacksComeFromTheHeapAndAreCounted)
{
    ASSERT_EQ(1, load(k_with_tls));
    s_next = g_xbox_stack_base + g_xbox_stack_size + 8; // an unaligned heap top
    const uint32_t esp = xbox_AllocThreadStack();
    ASSERT_NE(0u, esp);
    const uint32_t block = esp - 0x7FFF0;
    EXPECT_EQ(0u, block & 0xFFF) << "4 KiB aligned";
    EXPECT_GT(block, g_xbox_stack_base);
    EXPECT_EQ(1, xbox_LiveThreadStacks());
    xbox_FreeThreadStack(0);
    EXPECT_EQ(1, xbox_LiveThreadStacks());
    EXPECT_EQ(0u, s_freed);
    xbox_FreeThreadStack(esp);
    EXPECT_EQ(block, s_freed);
    EXPECT_EQ(0, xbox_LiveThreadStacks());

    s_next = (uint32_t)xbox_GetMappedSize() - 0x1000; // the heap is full
    EXPECT_EQ(0u, xbox_AllocThreadStack());
    EXPECT_EQ(0, xbox_LiveThreadStacks());
}

TEST_F(ThreadBlocks, TibCopiesTheMainBlockAndTls)
{
    ASSERT_EQ(1, load(k_with_tls));
    // Template 12 bytes + zero fill 16: a 36-byte TLS block.
    ASSERT_EQ(36u, g_xbox_tls_size);
    const uint32_t tib = xbox_AllocThreadTib();
    ASSERT_NE(0u, tib);
    EXPECT_EQ(0u, tib & 15);
    const uint32_t past = tib + 64 + 36;
    EXPECT_EQ(0xFFFFFFFFu, g32(tib));
    EXPECT_EQ(past, g32(tib + 4)) << "fs:[4] points past the TLS copy";
    for (uint32_t off = 8; off < 64; off += 4)
        EXPECT_EQ(g32(0x4000 + off), g32(tib + off)) << "main TIB word +" << off;
    EXPECT_EQ(past, g32(tib + 64)) << "the TLS copy's first word";
    EXPECT_EQ(0x22222222u, g32(tib + 68));
    EXPECT_EQ(0x33333333u, g32(tib + 72));
    for (uint32_t off = 0; off < 64; off += 4)
        EXPECT_EQ(0u, g32(past + off));
    EXPECT_EQ(past + 64, s_next) << "TLS size + 128 bytes";
}

TEST_F(ThreadBlocks, NoTibWithoutTls)
{
    ASSERT_EQ(1, load("section .a 0x11000 0x100 write\nbytes 1\n"));
    EXPECT_EQ(0u, g_xbox_tls_size);
    EXPECT_EQ(0u, xbox_AllocThreadTib());
}

} // namespace
