/*
 * Adapts the stereo renderer to the back end's table of function pointers, passing the renderer
 * through it as an untyped handle. Create translates the configuration and hands out the handle,
 * which the other entries cast back and forward. The latched view and the frame record live in
 * static storage, so the pointers given out stay valid but their contents change at the next latch
 * or flip. That makes the seam fit for one renderer on one thread.
 */
#include "views/vr_imm_seam.h"

#include "views/vr_imm.h"
#include "views/vr_imm_present.h"

namespace {

zel_vr_view s_view;

// A missing configuration or callback counts as off. The record is zeroed first, so nothing of the
// previous view remains, and the pointer is handed out even when the answer is 0.
int view(const ml_vk_attach_config *c, const zel_vr_view **out)
{
    s_view = {};
    const int on = c && c->immersive_view && c->immersive_view(c->host_user_data, &s_view) != 0;
    if (out)
        *out = &s_view;
    return on;
}

// The renderer's configuration from the back end's: the lens parameters are
// the default projection and the lens switches composite marking, the world
// flag and black clears.
int create(const ml_vk_stereo_setup *setup, void **out)
{
    if (!setup || !setup->config || !out)
        return ML_VK_BAD;
    const ml_vk_attach_config *a = setup->config;
    // Zeroed first, so a field not assigned below is null or 0.
    ml_vk_immersive_config c = {};
    c.physical = a->physical_device;
    c.device = a->device;
    c.queue = a->queue;
    c.family = a->queue_family;
    c.pipeline_cache = setup->pipeline_cache;
    c.eye_width = a->eye_width;
    c.eye_height = a->eye_height;
    c.batch_limit = a->batch_limit;
    c.decode_cpu_texture = setup->decode;
    c.texture_cache = setup->texture_cache;
    c.target_of = setup->target_of;
    c.target_of_context = setup->context;
    c.lens_focal = a->lens_focal;
    // With 0 here the scale stays under automatic control unless the environment setting fixes it.
    c.render_scale = 0.0f;
    c.lens_surface = a->lens_surface;
    c.lens_view = a->lens_callbacks[0];
    c.lens_scale = a->lens_scale;
    // The five parameters are taken in the order focal x, focal y, centre x, centre y and depth
    // factor; changing the order would silently swap their meaning.
    c.default_projection = {a->lens_parameters[0], a->lens_parameters[1], a->lens_parameters[2],
                            a->lens_parameters[3], a->lens_parameters[4]};
    c.extent_bound = a->extent_bound;
    c.composite_marking = a->lens_switches[0];
    c.world_flag = a->lens_switches[1];
    c.black_clears = a->lens_switches[2];
    c.shareable_eyes = 0;
    ml_vk_immersive *r = nullptr;
    const int e = ml_vk_immersive_create(&c, &r);
    *out = r;
    return e;
}

// The cast is valid only for a handle that came from create in this table; the same holds for the
// entries below.
void destroy(void *r) { ml_vk_immersive_destroy((ml_vk_immersive *)r); }

int on(const void *r) { return ml_vk_immersive_on((const ml_vk_immersive *)r); }

int draw(void *r, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
         ml_vk_texture_resolver resolver, void *data)
{
    return ml_vk_immersive_draw((ml_vk_immersive *)r, surface, batch, prepared, resolver, data);
}

int clear(void *r, const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags, uint32_t color,
          uint32_t depth_stencil)
{
    return ml_vk_immersive_clear((ml_vk_immersive *)r, surface, state, flags, color, depth_stencil);
}

int guest_draw(void *r, ml_vk_target *target, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
               ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *data, uint8_t *dst,
               size_t length, int *result)
{
    return ml_vk_immersive_guest_draw((ml_vk_immersive *)r, target, surface, batch, prepared, resolver, data, dst,
                                      length, result);
}

// Kept outside the flip because the caller receives a pointer to it; the next flip writes over it.
ml_vk_immersive_frame s_frame;

// The repeat count is read from the record, so it must be copied after the renderer's flip. The
// frame pointer is set whatever the result, and the caller has to check the result before using
// it.
int flip(void *r, uint32_t presented, const zel_vr_view *v, const ml_vk_immersive_frame **frame, ml_vk_target **eyes,
         ml_vk_target **hud, ml_vk_target **lens, uint32_t *repeated)
{
    const int e = ml_vk_immersive_flip((ml_vk_immersive *)r, presented, v, &s_frame, eyes, hud, lens);
    if (frame)
        *frame = &s_frame;
    if (repeated)
        *repeated = s_frame.repeated;
    return e;
}

} // namespace

// Needs no renderer and makes none; it only stores pointers, so it can run before any device
// exists.
void ml_vk_immersive_seam(ml_vk_views *t)
{
    if (!t)
        return;
    t->stereo_view = view;
    t->stereo_create = create;
    t->stereo_destroy = destroy;
    t->stereo_on = on;
    t->stereo_draw = draw;
    t->stereo_clear = clear;
    t->stereo_guest_draw = guest_draw;
    t->stereo_flip = flip;
    t->stereo_test_view = ml_vk_immersive_test_view;
    t->stereo_test_present = ml_vk_immersive_test_present;
    t->stereo_test_start = ml_vk_immersive_test_start;
    t->stereo_test_stop = ml_vk_immersive_test_stop;
}
