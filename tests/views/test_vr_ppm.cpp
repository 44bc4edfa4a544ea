// The stereo view's PPM dumps, read back by programs we did not write: the
// header and size of the binary PPM format (pnmfile, ImageMagick's identify),
// the pixels in red, green, blue order and rows top to bottom (Pillow), from
// RGBA and BGRA bytes and from lavapipe targets cleared to a known colour; the
// dump names, a name too long for its buffer (no file under a cut name), and
// the dump schedule's settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "tests/views/env_var.h"
#include "views/vr_ppm.h"
#include "vulkan/vk_target.h"

namespace {

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Pillow's view of a picture: mode, size and its pixels in row order.
std::string pillow(const std::string &path)
{
    return command_output("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + path +
                          "'); print(im.format, im.mode, im.size, list(im.getdata()))\" 2>&1");
}

TEST(vr_ppm, a_one_pixel_file_is_an_11_byte_header_and_3_bytes_of_colour)
{
    const std::string dir = temp_dir_make("vrppm");
    const std::string path = dir + "/one.ppm";
    const uint8_t rgba[4] = {10, 200, 30, 255};
    ASSERT_EQ(ml_vk_ppm_write(path.c_str(), rgba, 1, 1, 0), 0);
    EXPECT_EQ(file_size(path), 14);
    EXPECT_EQ(read_text(path), std::string("P6\n1 1\n255\n\x0A\xC8\x1E", 14));
    EXPECT_EQ(command_output("pnmfile '" + path + "'"), path + ":\tPPM raw, 1 by 1  maxval 255");
    EXPECT_EQ(command_output("identify -format '%m %w %h %z' '" + path + "'"), "PPM 1 1 8");
    EXPECT_EQ(pillow(path), "PPM RGB (1, 1) [(10, 200, 30)]");
    // The same colour as BGRA bytes writes the same file.
    const uint8_t bgra[4] = {30, 200, 10, 255};
    const std::string path2 = dir + "/one-bgra.ppm";
    ASSERT_EQ(ml_vk_ppm_write(path2.c_str(), bgra, 1, 1, 1), 0);
    EXPECT_EQ(read_text(path2), read_text(path));
    temp_dir_remove(dir);
}

TEST(vr_ppm, pixels_keep_their_places)
{
    const std::string dir = temp_dir_make("vrppm");
    const std::string path = dir + "/three.ppm";
    // 3 x 2: each pixel's red is its index, green its column, blue its row; alpha is dropped.
    std::vector<uint8_t> px;
    for (uint8_t y = 0; y < 2; ++y)
        for (uint8_t x = 0; x < 3; ++x)
            px.insert(px.end(), {(uint8_t)(y * 3 + x), (uint8_t)(100 + x), (uint8_t)(200 + y), 7});
    ASSERT_EQ(ml_vk_ppm_write(path.c_str(), px.data(), 3, 2, 0), 0);
    EXPECT_EQ(file_size(path), 11 + 18);
    EXPECT_EQ(pillow(path), "PPM RGB (3, 2) [(0, 100, 200), (1, 101, 200), (2, 102, 200), (3, 100, 201), "
                            "(4, 101, 201), (5, 102, 201)]");
    EXPECT_EQ(command_output("identify -format '%m %w %h' '" + path + "'"), "PPM 3 2");

    EXPECT_EQ(ml_vk_ppm_write(path.c_str(), px.data(), 3, 2, 2), -3) << "a swizzled layout is not written";
    EXPECT_EQ(ml_vk_ppm_write(path.c_str(), nullptr, 3, 2, 0), -3);
    EXPECT_EQ(ml_vk_ppm_write(path.c_str(), px.data(), 0, 2, 0), -3);
    EXPECT_EQ(ml_vk_ppm_write((dir + "/missing/x.ppm").c_str(), px.data(), 3, 2, 0), -1);
    temp_dir_remove(dir);
}

TEST(vr_ppm, dump_names)
{
    char out[ML_VK_DUMP_PATH_MAX];
    const struct {
        uint64_t frame;
        const char *what, *want;
    } cases[] = {{7, "eyes", "/d/scene-00007-eyes.ppm"},
                 {12345, "hud", "/d/scene-12345-hud.ppm"},
                 {1234567, "shown", "/d/scene-1234567-shown.ppm"}};
    for (const auto &c : cases) {
        ASSERT_EQ(ml_vk_immersive_dump_path(out, "/d", c.frame, c.what), 1);
        EXPECT_STREQ(out, c.want);
    }
    // The name's length against the buffer: 510 characters fit with the terminator, 512 do not.
    const std::string tail = "/scene-00001-eyes.ppm";
    const std::string fits(511 - tail.size(), 'f'), cut(512 - tail.size(), 'f');
    EXPECT_EQ(ml_vk_immersive_dump_path(out, fits.c_str(), 1, "eyes"), 1);
    EXPECT_EQ(strlen(out), 511u);
    EXPECT_EQ(ml_vk_immersive_dump_path(out, cut.c_str(), 1, "eyes"), 0);
}

TEST(vr_ppm, dump_schedule)
{
    scoped_env folder("MARLUNE_VULKAN_IMMERSIVE_DUMP"), every("MARLUNE_VULKAN_IMMERSIVE_DUMP_EVERY"),
        from("MARLUNE_VULKAN_IMMERSIVE_DUMP_FROM");
    const struct {
        const char *folder, *every, *from;
        uint64_t first_frame;  // the frames offered run from here
        std::vector<uint64_t> due;
    } cases[] = {
        {"", "1", "0", 0, {}},
        {nullptr, "1", "0", 0, {}},
        {"/tmp/d", "1", "500", 495, {500, 501, 502, 503, 504}},
        {"/tmp/d", "3", nullptr, 1, {3, 6, 9}},
        {"/tmp/d", "0", nullptr, 1, {}},      // 0: the default 300
        {"/tmp/d", "x", "2", 1, {}},
    };
    for (const auto &c : cases) {
        folder.set(c.folder), every.set(c.every), from.set(c.from);
        ml_vk_imm_dumps d = {};
        std::vector<uint64_t> due;
        for (uint64_t f = c.first_frame; f < c.first_frame + 10; ++f)
            if (ml_vk_immersive_dump_due(&d, f, 1, 1))
                due.push_back(f);
        EXPECT_EQ(due, c.due) << (c.folder ? c.folder : "(unset)") << " every " << (c.every ? c.every : "-");
        if (c.every && (!strcmp(c.every, "0") || !strcmp(c.every, "x"))) {
            EXPECT_EQ(d.every, 300u);
        }
    }
    // Calls without a scene eye target or a target lookup do not count.
    folder.set("/tmp/d"), every.set("2"), from.set(nullptr);
    ml_vk_imm_dumps d = {};
    EXPECT_EQ(ml_vk_immersive_dump_due(&d, 1, 0, 1), 0);
    EXPECT_EQ(ml_vk_immersive_dump_due(&d, 2, 1, 0), 0);
    EXPECT_EQ(ml_vk_immersive_dump_due(&d, 3, 1, 1), 0);
    EXPECT_EQ(ml_vk_immersive_dump_due(&d, 4, 1, 1), 1);
    // The settings are read once.
    folder.set("");
    EXPECT_EQ(ml_vk_immersive_dump_due(&d, 5, 1, 1), 0);
    EXPECT_EQ(ml_vk_immersive_dump_due(&d, 6, 1, 1), 1);
}

class VrPpm : public VkTest {
protected:
    std::vector<ml_vk_target *> targets;
    void TearDown() override
    {
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    // A target of w x h cleared to the colour.
    ml_vk_target *cleared(uint32_t w, uint32_t h, const float rgba[4])
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h, &t), 0);
        if (!t)
            return nullptr;
        targets.push_back(t);
        std::vector<uint8_t> dst((size_t)w * h * 4);
        EXPECT_EQ(ml_vk_target_clear_read(t, rgba, dst.data(), dst.size()), 0);
        return t;
    }
};

TEST_F(VrPpm, a_cleared_target_dumps_its_colour_in_rgb_order)
{
    const std::string dir = temp_dir_make("vrppm");
    const float orange[4] = {1.0f, 0.4f, 0.2f, 0.8f};  // 255, 102, 51
    ml_vk_target *t = cleared(2, 1, orange);
    ASSERT_NE(t, nullptr);
    const std::string path = dir + "/rgba.ppm";
    testing::internal::CaptureStderr();
    const int r = ml_vk_immersive_dump_ppm_target(t, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(err, "[immersive] dumped " + path + "\n");
    EXPECT_EQ(pillow(path), "PPM RGB (2, 1) [(255, 102, 51), (255, 102, 51)]");

    // A target reading back in BGRA order dumps the same colours.
    ml_vk_target *b = cleared(2, 1, orange);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ml_vk_target_color_layout(b, 1), 0);
    const std::string path_b = dir + "/bgra.ppm";
    ASSERT_EQ(ml_vk_immersive_dump_ppm_target(b, path_b.c_str()), 0);
    EXPECT_EQ(read_text(path_b), read_text(path));
    temp_dir_remove(dir);
}

TEST_F(VrPpm, a_dump_set_writes_the_given_targets_and_skips_a_cut_name)
{
    const std::string dir = temp_dir_make("vrppm");
    const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f}, green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    ml_vk_target *eyes = cleared(8, 4, blue);
    ml_vk_target *hud = cleared(4, 3, green);
    ASSERT_TRUE(eyes && hud);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_immersive_dump_set(dir.c_str(), 12, eyes, nullptr, hud, nullptr), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(command_output("ls '" + dir + "'"), "scene-00012-eyes.ppm\nscene-00012-hud.ppm");
    EXPECT_EQ(command_output("identify -format '%w %h' '" + dir + "/scene-00012-eyes.ppm'"), "8 4");
    EXPECT_EQ(pillow(dir + "/scene-00012-hud.ppm").substr(0, 36), "PPM RGB (4, 3) [(0, 255, 0), (0, 255");

    // A folder whose names would not fit: nothing is written, not even under a cut name.
    std::string deep = dir;
    while (deep.size() < 495)
        deep += "/dddddddddddddddddddddddddddddd";
    ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
    EXPECT_EQ(ml_vk_immersive_dump_set(deep.c_str(), 12, eyes, eyes, hud, eyes), 0);
    EXPECT_EQ(command_output("find '" + dir + "' -type f | wc -l"), "2");
    temp_dir_remove(dir);
}

} // namespace
