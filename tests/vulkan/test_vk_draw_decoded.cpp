// The decoded draw on lavapipe: the register-combiner fragment modules (plain
// and specialised) against the CPU road's combiner evaluator (the oracle) on
// the set-ups of the evaluator's own tests (support/combiner_cases.h), the
// reduced single-texture path, the checks of the batch, guest data that is
// left out and counted, and the texture decode of cubes and of textures
// outside the guest window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nv2a/nv2a_combiner.h"
#include "platform/plat_time.h"
#include "support/combiner_cases.h"
#include "support/program_run.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_recipes.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture.h"

namespace {

// The default target is W x H with four bytes a pixel, so a picture is 256 bytes and pixel (x, y)
// starts at byte (y * W + x) * 4, red first.
const uint32_t W = 8, H = 8;

// Written so that a NaN fails the first comparison and becomes 0 instead of reaching the byte
// conversion.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
// lrintf rounds to nearest, ties to even in the default rounding mode: 0.5 gives 127.5 and so byte
// 128.
uint32_t byte_of(float v) { return (uint32_t)lrintf(clamp01(v) * 255.0f); }
uint32_t argb_of(const nv2a_vec4 &v) { return byte_of(v.w) << 24 | byte_of(v.x) << 16 | byte_of(v.y) << 8 | byte_of(v.z); }
// Unpacks with the evaluator's own routine. Together with argb_of it brings a float colour down to
// the 8-bit value that the GPU receives, so that both sides of a comparison start from the same
// input.
nv2a_vec4 vec_of(uint32_t argb)
{
    nv2a_vec4 v;
    nv2a_rc_unpack(argb, &v);
    return v;
}

// The texels of the 1 x 1 stage textures, by stage (the descriptor's address).
uint32_t s_texels[4];
int s_decodes = 0;
// The descriptor's address is a stage number here, not guest memory (see stage_desc), and picks
// the texel. It writes a single texel, so it suits 1 x 1 descriptors; the return value 1 reports
// success.
int decode_texel(const nv2a_texture_desc *d, uint32_t *argb)
{
    s_decodes++;
    argb[0] = s_texels[d->texel_addr & 3];
    return 1;
}

nv2a_texture_desc stage_desc(uint32_t stage)
{
    // 1 x 1 swizzled A8R8G8B8, nearest, one level.
    return {stage, 1, 1, 4, 0x06, 1, 1, 1, 1u << 16 | 1u << 24, 0, 0};
}

// Tests that draw call make_target themselves, after setting the environment variables they need.
// The state, surface and dst members are sized for the default target and shared by the helpers;
// tests that need other values change a copy.
class VkDrawDecoded : public VkTest {
protected:
    // Null until make_target runs. The cube test never makes a target, so TearDown also passes
    // null to the destroy call.
    ml_vk_target *t = nullptr;
    std::vector<uint8_t> dst = std::vector<uint8_t>(W * H * 4);
    nv2a_render_state state = {};
    // Width and height must equal the target's: BatchChecks expects ML_VK_BAD for a surface one
    // pixel wider.
    nv2a_surface_desc surface = {0x1000, W, H, W * 4, 4, 1, 1};

    void SetUp() override
    {
        VkTest::SetUp();
        // The counts of left-out and reduced draws outlive a target, so they are cleared here for
        // tests that expect exact totals such as 1.
        ml_vk_draw_decoded_reset();
        state.color_mask = 0x01010101;
    }
    void TearDown() override
    {
        // The target was made from the base fixture's device, so it goes before VkTest::TearDown.
        // The variables are unset here and not just in the tests, because a failed ASSERT leaves a
        // test early and would carry them into the next one.
        ml_vk_target_destroy(t);
        unsetenv("MARLUNE_VULKAN_SPECIALIZE_RC");
        unsetenv("MARLUNE_VULKAN_FORCE_COMBINER");
        ml_vk_draw_decoded_reset();
        VkTest::TearDown();
    }
    // Overwrites t without destroying the old target, so a test that needs a second one must
    // destroy the first. A failed ASSERT in here ends this helper but not the test that called it.
    void make_target(uint32_t w = W, uint32_t h = H)
    {
        ASSERT_EQ(ml_vk_target_create(dev.physical_device, dev.device, dev.queue, dev.queue_family, w, h, &t), 0);
        // Clearing to zero in all four channels gives undrawn pixels a known value; the non-finite
        // vertex test relies on it to see that a triangle was left out.
        const float black[4] = {0, 0, 0, 0};
        std::vector<uint8_t> clear(w * h * 4);
        ASSERT_EQ(ml_vk_target_clear_read(t, black, clear.data(), clear.size()), 0);
    }
    // A full-surface quad (two triangles) of one diffuse colour.
    static std::vector<nv2a_batch_vertex> quad(uint32_t diffuse, float w = W, float h = H)
    {
        // The first triangle covers the top left half and the second the bottom right half,
        // sharing the diagonal from (w, 0) to (0, h). Tests that damage one vertex or look at one
        // corner depend on this order.
        const float c[6][2] = {{0, 0}, {w, 0}, {0, h}, {0, h}, {w, 0}, {w, h}};
        std::vector<nv2a_batch_vertex> v(6);
        for (int i = 0; i < 6; i++)
            v[i] = {c[i][0], c[i][1], 0.0f, 1.0f, diffuse, c[i][0], c[i][1]};
        return v;
    }
};

// One combiner set-up drawn as a full-target quad through the decoded draw;
// every pixel within 1/255 of the evaluator's value for the inputs the GPU
// sees (colours as bytes, texels of 1 x 1 textures as bytes, pass-through
// coordinates and the fog factor as floats).
void draw_and_compare(ml_vk_target *t, std::vector<uint8_t> &dst, const nv2a_render_state &state,
                      const nv2a_surface_desc &surface, const combiner_case &c, uint32_t program, const char *variant)
{
    nv2a_combiner_regs regs = c.regs;
    // Word 53 carries the stage programs. It is replaced in a copy, so the same set-up can be
    // drawn again with another program while the evaluator and the GPU read identical registers.
    regs.w[53] = program;
    const uint32_t diffuse = argb_of(c.f.diffuse), specular = argb_of(c.f.specular);
    const uint32_t fog_color = argb_of(c.f.fog);
    nv2a_vec4 tex[4];
    nv2a_texture_desc descs[4];
    nv2a_draw_batch batch = {};
    std::vector<nv2a_batch_vertex> v(6);
    std::vector<nv2a_batch_vertex_ext> ext(6);
    const float corner[6][2] = {{0, 0}, {W, 0}, {0, H}, {0, H}, {W, 0}, {W, H}};
    for (int i = 0; i < 6; i++) {
        v[i] = {corner[i][0], corner[i][1], 0.0f, 1.0f, diffuse, 0, 0};
        ext[i].specular = specular;
        // The fog factor travels per vertex as a float, while the fog colour goes through bytes in
        // the batch. The evaluator's fog input is put together from the same two parts further
        // down.
        ext[i].fog = c.f.fog.w;
    }
    for (uint32_t k = 0; k < 4; k++) {
        // Each stage's mode takes five bits: for PASS_THROUGH, stage 2 is (program >> 10) & 0x1F =
        // 4.
        const uint32_t mode = (program >> (5 * k)) & 0x1F;
        const nv2a_vec4 x = c.f.tex[k];
        const float pass[4] = {clamp01(x.x), clamp01(x.y), clamp01(x.z), clamp01(x.w)};
        // The middle of a 1 x 1 texture, with q = 1 so that a division by q changes nothing. All
        // six vertices get the same coordinates, so interpolation yields one constant over the
        // quad.
        const float centre[4] = {0.5f, 0.5f, 0.0f, 1.0f};
        for (int i = 0; i < 6; i++)
            memcpy(ext[i].tex[k], mode == 4 ? pass : centre, sizeof pass);
        // The branches give the evaluator what the GPU is expected to see in each mode: opaque
        // black for mode 0, the clamped coordinates for mode 4, the texel for modes 1 to 3 and
        // zero for the rest.
        if (mode == 0)
            tex[k] = {0, 0, 0, 1};
        else if (mode == 4)
            tex[k] = {pass[0], pass[1], pass[2], pass[3]};
        else if (mode <= 3) {
            // The texel goes to bytes first and the evaluator gets those bytes back as floats.
            // Handing it the unrounded colour would add an input error to the tolerance below.
            s_texels[k] = argb_of(x);
            tex[k] = vec_of(s_texels[k]);
            descs[k] = stage_desc(k);
            batch.stage_textures[k] = &descs[k];
        } else {
            tex[k] = {0, 0, 0, 0};
        }
    }
    const nv2a_vec4 d = vec_of(diffuse), s = vec_of(specular);
    nv2a_vec4 fog = vec_of(fog_color);
    // Puts back the unrounded factor, because the GPU gets it as a float in ext[i].fog and not as
    // the alpha byte of fog_color.
    fog.w = c.f.fog.w;
    nv2a_vec4 want;
    nv2a_rc_eval(&regs, &d, &s, &fog, tex, &want);

    batch.vertices = v.data();
    batch.vertex_count = 6;
    batch.render_state = &state;
    batch.combiners = &regs;
    batch.ext_vertices = ext.data();
    batch.fog_color = fog_color;
    ASSERT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &batch, decode_texel, dst.data(), dst.size()), 0)
        << c.what << " " << variant;
    const float w[4] = {want.x, want.y, want.z, want.w};
    // Stops at the first wrong channel, so a broken set-up reports one failure instead of up to
    // 256. The tolerance is one byte step plus a little for float rounding: a wanted 127.5 accepts
    // 127 and 128 but neither 126 nor 129.
    int bad = 0;
    for (uint32_t p = 0; p < W * H && bad < 1; p++)
        for (int ch = 0; ch < 4; ch++)
            if (std::fabs(dst[p * 4 + ch] / 255.0f - w[ch]) > 1.0f / 255.0f + 1e-5f) {
                ADD_FAILURE() << c.what << " (" << variant << ", program " << std::hex << program << std::dec
                              << ") pixel " << p << " channel " << ch << ": GPU " << (int)dst[p * 4 + ch]
                              << " CPU " << w[ch] * 255.0f;
                bad++;
                break;
            }
}

// Stage programs: as the set-up has it (1 x 1 textures for modes 1-3), and
// every stage in pass-through (the coordinates as the texture values).
const uint32_t PASS_THROUGH = 4u | 4u << 5 | 4u << 10 | 4u << 15;

TEST_F(VkDrawDecoded, CombinerModuleMatchesTheCpuEvaluator)
{
    // Keeps the draws on the generic module. The build count at the end of the test confirms that
    // no specialised pipeline took its place, which the pictures alone could not show.
    setenv("MARLUNE_VULKAN_SPECIALIZE_RC", "0", 1);
    make_target();
    for (const combiner_case &c : combiner_cases()) {
        draw_and_compare(t, dst, state, surface, c, c.regs.w[53], "as given");
        draw_and_compare(t, dst, state, surface, c, PASS_THROUGH, "pass-through");
        // Modes 1, 2, 3 and 1 for stages 0 to 3, so every stage reads its own 1 x 1 texture.
        draw_and_compare(t, dst, state, surface, c, 1u | 2u << 5 | 3u << 10 | 1u << 15, "textured stages");
    }
    uint64_t stats[42];
    ml_vk_target_resource_stats(t, stats);
    EXPECT_EQ(stats[ML_VK_STAT_SPECIALIZED_BUILDS], 0u);
}

TEST_F(VkDrawDecoded, SpecializedCombinerModuleMatchesTheCpuEvaluator)
{
    // A pipeline per program: every thirteenth set-up, which still reaches every group.
    make_target();
    const std::vector<combiner_case> cases = combiner_cases();
    for (size_t k = 0; k < cases.size(); k += 13) {
        const combiner_case &c = cases[k];
        // A set-up without a stage program would give the combiners no texture input, so it is
        // drawn in pass-through instead.
        draw_and_compare(t, dst, state, surface, c, c.regs.w[53] ? c.regs.w[53] : PASS_THROUGH, "specialised");
    }
    uint64_t stats[42];
    ml_vk_target_resource_stats(t, stats);
    // The number of set-ups visited, rounded up: 27 cases would visit 0, 13 and 26, and (27 + 12)
    // / 13 = 3. Equality means one specialised build for each set-up drawn.
    EXPECT_EQ(stats[ML_VK_STAT_SPECIALIZED_BUILDS], (cases.size() + 12) / 13);
}

// With the precompilation running, a specialised combiner pipeline that is
// not known yet is built by the background builder: the draw goes on with
// the generic pipeline meanwhile (the same picture), the builder records the
// recipe, and the next draw builds the specialised pipeline from the cache.
TEST_F(VkDrawDecoded, SpecialisedPipelinesComeFromTheBackgroundBuilder)
{
    const std::string dir = temp_dir_make("decoded_recipes");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/vulkan-pipelines.recipes";
    VkPipelineCacheCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineCache(dev.device, &info, nullptr, &cache), VK_SUCCESS);
    unsetenv("MARLUNE_VULKAN_ASYNC_PIPELINES");
    ml_vk_recipes_async_reset();
    ASSERT_EQ(ml_vk_target_recipes_start(dev.device, cache, path.c_str(), 1), 0);
    ml_vk_target_recipes_wait();
    make_target();
    const std::vector<combiner_case> cases = combiner_cases();
    // At most four set-ups, at indexes 0, 29, 58 and 87 as far as the list reaches. The same
    // indexes are drawn in both rounds, so the second round asks for pipelines the first one
    // requested.
    std::vector<size_t> picked;
    for (size_t k = 0; k < cases.size() && picked.size() < 4; k += 29)
        picked.push_back(k);
    // Reads the count through t at the time of the call, so it must not be used after the target
    // is destroyed below.
    auto stats = [&](int which) {
        uint64_t s[42];
        ml_vk_target_resource_stats(t, s);
        return s[which];
    };
    auto status = [] {
        ml_vk_recipes_status s;
        ml_vk_recipes_status_get(&s);
        return s;
    };
    testing::internal::CaptureStderr();
    for (size_t k : picked)
        draw_and_compare(t, dst, state, surface, cases[k], cases[k].regs.w[53] ? cases[k].regs.w[53] : PASS_THROUGH,
                         "generic while building");
    EXPECT_EQ(stats(ML_VK_STAT_SPECIALIZED_BUILDS), 0u) << "no draw waited for a specialised build";
    EXPECT_GE(status().background_generic, (uint32_t)picked.size());
    // Polls for up to 4000 sleeps of 5 ms, about 20 seconds, because the builder finishes at its
    // own pace. The ASSERT after the loop tells a timeout from success.
    for (int i = 0; i < 4000 && status().background_built < picked.size(); i++)
        plat_time_sleep_ms(5);
    ASSERT_GE(status().background_built, (uint32_t)picked.size());
    // Taken between the two rounds: the second round may build pipelines, but none of them may
    // count as new to the recipes.
    const uint32_t new_before = status().draw_new;
    for (size_t k : picked)
        draw_and_compare(t, dst, state, surface, cases[k], cases[k].regs.w[53] ? cases[k].regs.w[53] : PASS_THROUGH,
                         "specialised from the cache");
    EXPECT_EQ(stats(ML_VK_STAT_SPECIALIZED_BUILDS), picked.size());
    EXPECT_EQ(status().draw_new, new_before) << "built from recipes the builder recorded";
    EXPECT_GE(status().draw_known, (uint32_t)picked.size());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Vulkan pipelines] built in the background in "), std::string::npos) << log;
    // The file holds each pipeline once: the generic ones the draws built and
    // the specialised ones the builder built.
    const std::string file = read_text(path);
    // Recipes are records of fixed size with nothing else in the file, so a pipeline recorded
    // twice, or one missing, shows in the length.
    EXPECT_EQ(file.size(), (new_before + picked.size()) * sizeof(ml_vk_recipe));
    ml_vk_target_destroy(t);
    // Nulled so that TearDown does not destroy the target a second time. The target and the recipe
    // work both end before the pipeline cache they were given is destroyed.
    t = nullptr;
    testing::internal::CaptureStderr();
    ml_vk_target_recipes_stop();
    const std::string stop_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(stop_log.find("[Vulkan pipelines] the draws built "), std::string::npos) << stop_log;
    vkDestroyPipelineCache(dev.device, cache, nullptr);
    temp_dir_remove(dir);
}

} // namespace

namespace {


TEST_F(VkDrawDecoded, BatchChecks)
{
    make_target();
    const std::vector<nv2a_batch_vertex> q = quad(0xFF00FF00);
    // 65,538 is the first multiple of three above 65,535. The count still forms whole triangles,
    // so the refusal is about size and not the one that 4 vertices get.
    std::vector<nv2a_batch_vertex> many(65538, q[0]);
    nv2a_combiner_regs regs = {};
    nv2a_batch_vertex_ext ext[6] = {};
    const nv2a_texture_desc tex = stage_desc(0), other = stage_desc(1);
    nv2a_raw_draw raw = {};
    nv2a_surface_desc wrong = surface;
    wrong.width = W + 1;
    nv2a_surface_desc empty = surface;
    empty.height = 0;
    const struct {
        const char *what;
        int want;
        // The surface and the decoder are passed as references to pointers, so a row can swap or
        // null them as well as edit the batch.
        std::function<void(nv2a_draw_batch &, const nv2a_surface_desc *&, ml_vk_decode_texture_fn &)> edit;
    } cases[] = {
        {"a plain quad", 0, [](auto &, auto &, auto &) {}},
        {"4 vertices", ML_VK_BAD, [](auto &b, auto &, auto &) { b.vertex_count = 4; }},
        {"no vertices", ML_VK_BAD, [](auto &b, auto &, auto &) { b.vertex_count = 0; }},
        {"65,538 vertices", ML_VK_UNSUPPORTED,
         [&](auto &b, auto &, auto &) {
             b.vertices = many.data();
             b.vertex_count = 65538;
         }},
        {"no render state", ML_VK_BAD, [](auto &b, auto &, auto &) { b.render_state = nullptr; }},
        {"surface of another size", ML_VK_BAD, [&](auto &, auto &s, auto &) { s = &wrong; }},
        {"surface of no height", ML_VK_BAD, [&](auto &, auto &s, auto &) { s = &empty; }},
        {"a raw draw on the CPU road", ML_VK_UNSUPPORTED, [&](auto &b, auto &, auto &) { b.raw = &raw; }},
        {"extension vertices without combiners", ML_VK_UNSUPPORTED,
         [&](auto &b, auto &, auto &) { b.ext_vertices = ext; }},
        {"combiners without extension vertices", ML_VK_UNSUPPORTED,
         [&](auto &b, auto &, auto &) { b.combiners = &regs; }},
        {"a stage texture without combiners", ML_VK_UNSUPPORTED,
         [&](auto &b, auto &, auto &) {
             b.texture = &tex;
             b.stage_textures[0] = &other;
         }},
        {"stage 1 without combiners", ML_VK_UNSUPPORTED, [&](auto &b, auto &, auto &) { b.stage_textures[1] = &tex; }},
        {"a texture without decoder or resolver", ML_VK_UNSUPPORTED,
         [&](auto &b, auto &, auto &d) {
             b.texture = &tex;
             d = nullptr;
         }},
    };
    for (const auto &c : cases) {
        // Every row starts from a fresh valid quad and makes its own edit, so the result belongs
        // to that edit and not to an earlier row.
        nv2a_draw_batch b = {};
        b.vertices = q.data();
        b.vertex_count = 6;
        b.render_state = &state;
        const nv2a_surface_desc *s = &surface;
        ml_vk_decode_texture_fn decode = decode_texel;
        c.edit(b, s, decode);
        EXPECT_EQ(ml_vk_nv2a_draw_decoded_read(t, s, &b, decode, dst.data(), dst.size()), c.want) << c.what;
    }
}

// A triangle with a non-finite vertex is left out and counted; the rest of
// the batch is drawn. A non-finite clip range leaves the draw out.
TEST_F(VkDrawDecoded, NonFiniteGuestDataIsLeftOutAndCounted)
{
    make_target();
    std::vector<nv2a_batch_vertex> q = quad(0xFFFF0000);
    // Vertex 1 belongs to the first triangle alone; the second uses vertices 3 to 5 and stays
    // drawable.
    q[1].rhw = NAN; // the first triangle: (0,0) (W,0) (0,H)
    nv2a_draw_batch b = {};
    b.vertices = q.data();
    b.vertex_count = 6;
    b.render_state = &state;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ml_vk_nv2a_draw_read(t, &surface, &b, dst.data(), dst.size()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("triangle with a non-finite vertex left out (1 so far"), std::string::npos) << err;
    EXPECT_EQ(ml_vk_draw_decoded_counts().bad_triangles, 1u);
    // Pixel (0,0) lies in the left-out triangle, (W-1,H-1) in the drawn one.
    EXPECT_EQ(dst[0], 0);
    // Red of the last pixel, byte 252 of dst.
    EXPECT_EQ(dst[((H - 1) * W + W - 1) * 4], 255);

    const float inf = INFINITY, one = 1.0f;
    nv2a_render_state clip = state;
    // The clip fields hold float bit patterns, hence the memcpy and the flipped sign bit. Since
    // -inf is below 1.0 the range is in order, so it can be refused only for not being finite.
    memcpy(&clip.clip_min, &inf, 4);
    clip.clip_min ^= 0x80000000u; // -inf below 1.0
    memcpy(&clip.clip_max, &one, 4);
    const std::vector<nv2a_batch_vertex> full = quad(0xFF0000FF);
    b.vertices = full.data();
    b.render_state = &clip;
    testing::internal::CaptureStderr();
    // A draw that is left out still returns 0: bad guest data is counted and does not fail the
    // call. The triangle count stays at 1 because the whole draw was dropped before any triangle
    // was counted.
    EXPECT_EQ(ml_vk_nv2a_draw_read(t, &surface, &b, dst.data(), dst.size()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ml_vk_draw_decoded_counts().bad_clip_ranges, 1u);
    EXPECT_EQ(ml_vk_draw_decoded_counts().bad_triangles, 1u);
}

// The single-texture road: u and v in texels of the stage-0 texture.
TEST_F(VkDrawDecoded, SingleTextureCoordinatesAreTexels)
{
    make_target();
    // Static so that the lambda needs no capture and can convert to the plain function pointer the
    // draw takes.
    static const uint32_t two[2] = {0xFFFF0000, 0xFF00FF00};
    auto decode = [](const nv2a_texture_desc *, uint32_t *argb) {
        argb[0] = two[0];
        argb[1] = two[1];
        return 1;
    };
    nv2a_texture_desc tex = {0x2000, 2, 1, 8, 0x06, 1, 1, 1, 1u << 16 | 1u << 24, 0, 0};
    std::vector<nv2a_batch_vertex> q = quad(0xFFFFFFFF);
    for (auto &v : q) {
        // u runs from 0 to 2 over 8 pixels. Pixel 3 has its centre at 3.5 / 8 * 2 = 0.875, in
        // texel 0, and pixel 4 at 1.125, in texel 1, so the colour changes at W / 2. Normalised
        // coordinates would give another picture.
        v.u = v.x / W * 2.0f;
        v.v = v.y / H;
    }
    nv2a_draw_batch b = {};
    b.vertices = q.data();
    b.vertex_count = 6;
    b.render_state = &state;
    b.texture = &tex;
    ASSERT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &b, decode, dst.data(), dst.size()), 0);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            const uint8_t *p = &dst[(y * W + x) * 4];
            EXPECT_EQ(p[0], x < W / 2 ? 255 : 0) << x << "," << y;
            EXPECT_EQ(p[1], x < W / 2 ? 0 : 255) << x << "," << y;
        }
}

// A combiner program that is texture x diffuse takes the single-texture
// road when every vertex has the same q, and gives the combiners' picture.
TEST_F(VkDrawDecoded, ReducedCombinerDrawsGiveTheCombinersPicture)
{
    nv2a_combiner_regs regs = {};
    regs.w[52] = 1;
    regs.w[53] = 1;
    regs.w[0] = 0x08040000;
    regs.w[8] = 0x18200000; // texture alpha x one
    regs.w[16] = 0xC0;
    regs.w[24] = 0xC0;
    // With the diffuse colour below, red is 0x40 x 0xFF, green 0x80 x 0x80 and blue 0x20 x 0x40,
    // about 64, 64 and 8 as bytes. Alpha is the texel's 128; multiplying in the diffuse alpha as
    // well would give about 32.
    s_texels[0] = 0x80408020;
    const nv2a_texture_desc tex = stage_desc(0);
    const uint32_t diffuse = 0x40FF8040;
    const struct {
        const char *what;
        float q1;
        const char *force;
        uint64_t reduced;
    } cases[] = {
        {"equal q", 1.0f, nullptr, 1},
        {"different q", 2.0f, nullptr, 0},
        {"forced onto the combiners", 1.0f, "1", 0},
    };
    std::vector<uint8_t> first;
    for (const auto &c : cases) {
        if (c.force)
            setenv("MARLUNE_VULKAN_FORCE_COMBINER", c.force, 1);
        // Zeroes the counts so that each row sees its own number of reduced draws, and a new
        // target keeps one row's picture out of the next.
        ml_vk_draw_decoded_reset();
        ml_vk_target_destroy(t);
        t = nullptr;
        make_target();
        std::vector<nv2a_batch_vertex> q = quad(diffuse);
        std::vector<nv2a_batch_vertex_ext> ext(6);
        for (int i = 0; i < 6; i++) {
            ext[i].tex[0][0] = ext[i].tex[0][1] = 0.5f;
            // A single vertex with q = 2 is enough to rule out the reduced path. The coordinates
            // still land in the one texel, so all three rows must give the same picture and differ
            // only in the count.
            ext[i].tex[0][3] = i == 1 ? c.q1 : 1.0f;
        }
        nv2a_draw_batch b = {};
        b.vertices = q.data();
        b.vertex_count = 6;
        b.render_state = &state;
        b.combiners = &regs;
        b.ext_vertices = ext.data();
        b.stage_textures[0] = &tex;
        ASSERT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &b, decode_texel, dst.data(), dst.size()), 0) << c.what;
        EXPECT_EQ(ml_vk_draw_decoded_counts().reduced, c.reduced) << c.what;
        // texture colour x diffuse colour, alpha = texture alpha (mode 2: x one).
        nv2a_vec4 d = vec_of(diffuse), s = {0, 0, 0, 0}, fog = {0, 0, 0, 0}, want;
        nv2a_vec4 texels[4] = {vec_of(s_texels[0]), {}, {}, {}};
        nv2a_rc_eval(&regs, &d, &s, &fog, texels, &want);
        const float w[4] = {want.x, want.y, want.z, want.w};
        for (int ch = 0; ch < 4; ch++)
            EXPECT_NEAR(dst[ch] / 255.0f, w[ch], 1.0f / 255.0f + 1e-5f) << c.what << " channel " << ch;
        unsetenv("MARLUNE_VULKAN_FORCE_COMBINER");
    }
}

// Cubes decode face by face (one level each, the offset advanced by the face
// size); a cube above 2048 fails.
TEST_F(VkDrawDecoded, CubesDecodeFaceByFace)
{
    // Static because the recorder is a lambda without captures; cleared because it outlives one
    // run of the test.
    static std::vector<nv2a_texture_desc> seen;
    seen.clear();
    auto record = [](const nv2a_texture_desc *d, uint32_t *) {
        seen.push_back(*d);
        return 1;
    };
    const nv2a_texture_desc cube = {0x10000, 2048, 2048, 0, 0x06, 1, 1, 32, 0, 1, 0};
    const uint64_t face = ml_vk_cube_face_bytes(&cube);
    // 2048 x 2048 x 4 bytes and its 11 smaller levels (down to 1 x 1), then 20 more of 1 x 1.
    uint64_t want_face = 0;
    for (int l = 0; l < 32; l++) {
        // 2048 >> 11 is 1, so from level 11 on each level is one texel of 4 bytes.
        const uint64_t s = l < 12 ? 2048u >> l : 1u;
        want_face += s * s * 4;
    }
    // Faces start at multiples of 128 bytes: the 22,369,700 bytes of the chain round up to
    // 22,369,792.
    EXPECT_EQ(face, (want_face + 127) / 128 * 128);
    uint32_t *buffer = (uint32_t *)malloc((size_t)2048 * 2048 * 6 * 4); // never touched by the recorder
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ml_vk_decode_texture_faces(&cube, record, buffer), 1);
    ASSERT_EQ(seen.size(), 6u);
    for (uint32_t k = 0; k < 6; k++) {
        // The step is the whole mip chain's size although each face is decoded with one level.
        // Stepping by the first level alone would land inside the previous face.
        EXPECT_EQ(seen[k].texel_addr, (uint32_t)(0x10000 + k * face));
        EXPECT_EQ(seen[k].cube, 0u);
        EXPECT_EQ(seen[k].levels, 1u);
    }
    nv2a_texture_desc big = cube;
    big.width = big.height = 4096;
    seen.clear();
    EXPECT_EQ(ml_vk_decode_texture_faces(&big, record, buffer), 0);
    // The size is refused before the first face, so the decoder is not called at all.
    EXPECT_TRUE(seen.empty());
    free(buffer);
}

// A texture whose bytes pass the end of the guest window is never decoded:
// the draw is left out and counted.
TEST_F(VkDrawDecoded, TexturesOutsideTheWindowAreLeftOut)
{
    make_target();
    static int calls = 0;
    calls = 0;
    auto decode = [](const nv2a_texture_desc *, uint32_t *argb) {
        calls++;
        for (int i = 0; i < 64 * 64; i++)
            argb[i] = 0xFFFFFFFF;
        return 1;
    };
    auto failing = [](const nv2a_texture_desc *, uint32_t *) { return 0; };
    nv2a_texture_desc tex = {0xF000, 64, 64, 256, 0x06, 1, 1, 1, 1u << 16 | 1u << 24, 0, 0};
    std::vector<nv2a_batch_vertex> q = quad(0xFFFFFFFF);
    nv2a_draw_batch b = {};
    b.vertices = q.data();
    b.vertex_count = 6;
    b.render_state = &state;
    b.texture = &tex;
    // The texture takes 64 * 64 * 4 = 0x4000 bytes and the window ends at 0x14000, so 0x10000 is
    // the last address that fits. At 0xF000 it ends at 0x13000, inside; at 0x10001 it ends one
    // byte too far.
    ml_vk_draw_decoded_window(0x10000 + 64 * 64 * 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &b, decode, dst.data(), dst.size()), 0);
    EXPECT_EQ(calls, 1) << "inside the window";
    tex.texel_addr = 0x10001;
    EXPECT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &b, decode, dst.data(), dst.size()), 0);
    EXPECT_EQ(calls, 1) << "one byte past the window";
    EXPECT_EQ(ml_vk_draw_decoded_counts().bad_textures, 1u);
    // Inside the window again, so this draw is lost to the failing decoder and not to the range
    // check. Both causes share the bad_textures count.
    tex.texel_addr = 0x1000;
    EXPECT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &b, failing, dst.data(), dst.size()), 0);
    EXPECT_EQ(ml_vk_draw_decoded_counts().bad_textures, 2u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fails to decode left out (2 so far"), std::string::npos) << err;
}

// A batch with a report counter adds the samples that passed.
TEST_F(VkDrawDecoded, PassedSamplesAreAddedToTheReportCounter)
{
    make_target();
    ASSERT_EQ(ml_vk_target_enable_queries(t), 0);
    const std::vector<nv2a_batch_vertex> q = quad(0xFFFFFFFF, W, H / 2);
    // Starts at 5 to tell adding from overwriting: the quad covers the upper 8 x 4 pixels, so the
    // counter must end at 5 + 32 = 37.
    uint32_t counter = 5;
    nv2a_draw_batch b = {};
    b.vertices = q.data();
    b.vertex_count = 6;
    b.render_state = &state;
    b.pass_counter = &counter;
    ASSERT_EQ(ml_vk_nv2a_draw_read(t, &surface, &b, dst.data(), dst.size()), 0);
    EXPECT_EQ(counter, 5u + W * H / 2);
}

// Combiner draws recorded into one batch, one row each with its own program
// and textures: every row keeps its own descriptor set and combiner block.
TEST_F(VkDrawDecoded, BatchedCombinerDrawsKeepTheirOwnState)
{
    setenv("MARLUNE_VULKAN_SPECIALIZE_RC", "0", 1);
    make_target();
    ASSERT_EQ(ml_vk_target_batching(t, 1), 0);
    // Each draw below asks for a readback, which would otherwise end the batch; deferring it keeps
    // all the rows pending together.
    ml_vk_target_defer_color_readback(t, 1);
    const std::vector<combiner_case> cases = combiner_cases();
    nv2a_vec4 want[H];
    std::vector<nv2a_texture_desc> descs(H);
    for (uint32_t row = 0; row < H; row++) {
        const combiner_case &c = cases[(row * 13) % cases.size()];
        // The registers, vertices and extension data go out of scope at the end of each row while
        // the draws are still pending, so a draw must have taken what it needs before it returns.
        nv2a_combiner_regs regs = c.regs;
        regs.w[53] = 1; // stage 0 from a 1 x 1 texture
        const uint32_t diffuse = argb_of(c.f.diffuse), specular = argb_of(c.f.specular);
        // The xor changes the low bits of red, green and blue by row (0x030303 for row 3). The
        // descriptor is the same in every row, so a row that reused another's texture would get
        // the wrong colour.
        s_texels[0] = argb_of(c.f.tex[0]) ^ (row * 0x10101);
        descs[row] = stage_desc(0);
        std::vector<nv2a_batch_vertex> v = quad(diffuse, W, 1);
        std::vector<nv2a_batch_vertex_ext> ext(6);
        for (int i = 0; i < 6; i++) {
            // Moves the quad, one pixel high, down to its own row, so no draw covers another's
            // result.
            v[i].y += (float)row;
            ext[i].specular = specular;
            ext[i].tex[0][0] = ext[i].tex[0][1] = 0.5f;
            ext[i].tex[0][3] = 1.0f;
        }
        nv2a_vec4 d = vec_of(diffuse), s = vec_of(specular), fog = {0, 0, 0, 0};
        nv2a_vec4 tex[4] = {vec_of(s_texels[0]), {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
        nv2a_rc_eval(&regs, &d, &s, &fog, tex, &want[row]);
        nv2a_draw_batch b = {};
        b.vertices = v.data();
        b.vertex_count = 6;
        b.render_state = &state;
        b.combiners = &regs;
        b.ext_vertices = ext.data();
        b.stage_textures[0] = &descs[row];
        ASSERT_EQ(ml_vk_nv2a_draw_decoded_read(t, &surface, &b, decode_texel, dst.data(), dst.size()), 0) << row;
    }
    // Confirms that nothing was submitted early; otherwise the draws would not have shared a batch
    // and the test would prove little.
    EXPECT_EQ(ml_vk_target_pending(t), H);
    ml_vk_target_defer_color_readback(t, 0);
    // With no aspect selected this clears nothing; it serves to run the pending draws and read the
    // finished picture into dst.
    ASSERT_EQ(ml_vk_target_clear_aspects_read(t, 0, nullptr, 1.0f, 0, dst.data(), dst.size()), 0);
    for (uint32_t row = 0; row < H; row++) {
        const float w[4] = {want[row].x, want[row].y, want[row].z, want[row].w};
        for (int ch = 0; ch < 4; ch++)
            EXPECT_NEAR(dst[row * W * 4 + ch] / 255.0f, w[ch], 1.0f / 255.0f + 1e-5f) << "row " << row << " " << ch;
    }
}

} // namespace
