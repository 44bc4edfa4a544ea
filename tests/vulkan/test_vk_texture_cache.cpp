// The texture cache on lavapipe under validation and synchronization
// validation, over the guest address space of a small guest world, with the
// write watch over its contiguous views as the runtime makes it (its fault
// entry first in the fault chain) and the CPU road's decoder as the oracle of
// texel content: the guest span table, lookups that hit without comparing
// while the watch is quiet, a real guest write that refills the texture in
// place, eviction at tight budgets and capacities, the per-frame trim,
// snapshots of a render target by generation with orphans freed at their last
// release, textures outside the guest window, and GPU decodes the device's
// limits cannot take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_texture.h"
#include "platform/plat_fault.h"
#include "support/guest_world.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "support/watch_world.h"
#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture.h"
#include "vulkan/vk_texture_cache.h"

namespace {

// Four GiB, one past the highest 32-bit guest address, so a texture's start is always inside this
// window and just its end can leave it. The constant is 64-bit because 2^32 does not fit in a
// uint32_t.
constexpr uint64_t GUEST_WINDOW = 1ull << 32;

// A linear A8R8G8B8 texture (0x12) of w x h at the address, rows `pitch` apart.
nv2a_texture_desc linear_desc(uint32_t address, uint32_t w, uint32_t h, uint32_t pitch)
{
    // Zeroed first, so fields that a test leaves alone are equal between descriptors. resident()
    // compares whole descriptors with memcmp, and a stray value in one field would make the same
    // texture look like another key.
    nv2a_texture_desc d = {};
    d.texel_addr = address;
    d.width = w;
    d.height = h;
    d.pitch = pitch;
    d.format = 0x12;
    d.wrap_u = d.wrap_v = 3;
    d.levels = 1;
    d.filter = 1u << 24 | 1u << 16; // nearest both ways
    return d;
}

// Starts from the linear descriptor at 0x1000 and replaces what differs. That address is a
// placeholder: the span table does no more than arithmetic on it, while tests that decode texels
// set texel_addr to memory they have filled.
nv2a_texture_desc shaped(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0, uint32_t cube = 0,
                         uint32_t levels = 1, uint32_t palette = 0)
{
    nv2a_texture_desc d = linear_desc(0x1000, w, h, pitch);
    d.format = format;
    d.cube = cube;
    d.levels = levels;
    d.palette_addr = palette;
    return d;
}

// Returns a copy of the counters as they stand now. The copy does not follow later lookups, so a
// test must call this again after each step it wants to measure.
ml_vk_texture_cache_counters counters(const ml_vk_texture_cache *c)
{
    ml_vk_texture_cache_counters s;
    ml_vk_texture_cache_stats(c, &s);
    return s;
}

// Ends a lease through its own callback and clears it, so a second call with the same lease stops
// at the assertion and does not release twice. A failed ASSERT leaves this helper alone, and the
// calling test runs on.
void give_back(ml_vk_texture_lease &lease)
{
    ASSERT_NE(lease.release, nullptr);
    lease.release(lease.user, lease.texture);
    lease = {};
}

// Snapshots made by the test's own target operations: a texture of the
// target's size in one colour per snapshot or refresh.
int g_snapshot_calls, g_refresh_calls;
// An ARGB word, alpha in the top byte. Tests change it between two requests to tell a refreshed
// snapshot from a stale one: 0xFF405060 must read back with 0x40 as its first byte and 0xFF as its
// fourth.
uint32_t g_snapshot_color = 0xFF102030u;

// Builds a new texture on the target's own device and queue, sized by the target. The call count
// lets a test tell a newly made snapshot from one that was served again or refreshed.
int test_snapshot(ml_vk_target *target, uint32_t levels, ml_vk_texture **out)
{
    g_snapshot_calls++;
    uint32_t w, h;
    ml_vk_target_size(target, &w, &h);
    std::vector<uint32_t> argb((size_t)w * h, g_snapshot_color);
    return ml_vk_texture_upload_mips(ml_vk_target_physical(target), ml_vk_target_device(target),
                                     ml_vk_target_queue(target), ml_vk_target_family(target), w, h, argb.data(),
                                     levels, out);
}

// Overwrites the existing texture, taking the size from the texture and ignoring the target. The
// pointer stays the same, which is how a test sees that a refresh happened in place.
int test_refresh(ml_vk_target *, ml_vk_texture *texture)
{
    g_refresh_calls++;
    std::vector<uint32_t> argb((size_t)texture->width * texture->height, g_snapshot_color);
    return ml_vk_texture_replace_argb(texture, argb.data(), argb.size(), 0);
}

// Tests fill guest memory through host(), look textures up through use() or resolve(), and compare
// what the cache uploaded with the CPU decoder. A test opens its own cache, and one that wants a
// watch must call make_watch() before open(), because config() copies the watch pointer as it is
// at that moment.
class VkTextureCache : public VkWatchWorldTest {
protected:
    void SetUp() override
    {
        VkWatchWorldTest::SetUp();
        nv2a_texture_reset();
    }
    void TearDown() override
    {
        // The cache goes before the watch because its configuration holds the watch pointer. Both
        // pointers may be null here, since many tests destroy their own cache or run without a
        // watch, and both are nulled so that a test can run TearDown and SetUp by hand between its
        // rows.
        ml_vk_texture_cache_destroy(cache);
        cache = nullptr;
        EXPECT_EQ(watch_world_unwatch(watch), 1);
        watch = nullptr;
        VkTest::TearDown();
    }

    // A watch over the contiguous views, as the runtime makes it.
    void make_watch()
    {
        watch = watch_world_watch();
        ASSERT_NE(watch, nullptr);
    }

    // A budget or capacity of 0 asks for the cache's defaults, which the creation test pins at 64
    // MiB and 2,048 entries. The parameter `gpu` is a request: formats and sizes the GPU decoder
    // cannot take still go to the CPU.
    ml_vk_texture_cache_config config(bool gpu, uint64_t budget = 0, uint32_t capacity = 0)
    {
        ml_vk_texture_cache_config c =
            vk_test_cache_config(dev, g_xbox_mem_offset, GUEST_WINDOW, nv2a_backend_decode_texture);
        c.watch = watch;
        c.gpu_decode = gpu;
        c.reuse = 1;
        c.size_aware = 1;
        c.queued = 1;
        c.budget = budget;
        c.capacity = capacity;
        return c;
    }
    // Overwrites the cache pointer without looking at the old one, so a test that opens several
    // caches must destroy the previous one first.
    void open(bool gpu, uint64_t budget = 0, uint32_t capacity = 0)
    {
        const ml_vk_texture_cache_config c = config(gpu, budget, capacity);
        ASSERT_EQ(ml_vk_texture_cache_create(&c, &cache), 0);
    }

    uint8_t *host(uint32_t va) { return g_xbox_mem_offset + va; }

    // Guest texels of a linear A8R8G8B8 texture, a pattern from the seed.
    void fill(const nv2a_texture_desc &d, uint32_t seed)
    {
        for (uint32_t y = 0; y < d.height; y++)
            for (uint32_t x = 0; x < d.width; x++) {
                // Multiplying by an odd constant is one to one modulo 2^32, so two texels are
                // equal only if x * 7 + y * 131 is. That first happens 131 columns apart, so a
                // texture up to 131 texels wide has no repeated texel, and a swapped row or column
                // shows up in the comparison.
                const uint32_t v = (x * 7 + y * 131 + seed * 0x9E3779B1u) * 2654435761u;
                memcpy(host(d.texel_addr + y * d.pitch + x * 4), &v, 4);
            }
    }

    // The texture's level 0 against the CPU road's decode of the guest bytes.
    void expect_content(ml_vk_texture *t, const nv2a_texture_desc &d)
    {
        // The CPU decoder is asked for one plain 2D image at a time, so a cube is checked as six
        // images laid one after another in the buffer. Lower mip levels are not compared.
        const uint32_t layers = d.cube ? 6 : 1;
        const size_t texels = (size_t)d.width * d.height;
        std::vector<uint32_t> want(texels * layers);
        for (uint32_t f = 0; f < layers; f++) {
            nv2a_texture_desc one = d;
            one.cube = 0;
            one.levels = 1;
            uint64_t face = 0;
            if (d.cube) {
                uint64_t texel_bytes, palette_bytes;
                ASSERT_EQ(ml_vk_texture_storage_span(&d, &texel_bytes, &palette_bytes), 0);
                // The distance between faces is a sixth of the whole span, so it includes each
                // face's mip levels and padding. An 8 x 8 A8R8G8B8 cube with 2 levels has 256 + 64
                // = 320 bytes a face, rounded up to 384; stepping by 256 or 320 would read the
                // wrong texels from the second face on.
                face = texel_bytes / 6;
            }
            one.texel_addr = (uint32_t)(d.texel_addr + face * f);
            ASSERT_EQ(nv2a_backend_decode_texture(&one, want.data() + texels * f), 1);
        }
        std::vector<uint8_t> got(texels * layers * 4);
        ASSERT_EQ(ml_vk_texture_read_rgba(t, got.data(), got.size()), 0);
        size_t differ = 0;
        for (size_t i = 0; i < want.size(); i++) {
            const uint32_t w = want[i];
            // The readback is bytes in the order R, G, B, A and the decoder gives ARGB words, so
            // 0xFF102030 must read back as 10 20 30 FF. Differences are summed, which yields one
            // failure with a count in place of one message per texel.
            differ += got[4 * i] != (uint8_t)(w >> 16) || got[4 * i + 1] != (uint8_t)(w >> 8) ||
                      got[4 * i + 2] != (uint8_t)w || got[4 * i + 3] != (uint8_t)(w >> 24);
        }
        EXPECT_EQ(differ, 0u) << "texels that differ from the CPU decode";
    }

    // Returns 0 with a lease the caller must give back, or 1 when the cache does not handle the
    // texture and the caller has to find another road.
    int resolve(const nv2a_texture_desc &d, ml_vk_texture_lease *lease)
    {
        return ml_vk_texture_cache_resolve(cache, &d, lease);
    }
    // One lookup whose lease is given back at once (the batch retired).
    int use(const nv2a_texture_desc &d, ml_vk_texture **texture = nullptr)
    {
        // The texture pointer handed out here outlives its lease. It is good for as long as the
        // entry stays resident, so callers read it back before anything that could evict the entry
        // or destroy the cache.
        ml_vk_texture_lease lease = {};
        const int r = resolve(d, &lease);
        if (r == 0) {
            if (texture)
                *texture = lease.texture;
            give_back(lease);
        }
        return r;
    }
    // Looks through the slots up to the high-water mark without doing a lookup. Asking the cache
    // itself would count as a use and change the eviction order that the test is about to check.
    bool resident(const nv2a_texture_desc &d)
    {
        for (uint32_t i = 0; i < cache->high; i++)
            if (cache->entries[i].texture && !memcmp(&cache->entries[i].key, &d, sizeof d))
                return true;
        return false;
    }

    ml_vk_texture_cache *cache = nullptr;
    ml_guest_write_watch *watch = nullptr;
};

// ---- The guest span -------------------------------------------------------------------------------

TEST(TextureStorageSpan, Table)
{
    // Worked values: a linear span ends with the last row's texels and not its pitch, so 64 x 32
    // at pitch 1000 is 31 * 1000 + 256 = 31,256. DXT1 at 6 x 6 rounds up to 2 x 2 blocks of 8
    // bytes, 32. The 7-level cube has 5,461 texels or 21,844 bytes a face, rounded up to a
    // multiple of 128 as 21,888, and six faces make 131,328.
    struct row {
        const char *what;
        nv2a_texture_desc desc;
        int result;
        uint64_t texels, palette;
    } rows[] = {
        {"swizzled 96 x 64 is not a power of two", shaped(0x06, 96, 64), 1, 0, 0},
        {"swizzled A8R8G8B8 64 x 32", shaped(0x06, 64, 32), 0, 8192, 0},
        {"swizzled R5G6B5 16 x 8", shaped(0x05, 16, 8), 0, 256, 0},
        {"linear A8R8G8B8 64 x 32, pitch 1000", shaped(0x12, 64, 32, 1000), 0, 31256, 0},
        {"format 0x24 61 x 30, pitch 1000 (width rounded up to even)", shaped(0x24, 61, 30, 1000), 0, 29124, 0},
        {"cube 64 x 64, 7 levels, A8R8G8B8", shaped(0x06, 64, 64, 0, 1, 7), 0, 131328, 0},
        {"cube of 64 x 32", shaped(0x06, 64, 32, 0, 1, 1), -8, 0, 0},
        {"cube of 4096", shaped(0x06, 4096, 4096, 0, 1, 1), -8, 0, 0},
        {"cube of 33 levels", shaped(0x06, 64, 64, 0, 1, 33), -8, 0, 0},
        {"cube of a linear format", shaped(0x12, 64, 64, 256, 1, 1), -8, 0, 0},
        {"DXT1 6 x 6", shaped(0x0C, 6, 6), 0, 32, 0},
        {"DXT5 6 x 6", shaped(0x0F, 6, 6), 0, 64, 0},
        {"DXT3 cube 8 x 8, 2 levels", shaped(0x0E, 8, 8, 0, 1, 2), 0, 6 * 128, 0},
        {"palettised 8 x 8 with a palette", shaped(0x0B, 8, 8, 0, 0, 1, 0x2000), 0, 64, 1024},
        {"palettised 8 x 8 without a palette", shaped(0x0B, 8, 8), -11, 64, 1024},
        {"a format the cache does not take", shaped(0x08, 8, 8), 1, 0, 0},
        {"zero width", shaped(0x06, 0, 8), -3, 0, 0},
        {"2^31 x 2^31 texels", shaped(0x12, 1u << 31, 1u << 31, 0), -3, 0, 0},
    };
    for (const row &r : rows) {
        // The outputs start at 99 so that a refusal has to write them too: the refused rows expect
        // zeros. The palettised row without a palette is the exception, returning -11 with both
        // sizes still filled in.
        uint64_t texels = 99, palette = 99;
        EXPECT_EQ(ml_vk_texture_storage_span(&r.desc, &texels, &palette), r.result) << r.what;
        EXPECT_EQ(texels, r.texels) << r.what;
        EXPECT_EQ(palette, r.palette) << r.what;
    }
}

TEST_F(VkTextureCache, CreationChecksItsConfiguration)
{
    // One entry above the largest capacity accepted. The next attempt has a valid capacity and no
    // decoder, so each refusal has a single cause, and the null check shows that a refused
    // creation hands out no cache.
    ml_vk_texture_cache_config c = config(false, 0, 4097);
    EXPECT_EQ(ml_vk_texture_cache_create(&c, &cache), -3);
    EXPECT_EQ(cache, nullptr);
    c.capacity = 0;
    c.decode = nullptr;
    EXPECT_EQ(ml_vk_texture_cache_create(&c, &cache), -3);
    c = config(false);
    ASSERT_EQ(ml_vk_texture_cache_create(&c, &cache), 0);
    EXPECT_EQ(counters(cache).capacity, 2048u);
    EXPECT_EQ(cache->config.budget, 64ull << 20);
    ml_vk_texture_cache_counters none;
    // Filled with a non-zero pattern first, so the zeros found afterwards must have been written
    // by the call with a null cache.
    memset(&none, 0xAB, sizeof none);
    ml_vk_texture_cache_stats(nullptr, &none);
    EXPECT_EQ(none.hits + none.capacity + none.bytes_in_use, 0u);
}

// ---- Hits, comparisons and the watch ---------------------------------------------------------------

TEST_F(VkTextureCache, OneUploadThenHitsThatStopComparingWhileTheWatchIsQuiet)
{
    // Four lookups make one miss and three hits. With a watch, the first hit compares the guest
    // bytes once and the other two skip it, giving 1 comparison and 2 skips; without one, all
    // three hits compare and none is skipped.
    struct road {
        bool watched, gpu;
        uint64_t comparisons_after_four; // of the three hits
    } roads[] = {{true, false, 1}, {true, true, 1}, {false, false, 3}, {false, true, 3}};
    for (const road &r : roads) {
        SCOPED_TRACE(std::string(r.watched ? "watched" : "compared") + (r.gpu ? ", GPU decode" : ", CPU decode"));
        if (r.watched)
            make_watch();
        open(r.gpu);
        // A row holds 64 * 4 = 256 bytes at a pitch of 512, so half of the span is gaps between
        // rows. A decode that ignored the pitch would fail the content check.
        const nv2a_texture_desc d = linear_desc(s_arena, 64, 32, 512);
        fill(d, 1);
        ml_vk_texture *first = nullptr;
        ml_vk_texture_lease lease = {};
        ASSERT_EQ(resolve(d, &lease), 0);
        EXPECT_EQ(lease.pixels, nullptr);
        EXPECT_EQ(lease.width, 64u);
        EXPECT_EQ(lease.height, 32u);
        first = lease.texture;
        give_back(lease);
        for (int i = 0; i < 3; i++) {
            ml_vk_texture *again = nullptr;
            ASSERT_EQ(use(d, &again), 0);
            EXPECT_EQ(again, first);
        }
        const ml_vk_texture_cache_counters s = counters(cache);
        EXPECT_EQ(s.uploads, 1u);
        EXPECT_EQ(s.misses, 1u);
        EXPECT_EQ(s.hits, 3u);
        EXPECT_EQ(s.comparisons, r.comparisons_after_four);
        EXPECT_EQ(s.watch_skips, 3 - r.comparisons_after_four);
        EXPECT_EQ(s.gpu_uploads, r.gpu ? 1u : 0u);
        EXPECT_EQ(s.cpu_texels, r.gpu ? 0u : 64u * 32u);
        EXPECT_EQ(s.hint_hits, 3u);
        expect_content(first, d);
        // Gives the next row a fresh guest world, watch and cache, with counters from zero. The
        // content check comes before it because the texture belongs to the cache, and the last
        // SetUp is what the framework's own TearDown then takes down.
        TearDown();
        SetUp();
    }
}

TEST_F(VkTextureCache, ARealGuestWriteRefillsTheTextureOnce)
{
    // The watch has to exist before the cache is opened, or the configuration would carry a null
    // pointer and hits would compare each time.
    make_watch();
    open(false);
    const nv2a_texture_desc d = linear_desc(s_arena + 0x3000, 32, 32, 128);
    fill(d, 2);
    ml_vk_texture *texture = nullptr;
    ASSERT_EQ(use(d, &texture), 0);
    ASSERT_EQ(use(d), 0); // the lease's first check: one comparison, unchanged
    ml_guest_write_stats before;
    ml_guest_write_watch_stats(watch, &before);

    // The guest writes one texel through ordinary memory: the page faults.
    guest_world_wr32(d.texel_addr + 5 * 128 + 12, 0x11223344u);
    // Read before the next lookup, so the one extra fault can only come from the guest's write and
    // not from the cache reading the bytes.
    ml_guest_write_stats after;
    ml_guest_write_watch_stats(watch, &after);
    EXPECT_EQ(after.faults, before.faults + 1);

    ml_vk_texture *refilled = nullptr;
    ASSERT_EQ(use(d, &refilled), 0);
    EXPECT_EQ(refilled, texture) << "refilled in place";
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(use(d), 0);
    ml_vk_texture_cache_counters s = counters(cache);
    // One upload for the miss and one for the refill. The three lookups after the refill add none,
    // which shows that a single write costs a single upload, and the one entry shows that the old
    // texture was reused.
    EXPECT_EQ(s.uploads, 2u);
    EXPECT_EQ(s.reuses, 1u);
    EXPECT_EQ(s.comparison_changes, 1u);
    EXPECT_EQ(s.entries_in_use, 1u);
    expect_content(texture, d);

    // The same bytes written again: a hit after one comparison.
    const uint64_t comparisons = s.comparisons;
    // The watch reports that the page was written, not that its content changed. The cache
    // therefore has to compare once, finds the bytes equal and keeps the texture without an
    // upload.
    guest_world_wr32(d.texel_addr + 5 * 128 + 12, 0x11223344u);
    ASSERT_EQ(use(d), 0);
    s = counters(cache);
    EXPECT_EQ(s.uploads, 2u);
    EXPECT_EQ(s.comparisons, comparisons + 1);

    // Changed while leased: a new entry, the leased texture left alone.
    ml_vk_texture_lease held = {};
    // A leased texture may still be in use by its holder, so new content must not be written into
    // it. The changed bytes go to a second entry: uploads rise to 3, reuses stay at 1, and two
    // entries are in use.
    ASSERT_EQ(resolve(d, &held), 0);
    guest_world_wr32(d.texel_addr, 0xCAFEF00Du);
    ml_vk_texture *fresh = nullptr;
    ASSERT_EQ(use(d, &fresh), 0);
    EXPECT_NE(fresh, held.texture);
    expect_content(fresh, d);
    give_back(held);
    s = counters(cache);
    EXPECT_EQ(s.uploads, 3u);
    EXPECT_EQ(s.reuses, 1u);
    EXPECT_EQ(s.entries_in_use, 2u);
}

TEST_F(VkTextureCache, ContentOfEachRoadMatchesTheCpuDecode)
{
    struct shape {
        const char *what;
        nv2a_texture_desc desc;
        bool gpu;
    };
    // The last field asks for the GPU even where the format or shape is decoded on the CPU, so
    // those rows also cover the way back to the CPU. The test checks content and does not check
    // which decoder ran.
    std::vector<shape> shapes = {
        {"swizzled A8R8G8B8 on the GPU", shaped(0x06, 16, 8), true},
        {"swizzled A8R8G8B8 on the CPU", shaped(0x06, 16, 8), false},
        {"DXT1 on the GPU", shaped(0x0C, 16, 16), true},
        {"R5G6B5 (CPU only)", shaped(0x05, 16, 16), true},
        {"cube 8 x 8, 2 levels, on the CPU", shaped(0x06, 8, 8, 0, 1, 2), true},
        {"linear with mip levels", linear_desc(0, 16, 16, 64), true},
    };
    // Five levels are the full chain of a 16 x 16 texture: 16, 8, 4, 2, 1. This is the one row
    // whose texture must have more than one level.
    shapes.back().desc.levels = 5;
    shapes.back().desc.filter = 1u << 24 | 3u << 16;
    for (shape &s : shapes) {
        SCOPED_TRACE(s.what);
        open(s.gpu);
        s.desc.texel_addr = s_arena + 0x10000;
        // Fills 32,768 bytes whatever the format, well above the largest shape here, the cube at 6
        // * 384 = 2,304 bytes, so no row is decoded from bytes it did not set.
        for (uint32_t i = 0; i < 0x8000; i += 4) {
            const uint32_t v = (i * 2654435761u) ^ 0x5A5A1234u;
            memcpy(host(s.desc.texel_addr + i), &v, 4);
        }
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(use(s.desc, &t), 0);
        EXPECT_EQ(ml_vk_texture_is_cube(t), (int)s.desc.cube);
        // The cube describes 2 levels in guest memory, yet its texture is expected to have 1. The
        // guest's level count still matters for the cube, because it sets the distance between
        // faces.
        EXPECT_EQ(ml_vk_texture_levels(t), s.desc.levels == 5 ? 5u : 1u);
        expect_content(t, s.desc);
        ml_vk_texture_cache_destroy(cache);
        cache = nullptr;
    }
}

// DXT1, DXT3 and DXT5 through the cache, decoded on the GPU: level 0 equals
// the CPU decoder exactly, and lavapipe's own decompression of the same
// blocks within 2/255 per channel.
TEST_F(VkTextureCache, BlockTexturesEqualTheCpuDecoderAndTheNativeDecompression)
{
    struct row {
        const char *what;
        uint32_t format;
        VkFormat native;
        uint32_t block_bytes;
    } rows[] = {{"DXT1", 0x0C, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
                {"DXT3", 0x0E, VK_FORMAT_BC2_UNORM_BLOCK, 16},
                {"DXT5", 0x0F, VK_FORMAT_BC3_UNORM_BLOCK, 16}};
    const uint32_t side = 32;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        open(true);
        nv2a_texture_desc d = shaped(r.format, side, side);
        d.texel_addr = s_arena + 0x20000;
        // A 32 x 32 texture has 8 x 8 = 64 blocks, so DXT1 takes 512 bytes and the other two take
        // 1,024.
        const size_t bytes = (size_t)(side / 4) * (side / 4) * r.block_bytes;
        for (size_t i = 0; i < bytes; i += 4) {
            const uint32_t v = (uint32_t)(i * 2654435761u) ^ (r.format * 0x01000193u);
            memcpy(host(d.texel_addr + (uint32_t)i), &v, 4);
        }
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(use(d, &t), 0);
        EXPECT_EQ(counters(cache).gpu_uploads, 1u);
        expect_content(t, d);
        // Starts as an error, so a helper that returned early without setting it would stop the
        // test before its result is used.
        VkResult vr = VK_ERROR_UNKNOWN;
        const std::vector<uint32_t> native =
            vk_scratch_native_blocks(&dev, r.native, host(d.texel_addr), bytes, side, side, &vr);
        ASSERT_EQ(vr, VK_SUCCESS);
        std::vector<uint8_t> got((size_t)side * side * 4);
        ASSERT_EQ(ml_vk_texture_read_rgba(t, got.data(), got.size()), 0);
        int worst = 0;
        for (size_t i = 0; i < got.size(); i++) {
            // The native result keeps red in the lowest byte of each word, so byte i % 4 of word i
            // / 4 is the same channel as got[i]. The small tolerance allowed below is for
            // interpolated colours, which two decoders may round differently.
            const int n = (int)(native[i / 4] >> (8 * (i % 4)) & 0xFF);
            worst = std::max(worst, std::abs((int)got[i] - n));
        }
        EXPECT_LE(worst, 2) << "largest channel difference against the native decompression";
        ml_vk_texture_cache_destroy(cache);
        cache = nullptr;
    }
}

TEST_F(VkTextureCache, EveryWordOfTheDescriptorIsPartOfTheKey)
{
    open(false);
    const nv2a_texture_desc base = linear_desc(s_arena, 16, 16, 64);
    // Filled at the wider pitch of 128, so the pattern reaches 15 * 128 + 64 = 1,984 bytes. That
    // covers the rows of the key with pitch 128 as well as the 1,024 bytes that the keys with
    // pitch 64 read.
    fill(linear_desc(s_arena, 16, 16, 128), 6);
    // Nine copies of one descriptor, the first left as it is and the others changed in one field
    // each. If the key left out a field, two lookups would return the same texture and the
    // pairwise check would name both keys.
    std::vector<nv2a_texture_desc> keys(9, base);
    keys[1].texel_addr += 0x1000;
    keys[2].wrap_u = 1;
    keys[3].wrap_v = 2;
    keys[4].filter = 2u << 24 | 1u << 16;
    keys[5].levels = 2;
    keys[6].pitch = 128;
    keys[7].format = 0x1E;
    keys[8].palette_addr = s_arena + 0x8000;
    std::vector<ml_vk_texture *> textures(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(use(keys[i], &textures[i]), 0) << "key " << i;
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(textures[i], textures[j]) << "keys " << i << " and " << j;
    // Again, in reverse: all hits, most found by walking the shared bucket.
    for (size_t i = keys.size(); i-- > 0;) {
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(use(keys[i], &t), 0);
        EXPECT_EQ(t, textures[i]) << "key " << i;
    }
    const ml_vk_texture_cache_counters s = counters(cache);
    EXPECT_EQ(s.uploads, keys.size());
    EXPECT_EQ(s.hits, keys.size());
    EXPECT_GT(s.bucket_probes, 0u);
    // At least one hit must have been found without the hint, so the reverse pass is known to have
    // walked the bucket and not just repeated a shortcut.
    EXPECT_LT(s.hint_hits, s.hits);
    // These two keys read the same guest bytes as the base key with another pitch and another
    // format, so an entry served for the wrong key would show in its texels as well as in its
    // pointer.
    expect_content(textures[6], keys[6]);
    expect_content(textures[7], keys[7]);
}

// A CPU decode during which the guest rewrites the texture: not served.
int g_rewrite_during_decode;
// Decodes first and changes the guest afterwards, so the decoded texels are already out of date
// when the cache gets them. Flipping a bit by XOR changes the byte on each call whatever it held,
// where storing a fixed value could leave it equal.
int decode_then_rewrite(const nv2a_texture_desc *d, uint32_t *argb)
{
    const int r = nv2a_backend_decode_texture(d, argb);
    if (g_rewrite_during_decode)
        g_xbox_mem_offset[d->texel_addr + 3] ^= 0x80;
    return r;
}

TEST_F(VkTextureCache, BytesRewrittenWhileTheyAreCopiedAreNotServed)
{
    ml_vk_texture_cache_config k = config(false);
    k.decode = decode_then_rewrite;
    ASSERT_EQ(ml_vk_texture_cache_create(&k, &cache), 0);
    const nv2a_texture_desc d = linear_desc(s_arena, 16, 16, 64);
    fill(d, 7);
    g_rewrite_during_decode = 1;
    // The cache must see that the bytes moved under the decode and leave the texture to the
    // caller. Nothing of the attempt may remain: no upload, no entry and no bytes charged to the
    // budget.
    EXPECT_EQ(use(d), 1);
    ml_vk_texture_cache_counters s = counters(cache);
    EXPECT_EQ(s.uploads, 0u);
    EXPECT_EQ(s.entries_in_use, 0u);
    EXPECT_EQ(s.bytes_in_use, 0u);
    // With the guest quiet again the same descriptor is served, so the earlier refusal was not
    // remembered against it.
    g_rewrite_during_decode = 0;
    ml_vk_texture *t = nullptr;
    ASSERT_EQ(use(d, &t), 0);
    expect_content(t, d);
}

// ---- Budget, capacity and eviction ------------------------------------------------------------------

// A 16 x 16 linear texture costs its 1,024 guest bytes and 2 x 1,024 image
// bytes; a 32 x 32 one 4,096 + 8,192.
constexpr uint64_t SMALL = 3 * 1024, LARGE = 3 * 4096;

TEST_F(VkTextureCache, BudgetsAndCapacityBoundWhatIsKept)
{
    // A budget smaller than one texture: not handled.
    open(false, SMALL - 1);
    nv2a_texture_desc a = linear_desc(s_arena, 16, 16, 64);
    // The texture costs 3,072 bytes and the budget is 3,071, so evicting could not make room and
    // the lookup is declined with the cache still empty.
    EXPECT_EQ(use(a), 1);
    EXPECT_EQ(counters(cache).entries_in_use, 0u);
    ml_vk_texture_cache_destroy(cache);

    // Every entry leased and the budget full: not handled.
    open(false, 2 * SMALL);
    nv2a_texture_desc b = linear_desc(s_arena + 0x1000, 16, 16, 64);
    nv2a_texture_desc c = linear_desc(s_arena + 0x2000, 16, 16, 64);
    ml_vk_texture_lease la = {}, lb = {}, lc = {};
    ASSERT_EQ(resolve(a, &la), 0);
    ASSERT_EQ(resolve(b, &lb), 0);
    EXPECT_EQ(resolve(c, &lc), 1);
    // Still exactly 6,144 bytes, so the declined lookup charged nothing and evicted neither leased
    // texture.
    EXPECT_EQ(counters(cache).bytes_in_use, 2 * SMALL);
    // One given back: the next lookup evicts it.
    give_back(la);
    ASSERT_EQ(resolve(c, &lc), 0);
    EXPECT_FALSE(resident(a));
    EXPECT_EQ(counters(cache).evictions, 1u);
    give_back(lb);
    give_back(lc);
    ml_vk_texture_cache_destroy(cache);

    // A capacity of two entries: the third takes the least recently used slot.
    open(false, 0, 2);
    ASSERT_EQ(use(a), 0);
    ASSERT_EQ(use(b), 0);
    // The second use of the first texture makes the other one the least recently used. Without it
    // the third texture would push out the first.
    ASSERT_EQ(use(a), 0);
    ASSERT_EQ(use(c), 0);
    EXPECT_TRUE(resident(a));
    EXPECT_FALSE(resident(b));
    EXPECT_TRUE(resident(c));
    // The newcomer took over the freed slot, so the high-water mark stays at the capacity.
    EXPECT_EQ(cache->high, 2u);
}

TEST_F(VkTextureCache, SizeAwareEvictionPrefersAnOldEntryThatCoversTheShortfall)
{
    struct road {
        const char *what;
        bool size_aware;
        bool want_large; // the newcomer is 32 x 32
        int victim;      // 0 small1, 1 large, 2 small2
    } roads[] = {
        {"small newcomer, size-aware: the older small one", true, false, 0},
        {"large newcomer, size-aware: the large one", true, true, 1},
        {"small newcomer, least recently used", false, false, 1},
    };
    for (const road &r : roads) {
        SCOPED_TRACE(r.what);
        // Room to spare while the entries grow old (the frame trim stays
        // quiet), then a budget they fill exactly.
        ml_vk_texture_cache_config k = config(false, 4 * (2 * SMALL + LARGE));
        k.size_aware = r.size_aware;
        ASSERT_EQ(ml_vk_texture_cache_create(&k, &cache), 0);
        const nv2a_texture_desc old[3] = {linear_desc(s_arena, 16, 16, 64),
                                          linear_desc(s_arena + 0x10000, 32, 32, 128),
                                          linear_desc(s_arena + 0x20000, 16, 16, 64)};
        // Used in the order large, small1, small2: the large one is least recent.
        ASSERT_EQ(use(old[1]), 0);
        ASSERT_EQ(use(old[0]), 0);
        ASSERT_EQ(use(old[2]), 0);
        EXPECT_EQ(counters(cache).bytes_in_use, 2 * SMALL + LARGE);
        // Two frames pass so that the entries count as old: an entry used in the current or the
        // previous frame is not what this test is about.
        ml_vk_texture_cache_advance_frame(cache);
        ml_vk_texture_cache_advance_frame(cache);
        // Set on the live cache after the frames have passed. The budget is now exactly full, so a
        // small newcomer is short by 3,072 bytes, which the older small entry covers, and a large
        // one by 12,288, which the large entry alone covers.
        cache->config.budget = 2 * SMALL + LARGE;
        const nv2a_texture_desc fresh = r.want_large ? linear_desc(s_arena + 0x30000, 32, 32, 128)
                                                     : linear_desc(s_arena + 0x30000, 16, 16, 64);
        ASSERT_EQ(use(fresh), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(resident(old[i]), i != r.victim) << "entry " << i;
        EXPECT_EQ(counters(cache).evictions, 1u);
        ml_vk_texture_cache_destroy(cache);
        cache = nullptr;
    }
}

TEST_F(VkTextureCache, TheFrameTrimDropsOneOldEntryAboveThreeQuarters)
{
    // Four textures use 12,288 bytes. At 80% the budget is 15,360 and three quarters of it 11,520,
    // so one entry goes and the 9,216 bytes left stop a second eviction. At 70% the budget is
    // 17,554 and the mark about 13,165, so nothing goes. In the third row the entries are too
    // recent at first and old enough one frame later.
    struct road {
        const char *what;
        uint64_t budget;
        int frames_after_use;
        uint64_t evictions, one_frame_later;
    } roads[] = {
        {"80% in use, unused for two frames", 4 * SMALL * 10 / 8, 2, 1, 1},
        {"70% in use, unused for two frames", 4 * SMALL * 10 / 7, 2, 0, 0},
        {"80% in use, used in the previous frame", 4 * SMALL * 10 / 8, 1, 0, 1},
    };
    for (const road &r : roads) {
        SCOPED_TRACE(r.what);
        open(false, r.budget);
        for (uint32_t i = 0; i < 4; i++)
            ASSERT_EQ(use(linear_desc(s_arena + i * 0x1000, 16, 16, 64)), 0);
        for (int f = 0; f < r.frames_after_use; f++)
            ml_vk_texture_cache_advance_frame(cache);
        EXPECT_EQ(counters(cache).evictions, r.evictions);
        ml_vk_texture_cache_advance_frame(cache);
        EXPECT_EQ(counters(cache).evictions, r.one_frame_later) << "one entry at most, and only above three quarters";
        ml_vk_texture_cache_destroy(cache);
        cache = nullptr;
    }
}

// ---- Snapshots and orphans -------------------------------------------------------------------------

TEST_F(VkTextureCache, SnapshotsByGenerationAndOrphansFreedAtTheirLastRelease)
{
    open(false);
    ml_vk_target *target = nullptr;
    ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 64, 32, &target), 0);
    // The descriptor has the target's size because a request for a snapshot of another size is
    // refused, as the checks below show, together with generation 0 and a cube.
    nv2a_texture_desc d = shaped(0x07, 64, 32);
    d.texel_addr = 0x123000;
    ml_vk_texture_lease lease = {};

    // Without target operations snapshots are not served; bad requests are refused.
    ml_vk_texture_cache_target_ops(cache, nullptr, nullptr);
    EXPECT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, 5, &lease), 1);
    ml_vk_texture_cache_target_ops(cache, test_snapshot, test_refresh);
    nv2a_texture_desc wrong = d;
    wrong.width = 32;
    EXPECT_EQ(ml_vk_texture_cache_resolve_target(cache, &wrong, target, 5, &lease), -3);
    EXPECT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, 0, &lease), -3);
    wrong = d;
    wrong.cube = 1;
    EXPECT_EQ(ml_vk_texture_cache_resolve_target(cache, &wrong, target, 5, &lease), -3);

    g_snapshot_calls = g_refresh_calls = 0;
    // Three requests take three roads: generation 5 makes a texture, generation 5 again is a hit,
    // and generation 6 refreshes that texture. The snapshot counter covers both the making and the
    // refresh, hence 2 with a single call of the snapshot function.
    ASSERT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, 5, &lease), 0);
    ml_vk_texture *snap = lease.texture;
    give_back(lease);
    ASSERT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, 5, &lease), 0);
    EXPECT_EQ(lease.texture, snap);
    give_back(lease);
    // Changed before the new generation is asked for, so the readback below shows whether the
    // refresh really rewrote the texels or just returned the old texture.
    g_snapshot_color = 0xFF405060u;
    ASSERT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, 6, &lease), 0);
    EXPECT_EQ(lease.texture, snap) << "refreshed in place";
    ml_vk_texture_cache_counters s = counters(cache);
    EXPECT_EQ(g_snapshot_calls, 1);
    EXPECT_EQ(g_refresh_calls, 1);
    EXPECT_EQ(s.target_snapshots, 2u);
    EXPECT_EQ(s.target_snapshot_hits, 1u);
    EXPECT_EQ(s.target_refreshes, 1u);
    std::vector<uint8_t> rgba(64 * 32 * 4);
    ASSERT_EQ(ml_vk_texture_read_rgba(snap, rgba.data(), rgba.size()), 0);
    EXPECT_EQ(rgba[0], 0x40);
    EXPECT_EQ(rgba[3], 0xFF);

    // A guest texture at the same descriptor is another entry.
    fill(linear_desc(0x123000, 64, 32, 256), 3);
    ml_vk_texture *guest_texture = nullptr;
    ASSERT_EQ(use(d, &guest_texture), 0);
    EXPECT_NE(guest_texture, snap);

    // The target goes away while the snapshot is leased: kept until released.
    const uint64_t evictions = counters(cache).evictions;
    // Cuts the entry's tie to the target. The lease from generation 6 is still held, so the entry
    // stays counted and no eviction is recorded until that lease is given back, when the count of
    // entries falls from 2 to 1.
    ml_vk_texture_cache_forget_source(cache, target);
    s = counters(cache);
    EXPECT_EQ(s.entries_in_use, 2u);
    EXPECT_EQ(s.evictions, evictions);
    ASSERT_EQ(ml_vk_texture_read_rgba(snap, rgba.data(), rgba.size()), 0) << "the leased texture still lives";
    give_back(lease);
    s = counters(cache);
    EXPECT_EQ(s.entries_in_use, 1u);
    EXPECT_EQ(s.evictions, evictions + 1);

    // An unleased snapshot is dropped at once.
    ASSERT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, 7, &lease), 0);
    give_back(lease);
    // This must come before the target is destroyed, so that no entry is left pointing at it. The
    // guest texture has no target behind it and is the one entry that stays.
    ml_vk_texture_cache_forget_source(cache, target);
    EXPECT_EQ(counters(cache).entries_in_use, 1u);
    ml_vk_target_destroy(target);
}

// Snapshots made by the target's own operations (the cache's from creation
// on), taken and refreshed while the target's batch is open, so that the
// copies ride at the end of its batches; then either the target goes first,
// with the snapshot still leased (orphaned, freed at its release), or the
// cache goes first and the target draws on. Validation reports an image
// destroyed while a copy still used it; the AddressSanitizer build of this
// test, any pointer left between the two.
TEST_F(VkTextureCache, TargetSnapshotsOutliveWhicheverGoesFirst)
{
    const float teal[4] = {0.2f, 0.4f, 0.6f, 1.0f}, red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    for (int target_first : {1, 0}) {
        SCOPED_TRACE(target_first ? "the target first" : "the cache first");
        open(false);
        ml_vk_target *target = nullptr;
        ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, 16, 8, &target),
                  0);
        std::vector<uint8_t> px(16 * 8 * 4);
        // This first clear is read back at once, before batching is turned on, so the target
        // starts with known content and no pending work.
        ASSERT_EQ(ml_vk_target_clear_read(target, teal, px.data(), px.size()), 0);
        ASSERT_EQ(ml_vk_target_batching(target, 1), 0);
        ml_vk_target_defer_color_readback(target, 1);
        nv2a_texture_desc d = shaped(0x07, 16, 8);
        d.texel_addr = 0x40000;
        ml_vk_texture_lease lease = {};
        for (uint64_t generation : {1u, 2u}) {
            // A deferred clear opens the target's batch.
            ASSERT_EQ(ml_vk_target_clear_aspects_read(target, 1, generation == 1 ? red : teal, 1.0f, 0, px.data(),
                                                      px.size()),
                      0);
            // The first generation's lease is given back before the second is asked for, because
            // an unleased snapshot can be refreshed in place. Were it still held, the single
            // refresh expected below could not be counted.
            if (lease.texture)
                give_back(lease);
            ASSERT_EQ(ml_vk_texture_cache_resolve_target(cache, &d, target, generation, &lease), 0);
        }
        const ml_vk_texture_cache_counters s = counters(cache);
        EXPECT_EQ(s.target_snapshots, 2u);
        EXPECT_EQ(s.target_refreshes, 1u);
        if (target_first) {
            std::vector<uint8_t> want(px.size()), got(px.size());
            ASSERT_EQ(ml_vk_target_read_color(target, want.data(), want.size()), 0);
            // The clear's red of 0.2 becomes 0.2 * 255 = 51. Red in the first generation was 1.0,
            // so a stale picture would read 255 here.
            EXPECT_EQ(want[0], 51) << "the second generation's teal";
            // The order matters: the cache lets go of the target first, then the target is
            // destroyed, and the leased texture is read after both. Its content must equal what
            // the target held last.
            ml_vk_texture_cache_forget_source(cache, target);
            ml_vk_target_destroy(target);
            ASSERT_EQ(ml_vk_texture_read_rgba(lease.texture, got.data(), got.size()), 0);
            EXPECT_EQ(got, want) << "the orphan holds the target's last colour";
            give_back(lease);
            EXPECT_EQ(counters(cache).entries_in_use, 0u) << "freed at its release";
            ml_vk_texture_cache_destroy(cache);
            cache = nullptr;
        } else {
            // At once, while the refresh's copy may still run on the queue.
            give_back(lease);
            ml_vk_texture_cache_destroy(cache);
            cache = nullptr;
            // Red again after the teal of the last generation, so the 255 read below proves that
            // this clear ran after the cache was gone.
            ASSERT_EQ(ml_vk_target_clear_aspects_read(target, 1, red, 1.0f, 0, px.data(), px.size()), 0);
            ASSERT_EQ(ml_vk_target_read_color(target, px.data(), px.size()), 0);
            EXPECT_EQ(px[0], 255) << "the target draws on";
            ml_vk_target_destroy(target);
        }
    }
}

// ---- Guest data that the cache leaves to the caller ---------------------------------------------------

TEST_F(VkTextureCache, TexturesOutsideTheGuestWindowAreLeftOutAndCounted)
{
    ml_vk_texture_cache_config k = config(false);
    // The window now ends 0x10000 bytes into the arena, so a span can leave it while its memory
    // still exists, and the bounds check alone decides.
    k.guest_span = (uint64_t)s_arena + 0x10000;
    ASSERT_EQ(ml_vk_texture_cache_create(&k, &cache), 0);
    struct row {
        const char *what;
        nv2a_texture_desc desc;
    } rows[] = {
        {"texels past the window's end", linear_desc(s_arena + 0xF000, 16, 16, 512)},
        {"palette past the window's end", shaped(0x0B, 8, 8, 0, 0, 1, s_arena + 0xFF00)},
        {"texels at the top of the address space", linear_desc(0xFFFFFF00u, 16, 16, 64)},
    };
    rows[1].desc.texel_addr = s_arena;
    uint64_t n = 0;
    for (const row &r : rows) {
        ml_vk_texture_lease lease = {};
        EXPECT_EQ(resolve(r.desc, &lease), 1) << r.what;
        EXPECT_EQ(lease.texture, nullptr);
        // The count rises by exactly one per lookup, so a texture is not counted twice when it is
        // left out.
        EXPECT_EQ(ml_vk_texture_cache_left_out(cache), ++n) << r.what;
    }
    // A palettised texture without a palette is the caller's to decide on.
    EXPECT_EQ(use(shaped(0x0B, 8, 8)), 1);
    EXPECT_EQ(counters(cache).uploads, 0u);
}

TEST_F(VkTextureCache, AGpuDecodeBeyondTheDeviceLimitsIsDecodedOnTheCpu)
{
    struct road {
        const char *what;
        uint64_t storage_range;
        uint32_t groups_x, groups_y;
    } roads[] = {
        {"storage range", 64 * 32 * 4 * 2 - 1, 1u << 16, 1u << 16},
        {"group count in x", 1u << 30, 7, 1u << 16},
        {"group count in y", 1u << 30, 1u << 16, 3},
    };
    for (const road &r : roads) {
        SCOPED_TRACE(r.what);
        open(true);
        // Written into the open cache, over the limits it was created with, so the test does not
        // depend on what the device reports. It has to be done before the first lookup.
        cache->storage_range = r.storage_range;
        cache->groups_x = r.groups_x;
        cache->groups_y = r.groups_y;
        const nv2a_texture_desc d = linear_desc(s_arena, 64, 32, 256);
        fill(d, 4);
        ml_vk_texture *t = nullptr;
        ASSERT_EQ(use(d, &t), 0);
        const ml_vk_texture_cache_counters s = counters(cache);
        EXPECT_EQ(s.gpu_uploads, 0u);
        EXPECT_EQ(s.cpu_texels, 64u * 32u);
        expect_content(t, d);
        // A refill takes the same road.
        fill(d, 5);
        // There is no watch here, so the hit compares the bytes, finds the new seed's pattern and
        // refills the texture in place. The limits must hold for this road too, not just for new
        // textures.
        ASSERT_EQ(use(d, &t), 0);
        EXPECT_EQ(counters(cache).reuses, 1u);
        expect_content(t, d);
        ml_vk_texture_cache_destroy(cache);
        cache = nullptr;
    }
}

TEST_F(VkTextureCache, ARefillTheGpuDecoderDeclinesIsDecodedOnTheCpu)
{
    open(true);
    const nv2a_texture_desc d = linear_desc(s_arena, 64, 32, 256);
    fill(d, 8);
    ml_vk_texture *t = nullptr;
    ASSERT_EQ(use(d, &t), 0);
    EXPECT_EQ(counters(cache).gpu_uploads, 1u);
    t->compute = 0; // the texture's queue now declines the decode (-8)
    fill(d, 9);
    ml_vk_texture *again = nullptr;
    ASSERT_EQ(use(d, &again), 0);
    EXPECT_EQ(again, t);
    // The one GPU upload is the first decode, and the 2,048 CPU texels are all from the refill. A
    // declined decode therefore falls back within the same lookup and keeps the texture, where
    // giving up would have returned 1 or made a new entry.
    const ml_vk_texture_cache_counters s = counters(cache);
    EXPECT_EQ(s.reuses, 1u);
    EXPECT_EQ(s.gpu_uploads, 1u);
    EXPECT_EQ(s.cpu_texels, 64u * 32u);
    expect_content(t, d);
}

} // namespace
