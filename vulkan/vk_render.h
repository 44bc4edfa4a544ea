// The draw recorder of a render target and its synchronous road.
//
// draw_full is the one routine through which every triangle reaches a target:
// it checks the draw, decides whether it is batched, builds the pipeline key
// from the draw state, finds or builds the pipeline in the target's pipeline
// slots, copies the geometry into the target's arena and either records the
// draw into the open batch or performs it at once with render_read.
// render_read clears and/or draws outside the batches in one submission,
// waits for it and copies the colour image into the caller's buffer: the
// road of a target's first clear, of unbatched draws and of occlusion counts.
//
// Draws come as CPU-transformed vertices (the 124-byte draw vertex) or as
// raw draws the vertex modules transform (a prepared parameter block with
// its vertex snapshot or expanded vertices), with the plain, single-texture,
// register-combiner and effect fragment paths. A combiner draw carries its
// 256-byte combiner block in the arena ahead of its vertices, a raw draw the
// combiner block's room and then its parameter block; each draw with
// descriptors gets a set of its own (per ring slot, reused once that slot's
// batch has retired); missing stage textures sample white 1 x 1 stand-ins.
//
// Batched raw draws with a vertex snapshot and at most 64 indices stay open
// after recording: a following draw that repeats everything but its vertex
// bytes (pipeline, textures, blend constants, stencil reference, push block,
// combiner block, parameter block, indices, vertex size) appends its vertices
// after the open draw's and becomes one more instance of it (the vertex
// module finds a draw's vertices by its instance). MARLUNE_VULKAN_MERGE_DRAWS
// (read once; absent is on, otherwise its number) switches this off. The
// storage range such a draw reads never passes the device's
// maxStorageBufferRange: a draw that would reach past it opens a new draw.
// Results follow vk_target.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

#include "nv2a/nv2a_pb_exec.h"
#include "vulkan/vk_records.h"
#include "vulkan/vk_state.h"

// The register-combiner words a combiner draw hands over (216 bytes).
typedef nv2a_combiner_regs ml_vk_combiner_state;
// An effect draw: kind 1..3, then colour, shape, tint and reticle (68 bytes).
struct ml_vk_effect {
    uint32_t kind;
    float color[4], shape[4], tint[4], reticle[4];
};
static_assert(sizeof(ml_vk_effect) == 68, "effect block");
struct ml_vk_raw_params;

// The 124-byte CPU draw vertex: position (4 floats) at 0, colour (4 floats) at 108.
enum { ML_VK_DRAW_VERTEX_BYTES = 124, ML_VK_DRAW_VERTEX_FLOATS = 31, ML_VK_DRAW_VERTEX_COLOR = 27 };

int draw_full(ml_vk_target *target, const float *clear_color, const float *vertices, uint32_t vertex_count,
              const uint16_t *indices, uint32_t index_count, const ml_vk_draw_state *state, ml_vk_texture *texture,
              int32_t *occlusion, const ml_vk_combiner_state *combiner, uint32_t fog_color,
              ml_vk_texture *const *stage_textures, const ml_vk_effect *effect, uint32_t panel, uint8_t *dst,
              size_t length, ml_vk_raw_params *raw);

// For tests: read MARLUNE_VULKAN_MERGE_DRAWS again at the next draw.
void ml_vk_merge_draws_reset(void);

// One synchronous submission: clears the aspects of clear_flags (bit 0
// colour from clear_color, bit 1 depth, bit 2 stencil), draws when
// vertex_buffer is given (the arena holding the prepared draw), and copies
// the colour image into dst in the target's colour layout (unless colour
// read-back is deferred). A clear depth is clamped to 0..1; NaN is refused.
int render_read(ml_vk_target *target, const float *clear_color, uint32_t clear_flags, float depth, uint32_t stencil,
                VkBuffer vertex_buffer, uint64_t index_offset, uint32_t index_count, uint8_t *dst, size_t length);
