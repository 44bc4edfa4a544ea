// The per-device function tables and their small registry.
#include "vulkan/vk_fn.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

const ml_vk_fn LOADER = {
#define ML_VK_FN_LOADER(name) vk##name,
    ML_VK_FN_LIST(ML_VK_FN_LOADER)
#undef ML_VK_FN_LOADER
};

enum { PLACES = 16 };

struct place {
    std::atomic<VkDevice> device{VK_NULL_HANDLE};
    ml_vk_fn table;
};

place s_places[PLACES];
std::mutex s_lock; // guards registration; look-ups read the device words only

// The test setting MARLUNE_VULKAN_FENCE_TIMEOUT_MS: lavapipe on a loaded machine can
// take longer than the renderer's few seconds to finish a batch, so the tests'
// programs give every bounded fence wait this much room. 0 = not set.
std::atomic<uint64_t> s_fence_room_ns{0};

uint64_t fence_room_from_env(void)
{
    const char *v = getenv("MARLUNE_VULKAN_FENCE_TIMEOUT_MS");
    if (!v || !*v)
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long ms = strtoull(v, &end, 10);
    if (errno || *end || ms == 0 || ms > 3600000ull || v[0] == '-')
        return 0;
    return ms * 1000000ull;
}

// A bounded wait shorter than the room waits the room; a poll (0) and an
// endless wait stay as asked.
VKAPI_ATTR VkResult VKAPI_CALL roomy_wait_for_fences(VkDevice device, uint32_t count, const VkFence *fences,
                                                     VkBool32 all, uint64_t timeout)
{
    const uint64_t room = s_fence_room_ns.load(std::memory_order_relaxed);
    if (timeout != 0 && timeout < room)
        timeout = room;
    return LOADER.WaitForFences(device, count, fences, all, timeout);
}

void fill(ml_vk_fn *table)
{
    *table = LOADER;
    const uint64_t room = fence_room_from_env();
    s_fence_room_ns.store(room, std::memory_order_relaxed);
    if (room)
        table->WaitForFences = roomy_wait_for_fences;
}

} // namespace

const ml_vk_fn *ml_vk_fn_loader(void) { return &LOADER; }

const ml_vk_fn *ml_vk_fn_of(VkDevice device)
{
    if (device)
        for (place &p : s_places)
            if (p.device.load(std::memory_order_acquire) == device)
                return &p.table;
    return &LOADER;
}

ml_vk_fn *ml_vk_fn_edit(VkDevice device)
{
    if (device)
        for (place &p : s_places)
            if (p.device.load(std::memory_order_acquire) == device)
                return &p.table;
    return nullptr;
}

int ml_vk_fn_register(VkDevice device)
{
    if (!device)
        return -1;
    std::lock_guard<std::mutex> hold(s_lock);
    place *free_place = nullptr;
    for (place &p : s_places) {
        const VkDevice d = p.device.load(std::memory_order_relaxed);
        if (d == device) {
            fill(&p.table);
            return 0;
        }
        if (!d && !free_place)
            free_place = &p;
    }
    if (!free_place)
        return -1;
    fill(&free_place->table);
    free_place->device.store(device, std::memory_order_release);
    return 0;
}

void ml_vk_fn_forget(VkDevice device)
{
    if (!device)
        return;
    std::lock_guard<std::mutex> hold(s_lock);
    for (place &p : s_places)
        if (p.device.load(std::memory_order_relaxed) == device)
            p.device.store(VK_NULL_HANDLE, std::memory_order_release);
}
