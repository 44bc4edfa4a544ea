// Batched draws per second with the batch ring on (batches keep running on
// the GPU while the next one records) against the ring off (the reference:
// every batch boundary waits), on the first Vulkan device (lavapipe here):
// 256 small quads per iteration into a 64x64 target, 16 draws per batch.
//
// BM_RawDrawsThroughTheFrontEndRing: raw draws (256 fixed-function quads
// per iteration, then a flush) through the front end's deferred ring into
// the Vulkan back end, with the back end's up-front check (a taken draw is
// queued and answered at once) against the same back end without it (the
// reference: every raw draw waits for its replay to learn the answer).
//   ./build/bench/bench_vk_ring
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <vector>

#include "bench_pair.h"
#include "guest/recomp.h"
#include "nv2a/nv2a_backend.h"
#include "nv2a/nv2a_pb_defer.h"
#include "support/guest_window.h"
#include "support/raw_quad.h"
#include "vulkan/vk_backend.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_target.h"

namespace {

const int DRAWS = 256;
const uint32_t SIZE = 64;

struct Vertex {
    float pos[4];
    float middle[23];
    float color[4];
};

ml_vk_target *batched_target(ml_vk_device *dev, const char *ring)
{
    setenv("MARLUNE_VULKAN_BATCH_RING", ring, 1);
    ml_vk_target *t = nullptr;
    if (ml_vk_target_create(dev->physical_device, dev->device, dev->queue, dev->queue_family, SIZE, SIZE, &t) != 0)
        return nullptr;
    unsetenv("MARLUNE_VULKAN_BATCH_RING");
    static uint8_t dst[SIZE * SIZE * 4];
    const float black[4] = {0, 0, 0, 0};
    ml_vk_target_batch_limit(t, 16);
    ml_vk_target_clear_read(t, black, dst, sizeof dst);
    ml_vk_target_batching(t, 1);
    ml_vk_target_defer_color_readback(t, 1);
    return t;
}

void draws(ml_vk_target *t)
{
    static uint8_t dst[SIZE * SIZE * 4];
    Vertex v[4] = {};
    const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}};
    for (int i = 0; i < 4; i++) {
        v[i].pos[0] = corners[i][0];
        v[i].pos[1] = corners[i][1];
        v[i].pos[3] = 1.0f;
        v[i].color[1] = v[i].color[3] = 1.0f;
    }
    const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
    for (int d = 0; d < DRAWS; d++)
        if (ml_vk_target_draw_read(t, nullptr, &v[0].pos[0], 4, idx, 6, dst, sizeof dst) != 0)
            abort();
    if (ml_vk_target_finish(t) != 0)
        abort();
}

void BM_BatchedDrawsRingOnVsOff(benchmark::State &state)
{
    if (!getenv("VK_DRIVER_FILES") && !getenv("VK_ICD_FILENAMES"))
        setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    ml_vk_device dev = {};
    if (ml_vk_instance_create(&dev, nullptr) != VK_SUCCESS || ml_vk_device_open(&dev) != VK_SUCCESS) {
        state.SkipWithError("no Vulkan device");
        ml_vk_device_close(&dev);
        return;
    }
    ml_vk_target *ring = batched_target(&dev, "1"), *plain = batched_target(&dev, "0");
    if (!ring || !plain) {
        state.SkipWithError("target creation failed");
    } else {
        bench_pair(state, DRAWS, "draws", [&] { draws(ring); }, [&] { draws(plain); });
        std::printf("ring on %.0f draws/s, ring off (reference) %.0f draws/s, time ratio on/off %.3f\n",
                    state.counters["draws_per_s"].value, state.counters["reference_draws_per_s"].value,
                    state.counters["ratio"].value);
    }
    ml_vk_target_destroy(ring);
    ml_vk_target_destroy(plain);
    ml_vk_device_close(&dev);
}
BENCHMARK(BM_BatchedDrawsRingOnVsOff)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

int no_present(uint64_t, const ml_vk_frame_info *, const void *, uint64_t) { return 0; }
int no_texture(const nv2a_texture_desc *, uint32_t *) { return 0; }

// The raw draws of one iteration through the ring wrapped around back end
// table real, then a flush (which waits until the ring is replayed).
void raw_draws_through_ring(nv2a_backend *real, const std::vector<std::unique_ptr<raw_quad>> &quads)
{
    nv2a_backend *calls = nv2a_defer_wrap(real);
    const nv2a_surface_desc d = {0x80010000u, SIZE, SIZE, SIZE * 4, 4, 1, 1};
    nv2a_render_state rs;
    memset(&rs, 0, sizeof rs);
    rs.color_mask = 0x01010101u;
    rs.surface_format = 0x8;
    for (const auto &q : quads) {
        nv2a_draw_batch batch = {};
        batch.render_state = &rs;
        batch.raw = &q->raw;
        if (calls->on_draw_raw(&d, &batch) != 1)
            abort();
    }
    calls->on_flush();
}

void BM_RawDrawsThroughTheFrontEndRing(benchmark::State &state)
{
    if (!getenv("VK_DRIVER_FILES") && !getenv("VK_ICD_FILENAMES"))
        setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    const uint64_t ram = 16ull << 20;
    ml_vk_device dev = {};
    ml_vk_backend *backend = nullptr;
    if (ml_vk_instance_create(&dev, nullptr) != VK_SUCCESS || ml_vk_device_open(&dev) != VK_SUCCESS ||
        !guest_window_open(ram, true)) {
        state.SkipWithError("no Vulkan device or guest window");
        ml_vk_device_close(&dev);
        return;
    }
    ml_vk_attach_config c;
    memset(&c, 0, sizeof c);
    c.physical_device = dev.physical_device;
    c.device = dev.device;
    c.queue = dev.queue;
    c.queue_family = dev.queue_family;
    c.guest_base = g_xbox_mem_offset;
    c.guest_span = 0x80000000ull + ram;
    c.batch_limit = 64;
    c.decode_texture = no_texture;
    c.resident_color = 1;
    c.gpu_transforms = 1;
    c.present = no_present;
    c.present_bgra = no_present;
    if (ml_vk_backend_create(&c, &backend) != 0 || ml_vk_backend_attach(backend) != 0) {
        state.SkipWithError("back end creation failed");
    } else {
        nv2a_backend_register(nullptr); // the ring is wrapped here, not by the register
        setenv("RECOMP_PB_DECODE_THREAD", "1", 1);
        nv2a_defer_reset(0);
        nv2a_backend checked = *ml_vk_backend_callbacks(), waiting = checked;
        waiting.raw_declines = nullptr;
        std::vector<std::unique_ptr<raw_quad>> quads;
        for (int i = 0; i < DRAWS; i++)
            quads.push_back(std::make_unique<raw_quad>((float)(i % 56), (float)(i / 8 % 56), 8.0f,
                                                       0xFF000000u | (uint32_t)i * 0x010203u));
        // Pipelines and the surface's target are made before the timing.
        raw_draws_through_ring(&checked, quads);
        raw_draws_through_ring(&waiting, quads);
        bench_pair(state, DRAWS, "raw_draws", [&] { raw_draws_through_ring(&checked, quads); },
                   [&] { raw_draws_through_ring(&waiting, quads); });
        std::printf("raw draws through the ring: checked up front %.0f draws/s, waiting for each (reference) %.0f "
                    "draws/s, time ratio %.3f\n",
                    state.counters["raw_draws_per_s"].value, state.counters["reference_raw_draws_per_s"].value,
                    state.counters["ratio"].value);
        nv2a_defer_wrap(nullptr);
        nv2a_defer_reset(0);
        unsetenv("RECOMP_PB_DECODE_THREAD");
    }
    ml_vk_backend_destroy(backend);
    guest_window_close();
    ml_vk_device_close(&dev);
}
BENCHMARK(BM_RawDrawsThroughTheFrontEndRing)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

} // namespace
