// The time-zone answers of the non-volatile settings against the system's
// own zone data: for several zones (chosen through TZ) the change dates,
// biases and names are compared with what zdump (Debian's libc-bin, with the
// tzdata files) reports for the current year, and with date(1) for zones
// without daylight time. A few zones whose rules have not changed for years
// are also checked against their well-known values, and the adapter answers
// from the cache in a process whose TZ names a zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "guest/guest_vmem.h"
#include "kernel/kernel_hal.h"
#include "standin/standin_guest.h"
#include "support/isolated_run.h"
#include "support/kernel_call.h"
#include "support/program_run.h"
#include "support/xvfb.h"

namespace {

int current_year(void)
{
    const time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    return t.tm_year + 1900;
}

bool zone_installed(const std::string &zone)
{
    struct stat st;
    return stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) == 0;
}

// One zdump -v line: UT time, the local time, its abbreviation and state.
struct zdump_line {
    time_t ut;
    tm local;
    char name[16];
    int isdst;
    long gmtoff;
};

int month_number(const char *m)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; i++)
        if (strcmp(m, months[i]) == 0)
            return i;
    return -1;
}

bool parse_line(const std::string &line, zdump_line *out)
{
    const size_t at = line.find(" UT = ");
    if (at == std::string::npos)
        return false;
    size_t start = line.find_first_of(' ');
    if (start == std::string::npos)
        return false;
    char wd[4], mon[4], lwd[4], lmon[4];
    int d, h, mi, s, y, ld, lh, lmi, ls, ly;
    if (sscanf(line.c_str() + start, " %3s %3s %d %d:%d:%d %d UT", wd, mon, &d, &h, &mi, &s, &y) != 7)
        return false;
    if (sscanf(line.c_str() + at + 6, "%3s %3s %d %d:%d:%d %d %15s isdst=%d gmtoff=%ld", lwd, lmon, &ld, &lh, &lmi, &ls,
               &ly, out->name, &out->isdst, &out->gmtoff) != 10)
        return false;
    tm ut = {};
    ut.tm_year = y - 1900;
    ut.tm_mon = month_number(mon);
    ut.tm_mday = d;
    ut.tm_hour = h;
    ut.tm_min = mi;
    ut.tm_sec = s;
    out->ut = timegm(&ut);
    out->local = {};
    out->local.tm_year = ly - 1900;
    out->local.tm_mon = month_number(lmon);
    out->local.tm_mday = ld;
    out->local.tm_hour = lh;
    out->local.tm_min = lmi;
    out->local.tm_sec = ls;
    return true;
}

void name4(const char *from, char out[4])
{
    memset(out, 0, 4);
    for (int i = 0; i < 4 && from[i]; i++)
        out[i] = from[i];
}

int days_in(int year, int month0)
{
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month0 + 1;
    t.tm_mday = 0;  // the last day of month0
    const time_t last = timegm(&t);
    tm b;
    gmtime_r(&last, &b);
    return b.tm_mday;
}

// Month, week of the month (5: the last), day of the week and hour of a local time.
void change_date(tm local, uint8_t out[4])
{
    const time_t t = timegm(&local);
    tm b;
    gmtime_r(&t, &b);
    out[0] = (uint8_t)(b.tm_mon + 1);
    out[1] = (uint8_t)(b.tm_mday + 7 > days_in(b.tm_year + 1900, b.tm_mon) ? 5 : (b.tm_mday - 1) / 7 + 1);
    out[2] = (uint8_t)b.tm_wday;
    out[3] = (uint8_t)b.tm_hour;
}

std::string run_text(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    std::string out, err;
    const int status = program_run_all(argv, env, &out, &err, 20000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// What the system's tools say the settings of the zone are for the year.
bool expected_from_tools(const std::string &zone, int year, kernel_time_zone *tz, std::string *why)
{
    memset(tz, 0, sizeof *tz);
    const std::string text =
        run_text({"/usr/bin/zdump", "-v", "-c", std::to_string(year) + "," + std::to_string(year + 1), zone}, {});
    if (text.empty()) {
        *why = "zdump gave nothing";
        return false;
    }
    std::vector<zdump_line> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        zdump_line l;
        if (parse_line(line, &l))
            lines.push_back(l);
    }
    bool to_daylight = false, to_standard = false;
    zdump_line standard = {}, daylight = {};
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        const zdump_line &a = lines[i], &b = lines[i + 1];
        if (b.ut != a.ut + 1) {
            *why = "zdump lines are not in before/after pairs";
            return false;
        }
        tm before = a.local;
        before.tm_sec += 1;
        const time_t t = timegm(&before);
        gmtime_r(&t, &before);
        if (before.tm_year + 1900 != year || a.isdst == b.isdst)
            continue;
        if (!a.isdst && !to_daylight) {
            to_daylight = true;
            change_date(before, tz->daylight_date);
            standard = a;
            daylight = b;
        } else if (a.isdst && !to_standard) {
            to_standard = true;
            change_date(before, tz->standard_date);
            daylight = a;
            standard = b;
        }
    }
    if (to_daylight && to_standard) {
        tz->bias = (int32_t)(-standard.gmtoff / 60);
        tz->daylight_bias = (int32_t)(-(daylight.gmtoff - standard.gmtoff) / 60);
        name4(standard.name, tz->standard_name);
        name4(daylight.name, tz->daylight_name);
        return true;
    }
    // No daylight time this year: the offset and name in force now, from date(1).
    memset(tz->standard_date, 0, 4);
    memset(tz->daylight_date, 0, 4);
    const std::string now = run_text({"/bin/date", "+%z %Z"}, {"TZ=" + zone});
    int sign_hours = 0, minutes = 0;
    char name[16] = {};
    if (now.size() < 6 || sscanf(now.c_str() + 1, "%2d%2d %15s", &sign_hours, &minutes, name) != 3) {
        *why = "date +%z gave '" + now + "'";
        return false;
    }
    const int offset = (now[0] == '-' ? -1 : 1) * (sign_hours * 60 + minutes);
    tz->bias = -offset;
    name4(name, tz->standard_name);
    name4(name, tz->daylight_name);
    return true;
}

std::string describe(const kernel_time_zone &tz)
{
    char text[200];
    snprintf(text, sizeof text, "bias %d std %d dlt %d std date %u/%u/%u/%u dlt date %u/%u/%u/%u names '%.4s' '%.4s'",
             tz.bias, tz.standard_bias, tz.daylight_bias, tz.standard_date[0], tz.standard_date[1],
             tz.standard_date[2], tz.standard_date[3], tz.daylight_date[0], tz.daylight_date[1], tz.daylight_date[2],
             tz.daylight_date[3], tz.standard_name, tz.daylight_name);
    return text;
}

kernel_time_zone ours(const std::string &zone, int year)
{
    setenv("TZ", zone.c_str(), 1);
    kernel_time_zone tz;
    kernel_time_zone_for_year(year, &tz);
    unsetenv("TZ");
    tzset();
    return tz;
}

} // namespace

TEST(HalTimeZone, MatchesTheSystemZoneData)
{
    if (!program_on_path("zdump") || !zone_installed("Europe/London"))
        GTEST_FAIL() << "zdump or the zone files (tzdata) are missing: scripts/deps.sh installs them";
    const int year = current_year();
    const char *const zones[] = {"UTC",          "Europe/London",   "Europe/Berlin",    "America/New_York",
                                 "America/St_Johns", "Australia/Sydney", "Australia/Lord_Howe", "Asia/Kolkata",
                                 "Asia/Tokyo",   "Pacific/Auckland", "Europe/Dublin",    "America/Sao_Paulo"};
    int compared = 0;
    for (const char *zone : zones) {
        if (!zone_installed(zone))
            continue;
        kernel_time_zone expected;
        std::string why;
        ASSERT_TRUE(expected_from_tools(zone, year, &expected, &why)) << zone << ": " << why;
        const kernel_time_zone got = ours(zone, year);
        EXPECT_EQ(describe(got), describe(expected)) << zone << " in " << year;
        compared++;
    }
    EXPECT_GE(compared, 6);
}

TEST(HalTimeZone, WellKnownRules)
{
    if (!zone_installed("America/New_York") || !zone_installed("Europe/London") || !zone_installed("Australia/Sydney"))
        GTEST_FAIL() << "the zone files (tzdata) are missing: scripts/deps.sh installs them";
    const int year = current_year();
    // New York: second Sunday of March at 2:00, first Sunday of November at 2:00 (since 2007).
    EXPECT_EQ(describe(ours("America/New_York", year)),
              "bias 300 std 0 dlt -60 std date 11/1/0/2 dlt date 3/2/0/2 names 'EST' 'EDT'");
    // London: last Sunday of March at 1:00 GMT, last Sunday of October at 2:00 BST.
    EXPECT_EQ(describe(ours("Europe/London", year)),
              "bias 0 std 0 dlt -60 std date 10/5/0/2 dlt date 3/5/0/1 names 'GMT' 'BST'");
    // Sydney: first Sunday of October at 2:00, first Sunday of April at 3:00 (since 2008).
    EXPECT_EQ(describe(ours("Australia/Sydney", year)),
              "bias -600 std 0 dlt -60 std date 4/1/0/3 dlt date 10/1/0/2 names 'AEST' 'AEDT'");
    EXPECT_EQ(describe(ours("UTC", year)), "bias 0 std 0 dlt 0 std date 0/0/0/0 dlt date 0/0/0/0 names 'UTC' 'UTC'");
}

static void adapter_child(void)
{
    setenv("TZ", "America/New_York", 1);
    if (!kernel_call_boot() || !kernel_call_bind_all()) {
        ISOLATED_CHECK(!"stand-in image not built");
        return;
    }
    kernel_call_reset_stack();
    const uint32_t buf = xbox_HeapAlloc(128, 16), type = xbox_HeapAlloc(4, 4), len = xbox_HeapAlloc(4, 4);
    const struct {
        uint32_t index, value, type;
    } cases[] = {
        {0, 300, 4},         {1, 0x00545345u, 3}, {2, 0x00544445u, 3}, {3, 0x0200010Bu, 4},
        {4, 0x02000203u, 4}, {5, 0, 4},           {6, (uint32_t)-60, 4},
    };
    for (const auto &c : cases) {
        ISOLATED_CHECK(kernel_call(24, {c.index, type, buf, 4, len}) == 0);
        if (sg_rd32(buf) != c.value || sg_rd32(type) != c.type)
            fprintf(stderr, "ISOLATED FAIL index %u: 0x%08X type %u\n", c.index, sg_rd32(buf), sg_rd32(type));
    }
    // The zone is read once: a later change of TZ does not move the answers.
    setenv("TZ", "Asia/Tokyo", 1);
    ISOLATED_CHECK(kernel_call(24, {0, type, buf, 4, len}) == 0 && sg_rd32(buf) == 300);
}

TEST(HalTimeZone, NonVolatileSettingsAnswerFromTheHostZone)
{
    if (!zone_installed("America/New_York"))
        GTEST_FAIL() << "the zone files (tzdata) are missing: scripts/deps.sh installs them";
    const isolated_result r = isolated_run(adapter_child);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
}
