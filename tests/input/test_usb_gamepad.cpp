// The emulated USB gamepad: descriptors, control requests, the input report
// and the press, script and live-file settings, on a clock the test drives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "input/keyboard.h"
#include "input/usb_gamepad.h"
#include "input/xinput_device.h"
#include "usb_descriptors.h"

using namespace usb_test;

namespace {

// Drives the emulated USB gamepad on a millisecond counter that moves only when the code here
// writes s_ms, so the start and end of a press can be checked to the millisecond. The fixture
// clears the pad settings, installs fake_ms and resets the module; a test then sets an environment
// variable, places s_ms and polls with report(), or sends a setup packet with request(). A setting
// is put in place before the first report after a reset, and the module is reset again before it
// changes. Live-file lines are picked up by later reports as append() adds them.
uint32_t s_ms;
uint32_t fake_ms(void) { return s_ms; }

struct Gamepad : ::testing::Test {
    void SetUp() override
    {
        unsetenv("RECOMP_PAD_PRESS");
        unsetenv("RECOMP_PAD_SCRIPT");
        unsetenv("RECOMP_PAD_LIVE");
        // Not zero, so that script times have to count from the start of the test: a step at 1000
        // ms is due when the counter reads 101000.
        s_ms = 100000;
        usb_gamepad_set_clock(fake_ms);
        usb_gamepad_reset();
    }
    void TearDown() override
    {
        usb_gamepad_reset();
        usb_gamepad_set_clock(nullptr);
    }
    // Each call is a real poll: it can load a setting, read new live-file lines or print the
    // diagnostic. A wrong size is recorded as a failure, but the test goes on with whatever was
    // filled in.
    static xid_gamepad_report report(uint32_t pad)
    {
        xid_gamepad_report r = {};
        EXPECT_EQ(20, usb_gamepad_report(pad, &r, sizeof r));
        return r;
    }
};

// Sends one setup packet with index 0 and returns the reply cut to the byte count the pad reports.
// A stall and a reply without data both come back as an empty vector, so a test that must tell -1
// from 0 passes result. The buffer holds 64 bytes, so capacity must not exceed that.
std::vector<uint8_t> request(uint32_t pad, uint8_t type, uint8_t req, uint16_t value, uint16_t length,
                             int capacity = 64, int *result = nullptr)
{
    usb_setup_packet s = {type, req, value, 0, length};
    // The 0xCC fill makes a byte that was counted but not written show up in the comparison.
    std::vector<uint8_t> buf(64, 0xCC);
    const int n = usb_gamepad_control(pad, &s, buf.data(), capacity);
    if (result)
        *result = n;
    if (n < 0)
        return {};
    buf.resize((size_t)n);
    return buf;
}


// Makes an empty live file from the template and names it in RECOMP_PAD_LIVE.
bool live_file(char *path_template)
{
    // mkstemp writes the chosen name into the caller's array, so the argument must be a writable
    // array and not a string literal. The caller unlinks the file.
    const int fd = mkstemp(path_template);
    if (fd < 0)
        return false;
    close(fd);
    setenv("RECOMP_PAD_LIVE", path_template, 1);
    return true;
}

// Closing after each write flushes the text, so the next report can read it. A failed open ends
// only this helper, not the calling test.
void append(const char *path, const char *text)
{
    FILE *f = fopen(path, "ab");
    ASSERT_NE(nullptr, f);
    fputs(text, f);
    fclose(f);
}

// Works out the expected clamped reply: the first n bytes of v, or all of v when n is larger.
std::vector<uint8_t> prefix(const std::vector<uint8_t> &v, size_t n)
{
    return std::vector<uint8_t>(v.begin(), v.begin() + (long)std::min(n, v.size()));
}

TEST_F(Gamepad, DescriptorsAreByteExactAndClampedToTheRequestAndCapacity)
{
    // The second byte equals the size of the whole reply: 0x14 for these 20 bytes, 0x06 for the 6
    // bytes of out_caps.
    std::vector<uint8_t> in_caps = {0x00, 0x14, 0xFF, 0x00};
    in_caps.resize(20, 0xFF);
    const std::vector<uint8_t> out_caps = {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};
    struct row {
        uint8_t type, req;
        uint16_t value;
        const std::vector<uint8_t> *want;
    } rows[] = {
        {0x80, 6, 0x0100, &k_device}, {0x80, 6, 0x0200, &k_config}, {0xC1, 6, 0x4200, &k_xid},
        {0xC1, 1, 0x0100, &in_caps},  {0xC1, 1, 0x0200, &out_caps},
    };
    for (const row &r : rows) {
        // 255 asks for more than the 20 and 6 capability bytes and must return them unpadded; 9
        // and 1 cut the reply short, and 0 leaves it empty.
        for (uint16_t len : {(uint16_t)255, (uint16_t)9, (uint16_t)1, (uint16_t)0}) {
            int n = 0;
            EXPECT_EQ(prefix(*r.want, len), request(0, r.type, r.req, r.value, len, 64, &n))
                << "request " << (int)r.req << " value " << r.value << " length " << len;
        }
        // The reply buffer's capacity clamps too.
        EXPECT_EQ(prefix(*r.want, 4), request(0, r.type, r.req, r.value, 255, 4));
    }
}

TEST_F(Gamepad, StandardRequestsSetAddressAndConfigurationAndStallTheRest)
{
    EXPECT_EQ(0, usb_gamepad_address(0));
    EXPECT_EQ(0, usb_gamepad_configured(1));
    int n = -2;
    request(1, 0x00, 5, 0x85, 0, 64, &n);  // SET_ADDRESS keeps 7 bits
    EXPECT_EQ(0, n);
    EXPECT_EQ(5, usb_gamepad_address(1));
    EXPECT_EQ(5, usb_gamepad_address(5));  // pad & 3
    EXPECT_EQ(0, usb_gamepad_address(0));
    EXPECT_EQ(std::vector<uint8_t>{0}, request(1, 0x80, 8, 0, 1));
    // The high byte of the value must not reach the stored configuration: 0x0101 reads back as 1,
    // both from the getter and from GET_CONFIGURATION.
    request(1, 0x00, 9, 0x0101, 0, 64, &n);
    EXPECT_EQ(0, n);
    EXPECT_EQ(1, usb_gamepad_configured(1));
    EXPECT_EQ(std::vector<uint8_t>{1}, request(1, 0x80, 8, 0, 1));
    EXPECT_EQ((std::vector<uint8_t>{0, 0}), request(0, 0x80, 0, 0, 2));
    // The result is -1 for a stall and 0 for a request accepted without data. Too little room
    // stalls GET_STATUS and GET_CONFIGURATION, whereas a descriptor is cut to the capacity.
    struct row {
        uint8_t type, req;
        uint16_t value, length;
        int capacity, want;
    } rows[] = {
        {0x00, 0, 0, 2, 64, -1},       // GET_STATUS host-to-device
        {0x80, 0, 0, 2, 1, -1},        // GET_STATUS without room
        {0x00, 1, 0, 0, 64, 0},        // CLEAR_FEATURE
        {0x00, 3, 0, 0, 64, 0},        // SET_FEATURE
        {0x01, 11, 0, 0, 64, 0},       // SET_INTERFACE
        {0x80, 6, 0x0300, 255, 64, -1},  // string descriptor
        {0x80, 6, 0x0400, 255, 64, -1},
        {0x00, 8, 0, 1, 64, -1},       // GET_CONFIGURATION host-to-device
        {0x80, 8, 0, 1, 0, -1},
        {0x80, 7, 0, 0, 64, -1},       // SET_DESCRIPTOR
        {0xA1, 0x02, 0, 8, 64, -1},    // class requests other than GET_REPORT
        {0x21, 0x09, 0x0200, 6, 64, -1},  // SET_REPORT: the data is the host controller's
        {0xC1, 0x06, 0x2200, 16, 64, -1},
        {0xC1, 0x01, 0x0300, 16, 64, -1},
        {0xC1, 0x05, 0, 16, 64, -1},
        {0x41, 0x05, 0, 0, 64, 0},     // vendor host-to-device
        {0xE0, 0, 0, 2, 64, -1},       // reserved type
        {0x60, 0, 0, 0, 64, -1},
    };
    for (const row &r : rows) {
        request(2, r.type, r.req, r.value, r.length, r.capacity, &n);
        // std::hex stays in force for the rest of the message, so the request number is printed in
        // hex too.
        EXPECT_EQ(r.want, n) << "type " << std::hex << (int)r.type << " request " << (int)r.req;
    }
}

TEST_F(Gamepad, ReportIsTwentyBytesAndGetReportIsClamped)
{
    xid_gamepad_report r;
    // One byte short gives 0 and no partial report, unlike GET_REPORT below, which cuts the same
    // report to the requested length.
    EXPECT_EQ(0, usb_gamepad_report(0, &r, 19));
    r = report(0);
    const uint8_t *b = (const uint8_t *)&r;
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(20, b[1]);
    for (int i = 2; i < 20; ++i)
        EXPECT_EQ(0, b[i]) << i;
    const std::vector<uint8_t> full(b, b + 20);
    EXPECT_EQ(prefix(full, 8), request(0, 0xA1, 0x01, 0x0100, 8));
    EXPECT_EQ(full, request(0, 0xA1, 0x01, 0x0100, 64));
}

TEST_F(Gamepad, ScriptExampleDrivesTwoPadsOnTheScriptClock)
{
    // An entry is start:names:hold in milliseconds. The first runs from 1000 up to but not
    // including 1500. The second gives no hold and gets 150 ms, so it is still on at 2149 and off
    // at 2150; P2 is pad index 1.
    setenv("RECOMP_PAD_SCRIPT", "1000:a+lup:500,2000:P2-start", 1);
    const uint32_t t0 = s_ms;
    struct row {
        uint32_t t;
        int pad0_active, pad1_start;
    } rows[] = {{0, 0, 0},    {999, 0, 0},  {1000, 1, 0}, {1499, 1, 0}, {1500, 0, 0},
                {1999, 0, 0}, {2000, 0, 1}, {2149, 0, 1}, {2150, 0, 0}};
    for (const row &w : rows) {
        s_ms = t0 + w.t;
        const xid_gamepad_report p0 = report(0);
        EXPECT_EQ(w.pad0_active ? 255 : 0, p0.analog[0]) << "t=" << w.t;
        EXPECT_EQ(w.pad0_active ? 32767 : 0, p0.thumbs[1]) << "t=" << w.t;
        EXPECT_EQ(0, p0.analog[1]);
        EXPECT_EQ(0, p0.thumbs[0]);
        EXPECT_EQ(0, p0.buttons);
        const xid_gamepad_report p1 = report(1);
        EXPECT_EQ(w.pad1_start ? 0x10 : 0, p1.buttons) << "t=" << w.t;
        EXPECT_EQ(0, p1.analog[0]);
    }
}

TEST_F(Gamepad, ScriptNamesSticksAndBadEntries)
{
    // Every name, any case; an unknown name still adds its step; a missing start ends parsing.
    setenv("RECOMP_PAD_SCRIPT",
           "0:LRIGHT+rdown+up+back+rthumb+b+lt+WHITE:0x64\n  10:lleft+lright+rup+bogus:100, 20:P4-x, junk, 30:y", 1);
    const uint32_t t0 = s_ms;
    s_ms = t0 + 5;
    xid_gamepad_report r = report(0);
    EXPECT_EQ(32767, r.thumbs[0]);
    EXPECT_EQ(-32767, r.thumbs[3]);
    EXPECT_EQ(0x01 | 0x20 | 0x80, r.buttons);
    EXPECT_EQ(255, r.analog[1]);
    EXPECT_EQ(255, r.analog[6]);
    EXPECT_EQ(255, r.analog[5]);
    EXPECT_EQ(0, r.analog[0]);
    // The first step has ended, its hold of 0x64 being 100 ms, while the second, from 10 to 110,
    // still runs. Its unknown name bogus does not spoil the sticks named beside it.
    s_ms = t0 + 105;
    r = report(0);
    EXPECT_EQ(32767, r.thumbs[0]);  // lright wins over lleft
    EXPECT_EQ(32767, r.thumbs[3]);
    // The clock goes backwards here, so a report has to judge the steps by the current time and
    // not discard those that an earlier report saw end.
    s_ms = t0 + 25;
    EXPECT_EQ(255, report(3).analog[2]);
    s_ms = t0 + 35;
    EXPECT_EQ(0, report(0).analog[3]);  // after the bad entry nothing was parsed
}

TEST_F(Gamepad, ScriptFromAFileAndAMissingFile)
{
    char path[] = "/tmp/pad_script_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "0:start:1000\n";
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
    setenv("RECOMP_PAD_SCRIPT", (std::string("@") + path).c_str(), 1);
    EXPECT_EQ(0x10, report(0).buttons);
    unlink(path);
    // Without this reset the script already loaded would stay in use; after it, the next report
    // has to open the file again, which is gone by now.
    usb_gamepad_reset();
    setenv("RECOMP_PAD_SCRIPT", (std::string("@") + path).c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, report(0).buttons);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("PAD: cannot open script"));
}

TEST_F(Gamepad, PressSettingTimesAndPeriods)
{
    // The setting is mask, period, hold, with C number prefixes, so 010 is 8. A missing or zero
    // period becomes 2000 and a missing or zero hold 250. A hold that does not fit inside the
    // period becomes a quarter of it: period 100 gives 25, and 1000 with hold 1000 gives 250.
    struct row {
        const char *setting;
        uint8_t mask;
        uint32_t hold, period;
    } rows[] = {
        {"0x10", 0x10, 250, 2000},     {"0x10,100", 0x10, 25, 100},   {"16,0", 0x10, 250, 2000},
        {"0x110,1000", 0x10, 250, 1000}, {"1,1000,0", 0x01, 250, 1000}, {"1,1000,1000", 0x01, 250, 1000},
        {"1,0,300", 0x01, 300, 2000},  {"010,800,100", 0x08, 100, 800},
    };
    for (const row &w : rows) {
        usb_gamepad_reset();
        setenv("RECOMP_PAD_PRESS", w.setting, 1);
        const uint32_t t0 = s_ms;
        // Both sides of each edge over two periods. For hold 25 and period 100 the button is on at
        // 0, 24, 100 and 124, and off at 25, 99 and 125.
        for (uint32_t t : {0u, w.hold - 1, w.hold, w.period - 1, w.period, w.period + w.hold - 1, w.period + w.hold}) {
            s_ms = t0 + t;
            const bool on = t % w.period < w.hold;
            EXPECT_EQ(on ? w.mask : 0, report(0).buttons) << w.setting << " t=" << t;
            EXPECT_EQ(0, report(1).buttons) << "only pad 0";
        }
    }
    usb_gamepad_reset();
    setenv("RECOMP_PAD_PRESS", "0x100", 1);  // low byte 0: no press
    EXPECT_EQ(0, report(0).buttons);
}

// RECOMP_INPUT_DIAG: one line a second at most, with what pad 0 reads.
TEST_F(Gamepad, InputDiagnosticOnceASecond)
{
    struct diag_case {
        const char *name;
        const char *keyboard;  // RECOMP_KEYBOARD, or null
        int enter_down;
        std::string line;
    } const cases[] = {
        {"no pad", nullptr, 0,
         "  [INPUT] kbd_env=0 window_has_RETURN=0 InputGetState=" + std::to_string(XINPUT_NOT_CONNECTED) +
             " buttons=0x0000\n"},
        {"keyboard pad with Enter held", "1", 1, "  [INPUT] kbd_env=1 window_has_RETURN=1 InputGetState=0 buttons=0x0010\n"},
    };
    for (const diag_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the clock at 102000 and this one starts again at 100000, so the
        // time of the last printed line must be forgotten.
        usb_gamepad_reset();
        setenv("RECOMP_INPUT_DIAG", "1", 1);
        if (c.keyboard)
            setenv("RECOMP_KEYBOARD", c.keyboard, 1);
        xbox_InputKeySet(0x0D, c.enter_down);
        testing::internal::CaptureStderr();
        // 999 and 1999 fall one millisecond short of a second after the line before, so they must
        // print nothing.
        for (uint32_t t : {0u, 500u, 999u, 1000u, 1999u, 2000u}) {
            s_ms = 100000 + t;
            report(0);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // SetUp does not clear these two variables or the held key, so they are undone here,
        // before they can affect the next case or test.
        unsetenv("RECOMP_INPUT_DIAG");
        unsetenv("RECOMP_KEYBOARD");
        xbox_InputKeysClear();
        EXPECT_EQ(c.line + c.line + c.line, err) << "at 0, 1000 and 2000 ms";
    }
}

TEST_F(Gamepad, LiveFileIsFollowedAsItGrows)
{
    char path[] = "/tmp/pad_live_XXXXXX";
    ASSERT_TRUE(live_file(path));
    const uint32_t t0 = s_ms;
    EXPECT_EQ(0, report(0).buttons);
    // The blank line adds no step, and P2-a has no newline yet, so it must wait until the next
    // append ends it.
    append(path, "start:300\n\nP2-a");
    s_ms = t0 + 1000;
    EXPECT_EQ(0x10, report(0).buttons);  // starts at t=1000 for 300 ms
    s_ms = t0 + 1020;
    EXPECT_EQ(0x10, report(0).buttons);
    // Appended while the step runs: starts 200 ms after it ends (t=1500).
    append(path, "\nback\n");
    s_ms = t0 + 1100;
    const xid_gamepad_report mid = report(0);
    EXPECT_EQ(0x10, mid.buttons);
    EXPECT_EQ(255, report(1).analog[0]);  // the partial line, ended now, started at once
    s_ms = t0 + 1300;
    EXPECT_EQ(0, report(0).buttons);
    // The gap is counted per pad: start ends at 1300, so back waits until 1500 and, with the
    // default hold of 150 ms, ends at 1650. Pad 1 had nothing running, so its step did not wait.
    s_ms = t0 + 1499;
    EXPECT_EQ(0, report(0).buttons);
    s_ms = t0 + 1500;
    EXPECT_EQ(0x20, report(0).buttons);
    s_ms = t0 + 1649;
    EXPECT_EQ(0x20, report(0).buttons);
    s_ms = t0 + 1650;
    EXPECT_EQ(0, report(0).buttons);
    // Old lines are not read again.
    s_ms = t0 + 5000;
    EXPECT_EQ(0, report(0).buttons);
    unlink(path);
}

TEST_F(Gamepad, LiveFileDropsEndedStepsWhenTheScriptIsFull)
{
    char path[] = "/tmp/pad_live_XXXXXX";
    ASSERT_TRUE(live_file(path));
    const uint32_t t0 = s_ms;
    report(0);
    // Each step lasts 10 ms and the next line comes 300 ms later, beyond the 200 ms gap, so each
    // must start in the very report that reads it. If ended steps kept their places, a later round
    // would find no room and fail.
    for (int round = 0; round < 400; ++round) {
        append(path, "P3-x:10\n");
        s_ms = t0 + 1000 + (uint32_t)round * 300;
        const xid_gamepad_report r = report(2);
        ASSERT_EQ(255, r.analog[2]) << "round " << round;
    }
    unlink(path);
}

} // namespace
