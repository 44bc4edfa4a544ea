/*
 * Keeps an enlarged render target beside each recorded 4:3 guest surface and repeats that
 * surface's clears and draws into it. Both calls go through copy_of, which finds or makes the
 * record and creates its target on first use. CPU edits are merged by reading the copy back,
 * painting the changed pixels' areas and importing the result. A flip reads the matching copy into
 * one shared buffer that the caller borrows. Targets defer their colour readback, so a record's
 * pixels may lag behind its target until a read is asked for.
 */
#include "vulkan/vk_display_copy.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_clear.h"
#include "vulkan/vk_draw_decoded.h"
#include "vulkan/vk_target.h"

void ml_vk_mirror_release(ml_vk_target *target, uint8_t *pixels)
{
    ml_vk_target_destroy(target);
    free(pixels);
}

int ml_vk_mirror_target_make(VkPhysicalDevice physical_device, VkDevice device, VkQueue queue, uint32_t queue_family,
                             VkPipelineCache pipeline_cache, uint32_t batch_limit, uint32_t width, uint32_t height,
                             uint8_t *pixels, size_t length, ml_vk_target **out)
{
    int r = ml_vk_target_create_depth(physical_device, device, queue, queue_family, width, height, 129, out);
    // Result -11 alone leads to a second try without the depth attachment; another error skips the
    // remaining steps, since each of them needs r to be 0.
    if (r == -11)
        r = ml_vk_target_create(physical_device, device, queue, queue_family, width, height, out);
    if (r == 0 && pipeline_cache)
        r = ml_vk_target_pipeline_cache(*out, pipeline_cache);
    if (r == 0 && batch_limit)
        r = ml_vk_target_batch_limit(*out, batch_limit);
    if (r == 0)
        r = ml_vk_target_batching(*out, 1);
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (r == 0)
        r = ml_vk_target_clear_read(*out, black, pixels, length);
    // Deferral comes after the clear, which is still asked to fill pixels; later draws then need
    // an explicit read to bring pixels up to date.
    if (r == 0)
        ml_vk_target_defer_color_readback(*out, 1);
    return r;
}

namespace {

void drop(ml_vk_display_surface *s) { ml_vk_mirror_record_drop(s); }

// The record of a 4:3 surface, made when there is room; null otherwise.
ml_vk_display_surface *find(ml_vk_display_copy *c, const nv2a_surface_desc *d)
{
    return ml_vk_mirror_record_find(c->surfaces, &c->count, ML_VK_DISPLAY_COPIES, d);
}

// Makes the record's target at the copy's size, cleared to opaque black.
int make_target(ml_vk_display_copy *c, ml_vk_display_surface *s)
{
    ml_vk_display_copy_size(s->width, s->height, c->scale, &s->copy_width, &s->copy_height);
    if (!ml_vk_target_size_valid(s->copy_width, s->copy_height))
        return ML_VK_BAD;
    s->bytes = (uint64_t)s->copy_width * s->copy_height * 4;
    s->pixels = (uint8_t *)malloc((size_t)s->bytes);
    if (!s->pixels)
        return ML_VK_NO_MEMORY;
    const ml_vk_display_copy_config &k = c->config;
    return ml_vk_mirror_target_make(k.physical_device, k.device, k.queue, k.queue_family, k.pipeline_cache,
                                    k.batch_limit, s->copy_width, s->copy_height, s->pixels, (size_t)s->bytes,
                                    &s->target);
}

// The record to mirror into, its target made; null with *result set when none.
ml_vk_display_surface *copy_of(ml_vk_display_copy *c, const nv2a_surface_desc *d, int *result)
{
    *result = 0;
    // The cross product tests 4:3 without rounding: 640 x 480 gives 1920 on both sides. The 64-bit
    // products cannot wrap. Such a refusal leaves the result at 0 and does not touch left_out.
    if (!c || !d || !d->width || !d->height || (uint64_t)d->width * 3 != (uint64_t)d->height * 4)
        return nullptr;
    ml_vk_display_surface *s = find(c, d);
    if (!s) {
        c->left_out++;
        return nullptr;
    }
    if (!s->target) {
        *result = make_target(c, s);
        if (*result != 0) {
            // Dropping frees whatever make_target got done and zeroes the record, but its slot
            // still counts. The address and size are put back so that the next lookup finds this
            // slot instead of taking another.
            drop(s);
            s->va = d->color_addr; // the record stays; the next use tries again
            s->width = d->width;
            s->height = d->height;
            return nullptr;
        }
    }
    return s;
}

} // namespace

// Halves round away from zero: 100 x 75 at 1.5 gives 150 x 113. The sides round separately, so a
// copy can be slightly off 4:3.
void ml_vk_display_copy_size(uint32_t width, uint32_t height, float scale, uint32_t *copy_width,
                             uint32_t *copy_height)
{
    *copy_width = (uint32_t)roundf((float)width * scale);
    *copy_height = (uint32_t)roundf((float)height * scale);
}

int ml_vk_display_copy_create(const ml_vk_display_copy_config *config, ml_vk_display_copy **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!config || !config->physical_device || !config->device || !config->queue)
        return ML_VK_BAD;
    // Zeroed memory means no records and a null readback buffer, so destroy works at once and
    // targets wait for their first use.
    ml_vk_display_copy *c = (ml_vk_display_copy *)calloc(1, sizeof *c);
    if (!c)
        return ML_VK_NO_MEMORY;
    c->config = *config;
    c->scale = 1.0f;
    *out = c;
    return ML_VK_OK;
}

void ml_vk_display_copy_destroy(ml_vk_display_copy *c)
{
    if (!c)
        return;
    for (uint32_t i = 0; i < c->count; i++)
        drop(&c->surfaces[i]);
    free(c->readback);
    free(c);
}

void ml_vk_display_copy_scale(ml_vk_display_copy *c, float scale)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused. An
    // unchanged scale returns early and keeps the copies.
    if (!c || !(scale >= 1.0f && scale <= 4.0f) || scale == c->scale)
        return;
    for (uint32_t i = 0; i < c->count; i++)
        drop(&c->surfaces[i]);
    c->count = 0;
    c->scale = scale;
}

int ml_vk_display_copy_clear(ml_vk_display_copy *c, const nv2a_surface_desc *d, const nv2a_render_state *state,
                             uint32_t flags, uint32_t color, uint32_t depth_stencil)
{
    int r = 0;
    if (!state)
        return 0;
    ml_vk_display_surface *s = copy_of(c, d, &r);
    if (!s)
        return r;
    // Counted before the clear runs, so a failed one counts too; flip passes over a record whose
    // count is 0.
    s->draws++;
    return ml_vk_nv2a_clear_panel_read(s->target, d, state, flags, color, depth_stencil, s->pixels, (size_t)s->bytes);
}

int ml_vk_display_copy_draw(ml_vk_display_copy *c, const nv2a_surface_desc *d, const nv2a_draw_batch *batch,
                            ml_vk_texture_resolver resolver, void *resolver_user)
{
    int r = 0;
    if (!batch || !batch->render_state)
        return 0;
    ml_vk_display_surface *s = copy_of(c, d, &r);
    if (!s)
        return r;
    s->draws++;
    return ml_vk_nv2a_draw_scaled_read(s->target, d, batch, c->config.decode, resolver, resolver_user, s->pixels,
                                       (size_t)s->bytes);
}

int ml_vk_display_copy_edits(ml_vk_display_copy *c, const nv2a_surface_desc *d, const uint32_t *seen,
                             const uint32_t *before, const uint8_t *rgba)
{
    if (!c || !d || !seen || !rgba)
        return ML_VK_BAD;
    ml_vk_display_surface *s = nullptr;
    // Looks up without making a record: a surface that was never mirrored has no copy to correct,
    // and its next draw starts one.
    for (uint32_t i = 0; i < c->count && !s; i++)
        if (c->surfaces[i].va == d->color_addr && c->surfaces[i].target && c->surfaces[i].width == d->width &&
            c->surfaces[i].height == d->height)
            s = &c->surfaces[i];
    if (!s)
        return 0;
    // The deferred readback leaves pixels stale, and the import below writes the whole picture.
    // Without this read, newer draws would be overwritten with old contents.
    int r = ml_vk_target_read_color(s->target, s->pixels, (size_t)s->bytes);
    if (r != 0)
        return r;
    const uint32_t w = s->width, h = s->height, cw = s->copy_width, ch = s->copy_height;
    uint32_t *copy = (uint32_t *)s->pixels;
    uint64_t changed = 0;
    for (uint32_t y = 0; y < h; y++) {
        // Neighbouring pixels share their bounds, so the areas tile the copy without gaps or
        // overlap. From 640 to 960 columns, x = 0 covers column 0 and x = 1 covers columns 1 and
        // 2.
        const uint32_t y0 = (uint32_t)((uint64_t)y * ch / h), y1 = (uint32_t)((uint64_t)(y + 1) * ch / h);
        for (uint32_t x = 0; x < w; x++) {
            const uint64_t i = (uint64_t)y * w + x;
            if (before && seen[i] == before[i])
                continue;
            changed++;
            uint32_t px;
            memcpy(&px, rgba + i * 4, 4);
            const uint32_t x0 = (uint32_t)((uint64_t)x * cw / w), x1 = (uint32_t)((uint64_t)(x + 1) * cw / w);
            for (uint32_t v = y0; v < y1; v++)
                for (uint32_t u = x0; u < x1; u++)
                    copy[(uint64_t)v * cw + u] = px;
        }
    }
    if (!changed)
        return 0;
    r = ml_vk_target_import_color(s->target, s->pixels, (size_t)s->bytes);
    if (r == 0)
        s->edits += changed;
    return r;
}

int ml_vk_display_copy_flip(ml_vk_display_copy *c, uint32_t va, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    if (!c || !pixels || !width || !height)
        return ML_VK_BAD;
    c->frame++;
    if (!va)
        return 1;
    for (uint32_t i = 0; i < c->count; i++) {
        ml_vk_display_surface *s = &c->surfaces[i];
        if (s->va != va || !s->target || !s->draws)
            continue;
        if (c->readback_capacity < s->bytes) {
            // The result is held apart so that a failed realloc leaves the old buffer owned by the
            // object. The buffer grows but does not shrink, and growing may move it, which ends an
            // earlier flip's pointer.
            void *p = realloc(c->readback, (size_t)s->bytes);
            if (!p)
                return ML_VK_NO_MEMORY;
            c->readback = (uint8_t *)p;
            c->readback_capacity = s->bytes;
        }
        const int r = ml_vk_target_read_color(s->target, c->readback, (size_t)s->bytes);
        if (r != 0)
            return r;
        *pixels = c->readback;
        *width = s->copy_width;
        *height = s->copy_height;
        return 0;
    }
    return 1;
}
