// The program on the stand-in title's "timers" scenario: periodic and one-shot
// kernel timers with DPCs and the vertical-blank interrupt, acknowledged by
// the title's DPC, run for one second by the title's own clock, which checks
// the counts itself; once as this arcade title runs (dispatch gate off) and
// once with the one-processor dispatch gate of console titles.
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

run_result run_timers(const char *gate)
{
    const std::string tmp = temp_dir_make("standin_timers");
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1",  "LOCALAPPDATA=" + tmp + "/appdata",
                                    "STANDIN_SCENARIO=timers", "-MARLUNE_SCENARIO",
                                    "-MARLUNE_GAME_DIR",       "-STANDIN_GAME_DIR",
                                    "-RECOMP_VBLANK",          "-RECOMP_VBLANK_HZ"};
    env.push_back(gate ? std::string("RECOMP_DISPATCH_GATE=") + gate : "-RECOMP_DISPATCH_GATE");
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    temp_dir_remove(tmp);
    return {status, out + err};
}

void expect_scenario_passed(const run_result &r)
{
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.all;
    EXPECT_EQ(0, WEXITSTATUS(r.status)) << r.all;
    EXPECT_NE(std::string::npos, r.all.find("standin: timers ok")) << r.all;
    EXPECT_EQ(std::string::npos, r.all.find("standin: FAILED")) << r.all;
    EXPECT_NE(std::string::npos, r.all.find("  [KERNEL] KeConnectInterrupt: vector 3 -> routine 0x00012900 context 0x"))
        << r.all;
    // The first three claims are logged; a starved host may see fewer in its second.
    const int claims = text_count(r.all, "  [NV2A] vblank -> ISR claimed it\n");
    EXPECT_TRUE(claims >= 1 && claims <= 3) << r.all;
    for (const unsigned ordinal : {97u, 98u, 100u, 107u, 109u, 113u, 119u, 137u, 149u, 150u, 153u, 160u, 161u}) {
        const std::string line = "unbridged function thunk: ordinal " + std::to_string(ordinal) + " (";
        EXPECT_EQ(std::string::npos, r.all.find(line)) << line;
    }
}

TEST(StandinTimers, TimersDpcsAndVblankForOneSecond)
{
    const run_result r = run_timers(nullptr);
    if (r.all.find("[STANDIN] unknown scenario \"timers\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"timers\"";
    expect_scenario_passed(r);
    EXPECT_EQ(std::string::npos, r.all.find("[IRQ] one-CPU DISPATCH gate on")) << r.all;
}

TEST(StandinTimers, SameUnderTheDispatchGate)
{
    const run_result r = run_timers("1");
    if (r.all.find("[STANDIN] unknown scenario \"timers\"") != std::string::npos)
        GTEST_FAIL() << "the stand-in's scenario switch does not list \"timers\"";
    expect_scenario_passed(r);
    EXPECT_NE(std::string::npos, r.all.find("  [IRQ] one-CPU DISPATCH gate on (RECOMP_DISPATCH_GATE), DPCs on raise on\n"))
        << r.all;
}

} // namespace
