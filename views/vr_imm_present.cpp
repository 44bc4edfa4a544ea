#include "views/vr_imm_present.h"

#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "views/vr_imm_flip.h"
#include "views/vr_view_desktop.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_target.h"

namespace {

constexpr float CULL_HALF_ANGLE = 1.2217305f;  // 70 degrees

// Read-back buffers, grown and kept.
uint8_t *s_pixels;
uint64_t s_capacity;

int read_back(ml_vk_target *t, uint32_t *width, uint32_t *height)
{
    ml_vk_target_size(t, width, height);
    const uint64_t bytes = (uint64_t)*width * *height * 4;
    if (bytes > s_capacity) {
        void *p = realloc(s_pixels, (size_t)bytes);
        if (!p)
            return ML_VK_NO_MEMORY;
        s_pixels = (uint8_t *)p;
        s_capacity = bytes;
    }
    return ml_vk_target_read_color(t, s_pixels, (size_t)bytes);
}

} // namespace

int ml_vk_immersive_test_view(uint64_t, zel_vr_view *view)
{
    const int on = zel_vr_view_latch(view);
    const game_profile *p = marlune_profile();
    if (p && p->vr_cull_hook)
        p->vr_cull_hook(on ? CULL_HALF_ANGLE : 0.0f);
    return on;
}

int ml_vk_immersive_test_present(uint64_t, const nv2a_surface_desc *surface, ml_vk_target *eyes, ml_vk_target *hud,
                                 ml_vk_target *, const ml_vk_immersive_frame *frame)
{
    if (!surface || !eyes || !frame)
        return ML_VK_BAD;
    const int due = ml_vk_capture_due();
    uint32_t w = 0, h = 0;
    int e;
    if (hud && due) {
        e = read_back(hud, &w, &h);
        if (e != 0)
            return e;
        ml_vk_dump_rgba("hud", s_pixels, w, h);
    }
    e = read_back(eyes, &w, &h);
    if (e != 0)
        return e;
    if (due)
        ml_vk_dump_rgba("eyes", s_pixels, w, h);
    if (frame->view.on) {
        zel_vr_frame f = {};
        f.valid = 1;
        f.view = frame->view;
        f.projection[0] = frame->focal_x;
        f.projection[1] = frame->focal_y;
        f.projection[2] = frame->centre_x;
        f.projection[3] = frame->centre_y;
        f.depth_factor = frame->depth_factor;
        f.projection_known = frame->projection_known;
        f.width = (int32_t)frame->width;
        f.height = (int32_t)frame->height;
        f.hit_distance = frame->shot_distance;
        zel_vr_desktop_frame(&f);
    }
    const ml_vk_frame_info info = {surface->color_addr, w, h, w * 4, 4, 0, 0};
    return ml_vk_present_pixels(&info, s_pixels, (uint64_t)w * h * 4, 0);
}
