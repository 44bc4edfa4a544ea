// The settings table of README.md names each variable as the program reads
// it: a `<PREFIX>_NAME` (or `STANDIN_NAME`, `BRAKK_NAME`, `MARLUNE_NAME`)
// row is a setting read with ml_env("NAME"); any other row is a plain name
// that some source reads as it stands, not only through ml_env.
#include <gtest/gtest.h>

#include "support/program_run.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every source of the program: the runtime's subsystems and the stand-in.
std::string program_sources(void)
{
    std::string all;
    for (const char *dir : {"platform", "guest", "host", "kernel", "audio", "nv2a", "vulkan", "input", "title", "views",
                            "startup", "standin"}) {
        const std::filesystem::path d = std::filesystem::path(MARLUNE_SOURCE_DIR) / dir;
        if (!std::filesystem::exists(d))
            continue;
        for (const auto &e : std::filesystem::recursive_directory_iterator(d)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".cpp" || ext == ".h" || ext == ".c")
                all += read_text(e.path()) + "\n";
        }
    }
    return all;
}

// The backticked names in the first column of the "## Settings" table.
std::vector<std::string> readme_setting_names(void)
{
    const std::string readme = read_text(std::filesystem::path(MARLUNE_SOURCE_DIR) / "README.md");
    const size_t start = readme.find("## Settings");
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream lines(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::vector<std::string> names;
    std::string line;
    const std::regex name("`([A-Z0-9_<>]+)`");
    while (std::getline(lines, line)) {
        if (line.rfind("| `", 0) != 0)
            continue;
        const std::string first = line.substr(0, line.find('|', 1));
        for (std::sregex_iterator it(first.begin(), first.end(), name), e; it != e; ++it)
            names.push_back((*it)[1]);
    }
    return names;
}

} // namespace

TEST(ReadmeSettings, EveryNameIsOneTheProgramReads)
{
    const std::string sources = program_sources();
    const std::vector<std::string> names = readme_setting_names();
    ASSERT_GE(names.size(), 10u);
    const std::regex prefixed("^(<PREFIX>|STANDIN|BRAKK|MARLUNE)_(.+)$");
    for (const std::string &n : names) {
        std::smatch m;
        if (std::regex_match(n, m, prefixed) && sources.find("ml_env(\"" + m[2].str() + "\")") != std::string::npos)
            continue;  // a prefixed setting
        // A plain name: quoted somewhere other than in the prefixed reads and writes.
        bool plain = false;
        const std::string quoted = "\"" + n + "\"";
        for (size_t at = sources.find(quoted); at != std::string::npos && !plain; at = sources.find(quoted, at + 1)) {
            const size_t line = sources.rfind('\n', at) + 1;
            const std::string before = sources.substr(line, at - line);
            plain = !std::regex_search(before, std::regex("ml_(env|setenv|unsetenv)\\($"));
        }
        EXPECT_TRUE(plain) << "README.md names the setting `" << n << "`, which the program does not read as written";
    }
}
