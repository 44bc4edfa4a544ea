// A target's colour image as a texture and as an export, on lavapipe with
// validation and synchronization validation: snapshots taken with and without
// an open batch hold what the target's own read-back gives, and a refresh
// copies the new colour into the same texture; loans are views of the live
// colour image sampled by another target's draws without hazards, with the
// refusals that send the caller to a snapshot; the copies recorded into a
// caller's command buffer and the export copies hold the target's pixels;
// an exportable target (on a device with external memory) shows the same
// pixels on a second device that imports its memory, its release is taken
// back through the claim callback, and the process's descriptors return to
// their count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/proc_maps.h"
#include "support/vk_external.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "vulkan/vk_batch.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"
#include "vulkan/vk_target_texture.h"
#include "vulkan/vk_texture.h"

namespace {

struct Vertex {
    float pos[4];
    float middle[23]; // texture coordinate at 0 and 1
    float color[4];
};
static_assert(sizeof(Vertex) == ML_VK_DRAW_VERTEX_BYTES, "the draw vertex");

const float BLACK[4] = {0, 0, 0, 0};
const float TEAL[4] = {0.2f, 0.4f, 0.6f, 1.0f};
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};


VkSamplerCreateInfo nearest_sampler(void)
{
    VkSamplerCreateInfo s = {};
    s.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    s.magFilter = s.minFilter = VK_FILTER_NEAREST;
    s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    s.addressModeU = s.addressModeV = s.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    s.maxAnisotropy = 1.0f;
    s.maxLod = 0.25f;
    return s;
}

void note_returned(void *user, ml_vk_texture *t) { ((std::vector<ml_vk_texture *> *)user)->push_back(t); }

class VkTargetTexture : public VkTest {
protected:
    std::vector<ml_vk_target *> targets;

    void SetUp() override
    {
        VkTest::SetUp();
        ml_vk_defer_pass_reset();
        ml_vk_pass_clear_reset();
    }
    void TearDown() override
    {
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    // A target on the given device, cleared to the colour (initialised) when
    // one is given, batching on and read-backs deferred.
    ml_vk_target *make(const ml_vk_device &d, uint32_t w, uint32_t h, const float *clear, int exportable = 0)
    {
        ml_vk_target *t = vk_test_target_create(d, w, h, exportable);
        if (!t)
            return nullptr;
        targets.push_back(t);
        if (clear) {
            std::vector<uint8_t> dst((size_t)w * h * 4);
            EXPECT_EQ(ml_vk_target_clear_read(t, clear, dst.data(), dst.size()), 0);
        }
        EXPECT_EQ(ml_vk_target_batching(t, 1), 0);
        ml_vk_target_defer_color_readback(t, 1);
        EXPECT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
        return t;
    }
    ml_vk_target *make(uint32_t w, uint32_t h, const float *clear = BLACK) { return make(dev, w, h, clear); }
    void forget(ml_vk_target *t)
    {
        for (auto &k : targets)
            if (k == t)
                k = nullptr;
        ml_vk_target_destroy(t);
    }
    // A rectangle in pixels, one colour; with a texture, its coordinates
    // span the target and the colour modulates the texel.
    static int rect(ml_vk_target *t, double x0, double y0, double x1, double y1, const float color[4],
                    ml_vk_texture *texture = nullptr)
    {
        const double px[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
        Vertex v[4];
        memset(v, 0, sizeof v);
        for (int i = 0; i < 4; i++) {
            v[i].pos[0] = (float)(px[i][0] / t->width * 2.0 - 1.0);
            v[i].pos[1] = (float)(px[i][1] / t->height * 2.0 - 1.0);
            v[i].pos[3] = 1.0f;
            v[i].middle[0] = (float)(px[i][0] / t->width);
            v[i].middle[1] = (float)(px[i][1] / t->height);
            memcpy(v[i].color, color, 16);
        }
        const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
        nv2a_render_state st = {};
        st.color_mask = 0x01010101;
        std::vector<uint8_t> dst((size_t)t->width * t->height * 4);
        return ml_vk_target_draw_texture_read(t, nullptr, &v[0].pos[0], 4, idx, 6, &st, texture, dst.data(),
                                              dst.size());
    }
    static std::vector<uint8_t> read(ml_vk_target *t)
    {
        std::vector<uint8_t> out((size_t)t->width * t->height * 4, 0);
        EXPECT_EQ(ml_vk_target_read_color(t, out.data(), out.size()), 0);
        return out;
    }
    static std::vector<uint8_t> texels(ml_vk_texture *t)
    {
        std::vector<uint8_t> out((size_t)t->width * t->height * 4, 0xEE);
        EXPECT_EQ(ml_vk_texture_read_rgba(t, out.data(), out.size()), 0);
        return out;
    }
    static std::vector<uint8_t> words(const vk_scratch_buffer &b, uint64_t offset, uint64_t n)
    {
        const uint8_t *p = (const uint8_t *)b.words + offset;
        return std::vector<uint8_t>(p, p + n);
    }
    // The image (in the given layout, owned by the queue's family) copied into a fresh buffer.
    static std::vector<uint8_t> image_pixels(const ml_vk_device &d, VkImage image, uint32_t w, uint32_t h,
                                             VkImageLayout layout, VkAccessFlags written)
    {
        vk_scratch_buffer b;
        EXPECT_EQ(vk_scratch_buffer_make(&d, (VkDeviceSize)w * h * 4, &b), VK_SUCCESS);
        const vk_scratch_image img = {image, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, w, h};
        EXPECT_EQ(vk_scratch_run(&d,
                                 [&](VkCommandBuffer cb) {
                                     vk_scratch_image_barrier(cb, &img, VK_IMAGE_ASPECT_COLOR_BIT, layout,
                                                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                              VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, written,
                                                              VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                              VK_ACCESS_TRANSFER_READ_BIT);
                                     vk_scratch_copy(cb, &b, 0, &img, VK_IMAGE_ASPECT_COLOR_BIT, false);
                                     vk_scratch_host_read_barrier(cb, &b);
                                 }),
                  VK_SUCCESS);
        std::vector<uint8_t> out = words(b, 0, (uint64_t)w * h * 4);
        vk_scratch_buffer_free(&d, &b);
        return out;
    }
};

// ---- Snapshots -------------------------------------------------------------------------------------

// A snapshot of an initialised target with no batch open is a synchronous
// copy (its levels as asked); with a batch open the copy rides at the end of
// the batch, submitted without waiting, and still holds the drawn pixels. A
// refresh copies the newer colour into the same texture on both roads.
TEST_F(VkTargetTexture, SnapshotsAndRefreshesHoldTheTargetsColour)
{
    ml_vk_target *t = make(16, 8, TEAL);
    ml_vk_texture *snap = (ml_vk_texture *)1;
    EXPECT_EQ(ml_vk_target_snapshot_texture(t, 1, nullptr), -3);
    const uint32_t chain = ml_vk_texture_full_levels(16, 8);
    ASSERT_EQ(ml_vk_target_snapshot_texture(t, chain, &snap), 0) << "never drawn, initialised: the cleared image";
    EXPECT_EQ(ml_vk_texture_levels(snap), chain);
    EXPECT_EQ(texels(snap), read(t));
    const uint8_t teal[4] = {51, 102, 153, 255};
    EXPECT_EQ(0, memcmp(texels(snap).data(), teal, 4));
    ml_vk_texture_destroy(snap);

    uint64_t stats[ML_VK_RESOURCE_STATS_BYTES / 8];
    ml_vk_target_resource_stats(t, stats);
    const uint64_t snapshots = stats[ML_VK_STAT_SNAPSHOTS];
    ASSERT_EQ(rect(t, 4, 2, 12, 6, RED), 0);
    ASSERT_EQ(ml_vk_target_pending(t), 1u);
    ASSERT_EQ(ml_vk_target_snapshot_texture(t, 1, &snap), 0);
    ml_vk_target_resource_stats(t, stats);
    EXPECT_EQ(stats[ML_VK_STAT_SNAPSHOTS], snapshots + 1) << "the copy rode on the batch";
    EXPECT_EQ(ml_vk_target_pending(t), 0u) << "the batch was submitted";
    const std::vector<uint8_t> first = read(t);
    EXPECT_EQ(texels(snap), first);

    // Refresh with a batch open, then with none.
    ASSERT_EQ(rect(t, 0, 0, 4, 4, WHITE), 0);
    ASSERT_EQ(ml_vk_target_refresh_texture(t, snap), 0);
    EXPECT_EQ(ml_vk_target_pending(t), 0u);
    const std::vector<uint8_t> second = read(t);
    EXPECT_NE(second, first);
    EXPECT_EQ(texels(snap), second);
    ASSERT_EQ(rect(t, 12, 4, 16, 8, WHITE), 0);
    const std::vector<uint8_t> third = read(t);
    ASSERT_EQ(ml_vk_target_refresh_texture(t, snap), 0);
    EXPECT_EQ(texels(snap), third);

    // A texture that is not of this target's size, or no texture: refused.
    ml_vk_texture *other = nullptr;
    ASSERT_EQ(ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, 8, 8, 1,
                                               &other),
              0);
    EXPECT_EQ(ml_vk_target_refresh_texture(t, other), -3);
    EXPECT_EQ(ml_vk_target_refresh_texture(t, nullptr), -3);
    ml_vk_texture_destroy(other);
    ml_vk_texture_destroy(snap);

    // An uninitialised target has nothing to copy.
    ml_vk_target *fresh = make(8, 8, nullptr);
    snap = (ml_vk_texture *)1;
    EXPECT_EQ(ml_vk_target_snapshot_texture(fresh, 1, &snap), -3);
    EXPECT_EQ(snap, nullptr);
    EXPECT_EQ(ml_vk_target_snapshot_texture(nullptr, 1, &snap), -3);
}

// ---- Loans -----------------------------------------------------------------------------------------

// The reader samples the source's live colour image in the batch after the
// source drew: the view is the source's own, lent again without a copy to the
// same reader, and the same for a sampler that differs only in anisotropy,
// bias, compare op or minimum level. When the source draws again, the reader's
// batch that samples it is submitted first and the link ends. A reader whose
// pass has begun is submitted at the loan, and its next batch reads the
// source. Synchronization validation fails the test on any hazard.
TEST_F(VkTargetTexture, LentViewsAreSampledWithoutHazards)
{
    ml_vk_target *src = make(16, 16), *reader = make(16, 16);
    ASSERT_EQ(rect(src, 0, 0, 16, 16, TEAL), 0);
    const VkSamplerCreateInfo s = nearest_sampler();
    ml_vk_texture *view = nullptr;
    ASSERT_EQ(ml_vk_target_lend_texture(src, reader, 0, &s, &view), 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->image, src->color_image) << "no copy";
    EXPECT_EQ(src->live_reader, reader);
    ASSERT_EQ(reader->live_source_count, 1u);
    EXPECT_EQ(reader->live_sources[0].barrier_recorded, 0u) << "no reader batch was open";
    EXPECT_EQ(ml_vk_target_pending(src), 0u) << "the source's batch was submitted";

    std::vector<ml_vk_texture *> returned;
    ASSERT_EQ(rect(reader, 0, 0, 16, 16, WHITE, view), 0);
    ASSERT_EQ(ml_vk_target_retire_sample(reader, view, note_returned, &returned, 0), 0);
    EXPECT_EQ(reader->live_sources[0].barrier_recorded, 1u) << "the batch begin records the read barrier";

    VkSamplerCreateInfo close = s;
    close.maxAnisotropy = 4.0f;
    close.mipLodBias = 0.5f;
    close.compareOp = VK_COMPARE_OP_LESS;
    close.minLod = 0.125f;
    for (const VkSamplerCreateInfo *again : {&s, (const VkSamplerCreateInfo *)&close}) {
        ml_vk_texture *same = nullptr;
        ASSERT_EQ(ml_vk_target_lend_texture(src, reader, 0, again, &same), 0);
        EXPECT_EQ(same, view);
    }
    EXPECT_EQ(reader->live_source_count, 1u) << "one live link";
    EXPECT_EQ(src->lent_view_count, 1u);

    // The source draws again: the reader's batch goes first and the link ends.
    ASSERT_EQ(rect(src, 0, 0, 8, 8, RED), 0);
    EXPECT_EQ(src->live_reader, nullptr);
    EXPECT_EQ(reader->live_source_count, 0u);
    const std::vector<uint8_t> teal_everywhere = [] {
        std::vector<uint8_t> p(16 * 16 * 4);
        for (size_t i = 0; i < p.size(); i += 4)
            p[i] = 51, p[i + 1] = 102, p[i + 2] = 153, p[i + 3] = 255;
        return p;
    }();
    EXPECT_EQ(read(reader), teal_everywhere) << "the reader saw the source before its new draw";
    EXPECT_EQ(returned, std::vector<ml_vk_texture *>{view});
    const std::vector<uint8_t> source_now = read(src);
    EXPECT_NE(source_now, teal_everywhere);

    // A reader whose render pass has begun: submitted at the loan, its next batch samples.
    ASSERT_EQ(rect(reader, 0, 0, 16, 16, BLACK), 0);
    ASSERT_EQ(ml_vk_target_lend_texture(src, reader, 0, &s, &view), 0);
    EXPECT_EQ(ml_vk_target_pending(reader), 0u) << "submitted at the loan";
    EXPECT_EQ(reader->live_sources[0].barrier_recorded, 0u);
    ASSERT_EQ(rect(reader, 0, 0, 16, 16, WHITE, view), 0);
    ASSERT_EQ(ml_vk_target_retire_sample(reader, view, note_returned, &returned, 0), 0);
    EXPECT_EQ(read(reader), source_now);
    EXPECT_EQ(reader->live_source_count, 0u) << "the boundary ends the link";
    EXPECT_EQ(src->live_reader, nullptr);

    // A reader batch whose pass begin is still deferred (it holds a clear):
    // the read barrier goes into that batch at the loan.
    std::vector<uint8_t> scratch(16 * 16 * 4);
    ASSERT_EQ(ml_vk_target_clear_aspects_read(reader, 1, BLACK, 1.0f, 0, scratch.data(), scratch.size()), 0);
    ASSERT_EQ(reader->pass_deferred, 1);
    ASSERT_EQ(ml_vk_target_lend_texture(src, reader, 0, &s, &view), 0);
    EXPECT_EQ(reader->live_sources[0].barrier_recorded, 1u);
    EXPECT_EQ(ml_vk_target_pending(reader), 1u) << "the reader's batch stays open";
    ASSERT_EQ(rect(reader, 0, 0, 16, 16, WHITE, view), 0);
    ASSERT_EQ(ml_vk_target_retire_sample(reader, view, note_returned, &returned, 0), 0);
    EXPECT_EQ(read(reader), source_now);
    EXPECT_EQ(src->live_reader, nullptr);
}

// Lending answers 1 whenever it is not possible: the caller snapshots instead.
TEST_F(VkTargetTexture, LoansThatCannotBeMadeAnswerOne)
{
    ml_vk_target *src = make(8, 8), *reader = make(8, 8), *fresh = make(8, 8, nullptr);
    const VkSamplerCreateInfo s = nearest_sampler();
    ml_vk_texture *view = (ml_vk_texture *)1;
    struct Case {
        const char *what;
        ml_vk_target *source, *reader;
        const VkSamplerCreateInfo *sampler;
        int unsampled;
    } cases[] = {
        {"to itself", src, src, &s, 0},
        {"no sampler", src, reader, nullptr, 0},
        {"no source", nullptr, reader, &s, 0},
        {"no reader", src, nullptr, &s, 0},
        {"an uninitialised source", fresh, reader, &s, 0},
        {"a colour image without sampled use", src, reader, &s, 1},
    };
    for (const Case &c : cases) {
        if (c.unsampled)
            src->color_sampled = 0;
        EXPECT_EQ(ml_vk_target_lend_texture(c.source, c.reader, 0, c.sampler, &view), 1) << c.what;
        EXPECT_EQ(view, nullptr) << c.what;
        src->color_sampled = 1;
    }
    EXPECT_EQ(ml_vk_target_lend_texture(src, reader, 0, &s, nullptr), 1);

    // Eight distinct keys per source; the ninth answers 1.
    const VkSamplerAddressMode modes[4] = {VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
                                           VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER};
    std::vector<ml_vk_texture *> views;
    for (int alpha_one : {0, 1})
        for (VkSamplerAddressMode m : modes) {
            VkSamplerCreateInfo k = s;
            k.addressModeU = m;
            ASSERT_EQ(ml_vk_target_lend_texture(src, reader, alpha_one, &k, &view), 0);
            views.push_back(view);
        }
    EXPECT_EQ(src->lent_view_count, 8u);
    for (size_t i = 1; i < views.size(); i++)
        EXPECT_NE(views[i], views[i - 1]);
    VkSamplerCreateInfo ninth = s;
    ninth.magFilter = VK_FILTER_LINEAR;
    EXPECT_EQ(ml_vk_target_lend_texture(src, reader, 0, &ninth, &view), 1);
    EXPECT_EQ(ml_vk_target_lend_texture(src, reader, 1, &s, &view), 0) << "a key seen before is still lent";
    uint8_t a[48], b[48];
    ml_vk_lent_view_key(0, &s, a);
    ml_vk_lent_view_key(0, &ninth, b);
    EXPECT_NE(memcmp(a, b, 48), 0);

    // A reader holds eight sources at most.
    std::vector<ml_vk_target *> sources;
    for (int i = 0; i < 8; i++)
        sources.push_back(make(8, 8));
    ml_vk_target *other_reader = make(8, 8);
    for (ml_vk_target *t : sources)
        ASSERT_EQ(ml_vk_target_lend_texture(t, other_reader, 0, &s, &view), 0);
    EXPECT_EQ(ml_vk_target_lend_texture(src, other_reader, 0, &s, &view), 1);
    EXPECT_EQ(src->live_reader, reader) << "a refused loan leaves the source's link alone";
}

// Either target destroyed first, with the loan made while the reader's
// unsubmitted batch samples the view or while the reader had no batch open,
// and with the source going while the reader has failed: no order leaves a
// hazard, a view or a link behind (the validation layer reports objects left
// at device destruction and use of destroyed ones; the AddressSanitizer
// build of this test, a link to a freed target).
TEST_F(VkTargetTexture, EitherTargetMayGoFirst)
{
    const VkSamplerCreateInfo s = nearest_sampler();
    struct Case {
        const char *what;
        int source_first, reader_samples, reader_fails;
    } cases[] = {
        {"the source first, the reader's open batch samples it", 1, 1, 0},
        {"the reader first, its open batch samples the source", 0, 1, 0},
        {"the source first, lent with no reader batch open", 1, 0, 0},
        {"the reader first, lent with no reader batch open", 0, 0, 0},
        {"the source first, the reader failed", 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ml_vk_target *src = make(8, 8), *reader = make(8, 8);
        ASSERT_EQ(rect(src, 0, 0, 8, 8, TEAL), 0);
        ml_vk_texture *view = nullptr;
        ASSERT_EQ(ml_vk_target_lend_texture(src, reader, 1, &s, &view), 0);
        ASSERT_EQ(reader->live_source_count, 1u);
        EXPECT_EQ(reader->live_sources[0].barrier_recorded, 0u) << "no reader batch was open at the loan";
        std::vector<ml_vk_texture *> returned;
        if (c.reader_samples) {
            ASSERT_EQ(rect(reader, 0, 0, 8, 8, WHITE, view), 0);
            ASSERT_EQ(ml_vk_target_retire_sample(reader, view, note_returned, &returned, 0), 0);
        }
        if (c.reader_fails)
            ml_vk_target_fail(reader);
        if (c.source_first) {
            forget(src);
            EXPECT_EQ(reader->live_source_count, 0u) << "the reader holds no link to the destroyed source";
            if (c.reader_samples) {
                const std::vector<uint8_t> px = read(reader);
                EXPECT_EQ(px[0], 51) << "the reader's batch sampled the source before it went";
            }
            forget(reader);
        } else {
            forget(reader);
            EXPECT_EQ(src->live_reader, nullptr);
            forget(src);
        }
        EXPECT_EQ(returned.size(), (size_t)c.reader_samples) << "the sampled view came back once";
    }
}

// ---- Copies and exports on the renderer's device -----------------------------------------------------

// The copy recorded into the caller's command buffer lands at the offset as
// the target's RGBA bytes, after the target's open batch; bad arguments are
// refused before anything is recorded. The export copies put the same
// pixels into the caller's image (and bytes), which ends as a colour
// attachment. A target without exportable memory exports no descriptor.
TEST_F(VkTargetTexture, CallerCopiesAndExportCopiesHoldTheTargetsPixels)
{
    ml_vk_target *t = make(12, 6, TEAL);
    ASSERT_EQ(rect(t, 2, 1, 9, 5, RED), 0);
    const uint64_t bytes = t->color_bytes;
    vk_scratch_buffer b;
    ASSERT_EQ(vk_scratch_buffer_make(&dev, bytes + 64, &b), VK_SUCCESS);
    struct Case {
        const char *what;
        bool cb;
        VkBuffer buffer;
        uint64_t offset, size;
    } bad[] = {
        {"no command buffer", false, b.buffer, 0, bytes},
        {"no buffer", true, VK_NULL_HANDLE, 0, bytes},
        {"offset not a multiple of 4", true, b.buffer, 2, bytes + 64},
        {"the colour bytes with offset 4", true, b.buffer, 4, bytes},
        {"size below the offset", true, b.buffer, 64, 32},
    };
    int ok = -100;
    ASSERT_EQ(vk_scratch_run(&dev,
                             [&](VkCommandBuffer cb) {
                                 for (const Case &c : bad)
                                     EXPECT_EQ(ml_vk_target_record_copy_to_buffer(t, c.cb ? cb : VK_NULL_HANDLE,
                                                                                  c.buffer, c.offset, c.size),
                                               -3)
                                         << c.what;
                                 EXPECT_EQ(ml_vk_target_pending(t), 1u) << "refusals leave the batch alone";
                                 ok = ml_vk_target_record_copy_to_buffer(t, cb, b.buffer, 64, bytes + 64);
                             }),
              VK_SUCCESS);
    ASSERT_EQ(ok, 0);
    const std::vector<uint8_t> own = read(t);
    EXPECT_EQ(words(b, 64, bytes), own);
    vk_scratch_buffer_free(&dev, &b);

    vk_scratch_image img;
    ASSERT_EQ(vk_scratch_image_make(&dev, VK_FORMAT_R8G8B8A8_UNORM, 12, 6,
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                    &img),
              VK_SUCCESS);
    // The export copy recorded into the caller's command buffer, after a new draw.
    ASSERT_EQ(rect(t, 0, 0, 3, 3, WHITE), 0);
    ASSERT_EQ(vk_scratch_run(&dev, [&](VkCommandBuffer cb) { ok = ml_vk_target_record_export(t, cb, img.image); }),
              VK_SUCCESS);
    ASSERT_EQ(ok, 0);
    const std::vector<uint8_t> now = read(t);
    EXPECT_NE(now, own);
    EXPECT_EQ(image_pixels(dev, img.image, 12, 6, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT),
              now);

    // The waited export copy, with the bytes too.
    ASSERT_EQ(rect(t, 9, 3, 12, 6, WHITE), 0);
    std::vector<uint8_t> out(bytes, 0xEE);
    EXPECT_EQ(ml_vk_target_export_image(t, t->color_image, out.data(), out.size()), -3);
    EXPECT_EQ(ml_vk_target_export_image(t, img.image, out.data(), out.size() - 1), -3);
    EXPECT_EQ(ml_vk_target_export_image(t, VK_NULL_HANDLE, nullptr, 0), -3);
    ASSERT_EQ(ml_vk_target_export_image(t, img.image, out.data(), out.size()), 0);
    const std::vector<uint8_t> last = read(t);
    EXPECT_EQ(out, last);
    EXPECT_EQ(image_pixels(dev, img.image, 12, 6, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT),
              last);
    ASSERT_EQ(ml_vk_target_export_image(t, img.image, nullptr, 0), 0) << "the image alone";
    vk_scratch_image_free(&dev, &img);

    ml_vk_memory_export e;
    e.fd = 7;
    EXPECT_EQ(ml_vk_target_export(t, &e), -8);
    EXPECT_EQ(e.fd, -1);
    EXPECT_EQ(ml_vk_target_export(t, nullptr), -3);
    EXPECT_EQ(ml_vk_target_record_release(t, (VkCommandBuffer)1, [](void *, ml_vk_target *) {}, nullptr), -3)
        << "not exportable";
}

// Uploads are made on the target's device and queue; a null target makes none.
TEST_F(VkTargetTexture, UploadsUseTheTargetsDevice)
{
    ml_vk_target *t = make(8, 8);
    std::vector<uint32_t> argb(6 * 4 * 4);
    for (size_t i = 0; i < argb.size(); i++)
        argb[i] = 0xFF000000u | (uint32_t)(i * 0x010203u);
    ml_vk_texture *a = nullptr, *m = nullptr, *c = nullptr;
    ASSERT_EQ(ml_vk_target_upload_texture(t, 4, 4, argb.data(), &a), 0);
    ASSERT_EQ(ml_vk_target_upload_texture_mips(t, 4, 4, argb.data(), 3, &m), 0);
    ASSERT_EQ(ml_vk_target_upload_cube(t, 4, argb.data(), &c), 0);
    EXPECT_EQ(a->device, dev.device);
    EXPECT_EQ(a->queue, dev.queue);
    EXPECT_EQ(ml_vk_texture_levels(m), 3u);
    EXPECT_TRUE(ml_vk_texture_is_cube(c));
    const std::vector<uint8_t> px = texels(a);
    EXPECT_EQ(px[0], 0x00);
    EXPECT_EQ(px[4 * 5 + 0], (uint8_t)(5 * 0x01)); // red of word 5
    EXPECT_EQ(px[4 * 5 + 2], (uint8_t)(5 * 0x03)); // blue of word 5
    ml_vk_texture_destroy(a);
    ml_vk_texture_destroy(m);
    ml_vk_texture_destroy(c);
    ml_vk_texture *none = (ml_vk_texture *)1;
    EXPECT_EQ(ml_vk_target_upload_texture(nullptr, 4, 4, argb.data(), &none), -3);
    EXPECT_EQ(ml_vk_target_upload_texture_mips(nullptr, 4, 4, argb.data(), 3, &none), -3);
    EXPECT_EQ(ml_vk_target_upload_cube(nullptr, 4, argb.data(), &none), -3);
}

// ---- Exportable targets ----------------------------------------------------------------------------

struct Claims {
    std::vector<std::pair<void *, ml_vk_target *>> calls;
};
void claim_a(void *user, ml_vk_target *t) { ((Claims *)user)->calls.push_back({(void *)claim_a, t}); }
void claim_b(void *user, ml_vk_target *t) { ((Claims *)user)->calls.push_back({(void *)claim_b, t}); }

int g_barriers = 0;
VKAPI_ATTR void VKAPI_CALL count_barrier(VkCommandBuffer cb, VkPipelineStageFlags a, VkPipelineStageFlags b,
                                         VkDependencyFlags f, uint32_t n1, const VkMemoryBarrier *m, uint32_t n2,
                                         const VkBufferMemoryBarrier *bb, uint32_t n3, const VkImageMemoryBarrier *ib)
{
    g_barriers++;
    ml_vk_fn_loader()->CmdPipelineBarrier(cb, a, b, f, n1, m, n2, bb, n3, ib);
}

// An exported colour image imported into a second device shows the same
// pixels; every export call gives a new descriptor, and once the caller closed
// them and the memory is gone the process holds as many descriptors as
// before. The release to the external family is recorded once (a second
// release only replaces the claim callback), and the image is taken back by
// the next batch or by a snapshot outside a batch, each calling the claim
// callback once. The copy into a caller's image hands it to the external
// family too.
TEST_F(VkTargetTexture, ExportedColourShowsTheSamePixelsOnAnotherDevice)
{
    const int descriptors = proc_open_descriptors();
    {
        ExternalDevice a, b;
        ASSERT_TRUE(a.make(dev) && b.make(dev)) << "lavapipe offers external memory through descriptors";
        ASSERT_EQ(ml_vk_fn_register(a.d.device), 0);
        ml_vk_target *t = make(a.d, 20, 10, TEAL, 1);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(rect(t, 3, 2, 15, 8, RED), 0);
        const std::vector<uint8_t> own = read(t);

        ml_vk_memory_export e, e2;
        ASSERT_EQ(ml_vk_target_export(t, &e), 0);
        ASSERT_EQ(ml_vk_target_export(t, &e2), 0);
        ASSERT_GE(e.fd, 0);
        EXPECT_NE(e.fd, e2.fd) << "a new descriptor per call";
        close(e2.fd);
        EXPECT_EQ(e.width, 20u);
        EXPECT_EQ(e.height, 10u);
        EXPECT_EQ(e.size, t->export_size);
        EXPECT_NE(e.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0u);

        // The importing device.
        VkExternalMemoryImageCreateInfo external = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr,
                                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
        VkImageCreateInfo info = ml_vk_image_2d(VK_FORMAT_R8G8B8A8_UNORM, e.width, e.height, e.usage);
        info.pNext = &external;
        VkImage imported = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateImage(b.d.device, &info, nullptr, &imported), VK_SUCCESS);
        VkMemoryDedicatedAllocateInfo ded = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, imported,
                                             VK_NULL_HANDLE};
        VkImportMemoryFdInfoKHR imp = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, e.dedicated ? &ded : nullptr,
                                       VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, e.fd};
        VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &imp, e.size, e.memory_type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ASSERT_EQ(vkAllocateMemory(b.d.device, &alloc, nullptr, &memory), VK_SUCCESS);
        ASSERT_EQ(vkBindImageMemory(b.d.device, imported, memory, 0), VK_SUCCESS);
        EXPECT_EQ(image_pixels(b.d, imported, 20, 10, VK_IMAGE_LAYOUT_UNDEFINED, 0), own);
        vkDestroyImage(b.d.device, imported, nullptr);
        vkFreeMemory(b.d.device, memory, nullptr);

        // Release, twice: one barrier, the second call replaces the callback.
        Claims claims;
        ml_vk_fn *table = ml_vk_fn_edit(a.d.device);
        table->CmdPipelineBarrier = count_barrier;
        int r1 = -100, r2 = -100, barriers_first = 0, barriers_second = 0;
        ASSERT_EQ(vk_scratch_run(&a.d,
                                 [&](VkCommandBuffer cb) {
                                     g_barriers = 0;
                                     r1 = ml_vk_target_record_release(t, cb, claim_a, &claims);
                                     barriers_first = g_barriers;
                                     r2 = ml_vk_target_record_release(t, cb, claim_b, &claims);
                                     barriers_second = g_barriers - barriers_first;
                                 }),
                  VK_SUCCESS);
        *table = *ml_vk_fn_loader();
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        EXPECT_EQ(barriers_first, 1);
        EXPECT_EQ(barriers_second, 0);
        EXPECT_EQ(t->released, 1u);
        EXPECT_TRUE(claims.calls.empty());
        // The next batch takes it back before it is submitted.
        ASSERT_EQ(rect(t, 0, 0, 2, 2, WHITE), 0);
        const std::vector<uint8_t> drawn = read(t);
        ASSERT_EQ(claims.calls.size(), 1u);
        EXPECT_EQ(claims.calls[0].first, (void *)claim_b);
        EXPECT_EQ(claims.calls[0].second, t);
        EXPECT_EQ(t->released, 0u);
        // Released again, then a snapshot outside a batch takes it back.
        ASSERT_EQ(vk_scratch_run(&a.d,
                                 [&](VkCommandBuffer cb) {
                                     r1 = ml_vk_target_record_release(t, cb, claim_a, &claims);
                                 }),
                  VK_SUCCESS);
        ASSERT_EQ(r1, 0);
        ml_vk_texture *snap = nullptr;
        ASSERT_EQ(ml_vk_target_snapshot_texture(t, 1, &snap), 0);
        ASSERT_EQ(claims.calls.size(), 2u);
        EXPECT_EQ(claims.calls[1].first, (void *)claim_a);
        EXPECT_EQ(texels(snap), drawn);
        ml_vk_texture_destroy(snap);

        // The copy into a caller's image, released to the external family:
        // taken over again on this side to be read.
        vk_scratch_image img;
        ASSERT_EQ(vk_scratch_image_make(&a.d, VK_FORMAT_R8G8B8A8_UNORM, 20, 10,
                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &img),
                  VK_SUCCESS);
        EXPECT_EQ(ml_vk_target_record_copy_to_image(t, (VkCommandBuffer)1, t->color_image), -3);
        ASSERT_EQ(vk_scratch_run(&a.d,
                                 [&](VkCommandBuffer cb) { r1 = ml_vk_target_record_copy_to_image(t, cb, img.image); }),
                  VK_SUCCESS);
        ASSERT_EQ(r1, 0);
        vk_scratch_buffer buf;
        ASSERT_EQ(vk_scratch_buffer_make(&a.d, 20 * 10 * 4, &buf), VK_SUCCESS);
        ASSERT_EQ(vk_scratch_run(&a.d,
                                 [&](VkCommandBuffer cb) {
                                     VkImageMemoryBarrier acquire = {};
                                     acquire.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
                                     acquire.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
                                     acquire.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                                     acquire.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                                     acquire.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
                                     acquire.dstQueueFamilyIndex = a.d.queue_family;
                                     acquire.image = img.image;
                                     acquire.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
                                     vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                                          VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                                          &acquire);
                                     vk_scratch_copy(cb, &buf, 0, &img, VK_IMAGE_ASPECT_COLOR_BIT, false);
                                     vk_scratch_host_read_barrier(cb, &buf);
                                 }),
                  VK_SUCCESS);
        EXPECT_EQ(words(buf, 0, 20 * 10 * 4), drawn);
        vk_scratch_buffer_free(&a.d, &buf);
        vk_scratch_image_free(&a.d, &img);
        forget(t);
        ml_vk_fn_forget(a.d.device);
    }
    EXPECT_EQ(proc_open_descriptors(), descriptors) << "every descriptor went back";
}

} // namespace
