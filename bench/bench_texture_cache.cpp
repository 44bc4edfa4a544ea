// Texture cache lookups on lavapipe, each against its reference in the same
// run (bench_pair.h: counters give both rates and "ratio", ours over the
// reference):
// - BM_TextureCacheHit/<side>: a lookup of an unchanged, resident side x side
//   A8R8G8B8 texture whose write-watch leases are quiet (one hash, one hint
//   check, no byte comparison), against the same lookup in a cache without a
//   write watch, which compares the guest copy with guest memory each time.
// Each lookup's lease is given back at once, as a retired batch does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>

#include "bench_pair.h"
#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "nv2a/nv2a_texture.h"
#include "platform/plat_fault.h"
#include "support/guest_world.h"
#include "support/vk_fixture.h"
#include "vulkan/guest_write_watch.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_texture_cache.h"

namespace {

ml_vk_device s_dev;
int s_state; // 0 not yet, 1 ready, -1 failed
uint32_t s_texels;
std::atomic<ml_guest_write_watch *> s_watch;

int fault_entry(plat_fault_record *r, void *)
{
    ml_guest_write_watch *w = s_watch.load(std::memory_order_acquire);
    return w && ml_guest_write_watch_fault(w, r->addr, ml_guest_write_fault_is_write(r)) ? PLAT_FAULT_HANDLED
                                                                                         : PLAT_FAULT_NOT_MINE;
}

bool world_up(void)
{
    if (s_state)
        return s_state > 0;
    s_state = -1;
    std::string log;
    vk_force_lavapipe();
    if (ml_vk_instance_create(&s_dev, nullptr) != VK_SUCCESS || ml_vk_device_open(&s_dev) != VK_SUCCESS)
        return false;
    if (guest_world_start(&log) != 1 || !(s_texels = xbox_ContiguousAlloc(1024 * 1024 * 4, 4096)))
        return false;
    for (uint32_t i = 0; i < 1024 * 1024 * 4; i += 4) {
        const uint32_t v = i * 2654435761u;
        memcpy(g_xbox_mem_offset + s_texels + i, &v, 4);
    }
    void *bases[2];
    uint64_t sizes[2];
    const int n = xbox_GetContiguousViews(bases, sizes, 2);
    ml_guest_write_view views[2];
    for (int i = 0; i < n; i++)
        views[i] = {bases[i], sizes[i]};
    if (n <= 0 || !plat_fault_install() ||
        !plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, fault_entry, nullptr))
        return false;
    s_watch.store(ml_guest_write_watch_create(views, (size_t)n));
    s_state = s_watch.load() ? 1 : -1;
    return s_state > 0;
}

ml_vk_texture_cache *make_cache(ml_guest_write_watch *watch)
{
    ml_vk_texture_cache_config c = {};
    c.physical_device = s_dev.physical_device;
    c.device = s_dev.device;
    c.queue = s_dev.queue;
    c.queue_family = s_dev.queue_family;
    c.guest_base = g_xbox_mem_offset;
    c.guest_span = 1ull << 32;
    c.decode = nv2a_backend_decode_texture;
    c.watch = watch;
    c.reuse = c.size_aware = c.queued = 1;
    c.budget = 256ull << 20;
    ml_vk_texture_cache *cache = nullptr;
    return ml_vk_texture_cache_create(&c, &cache) == 0 ? cache : nullptr;
}

bool look_up(ml_vk_texture_cache *cache, const nv2a_texture_desc &d)
{
    ml_vk_texture_lease lease = {};
    if (ml_vk_texture_cache_resolve(cache, &d, &lease) != 0)
        return false;
    lease.release(lease.user, lease.texture);
    return true;
}

void BM_TextureCacheHit(benchmark::State &state)
{
    if (!world_up()) {
        state.SkipWithError("no Vulkan device, guest address space or write watch");
        return;
    }
    const uint32_t side = (uint32_t)state.range(0);
    nv2a_texture_desc d = {};
    d.texel_addr = s_texels;
    d.width = d.height = side;
    d.pitch = side * 4;
    d.format = 0x12;
    d.wrap_u = d.wrap_v = 3;
    d.levels = 1;
    d.filter = 1u << 24 | 1u << 16;
    ml_vk_texture_cache *watched = make_cache(s_watch.load());
    ml_vk_texture_cache *compared = make_cache(nullptr);
    // Resident and checked once in both, so every timed lookup is a hit.
    bool ok = watched && compared;
    for (int i = 0; ok && i < 2; i++)
        ok = look_up(watched, d) && look_up(compared, d);
    if (ok)
        bench_pair(state, 1, "lookup", [&] { ok &= look_up(watched, d); }, [&] { ok &= look_up(compared, d); });
    ml_vk_texture_cache_counters w, c;
    ml_vk_texture_cache_stats(watched, &w);
    ml_vk_texture_cache_stats(compared, &c);
    if (!ok || w.uploads != 1 || c.uploads != 1 || w.comparisons != 1)
        state.SkipWithError("a lookup missed, or the quiet watch still compared");
    state.counters["bytes_compared_per_reference_lookup"] =
        c.comparisons ? (double)c.bytes_compared / (double)c.comparisons : 0;
    ml_vk_texture_cache_destroy(watched);
    ml_vk_texture_cache_destroy(compared);
}
BENCHMARK(BM_TextureCacheHit)->UseManualTime()->Arg(64)->Arg(256)->Arg(1024);

} // namespace
