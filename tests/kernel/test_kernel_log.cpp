// The kernel log file: its line format, its levels and XBOX_LOG_LEVEL, its
// emptying at each start and the standard-error fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "kernel/kernel_bridge.h"
#include "kernel/kernel_log.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

// Each test works in a folder of its own, with the log level as it starts.
class KernelLog : public ::testing::Test {
protected:
    // kernel_log_open takes no path, so each test first moves into a fresh folder and later reads
    // the log there. The old working directory is saved before the move because TearDown has to go
    // back to it.
    void SetUp() override
    {
        dir = temp_dir_make("kernel-log");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // A value inherited from the shell would replace the INFO level as soon as a test opens
        // the log.
        unsetenv("XBOX_LOG_LEVEL");
        g_log_level = XBOX_LOG_INFO;
    }
    void TearDown() override
    {
        // Most tests have closed the log by now, so closing twice has to be harmless. The call
        // matters when an ASSERT ended the test early with the log still open.
        kernel_log_close();
        unsetenv("XBOX_LOG_LEVEL");
        g_log_level = XBOX_LOG_INFO;
        EXPECT_EQ(chdir(old_cwd), 0);
        temp_dir_remove(dir);
    }
    // The tests call this only after the log has been closed, so the text is complete.
    std::string log() { return read_text(dir + "/xbox_kernel.log"); }
    std::string dir;
    char old_cwd[4096];
};

} // namespace

TEST_F(KernelLog, LineFormat)
{
    kernel_log_open();
    xbox_log(XBOX_LOG_ERROR, "THUNK", "Unresolved kernel ordinal %u", 256u);
    xbox_log(XBOX_LOG_WARN, "SYNC", "%s=%d", "x", -4);
    xbox_log(XBOX_LOG_INFO, "CRYPTO", "wide category");
    xbox_log(XBOX_LOG_INFO, "LONGCATEGORY", "longer than the field");
    kernel_log_close();
    const std::string text = log();
    // The time is matched by shape alone, since its value changes with each run. Group 2 is the
    // rest of the line, and as the dot stops at a newline, each log line gives one match.
    const std::regex line(R"((\[\d\d:\d\d:\d\d\.\d\d\d\] )(.*)\n)");
    std::vector<std::string> bodies;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        bodies.push_back((*it)[2]);
    ASSERT_EQ(bodies.size(), 4u) << text;
    // The level word fills five columns and the category at least six: THUNK gets one space,
    // CRYPTO none, and LONGCATEGORY widens its field instead of being cut.
    EXPECT_EQ(bodies[0], "ERROR [THUNK ] Unresolved kernel ordinal 256");
    EXPECT_EQ(bodies[1], "WARN  [SYNC  ] x=-4");
    EXPECT_EQ(bodies[2], "INFO  [CRYPTO] wide category");
    EXPECT_EQ(bodies[3], "INFO  [LONGCATEGORY] longer than the field");
}

TEST_F(KernelLog, LevelsAndTheirWords)
{
    EXPECT_STREQ(kernel_log_level_word(0), "ERROR");
    EXPECT_STREQ(kernel_log_level_word(1), "WARN ");
    EXPECT_STREQ(kernel_log_level_word(2), "INFO ");
    EXPECT_STREQ(kernel_log_level_word(3), "DEBUG");
    EXPECT_STREQ(kernel_log_level_word(4), "TRACE");
    // Numbers past the last level, up to the largest 32-bit value, must give the placeholder and
    // not index beyond the words.
    EXPECT_STREQ(kernel_log_level_word(5), "?????");
    EXPECT_STREQ(kernel_log_level_word(0xFFFFFFFFu), "?????");

    // XBOX_LOG_LEVEL is clamped to 0..4; unset keeps the level.
    const struct {
        const char *value;
        int32_t level;
    } cases[] = {{nullptr, XBOX_LOG_INFO}, {"-3", 0}, {"9", 4}, {"3", 3}, {"0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // kernel_log_open can change this global, so each case starts again from INFO. Otherwise a
        // case would inherit the level of the one before.
        g_log_level = XBOX_LOG_INFO;
        if (c.value)
            setenv("XBOX_LOG_LEVEL", c.value, 1);
        else
            unsetenv("XBOX_LOG_LEVEL");
        kernel_log_open();
        EXPECT_EQ(g_log_level, c.level);
        kernel_log_close();
    }
}

TEST_F(KernelLog, LinesAboveTheLevelAreDroppedUnformatted)
{
    kernel_log_open();
    // A message that would crash if it were formatted.
    const char *bad = reinterpret_cast<const char *>(uintptr_t{16});
    // With the level at INFO, the filter has to return before the arguments are read: formatting
    // %s would dereference address 16.
    xbox_log(XBOX_LOG_DEBUG, "MEM", "%s", bad);
    xbox_log(XBOX_LOG_TRACE, "MEM", "%s", bad);
    xbox_log(7, "MEM", "%s", bad);
    xbox_log(XBOX_LOG_INFO, "MEM", "kept");
    g_log_level = 9;  // only a level set in code reaches the unknown words
    xbox_log(7, "MEM", "odd level");
    kernel_log_close();
    const std::string text = log();
    // Two newlines mean that the three dropped calls left nothing behind, not even an empty line.
    EXPECT_EQ(text_count(text, "\n"), 2) << text;
    EXPECT_NE(text.find("INFO  [MEM   ] kept\n"), std::string::npos);
    EXPECT_NE(text.find("????? [MEM   ] odd level\n"), std::string::npos);
}

TEST_F(KernelLog, EachStartEmptiesTheFileAndClosedLogsGoToStandardError)
{
    kernel_log_open();
    xbox_log(XBOX_LOG_INFO, "IO", "first run");
    kernel_log_close();
    // The capture covers just the one message written while no file is open, so nothing else can
    // satisfy the search below.
    stderr_capture_begin();
    xbox_log(XBOX_LOG_INFO, "IO", "while closed");
    const std::string err = stderr_capture_end();
    EXPECT_NE(err.find("INFO  [IO    ] while closed\n"), std::string::npos) << err;
    EXPECT_EQ(log().find("while closed"), std::string::npos);

    // The kernel layer's start and stop open and close it.
    xbox_kernel_init();
    xbox_log(XBOX_LOG_INFO, "IO", "second run");
    xbox_kernel_shutdown();
    const std::string text = log();
    // The first run did reach the file, so its absence now shows that xbox_kernel_init emptied it.
    EXPECT_EQ(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("INFO  [THUNK ] === Xbox Kernel Replacement Layer initializing ===\n"), std::string::npos);
    EXPECT_NE(text.find("INFO  [THUNK ] Kernel version: 1.0.5849.1 (emulated)\n"), std::string::npos);
    // Without a guest import table the census walks the title's built-in list.
    EXPECT_NE(text.find("ERROR [THUNK ] Unresolved kernel ordinal 256\n"), std::string::npos);
    // The unresolved count is not the rest of the table: 378 - 146 is 232, while the line reports
    // 1.
    EXPECT_NE(text.find("INFO  [THUNK ] Thunk table: 146/378 resolved, 1 unresolved\n"), std::string::npos);
    EXPECT_NE(text.find("WARN  [THUNK ] WARNING: 1 kernel imports are unresolved - game may crash!\n"),
              std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
    EXPECT_NE(text.find("INFO  [THUNK ] === Xbox Kernel Replacement Layer shutting down ===\n"), std::string::npos);
}

// Writers on several threads never mix their lines.
TEST_F(KernelLog, ConcurrentLinesStayWhole)
{
    // The log is opened before the first writer starts and closed after the last has joined, so
    // only the writes themselves compete.
    kernel_log_open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // Four writers with 200 lines each give the 800 counted below. %03d keeps the line
            // number at the three digits the pattern demands.
            for (int i = 0; i < 200; i++)
                xbox_log(XBOX_LOG_INFO, "THREAD", "writer %d line %03d %s", t, i, "abcdefghijklmnopqrstuvwxyz");
        });
    for (auto &th : threads)
        th.join();
    kernel_log_close();
    const std::string text = log();
    const std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[THREAD\] writer \d line \d\d\d abcdefghijklmnopqrstuvwxyz)");
    std::istringstream lines(text);
    int n = 0;
    // A torn or merged line fails the full match, and the count catches a line that was lost
    // whole.
    for (std::string l; std::getline(lines, l); n++)
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
    EXPECT_EQ(n, 800);
}
