// Texel decoding and sampling on the real guest address space: block formats
// against libsquish, YUY2 and UYVY against libyuv, Morton addressing against
// the processor's bit-deposit instruction, the per-format decode table, the
// wrap modes, the filters, the block cache under changed and colliding data,
// a table of hostile texture descriptors that must decode nothing, and the
// whole-level decoder's block and row road against the texel-by-texel road.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>
#include <squish.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_texture.h"
#include "support/bit_deposit.h"
#include "support/guest_world.h"
#include "support/screen_image.h"

namespace {

class Texture : public ::testing::Test {
protected:
    static uint32_t s_arena; // 4 MiB in the contiguous window

    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
        s_arena = xbox_ContiguousAlloc(4u << 20, 4096);
        ASSERT_NE(0u, s_arena);
    }
    static void TearDownTestSuite() { guest_world_stop(); }
    void SetUp() override
    {
        nv2a_texture_reset();
        memset(g_xbox_mem_offset + s_arena, 0, 4u << 20);
    }

    static void put(uint32_t va, const void *data, size_t n) { memcpy(g_xbox_mem_offset + va, data, n); }

    static nv2a_texture_desc desc(uint32_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t format)
    {
        nv2a_texture_desc d;
        memset(&d, 0, sizeof d);
        d.texel_addr = addr;
        d.width = w;
        d.height = h;
        d.pitch = pitch;
        d.format = format;
        d.levels = 1;
        return d;
    }

    static nv2a_tex_stage stage(uint32_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t format, uint32_t wrap_u,
                                uint32_t wrap_v)
    {
        const nv2a_texture_desc d = desc(addr, w, h, pitch, format);
        nv2a_tex_stage s;
        tex_stage_from_desc(&d, &s);
        s.wrap_u = wrap_u;
        s.wrap_v = wrap_v;
        return s;
    }
};
uint32_t Texture::s_arena;

int channel_diff(uint32_t a, uint32_t b)
{
    int worst = 0;
    for (int k = 0; k < 32; k += 8) {
        const int d = std::abs((int)(a >> k & 0xFF) - (int)(b >> k & 0xFF));
        worst = d > worst ? d : worst;
    }
    return worst;
}

// ---- Block formats against libsquish --------------------------------------------------------

TEST_F(Texture, BlockFormatsMatchLibsquish)
{
    const struct {
        uint32_t format;
        int flags;
        uint32_t block_bytes;
    } formats[] = {{0x0C, squish::kDxt1, 8}, {0x0E, squish::kDxt3, 16}, {0x0F, squish::kDxt5, 16}};
    std::mt19937 rng(28);
    const uint32_t w = 64, h = 32; // 16 x 8 blocks
    for (const auto &f : formats) {
        std::vector<uint8_t> blocks((w / 4) * (h / 4) * f.block_bytes);
        for (auto &b : blocks)
            b = (uint8_t)rng();
        // Some blocks with c0 == c1 and c0 < c1 (three-colour mode for the 8-byte
        // format), and with a0 <= a1 (the six-value alpha mode).
        const uint32_t colour = f.block_bytes == 16 ? 8 : 0;
        for (size_t i = 0; i < blocks.size(); i += f.block_bytes * 3) {
            blocks[i + colour + 2] = blocks[i + colour];
            blocks[i + colour + 3] = blocks[i + colour + 1];
        }
        if (f.format == 0x0F)
            for (size_t i = f.block_bytes; i < blocks.size(); i += f.block_bytes * 4)
                blocks[i + 1] = (uint8_t)(blocks[i] | 0x80);
        put(s_arena, blocks.data(), blocks.size());
        const nv2a_texture_desc d = desc(s_arena, w, h, 0, f.format);
        std::vector<uint32_t> ours(w * h);
        ASSERT_EQ(1, nv2a_backend_decode_texture(&d, ours.data())) << std::hex << f.format;
        std::vector<uint8_t> rgba(w * h * 4);
        squish::DecompressImage(rgba.data(), (int)w, (int)h, blocks.data(), f.flags);
        int worst = 0;
        for (uint32_t i = 0; i < w * h; ++i) {
            const uint8_t *p = &rgba[4 * i];
            const uint32_t theirs = (uint32_t)p[3] << 24 | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
            const int diff = channel_diff(ours[i], theirs);
            worst = diff > worst ? diff : worst;
            ASSERT_LE(diff, 2) << "format 0x" << std::hex << f.format << " texel " << std::dec << i << ": 0x"
                               << std::hex << ours[i] << " vs 0x" << theirs;
        }
        // Point samples take the same texels as the whole-level decode.
        nv2a_tex_stage st = stage(s_arena, w, h, 0, f.format, 3, 3);
        for (uint32_t y = 0; y < h; y += 3)
            for (uint32_t x = 0; x < w; x += 5) {
                uint32_t c = 0;
                ASSERT_EQ(1, sample_tex(&st, 0, (int)x, (int)y, &c));
                ASSERT_EQ(ours[y * w + x], c);
            }
    }
}

TEST_F(Texture, ThreeColourBlockMakesIndexThreeTransparentBlack)
{
    uint8_t block[8] = {0x1F, 0xF8, 0x1F, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF}; // c0 == c1, every index 3
    uint32_t texels[16];
    tex_decode_block(block, 0x0C, texels);
    for (uint32_t t : texels)
        EXPECT_EQ(0u, t);
    block[4] = 0x00; // texels 0..3 take index 0: c0 (pure red and blue: 0xF81F)
    tex_decode_block(block, 0x0C, texels);
    EXPECT_EQ(0xFFFF00FFu, texels[0]);
}

// ---- YUY2 and UYVY against libyuv ----------------------------------------------------------------

TEST_F(Texture, PackedYuvMatchesLibyuv)
{
    std::mt19937 rng(601);
    const uint32_t w = 64, h = 16, pitch = w * 2 + 32;
    std::vector<uint8_t> yuv(pitch * h);
    for (auto &b : yuv)
        b = (uint8_t)rng();
    // Studio-range limits and beyond, for the clamps.
    const uint8_t corners[][4] = {{16, 128, 16, 128}, {235, 128, 235, 128}, {0, 0, 255, 255}, {255, 255, 0, 0}};
    for (int i = 0; i < 4; ++i)
        memcpy(&yuv[4 * i], corners[i], 4);
    put(s_arena, yuv.data(), yuv.size());
    for (uint32_t format : {0x24u, 0x25u}) {
        const nv2a_texture_desc d = desc(s_arena, w, h, pitch, format);
        std::vector<uint32_t> ours(w * h), theirs(w * h);
        ASSERT_EQ(1, nv2a_backend_decode_texture(&d, ours.data()));
        if (format == 0x24)
            libyuv::YUY2ToARGB(yuv.data(), (int)pitch, (uint8_t *)theirs.data(), (int)w * 4, (int)w, (int)h);
        else
            libyuv::UYVYToARGB(yuv.data(), (int)pitch, (uint8_t *)theirs.data(), (int)w * 4, (int)w, (int)h);
        for (uint32_t i = 0; i < w * h; ++i)
            ASSERT_LE(channel_diff(ours[i], theirs[i]), 2)
                << "format 0x" << std::hex << format << " texel " << std::dec << i << ": 0x" << std::hex << ours[i]
                << " vs 0x" << theirs[i];
    }
}

// ---- Morton addressing against bit deposit ---------------------------------------------------------------

TEST_F(Texture, SwizzleMatchesBitDeposit)
{
    const uint32_t sizes[][2] = {{1, 1}, {1, 8}, {8, 1}, {2, 2}, {4, 2}, {2, 4}, {16, 4}, {4, 64}, {256, 256}, {1024, 16}, {4096, 4096}};
    std::mt19937 rng(7);
    for (const auto &s : sizes) {
        uint32_t mx, my;
        nv2a_swizzle_masks(s[0], s[1], &mx, &my);
        EXPECT_EQ(0u, mx & my);
        EXPECT_EQ((uint64_t)s[0] * s[1] - 1, (uint64_t)(mx | my)) << s[0] << "x" << s[1];
        for (int i = 0; i < 2000; ++i) {
            const uint32_t x = rng() % s[0], y = rng() % s[1];
            ASSERT_EQ(bit_deposit(x, mx) | bit_deposit(y, my), nv2a_swizzle_scatter(x, mx) | nv2a_swizzle_scatter(y, my));
        }
    }
    // x takes the lower bit at each level: in 4 x 2, x = bits 0 and 2, y = bit 1.
    uint32_t mx, my;
    nv2a_swizzle_masks(4, 2, &mx, &my);
    EXPECT_EQ(5u, mx);
    EXPECT_EQ(2u, my);

    // A swizzled texture written with bit-deposit indices decodes to row order, both
    // whole (incremental Morton walk) and texel by texel.
    for (const auto &s : {std::array<uint32_t, 2>{64, 16}, std::array<uint32_t, 2>{8, 128}, std::array<uint32_t, 2>{1, 1}}) {
        const uint32_t w = s[0], h = s[1];
        nv2a_swizzle_masks(w, h, &mx, &my);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t v = 0x80000000u | y << 12 | x;
                put(s_arena + 4 * (bit_deposit(x, mx) | bit_deposit(y, my)), &v, 4);
            }
        const nv2a_texture_desc d = desc(s_arena, w, h, 0, 0x06); // swizzled A8R8G8B8
        std::vector<uint32_t> out(w * h);
        ASSERT_EQ(1, nv2a_backend_decode_texture(&d, out.data()));
        nv2a_tex_stage st = stage(s_arena, w, h, 0, 0x06, 1, 1);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                ASSERT_EQ(0x80000000u | y << 12 | x, out[y * w + x]) << x << "," << y;
                uint32_t c = 0;
                ASSERT_EQ(1, sample_tex(&st, 0, (int)x, (int)y, &c));
                ASSERT_EQ(out[y * w + x], c);
            }
    }
}

// ---- One texel of each format -------------------------------------------------------------------

TEST_F(Texture, DecodeTable)
{
    const uint32_t palette = s_arena + 0x1000;
    const uint32_t pal_word = 0x80112233u;
    put(palette + 4 * 0x42, &pal_word, 4);
    const struct {
        uint32_t format;
        uint8_t bytes[4];
        uint32_t pal;
        int ok;
        uint32_t argb;
    } cases[] = {
        {0x0B, {0x42}, palette, 1, 0x80112233u},
        {0x0B, {0x42}, 0, 0, 0},                                     // no palette address
        {0x10, {0x1F, 0x80}, 0, 1, 0xFF0000FFu},                     // A1R5G5B5, alpha bit set, blue 31
        {0x10, {0x00, 0x7C}, 0, 1, 0x00FF0000u},                     // alpha bit clear, red 31
        {0x11, {0xE0, 0x07}, 0, 1, 0xFF00FF00u},                     // R5G6B5 green 63
        {0x11, {0x21, 0x08}, 0, 1, 0xFF080408u},                     // 1, 1, 1 -> 8, 4, 8
        {0x12, {1, 2, 3, 4}, 0, 1, 0x04030201u},
        {0x13, {0x7F}, 0, 1, 0xFF7F7F7Fu},
        {0x1C, {0x00, 0x80}, 0, 1, 0xFF000000u},                     // X1R5G5B5 ignores bit 15
        {0x1D, {0x21, 0x43}, 0, 1, 0x44332211u},                     // A4R4G4B4 x 17
        {0x1E, {1, 2, 3, 0}, 0, 1, 0xFF030201u},
        {0x1F, {0x5A}, 0, 1, 0x5AFFFFFFu},
        {0x3F, {0x11, 0x22, 0x33, 0x44}, 0, 1, 0x44112233u},
        {0x40, {0x11, 0x22, 0x33, 0x44}, 0, 1, 0x11223344u},
        {0x41, {0x11, 0x22, 0x33, 0x44}, 0, 1, 0x11443322u},
        {0x01, {0, 0, 0, 0}, 0, 0, 0},                               // no decoder
        {0x20, {0, 0, 0, 0}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        put(s_arena, c.bytes, 4);
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(c.ok, decode_texel(g_xbox_mem_offset, s_arena, 0, c.format, c.pal, &out)) << std::hex << c.format;
        if (c.ok)
            EXPECT_EQ(c.argb, out) << "format 0x" << std::hex << c.format;
    }
    // The twins of the swizzled formats.
    const uint32_t twins[][2] = {{0x00, 0x13}, {0x02, 0x10}, {0x03, 0x1C}, {0x04, 0x1D}, {0x05, 0x11}, {0x06, 0x12},
                                 {0x07, 0x1E}, {0x19, 0x1F}, {0x0B, 0x0B}, {0x0C, 0x0C}, {0x3A, 0x3A}};
    for (const auto &t : twins)
        EXPECT_EQ(t[1], linear_twin(t[0]));
}

// ---- Whole levels: the block and row road against the texel road ------------------------------

// Random bytes of every format at sizes that cut blocks, odd widths, single
// rows and columns, padded pitches and non-square swizzles: the level decoded
// a block or a row at a time must equal, word for word, the level decoded one
// texel at a time through the sampler and the texel decoder.
TEST_F(Texture, WholeLevelsMatchTheTexelRoad)
{
    const uint32_t formats[] = {
        0x0C, 0x0E, 0x0F,                                           // blocks
        0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x19, 0x0B,       // swizzled (and palette)
        0x10, 0x11, 0x12, 0x13, 0x1C, 0x1D, 0x1E, 0x1F, 0x24, 0x25, // linear
        0x3F, 0x40, 0x41, 0x01, 0x20,                               // linear; two with no decoder
    };
    const struct {
        uint32_t w, h, pad;
    } sizes[] = {{256, 256, 0}, {64, 16, 0}, {16, 64, 12}, {1, 1, 0}, {1, 32, 4}, {32, 1, 0},
                 {13, 7, 3},    {6, 10, 8},  {2, 2, 0},    {3, 5, 1}, {128, 4, 0}};
    const uint32_t palette = s_arena + (3u << 20);
    std::mt19937 rng(0x7E71);
    for (uint32_t i = 0; i < (4u << 20); i += 4) {
        const uint32_t v = rng();
        put(s_arena + i, &v, 4);
    }
    for (uint32_t f : formats) {
        for (const auto &z : sizes) {
            const uint32_t bpt = tex_texel_bytes(linear_twin(f));
            nv2a_texture_desc d = desc(s_arena + (rng() % 64) * 4, z.w, z.h, z.w * (bpt ? bpt : 4) + z.pad, f);
            if (f == 0x24 || f == 0x25)
                d.pitch = (z.w + 1) / 2 * 4 + z.pad;
            d.palette_addr = f == 0x0B ? palette : 0;
            std::vector<uint32_t> rows(z.w * z.h, 0x5A5A5A5Au), texels(z.w * z.h, 0xA5A5A5A5u);
            const int by_rows = nv2a_backend_decode_texture(&d, rows.data());
            const int by_texel = nv2a_decode_level_by_texel(&d, texels.data());
            ASSERT_EQ(by_texel, by_rows) << "format 0x" << std::hex << f << std::dec << " " << z.w << "x" << z.h;
            if (!by_texel)
                continue;
            for (size_t k = 0; k < rows.size(); ++k)
                ASSERT_EQ(texels[k], rows[k]) << "format 0x" << std::hex << f << std::dec << " " << z.w << "x" << z.h
                                              << " texel " << k % z.w << "," << k / z.w;
        }
    }
    // A palette whose last entries lie past the contiguous window: both roads
    // refuse the level once a texel names such an entry, and agree before.
    nv2a_texture_desc d = desc(s_arena, 8, 8, 8, 0x0B);
    d.palette_addr = XBOX_CONTIG_VA + XBOX_CONTIG_SIZE - 512;
    for (uint8_t top : {0x7F, 0xFF}) {
        std::vector<uint8_t> index(64);
        for (size_t k = 0; k < index.size(); ++k)
            index[k] = (uint8_t)(rng() % (top + 1u));
        put(s_arena, index.data(), index.size());
        std::vector<uint32_t> rows(64), texels(64);
        EXPECT_EQ(top == 0x7F ? 1 : 0, nv2a_decode_level_by_texel(&d, texels.data()));
        EXPECT_EQ(top == 0x7F ? 1 : 0, nv2a_backend_decode_texture(&d, rows.data()));
        if (top == 0x7F)
            EXPECT_EQ(texels, rows);
    }
}

// ---- Wrapping, border and filters -------------------------------------------------------------------

TEST_F(Texture, WrapModes)
{
    const struct {
        int c;
        uint32_t size, mode, want;
    } cases[] = {
        {-1, 4, 2, 0}, {4, 4, 2, 3}, {5, 4, 2, 2}, {7, 4, 2, 0}, {8, 4, 2, 0}, {-5, 4, 2, 3}, // mirror
        {-1, 4, 1, 3}, {4, 4, 1, 0}, {-9, 4, 1, 3}, {13, 5, 1, 3},                          // wrap
        {-1, 4, 3, 0}, {4, 4, 3, 3}, {9, 4, 4, 3}, {2, 4, 0, 2},                            // clamp
        {5, 0, 1, 0}, {-2147483647 - 1, 3, 1, 1}, {2147483647, 3, 2, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, wrap_coord(c.c, c.size, c.mode)) << c.c << " size " << c.size << " mode " << c.mode;
}

TEST_F(Texture, BorderSourceAndTinyTextures)
{
    const uint32_t texel = 0xFF102030u;
    put(s_arena, &texel, 4);
    nv2a_tex_stage st = stage(s_arena, 1, 1, 0, 0x06, 4, 4);
    st.border_source = 1;
    st.border = 0x80FF00FFu;
    uint32_t c = 0;
    ASSERT_EQ(1, sample_tex(&st, 0, 1, 0, &c)); // x = width with wrap 4
    EXPECT_EQ(0x80FF00FFu, c);
    ASSERT_EQ(1, sample_tex(&st, 0, 0, 0, &c)); // 1 x 1: empty masks, index 0
    EXPECT_EQ(texel, c);
    st.border_source = 0;
    ASSERT_EQ(1, sample_tex(&st, 0, 5, 7, &c)); // no border: clamped
    EXPECT_EQ(texel, c);
    st.valid = 0;
    EXPECT_EQ(0, sample_tex(&st, 0, 0, 0, &c));
}

TEST_F(Texture, PointAndBilinearFilters)
{
    // 2 x 1 linear A8R8G8B8: black and white.
    const uint32_t texels[2] = {0xFF000000u, 0xFFFFFFFFu};
    put(s_arena, texels, 8);
    nv2a_tex_stage st = stage(s_arena, 2, 1, 8, 0x12, 3, 3);
    nv2a_vec4 v;
    rc_texel(&st, 0, 1.0f, 0.5f, &v); // point: texel 1
    EXPECT_FLOAT_EQ(1.0f, v.x);
    rc_texel(&st, 0, 0.99f, 0.5f, &v);
    EXPECT_FLOAT_EQ(0.0f, v.x);
    for (uint32_t filter : {0x02000000u, 0x00020000u, 0x00040000u, 0x00060000u}) {
        st.filter = filter;
        rc_texel(&st, 0, 1.0f, 0.5f, &v); // halfway between the texel centres
        EXPECT_NEAR(0.5f, v.x, 1e-6) << std::hex << filter;
        rc_texel(&st, 0, 1.25f, 0.5f, &v);
        EXPECT_NEAR(0.75f, v.y, 1e-6);
    }
    st.filter = 0x01010000u; // point for any other filter
    rc_texel(&st, 0, 1.25f, 0.5f, &v);
    EXPECT_FLOAT_EQ(1.0f, v.z);
    // Swizzled formats take normalised coordinates.
    put(s_arena, texels, 8);
    st = stage(s_arena, 2, 1, 0, 0x06, 3, 3);
    rc_texel(&st, 0, 0.75f, 0.5f, &v);
    EXPECT_FLOAT_EQ(1.0f, v.x);
    // A failed sample is white; so is a NaN coordinate's clamped texel of an invalid stage.
    st.format = 0x01;
    rc_texel(&st, 0, 0.25f, 0.5f, &v);
    EXPECT_FLOAT_EQ(1.0f, v.x);
    EXPECT_FLOAT_EQ(1.0f, v.w);
}

TEST_F(Texture, BlockCacheSeesChangedGuestData)
{
    uint8_t block[8] = {0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0}; // all texels c0 = red
    put(s_arena, block, 8);
    nv2a_tex_stage st = stage(s_arena, 4, 4, 0, 0x0C, 3, 3);
    uint32_t c = 0;
    ASSERT_EQ(1, sample_tex(&st, 0, 1, 1, &c));
    EXPECT_EQ(0xFFFF0000u, c);
    block[1] = 0x00, block[0] = 0x1F; // now blue
    put(s_arena, block, 8);
    ASSERT_EQ(1, sample_tex(&st, 0, 1, 1, &c));
    EXPECT_EQ(0xFF0000FFu, c);
    // Two blocks whose cache slots collide ((a / 8) ^ (a >> 16) equal modulo 4096).
    const uint32_t a = s_arena;
    uint32_t other = 0;
    for (uint32_t k = 8; k < (2u << 20); k += 8) {
        const uint32_t cand = a + k;
        if ((((cand / 8) ^ (cand >> 16)) & 0xFFF) == (((a / 8) ^ (a >> 16)) & 0xFFF)) {
            other = cand;
            break;
        }
    }
    ASSERT_NE(0u, other);
    const uint8_t green[8] = {0xE0, 0x07, 0, 0, 0, 0, 0, 0};
    put(other, green, 8);
    nv2a_tex_stage st2 = stage(other, 4, 4, 0, 0x0C, 3, 3);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(1, sample_tex(&st, 0, 2, 2, &c));
        EXPECT_EQ(0xFF0000FFu, c);
        ASSERT_EQ(1, sample_tex(&st2, 0, 2, 2, &c));
        EXPECT_EQ(0xFF00FF00u, c);
    }
}

TEST_F(Texture, CubeFaceSize)
{
    const struct {
        uint32_t format, w, h, pitch, levels, want;
    } cases[] = {
        {0x06, 16, 16, 0, 1, 1024},     // 16 x 16 x 4
        {0x06, 16, 16, 0, 5, 1408},     // 1024 + 256 + 64 + 16 + 4 = 1364 -> 1408
        {0x05, 8, 8, 0, 0, 128},        // 0 levels count as 1; 128 bytes
        {0x00, 4, 4, 0, 1, 128},        // 16 bytes -> 128
        {0x0C, 16, 16, 0, 2, 256},      // 16 blocks x 8 + 4 x 8 = 160 -> 256
        {0x0F, 4, 4, 0, 3, 128},        // 3 x 16 -> 128
        {0x12, 10, 10, 64, 1, 640},     // linear: height x pitch
    };
    for (const auto &c : cases) {
        nv2a_tex_stage st = stage(0x10000, c.w, c.h, c.pitch, c.format, 1, 1);
        st.levels = c.levels;
        EXPECT_EQ(c.want, tex_face_size(&st)) << std::hex << c.format;
    }
}

// ---- Hostile descriptors -----------------------------------------------------------------------------

TEST_F(Texture, HostileDescriptorsDecodeNothing)
{
    const uint32_t ram = (uint32_t)g_xbox_total_ram;
    const uint32_t contig_end = XBOX_CONTIG_VA + XBOX_CONTIG_SIZE;
    const struct {
        const char *what;
        uint32_t addr, w, h, pitch, format, palette;
    } cases[] = {
        {"linear past the end of RAM", ram - 1024, 64, 64, 256, 0x12, 0},
        {"linear past the contiguous window", contig_end - 4096, 64, 64, 256, 0x12, 0},
        {"huge pitch wraps 32 bits", s_arena, 16, 16, 0x40000000, 0x12, 0},
        {"huge linear size", s_arena, 65535, 65535, 0x40000, 0x1E, 0},
        {"swizzled 4096 x 4096 at the window's end", contig_end - 0x100000, 4096, 4096, 0, 0x06, 0},
        {"swizzled non-power-of-two beyond RAM", ram - 64, 100, 100, 0, 0x06, 0},
        {"block texture past RAM", ram - 64, 256, 256, 0, 0x0F, 0},
        {"address zero", 0, 16, 16, 64, 0x12, 0},
        {"gap between RAM and the window", 0x40000000, 16, 16, 64, 0x12, 0},
        {"NV2A registers", XBOX_NV2A_VA, 16, 16, 64, 0x12, 0},
        {"top of the address space", 0xFFFFFF00u, 16, 16, 64, 0x12, 0},
        {"palette outside guest memory", s_arena, 16, 16, 0, 0x0B, 0xFFFFFFC0u},
        {"YUY2 past RAM", ram - 100, 64, 4, 128, 0x24, 0},
    };
    std::vector<uint32_t> out;
    for (const auto &c : cases) {
        const nv2a_texture_desc d = [&] {
            nv2a_texture_desc x = desc(c.addr, c.w, c.h, c.pitch, c.format);
            x.palette_addr = c.palette;
            return x;
        }();
        const size_t n = (size_t)c.w * c.h;
        if (n <= (16u << 20))
            out.assign(n, 0);
        else
            out.assign(1, 0); // refused before anything is written
        EXPECT_EQ(0, nv2a_backend_decode_texture(&d, out.data())) << c.what;
        nv2a_tex_stage st = stage(c.addr, c.w, c.h, c.pitch, c.format, 3, 3);
        st.palette_addr = c.palette;
        uint32_t texel = 0;
        EXPECT_EQ(0, sample_tex(&st, 0, (int)c.w - 1, (int)c.h - 1, &texel)) << c.what;
        EXPECT_EQ(0, tex_extent_ok(&st) && c.palette == 0) << c.what;
    }
    // A byte offset that runs the address past 4 GiB.
    nv2a_tex_stage st = stage(s_arena, 4, 4, 16, 0x12, 3, 3);
    uint32_t texel;
    EXPECT_EQ(0, sample_tex(&st, 0xFFFFFF00u, 0, 0, &texel));
    // Zero-sized textures decode nothing and succeed.
    const nv2a_texture_desc empty = desc(s_arena, 16, 0, 0, 0x0C);
    uint32_t dummy = 0x12345678;
    EXPECT_EQ(1, nv2a_backend_decode_texture(&empty, &dummy));
    EXPECT_EQ(0x12345678u, dummy);
}

// ---- Inventory and dumps -----------------------------------------------------------------------

TEST_F(Texture, InventoryDumpsNewTexturesAsBmp)
{
    char dir[] = "/tmp/texdumpXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string prefix = std::string(dir) + "/t";
    setenv("RECOMP_TEX_DUMP", prefix.c_str(), 1);
    setenv("RECOMP_TEX_DUMP_EVERY", "2", 1);
    nv2a_texture_reset();
    const uint32_t texels[4] = {0xFFFF0000u, 0x00FF0000u, 0x80000000u, 0xFF00FF00u}; // 2 x 2 linear
    put(s_arena, texels, 16);
    nv2a_tex_stage &st = nv2a_pb_exec_state()->tex[0];
    st = stage(s_arena, 2, 2, 8, 0x12, 3, 3);
    for (int i = 0; i < 5; ++i)
        note_texture_use();
    unsetenv("RECOMP_TEX_DUMP");
    unsetenv("RECOMP_TEX_DUMP_EVERY");
    char name[64];
    snprintf(name, sizeof name, "/t00_%08X_fmt12.bmp", s_arena);
    screen_image img;
    std::string why;
    ASSERT_EQ(1, screen_image_load_bmp(std::string(dir) + name, &img, &why)) << why;
    ASSERT_EQ(2, img.w);
    ASSERT_EQ(2, img.h);
    EXPECT_EQ(0xFF0000u, img.at(0, 0));
    EXPECT_EQ(0x808080u, img.at(1, 0)); // alpha 0 over grey
    EXPECT_EQ(0x3F3F3Fu, img.at(0, 1)); // black at alpha 0x80: 128 x 127 / 255, rounded down
    EXPECT_EQ(0x00FF00u, img.at(1, 1));
    // Four further uses: every second one dumps under 1000 + k.
    snprintf(name, sizeof name, "/t1000_%08X_fmt12.bmp", s_arena);
    EXPECT_EQ(1, screen_image_load_bmp(std::string(dir) + name, &img, &why)) << why;
    snprintf(name, sizeof name, "/t1001_%08X_fmt12.bmp", s_arena);
    EXPECT_EQ(1, screen_image_load_bmp(std::string(dir) + name, &img, &why)) << why;
    snprintf(name, sizeof name, "/t1002_%08X_fmt12.bmp", s_arena);
    EXPECT_EQ(0, screen_image_load_bmp(std::string(dir) + name, &img, &why));
    testing::internal::CaptureStderr();
    nv2a_texture_report();
    const std::string report = testing::internal::GetCapturedStderr();
    char line[128];
    snprintf(line, sizeof line, "  [TEXUSE] 0x%08X 2x2 fmt 0x12 lin: 5 batches\n", s_arena);
    EXPECT_EQ(line, report);
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cmd.c_str()));
}

} // namespace
