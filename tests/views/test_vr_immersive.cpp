// The stereo renderer's GPU-free rules: its configuration check and settings,
// the render-scale levels, the tracked surfaces, the zoom clamp, the
// classification of draws into world, flat, HUD and skipped with the counters
// the flip reads, the held depth clears of the shot probe, and the flip's
// scene, picture choice, eye-target sizes, view latch and render-scale control.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/views/env_var.h"
#include "views/vr_imm_draw.h"
#include "views/vr_imm_flip.h"
#include "views/vr_imm_state.h"

namespace {

// Makes a recognisable pointer from a number: distinct n give distinct values, and 0 would give
// null, which the rules read as no eye target. The tests here only compare such pointers or check
// them for null; there is no object behind them.
ml_vk_target *fake_target(uintptr_t n) { return reinterpret_cast<ml_vk_target *>(n * 64); }

// The base every test edits one field at a time. Its handles are merely non-null, which is what
// the configuration check looks at. render_scale and default_projection stay zero, so a state made
// from it has automatic scale control and no fallback projection. The batch limit of 100 differs
// from the settings' 512 because the state takes the limit from the settings.
ml_vk_immersive_config good_config()
{
    ml_vk_immersive_config c = {};
    c.physical = reinterpret_cast<VkPhysicalDevice>(8);
    c.device = reinterpret_cast<VkDevice>(16);
    c.queue = reinterpret_cast<VkQueue>(24);
    c.eye_width = 960;
    c.eye_height = 1080;
    c.batch_limit = 100;
    // The zoom clamp takes this focal for a surface 640 pixels wide and scales it with the width:
    // at 1280 the limit is 1250.4.
    c.lens_focal = 625.2f;
    c.lens_scale = 4.0f;
    c.extent_bound = 1000.0f;
    c.composite_marking = 1;
    c.world_flag = 1;
    c.black_clears = 1;
    return c;
}

// The same values that reading the environment gives with no variable set, with scale left at 0 so
// that it does not fix the render-scale level.
ml_vk_immersive_settings default_settings()
{
    ml_vk_immersive_settings s = {};
    s.batch = 512;
    s.zoom_mode = 2;
    s.half_effects = 1;
    s.effect_div = 2;
    return s;
}

// A state as created, with the view on and latched.
struct Imm {
    ml_vk_imm_state s = {};
    Imm(ml_vk_immersive_config c = good_config(), ml_vk_immersive_settings st = default_settings())
    {
        // Initialisation returns 1 instead of 0 when the render scale is fixed, so this helper
        // suits only configurations and settings that leave the scale automatic. Tests of a fixed
        // scale initialise a bare state themselves.
        EXPECT_EQ(ml_vk_immersive_state_init(&s, &c, &st), 0);
        s.on = 1;
        s.view.on = 1;
        // Each matrix element encodes its eye and index, so element 5 of the right eye is 105. A
        // swapped eye or a shifted copy shows up as a wrong number.
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 16; ++i)
                s.view.view_proj[e][i] = (float)(e * 100 + i);
    }
};

// The default 640 x 480 matters: routing takes only 4:3 surfaces, and the zoom limit and the
// default projection are both expressed for that size.
nv2a_surface_desc surface_of(uint32_t address, uint32_t w = 640, uint32_t h = 480)
{
    nv2a_surface_desc d = {};
    d.color_addr = address;
    d.width = w;
    d.height = h;
    d.pitch = w * 4;
    d.bytes_per_pixel = 4;
    d.aa_x = d.aa_y = 1;
    return d;
}

// Size and format default to a combination that the eye-image lookup accepts for a tracked 640 x
// 480 surface, so a test changes one argument to get a texture that is refused.
nv2a_texture_desc texture_of(uint32_t address, uint32_t w = 640, uint32_t h = 480, uint32_t format = 0x12)
{
    nv2a_texture_desc t = {};
    t.texel_addr = address;
    t.width = w;
    t.height = h;
    t.pitch = w * 4;
    t.format = format;
    return t;
}

// The extent every extent callback of these tests answers (x0, x1, y0, y1, u0, u1, v0, v1).
float g_extent[8];
// The callback has no context argument, so its answer lives in globals that outlast a test. A test
// whose draw is classified by its coverage has to set the extent, or clear this flag, before
// routing.
int g_extent_given;
// The return value says whether an extent is known. The array is copied out either way, so a
// caller must look at the result before using the numbers.
int extent_of(const nv2a_raw_draw *, float out[8])
{
    memcpy(out, g_extent, sizeof g_extent);
    return g_extent_given;
}
// Takes the position corners only; the texture coordinates run from 0 to 1 in both directions. It
// also marks the extent as given, undoing an earlier test's "no extent".
void set_extent(float x0, float x1, float y0, float y1)
{
    const float e[8] = {x0, x1, y0, y1, 0, 1, 0, 1};
    memcpy(g_extent, e, sizeof e);
    g_extent_given = 1;
}

// A draw: a vertex-program raw draw by default.
struct Draw {
    // The batch points at the raw draw and render state in the same object, and fixed() points the
    // raw draw at its own block. A copy of a Draw would still refer to the original's members, so
    // the tests pass it by reference.
    nv2a_raw_draw raw = {};
    nv2a_ffp_block ffp = {};
    nv2a_render_state state = {};
    nv2a_draw_batch batch = {};
    uint32_t counter = 0;
    // The default w of 1 lies inside the range the world test treats as 2D; tests pass a value
    // above the extent bound of 1000 to get a world draw.
    explicit Draw(float w0 = 1.0f)
    {
        raw.kind = 1;
        raw.first_w = w0;
        raw.extent = extent_of;
        raw.aa_scale[0] = raw.aa_scale[1] = 1.0f;
        batch.raw = &raw;
        batch.render_state = &state;
    }
    // A fixed-function draw whose w row is the given one.
    void fixed(float a, float b, float c, float d)
    {
        // Row 3 of the projection yields w. (0, 0, -1, 0) makes w follow depth, a perspective,
        // while (0, 0, 0, 1) makes w a constant 1, an orthographic draw. The block's other fields
        // keep their values.
        raw.kind = 2;
        raw.ffp = &ffp;
        ffp.projection[3][0] = a, ffp.projection[3][1] = b, ffp.projection[3][2] = c, ffp.projection[3][3] = d;
    }
};

// The projection the derivation stub hands out and most tests use as the scene's. Tests that must
// tell another source apart use different focals, such as -900.
const ml_vk_imm_projection P1 = {-800.0f, -800.0f, 320.0f, 240.0f, -1.0f};

// The derivation stand-in: counts its calls, answers g_derive_result with P1.
int g_derive_calls, g_derive_result;
// The output is filled even when the result reports a refusal, so a caller that used it without
// checking the result would see P1 where a test expects another projection or none. Result 0 means
// derived; the tests use -3 for refused.
int derive_stub(void *, const nv2a_draw_batch *, ml_vk_imm_projection *out)
{
    ++g_derive_calls;
    *out = P1;
    return g_derive_result;
}

// Routes one batch the way a caller would, with the derivation stub in place. A test that only
// wants the classification leaves out the view, which then goes to a local. prepared = 0 plays a
// draw whose record could not be made ready.
int route(Imm &m, const nv2a_surface_desc &sd, Draw &d, ml_vk_immersive_view *view = nullptr, int prepared = 1)
{
    ml_vk_immersive_view v;
    ml_vk_immersive_surface *rec;
    return ml_vk_immersive_route(&m.s, &sd, &d.batch, prepared, derive_stub, nullptr, view ? view : &v, &rec);
}

// ---- Configuration, settings, levels ------------------------------------------------------------

TEST(vr_immersive, configuration_check)
{
    // An eye side must be 1 to 4096 pixels, both ends included, and the three handles must be
    // non-null. Each fault gives the same -3, so the caller cannot tell from the code which one it
    // was.
    const struct {
        uint32_t w, h;
        int nulls;  // bit 0 physical, 1 device, 2 queue
        int want;
    } cases[] = {
        {960, 1080, 0, 0}, {4096, 4096, 0, 0}, {1, 1, 0, 0},  {4097, 1080, 0, -3}, {960, 4097, 0, -3},
        {0, 1080, 0, -3},  {960, 0, 0, -3},    {960, 1080, 1, -3}, {960, 1080, 2, -3}, {960, 1080, 4, -3},
    };
    for (const auto &c : cases) {
        ml_vk_immersive_config cfg = good_config();
        cfg.eye_width = c.w, cfg.eye_height = c.h;
        if (c.nulls & 1)
            cfg.physical = VK_NULL_HANDLE;
        if (c.nulls & 2)
            cfg.device = VK_NULL_HANDLE;
        if (c.nulls & 4)
            cfg.queue = VK_NULL_HANDLE;
        EXPECT_EQ(ml_vk_immersive_config_check(&cfg), c.want) << c.w << "x" << c.h << " nulls " << c.nulls;
        ml_vk_imm_state s = {};
        const ml_vk_immersive_settings st = default_settings();
        // Initialisation must refuse exactly the configurations the check refuses. Only the sign
        // is compared, because a successful initialisation may return 0 or 1.
        EXPECT_EQ(ml_vk_immersive_state_init(&s, &cfg, &st) < 0, c.want < 0);
    }
    EXPECT_EQ(ml_vk_immersive_config_check(nullptr), -3);
}

// Each variable has its own rule for bad input, and a bad value falls back to that variable's
// default without disturbing the others. The rows mix good and bad values to show this
// independence.
TEST(vr_immersive, settings_from_the_environment)
{
    scoped_env batch("MARLUNE_VULKAN_IMMERSIVE_BATCH"), div("MARLUNE_VULKAN_IMMERSIVE_EFFECT_DIV"),
        zoom("MARLUNE_VULKAN_IMMERSIVE_ZOOM"), zmax("MARLUNE_VULKAN_IMMERSIVE_ZOOM_MAX"),
        half("MARLUNE_VULKAN_IMMERSIVE_HALF_EFFECTS"), scale("MARLUNE_VULKAN_IMMERSIVE_SCALE"),
        log("MARLUNE_VULKAN_IMMERSIVE_LOG");
    // The batch must be a whole number from 1 to 512: "0", "600" and "12abc" all give 512. The
    // divisor accepts 2 and 4, and "1", "3", "8" and "4x" become 2. The zoom mode and log level
    // take any integer, such as 7 or -2, and a negative or unreadable scale becomes 0, meaning not
    // set.
    const struct {
        const char *batch, *div, *zoom, *zmax, *half, *scale, *log;
        uint32_t want_batch, want_div;
        int32_t want_zoom;
        float want_zmax;
        uint32_t want_half;
        float want_scale;
        int32_t want_log;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 512, 2, 2, 0.0f, 1, 0.0f, 0},
        {"0", "3", "1", "2.5", "0", "0.85", "3", 512, 2, 1, 2.5f, 0, 0.85f, 3},
        {"600", "4", "7", "x", "5", "-1", "-2", 512, 4, 7, 0.0f, 1, 0.0f, -2},
        {"text", "2", "zoom", "", "", "abc", "x", 512, 2, 2, 0.0f, 1, 0.0f, 0},
        {"1", "1", "0", "1", "1", "1.5", "0", 1, 2, 0, 1.0f, 1, 1.5f, 0},
        {"512", "8", "2", "3", "0", "0", "1", 512, 2, 2, 3.0f, 0, 0.0f, 1},
        {"37", "4x", "2", "3", "0", "0.7", "1", 37, 2, 2, 3.0f, 0, 0.7f, 1},
        {"12abc", "", "2", "3", "0", "0.7", "1", 512, 2, 2, 3.0f, 0, 0.7f, 1},
    };
    for (const auto &c : cases) {
        // A null value stands for an unset variable, so the first row checks the pure defaults.
        // Each row sets all seven variables, which keeps the previous row's values from leaking
        // in.
        batch.set(c.batch), div.set(c.div), zoom.set(c.zoom), zmax.set(c.zmax), half.set(c.half),
            scale.set(c.scale), log.set(c.log);
        ml_vk_immersive_settings s;
        // Filling the structure with a pattern first makes a field the reader forgets to write
        // fail its comparison, where a zeroed structure could hide the omission.
        memset(&s, 0xEE, sizeof s);
        ml_vk_immersive_settings_read(&s);
        const std::string at = std::string("batch ") + (c.batch ? c.batch : "(unset)");
        EXPECT_EQ(s.batch, c.want_batch) << at;
        EXPECT_EQ(s.effect_div, c.want_div) << at;
        EXPECT_EQ(s.zoom_mode, c.want_zoom) << at;
        EXPECT_EQ(s.zoom_max, c.want_zmax) << at;
        EXPECT_EQ(s.half_effects, c.want_half) << at;
        EXPECT_EQ(s.scale, c.want_scale) << at;
        EXPECT_EQ(s.log_level, c.want_log) << at;
    }
}

// The levels 0 to 3 stand for scales 1.0, 0.9, 0.8 and 0.7. The settings 0.95, 0.85 and 0.75 lie
// midway between two of them and go to the larger scale, while 0.72 is nearer to 0.7 and gives
// level 3. Values outside the range end at the nearest end level: 1.5 gives 0 and 0.5 gives 3.
TEST(vr_immersive, a_fixed_scale_snaps_to_the_nearest_level_and_a_tie_keeps_the_larger)
{
    const struct {
        float setting, config;
        int32_t level;
        int fixed;
    } cases[] = {
        {0.85f, 0, 1, 1}, {0.95f, 0, 0, 1}, {0.75f, 0, 2, 1}, {0.5f, 0, 3, 1},   {1.5f, 0, 0, 1},
        {0.7f, 0, 3, 1},  {0.8f, 0, 2, 1},  {0.9f, 0, 1, 1},  {0, 0.8f, 2, 1},   {0, 0.72f, 3, 1},
        {0.9f, 0.7f, 1, 1},  // the setting wins over the configuration
        {0, 0, 0, 0},        // neither: automatic control
    };
    for (const auto &c : cases) {
        ml_vk_immersive_config cfg = good_config();
        cfg.render_scale = c.config;
        ml_vk_immersive_settings st = default_settings();
        st.scale = c.setting;
        // A value unlike the configuration's 100 proves below that initialisation overwrites the
        // configured batch limit with the one from the settings.
        st.batch = 77;
        ml_vk_imm_state s = {};
        // The result carries information beyond success: 1 when a fixed scale was chosen, 0 when
        // the automatic control stays in charge.
        EXPECT_EQ(ml_vk_immersive_state_init(&s, &cfg, &st), c.fixed) << c.setting << " " << c.config;
        EXPECT_EQ(s.scale.level, c.level) << c.setting << " " << c.config;
        EXPECT_EQ(s.scale.automatic, (uint32_t)!c.fixed) << c.setting;
        EXPECT_EQ(s.scale.good_needed, 6u);
        EXPECT_EQ(s.config.batch_limit, 77u);
    }
}

// ---- Tracked surfaces, recently presented, eye sizes ---------------------------------------------

TEST(vr_immersive, eight_surfaces_are_tracked_and_a_size_change_forgets_the_projection)
{
    // Records are handed out in the order addresses are first seen, so address 0x3000 is index 2.
    // Looking an address up also creates its record, which is why a plain find fills the table.
    Imm m;
    for (uint32_t i = 0; i < 8; ++i) {
        const nv2a_surface_desc sd = surface_of(0x1000 * (i + 1));
        ml_vk_immersive_surface *r = ml_vk_immersive_find(&m.s, &sd);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->address, sd.color_addr);
        EXPECT_EQ(ml_vk_immersive_find(&m.s, &sd), r) << "the same address finds the same record";
    }
    // A full table evicts nothing: the ninth address gets null and the count stays at 8. Callers
    // of the lookup must therefore cope with a surface that has no record.
    const nv2a_surface_desc ninth = surface_of(0x9000);
    EXPECT_EQ(ml_vk_immersive_find(&m.s, &ninth), nullptr);
    EXPECT_EQ(m.s.surface_count, 8u);

    ml_vk_immersive_surface *r = &m.s.surfaces[2];
    r->eyes = fake_target(3);
    r->projection = P1;
    r->projection_known = 1;
    nv2a_surface_desc same = surface_of(0x3000);
    EXPECT_EQ(ml_vk_immersive_find(&m.s, &same), r);
    EXPECT_EQ(r->projection_known, 1u) << "an unchanged size keeps the projection";
    // A projection is expressed in pixels of the surface, so one learned at 640 x 480 would be
    // wrong at 1280 x 960 and has to be learned again. The record itself, found by address, is
    // reused.
    const nv2a_surface_desc bigger = surface_of(0x3000, 1280, 960);
    EXPECT_EQ(ml_vk_immersive_find(&m.s, &bigger), r);
    EXPECT_EQ(r->projection_known, 0u);
    EXPECT_EQ(r->width, 1280u);
    EXPECT_EQ(r->height, 960u);
    EXPECT_EQ(r->eyes, fake_target(3)) << "the eye target stays";
}

// The list holds four addresses, newest first, each with the frame it was presented in. Presenting
// a listed address again moves it to the front and refreshes its frame instead of adding a second
// entry.
TEST(vr_immersive, recently_presented_list)
{
    Imm m;
    for (uint32_t f = 1; f <= 5; ++f)
        ml_vk_immersive_recent_push(&m.s, 0x100 * f, f);  // 0x500 newest, 0x100 dropped
    ml_vk_immersive_recent_push(&m.s, 0, 6);               // a zero address is not listed
    const uint32_t want[4] = {0x500, 0x400, 0x300, 0x200};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m.s.recent_address[i], want[i]) << i;
    ml_vk_immersive_recent_push(&m.s, 0x300, 7);  // moves to the front, nothing dropped
    const uint32_t want2[4] = {0x300, 0x500, 0x400, 0x200};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m.s.recent_address[i], want2[i]) << i;
    EXPECT_EQ(m.s.recent_frame[0], 7u);

    // An address counts as recent up to and including 6 frames after its last presentation. 0x300
    // was pushed at frame 7, so 13 still counts and 14 does not; 0x200 was pushed at frame 2, so 8
    // counts and 9 does not. 0x100 has fallen off the list, and address 0 is not recent at any
    // age.
    const struct {
        uint64_t frame;
        uint32_t address;
        int recent;
    } cases[] = {{7, 0x300, 1}, {13, 0x300, 1}, {14, 0x300, 0}, {8, 0x200, 1}, {9, 0x200, 0},
                 {5, 0x100, 0}, {7, 0, 0}};
    for (const auto &c : cases) {
        m.s.frame = c.frame;
        EXPECT_EQ(ml_vk_immersive_recent(&m.s, c.address), c.recent) << std::hex << c.address << " at " << c.frame;
    }
}

// A new eye target starts at full size if its surface was recently presented or if half-size
// effects are off; otherwise it starts at the effect divisor. The window is the list's 6 frames:
// pushed at 10, the address still gives 1 at frame 16 and 2 at frame 17.
TEST(vr_immersive, first_divisor_and_eye_size)
{
    Imm m;
    ml_vk_immersive_recent_push(&m.s, 0xA000, 10);
    const struct {
        uint32_t half, div;
        uint64_t frame;
        uint32_t address, want;
    } cases[] = {
        {1, 2, 10, 0xA000, 1}, {1, 2, 16, 0xA000, 1}, {1, 2, 17, 0xA000, 2}, {1, 4, 10, 0xB000, 4},
        {0, 4, 10, 0xB000, 1}, {1, 2, 10, 0xB000, 2},
    };
    for (const auto &c : cases) {
        m.s.settings.half_effects = c.half, m.s.settings.effect_div = c.div, m.s.frame = c.frame;
        EXPECT_EQ(ml_vk_immersive_first_divisor(&m.s, c.address), c.want) << std::hex << c.address << std::dec
                                                                          << " frame " << c.frame;
    }
    // The width covers both eyes side by side, the height one eye. Divisions round down: for 1001
    // x 1001 and a divisor of 4 each eye is 250 x 250, so the target is 500 x 250.
    const struct {
        uint32_t ew, eh, div, w, h;
    } sizes[] = {{960, 1080, 1, 1920, 1080}, {960, 1080, 2, 960, 540}, {960, 1080, 4, 480, 270},
                 {1001, 1001, 4, 500, 250}, {4096, 4096, 1, 8192, 4096}};
    for (const auto &c : sizes) {
        m.s.config.eye_width = c.ew, m.s.config.eye_height = c.eh;
        uint32_t w, h;
        ml_vk_immersive_eye_size(&m.s, c.div, &w, &h);
        EXPECT_EQ(w, c.w) << c.ew << " / " << c.div;
        EXPECT_EQ(h, c.h) << c.eh << " / " << c.div;
    }
}

// Mode 2 lowers a focal above the limit of lens focal x width / 640. A zoom maximum of at least 1
// keeps it from falling below |fx| / maximum: 2000 with maximum 2 stops at 1000, with maximum 4
// the quotient of 500 is under the limit, so 625.2 holds. Mode 1 replaces the magnitude by the
// zoom base, up or down, and modes 0 and 3 change nothing.
TEST(vr_immersive, zoom_clamp)
{
    const struct {
        int32_t mode;
        float zoom_max, zoom_base, lens, fx, fy;
        uint32_t width;
        float want_fx;
    } cases[] = {
        {2, 0, 0, 625.2f, 2000, 1500, 640, 625.2f},   // limited to the lens focal
        {2, 2, 0, 625.2f, 2000, 1500, 640, 1000.0f},  // zoom maximum 2: |fx| / 2
        {2, 4, 0, 625.2f, 2000, 1500, 640, 625.2f},   // 2000 is within 4 x 625.2
        {2, 0, 0, 625.2f, -2000, 1500, 640, -625.2f}, // the sign stays
        {2, 0, 0, 625.2f, 500, 400, 640, 500.0f},     // only ever down
        {2, 0, 0, 625.2f, 2000, 1500, 1280, 1250.4f}, // the limit follows the width
        {2, 0, 0, 0.0f, 2000, 1500, 640, 772.5f},     // no lens focal: 772.5
        {2, 0.5f, 0, 625.2f, 2000, 1500, 640, 625.2f},// a zoom maximum below 1 is not used
        {2, 0, 0, 625.2f, 2000, 1500, 0, 2000.0f},    // no width: unchanged
        {1, 0, 800, 625.2f, 400, 300, 640, 800.0f},   // zoom base: up
        {1, 0, 800, 625.2f, -1600, 300, 640, -800.0f},// and down
        {1, 0, 800, 625.2f, 1.0f, 300, 640, 1.0f},    // |fx| of 1 or less: unchanged
        {1, 0, 0, 625.2f, 400, 300, 640, 400.0f},     // no zoom base yet
        {3, 0, 800, 625.2f, 2000, 1500, 640, 2000.0f},
        {0, 0, 800, 625.2f, 2000, 1500, 640, 2000.0f},
    };
    for (const auto &c : cases) {
        Imm m;
        m.s.settings.zoom_mode = c.mode;
        m.s.settings.zoom_max = c.zoom_max;
        m.s.zoom_base = c.zoom_base;
        m.s.config.lens_focal = c.lens;
        // The centre is slightly off the middle and the depth factor is unusual, so a clamp that
        // recomputed either one, rather than passing it through, would be caught.
        const ml_vk_imm_projection in = {c.fx, c.fy, 321.0f, 239.0f, -0.5f};
        const ml_vk_imm_projection out = ml_vk_immersive_zoomed(&m.s, &in, c.width);
        EXPECT_NEAR(out.focal_x, c.want_fx, 1e-3) << "mode " << c.mode << " fx " << c.fx;
        // Comparing ratios checks that the picture keeps its proportions: when 2000 becomes 625.2,
        // a focal y of 1500 must become 468.9. Dividing by the input also keeps the check
        // independent of the signs.
        EXPECT_NEAR(out.focal_y / c.fy, out.focal_x / c.fx, 1e-6) << "focal y scaled by the same factor";
        EXPECT_EQ(out.centre_x, 321.0f);
        EXPECT_EQ(out.centre_y, 239.0f);
        EXPECT_EQ(out.depth_factor, -0.5f);
    }
}

// A texture stands for an eye image only if its address belongs to a tracked surface with an eye
// target that has been drawn to, and its size and format agree with that surface. If one of these
// fails the draw keeps sampling the guest's texture.
TEST(vr_immersive, which_textures_show_an_eye_image)
{
    Imm m;
    const nv2a_surface_desc a = surface_of(0xA000), b = surface_of(0xB000);
    ml_vk_immersive_surface *ra = ml_vk_immersive_find(&m.s, &a);
    ml_vk_immersive_surface *rb = ml_vk_immersive_find(&m.s, &b);
    ra->eyes = fake_target(1), ra->generation = 3;
    // Generation 0 marks a target without content yet. Treating it as an eye image would let a
    // draw sample a picture nobody has drawn.
    rb->eyes = fake_target(2), rb->generation = 0;  // nothing drawn yet
    nv2a_texture_desc cube = texture_of(0xA000);
    cube.cube = 1;
    const struct {
        nv2a_texture_desc t;
        const ml_vk_immersive_surface *want;
    } cases[] = {
        {texture_of(0xA000), ra},
        {texture_of(0xA000, 640, 480, 0x1E), ra},
        {texture_of(0xA000, 640, 480, 0x11), nullptr},  // 16-bit
        {texture_of(0xA000, 320, 240), nullptr},        // another size
        {cube, nullptr},
        {texture_of(0xB000), nullptr},                  // generation 0
        {texture_of(0xC000), nullptr},                  // untracked
    };
    for (const auto &c : cases)
        EXPECT_EQ(ml_vk_immersive_eye_image(&m.s, &c.t), c.want) << std::hex << c.t.texel_addr << " fmt " << c.t.format;
    EXPECT_EQ(ml_vk_immersive_eye_image(&m.s, nullptr), nullptr);
    // The generation is still 3 here, so this isolates the pointer check: a past drawing does not
    // help once the target is gone.
    ra->eyes = nullptr;
    const nv2a_texture_desc t = texture_of(0xA000);
    EXPECT_EQ(ml_vk_immersive_eye_image(&m.s, &t), nullptr) << "no eye target";
}

// ---- Draw classification ------------------------------------------------------------------------

TEST(vr_immersive, only_4_3_surfaces_without_a_report_counter_are_reissued)
{
    // The 0 x 0 row needs its own refusal, because a bare 4:3 comparison such as w x 3 == h x 4
    // holds for zeros. 640 x 448 and 720 x 480 fail the ratio itself.
    const struct {
        uint32_t w, h;
        int counter;
        int want;
    } cases[] = {
        {640, 480, 0, ML_VK_IMM_WORLD}, {1280, 960, 0, ML_VK_IMM_WORLD}, {640, 448, 0, ML_VK_IMM_NONE},
        {720, 480, 0, ML_VK_IMM_NONE},  {0, 0, 0, ML_VK_IMM_NONE},       {640, 480, 1, ML_VK_IMM_NONE},
    };
    for (const auto &c : cases) {
        Imm m;
        // With a known scene projection and a w of 2000, above the bound of 1000, the draw would
        // be a world draw. Any refusal in this table thus comes from the surface or the counter.
        m.s.scene = P1, m.s.scene_known = 1;
        Draw d(2000.0f);
        if (c.counter)
            d.batch.pass_counter = &d.counter;
        const nv2a_surface_desc sd = surface_of(0xA000, c.w, c.h);
        EXPECT_EQ(route(m, sd, d), c.want) << c.w << "x" << c.h << " counter " << c.counter;
        if (c.want == ML_VK_IMM_NONE) {
            // Refusal must happen before the surface lookup: the table has only eight entries and
            // no eviction, so a surface that is not reissued must not use one up.
            EXPECT_EQ(m.s.surface_count, 0u) << "nothing tracked";
            EXPECT_EQ(m.s.world_batches + m.s.skipped_batches + m.s.flat_batches + m.s.hud_batches, 0u);
        } else {
            EXPECT_EQ(m.s.surfaces[0].world, 1u);
            EXPECT_EQ(m.s.world_batches, 1u);
        }
    }
}

// For a vertex-program draw the first vertex's w decides. Values above 0 and up to the extent
// bound of 1000 are taken as 2D, bound included; zero, negative and larger values are world. NaN
// fails the comparisons and must end up as 2D.
TEST(vr_immersive, vertex_program_world_test_on_w0)
{
    const struct {
        float w0;
        int world;
    } cases[] = {{1.0f, 0}, {500.0f, 0}, {1000.0f, 0}, {NAN, 0}, {1001.0f, 1}, {-3.0f, 1}, {0.0f, 1}, {0.5f, 0}};
    for (const auto &c : cases) {
        Imm m;
        m.s.scene = P1, m.s.scene_known = 1;
        Draw d(c.w0);
        const nv2a_surface_desc sd = surface_of(0xA000);
        ml_vk_imm_projection p = {};
        EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), c.world) << c.w0;
        if (c.world) {
            EXPECT_EQ(p.focal_x, P1.focal_x);
        }
        // Without any projection a vertex-program draw is not a world draw.
        Imm bare;
        // The second state knows neither a scene, a remembered nor a default projection. Without
        // one the eye picture cannot be computed, so even w = 1001 is refused.
        EXPECT_EQ(ml_vk_immersive_world_test(&bare.s, &sd, &d.batch, derive_stub, nullptr, &p), 0) << c.w0;
    }
}

// The default projection is given for 640 x 480. On a 1280 x 960 surface both axes double, so the
// focal of 600 becomes 1200 and the centre 320 becomes 640, while the depth factor is no pixel
// quantity and stays at 0.25.
TEST(vr_immersive, the_default_projection_is_scaled_to_the_surface_and_remembered)
{
    ml_vk_immersive_config cfg = good_config();
    cfg.default_projection = {600.0f, -600.0f, 320.0f, 240.0f, 0.25f};
    Imm m(cfg);
    g_derive_calls = 0;
    Draw d(5000.0f);
    const nv2a_surface_desc sd = surface_of(0xA000, 1280, 960);
    ml_vk_imm_projection p;
    ASSERT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 1);
    EXPECT_EQ(p.focal_x, 1200.0f);
    EXPECT_EQ(p.focal_y, -1200.0f);
    EXPECT_EQ(p.centre_x, 640.0f);
    EXPECT_EQ(p.centre_y, 480.0f);
    EXPECT_EQ(p.depth_factor, 0.25f);
    EXPECT_EQ(m.s.surfaces[0].projection_known, 1u);
    EXPECT_EQ(m.s.surfaces[0].projection.focal_x, 1200.0f);
    EXPECT_EQ(m.s.surfaces[0].world, 1u);
    EXPECT_EQ(g_derive_calls, 0) << "a vertex-program draw derives nothing";
}

// A fixed-function draw is judged by its matrices rather than by a vertex. The derivation is tried
// first, then a fallback projection, and a fallback is allowed only if w really varies across the
// draw.
TEST(vr_immersive, fixed_function_world_test_and_its_cache)
{
    Imm m;
    const nv2a_surface_desc sd = surface_of(0xA000);
    Draw d;
    d.fixed(0, 0, -1, 0);
    // The counter and the result are globals shared with other tests, so both are set before use.
    g_derive_calls = 0;
    g_derive_result = 0;
    ml_vk_imm_projection p;
    ASSERT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 1);
    EXPECT_EQ(p.focal_x, P1.focal_x);
    EXPECT_EQ(m.s.surfaces[0].projection_known, 1u) << "a derived projection is remembered";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 1);
    EXPECT_EQ(g_derive_calls, 1) << "the same block and scale floats reuse the outcome";
    // The scale floats are part of the cache key as well as the block. Leaving them out would keep
    // a projection made for another pixel scale.
    d.raw.aa_scale[1] = 2.0f;
    ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p);
    EXPECT_EQ(g_derive_calls, 2) << "a new scale derives again";
    // One changed matrix element is enough to miss the cache, even though this element lies
    // outside the w row.
    d.ffp.modelview[0][1][2] = 0.5f;
    ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p);
    EXPECT_EQ(g_derive_calls, 3) << "a new block derives again";
    // Cached outcomes count as world draws too: 1 first call, 5 repeats, 1 with the new scale and
    // 1 with the new block make 8.
    EXPECT_EQ(m.s.surfaces[0].world, 8u);

    // Not derived: an orthographic w row is 2D even with a remembered projection.
    g_derive_result = -3;
    // Changing the block also drops the cached success, so the refusal set just before takes
    // effect. A constant w must not borrow the projection this surface remembers from earlier
    // draws.
    d.fixed(0, 0, 0, 1);
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 0);
    const nv2a_surface_desc flat_only = surface_of(0xC000);
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &flat_only, &d.batch, derive_stub, nullptr, &p), 0);
    EXPECT_EQ(ml_vk_immersive_tracked(&m.s, 0xC000), nullptr) << "a 2D draw takes no record here";
    // A coefficient this small is treated as zero, so rounding noise in a matrix does not turn a
    // flat draw into a perspective one.
    d.fixed(1e-9f, 0, 0, 1);
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 0);
    // A NaN in the w row rules the draw out even though its third coefficient alone would look
    // like a perspective.
    d.fixed(NAN, 0, -1, 0);
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 0);
    // A perspective the derivation refused takes the remembered projection ...
    d.fixed(0, 0, -1, 0);
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 1);
    EXPECT_EQ(p.focal_x, P1.focal_x);
    // ... the composite's row when the block uses it ...
    d.ffp.composite_only = 1;
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 0) << "composite w row 0";
    // With composite_only set, the w row is read from the composite matrix instead of the
    // projection. Its row was all zero until this line, which is why the check before it failed
    // although the projection row was a perspective.
    d.ffp.composite[3][2] = 1.0f;
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 1);
    // ... and without a remembered one, the scene's, else none.
    const nv2a_surface_desc other = surface_of(0xB000);
    // This surface has no remembered projection, the configuration has no default and no scene is
    // known yet, so there is nothing to fall back on.
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &other, &d.batch, derive_stub, nullptr, &p), 0);
    m.s.scene = {-900, -900, 1, 2, 3}, m.s.scene_known = 1;
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &other, &d.batch, derive_stub, nullptr, &p), 1);
    // The value also shows that the projection of a refused derivation is ignored: the stub wrote
    // -800, and the scene's -900 comes out.
    EXPECT_EQ(p.focal_x, -900.0f);
    // No block: not a world draw.
    d.raw.ffp = nullptr;
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &sd, &d.batch, derive_stub, nullptr, &p), 0);
    // Puts the shared result back to success so that a later test does not inherit the refusal.
    g_derive_result = 0;
}

// The count must go on while the view is off, because the flip uses the number of world draws to
// decide when to turn the view on again. eye_work stays 0 since nothing is drawn into an eye
// target.
TEST(vr_immersive, a_world_draw_with_the_view_off_is_counted_and_not_drawn)
{
    Imm m;
    m.s.on = 0;
    m.s.scene = P1, m.s.scene_known = 1;
    Draw d(3000.0f);
    const nv2a_surface_desc sd = surface_of(0xA000);
    EXPECT_EQ(route(m, sd, d), ML_VK_IMM_NONE);
    EXPECT_EQ(route(m, sd, d), ML_VK_IMM_NONE);
    EXPECT_EQ(m.s.surfaces[0].world, 2u);
    EXPECT_EQ(m.s.world_batches, 0u);
    EXPECT_EQ(m.s.surfaces[0].eye_work, 0u);
    // Without a prepared record the draw is skipped once the view is on.
    m.s.on = 1;
    // The draw is still recognised as world, but without a prepared record it cannot be issued for
    // the eyes. It is counted as skipped instead of falling through to the flat or HUD paths.
    EXPECT_EQ(route(m, sd, d, nullptr, 0), ML_VK_IMM_SKIP);
    EXPECT_EQ(m.s.skipped_batches, 1u);
}

// Follows the per-draw view the shaders get, for a world draw, a flat draw and the guest's own
// draw. One surface, B, holds an eye image that the others sample, so the sampling bits can be
// checked in each case.
TEST(vr_immersive, world_and_flat_views)
{
    Imm m;
    // The cache is only tested for presence here, so a non-null value is enough.
    m.s.config.texture_cache = reinterpret_cast<ml_vk_texture_cache *>(64);
    m.s.scene = {-2000.0f, -1500.0f, 320.0f, 240.0f, -1.0f}, m.s.scene_known = 1;
    m.s.scale.level = 2;
    // The switches are read from the environment once and then kept. Resetting them here stops a
    // value read by an earlier test from deciding the flags below.
    ml_vk_immersive_switches_reset();
    // An eye image at 0xB000.
    const nv2a_surface_desc b = surface_of(0xB000);
    ml_vk_immersive_surface *rb = ml_vk_immersive_find(&m.s, &b);
    rb->eyes = fake_target(1), rb->generation = 1;
    const nv2a_texture_desc eye_tex = texture_of(0xB000);

    Draw d(3000.0f);
    d.batch.stage_textures[1] = &eye_tex;
    d.batch.texture = &eye_tex;
    const nv2a_surface_desc a = surface_of(0xA000);
    ml_vk_immersive_view v;
    ASSERT_EQ(route(m, a, d, &v), ML_VK_IMM_WORLD);
    EXPECT_EQ(v.kind, 1u);
    // The sampling bits are one per stage plus 0x10 for the batch texture. Stage 1 gives 0x02 and
    // the batch texture 0x10, together 0x12; a world draw carries them shifted up by 8. That the
    // texture's format is also 0x12 is a coincidence.
    EXPECT_EQ(v.flags, ML_VK_IMM_FLAG_WORLD | (0x12u << 8));
    EXPECT_NEAR(v.projection[0], -625.2f, 1e-3) << "the zoom clamp";
    EXPECT_NEAR(v.projection[1], -1500.0f * 625.2f / 2000.0f, 1e-2);
    EXPECT_EQ(v.projection[2], 320.0f);
    EXPECT_EQ(v.render_scale, 0.8f);
    // Element 5 of the right eye's matrix in the latched view; it shows that the matrices come
    // from the state, not from the draw.
    EXPECT_EQ(v.eyes[1][5], 105.0f) << "the latched eye matrices";
    EXPECT_EQ(m.s.world_batches, 1u);

    // The world flag and the texture cache gate their bits.
    m.s.config.world_flag = 0;
    m.s.config.texture_cache = nullptr;
    ASSERT_EQ(route(m, a, d, &v), ML_VK_IMM_WORLD);
    // Without the texture cache the sampling bits go as well, though the textures are still bound
    // to the draw. The draw itself stays a world draw: these switches change what is sampled, not
    // the classification.
    EXPECT_EQ(v.flags, 0u);

    // A flat draw sampling the eye image at stage 2 (extent of half the surface, never presented).
    m.s.config.texture_cache = reinterpret_cast<ml_vk_texture_cache *>(64);
    // A w of 1 makes this a 2D draw. Its surface is not in the recently presented list, so half
    // coverage leads to flat and not to the HUD.
    Draw f(1.0f);
    f.batch.stage_textures[2] = &eye_tex;
    set_extent(0, 320, 0, 240);
    ASSERT_EQ(route(m, a, f, &v), ML_VK_IMM_FLAT);
    EXPECT_EQ(v.kind, 2u);
    // Stage 2 alone gives bit 0x4. For a flat draw the bits sit at the bottom of the flags,
    // unshifted and without the world flag.
    EXPECT_EQ(v.flags, 0x4u);
    EXPECT_EQ(v.projection[0], 0.0f);
    EXPECT_EQ(v.render_scale, 0.8f);
    ml_vk_immersive_surface *ra = ml_vk_immersive_tracked(&m.s, 0xA000);
    EXPECT_EQ(ra->compositing, 1u);
    EXPECT_EQ(ra->flat, 1u);
    EXPECT_EQ(m.s.flat_batches, 1u);

    // The guest draw's flags follow the same rule.
    EXPECT_EQ(ml_vk_immersive_guest_draw_flags(&m.s, &f.batch), 0x4u);
    f.batch.texture = &eye_tex;
    // The batch texture adds 0x10 to the stage's 0x4, the same numbering as in the flat view.
    EXPECT_EQ(ml_vk_immersive_guest_draw_flags(&m.s, &f.batch), 0x14u);
    Draw plain(1.0f);
    EXPECT_EQ(ml_vk_immersive_guest_draw_flags(&m.s, &plain.batch), 0u);
    m.s.config.texture_cache = nullptr;
    EXPECT_EQ(ml_vk_immersive_guest_draw_flags(&m.s, &f.batch), 0u) << "no texture cache";
}

// Uses the same scene and eye image as a sampling world draw, with only the setting changed, so
// the one difference is the missing sampling bits.
TEST(vr_immersive, the_screen_texture_setting_switches_world_sampling_off)
{
    scoped_env tex("MARLUNE_VULKAN_IMMERSIVE_SCREEN_TEX");
    tex.set("0");
    // The reset has to come after the variable is set; otherwise a value cached earlier would
    // still be in force.
    ml_vk_immersive_switches_reset();
    Imm m;
    m.s.config.texture_cache = reinterpret_cast<ml_vk_texture_cache *>(64);
    m.s.scene = P1, m.s.scene_known = 1;
    const nv2a_surface_desc b = surface_of(0xB000);
    ml_vk_immersive_surface *rb = ml_vk_immersive_find(&m.s, &b);
    rb->eyes = fake_target(1), rb->generation = 1;
    const nv2a_texture_desc eye_tex = texture_of(0xB000);
    Draw d(3000.0f);
    d.batch.stage_textures[0] = &eye_tex;
    const nv2a_surface_desc a = surface_of(0xA000);
    ml_vk_immersive_view v;
    ASSERT_EQ(route(m, a, d, &v), ML_VK_IMM_WORLD);
    EXPECT_EQ(v.flags, ML_VK_IMM_FLAG_WORLD);
    // Drops the cached "0" so that the next test reads the environment afresh.
    ml_vk_immersive_switches_reset();
}

// Coverage is judged first: at least 0.9 of both width and height is full-screen and goes flat. A
// smaller draw on a surface not recently presented is flat too. On a presented surface it goes to
// the HUD, unless its texture address belongs to a tracked surface; then it is skipped. Without an
// extent, only sampling an eye image counts as full-screen.
TEST(vr_immersive, two_d_draws_go_flat_hud_or_skipped)
{
    const uint32_t PRESENTED = 0xA000, NEVER = 0xC000, TRACKED_TEX = 0xB000;
    const struct {
        uint32_t surface;
        float cover;   // fraction of width and height; 0: no extent
        uint32_t tex;  // stage-0 texture address, 0 none
        uint32_t tex_w;
        int want;
    } cases[] = {
        {PRESENTED, 0.95f, 0, 0, ML_VK_IMM_FLAT},
        {PRESENTED, 0.90f, 0, 0, ML_VK_IMM_FLAT},
        {PRESENTED, 0.50f, 0, 0, ML_VK_IMM_HUD},
        {NEVER, 0.50f, 0, 0, ML_VK_IMM_FLAT},
        {PRESENTED, 0.50f, TRACKED_TEX, 64, ML_VK_IMM_SKIP},   // any size of a tracked surface
        {PRESENTED, 0.50f, TRACKED_TEX, 640, ML_VK_IMM_SKIP},
        {PRESENTED, 0.50f, 0xD000, 64, ML_VK_IMM_HUD},          // an untracked address
        {PRESENTED, 0.0f, 0xD000, 640, ML_VK_IMM_HUD},          // no extent, no eye image: not full-screen
        {PRESENTED, 0.0f, TRACKED_TEX, 640, ML_VK_IMM_FLAT},    // no extent, an eye image: full-screen
    };
    for (const auto &c : cases) {
        Imm m;
        m.s.frame = 50;
        // Presented at frame 48 and checked at frame 50, the address is well inside the 6-frame
        // window.
        ml_vk_immersive_recent_push(&m.s, PRESENTED, 48);
        const nv2a_surface_desc b = surface_of(TRACKED_TEX);
        ml_vk_immersive_surface *rb = ml_vk_immersive_find(&m.s, &b);
        rb->eyes = fake_target(1), rb->generation = 1;
        // The height keeps the texture at 4:3: 640 gives 480, the tracked surface's size and so an
        // eye image, while 64 gives 48, which matches by address only.
        const nv2a_texture_desc t = texture_of(c.tex, c.tex_w, c.tex_w * 3 / 4);
        Draw d(1.0f);
        if (c.tex)
            d.batch.texture = &t;
        // The corner is moved off the origin, so coverage has to come from the difference of the
        // corners: at 0.9 the right edge is 586 but the width is 576, exactly 0.9 of 640.
        if (c.cover > 0)
            set_extent(10, 10 + 640 * c.cover, 5, 5 + 480 * c.cover);
        else
            g_extent_given = 0;
        const nv2a_surface_desc sd = surface_of(c.surface);
        EXPECT_EQ(route(m, sd, d), c.want) << std::hex << c.surface << " cover " << c.cover << " tex " << c.tex;
        if (c.want == ML_VK_IMM_SKIP) {
            EXPECT_EQ(m.s.skipped_batches, 1u);
        }
        if (c.want == ML_VK_IMM_HUD) {
            EXPECT_EQ(m.s.hud_batches, 1u);
        }
        // Not each route needs a record, so the pointer may be null. A full-screen draw must have
        // one, hence its check reads a missing record as 0 and fails.
        ml_vk_immersive_surface *r = ml_vk_immersive_tracked(&m.s, c.surface);
        const bool full = c.want == ML_VK_IMM_FLAT && (c.cover >= 0.9f || c.cover == 0);
        if (full) {
            EXPECT_EQ(r ? r->full_screen : 0u, 1u);
        }
        if (c.want == ML_VK_IMM_HUD && r) {
            EXPECT_EQ(r->hud, 1u);
        }
    }
}

// A surface whose eye image is composited onto the presented one is treated as part of the display
// for a while, although it is not presented itself. Its own small 2D draws then belong to the HUD
// layer.
TEST(vr_immersive, a_composited_eye_image_sends_its_surface_2d_to_the_hud_for_two_frames)
{
    Imm m;
    m.s.config.texture_cache = reinterpret_cast<ml_vk_texture_cache *>(64);
    m.s.frame = 20;
    ml_vk_immersive_recent_push(&m.s, 0xA000, 20);
    const nv2a_surface_desc b = surface_of(0xB000);
    ml_vk_immersive_surface *rb = ml_vk_immersive_find(&m.s, &b);
    rb->eyes = fake_target(1), rb->generation = 1;
    const nv2a_texture_desc eye_tex = texture_of(0xB000);
    // A full-screen draw on the presented surface samples B's eye image.
    Draw full(1.0f);
    full.batch.stage_textures[0] = &eye_tex;  // no batch texture: the first stage's counts
    set_extent(0, 640, 0, 480);
    const nv2a_surface_desc a = surface_of(0xA000);
    ASSERT_EQ(route(m, a, full), ML_VK_IMM_FLAT);
    // The mark is the current frame plus 1, here 20 + 1. That leaves 0 free to mean that the
    // surface was not marked, even in frame 0.
    EXPECT_EQ(rb->composite_mark, 21u);
    // A small 2D draw into B, which was never presented, is a HUD draw this frame and the next.
    Draw small(1.0f);
    set_extent(0, 100, 0, 100);
    // A mark of 21 keeps the small draws on the HUD through frame 22, and frame 23 is the first to
    // be flat again. The draws in between do not renew the mark, since only sampling B's eye image
    // would.
    for (uint64_t f = 20; f <= 23; ++f) {
        m.s.frame = f;
        EXPECT_EQ(route(m, b, small), f <= 22 ? ML_VK_IMM_HUD : ML_VK_IMM_FLAT) << "frame " << f;
    }
    // Without composite marking nothing is marked.
    Imm n;
    n.s.config.composite_marking = 0;
    ml_vk_immersive_recent_push(&n.s, 0xA000, 0);
    ml_vk_immersive_surface *nb = ml_vk_immersive_find(&n.s, &b);
    nb->eyes = fake_target(1), nb->generation = 1;
    // The global extent still holds the small draw from the loop, so it has to be full-screen
    // again before the same draw object is reused.
    set_extent(0, 640, 0, 480);
    EXPECT_EQ(route(n, a, full), ML_VK_IMM_FLAT);
    EXPECT_EQ(nb->composite_mark, 0u);
}

// A remembered or default projection is kept in the surface's record. With the table full, the
// ninth surface has none, so the configured default does not help it and only the scene's
// projection is left.
TEST(vr_immersive, without_a_record_only_the_scene_projection_makes_a_world_draw)
{
    Imm m;
    for (uint32_t i = 0; i < 8; ++i) {
        const nv2a_surface_desc sd = surface_of(0x1000 * (i + 1));
        ml_vk_immersive_find(&m.s, &sd);
    }
    m.s.config.default_projection = {600, 600, 320, 240, 1};
    const nv2a_surface_desc ninth = surface_of(0x9000);
    Draw d(3000.0f);
    ml_vk_imm_projection p;
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &ninth, &d.batch, derive_stub, nullptr, &p), 0);
    m.s.scene = P1, m.s.scene_known = 1;
    EXPECT_EQ(ml_vk_immersive_world_test(&m.s, &ninth, &d.batch, derive_stub, nullptr, &p), 1);
    // It is then skipped: it has no eye target to go to.
    EXPECT_EQ(route(m, ninth, d), ML_VK_IMM_SKIP);
    EXPECT_EQ(m.s.skipped_batches, 1u);
}

// Checks two small independent rules: what a HUD draw changes in the render state, and when and at
// what size lens copies are made.
TEST(vr_immersive, hud_state_and_lens_copies)
{
    nv2a_render_state in;
    // The pattern gives each byte a known non-zero value, so a field that was cleared or left
    // unwritten differs in the byte comparison below.
    memset(&in, 0x5A, sizeof in);
    in.depth_test_enable = in.depth_write = in.stencil_enable = 1;
    nv2a_render_state out;
    ml_vk_immersive_hud_state(&in, &out);
    EXPECT_EQ(out.depth_test_enable, 0u);
    EXPECT_EQ(out.depth_write, 0u);
    EXPECT_EQ(out.stencil_enable, 0u);
    // Undoing the three expected changes lets one comparison cover the whole structure, including
    // fields added later.
    out.depth_test_enable = out.depth_write = out.stencil_enable = 1;
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0) << "everything else is kept";

    // Copies are made only for a scale above 1 and up to 4, with 4 included. NaN must fail, since
    // a size could not be computed from it.
    const struct {
        float scale;
        int copies;
    } scales[] = {{1.0f, 0}, {0.5f, 0}, {1.01f, 1}, {4.0f, 1}, {4.01f, 0}, {NAN, 0}};
    for (const auto &c : scales)
        EXPECT_EQ(ml_vk_immersive_lens_copies(c.scale), c.copies) << c.scale;
    // Fractions of a half or more round up: 5 x 2.5 = 12.5 gives 13 and 75 x 1.25 = 93.75 gives
    // 94.
    const struct {
        uint32_t w, h;
        float scale;
        uint32_t lw, lh;
    } sizes[] = {{256, 256, 4.0f, 1024, 1024}, {3, 1, 1.5f, 5, 2}, {5, 7, 2.5f, 13, 18}, {100, 75, 1.25f, 125, 94}};
    for (const auto &c : sizes) {
        uint32_t w, h;
        ml_vk_immersive_lens_size(c.w, c.h, c.scale, &w, &h);
        EXPECT_EQ(w, c.lw) << c.w << " x " << c.scale;
        EXPECT_EQ(h, c.lh) << c.h << " x " << c.scale;
    }
}

// ---- Held clears --------------------------------------------------------------------------------

TEST(vr_immersive, depth_clears_held_for_the_shot_probe)
{
    // A clear may wait only if it has no colour bits, the probe and the hold are on, the surface
    // had world draws this frame and its eye target is full size. An earlier held clear is dropped
    // if the new flags include all of its bits, and otherwise applied first: held 0x03 against a
    // new 0x01 leaves 0x02 uncovered, so the whole 0x03 is applied.
    const struct {
        uint32_t held;     // held before the clear
        uint32_t flags;
        int probe, hold_on, world, divisor;
        uint32_t want_apply;  // held flags applied first
        int want_hold;
    } cases[] = {
        {0, 0x01, 1, 1, 3, 1, 0, 1},
        {0, 0x03, 1, 1, 3, 1, 0, 1},
        {0, 0xF1, 1, 1, 3, 1, 0, 0},    // with colour: at once
        {0, 0x11, 1, 1, 3, 1, 0, 0},
        {0, 0x01, 0, 1, 3, 1, 0, 0},    // no probe
        {0, 0x01, 1, 0, 3, 1, 0, 0},    // hold switched off
        {0, 0x01, 1, 1, 0, 1, 0, 0},    // no world draws this frame
        {0, 0x01, 1, 1, 3, 2, 0, 0},    // a smaller eye target
        {0x01, 0xF3, 1, 1, 3, 1, 0, 0}, // the new clear covers the held one: dropped
        {0x03, 0xF0, 1, 1, 3, 1, 0x03, 0}, // not covered: applied first
        {0x03, 0x01, 1, 1, 3, 1, 0x03, 1}, // stencil not covered: applied, then the new one held
        {0x01, 0x01, 1, 1, 3, 1, 0, 1},
    };
    for (const auto &c : cases) {
        Imm m;
        ml_vk_immersive_surface r = {};
        r.held_flags = c.held;
        r.held_depth_stencil = c.held ? 0x12345678 : 0;
        r.world = c.world;
        r.divisor = c.divisor;
        r.generation = 4;
        ml_vk_imm_clear_plan plan;
        ml_vk_immersive_clear_plan(&m.s, &r, c.flags, 0x80FF8040, 0xFFFFFF00, c.probe, c.hold_on, &plan);
        const std::string at = "held " + std::to_string(c.held) + " flags " + std::to_string(c.flags);
        EXPECT_EQ(plan.held_flags, c.want_apply) << at;
        if (c.want_apply) {
            // The clear applied first must use its own old value, not the new clear's 0xFFFFFF00,
            // so the plan has to copy it out before the record is overwritten.
            EXPECT_EQ(plan.held_depth_stencil, 0x12345678u) << at;
        }
        EXPECT_EQ((int)plan.hold, c.want_hold) << at;
        EXPECT_EQ(r.held_flags, c.want_hold ? c.flags : 0u) << at;
        if (c.want_hold) {
            EXPECT_EQ(r.held_depth_stencil, 0xFFFFFF00u) << at;
        } else {
            // From 0x80FF8040 only the top byte survives. The colour is checked only for clears
            // carried out now, since a held one has no colour part.
            EXPECT_EQ(plan.color, 0x80000000u) << at << ": black clears keep the alpha byte only";
        }
        // A held clear counts as drawing just like an immediate one: the generation moves on and
        // the surface has eye work, although the clear itself is still pending.
        EXPECT_EQ(r.generation, 5u) << at;
        EXPECT_EQ(r.eye_work, 1u) << at;
    }
    Imm m;
    m.s.config.black_clears = 0;
    ml_vk_immersive_surface r = {};
    ml_vk_imm_clear_plan plan;
    // With black clears off, the guest's colour has to arrive unchanged in all four bytes.
    ml_vk_immersive_clear_plan(&m.s, &r, 0xF1, 0x80FF8040, 0, 1, 1, &plan);
    EXPECT_EQ(plan.color, 0x80FF8040u);
}

// Writing depth or using stencil needs the pending clear even with the depth test off. With the
// test on and no write, func 0x201 needs it but 0x207 does not, so such a draw can go ahead and
// leave the clear held.
TEST(vr_immersive, a_held_clear_is_applied_before_a_draw_that_uses_depth_or_stencil)
{
    const struct {
        uint32_t test, func, write, stencil;
        int needs;
    } cases[] = {
        {1, 0x201, 0, 0, 1}, {1, 0x207, 0, 0, 0}, {1, 0x207, 1, 0, 1}, {0, 0x201, 0, 0, 0},
        {0, 0, 1, 0, 1},     {0, 0, 0, 1, 1},     {0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        nv2a_render_state st = {};
        st.depth_test_enable = c.test, st.depth_func = c.func, st.depth_write = c.write, st.stencil_enable = c.stencil;
        ml_vk_immersive_surface r = {};
        r.held_flags = 0x01;
        EXPECT_EQ(ml_vk_immersive_draw_needs_held(&r, &st), c.needs) << c.test << " " << c.func << " " << c.write;
        // The same states with nothing held must answer 0, or a draw would trigger a clear that
        // does not exist.
        r.held_flags = 0;
        EXPECT_EQ(ml_vk_immersive_draw_needs_held(&r, &st), 0) << "nothing held";
    }
}

// Only text that reads as the number zero, "0" or "00", switches the hold off. Unset, empty and
// non-numeric values leave it on.
TEST(vr_immersive, shot_hold_setting)
{
    scoped_env hold("MARLUNE_VULKAN_SHOT_HOLD");
    const struct {
        const char *value;
        int on;
    } cases[] = {{nullptr, 1}, {"1", 1}, {"0", 0}, {"00", 0}, {"no", 1}, {"", 1}, {"2", 1}};
    for (const auto &c : cases) {
        hold.set(c.value);
        // Needed in each round: the value is kept after the first read, so without the reset the
        // later rows would see the first row's answer.
        ml_vk_immersive_switches_reset();
        EXPECT_EQ(ml_vk_immersive_shot_hold(), c.on) << (c.value ? c.value : "(unset)");
        hold.set("0");
        EXPECT_EQ(ml_vk_immersive_shot_hold(), c.on) << "read once";
    }
    ml_vk_immersive_switches_reset();
}

// ---- Flip --------------------------------------------------------------------------------------

// One flip's decisions in the caller's order; answers the choice.
struct Flip {
    // What each stage of a flip decided, copied out so a test can look at it after the state has
    // moved on to the next frame.
    ml_vk_imm_scene scene;
    ml_vk_imm_choice choice;
    ml_vk_immersive_frame frame;
};
// The order is part of the rules: the picture is chosen and described from this frame's counters
// and view, then the frame number, eye targets and view move on, and the counters are cleared
// last. Without an argument the view already latched is offered again, so it stays the same.
Flip flip(Imm &m, uint32_t presented, int hud_exists = 0, const zel_vr_view *view = nullptr)
{
    Flip f;
    ml_vk_immersive_scene_pick(&m.s, presented, &f.scene);
    // Without a scene the state still holds the previous scene's projection. Counting that focal
    // again would skew the zoom base towards a value that was not drawn this frame.
    if (f.scene.scene >= 0)
        ml_vk_immersive_zoom_base_count(&m.s, m.s.scene.focal_x);
    ml_vk_immersive_choose(&m.s, &f.scene, hud_exists, &f.choice);
    // Has to run before the next view is latched, because the picture must carry the eye matrices
    // it was drawn with.
    ml_vk_immersive_frame_fill(&m.s, &f.choice, &f.frame);
    ml_vk_immersive_frame_advance(&m.s, f.choice.mode, presented);
    for (uint32_t i = 0; i < m.s.surface_count; ++i) {
        uint32_t div;
        // The real renderer would replace the eye target at this point; here only the bookkeeping
        // for the new divisor runs, which leaves the surface without a target.
        if (ml_vk_immersive_surface_step(&m.s, &m.s.surfaces[i], presented, &div) == ML_VK_IMM_EYES_RESIZE)
            ml_vk_immersive_resized(&m.s, &m.s.surfaces[i], div);
    }
    ml_vk_immersive_view_next(&m.s, view ? view : &m.s.view, f.choice.mode, f.scene.total_world);
    // Comes last because the steps above still read this frame's counts, such as the eye work that
    // keeps a target from being idle.
    ml_vk_immersive_frame_reset(&m.s);
    return f;
}

// Puts a surface into the state it has after a frame of world drawing: full-size eye target, drawn
// once, with the given number of world draws. A focal of 0 leaves the projection unknown, so the
// surface cannot become the scene. The pointer refers to the record inside the state, and tests
// keep using it across flips.
ml_vk_immersive_surface *scene_surface(Imm &m, uint32_t address, uint32_t world, float focal = -800.0f)
{
    const nv2a_surface_desc sd = surface_of(address);
    ml_vk_immersive_surface *r = ml_vk_immersive_find(&m.s, &sd);
    r->eyes = fake_target(address);
    r->divisor = 1;
    r->generation = 1;
    r->world = world;
    if (focal != 0) {
        r->projection = {focal, focal, 320, 240, -1};
        r->projection_known = 1;
    }
    return r;
}

// With no surface tracked there is neither a scene nor a presented record, so the choice falls to
// the plain screen and the frame record must be zero throughout.
TEST(vr_immersive, nothing_is_shown_before_a_scene_projection_is_known)
{
    Imm m;
    const Flip f = flip(m, 0xA000);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_SCREEN);
    EXPECT_EQ(f.choice.shown, -1);
    const ml_vk_immersive_frame zero = {};
    EXPECT_EQ(memcmp(&f.frame, &zero, sizeof zero), 0);
    EXPECT_EQ(m.s.on, 0u) << "no world draws, no picture: the view goes off";
    EXPECT_EQ(m.s.frame, 1u);
    EXPECT_STREQ(ml_vk_immersive_mode_name(0), "screen");
    EXPECT_STREQ(ml_vk_immersive_mode_name(2), "scene behind 2D");
}

// The simplest full path: the presented surface is itself the scene and its target is full size,
// so its eyes are shown directly and each field of the frame record can be traced to its source.
TEST(vr_immersive, the_presented_surface_shows_its_eyes_and_the_frame_carries_its_view)
{
    Imm m;
    m.s.scale.level = 1;
    m.s.hud_cleared = 1;
    scene_surface(m, 0xA000, 12, -2000.0f);
    const Flip f = flip(m, 0xA000, 1);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_EYES);
    EXPECT_EQ(f.choice.shown, 0);
    EXPECT_EQ(f.choice.hud, 1u);
    EXPECT_EQ(f.frame.view.view_proj[0][3], 3.0f);
    // The surface's -2000 is over the limit of 625.2 for 640 pixels. The record must carry the
    // focal that was really used for drawing, not the unclamped one.
    EXPECT_NEAR(f.frame.focal_x, -625.2f, 1e-3) << "zoom-clamped at the shown width";
    EXPECT_EQ(f.frame.projection_known, 1u);
    EXPECT_EQ(f.frame.width, 640u);
    EXPECT_EQ(f.frame.height, 480u);
    EXPECT_EQ(f.frame.hud_present, 1u);
    EXPECT_EQ(f.frame.eye_width, 960u);
    EXPECT_EQ(f.frame.eye_height, 1080u);
    EXPECT_EQ(f.frame.render_scale, 0.9f);
    EXPECT_EQ(f.frame.repeated, 0u);
    // Stored as index plus 1, so surface 0 gives 1 and 0 means that no picture is remembered for
    // repeating.
    EXPECT_EQ(m.s.last_shown, 1u);
    EXPECT_EQ(m.s.on, 1u);
    EXPECT_EQ(m.s.surfaces[0].world, 0u) << "per-frame counters reset";
    EXPECT_EQ(m.s.hud_cleared, 0u);
    EXPECT_EQ(m.s.surfaces[0].scene_like, 1u);
}

// The presented surface has an eye target, but only HUD draws went into it and its generation is
// 0. The scene was drawn on B, so B's eyes are shown with the HUD in front.
TEST(vr_immersive, a_presented_hud_only_surface_shows_the_scene_behind_it)
{
    Imm m;
    m.s.hud_cleared = 1;
    scene_surface(m, 0xB000, 20);
    const nv2a_surface_desc a = surface_of(0xA000);
    ml_vk_immersive_surface *ra = ml_vk_immersive_find(&m.s, &a);
    ra->hud = 3;
    ra->eyes = fake_target(9), ra->divisor = 1;
    // A remembered picture is planted here so that the last check can see it being cleared.
    m.s.last_shown = 2;
    const Flip f = flip(m, 0xA000, 1);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_BEHIND);
    EXPECT_EQ(f.choice.shown, 0);
    EXPECT_EQ(f.choice.hud, 1u);
    EXPECT_EQ(m.s.last_shown, 0u) << "forgotten in mode 2";
}

// A game may present a surface without drawing a scene, for example while it loads. The last eye
// picture then bridges the gap, with a limit so that an old picture does not stay up for good.
TEST(vr_immersive, the_last_picture_repeats_thirty_times_at_most)
{
    Imm m;
    m.s.hud_cleared = 1;
    ml_vk_immersive_surface *a = scene_surface(m, 0xA000, 3);
    ASSERT_EQ(flip(m, 0xA000, 1).choice.mode, ML_VK_IMM_EYES);
    // The game presents an undrawn surface; the scene had no world draws either.
    for (int i = 0; i < 30; ++i) {
        const Flip f = flip(m, 0xC000, 1);
        ASSERT_EQ(f.choice.mode, ML_VK_IMM_AGAIN) << i;
        EXPECT_EQ(f.choice.shown, 0);
        EXPECT_EQ(f.frame.repeated, 1u);
        // The end of the first flip cleared hud_cleared, so this answer must come from what was
        // remembered with the picture.
        EXPECT_EQ(f.choice.hud, 1u) << "the repeated picture had the HUD";
    }
    Flip f = flip(m, 0xC000, 1);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_SCREEN) << "no scene this frame";
    EXPECT_EQ(m.s.on, 0u) << "an empty frame turns the view off";
    // A drawn scene turns it on again, the next frame shows it, and repeats count from 0 again.
    a->world = 2;
    // The scene was drawn while the view was off, so no eye picture exists for this frame and the
    // screen is shown. Its world draws only switch the view on for the next frame.
    f = flip(m, 0xA000);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_SCREEN);
    EXPECT_EQ(m.s.on, 1u);
    // The counters were cleared at the end of the previous flip, so the drawing has to be repeated
    // for the new frame.
    a->world = 2;
    f = flip(m, 0xA000);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_EYES);
    EXPECT_EQ(m.s.repeats, 0u);
}

// B and C tie with 9 world draws and B comes first in the table, so index 1 wins. D has 50, but
// without a projection it cannot serve as the scene.
TEST(vr_immersive, the_scene_is_the_first_surface_with_the_most_world_draws)
{
    Imm m;
    scene_surface(m, 0xA000, 5, -700.0f);
    scene_surface(m, 0xB000, 9, -900.0f);
    scene_surface(m, 0xC000, 9, -1100.0f);
    scene_surface(m, 0xD000, 50, 0.0f);  // no projection: not a scene
    ml_vk_imm_scene sc;
    ml_vk_immersive_scene_pick(&m.s, 0xC000, &sc);
    EXPECT_EQ(sc.scene, 1);
    EXPECT_EQ(sc.presented, 2);
    // The total is 5 + 9 + 9 + 50 and includes D: drawing on a surface that cannot be the scene
    // still shows that the game draws a world.
    EXPECT_EQ(sc.total_world, 73u);
    EXPECT_EQ(m.s.scene.focal_x, -900.0f);
    EXPECT_EQ(m.s.scene_known, 1u);
    for (uint32_t i = 0; i < m.s.surface_count; ++i)
        m.s.surfaces[i].world = 0;
    ml_vk_immersive_scene_pick(&m.s, 0, &sc);
    EXPECT_EQ(sc.scene, -1);
    EXPECT_EQ(sc.presented, -1);
    // Draws early in the next frame can still fall back on the last scene projection, even after a
    // frame without a scene.
    EXPECT_EQ(m.s.scene_known, 1u) << "stays known";
}

// Focals are collected by magnitude, with 1 % tolerance, in eight counted entries, and the base is
// the value with the highest count. A short zoom thus does not move it.
TEST(vr_immersive, zoom_base_settles_on_the_most_counted_focal)
{
    Imm m;
    ml_vk_immersive_zoom_base_count(&m.s, 600);
    ml_vk_immersive_zoom_base_count(&m.s, -1500);
    EXPECT_EQ(m.s.zoom_base, 600.0f) << "a tie keeps the first";
    ml_vk_immersive_zoom_base_count(&m.s, 1500);
    EXPECT_EQ(m.s.zoom_base, 1500.0f);
    ml_vk_immersive_zoom_base_count(&m.s, 605.0f);  // within 1 % of 600
    // 605 and 594.5 are within 6 of 600, so its count becomes 3 and overtakes the 2 of 1500.
    ml_vk_immersive_zoom_base_count(&m.s, 594.5f);
    EXPECT_EQ(m.s.zoom_base, 600.0f);
    EXPECT_EQ(m.s.zoom[0].count, 3u);
    ml_vk_immersive_zoom_base_count(&m.s, 1516.0f);  // beyond 1 % of 1500: a new entry
    EXPECT_EQ(m.s.zoom[2].value, 1516.0f);
    // Eight entries used: a new value replaces the least counted (the first of equals).
    for (float v : {10.0f, 20.0f, 30.0f, 40.0f, 50.0f})
        ml_vk_immersive_zoom_base_count(&m.s, v);
    // Five new values joined 600, 1500 and 1516, so all eight entries are in use. 1516 at index 2
    // is the first with a count of 1, and it gives way.
    ml_vk_immersive_zoom_base_count(&m.s, 7777.0f);
    EXPECT_EQ(m.s.zoom[2].value, 7777.0f);
    EXPECT_EQ(m.s.zoom[2].count, 1u);
    EXPECT_EQ(m.s.zoom_base, 600.0f);

    // Alternating every frame through whole flips.
    Imm n;
    ml_vk_immersive_surface *r = scene_surface(n, 0xA000, 10, 600.0f);
    // Frames 0, 2, 4 and 6 show 600 and the other three 1500, so 600 leads by 4 to 3; the ties on
    // the way keep the earlier entry.
    for (int i = 0; i < 7; ++i) {
        r->world = 10;
        r->projection.focal_x = r->projection.focal_y = i % 2 ? 1500.0f : 600.0f;
        flip(n, 0xA000);
    }
    EXPECT_EQ(n.s.zoom_base, 600.0f);
}

// Shows that the choice runs before the resize: this flip still sees the half-size target and
// cannot show it, and the full-size one is only there for later frames.
TEST(vr_immersive, a_half_size_surface_is_not_shown_and_comes_back_at_full_size)
{
    Imm m;
    scene_surface(m, 0xB000, 20);
    ml_vk_immersive_surface *a = scene_surface(m, 0xA000, 4);
    a->divisor = 2;
    const Flip f = flip(m, 0xA000);
    EXPECT_EQ(f.choice.mode, ML_VK_IMM_BEHIND) << "not showable: the scene instead";
    EXPECT_EQ(a->divisor, 1u) << "presented: full size again";
    EXPECT_EQ(a->eyes, nullptr) << "the old target is gone";
    // With the generation at 0 the surface does not count as an eye image until something is drawn
    // into its new target.
    EXPECT_EQ(a->generation, 0u);
}

// The surface has no world draws and no projection and is never presented, so nothing renews its
// claim to full size. It goes through the three stages of an idle target: submitted, finished,
// then resized.
TEST(vr_immersive, eye_targets_shrink_after_120_frames_away_from_the_scene)
{
    Imm m;
    ml_vk_immersive_surface *fx = scene_surface(m, 0xE000, 0, 0.0f);
    fx->held_flags = 1;
    uint32_t div = 0;
    // Frames 1..120 since it was last presented or scene-like keep it full size.
    for (uint64_t f = 1; f <= 121; ++f) {
        m.s.frame = f;
        // Only frame 1 has work. Frames 2 to 4 are fewer than 4 frames after it and still submit;
        // frame 5 is exactly 4 after it and is the first to finish.
        fx->eye_work = f == 1;
        const int step = ml_vk_immersive_surface_step(&m.s, fx, 0, &div);
        if (f == 1) {
            EXPECT_EQ(step, ML_VK_IMM_EYES_SUBMIT);
        }
        else if (f <= 4) {
            EXPECT_EQ(step, ML_VK_IMM_EYES_SUBMIT) << "idle for fewer than 4 frames: " << f;
        }
        else if (f <= 120) {
            EXPECT_EQ(step, ML_VK_IMM_EYES_FINISH) << f;
        } else {
            EXPECT_EQ(step, ML_VK_IMM_EYES_RESIZE) << f;
        }
    }
    EXPECT_EQ(div, 2u);
    ml_vk_immersive_resized(&m.s, fx, div);
    EXPECT_EQ(fx->divisor, 2u);
    // A held clear belongs to the target that has just been given up, so it must not be applied to
    // the next one.
    EXPECT_EQ(fx->held_flags, 0u);
    // Half effects off: always full size.
    m.s.settings.half_effects = 0;
    // The resize took the target away, and a surface without one needs no step at all, so a new
    // one is set to reach the size rule.
    fx->eyes = fake_target(7);
    EXPECT_EQ(ml_vk_immersive_surface_step(&m.s, fx, 0, &div), ML_VK_IMM_EYES_RESIZE);
    EXPECT_EQ(div, 1u);
    // A surface without an eye target needs nothing.
    fx->eyes = nullptr;
    EXPECT_EQ(ml_vk_immersive_surface_step(&m.s, fx, 0, &div), ML_VK_IMM_EYES_NONE);
}

// The latched matrices must outlive a frame without a view, since they are replaced only by a
// record that is on.
TEST(vr_immersive, the_view_goes_off_with_its_record_and_keeps_the_latched_one)
{
    Imm m;
    scene_surface(m, 0xA000, 10);
    zel_vr_view off = {};
    off.on = 0;
    // A marker value that the constructor does not use: the latched element is 0, so either matrix
    // can be recognised after the flip.
    off.view_proj[0][0] = 99.0f;
    flip(m, 0xA000, 0, &off);
    EXPECT_EQ(m.s.on, 0u);
    EXPECT_EQ(m.s.view.view_proj[0][0], 0.0f) << "the latched view is kept";
    zel_vr_view on = off;
    on.on = 1;
    // The flip before cleared the count; a world draw is supplied so that the view is not kept off
    // for lack of a scene.
    m.s.surfaces[0].world = 1;
    flip(m, 0xA000, 0, &on);
    EXPECT_EQ(m.s.on, 1u);
    EXPECT_EQ(m.s.view.view_proj[0][0], 99.0f);
    // World draws and an eye picture are both reported here, so only the missing record can turn
    // the view off.
    EXPECT_EQ(ml_vk_immersive_view_next(&m.s, nullptr, 1, 5), 0) << "no record: off";
}

// Runs the render-scale control through whole 30-frame windows with the given late frames per window.
void windows(Imm &m, uint64_t &late, uint64_t &now, std::initializer_list<uint32_t> lates, int *changes = nullptr)
{
    // Each entry is one window of 30 frames at 16 ms, or 480 ms. The late count is cumulative and
    // grows on the window's last frame, so it falls inside that window. Both counters are
    // references, so consecutive calls continue one timeline.
    for (uint32_t l : lates) {
        for (int i = 0; i < 30; ++i) {
            if (i == 29)
                late += l;
            now += 16000000;
            const int c = ml_vk_immersive_scale_control(&m.s, late, now);
            if (changes)
                *changes += c;
        }
    }
}

TEST(vr_immersive, render_scale_steps_down_with_late_frames_and_up_after_good_windows)
{
    Imm m;
    // The late counter starts above zero because the control has to work with the increase since
    // the window began, not with the total.
    uint64_t late = 1000, now = 1000000000000ull;
    // The warm-up of 120 frames ignores late frames.
    for (int i = 0; i < 120; ++i) {
        late += 5;
        EXPECT_EQ(ml_vk_immersive_scale_control(&m.s, late, now += 16000000), 0);
    }
    EXPECT_EQ(m.s.scale.level, 0);
    // From the windows here: one late frame changes nothing, 2 to 7 lower the scale by one level,
    // and more than 7 lower it by two, ending at level 3.
    windows(m, late, now, {3});
    EXPECT_EQ(m.s.scale.level, 1);
    windows(m, late, now, {1});
    EXPECT_EQ(m.s.scale.level, 1) << "one late frame changes nothing";
    windows(m, late, now, {8});
    EXPECT_EQ(m.s.scale.level, 3) << "more than 7 late frames: two steps";
    windows(m, late, now, {9});
    EXPECT_EQ(m.s.scale.level, 3) << "never beyond level 3";

    Imm two;
    two.s.scale.level = 2;
    uint64_t l2 = 0, n2 = 5000000000000ull;
    // Four windows are the 120 frames of warm-up, so the next window is the first one that is
    // judged.
    windows(two, l2, n2, {0, 0, 0, 0});
    windows(two, l2, n2, {8});
    EXPECT_EQ(two.s.scale.level, 3) << "from level 2 one step only";

    Imm zero;
    uint64_t l0 = 0, n0 = 5000000000000ull;
    windows(zero, l0, n0, {0, 0, 0, 0});
    windows(zero, l0, n0, {8});
    EXPECT_EQ(zero.s.scale.level, 2) << "from level 0 two steps";

    // Six good windows raise the scale one level.
    int changes = 0;
    // Five good windows are one short of the 6 needed, so the level must hold; the window after
    // them completes the count.
    windows(m, late, now, {0, 0, 0, 0, 0}, &changes);
    EXPECT_EQ(m.s.scale.level, 3);
    windows(m, late, now, {0}, &changes);
    EXPECT_EQ(m.s.scale.level, 2);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(m.s.scale.raised, 1u);
    // Late again within 10 seconds of the raise: the good windows needed double.
    windows(m, late, now, {2});
    EXPECT_EQ(m.s.scale.level, 3);
    // Only one window, about half a second, has passed since the raise, so the raise is taken as
    // premature and the 6 windows needed become 12. This stops the scale from swinging between two
    // levels.
    EXPECT_EQ(m.s.scale.good_needed, 12u);
    // After 20 seconds without a change they return to 6.
    now += 21000000000ull;
    windows(m, late, now, {0});
    EXPECT_EQ(m.s.scale.good_needed, 6u);
}

// A resting control must still keep up with the late counter. Otherwise frames that were late
// while it rested would be charged to the first window after it resumes.
TEST(vr_immersive, render_scale_control_rests_while_fixed_or_off)
{
    Imm m;
    m.s.on = 0;
    uint64_t late = 0, now = 1000000000000ull;
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(ml_vk_immersive_scale_control(&m.s, late += 3, now += 16000000), 0);
    // Frames with the view off do not use up the warm-up, so the full 120 frames still lie ahead
    // when the view comes on.
    EXPECT_EQ(m.s.scale.warm_up, 0u);
    EXPECT_EQ(m.s.scale.late_at_start, late);
    m.s.on = 1;
    // A fixed scale was the user's or the configuration's choice, so even a late frame count
    // growing by 3 per frame must not change the level.
    m.s.scale.automatic = 0;
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(ml_vk_immersive_scale_control(&m.s, late += 3, now += 16000000), 0);
    EXPECT_EQ(m.s.scale.level, 0);
}

} // namespace
