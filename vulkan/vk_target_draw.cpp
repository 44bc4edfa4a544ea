// A target's draw and clear entry points: the nine draw wrappers over the
// draw recorder, the full clear-and-read and the per-aspect clear that merges
// into the open batch's render pass.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_fixed.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_render.h"
#include "vulkan/vk_target.h"

namespace {

// Holds -1 until the environment has been read, then 0 or 1; ml_vk_pass_clear fills it and
// ml_vk_pass_clear_reset puts it back to -1.
int s_pass_clear = -1;

// Bytes of one attribute element from its format word (type in the low byte,
// component count from bit 8); 0 for a form the vertex modules do not take.
uint32_t element_bytes(uint32_t format)
{
    // A zero type byte is answered before the count is looked at, so even a format word of 0 needs
    // 16 bytes in the snapshot.
    if ((format & 0xFF) == 0)
        return 16;
    // The shift keeps all upper bits, so a stray bit above the count byte is refused too: 0x0302
    // gives a count of 3, but 0x10302 gives 259 and so 0.
    const uint32_t n = format >> 8;
    return n >= 1 && n <= 4 ? ml_vk_raw_input_bytes(format) : 0;
}

// A raw parameter block is checked before its draw: a program within the
// store, a surface size, an ordered clip range, and with a vertex snapshot
// every attribute's last element inside the snapshot less its closing word
// (in 64 bits, so no stride or count wraps past the check).
int draw_fixed(ml_vk_target *t, ml_vk_raw_params *raw, const void *vertices, uint32_t vertex_count,
               const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state, ml_vk_texture *texture,
               int32_t *occlusion, const ml_vk_combiner_state *combiner, uint32_t fog,
               ml_vk_texture *const *stages, int coverage, uint8_t *dst, size_t length)
{
    // The clip test is written as a negated "greater than" so that a NaN at either end is refused
    // along with equal or reversed ends.
    if (!raw || raw->program_length > 136 || raw->surface_size[0] == 0.0f || raw->surface_size[1] == 0.0f ||
        !(raw->clip_range[1] > raw->clip_range[0]))
        return ML_VK_BAD;
    // Zero means that no snapshot is supplied, and the vertex checks below are skipped.
    const uint64_t bytes = raw->snapshot_bytes;
    if (bytes) {
        // These tests also protect the unsigned subtractions further down: a vertex_count of 0
        // would wrap vertex_count - 1, and fewer than 4 bytes would wrap bytes - 4.
        if (vertex_count == 0 || bytes < 4 || bytes % 4)
            return ML_VK_BAD;
        const uint32_t inputs = raw->program_length ? 16 : 8;
        for (uint32_t i = 0; i < inputs; i++) {
            const uint64_t size = element_bytes(raw->formats[i]);
            // The last element starts at (vertex_count - 1) * stride + offset, so no full trailing
            // stride is required. With 10 vertices, stride 24, offset 12 and size 12 the end is
            // 216 + 12 + 12 = 240, which just fits a snapshot of 244 bytes.
            if (!size || (uint64_t)(vertex_count - 1) * raw->strides[i] + raw->offsets[i] + size > bytes - 4)
                return ML_VK_BAD;
        }
    }
    // The clear colour is null for raw draws. The coverage flag travels as 0 or 1 in the same
    // argument that the panel draw uses for its panel number.
    return draw_full(t, nullptr, (const float *)vertices, vertex_count, indices, index_count, state, texture,
                     occlusion, combiner, fog, stages, nullptr, coverage ? 1u : 0u, dst, length, raw);
}

} // namespace

int ml_vk_pass_clear(void)
{
    if (s_pass_clear < 0) {
        const char *v = getenv("MARLUNE_VULKAN_PASS_CLEAR");
        // An unset variable means on. Text that does not start with a number reads as 0 through
        // atoi, so "on" switches the feature off just as "0" does.
        s_pass_clear = !v || atoi(v) != 0;
    }
    return s_pass_clear;
}

// The next ml_vk_pass_clear call reads the environment again, so a changed variable takes effect
// without a restart.
void ml_vk_pass_clear_reset(void) { s_pass_clear = -1; }

int ml_vk_target_draw_read(ml_vk_target *t, const float *clear, const float *vertices, uint32_t vertex_count,
                           const uint16_t *indices, uint32_t index_count, uint8_t *dst, size_t length)
{
    nv2a_render_state state;
    memset(&state, 0, sizeof state);
    // The rest of the state stays zero; without this line the colour mask would be 0 as well.
    state.color_mask = 0x01010101;
    return draw_full(t, clear, vertices, vertex_count, indices, index_count, &state, nullptr, nullptr, nullptr, 0,
                     nullptr, nullptr, 0, dst, length, nullptr);
}

int ml_vk_target_draw_state_read(ml_vk_target *t, const float *clear, const float *vertices, uint32_t vertex_count,
                                 const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                 uint8_t *dst, size_t length)
{
    return draw_full(t, clear, vertices, vertex_count, indices, index_count, state, nullptr, nullptr, nullptr, 0,
                     nullptr, nullptr, 0, dst, length, nullptr);
}

int ml_vk_target_draw_texture_read(ml_vk_target *t, const float *clear, const float *vertices, uint32_t vertex_count,
                                   const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                   ml_vk_texture *texture, uint8_t *dst, size_t length)
{
    return draw_full(t, clear, vertices, vertex_count, indices, index_count, state, texture, nullptr, nullptr, 0,
                     nullptr, nullptr, 0, dst, length, nullptr);
}

int ml_vk_target_draw_count_read(ml_vk_target *t, const float *clear, const float *vertices, uint32_t vertex_count,
                                 const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                 ml_vk_texture *texture, int32_t *occlusion, uint8_t *dst, size_t length)
{
    return draw_full(t, clear, vertices, vertex_count, indices, index_count, state, texture, occlusion, nullptr, 0,
                     nullptr, nullptr, 0, dst, length, nullptr);
}

int ml_vk_target_draw_combiner_read(ml_vk_target *t, const float *clear, const float *vertices,
                                    uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                    const nv2a_render_state *state, ml_vk_texture *texture, int32_t *occlusion,
                                    const ml_vk_combiner_state *combiner, uint32_t fog,
                                    ml_vk_texture *const *stages, uint8_t *dst, size_t length)
{
    return draw_full(t, clear, vertices, vertex_count, indices, index_count, state, texture, occlusion, combiner, fog,
                     stages, nullptr, 0, dst, length, nullptr);
}

int ml_vk_target_draw_effect_read(ml_vk_target *t, const float *vertices, uint32_t vertex_count,
                                  const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                  const ml_vk_effect *effect, uint8_t *dst, size_t length)
{
    // A null effect must be caught here, because the other wrappers pass null to draw_full to mean
    // that the draw has no effect.
    if (!effect)
        return ML_VK_BAD;
    return draw_full(t, nullptr, vertices, vertex_count, indices, index_count, state, nullptr, nullptr, nullptr, 0,
                     nullptr, effect, 0, dst, length, nullptr);
}

int ml_vk_target_draw_panel_read(ml_vk_target *t, const float *vertices, uint32_t vertex_count,
                                 const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                 ml_vk_texture *texture, const ml_vk_combiner_state *combiner, uint32_t fog,
                                 ml_vk_texture *const *stages, uint32_t panel, uint8_t *dst, size_t length)
{
    // Only 0 and 1 are accepted; the value shares its draw_full argument with the coverage flag of
    // the raw draws.
    if (panel > 1)
        return ML_VK_BAD;
    return draw_full(t, nullptr, vertices, vertex_count, indices, index_count, state, texture, nullptr, combiner, fog,
                     stages, nullptr, panel, dst, length, nullptr);
}

int ml_vk_target_draw_fixed_read(ml_vk_target *t, ml_vk_raw_params *raw, const void *vertices, uint32_t vertex_count,
                                 const uint16_t *indices, uint32_t index_count, const nv2a_render_state *state,
                                 ml_vk_texture *texture, int32_t *occlusion, const ml_vk_combiner_state *combiner,
                                 uint32_t fog, ml_vk_texture *const *stages, uint8_t *dst, size_t length)
{
    return draw_fixed(t, raw, vertices, vertex_count, indices, index_count, state, texture, occlusion, combiner, fog,
                      stages, 0, dst, length);
}

// Takes the same checked path as ml_vk_target_draw_fixed_read with coverage set to 1, and has no
// occlusion counter to offer, so null is passed for it.
int ml_vk_target_draw_fixed_coverage_read(ml_vk_target *t, ml_vk_raw_params *raw, const void *vertices,
                                          uint32_t vertex_count, const uint16_t *indices, uint32_t index_count,
                                          const nv2a_render_state *state, ml_vk_texture *texture,
                                          const ml_vk_combiner_state *combiner, uint32_t fog,
                                          ml_vk_texture *const *stages, uint8_t *dst, size_t length)
{
    return draw_fixed(t, raw, vertices, vertex_count, indices, index_count, state, texture, nullptr, combiner, fog,
                      stages, 1, dst, length);
}

int ml_vk_target_clear_read(ml_vk_target *t, const float *color, uint8_t *dst, size_t length)
{
    // Mask 7 selects colour, depth and stencil together; depth is cleared to 1.0 and stencil to 0.
    return render_read(t, color, 7, 1.0f, 0, VK_NULL_HANDLE, 0, 0, dst, length);
}

// Mask bit 1 is colour, 2 is depth and 4 is stencil. The clear either goes straight to render_read
// or joins the batch, in which case this function returns 0 without writing dst itself.
int ml_vk_target_clear_aspects_read(ml_vk_target *t, uint32_t mask, const float *color, float depth, uint32_t stencil,
                                    uint8_t *dst, size_t length)
{
    if (!t || t->failed || !dst || length < t->color_bytes || mask > 7 || ((mask & 1) && !color))
        return ML_VK_BAD;
    if (mask & 2) {
        // NaN has to be refused here, since both comparisons of the clamp below are false for it
        // and it would pass through unchanged. Mode 5 also refuses infinite and out-of-range
        // depths, while the other modes clamp them: 1.5 becomes 1.0.
        if (std::isnan(depth) || (t->quant_mode == 5 && (!std::isfinite(depth) || depth < 0.0f || depth > 1.0f)))
            return ML_VK_BAD;
        depth = depth < 0.0f ? 0.0f : depth > 1.0f ? 1.0f : depth;
    }
    // An empty mask does not return early: dst still goes to render_read, with no aspect to clear.
    if (mask == 0)
        return render_read(t, nullptr, 0, 1.0f, 0, VK_NULL_HANDLE, 0, 0, dst, length);
    // Merging needs an initialised target with its load pass, batching and deferred colour
    // readback, in quantization mode 0 or 5. In any other case the clear is handed to render_read
    // at once.
    if (!t->initialised || !t->load_pass || !t->batching || !t->defer_color_readback ||
        (t->quant_mode != 0 && t->quant_mode != 5))
        return render_read(t, color, mask, depth, stencil, VK_NULL_HANDLE, 0, 0, dst, length);
    int r = settle(t);
    if (r)
        return r;
    // A batch at its limit is closed first, so this clear becomes the first entry of the next one.
    // A failure here marks the target failed, unlike an error from settle.
    if (t->batch_draws >= (uint32_t)t->batch_limit && !t->submitted) {
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_clear_aspects_read", nullptr, nullptr, 0);
        if (r) {
            t->failed = 1;
            return r;
        }
    }
    VkClearValue values[2];
    memset(values, 0, sizeof values);
    if (mask & 1)
        memcpy(values[0].color.float32, color, sizeof values[0].color.float32);
    // Only a selected depth in mode 5 goes through ml_vk_depth_grid_clear. With the depth bit
    // unset the value was not clamped either, but then no depth clear uses it.
    values[1].depthStencil.depth = (t->quant_mode == 5 && (mask & 2)) ? ml_vk_depth_grid_clear(depth) : depth;
    values[1].depthStencil.stencil = stencil;
    const int open = t->batch_draws > 0 && !t->submitted;
    int done = 0;
    if (ml_vk_pass_clear()) {
        // With no open batch the clear can become the load operation of a new pass. Variants exist
        // only for masks 1, 3 and 7, so a depth-only clear (2) falls through to the attachment
        // clear below.
        if (!open && t->clear_passes[mask]) {
            r = begin_batch_clear(t, mask, values);
            if (r)
                return r;
            // While the pass is deferred its clear values can still be changed, provided a variant
            // exists for the union of both masks. Pending 1 plus 6 gives 7 and merges; pending 1
            // plus 4 gives 5 and does not.
            done = 1;
        } else if (open && t->pass_deferred && t->clear_passes[mask | t->pass_clear_mask]) {
            // Only the selected aspects are overwritten, so values from an earlier merged clear
            // survive for the others.
            if (mask & 1)
                t->clear_values[0].color = values[0].color;
            if (mask & 2)
                t->clear_values[1].depthStencil.depth = values[1].depthStencil.depth;
            if (mask & 4)
                t->clear_values[1].depthStencil.stencil = values[1].depthStencil.stencil;
            t->pass_clear_mask |= mask;
            done = 1;
        }
    }
    if (!done) {
        // vkCmdClearAttachments is valid only inside a render pass, so the batch is begun first,
        // with no clear of its own.
        r = begin_batch_clear(t, 0, nullptr);
        if (r)
            return r;
        VkClearAttachment attachments[2];
        uint32_t n = 0;
        if (mask & 1)
            attachments[n++] = {VK_IMAGE_ASPECT_COLOR_BIT, 0, values[0]};
        // Mask bits 2 and 4 equal the Vulkan depth and stencil aspect bits, so the masked value
        // can be cast directly and one entry covers both.
        if (mask & 6)
            attachments[n++] = {(VkImageAspectFlags)(mask & 6), 0, values[1]};
        const VkClearRect rect = {{{0, 0}, {t->width, t->height}}, 0, 1};
        ml_vk_fn_of(t->device)->CmdClearAttachments(t->command_buffer, n, attachments, 1, &rect);
    }
    // A merged clear counts as a draw: it uses up one place of batch_limit and makes the batch
    // open for the next call.
    t->batch_draws++;
    t->batch_merged++;
    t->timing.merged_draws++;
    t->resource_stats[ML_VK_STAT_CLEARS_MERGED]++;
    return 0;
}

int ml_vk_target_depth_quantization(ml_vk_target *t, uint32_t mode)
{
    if (!t || mode > 5)
        return ML_VK_BAD;
    // Modes 3 and 4 depend on input_depth; the separate code lets a caller tell a missing
    // capability from a bad argument.
    if ((mode == 3 || mode == 4) && !t->input_depth)
        return ML_VK_UNSUPPORTED;
    if (mode == 0) {
        if (t->failed)
            return ML_VK_BAD;
        // The open batch is closed before the mode changes, so its draws finish under the mode
        // they were recorded with. If that fails, quant_mode keeps its old value.
        const int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_depth_quantization", nullptr, nullptr,
                                             0);
        if (r)
            return r;
        t->quant_mode = 0;
        return 0;
    }
    return depth_quant_switch(t, (int32_t)mode);
}
