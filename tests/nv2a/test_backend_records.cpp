// The back-end records: the fill functions against the executor's state, and
// the recording back end that the GPU tests use (deep copies and policies).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_backend.h"
#include "support/backend_recorder.h"
#include "support/guest_world.h"

namespace {

// The executor's state and register shadow are reached through global pointers, so each test
// writes fields straight into them, calls one fill function and checks the record it produced. The
// guest world is started once for the whole suite, while the state is wiped before each test so
// that no test sees another's values.
class BackendRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string log;
        ASSERT_EQ(1, guest_world_start(&log)) << log;
    }
    static void TearDownTestSuite() { guest_world_stop(); }
    void SetUp() override
    {
        memset(nv2a_pb_exec_state(), 0, sizeof(nv2a_gpu_state));
        memset(nv2a_pb_exec_shadow(), 0, 2048 * 4);
        // The wipe leaves both scales at 0, so they are put back to 1 for the tests that don't set
        // a scale themselves.
        nv2a_pb_exec_state()->aa_x = nv2a_pb_exec_state()->aa_y = 1.0f;
    }
};

TEST_F(BackendRecords, SurfaceBytesPerPixelAndScale)
{
    // In each row with a width, the expected size equals pitch / width, for example 800 / 100 = 8
    // and 1920 / 640 = 3. The last row has a width of 0 and must give 0 instead of dividing by it.
    // The scales come out as whole numbers with the fraction dropped: 1.5 becomes 1.
    const struct {
        uint32_t format, width, pitch;
        float aa_x, aa_y;
        uint32_t bpp, ax, ay;
    } cases[] = {
        {0x121, 640, 1280, 1.0f, 1.0f, 2, 1, 1}, {0x123, 640, 1280, 1.0f, 1.0f, 2, 1, 1},
        {0x124, 640, 2560, 1.5f, 1.5f, 4, 1, 1}, {0x128, 640, 2560, 2.0f, 1.0f, 4, 2, 1},
        {0x129, 640, 640, 1.0f, 2.0f, 1, 1, 2},  {0x12A, 640, 1280, 1.0f, 1.0f, 2, 1, 1},
        {0x120, 640, 1920, 1.0f, 1.0f, 3, 1, 1}, {0x12B, 100, 800, 1.0f, 1.0f, 8, 1, 1},
        {0x120, 0, 1920, 1.0f, 1.0f, 0, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        nv2a_gpu_state *g = nv2a_pb_exec_state();
        g->surface_format = c.format;
        g->clip_w = c.width;
        g->clip_h = 480;
        g->color_pitch = c.pitch;
        g->aa_x = c.aa_x;
        g->aa_y = c.aa_y;
        nv2a_surface_desc s;
        current_surface(&s);
        EXPECT_EQ(c.bpp, s.bytes_per_pixel);
        EXPECT_EQ(c.ax, s.aa_x);
        EXPECT_EQ(c.ay, s.aa_y);
        EXPECT_EQ(c.width, s.width);
        EXPECT_EQ(480u, s.height);
    }
}

TEST_F(BackendRecords, AddressesFollowTheResolutionRule)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    // This is the last 32-bit word below the allocation mark. With nothing allocated the offset is
    // 0, because 0 - 4 would wrap to a huge unsigned value.
    const uint32_t below_mark = xbox_ContiguousAllocatedBytes() ? xbox_ContiguousAllocatedBytes() - 4 : 0;
    g->color_offset = below_mark;
    g->zeta_offset = 0;
    nv2a_surface_desc s;
    current_surface(&s);
    nv2a_render_state r;
    current_render_state(&r);
    // With nothing allocated the offset set above is 0, which says nothing about the mapping, so
    // the check is left out.
    if (xbox_ContiguousAllocatedBytes()) {
        EXPECT_EQ(below_mark + XBOX_CONTIG_VA, s.color_addr);
    }
    EXPECT_EQ(0u, r.zeta_addr) << "a zeta offset of 0 stays 0";
    // An offset on the loaded image is physical; a guest address stays as it is.
    EXPECT_EQ(XBOX_CONTIG_VA + g_xbox_image_lo, nv2a_resolve_addr(g_xbox_image_lo));
    // An address that already has the guest base in it must not have the base added a second time.
    EXPECT_EQ(0x80123400u, nv2a_resolve_addr(0x80123400u));
    EXPECT_EQ(XBOX_CONTIG_VA + 0x07FFFFFEu, nv2a_resolve_addr(0x07FFFFFEu)) << "runs past guest memory";
}

TEST_F(BackendRecords, RenderStateWordsComeFromStateAndShadow)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    uint32_t *reg = nv2a_pb_exec_shadow();
    g->blend_enable = 1;
    g->blend_src = 0x302;
    g->color_mask = 0x01010101;
    g->depth_mask = 1;
    g->clear_rect_flags = 3;
    // The shadow is indexed by register byte offset / 4. Only the upper half of this word is
    // expected in the record: 0x0A000500 >> 16 = 0x0A00.
    reg[0x20C / 4] = 0x0A000500;
    reg[0x364 / 4] = 0x207;
    reg[0x378 / 4] = 0x1E00;
    reg[0x308 / 4] = 1;
    nv2a_render_state r;
    current_render_state(&r);
    // Reading the record as plain 32-bit words pins the position of each field as well as its
    // value, so inserting or reordering fields in nv2a_render_state breaks the indices below.
    const uint32_t *w = (const uint32_t *)&r;
    EXPECT_EQ(1u, w[0]);
    EXPECT_EQ(0x302u, w[1]);
    EXPECT_EQ(1u, w[10]);
    EXPECT_EQ(0x01010101u, w[11]);
    EXPECT_EQ(1u, w[12]);
    EXPECT_EQ(3u, w[17]);
    EXPECT_EQ(0x0A00u, w[18]);
    EXPECT_EQ(0x207u, w[24]);
    EXPECT_EQ(0x1E00u, w[30]);
}

TEST_F(BackendRecords, TextureDescriptorLevelsAndPalette)
{
    // The rows that expect palette 0 although the stage holds an address show that the palette is
    // passed on only for the paletted format. The linear row has 7 levels in its stage and must
    // still report 1.
    const struct {
        uint32_t format, levels, palette, want_levels, want_palette;
    } cases[] = {
        {0x06, 5, 0x1000, 5, 0},      // swizzled: its levels
        {0x0B, 3, 0x2000, 3, 0x2000}, // paletted: its palette
        {0x12, 7, 0x3000, 1, 0},      // linear: one level
        {0x0C, 4, 0, 4, 0},           // compressed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        nv2a_tex_stage &t = nv2a_pb_exec_state()->tex[2];
        // The reset keeps the previous row's stage words from leaking into this one.
        t = {};
        t.texel_addr = 0x80400000;
        t.width = 64;
        t.height = 32;
        t.format = c.format;
        t.levels = c.levels;
        t.palette_addr = c.palette;
        t.cube = 1;
        nv2a_texture_desc d;
        backend_texture(2, &d);
        EXPECT_EQ(c.want_levels, d.levels);
        EXPECT_EQ(c.want_palette, d.palette_addr);
        EXPECT_EQ(1u, d.cube);
        // The same words from another stage describe the same texture.
        nv2a_pb_exec_state()->tex[3] = t;
        nv2a_texture_desc e;
        backend_texture(3, &e);
        // The comparison covers the whole record, and both records start as uninitialised locals.
        // The fill must therefore set every byte, and it may not store the stage number.
        EXPECT_EQ(0, memcmp(&d, &e, sizeof d));
    }
}

TEST_F(BackendRecords, BatchInitPicksStagesFromTheShaderProgram)
{
    nv2a_gpu_state *g = nv2a_pb_exec_state();
    for (int i = 0; i < 4; ++i) {
        g->tex[i].valid = 1;
        g->tex[i].format = 0x06;
        g->tex[i].texel_addr = 0x80100000 + 0x10000 * i;
    }
    // Stage 3 is named by the shader program below but has no valid texture, so its pointer must
    // stay null. Stage 1 is the opposite case: a valid texture that the program doesn't use.
    g->tex[3].valid = 0;
    // Each stage has a 5-bit field, stage 0 lowest, and 0 means that the stage samples nothing.
    // The word works out as 1 + 0xC00 + 0x8000 = 0x8C01.
    g->combiners.w[53] = 1 | 0 << 5 | 3 << 10 | 1 << 15; // stages 0, 2, 3 (3 invalid)
    g->fog_color = 0x80123456; // alpha 80, blue 12, green 34, red 56
    g->pass_count_enable = 1;
    nv2a_draw_batch b;
    nv2a_surface_desc s;
    nv2a_render_state r;
    nv2a_texture_desc t0, st[4];
    backend_batch_init(&b, &s, &r, &t0, st, 1, 1);
    EXPECT_EQ(&r, b.render_state);
    EXPECT_EQ(&t0, b.texture);
    EXPECT_EQ(0x80100000u, t0.texel_addr);
    EXPECT_EQ(&st[0], b.stage_textures[0]);
    EXPECT_EQ(nullptr, b.stage_textures[1]);
    EXPECT_EQ(&st[2], b.stage_textures[2]);
    EXPECT_EQ(nullptr, b.stage_textures[3]);
    // Red and blue change places while alpha and green stay: 80 12 34 56 becomes 80 56 34 12.
    EXPECT_EQ(0x80563412u, b.fog_color) << "A8R8G8B8 for the back end";
    EXPECT_NE(nullptr, b.pass_counter);
    EXPECT_NE(nullptr, b.combiners);
    // The same batch is filled again with both switches off. It still holds the pointers of the
    // first call, so the nulls below show that the fill clears them and doesn't merely skip them.
    backend_batch_init(&b, &s, &r, &t0, st, 0, 0);
    EXPECT_EQ(nullptr, b.texture);
    EXPECT_EQ(nullptr, b.combiners);
    EXPECT_EQ(nullptr, b.stage_textures[0]);
    EXPECT_EQ(0u, b.fog_color);
}

TEST(BackendRecorder, CopiesEveryCallWhole)
{
    nv2a_backend *be = rec_start(rec_default_policy());
    nv2a_surface_desc s = {0x80010000, 640, 480, 2560, 4, 1, 1};
    nv2a_render_state r = {};
    r.blend_enable = 1;
    be->on_clear(&s, &r, 0xF3, 0xFF00FF00, 0xFFFFFF00);
    std::vector<nv2a_batch_vertex> v(3, nv2a_batch_vertex{1, 2, 3, 1, 0xFFFFFFFF, 0, 0});
    nv2a_draw_batch b = {};
    b.vertices = v.data();
    b.vertex_count = 3;
    b.render_state = &r;
    be->on_draw(&s, &b);
    // A raw draw with one stream and a check capture.
    std::vector<uint16_t> idx = {0, 1, 2};
    // Three tightly packed xyz positions, nine floats in all, give a stream span of 36 bytes.
    std::vector<float> pos = {0, 0, 0, 1, 0, 0, 1, 1, 0};
    nv2a_ffp_block ffp = {};
    ffp.skin_mode = 3;
    // With 65536 entries there is one for each value a 16-bit index can take.
    std::vector<nv2a_check_vertex> capture(65536);
    uint32_t counter = 0;
    nv2a_raw_draw raw = {};
    raw.topology = 5;
    raw.indices = idx.data();
    raw.index_count = 3;
    raw.index_max = 2;
    raw.streams[0].host = pos.data();
    raw.streams[0].span = (uint32_t)(pos.size() * 4);
    raw.kind = 2;
    raw.ffp = &ffp;
    raw.check_capture = capture.data();
    raw.check_counter = &counter;
    nv2a_draw_batch rb = {};
    rb.render_state = &r;
    rb.raw = &raw;
    EXPECT_EQ(1, be->on_draw_raw(&s, &rb));
    EXPECT_EQ(1u, counter);
    // Vertex 2 has x = 1 in the stream, so 2.0 is not a plain copy of its position.
    EXPECT_EQ(2.0f, capture[2].pos[0]);
    be->on_flip();
    // The front end reuses its memory at once; the copies keep what was passed.
    v[0].x = 99;
    idx[0] = 7;
    pos[0] = 5;
    ffp.skin_mode = 0;
    r.blend_enable = 0;
    const std::vector<rec_call> calls = rec_calls();
    // This has to be an ASSERT, because the checks below index the list up to entry 3.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(REC_CLEAR, calls[0].kind);
    EXPECT_EQ(0xF3u, calls[0].flags);
    EXPECT_EQ(1u, calls[0].state.blend_enable);
    EXPECT_EQ(REC_DRAW, calls[1].kind);
    EXPECT_EQ(1.0f, calls[1].vertices[0].x);
    EXPECT_EQ(REC_DRAW_RAW, calls[2].kind);
    EXPECT_EQ(0, calls[2].raw.indices[0]);
    float p0;
    // The recorded stream is raw bytes, so the first float is copied out instead of being read
    // through a cast pointer.
    memcpy(&p0, calls[2].raw.streams[0].data(), 4);
    EXPECT_EQ(0.0f, p0);
    EXPECT_EQ(3u, calls[2].raw.ffp.skin_mode);
    EXPECT_TRUE(calls[2].raw.has_check);
    EXPECT_EQ(REC_FLIP, calls[3].kind);
}

TEST(BackendRecorder, PoliciesDeclineRawDrawsAndLeaveSlotsOut)
{
    rec_policy p = rec_default_policy();
    p.accept_raw = false;
    p.fill_check = false;
    p.pass_samples = 5;
    nv2a_backend *be = rec_start(p);
    nv2a_raw_draw raw = {};
    uint32_t passed = 10;
    nv2a_draw_batch b = {};
    b.raw = &raw;
    b.pass_counter = &passed;
    // The batch carries neither a surface nor a render state here, so the recorder must cope with
    // both being null. Declining the draw returns 0, yet the policy's 5 samples are still added to
    // the counter: 10 + 5 = 15.
    EXPECT_EQ(0, be->on_draw_raw(nullptr, &b));
    EXPECT_EQ(15u, passed);
    p.raw_slot = false;
    p.flush_slot = false;
    p.nowait_slot = false;
    // Starting again with the slots switched off must leave those function pointers null, and the
    // call list must begin empty.
    be = rec_start(p);
    EXPECT_EQ(nullptr, be->on_draw_raw);
    EXPECT_EQ(nullptr, be->on_flush);
    EXPECT_EQ(nullptr, be->on_flip_nowait);
    EXPECT_EQ(0u, rec_calls().size());
}

} // namespace
