// The depth quantisation objects on lavapipe, each variant over a
// D32_SFLOAT_S8_UINT image filled with a table of depth values (0, 1, the
// values at and on both sides of the 24-bit code boundaries, and random
// values) and a stencil pattern. The oracle is round(z x (2^24 - 1)) /
// (2^24 - 1) computed in double, and the CPU side's code<->float functions
// must agree with it; the stencil bytes come back unchanged and a second pass
// changes nothing. Validation with synchronization validation watches every
// barrier, including two passes recorded back to back. Each Vulkan call of a
// variant's creation failing in turn is answered and leaves nothing made.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_depth_quant.h"
#include "vulkan/vk_target_pass.h"

namespace {

const uint32_t W = 64, H = 32, N = W * H;
const VkFormat DEPTH = VK_FORMAT_D32_SFLOAT_S8_UINT;

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// The nearest value a 24-bit depth buffer holds, computed in double.
float oracle(float z) { return (float)(std::round((double)z * 16777215.0) / 16777215.0); }

// 0, 1, the documented values, and for codes across the range the grid value,
// the exact code / 2^24 and the floats next to the rounding boundary between
// the code and the next one; the rest random, uniform in value and uniform in
// bit pattern (so that small depths are well represented).
std::vector<float> depth_table()
{
    std::vector<float> z = {0.0f,
                            1.0f,
                            0.5f,
                            0.25f,
                            0.7f,
                            0.125f,
                            0x1p-149f,
                            0x1p-126f,
                            0x1p-25f,
                            0x1p-24f,
                            std::nextafter(0.5f, 0.0f),
                            std::nextafter(0.5f, 1.0f),
                            std::nextafter(1.0f, 0.0f),
                            std::nextafter(0.25f, 0.0f),
                            std::nextafter(0.25f, 1.0f)};
    std::mt19937 rng(0x51D0u);
    std::vector<uint32_t> codes = {1,        2,        3,        255,      256,      0x3FFFFF, 0x400000, 0x400001,
                                   0x7FFFFE, 0x7FFFFF, 0x800000, 0x800001, 0xBFFFFF, 0xFFFFFD, 0xFFFFFE};
    for (int i = 0; i < 100; i++)
        codes.push_back(1 + rng() % 0xFFFFFE);
    for (uint32_t c : codes) {
        z.push_back(ml_vk_depth24_to_float(c));
        z.push_back((float)c * 0x1p-24f);
        const float boundary = (float)(((double)c + 0.5) / 16777215.0);
        for (float b : {std::nextafter(boundary, 0.0f), boundary, std::nextafter(boundary, 1.0f)})
            z.push_back(b);
    }
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    while (z.size() < N)
        z.push_back(z.size() % 2 ? unit(rng) : std::bit_cast<float>((uint32_t)(rng() % 0x3F800001u)));
    z.resize(N);
    return z;
}

uint8_t stencil_of(uint32_t i) { return (uint8_t)(i * 37 + 11); }

struct Variant {
    const char *name;
    uint32_t variant;
};
const Variant k_variants[] = {{"Compute", ML_VK_QUANT_COMPUTE},
                              {"DepthOnlyDraw", ML_VK_QUANT_DRAW},
                              {"InputAttachment", ML_VK_QUANT_INPUT},
                              {"Inline", ML_VK_QUANT_INLINE}};

class VkDepthQuant : public VkTest {
protected:
    VkImage depth = VK_NULL_HANDLE, color = VK_NULL_HANDLE;
    VkDeviceMemory depth_mem = VK_NULL_HANDLE, color_mem = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE, color_view = VK_NULL_HANDLE;
    // The quantiser's buffer (exactly W x H floats) and the host's window:
    // depth floats, stencil bytes, colour texels.
    VkBuffer staging = VK_NULL_HANDLE, io = VK_NULL_HANDLE;
    VkDeviceMemory staging_mem = VK_NULL_HANDLE, io_mem = VK_NULL_HANDLE;
    uint8_t *host = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // The caller's render pass (the target's pass with depth as input
    // attachment), its clear form, and the framebuffer over both images.
    VkRenderPass load_pass = VK_NULL_HANDLE, clear_pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    bool fresh = true; // images still undefined

    void SetUp() override
    {
        VkTest::SetUp();
        if (HasFatalFailure())
            return;
        image(DEPTH,
              VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
              VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &depth, &depth_mem, &depth_view);
        image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
              VK_IMAGE_ASPECT_COLOR_BIT, &color, &color_mem, &color_view);
        const VkMemoryPropertyFlags visible =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        ASSERT_EQ(ml_vk_buffer_create(dev.physical_device, dev.device, N * 4,
                                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, visible, &staging, &staging_mem, nullptr,
                                      nullptr),
                  VK_SUCCESS);
        ASSERT_EQ(ml_vk_buffer_create(dev.physical_device, dev.device, N * 9,
                                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, visible, 0,
                                      &io, &io_mem, nullptr, nullptr),
                  VK_SUCCESS);
        ASSERT_EQ(vkMapMemory(dev.device, io_mem, 0, VK_WHOLE_SIZE, 0, (void **)&host), VK_SUCCESS);
        VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                             VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, dev.queue_family};
        ASSERT_EQ(vkCreateCommandPool(dev.device, &pool_info, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                             VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(dev.device, &alloc, &cb), VK_SUCCESS);
        VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(vkCreateFence(dev.device, &fence_info, nullptr, &fence), VK_SUCCESS);
        ASSERT_EQ(target_pass(dev.device, DEPTH, 1, W, 0, &load_pass), VK_SUCCESS);
        ASSERT_EQ(target_pass(dev.device, DEPTH, 1, W, 3, &clear_pass), VK_SUCCESS);
        VkImageView views[2] = {color_view, depth_view};
        VkFramebufferCreateInfo fb = {
            VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, load_pass, 2, views, W, H, 1};
        ASSERT_EQ(vkCreateFramebuffer(dev.device, &fb, nullptr, &framebuffer), VK_SUCCESS);
    }

    void TearDown() override
    {
        if (dev.device) {
            vkDeviceWaitIdle(dev.device);
            vkDestroyFramebuffer(dev.device, framebuffer, nullptr);
            vkDestroyRenderPass(dev.device, load_pass, nullptr);
            vkDestroyRenderPass(dev.device, clear_pass, nullptr);
            vkDestroyFence(dev.device, fence, nullptr);
            vkDestroyCommandPool(dev.device, pool, nullptr);
            for (auto [b, m] : {std::pair{staging, staging_mem}, std::pair{io, io_mem}}) {
                vkDestroyBuffer(dev.device, b, nullptr);
                vkFreeMemory(dev.device, m, nullptr);
            }
            for (auto [i, v, m] :
                 {std::tuple{depth, depth_view, depth_mem}, std::tuple{color, color_view, color_mem}}) {
                vkDestroyImageView(dev.device, v, nullptr);
                vkDestroyImage(dev.device, i, nullptr);
                vkFreeMemory(dev.device, m, nullptr);
            }
        }
        VkTest::TearDown();
    }

    void image(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspects, VkImage *img, VkDeviceMemory *mem,
               VkImageView *view)
    {
        VkImageCreateInfo info = ml_vk_image_2d(format, W, H, usage);
        ASSERT_EQ(vkCreateImage(dev.device, &info, nullptr, img), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(dev.device, *img, &req);
        const int type =
            ml_vk_memory_type(dev.physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        ASSERT_GE(type, 0);
        VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, (uint32_t)type};
        ASSERT_EQ(vkAllocateMemory(dev.device, &alloc, nullptr, mem), VK_SUCCESS);
        ASSERT_EQ(vkBindImageMemory(dev.device, *img, *mem, 0), VK_SUCCESS);
        VkImageViewCreateInfo v = {};
        v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        v.image = *img;
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = format;
        v.subresourceRange = {aspects, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(dev.device, &v, nullptr, view), VK_SUCCESS);
    }

    void begin()
    {
        VkCommandBufferBeginInfo info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        ASSERT_EQ(vkResetCommandBuffer(cb, 0), VK_SUCCESS);
        ASSERT_EQ(vkBeginCommandBuffer(cb, &info), VK_SUCCESS);
    }
    void submit_and_wait()
    {
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ASSERT_EQ(vkQueueSubmit(dev.queue, 1, &submit, fence), VK_SUCCESS);
        ASSERT_EQ(vkWaitForFences(dev.device, 1, &fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
        ASSERT_EQ(vkResetFences(dev.device, 1, &fence), VK_SUCCESS);
    }

    // The host window's regions: depth, stencil, colour.
    static void host_regions(VkBufferImageCopy regions[3])
    {
        const VkImageAspectFlags aspects[3] = {VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_STENCIL_BIT,
                                               VK_IMAGE_ASPECT_COLOR_BIT};
        const VkDeviceSize offsets[3] = {0, N * 4, N * 5};
        for (int i = 0; i < 3; i++) {
            regions[i] = {};
            regions[i].bufferOffset = offsets[i];
            regions[i].imageSubresource = {aspects[i], 0, 0, 1};
            regions[i].imageExtent = {W, H, 1};
        }
    }

    // Depth values and stencil bytes from the host window into the depth
    // image, which then rests in DEPTH_STENCIL_ATTACHMENT_OPTIMAL; the colour
    // image goes to COLOR_ATTACHMENT_OPTIMAL the first time.
    void record_upload(const std::vector<float> &z)
    {
        memcpy(host, z.data(), N * 4);
        for (uint32_t i = 0; i < N; i++)
            host[N * 4 + i] = stencil_of(i);
        const VkPipelineStageFlags tests =
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        const VkAccessFlags attachment =
            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        VkImageMemoryBarrier to_dst[2] = {
            ml_vk_image_barrier(
                depth, both, fresh ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, fresh ? 0 : attachment, VK_ACCESS_TRANSFER_WRITE_BIT),
            ml_vk_image_barrier(color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                                VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT)};
        vkCmdPipelineBarrier(cb, fresh ? (VkPipelineStageFlags)VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : tests,
                             VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                             nullptr, 0, nullptr, fresh ? 2 : 1, to_dst);
        fresh = false;
        VkBufferImageCopy regions[3];
        host_regions(regions);
        vkCmdCopyBufferToImage(cb, io, depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
        VkImageMemoryBarrier rest = ml_vk_image_barrier(depth, both, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                                        VK_ACCESS_TRANSFER_WRITE_BIT, attachment);
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, tests, 0, 0, nullptr, 0, nullptr, 1, &rest);
    }

    // Depth and stencil (and the colour image) back into the host window;
    // the images return to their attachment layouts.
    void record_readback()
    {
        const VkPipelineStageFlags tests =
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        const VkAccessFlags attachment =
            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        const VkAccessFlags color_access = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        VkImageMemoryBarrier out[2] = {
            ml_vk_image_barrier(depth, both, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, attachment, VK_ACCESS_TRANSFER_READ_BIT),
            ml_vk_image_barrier(color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, color_access, VK_ACCESS_TRANSFER_READ_BIT)};
        vkCmdPipelineBarrier(cb, tests | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr, 2, out);
        VkBufferImageCopy regions[3];
        host_regions(regions);
        vkCmdCopyImageToBuffer(cb, depth, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, io, 2, regions);
        vkCmdCopyImageToBuffer(cb, color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, io, 1, &regions[2]);
        VkImageMemoryBarrier back[2] = {
            ml_vk_image_barrier(depth, both, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0, attachment),
            ml_vk_image_barrier(color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, color_access)};
        VkBufferMemoryBarrier to_host = ml_vk_buffer_barrier(io, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             tests | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                             nullptr, 1, &to_host, 2, back);
    }

    int make(uint32_t variant, ml_vk_depth_quant **q)
    {
        switch (variant) {
        case ML_VK_QUANT_COMPUTE: return ml_vk_depth_quant_create(dev.device, staging, N * 4, q);
        case ML_VK_QUANT_DRAW: return ml_vk_depth_quant_create_draw(dev.device, staging, N * 4, depth_view, W, H, q);
        case ML_VK_QUANT_INPUT: return ml_vk_depth_quant_create_input(dev.device, depth, depth_view, W, H, q);
        default: return ml_vk_depth_quant_create_inline(dev.device, depth, depth_view, W, H, load_pass, q);
        }
    }

    // The caller's render pass (loading, or clearing colour and depth) with
    // the inline rounding as its last command.
    void record_in_pass(const ml_vk_depth_quant *q, bool clear, float clear_depth = 0.0f)
    {
        VkClearValue values[2] = {};
        values[0].color = {{0.25f, 0.5f, 0.75f, 1.0f}};
        values[1].depthStencil = {clear_depth, 0};
        VkRenderPassBeginInfo rp = {};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rp.renderPass = clear ? clear_pass : load_pass;
        rp.framebuffer = framebuffer;
        rp.renderArea = {{0, 0}, {W, H}};
        rp.clearValueCount = clear ? 2 : 0;
        rp.pClearValues = clear ? values : nullptr;
        vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
        ml_vk_depth_quant_record_inline(q, cb);
        vkCmdEndRenderPass(cb);
    }

    void record_quant(uint32_t variant, const ml_vk_depth_quant *q)
    {
        if (variant == ML_VK_QUANT_INLINE)
            record_in_pass(q, false);
        else
            ml_vk_depth_quant_record(q, cb, depth, W, H);
    }

    float depth_at(uint32_t i) const
    {
        float f;
        memcpy(&f, host + i * 4, 4);
        return f;
    }
    uint8_t stencil_at(uint32_t i) const { return host[N * 4 + i]; }
    const uint8_t *color_at(uint32_t i) const { return host + N * 5 + i * 4; }

    // Every texel holds its expected depth bit for bit and its stencil byte.
    void expect_image(const std::vector<float> &want, const char *when)
    {
        int wrong = 0;
        for (uint32_t i = 0; i < N && wrong < 10; i++) {
            if (bits_of(depth_at(i)) != bits_of(want[i])) {
                ADD_FAILURE() << when << ": texel " << i << " got " << std::hexfloat << depth_at(i) << " want "
                              << want[i];
                wrong++;
            }
            if (stencil_at(i) != stencil_of(i)) {
                ADD_FAILURE() << when << ": stencil of texel " << i << " is " << (int)stencil_at(i);
                wrong++;
            }
        }
    }
};

// The oracle and the CPU side's code<->float functions agree on the table,
// and the documented values hold, so the GPU results are checked against a
// rule the CPU side shares.
TEST(DepthQuantRule, OracleMatchesTheCpuCodesAndTheKnownValues)
{
    const std::vector<float> z = depth_table();
    for (float v : z) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
        EXPECT_EQ(bits_of(oracle(v)), bits_of(ml_vk_depth24_to_float(ml_vk_float_to_depth24(v)))) << std::hexfloat << v;
        EXPECT_EQ(bits_of(oracle(oracle(v))), bits_of(oracle(v))) << std::hexfloat << v;
    }
    const struct {
        float in, out;
    } known[] = {{0.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 0.5f + 0x1p-24f}, {0.25f, 0.25f + 0x1p-25f}, {0.7f, 0.7f}};
    for (const auto &k : known)
        EXPECT_EQ(bits_of(oracle(k.in)), bits_of(k.out)) << std::hexfloat << k.in;
    EXPECT_EQ(ml_vk_float_to_depth24(0.7f), 11744050u);
    EXPECT_EQ(ml_vk_float_to_depth24(0.5f + 0x1p-24f), 0x800000u);
    int on_grid = 0;
    for (float v : z)
        on_grid += bits_of(oracle(v)) == bits_of(v);
    EXPECT_GT(on_grid, 100) << "the table holds grid values";
    EXPECT_LT(on_grid, (int)N - 1000) << "most of the table is off the grid";
}

class VkDepthQuantVariant : public VkDepthQuant, public ::testing::WithParamInterface<Variant> {};

// Rounded to the grid bit for bit with the stencil unchanged; a second
// submission of two passes back to back changes nothing.
TEST_P(VkDepthQuantVariant, RoundsEveryTexelToTheGridAndKeepsTheStencil)
{
    const uint32_t variant = GetParam().variant;
    ml_vk_depth_quant *q = nullptr;
    ASSERT_EQ(make(variant, &q), 0);
    ASSERT_NE(q, nullptr);
    const std::vector<float> z = depth_table();
    std::vector<float> want(N);
    for (uint32_t i = 0; i < N; i++)
        want[i] = oracle(z[i]);

    begin();
    record_upload(z);
    record_readback();
    submit_and_wait();
    expect_image(z, "uploaded");

    begin();
    record_quant(variant, q);
    record_readback();
    submit_and_wait();
    expect_image(want, "one pass");

    begin();
    record_quant(variant, q);
    record_quant(variant, q);
    record_readback();
    submit_and_wait();
    expect_image(want, "two more passes");

    // The same object serves a new image content: upload and round in one
    // submission.
    std::vector<float> reversed(z.rbegin(), z.rend()), want_reversed(N);
    for (uint32_t i = 0; i < N; i++)
        want_reversed[i] = oracle(reversed[i]);
    begin();
    record_upload(reversed);
    record_quant(variant, q);
    record_readback();
    submit_and_wait();
    expect_image(want_reversed, "uploaded and rounded in one submission");
    ml_vk_depth_quant_destroy(q);
}

INSTANTIATE_TEST_SUITE_P(Variants, VkDepthQuantVariant, ::testing::ValuesIn(k_variants),
                         [](const ::testing::TestParamInfo<Variant> &info) { return std::string(info.param.name); });

// Inside the caller's pass the rounding sees the caller's writes made in the
// same pass (here the clear of its load operation) and writes no colour.
TEST_F(VkDepthQuant, InlineRoundsTheCallersClearAndLeavesColourAlone)
{
    ml_vk_depth_quant *q = nullptr;
    ASSERT_EQ(make(ML_VK_QUANT_INLINE, &q), 0);
    const float cleared = 0.3f;
    ASSERT_NE(bits_of(oracle(cleared)), bits_of(cleared)) << "the clear value must lie off the grid";
    begin();
    record_upload(depth_table());
    record_in_pass(q, true, cleared);
    record_readback();
    submit_and_wait();
    for (uint32_t i = 0; i < N; i += 97) {
        EXPECT_EQ(bits_of(depth_at(i)), bits_of(oracle(cleared))) << "texel " << i;
        EXPECT_EQ(stencil_at(i), stencil_of(i)) << "texel " << i;
        const uint8_t rgba[4] = {64, 128, 191, 255};
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(color_at(i)[c], rgba[c], 1) << "texel " << i << " channel " << c;
    }
    // Recorded for the wrong entry point, each variant records nothing.
    ml_vk_depth_quant *compute = nullptr;
    ASSERT_EQ(make(ML_VK_QUANT_COMPUTE, &compute), 0);
    begin();
    record_upload(depth_table());
    ml_vk_depth_quant_record(q, cb, depth, W, H);
    record_in_pass(compute, false);
    record_readback();
    submit_and_wait();
    expect_image(depth_table(), "the wrong entry points");
    ml_vk_depth_quant_destroy(compute);
    ml_vk_depth_quant_destroy(q);
}

// A size the object cannot serve records nothing (no copy past the buffer or
// the image, no render area beyond the framebuffer): the image keeps its
// values and the validation layer stays silent.
TEST_F(VkDepthQuant, RecordingASizeTheObjectCannotServeRecordsNothing)
{
    const struct {
        uint32_t variant;
        uint32_t width, height;
    } cases[] = {
        {ML_VK_QUANT_COMPUTE, W, H + 1},                               // more texels than the buffer holds
        {ML_VK_QUANT_COMPUTE, 0, H},     {ML_VK_QUANT_DRAW, W / 2, H}, // another size than the object's
        {ML_VK_QUANT_DRAW, W, H * 2},    {ML_VK_QUANT_INPUT, W, H / 2},
    };
    const std::vector<float> z = depth_table();
    for (const auto &c : cases) {
        ml_vk_depth_quant *q = nullptr;
        ASSERT_EQ(make(c.variant, &q), 0);
        begin();
        record_upload(z);
        ml_vk_depth_quant_record(q, cb, depth, c.width, c.height);
        record_readback();
        submit_and_wait();
        expect_image(z, ("variant " + std::to_string(c.variant) + " at " + std::to_string(c.width) + "x" +
                         std::to_string(c.height))
                            .c_str());
        ml_vk_depth_quant_destroy(q);
    }
    // A compute object records for any image whose depth fits its buffer.
    ml_vk_depth_quant *q = nullptr;
    ASSERT_EQ(make(ML_VK_QUANT_COMPUTE, &q), 0);
    begin();
    record_upload(z);
    ml_vk_depth_quant_record(q, cb, depth, W, H / 2);
    record_readback();
    submit_and_wait();
    for (uint32_t i = 0; i < N; i++) {
        const float want = i < N / 2 ? oracle(z[i]) : z[i];
        ASSERT_EQ(bits_of(depth_at(i)), bits_of(want)) << "texel " << i;
    }
    ml_vk_depth_quant_destroy(q);
}

// Missing or unfit arguments: -3, nothing made, *out null.
TEST_F(VkDepthQuant, CreationRefusesMissingArguments)
{
    const uint64_t bytes = N * 4;
    const struct {
        const char *what;
        uint32_t variant;
        bool device, buffer, image, view, pass; // the argument is given
        uint64_t bytes;
        uint32_t width, height;
    } cases[] = {
        {"compute without a device", ML_VK_QUANT_COMPUTE, false, true, true, true, true, bytes, W, H},
        {"compute without a buffer", ML_VK_QUANT_COMPUTE, true, false, true, true, true, bytes, W, H},
        {"compute without a size", ML_VK_QUANT_COMPUTE, true, true, true, true, true, 0, W, H},
        {"draw with a buffer one byte short", ML_VK_QUANT_DRAW, true, true, true, true, true, bytes - 1, W, H},
        {"draw without a buffer", ML_VK_QUANT_DRAW, true, false, true, true, true, bytes, W, H},
        {"draw without a device", ML_VK_QUANT_DRAW, false, true, true, true, true, bytes, W, H},
        {"draw without a view", ML_VK_QUANT_DRAW, true, true, true, false, true, bytes, W, H},
        {"draw of zero width", ML_VK_QUANT_DRAW, true, true, true, true, true, bytes, 0, H},
        {"draw of zero height", ML_VK_QUANT_DRAW, true, true, true, true, true, bytes, W, 0},
        {"draw whose texel count passes 32 bits", ML_VK_QUANT_DRAW, true, true, true, true, true, bytes, 0x10000,
         0x10000},
        {"input without a device", ML_VK_QUANT_INPUT, false, true, true, true, true, bytes, W, H},
        {"input without an image", ML_VK_QUANT_INPUT, true, true, false, true, true, bytes, W, H},
        {"input without a view", ML_VK_QUANT_INPUT, true, true, true, false, true, bytes, W, H},
        {"input of zero width", ML_VK_QUANT_INPUT, true, true, true, true, true, bytes, 0, H},
        {"input of zero height", ML_VK_QUANT_INPUT, true, true, true, true, true, bytes, W, 0},
        {"inline without a render pass", ML_VK_QUANT_INLINE, true, true, true, true, false, bytes, W, H},
        {"inline without an image", ML_VK_QUANT_INLINE, true, true, false, true, true, bytes, W, H},
        {"inline of zero width", ML_VK_QUANT_INLINE, true, true, true, true, true, bytes, 0, H},
    };
    ml_vk_depth_quant dummy = {};
    for (const auto &c : cases) {
        const VkDevice d = c.device ? dev.device : VK_NULL_HANDLE;
        const VkBuffer b = c.buffer ? staging : VK_NULL_HANDLE;
        const VkImage img = c.image ? depth : VK_NULL_HANDLE;
        const VkImageView v = c.view ? depth_view : VK_NULL_HANDLE;
        const VkRenderPass pass = c.pass ? load_pass : VK_NULL_HANDLE;
        for (bool with_out : {true, false}) {
            ml_vk_depth_quant *q = &dummy;
            ml_vk_depth_quant **out = with_out ? &q : nullptr;
            int r = 0;
            switch (c.variant) {
            case ML_VK_QUANT_COMPUTE: r = ml_vk_depth_quant_create(d, b, c.bytes, out); break;
            case ML_VK_QUANT_DRAW: r = ml_vk_depth_quant_create_draw(d, b, c.bytes, v, c.width, c.height, out); break;
            case ML_VK_QUANT_INPUT: r = ml_vk_depth_quant_create_input(d, img, v, c.width, c.height, out); break;
            default: r = ml_vk_depth_quant_create_inline(d, img, v, c.width, c.height, pass, out); break;
            }
            EXPECT_EQ(r, -3) << c.what << (with_out ? "" : ", no out pointer");
            if (with_out) {
                EXPECT_EQ(q, nullptr) << c.what;
            }
        }
    }
    // Without an out pointer every variant answers -3 and makes nothing.
    EXPECT_EQ(ml_vk_depth_quant_create(dev.device, staging, bytes, nullptr), -3);
    EXPECT_EQ(ml_vk_depth_quant_create_draw(dev.device, staging, bytes, depth_view, W, H, nullptr), -3);
    EXPECT_EQ(ml_vk_depth_quant_create_input(dev.device, depth, depth_view, W, H, nullptr), -3);
    EXPECT_EQ(ml_vk_depth_quant_create_inline(dev.device, depth, depth_view, W, H, load_pass, nullptr), -3);
    // The smallest buffer that fits is accepted.
    ml_vk_depth_quant *q = nullptr;
    ASSERT_EQ(ml_vk_depth_quant_create_draw(dev.device, staging, bytes, depth_view, W, H, &q), 0);
    EXPECT_EQ(q->width, W);
    EXPECT_EQ(q->height, H);
    ml_vk_depth_quant_destroy(q);
    ml_vk_depth_quant_destroy(nullptr);
}

// Each Vulkan call of a variant's creation fails in turn (through the
// device's function table): the creation answers that call's result with
// *out null, and what it made before is destroyed (the fixture fails on
// anything left at device destruction). The count of calls shows every one
// goes through the table.
TEST_F(VkDepthQuant, EachFailingCallOfACreationIsAnsweredAndLeavesNothing)
{
    // Set layout, pool, set and pipeline layout; the modules and pipeline; the
    // own pass and framebuffer (draw, input); the own view (input, inline).
    const struct {
        const char *name;
        uint32_t variant;
        int calls;
    } variants[] = {{"compute", ML_VK_QUANT_COMPUTE, 6},
                    {"depth-only draw", ML_VK_QUANT_DRAW, 9},
                    {"input attachment", ML_VK_QUANT_INPUT, 10},
                    {"inline", ML_VK_QUANT_INLINE, 8}};
    for (const auto &v : variants) {
        const int calls = vk_fault_each_create(
            dev.device, v.name, [&](void **out) { return make(v.variant, (ml_vk_depth_quant **)out); },
            [](void *q) { ml_vk_depth_quant_destroy((ml_vk_depth_quant *)q); });
        EXPECT_EQ(calls, v.calls) << v.name;
    }
}

} // namespace
