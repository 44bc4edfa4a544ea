// The stand-in's target range played by host input: the program runs the
// "range" scenario without a window, AUTOKEYS pulls the trigger and reloads
// and AUTOAIM aims; the title reads the gun through the JVS board and reports
// which of its targets were hit.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

TEST(HostInputRange, ScriptedShotsHitTheStandinsTargets)
{
    const std::string tmp = temp_dir_make("range");
    ASSERT_FALSE(tmp.empty());
    // Targets 0 (120, 120) and 1 (320, 100) of the 640x480 picture, then a shot at the ground.
    const std::vector<std::string> env = {
        "MARLUNE_LOG_CONSOLE=1", "RECOMP_HEADLESS=1", "LOCALAPPDATA=" + tmp + "/appdata",
        "MARLUNE_CONFIG_DIR=" + tmp + "/config", "STANDIN_SCENARIO=range", "MARLUNE_VULKAN_BACKEND=0", "STANDIN_FRAMES=350",
        "STANDIN_AUTOKEYS=0.5:fire,1.5:fire,2.5:reload,3.5:fire",
        "STANDIN_AUTOAIM=@0:0.1875,0.25;1.0:0.5,0.2083;3.0:0.9,0.9",
        "-MARLUNE_SCENARIO", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR", "-MARLUNE_FRAMES", "-MARLUNE_AUTOKEYS",
        "-MARLUNE_AUTOAIM", "-MARLUNE_JVS_OR", "-STANDIN_JVS_OR", "-MARLUNE_AUTOKEYS_CLOCK", "-STANDIN_AUTOKEYS_CLOCK",
        "-MARLUNE_INPUT_SELFTEST", "-STANDIN_INPUT_SELFTEST", "-MARLUNE_AUTOFIRE_MS", "-STANDIN_AUTOFIRE_MS",
        "-MARLUNE_AUTOKEY_MS", "-STANDIN_AUTOKEY_MS"};
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    temp_dir_remove(tmp);
    const std::string all = out + err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << all;
    EXPECT_EQ(all.find("unknown scenario"), std::string::npos) << all;
    EXPECT_NE(all.find("standin: range: target 0 hit at 119,119"), std::string::npos) << all;
    EXPECT_NE(all.find("standin: range: target 1 hit at 319,99"), std::string::npos) << all;
    EXPECT_NE(all.find("standin: range: 3 shots, 2 hits, 1 reloads, 0 rounds"), std::string::npos) << all;
    EXPECT_NE(all.find("standin: range ok"), std::string::npos) << all;
    // Logged at the first switch read that finds it pressed.
    EXPECT_NE(all.find("[INPUT] auto reload at "), std::string::npos) << all;
}
