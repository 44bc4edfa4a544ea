// The recipe file and the recipe set: what a pipeline needs to be built again
// in a later run, the record that holds it, the checks a record passes before
// it is ever built, the identity that keeps each pipeline once per set and
// per file, and the reading of a file whose tail a crash may have cut.
//
// The file is a plain sequence of 2,704-byte records, no header,
// little-endian: 8 bytes magic "VKRP" 01 A9 00 00, u32 target width and
// height (1..16,384), u32 depth format (129 or 130), u32 render-pass variant
// (0, or 1 with depth also an input attachment), then the 2,680-byte
// pipeline key. A record that fails a check, and a cut tail shorter than a
// record, count as "of another layout" and are never built.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vulkan/vulkan.h>

#include "vulkan/vk_records.h"

struct ml_vk_recipe {
    uint8_t magic[8];
    uint32_t width;
    uint32_t height;
    uint32_t depth_format; // 129 D24_UNORM_S8_UINT or 130 D32_SFLOAT_S8_UINT
    uint32_t variant;      // 1: depth also an input attachment
    ml_vk_pipeline_key key;
};
static_assert(sizeof(ml_vk_recipe) == 2704, "recipe record is 2,704 bytes");
static_assert(offsetof(ml_vk_recipe, key) == 24, "recipe key offset");

extern const uint8_t ml_vk_recipe_magic[8];

enum { ML_VK_RECIPE_MAX_SIDE = 16384 };

// A record for a target's pipeline. The key's depth description is stored
// as data: its structure type is set and its pointer, padding and flags are
// zeroed, so no address of this process reaches the file.
void ml_vk_recipe_make(ml_vk_recipe *out, uint32_t width, uint32_t height, uint32_t depth_format, uint32_t variant,
                       const ml_vk_pipeline_key *key);
// 1 when every field is in range and the key passes the pipeline builder's checks.
int ml_vk_recipe_valid(const ml_vk_recipe *recipe);
// The identity of a record for a device (foveated pipelines differ); never 0.
uint64_t ml_vk_recipe_identity(VkDevice device, const ml_vk_recipe *recipe);

// The recipe file of a pipeline-cache file: the cache path without the
// extension of its last component, then ".recipes". Malloc'd; null for a
// null path or no memory.
char *ml_vk_recipe_path(const char *cache_path);

// Precompile threads: the setting's integer clamped to 1..16 when it is set;
// else from the processor count (the processors text when set, else the
// online count): up to 4 gives 4, 5..17 one fewer, 18 or more 16.
uint32_t ml_vk_precompile_thread_count(const char *setting, const char *processors, long online);
// The same from MARLUNE_VULKAN_PRECOMPILE_THREADS, NUMBER_OF_PROCESSORS and
// the online processors.
uint32_t ml_vk_precompile_threads(void);

// Open-addressing set of identities (0 marks a free slot; an identity of 0
// is kept as 1): 1,024 slots at first, doubled before an insertion finds
// count x 2 + 2 above the slots.
struct ml_vk_seen_set {
    uint64_t *slots;
    size_t capacity;
    size_t count;
};
// 1 when the identity was new and is now in the set; 0 when it was there,
// or the set could not grow.
int ml_vk_seen_insert(ml_vk_seen_set *set, uint64_t identity);
int ml_vk_seen_has(const ml_vk_seen_set *set, uint64_t identity);
void ml_vk_seen_free(ml_vk_seen_set *set);

// The recipes to build and the identities seen.
struct ml_vk_recipe_set {
    ml_vk_seen_set seen;
    ml_vk_recipe *items;
    size_t count;
    size_t capacity;
};
struct ml_vk_recipe_tally {
    size_t added;      // valid and new
    size_t duplicates; // valid, identity seen before
    size_t invalid;    // of another layout, a cut tail included
    int out_of_memory; // reading stopped
};
// Adds the records of a stream until its end; a tail shorter than a record counts invalid.
void ml_vk_recipes_read(FILE *file, VkDevice device, ml_vk_recipe_set *set, ml_vk_recipe_tally *tally);
// Adds count records from memory.
void ml_vk_recipes_take(const ml_vk_recipe *records, size_t count, VkDevice device, ml_vk_recipe_set *set,
                        ml_vk_recipe_tally *tally);
void ml_vk_recipe_set_free(ml_vk_recipe_set *set);
