/*
 * Keeps enlarged copies of 4:3 guest surfaces and repeats the guest's clears and draws into them,
 * so that a flip can present the copy instead. Clears and draws go through copy_of, which finds
 * the surface's record and makes its target on first use. For a draw, ml_vk_wide_place then picks
 * a horizontal scale and offset: squeezed and anchored, or stretched. Each copy's draw count tells
 * whether it has content and serves as the version of its snapshots. The flip advances the frame
 * counter used by the recency tests and reads the copy back to memory. The table at the end
 * exposes all this through untyped handles.
 */
#include "views/vr_wide.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/vk_clear.h"
#include "vulkan/vk_display_copy.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_target.h"
#include "vulkan/vk_texture_cache.h"

namespace {

void drop(ml_vk_wide_surface *s) { ml_vk_mirror_record_drop(s); }

// Walks the records before zeroing the count, which is the only bound on how many are in use.
void drop_all(ml_vk_wide *w)
{
    for (uint32_t i = 0; i < w->count; i++)
        drop(&w->surfaces[i]);
    w->count = 0;
}

// The record of a surface, made when there is room; null otherwise. A record
// whose surface changed size at the same address is made again.
ml_vk_wide_surface *find(ml_vk_wide *w, const nv2a_surface_desc *d)
{
    return ml_vk_mirror_record_find(w->surfaces, &w->count, ML_VK_WIDE_COPIES, d);
}

// Makes the record's target at the wide size, cleared to opaque black.
int make_target(ml_vk_wide *w, ml_vk_wide_surface *s)
{
    // The size follows from the surface, the mode and the scale, so a change of mode or scale has
    // to drop existing copies. Error returns leave whatever was already made in the record;
    // copy_of drops it then.
    int r = ml_vk_wide_size_of(s->width, s->height, w->mode, w->scale, &s->size);
    if (r != 0)
        return r;
    if (!ml_vk_target_size_valid(s->size.width, s->size.height))
        return ML_VK_BAD;
    s->scale = w->scale;
    // Four bytes per pixel. The cast comes first so the product is computed in 64 bits: 1280 x 720
    // gives 3,686,400.
    s->bytes = (uint64_t)s->size.width * s->size.height * 4;
    s->pixels = (uint8_t *)malloc((size_t)s->bytes);
    if (!s->pixels)
        return ML_VK_NO_MEMORY;
    const ml_vk_wide_setup &k = w->setup;
    r = ml_vk_mirror_target_make(k.physical_device, k.device, k.queue, k.queue_family, k.pipeline_cache, k.batch_limit,
                                 s->size.width, s->size.height, s->pixels, (size_t)s->bytes, &s->target);
    if (r == 0 && w->log_level > 0)
        fprintf(stderr, "[wide] copy of surface %08X %ux%u: %ux%u\n", s->va, s->width, s->height, s->size.width,
                s->size.height);
    return r;
}

// The record to mirror into with its target made; null with *result set when none.
ml_vk_wide_surface *copy_of(ml_vk_wide *w, const nv2a_surface_desc *d, int *result)
{
    *result = 0;
    // A surface that is not 4:3 gives null with result 0, so callers treat it as nothing to do
    // rather than as an error.
    if (!w || !d || !ml_vk_wide_is_4_3(d->width, d->height))
        return nullptr;
    ml_vk_wide_surface *s = find(w, d);
    if (!s) {
        // No free record: the work is counted as not mirrored and the guest's own drawing is
        // unaffected.
        w->not_mirrored++;
        return nullptr;
    }
    if (!s->target) {
        *result = make_target(w, s);
        if (*result != 0) {
            // Address and size are written back after the drop so that the next lookup still
            // matches this record to the surface.
            const nv2a_surface_desc keep = *d;
            drop(s);  // the record stays; the next use tries again
            s->va = keep.color_addr;
            s->width = keep.width;
            s->height = keep.height;
            return nullptr;
        }
    }
    return s;
}

// The extent of CPU-transformed vertices: x0, x1, y0, y1, u0, u1, v0, v1.
int vertex_extent(const nv2a_draw_batch *batch, float out[8])
{
    if (!batch->vertices || !batch->vertex_count)
        return 0;
    // Inverted infinities let the first vertex set both ends. fminf and fmaxf pass over a NaN
    // operand, so one bad coordinate does not spoil the extent. Vertices with x 10 and 630 leave
    // out[0] = 10 and out[1] = 630.
    for (int i = 0; i < 8; i += 2) {
        out[i] = INFINITY;
        out[i + 1] = -INFINITY;
    }
    for (uint32_t i = 0; i < batch->vertex_count; i++) {
        const nv2a_batch_vertex &v = batch->vertices[i];
        const float c[4] = {v.x, v.y, v.u, v.v};
        for (int k = 0; k < 4; k++) {
            out[2 * k] = fminf(out[2 * k], c[k]);
            out[2 * k + 1] = fmaxf(out[2 * k + 1], c[k]);
        }
    }
    return 1;
}

// A raw draw must supply its own extent function; without one the extent is unknown, and the
// vertex list is not tried instead.
int draw_extent(const nv2a_draw_batch *batch, float out[8])
{
    if (batch->raw)
        return batch->raw->extent && batch->raw->extent(batch->raw, out) != 0;
    return vertex_extent(batch, out);
}

// For CPU vertices the first one decides for the whole batch. A reciprocal w of 0.01 means 3D,
// while 1, 0, a negative or an infinite value means 2D, as does an empty batch.
int draw_is_3d(const ml_vk_wide *w, const nv2a_draw_batch *batch)
{
    if (batch->raw)
        return ml_vk_wide_draw_is_3d(batch->raw, w->setup.bound_2d);
    // Screen-space vertices: a reciprocal w other than 1 is a perspective draw.
    const float rhw = batch->vertices && batch->vertex_count ? batch->vertices[0].rhw : 1.0f;
    return rhw != 1.0f && rhw > 0.0f && std::isfinite(rhw);
}

// The wide copy that shows a texture (the guest surface of a drawn copy,
// other than the one drawn into), or null.
const ml_vk_wide_surface *copy_shown(const ml_vk_wide *w, const nv2a_texture_desc *t, const ml_vk_target *into)
{
    if (!t || !ml_vk_wide_texture_shows_surface(t))
        return nullptr;
    for (uint32_t i = 0; i < w->count; i++) {
        const ml_vk_wide_surface &s = w->surfaces[i];
        // Address and size must both match, and the copy must have been cleared or drawn at least
        // once. Leaving out the current target keeps a draw from sampling the image it writes.
        if (s.va == t->texel_addr && s.width == t->width && s.height == t->height && s.target && s.draws &&
            s.target != into)
            return &s;
    }
    return nullptr;
}

// The texture resolver of mirrored draws: in 4:3 mode, and for stretched
// draws in 16:9 mode, a texture that is the guest surface of another wide
// copy samples a snapshot of that copy (taken once per draw count), so a
// composited full-screen layer shows the wide picture. Others go to the
// caller's resolver.
struct resolve_context {
    // Filled on ml_vk_wide_draw's stack for a single draw, so the resolver must not keep the
    // pointer.
    const ml_vk_wide *wide;
    ml_vk_texture_resolver resolver;
    void *resolver_data;
    const ml_vk_target *into;
    int stretched;
};

int wide_resolve(void *user, const nv2a_texture_desc *t, ml_vk_texture_lease *out)
{
    const resolve_context *c = (const resolve_context *)user;
    const ml_vk_wide *w = c->wide;
    if ((!w->mode || c->stretched) && w->setup.texture_cache)
        if (const ml_vk_wide_surface *s = copy_shown(w, t, c->into)) {
            // The guest's description with the copy's size and pitch; the other fields, format
            // included, stay as the guest set them. The draw count passed along makes a snapshot
            // stale as soon as the copy is drawn into again.
            nv2a_texture_desc wide = *t;
            wide.width = s->size.width;
            wide.height = s->size.height;
            wide.pitch = s->size.width * 4;
            const int r = ml_vk_texture_cache_resolve_target(w->setup.texture_cache, &wide, s->target, s->draws, out);
            // Any answer but 1 is final, errors included. On 1 the texture goes to the caller's
            // resolver, and 1 is also the answer when there is none.
            if (r != 1)
                return r;
        }
    return c->resolver ? c->resolver(c->resolver_data, t, out) : 1;
}

// The 2D draws' log: at level 2 every 2D draw of every 60th frame, at level
// 3 or more the first 200 of the run that are at least 0.8 of the surface wide.
uint32_t s_wide_lines;

void log_2d(const ml_vk_wide *w, const ml_vk_wide_surface *s, const nv2a_draw_batch *batch,
            const ml_vk_wide_element &e, int stretch)
{
    const float *x = e.extent;
    const int every_60th = w->log_level == 2 && w->frame % 60 == 0;
    // The 200-line limit is a file-wide counter, shared by all instances. On a 640-wide surface a
    // draw must span at least 512 pixels.
    const int wide_one = w->log_level >= 3 && e.extent_known && x[1] - x[0] >= 0.8f * (float)s->width &&
                         s_wide_lines < 200;
    if (!every_60th && !wide_one)
        return;
    if (wide_one)
        s_wide_lines++;
    const nv2a_texture_desc *t = e.texture;
    const int fixed = !batch->raw || batch->raw->kind == 2;
    const float w0 = batch->raw ? batch->raw->first_w : batch->vertices ? batch->vertices[0].rhw : 0.0f;
    fprintf(stderr,
            "[wide 2d] frame %llu into %08X %s w0 %g ext %d xy %.1f..%.1f %.1f..%.1f uv %.2f..%.2f %.2f..%.2f tex "
            "%08X %ux%u fmt %02X stretch %d\n",
            (unsigned long long)w->frame, s->va, fixed ? "fixed" : "prog", (double)w0, e.extent_known, (double)x[0],
            (double)x[1], (double)x[2], (double)x[3], (double)x[4], (double)x[5], (double)x[6], (double)x[7],
            t ? t->texel_addr : 0u, t ? t->width : 0u, t ? t->height : 0u, t ? t->format : 0u, stretch);
}

// A CPU-transformed draw with each vertex's screen x mapped so that the
// scaled draw (surface to the whole copy) lands at x' = scale x + offset.
int draw_cpu_mapped(ml_vk_wide *w, ml_vk_wide_surface *s, const nv2a_surface_desc *d, const nv2a_draw_batch *batch,
                    ml_vk_wide_map map, ml_vk_texture_resolver resolver, void *resolver_data)
{
    if (!batch->vertices || !batch->vertex_count)
        return 0;
    // The vertices are copied because the batch belongs to the caller. The copy has to outlive the
    // draw call below, which reads it through the batch pointer.
    std::vector<nv2a_batch_vertex> moved(batch->vertices, batch->vertices + batch->vertex_count);
    const float half = (float)d->width * 0.5f;
    // Pixel x becomes -1..1, is mapped, and returns to pixels. At width 640 with scale 0.75 and
    // offset 0, x 0 goes to 80 and x 640 to 560, a centred picture; offset 0.25 moves those to 160
    // and 640, against the right edge.
    for (nv2a_batch_vertex &v : moved)
        v.x = (map.scale * (v.x / half - 1.0f) + map.offset + 1.0f) * half;
    nv2a_draw_batch copy = *batch;
    copy.vertices = moved.data();
    copy.pass_counter = nullptr;
    return ml_vk_nv2a_draw_scaled_read(s->target, d, &copy, w->setup.decode, resolver, resolver_data, s->pixels,
                                       (size_t)s->bytes);
}

} // namespace

// The output is nulled before the setup is checked, so a failed create leaves null there. The
// setup is copied by value, and destroy does not release its device handles.
int ml_vk_wide_create(const ml_vk_wide_setup *setup, ml_vk_wide **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!setup || !setup->physical_device || !setup->device || !setup->queue)
        return ML_VK_BAD;
    // Zero-filled memory gives no records, frame 0 and no readback buffer.
    ml_vk_wide *w = (ml_vk_wide *)calloc(1, sizeof *w);
    if (!w)
        return ML_VK_NO_MEMORY;
    w->setup = *setup;
    // Zones beyond the region array's size are ignored.
    const uint32_t n = setup->zone_count < (uint32_t)ML_VK_WIDE_MAX_REGIONS ? setup->zone_count : (uint32_t)ML_VK_WIDE_MAX_REGIONS;
    for (uint32_t i = 0; i < n; i++) {
        const ml_vk_zone &z = setup->zones[i];
        // The side is reduced to its sign: -5 becomes -1, 3 becomes 1 and 0 stays 0.
        w->regions[i] = {z.x0, z.y0, z.x1, z.y1, z.side < 0 ? -1 : z.side > 0 ? 1 : 0};
    }
    w->region_count = n;
    // Starts in 16:9 at scale 1 until ml_vk_wide_mode says otherwise.
    w->mode = 1;
    w->scale = 1.0f;
    const char *log = getenv("MARLUNE_VULKAN_WIDE_LOG");
    w->log_level = log ? atoi(log) : 0;
    *out = w;
    return ML_VK_OK;
}

void ml_vk_wide_destroy(ml_vk_wide *w)
{
    if (!w)
        return;
    // The records go first because they live inside the block freed last.
    drop_all(w);
    free(w->readback);
    free(w);
}

void ml_vk_wide_mode(ml_vk_wide *w, int wide_16_9, float scale)
{
    // Written as a negated range so that a NaN scale is refused too. A refused call leaves mode
    // and copies as they were.
    if (!w || !(scale >= 1.0f && scale <= 4.0f))
        return;
    const uint32_t mode = wide_16_9 ? 1u : 0u;
    // A repeated setting keeps the copies, so this may be called every frame without losing their
    // content.
    if (mode == w->mode && scale == w->scale)
        return;
    // Existing copies have the old size. They are made again at the next clear or draw, and until
    // then a flip finds nothing to show.
    drop_all(w);
    w->mode = mode;
    w->scale = scale;
    if (w->log_level > 0)
        fprintf(stderr, "[wide] %s at %gx\n", mode ? "16:9" : "4:3", (double)scale);
}

int ml_vk_wide_clear(ml_vk_wide *w, const nv2a_surface_desc *d, const nv2a_render_state *state, uint32_t flags,
                     uint32_t color, uint32_t depth_stencil)
{
    int r = 0;
    if (!state)
        return 0;
    ml_vk_wide_surface *s = copy_of(w, d, &r);
    if (!s)
        return r;
    // A clear counts like a draw: it gives the copy content and outdates earlier snapshots of it.
    s->draws++;
    // The clear works in the copy's own pixels, so both the surface size and the clear rectangle
    // are converted. Draws differ: they keep the guest's size and are scaled by the draw call.
    nv2a_surface_desc wide = *d;
    wide.width = s->size.width;
    wide.height = s->size.height;
    nv2a_render_state mapped = *state;
    // An answer of 0 leads to the clear that takes no rectangle; otherwise the mapped rectangle is
    // passed along with the rest of the guest's state.
    if (!ml_vk_wide_clear_rect(state, d->width, d->height, &s->size, s->scale, &mapped.clear_rect_h,
                               &mapped.clear_rect_v))
        return ml_vk_nv2a_clear_read(s->target, &wide, flags, color, depth_stencil, s->pixels, (size_t)s->bytes);
    return ml_vk_nv2a_clear_panel_read(s->target, &wide, &mapped, flags, color, depth_stencil, s->pixels,
                                       (size_t)s->bytes);
}

// Answers 0 without a map, 1 for a squeezed draw and 2 for a stretched one; ml_vk_wide_draw uses
// the 2 to allow copy sampling in 16:9 mode. The order of tests matters: 3D first, then 4:3 mode,
// and only 2D draws in 16:9 mode reach the stretch and anchor rules.
int ml_vk_wide_place(ml_vk_wide *w, ml_vk_wide_surface *s, const nv2a_draw_batch *batch, ml_vk_wide_map *map)
{
    if (!w || !s || !batch || !map)
        return 0;
    const float k = s->size.k;
    if (draw_is_3d(w, batch)) {
        // Remembered per surface, so later 2D draws can tell whether they lie over a recent 3D
        // scene.
        s->last_3d = w->frame;
        w->squeezed++;
        *map = ml_vk_wide_anchor_map(k, 0);
        return 1;
    }
    if (!w->mode) {
        w->squeezed++;
        *map = ml_vk_wide_anchor_map(k, 0);
        return 1;
    }
    ml_vk_wide_element e = {};
    e.extent_known = draw_extent(batch, e.extent);
    e.width = s->width;
    e.height = s->height;
    e.texture = ml_vk_wide_batch_texture(batch);
    // No target is excluded here, unlike in wide_resolve: the question is only whether the texture
    // has a copy.
    e.texture_has_copy = copy_shown(w, e.texture, nullptr) != nullptr;
    e.recent_3d = ml_vk_wide_recent_3d(w->frame, s->last_3d);
    const int stretch = ml_vk_wide_stretch_test(&e);
    log_2d(w, s, batch, e, stretch);
    if (stretch != ML_VK_WIDE_ANCHORED) {
        if (stretch == ML_VK_WIDE_STRETCHED_COPY)
            s->copy_marker = w->frame + 1;
        w->stretched++;
        *map = ml_vk_wide_stretch_map(e.extent[0], e.extent[1], s->width);
        return 2;
    }
    w->squeezed++;
    // A recently stretched copy counts like recent 3D, since a scene may reach this surface as a
    // full-screen layer instead of being drawn here.
    const int recent = e.recent_3d || ml_vk_wide_recent_copy(w->frame, s->copy_marker);
    // An unknown extent is passed as null, not as the zeroed array, which would look like a real
    // box at the origin.
    const int anchor = ml_vk_wide_anchor(&s->boxes, w->frame, recent, e.extent_known ? e.extent : nullptr,
                                         w->regions, w->region_count, s->width, s->height);
    *map = ml_vk_wide_anchor_map(k, anchor);
    return 1;
}

int ml_vk_wide_draw(ml_vk_wide *w, const nv2a_surface_desc *d, const nv2a_draw_batch *batch,
                    ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *resolver_data)
{
    int r = 0;
    if (!batch || !batch->render_state)
        return 0;
    // Mirroring it now as well would draw it into the copy twice.
    if (batch->raw && !prepared) {
        // A raw draw the front end transforms on the CPU arrives again as vertices.
        if (w)
            w->not_mirrored++;
        return 0;
    }
    ml_vk_wide_surface *s = copy_of(w, d, &r);
    if (!s)
        return r;
    ml_vk_wide_map map;
    const int placed = ml_vk_wide_place(w, s, batch, &map);
    if (!placed)
        return 0;
    // Counted before the draw is issued, so it rises even when the draw then fails.
    s->draws++;
    resolve_context context = {w, resolver, resolver_data, s->target, placed == 2};
    // Without prepared data the map is applied to the vertices on the CPU; with it, scale and
    // offset go to the draw call and the vertices stay untouched.
    if (!prepared)
        return draw_cpu_mapped(w, s, d, batch, map, wide_resolve, &context);
    nv2a_draw_batch copy = *batch;
    copy.pass_counter = nullptr;  // the guest's occlusion result is the real draw's
    return ml_vk_nv2a_draw_fixed_mapped_read(s->target, d, &copy, prepared, map.scale, map.offset, w->setup.decode,
                                             wide_resolve, &context, s->pixels, (size_t)s->bytes);
}

// Answers 0 with the picture, 1 when there is no copy for the address, or an error code; the
// outputs are written only on 0. The pixels belong to this object and last until the next flip
// that reads back, or until destroy.
int ml_vk_wide_flip(ml_vk_wide *w, uint32_t va, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    if (!w || !pixels || !width || !height)
        return ML_VK_BAD;
    // Advances before any early return, so frames that present nothing still age the recency
    // tests.
    w->frame++;
    if (w->log_level > 0 && w->frame % 300 == 0)
        fprintf(stderr, "[wide] frame %llu: %llu squeezed, %llu stretched, %llu not mirrored\n",
                (unsigned long long)w->frame, (unsigned long long)w->squeezed, (unsigned long long)w->stretched,
                (unsigned long long)w->not_mirrored);
    if (!va)
        return 1;
    for (uint32_t i = 0; i < w->count; i++) {
        ml_vk_wide_surface *s = &w->surfaces[i];
        // Matches by address alone. Records without a target or without any draw are passed over,
        // so a black, never drawn copy is not shown.
        if (s->va != va || !s->target || !s->draws)
            continue;
        // The buffer only grows. If realloc fails, the old block is still valid and stays owned by
        // the object.
        if (w->readback_capacity < s->bytes) {
            void *p = realloc(w->readback, (size_t)s->bytes);
            if (!p)
                return ML_VK_NO_MEMORY;
            w->readback = (uint8_t *)p;
            w->readback_capacity = s->bytes;
        }
        const int r = ml_vk_target_read_color(s->target, w->readback, (size_t)s->bytes);
        if (r != 0)
            return r;
        *pixels = w->readback;
        *width = s->size.width;
        *height = s->size.height;
        return 0;
    }
    return 1;
}

namespace {

// On failure the handle is null, as ml_vk_wide_create leaves it.
int table_create(const ml_vk_wide_setup *setup, void **out)
{
    ml_vk_wide *w = nullptr;
    const int r = ml_vk_wide_create(setup, &w);
    if (out)
        *out = w;
    return r;
}
void table_destroy(void *w) { ml_vk_wide_destroy((ml_vk_wide *)w); }
void table_mode(void *w, int wide_16_9, float scale) { ml_vk_wide_mode((ml_vk_wide *)w, wide_16_9, scale); }
int table_clear(void *w, const nv2a_surface_desc *d, const nv2a_render_state *state, uint32_t flags, uint32_t color,
                uint32_t depth_stencil)
{
    return ml_vk_wide_clear((ml_vk_wide *)w, d, state, flags, color, depth_stencil);
}
int table_draw(void *w, const nv2a_surface_desc *d, const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
               ml_vk_texture_resolver resolver, void *resolver_data)
{
    return ml_vk_wide_draw((ml_vk_wide *)w, d, batch, prepared, resolver, resolver_data);
}
int table_flip(void *w, uint32_t va, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    return ml_vk_wide_flip((ml_vk_wide *)w, va, pixels, width, height);
}

} // namespace

void ml_vk_wide_table(ml_vk_views *table)
{
    if (!table)
        return;
    // Sets only the six wide entries and leaves the rest of the table alone. Handles given to the
    // other five must come from wide_create, as the wrappers cast them unchecked.
    table->wide_create = table_create;
    table->wide_destroy = table_destroy;
    table->wide_mode = table_mode;
    table->wide_clear = table_clear;
    table->wide_draw = table_draw;
    table->wide_flip = table_flip;
}
