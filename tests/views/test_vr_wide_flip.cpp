// The back end's flips with the wide 16:9 view and the stereo view both on
// (lavapipe, validation on): the wide view (the runtime's own) follows every
// flip, also one whose picture the stereo view presents, so that it counts
// every frame and takes the 16:9 setting of the frames to come; its picture
// goes to the window only on frames the stereo view did not present. The
// stereo view here is a stand-in in the views' table that presents a frame
// whenever its view is on and draws nothing, so that only the wide view's
// part of the flip is seen.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/recomp.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_defer.h"
#include "support/guest_window.h"
#include "support/vk_fixture.h"
#include "views/vr_view_desktop.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_views.h"

namespace {

const uint64_t k_ram = 16ull << 20;
const uint32_t VA = 0x00100000u, W = 640, H = 480, WIDE = 854;

// What the pixel present callback was given: the frame's width and its centre pixel (RGB).
struct shown {
    uint32_t width;
    uint32_t centre;
};
std::vector<shown> s_shown;
int s_stereo_shown, s_wide_flips;
int s_stereo_on, s_wide_on;  // the settings of the next flip

int take_rgba(uint64_t, const ml_vk_frame_info *f, const void *p, uint64_t bytes)
{
    const uint8_t *px = (const uint8_t *)p + ((uint64_t)f->height / 2 * f->width + f->width / 2) * 4;
    EXPECT_EQ(bytes, (uint64_t)f->width * f->height * 4);
    s_shown.push_back({f->width, (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2]});
    return 0;
}
int take_immersive(uint64_t, const nv2a_surface_desc *, ml_vk_target *, ml_vk_target *, ml_vk_target *,
                   const ml_vk_immersive_frame *)
{
    s_stereo_shown++;
    return 0;
}
int wide_setting(uint64_t) { return s_wide_on; }
int view_setting(uint64_t, zel_vr_view *) { return s_stereo_on; }

// The stand-in stereo view: on while s_stereo_on, showing an eye target (the
// presented surface's own) at every flip with its view on.
int s_renderer;
zel_vr_view s_view;
ml_vk_target *s_eye;
int stereo_view(const ml_vk_attach_config *, const zel_vr_view **view)
{
    *view = &s_view;
    return s_stereo_on;
}
int stereo_create(const ml_vk_stereo_setup *, void **out)
{
    *out = &s_renderer;
    return 0;
}
void stereo_destroy(void *) {}
int stereo_flip(void *, uint32_t, const zel_vr_view *view, const ml_vk_immersive_frame **frame, ml_vk_target **eyes,
                ml_vk_target **hud, ml_vk_target **lens, uint32_t *repeated)
{
    *frame = nullptr;
    *eyes = view ? s_eye : nullptr;
    *hud = *lens = nullptr;
    *repeated = 0;
    return 0;
}

// The runtime's wide view, its flips counted.
const ml_vk_views *s_real;
int counted_wide_flip(void *wide, uint32_t va, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    s_wide_flips++;
    return s_real->wide_flip(wide, va, pixels, width, height);
}

class VrWideFlip : public VkTest {
protected:
    void SetUp() override
    {
        VkTest::SetUp();
        s_real = ml_vk_views_get();
        ASSERT_NE(s_real, nullptr) << "the views are plugged in at load";
        ASSERT_NE(s_real->wide_flip, nullptr);
        views = *s_real;
        views.wide_flip = counted_wide_flip;
        views.stereo_view = stereo_view;
        views.stereo_create = stereo_create;
        views.stereo_destroy = stereo_destroy;
        views.stereo_flip = stereo_flip;
        views.stereo_on = nullptr;  // draws and clears are the guest's and the wide view's
        views.stereo_draw = nullptr;
        views.stereo_clear = nullptr;
        views.stereo_guest_draw = nullptr;
        ml_vk_views_set(&views);
        ASSERT_NE(guest_window_open(k_ram, true), nullptr);
        s_shown.clear();
        s_stereo_shown = s_wide_flips = s_stereo_on = s_wide_on = 0;
        ml_vk_backend_flip_reset();
        ml_vk_attach_config c = vk_test_config(dev, g_xbox_mem_offset, 0x80000000ull + k_ram);
        c.resident_color = 1;
        c.gpu_transforms = 1;
        c.present = take_rgba;
        c.wide_view = wide_setting;
        c.immersive_view = view_setting;
        c.immersive_present = take_immersive;
        c.eye_width = c.eye_height = 64;
        c.fatal = vk_test_fatal;
        ASSERT_TRUE(vk_test_backend_open(c, &backend, &table));
    }
    void TearDown() override
    {
        vk_test_backend_close(backend);
        ml_vk_views_set(s_real);
        VkTest::TearDown();
    }
    void clear(uint32_t rgb)
    {
        const nv2a_surface_desc d = {VA, W, H, W * 4, 4, 1, 1};
        nv2a_render_state rs;
        memset(&rs, 0, sizeof rs);
        rs.color_mask = 0x01010101u;
        rs.surface_format = 0x8;
        table->on_clear(&d, &rs, 0xF0, 0xFF000000u | rgb, 0);
        s_eye = ml_vk_backend_target(backend, VA);
    }
    void flip(void)
    {
        nv2a_backend_presented_override(1, VA);
        table->on_flip();
        nv2a_backend_presented_override(0, 0);
    }

    ml_vk_views views = {};
    ml_vk_backend *backend = nullptr;
    nv2a_backend *table = nullptr;
};

// Frames in order: the settings of the flip, the colour cleared before it,
// and what the window is given: the stereo picture, or a pixel frame of that
// width (0: none) and centre colour.
TEST_F(VrWideFlip, StereoFramesKeepTheWideViewCurrent)
{
    struct frame {
        const char *what;
        int stereo, wide;
        uint32_t colour;
        int stereo_shown;
        uint32_t width, centre;
    } frames[] = {
        {"16:9 asked for: the wide view is made, nothing was copied yet", 0, 1, 0xFF0000, 0, W, 0xFF0000},
        {"the wide copy", 0, 1, 0x00FF00, 0, WIDE, 0x00FF00},
        {"stereo on: its picture, not the wide copy's", 1, 1, 0x0000FF, 1, 0, 0},
        {"stereo again", 1, 1, 0xFFFF00, 1, 0, 0},
        {"stereo off: the wide copy, with the clear made meanwhile", 0, 1, 0x00FFFF, 0, WIDE, 0x00FFFF},
        {"stereo on, 16:9 switched off", 1, 0, 0xFF00FF, 1, 0, 0},
        {"stereo on, still 4:3", 1, 0, 0x808080, 1, 0, 0},
        {"stereo off: the 4:3 surface, not a copy kept from before", 0, 0, 0x404040, 0, W, 0x404040},
        {"stereo on, 16:9 asked for again", 1, 1, 0x102030, 1, 0, 0},
        {"stereo off: the wide copy at once (the stereo frame switched it on)", 0, 1, 0x203040, 0, WIDE, 0x203040},
    };
    int flips = 0;
    for (const frame &f : frames) {
        s_stereo_on = f.stereo;
        s_wide_on = f.wide;
        const size_t shown_before = s_shown.size();
        const int stereo_before = s_stereo_shown;
        clear(f.colour);
        flip();
        flips++;
        EXPECT_EQ(s_stereo_shown - stereo_before, f.stereo_shown) << f.what;
        ASSERT_EQ(s_shown.size() - shown_before, f.width ? 1u : 0u) << f.what;
        if (f.width) {
            EXPECT_EQ(s_shown.back().width, f.width) << f.what;
            EXPECT_EQ(s_shown.back().centre, f.centre) << f.what;
        }
        // Made at the first flip, the wide view sees every one from then on.
        EXPECT_EQ(s_wide_flips, flips) << f.what;
    }
}

} // namespace
