/*
 * Ties a back end to its pool of resident depth, whose pointer in the back end is the one on/off
 * state: without it, binds, flushes and releases do nothing. Creation fills that pointer only once
 * the pool is fully set up, and teardown releases the pool's contents before freeing it. Around a
 * draw, control goes through bind and then written, which share one test of target format and
 * surface format. Creation and target selection return their errors to the caller, while failures
 * in the other pool calls end in ml_vk_backend_fatal.
 */
#include "vulkan/vk_backend_depth.h"

#include <cstdio>
#include <cstdlib>

#include "vulkan/vk_resident_depth.h"

namespace {

// The back end holds the pool as a pointer that needs a cast; a null back end reads the same as
// one without a pool.
ml_vk_depth_resident *pool_of(const ml_vk_backend *b) { return b ? (ml_vk_depth_resident *)b->resident_depth : nullptr; }

// The depth format is bits 4 to 7 of surface_format: 0x128 shifted right by 4 is 0x12, masked to
// 2, so it matches. A null state gives false.
bool z24s8(const nv2a_render_state *r) { return r && ((r->surface_format >> 4) & 0xF) == 2; }

// A D32 target that keeps its depth on the 24-bit grid.
bool quantized(const ml_vk_backend *b, const ml_vk_surface *s)
{
    // Dereferences both the surface and its target, so callers must test them first.
    return b->config.quantized_depth && s->target->depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The surface's depth lives in its target: resident depth on, a D24 or
// quantised D32 target and a Z24S8 depth buffer.
bool resident(const ml_vk_backend *b, const ml_vk_surface *s)
{
    // The order matters: quantized() reads through s->target, so the null tests have to come
    // before it.
    return pool_of(b) && s && s->target &&
           (s->target->depth_format == VK_FORMAT_D24_UNORM_S8_UINT || quantized(b, s)) && z24s8(&s->state);
}

// The quantisation mode of the configuration for a Z24S8 depth buffer.
int32_t quant_mode(const ml_vk_attach_config *c)
{
    // The switches rank fragment, inline, draw: with both inline and draw set the mode is 4, not
    // 2. With none set it is 1.
    return c->depth_quant_fragment ? 5 : c->depth_quant_inline ? 4 : c->depth_quant_draw ? 2 : 1;
}

} // namespace

int ml_vk_backend_depth_create(ml_vk_backend *b)
{
    const ml_vk_attach_config *c = &b->config;
    if (!c->resident_depth)
        return 0;
    ml_vk_depth_resident *pool = nullptr;
    int r = ml_vk_depth_resident_create(c->guest_base, c->guest_span, &pool);
    if (r)
        return r;
    ml_vk_depth_resident_write_watch(pool, c->write_watch);
    ml_vk_depth_resident_gpu_layout(pool, c->gpu_morton_depth && c->gpu_depth_pack);
    // Of the option calls this one can fail. The back end does not point at the pool yet, so
    // destroying it here leaves nothing dangling.
    r = ml_vk_depth_resident_packed(pool, c->gpu_depth_pack && !c->depth_packed_off);
    if (r) {
        ml_vk_depth_resident_destroy(pool);
        return r;
    }
    ml_vk_depth_resident_gpu_copies(pool, !c->depth_gpu_copy_off);
    ml_vk_depth_resident_reuse_clean(pool, (int)c->reuse_clean_depth);
    ml_vk_depth_resident_multiple(pool, (int)c->multiple_depth);
    ml_vk_depth_resident_keep_relayout(pool, (int)c->lazy_completion);
    // Stored last, since a non-null pointer turns on the resident path in the other functions.
    b->resident_depth = pool;
    return 0;
}

void ml_vk_backend_depth_destroy(ml_vk_backend *b)
{
    ml_vk_depth_resident *pool = pool_of(b);
    if (!pool)
        return;
    // Released before it is destroyed, so that depth newer than guest memory is published while
    // the pool still exists.
    const int r = ml_vk_depth_resident_release(pool);
    if (r)
        ml_vk_backend_fatal(r, "resident depth teardown");
    ml_vk_depth_resident_destroy(pool);
    b->resident_depth = nullptr;
}

void ml_vk_backend_depth_report(const ml_vk_backend *b, uint64_t unchanged_color_draws, uint64_t unchanged_depth_draws)
{
    const ml_vk_depth_resident *pool = pool_of(b);
    if (!pool)
        return;
    typedef unsigned long long ull;
    uint64_t s[ML_VK_RESIDENT_COUNTERS];
    ml_vk_depth_resident_stats(pool, s);
    fprintf(stderr, "[Vulkan unchanged attachments] color_draws=%llu depth_draws=%llu\n", (ull)unchanged_color_draws,
            (ull)unchanged_depth_draws);
    fprintf(stderr, "[Vulkan snapshot copies avoided] color_bytes=%llu depth_bytes=%llu\n",
            (ull)b->snapshot_bytes_avoided, (ull)s[ML_VK_RESIDENT_SWAPPED_BYTES]);
    fprintf(stderr,
            "[Vulkan depth residency] binds=%llu imports=%llu writebacks=%llu CPU merges=%llu GPU copies=%llu clear "
            "skips=%llu clean reuses=%llu queued readbacks=%llu relayouts=%llu\n",
            (ull)s[ML_VK_RESIDENT_BINDS], (ull)s[ML_VK_RESIDENT_IMPORTS], (ull)s[ML_VK_RESIDENT_WRITEBACKS],
            (ull)s[ML_VK_RESIDENT_CPU_MERGES], (ull)s[ML_VK_RESIDENT_GPU_COPIES], (ull)s[ML_VK_RESIDENT_CLEAR_SKIPS],
            (ull)s[ML_VK_RESIDENT_CLEAN_REUSES], (ull)s[ML_VK_RESIDENT_QUEUED_READBACKS],
            (ull)s[ML_VK_RESIDENT_RELAYOUTS]);
    fprintf(stderr, "[Vulkan CPU resident depth] layout_pixels=%llu float_pixels=%llu (cumulative)\n",
            (ull)s[ML_VK_RESIDENT_LAYOUT_PIXELS], (ull)s[ML_VK_RESIDENT_FLOAT_PIXELS]);
    // Both pointers address runs of four counters inside s, in the same order: same image
    // disjoint, same image overlapping, different image disjoint, different image overlapping.
    const uint64_t *sw = s + ML_VK_RESIDENT_SWITCHES, *dirty = s + ML_VK_RESIDENT_DIRTY_SWITCHES;
    fprintf(stderr,
            "[Vulkan depth switches] same-image disjoint/overlap=%llu/%llu different-image disjoint/overlap=%llu/%llu "
            "dirty=%llu/%llu/%llu/%llu\n",
            (ull)sw[0], (ull)sw[1], (ull)sw[2], (ull)sw[3], (ull)dirty[0], (ull)dirty[1], (ull)dirty[2], (ull)dirty[3]);
}

int ml_vk_backend_depth_active(const ml_vk_backend *b) { return pool_of(b) != nullptr; }

void ml_vk_backend_depth_flush(ml_vk_backend *b, const ml_vk_depth_flush_item *items, uint64_t count)
{
    // An empty list still reaches the pool, because dirty depth has to be published even when no
    // colour read goes with it.
    if (ml_vk_depth_resident *pool = pool_of(b))
        if (const int r = ml_vk_depth_resident_flush_many(pool, count ? items : nullptr, count))
            ml_vk_backend_fatal(r, "resident depth completion");
}

int ml_vk_backend_depth_target_dirty(const ml_vk_backend *b, const ml_vk_target *target)
{
    return ml_vk_depth_resident_target_dirty(pool_of(b), target);
}

int ml_vk_backend_depth_over_color(const ml_vk_backend *b, uint32_t color_addr, uint64_t color_bytes)
{
    const ml_vk_depth_resident *pool = pool_of(b);
    return pool && ml_vk_depth_resident_check_color(pool, color_addr, color_bytes) != 0;
}

void ml_vk_backend_depth_release(ml_vk_backend *b, const char *what)
{
    if (ml_vk_depth_resident *pool = pool_of(b))
        if (const int r = ml_vk_depth_resident_release(pool))
            ml_vk_backend_fatal(r, what);
}

int ml_vk_backend_depth_target(const ml_vk_backend *b, const nv2a_surface_desc *d, const nv2a_render_state *r,
                               ml_vk_target **out)
{
    const ml_vk_attach_config *c = &b->config;
    const char *no_d24 = getenv("MARLUNE_VULKAN_NO_D24_TARGETS");
    // The variable is read again for each new target. Unset, "0" or text without a leading number
    // leaves D24 allowed, as atoi gives 0 for the last two.
    if (pool_of(b) && z24s8(r) && !(no_d24 && atoi(no_d24) != 0)) {
        const int rc = ml_vk_target_create_depth(c->physical_device, c->device, c->queue, c->queue_family, d->width,
                                                 d->height, VK_FORMAT_D24_UNORM_S8_UINT, out);
        // Only a refused format falls through to the choices below; success and other errors go
        // straight back to the caller.
        if (rc != ML_VK_BAD_FORMAT)
            return rc;
    }
    if (c->quantized_depth && c->depth_quant_inline)
        return ml_vk_target_create_input_depth(c->physical_device, c->device, c->queue, c->queue_family, d->width,
                                               d->height, out);
    return ml_vk_target_create(c->physical_device, c->device, c->queue, c->queue_family, d->width, d->height, out);
}

void ml_vk_backend_depth_target_ready(ml_vk_backend *b, ml_vk_target *t)
{
    const ml_vk_attach_config *c = &b->config;
    if (!c->quantized_depth || !c->depth_quant_inline || t->depth_format != VK_FORMAT_D32_SFLOAT_S8_UINT)
        return;
    // Mode 4 is set once so that the input attachment passes get made, then 0 puts the target back
    // to no quantisation. The mode a draw needs is chosen later, in ml_vk_surface_depth_bind. The
    // second call is skipped if the first failed, which keeps the first error.
    int r = ml_vk_target_depth_quantization(t, 4);
    if (r == 0)
        r = ml_vk_target_depth_quantization(t, 0);
    if (r)
        ml_vk_backend_fatal(r, "input attachment target setup");
}

void ml_vk_backend_depth_prepare_color(ml_vk_backend *b, uint32_t color_addr, uint64_t color_bytes)
{
    if (ml_vk_depth_resident *pool = pool_of(b))
        if (const int r = ml_vk_depth_resident_prepare_color(pool, color_addr, color_bytes))
            ml_vk_backend_fatal(r, "resident depth/color alias");
}

void ml_vk_backend_depth_sample(ml_vk_backend *b, const nv2a_texture_desc *texture)
{
    if (ml_vk_depth_resident *pool = pool_of(b))
        if (texture)
            if (const int r = ml_vk_depth_resident_sample(pool, texture))
                ml_vk_backend_fatal(r, "sampled resident depth");
}

int ml_vk_surface_depth_bind(ml_vk_surface *s, int clear_follows)
{
    ml_vk_backend *b = ml_vk_backend_active();
    ml_vk_depth_resident *pool = pool_of(b);
    if (!pool)
        return 0;
    // Set at each bind, because the surface's state decides the mode: a D32 target whose state is
    // not Z24S8 must go back to 0 before it takes the strict path below.
    if (s && s->target && quantized(b, s)) {
        const int q = ml_vk_target_depth_quantization(s->target, (uint32_t)(z24s8(&s->state) ? quant_mode(&b->config) : 0));
        if (q)
            ml_vk_backend_fatal(q, "D32 depth quantization setup");
    }
    // Lets go of the whole pool, not just this surface's entry, so the strict path finds current
    // depth in guest memory.
    if (!resident(b, s)) {
        ml_vk_backend_depth_release(b, "resident depth strict transition");
        return 0;
    }
    // Tested before binding, so depth outside the guest span becomes a -1 for the caller instead
    // of a fatal bind error.
    if (ml_vk_depth_resident_fits(&s->desc, &s->state, b->config.guest_span))
        return -1;
    const int r = clear_follows ? ml_vk_depth_resident_bind_clear(pool, s->target, &s->desc, &s->state)
                                : ml_vk_depth_resident_bind(pool, s->target, &s->desc, &s->state);
    if (r)
        ml_vk_backend_fatal(r, "resident depth bind");
    return 1;
}

int ml_vk_surface_depth_written(ml_vk_surface *s)
{
    ml_vk_backend *b = ml_vk_backend_active();
    // Repeats the residency test of the bind but not its fit test, so this must not be called for
    // a draw whose bind answered -1.
    if (!resident(b, s))
        return 0;
    const int r = ml_vk_depth_resident_dirty(pool_of(b), s->target);
    if (r)
        ml_vk_backend_fatal(r, "resident depth ownership");
    return 1;
}
