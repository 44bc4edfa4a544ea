// Closing the window of the "display" and "range" scenarios (on Xvfb, as a
// window manager's close button asks) is their normal end: the program ends
// with exit code 0, and the scenario still reports what it did and "ok".
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"
#include "support/xvfb.h"

namespace {

TEST(StandinClose, ClosingTheWindowEndsTheScenarioWithItsReport)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1024x768x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    const std::string tmp = temp_dir_make("close");
    ASSERT_FALSE(tmp.empty());
    const struct {
        const char *scenario;
        const char *report;  // the summary line's beginning
    } cases[] = {
        {"display", "standin: display: "},
        {"range", "standin: range: 0 shots, 0 hits, 0 reloads, 0 rounds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        program_run r;
        ASSERT_TRUE(program_start(&r, {MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR},
                                  {"MARLUNE_LOG_CONSOLE=1", "DISPLAY=" + server.name, "LOCALAPPDATA=" + tmp + "/appdata",
                                   "MARLUNE_CONFIG_DIR=" + tmp + "/config", std::string("STANDIN_SCENARIO=") + c.scenario,
                                   "-MARLUNE_SCENARIO", "-STANDIN_FRAMES", "-MARLUNE_FRAMES", "-SDL_VIDEODRIVER",
                                   "-RECOMP_HEADLESS", "-RECOMP_FB_WINDOW", "-RECOMP_FULLSCREEN", "-MARLUNE_GAME_DIR",
                                   "-STANDIN_GAME_DIR", "-MARLUNE_AUTOKEYS", "-STANDIN_AUTOKEYS", "STANDIN_SOUND=0",
                                   "MARLUNE_VULKAN_BACKEND=0"}));
        // Some frames first: the scenario is well under way.
        const std::string running = std::string("standin: ") + c.scenario + " runs until the window closes";
        EXPECT_TRUE(program_wait_text(&r, running, 30000)) << r.out << r.err;
        EXPECT_TRUE(program_wait_text(&r, "[GPU] clear #100", 30000)) << r.out << r.err;
        EXPECT_TRUE(xvfb_close_window(server.name, "Marlune Target Range"));
        const int status = program_finish(&r, 30000);
        const std::string all = r.out + r.err;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << all;
        EXPECT_NE(all.find("[FBWIN] window closed"), std::string::npos) << all;
        const size_t report = all.find(c.report);
        ASSERT_NE(report, std::string::npos) << all;
        EXPECT_NE(all.find("; the window was closed\n", report), std::string::npos) << all;
        EXPECT_NE(all.find(std::string("standin: ") + c.scenario + " ok\n", report), std::string::npos) << all;
        EXPECT_EQ(all.find("FAILED"), std::string::npos) << all;
    }
    xvfb_stop(&server);
    temp_dir_remove(tmp);
}

}  // namespace
