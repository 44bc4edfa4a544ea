// A target's batching controls from outside: limit, batching on and off, the
// shared pipeline cache, the occlusion pool, deferred colour read-back,
// finish and submit, the retire list and the completion fence.
#include <cstring>

#include "vulkan/vk_batch.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_target.h"

namespace {

const ml_vk_fn *fn(const ml_vk_target *t) { return t->vk ? t->vk : ml_vk_fn_of(t->device); }

// Wraps the texture in a one-item list for ml_vk_retire_run, so an immediate release takes the
// same owned or callback path as a listed one.
void release_now(ml_vk_texture *texture, ml_vk_release_fn release, void *user, int owned)
{
    ml_vk_retire_item item = {texture, release, user, owned ? 1u : 0u, 0};
    uint32_t count = 1;
    ml_vk_retire_run(&item, &count);
}

} // namespace

uint32_t ml_vk_target_pending(const ml_vk_target *t) { return t ? t->batch_draws : 0; }

int ml_vk_target_batch_limit(ml_vk_target *t, uint32_t limit)
{
    if (!t || t->failed || limit > 512 || t->resource_stats[ML_VK_STAT_PIPELINE_BUILDS])
        return ML_VK_BAD;
    t->batch_limit = limit ? (int32_t)limit : 256;
    return 0;
}

int ml_vk_target_batching(ml_vk_target *t, int on)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    // Only the change from off to on is refused. Repeating on while batching is already on passes,
    // but still closes the open batch below.
    if (on && !t->batching && t->resource_stats[ML_VK_STAT_PIPELINE_BUILDS])
        return ML_VK_BAD;
    // The close comes before the switch, and if it fails the old batching setting stays.
    const int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_batching", nullptr, nullptr, 0);
    if (r)
        return r;
    t->batching = on ? 1 : 0;
    return 0;
}

int ml_vk_target_pipeline_cache(ml_vk_target *t, VkPipelineCache cache)
{
    if (!t || !cache || t->pipeline_cache)
        return ML_VK_BAD;
    t->pipeline_cache = cache;
    // Marks the cache as the caller's, so destroying the target leaves it alone.
    t->pipeline_cache_shared = 1;
    return 0;
}

int ml_vk_target_enable_queries(ml_vk_target *t)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    if (t->occlusion_pool)
        return 0;
    VkQueryPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_OCCLUSION;
    info.queryCount = 1;
    const VkResult r = fn(t)->CreateQueryPool(t->device, &info, nullptr, &t->occlusion_pool);
    if (r != VK_SUCCESS) {
        // A null handle lets a later call try again, since the check above takes any non-null pool
        // as ready.
        t->occlusion_pool = VK_NULL_HANDLE;
        return (int)r;
    }
    return 0;
}

void ml_vk_target_defer_color_readback(ml_vk_target *t, int on)
{
    if (!t)
        return;
    // A failed target skips the close but still stores the setting. The result of the close is
    // dropped, as there is no return value to carry it.
    if (!on && t->batch_draws > 0 && !t->failed)
        finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_defer_color_readback", nullptr, nullptr, 0);
    t->defer_color_readback = on ? 1 : 0;
}

int ml_vk_target_finish(ml_vk_target *t)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    return finish_batch_with_copy(t, ML_VK_READ_NONE, "external_completion", nullptr, nullptr, 0);
}

int ml_vk_target_submit(ml_vk_target *t)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    if (t->batch_draws == 0 || t->submitted)
        return 0;
    const int r = finish_batch_with_copy(t, ML_VK_READ_NONE, "lazy_completion", nullptr, nullptr, 1);
    // Copies the flag instead of setting 1, so it stays 0 if the close left nothing submitted.
    if (r == 0)
        t->lazy_submitted = t->submitted;
    return r;
}

int ml_vk_target_submit_unblocked(ml_vk_target *t)
{
    if (!t || t->failed)
        return ML_VK_BAD;
    if (t->ring_enabled && t->batch_draws > 0) {
        if (t->submitted)
            return 0;
        // The open batch's own slot is skipped, and a busy slot whose fence has signalled does not
        // hold it back. Any other status, an error included, counts as still running and returns 0
        // with the batch open.
        for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++)
            if (s != t->ring_index && t->ring[s].busy &&
                fn(t)->GetFenceStatus(t->device, t->ring[s].fence) != VK_SUCCESS)
                return 0;
    }
    return ml_vk_target_submit(t);
}

int ml_vk_target_retire_sample(ml_vk_target *t, ml_vk_texture *texture, ml_vk_release_fn release, void *user,
                               int owned)
{
    if (!texture)
        return 0;
    if (!t || t->batch_draws == 0) {
        release_now(texture, release, user, owned);
        return 0;
    }
    // A texture already listed with the same release and user is held until the batch retires, so
    // this extra reference can go now. Only the newest eight entries are searched: with 20 listed,
    // indices 19 down to 12. Owned textures are not matched.
    if (!owned && t->retire_count) {
        const uint32_t look = t->retire_count < 8 ? t->retire_count : 8;
        for (uint32_t k = 0; k < look; k++) {
            const ml_vk_retire_item *it = &t->retire_items[t->retire_count - 1 - k];
            if (it->texture == texture && it->release == release && it->user == user && !it->owned) {
                release_now(texture, release, user, 0);
                return 0;
            }
        }
    }
    // The boundary comes at five times the batch limit at the latest, and the
    // list never grows past its capacity whatever the limit is.
    const uint64_t limit = 5ull * (uint64_t)(t->batch_limit > 0 ? t->batch_limit : 256);
    if (t->retire_count >= limit || t->retire_count >= ML_VK_RETIRE_ITEMS) {
        const int r = t->failed ? ML_VK_BAD
                                : finish_batch_with_copy(t, ML_VK_READ_NONE, "ml_vk_target_retire_sample", nullptr,
                                                         nullptr, 0);
        // The texture is released even when an error is returned, so the caller must not release
        // it again.
        if (r || t->batch_draws == 0) {
            release_now(texture, release, user, owned);
            return r;
        }
    }
    // Keeps the append below inside the array if closing the batch did not shorten the list.
    if (t->retire_count >= ML_VK_RETIRE_ITEMS) {
        release_now(texture, release, user, owned);
        return ML_VK_BAD;
    }
    t->retire_items[t->retire_count++] = {texture, release, user, owned ? 1u : 0u, 0};
    return 0;
}

VkFence ml_vk_target_completion_fence(const ml_vk_target *t)
{
    if (!t || (t->batch_draws > 0 && !t->submitted) || t->depth_source)
        return VK_NULL_HANDLE;
    // One fence cannot stand for several slots. The busy flag alone decides here, without polling,
    // so a slot that has finished but is not yet retired still gives null.
    if (t->ring_enabled)
        for (uint32_t s = 0; s < ML_VK_RING_SLOTS; s++)
            if (t->ring[s].busy)
                return VK_NULL_HANDLE;
    return t->upload_pending ? t->upload_fence : t->fence;
}
