// The one code-page table of the guest's 8-bit text, against glibc's iconv:
// all 256 bytes to UTF-16 and UTF-8 and back. glibc leaves the five bytes
// that code page 1252 does not define (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// unconverted in both directions; the table maps them to the C1 controls of
// the same value, so they still round-trip.
#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <string>

#include "platform/plat_text.h"

namespace {

const uint8_t k_undefined[5] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};

bool undefined_byte(int b) { return memchr(k_undefined, b, sizeof k_undefined) != nullptr; }

// Converts bytes with iconv; false when iconv refuses them.
bool convert(const char *to, const char *from, const std::string &in, std::string *out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1)
        return false;
    char buf[64];
    char *src = const_cast<char *>(in.data());
    size_t src_left = in.size();
    char *dst = buf;
    size_t dst_left = sizeof buf;
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == (size_t)-1)
        return false;
    out->assign(buf, sizeof buf - dst_left);
    return true;
}

TEST(TextCp1252, EveryByteAgreesWithIconv)
{
    for (int b = 0; b < 256; b++) {
        const std::string byte(1, (char)b);
        std::string utf16, utf8;
        const bool known = convert("UTF-16LE", "CP1252", byte, &utf16);
        EXPECT_EQ(known, !undefined_byte(b)) << "byte " << b;
        const uint16_t unit = plat_cp1252_to_unicode((uint8_t)b);
        if (known) {
            ASSERT_EQ(utf16.size(), 2u);
            EXPECT_EQ(unit, (uint16_t)((uint8_t)utf16[0] | (uint8_t)utf16[1] << 8)) << "byte " << b;
            ASSERT_TRUE(convert("UTF-8", "CP1252", byte, &utf8));
        } else {
            EXPECT_EQ(unit, b) << "byte " << b;
            std::string back;
            const std::string c1 = {(char)0xC2, (char)b};
            EXPECT_FALSE(convert("CP1252", "UTF-8", c1, &back)) << "byte " << b;
            utf8 = c1;
        }
        // Our UTF-8 equals iconv's, and comes back to the same byte.
        char mine[8];
        ASSERT_GT(plat_cp1252_to_utf8(byte.data(), 1, mine, sizeof mine), b == 0 ? -1 : 0);
        if (b != 0)
            EXPECT_EQ(std::string(mine), utf8) << "byte " << b;
        EXPECT_EQ(plat_unicode_to_cp1252(unit), b) << "byte " << b;
        if (b != 0) {
            char again[4];
            ASSERT_EQ(plat_utf8_to_cp1252(mine, again, sizeof again), 1) << "byte " << b;
            EXPECT_EQ((uint8_t)again[0], b);
            if (known) {
                std::string theirs;
                ASSERT_TRUE(convert("CP1252", "UTF-8", utf8, &theirs));
                EXPECT_EQ(theirs, byte);
            }
        }
    }
}

// A whole name at once, and the limits: never cut, malformed or unmappable text refused.
TEST(TextCp1252, NamesAndLimits)
{
    std::string all;
    for (int b = 1; b < 256; b++)
        all += (char)b;
    char utf8[1024];
    const long n = plat_cp1252_to_utf8(all.data(), all.size(), utf8, sizeof utf8);
    ASSERT_GT(n, 0);
    char back[512];
    ASSERT_EQ(plat_utf8_to_cp1252(utf8, back, sizeof back), (long)all.size());
    EXPECT_EQ(std::string(back), all);

    char small[4];
    EXPECT_EQ(plat_cp1252_to_utf8("caf\xE9", 4, small, sizeof small), -1);  // needs 6 bytes with the NUL
    EXPECT_EQ(plat_cp1252_to_utf8("ab", 2, small, 0), -1);
    EXPECT_EQ(plat_utf8_to_cp1252("abcd", small, sizeof small), -1);
    EXPECT_EQ(plat_utf8_to_cp1252("\xE2\x82", back, sizeof back), -1);         // cut sequence
    EXPECT_EQ(plat_utf8_to_cp1252("\xC0\xAF", back, sizeof back), -1);         // over-long form of "/"
    EXPECT_EQ(plat_utf8_to_cp1252("\xE4\xB8\xAD", back, sizeof back), -1);     // no byte for it
    EXPECT_EQ(plat_utf8_to_cp1252("\xF0\x9F\x98\x80", back, sizeof back), -1);  // beyond 16 bits
    EXPECT_EQ(plat_unicode_to_cp1252(0x4E2D), -1);
}

} // namespace
