/*
 * Turns a pipeline key, a plain record of render state and shader constants, into a Vulkan
 * graphics pipeline. pipeline_layout_create makes the layout first; pipeline_build then checks the
 * key while choosing shader modules, flattens its constants into specialization data and creates
 * the pipeline. The layout's fragment kind and raw flag must agree with the key used later, since
 * the chosen shaders expect those bindings. key_identity hashes a key to 64 bits, and
 * destroy_pipeline releases what a slot holds. The statistics settings and counters are shared by
 * the whole process and kept in atomics.
 */
#include "vulkan/vk_pipeline.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vulkan/vk_fn.h"
#include "vulkan/vk_raw.h"
#include "vulkan/vk_shaders.h"
#include "vulkan/vk_target.h"

namespace {

// One device at a time can report statistics; ml_vk_pipeline_stats_device names it.
std::atomic<VkDevice> s_stats_device{VK_NULL_HANDLE};
std::atomic<int> s_stats_setting{-1}; // -1 unread, else the setting's number
std::atomic<int> s_stats_refused{0};
// Numbers the reported pipelines and enforces the limit in print_stats.
std::atomic<uint32_t> s_stats_reported{0};
// Held for a whole report, so the lines of pipelines built on different threads do not mix.
std::mutex s_stats_lock;

// Must cover the fragment shaders' push block. Vulkan guarantees at least 128 bytes, so 80 fits
// every device.
const uint32_t PUSH_BYTES = 80;

// Reads the environment once and keeps the number. Threads that race here read the same variable
// and store the same value, so no lock is needed.
int stats_setting(void)
{
    int v = s_stats_setting.load();
    if (v < 0) {
        const char *s = getenv("MARLUNE_VULKAN_PIPELINE_STATS");
        v = s ? atoi(s) : 0;
        // A negative setting would look like "unread" and be fetched again on each call, so it
        // counts as off.
        if (v < 0)
            v = 0;
        s_stats_setting.store(v);
    }
    return v;
}

// Statistics are on for this device only when the setting asks and the device
// was made with the extension and its feature; otherwise the setting is
// reported once and left alone.
int stats_on(VkDevice device)
{
    if (!stats_setting())
        return 0;
    if (device == s_stats_device.load())
        return 1;
    // exchange lets exactly one caller see 0, so the message appears once even when several
    // threads build pipelines, until ml_vk_pipeline_stats_reset.
    if (!s_stats_refused.exchange(1))
        fprintf(stderr, "[Vulkan] MARLUNE_VULKAN_PIPELINE_STATS ignored: the device has no pipeline executable "
                        "properties enabled\n");
    return 0;
}

// Prints what the driver reports about a new pipeline's compiled shaders. The pipeline must have
// been created with the capture flag that pipeline_build sets.
void print_stats(VkDevice device, VkPipeline pipeline, const ml_vk_pipeline_key *key)
{
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    // Extension functions are fetched by name from the device; if either is absent, nothing is
    // printed or counted.
    auto props_fn =
        (PFN_vkGetPipelineExecutablePropertiesKHR)vk->GetDeviceProcAddr(device, "vkGetPipelineExecutablePropertiesKHR");
    auto stats_fn =
        (PFN_vkGetPipelineExecutableStatisticsKHR)vk->GetDeviceProcAddr(device, "vkGetPipelineExecutableStatisticsKHR");
    if (!props_fn || !stats_fn)
        return;
    // fetch_add returns the old value, so the first pipeline is number 1. From number 301 on,
    // nothing is printed.
    const uint32_t number = s_stats_reported.fetch_add(1) + 1;
    if (number > 300)
        return;
    std::lock_guard<std::mutex> hold(s_stats_lock);
    VkPipelineInfoKHR info = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, pipeline};
    VkPipelineExecutablePropertiesKHR props[4];
    // Vulkan requires the structure type in each element before it fills the array.
    for (auto &p : props) {
        memset(&p, 0, sizeof p);
        p.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR;
    }
    uint32_t count = 4;
    // Only negative results are errors. VK_INCOMPLETE is positive, so a pipeline with more than
    // four executables is still reported, by its first four.
    if (props_fn(device, &info, &count, props) < 0)
        return;
    fprintf(stderr, "[pipeline stats] #%u: %u executables:", number, count);
    for (uint32_t i = 0; i < count; i++)
        fprintf(stderr, " [%s / %s / subgroup %u]", props[i].name, props[i].description, props[i].subgroupSize);
    fprintf(stderr, "\n");
    const int setting = stats_setting();
    // Setting 1 details each executable, since 99 exceeds the array's four; setting 2 details one
    // and setting 3 details two.
    const uint32_t limit = setting >= 2 ? (uint32_t)setting - 1 : 99;
    uint32_t printed = 0;
    for (uint32_t i = 0; i < count && printed < limit; i++) {
        // Executables without a name or subgroup size are passed over and do not use up the limit.
        if (!props[i].name[0] || !props[i].subgroupSize)
            continue;
        printed++;
        VkPipelineExecutableInfoKHR exe = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, pipeline, i};
        VkPipelineExecutableStatisticKHR st[40];
        for (auto &s : st) {
            memset(&s, 0, sizeof s);
            s.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
        }
        // In, the room in st; out, the number of statistics written. Beyond 40 the rest are
        // dropped, as VK_INCOMPLETE is not negative.
        uint32_t n = 40;
        if (stats_fn(device, &exe, &n, st) < 0)
            continue;
        fprintf(stderr, "[pipeline stats] #%u vp %u fixed %u shader %u specialized %u: %s:", number, key->program_length,
                key->vertex_path, key->fragment_kind, key->specialized, props[i].name);
        // The value is a union, so format decides which member may be read. The remaining format
        // is a 64-bit float.
        for (uint32_t k = 0; k < n; k++)
            switch (st[k].format) {
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR:
                fprintf(stderr, " %s=%u", st[k].name, st[k].value.b32);
                break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR:
                fprintf(stderr, " %s=%lld", st[k].name, (long long)st[k].value.i64);
                break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR:
                fprintf(stderr, " %s=%llu", st[k].name, (unsigned long long)st[k].value.u64);
                break;
            default:
                fprintf(stderr, " %s=%g", st[k].name, st[k].value.f64);
                break;
            }
        fprintf(stderr, "\n");
    }
}

// Keeps the numbers within Vulkan's enums, so that the casts in stencil_state are valid. The masks
// are free to hold any bits and are not tested.
int check_stencil(const ml_vk_key_stencil *s)
{
    return s->fail_op <= VK_STENCIL_OP_DECREMENT_AND_WRAP && s->pass_op <= VK_STENCIL_OP_DECREMENT_AND_WRAP &&
           s->depth_fail_op <= VK_STENCIL_OP_DECREMENT_AND_WRAP && s->compare_op <= VK_COMPARE_OP_ALWAYS;
}

VkStencilOpState stencil_state(const ml_vk_key_stencil *s)
{
    VkStencilOpState o;
    o.failOp = (VkStencilOp)s->fail_op;
    o.passOp = (VkStencilOp)s->pass_op;
    o.depthFailOp = (VkStencilOp)s->depth_fail_op;
    o.compareOp = (VkCompareOp)s->compare_op;
    o.compareMask = s->compare_mask;
    o.writeMask = s->write_mask;
    // Not read when the stencil test is on, because pipeline_build then lists the reference as
    // dynamic state.
    o.reference = 0; // dynamic
    return o;
}

} // namespace

// FNV-1a: xor first, then multiply. The running hash is passed in, so hashing two pieces in turn
// equals hashing them joined, and a length of 0 returns the hash unchanged.
uint64_t ml_vk_fnv1a64(uint64_t hash, const void *bytes, size_t length)
{
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t i = 0; i < length; i++) {
        hash ^= p[i];
        hash *= ML_VK_FNV_PRIME;
    }
    return hash;
}

// Gives the same number for equal settings and key bytes. Padding inside the key is hashed too, so
// keys should start from ml_vk_pipeline_key_default, which zeroes the whole record.
uint64_t key_identity(uint32_t foveated, uint32_t depth_format, uint32_t variant, const ml_vk_pipeline_key *key)
{
    uint8_t head[12];
    const uint32_t words[3] = {foveated, depth_format, variant};
    // Writes each word lowest byte first whatever the host's byte order: a variant of 258 becomes
    // 2, 1, 0, 0.
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            head[w * 4 + b] = (uint8_t)(words[w] >> (8 * b));
    uint64_t h = ml_vk_fnv1a64(ML_VK_FNV_BASIS, head, sizeof head);
    // Without a key, the three words alone form the identity.
    if (!key)
        return h;
    const uint8_t *k = (const uint8_t *)key;
    // Bytes 32 to 51 are left out, so keys that differ only there share an identity. The split at
    // 136 does not affect the result, because the hash runs on. The offsets are fixed numbers and
    // must follow any change to the layout of ml_vk_pipeline_key.
    h = ml_vk_fnv1a64(h, k, 32);
    h = ml_vk_fnv1a64(h, k + 52, 136 - 52);
    h = ml_vk_fnv1a64(h, k + 136, 2676 - 136);
    return h;
}

// Guards the casts in pipeline_build: each enum number is tested here so that no value outside
// Vulkan's range reaches the driver.
int ml_vk_pipeline_key_check(const ml_vk_pipeline_key *key)
{
    if (!key)
        return ML_VK_BAD;
    const ml_vk_key_blend *b = &key->blend;
    if (b->blend_enable > 1 || b->src_color > VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA ||
        b->dst_color > VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA || b->src_alpha > VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA ||
        b->dst_alpha > VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA || b->color_op > VK_BLEND_OP_MAX ||
        b->alpha_op > VK_BLEND_OP_MAX || b->write_mask > 0xF)
        return ML_VK_BAD;
    // Dual-source factors need a feature the renderer never enables.
    const uint32_t factors[4] = {b->src_color, b->dst_color, b->src_alpha, b->dst_alpha};
    // Tightens the bound above: the second-source factors come last among the core blend factors,
    // so this leaves those up to VK_BLEND_FACTOR_SRC_ALPHA_SATURATE.
    for (uint32_t f : factors)
        if (f >= VK_BLEND_FACTOR_SRC1_COLOR)
            return ML_VK_BAD;
    // Depth bounds testing must be off, since pipeline_build sets it to false regardless. The two
    // bounds must still be finite because they are copied into the create info.
    const ml_vk_key_depth *d = &key->depth;
    if (d->depth_test > 1 || d->depth_write > 1 || d->depth_compare > VK_COMPARE_OP_ALWAYS || d->bounds_test != 0 ||
        d->stencil_test > 1 || !check_stencil(&d->front) || !check_stencil(&d->back) || !std::isfinite(d->min_bounds) ||
        !std::isfinite(d->max_bounds))
        return ML_VK_BAD;
    if (key->cull_mode > VK_CULL_MODE_FRONT_AND_BACK || key->front_face > VK_FRONT_FACE_CLOCKWISE)
        return ML_VK_BAD;
    if (key->fragment_kind > ML_VK_FRAGMENT_EFFECT || key->vertex_path > ML_VK_VERTEX_RAW || key->alpha_test > 1 ||
        key->specialized > 1 || key->depth_output > 1)
        return ML_VK_BAD;
    // ml_vk_pipeline_modules looks at specialized before the fragment kind, so on another kind the
    // flag would select a combiner shader.
    if (key->specialized && key->fragment_kind != ML_VK_FRAGMENT_COMBINER)
        return ML_VK_BAD;
    // A vertex program runs only on the raw path. A length of 0 there is valid and means the
    // fixed-function shader.
    if (key->program_length > ML_VK_PROGRAM_SLOTS || (key->program_length && key->vertex_path != ML_VK_VERTEX_RAW))
        return ML_VK_BAD;
    return ML_VK_OK;
}

// Maps a key to a vertex and a fragment shader name. It runs the key check itself, so a caller
// that gets ML_VK_OK also knows the key is valid.
int ml_vk_pipeline_modules(const ml_vk_pipeline_key *key, int loop, ml_vk_module_choice *out)
{
    if (!key || !out || ml_vk_pipeline_key_check(key) != ML_VK_OK)
        return ML_VK_BAD;
    // Used for vertices already transformed on the CPU.
    const char *vertex = "color_vert";
    if (key->vertex_path == ML_VK_VERTEX_RAW) {
        // With loop set, the smallest variant that holds the program is taken: 16 instructions use
        // s16, 17 use s32 and 65 use the general loop.
        const uint32_t n = key->program_length;
        if (n == 0)
            vertex = "color_fixed";
        else if (!loop)
            vertex = "color_program";
        else
            vertex = n <= 16 ? "color_program_s16" : n <= 32 ? "color_program_s32" : n <= 64 ? "color_program_s64"
                                                                                            : "color_program_loop";
    }
    const char *base = key->specialized ? "color_combiner_specialized"
                       : key->fragment_kind == ML_VK_FRAGMENT_EFFECT   ? "color_effect"
                       : key->fragment_kind == ML_VK_FRAGMENT_COMBINER ? "color_combiner"
                       : key->fragment_kind == ML_VK_FRAGMENT_TEXTURED ? "color_textured"
                                                                       : "color_frag";
    snprintf(out->vertex, sizeof out->vertex, "%s", vertex);
    // The suffixes have a fixed order: a textured key without alpha test but with depth output
    // gives "color_textured_noat_depth".
    snprintf(out->fragment, sizeof out->fragment, "%s%s%s", base, key->alpha_test ? "" : "_noat",
             key->depth_output ? "_depth" : "");
    return ML_VK_OK;
}

uint32_t ml_vk_program_inputs(const ml_vk_pipeline_key *key)
{
    // Clamped so the scan stays inside the program array even for a key that has not been checked.
    const uint32_t n = key->program_length < ML_VK_PROGRAM_SLOTS ? key->program_length : ML_VK_PROGRAM_SLOTS;
    return ml_vk_program_input_mask(key->program, n);
}

// Lays the vertex constants out as 32-bit words whose index is also the constant's id in the
// shader. A count of 0 tells pipeline_build to attach no specialization.
void ml_vk_vertex_specialization(const ml_vk_pipeline_key *key, ml_vk_specialization *out)
{
    out->count = 0;
    if (key->vertex_path != ML_VK_VERTEX_RAW)
        return;
    if (key->program_length) {
        // Word 0 is the length, 1 to 544 the program, 545 the fetch word, 546 to 561 the formats
        // and 562 the input mask, 563 in all. The whole program array is copied, whatever the
        // length, so the later positions stay fixed.
        out->count = 563;
        out->data[0] = key->program_length;
        memcpy(&out->data[1], key->program, sizeof key->program);
        out->data[545] = key->program_fetch;
        memcpy(&out->data[546], key->program_formats, sizeof key->program_formats);
        out->data[562] = ml_vk_program_inputs(key);
    } else {
        // Length 0 on the raw path selects the fixed-function shader, which has its own set of
        // constants under ids from 0.
        out->count = ML_VK_FIXED_CONSTANTS;
        memcpy(out->data, key->fixed, sizeof key->fixed);
    }
    for (uint32_t k = 0; k < out->count; k++)
        out->entries[k] = {k, 4 * k, 4};
}

void ml_vk_fragment_specialization(const ml_vk_pipeline_key *key, ml_vk_specialization *out)
{
    out->count = 0;
    if (!key->specialized)
        return;
    // The two extra words are the fetch and stage values stored behind the combiner constants.
    out->count = ML_VK_COMBINER_CONSTANTS + 2;
    memcpy(out->data, key->combiner, sizeof key->combiner);
    out->data[36] = key->combiner_fetch;
    out->data[37] = key->combiner_stages;
    for (uint32_t k = 0; k < ML_VK_COMBINER_CONSTANTS; k++)
        out->entries[k] = {k, 4 * k, 4};
    // These two have ids 100 and 101 instead of following the index. Their offsets are 36 * 4 =
    // 144 and 37 * 4 = 148, so the data ends at 152 bytes, the size pipeline_build passes. The
    // literals assume 36 combiner constants.
    out->entries[36] = {100, 144, 4};
    out->entries[37] = {101, 148, 4};
}

// Makes the descriptor set layout and pipeline layout for one fragment kind. On success the caller
// owns both, and the set layout is null when the shaders use no descriptors; on failure both are
// null and nothing is left to free.
VkResult pipeline_layout_create(VkDevice device, uint32_t fragment_kind, uint32_t raw, VkDescriptorSetLayout *set_layout,
                                VkPipelineLayout *layout)
{
    if (!device || !set_layout || !layout || fragment_kind > ML_VK_FRAGMENT_EFFECT)
        return (VkResult)ML_VK_BAD;
    *set_layout = VK_NULL_HANDLE;
    *layout = VK_NULL_HANDLE;
    // Five is the maximum: three bindings for the combiner and two for raw vertices.
    VkDescriptorSetLayoutBinding bindings[5];
    uint32_t n = 0;
    const VkShaderStageFlags frag = VK_SHADER_STAGE_FRAGMENT_BIT, vert = VK_SHADER_STAGE_VERTEX_BIT;
    if (fragment_kind == ML_VK_FRAGMENT_TEXTURED)
        bindings[n++] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, frag, nullptr};
    if (fragment_kind == ML_VK_FRAGMENT_COMBINER) {
        bindings[n++] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4, frag, nullptr};
        bindings[n++] = {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, frag, nullptr};
        bindings[n++] = {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4, frag, nullptr};
    }
    // Raw bindings stay at 3 and 4 even when the lower numbers are absent, so a vertex shader
    // works with any fragment kind.
    if (raw) {
        bindings[n++] = {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, vert, nullptr};
        bindings[n++] = {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vert, nullptr};
    }
    VkResult r;
    if (n) {
        VkDescriptorSetLayoutCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = n;
        info.pBindings = bindings;
        r = ml_vk_fn_of(device)->CreateDescriptorSetLayout(device, &info, nullptr, set_layout);
        if (r != VK_SUCCESS) {
            *set_layout = VK_NULL_HANDLE;
            return r;
        }
    }
    // Declared for the fragment stage alone, so push constants must be recorded with exactly that
    // stage flag.
    VkPushConstantRange push = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, PUSH_BYTES};
    VkPipelineLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // With a count of 0 Vulkan ignores the pointer, which then leads to a null handle.
    info.setLayoutCount = n ? 1 : 0;
    info.pSetLayouts = set_layout;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    r = ml_vk_fn_of(device)->CreatePipelineLayout(device, &info, nullptr, layout);
    if (r != VK_SUCCESS) {
        *layout = VK_NULL_HANDLE;
        // The set layout was made first and would leak if the pipeline layout failed.
        if (*set_layout)
            ml_vk_fn_of(device)->DestroyDescriptorSetLayout(device, *set_layout, nullptr);
        *set_layout = VK_NULL_HANDLE;
    }
    return r;
}

// Builds one pipeline from a key for subpass 0 of the given render pass. The caller owns the
// result; the modules and specialization data are temporary and released here. width serves only
// to decide whether the target is foveated.
VkResult pipeline_build(VkDevice device, VkPipelineCache cache, VkRenderPass pass, VkPipelineLayout layout,
                        const ml_vk_pipeline_key *key, uint32_t width, VkPipeline *out)
{
    if (!device || !pass || !layout || !key || !out)
        return (VkResult)ML_VK_BAD;
    *out = VK_NULL_HANDLE;
    ml_vk_module_choice modules;
    // Also validates the key, so the enum casts below need no tests of their own.
    if (ml_vk_pipeline_modules(key, ml_vk_vertex_program_loop(), &modules) != ML_VK_OK)
        return (VkResult)ML_VK_BAD;
    VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
    VkResult r = ml_vk_shader_module_create(device, modules.vertex, &vs);
    if (r == VK_SUCCESS)
        r = ml_vk_shader_module_create(device, modules.fragment, &fs);
    // If the fragment module fails, the vertex module already exists and must be released; if the
    // vertex module fails, there is nothing to release.
    if (r != VK_SUCCESS) {
        if (vs)
            ml_vk_fn_of(device)->DestroyShaderModule(device, vs, nullptr);
        return r;
    }

    // Both specialisations are large (a program has 563 constants): keep them off the stack.
    ml_vk_specialization *specs = (ml_vk_specialization *)calloc(2, sizeof *specs);
    if (!specs) {
        ml_vk_fn_of(device)->DestroyShaderModule(device, vs, nullptr);
        ml_vk_fn_of(device)->DestroyShaderModule(device, fs, nullptr);
        return (VkResult)ML_VK_NO_MEMORY;
    }
    ml_vk_vertex_specialization(key, &specs[0]);
    ml_vk_fragment_specialization(key, &specs[1]);
    VkSpecializationInfo specialization_info[2] = {};
    for (int i = 0; i < 2; i++) {
        specialization_info[i].mapEntryCount = specs[i].count;
        specialization_info[i].pMapEntries = specs[i].entries;
        // A program gives 563 * 4 = 2252 bytes; a specialized combiner gives 38 * 4 = 152.
        specialization_info[i].dataSize = specs[i].count ? (i == 0 ? 4 * specs[i].count : 152) : 0;
        specialization_info[i].pData = specs[i].data;
    }
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[0].pSpecializationInfo = specs[0].count ? &specialization_info[0] : nullptr;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = specs[1].count ? &specialization_info[1] : nullptr;

    // CPU vertices: the 124-byte draw vertex.
    const VkVertexInputBindingDescription binding = {0, 124, VK_VERTEX_INPUT_RATE_VERTEX};
    // The attributes cover the vertex without gaps, but not in location order: location 8 ends at
    // byte 108, where location 1 begins and runs to 124. Moving a field means changing its offset
    // here and perhaps the stride above.
    const VkVertexInputAttributeDescription attributes[9] = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},   {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 108},
        {2, 0, VK_FORMAT_R32G32_SFLOAT, 16},        {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 24},
        {4, 0, VK_FORMAT_R32_SFLOAT, 40},           {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 44},
        {6, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 60},  {7, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 76},
        {8, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 92},
    };
    VkPipelineVertexInputStateCreateInfo input = {};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // A raw draw declares no vertex input; its layout gives the vertex stage a uniform buffer and
    // a storage buffer instead.
    if (key->vertex_path == ML_VK_VERTEX_CPU) {
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = 9;
        input.pVertexAttributeDescriptions = attributes;
    }
    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport = {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts are fixed, while the rectangles are dynamic and must be set in the command buffer
    // before drawing.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = (VkCullModeFlags)key->cull_mode;
    raster.frontFace = (VkFrontFace)key->front_face;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // The render pass must use single-sampled attachments to match.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The key's depth block is data: the create info is built here field by field.
    VkPipelineDepthStencilStateCreateInfo depth = {};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthTestEnable = key->depth.depth_test;
    depth.depthWriteEnable = key->depth.depth_write;
    depth.depthCompareOp = (VkCompareOp)key->depth.depth_compare;
    depth.depthBoundsTestEnable = VK_FALSE;
    depth.stencilTestEnable = key->depth.stencil_test;
    depth.front = stencil_state(&key->depth.front);
    depth.back = stencil_state(&key->depth.back);
    depth.minDepthBounds = key->depth.min_bounds;
    depth.maxDepthBounds = key->depth.max_bounds;
    VkPipelineColorBlendAttachmentState attachment = {};
    attachment.blendEnable = key->blend.blend_enable;
    attachment.srcColorBlendFactor = (VkBlendFactor)key->blend.src_color;
    attachment.dstColorBlendFactor = (VkBlendFactor)key->blend.dst_color;
    attachment.colorBlendOp = (VkBlendOp)key->blend.color_op;
    attachment.srcAlphaBlendFactor = (VkBlendFactor)key->blend.src_alpha;
    attachment.dstAlphaBlendFactor = (VkBlendFactor)key->blend.dst_alpha;
    attachment.alphaBlendOp = (VkBlendOp)key->blend.alpha_op;
    attachment.colorWriteMask = key->blend.write_mask;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // Subpass 0 must therefore have exactly one colour attachment.
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    VkDynamicState dynamic_states[4] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                        VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dynamic = {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // The stencil reference comes last in the array so that a count of 3 drops it. Draws with the
    // stencil test on must set it in the command buffer.
    dynamic.dynamicStateCount = key->depth.stencil_test ? 4 : 3;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Declared outside the branch because info.pNext points to it until the pipeline is created.
    VkPipelineFragmentShadingRateStateCreateInfoKHR rate = {};
    if (ml_vk_target_foveated(device, width)) {
        rate.sType = VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR;
        rate.fragmentSize = {1, 1};
        // The first operation keeps the pipeline's rate over a primitive's, and the second
        // replaces it with the attachment's. The 1 x 1 size above thus gives way to the rate
        // image.
        rate.combinerOps[0] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR;
        rate.combinerOps[1] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR;
        info.pNext = &rate;
    }
    const int stats = stats_on(device);
    if (stats) {
        info.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
        // Without the cache, the pipeline is compiled neither from stored results nor into them
        // while statistics are captured.
        cache = VK_NULL_HANDLE;
    }
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = pass;
    info.subpass = 0;
    // The driver reads the specialization data and modules during this call, so they are freed
    // only after it.
    r = ml_vk_fn_of(device)->CreateGraphicsPipelines(device, cache, 1, &info, nullptr, out);
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    else if (stats)
        print_stats(device, *out, key);
    // Reached on success and failure alike. A finished pipeline no longer needs its shader
    // modules.
    free(specs);
    ml_vk_fn_of(device)->DestroyShaderModule(device, vs, nullptr);
    ml_vk_fn_of(device)->DestroyShaderModule(device, fs, nullptr);
    return r;
}

// Releases a slot's Vulkan objects and host memory. The GPU must have finished with them, since
// nothing here waits.
void destroy_pipeline(ml_vk_target *t, ml_vk_pipeline_slot *slot)
{
    if (!t || !slot)
        return;
    VkDevice d = t->device;
    if (d) {
        if (slot->pipeline)
            ml_vk_fn_of(d)->DestroyPipeline(d, slot->pipeline, nullptr);
        // Destroying the pool also frees the descriptor sets allocated from it, so they are not
        // freed one by one.
        if (slot->descriptor_pool)
            ml_vk_fn_of(d)->DestroyDescriptorPool(d, slot->descriptor_pool, nullptr);
        if (slot->pipeline_layout)
            ml_vk_fn_of(d)->DestroyPipelineLayout(d, slot->pipeline_layout, nullptr);
        if (slot->set_layout)
            ml_vk_fn_of(d)->DestroyDescriptorSetLayout(d, slot->set_layout, nullptr);
    }
    // Done even without a device, since this array is host memory. Clearing the slot afterwards
    // makes a second call do nothing.
    free(slot->sets);
    memset(slot, 0, sizeof *slot);
}

void ml_vk_pipeline_stats_device(VkDevice device) { s_stats_device.store(device); }

// Makes the next build read the environment again, allows the refusal message once more and
// restarts numbering at 1. The chosen device is kept.
void ml_vk_pipeline_stats_reset(void)
{
    s_stats_setting.store(-1);
    s_stats_refused.store(0);
    s_stats_reported.store(0);
}

void ml_vk_pipeline_key_default(ml_vk_pipeline_key *key)
{
    // Also clears the padding that key_identity hashes. Zero already means blending off, add as
    // the blend operation, no culling, and keep for the stencil operations.
    memset(key, 0, sizeof *key);
    key->blend.src_color = key->blend.src_alpha = VK_BLEND_FACTOR_ONE;
    key->blend.dst_color = key->blend.dst_alpha = VK_BLEND_FACTOR_ZERO;
    key->blend.write_mask = 0xF;
    key->depth.s_type = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    key->depth.depth_test = 1;
    key->depth.depth_write = 1;
    key->depth.depth_compare = VK_COMPARE_OP_LESS_OR_EQUAL;
    // Zero would mean "never pass", so a key that later turns the stencil test on would draw
    // nothing without this.
    key->depth.front.compare_op = key->depth.back.compare_op = VK_COMPARE_OP_ALWAYS;
    key->depth.max_bounds = 1.0f;
    // Selects the fragment shaders without the "_noat" suffix.
    key->alpha_test = 1;
}
