// The program as a user starts it from a terminal (a pseudo-terminal that a
// python3 script holds): with a window on a small screen (Xvfb) the terminal
// stays quiet while the log file gets everything, and the window fits the
// screen; without a display the first-run question is asked on the terminal,
// in words for the terminal, and a path typed with "~" is found.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"
#include "support/xvfb.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_image = MARLUNE_BINARY_DIR "/standin/standin.squashfs";

// Runs argv on a terminal; answers `answer` once `prompt` has appeared; the
// terminal's text on standard output, the exit status as its own.
const char *const k_terminal_py = R"(import os, pty, select, sys, time
prompt, answer, limit = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[4], sys.argv[4:])
seen, start, answered = b'', time.time(), not prompt
while time.time() - start < limit:
    if select.select([fd], [], [], 0.1)[0]:
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        seen += data
    if not answered and prompt in seen:
        os.write(fd, answer + b'\n')
        answered = True
sys.stdout.write(seen.decode('utf-8', 'replace'))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)";

class Terminal : public ::testing::Test {
  protected:
    std::string tmp;
    void SetUp() override
    {
        tmp = temp_dir_make("terminal");
        ASSERT_FALSE(tmp.empty());
        std::ofstream(tmp + "/terminal.py") << k_terminal_py;
    }
    void TearDown() override { temp_dir_remove(tmp); }
    // The program on a terminal; the terminal's text.
    std::string on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &env,
                            const std::string &prompt, const std::string &answer, int *status)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", tmp + "/terminal.py", prompt, answer, "60"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out, err;
        *status = program_run_all(argv, env, &out, &err, 90000);
        return out + err;
    }
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> base_env(const std::string &tmp)
{
    return {"-MARLUNE_LOG_CONSOLE", "LOCALAPPDATA=" + tmp + "/appdata", "-MARLUNE_SCENARIO", "-MARLUNE_FRAMES",
            "-MARLUNE_GAME_DIR",    "-STANDIN_GAME_DIR",  "-MARLUNE_SAVE_DIR", "-STANDIN_SAVE_DIR",
            "-MARLUNE_CONFIG_DIR",  "-STANDIN_CONFIG_DIR", "-RECOMP_HEADLESS", "-RECOMP_FB_WINDOW",
            "-RECOMP_WINDOW_SCALE", "-RECOMP_FB_SIZE",    "-SDL_VIDEODRIVER", "-WAYLAND_DISPLAY",
            "-STANDIN_TEST_LAUNCH", "-MARLUNE_TEST_LAUNCH", "-RECOMP_FULLSCREEN"};
}

// The display scenario on a 1366x768 screen: a handful of lines on the
// terminal, every diagnostic line in the log file, and a window of scale 1
// since scale 2 (1280x960) does not fit.
TEST_F(Terminal, DisplayRunIsQuietAndItsWindowFitsTheScreen)
{
    xvfb_server server;
    std::string why;
    if (!xvfb_start(&server, "1366x768x24", &why))
        GTEST_SKIP() << "no virtual X server: " << why;
    std::vector<std::string> env = base_env(tmp);
    for (const char *e : {"STANDIN_SCENARIO=display", "STANDIN_FRAMES=240", "RECOMP_PRESENT_VSYNC=0",
                          "MARLUNE_VULKAN_BACKEND=0"})
        env.push_back(e);
    env.push_back("DISPLAY=" + server.name);
    int status = -1;
    const std::string term = on_terminal({k_program, STANDIN_GAME_DIR}, env, "", "", &status);
    xvfb_stop(&server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << term;

    const std::string log = tmp + "/appdata/STANDIN/standin.log";
    EXPECT_LT(lines_of(term).size(), 20u) << term;
    EXPECT_EQ(term.rfind("messages go to " + log, 0), 0u) << term;
    for (const char *shown : {"=== Marlune Target Range (recomp) ===", "game: " STANDIN_GAME_DIR,
                              "  [FBWIN] scale 2 (1280x960) does not fit the screen's usable 1366x768: the window "
                              "opens at scale 1 (640x480)",
                              "  [FBWIN] framebuffer window open (640x480", "  [FBWIN] guest returned"})
        EXPECT_NE(term.find(shown), std::string::npos) << shown << "\n" << term;
    for (const char *hidden : {"[GPU] clear #", "[KERNEL]", "ALSA lib", "XDG_RUNTIME_DIR", "[GUEST]"})
        EXPECT_EQ(term.find(hidden), std::string::npos) << hidden << "\n" << term;

    // The log file holds it all, the terminal's lines among them.
    const std::string text = read_text(log);
    for (const char *logged : {"  [GPU] clear #100\n", "  [KERNEL] #1: ordinal", "[GUEST] standin: display ok\n",
                               "  [FBWIN] framebuffer window open (640x480", "=== Marlune Target Range (recomp) ==="})
        EXPECT_NE(text.find(logged), std::string::npos) << logged;
}

// First run without a display: the welcome says to type the path, names the
// stand-in's own size, and the answer "~/..." is found in HOME.
TEST_F(Terminal, FirstRunAsksOnTheTerminalAndExpandsTheHomeFolder)
{
    const std::string home = tmp + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(system(("cp '" + k_image + "' '" + home + "/my game.squashfs'").c_str()), 0);
    std::vector<std::string> env = base_env(tmp);
    for (const std::string &e : {std::string("HOME=") + home, std::string("-DISPLAY"),
                                 std::string("STANDIN_SCENARIO=return")})
        env.push_back(e);
    int status = -1;
    const std::string term = on_terminal({k_program}, env, "(empty line: cancel):", "~/my game.squashfs", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << term;
    const std::string app = tmp + "/appdata/STANDIN";
    EXPECT_NE(term.find("[import] Welcome! This port needs your copy of the game: the file\r\n\r\n    standin.squashfs"
                        "\r\n\r\nType its path below. It is checked and unpacked once into\r\n" +
                        app + "/game\r\n(about 135 KB); the file itself is not changed.\r\n"
                              "[import] Path of your \"standin.squashfs\" (empty line: cancel):\r\n"),
              std::string::npos)
        << term;
    EXPECT_EQ(term.find("next window"), std::string::npos) << term;
    EXPECT_NE(term.find("[import] checking " + home + "/my game.squashfs\r\n"), std::string::npos) << term;
    EXPECT_NE(term.find("[import] done: " + app + "/game\r\n"), std::string::npos) << term;
    struct stat st;
    EXPECT_EQ(stat((app + "/game/standin.xbe").c_str(), &st), 0);
    EXPECT_NE(read_text(app + "/standin.log").find("[GUEST] standin: return ok"), std::string::npos);
}

}  // namespace
