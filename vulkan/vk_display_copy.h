// The display copy: the internal resolution above the guest's. Beside each
// 4:3 guest colour surface the game draws into, a render target of the
// surface's size times the display scale (1 to 4, rounded to whole pixels)
// receives every draw and clear of that surface again, so the picture is
// rasterised at the higher resolution (the guest's own surface, which the
// game reads back, keeps its size). At a flip the back end reads the copy of
// the presented surface and presents it in place of the guest surface.
//
// Draws are mirrored as the guest made them (screen-space vertices scaled to
// the copy, the same textures); the guest's counters are left to the real
// draw. Pixels the guest's CPU writes into a copied surface are brought into
// the copy over their scaled area (the guest pixel's colour, unfiltered); the
// rest of the copy keeps its detail. Up to 8 surfaces are copied; others, and surfaces not of aspect 4:3,
// are left out and counted. A scale change drops every copy: they are made
// again, cleared to opaque black, at their next draw or clear.
//
// Results: 0, 1 (flip: nothing to show), -1 (no memory), -3 (bad argument),
// else the target's error unchanged. One thread uses the object at a time
// (the back end's).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_texture_lease.h"

enum { ML_VK_DISPLAY_COPIES = 8 };

struct ml_vk_display_copy_config {
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    VkPipelineCache pipeline_cache; // shared, may be null
    uint32_t batch_limit;           // draws per batch, 0 for the target's default
    ml_vk_decode_texture_fn decode; // CPU texture decode
};

struct ml_vk_display_surface {
    uint32_t va, width, height; // the guest surface
    ml_vk_target *target;       // null until the first draw or clear
    uint8_t *pixels;            // copy_width x copy_height x 4 (read-back destination)
    uint64_t bytes;
    uint32_t copy_width, copy_height;
    uint64_t draws;             // draws and clears mirrored
    uint64_t edits;             // guest pixels written by the CPU and brought in
};

struct ml_vk_display_copy {
    ml_vk_display_copy_config config;
    float scale;
    ml_vk_display_surface surfaces[ML_VK_DISPLAY_COPIES];
    uint32_t count;
    uint64_t frame;      // flips seen
    uint64_t left_out;   // draws and clears of surfaces not copied
    uint8_t *readback;   // the flip's picture
    uint64_t readback_capacity;
};

// A target that mirrors a guest surface at another size (the scaled display
// copy, the wide 16:9 copy): with a packed depth-stencil attachment where the
// device has one, the shared pipeline cache and batch limit, batching on,
// cleared to opaque black into pixels (width x height x 4 bytes) and its
// colour read back only when asked. 0, or the target's error (*out may then
// hold a target the caller destroys).
int ml_vk_mirror_target_make(VkPhysicalDevice physical_device, VkDevice device, VkQueue queue, uint32_t queue_family,
                             VkPipelineCache pipeline_cache, uint32_t batch_limit, uint32_t width, uint32_t height,
                             uint8_t *pixels, size_t length, ml_vk_target **out);

// Destroys a mirror's target (null is nothing) and frees its pixels.
void ml_vk_mirror_release(ml_vk_target *target, uint8_t *pixels);

// The records of the mirrored surfaces (the scaled display copy's, the wide
// view's: each with va, width, height, target and pixels): one emptied, its
// target and pixels freed.
template <class S> void ml_vk_mirror_record_drop(S *s)
{
    ml_vk_mirror_release(s->target, s->pixels);
    memset(s, 0, sizeof *s);
}

// The record of a guest surface among the first *count of records (at most
// cap), made when there is room; null otherwise. A record whose surface
// changed size at the same address is emptied and taken for the new size.
template <class S> S *ml_vk_mirror_record_find(S *records, uint32_t *count, uint32_t cap, const nv2a_surface_desc *d)
{
    S *s = nullptr;
    for (uint32_t i = 0; i < *count && !s; i++)
        if (records[i].va == d->color_addr)
            s = &records[i];
    if (s && s->width == d->width && s->height == d->height)
        return s;
    if (s) {
        ml_vk_mirror_record_drop(s);
    } else if (*count < cap) {
        s = &records[(*count)++];
        memset(s, 0, sizeof *s);
    } else {
        return nullptr;
    }
    s->va = d->color_addr;
    s->width = d->width;
    s->height = d->height;
    return s;
}

// -3 for a null out (set to null first), config or device handles; -1 without memory.
int ml_vk_display_copy_create(const ml_vk_display_copy_config *config, ml_vk_display_copy **out);
void ml_vk_display_copy_destroy(ml_vk_display_copy *copy);
// The scale for the frames to come (1..4, NaN refused); a change drops every copy.
void ml_vk_display_copy_scale(ml_vk_display_copy *copy, float scale);
// The size of a copy: each side times the scale, rounded to the nearest pixel.
void ml_vk_display_copy_size(uint32_t width, uint32_t height, float scale, uint32_t *copy_width,
                             uint32_t *copy_height);

// Mirrors a guest clear (with the render state's clear rectangle) and a
// guest draw of screen-space vertices: 0 when done or not applicable.
int ml_vk_display_copy_clear(ml_vk_display_copy *copy, const nv2a_surface_desc *surface,
                             const nv2a_render_state *state, uint32_t flags, uint32_t color, uint32_t depth_stencil);
int ml_vk_display_copy_draw(ml_vk_display_copy *copy, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                            ml_vk_texture_resolver resolver, void *resolver_user);

// Guest CPU writes into the surface: every pixel whose word in seen differs
// from before (every pixel without before) takes its colour from rgba (the
// surface's width x height RGBA pixels) over its area in the copy. seen and
// before hold one 32-bit word per pixel, row after row. 0 when done or when
// the surface has no copy.
int ml_vk_display_copy_edits(ml_vk_display_copy *copy, const nv2a_surface_desc *surface, const uint32_t *seen,
                             const uint32_t *before, const uint8_t *rgba);

// The copy of the presented surface va: 0 with its RGBA pixels and size
// (valid until the next flip), 1 when there is none or it was never drawn.
int ml_vk_display_copy_flip(ml_vk_display_copy *copy, uint32_t va, uint8_t **pixels, uint32_t *width,
                            uint32_t *height);
