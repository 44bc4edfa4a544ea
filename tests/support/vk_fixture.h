// The one fixture of every Vulkan test: Mesa's lavapipe forced through the
// loader's driver setting, the Khronos validation layer with synchronization
// validation, and a messenger that fails the test on any warning or error,
// including the objects the layer reports undestroyed when the device and the
// instance go away. The device is the renderer's own (ml_vk_device_open).
#pragma once
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "vulkan/vk_device.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_texture_cache.h"

struct ml_vk_backend;
struct nv2a_backend;

// The lavapipe driver description the loader is pointed at.
#define VK_FIXTURE_LAVAPIPE "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
// The room the renderer's fence waits get in tests (MARLUNE_VULKAN_FENCE_TIMEOUT_MS):
// lavapipe with validation on a loaded machine can take longer than 5 s.
#define VK_FIXTURE_FENCE_ROOM_MS "120000"

// Points the loader at lavapipe only (VK_DRIVER_FILES and its older name).
void vk_force_lavapipe(void);
// The environment of a program under test (program_run's "NAME=value" form):
// lavapipe only, the renderer's validation switch on, and the guest's fence
// waits given room for pipeline builds on a loaded machine.
std::vector<std::string> vk_program_env(void);
// The counters of the back end's first "[Vulkan raw vertices]" line in a
// program's log (MARLUNE_VULKAN_PROFILE=1 prints it at flip 1); false, with
// *why saying so, when the log has none or it does not read.
struct vk_raw_line {
    unsigned long long fixed, program, vertices, declined;
};
bool vk_raw_line_read(const std::string &log, vk_raw_line *out, std::string *why);
// An attach configuration the back end accepts for a test device: its
// handles, the guest window [base, base + span), a texture decoder that
// decodes nothing and a batch limit of 64; everything else 0.
ml_vk_attach_config vk_test_config(const ml_vk_device &dev, uint8_t *guest_base, uint64_t guest_span);
// A texture cache configuration for a test device: its handles, the guest
// window [base, base + span) and the decoder; everything else 0.
ml_vk_texture_cache_config vk_test_cache_config(const ml_vk_device &dev, uint8_t *guest_base, uint64_t guest_span,
                                                ml_vk_decode_texture_fn decode);
// A render target on the device (exportable colour memory when asked; D24S8
// depth), or null with the failure added to the test.
ml_vk_target *vk_test_target_create(const ml_vk_device &dev, uint32_t width, uint32_t height, int exportable);
// A back end's fatal callback for tests: prints the step and the code, then aborts.
void vk_test_fatal(int32_t result, const char *what);
// A back end made from the configuration and attached, with the front end's
// table it registered in *table: true, or false when either step refused.
bool vk_test_backend_open(const ml_vk_attach_config &config, ml_vk_backend **backend, nv2a_backend **table);
// The other end: the presented-surface override dropped, the back end
// destroyed and the guest window closed.
void vk_test_backend_close(ml_vk_backend *backend);

// The renderer's switch lines at a start with every setting unset, in order.
extern const char *const vk_default_switch_lines[12];

class VkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The messages so far, and forgetting them (for a test that provokes one on purpose).
    std::vector<std::string> messages();
    void forget_messages();

    ml_vk_device dev = {};
    ml_vk_validation validation;

private:
    static void on_message(void *user, VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char *text);
    std::mutex lock_;
    std::vector<std::string> messages_;
};
