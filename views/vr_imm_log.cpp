/*
 * Writes the stereo renderer's diagnostics to stderr, each function gated by the log level and by
 * its own limit on how often it prints. The functions only read the renderer state; the log and
 * trace records passed in carry the counters that span calls. Per-draw functions describe batches
 * as they are drawn, while the flip, lens and summary functions report on whole frames. The flip
 * and summary lines read the surfaces' per-frame counters, so they are meaningful only before
 * ml_vk_immersive_frame_reset clears them.
 */
#include "views/vr_imm_log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "views/vr_imm_draw.h"

namespace {

constexpr double DEGREES = 57.29578;
constexpr uint64_t SECOND_NS = 1000000000ull;

// The draw's extent (x0, x1, y0, y1, u0, u1, v0, v1); false without one.
bool extent_of(const nv2a_draw_batch *batch, float e[8])
{
    // The raw draw and its extent callback may each be absent; both count as no extent, just like
    // a callback that answers false. Callers then fill in their own placeholder values, because
    // the array may be unset or partly written.
    const nv2a_raw_draw *raw = batch->raw;
    return raw && raw->extent && raw->extent(raw, e);
}

const nv2a_render_state &state_of(const nv2a_draw_batch *batch)
{
    // The fallback is static because a reference to it is returned and must outlive the call. A
    // batch without render state therefore logs as all zeros.
    static const nv2a_render_state zero = {};
    return batch->render_state ? *batch->render_state : zero;
}

const char *kind_of(const nv2a_raw_draw *raw) { return raw && raw->kind == 2 ? "fixed" : "prog"; }

uint32_t index_count(const nv2a_draw_batch *batch) { return batch->raw ? batch->raw->index_count : 0u; }

// Stage i's texture (0..3), stage 4 the batch's stage-0 texture.
const nv2a_texture_desc *stage_texture(const nv2a_draw_batch *batch, uint32_t stage)
{
    return stage < 4 ? batch->stage_textures[stage] : batch->texture;
}

uint32_t address_of(const nv2a_texture_desc *t) { return t ? t->texel_addr : 0u; }

// The camera's place -(transpose(R) t) from the model-view's rows (R its
// upper-left 3 x 3, t its translation column).
void camera_of(const float mv[4][4], double out[3])
{
    // The transpose equals the inverse only for a pure rotation, so a scaled model-view gives a
    // scaled position. With an identity rotation and a translation of (0, 0, -10) the camera is at
    // (0, 0, 10).
    for (int c = 0; c < 3; ++c)
        out[c] = -((double)mv[0][c] * mv[0][3] + (double)mv[1][c] * mv[1][3] + (double)mv[2][c] * mv[2][3]);
}

void world_sampled(ml_vk_imm_trace *trace, const ml_vk_imm_state *s, const nv2a_surface_desc *surface,
                   const nv2a_draw_batch *batch, uint32_t flags, int *printed)
{
    float e[8];
    // Without an extent all eight values become -1, so the line still prints, with ranges of
    // -1..-1 in place of coordinates.
    if (!extent_of(batch, e))
        for (float &v : e)
            v = -1;
    const nv2a_render_state &rs = state_of(batch);
    for (uint32_t stage = 0; stage <= 4; ++stage) {
        // One bit per stage starts at the shift, with the fifth bit for the batch's own texture. A
        // draw that samples eye images through several stages can thus print several lines.
        if (!(flags & (1u << (ML_VK_IMM_FLAG_WORLD_SHIFT + stage))))
            continue;
        const nv2a_texture_desc *t = stage_texture(batch, stage);
        const ml_vk_immersive_surface *src = ml_vk_immersive_eye_image(s, t);
        // The trace is asked last, so it is consulted only for stages whose texture really has an
        // eye image and never for a line that could not be printed.
        if (!t || !src || !ml_vk_imm_trace_eyes_sampled_due(trace))
            continue;
        fprintf(stderr,
                "[immersive 3D eyes-sampled] frame %llu into %08X stage %u from %08X %ux%u fmt %02X div %u: xy "
                "%.0f..%.0f %.0f..%.0f uv %.2f..%.2f %.2f..%.2f %s idx %u blend %u %04X/%04X\n",
                (unsigned long long)s->frame, surface->color_addr, stage, t->texel_addr, t->width, t->height,
                t->format, src->divisor, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], kind_of(batch->raw),
                index_count(batch), rs.blend_enable, rs.blend_src, rs.blend_dst);
        ++*printed;
    }
}

void flat_lines(const ml_vk_imm_state *s, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                uint32_t flags, int *printed)
{
    const nv2a_raw_draw *raw = batch->raw;
    if (raw && raw->kind == 2) {
        static const nv2a_ffp_block zero = {};
        // A fixed-function draw without its parameter block is logged from a zeroed one, so the
        // line count stays the same for the caller's total.
        const nv2a_ffp_block &b = raw->ffp ? *raw->ffp : zero;
        fprintf(stderr,
                "[immersive flat ff] usecomp %u skin %u proj row3 %g %g %g %g col2 %g %g %g %g comp row3 %g %g %g "
                "%g\n",
                b.composite_only, b.skin_mode, b.projection[3][0], b.projection[3][1], b.projection[3][2],
                b.projection[3][3], b.projection[0][2], b.projection[1][2], b.projection[2][2], b.projection[3][2],
                b.composite[3][0], b.composite[3][1], b.composite[3][2], b.composite[3][3]);
    } else {
        fprintf(stderr, "[immersive flat prog] w0 %g\n", raw ? (double)raw->first_w : 0.0);
    }
    float e[8] = {};
    const bool known = extent_of(batch, e);
    // The callback may have written some values before answering false; clearing them keeps stray
    // numbers out of a line marked "(none)".
    if (!known)
        memset(e, 0, sizeof e);
    const nv2a_render_state &rs = state_of(batch);
    const nv2a_texture_desc *t0 = batch->texture, *const *st = batch->stage_textures;
    fprintf(stderr,
            "[immersive flat] frame %llu into %08X idx %u extent %s %.0f..%.0f x %.0f..%.0f blend %u %04X/%04X mask "
            "%08X depth %u alpha %u tex %08X/%02X st0 %08X/%02X st1 %08X st2 %08X st3 %08X sbs %x\n",
            (unsigned long long)s->frame, surface->color_addr, index_count(batch), known ? "" : "(none)", e[0], e[1],
            e[2], e[3], rs.blend_enable, rs.blend_src, rs.blend_dst, rs.color_mask, rs.depth_test_enable,
            rs.alpha_test_enable, address_of(t0), t0 ? t0->format : 0u, address_of(st[0]), st[0] ? st[0]->format : 0u,
            address_of(st[1]), address_of(st[2]), address_of(st[3]), flags);
    *printed += 2;
}

void flat_sampled(const ml_vk_imm_state *s, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                  uint32_t flags, int *printed)
{
    const nv2a_texture_desc *t = nullptr;
    if (flags & ML_VK_IMM_FLAG_BATCH_TEXTURE)
        t = batch->texture;
    // The batch texture wins when its flag is set and it exists; otherwise the lowest flagged
    // stage with a texture is taken. Flags for stages 1 and 2 report stage 1, or stage 2 if stage
    // 1 holds none. At most one line is printed per draw, unlike the world case.
    for (uint32_t i = 0; i < 4 && !t; ++i)
        if (flags & (1u << i))
            t = batch->stage_textures[i];
    if (!t)
        return;
    float e[8];
    if (!extent_of(batch, e))
        for (float &v : e)
            v = -1;
    fprintf(stderr,
            "[immersive eyes-sampled] frame %llu into %08X from %08X %ux%u fmt %02X: xy %.0f..%.0f %.0f..%.0f uv "
            "%.1f..%.1f %.1f..%.1f mask %x\n",
            (unsigned long long)s->frame, surface->color_addr, t->texel_addr, t->width, t->height, t->format, e[0],
            e[1], e[2], e[3], e[4], e[5], e[6], e[7], flags);
    ++*printed;
}

} // namespace

void ml_vk_imm_log_view_lines(ml_vk_imm_log *log, const ml_vk_imm_state *s, const nv2a_draw_batch *batch)
{
    if (!log || !s || !batch || !batch->raw || s->settings.log_level < 2)
        return;
    const nv2a_raw_draw *raw = batch->raw;
    const uint64_t frame = s->frame;
    if (raw->kind == 2) {
        // Camera lines come only on frames divisible by 60, since a frame can hold many
        // fixed-function draws; the per-frame limit below caps them further.
        if (!raw->ffp || frame % 60 != 0)
            return;
        // The first camera draw of a new frame restarts the line count. The stored frame number
        // does this without any reset call at the flip.
        if (log->camera_frame != frame) {
            log->camera_frame = frame;
            log->camera_lines = 0;
        }
        if (log->camera_lines >= ML_VK_IMM_CAMERA_LINES_PER_FRAME)
            return;
        log->camera_lines++;
        const float(*mv)[4] = raw->ffp->modelview[0];
        double at[3];
        camera_of(mv, at);
        fprintf(stderr, "[immersive camera] frame %llu at %.2f %.2f %.2f up-row %.2f %.2f %.2f\n",
                (unsigned long long)frame, at[0], at[1], at[2], mv[1][0], mv[1][1], mv[1][2]);
        return;
    }
    float e[8];
    // The negated comparison also turns away a NaN w. Requiring a known scene keeps the divisions
    // below from using a focal length that was never picked.
    if (!(raw->first_w > 1.0f) || frame % 10 != 0 || !s->scene_known || !extent_of(batch, e))
        return;
    // Perspective gives pixels = focal * size / w, so size = w * pixels / focal. A draw 90 pixels
    // high at w 200 under a focal y of 900 is 20 units high. The focal lengths are taken by
    // magnitude because they can be negative.
    const float w = raw->first_w, width = e[1] - e[0], height = e[3] - e[2];
    fprintf(stderr, "[immersive height] w %.2f extent %.0f x %.0f px: %.2f x %.2f units\n", w, width, height,
            w * width / fabsf(s->scene.focal_x), w * height / fabsf(s->scene.focal_y));
}

int ml_vk_imm_log_hud(const ml_vk_imm_state *s, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    if (!s || !surface || !batch || s->settings.log_level < 1)
        return 0;
    float e[8] = {};
    // A draw without an extent keeps -100 and is logged anyway, since its size cannot be ruled
    // out; the negative percentage tells it apart from a measured one.
    float percent = -100.0f;
    if (extent_of(batch, e)) {
        const double area = (double)surface->width * surface->height;
        // On a 1280 x 720 surface a 640 x 360 draw covers 25 % and is logged, while 500 x 300
        // covers about 16 % and is not. An empty surface yields 0 and is dropped instead of
        // dividing by zero. The product is taken in double so large surfaces cannot overflow an
        // integer.
        percent = area > 0 ? (float)((double)(e[1] - e[0]) * (e[3] - e[2]) / area * 100.0) : 0.0f;
        if (!(percent > 20.0f))
            return 0;
    } else {
        memset(e, 0, sizeof e);
    }
    const nv2a_raw_draw *raw = batch->raw;
    const nv2a_render_state &rs = state_of(batch);
    const nv2a_texture_desc *t = batch->texture;
    fprintf(stderr,
            "[immersive big hud] frame %llu into %08X %s w0 %g idx %u extent %.0f..%.0f x %.0f..%.0f (%.0f%%) blend "
            "%u %04X/%04X mask %08X alpha %u tex %08X %ux%u fmt %02X\n",
            (unsigned long long)s->frame, surface->color_addr, kind_of(raw), raw ? (double)raw->first_w : 0.0,
            index_count(batch), e[0], e[1], e[2], e[3], percent, rs.blend_enable, rs.blend_src, rs.blend_dst,
            rs.color_mask, rs.alpha_test_enable, address_of(t), t ? t->width : 0u, t ? t->height : 0u,
            t ? t->format : 0u);
    return 1;
}

int ml_vk_imm_log_eye_draw(ml_vk_imm_trace *trace, const ml_vk_imm_state *s, const nv2a_surface_desc *surface,
                           const nv2a_draw_batch *batch, const ml_vk_immersive_view *view)
{
    if (!trace || !s || !surface || !batch || !view || s->settings.log_level < 1)
        return 0;
    int printed = 0;
    const int level = s->settings.log_level;
    // World draws are examined on every frame and limited by the trace, while flat draws are
    // limited to frames divisible by 30. At level 3 a flat draw that samples an eye image can
    // print three lines, two of detail and one for the sampling.
    if (view->kind == ML_VK_IMM_VIEW_WORLD) {
        world_sampled(trace, s, surface, batch, view->flags, &printed);
    } else if (view->kind == ML_VK_IMM_VIEW_FLAT && s->frame % 30 == 0) {
        if (level >= 3)
            flat_lines(s, surface, batch, view->flags, &printed);
        // Only the low five bits are passed on.
        if (level >= 2 && (view->flags & 0x1Fu))
            flat_sampled(s, surface, batch, view->flags & 0x1Fu, &printed);
    }
    return printed;
}

void ml_vk_imm_log_flip(ml_vk_imm_trace *trace, const ml_vk_imm_state *s, const ml_vk_imm_flip_facts *f)
{
    if (!trace || !s || !f || !f->scene || !f->choice || !f->frame || s->settings.log_level < 1)
        return;
    const ml_vk_imm_scene &scene = *f->scene;
    const int mode = f->choice->mode;
    const ml_vk_immersive_surface *presented = scene.presented >= 0 ? &s->surfaces[scene.presented] : nullptr;
    // The mode kept from the previous flip is still in the state at this point, so a line appears
    // only when the mode changes. This check comes before the screen return so that a switch to
    // the screen is logged too.
    if (mode != s->was)
        fprintf(stderr,
                "[immersive switch] frame %llu -> %s: on %d presented %08X (3D %u, composited %u, eyes %d) total 3D "
                "%u projection %d\n",
                (unsigned long long)s->frame, ml_vk_immersive_mode_name(mode), (int)s->on, f->presented,
                presented ? presented->world : 0u, presented ? presented->compositing : 0u,
                presented && presented->eyes ? 1 : 0, scene.total_world, (int)s->scene_known);
    if (mode == ML_VK_IMM_SCREEN)
        return;
    // The trace hears of each shown frame's HUD state, not just of the odd ones, so it must be
    // called even when nothing gets printed. Frames in screen mode never reach it.
    if (ml_vk_imm_trace_hud_frame(trace, s->frame, f->frame->hud_present != 0)) {
        fprintf(stderr, "[immersive no hud] frame %llu (with %u, without %u) presented %08X:",
                (unsigned long long)s->frame, trace->with_hud, trace->without_hud, f->presented);
        for (uint32_t i = 0; i < s->surface_count; ++i) {
            const ml_vk_immersive_surface &r = s->surfaces[i];
            // A star marks the surface presented now and a plus one presented recently; the star
            // takes precedence when both hold.
            const char *mark = r.address == f->presented ? "*" : ml_vk_immersive_recent(s, r.address) ? "+" : "";
            fprintf(stderr, " %08X%s 3D %u flat %u hud %u full %u comp %u;", r.address, mark, r.world, r.flat, r.hud,
                    r.full_screen, r.compositing);
        }
        fputc('\n', stderr);
    }
    const float p[4] = {f->frame->focal_x, f->frame->focal_y, f->frame->centre_x, f->frame->centre_y};
    const uint32_t scene_address = scene.scene >= 0 ? s->surfaces[scene.scene].address : 0u;
    const int32_t shown = f->choice->shown;
    // An address of 0 tells the trace that there is no scene or no shown surface.
    ml_vk_imm_trace_projection(trace, s->frame, p, scene_address, shown >= 0 ? s->surfaces[shown].address : 0u);
}

int ml_vk_imm_log_lens(ml_vk_imm_log *log, const ml_vk_imm_state *s, uint32_t lens_address,
                       const ml_vk_immersive_frame *frame, uint64_t lens_not_copied, uint64_t now_ns)
{
    if (!log || !s || !frame || s->settings.log_level < 1)
        return 0;
    // Counting comes before the one-second check, so calls that print nothing still enter the next
    // line. If 72 calls pass and 40 of them carry a lens, the line reads 40 of 72.
    log->lens_frames++;
    if (frame->lens_present)
        log->lens_fresh++;
    if (now_ns - log->lens_logged_ns < SECOND_NS)
        return 0;
    const ml_vk_imm_lens_params &l = frame->lens;
    fprintf(stderr,
            "[immersive] frame %llu lens %08X: fresh in %u of %u frames (%ux%u, %llu draws not copied); drawn at yaw "
            "%.3f pitch %.3f deg, focal %.3f, guard %.2f, follow %d\n",
            (unsigned long long)s->frame, lens_address, log->lens_fresh, log->lens_frames, frame->lens_width,
            frame->lens_height, (unsigned long long)lens_not_copied, l.yaw * DEGREES, l.pitch * DEGREES, l.focal,
            l.guard, (int)l.follow);
    log->lens_logged_ns = now_ns;
    // Both counts restart together, which keeps the fresh count from exceeding the frame count.
    log->lens_frames = log->lens_fresh = 0;
    return 1;
}

int ml_vk_imm_log_summary(const ml_vk_imm_state *s, uint32_t presented, uint32_t total_world)
{
    if (!s || s->settings.log_level < 1 || s->frame % 120 != 0)
        return 0;
    // The batch totals are not among the values ml_vk_immersive_frame_reset clears, unlike the
    // per-surface counts in the lines that follow.
    fprintf(stderr,
            "[immersive] frame %llu %s: 3D %u (presented %08X), batches world/hud/flat/skipped %llu/%llu/%llu/%llu, "
            "projection %s kx %.1f ky %.1f cx %.1f cy %.1f 1/pz %.4g zoom base %.1f\n",
            (unsigned long long)s->frame, s->on ? "immersive" : "flat", total_world, presented,
            (unsigned long long)s->world_batches, (unsigned long long)s->hud_batches,
            (unsigned long long)s->flat_batches, (unsigned long long)s->skipped_batches,
            s->scene_known ? "known" : "unknown", s->scene.focal_x, s->scene.focal_y, s->scene.centre_x,
            s->scene.centre_y, s->scene.depth_factor, s->zoom_base);
    for (uint32_t i = 0; i < s->surface_count; ++i) {
        const ml_vk_immersive_surface &r = s->surfaces[i];
        const char *suffix = r.address == presented ? " presented" : ml_vk_immersive_recent(s, r.address) ? " shown" : "";
        fprintf(stderr,
                "[immersive]   surface %08X %ux%u%s: 3D %u, 2D flat %u hud %u (full-screen %u), eye work %u\n",
                r.address, r.width, r.height, suffix, r.world, r.flat, r.hud, r.full_screen, r.eye_work);
    }
    return 1;
}
