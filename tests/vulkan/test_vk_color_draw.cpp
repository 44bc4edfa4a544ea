// The plain colour modules drawn on lavapipe: the alpha test of the push
// block against the CPU road's own alpha test (the oracle), the colour passed
// through, the no-alpha-test variant, and the depth variant's rounding of
// depth to the guest's 24-bit codes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raster.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

namespace {

const uint32_t W = 16, H = 16;

// Four 4-byte words followed by 64 bytes of effect data, with no padding. draw() pushes the struct
// as raw bytes from offset 0, so member order and size are part of the shader interface.
struct Push {
    uint32_t enabled, func;
    float reference;
    uint32_t effect_kind;
    float effect[16];
};
static_assert(sizeof(Push) == 80, "the 80-byte push block");

class VkColorDraw : public VkTest {
protected:
    ml_vk_target *t = nullptr;
    VkBuffer vbuf = VK_NULL_HANDLE, rbuf = VK_NULL_HANDLE;
    VkDeviceMemory vmem = VK_NULL_HANDLE, rmem = VK_NULL_HANDLE;
    float *vertices = nullptr;
    uint8_t *readback = nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set = VK_NULL_HANDLE;
    // True until the first draw() has recorded its barriers. It tells draw() whether the images
    // already hold the layout that an earlier readback left them in.
    bool first = true;

    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, W, H, &t), 0);
        ASSERT_EQ(ml_vk_target_passes_create(t), VK_SUCCESS);
        // Six vertices of 31 floats, 124 bytes each. quad() steps through the buffer with the same
        // stride, so the two must change together.
        host_buffer(6 * 124, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vbuf, &vmem, (void **)&vertices);
        // Eight bytes per pixel: 1024 bytes of colour followed by 1024 bytes of depth.
        host_buffer(W * H * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &rbuf, &rmem, (void **)&readback);
        ASSERT_EQ(pipeline_layout_create(dev.device, 0, 0, &set, &layout), VK_SUCCESS);
    }
    void TearDown() override
    {
        vkDestroyPipelineLayout(dev.device, layout, nullptr);
        // draw() waits for its fence before it returns, so the buffers are idle here. They and the
        // target must go before the base class tears down the device.
        for (auto [b, m] : {std::pair{vbuf, vmem}, std::pair{rbuf, rmem}}) {
            vkUnmapMemory(dev.device, m);
            vkDestroyBuffer(dev.device, b, nullptr);
            vkFreeMemory(dev.device, m, nullptr);
        }
        ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    void host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *b, VkDeviceMemory *m, void **mapped)
    {
        // Coherent memory lets quad() write and the tests read through the mapping without flush
        // or invalidate calls. The mapping stays open until TearDown.
        ASSERT_EQ(ml_vk_buffer_create(dev.physical_device, dev.device, size, usage,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0, b, m,
                                      nullptr, nullptr),
                  VK_SUCCESS);
        ASSERT_EQ(vkMapMemory(dev.device, *m, 0, VK_WHOLE_SIZE, 0, mapped), VK_SUCCESS);
    }
    // The caller owns the returned pipeline and destroys it before the test ends.
    VkPipeline pipeline(uint32_t alpha_test, uint32_t depth_output)
    {
        ml_vk_pipeline_key key;
        ml_vk_pipeline_key_default(&key);
        key.alpha_test = alpha_test;
        key.depth_output = depth_output;
        // With the comparison always passing, the depth test cannot reject the quad. A missing
        // pixel therefore points to the alpha test.
        key.depth.depth_compare = VK_COMPARE_OP_ALWAYS;
        VkPipeline p = VK_NULL_HANDLE;
        // The pipeline is built against load_pass but used inside clear_passes[7]. Vulkan allows
        // that only while the two passes are compatible; load operations and image layouts may
        // differ.
        EXPECT_EQ(pipeline_build(dev.device, VK_NULL_HANDLE, t->load_pass, layout, &key, W, &p), VK_SUCCESS);
        return p;
    }
    // A full-target quad of one colour at depth z.
    void quad(const float rgba[4], float z)
    {
        const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}};
        // Attributes the test does not set are fed as zeros, not as leftovers of an earlier quad.
        memset(vertices, 0, 6 * 124);
        for (int v = 0; v < 6; v++) {
            // A vertex is 31 floats: the position sits in floats 0 to 3 and the colour in floats
            // 27 to 30, at byte 108. With w = 1 the corners at -1 and 1 span the whole viewport.
            float *p = vertices + v * 31;
            p[0] = corners[v][0];
            p[1] = corners[v][1];
            p[2] = z;
            p[3] = 1.0f;
            memcpy(p + 27, rgba, 16);
        }
    }
    // Clears colour to 0 and depth to 1 (pass 7), draws the quad, reads colour
    // and depth of every pixel back.
    void draw(VkPipeline p, const Push &push)
    {
        VkCommandBuffer cb = t->command_buffer;
        VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                          VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        ASSERT_EQ(vkResetCommandBuffer(cb, 0), VK_SUCCESS);
        ASSERT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
        VkImageMemoryBarrier b[2] = {};
        for (int i = 0; i < 2; i++) {
            b[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            // The old contents may be discarded on the first run because the pass clears both
            // attachments. Later runs must name the transfer layout in which the previous readback
            // left the images.
            b[i].oldLayout = first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b[i].srcAccessMask = first ? 0 : VK_ACCESS_TRANSFER_READ_BIT;
        }
        b[0].image = t->color_image;
        b[0].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        b[0].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b[1].image = t->depth_image;
        b[1].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
        b[1].newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        b[1].dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        const VkPipelineStageFlags attach = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        // The source stage is transfer, so the new pass waits for image copies made by an earlier
        // draw.
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, attach, 0, 0, nullptr, 0, nullptr, 2, b);
        first = false;
        VkClearValue values[2];
        // The clear values make a discarded fragment recognisable: colour stays 0 and depth stays
        // 1, while the alpha test's quads use red 1 and depth 0.5.
        values[0].color = {{0, 0, 0, 0}};
        values[1].depthStencil = {1.0f, 0};
        VkRenderPassBeginInfo rp = {};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rp.renderPass = t->clear_passes[7];
        rp.framebuffer = ml_vk_target_framebuffer(t);
        rp.renderArea = {{0, 0}, {W, H}};
        rp.clearValueCount = 2;
        rp.pClearValues = values;
        vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        // The depth range 0 to 1 carries the quad's z into the depth buffer without rescaling.
        VkViewport vp = {0, 0, (float)W, (float)H, 0, 1};
        VkRect2D scissor = {{0, 0}, {W, H}};
        vkCmdSetViewport(cb, 0, 1, &vp);
        vkCmdSetScissor(cb, 0, 1, &scissor);
        const float constants[4] = {0, 0, 0, 0};
        vkCmdSetBlendConstants(cb, constants);
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vbuf, &offset);
        vkCmdDraw(cb, 6, 1, 0, 0);
        vkCmdEndRenderPass(cb);
        for (int i = 0; i < 2; i++) {
            // The second barrier is derived from the first: what was the destination layout and
            // access becomes the source. This relies on the pass ending with the images in their
            // attachment layouts.
            b[i].oldLayout = b[i].newLayout;
            b[i].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b[i].srcAccessMask = b[i].dstAccessMask;
            b[i].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        }
        vkCmdPipelineBarrier(cb, attach, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2, b);
        VkBufferImageCopy copy[2] = {};
        copy[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy[0].imageExtent = {W, H, 1};
        copy[1] = copy[0];
        // Depth lands behind the colour, at byte 1024. depth() adds the same offset and reads four
        // bytes as a float, so the image's depth aspect must be a 32-bit float.
        copy[1].bufferOffset = W * H * 4;
        copy[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(cb, t->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rbuf, 1, &copy[0]);
        vkCmdCopyImageToBuffer(cb, t->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rbuf, 1, &copy[1]);
        // Coherent memory alone does not order the copies against the CPU. This barrier makes the
        // transfer writes visible to host reads once the fence has signalled.
        VkBufferMemoryBarrier host = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, rbuf, 0,
                                      VK_WHOLE_SIZE};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &host, 0,
                             nullptr);
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ASSERT_EQ(vkQueueSubmit(dev.queue, 1, &submit, t->fence), VK_SUCCESS);
        // The timeout is in nanoseconds, so a hung submit fails after five seconds. The fence must
        // then be reset, as the next submit needs it unsignalled.
        ASSERT_EQ(vkWaitForFences(dev.device, 1, &t->fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
        ASSERT_EQ(vkResetFences(dev.device, 1, &t->fence), VK_SUCCESS);
    }
    // The pointer looks straight into the mapped readback buffer, so the next draw() overwrites
    // what it shows.
    const uint8_t *pixel(uint32_t x, uint32_t y) const { return readback + (y * W + x) * 4; }
    float depth(uint32_t x, uint32_t y) const
    {
        float d;
        memcpy(&d, readback + W * H * 4 + (y * W + x) * 4, 4);
        return d;
    }
};

// Every compare function, at and around the reference, with a reference word
// whose high bits must be ignored: written exactly where the CPU road's alpha
// test passes.
TEST_F(VkColorDraw, AlphaTestAgreesWithTheCpuRoad)
{
    VkPipeline at = pipeline(1, 0), noat = pipeline(0, 0);
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    int cases = 0;
    for (uint32_t func = 0x200; func <= 0x207; func++)
        for (uint32_t ref : {0x80u, 0x3FF80u, 0x00u, 0xFFu})
            for (int k : {-1, 0, 1}) {
                const int byte = (int)(ref & 0xFF) + k;
                // Reference 0 has no byte below it and 0xFF none above. That leaves 3 + 3 + 2 + 2
                // = 10 alpha values for each of the 8 functions, the 80 cases checked at the end.
                if (byte < 0 || byte > 255)
                    continue;
                const float a = (float)byte / 255.0f;
                const float rgba[4] = {1.0f, 0.5f, 0.25f, a};
                quad(rgba, 0.5f);
                // alpha_test_pass() is given only the alpha, so function and reference have to be
                // in the shared state before it is called.
                g->alpha_func = func;
                g->alpha_ref = ref;
                const bool cpu = alpha_test_pass(a) != 0;
                // The reference goes in unmasked, 262016.0 for 0x3FF80, so dropping the high bits
                // is left to the shader.
                Push push = {1, func, (float)ref, 0, {}};
                draw(at, push);
                const uint8_t *p = pixel(5, 9);
                // Red is tested as well as alpha because a passing fragment may have alpha byte 0.
                // Its red of 255 still shows that it was written.
                EXPECT_EQ(p[3] != 0 || p[0] != 0, cpu) << "func " << std::hex << func << " ref " << ref << " alpha byte "
                                                       << std::dec << byte;
                if (cpu) {
                    EXPECT_EQ(p[0], 255);
                    // 0.5 * 255 is 127.5, which may round either way, hence the tolerance of one.
                    EXPECT_NEAR(p[1], 128, 1);
                    EXPECT_NEAR(p[2], 64, 1);
                    EXPECT_EQ(p[3], byte);
                }
                EXPECT_EQ(depth(5, 9) == 0.5f, cpu) << "a discarded fragment writes no depth";
                // The no-alpha-test module ignores the push block's test.
                draw(noat, push);
                // draw() clears first, so this red comes from the second pipeline, also in the
                // cases where the alpha test rejected the fragment.
                EXPECT_EQ(pixel(5, 9)[0], 255) << "func " << std::hex << func;
                cases++;
            }
    EXPECT_GE(cases, 80);
    // Off: every alpha passes.
    const float rgba[4] = {0, 1, 0, 0};
    quad(rgba, 0.5f);
    // The function and a reference of 255 are still filled in while alpha is 0. Only the enabled
    // word is off, and it alone must let the quad through.
    draw(at, Push{0, 0x200, 255.0f, 0, {}});
    EXPECT_EQ(pixel(0, 0)[1], 255);
    vkDestroyPipeline(dev.device, at, nullptr);
    vkDestroyPipeline(dev.device, noat, nullptr);
}

// The guest's 24-bit depth round trip, computed on the host.
float depth_round_trip(float z)
{
    // The volatile store forces the product to float precision, so extra precision on the host
    // cannot change the truncation below.
    volatile float scaled = z * 16777216.0f;
    const uint32_t q = (uint32_t)scaled;
    // Above 0.5 floats are 2^-24 apart, so the product is whole and the code is one less.
    // Otherwise only a fraction above one half rounds up: 0.1 scales to 1677721.625 and gives
    // 1677722, while exactly one half stays down.
    const uint32_t code = z > 0.5f ? q - 1 : (scaled - (float)q > 0.5f ? q + 1 : q);
    // Returning early keeps 0 at exactly 0; the increment below would turn it into the smallest
    // denormal.
    if (code == 0)
        return 0.0f;
    const float f = (float)code * (1.0f / 16777216.0f);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    // Adding 1 to the bits moves to the next float up. For z = 1 the code 16777215 gives
    // 0.99999994 and the step restores 1.0. For z = 0.5 it gives 0.50000006, which then maps to
    // itself.
    bits += 1;
    float out;
    memcpy(&out, &bits, 4);
    return out;
}

// Both pipelines draw the same quad, and the plain one's depth is the input for the host
// computation. Using that depth instead of z keeps the rasteriser's own rounding out of the
// comparison.
TEST_F(VkColorDraw, DepthVariantRoundsToTheGuestCodes)
{
    VkPipeline plain = pipeline(1, 0), rounded = pipeline(1, 1);
    const float rgba[4] = {1, 1, 1, 1};
    int changed = 0;
    for (float z : {0.0f, 0.1f, 0.123456789f, 0.3f, 0.49999997f, 0.5f, 0.50000006f, 0.7f, 0.999f, 1.0f}) {
        quad(rgba, z);
        // An all-zero push block has the alpha test switched off, so both variants write every
        // fragment.
        draw(plain, Push{});
        const float raw = depth(3, 3);
        draw(rounded, Push{});
        const float got = depth(3, 3);
        EXPECT_EQ(got, depth_round_trip(raw)) << "z " << z << " raster depth " << raw;
        changed += got != raw;
        // Drawn again at the rounded depth, the value stays (the rounding is idempotent).
        quad(rgba, got);
        draw(rounded, Push{});
        EXPECT_EQ(depth(3, 3), got) << z;
    }
    // Depths above 0.5 come back unchanged from the round trip, so equality alone could hold
    // without any rounding. At least one sample, such as 0.1, has to move.
    EXPECT_GT(changed, 0) << "the depth variant rounds";
    vkDestroyPipeline(dev.device, plain, nullptr);
    vkDestroyPipeline(dev.device, rounded, nullptr);
}

} // namespace
