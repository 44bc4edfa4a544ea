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
    // Each walk mode with the title waiting on every frame's fence, and the DMA walk without those waits
    // (the title then runs ahead of the GPU and waits for it only where the buffer wraps).
    const struct {
        const char *walk, *fences;
    } cases[] = {{"segment", "1"}, {"dma", "1"}, {"dma", "0"}};
    for (const auto &c : cases) {
        const char *walk = c.walk;
        SCOPED_TRACE(std::string(walk) + ", FENCES=" + c.fences);
        const std::string tmp = temp_dir_make("pushbuffer");
        ASSERT_FALSE(tmp.empty());
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(tmp.c_str()), 0);
        std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1",  "LOCALAPPDATA=" + tmp + "/appdata",
                                        "STANDIN_SCENARIO=display", "MARLUNE_VULKAN_BACKEND=0", "-MARLUNE_SCENARIO",
                                        "STANDIN_FRAMES=90",      "-MARLUNE_FRAMES",
                                        "RECOMP_PRESENT_VSYNC=0", "-RECOMP_HEADLESS",
                                        "-MARLUNE_GAME_DIR",      "-STANDIN_GAME_DIR",
                                        "-RECOMP_VBLANK",         "SDL_VIDEODRIVER=dummy",
                                        "RECOMP_PB_SCAN=1",       "RECOMP_PB_REPORT_MS=100"};
        env.push_back(std::string(walk) == "dma" ? "RECOMP_PB_WALK=dma" : "-RECOMP_PB_WALK");
        env.push_back(std::string("STANDIN_FENCES=") + c.fences);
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
        // No stretch is overwritten before the walk reached it: every word walked is a known one.
        unsigned jumps = 0, unknown = 0, reports = 0;
        const std::string totals = "[PB] ";
        for (size_t at = all.find(" jumps, "); at != std::string::npos; at = all.find(" jumps, ", at + 1)) {
            const size_t line = all.rfind(totals, at);
            unsigned segments = 0, words = 0, j = 0, calls = 0, u = 0;
            if (line != std::string::npos &&
                sscanf(all.c_str() + line, "[PB] %u segments, %u words, %u jumps, %u calls, %u unrecognised",
                       &segments, &words, &j, &calls, &u) == 5) {
                jumps = j;
                unknown = u;
                reports++;
            }
        }
        EXPECT_GT(reports, 0u) << all;
        EXPECT_EQ(unknown, 0u) << all;
        // The walk's totals are reported as DMA_PUT moves: with the title waiting on each frame the
        // walk is never far behind them (without, the title's last move may come a lap ahead of it).
        if (std::string(walk) == "dma" && std::string(c.fences) == "1") {
            EXPECT_GE(jumps, 3u) << all;
        }
    }
}

} // namespace
