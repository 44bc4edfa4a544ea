// The stand-in's sounds as a listener gets them: the program runs the "audio"
// and "range" scenarios with the WAV dump of its output and SDL's dummy audio
// driver, and sox measures the dump: silence until the title starts its
// music, the four notes of the music loop at their frequencies round after
// round, a burst of noise at each sample where the title started a shot, and
// silence again once it stopped them. The media the build writes are read by
// sox too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

constexpr double NOTES[4] = {440.0, 554.37, 659.26, 880.0};
constexpr long NOTE = 12000;     // output samples of one note (a quarter of a second at 48 kHz)
constexpr long LOOP = 4 * NOTE;  // the music loop
constexpr long SHOT = 7200;      // the shot's samples

struct stat_result {
    double max = -1, rms = -1, freq = -1;
};

double field(const std::string &text, const char *name)
{
    const size_t at = text.find(name);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + strlen(name));
}

// sox's stat of the left channel of length samples of a file from sample start.
stat_result sox_stat(const std::string &file, long start, long length)
{
    const std::string text = command_output("sox '" + file + "' -n trim " + std::to_string(start) + "s " +
                                            std::to_string(length) + "s remix 1 stat 2>&1");
    stat_result r;
    r.max = field(text, "Maximum amplitude:");
    r.rms = field(text, "RMS     amplitude:");
    r.freq = field(text, "Rough   frequency:");
    return r;
}

// The dump's samples (44-byte header, stereo 16-bit): the first frame that is not silent, or -1.
long first_sound(const std::string &file, long *frames)
{
    const std::string bytes = read_text(file);
    *frames = bytes.size() > 44 ? (long)(bytes.size() - 44) / 4 : 0;
    for (long i = 0; i < *frames; ++i) {
        int32_t both;
        memcpy(&both, bytes.data() + 44 + 4 * i, 4);
        if (both != 0)
            return i;
    }
    return -1;
}

// What the sound driver printed: the counter at the music's start, at each shot and at the stop.
struct driver_lines {
    long music = -1, stopped = -1;
    std::vector<long> shots;
    std::vector<unsigned> voices;
};

driver_lines parse_driver(const std::string &all)
{
    driver_lines d;
    size_t at = all.find("standin: sound: music on voice 64 from sample ");
    if (at != std::string::npos)
        d.music = atol(all.c_str() + at + strlen("standin: sound: music on voice 64 from sample "));
    at = all.find("standin: sound: stopped at sample ");
    if (at != std::string::npos)
        d.stopped = atol(all.c_str() + at + strlen("standin: sound: stopped at sample "));
    for (at = all.find("standin: sound: shot "); at != std::string::npos; at = all.find("standin: sound: shot ", at + 1)) {
        unsigned n, voice;
        long sample;
        if (sscanf(all.c_str() + at, "standin: sound: shot %u on voice %u at sample %ld", &n, &voice, &sample) == 3) {
            d.voices.push_back(voice);
            d.shots.push_back(sample);
        }
    }
    return d;
}

std::string summary(const driver_lines &d, long onset, long frames)
{
    std::string s = "music at " + std::to_string(d.music) + ", sound from " + std::to_string(onset) + " of " +
                    std::to_string(frames) + " samples, shots at";
    for (long x : d.shots)
        s += " " + std::to_string(x);
    return s + ", stopped at " + std::to_string(d.stopped);
}

std::string run(const std::string &tmp, const std::vector<std::string> &extra, int *status)
{
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                    "MARLUNE_CONFIG_DIR=" + tmp + "/config", "RECOMP_AUDIO_WAV=" + tmp + "/out.wav",
                                    "-RECOMP_AUDIO_WAV_SECS", "-MARLUNE_SCENARIO", "-MARLUNE_GAME_DIR",
                                    "-STANDIN_GAME_DIR", "-MARLUNE_SOUND", "-STANDIN_SOUND", "-RECOMP_APU_SOLO",
                                    "-RECOMP_APU_MIXDOWN_ALL", "-RECOMP_DISPATCH_GATE", "-MARLUNE_FRAMES",
                                    "-MARLUNE_AUTOKEYS", "-MARLUNE_AUTOAIM", "-MARLUNE_AUTOFIRE_MS",
                                    "-STANDIN_AUTOFIRE_MS", "-MARLUNE_AUTOKEYS_CLOCK", "-STANDIN_AUTOKEYS_CLOCK"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::string out, err;
    *status = program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    return out + err;
}

// A burst of noise at a shot: loud and with the zero crossings of noise, a
// few milliseconds after its start.
void expect_burst(const std::string &wav, long at, const std::string &what)
{
    const stat_result r = sox_stat(wav, at + 480, 1440);
    EXPECT_GT(r.max, 0.5) << what << " at " << at;
    EXPECT_GT(r.freq, 2000) << what << " at " << at;
}

// The music's notes, in 0.19 s windows inside each note of the loops that
// lie between from and to, leaving out windows a shot overlaps. How many.
int expect_notes(const std::string &wav, long music, long from, long to, const std::vector<long> &shots)
{
    int checked = 0;
    for (long start = music; start + LOOP <= to + LOOP; start += LOOP) {
        for (int n = 0; n < 4; ++n) {
            const long a = start + n * NOTE + 1000, b = a + 9000;
            bool shot = false;
            for (long s : shots)
                shot |= a < s + SHOT + 480 && s - 100 < b;
            if (a < from || b > to || shot)
                continue;
            const stat_result r = sox_stat(wav, a, b - a);
            EXPECT_NEAR(NOTES[n], r.freq, NOTES[n] * 0.04) << "note " << n << " at " << a;
            EXPECT_GT(r.max, 0.15) << "note " << n << " at " << a;
            EXPECT_LT(r.max, 0.45) << "note " << n << " at " << a;
            ++checked;
        }
    }
    return checked;
}

class StandinSound : public ::testing::Test {
protected:
    std::string tmp;
    void SetUp() override
    {
        tmp = temp_dir_make("standin_sound");
        ASSERT_FALSE(tmp.empty());
    }
    void TearDown() override { temp_dir_remove(tmp); }
};

TEST_F(StandinSound, MediaAreTheMusicLoopAndTheShot)
{
    const std::string media = STANDIN_GAME_DIR "/media/";
    ASSERT_EQ("24000 1 IMA ADPCM", command_output("soxi -r '" + media + "music.wav'") + " " +
                                       command_output("soxi -c '" + media + "music.wav'") + " " +
                                       command_output("soxi -e '" + media + "music.wav'"))
        << "the build writes the media";
    // 375 blocks of 36 bytes, 65 samples each as sox reads them.
    EXPECT_EQ("24375", command_output("soxi -s '" + media + "music.wav'"));
    for (int n = 0; n < 4; ++n) {
        const std::string text = command_output("sox '" + media + "music.wav' -n trim " +
                                                std::to_string(n * 6094 + 600) + "s 4500s stat 2>&1");
        EXPECT_NEAR(NOTES[n], field(text, "Rough   frequency:"), NOTES[n] * 0.03) << n << "\n" << text;
    }
    EXPECT_EQ("48000 1 16 7200", command_output("soxi -r '" + media + "shot.wav'") + " " +
                                     command_output("soxi -c '" + media + "shot.wav'") + " " +
                                     command_output("soxi -b '" + media + "shot.wav'") + " " +
                                     command_output("soxi -s '" + media + "shot.wav'"));
    const std::string shot = command_output("sox '" + media + "shot.wav' -n stat 2>&1");
    EXPECT_GT(field(shot, "Maximum amplitude:"), 0.7) << shot;
    EXPECT_GT(field(shot, "Rough   frequency:"), 5000) << shot;
}

TEST_F(StandinSound, AudioScenarioPlaysTheLoopingMusicAndItsShots)
{
    int status;
    const std::string all = run(tmp, {"STANDIN_SCENARIO=audio"}, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << all;
    ASSERT_NE(std::string::npos, all.find("standin: audio ok")) << all;
    const driver_lines d = parse_driver(all);
    ASSERT_GE(d.music, 0) << all;
    ASSERT_EQ(3u, d.shots.size()) << all;
    EXPECT_EQ((std::vector<unsigned>{65, 66, 67}), d.voices) << all;
    ASSERT_GT(d.stopped, d.shots[2]) << all;
    // The first shot came once list A had played: half the loop (188 of 375 blocks) after the music.
    EXPECT_GE(d.shots[0], d.music + 188 * 64 * 2 - 64) << all;

    const std::string wav = tmp + "/out.wav";
    long frames;
    const long onset = first_sound(wav, &frames);
    // The engine ran silent through the interrupt phases: nothing before the music.
    ASSERT_GT(onset, 4800) << all;
    EXPECT_EQ(0.0, sox_stat(wav, 0, onset).max);
    // From here the dump's sample is the counter plus a fixed offset.
    const long offset = onset - d.music;
    std::vector<long> shots;
    for (long s : d.shots)
        shots.push_back(s + offset);
    const long stop = d.stopped + offset;
    ASSERT_GT(frames, stop + 4096) << all;  // the title waits for 4800 samples after the stop
    // The notes that no shot covers, round the loop and round again (the title stops the
    // music a whole round after its shots).
    EXPECT_GE(expect_notes(wav, onset, onset, stop, shots), 4) << summary(d, onset, frames);
    EXPECT_GE(expect_notes(wav, onset, onset + LOOP, stop, shots), 2) << summary(d, onset, frames);
    // Music only just before the first shot, then each shot's burst.
    const stat_result before = sox_stat(wav, shots[0] - 2880, 2400);
    EXPECT_LT(before.max, 0.45);
    EXPECT_LT(before.freq, 1000);
    for (size_t i = 0; i < shots.size(); ++i)
        expect_burst(wav, shots[i], "shot " + std::to_string(i + 1));
    // Silence once the title stopped its voices.
    EXPECT_EQ(0.0, sox_stat(wav, stop + 64, frames - stop - 64).max);
}

// The range starts its music with its first picture and sounds each shot; at
// its end the program ends cleanly with the music still playing.
TEST_F(StandinSound, RangePlaysMusicFromItsStartAndAShotPerTriggerPull)
{
    int status;
    const std::string all = run(tmp,
                                {"RECOMP_HEADLESS=1", "STANDIN_SCENARIO=range", "STANDIN_FRAMES=150", "MARLUNE_VULKAN_BACKEND=0",
                                 "STANDIN_AUTOKEYS=1.0:fire,1.7:fire", "STANDIN_AUTOAIM=0.9,0.9"},
                                &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << all;
    ASSERT_NE(std::string::npos, all.find("standin: range: 2 shots, 0 hits")) << all;
    const driver_lines d = parse_driver(all);
    ASSERT_EQ(2u, d.shots.size()) << all;
    EXPECT_EQ((std::vector<unsigned>{65, 66}), d.voices) << all;
    EXPECT_EQ(-1, d.stopped) << all;

    const std::string wav = tmp + "/out.wav";
    long frames;
    const long onset = first_sound(wav, &frames);
    // The music began with the engine: the dump and the counter start together.
    ASSERT_GE(onset, 0) << all;
    EXPECT_LE(onset - d.music, 64) << all;
    EXPECT_GE(onset - d.music, 0) << all;
    ASSERT_GT(frames, d.shots[1] + 1920) << summary(d, onset, frames);
    EXPECT_GE(expect_notes(wav, onset, onset, frames, d.shots), 2) << summary(d, onset, frames);
    for (size_t i = 0; i < d.shots.size(); ++i)
        expect_burst(wav, d.shots[i], "shot " + std::to_string(i + 1));
    // The program's end stopped the processor before guest memory went.
    EXPECT_NE(std::string::npos, all.find("[APU] Shutdown complete")) << all;
    if (HasFailure())
        fprintf(stderr, "the program's output:\n%s\n", all.c_str());
}

} // namespace
