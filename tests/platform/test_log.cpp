// The signal-safe formatter against the C library's snprintf.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/plat_log.h"

namespace {

#define SAME_AS_SNPRINTF(...)                                                                                      \
    do {                                                                                                           \
        char ours[256], libc[256];                                                                                 \
        const size_t n = plat_format(ours, sizeof ours, __VA_ARGS__);                                              \
        snprintf(libc, sizeof libc, __VA_ARGS__);                                                                  \
        EXPECT_STREQ(ours, libc) << #__VA_ARGS__;                                                                  \
        EXPECT_EQ(n, strlen(libc)) << #__VA_ARGS__;                                                                \
    } while (0)

TEST(Format, MatchesSnprintf)
{
    int x = 0;
    SAME_AS_SNPRINTF("plain text");
    SAME_AS_SNPRINTF("%d|%i|%u", INT_MIN, INT_MAX, UINT_MAX);
    SAME_AS_SNPRINTF("[%5d][%-5d][%05d][%+d][% d][%.4d][%8.3d]", 42, 42, -42, 7, 7, 5, -5);
    SAME_AS_SNPRINTF("%x %X %08X %#x", 0xBEEFu, 0xBEEFu, 0x1Fu, 0u);
    SAME_AS_SNPRINTF("%llu %lld %llx", ULLONG_MAX, LLONG_MIN, 0x123456789ABCDEF0ull);
    SAME_AS_SNPRINTF("%lu %ld %zu %zx", ULONG_MAX, LONG_MIN, (size_t)12345, (size_t)0xFFFF);
    SAME_AS_SNPRINTF("%hhu %hd %hx", 300, 70000, 0x12345);
    SAME_AS_SNPRINTF("%o %5o", 8u, 0777u);
    SAME_AS_SNPRINTF("%p %p %20p", (void *)&x, (void *)nullptr, (void *)0x1234);
    SAME_AS_SNPRINTF("[%s][%10s][%-10s][%.3s][%.*s]", "abc", "abc", "abc", "abcdef", 2, "xyz");
    SAME_AS_SNPRINTF("[%c][%3c][%-3c]", 'a', 'b', 'c');
    SAME_AS_SNPRINTF("100%% [%*d] [%-*d]", 6, 12, 6, 12);
    SAME_AS_SNPRINTF("[CRASH] fault at host %p (guest VA 0x%08X)\n", (void *)0x7f0012345678, 0x00401000u);
    SAME_AS_SNPRINTF("    [esp+%-4d] 0x%08X\n", 12, 0x0011ABCDu);
}

TEST(Format, CutsAtTheBufferAndKeepsItTerminated)
{
    char buf[8];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(plat_format(buf, sizeof buf, "%s", "abcdefghijk"), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(plat_format(buf, 1, "%d", 12345), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(plat_format(buf, 0, "%d", 1), 0u);
    const char *volatile none = nullptr;
    EXPECT_EQ(plat_format(buf, sizeof buf, "%s", none), 6u);
    EXPECT_STREQ(buf, "(null)");
}

TEST(Format, WritesOneLineToADescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    plat_write_fd(fds[1], "[%s] %d\n", "TAG", 99);
    close(fds[1]);
    char buf[64] = {0};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    EXPECT_STREQ(buf, "[TAG] 99\n");
}

} // namespace
