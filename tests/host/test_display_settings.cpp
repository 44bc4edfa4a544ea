// The display settings and the settings file, in process, with the
// configuration folder in a fresh temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "guest/marlune_profile.h"
#include "host/display_settings.h"
#include "platform/plat_time.h"
#include "support/program_run.h"

namespace {

// Drives the settings code through a real file: a test writes the text, calls the getters, setters
// or zel_display_init, then compares the values, the printed lines and the bytes left in the file.
// Each test gets its own temporary folder, but the display values belong to the process and
// outlive a test. A test that looks at them therefore writes its file and calls init() first,
// which replaces whatever an earlier test left.
class DisplaySettings : public ::testing::Test {
  protected:
    std::string tmp;
    std::string file;
    void SetUp() override
    {
        tmp = temp_dir_make("settings");
        ASSERT_FALSE(tmp.empty());
        file = settings_env_fresh(tmp);
    }
    void TearDown() override
    {
        // The folder is about to go, so the variable must not lead a later test to it.
        unsetenv("MARLUNE_CONFIG_DIR");
        temp_dir_remove(tmp);
    }
    void write_file(const std::string &text)
    {
        // Fails harmlessly when the folder is already there, as on a second call in one test. The
        // stream below truncates, so each call replaces the whole file.
        mkdir((tmp + "/config").c_str(), 0755);
        std::ofstream(file, std::ios::binary) << text;
    }
    // zel_display_init's output.
    std::string init()
    {
        testing::internal::CaptureStdout();
        zel_display_init();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(DisplaySettings, GetReadsTheLastLineOfTheKey)
{
    EXPECT_EQ(zel_setting_get("fps="), nullptr);  // no file
    write_file("fps=120\nkey_fire=mouse1\r\nfps=60\nscale=2");
    ASSERT_NE(zel_setting_get("fps="), nullptr);
    EXPECT_STREQ(zel_setting_get("fps="), "60");
    // The file has "\r\n" after this value; the carriage return is not part of what comes back.
    EXPECT_STREQ(zel_setting_get("key_fire="), "mouse1");
    EXPECT_STREQ(zel_setting_get("scale="), "2");  // no line end at the end of the file
    EXPECT_EQ(zel_setting_get("aspect="), nullptr);
    write_file("stereo=" + std::string(100, '1') + "\n");
    // A value is cut to 63 characters, here from 100.
    EXPECT_EQ(strlen(zel_setting_get("stereo=")), 63u);
}

// A long line is one line: its tail never reads as a key of its own.
TEST_F(DisplaySettings, LongLinesAreReadWhole)
{
    for (size_t len : {200u, 250u, 251u, 252u, 255u, 256u, 300u, 511u, 512u, 5000u}) {
        SCOPED_TRACE(len);
        std::string line = "key_pad=" + std::string(len, 'x');
        // The line keeps its size and its last 8 bytes become "fps=180\n", so that text starts at
        // offset len. With len 255, a reader taking 255 bytes at a time would meet "fps=180" as a
        // fresh line and return 180. The other lengths lie around the same kind of edge at 256 and
        // 512, or far past both.
        line.replace(line.size() - 8, 8, "fps=180\n");
        write_file("fps=120\n" + line);
        EXPECT_STREQ(zel_setting_get("fps="), "120");
        zel_setting_put("aspect=", "4:3");
        // The put has to copy the long line unbroken as well, with its own key added after it.
        EXPECT_EQ(read_text(file), "fps=120\n" + line + "aspect=4:3\n");
    }
}

TEST_F(DisplaySettings, PutKeepsEveryOtherLineInOrder)
{
    write_file("key_fire=mouse1\nfps=120\nkey_coin=5\nfps=180\nkey_start=1");
    // Both old fps lines go and one new line is added at the end. The last line had no line end;
    // it gets one, or the new key would run into it.
    EXPECT_EQ(zel_setting_put("fps=", "240"), 0);
    EXPECT_EQ(read_text(file), "key_fire=mouse1\nkey_coin=5\nkey_start=1\nfps=240\n");
    // The new text is written beside the settings and renamed over them, so no temporary file
    // remains after a success.
    EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1);
    // A leftover temporary file is overwritten.
    std::ofstream(file + ".tmp") << "garbage\nfps=60\n";
    EXPECT_EQ(zel_setting_put("aspect=", "16:9"), 0);
    EXPECT_EQ(read_text(file), "key_fire=mouse1\nkey_coin=5\nkey_start=1\nfps=240\naspect=16:9\n");
    // The folder is made when missing.
    temp_dir_remove(tmp + "/config");
    EXPECT_EQ(zel_setting_put("stereo=", "1"), 0);
    EXPECT_EQ(read_text(file), "stereo=1\n");
}

// A write that cannot finish reports it and leaves everything where it was.
TEST_F(DisplaySettings, FailedWriteKeepsTheFile)
{
    // The rename over the settings fails: something that is not a file is in its place.
    mkdir((tmp + "/config").c_str(), 0755);
    // A file cannot be renamed over a folder, so the put gets as far as the rename and fails
    // there. The file inside shows that nothing in the way was deleted.
    mkdir(file.c_str(), 0755);
    std::ofstream(file + "/keep") << "fps=120\n";
    EXPECT_EQ(zel_setting_put("fps=", "60"), -1);
    EXPECT_EQ(read_text(file + "/keep"), "fps=120\n");
    // The failed put removes its temporary file too.
    EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1);
    temp_dir_remove(file);

    // The temporary file cannot be made.
    write_file("fps=120\n");
    // A folder with the temporary file's name keeps that file from being opened for writing, so
    // this put fails before it reaches the settings.
    mkdir((file + ".tmp").c_str(), 0755);
    EXPECT_EQ(zel_setting_put("fps=", "60"), -1);
    EXPECT_EQ(read_text(file), "fps=120\n");
}

// The menu and the input thread write at the same time: every key stays, no
// line is cut.
TEST_F(DisplaySettings, TwoThreadsPutWithoutLosingAKey)
{
    write_file("key_fire=mouse1\n");
    auto writer = [](char tag) {
        for (int i = 0; i < 1000; ++i) {
            // The "=" is part of the key, so "a1=" does not match the line "a10=30".
            const std::string key = std::string(1, tag) + std::to_string(i) + "=";
            ASSERT_EQ(zel_setting_put(key.c_str(), std::to_string(i * 3).c_str()), 0);
            // Its own thread's buffer: another thread's read does not change it.
            const char *v = zel_setting_get(key.c_str());
            ASSERT_NE(v, nullptr);
            ASSERT_EQ(std::string(v), std::to_string(i * 3));
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    const std::string text = read_text(file);
    ASSERT_FALSE(text.empty());
    // A file cut short in the middle of a line would not end in a line end.
    EXPECT_EQ(text.back(), '\n');
    std::map<std::string, std::string> seen;
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        // emplace reports false for a key it already holds, so a key written twice fails here.
        EXPECT_TRUE(seen.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << line;
    }
    // The one line from the start plus 1000 from each of the two writers.
    EXPECT_EQ(count, 2001);
    EXPECT_EQ(seen["key_fire"], "mouse1");
    for (char tag : {'a', 'b'})
        for (int i = 0; i < 1000; ++i)
            EXPECT_EQ(seen[std::string(1, tag) + std::to_string(i)], std::to_string(i * 3)) << tag << i;
}

// Lies outside the 0 and 1 that zel_wide_get is compared with, so it can mark rows whose aspect
// depends on the profile; the test swaps in the real value.
enum : uint32_t { k_profile_wide = 2 };  // the profile's default aspect

// One start-up: what the file and the environment hold, and the values and warning that must
// follow. The env entries leave out the MARLUNE_ prefix. scale10 is the scale in tenths, so 1.5 is
// 15; wide is 1 for 16:9 and 0 for 4:3.
struct init_case {
    const char *name;
    const char *file;                 // settings file text
    std::vector<std::string> env;     // MARLUNE_ settings
    uint32_t fps, scale10, wide, stereo;
    const char *message;              // a warning line, or ""
};

// A bad environment value does not fall back to the file: FPS=90 over fps=180 gives 60, with a
// warning. A bad file value gives the default silently. An unknown aspect gives 4:3, not the
// profile's default. Scales round to a tenth, so 1.49 becomes 15. The huge numbers are picked to
// look valid after a wrap: 429496731.05 is 4294967310.5 tenths, which less 2^32 is 14.5 and rounds
// to 15; 18446744073709551736 less 2^64 is 120.
const init_case k_init_cases[] = {
    {"defaults", "", {}, 60, 10, k_profile_wide, 0, ""},
    {"the file", "fps=180\nscale=3\naspect=4:3\nstereo=1\n", {}, 180, 30, 0, 1, ""},
    {"last line wins", "fps=120\nfps=60\n", {}, 60, 10, k_profile_wide, 0, ""},
    {"a file rate off the steps", "fps=90\nscale=2.5\naspect=square\n", {}, 60, 10, 0, 0, ""},
    {"the environment first", "fps=180\n", {"FPS=240", "SCALE=1.49", "ASPECT=wide", "STEREO=1"}, 240, 15, 1, 1, ""},
    {"an environment rate off the steps", "fps=180\n", {"FPS=90"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_FPS=90: not 60..240 in steps of 60; using 60\n"},
    {"an environment scale off the list", "scale=3\n", {"SCALE=2.5"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=2.5: not 1, 1.5, 2, 3 or 4; using 1\n"},
    // Numbers far outside any scale: no wrap-around to a scale on the list.
    {"a huge environment scale", "", {"SCALE=1e+21"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=1e+21: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"a scale that wraps to 1.5", "", {"SCALE=429496731.05"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=429496731.05: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"a negative scale", "", {"SCALE=-4.5"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=-4.5: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"not a number", "", {"SCALE=nan"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=nan: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"a file scale out of range", "scale=429496731.05\nfps=inf\n", {}, 60, 10, k_profile_wide, 0, ""},
    {"an unknown aspect", "aspect=16:9\n", {"ASPECT=16/9"}, 60, 10, 0, 0,
     "[ZEL] MARLUNE_ASPECT=16/9: not 4:3 or 16:9; using 4:3\n"},
    {"16x9 in the file", "aspect=16x9\n", {}, 60, 10, 1, 0, ""},
    {"4:3 from the environment", "aspect=16:9\n", {"ASPECT=4:3", "STEREO=0"}, 60, 10, 0, 0, ""},
    // An environment value is one of the exact forms or gets the warning.
    {"a rate with letters after it", "fps=180\n", {"FPS=120abc"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_FPS=120abc: not 60..240 in steps of 60; using 60\n"},
    {"a rate with a blank before it", "", {"FPS= 120"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_FPS= 120: not 60..240 in steps of 60; using 60\n"},
    {"a signed rate", "", {"FPS=+120"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_FPS=+120: not 60..240 in steps of 60; using 60\n"},
    {"a rate of many digits", "", {"FPS=18446744073709551736"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_FPS=18446744073709551736: not 60..240 in steps of 60; using 60\n"},
    {"a rate with leading zeros", "", {"FPS=0120"}, 120, 10, k_profile_wide, 0, ""},
    {"a scale with its x", "scale=3\n", {"SCALE=4x"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=4x: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"a scale in exponent form", "", {"SCALE=2e0"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=2e0: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"a scale of two points", "", {"SCALE=1.5.0"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=1.5.0: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"a scale with a trailing point", "", {"SCALE=3."}, 60, 30, k_profile_wide, 0, ""},
    {"a scale with a leading point", "", {"SCALE=.15e1"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_SCALE=.15e1: not 1, 1.5, 2, 3 or 4; using 1\n"},
    {"stereo yes", "stereo=1\n", {"STEREO=yes"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_STEREO=yes: not a whole number (1 on, 0 off); using 0\n"},
    {"stereo on", "", {"STEREO=on"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_STEREO=on: not a whole number (1 on, 0 off); using 0\n"},
    {"stereo 1 with letters", "", {"STEREO=1abc"}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_STEREO=1abc: not a whole number (1 on, 0 off); using 0\n"},
    {"stereo empty", "", {"STEREO="}, 60, 10, k_profile_wide, 0,
     "[ZEL] MARLUNE_STEREO=: not a whole number (1 on, 0 off); using 0\n"},
    {"stereo 2 is on", "", {"STEREO=2"}, 60, 10, k_profile_wide, 1, ""},
    {"the file's values keep their lenient reading", "fps=120abc\nstereo=1 \n", {}, 120, 10, k_profile_wide, 1,
     ""},
};

TEST_F(DisplaySettings, InitReadsEnvironmentThenFileThenDefault)
{
    // The cases share one process, so init() must set all four values afresh; one left from the
    // row before would show up here.
    for (const init_case &c : k_init_cases) {
        SCOPED_TRACE(c.name);
        write_file(c.file);
        // Split at the first "=". "STEREO=" sets an empty value, which is not the same as unset:
        // it draws a warning.
        for (const std::string &e : c.env)
            setenv(("MARLUNE_" + e.substr(0, e.find('='))).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        const std::string out = init();
        // Cleared straight after init(), so the next row starts without them. The getters below
        // return what init() stored.
        for (const std::string &e : c.env)
            unsetenv(("MARLUNE_" + e.substr(0, e.find('='))).c_str());
        EXPECT_EQ(zel_fps_get(), c.fps);
        EXPECT_EQ(zel_scale10_get(), c.scale10);
        const uint32_t wide = c.wide == k_profile_wide ? (marlune_profile()->wide_default ? 1 : 0) : c.wide;
        EXPECT_EQ(zel_wide_get(), wide);
        EXPECT_EQ(zel_stereo_get(), c.stereo);
        char summary[160];
        // The internal size is 640x480 times the scale, so scale10 15 gives 960x720. The aspect
        // does not change it.
        snprintf(summary, sizeof summary, "[ZEL] display %u fps (game 60)%s, %ux%u internal, %s%s\n", c.fps,
                 c.fps > 60 ? " motion-interpolated" : "", c.scale10 * 64, c.scale10 * 48, wide ? "16:9" : "4:3",
                 c.stereo ? ", stereo 3D" : "");
        // Compares the whole output: the warning comes before the summary, and a row without a
        // warning prints the summary alone.
        EXPECT_EQ(out, std::string(c.message) + summary);
        // Nothing read at start-up is written back.
        EXPECT_EQ(read_text(file), c.file);
    }
}

TEST_F(DisplaySettings, SettersSaveAtOnce)
{
    write_file("key_fire=mouse1\naspect=16:9\n");
    // Starts from 60 fps, scale 1, 16:9 and no stereo, so the first valid call to each setter
    // below is a real change.
    init();
    testing::internal::CaptureStdout();
    zel_scale10_set(15);
    zel_scale10_set(25);  // not a scale
    zel_scale10_set(15);  // unchanged
    zel_scale_set(3);
    zel_scale_set(5);
    zel_fps_set(90);
    zel_fps_set(180);
    zel_fps_set(180);
    zel_wide_set(0);
    zel_wide_set(0);
    // Any value but 0 counts as on; it is saved as 1.
    zel_stereo_set(7);
    const std::string out = testing::internal::GetCapturedStdout();
    // Eleven calls give five lines: a value that is refused or already set prints nothing.
    EXPECT_EQ(out,
              "[ZEL] internal resolution 960x720\n"
              "[ZEL] internal resolution 1920x1440\n"
              "[ZEL] display 180 fps\n"
              "[ZEL] aspect 4:3\n"
              "[ZEL] stereo 3D on\n");
    // A saved key moves to the end, so the order is that of each key's last save. The old aspect
    // line is gone from its place, and scale=1.5 was replaced by scale=3.
    EXPECT_EQ(read_text(file), "key_fire=mouse1\nscale=3\nfps=180\naspect=4:3\nstereo=1\n");
    EXPECT_EQ(zel_scale_get(), 3u);
    EXPECT_FLOAT_EQ(zel_scale_getf(), 3.0f);
    zel_scale10_set(15);
    EXPECT_STREQ(zel_setting_get("scale="), "1.5");
    // The whole-number getter gives 2 for a scale of 1.5; code that needs the exact scale reads
    // zel_scale_getf or zel_scale10_get.
    EXPECT_EQ(zel_scale_get(), 2u);
    EXPECT_FLOAT_EQ(zel_scale_getf(), 1.5f);
    // The file read back gives the same settings.
    init();
    EXPECT_EQ(zel_fps_get(), 180u);
    EXPECT_EQ(zel_scale10_get(), 15u);
    EXPECT_EQ(zel_wide_get(), 0u);
    EXPECT_EQ(zel_stereo_get(), 1u);
}

TEST_F(DisplaySettings, ToggleTakesOneCallPerQuarterSecond)
{
    write_file("fps=180\n");
    init();
    // The order the toggle steps through: 60, 120, 180 and back to 60. It does not visit 240,
    // though that is a valid rate.
    const auto next = [](uint32_t fps) { return fps == 60 ? 120u : fps == 120 ? 180u : 60u; };
    // A toggle writes the settings file; on a busy machine two calls may lie more than a quarter
    // second apart: such a pair proves nothing and is tried again.
    uint32_t fps = zel_fps_get();
    bool close_pair = false;
    for (int attempt = 0; attempt < 5 && !close_pair; attempt++) {
        usleep(300000);  // past any earlier toggle
        // Taken before the first toggle and compared after the second, so the measured time is
        // never shorter than the gap between them. Under 200 ms it proves that the second call
        // fell inside the quarter second.
        const uint64_t t0 = plat_time_now_ns();
        zel_fps_toggle();
        EXPECT_EQ(zel_fps_get(), next(fps));  // from 180 to 60 the first time
        fps = next(fps);
        zel_fps_toggle();  // within 0.25 s: ignored
        close_pair = plat_time_now_ns() - t0 < 200000000ull;
        if (close_pair) {
            EXPECT_EQ(zel_fps_get(), fps);
            // The file must agree with the value in memory, so the ignored call saved nothing
            // either.
            EXPECT_EQ(std::to_string(fps), zel_setting_get("fps="));
        } else {
            // In a slow pair the second toggle may have counted or not, so the next try goes on
            // from the rate that is really set.
            fps = zel_fps_get();
        }
    }
    EXPECT_TRUE(close_pair) << "no two toggles within 0.2 s in five tries";
    // Past the quarter second again: an ignored call must not block the toggle for good.
    usleep(300000);
    zel_fps_toggle();
    EXPECT_EQ(zel_fps_get(), next(fps));
    EXPECT_EQ(std::to_string(next(fps)), zel_setting_get("fps="));
}

}  // namespace
