// The menu bar's model: commands change the settings file, check marks and
// texts follow the settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/display_settings.h"
#include "host/win_menu.h"
#include "support/program_run.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class WinMenu : public ::testing::Test {
  protected:
    std::string tmp;
    std::string file;
    void SetUp() override
    {
        tmp = temp_dir_make("menu");
        ASSERT_FALSE(tmp.empty());
        setenv("MARLUNE_CONFIG_DIR", (tmp + "/config").c_str(), 1);
        file = tmp + "/config/settings";
        for (const char *n : {"FPS", "SCALE", "ASPECT", "STEREO"}) {
            unsetenv((std::string("MARLUNE_") + n).c_str());
            unsetenv((std::string("STANDIN_") + n).c_str());
        }
        // Start from 60 fps, scale 1, 4:3 in the file.
        mkdir((tmp + "/config").c_str(), 0755);
        std::ofstream(file) << "key_fire=mouse1\naspect=4:3\n";
        testing::internal::CaptureStdout();
        zel_display_init();
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        unsetenv("MARLUNE_CONFIG_DIR");
        temp_dir_remove(tmp);
    }
};

std::string label(int id)
{
    char buf[160];
    menu_label(id, buf, sizeof buf);
    return buf;
}

TEST_F(WinMenu, CommandsChangeTheSettingsFile)
{
    struct Case {
        int id;
        const char *file;  // whole settings file afterwards
        uint32_t fps, scale10, wide;
    };
    const Case cases[] = {
        {1015, "key_fire=mouse1\naspect=4:3\nscale=1.5\n", 60, 15, 0},
        {1101, "key_fire=mouse1\nscale=1.5\naspect=16:9\n", 60, 15, 1},
        {1320, "key_fire=mouse1\nscale=1.5\naspect=16:9\nfps=120\n", 120, 15, 1},
        {1040, "key_fire=mouse1\naspect=16:9\nfps=120\nscale=4\n", 120, 40, 1},
        {1040, "key_fire=mouse1\naspect=16:9\nfps=120\nscale=4\n", 120, 40, 1},  // unchanged: no write
        {1025, "key_fire=mouse1\naspect=16:9\nfps=120\nscale=4\n", 120, 40, 1},  // not offered
        {1100, "key_fire=mouse1\nfps=120\nscale=4\naspect=4:3\n", 120, 40, 0},
        {1400, "key_fire=mouse1\nscale=4\naspect=4:3\nfps=60\n", 60, 40, 0},
        {1290, "key_fire=mouse1\nscale=4\naspect=4:3\nfps=60\n", 60, 40, 0},    // 90 fps refused
        {1260, "key_fire=mouse1\nscale=4\naspect=4:3\nfps=60\n", 60, 40, 0},
        {1010, "key_fire=mouse1\naspect=4:3\nfps=60\nscale=1\n", 60, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        testing::internal::CaptureStdout();
        EXPECT_EQ(menu_command(c.id), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_text(file), c.file);
        EXPECT_EQ(zel_fps_get(), c.fps);
        EXPECT_EQ(zel_scale10_get(), c.scale10);
        EXPECT_EQ(zel_wide_get(), c.wide);
        // Exactly one entry of each group is checked, the one of the setting.
        EXPECT_TRUE(menu_checked(1000 + (int)c.scale10));
        EXPECT_TRUE(menu_checked(1100 + (int)c.wide));
        EXPECT_FALSE(menu_checked(1101 - (int)c.wide));
        EXPECT_TRUE(menu_checked(1200 + (int)c.fps));
        int checked = 0;
        for (int t : {10, 15, 20, 30, 40})
            checked += menu_checked(1000 + t);
        EXPECT_EQ(checked, 1);
    }
    // Without a window the fullscreen entry does nothing and is not checked.
    EXPECT_EQ(menu_command(1401), 1);
    EXPECT_FALSE(menu_checked(1401));
    for (int id : {0, 999, 1402, 1700})
        EXPECT_EQ(menu_command(id), 0) << id;
}

TEST_F(WinMenu, EntriesAndTexts)
{
    EXPECT_EQ(label(1010), "1x (640x480)");
    EXPECT_EQ(label(1015), "1.5x (960x720)");
    EXPECT_EQ(label(1020), "2x (1280x960)");
    EXPECT_EQ(label(1030), "3x (1920x1440)");
    EXPECT_EQ(label(1040), "4x (2560x1920)");
    EXPECT_EQ(label(1100), "4:3");
    EXPECT_EQ(label(1101), "16:9 (wider view)");
    EXPECT_EQ(label(1260), "60 fps");
    EXPECT_EQ(label(1320), "120 fps");
    EXPECT_EQ(label(1400), "Toggle 60/120 fps");
    EXPECT_EQ(label(1401), "Fullscreen\tF11");
    EXPECT_EQ(label(0), "Mouse: aim; left button fires, right reloads");
    EXPECT_EQ(label(1025), "");
    char small[4];
    menu_label(1015, small, sizeof small);
    EXPECT_STREQ(small, "1.5");

    int n = 0;
    const menu_entry *e = menu_entries(0, &n);
    ASSERT_EQ(n, 11);
    // Every entry of the Display menu has a text and runs a command.
    for (int i = 0; i < n; i++)
        EXPECT_FALSE(label(e[i].id).empty()) << e[i].id;
    EXPECT_EQ(e[n - 1].id, 1401);
    EXPECT_EQ(e[n - 1].submenu, nullptr);
    EXPECT_TRUE(e[n - 1].separator_before);
}

}  // namespace
