#include "bench/bench_program.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string bench_build_dir(void)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    std::string dir(self);
    // Cuts the program's name and steps up one folder: /x/build/bench/bench_a becomes
    // /x/build/bench/.. here. The link target is an absolute path, so a slash is found.
    dir.resize(dir.rfind('/'));
    return dir + "/..";
}

int bench_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const char *eq = strchr(*e, '=');
        const std::string name(*e, eq ? (size_t)(eq - *e) : strlen(*e));
        bool replaced = false;
        // Compares the name together with its "=", so an extra entry FOO=1 replaces FOO but leaves
        // FOOBAR alone. The inherited entry has to go, because a lookup would normally stop at the
        // first match.
        for (const std::string &x : extra_env)
            replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These arrays only borrow the strings' storage. They are filled after env is complete, since
    // a later push_back could move the strings, and argv and env must stay alive until posix_spawn
    // returns.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawn does not search PATH, so argv[0] must be a usable path and argv must not be
    // empty.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? (int)pid : -1;
}

int bench_wait(int pid, double *cpu_s)
{
    int st = 0;
    struct rusage use = {};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up every child
    // reaped so far. If the wait fails, *cpu_s is left untouched.
    if (wait4(pid, &st, 0, &use) != pid)
        return -1;
    if (cpu_s)
        *cpu_s = (double)use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + (double)use.ru_stime.tv_sec +
                 use.ru_stime.tv_usec / 1e6;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> bench_standin_env(const char *scenario)
{
    // The result is ignored because the folder usually exists from an earlier run.
    mkdir("/tmp/marlune-bench-home", 0755);
    return {std::string("STANDIN_SCENARIO=") + scenario,
            "MARLUNE_SCENARIO=" + std::string(scenario),
            "RECOMP_HEADLESS=1",
            "MARLUNE_LOG_CONSOLE=1",
            "LOCALAPPDATA=/tmp/marlune-bench-home"};
}

namespace {

bool standin_frames(const char *scenario, int frames, bool vulkan, const std::vector<std::string> &extra_env,
                    double *wall_s, double *cpu_s)
{
    static const char *const k_lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    const std::string dir = bench_build_dir();
    std::vector<std::string> env = bench_standin_env(scenario);
    const std::string n = std::to_string(frames);
    env.push_back("STANDIN_FRAMES=" + n);
    env.push_back("MARLUNE_FRAMES=" + n);
    env.push_back(std::string("MARLUNE_VULKAN_BACKEND=") + (vulkan ? "1" : "0"));
    // The Vulkan loader knows the driver list under a newer and an older variable name; setting
    // both pins lavapipe whichever one it reads.
    env.push_back(std::string("VK_DRIVER_FILES=") + k_lavapipe);
    env.push_back(std::string("VK_ICD_FILENAMES=") + k_lavapipe);
    env.push_back("MARLUNE_VULKAN_VALIDATION=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The clock starts before the spawn, so process start-up is part of the wall time until the
    // caller subtracts two runs.
    const auto t0 = std::chrono::steady_clock::now();
    const int pid = bench_spawn({dir + "/marlune-standin", dir + "/standin/game"}, env);
    if (pid < 0 || bench_wait(pid, cpu_s) != 0)
        return false;
    *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
}

} // namespace

bool bench_standin_frame_cost(const char *scenario, bool vulkan, const std::vector<std::string> &extra_env,
                              double *wall_s, double *cpu_s)
{
    // With 0.6 s of fixed cost and 10 ms a frame, the runs take 0.9 s and 2.1 s, and 1.2 s / 120
    // gives back the 10 ms.
    const int k_short = 30, k_long = 150;
    double w0 = 0, c0 = 0, w1 = 0, c1 = 0;
    if (!standin_frames(scenario, k_short, vulkan, extra_env, &w0, &c0) ||
        !standin_frames(scenario, k_long, vulkan, extra_env, &w1, &c1))
        return false;
    *wall_s = (w1 - w0) / (k_long - k_short);
    *cpu_s = (c1 - c0) / (k_long - k_short);
    return true;
}

void bench_frame_cost_pair(benchmark::State &state, const bench_frame_setting &first,
                           const bench_frame_setting &second)
{
    const bench_frame_setting *settings[2] = {&first, &second};
    double cpu[2] = {0, 0}, wall[2] = {0, 0};
    for (auto _ : state) {
        double w = 0, c = 0;
        for (int i = 0; i < 2; i++) {
            const bench_frame_setting &s = *settings[i];
            if (!bench_standin_frame_cost(s.scenario, s.vulkan, s.env, &w, &c)) {
                state.SkipWithError(s.failure);
                return;
            }
            cpu[i] += c;
            wall[i] += w;
        }
        // c still holds the value from the last pass of the inner loop, which is the second
        // setting, so the order of settings[] matters here.
        state.SetIterationTime(c);
    }
    const double n = (double)state.iterations();
    for (int i = 0; i < 2; i++) {
        const std::string name = settings[i]->name;
        state.counters[name + "_ms"] = cpu[i] / n * 1e3;
        state.counters[name + "_wall_ms"] = wall[i] / n * 1e3;
    }
    // The costs are differences of two noisy runs, so the first can come out at zero or below; the
    // ratio is then reported as 0.
    state.counters["ratio"] = cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0;
}
