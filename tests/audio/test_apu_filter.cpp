// The voice filter stages: the state-variable low-pass (its coefficient
// limits, its first output and its bound), when a voice runs it, and the HRTF:
// an entry filled through the front-end methods and loaded into a voice
// converges on passing the input through, its loading normalises each ear,
// a delay of 2.5 samples mixes the samples 2 and 3 back in equal parts for
// the left ear only, and RECOMP_APU_HRTF=0 turns the stage off.
#include "apu_voice_world.h"

#include <cmath>

#include "audio/apu_filter.h"

using namespace vpw;

namespace {

class ApuFilter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override
    {
        unsetenv("RECOMP_APU_HRTF");
        apu_hrtf_reload();
        reset();
    }
};

TEST_F(ApuFilter, LowPassLimitsAndFirstStep)
{
    struct {
        uint32_t word;
        float first;  // output for a first input of 1.0 from rest: f x f x g
    } const cases[] = {
        {0x00000000u, 0.22294281f},                                // f = 1, q at its floor
        {0x80000000u, sqrtf(0.5f * 1.0f + 0.01f)},                  // resonance 1.0
        {0x00008000u, 0.003906f * 0.003906f * 0.22294281f},         // the lowest cutoff
        {0x0000F000u, 0.25f * 0.22294281f},                         // an octave down
    };
    for (const auto &c : cases) {
        apu_filter_state st = {};
        float frame[32][2] = {};
        for (auto &s : frame)
            s[0] = s[1] = 1.0f;
        apu_filter_channel(&st, 0, c.word, frame);
        EXPECT_NEAR(c.first, frame[0][0], 1e-6) << std::hex << c.word;
        EXPECT_EQ(1.0f, frame[0][1]);  // the other channel untouched
    }
    // A constant 1.0 at f = 1 settles on g, and no output ever leaves -1..1,
    // also with an input far outside it.
    for (float in : {1.0f, 8.0f}) {
        for (uint32_t word : {0x00000000u, 0x7FFF0000u}) {
            apu_filter_state st = {};
            float last = 0, before = 0;
            for (int f = 0; f < 400; ++f) {
                float frame[32][2];
                for (auto &s : frame)
                    s[0] = s[1] = in;
                apu_filter_channel(&st, 1, word, frame);
                for (auto &s : frame)
                    ASSERT_LE(fabsf(s[1]), 1.0f) << in << " " << std::hex << word;
                before = frame[30][1];
                last = frame[31][1];
            }
            const float g = sqrtf((word >> 16) / 32768.0f < 0.079407f ? 0.079407f * 0.5f + 0.01f
                                                                      : (word >> 16) / 32768.0f * 0.5f + 0.01f);
            EXPECT_NEAR(before, last, 1e-5) << in << " " << std::hex << word;
            EXPECT_NEAR(in * g > 1.0f ? 1.0f : in * g, last, 1e-3) << in << " " << std::hex << word;
        }
    }
}

// A voice above 63 whose samples are all 0.5; bin 0 left, bin 1 right.
void flat_voice(uint32_t v, bool stereo, uint32_t fmode, uint32_t filter_word)
{
    for (int i = 0; i < 2048; ++i)
        put16(DATA + 2 * i, 16384);
    buffer_voice(v, 0x50000000u | (1u << 25) | (stereo ? (1u << 27) | (1u << 16) : 0), 0, stereo ? 1023 : 2047, 0);
    method(0x318, fmode << 16);
    method(0x374, filter_word);
    method(0x378, filter_word);
}

TEST_F(ApuFilter, WhichVoicesAreFiltered)
{
    struct {
        uint32_t voice;
        bool stereo;
        uint32_t mode;
        bool filtered;
    } const cases[] = {
        {100, false, 1, true},  {100, false, 3, true},  {100, false, 2, false},
        {100, true, 1, true},   {100, true, 3, false},  {100, true, 0, false},
        {10, false, 1, true},   {10, false, 3, false},  {10, true, 1, true},
    };
    for (const auto &c : cases) {
        reset();
        flat_voice(c.voice, c.stereo, c.mode, 0);
        voice_on(c.voice);
        const auto out = render(1);
        const float want = c.filtered ? 0.5f * 0.22294281f : 0.5f;
        EXPECT_NEAR(want, at(out, 0, 0, 0), 1e-6) << c.voice << " " << c.stereo << " " << c.mode;
        EXPECT_NEAR(want, at(out, 0, 1, 0), 1e-6) << c.voice << " " << c.stereo << " " << c.mode;
    }
}

// Fills HRTF entry e through the methods: left tap 0 and right tap 0 and 1, delay in samples.
void fill_entry(uint32_t e, int8_t l0, int8_t r0, int8_t r1, float delay)
{
    method(0x160, e);
    for (uint32_t k = 0; k < 15; ++k)
        method(0x400 + 4 * k, k == 0 ? (uint32_t)(uint8_t)l0 | ((uint32_t)(uint8_t)r0 << 8) : 0);
    method(0x43C, (uint32_t)(uint16_t)(int16_t)lroundf(delay * 512) << 16);
    (void)r1;
}

TEST_F(ApuFilter, HrtfConvergesOnPassingTheLeftInputThrough)
{
    fill_entry(5, 127, 0, 0, 0.0f);  // 127/128, normalised to 1 on loading
    flat_voice(10, false, 0, 0);
    method(0x2F8, 10);
    method(0x31C, 5);
    voice_on(10);
    const auto out = render(40);
    // The coefficient glides by 1% a sample from 0 toward 1: output n = 0.5 (1 - 0.99^(n+1)).
    for (int n : {0, 1, 10, 100, 500}) {
        const float want = 0.5f * (1.0f - powf(0.99f, (float)(n + 1)));
        EXPECT_NEAR(want, at(out, n / 32, 0, n % 32), 2e-4) << n;
    }
    float prev = 0;
    for (int n = 0; n < 40 * 32; ++n) {
        const float l = at(out, n / 32, 0, n % 32);
        ASSERT_GE(l, prev - 1e-7f) << n;
        prev = l;
        ASSERT_EQ(0.0f, at(out, n / 32, 1, n % 32)) << n;  // the right ear (its entry is empty), not a copy of the left
    }
    EXPECT_NEAR(0.5f, at(out, 39, 0, 31), 1e-5);
    // With RECOMP_APU_HRTF=0 the same voice passes unchanged.
    setenv("RECOMP_APU_HRTF", "0", 1);
    apu_hrtf_reload();
    reset();
    flat_voice(10, false, 0, 0);
    method(0x31C, 5);
    voice_on(10);
    const auto off = render(1);
    EXPECT_EQ(0.5f, at(off, 0, 0, 0));
    EXPECT_EQ(0.5f, at(off, 0, 1, 0));
    unsetenv("RECOMP_APU_HRTF");
    apu_hrtf_reload();
}

TEST_F(ApuFilter, LoadingNormalisesEachEarUnlessItSumsToOne)
{
    apu_hrtf_entry e = {};
    e.left[0] = 0.5f, e.left[3] = -0.5f;   // sums to 1: as it is
    e.right[0] = 0.25f, e.right[1] = 0.25f;  // sums to 0.5: doubled
    e.delay = 100.0f;                        // clamped to 42
    apu_hrtf_state st = {};
    apu_hrtf_load(&st, &e);
    EXPECT_EQ(0.5f, st.target[0][0]);
    EXPECT_EQ(-0.5f, st.target[0][3]);
    EXPECT_EQ(0.5f, st.target[1][0]);
    EXPECT_EQ(0.5f, st.target[1][1]);
    EXPECT_EQ(42.0f, st.target_delay);
    e.delay = -100.0f;
    apu_hrtf_load(&st, &e);
    EXPECT_EQ(-42.0f, st.target_delay);
    // The current values glide; nothing jumps on loading.
    EXPECT_EQ(0.0f, st.coef[0][0]);
    EXPECT_EQ(0.0f, st.delay);
}

TEST_F(ApuFilter, DelayOfTwoAndAHalfSamplesDelaysTheLeftEar)
{
    struct {
        float delay;
        int ear_delayed;  // 0 left, 1 right
    } const cases[] = {{2.5f, 0}, {-2.5f, 1}};
    for (const auto &c : cases) {
        apu_hrtf_state st = {};
        for (int ear = 0; ear < 2; ++ear)
            st.coef[ear][0] = st.target[ear][0] = 1.0f;
        st.delay = st.target_delay = c.delay;
        float frame[32][2] = {};
        frame[0][0] = frame[0][1] = 1.0f;  // an impulse in both ears
        apu_hrtf_run(&st, frame);
        const int d = c.ear_delayed, u = 1 - c.ear_delayed;
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(i == 2 || i == 3 ? 0.5f : 0.0f, frame[i][d]) << c.delay << " " << i;
            EXPECT_EQ(i == 0 ? 1.0f : 0.0f, frame[i][u]) << c.delay << " " << i;
        }
    }
    // The history wraps at 73 samples: an impulse 2.5 samples late across the wrap.
    apu_hrtf_state st = {};
    st.coef[0][0] = st.target[0][0] = 1.0f;
    st.delay = st.target_delay = 2.5f;
    for (int f = 0; f < 3; ++f) {
        float frame[32][2] = {};
        if (f == 2)
            frame[5][0] = 1.0f;  // sample 69 of the ring: its echo lands at 71 and 72..73 (0)
        apu_hrtf_run(&st, frame);
        if (f == 2) {
            EXPECT_EQ(0.5f, frame[7][0]);
            EXPECT_EQ(0.5f, frame[8][0]);
            EXPECT_EQ(0.0f, frame[9][0]);
        }
    }
}

} // namespace
