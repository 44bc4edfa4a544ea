// Sampled textures on lavapipe under validation and synchronization
// validation: the shape rules, ARGB words read back as RGBA bytes, levels
// made by blits against a box filter, cube faces, queued uploads and copies
// recorded into a caller's command buffer and then sampled by a real draw,
// the fence limit through a wait injected into the device's function table,
// each call of a creation failing in turn, borrowed and alpha-one views,
// image copies, encoded uploads against the CPU road's decoder, and export
// into an image that a second device imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_texture.h"
#include "support/bit_deposit.h"
#include "support/guest_world.h"
#include "support/proc_maps.h"
#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_texture.h"

namespace {

// The bytes R, G, B, A of an A8R8G8B8 word.
std::vector<uint8_t> rgba_of(const std::vector<uint32_t> &argb)
{
    // The channels are taken by shifts, so the result doesn't depend on the host's byte order:
    // 0xFF336699 gives the bytes 33 66 99 FF. Tests use it as the expected result of a read-back,
    // and an empty input gives an empty output.
    std::vector<uint8_t> out(argb.size() * 4);
    for (size_t i = 0; i < argb.size(); i++) {
        out[4 * i + 0] = (uint8_t)(argb[i] >> 16);
        out[4 * i + 1] = (uint8_t)(argb[i] >> 8);
        out[4 * i + 2] = (uint8_t)argb[i];
        out[4 * i + 3] = (uint8_t)(argb[i] >> 24);
    }
    return out;
}

// The standard fixes the output of mt19937, so a given count and seed yield the same words on each
// run and a failing comparison can be repeated. Callers that build several shapes derive the seed
// from the sides, which keeps one shape's content apart from another's.
std::vector<uint32_t> random_words(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> w(n);
    for (auto &v : w)
        v = rng();
    return w;
}

// Answers the largest difference between bytes at the same place, from 0 to 255. Inputs of unequal
// length start at 256, above what two bytes can differ by, so a tolerance check can't pass on a
// result that was cut short.
int worst_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        worst = std::max(worst, std::abs((int)a[i] - (int)b[i]));
    return worst;
}

// Short forms of the library's calls on the fixture's device. A queued upload comes back with its
// fence still pending, and level() may follow it at once, because a read-back waits for that fence
// first.
class VkTexture : public VkTest {
protected:
    // Synchronous. No word count goes to the library, so the vector must hold w x h words; a
    // shorter one would be read past its end.
    int upload(uint32_t w, uint32_t h, const std::vector<uint32_t> &argb, ml_vk_texture **out, uint32_t levels = 1)
    {
        return ml_vk_texture_upload_mips(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h,
                                         argb.data(), levels, out);
    }
    // With cube set, the words are six faces one after another, each w x h with w equal to h, so
    // the vector must hold six times as many words as for a flat texture.
    int queued(uint32_t w, uint32_t h, const std::vector<uint32_t> &argb, ml_vk_texture **out, uint32_t levels = 1,
               int cube = 0)
    {
        return ml_vk_texture_upload_queued(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h,
                                           argb.data(), levels, cube, out);
    }
    // Sizes the buffer from the texture's own record: a side is shifted right once per level and
    // held at 1, and a cube's six layers lie one behind the other. A failed read is reported here
    // and the zero-filled buffer still comes back, since a function that returns a value can't use
    // ASSERT.
    std::vector<uint8_t> level(ml_vk_texture *t, uint32_t n)
    {
        const uint32_t w = std::max(t->width >> n, 1u), h = std::max(t->height >> n, 1u);
        std::vector<uint8_t> out((size_t)w * h * t->layers * 4);
        EXPECT_EQ(ml_vk_texture_read_level_rgba(t, n, out.data(), out.size()), 0) << "level " << n;
        return out;
    }
};

// ---- Shapes and arguments -------------------------------------------------------------------------

TEST_F(VkTexture, ShapesLevelsAndArgumentsAreChecked)
{
    // The limits come from the device under test, so the "one above" cases stay one above on
    // whatever driver runs them.
    const uint32_t limit = dev.properties.limits.maxImageDimension2D;
    const uint32_t cube_limit = dev.properties.limits.maxImageDimensionCube;
    // 16,384 words fill the largest accepted case, 256 x 64. The oversize cases pass the same
    // vector while claiming more texels, so they rely on the refusal coming before the words are
    // read.
    std::vector<uint32_t> words(256 * 64, 0xFF336699u);
    // In this table -3 answers a shape that breaks the rules and -8 one that is well formed but
    // above a device limit. The level count is either 1 or the full chain: 256 x 64 halves down to
    // 1 x 1 in 9 levels, so 8 and 10 are both refused.
    struct Case {
        const char *what;
        uint32_t w, h, levels;
        int cube;
        int result;
    } cases[] = {
        {"1x1 with two levels", 1, 1, 2, 0, -3},
        {"1x1 with one level", 1, 1, 1, 0, 0},
        {"256x64 one level", 256, 64, 1, 0, 0},
        {"256x64 full chain of 9", 256, 64, 9, 0, 0},
        {"256x64 eight levels", 256, 64, 8, 0, -3},
        {"256x64 ten levels", 256, 64, 10, 0, -3},
        {"zero width", 0, 16, 1, 0, -3},
        {"zero height", 16, 0, 1, 0, -3},
        {"wider than the device's images", limit + 1, 1, 1, 0, -8},
        {"cube 64x32", 64, 32, 1, 1, -3},
        {"cube with two levels", 8, 8, 2, 1, -3},
        {"cube above the device's cube limit", cube_limit + 1, cube_limit + 1, 1, 1, -8},
        {"cube 8x8", 8, 8, 1, 1, 0},
    };
    for (const Case &c : cases) {
        // Starts as a non-null value so that the check below can tell a refusal that writes null
        // from one that leaves the caller's pointer alone.
        ml_vk_texture *t = (ml_vk_texture *)1;
        EXPECT_EQ(queued(c.w, c.h, words, &t, c.levels, c.cube), c.result) << c.what;
        EXPECT_EQ(t == nullptr, c.result != 0) << c.what;
        if (t) {
            EXPECT_EQ(t->levels, c.levels);
            EXPECT_EQ(t->layers, c.cube ? 6u : 1u);
            // The size counts level 0 alone, over all faces: the 8 x 8 cube gives 8 x 8 x 6 x 4 =
            // 1,536 bytes, and 256 x 64 gives 65,536 with one level as well as with nine.
            EXPECT_EQ(t->byte_size, (uint64_t)c.w * c.h * (c.cube ? 6 : 1) * 4);
            EXPECT_EQ(t->pending, 1u) << "a queued upload returns before its fence";
        }
        // Runs while an accepted upload may still be in flight, so destruction has to cope with a
        // pending fence. After a refusal it gets null, which it must ignore.
        ml_vk_texture_destroy(t);
    }
    // The longer side decides and halves round down: 5 x 3 goes to 2 x 1 and then 1 x 1, three
    // levels. A zero side has no levels, and the answer is 0 rather than 1.
    EXPECT_EQ(ml_vk_texture_full_levels(256, 64), 9u);
    EXPECT_EQ(ml_vk_texture_full_levels(1, 1), 1u);
    EXPECT_EQ(ml_vk_texture_full_levels(5, 3), 3u);
    EXPECT_EQ(ml_vk_texture_full_levels(0, 3), 0u);

    // Missing arguments leave nothing behind.
    ml_vk_texture *t = (ml_vk_texture *)1;
    EXPECT_EQ(ml_vk_texture_upload(dev.physical_device, dev.device, dev.queue, dev.queue_family, 4, 4, nullptr, &t), -3);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ml_vk_texture_upload(dev.physical_device, VK_NULL_HANDLE, dev.queue, dev.queue_family, 4, 4, words.data(),
                                   &t),
              -3);
    EXPECT_EQ(ml_vk_texture_upload(dev.physical_device, dev.device, dev.queue, dev.queue_family, 4, 4, words.data(),
                                   nullptr),
              -3);
    EXPECT_EQ(ml_vk_texture_upload_cube(dev.physical_device, dev.device, dev.queue, dev.queue_family, 4, nullptr, &t),
              -3);
    // The full chain of a 1 x 1 image is one level, so two levels break the same rule for a copy
    // target as for an upload.
    EXPECT_EQ(ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, 1, 1, 2, &t),
              -3);
    EXPECT_EQ(t, nullptr);
    // Null textures answer null or zero.
    VkDescriptorImageInfo info = {(VkSampler)1, (VkImageView)1, VK_IMAGE_LAYOUT_UNDEFINED};
    // The descriptor was filled with non-null handles beforehand, so a call that returned early
    // without writing would fail the two checks that follow.
    ml_vk_texture_descriptor(&info, nullptr);
    EXPECT_EQ(info.sampler, VK_NULL_HANDLE);
    EXPECT_EQ(info.imageView, VK_NULL_HANDLE);
    EXPECT_EQ(ml_vk_texture_is_cube(nullptr), 0);
    EXPECT_EQ(ml_vk_texture_levels(nullptr), 0u);
    ml_vk_texture_destroy(nullptr);
}

// The device-local type comes first when the image may live there; otherwise
// the first allowed type.
TEST(VkTextureMemory, ImagesPreferDeviceLocalMemory)
{
    // The memory types are made up by hand, so this test needs no device and can order the types
    // in ways a real driver might not offer.
    VkPhysicalDeviceMemoryProperties mem = {};
    mem.memoryTypeCount = 4;
    mem.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    mem.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    mem.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    mem.memoryTypes[3].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Bit i of the mask allows type i. 0xA allows types 1 and 3 and picks 3, the device-local one;
    // 0x3 allows types 0 and 1, neither of them device-local, and falls back to 0. 0x10 names type
    // 4, past the count of 4, and answers -1 just like an empty mask.
    struct Case {
        uint32_t bits;
        int type;
    } cases[] = {{0xF, 2}, {0x3, 0}, {0x2, 1}, {0xA, 3}, {0x9, 3}, {0x0, -1}, {0x10, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(ml_vk_texture_memory_type(&mem, c.bits), c.type) << std::hex << c.bits;
}

// ---- Uploads and read-back ----------------------------------------------------------------------

TEST_F(VkTexture, ArgbWordsReadBackAsRgbaBytes)
{
    // Known colours first: alpha 0x80, red 0xFF, green 0x40, blue 0x20 is
    // stored as the bytes FF 40 20 80.
    const std::vector<uint32_t> known = {0x80FF4020u, 0x00000000u, 0xFFFFFFFFu, 0x12345678u,
                                         0xFF0000FFu, 0x00FF0000u, 0x0000FF00u, 0xA1B2C3D4u};
    ml_vk_texture *t = nullptr;
    ASSERT_EQ(upload(4, 2, known, &t), 0);
    std::vector<uint8_t> got(4 * 2 * 4);
    ASSERT_EQ(ml_vk_texture_read_rgba(t, got.data(), got.size()), 0);
    // Two texels are compared with bytes written out by hand, so that a channel mix-up shared by
    // the upload and rgba_of can't hide. The fourth texel starts at byte 12, and 0x12345678 must
    // read as 34 56 78 12.
    const uint8_t first[4] = {0xFF, 0x40, 0x20, 0x80}, fourth[4] = {0x34, 0x56, 0x78, 0x12};
    EXPECT_EQ(memcmp(got.data(), first, 4), 0);
    EXPECT_EQ(memcmp(got.data() + 12, fourth, 4), 0);
    EXPECT_EQ(got, rgba_of(known));
    // A synchronous upload has waited for its fence before it returns, so nothing is left pending.
    EXPECT_EQ(t->pending, 0u);
    // Destinations one byte short or missing, and levels past the count.
    EXPECT_EQ(ml_vk_texture_read_rgba(t, got.data(), got.size() - 1), -3);
    EXPECT_EQ(ml_vk_texture_read_rgba(t, nullptr, got.size()), -3);
    // With one level the last valid index is 0. The buffer is large enough here, so the refusal
    // can only come from the level.
    EXPECT_EQ(ml_vk_texture_read_level_rgba(t, 1, got.data(), got.size()), -3);
    ml_vk_texture_destroy(t);

    // Odd sizes, synchronous and queued, then new content in place.
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 5u}, {17u, 9u}, {64u, 1u}}) {
        const std::vector<uint32_t> words = random_words((size_t)w * h, w * 31 + h);
        for (int q : {0, 1}) {
            ml_vk_texture *u = nullptr;
            // Both roads run over the same words, so a difference between them shows as a failure
            // of one pass of the loop. The queued one has its wait inside level().
            ASSERT_EQ(q ? queued(w, h, words, &u) : upload(w, h, words, &u), 0);
            EXPECT_EQ(level(u, 0), rgba_of(words)) << w << "x" << h << (q ? " queued" : "");
            const std::vector<uint32_t> next = random_words(words.size(), w + h * 7);
            // One word short changes nothing.
            EXPECT_EQ(ml_vk_texture_replace_argb(u, next.data(), next.size() - 1, q), -3);
            // Reading again after the refusal shows that the word count is checked before anything
            // is copied to the texture.
            EXPECT_EQ(level(u, 0), rgba_of(words));
            ASSERT_EQ(ml_vk_texture_replace_argb(u, next.data(), next.size(), q), 0);
            // The replacement leaves the fence pending exactly when it was queued. This has to be
            // looked at before level(), whose read-back waits for the fence.
            EXPECT_EQ(u->pending, (uint32_t)q);
            EXPECT_EQ(level(u, 0), rgba_of(next)) << w << "x" << h;
            EXPECT_EQ(u->staging_size, u->byte_size) << "staging is sized once";
            ml_vk_texture_destroy(u);
        }
    }
}

// The linear filter of a level at the centre of each texel of the next: for
// a side that halves exactly, the average of each 2 x 2 (or 2 x 1) block.
std::vector<uint8_t> filtered(const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh)
{
    // Works out on the CPU what a linear blit should give, one destination texel at a time. Source
    // and destination sizes are passed apart because an odd side doesn't halve exactly.
    std::vector<uint8_t> out((size_t)dw * dh * 4);
    // Coordinates beyond the edge take the nearest edge texel. This also carries the one-texel
    // sides: for a height of 1 the row y0 + 1 doesn't exist and falls back to row 0.
    auto at = [&](int x, int y, int c) {
        x = std::clamp(x, 0, (int)sw - 1);
        y = std::clamp(y, 0, (int)sh - 1);
        return (double)src[((size_t)y * sw + x) * 4 + c];
    };
    for (uint32_t y = 0; y < dh; y++)
        for (uint32_t x = 0; x < dw; x++) {
            // Maps the centre of a destination texel into source space, with texel centres at
            // whole numbers. Halving 64 to 32 puts x = 0 at 0.5, an even mix of texels 0 and 1.
            // Going from 5 to 2 puts it at 0.5 x 2.5 - 0.5 = 0.75, a quarter of texel 0 and three
            // quarters of texel 1.
            const double u = (x + 0.5) * sw / dw - 0.5, v = (y + 0.5) * sh / dh - 0.5;
            const int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
            const double fx = u - x0, fy = v - y0;
            // Alpha is filtered like the colours, without premultiplying, and the weighted sum is
            // rounded to the nearest byte.
            for (int c = 0; c < 4; c++)
                out[((size_t)y * dw + x) * 4 + c] = (uint8_t)std::lround(
                    (1 - fy) * ((1 - fx) * at(x0, y0, c) + fx * at(x0 + 1, y0, c)) +
                    fy * ((1 - fx) * at(x0, y0 + 1, c) + fx * at(x0 + 1, y0 + 1, c)));
        }
    return out;
}

// Each level i is the linear blit of level i - 1 (as read back), within the
// blit's rounding: a 2 x 2 box where the sides halve, the linear filter at
// the texel centres where an odd side rounds down.
TEST_F(VkTexture, LevelsMadeByBlitsMatchABoxFilter)
{
    // 64 x 32 and 16 x 4 halve exactly while both sides last, 8 x 1 has one side that can't
    // shrink, and 37 x 20 and 5 x 3 have sides that round down, such as 37 to 18 to 9 to 4.
    for (auto [w, h] : {std::pair{64u, 32u}, {16u, 4u}, {8u, 1u}, {37u, 20u}, {5u, 3u}}) {
        const uint32_t levels = ml_vk_texture_full_levels(w, h);
        const std::vector<uint32_t> words = random_words((size_t)w * h, w ^ (h << 8));
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(upload(w, h, words, &t, levels), 0);
        EXPECT_EQ(ml_vk_texture_levels(t), levels);
        // The expected value of a level starts from the level above as the device made it, not as
        // computed here, so one step of rounding can't add up down the chain and the tolerance can
        // stay at 1.
        std::vector<uint8_t> previous = level(t, 0);
        EXPECT_EQ(previous, rgba_of(words));
        for (uint32_t i = 1; i < levels; i++) {
            const std::vector<uint8_t> got = level(t, i);
            const std::vector<uint8_t> box = filtered(previous, std::max(w >> (i - 1), 1u), std::max(h >> (i - 1), 1u),
                                                      std::max(w >> i, 1u), std::max(h >> i, 1u));
            // One step per byte is allowed for the rounding of the blit. A level of the wrong size
            // yields 256 and fails.
            EXPECT_LE(worst_difference(got, box), 1) << w << "x" << h << " level " << i;
            previous = got;
        }
        ml_vk_texture_destroy(t);
    }
    // A 4 x 4 texture of 3 levels: level 2 is one texel of 4 bytes; level 3 is past the end.
    ml_vk_texture *t = nullptr;
    // The full chain of 4 x 4 is 4, 2, 1, so three levels are accepted and the valid indexes are 0
    // to 2.
    ASSERT_EQ(upload(4, 4, random_words(16, 4), &t, 3), 0);
    uint8_t texel[4];
    EXPECT_EQ(ml_vk_texture_read_level_rgba(t, 3, texel, sizeof texel), -3);
    EXPECT_EQ(ml_vk_texture_read_level_rgba(t, 2, texel, 3), -3);
    EXPECT_EQ(ml_vk_texture_read_level_rgba(t, 2, texel, sizeof texel), 0);
    ml_vk_texture_destroy(t);
}

TEST_F(VkTexture, CubeFacesKeepTheirOrder)
{
    const uint32_t face = 16;
    // Each word carries its face and its place: alpha is 0x40 + face, the upper half of red is the
    // face and blue is the texel's index, at most 255. Face 2, texel 5 is 0x42200005, so a swapped
    // face or a shifted row changes bytes that the comparison looks at.
    std::vector<uint32_t> words(face * face * 6);
    for (uint32_t f = 0; f < 6; f++)
        for (uint32_t i = 0; i < face * face; i++)
            words[f * face * face + i] = (0x40u + f) << 24 | f << 20 | i;
    // The queued call takes cube as its last argument, while the synchronous road has a function
    // of its own. Both must store the faces in the same order.
    for (int q : {0, 1}) {
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(q ? queued(face, face, words, &t, 1, 1)
                    : ml_vk_texture_upload_cube(dev.physical_device, dev.device, dev.queue, dev.queue_family, face,
                                                words.data(), &t),
                  0);
        EXPECT_TRUE(ml_vk_texture_is_cube(t));
        EXPECT_EQ(ml_vk_texture_levels(t), 1u);
        std::vector<uint8_t> got(6144);
        // 16 x 16 x 6 x 4 is 6,144 bytes. A buffer one byte short is refused as a whole, with no
        // partial read of the faces that would fit.
        EXPECT_EQ(ml_vk_texture_read_rgba(t, got.data(), 6143), -3) << "six faces need 6,144 bytes";
        ASSERT_EQ(ml_vk_texture_read_rgba(t, got.data(), got.size()), 0);
        EXPECT_EQ(got, rgba_of(words));
        // New faces in place; fewer words than six faces are refused.
        std::vector<uint32_t> next(words.rbegin(), words.rend());
        // The new words are the old ones reversed, so face 5's last texel comes first and all six
        // faces change. A replacement that reached only the first face would show in the
        // comparison.
        EXPECT_EQ(ml_vk_texture_replace_argb(t, next.data(), face * face * 6 - 1, 0), -3);
        ASSERT_EQ(ml_vk_texture_replace_argb(t, next.data(), next.size(), q), 0);
        ASSERT_EQ(ml_vk_texture_read_rgba(t, got.data(), got.size()), 0);
        EXPECT_EQ(got, rgba_of(next));
        ml_vk_texture_destroy(t);
    }
}

// ---- Sampling by a draw ---------------------------------------------------------------------------

const uint32_t DW = 16, DH = 16, READS = 4;

// The renderer's textured pipeline drawing a quad over a 16 x 16 colour image
// whose texture coordinates put texel (x, y) of a 16 x 16 texture on pixel
// (x, y); each draw's image is copied into its own slot of a host buffer.
// Everything is recorded into command buffers of the caller's own pool.
struct Sampling {
    // Borrowed from the fixture: destroy() still uses it for the scratch objects, so it has to
    // outlive them.
    const ml_vk_device *dev = nullptr;
    // Doubles as the mark that create() has run. destroy() returns at once when it is null and
    // sets it back to null at its end, so a second call does nothing.
    VkDevice device = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    vk_scratch_image image = {};
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory vertex_memory = VK_NULL_HANDLE;
    vk_scratch_buffer reads = {};
    VkCommandPool commands = VK_NULL_HANDLE;

    // The order follows the dependencies: the framebuffer needs the pass and the view, and the
    // pipeline needs the pass and the layout. A failed ASSERT leaves this method only, with the
    // later handles still null, which Vulkan's destroy calls accept.
    void create(const ml_vk_device *d)
    {
        dev = d;
        device = d->device;
        VkAttachmentDescription colour = {};
        colour.format = VK_FORMAT_R8G8B8A8_UNORM;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Each draw may throw away the previous picture because the pass clears the image. At its
        // end the pass moves the image to the transfer-source layout, so the copy in draw() needs
        // no layout barrier of its own.
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub = {};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &ref;
        // The first dependency holds a pass back until the copy of an earlier draw has finished
        // reading the image; a write after a read needs only the order, hence the source access of
        // 0. The second makes the colour writes visible to the copy that follows. Several draws
        // share one image, so without these synchronization validation would report hazards.
        const VkSubpassDependency deps[2] = {
            {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0},
            {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0}};
        VkRenderPassCreateInfo rp = {};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        rp.attachmentCount = 1;
        rp.pAttachments = &colour;
        rp.subpassCount = 1;
        rp.pSubpasses = &sub;
        rp.dependencyCount = 2;
        rp.pDependencies = deps;
        ASSERT_EQ(vkCreateRenderPass(device, &rp, nullptr, &pass), VK_SUCCESS);

        ASSERT_EQ(vk_scratch_image_make(dev, VK_FORMAT_R8G8B8A8_UNORM, DW, DH,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &image),
                  VK_SUCCESS);
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &view), VK_SUCCESS);
        VkFramebufferCreateInfo fb = {};
        fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fb.renderPass = pass;
        fb.attachmentCount = 1;
        fb.pAttachments = &view;
        fb.width = DW;
        fb.height = DH;
        fb.layers = 1;
        ASSERT_EQ(vkCreateFramebuffer(device, &fb, nullptr, &framebuffer), VK_SUCCESS);

        ASSERT_EQ(pipeline_layout_create(device, ML_VK_FRAGMENT_TEXTURED, 0, &set_layout, &layout), VK_SUCCESS);
        // The pass has no depth attachment, so depth test and depth write are both switched off
        // before the pipeline is built against it.
        ml_vk_pipeline_key key;
        ml_vk_pipeline_key_default(&key);
        key.fragment_kind = ML_VK_FRAGMENT_TEXTURED;
        key.depth.depth_test = 0;
        key.depth.depth_write = 0;
        ASSERT_EQ(pipeline_build(device, VK_NULL_HANDLE, pass, layout, &key, DW, &pipeline), VK_SUCCESS);
        // draw() takes a new set per call and gives none back, so one Sampling object can record
        // up to 16 draws. The pool's destruction releases them together.
        const VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
        VkDescriptorPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 16;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        ASSERT_EQ(vkCreateDescriptorPool(device, &pi, nullptr, &pool), VK_SUCCESS);

        // Coherent memory makes the CPU's writes visible to the device without a flush, which is
        // why the vertices are simply unmapped after they are filled.
        const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        ASSERT_EQ(ml_vk_buffer_create(dev->physical_device, device, 6 * 124, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, host, 0,
                                      &vertices, &vertex_memory, nullptr, nullptr),
                  VK_SUCCESS);
        float *v = nullptr;
        ASSERT_EQ(vkMapMemory(device, vertex_memory, 0, VK_WHOLE_SIZE, 0, (void **)&v), VK_SUCCESS);
        // Two triangles that cover clip space from -1 to 1 and so the whole viewport, sharing the
        // diagonal between (1, -1) and (-1, 1).
        const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}};
        memset(v, 0, 6 * 124);
        // A vertex is 124 bytes, which is 31 floats, hence the step of 31. Floats not set here
        // stay zero from the memset. The corners -1 and 1 become the texture coordinates 0 and 1,
        // so the centre of pixel 3 samples at 3.5 / 16, the centre of texel 3, and nearest
        // filtering returns that texel unmixed.
        for (int i = 0; i < 6; i++) {
            float *p = v + i * 31;
            p[0] = corners[i][0];
            p[1] = corners[i][1];
            p[3] = 1.0f;
            p[4] = (corners[i][0] + 1) / 2; // texture coordinate
            p[5] = (corners[i][1] + 1) / 2;
            p[27] = p[28] = p[29] = p[30] = 1.0f; // white diffuse: the texel unchanged
        }
        vkUnmapMemory(device, vertex_memory);
        // Four slots of 16 x 16 x 4 = 1,024 bytes. The slot number passed to draw() and pixels()
        // must stay below READS.
        ASSERT_EQ(vk_scratch_buffer_make(dev, READS * DW * DH * 4, &reads), VK_SUCCESS);
        VkCommandPoolCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        ci.queueFamilyIndex = dev->queue_family;
        ASSERT_EQ(vkCreateCommandPool(device, &ci, nullptr, &commands), VK_SUCCESS);
    }

    // The device must have finished with these objects, so a test waits for its fences through
    // finish() before it ends. Destroying the command pool also frees the command buffers that
    // begin() took from it.
    void destroy()
    {
        if (!device)
            return;
        vkDestroyCommandPool(device, commands, nullptr);
        vkDestroyBuffer(device, vertices, nullptr);
        vkFreeMemory(device, vertex_memory, nullptr);
        vk_scratch_buffer_free(dev, &reads);
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        vkDestroyFramebuffer(device, framebuffer, nullptr);
        vkDestroyImageView(device, view, nullptr);
        vk_scratch_image_free(dev, &image);
        vkDestroyRenderPass(device, pass, nullptr);
        device = VK_NULL_HANDLE;
    }

    // Hands out a new command buffer per call, already recording, for a single submission. It
    // isn't freed on its own but goes with the pool, so an earlier one may still be running while
    // the next is recorded.
    VkCommandBuffer begin()
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, commands,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(vkAllocateCommandBuffers(device, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                       VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        EXPECT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
        return cb;
    }

    // Submits on the queue without waiting; the fence is the caller's to wait for.
    VkFence submit(VkQueue queue, VkCommandBuffer cb)
    {
        // Ends the recording here, so the caller passes an open command buffer and must not record
        // into it afterwards. The returned fence has to reach finish(), which both waits for it
        // and destroys it.
        EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        VkFence fence = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateFence(device, &fi, nullptr, &fence), VK_SUCCESS);
        VkSubmitInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        EXPECT_EQ(vkQueueSubmit(queue, 1, &si, fence), VK_SUCCESS);
        return fence;
    }

    // The limit is in nanoseconds, five seconds, so work that hangs fails the test instead of
    // blocking it. The fence is destroyed here and can't be waited for twice.
    void finish(VkFence fence)
    {
        EXPECT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
        vkDestroyFence(device, fence, nullptr);
    }

    // Draws the texture into the image and copies the image into read slot `slot`.
    void draw(VkCommandBuffer cb, const ml_vk_texture *t, uint32_t slot)
    {
        // A new set per draw, because a set that a recorded or running command buffer uses must
        // not be updated. Two draws of different textures in one command buffer therefore don't
        // disturb each other.
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &set_layout};
        ASSERT_EQ(vkAllocateDescriptorSets(device, &ai, &set), VK_SUCCESS);
        VkDescriptorImageInfo image_info;
        // The view and sampler are taken as they are at this moment. A change of sampler or view
        // has to come before the draw is recorded, and the texture has to live until the
        // submission has finished.
        ml_vk_texture_descriptor(&image_info, t);
        VkWriteDescriptorSet w = {};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &image_info;
        vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
        // Clears to transparent black, so a pixel that the quad missed would read as four zero
        // bytes.
        VkClearValue clear = {};
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = pass;
        rb.framebuffer = framebuffer;
        rb.renderArea = {{0, 0}, {DW, DH}};
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        // A command buffer begins without any dynamic state, so the viewport, scissor and blend
        // constants are set again for each draw.
        const VkViewport vp = {0, 0, (float)DW, (float)DH, 0, 1};
        const VkRect2D scissor = {{0, 0}, {DW, DH}};
        vkCmdSetViewport(cb, 0, 1, &vp);
        vkCmdSetScissor(cb, 0, 1, &scissor);
        const float constants[4] = {0, 0, 0, 0};
        vkCmdSetBlendConstants(cb, constants);
        // Sets all 80 bytes that the fragment stage can read, so that the shader works with zeros
        // and not with undefined constants.
        const uint8_t push[80] = {};
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, push);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vertices, &offset);
        vkCmdDraw(cb, 6, 1, 0, 0);
        vkCmdEndRenderPass(cb);
        // The false picks the direction from image to buffer. Slot n begins at n x 1,024 bytes, so
        // draws into different slots don't overwrite each other even within one submission.
        vk_scratch_copy(cb, &reads, (VkDeviceSize)slot * DW * DH * 4, &image, VK_IMAGE_ASPECT_COLOR_BIT, false);
        // Makes the copied bytes visible to the host. Without it a signalled fence alone wouldn't
        // make the mapped memory valid to read.
        vk_scratch_host_read_barrier(cb, &reads);
    }

    // Reads the mapped buffer directly and doesn't wait, so call it after finish() for the
    // submission that drew into the slot.
    std::vector<uint8_t> pixels(uint32_t slot) const
    {
        const uint8_t *p = (const uint8_t *)reads.words + (size_t)slot * DW * DH * 4;
        return std::vector<uint8_t>(p, p + DW * DH * 4);
    }
};

// Adds a pipeline that samples textures, along with scratch images and buffers that last until the
// end of the test. They can be used in command buffers submitted at any point of a test without
// being tracked one by one.
class VkTextureSampled : public VkTexture {
protected:
    Sampling draws;
    std::vector<vk_scratch_image> images;
    std::vector<vk_scratch_buffer> buffers;

    void SetUp() override
    {
        // The base comes first because it makes the device that the drawing objects are built on.
        VkTexture::SetUp();
        draws.create(&dev);
    }
    void TearDown() override
    {
        // The scratch objects and the drawing objects go before the base tears down the device,
        // since a device must have no objects left when it is destroyed.
        for (vk_scratch_image &i : images)
            vk_scratch_image_free(&dev, &i);
        for (vk_scratch_buffer &b : buffers)
            vk_scratch_buffer_free(&dev, &b);
        draws.destroy();
        VkTexture::TearDown();
    }
    // A host buffer holding the bytes.
    const vk_scratch_buffer &bytes_buffer(const std::vector<uint8_t> &bytes)
    {
        // The returned reference points into a vector that the next call may move. Callers
        // therefore copy the struct or take its buffer handle at once, and don't keep the
        // reference.
        buffers.push_back({});
        EXPECT_EQ(vk_scratch_buffer_make(&dev, bytes.size(), &buffers.back()), VK_SUCCESS);
        memcpy(buffers.back().words, bytes.data(), bytes.size());
        return buffers.back();
    }
    // A one-level RGBA8 image filled with the bytes and left in
    // TRANSFER_SRC_OPTIMAL, as a render target's colour image rests: the
    // source of the copies.
    VkImage source_image(uint32_t w, uint32_t h, const std::vector<uint8_t> &rgba)
    {
        // Copied by value for that reason, and because the lambda below uses it after the vector
        // could have changed.
        const vk_scratch_buffer from = bytes_buffer(rgba);
        vk_scratch_image image;
        EXPECT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, w, h,
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &image),
                  VK_SUCCESS);
        images.push_back(image);
        // The old content is of no interest, so the first barrier starts from the undefined layout
        // with nothing to wait for, and moves the image into the layout that the copy writes to.
        EXPECT_EQ(vk_scratch_run(&dev,
                                 [&](VkCommandBuffer cb) {
                                     vk_scratch_image_barrier(cb, &image, VK_IMAGE_ASPECT_COLOR_BIT,
                                                              VK_IMAGE_LAYOUT_UNDEFINED,
                                                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                              VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                                                              VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                              VK_ACCESS_TRANSFER_WRITE_BIT);
                                     vk_scratch_copy(cb, &from, 0, &image, VK_IMAGE_ASPECT_COLOR_BIT, true);
                                     // Orders the copy before later transfer reads and leaves the
                                     // image in the layout that the texture copies expect of their
                                     // source.
                                     vk_scratch_image_barrier(
                                         cb, &image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_ACCESS_TRANSFER_READ_BIT);
                                 }),
                  VK_SUCCESS);
        return image.image;
    }
};

// A queued upload is sampled by a draw submitted after it on the same queue,
// without waiting in between; content replaced while an earlier draw still
// reads the old is seen by the next draw only; copies recorded into the
// caller's command buffer are seen by a draw recorded after them.
// Synchronization validation fails the test on any hazard.
TEST_F(VkTextureSampled, QueuedUploadsAndRecordedCopiesAreSampledWithoutHazards)
{
    const std::vector<uint32_t> a = random_words(DW * DH, 1), b = random_words(DW * DH, 2);
    ml_vk_texture *t = nullptr;
    // Nothing waits between this upload and the draw. Both go to the same queue, so the result
    // depends on the barriers recorded with the upload, which is what the test is after.
    ASSERT_EQ(queued(DW, DH, a, &t), 0);
    ASSERT_EQ(t->pending, 1u);
    VkCommandBuffer cb = draws.begin();
    draws.draw(cb, t, 0);
    VkFence first = draws.submit(dev.queue, cb);
    ASSERT_EQ(ml_vk_texture_replace_argb(t, b.data(), b.size(), 1), 0);
    cb = draws.begin();
    draws.draw(cb, t, 1);
    draws.finish(draws.submit(dev.queue, cb));
    // Both fences are waited for before the slots are compared, since pixels() looks at the mapped
    // memory without any wait of its own.
    draws.finish(first);
    EXPECT_EQ(draws.pixels(0), rgba_of(a)) << "the first draw samples the queued upload";
    EXPECT_EQ(draws.pixels(1), rgba_of(b)) << "the second draw samples the replacement";

    // Copies recorded into the caller's command buffer, each sampled right after.
    const std::vector<uint8_t> c = rgba_of(random_words(DW * DH, 3)), d = rgba_of(random_words(DW * DH, 4));
    // The 256 bytes in front are a guard: a copy that ignored the offset would put 64 texels of
    // 0xEE, four full rows, at the top of the picture.
    std::vector<uint8_t> padded(256 + c.size(), 0xEE); // the bytes at offset 256
    memcpy(padded.data() + 256, c.data(), c.size());
    // Only the handle is kept. source_image() below adds another buffer to the vector, which could
    // leave a reference dangling.
    const VkBuffer buffer = bytes_buffer(padded).buffer;
    VkImage source = source_image(DW, DH, d);
    cb = draws.begin();
    // The refused calls are made while the command buffer is recording, and it must still accept
    // the valid copies and submit cleanly after them.
    EXPECT_EQ(ml_vk_texture_record_from_buffer(t, VK_NULL_HANDLE, buffer, 256), -3);
    EXPECT_EQ(ml_vk_texture_record_from_buffer(t, cb, VK_NULL_HANDLE, 256), -3);
    ASSERT_EQ(ml_vk_texture_record_from_buffer(t, cb, buffer, 256), 0);
    draws.draw(cb, t, 2);
    ASSERT_EQ(ml_vk_texture_record_image_copy(t, dev.device, dev.queue, cb, source, DW, DH), 0);
    draws.draw(cb, t, 3);
    draws.finish(draws.submit(dev.queue, cb));
    EXPECT_EQ(draws.pixels(2), c);
    EXPECT_EQ(draws.pixels(3), d);
    // The read-back agrees with what the draw sampled, so the texture's own record knows about
    // content that came through the caller's command buffer. It comes after finish(), when that
    // copy has run.
    EXPECT_EQ(level(t, 0), d);
    ml_vk_texture_destroy(t);

    // A queued encoded upload (decoded on the GPU) is sampled the same way.
    const std::vector<uint32_t> e = random_words(DW * DH, 12);
    // The pitch of 64 bytes is exactly one row of 16 texels, so the encoded bytes are simply the
    // words of e in order. The address is 0 because the bytes are handed over by pointer.
    const nv2a_texture_desc linear = {0, DW, DH, DW * 4, 0x12, 0, 0, 1, 0, 0, 0};
    ml_vk_texture *g = nullptr;
    ASSERT_EQ(ml_vk_texture_upload_encoded(dev.physical_device, dev.device, dev.queue, dev.queue_family, VK_NULL_HANDLE,
                                           &linear, e.data(), e.size() * 4, 1, 1, &g),
              0);
    EXPECT_EQ(g->pending, 1u);
    cb = draws.begin();
    draws.draw(cb, g, 1);
    draws.finish(draws.submit(dev.queue, cb));
    EXPECT_EQ(draws.pixels(1), rgba_of(e));
    ml_vk_texture_destroy(g);

    // A texture with levels made by a recorded copy: every level is filled and sampled.
    ml_vk_texture *m = nullptr;
    // Five is the full chain of 16 x 16: 16, 8, 4, 2, 1.
    ASSERT_EQ(ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, DW, DH, 5,
                                               &m),
              0);
    cb = draws.begin();
    ASSERT_EQ(ml_vk_texture_record_image_copy(m, dev.device, dev.queue, cb, source, DW, DH), 0);
    draws.draw(cb, m, 0);
    draws.finish(draws.submit(dev.queue, cb));
    EXPECT_EQ(draws.pixels(0), d);
    // level() itself checks that the read succeeds; the size confirms that level 4 is a single
    // texel.
    EXPECT_EQ(level(m, 4).size(), 4u);
    ml_vk_texture_destroy(m);
}

// Views: a borrowed view samples someone else's image (alpha as 1.0 when
// asked) and leaves it alone at destruction; an alpha-one view of an own
// texture samples alpha as 1.0 while the texels keep theirs; a new sampler
// replaces the old one.
TEST_F(VkTextureSampled, BorrowedAndAlphaOneViews)
{
    // The top bit is cleared in each word, so alpha is at most 0x7F. A view that samples alpha as
    // 1.0 then differs from a plain one at every texel.
    std::vector<uint32_t> words = random_words(DW * DH, 5);
    for (auto &w : words)
        w &= 0x7FFFFFFFu; // no texel is opaque
    const std::vector<uint8_t> bytes = rgba_of(words);
    std::vector<uint8_t> opaque = bytes;
    for (size_t i = 3; i < opaque.size(); i += 4)
        opaque[i] = 0xFF;
    ml_vk_texture *owner = nullptr;
    ASSERT_EQ(upload(DW, DH, words, &owner), 0);
    // VK_FILTER_NEAREST has the value zero, so the cleared structure already asks for nearest
    // filtering and the draws return exact texels.
    VkSamplerCreateInfo nearest = {};
    nearest.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    nearest.addressModeU = nearest.addressModeV = nearest.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ml_vk_texture *lent = nullptr, *lent_one = nullptr;
    // The two views differ only in the flag before the sampler, which asks for alpha as 1.0. Both
    // look at the owner's image, so the owner must live as long as they do.
    ASSERT_EQ(ml_vk_texture_borrow(dev.device, dev.queue, owner->image, DW, DH, 0, &nearest, &lent), 0);
    ASSERT_EQ(ml_vk_texture_borrow(dev.device, dev.queue, owner->image, DW, DH, 1, &nearest, &lent_one), 0);
    EXPECT_EQ(lent->borrowed, 1u);
    EXPECT_EQ(lent->image_memory, VK_NULL_HANDLE);
    EXPECT_EQ(lent->staging_buffer, VK_NULL_HANDLE);
    EXPECT_EQ(ml_vk_texture_levels(lent), 1u);
    // The draws finish before the views are destroyed below, since a view must not go while a
    // command buffer that uses it is pending.
    VkCommandBuffer cb = draws.begin();
    draws.draw(cb, lent, 0);
    draws.draw(cb, lent_one, 1);
    draws.finish(draws.submit(dev.queue, cb));
    EXPECT_EQ(draws.pixels(0), bytes);
    EXPECT_EQ(draws.pixels(1), opaque);

    // A borrowed view owns no transfers.
    std::vector<uint8_t> out(bytes.size());
    EXPECT_EQ(ml_vk_texture_replace_argb(lent, words.data(), words.size(), 0), -3);
    EXPECT_EQ(ml_vk_texture_read_rgba(lent, out.data(), out.size()), -3);
    // The source matches in device, size and format, and it isn't the texture's own image, so the
    // refusal comes from the view being borrowed.
    EXPECT_EQ(ml_vk_texture_copy_from_image(lent, dev.device, draws.image.image, DW, DH), -3);
    EXPECT_EQ(ml_vk_texture_image_copy_valid(lent, dev.device, dev.queue, draws.image.image, DW, DH), 0);
    EXPECT_EQ(ml_vk_texture_set_sampler(lent, &nearest), 0) << "its sampler may change";
    ml_vk_texture_destroy(lent);
    ml_vk_texture_destroy(lent_one);
    ASSERT_EQ(ml_vk_texture_read_rgba(owner, out.data(), out.size()), 0);
    EXPECT_EQ(out, bytes) << "the lent image outlives its views";

    // Borrowing needs a device, an image, a sampler description and a size.
    struct Case {
        const char *what;
        VkDevice device;
        VkImage image;
        uint32_t w, h;
        const VkSamplerCreateInfo *sampler;
    } refused[] = {{"no device", VK_NULL_HANDLE, owner->image, DW, DH, &nearest},
                   {"no image", dev.device, VK_NULL_HANDLE, DW, DH, &nearest},
                   {"zero width", dev.device, owner->image, 0, DH, &nearest},
                   {"zero height", dev.device, owner->image, DW, 0, &nearest},
                   {"no sampler", dev.device, owner->image, DW, DH, nullptr}};
    // One argument is spoiled per case while the others stay valid, which ties each refusal to
    // that argument. The pointer starts non-null to show that it gets cleared.
    for (const Case &c : refused) {
        ml_vk_texture *b = (ml_vk_texture *)1;
        EXPECT_EQ(ml_vk_texture_borrow(c.device, dev.queue, c.image, c.w, c.h, 0, c.sampler, &b), -3) << c.what;
        EXPECT_EQ(b, nullptr) << c.what;
    }

    // The own texture's alpha-one view and a new sampler.
    const VkImageView old_view = owner->view;
    // Replaces the view handle in the texture, so a descriptor filled earlier would still name the
    // old one. The earlier draws have finished by now and the next draw asks for a new descriptor.
    ASSERT_EQ(ml_vk_texture_set_alpha_one(owner), 0);
    EXPECT_NE(owner->view, old_view);
    // Two changes in a row: the first sampler must be released when the second takes over. Nearest
    // comes last because linear filtering wouldn't promise exact texels in the comparison below.
    VkSamplerCreateInfo linear = nearest;
    linear.magFilter = linear.minFilter = VK_FILTER_LINEAR;
    ASSERT_EQ(ml_vk_texture_set_sampler(owner, &linear), 0);
    ASSERT_EQ(ml_vk_texture_set_sampler(owner, &nearest), 0);
    // After the refusal the texture keeps the sampler it had, and the draw that follows depends on
    // it.
    EXPECT_EQ(ml_vk_texture_set_sampler(owner, nullptr), -3);
    cb = draws.begin();
    draws.draw(cb, owner, 2);
    draws.finish(draws.submit(dev.queue, cb));
    EXPECT_EQ(draws.pixels(2), opaque);
    ASSERT_EQ(ml_vk_texture_read_rgba(owner, out.data(), out.size()), 0);
    EXPECT_EQ(out, bytes) << "the texels keep their alpha";
    ml_vk_texture_destroy(owner);
}

// Copies of another image: only an image of the texture's device, queue and
// size that is not its own; the levels are made after the copy; a copy target
// has nothing to read until its copy.
TEST_F(VkTextureSampled, ImageCopiesTakeOnlyMatchingImages)
{
    const std::vector<uint8_t> d = rgba_of(random_words(DW * DH, 6)), e = rgba_of(random_words(DW * DH, 7));
    VkImage source = source_image(DW, DH, d);
    ml_vk_texture *t = nullptr;
    // 16 x 16 has a full chain of 5, so a count of 4 is neither of the two accepted values and no
    // texture is made.
    EXPECT_EQ(ml_vk_texture_copy_image(dev.physical_device, dev.device, dev.queue, dev.queue_family, DW, DH, source, 4,
                                       &t),
              -3)
        << "levels must be 1 or the full chain";
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(ml_vk_texture_copy_image(dev.physical_device, dev.device, dev.queue, dev.queue_family, DW, DH, source, 5,
                                       &t),
              0);
    EXPECT_EQ(level(t, 0), d);
    EXPECT_EQ(level(t, 4).size(), 4u);

    // The invented device and queue handles are there to be compared. They name nothing real, so a
    // mismatch has to be refused before a handle reaches a Vulkan call.
    struct Case {
        const char *what;
        VkDevice device;
        VkQueue queue;
        VkImage image;
        uint32_t w, h;
    } cases[] = {{"another device", (VkDevice)0x1234, dev.queue, source, DW, DH},
                 {"another queue", dev.device, (VkQueue)0x1234, source, DW, DH},
                 {"its own image", dev.device, dev.queue, t->image, DW, DH},
                 {"no image", dev.device, dev.queue, VK_NULL_HANDLE, DW, DH},
                 {"narrower", dev.device, dev.queue, source, DW - 1, DH},
                 {"taller", dev.device, dev.queue, source, DW, DH + 1}};
    EXPECT_EQ(ml_vk_texture_image_copy_valid(t, dev.device, dev.queue, source, DW, DH), 1);
    // The refused recordings aim at this one command buffer. Submitting it afterwards, with
    // validation watching, shows that they left it fit to run.
    VkCommandBuffer cb = draws.begin();
    for (const Case &c : cases) {
        EXPECT_EQ(ml_vk_texture_image_copy_valid(t, c.device, c.queue, c.image, c.w, c.h), 0) << c.what;
        EXPECT_EQ(ml_vk_texture_record_image_copy(t, c.device, c.queue, cb, c.image, c.w, c.h), -3) << c.what;
        // This call has no queue argument and so can't be given a wrong one. The case with another
        // queue is checked through the two calls above only.
        if (c.queue == dev.queue) {
            EXPECT_EQ(ml_vk_texture_copy_from_image(t, c.device, c.image, c.w, c.h), -3) << c.what;
        }
    }
    EXPECT_EQ(ml_vk_texture_record_image_copy(t, dev.device, dev.queue, VK_NULL_HANDLE, source, DW, DH), -3);
    draws.finish(draws.submit(dev.queue, cb));
    EXPECT_EQ(ml_vk_texture_image_copy_valid(nullptr, dev.device, dev.queue, source, DW, DH), 0);

    // The copy again from changed content.
    VkImage changed = source_image(DW, DH, e);
    ASSERT_EQ(ml_vk_texture_copy_from_image(t, dev.device, changed, DW, DH), 0);
    EXPECT_EQ(level(t, 0), e);
    ml_vk_texture_destroy(t);

    // A cube takes no copies; a copy target reads nothing before its copy.
    ml_vk_texture *cube = nullptr;
    ASSERT_EQ(queued(DW, DH, random_words(DW * DH * 6, 8), &cube, 1, 1), 0);
    // The source has the cube's side and comes from the same device and queue, so what rules it
    // out is the cube itself.
    EXPECT_EQ(ml_vk_texture_image_copy_valid(cube, dev.device, dev.queue, source, DW, DH), 0);
    ml_vk_texture_destroy(cube);
    ml_vk_texture *target = nullptr;
    // Makes an image with nothing in it. A read is refused until the first copy has given it
    // content, since there would be nothing but undefined texels to return.
    ASSERT_EQ(ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, DW, DH, 1,
                                               &target),
              0);
    std::vector<uint8_t> out(d.size());
    EXPECT_EQ(ml_vk_texture_read_rgba(target, out.data(), out.size()), -3);
    ASSERT_EQ(ml_vk_texture_copy_from_image(target, dev.device, source, DW, DH), 0);
    ASSERT_EQ(ml_vk_texture_read_rgba(target, out.data(), out.size()), 0);
    EXPECT_EQ(out, d);
    ml_vk_texture_destroy(target);
}

// ---- The fence limit ------------------------------------------------------------------------------

struct InjectedWait {
    static VkResult answer;
    static uint64_t timeout;
    static int calls;
    // Stands in for the device's fence wait and returns at once without waiting, so the work may
    // still be running when the library gets the answer. The members are static because the entry
    // in the table is a plain function pointer, with no room for an object.
    static VkResult wait(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t limit)
    {
        timeout = limit;
        calls++;
        return answer;
    }
};
VkResult InjectedWait::answer;
uint64_t InjectedWait::timeout;
int InjectedWait::calls;

// A fence wait that fails or passes its 5 seconds fails the texture for
// good: the wait's result comes back once, then every operation but
// destruction answers -3, and destruction waits for the queue instead.
TEST_F(VkTextureSampled, AFailedFenceWaitFailsTheTextureForGood)
{
    const std::vector<uint32_t> words = random_words(DW * DH, 9);
    VkImage source = source_image(DW, DH, rgba_of(words));
    const VkBuffer buffer = bytes_buffer(rgba_of(words)).buffer;
    // The two answers have different signs: VK_TIMEOUT is positive and VK_ERROR_DEVICE_LOST
    // negative. A check for negative results alone would take the timeout for success.
    for (VkResult answer : {VK_TIMEOUT, VK_ERROR_DEVICE_LOST}) {
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(queued(DW, DH, words, &t), 0);
        InjectedWait::answer = answer;
        InjectedWait::calls = 0;
        // Gives write access to the table through which the library calls this device. The change
        // lasts until it is undone at the end of the round.
        ml_vk_fn *table = ml_vk_fn_edit(dev.device);
        ASSERT_NE(table, nullptr);
        // Kept for the restore. The check after it makes sure that the previous round put the real
        // function back, since saving the injected one would make it permanent.
        const PFN_vkWaitForFences registered = table->WaitForFences;
        ASSERT_NE(registered, &InjectedWait::wait);
        table->WaitForFences = InjectedWait::wait;
        std::vector<uint8_t> out(DW * DH * 4);
        // The upload was queued, so this read is the first to wait for its fence. The Vulkan
        // result is passed on as it is and not turned into -3.
        EXPECT_EQ(ml_vk_texture_read_rgba(t, out.data(), out.size()), (int)answer);
        EXPECT_EQ(InjectedWait::timeout, 5000000000ull);
        EXPECT_EQ(t->failed, 1u);
        // The count as it stands after the failed wait. It is compared again once all operations
        // have been tried, and a single further wait would change it.
        const int calls = InjectedWait::calls;

        // Describes a 16 x 16 texture that the encoded path would take, so the refusal below can't
        // be blamed on the descriptor. The same holds for the sizes, buffers and images in the
        // list.
        nv2a_texture_desc desc = {};
        desc.width = DW;
        desc.height = DH;
        desc.format = 0x06;
        VkSamplerCreateInfo sampler = {};
        sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        VkCommandBuffer cb = draws.begin();
        // The calls run while this array is being built, once each and in the order written. The
        // loop after it only compares the stored results.
        const std::pair<const char *, int> refused[] = {
            {"replace", ml_vk_texture_replace_argb(t, words.data(), words.size(), 0)},
            {"replace queued", ml_vk_texture_replace_argb(t, words.data(), words.size(), 1)},
            {"replace encoded", ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &desc, words.data(), DW * DH * 4, 0)},
            {"read", ml_vk_texture_read_rgba(t, out.data(), out.size())},
            {"read level", ml_vk_texture_read_level_rgba(t, 0, out.data(), out.size())},
            {"copy", ml_vk_texture_copy_from_image(t, dev.device, source, DW, DH)},
            {"recorded copy", ml_vk_texture_record_image_copy(t, dev.device, dev.queue, cb, source, DW, DH)},
            {"recorded buffer copy", ml_vk_texture_record_from_buffer(t, cb, buffer, 0)},
            {"export", ml_vk_texture_export_image(t, dev.device, draws.image.image, DW, DH, &fence)},
            {"sampler", ml_vk_texture_set_sampler(t, &sampler)},
            {"alpha one", ml_vk_texture_set_alpha_one(t)},
        };
        for (const auto &[what, result] : refused)
            EXPECT_EQ(result, -3) << what;
        EXPECT_EQ(ml_vk_texture_image_copy_valid(t, dev.device, dev.queue, source, DW, DH), 0);
        EXPECT_EQ(InjectedWait::calls, calls) << "a failed texture waits for nothing more";
        // The table still holds the injected function, but finish() calls vkWaitForFences itself
        // and expects a true success. Submitting also shows that the refused recordings left the
        // command buffer valid.
        draws.finish(draws.submit(dev.queue, cb));
        // Destruction with the wait still failing: the queue goes idle before anything is freed.
        ml_vk_texture_destroy(t);

        // A synchronous creation whose wait fails destroys its half-made texture.
        ml_vk_texture *u = (ml_vk_texture *)1;
        // A synchronous upload waits inside the creation, so here the failure reaches the caller
        // as the result of the creation and no texture is handed out.
        EXPECT_EQ(upload(DW, DH, words, &u), (int)answer);
        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(table->WaitForFences, &InjectedWait::wait);
        // Undone before the next round queues its upload, and before the fixture tears the device
        // down.
        table->WaitForFences = registered;
    }
}

// ---- Encoded uploads --------------------------------------------------------------------------------

// A one-level texture descriptor (the CPU road's comparison gives it its guest address).
nv2a_texture_desc encoded_desc(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch)
{
    // Mind the order: this function takes the format first, while the structure has the address,
    // width, height and pitch in front of it. Block formats are described with a pitch of 0 in
    // these tests.
    return nv2a_texture_desc{0, w, h, pitch, format, 0, 0, 1, 0, 0, 0};
}

// ---- Failing creations ------------------------------------------------------------------------------

// Each Vulkan call of a creating operation fails in turn (through the
// device's function table): the operation answers that call's result with
// *out null and destroys its half-made texture (the fixture fails on anything
// left at device destruction), whether the call made an object, mapped or
// flushed the staging memory, recorded, submitted or waited. The count of
// calls shows every one goes through the table.
TEST_F(VkTexture, EachFailingCallOfACreationIsAnsweredAndLeavesNothing)
{
    // Enough for the cube, 6 x 8 x 8 = 384 words. The flat cases read the first 64 of them.
    const std::vector<uint32_t> words = random_words(6 * 8 * 8, 31);
    const nv2a_texture_desc linear = encoded_desc(0x12, 8, 8, 32);
    vk_scratch_image lent = {};
    // Made once, before any call is set to fail, so its own calls aren't counted. The borrowed
    // views come and go while the image stays.
    ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, VK_IMAGE_USAGE_SAMPLED_BIT, &lent),
              VK_SUCCESS);
    VkSamplerCreateInfo sampler = {};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // The record's image, memory, pool, command buffer, fence, view and
    // sampler (8); the staging buffer, its memory, binding and mapping (4);
    // the flush (1); reset, fence reset and begin (3); end, submit and the
    // wait, at once or at destruction (3); the decoder (6).
    const struct {
        // The expected number of calls that can fail: 8 + 4 + 1 + 3 + 3 = 19 for an upload, and 6
        // more for the decoder make 25. Further levels or faces add none. When a creation gains or
        // loses a Vulkan call, its number here has to change with it.
        const char *what;
        int calls;
        std::function<int(ml_vk_texture **)> create;
    } cases[] = {
        {"upload", 19,
         [&](ml_vk_texture **out) { return upload(8, 8, words, out); }},
        {"queued upload with levels", 19,
         [&](ml_vk_texture **out) { return queued(8, 8, words, out, 4); }},
        {"cube", 19,
         [&](ml_vk_texture **out) {
             return ml_vk_texture_upload_cube(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8,
                                              words.data(), out);
         }},
        {"encoded upload", 25,
         [&](ml_vk_texture **out) {
             return ml_vk_texture_upload_encoded(dev.physical_device, dev.device, dev.queue, dev.queue_family,
                                                 VK_NULL_HANDLE, &linear, words.data(), 8 * 8 * 4, 1, 0, out);
         }},
        {"copy target", 8,
         [&](ml_vk_texture **out) {
             return ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8,
                                                     8, 1, out);
         }},
        {"borrowed view", 2,
         [&](ml_vk_texture **out) {
             return ml_vk_texture_borrow(dev.device, dev.queue, lent.image, 8, 8, 0, &sampler, out);
         }},
    };
    // The helper deals in untyped pointers, so both lambdas cast: one creates the object, the
    // other destroys it if a creation succeeds.
    for (const auto &c : cases) {
        const int calls = vk_fault_each_create(
            dev.device, c.what, [&](void **out) { return c.create((ml_vk_texture **)out); },
            [](void *t) { ml_vk_texture_destroy((ml_vk_texture *)t); });
        EXPECT_EQ(calls, c.calls) << c.what;
    }
    vk_scratch_image_free(&dev, &lent);
}

// Pure arithmetic on descriptors, with no device. A linear size leaves out the padding of the last
// row: 10 rows at pitch 512 need 9 x 512 + 400 = 5,008 bytes. Block sizes round both sides up to
// whole blocks: 5 x 9 is 2 x 3 blocks of 16 bytes. A refused descriptor has a size of 0, and the
// 32-bit variant also turns away the block formats.
TEST(VkTextureEncodedRules, AcceptanceSizesAndModeWords)
{
    struct Case {
        const char *what;
        nv2a_texture_desc d;
        int accepted, accepted32;
        uint64_t bytes;
    } cases[] = {
        {"linear 100x10 pitch 400", encoded_desc(0x12, 100, 10, 400), 1, 1, 4000},
        {"linear 100x10 pitch 398", encoded_desc(0x12, 100, 10, 398), 0, 0, 0},
        {"linear 100x10 pitch 396", encoded_desc(0x12, 100, 10, 396), 0, 0, 0},
        {"linear X8 pitch 512", encoded_desc(0x1E, 100, 10, 512), 1, 1, 9 * 512 + 400},
        {"linear 0x41 pitch 404", encoded_desc(0x41, 100, 10, 404), 1, 1, 9 * 404 + 400},
        {"swizzled 96x64", encoded_desc(0x06, 96, 64, 0), 0, 0, 0},
        {"swizzled 64x32", encoded_desc(0x06, 64, 32, 0), 1, 1, 64 * 32 * 4},
        {"swizzled 0x3C 8x2", encoded_desc(0x3C, 8, 2, 0), 1, 1, 64},
        {"DXT1 96x64", encoded_desc(0x0C, 96, 64, 0), 1, 0, 24 * 16 * 8},
        {"DXT1 6x6", encoded_desc(0x0C, 6, 6, 0), 1, 0, 32},
        {"DXT3 5x9", encoded_desc(0x0E, 5, 9, 0), 1, 0, 2 * 3 * 16},
        {"DXT5 6x6", encoded_desc(0x0F, 6, 6, 0), 1, 0, 64},
        {"R5G6B5 is not taken", encoded_desc(0x11, 16, 16, 32), 0, 0, 0},
        {"zero width", encoded_desc(0x0C, 0, 16, 0), 0, 0, 0},
        {"1,431,655,766 texels", encoded_desc(0x0C, 46341, 30906, 0), 0, 0, 0},
        {"1,431,655,765 texels", encoded_desc(0x0C, 5, 286331153, 0), 1, 0, 2 * 71582789ull * 8},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ml_vk_texture_can_decode(&c.d) != 0, c.accepted != 0) << c.what;
        EXPECT_EQ(ml_vk_texture_can_decode32(&c.d) != 0, c.accepted32 != 0) << c.what;
        EXPECT_EQ(ml_vk_texture_encoded_bytes(&c.d), c.bytes) << c.what;
    }
    // The same descriptor would be accepted without the cube flag, so the flag alone makes the
    // difference.
    nv2a_texture_desc cube = encoded_desc(0x0C, 16, 16, 0);
    cube.cube = 1;
    EXPECT_EQ(ml_vk_texture_can_decode(&cube), 0);
    EXPECT_EQ(ml_vk_texture_can_decode(nullptr), 0);
    EXPECT_EQ(ml_vk_texture_can_decode32(nullptr), 0);

    // A swizzled format has the mode of its linear twin with bit 0 added: 0x40 gives 0x08 and 0x3B
    // gives 0x09. For the three block formats the mode is the format shifted left by 8 bits.
    const uint32_t modes[][2] = {{0x0C, 0x0C00}, {0x0E, 0x0E00}, {0x0F, 0x0F00}, {0x06, 0x01}, {0x07, 0x03},
                                 {0x12, 0x00},   {0x1E, 0x02},   {0x3A, 0x05},   {0x3B, 0x09}, {0x3C, 0x0D},
                                 {0x3F, 0x04},   {0x40, 0x08},   {0x41, 0x0C}};
    for (const auto &m : modes)
        EXPECT_EQ(ml_vk_texture_decode_mode(m[0]), m[1]) << std::hex << m[0];
}

// Guest memory for the CPU road's decoder: the small guest world, whose RAM
// above its image is free.
class VkTextureEncoded : public VkTexture {
protected:
    // The guest address where cpu_road() puts its bytes. Each call overwrites the last, which does
    // no harm because the decoded result is returned by value.
    static const uint32_t ARENA = 0x00400000u;

    static void SetUpTestSuite() { ASSERT_EQ(1, guest_world_start()); }
    static void TearDownTestSuite() { guest_world_stop(); }

    // Mind the order of the last two: here queued comes before levels, while the library takes
    // levels first. The whole length of the vector is passed as the number of bytes available, so
    // it may be longer than the format needs.
    int encoded(const nv2a_texture_desc &d, const std::vector<uint8_t> &bytes, ml_vk_texture **out, int queued = 0,
                uint32_t levels = 1)
    {
        return ml_vk_texture_upload_encoded(dev.physical_device, dev.device, dev.queue, dev.queue_family,
                                            VK_NULL_HANDLE, &d, bytes.data(), bytes.size(), levels, queued, out);
    }
    // The CPU road's decode of the same bytes placed in guest memory.
    std::vector<uint8_t> cpu_road(nv2a_texture_desc d, const std::vector<uint8_t> &bytes)
    {
        // Copies without a bounds check, so the bytes must fit into the guest memory above ARENA.
        // The descriptor is a copy, and setting its address doesn't touch the caller's.
        memcpy(guest_world_host(ARENA), bytes.data(), bytes.size());
        d.texel_addr = ARENA;
        // The CPU road writes ARGB words without row padding, so the result has the layout of an
        // uploaded texture and goes through the same conversion.
        std::vector<uint32_t> argb((size_t)d.width * d.height);
        EXPECT_EQ(nv2a_backend_decode_texture(&d, argb.data()), 1) << std::hex << d.format;
        return rgba_of(argb);
    }
};

// Every format the encoded path takes decodes as the CPU road decodes the
// same guest bytes; the swizzled byte-order formats (which the CPU road does
// not read) equal their linear twins scattered in Morton order.
TEST_F(VkTextureEncoded, EncodedUploadsMatchTheCpuRoad)
{
    // The linear cases come with tight rows and with padded ones, such as 33 texels of 132 bytes
    // at a pitch of 160 or 512. The 6 x 6 block cases have sides that end inside a block.
    struct Case {
        uint32_t format, w, h, pitch;
    } cases[] = {
        {0x12, 100, 10, 400}, {0x12, 33, 7, 512}, {0x1E, 33, 7, 160}, {0x3F, 20, 6, 80}, {0x40, 20, 6, 96},
        {0x41, 20, 6, 80},    {0x06, 64, 32, 0},  {0x07, 16, 64, 0},  {0x06, 1, 1, 0},   {0x0C, 96, 64, 0},
        {0x0C, 6, 6, 0},      {0x0E, 20, 12, 0},  {0x0F, 6, 6, 0},    {0x0F, 64, 64, 0},
    };
    // Raised once per case, which gives each one its own bytes and also alternates the road: the
    // first case is queued, the second synchronous, and so on.
    uint32_t seed = 100;
    for (const Case &c : cases) {
        const nv2a_texture_desc d = encoded_desc(c.format, c.w, c.h, c.pitch);
        const uint64_t need = ml_vk_texture_encoded_bytes(&d);
        ASSERT_GT(need, 0u) << std::hex << c.format;
        std::vector<uint8_t> bytes(need), next(need);
        std::mt19937 rng(seed++);
        for (auto &b : bytes)
            b = (uint8_t)rng();
        for (auto &b : next)
            b = (uint8_t)rng();
        // The first upload takes this road and the encoded replacement below the other one, so
        // each case goes through both.
        const int queued = seed & 1;
        ml_vk_texture *t = nullptr;
        // The needed size is exact: one byte less is refused before a texture is made, and the
        // full length is accepted just after.
        std::vector<uint8_t> short_by_one(bytes.begin(), bytes.end() - 1);
        EXPECT_EQ(encoded(d, short_by_one, &t), -3) << std::hex << c.format;
        EXPECT_EQ(t, nullptr);
        ASSERT_EQ(encoded(d, bytes, &t, queued), 0) << std::hex << c.format;
        EXPECT_EQ(t->pending, (uint32_t)queued);
        EXPECT_EQ(level(t, 0), cpu_road(d, bytes)) << std::hex << c.format << " " << c.w << "x" << c.h;
        // The staging buffer holds the RGBA8 area and the encoded bytes behind it.
        EXPECT_GE(t->staging_size, t->byte_size + need);
        // The RGBA8 area comes first, so the encoded bytes begin at byte_size. They are still
        // intact after the decode and the read-back.
        EXPECT_EQ(memcmp((uint8_t *)t->staging_mapped + t->byte_size, bytes.data(), need), 0);
        EXPECT_NE(t->decoder, nullptr) << "decoded on the GPU";
        EXPECT_EQ(t->decode_recorded, 0u);
        EXPECT_EQ(t->decode_mode, ml_vk_texture_decode_mode(c.format));
        // The decoder counts rows in 32-bit words: a pitch of 512 bytes is 128. Formats described
        // with a pitch of 0 keep 0.
        EXPECT_EQ(t->decode_pitch, c.pitch / 4);
        ASSERT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &d, next.data(), next.size(), !queued), 0);
        EXPECT_EQ(level(t, 0), cpu_road(d, next)) << std::hex << c.format;
        // ARGB content afterwards keeps the larger staging buffer.
        const VkBuffer staging = t->staging_buffer;
        const std::vector<uint32_t> words = random_words((size_t)c.w * c.h, seed);
        ASSERT_EQ(ml_vk_texture_replace_argb(t, words.data(), words.size(), 0), 0);
        // The buffer is larger than plain ARGB content needs. It is kept and not made again, and
        // the same handle shows that.
        EXPECT_EQ(t->staging_buffer, staging);
        EXPECT_EQ(level(t, 0), rgba_of(words));
        ml_vk_texture_destroy(t);
    }

    // A longer pitch grows the staging buffer: the decoder goes with the old
    // buffer and a new one is made over the new buffer.
    {
        // Narrow needs 15 x 256 + 256 = 4,096 encoded bytes and wide 15 x 1,024 + 256 = 15,616.
        // With the 4,096 bytes of RGBA8 in front, the first staging buffer can't hold the second
        // upload.
        const nv2a_texture_desc narrow = encoded_desc(0x12, 64, 16, 256), wide = encoded_desc(0x12, 64, 16, 1024);
        std::vector<uint8_t> bytes(ml_vk_texture_encoded_bytes(&wide));
        std::mt19937 rng(5);
        for (auto &b : bytes)
            b = (uint8_t)rng();
        ml_vk_texture *t = nullptr;
        // Passes more bytes than the narrow layout uses, which is allowed. Being synchronous, it
        // leaves the old staging buffer idle by the time that buffer is replaced.
        ASSERT_EQ(encoded(narrow, bytes, &t), 0);
        const VkBuffer first = t->staging_buffer;
        ASSERT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &wide, bytes.data(), bytes.size(), 1), 0);
        EXPECT_NE(t->staging_buffer, first);
        EXPECT_NE(t->decoder, nullptr);
        EXPECT_EQ(level(t, 0), cpu_road(wide, bytes));
        ml_vk_texture_destroy(t);
    }

    // 0x3A-0x3C against 0x3F-0x41 with the texels scattered in Morton order.
    const uint32_t w = 32, h = 8;
    uint32_t mx, my;
    // The two masks share out the 8 bits of a texel index below 256: five for x and three for y,
    // since the texture is 32 x 8.
    nv2a_swizzle_masks(w, h, &mx, &my);
    std::vector<uint8_t> linear(w * h * 4), swizzled(w * h * 4);
    std::mt19937 rng(77);
    for (auto &b : linear)
        b = (uint8_t)rng();
    // Spreads the bits of x and y over their masks and joins them into the texel's swizzled index.
    // The masks don't overlap, so every linear texel lands in a place of its own and the swizzled
    // vector is filled completely.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            memcpy(&swizzled[(bit_deposit(x, mx) | bit_deposit(y, my)) * 4], &linear[(y * w + x) * 4], 4);
    // The swizzled result is compared with its linear twin, and the twin with the CPU road.
    // Together that ties the swizzled formats to the CPU road, which can't read them itself.
    for (auto [sw, lin] : {std::pair{0x3Au, 0x3Fu}, {0x3Bu, 0x40u}, {0x3Cu, 0x41u}}) {
        ml_vk_texture *a = nullptr, *b = nullptr;
        ASSERT_EQ(encoded(encoded_desc(sw, w, h, 0), swizzled, &a), 0);
        ASSERT_EQ(encoded(encoded_desc(lin, w, h, w * 4), linear, &b, 1), 0);
        EXPECT_EQ(level(a, 0), level(b, 0)) << std::hex << sw;
        EXPECT_EQ(level(b, 0), cpu_road(encoded_desc(lin, w, h, w * 4), linear)) << std::hex << lin;
        ml_vk_texture_destroy(a);
        ml_vk_texture_destroy(b);
    }
}

// Single texels with known answers: the four byte orders, the forced alpha,
// both colour modes of an 8-byte block, and two blocks in a row of a texture
// six texels wide.
TEST_F(VkTextureEncoded, KnownTexelsDecodeToKnownBytes)
{
    // Stored with the low byte first, so for A8R8G8B8 blue is 0x11, green 0x22, red 0x33 and alpha
    // 0x44. Four different bytes make each reordering in the table visible.
    const std::vector<uint8_t> word = {0x11, 0x22, 0x33, 0x44}; // the guest word 0x44332211
    struct Case {
        uint32_t format;
        std::vector<uint8_t> rgba;
    } cases[] = {
        {0x12, {0x33, 0x22, 0x11, 0x44}}, // A8R8G8B8 as it is
        {0x3F, {0x11, 0x22, 0x33, 0x44}}, // bytes 0 and 2 exchanged
        {0x40, {0x22, 0x33, 0x44, 0x11}}, // all four reversed
        {0x41, {0x44, 0x33, 0x22, 0x11}}, // rotated right by 8 bits
        {0x1E, {0x33, 0x22, 0x11, 0xFF}}, // alpha forced
        {0x07, {0x33, 0x22, 0x11, 0xFF}}, // swizzled, alpha forced
        {0x3B, {0x22, 0x33, 0x44, 0x11}}, // swizzled, all four reversed
    };
    for (const Case &c : cases) {
        ml_vk_texture *t = nullptr;
        // A pitch of 4 is one full row of a single texel for the linear formats. The swizzled ones
        // get it too and accept it.
        ASSERT_EQ(encoded(encoded_desc(c.format, 1, 1, 4), word, &t), 0) << std::hex << c.format;
        EXPECT_EQ(level(t, 0), c.rgba) << std::hex << c.format;
        ml_vk_texture_destroy(t);
    }
    // An 8-byte block with every selector 3: c0 (blue) <= c1 (red) gives
    // transparent black; c0 (red) > c1 (blue) gives (c0 + 2 x c1) / 3, opaque.
    const std::vector<uint8_t> three = {0x1F, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};
    // The endpoints are 16-bit words with the low byte first: 00 F8 is 0xF800, pure red, and 1F 00
    // is 0x001F, pure blue. Swapping them changes which is greater, and that comparison selects
    // the block's mode.
    const std::vector<uint8_t> four = {0x00, 0xF8, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const nv2a_texture_desc block = encoded_desc(0x0C, 4, 4, 0);
    ml_vk_texture *t = nullptr;
    ASSERT_EQ(encoded(block, three, &t), 0);
    // Sixteen texels of four zero bytes: alpha must be zero along with the colours, so treating
    // the block as opaque would fail here.
    EXPECT_EQ(level(t, 0), std::vector<uint8_t>(64, 0));
    ASSERT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &block, four.data(), four.size(), 0), 0);
    const std::vector<uint8_t> got = level(t, 0);
    // All selectors are equal, so every texel has the same answer: red 255 / 3 = 85, green 0, blue
    // 510 / 3 = 170, and full alpha.
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4 * i, got.begin() + 4 * i + 4),
                  std::vector<uint8_t>({255 / 3, 0, 2 * 255 / 3, 255}))
            << "texel " << i;
    ml_vk_texture_destroy(t);
    // Six texels wide: two blocks per row, red then blue (selector 0 everywhere).
    const std::vector<uint8_t> two = {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0, 0x1F, 0x00, 0x1F, 0x00, 0, 0, 0, 0};
    // Six texels round up to two blocks, 16 bytes. The last two columns of the second block lie
    // outside the texture and must not spill into the next row.
    ASSERT_EQ(encoded(encoded_desc(0x0C, 6, 4, 0), two, &t), 0);
    const std::vector<uint8_t> row = level(t, 0);
    // Looks at the first row only: texels 0 to 3 come from the first block, 4 and 5 from the
    // second.
    for (uint32_t x = 0; x < 6; x++)
        EXPECT_EQ(std::vector<uint8_t>(row.begin() + 4 * x, row.begin() + 4 * x + 4),
                  x < 4 ? std::vector<uint8_t>({255, 0, 0, 255}) : std::vector<uint8_t>({0, 0, 255, 255}))
            << "texel " << x;
    ml_vk_texture_destroy(t);
}

// What the encoded path refuses: descriptors it does not take (-8), block
// formats in the 32-bit variants (-8), a size or layer count that differs from
// the texture's (-3), and a decode larger than the device's storage-buffer
// range (-8). Levels are made from the decoded level 0.
TEST_F(VkTextureEncoded, EncodedUploadsRefuseWhatTheyCannotTake)
{
    // 16,384 bytes, exactly what 64 x 64 texels of 32 bits need and more than the block format
    // uses, so the refusals of those descriptors can't be put down to missing data.
    std::vector<uint8_t> bytes(64 * 64 * 4, 0x5A);
    ml_vk_texture *t = (ml_vk_texture *)1;
    // The vector is also smaller than 96 x 64 x 4 bytes, yet the answer is -8 and not -3: the
    // descriptor is judged before the length.
    EXPECT_EQ(encoded(encoded_desc(0x06, 96, 64, 0), bytes, &t), -8) << "swizzled, not a power of two";
    EXPECT_EQ(t, nullptr);
    const nv2a_texture_desc dxt = encoded_desc(0x0C, 64, 64, 0);
    EXPECT_EQ(ml_vk_texture_upload_encoded32(dev.physical_device, dev.device, dev.queue, dev.queue_family,
                                             VK_NULL_HANDLE, &dxt, bytes.data(), bytes.size(), 1, 0, &t),
              -8);
    EXPECT_EQ(t, nullptr);
    const nv2a_texture_desc argb = encoded_desc(0x12, 64, 64, 256);
    // Seven levels are the full chain of 64 x 64, so the decoded level 0 has to be filtered down
    // to one texel.
    ASSERT_EQ(ml_vk_texture_upload_encoded32(dev.physical_device, dev.device, dev.queue, dev.queue_family,
                                             VK_NULL_HANDLE, &argb, bytes.data(), bytes.size(), 7, 0, &t),
              0);
    EXPECT_EQ(ml_vk_texture_levels(t), 7u);
    // All bytes of the source are 0x5A, and averaging equal values changes nothing, so the
    // expected last level is known without computing a filter.
    EXPECT_EQ(level(t, 6), std::vector<uint8_t>({0x5A, 0x5A, 0x5A, 0x5A}));
    // The same texture, descriptor and bytes go to both variants: the 32-bit one turns the block
    // format away and the general one takes it. A texture's content may therefore change its
    // encoded format as long as the size stays.
    EXPECT_EQ(ml_vk_texture_replace_encoded32(t, VK_NULL_HANDLE, &dxt, bytes.data(), bytes.size(), 0), -8);
    EXPECT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &dxt, bytes.data(), bytes.size(), 0), 0);
    // Half the width at the same pitch needs 63 x 256 + 128 = 16,256 bytes, which the vector has,
    // so only the different width can be the reason for the refusal.
    const nv2a_texture_desc other = encoded_desc(0x12, 32, 64, 256);
    EXPECT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &other, bytes.data(), bytes.size(), 0), -3);
    EXPECT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, &argb, nullptr, bytes.size(), 0), -3);
    EXPECT_EQ(ml_vk_texture_replace_encoded(t, VK_NULL_HANDLE, nullptr, bytes.data(), bytes.size(), 0), -3);
    ml_vk_texture_destroy(t);

    // A queue whose family runs no compute work cannot decode.
    ml_vk_texture *plain = nullptr;
    ASSERT_EQ(encoded(argb, bytes, &plain), 0);
    // The flag is cleared by hand to act as a queue family without compute, since the same texture
    // has just been decoded on this device.
    plain->compute = 0;
    EXPECT_EQ(ml_vk_texture_replace_encoded(plain, VK_NULL_HANDLE, &argb, bytes.data(), bytes.size(), 0), -8);
    ml_vk_texture_destroy(plain);

    ml_vk_texture *cube = nullptr;
    ASSERT_EQ(queued(16, 16, random_words(16 * 16 * 6, 3), &cube, 1, 1), 0);
    const nv2a_texture_desc face = encoded_desc(0x12, 16, 16, 64);
    // The descriptor has the size of one face, so the refusal is due to the texture having six
    // layers.
    EXPECT_EQ(ml_vk_texture_replace_encoded(cube, VK_NULL_HANDLE, &face, bytes.data(), bytes.size(), 0), -3);
    ml_vk_texture_destroy(cube);

    // A linear texture whose pitch makes the staging total pass the device's
    // storage-buffer range: declined before any byte is read.
    const uint64_t range = dev.properties.limits.maxStorageBufferRange;
    const uint32_t side = 256;
    // Divides what the range leaves after the RGBA8 area among the 255 full rows; adding 64
    // outweighs both roundings down and the mask keeps the pitch a multiple of 4. With a range of
    // 134,217,728: 133,955,584 / 255 = 525,316, plus 64 is 525,380, and the total of 134,235,068
    // bytes passes the range.
    const uint64_t pitch = ((range - (uint64_t)side * side * 4) / (side - 1) + 64) & ~3ull;
    ASSERT_LT(pitch, 1ull << 32);
    const nv2a_texture_desc wide = encoded_desc(0x12, side, side, (uint32_t)pitch);
    ASSERT_GT((uint64_t)side * side * 4 + ml_vk_texture_encoded_bytes(&wide), range);
    ml_vk_texture *big = nullptr;
    // A copy target starts without a staging buffer, so the check after the refusal can tell
    // whether one was made.
    ASSERT_EQ(ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, side, side,
                                               1, &big),
              0);
    // The length claimed is what the layout needs, far beyond the 16,384 bytes that the vector
    // holds. Moving the range check behind the copy would make this call read past the end.
    EXPECT_EQ(ml_vk_texture_replace_encoded(big, VK_NULL_HANDLE, &wide, bytes.data(),
                                            ml_vk_texture_encoded_bytes(&wide), 0),
              -8);
    // The refusal comes before any memory is taken for the transfer.
    EXPECT_EQ(big->staging_buffer, VK_NULL_HANDLE);
    EXPECT_EQ(big->storage_range_limit, (uint32_t)range);
    ml_vk_texture_destroy(big);
}

// ---- Export -----------------------------------------------------------------------------------------


// Two devices of one instance that share memory through opaque file
// descriptors, under the validation layer with synchronization validation;
// every message is kept and fails the test.
struct SharingPair {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkDevice device[2] = {};
    VkQueue queue[2] = {};
    // Guards the messages, as the validation layer may call back from whichever thread makes a
    // Vulkan call.
    std::mutex lock;
    std::vector<std::string> messages;

    static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT *data, void *user)
    {
        // The messenger keeps the address of this object, so the pair must stay where it is from
        // create() until destroy() is done.
        SharingPair *p = (SharingPair *)user;
        std::lock_guard<std::mutex> hold(p->lock);
        p->messages.push_back(data && data->pMessage ? data->pMessage : "(no text)");
        // False lets the Vulkan call that raised the message carry on. The message is judged at
        // the end of the test and not here.
        return VK_FALSE;
    }

    // False when the driver offers no opaque file descriptors.
    bool create()
    {
        // Version 1.1 makes the external-memory structures and the extended format query part of
        // the core, so of that group only the descriptor extension has to be enabled on the
        // devices.
        VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "texture export", 1, nullptr, 0,
                                 VK_API_VERSION_1_1};
        VkDebugUtilsMessengerCreateInfoEXT mi = {};
        mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = on_message;
        mi.pUserData = this;
        const VkValidationFeatureEnableEXT sync = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
        // The messenger's description is chained in here as well, because a messenger object can't
        // report on the creation or destruction of its own instance.
        VkValidationFeaturesEXT features = {VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT, &mi, 1, &sync, 0, nullptr};
        const char *layer = "VK_LAYER_KHRONOS_validation", *ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkInstanceCreateInfo ii = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, &features, 0, &app, 1, &layer, 1, &ext};
        EXPECT_EQ(vkCreateInstance(&ii, nullptr, &instance), VK_SUCCESS);
        if (!instance)
            return false;
        auto create_messenger =
            (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT");
        EXPECT_EQ(create_messenger(instance, &mi, nullptr, &messenger), VK_SUCCESS);
        // Room for one handle, so the first physical device is taken. Both logical devices are
        // made on it, as an opaque descriptor can only be imported by the same driver and physical
        // device.
        uint32_t count = 1;
        vkEnumeratePhysicalDevices(instance, &count, &physical);
        EXPECT_EQ(count, 1u);
        uint32_t n = 0;
        // Asked twice: first for the number of extensions, then for the list itself.
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> exts(n);
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, exts.data());
        bool fd = false;
        for (const auto &e : exts)
            fd |= strcmp(e.extensionName, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME) == 0;
        if (!fd)
            return false;
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family, 1, &priority};
        const char *dev_ext = VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME;
        VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &qi, 0, nullptr, 1, &dev_ext,
                                 nullptr};
        // Two separate logical devices, whose handles mean nothing to each other. Memory passes
        // between them through the exported descriptor alone.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(vkCreateDevice(physical, &di, nullptr, &device[i]), VK_SUCCESS);
            vkGetDeviceQueue(device[i], family, 0, &queue[i]);
        }
        return true;
    }

    void destroy()
    {
        // The devices go first and the messenger after them, so a complaint about objects left on
        // a device is still recorded. The instance has to go last.
        for (VkDevice d : device)
            if (d)
                vkDestroyDevice(d, nullptr);
        if (messenger) {
            auto destroy_messenger =
                (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT");
            destroy_messenger(instance, messenger, nullptr);
        }
        if (instance)
            vkDestroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
    }

    // An RGBA8 image in memory shared through an opaque descriptor: exported
    // (fd < 0) or imported from fd, with the exporter's allocation size and type.
    VkResult shared_image(int which, uint32_t w, uint32_t h, int fd, VkDeviceSize *size, uint32_t *type, VkImage *image,
                          VkDeviceMemory *memory)
    {
        // The image has to be declared as living in external memory when it is created, on the
        // exporting and on the importing side alike. The usage must be the same on both, too.
        VkExternalMemoryImageCreateInfo external = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr,
                                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
        VkImageCreateInfo info = ml_vk_image_2d(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        info.pNext = &external;
        VkResult r = vkCreateImage(device[which], &info, nullptr, image);
        if (r != VK_SUCCESS)
            return r;
        // Dedicated when the driver asks for it.
        VkPhysicalDeviceExternalImageFormatInfo ext_info = {
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO, nullptr,
            VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
        // Repeats the format, type, tiling and usage of the image, because the driver's answer is
        // valid for just that combination.
        VkPhysicalDeviceImageFormatInfo2 query = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, &ext_info,
                                                  info.format, info.imageType, info.tiling, info.usage, 0};
        VkExternalImageFormatProperties ext_props = {VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES, nullptr, {}};
        VkImageFormatProperties2 props = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, &ext_props, {}};
        r = vkGetPhysicalDeviceImageFormatProperties2(physical, &query, &props);
        if (r != VK_SUCCESS)
            return r;
        const bool dedicated =
            ext_props.externalMemoryProperties.externalMemoryFeatures & VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT;
        // Ties the allocation to this one image. It is chained to the export or import structure
        // only when the driver reports that such memory must be dedicated, and left out otherwise.
        VkMemoryDedicatedAllocateInfo ded = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, *image,
                                             VK_NULL_HANDLE};
        VkExportMemoryAllocateInfo exp = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, dedicated ? &ded : nullptr,
                                          VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
        // A successful import hands the descriptor over to Vulkan, so the caller must not close it
        // afterwards. It is released along with the memory.
        VkImportMemoryFdInfoKHR imp = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, dedicated ? &ded : nullptr,
                                       VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, fd};
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device[which], *image, &req);
        // The exporter writes the size and type, and the importer has to use the same two values,
        // so the export must be called first and its results passed on unchanged. The flags of 0
        // put no further condition on the memory type.
        if (fd < 0) {
            *size = req.size;
            *type = (uint32_t)ml_vk_memory_type(physical, req.memoryTypeBits, 0);
        }
        // One allocation structure serves both directions. The chain decides whether new memory is
        // made exportable or existing memory is imported.
        VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, fd < 0 ? (const void *)&exp : &imp,
                                      *size, *type};
        r = vkAllocateMemory(device[which], &alloc, nullptr, memory);
        return r == VK_SUCCESS ? vkBindImageMemory(device[which], *image, *memory, 0) : r;
    }
};

// Level 0 copied into an image of exported memory shows the same pixels on a
// second device that imports the memory; the descriptor goes back with the
// memory, so the process holds as many open descriptors as before.
TEST_F(VkTexture, ExportedImageShowsTheSamePixelsOnAnotherDevice)
{
    // Counted before the instance exists, so that descriptors opened by the drivers and devices
    // are part of what must be gone at the end.
    const int descriptors = proc_open_descriptors();
    SharingPair pair;
    ASSERT_TRUE(pair.create()) << "lavapipe offers opaque file descriptors";
    const uint32_t w = 24, h = 10;
    const std::vector<uint32_t> words = random_words(w * h, 11);
    ml_vk_texture *t = nullptr;
    // Made on the pair's first device and not on the fixture's, since the memory that will be
    // shared belongs to the pair.
    ASSERT_EQ(ml_vk_texture_upload(pair.physical, pair.device[0], pair.queue[0], pair.family, w, h, words.data(), &t), 0);

    VkDeviceSize size = 0;
    uint32_t type = 0;
    VkImage exported = VK_NULL_HANDLE, imported = VK_NULL_HANDLE;
    VkDeviceMemory exported_memory = VK_NULL_HANDLE, imported_memory = VK_NULL_HANDLE;
    // The -1 asks for the exporting side, which also fills in the size and type for the import
    // further down.
    ASSERT_EQ(pair.shared_image(0, w, h, -1, &size, &type, &exported, &exported_memory), VK_SUCCESS);

    // Refused: its own image, another size, another device.
    VkFence fence = VK_NULL_HANDLE;
    EXPECT_EQ(ml_vk_texture_export_image(t, pair.device[0], t->image, w, h, &fence), -3);
    EXPECT_EQ(ml_vk_texture_export_image(t, pair.device[0], exported, w, h + 1, &fence), -3);
    EXPECT_EQ(ml_vk_texture_export_image(t, pair.device[1], exported, w, h, &fence), -3);
    EXPECT_EQ(ml_vk_texture_export_image(t, pair.device[0], VK_NULL_HANDLE, w, h, &fence), -3);
    // After four refusals the caller's fence is still null, so a refused export can't be mistaken
    // for one that was submitted.
    EXPECT_EQ(fence, VK_NULL_HANDLE);
    ASSERT_EQ(ml_vk_texture_export_image(t, pair.device[0], exported, w, h, &fence), 0);
    // The fence handed out is the texture's own and not a new one. The caller may wait for it but
    // must not destroy it.
    EXPECT_EQ(fence, t->fence);
    std::vector<uint8_t> own(w * h * 4);
    // This read comes before the second device looks at the shared memory. Nothing else in the
    // test waits between the export and that look, so it mustn't be moved further down.
    ASSERT_EQ(ml_vk_texture_read_rgba(t, own.data(), own.size()), 0) << "the texture is sampleable again";
    EXPECT_EQ(own, rgba_of(words));

    // An extension function that the loader doesn't export, so it is looked up for the device that
    // owns the memory.
    auto get_fd = (PFN_vkGetMemoryFdKHR)vkGetDeviceProcAddr(pair.device[0], "vkGetMemoryFdKHR");
    ASSERT_NE(get_fd, nullptr);
    VkMemoryGetFdInfoKHR gi = {VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, exported_memory,
                               VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    int fd = -1;
    // Opens a new descriptor that belongs to the test until the import below succeeds and takes it
    // over.
    ASSERT_EQ(get_fd(pair.device[0], &gi, &fd), VK_SUCCESS);
    ASSERT_GE(fd, 0);
    EXPECT_GT(proc_open_descriptors(), descriptors) << "the shared memory is counted while it lives";
    // Uses the sides, size and type of the export. If one of them differed, the import would be
    // invalid or the two devices would see the memory laid out differently.
    ASSERT_EQ(pair.shared_image(1, w, h, fd, &size, &type, &imported, &imported_memory), VK_SUCCESS);

    // The second device reads its image into a host buffer.
    ml_vk_device second = {};
    // A small stand-alone record, enough for the scratch helpers to work on the second device. It
    // borrows the handles, and the pair still owns and destroys them.
    second.physical_device = pair.physical;
    second.device = pair.device[1];
    second.queue = pair.queue[1];
    second.queue_family = pair.family;
    vk_scratch_buffer buffer;
    ASSERT_EQ(vk_scratch_buffer_make(&second, w * h * 4, &buffer), VK_SUCCESS);
    // Wraps the imported image for the helpers without owning it: the memory member is null, and
    // image and memory are released by hand below.
    const vk_scratch_image image = {imported, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, w, h};
    ASSERT_EQ(vk_scratch_run(&second,
                             [&](VkCommandBuffer cb) {
                                 // This device's first use of the image: from the undefined layout.
                                 vk_scratch_image_barrier(cb, &image, VK_IMAGE_ASPECT_COLOR_BIT,
                                                          VK_IMAGE_LAYOUT_UNDEFINED,
                                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                          VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                                                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
                                 vk_scratch_copy(cb, &buffer, 0, &image, VK_IMAGE_ASPECT_COLOR_BIT, false);
                                 vk_scratch_host_read_barrier(cb, &buffer);
                             }),
              VK_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)buffer.words, (uint8_t *)buffer.words + w * h * 4), rgba_of(words));
    vk_scratch_buffer_free(&second, &buffer);
    // Image and memory are released on the device that made them, the image first. Both devices
    // must be empty before the pair is destroyed, or the validation layer reports what was left.
    vkDestroyImage(pair.device[1], imported, nullptr);
    vkFreeMemory(pair.device[1], imported_memory, nullptr);
    vkDestroyImage(pair.device[0], exported, nullptr);
    vkFreeMemory(pair.device[0], exported_memory, nullptr);
    ml_vk_texture_destroy(t);
    pair.destroy();
    // Read after destroy(), so messages raised while devices and instance went away count too. The
    // vector belongs to the pair and is still valid here.
    for (const std::string &m : pair.messages)
        ADD_FAILURE() << "validation: " << m;
    EXPECT_EQ(proc_open_descriptors(), descriptors);
}

} // namespace
