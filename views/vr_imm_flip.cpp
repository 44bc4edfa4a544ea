/*
 * Decides at each guest flip which stereo picture is shown and prepares the shared state for the
 * next frame. The surfaces' draw counters and the stored scene projection drive it: the scene pick
 * feeds the choice, the choice feeds the frame record, and the later steps settle target sizes,
 * the next view and the render scale. The record must be filled before the next view is latched,
 * since both use the state's one view field. The counters may be cleared only after the other
 * steps have read them.
 */
#include "views/vr_imm_flip.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t SCENE_LIKE_DRAWS = 7;  // more than this many world draws in a frame
// The comparison is strict, so a surface last scene-like or presented at frame 1000 stays full
// size through frame 1120 and may shrink at 1121.
constexpr uint64_t KEEP_FULL_FRAMES = 121;
constexpr uint64_t IDLE_SUBMIT_FRAMES = 4;
constexpr uint32_t WARM_UP_FRAMES = 120;
constexpr uint32_t WINDOW_FRAMES = 30;
constexpr uint32_t GOOD_NEEDED = 6, GOOD_NEEDED_MAX = 64;
constexpr uint64_t SECOND_NS = 1000000000ull;

bool showable(const ml_vk_immersive_surface &r) { return r.eyes && r.divisor == 1; }

} // namespace

const char *ml_vk_immersive_mode_name(int mode)
{
    static const char *const what[] = {"screen", "eyes", "scene behind 2D", "the last picture again"};
    return mode >= 0 && mode <= 3 ? what[mode] : "?";
}

void ml_vk_immersive_scene_pick(ml_vk_imm_state *s, uint32_t presented, ml_vk_imm_scene *out)
{
    out->scene = out->presented = -1;
    out->total_world = 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < s->surface_count; ++i) {
        const ml_vk_immersive_surface &r = s->surfaces[i];
        out->total_world += r.world;
        if (r.projection_known && r.world > best) {
            best = r.world;
            out->scene = (int32_t)i;
            // Each new leader overwrites the stored projection, so the last write is the winner's.
            // With no qualifying surface nothing is written and the earlier projection stays in
            // use. World counts 5, 9, 9 with known projections pick index 1 and total 23.
            s->scene = r.projection;
            s->scene_known = 1;
        }
        if (out->presented < 0 && r.address == presented)
            out->presented = (int32_t)i;
    }
}

void ml_vk_immersive_zoom_base_count(ml_vk_imm_state *s, float focal_x)
{
    const float k = fabsf(focal_x);
    ml_vk_imm_zoom_entry *z = s->zoom;
    int32_t at = -1;
    // An entry keeps the value it was made with; later matches only raise its count. For 505
    // against an entry of 500 the gap of 5 is within 5.05, so it joins. Taking an empty or least
    // counted slot must wait until this search fails, or one focal length could fill several
    // entries.
    for (int32_t i = 0; i < ML_VK_IMM_ZOOM_ENTRIES && at < 0; ++i)
        if (z[i].count > 0 && fabsf(z[i].value - k) <= 0.01f * k)
            at = i;
    if (at >= 0) {
        z[at].count++;
    } else {
        for (int32_t i = 0; i < ML_VK_IMM_ZOOM_ENTRIES && at < 0; ++i)
            if (z[i].count == 0)
                at = i;
        if (at < 0) {
            at = 0;
            for (int32_t i = 1; i < ML_VK_IMM_ZOOM_ENTRIES; ++i)
                if (z[i].count < z[at].count)
                    at = i;
        }
        z[at] = {k, 1};
    }
    int32_t most = 0;
    for (int32_t i = 1; i < ML_VK_IMM_ZOOM_ENTRIES; ++i)
        if (z[i].count > z[most].count)
            most = i;
    s->zoom_base = z[most].value;
}

void ml_vk_immersive_choose(ml_vk_imm_state *s, const ml_vk_imm_scene *scene, int hud_exists, ml_vk_imm_choice *out)
{
    out->mode = ML_VK_IMM_SCREEN;
    out->shown = -1;
    out->hud = 0;
    bool decided = !s->on || !s->scene_known;  // nothing shown
    const ml_vk_immersive_surface *p = scene->presented >= 0 ? &s->surfaces[scene->presented] : nullptr;
    const bool drawn = p && (p->world || p->flat || p->hud || p->compositing);
    // A presented surface drawn this frame is shown itself if it has 3D or composited content at
    // full size; otherwise the scene is tried below. One that is untracked or got no draws tries
    // the last picture first.
    if (!decided && drawn) {
        if (showable(*p) && (p->world || p->compositing)) {
            out->mode = ML_VK_IMM_EYES;
            out->shown = scene->presented;
            decided = true;
        }
    } else if (!decided) {
        const int32_t last = (int32_t)s->last_shown - 1;
        if (last >= 0 && showable(s->surfaces[last]) && s->repeats < ML_VK_IMM_MAX_REPEATS) {
            out->mode = ML_VK_IMM_AGAIN;
            out->shown = last;
            decided = true;
        }
    }
    if (!decided && scene->scene >= 0 && showable(s->surfaces[scene->scene])) {
        out->mode = scene->scene == scene->presented ? ML_VK_IMM_EYES : ML_VK_IMM_BEHIND;
        out->shown = scene->scene;
    }
    switch (out->mode) {
    case ML_VK_IMM_EYES:
    case ML_VK_IMM_BEHIND:
        out->hud = hud_exists && s->hud_cleared;
        s->last_with_hud = out->hud;
        // Stored as index plus one, so 0 means there is nothing to repeat. A scene behind 2D
        // stores 0, which leaves only a presented surface's own picture repeatable.
        s->last_shown = out->mode == ML_VK_IMM_EYES ? (uint32_t)out->shown + 1 : 0;
        s->repeats = 0;
        break;
    case ML_VK_IMM_AGAIN:
        // A repeat reuses the HUD answer stored with its picture, because hud_cleared speaks only
        // of the current frame.
        out->hud = hud_exists && s->last_with_hud;
        s->repeats++;
        break;
    default:
        s->last_shown = 0;
        s->repeats = 0;
        break;
    }
}

void ml_vk_immersive_frame_fill(const ml_vk_imm_state *s, const ml_vk_imm_choice *c, ml_vk_immersive_frame *out)
{
    memset(out, 0, sizeof *out);
    if (c->mode == ML_VK_IMM_SCREEN || c->shown < 0)
        return;
    const ml_vk_immersive_surface &r = s->surfaces[c->shown];
    out->view = s->view;
    const ml_vk_imm_projection z = ml_vk_immersive_zoomed(s, &s->scene, r.width);
    out->focal_x = z.focal_x, out->focal_y = z.focal_y;
    out->centre_x = z.centre_x, out->centre_y = z.centre_y;
    out->depth_factor = z.depth_factor;
    out->projection_known = 1;
    out->width = r.width, out->height = r.height;
    out->hud_present = c->hud;
    out->eye_width = s->config.eye_width, out->eye_height = s->config.eye_height;
    out->render_scale = k_levels[s->scale.level];
    out->repeated = c->mode == ML_VK_IMM_AGAIN;
}

void ml_vk_immersive_frame_advance(ml_vk_imm_state *s, int mode, uint32_t presented)
{
    // ml_vk_imm_log_flip finds a mode switch by comparing with this field, so it has to run before
    // this step.
    s->was = mode;
    s->frame++;
    ml_vk_immersive_recent_push(s, presented, s->frame);
}

int ml_vk_immersive_surface_step(ml_vk_imm_state *s, ml_vk_immersive_surface *r, uint32_t presented,
                                 uint32_t *divisor)
{
    const uint64_t f = s->frame;
    // Scene-like follows this frame's world draws; the scene frame remembers the last such frame.
    r->scene_like = r->world > SCENE_LIKE_DRAWS;
    if (r->scene_like)
        r->scene_frame = f;
    if (r->address == presented || ml_vk_immersive_recent(s, r->address))
        r->presented_frame = f;
    // Both frame stamps are set before this return, so a surface that gains an eye target later
    // already has its history. The caller's divisor is left untouched here.
    if (!r->eyes)
        return ML_VK_IMM_EYES_NONE;
    const bool full = !s->settings.half_effects || r->scene_like || f - r->scene_frame < KEEP_FULL_FRAMES ||
                      f - r->presented_frame < KEEP_FULL_FRAMES;
    const uint32_t wanted = full ? 1 : s->settings.effect_div;
    if (divisor)
        *divisor = wanted;
    if (wanted != r->divisor)
        return ML_VK_IMM_EYES_RESIZE;
    if (r->eye_work) {
        r->work_frame = f;
        return ML_VK_IMM_EYES_SUBMIT;
    }
    // With the last work at frame 50, frames 51 to 53 still submit and frame 54 finishes.
    return f - r->work_frame < IDLE_SUBMIT_FRAMES ? ML_VK_IMM_EYES_SUBMIT : ML_VK_IMM_EYES_FINISH;
}

void ml_vk_immersive_resized(const ml_vk_imm_state *s, ml_vk_immersive_surface *r, uint32_t divisor)
{
    r->eyes = nullptr;
    r->buffer = nullptr;
    r->buffer_size = 0;
    r->divisor = divisor;
    r->held_flags = 0;
    r->held_depth_stencil = 0;
    r->generation = 0;
    if (s->settings.log_level > 0)
        fprintf(stderr, "[immersive] surface %08X eyes now 1/%u size\n", r->address, divisor);
}

int ml_vk_immersive_view_next(ml_vk_imm_state *s, const zel_vr_view *view, int mode, uint32_t total_world)
{
    s->on = view && view->on && (total_world > 0 || mode != ML_VK_IMM_SCREEN) && s->scene_known;
    if (s->on)
        s->view = *view;
    return (int)s->on;
}

void ml_vk_immersive_frame_reset(ml_vk_imm_state *s)
{
    s->hud_cleared = 0;
    for (uint32_t i = 0; i < s->surface_count; ++i) {
        ml_vk_immersive_surface &r = s->surfaces[i];
        r.world = r.eye_work = r.flat = r.hud = r.full_screen = r.compositing = 0;
    }
}

int ml_vk_immersive_scale_control(ml_vk_imm_state *s, uint64_t late_count, uint64_t now_ns)
{
    ml_vk_imm_scale &c = s->scale;
    // The late-frame baseline follows the count while control is off and during warm-up, so frames
    // late in those periods are not charged to the first window.
    if (!c.automatic || !s->on) {
        c.warm_up = 0;
        c.late_at_start = late_count;
        c.window = 0;
        return 0;
    }
    if (++c.warm_up <= WARM_UP_FRAMES) {
        c.late_at_start = late_count;
        c.window = 0;
        return 0;
    }
    if (++c.window < WINDOW_FRAMES)
        return 0;
    const uint32_t late = (uint32_t)(late_count - c.late_at_start);
    c.late_at_start = late_count;
    c.window = 0;
    c.window_late = late;
    if (s->settings.log_level > 0 && late > 0)
        fprintf(stderr, "[immersive] %u GPU-late frames in %u at %.0f%%\n", late, WINDOW_FRAMES,
                k_levels[c.level] * 100.0);
    bool changed = false;
    if (late == 0) {
        if (++c.good >= c.good_needed && c.level > 0) {
            c.level--;
            c.raised = 1;
            changed = true;
        }
    } else if (late == 1) {
        c.good = 0;
    } else if (c.level < ML_VK_IMM_LEVELS - 1) {
        // Stepping down within 10 s of a raise doubles the number of late-free windows the next
        // raise needs: 6, 12, 24, 48, then 64, since 96 is capped.
        if (c.raised && now_ns - c.changed_ns < 10 * SECOND_NS)
            c.good_needed = c.good_needed * 2 > GOOD_NEEDED_MAX ? GOOD_NEEDED_MAX : c.good_needed * 2;
        // Eight or more late frames in a window move two levels at once, except from level 2; the
        // next line clamps to the last level.
        const int32_t step = late > 7 && c.level != 2 ? 2 : 1;
        c.level = c.level + step > ML_VK_IMM_LEVELS - 1 ? ML_VK_IMM_LEVELS - 1 : c.level + step;
        c.raised = 0;
        changed = true;
    } else {
        c.good = 0;
    }
    if (changed) {
        c.changed_ns = now_ns;
        c.good = 0;
        fprintf(stderr, "[immersive] render scale %.0f%% (%u late frames in %u)\n", k_levels[c.level] * 100.0, late,
                WINDOW_FRAMES);
    } else if (now_ns - c.changed_ns > 20 * SECOND_NS) {
        c.good_needed = GOOD_NEEDED;
    }
    return changed;
}
