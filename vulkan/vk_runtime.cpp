#include "vulkan/vk_runtime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/marlune_profile.h"
#include "guest/memory_observer.h"
#include "guest/xbox_memory_layout.h"
#include "host/display_settings.h"
#include "nv2a/nv2a_texture.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline_cache.h"
#include "vulkan/vk_present.h"
#include "vulkan/vk_views.h"
#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_raw.h"
#include "platform/plat_thread.h"

namespace {

ml_vk_runtime_state runtime;
// The watch the fault entry asks (read without a lock on any faulting thread)
// and the observer record that hands it the kernel's own writes.
std::atomic<ml_guest_write_watch *> s_fault_watch;
w32_memory_observer s_write_observer;
ml_vk_device s_dev;
ml_vk_validation s_validation;
int s_has_host_config;
ml_vk_attach_config s_host_config;

const uint64_t MIB = 1ull << 20;

// ---- Switch readings ----------------------------------------------------------------------------------

// Only the exact text "0" switches it off.
uint32_t on_unless_zero(const char *v, uint32_t unset) { return v ? strcmp(v, "0") != 0 : unset; }
// Only the exact text "1" switches it on.
uint32_t exactly_one(const char *v, uint32_t unset) { return v ? strcmp(v, "1") == 0 : unset; }
// The value read as an integer, non-zero meaning on.
uint32_t number(const char *v, uint32_t unset) { return v ? atoi(v) != 0 : unset; }
// 1 for exactly "0" (a switch that turns something off), else 0.
uint32_t off_for_zero(const char *v) { return v && strcmp(v, "0") == 0; }

// A whole decimal string in lo..hi; -3 for anything else (empty, signs, spaces, trailing text).
int decimal_in(const char *v, uint32_t lo, uint32_t hi, uint32_t *out)
{
    if (!v || !*v)
        return ML_VK_BAD;
    for (const char *p = v; *p; p++)
        if (*p < '0' || *p > '9')
            return ML_VK_BAD;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = strtoull(v, &end, 10);
    if (errno || *end || n < lo || n > hi)
        return ML_VK_BAD;
    *out = (uint32_t)n;
    return ML_VK_OK;
}

const char *enabled(uint32_t on) { return on ? "enabled" : "disabled"; }

// ---- Callbacks the runtime puts into the record ----------------------------------------------------

int wide_view(uint64_t) { return (int)zel_wide_get(); }

float display_scale(uint64_t) { return zel_scale_getf(); }

// The write watch: "0" off, "1" asked for (refused beside RECOMP_WATCH), unset
// on unless RECOMP_WATCH is set. Answers 0 off, 1 on, -3 refused.
int write_watch_wanted(void)
{
    const char *v = ml_env("VULKAN_WRITE_WATCH");
    const int debug_watch = getenv("RECOMP_WATCH") != nullptr;
    if (!v)
        return debug_watch ? 0 : 1;
    if (strcmp(v, "0") == 0)
        return 0;
    if (strcmp(v, "1") == 0)
        return debug_watch ? ML_VK_BAD : 1;
    return ML_VK_BAD;
}

// ---- The instance and device, made early on a thread of their own ------------------------------------

// The device thread's record: started by ml_vk_runtime_prepare, joined by the
// start (or the stop) before anything reads s_dev; the thread writes s_dev,
// s_validation and result, nothing else touches them until the join.
struct device_job {
    plat_thread thread;
    int started;
    int validation;
    VkResult result;
};
device_job s_job;
std::atomic<uint32_t> s_devices_made{0};

// MARLUNE_VULKAN_VALIDATION set and not "0".
int validation_wanted(void)
{
    const char *v = getenv("MARLUNE_VULKAN_VALIDATION");
    return v && *v && strcmp(v, "0") != 0;
}

// Makes the instance and the device into s_dev (with the validation layer
// when asked); what is made stays in s_dev for the stop to close on failure.
VkResult make_device(int validation)
{
    s_validation.messages.store(0);
    s_validation.hook = nullptr;
    s_validation.messenger = VK_NULL_HANDLE;
    VkResult r = ml_vk_instance_create(&s_dev, validation ? &s_validation : nullptr);
    if (r == VK_SUCCESS)
        r = ml_vk_device_open(&s_dev);
    if (r == VK_SUCCESS)
        s_devices_made.fetch_add(1, std::memory_order_relaxed);
    return r;
}

int device_thread(void *)
{
    s_job.result = make_device(s_job.validation);
    return 0;
}

// Waits for the device thread when one was started: 1 and its result in *r,
// else 0.
int join_device_thread(VkResult *r)
{
    if (!s_job.started)
        return 0;
    plat_thread_join(s_job.thread, nullptr);
    s_job.started = 0;
    *r = s_job.result;
    return 1;
}

int fail(VkResult r)
{
    fprintf(stderr, "[Vulkan] initialization failed: VkResult=%d; guest not started\n", (int)r);
    ml_vk_runtime_stop();
    return 0;
}

} // namespace

// ---- attach -------------------------------------------------------------------------------------------

int ml_vk_immersive_test_size(const char *text, uint32_t *width, uint32_t *height)
{
    uint32_t w = 1024, h = 1024;
    if (text) {
        char tail = 0;
        if (sscanf(text, "%ux%u%c", &w, &h, &tail) != 2)
            return ML_VK_BAD;
    }
    if (w < 256 || w > 4096 || h < 256 || h > 4096)
        return ML_VK_BAD;
    *width = w;
    *height = h;
    return ML_VK_OK;
}

int ml_vk_attach_switches(ml_vk_attach_config *c, int compute)
{
    const game_profile *p = marlune_profile();
    const uint32_t cmp = compute ? 1 : 0;
    const char *v;
    c->resident_color = on_unless_zero(ml_env("VULKAN_RESIDENT_COLOR"), 1);
    c->texture_cache = on_unless_zero(ml_env("VULKAN_TEXTURE_CACHE"), 1);
    c->gpu_render_textures = number(ml_env("VULKAN_GPU_RENDER_TEXTURES"), c->resident_color && c->texture_cache);
    v = ml_env("VULKAN_COMPLETION_DEPTH");
    c->completion_keeps_depth = v ? (atoi(v) != 0 ? 0 : 1) : 1;
    c->lazy_completion = number(ml_env("VULKAN_LAZY_COMPLETION"), 1);
    c->lazy_flip = number(ml_env("VULKAN_LAZY_FLIP"), p->lazy_flips != 0);

    uint32_t entries = 0, mib = 0;
    const char *entries_text = ml_env("VULKAN_TEXTURE_CACHE_ENTRIES");
    const char *mib_text = ml_env("VULKAN_TEXTURE_CACHE_MIB");
    if (entries_text && decimal_in(entries_text, 1, 4096, &entries) != ML_VK_OK)
        return ML_VK_BAD;
    if (mib_text && decimal_in(mib_text, 1, 1024, &mib) != ML_VK_OK)
        return ML_VK_BAD;

    v = ml_env("VULKAN_GPU_DEPTH_PACK");
    c->gpu_depth_pack = (v && atoi(v) == 0) ? 0 : cmp;
    v = ml_env("VULKAN_GPU_TEXTURE_DECODE");
    c->gpu_texture_decode = (v && atoi(v) == 0) ? 0 : cmp;
    v = ml_env("VULKAN_GPU_COLOR_PACK");
    c->gpu_color_pack = (v && atoi(v) == 0) ? 0 : cmp;
    c->size_aware_eviction = number(ml_env("VULKAN_SIZE_AWARE_EVICTION"), 1);
    v = ml_env("VULKAN_GPU_MORTON_DEPTH");
    c->gpu_morton_depth = (v && atoi(v) == 0) ? 0 : c->gpu_depth_pack;
    v = ml_env("VULKAN_GPU_MORTON_COLOR");
    c->gpu_morton_color = (v && atoi(v) == 0) ? 0 : c->gpu_color_pack;
    v = ml_env("VULKAN_GPU_FIXED");
    if (v && strcmp(v, "0") == 0)
        c->gpu_transforms = 0;
    c->batch_draws = on_unless_zero(ml_env("VULKAN_BATCH_DRAWS"), 1);
    c->batch_limit = 64;
    v = ml_env("VULKAN_BATCH_LIMIT");
    if (v && decimal_in(v, 1, 512, &c->batch_limit) != ML_VK_OK)
        return ML_VK_BAD;
    c->resident_depth = exactly_one(ml_env("VULKAN_RESIDENT_DEPTH"), c->gpu_depth_pack);
    c->depth_gpu_copy_off = off_for_zero(ml_env("VULKAN_DEPTH_GPU_COPY"));
    c->reuse_clean_depth = number(ml_env("VULKAN_REUSE_CLEAN_DEPTH"), 0);
    c->multiple_depth = number(ml_env("VULKAN_MULTIPLE_DEPTH"), c->resident_depth && !c->reuse_clean_depth);
    c->depth_clear_skip_off = off_for_zero(ml_env("VULKAN_DEPTH_CLEAR_SKIP"));
    c->quantized_depth = exactly_one(ml_env("VULKAN_QUANTIZED_DEPTH"), c->resident_depth);
    const char *quant_draw = ml_env("VULKAN_DEPTH_QUANT_DRAW");
    const char *quant_inline = ml_env("VULKAN_DEPTH_QUANT_INLINE");
    c->depth_quant_draw = exactly_one(quant_draw, 0);
    c->depth_quant_inline = exactly_one(quant_inline, 0);
    c->depth_quant_fragment =
        exactly_one(ml_env("VULKAN_DEPTH_QUANT_FRAGMENT"), (!quant_draw && !quant_inline) ? c->quantized_depth : 0);
    c->depth_packed_off = off_for_zero(ml_env("VULKAN_DEPTH_PACKED"));
    c->texture_write_watch_off = off_for_zero(ml_env("VULKAN_TEXTURE_WRITE_WATCH"));

    // The texture cache's size; the stereo budget in 64 bits (eyes up to 4096 x 4096).
    if (!c->immersive_view) {
        c->texture_cache_budget = (mib_text ? mib : 256) * MIB;
        if (entries_text)
            c->texture_cache_entries = entries;
        else if (c->texture_cache_entries == 0)
            c->texture_cache_entries = 4096;
    } else {
        c->texture_cache_budget =
            mib_text ? mib * MIB : (uint64_t)c->eye_width * (uint64_t)c->eye_height * 192ull + 128 * MIB;
        c->texture_cache_entries = entries_text ? entries : 0;
    }

    if (c->completion_keeps_depth == 1)
        fprintf(stderr, "[Vulkan] guest completions keep resident depth on the GPU\n");
    if (c->lazy_completion)
        fprintf(stderr, "[Vulkan] lazy guest completion: enabled\n");
    if (c->lazy_flip)
        fprintf(stderr, "[Vulkan] lazy flips: enabled\n");
    fprintf(stderr, "[Vulkan] texture cache budget: %zuMiB\n", (size_t)(c->texture_cache_budget / MIB));
    fprintf(stderr, "[Vulkan] D24/D32 guest depth GPU conversion: %s\n", enabled(c->gpu_depth_pack));
    fprintf(stderr, "[Vulkan] raw fixed/program GPU transforms: %s\n", enabled(c->gpu_transforms));
    fprintf(stderr, "[Vulkan] resident command batches: %s\n", enabled(c->batch_draws));
    fprintf(stderr, "[Vulkan] command batch draw limit: %u\n", c->batch_limit);
    fprintf(stderr, "[Vulkan] resident color targets: %s\n", enabled(c->resident_color));
    fprintf(stderr, "[Vulkan] immutable GPU render-target sampling: %s\n", enabled(c->gpu_render_textures));
    const char *residency = !c->quantized_depth        ? "disabled"
                            : c->depth_quant_fragment ? "native-style fragment rounding"
                            : c->depth_quant_inline   ? "same-subpass input draw"
                            : c->depth_quant_draw     ? "depth-only draw"
                                                      : "compute";
    fprintf(stderr, "[Vulkan] exact quantized D32 depth residency: %s\n", residency);
    fprintf(stderr, "[Vulkan] resident D24 depth targets: %s\n", enabled(c->resident_depth));
    fprintf(stderr, "[Vulkan] retained dirty depth owners: %s\n", enabled(c->multiple_depth));
    return ML_VK_OK;
}

int ml_vk_attach(ml_vk_attach_config *c, int compute, int register_backend, ml_vk_backend **backend)
{
    const game_profile *p = marlune_profile();
    c->guest_base = xbox_GetMemoryOffset();
    c->guest_span = g_xbox_total_ram + 0x80000000ull;
    c->decode_texture = nv2a_backend_decode_texture;
    ml_vk_vertex_program_loop_init();

    const int watch = write_watch_wanted();
    if (watch < 0)
        return ML_VK_BAD;
    c->write_watch = nullptr;
    if (watch && !s_fault_watch.load(std::memory_order_acquire)) {
        void *bases[2];
        uint64_t sizes[2];
        const int n = xbox_GetContiguousViews(bases, sizes, 2);
        if (n <= 0)
            return ML_VK_UNSUPPORTED;
        ml_guest_write_view views[2];
        for (int i = 0; i < n; ++i)
            views[i] = {bases[i], sizes[i]};
        ml_guest_write_watch *w = ml_guest_write_watch_create(views, (size_t)n);
        if (!w)
            return ML_VK_UNSUPPORTED;
        s_write_observer = ml_guest_write_watch_observer(w);
        s_fault_watch.store(w, std::memory_order_release);
        w32_set_memory_observer(&s_write_observer);
        runtime.write_watch = w;
        fprintf(stderr, "[Vulkan] exact write tracking: %zu contiguous backing view(s), unsupported pages compare "
                        "exactly\n",
                (size_t)n);
    }
    c->write_watch = s_fault_watch.load(std::memory_order_acquire);

    const int r = ml_vk_attach_switches(c, compute);
    if (r != ML_VK_OK)
        return r;

    // The runtime's presenters; a host's own RGBA presenter is called by them.
    const int host_presents = s_has_host_config && s_host_config.present;
    c->present = ml_vk_present;
    if (!host_presents)
        c->present_bgra = ml_vk_present_bgra;
    if (!c->lens_callbacks[0] && !c->lens_callbacks[1]) {
        c->lens_callbacks[0] = p->lens_callbacks[0];
        c->lens_callbacks[1] = p->lens_callbacks[1];
    }
    if (!(c->lens_scale > 0.0f)) {
        const char *v = ml_env("VULKAN_LENS_SCALE");
        const float s = v ? strtof(v, nullptr) : 0.0f;
        c->lens_scale = (s >= 1.0f && s <= 4.0f) ? s : 4.0f;
    }
    if (!c->fatal)
        c->fatal = ml_vk_runtime_fatal;

    // The shared pipeline cache, its file and the recipes precompiled into it.
    if (!c->pipeline_cache) {
        ml_vk_cache_files files;
        const int r = ml_vk_pipeline_cache_attach(c->physical_device, c->device, &files);
        if (r != ML_VK_OK)
            return r;
        runtime.pipeline_cache = files.cache;
        runtime.cache_device = files.device;
        runtime.cache_path = files.cache_path;
        runtime.recipe_path = files.recipe_path;
        c->pipeline_cache = files.cache;
    }
    int result = ml_vk_backend_create(c, backend);
    if (result != ML_VK_OK)
        return result;
    if (register_backend)
        result = ml_vk_backend_attach(*backend);
    return result;
}

// ---- Start and stop -------------------------------------------------------------------------------------

const ml_vk_runtime_state *ml_vk_runtime(void) { return &runtime; }

ml_vk_runtime_state *ml_vk_runtime_block(void) { return &runtime; }

const ml_vk_attach_config *ml_vk_runtime_host_config(void) { return s_has_host_config ? &s_host_config : nullptr; }

int ml_vk_runtime_configure(const ml_vk_attach_config *config)
{
    if (runtime.instance || runtime.device || runtime.backend)
        return 0;
    if (!config) {
        s_has_host_config = 0;
        memset(&s_host_config, 0, sizeof s_host_config);
        return 1;
    }
    if (!config->physical_device || !config->device || !config->queue ||
        (config->host_lock == nullptr) != (config->host_unlock == nullptr))
        return 0;
    s_host_config = *config;
    s_has_host_config = 1;
    return 1;
}

int ml_vk_runtime_prepare(void)
{
    if (runtime.instance || runtime.device || runtime.backend || s_job.started || s_has_host_config)
        return 0;
    const int validation = validation_wanted();
    // A missing layer is reported by the start, in its place among the start lines.
    if (validation && !ml_vk_validation_layer_present())
        return 0;
    s_job.validation = validation;
    s_job.result = VK_NOT_READY;
    s_job.started = plat_thread_create(&s_job.thread, "vk device", 0, 0, device_thread, nullptr);
    return s_job.started;
}

uint32_t ml_vk_runtime_devices_made(void) { return s_devices_made.load(std::memory_order_relaxed); }

int ml_vk_runtime_start(void)
{
    if (runtime.instance || runtime.device || runtime.backend)
        return 0;
    VkResult prepared = VK_SUCCESS;
    const int was_prepared = join_device_thread(&prepared);
    // The back end draws every frame; only "0" leaves the frames to the
    // front end's CPU rasteriser (the reference road of the renderer's tests).
    const char *reg = getenv("MARLUNE_VULKAN_BACKEND");
    const int register_backend = !(reg && strcmp(reg, "0") == 0);

    if (s_has_host_config) {
        // The host's device serves; one made early for nothing goes again.
        if (was_prepared)
            ml_vk_device_close(&s_dev);
        ml_vk_attach_config config = s_host_config;
        const int r = ml_vk_attach(&config, 1, register_backend, &runtime.backend);
        if (r != ML_VK_OK)
            return fail((VkResult)r);
        runtime.attached = (uint32_t)register_backend;
        fprintf(stderr, "[Vulkan] direct NV2A backend on host-selected Vulkan device; OpenGL excluded from this build\n");
        return 1;
    }

    const int validation = was_prepared ? s_job.validation : validation_wanted();
    if (validation && !was_prepared && !ml_vk_validation_layer_present()) {
        fprintf(stderr, "[Vulkan] MARLUNE_VULKAN_VALIDATION: the validation layer is not installed "
                        "(Debian package vulkan-validationlayers)\n");
        return fail((VkResult)ML_VK_UNSUPPORTED);
    }
    runtime.validation = (uint32_t)validation;
    const VkResult r = was_prepared ? prepared : make_device(validation);
    runtime.instance = s_dev.instance;
    if (r != VK_SUCCESS) {
        if (r == VK_ERROR_INCOMPATIBLE_DRIVER || r == VK_ERROR_INITIALIZATION_FAILED || r == (VkResult)ML_VK_BAD)
            fprintf(stderr, "[Vulkan] no Vulkan device with a graphics queue: a Vulkan driver is needed "
                            "(Debian package mesa-vulkan-drivers provides one)\n");
        return fail(r);
    }
    runtime.device = s_dev.device;
    runtime.physical_device = s_dev.physical_device;
    runtime.queue = s_dev.queue;
    runtime.queue_family = s_dev.queue_family;

    const game_profile *p = marlune_profile();
    ml_vk_attach_config config;
    memset(&config, 0, sizeof config);
    config.physical_device = s_dev.physical_device;
    config.device = s_dev.device;
    config.queue = s_dev.queue;
    config.queue_family = s_dev.queue_family;
    config.precise_occlusion = s_dev.enabled.occlusionQueryPrecise;
    config.gpu_transforms = s_dev.enabled.depthClamp && s_dev.enabled.shaderClipDistance;
    config.wide_view = wide_view;
    config.display_scale = display_scale;
    config.fatal = ml_vk_runtime_fatal;
    config.extent_bound = p->extent_bound;
    if (p->zones_on) {
        const uint32_t n = p->zone_count < 10 ? p->zone_count : 10;
        for (uint32_t i = 0; i < n; i++) {
            const screen_zone *z = &p->screen_zones[i];
            // The horizontal anchor is the direction's low byte, signed.
            config.zones[i] = {z->x0, z->y0, z->x1, z->y1, (int32_t)(int8_t)(z->direction & 0xFFu)};
        }
        config.zone_count = n;
    }

    // The desktop stereo test: the views' desktop head is the view source and
    // the window its presenter (each stereo frame published to the test's frame
    // mailbox, taken back and shown side by side); the mailbox is made here.
    if (ml_env("IMMERSIVE_TEST") && config.gpu_transforms) {
        uint32_t w = 0, h = 0;
        if (ml_vk_immersive_test_size(ml_env("IMMERSIVE_TEST_SIZE"), &w, &h) != ML_VK_OK)
            return fail((VkResult)ML_VK_BAD);
        const ml_vk_views *views = ml_vk_views_get();
        if (views && views->stereo_test_view && views->stereo_test_present) {
            if (views->stereo_test_start) {
                const int e = views->stereo_test_start(s_dev.physical_device, s_dev.device);
                if (e != ML_VK_OK)
                    return fail((VkResult)e);
            }
            config.immersive_view = views->stereo_test_view;
            config.immersive_present = views->stereo_test_present;
            config.eye_width = w;
            config.eye_height = h;
            config.lens_focal = p->lens_focal_length;
            memcpy(config.lens_parameters, p->lens_parameters, sizeof config.lens_parameters);
            memcpy(config.lens_switches, p->lens_switches, sizeof config.lens_switches);
            fprintf(stderr, "[Vulkan] immersive test view: each eye %ux%u, lens focal %.1f\n", w, h,
                    (double)config.lens_focal);
        } else {
            fprintf(stderr, "[Vulkan] immersive test view: each eye %ux%u requested; no stereo view in this "
                            "program\n",
                    w, h);
        }
    }

    const int compute = (s_dev.queue_flags & VK_QUEUE_COMPUTE_BIT) != 0;
    const int result = ml_vk_attach(&config, compute, register_backend, &runtime.backend);
    if (result != ML_VK_OK)
        return fail((VkResult)result);
    runtime.attached = (uint32_t)register_backend;
    fprintf(stderr, "[Vulkan] direct NV2A backend on %s; OpenGL excluded from this build\n", s_dev.properties.deviceName);
    if (!register_backend)
        fprintf(stderr, "[Vulkan] back end not registered: the CPU rasteriser draws the frames "
                        "(MARLUNE_VULKAN_BACKEND=0)\n");
    return 1;
}

void ml_vk_runtime_stop(void)
{
    // A device made early and never started with goes with the rest.
    VkResult prepared;
    if (join_device_thread(&prepared) && !runtime.instance)
        runtime.validation = (uint32_t)s_job.validation;
    // Back end first: it unregisters from the front end before anything it
    // uses goes away. Recipes, the stereo mailbox, the interpolator, the cache
    // saver and the write watch stop here, in that order, as they are built.
    ml_vk_backend_destroy(runtime.backend);
    runtime.backend = nullptr;
    // The stereo test's mailbox after the back end: its eye targets are gone, so no take-back is pending.
    const ml_vk_views *views = ml_vk_views_get();
    if (views && views->stereo_test_stop)
        views->stereo_test_stop();
    // The precompilation and the saver end, the cache is saved once more and goes.
    ml_vk_pipeline_cache_detach();
    runtime.pipeline_cache = VK_NULL_HANDLE;
    runtime.cache_path = runtime.recipe_path = nullptr;
    // The watch: no new brackets reach it once the observer is gone; brackets
    // still open (a guest thread inside a file read at exit) keep it serving
    // faults rather than pull the pages from under them.
    if (runtime.write_watch) {
        w32_set_memory_observer(nullptr);
        const int r = ml_guest_write_watch_shutdown((ml_guest_write_watch *)runtime.write_watch, 200);
        if (r < 0)
            ml_vk_runtime_fatal(-13, "write tracker still has active leases at shutdown");
        if (r > 0)
            s_fault_watch.store(nullptr, std::memory_order_release);
        runtime.write_watch = nullptr;
    }
    // The interpolator goes before its device.
    ml_vk_present_reset();
    const uint32_t validation = runtime.validation;
    ml_vk_device_close(&s_dev);
    free(runtime.bgra);
    free(runtime.capture);
    memset(&runtime, 0, sizeof runtime);
    // Counted after the device and the instance are gone: objects left alive
    // are reported at their destruction.
    if (validation)
        fprintf(stderr, "[Vulkan] validation messages: %u\n", s_validation.messages.load());
}

int ml_vk_runtime_write_fault(void *address, const plat_fault_record *record)
{
    ml_guest_write_watch *w = s_fault_watch.load(std::memory_order_acquire);
    return w ? ml_guest_write_watch_fault(w, address, ml_guest_write_fault_is_write(record)) : 0;
}

void ml_vk_runtime_fatal(int32_t result, const char *what)
{
    fprintf(stderr, "[Vulkan] fatal %s: VkResult=%d, frame=%llu\n", what ? what : "(unnamed)", (int)result,
            (unsigned long long)runtime.frame);
    fflush(stderr);
    abort();
}
