// A target's depth and stencil between its depth image and host arrays in
// the float form (one f32 depth in 0..1 and one stencil byte per pixel, in
// row order), whole and waiting. The staging buffer carries the depth words
// at 0 (D24: the 24-bit code in the low bits; D32: the float itself, put on
// the 24-bit grid first while the target keeps its depth quantised) and the
// stencil bytes at the colour bytes.
#include <cmath>
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_depth_guest.h"
#include "vulkan/vk_target.h"

namespace {

int open_batch(const ml_vk_target *t) { return t->batch_draws > 0 && !t->submitted; }

// A failure after the checks fails the target for good.
int failed(ml_vk_target *t, int r)
{
    t->failed = 1;
    return r;
}

int transfer(ml_vk_target *t, float *depth, uint8_t *stencil, size_t pixels, int write)
{
    if (!t || t->failed || !t->initialised || !depth || !stencil || pixels < (uint64_t)t->width * t->height ||
        t->split_read_pending || t->depth_split_pending)
        return ML_VK_BAD;
    const uint64_t n = (uint64_t)t->width * t->height;
    if (write)
        for (uint64_t i = 0; i < n; ++i)
            if (!(std::isfinite(depth[i]) && depth[i] >= 0.0f && depth[i] <= 1.0f))
                return ML_VK_BAD;
    int r = settle(t);
    if (r)
        return r;
    const int d24 = t->depth_format == VK_FORMAT_D24_UNORM_S8_UINT;
    void *mapped = nullptr;
    int read_done = 0;
    if (write) {
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, "transfer_depth_stencil", nullptr, nullptr, 0);
        if (r == 0)
            r = map_readback(t, 0, &mapped);
        if (r)
            return failed(t, r);
        uint32_t *words = (uint32_t *)mapped;
        for (uint64_t i = 0; i < n; ++i) {
            float v = depth[i];
            if (d24) {
                words[i] = ml_vk_float_to_depth24(v);
                continue;
            }
            if (t->quant_mode == 5)
                v = ml_vk_depth_grid_write(v);
            memcpy(&words[i], &v, 4);
        }
        memcpy((uint8_t *)mapped + t->color_bytes, stencil, n);
        r = maintain_staging(t, 0, 1, 0, t->color_bytes + n);
        if (r)
            return failed(t, r);
    } else if (open_batch(t)) {
        // The read rides on the open batch's boundary.
        r = finish_batch_with_copy(t, ML_VK_READ_DEPTH, "transfer_depth_stencil", nullptr, nullptr, 0);
        if (r)
            return failed(t, r);
        read_done = 1;
    }
    if (!read_done) {
        r = finish_batch_with_copy(t, ML_VK_READ_NONE, "transfer_depth_stencil", nullptr, nullptr, 0);
        if (r)
            return failed(t, r);
        r = ml_vk_begin_main(t, 0);
        if (r)
            return r;
        record_depth_transfer(t, t->command_buffer, write, 0);
        r = ml_vk_submit_main_wait(t);
        if (r)
            return r;
    }
    if (write)
        return 0;
    r = map_readback(t, 0, &mapped);
    if (r == 0)
        r = maintain_staging(t, 0, 0, 0, t->color_bytes + n);
    if (r)
        return failed(t, r);
    const uint32_t *words = (const uint32_t *)mapped;
    for (uint64_t i = 0; i < n; ++i) {
        if (d24)
            depth[i] = (float)((double)(words[i] & 0xFFFFFFu) / 16777215.0);
        else
            memcpy(&depth[i], &words[i], 4);
    }
    memcpy(stencil, (const uint8_t *)mapped + t->color_bytes, n);
    return 0;
}

} // namespace

int ml_vk_target_read_depth_stencil(ml_vk_target *t, float *depth, uint8_t *stencil, size_t pixels)
{
    return transfer(t, depth, stencil, pixels, 0);
}

int ml_vk_target_write_depth_stencil(ml_vk_target *t, const float *depth, const uint8_t *stencil, size_t pixels)
{
    return transfer(t, const_cast<float *>(depth), const_cast<uint8_t *>(stencil), pixels, 1);
}
