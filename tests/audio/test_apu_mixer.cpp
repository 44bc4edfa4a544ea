// The host mixer: voice table, 16.16 stepping, looping and ending, saturating
// sums, positions; and the 440 Hz test tone through the frame thread into
// the WAV dump, measured by sox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/apu_core.h"
#include "audio/apu_mixer.h"
#include "audio/apu_wav.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// Exercises the mixer through one voice table that all the tests share, so every slot is freed
// after each test and the next can count on starting at voice 0. The helper fills a slot directly:
// it takes an index, fetches the voice behind it and writes the fields. Playing is left to the
// test, which then mixes 256 stereo frames at a time and compares samples, positions and flags.
class ApuMixer : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (uint32_t i = 0; i < APU_MIXER_VOICES; i++)
            apu_mixer_free_voice(i);
    }
    // A voice with the data, channels, rate and volume given.
    static uint32_t voice(const std::vector<int16_t> &data, uint32_t channels, uint32_t rate, float volume = 1.0f)
    {
        // Allocating only finds a free slot; it is the data pointer set below that makes it taken.
        // With a full table the lookup gives null and the bad index goes back to the caller.
        const uint32_t i = apu_mixer_alloc_voice();
        mixer_voice *v = apu_mixer_get_voice(i);
        if (!v)
            return i;
        // The voice borrows the vector's storage, so the vector must stay alive and unresized for
        // as long as the voice may be mixed.
        v->data = data.data();
        v->bytes = (uint32_t)(data.size() * 2);
        v->channels = channels;
        v->rate = rate;
        v->volume = volume;
        return i;
    }
};

// Slots are handed out lowest first, and a slot counts as free while it has no data.
TEST_F(ApuMixer, AllocationPresetsAndTheEndOfTheTable)
{
    const uint32_t first = apu_mixer_alloc_voice();
    ASSERT_EQ(0u, first);
    const mixer_voice *v = apu_mixer_get_voice(first);
    EXPECT_EQ(1.0f, v->volume);
    EXPECT_EQ(2u, v->channels);
    EXPECT_EQ(44100u, v->rate);
    EXPECT_EQ(0u, apu_mixer_alloc_voice());  // no data yet: still free
    static const int16_t one[2] = {1, 1};
    for (uint32_t i = 0; i < APU_MIXER_VOICES; i++) {
        const uint32_t k = apu_mixer_alloc_voice();
        ASSERT_EQ(i, k);
        apu_mixer_get_voice(k)->data = one;
    }
    EXPECT_EQ(0xFFFFFFFFu, apu_mixer_alloc_voice());
    apu_mixer_free_voice(17);
    EXPECT_EQ(17u, apu_mixer_alloc_voice());
    // Indices of 64 and more are ignored.
    EXPECT_EQ(nullptr, apu_mixer_get_voice(64));
    apu_mixer_play(64, 1);
    apu_mixer_stop(99);
    apu_mixer_free_voice(64);
    EXPECT_EQ(0, apu_mixer_set_position(64, 0));
    uint32_t pos = 7;
    int active = 7, looping = 7;
    // The outputs start at 7, so the zeros below show that a bad index still writes all three.
    apu_mixer_get_state(64, &pos, &active, &looping);
    EXPECT_EQ(0u, pos);
    EXPECT_EQ(0, active);
    EXPECT_EQ(0, looping);
    EXPECT_EQ(0, apu_mixer_active_voices());
}

// The step is 44100 x 65536 / 48000 = 60211.2, cut to 60211. After 256 output frames the position
// is 15414016, which is source frame 235 and a fraction, reported as byte 470 for 2-byte mono
// frames.
TEST_F(ApuMixer, MonoVoiceAt44100StepsBy60211)
{
    const std::vector<int16_t> data(48000, 1000);
    const uint32_t i = voice(data, 1, 44100);
    stderr_capture_begin();
    apu_mixer_play(i, 0);
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[APU-MIX] play voice 0: 96000 bytes, 1 ch, 44100 Hz, volume 1.00, loop 0\n"))
        << log;
    EXPECT_EQ(1, apu_mixer_active_voices());
    int16_t out[512];
    EXPECT_EQ(1, apu_mixer_mix(out));
    EXPECT_EQ(256ull * 60211, apu_mixer_get_voice(i)->position);
    for (int k = 0; k < 512; k++)
        ASSERT_EQ(1000, out[k]) << k;  // mono: the same sample on both sides
    // The flags start as the opposite of what is expected, so a call that wrote nothing would
    // fail.
    uint32_t pos = 0;
    int active = 0, looping = 1;
    apu_mixer_get_state(i, &pos, &active, &looping);
    EXPECT_EQ((256u * 60211 >> 16) * 2, pos);
    EXPECT_EQ(1, active);
    EXPECT_EQ(0, looping);
    // Stopping keeps the position; playing again continues from it.
    apu_mixer_stop(i);
    EXPECT_EQ(0, apu_mixer_active_voices());
    // With no voice active the mixer returns 0 instead of 1.
    EXPECT_EQ(0, apu_mixer_mix(out));
    apu_mixer_play(i, 1);
    apu_mixer_get_state(i, &pos, &active, &looping);
    EXPECT_EQ((256u * 60211 >> 16) * 2, pos);
    EXPECT_EQ(1, looping);
}

TEST_F(ApuMixer, VoicesEndOrWrapAtTheEndOfTheirData)
{
    // A stereo voice of 100 frames at 48 kHz (one frame per output frame).
    std::vector<int16_t> data(200);
    // A ramp with the right side negated: each output value names the frame it came from, and
    // swapped channels would show.
    for (int k = 0; k < 100; k++)
        data[2 * (size_t)k] = (int16_t)(k + 1), data[2 * (size_t)k + 1] = (int16_t)-(k + 1);
    const uint32_t once = voice(data, 2, 48000);
    apu_mixer_play(once, 0);
    int16_t out[512];
    apu_mixer_mix(out);
    for (int k = 0; k < 100; k++) {
        ASSERT_EQ(k + 1, out[2 * k]) << k;
        ASSERT_EQ(-(k + 1), out[2 * k + 1]) << k;
    }
    // Here k counts samples, not frames: 100 stereo frames fill indices 0 to 199.
    for (int k = 200; k < 512; k++)
        ASSERT_EQ(0, out[k]) << k;  // silence for the rest of the period
    int active = 1;
    apu_mixer_get_state(once, nullptr, &active, nullptr);
    EXPECT_EQ(0, active);
    // Ending rewinds the voice, unlike stopping it, so the next play starts from the first frame.
    EXPECT_EQ(0u, apu_mixer_get_voice(once)->position);
    EXPECT_EQ(0, apu_mixer_active_voices());

    // Looping: the data again from its start, and across periods.
    apu_mixer_play(once, 1);
    apu_mixer_mix(out);
    EXPECT_EQ(1, out[200]);
    EXPECT_EQ(-1, out[201]);
    EXPECT_EQ(56, out[2 * 255]);  // 256 = 2 x 100 + 56
    apu_mixer_mix(out);
    // The next period goes on at frame 256 mod 100 = 56, whose left value is 57.
    EXPECT_EQ(57, out[0]);
    EXPECT_EQ(1, apu_mixer_active_voices());

    // A voice that ends exactly at the end of a period is inactive afterwards.
    std::vector<int16_t> exact(512, 5);
    const uint32_t e = voice(exact, 2, 48000);
    // The looping voice must be silenced first, or its samples would be added to the fives.
    apu_mixer_stop(once);
    apu_mixer_play(e, 0);
    apu_mixer_mix(out);
    EXPECT_EQ(5, out[511]);
    apu_mixer_get_state(e, nullptr, &active, nullptr);
    EXPECT_EQ(0, active);
    EXPECT_EQ(0, apu_mixer_active_voices());
}

TEST_F(ApuMixer, SumsSaturateAndVolumeTruncates)
{
    struct {
        int16_t a, b;
        float volume;
        int16_t want;
    } const cases[] = {
        {30000, 30000, 1.0f, 32767}, {-30000, -30000, 1.0f, -32768}, {3, 0, 0.5f, 1},
        {-3, 0, 0.5f, -1},           {1000, -400, 1.0f, 600},        {32767, 32767, 0.25f, 16382},
    };
    for (const auto &c : cases) {
        // 64 mono frames are looped four times to fill the period, so the last sample checks the
        // sum after wrapping too.
        const std::vector<int16_t> a(64, c.a), b(64, c.b);
        const uint32_t va = voice(a, 1, 48000, c.volume), vb = voice(b, 1, 48000, c.volume);
        apu_mixer_play(va, 1);
        apu_mixer_play(vb, 1);
        int16_t out[512];
        apu_mixer_mix(out);
        EXPECT_EQ(c.want, out[0]) << c.a << " " << c.b << " " << c.volume;
        EXPECT_EQ(c.want, out[511]) << c.a << " " << c.b << " " << c.volume;
        // Both voices are freed before the vectors they point into go out of scope.
        apu_mixer_free_voice(va);
        apu_mixer_free_voice(vb);
    }
    int16_t dst[4] = {32000, -32000, 100, -100};
    const int16_t src[4] = {1000, -1000, -300, 50};
    // The count is in samples, not stereo frames, and the sum is left in the first buffer.
    apu_mixer_add(dst, src, 4);
    EXPECT_EQ(32767, dst[0]);
    EXPECT_EQ(-32768, dst[1]);
    EXPECT_EQ(-200, dst[2]);
    EXPECT_EQ(-50, dst[3]);
}

// Positions are given in bytes and kept as whole frames in 16.16: byte 196 of a stereo voice is
// frame 49, and byte 199 of a mono voice rounds down to frame 99.
TEST_F(ApuMixer, PositionsAndUnplayableVoices)
{
    const std::vector<int16_t> data(100);  // 200 bytes
    const uint32_t stereo = voice(data, 2, 48000);
    EXPECT_EQ(1, apu_mixer_set_position(stereo, 196));
    EXPECT_EQ(49ull << 16, apu_mixer_get_voice(stereo)->position);
    EXPECT_EQ(0, apu_mixer_set_position(stereo, 200));  // the data's length: outside
    uint32_t pos = 0;
    apu_mixer_get_state(stereo, &pos, nullptr, nullptr);
    // The refused call left the earlier position alone.
    EXPECT_EQ(196u, pos);
    const uint32_t mono = voice(data, 1, 48000);
    EXPECT_EQ(1, apu_mixer_set_position(mono, 199));
    EXPECT_EQ(99ull << 16, apu_mixer_get_voice(mono)->position);
    apu_mixer_get_voice(mono)->channels = 3;
    EXPECT_EQ(0, apu_mixer_set_position(mono, 10));
    apu_mixer_play(mono, 0);  // three channels: not played
    apu_mixer_get_voice(mono)->channels = 2;
    apu_mixer_get_voice(mono)->bytes = 2;  // less than one stereo frame
    apu_mixer_play(mono, 0);
    EXPECT_EQ(0, apu_mixer_active_voices());
    apu_mixer_free_voice(mono);
    apu_mixer_play(mono, 0);  // no data
    EXPECT_EQ(0, apu_mixer_active_voices());
}

// Every entry returns a constant and touches no device, so the frame thread can run without sound
// hardware. The initialiser is positional and must follow the field order of the struct.
const apu_output k_no_output = {
    [] { return 0; }, [] { return 0; }, [](void *, void *) { return 0; },
    [](const int16_t *, uint32_t) { return 0; }, [] { return 512; }, [] { return 4; },
};

// The tone wakes the parked processor, which records it: sox finds 440 Hz.
TEST_F(ApuMixer, TestToneMeasuresFourHundredFortyHertz)
{
    stderr_capture_begin();
    mcpx_apu_play_test_tone(nullptr);
    EXPECT_NE(std::string::npos, stderr_capture_end().find("[APU-TEST] No APU state\n"));

    const std::string dir = temp_dir_make("apu_tone");
    const std::string path = dir + "/tone.wav";
    // The dump settings have to be in place before the init call and are removed straight after
    // it, so later tests don't record.
    setenv("RECOMP_AUDIO_WAV", path.c_str(), 1);
    setenv("RECOMP_AUDIO_WAV_SECS", "0.5", 1);
    std::vector<uint8_t> ram(1 << 20);
    mcpx_apu_set_output(&k_no_output);
    stderr_capture_begin();
    MCPXAPUState *s = mcpx_apu_init_standalone(ram.data());
    unsetenv("RECOMP_AUDIO_WAV");
    unsetenv("RECOMP_AUDIO_WAV_SECS");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, mcpx_apu_idle(s));
    mcpx_apu_play_test_tone(s);
    // Switching the tone on is enough to end the idle state; no register write is needed.
    EXPECT_EQ(0, mcpx_apu_idle(s));
    EXPECT_EQ(0x18u, mcpx_apu_mmio_read(s, APU_SECTL, 4));
    EXPECT_EQ(0xFFFFu, mcpx_apu_mmio_read(s, 0x2054, 4));
    EXPECT_EQ(0xFFFFu, mcpx_apu_mmio_read(s, 0x2060, 4));
    EXPECT_EQ(0xFFFFu, mcpx_apu_mmio_read(s, 0x206C, 4));
    // Half a second of sound; a loaded host runs the frame thread slower than that.
    for (int i = 0; i < 6000 && apu_wav_is_open(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The dump closes itself after 0.5 s x 48000 = 24000 samples. The loop above gives up after
    // about 60 s, and a file still open then fails here.
    EXPECT_EQ(0, apu_wav_is_open());
    // A trapped front end holds the processor's frames back, not the tone's.
    mcpx_apu_mmio_write(s, APU_FECTL, 0xE0, 4);
    // Both counters are sampled after the trap is set; the frame count must then rise by 16 within
    // about 10 s while the trapped count stands still.
    const uint32_t trapped = mcpx_apu_trapped_frames(), frames = mcpx_apu_frames(s);
    const bool ran = [&] {
        for (int i = 0; i < 2000 && mcpx_apu_frames(s) < frames + 16; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return mcpx_apu_frames(s) >= frames + 16;
    }();
    EXPECT_TRUE(ran);
    EXPECT_EQ(trapped, mcpx_apu_trapped_frames());
    // The same call switches the tone off again, which the log check below relies on.
    mcpx_apu_play_test_tone(s);
    // Shutdown comes before the output table is reset and before the RAM vector goes out of scope,
    // since the processor was given both.
    mcpx_apu_shutdown(s);
    mcpx_apu_set_output(nullptr);
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[APU-TEST] Test tone ON - 440Hz sine, amplitude=6000\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[APU-TEST] Test tone OFF\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] closed: 24000 samples (0.50 s)\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("started by the title")) << log;

    // Left and right alike; sox's rough frequency is taken on one channel.
    const std::string stat = command_output("sox '" + path + "' -n remix 1 stat 2>&1");
    // Adding the left channel to the inverted right cancels to zero if they are equal. Lines
    // ending in 0.000000 are dropped, so any amplitude line left over means the channels differ.
    EXPECT_EQ("", command_output("sox '" + path + "' -n remix 1,2v-1 stat 2>&1 | grep -v '0.000000$' | grep "
                                 "amplitude"));
    const size_t f = stat.find("Rough   frequency:");
    ASSERT_NE(std::string::npos, f) << stat;
    const int hz = atoi(stat.c_str() + f + strlen("Rough   frequency:"));
    EXPECT_NEAR(440, hz, 5) << stat;
    const size_t m = stat.find("Maximum amplitude:");
    ASSERT_NE(std::string::npos, m) << stat;
    // The peak is relative to full scale: 6000 / 32768 is about 0.183.
    EXPECT_NEAR(6000.0 / 32768, atof(stat.c_str() + m + strlen("Maximum amplitude:")), 0.002) << stat;
    temp_dir_remove(dir);
}

} // namespace
