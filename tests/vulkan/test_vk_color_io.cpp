// Colour between RGBA8 pixels and guest colour surfaces. The byte order of
// the guest formats is checked against Pillow's raw modes (/usr/bin/python3):
// "BGRA" for A8R8G8B8 words and "BGR;16" for R5G6B5, whose unpacker keeps
// each channel's bits at the top of the byte. The swizzled order is checked
// against the bit-by-bit order of support/morton_order.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/morton_order.h"
#include "support/xbe_tool.h"
#include "vulkan/vk_color_io.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Runs a Pillow script with the input bytes in the file argv[1]; the script
// writes its answer to argv[2]. An empty answer fails the calling test.
bytes pillow(const char *script, const bytes &input)
{
    char in_path[] = "/tmp/color_io_inXXXXXX";
    const int fd = mkstemp(in_path);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
    close(fd);
    const std::string out_path = std::string(in_path) + ".out";
    const std::string cmd = std::string("/usr/bin/python3 -c '") + script + "' " + in_path + " " + out_path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    bytes out = xbe_read_file(out_path);
    unlink(in_path);
    unlink(out_path.c_str());
    EXPECT_FALSE(out.empty()) << "Pillow gave no answer";
    return out;
}

// RGBA pixels (w x h) as Pillow's A8R8G8B8 guest bytes, rows packed.
bytes pillow_bgra(const bytes &rgba, uint32_t w, uint32_t h)
{
    const std::string script = "import sys\nfrom PIL import Image\n"
                               "d=open(sys.argv[1],\"rb\").read()\n"
                               "im=Image.frombytes(\"RGBA\",(" + std::to_string(w) + "," + std::to_string(h) +
                               "),d)\nopen(sys.argv[2],\"wb\").write(im.tobytes(\"raw\",\"BGRA\"))\n";
    return pillow(script.c_str(), rgba);
}

// Guest bytes read by Pillow: mode "BGRA" gives RGBA, mode "BGR;16" gives RGB
// with each channel's bits at the top of its byte (written as RGBA, alpha 255).
bytes pillow_decode(const bytes &guest, uint32_t w, uint32_t h, const char *raw)
{
    const std::string script = std::string("import sys\nfrom PIL import Image\n"
                                           "d=open(sys.argv[1],\"rb\").read()\n"
                                           "im=Image.frombytes(\"") +
                               (strcmp(raw, "BGRA") == 0 ? "RGBA" : "RGB") + "\",(" + std::to_string(w) + "," +
                               std::to_string(h) + "),d,\"raw\",\"" + raw +
                               "\")\nopen(sys.argv[2],\"wb\").write(im.convert(\"RGBA\").tobytes())\n";
    return pillow(script.c_str(), guest);
}

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &v : b)
        v = (uint8_t)rng();
    return b;
}

nv2a_render_state swizzled_state(uint32_t log_w, uint32_t log_h)
{
    nv2a_render_state r = {};
    r.surface_format = 0x200u | log_w << 16 | log_h << 24;
    return r;
}

nv2a_render_state pitch_state(void)
{
    nv2a_render_state r = {};
    r.surface_format = 0x100u;
    return r;
}

// The fast path switched by its variable for one scope.
struct fast_io {
    explicit fast_io(bool on)
    {
        setenv("MARLUNE_VULKAN_COLOR_FAST_IO", on ? "1" : "0", 1);
        ml_vk_color_fast_io_reset();
        EXPECT_EQ(ml_vk_color_fast_io(), on ? 1 : 0);
    }
    ~fast_io()
    {
        unsetenv("MARLUNE_VULKAN_COLOR_FAST_IO");
        ml_vk_color_fast_io_reset();
    }
};

const uint8_t PAD = 0xCD;

} // namespace

// A8R8G8B8 pitch surfaces with padding at each row's end: the stored rows are
// Pillow's BGRA bytes, the padding is untouched, and a load gives the pixels
// back; the word-at-a-time path and the general one give the same bytes.
TEST(VkColorIo, FourBytePitchRowsAreThoseOfPillow)
{
    const uint32_t w = 13, h = 5, pitch = w * 4 + 12, at = 64;
    const bytes rgba = random_bytes(w * h * 4, 7);
    const bytes expected = pillow_bgra(rgba, w, h);
    ASSERT_EQ(expected.size(), rgba.size());
    for (bool fast : {true, false}) {
        fast_io sw(fast);
        bytes guest(at + pitch * h + 64, PAD);
        const nv2a_surface_desc s = {at, w, h, pitch, 4, 1, 1};
        const nv2a_render_state r = pitch_state();
        ASSERT_EQ(ml_vk_nv2a_store_color_state(&s, &r, rgba.data(), rgba.size(), guest.data(), guest.size()), 0);
        for (uint32_t y = 0; y < h; y++) {
            EXPECT_EQ(0, memcmp(&guest[at + y * pitch], &expected[y * w * 4], w * 4)) << "row " << y << " fast " << fast;
            for (uint32_t x = w * 4; x < pitch; x++)
                EXPECT_EQ(guest[at + y * pitch + x], PAD) << "padding of row " << y;
        }
        EXPECT_EQ(guest[at - 1], PAD);
        bytes back(rgba.size(), 0);
        ASSERT_EQ(ml_vk_nv2a_load_color(&s, back.data(), back.size(), guest.data(), guest.size()), 0);
        EXPECT_EQ(back, rgba) << "fast " << fast;
    }
}

// R5G6B5: what is stored decodes in Pillow to the top bits of each channel;
// what is loaded has Pillow's top bits widened as floor(c x 255 / max).
TEST(VkColorIo, TwoByteFormatAgreesWithPillow)
{
    const uint32_t w = 16, h = 8;
    const bytes rgba = random_bytes(w * h * 4, 11);
    bytes guest(w * h * 2, PAD);
    const nv2a_surface_desc s = {0, w, h, w * 2, 2, 1, 1};
    ASSERT_EQ(ml_vk_nv2a_store_color(&s, rgba.data(), rgba.size(), guest.data(), guest.size()), 0);
    const bytes decoded = pillow_decode(guest, w, h, "BGR;16");
    ASSERT_EQ(decoded.size(), rgba.size());
    for (uint32_t i = 0; i < w * h; i++) {
        EXPECT_EQ(decoded[i * 4 + 0] >> 3, rgba[i * 4 + 0] >> 3) << "red of pixel " << i;
        EXPECT_EQ(decoded[i * 4 + 1] >> 2, rgba[i * 4 + 1] >> 2) << "green of pixel " << i;
        EXPECT_EQ(decoded[i * 4 + 2] >> 3, rgba[i * 4 + 2] >> 3) << "blue of pixel " << i;
    }

    const bytes words = random_bytes(w * h * 2, 12);
    const bytes top = pillow_decode(words, w, h, "BGR;16");
    bytes loaded(w * h * 4, 0);
    ASSERT_EQ(ml_vk_nv2a_load_color(&s, loaded.data(), loaded.size(), words.data(), words.size()), 0);
    for (uint32_t i = 0; i < w * h; i++) {
        EXPECT_EQ(loaded[i * 4 + 0], (top[i * 4 + 0] >> 3) * 255 / 31) << "red of pixel " << i;
        EXPECT_EQ(loaded[i * 4 + 1], (top[i * 4 + 1] >> 2) * 255 / 63) << "green of pixel " << i;
        EXPECT_EQ(loaded[i * 4 + 2], (top[i * 4 + 2] >> 3) * 255 / 31) << "blue of pixel " << i;
        EXPECT_EQ(loaded[i * 4 + 3], 255);
    }
}

// Single pixels whose bytes are known by heart.
TEST(VkColorIo, KnownPixels)
{
    struct Case {
        uint32_t bpp;
        uint8_t rgba[4];
        bytes guest;
    } cases[] = {
        {4, {0x11, 0x22, 0x33, 0x44}, {0x33, 0x22, 0x11, 0x44}},
        {2, {7, 3, 7, 0x99}, {0x00, 0x00}},
        {2, {255, 255, 255, 0}, {0xFF, 0xFF}},
        {2, {255, 0, 0, 0}, {0x00, 0xF8}},
    };
    for (const Case &c : cases) {
        const nv2a_surface_desc s = {0, 1, 1, c.bpp, c.bpp, 1, 1};
        bytes guest(c.bpp, PAD);
        ASSERT_EQ(ml_vk_nv2a_store_color(&s, c.rgba, 4, guest.data(), guest.size()), 0);
        EXPECT_EQ(guest, c.guest) << "bpp " << c.bpp;
    }
    const nv2a_surface_desc s16 = {0, 1, 1, 2, 2, 1, 1};
    const uint8_t red[2] = {0x00, 0xF8};
    uint8_t px[4] = {};
    ASSERT_EQ(ml_vk_nv2a_load_color(&s16, px, 4, red, 2), 0);
    EXPECT_EQ(0, memcmp(px, "\xFF\x00\x00\xFF", 4));
}

// Swizzled surfaces: every pixel lands at its Morton index (the documented
// order), including the positions named in the renderer's documents.
TEST(VkColorIo, SwizzledPixelsLandAtTheirMortonIndex)
{
    struct Case {
        uint32_t w, h, bpp;
    } cases[] = {{4, 2, 4}, {2, 4, 4}, {8, 8, 4}, {16, 4, 2}, {4, 16, 4}, {1, 8, 4}};
    for (const Case &c : cases) {
        const nv2a_render_state r = swizzled_state(morton_log2(c.w), morton_log2(c.h));
        const nv2a_surface_desc s = {0, c.w, c.h, 0, c.bpp, 1, 1};
        bytes rgba(c.w * c.h * 4);
        for (uint32_t i = 0; i < c.w * c.h; i++) // pixel i: a distinct, exactly representable value
            for (int k = 0; k < 4; k++)
                rgba[i * 4 + k] = (uint8_t)((i + 1) << 3 | (k == 1 ? 4 : 0));
        bytes guest(c.w * c.h * c.bpp, PAD);
        ASSERT_EQ(ml_vk_nv2a_store_color_state(&s, &r, rgba.data(), rgba.size(), guest.data(), guest.size()), 0);
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++) {
                const uint32_t at = morton_index(x, y, c.w, c.h) * c.bpp;
                const nv2a_surface_desc one = {at, 1, 1, c.bpp, c.bpp, 1, 1};
                uint8_t px[4];
                ASSERT_EQ(ml_vk_nv2a_load_color(&one, px, 4, guest.data(), guest.size()), 0);
                bytes want(&rgba[(y * c.w + x) * 4], &rgba[(y * c.w + x) * 4] + 4);
                if (c.bpp == 2)
                    want = {(uint8_t)((want[0] >> 3) * 255 / 31), (uint8_t)((want[1] >> 2) * 255 / 63),
                            (uint8_t)((want[2] >> 3) * 255 / 31), 255};
                EXPECT_EQ(bytes(px, px + 4), want) << c.w << "x" << c.h << " pixel " << x << "," << y;
            }
    }
    // The documented positions, in words of a 4-byte surface.
    ml_vk_guest_layout l;
    ASSERT_EQ(ml_vk_guest_layout_of(4, 2, 0, 4, swizzled_state(2, 1).surface_format, 1, &l), 0);
    EXPECT_EQ(ml_vk_guest_texel_offset(&l, 1, 1), 3u * 4);
    EXPECT_EQ(ml_vk_guest_texel_offset(&l, 2, 0), 4u * 4);
    ASSERT_EQ(ml_vk_guest_layout_of(2, 4, 0, 4, swizzled_state(1, 2).surface_format, 1, &l), 0);
    EXPECT_EQ(ml_vk_guest_texel_offset(&l, 0, 2), 4u * 4);
}

// Guest bytes -> pixels -> guest bytes is the identity for every layout and
// both formats (every 16-bit value included), fast path on and off.
TEST(VkColorIo, GuestBytesRoundTrip)
{
    struct Case {
        const char *what;
        uint32_t w, h, bpp, pitch;
        bool swizzled;
    } cases[] = {
        {"A8R8G8B8 pitch", 40, 7, 4, 40 * 4 + 24, false},
        {"A8R8G8B8 swizzled", 32, 16, 4, 0, true},
        {"R5G6B5 pitch, every value", 256, 256, 2, 512, false},
        {"R5G6B5 swizzled", 16, 64, 2, 0, true},
    };
    for (bool fast : {true, false}) {
        fast_io sw(fast);
        for (const Case &c : cases) {
            const nv2a_render_state r = c.swizzled ? swizzled_state(morton_log2(c.w), morton_log2(c.h)) : pitch_state();
            const nv2a_surface_desc s = {0, c.w, c.h, c.pitch, c.bpp, 1, 1};
            ml_vk_guest_layout l;
            ASSERT_EQ(ml_vk_guest_layout_of(c.w, c.h, c.pitch, c.bpp, r.surface_format, 1, &l), 0) << c.what;
            bytes guest = random_bytes(l.span, 21);
            if (c.bpp == 2 && !c.swizzled)
                for (uint32_t v = 0; v < 65536; v++) {
                    guest[v * 2] = (uint8_t)v;
                    guest[v * 2 + 1] = (uint8_t)(v >> 8);
                }
            const bytes original = guest;
            bytes rgba(c.w * c.h * 4);
            ASSERT_EQ(ml_vk_nv2a_load_color_state(&s, &r, rgba.data(), rgba.size(), guest.data(), guest.size()), 0);
            memset(guest.data(), 0, guest.size());
            ASSERT_EQ(ml_vk_nv2a_store_color_state(&s, &r, rgba.data(), rgba.size(), guest.data(), guest.size()), 0);
            if (c.swizzled || c.pitch == c.w * c.bpp) {
                EXPECT_EQ(guest, original) << c.what << " fast " << fast;
            } else {
                for (uint32_t y = 0; y < c.h; y++)
                    EXPECT_EQ(0, memcmp(&guest[y * c.pitch], &original[y * c.pitch], c.w * c.bpp))
                        << c.what << " row " << y;
            }
        }
    }
}

// Refusals: nothing is written.
TEST(VkColorIo, RefusalsWriteNothing)
{
    bytes pixels(64 * 4, 0x5A);
    struct Case {
        const char *what;
        nv2a_surface_desc s;
        uint32_t format; // 0: no render state
        size_t pixel_bytes;
        uint64_t window;
        int result;
    } cases[] = {
        {"zero width", {0, 0, 4, 16, 4, 1, 1}, 0, 256, 4096, -3},
        {"zero height", {0, 4, 0, 16, 4, 1, 1}, 0, 256, 4096, -3},
        {"pitch one byte short", {0, 4, 4, 15, 4, 1, 1}, 0, 256, 4096, -3},
        {"three bytes per pixel", {0, 4, 4, 16, 3, 1, 1}, 0, 256, 4096, -11},
        {"layout type 3", {0, 4, 4, 16, 4, 1, 1}, 0x300, 256, 4096, -11},
        {"swizzled width 5 with log2 width 2", {0, 5, 4, 0, 4, 1, 1}, 0x02020200, 256, 4096, -3},
        {"swizzled word with bits 20-23", {0, 4, 4, 0, 4, 1, 1}, 0x02120200, 256, 4096, -3},
        {"swizzled word above 0x0FFFFFFF", {0, 4, 4, 0, 4, 1, 1}, 0x12020200, 256, 4096, -3},
        {"short pixel buffer", {0, 4, 4, 16, 4, 1, 1}, 0, 63, 4096, -3},
        {"past the window's end", {4096 - 60, 4, 4, 16, 4, 1, 1}, 0, 256, 4096, -3},
        {"address past the window", {5000, 1, 1, 4, 4, 1, 1}, 0, 256, 4096, -3},
    };
    for (const Case &c : cases) {
        bytes guest(4096, PAD);
        nv2a_render_state r = {};
        r.surface_format = c.format;
        const nv2a_render_state *state = c.format ? &r : nullptr;
        EXPECT_EQ(ml_vk_nv2a_store_color_state(&c.s, state, pixels.data(), c.pixel_bytes, guest.data(), c.window),
                  c.result)
            << c.what;
        EXPECT_EQ(guest, bytes(4096, PAD)) << c.what;
        bytes out(pixels.size(), 0x11);
        EXPECT_EQ(ml_vk_nv2a_load_color_state(&c.s, state, out.data(), c.pixel_bytes, guest.data(), c.window), c.result)
            << c.what;
        EXPECT_EQ(out, bytes(pixels.size(), 0x11)) << c.what;
    }
    const nv2a_surface_desc s = {0, 4, 4, 16, 4, 1, 1};
    bytes guest(4096, PAD);
    EXPECT_EQ(ml_vk_nv2a_store_color(nullptr, pixels.data(), 256, guest.data(), 4096), -3);
    EXPECT_EQ(ml_vk_nv2a_store_color(&s, nullptr, 256, guest.data(), 4096), -3);
    EXPECT_EQ(ml_vk_nv2a_store_color(&s, pixels.data(), 256, nullptr, 4096), -3);
    EXPECT_EQ(ml_vk_nv2a_load_color(&s, nullptr, 256, guest.data(), 4096), -3);
}
