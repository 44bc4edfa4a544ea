/*
 * Prints diagnostic lines about draws, flips, projection changes and HUD frames to standard error,
 * within limits held in one ml_vk_imm_trace. Draw and flip lines appear only while a window of
 * frames is open; a chosen texture, a mode switch or a chosen frame number opens it by moving
 * until forward. The projection and HUD calls ignore that window and use their own counters.
 * ml_vk_imm_trace_init must come first, because it sets the marks that make the settings be read
 * on first use.
 */
#include "views/vr_trace.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "views/vk_wide_layout.h"
#include "views/vr_imm_flip.h"

namespace {

// Both are negative, so the tests for >= 0 treat an unread setting like an absent one.
constexpr int64_t UNREAD = -2, UNSET = -1;

int64_t read_decimal(const char *name)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return UNSET;
    char *end = nullptr;
    const long long n = strtoll(v, &end, 10);
    // The whole string must be a number: "12x" and "-3" both count as unset.
    return end && *end == 0 && n >= 0 ? (int64_t)n : UNSET;
}

int64_t read_texture(void)
{
    const char *v = getenv("MARLUNE_VULKAN_IMMERSIVE_TRACE_TEX");
    if (!v || !*v)
        return UNSET;
    char *end = nullptr;
    const unsigned long long n = strtoull(v, &end, 16);
    // Read as hexadecimal, with or without 0x; a value wider than 32 bits counts as unset.
    return end && *end == 0 && n <= 0xFFFFFFFFull ? (int64_t)n : UNSET;
}

void open_until(ml_vk_imm_trace *t, uint64_t until)
{
    // A window is only ever extended, so a shorter request cannot cut off a longer one.
    if (until > t->until)
        t->until = until;
}

bool changed(float old_value, float new_value)
{
    // The threshold is 0.5 % of the old value, but at least 0.005: from 100, a move to 100.4 is
    // ignored and one to 100.6 counts.
    return fabsf(new_value - old_value) > 0.005f * fmaxf(fabsf(old_value), 1.0f);
}

} // namespace

void ml_vk_imm_trace_init(ml_vk_imm_trace *t)
{
    memset(t, 0, sizeof *t);
    t->switch_budget = ML_VK_IMM_TRACE_SWITCHES;
    // 1 marks the texture setting as unread; the first batch replaces it.
    t->tex = 1;
    t->from = t->at = UNREAD;
}

// The last frame is included, and until = 0 means that no window was ever opened.
int ml_vk_imm_trace_active(const ml_vk_imm_trace *t, uint64_t frame) { return t->until && t->until >= frame; }

void ml_vk_imm_trace_texture(ml_vk_imm_trace *t, uint64_t frame, const nv2a_draw_batch *batch)
{
    if (!t || !batch)
        return;
    if (t->tex == 1)
        t->tex = read_texture();
    const nv2a_texture_desc *tex = ml_vk_wide_batch_texture(batch);
    // Needs until to be still 0, so the texture opens a window at most once, and not after another
    // trigger has. It covers this frame and the next two.
    if (t->tex >= 0 && !t->until && tex && tex->texel_addr == (uint64_t)t->tex)
        open_until(t, frame + 2);
}

int ml_vk_imm_trace_draw(ml_vk_imm_trace *t, uint64_t frame, int on, const nv2a_surface_desc *surface,
                         const nv2a_draw_batch *batch, int world, int has_target)
{
    if (!t || !surface || !batch)
        return 0;
    // Runs before the active check so that the draw which opens the window is printed as well.
    ml_vk_imm_trace_texture(t, frame, batch);
    const nv2a_texture_desc *tex = ml_vk_wide_batch_texture(batch);
    if (!ml_vk_imm_trace_active(t, frame))
        return 0;
    const nv2a_raw_draw *raw = batch->raw;
    const char *kind = !raw ? "none" : raw->kind == 2 ? "fixed" : "prog";
    float e[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    // A failed extent call may have written some of the values, so all eight go back to -1.
    if (!(raw && raw->extent && raw->extent(raw, e)))
        for (float &v : e)
            v = -1;
    const nv2a_render_state zero_state = {};
    const nv2a_render_state *rs = batch->render_state ? batch->render_state : &zero_state;
    const nv2a_texture_desc *st1 = batch->stage_textures[1];
    fprintf(stderr,
            "[imm trace] f%llu on %d into %08X %ux%u 3d %d %s w0 %g idx %u ext %.0f..%.0f x %.0f..%.0f tex %08X "
            "%ux%u fmt %02X rt %d st1 %08X blend %u %04X/%04X mask %08X depth %u/%04X write %u query %d rel %u "
            "prog %016llX\n",
            (unsigned long long)frame, on, surface->color_addr, surface->width, surface->height, world, kind,
            raw ? (double)raw->first_w : 0.0, raw ? raw->index_count : 0u, e[0], e[1], e[2], e[3],
            tex ? tex->texel_addr : 0u, tex ? tex->width : 0u, tex ? tex->height : 0u, tex ? tex->format : 0u,
            has_target, st1 ? st1->texel_addr : 0u, rs->blend_enable, rs->blend_src, rs->blend_dst, rs->color_mask,
            rs->depth_test_enable, rs->depth_func, rs->depth_write, batch->pass_counter ? 1 : 0,
            rs->released_semaphore, raw && raw->kind == 1 ? (unsigned long long)raw->program_hash : 0ull);
    return 1;
}

int ml_vk_imm_trace_flip(ml_vk_imm_trace *t, uint64_t frame, uint32_t presented, int mode)
{
    if (!t)
        return 0;
    if (t->from == UNREAD) {
        t->from = read_decimal("MARLUNE_VULKAN_IMMERSIVE_TRACE");
        t->at = read_decimal("MARLUNE_VULKAN_IMMERSIVE_TRACE_AT");
    }
    // Only a change to a mode other than ML_VK_IMM_EYES opens a window, and each one uses up
    // budget, so a mode that keeps flickering cannot print without end.
    if (t->from >= 0 && frame >= (uint64_t)t->from && mode != t->was && mode != ML_VK_IMM_EYES &&
        t->switch_budget) {
        t->switch_budget--;
        open_until(t, frame + 3);
    }
    // Opens one flip ahead: for a setting of 100 this matches at frame 99 and lasts through 101.
    if (t->at >= 0 && frame + 1 == (uint64_t)t->at)
        open_until(t, frame + 2);
    // Stored at every flip, even before the from frame, so a mode already held when tracing starts
    // is not taken for a switch.
    t->was = mode;
    if (!ml_vk_imm_trace_active(t, frame))
        return 0;
    fprintf(stderr, "[imm trace] f%llu flip presented %08X -> %s\n", (unsigned long long)frame, presented,
            ml_vk_immersive_mode_name(mode));
    return 1;
}

int ml_vk_imm_trace_projection(ml_vk_imm_trace *t, uint64_t frame, const float p[4], uint32_t scene, uint32_t shown)
{
    bool any = false;
    // Compared with the last accepted values, which start at zero. Small drifts are not stored, so
    // they add up until they pass the threshold.
    for (int i = 0; i < 4; ++i)
        any = any || changed(t->pk[i], p[i]);
    if (!any)
        return 0;
    t->proj_changes++;
    // Past the line limit changes are still counted, stored and answered with 1; only the printing
    // stops.
    if (t->proj_lines < ML_VK_IMM_PROJ_LINES) {
        t->proj_lines++;
        fprintf(stderr,
                "[immersive proj] frame %llu (%u changes) kx %.1f->%.1f ky %.1f->%.1f cx %.1f->%.1f cy %.1f->%.1f "
                "scene %08X src %08X\n",
                (unsigned long long)frame, t->proj_changes, t->pk[0], p[0], t->pk[1], p[1], t->pk[2], p[2], t->pk[3],
                p[3], scene, shown);
    }
    memcpy(t->pk, p, sizeof t->pk);
    return 1;
}

int ml_vk_imm_trace_hud_frame(ml_vk_imm_trace *t, uint64_t frame, int with_hud)
{
    if (with_hud)
        t->with_hud++;
    else
        t->without_hud++;
    if (frame % 600 == 0)
        fprintf(stderr, "[immersive hud frames] with %u without %u\n", t->with_hud, t->without_hud);
    // Answers 1 only for the first ML_VK_IMM_NO_HUD_LINES frames without a HUD, so the caller can
    // limit its own output by it.
    if (with_hud || t->no_hud_lines >= ML_VK_IMM_NO_HUD_LINES)
        return 0;
    t->no_hud_lines++;
    return 1;
}

int ml_vk_imm_trace_eyes_sampled_due(ml_vk_imm_trace *t)
{
    // Each answer of 1 uses up one line of the allowance, so call it only when about to print.
    if (t->eyes_sampled_lines >= ML_VK_IMM_EYES_SAMPLED_LINES)
        return 0;
    t->eyes_sampled_lines++;
    return 1;
}
