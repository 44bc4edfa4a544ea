// The SDL2 audio output on SDL's own test drivers ("dummy" consumes in real
// time and plays nothing, "disk" writes to a file at a chosen pace); no real
// audio device is opened.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/apu_sdl2.h"
#include "support/xbe_tool.h"
#include "audio_env.h"

namespace {

const std::vector<int16_t> k_period(256 * 2, 0);

class Sdl2Output : public ::testing::Test {
protected:
    void SetUp() override { audio_env_clear(); }
    void TearDown() override
    {
        xa2_shutdown();
        audio_env_clear();
    }
};

TEST_F(Sdl2Output, BufferSettingsAreLimited)
{
    struct {
        const char *samples, *count;
        int want_samples, want_count;
    } const cases[] = {
        {nullptr, nullptr, 512, 4}, {"64", "1", 128, 2}, {"10000", "20", 4096, 8}, {"1024", "3", 1024, 3},
    };
    for (const auto &c : cases) {
        audio_env_clear();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (c.samples)
            setenv("RECOMP_AUDIO_BUF_SAMPLES", c.samples, 1);
        if (c.count)
            setenv("RECOMP_AUDIO_BUF_COUNT", c.count, 1);
        stderr_capture_begin();
        const int ok = xa2_init();
        const std::string log = stderr_capture_end();
        ASSERT_EQ(1, ok) << log;
        EXPECT_EQ(c.want_samples, xa2_get_buffer_size()) << log;
        EXPECT_EQ(c.want_count, xa2_get_buffer_count()) << log;
        char line[200];
        snprintf(line, sizeof line,
                 "[SDL2] audio initialized: driver dummy (48000 Hz stereo 16-bit, %d x %d-sample buffers, %.1f ms "
                 "queued max) [silent: no device output]\n",
                 c.want_count, c.want_samples, c.want_count * 1000.0 * c.want_samples / 48000);
        EXPECT_NE(std::string::npos, log.find(line)) << log;
        EXPECT_EQ(1, xa2_init());  // already open
        xa2_shutdown();
        EXPECT_EQ(0, xa2_is_active());
    }
}

TEST_F(Sdl2Output, HeadlessChoosesTheSilentDriver)
{
    setenv("RECOMP_HEADLESS", "1", 1);
    stderr_capture_begin();
    const int ok = xa2_init();
    const std::string log = stderr_capture_end();
    ASSERT_EQ(1, ok) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio initialized: driver dummy (")) << log;
    EXPECT_NE(std::string::npos, log.find(" [silent: no device output]\n")) << log;
    stderr_capture_begin();
    xa2_shutdown();
    const std::string end = stderr_capture_end();
    EXPECT_NE(std::string::npos, end.find("[SDL2] shut down (0 periods written, ")) << end;
    // The choice leaves the environment alone (other threads read it while
    // the audio starts) and leaves no default behind for a later opening.
    EXPECT_EQ(nullptr, getenv("SDL_AUDIODRIVER"));
    EXPECT_EQ(nullptr, SDL_GetHint(SDL_HINT_AUDIODRIVER));
    // A driver the user set still wins over the headless default.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    stderr_capture_begin();
    ASSERT_EQ(1, xa2_init());
    const std::string disk = stderr_capture_end();
    EXPECT_NE(std::string::npos, disk.find("[SDL2] audio initialized: driver disk (")) << disk;
}

TEST_F(Sdl2Output, NoDriverOpensNothing)
{
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    stderr_capture_begin();
    const int ok = xa2_init();
    const std::string log = stderr_capture_end();
    EXPECT_EQ(0, ok) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio init failed: ")) << log;
    EXPECT_EQ(0, xa2_is_active());
    EXPECT_EQ(0, xa2_queued_samples());
    EXPECT_EQ(0, xa2_submit_samples(k_period.data(), 256));
    EXPECT_EQ(0u, xa2_samples_played());
}

TEST_F(Sdl2Output, AnEmptyQueueCountsOneUnderrunUntilRefilled)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(1, xa2_init());
    const uint32_t before = xa2_underruns();
    EXPECT_EQ(0, xa2_queued_samples());  // nothing written yet: no underrun
    EXPECT_EQ(before, xa2_underruns());
    stderr_capture_begin();
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    EXPECT_TRUE(audio_wait_for([] { return xa2_queued_samples() == 0; }, 3000));
    EXPECT_EQ(0, xa2_queued_samples());
    EXPECT_EQ(before + 1, xa2_underruns());
    EXPECT_EQ(256u, xa2_samples_played());
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    EXPECT_TRUE(audio_wait_for([] { return xa2_queued_samples() == 0; }, 3000));
    EXPECT_EQ(before + 2, xa2_underruns());
    // A drain the frame thread announced is not an underrun.
    // (The frame thread parks after it: no queue polls while the queue drains.)
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    EXPECT_GT(xa2_queued_samples(), 0);
    xa2_expect_drain();
    EXPECT_TRUE(audio_wait_for([] { return xa2_samples_played() == 1024; }, 3000));
    EXPECT_EQ(0, xa2_queued_samples());
    EXPECT_EQ(before + 2, xa2_underruns());
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[SDL2] underrun x")) << log;
}

struct disk_env {
    std::string dir;
    disk_env()
    {
        char tmpl[] = "/tmp/apu_disk_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "1500", 1);
    }
    ~disk_env() { (void)system(("rm -rf '" + dir + "'").c_str()); }
};

// With nothing left to play the silent driver's device is closed, so that its
// thread stops waking once a buffer, and opened again at the release; the
// counts carry on. A device that plays somewhere (the disk driver here) stays.
TEST_F(Sdl2Output, HoldClosesOnlyTheSilentDeviceOnceItHasDrained)
{
    static constexpr uint32_t k_fifth = 9600;  // frames: 0.2 s at 48 kHz
    const struct {
        const char *driver;
        int held;
    } cases[] = {{"dummy", 1}, {"disk", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        audio_env_clear();
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        ASSERT_EQ(1, xa2_init());
        const auto threads = [](int n) { return audio_wait_for([n] { return threads_named_from("SDLAudioP") == n; }, 3000); };
        EXPECT_TRUE(threads(1));
        // A fifth of a second queued: the device (played in real time) cannot
        // have taken it all before the first hold, even when the test thread
        // is preempted for a while.
        const std::vector<int16_t> fifth(k_fifth * 2, 0);
        ASSERT_EQ(1, xa2_submit_samples(fifth.data(), k_fifth));
        const uint32_t underruns = xa2_underruns();
        xa2_expect_drain();
        int queued = -1;
        EXPECT_EQ(0, xa2_hold(&queued)) << "something is still queued";
        EXPECT_GT(queued, 0);
        EXPECT_TRUE(audio_wait_for([] { return xa2_samples_played() == k_fifth; }, 3000));
        EXPECT_EQ(c.held, xa2_hold(&queued));
        EXPECT_EQ(0, queued);
        EXPECT_EQ(c.held, xa2_hold(&queued)) << "a second hold changes nothing";
        EXPECT_TRUE(threads(1 - c.held));
        EXPECT_EQ(1, xa2_is_active());
        EXPECT_EQ(underruns, xa2_underruns()) << "a drain while held is no underrun";
        xa2_release();
        EXPECT_TRUE(threads(1));
        ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256)) << "the device takes periods again";
        EXPECT_TRUE(audio_wait_for([] { return xa2_samples_played() == k_fifth + 256; }, 3000));
        // Held again, the output shuts down cleanly.
        EXPECT_EQ(c.held, xa2_hold(&queued));
        xa2_shutdown();
        EXPECT_EQ(0, threads_named_from("SDLAudioP"));
        EXPECT_EQ(0, xa2_is_active());
    }
}

TEST_F(Sdl2Output, AStalledDeviceIsReplacedWithoutBlocking)
{
    disk_env disk;
    ASSERT_EQ(1, xa2_init());
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    stderr_capture_begin();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, xa2_recover(nullptr, nullptr));
    const auto spent = std::chrono::steady_clock::now() - t0;
    const bool taken = audio_wait_for([] { return xa2_queued_samples() == 0; }, 10000);
    const std::string log = stderr_capture_end();
    EXPECT_LT(spent, std::chrono::milliseconds(500));
    EXPECT_TRUE(taken) << log;
    EXPECT_NE(std::string::npos, log.find("not consuming: SDL says playing, driver disk, ")) << log;
    EXPECT_NE(std::string::npos, log.find("; opening a new one (attempt 1)\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio: new device ")) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] audio: now on the new device ")) << log;
    EXPECT_NE(std::string::npos, log.find("(the stalled ")) << log;
    // The new device takes periods.
    EXPECT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    EXPECT_GT(xa2_queued_samples(), 0);
}

TEST_F(Sdl2Output, RecoveryOffLeavesTheDeviceAlone)
{
    disk_env disk;
    setenv("RECOMP_AUDIO_RECOVER", "0", 1);
    ASSERT_EQ(1, xa2_init());
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    stderr_capture_begin();
    xa2_recover(nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    xa2_queued_samples();
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("; left alone (RECOMP_AUDIO_RECOVER=0) (attempt ")) << log;
    EXPECT_EQ(std::string::npos, log.find("new device")) << log;
}

TEST_F(Sdl2Output, StallTestPausesTheDeviceOnce)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("RECOMP_AUDIO_STALL_TEST", "1", 1);
    ASSERT_EQ(1, xa2_init());
    stderr_capture_begin();
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    ASSERT_EQ(1, xa2_submit_samples(k_period.data(), 256));
    const std::string log = stderr_capture_end();
    EXPECT_EQ(log.find("RECOMP_AUDIO_STALL_TEST"), log.rfind("RECOMP_AUDIO_STALL_TEST")) << log;
    EXPECT_NE(std::string::npos, log.find("[SDL2] RECOMP_AUDIO_STALL_TEST: the device stops pulling\n")) << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(512, xa2_queued_samples());  // paused: nothing drains
}

// When the process ends right after it, the shutdown reports as always but
// leaves the device and the audio subsystem for the process's end: closing
// would wait for SDL's audio thread to finish sleeping a whole period.
TEST_F(Sdl2Output, ShutdownBeforeTheProcessEndsClosesNothing)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(1, xa2_init());
    xa2_process_ending();
    stderr_capture_begin();
    xa2_shutdown();
    const std::string end = stderr_capture_end();
    EXPECT_NE(std::string::npos, end.find("[SDL2] shut down (0 periods written, ")) << end;
    EXPECT_EQ(0, xa2_is_active());
    EXPECT_NE(0u, SDL_WasInit(SDL_INIT_AUDIO)) << "the subsystem is left to the process's end";
}

} // namespace
