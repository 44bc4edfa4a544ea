// The fixed-function state translations: every enumerant the front end can
// hand over (and every value it cannot) for blending, depth, stencil and
// culling; the stencil reductions and the attachment write mask; sampler
// filters and address modes; outputs byte-identical whatever they held
// before. The anisotropy choice and the samplers it yields run on a small
// lavapipe device with validation on, where any message fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vulkan/vk_state.h"

namespace {

// The numbers are OpenGL's own enumerants. Comparison functions run without a gap from 0x200 to
// 0x207, while the stencil operations are scattered, so a range check works for the first group
// and not for the second.
constexpr uint32_t NEVER = 0x200, LESS = 0x201, EQUAL = 0x202, ALWAYS = 0x207;
constexpr uint32_t KEEP = 0x1E00, REPLACE = 0x1E01, INVERT = 0x150A;

// Gives the tests a baseline in which every enable word is 0 but the depth and stencil words
// already hold accepted values. A test then sets just the words it looks at, and an error result
// can be pinned on those.
ml_vk_draw_state plain_state(void)
{
    ml_vk_draw_state s;
    memset(&s, 0, sizeof s);
    // One flag per byte, in bits 0, 8, 16 and 24, so this value opens all four colour channels.
    s.color_mask = 0x01010101;
    s.depth_func = LESS;
    s.stencil_func = ALWAYS;
    s.stencil_fail = s.stencil_zfail = s.stencil_zpass = KEEP;
    s.stencil_func_mask = s.stencil_write_mask = 0xFF;
    return s;
}

// Runs a builder twice, its output first filled with two different garbage
// bytes; the result and every output byte must agree.
template <class Out, class Call>
int run_twice(Call call, Out *out)
{
    // The builder has to set or clear the whole record, padding included, since the comparison
    // below works on raw bytes. A field or gap it skips keeps 0xA5 in one copy and 0x3C in the
    // other, which cannot match.
    Out a, b;
    memset(&a, 0xA5, sizeof a);
    memset(&b, 0x3C, sizeof b);
    const int ra = call(&a), rb = call(&b);
    EXPECT_EQ(ra, rb);
    // A refused state may leave its record partly written or untouched, so on an error just the
    // two result codes are compared.
    if (ra == 0) {
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "output bytes depend on what the record held before";
    }
    *out = a;
    // After a non-zero result the copy in *out may still hold filler bytes, so callers check the
    // result before reading any field.
    return ra;
}

// Wraps ml_vk_blend_state for run_twice, which can fill and compare one object only, while this
// builder writes two: the attachment record and the four constants.
int blend(const ml_vk_draw_state &s, VkPipelineColorBlendAttachmentState *att, float constants[4])
{
    // The attachment record is eight 4-byte members and the floats follow directly, so the struct
    // has no gap. A gap would belong to neither output, keep its filler bytes and fail the
    // comparison for no real reason.
    struct both {
        VkPipelineColorBlendAttachmentState att;
        float k[4];
    } out;
    const int r = run_twice([&](both *o) { return ml_vk_blend_state(&s, &o->att, o->k); }, &out);
    *att = out.att;
    memcpy(constants, out.k, sizeof out.k);
    return r;
}

// On 64-bit targets this record has four bytes of padding between sType and pNext, and the byte
// comparison includes them. Assigning the members one by one in the builder would not be enough to
// pass.
int depth(const ml_vk_draw_state &s, VkPipelineDepthStencilStateCreateInfo *out)
{
    return run_twice([&](VkPipelineDepthStencilStateCreateInfo *o) { return ml_vk_depth_state(&s, o); }, out);
}

// Covers the same padding rule for the sampler record. The result is -8 for a descriptor that
// cannot be translated, which run_twice passes through for the caller to compare.
int sampler(const nv2a_texture_desc &t, VkSamplerCreateInfo *out)
{
    return run_twice([&](VkSamplerCreateInfo *o) { return ml_vk_sampler_state(&t, o); }, out);
}

// Every value in 0..0x10000 and a few far ones that a translation accepts.
template <class Accepts>
std::set<uint32_t> accepted_values(Accepts accepts)
{
    std::set<uint32_t> out;
    std::vector<uint32_t> values;
    // The bound is inclusive on purpose: 0x10000 cut to 16 bits is 0, a value several translations
    // accept, so a builder that narrows its input is caught here.
    for (uint32_t v = 0; v <= 0x10000; ++v)
        values.push_back(v);
    // The first three are accepted values with one high bit added: 0x10200 is 0x200 plus bit 16,
    // 0x11E00 is 0x1E00 plus bit 16, and 0x80000302 is 0x302 plus bit 31. Each must be refused
    // wherever the full 32-bit word is compared.
    for (uint32_t v : {0x10200u, 0x11E00u, 0x80000302u, 0xFFFFFFFFu})
        values.push_back(v);
    for (uint32_t v : values)
        if (accepts(v))
            out.insert(v);
    // Returning a set lets the caller compare for equality, so a value wrongly refused and a value
    // wrongly accepted both fail.
    return out;
}

// ---- Enumerants ----------------------------------------------------------------------------------

// Blending, depth, stencil and culling all on, with known values: the state
// every translation accepts until one word is changed.
ml_vk_draw_state everything_on(void)
{
    // Each feature has to be on because words of a disabled feature are not validated; with
    // blending off, for instance, a sweep of the factors would accept every number.
    ml_vk_draw_state s = plain_state();
    // The equation must be one that uses the factors. With minimum or maximum (0x8007, 0x8008) the
    // factors are ignored, and the sweeps over blend_src and blend_dst would find nothing refused.
    s.blend_enable = 1, s.blend_equation = 0x8006, s.blend_src = 0x302, s.blend_dst = 0x303;
    s.depth_test_enable = 1;
    s.stencil_enable = 1, s.stencil_func = LESS;
    s.cull_enable = 1, s.cull_face = 0x405, s.front_face = 0x901;
    return s;
}

// Runs the three builders on one state and throws their outputs away. As the callers change one
// word of an accepted state, a refusal from whichever builder reads that word is a verdict on that
// word alone.
bool translates(const ml_vk_draw_state &s)
{
    VkPipelineColorBlendAttachmentState a;
    float k[4];
    VkPipelineDepthStencilStateCreateInfo d;
    VkCullModeFlags c;
    VkFrontFace f;
    return ml_vk_blend_state(&s, &a, k) == 0 && ml_vk_depth_state(&s, &d) == 0 && ml_vk_cull_state(&s, &c, &f) == 0;
}

TEST(vk_state, blend_factors_equations_compare_functions_stencil_ops_and_faces_accept_exactly_the_front_ends_values)
{
    // Source and destination share this set, so 0x308, the saturating factor, is expected to be
    // accepted on both sides.
    const std::set<uint32_t> factors = {0,     1,     0x300, 0x301,  0x302,  0x303,  0x304, 0x305,
                                        0x306, 0x307, 0x308, 0x8001, 0x8002, 0x8003, 0x8004};
    const std::set<uint32_t> functions = {0x200, 0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x207};
    // Stencil operation 0 is a real operation that writes zero, not an unset word, so it belongs
    // to the accepted values. The cull and front face rows below have no such 0.
    const std::set<uint32_t> ops = {0, 0x1E00, 0x1E01, 0x1E02, 0x1E03, 0x150A, 0x8507, 0x8508};
    using D = ml_vk_draw_state;
    // Each row names a field through a pointer to member, so one loop can sweep ten different
    // words. A row costs 65,541 translations: 0 to 0x10000 plus the four far values.
    const struct {
        const char *what;
        uint32_t D::*field;
        std::set<uint32_t> expected;
    } rows[] = {
        {"source factor", &D::blend_src, factors},
        {"destination factor", &D::blend_dst, factors},
        {"equation", &D::blend_equation, {0, 0x8006, 0x8007, 0x8008, 0x800A, 0x800B}},
        {"depth function", &D::depth_func, functions},
        {"stencil function", &D::stencil_func, functions},
        {"stencil fail operation", &D::stencil_fail, ops},
        {"stencil depth-fail operation", &D::stencil_zfail, ops},
        {"stencil pass operation", &D::stencil_zpass, ops},
        {"cull face", &D::cull_face, {0x404, 0x405, 0x408}},
        {"front face", &D::front_face, {0x900, 0x901}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(accepted_values([&](uint32_t v) {
                      // The state is rebuilt for each value, so a refused value cannot linger and
                      // affect the next one.
                      ml_vk_draw_state s = everything_on();
                      s.*r.field = v;
                      return translates(s);
                  }),
                  r.expected)
            << r.what;
}

TEST(vk_state, unknown_values_are_minus_8_and_null_pointers_minus_3)
{
    VkPipelineColorBlendAttachmentState a;
    VkPipelineDepthStencilStateCreateInfo d;
    VkSamplerCreateInfo si;
    VkCullModeFlags c;
    VkFrontFace f;
    float k[4];
    const ml_vk_draw_state s = plain_state();
    // The descriptor is valid by itself: its filter word 0x02010000 holds minification 1 in bits
    // 16 to 23 and magnification 2 above them. A -3 below can therefore come only from the null
    // pointer.
    const nv2a_texture_desc t = {0, 16, 16, 64, 0x12, 1, 1, 1, 0x02010000, 0, 0};
    EXPECT_EQ(ml_vk_blend_state(nullptr, &a, k), -3);
    EXPECT_EQ(ml_vk_blend_state(&s, nullptr, k), -3);
    EXPECT_EQ(ml_vk_blend_state(&s, &a, nullptr), -3);
    EXPECT_EQ(ml_vk_depth_state(nullptr, &d), -3);
    EXPECT_EQ(ml_vk_depth_state(&s, nullptr), -3);
    EXPECT_EQ(ml_vk_sampler_state(nullptr, &si), -3);
    EXPECT_EQ(ml_vk_sampler_state(&t, nullptr), -3);
    EXPECT_EQ(ml_vk_cull_state(nullptr, &c, &f), -3);
    // This function returns a mask and has no error code, so a null state reads as "writes no
    // attachment".
    EXPECT_EQ(ml_vk_attachment_write_mask(nullptr), 0u);

    // The values sit right next to accepted ones: 0x8009 lies in the gap between 0x8008 and
    // 0x800A, 0x800C is one past 0x800B, 0x309 one past 0x308, and 0x2FF one below 0x300. Rows
    // with equation 0 show that it adds and so still has its factors checked.
    const struct {
        const char *what;
        uint32_t equation, src, dst;
    } blends[] = {
        {"equation 0x8009", 0x8009, 1, 0},  {"equation 0x800C", 0x800C, 1, 0}, {"source 0x309", 0x8006, 0x309, 0},
        {"destination 0x8005", 0, 1, 0x8005}, {"source 2", 0, 2, 0},           {"destination 0x2FF", 0, 1, 0x2FF},
    };
    for (const auto &b : blends) {
        ml_vk_draw_state x = plain_state();
        x.blend_enable = 1, x.blend_equation = b.equation, x.blend_src = b.src, x.blend_dst = b.dst;
        EXPECT_EQ(ml_vk_blend_state(&x, &a, k), -8) << b.what;
    }
}

// ---- Blending ------------------------------------------------------------------------------------

TEST(vk_state, blend_table)
{
    // Hands its argument back unchanged, so the factors in the rows are the plain Vulkan values.
    const auto F = [](VkBlendFactor v) { return v; };
    // Words without effect are neither checked nor passed on. Blending off, or an equation of
    // minimum or maximum, yields the fixed pair ONE and ZERO: factors 0x9999 with equation 0x8007
    // give result 0 and the same factors as a minimum with valid ones. States that blend alike
    // thus give equal records.
    const struct {
        const char *what;
        uint32_t enable, equation, src, dst;
        VkBool32 on;
        VkBlendFactor vs, vd;
        VkBlendOp op;
    } cases[] = {
        {"off with garbage factors and equation", 0, 0xDEAD, 0x9999, 0x7777, VK_FALSE, F(VK_BLEND_FACTOR_ONE),
         F(VK_BLEND_FACTOR_ZERO), VK_BLEND_OP_ADD},
        {"alpha blending", 1, 0x8006, 0x302, 0x303, VK_TRUE, F(VK_BLEND_FACTOR_SRC_ALPHA),
         F(VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA), VK_BLEND_OP_ADD},
        {"equation 0 adds", 1, 0, 1, 1, VK_TRUE, F(VK_BLEND_FACTOR_ONE), F(VK_BLEND_FACTOR_ONE), VK_BLEND_OP_ADD},
        {"min ignores factors 0x9999", 1, 0x8007, 0x9999, 0x9999, VK_TRUE, F(VK_BLEND_FACTOR_ONE),
         F(VK_BLEND_FACTOR_ZERO), VK_BLEND_OP_MIN},
        {"max ignores factors", 1, 0x8008, 0x302, 0x8004, VK_TRUE, F(VK_BLEND_FACTOR_ONE), F(VK_BLEND_FACTOR_ZERO),
         VK_BLEND_OP_MAX},
        {"subtract", 1, 0x800A, 0x306, 0x307, VK_TRUE, F(VK_BLEND_FACTOR_DST_COLOR),
         F(VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR), VK_BLEND_OP_SUBTRACT},
        {"reverse subtract", 1, 0x800B, 0x300, 0x301, VK_TRUE, F(VK_BLEND_FACTOR_SRC_COLOR),
         F(VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR), VK_BLEND_OP_REVERSE_SUBTRACT},
        {"destination alpha", 1, 0x8006, 0x304, 0x305, VK_TRUE, F(VK_BLEND_FACTOR_DST_ALPHA),
         F(VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA), VK_BLEND_OP_ADD},
        {"saturate as the destination", 1, 0x8006, 0x308, 0x308, VK_TRUE, F(VK_BLEND_FACTOR_SRC_ALPHA_SATURATE),
         F(VK_BLEND_FACTOR_SRC_ALPHA_SATURATE), VK_BLEND_OP_ADD},
        {"constant colour", 1, 0x8006, 0x8001, 0x8002, VK_TRUE, F(VK_BLEND_FACTOR_CONSTANT_COLOR),
         F(VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR), VK_BLEND_OP_ADD},
        {"constant alpha", 1, 0x8006, 0x8003, 0x8004, VK_TRUE, F(VK_BLEND_FACTOR_CONSTANT_ALPHA),
         F(VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA), VK_BLEND_OP_ADD},
    };
    for (const auto &c : cases) {
        ml_vk_draw_state s = plain_state();
        s.blend_enable = c.enable, s.blend_equation = c.equation, s.blend_src = c.src, s.blend_dst = c.dst;
        VkPipelineColorBlendAttachmentState a;
        float k[4];
        // The assertion has to stop the test here, because after a failure the record holds no
        // translated values to compare.
        ASSERT_EQ(blend(s, &a, k), 0) << c.what;
        EXPECT_EQ(a.blendEnable, c.on) << c.what;
        // One factor pair and one operation for colour and alpha alike.
        EXPECT_EQ(a.srcColorBlendFactor, c.vs) << c.what;
        EXPECT_EQ(a.srcAlphaBlendFactor, c.vs) << c.what;
        EXPECT_EQ(a.dstColorBlendFactor, c.vd) << c.what;
        EXPECT_EQ(a.dstAlphaBlendFactor, c.vd) << c.what;
        EXPECT_EQ(a.colorBlendOp, c.op) << c.what;
        EXPECT_EQ(a.alphaBlendOp, c.op) << c.what;
    }
}

TEST(vk_state, blend_constants_and_colour_write_mask_follow_their_words_even_when_blending_is_off)
{
    // The colour word is laid out as alpha, red, green, blue from the top byte down, and the
    // constants come out as red, green, blue, alpha. 0x80FF4020 splits into 0x80, 0xFF, 0x40 and
    // 0x20, which gives 1, 64/255, 32/255 and 128/255. The mask uses the same byte order, so bit
    // 24 is alpha and bit 0 is blue.
    const struct {
        uint32_t color, mask;
        float r, g, b, a;
        VkColorComponentFlags components;
    } cases[] = {
        {0x80FF4020, 0x01010101, 1.0f, 64 / 255.0f, 32 / 255.0f, 128 / 255.0f, 0xF},
        {0x00000000, 0x01000000, 0, 0, 0, 0, VK_COLOR_COMPONENT_A_BIT},
        {0xFFFFFFFF, 0x00010000, 1, 1, 1, 1, VK_COLOR_COMPONENT_R_BIT},
        {0x12345678, 0x00000100, 0x34 / 255.0f, 0x56 / 255.0f, 0x78 / 255.0f, 0x12 / 255.0f, VK_COLOR_COMPONENT_G_BIT},
        // Only bits 0, 8, 16 and 24 count.
        {0x00000000, 0xFEFEFEFE, 0, 0, 0, 0, 0},
        {0x00000000, 0x00000001, 0, 0, 0, 0, VK_COLOR_COMPONENT_B_BIT},
    };
    // Both passes expect the same results. Vulkan applies colorWriteMask whether or not blending
    // is enabled, so dropping it with blending off would write channels that should stay
    // untouched.
    for (uint32_t on = 0; on < 2; ++on)
        for (const auto &c : cases) {
            ml_vk_draw_state s = plain_state();
            s.blend_enable = on, s.blend_src = 0x302, s.blend_dst = 0x303, s.blend_color = c.color;
            s.color_mask = c.mask;
            VkPipelineColorBlendAttachmentState a;
            float k[4];
            ASSERT_EQ(blend(s, &a, k), 0);
            EXPECT_EQ(a.colorWriteMask, c.components) << std::hex << c.mask;
            // The standalone helper must agree with the mask in the record, as both are derived
            // from the same word.
            EXPECT_EQ(ml_vk_color_write_mask(c.mask), c.components);
            EXPECT_FLOAT_EQ(k[0], c.r);
            EXPECT_FLOAT_EQ(k[1], c.g);
            EXPECT_FLOAT_EQ(k[2], c.b);
            EXPECT_FLOAT_EQ(k[3], c.a);
        }
}

// ---- Depth and stencil ---------------------------------------------------------------------------

struct stencil_expect {
    // Holds what both faces should become. The operations are in the order fail, depth-fail, pass,
    // whereas VkStencilOpState has fail, pass, depth-fail, so the two cannot be copied member by
    // member in sequence.
    VkBool32 enabled;
    VkCompareOp compare;
    VkStencilOp fail, depth_fail, pass;
    uint32_t compare_mask, write_mask, reference;
};

TEST(vk_state, depth_test_and_the_stencil_state_reduced_to_what_can_take_effect)
{
    const stencil_expect OFF = {};  // test disabled, both faces all zero bytes
    // An operation survives only if its outcome can occur, and otherwise becomes KEEP. Fail needs
    // a function other than ALWAYS; pass needs neither the stencil nor an enabled depth test to be
    // NEVER; depth-fail needs the depth test on with a function other than ALWAYS. If the function
    // is ALWAYS and no operation can change anything, the whole stencil test is expected off.
    const struct {
        const char *what;
        // With the depth test off, its other two words are not read: the first row has the unknown
        // function 0x208 and writes on, yet expects result 0, ALWAYS and no writes. Vulkan does
        // not write depth without the test either.
        uint32_t depth_on, depth_func, depth_write;
        // Masks and reference are cut to 8 bits, so a reference of 0x1A5 becomes 0xA5 and a write
        // mask of 0x1FF becomes 0xFF. The read mask turns 0 for NEVER and ALWAYS, which do not
        // look at the stored value, and the write mask turns 0 when all three operations are KEEP.
        uint32_t func, fail, zfail, zpass, read_mask, write_mask, ref;
        // Once the depth test is on, the write flag passes through unreduced: the row with depth
        // function NEVER still expects VK_TRUE although no fragment can pass.
        VkBool32 test, write;
        VkCompareOp depth_compare;
        stencil_expect st;
    } cases[] = {
        {"depth off, function 0x208 not read", 0, 0x208, 1, ALWAYS, KEEP, KEEP, KEEP, 0xFF, 0xFF, 0, VK_FALSE,
         VK_FALSE, VK_COMPARE_OP_ALWAYS, OFF},
        {"depth less, writes", 1, LESS, 1, ALWAYS, KEEP, KEEP, KEEP, 0xFF, 0xFF, 0, VK_TRUE, VK_TRUE,
         VK_COMPARE_OP_LESS, OFF},
        {"depth greater-or-equal, no writes", 1, 0x206, 0, ALWAYS, KEEP, KEEP, KEEP, 0xFF, 0xFF, 0, VK_TRUE,
         VK_FALSE, VK_COMPARE_OP_GREATER_OR_EQUAL, OFF},
        {"stencil always, all keep: off", 0, LESS, 0, ALWAYS, KEEP, KEEP, KEEP, 0xFF, 0xFF, 9, VK_FALSE, VK_FALSE,
         VK_COMPARE_OP_ALWAYS, OFF},
        {"stencil less, all keep", 0, LESS, 0, LESS, KEEP, KEEP, KEEP, 0xFF, 0xFF, 5, VK_FALSE, VK_FALSE,
         VK_COMPARE_OP_ALWAYS, {VK_TRUE, VK_COMPARE_OP_LESS, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                                VK_STENCIL_OP_KEEP, 0xFF, 0, 5}},
        {"always, replace on pass, write mask 0: off", 0, LESS, 0, ALWAYS, KEEP, KEEP, REPLACE, 0xFF, 0, 5,
         VK_FALSE, VK_FALSE, VK_COMPARE_OP_ALWAYS, OFF},
        {"always, invert on fail that cannot happen: off", 0, LESS, 0, ALWAYS, INVERT, KEEP, KEEP, 0xFF, 0xFF, 5,
         VK_FALSE, VK_FALSE, VK_COMPARE_OP_ALWAYS, OFF},
        {"never, replace on fail: reference kept", 0, LESS, 0, NEVER, REPLACE, INVERT, INVERT, 0x3F, 0x7F, 0x1A5,
         VK_FALSE, VK_FALSE, VK_COMPARE_OP_ALWAYS, {VK_TRUE, VK_COMPARE_OP_NEVER, VK_STENCIL_OP_REPLACE,
                                                    VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, 0, 0x7F, 0xA5}},
        {"always with replace on pass: reference kept, read mask dropped", 0, LESS, 0, ALWAYS, INVERT, INVERT,
         REPLACE, 0x3F, 0x1FF, 7, VK_FALSE, VK_FALSE, VK_COMPARE_OP_ALWAYS,
         {VK_TRUE, VK_COMPARE_OP_ALWAYS, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, 0, 0xFF, 7}},
        {"equal with increment on pass, depth off: depth-fail dropped", 0, LESS, 0, EQUAL, 0x1E02, 0x1E03, 0x8507,
         0x0F, 0xF0, 3, VK_FALSE, VK_FALSE, VK_COMPARE_OP_ALWAYS,
         {VK_TRUE, VK_COMPARE_OP_EQUAL, VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_KEEP,
          VK_STENCIL_OP_INCREMENT_AND_WRAP, 0x0F, 0xF0, 3}},
        {"equal, depth less: all three stay", 1, LESS, 1, EQUAL, 0, 0x8508, 0x1E01, 0xFF, 0xFF, 0, VK_TRUE, VK_TRUE,
         VK_COMPARE_OP_LESS, {VK_TRUE, VK_COMPARE_OP_EQUAL, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_DECREMENT_AND_WRAP,
                              VK_STENCIL_OP_REPLACE, 0xFF, 0xFF, 0}},
        {"depth never: pass cannot happen", 1, NEVER, 1, EQUAL, KEEP, INVERT, REPLACE, 0xFF, 0xFF, 2, VK_TRUE,
         VK_TRUE, VK_COMPARE_OP_NEVER, {VK_TRUE, VK_COMPARE_OP_EQUAL, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_INVERT,
                                        VK_STENCIL_OP_KEEP, 0xFF, 0xFF, 2}},
        {"depth always: depth-fail cannot happen", 1, ALWAYS, 0, ALWAYS, INVERT, INVERT, KEEP, 0xFF, 0xFF, 2,
         VK_TRUE, VK_FALSE, VK_COMPARE_OP_ALWAYS, OFF},
    };
    for (const auto &c : cases) {
        ml_vk_draw_state s = plain_state();
        s.depth_test_enable = c.depth_on, s.depth_func = c.depth_func, s.depth_write = c.depth_write;
        // The stencil test is requested in every case, so the rows that expect OFF show the
        // reduction switching it off and not merely a disabled input.
        s.stencil_enable = 1, s.stencil_func = c.func;
        s.stencil_fail = c.fail, s.stencil_zfail = c.zfail, s.stencil_zpass = c.zpass;
        s.stencil_func_mask = c.read_mask, s.stencil_write_mask = c.write_mask, s.stencil_ref = c.ref;
        VkPipelineDepthStencilStateCreateInfo d;
        ASSERT_EQ(depth(s, &d), 0) << c.what;
        EXPECT_EQ(d.sType, VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
        EXPECT_EQ(d.pNext, nullptr);
        EXPECT_EQ(d.depthTestEnable, c.test) << c.what;
        EXPECT_EQ(d.depthWriteEnable, c.write) << c.what;
        EXPECT_EQ(d.depthCompareOp, c.depth_compare) << c.what;
        EXPECT_EQ(d.depthBoundsTestEnable, VK_FALSE);
        EXPECT_EQ(d.minDepthBounds, 0.0f);
        EXPECT_EQ(d.maxDepthBounds, 0.0f);
        EXPECT_EQ(d.stencilTestEnable, c.st.enabled) << c.what;
        // Pass and depth-fail change places here to match the Vulkan member order.
        const VkStencilOpState want = {c.st.fail,     c.st.pass,       c.st.depth_fail, c.st.compare,
                                       c.st.compare_mask, c.st.write_mask, c.st.reference};
        // The struct is seven 4-byte members without padding, so a byte comparison equals a
        // comparison by member. It cannot say which member differs, hence the values in the
        // message.
        EXPECT_EQ(memcmp(&d.front, &want, sizeof want), 0)
            << c.what << ": fail " << d.front.failOp << " depth-fail " << d.front.depthFailOp << " pass "
            << d.front.passOp << " compare " << d.front.compareOp << " masks " << d.front.compareMask << "/"
            << d.front.writeMask << " ref " << d.front.reference;
        // The input has one set of stencil words, so the back face has to repeat the front face
        // exactly.
        EXPECT_EQ(memcmp(&d.back, &d.front, sizeof want), 0) << c.what;
    }
    // Stencil off: faces all zero whatever the stencil words hold.
    ml_vk_draw_state s = plain_state();
    // Neither 0x9999 nor 0x1234 is an accepted value. Result 0 shows that these words are not
    // validated while stencil_enable is 0.
    s.stencil_func = 0x9999, s.stencil_fail = 0x1234, s.stencil_ref = 77;
    VkPipelineDepthStencilStateCreateInfo d;
    ASSERT_EQ(depth(s, &d), 0);
    const VkStencilOpState zero = {};
    EXPECT_EQ(d.stencilTestEnable, VK_FALSE);
    EXPECT_EQ(memcmp(&d.front, &zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(&d.back, &zero, sizeof zero), 0);
}

TEST(vk_state, equivalent_stencil_states_give_identical_records)
{
    // Function ALWAYS: whatever the fail operation and read mask, the same record.
    VkPipelineDepthStencilStateCreateInfo first;
    // The first record becomes the reference for the other eleven combinations of four fail
    // operations and three read masks; on that first round the record is compared with itself.
    bool have = false;
    for (uint32_t fail : {0x1E00u, 0x1E01u, 0x150Au, 0u})
        for (uint32_t read : {0x00u, 0x0Fu, 0xFFu}) {
            ml_vk_draw_state s = plain_state();
            // The pass operation has to be a real write. With KEEP there, the reduction would
            // switch the test off and the records would match without showing that the fail
            // operation and read mask were normalised.
            s.stencil_enable = 1, s.stencil_func = ALWAYS, s.stencil_zpass = 0x1E02, s.stencil_fail = fail;
            s.stencil_func_mask = read, s.stencil_ref = 0x40;
            VkPipelineDepthStencilStateCreateInfo d;
            ASSERT_EQ(depth(s, &d), 0);
            if (!have)
                first = d, have = true;
            EXPECT_EQ(memcmp(&first, &d, sizeof d), 0) << "fail " << std::hex << fail << " read mask " << read;
        }
}

TEST(vk_state, attachment_write_mask)
{
    // In the expected value, 1 stands for colour and 2 for the depth-stencil attachment, so a
    // depth write and a stencil write share one bit. Colour and depth count only if a fragment can
    // pass all enabled tests; stencil counts if some operation other than KEEP can be reached.
    const struct {
        const char *what;
        // Alpha NEVER discards a fragment before depth and stencil matter, so that row expects 0
        // even with REPLACE in all three operations. The function word counts only while its
        // enable word is set.
        uint32_t alpha_on, alpha_func, mask, depth_on, depth_func, depth_write;
        // With stencil LESS and depth NEVER, fragments that pass the stencil test end in
        // depth-fail: INVERT there gives 2, and INVERT on pass gives 0. The write mask counts by
        // its low 8 bits, so 0x100 writes nothing.
        uint32_t stencil_on, func, fail, zfail, zpass, write_mask;
        // No error is reported for unknown words. In the last row function 0x9999 is neither NEVER
        // nor ALWAYS, so a failure is possible, and 0x4444 is not KEEP, so it counts as a write: 1
        // for colour plus 2 for stencil gives 3.
        uint32_t expected;
    } cases[] = {
        {"colour and depth", 0, 0, 0x01010101, 1, LESS, 1, 0, 0, 0, 0, 0, 0, 3},
        {"alpha-only colour mask still writes colour", 0, 0, 0x01000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {"no colour channels, no depth write", 0, 0, 0xFEFEFEFE, 1, LESS, 0, 0, 0, 0, 0, 0, 0, 0},
        {"depth writes without a test do not count", 0, 0, 0, 0, LESS, 1, 0, 0, 0, 0, 0, 0, 0},
        {"alpha never kills everything", 1, NEVER, 0x01010101, 1, LESS, 1, 1, ALWAYS, REPLACE, REPLACE, REPLACE,
         0xFF, 0},
        {"alpha never while alpha test is off counts for nothing", 0, NEVER, 0x01010101, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         1},
        {"depth never: no colour, no depth write", 0, 0, 0x01010101, 1, NEVER, 1, 0, 0, 0, 0, 0, 0, 0},
        {"depth never: stencil depth-fail still writes", 0, 0, 0x01010101, 1, NEVER, 1, 1, LESS, KEEP, INVERT, KEEP,
         0xFF, 2},
        {"depth never: stencil fail still writes", 0, 0, 0x01010101, 1, NEVER, 1, 1, LESS, INVERT, KEEP, KEEP, 0xFF,
         2},
        {"depth never: a pass operation cannot happen", 0, 0, 0x01010101, 1, NEVER, 1, 1, LESS, KEEP, KEEP, INVERT,
         0xFF, 0},
        {"stencil never: nothing passes, fail writes", 0, 0, 0x01010101, 1, LESS, 1, 1, NEVER, REPLACE, KEEP, KEEP,
         0xFF, 2},
        {"stencil never with only a pass op", 0, 0, 0x01010101, 0, 0, 0, 1, NEVER, KEEP, KEEP, REPLACE, 0xFF, 0},
        {"stencil write mask 0 writes nothing", 0, 0, 0, 0, 0, 0, 1, LESS, INVERT, INVERT, INVERT, 0x100, 0},
        {"stencil always with a fail op writes nothing", 0, 0, 0, 0, 0, 0, 1, ALWAYS, INVERT, KEEP, KEEP, 0xFF, 0},
        {"stencil pass op writes", 0, 0, 0, 0, 0, 0, 1, EQUAL, KEEP, KEEP, 0x8507, 0xFF, 2},
        {"depth-fail needs a depth that may fail", 0, 0, 0, 1, ALWAYS, 0, 1, EQUAL, KEEP, INVERT, KEEP, 0xFF, 0},
        {"raw values, not validated", 0, 0, 0x01010101, 0, 0, 0, 1, 0x9999, 0x4444, KEEP, KEEP, 0xFF, 3},
    };
    for (const auto &c : cases) {
        ml_vk_draw_state s = plain_state();
        s.alpha_test_enable = c.alpha_on, s.alpha_func = c.alpha_func, s.color_mask = c.mask;
        s.depth_test_enable = c.depth_on, s.depth_func = c.depth_func, s.depth_write = c.depth_write;
        s.stencil_enable = c.stencil_on, s.stencil_func = c.func;
        s.stencil_fail = c.fail, s.stencil_zfail = c.zfail, s.stencil_zpass = c.zpass;
        s.stencil_write_mask = c.write_mask;
        EXPECT_EQ(ml_vk_attachment_write_mask(&s), c.expected) << c.what;
    }
}

TEST(vk_state, cull_modes_and_front_faces)
{
    // With culling off the front face is expected as counter-clockwise even where the word says
    // 0x900, so an unused winding makes no difference to the output. With culling on, both words
    // are validated, and zeros are refused. In the -8 rows the last two columns are placeholders
    // that are not compared.
    const struct {
        uint32_t enable, face, front;
        int result;
        VkCullModeFlags cull;
        VkFrontFace vk_front;
    } cases[] = {
        {1, 0x404, 0x900, 0, VK_CULL_MODE_FRONT_BIT, VK_FRONT_FACE_CLOCKWISE},
        {1, 0x405, 0x901, 0, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {1, 0x408, 0x900, 0, VK_CULL_MODE_FRONT_AND_BACK, VK_FRONT_FACE_CLOCKWISE},
        {1, 0x406, 0x900, -8, 0, VK_FRONT_FACE_CLOCKWISE},
        {1, 0x405, 0x902, -8, 0, VK_FRONT_FACE_CLOCKWISE},
        {1, 0, 0, -8, 0, VK_FRONT_FACE_CLOCKWISE},
        // Culling off: the words may never have been written.
        {0, 0, 0, 0, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {0, 0x404, 0x900, 0, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE},
    };
    for (const auto &c : cases) {
        ml_vk_draw_state s = plain_state();
        s.cull_enable = c.enable, s.cull_face = c.face, s.front_face = c.front;
        // 0x77 is no result the table expects, so an output that a successful call left unwritten
        // shows up in the comparisons below.
        VkCullModeFlags cull = 0x77;
        VkFrontFace front = (VkFrontFace)0x77;
        ASSERT_EQ(ml_vk_cull_state(&s, &cull, &front), c.result) << std::hex << c.face << " " << c.front;
        if (c.result == 0) {
            EXPECT_EQ(cull, c.cull);
            EXPECT_EQ(front, c.vk_front);
        }
    }
}

// ---- Samplers ------------------------------------------------------------------------------------

nv2a_texture_desc texture(uint32_t w, uint32_t h, uint32_t levels, uint32_t min, uint32_t mag, uint32_t u = 1,
                          uint32_t v = 1, uint32_t cube = 0)
{
    // Builds a descriptor whose filter word carries minification in bits 16 to 23 and
    // magnification from bit 24 up; minification 6 with magnification 2 gives 0x02060000. The
    // address modes default to 1, which repeats, and the fourth field follows the width as w * 4.
    return {0x1000, w, h, w * 4, 0x12, u, v, levels, min << 16 | mag << 24, cube, 0};
}

TEST(vk_state, sampler_filters_mip_levels_and_address_modes)
{
    const VkFilter N = VK_FILTER_NEAREST, L = VK_FILTER_LINEAR;
    const VkSamplerMipmapMode MN = VK_SAMPLER_MIPMAP_MODE_NEAREST, ML = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    const VkSamplerAddressMode REP = VK_SAMPLER_ADDRESS_MODE_REPEAT, MIR = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
                               CL = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Minification 3 to 6 asks for mip levels. Where none can be used, 3 and 5 are expected to
    // minify linearly, though with mips they use nearest within a level. A cube map ignores its
    // filter and address words, samples linearly, clamps and gets no mips; it must be square,
    // non-empty and at most 2048 wide.
    const struct {
        const char *what;
        nv2a_texture_desc t;
        int result;
        // The defaults let the refused rows stop after the result code; their remaining fields are
        // not compared.
        VkFilter mag = VK_FILTER_NEAREST, min = VK_FILTER_NEAREST;
        VkSamplerMipmapMode mip = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        // With mips in use this is the last level's index, so 9 levels give 8 and 3 levels give 2.
        // It is 0 when one level is sampled, as for the 2x256 texture in spite of its 9 levels, or
        // for minification 7.
        float max_lod = 0;
        // Address words map 1 to repeat, 2 to mirrored repeat and 3 to clamp; 0 and 4, just
        // outside that range, are refused.
        VkSamplerAddressMode u = VK_SAMPLER_ADDRESS_MODE_REPEAT, v = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    } cases[] = {
        {"256x64, 9 levels, trilinear", texture(256, 64, 9, 6, 2), 0, L, L, ML, 8, REP, REP},
        {"256x64, 1 level: no mips", texture(256, 64, 1, 6, 2), 0, L, L, ML, 0, REP, REP},
        {"2x256 never gets mips", texture(2, 256, 9, 6, 2), 0, L, L, ML, 0, REP, REP},
        {"5x5, 3 levels", texture(5, 5, 3, 4, 1), 0, N, L, MN, 2, REP, REP},
        {"min 1", texture(64, 64, 7, 1, 1), 0, N, N, MN, 0, REP, REP},
        {"min 2", texture(64, 64, 7, 2, 1), 0, N, L, MN, 0, REP, REP},
        {"min 3 with mips", texture(64, 64, 7, 3, 2), 0, L, N, MN, 6, REP, REP},
        {"min 3 on one level minifies linearly", texture(64, 64, 1, 3, 2), 0, L, L, MN, 0, REP, REP},
        {"min 4 with mips", texture(64, 64, 7, 4, 2), 0, L, L, MN, 6, REP, REP},
        {"min 5 with mips", texture(64, 64, 7, 5, 2), 0, L, N, ML, 6, REP, REP},
        {"min 5 without", texture(64, 64, 1, 5, 2), 0, L, L, ML, 0, REP, REP},
        {"min 7 convolution", texture(64, 64, 7, 7, 4), 0, L, L, MN, 0, REP, REP},
        {"mirror and clamp", texture(32, 32, 1, 2, 2, 2, 3), 0, L, L, MN, 0, MIR, CL},
        {"cube 2048, filter and address words unread", texture(2048, 2048, 12, 0, 0, 9, 9, 1), 0, L, L, MN, 0, CL,
         CL},
        {"cube 64x32", texture(64, 32, 1, 2, 2, 1, 1, 1), -8},
        {"cube 4096", texture(4096, 4096, 1, 2, 2, 1, 1, 1), -8},
        {"cube of width 0", texture(0, 0, 1, 2, 2, 1, 1, 1), -8},
        {"magnification 3", texture(64, 64, 1, 2, 3), -8},
        {"magnification 0", texture(64, 64, 1, 2, 0), -8},
        {"minification 0", texture(64, 64, 1, 0, 2), -8},
        {"minification 8", texture(64, 64, 1, 8, 2), -8},
        {"address 4", texture(64, 64, 1, 2, 2, 4, 1), -8},
        {"address 0", texture(64, 64, 1, 2, 2, 1, 0), -8},
    };
    for (const auto &c : cases) {
        VkSamplerCreateInfo s;
        ASSERT_EQ(sampler(c.t, &s), c.result) << c.what;
        if (c.result != 0)
            continue;
        EXPECT_EQ(s.sType, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        EXPECT_EQ(s.pNext, nullptr);
        EXPECT_EQ(s.magFilter, c.mag) << c.what;
        EXPECT_EQ(s.minFilter, c.min) << c.what;
        EXPECT_EQ(s.mipmapMode, c.mip) << c.what;
        EXPECT_EQ(s.maxLod, c.max_lod) << c.what;
        EXPECT_EQ(s.addressModeU, c.u) << c.what;
        EXPECT_EQ(s.addressModeV, c.v) << c.what;
        // The descriptor has no third address word, so W is the same for every texture.
        EXPECT_EQ(s.addressModeW, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
        EXPECT_EQ(s.mipLodBias, 0.0f);
        EXPECT_EQ(s.minLod, 0.0f);
        EXPECT_EQ(s.compareEnable, VK_FALSE);
        EXPECT_EQ(s.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
        EXPECT_EQ(s.unnormalizedCoordinates, VK_FALSE);
        // ml_vk_sampler_state takes no level argument: it uses the one chosen earlier in the
        // process by ml_vk_sampler_anisotropy_enable. This check therefore has to run before any
        // test that chooses a level, or the mipmapped rows with minification 4 and 6 would have
        // anisotropy on.
        EXPECT_EQ(s.anisotropyEnable, VK_FALSE) << "no anisotropy level chosen in this process";
    }
    // Other bits of the filter word are ignored.
    nv2a_texture_desc t = texture(64, 64, 7, 6, 2);
    VkSamplerCreateInfo a, b;
    ASSERT_EQ(sampler(t, &a), 0);
    // Sets the low 16 bits and the top four, turning 0x02060000 into 0xF206FFFF. Minification in
    // bits 16 to 23 and magnification in bits 24 to 27 keep their values, so magnification must be
    // read as four bits and not as the whole top byte.
    t.filter |= 0xF000FFFF;
    ASSERT_EQ(sampler(t, &b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

// ---- Anisotropy on a lavapipe device ---------------------------------------------------------------

// A zeroed Vulkan record of the given structure type.
template <class T>
T vk_info(VkStructureType type)
{
    // Zeroing first makes pNext null and every count and flag 0, so callers fill in only what they
    // use.
    T v;
    memset(&v, 0, sizeof v);
    v.sType = type;
    return v;
}

// A Vulkan instance on Mesa's software rasteriser with the validation layer
// (synchronisation checks on); every message it reports is kept and fails.
struct lavapipe {
    // The handles stay null until open() creates them, and the destructor goes by that, so an
    // open() that stopped halfway is still cleaned up correctly.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    std::vector<std::string> messages;

    static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT *data, void *user)
    {
        // The user pointer is the address given to Vulkan in open(), so the object must stay where
        // it is while the instance lives. Messages are stored here and judged at the end of the
        // test.
        static_cast<lavapipe *>(user)->messages.push_back(data->pMessage ? data->pMessage : "(no text)");
        // VK_FALSE lets the Vulkan call that caused the message carry on; VK_TRUE would ask the
        // layer to abort it.
        return VK_FALSE;
    }

    // "" on success, else what failed.
    std::string open(void)
    {
        // The loader looks for drivers while creating the instance, so this has to come before
        // vkCreateInstance. Older loaders read the first variable and newer ones the second; the
        // final 1 replaces whatever the environment held.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        const char *layers[] = {"VK_LAYER_KHRONOS_validation"};
        const char *extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
        auto features = vk_info<VkValidationFeaturesEXT>(VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT);
        features.enabledValidationFeatureCount = 1;
        features.pEnabledValidationFeatures = enables;
        auto mi = vk_info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        mi.pNext = &features;
        mi.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = on_message;
        mi.pUserData = this;
        auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        app.apiVersion = VK_API_VERSION_1_0;
        auto ci = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        // The chain runs from the instance record to the messenger record to the validation
        // features. A messenger chained here reports on vkCreateInstance and vkDestroyInstance
        // themselves, when no messenger object exists.
        ci.pNext = &mi;
        ci.pApplicationInfo = &app;
        ci.enabledLayerCount = 1;
        ci.ppEnabledLayerNames = layers;
        ci.enabledExtensionCount = 1;
        ci.ppEnabledExtensionNames = extensions;
        // A missing validation layer makes this call fail, so the test reports an error instead of
        // passing with nothing validated.
        if (const VkResult r = vkCreateInstance(&ci, nullptr, &instance); r != VK_SUCCESS)
            return "vkCreateInstance with the validation layer: " + std::to_string(r);
        // The debug messenger functions belong to an extension, so they are fetched through the
        // instance and the pointer may be null.
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(instance,
                                                                                "vkCreateDebugUtilsMessengerEXT");
        mi.pNext = nullptr;  // the instance's own messenger takes no validation features
        if (!create || create(instance, &mi, nullptr, &messenger) != VK_SUCCESS)
            return "debug messenger";
        // There is room for one device. VK_INCOMPLETE means that more exist and the first was
        // still returned, so it counts as success below.
        uint32_t n = 1;
        const VkResult r = vkEnumeratePhysicalDevices(instance, &n, &physical);
        if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0)
            return "no lavapipe device";
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(physical, &p);
        // Confirms that the driver choice made through the environment took effect, since another
        // device could have different limits and messages.
        if (p.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU)
            return std::string("not the software device: ") + p.deviceName;
        return "";
    }

    ~lavapipe()
    {
        // The messenger is a child of the instance and has to go first. A device created from this
        // instance must already be destroyed by its owner at this point.
        if (messenger) {
            auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
                instance, "vkDestroyDebugUtilsMessengerEXT");
            destroy(instance, messenger, nullptr);
        }
        if (instance)
            vkDestroyInstance(instance, nullptr);
    }
};

struct aniso_case {
    const char *name;
    const char *env;  // null: unset
    float wanted;     // before the device's limit; 0: off
};

class vk_state_device : public ::testing::TestWithParam<aniso_case> {};

TEST_P(vk_state_device, anisotropy_level_switches_the_feature_and_its_samplers_pass_validation)
{
    // The order matters: the level is chosen from the environment, that choice fills the feature
    // record, the device is created with the record, and only then are samplers made on it.
    const aniso_case &c = GetParam();
    lavapipe vk;
    const std::string err = vk.open();
    ASSERT_EQ(err, "");
    VkPhysicalDeviceFeatures supported;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceFeatures(vk.physical, &supported);
    vkGetPhysicalDeviceProperties(vk.physical, &props);
    ASSERT_TRUE(supported.samplerAnisotropy) << "lavapipe is expected to filter anisotropically";
    const float limit = props.limits.maxSamplerAnisotropy;
    // Repeats the expected clamping. With a device limit of 16, a wanted 64 gives 16 and 4.5 stays
    // 4.5, while anything up to 1 means off, as one sample is no anisotropy.
    const float level = c.wanted > limit ? limit : c.wanted > 1.0f ? c.wanted : 0.0f;

    // The environment outlives a case when several share a process, so the unset case has to
    // remove the variable explicitly to reach the default of 8.
    if (c.env)
        setenv("MARLUNE_VULKAN_ANISO", c.env, 1);
    else
        unsetenv("MARLUNE_VULKAN_ANISO");
    VkPhysicalDeviceFeatures enabled = {};
    testing::internal::CaptureStderr();
    ml_vk_sampler_anisotropy_enable(vk.physical, &enabled);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(enabled.samplerAnisotropy, level > 0 ? VK_TRUE : VK_FALSE);
    // The level is printed when it changes (the cases may share a process).
    static float s_previous_level = 0.0f;
    char line[64];
    // The fraction is rounded for printing only: 4.5 is shown without decimals, while the samplers
    // below are expected to use exactly 4.5.
    snprintf(line, sizeof line, "[Vulkan] anisotropic filtering %.0fx\n", level);
    EXPECT_EQ(log, level > 0 && level != s_previous_level ? std::string(line) : std::string());
    // A level of 0 is remembered too, though it prints nothing. After the cases that switch
    // anisotropy off, the next non-zero level counts as a change and is printed again.
    s_previous_level = level;

    float queue_priority = 1.0f;
    auto qi = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    // No work is submitted; the queue is there because Vulkan 1.0 requires a device to be created
    // with at least one.
    qi.queueFamilyIndex = 0;
    qi.queueCount = 1;
    qi.pQueuePriorities = &queue_priority;
    auto di = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    // A feature must be enabled when the device is created. Without samplerAnisotropy here, each
    // sampler with anisotropyEnable set would raise a validation error.
    di.pEnabledFeatures = &enabled;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(vk.physical, &di, nullptr, &device), VK_SUCCESS);

    // Every kind of sampler a guest texture can ask for, made on the device.
    const nv2a_texture_desc textures[] = {
        texture(256, 64, 9, 6, 2),  texture(256, 64, 9, 4, 1), texture(256, 64, 9, 5, 2),
        texture(256, 64, 9, 3, 2),  texture(256, 64, 1, 6, 2), texture(16, 16, 1, 1, 1, 2, 3),
        texture(8, 8, 4, 7, 4, 3, 2), texture(128, 128, 8, 0, 0, 0, 0, 1),
    };
    // The first texture in the list is the first to use anisotropy, and the expected note quotes
    // its minification 6 and 9 levels. Moving another anisotropic texture to the front would
    // change that text.
    testing::internal::CaptureStderr();
    for (const nv2a_texture_desc &t : textures) {
        VkSamplerCreateInfo si;
        ASSERT_EQ(ml_vk_sampler_state(&t, &si), 0);
        // Anisotropy is expected only with mips and linear filtering within a level, which is
        // minification 4 or 6. Of the eight textures that leaves the first two; the fifth also has
        // minification 6 but a single level.
        const bool aniso = t.levels >= 2 && !t.cube && ((t.filter >> 16 & 0xFF) == 4 || (t.filter >> 16 & 0xFF) == 6);
        EXPECT_EQ(si.anisotropyEnable, aniso && level > 0 ? VK_TRUE : VK_FALSE);
        if (si.anisotropyEnable) {
            EXPECT_EQ(si.maxAnisotropy, level);
        }
        VkSampler s = VK_NULL_HANDLE;
        // Besides the result code, this call runs the validation layer over the sampler record;
        // its complaints end up in vk.messages.
        EXPECT_EQ(vkCreateSampler(device, &si, nullptr, &s), VK_SUCCESS);
        // Destroying a null handle is allowed, so no check is needed when creation failed.
        vkDestroySampler(device, s, nullptr);
    }
    const std::string used = testing::internal::GetCapturedStderr();
    // The first anisotropic sampler of the process says so, once.
    static bool s_noted = false;
    EXPECT_EQ(used, level > 0 && !s_noted ? "[Vulkan] anisotropic sampling in use (min filter 6, 9 levels)\n" : "");
    // Cases with level 0 leave the flag alone, so the note is still expected from the first later
    // case that has anisotropy on.
    s_noted = s_noted || level > 0;
    // The device goes before the message check, so complaints about its destruction, such as
    // objects still alive, are counted, and before vk leaves scope and destroys the instance.
    vkDestroyDevice(device, nullptr);
    EXPECT_TRUE(vk.messages.empty()) << vk.messages.size() << " validation messages, the first: "
                                     << (vk.messages.empty() ? "" : vk.messages[0]);
}

// GoogleTest accepts only letters, digits and underscores in such names, and they must be unique,
// which is why the case for 4.5 is called 4_5.
std::string aniso_name(const ::testing::TestParamInfo<aniso_case> &info) { return info.param.name; }

// Besides ordinary levels, the values cover the absent variable (default 8), a fraction, 1 and 0
// as ways to switch off, text that parses to no usable number, and a request expected to be cut to
// the device's limit.
INSTANTIATE_TEST_SUITE_P(levels, vk_state_device,
                         ::testing::Values(aniso_case{"unset", nullptr, 8.0f}, aniso_case{"16", "16", 16.0f},
                                           aniso_case{"4_5", "4.5", 4.5f}, aniso_case{"1", "1", 0.0f},
                                           aniso_case{"0", "0", 0.0f}, aniso_case{"nan", "nan", 0.0f},
                                           aniso_case{"above_limit", "64", 64.0f}),
                         aniso_name);

} // namespace
