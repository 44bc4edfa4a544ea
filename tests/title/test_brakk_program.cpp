// The real title's program (the runtime with the title's glue), built from a
// fake translated folder and booted on a generated image named as the
// title's profile names it: it reaches the translated entry point, and the
// entry's kernel import, its calls of overridden board services and of every
// unresolved direct-call target return with the stack where it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "guest/marlune_profile.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"
#include "title/game.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/tests/title/brakk";

struct stub_call {
    uint32_t target;
    uint32_t return_address;  // the instruction after the call in the fake entry routine
};

const stub_call k_stubs[] = {
    {0x00017F68, 0x000B8BEB}, {0x00019D6E, 0x000B8BF0}, {0x00036736, 0x000B8BF5},
    {0x001136A3, 0x000B8BFA}, {0x001269E3, 0x000B8BFF}, {0x00126A7E, 0x000B8C04},
    {0x00126A80, 0x000B8C09}, {0x001289D1, 0x000B8C0E}, {0x47113E36, 0x000B8C13},
};

struct boot_case {
    const char *name;
    std::vector<std::string> env;
    const char *line;  // a further line the run prints
};

const boot_case k_cases[] = {
    {"flat table", {"-RECOMP_ICALL_FAST"}, "entry 0x000B8BAC, esp 0x"},
    {"slow lookups only", {"RECOMP_ICALL_FAST=0"}, "[BOOT] indirect calls: full lookup (RECOMP_ICALL_FAST=0)\n"},
};

class BrakkProgram : public ::testing::Test {
  protected:
    std::string tmp, game;
    void SetUp() override
    {
        tmp = temp_dir_make("brakk");
        ASSERT_FALSE(tmp.empty());
        game = tmp + "/game";
        ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((game + "/media").c_str(), 0755), 0);
        const std::vector<uint8_t> desc = xbe_read_file(MARLUNE_SOURCE_DIR "/tests/title/brakk_image.txt");
        ASSERT_FALSE(desc.empty());
        const xbe_tool_result r = xbe_tool_run(std::string(desc.begin(), desc.end()));
        ASSERT_EQ(r.status, 0) << r.error;
        std::ofstream f(game + "/" + k_brakk.image_file, std::ios::binary);
        f.write((const char *)r.image.data(), (std::streamsize)r.image.size());
        ASSERT_TRUE(f.good());
    }
    void TearDown() override { temp_dir_remove(tmp); }
};

TEST_F(BrakkProgram, BootsTheTranslatedEntryPointAndReturns)
{
    for (const boot_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                        "RECOMP_STUB_LOG=1",     "-MARLUNE_GAME_DIR",
                                        "-BRAKK_GAME_DIR",       "-MARLUNE_SAVE_DIR",
                                        "-BRAKK_SAVE_DIR",       "-BRAKK_TEST_LAUNCH",
                                        "-MARLUNE_TEST_LAUNCH",  "-RECOMP_WATCHDOG_SECS"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::string out, err;
        const int status = program_run_all({k_program, game}, env, &out, &err, 60000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << err;

        // The title's own profile: its banner, its image, its entry point.
        EXPECT_NE(out.find("=== The Gravemoor III (recomp) ===\ngame: " + game + "\n"), std::string::npos) << out;
        EXPECT_NE((out + err).find(c.line), std::string::npos) << out << err;
        const size_t at = out.find("entry 0x000B8BAC, esp 0x");
        ASSERT_NE(at, std::string::npos) << out;
        const uint32_t esp = (uint32_t)std::stoul(out.substr(at + 24, 8), nullptr, 16);

        // The fake entry ran: greeting, kernel import, calls that left the stack in place.
        EXPECT_NE(err.find("[GUEST] fake translated title: entry reached\n"), std::string::npos) << err;
        EXPECT_NE(err.find("fake translated title: kernel import reached\n"), std::string::npos) << err;
        EXPECT_NE(err.find("[GUEST] fake translated title: calls ok\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("stack is off"), std::string::npos) << err;

        // Every unresolved target popped its return address: the stub saw the
        // stack of the entry routine (return word, ebp, ebx) and its own return.
        for (const stub_call &s : k_stubs) {
            char line[96];
            snprintf(line, sizeof line, "[STUB] unresolved 0x%08X reached, return 0x%08X esp 0x%08X\n", s.target,
                     s.return_address, esp - 16);
            EXPECT_EQ(text_count(err, line), 1) << line << err;
        }

        // The override rows agree with the table and every call found its function.
        EXPECT_EQ(err.find("[BOOT] override"), std::string::npos) << err;
        EXPECT_EQ(err.find("[ICALL]"), std::string::npos) << err;
        EXPECT_NE(out.find("game returned\n"), std::string::npos) << out;
    }
}

} // namespace
