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

#include "host/display_settings.h"
#include "host/fb_present_sdl.h"
#include "nv2a/nv2a_flip_hold.h"
#include "platform/plat_time.h"
#include "support/fork_child.h"
#include "support/guest_window.h"
#include "support/isolated_run.h"
#include "support/program_run.h"
#include "support/screen_image.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_interp.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_runtime.h"

namespace {

const char *const k_settings[] = {"VULKAN_DUMP_DIR",    "VULKAN_DUMP_FIRST",  "VULKAN_DUMP_COUNT",
                                  "VULKAN_DUMP_EVERY",  "VULKAN_INTERVAL_LOG", "VULKAN_FRAME_LIMIT",
                                  "VULKAN_INTERP_DUMP", "CONFIG_DIR"};

void set(const char *name, const char *value) { setenv((std::string("MARLUNE_") + name).c_str(), value, 1); }

void clear_settings()
{
    for (const char *n : k_settings)
        if (strcmp(n, "CONFIG_DIR") != 0)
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
        // 4:3 and 60 fps unless a test says otherwise (the settings file in the test's folder).
        set("CONFIG_DIR", dir.c_str());
        testing::internal::CaptureStdout();
        zel_wide_set(0);
        zel_fps_set(60);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        // The display settings and the interpolation hand-off as they were.
        set("CONFIG_DIR", dir.c_str());
        testing::internal::CaptureStdout();
        zel_wide_set(0);
        zel_fps_set(60);
        testing::internal::GetCapturedStdout();
        nv2a_flip_hold_reset();
        ml_vk_present_interp_ops(nullptr);
        ml_vk_present_reset();
        clear_settings();
        unsetenv("MARLUNE_CONFIG_DIR");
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

// ---- 16:9 widening ---------------------------------------------------------------------------

// 16:9 widths from the frame's height; frames already that wide stay as they are.
TEST(VkPresentWide, Widths)
{
    struct Case {
        uint32_t w, h, wide;
    } cases[] = {
        {640, 480, 854}, {320, 240, 428}, {960, 720, 1280}, {1280, 960, 1708}, {854, 480, 854},
        {1280, 480, 1280}, {853, 480, 854}, {2, 1, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ml_vk_wide_width(c.w, c.h), c.wide) << c.w << "x" << c.h;
}

// A 640 x 480 frame with 16:9 chosen is captured 854 x 480: ImageMagick places
// the 4:3 frame in the middle of a black 854 x 480 picture and gets the same
// bytes (107 black columns each side). In 4:3, or for a frame already wide,
// the capture is the frame itself.
TEST_F(VkPresent, SixteenNinePillarboxMatchesImageMagick)
{
    set("CONFIG_DIR", dir.c_str());
    set("VULKAN_DUMP_DIR", dir.c_str());
    set("VULKAN_DUMP_EVERY", "1");
    struct Case {
        uint32_t w, h, wide_setting, captured_w;
    } cases[] = {{640, 480, 1, 854}, {640, 480, 0, 640}, {856, 480, 1, 856}, {64, 48, 1, 86}};
    for (const Case &c : cases) {
        zel_wide_set((int)c.wide_setting);
        const std::vector<uint8_t> rgba = rgba_pattern(c.w, c.h);
        const std::string src = dir + "/src.ppm";
        FILE *f = fopen(src.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fprintf(f, "P6\n%u %u\n255\n", c.w, c.h);
        const std::string rgb = rgb_of(rgba);
        fwrite(rgb.data(), 1, rgb.size(), f);
        fclose(f);
        const uint64_t frame = ml_vk_runtime()->frame;
        const ml_vk_frame_info fi = frame_of(c.w, c.h);
        testing::internal::CaptureStderr();
        ASSERT_EQ(ml_vk_present(0, &fi, rgba.data(), rgba.size()), 0);
        testing::internal::GetCapturedStderr();
        char name[64];
        snprintf(name, sizeof name, "/frame-%06llu.ppm", (unsigned long long)frame);
        std::string out, err;
        ASSERT_EQ(program_run_all({tool("identify"), "-format", "%w %h", dir + name}, {}, &out, &err), 0) << err;
        EXPECT_EQ(out, std::to_string(c.captured_w) + " " + std::to_string(c.h)) << c.w << " wide " << c.wide_setting;
        const std::string extent = std::to_string(c.captured_w) + "x" + std::to_string(c.h);
        ASSERT_EQ(program_run_all({tool("convert"), src, "-background", "black", "-gravity", "center", "-extent",
                                   extent, "-depth", "8", "rgb:-"},
                                  {}, &out, &err),
                  0)
            << err;
        EXPECT_TRUE(magick_rgb(dir + name) == out) << c.w << "x" << c.h << " wide " << c.wide_setting;
        if (c.captured_w == 854) {
            // 107 black columns on each side, the frame's own first and last columns inside.
            const std::string got = magick_rgb(dir + name);
            for (uint32_t y : {0u, 240u, 479u}) {
                const size_t row = (size_t)y * 854 * 3;
                EXPECT_EQ(got.substr(row + 106 * 3, 3), std::string(3, '\0')) << y;
                EXPECT_EQ(got.substr(row + 107 * 3, 3), rgb.substr((size_t)y * 640 * 3, 3)) << y;
                EXPECT_EQ(got.substr(row + 746 * 3, 3), rgb.substr(((size_t)y * 640 + 639) * 3, 3)) << y;
                EXPECT_EQ(got.substr(row + 747 * 3, 3), std::string(3, '\0')) << y;
            }
        }
    }
}

// ---- The interpolation hand-off -----------------------------------------------------------

// A fake interpolator: notes each call and writes frames whose red channel is t x 255.
struct fake_call {
    float t;
    uint32_t w, h;
    uint8_t a0, b0; // first bytes of the two frames
};
std::vector<fake_call> s_calls;
int s_fake_creates, s_fake_create_result, s_fake_fail_at;
int fake_create(VkPhysicalDevice, VkDevice, VkQueue, uint32_t, VkPipelineCache, ml_vk_interp **out)
{
    s_fake_creates++;
    if (s_fake_create_result)
        return s_fake_create_result;
    *out = (ml_vk_interp *)&s_calls;
    return 0;
}
int fake_make(ml_vk_interp *, const uint8_t *a, const uint8_t *b, uint32_t w, uint32_t h, float t, uint8_t *out)
{
    s_calls.push_back({t, w, h, a[0], b[0]});
    if (s_fake_fail_at && (int)s_calls.size() == s_fake_fail_at)
        return -4;
    for (uint64_t i = 0; i < (uint64_t)w * h; i++) {
        out[i * 4] = (uint8_t)(t * 255.0f);
        out[i * 4 + 1] = out[i * 4 + 2] = 0;
        out[i * 4 + 3] = 255;
    }
    return 0;
}
void fake_destroy(ml_vk_interp *) {}
const ml_vk_interp_ops k_fake = {fake_create, fake_make, fake_destroy};

std::vector<uint8_t> flat(uint32_t w, uint32_t h, uint8_t v)
{
    std::vector<uint8_t> p((size_t)w * h * 4, v);
    return p;
}

// Which frames are made for each display rate and swap interval, at which t,
// from which pair; a size change, a failed make and a failed creation.
TEST_F(VkPresent, InterpolationHandOff)
{
    set("CONFIG_DIR", dir.c_str());
    struct Rate {
        uint32_t fps, interval;
        std::vector<float> ts; // of the second present
    } rates[] = {
        {60, 1, {}},
        {60, 2, {0.5f}},
        {120, 1, {0.5f}},
        {180, 1, {1 / 3.0f, 2 / 3.0f}},
        {240, 1, {0.25f, 0.5f, 0.75f}},
        {120, 4, {0.25f, 0.5f, 0.75f}},
        {240, 0, {}},
        {240, 5, {}},
    };
    for (const Rate &r : rates) {
        ASSERT_EQ(ml_vk_interp_frames(r.fps, r.interval), (uint32_t)r.ts.size()) << r.fps << "/" << r.interval;
        ml_vk_present_reset();
        ml_vk_present_interp_ops(&k_fake);
        s_calls.clear();
        zel_fps_set(r.fps);
        nv2a_flip_hold()->interval = r.interval;
        const ml_vk_frame_info f = frame_of(16, 8);
        testing::internal::CaptureStderr();
        const std::vector<uint8_t> a = flat(16, 8, 10), b = flat(16, 8, 20), c = flat(16, 8, 30);
        ASSERT_EQ(ml_vk_present(0, &f, a.data(), a.size()), 0);
        EXPECT_TRUE(s_calls.empty()) << "nothing before the first pair";
        ASSERT_EQ(ml_vk_present(0, &f, b.data(), b.size()), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(s_calls.size(), r.ts.size()) << r.fps << "/" << r.interval;
        for (size_t i = 0; i < r.ts.size(); i++) {
            EXPECT_FLOAT_EQ(s_calls[i].t, r.ts[i]) << r.fps << "/" << r.interval << " frame " << i;
            EXPECT_EQ(s_calls[i].a0, 10);
            EXPECT_EQ(s_calls[i].b0, 20);
            EXPECT_EQ(s_calls[i].w, 16u);
        }
        EXPECT_EQ(ml_vk_present_interp_counts().made, r.ts.size());
        if (!r.ts.empty()) {
            char line[128];
            snprintf(line, sizeof line,
                     "[Vulkan] frame interpolation: %d made per flip (display %d fps, swap interval %u)\n",
                     (int)r.ts.size(), (int)r.fps, r.interval);
            EXPECT_EQ(text_count(log, line), 1) << log;
        }
        // Another size: only the real frame, then pairs again from that frame on.
        if (r.ts.size() == 3) {
            const ml_vk_frame_info g = frame_of(8, 8);
            const std::vector<uint8_t> d = flat(8, 8, 40), e = flat(8, 8, 50);
            s_calls.clear();
            ASSERT_EQ(ml_vk_present(0, &g, d.data(), d.size()), 0);
            EXPECT_TRUE(s_calls.empty()) << "a size change shows the real frame only";
            ASSERT_EQ(ml_vk_present(0, &g, e.data(), e.size()), 0);
            ASSERT_EQ(s_calls.size(), 3u);
            EXPECT_EQ(s_calls[0].a0, 40);
            EXPECT_EQ(s_calls[0].w, 8u);
            // A failing make keeps the frames made before it and says so.
            s_calls.clear();
            s_fake_fail_at = 2;
            const uint64_t before = ml_vk_present_interp_counts().made;
            testing::internal::CaptureStderr();
            ASSERT_EQ(ml_vk_present(0, &g, d.data(), d.size()), 0);
            const std::string failed = testing::internal::GetCapturedStderr();
            s_fake_fail_at = 0;
            EXPECT_EQ(s_calls.size(), 2u);
            EXPECT_EQ(ml_vk_present_interp_counts().made, before + 1);
            EXPECT_NE(failed.find("[Vulkan] frame interpolation failed (VkResult=-4)\n"), std::string::npos) << failed;
        }
    }
    // A creation that fails is tried once, says so, and real frames follow.
    ml_vk_present_reset();
    ml_vk_present_interp_ops(&k_fake);
    s_calls.clear();
    s_fake_creates = 0;
    s_fake_create_result = -3;
    zel_fps_set(240);
    nv2a_flip_hold()->interval = 1;
    const ml_vk_frame_info f = frame_of(16, 8);
    const std::vector<uint8_t> a = flat(16, 8, 10);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ml_vk_present(0, &f, a.data(), a.size()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    s_fake_create_result = 0;
    EXPECT_EQ(s_fake_creates, 1);
    EXPECT_TRUE(s_calls.empty());
    EXPECT_EQ(ml_vk_present_interp_counts().unavailable, 1u);
    EXPECT_EQ(text_count(log, "[Vulkan] frame interpolation unavailable (VkResult=-3): real frames only\n"), 1)
        << log;
}

// VULKAN_INTERP "0" (read once) shows real frames only; VULKAN_INTERP_DUMP
// writes the previous, the first made and the current frame at every 150th
// present with frames made, and the running count every 300th.
TEST(VkPresentInterp, SwitchOffInChild)
{
    const isolated_result r = isolated_run([] {
        const std::string dir = temp_dir_make("vkinterpoff");
        setenv("MARLUNE_CONFIG_DIR", dir.c_str(), 1);
        setenv("MARLUNE_VULKAN_INTERP", "0", 1);
        ml_vk_present_interp_ops(&k_fake);
        zel_fps_set(240);
        nv2a_flip_hold()->interval = 1;
        const ml_vk_frame_info f = frame_of(16, 8);
        const std::vector<uint8_t> a = flat(16, 8, 10);
        for (int i = 0; i < 4; i++)
            ISOLATED_CHECK(ml_vk_present(0, &f, a.data(), a.size()) == 0);
        ISOLATED_CHECK(s_calls.empty());
        ISOLATED_CHECK(s_fake_creates == 0);
        temp_dir_remove(dir);
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_EQ(r.failures, 0) << r.err;
}

TEST_F(VkPresent, InterpolationDumpAndCount)
{
    set("CONFIG_DIR", dir.c_str());
    set("VULKAN_INTERP_DUMP", dir.c_str());
    ml_vk_present_interp_ops(&k_fake);
    zel_fps_set(120);
    nv2a_flip_hold()->interval = 1;
    const ml_vk_frame_info f = frame_of(16, 8);
    testing::internal::CaptureStderr();
    for (uint32_t i = 1; i <= 300; i++) {
        const std::vector<uint8_t> p = flat(16, 8, (uint8_t)i);
        ASSERT_EQ(ml_vk_present(0, &f, p.data(), p.size()), 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text_count(log, "[Vulkan] frame interpolation: 299 made, "), 1) << log;
    struct stat st;
    for (const char *name : {"interp-000150-0.ppm", "interp-000150-1.ppm", "interp-000150-2.ppm",
                             "interp-000300-0.ppm", "interp-000300-1.ppm", "interp-000300-2.ppm"})
        EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_NE(stat((dir + "/interp-000149-0.ppm").c_str(), &st), 0);
    // Present 150: previous frame 149, the made frame at t = 0.5, the current frame 150.
    const std::string prev = magick_rgb(dir + "/interp-000150-0.ppm");
    const std::string made = magick_rgb(dir + "/interp-000150-1.ppm");
    const std::string cur = magick_rgb(dir + "/interp-000150-2.ppm");
    ASSERT_EQ(prev.size(), 16u * 8 * 3);
    EXPECT_EQ((uint8_t)prev[0], 149);
    EXPECT_EQ((uint8_t)cur[0], 150);
    EXPECT_EQ((uint8_t)made[0], 127);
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

// ---- The GPU interpolator behind the hand-off ------------------------------------------------

// The real interpolator, its outputs kept.
std::vector<std::vector<uint8_t>> s_gpu_made;
int gpu_make(ml_vk_interp *ip, const uint8_t *a, const uint8_t *b, uint32_t w, uint32_t h, float t, uint8_t *out)
{
    const int r = ml_vk_interp_make(ip, a, b, w, h, t, out);
    if (r == 0)
        s_gpu_made.emplace_back(out, out + (size_t)w * h * 4);
    return r;
}
const ml_vk_interp_ops k_gpu_kept = {ml_vk_interp_create, gpu_make, ml_vk_interp_destroy};

class VkPresentGpu : public VkTest {
protected:
    void TearDown() override
    {
        ml_vk_present_interp_ops(nullptr);
        ml_vk_present_reset(); // the interpolator goes before the device
        ml_vk_runtime_state *rt = ml_vk_runtime_block();
        rt->physical_device = VK_NULL_HANDLE;
        rt->device = VK_NULL_HANDLE;
        rt->queue = VK_NULL_HANDLE;
        rt->queue_family = 0;
        nv2a_flip_hold_reset();
        testing::internal::CaptureStdout();
        zel_fps_set(60);
        testing::internal::GetCapturedStdout();
        unsetenv("MARLUNE_CONFIG_DIR");
        temp_dir_remove(dir);
        VkTest::TearDown();
    }
    std::string dir;
};

// At 240 fps the presenter makes the interpolator on the runtime's device and
// asks it for three frames between two real ones: between two equal frames
// each made frame is that frame, opaque.
TEST_F(VkPresentGpu, MadeFramesComeFromTheRuntimesDevice)
{
    dir = temp_dir_make("vkpresentgpu");
    setenv("MARLUNE_CONFIG_DIR", dir.c_str(), 1);
    testing::internal::CaptureStdout();
    zel_wide_set(0);
    zel_fps_set(240);
    testing::internal::GetCapturedStdout();
    nv2a_flip_hold()->interval = 1;
    ml_vk_runtime_state *rt = ml_vk_runtime_block();
    rt->physical_device = dev.physical_device;
    rt->device = dev.device;
    rt->queue = dev.queue;
    rt->queue_family = dev.queue_family;
    ml_vk_present_interp_ops(&k_gpu_kept);
    s_gpu_made.clear();
    const uint32_t w = 32, h = 24;
    std::vector<uint8_t> a = rgba_pattern(w, h);
    for (size_t i = 3; i < a.size(); i += 4)
        a[i] = 0x40; // the made frames' alpha is 255 whatever the frames'
    const ml_vk_frame_info f = frame_of(w, h);
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_present(0, &f, a.data(), a.size()), 0);
    ASSERT_EQ(ml_vk_present(0, &f, a.data(), a.size()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
    ASSERT_EQ(s_gpu_made.size(), 3u) << log;
    std::vector<uint8_t> opaque = a;
    for (size_t i = 3; i < opaque.size(); i += 4)
        opaque[i] = 255;
    for (const std::vector<uint8_t> &m : s_gpu_made)
        EXPECT_TRUE(m == opaque);
    EXPECT_EQ(ml_vk_present_interp_counts().made, 3u);
}

// ---- Interpolated frames in the window ------------------------------------------------------

uint64_t s_presents_at[2];

// Twelve real frames 60 ms apart at 60 fps, then twelve at 120 fps: the
// window's presents are counted for each run.
int interp_window_guest(void)
{
    ISOLATED_CHECK(guest_window_wait_presents(1));
    ml_vk_present_interp_ops(&k_fake);
    nv2a_flip_hold()->interval = 1;
    const ml_vk_frame_info f = frame_of(k_w, k_h);
    const uint32_t rates[2] = {60, 120};
    for (int run = 0; run < 2; run++) {
        zel_fps_set(rates[run]);
        plat_time_sleep_ms(100);
        const uint64_t before = xbox_FramebufferWindowPresentCount();
        for (int i = 0; i < 12; i++) {
            const std::vector<uint8_t> p = flat(k_w, k_h, (uint8_t)(0x20 + 8 * i));
            xbox_FramebufferWindowFrameStats(1);
            ISOLATED_CHECK(ml_vk_present(0, &f, p.data(), p.size()) == 0);
            plat_time_sleep_ms(60);
        }
        plat_time_sleep_ms(100);
        s_presents_at[run] = xbox_FramebufferWindowPresentCount() - before;
        fprintf(stderr, "presents at %u fps: %llu\n", rates[run], (unsigned long long)s_presents_at[run]);
    }
    ISOLATED_CHECK(s_presents_at[1] >= s_presents_at[0] + 6);
    ISOLATED_CHECK(s_presents_at[0] >= 8);
    return 0;
}

void interp_window_child(void)
{
    guest_window_fb_env("dummy", "640x480", "1");
    setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    if (chdir(s_window_dir.c_str()) != 0)
        ISOLATED_CHECK(!"cannot enter the frame folder");
    ISOLATED_CHECK(guest_window_open(1u << 20, true) != nullptr);
    ISOLATED_CHECK(xbox_HostWindowMain(interp_window_guest) == 0);
}

// At 120 fps the window presents the made frame of each pair as well as the
// real one: about twice the presents of 60 fps, and the made frames' colour
// (the fake's red of t = 0.5) among the pictures it saved.
TEST_F(VkPresent, WindowShowsTheMadeFrames)
{
    s_window_dir = dir;
    const isolated_result r = isolated_run(interp_window_child);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.err;
    ASSERT_EQ(r.failures, 0) << r.err;
    int made = 0;
    for (const std::string &file : screen_image_files(dir, "SDL_window")) {
        screen_image img;
        std::string why;
        ASSERT_TRUE(screen_image_load_bmp(file, &img, &why)) << file << ": " << why;
        made += img.w == (int)k_w && img.at(10, 10) == 0x7F0000u;
    }
    EXPECT_GE(made, 6) << r.err;
}

} // namespace
