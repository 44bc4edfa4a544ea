// Runs the stand-in program (or another program of the build) as a child
// process for the process-level benchmarks: its path beside the benchmark,
// the environment of a headless run whose output goes nowhere, and a wait
// that reports the child's CPU time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace benchmark {
class State;
}

// The build folder (the benchmark's own folder's parent).
std::string bench_build_dir(void);
// Starts argv[0] with the environment and the extra NAME=VALUE entries;
// standard output and error go to /dev/null. The child's id, or -1.
int bench_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env);
// Waits for the child: its exit code (-1 when it did not exit normally) and
// its user + system CPU time in seconds.
int bench_wait(int pid, double *cpu_s);
// The stand-in's headless run of a scenario in a per-user folder under /tmp.
std::vector<std::string> bench_standin_env(const char *scenario);
// The cost of one frame of a headless stand-in run on lavapipe (no
// validation), the Vulkan back end given by vulkan, with the extra
// environment: runs of 30 and 150 frames, their difference divided by 120
// (start-up and shut-down cancel out): wall seconds and CPU seconds (every
// thread's). False when a run did not end with 0.
bool bench_standin_frame_cost(const char *scenario, bool vulkan, const std::vector<std::string> &extra_env,
                              double *wall_s, double *cpu_s);

// One setting of a paired frame-cost comparison: its counter name, the
// scenario, the back end and the extra environment, and what a failed run
// says.
struct bench_frame_setting {
    const char *name;
    const char *scenario;
    bool vulkan;
    std::vector<std::string> env;
    const char *failure;
};
// The frame costs of two settings measured side by side in every iteration
// (bench_standin_frame_cost): the manual time is the second's CPU time per
// frame; counters <first>_ms and <second>_ms (CPU time per frame), ratio =
// second / first, <first>_wall_ms and <second>_wall_ms. A run that does not
// end with 0 stops the benchmark with its setting's failure text.
void bench_frame_cost_pair(benchmark::State &state, const bench_frame_setting &first,
                           const bench_frame_setting &second);
