// Presentation of finished frames: which frames are captured, the captures
// read back by ImageMagick, their failures, the byte count check, the frame
// lines, the frame limit (in a child, since it ends the process) and the
// hand-off to the window (SDL's dummy driver saves what the window shows).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/fb_present_sdl.h"
#include "platform/plat_time.h"
#include "support/fork_child.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_runtime.h"

namespace {

const char *const k_settings[] = {"VULKAN_DUMP_DIR",   "VULKAN_DUMP_FIRST",   "VULKAN_DUMP_COUNT",
                                  "VULKAN_DUMP_EVERY", "VULKAN_INTERVAL_LOG", "VULKAN_FRAME_LIMIT"};

void set(const char *name, const char *value) { setenv((std::string("MARLUNE_") + name).c_str(), value, 1); }

void clear_settings()
{
    for (const char *n : k_settings)
        unsetenv((std::string("MARLUNE_") + n).c_str());
}

// A pattern whose four channels all differ from pixel to pixel: R, G, B, A in memory.
std::vector<uint8_t> rgba_pattern(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *q = &p[((size_t)y * w + x) * 4];
            q[0] = (uint8_t)(0x10 + x * 7 + y);
            q[1] = (uint8_t)(0x80 + y * 11);
            q[2] = (uint8_t)(0xF0 - x * 3 - y * 5);
            q[3] = (uint8_t)(0x40 + x + y);
        }
    return p;
}

std::vector<uint8_t> swapped(const std::vector<uint8_t> &p)
{
    std::vector<uint8_t> s(p);
    for (size_t i = 0; i < s.size(); i += 4)
        std::swap(s[i], s[i + 2]);
    return s;
}

ml_vk_frame_info frame_of(uint32_t w, uint32_t h) { return {0x80010000u, w, h, w * 4, 4, 1, 1}; }

class VkPresent : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_settings();
        dir = temp_dir_make("vkpresent");
        ASSERT_FALSE(dir.empty());
        ml_vk_runtime_block()->frame = 0;
    }
    void TearDown() override
    {
        clear_settings();
        temp_dir_remove(dir);
        ml_vk_runtime_block()->frame = 0;
    }
    std::string dir;
};

// ---- Which frames are captured ---------------------------------------------------------------

TEST_F(VkPresent, CaptureSchedule)
{
    struct Case {
        const char *first, *count, *every;
        std::vector<uint64_t> due; // among frames 0..260
    } cases[] = {
        {nullptr, nullptr, nullptr, {0}},
        {"100", nullptr, "50", {100, 150, 200, 250}},
        {"5", "3", nullptr, {5, 6, 7}},
        {nullptr, "2", nullptr, {0, 1}},
        {nullptr, nullptr, "100", {0, 100, 200}},
        {"10", "3", "100", {10, 11, 12, 110, 210}},
        {"7", "0", nullptr, {}},
        {"abc", nullptr, nullptr, {0}}, // not a number: as if unset
    };
    for (const Case &c : cases) {
        clear_settings();
        set("VULKAN_DUMP_DIR", dir.c_str());
        if (c.first)
            set("VULKAN_DUMP_FIRST", c.first);
        if (c.count)
            set("VULKAN_DUMP_COUNT", c.count);
        if (c.every)
            set("VULKAN_DUMP_EVERY", c.every);
        std::vector<uint64_t> due;
        testing::internal::CaptureStderr();
        for (uint64_t f = 0; f <= 260; f++) {
            ml_vk_runtime_block()->frame = f;
            if (ml_vk_capture_due())
                due.push_back(f);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(due, c.due) << "FIRST=" << (c.first ? c.first : "-") << " COUNT=" << (c.count ? c.count : "-")
                              << " EVERY=" << (c.every ? c.every : "-");
        if (c.first && strcmp(c.first, "abc") == 0) {
            EXPECT_EQ(text_count(log, "is not a decimal number"), 1) << "reported once: " << log;
        }
    }
    // Without a folder nothing is captured, whatever the rest says.
    clear_settings();
    set("VULKAN_DUMP_FIRST", "0");
    set("VULKAN_DUMP_EVERY", "1");
    ml_vk_runtime_block()->frame = 0;
    EXPECT_EQ(ml_vk_capture_due(), 0);
}

// ---- Captures ----------------------------------------------------------------------------------

// The picture's RGB bytes as ImageMagick reads the file; "" when it cannot.
std::string tool(const char *name)
{
    const std::string path = command_output(std::string("command -v ") + name);
    if (path.empty())
        ADD_FAILURE() << name << " (ImageMagick) is not installed";
    return path;
}

std::string magick_rgb(const std::string &path)
{
    std::string out, err;
    const int status = program_run_all({tool("convert"), path, "-depth", "8", "rgb:-"}, {}, &out, &err, 20000);
    if (status != 0)
        ADD_FAILURE() << "convert " << path << ": status " << status << " " << err;
    return out;
}

std::string rgb_of(const std::vector<uint8_t> &rgba)
{
    std::string s;
    for (size_t i = 0; i < rgba.size(); i += 4)
        s.append((const char *)&rgba[i], 3);
    return s;
}

// RGBA and BGRA frames give the same picture, with the frame number in the name.
TEST_F(VkPresent, CapturesReadBackByImageMagick)
{
    set("VULKAN_DUMP_DIR", dir.c_str());
    set("VULKAN_DUMP_COUNT", "2");
    const uint32_t w = 37, h = 11;
    const std::vector<uint8_t> rgba = rgba_pattern(w, h), bgra = swapped(rgba);
    const ml_vk_frame_info f = frame_of(w, h);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_present(0, &f, rgba.data(), rgba.size()), 0);
    EXPECT_EQ(ml_vk_present_bgra(0, &f, bgra.data(), bgra.size()), 0);
    EXPECT_EQ(ml_vk_present(0, &f, rgba.data(), rgba.size()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ml_vk_runtime()->frame, 3u);

    const std::string want = rgb_of(rgba);
    for (const char *name : {"frame-000000.ppm", "frame-000001.ppm"}) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(magick_rgb(path), want) << path;
        EXPECT_NE(log.find("[Vulkan] captured " + path + "\n"), std::string::npos) << log;
        struct stat st;
        EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0) << "the temporary file is gone";
    }
    std::string out, err;
    ASSERT_EQ(program_run_all({tool("identify"), "-format", "%m %w %h", dir + "/frame-000001.ppm"}, {}, &out, &err), 0) << err;
    EXPECT_EQ(out, "PPM 37 11");
    struct stat st;
    EXPECT_NE(stat((dir + "/frame-000002.ppm").c_str(), &st), 0) << "frame 2 is not due";
}

// A capture replaces an older file; failures name the file, keep nothing
// half-written and leave the frame uncounted.
TEST_F(VkPresent, CaptureFailures)
{
    const uint32_t w = 4, h = 3;
    const std::vector<uint8_t> rgba = rgba_pattern(w, h);
    const ml_vk_frame_info f = frame_of(w, h);

    // An older capture of the same number is replaced.
    set("VULKAN_DUMP_DIR", dir.c_str());
    FILE *old = fopen((dir + "/frame-000000.ppm").c_str(), "wb");
    ASSERT_NE(old, nullptr);
    fputs("old", old);
    fclose(old);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_present(0, &f, rgba.data(), rgba.size()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(magick_rgb(dir + "/frame-000000.ppm"), rgb_of(rgba));

    struct Case {
        const char *what;
        std::string folder;
        const char *line;
    } cases[] = {
        {"missing folder", dir + "/none", "[Vulkan] capture "},
        {"path of 4096 bytes", dir + "/" + std::string(4090, 'x'), nullptr},
        // The final name is a folder with a file in it: neither rename nor removal can replace it.
        {"unreplaceable", dir + "/blocked", "[Vulkan] capture "},
    };
    ASSERT_EQ(mkdir((dir + "/blocked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/blocked/frame-000000.ppm").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/blocked/frame-000000.ppm/keep").c_str(), 0755), 0);
    for (const Case &c : cases) {
        set("VULKAN_DUMP_DIR", c.folder.c_str());
        ml_vk_runtime_block()->frame = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ml_vk_present(0, &f, rgba.data(), rgba.size()), -3) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ml_vk_runtime()->frame, 0u) << c.what << ": a failed capture is not a completed frame";
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
        }
        EXPECT_EQ(log.find("captured"), std::string::npos) << c.what << ": " << log;
    }
    struct stat st;
    EXPECT_NE(stat((dir + "/blocked/frame-000000.ppm.tmp").c_str(), &st), 0) << "the temporary file is removed";
}

// The byte count must be width x height x 4, computed without wrapping.
TEST_F(VkPresent, ByteCountChecked)
{
    const std::vector<uint8_t> rgba = rgba_pattern(8, 8);
    struct Case {
        uint32_t w, h;
        uint64_t bytes;
        int result;
    } cases[] = {
        {8, 8, 256, 0},   {8, 8, 255, -3}, {8, 8, 257, -3}, {8, 4, 256, -3},
        {65536, 65536, 0, -3},     // 2^34 bytes: a 32-bit product would say 0
        {0x40000000u, 4, 0, -3},   // the same in one side
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        const ml_vk_frame_info f = frame_of(c.w, c.h);
        EXPECT_EQ(ml_vk_present(0, &f, rgba.data(), c.bytes), c.result) << c.w << "x" << c.h << " " << c.bytes;
        EXPECT_EQ(ml_vk_present_bgra(0, &f, rgba.data(), c.bytes), c.result) << c.w << "x" << c.h << " " << c.bytes;
    }
    EXPECT_EQ(ml_vk_present(0, nullptr, rgba.data(), 0), -3);
    const ml_vk_frame_info f = frame_of(8, 8);
    EXPECT_EQ(ml_vk_present(0, &f, nullptr, 256), -3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ml_vk_runtime()->frame, 2u) << "only the good frames count";
}

// ---- The conversion for the window ------------------------------------------------------------

// Pillow's BGRA bytes of an RGBA picture, for 37 pixels: two steps of 16 and a tail.
TEST_F(VkPresent, ConversionMatchesPillow)
{
    const uint32_t n = 37;
    const std::vector<uint8_t> rgba = rgba_pattern(n, 1);
    const std::string in = dir + "/in.raw", out = dir + "/out.raw";
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(rgba.data(), 1, rgba.size(), f), rgba.size());
    fclose(f);
    const std::string script = "from PIL import Image; import sys; "
                               "open(sys.argv[2], 'wb').write(Image.frombytes('RGBA', (37, 1), "
                               "open(sys.argv[1], 'rb').read()).tobytes('raw', 'BGRA'))";
    std::string o, e;
    ASSERT_EQ(program_run_all({"/usr/bin/python3", "-c", script, in, out}, {}, &o, &e), 0) << e;
    const std::string want = read_text(out);
    ASSERT_EQ(want.size(), (size_t)n * 4);
    std::vector<uint32_t> src(n), dst(n, 0);
    memcpy(src.data(), rgba.data(), rgba.size());
    ml_vk_swap_red_blue(dst.data(), src.data(), n);
    EXPECT_EQ(std::string((const char *)dst.data(), n * 4), want);
}

// ---- Frame lines -------------------------------------------------------------------------------

TEST_F(VkPresent, CompletedFrameAndIntervalLines)
{
    set("VULKAN_INTERVAL_LOG", "1");
    const std::vector<uint8_t> rgba = rgba_pattern(2, 2);
    const ml_vk_frame_info f = {0x8ABC0000u, 2, 2, 8, 4, 1, 1};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(ml_vk_present(0, &f, rgba.data(), rgba.size()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text_count(log, "[Vulkan] completed frame "), 3) << log;
    for (const char *l : {"[Vulkan] completed frame 1: 2x2, guest=8ABC0000\n",
                          "[Vulkan] completed frame 60: 2x2, guest=8ABC0000\n",
                          "[Vulkan] completed frame 120: 2x2, guest=8ABC0000\n"})
        EXPECT_NE(log.find(l), std::string::npos) << l;
    EXPECT_EQ(text_count(log, "[Vulkan present intervals] "), 119) << "from the second frame on";
    EXPECT_EQ(log.find("[Vulkan present intervals] frame=1 "), std::string::npos);
    EXPECT_NE(log.find("[Vulkan present intervals] frame=2 interval_ms="), std::string::npos) << log.substr(0, 400);
    // No vertical blank has happened in this process.
    EXPECT_NE(log.find("vblanks=0 after_vblank_ms=-1.000 publish_ms=0.000\n"), std::string::npos);
}

// ---- The frame limit ---------------------------------------------------------------------------

std::string s_limit_dir;

void exit_handler(void) { fprintf(stdout, "exit handler ran\n"); }

void limit_child(void)
{
    // Standard output fully buffered into a file: the limit must flush it.
    if (!freopen((s_limit_dir + "/out").c_str(), "w", stdout) || !freopen((s_limit_dir + "/err").c_str(), "w", stderr))
        _exit(9);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    atexit(exit_handler);
    set("VULKAN_FRAME_LIMIT", "3");
    const std::vector<uint8_t> rgba = rgba_pattern(2, 2);
    const ml_vk_frame_info f = frame_of(2, 2);
    for (int i = 1; i <= 5; i++) {
        printf("presenting %d\n", i);
        ml_vk_present(0, &f, rgba.data(), rgba.size());
    }
    _exit(7); // the limit did not end the process
}

TEST_F(VkPresent, FrameLimitEndsTheProcessAfterFlushing)
{
    s_limit_dir = dir;
    const int status = fork_child_run(limit_child, 20);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = read_text(dir + "/out"), err = read_text(dir + "/err");
    EXPECT_EQ(out, "presenting 1\npresenting 2\npresenting 3\n") << "buffered output flushed, no exit handler run";
    EXPECT_NE(err.find("[Vulkan] diagnostic frame limit reached: 3\n"), std::string::npos) << err;
}

// 0 is no limit.
TEST_F(VkPresent, FrameLimitZeroIsNoLimit)
{
    set("VULKAN_FRAME_LIMIT", "0");
    const std::vector<uint8_t> rgba = rgba_pattern(2, 2);
    const ml_vk_frame_info f = frame_of(2, 2);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ml_vk_present(0, &f, rgba.data(), rgba.size()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ml_vk_runtime()->frame, 3u);
}

// ---- The window ----------------------------------------------------------------------------------

std::string s_window_dir;
const uint32_t k_w = 640, k_h = 480; // shown one to one

int window_guest(void)
{
    ISOLATED_CHECK(guest_window_wait_presents(1));
    const std::vector<uint8_t> rgba = rgba_pattern(k_w, k_h);
    const ml_vk_frame_info f = frame_of(k_w, k_h);
    xbox_FramebufferWindowFrameStats(1);
    ISOLATED_CHECK(ml_vk_present(0, &f, rgba.data(), rgba.size()) == 0);
    ISOLATED_CHECK(guest_window_wait_presents(2));
    // The same picture as BGRA.
    const std::vector<uint8_t> bgra = swapped(rgba);
    xbox_FramebufferWindowFrameStats(1);
    ISOLATED_CHECK(ml_vk_present_bgra(0, &f, bgra.data(), bgra.size()) == 0);
    ISOLATED_CHECK(guest_window_wait_presents(3));
    plat_time_sleep_ms(200);
    return 0;
}

void window_child(void)
{
    guest_window_fb_env("dummy", "640x480", "1");
    setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    if (chdir(s_window_dir.c_str()) != 0)
        ISOLATED_CHECK(!"cannot enter the frame folder");
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    ISOLATED_CHECK(xbox_HostWindowMain(window_guest) == 0);
}

// Both channel orders reach the window as the same picture, pixel for pixel.
TEST_F(VkPresent, WindowShowsTheFrame)
{
    s_window_dir = dir;
    const isolated_result r = isolated_run(window_child);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.err;
    ASSERT_EQ(r.failures, 0) << r.err;
    const std::vector<std::string> files = screen_image_files(dir, "SDL_window");
    ASSERT_GE(files.size(), 2u);
    const std::vector<uint8_t> rgba = rgba_pattern(k_w, k_h);
    int checked = 0;
    for (const std::string &file : files) {
        screen_image img;
        std::string why;
        ASSERT_TRUE(screen_image_load_bmp(file, &img, &why)) << file << ": " << why;
        if (img.w != (int)k_w || img.h != (int)k_h)
            continue;
        if (img.at(0, 0) != (uint32_t)(rgba[0] << 16 | rgba[1] << 8 | rgba[2]))
            continue; // the window's picture before the first frame
        int wrong = 0;
        for (uint32_t y = 0; y < k_h; y++)
            for (uint32_t x = 0; x < k_w; x++) {
                const uint8_t *p = &rgba[((size_t)y * k_w + x) * 4];
                const uint32_t want = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
                if (img.at((int)x, (int)y) != want && ++wrong <= 5)
                    ADD_FAILURE() << file << " (" << x << "," << y << "): " << screen_rgb_text(img.at((int)x, (int)y))
                                  << " instead of " << screen_rgb_text(want);
            }
        EXPECT_EQ(wrong, 0) << file;
        checked++;
    }
    EXPECT_GE(checked, 2) << "both frames shown";
}

} // namespace
