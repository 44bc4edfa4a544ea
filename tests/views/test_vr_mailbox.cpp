// The frame mailbox on lavapipe with validation and synchronization
// validation: the copies of a stereo frame land in the slot's shared buffer
// at the eyes', HUD's and lens's offsets (the eyes compared with the target's
// own read-back); the queue keeps the newest frame at depth 1 and the two
// newest complete frames at depth 2, and a fifth publish while four frames
// are out answers 1; the answers for bad arguments, missing buffers and a
// record still holding a frame; the paced take; the eyes copied into the
// consumer's image; an exportable eye target lent to the consumer and
// imported on a second device with the same pixels, its lease ended by the
// consumer's fence, by a full queue or by force after 100 ms; destroy refused
// while a frame is out; and the process's descriptors back to their count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "support/proc_maps.h"
#include "support/vk_external.h"
#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "support/vk_scratch.h"
#include "tests/views/env_var.h"
#include "views/vr_mailbox.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"
#include "vulkan/vk_target_texture.h"
#include "vulkan/vk_texture.h"

namespace {

const float TEAL[4] = {0.2f, 0.4f, 0.6f, 1.0f};
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float GREEN[4] = {0.0f, 1.0f, 0.0f, 1.0f};
const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};

constexpr uint32_t EYE_W = 8, EYE_H = 8;  // eyes target 16 x 8

ml_vk_immersive_frame eye_info(uint32_t lens_present)
{
    ml_vk_immersive_frame info;
    memset(&info, 0, sizeof info);
    info.eye_width = EYE_W;
    info.eye_height = EYE_H;
    info.render_scale = 1.0f;
    info.lens_present = lens_present;
    info.shot_distance = 2.5f;
    return info;
}

const nv2a_surface_desc SURFACE = {0x00010000, 16, 8, 64, 4, 1, 1};

class VrMailbox : public VkTest {
protected:
    std::vector<std::pair<const ml_vk_device *, ml_vk_target *>> targets;
    std::vector<std::pair<const ml_vk_device *, vk_scratch_buffer>> buffers;
    ml_vk_gpu_mailbox *box = nullptr;

    void TearDown() override
    {
        free_all();
        VkTest::TearDown();
    }
    ml_vk_target *make(const ml_vk_device &d, uint32_t w, uint32_t h, const float *clear, int exportable = 0)
    {
        ml_vk_target *t = vk_test_target_create(d, w, h, exportable);
        if (!t)
            return nullptr;
        targets.push_back({&d, t});
        paint(t, clear);
        return t;
    }
    ml_vk_target *make(uint32_t w, uint32_t h, const float *clear) { return make(dev, w, h, clear); }
    // The targets (a lent one calls the mailbox when taken back), the mailbox
    // and its buffers, before a device of the test's own goes.
    void free_all()
    {
        for (auto &t : targets)
            ml_vk_target_destroy(t.second);
        targets.clear();
        EXPECT_EQ(ml_vk_gpu_mailbox_destroy(box), 0);
        box = nullptr;
        for (auto &b : buffers)
            vk_scratch_buffer_free(b.first, &b.second);
        buffers.clear();
    }
    static void paint(ml_vk_target *t, const float *colour)
    {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        std::vector<uint8_t> dst((size_t)w * h * 4);
        EXPECT_EQ(ml_vk_target_clear_read(t, colour, dst.data(), dst.size()), 0);
    }
    static std::vector<uint8_t> read(ml_vk_target *t)
    {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        std::vector<uint8_t> out((size_t)w * h * 4);
        EXPECT_EQ(ml_vk_target_read_color(t, out.data(), out.size()), 0);
        return out;
    }
    // A mailbox with four shared buffers of `size` bytes on the device.
    ml_vk_gpu_mailbox *mailbox(const ml_vk_device &d, uint64_t size)
    {
        EXPECT_EQ(ml_vk_gpu_mailbox_create(&box), 0);
        VkBuffer handles[4];
        for (int i = 0; i < 4; ++i) {
            vk_scratch_buffer b = {};
            EXPECT_EQ(vk_scratch_buffer_make(&d, size, &b), VK_SUCCESS);
            buffers.push_back({&d, b});
            handles[i] = b.buffer;
        }
        ml_vk_gpu_mailbox_set_buffers(box, handles, size);
        return box;
    }
    // The oldest frame, taken and its copies waited for (no mailbox when none was taken).
    ml_vk_gpu_frame taken()
    {
        ml_vk_gpu_frame f;
        memset(&f, 0, sizeof f);
        EXPECT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
        EXPECT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
        return f;
    }
    std::vector<uint8_t> bytes(uint32_t slot, uint64_t offset, uint64_t n)
    {
        const uint8_t *p = (const uint8_t *)buffers[buffers.size() - 4 + slot].second.words + offset;
        return std::vector<uint8_t>(p, p + n);
    }
};

// With MARLUNE_VULKAN_MAILBOX_TIMING (read at the first copy of the run, so
// this test comes first) the copies are timed on the GPU and every 60 timed
// copies print their mean once.
TEST_F(VrMailbox, TimedCopiesPrintTheirMeanEvery60Frames)
{
    scoped_env timing("MARLUNE_VULKAN_MAILBOX_TIMING");
    timing.set("1");
    ml_vk_target *eyes = make(16, 8, TEAL);
    ASSERT_NE(eyes, nullptr);
    mailbox(dev, 512);
    const ml_vk_immersive_frame info = eye_info(0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 66; ++i) {
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        ml_vk_gpu_frame f;
        memset(&f, 0, sizeof f);
        ASSERT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f) == 0 || ml_vk_gpu_mailbox_take(box, &f) == 0, true);
        ASSERT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
        ml_vk_gpu_frame_release(&f);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string head = "[mailbox] frame copies: ", tail = " ms of GPU each (60 frames)\n";
    ASSERT_EQ(said.substr(0, head.size()), head) << said;
    ASSERT_GE(said.size(), head.size() + tail.size());
    EXPECT_EQ(said.substr(said.size() - tail.size()), tail) << "one line: " << said;
    EXPECT_GE(std::stod(said.substr(head.size())), 0.0);
}

// A stereo frame: eyes at 0, the HUD at the eyes' size rounded up to 256,
// the lens after it rounded up again; the record says what was copied. A lens
// that would end beyond the buffer is left out and the frame says so.
TEST_F(VrMailbox, StereoCopiesLandAtTheirOffsets)
{
    ml_vk_target *eyes = make(16, 8, TEAL);
    ml_vk_target *hud = make(4, 4, GREEN);
    ml_vk_target *lens = make(2, 2, BLUE);
    ASSERT_TRUE(eyes && hud && lens);
    mailbox(dev, 1024);
    const ml_vk_immersive_frame info = eye_info(1);
    ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, hud, lens, &info), 0);
    ml_vk_gpu_frame f = taken();
    ASSERT_EQ(f.mailbox, box);
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.stereo, 1u);
    EXPECT_EQ(f.mailbox, box);
    EXPECT_EQ(f.eyes_lent, 0u);
    EXPECT_EQ(f.eyes_in_image, 0u);
    EXPECT_EQ(f.hud_offset, 512u);
    EXPECT_EQ(f.info.hud_present, 1u);
    EXPECT_EQ(f.info.lens_present, 1u);
    EXPECT_EQ(f.info.lens_width, 2u);
    EXPECT_EQ(f.info.lens_height, 2u);
    EXPECT_EQ(f.info.lens_offset, 768u);
    EXPECT_EQ(f.info.shot_distance, 2.5f);
    EXPECT_EQ(f.surface.color_addr, SURFACE.color_addr);
    EXPECT_EQ(bytes(f.slot, 0, 512), read(eyes));
    EXPECT_EQ(bytes(f.slot, 512, 64), read(hud));
    EXPECT_EQ(bytes(f.slot, 768, 16), read(lens));
    ml_vk_gpu_frame_release(&f);
    EXPECT_EQ(f.mailbox, nullptr);

    // A buffer one word short of the lens: no lens.
    ml_vk_gpu_mailbox_set_buffers(box, nullptr, 0);
    VkBuffer handles[4] = {buffers[0].second.buffer, buffers[1].second.buffer, buffers[2].second.buffer,
                           buffers[3].second.buffer};
    ml_vk_gpu_mailbox_set_buffers(box, handles, 780);
    ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, hud, lens, &info), 0);
    ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
    ASSERT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
    EXPECT_EQ(f.sequence, 2u);
    EXPECT_EQ(f.info.lens_present, 0u);
    EXPECT_EQ(f.info.lens_width, 0u);
    EXPECT_EQ(f.info.lens_offset, 0u);
    ml_vk_gpu_frame_release(&f);
}

// The refusals: bad arguments and eye sizes (-3), no shared buffers (-8), a
// record that still holds a frame (-3, queue unchanged), nothing pending (1).
TEST_F(VrMailbox, RefusalsAnswerTheirCodes)
{
    EXPECT_EQ(ml_vk_gpu_mailbox_create(nullptr), -3);
    ml_vk_target *eyes = make(16, 8, TEAL);
    ml_vk_target *narrow = make(14, 8, TEAL);
    ASSERT_TRUE(eyes && narrow);
    ASSERT_EQ(ml_vk_gpu_mailbox_create(&box), 0);
    const ml_vk_immersive_frame info = eye_info(0);
    EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), -8);
    ml_vk_gpu_mailbox_destroy(box);
    box = nullptr;
    mailbox(dev, 512);
    const struct {
        const nv2a_surface_desc *surface;
        ml_vk_target *eyes;
        const ml_vk_immersive_frame *info;
    } bad[] = {{nullptr, eyes, &info}, {&SURFACE, nullptr, &info}, {&SURFACE, eyes, nullptr}, {&SURFACE, narrow, &info}};
    for (const auto &b : bad)
        EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, b.surface, b.eyes, nullptr, nullptr, b.info), -3);
    EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(nullptr, &SURFACE, eyes, nullptr, nullptr, &info), -3);
    nv2a_surface_desc other = SURFACE;
    other.width = 8;
    EXPECT_EQ(ml_vk_gpu_mailbox_publish(box, &other, eyes), -3) << "flat frame of another size";

    ml_vk_gpu_frame f;
    memset(&f, 0, sizeof f);
    EXPECT_EQ(ml_vk_gpu_mailbox_take(box, &f), 1);
    EXPECT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f), 1);
    ASSERT_EQ(ml_vk_gpu_mailbox_publish(box, &SURFACE, eyes), 0);
    ml_vk_gpu_frame holding = f;
    holding.mailbox = box;
    EXPECT_EQ(ml_vk_gpu_mailbox_take(box, &holding), -3);
    EXPECT_EQ(ml_vk_gpu_mailbox_take(box, nullptr), -3);
    EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), 1u);
    ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
    ASSERT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
    EXPECT_EQ(f.stereo, 0u);
    EXPECT_EQ(bytes(f.slot, 0, 512), read(eyes));
    ml_vk_gpu_frame_release(&f);
}

// Four frames published without a take, each of another colour: at depth 1
// only the newest is pending, at depth 2 the two newest, each holding its own
// pixels, and a fifth publish finds a slot. With four frames out with the
// consumer a fifth answers 1; destroy is refused until they are released.
TEST_F(VrMailbox, DropRulesAtDepthOneAndTwo)
{
    ml_vk_target *eyes = make(16, 8, TEAL);
    ASSERT_NE(eyes, nullptr);
    mailbox(dev, 512);
    const ml_vk_immersive_frame info = eye_info(0);
    const float *colours[4] = {TEAL, RED, GREEN, BLUE};
    uint64_t published = 0;
    for (uint32_t depth : {1u, 2u}) {
        SCOPED_TRACE(depth);
        ml_vk_gpu_mailbox_set_queue(box, depth);
        std::vector<std::vector<uint8_t>> pictures;
        for (int i = 0; i < 4; ++i) {
            paint(eyes, colours[i]);
            pictures.push_back(read(eyes));
            ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        }
        EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), depth);
        const uint64_t newest = published + 4;
        for (uint32_t k = 0; k < depth; ++k) {
            ml_vk_gpu_frame f;
            memset(&f, 0, sizeof f);
            ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
            ASSERT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
            EXPECT_EQ(f.sequence, newest - depth + 1 + k) << "the newest frames of the four";
            EXPECT_EQ(bytes(f.slot, 0, 512), pictures[4 - depth + k]) << "frame " << f.sequence;
            ml_vk_gpu_frame_release(&f);
        }
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        ml_vk_gpu_frame f;
        memset(&f, 0, sizeof f);
        ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
        EXPECT_EQ(f.sequence, newest + 1);
        ml_vk_gpu_frame_release(&f);
        published = newest + 1;
    }

    ml_vk_gpu_frame out[4];
    memset(out, 0, sizeof out);
    for (auto &f : out) {
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
    }
    EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 1);
    EXPECT_EQ(ml_vk_gpu_mailbox_publish(box, &SURFACE, eyes), 1);
    EXPECT_EQ(ml_vk_gpu_mailbox_destroy(box), 1) << "frames are out";
    for (auto &f : out) {
        EXPECT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
        ml_vk_gpu_frame_release(&f);
    }
}

std::vector<uint64_t> g_waits;  // timeouts of the fence waits seen
VKAPI_ATTR VkResult VKAPI_CALL not_ready(VkDevice, VkFence) { return VK_NOT_READY; }
VKAPI_ATTR VkResult VKAPI_CALL noted_wait(VkDevice d, uint32_t n, const VkFence *f, VkBool32 all, uint64_t timeout)
{
    g_waits.push_back(timeout);
    return ml_vk_fn_loader()->WaitForFences(d, n, f, all, timeout);
}

// Copies that seem unfinished: at depth 2 a third publish waits (up to a
// second) for the newer frame's copies before the oldest goes, so a complete
// frame stays; the paced take answers 1 and marks the frame late, and takes
// it, counted late, once its copies are done.
TEST_F(VrMailbox, UnfinishedCopiesAreWaitedForAndMakeFramesLate)
{
    ml_vk_target *eyes = make(16, 8, TEAL);
    ASSERT_NE(eyes, nullptr);
    mailbox(dev, 512);
    ml_vk_gpu_mailbox_set_queue(box, 2);
    const ml_vk_immersive_frame info = eye_info(0);
    ml_vk_fn *table = ml_vk_fn_edit(dev.device);
    ASSERT_NE(table, nullptr);
    table->GetFenceStatus = not_ready;
    table->WaitForFences = noted_wait;
    g_waits.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
    EXPECT_EQ(g_waits, std::vector<uint64_t>{1000000000ull}) << "one wait of a second for the newer frame";
    EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), 2u);
    ml_vk_gpu_frame f;
    memset(&f, 0, sizeof f);
    const uint64_t late = ml_vk_gpu_mailbox_gpu_late_count();
    EXPECT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f), 1) << "copies not done";
    *table = *ml_vk_fn_loader();
    // The copies run on the GPU unwaited: once they are done, both frames are taken in order.
    ASSERT_EQ(table->DeviceWaitIdle(dev.device), VK_SUCCESS);
    ASSERT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f), 0);
    EXPECT_EQ(f.sequence, 2u);
    EXPECT_EQ(f.late, 1u) << "the first paced take of the run is more than a frame after the last";
    EXPECT_EQ(ml_vk_gpu_mailbox_gpu_late_count(), late + 1);
    ml_vk_gpu_frame_release(&f);
    ASSERT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f), 0);
    EXPECT_EQ(f.sequence, 3u);
    EXPECT_EQ(f.late, 0u);
    ml_vk_gpu_frame_release(&f);
}

uint64_t g_due = 0, g_clock = 0;
uint64_t due(void) { return g_due; }
uint64_t clock_now(void) { return g_clock; }

// A frame due later is not taken and not marked late; once due it is taken.
// Flat frames without buffers carry a snapshot texture of the target.
TEST_F(VrMailbox, PacedTakeAndSnapshotFrames)
{
    ml_vk_target *eyes = make(16, 8, TEAL);
    ASSERT_NE(eyes, nullptr);
    ASSERT_EQ(ml_vk_gpu_mailbox_create(&box), 0);
    ml_vk_gpu_mailbox_set_pacing(box, due, clock_now);
    g_due = 1000;
    g_clock = 400;
    ASSERT_EQ(ml_vk_gpu_mailbox_publish(box, &SURFACE, eyes), 0);
    ml_vk_gpu_frame f;
    memset(&f, 0, sizeof f);
    const uint64_t late = ml_vk_gpu_mailbox_gpu_late_count();
    EXPECT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f), 1);
    g_clock = 1000;
    ASSERT_EQ(ml_vk_gpu_mailbox_take_ready(box, &f), 0);
    EXPECT_EQ(f.pacing_stamp, 1000u);
    EXPECT_EQ(f.late, 0u);
    EXPECT_EQ(ml_vk_gpu_mailbox_gpu_late_count(), late);
    ASSERT_NE(f.snapshot, nullptr);
    EXPECT_EQ(f.fence, VK_NULL_HANDLE);
    EXPECT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
    std::vector<uint8_t> texels(16 * 8 * 4);
    ASSERT_EQ(ml_vk_texture_read_rgba(f.snapshot, texels.data(), texels.size()), 0);
    EXPECT_EQ(texels, read(eyes));
    ml_vk_gpu_frame_release(&f);
}

// With consumer images of the eye target's size the eyes go into the slot's
// image, handed to the external family; taken over again here they hold the
// target's pixels.
TEST_F(VrMailbox, EyesGoIntoTheConsumersImage)
{
    ExternalDevice a;  // the external family needs external memory on the device
    ASSERT_TRUE(a.make(dev));
    ASSERT_EQ(ml_vk_fn_register(a.d.device), 0);
    ml_vk_target *eyes = make(a.d, 16, 8, RED);
    ASSERT_NE(eyes, nullptr);
    mailbox(a.d, 512);
    vk_scratch_image img[4];
    VkImage handles[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(vk_scratch_image_make(&a.d, VK_FORMAT_R8G8B8A8_UNORM, 16, 8,
                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &img[i]),
                  VK_SUCCESS);
        handles[i] = img[i].image;
    }
    EXPECT_EQ(ml_vk_gpu_mailbox_set_images(box, handles, 16, 8), box);
    const ml_vk_immersive_frame info = eye_info(0);
    ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
    ml_vk_gpu_frame f = taken();
    ASSERT_EQ(f.mailbox, box);
    EXPECT_EQ(f.eyes_in_image, 1u);
    vk_scratch_buffer buf;
    ASSERT_EQ(vk_scratch_buffer_make(&a.d, 512, &buf), VK_SUCCESS);
    ASSERT_EQ(vk_scratch_run(&a.d,
                             [&](VkCommandBuffer cb) {
                                 VkImageMemoryBarrier acquire = {};
                                 acquire.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
                                 acquire.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
                                 acquire.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                                 acquire.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                                 acquire.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
                                 acquire.dstQueueFamilyIndex = a.d.queue_family;
                                 acquire.image = img[f.slot].image;
                                 acquire.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
                                 vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                                      VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                                      &acquire);
                                 vk_scratch_copy(cb, &buf, 0, &img[f.slot], VK_IMAGE_ASPECT_COLOR_BIT, false);
                                 vk_scratch_host_read_barrier(cb, &buf);
                             }),
              VK_SUCCESS);
    const uint8_t *p = (const uint8_t *)buf.words;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 512), read(eyes));
    vk_scratch_buffer_free(&a.d, &buf);
    ml_vk_gpu_frame_release(&f);
    free_all();
    for (auto &i : img)
        vk_scratch_image_free(&a.d, &i);
    ml_vk_fn_forget(a.d.device);
}

double ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// An exportable eye target is lent: a second device imports the duplicate
// descriptor and sees the same pixels; the lease ends with eyes_done, with a
// signalled reading fence, by a full queue dropping the frame that holds it,
// or by force 100 ms after the target is used again (the log line, the frame
// no longer holding the eyes). Destroy is refused while the lent frame is out;
// every descriptor goes back.
TEST_F(VrMailbox, LentEyesOnAnotherDeviceAndTakenBack)
{
    const int descriptors = proc_open_descriptors();
    {
        ExternalDevice a, b;
        ASSERT_TRUE(a.make(dev) && b.make(dev)) << "lavapipe offers external memory through descriptors";
        ASSERT_EQ(ml_vk_fn_register(a.d.device), 0);
        ml_vk_target *eyes = make(a.d, 16, 8, TEAL, 1);
        ASSERT_NE(eyes, nullptr);
        ASSERT_EQ(ml_vk_target_exportable(eyes), 1);
        const std::vector<uint8_t> own = read(eyes);
        mailbox(a.d, 512);
        const ml_vk_immersive_frame info = eye_info(0);

        // Lent, imported elsewhere, given back by the consumer.
        testing::internal::CaptureStderr();
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        if (!said.empty()) {
            EXPECT_EQ(said, "[mailbox] eyes 16x8 handed to the headset as they are (zero copy)\n");
        }
        ml_vk_gpu_frame f;
        memset(&f, 0, sizeof f);
        ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
        ASSERT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
        EXPECT_EQ(f.eyes_lent, 1u);
        uint32_t entry = 99;
        uint64_t id = 0;
        ASSERT_EQ(ml_vk_gpu_frame_eyes_begin(&f, &entry, &id), 1);
        EXPECT_EQ(id, ml_vk_target_id(eyes));
        EXPECT_LT(entry, 8u);
        ml_vk_memory_export e;
        ASSERT_EQ(ml_vk_gpu_frame_eyes_memory(&f, &e), 1);
        EXPECT_EQ(e.width, 16u);
        VkResult r = VK_ERROR_UNKNOWN;
        EXPECT_EQ(vk_external_import_pixels(b.d, e, &r), own);
        EXPECT_EQ(r, VK_SUCCESS);
        EXPECT_EQ(ml_vk_gpu_mailbox_destroy(box), 1) << "the lent frame is out";
        ml_vk_gpu_frame_eyes_done(&f);
        EXPECT_EQ(ml_vk_gpu_frame_eyes_begin(&f, &entry, &id), 0);
        ml_vk_memory_export untouched;
        untouched.fd = 77;
        EXPECT_EQ(ml_vk_gpu_frame_eyes_memory(&f, &untouched), 0);
        EXPECT_EQ(untouched.fd, 77);
        ml_vk_gpu_frame_release(&f);
        paint(eyes, RED);  // taken back at once: no lease left
        EXPECT_EQ(ml_vk_gpu_mailbox_forced(box), 0u);

        // A signalled reading fence ends the lease when the target is used again.
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
        EXPECT_EQ(f.eyes_lent, 1u) << "the same entry again";
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
        VkFence done = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateFence(b.d.device, &fi, nullptr, &done), VK_SUCCESS);
        EXPECT_EQ(ml_vk_gpu_frame_eyes_reading(&f, b.d.device, VK_NULL_HANDLE), 0);
        ASSERT_EQ(ml_vk_gpu_frame_eyes_reading(&f, b.d.device, done), 1);
        testing::internal::CaptureStderr();
        paint(eyes, GREEN);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no take-back by force";
        EXPECT_EQ(ml_vk_gpu_frame_eyes_begin(&f, nullptr, nullptr), 0);
        EXPECT_EQ(ml_vk_gpu_mailbox_forced(box), 0u);
        ml_vk_gpu_frame_release(&f);
        vkDestroyFence(b.d.device, done, nullptr);

        // A pending frame holding the eyes in a full queue is dropped.
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), 1u);
        paint(eyes, BLUE);
        EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), 0u);
        EXPECT_EQ(ml_vk_gpu_mailbox_forced(box), 0u);

        // A consumer that keeps the eyes: taken back by force after 100 ms.
        ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
        ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
        ASSERT_EQ(ml_vk_gpu_frame_eyes_begin(&f, nullptr, nullptr), 1);
        testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        paint(eyes, TEAL);
        const double waited = ms_since(start);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_GE(waited, 100.0);
        EXPECT_EQ(ml_vk_gpu_mailbox_forced(box), 1u);
        EXPECT_NE(line.find("[mailbox] the headset held an eye target "), std::string::npos) << line;
        EXPECT_NE(line.find(" ms: taken back (1 times)\n"), std::string::npos) << line;
        EXPECT_EQ(ml_vk_gpu_frame_eyes_begin(&f, nullptr, nullptr), 0);
        EXPECT_EQ(ml_vk_gpu_frame_eyes_memory(&f, &e), 0);
        EXPECT_EQ(ml_vk_gpu_mailbox_destroy(box), 1) << "the frame itself is still out";
        ml_vk_gpu_frame_release(&f);

        free_all();
        ml_vk_fn_forget(a.d.device);
    }
    EXPECT_EQ(proc_open_descriptors(), descriptors) << "every descriptor went back";
}

// A lending publish whose copy fails after the eyes' release was recorded
// (the HUD's copy refused: it does not fit the buffer; the HUD's open batch,
// which its copy submits first, failing in the device's function table; or
// the copy's own submission failing there): the publish answers
// the failure, its slot is free, the eye target is its own again (not
// marked released, so its next use needs no take-back), and the next publish
// lends it afresh: a second device imports the same pixels.
TEST_F(VrMailbox, FailedCopyAfterTheReleaseLeavesTheEyesTheirOwn)
{
    const int descriptors = proc_open_descriptors();
    {
        ExternalDevice a, b;
        ASSERT_TRUE(a.make(dev) && b.make(dev)) << "lavapipe offers external memory through descriptors";
        ASSERT_EQ(ml_vk_fn_register(a.d.device), 0);
        ml_vk_target *eyes = make(a.d, 16, 8, TEAL, 1);
        ml_vk_target *small = make(a.d, 4, 4, GREEN);
        ml_vk_target *large = make(a.d, 16, 16, RED);  // 1,024 bytes at offset 512: beyond a 1,024-byte buffer
        // A HUD with a draw in its open batch: its copy submits that batch first.
        ml_vk_target *drawn = make(a.d, 4, 4, GREEN);
        ASSERT_TRUE(eyes && small && large && drawn);
        ASSERT_EQ(ml_vk_target_batching(drawn, 1), 0);
        ml_vk_target_defer_color_readback(drawn, 1);
        ASSERT_EQ(ml_vk_target_passes_create(drawn), VK_SUCCESS);
        float quad[4][ML_VK_DRAW_VERTEX_FLOATS] = {};
        for (int i = 0; i < 4; ++i) {
            quad[i][0] = i & 1 ? 1.0f : -1.0f;
            quad[i][1] = i & 2 ? 1.0f : -1.0f;
            quad[i][3] = 1.0f;
            memcpy(&quad[i][ML_VK_DRAW_VERTEX_COLOR], BLUE, 16);
        }
        const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
        std::vector<uint8_t> unused(64);
        ASSERT_EQ(ml_vk_target_draw_read(drawn, nullptr, quad[0], 4, idx, 6, unused.data(), unused.size()), 0);
        ASSERT_EQ(ml_vk_target_pending(drawn), 1u);
        mailbox(a.d, 1024);
        const ml_vk_immersive_frame info = eye_info(0);
        const struct {
            const char *what;
            ml_vk_target *hud;
            int failed_submits;
            int answer;
        } cases[] = {
            {"the HUD's copy refused", large, 0, -3},
            {"the HUD's batch failing to submit", drawn, 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
            {"the submission failing", small, 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            vk_fault_submits(a.d.device, c.failed_submits);
            EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, c.hud, nullptr, &info), c.answer);
            EXPECT_EQ(vk_fault_submits_left(), 0) << "the failing call was reached";
            vk_fault_submits(a.d.device, 0);
            EXPECT_EQ(ml_vk_target_is_released(eyes), 0) << "the release never ran";
            EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), 0u);
            for (const auto &slot : ml_vk_gpu_mailbox_queue_of(box)->slots)
                EXPECT_EQ(slot.busy, 0u);

            // Used again without a take-back, then lent afresh.
            paint(eyes, c.hud == large ? BLUE : c.hud == drawn ? GREEN : TEAL);
            EXPECT_EQ(ml_vk_gpu_mailbox_forced(box), 0u);
            const std::vector<uint8_t> own = read(eyes);
            ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, small, nullptr, &info), 0);
            EXPECT_EQ(ml_vk_target_is_released(eyes), 1);
            ml_vk_gpu_frame f = taken();
            ASSERT_EQ(f.eyes_lent, 1u);
            EXPECT_EQ(bytes(f.slot, f.hud_offset, 64), read(small));
            ml_vk_memory_export e;
            ASSERT_EQ(ml_vk_gpu_frame_eyes_memory(&f, &e), 1);
            VkResult r = VK_ERROR_UNKNOWN;
            EXPECT_EQ(vk_external_import_pixels(b.d, e, &r), own);
            EXPECT_EQ(r, VK_SUCCESS);
            ml_vk_gpu_frame_eyes_done(&f);
            ml_vk_gpu_frame_release(&f);
            paint(eyes, RED);  // taken back at once: no lease left
            EXPECT_EQ(ml_vk_target_is_released(eyes), 0);
        }
        free_all();
        ml_vk_fn_forget(a.d.device);
    }
    EXPECT_EQ(proc_open_descriptors(), descriptors) << "every descriptor went back";
}

// With the sequence counter at its last value both publishes answer -10
// and leave every slot free; the counter's previous value publishes again.
TEST_F(VrMailbox, ExhaustedSequenceAnswersMinusTen)
{
    ml_vk_target *eyes = make(16, 8, TEAL);
    ASSERT_NE(eyes, nullptr);
    mailbox(dev, 512);
    const ml_vk_immersive_frame info = eye_info(0);
    ml_vk_gpu_queue *q = ml_vk_gpu_mailbox_queue_of(box);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(ml_vk_gpu_mailbox_queue_of(nullptr), nullptr);
    q->sequence = UINT64_MAX;
    EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), -10);
    EXPECT_EQ(ml_vk_gpu_mailbox_publish(box, &SURFACE, eyes), -10);
    EXPECT_EQ(ml_vk_gpu_mailbox_pending(box), 0u);
    for (const auto &slot : q->slots)
        EXPECT_EQ(slot.busy, 0u);
    q->sequence = UINT64_MAX - 1;
    ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
    ml_vk_gpu_frame f = taken();
    EXPECT_EQ(f.sequence, UINT64_MAX);
    EXPECT_EQ(bytes(f.slot, 0, 512), read(eyes));
    ml_vk_gpu_frame_release(&f);
    EXPECT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), -10);
}

} // namespace
