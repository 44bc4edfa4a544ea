/*
 * Ties one shared, atomically held tracker pointer to an entry in the fault chain. Starting brings
 * up the guest world, stops its device threads, allocates the arena and then registers the entry,
 * so a failure at one step leaves the later ones undone. The entry stays registered for the whole
 * suite, while tests put a tracker behind it with watch_world_watch and take it out with
 * watch_world_unwatch.
 */
#include "support/watch_world.h"

#include <atomic>
#include <cstring>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/xbox_devices.h"
#include "platform/plat_fault.h"
#include "support/guest_world.h"
#include "vulkan/guest_write_watch.h"

namespace {

std::atomic<ml_guest_write_watch *> s_watch;
int s_entry;

int fault_entry(plat_fault_record *r, void *)
{
    // The acquire load pairs with the release store in watch_world_watch, so a faulting thread
    // sees a fully built tracker. With no tracker, the fault goes on down the chain.
    ml_guest_write_watch *w = s_watch.load(std::memory_order_acquire);
    return w && ml_guest_write_watch_fault(w, r->addr, ml_guest_write_fault_is_write(r)) ? PLAT_FAULT_HANDLED
                                                                                         : PLAT_FAULT_NOT_MINE;
}

} // namespace

int watch_world_start(uint32_t arena_bytes, uint32_t *arena, std::string *why)
{
    std::string log;
    if (guest_world_start(&log) != 1) {
        *why = "guest world: " + log;
        return 0;
    }
    if (!xbox_ApertureDevicesStop()) {
        *why = "the NV2A device threads did not stop";
        return 0;
    }
    *arena = xbox_ContiguousAlloc(arena_bytes, 4096);
    if (*arena == 0) {
        *why = "no contiguous arena";
        return 0;
    }
    if (plat_fault_install() != 1) {
        *why = "fault handler not installed";
        return 0;
    }
    s_entry = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, fault_entry, nullptr);
    if (s_entry == 0) {
        *why = "fault entry not registered";
        return 0;
    }
    return 1;
}

void watch_world_stop(void)
{
    plat_fault_unregister(s_entry);
    s_entry = 0;
    guest_world_stop();
}

ml_guest_write_watch *contiguous_views_watch(void)
{
    void *bases[2];
    uint64_t sizes[2];
    const int n = xbox_GetContiguousViews(bases, sizes, 2);
    if (n <= 0)
        return nullptr;
    ml_guest_write_view views[2];
    for (int i = 0; i < n; i++)
        views[i] = {bases[i], sizes[i]};
    return ml_guest_write_watch_create(views, (size_t)n);
}

ml_guest_write_watch *watch_world_watch(void)
{
    ml_guest_write_watch *w = contiguous_views_watch();
    // When creation fails, the pointer keeps its earlier value.
    if (w)
        s_watch.store(w, std::memory_order_release);
    return w;
}

uint32_t VkWatchWorldTest::s_arena;

void VkWatchWorldTest::SetUpTestSuite()
{
    std::string why;
    ASSERT_EQ(1, watch_world_start(WATCH_ARENA_BYTES, &s_arena, &why)) << why;
}

void VkWatchWorldTest::TearDownTestSuite() { watch_world_stop(); }

void VkWatchWorldTest::SetUp()
{
    VkTest::SetUp();
    memset(g_xbox_mem_offset + s_arena, 0, WATCH_ARENA_BYTES);
}

int watch_world_unwatch(ml_guest_write_watch *watch)
{
    // Cleared before the destroy, so a fault that arrives later finds null and not a destroyed
    // tracker.
    s_watch.store(nullptr, std::memory_order_release);
    return watch ? ml_guest_write_watch_destroy(watch) : 1;
}
