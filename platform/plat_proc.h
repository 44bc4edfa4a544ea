// The process: its environment, its own executable and command line,
// starting a copy of itself, and ending it.
#pragma once
#include <cstddef>
#include <sys/types.h>

// Environment writes; only before other threads start (getenv is not safe
// against them). 1 on success, 0 with one log line (empty name or one with '=').
int plat_proc_setenv(const char *name, const char *value, int overwrite);
// Removes the variable entirely (getenv answers null afterwards).
int plat_proc_unsetenv(const char *name);

// A prepared environment for a child: a copy of ours with changes. A change
// with a null value removes the variable; later changes win.
struct plat_env_change {
    const char *name;
    const char *value;
};
// A null-terminated "NAME=value" vector (one allocation; free it with
// plat_proc_env_free), or null on failure.
char **plat_proc_env_prepare(const plat_env_change *changes, int count);
void plat_proc_env_free(char **env);

// The path of our own executable (/proc/self/exe). Returns its length, or 0
// when it cannot be read or does not fit cap (with one log line).
size_t plat_proc_exe_path(char *buf, size_t cap);

// The command line the process was started with, read once from
// /proc/self/cmdline: a null-terminated vector that stays valid for the
// life of the process; *argc gets its length (may be null). Null on failure.
char *const *plat_proc_cmdline(int *argc);

// Starts path with argv and envp (null: our own environment) through
// posix_spawn. The child gets no descriptor above standard error, an empty
// signal mask and default signal actions. Returns the child's pid or 0 on
// failure (one log line).
pid_t plat_proc_spawn(const char *path, char *const argv[], char *const envp[]);
// Starts a copy of our own executable with argv (null: our own command line)
// and envp (null: our own environment). The caller then ends this process
// with plat_proc_exit. Returns the child's pid or 0.
pid_t plat_proc_relaunch(char *const argv[], char *const envp[]);

// Flushes standard output and standard error and ends the process at once
// with the code, without running static destructors (other threads may run).
[[noreturn]] void plat_proc_exit(int code);
