// The program on the stand-in title's "sync" scenario: game main and a worker
// thread hand 2,000 numbers to each other through two Nt semaphores with
// timeouts, then the worker sets two events that the title built itself; game
// main waits for one of them and the worker's end at once and checks
// everything itself. Run once plainly, once with the wait trace on,
// once with the guest CPU lock of console titles.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

std::string run_sync(const std::vector<std::string> &extra, int *status)
{
    const std::string tmp = temp_dir_make("standin_sync");
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                    "STANDIN_SCENARIO=sync", "-MARLUNE_SCENARIO",
                                    "-MARLUNE_GAME_DIR",     "-STANDIN_GAME_DIR",
                                    "-RECOMP_WAIT_TRACE",    "-RECOMP_WAIT_PROF",
                                    "-RECOMP_TITLE_KEVENTS", "-RECOMP_WORKERS"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::string out, err;
    *status = program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    temp_dir_remove(tmp);
    return out + err;
}

#define EXPECT_SCENARIO_PASSED(status, all)                                                                   \
    do {                                                                                                      \
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << all;                                              \
        EXPECT_EQ(0, WEXITSTATUS(status)) << all;                                                             \
        EXPECT_NE(std::string::npos, all.find("standin: sync: 2000 numbers handed over, sum 2001000\n")) << all; \
        EXPECT_NE(std::string::npos, all.find("standin: sync ok\n")) << all;                                  \
        EXPECT_EQ(std::string::npos, all.find("standin: FAILED")) << all;                                     \
    } while (0)

} // namespace

TEST(StandinSync, TwoGuestThreadsHandOverWork)
{
    int status = 0;
    const std::string all = run_sync({}, &status);
    if (all.find("[STANDIN] unknown scenario \"sync\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"sync\"";
    EXPECT_SCENARIO_PASSED(status, all);
    // The title-built events were recognised (main turns RECOMP_TITLE_KEVENTS on).
    EXPECT_EQ(3, text_count(all, " built by the title: host event created (")) << all;
    EXPECT_EQ(1, text_count(all, "  [KERNEL] event 0x00023EA0 built by the title: host event created (synchronization)\n"))
        << all;
    for (const unsigned ordinal : {145u, 158u, 159u, 193u, 222u, 233u, 246u, 250u}) {
        const std::string line = "unbridged function thunk: ordinal " + std::to_string(ordinal) + " (";
        EXPECT_EQ(std::string::npos, all.find(line)) << line;
    }
}

TEST(StandinSync, WaitTraceNamesTheGuestCaller)
{
    int status = 0;
    const std::string all = run_sync({"RECOMP_WAIT_TRACE=15"}, &status);
    if (all.find("[STANDIN] unknown scenario \"sync\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"sync\"";
    EXPECT_SCENARIO_PASSED(status, all);
    // The 20 ms wait on the event that is never set, from its call site.
    EXPECT_NE(std::string::npos, all.find(" KeWaitForSingleObject 0x")) << all;
    EXPECT_NE(std::string::npos, all.find(" from 00012654: ")) << all;
}

TEST(StandinSync, SameUnderTheGuestCpuLock)
{
    int status = 0;
    const std::string all = run_sync({"RECOMP_GUEST_LOCK=1"}, &status);
    if (all.find("[STANDIN] unknown scenario \"sync\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"sync\"";
    EXPECT_SCENARIO_PASSED(status, all);
    EXPECT_NE(std::string::npos, all.find("guest CPU lock on")) << all;
}
