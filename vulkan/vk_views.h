// The back end's road to the views above it: one table of function pointers
// that the views register at start-up. The back end calls out through it at
// its draw, clear and flip; a null table, or a null field, means that view is
// not in the program and the back end behaves as without it.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_backend.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_texture_lease.h"

struct ml_vk_raw_prepared;
struct ml_vk_texture_cache;

// What the wide view needs of the back end to make its copies.
struct ml_vk_wide_setup {
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    VkPipelineCache pipeline_cache;  // shared, may be null
    uint32_t batch_limit;            // draws per batch, 0 for the target's default
    ml_vk_decode_texture_fn decode;  // CPU texture decode
    ml_vk_texture_cache *texture_cache;  // snapshots of wide copies that draws sample, or null
    float bound_2d;                  // a vertex-program draw with w0 in (0, bound] is 2D
    ml_vk_zone zones[10];            // the screen regions and their anchors
    uint32_t zone_count;
};

struct ml_vk_views {
    // the wide 16:9 view
    // Makes the wide view's object (at the first flip that wants it): 0, or an error.
    int (*wide_create)(const ml_vk_wide_setup *setup, void **out);
    void (*wide_destroy)(void *wide);
    // The mode (1 16:9, 0 4:3) and scale (1..4) of the frames to come; a change drops every copy.
    void (*wide_mode)(void *wide, int wide_16_9, float scale);
    // A guest clear and a guest draw (prepared: a raw draw the GPU transforms;
    // null: CPU-transformed vertices), mirrored into the surface's wide copy:
    // 0 done or not applicable, else the copy's error.
    int (*wide_clear)(void *wide, const nv2a_surface_desc *surface, const nv2a_render_state *state, uint32_t flags,
                      uint32_t color, uint32_t depth_stencil);
    int (*wide_draw)(void *wide, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                     ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *resolver_data);
    // The wide copy of the presented surface: 0 with its RGBA pixels (valid
    // until the next flip) and size, 1 when there is none, else an error.
    int (*wide_flip)(void *wide, uint32_t va, uint8_t **pixels, uint32_t *width, uint32_t *height);
};

// Registers the views' table (null: no views). Set before the back end attaches.
void ml_vk_views_set(const ml_vk_views *table);
const ml_vk_views *ml_vk_views_get(void);
