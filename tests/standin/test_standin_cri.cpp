// The program on the stand-in title's "cri" scenario: the title's CRI
// middleware entry points, replaced through override rows, reach the
// runtime's CRI lock by direct and by indirect calls (the lock's trace shows
// each take and give with the guest return address of its call site), the
// scopes, the server guard and the error hook answer as the title expects, and
// the title's own checks pass.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

TEST(StandinCri, OverrideRowsReachTheLockByDirectAndIndirectCalls)
{
    const std::string tmp = temp_dir_make("standin_cri");
    ASSERT_FALSE(tmp.empty());
    const std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1",    "LOCALAPPDATA=" + tmp + "/appdata",
                                          "STANDIN_SCENARIO=cri",     "-MARLUNE_SCENARIO",
                                          "STANDIN_CRI_TRACE=1",      "-MARLUNE_CRI_TRACE",
                                          "-MARLUNE_CRI_LOCK",        "-STANDIN_CRI_LOCK",
                                          "-MARLUNE_GAME_DIR",        "-STANDIN_GAME_DIR"};
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    temp_dir_remove(tmp);
    if (err.find("[STANDIN] unknown scenario \"cri\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"cri\" (standin/standin_cri.cpp has its "
                        "guest functions, its entry sub_00013000 and its rows in standin/standin_cri.h)";
    const std::string all = out + err;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << all;
    EXPECT_EQ(0, WEXITSTATUS(status)) << all;
    EXPECT_NE(std::string::npos, all.find("standin: cri ok")) << all;
    EXPECT_EQ(std::string::npos, all.find("standin: FAILED")) << all;
    EXPECT_EQ(std::string::npos, all.find("[ICALL]")) << all;
    EXPECT_NE(std::string::npos, all.find("[CRI] middleware lock: the console's")) << all;
    // Takes and gives, each with the return address of its direct or indirect call site.
    EXPECT_NE(std::string::npos, all.find(" prio 5 count 1 inside 1 from 00013020:")) << all;
    EXPECT_NE(std::string::npos, all.find(" prio 0 count 0 inside 0 from 00013025:")) << all;
    EXPECT_NE(std::string::npos, all.find(" prio 5 count 1 inside 1 from 00013036:")) << all;
    EXPECT_NE(std::string::npos, all.find(" prio 0 count 0 inside 0 from 0001303C:")) << all;
    EXPECT_NE(std::string::npos, all.find(" prio 5 count 1 inside 1 from 00013048:")) << "counter lock\n" << all;
    EXPECT_NE(std::string::npos, all.find(" prio 0 count 0 inside 0 from 0001305F:")) << "counter unlock\n" << all;
    EXPECT_NE(std::string::npos, all.find("[CRI] error -7 (arg C0DE): the console would halt here; carrying on (1 so far)"))
        << all;
}
