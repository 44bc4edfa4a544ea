// Pipeline precompilation: at start the recipes of the recipe file and the
// packaged ones are built on up to 16 threads (16 MiB stacks) into the shared
// pipeline cache and thrown away, so that the game's own builds find them in
// the cache; while the game runs, every pipeline it builds is appended to the
// recipe file once, and specialised pipelines that are not known yet are
// built by one background thread while the draw goes on without them.
//
// One recipe state per process. Start, wait and stop run on the thread that
// starts the renderer; notes and deferrals come from the drawing threads.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vulkan/vulkan.h>

#include "platform/plat_thread.h"

#include "vulkan/vk_recipe_file.h"

// Recipes packaged in the program: read-only records that a title's program
// installs at load (the stand-in's are harvested at build time); none when
// the program carries none.
extern const ml_vk_recipe *ml_vk_packaged_recipes;
extern const ml_vk_recipe *ml_vk_packaged_recipes_end;

// A thread that sleeps on its condition variable until it has work or is
// told to stop; its owner's fields share the lock.
struct ml_vk_worker {
    std::mutex lock;
    std::condition_variable wake;
    plat_thread thread = {};
    int started = 0;
    int stop = 0;
};
// Tells the worker to stop, wakes it, joins it when it was started, and
// leaves it ready to start again.
void ml_vk_worker_stop(ml_vk_worker *worker);

// Loads the recipe set (file, then packaged), rewrites a recipe file that
// held records of another layout (through a temporary file and a rename),
// opens the file for appending and starts min(threads, 16) precompile
// threads. 0 when the file is open for appending; -3 for a missing argument
// or an empty path, and -3 (the threads running) when the file cannot be
// opened. A running precompilation is stopped first.
int ml_vk_target_recipes_start(VkDevice device, VkPipelineCache cache, const char *path, uint32_t threads);
// Waits until every precompile thread is done, reporting progress through
// ml_vk_target_recipes_progress every 250 ms and a log line every 2 s;
// returns the number of recipes built.
uint32_t ml_vk_target_recipes_wait(void);
// Stops and joins the background builder and the precompile threads, closes
// the recipe file and frees the set. Safe when nothing runs.
void ml_vk_target_recipes_stop(void);

// Identity set of the running precompilation; the caller holds the recipe lock.
int recipe_seen(uint64_t identity);
// Builds the recipe's pipeline (render pass, layout, pipeline) into the
// recipe cache and destroys it again; -3 for a record that fails its checks.
VkResult recipe_build(const ml_vk_recipe *recipe);

// A pipeline a target built during a draw: appended to the recipe file (and
// flushed) when its identity is new. 1 when it was new, 0 otherwise; both
// are counted (the status, and a line at the stop while the file is open).
int ml_vk_recipes_note(VkDevice device, const ml_vk_recipe *recipe);

// What a draw does with a pipeline it does not have yet.
enum {
    ML_VK_DEFER_NONE = 0,    // build it in the draw
    ML_VK_DEFER_GENERIC = 1, // queued: draw with the generic key meanwhile
    ML_VK_DEFER_SKIP = 2,    // queued: leave the draw out (vertex-program keys)
};
// A specialised key (vertex program, specialised combiner or fixed-function
// fetch constants) whose identity is neither seen nor queued goes to the
// background builder when MARLUNE_VULKAN_ASYNC_PIPELINES allows it (unset or
// a non-zero number) and a precompilation was started.
int ml_vk_recipes_defer(VkDevice device, const ml_vk_recipe *recipe);
// The generic form of a key: no combiner specialisation, no fetch constants.
void ml_vk_pipeline_key_generic(ml_vk_pipeline_key *key);

// Counters of the running precompilation, for tests and reports.
struct ml_vk_recipes_status {
    size_t count;        // recipes in the set
    uint32_t threads;    // precompile threads started
    uint32_t built, failed, finished;
    uint32_t file_open;  // the recipe file is open for appending
    uint32_t background_built, background_generic, background_skipped;
    // Pipelines built in draws since the start: known to the recipes (from
    // the cache) and new ones (from scratch). The stop reports them.
    uint32_t draw_known, draw_new;
};
void ml_vk_recipes_status_get(ml_vk_recipes_status *out);
// Installs the packaged recipes used by later starts (null, null: none):
// a program's generated set at load, or a test's.
void ml_vk_recipes_packaged_set(const ml_vk_recipe *begin, const ml_vk_recipe *end);
// For tests: read MARLUNE_VULKAN_ASYNC_PIPELINES again at the next deferral.
void ml_vk_recipes_async_reset(void);
