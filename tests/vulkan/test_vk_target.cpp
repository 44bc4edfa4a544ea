// Render targets on lavapipe: every creation variant made and destroyed with
// the validation layer watching (undestroyed objects fail the test at device
// destruction), the size and format refusals, the accessors and statistics,
// the creation switches; the render passes and framebuffers; and the
// foveation settings with the rate computation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/vk_fixture.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

namespace {

// Keeps no target of its own: each test destroys what it makes, and an object left over is
// reported when the device goes. The ring, the passes and the other parts of a target are checked
// directly through its fields.
class VkTarget : public VkTest {
protected:
    // The depth format defaults to D32 with stencil, whose number is 130, the value the tables
    // below use. The result code is returned unchecked, so the same helper serves the refusals.
    int make(uint32_t w, uint32_t h, ml_vk_target **out, uint32_t depth = VK_FORMAT_D32_SFLOAT_S8_UINT)
    {
        return ml_vk_target_create_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h, depth, out);
    }
    // D24 with stencil is optional in Vulkan, so the expected result has to be asked of the
    // device. The optimal tiling features are the ones that count for an attachment image.
    bool d24_supported()
    {
        VkFormatProperties p;
        vkGetPhysicalDeviceFormatProperties(dev.physical_device, VK_FORMAT_D24_UNORM_S8_UINT, &p);
        return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
    }
};

TEST_F(VkTarget, EveryVariantIsCreatedAndDestroyed)
{
    // The lambdas capture nothing and so convert to plain function pointers, which lets creation
    // functions with different arguments share one loop.
    struct Case {
        const char *what;
        int (*create)(ml_vk_device *, ml_vk_target **);
        uint32_t depth_format, input_depth;
    } cases[] = {
        {"plain", [](ml_vk_device *d, ml_vk_target **t) {
             return ml_vk_target_create(d->physical_device, d->device, d->queue, d->queue_family, 320, 240, t);
         }, 130, 0},
        {"D32", [](ml_vk_device *d, ml_vk_target **t) {
             return ml_vk_target_create_depth(d->physical_device, d->device, d->queue, d->queue_family, 64, 48, 130, t);
         }, 130, 0},
        {"input depth", [](ml_vk_device *d, ml_vk_target **t) {
             return ml_vk_target_create_input_depth(d->physical_device, d->device, d->queue, d->queue_family, 640, 480, t);
         }, 130, 1},
    };
    for (const Case &c : cases) {
        // The pointer starts as a value that is neither null nor a target, so a creation function
        // that does not write its result would be noticed.
        ml_vk_target *t = (ml_vk_target *)1;
        ASSERT_EQ(c.create(&dev, &t), 0) << c.what;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->depth_format, c.depth_format);
        EXPECT_EQ(t->input_depth, c.input_depth);
        EXPECT_EQ(t->batch_limit, 256);
        // The product is widened to 64 bits before it is compared. For 320 x 240 it is 307,200
        // bytes, four per pixel.
        EXPECT_EQ(t->color_bytes, (uint64_t)t->width * t->height * 4);
        EXPECT_EQ(t->staging_size >= ml_vk_target_staging_bytes(t->color_bytes), true);
        EXPECT_TRUE(t->color_sampled) << "lavapipe samples RGBA8";
        EXPECT_EQ(t->initialised, 0);
        EXPECT_EQ(t->failed, 0u);
        EXPECT_NE(t->command_buffer, VK_NULL_HANDLE);
        EXPECT_NE(t->fence, VK_NULL_HANDLE);
        EXPECT_EQ(t->ring_enabled, 1);
        // Starts at 1 because slot 0 is special: it has no retire list of its own but shares the
        // target's, as the check after the loop shows.
        for (uint32_t s = 1; s < ML_VK_RING_SLOTS; s++) {
            EXPECT_NE(t->ring[s].command_buffer, VK_NULL_HANDLE);
            EXPECT_NE(t->ring[s].retire_items, nullptr);
        }
        EXPECT_EQ(t->ring[0].retire_items, t->retire_items);
        ml_vk_target_destroy(t);
    }
    // D24 where the device has it as an attachment; -11 where it does not.
    ml_vk_target *t = nullptr;
    // On a refusal t must be null, so the destroy call below receives either a real target or
    // null. The call after it checks that null is accepted on its own.
    const int r = make(32, 32, &t, VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_EQ(r, d24_supported() ? 0 : -11);
    EXPECT_EQ(t == nullptr, r != 0);
    ml_vk_target_destroy(t);
    ml_vk_target_destroy(nullptr);
}

// The device was made without external memory: export answers -8 and leaves nothing behind.
TEST_F(VkTarget, ExportableWithoutTheExtensionIsUnsupported)
{
    // Set to a non-null value so the check below proves that a refused creation writes null and
    // does not just leave the argument as it was.
    ml_vk_target *t = (ml_vk_target *)1;
    EXPECT_EQ(ml_vk_target_create_exportable(dev.physical_device, dev.device, dev.queue, dev.queue_family, 64, 64, 130, &t),
              -8);
    EXPECT_EQ(t, nullptr);
}

TEST_F(VkTarget, SizesAndFormatsAreChecked)
{
    // The result tells which check refused: -3 for a size that is not valid at all, -8 for one the
    // device cannot hold and -11 for an unusable depth format. 16385 x 16 is a small number of
    // pixels, so it passes the first check and fails on its edge alone.
    struct Case {
        uint32_t w, h, depth;
        int result;
    } cases[] = {
        {0, 480, 130, -3},
        {640, 0, 130, -3},
        {65536, 65536, 130, -3},      // 2^32 pixels: 0 in 32-bit arithmetic
        {46341, 30906, 130, -3},      // 1,431,655,766 pixels, one above the limit
        {16385, 16, 130, -8},         // above the device's image limit, before any image is made
        {16, 16385, 130, -8},
        {64, 64, 128, -11},
        {64, 64, 131, -11},
    };
    for (const Case &c : cases) {
        ml_vk_target *t = (ml_vk_target *)1;
        EXPECT_EQ(make(c.w, c.h, &t, c.depth), c.result) << c.w << "x" << c.h << " depth " << c.depth;
        EXPECT_EQ(t, nullptr);
    }
    // Without a place for the result the call must refuse before it makes anything, since the
    // caller would have no way to destroy it.
    EXPECT_EQ(make(64, 64, nullptr), -3);
    // 0x55555555 is 1,431,655,765 pixels and is accepted in one column; two columns of that height
    // are refused. The last line would come out as 0 if the product were computed in 32 bits.
    EXPECT_TRUE(ml_vk_target_size_valid(1, 0x55555555u));
    EXPECT_FALSE(ml_vk_target_size_valid(2, 0x55555555u));
    EXPECT_FALSE(ml_vk_target_size_valid(65536, 65536));
}

// The direct colour read needs ceil(w x h / 64) groups within the device's limit.
TEST_F(VkTarget, DirectColourReadThreshold)
{
    // 2048 x 2048 / 64 is exactly 65536 groups, so it fits a limit of 65536 and not one of 65535.
    // One more row makes 65568 groups, one less 65504. The last row shows the rounding: 65 pixels
    // need 2 groups, one more than allowed.
    struct Case {
        uint32_t w, h, groups;
        int fits;
    } cases[] = {
        {2048, 2048, 65536, 1}, {2048, 2049, 65536, 0}, {2048, 2048, 65535, 0},
        {2048, 2047, 65535, 1}, {1, 1, 1, 1},           {65, 1, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ml_vk_direct_read_fits(c.w, c.h, c.groups), c.fits) << c.w << "x" << c.h << " of " << c.groups;
    // On this device: the same rule with its own limit.
    const uint32_t limit = dev.properties.limits.maxComputeWorkGroupCount[0];
    for (uint32_t h : {2047u, 2048u, 2049u}) {
        ml_vk_target *t = nullptr;
        ASSERT_EQ(make(2048, h, &t), 0);
        EXPECT_EQ(t->direct_color_read, (uint32_t)ml_vk_direct_read_fits(2048, h, limit)) << h;
        EXPECT_EQ((uint32_t)t->direct_depth_read, t->direct_color_read) << "D32 depth reads follow the same rule";
        ml_vk_target_destroy(t);
    }
}

TEST_F(VkTarget, CreationSwitches)
{
    // The field is a pointer to a member, so one loop can read a different switch of the target
    // for each row. The first two rows show how a switch that is on by default is parsed: "0"
    // turns it off while "00" does not. For the two NOAT names, "1" and "2" both turn it on.
    struct Case {
        const char *name, *value;
        uint32_t ml_vk_target::*field;
        uint32_t want;
    } cases[] = {
        {"MARLUNE_VULKAN_REUSE_RESOURCES", "00", &ml_vk_target::reuse_resources, 1},
        {"MARLUNE_VULKAN_REUSE_RESOURCES", "0", &ml_vk_target::reuse_resources, 0},
        {"MARLUNE_VULKAN_NOAT", "1", &ml_vk_target::noat, 1},
        {"ZEL_VULKAN_NOAT", "2", &ml_vk_target::noat, 1},
        {"MARLUNE_VULKAN_SPECIALIZE_RC", "0", &ml_vk_target::specialize_rc, 0},
        {"MARLUNE_VULKAN_SPECIALIZE_FETCH", "0", &ml_vk_target::specialize_fetch, 0},
        {"MARLUNE_VULKAN_ASYNC_DEPTH_UPLOADS", "0", &ml_vk_target::async_depth_uploads, 0},
        {"MARLUNE_VULKAN_DIRECT_COLOR_READ", "0", &ml_vk_target::direct_color_read, 0},
        {"MARLUNE_VULKAN_FORCE_STAGING_MAINTENANCE", "1", &ml_vk_target::staging_coherent, 0},
    };
    // A target made with none of the variables set gives the defaults, so the loop below shows
    // real changes. The value 0 in most rows means nothing unless the field is 1 here.
    ml_vk_target *t = nullptr;
    ASSERT_EQ(make(32, 32, &t), 0);
    EXPECT_EQ(t->reuse_resources, 1u);
    EXPECT_EQ(t->noat, 0u);
    EXPECT_EQ(t->specialize_rc, 1u);
    EXPECT_EQ(t->staging_coherent, 1u) << "lavapipe's host memory is coherent";
    ml_vk_target_destroy(t);
    for (const Case &c : cases) {
        // The variable is set before the target is made, because the switches take effect at
        // creation. It is removed again before the next row, so that each row tests one switch by
        // itself.
        setenv(c.name, c.value, 1);
        ASSERT_EQ(make(32, 32, &t), 0);
        EXPECT_EQ(t->*c.field, c.want) << c.name << "=" << c.value;
        ml_vk_target_destroy(t);
        unsetenv(c.name);
    }
    // Without the ring: only slot 0's retire list.
    setenv("MARLUNE_VULKAN_BATCH_RING", "0", 1);
    ASSERT_EQ(make(32, 32, &t), 0);
    // Slot 0 keeps its retire list because it is the one the target itself uses. The other slots
    // must have neither a command buffer nor a list.
    EXPECT_EQ(t->ring_enabled, 0);
    EXPECT_NE(t->ring[0].retire_items, nullptr);
    for (uint32_t s = 1; s < ML_VK_RING_SLOTS; s++) {
        EXPECT_EQ(t->ring[s].command_buffer, VK_NULL_HANDLE);
        EXPECT_EQ(t->ring[s].retire_items, nullptr);
    }
    ml_vk_target_destroy(t);
    unsetenv("MARLUNE_VULKAN_BATCH_RING");
    // Profiling: timestamp pools for the batch and ring slots 1 to 3, per-draw pools for every slot.
    setenv("MARLUNE_VULKAN_PROFILE", "1", 1);
    setenv("MARLUNE_VULKAN_DRAW_TIMING", "1", 1);
    ASSERT_EQ(make(32, 32, &t), 0);
    EXPECT_EQ(t->profiling, 1);
    EXPECT_NE(t->timestamp_pool, VK_NULL_HANDLE);
    EXPECT_NE(t->ring[3].timestamp_pool, VK_NULL_HANDLE);
    // Slot 3 is the last with a batch timestamp pool, so slot 4 must have none. The per-draw pools
    // are a separate array that goes on further, checked here at index 7.
    EXPECT_EQ(t->ring[4].timestamp_pool, VK_NULL_HANDLE);
    EXPECT_NE(t->draw_timing_pools[7], VK_NULL_HANDLE);
    uint32_t head[2];
    uint8_t block[128];
    // The statistics are written as a 128-byte block, and its first 32-bit word is 1 while
    // profiling is on. The words are copied out with memcpy because a byte array need not be
    // aligned for them.
    ml_vk_target_timing_stats(t, block);
    memcpy(head, block, 8);
    EXPECT_EQ(head[0], 1u);
    ml_vk_target_destroy(t);
    unsetenv("MARLUNE_VULKAN_PROFILE");
    unsetenv("MARLUNE_VULKAN_DRAW_TIMING");
}

TEST_F(VkTarget, AccessorsAndStatistics)
{
    ml_vk_target *a = nullptr, *b = nullptr;
    ASSERT_EQ(make(320, 200, &a), 0);
    ASSERT_EQ(make(16, 8, &b), 0);
    // Ids are handed out in order of creation, so this holds as long as no other target is made
    // between the two calls above.
    EXPECT_EQ(ml_vk_target_id(b), ml_vk_target_id(a) + 1);
    EXPECT_EQ(ml_vk_target_device(a), dev.device);
    EXPECT_EQ(ml_vk_target_physical(a), dev.physical_device);
    EXPECT_EQ(ml_vk_target_queue(a), dev.queue);
    EXPECT_EQ(ml_vk_target_family(a), dev.queue_family);
    EXPECT_EQ(ml_vk_target_exportable(a), 0);
    uint32_t w = 1, h = 1;
    // A null target has to write zeros and not leave the caller's values, which is why both start
    // at 1. The call further down leaves out the width instead: w keeps its 7 while the height is
    // still filled in.
    ml_vk_target_size(nullptr, &w, &h);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    w = 7;
    ml_vk_target_size(a, nullptr, &h);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 200u);
    EXPECT_EQ(ml_vk_target_device(nullptr), VK_NULL_HANDLE);
    EXPECT_EQ(ml_vk_target_id(nullptr), 0u);

    uint64_t stats[42];
    // Filled with ones so that each of the 42 zeros checked below must have been written by the
    // call.
    memset(stats, 0xFF, sizeof stats);
    ml_vk_target_resource_stats(nullptr, stats);
    for (uint64_t s : stats)
        EXPECT_EQ(s, 0u);
    a->resource_stats[0] = 5;
    // This 9 must not come out: the last entry is replaced by the geometry capacity, 4096, when
    // the statistics are read.
    a->resource_stats[41] = 9;
    a->geometry_capacity = 4096;
    ml_vk_target_resource_stats(a, stats);
    EXPECT_EQ(stats[0], 5u);
    EXPECT_EQ(stats[41], 4096u) << "the last counter carries the arena capacity";
    // A missing output buffer must be ignored, as there is nothing to compare afterwards.
    ml_vk_target_resource_stats(a, nullptr);
    uint8_t timing[128];
    memset(timing, 0xFF, sizeof timing);
    ml_vk_target_timing_stats(nullptr, timing);
    for (uint8_t v : timing)
        EXPECT_EQ(v, 0);
    a->timing.batch_submits = 3;
    ml_vk_target_timing_stats(a, timing);
    uint64_t submits;
    // The counters start after an 8-byte head and take 8 bytes each, so the batch submits, at
    // index 3, are at byte 8 + 3 x 8 = 32.
    memcpy(&submits, timing + 8 + 3 * 8, 8);
    EXPECT_EQ(submits, 3u);
    ml_vk_target_destroy(a);
    ml_vk_target_destroy(b);
}

// Destroying a reader clears its sources' links; destroying a source releases its reader.
TEST_F(VkTarget, LiveLinksAreUndoneAtDestruction)
{
    ml_vk_target *reader = nullptr, *s1 = nullptr, *s2 = nullptr;
    ASSERT_EQ(make(16, 16, &reader), 0);
    ASSERT_EQ(make(16, 16, &s1), 0);
    ASSERT_EQ(make(16, 16, &s2), 0);
    // The links are set by hand and in both directions: the reader lists its sources and each
    // source points back at the reader. Destruction has to undo both sides, whichever target goes
    // first.
    reader->live_sources[0] = {s1, 1};
    reader->live_sources[1] = {s2, 1};
    reader->live_source_count = 2;
    s1->live_reader = reader;
    s2->live_reader = reader;
    // Removing the first source must close the gap: s2 moves from index 1 to index 0, because the
    // first live_source_count entries are the ones in use.
    ml_vk_target_destroy(s1);
    ASSERT_EQ(reader->live_source_count, 1u);
    EXPECT_EQ(reader->live_sources[0].source, s2);
    // The reader goes while s2 is still alive. If s2 kept its pointer, its own destruction in the
    // next step would follow it into freed memory.
    ml_vk_target_destroy(reader);
    EXPECT_EQ(s2->live_reader, nullptr);
    ml_vk_target_destroy(s2);
}

// The load pass, the clear passes 1, 3 and 7, the colour view and the framebuffer.
TEST_F(VkTarget, PassesAndFramebuffersAreMadeOnce)
{
    for (int input : {0, 1}) {
        ml_vk_target *t = nullptr;
        ASSERT_EQ(input ? ml_vk_target_create_input_depth(dev.physical_device, dev.device, dev.queue, dev.queue_family,
                                                          640, 480, &t)
                        : make(640, 480, &t),
                  0);
        // Set by hand before the passes are created, so that the second round builds them in the
        // variant for a target with input depth.
        t->input_passes = (uint32_t)input;
        ASSERT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
        EXPECT_NE(t->load_pass, VK_NULL_HANDLE);
        // The mask is the set of clear flags and the index into the array. Just 1, 3 and 7 have a
        // pass; the other entries must stay null, because callers use that to tell that no such
        // pass is kept.
        for (uint32_t mask = 0; mask < 8; mask++)
            EXPECT_EQ(t->clear_passes[mask] != VK_NULL_HANDLE, mask == 1 || mask == 3 || mask == 7) << mask;
        EXPECT_NE(t->color_view, VK_NULL_HANDLE);
        EXPECT_NE(t->framebuffer, VK_NULL_HANDLE);
        EXPECT_EQ(ml_vk_target_framebuffer(t), t->framebuffer);
        EXPECT_EQ(t->rate_images[0], VK_NULL_HANDLE) << "no foveation device is set";
        // A second call must succeed and keep the handle. If it made the passes again, the first
        // ones would be lost and reported as not destroyed.
        const VkRenderPass load = t->load_pass;
        ASSERT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
        EXPECT_EQ(t->load_pass, load);
        ml_vk_target_destroy(t);
    }
    // The list of kept variants ends with a 0, so code that walks it can stop there without a
    // count.
    EXPECT_EQ(ml_vk_pass_variants[0], 1u);
    EXPECT_EQ(ml_vk_pass_variants[1], 3u);
    EXPECT_EQ(ml_vk_pass_variants[2], 7u);
    EXPECT_EQ(ml_vk_pass_variants[3], 0u);
}

// Clears through each pass, read back: depth and stencil are cleared only together with colour.
TEST_F(VkTarget, ClearFlagsDecideWhatThePassClears)
{
    // Bit 1 is colour, 2 is depth and 4 is stencil. Flags 2 and 6 ask for depth without colour and
    // must clear nothing, while 3 and 7 clear what they name. Flag 0 stands for the load pass,
    // which keeps everything.
    struct Case {
        uint32_t flags;
        bool color, depth, stencil;
    } cases[] = {{0, false, false, false}, {1, true, false, false}, {2, false, false, false}, {3, true, true, false},
                 {6, false, false, false}, {7, true, true, true}};
    ml_vk_target *t = nullptr;
    ASSERT_EQ(make(8, 8, &t), 0);
    ASSERT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
    VkBuffer buf;
    VkDeviceMemory mem;
    // Room for three parts of 8 x 8 x 4 = 256 bytes: colour at 0, depth at 256 and stencil at 512.
    // Coherent memory lets the mapping stay open across all submits without invalidating it before
    // each read.
    ASSERT_EQ(ml_vk_buffer_create(dev.physical_device, dev.device, 8 * 8 * 4 * 3, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0, &buf,
                                  &mem, nullptr, nullptr),
              VK_SUCCESS);
    uint8_t *mapped;
    ASSERT_EQ(vkMapMemory(dev.device, mem, 0, VK_WHOLE_SIZE, 0, (void **)&mapped), VK_SUCCESS);

    for (const Case &c : cases) {
        // Two rounds are needed because a pass that clears nothing can be recognised just by
        // values that were there before. Each case starts again from the fill, so the order of the
        // cases does not matter.
        for (int step = 0; step < 2; step++) {
            // Step 0 fills every aspect with known values (pass 7); step 1 runs the pass under test.
            const uint32_t flags = step == 0 ? 7 : c.flags;
            VkRenderPass pass = flags ? t->clear_passes[flags] : t->load_pass;
            VkRenderPass own = VK_NULL_HANDLE;
            // Flags 2 and 6 have no kept pass, so one is made for this round and destroyed after
            // the fence. It can be used with the target's framebuffer because Vulkan does not
            // count load operations and initial layouts when it compares passes.
            if (!pass) {
                ASSERT_EQ(target_pass(dev.device, t->depth_format, 0, t->width, flags, &own), VK_SUCCESS);
                pass = own;
            }
            VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                              VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
            // Resetting is allowed here because the previous round waited for its fence, so the
            // buffer is no longer in use.
            ASSERT_EQ(vkResetCommandBuffer(t->command_buffer, 0), VK_SUCCESS);
            ASSERT_EQ(vkBeginCommandBuffer(t->command_buffer, &begin), VK_SUCCESS);
            VkImageMemoryBarrier in[2] = {};
            for (int i = 0; i < 2; i++) {
                in[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
                in[i].srcQueueFamilyIndex = in[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            }
            in[0].image = t->color_image;
            in[0].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            // Coming from UNDEFINED may throw the old contents away, which is fine before the
            // fill. The second round has to name the layout the copy left behind, or the filled
            // values would be lost and a loading pass could not be checked.
            in[0].oldLayout = step == 0 ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            in[0].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            in[0].srcAccessMask = step == 0 ? 0 : VK_ACCESS_TRANSFER_READ_BIT;
            in[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            in[1].image = t->depth_image;
            in[1].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
            in[1].oldLayout = step == 0 ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            in[1].newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            in[1].srcAccessMask = step == 0 ? 0 : VK_ACCESS_TRANSFER_READ_BIT;
            in[1].dstAccessMask =
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            // The source stage is the transfer stage because the last use of both images was the
            // copy at the end of the previous round.
            vkCmdPipelineBarrier(t->command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                     VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                                 0, 0, nullptr, 0, nullptr, 2, in);
            VkClearValue values[2];
            // The fill is green with depth 0.75 and stencil 3, the pass under test red with depth
            // 0.25 and stencil 7. Every aspect differs between the rounds, and 0.25 is exact in a
            // float, so the comparison with == below is sound.
            values[0].color = {{step ? 1.0f : 0.0f, step ? 0.0f : 1.0f, 0.0f, 1.0f}};
            values[1].depthStencil = {step ? 0.25f : 0.75f, step ? 7u : 3u};
            VkRenderPassBeginInfo rp = {};
            rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            rp.renderPass = pass;
            rp.framebuffer = ml_vk_target_framebuffer(t);
            rp.renderArea = {{0, 0}, {t->width, t->height}};
            // Both values are given for every pass; Vulkan ignores those of attachments that the
            // pass does not clear.
            rp.clearValueCount = 2;
            rp.pClearValues = values;
            // Nothing is drawn. Beginning the pass carries out its load operations, which are what
            // the test is about.
            vkCmdBeginRenderPass(t->command_buffer, &rp, VK_SUBPASS_CONTENTS_INLINE);
            vkCmdEndRenderPass(t->command_buffer);
            // Turns the same two barriers around for the copy: what was the destination becomes
            // the source. The order of the lines matters, since each old value has to be read
            // before it is overwritten.
            for (int i = 0; i < 2; i++) {
                in[i].oldLayout = in[i].newLayout;
                in[i].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                in[i].srcAccessMask = in[i].dstAccessMask;
                in[i].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            }
            vkCmdPipelineBarrier(t->command_buffer,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                     VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2, in);
            VkBufferImageCopy copies[3] = {};
            copies[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copies[0].imageExtent = {8, 8, 1};
            // Depth and stencil are in one image, but a copy region may name just one of the two,
            // so each gets a region and an offset of its own. Stencil is written as one byte per
            // pixel.
            copies[1] = copies[0];
            copies[1].bufferOffset = 256;
            copies[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            copies[2] = copies[0];
            copies[2].bufferOffset = 512;
            copies[2].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            vkCmdCopyImageToBuffer(t->command_buffer, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &copies[0]);
            vkCmdCopyImageToBuffer(t->command_buffer, t->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 2, &copies[1]);
            // Makes the copied bytes visible to the CPU. Waiting for the fence does not do this by
            // itself, not even for coherent memory.
            VkBufferMemoryBarrier host = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                          VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, buf, 0,
                                          VK_WHOLE_SIZE};
            vkCmdPipelineBarrier(t->command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                 nullptr, 1, &host, 0, nullptr);
            ASSERT_EQ(vkEndCommandBuffer(t->command_buffer), VK_SUCCESS);
            VkSubmitInfo submit = {};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &t->command_buffer;
            ASSERT_EQ(vkQueueSubmit(dev.queue, 1, &submit, t->fence), VK_SUCCESS);
            // Waits five seconds at most, so a stuck submit fails the test instead of hanging it.
            // The fence is then reset, because it must not be signalled when the next round
            // submits it.
            ASSERT_EQ(vkWaitForFences(dev.device, 1, &t->fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
            ASSERT_EQ(vkResetFences(dev.device, 1, &t->fence), VK_SUCCESS);
            if (own)
                vkDestroyRenderPass(dev.device, own, nullptr);
        }
        float depth;
        memcpy(&depth, mapped + 256, 4);
        // The first pixel is enough, as a clear covers the whole render area. Red means the pass
        // cleared the colour, green that the fill survived; depth and stencil are read in the same
        // way from their own parts.
        EXPECT_EQ(mapped[0] == 255 && mapped[1] == 0, c.color) << "flags " << c.flags;
        EXPECT_EQ(depth == 0.25f, c.depth) << "flags " << c.flags << " depth " << depth;
        EXPECT_EQ(mapped[512] == 7, c.stencil) << "flags " << c.flags << " stencil " << (int)mapped[512];
    }
    vkUnmapMemory(dev.device, mem);
    vkDestroyBuffer(dev.device, buf, nullptr);
    vkFreeMemory(dev.device, mem, nullptr);
    ml_vk_target_destroy(t);
}

TEST(VkFoveation, SettingsAndTheFoveatedWidth)
{
    // The settings belong to the process and not to a target, so the test resets them at both
    // ends: once against what ran before it and once to leave nothing for later tests.
    ml_vk_target_foveation_reset();
    // A made-up handle that serves just for comparison. Passing it to a real Vulkan call would
    // fail.
    VkDevice device = (VkDevice)0x1234;
    EXPECT_FALSE(ml_vk_target_foveated(device, 4096)) << "no foveation device";
    ml_vk_target_set_foveation(device, nullptr, 16, 16, 20.0f, 30.0f, 40.0f);
    // Being foveated needs both the device that was set and a width of at least 1024. One pixel
    // less is refused, and so is another device at the same width.
    EXPECT_FALSE(ml_vk_target_foveated(device, 1023));
    EXPECT_TRUE(ml_vk_target_foveated(device, 1024));
    EXPECT_FALSE(ml_vk_target_foveated((VkDevice)0x5678, 1024));

    ml_vk_target_set_foveation_level(2);
    EXPECT_EQ(ml_vk_target_foveation()->level, 2);
    ml_vk_target_set_foveation_level(4);
    EXPECT_EQ(ml_vk_target_foveation()->level, 2) << "level 4 is ignored";
    const float first[2][4] = {{-1, 1, 1, -1}, {-2, 2, 2, -2}};
    const float second[2][4] = {{-3, 3, 3, -3}, {-3, 3, 3, -3}};
    // The first view is taken and answers 0. A different one afterwards is refused with a nonzero
    // result and must not change what is stored, so the left edge of the second eye is still -2.
    EXPECT_EQ(ml_vk_target_set_foveation_view(first), 0u);
    EXPECT_NE(ml_vk_target_set_foveation_view(second), 0u);
    EXPECT_EQ(ml_vk_target_foveation()->views[1][0], -2.0f) << "the first view stays";
    ml_vk_target_foveation_reset();
}

TEST(VkFoveation, RateImageContents)
{
    // Two eyes of 1024 x 1024 in a 2048-wide target, 16-pixel texels.
    ml_vk_rate_params p = {};
    p.width = 2048;
    p.height = 1024;
    p.texel_width = p.texel_height = 16;
    p.angles[0] = 20.0f;
    p.angles[1] = 35.0f;
    p.angles[2] = 45.0f;
    p.scale = 1.0f;
    // The cell count rounds up so that a partly covered texel at the edge still gets a rate: 2048
    // / 16 is 128 and 1024 / 16 is 64, while 1000 / 16 = 62.5 gives 63.
    const uint32_t cols = ml_vk_rate_cells(p.width, p.texel_width), rows = ml_vk_rate_cells(p.height, p.texel_height);
    EXPECT_EQ(cols, 128u);
    EXPECT_EQ(rows, 64u);
    EXPECT_EQ(ml_vk_rate_cells(1000, 16), 63u);
    std::vector<uint8_t> rates(cols * rows);
    uint32_t counts[4];
    ASSERT_EQ(ml_vk_rate_fill(&p, rates.data(), cols, rows, counts), 0);
    // Each cell is counted under exactly one of the four rates, so the counts must add up to 128 x
    // 64 = 8192.
    EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], cols * rows);
    // Each eye's centre is full rate, its corners (tangent 1.2, 1.2: 59 degrees) 4x4.
    EXPECT_EQ(rates[32 * cols + 32], 0);
    EXPECT_EQ(rates[32 * cols + 96], 0);
    EXPECT_EQ(rates[0], 10);
    EXPECT_EQ(rates[63 * cols + 127], 10);
    // At level 3 (70%) the right eye's area starts at x = 2 - 0.7: a texel left of it is outside.
    p.scale = 0.7f;
    ASSERT_EQ(ml_vk_rate_fill(&p, rates.data(), cols, rows, counts), 0);
    const uint32_t c = 70; // x = 70.5 * 16 / 2048 * 2 = 1.10: right half, u < 0
    EXPECT_EQ(rates[10 * cols + c], 10);
    // Row 60 lies at 60.5 x 16 / 1024 = 0.95 of the height, beyond the 0.7 the scaled eye covers.
    // Column 20 is at 0.32, still inside the eye, so the height alone puts this cell outside.
    EXPECT_EQ(rates[60 * cols + 20], 10) << "below the scaled eye (v above 1)";
    // A view rectangle moves the full-rate region.
    p.scale = 1.0f;
    p.view_set = 1;
    // The four values are the tangents of the left, right, top and bottom edges. Here both eyes
    // look ahead at their top-left corner. The former centre, cell 32 of 64, now has tangents of
    // about 1.02 both ways, some 55 degrees off and beyond the 45-degree limit.
    const float views[2][4] = {{0.0f, 2.0f, 0.0f, -2.0f}, {0.0f, 2.0f, 0.0f, -2.0f}};
    memcpy(p.views, views, sizeof views);
    ASSERT_EQ(ml_vk_rate_fill(&p, rates.data(), cols, rows, counts), 0);
    EXPECT_EQ(rates[0], 0) << "the top-left corner is the view's centre now";
    EXPECT_EQ(rates[32 * cols + 32], 10);
    // An image without columns is refused with -3, the result that target creation also gives for
    // a size of zero.
    EXPECT_EQ(ml_vk_rate_fill(&p, rates.data(), 0, rows, counts), -3);
}

} // namespace
