// Thread accounting switched off (RECOMP_THREAD_LOG unset when first asked):
// names are not kept, but the accounting calls still claim slots, 64 at most,
// and the report line stays within its buffer with every slot busy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "guest/thread_acct.h"

static int accounting_off(void)
{
    unsetenv("RECOMP_THREAD_LOG");
    return xbox_ThreadAcctInit();
}

TEST(ThreadAcctOff, DecidedOnceAndNamesAreNotKept)
{
    ASSERT_EQ(accounting_off(), 0);
    setenv("RECOMP_THREAD_LOG", "1", 1);
    EXPECT_EQ(xbox_ThreadAcctInit(), 0);
    unsetenv("RECOMP_THREAD_LOG");

    std::string name;
    std::thread t([&] {
        xbox_ThreadAcctName("nv2a exec");
        name = xbox_ThreadAcctSelfName();
    });
    t.join();
    EXPECT_EQ(name, "unnamed");
}

TEST(ThreadAcctOff, AddClaimsASlotAnyway)
{
    ASSERT_EQ(accounting_off(), 0);
    std::string name;
    std::thread t([&] {
        xbox_ThreadAcctAdd(7, 0);
        name = xbox_ThreadAcctSelfName();
    });
    t.join();
    if (name != "unnamed") { // unnamed only when earlier tests took every slot
        EXPECT_TRUE(std::regex_match(name, std::regex("thread [0-9]+"))) << name;
    }
}

TEST(ThreadAcctOff, SixtyFifthThreadGetsNoSlot)
{
    ASSERT_EQ(accounting_off(), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) {
        std::string name;
        std::thread t([&] {
            xbox_ThreadAcctAdd(THREAD_ACCT_SLEEP, 500000000ull);
            xbox_ThreadAcctAdd(THREAD_ACCT_WAIT, 20000000ull);
            name = xbox_ThreadAcctSelfName();
        });
        t.join();
        names.push_back(name);
    }
    // Slots go in order until all 64 are taken; every later thread is unnamed.
    size_t first_unnamed = names.size();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "unnamed") {
            first_unnamed = i;
            break;
        }
    ASSERT_GE(names.size() - first_unnamed, 6u);
    for (size_t i = first_unnamed; i < names.size(); ++i)
        EXPECT_EQ(names[i], "unnamed") << "thread " << i;
    if (first_unnamed > 0) {
        EXPECT_EQ(names[first_unnamed - 1], "thread 63");
    }

    // Every slot is busy now (these ended threads keep theirs): the line is cut
    // between whole entries and stays inside its buffer.
    static char line[THREAD_ACCT_LINE_CAP];
    memset(line, 'Z', sizeof line);
    const size_t len = xbox_ThreadAcctReportLine(line, 1000000000ull);
    ASSERT_LT(len, (size_t)THREAD_ACCT_LINE_CAP);
    EXPECT_EQ(strlen(line), len);
    const std::string text(line);
    EXPECT_EQ(text.rfind("[THREADS] ms/s:", 0), 0u);
    const std::regex entry(R"( \| thread [0-9]+ cpu [0-9]+ obj 20 sleep 500)");
    const std::regex kick(R"( \| kick-off acks 0, waited <= 0\.0 ms)");
    int entries = 0;
    const size_t head = strlen("[THREADS] ms/s:");
    std::string rest = text.substr(head);
    for (size_t at = 0; at < rest.size();) {
        size_t next = rest.find(" | ", at + 1);
        const std::string piece = rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (std::regex_match(piece, entry))
            ++entries;
        else
            EXPECT_TRUE(std::regex_match(piece, kick)) << "piece: " << piece;
        at = next == std::string::npos ? rest.size() : next;
    }
    EXPECT_GT(entries, 20);
    EXPECT_LT(entries, 64);
    EXPECT_GE(len, 1440u);
    if (len <= 1471) {
        EXPECT_NE(text.find(" | kick-off acks"), std::string::npos);
    }

    // The next report covers only what changed since: nothing.
    xbox_ThreadAcctReportLine(line, 1000000000ull);
    EXPECT_STREQ(line, "[THREADS] ms/s: | kick-off acks 0, waited <= 0.0 ms");
}
