#include "bench/bench_program.h"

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
        for (const std::string &x : extra_env)
            replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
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
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? (int)pid : -1;
}

int bench_wait(int pid, double *cpu_s)
{
    int st = 0;
    struct rusage use = {};
    if (wait4(pid, &st, 0, &use) != pid)
        return -1;
    if (cpu_s)
        *cpu_s = (double)use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + (double)use.ru_stime.tv_sec +
                 use.ru_stime.tv_usec / 1e6;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> bench_standin_env(const char *scenario)
{
    mkdir("/tmp/marlune-bench-home", 0755);
    return {std::string("STANDIN_SCENARIO=") + scenario,
            "MARLUNE_SCENARIO=" + std::string(scenario),
            "RECOMP_HEADLESS=1",
            "MARLUNE_LOG_CONSOLE=1",
            "LOCALAPPDATA=/tmp/marlune-bench-home"};
}
