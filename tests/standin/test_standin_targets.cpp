// The program run on the stand-in's "targets" scenario: the title hooks on the
// stand-in's own data, reached through its override rows. The scenario checks
// its own results; these tests read its lines and the hooks' own traces (the
// snapshot probe, the aim trace) as the oracle of what the hooks did.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "title/brakk_overrides.h"
#include "guest/recomp.h"
#include "standin/standin_targets.h"
#include "support/program_run.h"

namespace {

const std::string k_program = MARLUNE_BINARY_DIR "/marlune-standin";
const std::string k_game = STANDIN_GAME_DIR;

struct run_result {
    int status;
    std::string out, err;
};

class StandinTargets : public ::testing::Test {
protected:
    std::string tmp;
    void SetUp() override
    {
        tmp = temp_dir_make("standin_targets");
        ASSERT_FALSE(tmp.empty());
    }
    void TearDown() override { temp_dir_remove(tmp); }

    run_result run(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> env = {"MARLUNE_LOG_CONSOLE=1", "LOCALAPPDATA=" + tmp + "/appdata",
                                        "STANDIN_SCENARIO=targets", "-MARLUNE_SCENARIO",
                                        "-BRAKK_BOT",            "-BRAKK_BOT_CHEAT",
                                        "-BRAKK_BOT_LIFT",       "-BRAKK_BOT_PROBE",
                                        "-BRAKK_AIM_LOG",        "-RECOMP_ICALL_FAST",
                                        "-MARLUNE_REQUEST_SPIN", "-STANDIN_REQUEST_SPIN"};
        env.insert(env.end(), extra.begin(), extra.end());
        run_result r;
        r.status = program_run_all({k_program, k_game}, env, &r.out, &r.err, 60000);
        return r;
    }
};

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The text after `prefix` up to the end of its line ("" when absent).
std::string rest_of_line(const std::string &text, const std::string &prefix)
{
    const size_t at = text.find(prefix);
    if (at == std::string::npos)
        return "";
    const size_t from = at + prefix.size();
    return text.substr(from, text.find('\n', from) - from);
}

// The objects of the probe's listing that follows its header line.
std::vector<std::string> probe_objects(const std::string &err, const std::string &header)
{
    std::vector<std::string> objects;
    size_t at = err.find(header);
    if (at == std::string::npos)
        return objects;
    at += header.size();
    const std::string entry = "[bot probe]   ";
    while (err.compare(at, entry.size(), entry) == 0) {
        objects.push_back(err.substr(at + entry.size(), 8));
        at = err.find('\n', at) + 1;
    }
    return objects;
}

TEST_F(StandinTargets, ScenarioRunsTheHooksOnItsOwnDataAndPassesItsChecks)
{
    const run_result r = run({"BRAKK_BOT=1", "BRAKK_BOT_PROBE=1", "BRAKK_AIM_LOG=1"});
    ASSERT_TRUE(exited_with(r.status, 0)) << r.status << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("[GUEST] standin: targets ok\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[CRASH]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[brakk] request worker: no guest function"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[brakk bot] on\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[BOOT] override"), std::string::npos) << "table and override rows agree\n" << r.err;

    // The snapshot: 64 of the 72 targets; then three stale entries left out of the listing.
    struct pass_case {
        const char *header;
        std::vector<std::string> first_objects;
    } const passes[] = {
        {"[bot probe] pass 30: 64 targets\n",
         {"00230000", "00230100", "00230200", "00230300", "00230400", "00230500", "00230600", "00230700"}},
        {"[bot probe] pass 60: 64 targets\n",
         {"00230000", "00230300", "00230400", "00230500", "00230600", "00230700", "00230800", "00230900"}},
    };
    for (const pass_case &p : passes) {
        SCOPED_TRACE(p.header);
        EXPECT_EQ(probe_objects(r.err, p.header), p.first_objects) << r.err;
    }
    // The header counts the guest's 64 entries; the stale ones are counted apart.
    EXPECT_NE(r.err.find("[bot probe] pass 60: 3 of them stale, left out\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" of them stale"), r.err.rfind(" of them stale")) << "nothing stale at pass 30\n" << r.err;
    EXPECT_NE(r.err.find("[bot probe]   00230300 flags 00000080 radius 1.03 at 0.00 -4.00 -3.00\n"), std::string::npos)
        << r.err;

    // The bot aims 100 px right at focal 1158.82; the game gets 50 at its reference focal.
    EXPECT_NE(r.err.find("[aim] mode A state 8 on 1 sees 1 game 50,0 host on 100,0 focal 1158.8\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[GUEST] standin: targets: gun 50,0 at focal 1158.82\n"), std::string::npos) << r.err;
    // With the aimed target stale, the next nearest: aimed at 80 at focal 1158.82, 40 at the reference focal.
    EXPECT_NE(r.err.find("[GUEST] standin: targets: stale entries skipped, gun 40,0\n"), std::string::npos) << r.err;

    // The bot's cycle over polls, as the JVS board showed it to the game.
    EXPECT_EQ(rest_of_line(r.err, "[GUEST] standin: targets: in play, polls 1-16 "), "FFF.....FFF.....");
    EXPECT_EQ(rest_of_line(r.err, "[GUEST] standin: targets: reload held "), "13 polls");
    const std::string cycle = rest_of_line(r.err, "[GUEST] standin: targets: outside play, polls k=0-119 ");
    ASSERT_EQ(cycle.size(), 120u) << r.err;
    struct span {
        uint32_t from, to;
        char seen;  // c a coin counted, S start held, . nothing
    } const spans[] = {{0, 0, 'c'}, {1, 59, '.'}, {60, 65, 'S'}, {66, 119, '.'}};
    for (const span &s : spans)
        for (uint32_t k = s.from; k <= s.to; ++k)
            EXPECT_EQ(cycle[k], s.seen) << "poll k = " << k;

    // The cull override against the game's own answer.
    const char *const culls[] = {
        "cull 1.2217 sphere 10.0 0.0 -10.0 r 1.0: visible 1\n",
        "cull 0.0000 sphere 10.0 0.0 -10.0 r 1.0: visible 0\n",
        "cull 0.3000 sphere 10.0 0.0 -10.0 r 1.0: visible 0\n",
        "cull 1.2217 sphere 0.0 0.0 10.0 r 1.0: visible 1\n",
        "cull 0.0000 sphere 0.0 0.0 -10.0 r 1.0: visible 1\n",
    };
    for (const char *c : culls)
        EXPECT_NE(r.err.find(std::string("[GUEST] standin: targets: ") + c), std::string::npos) << c << r.err;

    // The request worker: its calls in order, and the stack as it found it.
    EXPECT_EQ(rest_of_line(r.err, "[GUEST] standin: targets: request worker: "),
              "5 polls (5 while running), 2 requests CAFE, 2 waits CAFE FFFFFFFF, 6 steps, 0 wrong returns; "
              "stack balanced");
    EXPECT_NE(r.out.find("game returned\n"), std::string::npos) << r.out;
}

// With the bot off (unset, or a number below 1) the scenario's checks fail,
// it names the switch, and it ends with exit code 1.
TEST_F(StandinTargets, FailedChecksEndWithExitCodeOne)
{
    for (const char *bot : {"-BRAKK_BOT", "BRAKK_BOT=0"}) {
        SCOPED_TRACE(bot);
        const run_result r = run({bot});
        EXPECT_TRUE(exited_with(r.status, 1)) << r.status << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("[GUEST] standin: FAILED: the bot pressed nothing in 64 polls: it runs with BRAKK_BOT=1\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[GUEST] standin: FAILED: the trigger is held three polls of eight\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[GUEST] standin: FAILED: gun 50,0 at focal 1158.82\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[STANDIN] scenario \"targets\": "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[GUEST] standin: targets ok\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[brakk bot] on"), std::string::npos) << r.err;
    }
}

// The stand-in's function table stays ascending with the hooks' rows, each
// override row's address has a table row naming the same replacement, and the
// hooked routines reach the title hooks' replacements, which run the
// stand-in's translated bodies.
TEST(StandinTable, RowsAscendAndTheHookRowsReachTheTitleHooks)
{
    for (uint32_t i = 1; i < g_recomp_table_count; ++i)
        EXPECT_LT(g_recomp_table[i - 1].guest_address, g_recomp_table[i].guest_address) << "row " << i;
    for (uint32_t i = 0; i < g_recomp_override_count; ++i) {
        const recomp_override_row &o = g_recomp_overrides[i];
        EXPECT_EQ(recomp_table_search(g_recomp_table, g_recomp_table_count, o.guest_address), o.replacement)
            << std::hex << o.guest_address;
    }
    struct hook_row {
        uint32_t va;
        recomp_func replacement;
    } const hooks[] = {{0x00044C30, sub_00044C30}, {0x00048F50, sub_00048F50},
                       {0x00079E80, sub_00079E80}, {0x0007AF10, sub_0007AF10}};
    for (const hook_row &h : hooks)
        EXPECT_EQ(recomp_override_find(h.va), h.replacement) << std::hex << h.va;
    // The request worker's callees are the stand-in's translated functions.
    EXPECT_EQ(recomp_lookup_search(0x0007A480), sub_0007A480);
    EXPECT_EQ(recomp_lookup_search(0x000B81F1), sub_000B81F1);
    EXPECT_EQ(recomp_lookup_search(0x000B8326), sub_000B8326);
    EXPECT_EQ(recomp_lookup_search(0x00135C10), sub_00135C10);
}

} // namespace
