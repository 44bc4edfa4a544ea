// The program on the stand-in title's "threads" scenario: the first thread
// creation runs game main on the guest thread and comes back when game main
// ends itself with PsTerminateSystemThread; four spawned workers, each with
// its own TLS block and stack, are waited for on their thread objects and
// their exit statuses read; the title checks all of it itself. With the guest
// CPU lock on, no two workers are ever inside guest code at once.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

struct run_result {
    int status;
    std::string all;
};

run_result run_threads(const std::vector<std::string> &extra)
{
    const std::string tmp = temp_dir_make("standin_threads");
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                    "STANDIN_SCENARIO=threads", "-MARLUNE_SCENARIO", "-MARLUNE_GAME_DIR",
                                    "-STANDIN_GAME_DIR", "-RECOMP_GUEST_LOCK", "-RECOMP_GUEST_CPUS",
                                    "-RECOMP_WORKERS", "RECOMP_KERNEL_LOG_BUDGET=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    temp_dir_remove(tmp);
    return run_result{status, out + err};
}

void expect_threads_ok(const run_result &r)
{
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.all;
    EXPECT_EQ(0, WEXITSTATUS(r.status)) << r.all;
    EXPECT_NE(std::string::npos, r.all.find("standin: threads ok")) << r.all;
    EXPECT_EQ(std::string::npos, r.all.find("standin: FAILED")) << r.all;
    for (const char *line : {"  [KERNEL] PsTerminateSystemThread: status=0x00005000 (worker)\n",
                             "  [KERNEL] PsTerminateSystemThread: status=0x00005001 (worker)\n",
                             "  [KERNEL] PsTerminateSystemThread: status=0x00005002 (worker)\n",
                             "  [KERNEL] PsTerminateSystemThread: status=0x0000E003 (worker)\n",
                             "  [KERNEL] PsTerminateSystemThread: status=0x00000000 (main)\n",
                             "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x00000000)\n"})
        EXPECT_EQ(1, text_count(r.all, line)) << line << r.all;
    EXPECT_EQ(4, text_count(r.all, "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00012100")) << r.all;
}

} // namespace

TEST(StandinThreads, WorkersWithTheirOwnTlsAndStacksEndWithTheirStatus)
{
    const run_result r = run_threads({});
    if (r.all.find("[STANDIN] unknown scenario \"threads\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"threads\"";
    expect_threads_ok(r);
}

TEST(StandinThreads, WithTheGuestCpuLockOneThreadAtATimeRunsGuestCode)
{
    const run_result r = run_threads({"RECOMP_GUEST_LOCK=1"});
    expect_threads_ok(r);
    EXPECT_NE(std::string::npos, r.all.find("  [KERNEL] guest CPU lock on: one guest thread runs guest code at a time, 4 ms quantum\n"))
        << r.all;
    EXPECT_NE(std::string::npos, r.all.find("standin: guest threads in guest code at once: 1\n")) << r.all;
}

TEST(StandinThreads, PinnedToOneCoreTheScenarioStillPasses)
{
    const run_result r = run_threads({"RECOMP_GUEST_CPUS=0", "RECOMP_GUEST_LOCK=1"});
    expect_threads_ok(r);
    EXPECT_NE(std::string::npos, r.all.find("  [KERNEL] guest threads on one host core (cpu ")) << r.all;
}
