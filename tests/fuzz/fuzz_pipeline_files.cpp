// libFuzzer target: the two files the renderer reads back at start, the
// pipeline-cache file and the recipe file. The input's first byte chooses
// whether the cache image's hash is made to match its payload (so the checks
// behind the hash are reached); the rest is the file.
// - Cache: the check of an image in memory and the reader of the same bytes
//   as a file agree; a payload is handed out only when its size is in range,
//   its header names the device and the file holds nothing else.
// - Recipes: every record taken is valid and its identity unique; records
//   taken, duplicates and invalid ones (a cut tail included) add up to the
//   input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "vulkan/vk_pipeline.h"
#include "vulkan/vk_pipeline_cache_file.h"
#include "vulkan/vk_raw.h"
#include "vulkan/vk_recipe_file.h"
#include "vulkan/vk_shaders.h"
#include "vulkan/vk_target.h"

// Stand-ins for the services of the pipeline builder that reading never uses.
VkResult ml_vk_shader_module_create(VkDevice, const char *, VkShaderModule *) { abort(); }
int ml_vk_target_foveated(VkDevice, uint32_t) { return 0; }

namespace {

const ml_vk_cache_identity k_id = {0x10005, 0, {0}};

void check_cache(const uint8_t *data, size_t size)
{
    uint64_t n = 0;
    const int ok = ml_vk_pipeline_cache_image_check(data, size, &k_id, &n);
    if (ok && (n < 32 || n > ML_VK_CACHE_MAX_PAYLOAD || n + 24 != size ||
               !ml_vk_pipeline_cache_payload_fits(data + 24, n, &k_id)))
        abort();
    if (!ok && n)
        abort();

    const int fd = memfd_create("cache", 0);
    if (fd < 0)
        return;
    if (write(fd, data, size) == (ssize_t)size) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        uint64_t got = 99;
        void *payload = ml_vk_pipeline_cache_read(&k_id, path.c_str(), &got);
        if ((payload != nullptr) != (ok != 0) || got != n || (payload && memcmp(payload, data + 24, n) != 0))
            abort();
        free(payload);
    }
    close(fd);
}

void check_recipes(const uint8_t *data, size_t size)
{
    FILE *f = fmemopen((void *)data, size, "rb");
    if (!f)
        return;
    ml_vk_recipe_set set = {};
    ml_vk_recipe_tally tally = {};
    ml_vk_recipes_read(f, VK_NULL_HANDLE, &set, &tally);
    fclose(f);
    const size_t records = size / sizeof(ml_vk_recipe);
    if (tally.out_of_memory || set.count != tally.added || set.seen.count != set.count ||
        tally.added + tally.duplicates + tally.invalid != records + (size % sizeof(ml_vk_recipe) ? 1 : 0))
        abort();
    for (size_t i = 0; i < set.count; i++) {
        if (!ml_vk_recipe_valid(&set.items[i]) || !ml_vk_seen_has(&set.seen, ml_vk_recipe_identity(nullptr, &set.items[i])))
            abort();
        for (size_t j = 0; j < i; j++)
            if (ml_vk_recipe_identity(nullptr, &set.items[j]) == ml_vk_recipe_identity(nullptr, &set.items[i]))
                abort();
    }
    ml_vk_recipe_set_free(&set);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int fix_hash = data[0] & 1;
    std::vector<uint8_t> file(data + 1, data + size);
    if (fix_hash && file.size() > 24) {
        const uint64_t h = ml_vk_fnv1a64(ML_VK_FNV_BASIS, file.data() + 24, file.size() - 24);
        for (int i = 0; i < 8; i++)
            file[16 + i] = (uint8_t)(h >> (8 * i));
    }
    check_cache(file.data(), file.size());
    check_recipes(file.data(), file.size());
    return 0;
}
