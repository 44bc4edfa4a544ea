// The game run.sh starts: its choice runs in bash on a fake build folder (two
// empty programs) and fake per-user folders, and names the program and its
// arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/program_run.h"

namespace {

const std::string k_choice = std::string(MARLUNE_SOURCE_DIR) + "/scripts/game_choice.sh";

// Puts an executable placeholder at the path. Its body does not matter to the test, which compares
// the name of the chosen program.
void make_program(const std::string &path)
{
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    chmod(path.c_str(), 0755);
}

struct choice_case {
    const char *what;
    bool brakk;                      // the build has the real title's program
    std::vector<std::string> game;   // run.sh's argument (none or one)
    const char *user_game;           // a per-user game folder made under tmp ("" none)
    std::vector<std::string> env;    // besides the cleared variables
    const char *exe;                 // expected program, in the build folder
    std::vector<std::string> args;   // expected arguments ("@" stands for tmp)
};

TEST(GameChoice, ImportedGameFirstThenTheStandIn)
{
    const std::string tmp = temp_dir_make("choice");
    ASSERT_FALSE(tmp.empty());
    const std::string build = tmp + "/build";
    ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
    make_program(build + "/marlune-standin");

    const choice_case cases[] = {
        {"nothing imported", false, {}, "", {"LOCALAPPDATA=@/local"}, "marlune-standin", {"@/build/standin/game"}},
        {"imported under LOCALAPPDATA", false, {}, "local/STANDIN/game", {"LOCALAPPDATA=@/local"}, "marlune-standin", {}},
        {"imported under XDG_DATA_HOME", false, {}, "xdg/STANDIN/game", {"XDG_DATA_HOME=@/xdg"}, "marlune-standin", {}},
        {"imported under HOME", false, {}, "home/.local/share/STANDIN/game", {"HOME=@/home"}, "marlune-standin", {}},
        {"LOCALAPPDATA wins over HOME", false, {}, "home/.local/share/STANDIN/game",
         {"HOME=@/home", "LOCALAPPDATA=@/local"}, "marlune-standin", {"@/build/standin/game"}},
        {"another title's game", false, {}, "local/BRAKK/game", {"LOCALAPPDATA=@/local"}, "marlune-standin",
         {"@/build/standin/game"}},
        {"the game dir setting", false, {}, "", {"LOCALAPPDATA=@/local", "STANDIN_GAME_DIR=@/mine"}, "marlune-standin", {}},
        {"the game dir setting, common name", false, {}, "", {"LOCALAPPDATA=@/local", "MARLUNE_GAME_DIR=@/mine"},
         "marlune-standin", {}},
        {"an empty game dir setting", false, {}, "", {"LOCALAPPDATA=@/local", "STANDIN_GAME_DIR="}, "marlune-standin",
         {"@/build/standin/game"}},
        {"a game given", false, {"@/my image.squashfs"}, "local/STANDIN/game", {"LOCALAPPDATA=@/local"},
         "marlune-standin", {"@/my image.squashfs"}},
        {"the real title asks for its image", true, {}, "", {"LOCALAPPDATA=@/local"}, "brakk", {}},
        {"the real title's imported game", true, {}, "local/BRAKK/game", {"LOCALAPPDATA=@/local"}, "brakk", {}},
        {"the real title with a game given", true, {"@/game"}, "", {"LOCALAPPDATA=@/local"}, "brakk", {"@/game"}},
    };
    // Only a leading "@" is replaced: "@/local" becomes tmp + "/local". An empty string is fine,
    // as s[0] is then the terminating null character.
    auto at_tmp = [&](const std::string &s) { return s[0] == '@' ? tmp + s.substr(1) : s; };
    for (const choice_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The build folder is shared by all cases, so the program is made or removed each time;
        // unlink failing because there is none is of no concern.
        if (c.brakk)
            make_program(build + "/brakk");
        else
            unlink((build + "/brakk").c_str());
        // Clears the folders an earlier case may have made, or its imported game would decide this
        // one too.
        ASSERT_EQ(system(("rm -rf '" + tmp + "/local' '" + tmp + "/xdg' '" + tmp + "/home'").c_str()), 0);
        if (*c.user_game) {
            ASSERT_EQ(system(("mkdir -p '" + tmp + "/" + c.user_game + "'").c_str()), 0);
        }

        // HOME points at a folder that is never made, so games and settings of the user running
        // the test cannot sway the choice.
        std::vector<std::string> env = {"-LOCALAPPDATA", "-XDG_DATA_HOME", "HOME=" + tmp + "/nohome",
                                        "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR", "-BRAKK_GAME_DIR",
                                        "-MARLUNE_BUILD_DIR"};
        // The case's variables come after the defaults, and the HOME cases rely on the later entry
        // winning. The value is split off at "=" so that its "@" comes first: "HOME=@/home" gives
        // "HOME=" and tmp + "/home".
        for (const std::string &e : c.env) {
            const size_t eq = e.find('=');
            env.push_back(e.substr(0, eq + 1) + at_tmp(e.substr(eq + 1)));
        }
        // "choice" becomes $0 and the script $1; after the shift, choose_game receives the build
        // folder and, if there is one, the game. The ${run_args[@]+...} form is there because
        // older bash versions treat an empty array as unset and would stop under set -u.
        std::vector<std::string> argv = {"/bin/bash", "-c",
                                         "set -euo pipefail; source \"$1\"; shift; choose_game \"$@\"; "
                                         "printf '%s\\n' \"$run_exe\" ${run_args[@]+\"${run_args[@]}\"}",
                                         "choice", k_choice, build};
        for (const std::string &g : c.game)
            argv.push_back(at_tmp(g));
        std::string out, err;
        ASSERT_EQ(program_run_all(argv, env, &out, &err, 10000), 0) << err;
        std::string want = build + "/" + c.exe + "\n";
        for (const std::string &a : c.args)
            want += at_tmp(a) + "\n";
        // Comparing the whole output, one line for the program and one per argument, also catches
        // an argument too many.
        EXPECT_EQ(out, want) << err;
        EXPECT_EQ(err, "");
    }
    temp_dir_remove(tmp);
}

}  // namespace
