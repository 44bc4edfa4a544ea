// One interpolated 640 x 480 frame on lavapipe (upload with mips, the four
// searches, the selection, the mix and the read-back, one submission), next
// to the plain CPU blend of the same two frames at the same t (the
// reference): frames per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pair.h"
#include "support/vk_fixture.h"
#include "vulkan/vk_device.h"
#include "vulkan/vk_interp.h"

namespace {

const uint32_t W = 640, H = 480;

ml_vk_device s_dev;
ml_vk_interp *s_interp;
int s_ready;

int interp_up(void)
{
    if (s_ready)
        return s_ready > 0;
    s_ready = -1;
    vk_force_lavapipe();
    if (ml_vk_instance_create(&s_dev, nullptr) != VK_SUCCESS || ml_vk_device_open(&s_dev) != VK_SUCCESS)
        return 0;
    if (ml_vk_interp_create(s_dev.physical_device, s_dev.device, s_dev.queue, s_dev.queue_family, VK_NULL_HANDLE,
                            &s_interp) != 0)
        return 0;
    s_ready = 1;
    return 1;
}

// A scene of soft stripes and a checker, moved by (dx, dy).
std::vector<uint8_t> scene(int dx, int dy)
{
    std::vector<uint8_t> f((size_t)W * H * 4);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            const int sx = (int)x - dx, sy = (int)y - dy;
            uint8_t *p = &f[((size_t)y * W + x) * 4];
            p[0] = (uint8_t)(sx * 3 + sy);
            p[1] = (uint8_t)((((sx >> 4) ^ (sy >> 4)) & 1) ? 200 : 40);
            p[2] = (uint8_t)(sy * 2 - sx);
            p[3] = 255;
        }
    return f;
}

void BM_InterpFrame640x480(benchmark::State &state)
{
    if (!interp_up()) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    const std::vector<uint8_t> a = scene(0, 0), b = scene(8, 2);
    std::vector<uint8_t> out(a.size()), blend(a.size());
    const float t = 0.5f;
    int failed = 0;
    bench_pair(
        state, 1, "frames",
        [&] { failed |= ml_vk_interp_make(s_interp, a.data(), b.data(), W, H, t, out.data()) != 0; },
        [&] {
            for (size_t i = 0; i < a.size(); i++)
                blend[i] = (uint8_t)(a[i] + (b[i] - a[i]) * t + 0.5f);
            benchmark::DoNotOptimize(blend.data());
        });
    if (failed)
        state.SkipWithError("interpolation failed");
}
BENCHMARK(BM_InterpFrame640x480)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
