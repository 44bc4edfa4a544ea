// The desktop stereo test's presenter on lavapipe with validation and
// synchronization validation: each stereo frame goes through the test's frame
// mailbox (published, taken straight back, waited for) and what the window and
// the captures get comes from the mailbox's buffer: the eyes', HUD's and lens's
// captures and the window's frame equal the targets' own read-back (decoded by
// Pillow), each captured frame has its line, frames taken at once are never
// late, a copy whose submission fails is answered and nothing is shown, a
// larger HUD makes the buffers again, and the mailbox goes at the stop with
// every descriptor back; exportable eyes are copied, not lent; a stop while
// a frame is out keeps the mailbox until the frame is released.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/proc_maps.h"
#include "support/vk_external.h"
#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "tests/views/env_var.h"
#include "views/vr_imm_present.h"
#include "views/vr_mailbox.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_runtime.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_texture.h"

namespace {

constexpr uint32_t EYE_W = 8, EYE_H = 8;  // eyes target 16 x 8

const nv2a_surface_desc SURFACE = {0x00020000, 16, 8, 64, 4, 1, 1};

// Each picture's size and RGB bytes as Pillow decodes them, one line each
// ("" when Pillow fails).
std::string pillow_rgb(const std::vector<std::string> &paths, std::string *why)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     "import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
                                     "  im=Image.open(p).convert('RGB')\n"
                                     "  print(im.size[0],im.size[1],im.tobytes().hex())"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::string out, err;
    const int status = program_run_all(argv, {}, &out, &err, 60000);
    if (status != 0)
        *why = err;
    return status == 0 ? out : "";
}

// What Pillow should say of a picture with these RGBA pixels.
std::string expected_rgb(const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h)
{
    std::ostringstream o;
    o << w << " " << h << " ";
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3)
            o << hex[rgba[i] >> 4] << hex[rgba[i] & 15];
    o << "\n";
    return o.str();
}

// Every frame is captured into the folder while this lives.
struct every_frame_captured {
    scoped_env dir{"MARLUNE_VULKAN_DUMP_DIR"}, first{"MARLUNE_VULKAN_DUMP_FIRST"}, count{"MARLUNE_VULKAN_DUMP_COUNT"};
    explicit every_frame_captured(const std::string &folder)
    {
        dir.set(folder.c_str());
        first.set("0");
        count.set("1000000000");
    }
};

class VrImmPublish : public VkTest {
protected:
    std::vector<ml_vk_target *> targets;
    void TearDown() override
    {
        ml_vk_immersive_test_stop();
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        VkTest::TearDown();
    }
    ml_vk_target *make(uint32_t w, uint32_t h) { return make(dev, w, h, 0); }
    ml_vk_target *make(const ml_vk_device &d, uint32_t w, uint32_t h, int exportable)
    {
        ml_vk_target *t = vk_test_target_create(d, w, h, exportable);
        if (t)
            targets.push_back(t);
        return t;
    }
    static std::vector<uint8_t> paint(ml_vk_target *t, float r, float g, float b)
    {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(t, &w, &h);
        const float colour[4] = {r, g, b, 1.0f};
        std::vector<uint8_t> dst((size_t)w * h * 4);
        EXPECT_EQ(ml_vk_target_clear_read(t, colour, dst.data(), dst.size()), 0);
        std::vector<uint8_t> own(dst.size());
        EXPECT_EQ(ml_vk_target_read_color(t, own.data(), own.size()), 0);
        return own;
    }
};

TEST_F(VrImmPublish, StereoFramesReachTheWindowThroughTheMailbox)
{
    const std::string tmp = temp_dir_make("imm-publish");
    ASSERT_FALSE(tmp.empty());
    const every_frame_captured captures(tmp);
    const int descriptors = proc_open_descriptors();
    const uint64_t late = ml_vk_gpu_mailbox_gpu_late_count();
    ASSERT_EQ(ml_vk_immersive_test_start(dev.physical_device, dev.device), 0);
    ASSERT_NE(ml_vk_immersive_test_mailbox(), nullptr);
    EXPECT_EQ(ml_vk_immersive_test_start(dev.physical_device, dev.device), 0) << "made once";

    ml_vk_target *eyes = make(2 * EYE_W, EYE_H);
    ml_vk_target *hud = make(4, 4);
    ml_vk_target *wide_hud = make(16, 16);  // larger than the first buffers hold
    ml_vk_target *lens = make(2, 2);
    ASSERT_TRUE(eyes && hud && wide_hud && lens);
    ml_vk_immersive_frame info;
    memset(&info, 0, sizeof info);
    info.eye_width = EYE_W;
    info.eye_height = EYE_H;
    info.render_scale = 1.0f;
    info.lens_present = 1;
    info.shot_distance = 1.25f;

    const struct {
        float r, g, b;  // the eyes' colour; the HUD and lens get others
        ml_vk_target *hud;
        int fail_submit;
    } frames[] = {
        {0.2f, 0.4f, 0.6f, hud, 0}, {1.0f, 0.0f, 0.0f, hud, 0}, {0.0f, 0.0f, 1.0f, hud, 1},
        {0.0f, 1.0f, 0.0f, hud, 0}, {0.5f, 0.5f, 0.0f, wide_hud, 0}, {0.0f, 0.5f, 0.5f, wide_hud, 0},
    };
    int shown = 0;
    std::vector<std::string> paths;  // the captures, read by Pillow at the end
    std::string want;
    for (const auto &fr : frames) {
        const uint64_t n = ml_vk_runtime()->frame;
        SCOPED_TRACE("frame " + std::to_string(n));
        const std::vector<uint8_t> own_eyes = paint(eyes, fr.r, fr.g, fr.b);
        const std::vector<uint8_t> own_hud = paint(fr.hud, fr.b, fr.r, fr.g);
        const std::vector<uint8_t> own_lens = paint(lens, fr.g, fr.b, fr.r);
        vk_fault_submits(dev.device, fr.fail_submit);
        testing::internal::CaptureStderr();
        const int r = ml_vk_immersive_test_present(0, &SURFACE, eyes, fr.hud, lens, &info);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vk_fault_submits_left(), 0);
        vk_fault_submits(dev.device, 0);
        if (fr.fail_submit) {
            EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY);
            EXPECT_EQ(ml_vk_runtime()->frame, n) << "nothing shown";
            EXPECT_EQ(said, "");
            continue;
        }
        ASSERT_EQ(r, 0) << said;
        shown++;
        EXPECT_EQ(ml_vk_runtime()->frame, n + 1);
        uint32_t hw = 0, hh = 0;
        ml_vk_target_size(fr.hud, &hw, &hh);
        const uint64_t lens_at = (512 + 4ull * hw * hh + 255) / 256 * 256;
        const std::string line = "[Vulkan] immersive test frame " + std::to_string(n) +
                                 ": eyes 8x8, HUD yes, lens fresh (2x2 at " + std::to_string(lens_at) +
                                 "), shot meets the scene at 1.2500\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        char number[16];
        snprintf(number, sizeof number, "-%06llu.ppm", (unsigned long long)n);
        const struct {
            const char *name;
            const std::vector<uint8_t> &own;
            uint32_t w, h;
        } pictures[] = {{"eyes", own_eyes, 16, 8}, {"frame", own_eyes, 16, 8}, {"hud", own_hud, hw, hh},
                        {"lens", own_lens, 2, 2}};
        for (const auto &p : pictures) {
            paths.push_back(tmp + "/" + p.name + number);
            want += expected_rgb(p.own, p.w, p.h);
        }
    }
    std::string why;
    EXPECT_EQ(pillow_rgb(paths, &why), want) << why;
    EXPECT_EQ(shown, 5);
    EXPECT_EQ(ml_vk_gpu_mailbox_gpu_late_count(), late) << "frames taken at once are never late";
    EXPECT_EQ(ml_vk_gpu_mailbox_pending(ml_vk_immersive_test_mailbox()), 0u);
    ml_vk_immersive_test_stop();
    EXPECT_EQ(ml_vk_immersive_test_mailbox(), nullptr);
    EXPECT_EQ(proc_open_descriptors(), descriptors) << "every descriptor went back";
    temp_dir_remove(tmp);
}

// An exportable eye target is copied like any other (the window reads host
// memory): the capture shows its pixels and it is never released to a consumer.
TEST_F(VrImmPublish, ExportableEyesAreCopiedNotLent)
{
    const std::string tmp = temp_dir_make("imm-publish-export");
    ASSERT_FALSE(tmp.empty());
    const every_frame_captured captures(tmp);
    {
        ExternalDevice a;
        ASSERT_TRUE(a.make(dev)) << "lavapipe offers external memory through descriptors";
        ASSERT_EQ(ml_vk_fn_register(a.d.device), 0);
        ml_vk_target *eyes = make(a.d, 2 * EYE_W, EYE_H, 1);
        ASSERT_NE(eyes, nullptr);
        ASSERT_EQ(ml_vk_target_exportable(eyes), 1);
        ASSERT_EQ(ml_vk_immersive_test_start(a.d.physical_device, a.d.device), 0);
        ml_vk_immersive_frame info;
        memset(&info, 0, sizeof info);
        info.eye_width = EYE_W;
        info.eye_height = EYE_H;
        std::vector<std::string> paths;
        std::string want;
        for (int k = 0; k < 2; ++k) {
            const uint64_t n = ml_vk_runtime()->frame;
            const std::vector<uint8_t> own = paint(eyes, 0.25f * k, 0.5f, 1.0f - 0.25f * k);
            testing::internal::CaptureStderr();
            const int r = ml_vk_immersive_test_present(0, &SURFACE, eyes, nullptr, nullptr, &info);
            const std::string said = testing::internal::GetCapturedStderr();
            ASSERT_EQ(r, 0) << said;
            EXPECT_EQ(said.find("zero copy"), std::string::npos) << said;
            EXPECT_EQ(ml_vk_target_is_released(eyes), 0);
            char name[32];
            snprintf(name, sizeof name, "/eyes-%06llu.ppm", (unsigned long long)n);
            paths.push_back(tmp + name);
            want += expected_rgb(own, 2 * EYE_W, EYE_H);
        }
        std::string why;
        EXPECT_EQ(pillow_rgb(paths, &why), want) << why;
        ml_vk_immersive_test_stop();
        for (ml_vk_target *t : targets)
            ml_vk_target_destroy(t);
        targets.clear();
        ml_vk_fn_forget(a.d.device);
    }
    temp_dir_remove(tmp);
}

// A frame still out with a consumer at the stop: the mailbox and its buffers
// are kept (said in one line) rather than freed under it; once the frame is
// released the next stop frees them.
TEST_F(VrImmPublish, StopKeepsTheMailboxWhileAFrameIsOut)
{
    ml_vk_target *eyes = make(2 * EYE_W, EYE_H);
    ASSERT_NE(eyes, nullptr);
    paint(eyes, 0.0f, 1.0f, 0.0f);
    ml_vk_immersive_frame info;
    memset(&info, 0, sizeof info);
    info.eye_width = EYE_W;
    info.eye_height = EYE_H;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_immersive_test_present(0, &SURFACE, eyes, nullptr, nullptr, &info), 0);
    testing::internal::GetCapturedStderr();
    ml_vk_gpu_mailbox *box = ml_vk_immersive_test_mailbox();
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(ml_vk_gpu_mailbox_publish_immersive(box, &SURFACE, eyes, nullptr, nullptr, &info), 0);
    ml_vk_gpu_frame f;
    memset(&f, 0, sizeof f);
    ASSERT_EQ(ml_vk_gpu_mailbox_take(box, &f), 0);
    testing::internal::CaptureStderr();
    ml_vk_immersive_test_stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Vulkan] immersive test mailbox: a frame is still out at shut-down; kept\n");
    EXPECT_EQ(ml_vk_immersive_test_mailbox(), box);
    EXPECT_EQ(ml_vk_gpu_frame_wait(&f), VK_SUCCESS);
    ml_vk_gpu_frame_release(&f);
    ml_vk_immersive_test_stop();
    EXPECT_EQ(ml_vk_immersive_test_mailbox(), nullptr);
}

// Bad arguments are refused before the mailbox is touched; a mailbox made for
// one device refuses another.
TEST_F(VrImmPublish, RefusesBadArgumentsAndAnotherDevice)
{
    ml_vk_target *eyes = make(2 * EYE_W, EYE_H);
    ASSERT_NE(eyes, nullptr);
    ml_vk_immersive_frame info;
    memset(&info, 0, sizeof info);
    info.eye_width = EYE_W;
    info.eye_height = EYE_H;
    EXPECT_EQ(ml_vk_immersive_test_present(0, nullptr, eyes, nullptr, nullptr, &info), -3);
    EXPECT_EQ(ml_vk_immersive_test_present(0, &SURFACE, nullptr, nullptr, nullptr, &info), -3);
    EXPECT_EQ(ml_vk_immersive_test_present(0, &SURFACE, eyes, nullptr, nullptr, nullptr), -3);
    EXPECT_EQ(ml_vk_immersive_test_start(VK_NULL_HANDLE, dev.device), -3);
    ASSERT_EQ(ml_vk_immersive_test_start(dev.physical_device, dev.device), 0);
    EXPECT_EQ(ml_vk_immersive_test_start(dev.physical_device, (VkDevice)(uintptr_t)0x1234), -3);
    info.eye_width = EYE_W + 1;  // the eyes target no longer holds two eyes
    EXPECT_EQ(ml_vk_immersive_test_present(0, &SURFACE, eyes, nullptr, nullptr, &info), -3);
    EXPECT_EQ(ml_vk_gpu_mailbox_pending(ml_vk_immersive_test_mailbox()), 0u);
}

} // namespace
