// The voice processor's diagnostics: the "[VOICE]" event log (on whenever
// RECOMP_APU_VOICE_LOG exists, 4,000 lines a run), the "[APU-VSTAT]" report
// after a second of audio, the raw dump of one voice, and the stale-ring
// check on a looping buffer whose contents stop changing.
#include "apu_voice_world.h"

#include <cmath>
#include <fstream>

#include "audio/apu_vp_diag.h"

using namespace vpw;

namespace {

// Each test sets its own variables after SetUp and before the first voice call, because the
// switches are read once and then kept until mcpx_apu_vp_finalize.
class ApuVoiceDiag : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override
    {
        // A value inherited from the shell would switch on output that a test expects to be
        // absent.
        for (const char *v : {"RECOMP_APU_VOICE_LOG", "RECOMP_APU_VSTAT", "RECOMP_APU_TRACE", "RECOMP_APU_RING",
                              "RECOMP_APU_VOICE_DUMP", "RECOMP_APU_VOICE_DUMP_FILE"})
            unsetenv(v);
        mcpx_apu_vp_finalize();  // switches unread again
        reset();
    }
    // Drops what the voice code kept from this test's switches. The variables themselves stay set
    // until the next SetUp removes them.
    void TearDown() override { mcpx_apu_vp_finalize(); }
};

size_t count(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1))
        ++n;
    return n;
}

TEST_F(ApuVoiceDiag, EventLogIsOnWhenTheVariableExistsAndKeepsItsBudget)
{
    // The value 0 still turns the log on, since only the variable's existence counts.
    setenv("RECOMP_APU_VOICE_LOG", "0", 1);
    buffer_voice(70, 0x50000000u | (1u << 25), 0, 99);
    stderr_capture_begin();
    voice_on(70);
    // Voice 70 is already the list's head, so inserting it again makes it its own successor. That
    // is the cycle "voice 70 links to 70" expected below.
    voice_on(70);  // a second link: the title's mistake, named
    method(0x128, 70);
    *reg32(APU_FETFORCE1) = 0;
    // The walk finds voice 70 switched off and wants an idle-voice trap, but FETFORCE1 was just
    // zeroed, so the log only names the trap it withheld.
    render(1);
    method(0x2F8, 70);
    // The argument packs base and count: (3 << 8) | 2 is logged as base 3, count 2. The render
    // before it has moved the frame number from 0 to 1.
    method(0x320, (3u << 8) | 2);
    std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[VOICE] frame 0: VOICE_ON 70 (list field 1)\n")) << log;
    EXPECT_NE(std::string::npos,
              log.find("[VOICE] frame 0: VOICE_ON 70 -- ALREADY ON A LIST: a second link (list field 1)\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[VOICE] frame 0: VOICE_OFF 70 (the title)\n")) << log;
    EXPECT_NE(std::string::npos,
              log.find("[VOICE] frame 0: idle-voice trap 70 NOT RAISED: FETFORCE1 has no idle-voice bit\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[VOICE] frame 0: list 0 walk cut off at 256 entries: a cycle (voice 70 "
                                          "links to 70)\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[VOICE] frame 1: voice 70 SSL A set: base 3 count 2 (playing A seg 0)\n"))
        << log;
    // The budget: 4,000 lines in the whole run.
    stderr_capture_begin();
    for (int i = 0; i < 4100; ++i)
        method(0x128, 71);
    log = stderr_capture_end();
    const size_t lines = count(log, "[VOICE] ");
    // The lines logged before this loop count against the same budget, so fewer than 4,000 remain
    // for its 4,100 calls. The lower bound leaves room for them.
    EXPECT_GT(lines, 3500u);
    EXPECT_LT(lines, 4000u);
    stderr_capture_begin();
    method(0x128, 71);
    log = stderr_capture_end();
    EXPECT_EQ(std::string::npos, log.find("[VOICE]")) << log;
}

TEST_F(ApuVoiceDiag, StreamListsDoneAndStale)
{
    setenv("RECOMP_APU_VOICE_LOG", "1", 1);
    const uint32_t seg0[2] = {phys(DATA), 32u | (1u << 16)};
    memcpy(host(SEGS), seg0, 8);
    buffer_voice(80, 0x50000000u | (1u << 24) | (1u << 23), 0, 0);
    stderr_capture_begin();
    // Lists A and B both get base 0 and count 1, so they share the one descriptor in seg0. Its 32
    // samples last one frame, and four frames are enough to play A, then B, then return to A.
    method(0x320, 1);
    method(0x35C, 1);
    voice_on(80);
    render(4);  // A done -> B (set), B done -> A (not set again): stale
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("voice 80 SSL A done -> B (count 1)\n")) << log;
    EXPECT_NE(std::string::npos,
              log.find("voice 80 SSL B done -> A (count 1) -- STALE: not refilled since it last played\n"))
        << log;
}

TEST_F(ApuVoiceDiag, OneVoiceDumpedAsRawStereo)
{
    // The process number keeps test programs that run at the same time from sharing a file.
    const std::string file = ::testing::TempDir() + "apu_voice_dump_" + std::to_string(getpid()) + ".raw";
    setenv("RECOMP_APU_VOICE_DUMP", "70", 1);
    setenv("RECOMP_APU_VOICE_DUMP_FILE", file.c_str(), 1);
    for (int i = 0; i < 200; ++i)
        put16(DATA + 2 * i, (int16_t)(i * 100));
    buffer_voice(70, 0x50000000u | (1u << 25), 0, 199);
    voice_on(70);
    stderr_capture_begin();
    vp_stat_init();
    float out[100][2];
    // The voice is asked for samples directly, without rendering a frame.
    EXPECT_EQ(100, voice_get_samples(s_apu, 70, out, 100));
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[APU] voice dump: voice 70 -> " + file + "\n")) << log;
    mcpx_apu_vp_finalize();  // closes the file
    std::ifstream f(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // 128 bytes are 32 stereo frames of two 16-bit samples, so the dump holds only the first 32 of
    // the 100 samples fetched.
    ASSERT_EQ(128u, bytes.size());
    int16_t pcm[64];
    memcpy(pcm, bytes.data(), 128);
    for (int i = 0; i < 32; ++i) {
        // Repeats the float conversion with its truncation, since the comparison is exact: a
        // sample of 100 becomes 99.997 and is stored as 99.
        const int16_t want = (int16_t)((float)(int16_t)(i * 100) / 32768.0f * 32767.0f);
        EXPECT_EQ(want, pcm[2 * i]) << i;
        EXPECT_EQ(want, pcm[2 * i + 1]) << i;
    }
    remove(file.c_str());
}

TEST_F(ApuVoiceDiag, VstatReportsEachSecondOfAudio)
{
    setenv("RECOMP_APU_VSTAT", "1", 1);
    // One sine period is 48 samples and the buffer holds exactly 100 of them, so the loop has no
    // jump to disturb the level or the crossings.
    for (int i = 0; i < 4800; ++i)
        put16(DATA + 2 * i, (int16_t)lround(16384 * sin(2 * M_PI * i / 48.0)));
    buffer_voice(70, 0x50000000u | (1u << 25), 0, 4799);
    method(0x37C, 0xF0000000u);  // half speed: rate 2
    voice_on(70);
    stderr_capture_begin();
    // A frame is 32 samples, so one second at 48,000 Hz is 1,500 frames. The report must be absent
    // after 1,499 and appear with the next.
    render(1499);
    const std::string before = stderr_capture_end();
    EXPECT_EQ(std::string::npos, before.find("[APU-VSTAT]")) << before;
    stderr_capture_begin();
    render(1);
    const std::string log = stderr_capture_end();
    char want[200];
    snprintf(want, sizeof want,
             "[APU-VSTAT] t=1s v=70 fmt=520003FF stream=0 st=0 ss=1 cs=1 spb=0 rate=2.000 ea=1.00 vol=000/000 "
             "bin=0/1 addr=%08X win frames=",
             phys(DATA));
    ASSERT_NE(std::string::npos, log.find(want)) << log;
    const size_t at = log.find(" rms=");
    ASSERT_NE(std::string::npos, at) << log;
    EXPECT_NEAR(16384 / sqrt(2.0), atof(log.c_str() + at + 5), 200) << log;
    const size_t z = log.find(" zcr=");
    // Two crossings per 48 samples is about 0.042. The figure belongs to the source samples: at
    // half speed the stretched output would cross half as often.
    EXPECT_NEAR(2.0 / 48, atof(log.c_str() + z + 5), 0.003) << log;
}

TEST_F(ApuVoiceDiag, RingThatStopsChangingIsReportedStale)
{
    setenv("RECOMP_APU_RING", "1", 1);
    // Another lap number shifts each sample by one, so all four blocks differ from the previous
    // fill.
    auto fill = [](int lap) {
        for (int i = 0; i < 2048; ++i)
            put16(DATA + 2 * i, (int16_t)(1000 + i + lap));
    };
    fill(0);
    buffer_voice(70, 0x50000000u | (1u << 25), 0, 2047);  // 4 KiB: four 1 KiB blocks, 64 frames a lap
    voice_on(70);
    stderr_capture_begin();
    render(64 * 3);  // the same bytes lap after lap: never stale
    std::string log = stderr_capture_end();
    EXPECT_EQ(std::string::npos, log.find("[APU-RING] stale")) << log;
    fill(1);  // the title refills once...
    stderr_capture_begin();
    // The first lap sees the new contents and the second finds them unchanged, which is what makes
    // a block stale. The laps before the refill had no change to compare with.
    render(64 * 2);  // ...then stops: the next lap repeats the last
    log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[APU-RING] stale v=70 blk=")) << log;
    EXPECT_NE(std::string::npos, log.find("/4 lap=")) << log;
}

} // namespace
