// The back end's up-front answer for a raw draw (ml_vk_backend_raw_declines,
// which the deferred ring asks before it queues a draw) against what the
// back end's on_draw_raw slot answers for the same draw: a table of raw
// draws that reaches every refusal of the preparation and of the draw
// translation, and draws the back end takes, each asked both ways. The
// reason is part of the table, so a refusal dropped from the check (the
// ring would then queue a draw the slot declines, and nothing would draw
// it) fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_defer.h"
#include "support/guest_window.h"
#include "support/raw_quad.h"
#include "support/vk_fault.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_backend.h"

namespace {

const uint64_t k_ram = 16ull << 20;
const uint32_t SURF = 0x80010000u, TEXELS = 0x80200000u, W = 64, H = 64;

int no_present(uint64_t, const ml_vk_frame_info *, const void *, uint64_t) { return 0; }

// One raw draw as the front end hands it over, and what may be changed.
struct draw_under_test {
    raw_quad quad{8, 8, 16, 0xFF40C080u};
    nv2a_surface_desc surface = {SURF, W, H, W * 4, 4, 1, 1};
    nv2a_render_state state;
    nv2a_texture_desc texture;
    nv2a_draw_batch batch;
    std::vector<float> many;     // a position array for wide index ranges
    uint32_t program[136][4] = {};
    float constants[192][4] = {};
    nv2a_check_vertex *capture = nullptr;
    uint32_t counter = 0;

    draw_under_test()
    {
        memset(&state, 0, sizeof state);
        state.color_mask = 0x01010101u;
        state.surface_format = 0x8;
        memset(&texture, 0, sizeof texture);
        texture.texel_addr = TEXELS;
        texture.width = texture.height = 16;
        texture.pitch = 64;
        texture.format = 0x06;
        texture.wrap_u = texture.wrap_v = 1;
        texture.levels = 1;
        texture.filter = 1u << 24 | 1u << 16;
        memset(&batch, 0, sizeof batch);
        batch.render_state = &state;
        batch.raw = &quad.raw;
    }
    ~draw_under_test() { delete[] capture; }
    // Positions for index_max + 1 vertices (all at the quad's corner).
    void wide(uint32_t index_max)
    {
        many.assign(3 * ((size_t)index_max + 1), 8.0f);
        quad.raw.streams[0].host = many.data();
        quad.raw.streams[0].span = (uint32_t)(many.size() * 4);
        quad.raw.streams[3].stride = 0; // one colour for all
        quad.raw.index_max = index_max;
        quad.set_indices({0, 1, (uint16_t)index_max});
    }
    // A vertex program of `length` instructions from `start`, the last one ending it.
    void program_draw(uint32_t start, uint32_t length)
    {
        quad.raw.kind = 1;
        quad.raw.ffp = nullptr;
        quad.raw.program = program;
        quad.raw.constants = constants;
        quad.raw.program_start = start;
        quad.raw.program_length = length;
        if (start + length <= 136 && length)
            program[start + length - 1][3] = 1;
    }
    void textured(void) { batch.texture = &texture; }
};

struct decline_case {
    const char *name;
    std::function<void(draw_under_test &)> make;
    int reason; // ML_VK_RAW_*
};

std::vector<decline_case> decline_cases(void)
{
    const int TAKEN = ML_VK_RAW_TAKEN, PREP = ML_VK_RAW_PREPARATION, XLATE = ML_VK_RAW_TRANSLATION;
    return {
        // Taken.
        {"a fixed-function quad", [](draw_under_test &) {}, TAKEN},
        {"a strip", [](draw_under_test &t) {
             t.quad.raw.topology = 6;
             t.quad.set_indices({0, 1, 2, 3});
         }, TAKEN},
        {"a fan", [](draw_under_test &t) {
             t.quad.raw.topology = 7;
             t.quad.set_indices({0, 1, 3, 2});
         }, TAKEN},
        {"a vertex program at the end of the store", [](draw_under_test &t) { t.program_draw(135, 1); }, TAKEN},
        {"a texture the translation samples", [](draw_under_test &t) { t.textured(); }, TAKEN},
        {"65,535 vertices", [](draw_under_test &t) { t.wide(65534); }, TAKEN},
        {"a surface left out (3 bytes per pixel) with a refused state: left out, not declined",
         [](draw_under_test &t) {
             t.surface.bytes_per_pixel = 3;
             t.state.alpha_test_enable = 1;
             t.state.alpha_func = 0x208;
         }, TAKEN},
        {"an empty clip with a refused state: nothing to draw", [](draw_under_test &t) {
             t.surface.width = 0;
             t.state.blend_enable = 1;
             t.state.blend_equation = 0x1234;
         }, TAKEN},
        // The preparation's refusals.
        {"a list of five indices", [](draw_under_test &t) { t.quad.set_indices({0, 1, 2, 2, 1}); }, PREP},
        {"two indices", [](draw_under_test &t) { t.quad.set_indices({0, 1}); }, PREP},
        {"a topology that is not a list, strip or fan", [](draw_under_test &t) { t.quad.raw.topology = 4; }, PREP},
        {"an index past the vertices", [](draw_under_test &t) { t.quad.set_indices({0, 1, 4}); }, PREP},
        {"65,537 vertices", [](draw_under_test &t) { t.quad.raw.index_max = 0x10000; }, PREP},
        {"a diffuse slot past the streams", [](draw_under_test &t) { t.quad.ffp.diffuse_slot = 16; }, PREP},
        {"no position", [](draw_under_test &t) { t.quad.raw.streams[0].host = nullptr; }, PREP},
        {"a position that does not advance", [](draw_under_test &t) { t.quad.raw.streams[0].stride = 0; }, PREP},
        {"a position of five components", [](draw_under_test &t) { t.quad.raw.streams[0].size = 5; }, PREP},
        {"a position of a type the modules cannot read", [](draw_under_test &t) { t.quad.raw.streams[0].type = 3; },
         PREP},
        {"a colour stream shorter than the vertices read",
         [](draw_under_test &t) { t.quad.raw.streams[3].span = 15; }, PREP},
        {"a checked draw", [](draw_under_test &t) {
             t.capture = new nv2a_check_vertex[65536];
             t.quad.raw.check_capture = t.capture;
             t.quad.raw.check_counter = &t.counter;
         }, PREP},
        {"a vertex program that runs off the store", [](draw_under_test &t) { t.program_draw(130, 10); }, PREP},
        {"a vertex program that ends early", [](draw_under_test &t) {
             t.program_draw(0, 3);
             t.program[0][3] = 1;
         }, PREP},
        {"a vertex program without constants", [](draw_under_test &t) {
             t.program_draw(0, 1);
             t.quad.raw.constants = nullptr;
         }, PREP},
        {"a vertex program reading a malformed stream", [](draw_under_test &t) {
             t.program_draw(0, 1);
             t.program[0][1] = 0xF << 9; // input 15 ...
             t.program[0][2] = 2u << 26; // ... as its first operand
             t.quad.raw.streams[15] = {t.quad.pos, 0, 2, 9, 12, sizeof t.quad.pos, {0, 0, 0, 1}};
         }, PREP},
        {"neither a program nor fixed function", [](draw_under_test &t) { t.quad.raw.kind = 0; }, PREP},
        // The draw translation's refusals.
        {"an alpha function past the last", [](draw_under_test &t) {
             t.state.alpha_test_enable = 1;
             t.state.alpha_func = 0x208;
         }, XLATE},
        {"an unknown cull face", [](draw_under_test &t) {
             t.state.cull_enable = 1;
             t.state.cull_face = 0x400;
         }, XLATE},
        {"an unknown front face", [](draw_under_test &t) {
             t.state.cull_enable = 1;
             t.state.cull_face = 0x405;
             t.state.front_face = 0x902;
         }, XLATE},
        {"an unknown depth function", [](draw_under_test &t) {
             t.state.depth_test_enable = 1;
             t.state.depth_func = 0x1FF;
         }, XLATE},
        {"an unknown stencil operation", [](draw_under_test &t) {
             t.state.stencil_enable = 1;
             t.state.stencil_func = 0x207;
             t.state.stencil_fail = 0x1234;
         }, XLATE},
        {"an unknown blend equation", [](draw_under_test &t) {
             t.state.blend_enable = 1;
             t.state.blend_equation = 0x1234;
         }, XLATE},
        {"an unknown blend factor", [](draw_under_test &t) {
             t.state.blend_enable = 1;
             t.state.blend_equation = 0x8006;
             t.state.blend_src = 0x309;
         }, XLATE},
        {"a texture with an unknown magnification filter", [](draw_under_test &t) {
             t.textured();
             t.texture.filter = 1u << 16;
         }, XLATE},
        {"a texture with an unknown wrap", [](draw_under_test &t) {
             t.textured();
             t.texture.wrap_v = 5;
         }, XLATE},
        {"a cube texture without the combiners", [](draw_under_test &t) {
             t.textured();
             t.texture.cube = 1;
         }, XLATE},
        {"a second stage texture without the combiners", [](draw_under_test &t) {
             t.textured();
             t.batch.stage_textures[1] = &t.texture;
         }, XLATE},
        {"a report counter on targets without queries", [](draw_under_test &t) { t.batch.pass_counter = &t.counter; },
         XLATE},
        {"65,536 vertices", [](draw_under_test &t) { t.wide(65535); }, XLATE},
        // Not the back end's to draw.
        {"no render state", [](draw_under_test &t) { t.batch.render_state = nullptr; }, ML_VK_RAW_NO_STATE},
        // Only the draw can tell: a texture some devices cannot make.
        {"a texture wider than every device takes", [](draw_under_test &t) {
             t.textured();
             t.texture.width = 8192;
             t.texture.height = 1;
             t.texture.pitch = 8192 * 4;
             t.texture.format = 0x12;
         }, ML_VK_RAW_UNDECIDED},
    };
}

class VkRawDeclines : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        ASSERT_NE(guest_window_open(k_ram, true), nullptr);
        const ml_vk_attach_config c = config();
        ASSERT_EQ(ml_vk_backend_create(&c, &backend), 0);
        ASSERT_EQ(ml_vk_backend_attach(backend), 0);
        table = ml_vk_backend_callbacks();
    }
    void TearDown() override
    {
        nv2a_backend_presented_override(0, 0);
        ml_vk_backend_destroy(backend);
        guest_window_close();
        VkTest::TearDown();
    }
    // Resident colour and GPU transforms, as the runtime's defaults; nothing presented.
    ml_vk_attach_config config(void)
    {
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1;
        c.gpu_transforms = 1;
        c.present = no_present;
        c.present_bgra = no_present;
        c.fatal = vk_test_fatal;
        return c;
    }
    ml_vk_backend *backend = nullptr;
    nv2a_backend *table = nullptr;
};

// Each draw asked up front and then drawn: the check's answer is the slot's
// (1 for taken, 0 for a reason), and the slot counts exactly the declines
// the check names (not the draws that are not the back end's).
TEST_F(VkRawDeclines, CheckAnswersWhatTheSlotAnswers)
{
    ASSERT_NE(table->raw_declines, nullptr) << "the table offers the check with GPU transforms on";
    for (const decline_case &c : decline_cases()) {
        SCOPED_TRACE(c.name);
        draw_under_test t;
        c.make(t);
        const int why = ml_vk_backend_raw_declines(backend, &t.surface, &t.batch);
        EXPECT_EQ(why, c.reason);
        const uint64_t declined = backend->raw.cpu_declined;
        const int answer = table->on_draw_raw(&t.surface, &t.batch);
        if (why != ML_VK_RAW_UNDECIDED)
            EXPECT_EQ(answer, why == ML_VK_RAW_TAKEN ? 1 : 0) << "the check said " << why;
        const bool counted = why == ML_VK_RAW_PREPARATION || why == ML_VK_RAW_TRANSLATION;
        EXPECT_EQ(backend->raw.cpu_declined, declined + (counted ? 1 : 0));
    }
    nv2a_backend_presented_override(1, SURF);
    table->on_flip();
}

// The table's check counts its declines as the slot does (the report's
// "CPU declined batches"), and answers for the configuration: without GPU
// transforms nothing is taken; with the scaled display copy configured no
// draw is decided before it is drawn.
TEST_F(VkRawDeclines, CheckFollowsTheConfiguration)
{
    draw_under_test plain, refused;
    refused.state.alpha_test_enable = 1;
    refused.state.alpha_func = 0x300;
    EXPECT_EQ(table->raw_declines(&plain.surface, &plain.batch), ML_VK_RAW_TAKEN);
    EXPECT_EQ(table->raw_declines(&refused.surface, &refused.batch), ML_VK_RAW_TRANSLATION);
    EXPECT_EQ(backend->raw.cpu_declined, 1u) << "counted by the table's check";
    EXPECT_EQ(ml_vk_backend_raw_declines(nullptr, &plain.surface, &plain.batch), ML_VK_RAW_OFF);

    struct variant {
        const char *name;
        std::function<void(ml_vk_attach_config &)> set;
        int want;
    } variants[] = {
        {"GPU transforms off", [](ml_vk_attach_config &c) { c.gpu_transforms = 0; }, ML_VK_RAW_OFF},
        {"the scaled display copy", [](ml_vk_attach_config &c) {
             c.display_scale = [](uint64_t) { return 2.0f; };
         }, ML_VK_RAW_UNDECIDED},
    };
    for (const variant &v : variants) {
        SCOPED_TRACE(v.name);
        ml_vk_backend_destroy(backend);
        backend = nullptr;
        ml_vk_attach_config c = config();
        v.set(c);
        ASSERT_EQ(ml_vk_backend_create(&c, &backend), 0);
        EXPECT_EQ(ml_vk_backend_raw_declines(backend, &plain.surface, &plain.batch), v.want);
    }
}

// A raw draw the ring queued without waiting (answered 1 up front) whose
// replay meets a driver failure is not lost quietly: the back end's fatal
// path ends the process, naming the step, as for any driver error.
TEST_F(VkRawDeclines, DriverFailureAtReplayTakesTheFatalPath)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("RECOMP_PB_DECODE_THREAD", "1", 1);
            nv2a_defer_reset(0);
            nv2a_backend *calls = nv2a_backend_register(table);
            draw_under_test t;
            const nv2a_render_state rs = t.state;
            calls->on_clear(&t.surface, &rs, 0xF0, 0xFF000000u, 0);
            nv2a_defer_drain(); // the surface's target is made
            vk_fault_install(dev.device);
            vk_fault_arm(1);
            if (calls->on_draw_raw(&t.surface, &t.batch) != 1)
                fprintf(stderr, "answered 0\n");
            nv2a_backend_presented_override(1, SURF);
            calls->on_flip(); // replays the draw and the flip
            fprintf(stderr, "survived\n");
            _exit(0);
        },
        "fatal draw -2");
}

} // namespace
