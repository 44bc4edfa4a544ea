// The wide 16:9 view's GPU side: beside each 4:3 guest colour surface the
// game draws into (at most 8), a wide copy (the surface's height, at least
// floor((16 h + 8) / 9) made even wide, times the display scale) receives
// every draw and clear of the surface again, placed by the layout rules of
// vk_wide_layout: 3D draws with x' = k x (they see more of the world at the
// sides, where the 4:3 picture cut them off), 2D elements with
// x' = k x + anchor (1 - k) by the region of their group, full-screen layers
// stretched over the whole width, partial clears mapped into the middle 4:3
// part. At a flip the back end presents the wide copy of the presented
// surface in place of the side-barred 4:3 picture. In 4:3 mode the copies
// are plain scaled copies (k = 1).
//
// Raw draws are re-issued through the vertex modules as the horizontally
// mapped view; CPU-transformed draws have their screen x mapped the same way.
// The guest's occlusion counters are left to the real draw. A draw that
// samples the guest surface of another wide copy (a composited scene layer)
// samples a snapshot of that copy instead, when it is stretched or in 4:3
// mode.
//
// Results: 0, 1 (flip: nothing to show), -1 (no memory), -3 (bad argument),
// else the target's error unchanged. One thread uses the object at a time
// (the back end's, under its lock).
#pragma once
#include <cstdint>

#include "views/vk_wide_layout.h"
#include "vulkan/vk_views.h"

enum { ML_VK_WIDE_COPIES = 8 };

// One wide copy.
struct ml_vk_wide_surface {
    uint32_t va, width, height;  // the guest surface
    ml_vk_target *target;        // null until the first draw or clear
    uint8_t *pixels;             // read-back destination, size.width x size.height x 4
    uint64_t bytes;
    ml_vk_wide_size size;        // the copy's size, k and x offset
    float scale;                 // the object's scale when the copy was made
    uint64_t draws;              // draws and clears mirrored
    uint64_t last_3d;            // frame of the last 3D draw (0 = none)
    uint64_t copy_marker;        // frame + 1 of the last full-screen draw of a wide copy (0 = none)
    ml_vk_wide_boxes boxes;      // this frame's 2D boxes, the previous frame's groups
};

struct ml_vk_wide {
    ml_vk_wide_setup setup;
    ml_vk_wide_region regions[ML_VK_WIDE_MAX_REGIONS];
    uint32_t region_count;
    uint32_t mode;  // 1 16:9, 0 4:3
    float scale;    // 1..4
    ml_vk_wide_surface surfaces[ML_VK_WIDE_COPIES];
    uint32_t count;
    uint64_t frame;  // flips seen
    uint64_t not_mirrored, stretched, squeezed;
    uint8_t *readback;
    uint64_t readback_capacity;
    int log_level;  // MARLUNE_VULKAN_WIDE_LOG
};

// -3 for a null out (set to null first), setup or device handles; -1 without memory.
int ml_vk_wide_create(const ml_vk_wide_setup *setup, ml_vk_wide **out);
void ml_vk_wide_destroy(ml_vk_wide *wide);
// Ignored for a scale outside 1..4 (NaN too) or when nothing changes; else every copy is dropped.
void ml_vk_wide_mode(ml_vk_wide *wide, int wide_16_9, float scale);
int ml_vk_wide_clear(ml_vk_wide *wide, const nv2a_surface_desc *surface, const nv2a_render_state *state,
                     uint32_t flags, uint32_t color, uint32_t depth_stencil);
int ml_vk_wide_draw(ml_vk_wide *wide, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch,
                    ml_vk_raw_prepared *prepared, ml_vk_texture_resolver resolver, void *resolver_data);
int ml_vk_wide_flip(ml_vk_wide *wide, uint32_t va, uint8_t **pixels, uint32_t *width, uint32_t *height);

// The horizontal mapping of one draw into a copy (what ml_vk_wide_draw
// decides before drawing): 1 with *map (2 for a stretched layer), or 0 when
// the draw is not mirrored.
// Counts the decision and updates the copy's 3D frame, boxes and marker.
int ml_vk_wide_place(ml_vk_wide *wide, ml_vk_wide_surface *copy, const nv2a_draw_batch *batch, ml_vk_wide_map *map);

// The views' table entries of the wide view.
void ml_vk_wide_table(ml_vk_views *table);
