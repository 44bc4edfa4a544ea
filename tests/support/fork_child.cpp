/*
 * Forks, runs the function in the child and polls every 10 ms, 100 times per second of timeout,
 * for its end.
 */
#include "support/fork_child.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int fork_child_run(void (*fn)(void), int timeout_s)
{
    // Text still buffered here would be copied into the child and could come out twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        prctl(PR_SET_DUMPABLE, 0);
        fn();
        _exit(0);
    }
    for (int i = 0; i < timeout_s * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child, so that no zombie stays.
    waitpid(pid, nullptr, 0);
    return -1;
}
