// The frame thread on the real SDL2 output, end to end: SDL's "disk" driver
// with a long delay stops consuming; the thread declares the stall once,
// drops periods (the WAV dump, read by soxi, has fewer samples than frames
// were counted), asks for a replacement and goes on on the new device. The
// "dummy" driver gives the silent start line; with no driver at all the null
// sink keeps the thread on the host clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/apu_core.h"
#include "audio/apu_sdl2.h"
#include "audio/apu_wav.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"
#include "audio_env.h"

namespace {

std::vector<uint8_t> s_ram(1 << 20);

class ApuStall : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        audio_env_clear();
        mcpx_apu_set_output(nullptr);  // the SDL2 output
        dir = temp_dir_make("apu_stall");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        audio_env_clear();
        temp_dir_remove(dir);
    }
};

TEST_F(ApuStall, DiskDriverStallIsDetectedOnceAndRecoveredOnANewDevice)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "2500", 1);  // one 512-sample buffer every 2.5 s
    const std::string wav = dir + "/dump.wav";
    setenv("RECOMP_AUDIO_WAV", wav.c_str(), 1);
    stderr_capture_begin();
    MCPXAPUState *s = mcpx_apu_init_standalone(s_ram.data());
    ASSERT_NE(nullptr, s);
    mcpx_apu_mmio_write(s, APU_SECTL, APU_SECTL_RUN, 4);
    // A drain of the slow device may end a stall before the first attempt;
    // the queue fills again and the next stall is not logged again.
    const bool attempted = audio_wait_for([&] { return mcpx_apu_recover_attempts(s) > 0; }, 30000);
    const bool recovered = attempted && audio_wait_for([&] { return mcpx_apu_stalled(s) == 0; }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint32_t frames = mcpx_apu_frames(s);
    mcpx_apu_shutdown(s);
    const std::string log = stderr_capture_end();
    ASSERT_TRUE(attempted) << log;
    ASSERT_TRUE(recovered) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio initialized: driver disk (")) << log;
    const std::string stall = "[APU] audio device stopped consuming (";
    EXPECT_EQ(1, text_count(log, stall)) << log;
    EXPECT_NE(std::string::npos, log.find(" samples queued for 200 ms): the host clock paces the APU and periods are "
                                          "dropped\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find(" not consuming: SDL says playing, driver disk, ")) << log;
    EXPECT_NE(std::string::npos, log.find("; opening a new one (attempt 1)\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio: new device ")) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio: now on the new device ")) << log;
    EXPECT_NE(std::string::npos, log.find("[APU] audio device consuming again: the queue paces the APU\n")) << log;
    // The order: stalled, replaced, consuming again.
    EXPECT_LT(log.find(stall), log.find("now on the new device")) << log;
    EXPECT_LT(log.find("now on the new device"), log.rfind("consuming again")) << log;
    // Periods dropped while stalled reached neither the device nor the dump.
    const long long dumped = atoll(command_output("soxi -s '" + wav + "'").c_str());
    EXPECT_GT(dumped, 0) << log;
    EXPECT_EQ(0, dumped % 256);
    EXPECT_LT(dumped, (long long)frames * 32) << log;
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] closed: " + std::to_string(dumped) + " samples")) << log;
}

TEST_F(ApuStall, SilentDriverAndNullSink)
{
    struct {
        const char *driver;
        const char *want;
    } const cases[] = {
        {"dummy", " [silent: no device output]\n"},
        {"no-such-driver", "[APU] no audio output opened: the host clock paces the APU and its sound is discarded\n"},
    };
    for (const auto &c : cases) {
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        stderr_capture_begin();
        MCPXAPUState *s = mcpx_apu_init_standalone(s_ram.data());
        ASSERT_NE(nullptr, s);
        mcpx_apu_mmio_write(s, APU_SECTL, APU_SECTL_RUN, 4);
        // Host clock or device queue: about 187 periods a second, never much faster.
        const auto t0 = std::chrono::steady_clock::now();
        const bool ran = audio_wait_for([&] { return mcpx_apu_frames(s) >= 8 * 40; }, 10000);
        const auto spent = std::chrono::steady_clock::now() - t0;
        mcpx_apu_shutdown(s);
        const std::string log = stderr_capture_end();
        EXPECT_TRUE(ran) << c.driver << "\n" << log;
        EXPECT_GE(spent, std::chrono::milliseconds(40 * 5333 / 1000 - 60)) << c.driver;
        EXPECT_NE(std::string::npos, log.find(c.want)) << c.driver << "\n" << log;
    }
}

// While the processor is not started the frame thread has nothing to play:
// the silent driver's device (and its thread, which would wake once a buffer)
// goes; the title's start brings it back and the queue paces the periods
// again; the stop finds it closed or open alike.
TEST_F(ApuStall, SilentDeviceGoesWhileNothingPlays)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const auto sdl_threads = [](int n) {
        return audio_wait_for([n] { return threads_named_from("SDLAudioP") == n; }, 5000);
    };
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        stderr_capture_begin();
        MCPXAPUState *s = mcpx_apu_init_standalone(s_ram.data());
        ASSERT_NE(nullptr, s);
        const bool closed = sdl_threads(0);
        bool reopened = true, ran = true;
        auto spent = std::chrono::steady_clock::duration::zero();
        if (start) {
            const auto t0 = std::chrono::steady_clock::now();
            mcpx_apu_mmio_write(s, APU_SECTL, APU_SECTL_RUN, 4);
            reopened = sdl_threads(1);
            ran = audio_wait_for([&] { return mcpx_apu_frames(s) >= 8 * 40; }, 10000);
            spent = std::chrono::steady_clock::now() - t0;
        }
        mcpx_apu_shutdown(s);
        const std::string log = stderr_capture_end();
        EXPECT_TRUE(closed) << log;
        EXPECT_TRUE(reopened) << log;
        EXPECT_TRUE(ran) << log;
        if (start)
            EXPECT_GE(spent, std::chrono::milliseconds(40 * 5333 / 1000 - 60)) << "paced by the queue";
        EXPECT_EQ(0, threads_named_from("SDLAudioP"));
        EXPECT_EQ(std::string::npos, log.find("SDL_OpenAudioDevice failed")) << log;
        EXPECT_NE(std::string::npos, log.find("[SDL2] shut down (")) << log;
    }
}

} // namespace
