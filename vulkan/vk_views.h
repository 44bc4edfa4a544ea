// The back end's one seam to the views above it (views/ registers the table
// from views_plug): a table of function pointers the back end calls at its
// draws, clears and flips. With no table set, or a field null, the back end
// behaves as if the view did not exist. The table is set once at start-up,
// before the back end is made; the back end reads it on its own thread.
#pragma once
#include <cstddef>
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

// What the back end hands the stereo renderer when it makes it.
struct ml_vk_stereo_setup {
    const ml_vk_attach_config *config;   // device handles, eye size, lens and view parameters, batch limit
    VkPipelineCache pipeline_cache;      // the back end's shared cache (may be null)
    ml_vk_texture_cache *texture_cache;  // or null
    ml_vk_decode_texture_fn decode;      // the back end's CPU texture decode
    ml_vk_target *(*target_of)(void *context, uint32_t guest_address);  // the back end's target of a surface
    void *context;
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

    // the stereo view
    // Fills the view record through the configuration's view callback; answers
    // nonzero while a view is on, with *view the record (owned by the views).
    int (*stereo_view)(const ml_vk_attach_config *config, const zel_vr_view **view);
    // Makes the renderer: 0, -3 for a bad setup, -1 without memory.
    int (*stereo_create)(const ml_vk_stereo_setup *setup, void **out);
    void (*stereo_destroy)(void *renderer);  // null allowed
    int (*stereo_on)(const void *renderer);  // the view is on this frame
    // Every draw the back end routes to the view: 0, -8 left out, else an error.
    int (*stereo_draw)(void *renderer, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                       ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *resolver_data);
    // Every clear while the view is on: 0 or an error.
    int (*stereo_clear)(void *renderer, const nv2a_surface_desc *surface, const nv2a_render_state *state,
                        uint32_t flags, uint32_t color, uint32_t depth_stencil);
    // A raw guest draw that samples an eye image: 1 when drawn (its result in
    // *result), 0 when the back end draws it as usual.
    int (*stereo_guest_draw)(void *renderer, ml_vk_target *guest_target, const nv2a_surface_desc *surface,
                             const nv2a_draw_batch *batch, ml_vk_raw_prepared *prepared,
                             ml_vk_texture_resolver resolver, void *resolver_data, uint8_t *dst, size_t length,
                             int *result);
    // The flip: the frame record (owned by the renderer), the shown eye, HUD
    // and lens targets (null when none) and whether the picture is the last
    // one again (not presented). 0 or an error.
    int (*stereo_flip)(void *renderer, uint32_t presented, const zel_vr_view *view,
                       const ml_vk_immersive_frame **frame, ml_vk_target **eyes, ml_vk_target **hud,
                       ml_vk_target **lens, uint32_t *repeated);
    // The desktop test head as the runtime's view source and the window as its presenter.
    ml_vk_immersive_view_fn stereo_test_view;
    ml_vk_immersive_present_fn stereo_test_present;
    // The desktop test's frame mailbox, which the presenter publishes each
    // stereo frame to: made at the runtime's start (0 or an error), freed at its
    // stop after the back end (with it the eye targets) is gone.
    int (*stereo_test_start)(VkPhysicalDevice physical, VkDevice device);
    void (*stereo_test_stop)(void);
};

// Sets the table (null: no views).
void ml_vk_views_set(const ml_vk_views *table);
// The table, or null.
const ml_vk_views *ml_vk_views_get(void);
