/*
 * Sorts each guest draw by testing first for a 3D projection and then, failing that, by screen
 * coverage and sampled textures, and fills the view record for draws that go to the eyes. The
 * routing function drives this: world test, 2D classification, record lookup, then view and
 * counters. Projections found on the way are kept in the shared state, so a later draw that
 * reveals none can borrow one. Clears follow a separate path, where a depth clear may be parked in
 * the surface record until a draw needs it or another clear replaces it. Nothing here touches the
 * GPU, so callers must carry out the returned answers in order.
 */
#include "views/vr_imm_draw.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "views/vk_wide_layout.h"

namespace {

constexpr uint32_t DEPTH_ALWAYS = 0x207;

// Read-once switches: -1 unread, else 0 or 1.
int s_shot_hold = -1;
int s_screen_tex = -1;

// On unless the value reads as the integer 0 (digits that parse to 0).
int default_on(const char *name)
{
    const char *v = getenv(name);
    if (!v)
        return 1;
    char *end = nullptr;
    const long n = strtol(v, &end, 10);
    return !(end != v && n == 0);
}

// Later draws into the same surface that carry no readable projection fall back on this copy.
void remember(ml_vk_immersive_surface *r, const ml_vk_imm_projection &p)
{
    r->projection = p;
    r->projection_known = 1;
}

// The eye-sampling bits of a batch: bit i for stage i, bit 4 for the batch's stage-0 texture.
uint32_t sampling_bits(const ml_vk_imm_state *s, const nv2a_draw_batch *batch)
{
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (ml_vk_immersive_eye_image(s, batch->stage_textures[i]))
            bits |= 1u << i;
    if (ml_vk_immersive_eye_image(s, batch->texture))
        bits |= ML_VK_IMM_FLAG_BATCH_TEXTURE;
    return bits;
}

// Compares by texel address alone, unlike sampling_bits, which asks for an eye image. A null
// texture answers false.
bool at_tracked_address(ml_vk_imm_state *s, const nv2a_texture_desc *t)
{
    return t && ml_vk_immersive_tracked(s, t->texel_addr);
}

// Zeroes the whole record first, so a flat view leaves here with a zero projection and no flags;
// callers add theirs afterwards.
void view_base(const ml_vk_imm_state *s, uint32_t kind, ml_vk_immersive_view *view)
{
    memset(view, 0, sizeof *view);
    view->kind = kind;
    view->render_scale = k_levels[s->scale.level];
    memcpy(view->eyes, s->view.view_proj, sizeof view->eyes);
}

} // namespace

int ml_vk_immersive_is_4_3(const nv2a_surface_desc *surface)
{
    return surface && ml_vk_wide_is_4_3(surface->width, surface->height);
}

int ml_vk_immersive_world_test(ml_vk_imm_state *s, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                               ml_vk_imm_derive_fn derive, void *context, ml_vk_imm_projection *out)
{
    if (!s || !surface || !batch || !batch->raw)
        return 0;
    const nv2a_raw_draw *raw = batch->raw;
    ml_vk_imm_projection p = {};
    ml_vk_immersive_surface *rec = nullptr;
    bool world = false;
    if (raw->kind == 2) {
        if (!raw->ffp)
            return 0;
        ml_vk_imm_ffp_cache &c = s->ffp;
        // The comparison is bytewise over the block and the scale floats. A failed derivation is
        // cached too, as derived = 0, so an unreadable block is not derived again on every draw
        // that repeats it.
        if (!c.valid || memcmp(&c.block, raw->ffp, sizeof c.block) || memcmp(c.scale, raw->aa_scale, sizeof c.scale)) {
            memcpy(&c.block, raw->ffp, sizeof c.block);
            memcpy(c.scale, raw->aa_scale, sizeof c.scale);
            c.valid = 1;
            c.derived = derive && derive(context, batch, &c.projection) == 0;
        }
        if (c.derived) {
            p = c.projection;
            rec = ml_vk_immersive_find(s, surface);
            if (rec)
                remember(rec, p);
            world = true;
        } else if (ml_vk_wide_draw_is_3d(raw, s->config.extent_bound)) {
            // A perspective the derivation could not read: the projection known for the surface or the scene.
            rec = ml_vk_immersive_find(s, surface);
            // If neither the surface nor the scene has a projection, world stays false and the
            // draw is treated as 2D despite its perspective.
            if (rec && rec->projection_known)
                p = rec->projection, world = true;
            else if (s->scene_known)
                p = s->scene, world = true;
        }
    } else {
        if (!ml_vk_wide_draw_is_3d(raw, s->config.extent_bound))
            return 0;
        rec = ml_vk_immersive_find(s, surface);
        const ml_vk_imm_projection &d = s->config.default_projection;
        if (rec && rec->projection_known) {
            p = rec->projection, world = true;
        } else if (s->scene_known) {
            // Borrowed for this draw without being remembered, so the surface keeps following the
            // scene's projection when that changes.
            p = s->scene, world = true;
        } else if (rec && d.focal_x != 0.0f) {
            // The default is expressed for 640x480. On a 1280x960 surface both factors are 2, so a
            // focal_x of 800 becomes 1600; depth_factor is not a pixel quantity and stays
            // unscaled.
            const float sx = (float)surface->width / 640.0f, sy = (float)surface->height / 480.0f;
            p = {d.focal_x * sx, d.focal_y * sy, d.centre_x * sx, d.centre_y * sy, d.depth_factor};
            remember(rec, p);
            world = true;
        }
    }
    if (!world)
        return 0;
    // An untracked surface can still pass as world; the routing function then skips the draw
    // because it has no record.
    if (rec)
        rec->world++;
    if (out)
        *out = p;
    return 1;
}

int ml_vk_immersive_classify_2d(ml_vk_imm_state *s, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    const nv2a_raw_draw *raw = batch->raw;
    float e[8];
    bool full;
    // On a 640x480 surface the extent must span at least 576 by 432 pixels. The extent's position
    // is not checked, just its size.
    if (raw && raw->extent && raw->extent(raw, e))
        full = e[1] - e[0] >= 0.9f * (float)surface->width && e[3] - e[2] >= 0.9f * (float)surface->height;
    else
        full = sampling_bits(s, batch) != 0;
    const uint32_t address = surface->color_addr;
    const int recent = ml_vk_immersive_recent(s, address);
    if (full) {
        if (ml_vk_immersive_surface *rec = ml_vk_immersive_find(s, surface))
            rec->full_screen++;
        if (s->config.composite_marking && address && recent) {
            const ml_vk_immersive_surface *src = ml_vk_immersive_eye_image(s, ml_vk_wide_batch_texture(batch));
            // Storing frame + 1 keeps 0 free to mean unmarked, even for frame 0. A surface
            // sampling its own image is not marked.
            if (src && src->address != address)
                const_cast<ml_vk_immersive_surface *>(src)->composite_mark = s->frame + 1;
        }
        return ML_VK_IMM_FLAT;
    }
    bool candidate = recent;
    if (!candidate && s->config.composite_marking) {
        const ml_vk_immersive_surface *rec = ml_vk_immersive_tracked(s, address);
        // A mark set in frame 10 is 11, so the surface remains a candidate through frame 12.
        candidate = rec && rec->composite_mark && rec->composite_mark + 1 >= s->frame;
    }
    if (!candidate)
        return ML_VK_IMM_FLAT;
    bool samples_tracked = at_tracked_address(s, batch->texture);
    for (uint32_t i = 0; i < 4 && !samples_tracked; ++i)
        samples_tracked = at_tracked_address(s, batch->stage_textures[i]);
    if (samples_tracked) {
        // Counted here, which is why the routing function returns on a skip without counting
        // again.
        s->skipped_batches++;
        return ML_VK_IMM_SKIP;
    }
    return ML_VK_IMM_HUD;
}

int ml_vk_immersive_route(ml_vk_imm_state *s, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                          int has_prepared, ml_vk_imm_derive_fn derive, void *context, ml_vk_immersive_view *view,
                          ml_vk_immersive_surface **record)
{
    if (record)
        *record = nullptr;
    if (!s || !surface || !batch || !view)
        return ML_VK_IMM_NONE;
    s->draw_world = -1;
    if (!ml_vk_immersive_is_4_3(surface) || batch->pass_counter)
        return ML_VK_IMM_NONE;
    ml_vk_imm_projection p;
    // Runs before the check that the view is on, so projections and world counters stay current
    // while it is off.
    const int world = ml_vk_immersive_world_test(s, surface, batch, derive, context, &p);
    s->draw_world = world;
    if (!s->on)
        return ML_VK_IMM_NONE;
    if (!has_prepared) {
        s->skipped_batches++;
        return ML_VK_IMM_SKIP;
    }
    const int road = world ? ML_VK_IMM_WORLD : ml_vk_immersive_classify_2d(s, surface, batch);
    if (road == ML_VK_IMM_SKIP)
        return road;
    // A HUD draw is matched by colour address alone and may go ahead without a record; world and
    // flat draws need one for the surface.
    ml_vk_immersive_surface *rec =
        road == ML_VK_IMM_HUD ? ml_vk_immersive_tracked(s, surface->color_addr) : ml_vk_immersive_find(s, surface);
    if (record)
        *record = rec;
    if (road == ML_VK_IMM_HUD) {
        memset(view, 0, sizeof *view);
        if (rec)
            rec->hud++;
        s->hud_batches++;
        return road;
    }
    if (!rec) {
        s->skipped_batches++;
        return ML_VK_IMM_SKIP;
    }
    if (road == ML_VK_IMM_WORLD) {
        view_base(s, ML_VK_IMM_VIEW_WORLD, view);
        if (s->config.world_flag)
            view->flags |= ML_VK_IMM_FLAG_WORLD;
        // The shift keeps world bits apart from flat ones: stage 2 becomes bit 10 and the batch
        // texture bit 12.
        if (ml_vk_immersive_screen_tex() && s->config.texture_cache)
            view->flags |= sampling_bits(s, batch) << ML_VK_IMM_FLAG_WORLD_SHIFT;
        // Zoom applies to the view's copy; the remembered projection stays unzoomed, so zoom
        // cannot build up from draw to draw.
        const ml_vk_imm_projection z = ml_vk_immersive_zoomed(s, &p, surface->width);
        memcpy(view->projection, &z, sizeof view->projection);
        s->world_batches++;
        return road;
    }
    view_base(s, ML_VK_IMM_VIEW_FLAT, view);
    if (s->config.texture_cache) {
        view->flags = sampling_bits(s, batch);
        if (view->flags)
            rec->compositing++;
    }
    s->flat_batches++;
    rec->flat++;
    return road;
}

uint32_t ml_vk_immersive_guest_draw_flags(const ml_vk_imm_state *s, const nv2a_draw_batch *batch)
{
    if (!s || !batch || !batch->raw || !s->config.texture_cache)
        return 0;
    return sampling_bits(s, batch);
}

void ml_vk_immersive_hud_state(const nv2a_render_state *in, nv2a_render_state *out)
{
    *out = *in;
    out->depth_test_enable = 0;
    out->depth_write = 0;
    out->stencil_enable = 0;
}

// NaN fails both comparisons and so gives no copy, as does a scale of exactly 1.
int ml_vk_immersive_lens_copies(float lens_scale) { return lens_scale > 1.0f && lens_scale <= 4.0f; }

void ml_vk_immersive_lens_size(uint32_t width, uint32_t height, float lens_scale, uint32_t *out_width,
                               uint32_t *out_height)
{
    *out_width = (uint32_t)lroundf((float)width * lens_scale);
    *out_height = (uint32_t)lroundf((float)height * lens_scale);
}

int ml_vk_immersive_draw_needs_held(const ml_vk_immersive_surface *r, const nv2a_render_state *st)
{
    if (!r || !r->held_flags || !st)
        return 0;
    // A depth test that always passes, with writes and stencil off, neither reads nor changes the
    // held contents, so the clear can keep waiting.
    return (st->depth_test_enable && st->depth_func != DEPTH_ALWAYS) || st->depth_write || st->stencil_enable;
}

void ml_vk_immersive_clear_plan(const ml_vk_imm_state *s, ml_vk_immersive_surface *r, uint32_t flags, uint32_t color,
                                uint32_t depth_stencil, int probe_ready, int hold_on, ml_vk_imm_clear_plan *plan)
{
    memset(plan, 0, sizeof *plan);
    r->generation++;
    r->eye_work++;
    if (r->held_flags) {
        // A held depth and stencil clear (3) followed by depth alone (1) leaves stencil uncovered,
        // so the whole held clear is planned first. Held depth (1) followed by 0xF3 is fully
        // covered and is dropped. The record forgets it either way, so the caller must apply what
        // the plan carries.
        if (r->held_flags & ~flags) {
            plan->held_flags = r->held_flags;
            plan->held_depth_stencil = r->held_depth_stencil;
        }
        r->held_flags = 0;
        r->held_depth_stencil = 0;
    }
    // Stencil may accompany the depth: flags 0x03 mask to 1 and are held, while 0xF1 includes
    // colour and is not.
    if (hold_on && probe_ready && r->world && r->divisor == 1 && (flags & (ML_VK_CLEAR_COLOR | ML_VK_CLEAR_DEPTH)) == 1) {
        r->held_flags = flags;
        r->held_depth_stencil = depth_stencil;
        plan->hold = 1;
        return;
    }
    // With black clears on, 0x80FF2010 becomes 0x80000000.
    plan->color = s->config.black_clears ? color & 0xFF000000u : color;
}

int ml_vk_immersive_shot_hold(void)
{
    if (s_shot_hold < 0)
        s_shot_hold = default_on("MARLUNE_VULKAN_SHOT_HOLD");
    return s_shot_hold;
}

int ml_vk_immersive_screen_tex(void)
{
    if (s_screen_tex < 0)
        s_screen_tex = default_on("MARLUNE_VULKAN_IMMERSIVE_SCREEN_TEX");
    return s_screen_tex;
}

void ml_vk_immersive_switches_reset(void)
{
    s_shot_hold = -1;
    s_screen_tex = -1;
}
