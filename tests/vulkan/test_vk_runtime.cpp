// The attach switches read from the environment: the table of values they
// accept and refuse, the texture cache's size, the lines in their order, the
// write watch's settings and the stereo test's eye size; the instance and
// device made early on a thread of their own: once, and closed by the stop
// when no start took them (the validation layer counts an object left alive).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/vk_fixture.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_runtime.h"

namespace {

// Switch names without the MARLUNE_ prefix that set() and clear() put in front. clear() unsets
// just what is listed here, so a switch a test sets must have its name in this table, or its value
// stays in the process for the tests that run after it.
const char *const k_names[] = {
    "VULKAN_RESIDENT_COLOR",   "VULKAN_TEXTURE_CACHE",     "VULKAN_GPU_RENDER_TEXTURES", "VULKAN_COMPLETION_DEPTH",
    "VULKAN_LAZY_COMPLETION",  "VULKAN_LAZY_FLIP",         "VULKAN_TEXTURE_CACHE_ENTRIES", "VULKAN_TEXTURE_CACHE_MIB",
    "VULKAN_GPU_DEPTH_PACK",   "VULKAN_GPU_TEXTURE_DECODE", "VULKAN_GPU_COLOR_PACK",     "VULKAN_SIZE_AWARE_EVICTION",
    "VULKAN_GPU_MORTON_DEPTH", "VULKAN_GPU_MORTON_COLOR",  "VULKAN_GPU_FIXED",           "VULKAN_BATCH_DRAWS",
    "VULKAN_BATCH_LIMIT",      "VULKAN_RESIDENT_DEPTH",    "VULKAN_DEPTH_GPU_COPY",      "VULKAN_REUSE_CLEAN_DEPTH",
    "VULKAN_MULTIPLE_DEPTH",   "VULKAN_DEPTH_CLEAR_SKIP",  "VULKAN_QUANTIZED_DEPTH",     "VULKAN_DEPTH_QUANT_DRAW",
    "VULKAN_DEPTH_QUANT_FRAGMENT", "VULKAN_DEPTH_QUANT_INLINE", "VULKAN_DEPTH_PACKED",   "VULKAN_TEXTURE_WRITE_WATCH",
};

class VkSwitches : public ::testing::Test {
protected:
    // Clearing here as well as in TearDown keeps values exported by the calling shell out of the
    // first test, which would otherwise not see the defaults.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *n : k_names)
            unsetenv((std::string("MARLUNE_") + n).c_str());
    }
    // The last argument makes setenv replace an existing value. Setting "" is not the same as
    // leaving the variable unset: Table expects an empty batch limit to be refused, while an unset
    // one gives 64.
    static void set(const char *name, const char *value) { setenv((std::string("MARLUNE_") + name).c_str(), value, 1); }
    // The switches on a fresh record of a device with transforms and compute.
    int read(ml_vk_attach_config *c, std::string *log = nullptr, int compute = 1)
    {
        // Zeroing means a field the call does not write reads as 0, and leaves immersive_view
        // null, so the budget does not follow an eye size. gpu_transforms goes in as 1 because
        // VULKAN_GPU_FIXED can only be seen to turn it off from there.
        memset(c, 0, sizeof *c);
        c->gpu_transforms = 1;
        // gtest allows one stderr capture at a time, so nothing between this line and
        // GetCapturedStderr may return early; the next capture would abort the test program.
        testing::internal::CaptureStderr();
        const int r = ml_vk_attach_switches(c, compute);
        const std::string err = testing::internal::GetCapturedStderr();
        if (log)
            *log = err;
        return r;
    }
};

// The switch cases: the batch limit's refusals, the cache's sizes.
TEST_F(VkSwitches, Table)
{
    // The rows sit on both sides of each bound: 1 and 512 pass for the batch limit, 0 and 513 do
    // not. "0064" must read as decimal 64, not as octal 52, and " 12" and "-1" are refused
    // although strtoul would take both. limit is compared only when result is 0; in the accepted
    // cache row it is the default batch limit, 64.
    struct Case {
        const char *name, *value;
        int result;
        uint32_t limit;
    } cases[] = {
        {"VULKAN_BATCH_LIMIT", "0", -3, 0},   {"VULKAN_BATCH_LIMIT", "513", -3, 0}, {"VULKAN_BATCH_LIMIT", "12x", -3, 0},
        {"VULKAN_BATCH_LIMIT", "", -3, 0},    {"VULKAN_BATCH_LIMIT", "-1", -3, 0},  {"VULKAN_BATCH_LIMIT", " 12", -3, 0},
        {"VULKAN_BATCH_LIMIT", "512", 0, 512}, {"VULKAN_BATCH_LIMIT", "1", 0, 1},   {"VULKAN_BATCH_LIMIT", "0064", 0, 64},
        {"VULKAN_TEXTURE_CACHE_MIB", "0", -3, 64}, {"VULKAN_TEXTURE_CACHE_MIB", "1025", -3, 64},
        {"VULKAN_TEXTURE_CACHE_ENTRIES", "4097", -3, 64}, {"VULKAN_TEXTURE_CACHE_ENTRIES", "4096", 0, 64},
    };
    for (const Case &c : cases) {
        set(c.name, c.value);
        ml_vk_attach_config cfg;
        std::string log;
        EXPECT_EQ(read(&cfg, &log), c.result) << c.name << "=\"" << c.value << "\"";
        if (c.result == 0)
            EXPECT_EQ(cfg.batch_limit, c.limit) << c.name << "=" << c.value;
        else
            EXPECT_TRUE(log.empty()) << "a refused value prints no switch lines: " << log;
        // Without this a refused value would spoil later rows: a cache size of "1025" left in
        // place would make the accepted "4096" entries row fail too.
        clear();
    }
    // The loop ended with clear(), so this read sees no switches at all and checks the defaults.
    ml_vk_attach_config cfg;
    ASSERT_EQ(read(&cfg), 0);
    EXPECT_EQ(cfg.batch_limit, 64u);
    EXPECT_EQ(cfg.texture_cache_budget, 256ull << 20);
    EXPECT_EQ(cfg.texture_cache_entries, 4096u);

    set("VULKAN_TEXTURE_CACHE_MIB", "64");
    std::string log;
    ASSERT_EQ(read(&cfg, &log), 0);
    EXPECT_EQ(cfg.texture_cache_budget, 64ull << 20);
    // Setting the size alone leaves the entry limit at its default; the two are separate settings.
    EXPECT_EQ(cfg.texture_cache_entries, 4096u);
    EXPECT_NE(log.find("[Vulkan] texture cache budget: 64MiB\n"), std::string::npos) << log;
}

// With a stereo view source the budget follows the eye size, in 64 bits.
TEST_F(VkSwitches, StereoTextureBudget)
{
    // This test calls ml_vk_attach_switches itself because read() zeroes the record and would wipe
    // the view source and eye size set below.
    ml_vk_attach_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.immersive_view = [](uint64_t, zel_vr_view *) { return 0; };
    cfg.eye_width = cfg.eye_height = 4096;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_attach_switches(&cfg, 1), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // 4096 * 4096 * 192 is 3221225472 bytes, or 3072 MiB, already past a signed 32-bit integer;
    // the added 128 MiB gives the 3200MiB in the log line. The ull suffix keeps the expected value
    // in 64 bits too.
    EXPECT_EQ(cfg.texture_cache_budget, 4096ull * 4096 * 192 + (128ull << 20));
    EXPECT_EQ(cfg.texture_cache_entries, 0u) << "the cache's own default";
    EXPECT_NE(log.find("texture cache budget: 3200MiB"), std::string::npos) << log;
    set("VULKAN_TEXTURE_CACHE_ENTRIES", "7");
    set("VULKAN_TEXTURE_CACHE_MIB", "9");
    // The same record goes in again with the eye size still set and the earlier results still in
    // it, so the 9 MiB and 7 entries show that explicit switches win over both.
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_attach_switches(&cfg, 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg.texture_cache_budget, 9ull << 20);
    EXPECT_EQ(cfg.texture_cache_entries, 7u);
}

TEST_F(VkSwitches, DefaultsAndLinesInOrder)
{
    ml_vk_attach_config cfg;
    std::string log;
    ASSERT_EQ(read(&cfg, &log), 0);
    size_t at = 0;
    for (const char *l : vk_default_switch_lines) {
        // Each search starts where the previous match ended, so a line that is printed too early
        // counts as missing. The ASSERT below has to stop the loop, because a npos result would
        // make the next offset meaningless.
        const size_t found = log.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << " after offset " << at << " in\n" << log;
        at = found + strlen(l);
    }
    EXPECT_EQ(log.find("lazy flips"), std::string::npos);
    EXPECT_EQ(cfg.resident_color, 1u);
    EXPECT_EQ(cfg.gpu_depth_pack, 1u);
    EXPECT_EQ(cfg.gpu_morton_depth, 1u);
    EXPECT_EQ(cfg.resident_depth, 1u);
    EXPECT_EQ(cfg.quantized_depth, 1u);
    EXPECT_EQ(cfg.depth_quant_fragment, 1u);
    EXPECT_EQ(cfg.multiple_depth, 1u);

    // Without compute on the queue family the GPU conversions are off.
    ASSERT_EQ(read(&cfg, &log, 0), 0);
    EXPECT_EQ(cfg.gpu_depth_pack, 0u);
    EXPECT_EQ(cfg.gpu_texture_decode, 0u);
    EXPECT_EQ(cfg.resident_depth, 0u);
    EXPECT_EQ(cfg.quantized_depth, 0u);
    // read() replaces the log text, so this searches only the lines of the call without compute.
    EXPECT_NE(log.find("exact quantized D32 depth residency: disabled\n"), std::string::npos);
}

TEST_F(VkSwitches, EachSwitchReadsItsWay)
{
    // The pointer to member lets one loop check a different field for each row. Fields ending in
    // _off are inverted, so "0" for VULKAN_DEPTH_GPU_COPY gives 1. Some rows check a field that
    // another switch also governs: VULKAN_REUSE_CLEAN_DEPTH at "1" turns multiple_depth off, and
    // VULKAN_DEPTH_QUANT_DRAW at "1" turns depth_quant_fragment off. "00" is not "0": it leaves
    // resident_color and gpu_transforms on.
    struct Case {
        const char *name, *value;
        uint32_t ml_vk_attach_config::*field;
        uint32_t want;
    } cases[] = {
        {"VULKAN_RESIDENT_COLOR", "00", &ml_vk_attach_config::resident_color, 1},
        {"VULKAN_RESIDENT_COLOR", "0", &ml_vk_attach_config::resident_color, 0},
        {"VULKAN_GPU_RENDER_TEXTURES", "0", &ml_vk_attach_config::gpu_render_textures, 0},
        {"VULKAN_COMPLETION_DEPTH", "1", &ml_vk_attach_config::completion_keeps_depth, 0},
        {"VULKAN_COMPLETION_DEPTH", "0", &ml_vk_attach_config::completion_keeps_depth, 1},
        {"VULKAN_LAZY_FLIP", "1", &ml_vk_attach_config::lazy_flip, 1},
        {"VULKAN_GPU_DEPTH_PACK", "0", &ml_vk_attach_config::gpu_depth_pack, 0},
        {"VULKAN_GPU_DEPTH_PACK", "5", &ml_vk_attach_config::gpu_depth_pack, 1},
        {"VULKAN_GPU_MORTON_COLOR", "0", &ml_vk_attach_config::gpu_morton_color, 0},
        {"VULKAN_GPU_FIXED", "0", &ml_vk_attach_config::gpu_transforms, 0},
        {"VULKAN_GPU_FIXED", "00", &ml_vk_attach_config::gpu_transforms, 1},
        {"VULKAN_BATCH_DRAWS", "0", &ml_vk_attach_config::batch_draws, 0},
        {"VULKAN_RESIDENT_DEPTH", "2", &ml_vk_attach_config::resident_depth, 0},
        {"VULKAN_DEPTH_GPU_COPY", "0", &ml_vk_attach_config::depth_gpu_copy_off, 1},
        {"VULKAN_DEPTH_GPU_COPY", "1", &ml_vk_attach_config::depth_gpu_copy_off, 0},
        {"VULKAN_REUSE_CLEAN_DEPTH", "1", &ml_vk_attach_config::multiple_depth, 0},
        {"VULKAN_QUANTIZED_DEPTH", "yes", &ml_vk_attach_config::quantized_depth, 0},
        {"VULKAN_DEPTH_QUANT_DRAW", "1", &ml_vk_attach_config::depth_quant_fragment, 0},
        {"VULKAN_DEPTH_QUANT_INLINE", "0", &ml_vk_attach_config::depth_quant_fragment, 0},
        {"VULKAN_DEPTH_PACKED", "0", &ml_vk_attach_config::depth_packed_off, 1},
        {"VULKAN_TEXTURE_WRITE_WATCH", "0", &ml_vk_attach_config::texture_write_watch_off, 1},
        {"VULKAN_DEPTH_CLEAR_SKIP", "0", &ml_vk_attach_config::depth_clear_skip_off, 1},
    };
    for (const Case &c : cases) {
        set(c.name, c.value);
        ml_vk_attach_config cfg;
        // A failure here leaves the test before the clear() below; TearDown still unsets the
        // value.
        ASSERT_EQ(read(&cfg), 0) << c.name;
        EXPECT_EQ(cfg.*c.field, c.want) << c.name << "=" << c.value;
        clear();
    }
}

// Two quantisation modes pass the switches and are refused by the back end.
TEST_F(VkSwitches, TwoQuantisationModesAreRefused)
{
    set("VULKAN_DEPTH_QUANT_DRAW", "1");
    set("VULKAN_DEPTH_QUANT_FRAGMENT", "1");
    ml_vk_attach_config cfg;
    std::string log;
    ASSERT_EQ(read(&cfg, &log), 0);
    EXPECT_NE(log.find("residency: native-style fragment rounding"), std::string::npos);
    static uint8_t guest[16];
    // These handles are made-up numbers, so the refusal has to come before anything is asked of
    // Vulkan through them.
    cfg.physical_device = (VkPhysicalDevice)1;
    cfg.device = (VkDevice)2;
    cfg.queue = (VkQueue)3;
    cfg.guest_base = guest;
    cfg.guest_span = 1;
    cfg.decode_texture = [](const nv2a_texture_desc *, uint32_t *) { return 0; };
    // Starting from a non-null value proves that a refused create writes nullptr to its output
    // rather than leaving it alone.
    ml_vk_backend *b = (ml_vk_backend *)1;
    EXPECT_EQ(ml_vk_backend_create(&cfg, &b), -3);
    EXPECT_EQ(b, nullptr);
}

TEST(VkImmersiveTest, EyeSize)
{
    // A null text stands for an unset variable and gives 1024x1024, while an empty one is refused.
    // Each side runs from 256 to 4096, so 200 and 4097 fail, and the whole text must match, which
    // a trailing "x" breaks. The sizes in refused rows are not compared.
    struct Case {
        const char *text;
        int result;
        uint32_t w, h;
    } cases[] = {
        {nullptr, 0, 1024, 1024}, {"4096x4096", 0, 4096, 4096}, {"256x256", 0, 256, 256}, {"200x1024", -3, 0, 0},
        {"1024x4097", -3, 0, 0},  {"1024", -3, 0, 0},           {"1024x1024x", -3, 0, 0}, {"", -3, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t w = 0, h = 0;
        EXPECT_EQ(ml_vk_immersive_test_size(c.text, &w, &h), c.result) << (c.text ? c.text : "(unset)");
        if (c.result == 0) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
    }
}

TEST(VkRuntime, ConfigureRules)
{
    // Holds only while no earlier test in this process has left a runtime behind.
    EXPECT_EQ(ml_vk_runtime()->instance, VK_NULL_HANDLE);
    ml_vk_attach_config c;
    memset(&c, 0, sizeof c);
    EXPECT_EQ(ml_vk_runtime_configure(&c), 0) << "no handles";
    c.physical_device = (VkPhysicalDevice)1;
    c.device = (VkDevice)2;
    c.queue = (VkQueue)3;
    c.host_lock = [](uint64_t) {};
    EXPECT_EQ(ml_vk_runtime_configure(&c), 0) << "one lock hook";
    c.host_lock = nullptr;
    EXPECT_EQ(ml_vk_runtime_configure(&c), 1);
    // Passing null takes back the configuration accepted just above. If it stayed installed, the
    // next test's prepare calls would start nothing.
    EXPECT_EQ(ml_vk_runtime_configure(nullptr), 1);
    ml_vk_runtime_stop(); // safe with nothing started
    EXPECT_EQ(ml_vk_runtime_write_fault(nullptr, nullptr), 0);
}

// The early device: one thread, one device, whatever the number of asks; a
// host configuration or a runtime already there makes none; the stop joins
// the thread and closes what it made, with nothing left for the validation
// layer to report.
TEST(VkRuntime, EarlyDeviceIsMadeOnceAndClosedByTheStop)
{
    vk_force_lavapipe();
    // Set once for all cases, before the first prepare. The name is not in k_names, so clear()
    // would not remove it; the unsetenv at the end does.
    setenv("MARLUNE_VULKAN_VALIDATION", "1", 1);
    struct Case {
        const char *name;
        int asks;           // prepare calls
        int host_config;    // a host configuration installed first
    };
    const Case cases[] = {{"one ask", 1, 0}, {"three asks", 3, 0}, {"host configuration", 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.host_config) {
            ml_vk_attach_config host;
            memset(&host, 0, sizeof host);
            host.physical_device = (VkPhysicalDevice)1;
            host.device = (VkDevice)2;
            host.queue = (VkQueue)3;
            ASSERT_EQ(ml_vk_runtime_configure(&host), 1);
        }
        // The count runs on for the whole process, so the checks use the difference from this
        // value.
        const uint32_t before = ml_vk_runtime_devices_made();
        int started = 0;
        for (int i = 0; i < c.asks; ++i)
            started += ml_vk_runtime_prepare();
        // prepare returns 1 only for the ask that starts the thread, so three asks add up to 1 + 0
        // + 0.
        EXPECT_EQ(started, c.host_config ? 0 : 1);
        testing::internal::CaptureStderr();
        ml_vk_runtime_stop();
        const std::string log = testing::internal::GetCapturedStderr();
        // Read after the stop because the stop joins the thread; before that the device might not
        // have been made yet.
        EXPECT_EQ(ml_vk_runtime_devices_made() - before, c.host_config ? 0u : 1u);
        EXPECT_EQ(ml_vk_runtime()->instance, VK_NULL_HANDLE);
        EXPECT_EQ(ml_vk_runtime()->device, VK_NULL_HANDLE);
        // With a host configuration no instance was made here, so no validation summary is
        // expected.
        if (!c.host_config)
            EXPECT_NE(log.find("[Vulkan] validation messages: 0\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("[Vulkan validation]"), std::string::npos) << log;
        // Drops the host configuration of the last case, which would make the next ask return 0.
        ml_vk_runtime_configure(nullptr);
        // A new ask after the stop makes a new device.
        EXPECT_EQ(ml_vk_runtime_prepare(), 1);
        ml_vk_runtime_stop();
        // The host case made none before and one now, so 1; the others made one each time, so 2.
        EXPECT_EQ(ml_vk_runtime_devices_made() - before, c.host_config ? 1u : 2u);
    }
    unsetenv("MARLUNE_VULKAN_VALIDATION");
}

} // namespace
