// The window under SDL's dummy video driver, which saves every presented
// frame as a BMP file (SDL_VIDEO_DUMMY_SAVE_FRAMES): what reaches the window
// from a guest framebuffer copy, a group of host images and the direct
// display of guest memory, the pillarbox and the crosshair; the guest thread,
// headless runs, refused framebuffers and the end by closing the window.
//
// Each run is a child process, since the window and its state live once per
// process.
#include <gtest/gtest.h>

#include <SDL.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "guest/recomp.h"
#include "host/fb_present_sdl.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/screen_image.h"

// ---- Child set-up ------------------------------------------------------------------------------

// Frames of the current child land here (the dummy driver writes into the working folder).
static std::string s_dir;

// Runs in the child before xbox_HostWindowMain, so these settings are in place when the window
// opens and the parent's environment stays as it was. Entering s_dir is what puts the saved BMP
// files where last_frame and first_frame look for them.
static void window_env(const char *fb_size, const char *scale)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    setenv("RECOMP_FB_WINDOW", "1", 1);
    setenv("RECOMP_PRESENT_VSYNC", "0", 1);
    setenv("RECOMP_FB_SIZE", fb_size, 1);
    setenv("RECOMP_WINDOW_SCALE", scale, 1);
    // Values inherited from the shell that starts the tests would otherwise close off the window
    // or change its size, and the pixel checks count on exact sizes.
    unsetenv("RECOMP_HEADLESS");
    unsetenv("RECOMP_FULLSCREEN");
    // The child's standard output (the window's own lines) goes with its standard error.
    dup2(2, 1);
    if (chdir(s_dir.c_str()) != 0)
        ISOLATED_CHECK(!"cannot enter the frame folder");
}

// On Linux the first thread of a process has a kernel thread id equal to the process id, so
// comparing the two tells the main thread from a guest thread.
static bool on_main_thread(void) { return plat_thread_current_id() == (int64_t)getpid(); }

// Pixel patterns that are never black and never the crosshair's red.
static uint32_t pat32(int x, int y)
{
    // Red stays in 0x40..0x7F, green in 0x80..0xBF and blue in 0x20..0x9F, and the top byte is
    // zero, so a value compares directly with screen_image::at. Pixel (10, 20) gives 0x72, 0xBC
    // and 0x3E, that is 0x72BC3E. One step in x moves red and blue, so a picture shifted by one
    // pixel fails the comparison.
    return (uint32_t)(0x40 + (x * 5 & 0x3F)) << 16 | (uint32_t)(0x80 + (y * 3 & 0x3F)) << 8 |
           (uint32_t)(0x20 + ((x + y) & 0x7F));
}

static uint16_t pat565(int x, int y)
{
    // Five bits of red, six of green, five of blue, each wrapped to its own range. Pixel (1, 1)
    // gives 3, 5 and 14, which pack to 0x18AE.
    return (uint16_t)((x * 3 & 31) << 11 | (y * 5 & 63) << 5 | ((x + y) * 7 & 31));
}

// Writes a w x h framebuffer of 32-bit pixels (B, G, R, X in memory) at a guest address with a pitch.
static void guest_fb32(uint32_t va, int w, int h, uint32_t pitch, uint32_t (*colour)(int, int))
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows start a whole pitch apart and the bytes between them are left alone. With 320
            // pixels and a pitch of 1344, a row fills 1280 bytes and the next starts 64 bytes
            // further on.
            const uint32_t c = colour(x, y);
            memcpy(g_xbox_mem_offset + va + (uint64_t)y * pitch + 4u * (uint32_t)x, &c, 4);
        }
}

class FbWindow : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The child functions take no arguments, so the folder reaches them through this static.
        // It has to be set before isolated_run starts the child.
        s_dir = temp_dir_make("fbwin");
        ASSERT_FALSE(s_dir.empty());
    }
    void TearDown() override { temp_dir_remove(s_dir); }

    // The last frame the window presented.
    screen_image last_frame(size_t *count = nullptr)
    {
        // The back of the list is taken as the newest frame and the front as the oldest, so both
        // helpers depend on the files being listed in the order they were presented.
        const std::vector<std::string> files = screen_image_files(s_dir, "SDL_window");
        if (count)
            *count = files.size();
        screen_image img;
        std::string why;
        if (files.empty())
            ADD_FAILURE() << "the dummy driver saved no frame";
        else if (!screen_image_load_bmp(files.back(), &img, &why))
            ADD_FAILURE() << files.back() << ": " << why;
        // After a recorded failure the image comes back as it was constructed or as far as it was
        // loaded. Callers therefore assert the size before they read pixels.
        return img;
    }
    screen_image first_frame()
    {
        const std::vector<std::string> files = screen_image_files(s_dir, "SDL_window");
        screen_image img;
        std::string why;
        // An empty folder is not reported here: the one caller goes on to last_frame, which
        // records that failure.
        if (!files.empty() && !screen_image_load_bmp(files.front(), &img, &why))
            ADD_FAILURE() << files.front() << ": " << why;
        return img;
    }
};

static void expect_child_ok(const isolated_result &r)
{
    // The exit status and the failure count are checked apart, because a child killed by a signal
    // may have recorded no failed check, and WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
}

// ---- A guest framebuffer copy: pillarbox and crosshair ----------------------------------------

static const uint32_t k_fb_va = 0x80100000u;
static const uint32_t k_fb_pitch = 1344;  // 320 pixels of 4 bytes and a gap: copied row by row

static std::atomic<int> s_hook_calls{0};
static std::atomic<int> s_hook_ok{0};

static void open_hook(void)
{
    // Results are stored instead of checked on the spot, so that copy_child can ask for exactly
    // one call. With a count of 1, s_hook_ok speaks for that single call and not just for the last
    // of several.
    s_hook_calls.fetch_add(1);
    s_hook_ok.store(on_main_thread() && xbox_HostWindowSdl() != nullptr && xbox_FramebufferWindowOpen() == 1);
}

static int copy_guest(void)
{
    // The first saved frame must still have the opening size of 960x720, which the test reads
    // through first_frame. Setting the 1280x720 picture before this wait could lose that frame.
    ISOLATED_CHECK(guest_window_wait_presents(1));
    ISOLATED_CHECK(!on_main_thread());
    ISOLATED_CHECK(xbox_FramebufferWindowOpen() == 1);
    pthread_attr_t attr;
    size_t stack = 0;
    // This GNU call reports the attributes of the running thread and fills attr with data that
    // must be destroyed. If it fails, stack stays 0 and the check below fails too. The guest
    // thread must have at least 64 MiB.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    ISOLATED_CHECK(stack >= (64u << 20));

    guest_fb32(k_fb_va, 320, 240, k_fb_pitch, pat32);
    xbox_FramebufferWindowSetPicture(1280, 720);
    fb_present_set_aim(0.5f, 0.5f);
    xbox_FramebufferWindowFrameStats(3);
    ISOLATED_CHECK(xbox_FramebufferWindowPresent(k_fb_va, k_fb_pitch) == 1);
    ISOLATED_CHECK(guest_window_wait_presents(3));
    plat_time_sleep_ms(300);  // the size change and its redraw settle
    // A value other than zero shows that xbox_HostWindowMain hands on the guest's own result;
    // copy_child compares it.
    return 7;
}

static void copy_child(void)
{
    window_env("320x240", "3");
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    // Registered before xbox_HostWindowMain, because the window opens inside that call and the
    // hook has to be known by then.
    xbox_HostWindowOnOpen(open_hook);
    ISOLATED_CHECK(xbox_HostWindowMain(copy_guest) == 7);
    ISOLATED_CHECK(s_hook_calls.load() == 1 && s_hook_ok.load() == 1);
    // Once the guest has returned, the window is gone: the handle is null and a further present
    // answers 0 for the same framebuffer that was accepted before.
    ISOLATED_CHECK(xbox_HostWindowSdl() == nullptr);
    ISOLATED_CHECK(xbox_FramebufferWindowOpen() == 0);
    ISOLATED_CHECK(xbox_FramebufferWindowPresent(k_fb_va, k_fb_pitch) == 0);
}

TEST_F(FbWindow, GuestFramebufferCopyIsPillarboxedWithTheCrosshair)
{
    const isolated_result r = isolated_run(copy_child);
    expect_child_ok(r);
    EXPECT_NE(r.err.find("[FBWIN] framebuffer window open (320x240, SDL software renderer, vsync off)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[FBWIN] picture 1280x720"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[FBWIN] guest returned"), std::string::npos) << r.err;

    // The window opened at three times the framebuffer and took the picture's width.
    const screen_image first = first_frame();
    EXPECT_EQ(first.w, 960);
    EXPECT_EQ(first.h, 720);
    const screen_image img = last_frame();
    ASSERT_EQ(img.w, 1280);
    ASSERT_EQ(img.h, 720);

    // The 320x240 copy drawn 960x720 at left 160, with black bars beside it.
    for (int y = 0; y < 720; y += 9) {
        // A 960-wide picture in 1280 columns leaves 320, so 160 on each side. Columns 159 and 1120
        // are the bar columns that touch the picture, so a picture one pixel too wide or off
        // centre is caught.
        EXPECT_EQ(img.at(0, y), 0u) << "y " << y;
        EXPECT_EQ(img.at(159, y), 0u) << "y " << y;
        EXPECT_EQ(img.at(1120, y), 0u) << "y " << y;
        EXPECT_EQ(img.at(1279, y), 0u) << "y " << y;
    }
    int wrong = 0;
    for (int y = 0; y < 240; y += 3)
        for (int x = 0; x < 320; x += 2) {
            // Each framebuffer pixel covers a 3x3 block and its middle is sampled, away from the
            // block's edges. Pixel (10, 20) is looked up at (191, 61).
            const int dx = 160 + 3 * x + 1, dy = 3 * y + 1;
            if (abs(dx - 640) <= 20 && abs(dy - 360) <= 20)
                continue;  // under the crosshair
            // Every mismatch is counted but only the first five are printed, so a wholly wrong
            // picture does not flood the output.
            if (img.at(dx, dy) != pat32(x, y) && ++wrong <= 5)
                ADD_FAILURE() << "framebuffer (" << x << "," << y << ") at (" << dx << "," << dy << "): "
                              << screen_rgb_text(img.at(dx, dy)) << " instead of " << screen_rgb_text(pat32(x, y));
        }
    EXPECT_EQ(wrong, 0);

    // Crosshair at the middle of the 960-wide 4:3 area: centre (640, 360), arms 18 long, gap 6.
    const uint32_t red = 0xFF281E;
    // Red spots mark both ends of each arm: 622 is 640 - 18 and 634 is 640 - 6. Black spots are
    // the edging beside the arms, which runs one pixel past their ends: (621, 359) is black while
    // (621, 360), straight beyond the tip, still shows the picture. The last row also covers the
    // gap between the centre dot and the arms.
    struct spot {
        int x, y;
        uint32_t rgb;  // 1: the framebuffer's own pixel
    } spots[] = {
        {640, 360, red}, {622, 360, red}, {634, 360, red}, {646, 360, red}, {658, 360, red},
        {640, 342, red}, {640, 354, red}, {640, 366, red}, {640, 378, red},
        {621, 359, 0},   {635, 361, 0},   {645, 359, 0},   {659, 361, 0},  {639, 341, 0},
        {641, 355, 0},   {639, 365, 0},   {641, 379, 0},
        {636, 360, 1},   {644, 360, 1},   {640, 357, 1},   {640, 363, 1},  {621, 360, 1}, {640, 380, 1},
    };
    for (const spot &s : spots) {
        // Undoes the pillarbox and the scaling. Spot (636, 360) is framebuffer pixel (158, 120),
        // so 0x56A836 is expected there.
        const uint32_t want = s.rgb == 1 ? pat32((s.x - 160) / 3, s.y / 3) : s.rgb;
        EXPECT_EQ(screen_rgb_text(img.at(s.x, s.y)), screen_rgb_text(want)) << "at (" << s.x << "," << s.y << ")";
    }
}

// ---- A group of host images replaces the copy of the same flip ---------------------------------

static std::vector<uint32_t> s_frame0, s_frame1;

static int group_guest(void)
{
    ISOLATED_CHECK(guest_window_wait_presents(1));
    // Plain green occurs in neither host image, so a guest copy that reached the window would show
    // up in the comparison with pat32.
    guest_fb32(k_fb_va, 320, 240, 1280, [](int, int) -> uint32_t { return 0x00FF00; });
    // The first image is one flat colour and the second a pattern, so the test can tell which of
    // the two stayed on the screen.
    s_frame0.assign(1280 * 720, 0x123456);
    s_frame1.resize(1280 * 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            s_frame1[(size_t)y * 1280 + (size_t)x] = pat32(x, y);
    const void *frames[2] = {s_frame0.data(), s_frame1.data()};

    xbox_FramebufferWindowSetPicture(1280, 720);
    xbox_FramebufferWindowFrameStats(40);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 2, 1280, 720, 1280 * 4, 4) == 1);
    ISOLATED_CHECK(xbox_FramebufferWindowPresent(k_fb_va, 1280) == 0);  // the group already stands for this flip
    ISOLATED_CHECK(guest_window_wait_presents(3));

    // Refused groups still answer the flip count and still stand for their flip.
    xbox_FramebufferWindowFrameStats(40);
    xbox_FramebufferWindowFrameStats(40);
    const void *holey[2] = {s_frame0.data(), nullptr};
    // Five malformed groups: too many images, a pitch one byte short of 1280 * 4, three bytes a
    // pixel, a width of 8193, and a null second image. The array holds just two pointers and the
    // images 1280x720 pixels, so the count and the size must be refused before any entry or pixel
    // is read.
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 9, 1280, 720, 1280 * 4, 4) == 3);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 1, 1280, 720, 1280 * 4 - 1, 4) == 3);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 1, 1280, 720, 1280 * 3, 3) == 3);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 1, 8193, 720, 8193 * 4, 4) == 3);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(holey, 2, 1280, 720, 1280 * 4, 4) == 3);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(nullptr, 1, 1280, 720, 1280 * 4, 4) == 1);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 0, 1280, 720, 1280 * 4, 4) == 1);
    ISOLATED_CHECK(xbox_FramebufferWindowPresent(k_fb_va, 1280) == 0);
    // Gives the window time to present again, so that a refused group or the green copy would end
    // up in the last saved frame if either got through.
    plat_time_sleep_ms(300);
    return 0;
}

static void group_child(void)
{
    window_env("320x240", "3");
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    ISOLATED_CHECK(xbox_HostWindowMain(group_guest) == 0);
}

TEST_F(FbWindow, GroupFillsTheWindowAndItsLastFrameStays)
{
    const isolated_result r = isolated_run(group_child);
    expect_child_ok(r);
    const screen_image img = last_frame();
    ASSERT_EQ(img.w, 1280);
    ASSERT_EQ(img.h, 720);
    // The second frame of the group, edge to edge: no bars, no guest copy.
    int wrong = 0;
    for (int y = 0; y < 720; y += 7)
        for (int x = 0; x < 1280; x += 5)
            if (img.at(x, y) != pat32(x, y) && ++wrong <= 5)
                ADD_FAILURE() << "(" << x << "," << y << "): " << screen_rgb_text(img.at(x, y)) << " instead of "
                              << screen_rgb_text(pat32(x, y));
    EXPECT_EQ(wrong, 0);
    // The sampling steps of 5 and 7 end at column 1275 and row 714, so the far corner is checked
    // by itself.
    EXPECT_EQ(img.at(1279, 719), pat32(1279, 719));
}

// ---- Direct display of guest memory, and framebuffers outside it --------------------------------

static const uint32_t k_direct_va = 0x80200000u;

static int direct_guest(void)
{
    ISOLATED_CHECK(guest_window_wait_presents(1));
    // Not in guest memory: unmapped RAM, a span that runs past 4 GiB, and a copy from unmapped RAM.
    xbox_FramebufferWindowSet(0x20000000u, 640);
    plat_time_sleep_ms(200);
    // The picture needs 240 * 640 = 153600 bytes, but only 65536 remain below 4 GiB. An end
    // address computed in 32 bits would wrap round to a small number.
    xbox_FramebufferWindowSet(0xFFFF0000u, 640);
    plat_time_sleep_ms(200);
    xbox_FramebufferWindowFrameStats(0);
    ISOLATED_CHECK(xbox_FramebufferWindowPresent(0x30000000u, 640) == 0);
    // Dropped framebuffers must not count as presented frames, although the loop had some 400 ms
    // to try them.
    ISOLATED_CHECK(xbox_FramebufferWindowPresentCount() <= 2);

    // The pixels are complete before the address is named, so the direct display does not pick up
    // a half-written picture.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const uint16_t v = pat565(x, y);
            memcpy(g_xbox_mem_offset + k_direct_va + (uint32_t)y * 640 + 2u * (uint32_t)x, &v, 2);
        }
    // The wait below takes a running total, so its target is built from the current count. That
    // way the frames waited for come after the framebuffer was set.
    const uint64_t before = xbox_FramebufferWindowPresentCount();
    xbox_FramebufferWindowSet(k_direct_va, 0);  // keeps the pitch of 640: 2 bytes a pixel
    ISOLATED_CHECK(guest_window_wait_presents(before + 3));
    return 0;
}

static void direct_child(void)
{
    window_env("320x240", "3");
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    ISOLATED_CHECK(xbox_HostWindowMain(direct_guest) == 0);
}

TEST_F(FbWindow, DirectDisplayShowsGuestMemoryAndDropsFramebuffersOutsideIt)
{
    const isolated_result r = isolated_run(direct_child);
    expect_child_ok(r);
    // One line for each refused framebuffer, however many turns tried it.
    EXPECT_EQ(text_count(r.err, "is not in guest memory; frame dropped"), 3) << r.err;
    EXPECT_NE(r.err.find("framebuffer 0x20000000 (pitch 640, 320x240)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("framebuffer 0xFFFF0000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("framebuffer 0x30000000"), std::string::npos) << r.err;

    const screen_image img = last_frame();
    ASSERT_EQ(img.w, 960);
    ASSERT_EQ(img.h, 720);
    int wrong = 0;
    for (int y = 0; y < 240; y += 3)
        for (int x = 0; x < 320; x += 3) {
            const uint16_t v = pat565(x, y);
            // Each channel is stretched to 0..255. Pixel (3, 0) holds 9, 0 and 21, which become
            // 74, 0 and 172. The tolerance of 4 allows for other ways of rounding and is still
            // about half a step of a 5-bit channel.
            const int want[3] = {(v >> 11) * 255 / 31, (v >> 5 & 63) * 255 / 63, (v & 31) * 255 / 31};
            const uint32_t got = img.at(3 * x + 1, 3 * y + 1);
            const int have[3] = {(int)(got >> 16), (int)(got >> 8 & 255), (int)(got & 255)};
            for (int c = 0; c < 3; ++c)
                if (abs(have[c] - want[c]) > 4 && ++wrong <= 5)
                    ADD_FAILURE() << "(" << x << "," << y << ") channel " << c << ": " << have[c] << " instead of "
                                  << want[c];
        }
    EXPECT_EQ(wrong, 0);
}

// ---- Headless runs -----------------------------------------------------------------------------

static const char *const *s_headless_env;

static int headless_guest(void)
{
    // The opposite of copy_guest: with no window to serve, the guest runs directly on the thread
    // that called xbox_HostWindowMain.
    ISOLATED_CHECK(on_main_thread());
    ISOLATED_CHECK(xbox_FramebufferWindowOpen() == 0);
    ISOLATED_CHECK(xbox_HostWindowSdl() == nullptr);
    static const uint32_t pixels[64 * 64] = {};
    const void *frames[1] = {pixels};
    xbox_FramebufferWindowFrameStats(1);
    // The group is well formed, with a pitch of 64 * 4 = 256, so the answer 0 comes from the
    // missing window and not from a refused argument.
    ISOLATED_CHECK(xbox_FramebufferWindowPresentFrames(frames, 1, 64, 64, 256, 4) == 0);
    ISOLATED_CHECK(xbox_FramebufferWindowPresent(0x80000000u, 2560) == 0);
    return 5;
}

static void headless_child(void)
{
    dup2(2, 1);
    for (const char *const *e = s_headless_env; *e; ++e) {
        // A leading minus removes the variable; other entries are split at the first equals sign.
        // "RECOMP_FB_WINDOW=" thus sets an empty value, which is a different case from the
        // variable being unset.
        if ((*e)[0] == '-') {
            unsetenv(*e + 1);
        } else {
            const std::string kv(*e);
            setenv(kv.substr(0, kv.find('=')).c_str(), kv.substr(kv.find('=') + 1).c_str(), 1);
        }
    }
    ISOLATED_CHECK(xbox_HostWindowMain(headless_guest) == 5);
    ISOLATED_CHECK(xbox_FramebufferWindowPresentCount() == 0);
}

TEST_F(FbWindow, HeadlessRunsTheGuestOnTheCallingThread)
{
    // The dummy driver is named in the rows with the window switched off, so a window could open
    // there and only the switch prevents it. The last two lists turn this round: the switch is on
    // and SDL finds no usable video.
    static const char *const off_unset[] = {"-RECOMP_FB_WINDOW", "SDL_VIDEODRIVER=dummy", nullptr};
    static const char *const off_zero[] = {"RECOMP_FB_WINDOW=0", "SDL_VIDEODRIVER=dummy", nullptr};
    static const char *const off_empty[] = {"RECOMP_FB_WINDOW=", "SDL_VIDEODRIVER=dummy", nullptr};
    static const char *const headless[] = {"RECOMP_FB_WINDOW=1", "RECOMP_HEADLESS=yes", "SDL_VIDEODRIVER=dummy",
                                           nullptr};
    static const char *const no_driver[] = {"RECOMP_FB_WINDOW=1", "-RECOMP_HEADLESS", "SDL_VIDEODRIVER=nosuchdriver",
                                            nullptr};
    static const char *const no_display[] = {"RECOMP_FB_WINDOW=1", "-RECOMP_HEADLESS", "-SDL_VIDEODRIVER",
                                             "-DISPLAY",           "-WAYLAND_DISPLAY", nullptr};
    // A null message means that the run must print no [FBWIN] line at all; otherwise the text must
    // appear in the child's output.
    struct row {
        const char *name;
        const char *const *env;
        const char *message;
    } rows[] = {
        {"window switch unset", off_unset, nullptr},
        {"window switch 0", off_zero, nullptr},
        {"window switch empty", off_empty, nullptr},
        {"headless switch", headless, nullptr},
        {"no such video driver", no_driver, "[FBWIN] SDL video unavailable ("},
        {"no display", no_display, "[FBWIN] SDL video unavailable ("},
    };
    for (const row &rw : rows) {
        // Set before isolated_run, since headless_child takes no argument and reads its list from
        // here.
        s_headless_env = rw.env;
        const isolated_result r = isolated_run(headless_child);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << rw.name << "\n" << r.err;
        EXPECT_EQ(r.failures, 0) << rw.name << "\n" << r.err;
        if (rw.message)
            EXPECT_NE(r.err.find(rw.message), std::string::npos) << rw.name << "\n" << r.err;
        else
            EXPECT_EQ(r.err.find("[FBWIN]"), std::string::npos) << rw.name << "\n" << r.err;
        EXPECT_TRUE(screen_image_files(s_dir, "SDL_window").empty()) << rw.name;
    }
}

// ---- Closing the window ------------------------------------------------------------------------

static int busy_worker(void *)
{
    // Never ends and is never joined, so the process can finish only if closing the window does
    // not wait for it.
    for (;;)
        plat_time_sleep_ms(50);
    return 0;
}

static int closing_guest(void)
{
    // The window has to be up and its loop running before the quit event is queued.
    ISOLATED_CHECK(guest_window_wait_presents(1));
    plat_thread worker;
    ISOLATED_CHECK(plat_thread_create(&worker, "worker", 0, PLAT_THREAD_DETACHED, busy_worker, nullptr));
    SDL_Event quit;
    memset(&quit, 0, sizeof quit);
    quit.type = SDL_QUIT;
    // SDL copies the event into its queue and allows this from any thread, so the guest thread can
    // stand in for a user closing the window. A result of 1 means that it was queued.
    ISOLATED_CHECK(SDL_PushEvent(&quit) == 1);
    for (;;)
        plat_time_sleep_ms(50);  // the guest never returns
    // Not reached. The exit code 0 that the test expects therefore comes from the window's close
    // and not from the guest.
    return 9;
}

static void closing_child(void)
{
    window_env("320x240", "1");
    xbox_HostWindowMain(closing_guest);
    // Closing the window ends the process inside xbox_HostWindowMain. A string literal is never
    // null, so its negation fails the check if control gets this far, and the text says why.
    ISOLATED_CHECK(!"the window's close returned to the caller");
}

TEST_F(FbWindow, ClosingTheWindowEndsTheProcessWithCodeZeroWhileGuestThreadsRun)
{
    const isolated_result r = isolated_run(closing_child, 30);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_NE(r.err.find("[FBWIN] window closed"), std::string::npos) << r.err;
}
