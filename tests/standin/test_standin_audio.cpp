// The program on the stand-in title's "audio" scenario: the title programs
// the audio processor through its trapped register window, starts the sample
// engine and answers the sample-counter interrupts of vector 5, checking
// everything itself; once as this arcade title runs (dispatch gate off: the
// frame thread runs the routine on its worker stack) and once with the
// one-processor dispatch gate, where the routine also runs on the title's
// raised thread at its safe points, on a worker stack, leaving that thread's
// registers as they were. A WAV dump of the run is finished at exit (soxi
// reads it whole); the watchdog finishes one too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

struct run_result {
    int status;
    std::string all;
};

run_result run_audio(const std::string &tmp, const std::vector<std::string> &extra)
{
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                    "STANDIN_SCENARIO=audio", "-MARLUNE_SCENARIO",
                                    "-MARLUNE_GAME_DIR",      "-STANDIN_GAME_DIR",
                                    "-RECOMP_DISPATCH_GATE",  "-RECOMP_IRQ_SAFE_POINTS",
                                    "-RECOMP_APU_TRACE",      "-RECOMP_AUDIO_WAV",
                                    "-RECOMP_AUDIO_WAV_SECS", "-MARLUNE_SOUND",
                                    "-STANDIN_SOUND",         "-SDL_AUDIODRIVER"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    return {status, out + err};
}

// "standin: audio: N interrupts answered (R raised, H on this thread), D declined"
struct counts {
    int answered = -1, raised = -1, on_holder = -1;
};

counts parse_counts(const std::string &all)
{
    counts c;
    const size_t at = all.find("standin: audio: ");
    if (at != std::string::npos)
        sscanf(all.c_str() + at, "standin: audio: %d interrupts answered (%d raised, %d on this thread)", &c.answered,
               &c.raised, &c.on_holder);
    return c;
}

void expect_passed(const run_result &r)
{
    if (r.all.find("[STANDIN] unknown scenario \"audio\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"audio\"";
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.all;
    EXPECT_EQ(0, WEXITSTATUS(r.status)) << r.all;
    EXPECT_NE(std::string::npos, r.all.find("standin: audio ok")) << r.all;
    EXPECT_EQ(std::string::npos, r.all.find("standin: FAILED")) << r.all;
    EXPECT_NE(std::string::npos, r.all.find("[APU] started by the title (SECTL=00000018 FECTL=00000000)\n")) << r.all;
    EXPECT_EQ(1, text_count(r.all, "[APU] started by the title")) << r.all;
    EXPECT_NE(std::string::npos,
              r.all.find("  [KERNEL] KeConnectInterrupt: vector 5 -> routine 0x0001D100 context 0x"))
        << r.all;
    EXPECT_EQ(3, text_count(r.all, "[APU] interrupt delivered to 0x0001D100 -> claimed\n")) << r.all;
    EXPECT_EQ(std::string::npos, r.all.find("[APU] MMIO decode fail")) << r.all;
    const counts c = parse_counts(r.all);
    EXPECT_GE(c.answered, 7) << r.all;
    EXPECT_GE(c.raised, 1) << r.all;
}

class StandinAudio : public ::testing::Test {
protected:
    std::string tmp;
    void SetUp() override
    {
        tmp = temp_dir_make("standin_audio");
        ASSERT_FALSE(tmp.empty());
    }
    void TearDown() override { temp_dir_remove(tmp); }
};

TEST_F(StandinAudio, DriverProgramsTheProcessorAndAnswersItsInterrupts)
{
    const std::string wav = tmp + "/run.wav";
    const run_result r = run_audio(tmp, {"RECOMP_AUDIO_WAV=" + wav});
    expect_passed(r);
    // Without the gate the frame thread runs every routine itself.
    EXPECT_EQ(0, parse_counts(r.all).on_holder) << r.all;
    EXPECT_EQ(std::string::npos, r.all.find("[IRQ] one-CPU DISPATCH gate on")) << r.all;
    // The dump was finished at exit: its header tells the file's whole length.
    struct stat st;
    ASSERT_EQ(0, stat(wav.c_str(), &st)) << r.all;
    const long long samples = atoll(command_output("soxi -s '" + wav + "'").c_str());
    EXPECT_GT(samples, 0) << r.all;
    EXPECT_EQ((long long)st.st_size, 44 + 4 * samples) << r.all;
    EXPECT_NE(std::string::npos, r.all.find("[AUDIO-WAV] closed: " + std::to_string(samples) + " samples")) << r.all;
}

TEST_F(StandinAudio, WithTheGateTheRoutineRunsOnTheRaisedThreadOnAWorkerStack)
{
    const run_result r = run_audio(tmp, {"RECOMP_DISPATCH_GATE=1"});
    expect_passed(r);
    EXPECT_NE(std::string::npos, r.all.find("[IRQ] one-CPU DISPATCH gate on")) << r.all;
    EXPECT_GE(parse_counts(r.all).on_holder, 1) << r.all;
}

// The watchdog ends a run that never returns; it finishes the dump first.
TEST_F(StandinAudio, WatchdogFinishesTheDump)
{
    const std::string wav = tmp + "/hang.wav";
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                    "STANDIN_SCENARIO=hang", "-MARLUNE_SCENARIO",
                                    "-MARLUNE_GAME_DIR",     "-STANDIN_GAME_DIR",
                                    "RECOMP_WATCHDOG_SECS=2", "RECOMP_AUDIO_WAV=" + wav,
                                    "-RECOMP_AUDIO_WAV_SECS"};
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out << err;
    EXPECT_EQ(3, WEXITSTATUS(status)) << out << err;
    EXPECT_NE(std::string::npos, err.find("[AUDIO-WAV] writing " + wav + " (48000 Hz s16 stereo)\n")) << err;
    EXPECT_NE(std::string::npos, err.find("[AUDIO-WAV] closed: 0 samples (0.00 s)\n")) << err;
    EXPECT_EQ("0", command_output("soxi -s '" + wav + "'")) << err;
}

} // namespace
