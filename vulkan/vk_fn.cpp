// The per-device function tables and their small registry.
#include "vulkan/vk_fn.h"

#include <atomic>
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
            p.table = LOADER;
            return 0;
        }
        if (!d && !free_place)
            free_place = &p;
    }
    if (!free_place)
        return -1;
    free_place->table = LOADER;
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
