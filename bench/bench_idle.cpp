// The runtime's cost while the title only sleeps: the stand-in's "hang"
// scenario (a guest thread in KeDelayExecutionThread, forever) run headless,
// its pipeline cache in memory (nothing precompiled before the title runs);
// after two seconds of start-up the CPU time of all its threads is read from
// /proc (each thread's scheduler run time, /proc/PID/task/TID/schedstat) over
// ten seconds. Counters: core_percent (of one core), reference_percent (the
// goal: 2) and ratio = ours / reference; the busiest threads are printed.
// Beside it, in the same ten seconds, a thread of the benchmark sleeps 10 ms
// at a time as the title's thread does: sleep_loop_percent is what those
// wake-ups alone cost on this machine at its present load (the floor of the
// title's own thread).
//   ninja -C build bench_idle && build/bench/bench_idle
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "bench/bench_program.h"

namespace {

// Run time in ns of each thread of the process, by thread id, with its name.
std::map<int, std::pair<std::string, uint64_t>> thread_times(int pid)
{
    std::map<int, std::pair<std::string, uint64_t>> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = task + "/" + e->d_name;
        unsigned long long ns = 0;
        char name[64] = "";
        if (FILE *f = fopen((base + "/schedstat").c_str(), "r")) {
            if (fscanf(f, "%llu", &ns) != 1)
                ns = 0;
            fclose(f);
        }
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (!fgets(name, sizeof name, f))
                name[0] = 0;
            fclose(f);
        }
        std::string n(name);
        if (!n.empty() && n.back() == '\n')
            n.pop_back();
        out[atoi(e->d_name)] = {n, ns};
    }
    closedir(d);
    return out;
}

// Run time in ns of one thread of this process (its scheduler run time).
uint64_t own_thread_ns(int tid)
{
    unsigned long long ns = 0;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    if (FILE *f = fopen(path.c_str(), "r")) {
        if (fscanf(f, "%llu", &ns) != 1)
            ns = 0;
        fclose(f);
    }
    return ns;
}

void BM_IdleHangScenario(benchmark::State &state)
{
    const std::string dir = bench_build_dir();
    double percent = 0, sleep_loop = 0;
    for (auto _ : state) {
        // The pipeline cache in memory: no recorded pipeline is precompiled,
        // so the title's loop is what runs in the measured seconds (a
        // precompile would still hold the title back at their start).
        std::vector<std::string> env = bench_standin_env("hang");
        env.push_back("MARLUNE_VULKAN_PIPELINE_CACHE=");
        const int pid = bench_spawn({dir + "/marlune-standin", dir + "/standin/game"}, env);
        if (pid < 0) {
            state.SkipWithError("the stand-in did not start");
            return;
        }
        sleep(2);
        std::atomic<int> sleeper_tid{0}, stop{0};
        std::thread sleeper([&] {
            sleeper_tid.store(gettid());
            const timespec ten_ms = {0, 10000000};
            while (!stop.load())
                clock_nanosleep(CLOCK_MONOTONIC, 0, &ten_ms, nullptr);
        });
        while (!sleeper_tid.load())
            usleep(100);
        const uint64_t sleeper_before = own_thread_ns(sleeper_tid.load());
        const auto before = thread_times(pid);
        sleep(10);
        const auto after = thread_times(pid);
        sleep_loop = (own_thread_ns(sleeper_tid.load()) - sleeper_before) / 1e8;
        stop.store(1);
        sleeper.join();
        kill(pid, SIGKILL);
        bench_wait(pid, nullptr);
        uint64_t total = 0;
        std::vector<std::pair<uint64_t, std::string>> busiest;
        for (const auto &[tid, t] : after) {
            const auto b = before.find(tid);
            const uint64_t ns = t.second - (b == before.end() ? 0 : b->second.second);
            total += ns;
            busiest.push_back({ns, t.first});
        }
        std::sort(busiest.rbegin(), busiest.rend());
        for (size_t i = 0; i < busiest.size() && i < 5; ++i)
            fprintf(stderr, "  %-16s %6.2f%% of a core\n", busiest[i].second.c_str(), busiest[i].first / 1e8);
        percent = total / 1e8;  // ns over 10 s, in percent
        fprintf(stderr, "  ours %.2f%% of a core (goal 2%%); a bare 10 ms sleep loop beside it: %.2f%%\n", percent,
                sleep_loop);
        state.SetIterationTime(10.0);
    }
    state.counters["core_percent"] = percent;
    state.counters["reference_percent"] = 2.0;
    state.counters["ratio"] = percent / 2.0;
    state.counters["sleep_loop_percent"] = sleep_loop;
}
BENCHMARK(BM_IdleHangScenario)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
