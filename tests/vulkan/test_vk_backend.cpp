// The back end's refusal rules, attach (the table's slots and their
// publication to the front end), destroy, the target lookup and the
// diagnostic helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_backend.h"

namespace {

// The stubs here only supply non-null function pointers. The tests check whether a hook is present
// and which combinations are refused, so the bodies return success and do nothing.
int decode(const nv2a_texture_desc *, uint32_t *) { return 0; }
int present(uint64_t, const ml_vk_frame_info *, const void *, uint64_t) { return 0; }
void lock_hook(uint64_t) {}
void hook(void) {}
int view(uint64_t, zel_vr_view *) { return 0; }
int imm_present(uint64_t, const nv2a_surface_desc *, ml_vk_target *, ml_vk_target *, ml_vk_target *,
                const ml_vk_immersive_frame *)
{
    return 0;
}
int wide(uint64_t) { return 0; }

// Only 64 bytes lie behind guest_base, while good() declares a span of 0x88000000, so a test built
// on it must not make the back end read or write guest memory.
uint8_t s_guest[64];

// A configuration the back end accepts (the handles are never used here).
ml_vk_attach_config good(void)
{
    ml_vk_attach_config c;
    // Zeroing first leaves each optional feature and hook off, so a case below has to set just the
    // fields its rule is about.
    memset(&c, 0, sizeof c);
    c.physical_device = (VkPhysicalDevice)0x10;
    c.device = (VkDevice)0x20;
    c.queue = (VkQueue)0x30;
    c.guest_base = s_guest;
    c.guest_span = 0x88000000ull;
    c.decode_texture = decode;
    c.batch_limit = 64;
    c.present = present;
    // Both present hooks are set because the BGRA one is refused without the plain one. The "BGRA
    // without pixels" case clears only present and relies on this line.
    c.present_bgra = present;
    return c;
}

// Each case starts from a fresh good() and breaks one rule, with the other prerequisites filled in
// so that the refusal can be pinned on that rule. A refusal means a result of -3 and an output
// pointer set to null.
TEST(VkBackend, RefusedConfigurations)
{
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to this plain function pointer. A capturing
        // lambda would not compile here.
        void (*spoil)(ml_vk_attach_config *);
    } cases[] = {
        {"no physical device", [](ml_vk_attach_config *c) { c->physical_device = VK_NULL_HANDLE; }},
        {"no device", [](ml_vk_attach_config *c) { c->device = VK_NULL_HANDLE; }},
        {"no queue", [](ml_vk_attach_config *c) { c->queue = VK_NULL_HANDLE; }},
        {"no guest base", [](ml_vk_attach_config *c) { c->guest_base = nullptr; }},
        {"no guest span", [](ml_vk_attach_config *c) { c->guest_span = 0; }},
        {"no texture decode", [](ml_vk_attach_config *c) { c->decode_texture = nullptr; }},
        {"batch limit 513", [](ml_vk_attach_config *c) { c->batch_limit = 513; }},
        {"BGRA without pixels", [](ml_vk_attach_config *c) { c->present = nullptr; }},
        {"lock without unlock", [](ml_vk_attach_config *c) { c->host_lock = lock_hook; }},
        {"unlock without lock", [](ml_vk_attach_config *c) { c->host_unlock = lock_hook; }},
        {"quantisation mode without quantised depth", [](ml_vk_attach_config *c) { c->depth_quant_inline = 1; }},
        {"quantised depth without resident depth", [](ml_vk_attach_config *c) { c->quantized_depth = 1; }},
        {"two quantisation modes",
         [](ml_vk_attach_config *c) {
             // Resident and quantised depth are both on, which satisfies the two dependency rules
             // above and leaves the pair of modes as the only conflict.
             c->resident_depth = c->quantized_depth = 1;
             c->depth_quant_draw = c->depth_quant_fragment = 1;
         }},
        {"render textures without resident colour", [](ml_vk_attach_config *c) { c->gpu_render_textures = c->texture_cache = 1; }},
        {"render textures without the cache", [](ml_vk_attach_config *c) { c->gpu_render_textures = c->resident_color = 1; }},
        {"stereo view without presenter",
         [](ml_vk_attach_config *c) {
             c->immersive_view = view;
             c->gpu_transforms = 1;
             c->eye_width = c->eye_height = 512;
         }},
        {"stereo view without GPU transforms",
         [](ml_vk_attach_config *c) {
             c->immersive_view = view;
             c->immersive_present = imm_present;
             c->eye_width = c->eye_height = 512;
         }},
        {"stereo view without eye size",
         [](ml_vk_attach_config *c) {
             // eye_width stays 0 from good(), so one missing dimension is enough for a refusal
             // even with the height given.
             c->immersive_view = view;
             c->immersive_present = imm_present;
             c->gpu_transforms = 1;
             c->eye_height = 512;
         }},
        {"clear routing with resident colour", [](ml_vk_attach_config *c) { c->host_clear_routing = hook, c->resident_color = 1; }},
        {"colour coherence with resident depth", [](ml_vk_attach_config *c) { c->host_color_coherence = hook, c->resident_depth = 1; }},
        {"draw routing with render textures",
         [](ml_vk_attach_config *c) {
             c->host_draw_routing = hook;
             // These three flags together meet the render texture rules tested above, so the draw
             // routing hook is what gets the configuration refused.
             c->gpu_render_textures = c->resident_color = c->texture_cache = 1;
         }},
        {"frame hook with resident colour", [](ml_vk_attach_config *c) { c->host_frame_presented = hook, c->resident_color = 1; }},
    };
    // A non-null dummy value that is never dereferenced. It lets the later null checks prove that
    // create wrote the output, where a null start would pass anyway.
    ml_vk_backend *b = (ml_vk_backend *)1;
    const ml_vk_attach_config ok = good();
    // The unspoiled configuration must be accepted first, or the refusals in the loop would say
    // nothing about the spoiled field.
    ASSERT_EQ(ml_vk_backend_create(&ok, &b), 0);
    ml_vk_backend_destroy(b);
    for (const Case &c : cases) {
        ml_vk_attach_config cfg = good();
        c.spoil(&cfg);
        // Set again on each pass, because the previous refusal left the pointer null.
        b = (ml_vk_backend *)1;
        EXPECT_EQ(ml_vk_backend_create(&cfg, &b), -3) << c.what;
        EXPECT_EQ(b, nullptr) << c.what;
    }
    EXPECT_EQ(ml_vk_backend_create(&ok, nullptr), -3);
    b = (ml_vk_backend *)1;
    EXPECT_EQ(ml_vk_backend_create(nullptr, &b), -3);
    EXPECT_EQ(b, nullptr);
    // Accepted edge values: the limit itself, a full stereo record, hooks without residency.
    ml_vk_attach_config edge = good();
    // The largest accepted batch limit; 513 is refused in the table above.
    edge.batch_limit = 512;
    edge.immersive_view = view;
    edge.immersive_present = imm_present;
    edge.gpu_transforms = 1;
    edge.eye_width = edge.eye_height = 4096;
    edge.host_clear_routing = hook;
    // A full chain of dependencies: the fragment mode needs quantised depth, which needs resident
    // depth, and only one mode is chosen.
    edge.resident_depth = edge.quantized_depth = edge.depth_quant_fragment = 1;
    edge.host_clear_routing = nullptr;
    ASSERT_EQ(ml_vk_backend_create(&edge, &b), 0);
    ml_vk_backend_destroy(b);
    ml_vk_backend_destroy(nullptr);
}

// The slots the attach fills, registered with the front end, and the front end
// left without a back end after destroy.
TEST(VkBackend, AttachFillsAndPublishesTheTable)
{
    // The last four fields are expected results. Raw drawing follows gpu_transforms, and flush
    // appears with either kind of resident surface. With GPU transforms, no_extent is 1 without a
    // wide view and 0 with one.
    struct Case {
        const char *what;
        uint32_t gpu_transforms, resident_color, resident_depth;
        ml_vk_wide_view_fn wide_view;
        bool draw_raw, flush;
        uint32_t no_extent;
        float bound;
    } cases[] = {
        {"nothing", 0, 0, 0, nullptr, false, false, 0, 0.0f},
        {"GPU transforms", 1, 0, 0, nullptr, true, false, 1, 0.0f},
        {"GPU transforms and the wide view", 1, 0, 0, wide, true, false, 0, 1000.0f},
        {"resident colour", 0, 1, 0, nullptr, false, true, 0, 0.0f},
        {"resident depth", 0, 0, 1, nullptr, false, true, 0, 0.0f},
    };
    for (const Case &c : cases) {
        ml_vk_attach_config cfg = good();
        cfg.gpu_transforms = c.gpu_transforms;
        cfg.resident_color = c.resident_color;
        cfg.resident_depth = c.resident_depth;
        cfg.wide_view = c.wide_view;
        // Set for every row, so the zero bounds in the table show that the limit is published only
        // where a wide view hook accompanies GPU transforms.
        cfg.extent_bound = 1000.0f;
        ml_vk_backend *b = nullptr;
        ASSERT_EQ(ml_vk_backend_create(&cfg, &b), 0) << c.what;
        ASSERT_EQ(ml_vk_backend_attach(b), 0) << c.what;
        EXPECT_EQ(ml_vk_backend_active(), b);
        const nv2a_backend *t = ml_vk_backend_callbacks();
        EXPECT_NE(t->on_clear, nullptr);
        EXPECT_NE(t->on_draw, nullptr);
        EXPECT_NE(t->on_flip, nullptr);
        EXPECT_EQ(t->on_flip_nowait, nullptr);
        EXPECT_EQ(t->on_draw_raw != nullptr, c.draw_raw) << c.what;
        EXPECT_EQ(t->on_flush != nullptr, c.flush) << c.what;
        EXPECT_EQ(t->raw_no_cpu_extent, c.no_extent) << c.what;
        EXPECT_EQ(t->extent_bound_limit, c.bound) << c.what;
        EXPECT_NE(nv2a_backend_current(), nullptr) << "registered with the front end";

        // A second attach changes nothing.
        ml_vk_backend *other = nullptr;
        ASSERT_EQ(ml_vk_backend_create(&cfg, &other), 0);
        // Only one back end can be attached at a time. The refused one must neither replace b as
        // the active one nor detach it when destroyed.
        EXPECT_EQ(ml_vk_backend_attach(other), -3);
        EXPECT_EQ(ml_vk_backend_active(), b);
        ml_vk_backend_destroy(other);
        EXPECT_EQ(ml_vk_backend_active(), b) << "destroying an unattached back end leaves the attached one";

        // Destroy also detaches, which the next pass depends on: its own attach would be refused
        // with -3 if b were still active.
        ml_vk_backend_destroy(b);
        EXPECT_EQ(ml_vk_backend_active(), nullptr);
        EXPECT_EQ(nv2a_backend_current(), nullptr);
    }
    EXPECT_EQ(ml_vk_backend_attach(nullptr), -3);
}

TEST(VkBackend, TargetLookup)
{
    const ml_vk_attach_config cfg = good();
    ml_vk_backend *b = nullptr;
    ASSERT_EQ(ml_vk_backend_create(&cfg, &b), 0);
    // A fresh back end has no surfaces, so the lookup yields null, as it does for a null back end.
    EXPECT_EQ(ml_vk_backend_target(b, 0x1000), nullptr);
    EXPECT_EQ(ml_vk_backend_target(nullptr, 0x1000), nullptr);
    ml_vk_target *fake = (ml_vk_target *)0x4000;
    // The entry is written straight into the table, without a draw or a device. It sits at index 1
    // with a count of 2, so the search has to go past the first entry to find it.
    b->surfaces[1].desc.color_addr = 0x1000;
    b->surfaces[1].target = fake;
    b->surface_count = 2;
    EXPECT_EQ(ml_vk_backend_target(b, 0x1000), fake);
    EXPECT_EQ(ml_vk_backend_target(b, 0x2000), nullptr);
    b->surfaces[1].target = nullptr; // not a real target: not destroyed
    ml_vk_backend_destroy(b);
}

TEST(VkBackend, DescribeRejected)
{
    nv2a_render_state rs = {};
    rs.alpha_test_enable = 1;
    rs.alpha_func = 0x204;
    rs.blend_src = 0x302;
    rs.depth_test_enable = 1;
    rs.depth_write = 1;
    rs.depth_func = 0x203;
    rs.stencil_zpass = 0x1E01;
    nv2a_texture_desc tex0 = {0x00100000, 64, 32, 256, 0x12, 1, 3, 1, 0x01020000, 0, 0};
    nv2a_texture_desc tex2 = tex0;
    tex2.format = 0x0B;
    uint32_t program[136][4] = {};
    // End flags are reported relative to program_start. With a start of 4, slot 10 prints as 6 and
    // slot 135 as 131. The second lies outside the program length of 7, so the scan runs on to the
    // last slot.
    program[10][3] = 1; // an end flag at slot 10
    program[135][3] = 1;
    nv2a_raw_draw raw = {};
    raw.kind = 1;
    raw.topology = 5;
    raw.index_count = 6;
    raw.index_base = 2;
    raw.index_max = 9;
    raw.program = program;
    raw.program_start = 4;
    raw.program_length = 7;
    float data[4] = {};
    // A stream with data is described as an array, and one with a null pointer but a size, like
    // stream 3, as a constant. Streams 1 and 2 stay zeroed and must produce no line.
    raw.streams[0] = {data, 0x1000, 2, 3, 12, 48, {0, 0, 0, 0}};
    raw.streams[3] = {nullptr, 0, 4, 4, 0, 0, {1, 1, 1, 1}};
    nv2a_combiner_regs regs = {};
    // This word is what the first output line prints as stages=00000021.
    regs.w[53] = 0x21;
    nv2a_draw_batch batch = {};
    batch.vertex_count = 3;
    batch.render_state = &rs;
    batch.texture = &tex0;
    // Stage 0 comes from batch.texture and later stages from this array. Stage 1 stays null and
    // must be skipped without ending the listing before stage 2.
    batch.stage_textures[2] = &tex2;
    batch.combiners = &regs;
    batch.raw = &raw;
    testing::internal::CaptureStderr();
    describe_rejected("draw", 0x03C00000, 640, 480, &batch);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Vulkan] rejected draw surface=03C00000 size=640x480 vertices=3 ext=0 rc=1 stages=00000021\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Vulkan] rejected raw kind=1 prim=5 indices=6 range=2..9 ff=0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Vulkan] rejected raw program=4+7 check_out=0 constants=0 ends at 6 131\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[Vulkan] rejected attr 0 type 2 size 3 stride 12 bytes 48 array\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Vulkan] rejected attr 3 type 4 size 4 stride 0 bytes 0 constant\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("attr 1 "), std::string::npos) << err;
    EXPECT_NE(err.find("[Vulkan] rejected state raw=1 alpha=1/0204 blend=0/0302/0000/0000 cull=0/0000/0000 "
                       "depth=1/1/0203 stencil=0/0000/0000/0000/1E01\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Vulkan] texture0 address=00100000 size=64x32 format=12 levels=1 filter=01020000 address=1/3 "
                       "cube=0\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Vulkan] texture2 address=00100000 size=64x32 format=0B"), std::string::npos) << err;
    EXPECT_EQ(err.find("texture1"), std::string::npos);

    // A guest start slot beyond the program: no slot outside the 136 is read.
    raw.program_start = 0xFFFFFFF0u;
    testing::internal::CaptureStderr();
    describe_rejected("draw", 0, 1, 1, &batch);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("program=4294967280+7 check_out=0 constants=0 ends at\n"), std::string::npos) << err;
    // The last valid slot: its own flag is reported at offset 0 and the scan stops there.
    raw.program_start = 135;
    testing::internal::CaptureStderr();
    describe_rejected("draw", 0, 1, 1, &batch);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ends at 0\n"), std::string::npos) << err;
}

TEST(VkBackend, ImmersiveResultCounting)
{
    nv2a_draw_batch batch = {};
    nv2a_surface_desc surface = {0x1000, 64, 64, 256, 4, 1, 1};
    // A result of 0 must not be counted. If it were, the eighth failure below would be the ninth
    // event, and the dump and summary positions would shift by one.
    immersive_result(0, &surface, &batch);
    int dumps = 0, counts = 0;
    // The count survives between calls although no argument carries it, so these numbers assume
    // that nothing earlier in the process has reported -8.
    for (int i = 1; i <= 600; i++) {
        testing::internal::CaptureStderr();
        immersive_result(-8, &surface, &batch);
        const std::string err = testing::internal::GetCapturedStderr();
        // The singular "draw" marks a full dump and the plural "draws" further down marks a
        // running total. Neither string contains the other, so the two kinds are counted
        // separately.
        if (err.find("immersive draw left out (not supported)") != std::string::npos) {
            dumps++;
            EXPECT_LE(i, 8);
            EXPECT_NE(err.find("[Vulkan] rejected immersive draw surface=00001000"), std::string::npos);
        }
        if (err.find("immersive draws left out (not supported)") != std::string::npos) {
            counts++;
            EXPECT_TRUE(i == 300 || i == 600) << i;
            EXPECT_NE(err.find(std::to_string(i) + " immersive draws"), std::string::npos);
        }
        if (i > 8 && i != 300 && i != 600)
            EXPECT_TRUE(err.empty()) << i << ": " << err;
    }
    // The checks in the loop run only when a message is found, so these totals are what would
    // catch output that never appears.
    EXPECT_EQ(dumps, 8);
    EXPECT_EQ(counts, 2);
}

TEST(VkBackend, ThreadCpuTimeAndOrder)
{
    const uint64_t t0 = thread_cpu_ns();
    volatile uint64_t spin = 0;
    // Busy work, since the clock is expected to advance by 2,000,000 ns (2 ms) while the thread
    // runs. A clock that stood still would hang the test here.
    while (thread_cpu_ns() - t0 < 2000000)
        spin++;
    EXPECT_GE(thread_cpu_ns() - t0, 2000000u);
    // The largest 64-bit value catches a comparison that is signed or narrows a difference to int:
    // 5 minus it wraps to 6 and would sort it before 5. The repeated 1 covers equal elements.
    uint64_t v[] = {5, 1, 0xFFFFFFFFFFFFFFFFull, 3, 1};
    qsort(v, 5, sizeof v[0], compare_us);
    const uint64_t want[] = {1, 1, 3, 5, 0xFFFFFFFFFFFFFFFFull};
    EXPECT_EQ(memcmp(v, want, sizeof v), 0);
}

} // namespace
