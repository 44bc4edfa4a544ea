// The cost of one frame of the stand-in's scene with the stereo view on (the
// desktop head, IMMERSIVE_TEST=0,0,90,0, eyes of 512 x 512: every 3D draw
// drawn again into the side-by-side eye target, the eye picture read back
// and shown) against the same scene with it off, both on lavapipe in the
// same run. Each setting runs the display scenario headless twice, with a
// short and a long run of frames; the difference of the two runs divided by
// the difference of their frames is the cost of one frame without start-up
// and shut-down. The frames follow the 60 Hz vertical blank, so the CPU time
// (every thread's, lavapipe's included) is the measure; the wall time per
// frame shows whether a setting fell behind the pace (16.7 ms).
// Counters: off_ms and stereo_ms (CPU time per frame), ratio = stereo / off,
// off_wall_ms and stereo_wall_ms.
//   ninja -C build bench_vk_stereo && build/bench/bench_vk_stereo
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_program.h"

namespace {

void BM_StandinFrameStereoAgainstOff(benchmark::State &state)
{
    bench_frame_cost_pair(state,
                          {"off", "display", true, {},
                           "the run without the stereo view did not end with 0 (is lavapipe installed?)"},
                          {"stereo", "display", true,
                           {"MARLUNE_IMMERSIVE_TEST=0,0,90,0", "MARLUNE_IMMERSIVE_TEST_SIZE=512x512"},
                           "the stereo run did not end with 0"});
}
BENCHMARK(BM_StandinFrameStereoAgainstOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
