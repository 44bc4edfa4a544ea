// First-run set-up and import. In process, with the ways of talking to the
// user replaced (no message box, no picker, no display): images made by
// mksquashfs, digests from sha256sum, the unpacked game compared with diff.
// As a child: the stand-in's own image imported and run end to end, the
// picker found on PATH, and the log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/win_import.h"
#include "platform/plat_hash.h"
#include "support/program_run.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;
const std::string k_image = MARLUNE_BINARY_DIR "/standin/standin.squashfs";

void write_text(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int run(const std::vector<std::string> &argv, std::string *out = nullptr, const std::vector<std::string> &env = {})
{
    std::string o, e;
    const int st = program_run_all(argv, env, &o, &e, 120000);
    if (out)
        *out = o + e;
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// sha256sum's answer for a file.
std::string sha256sum(const std::string &path)
{
    std::string out;
    EXPECT_EQ(run({"/usr/bin/sha256sum", path}, &out), 0) << out;
    return out.substr(0, 64);
}

std::string text_bytes(size_t n, int seed)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7 + seed) + " of the game's text\n";
    s.resize(n);
    return s;
}

// What the replaced hooks saw.
struct seen {
    std::vector<std::string> says;
    std::vector<std::string> hashed;
    std::deque<std::pair<int, std::string>> answers;  // what the picker answers, in turn
    int picks = 0;
    int can_pick = 1;
    std::string pick_title;
} g_seen;

const win_import_hooks k_test_hooks = {
    [](const char *text) { g_seen.says.push_back(text); },
    []() { return g_seen.can_pick; },
    [](const char *title, const char *, char *out, size_t cap) {
        ++g_seen.picks;
        g_seen.pick_title = title;
        if (g_seen.answers.empty())
            return 0;
        const auto a = g_seen.answers.front();
        g_seen.answers.pop_front();
        snprintf(out, cap, "%s", a.second.c_str());
        return a.first;
    },
    [](const char *path, char *hex) {
        g_seen.hashed.push_back(path);
        return plat_sha256_file(path, hex);
    },
    nullptr,
};

class WinImport : public ::testing::Test {
  protected:
    std::string tmp, app, game;
    win_import_hooks hooks = k_test_hooks;
    import_row row = {};
    std::string row_image, row_exe;

    void SetUp() override
    {
        tmp = temp_dir_make("import");
        ASSERT_FALSE(tmp.empty());
        ASSERT_TRUE(exists(k_image)) << "the stand-in's SquashFS image is made by the build";
        setenv("LOCALAPPDATA", (tmp + "/appdata").c_str(), 1);
        setenv("MARLUNE_LOG_CONSOLE", "1", 1);
        for (const char *n : {"CONFIG_DIR", "SAVE_DIR", "SOUND", "GAME_DIR"}) {
            unsetenv((std::string("MARLUNE_") + n).c_str());
            unsetenv((std::string("STANDIN_") + n).c_str());
        }
        app = tmp + "/appdata/STANDIN";
        game = app + "/game";
        g_seen = seen();
        win_import_set_hooks(&hooks);
    }
    void TearDown() override
    {
        win_import_set_hooks(nullptr);
        temp_dir_remove(tmp);
    }
    // Uses a row of the test's own instead of the build's.
    void use_row(const std::string &image_digest, const std::string &exe_digest)
    {
        row_image = image_digest;
        row_exe = exe_digest;
        row = {"STANDIN", "standin.squashfs", row_image.c_str(), row_exe.c_str()};
        hooks.row = &row;
        win_import_set_hooks(&hooks);
    }
    std::string setup(const char *arg)
    {
        const char *r = win_import_setup(arg);
        return r ? r : "(null)";
    }
    // An old game folder with a file of its own.
    void old_game()
    {
        mkdir((tmp + "/appdata").c_str(), 0755);
        mkdir(app.c_str(), 0755);
        mkdir(game.c_str(), 0755);
        write_text(game + "/standin.xbe", "old");
        write_text(game + "/mine", "kept");
    }
};

// First start: one welcome, one pick, the image and the unpacked executable
// image hashed; the game is the build's folder. Second start: no message,
// no pick, only the executable image hashed.
TEST_F(WinImport, FirstRunImportsAndSecondStartHashesOnlyTheExecutable)
{
    g_seen.answers.push_back({1, k_image});
    EXPECT_EQ(setup(nullptr), game);
    ASSERT_EQ(g_seen.says.size(), 1u);
    EXPECT_EQ(g_seen.says[0].rfind("Welcome! This port needs your copy of the game: the file\n\n    standin.squashfs\n\n", 0),
              0u)
        << g_seen.says[0];
    // A picker window asks; the size is the title's own (its game folder, within a quarter).
    EXPECT_NE(g_seen.says[0].find("\n\nChoose it in the next window. It is checked"), std::string::npos)
        << g_seen.says[0];
    EXPECT_NE(g_seen.says[0].find(app + "/game\n(about 135 KB)"), std::string::npos) << g_seen.says[0];
    const double folder_bytes = std::stod(command_output("find '" + k_game + "' -type f -printf '%s\\n' | "
                                                         "awk '{ n += $1 } END { print n }'"));
    EXPECT_NEAR(folder_bytes, 135000.0, 135000.0 / 4);
    EXPECT_EQ(g_seen.picks, 1);
    EXPECT_EQ(g_seen.pick_title, "Choose your \"standin.squashfs\"");
    EXPECT_EQ(g_seen.hashed,
              (std::vector<std::string>{game + "/standin.xbe", k_image, game + ".importing/standin.xbe"}));
    std::string diff;
    EXPECT_EQ(run({"/usr/bin/diff", "-r", k_game, game}, &diff), 0) << diff;
    EXPECT_FALSE(exists(game + ".importing"));
    EXPECT_FALSE(exists(game + ".old"));
    // The folder defaults point into the per-user folder.
    EXPECT_STREQ(getenv("STANDIN_CONFIG_DIR"), app.c_str());
    EXPECT_EQ(std::string(getenv("STANDIN_SAVE_DIR")), app + "/save");
    EXPECT_STREQ(getenv("STANDIN_SOUND"), "1");

    g_seen = seen();
    EXPECT_EQ(setup(nullptr), game);
    EXPECT_TRUE(g_seen.says.empty());
    EXPECT_EQ(g_seen.picks, 0);
    EXPECT_EQ(g_seen.hashed, std::vector<std::string>{game + "/standin.xbe"});
}

// A wrong file names both digests and the picker asks again.
TEST_F(WinImport, WrongImageNamesBothDigestsAndAsksAgain)
{
    const std::string wrong = tmp + "/other.squashfs";
    write_text(wrong, "not the game\n");
    g_seen.answers = {{1, wrong}, {1, k_image}};
    EXPECT_EQ(setup(nullptr), game);
    EXPECT_EQ(g_seen.picks, 2);
    ASSERT_EQ(g_seen.says.size(), 2u);
    EXPECT_EQ(g_seen.says[1], "This is not the file this build needs.\n\n" + wrong +
                                  "\n\nChoose \"standin.squashfs\" (SHA-256 " + sha256sum(k_image) +
                                  ").\nIts SHA-256 is " + sha256sum(wrong) + ".");
    EXPECT_FALSE(exists(game + ".importing"));
}

// Cancelling, or having no way to ask, ends the set-up with one message.
TEST_F(WinImport, CancelOrNoPickerEndsWithOneMessage)
{
    struct {
        const char *name;
        int can_pick;
        int answer;  // what the picker answers
        int picks;
        const char *message;
    } cases[] = {
        {"cancel", 1, 0, 1, "Welcome! "},
        {"the picker fails", 1, -1, 1, "Welcome! "},
        {"no picker", 0, 1, 0,
         "This port needs your copy of the game: the file\n\n    standin.squashfs\n\nThere is no file picker here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_seen = seen();
        g_seen.can_pick = c.can_pick;
        g_seen.answers.push_back({c.answer, k_image});
        EXPECT_EQ(setup(nullptr), "(null)");
        EXPECT_EQ(g_seen.picks, c.picks);
        ASSERT_EQ(g_seen.says.size(), 1u);
        EXPECT_EQ(g_seen.says[0].rfind(c.message, 0), 0u) << g_seen.says[0];
        if (!c.can_pick) {
            EXPECT_NE(g_seen.says[0].find(" \"/path/to/standin.squashfs\""), std::string::npos) << g_seen.says[0];
        }
        EXPECT_FALSE(exists(game));
        EXPECT_FALSE(exists(game + ".importing"));
    }
}

// An image that breaks halfway through unpacking leaves no staging folder and
// the old game folder as it was; a staging folder left from before is
// deleted without following its links.
TEST_F(WinImport, ImageFailingHalfwayKeepsTheOldGame)
{
    const std::string src = tmp + "/src";
    mkdir(src.c_str(), 0755);
    write_text(src + "/standin.xbe", "new");
    for (int i = 0; i < 24; ++i)
        write_text(src + "/data" + std::to_string(100 + i), text_bytes(200000, i));
    const std::string img = tmp + "/broken.squashfs";
    std::string out;
    ASSERT_EQ(run({"/usr/bin/mksquashfs", src, img, "-comp", "zstd", "-noappend", "-quiet", "-no-progress"}, &out), 0)
        << out;
    // Spoil the compressed data half way through the data area.
    std::string bytes = read_text(img);
    uint64_t data_end;
    memcpy(&data_end, bytes.data() + 64, 8);
    ASSERT_GT(data_end, 100000u);
    for (uint64_t i = data_end / 2; i < data_end / 2 + 4096; ++i)
        bytes[i] = (char)(i * 131 + 7);
    write_text(img, bytes);

    // Something outside the per-user folder that a careless deletion would reach.
    const std::string outside = tmp + "/outside";
    mkdir(outside.c_str(), 0755);
    write_text(outside + "/precious", "mine");
    struct {
        const char *name;
        void (*leftover)(const std::string &staging, const std::string &outside);
    } leftovers[] = {
        {"a staging folder with a link out", [](const std::string &s, const std::string &o) {
             mkdir(s.c_str(), 0755);
             mkdir((s + "/media").c_str(), 0755);
             symlink(o.c_str(), (s + "/media/out").c_str());
             symlink((o + "/precious").c_str(), (s + "/precious").c_str());
         }},
        {"a staging link to a folder outside",
         [](const std::string &s, const std::string &o) { symlink(o.c_str(), s.c_str()); }},
    };
    use_row(sha256sum(img), std::string(64, '0'));
    for (const auto &l : leftovers) {
        SCOPED_TRACE(l.name);
        g_seen = seen();
        old_game();
        l.leftover(game + ".importing", outside);
        EXPECT_EQ(setup(img.c_str()), "(null)");
        ASSERT_EQ(g_seen.says.size(), 1u);
        EXPECT_EQ(g_seen.says[0].rfind("Unpacking\n" + img + "\nfailed: ", 0), 0u) << g_seen.says[0];
        EXPECT_NE(g_seen.says[0].find(".\n\nIs there enough free space (about 150 KB) in\n" + app + " ?"),
                  std::string::npos)
            << g_seen.says[0];
        EXPECT_FALSE(exists(game + ".importing"));
        EXPECT_EQ(read_text(game + "/mine"), "kept");
        EXPECT_EQ(read_text(game + "/standin.xbe"), "old");
        EXPECT_EQ(read_text(outside + "/precious"), "mine");
    }
}

// The unpacked executable image is checked before anything is replaced; an
// image given on the command line always replaces the game folder.
TEST_F(WinImport, UnpackedGameIsCheckedThenReplacesTheOld)
{
    old_game();
    use_row(sha256sum(k_image), std::string(64, 'f'));
    EXPECT_EQ(setup(k_image.c_str()), "(null)");
    EXPECT_EQ(g_seen.says, std::vector<std::string>{"The unpacked game is not the version this build needs (standin.xbe)."});
    EXPECT_FALSE(exists(game + ".importing"));
    EXPECT_EQ(read_text(game + "/mine"), "kept");

    g_seen = seen();
    use_row(sha256sum(k_image), sha256sum(k_game + "/standin.xbe"));
    EXPECT_EQ(setup(k_image.c_str()), game);
    EXPECT_TRUE(g_seen.says.empty());
    EXPECT_EQ(g_seen.picks, 0);
    EXPECT_FALSE(exists(game + "/mine"));
    EXPECT_FALSE(exists(game + ".old"));
    EXPECT_FALSE(exists(game + ".importing"));
    std::string diff;
    EXPECT_EQ(run({"/usr/bin/diff", "-r", k_game, game}, &diff), 0) << diff;
}

// A folder on the command line is used as it is, without hashing; one without
// the executable image is refused.
TEST_F(WinImport, FolderArgumentIsNotHashed)
{
    EXPECT_EQ(setup(k_game.c_str()), k_game);
    EXPECT_TRUE(g_seen.hashed.empty());
    EXPECT_TRUE(g_seen.says.empty());
    EXPECT_EQ(setup(tmp.c_str()), "(null)");
    EXPECT_EQ(g_seen.says, std::vector<std::string>{tmp + "\nhas no standin.xbe."});
    EXPECT_TRUE(g_seen.hashed.empty());
}

// ---- As a child process ----------------------------------------------------------------------

std::vector<std::string> child_env(const std::string &appdata)
{
    return {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + appdata, "STANDIN_SCENARIO=return", "-MARLUNE_SCENARIO",
            "-MARLUNE_SAVE_DIR",     "-STANDIN_SAVE_DIR",       "-MARLUNE_GAME_DIR",       "-STANDIN_GAME_DIR",
            "-DISPLAY",              "-WAYLAND_DISPLAY",        "-STANDIN_CONFIG_DIR",     "-MARLUNE_CONFIG_DIR"};
}

struct child_result {
    int status;
    std::string out, err;
};

child_result child(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    child_result r;
    r.status = program_run_all(argv, env, &r.out, &r.err, 120000);
    return r;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The build's own image, as a user would give it: imported, verified, run;
// the next start runs the unpacked game without a word about importing.
TEST_F(WinImport, StandinImageImportsAndRuns)
{
    const std::vector<std::string> env = child_env(tmp + "/appdata");
    child_result r = child({k_program, k_image}, env);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_EQ(text_count(r.err, "[import] checking " + k_image + "\n"), 1) << r.err;
    EXPECT_EQ(text_count(r.err, "[import] done: " + game + "\n"), 1) << r.err;
    EXPECT_NE(r.out.find("game: " + game + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;

    r = child({k_program}, env);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_EQ(r.err.find("[import]"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("game: " + game + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;
}

// Without a display and a terminal there is no way to ask: one message with
// the command line to use, exit code 1, at once.
TEST_F(WinImport, NoWayToAskEndsAtOnce)
{
    const child_result r = child({k_program}, child_env(tmp + "/appdata"));
    EXPECT_TRUE(exited_with(r.status, 1)) << r.out << r.err;
    EXPECT_EQ(text_count(r.err, "[import] "), 1) << r.err;
    EXPECT_NE(r.err.find("Start it with the file:\n\n    " + k_program + " \"/path/to/standin.squashfs\"\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(game));
}

// The picker is a program found on PATH, started without a shell: its
// arguments arrive as they are, its answer is imported, its cancel ends the
// run with exit code 1 and one line.
TEST_F(WinImport, PickerProgramOnPath)
{
    const std::string bin = tmp + "/bin";
    mkdir(bin.c_str(), 0755);
    const std::string script = bin + "/zenity";
    const std::string args = tmp + "/zenity-args";
    std::vector<std::string> env = child_env(tmp + "/appdata");
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    env.push_back("DISPLAY=:97");  // no server: the message box fails, the text is on standard error
    struct {
        const char *name;
        std::string body;
        int code;
        const char *line;
    } cases[] = {
        {"cancel", "exit 1\n", 1, "[import] no file chosen; to import it later, start: "},
        {"chosen", "printf '%s\\n' '" + k_image + "'\n", 0, "[import] done: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" + args + "'\n" + c.body);
        chmod(script.c_str(), 0755);
        const child_result r = child({k_program}, env);
        EXPECT_TRUE(exited_with(r.status, c.code)) << r.out << r.err;
        EXPECT_EQ(text_count(r.err, c.line), 1) << r.err;
        EXPECT_EQ(read_text(args),
                  "<--file-selection>\n<--title=Choose your \"standin.squashfs\">\n"
                  "<--file-filter=standin.squashfs | *.squashfs>\n<--file-filter=All files | *>\n");
    }
}

// Both streams go to the one log file, whole; with MARLUNE_LOG_CONSOLE set,
// even empty, they stay on the console.
TEST_F(WinImport, LogFileTakesBothStreams)
{
    std::vector<std::string> env = child_env(tmp + "/appdata");
    env[0] = "-MARLUNE_LOG_CONSOLE";
    child_result r = child({k_program, k_game}, env);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const std::string log = read_text(app + "/standin.log");
    EXPECT_EQ(text_count(log, "=== Marlune Target Range (recomp) ===\ngame: " + k_game + "\n"), 1) << log;  // standard output
    EXPECT_EQ(text_count(log, "\n[GUEST] standin: return ok\n"), 1) << log;                              // standard error
    EXPECT_EQ(text_count(log, "\n[ZEL] display "), 1) << log;
    EXPECT_EQ(log.back(), '\n');

    temp_dir_remove(app);
    env[0] = "MARLUNE_LOG_CONSOLE=";
    r = child({k_program, k_game}, env);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_NE(r.out.find("=== Marlune Target Range (recomp) ===\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(app + "/standin.log"));
}

}  // namespace
