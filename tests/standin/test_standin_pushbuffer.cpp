// The stand-in's "display" scenario sends each frame to the GPU as
// push-buffer commands (surface, clears, scene, quad, flip) and moves DMA_PUT;
// the "nv2a exec" thread walks every stretch, in segment mode and in DMA mode,
// through the wraps of the 32 KiB buffer, and DMA_GET catches up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/program_run.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;

TEST(StandinPushBuffer, ExecThreadWalksTheFramesCommands)
{
    for (const char *walk : {"segment", "dma"}) {
        SCOPED_TRACE(walk);
        const std::string tmp = temp_dir_make("pushbuffer");
        ASSERT_FALSE(tmp.empty());
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(tmp.c_str()), 0);
        std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1",  "LOCALAPPDATA=" + tmp + "/appdata",
                                        "STANDIN_SCENARIO=display", "-MARLUNE_SCENARIO",
                                        "STANDIN_FRAMES=90",      "-MARLUNE_FRAMES",
                                        "RECOMP_PRESENT_VSYNC=0", "-RECOMP_HEADLESS",
                                        "-MARLUNE_GAME_DIR",      "-STANDIN_GAME_DIR",
                                        "-RECOMP_VBLANK",         "SDL_VIDEODRIVER=dummy",
                                        "RECOMP_PB_SCAN=1",       "RECOMP_PB_REPORT_MS=100"};
        env.push_back(std::string(walk) == "dma" ? "RECOMP_PB_WALK=dma" : "-RECOMP_PB_WALK");
        std::string out, err;
        const int status = program_run_all({k_program, k_game}, env, &out, &err, 50000);
        ASSERT_EQ(chdir(cwd), 0);
        const std::string all = out + err;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << all;
        EXPECT_NE(all.find("standin: display ok"), std::string::npos) << all;
        EXPECT_EQ(all.find("standin: FAILED"), std::string::npos) << all;
        EXPECT_EQ(all.find("[PB] bad target"), std::string::npos) << all;
        for (const char *line : {"  [PB]   subch 0  method 0x0210  x", "  [PB]   subch 0  method 0x1D90  x",
                                 "  [PB]   subch 0  method 0x1D94  x", "  [PB]   subch 0  method 0x012C  x",
                                 "  [PB]   subch 0  method 0x0130  x"})
            EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
        EXPECT_NE(all.find(" FLIP_INCREMENT_WRITE\n"), std::string::npos) << all;
        EXPECT_NE(all.find("[PB] 0 pushbuffer calls followed\n"), std::string::npos) << all;
        // The frames fill the 32 KiB buffer many times over: the DMA walk follows the jump back to its
        // start at every wrap (the segment walk takes the wrapped PUT as two segments instead).
        unsigned jumps = 0;
        const std::string totals = "[PB] ";
        for (size_t at = all.find(" jumps, "); at != std::string::npos; at = all.find(" jumps, ", at + 1)) {
            const size_t line = all.rfind(totals, at);
            unsigned segments = 0, words = 0, j = 0;
            if (line != std::string::npos &&
                sscanf(all.c_str() + line, "[PB] %u segments, %u words, %u jumps", &segments, &words, &j) == 3)
                jumps = j;
        }
        if (std::string(walk) == "dma") {
            EXPECT_GE(jumps, 3u) << all;
        }
    }
}

} // namespace
