// Raw draws recorded by a target: the checks of a raw parameter block before
// its draw, and the merging of identical small raw draws into one instanced
// draw (counted through the device's function table), whose pixels equal the
// same draws recorded one by one; a merge never lets a draw's storage range
// pass the device's limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nv2a/nv2a_backend.h"
#include "support/raw_quad.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"

namespace {

const float BLACK[4] = {0, 0, 0, 1};
const uint32_t W = 64, H = 64;

// Draw calls recorded and the instances they draw.
struct draw_call {
    uint32_t indices, instances;
};
std::vector<draw_call> s_calls;

VKAPI_ATTR void VKAPI_CALL count_draw(VkCommandBuffer cb, uint32_t n, uint32_t instances, uint32_t first, int32_t base,
                                      uint32_t first_instance)
{
    s_calls.push_back({n, instances});
    ml_vk_fn_loader()->CmdDrawIndexed(cb, n, instances, first, base, first_instance);
}

class VkRawDraw : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ml_vk_merge_draws_reset();
    }
    void TearDown() override
    {
        *ml_vk_fn_edit(dev.device) = *ml_vk_fn_loader();
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        ml_vk_fixed_scratch_release(&scratch);
        unsetenv("MARLUNE_VULKAN_MERGE_DRAWS");
        ml_vk_merge_draws_reset();
        VkTest::TearDown();
    }
    // A cleared target with batching on and colour read-backs deferred.
    ml_vk_target *batched(void)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H,
                                            VK_FORMAT_D32_SFLOAT_S8_UINT, &t),
                  0);
        if (!t)
            return nullptr;
        targets.push_back(t);
        dst.assign((size_t)W * H * 4, 0);
        EXPECT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
        EXPECT_EQ(ml_vk_target_batching(t, 1), 0);
        ml_vk_target_defer_color_readback(t, 1);
        return t;
    }
    // The draw as the back end makes it: prepared, then translated for the surface.
    int draw(ml_vk_target *t, raw_quad &q)
    {
        nv2a_render_state rs = {};
        rs.color_mask = 0x01010101;
        nv2a_draw_batch b = {};
        b.render_state = &rs;
        b.raw = &q.raw;
        const nv2a_surface_desc surface = {0x80000000u, W, H, W * 4, 4, 1, 1};
        ml_vk_raw_prepared p;
        int r = ml_vk_raw_prepare_reuse(&q.raw, &p, &scratch);
        EXPECT_EQ(r, 0);
        if (r)
            return r;
        r = ml_vk_nv2a_draw_fixed_resolved_read(t, &surface, &b, &p, nullptr, nullptr, nullptr, dst.data(),
                                                dst.size());
        ml_vk_fixed_release(&p);
        return r;
    }
    std::vector<uint8_t> pixels(ml_vk_target *t)
    {
        std::vector<uint8_t> out((size_t)W * H * 4, 0);
        EXPECT_EQ(ml_vk_target_read_color(t, out.data(), out.size()), 0);
        return out;
    }
    void count_draws()
    {
        s_calls.clear();
        ml_vk_fn_edit(dev.device)->CmdDrawIndexed = count_draw;
    }

    std::vector<ml_vk_target *> targets;
    std::vector<uint8_t> dst;
    ml_vk_raw_scratch scratch = {};
};

// Ten quads in a row, each its own colour: vertex bytes differ, nothing else.
std::vector<std::unique_ptr<raw_quad>> ten_quads(void)
{
    std::vector<std::unique_ptr<raw_quad>> q;
    for (uint32_t i = 0; i < 10; i++)
        q.push_back(std::make_unique<raw_quad>(
            2.0f + 6.0f * (float)i, 8.0f + 4.0f * (float)i, 5.0f,
            0xFF000000u | (25u * i + 20u) << 16 | (200u - 15u * i) << 8 | (i & 1 ? 0xF0u : 0x30u)));
    return q;
}

// The 10 draws become one draw call of 10 instances; with merging off they
// are 10 calls of one instance, and the pixels are the same. Each quad's
// centre has its own colour (what the draws asked for).
TEST_F(VkRawDraw, IdenticalSmallDrawsMergeIntoOneInstancedDraw)
{
    std::vector<uint8_t> image[2];
    for (int merge = 1; merge >= 0; merge--) {
        setenv("MARLUNE_VULKAN_MERGE_DRAWS", merge ? "1" : "0", 1);
        ml_vk_merge_draws_reset();
        ml_vk_target *t = batched();
        ASSERT_NE(t, nullptr);
        std::vector<std::unique_ptr<raw_quad>> quads = ten_quads();
        count_draws();
        for (auto &q : quads)
            ASSERT_EQ(draw(t, *q), 0);
        ASSERT_EQ(ml_vk_target_finish(t), 0);
        *ml_vk_fn_edit(dev.device) = *ml_vk_fn_loader();
        if (merge) {
            ASSERT_EQ(s_calls.size(), 1u);
            EXPECT_EQ(s_calls[0].instances, 10u);
            EXPECT_EQ(s_calls[0].indices, 6u);
        } else {
            ASSERT_EQ(s_calls.size(), 10u);
            for (const draw_call &c : s_calls)
                EXPECT_EQ(c.instances, 1u);
        }
        image[merge] = pixels(t);
        for (uint32_t i = 0; i < 10; i++) {
            const uint32_t x = 4 + 6 * i, y = 10 + 4 * i;
            const uint8_t *px = &image[merge][((size_t)y * W + x) * 4];
            const uint32_t c = quads[i]->color[0];
            EXPECT_EQ(px[0], (c >> 16) & 0xFF) << "quad " << i << " merge " << merge;
            EXPECT_EQ(px[1], (c >> 8) & 0xFF) << "quad " << i << " merge " << merge;
            EXPECT_EQ(px[2], c & 0xFF) << "quad " << i << " merge " << merge;
        }
    }
    EXPECT_TRUE(image[0] == image[1]) << "merged and separate draws give the same pixels";
}

// What ends a run of merged draws: draws that differ in their indices, a
// draw with more than 64 indices (never mergeable), and the device's storage
// range (lowered here), which a merged draw's vertices never pass.
TEST_F(VkRawDraw, MergesStopWhereTheDrawsOrTheStorageRangeDiffer)
{
    struct Case {
        const char *what;
        int other_indices;         // every other draw lists its triangles in another order
        uint32_t index_count;      // of every draw (the quad repeated: a multiple of 6)
        uint32_t storage_draws;    // the storage range in draws' vertex bytes (0: the device's)
        std::vector<uint32_t> want; // instances per draw call
    } cases[] = {
        {"identical", 0, 6, 0, {10}},
        {"other indices", 1, 6, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"66 indices", 0, 66, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"60 indices", 0, 60, 0, {10}},
        {"storage range of 3 draws", 0, 6, 3, {3, 3, 3, 1}},
    };
    for (const Case &c : cases) {
        ml_vk_target *t = batched();
        ASSERT_NE(t, nullptr);
        std::vector<std::unique_ptr<raw_quad>> quads = ten_quads();
        std::vector<uint16_t> idx;
        for (uint32_t k = 0; k < c.index_count / 6; k++)
            idx.insert(idx.end(), {0, 1, 2, 2, 1, 3});
        for (size_t i = 0; i < quads.size(); i++)
            quads[i]->set_indices(c.other_indices && (i & 1) ? std::vector<uint16_t>{1, 2, 0, 1, 3, 2} : idx);
        if (c.storage_draws) {
            // The first draw's snapshot size, as prepared.
            ml_vk_raw_prepared p;
            ASSERT_EQ(ml_vk_raw_prepare_reuse(&quads[0]->raw, &p, &scratch), 0);
            ASSERT_NE(p.params.snapshot_bytes, 0u);
            t->max_storage_range = (uint64_t)c.storage_draws * p.params.snapshot_bytes;
            ml_vk_fixed_release(&p);
        }
        count_draws();
        for (auto &q : quads)
            ASSERT_EQ(draw(t, *q), 0) << c.what;
        ASSERT_EQ(ml_vk_target_finish(t), 0) << c.what;
        *ml_vk_fn_edit(dev.device) = *ml_vk_fn_loader();
        std::vector<uint32_t> got;
        for (const draw_call &d : s_calls)
            got.push_back(d.instances);
        EXPECT_EQ(got, c.want) << c.what;
        // Every quad is drawn whatever the merging.
        const std::vector<uint8_t> image = pixels(t);
        for (uint32_t i = 0; i < 10; i++) {
            const uint32_t x = 4 + 6 * i, y = 10 + 4 * i;
            EXPECT_EQ(image[((size_t)y * W + x) * 4 + 1], (quads[i]->color[0] >> 8) & 0xFF) << c.what << " quad " << i;
        }
    }
    EXPECT_TRUE(messages().empty());
}

// A raw parameter block is checked before anything is recorded: -3 for each
// fault below, 0 for the block as prepared.
TEST_F(VkRawDraw, FixedDrawChecksItsParameterBlock)
{
    ml_vk_target *t = batched();
    ASSERT_NE(t, nullptr);
    raw_quad q(4, 4, 8, 0xFF00FF00u);
    ml_vk_raw_prepared p;
    ASSERT_EQ(ml_vk_raw_prepare_reuse(&q.raw, &p, &scratch), 0);
    ASSERT_NE(p.params.snapshot_bytes, 0u);
    p.params.surface_size[0] = (float)W;
    p.params.surface_size[1] = (float)H;
    p.params.clip_range[0] = 0.0f;
    p.params.clip_range[1] = 16777215.0f;
    p.params.texture_size[0] = p.params.texture_size[1] = 1.0f;
    p.params.render_scale = 1.0f;
    const ml_vk_raw_params good = p.params;
    struct Case {
        const char *what;
        void (*spoil)(ml_vk_raw_params *);
        uint32_t vertex_count; // 0: as prepared
    } cases[] = {
        {"program longer than the store", [](ml_vk_raw_params *b) { b->program_length = 137; }, 0},
        {"no surface width", [](ml_vk_raw_params *b) { b->surface_size[0] = 0.0f; }, 0},
        {"no surface height", [](ml_vk_raw_params *b) { b->surface_size[1] = 0.0f; }, 0},
        {"clip range not ordered", [](ml_vk_raw_params *b) { b->clip_range[1] = b->clip_range[0]; }, 0},
        {"clip range NaN", [](ml_vk_raw_params *b) { b->clip_range[1] = std::nanf(""); }, 0},
        {"snapshot not a multiple of 4", [](ml_vk_raw_params *b) { b->snapshot_bytes += 2; }, 0},
        {"unknown attribute type", [](ml_vk_raw_params *b) { b->formats[5] = 4u << 8 | 9u; }, 0},
        {"attribute of 5 components", [](ml_vk_raw_params *b) { b->formats[0] = 5u << 8 | 3u; }, 0},
        {"8th attribute past the closing word", [](ml_vk_raw_params *b) { b->offsets[7] = b->snapshot_bytes - 16; }, 0},
        // 3 x 0x55555556 wraps to 2 in 32 bits.
        {"stride that wraps 32 bits", [](ml_vk_raw_params *b) { b->strides[0] = 0x55555556u; }, 0},
    };
    nv2a_render_state rs = {};
    rs.color_mask = 0x01010101;
    for (const Case &c : cases) {
        p.params = good;
        c.spoil(&p.params);
        const uint32_t n = c.vertex_count ? c.vertex_count : p.vertex_count;
        EXPECT_EQ(ml_vk_target_draw_fixed_read(t, &p.params, p.vertex_data, n, p.indices, p.index_count, &rs, nullptr,
                                               nullptr, nullptr, 0, nullptr, dst.data(), dst.size()),
                  -3)
            << c.what;
    }
    EXPECT_EQ(ml_vk_target_draw_fixed_read(t, nullptr, p.vertex_data, p.vertex_count, p.indices, p.index_count, &rs,
                                           nullptr, nullptr, nullptr, 0, nullptr, dst.data(), dst.size()),
              -3)
        << "no block";
    p.params = good;
    EXPECT_EQ(ml_vk_target_draw_fixed_read(t, &p.params, p.vertex_data, p.vertex_count, p.indices, p.index_count, &rs,
                                           nullptr, nullptr, nullptr, 0, nullptr, dst.data(), dst.size()),
              0);
    ASSERT_EQ(ml_vk_target_finish(t), 0);
    const std::vector<uint8_t> image = pixels(t);
    EXPECT_EQ(image[((size_t)8 * W + 8) * 4 + 1], 0xFF) << "the good block drew its quad";
    EXPECT_EQ(image[((size_t)8 * W + 8) * 4 + 0], 0x00);
    ml_vk_fixed_release(&p);
}

} // namespace
