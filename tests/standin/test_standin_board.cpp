// The program on the stand-in title's "board" scenario: the title's board
// library, replaced through override rows, reaches the board services. The
// title addresses the JVS board and reads its identity, features, switches
// and coins, reads the clock, and keeps a high score in the backup memory
// across two runs; its own checks pass. The save files are read back with
// python3, the clock is set with faketime, the DIP switches through the
// title's setting prefix.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

const char k_faketime[] = "/usr/bin/faketime";

std::vector<std::string> board_env(const std::string &tmp)
{
    return {"MARLUNE_LOG_CONSOLE=1", "RECOMP_HEADLESS=1",  "LOCALAPPDATA=" + tmp + "/appdata",
            "STANDIN_SCENARIO=board", "-MARLUNE_SCENARIO", "-MARLUNE_GAME_DIR",
            "-STANDIN_GAME_DIR",      "-MARLUNE_SAVE_DIR", "-STANDIN_SAVE_DIR",
            "-MARLUNE_DIP",           "-STANDIN_DIP",      "-MARLUNE_RES",
            "-STANDIN_RES",           "-MARLUNE_JVS_TRACE", "-STANDIN_JVS_TRACE"};
}

// Runs the scenario; returns its output and checks that it passed.
std::string run_board(const std::vector<std::string> &argv_front, const std::vector<std::string> &env)
{
    std::vector<std::string> argv = argv_front;
    argv.push_back(MARLUNE_BINARY_DIR "/marlune-standin");
    argv.push_back(STANDIN_GAME_DIR);
    std::string out, err;
    const int status = program_run_all(argv, env, &out, &err, 60000);
    const std::string all = out + err;
    if (all.find("[STANDIN] unknown scenario \"board\"") != std::string::npos)
        ADD_FAILURE() << "the stand-in's scenario switch does not list \"board\"";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << all;
    EXPECT_NE(all.find("standin: board ok"), std::string::npos) << all;
    EXPECT_EQ(all.find("standin: FAILED"), std::string::npos) << all;
    EXPECT_EQ(all.find("[STUB]"), std::string::npos) << all;
    EXPECT_EQ(all.find("[ICALL]"), std::string::npos) << all;
    return all;
}

} // namespace

TEST(StandinBoard, JvsBoardHighScoreAndSaveFilesAcrossTwoRuns)
{
    const std::string tmp = temp_dir_make("standin_board");
    ASSERT_FALSE(tmp.empty());
    const std::string first = run_board({}, board_env(tmp));
    EXPECT_NE(first.find("standin: board \"KELM ENTERPRISES,LTD.;I/O BD JVS;604-27190 ;Ver1.00;98/10\""),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("standin: 2 players, 2 coin slots, 8 analog channels"), std::string::npos) << first;
    EXPECT_NE(first.find("standin: switches 00 0000 0000 coins 0 0"), std::string::npos) << first;
    EXPECT_NE(first.find("standin: dip switches 00000002"), std::string::npos) << first;
    EXPECT_NE(first.find("[MARLUNE] backup.bin: none yet, starting blank"), std::string::npos) << first;
    EXPECT_NE(first.find("standin: high score 1000 after 1 games"), std::string::npos) << first;
    const std::string second = run_board({}, board_env(tmp));
    EXPECT_NE(second.find("[MARLUNE] backup.bin: loaded 65536 bytes"), std::string::npos) << second;
    EXPECT_NE(second.find("standin: high score 2000 after 2 games"), std::string::npos) << second;

    // The save files as another program reads them: raw images, the record at 0x100.
    const std::string save = tmp + "/appdata/STANDIN/save";
    std::string out, err;
    const int status = program_run_all(
        {"/usr/bin/python3", "-c",
         "import struct,sys,os\n"
         "d=sys.argv[1]\n"
         "b=open(os.path.join(d,'backup.bin'),'rb').read()\n"
         "e=open(os.path.join(d,'eeprom.bin'),'rb').read()\n"
         "print(len(b), len(e), *struct.unpack_from('<4sII', b, 0x100), e[0x1FC:].decode())\n"
         "print('leftovers', sorted(n for n in os.listdir(d) if n.startswith(('backup.bin.','eeprom.bin.'))))\n",
         save},
        {}, &out, &err, 30000);
    temp_dir_remove(tmp);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(out, "65536 512 b'HISC' 2 2000 TRLM\nleftovers []\n") << err;
}

TEST(StandinBoard, ClockUnderFaketimeGivesTheBcdRecord)
{
    struct stat st;
    ASSERT_EQ(stat(k_faketime, &st), 0) << "faketime is missing (scripts/deps.sh installs it)";
    const struct {
        const char *when;
        const char *tz;
        const char *line;
    } cases[] = {
        {"2026-03-07 09:05:30", "UTC", "standin: clock 26-03-07 day 06 09:05:30, 4 bytes 26 03 07 06"},
        {"1999-12-31 23:59:59", "UTC", "standin: clock 99-12-31 day 05 23:59:59, 4 bytes 99 12 31 05"},
        {"2000-01-02 00:00:00", "UTC", "standin: clock 00-01-02 day 00 00:00:00, 4 bytes 00 01 02 00"},
        // Local time: faketime's time is read in TZ, and so is the board's clock.
        {"2024-02-29 18:45:07", "Asia/Tokyo", "standin: clock 24-02-29 day 04 18:45:07, 4 bytes 24 02 29 04"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        const std::string tmp = temp_dir_make("standin_board_clock");
        ASSERT_FALSE(tmp.empty());
        std::vector<std::string> env = board_env(tmp);
        env.push_back(std::string("TZ=") + c.tz);
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");  // the runtime's intervals keep running
        const std::string all = run_board({k_faketime, "-f", c.when}, env);  // a stopped clock
        temp_dir_remove(tmp);
        EXPECT_NE(all.find(c.line), std::string::npos) << all;
    }
}

TEST(StandinBoard, DipSwitchSettingInEveryBase)
{
    const struct {
        const char *value;
        const char *line;
    } cases[] = {
        {"0x10", "standin: dip switches 00000010"},
        {"010", "standin: dip switches 00000008"},
        {"10", "standin: dip switches 0000000A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string tmp = temp_dir_make("standin_board_dip");
        ASSERT_FALSE(tmp.empty());
        std::vector<std::string> env = board_env(tmp);
        env.push_back(std::string("STANDIN_DIP=") + c.value);
        const std::string all = run_board({}, env);
        temp_dir_remove(tmp);
        EXPECT_NE(all.find(c.line), std::string::npos) << all;
    }
}
