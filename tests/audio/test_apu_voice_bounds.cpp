// Indices that come from the title and have no host-side record: voice
// numbers of 256 or more (parameters, links, list heads, the current voice
// register) and HRTF entries of 128 or more. The methods only edit guest
// memory for them, a list walk ends at such a link, and nothing outside the
// host arrays is touched (this program is also built with AddressSanitizer:
// audio_test_apu_voice_bounds_asan).
#include "apu_voice_world.h"

#include "audio/apu_dsp.h"

using namespace vpw;

namespace {

class ApuVoiceBounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { reset(); }
};

TEST_F(ApuVoiceBounds, VoiceNumbersWithoutARecord)
{
    // VOICE_ON of voice 300 onto the 2D list: guest memory only.
    for (int i = 0; i < 64; ++i)
        put16(DATA + 2 * i, 1000);
    buffer_voice(300, 0x50000000u | (1u << 25), 0, 63);
    voice_on(300);
    EXPECT_EQ(300u, *reg32(0x2054));
    EXPECT_NE(0u, dget(300, 84) & (1u << 21));
    // The walk ends there: nothing rendered, no trap, the list's registers stay inside.
    *reg32(APU_FETFORCE1) = 0x8000;
    auto out = render(2);
    for (float x : out)
        ASSERT_EQ(0.0f, x);
    EXPECT_EQ(0u, *reg32(APU_FECTL));
    // A rendered voice whose link points past the records ends the list after it.
    for (int i = 0; i < 64; ++i)
        put16(DATA + 2 * i, 1000);
    buffer_voice(70, 0x50000000u | (1u << 25), 0, 63);
    voice_on(70);
    dset(70, 124, (dget(70, 124) & 0xFFFF0000u) | 0x1234);
    out = render(1);
    EXPECT_EQ(1000.0f / 32768.0f, at(out, 0, 0, 5));
    EXPECT_EQ(0x1234u, *reg32(0x205C));
    // Every per-voice method with voices past the records, and the largest numbers.
    for (uint32_t v : {256u, 300u, 0xFFFEu, 0xFFFFu}) {
        method(0x2F8, v);
        method(0x2FC, 1);
        method(0x320, 0x101);
        method(0x35C, 0x201);
        method(0x31C, 3);
        method(0x37C, 0x10000000u);
        method(0x120, 0x0000FFFFu);  // insert after voice 0xFFFF
        method(0x124, v);
        method(0x12C, v);
        method(0x140, v | (1u << 18));
        method(0x128, v);
        EXPECT_EQ(-1, voice_get_samples(s_apu, v, nullptr, 4)) << v;
    }
    // The current voice register itself past 16 bits.
    method(0x2F8, 0x12345678u);
    method(0x2FC, 1);
    method(0x320, 0x101);
    method(0x300, 5);
    render(1);
}

TEST_F(ApuVoiceBounds, HrtfEntriesWithoutARecord)
{
    for (uint32_t e : {128u, 200u, 0xFFFEu}) {
        method(0x160, e);
        for (uint32_t m = 0x400; m <= 0x43C; m += 4)
            method(m, 0x7F7F7F7Fu);
        method(0x2F8, 10);
        method(0x31C, e);
        EXPECT_EQ(e, dget(10, 28) & 0xFFFF);
    }
    // A loaded voice with an index it could not load renders with what it had.
    for (int i = 0; i < 64; ++i)
        put16(DATA + 2 * i, 1000);
    buffer_voice(10, 0x50000000u | (1u << 25), 0, 63);
    method(0x31C, 200);
    voice_on(10);
    render(4);
    // Bins and shifts: every 5-bit bin field stays inside the 32 bins.
    method(0x2C0, 0xFFFFFFFFu);
    method(0x280, 0xFFFFFFFFu);
    for (uint32_t m = 0x200; m <= 0x27C; m += 4)
        method(m, 0xFFFFFFFFu);
    method(0x300, 0xFFFFFFFFu);
    render(2);
}

TEST_F(ApuVoiceBounds, FormatsAndPositionsAtTheirLimits)
{
    // 32 containers a frame, ADPCM with 32 channels, positions and ends at 24 bits.
    for (uint32_t fmt : {0x501F0000u, 0x981F0000u, 0xF81F0000u, 0x9F1F0000u | (1u << 24)}) {
        reset();
        buffer_voice(80, fmt | (1u << 25), 0xFFF000u, 0xFFFFFFu, 0xFFFFF0u);
        method(0x3D8, 0xFFFFF0u);
        method(0x37C, 0x7FFF0000u);  // the highest pitch: fetches capped at 130
        const uint32_t seg[2] = {0xFFFFFF00u, 0xFFFF | (2u << 16)};
        memcpy(host(SEGS), seg, 8);
        method(0x320, 1);
        voice_on(80);
        render(3);
    }
    // A multipass voice reading the last bin.
    reset();
    buffer_voice(90, (1u << 21) | (31u << 16) | (1u << 26), 0, 0);
    voice_on(90, 3);
    render(1);
    // A stall dump with a list that cycles and one that runs past the records.
    dset(5, 124, 6);
    dset(6, 124, 5);
    *reg32(0x2054) = 5;
    *reg32(0x2060) = 0x4000;
    stderr_capture_begin();
    apu_stall_dump();
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[STALL] APU ISTS ")) << log;
    EXPECT_NE(std::string::npos, log.find("[STALL] APU list 0 voice 6 state ")) << log;
    EXPECT_EQ(std::string::npos, log.find("[STALL] APU list 1")) << log;
}

} // namespace
