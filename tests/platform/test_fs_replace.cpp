// Replacing a file's contents as one step: the new bytes land whole, a path
// that does not fit leaves the old file and no temporary file behind, and a
// folder that cannot be written fails with its Win32 code. The result is
// compared with cmp against a copy made by the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/plat_fs.h"
#include "support/program_run.h"

namespace {

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                v.push_back(e->d_name);
        closedir(d);
    }
    return v;
}

} // namespace

TEST(plat_fs_replace, new_contents_whole_and_failures_leave_the_old_file)
{
    const std::string dir = temp_dir_make("fs_replace");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/save.bin";
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 13 + 1);
    ASSERT_EQ(plat_fs_replace_contents(path.c_str(), data.data(), data.size()), 1);
    ASSERT_EQ(plat_fs_replace_contents(path.c_str(), data.data(), 100), 1);  // shorter: nothing of the old left
    std::string out, err;
    FILE *f = fopen((path + ".ref").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, 100, f);
    fclose(f);
    ASSERT_EQ(program_run_all({"/bin/sh", "-c", "cmp \"$1\" \"$2\" && stat -c %s \"$2\"", "sh", path + ".ref", path},
                              {}, &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "100\n");

    // A path whose temporary name would not fit: 206, the old file stays.
    const std::string long_path = dir + "/" + std::string(PLAT_FS_PATH_MAX - dir.size() - 8, 'n');
    EXPECT_EQ(plat_fs_replace_contents(long_path.c_str(), data.data(), 10), 0);
    EXPECT_EQ(plat_fs_last_error(), (uint32_t)PLAT_ERR_FILENAME_EXCED_RANGE);
    // A missing folder: 3 (path not found) or 2, and no file anywhere.
    EXPECT_EQ(plat_fs_replace_contents((dir + "/missing/save.bin").c_str(), data.data(), 10), 0);
    EXPECT_NE(plat_fs_last_error(), 0u);
    std::vector<std::string> names = names_in(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"save.bin", "save.bin.ref"}));
    temp_dir_remove(dir);
}
