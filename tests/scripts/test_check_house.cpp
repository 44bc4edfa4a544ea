// scripts/check_house on small trees of its own: each fault of the folder rule
// is named on its own line with the file and line that make it, and a tree in
// order passes. (The repository itself is checked by house.EveryIncludePointsDown.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;

using files = std::vector<std::pair<std::string, std::string>>;

// What one run of the script leaves behind for a test to judge. exit_code is -1 when the script
// did not end by exiting, a value no test here expects; out is standard output alone, since
// check() itself demands that standard error stay empty.
struct house_run {
    int exit_code;
    std::string out;
};

// Lays the files out in a fresh folder and runs the script on it.
house_run check(const files &tree, const std::vector<std::string> &extra = {})
{
    const std::string root = temp_dir_make("house");
    for (const auto &[path, text] : tree) {
        // For a file at the top of the tree, such as README.md, the parent is the root itself,
        // which is already there, and nothing is created.
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the script reads it.
        std::ofstream(root + "/" + path) << text;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(MARLUNE_SOURCE_DIR) + "/scripts/check_house"};
    // Options such as --list go before the folder, which is the last argument.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(root);
    std::string out, err;
    const int status = program_run_all(argv, {}, &out, &err, 30000);
    temp_dir_remove(root);
    // EXPECT, not ASSERT: a fatal gtest assertion needs a function returning void, and this one
    // hands back a result.
    EXPECT_TRUE(status >= 0 && WIFEXITED(status)) << err;
    EXPECT_EQ(err, "");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The tree the other cases build on, so it must stay free of faults itself: the fault cases count
// exactly one. recomp.cpp names recomp_local.h without its folder, which resolves beside the
// including file, and test_x.cpp includes two files that do not exist, which passes because tests/
// is left out of the check. There is no README.md, so no folder map is demanded here.
const files k_in_order = {
    {"platform/plat_a.h", "#pragma once\n"},
    {"guest/recomp.h", "#pragma once\n#include \"platform/plat_a.h\"\n"},
    {"guest/recomp.cpp", "#include \"guest/recomp.h\"\n#include \"recomp_local.h\"\n#include <cstdio>\n"},
    {"guest/recomp_local.h", "#pragma once\n"},
    {"host/window.cpp", "#include \"guest/recomp.h\"\n"},
    {"startup/boot.cpp", "#include \"host/window.h\"\n#include \"guest/recomp.h\"\n"},
    {"host/window.h", "#pragma once\n"},
    {"tests/guest/test_x.cpp", "#include \"startup/boot.h\"\n#include \"nowhere/x.h\"\n"},
};

TEST(CheckHouse, ATreeWhoseIncludesPointDownPasses)
{
    const house_run r = check(k_in_order);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("check_house: every include points down, and no includes form a circle\n"),
              std::string::npos)
        << r.out;
}

// The tree's four includes that cross from one folder to another must be listed as "file:line ->
// target", with lines counted from 1.
TEST(CheckHouse, ListNamesEveryIncludeBetweenFolders)
{
    const house_run r = check(k_in_order, {"--list"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const char *line : {"guest/recomp.h:2 -> platform/plat_a.h\n", "host/window.cpp:1 -> guest/recomp.h\n",
                             "startup/boot.cpp:1 -> host/window.h\n", "startup/boot.cpp:2 -> guest/recomp.h\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("recomp_local"), std::string::npos) << "an include inside a folder is no pair";
    EXPECT_EQ(r.out.find("tests/"), std::string::npos) << "tests are not checked";
}

// Each fault of the rule, added to the tree in order, gives its own line and exit code 1.
TEST(CheckHouse, EachFaultIsNamedOnItsOwnLine)
{
    // One fault: what labels a failure message, added goes on top of the tree in order, and line
    // is the whole output line expected, newline included.
    struct fault_case {
        const char *what;
        files added;
        const char *line;
    };
    const fault_case cases[] = {
        {"an include from a lower floor to a higher one",
         {{"guest/layout.cpp", "// the layout\n#include \"host/window.h\"\n"}},
         "guest/layout.cpp:2: includes host/window.h: guest/ (floor 2) reaches up to host/ (floor 3)\n"},
        {"the roof included from below",
         {{"kernel/av.cpp", "#include \"startup/boot.h\"\n"}, {"startup/boot.h", "#pragma once\n"}},
         "kernel/av.cpp:1: includes startup/boot.h: kernel/ (floor 4) reaches up to startup/ (floor 11)\n"},
        {"another folder on the same floor",
         {{"tools/maker.cpp", "#include \"standin/standin_a.h\"\n"}, {"standin/standin_a.h", "#pragma once\n"}},
         "tools/maker.cpp:1: includes standin/standin_a.h: tools/ and standin/ stand on the same floor (12)\n"},
        {"headers that include each other",
         {{"nv2a/draw.h", "#pragma once\n#include \"nv2a/raw.h\"\n"},
          {"nv2a/raw.h", "#pragma once\n#include \"nv2a/draw.h\"\n"}},
         "circle of includes: nv2a/draw.h -> nv2a/raw.h -> nv2a/draw.h\n"},
        {"a header that includes itself", {{"audio/apu.h", "#pragma once\n#include \"apu.h\"\n"}},
         "circle of includes: audio/apu.h -> audio/apu.h\n"},
        {"an include of no file", {{"input/jvs.cpp", "#include \"input/gone.h\"\n"}},
         "input/jvs.cpp:1: includes \"input/gone.h\", which is no file of the house\n"},
        {"a folder without a floor", {{"extras/x.cpp", "int x;\n"}},
         "extras/: a folder with sources that has no floor in the table of scripts/check_house\n"},
    };
    for (const fault_case &c : cases) {
        // A fresh copy for each case, so faults do not pile up from one case to the next.
        files tree = k_in_order;
        tree.insert(tree.end(), c.added.begin(), c.added.end());
        const house_run r = check(tree);
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
        // The exact count proves that the added files raise no second fault beside the one looked
        // for.
        EXPECT_NE(r.out.find("check_house: 1 fault(s)\n"), std::string::npos) << c.what << "\n" << r.out;
    }
}

// README's folder map is held against the table and the tree.
TEST(CheckHouse, ReadmeFolderMapMustMatch)
{
    // Sets the rows between the "## Folders" heading with its table head and the next heading,
    // which ends the section.
    auto readme = [](const char *rows) {
        return std::string("# x\n\n## Folders\n\n| Folder | Floor |\n|---|---|\n") + rows + "\n## Settings\n";
    };
    const std::string all_rows = "| `third_party/` | 0 |\n| `platform/` | 1 |\n| `guest/` | 2 |\n| `host/` | 3 |\n"
                                 "| `kernel/` | 4 |\n| `audio/` | 5 |\n| `nv2a/` | 6 |\n| `vulkan/` | 7 |\n"
                                 "| `input/` | 8 |\n| `title/` | 9 |\n| `views/` | 10 |\n| `startup/` | 11 |\n"
                                 "| `standin/` | 12 |\n| `tools/` | 12 |\n| `tests/`, `bench/` | above all |\n";
    files tree = k_in_order;
    // Gives the folders of the map that the tree in order lacks a place in the tree, or the map
    // would name folders that are not there. A file called README holds no source, so it brings no
    // include to check.
    for (const char *folder : {"third_party", "kernel", "audio", "nv2a", "vulkan", "input", "title", "views",
                               "standin", "tools", "bench"})
        tree.push_back({std::string(folder) + "/README", ""});

    files good = tree;
    good.push_back({"README.md", readme(all_rows.c_str())});
    // The control run: with the full map passing, a fault reported below can come only from the
    // row that was changed.
    const house_run ok = check(good);
    EXPECT_EQ(ok.exit_code, 0) << ok.out;

    struct map_case {
        std::string rows;
        const char *line;
    };
    std::string wrong_floor = all_rows, missing = all_rows, unknown = all_rows + "| `docs/` | 3 |\n";
    // 17 is the length of the row without its newline, so the row keeps its place and only the
    // floor goes from 4 to 3.
    wrong_floor.replace(wrong_floor.find("| `kernel/` | 4 |"), 17, "| `kernel/` | 3 |");
    // 18 takes the newline as well; left behind, it would put an empty line in the middle of the
    // table.
    missing.erase(missing.find("| `vulkan/` | 7 |\n"), 18);
    const map_case cases[] = {
        {wrong_floor, "README.md: the folder map puts kernel/ on floor 3, the table of scripts/check_house on floor 4\n"},
        {missing, "README.md: the folder map does not show vulkan/ (floor 7)\n"},
        {unknown, "README.md: the folder map names docs/, which is not in the tree\n"},
    };
    for (const map_case &c : cases) {
        files bad = tree;
        bad.push_back({"README.md", readme(c.rows.c_str())});
        const house_run r = check(bad);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    // A README.md without the section is a fault, while a tree with no README.md at all passes, as
    // the first test shows.
    files no_map = tree;
    no_map.push_back({"README.md", "# x\n\n## Settings\n"});
    const house_run r = check(no_map);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("README.md: no \"## Folders\" section with the folder map\n"), std::string::npos) << r.out;
}

} // namespace
