// Host-queue statistics: the starve tracker against a table of submits, the
// "[AUDIO-HOST]" lines around periods queued to SDL's dummy driver (only with
// RECOMP_AUDIO_HOST or RECOMP_APU_TRACE on), trap spells and the frame
// thread's "[APU-IRQ]" trace on an injected clock.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/apu_host_stats.h"
#include "audio/apu_sdl2.h"
#include "support/xbe_tool.h"
#include "audio_env.h"

namespace {

class HostStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio_env_clear();
        apu_host_stats_reset();
    }
    void TearDown() override
    {
        xa2_shutdown();
        audio_env_clear();
        apu_host_stats_reset();
    }
};

// Each row is one call on the same tracker: a rebase, or a step returning the
// starved samples and leaving the baseline. Deficit = elapsed us x 48 / 1000 + P0 - played.
TEST_F(HostStats, StarveTrackerTable)
{
    struct Row {
        bool rebase;
        uint64_t now, played;
        int buf;
        int seen;
        uint64_t starved;
        double baseline;
    };
    const uint64_t T = 1000000;
    const Row rows[] = {
        {true, T, 0, 0, 0, 0, 0},
        {false, T + 100000, 3800, 512, 0, 0, 1000},       // D 1000 above the baseline: it follows
        {false, T + 200000, 8600, 512, 0, 0, 1000},       // D 1000: unchanged
        {false, T + 300000, 13200, 512, 1, 0, 1000.96},   // D 1200 after an underrun, past 250 ms: drifts 200 ppm
        {false, T + 400000, 17200, 512, 0, 1000, 2000},   // D 2000 > A + B (flag kept): starve of D - trunc(A)
        {false, T + 500000, 23000, 512, 0, 0, 1512},      // D 1000 < A - B: the baseline comes down to D + B
        {false, T + 600000, 26700, 512, 1, 588, 2100},    // D 2100 > 1512 + 512
        {false, T + 1600000, 74699, 512, 1, 0, 2101},     // D 2101: drift 9.6 capped at D
        {false, T + 1700000, 79600, 512, 0, 0, 2101},     // D 2000: within A - B .. A
        {false, T + 1800000, 83700, 512, 0, 599, 2700},   // D 2700: the underrun of two rows back still counts
        {false, T + 1900000, 88400, 512, 0, 0, 2800},     // D 2800, flag clear: follows
        {true, 5000000, 100, 0, 0, 0, 0},                 // a rebase forgets baseline and flag
        {false, 5100000, 4600, 512, 1, 0, 300},           // D 300 within 250 ms: A = D
        {false, 5200000, 9000, 512, 0, 0, 700},           // D 700 <= 300 + 512, within 250 ms: A = D
        {false, 5300000, 13200, 512, 0, 600, 1300},       // D 1300 > 700 + 512
        {true, 0, 0, 0, 0, 0, 0},
        {false, 100000, 4700, 128, 1, 0, 100},            // a smaller buffer: D 100 <= 128
        {false, 150000, 6900, 128, 0, 200, 300},          // D 300 > 100 + 128
        {false, 200000, 9600, 128, 0, 0, 128},            // D 0 < 300 - 128
    };
    apu_starve_tracker t{};
    int i = 0;
    for (const Row &r : rows) {
        ++i;
        if (r.rebase) {
            apu_starve_rebase(&t, r.now, r.played);
            EXPECT_EQ(0.0, t.baseline) << i;
            EXPECT_EQ(0, t.underrun_seen) << i;
            continue;
        }
        EXPECT_EQ(r.starved, apu_starve_step(&t, r.now, r.played, r.buf, r.seen)) << "row " << i;
        EXPECT_NEAR(r.baseline, t.baseline, 1e-9) << "row " << i;
        EXPECT_EQ(r.now, t.last) << "row " << i;
    }
}

TEST_F(HostStats, SwitchedOnByEitherSetting)
{
    struct {
        const char *host, *trace;
        int on;
    } const cases[] = {
        {nullptr, nullptr, 0}, {"1", nullptr, 1}, {nullptr, "1", 1}, {"0", nullptr, 0},
        {"", nullptr, 0},      {"0", "yes", 1},   {nullptr, "0", 0},
    };
    for (const auto &c : cases) {
        audio_env_clear();
        if (c.host)
            setenv("RECOMP_AUDIO_HOST", c.host, 1);
        if (c.trace)
            setenv("RECOMP_APU_TRACE", c.trace, 1);
        apu_host_stats_reset();
        EXPECT_EQ(c.on, apu_host_stats_on()) << (c.host ? c.host : "-") << " " << (c.trace ? c.trace : "-");
    }
}

// Periods into the dummy driver (it consumes in real time): the first submit,
// a starve after the queue ran dry for 200 ms, and the report a second on.
TEST_F(HostStats, LinesAroundDummyDriverSubmits)
{
    const std::vector<int16_t> period(256 * 2, 0);
    for (int traced : {1, 0}) {
        audio_env_clear();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (traced)
            setenv("RECOMP_AUDIO_HOST", "1", 1);
        apu_host_stats_reset();
        stderr_capture_begin();
        ASSERT_EQ(1, xa2_init());
        ASSERT_EQ(1, xa2_submit_samples(period.data(), 256));
        const uint32_t underruns = xa2_underruns();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(audio_wait_for([] { return xa2_queued_samples() == 0; }, 2000));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(200));
        ASSERT_EQ(1, xa2_submit_samples(period.data(), 256));
        // Keep 40 to 80 ms queued until a second has passed since the first submit.
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100)) {
            while (xa2_queued_samples() < 2048)
                ASSERT_EQ(1, xa2_submit_samples(period.data(), 256));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(1, xa2_submit_samples(period.data(), 256));
        xa2_shutdown();
        const std::string log = stderr_capture_end();
        EXPECT_GT(xa2_underruns(), underruns) << log;
        if (!traced) {
            EXPECT_EQ(std::string::npos, log.find("[AUDIO-HOST]")) << log;
            EXPECT_EQ(std::string::npos, log.find("[APU] first submit")) << log;
            EXPECT_EQ(std::string::npos, log.find("[APU] last submit")) << log;
            continue;
        }
        EXPECT_EQ(1u, audio_count_of(log, "[APU] first submit t=")) << log;
        // The dry queue: more than 200 ms starved, less than the 256 samples played behind.
        const size_t at = log.find("[AUDIO-HOST] starve wav=256 ms=");
        ASSERT_NE(std::string::npos, at) << log;
        double ms = 0, gap = 0;
        int queued = -1, trapped = -1;
        ASSERT_EQ(4, sscanf(log.c_str() + at, "[AUDIO-HOST] starve wav=256 ms=%lf queued=%d gap_ms=%lf trapped=%d", &ms,
                            &queued, &gap, &trapped))
            << log;
        EXPECT_GE(ms, 200.0 - 512 / 48.0) << log;
        EXPECT_EQ(0, queued) << log;
        EXPECT_GE(gap, 199.0) << log;
        EXPECT_EQ(0, trapped) << log;
        EXPECT_GE(audio_count_of(log, "[AUDIO-HOST] wav="), 1u) << log;
        EXPECT_NE(std::string::npos, log.find(" starves=")) << log;
        EXPECT_NE(std::string::npos, log.find(" refused=0 gap_max_ms=")) << log;
        EXPECT_NE(std::string::npos, log.find(" trap_spells=0 trap_long=0 trap_max_ms=0.0 underruns=")) << log;
        EXPECT_EQ(audio_count_of(log, "[AUDIO-HOST] wav="), audio_count_of(log, "[APU] last submit t=")) << log;
        EXPECT_EQ(std::string::npos, log.find("[AUDIO-HOST] refused")) << log;
    }
}

TEST_F(HostStats, RefusalsAreCountedAndTheFirstHundredLogged)
{
    setenv("RECOMP_AUDIO_HOST", "1", 1);
    apu_host_stats_reset();
    stderr_capture_begin();
    for (int i = 0; i < 105; ++i)
        apu_host_stats_submit(7, 0, 256, 0, 512, 0);
    const std::string log = stderr_capture_end();
    EXPECT_EQ(100u, audio_count_of(log, "[AUDIO-HOST] refused wav=")) << log;
    EXPECT_NE(std::string::npos, log.find("[AUDIO-HOST] refused wav=256 queued=7\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[AUDIO-HOST] refused wav=25600 queued=7\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("wav=25856 queued")) << log;
}

TEST_F(HostStats, LongTrapSpellsAreLogged)
{
    struct {
        const char *env;
        uint64_t len_us;
        const char *line;   // null: none
    } const cases[] = {
        {"1", 25000, "[AUDIO-HOST] trap spell 25.0 ms ending at wav=0\n"},
        {"1", 20000, nullptr},  // not more than 20 ms
        {"1", 20001, "[AUDIO-HOST] trap spell 20.0 ms ending at wav=0\n"},
        {nullptr, 25000, nullptr},
    };
    for (const auto &c : cases) {
        audio_env_clear();
        if (c.env)
            setenv("RECOMP_AUDIO_HOST", c.env, 1);
        apu_host_stats_reset();
        stderr_capture_begin();
        apu_host_trap_frame(1000);
        apu_host_trap_frame(3000);  // the spell runs on from its first frame
        apu_host_play_frame(1000 + c.len_us);
        apu_host_play_frame(900000);  // no spell under way
        const std::string log = stderr_capture_end();
        if (c.line)
            EXPECT_EQ(1u, audio_count_of(log, c.line)) << log;
        else
            EXPECT_EQ(std::string::npos, log.find("trap spell")) << log;
    }
}

} // namespace
