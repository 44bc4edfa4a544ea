// The program on the stand-in title's "unwind" scenario: three guest threads
// contend for a critical section that game main holds (re-entry, try-enter,
// a guarded counter), then the title unwinds registration records on its
// stack through two translated handlers and checks each call itself. Run
// with guest threads in parallel and under the guest CPU lock, where a thread
// that waits for a critical section must let the others run.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

TEST(StandinUnwind, TitleChecksItsLocksAndUnwinds)
{
    for (const char *guest_lock : {"0", "1"}) {
        SCOPED_TRACE(std::string("RECOMP_GUEST_LOCK=") + guest_lock);
        const std::string tmp = temp_dir_make("standin_unwind");
        const std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1",
                                              "LOCALAPPDATA=" + tmp + "/appdata",
                                              "STANDIN_SCENARIO=unwind",
                                              std::string("RECOMP_GUEST_LOCK=") + guest_lock,
                                              "-MARLUNE_SCENARIO",
                                              "-MARLUNE_GAME_DIR",
                                              "-STANDIN_GAME_DIR",
                                              "-RECOMP_CS_MODE",
                                              "-RECOMP_CS_TRACE_CRT",
                                              "-RECOMP_CS_WATCH",
                                              "-RECOMP_KERNEL_LOG_BUDGET"};
        std::string out, err;
        const int status =
            program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
        temp_dir_remove(tmp);
        const std::string all = out + err;
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << all;
        EXPECT_EQ(0, WEXITSTATUS(status)) << all;
        EXPECT_EQ(std::string::npos, all.find("[STANDIN] unknown scenario")) << all;
        EXPECT_NE(std::string::npos, all.find("standin: unwind ok\n")) << all;
        EXPECT_EQ(std::string::npos, all.find("standin: FAILED")) << all;
        EXPECT_NE(std::string::npos, all.find("standin: unwind: counter 1200 after 3 workers\n")) << all;
        // Every worker waited for the second lock that game main held while it slept:
        // the report names game main's take of it and the workers' code.
        EXPECT_NE(std::string::npos, all.find(" waiting on guest lock 0x00023BD0 (held by thread ")) << all;
        EXPECT_NE(std::string::npos, all.find(" took it at guest 0x000168D8 (depth 1)\n")) << all;
        EXPECT_NE(std::string::npos, all.find("  [CS]     guest 0x0001248C\n")) << all;
        EXPECT_NE(std::string::npos, all.find(" acquired 0x00023BD0\n")) << all;
        EXPECT_NE(std::string::npos, all.find("  [KERNEL] RtlRaiseException: record=0x")) << all;
        EXPECT_NE(std::string::npos, all.find(" code=0xE0424F4F (#1)\n")) << all;
        for (const unsigned ordinal : {277u, 291u, 294u, 302u, 306u, 312u}) {
            const std::string line = "no bridge for ordinal " + std::to_string(ordinal) + " ";
            EXPECT_EQ(std::string::npos, all.find(line)) << line;
        }
    }
}
