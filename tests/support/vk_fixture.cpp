/*
 * Sets up the Vulkan device and validation that tests derived from VkTest run on, with helpers for
 * configurations, targets, back ends and program logs. SetUp selects the driver, connects the
 * message hook and then opens the device. Validation messages collect under a lock for the whole
 * test, and TearDown turns those still held into failures after closing the device.
 */
#include "support/vk_fixture.h"

#include "nv2a/nv2a_backend.h"
#include "support/guest_window.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const vk_default_switch_lines[12] = {
    "[Vulkan] guest completions keep resident depth on the GPU\n",
    "[Vulkan] lazy guest completion: enabled\n",
    "[Vulkan] texture cache budget: 256MiB\n",
    "[Vulkan] D24/D32 guest depth GPU conversion: enabled\n",
    "[Vulkan] raw fixed/program GPU transforms: enabled\n",
    "[Vulkan] resident command batches: enabled\n",
    "[Vulkan] command batch draw limit: 64\n",
    "[Vulkan] resident color targets: enabled\n",
    "[Vulkan] immutable GPU render-target sampling: enabled\n",
    "[Vulkan] exact quantized D32 depth residency: native-style fragment rounding\n",
    "[Vulkan] resident D24 depth targets: enabled\n",
    "[Vulkan] retained dirty depth owners: enabled\n",
};

// The loader reads these when an instance is created, so this has to run earlier. The last
// argument of 1 replaces values already in the environment.
void vk_force_lavapipe(void)
{
    setenv("VK_DRIVER_FILES", VK_FIXTURE_LAVAPIPE, 1);
    setenv("VK_ICD_FILENAMES", VK_FIXTURE_LAVAPIPE, 1);
}

static int decode_nothing(const nv2a_texture_desc *, uint32_t *) { return 0; }

ml_vk_texture_cache_config vk_test_cache_config(const ml_vk_device &dev, uint8_t *guest_base, uint64_t guest_span,
                                                ml_vk_decode_texture_fn decode)
{
    ml_vk_texture_cache_config c = {};
    c.physical_device = dev.physical_device;
    c.device = dev.device;
    c.queue = dev.queue;
    c.queue_family = dev.queue_family;
    c.guest_base = guest_base;
    c.guest_span = guest_span;
    c.decode = decode;
    return c;
}

ml_vk_target *vk_test_target_create(const ml_vk_device &dev, uint32_t width, uint32_t height, int exportable)
{
    ml_vk_target *t = nullptr;
    const int r = exportable ? ml_vk_target_create_exportable(dev.physical_device, dev.device, dev.queue,
                                                              dev.queue_family, width, height, 130, &t)
                             : ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family,
                                                   width, height, &t);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a pointer.
    EXPECT_EQ(r, 0) << width << "x" << height << (exportable ? " exportable" : "");
    return r == 0 ? t : nullptr;
}

ml_vk_attach_config vk_test_config(const ml_vk_device &dev, uint8_t *guest_base, uint64_t guest_span)
{
    ml_vk_attach_config c;
    // Fields not set below stay zero or null, so a new field of the configuration reaches the back
    // end as 0 until it is set here.
    memset(&c, 0, sizeof c);
    c.physical_device = dev.physical_device;
    c.device = dev.device;
    c.queue = dev.queue;
    c.queue_family = dev.queue_family;
    c.guest_base = guest_base;
    c.guest_span = guest_span;
    c.decode_texture = decode_nothing;
    c.batch_limit = 64;
    return c;
}

void vk_test_fatal(int32_t result, const char *what)
{
    fprintf(stderr, "fatal %s %d\n", what ? what : "(unnamed)", (int)result);
    abort();
}

// When the attach is refused, *backend still holds the created back end while *table stays null,
// so the caller still has it to destroy.
bool vk_test_backend_open(const ml_vk_attach_config &config, ml_vk_backend **backend, nv2a_backend **table)
{
    *backend = nullptr;
    *table = nullptr;
    if (ml_vk_backend_create(&config, backend) != 0)
        return false;
    if (ml_vk_backend_attach(*backend) != 0)
        return false;
    *table = ml_vk_backend_callbacks();
    return true;
}

void vk_test_backend_close(ml_vk_backend *backend)
{
    nv2a_backend_presented_override(0, 0);
    // The guest window is closed last, so the memory a configuration may point to outlives the
    // back end.
    ml_vk_backend_destroy(backend);
    guest_window_close();
}

bool vk_raw_line_read(const std::string &log, vk_raw_line *out, std::string *why)
{
    const size_t at = log.find("[Vulkan raw vertices] GPU fixed batches=");
    if (at == std::string::npos) {
        *why = "no raw-vertex line in the log";
        return false;
    }
    *why = log.substr(at, log.find('\n', at) - at);
    // All four numbers must convert. A line ending in "fixed batches=3 program batches=2 program
    // vertices=96 CPU declined batches=0" reads as 3, 2, 96 and 0. *why holds the line found in
    // either case, and a partial match may leave some fields of out written.
    return sscanf(log.c_str() + at,
                  "[Vulkan raw vertices] GPU fixed batches=%llu program batches=%llu program vertices=%llu CPU "
                  "declined batches=%llu",
                  &out->fixed, &out->program, &out->vertices, &out->declined) == 4;
}

// The settings are joined as adjacent string literals, so the VK_FIXTURE macros must stay
// literals.
std::vector<std::string> vk_program_env(void)
{
    // The guest's fence waits, and the renderer's own, get room for lavapipe
    // building pipelines and running batches with validation on a loaded
    // machine (seconds each in the first frames).
    return {"VK_DRIVER_FILES=" VK_FIXTURE_LAVAPIPE, "VK_ICD_FILENAMES=" VK_FIXTURE_LAVAPIPE, "MARLUNE_VULKAN_VALIDATION=1",
            "MARLUNE_GPU_FENCE_TIMEOUT_MS=120000", "MARLUNE_VULKAN_FENCE_TIMEOUT_MS=" VK_FIXTURE_FENCE_ROOM_MS};
}

void VkTest::on_message(void *user, VkDebugUtilsMessageSeverityFlagBitsEXT, const char *text)
{
    VkTest *t = (VkTest *)user;
    // The layer calls back on whichever thread made the Vulkan call, so the list is guarded.
    std::lock_guard<std::mutex> hold(t->lock_);
    t->messages_.push_back(text);
}

void VkTest::SetUp()
{
    vk_force_lavapipe();
    // The renderer's fence waits get the same room in the test's own process
    // (read when the device is registered); a value the run set is kept.
    setenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS", VK_FIXTURE_FENCE_ROOM_MS, 0);
    ASSERT_TRUE(ml_vk_validation_layer_present()) << "the Khronos validation layer is not installed";
    validation.messages.store(0);
    // The hook is set before the instance is made so that messages from the creation itself are
    // caught.
    validation.hook = on_message;
    validation.hook_user = this;
    validation.messenger = VK_NULL_HANDLE;
    ASSERT_EQ(ml_vk_instance_create(&dev, &validation), VK_SUCCESS);
    ASSERT_EQ(ml_vk_device_open(&dev), VK_SUCCESS);
    // Lavapipe reports its device under the name llvmpipe; another driver picked up by the loader
    // stops the test here.
    ASSERT_NE(strstr(dev.properties.deviceName, "llvmpipe"), nullptr) << dev.properties.deviceName;
}

void VkTest::TearDown()
{
    // Closing comes first because objects left behind are reported while the device and instance
    // are destroyed. GoogleTest calls TearDown even after a fatal failure in SetUp, so dev may
    // never have been opened.
    ml_vk_device_close(&dev);
    for (const std::string &m : messages())
        ADD_FAILURE() << "validation: " << m;
}

std::vector<std::string> VkTest::messages()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy, so the caller can walk it without holding the lock.
    return messages_;
}

void VkTest::forget_messages()
{
    std::lock_guard<std::mutex> hold(lock_);
    messages_.clear();
}
