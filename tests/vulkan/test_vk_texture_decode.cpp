// The GPU texture decoder on lavapipe against two oracles: the CPU decoder of
// the NV2A front end (nv2a_backend_decode_texture, on the real guest address
// space) for every format the GPU path takes, on random texels, swizzled and
// pitch-linear, which it must equal exactly; and lavapipe's own block
// decompression (a BC1/BC2/BC3 image blitted to RGBA8) for the DXT formats,
// within 2/255 per channel. The swizzled byte orders the CPU decoder does not
// know are compared with its linear formats of the same byte order, over the
// texels put in row order by the Morton formula written out in
// tests/support/morton_order.h. Named cases: byte order 2 read as the word
// B8G8R8A8 (memory bytes A, R, G, B) with alpha forced, the DXT1 selector 3 in
// both colour modes, and a DXT texture 6 texels wide (two blocks per row).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "nv2a/nv2a_texture.h"
#include "support/guest_world.h"
#include "support/morton_order.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_texture_decode.h"

namespace {

constexpr uint32_t ARENA_BYTES = 1u << 20;

uint32_t swap_red_blue(uint32_t w) { return (w & 0xFF00FF00u) | (w & 0xFFu) << 16 | (w >> 16 & 0xFFu); }

class VkTextureDecode : public VkTest {
protected:
    static uint32_t s_arena;

    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        s_arena = xbox_ContiguousAlloc(ARENA_BYTES, 4096);
        ASSERT_NE(0u, s_arena);
    }
    static void TearDownTestSuite() { guest_world_stop(); }

    void TearDown() override
    {
        vk_scratch_buffer_free(&dev, &buffer);
        VkTest::TearDown();
    }

    // The CPU decoder's texels of `bytes` laid out as `format` (ARGB words).
    static std::vector<uint32_t> cpu_decode(const std::vector<uint8_t> &bytes, uint32_t format, uint32_t w, uint32_t h,
                                            uint32_t pitch)
    {
        memset(g_xbox_mem_offset + s_arena, 0, ARENA_BYTES);
        memcpy(g_xbox_mem_offset + s_arena, bytes.data(), bytes.size());
        nv2a_texture_desc d = {};
        d.texel_addr = s_arena;
        d.width = w;
        d.height = h;
        d.pitch = pitch;
        d.format = format;
        d.levels = 1;
        std::vector<uint32_t> out((size_t)w * h);
        nv2a_texture_reset();
        EXPECT_EQ(nv2a_backend_decode_texture(&d, out.data()), 1) << "format " << format;
        return out;
    }

    // The GPU decoder's output (RGBA8 words) for the guest bytes.
    std::vector<uint32_t> gpu_decode(const std::vector<uint8_t> &bytes, uint32_t w, uint32_t h, uint32_t pitch_words,
                                     uint32_t mode)
    {
        const uint64_t count = (uint64_t)w * h;
        vk_scratch_buffer_free(&dev, &buffer);
        EXPECT_EQ(vk_scratch_buffer_make(&dev, count * 4 + ((bytes.size() + 3) & ~(size_t)3), &buffer), VK_SUCCESS);
        memcpy(buffer.words + count, bytes.data(), bytes.size());
        ml_vk_texture_decode *decode = nullptr;
        EXPECT_EQ(ml_vk_texture_decode_create(dev.device, &dev.properties.limits, VK_NULL_HANDLE, buffer.buffer,
                                              buffer.bytes, &decode), 0);
        int recorded = -1;
        EXPECT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cmd) {
                      recorded = ml_vk_texture_decode_record(decode, cmd, w, h, pitch_words, mode);
                      vk_scratch_host_read_barrier(cmd, &buffer);
                  }),
                  VK_SUCCESS);
        EXPECT_EQ(recorded, 0);
        ml_vk_texture_decode_destroy(decode);
        return std::vector<uint32_t>(buffer.words, buffer.words + count);
    }

    vk_scratch_buffer buffer = {};
};
uint32_t VkTextureDecode::s_arena;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = (uint8_t)rng();
    return out;
}

// Bytes of a guest texture of the format's layout.
size_t texture_bytes(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch)
{
    if (tex_block_format(format))
        return (size_t)((w + 3) / 4) * ((h + 3) / 4) * (format == 0x0C ? 8 : 16);
    return pitch ? (size_t)(h - 1) * pitch + (size_t)w * 4 : (size_t)w * h * 4;
}

uint64_t texel_differences(const std::vector<uint32_t> &gpu, const std::vector<uint32_t> &cpu_argb, std::string *first)
{
    uint64_t n = 0;
    for (size_t i = 0; i < gpu.size(); i++)
        if (gpu[i] != swap_red_blue(cpu_argb[i]) && n++ == 0) {
            char text[96];
            snprintf(text, sizeof text, "texel %zu: GPU RGBA %08X, CPU ARGB %08X", i, gpu[i], cpu_argb[i]);
            *first = text;
        }
    return n;
}

struct Format {
    uint32_t format; // the guest's format code
    uint32_t mode;   // the decoder's mode word for it
    uint32_t cpu_twin; // the CPU decoder's format for the row-order oracle (0: the format itself)
};

// Every format the GPU path takes, with the mode word its owner gives it.
const Format k_formats[] = {
    {0x06, ML_VK_DECODE_SWIZZLED, 0},
    {0x07, ML_VK_DECODE_SWIZZLED | ML_VK_DECODE_ALPHA_ONE, 0},
    {0x3A, ML_VK_DECODE_SWIZZLED | 1u << ML_VK_DECODE_ORDER_SHIFT, 0x3F},
    {0x3B, ML_VK_DECODE_SWIZZLED | 2u << ML_VK_DECODE_ORDER_SHIFT, 0x40},
    {0x3C, ML_VK_DECODE_SWIZZLED | 3u << ML_VK_DECODE_ORDER_SHIFT, 0x41},
    {0x12, 0, 0},
    {0x1E, ML_VK_DECODE_ALPHA_ONE, 0},
    {0x3F, 1u << ML_VK_DECODE_ORDER_SHIFT, 0},
    {0x40, 2u << ML_VK_DECODE_ORDER_SHIFT, 0},
    {0x41, 3u << ML_VK_DECODE_ORDER_SHIFT, 0},
    {0x0C, ML_VK_DECODE_DXT1, 0},
    {0x0E, ML_VK_DECODE_DXT3, 0},
    {0x0F, ML_VK_DECODE_DXT5, 0},
};

TEST_F(VkTextureDecode, EveryFormatEqualsTheCpuDecoder)
{
    struct Size {
        uint32_t width, height, pitch_pad; // pitch = width x 4 + pad (linear formats)
    };
    const Size swizzled_sizes[] = {{64, 64, 0}, {128, 16, 0}, {8, 32, 0}, {1, 1, 0}};
    const Size linear_sizes[] = {{100, 10, 0}, {33, 7, 64}, {640, 4, 12}};
    const Size block_sizes[] = {{64, 32, 0}, {6, 10, 0}, {3, 3, 0}, {256, 4, 0}};
    uint32_t seed = 1;
    for (const Format &f : k_formats) {
        const bool swizzled = f.mode & ML_VK_DECODE_SWIZZLED, block = f.mode >> ML_VK_DECODE_BLOCK_SHIFT;
        const Size *sizes = block ? block_sizes : swizzled ? swizzled_sizes : linear_sizes;
        const size_t n = block ? 4 : swizzled ? 4 : 3;
        for (size_t k = 0; k < n; k++) {
            const uint32_t w = sizes[k].width, h = sizes[k].height;
            const uint32_t pitch = (block || swizzled) ? 0 : w * 4 + sizes[k].pitch_pad;
            SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << f.format << std::dec << " " << w << " x " << h
                                            << " pitch " << pitch);
            const std::vector<uint8_t> bytes = random_bytes(texture_bytes(f.format, w, h, pitch), seed++);
            std::vector<uint32_t> cpu;
            if (f.cpu_twin) {
                // The same texels in row order, decoded as the linear format of that byte order.
                std::vector<uint8_t> rows((size_t)w * h * 4);
                for (uint32_t y = 0; y < h; y++)
                    for (uint32_t x = 0; x < w; x++)
                        memcpy(&rows[((size_t)y * w + x) * 4], &bytes[(size_t)morton_index(x, y, w, h) * 4], 4);
                cpu = cpu_decode(rows, f.cpu_twin, w, h, w * 4);
            } else {
                cpu = cpu_decode(bytes, f.format, w, h, pitch);
            }
            const std::vector<uint32_t> gpu = gpu_decode(bytes, w, h, pitch / 4, f.mode);
            std::string first;
            EXPECT_EQ(texel_differences(gpu, cpu, &first), 0u) << first;
        }
    }
}

// Byte order 2 takes the word B8G8R8A8: memory bytes A, R, G, B. With the
// alpha bit set the texels come out as R, G, B, 255 in memory.
TEST_F(VkTextureDecode, ByteOrderTwoReadsMemoryBytesARGB)
{
    const std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                        0x99, 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03, 0x04};
    const uint32_t order2 = 2u << ML_VK_DECODE_ORDER_SHIFT;
    const std::vector<uint32_t> forced = gpu_decode(bytes, 2, 2, 0, ML_VK_DECODE_SWIZZLED | ML_VK_DECODE_ALPHA_ONE | order2);
    const std::vector<uint32_t> kept = gpu_decode(bytes, 2, 2, 0, ML_VK_DECODE_SWIZZLED | order2);
    // 2 x 2 swizzled: texels (0,0), (1,0), (0,1), (1,1) at words 0, 1, 2, 3.
    for (uint32_t i = 0; i < 4; i++) {
        const uint8_t *p = &bytes[4 * i];
        uint8_t out[4];
        memcpy(out, &forced[i], 4);
        EXPECT_EQ(out[0], p[1]) << "R of texel " << i;
        EXPECT_EQ(out[1], p[2]) << "G of texel " << i;
        EXPECT_EQ(out[2], p[3]) << "B of texel " << i;
        EXPECT_EQ(out[3], 0xFF) << "A of texel " << i;
        memcpy(out, &kept[i], 4);
        EXPECT_EQ(out[3], p[0]) << "A kept, texel " << i;
    }
}

// DXT1 selector 3: transparent black when c0 <= c1; (c0 + 2 c1) / 3, opaque,
// when c0 > c1. Channels widen as value x 255 / (2^n - 1), rounded down.
TEST_F(VkTextureDecode, Dxt1SelectorThreeFollowsTheColourMode)
{
    auto block = [](uint16_t c0, uint16_t c1) {
        std::vector<uint8_t> b(8);
        memcpy(&b[0], &c0, 2);
        memcpy(&b[2], &c1, 2);
        b[4] = b[5] = b[6] = b[7] = 0xFF; // selector 3 everywhere
        return b;
    };
    // c0 = pure blue (31), c1 = red 16 (131): c0 < c1.
    std::vector<uint32_t> t = gpu_decode(block(0x001F, 16u << 11), 4, 4, 0, ML_VK_DECODE_DXT1);
    for (uint32_t v : t)
        EXPECT_EQ(v, 0u);
    // c0 = red 16 (131) and green 63, c1 = blue 31 (255): c0 > c1.
    t = gpu_decode(block(16u << 11 | 63u << 5, 0x001F), 4, 4, 0, ML_VK_DECODE_DXT1);
    const uint32_t r = (131 + 2 * 0) / 3, g = (255 + 2 * 0) / 3, b = (0 + 2 * 255) / 3;
    for (uint32_t v : t)
        EXPECT_EQ(v, 0xFF000000u | b << 16 | g << 8 | r);
}

// A DXT texture 6 texels wide has two blocks per row: texel (4, 0) comes from
// the second block, texel (0, 4) from the third.
TEST_F(VkTextureDecode, SixWideDxtUsesTwoBlocksPerRow)
{
    std::vector<uint8_t> bytes(4 * 8, 0);
    const uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF}; // red, green, blue, white as c0; selector 0
    for (int k = 0; k < 4; k++)
        memcpy(&bytes[8 * k], &colours[k], 2);
    const std::vector<uint32_t> t = gpu_decode(bytes, 6, 6, 0, ML_VK_DECODE_DXT1);
    EXPECT_EQ(t[0], 0xFF0000FFu);         // red
    EXPECT_EQ(t[4], 0xFF00FF00u);         // green: the second block
    EXPECT_EQ(t[4 * 6 + 0], 0xFFFF0000u); // blue: the third block, next row of blocks
    EXPECT_EQ(t[5 * 6 + 5], 0xFFFFFFFFu); // white: the fourth
}

// lavapipe's own block decompression of the same random blocks: a BC image
// blitted into an RGBA8 image and copied out, within 2/255 of the GPU decoder.
TEST_F(VkTextureDecode, DxtMatchesNativeBlockDecompression)
{
    struct Case {
        uint32_t mode;
        VkFormat native;
        uint32_t block_bytes;
    } cases[] = {{ML_VK_DECODE_DXT1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
                 {ML_VK_DECODE_DXT3, VK_FORMAT_BC2_UNORM_BLOCK, 16},
                 {ML_VK_DECODE_DXT5, VK_FORMAT_BC3_UNORM_BLOCK, 16}};
    const uint32_t w = 64, h = 64, count = w * h;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.native);
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(dev.physical_device, c.native, &props);
        ASSERT_TRUE(props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) << "lavapipe blits from BC images";
        const std::vector<uint8_t> bytes = random_bytes((size_t)(w / 4) * (h / 4) * c.block_bytes, c.mode);
        const std::vector<uint32_t> gpu = gpu_decode(bytes, w, h, 0, c.mode);

        VkResult r = VK_ERROR_UNKNOWN;
        const std::vector<uint32_t> native =
            vk_scratch_native_blocks(&dev, c.native, bytes.data(), bytes.size(), w, h, &r);
        ASSERT_EQ(r, VK_SUCCESS);
        int worst = 0;
        for (uint32_t i = 0; i < count; i++)
            for (int s = 0; s < 32; s += 8) {
                const int d = std::abs((int)(gpu[i] >> s & 0xFF) - (int)(native[i] >> s & 0xFF));
                worst = d > worst ? d : worst;
            }
        EXPECT_LE(worst, 2) << "largest channel difference against the native decompression";
    }
}

} // namespace
