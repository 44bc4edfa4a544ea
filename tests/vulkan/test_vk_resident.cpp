// Resident colour and lazy completion on lavapipe, over the guest address
// space of a small guest world with the real write watch over its contiguous
// views (its fault entry first in the fault chain, as the runtime makes it):
// the surface's colour stays on the GPU until something reads it; a guest CPU
// write into a dirty surface is merged word by word before the next draw; a
// full clear skips that import and counts it; each reader of guest memory
// (a flip, a full completion, a texture that samples the surface, also one
// that is the surface whole when the texture cache has no snapshot of its
// target, an overlapping surface, a resize, the back end's destruction)
// finds the GPU's pixels there; and a lazy completion submits without
// publishing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "support/guest_world.h"
#include "support/vk_fixture.h"
#include "support/watch_world.h"
#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture_cache.h"

namespace {

constexpr uint32_t ARENA_BYTES = VkWatchWorldTest::WATCH_ARENA_BYTES;
constexpr uint64_t GUEST_WINDOW = 1ull << 32;
constexpr uint32_t W = 64, H = 48, PITCH = W * 4;

int presented_frames;
int count_present(uint64_t, const ml_vk_frame_info *, const void *, uint64_t)
{
    presented_frames++;
    return 0;
}

nv2a_render_state plain_state(void)
{
    nv2a_render_state rs = {};
    rs.color_mask = 0x01010101u;
    rs.surface_format = 0x8; // A8R8G8B8, pitch-linear, no depth
    return rs;
}

// A quad of one diffuse colour over columns x0..x1 and rows y0..y1 (exclusive ends).
std::vector<nv2a_batch_vertex> quad(uint32_t argb, float x0, float y0, float x1, float y1)
{
    const float c[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x0, y1}, {x1, y0}, {x1, y1}};
    std::vector<nv2a_batch_vertex> v(6);
    for (int i = 0; i < 6; i++)
        v[i] = {c[i][0], c[i][1], 0.0f, 1.0f, argb, 0.0f, 0.0f};
    return v;
}

struct Options {
    bool watch = true;      // the write watch (else byte comparisons only)
    bool gpu_pack = false;  // GPU colour conversion (the buffers then hold the guest bytes exactly)
    bool lazy = false;      // lazy completion
    bool render_textures = false; // a texture cache, and textures that are surfaces asked of it as snapshots
};

class VkResident : public VkWatchWorldTest {
protected:
    void SetUp() override
    {
        VkWatchWorldTest::SetUp();
        va = s_arena;
        presented_frames = 0;
        ml_vk_backend_flip_reset();
    }
    void TearDown() override
    {
        close();
        VkTest::TearDown();
    }

    void open(const Options &o)
    {
        close();
        if (o.watch) {
            watch = watch_world_watch();
            ASSERT_NE(watch, nullptr);
        }
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, GUEST_WINDOW);
        c.write_watch = watch;
        c.resident_color = 1;
        c.batch_draws = 1;
        c.gpu_color_pack = o.gpu_pack;
        c.lazy_completion = o.lazy;
        if (o.render_textures) {
            c.texture_cache = 1;
            c.gpu_render_textures = 1;
            c.texture_cache_entries = 64;
            c.texture_cache_budget = 16u << 20;
        }
        c.present = count_present;
        c.fatal = vk_test_fatal;
        ASSERT_EQ(ml_vk_backend_create(&c, &backend), 0);
        ASSERT_EQ(ml_vk_backend_attach(backend), 0);
        table = ml_vk_backend_callbacks();
    }
    void close()
    {
        nv2a_backend_presented_override(0, 0);
        ml_vk_backend_destroy(backend);
        backend = nullptr;
        EXPECT_EQ(watch_world_unwatch(watch), 1);
        watch = nullptr;
    }

    static uint8_t *host(uint32_t at) { return g_xbox_mem_offset + at; }
    uint32_t pixel(uint32_t x, uint32_t y, uint32_t pitch = PITCH) { return guest_world_rd32(va + y * pitch + x * 4); }
    void poke(uint32_t x, uint32_t y, uint32_t argb) { memcpy(host(va + y * PITCH + x * 4), &argb, 4); }

    void clear(uint32_t argb, uint32_t at = 0, uint32_t w = W, uint32_t h = H)
    {
        const nv2a_surface_desc d = {at ? at : va, w, h, w * 4, 4, 1, 1};
        const nv2a_render_state rs = plain_state();
        table->on_clear(&d, &rs, 0xF0, argb, 0);
    }
    // A colour clear of columns x0..x1 and rows y0..y1 (inclusive).
    void clear_rect(uint32_t argb, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
    {
        const nv2a_surface_desc d = {va, W, H, PITCH, 4, 1, 1};
        nv2a_render_state rs = plain_state();
        rs.clear_rect_h = x0 | x1 << 16;
        rs.clear_rect_v = y0 | y1 << 16;
        rs.clear_rect_flags = 3;
        table->on_clear(&d, &rs, 0xF0, argb, 0);
    }
    void draw(uint32_t argb, float x0, float y0, float x1, float y1, const nv2a_texture_desc *texture = nullptr,
              uint32_t at = 0)
    {
        const nv2a_surface_desc d = {at ? at : va, W, H, PITCH, 4, 1, 1};
        const nv2a_render_state rs = plain_state();
        const std::vector<nv2a_batch_vertex> v = quad(argb, x0, y0, x1, y1);
        nv2a_draw_batch b = {};
        b.vertices = v.data();
        b.vertex_count = 6;
        b.render_state = &rs;
        b.texture = texture;
        table->on_draw(&d, &b);
    }
    void flip()
    {
        nv2a_backend_presented_override(1, va);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
    }
    uint64_t faults()
    {
        ml_guest_write_stats s;
        ml_guest_write_watch_stats(watch, &s);
        return s.faults;
    }
    // Pixels of the surface that differ from want(x, y); the first few are reported.
    int wrong_pixels(const std::function<uint32_t(uint32_t, uint32_t)> &want, const std::string &what)
    {
        int wrong = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                const uint32_t got = pixel(x, y);
                if (got != want(x, y) && ++wrong <= 4)
                    ADD_FAILURE() << what << " (" << x << "," << y << "): " << std::hex << got << " instead of "
                                  << want(x, y);
            }
        return wrong;
    }

    uint32_t va = 0;
    ml_guest_write_watch *watch = nullptr;
    ml_vk_backend *backend = nullptr;
    nv2a_backend *table = nullptr;
};


} // namespace

// The GPU holds the colour of a dirty surface; the guest CPU then writes a
// few pixels. The next draw merges exactly those words into the target: the
// published surface has the guest's pixels where it wrote and the draw did
// not, the draw's pixels where it drew (also over a guest pixel), and the
// clear's everywhere else. With and without the write watch, with the CPU's
// conversion and with the GPU's (whose buffers are the guest bytes exactly).
TEST_F(VkResident, GuestWriteIntoADirtySurfaceIsMergedWordByWord)
{
    const Options cases[] = {{true, false, false}, {true, true, false}, {false, false, false}, {false, true, false}};
    const uint32_t red = 0xFFFF0000u, blue = 0xFF0000FFu, guest = 0xFF00FF00u;
    const uint32_t written[][2] = {{10, 5}, {11, 5}, {63, 0}, {5, 30}}; // (5, 30) lies under the draw
    for (const Options &o : cases) {
        const std::string what = std::string(o.watch ? "watch" : "no watch") + (o.gpu_pack ? ", GPU pack" : "");
        memset(host(s_arena), 0, ARENA_BYTES);
        presented_frames = 0;
        open(o);
        clear(red);
        ASSERT_EQ(backend->surface_count, 1u);
        EXPECT_TRUE(backend->surfaces[0].resident) << what;
        EXPECT_EQ(backend->surfaces[0].encoding, o.gpu_pack ? 1u : 0u) << what;
        EXPECT_EQ(pixel(0, 0), 0u) << what << ": the clear stays on the GPU";
        for (const auto &p : written)
            poke(p[0], p[1], guest);
        if (o.watch) {
            EXPECT_GT(faults(), 0u) << what << ": the guest's write faulted on a watched page";
        }
        draw(blue, 0, 24, W, H); // the lower half
        EXPECT_EQ(backend->cpu_edit_imports, 1u) << what;
        EXPECT_EQ(backend->color_publications, 0u) << what;
        flip();
        EXPECT_EQ(backend->color_publications, 1u) << what;
        EXPECT_EQ(presented_frames, 1) << what;
        const int wrong = wrong_pixels(
            [&](uint32_t x, uint32_t y) {
                if (y >= 24)
                    return blue;
                for (const auto &p : written)
                    if (p[0] == x && p[1] == y)
                        return guest;
                return red;
            },
            what);
        EXPECT_EQ(wrong, 0) << what;

        // Clean again: a draw without guest writes imports nothing.
        draw(red, 0, 0, 8, 8);
        EXPECT_EQ(backend->cpu_edit_imports, 1u) << what;
        close();
    }
}

// A full clear after a guest write skips the import and counts the bytes it
// avoided; a partial clear after one imports it, so the pixels outside the
// rectangle keep the guest's values.
TEST_F(VkResident, FullClearSkipsTheImportPartialClearKeepsTheGuestPixels)
{
    open({});
    clear(0xFF101010u);
    flip();
    const uint64_t avoided = backend->clear_imports_avoided, bytes = backend->clear_import_bytes_avoided;
    poke(3, 3, 0xFFABCDEFu);
    clear(0xFF202020u);
    EXPECT_EQ(backend->clear_imports_avoided, avoided + 1);
    EXPECT_EQ(backend->clear_import_bytes_avoided, bytes + (uint64_t)W * H * 4);
    EXPECT_EQ(backend->cpu_edit_imports, 0u);
    flip();
    EXPECT_EQ(wrong_pixels([](uint32_t, uint32_t) { return 0xFF202020u; }, "full clear"), 0);

    poke(40, 40, 0xFFABCDEFu);
    clear_rect(0xFF303030u, 0, 15, 0, 15);
    EXPECT_EQ(backend->cpu_edit_imports, 1u);
    flip();
    EXPECT_EQ(wrong_pixels(
                  [](uint32_t x, uint32_t y) {
                      return x < 16 && y < 16 ? 0xFF303030u : x == 40 && y == 40 ? 0xFFABCDEFu : 0xFF202020u;
                  },
                  "partial clear"),
              0);
}

// Guest memory is left alone while nothing reads it; each reader finds the
// GPU's pixels there, published once.
TEST_F(VkResident, EveryReaderFindsTheGpuPixels)
{
    const uint32_t other = s_arena + 0x100000u;
    nv2a_texture_desc texture = {};
    struct Case {
        const char *what;
        std::function<void()> read;
        bool surface_kept; // the record is still there afterwards
        bool lazy = true;  // lazy completion (a completion before the reader submits only)
        bool render_textures = false;
    } cases[] = {
        {"flip", [this] { flip(); }, true},
        {"full completion", [this] { table->on_flush(); }, true, false},
        {"a draw that samples it",
         [&] {
             texture = {va, W, H, PITCH, 0x12, 3, 3, 1, 1u << 16 | 1u << 24, 0, 0};
             testing::internal::CaptureStderr(); // the test's decoder decodes nothing
             draw(0xFFFFFFFFu, 0, 0, 8, 8, &texture, other);
             testing::internal::GetCapturedStderr();
         },
         true},
        {"a draw that samples it whole, with no snapshot of its target",
         [&] {
             texture = {va, W, H, PITCH, 0x12, 3, 3, 1, 1u << 16 | 1u << 24, 0, 0};
             // The cache makes no snapshots: the texture must come from guest memory.
             ml_vk_texture_cache_target_ops(backend->texture_cache, nullptr, nullptr);
             testing::internal::CaptureStderr();
             draw(0xFFFFFFFFu, 0, 0, 8, 8, &texture, other);
             testing::internal::GetCapturedStderr();
         },
         true, true, true},
        {"an overlapping surface", [this] { clear(0xFF000000u, va + 4 * PITCH, 8, 8); }, false},
        {"a resize", [this] { clear(0xFF000000u, va, W / 2, H / 2); }, true},
        {"the back end's destruction", [this] { close(); }, false},
    };
    for (const Case &c : cases) {
        open({true, false, c.lazy, c.render_textures});
        clear(0xFF224466u);
        draw(0xFF88AACCu, 0, 0, W, 8); // the top rows
        if (c.lazy) {
            table->on_flush(); // submits only
            EXPECT_EQ(backend->lazy_completions, 1u) << c.what;
        }
        EXPECT_EQ(pixel(0, 0), 0u) << c.what << ": nothing read it yet";
        EXPECT_EQ(pixel(W - 1, H - 1), 0u) << c.what;
        EXPECT_EQ(backend->color_publications, 0u) << c.what;
        c.read();
        EXPECT_EQ(pixel(0, 0), 0xFF88AACCu) << c.what;
        EXPECT_EQ(pixel(W - 1, 7), 0xFF88AACCu) << c.what;
        EXPECT_EQ(pixel(W - 1, H - 1), 0xFF224466u) << c.what;
        if (backend) {
            EXPECT_EQ(backend->color_publications, 1u) << c.what;
        }
        if (backend && c.surface_kept) {
            EXPECT_NE(ml_vk_backend_target(backend, va), nullptr) << c.what;
        }
        close();
        memset(host(s_arena), 0, ARENA_BYTES);
        presented_frames = 0;
    }
}

// Lazy completion: a guest completion point submits every open batch but
// waits for nothing and writes no guest memory, however many draws and
// completions come; the next flip publishes. Off, a completion publishes.
TEST_F(VkResident, LazyCompletionSubmitsAndTheFlipPublishes)
{
    for (const bool lazy : {true, false}) {
        open({true, false, lazy});
        clear(0xFF000000u);
        ml_vk_target *target = ml_vk_backend_target(backend, va);
        ASSERT_NE(target, nullptr);
        for (uint32_t i = 0; i < 6; i++) {
            draw(0xFF000000u | (i * 40u) << 8, 0, (float)(i * 8), W, (float)(i * 8 + 8));
            EXPECT_GT(ml_vk_target_pending(target), 0u) << "recorded, not yet submitted";
            table->on_flush();
            EXPECT_EQ(ml_vk_target_pending(target), 0u) << "the completion submitted the open batch";
        }
        if (lazy) {
            EXPECT_EQ(backend->lazy_completions, 6u);
            EXPECT_EQ(backend->color_publications, 0u);
            EXPECT_EQ(wrong_pixels([](uint32_t, uint32_t) { return 0u; }, "before the flip"), 0);
        } else {
            EXPECT_EQ(backend->lazy_completions, 0u);
            EXPECT_EQ(backend->color_publications, 6u);
        }
        flip();
        EXPECT_EQ(presented_frames, 1);
        EXPECT_EQ(wrong_pixels([](uint32_t, uint32_t y) { return 0xFF000000u | (y / 8 * 40u) << 8; },
                               lazy ? "lazy" : "not lazy"),
                  0);
        presented_frames = 0;
        close();
    }
}
