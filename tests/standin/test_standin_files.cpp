// The program on the stand-in title's "files" scenario: the title reads its
// media file plainly, at an offset and with completion, writes a save, opens
// it again under another case and asks twice for a file that is not there,
// all through its own kernel imports on the real file layer, and checks every
// answer itself. The save on disk is compared with cmp; the missing-file
// report lists the absent file once and sums up at the exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

// The output of a shell command (the tools we compare with).
std::string command_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

TEST(StandinFiles, TitleChecksItsFileCalls)
{
    const std::string tmp = temp_dir_make("standin_files");
    const std::string list = tmp + "/missing.txt";
    const std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                          "STANDIN_SCENARIO=files", "RECOMP_MISSING_FILES_LIST=" + list,
                                          "-MARLUNE_SCENARIO", "-MARLUNE_GAME_DIR", "-STANDIN_GAME_DIR",
                                          "-RECOMP_SAVE_DIR", "-RECOMP_MISSING_FILES", "-RECOMP_ASYNC_IO",
                                          "-MARLUNE_SAVE_DIR", "-STANDIN_SAVE_DIR"};
    std::string out, err;
    const int status =
        program_run_all({MARLUNE_BINARY_DIR "/marlune-standin", STANDIN_GAME_DIR}, env, &out, &err, 60000);
    const std::string all = out + err;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << all;
    EXPECT_EQ(0, WEXITSTATUS(status)) << all;
    EXPECT_EQ(std::string::npos, all.find("[STANDIN] unknown scenario")) << all;
    EXPECT_NE(std::string::npos, all.find("standin: files ok\n")) << all;
    EXPECT_EQ(std::string::npos, all.find("standin: FAILED")) << all;
    // One [READ] line per read: four in sequence, three at an offset.
    EXPECT_NE(std::string::npos, all.find("want=16 got=16 st=0x00000000  74 61 72 67\n")) << all;
    EXPECT_NE(std::string::npos, all.find("@16 want=4 got=4 st=0x00000000  41 4E 47 45\n")) << all;
    EXPECT_NE(std::string::npos, all.find("@47 want=16 got=0 st=0xC0000011  00 00 00 00\n")) << all;
    // The absent file: one failure line, one missing line, the summary at the exit.
    EXPECT_NE(std::string::npos, all.find("  [FILE] missing D:\\media\\bonus.dat -> ")) << all;
    size_t failures = 0;
    for (size_t at = all.find("D:\\media\\bonus.dat (disp 1) -> 0xC0000034 FAILED (win32 err=2 ERROR_FILE_NOT_FOUND)");
         at != std::string::npos; at = all.find("D:\\media\\bonus.dat (disp 1)", at + 1))
        failures++;
    EXPECT_EQ(1u, failures) << all;
    EXPECT_NE(std::string::npos, all.find("  [FILE] summary: 1 game file missing, 0 not found under absent "
                                          "directories, 2 failed opens, 1 repeat not printed\n"))
        << all;
    const std::string listed = command_output("cat '" + list + "'");
    EXPECT_EQ(0u, listed.find("high 2 D:\\media\\bonus.dat /")) << listed;
    // The save on disk, byte for byte.
    const std::string save = command_output("find '" + tmp + "/appdata' -name range.sav");
    ASSERT_FALSE(save.empty()) << all;
    const std::string expected = tmp + "/expected.sav";
    std::string bytes;
    for (int i = 0; i < 48; i++)
        bytes += (char)(0x30 + i);
    FILE *f = fopen(expected.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    EXPECT_EQ("", command_output("cmp '" + expected + "' '" + save.substr(0, save.find('\n')) + "' 2>&1")) << save;
    for (const unsigned ordinal : {187u, 189u, 190u, 198u, 202u, 219u, 233u, 236u}) {
        const std::string line = "unbridged function thunk: ordinal " + std::to_string(ordinal) + " (";
        EXPECT_EQ(std::string::npos, all.find(line)) << line;
    }
    temp_dir_remove(tmp);
}
