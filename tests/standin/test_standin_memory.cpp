// The program on the stand-in title's "memory" scenario: the title allocates
// pool and virtual memory, decommits, protects and releases it, queries a code
// page, takes a contiguous block's physical address and reads the memory
// statistics through its own kernel imports, and checks every answer itself.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

TEST(StandinMemory, TitleChecksItsMemoryCalls)
{
    const std::string tmp = temp_dir_make("standin_memory");
    const std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                          "STANDIN_SCENARIO=memory", "-MARLUNE_SCENARIO",
                                          "-MARLUNE_GAME_DIR",       "-STANDIN_GAME_DIR",
                                          "-RECOMP_EXT_VMA",         "-RECOMP_KERNEL_LOG_BUDGET"};
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    temp_dir_remove(tmp);
    const std::string all = out + err;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << all;
    EXPECT_EQ(0, WEXITSTATUS(status)) << all;
    EXPECT_EQ(std::string::npos, all.find("[STANDIN] unknown scenario")) << all;
    EXPECT_NE(std::string::npos, all.find("standin: memory ok\n")) << all;
    EXPECT_EQ(std::string::npos, all.find("standin: FAILED")) << all;
    EXPECT_NE(std::string::npos, all.find("of 16384 pages available\n")) << all;
    // The calls reached their adapters, which said what they did.
    EXPECT_NE(std::string::npos, all.find("  [KERNEL] ExAllocatePoolWithTag: size=200 tag='Mem ' → Xbox VA 0x")) << all;
    EXPECT_NE(std::string::npos, all.find("  [KERNEL] NtAllocateVirtualMemory: base=0x00000000 size=24576 type=0x3000 prot=0x4\n"))
        << all;
    EXPECT_NE(std::string::npos, all.find("  [KERNEL] NtQueryVirtualMemory: base=0x00014000 -> state=0x1000 size=67026944\n"))
        << all;
    for (const unsigned ordinal : {15u, 17u, 23u, 165u, 171u, 173u, 179u, 181u, 182u, 184u, 199u, 217u}) {
        const std::string line = "unbridged function thunk: ordinal " + std::to_string(ordinal) + " (";
        EXPECT_EQ(std::string::npos, all.find(line)) << line;
    }
}
