// Pipeline keys: the identity hash, the checks on keys, the module choice and
// the specialisation; and on lavapipe, a pipeline for every fragment kind,
// vertex path and shader variant, built with the validation layer watching.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/vk_fixture.h"
#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_raw.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_target_pass.h"

namespace {

// Hashing no bytes must return the seed unchanged, because FNV-1a does its work per byte. That is
// what lets the identity be built from several calls in a row.
TEST(VkPipelineKey, FnvVectors)
{
    // The published FNV-1a 64 test vectors.
    EXPECT_EQ(ml_vk_fnv1a64(ML_VK_FNV_BASIS, "", 0), 0xCBF29CE484222325ull);
    // One byte is one round: the basis is XORed with 0x61 and the result multiplied by the FNV
    // prime modulo 2^64. Doing those two steps in the other order would give FNV-1 and a different
    // value, so this line pins the order.
    EXPECT_EQ(ml_vk_fnv1a64(ML_VK_FNV_BASIS, "a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(ml_vk_fnv1a64(ML_VK_FNV_BASIS, "foobar", 6), 0x85944171F73967E8ull);
}

// Rebuilds the expected hash by hand, then flips each byte of the key in turn to see whether the
// identity follows. Going over sizeof key, and not just the hashed part, means that a field moved
// into or out of the hashed ranges shows up as a failure at an exact byte offset.
TEST(VkPipelineKey, IdentityCoversExactlyTheHashedBytes)
{
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    const uint64_t base = key_identity(0, 130, 0, &key);
    // The identity is FNV-1a over the three words and the hashed ranges, in order.
    uint8_t head[12] = {0, 0, 0, 0, 130, 0, 0, 0, 0, 0, 0, 0};
    // Each call takes the result of the one before as its seed, so the three pieces hash as one
    // stream of 12 + 32 + 2624 = 2668 bytes. The array spells the words 0, 130 and 0 with the low
    // byte first, so 130 sits in byte 4.
    uint64_t h = ml_vk_fnv1a64(ML_VK_FNV_BASIS, head, 12);
    h = ml_vk_fnv1a64(h, &key, 32);
    // Resumes at 52, leaving out the 20 bytes from 32 to 51, and stops before byte 2676. Two keys
    // that differ only in the bytes left out share one identity.
    h = ml_vk_fnv1a64(h, (const uint8_t *)&key + 52, 2676 - 52);
    EXPECT_EQ(base, h);

    uint8_t *bytes = (uint8_t *)&key;
    for (size_t at = 0; at < sizeof key; at++) {
        const uint8_t keep = bytes[at];
        // The mask is not zero, so the byte is sure to change whatever the default key holds
        // there.
        bytes[at] ^= 0x5A;
        const bool hashed = !(at >= 32 && at < 52) && at < 2676;
        if (hashed)
            EXPECT_NE(key_identity(0, 130, 0, &key), base) << "byte " << at;
        else
            EXPECT_EQ(key_identity(0, 130, 0, &key), base) << "byte " << at;
        // Without putting the byte back, the changes would pile up and the bytes outside the
        // hashed ranges would no longer compare equal to base.
        bytes[at] = keep;
    }
    // The key is back at its default here, so a changed identity can only come from the one word
    // that differs in each call.
    EXPECT_NE(key_identity(1, 130, 0, &key), base);
    EXPECT_NE(key_identity(0, 129, 0, &key), base);
    EXPECT_NE(key_identity(0, 130, 1, &key), base);
}

// Spoils one field at a time in a key that is known to pass, so a refusal can be pinned on that
// field.
TEST(VkPipelineKey, OutOfRangeFieldsAreRefused)
{
    // Many of the values are the first one past the valid range: compare and stencil operations
    // end at 7, blend operations at 4, cull modes at 3 and a program at 136 instructions.
    // SRC1_ALPHA is different: it is a real Vulkan factor, but the key does not accept dual-source
    // blending. The last entry gives a program length to a key whose vertices come from the CPU,
    // which is a clash between two fields and not a range error.
    struct Case {
        const char *what;
        void (*spoil)(ml_vk_pipeline_key *);
    } cases[] = {
        {"blend factor", [](ml_vk_pipeline_key *k) { k->blend.src_color = 19; }},
        {"dual-source factor", [](ml_vk_pipeline_key *k) { k->blend.dst_alpha = VK_BLEND_FACTOR_SRC1_ALPHA; }},
        {"blend op", [](ml_vk_pipeline_key *k) { k->blend.color_op = 5; }},
        {"write mask", [](ml_vk_pipeline_key *k) { k->blend.write_mask = 0x10; }},
        {"blend enable", [](ml_vk_pipeline_key *k) { k->blend.blend_enable = 2; }},
        {"compare op", [](ml_vk_pipeline_key *k) { k->depth.depth_compare = 8; }},
        {"bounds test", [](ml_vk_pipeline_key *k) { k->depth.bounds_test = 1; }},
        {"stencil op", [](ml_vk_pipeline_key *k) { k->depth.back.pass_op = 8; }},
        {"stencil compare", [](ml_vk_pipeline_key *k) { k->depth.front.compare_op = 0xFFFFFFFF; }},
        {"bounds NaN", [](ml_vk_pipeline_key *k) { k->depth.min_bounds = NAN; }},
        {"cull mode", [](ml_vk_pipeline_key *k) { k->cull_mode = 4; }},
        {"front face", [](ml_vk_pipeline_key *k) { k->front_face = 2; }},
        {"fragment kind", [](ml_vk_pipeline_key *k) { k->fragment_kind = 4; }},
        {"vertex path", [](ml_vk_pipeline_key *k) { k->vertex_path = 2; }},
        {"specialised plain", [](ml_vk_pipeline_key *k) { k->specialized = 1; }},
        {"program length", [](ml_vk_pipeline_key *k) { k->vertex_path = 1, k->program_length = 137; }},
        {"program on CPU vertices", [](ml_vk_pipeline_key *k) { k->program_length = 4; }},
    };
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    // The control case: if the default key were refused, each -3 below would prove nothing.
    EXPECT_EQ(ml_vk_pipeline_key_check(&key), 0);
    for (const Case &c : cases) {
        // A fresh copy for each case keeps one spoiled field from hiding whether the next one is
        // noticed.
        ml_vk_pipeline_key k = key;
        c.spoil(&k);
        EXPECT_EQ(ml_vk_pipeline_key_check(&k), -3) << c.what;
        ml_vk_module_choice m;
        // The module choice refuses the same keys with the same code, so a bad key yields an error
        // there and not a pair of module names.
        EXPECT_EQ(ml_vk_pipeline_modules(&k, 0, &m), -3) << c.what;
    }
    // The builder's own header fields are never taken from the key.
    key.depth.s_type = 0xDEAD;
    // These values would be nonsense in a Vulkan create-info, yet the check must still pass, since
    // it does not look at them.
    key.depth.next = 0x1234;
    key.depth.flags = 7;
    EXPECT_EQ(ml_vk_pipeline_key_check(&key), 0);
}

// The vertex module depends on path, program length and loop switch, the fragment module on kind,
// specialisation and the two variant flags. The rows test both choices through one call.
TEST(VkPipelineKey, ModuleChoice)
{
    // With the loop switch on, a program gets the smallest module that holds it: 16 instructions
    // fit color_program_s16, 17 need s32, 33 need s64, and from 65 up to 136 it is
    // color_program_loop. With the switch off, 65 gives color_program. Length 0 on path 1 means
    // fixed function, whatever the switch says. For fragments, alpha_test 0 adds _noat and
    // depth_output 1 adds _depth, in that order.
    struct Case {
        uint32_t path, length, kind, specialized, alpha, depth;
        int loop;
        const char *vertex, *fragment;
    } cases[] = {
        {0, 0, 0, 0, 1, 0, 0, "color_vert", "color_frag"},
        {0, 0, 0, 0, 0, 0, 0, "color_vert", "color_frag_noat"},
        {0, 0, 0, 0, 1, 1, 0, "color_vert", "color_frag_depth"},
        {0, 0, 0, 0, 0, 1, 0, "color_vert", "color_frag_noat_depth"},
        {0, 0, 1, 0, 1, 0, 0, "color_vert", "color_textured"},
        {0, 0, 2, 0, 0, 1, 0, "color_vert", "color_combiner_noat_depth"},
        {0, 0, 2, 1, 1, 0, 0, "color_vert", "color_combiner_specialized"},
        {0, 0, 3, 0, 0, 0, 0, "color_vert", "color_effect_noat"},
        {1, 0, 0, 0, 1, 0, 1, "color_fixed", "color_frag"},
        {1, 65, 0, 0, 1, 0, 0, "color_program", "color_frag"},
        {1, 65, 0, 0, 1, 0, 1, "color_program_loop", "color_frag"},
        {1, 64, 0, 0, 1, 0, 1, "color_program_s64", "color_frag"},
        {1, 33, 0, 0, 1, 0, 1, "color_program_s64", "color_frag"},
        {1, 32, 0, 0, 1, 0, 1, "color_program_s32", "color_frag"},
        {1, 17, 0, 0, 1, 0, 1, "color_program_s32", "color_frag"},
        {1, 16, 0, 0, 1, 0, 1, "color_program_s16", "color_frag"},
        {1, 1, 0, 0, 1, 0, 1, "color_program_s16", "color_frag"},
        {1, 136, 0, 0, 1, 0, 1, "color_program_loop", "color_frag"},
    };
    for (const Case &c : cases) {
        ml_vk_pipeline_key k;
        ml_vk_pipeline_key_default(&k);
        k.vertex_path = c.path;
        k.program_length = c.length;
        k.fragment_kind = c.kind;
        k.specialized = c.specialized;
        k.alpha_test = c.alpha;
        k.depth_output = c.depth;
        ml_vk_module_choice m;
        // This has to be an ASSERT: after a refusal the name pointers in m could not be relied on,
        // and the string comparisons below would read through them.
        ASSERT_EQ(ml_vk_pipeline_modules(&k, c.loop, &m), 0);
        EXPECT_STREQ(m.vertex, c.vertex) << c.length << " loop " << c.loop;
        EXPECT_STREQ(m.fragment, c.fragment);
    }
}

TEST(VkPipelineKey, Specialization)
{
    ml_vk_pipeline_key k;
    ml_vk_pipeline_key_default(&k);
    // One block serves all the calls below, so each call has to set count afresh and not add to
    // what the last one left. It is freed at the end of the test.
    ml_vk_specialization *s = (ml_vk_specialization *)calloc(1, sizeof *s);
    ml_vk_vertex_specialization(&k, s);
    EXPECT_EQ(s->count, 0u) << "CPU vertices have no vertex constants";

    // Path 1 with no program means fixed function, which takes 28 constants. Their values start at
    // 100 so that an ID stored in place of a value is noticed: constant 5 must hold 105. The value
    // is looked up through the entry's byte offset, as Vulkan does it.
    k.vertex_path = 1;
    for (uint32_t i = 0; i < 28; i++)
        k.fixed[i] = 100 + i;
    ml_vk_vertex_specialization(&k, s);
    ASSERT_EQ(s->count, 28u);
    for (uint32_t i = 0; i < 28; i++) {
        EXPECT_EQ(s->entries[i].constantID, i);
        EXPECT_EQ(s->data[s->entries[i].offset / 4], 100 + i);
    }

    // A program: its words, the fetch flag, the formats and the inputs it reads.
    k.program_length = 3;
    // In these instruction words the input register number starts at bit 9 of word 1, and a
    // selector of 2 in one of the operand positions says that the operand is an input. The four
    // instructions use different registers, so each would leave its own bit in the mask of inputs.
    k.program[0][1] = 5u << 9;
    k.program[0][2] = 2u << 26; // reads input register 5
    k.program[1][1] = 9u << 9;
    k.program[1][3] = 2u << 28; // reads input register 9
    k.program[2][1] = 3u << 9;
    k.program[2][2] = 1u << 26; // another register file: not an input
    k.program[3][1] = 7u << 9;  // beyond the length
    k.program[3][2] = 2u << 11;
    k.program_fetch = 1;
    k.program_formats[15] = 0x0402;
    ml_vk_vertex_specialization(&k, s);
    // The count does not follow the program length: 1 for the length, 136 * 4 = 544 program words,
    // 1 fetch flag, 16 formats and 1 input mask make 563. The fetch flag therefore has ID 1 + 544
    // = 545, and the last format 546 + 15 = 561.
    ASSERT_EQ(s->count, 563u);
    EXPECT_EQ(s->data[0], 3u);
    EXPECT_EQ(s->data[1 + 0 * 4 + 2], 2u << 26);
    EXPECT_EQ(s->data[545], 1u);
    EXPECT_EQ(s->data[561], 0x0402u);
    // Registers 5 and 9 give 0x20 | 0x200 = 0x220. Bit 3 stays clear because the selector there is
    // 1, and bit 7 because instruction 3 lies past a length of 3.
    EXPECT_EQ(s->data[562], (1u << 5) | (1u << 9));
    EXPECT_EQ(s->entries[562].constantID, 562u);
    EXPECT_EQ(s->entries[562].offset, 562u * 4);

    // The specialised combiner: 0..35 and 100, 101 from key bytes 164..315.
    ml_vk_fragment_specialization(&k, s);
    // The block still held 563 entries from the vertex call, so a zero shows that the count is
    // reset when the fragment side has nothing to specialise.
    EXPECT_EQ(s->count, 0u);
    k.fragment_kind = 2;
    k.specialized = 1;
    for (uint32_t i = 0; i < 36; i++)
        k.combiner[i] = 0x1000 + i;
    k.combiner_fetch = 1;
    k.combiner_stages = 0x37;
    ml_vk_fragment_specialization(&k, s);
    ASSERT_EQ(s->count, 38u);
    // The 38 words are copied as one run of 152 bytes, which ties the key's layout to the
    // constants: combiner, combiner_fetch and combiner_stages must stay next to each other in this
    // order.
    EXPECT_EQ(memcmp(s->data, (const uint8_t *)&k + 164, 152), 0);
    // The IDs jump from 35 to 100, but the data stays packed, so this entry's offset is 36 * 4 =
    // 144 and the next one's is 148.
    EXPECT_EQ(s->entries[36].constantID, 100u);
    EXPECT_EQ(s->entries[36].offset, 144u);
    EXPECT_EQ(s->entries[37].constantID, 101u);
    EXPECT_EQ(s->entries[37].offset, 148u);
    free(s);
}

// Gives the tests that need a device their own suite name; the device itself comes from VkTest.
class VkPipelineBuild : public VkTest {};

// Every fragment kind (and the specialised combiner) x vertex path (CPU,
// fixed-function, vertex program) x alpha-test and depth-output variant.
TEST_F(VkPipelineBuild, EveryKindPathAndVariantBuilds)
{
    VkRenderPass pass;
    // The same number goes to target_pass and to pipeline_build, here 640; the other tests in this
    // suite keep the two equal as well.
    ASSERT_EQ(target_pass(dev.device, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 640, 0, &pass), VK_SUCCESS);
    struct Path {
        uint32_t raw, length;
    } paths[] = {{0, 0}, {1, 0}, {1, 8}};
    int built = 0;
    for (uint32_t kind = 0; kind < 5; kind++)
        for (const Path &path : paths)
            for (uint32_t alpha = 0; alpha < 2; alpha++)
                for (uint32_t depth = 0; depth < 2; depth++) {
                    ml_vk_pipeline_key key;
                    ml_vk_pipeline_key_default(&key);
                    // Loop value 4 is no fragment kind, and the key check would refuse it. It
                    // stands for kind 2 with specialized set, which adds the specialised combiner
                    // to the four real kinds.
                    key.fragment_kind = kind == 4 ? 2 : kind;
                    key.specialized = kind == 4;
                    key.vertex_path = path.raw;
                    key.program_length = path.length;
                    key.alpha_test = alpha;
                    key.depth_output = depth;
                    key.program_fetch = 1;
                    VkDescriptorSetLayout set = VK_NULL_HANDLE;
                    VkPipelineLayout layout = VK_NULL_HANDLE;
                    ASSERT_EQ(pipeline_layout_create(dev.device, key.fragment_kind, key.vertex_path, &set, &layout),
                              VK_SUCCESS);
                    // Only CPU vertices with fragment kind 0 or 3 need no descriptors, and then
                    // the set layout stays null. Kind 1 needs one on either path, and so does path
                    // 1 with any kind. Code that frees a layout must allow for the null, as the
                    // end of this loop does.
                    EXPECT_EQ(set == VK_NULL_HANDLE, !path.raw && (key.fragment_kind == 0 || key.fragment_kind == 3));
                    VkPipeline pipeline = VK_NULL_HANDLE;
                    EXPECT_EQ(pipeline_build(dev.device, VK_NULL_HANDLE, pass, layout, &key, 640, &pipeline), VK_SUCCESS)
                        << "kind " << kind << " raw " << path.raw << " program " << path.length << " alpha " << alpha
                        << " depth " << depth;
                    // The handle starts as null, so a failed build is not counted, and Vulkan lets
                    // a null pipeline be destroyed.
                    built += pipeline != VK_NULL_HANDLE;
                    vkDestroyPipeline(dev.device, pipeline, nullptr);
                    vkDestroyPipelineLayout(dev.device, layout, nullptr);
                    if (set)
                        vkDestroyDescriptorSetLayout(dev.device, set, nullptr);
                }
    EXPECT_EQ(built, 5 * 3 * 2 * 2);
    vkDestroyRenderPass(dev.device, pass, nullptr);
}

// The compact program modules, the stencil key (dynamic reference), blending,
// culling and a pipeline cache; and the input-attachment render pass.
TEST_F(VkPipelineBuild, StateVariantsBuild)
{
    // Each entry changes a default key and says whether the render pass is made with the input
    // attachment, so the pass has to be created anew for each case.
    struct Case {
        const char *what;
        int input;
        void (*set)(ml_vk_pipeline_key *);
    } cases[] = {
        {"stencil", 0,
         [](ml_vk_pipeline_key *k) {
             // The last value of the stencil state is the reference. It stays 0 in the key because
             // it is dynamic state, set when drawing and not when building.
             k->depth.stencil_test = 1;
             k->depth.front = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                               VK_COMPARE_OP_EQUAL, 0xFF, 0xFF, 0};
             k->depth.back = k->depth.front;
         }},
        {"blend", 0,
         [](ml_vk_pipeline_key *k) {
             // Colour and alpha use different factors and operations, so mixing up the two halves
             // would change the state. The mask 0x7 leaves alpha writes off.
             k->blend = {1, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
                         VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX, 0x7};
         }},
        {"cull", 0, [](ml_vk_pipeline_key *k) { k->cull_mode = 3, k->front_face = 1; }},
        {"no depth", 0, [](ml_vk_pipeline_key *k) { k->depth.depth_test = 0, k->depth.depth_write = 0; }},
        {"input pass", 1, [](ml_vk_pipeline_key *k) { k->depth_output = 1; }},
    };
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, 0, nullptr};
    VkPipelineCache cache;
    ASSERT_EQ(vkCreatePipelineCache(dev.device, &ci, nullptr, &cache), VK_SUCCESS);
    for (const Case &c : cases) {
        VkRenderPass pass;
        ASSERT_EQ(target_pass(dev.device, VK_FORMAT_D32_SFLOAT_S8_UINT, c.input, 320, 7, &pass), VK_SUCCESS);
        ml_vk_pipeline_key key;
        ml_vk_pipeline_key_default(&key);
        c.set(&key);
        VkDescriptorSetLayout set;
        VkPipelineLayout layout;
        // For kind 0 with CPU vertices the set layout comes back null, so the loop has only the
        // pipeline layout to destroy.
        ASSERT_EQ(pipeline_layout_create(dev.device, 0, 0, &set, &layout), VK_SUCCESS);
        VkPipeline pipeline;
        EXPECT_EQ(pipeline_build(dev.device, cache, pass, layout, &key, 320, &pipeline), VK_SUCCESS) << c.what;
        vkDestroyPipeline(dev.device, pipeline, nullptr);
        vkDestroyPipelineLayout(dev.device, layout, nullptr);
        vkDestroyRenderPass(dev.device, pass, nullptr);
    }

    // The compact program modules, with the loop switch on.
    setenv("MARLUNE_VULKAN_VP_LOOP", "1", 1);
    // The order matters: the variable is set first, the held switch is then cleared, and init
    // reads it again. The ASSERT below stops the test if the switch is still off, since the builds
    // would then not use the compact modules.
    ml_vk_vertex_program_loop_reset();
    ml_vk_vertex_program_loop_init();
    ASSERT_TRUE(ml_vk_vertex_program_loop());
    VkRenderPass pass;
    ASSERT_EQ(target_pass(dev.device, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 320, 0, &pass), VK_SUCCESS);
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    ASSERT_EQ(pipeline_layout_create(dev.device, 1, 1, &set, &layout), VK_SUCCESS);
    // By the module choice, 16, 32 and 64 are the largest programs for the s16, s32 and s64
    // modules, while 65 and 136 are the two ends of the range of color_program_loop.
    for (uint32_t length : {16u, 32u, 64u, 65u, 136u}) {
        ml_vk_pipeline_key key;
        ml_vk_pipeline_key_default(&key);
        key.vertex_path = 1;
        key.fragment_kind = 1;
        key.program_length = length;
        VkPipeline pipeline;
        EXPECT_EQ(pipeline_build(dev.device, cache, pass, layout, &key, 320, &pipeline), VK_SUCCESS) << length;
        vkDestroyPipeline(dev.device, pipeline, nullptr);
    }
    // Clears the variable before the reset, so that later tests in this process do not inherit the
    // switch.
    unsetenv("MARLUNE_VULKAN_VP_LOOP");
    ml_vk_vertex_program_loop_reset();
    vkDestroyPipelineLayout(dev.device, layout, nullptr);
    vkDestroyDescriptorSetLayout(dev.device, set, nullptr);
    vkDestroyRenderPass(dev.device, pass, nullptr);
    vkDestroyPipelineCache(dev.device, cache, nullptr);
}

// Statistics need the pipeline-executable extension, which this device was
// not made with: the setting is reported once and the pipeline still builds.
TEST_F(VkPipelineBuild, StatisticsWithoutTheExtensionAreIgnored)
{
    setenv("MARLUNE_VULKAN_PIPELINE_STATS", "1", 1);
    // The notice is given once, so the state has to be cleared here, or an earlier build in the
    // same process could already have used it up.
    ml_vk_pipeline_stats_reset();
    VkRenderPass pass;
    ASSERT_EQ(target_pass(dev.device, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 64, 0, &pass), VK_SUCCESS);
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    ASSERT_EQ(pipeline_layout_create(dev.device, 0, 0, &set, &layout), VK_SUCCESS);
    ml_vk_pipeline_key key;
    ml_vk_pipeline_key_default(&key);
    testing::internal::CaptureStderr();
    // Two builds are needed to tell a notice given once from one given for each pipeline.
    for (int i = 0; i < 2; i++) {
        VkPipeline pipeline;
        EXPECT_EQ(pipeline_build(dev.device, VK_NULL_HANDLE, pass, layout, &key, 64, &pipeline), VK_SUCCESS);
        vkDestroyPipeline(dev.device, pipeline, nullptr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("MARLUNE_VULKAN_PIPELINE_STATS");
    ml_vk_pipeline_stats_reset();
    size_t lines = 0;
    // Counts the notices by searching on from one character past the last match; a single find
    // could not tell one notice from two.
    for (size_t at = err.find("PIPELINE_STATS ignored"); at != std::string::npos; at = err.find("PIPELINE_STATS ignored", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << err;
    // Being ignored also means that no statistics are printed, besides the builds succeeding.
    EXPECT_EQ(err.find("[pipeline stats]"), std::string::npos) << err;
    vkDestroyPipelineLayout(dev.device, layout, nullptr);
    vkDestroyRenderPass(dev.device, pass, nullptr);
}

} // namespace
