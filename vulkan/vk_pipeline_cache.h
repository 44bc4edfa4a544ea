// The renderer's shared pipeline cache across runs: at attach, the packaged
// cache (empty in this build) merged with the cache file of the save folder,
// then the recipes precompiled into it (by default before the guest starts);
// while the game runs a saver thread writes the file again whenever the
// cache has grown, looking every 600 frames; at stop a last save. With
// VULKAN_PIPELINE_EXPORT naming a folder, the cache file and the recipe file
// are copied there at start and after every successful save.
//
// Settings (through ml_env unless written whole): VULKAN_PIPELINE_CACHE (the
// file; set and empty: none; unset: "vulkan-pipelines.cache" in SAVE_DIR),
// MARLUNE_VULKAN_PRECOMPILE_THREADS and NUMBER_OF_PROCESSORS (the thread
// count), VULKAN_PRECOMPILE_WAIT (0: the guest starts at once),
// VULKAN_PIPELINE_EXPORT.
#pragma once
#include <cstdint>
#include <vulkan/vulkan.h>

// An empty cache: this build packages no cache data. -3 (count 0) for a
// missing handle or out pointer.
int ml_vk_pipeline_cache_packaged_load(VkPhysicalDevice physical, VkDevice device, VkPipelineCache *out,
                                       uint64_t *bytes);

// The cache path the settings name (malloc'd), or null for memory only.
char *ml_vk_pipeline_cache_path(void);

// The cache of a running renderer and its files.
struct ml_vk_cache_files {
    VkPipelineCache cache;
    VkDevice device;
    char *cache_path;  // null: memory only
    char *recipe_path; // null without a cache path
};

// Makes the shared cache (packaged, then the file merged in), starts the
// recipe precompilation and waits for it unless told not to. 0 with *out
// filled; a failure of the loads or the merge is returned (nothing kept).
int ml_vk_pipeline_cache_attach(VkPhysicalDevice physical, VkDevice device, ml_vk_cache_files *out);
// Every 600th completed frame: wakes the saver (started at the first call).
void ml_vk_pipeline_cache_frame(uint64_t frame);
// Stops the precompilation and the saver, saves a last time, destroys the
// cache and frees the paths. Safe when nothing was attached.
void ml_vk_pipeline_cache_detach(void);
// Saves now when there are a cache and a path ("save=ok" or "skipped");
// 1 after a successful save.
int save_pipeline_cache(void);
// Copies a file into a folder (replacing a file of that name there
// completely or not at all). 1 when copied.
int copy_file(const char *path, const char *folder);
