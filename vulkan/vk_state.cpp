/*
 * Translates the raw state words of a draw or a texture, many in OpenGL numbering, into the Vulkan
 * structures for blending, depth and stencil, culling and sampling. The translators return 0, -3
 * for a null argument or -8 for a value they have no translation for, and outputs may be partly
 * filled after -8. ml_vk_draw_state_check runs the draw translators on scratch outputs to learn
 * whether a state is usable. The anisotropy level is the one setting shared between calls:
 * ml_vk_sampler_anisotropy_enable stores it and ml_vk_sampler_state reads it, so it has to be set
 * before samplers are made.
 */
#include "vulkan/vk_state.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Maximum sampler anisotropy; 0 = anisotropic filtering off.
float s_anisotropy;
// The "anisotropic sampling in use" line has been printed.
int noted;

constexpr uint32_t FUNC_NEVER = 0x200, FUNC_ALWAYS = 0x207;
constexpr uint32_t OP_KEEP = 0x1E00;

// A compare function 0x200 + n to the Vulkan compare operation n; -8 outside 0x200..0x207.
int compare_op(uint32_t func, VkCompareOp *out)
{
    if (func < FUNC_NEVER || func > FUNC_ALWAYS)
        return -8;
    *out = (VkCompareOp)(func - FUNC_NEVER);  // NEVER, LESS, EQUAL, ... ALWAYS in the same order
    return 0;
}

// A table is needed because Vulkan orders its factors differently: 0x302 is source alpha, which is
// 6 in Vulkan, while counting on from source colour (2) would give 4, destination colour. On -8
// *out is left as it was.
int blend_factor(uint32_t v, VkBlendFactor *out)
{
    switch (v) {
    case 0: *out = VK_BLEND_FACTOR_ZERO; return 0;
    case 1: *out = VK_BLEND_FACTOR_ONE; return 0;
    case 0x300: *out = VK_BLEND_FACTOR_SRC_COLOR; return 0;
    case 0x301: *out = VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR; return 0;
    case 0x302: *out = VK_BLEND_FACTOR_SRC_ALPHA; return 0;
    case 0x303: *out = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA; return 0;
    case 0x304: *out = VK_BLEND_FACTOR_DST_ALPHA; return 0;
    case 0x305: *out = VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA; return 0;
    case 0x306: *out = VK_BLEND_FACTOR_DST_COLOR; return 0;
    case 0x307: *out = VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR; return 0;
    case 0x308: *out = VK_BLEND_FACTOR_SRC_ALPHA_SATURATE; return 0;
    case 0x8001: *out = VK_BLEND_FACTOR_CONSTANT_COLOR; return 0;
    case 0x8002: *out = VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR; return 0;
    case 0x8003: *out = VK_BLEND_FACTOR_CONSTANT_ALPHA; return 0;
    case 0x8004: *out = VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA; return 0;
    default: return -8;
    }
}

// A zero word counts as ADD, the same as 0x8006, so a state whose equation was never set still
// blends.
int blend_op(uint32_t v, VkBlendOp *out)
{
    switch (v) {
    case 0:
    case 0x8006: *out = VK_BLEND_OP_ADD; return 0;
    case 0x8007: *out = VK_BLEND_OP_MIN; return 0;
    case 0x8008: *out = VK_BLEND_OP_MAX; return 0;
    case 0x800A: *out = VK_BLEND_OP_SUBTRACT; return 0;
    case 0x800B: *out = VK_BLEND_OP_REVERSE_SUBTRACT; return 0;
    default: return -8;
    }
}

// Zero here means ZERO, not KEEP, although KEEP is the zero value in Vulkan; a cleared raw state
// therefore does not translate to a cleared Vulkan one.
int stencil_op(uint32_t v, VkStencilOp *out)
{
    switch (v) {
    case 0: *out = VK_STENCIL_OP_ZERO; return 0;
    case 0x1E00: *out = VK_STENCIL_OP_KEEP; return 0;
    case 0x1E01: *out = VK_STENCIL_OP_REPLACE; return 0;
    case 0x1E02: *out = VK_STENCIL_OP_INCREMENT_AND_CLAMP; return 0;
    case 0x1E03: *out = VK_STENCIL_OP_DECREMENT_AND_CLAMP; return 0;
    case 0x150A: *out = VK_STENCIL_OP_INVERT; return 0;
    case 0x8507: *out = VK_STENCIL_OP_INCREMENT_AND_WRAP; return 0;
    case 0x8508: *out = VK_STENCIL_OP_DECREMENT_AND_WRAP; return 0;
    default: return -8;
    }
}

// Which stencil and depth outcomes a draw can reach, from the raw enumerants
// (0x200 NEVER, 0x207 ALWAYS); the reductions of the stencil state and the
// attachment write mask both rest on these four terms.
struct reach {
    bool stencil_may_fail, stencil_may_pass, depth_may_fail, depth_may_pass;
};

// The stencil terms ignore stencil_enable, so callers must test it themselves. With the depth test
// off, depth counts as passing and never failing, whatever depth_func holds.
reach reach_of(const ml_vk_draw_state *s)
{
    reach r;
    r.stencil_may_fail = s->stencil_func != FUNC_ALWAYS;
    r.stencil_may_pass = s->stencil_func != FUNC_NEVER;
    r.depth_may_fail = s->depth_test_enable && s->depth_func != FUNC_ALWAYS;
    r.depth_may_pass = !s->depth_test_enable || s->depth_func != FUNC_NEVER;
    return r;
}

// The argument must not be zero, for which __builtin_clz is undefined; the one caller passes at
// least 4. 256 has 23 leading zeros, giving 8.
uint32_t floor_log2(uint32_t v) { return 31u - (uint32_t)__builtin_clz(v); }

} // namespace

// Each channel has its own byte and only that byte's lowest bit counts: 0x00010101 enables red,
// green and blue but not alpha.
VkColorComponentFlags ml_vk_color_write_mask(uint32_t word)
{
    VkColorComponentFlags m = 0;
    if (word & 1u << 16)
        m |= VK_COLOR_COMPONENT_R_BIT;
    if (word & 1u << 8)
        m |= VK_COLOR_COMPONENT_G_BIT;
    if (word & 1u)
        m |= VK_COLOR_COMPONENT_B_BIT;
    if (word & 1u << 24)
        m |= VK_COLOR_COMPONENT_A_BIT;
    return m;
}

int ml_vk_blend_state(const ml_vk_draw_state *state, VkPipelineColorBlendAttachmentState *out, float constants[4])
{
    if (!state || !out || !constants)
        return -3;
    memset(out, 0, sizeof *out);
    out->colorWriteMask = ml_vk_color_write_mask(state->color_mask);
    // The colour is packed with alpha in the top byte, then red, green and blue: 0x80FF0000 gives
    // constants 1, 0, 0 and about 0.502. They are filled in even when blending is off.
    const uint32_t c = state->blend_color;
    constants[0] = (float)((c >> 16) & 0xFF) / 255.0f;
    constants[1] = (float)((c >> 8) & 0xFF) / 255.0f;
    constants[2] = (float)(c & 0xFF) / 255.0f;
    constants[3] = (float)(c >> 24) / 255.0f;

    // With blending off these defaults stay and the raw blend words are not read, so stale or
    // unknown values there neither fail the call nor make two equivalent states differ.
    VkBlendFactor src = VK_BLEND_FACTOR_ONE, dst = VK_BLEND_FACTOR_ZERO;
    VkBlendOp op = VK_BLEND_OP_ADD;
    if (state->blend_enable) {
        if (blend_op(state->blend_equation, &op) != 0)
            return -8;
        // MIN and MAX ignore the factors: they are not read.
        if (op != VK_BLEND_OP_MIN && op != VK_BLEND_OP_MAX &&
            (blend_factor(state->blend_src, &src) != 0 || blend_factor(state->blend_dst, &dst) != 0))
            return -8;
    }
    out->blendEnable = state->blend_enable ? VK_TRUE : VK_FALSE;
    out->srcColorBlendFactor = out->srcAlphaBlendFactor = src;
    out->dstColorBlendFactor = out->dstAlphaBlendFactor = dst;
    out->colorBlendOp = out->alphaBlendOp = op;
    return 0;
}

int ml_vk_depth_state(const ml_vk_draw_state *state, VkPipelineDepthStencilStateCreateInfo *out)
{
    if (!state || !out)
        return -3;
    memset(out, 0, sizeof *out);
    out->sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // With the depth test off, depth_func is not read and depth writes stay off too, since Vulkan
    // writes depth only while the test is enabled.
    out->depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (state->depth_test_enable) {
        if (compare_op(state->depth_func, &out->depthCompareOp) != 0)
            return -8;
        out->depthTestEnable = VK_TRUE;
        out->depthWriteEnable = state->depth_write ? VK_TRUE : VK_FALSE;
    }
    if (!state->stencil_enable)
        return 0;

    VkCompareOp func;
    VkStencilOp fail, depth_fail, pass;
    // All four words are checked before any reduction, so an unknown operation is refused even if
    // the draw could never reach it.
    if (compare_op(state->stencil_func, &func) != 0 || stencil_op(state->stencil_fail, &fail) != 0 ||
        stencil_op(state->stencil_zfail, &depth_fail) != 0 || stencil_op(state->stencil_zpass, &pass) != 0)
        return -8;
    // An operation that cannot run, or cannot write because the mask is zero, becomes KEEP, so
    // states that behave alike give identical results. With func ALWAYS and the depth test off,
    // for example, fail and depth_fail both turn into KEEP and only pass survives.
    const reach r = reach_of(state);
    const uint32_t write_mask = state->stencil_write_mask & 0xFF;
    if (!write_mask || !r.stencil_may_fail)
        fail = VK_STENCIL_OP_KEEP;
    if (!write_mask || !r.stencil_may_pass || !r.depth_may_fail)
        depth_fail = VK_STENCIL_OP_KEEP;
    if (!write_mask || !r.stencil_may_pass || !r.depth_may_pass)
        pass = VK_STENCIL_OP_KEEP;
    const bool writes = fail != VK_STENCIL_OP_KEEP || depth_fail != VK_STENCIL_OP_KEEP || pass != VK_STENCIL_OP_KEEP;
    if (func == VK_COMPARE_OP_ALWAYS && !writes)
        return 0;  // the test can change nothing: off, faces all zero
    // NEVER and ALWAYS do not look at the stored value, so the compare mask is dropped for them.
    // The reference must still be kept when an operation is REPLACE, because it is the value
    // written: ALWAYS with pass REPLACE and reference 0x180 gives compare mask 0 and reference
    // 0x80.
    const bool trivial = func == VK_COMPARE_OP_NEVER || func == VK_COMPARE_OP_ALWAYS;
    const bool replaces =
        fail == VK_STENCIL_OP_REPLACE || depth_fail == VK_STENCIL_OP_REPLACE || pass == VK_STENCIL_OP_REPLACE;
    VkStencilOpState face;
    face.failOp = fail;
    face.passOp = pass;
    face.depthFailOp = depth_fail;
    face.compareOp = func;
    face.compareMask = trivial ? 0 : state->stencil_func_mask & 0xFF;
    // A test such as EQUAL with every operation at KEEP stays enabled because it still rejects
    // fragments, but its write mask becomes 0.
    face.writeMask = writes ? write_mask : 0;
    face.reference = (!trivial || replaces) ? state->stencil_ref & 0xFF : 0;
    out->stencilTestEnable = VK_TRUE;
    out->front = face;
    out->back = face;
    return 0;
}

// Returns bit 0 when the draw can change colour and bit 1 when it can change depth or stencil.
// Values are not validated here. An alpha test of NEVER discards every fragment, so nothing is
// written.
uint32_t ml_vk_attachment_write_mask(const ml_vk_draw_state *state)
{
    if (!state || (state->alpha_test_enable && state->alpha_func == FUNC_NEVER))
        return 0;
    const reach r = reach_of(state);
    const bool stencil = state->stencil_enable != 0;
    const bool fragments_pass = r.depth_may_pass && (!stencil || r.stencil_may_pass);
    uint32_t mask = 0;
    // The mask covers the same four bits that ml_vk_color_write_mask reads; other bits in the word
    // enable no channel.
    if ((state->color_mask & 0x01010101u) && fragments_pass)
        mask |= 1;
    const bool depth_written = state->depth_test_enable && state->depth_write && fragments_pass;
    // Stencil can be written even when no fragment passes: with depth_func NEVER and zfail REPLACE
    // the result is 2, although colour and depth stay untouched. The three terms follow the same
    // reachability rules as the reductions in ml_vk_depth_state.
    const bool stencil_written =
        stencil && (state->stencil_write_mask & 0xFF) &&
        ((r.stencil_may_fail && state->stencil_fail != OP_KEEP) ||
         (r.stencil_may_pass && r.depth_may_fail && state->stencil_zfail != OP_KEEP) ||
         (r.stencil_may_pass && r.depth_may_pass && state->stencil_zpass != OP_KEEP));
    if (depth_written || stencil_written)
        mask |= 2;
    return mask;
}

int ml_vk_draw_state_check(const ml_vk_draw_state *state)
{
    if (!state)
        return -3;
    // The alpha function has no translator in this group, so its range is checked here, and only
    // while the alpha test is on.
    if (state->alpha_test_enable && (state->alpha_func < FUNC_NEVER || state->alpha_func > FUNC_ALWAYS))
        return -8;
    VkCullModeFlags cull;
    VkFrontFace front;
    // The translators run in turn until one fails, and its code is returned; their outputs are
    // thrown away.
    int r = ml_vk_cull_state(state, &cull, &front);
    VkPipelineDepthStencilStateCreateInfo ds;
    if (r == 0)
        r = ml_vk_depth_state(state, &ds);
    VkPipelineColorBlendAttachmentState blend;
    float constants[4];
    if (r == 0)
        r = ml_vk_blend_state(state, &blend, constants);
    return r;
}

int ml_vk_cull_state(const ml_vk_draw_state *state, VkCullModeFlags *cull, VkFrontFace *front)
{
    if (!state || !cull || !front)
        return -3;
    *cull = VK_CULL_MODE_NONE;
    *front = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // With culling off neither face word is read, so unknown values in them are accepted. With it
    // on both must be valid, even for 0x408, where the winding makes no difference.
    if (!state->cull_enable)
        return 0;
    switch (state->cull_face) {
    case 0x404: *cull = VK_CULL_MODE_FRONT_BIT; break;
    case 0x405: *cull = VK_CULL_MODE_BACK_BIT; break;
    case 0x408: *cull = VK_CULL_MODE_FRONT_AND_BACK; break;
    default: return -8;
    }
    switch (state->front_face) {
    case 0x900: *front = VK_FRONT_FACE_CLOCKWISE; break;
    case 0x901: *front = VK_FRONT_FACE_COUNTER_CLOCKWISE; break;
    default: return -8;
    }
    return 0;
}

int ml_vk_sampler_state(const nv2a_texture_desc *texture, VkSamplerCreateInfo *out)
{
    if (!texture || !out)
        return -3;
    memset(out, 0, sizeof *out);
    out->sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    out->addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    out->borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    const uint32_t w = texture->width, h = texture->height;
    // Cube maps need equal sides of 1 to 2048. Their filter and wrap words are not read: sampling
    // is linear, clamped to the edge and held to the base level by the zero maxLod.
    if (texture->cube) {
        if (w == 0 || w != h || w > 2048)
            return -8;
        out->magFilter = out->minFilter = VK_FILTER_LINEAR;
        out->mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        out->addressModeU = out->addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        return 0;
    }
    // The minification code is bits 16 to 23 and the magnification code bits 24 to 27: 0x02060000
    // gives min 6 and mag 2.
    const uint32_t min = (texture->filter >> 16) & 0xFF, mag = (texture->filter >> 24) & 0xF;
    switch (mag) {
    case 1: out->magFilter = VK_FILTER_NEAREST; break;
    case 2:
    case 4: out->magFilter = VK_FILTER_LINEAR; break;  // 4: convolution, drawn linear
    default: return -8;
    }
    if (min < 1 || min > 7)
        return -8;
    // Mipmaps are used only if the filter asks for them, both sides are at least 4 and there are
    // two or more levels. A 256 x 64 texture then gets top level 8, from its longer side;
    // otherwise maxLod is 0 and only the base level is sampled.
    const bool mips = min >= 3 && min <= 6 && w >= 4 && h >= 4 && texture->levels >= 2;
    const uint32_t top_level = mips ? floor_log2(w > h ? w : h) : 0;
    if (mips) {
        out->minFilter = (min == 4 || min == 6) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        out->mipmapMode = min >= 5 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    } else {
        out->minFilter = min == 1 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        out->mipmapMode = (min == 5 || min == 6) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    }
    out->maxLod = (float)top_level;
    if (mips && (min == 4 || min == 6) && s_anisotropy > 1.0f) {
        out->anisotropyEnable = VK_TRUE;
        out->maxAnisotropy = s_anisotropy;
        // The atomic exchange lets one caller print the line even if several threads build
        // samplers at once; relaxed order is enough because the flag guards no other data.
        if (!__atomic_exchange_n(&noted, 1, __ATOMIC_RELAXED)) {
            fprintf(stderr, "[Vulkan] anisotropic sampling in use (min filter %u, %u levels)\n", min, top_level + 1);
        }
    }
    VkSamplerAddressMode *modes[2] = {&out->addressModeU, &out->addressModeV};
    const uint32_t words[2] = {texture->wrap_u, texture->wrap_v};
    // Only U and V follow the texture's wrap words; W keeps the edge clamp set above.
    for (int i = 0; i < 2; ++i)
        switch (words[i]) {
        case 1: *modes[i] = VK_SAMPLER_ADDRESS_MODE_REPEAT; break;
        case 2: *modes[i] = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT; break;
        case 3: *modes[i] = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE; break;
        default: return -8;
        }
    return 0;
}

// Call this before creating the device, with the feature structure that will be passed to it,
// because Vulkan allows anisotropic samplers only when the feature was enabled there.
void ml_vk_sampler_anisotropy_enable(VkPhysicalDevice physical, VkPhysicalDeviceFeatures *enabled)
{
    const char *text = getenv("MARLUNE_VULKAN_ANISO");
    float wanted = text ? strtof(text, nullptr) : 8.0f;
    // NaN compares false with everything, so without this the choice below would fall through to
    // the device's limit. Text that is not a number parses as 0 and turns filtering off.
    if (std::isnan(wanted))
        wanted = 0.0f;
    float level = 0.0f;
    if (physical && enabled) {
        VkPhysicalDeviceFeatures features;
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceFeatures(physical, &features);
        vkGetPhysicalDeviceProperties(physical, &properties);
        if (features.samplerAnisotropy) {
            const float limit = properties.limits.maxSamplerAnisotropy;
            // The request is capped at the device's limit: 16 on a device that allows 8 gives 8.
            level = wanted < limit ? wanted : limit;
        }
    }
    // A level above 1 can only come from the branch that checked both pointers, so enabled is not
    // null here. Otherwise the feature flag is left as the caller set it.
    if (level > 1.0f) {  // levels of 1 or less leave it off
        enabled->samplerAnisotropy = VK_TRUE;
        if (level != s_anisotropy)
            fprintf(stderr, "[Vulkan] anisotropic filtering %.0fx\n", level);
    } else {
        level = 0.0f;
    }
    s_anisotropy = level;
}
