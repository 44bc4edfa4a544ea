// A stand-in scenario whose own check fails ends the process with exit code 1
// and says which scenario failed; with its checks passing the entry point
// returns. The "return" scenario runs in a forked child on the stand-in's
// image, once as loaded and once with its thread information block's
// self-pointer broken, which its own check catches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/recomp.h"
#include "standin/standin_guest.h"
#include "support/fork_child.h"
#include "support/guest_space.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

std::string s_err_path;
bool s_break_tib;

void run_return_scenario(void)
{
    const int fd = open(s_err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0)
        _exit(90);
    if (!guest_space_load_standin()) {
        fprintf(stderr, "the stand-in image %s/standin.xbe is missing or does not load\n", STANDIN_GAME_DIR);
        _exit(91);
    }
    setenv("STANDIN_SCENARIO", "return", 1);
    unsetenv("MARLUNE_SCENARIO");
    marlune_game_dispatch_ready();
    if (s_break_tib)
        sg_wr32(g_regs.fs_base + 0x18, 0);
    xbe_entry_point();
}

struct exit_case {
    const char *name;
    bool break_tib;
    int code;
    const char *line;
};

const exit_case k_cases[] = {
    {"checks pass", false, 0, "[GUEST] standin: return ok\n"},
    {"a check fails", true, 1, "[GUEST] standin: FAILED: thread information block\n"},
};

} // namespace

TEST(StandinExit, AFailedCheckEndsWithExitCodeOne)
{
    const std::string tmp = temp_dir_make("standin_exit");
    ASSERT_FALSE(tmp.empty());
    s_err_path = tmp + "/stderr";
    for (const exit_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        s_break_tib = c.break_tib;
        const int status = fork_child_run(run_return_scenario);
        const std::vector<uint8_t> bytes = xbe_read_file(s_err_path);
        const std::string err(bytes.begin(), bytes.end());
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(text_count(err, "[STANDIN] scenario \"return\": 1 check(s) failed\n"), c.code) << err;
    }
    temp_dir_remove(tmp);
}
