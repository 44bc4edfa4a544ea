// Batched draws per second with the batch ring on (batches keep running on
// the GPU while the next one records) against the ring off (the reference:
// every batch boundary waits), on the first Vulkan device (lavapipe here):
// 256 small quads per iteration into a 64x64 target, 16 draws per batch.
//   ./build/bench/bench_vk_ring
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_pair.h"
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

} // namespace
