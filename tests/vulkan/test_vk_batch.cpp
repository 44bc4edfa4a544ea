// Command batches, read-back, synchronous draws and clears on lavapipe: the
// colour and depth a clear leaves are read back exactly, a flat triangle
// covers exactly the pixels whose centres its edges enclose, an occlusion
// count equals the pixels of the rectangle drawn, the batch ring rotates and
// waits for its oldest slot when all are busy, injected failures (through the
// device's function table) still release every lease, clears merge into the
// deferred render-pass begin, non-coherent staging is maintained in whole
// atoms, retired textures are destroyed or handed back by the texture module,
// and a snapshot copied at a boundary holds the target's pixels. Every case
// runs under validation and synchronization validation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/morton_order.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_batch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"
#include "vulkan/vk_texture.h"

namespace {

// ---- Counting and failing replacements of device functions ------------------------------------------

struct Calls {
    // How often each replaced entry point was called since reset_calls; submits counts refused
    // submissions too, because fail_submit counts before it looks at the injected result.
    int draws, binds, pushes, begins, clears, submits, flushes, invalidates;
    // Pass handle of the latest begin, which tells a merged clear (one of clear_passes) from a
    // plain load pass.
    VkRenderPass last_pass;
    // Fences in the order the code waited for them, recorded even when the wait itself is made to
    // fail.
    std::vector<VkFence> waited;
    // Injected results. VK_SUCCESS lets the real call decide; another value is what the code under
    // test sees instead.
    VkResult wait_result, submit_result, query_result, fence_status;
    bool range_fault; // a flush or invalidate range neither whole atoms nor reaching the end
    // Divisor for check_ranges, so it has to be non-zero before a flush or an invalidate goes
    // through the replacements.
    VkDeviceSize atom;
};
Calls g;

void reset_calls()
{
    // A fresh value-initialised object zeroes the counters and the atom and empties the fence list
    // in one step, so a field added later is reset as well.
    g = Calls();
    g.wait_result = g.submit_result = g.query_result = g.fence_status = VK_SUCCESS;
}

// The replacements forward through the loader's table, not through the device's edited one.
// Calling the edited table here would come straight back to this function and recurse without end.
VKAPI_ATTR void VKAPI_CALL count_draw(VkCommandBuffer cb, uint32_t a, uint32_t b, uint32_t c, int32_t d, uint32_t e)
{
    g.draws++;
    ml_vk_fn_loader()->CmdDrawIndexed(cb, a, b, c, d, e);
}
VKAPI_ATTR void VKAPI_CALL count_bind(VkCommandBuffer cb, VkPipelineBindPoint p, VkPipeline pipe)
{
    g.binds++;
    ml_vk_fn_loader()->CmdBindPipeline(cb, p, pipe);
}
// Counts push-constant updates, so a test can tell a changed push block from a changed pipeline.
VKAPI_ATTR void VKAPI_CALL count_push(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags s, uint32_t o,
                                      uint32_t n, const void *v)
{
    g.pushes++;
    ml_vk_fn_loader()->CmdPushConstants(cb, l, s, o, n, v);
}
// The pass is noted as well as counted, since a begin with the wrong pass would give the same
// count.
VKAPI_ATTR void VKAPI_CALL count_begin(VkCommandBuffer cb, const VkRenderPassBeginInfo *info, VkSubpassContents c)
{
    g.begins++;
    g.last_pass = info->renderPass;
    ml_vk_fn_loader()->CmdBeginRenderPass(cb, info, c);
}
VKAPI_ATTR void VKAPI_CALL count_clear(VkCommandBuffer cb, uint32_t n, const VkClearAttachment *a, uint32_t r,
                                       const VkClearRect *rect)
{
    g.clears++;
    ml_vk_fn_loader()->CmdClearAttachments(cb, n, a, r, rect);
}
// An injected failure returns before the queue sees anything, so the fence passed in stays
// unsignalled and no work runs.
VKAPI_ATTR VkResult VKAPI_CALL fail_submit(VkQueue q, uint32_t n, const VkSubmitInfo *s, VkFence f)
{
    g.submits++;
    if (g.submit_result != VK_SUCCESS)
        return g.submit_result;
    return ml_vk_fn_loader()->QueueSubmit(q, n, s, f);
}
// An injected result returns without waiting. The code under test must then give back its leases
// with no proof that the GPU is done.
VKAPI_ATTR VkResult VKAPI_CALL fail_wait(VkDevice d, uint32_t n, const VkFence *f, VkBool32 all, uint64_t timeout)
{
    for (uint32_t i = 0; i < n; i++)
        g.waited.push_back(f[i]);
    if (g.wait_result != VK_SUCCESS)
        return g.wait_result;
    return ml_vk_fn_loader()->WaitForFences(d, n, f, all, timeout);
}
// The real read happens first and fills the data; just the result code is replaced. The caller
// therefore has to obey the code and not the plausible numbers in its buffer.
VKAPI_ATTR VkResult VKAPI_CALL fail_query(VkDevice d, VkQueryPool p, uint32_t first, uint32_t n, size_t size, void *data,
                                          VkDeviceSize stride, VkQueryResultFlags flags)
{
    const VkResult r = ml_vk_fn_loader()->GetQueryPoolResults(d, p, first, n, size, data, stride, flags);
    return g.query_result != VK_SUCCESS ? g.query_result : r;
}
// VK_NOT_READY here makes each submitted batch look as if it still ran, whatever the device has
// finished. That makes the ring's full state repeatable instead of a matter of timing.
VKAPI_ATTR VkResult VKAPI_CALL busy_status(VkDevice d, VkFence f)
{
    return g.fence_status != VK_SUCCESS ? g.fence_status : ml_vk_fn_loader()->GetFenceStatus(d, f);
}
// Applies Vulkan's rule for mapped ranges. With an atom of 64, offset 64 and size 64 pass, while
// offset 70 fails on 70 % 64 = 6. VK_WHOLE_SIZE is the one form accepted for a range that runs to
// the end. The fault flag is sticky, so a test can check it once after all its work.
void check_ranges(uint32_t n, const VkMappedMemoryRange *r)
{
    for (uint32_t i = 0; i < n; i++)
        if (r[i].offset % g.atom || (r[i].size != VK_WHOLE_SIZE && r[i].size % g.atom))
            g.range_fault = true;
}
VKAPI_ATTR VkResult VKAPI_CALL count_flush(VkDevice d, uint32_t n, const VkMappedMemoryRange *r)
{
    g.flushes++;
    check_ranges(n, r);
    return ml_vk_fn_loader()->FlushMappedMemoryRanges(d, n, r);
}
VKAPI_ATTR VkResult VKAPI_CALL count_invalidate(VkDevice d, uint32_t n, const VkMappedMemoryRange *r)
{
    g.invalidates++;
    check_ranges(n, r);
    return ml_vk_fn_loader()->InvalidateMappedMemoryRanges(d, n, r);
}

// ---- Leases -----------------------------------------------------------------------------------------

int g_released[64];
// Destroy calls by fake texture index, the owned counterpart of g_released. Together they show
// which of the two ways a retired texture left the batch.
int g_destroyed[64];
// The pointer is just an encoded index and must not be dereferenced. Index 5 gives 0x1050, and
// fake_index turns that back into (0x1050 - 0x1000) / 16 = 5. Indices have to stay below 64, the
// size of the two count arrays.
ml_vk_texture *fake_texture(int i) { return (ml_vk_texture *)(uintptr_t)(0x1000 + 16 * i); }
int fake_index(ml_vk_texture *t) { return (int)(((uintptr_t)t - 0x1000) / 16); }
// The user pointer must come back as it was given to ml_vk_target_retire_sample; the tests here
// that use this callback pass &g_released.
void release_lease(void *user, ml_vk_texture *t)
{
    EXPECT_EQ(user, (void *)&g_released);
    g_released[fake_index(t)]++;
}
// Installed as the batch code's texture_destroy by SetUp. It frees nothing, so a real texture must
// not reach it: its address would give an index far outside the array. VkBatchTextures puts the
// real function back for that reason.
void destroy_texture(ml_vk_texture *t) { g_destroyed[fake_index(t)]++; }

// ---- Geometry ---------------------------------------------------------------------------------------

struct Vertex {
    // 4 + 23 + 4 floats make 31, or 124 bytes. The tests fill position and colour and leave the 23
    // floats between them at zero.
    float pos[4];
    float middle[23];
    float color[4];
};
// The draw calls take a bare float pointer and a vertex count, so a stride that differs from this
// struct would not be caught by the type system.
static_assert(sizeof(Vertex) == ML_VK_DRAW_VERTEX_BYTES, "the draw vertex");

// Alpha is 0 here and 1 in TEAL, so the alpha byte alone tells an untouched pixel from a drawn
// one.
const float BLACK[4] = {0, 0, 0, 0};
const float TEAL[4] = {0.2f, 0.4f, 0.6f, 1.0f}; // 51, 102, 153, 255

// Fixture for tests on real targets. A typical test makes a target with make or batched, calls
// instrument once the setup is done so that just its own work is counted, draws with rect, and
// compares what read or read_depth returns. Targets belong to the fixture and die in TearDown.
class VkBatch : public VkTest {
protected:
    // Destroyed in TearDown. A test that destroys one itself has to take it out of this list
    // first.
    std::vector<ml_vk_target *> targets;
    // Read-back destination of the draw and clear calls. keep resizes it for each new target, so
    // it fits the one made last; tests with two targets at once give them the same size.
    std::vector<uint8_t> dst;

    void SetUp() override
    {
        VkTest::SetUp();
        reset_calls();
        memset(g_released, 0, sizeof g_released);
        memset(g_destroyed, 0, sizeof g_destroyed);
        // Just the destroy hook is set and the other peers stay null, so tests of this fixture
        // must not copy into a snapshot texture.
        ml_vk_batch_peers peers = {};
        peers.texture_destroy = destroy_texture;
        ml_vk_batch_peers_set(&peers);
        ml_vk_defer_pass_reset();
        ml_vk_pass_clear_reset();
        // Has to follow reset_calls, which clears the atom to zero.
        g.atom = dev.properties.limits.nonCoherentAtomSize;
    }
    void TearDown() override
    {
        // The real functions come back first, so that an injected failure cannot reach the
        // destruction of the targets. The targets then go while the device still exists, and the
        // peers are reset after them.
        restore();
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        ml_vk_batch_peers_set(nullptr);
        // A switch left in the environment would change how the next test's targets are created.
        unsetenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE");
        unsetenv("MARLUNE_VULKAN_BATCH_RING");
        unsetenv("MARLUNE_VULKAN_PROFILE");
        unsetenv("MARLUNE_VULKAN_DRAW_TIMING");
        VkTest::TearDown();
    }
    // The writable copy of the device's function table, which is what the code under test calls
    // through.
    ml_vk_fn *table() { return ml_vk_fn_edit(dev.device); }
    void restore() { *table() = *ml_vk_fn_loader(); }
    // With g in its reset state each replacement passes its call through, so installing them
    // changes no behaviour until a test sets a result.
    void instrument()
    {
        ml_vk_fn *f = table();
        f->CmdDrawIndexed = count_draw;
        f->CmdBindPipeline = count_bind;
        f->CmdPushConstants = count_push;
        f->CmdBeginRenderPass = count_begin;
        f->CmdClearAttachments = count_clear;
        f->QueueSubmit = fail_submit;
        f->WaitForFences = fail_wait;
        f->GetQueryPoolResults = fail_query;
        f->GetFenceStatus = busy_status;
        f->FlushMappedMemoryRanges = count_flush;
        f->InvalidateMappedMemoryRanges = count_invalidate;
    }
    // A failed creation is reported but the null is still returned, so a caller goes on with it
    // unless it asserts.
    ml_vk_target *make(uint32_t w, uint32_t h, uint32_t depth = VK_FORMAT_D32_SFLOAT_S8_UINT)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h, depth,
                                            &t),
                  0);
        return keep(t, w, h);
    }
    // Depth 130 with input-attachment use (depth quantisation modes 3 and 4).
    ml_vk_target *make_input(uint32_t w, uint32_t h)
    {
        ml_vk_target *t = nullptr;
        EXPECT_EQ(ml_vk_target_create_input_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h,
                                                  &t),
                  0);
        return keep(t, w, h);
    }
    ml_vk_target *keep(ml_vk_target *t, uint32_t w, uint32_t h)
    {
        if (t)
            targets.push_back(t);
        // 0xEE is a pattern none of the expected colours contains, so bytes that no read-back
        // wrote stand out.
        dst.assign((size_t)w * h * 4, 0xEE);
        return t;
    }
    // A target cleared once (initialised), batching on, read-backs deferred.
    ml_vk_target *batched(uint32_t w, uint32_t h, uint32_t limit = 0, uint32_t depth = VK_FORMAT_D32_SFLOAT_S8_UINT)
    {
        // The order matters: the limit comes before batching, and the full clear comes before both
        // the passes and the first draw, because a new target refuses work until it has been
        // cleared. A limit of 0 selects the default of 256 commands.
        ml_vk_target *t = make(w, h, depth);
        EXPECT_EQ(ml_vk_target_batch_limit(t, limit), 0);
        EXPECT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
        batch_on(t);
        return t;
    }
    // Batching on, read-backs deferred, and the passes made (as the first draw would).
    static void batch_on(ml_vk_target *t)
    {
        // Deferring the read-backs means that draws and clears no longer fill dst; from here on a
        // test gets pixels through read.
        EXPECT_EQ(ml_vk_target_batching(t, 1), 0);
        ml_vk_target_defer_color_readback(t, 1);
        // Building the passes fixes their attachments. Depth quantisation mode 4 needs the input
        // attachment in them and is refused afterwards, so a test of that mode selects it before
        // calling batch_on.
        EXPECT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
    }
    // Vertices at framebuffer positions (pixels), one colour.
    static std::vector<Vertex> at(const ml_vk_target *t, const std::vector<std::pair<double, double>> &points,
                                  const float color[4])
    {
        // Each position is mapped from pixels to clip space with w = 1, so no perspective divide
        // changes it. On a target 8 pixels wide, x = 4 gives 4 / 8 * 2 - 1 = 0, and x = 8 gives 1.
        // Depth stays 0 from the memset.
        std::vector<Vertex> v(points.size());
        for (size_t i = 0; i < points.size(); i++) {
            memset(&v[i], 0, sizeof v[i]);
            v[i].pos[0] = (float)(points[i].first / t->width * 2.0 - 1.0);
            v[i].pos[1] = (float)(points[i].second / t->height * 2.0 - 1.0);
            v[i].pos[3] = 1.0f;
            memcpy(v[i].color, color, 16);
        }
        return v;
    }
    // Draws the pixels x0..x1-1 by y0..y1-1 when the corners are whole numbers. No clear colour is
    // passed, so what the target holds outside the rectangle survives. With a count pointer the
    // draw also runs an occlusion query. The result code is returned unchecked, since several
    // tests expect a refusal.
    int rect(ml_vk_target *t, double x0, double y0, double x1, double y1, const float color[4], int32_t *count = nullptr)
    {
        const std::vector<Vertex> v = at(t, {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}, color);
        // Two triangles with the same winding that share the edge from vertex 1 to vertex 2.
        // Rasterisation gives each pixel on that edge to one of them, so an occlusion count has no
        // doubles.
        const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
        nv2a_render_state st = {};
        st.color_mask = 0x01010101;
        return ml_vk_target_draw_count_read(t, nullptr, &v[0].pos[0], 4, idx, 6, &st, nullptr, count, dst.data(),
                                            dst.size());
    }
    std::vector<uint8_t> read(ml_vk_target *t)
    {
        // Zero-filled, so a read that reports success without writing shows up as transparent
        // black.
        std::vector<uint8_t> out((size_t)t->width * t->height * 4, 0);
        EXPECT_EQ(ml_vk_target_read_color(t, out.data(), out.size()), 0);
        return out;
    }
    // The depth words and stencil bytes of the target, read back at the close
    // of its open batch, or by a transfer of their own when none is open.
    void read_depth(ml_vk_target *t, std::vector<uint32_t> *words, std::vector<uint8_t> *stencil)
    {
        // finish_batch_with_copy needs an open batch to append its copy to. With none pending the
        // transfer is recorded into the main command buffer and waited for there.
        if (ml_vk_target_pending(t) == 0) {
            ASSERT_EQ(ml_vk_begin_main(t, 0), 0);
            record_depth_transfer(t, t->command_buffer, 0, 0);
            ASSERT_EQ(ml_vk_submit_main_wait(t), 0);
        } else {
            // The last argument 0 makes the boundary wait. With 1 the batch would be left running,
            // and the mapped memory below could be read before the copy is done.
            ASSERT_EQ(finish_batch_with_copy(t, ML_VK_READ_DEPTH, "test", nullptr, nullptr, 0), 0);
        }
        void *p = nullptr;
        ASSERT_EQ(map_readback(t, 0, &p), 0);
        // The staging buffer holds 4 bytes of depth per pixel, as many as colour_bytes, and then 1
        // stencil byte per pixel. For 13 x 7 that is 364 + 91 = 455 bytes. On non-coherent memory
        // the CPU may see stale data if this step is left out or covers less.
        ASSERT_EQ(maintain_staging(t, 0, 0, 0, t->color_bytes + t->color_bytes / 4), 0);
        const size_t n = (size_t)t->width * t->height;
        words->assign((const uint32_t *)p, (const uint32_t *)p + n);
        stencil->assign((const uint8_t *)p + t->color_bytes, (const uint8_t *)p + t->color_bytes + n);
    }
    static void expect_all(const std::vector<uint8_t> &px, const uint8_t rgba[4])
    {
        // Stops at the first wrong pixel, so a wholly wrong image gives one message and not
        // thousands. The assertion leaves just this helper; the calling test goes on.
        for (size_t i = 0; i < px.size(); i += 4)
            ASSERT_EQ(0, memcmp(&px[i], rgba, 4)) << "pixel " << i / 4;
    }
};

// ---- Clears and read-back -------------------------------------------------------------------------------

TEST_F(VkBatch, ClearReadIsExactAndImportReadsBack)
{
    ml_vk_target *t = make(24, 16);
    // A new target takes only a full clear with a colour first.
    EXPECT_EQ(ml_vk_target_clear_aspects_read(t, 3, TEAL, 1.0f, 0, dst.data(), dst.size()), ML_VK_BAD);
    // The mask's bits are 1 for colour, 2 for depth and 4 for stencil. The mask 3 above lacks
    // stencil and so is no full clear; mask 0 clears nothing and is refused too.
    EXPECT_EQ(ml_vk_target_clear_aspects_read(t, 0, nullptr, 1.0f, 0, dst.data(), dst.size()), ML_VK_BAD);
    const float c[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    ASSERT_EQ(ml_vk_target_clear_read(t, c, dst.data(), dst.size()), 0);
    // Each value is the float times 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and 0.8 gives
    // 204. All come out whole, so no rounding rule is involved.
    const uint8_t want[4] = {51, 102, 153, 204};
    expect_all(dst, want);
    // The read-back leaves the image as a copy source. The next step relies on this: colour can be
    // copied again without a transition.
    EXPECT_EQ(t->color_image_layout, (uint32_t)VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);

    // A depth-only clear leaves colour alone, records no colour barrier and still reads colour back.
    std::vector<uint8_t> again(dst.size(), 0);
    const uint64_t saved = t->resource_stats[ML_VK_STAT_SAVED_BARRIERS];
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 2, nullptr, 0.5f, 0, again.data(), again.size()), 0);
    expect_all(again, want);
    // Both colour transitions, into the attachment layout and back, are counted as saved.
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_SAVED_BARRIERS], saved + 2);

    std::vector<uint8_t> bytes(dst.size());
    // A row is 24 x 4 = 96 bytes, so i / 96 is the row number. Each of the 16 rows starts with a
    // different byte, which makes swapped or shifted rows visible.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 7 + i / 96);
    ASSERT_EQ(ml_vk_target_import_color(t, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(read(t), bytes);

    // Deferred read-backs: a clear leaves the destination alone; the read with no batch open still reads.
    ml_vk_target_defer_color_readback(t, 1);
    // A buffer of its own with a known fill proves that the deferred clear wrote nothing, which
    // dst with its older contents could not.
    std::vector<uint8_t> untouched(dst.size(), 0x5A);
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 1, c, 1.0f, 0, untouched.data(), untouched.size()), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(dst.size(), 0x5A));
    expect_all(read(t), want);
}

// An odd size of 13 x 7 and a new target for each case, with distinct stencil values so that a
// result left over from another case cannot pass.
TEST_F(VkBatch, DepthAndStencilOfAClearReadBackExactly)
{
    struct Case {
        uint32_t format;
        float depth;
        uint32_t stencil;
    };
    const Case cases[] = {
        {VK_FORMAT_D24_UNORM_S8_UINT, 0.25f, 0x5A}, {VK_FORMAT_D24_UNORM_S8_UINT, 1.0f, 0xFF},
        {VK_FORMAT_D24_UNORM_S8_UINT, 0.0f, 0x01},  {VK_FORMAT_D24_UNORM_S8_UINT, 0.75f, 0x80},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 0.3f, 0x33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " depth " << c.depth);
        ml_vk_target *t = batched(13, 7, 0, c.format);
        // Mask 6 clears depth and stencil together and leaves colour out, so no colour pointer is
        // needed.
        ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 6, nullptr, c.depth, c.stencil, dst.data(), dst.size()), 0);
        std::vector<uint32_t> words;
        std::vector<uint8_t> stencil;
        read_depth(t, &words, &stencil);
        for (size_t i = 0; i < words.size(); i++) {
            // For the 24-bit format the expected word is the integer code. For the float format it
            // is the bit pattern of the depth, so the comparison has no tolerance.
            const uint32_t want = c.format == VK_FORMAT_D24_UNORM_S8_UINT ? ml_vk_float_to_depth24(c.depth)
                                                                          : *(const uint32_t *)&c.depth;
            // A copy of the depth aspect of a 24-bit format leaves the top 8 bits of each word
            // undefined, so they are masked off before comparing.
            ASSERT_EQ(c.format == VK_FORMAT_D24_UNORM_S8_UINT ? words[i] & 0xFFFFFF : words[i], want) << i;
            ASSERT_EQ(stencil[i], c.stencil) << i;
        }
    }
}

// ---- Draws ------------------------------------------------------------------------------------------------

// Pixel centres strictly inside the triangle (none lies on an edge: checked).
std::vector<uint8_t> coverage(uint32_t w, uint32_t h, const double v[3][2], const uint8_t in[4], const uint8_t out[4])
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // Rasterisation samples at pixel centres, half a pixel in from the corner.
            const double cx = x + 0.5, cy = y + 0.5;
            int pos = 0, neg = 0;
            for (int e = 0; e < 3; e++) {
                const double *a = v[e], *b = v[(e + 1) % 3];
                // The sign tells on which side of the edge the centre lies. For the triangle of
                // the test below and pixel (9, 10), centre (9.5, 10.5), the three values are
                // 216.3125, 248.0625 and 88.8125: all positive, so it is inside.
                const double f = (b[0] - a[0]) * (cy - a[1]) - (b[1] - a[1]) * (cx - a[0]);
                // A centre exactly on an edge would be decided by the rasteriser's tie rule, which
                // this reference does not model, so such a triangle is reported as a bad test.
                EXPECT_NE(f, 0.0) << "a pixel centre on an edge";
                pos += f > 0;
                neg += f < 0;
            }
            // Three equal signs mean inside. Taking either sign makes the reference independent of
            // the winding in which the vertices are given.
            memcpy(&px[((size_t)y * w + x) * 4], (pos == 3 || neg == 3) ? in : out, 4);
        }
    return px;
}

TEST_F(VkBatch, FlatTriangleCoversExactlyItsAnalyticPixels)
{
    // Quarter-pixel coordinates keep the edges clear of the centres, and no edge is horizontal,
    // vertical or diagonal.
    const double tri[3][2] = {{2.25, 1.25}, {29.75, 6.5}, {9.5, 22.75}};
    const uint8_t teal[4] = {51, 102, 153, 255}, black[4] = {0, 0, 0, 0};
    for (int batched_road : {0, 1}) {
        SCOPED_TRACE(batched_road ? "batched" : "synchronous");
        ml_vk_target *t = batched_road ? batched(32, 32) : make(32, 32);
        const std::vector<Vertex> v = at(t, {{tri[0][0], tri[0][1]}, {tri[1][0], tri[1][1]}, {tri[2][0], tri[2][1]}},
                                         TEAL);
        const uint16_t idx[3] = {0, 1, 2};
        // The synchronous target is new, so the clear colour given here is its first full clear
        // and the result lands in dst. The batched one was cleared by batched and passes null,
        // which keeps its contents.
        ASSERT_EQ(ml_vk_target_draw_read(t, batched_road ? nullptr : BLACK, &v[0].pos[0], 3, idx, 3, dst.data(),
                                         dst.size()),
                  0);
        const std::vector<uint8_t> want = coverage(32, 32, tri, teal, black);
        if (batched_road) {
            // One pending command shows that the draw is still unsubmitted, so the read below has
            // to close the batch itself.
            EXPECT_EQ(ml_vk_target_pending(t), 1u);
            EXPECT_EQ(read(t), want);
        } else {
            EXPECT_EQ(dst, want);
        }
    }
}

TEST_F(VkBatch, OcclusionCountOfARectangleIsItsPixelCount)
{
    ml_vk_target *t = make(16, 16);
    ASSERT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
    int32_t count = -1;
    // Asking for a count before ml_vk_target_enable_queries is refused without failing the target,
    // as the successful draw below shows.
    EXPECT_EQ(rect(t, 3, 2, 11, 9, TEAL, &count), ML_VK_UNSUPPORTED); // no query pool yet
    ASSERT_EQ(ml_vk_target_enable_queries(t), 0);
    ASSERT_EQ(rect(t, 3, 2, 11, 9, TEAL, &count), 0);
    // Columns 3 to 10 and rows 2 to 8 are covered: 8 times 7 is 56.
    EXPECT_EQ(count, 8 * 7);
    ASSERT_EQ(rect(t, 0, 0, 16, 16, TEAL, &count), 0);
    EXPECT_EQ(count, 256);
    // A failed query read fails the draw and the target.
    instrument();
    g.query_result = VK_ERROR_DEVICE_LOST;
    EXPECT_EQ(rect(t, 3, 2, 11, 9, TEAL, &count), VK_ERROR_DEVICE_LOST);
    // The failed call left the caller's count as the previous draw wrote it.
    EXPECT_EQ(count, 256);
    EXPECT_TRUE(t->failed);
    // Failure is permanent: later work on this target is refused up front.
    EXPECT_EQ(rect(t, 3, 2, 11, 9, TEAL, &count), ML_VK_BAD);
}

TEST_F(VkBatch, DrawArgumentsAreChecked)
{
    ml_vk_target *t = make(8, 8);
    const std::vector<Vertex> v = at(t, {{0, 0}, {8, 0}, {0, 8}, {8, 8}}, TEAL);
    // The last index equals the vertex count of 4 and is out of range. Calls that pass an index
    // count of 3 never reach it, so one array serves both the valid and the invalid cases.
    const uint16_t idx[6] = {0, 1, 2, 2, 1, 4};
    nv2a_render_state st = {};
    st.color_mask = 0x01010101;
    const float *p = &v[0].pos[0];
    // Before the first full clear nothing draws.
    EXPECT_EQ(ml_vk_target_draw_state_read(t, nullptr, p, 4, idx, 3, &st, dst.data(), dst.size()), ML_VK_BAD);
    ASSERT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
    nv2a_render_state bad_alpha = st, off_alpha = st;
    bad_alpha.alpha_test_enable = 1;
    // The comparison functions run from 0x200 to 0x207, that is 512 to 519, so 520 is the first
    // value past them. The twin state keeps the test switched off, where the same value does no
    // harm.
    bad_alpha.alpha_func = 520;
    off_alpha.alpha_func = 520;
    const ml_vk_effect effect0 = {0, {}, {}, {}, {}};
    int32_t count;
    // Not a real texture: the combiner case has to be refused before anything reads through this
    // pointer.
    ml_vk_texture *tex = fake_texture(1);
    ml_vk_combiner_state comb = {};
    struct Case {
        const char *what;
        int result;
        int got;
    };
    // A braced list is evaluated from left to right, so all these calls have run, in this order,
    // before the loop looks at a result. They share one target, so a refusal that broke it would
    // spoil the accepted case further down.
    const Case cases[] = {
        {"index count 4", ML_VK_BAD, ml_vk_target_draw_state_read(t, nullptr, p, 4, idx, 4, &st, dst.data(), dst.size())},
        {"index equal to the count", ML_VK_BAD,
         ml_vk_target_draw_state_read(t, nullptr, p, 4, idx, 6, &st, dst.data(), dst.size())},
        {"short destination", ML_VK_BAD, ml_vk_target_draw_state_read(t, nullptr, p, 4, idx, 3, &st, dst.data(), 10)},
        {"count without a pool", ML_VK_UNSUPPORTED,
         ml_vk_target_draw_count_read(t, nullptr, p, 4, idx, 3, &st, nullptr, &count, dst.data(), dst.size())},
        {"combiner with texture", ML_VK_UNSUPPORTED,
         ml_vk_target_draw_combiner_read(t, nullptr, p, 4, idx, 3, &st, tex, nullptr, &comb, 0, nullptr, dst.data(),
                                         dst.size())},
        {"panel 2", ML_VK_BAD,
         ml_vk_target_draw_panel_read(t, p, 4, idx, 3, &st, nullptr, nullptr, 0, nullptr, 2, dst.data(), dst.size())},
        {"no effect", ML_VK_BAD, ml_vk_target_draw_effect_read(t, p, 4, idx, 3, &st, nullptr, dst.data(), dst.size())},
        {"effect kind 0", ML_VK_UNSUPPORTED,
         ml_vk_target_draw_effect_read(t, p, 4, idx, 3, &st, &effect0, dst.data(), dst.size())},
        {"alpha function 520", ML_VK_UNSUPPORTED,
         ml_vk_target_draw_state_read(t, nullptr, p, 4, idx, 3, &bad_alpha, dst.data(), dst.size())},
        {"alpha function 520, test off", 0,
         ml_vk_target_draw_state_read(t, nullptr, p, 4, idx, 3, &off_alpha, dst.data(), dst.size())},
        {"no raw block", ML_VK_BAD,
         ml_vk_target_draw_fixed_read(t, nullptr, p, 4, idx, 3, &st, nullptr, nullptr, nullptr, 0, nullptr, dst.data(),
                                      dst.size())},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.result) << c.what;
    // Refused arguments must leave the target usable, unlike the errors from the device itself.
    EXPECT_FALSE(t->failed);
}

// ---- The ring -------------------------------------------------------------------------------------------------

TEST_F(VkBatch, TwentyRingSplitsStayCleanAndRetire)
{
    // With a limit of 1 each draw after the first finds a full batch and splits it off, so 21
    // draws give 20 rotations and go round the ring of eight more than twice.
    ml_vk_target *t = batched(16, 16, 1);
    instrument();
    const float colors[2][4] = {{1, 0, 0, 1}, {0, 0, 1, 1}};
    for (int i = 0; i < 21; i++)
        ASSERT_EQ(rect(t, 0, 0, 16, 16, colors[i & 1]), 0) << i;
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_RING_ROTATIONS], 20u);
    EXPECT_EQ(g.draws, 21);
    EXPECT_EQ(g.binds, 21); // every batch binds its pipeline once
    // Pipelines belong to the target and not to a slot, so rotating does not build them again.
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_PIPELINE_BUILDS], 1u);
    // The last draw is i = 20, an even number, which takes the first colour.
    const uint8_t red[4] = {255, 0, 0, 255};
    expect_all(read(t), red);
    // The read waited for its own batch; the slots submitted before it must have been retired as
    // well, not just left signalled.
    for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++)
        EXPECT_FALSE(t->ring[s].busy) << s;
}

// A batch remembers what it has bound and pushed, and records just the changes. The counts are the
// whole test, so it does not matter whether the culled triangle covers a pixel.
TEST_F(VkBatch, RepeatedStateIsNotRecordedAgain)
{
    ml_vk_target *t = batched(8, 8);
    instrument();
    const std::vector<Vertex> v = at(t, {{0, 0}, {8, 0}, {0, 8}}, TEAL);
    const uint16_t idx[3] = {0, 1, 2};
    nv2a_render_state st = {};
    st.color_mask = 0x01010101;
    nv2a_render_state reference = st, culled = st;
    reference.alpha_ref = 0x40; // only the push block differs
    culled.cull_enable = 1;
    culled.cull_face = 0x404;
    culled.front_face = 0x900; // another pipeline
    for (const nv2a_render_state *s : {&st, &st, &st, &reference, &reference, &culled, &st})
        ASSERT_EQ(ml_vk_target_draw_state_read(t, nullptr, &v[0].pos[0], 3, idx, 3, s, dst.data(), dst.size()), 0);
    EXPECT_EQ(g.draws, 7);
    EXPECT_EQ(g.binds, 3);  // plain, culled, plain again
    EXPECT_EQ(g.pushes, 4); // the first, the new reference, the culled layout's, and back
    EXPECT_EQ(ml_vk_target_pending(t), 7u);
    // Going back to the plain state binds the pipeline already in the table and builds nothing.
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_PIPELINE_BUILDS], 2u);
    ASSERT_EQ(ml_vk_target_finish(t), 0);
}

TEST_F(VkBatch, WithEightSlotsPendingTheNextSplitWaitsForTheOldest)
{
    ml_vk_target *t = batched(8, 8, 1);
    instrument();
    g.fence_status = VK_NOT_READY; // every submitted batch still runs
    // Taken before the first draw, while the target's current fence is still that of slot 0; the
    // rotations replace t->fence.
    const VkFence first = t->fence;
    // The first draw opens a batch and each of the next seven splits one off, so this makes seven
    // submissions.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
    // Seven splits filled slots 0..6; slot 7 is current and nobody waited.
    EXPECT_EQ(t->ring_index, 7u);
    EXPECT_TRUE(g.waited.empty());
    ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
    // The eighth split found every slot busy and waited for the oldest, slot 0.
    ASSERT_EQ(g.waited.size(), 1u);
    EXPECT_EQ(g.waited[0], first);
    EXPECT_EQ(t->ring_index, 0u);
    // wait_result was left at success, so the wait above was a real one. From here on the status
    // queries tell the truth again too.
    g.fence_status = VK_SUCCESS;
    ASSERT_EQ(ml_vk_target_finish(t), 0);
}

TEST_F(VkBatch, WithoutTheRingASplitStaysPendingUntilTheNextBatch)
{
    // The switch has to be set before the target is made; the assertion below checks that the
    // target took it.
    setenv("MARLUNE_VULKAN_BATCH_RING", "0", 1);
    ml_vk_target *t = batched(8, 8);
    ASSERT_FALSE(t->ring_enabled);
    ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
    ASSERT_EQ(ml_vk_target_submit(t), 0);
    // Without a ring the submitted batch still owns the single command buffer and its fence.
    EXPECT_TRUE(t->submitted && t->lazy_submitted);
    // The next batch retires the pending one before it reuses its command buffer.
    ASSERT_EQ(rect(t, 0, 0, 4, 4, BLACK), 0);
    EXPECT_FALSE(t->submitted);
    // The last argument 1 submits without waiting, here through the boundary function instead of
    // ml_vk_target_submit.
    ASSERT_EQ(finish_batch_with_copy(t, ML_VK_READ_NONE, "test", nullptr, nullptr, 1), 0);
    EXPECT_TRUE(t->submitted);
    // A clear must retire the pending batch too. It covers the whole target, so the black quarter
    // drawn before is gone from the final read.
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 1, TEAL, 1, 0, dst.data(), dst.size()), 0);
    EXPECT_FALSE(t->submitted);
    const uint8_t teal[4] = {51, 102, 153, 255};
    expect_all(read(t), teal);
}

// ---- Failures release every lease ---------------------------------------------------------------------------------

TEST_F(VkBatch, InjectedFailuresStillReleaseEveryLease)
{
    // The four places where a batch can fail on its way out: waiting for it, submitting it,
    // waiting for one already in a ring slot, and reading its timing queries.
    enum { WAIT, SUBMIT, SLOT_WAIT, QUERY };
    for (int kind : {WAIT, SUBMIT, SLOT_WAIT, QUERY}) {
        SCOPED_TRACE(kind);
        // Timing queries exist just in a profiling target, and the switch must be set before
        // batched creates it.
        if (kind == QUERY)
            setenv("MARLUNE_VULKAN_PROFILE", "1", 1);
        reset_calls();
        memset(g_released, 0, sizeof g_released);
        memset(g_destroyed, 0, sizeof g_destroyed);
        ml_vk_target *t = batched(8, 8, kind == SLOT_WAIT ? 1 : 0);
        // An open batch is needed first: without one ml_vk_target_retire_sample releases the
        // texture at once and there would be no lease left to lose.
        ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
        // Textures 0 to 3 are lent and must come back through the callback; 4 and 5 are owned and
        // must be destroyed.
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(i), release_lease, &g_released, i >= 4), 0);
        // Installed after the setup, so the failures set below hit the batch that carries the
        // leases and not the clear before it.
        instrument();
        if (kind == SLOT_WAIT) {
            // The slot has to look busy during the split; otherwise its leases could be released
            // before the wait is made to fail.
            g.fence_status = VK_NOT_READY;
            ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0); // the leases' batch now runs in a ring slot
            g.wait_result = VK_TIMEOUT;
            EXPECT_EQ(ml_vk_target_finish(t), VK_TIMEOUT);
        } else if (kind == WAIT) {
            g.wait_result = VK_ERROR_DEVICE_LOST;
            EXPECT_EQ(ml_vk_target_finish(t), VK_ERROR_DEVICE_LOST);
        } else if (kind == SUBMIT) {
            g.submit_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            EXPECT_EQ(ml_vk_target_finish(t), VK_ERROR_OUT_OF_DEVICE_MEMORY);
        } else {
            ASSERT_TRUE(t->profiling);
            g.query_result = VK_ERROR_DEVICE_LOST;
            EXPECT_EQ(ml_vk_target_finish(t), VK_ERROR_DEVICE_LOST);
        }
        EXPECT_TRUE(t->failed);
        // Exactly one release or one destruction each: zero would be a leak, two a double release.
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(g_released[i], i < 4 ? 1 : 0) << i;
            EXPECT_EQ(g_destroyed[i], i >= 4 ? 1 : 0) << i;
        }
        EXPECT_EQ(ml_vk_target_finish(t), ML_VK_BAD);
        EXPECT_EQ(rect(t, 0, 0, 8, 8, TEAL), ML_VK_BAD);
        // The loop's next round creates and clears a target and needs the real functions for that.
        restore();
        unsetenv("MARLUNE_VULKAN_PROFILE");
    }
}

TEST_F(VkBatch, RetireListControls)
{
    // The limit sets the size of the retire list too: five entries for each of the 256 commands.
    ml_vk_target *t = batched(8, 8, 256);
    // No open batch: released at once.
    ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(0), release_lease, &g_released, 1), 0);
    EXPECT_EQ(g_destroyed[0], 1);
    ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
    // The same lease twice: one entry, the second handed back at once.
    ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(1), release_lease, &g_released, 0), 0);
    ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(1), release_lease, &g_released, 0), 0);
    EXPECT_EQ(t->retire_count, 1u);
    EXPECT_EQ(g_released[1], 1);
    // Owned and leased of one texture: both stay.
    ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(2), release_lease, &g_released, 0), 0);
    // The two entries are different duties, one to hand back and one to destroy, so merging them
    // would lose one.
    ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(2), release_lease, &g_released, 1), 0);
    EXPECT_EQ(t->retire_count, 3u);
    // Up to 5 x 256 entries, then a boundary and the new one is released at once.
    while (t->retire_count < 1280)
        ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(3), release_lease, &g_released, 1), 0);
    // The list is full, so the call first ends the batch and releases all 1280 entries. The new
    // texture then finds no open batch and is destroyed at once.
    ASSERT_EQ(ml_vk_target_retire_sample(t, fake_texture(4), release_lease, &g_released, 1), 0);
    EXPECT_EQ(ml_vk_target_pending(t), 0u);
    EXPECT_EQ(t->retire_count, 0u);
    // Three entries were there before the loop, and 1280 - 3 = 1277. Repeated owned entries are
    // not merged, unlike the repeated lease above.
    EXPECT_EQ(g_destroyed[3], 1277);
    EXPECT_EQ(g_destroyed[4], 1);
    // Once for the duplicate handed back at once, and once for the entry kept until the boundary.
    EXPECT_EQ(g_released[1], 2);
    EXPECT_EQ(g_released[2], 1);
    EXPECT_EQ(g_destroyed[2], 1);
}

// ---- Retired and snapshot textures through the texture module ---------------------------------------

// The batch code's own texture operations (the texture module's) instead of
// the counting stand-ins.
class VkBatchTextures : public VkBatch {
protected:
    void SetUp() override
    {
        VkBatch::SetUp();
        // Null selects the default peers, which are the texture module's own functions. It has to
        // follow the base SetUp, which installs the counting one.
        ml_vk_batch_peers_set(nullptr);
    }
    // A 4 x 4 texture of one colour. The caller owns it, and must destroy it or give it to a batch
    // as owned.
    ml_vk_texture *texture(uint32_t argb)
    {
        const std::vector<uint32_t> words(16, argb);
        ml_vk_texture *t = nullptr;
        EXPECT_EQ(ml_vk_texture_upload(dev.physical_device, dev.device, dev.queue, dev.queue_family, 4, 4,
                                       words.data(), &t),
                  0);
        return t;
    }
    // Slots whose batch was submitted and not yet retired; the batch still being recorded is not
    // among them.
    static int busy_slots(const ml_vk_target *t)
    {
        int busy = 0;
        for (const ml_vk_batch_slot &slot : t->ring)
            busy += slot.busy ? 1 : 0;
        return busy;
    }
};

// A global, because a Vulkan entry point has no user pointer through which a test could pass its
// list.
std::vector<VkImage> g_destroyed_images;
// Records the handle and still destroys the image, so the device's leak check at the end stays
// meaningful.
void VKAPI_CALL note_destroyed_image(VkDevice d, VkImage image, const VkAllocationCallbacks *a)
{
    g_destroyed_images.push_back(image);
    ml_vk_fn_loader()->DestroyImage(d, image, a);
}
void note_returned(void *user, ml_vk_texture *t) { ((std::vector<ml_vk_texture *> *)user)->push_back(t); }

// An owned texture on a batch's retire list is destroyed by the texture
// module when the batch retires and not before; a lent one comes back through
// its callback then. Both roads: the batch retired at a waiting boundary, and
// a ring slot retired after a split. Anything the retirement failed to free
// is reported at device destruction.
TEST_F(VkBatchTextures, RetiredTexturesAreDestroyedOrHandedBack)
{
    const ml_vk_batch_peers *peers = ml_vk_batch_peers_get();
    EXPECT_EQ(peers->texture_destroy, &ml_vk_texture_destroy);
    EXPECT_EQ(peers->texture_record_image_copy, &ml_vk_texture_record_image_copy);
    for (bool split : {false, true}) {
        const char *road = split ? "ring slot" : "boundary";
        ml_vk_target *t = batched(16, 16);
        ml_vk_texture *owned = texture(0xFF102030u), *lent = texture(0xFF405060u);
        ASSERT_TRUE(owned && lent);
        // Kept aside because the texture object is gone once the batch has retired, and its handle
        // can no longer be read from it.
        const VkImage owned_image = owned->image;
        std::vector<ml_vk_texture *> returned;
        ASSERT_EQ(rect(t, 0, 0, 16, 16, TEAL), 0);
        ASSERT_EQ(ml_vk_target_retire_sample(t, owned, nullptr, nullptr, 1), 0);
        ASSERT_EQ(ml_vk_target_retire_sample(t, lent, note_returned, &returned, 0), 0);
        // Cleared and hooked just before the part that matters, so images destroyed during setup
        // do not count.
        g_destroyed_images.clear();
        table()->DestroyImage = note_destroyed_image;
        if (split) {
            ASSERT_EQ(ml_vk_target_submit(t), 0);
            EXPECT_EQ(busy_slots(t), 1) << "the batch runs on in its ring slot";
        }
        EXPECT_TRUE(g_destroyed_images.empty()) << road << ": destroyed before the batch retired";
        EXPECT_TRUE(returned.empty()) << road << ": handed back before the batch retired";
        // Both roads end here: finish closes an open batch and also retires what is still in the
        // ring.
        ASSERT_EQ(ml_vk_target_finish(t), 0);
        // Comparing whole lists also rules out a second destruction or the destruction of the lent
        // texture.
        EXPECT_EQ(g_destroyed_images, std::vector<VkImage>{owned_image}) << road;
        EXPECT_EQ(returned, std::vector<ml_vk_texture *>{lent}) << road;
        restore();
        // The lent texture was just handed back, so destroying it is the test's duty again.
        ml_vk_texture_destroy(lent);
    }
}

// A snapshot copied at a batch boundary holds the target's pixels: the copy
// rides at the end of the batch, waited for or left running in the ring, and
// the texture read afterwards on the same queue gives what the target's own
// read-back gives (a teal rectangle of 8 x 4 pixels on black).
TEST_F(VkBatchTextures, SnapshotAtABoundaryHoldsTheTargetsPixels)
{
    for (int split : {0, 1}) {
        ml_vk_target *t = batched(16, 8);
        ASSERT_EQ(rect(t, 4, 2, 12, 6, TEAL), 0);
        ml_vk_texture *snap = nullptr;
        // The snapshot must match the target's size, 16 x 8, since whole images are copied and
        // compared.
        ASSERT_EQ(ml_vk_texture_create_copy_target(dev.physical_device, dev.device, dev.queue, dev.queue_family, 16, 8,
                                                   1, &snap),
                  0);
        // No read-back is asked for; the snapshot copy is the one thing appended to the batch.
        ASSERT_EQ(finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_snapshot_texture", nullptr, snap, split),
                  0);
        EXPECT_EQ(busy_slots(t), split) << "a split leaves the batch running in its ring slot";
        std::vector<uint8_t> copied(16 * 8 * 4, 0xEE);
        ASSERT_EQ(ml_vk_texture_read_rgba(snap, copied.data(), copied.size()), 0);
        const std::vector<uint8_t> own = read(t);
        // The target's own read-back is the reference, so the snapshot is checked for position and
        // channel order as well as for colour.
        EXPECT_EQ(copied, own) << "split " << split;
        const uint8_t teal[4] = {51, 102, 153, 255};
        int teal_pixels = 0;
        for (size_t i = 0; i < copied.size(); i += 4)
            teal_pixels += memcmp(&copied[i], teal, 4) == 0;
        // Guards against two images that agree because both are empty: 8 x 4 = 32 pixels have to
        // be teal.
        EXPECT_EQ(teal_pixels, 32) << "split " << split;
        ml_vk_texture_destroy(snap);
    }
}

TEST_F(VkBatch, SubmissionControls)
{
    ml_vk_target *t = make(8, 8);
    // 0 stands for the default, and 512 is the largest limit accepted.
    EXPECT_EQ(ml_vk_target_batch_limit(t, 0), 0);
    EXPECT_EQ(t->batch_limit, 256);
    EXPECT_EQ(ml_vk_target_batch_limit(t, 512), 0);
    EXPECT_EQ(ml_vk_target_batch_limit(t, 513), ML_VK_BAD);
    ASSERT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
    ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0); // unbatched; builds the first pipeline
    // Limit, batching and pipeline cache can be chosen only until the first pipeline exists; all
    // three are refused from then on.
    EXPECT_EQ(ml_vk_target_batch_limit(t, 64), ML_VK_BAD);
    EXPECT_EQ(ml_vk_target_batching(t, 1), ML_VK_BAD);
    // The made-up handle does no harm, since the refusal comes before it is used.
    EXPECT_EQ(ml_vk_target_pipeline_cache(t, (VkPipelineCache)(uintptr_t)1), ML_VK_BAD); // it made its own

    ml_vk_target *b = batched(8, 8);
    instrument();
    ASSERT_EQ(rect(b, 0, 0, 8, 8, TEAL), 0);
    ASSERT_EQ(ml_vk_target_submit(b), 0);
    // With nothing recorded since the last submit, a second one succeeds and sends nothing.
    ASSERT_EQ(ml_vk_target_submit(b), 0);
    EXPECT_EQ(g.submits, 1);
    // With the previous batch still on the GPU, the unblocked submit leaves the open batch open.
    g.fence_status = VK_NOT_READY;
    ASSERT_EQ(rect(b, 0, 0, 8, 8, TEAL), 0);
    // An open batch has no fence that will signal yet, so null is returned.
    EXPECT_EQ(ml_vk_target_completion_fence(b), VK_NULL_HANDLE);
    ASSERT_EQ(ml_vk_target_submit_unblocked(b), 0);
    EXPECT_EQ(ml_vk_target_pending(b), 1u);
    EXPECT_EQ(g.submits, 1);
    // Once it has finished, the open batch goes.
    g.fence_status = VK_SUCCESS;
    // The first submit moved the target from slot 0 to slot 1, so the batch that may still run is
    // the one in slot 0.
    const VkFence previous = b->ring[b->ring_index == 0 ? 1 : 0].fence;
    // The replacement now reports the real status, which could still be not ready. Waiting here,
    // by a direct call the counters do not see, makes the next step certain to find the batch
    // finished.
    ASSERT_EQ(vkWaitForFences(dev.device, 1, &previous, VK_TRUE, ML_VK_FENCE_WAIT_NS), VK_SUCCESS);
    ASSERT_EQ(ml_vk_target_submit_unblocked(b), 0);
    EXPECT_EQ(g.submits, 2);
    EXPECT_EQ(ml_vk_target_pending(b), 0u);
    ASSERT_EQ(ml_vk_target_finish(b), 0);
    EXPECT_EQ(ml_vk_target_completion_fence(b), b->fence);
}

TEST_F(VkBatch, PipelineSlotsFollowTheReuseSwitch)
{
    // Without resource reuse the table has one slot: every change of key rebuilds it.
    setenv("MARLUNE_VULKAN_REUSE_RESOURCES", "0", 1);
    ml_vk_target *t = make(8, 8);
    // The target read the switch when it was made. It is cleared at once, so that the second
    // target below gets the default, and because TearDown does not clear this one.
    unsetenv("MARLUNE_VULKAN_REUSE_RESOURCES");
    ASSERT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
    const std::vector<Vertex> v = at(t, {{0, 0}, {8, 0}, {0, 8}}, TEAL);
    const uint16_t idx[3] = {0, 1, 2};
    nv2a_render_state plain = {}, culled = {};
    plain.color_mask = culled.color_mask = 0x01010101;
    culled.cull_enable = 1;
    culled.cull_face = 0x404;
    culled.front_face = 0x901;
    // Plain builds, culled replaces it, plain replaces that, and the last plain finds its own
    // pipeline still in the slot: three builds, two evictions, one repeat hit.
    for (const nv2a_render_state *st : {&plain, &culled, &plain, &plain})
        ASSERT_EQ(ml_vk_target_draw_state_read(t, nullptr, &v[0].pos[0], 3, idx, 3, st, dst.data(), dst.size()), 0);
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_PIPELINE_BUILDS], 3u);
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_PIPELINE_EVICTIONS], 2u);
    EXPECT_EQ(t->resource_stats[ML_VK_STAT_REPEAT_HITS], 1u);
    EXPECT_EQ(t->geometry_buffer, VK_NULL_HANDLE); // the arena is freed after each draw
    EXPECT_EQ(t->pipeline_count, 1u);

    // With reuse, the keys stay side by side and the shared cache is the caller's.
    ml_vk_target *r = make(8, 8);
    VkPipelineCacheCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, 0, nullptr};
    VkPipelineCache cache;
    ASSERT_EQ(vkCreatePipelineCache(dev.device, &info, nullptr, &cache), VK_SUCCESS);
    ASSERT_EQ(ml_vk_target_pipeline_cache(r, cache), 0);
    // The cache can be given once; after that the target is bound to it.
    EXPECT_EQ(ml_vk_target_pipeline_cache(r, cache), ML_VK_BAD);
    ASSERT_EQ(ml_vk_target_clear_read(r, BLACK, dst.data(), dst.size()), 0);
    // The same kind of alternation as above, but two keys fit here: two builds and then two hits.
    for (const nv2a_render_state *st : {&plain, &culled, &plain, &culled})
        ASSERT_EQ(ml_vk_target_draw_state_read(r, nullptr, &v[0].pos[0], 3, idx, 3, st, dst.data(), dst.size()), 0);
    EXPECT_EQ(r->resource_stats[ML_VK_STAT_PIPELINE_BUILDS], 2u);
    EXPECT_EQ(r->resource_stats[ML_VK_STAT_PIPELINE_HITS], 2u);
    EXPECT_EQ(r->pipeline_count, 2u);
    // Destroyed here, before the cache it uses. It was made last, so pop_back takes out the right
    // entry and TearDown does not destroy it again.
    ml_vk_target_destroy(r);
    targets.pop_back();
    vkDestroyPipelineCache(dev.device, cache, nullptr); // still ours: the target left it alone
}

// ---- Clears merged into the pass begin ----------------------------------------------------------------------------

TEST_F(VkBatch, ColourThenDepthClearMergeIntoOnePassBegin)
{
    ml_vk_target *t = batched(16, 8);
    instrument();
    // The clear opens a batch but holds the pass begin back, so that a following clear can still
    // join it.
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 1, TEAL, 0, 0, dst.data(), dst.size()), 0);
    EXPECT_TRUE(t->pass_deferred);
    EXPECT_EQ(t->pass_clear_mask, 1u);
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 2, nullptr, 0.25f, 0, dst.data(), dst.size()), 0);
    EXPECT_EQ(t->pass_clear_mask, 3u);
    // Merged clears count towards the pending commands although nothing has been recorded for
    // them.
    EXPECT_EQ(ml_vk_target_pending(t), 2u);
    EXPECT_EQ(t->batch_merged, 2u);
    EXPECT_EQ(g.begins, 0);
    std::vector<uint32_t> words;
    std::vector<uint8_t> stencil;
    read_depth(t, &words, &stencil);
    EXPECT_EQ(g.begins, 1);
    // The index is the mask of what the pass clears: colour 1 plus depth 2.
    EXPECT_EQ(g.last_pass, t->clear_passes[3]);
    // No separate attachment clear is left: the pass's load operations did the work.
    EXPECT_EQ(g.clears, 0);
    const float quarter = 0.25f;
    EXPECT_EQ(words[0], *(const uint32_t *)&quarter);
    const uint8_t teal[4] = {51, 102, 153, 255};
    expect_all(read(t), teal);

    // Depth alone has no clear pass: an attachment clear in a batch begun with the load pass.
    g.begins = 0;
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 2, nullptr, 0.5f, 0, dst.data(), dst.size()), 0);
    EXPECT_EQ(g.begins, 1);
    EXPECT_EQ(g.last_pass, t->load_pass);
    EXPECT_EQ(g.clears, 1);
    read_depth(t, &words, &stencil);
    const float half = 0.5f;
    EXPECT_EQ(words[5], *(const uint32_t *)&half);
}

TEST_F(VkBatch, ClearDepthRangeAndTheQuantisedClear)
{
    const float nan = std::nanf("");
    // Quantised mode refuses what it cannot put on the grid; otherwise the depth is clamped.
    struct Case {
        int32_t mode;
        float depth;
        int result;
        float stored;
    };
    // Code 8388608 is what the clear rule gives for 0.5, so in mode 5 the stored depth is that
    // code's float and not 0.5 itself.
    const float above_half = ml_vk_depth24_to_float(8388608);
    const Case cases[] = {
        {0, 1.5f, 0, 1.0f},   {0, -2.0f, 0, 0.0f},       {0, nan, ML_VK_BAD, 0}, {5, 1.5f, ML_VK_BAD, 0},
        {5, nan, ML_VK_BAD, 0}, {5, 0.5f, 0, above_half}, {5, 0.0f, 0, 0.0f},     {5, 1.0f, 0, 1.0f},
    };
    for (int sync : {0, 1})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depth << (sync ? " sync" : ""));
            ml_vk_target *t = sync ? make(8, 8) : batched(8, 8);
            if (sync) {
                ASSERT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
            }
            // The field is set directly, after the target has been made and cleared in mode 0, so
            // just the clear under test sees the mode.
            t->quant_mode = c.mode;
            ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 2, nullptr, c.depth, 0, dst.data(), dst.size()), c.result);
            // A refused clear has stored nothing to compare.
            if (c.result)
                continue;
            if (sync) {
                // Runs the same depth through the synchronous render path directly, with mask 2
                // for depth alone.
                ASSERT_EQ(render_read(t, nullptr, 2, c.depth, 0, VK_NULL_HANDLE, 0, 0, dst.data(), dst.size()), 0);
            }
            batch_on(t);
            std::vector<uint32_t> words;
            std::vector<uint8_t> stencil;
            read_depth(t, &words, &stencil);
            // Compared as bits, so a value next to the right one on the grid fails.
            EXPECT_EQ(words[0], *(const uint32_t *)&c.stored);
            t->quant_mode = 0;
        }
}

TEST(VkDepthGrid, TheClearAndTheWriteRulesDifferWhereTheFractionDecides)
{
    struct Case {
        float depth;
        uint32_t clear, write;
    };
    // The clear rounds depth x (2^24 - 1) half to even; the write truncates depth x 2^24.
    const Case cases[] = {
        {0.0f, 0, 0},
        {0.25f, 4194304, 4194304},
        {0.5f, 8388608, 8388608},
        {0.75f, 12582911, 12582911},
        {1.0f, 16777215, 16777215},
        {0.3f, 5033164, 5033165}, // where they part
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ml_vk_depth_grid_clear_code(c.depth), c.clear) << c.depth;
        EXPECT_EQ(ml_vk_depth_grid_write_code(c.depth), c.write) << c.depth;
        // The clear's float must be the one that stands for the clear's code, so the two functions
        // cannot drift apart.
        EXPECT_EQ(ml_vk_depth_grid_clear(c.depth), ml_vk_depth24_to_float(c.clear));
    }
    // The ends of the range have to be exact: a far plane cleared to slightly less than 1 would
    // change depth tests against it.
    EXPECT_EQ(ml_vk_depth_grid_clear(0.0f), 0.0f);
    EXPECT_EQ(ml_vk_depth_grid_clear(1.0f), 1.0f);
}

// ---- Staging maintenance ------------------------------------------------------------------------------------------

TEST(VkStaging, FlushRangesAreWholeAtomsOrReachTheEnd)
{
    struct Case {
        uint64_t offset, length, atom, size;
        VkDeviceSize start, bytes;
    };
    // The start rounds down and the end rounds up. Offset 70 with length 10 covers 70..80, which
    // becomes 64..128. Offset 1000 with length 20 starts at 960 and would end at 1024, past the
    // 1020 bytes there are, so it becomes VK_WHOLE_SIZE. A length of 0 stays 0.
    const Case cases[] = {
        {0, 364, 64, 1024, 0, 384},          {70, 10, 64, 1024, 64, 64},
        {1000, 20, 64, 1020, 960, VK_WHOLE_SIZE}, // the last atom passes the buffer's end
        {128, 64, 64, 1024, 128, 64},        {5, 0, 1, 10, 5, 0},
    };
    for (const Case &c : cases) {
        VkDeviceSize start, bytes;
        ml_vk_atom_range(c.offset, c.length, c.atom, c.size, &start, &bytes);
        EXPECT_EQ(start, c.start) << c.offset;
        EXPECT_EQ(bytes, c.bytes) << c.offset;
    }
}

// 13 x 7 pixels are 364 bytes, or 4 x 91, which no power-of-two atom above 4 divides, so the
// ranges really have to be rounded.
TEST_F(VkBatch, ForcedNonCoherentMaintenanceAt13x7)
{
    // Set before the target is made, which then treats its staging memory as non-coherent even
    // where the device's is coherent.
    setenv("MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE", "1", 1);
    ml_vk_target *t = make(13, 7);
    ASSERT_FALSE(t->staging_coherent);
    instrument();
    ASSERT_EQ(ml_vk_target_clear_read(t, TEAL, dst.data(), dst.size()), 0);
    std::vector<uint8_t> bytes(dst.size());
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 13);
    ASSERT_EQ(ml_vk_target_import_color(t, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(read(t), bytes);
    batch_on(t);
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 6, nullptr, 0.5f, 7, dst.data(), dst.size()), 0);
    std::vector<uint32_t> words;
    std::vector<uint8_t> stencil;
    read_depth(t, &words, &stencil);
    // Pixel 90 is the last of 91, and its stencil byte is the last one of the staging layout, so
    // the maintained range has to reach that far.
    EXPECT_EQ(stencil[90], 7);
    EXPECT_GE(g.flushes, 1);
    // At least one for each of the three read-backs: the clear's, the colour read and the depth
    // read.
    EXPECT_GE(g.invalidates, 3);
    EXPECT_FALSE(g.range_fault);
    // One byte starting at the end of the buffer, and below it a length that overshoots by 4: both
    // are refused, not clamped.
    EXPECT_EQ(maintain_staging(t, 0, 1, t->staging_size, 1), ML_VK_BAD);
    EXPECT_EQ(maintain_staging(t, 0, 1, 4, t->staging_size), ML_VK_BAD);
    EXPECT_GT(t->resource_stats[ML_VK_STAT_MAINTAINED_BYTES], 0u);
}

// ---- Read-back halves, layouts and buffers ----------------------------------------------------------------------------

TEST_F(VkBatch, SplitColourRead)
{
    ml_vk_target *t = batched(8, 8);
    // An end needs a begin before it.
    EXPECT_EQ(ml_vk_target_read_color_end(t), ML_VK_BAD);
    ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
    std::vector<uint8_t> half(dst.size(), 0);
    ASSERT_EQ(ml_vk_target_read_color_begin(t, half.data(), half.size()), 0);
    EXPECT_TRUE(t->submitted);
    // Until the end is called the staging buffer belongs to the read in flight, so another read of
    // either kind is refused.
    EXPECT_EQ(ml_vk_target_read_color(t, dst.data(), dst.size()), ML_VK_BAD);
    EXPECT_EQ(ml_vk_target_read_color_begin(t, dst.data(), dst.size()), ML_VK_BAD);
    ASSERT_EQ(ml_vk_target_read_color_end(t), 0);
    const uint8_t teal[4] = {51, 102, 153, 255};
    expect_all(half, teal);
    // With no batch open the begin reads at once and the end only closes.
    std::vector<uint8_t> again(dst.size(), 0);
    ASSERT_EQ(ml_vk_target_read_color_begin(t, again.data(), again.size()), 0);
    expect_all(again, teal);
    ASSERT_EQ(ml_vk_target_read_color_end(t), 0);
    // The end closes the read once, even when the begin had already delivered the pixels.
    EXPECT_EQ(ml_vk_target_read_color_end(t), ML_VK_BAD);
}

TEST_F(VkBatch, LayoutsAndBufferCopies)
{
    ml_vk_target *t = make(24, 16);
    ASSERT_EQ(ml_vk_target_clear_read(t, TEAL, dst.data(), dst.size()), 0);
    EXPECT_EQ(ml_vk_target_color_layout(t, 0), 0);
    EXPECT_EQ(ml_vk_target_color_layout(t, 2), ML_VK_UNSUPPORTED); // 24 is no power of two
    EXPECT_EQ(ml_vk_target_color_layout(t, 3), ML_VK_UNSUPPORTED);
    // A refused layout leaves the current one in force.
    EXPECT_EQ(t->color_layout, 0u);
    // BGRA: red and blue exchanged, both ways.
    ASSERT_EQ(ml_vk_target_color_bgra(t, 1), 0);
    const uint8_t bgra[4] = {153, 102, 51, 255};
    expect_all(read(t), bgra);
    std::vector<uint8_t> bytes(dst.size());
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 5 + 1);
    ASSERT_EQ(ml_vk_target_import_color(t, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(read(t), bytes);
    // Reading the import back in the same layout would also pass if neither way exchanged the
    // channels. Switching to RGBA shows that the import really stored them exchanged.
    ASSERT_EQ(ml_vk_target_color_bgra(t, 0), 0);
    const std::vector<uint8_t> rgba = read(t);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ(rgba[i], bytes[i + 2]) << i;
        ASSERT_EQ(rgba[i + 2], bytes[i]) << i;
    }
    ASSERT_EQ(ml_vk_target_clear_read(t, TEAL, dst.data(), dst.size()), 0);
    EXPECT_FALSE(t->failed);

    VkBuffer buf;
    VkDeviceMemory mem;
    // The 8 spare bytes leave room for the offsets 4 and 8 used below, while offset 12 would run 4
    // bytes past the end.
    const uint64_t size = t->color_bytes + 8;
    ASSERT_EQ(ml_vk_buffer_create(dev.physical_device, dev.device, size,
                                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0, &buf,
                                  &mem, nullptr, nullptr),
              VK_SUCCESS);
    uint8_t *p = nullptr;
    // The memory is host-coherent, so the CPU's reads and writes through this pointer need no
    // flush or invalidate.
    ASSERT_EQ(vkMapMemory(dev.device, mem, 0, VK_WHOLE_SIZE, 0, (void **)&p), VK_SUCCESS);
    // An offset of 2 is no multiple of the 4-byte pixel.
    EXPECT_EQ(ml_vk_target_import_buffer_at(t, buf, 2, size), ML_VK_BAD);
    EXPECT_EQ(ml_vk_target_copy_to_buffer_at(t, buf, 12, size), ML_VK_BAD);
    ASSERT_EQ(ml_vk_target_copy_to_buffer_at(t, buf, 8, size), 0);
    const uint8_t teal[4] = {51, 102, 153, 255};
    expect_all(std::vector<uint8_t>(p + 8, p + size), teal);
    for (uint64_t i = 0; i < t->color_bytes; i++)
        p[4 + i] = (uint8_t)(i ^ (i >> 5));
    ASSERT_EQ(ml_vk_target_import_buffer_at(t, buf, 4, size), 0);
    EXPECT_EQ(read(t), std::vector<uint8_t>(p + 4, p + 4 + t->color_bytes));
    vkUnmapMemory(dev.device, mem);
    vkDestroyBuffer(dev.device, buf, nullptr);
    vkFreeMemory(dev.device, mem, nullptr);
}

TEST_F(VkBatch, SwizzledLayoutPlacesPixelsInMortonOrder)
{
    ml_vk_target *t = batched(16, 8);
    ASSERT_EQ(ml_vk_target_color_layout(t, 2), 0);
    // One pixel lit at (x, y): in Morton order (s = 3 bits each) it is word
    // spread(x) | spread(y) << 1, then (x >> 3) << 6 for the wider side.
    const struct {
        // (3, 5): spread(3) = 5 and spread(5) << 1 = 34, together 39 = 0x27. (9, 2): the low bits
        // of 9 give 1, spread(2) << 1 = 8, and (9 >> 3) << 6 = 64, together 73 = 0x49.
        uint32_t x, y, index;
    } cases[] = {{1, 0, 1}, {0, 1, 2}, {3, 5, 0x27}, {9, 2, 0x49}};
    for (const auto &c : cases) {
        // The clear removes the pixel of the previous case, and its alpha of 0 is what the other
        // 127 words are checked for.
        ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 1, BLACK, 0, 0, dst.data(), dst.size()), 0);
        ASSERT_EQ(rect(t, c.x, c.y, c.x + 1, c.y + 1, TEAL), 0);
        const std::vector<uint8_t> px = read(t);
        for (uint32_t i = 0; i < 128; i++) {
            const uint8_t *w = &px[4 * i];
            // The swizzled layout also exchanges red and blue, so teal reads as 153, 102, 51.
            if (i == c.index)
                EXPECT_TRUE(w[0] == 153 && w[1] == 102 && w[2] == 51 && w[3] == 255) << c.x << "," << c.y;
            else
                ASSERT_EQ(w[3], 0) << "word " << i << " for " << c.x << "," << c.y << " (want " << c.index << ")";
        }
    }
    // Import then read in the swizzled layout returns the same bytes.
    std::vector<uint8_t> bytes(dst.size());
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 11 + 3);
    ASSERT_EQ(ml_vk_target_import_color(t, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(read(t), bytes);
}

// Whole images read back in the BGRA and the swizzled layouts equal a CPU
// reference built with the Morton formula of support/morton_order.h, for
// square, wide and tall surfaces, read at once, at the close of an open batch
// and through the split read.
TEST_F(VkBatch, LayoutReadBacksEqualTheCpuReference)
{
    const struct {
        uint32_t w, h;
    } sizes[] = {{16, 8}, {8, 16}, {32, 32}, {64, 4}};
    for (const auto &z : sizes) {
        SCOPED_TRACE(testing::Message() << z.w << "x" << z.h);
        ml_vk_target *t = batched(z.w, z.h);
        std::vector<uint8_t> img((size_t)z.w * z.h * 4);
        // The seed depends on the size, so each surface gets its own repeatable noise. Unsigned
        // arithmetic wraps by definition, and the top byte is used because the low bits of such a
        // generator repeat quickly.
        uint32_t x = z.w * 131 + z.h;
        for (uint8_t &b : img)
            b = (uint8_t)((x = x * 1664525u + 1013904223u) >> 24);
        ASSERT_EQ(ml_vk_target_color_layout(t, 0), 0);
        // Imported in layout 0, so img stays the plain RGBA original from which the references are
        // built.
        ASSERT_EQ(ml_vk_target_import_color(t, img.data(), img.size()), 0);
        // RGBA pixels in row order to the layout's bytes.
        auto reference = [&](uint32_t layout) {
            // The lambda refers to img itself and not to a copy, so a call after draw_quarter
            // includes the teal pixels.
            std::vector<uint8_t> out(img.size());
            for (uint32_t py = 0; py < z.h; py++)
                for (uint32_t px = 0; px < z.w; px++) {
                    const uint8_t *p = &img[((size_t)py * z.w + px) * 4];
                    // Both branches give a pixel index, so the 4 bytes per pixel are applied once,
                    // outside.
                    const size_t at = 4 * (size_t)(layout == 2 ? morton_index(px, py, z.w, z.h) : py * z.w + px);
                    const uint8_t bgra[4] = {p[2], p[1], p[0], p[3]};
                    memcpy(&out[at], layout == 0 ? p : bgra, 4);
                }
            return out;
        };
        // The top-left quarter drawn teal, in the CPU's copy too.
        auto draw_quarter = [&] {
            ASSERT_EQ(rect(t, 0, 0, z.w / 2, z.h / 2, TEAL), 0);
            const uint8_t teal[4] = {51, 102, 153, 255};
            for (uint32_t py = 0; py < z.h / 2; py++)
                for (uint32_t px = 0; px < z.w / 2; px++)
                    memcpy(&img[((size_t)py * z.w + px) * 4], teal, 4);
        };
        // Layout 2 comes last on purpose of the checks below, which go on in it without setting it
        // again.
        for (uint32_t layout : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "layout " << layout);
            ASSERT_EQ(ml_vk_target_color_layout(t, layout), 0);
            EXPECT_EQ(read(t), reference(layout)) << "read at once";
        }
        draw_quarter();
        EXPECT_EQ(ml_vk_target_pending(t), 1u);
        EXPECT_EQ(read(t), reference(2)) << "read at the close of the batch";
        // The read above closed the batch, so the layout is changed here between batches.
        ASSERT_EQ(ml_vk_target_color_layout(t, 1), 0);
        ASSERT_EQ(rect(t, 0, 0, z.w, z.h, TEAL), 0);
        // The full-size rectangle replaced each pixel, so the CPU copy is rebuilt as plain teal.
        img.assign(img.size(), 0);
        for (size_t i = 0; i < img.size(); i += 4)
            img[i] = 51, img[i + 1] = 102, img[i + 2] = 153, img[i + 3] = 255;
        std::vector<uint8_t> half(img.size(), 0);
        ASSERT_EQ(ml_vk_target_pending(t), 1u);
        ASSERT_EQ(ml_vk_target_read_color_begin(t, half.data(), half.size()), 0);
        EXPECT_TRUE(t->submitted) << "the begin submits the batch";
        ASSERT_EQ(ml_vk_target_read_color_end(t), 0);
        // The split read has to apply the layout as well, not just the direct one.
        EXPECT_EQ(half, reference(1)) << "split read";
    }
}

TEST_F(VkBatch, DepthQuantisationModesPutDepthOnTheGrid)
{
    // 0.3 is not on the 24-bit grid: the quantisers round it by the write
    // rule, a mode-5 clear by the clear rule (they part there).
    const float written = ml_vk_depth_grid_write(0.3f), cleared = ml_vk_depth_grid_clear(0.3f);
    // If the two rules agreed on the chosen depth, a mode that used the wrong one would still
    // pass.
    ASSERT_NE(written, cleared);
    for (uint32_t mode : {1u, 2u, 3u, 4u, 5u}) {
        for (int drawn : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (drawn ? " drawn" : " cleared"));
            // Modes 3 and 4 need the depth image with input-attachment use; the other modes accept
            // it too, so one kind of target serves all five.
            ml_vk_target *t = make_input(8, 8);
            // The mode switch is refused on a target that has not been cleared yet.
            ASSERT_EQ(ml_vk_target_clear_read(t, BLACK, dst.data(), dst.size()), 0);
            ASSERT_EQ(ml_vk_target_depth_quantization(t, mode), 0);
            EXPECT_EQ(t->quant_mode, (int32_t)mode);
            float want;
            if (drawn) {
                // A batched quad at depth 0.3 that tests (always) and writes depth.
                batch_on(t);
                const std::vector<Vertex> v = at(t, {{0, 0}, {8, 0}, {0, 8}, {8, 8}}, TEAL);
                std::vector<Vertex> deep = v;
                // With w = 1 the clip-space z is the depth written, so 0.3 reaches the quantiser
                // unchanged.
                for (Vertex &x : deep)
                    x.pos[2] = 0.3f;
                const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
                nv2a_render_state st = {};
                st.color_mask = 0x01010101;
                st.depth_test_enable = 1;
                // 0x207 is the comparison that passes for any value, so the quad is written
                // whatever depth the target held.
                st.depth_func = 0x207;
                st.depth_write = 1;
                ASSERT_EQ(ml_vk_target_draw_state_read(t, nullptr, &deep[0].pos[0], 4, idx, 6, &st, dst.data(),
                                                       dst.size()),
                          0);
                // Mode 5 leaves rounding to the fragment shader's depth output.
                want = written;
            } else {
                ASSERT_EQ(render_read(t, nullptr, 2, 0.3f, 0, VK_NULL_HANDLE, 0, 0, dst.data(), dst.size()), 0);
                batch_on(t);
                // A clear has no fragment shader that could round it. In mode 5 the clear value
                // itself is put on the grid by the clear rule; the other four modes give what a
                // draw gives.
                want = mode == 5 ? cleared : written;
            }
            std::vector<uint32_t> words;
            std::vector<uint8_t> stencil;
            read_depth(t, &words, &stencil);
            for (size_t i = 0; i < words.size(); i++)
                ASSERT_EQ(words[i], *(const uint32_t *)&want) << i;
        }
    }
}

TEST_F(VkBatch, DepthQuantisationSwitchRefusals)
{
    ml_vk_target *plain = make(8, 8);
    // Modes run from 0 to 5.
    EXPECT_EQ(ml_vk_target_depth_quantization(plain, 6), ML_VK_BAD);
    EXPECT_EQ(ml_vk_target_depth_quantization(nullptr, 1), ML_VK_BAD);
    EXPECT_EQ(ml_vk_target_depth_quantization(plain, 3), ML_VK_UNSUPPORTED); // no input-attachment depth
    EXPECT_EQ(ml_vk_target_depth_quantization(plain, 1), ML_VK_BAD_FORMAT);  // not initialised yet
    ASSERT_EQ(ml_vk_target_clear_read(plain, BLACK, dst.data(), dst.size()), 0);
    EXPECT_EQ(ml_vk_target_depth_quantization(plain, 1), 0);
    // Selecting the current mode again is accepted, and so is going back to 0.
    EXPECT_EQ(ml_vk_target_depth_quantization(plain, 1), 0);
    EXPECT_EQ(ml_vk_target_depth_quantization(plain, 0), 0);
    ml_vk_target *d24 = make(8, 8, VK_FORMAT_D24_UNORM_S8_UINT);
    ASSERT_EQ(ml_vk_target_clear_read(d24, BLACK, dst.data(), dst.size()), 0);
    EXPECT_EQ(ml_vk_target_depth_quantization(d24, 2), ML_VK_BAD_FORMAT);
    // Mode 4 once the passes were built without the input attachment.
    ml_vk_target *input = make_input(8, 8);
    ASSERT_EQ(ml_vk_target_clear_read(input, BLACK, dst.data(), dst.size()), 0);
    ASSERT_EQ(ml_vk_target_passes_create(input), VK_SUCCESS);
    // Just mode 4 depends on how the passes were built; mode 3 on the same target is still
    // accepted below.
    EXPECT_EQ(ml_vk_target_depth_quantization(input, 4), ML_VK_BAD);
    EXPECT_EQ(ml_vk_target_depth_quantization(input, 3), 0);
}

// ---- Lending ---------------------------------------------------------------------------------------------------------

TEST_F(VkBatch, ASourceLentToAReaderForcesTheReaderToSubmitFirst)
{
    ml_vk_target *source = batched(8, 8);
    ml_vk_target *reader = batched(8, 8);
    ASSERT_TRUE(source->color_sampled);
    // The reader samples the source's image live: the link is made before its batch opens.
    reader->live_sources[0] = {source, 0};
    // The link is made by hand and has two ends: the reader's entry with its count, and the
    // source's pointer back. Both have to be set, because the source finds its reader through that
    // pointer.
    reader->live_source_count = 1;
    source->live_reader = reader;
    ASSERT_EQ(rect(reader, 0, 0, 8, 8, TEAL), 0);
    // The reader's open batch now holds a barrier on the source's image, recorded for the contents
    // it has at this moment.
    ASSERT_TRUE(reader->live_sources[0].barrier_recorded);
    // The source records new work: the reader's batch is submitted first.
    ASSERT_EQ(rect(source, 0, 0, 8, 8, TEAL), 0);
    // The submission dissolves the link at both ends, so the source's later work does not look for
    // this reader again.
    EXPECT_EQ(source->live_reader, nullptr);
    EXPECT_EQ(reader->live_source_count, 0u);
    EXPECT_EQ(ml_vk_target_pending(reader), 0u);
    const uint8_t teal[4] = {51, 102, 153, 255};
    // Neither batch may have spoilt the other's image.
    expect_all(read(source), teal);
    expect_all(read(reader), teal);
}

// ---- GPU timing --------------------------------------------------------------------------------------------------------

TEST(VkTiming, TicksAreMaskedToTheValidBits)
{
    // The arguments are the end, the start, the number of valid bits and the nanoseconds per tick:
    // 5 - 3 = 2.
    EXPECT_EQ(ml_vk_ticks_ns(5, 3, 64, 1.0f), 2u);
    // 2 - 0xFFFFFFFFFF is negative, but masked to 40 bits it is 3: one tick to the wrap and two
    // after it.
    EXPECT_EQ(ml_vk_ticks_ns(2, 0xFFFFFFFFFFull, 40, 1.0f), 3u); // across the wrap of 40 bits
    EXPECT_EQ(ml_vk_ticks_ns(10, 4, 36, 2.5f), 15u);
}

TEST_F(VkBatch, ProfiledBatchesReportTheirTimes)
{
    setenv("MARLUNE_VULKAN_PROFILE", "1", 1);
    setenv("MARLUNE_VULKAN_DRAW_TIMING", "1", 1);
    // Nine draws with a limit of 2 give batches of 2, 2, 2, 2 and 1, hence the five submissions
    // expected below.
    ml_vk_target *t = batched(8, 8, 2);
    ASSERT_TRUE(t->profiling);
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(rect(t, 0, 0, 8, 8, TEAL), 0);
    ASSERT_EQ(ml_vk_target_finish(t), 0);
    // Names equal by content share one entry.
    char copy[] = "batch_limit";
    // The array has an address of its own, so a lookup that compared pointers would give it a
    // second entry.
    EXPECT_EQ(ml_vk_boundary_index(t, copy, 0), ml_vk_boundary_index(t, "batch_limit", 0));
    uint8_t block[ML_VK_TIMING_STATS_BYTES];
    ml_vk_target_timing_stats(t, block);
    EXPECT_EQ(*(const uint32_t *)block, 1u);
    EXPECT_GE(t->timing.batch_submits, 5u);
    // The clear that batched makes before batching is on is the synchronous submission counted
    // here.
    EXPECT_GT(t->timing.sync_submits, 0u);
    testing::internal::CaptureStderr();
    report_batch_timing(t, ml_vk_now_ns());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[Vulkan batch GPU] 8x8 draws="), std::string::npos) << out;
    EXPECT_NE(out.find("[Vulkan batch boundaries] 8x8:"), std::string::npos) << out;
    // Nothing uploaded depth in this test, and the line is still printed with a count of 0.
    EXPECT_NE(out.find("[Vulkan depth uploads] 8x8 count=0"), std::string::npos) << out;
}

} // namespace
