// The shared pipeline cache of a running renderer: set-up with its file and
// the recipes, the saver thread, the last save and the export copies.
#include "vulkan/vk_pipeline_cache.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest/marlune_profile.h"
#include "platform/plat_proc.h"
#include "platform/plat_thread.h"
#include "vulkan/vk_fn.h"
#include "vulkan/vk_pipeline_cache_file.h"
#include "vulkan/vk_recipes.h"
#include "vulkan/vk_records.h"

namespace {

// Owns the running renderer's one pipeline cache and decides when it is loaded, written and
// destroyed. Attach fills s_files and starts the recipe work. Frame calls then wake the saver
// thread, which writes the file when the cache's data is larger than the size last noted. Detach
// stops the recipes and the saver before it saves and destroys the cache, and attach runs detach
// first, so one cache replaces another in that order. s_saver carries the requests from the frame
// calls to the thread.
ml_vk_cache_files s_files;

struct saver_state {
    ml_vk_worker worker; // its lock guards the fields below
    // 1 asks the saver for one look at the cache; several requests before it wakes merge into one.
    int pending = 0;
    // Data size the next look is compared with; 0 makes the first non-empty cache count as grown.
    uint64_t last_size = 0;
};
saver_state s_saver;

enum : uint64_t { SAVE_EVERY_FRAMES = 600 };

const char *export_folder(void)
{
    const char *v = ml_env("VULKAN_PIPELINE_EXPORT");
    return v && *v ? v : nullptr;
}

void export_files(void)
{
    const char *folder = export_folder();
    if (!folder)
        return;
    // A null path, as with no recipe file, makes copy_file return 0, so neither path needs a test
    // here.
    copy_file(s_files.cache_path, folder);
    copy_file(s_files.recipe_path, folder);
}

// The cache's data size; 0 when the query fails.
int cache_size(uint64_t *size)
{
    size_t n = 0;
    const VkResult r = ml_vk_fn_of(s_files.device)->GetPipelineCacheData(s_files.device, s_files.cache, &n, nullptr);
    *size = n;
    return r == VK_SUCCESS;
}

int saver_main(void *)
{
    std::unique_lock<std::mutex> hold(s_saver.worker.lock);
    for (;;) {
        // Stop is tested before pending, so a request still open at shutdown is dropped; detach
        // does the last save itself.
        if (s_saver.worker.stop)
            break;
        if (!s_saver.pending) {
            // The wait sits in the loop, so a wake without a request just tests both flags again.
            s_saver.worker.wake.wait(hold);
            continue;
        }
        // Cleared before the lock is released, so a request that arrives during the save stays set
        // and gets its own pass.
        s_saver.pending = 0;
        const uint64_t last = s_saver.last_size;
        // The size query and the file write run unlocked; otherwise a frame call would block on
        // the disk.
        hold.unlock();
        uint64_t size = 0;
        const int grown = cache_size(&size) && size > last;
        if (grown) {
            const int ok = ml_vk_pipeline_cache_file_save(s_files.device, s_files.cache, s_files.cache_path);
            fprintf(stderr, "[Vulkan pipeline cache] save=%s\n", ok ? "ok" : "skipped");
            if (ok)
                export_files();
        }
        hold.lock();
        // Notes the size measured before the save. If 5000 was measured and the cache reaches 5200
        // while saving, the next look sees 5200 > 5000 and writes again.
        if (grown)
            s_saver.last_size = size;
    }
    return 0;
}

// "0" (or another spelling of the integer 0) only.
int integer_zero(const char *v)
{
    if (!v || !*v)
        return 0;
    char *end = nullptr;
    // The whole text must be a number: "0" and "00" pass, "0x" stops at the x, and "off" has no
    // digits, so both fail.
    return strtol(v, &end, 10) == 0 && end != v && *end == 0;
}

} // namespace

int ml_vk_pipeline_cache_packaged_load(VkPhysicalDevice physical, VkDevice device, VkPipelineCache *out,
                                       uint64_t *bytes)
{
    if (bytes)
        *bytes = 0;
    if (!physical || !device || !out)
        return ML_VK_BAD;
    return ml_vk_pipeline_cache_memory_load(physical, device, nullptr, 0, out, bytes);
}

char *ml_vk_pipeline_cache_path(void)
{
    const char *v = ml_env("VULKAN_PIPELINE_CACHE");
    if (v)
        return *v ? strdup(v) : nullptr;
    const char *save = ml_env("SAVE_DIR");
    if (!save || !*save)
        return nullptr;
    // sizeof counts the terminator: a SAVE_DIR of "/s" gives 2 + 24 = 26 bytes.
    const size_t n = strlen(save) + sizeof "/vulkan-pipelines.cache";
    char *p = (char *)malloc(n);
    if (p)
        snprintf(p, n, "%s/vulkan-pipelines.cache", save);
    return p;
}

int ml_vk_pipeline_cache_attach(VkPhysicalDevice physical, VkDevice device, ml_vk_cache_files *out)
{
    if (!physical || !device || !out)
        return ML_VK_BAD;
    memset(out, 0, sizeof *out);
    // Saves and destroys an earlier cache and frees its paths before s_files is overwritten.
    ml_vk_pipeline_cache_detach();
    const ml_vk_fn *vk = ml_vk_fn_of(device);
    char *path = ml_vk_pipeline_cache_path();
    VkPipelineCache cache = VK_NULL_HANDLE;
    uint64_t packaged = 0, loaded = 0;
    int r = ml_vk_pipeline_cache_packaged_load(physical, device, &cache, &packaged);
    if (r == ML_VK_OK && path) {
        VkPipelineCache file_cache = VK_NULL_HANDLE;
        r = ml_vk_pipeline_cache_file_load(physical, device, path, &file_cache, &loaded);
        // A missing or refused file still loads as an empty cache with loaded 0, and then there is
        // nothing to merge.
        if (r == ML_VK_OK && loaded)
            r = (int)vk->MergePipelineCaches(device, cache, 1, &file_cache);
        // Merging copies the contents, so the source cache is destroyed whether or not the merge
        // succeeded.
        if (file_cache)
            vk->DestroyPipelineCache(device, file_cache, nullptr);
    }
    if (r != ML_VK_OK) {
        if (cache)
            vk->DestroyPipelineCache(device, cache, nullptr);
        free(path);
        return r;
    }
    s_files.cache = cache;
    s_files.device = device;
    // s_files takes over the path here; the copy given to the caller shares the pointer, which
    // detach frees.
    s_files.cache_path = path;
    s_saver.last_size = 0;
    // Measured after the merge and before the recipes start, so pipelines they add count as
    // growth.
    if (loaded)
        cache_size(&s_saver.last_size);
    fprintf(stderr, "[Vulkan pipeline cache] packaged_bytes=%zu loaded_bytes=%zu path=%s\n", (size_t)packaged,
            (size_t)loaded, path ? path : "(memory only)");
    if (path) {
        s_files.recipe_path = ml_vk_recipe_path(path);
        if (s_files.recipe_path) {
            ml_vk_target_recipes_start(device, cache, s_files.recipe_path, ml_vk_precompile_threads());
            // An unset setting is not zero, so the default is to wait.
            if (!integer_zero(ml_env("VULKAN_PRECOMPILE_WAIT")))
                ml_vk_target_recipes_wait();
        }
        export_files();
    }
    *out = s_files;
    return ML_VK_OK;
}

void ml_vk_pipeline_cache_frame(uint64_t frame)
{
    // Frames 600 and 1200 pass; 0 and 599 return. Without a file path no thread is ever started.
    if (!frame || frame % SAVE_EVERY_FRAMES || !s_files.cache || !s_files.cache_path)
        return;
    std::lock_guard<std::mutex> hold(s_saver.worker.lock);
    if (!s_saver.worker.started && !s_saver.worker.stop)
        s_saver.worker.started = plat_thread_create(&s_saver.worker.thread, "vk cache saver", 0, 0, saver_main, nullptr);
    s_saver.pending = 1;
    s_saver.worker.wake.notify_one();
}

int save_pipeline_cache(void)
{
    if (!s_files.cache || !s_files.cache_path)
        return 0;
    const int ok = ml_vk_pipeline_cache_file_save(s_files.device, s_files.cache, s_files.cache_path);
    fprintf(stderr, "[Vulkan pipeline cache] save=%s\n", ok ? "ok" : "skipped");
    if (ok)
        export_files();
    return ok;
}

void ml_vk_pipeline_cache_detach(void)
{
    // The recipe work builds into this cache, so it ends before the last save and the destruction.
    ml_vk_target_recipes_stop();
    ml_vk_worker_stop(&s_saver.worker);
    {
        std::lock_guard<std::mutex> hold(s_saver.worker.lock);
        s_saver.pending = 0;
        s_saver.last_size = 0;
    }
    save_pipeline_cache();
    if (s_files.cache && s_files.device)
        ml_vk_fn_of(s_files.device)->DestroyPipelineCache(s_files.device, s_files.cache, nullptr);
    free(s_files.cache_path);
    free(s_files.recipe_path);
    memset(&s_files, 0, sizeof s_files);
}

int copy_file(const char *path, const char *folder)
{
    if (!path || !folder || !*folder)
        return 0;
    size_t size = 0;
    char *data = plat_proc_read_file(path, &size);
    if (!data)
        return 0;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    // The 2 extra bytes are for the slash and the terminator.
    const size_t n = strlen(folder) + strlen(name) + 2;
    char *target = (char *)malloc(n);
    int ok = 0;
    if (target) {
        snprintf(target, n, "%s/%s", folder, name);
        // No separate head is passed, because the data read already holds the complete file.
        ok = ml_vk_file_replace(target, nullptr, 0, data, size);
        if (ok)
            fprintf(stderr, "[Vulkan pipelines] exported %s (%zu bytes)\n", target, size);
    }
    free(target);
    free(data);
    return ok;
}
