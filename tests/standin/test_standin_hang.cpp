// The program on the stand-in title's "hang" scenario, which never returns:
// under RECOMP_WATCHDOG_SECS=2 the watchdog ends it after about two seconds
// with its report of the guest's state and exit code 3.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "guest/host_time.h"
#include "support/program_run.h"

// Starts the program as a child process, times it with the host clock and then judges its exit
// status, its running time and the lines of the report on standard error.
TEST(StandinHang, WatchdogEndsTheRunWithExitCode3)
{
    const std::string tmp = temp_dir_make("standin_hang");
    ASSERT_FALSE(tmp.empty());
    const std::vector<std::string> env = {
        "MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata", "STANDIN_SCENARIO=hang", "-MARLUNE_SCENARIO",
        "RECOMP_WATCHDOG_SECS=2", "RECOMP_PEEK=0x10000", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR"};
    std::string out, err;
    const uint64_t t0 = xbox_HostNowNs();
    const int status = program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    const double secs = (double)(xbox_HostNowNs() - t0) / 1e9;
    temp_dir_remove(tmp);
    // Checked before the exit status, because a name the switch does not know runs the returning
    // scenario and exits with 0, and the exit code alone would not tell why.
    if (err.find("[STANDIN] unknown scenario \"hang\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"hang\" (standin/standin_hang.cpp has its "
                        "guest function, sub_00011B00)";
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out << err;
    EXPECT_EQ(3, WEXITSTATUS(status)) << out << err;
    // A run that ended early for some other reason fails here even with exit code 3; the bound
    // leaves 0.2 seconds below the watchdog's 2.
    EXPECT_GT(secs, 1.8);
    EXPECT_LT(secs, 30.0) << "about two seconds after the start";
    EXPECT_NE(std::string::npos, err.find("[WATCHDOG] no exit after 2s; guest esp=0x")) << err;
    EXPECT_NE(std::string::npos, err.find("  peek: [00010000]=48454258\n")) << err;
    EXPECT_NE(std::string::npos, err.find("    GS ")) << "the guest stack is listed\n" << err;
    EXPECT_EQ(std::string::npos, out.find("game returned")) << out;
}
