// The window's rules that need no window: pacing of frame groups on a fake
// clock, the settings it reads, and the title it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/fb_present_sdl.h"

// ---- Pacing ------------------------------------------------------------------------------------

// A window loop on a fake clock: it waits as the pacing says (or until the
// next group arrives), takes what is due and records when each frame showed.
struct shown_frame {
    int group;
    int index;
    double at;
};

static std::vector<shown_frame> run_loop(fb_pacing *p, const std::vector<double> &arrivals, uint32_t count, double end)
{
    std::vector<shown_frame> shown;
    double now = arrivals.empty() ? end : arrivals[0];
    size_t next_group = 0;
    int group = -1;
    while (now < end) {
        if (next_group < arrivals.size() && now >= arrivals[next_group]) {
            fb_pacing_group(p, count, now);
            group = (int)next_group++;
        }
        const int k = fb_pacing_take(p, now);
        if (k >= 0)
            shown.push_back({group, k, now});
        double wake = now + fb_pacing_wait_ms(p, now, 1);
        if (next_group < arrivals.size() && arrivals[next_group] < wake)
            wake = arrivals[next_group];  // the frame event ends the wait early
        now = wake > now ? wake : now + 0.001;
    }
    return shown;
}

TEST(FbPacing, TwoFrameGroupsEvery16msShowTheirFramesAbout8msApart)
{
    fb_pacing p;
    fb_pacing_init(&p);
    std::vector<double> arrivals;
    for (int i = 0; i < 60; ++i)
        arrivals.push_back(1000.0 + i * 16.7);
    const std::vector<shown_frame> shown = run_loop(&p, arrivals, 2, 1000.0 + 60 * 16.7);

    ASSERT_EQ(shown.size(), 120u) << "every frame of every group is shown once";
    for (size_t i = 0; i + 1 < shown.size(); i += 2) {
        ASSERT_EQ(shown[i].index, 0);
        ASSERT_EQ(shown[i + 1].index, 1);
        ASSERT_EQ(shown[i].group, shown[i + 1].group);
        const double gap = shown[i + 1].at - shown[i].at;
        // Half the flip interval, rounded up to the loop's whole-millisecond waits.
        EXPECT_GE(gap, 8.3) << "group " << shown[i].group;
        EXPECT_LE(gap, 9.4) << "group " << shown[i].group;
    }
    EXPECT_NEAR(p.interval_ms, 16.7, 0.05);
}

TEST(FbPacing, IntervalFollowsTheArrivalsOfMultiFrameGroups)
{
    fb_pacing p;
    fb_pacing_init(&p);
    EXPECT_DOUBLE_EQ(p.interval_ms, 16.666666666666668);
    // Groups every 20 ms: the estimate moves a tenth of the way each time.
    for (int i = 0; i < 60; ++i)
        fb_pacing_group(&p, 2, 500.0 + i * 20.0);
    EXPECT_NEAR(p.interval_ms, 20.0, 0.01);

    // Arrivals outside 5..50 ms after the previous group leave it alone; a
    // single frame neither moves it nor counts as an arrival.
    struct row {
        double delta;
        bool moves;
    } rows[] = {{60.0, false}, {50.0, false}, {49.9, true}, {5.1, true}, {5.0, false}, {4.0, false}};
    for (const row &r : rows) {
        fb_pacing_init(&p);
        fb_pacing_group(&p, 3, 1000.0);
        fb_pacing_group(&p, 1, 1000.0 + r.delta / 2);
        fb_pacing_group(&p, 3, 1000.0 + r.delta);
        const double expect = r.moves ? 16.666666666666668 + 0.1 * (r.delta - 16.666666666666668) : 16.666666666666668;
        EXPECT_DOUBLE_EQ(p.interval_ms, expect) << "group " << r.delta << " ms after the previous one";
        EXPECT_DOUBLE_EQ(p.last_group_ms, 1000.0 + r.delta);
    }

    // The first multi-frame group has nothing to measure against.
    fb_pacing_init(&p);
    fb_pacing_group(&p, 4, 1000.0);
    EXPECT_DOUBLE_EQ(p.interval_ms, 16.666666666666668);
}

TEST(FbPacing, OverdueFramesAreSkippedAndWaitsFollowTheNextDueFrame)
{
    fb_pacing p;
    fb_pacing_init(&p);
    EXPECT_EQ(fb_pacing_wait_ms(&p, 0.0, 0), 16u) << "nothing published yet";
    EXPECT_EQ(fb_pacing_wait_ms(&p, 0.0, 1), 100u) << "published, nothing paced";
    EXPECT_EQ(fb_pacing_take(&p, 5.0), -1);

    // Four frames over 16.67 ms: due at 0, 4.17, 8.33 and 12.5.
    fb_pacing_group(&p, 4, 100.0);
    EXPECT_EQ(fb_pacing_wait_ms(&p, 100.0, 1), 0u) << "the first frame is due at once";
    EXPECT_EQ(fb_pacing_take(&p, 105.0), 1) << "frame 0 is overdue and skipped";
    EXPECT_EQ(fb_pacing_wait_ms(&p, 105.0, 1), 4u) << "3.33 ms left: the whole milliseconds plus one";
    EXPECT_EQ(fb_pacing_take(&p, 106.0), -1) << "frame 2 is not due yet";
    EXPECT_EQ(fb_pacing_take(&p, 113.0), 3) << "frames 2 and 3 are both due: the last is shown";
    EXPECT_EQ(fb_pacing_take(&p, 200.0), -1) << "the group is used up";
    EXPECT_EQ(fb_pacing_wait_ms(&p, 200.0, 1), 100u);

    // A group of nothing paces nothing.
    fb_pacing_group(&p, 0, 300.0);
    EXPECT_EQ(fb_pacing_take(&p, 300.0), -1);
    EXPECT_EQ(fb_pacing_wait_ms(&p, 300.0, 1), 100u);
}

// ---- Settings ----------------------------------------------------------------------------------

TEST(FbSettings, FramebufferSizeScaleAndSwitches)
{
    struct size_row {
        const char *text;
        int ok;
        uint32_t w, h;
    } sizes[] = {
        {"63x480", 0, 0, 0},     {"640x4097", 0, 0, 0}, {"64x64", 1, 64, 64},   {"4096x4096", 1, 4096, 4096},
        {"1280x720", 1, 1280, 720}, {"800", 0, 0, 0},   {"x600", 0, 0, 0},     {"abc", 0, 0, 0},
        {"", 0, 0, 0},           {nullptr, 0, 0, 0},
    };
    for (const size_row &r : sizes) {
        uint32_t w = 640, h = 480;
        EXPECT_EQ(fb_present_parse_size(r.text, &w, &h), r.ok) << (r.text ? r.text : "(unset)");
        EXPECT_EQ(w, r.ok ? r.w : 640u) << (r.text ? r.text : "(unset)");
        EXPECT_EQ(h, r.ok ? r.h : 480u) << (r.text ? r.text : "(unset)");
    }

    struct scale_row {
        const char *text;
        uint32_t scale;
    } scales[] = {{"9", 2}, {"0", 2}, {"abc", 2}, {nullptr, 2}, {"-3", 2}, {"1", 1}, {"3", 3}, {"8", 8}};
    for (const scale_row &r : scales)
        EXPECT_EQ(fb_present_window_scale(r.text), r.scale) << (r.text ? r.text : "(unset)");

    struct switch_row {
        const char *text;
        int on;
    } switches[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0x1", 0}, {"1", 1}, {"yes", 1}, {"off", 1}};
    for (const switch_row &r : switches)
        EXPECT_EQ(fb_present_switch_on(r.text), r.on) << (r.text ? r.text : "(unset)");
}

// The window on screens of many sizes (usable areas: the screen less panels and borders).
TEST(FbSettings, WindowFitsTheUsableAreaAtTheLargestWholeScale)
{
    struct fit_row {
        uint32_t fb_w, fb_h, scale;
        int area_w, area_h;
        fb_window_fit want;
    } rows[] = {
        {640, 480, 2, 1366, 740, {1, 640, 480}},    // a small laptop screen with a panel
        {640, 480, 2, 1920, 1050, {2, 1280, 960}},  // the asked scale fits
        {640, 480, 2, 1280, 960, {2, 1280, 960}},   // exactly
        {640, 480, 2, 1279, 960, {1, 640, 480}},    // one pixel too narrow
        {640, 480, 4, 1920, 1440, {3, 1920, 1440}}, // the largest that fits, not scale 1
        {640, 480, 8, 3840, 2100, {4, 2560, 1920}},
        {640, 480, 2, 0, 0, {2, 1280, 960}},        // area unknown: the asked scale
        {640, 480, 2, -5, 700, {2, 1280, 960}},
        {640, 480, 1, 600, 600, {0, 600, 450}},     // smaller than the picture: its shape, as large as fits
        {640, 480, 2, 800, 300, {0, 400, 300}},
        {320, 240, 3, 1024, 768, {3, 960, 720}},
        {4096, 4096, 8, 1, 1, {0, 1, 1}},
        {640, 480, 0, 1920, 1080, {1, 640, 480}},   // no scale below 1
    };
    for (const fit_row &r : rows) {
        const fb_window_fit f = fb_present_window_fit(r.fb_w, r.fb_h, r.scale, r.area_w, r.area_h);
        const std::string what = std::to_string(r.fb_w) + "x" + std::to_string(r.fb_h) + " at " +
                                 std::to_string(r.scale) + " in " + std::to_string(r.area_w) + "x" +
                                 std::to_string(r.area_h);
        EXPECT_EQ(f.scale, r.want.scale) << what;
        EXPECT_EQ(f.w, r.want.w) << what;
        EXPECT_EQ(f.h, r.want.h) << what;
        if (r.area_w > 0 && r.area_h > 0) {
            EXPECT_LE((int)f.w, r.area_w) << what;  // never larger than the screen
            EXPECT_LE((int)f.h, r.area_h) << what;
        }
    }
}

// ---- Title -------------------------------------------------------------------------------------

// The title is process state: one test walks through it in order.
TEST(FbTitle, ImageTitleUntilTheProgramFixesIt)
{
    EXPECT_STREQ(fb_present_title(), "Dravenholt");

    // Sixty three-byte characters: 42 of them fit in 127 bytes.
    std::vector<uint16_t> wide(60, 0x4E2D);
    xbox_FramebufferWindowSetTitle(wide.data(), 60);
    EXPECT_EQ(strlen(fb_present_title()), 126u);
    EXPECT_EQ(std::string(fb_present_title()).substr(0, 3), "\xE4\xB8\xAD");

    const uint16_t mixed[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z', 0};
    xbox_FramebufferWindowSetTitle(mixed, 40);
    EXPECT_STREQ(fb_present_title(), "a\xC3\xA9\xE2\x82\xAC??z") << "a surrogate pair gives two question marks";

    const uint16_t abc[] = {'A', 'B', 'C', 0};
    xbox_FramebufferWindowSetTitle(abc, 2);
    EXPECT_STREQ(fb_present_title(), "AB") << "read up to the maximum";

    // Nothing changes for an empty title, a maximum of 0 or less, or no text.
    const uint16_t empty[] = {0, 'X', 0};
    xbox_FramebufferWindowSetTitle(empty, 40);
    xbox_FramebufferWindowSetTitle(abc, 0);
    xbox_FramebufferWindowSetTitle(abc, -1);
    xbox_FramebufferWindowSetTitle(nullptr, 40);
    EXPECT_STREQ(fb_present_title(), "AB");

    // The program's own title wins over the image's from then on.
    xbox_FramebufferWindowSetTitleUtf8(nullptr);
    xbox_FramebufferWindowSetTitleUtf8("");
    EXPECT_STREQ(fb_present_title(), "AB");
    xbox_FramebufferWindowSetTitleUtf8("Marlune Target Range");
    EXPECT_STREQ(fb_present_title(), "Marlune Target Range");
    xbox_FramebufferWindowSetTitle(abc, 40);
    EXPECT_STREQ(fb_present_title(), "Marlune Target Range");

    const std::string longer(200, 'x');
    xbox_FramebufferWindowSetTitleUtf8(longer.c_str());
    EXPECT_EQ(std::string(fb_present_title()), std::string(127, 'x'));
}
