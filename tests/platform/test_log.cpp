// The signal-safe formatter against the C library's snprintf.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/plat_log.h"

namespace {

// Runs both formatters on the same arguments and compares the text and then the returned length.
// The arguments are evaluated twice, so they must have no side effects, and the result must stay
// under 256 bytes to be compared whole.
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
    // Precision sets the least number of digits and width pads around it: "%8.3d" of -5 gives four
    // spaces and "-005".
    SAME_AS_SNPRINTF("[%5d][%-5d][%05d][%+d][% d][%.4d][%8.3d]", 42, 42, -42, 7, 7, 5, -5);
    // The "#" flag adds no prefix to a zero, so the last one prints a plain "0".
    SAME_AS_SNPRINTF("%x %X %08X %#x", 0xBEEFu, 0xBEEFu, 0x1Fu, 0u);
    SAME_AS_SNPRINTF("%llu %lld %llx", ULLONG_MAX, LLONG_MIN, 0x123456789ABCDEF0ull);
    SAME_AS_SNPRINTF("%lu %ld %zu %zx", ULONG_MAX, LONG_MIN, (size_t)12345, (size_t)0xFFFF);
    // Length modifiers cut the promoted int: 300 prints as 44 (300 - 256), 70000 as 4464 (70000 -
    // 65536), 0x12345 as 2345.
    SAME_AS_SNPRINTF("%hhu %hd %hx", 300, 70000, 0x12345);
    SAME_AS_SNPRINTF("%o %5o", 8u, 0777u);
    SAME_AS_SNPRINTF("%p %p %20p", (void *)&x, (void *)nullptr, (void *)0x1234);
    // "%.*s" takes its precision from the arguments: 2, then "xyz", gives "xy".
    SAME_AS_SNPRINTF("[%s][%10s][%-10s][%.3s][%.*s]", "abc", "abc", "abc", "abcdef", 2, "xyz");
    SAME_AS_SNPRINTF("[%c][%3c][%-3c]", 'a', 'b', 'c');
    SAME_AS_SNPRINTF("100%% [%*d] [%-*d]", 6, 12, 6, 12);
    SAME_AS_SNPRINTF("[CRASH] fault at host %p (guest VA 0x%08X)\n", (void *)0x7f0012345678, 0x00401000u);
    SAME_AS_SNPRINTF("    [esp+%-4d] 0x%08X\n", 12, 0x0011ABCDu);
}

TEST(Format, CutsAtTheBufferAndKeepsItTerminated)
{
    char buf[8];
    // The filler leaves no zero byte in the buffer, so a missing terminator would show in the
    // string compare.
    memset(buf, 'z', sizeof buf);
    // The result counts the characters stored, 7 plus the terminator in 8 bytes, where snprintf
    // would return the uncut 11.
    EXPECT_EQ(plat_format(buf, sizeof buf, "%s", "abcdefghijk"), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(plat_format(buf, 1, "%d", 12345), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(plat_format(buf, 0, "%d", 1), 0u);
    // volatile makes the compiler read the pointer at run time, so it cannot treat the argument as
    // a known null.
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
    // read adds no terminator; the zeroed buffer and the one byte held back provide it.
    char buf[64] = {0};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    EXPECT_STREQ(buf, "[TAG] 99\n");
}

} // namespace

namespace {

// cap is the size told to plat_escape and must not exceed the 256 bytes of out.
std::string escaped(const std::string &raw, size_t cap = 256)
{
    char out[256];
    const size_t n = plat_escape(raw.data(), raw.size(), out, cap);
    EXPECT_EQ(n, strlen(out));
    return out;
}

// Bytes from outside print as themselves when printable and as \xNN
// otherwise; text without backslashes reads back exactly (python3 decodes it).
TEST(Escape, NonPrintableBytesAsHex)
{
    EXPECT_EQ(escaped(".text"), ".text");
    EXPECT_EQ(escaped("a\nb\r\t"), "a\\x0Ab\\x0D\\x09");
    EXPECT_EQ(escaped("\x1B[2J"), "\\x1B[2J");
    EXPECT_EQ(escaped("D:\\media\\a.bin"), "D:\\media\\a.bin") << "guest paths stay readable";
    EXPECT_EQ(escaped("\x7F"), "\\x7F");
    EXPECT_EQ(escaped("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAF"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAF");
    // The literal is split because "\x9B1" would be read as one longer hex escape.
    EXPECT_EQ(escaped("\xC2\x9B" "1m"), "\\xC2\\x9B1m") << "a C1 control (CSI) in UTF-8";
    EXPECT_EQ(escaped("\x9B\xCC\xFF"), "\\x9B\\xCC\\xFF") << "bytes that are no UTF-8";
    EXPECT_EQ(escaped("\xC0\xAF"), "\\xC0\\xAF") << "an over-long form";
    EXPECT_EQ(escaped("\xED\xA0\x80"), "\\xED\\xA0\\x80") << "a surrogate";
    EXPECT_EQ(escaped("\xE2\x82"), "\\xE2\\x82") << "a cut sequence";
    // The explicit length keeps the NUL inside the string, so plat_escape is given all five bytes.
    EXPECT_EQ(escaped(std::string("ab\0cd", 5)), "ab") << "ends at a NUL";
}

TEST(Escape, NeverCutsInsideAnEscape)
{
    // "ab", the four characters of "\x0A" and the terminator need 7 bytes; with 6 the whole escape
    // is dropped.
    EXPECT_EQ(escaped("ab\ncd", 6), "ab");
    EXPECT_EQ(escaped("ab\ncd", 7), "ab\\x0A");
    // A two-byte character is kept whole or left out too: it would need 4 bytes here.
    EXPECT_EQ(escaped("a\xC3\xA9", 3), "a");
    char out[1] = {'x'};
    EXPECT_EQ(plat_escape("abc", 3, out, 1), 0u);
    EXPECT_EQ(out[0], 0);
}

TEST(Escape, ReadsBackWithPython)
{
    std::string all;
    // Zero is left out because it ends the input, and the backslash because it passes unescaped
    // and would be decoded as the start of an escape.
    for (int b = 1; b < 256; ++b)
        if (b != '\\')
            all += (char)b;
    // In ascending order the high bytes form no valid UTF-8, so these two characters add the case
    // that passes through unchanged.
    all += "\xC3\xA9\xE2\x82\xAC";
    // A byte grows to four characters at most, so 254 * 4 + 5 = 1021 bytes and the terminator fit.
    char out[2048];
    plat_escape(all.data(), all.size(), out, sizeof out);
    const std::string dir = "/tmp/marlune-escape-" + std::to_string(getpid());
    const std::string in = dir + ".in", back = dir + ".out";
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(out, f);
    fclose(f);
    const std::string cmd = "python3 -c \"import sys,codecs; d=open(sys.argv[1],'rb').read(); "
                            "open(sys.argv[2],'wb').write(codecs.escape_decode(d)[0])\" " +
                            in + " " + back;
    ASSERT_EQ(system(cmd.c_str()), 0);
    f = fopen(back.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string decoded;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        decoded.append(buf, n);
    fclose(f);
    remove(in.c_str());
    remove(back.c_str());
    EXPECT_EQ(decoded, all);
    // The casts matter where char is signed: the UTF-8 bytes kept as they are would be negative
    // and fail the lower bound.
    for (const char *p = out; *p; ++p)
        ASSERT_TRUE((unsigned char)*p >= 0x20 && (unsigned char)*p != 0x7F) << "no control byte in " << out;
}

} // namespace
