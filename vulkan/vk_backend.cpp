#include "vulkan/vk_backend.h"
#include "vulkan/vk_backend_depth.h"

#include "vulkan/vk_backend_stats.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/vk_clear.h"
#include "vulkan/vk_color_io.h"
#include "vulkan/vk_display_copy.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_nv2a_raw.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_state.h"
#include "vulkan/vk_surface.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture_cache.h"
#include "vulkan/vk_views.h"

namespace {

std::atomic<ml_vk_backend *> active{nullptr};
uint32_t left; // immersive draws left out

// ---- Entry helpers ---------------------------------------------------------------------------------

void host_lock(const ml_vk_backend *b)
{
    if (b->config.host_lock)
        b->config.host_lock(b->config.host_user_data);
}

void host_unlock(const ml_vk_backend *b)
{
    if (b->config.host_unlock)
        b->config.host_unlock(b->config.host_user_data);
}

// The area a surface shows: its size less the anti-aliasing factors (0 counts as 1).
uint64_t shown_area(const nv2a_surface_desc *d)
{
    const uint32_t ax = d->aa_x ? d->aa_x : 1, ay = d->aa_y ? d->aa_y : 1;
    return (uint64_t)(d->width / ax) * (uint64_t)(d->height / ay);
}

// The largest surface drawn or cleared since the last flip (a later one of equal area wins).
void note_screen_candidate(ml_vk_backend *b, const nv2a_surface_desc *d)
{
    const uint64_t area = shown_area(d);
    if (area && area >= b->screen_area) {
        b->screen_va = d->color_addr;
        b->screen_area = area;
    }
}

ml_vk_surface *record_at(ml_vk_backend *b, uint32_t va)
{
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++)
        if (b->surfaces[i].target && b->surfaces[i].desc.color_addr == va)
            return &b->surfaces[i];
    return nullptr;
}

// The resolver the draw translation gets: a texture that is a guest surface
// first, then the texture cache (both in resolve_sample).
int resolve(void *user, const nv2a_texture_desc *texture, ml_vk_texture_lease *lease)
{
    return resolve_sample((ml_vk_backend *)user, texture, lease);
}

// ---- The stereo view ------------------------------------------------------------------------------

// The views table while a stereo renderer exists, else null.
const ml_vk_views *stereo(const ml_vk_backend *b)
{
    const ml_vk_views *v = ml_vk_views_get();
    return b->immersive && v && v->stereo_on && v->stereo_draw && v->stereo_clear && v->stereo_guest_draw ? v
                                                                                                       : nullptr;
}

// Switches read once (unset: on): raw draws and clears of the stereo view's
// 4:3 surface go to the view alone; report draws there are answered from
// their screen extent.
int s_skip_guest = -1, s_zpass = -1;

int switch_on(int *value, const char *name)
{
    if (*value < 0) {
        const char *v = getenv(name);
        *value = !(v && *v && atoi(v) == 0);
    }
    return *value;
}

int imm_skip_guest(void) { return switch_on(&s_skip_guest, "MARLUNE_VULKAN_IMMERSIVE_SKIP_GUEST"); }

// The description the view sees: the record at the address when the draw may use it.
const nv2a_surface_desc *view_desc(ml_vk_backend *b, const nv2a_surface_desc *d, const nv2a_render_state *rs)
{
    const ml_vk_surface *r = record_at(b, d->color_addr);
    return r && grows_into(r, d, rs) ? &r->desc : d;
}

int is_4_3(const nv2a_surface_desc *d) { return d->width && d->height && d->width * 3 == d->height * 4; }

ml_vk_target *target_of(void *context, uint32_t va) { return guest_target_of((ml_vk_backend *)context, va); }

// A raw draw the stereo view takes alone (1): into its 4:3 surface while the
// view is on. A report draw adds its screen extent to the report counter and
// is re-issued without it when it writes colour.
int stereo_takes(ml_vk_backend *b, const ml_vk_views *v, const nv2a_surface_desc *d, const nv2a_draw_batch *batch,
                 ml_vk_raw_prepared *p)
{
    if (!v || !p || !imm_skip_guest() || !v->stereo_on(b->immersive))
        return 0;
    const nv2a_surface_desc *vd = view_desc(b, d, batch->render_state);
    if (!is_4_3(vd))
        return 0;
    const ml_vk_texture_resolver resolver = b->texture_cache ? resolve : nullptr;
    if (!batch->pass_counter) {
        immersive_result(v->stereo_draw(b->immersive, vd, batch, p, resolver, b), vd, batch);
        return 1;
    }
    if (!switch_on(&s_zpass, "MARLUNE_VULKAN_IMMERSIVE_ZPASS"))
        return 0;
    const float w = (float)vd->width, h = (float)vd->height;
    float e[8];
    uint64_t area = (uint64_t)vd->width * vd->height;
    if (batch->raw && batch->raw->extent && batch->raw->extent(batch->raw, e)) {
        const float dx = fminf(e[1], w) - fmaxf(e[0], 0.0f), dy = fminf(e[3], h) - fmaxf(e[2], 0.0f);
        area = dx > 0.0f && dy > 0.0f ? (uint64_t)(dx * dy) : 0;
    }
    *batch->pass_counter += (uint32_t)area;
    const nv2a_render_state *rs = batch->render_state;
    if (rs && !(rs->color_mask & 0x01010101u))
        return 1;
    nv2a_draw_batch copy = *batch;
    copy.pass_counter = nullptr;
    immersive_result(v->stereo_draw(b->immersive, vd, &copy, p, resolver, b), vd, &copy);
    return 1;
}

// ---- Clear ---------------------------------------------------------------------------------------

// The description a clear works on. The front end describes the surface by
// its clip's size, not where the clip starts; a clip away from the origin
// (a clear of a bar or a cell with its clip set to the cleared rectangle)
// would lose everything past the clip's size. When the clear rectangle has
// the clip's size but starts away from the origin, it is taken as the clip,
// and the description widens to reach it (columns no further than the pitch
// holds). A record of the same address and layout that already holds that
// reach takes the clear at its own size, so clears of parts of a surface do
// not rebuild its target.
const nv2a_surface_desc *clear_reach(ml_vk_backend *b, const nv2a_surface_desc *d, const nv2a_render_state *rs,
                                     nv2a_surface_desc *out)
{
    if (!rs || rs->clear_rect_flags != 3 || !d->bytes_per_pixel)
        return d;
    *out = *d;
    const uint32_t first_x = rs->clear_rect_h & 0xFFFF, last_x = rs->clear_rect_h >> 16;
    const uint32_t first_y = rs->clear_rect_v & 0xFFFF, last_y = rs->clear_rect_v >> 16;
    if (first_x > 0 && last_x >= first_x && last_x - first_x + 1 == d->width &&
        (uint64_t)(last_x + 1) * out->bytes_per_pixel <= out->pitch)
        out->width = last_x + 1;
    if (first_y > 0 && last_y >= first_y && last_y - first_y + 1 == d->height)
        out->height = last_y + 1;
    const ml_vk_surface *r = record_at(b, d->color_addr);
    if (r && r->desc.pitch == out->pitch && r->desc.bytes_per_pixel == out->bytes_per_pixel &&
        r->desc.aa_x == out->aa_x && r->desc.aa_y == out->aa_y && r->state.surface_format == rs->surface_format &&
        out->width <= r->desc.width && out->height <= r->desc.height) {
        out->width = r->desc.width;
        out->height = r->desc.height;
    }
    return out;
}

// A draw or clear mirrored into the display copy: a combination the copy
// cannot draw is left out of it (the guest's own surface has it), anything
// else is the renderer's failure.
void mirrored(int result, const char *what)
{
    if (result != 0 && result != ML_VK_UNSUPPORTED)
        ml_vk_backend_fatal(result, what);
}

void locked_clear(const nv2a_surface_desc *d, const nv2a_render_state *rs, uint32_t flags, uint32_t color,
                  uint32_t depth_stencil)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b)
        ml_vk_backend_fatal(ML_VK_BAD, "surface arguments");
    host_lock(b);
    const ml_vk_cost_clock start = ml_vk_cost_begin(b);
    nv2a_surface_desc narrowed;
    const nv2a_surface_desc *nd = narrow_surface(d, rs, &narrowed);
    if (nd)
        note_screen_candidate(b, nd);
    // With the stereo view on, a clear of its 4:3 surface goes to the view alone.
    const ml_vk_views *sv = stereo(b);
    ml_vk_surface *s = nullptr;
    if (nd && sv && imm_skip_guest() && sv->stereo_on(b->immersive) && is_4_3(view_desc(b, nd, rs))) {
        const int r = sv->stereo_clear(b->immersive, view_desc(b, nd, rs), rs, flags, color, depth_stencil);
        if (r != 0)
            ml_vk_backend_fatal(r, "immersive clear");
        nd = nullptr;
    }
    nv2a_surface_desc reach;
    if (nd)
        nd = clear_reach(b, nd, rs, &reach);
    if (nd)
        s = surface(nd, rs);
    if (s) {
        const nv2a_surface_desc *sd = &s->desc;
        const int full_color = ml_vk_nv2a_clear_color_full(sd, rs, flags);
        const uint32_t color_bits = flags & 0xF0u, depth_bits = flags & 3u;
        if (s->resident) {
            if (full_color)
                observe_guest_color_before_clear(s, 1);
            else if (color_bits)
                observe_guest_color_before_clear(s, 0);
        } else {
            observe_guest_color_before_clear(s, 0);
            // Pixels outside a partial clear keep the guest's colour after the write-back.
            if (!full_color)
                import_guest_color(s);
        }
        if (depth_bits)
            import_depth(s, b->config.depth_clear_skip_off ? 0 : ml_vk_nv2a_clear_depth_full(sd, rs, flags));
        const int r = ml_vk_nv2a_clear_state_read(s->target, sd, rs, flags, color, depth_stencil, s->staging,
                                                  (size_t)s->color_bytes);
        store(s, r, "clear", color_bits != 0, depth_bits != 0);
        if (r == 0 && sv) {
            const int e = sv->stereo_clear(b->immersive, sd, rs, flags, color, depth_stencil);
            if (e != 0)
                ml_vk_backend_fatal(e, "immersive clear");
        }
        if (r == 0 && b->wide_active)
            mirrored(ml_vk_display_copy_clear((ml_vk_display_copy *)b->wide, sd, rs, flags, color, depth_stencil),
                     "display copy clear");
        if (r == 0 && b->wide_view_on)
            if (const ml_vk_views *v = ml_vk_views_get(); v && v->wide_clear)
                mirrored(v->wide_clear(b->wide_view, sd, rs, flags, color, depth_stencil), "wide view clear");
    }
    ml_vk_cost_end(b, ML_VK_COST_CLEAR, start);
    host_unlock(b);
}

// ---- Draw ----------------------------------------------------------------------------------------

uint32_t rejected; // draws the translation cannot express

void left_out(const ml_vk_surface *s, const nv2a_draw_batch *batch)
{
    rejected++;
    if (rejected <= 8) {
        describe_rejected("draw", s->desc.color_addr, s->desc.width, s->desc.height, batch);
        fprintf(stderr, "[Vulkan] draw left out (not supported)\n");
    } else if (rejected % 300 == 0) {
        fprintf(stderr, "[Vulkan] %u draws left out (not supported)\n", rejected);
    }
}

// The record's colour bytes meet the texture's texels or palette; every
// record does when the texture's span is not known.
bool texture_overlaps(const ml_vk_surface *s, const nv2a_texture_desc *t)
{
    uint64_t texels = 0, palette = 0;
    if (ml_vk_texture_storage_span(t, &texels, &palette) != 0)
        return true;
    const uint64_t a = s->desc.color_addr, an = s->span;
    const auto meets = [&](uint64_t b, uint64_t bn) { return bn && a < b + bn && b < a + an; };
    return meets(t->texel_addr, texels) || (t->palette_addr && meets(t->palette_addr, palette));
}

// Resident surfaces whose bytes a sampled texture reads are observed and, when
// dirty, published first, unless the texture is exactly the surface and is
// taken from its target (GPU render-texture sampling; the resolver publishes
// when it cannot).
void publish_sampled(ml_vk_backend *b, const nv2a_draw_batch *batch)
{
    const nv2a_texture_desc *textures[4];
    int any = 0;
    for (int i = 0; i < 4; i++) {
        textures[i] = batch->stage_textures[i];
        if (i == 0 && !textures[0])
            textures[0] = batch->texture;
        any |= textures[i] != nullptr;
    }
    if (!any)
        return;
    for (const nv2a_texture_desc *t : textures)
        ml_vk_backend_depth_sample(b, t);
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++) {
        ml_vk_surface *s = &b->surfaces[i];
        if (!s->target)
            continue;
        int overlapped = 0, sampled_whole = 0;
        for (const nv2a_texture_desc *t : textures) {
            if (!t || !texture_overlaps(s, t))
                continue;
            overlapped = 1;
            if (b->config.gpu_render_textures && texture_is_surface(s, t))
                sampled_whole = 1;
        }
        if (!overlapped)
            continue;
        observe_guest_color_before_clear(s, 0);
        if (s->resident && s->dirty && !sampled_whole)
            publish_color(s, 0);
    }
}

// The draw into the guest surface's target; a prepared raw draw goes through
// the vertex modules. Returns the translation's result (-8: not drawn).
int draw_batch(const nv2a_surface_desc *d, const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b || !d || !batch)
        ml_vk_backend_fatal(ML_VK_BAD, "batch arguments");
    const nv2a_render_state *rs = batch->render_state;
    uint64_t clock = ml_vk_draw_clock(b);
    nv2a_surface_desc narrowed;
    const nv2a_surface_desc *nd = narrow_surface(d, rs, &narrowed);
    if (!nd->width || !nd->height)
        return 0;
    note_screen_candidate(b, nd);
    const ml_vk_views *sv = stereo(b);
    if (stereo_takes(b, sv, nd, batch, prepared))
        return 0;
    ml_vk_surface *s = surface(nd, rs);
    if (!s)
        return 0;
    ml_vk_draw_phase_end(b, ML_VK_DRAW_SURFACE, &clock);

    const uint32_t color_mask = rs ? rs->color_mask & 0x01010101u : 0x01010101u;
    if (!(s->resident && color_mask == 0))
        observe_guest_color_before_clear(s, 0);
    if (!s->resident)
        import_guest_color(s);
    if (b->config.resident_color || b->config.resident_depth)
        publish_sampled(b, batch);
    ml_vk_draw_phase_end(b, ML_VK_DRAW_COHERENCE, &clock);
    const int depth_used = rs && (rs->depth_test_enable || rs->stencil_enable);
    if (depth_used)
        import_depth(s, 0);
    ml_vk_draw_phase_end(b, ML_VK_DRAW_IMPORTS, &clock);

    int r = 0;
    // A raw draw sampling a stereo eye image may be drawn by the view.
    const int by_view = prepared && sv && imm_skip_guest() &&
                        sv->stereo_guest_draw(b->immersive, s->target, &s->desc, batch, prepared,
                                              b->texture_cache ? resolve : nullptr, b, s->staging,
                                              (size_t)s->color_bytes, &r);
    if (!by_view)
        r = prepared ? ml_vk_nv2a_draw_fixed_resolved_read(s->target, &s->desc, batch, prepared,
                                                                 decode_cpu_texture, b->texture_cache ? resolve : nullptr,
                                                                 b, s->staging, (size_t)s->color_bytes)
                           : ml_vk_nv2a_draw_resolved_read(s->target, &s->desc, batch, decode_cpu_texture,
                                                           b->texture_cache ? resolve : nullptr, b, s->staging,
                                                           (size_t)s->color_bytes);
    if (r == ML_VK_UNSUPPORTED) {
        // A raw draw goes back to the front end's CPU transform; any other
        // is left out and the surface keeps its previous content.
        if (!prepared)
            left_out(s, batch);
        return r;
    }
    if (r != 0)
        describe_rejected("draw", s->desc.color_addr, s->desc.width, s->desc.height, batch);
    ml_vk_draw_phase_end(b, ML_VK_DRAW_RASTER, &clock);
    const uint32_t written = ml_vk_attachment_write_mask(rs);
    ml_vk_backend_counters *counters = ml_vk_backend_counters_of();
    if (rs) {
        counters->unchanged_color_draws += (rs->color_mask & 0x01010101u) && !(written & 1u);
        counters->unchanged_depth_draws += ((rs->depth_test_enable && rs->depth_write) ||
                                            (rs->stencil_enable && (rs->stencil_write_mask & 0xFF))) &&
                                           !(written & 2u);
    }
    store(s, r, "draw", (written & 1u) != 0, (written & 2u) != 0);
    ml_vk_draw_phase_end(b, ML_VK_DRAW_STORE, &clock);
    ml_vk_draw_done(b, (written & 1u) == 0);
    if (!prepared) {
        // Vertices the front end transformed (or the guest gave pretransformed).
        counters->cpu_geometry_batches++;
        counters->cpu_geometry_vertices += batch->vertex_count;
    }
    // The strict depth path loads the guest depth and writes it back around the draw.
    if (depth_used && s->state.zeta_addr && !s->depth_left_out && (written & 2u))
        counters->depth_roundtrips[(rs->depth_func - 0x200u) & 7u]++;
    if (r == 0 && sv)
        immersive_result(sv->stereo_draw(b->immersive, &s->desc, batch, prepared, b->texture_cache ? resolve : nullptr, b),
                         &s->desc, batch);
    if (r == 0 && b->wide_active && !prepared)
        mirrored(ml_vk_display_copy_draw((ml_vk_display_copy *)b->wide, &s->desc, batch,
                                         b->texture_cache ? resolve : nullptr, b),
                 "display copy draw");
    if (r == 0 && b->wide_view_on)
        if (const ml_vk_views *v = ml_vk_views_get(); v && v->wide_draw)
            mirrored(v->wide_draw(b->wide_view, &s->desc, batch, prepared, b->texture_cache ? resolve : nullptr, b),
                     "wide view draw");
    return r;
}

void locked_draw(const nv2a_surface_desc *d, const nv2a_draw_batch *batch)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b)
        ml_vk_backend_fatal(ML_VK_BAD, "batch arguments");
    host_lock(b);
    const ml_vk_cost_clock start = ml_vk_cost_begin(b);
    draw_batch(d, batch, nullptr);
    ml_vk_cost_end(b, ML_VK_COST_DRAW, start);
    host_unlock(b);
}

// The largest 2D image every Vulkan device takes: a texture above it may be
// refused by this device only when it is made.
constexpr uint32_t GUARANTEED_IMAGE_SIDE = 4096;

int texture_beyond_guarantee(const nv2a_texture_desc *t)
{
    return t && (t->width > GUARANTEED_IMAGE_SIDE || t->height > GUARANTEED_IMAGE_SIDE);
}

// A raw draw prepared for the vertex modules and drawn: 1. Declined (0, the
// front end transforms it on the CPU): the reasons of ml_vk_backend_raw_declines,
// asked here first, and while the scaled display copy is shown (raw draws
// then take the CPU transform so that the copy receives them too).
int locked_draw_raw(const nv2a_surface_desc *d, const nv2a_draw_batch *batch)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b)
        return 0;
    const int why = ml_vk_backend_raw_declines(b, d, batch);
    if (why == ML_VK_RAW_OFF || why == ML_VK_RAW_NO_STATE)
        return 0;
    if (why > 0) {
        __atomic_fetch_add(&b->raw.cpu_declined, 1, __ATOMIC_RELAXED);
        return 0;
    }
    if (b->wide_active)
        return 0;
    if (!b->raw_prepared) {
        b->raw_prepared = (ml_vk_raw_prepared *)calloc(1, sizeof *b->raw_prepared);
        if (!b->raw_prepared)
            ml_vk_backend_fatal(ML_VK_NO_MEMORY, "raw fixed attribute upload");
    }
    ml_vk_raw_prepared *p = b->raw_prepared;
    int r = ml_vk_raw_prepare_reuse(batch->raw, p, &b->raw_scratch);
    if (r == ML_VK_UNSUPPORTED) {
        __atomic_fetch_add(&b->raw.cpu_declined, 1, __ATOMIC_RELAXED);
        ml_vk_fixed_release(p);
        return 0;
    }
    if (r != 0)
        ml_vk_backend_fatal(r, "raw fixed attribute upload");
    host_lock(b);
    const ml_vk_cost_clock start = ml_vk_cost_begin(b);
    r = draw_batch(d, batch, p);
    ml_vk_cost_end(b, ML_VK_COST_DRAW, start);
    if (r == ML_VK_UNSUPPORTED) {
        __atomic_fetch_add(&b->raw.cpu_declined, 1, __ATOMIC_RELAXED);
    } else {
        const uint64_t expanded = (uint64_t)p->vertex_count * ml_vk_raw_vertex_stride(&p->params);
        b->raw.compact_batches += p->params.snapshot_bytes != 0;
        b->raw.snapshot_bytes += p->params.snapshot_bytes ? p->params.snapshot_bytes : expanded;
        b->raw.expanded_bytes += expanded;
        if (p->params.program_length) {
            b->raw.program_batches++;
            b->raw.program_vertices += p->vertex_count;
        } else {
            b->raw.fixed_batches++;
        }
    }
    host_unlock(b);
    ml_vk_fixed_release(p);
    return r == ML_VK_UNSUPPORTED ? 0 : 1;
}

// ---- Flush and flip ------------------------------------------------------------------------------

// Full completion: the colour of every dirty resident surface read back (all
// reads started before any is collected, so their GPU work overlaps) and
// published after its guest edits were observed, every target's recorded
// work submitted and waited for. With resident depth, colour reads of
// targets with draws still recorded start first; and unless completions keep
// resident depth on the GPU, every dirty resident depth buffer is published
// too, a target's dirty colour read in the same pass as its depth.
void flush(ml_vk_backend *b)
{
    const uint32_t n = b->surface_count < (uint32_t)ML_VK_SURFACES ? b->surface_count : (uint32_t)ML_VK_SURFACES;
    uint32_t dirty_depth = 0, same_target_color = 0;
    for (uint32_t i = 0; i < n && b->switches.profile && ml_vk_backend_depth_active(b); i++) {
        const ml_vk_surface *s = &b->surfaces[i];
        if (s->target && ml_vk_backend_depth_target_dirty(b, s->target)) {
            dirty_depth++;
            same_target_color += s->resident && s->dirty;
        }
    }
    ml_vk_flush_counted(b, dirty_depth, same_target_color);
    uint32_t read = 0;   // records with a split read started, by index
    uint32_t listed = 0; // records whose colour comes with their depth
    uint64_t listed_sequence[ML_VK_SURFACES] = {};
    if (ml_vk_backend_depth_active(b)) {
        const bool early = !b->config.host_color_coherence;
        ml_vk_depth_flush_item items[ML_VK_SURFACES];
        uint64_t count = 0;
        const bool publish_depth = !b->config.completion_keeps_depth;
        if (publish_depth)
            for (uint32_t i = 0; i < n; i++) {
                ml_vk_surface *s = &b->surfaces[i];
                if (!s->target || !ml_vk_backend_depth_target_dirty(b, s->target) || !s->resident || !s->dirty)
                    continue;
                items[count++] = {s->target, s->staging, s->color_bytes};
                listed |= 1u << i;
                listed_sequence[i] = s->color_sequence;
            }
        for (uint32_t i = 0; early && i < n; i++) {
            ml_vk_surface *s = &b->surfaces[i];
            if (!s->target || !s->resident || !s->dirty || !ml_vk_target_pending(s->target) ||
                (publish_depth && ml_vk_backend_depth_target_dirty(b, s->target)) ||
                ml_vk_backend_depth_over_color(b, s->desc.color_addr, s->span))
                continue;
            observe_guest_color_before_clear(s, 0);
            if (!ml_vk_target_pending(s->target))
                continue;
            const int r = ml_vk_target_read_color_begin(s->target, s->staging, (size_t)s->color_bytes);
            if (r != 0)
                ml_vk_backend_fatal(r, "early color completion");
            ml_vk_backend_counters_of()->early_color_reads++;
            read |= 1u << i;
        }
        if (publish_depth)
            ml_vk_backend_depth_flush(b, items, count);
    }
    for (uint32_t i = 0; i < n; i++) {
        ml_vk_surface *s = &b->surfaces[i];
        if (s->target && (b->config.host_color_coherence || (s->dirty && !(read & (1u << i)))))
            observe_guest_color_before_clear(s, 0);
    }
    for (uint32_t i = 0; i < n; i++) {
        ml_vk_surface *s = &b->surfaces[i];
        if (!s->target || !s->resident || !s->dirty || (read & (1u << i)))
            continue;
        if ((listed & (1u << i)) && s->color_sequence == listed_sequence[i])
            continue;
        const int r = ml_vk_target_read_color_begin(s->target, s->staging, (size_t)s->color_bytes);
        if (r != 0)
            ml_vk_backend_fatal(r, "queued color completion");
        read |= 1u << i;
        ml_vk_backend_counters_of()->early_color_reads++;
    }
    for (uint32_t i = 0; i < n; i++) {
        ml_vk_surface *s = &b->surfaces[i];
        if (read & (1u << i)) {
            const int r = ml_vk_target_read_color_end(s->target);
            if (r != 0)
                ml_vk_backend_fatal(r, "queued color retirement");
        }
        if (s->target && s->resident && s->dirty)
            publish_color(s, 1);
    }
    for (uint32_t i = 0; i < n; i++) {
        if (!b->surfaces[i].target)
            continue;
        const int r = ml_vk_target_finish(b->surfaces[i].target);
        if (r != 0)
            ml_vk_backend_fatal(r, "pending guest command completion");
    }
}

// Lazy completion: every target's open batch is submitted, nothing waited
// for and nothing published (flips, sampled textures, overlaps, resizes and
// retirements publish). With lazy flips a batch stays open while another of
// the target's batches still runs on the GPU.
void submit_open_batches(ml_vk_backend *b)
{
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++) {
        ml_vk_target *t = b->surfaces[i].target;
        if (!t)
            continue;
        const int r = b->config.lazy_flip ? ml_vk_target_submit_unblocked(t) : ml_vk_target_submit(t);
        if (r != 0)
            ml_vk_backend_fatal(r, "lazy completion submission");
    }
}

void locked_flush(void)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b)
        return;
    host_lock(b);
    const ml_vk_cost_clock start = ml_vk_cost_begin(b);
    if (b->config.lazy_completion && !b->config.host_color_coherence) {
        submit_open_batches(b);
        b->lazy_completions++;
    } else {
        flush(b);
    }
    ml_vk_cost_end(b, ML_VK_COST_COMPLETION, start);
    host_unlock(b);
}

// MARLUNE_VULKAN_PRESENT_SCREEN (read once): show the largest surface rather
// than a smaller one the flip names.
int s_screen_only = -1;

int screen_only(void)
{
    if (s_screen_only < 0) {
        const char *v = getenv("MARLUNE_VULKAN_PRESENT_SCREEN");
        s_screen_only = v && *v && *v != '0';
    }
    return s_screen_only;
}

uint32_t s_screen_va;     // the surface last taken as the screen
uint64_t s_screen_area;
uint32_t s_never_drawn_logged, s_smaller_logged;

uint32_t never_drawn(const ml_vk_backend *b, uint32_t va)
{
    if (s_never_drawn_logged < 4) {
        s_never_drawn_logged++;
        fprintf(stderr, "[Vulkan] flip %llu presents %08X, never drawn: nothing shown\n", (unsigned long long)b->flips,
                va);
    }
    return 0;
}

// The guest address this flip shows, 0 for nothing; clears the screen candidate.
uint32_t choose_surface(ml_vk_backend *b, uint32_t named)
{
    const uint32_t candidate = b->screen_va;
    const uint64_t candidate_area = b->screen_area;
    b->screen_va = 0;
    b->screen_area = 0;
    if (!named)
        return 0;
    ml_vk_surface *s = record_at(b, named);
    if (!s)
        return never_drawn(b, named);
    if (!screen_only())
        return named;
    const uint64_t area = shown_area(&s->desc);
    if (!s_screen_va || area >= s_screen_area || !record_at(b, s_screen_va)) {
        s_screen_va = named;
        s_screen_area = area;
        return named;
    }
    // Smaller than the screen: the largest surface drawn since the last flip, or the screen again.
    if (candidate && candidate_area >= s_screen_area && candidate != s_screen_va) {
        if (s_smaller_logged < 4) {
            s_smaller_logged++;
            fprintf(stderr,
                    "[Vulkan] flip %llu: %08X named, smaller than the screen; %08X drawn since the last flip shown "
                    "(not %08X again)\n",
                    (unsigned long long)b->flips, named, candidate, s_screen_va);
        }
        s_screen_va = candidate;
    }
    return record_at(b, s_screen_va) ? s_screen_va : never_drawn(b, s_screen_va);
}

// The presented surface's colour, from guest memory (which the flush made
// current), handed to the configuration's present callbacks.
uint8_t *s_frame;
uint64_t s_frame_capacity;

void present_surface(ml_vk_backend *b, uint32_t va)
{
    const ml_vk_attach_config *c = &b->config;
    ml_vk_surface *s = record_at(b, va);
    if (!s)
        ml_vk_backend_fatal(ML_VK_UNSUPPORTED, "unknown presented surface");
    const uint64_t bytes = s->color_bytes;
    if (s_frame_capacity < bytes) {
        void *p = bytes <= SIZE_MAX ? realloc(s_frame, (size_t)bytes) : nullptr;
        if (!p)
            ml_vk_backend_fatal(ML_VK_NO_MEMORY, "host RGBA frame handoff");
        s_frame = (uint8_t *)p;
        s_frame_capacity = bytes;
    }
    const ml_vk_frame_info *frame = (const ml_vk_frame_info *)s;
    int r;
    if (s->encoding == 1 && c->present_bgra) {
        r = load_surface_color(s, s_frame);
        if (r == 0)
            r = c->present_bgra(c->host_user_data, frame, s_frame, bytes);
    } else {
        r = ml_vk_nv2a_load_color_state(&s->desc, &s->state, s_frame, (size_t)bytes, c->guest_base, c->guest_span);
        if (r == 0)
            r = c->present(c->host_user_data, frame, s_frame, bytes);
    }
    if (r < 0)
        ml_vk_backend_fatal(r, "host RGBA frame handoff");
}

// A copy's RGBA picture handed to the host in place of the guest surface va.
void present_copy(ml_vk_backend *b, uint32_t va, const uint8_t *pixels, uint32_t w, uint32_t h)
{
    const ml_vk_attach_config *c = &b->config;
    const ml_vk_frame_info frame = {va, w, h, w * 4, 4, 0, 0};
    const int r = c->present(c->host_user_data, &frame, pixels, (uint64_t)w * h * 4);
    if (r < 0)
        ml_vk_backend_fatal(r, "host wide frame handoff");
}

// An internal resolution above the guest's: the display copy, made at the
// first flip that needs it, is flipped (with the presented surface when the
// frame was mirrored into it) and takes the scale for the frames to come.
// 1 when it had a picture for the guest surface's place, which is presented
// when `show` is set (not when the stereo view presented the frame).
int present_display_copy(ml_vk_backend *b, uint32_t va, int show)
{
    const ml_vk_attach_config *c = &b->config;
    if (!c->display_scale || !c->present)
        return 0;
    float scale = c->display_scale(c->host_user_data);
    if (!(scale >= 1.0f && scale <= 4.0f))
        scale = 1.0f;
    const int needed = scale > 1.0f && !b->wide_view_on;
    if (needed && !b->wide) {
        const ml_vk_display_copy_config k = {c->physical_device, c->device,       c->queue,         c->queue_family,
                                             b->pipeline_cache,  c->batch_limit,  decode_cpu_texture};
        ml_vk_display_copy *copy = nullptr;
        const int r = ml_vk_display_copy_create(&k, &copy);
        if (r != 0)
            ml_vk_backend_fatal(r, "wide view creation");
        b->wide = copy;
        fprintf(stderr, "[Vulkan] display copy: on\n");
    }
    if (!b->wide)
        return 0;
    ml_vk_display_copy *copy = (ml_vk_display_copy *)b->wide;
    // The full completion observed only dirty surfaces: CPU writes into a
    // clean presented surface reach its copy here.
    if (b->wide_active && va) {
        ml_vk_surface *s = record_at(b, va);
        if (s && s->target && !s->dirty)
            observe_guest_color_before_clear(s, 0);
    }
    uint8_t *pixels = nullptr;
    uint32_t w = 0, h = 0;
    int r = ml_vk_display_copy_flip(copy, b->wide_active ? va : 0, &pixels, &w, &h);
    if (r < 0 || r > 1)
        ml_vk_backend_fatal(r, "wide flip");
    ml_vk_display_copy_scale(copy, needed ? scale : 1.0f);
    b->wide_active = needed;
    if (r != 0 || !va)
        return 0;
    if (show)
        present_copy(b, va, pixels, w, h);
    return 1;
}

// The wide 16:9 view (the views' table): made at the first flip that wants
// it, flipped (with the presented surface when the frame was mirrored into
// it), then set to the mode and scale of the frames to come. 1 when it had a
// picture for the guest surface's place, which is presented when `show` is
// set (not when the stereo view presented the frame).
int present_wide_view(ml_vk_backend *b, uint32_t va, int show)
{
    const ml_vk_attach_config *c = &b->config;
    const ml_vk_views *v = ml_vk_views_get();
    if (!v || !v->wide_create || !v->wide_mode || !v->wide_flip || !c->wide_view || !c->present)
        return 0;
    const int wanted = c->wide_view(c->host_user_data) == 1;
    if (wanted && !b->wide_view) {
        ml_vk_wide_setup k = {};
        k.physical_device = c->physical_device;
        k.device = c->device;
        k.queue = c->queue;
        k.queue_family = c->queue_family;
        k.pipeline_cache = b->pipeline_cache;
        k.batch_limit = c->batch_limit;
        k.decode = decode_cpu_texture;
        k.texture_cache = b->texture_cache;
        k.bound_2d = c->extent_bound;
        static_assert(sizeof k.zones == sizeof c->zones, "the zones as configured");
        memcpy(k.zones, c->zones, sizeof k.zones);
        k.zone_count = c->zone_count;
        const int r = v->wide_create(&k, &b->wide_view);
        if (r != 0)
            ml_vk_backend_fatal(r, "wide view creation");
        fprintf(stderr, "[Vulkan] wide 16:9 view: on\n");
    }
    if (!b->wide_view)
        return 0;
    float scale = c->display_scale ? c->display_scale(c->host_user_data) : 1.0f;
    if (!(scale >= 1.0f && scale <= 4.0f))
        scale = 1.0f;
    uint8_t *pixels = nullptr;
    uint32_t w = 0, h = 0;
    int r = v->wide_flip(b->wide_view, b->wide_view_on ? va : 0, &pixels, &w, &h);
    if (r < 0 || r > 1)
        ml_vk_backend_fatal(r, "wide view flip");
    v->wide_mode(b->wide_view, 1, scale);
    b->wide_view_on = wanted;
    if (r != 0 || !va)
        return 0;
    if (show)
        present_copy(b, va, pixels, w, h);
    return 1;
}

uint32_t s_hud_size_logged;

// The stereo view at a flip: made at the first flip whose view callback
// reports a view, flipped at every flip from then on. 1 when its picture went
// to the presenter, or when it is the last picture again (the window keeps it).
int stereo_flip(ml_vk_backend *b, uint32_t va)
{
    const ml_vk_attach_config *c = &b->config;
    const ml_vk_views *v = ml_vk_views_get();
    if (!c->immersive_view || !v || !v->stereo_view || !v->stereo_create || !v->stereo_flip)
        return 0;
    const zel_vr_view *view = nullptr;
    const int on = v->stereo_view(c, &view);
    if (on && !b->immersive) {
        const ml_vk_stereo_setup setup = {c, b->pipeline_cache, b->texture_cache, decode_cpu_texture, target_of, b};
        void *r = nullptr;
        const int e = v->stereo_create(&setup, &r);
        if (e != 0)
            ml_vk_backend_fatal(e, "immersive creation");
        b->immersive = r;
        fprintf(stderr, "[Vulkan] immersive view: each eye %ux%u\n", c->eye_width, c->eye_height);
    }
    if (!b->immersive)
        return 0;
    const ml_vk_immersive_frame *frame = nullptr;
    ml_vk_target *eyes = nullptr, *hud = nullptr, *lens = nullptr;
    uint32_t repeated = 0;
    int r = v->stereo_flip(b->immersive, va, on ? view : nullptr, &frame, &eyes, &hud, &lens, &repeated);
    if (r != 0)
        ml_vk_backend_fatal(r, "immersive flip");
    if (!eyes || !va || !c->immersive_present)
        return 0;
    if (repeated)
        return 1;
    const ml_vk_surface *s = record_at(b, va);
    if (!s)
        ml_vk_backend_fatal(ML_VK_UNSUPPORTED, "unknown presented surface");
    ml_vk_frame_info info;
    memcpy(&info, &s->desc, sizeof info);
    if (hud) {
        uint32_t w = 0, h = 0;
        ml_vk_target_size(hud, &w, &h);
        if ((w != info.width || h != info.height) && s_hud_size_logged < 4) {
            s_hud_size_logged++;
            fprintf(stderr, "[Vulkan] presented %08X is %ux%u, its HUD %ux%u: the HUD's size\n", va, info.width,
                    info.height, w, h);
        }
        info.width = w;
        info.height = h;
    }
    // 0 and 1 are success; a negative result is a failure too.
    r = c->immersive_present(c->host_user_data, (const nv2a_surface_desc *)&info, eyes, hud, lens, frame);
    if (r < 0 || r > 1)
        ml_vk_backend_fatal(r, "host immersive frame handoff");
    return 1;
}

void flip(void)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b)
        ml_vk_backend_fatal(ML_VK_BAD, "flip without backend");
    const ml_vk_cost_clock completion = ml_vk_cost_begin(b);
    const ml_vk_attach_config *c = &b->config;
    if (c->lazy_flip && c->lazy_completion && c->present_target)
        submit_open_batches(b);
    else
        flush(b);
    ml_vk_cost_end(b, ML_VK_COST_FLIP, completion);
    b->flips++;
    const ml_vk_cost_clock trim = ml_vk_cost_begin(b);
    ml_vk_texture_cache_advance_frame(b->texture_cache);
    ml_vk_cost_end(b, ML_VK_COST_CACHE_TRIM, trim);
    ml_vk_stats_flip(b);
    const uint32_t va = choose_surface(b, nv2a_backend_presented_va());
    const int stereo = stereo_flip(b, va);
    // 16:9 is the wide view, else side bars from the presenter. The wide view
    // and the display copy follow every flip (their frame count, the setting
    // of the frames to come), a frame the stereo view presented too.
    if (present_wide_view(b, va, !stereo) || present_display_copy(b, va, !stereo) || stereo)
        return;
    if (va && (b->config.present || b->config.present_bgra))
        present_surface(b, va);
}

void locked_flip(void)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (b)
        host_lock(b);
    flip();
    host_unlock(b);
}

// The raw-draw check for the front end's deferred ring: 0 taken, above 0
// declined (the reason), -1 undecided.
int raw_declines(const nv2a_surface_desc *d, const nv2a_draw_batch *batch)
{
    const int why = ml_vk_backend_raw_declines(active.load(std::memory_order_acquire), d, batch);
    if (why > 0) {
        // Counted as the slot counts its declines; the slot is not called.
        ml_vk_backend *b = active.load(std::memory_order_acquire);
        if (b && why != ML_VK_RAW_OFF && why != ML_VK_RAW_NO_STATE)
            __atomic_fetch_add(&b->raw.cpu_declined, 1, __ATOMIC_RELAXED);
    }
    return why;
}

nv2a_backend callbacks = {locked_clear, locked_draw, locked_flip, nullptr, nullptr, nullptr, 0, 0.0f, nullptr};

// The rules under which a configuration is refused.
int config_valid(const ml_vk_attach_config *c)
{
    if (!c->physical_device || !c->device || !c->queue || !c->guest_base || !c->guest_span || !c->decode_texture)
        return 0;
    if (c->batch_limit > 512)
        return 0;
    if (c->present_bgra && !c->present)
        return 0;
    if ((c->host_lock == nullptr) != (c->host_unlock == nullptr))
        return 0;
    const uint32_t modes = (c->depth_quant_draw != 0) + (c->depth_quant_fragment != 0) + (c->depth_quant_inline != 0);
    if (!c->quantized_depth && modes)
        return 0;
    if (c->quantized_depth && (!c->resident_depth || modes > 1))
        return 0;
    if (c->gpu_render_textures && (!c->resident_color || !c->texture_cache))
        return 0;
    if (c->immersive_view && (!c->immersive_present || !c->gpu_transforms || !c->eye_width || !c->eye_height))
        return 0;
    const int hooks = c->host_color_coherence || c->host_clear_routing || c->host_draw_routing || c->host_frame_presented;
    if (hooks && (c->resident_color || c->resident_depth || c->gpu_render_textures))
        return 0;
    return 1;
}

uint32_t env_number_on(const char *name)
{
    const char *v = getenv(name);
    return v && atoi(v) != 0;
}

} // namespace

int ml_vk_backend_create(const ml_vk_attach_config *config, ml_vk_backend **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!config || !config_valid(config))
        return ML_VK_BAD;
    ml_vk_backend *b = (ml_vk_backend *)calloc(1, sizeof *b);
    if (!b)
        return ML_VK_NO_MEMORY;
    memcpy(&b->config, config, sizeof b->config);
    // The decoded-draw path behind the raw draw entry points (view records of the stereo view).
    ml_vk_nv2a_set_draw_decoded(ml_vk_draw_decoded_path);
    b->pipeline_cache = config->pipeline_cache;
    b->switches.frame_costs = env_number_on("MARLUNE_VULKAN_FRAME_COSTS");
    b->switches.profile = getenv("MARLUNE_VULKAN_PROFILE") ? (env_number_on("MARLUNE_VULKAN_PROFILE") || b->switches.frame_costs)
                                                           : b->switches.frame_costs;
    b->switches.frame_profile = b->switches.profile || env_number_on("MARLUNE_VULKAN_FRAME_PROFILE");
    ml_vk_stats_reset();
    const int dr = ml_vk_backend_depth_create(b);
    if (dr) {
        free(b);
        return dr;
    }
    if (config->texture_cache) {
        ml_vk_texture_cache_config t = {};
        t.physical_device = config->physical_device;
        t.device = config->device;
        t.queue = config->queue;
        t.queue_family = config->queue_family;
        t.guest_base = config->guest_base;
        t.guest_span = config->guest_span;
        t.decode = decode_cpu_texture;
        t.watch = config->texture_write_watch_off ? nullptr : config->write_watch;
        t.gpu_decode = config->gpu_texture_decode;
        t.decoder_cache = b->pipeline_cache;
        t.reuse = 1;
        t.size_aware = config->size_aware_eviction;
        t.queued = 1;
        t.budget = config->texture_cache_budget;
        t.capacity = config->texture_cache_entries;
        const int r = ml_vk_texture_cache_create(&t, &b->texture_cache);
        if (r != ML_VK_OK) {
            ml_vk_backend_depth_destroy(b);
            free(b);
            return r;
        }
    }
    *out = b;
    return ML_VK_OK;
}

int ml_vk_backend_raw_declines(const ml_vk_backend *b, const nv2a_surface_desc *d, const nv2a_draw_batch *batch)
{
    if (!b)
        return ML_VK_RAW_OFF;
    const ml_vk_attach_config *c = &b->config;
    if (c->host_raw_observer || !c->gpu_transforms || c->host_draw_routing)
        return ML_VK_RAW_OFF;
    if (!batch || !batch->render_state || !batch->raw)
        return ML_VK_RAW_NO_STATE;
    uint32_t vertices = 0;
    if (ml_vk_raw_prepare_check(batch->raw, &vertices) == ML_VK_UNSUPPORTED)
        return ML_VK_RAW_PREPARATION;
    // The views made at flips (the scaled display copy, the stereo view)
    // change what a draw takes from one frame to the next.
    if ((c->display_scale && c->present) || c->immersive_view)
        return ML_VK_RAW_UNDECIDED;
    nv2a_surface_desc narrowed;
    const nv2a_surface_desc *nd = d ? narrow_surface_quietly(d, batch->render_state, &narrowed) : nullptr;
    // Nothing to draw, or a surface left out whatever the records hold: taken (and not drawn).
    if (!nd || !nd->width || !nd->height || ml_vk_surface_refusal(b, nd, batch->render_state))
        return ML_VK_RAW_TAKEN;
    const int r = ml_vk_nv2a_draw_fixed_check(batch, vertices, c->precise_occlusion != 0, decode_cpu_texture,
                                              b->texture_cache ? resolve : nullptr);
    if (r == ML_VK_UNSUPPORTED)
        return ML_VK_RAW_TRANSLATION;
    const nv2a_texture_desc *textures[5] = {batch->texture, batch->stage_textures[0], batch->stage_textures[1],
                                            batch->stage_textures[2], batch->stage_textures[3]};
    for (const nv2a_texture_desc *t : textures)
        if (texture_beyond_guarantee(t))
            return ML_VK_RAW_UNDECIDED;
    return ML_VK_RAW_TAKEN;
}

int ml_vk_backend_attach(ml_vk_backend *b)
{
    if (!b || active.load(std::memory_order_acquire))
        return ML_VK_BAD;
    const ml_vk_attach_config *c = &b->config;
    callbacks.on_draw_raw = (c->host_raw_observer || c->gpu_transforms) ? locked_draw_raw : nullptr;
    callbacks.raw_declines = callbacks.on_draw_raw ? raw_declines : nullptr;
    callbacks.on_flip_nowait = nullptr;
    callbacks.on_flush = (c->resident_color || c->resident_depth) ? locked_flush : nullptr;
    callbacks.raw_no_cpu_extent = (c->gpu_transforms && !c->host_raw_observer && !c->host_draw_routing &&
                                   !c->immersive_view && !c->wide_view)
                                      ? 1u
                                      : 0u;
    callbacks.extent_bound_limit = (c->wide_view || c->immersive_view) ? c->extent_bound : 0.0f;
    active.store(b, std::memory_order_release);
    nv2a_backend_register(&callbacks);
    return ML_VK_OK;
}

void ml_vk_backend_destroy(ml_vk_backend *b)
{
    if (!b)
        return;
    const ml_vk_attach_config *c = &b->config;
    if (c->host_lock)
        c->host_lock(c->host_user_data);
    if (active.load(std::memory_order_acquire) == b) {
        // Returns once the front end can no longer be inside one of our slots
        // on its submit thread; the executor thread is stopped by the caller.
        nv2a_backend_register(nullptr);
        // Nothing is lost at shut-down: colour still only on the GPU (lazy
        // completion defers it to flips) goes to guest memory first.
        for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++)
            ml_vk_surface_settle(&b->surfaces[i]);
        active.store(nullptr, std::memory_order_release);
    }
    ml_vk_backend_depth_destroy(b);
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++)
        ml_vk_surface_release(b, &b->surfaces[i]);
    // The stereo view's targets after the guest targets that may sample them, before the texture cache.
    const ml_vk_views *views = ml_vk_views_get();
    if (b->immersive && views && views->stereo_destroy)
        views->stereo_destroy(b->immersive);
    b->immersive = nullptr;
    ml_vk_display_copy_destroy((ml_vk_display_copy *)b->wide);
    b->wide = nullptr;
    if (b->wide_view)
        if (const ml_vk_views *v = ml_vk_views_get(); v && v->wide_destroy)
            v->wide_destroy(b->wide_view);
    b->wide_view = nullptr;
    if (b->owns_pipeline_cache && b->pipeline_cache && c->device)
        ml_vk_fn_of(c->device)->DestroyPipelineCache(c->device, b->pipeline_cache, nullptr);
    ml_vk_texture_cache_destroy(b->texture_cache);
    ml_vk_fixed_scratch_release(&b->raw_scratch);
    free(b->raw_prepared);
    if (c->host_unlock)
        c->host_unlock(c->host_user_data);
    free(b);
}

ml_vk_target *ml_vk_backend_target(ml_vk_backend *b, uint32_t va)
{
    if (!b)
        return nullptr;
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++)
        if (b->surfaces[i].target && b->surfaces[i].desc.color_addr == va)
            return b->surfaces[i].target;
    return nullptr;
}

nv2a_backend *ml_vk_backend_callbacks(void) { return &callbacks; }

void ml_vk_backend_flip_reset(void)
{
    s_screen_only = -1;
    s_screen_va = 0;
    s_screen_area = 0;
    s_never_drawn_logged = 0;
    s_smaller_logged = 0;
}

ml_vk_backend *ml_vk_backend_active(void) { return active.load(std::memory_order_acquire); }

void ml_vk_backend_fatal(int code, const char *what)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (b && b->config.fatal)
        b->config.fatal(code, what);
    fprintf(stderr, "[Vulkan] fatal %s: VkResult=%d\n", what ? what : "(unnamed)", code);
    fflush(stderr);
    abort();
}

uint64_t thread_cpu_ns(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int compare_us(const void *a, const void *b)
{
    const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

void add_target_costs(ml_vk_backend *b, const ml_vk_target *t)
{
    if (!b || !t)
        return;
    uint64_t stats[ML_VK_RESOURCE_STATS];
    ml_vk_target_resource_stats(t, stats);
    for (int i = 0; i < ML_VK_RESOURCE_STATS; i++)
        b->destroyed_resource_stats[i] += stats[i];
    uint64_t timing[16];
    ml_vk_target_timing_stats(t, timing);
    for (int i = 1; i < 16; i++)
        b->destroyed_timing[i] += timing[i];
}

void describe_rejected(const char *what, uint32_t surface, uint32_t width, uint32_t height, const nv2a_draw_batch *batch)
{
    if (!batch)
        return;
    const uint32_t stages = batch->combiners ? batch->combiners->w[53] : 0;
    fprintf(stderr, "[Vulkan] rejected %s surface=%08X size=%ux%u vertices=%u ext=%d rc=%d stages=%08X\n",
            what ? what : "draw", surface, width, height, batch->vertex_count, batch->ext_vertices != nullptr,
            batch->combiners != nullptr, stages);
    const nv2a_raw_draw *raw = batch->raw;
    if (raw) {
        fprintf(stderr, "[Vulkan] rejected raw kind=%u prim=%u indices=%u range=%u..%u ff=%d\n", raw->kind, raw->topology,
                raw->index_count, raw->index_base, raw->index_max, raw->ffp != nullptr);
        fprintf(stderr, "[Vulkan] rejected raw program=%u+%u check_out=%d constants=%d ends at", raw->program_start,
                raw->program_length, raw->check_capture != nullptr, raw->constants != nullptr);
        // The guest's slot numbers are kept inside the 136 program slots.
        if (raw->program && raw->program_start < 136)
            for (uint32_t slot = raw->program_start; slot < 136; slot++)
                if (raw->program[slot][3] & 1u)
                    fprintf(stderr, " %u", slot - raw->program_start);
        fprintf(stderr, "\n");
        for (uint32_t i = 0; i < 16; i++) {
            const nv2a_raw_stream *s = &raw->streams[i];
            if (s->host || s->size)
                fprintf(stderr, "[Vulkan] rejected attr %u type %u size %u stride %u bytes %u %s\n", i, s->type, s->size,
                        s->stride, s->span, s->host ? "array" : "constant");
        }
    }
    const nv2a_render_state *rs = batch->render_state;
    if (rs)
        fprintf(stderr,
                "[Vulkan] rejected state raw=%d alpha=%u/%04X blend=%u/%04X/%04X/%04X cull=%u/%04X/%04X depth=%u/%u/%04X "
                "stencil=%u/%04X/%04X/%04X/%04X\n",
                raw != nullptr, rs->alpha_test_enable, rs->alpha_func, rs->blend_enable, rs->blend_src, rs->blend_dst,
                rs->blend_equation, rs->cull_enable, rs->cull_face, rs->front_face, rs->depth_test_enable, rs->depth_write,
                rs->depth_func, rs->stencil_enable, rs->stencil_func, rs->stencil_fail, rs->stencil_zfail,
                rs->stencil_zpass);
    for (uint32_t stage = 0; stage < 4; stage++) {
        const nv2a_texture_desc *t = batch->stage_textures[stage];
        if (stage == 0 && !t)
            t = batch->texture;
        if (!t)
            continue;
        fprintf(stderr, "[Vulkan] texture%u address=%08X size=%ux%u format=%02X levels=%u filter=%08X address=%u/%u cube=%u\n",
                stage, t->texel_addr, t->width, t->height, t->format, t->levels, t->filter, t->wrap_u, t->wrap_v, t->cube);
    }
}

void immersive_result(int result, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    if (result == 0)
        return;
    if (result != ML_VK_UNSUPPORTED)
        ml_vk_backend_fatal(result, "immersive draw");
    left++;
    if (left <= 8) {
        describe_rejected("immersive draw", surface ? surface->color_addr : 0, surface ? surface->width : 0,
                          surface ? surface->height : 0, batch);
        fprintf(stderr, "[Vulkan] immersive draw left out (not supported)\n");
    } else if (left % 300 == 0) {
        fprintf(stderr, "[Vulkan] %u immersive draws left out (not supported)\n", left);
    }
}
