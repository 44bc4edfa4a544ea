// The audio processor's frame thread: its turns (frames, the sample counter,
// the counter period), the pacing decision against a fake host queue and an
// injected clock, stall detection and the recovery attempts, and the thread
// itself running periods into the output once the title starts the engine;
// the trap spells it reports and its "[APU-IRQ]" trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/apu_core.h"
#include "support/xbe_tool.h"
#include "audio_env.h"

namespace {

int s_active = 1, s_queued, s_size = 512, s_count = 4, s_recovers;
std::atomic<int> s_submits{0};
std::vector<uint8_t> s_ram(1 << 20);

const apu_output k_fake = {
    [] { return s_active; },
    [] { return s_queued; },
    [](void *, void *) { return ++s_recovers, 0; },
    [](const int16_t *, uint32_t n) { return n == 256 ? (s_submits.fetch_add(1), 1) : 0; },
    [] { return s_size; },
    [] { return s_count; },
};

MCPXAPUState *make(std::string *log = nullptr)
{
    mcpx_apu_set_output(&k_fake);
    stderr_capture_begin();
    MCPXAPUState *s = mcpx_apu_init_standalone(s_ram.data());
    const std::string l = stderr_capture_end();
    if (log)
        *log = l;
    return s;
}

void destroy(MCPXAPUState *s)
{
    stderr_capture_begin();
    mcpx_apu_shutdown(s);
    stderr_capture_end();
    mcpx_apu_set_output(nullptr);
}

class ApuFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_active = 1, s_queued = 0, s_size = 512, s_count = 4, s_recovers = 0;
        s_submits = 0;
    }
};

TEST_F(ApuFrame, PacingLevelsFollowTheOutputBuffers)
{
    struct {
        int active, size, count, low, high, warns;
    } const cases[] = {
        {1, 512, 4, 1024, 2048, 0}, {1, 128, 2, 64, 128, 1}, {1, 4096, 8, 16384, 32768, 0},
        {1, 256, 2, 256, 512, 0},   {0, 512, 4, 256, 768, 0},  // no output: the start-up levels (bytes 1,024/3,072)
    };
    for (const auto &c : cases) {
        s_active = c.active, s_size = c.size, s_count = c.count;
        std::string log;
        MCPXAPUState *s = make(&log);
        ASSERT_NE(nullptr, s);
        int low = 0, high = 0;
        mcpx_apu_levels(s, &low, &high);
        EXPECT_EQ(c.low, low) << c.size << "x" << c.count;
        EXPECT_EQ(c.high, high) << c.size << "x" << c.count;
        EXPECT_EQ(c.warns, (int)(log.find("expect underruns") != std::string::npos)) << log;
        if (c.active) {
            char line[120];
            snprintf(line, sizeof line, "[APU] Using XAudio2 audio backend (pacing: %d..%d samples queued)\n", c.low,
                     c.high);
            EXPECT_NE(std::string::npos, log.find(line)) << log;
        }
        destroy(s);
    }
}

TEST_F(ApuFrame, CounterAdvancesOnEveryTurnAndWrapsAtItsPeriod)
{
    MCPXAPUState *s = make();
    ASSERT_NE(nullptr, s);
    // Engine stopped: silent frames still count and advance the counter.
    for (int i = 0; i < 100; ++i)
        mcpx_apu_turn(s);
    EXPECT_EQ(3200u, mcpx_apu_mmio_read(s, APU_SAMPLE_COUNTER, 4));
    EXPECT_EQ(100u, mcpx_apu_frames(s));
    EXPECT_EQ(12, s_submits.load());  // a period after every eighth frame
    // A period register of 0 never raises bit 3.
    EXPECT_EQ(0u, mcpx_apu_mmio_read(s, APU_ISTS, 4) & 8);

    // Front end halted, engine on: no frames, the counter cycles 0..224 and bit 3 rises every eighth turn.
    mcpx_apu_mmio_write(s, APU_FECTL, APU_FECTL_HALTED, 4);
    mcpx_apu_mmio_write(s, APU_SECTL, 0x18, 4);
    mcpx_apu_mmio_write(s, APU_SAMPLE_COUNTER, 0, 4);
    mcpx_apu_mmio_write(s, APU_SAMPLE_PERIOD, 256, 4);
    const uint32_t trapped = mcpx_apu_trapped_frames();
    for (int i = 1; i <= 24; ++i) {
        mcpx_apu_mmio_write(s, APU_ISTS, 0xFFFFFFFFu, 4);
        mcpx_apu_turn(s);
        EXPECT_EQ((uint32_t)(32 * i % 256), mcpx_apu_mmio_read(s, APU_SAMPLE_COUNTER, 4)) << i;
        EXPECT_EQ(i % 8 == 0 ? 8u : 0u, mcpx_apu_mmio_read(s, APU_ISTS, 4) & 8) << i;
    }
    EXPECT_EQ(100u, mcpx_apu_frames(s));
    EXPECT_EQ(trapped + 24, mcpx_apu_trapped_frames());
    EXPECT_EQ(1, mcpx_apu_idle(s));
    destroy(s);
}

TEST_F(ApuFrame, PacingDecisionTable)
{
    MCPXAPUState *s = make();
    ASSERT_NE(nullptr, s);
    const uint64_t t = 1000000000ull;
    // A starved queue (at or below the low level) runs ahead by the lead of 42,664 us.
    s_queued = 0;
    EXPECT_EQ(0u, mcpx_apu_pace_step(s, t));
    for (int k = 0; k < 9; ++k)
        mcpx_apu_pace_rendered(s);
    EXPECT_EQ(9u * 5333 - 42664, mcpx_apu_pace_step(s, t));
    // Between the levels: the deadline is held at most one period ahead.
    s_queued = 1500;
    EXPECT_EQ(5333u, mcpx_apu_pace_step(s, t));
    EXPECT_EQ(5333u - 1000, mcpx_apu_pace_step(s, t + 1000));
    // A deadline more than a period past is reset: run now.
    EXPECT_EQ(0u, mcpx_apu_pace_step(s, t + 20000));
    // No output: the host clock.
    s_active = 0;
    mcpx_apu_pace_rendered(s);
    EXPECT_EQ(5333u, mcpx_apu_pace_step(s, t + 20000));
    EXPECT_EQ(0u, mcpx_apu_pace_step(s, t + 20000 + 5333));
    destroy(s);
}

TEST_F(ApuFrame, AFullQueueThatStopsDrainingStallsAndIsRecoveredAtMostTenTimes)
{
    MCPXAPUState *s = make();
    ASSERT_NE(nullptr, s);
    const uint64_t t = 1000000000ull;
    s_queued = 2048;  // at the high level
    stderr_capture_begin();
    EXPECT_EQ(6000u, mcpx_apu_pace_step(s, t));            // first sight: noted as draining
    EXPECT_EQ(6000u, mcpx_apu_pace_step(s, t + 199999));   // not yet 200 ms
    EXPECT_EQ(0, mcpx_apu_stalled(s));
    mcpx_apu_pace_step(s, t + 200001);
    EXPECT_EQ(1, mcpx_apu_stalled(s));
    EXPECT_EQ(0, s_recovers);
    mcpx_apu_pace_step(s, t + 200002);                     // the first attempt is due at once
    EXPECT_EQ(1, s_recovers);
    mcpx_apu_pace_step(s, t + 1200002);                    // not 2 s apart
    EXPECT_EQ(1, s_recovers);
    for (int i = 1; i <= 20; ++i)
        mcpx_apu_pace_step(s, t + 200002 + (uint64_t)i * 2000000);
    EXPECT_EQ(10, s_recovers);
    // A stalled output drops its periods.
    const int before = s_submits.load();
    for (int i = 0; i < 8; ++i)
        mcpx_apu_turn(s);
    EXPECT_EQ(before, s_submits.load());
    // Draining again: queue pacing returns.
    s_queued = 1000;
    mcpx_apu_pace_step(s, t + 60000000);
    EXPECT_EQ(0, mcpx_apu_stalled(s));
    s_queued = 2048;
    mcpx_apu_pace_step(s, t + 60000001);
    mcpx_apu_pace_step(s, t + 60300000);
    EXPECT_EQ(1, mcpx_apu_stalled(s));
    const std::string log = stderr_capture_end();
    const std::string stall = "[APU] audio device stopped consuming (2048 samples queued for 200 ms): the host "
                              "clock paces the APU and periods are dropped\n";
    EXPECT_NE(std::string::npos, log.find(stall)) << log;
    EXPECT_EQ(log.find(stall), log.rfind(stall)) << log;  // once per run
    EXPECT_NE(std::string::npos, log.find("[APU] audio device consuming again: the queue paces the APU\n")) << log;
    EXPECT_EQ(10, s_recovers);
    destroy(s);
}

TEST_F(ApuFrame, TheThreadRunsPeriodsOnceTheTitleStartsTheEngine)
{
    MCPXAPUState *s = make();
    ASSERT_NE(nullptr, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, s_submits.load());  // parked
    s_queued = 0;                    // a starved queue: periods come at full speed
    stderr_capture_begin();
    mcpx_apu_mmio_write(s, APU_SECTL, 0x18, 4);
    bool ran = false;
    for (int i = 0; i < 400 && !ran; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ran = s_submits.load() >= 13;
    }
    const std::string log = stderr_capture_end();
    EXPECT_TRUE(ran) << log;
    EXPECT_GE(mcpx_apu_mmio_read(s, APU_SAMPLE_COUNTER, 4), 3200u);
    EXPECT_NE(std::string::npos, log.find("[APU] started by the title (SECTL=00000018 FECTL=00000000)\n")) << log;
    destroy(s);
}

// An output that plays 48,000 samples a second from the first period on, as
// a sound device does: its queue is what was submitted less what was played.
std::atomic<uint64_t> s_played_from{0};
std::atomic<int> s_real_submits{0};

uint64_t wall_us(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const apu_output k_real_time = {
    [] { return 1; },
    [] {
        const uint64_t from = s_played_from.load();
        const int64_t played = from ? (int64_t)((wall_us() - from) * 48 / 1000) : 0;
        const int64_t queued = (int64_t)s_real_submits.load() * 256 - played;
        return queued > 0 ? (int)queued : 0;
    },
    [](void *, void *) { return 0; },
    [](const int16_t *, uint32_t n) {
        uint64_t none = 0;
        s_played_from.compare_exchange_strong(none, wall_us());
        s_real_submits.fetch_add(1);
        return n == 256 ? 1 : 0;
    },
    [] { return 512; },
    [] { return 4; },
};

// The frame thread keeps real time while every processor is busy: beside
// one spinning thread for every processor of the machine, a second of
// play still gets most of a second of periods.
TEST_F(ApuFrame, PeriodsKeepRealTimeBesideBusyThreads)
{
    s_played_from = 0;
    s_real_submits = 0;
    mcpx_apu_set_output(&k_real_time);
    stderr_capture_begin();
    MCPXAPUState *s = mcpx_apu_init_standalone(s_ram.data());
    stderr_capture_end();
    ASSERT_NE(nullptr, s);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
        busy.emplace_back([&stop] {
            volatile uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed))
                x = x + 1;
        });
    stderr_capture_begin();
    mcpx_apu_mmio_write(s, APU_SECTL, 0x18, 4);
    const uint64_t start = wall_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int periods = s_real_submits.load();
    const uint64_t elapsed = wall_us() - start;
    stop = true;
    for (std::thread &t : busy)
        t.join();
    stderr_capture_end();
    destroy(s);
    // 187.5 periods a second. A thread that gives the processor away after
    // every frame gets a third of them at best; one that sleeps to the clock
    // keeps near all, and over three quarters even on a machine loaded many
    // times over besides: half is the line.
    const double due = (double)elapsed * 48 / 1000 / 256;
    EXPECT_GE(periods, (int)(0.5 * due)) << periods << " periods in " << elapsed << " us beside " << n
                                          << " busy threads";
}

// The host-queue statistics' trap spells and the interrupt trace, on an injected clock.
uint64_t s_clock;

TEST_F(ApuFrame, TrapSpellOfTheFrameThread)
{
    setenv("RECOMP_AUDIO_HOST", "1", 1);
    s_clock = 1000000;
    mcpx_apu_set_clock([] { return s_clock; });
    MCPXAPUState *s = make();
    ASSERT_NE(nullptr, s);
    stderr_capture_begin();
    mcpx_apu_mmio_write(s, APU_FECTL, APU_FECTL_HALTED, 4);
    mcpx_apu_mmio_write(s, APU_SECTL, APU_SECTL_RUN, 4);
    for (int i = 0; i < 3; ++i) {
        mcpx_apu_turn(s);   // skipped: the front end is trapped
        s_clock += 15000;
    }
    mcpx_apu_mmio_write(s, APU_SECTL, 0, 4);
    mcpx_apu_turn(s);       // sent silent: the spell ends after 45 ms
    const std::string log = stderr_capture_end();
    EXPECT_EQ(1u, audio_count_of(log, "[AUDIO-HOST] trap spell 45.0 ms ending at wav=0\n")) << log;
    destroy(s);
    mcpx_apu_set_clock(nullptr);
    unsetenv("RECOMP_AUDIO_HOST");
}

TEST_F(ApuFrame, InterruptTraceEveryFiveSeconds)
{
    for (int traced : {1, 0}) {
        unsetenv("RECOMP_APU_TRACE");
        if (traced)
            setenv("RECOMP_APU_TRACE", "1", 1);
        s_clock = 1000000;
        mcpx_apu_set_clock([] { return s_clock; });
        MCPXAPUState *s = make();
        ASSERT_NE(nullptr, s);
        stderr_capture_begin();
        const uint64_t at[] = {1000000, 3000000, 5999999, 6000000, 9000000, 11000000};
        for (uint64_t t : at) {
            s_clock = t;
            mcpx_apu_turn(s);
        }
        const std::string log = stderr_capture_end();
        // Armed at 1 s: lines at 6 s and 11 s.
        EXPECT_EQ(traced ? 2u : 0u, audio_count_of(log, "[APU-IRQ] traps ")) << log;
        if (traced) {
            EXPECT_NE(std::string::npos, log.find(" se_frames 0 fe-trapped-frames 0 underruns ")) << log;
        }
        destroy(s);
        mcpx_apu_set_clock(nullptr);
    }
    unsetenv("RECOMP_APU_TRACE");
}

} // namespace
