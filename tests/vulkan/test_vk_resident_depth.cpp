// Resident depth on lavapipe targets over a host guest window: imports and
// publishes agree with the CPU's guest depth layouts (packed and unpacked
// storage, pitch-linear and swizzled, the GPU Morton layout on and off);
// guest CPU edits merge per texel with depth and stencil apart; switches,
// GPU copies, clear bindings, the four-entry LRU, the 16 MiB budget, parked
// clean reuse, flush_many and the colour and sampling guards.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "platform/plat_fault.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_resident_depth.h"
#include "vulkan/vk_target.h"

namespace {

struct Buf {
    uint32_t zeta, w, h, pitch;
    bool swizzled;
};

uint32_t log2u(uint32_t v)
{
    uint32_t s = 0;
    while ((1u << s) < v)
        s++;
    return s;
}

nv2a_surface_desc surface_of(const Buf &b)
{
    nv2a_surface_desc s = {};
    s.width = b.w;
    s.height = b.h;
    return s;
}

nv2a_render_state state_of(const Buf &b)
{
    nv2a_render_state r = {};
    r.surface_format = (2u << 4) | (b.swizzled ? (2u << 8) | log2u(b.w) << 16 | log2u(b.h) << 24 : (1u << 8));
    r.zeta_pitch = b.pitch;
    r.zeta_addr = b.zeta;
    return r;
}

struct Storage {
    const char *what;
    int packed, gpu_layout;
};
const Storage k_storage[] = {
    {"packed, GPU layout", 1, 1},
    {"packed, CPU layout", 1, 0},
    {"unpacked", 0, 0},
};

class VkResidentDepth : public VkTest {
protected:
    std::vector<uint8_t> window = std::vector<uint8_t>(1 << 16);
    std::vector<ml_vk_target *> targets;
    ml_vk_depth_resident *pool = nullptr;
    std::mt19937 rng{5231};

    void TearDown() override
    {
        ml_vk_depth_resident_destroy(pool);
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    void make_pool(const Storage &s, int multiple = 0)
    {
        ml_vk_depth_resident_destroy(pool);
        pool = nullptr;
        ASSERT_EQ(ml_vk_depth_resident_create(window.data(), window.size(), &pool), 0);
        ASSERT_EQ(ml_vk_depth_resident_packed(pool, s.packed), 0);
        ml_vk_depth_resident_gpu_layout(pool, s.gpu_layout);
        ml_vk_depth_resident_multiple(pool, multiple);
    }
    ml_vk_target *target(uint32_t w, uint32_t h)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h, &t), 0);
        targets.push_back(t);
        std::vector<uint8_t> dst((size_t)w * h * 4);
        const float black[4] = {0, 0, 0, 1};
        EXPECT_EQ(ml_vk_target_clear_read(t, black, dst.data(), dst.size()), 0);
        return t;
    }
    // Row-order guest words of a buffer, and their store.
    std::vector<uint32_t> guest_words(const Buf &b)
    {
        const nv2a_surface_desc s = surface_of(b);
        const nv2a_render_state r = state_of(b);
        std::vector<uint32_t> out((size_t)b.w * b.h);
        EXPECT_EQ(ml_vk_guest_z24s8_load(&s, &r, window.data(), window.size(), out.data()), 0);
        return out;
    }
    void put_words(const Buf &b, const std::vector<uint32_t> &rows)
    {
        const nv2a_surface_desc s = surface_of(b);
        const nv2a_render_state r = state_of(b);
        ASSERT_EQ(ml_vk_guest_z24s8_store(&s, &r, window.data(), window.size(), rows.data()), 0);
    }
    std::vector<uint32_t> random_words(const Buf &b)
    {
        std::vector<uint32_t> w((size_t)b.w * b.h);
        for (uint32_t &x : w)
            x = (uint32_t)rng();
        return w;
    }
    // The target's depth and stencil as Z24S8 words in row order (the float
    // form, whatever the target's Morton setting; D32 floats to codes by the
    // GPU's rule).
    std::vector<uint32_t> gpu_words(ml_vk_target *t)
    {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        std::vector<float> d((size_t)w * h);
        std::vector<uint8_t> s((size_t)w * h);
        EXPECT_EQ(ml_vk_target_read_depth_stencil(t, d.data(), s.data(), d.size()), 0);
        std::vector<uint32_t> out(d.size());
        for (size_t i = 0; i < d.size(); i++)
            out[i] = ml_vk_depth_grid_write_code(d[i]) << 8 | s[i];
        return out;
    }
    // A GPU "draw": every texel to the code and stencil given.
    void gpu_fill(ml_vk_target *t, uint32_t code, uint8_t stencil)
    {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        std::vector<float> d((size_t)w * h, ml_vk_depth24_to_float(code));
        std::vector<uint8_t> s((size_t)w * h, stencil);
        ASSERT_EQ(ml_vk_target_write_depth_stencil(t, d.data(), s.data(), d.size()), 0);
        ASSERT_EQ(ml_vk_depth_resident_dirty(pool, t), 0);
    }
    uint64_t stat(int k)
    {
        uint64_t out[ML_VK_RESIDENT_COUNTERS];
        ml_vk_depth_resident_stats(pool, out);
        return out[k];
    }
    int bind(ml_vk_target *t, const Buf &b, int clear = 0)
    {
        const nv2a_surface_desc s = surface_of(b);
        const nv2a_render_state r = state_of(b);
        return clear ? ml_vk_depth_resident_bind_clear(pool, t, &s, &r) : ml_vk_depth_resident_bind(pool, t, &s, &r);
    }
};

const Buf k_linear = {0x1000, 6, 3, 32, false}; // bytes between the rows
const Buf k_swizzled = {0x2000, 8, 4, 32, true};

} // namespace

// Import, GPU change, publish: the guest ends up with the GPU's words, and a
// guest edit of only stencil bytes (or only depth bits) of one texel keeps the
// GPU's other half; bytes between the rows change nothing on the GPU.
TEST_F(VkResidentDepth, ImportPublishAndPerTexelMerges)
{
    for (const Storage &st : k_storage)
        for (const Buf &b : {k_linear, k_swizzled}) {
            SCOPED_TRACE(std::string(st.what) + (b.swizzled ? ", swizzled" : ", pitch-linear"));
            make_pool(st);
            ml_vk_target *t = target(b.w, b.h);
            const std::vector<uint32_t> start = random_words(b);
            put_words(b, start);
            ASSERT_EQ(bind(t, b), 0);
            EXPECT_EQ(stat(ML_VK_RESIDENT_IMPORTS), 1u);
            EXPECT_EQ(t->morton_depth, (uint32_t)(st.gpu_layout && b.swizzled));
            EXPECT_EQ(gpu_words(t), start) << "imported exactly";

            // The same binding again with no guest writes changes nothing.
            ASSERT_EQ(bind(t, b), 0);
            EXPECT_EQ(stat(ML_VK_RESIDENT_IMPORTS), 1u);
            EXPECT_EQ(stat(ML_VK_RESIDENT_CPU_MERGES), 0u);

            gpu_fill(t, 0x400000, 0x33);
            EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, t), 1);
            EXPECT_EQ(ml_vk_depth_resident_dirty_target(pool), t);
            // The guest edits texel 1's stencil, texel 4's depth, and a byte between rows.
            std::vector<uint32_t> edit = start;
            edit[1] = (start[1] & 0xFFFFFF00u) | 0x5A;
            edit[4] = 0x123456u << 8 | (start[4] & 0xFF);
            put_words(b, edit);
            if (!b.swizzled)
                window[b.zeta + b.w * 4] ^= 0xFF;
            ASSERT_EQ(ml_vk_depth_resident_flush(pool), 0);
            EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, t), 0);
            EXPECT_EQ(stat(ML_VK_RESIDENT_CPU_MERGES), 1u);
            std::vector<uint32_t> want(edit.size(), 0x400000u << 8 | 0x33);
            want[1] = 0x400000u << 8 | 0x5A;
            want[4] = 0x123456u << 8 | 0x33;
            EXPECT_EQ(guest_words(b), want);
            EXPECT_EQ(gpu_words(t), want);
            if (!b.swizzled) {
                // Only the bytes between the rows change: no merge.
                window[b.zeta + b.w * 4 + 1] ^= 0xFF;
                ASSERT_EQ(bind(t, b), 0);
                EXPECT_EQ(stat(ML_VK_RESIDENT_CPU_MERGES), 1u);
            }
            EXPECT_EQ(stat(ML_VK_RESIDENT_WRITEBACKS), 1u);
            ASSERT_EQ(ml_vk_depth_resident_release(pool), 0);
        }
}

// A dirty entry switching to another depth buffer publishes before the other
// is imported; the same surface on another target moves by a GPU copy.
TEST_F(VkResidentDepth, SwitchesPublishAndGpuCopiesMove)
{
    for (const Storage &st : k_storage) {
        SCOPED_TRACE(st.what);
        make_pool(st);
        const Buf other = {0x3000, 8, 4, 32, true};
        ml_vk_target *a = target(8, 4), *b = target(8, 4);
        const std::vector<uint32_t> first = random_words(k_swizzled), second = random_words(other);
        put_words(k_swizzled, first);
        put_words(other, second);
        ASSERT_EQ(bind(a, k_swizzled), 0);
        gpu_fill(a, 0x7ABCDE, 0x11);
        ASSERT_EQ(bind(a, other), 0);
        EXPECT_EQ(guest_words(k_swizzled), std::vector<uint32_t>(32, 0x7ABCDEu << 8 | 0x11)) << "published";
        EXPECT_EQ(gpu_words(a), second) << "then imported";
        EXPECT_EQ(stat(ML_VK_RESIDENT_DIRTY_SWITCHES + 0), 1u) << "same target, disjoint";

        gpu_fill(a, 0x0F0F0F, 0x22);
        ASSERT_EQ(bind(b, other), 0);
        EXPECT_EQ(stat(ML_VK_RESIDENT_GPU_COPIES), 1u);
        EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, b), 1) << "b holds the newer depth";
        EXPECT_EQ(gpu_words(b), std::vector<uint32_t>(32, 0x0F0F0Fu << 8 | 0x22));
        EXPECT_EQ(guest_words(other), second) << "nothing published by the copy";
        ASSERT_EQ(ml_vk_depth_resident_release(pool), 0);
        EXPECT_EQ(guest_words(other), std::vector<uint32_t>(32, 0x0F0F0Fu << 8 | 0x22));
    }
}

// With multiple entries: a clear binding drops an overlapping entry's depth
// unpublished; a fifth buffer evicts the entry made current longest ago
// (published); spans over 16 MiB release the lower entries first, and a
// single larger buffer is still bound alone.
TEST_F(VkResidentDepth, ClearBindingLruAndBudget)
{
    make_pool(k_storage[0], 1);
    std::vector<Buf> bufs;
    std::vector<ml_vk_target *> ts;
    for (uint32_t i = 0; i < 5; i++) {
        bufs.push_back({0x1000 + i * 0x1000, 8, 4, 32, true});
        ts.push_back(target(8, 4));
        put_words(bufs[i], random_words(bufs[i]));
    }
    const std::vector<uint32_t> kept = guest_words(bufs[0]);
    ASSERT_EQ(bind(ts[0], bufs[0]), 0);
    gpu_fill(ts[0], 0x010203, 0x44);
    ASSERT_EQ(bind(ts[1], bufs[0], 1), 0) << "a clear binding of the same surface on another target";
    EXPECT_EQ(guest_words(bufs[0]), kept) << "dropped, not published";
    EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, ts[0]), 0);
    ASSERT_EQ(ml_vk_depth_resident_release(pool), 0);

    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(bind(ts[i], bufs[i]), 0);
        gpu_fill(ts[i], 0x100000 * (i + 1), (uint8_t)i);
    }
    ASSERT_EQ(bind(ts[1], bufs[1]), 0) << "the fast path renews nothing";
    ASSERT_EQ(bind(ts[4], bufs[4]), 0);
    EXPECT_EQ(guest_words(bufs[0]), std::vector<uint32_t>(32, 0x100000u << 8 | 0)) << "the oldest, published";
    EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, ts[1]), 1) << "still resident";
    EXPECT_EQ(pool->entries[0]->target, ts[4]);
    ASSERT_EQ(ml_vk_depth_resident_release(pool), 0);

    // Budget: two-row buffers whose pitch makes their span 6 MiB, then 20 MiB.
    window.assign(48u << 20, 0);
    make_pool(k_storage[1], 1);
    const uint32_t six = 6u << 20;
    std::vector<Buf> big;
    for (uint32_t i = 0; i < 3; i++)
        big.push_back({0x1000 + i * (six + 0x1000), 4, 2, six, false});
    ml_vk_target *small[3] = {target(4, 2), target(4, 2), target(4, 2)};
    ASSERT_EQ(bind(small[0], big[0]), 0);
    ASSERT_EQ(bind(small[1], big[1]), 0);
    ASSERT_EQ(bind(small[2], big[2]), 0);
    // 18 MiB: the lowest entry let go (and then reused).
    EXPECT_EQ(ml_vk_depth_resident_check_color(pool, big[0].zeta, 4), 0);
    EXPECT_EQ(ml_vk_depth_resident_check_color(pool, big[1].zeta, 4), -8);
    EXPECT_EQ(ml_vk_depth_resident_check_color(pool, big[2].zeta, 4), -8);
    EXPECT_EQ(pool->entries[0]->target, small[2]);
    EXPECT_EQ(pool->entries[1]->target, small[1]);
    const Buf huge = {0x1000, 4, 2, 20u << 20, false};
    ASSERT_EQ(bind(small[0], huge), 0);
    for (int i = 0; i < ML_VK_RESIDENT_ENTRIES; i++)
        if (pool->entries[i])
            EXPECT_EQ(pool->entries[i]->target, i == 0 ? small[0] : nullptr) << "entry " << i;
    ASSERT_EQ(ml_vk_depth_resident_release(pool), 0);
}

// Reuse clean: a target's depth parked at a switch comes back without an
// import while the guest bytes are unchanged; one changed byte imports.
TEST_F(VkResidentDepth, ParkedDepthIsReusedWhileTheGuestBytesStand)
{
    make_pool(k_storage[0]);
    ml_vk_depth_resident_reuse_clean(pool, 1);
    const Buf x = k_swizzled, y = {0x3000, 8, 4, 32, true};
    ml_vk_target *a = target(8, 4), *b = target(8, 4);
    put_words(x, random_words(x));
    put_words(y, random_words(y));
    ASSERT_EQ(bind(a, x), 0);
    ASSERT_EQ(bind(b, y), 0);
    ASSERT_EQ(bind(a, x), 0);
    EXPECT_EQ(stat(ML_VK_RESIDENT_CLEAN_REUSES), 1u);
    EXPECT_EQ(stat(ML_VK_RESIDENT_IMPORTS), 2u);
    EXPECT_EQ(gpu_words(a), guest_words(x));
    ASSERT_EQ(bind(b, y), 0);
    EXPECT_EQ(stat(ML_VK_RESIDENT_CLEAN_REUSES), 2u) << "b's depth was parked too";
    window[x.zeta + 5] ^= 1;
    ASSERT_EQ(bind(a, x), 0);
    EXPECT_EQ(stat(ML_VK_RESIDENT_CLEAN_REUSES), 2u);
    EXPECT_EQ(stat(ML_VK_RESIDENT_IMPORTS), 3u);
    EXPECT_EQ(gpu_words(a), guest_words(x));
    EXPECT_EQ(ml_vk_depth_resident_packed(pool, 0), -3) << "after a binding";
    EXPECT_EQ(pool->entries[0]->packed_storage, 1u);
}

// flush_many: refusals before anything is published; two dirty entries with
// one listed colour, all read-backs begun before the first end.
TEST_F(VkResidentDepth, FlushManyAndTheGuards)
{
    for (const Storage &st : k_storage) {
        SCOPED_TRACE(st.what);
        make_pool(st, 1);
        const Buf y = {0x3000, 8, 4, 32, true};
        ml_vk_target *a = target(8, 4), *b = target(8, 4), *c = target(8, 4);
        put_words(k_swizzled, random_words(k_swizzled));
        put_words(y, random_words(y));
        ASSERT_EQ(bind(a, k_swizzled), 0);
        ASSERT_EQ(bind(b, y), 0);
        gpu_fill(b, 0x222222, 2);
        std::vector<uint8_t> color(8 * 4 * 4, 0xEE);
        const ml_vk_depth_flush_item clean[1] = {{a, color.data(), color.size()}};
        EXPECT_EQ(ml_vk_depth_resident_flush_many(pool, clean, 1), -3) << "a listed target not dirty";
        const ml_vk_depth_flush_item twice[2] = {{b, color.data(), color.size()}, {b, color.data(), color.size()}};
        EXPECT_EQ(ml_vk_depth_resident_flush_many(pool, twice, 2), -3);
        const ml_vk_depth_flush_item unbound[1] = {{c, color.data(), color.size()}};
        EXPECT_EQ(ml_vk_depth_resident_flush_many(pool, unbound, 1), -3);
        EXPECT_EQ(ml_vk_depth_resident_flush_many(pool, nullptr, 1), -3);
        EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, b), 1) << "nothing published";
        ASSERT_EQ(bind(a, k_swizzled), 0);
        gpu_fill(a, 0x111111, 1);
        const ml_vk_depth_flush_item listed[1] = {{b, color.data(), color.size()}};
        ASSERT_EQ(ml_vk_depth_resident_flush_many(pool, listed, 1), 0);
        EXPECT_EQ(stat(ML_VK_RESIDENT_QUEUED_READBACKS), 2u);
        EXPECT_EQ(guest_words(k_swizzled), std::vector<uint32_t>(32, 0x111111u << 8 | 1));
        EXPECT_EQ(guest_words(y), std::vector<uint32_t>(32, 0x222222u << 8 | 2));
        EXPECT_EQ(color[3], 255) << "b's colour read in the same pass";

        // Sampling: a texture over b's range publishes b; one whose span cannot
        // be computed publishes every dirty entry.
        ASSERT_EQ(bind(b, y), 0);
        gpu_fill(b, 0x333333, 3);
        nv2a_texture_desc far = {};
        far.texel_addr = 0x8000;
        far.width = far.height = 4;
        far.pitch = 16;
        far.format = 0x06; // A8R8G8B8, swizzled
        far.levels = 1;
        ASSERT_EQ(ml_vk_depth_resident_sample(pool, &far), 0);
        EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, b), 1) << "no overlap";
        nv2a_texture_desc unknown = {};
        ASSERT_EQ(ml_vk_depth_resident_sample(pool, &unknown), 0);
        EXPECT_EQ(ml_vk_depth_resident_target_dirty(pool, b), 0);
        EXPECT_EQ(guest_words(y), std::vector<uint32_t>(32, 0x333333u << 8 | 3));

        // Colour guards: check refuses, prepare publishes and lets go.
        ASSERT_EQ(bind(b, y), 0);
        gpu_fill(b, 0x444444, 4);
        EXPECT_EQ(ml_vk_depth_resident_check_color(pool, y.zeta + 64, 16), -8);
        EXPECT_EQ(ml_vk_depth_resident_check_color(pool, 0x8000, 16), 0);
        EXPECT_EQ(ml_vk_depth_resident_prepare_color(pool, y.zeta + 64, 16), 0);
        EXPECT_EQ(guest_words(y), std::vector<uint32_t>(32, 0x444444u << 8 | 4)) << "published";
        EXPECT_EQ(ml_vk_depth_resident_check_color(pool, y.zeta + 64, 16), 0) << "let go";
        EXPECT_EQ(ml_vk_depth_resident_check_color(pool, k_swizzled.zeta, 4), -8) << "a stays";
        ASSERT_EQ(ml_vk_depth_resident_release(pool), 0);
    }
}

// Bad guest bindings are refused without touching anything.
TEST_F(VkResidentDepth, BadBindingsAreRefused)
{
    make_pool(k_storage[0]);
    ml_vk_target *t = target(8, 4);
    const nv2a_surface_desc s = surface_of(k_swizzled);
    nv2a_render_state r = state_of(k_swizzled);
    struct Case {
        const char *what;
        uint32_t zeta, format, pitch;
        int result;
    } cases[] = {
        {"zeta 0", 0, r.surface_format, 32, -3},
        {"Z16", r.zeta_addr, (r.surface_format & ~0xF0u) | (1u << 4), 32, -3},
        {"past the window", (uint32_t)window.size() - 64, r.surface_format, 32, -3},
        {"pitch too small", k_linear.zeta, state_of(k_linear).surface_format, 8, -3},
    };
    for (const Case &c : cases) {
        nv2a_render_state bad = r;
        bad.zeta_addr = c.zeta;
        bad.surface_format = c.format;
        bad.zeta_pitch = c.pitch;
        EXPECT_EQ(ml_vk_depth_resident_bind(pool, t, &s, &bad), c.result) << c.what;
    }
    const nv2a_surface_desc wrong = surface_of(Buf{0x1000, 4, 4, 16, true});
    EXPECT_EQ(ml_vk_depth_resident_bind(pool, t, &wrong, &r), -3) << "not the target's size";
    EXPECT_EQ(pool->entries[0]->target, nullptr);
    EXPECT_EQ(ml_vk_depth_resident_create(nullptr, 1, &pool), -3);
    EXPECT_EQ(ml_vk_ranges_overlap(0, 0, 0, 4), 0);
    EXPECT_EQ(ml_vk_ranges_overlap(8, 4, 4, 4), 0);
    EXPECT_EQ(ml_vk_ranges_overlap(8, 4, 4, 5), 1);
    EXPECT_EQ(ml_vk_ranges_overlap(4, 5, 8, 1), 1);
}

// ---- With the guest write watch --------------------------------------------------------------------

namespace {

std::atomic<ml_guest_write_watch *> g_watch;
int g_fault_entry;

int watch_fault(plat_fault_record *r, void *)
{
    ml_guest_write_watch *w = g_watch.load(std::memory_order_acquire);
    return w && ml_guest_write_watch_fault(w, r->addr, ml_guest_write_fault_is_write(r)) ? PLAT_FAULT_HANDLED
                                                                                         : PLAT_FAULT_NOT_MINE;
}

class VkResidentDepthWatched : public VkResidentDepth {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(plat_fault_install(), 1);
        g_fault_entry = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, watch_fault, nullptr);
        ASSERT_NE(g_fault_entry, 0);
    }
    static void TearDownTestSuite() { plat_fault_unregister(g_fault_entry); }
    void TearDown() override
    {
        ml_vk_depth_resident_destroy(pool); // leases go before the watch
        pool = nullptr;
        g_watch.store(nullptr);
        if (watch)
            EXPECT_EQ(ml_guest_write_watch_destroy(watch), 1);
        if (mapped != MAP_FAILED)
            munmap(mapped, kBytes);
        VkResidentDepth::TearDown();
    }
    static constexpr size_t kBytes = 1 << 16;
    void *mapped = MAP_FAILED;
    ml_guest_write_watch *watch = nullptr;
    uint8_t *base = nullptr;
    ml_guest_write_stats stats()
    {
        ml_guest_write_stats s;
        ml_guest_write_watch_stats(watch, &s);
        return s;
    }
};

} // namespace

// The lease decides first: a repeated binding without guest writes finds the
// lease unchanged; the own write of a publish does not count as a guest
// change; a guest store into the range is caught and merged.
TEST_F(VkResidentDepthWatched, TheLeaseSeesGuestWritesAndNotOwnWrites)
{
    mapped = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    base = (uint8_t *)mapped;
    const ml_guest_write_view view = {base, kBytes};
    watch = ml_guest_write_watch_create(&view, 1);
    ASSERT_NE(watch, nullptr);
    g_watch.store(watch);
    ASSERT_EQ(ml_vk_depth_resident_create(base, kBytes, &pool), 0);
    ml_vk_depth_resident_write_watch(pool, watch);
    ml_vk_depth_resident_gpu_layout(pool, 1);
    ml_vk_target *t = target(8, 4);
    const Buf b = k_swizzled;
    const nv2a_surface_desc s = surface_of(b);
    const nv2a_render_state r = state_of(b);
    std::vector<uint32_t> words((size_t)b.w * b.h, 0x01020304u);
    ASSERT_EQ(ml_vk_guest_z24s8_store(&s, &r, base, kBytes, words.data()), 0);
    ASSERT_EQ(ml_vk_depth_resident_bind(pool, t, &s, &r), 0);
    ASSERT_EQ(ml_vk_depth_resident_bind(pool, t, &s, &r), 0); // a lease's first check reports a change
    const uint64_t unchanged = stats().checks_unchanged;
    ASSERT_EQ(ml_vk_depth_resident_bind(pool, t, &s, &r), 0);
    EXPECT_EQ(stats().checks_unchanged, unchanged + 1) << "only the lease was checked";

    gpu_fill(t, 0x0A0B0C, 0x0D);
    ASSERT_EQ(ml_vk_depth_resident_flush(pool), 0);
    std::vector<uint32_t> back(words.size());
    ASSERT_EQ(ml_vk_guest_z24s8_load(&s, &r, base, kBytes, back.data()), 0);
    EXPECT_EQ(back, std::vector<uint32_t>(words.size(), 0x0A0B0Cu << 8 | 0x0D));
    const uint64_t after_publish = stats().checks_unchanged;
    ASSERT_EQ(ml_vk_depth_resident_bind(pool, t, &s, &r), 0);
    EXPECT_EQ(stats().checks_unchanged, after_publish + 1) << "the publish was our own write";
    EXPECT_EQ(stat(ML_VK_RESIDENT_CPU_MERGES), 0u);

    // A guest store: the stencil byte of the first texel (Morton index 0).
    *(volatile uint8_t *)(base + b.zeta) = 0x77;
    ASSERT_EQ(ml_vk_depth_resident_bind(pool, t, &s, &r), 0);
    EXPECT_EQ(stat(ML_VK_RESIDENT_CPU_MERGES), 1u);
    std::vector<uint32_t> want(words.size(), 0x0A0B0Cu << 8 | 0x0D);
    want[0] = 0x0A0B0Cu << 8 | 0x77;
    EXPECT_EQ(gpu_words(t), want);
}
