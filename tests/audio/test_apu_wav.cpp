// The WAV dump: files read back by sox's soxi, the header refreshed each
// second (a process that dies without finishing still leaves a readable
// file), the length cap, the format's own size limit, the bounded close of
// the watchdog against a writer blocked on a pipe, and SIGINT, SIGTERM and
// SIGHUP finishing the file of a child process before it dies of the signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/apu_core.h"
#include "audio/apu_mixer.h"
#include "audio/apu_wav.h"
#include "support/fork_child.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// Frames with a recognisable pattern: left = index, right = -index.
std::vector<int16_t> pattern(int frames, int first = 0)
{
    std::vector<int16_t> v(2 * (size_t)frames);
    for (int i = 0; i < frames; i++) {
        v[2 * (size_t)i] = (int16_t)(first + i);
        v[2 * (size_t)i + 1] = (int16_t)-(first + i);
    }
    return v;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// soxi's answer for one field ("-s" samples, "-r" rate, "-c" channels, "-b" bits, "-D" seconds).
std::string soxi(const char *field, const std::string &path)
{
    return command_output(std::string("soxi ") + field + " '" + path + "' 2>/dev/null");
}

class ApuWav : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = temp_dir_make("apu_wav");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        stderr_capture_begin();
        apu_wav_close();
        stderr_capture_end();
        temp_dir_remove(dir);
    }
};

TEST_F(ApuWav, TwoSecondCapGivesNinetySixThousandFrames)
{
    const std::string path = dir + "/cap.wav";
    stderr_capture_begin();
    ASSERT_EQ(1, apu_wav_open(path.c_str(), 2.0));
    EXPECT_EQ(1, apu_wav_is_open());
    EXPECT_EQ(0, apu_wav_open((dir + "/second.wav").c_str(), 0));  // one recording at a time
    // Irregular calls: more than a piece at once, and a last call that runs past the cap.
    const std::vector<int16_t> frames = pattern(3000);
    int written = 0;
    while (apu_wav_is_open() && written < 200000) {
        apu_wav_write(frames.data(), 3000);
        written += 3000;
    }
    const std::string log = stderr_capture_end();
    EXPECT_EQ(0, apu_wav_is_open());
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] writing " + path + " (48000 Hz s16 stereo, capped)\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] closed: 96000 samples (2.00 s)\n")) << log;
    EXPECT_EQ(-1, file_size(dir + "/second.wav"));
    EXPECT_EQ(384044, file_size(path));
    EXPECT_EQ("96000", soxi("-s", path));
    EXPECT_EQ("48000", soxi("-r", path));
    EXPECT_EQ("2", soxi("-c", path));
    EXPECT_EQ("16", soxi("-b", path));
    // The samples went in as given: sox prints the 1,000th frame (index 999 of the pattern).
    const std::string frame = command_output("sox '" + path + "' -t s16 - trim 999s 1s | od -An -td2");
    EXPECT_NE(std::string::npos, frame.find("999")) << frame;
    EXPECT_NE(std::string::npos, frame.find("-999")) << frame;
    // Writes after the cap are ignored; so are bad arguments.
    apu_wav_write(frames.data(), 3000);
    apu_wav_write(nullptr, 10);
    EXPECT_EQ(384044, file_size(path));
}

TEST_F(ApuWav, BadArgumentsAndUnwritablePaths)
{
    EXPECT_EQ(0, apu_wav_open("", 0));
    EXPECT_EQ(0, apu_wav_open(nullptr, 0));
    stderr_capture_begin();
    EXPECT_EQ(0, apu_wav_open((dir + "/no/such/folder/x.wav").c_str(), 0));
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] cannot open " + dir + "/no/such/folder/x.wav: No such file"))
        << log;
    EXPECT_EQ(0, apu_wav_is_open());
    EXPECT_EQ(1, apu_wav_close_nowait(0));  // nothing open
    const std::string path = dir + "/small.wav";
    ASSERT_EQ(1, apu_wav_open(path.c_str(), 0));
    const std::vector<int16_t> frames = pattern(16);
    apu_wav_write(frames.data(), 0);
    apu_wav_write(frames.data(), -5);
    stderr_capture_begin();
    EXPECT_EQ(1, apu_wav_close_nowait(0));
    const std::string closed = stderr_capture_end();
    EXPECT_NE(std::string::npos, closed.find("[AUDIO-WAV] closed: 0 samples (0.00 s)\n")) << closed;
    EXPECT_EQ(44, file_size(path));
    EXPECT_EQ("0", soxi("-s", path));
}

// A process that dies without finishing: the header on disk describes the
// last whole second written.
void die_after_two_and_a_half_seconds(void)
{
    const char *path = getenv("APU_WAV_TEST_PATH");
    if (!apu_wav_open(path, 0))
        _exit(2);
    const std::vector<int16_t> frames = pattern(256);
    for (int i = 0; i < 120000 / 256; i++)
        apu_wav_write(frames.data(), 256);
    _exit(0);  // no exit handlers: as a crash leaves it
}

TEST_F(ApuWav, HeaderIsRefreshedEverySecond)
{
    const std::string path = dir + "/killed.wav";
    setenv("APU_WAV_TEST_PATH", path.c_str(), 1);
    const int status = fork_child_run(die_after_two_and_a_half_seconds, 30);
    unsetenv("APU_WAV_TEST_PATH");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // 468 periods were written; what stdio still buffered is lost with the process.
    EXPECT_LE(file_size(path), 44 + 4 * 119808);
    EXPECT_GT(file_size(path), 44 + 4 * 119808 - 8192);
    EXPECT_EQ("96000", soxi("-s", path));        // the header of the second refresh
}

// The header's 32-bit data size: a dump stops before it would overflow.
TEST_F(ApuWav, DumpEndsBeforeTheHeaderSizeOverflows)
{
    const std::string path = dir + "/full.wav";
    stderr_capture_begin();
    ASSERT_EQ(1, apu_wav_open(path.c_str(), 0));
    ASSERT_EQ(1, apu_wav_skip(APU_WAV_MAX_FRAMES - 100));  // a sparse hole up to 100 frames before the limit
    const std::vector<int16_t> frames = pattern(256);
    apu_wav_write(frames.data(), 256);
    const std::string log = stderr_capture_end();
    EXPECT_EQ(0, apu_wav_is_open());
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] the file holds all a WAV header can describe (1073741812 "
                                          "samples); it ends here\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] closed: 1073741812 samples (")) << log;
    EXPECT_EQ(44 + 4 * (long long)APU_WAV_MAX_FRAMES, file_size(path));
    EXPECT_EQ("1073741812", soxi("-s", path));
    const std::string head = command_output("od -An -tu4 -j4 -N4 '" + path + "'; od -An -tu4 -j40 -N4 '" + path + "'");
    EXPECT_NE(std::string::npos, head.find("4294967284")) << head;  // RIFF size: data + 36
    EXPECT_NE(std::string::npos, head.find("4294967248")) << head;  // data size
    // A cap beyond the limit is held to it.
    remove(path.c_str());
    ASSERT_EQ(1, apu_wav_open(path.c_str(), 1e12));
    ASSERT_EQ(1, apu_wav_skip(APU_WAV_MAX_FRAMES));
    stderr_capture_begin();
    apu_wav_write(frames.data(), 256);
    const std::string log2 = stderr_capture_end();
    EXPECT_EQ(0, apu_wav_is_open());
    EXPECT_NE(std::string::npos, log2.find("[AUDIO-WAV] closed: 1073741812 samples (")) << log2;
    remove(path.c_str());
}

// The watchdog's close gives up when a writer holds the dump: here the writer
// is blocked on a full pipe with no one reading.
TEST_F(ApuWav, CloseNowaitGivesUpOnABusyDump)
{
    const std::string fifo = dir + "/pipe.wav";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    stderr_capture_begin();
    ASSERT_EQ(1, apu_wav_open(fifo.c_str(), 0));
    std::atomic<int> done{0};
    std::thread writer([&] {
        const std::vector<int16_t> frames = pattern(48000);
        apu_wav_write(frames.data(), 48000);  // 192,000 bytes: more than the pipe holds
        done = 1;
    });
    // The writer is blocked once the pipe is full.
    int queued = 0;
    for (int i = 0; i < 2000 && queued < 60000; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ioctl(reader, FIONREAD, &queued);
    }
    ASSERT_GE(queued, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, done.load());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, apu_wav_close_nowait(150));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, apu_wav_close_nowait((uint32_t)-5));  // a negative time counts as 0
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    // Drain the pipe: the writer finishes, the close goes through.
    std::vector<char> sink(1 << 16);
    while (!done.load()) {
        if (read(reader, sink.data(), sink.size()) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    while (read(reader, sink.data(), sink.size()) > 0) {
    }
    EXPECT_EQ(1, apu_wav_close_nowait(500));
    const std::string log = stderr_capture_end();
    EXPECT_NE(std::string::npos, log.find("[AUDIO-WAV] closed: 48000 samples (1.00 s)\n")) << log;
    EXPECT_EQ(0, apu_wav_is_open());
    close(reader);
}

// ---- Signals, in a child process ------------------------------------------------------------

const apu_output k_no_output = {
    [] { return 0; }, [] { return 0; }, [](void *, void *) { return 0; },
    [](const int16_t *, uint32_t) { return 0; }, [] { return 512; }, [] { return 4; },
};

// The child: the processor with the dump on and the test tone playing, until a signal ends it.
TEST(ApuWavChild, DISABLED_RecordsUntilASignal)
{
    if (!getenv("RECOMP_AUDIO_WAV"))
        FAIL() << "runs only as the child of ApuWav.SignalsFinishTheFile, which sets RECOMP_AUDIO_WAV";
    std::vector<uint8_t> ram(1 << 20);
    mcpx_apu_set_output(&k_no_output);
    MCPXAPUState *s = mcpx_apu_init_standalone(ram.data());
    ASSERT_NE(nullptr, s);
    mcpx_apu_play_test_tone(s);
    fprintf(stderr, "child: recording\n");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ADD_FAILURE() << "no signal came";
}

TEST_F(ApuWav, SignalsFinishTheFileAndTheProcessDiesOfThem)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string path = dir + "/signal" + std::to_string(sig) + ".wav";
        program_run r;
        ASSERT_TRUE(program_start(&r, {"/proc/self/exe", "--gtest_filter=ApuWavChild.*", "--gtest_also_run_disabled_tests"},
                                  {"RECOMP_AUDIO_WAV=" + path, "-RECOMP_AUDIO_WAV_SECS", "SDL_AUDIODRIVER=dummy"}));
        ASSERT_TRUE(program_wait_text(&r, "child: recording", 30000)) << r.out << r.err;
        // Half a second of tone at least, so the file has more than its first header.
        for (int i = 0; i < 6000 && file_size(path) < 44 + 4 * 24000; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, kill(r.pid, sig));
        const int status = program_finish(&r, 30000);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status << "\n" << r.err;
        EXPECT_EQ(sig, WTERMSIG(status)) << r.err;
        const long long size = file_size(path);
        const std::string samples = soxi("-s", path);
        ASSERT_FALSE(samples.empty()) << r.err;
        const long long n = atoll(samples.c_str());
        EXPECT_GT(n, 24000) << r.err;
        EXPECT_EQ(size, 44 + 4 * n) << r.err;  // the header tells the whole length
        EXPECT_EQ(0, n % 256) << r.err;        // whole periods
        EXPECT_NE(std::string::npos, r.err.find("[AUDIO-WAV] closed: " + samples + " samples (")) << r.err;
    }
}

} // namespace
