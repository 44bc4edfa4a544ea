#include "vulkan/vk_backend.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/vk_fn.h"
#include "vulkan/vk_surface.h"
#include "vulkan/vk_target.h"

namespace {

std::atomic<ml_vk_backend *> active{nullptr};
uint32_t left; // immersive draws left out

// Drawing, clearing and presenting through the back end are not built yet:
// the calls are counted and nothing is drawn. The front end draws nothing on
// the CPU while a back end is registered, so the program registers this one
// only when asked (see the runtime).
void count_call(const char *what)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (!b) {
        // The table is reachable only while registered: this call raced the back end's destruction.
        fprintf(stderr, "[Vulkan] %s reached the back end after it was destroyed\n", what);
        return;
    }
    if (b->calls_ignored++ == 0)
        fprintf(stderr, "[Vulkan] %s reached the back end: drawing through Vulkan is not built yet, nothing is drawn\n",
                what);
}

void locked_clear(const nv2a_surface_desc *, const nv2a_render_state *, uint32_t, uint32_t, uint32_t)
{
    count_call("a clear");
}

void locked_draw(const nv2a_surface_desc *, const nv2a_draw_batch *) { count_call("a draw"); }

void locked_flip(void)
{
    count_call("a flip");
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (b)
        b->flips++;
}

// Declined: the front end transforms the batch on the CPU and calls on_draw.
int locked_draw_raw(const nv2a_surface_desc *, const nv2a_draw_batch *) { return 0; }

void locked_flush(void) {}

nv2a_backend callbacks = {locked_clear, locked_draw, locked_flip, nullptr, nullptr, nullptr, 0, 0.0f};

// The rules under which a configuration is refused.
int config_valid(const ml_vk_attach_config *c)
{
    if (!c->physical_device || !c->device || !c->queue || !c->guest_base || !c->guest_span || !c->decode_texture)
        return 0;
    if (c->batch_limit > 512)
        return 0;
    if (c->present_bgra && !c->present)
        return 0;
    if ((c->host_lock == nullptr) != (c->host_unlock == nullptr))
        return 0;
    const uint32_t modes = (c->depth_quant_draw != 0) + (c->depth_quant_fragment != 0) + (c->depth_quant_inline != 0);
    if (!c->quantized_depth && modes)
        return 0;
    if (c->quantized_depth && (!c->resident_depth || modes > 1))
        return 0;
    if (c->gpu_render_textures && (!c->resident_color || !c->texture_cache))
        return 0;
    if (c->immersive_view && (!c->immersive_present || !c->gpu_transforms || !c->eye_width || !c->eye_height))
        return 0;
    const int hooks = c->host_color_coherence || c->host_clear_routing || c->host_draw_routing || c->host_frame_presented;
    if (hooks && (c->resident_color || c->resident_depth || c->gpu_render_textures))
        return 0;
    return 1;
}

uint32_t env_number_on(const char *name)
{
    const char *v = getenv(name);
    return v && atoi(v) != 0;
}

} // namespace

int ml_vk_backend_create(const ml_vk_attach_config *config, ml_vk_backend **out)
{
    if (!out)
        return ML_VK_BAD;
    *out = nullptr;
    if (!config || !config_valid(config))
        return ML_VK_BAD;
    ml_vk_backend *b = (ml_vk_backend *)calloc(1, sizeof *b);
    if (!b)
        return ML_VK_NO_MEMORY;
    memcpy(&b->config, config, sizeof b->config);
    b->pipeline_cache = config->pipeline_cache;
    b->switches.frame_costs = env_number_on("MARLUNE_VULKAN_FRAME_COSTS");
    b->switches.profile = getenv("MARLUNE_VULKAN_PROFILE") ? (env_number_on("MARLUNE_VULKAN_PROFILE") || b->switches.frame_costs)
                                                           : b->switches.frame_costs;
    b->switches.frame_profile = b->switches.profile || env_number_on("MARLUNE_VULKAN_FRAME_PROFILE");
    // Resident depth and the texture cache join here when they are built.
    *out = b;
    return ML_VK_OK;
}

int ml_vk_backend_attach(ml_vk_backend *b)
{
    if (!b || active.load(std::memory_order_acquire))
        return ML_VK_BAD;
    const ml_vk_attach_config *c = &b->config;
    callbacks.on_draw_raw = (c->host_raw_observer || c->gpu_transforms) ? locked_draw_raw : nullptr;
    callbacks.on_flip_nowait = nullptr;
    callbacks.on_flush = (c->resident_color || c->resident_depth) ? locked_flush : nullptr;
    callbacks.raw_no_cpu_extent = (c->gpu_transforms && !c->host_raw_observer && !c->host_draw_routing &&
                                   !c->immersive_view && !c->wide_view)
                                      ? 1u
                                      : 0u;
    callbacks.extent_bound_limit = c->wide_view ? c->extent_bound : 0.0f;
    active.store(b, std::memory_order_release);
    nv2a_backend_register(&callbacks);
    return ML_VK_OK;
}

void ml_vk_backend_destroy(ml_vk_backend *b)
{
    if (!b)
        return;
    const ml_vk_attach_config *c = &b->config;
    if (c->host_lock)
        c->host_lock(c->host_user_data);
    if (active.load(std::memory_order_acquire) == b) {
        // Returns once the front end can no longer be inside one of our slots
        // on its submit thread; the executor thread is stopped by the caller.
        nv2a_backend_register(nullptr);
        active.store(nullptr, std::memory_order_release);
    }
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++)
        ml_vk_surface_release(b, &b->surfaces[i]);
    if (b->owns_pipeline_cache && b->pipeline_cache && c->device)
        ml_vk_fn_of(c->device)->DestroyPipelineCache(c->device, b->pipeline_cache, nullptr);
    free(b->raw_vertices);
    free(b->raw_indices);
    if (c->host_unlock)
        c->host_unlock(c->host_user_data);
    free(b);
}

ml_vk_target *ml_vk_backend_target(ml_vk_backend *b, uint32_t va)
{
    if (!b)
        return nullptr;
    for (uint32_t i = 0; i < b->surface_count && i < ML_VK_SURFACES; i++)
        if (b->surfaces[i].target && b->surfaces[i].desc.color_addr == va)
            return b->surfaces[i].target;
    return nullptr;
}

nv2a_backend *ml_vk_backend_callbacks(void) { return &callbacks; }

ml_vk_backend *ml_vk_backend_active(void) { return active.load(std::memory_order_acquire); }

void ml_vk_backend_fatal(int code, const char *what)
{
    ml_vk_backend *b = active.load(std::memory_order_acquire);
    if (b && b->config.fatal)
        b->config.fatal(code, what);
    fprintf(stderr, "[Vulkan] fatal %s: VkResult=%d\n", what ? what : "(unnamed)", code);
    fflush(stderr);
    abort();
}

uint64_t thread_cpu_ns(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int compare_us(const void *a, const void *b)
{
    const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

void add_target_costs(ml_vk_backend *b, const ml_vk_target *t)
{
    if (!b || !t)
        return;
    uint64_t stats[ML_VK_RESOURCE_STATS];
    ml_vk_target_resource_stats(t, stats);
    for (int i = 0; i < ML_VK_RESOURCE_STATS; i++)
        b->destroyed_resource_stats[i] += stats[i];
    uint64_t timing[16];
    ml_vk_target_timing_stats(t, timing);
    for (int i = 1; i < 16; i++)
        b->destroyed_timing[i] += timing[i];
}

void describe_rejected(const char *what, uint32_t surface, uint32_t width, uint32_t height, const nv2a_draw_batch *batch)
{
    if (!batch)
        return;
    const uint32_t stages = batch->combiners ? batch->combiners->w[53] : 0;
    fprintf(stderr, "[Vulkan] rejected %s surface=%08X size=%ux%u vertices=%u ext=%d rc=%d stages=%08X\n",
            what ? what : "draw", surface, width, height, batch->vertex_count, batch->ext_vertices != nullptr,
            batch->combiners != nullptr, stages);
    const nv2a_raw_draw *raw = batch->raw;
    if (raw) {
        fprintf(stderr, "[Vulkan] rejected raw kind=%u prim=%u indices=%u range=%u..%u ff=%d\n", raw->kind, raw->topology,
                raw->index_count, raw->index_base, raw->index_max, raw->ffp != nullptr);
        fprintf(stderr, "[Vulkan] rejected raw program=%u+%u check_out=%d constants=%d ends at", raw->program_start,
                raw->program_length, raw->check_capture != nullptr, raw->constants != nullptr);
        // The guest's slot numbers are kept inside the 136 program slots.
        if (raw->program && raw->program_start < 136)
            for (uint32_t slot = raw->program_start; slot < 136; slot++)
                if (raw->program[slot][3] & 1u)
                    fprintf(stderr, " %u", slot - raw->program_start);
        fprintf(stderr, "\n");
        for (uint32_t i = 0; i < 16; i++) {
            const nv2a_raw_stream *s = &raw->streams[i];
            if (s->host || s->size)
                fprintf(stderr, "[Vulkan] rejected attr %u type %u size %u stride %u bytes %u %s\n", i, s->type, s->size,
                        s->stride, s->span, s->host ? "array" : "constant");
        }
    }
    const nv2a_render_state *rs = batch->render_state;
    if (rs)
        fprintf(stderr,
                "[Vulkan] rejected state raw=%d alpha=%u/%04X blend=%u/%04X/%04X/%04X cull=%u/%04X/%04X depth=%u/%u/%04X "
                "stencil=%u/%04X/%04X/%04X/%04X\n",
                raw != nullptr, rs->alpha_test_enable, rs->alpha_func, rs->blend_enable, rs->blend_src, rs->blend_dst,
                rs->blend_equation, rs->cull_enable, rs->cull_face, rs->front_face, rs->depth_test_enable, rs->depth_write,
                rs->depth_func, rs->stencil_enable, rs->stencil_func, rs->stencil_fail, rs->stencil_zfail,
                rs->stencil_zpass);
    for (uint32_t stage = 0; stage < 4; stage++) {
        const nv2a_texture_desc *t = batch->stage_textures[stage];
        if (stage == 0 && !t)
            t = batch->texture;
        if (!t)
            continue;
        fprintf(stderr, "[Vulkan] texture%u address=%08X size=%ux%u format=%02X levels=%u filter=%08X address=%u/%u cube=%u\n",
                stage, t->texel_addr, t->width, t->height, t->format, t->levels, t->filter, t->wrap_u, t->wrap_v, t->cube);
    }
}

void immersive_result(int result, const nv2a_surface_desc *surface, const nv2a_draw_batch *batch)
{
    if (result == 0)
        return;
    if (result != ML_VK_UNSUPPORTED)
        ml_vk_backend_fatal(result, "immersive draw");
    left++;
    if (left <= 8) {
        describe_rejected("immersive draw", surface ? surface->color_addr : 0, surface ? surface->width : 0,
                          surface ? surface->height : 0, batch);
        fprintf(stderr, "[Vulkan] immersive draw left out (not supported)\n");
    } else if (left % 300 == 0) {
        fprintf(stderr, "[Vulkan] %u immersive draws left out (not supported)\n", left);
    }
}
