// The SPIR-V modules the program carries: each passes spirv-val, the embedded
// words are the build's .spv file, and each module's interface (descriptor
// bindings, the 80-byte push block, vertex inputs, varyings and
// specialisation ids; for the conversion modules also the workgroup size,
// the depth output and the input attachments) is the one the pipeline
// layouts, the builder and the conversion objects use,
// read back with spirv-cross's reflection.
#include <gtest/gtest.h>

#include <set>
#include <spirv_cross/spirv_cross_c.h>
#include <string>
#include <utility>
#include <vector>

#include "support/program_run.h"
#include "vulkan/vk_shaders.h"

namespace {

// Compares each embedded shader module with tables of what the renderer expects of it. reflect()
// turns a module's words into a plain Interface value, and the tests compare that value with
// k_compute_rows, k_conversion_modules or expectations written in the test body.
// InterfacesMatchTheLayouts sorts modules by name in a fixed order: conversion modules are
// skipped, then come raw_xf_ names, the compute table and vertex names, and whatever is left is
// checked as a colour fragment module. A new module outside those groups therefore meets the
// fragment checks. The tests share only constant data, so they can run in any order.
const std::string k_dir = MARLUNE_SHADER_DIR;

// The length test comes first because s.size() - n is unsigned and would wrap for a string shorter
// than the tail.
bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// rfind(prefix, 0) == 0 is a starts-with test, so color_program_s16 and color_program_loop count
// as vertex modules too, while color_vert and color_fixed must match exactly.
bool is_vertex(const std::string &name)
{
    return name == "color_vert" || name == "color_fixed" || name.rfind("color_program", 0) == 0;
}

// The compute conversion modules: their bindings (binding k of set 0) and
// their push blocks of u32 words, in the order their objects push them.
struct ComputeRow {
    const char *name;
    // The kind strings must be spelled as in the kinds table of reflect(), since they are compared
    // as text. The descriptor count is not stored here: the test fills in 1 for each.
    std::vector<std::pair<uint32_t, const char *>> bindings;
    uint32_t push_words;
    // The z size has no column because the test expects 1 for every row.
    uint32_t local_x, local_y;
};
const ComputeRow k_compute_rows[] = {
    {"depth_pack", {{0, "storage"}}, 6, 64, 1},       // count, unpack, width, height, Morton, integer depth
    {"texture_decode", {{0, "storage"}}, 4, 8, 8},    // width, height, pitch in words, mode
    {"color_pack", {{0, "storage"}}, 5, 64, 1},       // count, unpack, width, height, Morton
    {"color_read", {{0, "storage"}, {1, "sampler"}}, 5, 64, 1}, // count, width, height, Morton, colour Morton
    {"depth_read", {{0, "storage"}, {1, "sampler"}, {2, "sampler"}}, 5, 64, 1},
    {"depth_color_read", {{0, "storage"}, {1, "sampler"}, {2, "sampler"}, {3, "sampler"}, {4, "storage"}}, 5, 64, 1},
    // The frame interpolator: search, selection and mix in one module.
    {"frame_interp",
     {{0, "storage"}, {1, "sampler"}, {2, "sampler"}, {3, "storage"}, {4, "storage"}, {5, "storage"}}, 17, 64, 1},
};

// Exact-name search that returns a pointer into the constant table. nullptr is a normal answer: it
// sends the caller on to the vertex and fragment checks.
const ComputeRow *compute_row(const std::string &name)
{
    for (const ComputeRow &r : k_compute_rows)
        if (name == r.name)
            return &r;
    return nullptr;
}

struct Binding {
    uint32_t binding;
    // reflect() also stores "input" here, for subpass inputs.
    std::string kind; // "sampler", "uniform", "storage"
    // Array length of the descriptor, 1 when it is not an array.
    uint32_t count;
    // The order ignores count, so a set keeps only one entry per binding and kind. Two kinds on
    // the same binding number both stay and show up as a mismatch.
    bool operator<(const Binding &o) const { return binding < o.binding || (binding == o.binding && kind < o.kind); }
    // Comparing two sets uses this operator element by element, so a wrong array length still
    // fails although the ordering does not see it.
    bool operator==(const Binding &o) const { return binding == o.binding && kind == o.kind && count == o.count; }
};

// The defaults stand for "not present", so a module without a push block or workgroup size
// compares equal to zero without special handling.
struct Interface {
    std::set<Binding> bindings;
    std::set<uint32_t> spec_ids;
    std::set<uint32_t> inputs, outputs;  // locations
    size_t push_bytes = 0;               // 0: no push block
    std::vector<uint32_t> push_offsets;  // member offsets
    // Base type number, "x" and vector size for each location below 16; empty where the module has
    // no input.
    std::string input_types[16];
    SpvExecutionModel model = SpvExecutionModelMax;
    uint32_t local_size[3] = {0, 0, 0};      // compute modules
    bool writes_depth = false;               // gl_FragDepth written, depth-replacing mode
    std::set<uint32_t> input_attachments;    // input attachment indices
    size_t uniform1_bytes = 0;               // the uniform block at binding 1 (the combiner block)
    std::vector<uint32_t> uniform1_offsets;  // its member offsets
};

// Copies everything into plain values, so the result stays usable after the spirv-cross context is
// gone. The checks inside are EXPECT because gtest's ASSERT needs a function returning void; a
// failed parse is reported but does not stop the function.
Interface reflect(const ml_vk_spirv *m)
{
    Interface out;
    spvc_context ctx = nullptr;
    EXPECT_EQ(spvc_context_create(&ctx), SPVC_SUCCESS);
    spvc_parsed_ir ir = nullptr;
    // The parser takes a count of 32-bit words, hence bytes / 4.
    EXPECT_EQ(spvc_context_parse_spirv(ctx, m->words, m->bytes / 4, &ir), SPVC_SUCCESS) << m->name;
    spvc_compiler comp = nullptr;
    // No output language is needed for reflection, so the backend is NONE. The compiler takes over
    // the parsed module, and ir must not be used after this call.
    EXPECT_EQ(spvc_context_create_compiler(ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp),
              SPVC_SUCCESS);
    spvc_resources res = nullptr;
    EXPECT_EQ(spvc_compiler_create_shader_resources(comp, &res), SPVC_SUCCESS);
    struct Kind {
        spvc_resource_type type;
        const char *name;
    } kinds[] = {{SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, "sampler"},
                 {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, "uniform"},
                 {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, "storage"},
                 {SPVC_RESOURCE_TYPE_SUBPASS_INPUT, "input"}};
    for (const Kind &k : kinds) {
        const spvc_reflected_resource *list = nullptr;
        size_t n = 0;
        spvc_resources_get_resource_list_for_type(res, k.type, &list, &n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationDescriptorSet), 0u) << m->name;
            spvc_type t = spvc_compiler_get_type_handle(comp, list[i].type_id);
            // type_id keeps the array part of the type: an array of four samplers gives 4, a
            // single one has no dimensions and gives 1.
            const uint32_t count = spvc_type_get_num_array_dimensions(t) ? spvc_type_get_array_dimension(t, 0) : 1;
            const uint32_t binding = spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationBinding);
            out.bindings.insert({binding, k.name, count});
            if (k.type == SPVC_RESOURCE_TYPE_UNIFORM_BUFFER && binding == 1) {
                // base_type_id names the struct itself, without array or pointer wrapping, which
                // is what the size and member queries need.
                spvc_type block = spvc_compiler_get_type_handle(comp, list[i].base_type_id);
                spvc_compiler_get_declared_struct_size(comp, block, &out.uniform1_bytes);
                for (unsigned mi = 0; mi < spvc_type_get_num_member_types(block); mi++) {
                    unsigned offset = 0;
                    spvc_compiler_type_struct_member_offset(comp, block, mi, &offset);
                    out.uniform1_offsets.push_back(offset);
                }
            }
            if (k.type == SPVC_RESOURCE_TYPE_SUBPASS_INPUT)
                out.input_attachments.insert(
                    spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationInputAttachmentIndex));
        }
    }
    const spvc_reflected_resource *list = nullptr;
    size_t n = 0;
    spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_STAGE_INPUT, &list, &n);
    for (size_t i = 0; i < n; i++) {
        const uint32_t loc = spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationLocation);
        out.inputs.insert(loc);
        spvc_type t = spvc_compiler_get_type_handle(comp, list[i].type_id);
        if (loc < 16)
            out.input_types[loc] = std::to_string(spvc_type_get_basetype(t)) + "x" + std::to_string(spvc_type_get_vector_size(t));
    }
    // spirv-cross lists built-ins apart from these resources, so gl_Position and gl_FragDepth add
    // no location. That is why a module writing only depth can be expected to have no outputs.
    spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_STAGE_OUTPUT, &list, &n);
    for (size_t i = 0; i < n; i++)
        out.outputs.insert(spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationLocation));
    spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &list, &n);
    // Without exactly one push block the size stays 0 and the offsets stay empty, which the tests
    // read as "no push block".
    if (n == 1) {
        spvc_type t = spvc_compiler_get_type_handle(comp, list[0].base_type_id);
        spvc_compiler_get_declared_struct_size(comp, t, &out.push_bytes);
        for (unsigned i = 0; i < spvc_type_get_num_member_types(t); i++) {
            unsigned offset = 0;
            spvc_compiler_type_struct_member_offset(comp, t, i, &offset);
            out.push_offsets.push_back(offset);
        }
    }
    const spvc_specialization_constant *spec = nullptr;
    size_t spec_n = 0;
    spvc_compiler_get_specialization_constants(comp, &spec, &spec_n);
    for (size_t i = 0; i < spec_n; i++)
        out.spec_ids.insert(spec[i].constant_id);
    out.model = spvc_compiler_get_execution_model(comp);
    if (out.model == SpvExecutionModelGLCompute)
        for (uint32_t i = 0; i < 3; i++)
            out.local_size[i] = spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, i);
    const SpvExecutionMode *modes = nullptr;
    size_t mode_n = 0;
    spvc_compiler_get_execution_modes(comp, &modes, &mode_n);
    bool replacing = false;
    for (size_t i = 0; i < mode_n; i++)
        replacing |= modes[i] == SpvExecutionModeDepthReplacing;
    // The active built-ins must be collected before has_active_builtin is asked, as the query
    // reads the result of this pass.
    spvc_compiler_update_active_builtins(comp);
    // Both halves are required: declaring the depth-replacing mode without using gl_FragDepth does
    // not count as writing depth.
    out.writes_depth = replacing && spvc_compiler_has_active_builtin(comp, SpvBuiltInFragDepth, SpvStorageClassOutput);
    // Frees the compiler, the resource lists and the mode array together. The list, spec and modes
    // pointers are dead from here on.
    spvc_context_destroy(ctx);
    return out;
}

// The modules of the GPU conversion objects, each with the interface its
// object's descriptor set layout, push-constant range and pipeline use.
struct ConversionModule {
    const char *name;
    SpvExecutionModel model;
    // Unlike ComputeRow, these entries carry the descriptor count themselves and are compared
    // directly.
    std::set<Binding> bindings;
    size_t push_bytes;
    // 0 for the graphics stages, where the test does not look at it.
    uint32_t local_size_x;              // compute: invocations per group
    bool writes_depth;                  // fragment: writes gl_FragDepth
    std::set<uint32_t> input_attachments;
};

const ConversionModule k_conversion_modules[] = {
    // Depth quantisation: compute rounding of the buffer (count pushed), the
    // full-screen triangle, the fragment rounding of the buffer (width
    // pushed) and of input attachment 0.
    {"depth_roundtrip", SpvExecutionModelGLCompute, {{0, "storage", 1}}, 4, 64, false, {}},
    {"depth_roundtrip_vert", SpvExecutionModelVertex, {}, 0, 0, false, {}},
    {"depth_roundtrip_frag", SpvExecutionModelFragment, {{0, "storage", 1}}, 4, 0, true, {}},
    {"depth_input", SpvExecutionModelFragment, {{0, "input", 1}}, 0, 0, true, {0}},
};

// A hit makes InterfacesMatchTheLayouts skip the module; ConversionModulesMatchTheirObjects checks
// it instead.
const ConversionModule *conversion_module(const std::string &name)
{
    for (const ConversionModule &m : k_conversion_modules)
        if (name == m.name)
            return &m;
    return nullptr;
}

TEST(VkShaders, EveryModuleIsValidAndEmbeddedWhole)
{
    // A lower bound, so adding modules does not fail the test but dropping below 27 does.
    ASSERT_GE(ml_vk_shader_module_count, 27u);
    for (size_t i = 0; i < ml_vk_shader_module_count; i++) {
        const ml_vk_spirv *m = &ml_vk_shader_modules[i];
        const std::string path = k_dir + "/" + m->name + ".spv";
        const std::string file = read_text(path);
        // The sizes must agree before memcmp reads m->bytes from both sides. A mismatch ends the
        // whole test, leaving later modules unchecked.
        ASSERT_EQ(file.size(), m->bytes) << path;
        EXPECT_EQ(memcmp(file.data(), m->words, m->bytes), 0) << m->name;
        // The SPIR-V magic number, read as a host word. Words embedded in the wrong byte order
        // would give 0x03022307.
        EXPECT_EQ(m->words[0], 0x07230203u) << m->name;
        // 2>&1 brings the validator's messages into the failure text, and && prints "valid" only
        // when it exits with status 0.
        const std::string verdict =
            command_output(std::string(SPIRV_VAL) + " --target-env vulkan1.0 '" + path + "' 2>&1 && echo valid");
        EXPECT_TRUE(ends_with(verdict, "valid")) << m->name << ": " << verdict;
        // Compares addresses, not contents, so two entries sharing a name would fail here for one
        // of them.
        EXPECT_EQ(ml_vk_shader_find(m->name), m);
    }
    EXPECT_EQ(ml_vk_shader_find("color_frag_nonexistent"), nullptr);
    for (const ComputeRow &r : k_compute_rows)
        EXPECT_NE(ml_vk_shader_find(r.name), nullptr) << r.name;
}

// The names the builder may ask for all exist.
TEST(VkShaders, EveryVariantExists)
{
    for (const char *v : {"color_vert", "color_fixed", "color_program", "color_program_s16", "color_program_s32",
                          "color_program_s64", "color_program_loop"})
        EXPECT_NE(ml_vk_shader_find(v), nullptr) << v;
    for (const ComputeRow &row : k_compute_rows)
        EXPECT_NE(ml_vk_shader_find(row.name), nullptr) << row.name;
    // Five bases with four suffixes give 20 names, for example color_effect_noat_depth.
    for (const char *base : {"color_frag", "color_textured", "color_combiner", "color_effect", "color_combiner_specialized"})
        for (const char *suffix : {"", "_noat", "_depth", "_noat_depth"})
            EXPECT_NE(ml_vk_shader_find((std::string(base) + suffix).c_str()), nullptr) << base << suffix;
    for (const ConversionModule &m : k_conversion_modules)
        EXPECT_NE(ml_vk_shader_find(m.name), nullptr) << m.name;
}

TEST(VkShaders, InterfacesMatchTheLayouts)
{
    const std::set<uint32_t> varyings = {0, 1, 2, 3, 4, 5, 6, 7};
    std::set<uint32_t> program_ids, fixed_ids, combiner_ids;
    // The id sets are compared exactly: a missing constant fails just like an extra one. The
    // program modules need 0 to 562 without gaps, the fixed-function ones 0 to 27.
    for (uint32_t i = 0; i < 563; i++)
        program_ids.insert(i);
    for (uint32_t i = 0; i < 28; i++)
        fixed_ids.insert(i);
    for (uint32_t i = 0; i < 36; i++)
        combiner_ids.insert(i);
    // With 0 to 35 from the loop, these two ids bring the combiner set to 38.
    combiner_ids.insert(100);
    combiner_ids.insert(101);

    for (size_t i = 0; i < ml_vk_shader_module_count; i++) {
        const ml_vk_spirv *m = &ml_vk_shader_modules[i];
        const std::string name = m->name;
        if (conversion_module(name))
            continue;
        const Interface f = reflect(m);
        if (name.rfind("raw_xf_", 0) == 0) {
            // The raw transform as a compute pass for tests: the raw bindings
            // and constants of the vertex modules plus the output buffer.
            const std::set<Binding> want = {{3, "uniform", 1}, {4, "storage", 1}, {5, "storage", 1}};
            EXPECT_EQ(f.bindings, want) << name;
            EXPECT_TRUE(f.inputs.empty() && f.outputs.empty()) << name;
            // Every raw_xf_ module other than this one name is held to the vertex program's ids.
            EXPECT_EQ(f.spec_ids, name == "raw_xf_fixed_debug" ? fixed_ids : program_ids) << name;
            EXPECT_EQ(f.push_bytes, 0u) << name;
            EXPECT_EQ(f.local_size[0], 64u) << name;
            continue;
        }
        if (const ComputeRow *row = compute_row(name)) {
            std::set<Binding> want;
            for (const auto &b : row->bindings)
                want.insert({b.first, b.second, 1});
            EXPECT_EQ(f.bindings, want) << name;
            EXPECT_TRUE(f.inputs.empty() && f.outputs.empty() && f.spec_ids.empty()) << name;
            EXPECT_EQ(f.push_bytes, row->push_words * 4u) << name;
            std::vector<uint32_t> offsets;
            // The members must be tightly packed single words: color_pack with 5 words needs 20
            // bytes and offsets 0, 4, 8, 12, 16. A vector member or a padding gap would change the
            // list.
            for (uint32_t w = 0; w < row->push_words; w++)
                offsets.push_back(4 * w);
            EXPECT_EQ(f.push_offsets, offsets) << name;
            EXPECT_EQ(f.local_size[0], row->local_x) << name;
            EXPECT_EQ(f.local_size[1], row->local_y) << name;
            EXPECT_EQ(f.local_size[2], 1u) << name;
            continue;
        }
        if (is_vertex(name)) {
            EXPECT_EQ(f.outputs, varyings) << name;
            EXPECT_EQ(f.push_bytes, 0u) << name << ": the push range is the fragment stage's";
            if (name == "color_vert") {
                EXPECT_TRUE(f.bindings.empty());
                EXPECT_TRUE(f.spec_ids.empty());
                const std::set<uint32_t> locations = {0, 1, 2, 3, 4, 5, 6, 7, 8};
                EXPECT_EQ(f.inputs, locations);
                // position, color, texcoord, specular, fog, tc0..tc3: float vectors of 4, 4, 2, 4, 1, 4 x 4.
                const int sizes[9] = {4, 4, 2, 4, 1, 4, 4, 4, 4};
                for (int l = 0; l < 9; l++)
                    EXPECT_EQ(f.input_types[l], std::to_string(SPVC_BASETYPE_FP32) + "x" + std::to_string(sizes[l]))
                        << "location " << l;
            } else {
                EXPECT_TRUE(f.inputs.empty()) << name << ": raw draws have no vertex input";
                const std::set<Binding> raw = {{3, "uniform", 1}, {4, "storage", 1}};
                EXPECT_EQ(f.bindings, raw) << name;
                EXPECT_EQ(f.spec_ids, name == "color_fixed" ? fixed_ids : program_ids) << name;
            }
            continue;
        }
        // The same set is required of the vertex modules' outputs, so any vertex module here
        // supplies the locations any of these fragment modules reads.
        EXPECT_EQ(f.inputs, varyings) << name;
        const std::set<uint32_t> color_out = {0};
        EXPECT_EQ(f.outputs, color_out) << name;
        ASSERT_EQ(f.push_bytes, 80u) << name;
        // Four 4-byte steps, then members 16 bytes apart; the last starts at 64 and ends at the
        // block's 80 bytes.
        const std::vector<uint32_t> offsets = {0, 4, 8, 12, 16, 32, 48, 64};
        EXPECT_EQ(f.push_offsets, offsets) << name;
        // Stays empty for color_frag and color_effect, which must therefore use no descriptors at
        // all.
        std::set<Binding> want;
        if (name.rfind("color_textured", 0) == 0)
            want = {{0, "sampler", 1}};
        else if (name.rfind("color_combiner", 0) == 0) {
            want = {{0, "sampler", 4}, {1, "uniform", 1}, {2, "sampler", 4}};
            // The 256-byte combiner block: 54 words (and 8 spare bytes), the
            // fog colour at 224, the stage texture kinds at 240.
            EXPECT_EQ(f.uniform1_bytes, 256u) << name;
            EXPECT_EQ(f.uniform1_offsets, (std::vector<uint32_t>{0, 224, 240})) << name;
        }
        EXPECT_EQ(f.bindings, want) << name;
        // The specialised names also begin with color_combiner, so they have to pass the combiner
        // bindings above as well as these ids. All other fragment modules must have no
        // specialisation constants.
        EXPECT_EQ(f.spec_ids, name.rfind("color_combiner_specialized", 0) == 0 ? combiner_ids : std::set<uint32_t>())
            << name;
    }
}

TEST(VkShaders, ConversionModulesMatchTheirObjects)
{
    for (const ConversionModule &want : k_conversion_modules) {
        const ml_vk_spirv *m = ml_vk_shader_find(want.name);
        // Has to be an ASSERT, because reflect() dereferences the pointer.
        ASSERT_NE(m, nullptr) << want.name;
        const Interface f = reflect(m);
        EXPECT_EQ(f.model, want.model) << want.name;
        EXPECT_EQ(f.bindings, want.bindings) << want.name;
        EXPECT_EQ(f.push_bytes, want.push_bytes) << want.name;
        // A push block here is a single member at offset 0. Modules without one are already
        // covered by the size check.
        if (want.push_bytes) {
            EXPECT_EQ(f.push_offsets, std::vector<uint32_t>{0}) << want.name;
        }
        EXPECT_TRUE(f.inputs.empty()) << want.name << ": no vertex input or varyings";
        EXPECT_TRUE(f.outputs.empty()) << want.name << ": no colour output or varyings";
        EXPECT_TRUE(f.spec_ids.empty()) << want.name;
        if (want.model == SpvExecutionModelGLCompute) {
            EXPECT_EQ(f.local_size[0], want.local_size_x) << want.name;
            EXPECT_EQ(f.local_size[1], 1u) << want.name;
            EXPECT_EQ(f.local_size[2], 1u) << want.name;
        }
        // Checked in both directions: the compute and vertex modules must report false.
        EXPECT_EQ(f.writes_depth, want.writes_depth) << want.name;
        EXPECT_EQ(f.input_attachments, want.input_attachments) << want.name;
    }
}

} // namespace
