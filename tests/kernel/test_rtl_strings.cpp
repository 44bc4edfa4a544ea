// The Rtl counted-string exports through their import slots: initialising,
// comparing, copying, appending, case mapping and the 8-bit/UTF-16
// conversions, checked against iconv's code page 1252. Also the limits of
// the 16-bit fields and the refusal of guest pointers outside guest memory.
#include "rtl_calls.h"

namespace {

enum : uint32_t {
    BAD_LOW = 0x00000100u,   // below the first page
    BAD_HIGH = 0x7FFF0000u,  // beyond guest RAM
};

// A guest counted 8-bit string holding text (buffer of `room` bytes).
uint32_t ansi(const std::string &text, uint32_t room = 0)
{
    // A room of 0 means the text plus one byte for a terminator, so "abc" gets Length 3 and
    // MaximumLength 4. Any other room must be at least the size of the text, because the whole
    // text is copied into the buffer whatever room says.
    room = room ? room : (uint32_t)text.size() + 1;
    const uint32_t s = scratch(8), b = scratch(room);
    put_bytes(b, text.data(), text.size());
    // Both sizes are cut to 16 bits here, so text and room must stay at or below 65,535 for the
    // header to match the buffer.
    put_counted(s, (uint16_t)text.size(), (uint16_t)room, b);
    return s;
}

// The UTF-16 counterpart of ansi(). Here room counts bytes, not characters: u"abc" with no room
// given yields Length 6 and MaximumLength 8, and a room of 6 leaves no place for a terminator.
uint32_t wide(const std::u16string &text, uint32_t room = 0)
{
    room = room ? room : 2 * (uint32_t)text.size() + 2;
    const uint32_t s = scratch(8), b = scratch(room);
    put_bytes(b, text.data(), 2 * text.size());
    put_counted(s, (uint16_t)(2 * text.size()), (uint16_t)room, b);
    return s;
}

// Reads exactly Length bytes and does not look for a terminator, so it also works on a buffer that
// was filled to its last byte.
std::string ansi_text(uint32_t s)
{
    const counted_str c = get_counted(s);
    return get_bytes(c.buffer, c.length);
}

std::u16string wide_text(uint32_t s)
{
    const counted_str c = get_counted(s);
    // An odd Length loses its last byte both in this division and in the mask of the copy below,
    // so the copy cannot run past the end of t.
    std::u16string t(c.length / 2, 0);
    memcpy(t.data(), g_xbox_mem_offset + c.buffer, c.length & ~1u);
    return t;
}

// Code page 1252 as iconv has it: every byte but the five it leaves undefined.
std::string cp1252_bytes(void)
{
    // Counting starts at 1, so there is no zero byte in the text. That leaves 255 - 5 = 250 bytes.
    std::string b;
    for (int c = 1; c < 256; c++)
        if (c != 0x81 && c != 0x8D && c != 0x8F && c != 0x90 && c != 0x9D)
            b += (char)c;
    return b;
}

// Every call overwrites the same input file. Nested calls still work, because the inner conversion
// has finished before the outer one writes its data. Callers name UTF-16LE with its byte order so
// that iconv adds no byte order mark.
std::string iconv_file(const std::string &data, const char *from, const char *to)
{
    write_file("iconv.in", data);
    return tool_output({"iconv", "-f", from, "-t", to, "iconv.in"});
}

} // namespace

TEST(RtlStrings, InitAndCreate)
{
    RTL_BOOT();
    const uint32_t dest = scratch(8), text = scratch(16);
    sg_text(text, "hello");
    xcall("RtlInitAnsiString", {dest, text});
    EXPECT_EQ(get_counted(dest).length, 5);
    EXPECT_EQ(get_counted(dest).maximum, 6);
    EXPECT_EQ(get_counted(dest).buffer, text);
    // dest still holds the values of "hello", so the zeros checked next prove that a null text
    // clears all three fields.
    xcall("RtlInitAnsiString", {dest, 0});
    EXPECT_EQ(get_counted(dest).length, 0);
    EXPECT_EQ(get_counted(dest).maximum, 0);
    EXPECT_EQ(get_counted(dest).buffer, 0u);

    // A text of 70,000 bytes: the 16-bit fields hold 65,534 and 65,535.
    const uint32_t big = scratch(70001);
    // Only the first 70,000 bytes are filled; the last byte of the block is left as the
    // terminator.
    memset(g_xbox_mem_offset + big, 'a', 70000);
    xcall("RtlInitAnsiString", {dest, big});
    // The length is capped one below the largest 16-bit value, so that MaximumLength, one more for
    // the terminator, still fits as 65,535.
    EXPECT_EQ(get_counted(dest).length, 65534);
    EXPECT_EQ(get_counted(dest).maximum, 65535);

    const std::u16string hi = u"hi\u20AC";
    const uint32_t wtext = scratch(16);
    // The extra two bytes copy the terminator that c_str() guarantees; without it the length scan
    // would have no defined end.
    put_bytes(wtext, hi.c_str(), 2 * hi.size() + 2);
    xcall("RtlInitUnicodeString", {dest, wtext});
    EXPECT_EQ(get_counted(dest).length, 6);
    EXPECT_EQ(get_counted(dest).maximum, 8);
    EXPECT_EQ(get_counted(dest).buffer, wtext);

    // UTF-16 texts of 65,532 bytes and more stop at 65,532, so MaximumLength
    // (Length + 2) never wraps to 0.
    for (uint32_t chars : {32765u, 32766u, 32767u, 32768u, 40000u}) {
        // The sizes straddle the cap. 32,765 characters are 65,530 bytes and stay whole, and
        // 32,766 are exactly 65,532. With 32,767, Length + 2 would be 65,536 and wrap to 0, and
        // with 32,768 Length itself would wrap.
        const uint32_t w = scratch(2 * chars + 2);
        for (uint32_t k = 0; k < chars; k++)
            sg_wr16(w + 2 * k, 'x');
        xcall("RtlInitUnicodeString", {dest, w});
        const uint32_t expect = 2 * chars < 65532 ? 2 * chars : 65532;
        EXPECT_EQ(get_counted(dest).length, expect) << chars;
        EXPECT_EQ(get_counted(dest).maximum, expect + 2) << chars;
        // The creating export must apply the same cap as the initialising one, although it makes
        // its own copy of the text. The copy is freed in every round.
        const uint32_t made = scratch(8);
        ASSERT_EQ(xcall("RtlCreateUnicodeString", {made, w}), 1u);
        EXPECT_EQ(get_counted(made).length, expect);
        EXPECT_EQ(get_counted(made).maximum, expect + 2);
        xcall("RtlFreeUnicodeString", {made});
    }

    const uint32_t made = scratch(8);
    ASSERT_EQ(xcall("RtlCreateUnicodeString", {made, wtext}), 1u);
    const counted_str c = get_counted(made);
    EXPECT_EQ(c.length, 6);
    EXPECT_EQ(c.maximum, 8);
    // Initialising points the header at the caller's text, whereas creating copies the text into a
    // new block. The next checks cover the contents, the terminator at offset 6 and a heap block
    // large enough for MaximumLength.
    EXPECT_NE(c.buffer, wtext);
    EXPECT_EQ(wide_text(made), hi);
    EXPECT_EQ(rd16(c.buffer + 6), 0);
    EXPECT_GE(xbox_HeapBlockSize(c.buffer), 8u);
    xcall("RtlFreeUnicodeString", {made});
    // Freeing also clears the header, so no stale pointer is left in it.
    EXPECT_EQ(get_counted(made).length, 0);
    EXPECT_EQ(get_counted(made).buffer, 0u);
    EXPECT_EQ(xcall("RtlCreateUnicodeString", {made, 0}), 0u);
    EXPECT_EQ(xcall("RtlCreateUnicodeString", {0, wtext}), 0u);
}

TEST(RtlStrings, CompareAndEqual)
{
    RTL_BOOT();
    const struct {
        const char *a, *b;
        int fold;
        // The exact value is expected, not just its sign: the difference of the first characters
        // that differ, or else the difference of the lengths. "ABC" against "abc" gives 65 - 97 =
        // -32.
        int32_t compare;  // RtlCompareString and RtlCompareUnicodeString
        uint32_t equal;
    } k_cases[] = {
        {"abc", "abd", 0, -1, 0},
        {"ab", "abc", 0, -1, 0},
        {"abc", "ab", 0, 1, 0},
        {"abc", "abc", 0, 0, 1},
        {"ABC", "abc", 0, 'A' - 'a', 0},
        {"ABC", "abc", 1, 0, 1},
        {"a\xE9", "a\xC9", 1, 0xE9 - 0xC9, 0},  // only ASCII letters fold
        {"", "", 0, 0, 1},
        {"z", "", 0, 1, 0},
        {"\xFF", "\x01", 0, 0xFE, 0},  // bytes compare unsigned
    };
    for (const auto &k : k_cases) {
        const uint32_t a = ansi(k.a), b = ansi(k.b);
        EXPECT_EQ((int32_t)xcall("RtlCompareString", {a, b, (uint32_t)k.fold}), k.compare) << k.a << " " << k.b;
        EXPECT_EQ(xcall("RtlEqualString", {a, b, (uint32_t)k.fold}), k.equal) << k.a << " " << k.b;
        // The texts are widened through unsigned char. Where plain char is signed, 0xE9 would
        // otherwise become 0xFFE9 and change the expected differences.
        std::u16string wa, wb;
        for (unsigned char ch : std::string(k.a))
            wa += (char16_t)ch;
        for (unsigned char ch : std::string(k.b))
            wb += (char16_t)ch;
        const uint32_t ua = wide(wa), ub = wide(wb);
        // The wide export measures a length difference in bytes, so "ab" against "abc" gives -2
        // where the 8-bit one gives -1. "abc" against "abd" also has -1, but from its characters,
        // so the equal sizes keep it undoubled. The formula holds for rows whose lengths differ by
        // at most one character.
        const int32_t wcompare = k.compare == 1 || k.compare == -1 || k.compare == 0
                                     ? (k.compare && wa.size() != wb.size() ? 2 * k.compare : k.compare)
                                     : k.compare;
        EXPECT_EQ((int32_t)xcall("RtlCompareUnicodeString", {ua, ub, (uint32_t)k.fold}), wcompare) << k.a;
        EXPECT_EQ(xcall("RtlEqualUnicodeString", {ua, ub, (uint32_t)k.fold}), k.equal) << k.a;
    }
    // The case flag of the 8-bit exports is its low byte.
    EXPECT_EQ(xcall("RtlEqualString", {ansi("X"), ansi("x"), 0x100}), 0u);
    // Null strings and buffers.
    const uint32_t a = ansi("abc");
    EXPECT_EQ(xcall("RtlEqualString", {a, 0, 0}), 0u);
    // Comparing with a null string gives 0, the same value as for equal strings, so a 0 from this
    // export does not by itself prove equality.
    EXPECT_EQ(xcall("RtlCompareString", {0, a, 0}), 0u);
    const uint32_t empty = scratch(8), empty2 = scratch(8);
    EXPECT_EQ(xcall("RtlEqualUnicodeString", {empty, empty2, 0}), 1u);  // both {0, 0, 0}
    // An empty string without a buffer equals another such string, but a null header pointer
    // equals nothing, not even an empty string.
    EXPECT_EQ(xcall("RtlEqualUnicodeString", {empty, 0, 0}), 0u);

    const uint32_t m1 = scratch(64), m2 = scratch(64);
    put_bytes(m1, "0123456789abcdef", 16);
    put_bytes(m2, "0123456789abXdef", 16);
    // The result is the number of leading bytes that match. The blocks first differ at index 12,
    // 'c' against 'X', hence 12.
    EXPECT_EQ(xcall("RtlCompareMemory", {m1, m2, 16}), 12u);
    EXPECT_EQ(xcall("RtlCompareMemory", {m1, m1, 16}), 16u);
    EXPECT_EQ(xcall("RtlCompareMemory", {m1, 0, 16}), 0u);
    EXPECT_EQ(xcall("RtlCompareMemory", {m1, m2, 0}), 0u);
    // Five words of the pattern and then three zero words, so a scan of all 32 bytes stops after 5
    // * 4 = 20.
    for (uint32_t k = 0; k < 8; k++)
        sg_wr32(m1 + 4 * k, k < 5 ? 0xA5A5A5A5u : 0);
    EXPECT_EQ(xcall("RtlCompareMemoryUlong", {m1, 32, 0xA5A5A5A5u}), 20u);
    // The length is rounded down to whole 32-bit words: 15 bytes count as three words, or 12
    // bytes, and 3 bytes count as none.
    EXPECT_EQ(xcall("RtlCompareMemoryUlong", {m1, 15, 0xA5A5A5A5u}), 12u);
    EXPECT_EQ(xcall("RtlCompareMemoryUlong", {m1, 3, 0xA5A5A5A5u}), 0u);
    EXPECT_EQ(xcall("RtlCompareMemoryUlong", {0, 32, 0}), 0u);
}

TEST(RtlStrings, CopyAppendAndCase)
{
    RTL_BOOT();
    const uint32_t src = ansi("Hello, World"), dst = ansi("", 8);
    xcall("RtlCopyString", {dst, src});
    EXPECT_EQ(ansi_text(dst), "Hello, W");  // MaximumLength bounds the copy
    const uint32_t roomy = ansi("", 32);
    xcall("RtlUpperString", {roomy, src});
    EXPECT_EQ(ansi_text(roomy), "HELLO, WORLD");

    const uint32_t wsrc = wide(u"Mixed Case \u00E9"), wdst = wide(u"", 40);
    xcall("RtlCopyUnicodeString", {wdst, wsrc});
    EXPECT_EQ(wide_text(wdst), u"Mixed Case \u00E9");

    // Appending: room, and what is missing.
    const uint32_t d = ansi("ab", 5);
    EXPECT_EQ(xcall("RtlAppendStringToString", {d, ansi("cd")}), ST_OK);
    EXPECT_EQ(ansi_text(d), "abcd");
    // Four bytes are in use and two more would make 6, over the room of 5. The append is refused
    // as a whole: the next check finds the text unchanged rather than cut to fit.
    EXPECT_EQ(xcall("RtlAppendStringToString", {d, ansi("ef")}), ST_TOO_SMALL);
    EXPECT_EQ(ansi_text(d), "abcd");
    EXPECT_EQ(xcall("RtlAppendStringToString", {d, 0}), ST_INVALID);
    // Ten bytes hold exactly five characters. Adding "cd" brings the text to 8 bytes and "e" to
    // 10, which is accepted without room for a terminator; one more character is then too many.
    const uint32_t wd = wide(u"ab", 10);
    EXPECT_EQ(xcall("RtlAppendUnicodeStringToString", {wd, wide(u"cd")}), ST_OK);
    EXPECT_EQ(wide_text(wd), u"abcd");
    const uint32_t z = scratch(16);
    put_bytes(z, u"e", 4);
    EXPECT_EQ(xcall("RtlAppendUnicodeToString", {wd, z}), ST_OK);
    EXPECT_EQ(wide_text(wd), u"abcde");
    EXPECT_EQ(xcall("RtlAppendUnicodeToString", {wd, z}), ST_TOO_SMALL);
    // A header of zeros has neither buffer nor room. The missing buffer decides the status, so the
    // result is ST_INVALID and not ST_TOO_SMALL.
    const uint32_t nobuf = scratch(8);
    EXPECT_EQ(xcall("RtlAppendUnicodeToString", {nobuf, z}), ST_INVALID);

    // Upcase and downcase, in place, into a given buffer and into a new one.
    const uint32_t w = wide(u"Straße Ab9z");
    const uint32_t up = wide(u"", 40);
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {up, w, 0}), ST_OK);
    EXPECT_EQ(wide_text(up), u"STRAßE AB9Z");
    EXPECT_EQ(rd16(get_counted(up).buffer + get_counted(up).length), 0);
    // With 1 as the last argument the export allocates the buffer itself, so a bare header is
    // enough. The caller then has to release the result with RtlFreeUnicodeString.
    const uint32_t down = scratch(8);
    EXPECT_EQ(xcall("RtlDowncaseUnicodeString", {down, w, 1}), ST_OK);
    EXPECT_EQ(wide_text(down), u"straße ab9z");
    EXPECT_EQ(get_counted(down).maximum, get_counted(w).length + 2);
    xcall("RtlFreeUnicodeString", {down});
    // Source and destination are the same string here, so the mapping must work in place. From
    // this point on w holds the upper-case text.
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {w, w, 0}), ST_OK);
    EXPECT_EQ(wide_text(w), u"STRAßE AB9Z");
    const uint32_t small = wide(u"", 4);
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {small, w, 0}), ST_TOO_SMALL);
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {0, w, 0}), ST_INVALID);
    // Exactly Length bytes of room: no terminator past MaximumLength.
    const uint32_t exact = wide(u"", 6);
    const uint32_t eb = get_counted(exact).buffer;
    // A marker directly behind the six-byte buffer, where a terminator for "ABC" would land. It
    // must survive the call.
    sg_wr16(eb + 6, 0x7777);
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {exact, wide(u"abc"), 0}), ST_OK);
    EXPECT_EQ(wide_text(exact), u"ABC");
    EXPECT_EQ(rd16(eb + 6), 0x7777);

    // Bits above the character's width are ignored: 0x17A is cut to 0x7A, 'z', and 0x10061 to
    // 0x0061, 'a'. Characters outside ASCII come back unchanged, such as 0xE9 and 0x0100, although
    // Unicode has case partners for both.
    const struct {
        const char *name;
        uint32_t in, out;
    } k_chars[] = {
        {"RtlUpperChar", 'a', 'A'},        {"RtlUpperChar", 0x17A, 'Z'},      {"RtlUpperChar", 0xE9, 0xE9},
        {"RtlLowerChar", 'Q', 'q'},        {"RtlLowerChar", '5', '5'},        {"RtlUpcaseUnicodeChar", 'm', 'M'},
        {"RtlUpcaseUnicodeChar", 0x10061, 'A'}, {"RtlDowncaseUnicodeChar", 'M', 'm'},
        {"RtlDowncaseUnicodeChar", 0x0100, 0x0100},
    };
    for (const auto &k : k_chars)
        EXPECT_EQ(xcall(k.name, {k.in}), k.out) << k.name << " " << k.in;
}

TEST(RtlStrings, ConversionsMatchIconv)
{
    RTL_BOOT();
    const std::string bytes = cp1252_bytes();
    const std::string expect16 = iconv_file(bytes, "CP1252", "UTF-16LE");
    // Each of these bytes is one UTF-16 unit, so the output must be twice as long. Stopping here
    // keeps a failed iconv run from being used as the expected text.
    ASSERT_EQ(expect16.size(), 2 * bytes.size());

    // 8-bit to UTF-16: the counted-string export, given and allocated buffers.
    const uint32_t src = ansi(bytes);
    // This is the smallest room that works: 250 characters take 500 bytes, plus 2 for the
    // terminator checked below.
    const uint32_t given = wide(u"", 2 * (uint32_t)bytes.size() + 2);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {given, src, 0}), ST_OK);
    EXPECT_EQ(get_bytes(get_counted(given).buffer, get_counted(given).length), expect16);
    EXPECT_EQ(rd16(get_counted(given).buffer + get_counted(given).length), 0);
    const uint32_t made = scratch(8);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {made, src, 1}), ST_OK);
    EXPECT_EQ(get_bytes(get_counted(made).buffer, get_counted(made).length), expect16);
    EXPECT_EQ(get_counted(made).maximum, expect16.size() + 2);
    xcall("RtlFreeUnicodeString", {made});

    // The N form and the size.
    const uint32_t out = scratch(1024), count = scratch(4), in = scratch(1024);
    put_bytes(in, bytes.data(), bytes.size());
    EXPECT_EQ(xcall("RtlMultiByteToUnicodeN", {out, 1024, count, in, (uint32_t)bytes.size()}), ST_OK);
    EXPECT_EQ(sg_rd32(count), expect16.size());
    EXPECT_EQ(get_bytes(out, expect16.size()), expect16);
    // Unlike the counted-string form, the N form cuts the output to the room it has and still
    // reports success. Ten bytes take five characters.
    EXPECT_EQ(xcall("RtlMultiByteToUnicodeN", {out, 10, count, in, (uint32_t)bytes.size()}), ST_OK);
    EXPECT_EQ(sg_rd32(count), 10u);  // at most MaxBytes / 2 characters
    // The size is that of the characters alone, 7 * 2 = 14, with no terminator counted.
    EXPECT_EQ(xcall("RtlMultiByteToUnicodeSize", {count, in, 7}), ST_OK);
    EXPECT_EQ(sg_rd32(count), 14u);

    // UTF-16 to 8-bit: iconv's reverse of a mixed text.
    const std::string utf8 = "Grüße – “quoted” €5 Œuvre ™ ÿ";
    // The text mixes letters below 0x100 with characters such as the euro sign, which is U+20AC in
    // UTF-16 but byte 0x80 in the code page. Merely dropping the high byte would therefore not
    // pass.
    const std::string text16 = iconv_file(utf8, "UTF-8", "UTF-16LE");
    const std::string expect8 = iconv_file(text16, "UTF-16LE", "CP1252");
    std::u16string t16(text16.size() / 2, 0);
    memcpy(t16.data(), text16.data(), text16.size());
    const uint32_t w = wide(t16);
    // Every character of this text is a single byte in code page 1252, so the character count plus
    // a terminator is enough room.
    const uint32_t a = ansi("", (uint32_t)t16.size() + 1);
    EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {a, w, 0}), ST_OK);
    EXPECT_EQ(ansi_text(a), expect8);
    EXPECT_EQ(sg_rd8(get_counted(a).buffer + get_counted(a).length), 0);
    const uint32_t am = scratch(8);
    EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {am, w, 1}), ST_OK);
    EXPECT_EQ(ansi_text(am), expect8);
    xcall("RtlFreeAnsiString", {am});
    EXPECT_EQ(get_counted(am).buffer, 0u);

    // The N forms take the bare buffer address and a length in bytes, not the counted string.
    const uint32_t win = get_counted(w).buffer;
    EXPECT_EQ(xcall("RtlUnicodeToMultiByteN", {out, 1024, count, win, (uint32_t)text16.size()}), ST_OK);
    EXPECT_EQ(sg_rd32(count), expect8.size());
    EXPECT_EQ(get_bytes(out, expect8.size()), expect8);
    // The expected text keeps ü, ß and ÿ in lower case, since the export maps only a to z before
    // converting.
    const std::string upper8 = iconv_file(iconv_file("GRüßE – “QUOTED” €5 ŒUVRE ™ ÿ", "UTF-8", "UTF-16LE"),
                                          "UTF-16LE", "CP1252");
    EXPECT_EQ(xcall("RtlUpcaseUnicodeToMultiByteN", {out, 1024, count, win, (uint32_t)text16.size()}), ST_OK);
    EXPECT_EQ(get_bytes(out, sg_rd32(count)), upper8);  // ASCII letters only
    EXPECT_EQ(xcall("RtlUnicodeToMultiByteSize", {count, win, (uint32_t)text16.size()}), ST_OK);
    EXPECT_EQ(sg_rd32(count), t16.size());

    // Round trip of the whole code page, the five undefined bytes included.
    std::string all;
    for (int c = 1; c < 256; c++)
        all += (char)c;
    const uint32_t u = wide(u"", 600);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {u, ansi(all), 0}), ST_OK);
    // The text starts at byte 1, so byte 0x81 is character number 0x80. An undefined byte becomes
    // the character of the same value, which is what lets the way back restore it.
    EXPECT_EQ(rd16(get_counted(u).buffer + 2 * (0x81 - 1)), 0x81);
    const uint32_t back = ansi("", 300);
    EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {back, u, 0}), ST_OK);
    EXPECT_EQ(ansi_text(back), all);

    // A character the code page lacks becomes "?".
    EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {back, wide(u"a\u4E2Db"), 0}), ST_OK);
    EXPECT_EQ(ansi_text(back), "a?b");
}

TEST(RtlStrings, ConversionStatuses)
{
    RTL_BOOT();
    const uint32_t dest = wide(u"", 64), count = scratch(4), out = scratch(64);
    // Nothing produced: the empty input included.
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {dest, ansi(""), 0}), ST_UNSUCCESSFUL);
    EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {ansi("", 8), wide(u""), 0}), ST_UNSUCCESSFUL);
    // A value that cannot be the result, so the 0 read afterwards shows that the count is written
    // even when the call reports failure.
    sg_wr32(count, 99);
    EXPECT_EQ(xcall("RtlMultiByteToUnicodeN", {out, 64, count, out, 0}), ST_UNSUCCESSFUL);
    EXPECT_EQ(sg_rd32(count), 0u);
    // There are eight bytes of input but no room for output, which counts as nothing produced,
    // just like empty input.
    EXPECT_EQ(xcall("RtlUnicodeToMultiByteN", {out, 0, count, out, 8}), ST_UNSUCCESSFUL);
    // Missing pieces and too little room.
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {0, ansi("x"), 0}), ST_INVALID);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {dest, 0, 0}), ST_INVALID);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {wide(u"", 6), ansi("abc"), 0}), ST_RESOURCES);
    // Three characters and a terminator need 4 bytes, one more than there is. The conversions
    // insist on room for the terminator, whereas the case mapping accepts a buffer of exactly
    // Length bytes.
    EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {ansi("", 3), wide(u"abc"), 0}), ST_RESOURCES);
    const uint32_t nobuf = scratch(8);
    // The header claims 64 bytes of room, enough for "abc", so only the null buffer can be the
    // reason for the refusal.
    put_counted(nobuf, 0, 64, 0);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {nobuf, ansi("abc"), 0}), ST_INVALID);
    EXPECT_EQ(xcall("RtlMultiByteToUnicodeN", {0, 8, count, out, 4}), ST_INVALID);
    EXPECT_EQ(xcall("RtlUnicodeToMultiByteN", {0, 8, count, out, 4}), ST_INVALID);

    // A conversion needing more than 65,535 bytes: 32,767 characters take
    // 65,536 bytes with the terminator, which no 16-bit field holds.
    const uint32_t long8 = ansi(std::string(32767, 'q'));
    const uint32_t made = scratch(8);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {made, long8, 1}), ST_INVALID);
    // The refused call leaves no buffer behind in the header, so there is nothing to free.
    EXPECT_EQ(get_counted(made).buffer, 0u);
    // Even the largest MaximumLength a header can state is one byte short of the 65,536 needed.
    const uint32_t full = wide(u"", 65535);
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {full, long8, 0}), ST_INVALID);
    // One character fewer is the longest text that fits: 32,766 * 2 = 65,532 bytes, and 65,534
    // with the terminator.
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {made, ansi(std::string(32766, 'q')), 1}), ST_OK);
    EXPECT_EQ(get_counted(made).length, 65532);
    EXPECT_EQ(get_counted(made).maximum, 65534);
    // The same for a case mapping into a new buffer of Length + 2 bytes.
    const uint32_t w = scratch(8), wb = scratch(65536);
    // The buffer really covers the stated Length, so the refusal comes from the new size, 65,534 +
    // 2 = 65,536, and not from a bad pointer.
    put_counted(w, 65534, 65534, wb);
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {made, w, 1}), ST_INVALID);
}

// Guest pointers and lengths that reach outside guest memory are refused
// with a bad-parameter status (or no effect), never followed.
TEST(RtlStrings, GuestBuffersAreChecked)
{
    RTL_BOOT();
    // These stay valid throughout, so that in most calls below a single bad argument must account
    // for the result.
    const uint32_t good = ansi("abc"), count = scratch(4), out = scratch(64);
    const uint32_t wild = scratch(8);
    // The header itself lies in guest memory and only its Buffer points outside, so checking the
    // header's address alone is not enough.
    put_counted(wild, 64, 64, BAD_HIGH);
    for (uint32_t bad : {BAD_LOW, BAD_HIGH}) {
        EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {bad, good, 1}), ST_INVALID);
        EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {wide(u"", 64), bad, 0}), ST_INVALID);
        EXPECT_EQ(xcall("RtlUnicodeStringToAnsiString", {ansi("", 64), bad, 0}), ST_INVALID);
        EXPECT_EQ(xcall("RtlAppendStringToString", {bad, good}), ST_INVALID);
        EXPECT_EQ(xcall("RtlMultiByteToUnicodeN", {bad, 64, count, out, 4}), ST_INVALID);
        EXPECT_EQ(xcall("RtlMultiByteToUnicodeN", {out, 64, count, bad, 4}), ST_INVALID);
        EXPECT_EQ(xcall("RtlUnicodeToMultiByteN", {out, 64, count, bad, 8}), ST_INVALID);
        EXPECT_EQ(xcall("RtlMultiByteToUnicodeSize", {bad, out, 4}), ST_INVALID);
        EXPECT_EQ(xcall("RtlEqualString", {good, bad, 0}), 0u);
        EXPECT_EQ(xcall("RtlCompareMemory", {out, bad, 4}), 0u);
        EXPECT_EQ(xcall("RtlCompareMemoryUlong", {bad, 8, 0}), 0u);
        EXPECT_EQ(xcall("RtlCreateUnicodeString", {scratch(8), bad}), 0u);
        // The results of these calls are not looked at. The test is that each one returns instead
        // of touching the bad address.
        xcall("RtlInitAnsiString", {bad, out});
        xcall("RtlInitUnicodeString", {bad, out});
        xcall("RtlFreeAnsiString", {bad});
        xcall("RtlCopyString", {bad, good});
        xcall("RtlUpperString", {good, bad});
        xcall("RtlZeroMemory", {bad, 64});
        xcall("RtlFillMemory", {bad, 64, 1});
        xcall("RtlFillMemoryUlong", {bad, 64, 1});
        xcall("RtlMoveMemory", {out, bad, 64});
        xcall("RtlMoveMemory", {bad, out, 64});
        xcall("RtlGetCallersAddress", {bad, bad});
    }
    // Buffers named by a string, and lengths that run past guest memory.
    EXPECT_EQ(xcall("RtlEqualString", {wild, wild, 0}), 0u);
    // The destination could hold all 64 characters and a terminator, 130 bytes, so room cannot be
    // what fails here.
    EXPECT_EQ(xcall("RtlAnsiStringToUnicodeString", {wide(u"", 200), wild, 0}), ST_INVALID);
    EXPECT_EQ(xcall("RtlUpcaseUnicodeString", {wild, wide(u"abc"), 0}), ST_INVALID);
    // Adding this length to the address wraps round 32 bits and ends 16 bytes below out, so a
    // range check on the wrapped end alone would accept it.
    EXPECT_EQ(xcall("RtlCompareMemory", {out, out, 0xFFFFFFF0u}), 0u);
    const uint32_t d = scratch(8);
    xcall("RtlInitAnsiString", {d, BAD_HIGH});
    EXPECT_EQ(get_counted(d).buffer, 0u);
    // A text that runs into an unusable page before its end.
    const uint32_t end = (uint32_t)g_xbox_map_size;
    // Runs only when the map has a size and ends below 0x80000000; otherwise the case is skipped.
    if (end && end < 0x80000000u) {
        // The last 16 bytes of the map may be in use, so they are saved here and put back right
        // after the call.
        const std::string saved = get_bytes(end - 16, 16);
        memset(g_xbox_mem_offset + end - 16, 'x', 16);
        xcall("RtlInitAnsiString", {d, end - 16});
        put_bytes(end - 16, saved.data(), 16);
        // The text is treated as unreadable and the header cleared; it is not cut to the 16 bytes
        // that could be read.
        EXPECT_EQ(get_counted(d).length, 0);
        EXPECT_EQ(get_counted(d).buffer, 0u);
    }
}
