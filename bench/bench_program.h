// Runs the stand-in program (or another program of the build) as a child
// process for the process-level benchmarks: its path beside the benchmark,
// the environment of a headless run whose output goes nowhere, and a wait
// that reports the child's CPU time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
