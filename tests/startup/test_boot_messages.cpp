// What a user sees when something is wrong: the program run as a child on bad
// game folders, bad images and bad command lines, each ending with one line
// that names the real cause (with the system's reason) and its exit code; the
// log file and the console; image bytes printed escaped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// A copy of the stand-in's game folder (media linked, image copied so that a
// case can change it).
std::string copy_game(const std::string &to)
{
    mkdir(to.c_str(), 0755);
    symlink((k_game + "/media").c_str(), (to + "/media").c_str());
    write_bytes(to + "/standin.xbe", xbe_read_file(k_game + "/standin.xbe"));
    return to;
}

// Replaces the first import slot of the image that holds `ordinal` with `with`.
bool change_import(const std::string &image_path, uint32_t ordinal, uint32_t with)
{
    std::vector<uint8_t> img = xbe_read_file(image_path);
    const uint32_t want = 0x80000000u | ordinal;
    for (size_t i = 0; i + 4 <= img.size(); i += 4) {
        uint32_t v;
        memcpy(&v, img.data() + i, 4);
        if (v == want) {
            const uint32_t w = 0x80000000u | with;
            memcpy(img.data() + i, &w, 4);
            write_bytes(image_path, img);
            return true;
        }
    }
    return false;
}

class BootMessages : public ::testing::Test {
  protected:
    std::string tmp;
    void SetUp() override
    {
        tmp = temp_dir_make("bootmsg");
        ASSERT_FALSE(tmp.empty());
        struct stat st;
        ASSERT_EQ(stat((k_game + "/standin.xbe").c_str(), &st), 0) << "the stand-in image is built with the program";
    }
    void TearDown() override
    {
        chmod_all_back();
        temp_dir_remove(tmp);
    }

  public:
    std::vector<std::string> locked;  // folders made unsearchable, opened again at the end

  protected:
    void chmod_all_back()
    {
        for (const std::string &p : locked)
            chmod(p.c_str(), 0755);
        locked.clear();
    }

    std::vector<std::string> base_env(const std::string &scenario = "return", const std::string &appdata = "") const
    {
        return {"MARLUNE_LOG_CONSOLE=1",        "LOCALAPPDATA=" + (appdata.empty() ? tmp + "/appdata" : appdata),
                "STANDIN_SCENARIO=" + scenario, "-MARLUNE_SCENARIO",
                "-MARLUNE_SAVE_DIR",            "-STANDIN_SAVE_DIR",
                "-MARLUNE_GAME_DIR",            "-STANDIN_GAME_DIR",
                "-STANDIN_TEST_LAUNCH",         "-MARLUNE_TEST_LAUNCH",
                "-DISPLAY",                     "-WAYLAND_DISPLAY"};
    }

    // Runs the program; as an unprivileged user when we are root, so that
    // missing permissions mean the same for it as for a user.
    run_result run(const std::vector<std::string> &args, const std::vector<std::string> &env, bool unprivileged)
    {
        std::vector<std::string> argv = args;
        if (unprivileged && geteuid() == 0) {
            // A copy of the program in our folder, which the unprivileged user can reach
            // wherever the build tree lies.
            chmod(tmp.c_str(), 0777);
            const std::string copy = tmp + "/marlune-standin";
            if (access(copy.c_str(), X_OK) != 0) {
                write_bytes(copy, xbe_read_file(argv[0]));
                chmod(copy.c_str(), 0755);
            }
            argv[0] = copy;
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        run_result r;
        r.status = program_run_all(argv, env, &r.out, &r.err, 60000);
        return r;
    }
};

struct bad_start {
    const char *name;
    // Prepares the case under tmp; returns the command-line argument.
    std::string (*prepare)(BootMessages *t, const std::string &tmp);
    int exit_code;
    const char *line;       // the line naming the cause; "%G" stands for the argument
    bool unprivileged;      // run without root's way past permissions
    const char *scenario;
};

std::string fill(const char *pattern, const std::string &arg)
{
    std::string s = pattern;
    const size_t at = s.find("%G");
    if (at != std::string::npos)
        s.replace(at, 2, arg);
    return s;
}

const bad_start k_bad_starts[] = {
    {"a folder that does not exist", [](BootMessages *, const std::string &tmp) { return tmp + "/nowhere"; }, 1,
     "[import] Could not read %G: No such file or directory.\n", false, "return"},
    {"the image is a folder",
     [](BootMessages *, const std::string &tmp) {
         const std::string g = tmp + "/game";
         mkdir(g.c_str(), 0755);
         mkdir((g + "/standin.xbe").c_str(), 0755);
         return g;
     },
     1, "[import] %G/standin.xbe: a folder, not the executable image.\n", false, "return"},
    {"a game folder that cannot be searched",
     [](BootMessages *t, const std::string &tmp) {
         const std::string g = copy_game(tmp + "/game");
         chmod(g.c_str(), 0666);
         t->locked.push_back(g);
         return g;
     },
     1, "[import] %G/standin.xbe: Permission denied.\n", true, "return"},
    {"an over-long path",
     [](BootMessages *, const std::string &tmp) {
         std::string g = tmp;
         while (g.size() < 560) {
             g += "/" + std::string(60, 'p');
             mkdir(g.c_str(), 0755);
         }
         return g;
     },
     1, "[import] %G/standin.xbe: the path is longer than 519 bytes.\n", false, "return"},
    {"an image that cannot be read",
     [](BootMessages *, const std::string &tmp) {
         const std::string g = copy_game(tmp + "/game");
         chmod((g + "/standin.xbe").c_str(), 0);
         return g;
     },
     1, "cannot read %G/standin.xbe: Permission denied\n", true, "return"},
    {"an empty image",
     [](BootMessages *, const std::string &tmp) {
         const std::string g = copy_game(tmp + "/game");
         truncate((g + "/standin.xbe").c_str(), 0);
         return g;
     },
     1, "cannot read %G/standin.xbe: the file is empty\n", false, "return"},
    {"an image larger than guest RAM",
     [](BootMessages *, const std::string &tmp) {
         const std::string g = copy_game(tmp + "/game");
         truncate((g + "/standin.xbe").c_str(), 3ll << 30);  // sparse: takes no room
         return g;
     },
     1, "cannot read %G/standin.xbe: 3221225472 bytes is more than the 128 MB of guest RAM\n", false, "return"},
    {"an import ordinal that is no kernel export",
     [](BootMessages *, const std::string &tmp) {
         const std::string g = copy_game(tmp + "/game");
         change_import(g + "/standin.xbe", 126, 62929);  // KeQueryPerformanceCounter, the timers' first call
         return g;
     },
     1,
     "  [KERNEL] called import slot 8, ordinal 62929: not a kernel export (1..378) -- the image's import table is "
     "damaged; ending the run\n",
     false, "timers"},
};

// Each bad start ends with its one line and its exit code, before the guest
// runs (or, for the bad import, at the call), and says nothing misleading.
TEST_F(BootMessages, EachBadStartNamesItsCause)
{
    for (const bad_start &c : k_bad_starts) {
        SCOPED_TRACE(c.name);
        const std::string case_tmp = tmp + "/" + std::to_string(&c - k_bad_starts);
        ASSERT_EQ(mkdir(case_tmp.c_str(), 0777), 0);
        const std::string arg = c.prepare(this, case_tmp);
        const run_result r = run({k_program, arg}, base_env(c.scenario, case_tmp + "/appdata"), c.unprivileged);
        chmod_all_back();
        EXPECT_TRUE(exited_with(r.status, c.exit_code)) << r.status << "\n" << r.out << r.err;
        const std::string line = fill(c.line, arg);
        EXPECT_EQ(text_count(r.err, line), 1) << line << "\n---\n" << r.err;
        EXPECT_EQ(r.err.find("has no"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("game returned"), std::string::npos) << r.out;
    }
}

// The import slot naming ordinal 62929 is reported when it is bound, and a
// run that never calls it goes on.
TEST_F(BootMessages, ImportOutsideTheKernelIsReportedWhenBound)
{
    const std::string game = copy_game(tmp + "/game");
    ASSERT_TRUE(change_import(game + "/standin.xbe", 126, 62929));
    const run_result r = run({k_program, game}, base_env("return"), false);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_EQ(text_count(r.err, "  [KERNEL] import slot 8 (VA 0x00021020) names ordinal 62929, outside 1..378: not a "
                                "kernel export; a call through it ends the run\n"),
              1)
        << r.err;
    EXPECT_NE(r.out.find("game returned\n"), std::string::npos) << r.out;
}

// A backslash is an ordinary character of a Linux file name.
TEST_F(BootMessages, FolderNameWithABackslashIsUsedAsItIs)
{
    const std::string game = copy_game(tmp + "/a\\b");
    const run_result r = run({k_program, game}, base_env("return"), false);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_NE(r.out.find("game: " + game + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;
}

// Section names and the title come from the image: a newline in them must
// not start a line of its own, an escape sequence must not reach the terminal.
TEST_F(BootMessages, ImageTextIsPrintedEscaped)
{
    const std::string game = tmp + "/game";
    ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    ASSERT_EQ(symlink((k_game + "/media").c_str(), (game + "/media").c_str()), 0);
    const std::string description = read_text(MARLUNE_SOURCE_DIR "/standin/standin_image.txt");
    std::string changed = description;
    const size_t title = changed.find("title \"Marlune Target Range\"");
    ASSERT_NE(title, std::string::npos);
    changed.replace(title, strlen("title \"Marlune Target Range\""), "title \"Evil\\n[CRASH] forged\\x1B[2J\"");
    const size_t data = changed.find("section .data ");
    ASSERT_NE(data, std::string::npos);
    changed.replace(data, strlen("section .data "), "section \".d\\nX\\x1B\\x9B\" ");
    const xbe_tool_result img = xbe_tool_run(changed);
    ASSERT_EQ(img.status, 0) << img.error;
    write_bytes(game + "/standin.xbe", img.image);

    const run_result r = run({k_program, game}, base_env("return"), false);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_NE(r.err.find("  XBE title: Evil\\x0A[CRASH] forged\\x1B[2J\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] .d\\x0AX\\x1B\\x9B VA=0x00022000"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\n[CRASH] forged"), std::string::npos) << r.err;
}

// ---- The log file and the console --------------------------------------------------------------

std::vector<std::string> log_env(const std::string &appdata)
{
    return {"-MARLUNE_LOG_CONSOLE",  "LOCALAPPDATA=" + appdata, "STANDIN_SCENARIO=return", "-MARLUNE_SCENARIO",
            "-MARLUNE_SAVE_DIR",     "-STANDIN_SAVE_DIR",       "-MARLUNE_GAME_DIR",       "-STANDIN_GAME_DIR",
            "-STANDIN_TEST_LAUNCH", "-MARLUNE_TEST_LAUNCH", "-DISPLAY",          "-WAYLAND_DISPLAY"};
}

// Without a terminal the messages go to the log file alone.
TEST_F(BootMessages, WithoutATerminalEverythingGoesToTheLog)
{
    const run_result r = run({k_program, tmp + "/nowhere"}, log_env(tmp + "/appdata"), false);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_text(tmp + "/appdata/STANDIN/standin.log"),
              "[import] Could not read " + tmp + "/nowhere: No such file or directory.\n");
}

// When the log file cannot be opened the messages stay on the console, with
// one line that says so.
TEST_F(BootMessages, ALogThatCannotBeOpenedKeepsTheConsole)
{
    const std::string blocker = tmp + "/not-a-folder";
    std::ofstream(blocker).close();  // the per-user folder would have to be inside a file
    const run_result r = run({k_program, tmp + "/nowhere"}, log_env(blocker), false);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.out << r.err;
    EXPECT_EQ(r.err, "cannot open the log file " + blocker +
                         "/STANDIN/standin.log: Not a directory; messages stay on the console\n"
                         "[import] Could not read " +
                         tmp + "/nowhere: No such file or directory.\n");

    // The same with a folder the user cannot write.
    const std::string ro = tmp + "/read-only";
    ASSERT_EQ(mkdir(ro.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((ro + "/STANDIN").c_str(), 0555), 0);
    const run_result u = run({k_program, tmp + "/nowhere"}, log_env(ro), true);
    EXPECT_TRUE(exited_with(u.status, 1)) << u.out << u.err;
    EXPECT_NE(u.err.find("cannot open the log file " + ro + "/STANDIN/standin.log: Permission denied; messages stay "
                         "on the console\n"),
              std::string::npos)
        << u.err;
    EXPECT_NE(u.err.find("[import] Could not read "), std::string::npos) << u.err;
}

// On a terminal one line names the log file before the messages go there;
// the messages meant for the user still reach it.
// The terminal is a pseudo-terminal that python3's pty module gives the child.
TEST_F(BootMessages, OnATerminalOneLineNamesTheLog)
{
    const std::string script = tmp + "/on_tty.py";
    // pty.spawn copies what the child writes to the terminal to our standard output.
    std::ofstream(script) << "import os, pty, sys\n"
                             "os.environ.pop('MARLUNE_LOG_CONSOLE', None)\n"
                             "os.environ['LOCALAPPDATA'] = sys.argv[1]\n"
                             "status = pty.spawn(sys.argv[2:])\n"
                             "sys.exit(os.waitstatus_to_exitcode(status))\n";
    const run_result r = run({"/usr/bin/python3", script, tmp + "/appdata", k_program, tmp + "/nowhere"},
                             log_env(tmp + "/appdata"), false);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.out << r.err;
    const std::string log = tmp + "/appdata/STANDIN/standin.log";
    EXPECT_EQ(r.out, "messages go to " + log + " (set MARLUNE_LOG_CONSOLE to keep them here)\r\n[import] Could not read " +
                         tmp + "/nowhere: No such file or directory.\r\n")
        << r.err;
    EXPECT_EQ(read_text(log), "[import] Could not read " + tmp + "/nowhere: No such file or directory.\n");
}

} // namespace
