// The renderer inside the program: the stand-in started and stopped headless
// on lavapipe with the validation layer on, its start lines in order and no
// validation message (objects left alive at the end are messages too); start
// failures that keep the guest from starting; the back end drawing the frames
// unless switched off; and the shut-down order with the back end registered,
// in every mode of the deferred-submission ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/vk_fixture.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;

struct ProgramRun {
    int status;
    std::string out, err;
};

ProgramRun run(const std::vector<std::string> &extra, bool validation = true, int timeout_ms = 60000)
{
    const std::string tmp = temp_dir_make("vkprog");
    std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp, "RECOMP_HEADLESS=1",
                                    "-STANDIN_SCENARIO",     "-MARLUNE_SCENARIO",   "-MARLUNE_VULKAN_BACKEND",
                                    "-RECOMP_WATCH",         "-RECOMP_PB_DECODE_THREAD"};
    if (validation)
        for (const std::string &e : vk_program_env())
            env.push_back(e);
    for (const std::string &e : extra)
        env.push_back(e);
    ProgramRun r;
    r.status = program_run_all({k_program, k_game}, env, &r.out, &r.err, timeout_ms);
    temp_dir_remove(tmp);
    return r;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(VkProgram, HeadlessStartAndStop)
{
    const ProgramRun r = run({});
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    // The write watch over the contiguous memory and its alias comes first.
    std::vector<const char *> lines = {"[Vulkan] exact write tracking: 2 contiguous backing view(s)"};
    lines.insert(lines.end(), vk_default_switch_lines, vk_default_switch_lines + 12);
    lines.push_back("[Vulkan] direct NV2A backend on llvmpipe");
    lines.push_back("[Vulkan] validation messages: 0\n");
    size_t at = 0;
    for (const char *l : lines) {
        const size_t found = r.err.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << l << "\n" << r.err;
        at = found + strlen(l);
    }
    EXPECT_EQ(r.err.find("[Vulkan validation]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("back end not registered"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("game returned"), std::string::npos) << r.out;
}

// Without any Vulkan driver the device made early on its own thread fails:
// the start reports the cause in one line (and the result once), the guest
// is not started and the program ends with 1.
TEST(VkProgram, NoDriver)
{
    const std::string none = "/nonexistent/no_icd.json";
    const ProgramRun r = run({"VK_DRIVER_FILES=" + none, "VK_ICD_FILENAMES=" + none}, false);
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    const char *cause = "[Vulkan] no Vulkan device with a graphics queue: a Vulkan driver is needed";
    const size_t at = r.err.find(cause);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(cause, at + 1), std::string::npos) << "said once: " << r.err;
    const size_t result = r.err.find("[Vulkan] initialization failed: VkResult=");
    EXPECT_NE(result, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[Vulkan] initialization failed", result + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("guest not started"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("entry 0x"), std::string::npos) << "the guest started: " << r.out;
    EXPECT_EQ(r.out.find("game returned"), std::string::npos) << r.out;
}

// The back end draws the frames unless MARLUNE_VULKAN_BACKEND is "0", which
// leaves them to the front end's CPU rasteriser (and says so at start).
TEST(VkProgram, BackEndDrawsUnlessSwitchedOff)
{
    struct Case {
        const char *setting;  // nullptr: unset
        bool vulkan_draws;
    };
    const Case cases[] = {{nullptr, true}, {"0", false}};
    // The runs side by side. The scenario's vertical-blank check can miss on
    // a starved host: such a run is tried again.
    ProgramRun runs[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            std::vector<std::string> env = {"STANDIN_SCENARIO=display", "STANDIN_FRAMES=2"};
            if (cases[i].setting)
                env.push_back(std::string("MARLUNE_VULKAN_BACKEND=") + cases[i].setting);
            for (int attempt = 0; attempt < 3; attempt++) {
                runs[i] = run(env);
                if ((runs[i].out + runs[i].err).find("standin: FAILED") == std::string::npos)
                    break;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 2; i++) {
        const Case &c = cases[i];
        const ProgramRun &r = runs[i];
        const std::string what = c.setting ? c.setting : "(unset)";
        EXPECT_EQ(exit_code(r.status), 0) << what << "\n" << r.err;
        EXPECT_NE((r.out + r.err).find("standin: display ok"), std::string::npos) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.err.find("[Vulkan] completed frame 1:") != std::string::npos, c.vulkan_draws) << what << "\n"
                                                                                                   << r.err;
        EXPECT_EQ(r.err.find("[Vulkan] back end not registered: the CPU rasteriser draws the frames "
                             "(MARLUNE_VULKAN_BACKEND=0)\n") != std::string::npos,
                  !c.vulkan_draws)
            << what << "\n" << r.err;
        EXPECT_NE(r.err.find("[Vulkan] validation messages: 0\n"), std::string::npos) << what << "\n" << r.err;
    }
}

// The back end registered, frames drawn in each ring mode: the renderer stops
// only after the front end can no longer call it. The display scenario's own
// checks include vertical-blank timing, which a starved host can miss; such a
// run ends before the shut-down and is tried again (three times at most). The
// first frame builds the pipelines of its GPU-transformed draws, which takes
// lavapipe seconds on a loaded machine: the guest's fence waits and the run
// get room for that.
TEST(VkProgram, ShutDownOrderInEveryRingMode)
{
    for (const char *mode : {"0", "1", "2"}) {
        ProgramRun r;
        for (int attempt = 0; attempt < 3; attempt++) {
            r = run({"MARLUNE_VULKAN_BACKEND=1", "STANDIN_SCENARIO=display", "STANDIN_FRAMES=2",
                     std::string("RECOMP_PB_DECODE_THREAD=") + mode},
                    true, 150000);
            if ((r.out + r.err).find("standin: FAILED") == std::string::npos)
                break;
        }
        EXPECT_EQ(exit_code(r.status), 0) << "mode " << mode << "\n" << r.err;
        EXPECT_NE((r.out + r.err).find("standin: display ok"), std::string::npos) << mode;
        EXPECT_NE(r.err.find("[Vulkan] completed frame 1:"), std::string::npos)
            << "the registered back end presents the frames (mode " << mode << ")\n" << r.err;
        EXPECT_EQ(r.err.find("after it was destroyed"), std::string::npos) << mode << "\n" << r.err;
        EXPECT_EQ(r.err.find("back end not registered"), std::string::npos) << mode;
        EXPECT_NE(r.err.find("[Vulkan] validation messages: 0\n"), std::string::npos) << mode << "\n" << r.err;
    }
}

} // namespace
