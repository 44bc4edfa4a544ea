// The voice processor driven as the title drives it: front-end methods are
// guest stores into the trapped method window, voice descriptors and sample
// data live in a contiguous block programmed into the device by physical
// address. Covers the list methods, VOICE_ON/OFF/RELEASE, the idle-voice
// trap, PCM rendering at pitch 0 in every sample format, loop and stop with
// the notifier and its interrupt bits, stream lists A to B, the envelopes,
// the gains, and the pitch measured by sox.
#include "apu_voice_world.h"

#include <cmath>
#include <cstdio>
#include <fstream>

using namespace vpw;

namespace {

enum : uint32_t {
    FMT_S16 = 0x50000000u,     // signed 16-bit in two-byte containers
    FMT_STEREO = (1u << 27) | (1u << 16),
    FMT_LOOP = 1u << 25,
    FMT_STREAM = 1u << 24,
    FMT_PERSIST = 1u << 23,
};

class ApuVoice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { reset(); }
};

uint8_t notifier(uint32_t v, uint32_t list, int byte) { return host(NOTIFY + 16 * (4 * v + 2 + list))[byte]; }
void clear_notifier(uint32_t v, uint32_t list) { memset(host(NOTIFY + 16 * (4 * v + 2 + list)), 0, 16); }

TEST_F(ApuVoice, ListMethodsLinkVoices)
{
    // VOICE_ON onto the empty 3D list: the head, ending the list.
    voice_on(9, 2);
    EXPECT_EQ(9u, *reg32(0x2060));
    EXPECT_EQ(0xFFFFu, dget(9, 124) & 0xFFFF);
    EXPECT_NE(0u, dget(9, 84) & (1u << 21));
    // A second voice pushed at the head links to the first.
    voice_on(12, 2);
    EXPECT_EQ(12u, *reg32(0x2060));
    EXPECT_EQ(9u, dget(12, 124) & 0xFFFF);
    // Insertion word 0x0005: after voice 5, keeping the chain behind it.
    dset(5, 124, 7);
    dset(7, 124, 0xFFFF);
    method(0x120, 0x0005);
    method(0x124, 20);
    EXPECT_EQ(20u, dget(5, 124) & 0xFFFF);
    EXPECT_EQ(7u, dget(20, 124) & 0xFFFF);
    // VOICE_ON clears the position (keeping the level) and sets the envelope states and counters.
    dset(30, 88, 0xAB001234u);
    dset(30, 8, 3u << 12);          // volume delay 3
    dset(30, 20, 5u << 12);         // second envelope hold 5
    voice_on(30, 1, 0x13000000u);   // volume state 1, second state 3
    EXPECT_EQ(0xAB000000u, dget(30, 88));
    EXPECT_EQ(0x13000000u, dget(30, 84) & 0xFF000000u);
    EXPECT_EQ(48u | (80u << 16), dget(30, 52));
}

TEST_F(ApuVoice, DescriptorMethodsEditTheCurrentVoice)
{
    method(0x2F8, 40);
    EXPECT_EQ(40u, *reg32(APU_VP_CURRENT_VOICE));
    struct {
        uint32_t m, p, word, mask, want;
    } const cases[] = {
        {0x300, 0x11223344u, 0, 0xFFFFFFFFu, 0x11223344u},
        {0x318, 0x00030123u, 24, 0xFFFFFFFFu, 0x00030123u},
        {0x31C, 0xABCD0042u, 28, 0xFFFFu, 0x0042u},
        {0x36C, 0x00000ABCu, 108, 0xFFFFFFFFu, 0xABCu},
        {0x374, 0x8000F000u, 116, 0xFFFFFFFFu, 0x8000F000u},
        {0x3A0, 0xFF123456u, 32, 0xFFFFFFFFu, 0x00123456u},
        {0x3D8, 0xFF000010u, 88, 0x00FFFFFFu, 0x000010u},
    };
    for (const auto &c : cases) {
        method(c.m, c.p);
        EXPECT_EQ(c.want, dget(40, c.word) & c.mask) << std::hex << c.m;
        EXPECT_EQ(c.m, *reg32(APU_FEDECMETH));
        EXPECT_EQ(c.p, *reg32(APU_FEDECPARAM));
    }
    // Pitch: bits 16-31 of the link word, the link stays.
    dset(40, 124, 0x00000005u);
    method(0x37C, 0x1000FFFFu);
    EXPECT_EQ(0x10000005u, dget(40, 124));
    // An unlisted method changes nothing but the two decode registers.
    std::vector<uint8_t> before(host(0), host(0) + 0x10000);
    method(0x370, 0x55555555u);
    EXPECT_EQ(0x370u, *reg32(APU_FEDECMETH));
    EXPECT_EQ(0x55555555u, *reg32(APU_FEDECPARAM));
    EXPECT_EQ(0, memcmp(before.data(), host(0), before.size()));
    // Pause: bit 18 of word 84 of the voice in the parameter.
    method(0x140, (1u << 18) | 41);
    EXPECT_NE(0u, dget(41, 84) & (1u << 18));
    method(0x140, 41);
    EXPECT_EQ(0u, dget(41, 84) & (1u << 18));
    // Segment table stores from the index base; page-table entries A and B.
    method(0x190, 2);
    method(0x604, 0xCAFE0001u);
    uint32_t w;
    memcpy(&w, host(SEGS + 16 + 4), 4);
    EXPECT_EQ(0xCAFE0001u, w);
    method(0x804, 3);
    method(0x808, 0x12345FFFu);
    method(0x1800, 4);
    method(0x1808, 0x00ABCDEFu);
    memcpy(&w, host(PAGES + 24), 4);
    EXPECT_EQ(0x12345000u, w);
    memcpy(&w, host(PAGES + 32), 4);
    EXPECT_EQ(0x00ABC000u, w);
    // VOICE_RELEASE: both envelopes to release with their counters.
    dset(42, 108, 3);
    dset(42, 24, 2);
    method(0x12C, 42);
    EXPECT_EQ(0x66000000u, dget(42, 84) & 0xFF000000u);
    EXPECT_EQ(48u | (32u << 16), dget(42, 52));
}

TEST_F(ApuVoice, IdleVoiceTrapNeedsTheForceBit)
{
    dset(70, 124, 0xFFFF);
    *reg32(0x2054) = 70;  // an inactive voice on the 2D list
    const uint32_t traps = mcpx_apu_vp_traps();
    render(1);
    EXPECT_EQ(0u, *reg32(APU_FECTL));
    EXPECT_EQ(0u, *reg32(APU_ISTS));
    EXPECT_EQ(0x8000u, *reg32(APU_FEDECMETH));
    EXPECT_EQ(70u, *reg32(APU_FEDECPARAM));
    *reg32(APU_FETFORCE1) = 0x8000;
    *reg32(APU_IEN) = 0x11;
    render(1);
    EXPECT_EQ(0xFE0u, *reg32(APU_FECTL));
    EXPECT_EQ(0x10u, *reg32(APU_ISTS) & 0x10);
    EXPECT_EQ(traps + 1, mcpx_apu_vp_traps());
    // Already trapped: no second trap.
    render(1);
    EXPECT_EQ(traps + 1, mcpx_apu_vp_traps());
}

// Writes n samples of a format from values in -1..1.
void write_samples(uint32_t off, uint32_t fmt, const std::vector<double> &x)
{
    const uint32_t size = (fmt >> 28) & 3, cont = fmt >> 30;
    const uint32_t bytes = cont == 0 ? 1 : cont == 1 ? 2 : 4;
    for (size_t i = 0; i < x.size(); ++i) {
        uint8_t *p = host(off + bytes * (uint32_t)i);
        if (size == 0) {
            p[0] = (uint8_t)(int)lround(x[i] * 127 + 128);
        } else if (size == 1) {
            const int16_t v = (int16_t)lround(x[i] * 32767);
            memcpy(p, &v, 2);
        } else if (size == 2) {
            const int32_t v = (int32_t)lround(x[i] * 8388607) & 0xFFFFFF;
            memcpy(p, &v, 4);
        } else {
            const int32_t v = (int32_t)lround(x[i] * 2147483000.0);
            memcpy(p, &v, 4);
        }
    }
}

double decoded(uint32_t off, uint32_t fmt, size_t i)
{
    const uint32_t size = (fmt >> 28) & 3, cont = fmt >> 30;
    const uint32_t bytes = cont == 0 ? 1 : cont == 1 ? 2 : 4;
    const uint8_t *p = host(off + bytes * (uint32_t)i);
    int32_t v = 0;
    memcpy(&v, p, bytes);
    if (size == 0)
        return ((v & 0xFF) - 128) / 128.0;
    if (size == 1)
        return (int16_t)v / 32768.0;
    if (size == 2)
        return (int32_t)((uint32_t)v << 8) / 2147483648.0;
    return v / 2147483648.0;
}

TEST_F(ApuVoice, PcmAtPitchZeroPassesUnchangedInEveryFormat)
{
    struct {
        uint32_t fmt;
        const char *name;
    } const cases[] = {
        {0x00000000u, "u8"}, {0x50000000u, "s16"}, {0xE0000000u, "s24"}, {0xF0000000u, "s32"},
        {0x50000000u | FMT_STEREO, "s16 stereo"},
    };
    for (const auto &c : cases) {
        const bool stereo = c.fmt & (1u << 27);
        const int frames = 300;
        std::vector<double> x(stereo ? 2 * frames : frames);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.9 * sin(0.05 * (double)i) * (i & 1 && stereo ? -0.5 : 1.0);
        for (uint32_t v : {3u, 100u}) {  // one voice with the first-four bins, one without
            reset();
            write_samples(DATA, c.fmt, x);
            buffer_voice(v, c.fmt, 0, frames - 1);
            voice_on(v);
            const auto out = render(8);
            int bad = 0;
            for (int i = 0; i < 256; ++i) {
                const double l = decoded(DATA, c.fmt, stereo ? 2 * i : i);
                const double r = stereo ? decoded(DATA, c.fmt, 2 * i + 1) : l;
                if ((float)l != at(out, i / 32, 0, i % 32) || (float)r != at(out, i / 32, 1, i % 32))
                    ++bad;
            }
            EXPECT_EQ(0, bad) << c.name << " voice " << v;
            // The other outputs were silent.
            for (int b = 2; b < 32; ++b)
                for (int i = 0; i < 32; ++i)
                    ASSERT_EQ(0.0f, at(out, 7, b, i)) << c.name << " bin " << b;
        }
    }
}

TEST_F(ApuVoice, LoopWrapsWithoutAGapAndAnUnloopedEndStopsWithItsNotifier)
{
    for (int i = 0; i < 100; ++i)
        put16(DATA + 2 * i, (int16_t)(100 * (i + 1)));
    buffer_voice(100, FMT_S16 | FMT_LOOP, 0, 99, 20);
    voice_on(100);
    auto out = render(8);
    std::vector<int> want;
    for (int i = 0; i < 100; ++i)
        want.push_back(i);
    while (want.size() < 256)
        for (int i = 20; i < 100; ++i)
            want.push_back(i);
    int bad = 0;
    for (int i = 0; i < 256; ++i)
        if (at(out, i / 32, 0, i % 32) != 100.0f * (want[i] + 1) / 32768.0f)
            ++bad;
    EXPECT_EQ(0, bad);
    EXPECT_NE(0u, dget(100, 84) & (1u << 21));
    EXPECT_EQ(0, notifier(100, 0, 14));

    // Without the loop bit: the voice stops at its end, signals notifier 0 and raises bits 5 and 6.
    reset();
    for (int i = 0; i < 100; ++i)
        put16(DATA + 2 * i, (int16_t)(100 * (i + 1)));
    buffer_voice(100, FMT_S16, 0, 40);
    voice_on(100);
    *reg32(APU_IEN) = 0x61;
    out = render(1);
    EXPECT_EQ(100.0f * 32 / 32768.0f, at(out, 0, 0, 31));
    EXPECT_NE(0u, dget(100, 84) & (1u << 21));
    out = render(1);
    EXPECT_EQ(0u, dget(100, 84) & (1u << 21));
    EXPECT_EQ(40u, dget(100, 88) & 0xFFFFFF);
    EXPECT_EQ(1, notifier(100, 0, 14));
    EXPECT_EQ(1, notifier(100, 0, 15));
    EXPECT_EQ(0, notifier(100, 1, 14));
    EXPECT_EQ(0x60u, *reg32(APU_ISTS) & 0x60);
    mcpx_apu_irq_update(s_apu);
    EXPECT_EQ(1, mcpx_apu_irq_level());
    *reg32(APU_ISTS) = 0xFFFFFFFFu;
    // A voice that stops during its fetch contributes nothing to that frame; later frames are silent.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(0.0f, at(out, 0, 0, i));
    out = render(2);
    for (float f : out)
        ASSERT_EQ(0.0f, f);
    // VOICE_OFF from the title: the same notifier.
    clear_notifier(100, 0);
    voice_on(100);
    method(0x128, 100);
    EXPECT_EQ(0u, dget(100, 84) & (1u << 21));
    EXPECT_EQ(1, notifier(100, 0, 14));
}

void segment(int index, uint32_t data_off, uint32_t count)
{
    const uint32_t e[2] = {phys(data_off), count | (1u << 16)};
    memcpy(host(SEGS + 8 * index), e, 8);
}

TEST_F(ApuVoice, StreamPlaysListAThenListBAndSignalsEach)
{
    for (int i = 0; i < 40; ++i)
        put16(DATA + 2 * i, (int16_t)(10 * (i + 1)));
    for (int i = 0; i < 60; ++i)
        put16(DATA + 0x1000 + 2 * i, (int16_t)(-10 * (i + 1)));
    segment(0, DATA, 40);
    segment(1, DATA + 0x1000, 60);
    buffer_voice(120, FMT_S16 | FMT_STREAM, 0, 0);
    method(0x320, (0u << 8) | 1);
    method(0x35C, (1u << 8) | 1);
    voice_on(120);
    auto out = render(2);
    int bad = 0;
    for (int i = 0; i < 64; ++i) {
        const float want = i < 40 ? 10.0f * (i + 1) / 32768.0f : -10.0f * (i - 40 + 1) / 32768.0f;
        if (at(out, i / 32, 0, i % 32) != want)
            ++bad;
    }
    EXPECT_EQ(0, bad);
    EXPECT_EQ(1, notifier(120, 0, 14));  // list A done
    EXPECT_EQ(0, notifier(120, 1, 14));
    out = render(2);  // B ends at output 100, A follows again
    EXPECT_EQ(-600.0f / 32768.0f, at(out, 1, 0, 3));
    EXPECT_EQ(10.0f / 32768.0f, at(out, 1, 0, 4));
    EXPECT_EQ(1, notifier(120, 1, 14));  // list B done
    EXPECT_NE(0u, dget(120, 84) & (1u << 21));
}

TEST_F(ApuVoice, PersistentStreamWithEmptyListsWaitsAndSignalsEveryFrame)
{
    buffer_voice(121, FMT_S16 | FMT_STREAM | FMT_PERSIST, 0, 0);
    voice_on(121);
    for (int f = 0; f < 3; ++f) {
        clear_notifier(121, 0);
        const auto out = render(1);
        for (float x : out)
            ASSERT_EQ(0.0f, x);
        EXPECT_EQ(1, notifier(121, 0, 14)) << f;
        EXPECT_NE(0u, dget(121, 84) & (1u << 21)) << f;
    }
    // Without persist the stream stops when its list is empty.
    reset();
    buffer_voice(122, FMT_S16 | FMT_STREAM, 0, 0);
    voice_on(122);
    render(1);
    EXPECT_EQ(0u, dget(122, 84) & (1u << 21));
    EXPECT_EQ(1, notifier(122, 0, 14));
}

TEST_F(ApuVoice, AttenuationAndRampedGains)
{
    for (int i = 0; i < 300; ++i)
        put16(DATA + 2 * i, 16384);
    buffer_voice(100, FMT_S16, 0, 299);
    method(0x360, (1280u << 4) | (4095u << 20) | 0x000F000Fu);  // output 0 -20 dB, output 1 silent
    voice_on(100);
    auto out = render(1);
    for (int i = 0; i < 32; ++i) {
        EXPECT_NEAR(0.05f, at(out, 0, 0, i), 1e-6);
        EXPECT_EQ(0.0f, at(out, 0, 1, i));
    }
    // A new gain ramps over the frame from the last one.
    method(0x360, 0x000F000Fu);  // output 0 at 0 dB
    out = render(1);
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(0.5f * (0.1f + 0.9f * (i + 1) / 32.0f), at(out, 0, 0, i), 1e-6) << i;
    // Bin shift: output 0 of a voice above 63 takes its bin's shift.
    method(0x200, 2);
    out = render(1);
    EXPECT_NEAR(0.5f / 4, at(out, 0, 0, 31), 1e-6);
}

TEST_F(ApuVoice, EnvelopesStepThroughTheirStates)
{
    const uint32_t v = 90;
    dset(v, 8, (1u << 12) | 1);                 // delay 1, attack 1
    dset(v, 12, (128u << 24) | (0u << 12) | 1); // sustain 128, hold 0, decay 1
    dset(v, 108, 1);                            // release 1
    voice_on(v, 1, 0x10000000u);
    auto step = [&] { return voice_step_envelope(s_apu, v, 8, 12, 108, 88, 0xFFFF, 0xF0000000u); };
    auto state = [&] { return dget(v, 84) >> 28; };
    int silent = 0;
    while (state() == 1 && silent < 100)
        silent += step() == 0.0f;
    EXPECT_EQ(17, silent);  // 16 counted down, then the switch to attack
    // Steps while the envelope stays in a state, each value at least (rising) or at most the one before.
    auto run = [&](uint32_t in, bool rising, float &last) {
        int n = 0;
        while (state() == in && n < 100) {
            const float e = step();
            EXPECT_TRUE(rising ? e >= last : e <= last) << in << " " << n;
            last = e;
            ++n;
        }
        return n;
    };
    float last = -1;
    EXPECT_EQ(17, run(2, true, last));
    EXPECT_EQ(1.0f, last);
    EXPECT_EQ(1.0f, step());  // hold with counter 0: on to decay
    EXPECT_EQ(4u, state());
    last = 1;
    EXPECT_LT(run(4, false, last), 5);
    EXPECT_EQ(5u, state());
    EXPECT_EQ(128.0f / 255, step());
    EXPECT_EQ(128u, dget(v, 88) >> 24);
    method(0x12C, v);
    EXPECT_EQ(6u, state());
    EXPECT_NEAR(128.0f / 255, step(), 1e-6);
    last = 1;
    EXPECT_EQ(16, run(6, false, last));
    EXPECT_EQ(0.0f, last);
    // The finished volume envelope stops the voice.
    EXPECT_NE(0u, dget(v, 84) & (1u << 21));
    EXPECT_EQ(0.0f, step());
    EXPECT_EQ(0u, dget(v, 84) & (1u << 21));
    EXPECT_EQ(1, notifier(v, 0, 14));
}

// Frequency of a mono 16-bit 48 kHz raw file as sox measures it.
double sox_frequency(const std::vector<int16_t> &pcm)
{
    const std::string path = ::testing::TempDir() + "apu_voice_pitch_" + std::to_string(getpid()) + ".raw";
    std::ofstream(path, std::ios::binary).write((const char *)pcm.data(), (std::streamsize)(pcm.size() * 2));
    const std::string cmd = "sox -t raw -r 48000 -e signed -b 16 -c 1 " + path + " -n stat 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char line[256];
    double f = -1;
    while (fgets(line, sizeof line, p))
        if (!strncmp(line, "Rough   frequency:", 18))
            f = atof(line + 18);
    pclose(p);
    remove(path.c_str());
    return f;
}

TEST_F(ApuVoice, PitchMinus4096HalvesTheFrequencyAsSoxMeasuresIt)
{
    // A 1 kHz sine of 48 samples a period, 100 periods looping.
    auto sine = [] {
        for (int i = 0; i < 4800; ++i)
            put16(DATA + 2 * i, (int16_t)lround(16000 * sin(2 * M_PI * i / 48.0)));
    };
    struct {
        uint32_t pitch;
        double want;
    } const cases[] = {{0x0000, 1000}, {0xF000, 500}, {0x1000, 2000}};
    for (const auto &c : cases) {
        reset();
        sine();
        buffer_voice(100, FMT_S16 | FMT_LOOP, 0, 4799, 0);
        method(0x37C, c.pitch << 16);
        voice_on(100);
        std::vector<int16_t> pcm;
        for (int f = 0; f < 750; ++f) {
            const auto out = render(1);
            for (int i = 0; i < 32; ++i)
                pcm.push_back((int16_t)lround(at(out, 0, 0, i) * 32767));
        }
        const double got = sox_frequency(pcm);
        ASSERT_GT(got, 0) << "sox stat gave no frequency";
        EXPECT_NEAR(c.want, got, c.want * 0.02) << std::hex << c.pitch;
    }
    // Pitch -4096: 32 outputs consume 16 inputs a frame.
    reset();
    sine();
    buffer_voice(100, FMT_S16 | FMT_LOOP, 0, 4799, 0);
    method(0x37C, 0xF0000000u);
    voice_on(100);
    render(1);
    const uint32_t p1 = dget(100, 88) & 0xFFFFFF;
    render(1);
    EXPECT_EQ(16u, (dget(100, 88) & 0xFFFFFF) - p1);
}

} // namespace
