// Recipe records, their checks and identity, the identity set and the
// reading of recipe files.
#include "vulkan/vk_recipe_file.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_target.h"

const uint8_t ml_vk_recipe_magic[8] = {'V', 'K', 'R', 'P', 0x01, 0xA9, 0x00, 0x00};

void ml_vk_recipe_make(ml_vk_recipe *out, uint32_t width, uint32_t height, uint32_t depth_format, uint32_t variant,
                       const ml_vk_pipeline_key *key)
{
    memset(out, 0, sizeof *out);
    memcpy(out->magic, ml_vk_recipe_magic, sizeof out->magic);
    out->width = width;
    out->height = height;
    out->depth_format = depth_format;
    out->variant = variant;
    out->key = *key;
    // These assignments follow the copy of the key because that copy brings the caller's own depth
    // header with it. ml_vk_recipe_valid rejects a record with another structure type.
    out->key.depth.s_type = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    out->key.depth.pad = 0;
    out->key.depth.next = 0;
    out->key.depth.flags = 0;
}

int ml_vk_recipe_valid(const ml_vk_recipe *r)
{
    if (!r || memcmp(r->magic, ml_vk_recipe_magic, sizeof r->magic) != 0)
        return 0;
    if (r->width < 1 || r->width > ML_VK_RECIPE_MAX_SIDE || r->height < 1 || r->height > ML_VK_RECIPE_MAX_SIDE)
        return 0;
    if ((r->depth_format != VK_FORMAT_D24_UNORM_S8_UINT && r->depth_format != VK_FORMAT_D32_SFLOAT_S8_UINT) ||
        r->variant > 1)
        return 0;
    if (r->key.depth.s_type != VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO)
        return 0;
    // The key check comes last, so it sees keys from records whose magic and own fields have
    // already passed.
    return ml_vk_pipeline_key_check(&r->key) == ML_VK_OK;
}

uint64_t ml_vk_recipe_identity(VkDevice device, const ml_vk_recipe *r)
{
    // Width enters the identity through the foveation answer alone, and height not at all. Records
    // for 1280x720 and 1920x1080 with equal keys, formats and variants are therefore one recipe
    // when both widths give the same answer.
    const uint32_t foveated = ml_vk_target_foveated(device, r->width) ? 1u : 0u;
    const uint64_t h = key_identity(foveated, r->depth_format, r->variant, &r->key);
    return h ? h : 1;
}

char *ml_vk_recipe_path(const char *cache_path)
{
    if (!cache_path)
        return nullptr;
    const char *slash = strrchr(cache_path, '/');
    const char *dot = strrchr(cache_path, '.');
    size_t keep = strlen(cache_path);
    // A dot before the last slash belongs to a directory and is left alone: "/data/v1.2/cache"
    // becomes "/data/v1.2/cache.recipes", while "/data/cache.bin" becomes "/data/cache.recipes".
    if (dot && (!slash || dot > slash))
        keep = (size_t)(dot - cache_path);
    static const char ending[] = ".recipes";
    // sizeof ending counts the terminating zero, which the second memcpy also copies, so no
    // separate terminator is written.
    char *out = (char *)malloc(keep + sizeof ending);
    if (!out)
        return nullptr;
    memcpy(out, cache_path, keep);
    memcpy(out + keep, ending, sizeof ending);
    return out;
}

uint32_t ml_vk_precompile_thread_count(const char *setting, const char *processors, long online)
{
    if (setting) {
        // Text that does not start with a number parses as 0 and gives one thread; "40" gives 16.
        const long n = strtol(setting, nullptr, 10);
        return n < 1 ? 1u : n > 16 ? 16u : (uint32_t)n;
    }
    // A processors text without a number counts as 0, and sysconf may report -1; both end at the
    // minimum of four below.
    const long cpus = processors ? strtol(processors, nullptr, 10) : online;
    if (cpus <= 4)
        return 4;
    return cpus <= 17 ? (uint32_t)(cpus - 1) : 16u;
}

uint32_t ml_vk_precompile_threads(void)
{
    return ml_vk_precompile_thread_count(getenv("MARLUNE_VULKAN_PRECOMPILE_THREADS"), getenv("NUMBER_OF_PROCESSORS"),
                                         sysconf(_SC_NPROCESSORS_ONLN));
}

// ---- The identity set ----------------------------------------------------------------------------

namespace {

// Places a value known to be absent, so it does not compare. The capacity must be a power of two
// for the mask to wrap, and one slot must be free or the probe would not end.
void seen_place(uint64_t *slots, size_t capacity, uint64_t value)
{
    size_t i = (size_t)(value & (capacity - 1));
    while (slots[i])
        i = (i + 1) & (capacity - 1);
    slots[i] = value;
}

} // namespace

int ml_vk_seen_insert(ml_vk_seen_set *set, uint64_t identity)
{
    const uint64_t value = identity ? identity : 1;
    // Half of the slots stay free, which ends every probe. With 1,024 slots the 512th identity
    // still fits (511 x 2 + 2 = 1,024); the next insertion first doubles the table.
    if (set->capacity < set->count * 2 + 2) {
        const size_t capacity = set->capacity ? set->capacity * 2 : 1024;
        uint64_t *slots = (uint64_t *)calloc(capacity, sizeof *slots);
        if (!slots)
            return 0;
        // The starting slot depends on the capacity, so values are placed anew instead of copied
        // by index.
        for (size_t i = 0; i < set->capacity; i++)
            if (set->slots[i])
                seen_place(slots, capacity, set->slots[i]);
        free(set->slots);
        set->slots = slots;
        set->capacity = capacity;
    }
    size_t i = (size_t)(value & (set->capacity - 1));
    for (;;) {
        // A free slot proves the value absent, since identities are not removed one by one and
        // probe chains have no gaps.
        if (!set->slots[i]) {
            set->slots[i] = value;
            set->count++;
            return 1;
        }
        if (set->slots[i] == value)
            return 0;
        i = (i + 1) & (set->capacity - 1);
    }
}

int ml_vk_seen_has(const ml_vk_seen_set *set, uint64_t identity)
{
    const uint64_t value = identity ? identity : 1;
    // Without slots the mask would wrap to all ones and the probe would read through a null
    // pointer.
    if (!set->capacity)
        return 0;
    for (size_t i = (size_t)(value & (set->capacity - 1));; i = (i + 1) & (set->capacity - 1)) {
        if (!set->slots[i])
            return 0;
        if (set->slots[i] == value)
            return 1;
    }
}

void ml_vk_seen_free(ml_vk_seen_set *set)
{
    free(set->slots);
    set->slots = nullptr;
    set->capacity = set->count = 0;
}

// ---- Recipe sets ---------------------------------------------------------------------------------

namespace {

// Adds one record; 0 when memory ran out (reading stops).
int take_one(const ml_vk_recipe *r, VkDevice device, ml_vk_recipe_set *set, ml_vk_recipe_tally *tally)
{
    // A bad record is counted but returns 1, so the records after it are still read.
    if (!ml_vk_recipe_valid(r)) {
        tally->invalid++;
        return 1;
    }
    const uint64_t id = ml_vk_recipe_identity(device, r);
    if (ml_vk_seen_has(&set->seen, id)) {
        tally->duplicates++;
        return 1;
    }
    // Room in the array is made before the identity enters the set; otherwise a failed realloc
    // would leave an identity without its recipe.
    if (set->count == set->capacity) {
        const size_t capacity = set->capacity ? set->capacity * 2 : 64;
        ml_vk_recipe *items = (ml_vk_recipe *)realloc(set->items, capacity * sizeof *items);
        if (!items)
            return 0;
        set->items = items;
        set->capacity = capacity;
    }
    // The lookup above found nothing, so 0 here means that the set could not grow.
    if (!ml_vk_seen_insert(&set->seen, id))
        return 0;
    set->items[set->count++] = *r;
    tally->added++;
    return 1;
}

} // namespace

void ml_vk_recipes_read(FILE *file, VkDevice device, ml_vk_recipe_set *set, ml_vk_recipe_tally *tally)
{
    if (!file)
        return;
    ml_vk_recipe *r = (ml_vk_recipe *)malloc(sizeof *r);
    if (!r) {
        tally->out_of_memory = 1;
        return;
    }
    for (;;) {
        // An element size of 1 makes fread return bytes, which tells a clean end (0) from a
        // partial record.
        const size_t n = fread(r, 1, sizeof *r, file);
        if (n < sizeof *r) {
            if (n > 0)
                tally->invalid++; // a cut tail: the last append did not finish
            break;
        }
        if (!take_one(r, device, set, tally)) {
            // The records taken so far stay in the set and remain usable.
            tally->out_of_memory = 1;
            break;
        }
    }
    free(r);
}

void ml_vk_recipes_take(const ml_vk_recipe *records, size_t count, VkDevice device, ml_vk_recipe_set *set,
                        ml_vk_recipe_tally *tally)
{
    for (size_t i = 0; i < count; i++)
        if (!take_one(&records[i], device, set, tally)) {
            tally->out_of_memory = 1;
            return;
        }
}

void ml_vk_recipe_set_free(ml_vk_recipe_set *set)
{
    ml_vk_seen_free(&set->seen);
    free(set->items);
    set->items = nullptr;
    set->count = set->capacity = 0;
}
