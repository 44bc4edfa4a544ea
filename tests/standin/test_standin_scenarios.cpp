// The program as a whole, run as a child process on the stand-in title's
// game folder: its scenarios, its exit codes and their texts, the crash
// report of a real fault and the relaunch of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/program_run.h"

// Each test starts the built program with a game folder and an environment of its own, waits for
// it to end and judges the raw wait status and the captured output. Most go through the fixture,
// which gives the test a temporary folder, a base environment and a blocking run. The two relaunch
// tests drive the process step by step instead, since they must look at the relaunched copy under
// /proc while it is held, and they make the test process a subreaper so that it can wait for that
// copy.
static const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
static const std::string k_game = STANDIN_GAME_DIR;

struct run_result {
    // The raw wait status, not the exit code: an exit with code 2 is stored as 512 on Linux. It
    // has to go through the W... macros or exited_with before it is compared.
    int status;
    std::string out;
    std::string err;
};

class StandinProgram : public ::testing::Test {
  protected:
    std::string tmp;
    void SetUp() override
    {
        tmp = temp_dir_make("standin");
        // A fatal failure here makes gtest leave out the test body, so no test runs with an empty
        // folder path.
        ASSERT_FALSE(tmp.empty());
    }
    void TearDown() override { temp_dir_remove(tmp); }

    // Environment of every run: console output, per-user folders in the
    // test's own folder, no settings inherited from the caller.
    std::vector<std::string> base_env(const std::string &scenario) const
    {
        // An entry NAME=value sets a variable and -NAME takes it out. Tests append their own
        // entries after these, and the later entry for a name has to win: the switches removed
        // here are set again that way.
        return {"MARLUNE_LOG_CONSOLE=1",    "LOCALAPPDATA=" + tmp + "/appdata",
                "STANDIN_SCENARIO=" + scenario, "-MARLUNE_SCENARIO",
                "-MARLUNE_SAVE_DIR",        "-STANDIN_SAVE_DIR",
                "-MARLUNE_GAME_DIR",        "-STANDIN_GAME_DIR",
                "-STANDIN_TEST_LAUNCH",     "-MARLUNE_TEST_LAUNCH",
                "-RECOMP_ICALL_FAST",       "-RECOMP_STUB_LOG"};
    }

    // Blocks until the program has ended and keeps its two output streams apart, because the tests
    // check which stream a line arrives on.
    run_result run(const std::vector<std::string> &args, const std::vector<std::string> &env) const
    {
        run_result r;
        r.status = program_run_all(args, env, &r.out, &r.err, 60000);
        return r;
    }
};

// WEXITSTATUS means something only once WIFEXITED holds. A child killed by signal 11 has the raw
// status 11, whose exit code bits read 0, so without the first test a crash would pass as exit
// code 0.
static bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The first text runs on to "save: " in one piece, so the title, the game folder as it was passed
// and the save line must follow each other directly. The save path itself is left open, since it
// depends on the test's folder.
static void expect_boot_banner(const run_result &r, const std::string &game)
{
    EXPECT_NE(r.out.find("=== Marlune Target Range (recomp) ===\ngame: " + game + "\nsave: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("entry 0x00011000, esp 0x00F7FFF0\n"), std::string::npos) << r.out;
}

TEST_F(StandinProgram, ReturnScenarioGreetsAndExitsZero)
{
    const run_result r = run({k_program, k_game}, base_env("return"));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << "\n" << r.out << r.err;
    expect_boot_banner(r, k_game);
    EXPECT_NE(r.err.find("[GUEST] hello from the Marlune Target Range stand-in\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("game returned\n"), std::string::npos) << r.out;
}

// RECOMP_AC97_READY is a default of every run; the boot's line about the audio
// processor tells what became of it.
TEST_F(StandinProgram, BootSaysWhatBecameOfTheAudioProcessor)
{
    const run_result r = run({k_program, k_game}, base_env("return"));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_NE(r.out.find("[BOOT] emulated APU up\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[APU] MCPX APU initialized (standalone)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[BOOT] emulated APU FAILED"), std::string::npos) << r.out;
}

TEST_F(StandinProgram, UnknownScenarioRunsTheReturningOne)
{
    const run_result r = run({k_program, k_game}, base_env("fly"));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    // The exit code and the greeting of the returning scenario look the same as in a plain
    // "return" run; this message is what tells the fallback apart.
    EXPECT_NE(r.err.find("[STANDIN] unknown scenario \"fly\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;
}

// The scenario is read as README.md names it: MARLUNE_SCENARIO first, then
// STANDIN_SCENARIO; a bare SCENARIO is not a setting of the program.
TEST_F(StandinProgram, ScenarioIsReadUnderTheNamesTheReadmeGives)
{
    struct naming {
        std::vector<std::string> env;
        const char *line;
    };
    // Row two gives the two names different values, so the "calls" line shows that
    // MARLUNE_SCENARIO wins. Row three leaves just the bare SCENARIO: if it were read, the "calls"
    // line would appear in place of the default's "return" line.
    const naming k_namings[] = {
        {{"STANDIN_SCENARIO=calls"}, "[GUEST] standin: calls ok\n"},
        {{"STANDIN_SCENARIO=return", "MARLUNE_SCENARIO=calls"}, "[GUEST] standin: calls ok\n"},
        {{"-STANDIN_SCENARIO", "SCENARIO=calls"}, "[GUEST] standin: return ok\n"},
    };
    for (const naming &n : k_namings) {
        std::vector<std::string> env = base_env("return");
        // The row goes behind the base entries, which already hold STANDIN_SCENARIO=return and
        // -MARLUNE_SCENARIO; in front of them its settings would be overridden.
        env.insert(env.end(), n.env.begin(), n.env.end());
        const run_result r = run({k_program, k_game}, env);
        EXPECT_TRUE(exited_with(r.status, 0)) << n.env[0] << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(n.line), std::string::npos) << n.env[0] << "\n" << r.err;
    }
}

TEST_F(StandinProgram, ReturnScenarioBootsOnARealImage)
{
    const std::string image = MARLUNE_SHARED_DIR "/fixtures/xbe/suite480.xbe";
    struct stat st;
    if (stat(image.c_str(), &st) != 0)
        GTEST_SKIP() << "no shared fixtures at " << MARLUNE_SHARED_DIR;
    // A game folder is put together in the test's own folder: a media directory and the fixture
    // linked under the name standin.xbe, which is the name the program looks for.
    const std::string game = tmp + "/game";
    ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((game + "/media").c_str(), 0755), 0);
    ASSERT_EQ(symlink(image.c_str(), (game + "/standin.xbe").c_str()), 0);
    const run_result r = run({k_program, game}, base_env("return"));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    expect_boot_banner(r, game);
    EXPECT_NE(r.err.find("  XBE title: suite480p\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[GUEST] standin: return ok\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("game returned\n"), std::string::npos) << r.out;
}

TEST_F(StandinProgram, CallsScenarioPassesItsOwnChecks)
{
    const run_result r = run({k_program, k_game}, base_env("calls"));
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    EXPECT_NE(r.err.find("[GUEST] standin: calls ok\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAILED:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[ICALL] target 0x00000000 is not code -- skipped 1 time(s)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[ICALL] Failed to resolve VA 0x00011010"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("game returned\n"), std::string::npos) << r.out;

    // The same through the slow path only.
    std::vector<std::string> env = base_env("calls");
    // Appended after the base entry that removes the same variable, so this run has the switch set
    // while the run above had the default.
    env.push_back("RECOMP_ICALL_FAST=0");
    const run_result slow = run({k_program, k_game}, env);
    EXPECT_TRUE(exited_with(slow.status, 0)) << slow.out << slow.err;
    // Shows that the switch took effect; otherwise the second run could merely repeat the first
    // one and still pass.
    EXPECT_NE(slow.err.find("[BOOT] indirect calls: full lookup (RECOMP_ICALL_FAST=0)\n"), std::string::npos);
    EXPECT_NE(slow.err.find("[GUEST] standin: calls ok\n"), std::string::npos) << slow.err;
}

TEST_F(StandinProgram, CrashScenarioReportsOnceAndDiesBySigsegv)
{
    const run_result r = run({k_program, k_game}, base_env("crash"));
    // Fatal, because WTERMSIG below is meaningful only for a child that a signal ended. The report
    // must not turn the fault into an ordinary exit: the parent still has to see the signal.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_EQ(text_count(r.err, "[CRASH]"), 1) << r.err;
    // One unbroken text, so the registers, the order of the return addresses and their stack
    // offsets must all match together. The offsets count from the esp shown: [esp+20] is
    // 0x00F7FFD0 + 0x14 = 0x00F7FFE4, still below the 0x00F7FFF0 the boot starts with.
    EXPECT_NE(r.err.find("(guest VA 0xFC000000)\n"
                         "  eax=FC000000 ecx=C1C1C1C1 edx=D1D1D1D1 ebx=B1B1B1B1\n"
                         "  esp=00F7FFD0 esi=51515151 edi=D7D7D7D7\n"
                         "  guest return addresses (innermost first):\n"
                         "    [esp+4   ] 0x0001124B\n"
                         "    [esp+12  ] 0x0001120B\n"
                         "    [esp+20  ] 0x00011019\n"
                         "  recent ICALL targets:"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", write access\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("game returned"), std::string::npos) << r.out;
}

TEST_F(StandinProgram, ExitCodeOneWithoutAGameFolderOrImage)
{
    // A folder that does not exist.
    const run_result missing = run({k_program, tmp + "/nowhere"}, base_env("return"));
    EXPECT_TRUE(exited_with(missing.status, 1)) << missing.out << missing.err;
    // "(recomp)" is part of the boot banner, so its absence shows that the program gave up before
    // printing it.
    EXPECT_EQ(missing.out.find("(recomp)"), std::string::npos) << missing.out;

    // An empty image.
    const std::string game = tmp + "/empty";
    ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((game + "/media").c_str(), 0755), 0);
    // Opening the stream creates the file and closing it at once leaves it with zero bytes.
    std::ofstream(game + "/standin.xbe").close();
    const run_result empty = run({k_program, game}, base_env("return"));
    EXPECT_TRUE(exited_with(empty.status, 1)) << empty.out << empty.err;
    EXPECT_NE(empty.err.find("cannot read " + game + "/standin.xbe: the file is empty\n"), std::string::npos) << empty.err;
    EXPECT_EQ(empty.out.find("(recomp)"), std::string::npos) << empty.out;
}

TEST_F(StandinProgram, ExitCodeTwoWithTheUsageText)
{
    // A game folder whose absolute path does not fit the 260-character limit.
    std::string game = tmp;
    // Each step adds 41 characters, a slash and 40 letters, and makes that one level, as mkdir
    // does not create parents. The final length lies between 301 and 341 for a shorter start: from
    // 20 characters, seven steps give 307.
    while (game.size() <= 300) {
        game += "/" + std::string(40, 'd');
        ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink((k_game + "/standin.xbe").c_str(), (game + "/standin.xbe").c_str()), 0);
    const run_result r = run({k_program, game}, base_env("return"));
    EXPECT_TRUE(exited_with(r.status, 2)) << r.out << r.err;
    EXPECT_NE(r.err.find("usage: " + k_program +
                         " <game_dir>   (or set STANDIN_GAME_DIR)\ngame_dir must contain standin.xbe and media/\n"),
              std::string::npos)
        << r.err;
}

// Splits a /proc file of NUL-terminated strings, such as cmdline or environ: "a\0bc\0" gives "a"
// and "bc", and the last NUL adds no empty item. A last string without its NUL is taken up to the
// end. On Linux environ shows the environment the process was started with, which is what the
// relaunch tests want to see.
static std::vector<std::string> proc_strings(pid_t pid, const char *what)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> items;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        items.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return items;
}

// rfind from position 0 can match only at the start, so this is a prefix test. Callers that mean
// one exact name include the "=": "STANDIN_AUTOKEYS=" does not match an entry of
// STANDIN_AUTOKEYS_RELAUNCH.
static bool has_entry(const std::vector<std::string> &env, const std::string &prefix)
{
    for (const std::string &e : env)
        if (e.rfind(prefix, 0) == 0)
            return true;
    return false;
}

TEST_F(StandinProgram, RelaunchStartsACopyWithTheRelaunchKeysAndNoLaunchData)
{
    // The copy is orphaned when the first process exits: adopt it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> env = base_env("relaunch");
    env.insert(env.end(), {"STANDIN_TEST_LAUNCH=1", "MARLUNE_TEST_LAUNCH=1", "STANDIN_RELAUNCH_HOLD=1",
                           "STANDIN_AUTOKEYS=first-script", "MARLUNE_AUTOKEYS=family-script",
                           "STANDIN_AUTOKEYS_RELAUNCH=second-script", "-MARLUNE_AUTOKEYS_RELAUNCH"});
    const std::vector<std::string> args = {k_program, k_game};
    program_run p;
    ASSERT_TRUE(program_start(&p, args, env));
    const std::string hold = "[STANDIN] relaunched copy ";
    // Once this line is out the copy is running and held, so its /proc entries can be read without
    // racing its exit.
    ASSERT_TRUE(program_wait_text(&p, " waits for standard input to close\n", 60000)) << p.out << p.err;
    const size_t at = p.out.find(hold);
    ASSERT_NE(at, std::string::npos) << p.out;
    // The copy prints its own process id after the text in hold; atoi stops at the space behind
    // the digits.
    const pid_t copy = (pid_t)atoi(p.out.c_str() + at + hold.size());
    ASSERT_GT(copy, 0);
    EXPECT_NE(copy, p.pid);

    // The first process has ended with exit code 0.
    int status = 0;
    ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
    // This process has just been reaped, so its id must not be waited for again when
    // program_finish is called below.
    p.pid = -1;
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_NE(p.out.find("[ZEL] XLaunchNewImage(D:\\standin.xbe): restarting\n"), std::string::npos) << p.out;

    // The copy: the same program and command line, the relaunch key script
    // as its key script in whichever form is read first, no launch data.
    char exe[4096] = {};
    // readlink writes no terminating NUL; the zeroed array and the one byte held back supply it.
    ASSERT_GT(readlink(("/proc/" + std::to_string(copy) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    char self_exe[4096] = {};
    // The /proc link gives a resolved path, so the program's path is resolved too before the two
    // are compared.
    ASSERT_NE(realpath(k_program.c_str(), self_exe), nullptr);
    EXPECT_STREQ(exe, self_exe);
    EXPECT_EQ(proc_strings(copy, "cmdline"), args);
    const std::vector<std::string> copy_env = proc_strings(copy, "environ");
    EXPECT_TRUE(std::find(copy_env.begin(), copy_env.end(), "STANDIN_AUTOKEYS=second-script") != copy_env.end());
    // The first process had a script under this name as well. Left in place, it would compete with
    // the relaunch script now set as STANDIN_AUTOKEYS.
    EXPECT_FALSE(has_entry(copy_env, "MARLUNE_AUTOKEYS="));
    EXPECT_FALSE(has_entry(copy_env, "STANDIN_AUTOKEYS_RELAUNCH="));
    EXPECT_FALSE(has_entry(copy_env, "STANDIN_TEST_LAUNCH="));
    EXPECT_FALSE(has_entry(copy_env, "MARLUNE_TEST_LAUNCH="));
    EXPECT_TRUE(has_entry(copy_env, "STANDIN_SCENARIO=relaunch"));
    EXPECT_TRUE(has_entry(copy_env, "STANDIN_RELAUNCH_HOLD=1"));
    // Counted because the find above is satisfied by one match and would not notice a leftover
    // "first-script" entry beside the new one.
    int autokeys = 0;
    for (const std::string &e : copy_env)
        autokeys += e.rfind("STANDIN_AUTOKEYS=", 0) == 0;
    EXPECT_EQ(autokeys, 1);

    // Let the copy go on: it reports and returns.
    program_finish(&p, 60000);
    // Works only because the subreaper setting made the orphaned copy a child of this process;
    // waitpid fails for a process that is not a child.
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_NE(p.err.find("[GUEST] standin: relaunched copy\n"), std::string::npos) << p.err;
    // The copy writes to the same captured output, so the banner appears twice. "game returned"
    // appears once, since the first process ends in the relaunch and only the copy returns.
    EXPECT_EQ(text_count(p.out, "=== Marlune Target Range (recomp) ==="), 2) << p.out;
    EXPECT_EQ(text_count(p.out, "game returned\n"), 1) << p.out;
    // The setting belongs to the whole test process, so it is put back for the tests that run
    // after this one.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(StandinProgram, RelaunchWithoutRelaunchKeysRemovesTheKeyScript)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> env = base_env("relaunch");
    env.insert(env.end(), {"STANDIN_TEST_LAUNCH=1", "STANDIN_RELAUNCH_HOLD=1", "STANDIN_AUTOKEYS=first-script",
                           "-MARLUNE_AUTOKEYS", "-STANDIN_AUTOKEYS_RELAUNCH", "-MARLUNE_AUTOKEYS_RELAUNCH"});
    program_run p;
    ASSERT_TRUE(program_start(&p, {k_program, k_game}, env));
    const std::string hold = "[STANDIN] relaunched copy ";
    ASSERT_TRUE(program_wait_text(&p, " waits for standard input to close\n", 60000)) << p.out << p.err;
    const pid_t copy = (pid_t)atoi(p.out.c_str() + p.out.find(hold) + hold.size());
    ASSERT_GT(copy, 0);
    const std::vector<std::string> copy_env = proc_strings(copy, "environ");
    // With no relaunch script given, the first script must go as well, or the copy would be
    // started with the keys meant for the first process.
    EXPECT_FALSE(has_entry(copy_env, "STANDIN_AUTOKEYS="));
    EXPECT_FALSE(has_entry(copy_env, "STANDIN_TEST_LAUNCH="));
    // Here program_finish reaps the first process and hands back its status. It has to come before
    // the wait for the copy, which stays held until its standard input closes.
    int status = program_finish(&p, 60000);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}
