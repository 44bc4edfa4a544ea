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

// Reads a file whose size is known only by reading it (those of /proc)
// whole: a malloc'd buffer with a NUL after its *len bytes (len may be null),
// or null with errno set (the open's, or ENOMEM).
char *plat_proc_read_file(const char *path, size_t *len);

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

// End-of-run reports: short functions that plat_proc_exit runs first, one
// after the other in the order they were added (the call profile, the
// missing-file report). atexit functions never run, since every run ends
// through _exit; this list is what runs instead.
//
// The contract of a report: it runs while guest threads may still run and hold
// locks, on a thread of its own. It never waits for a lock without a bound:
// it takes locks with try-locks and gives up after a short bounded time
// (printing what it has without the lock, or nothing). It should be done well
// within PLAT_PROC_REPORT_MS. A report still running at that deadline is left
// behind (one log line names it) and the exit goes on to the next report; it
// ends with the process. A report must not call plat_proc_exit.
enum : unsigned {
    PLAT_PROC_REPORTS_MAX = 8,
    PLAT_PROC_REPORT_MS = 1000,
};
// Adds a report under a name (for the log line; the text must stay valid).
// Adding the same function again changes nothing. 1 on success, 0 when the
// list is full or the function is null (one log line).
int plat_proc_add_exit_report(const char *name, void (*report)(void));

// Runs the end-of-run reports (once per process, on the first call; a later
// call from another thread waits until they are done, within their deadlines),
// flushes standard output and standard error, lets the logger process (if
// any) pass on what it has, and ends the process at once
// with the code, without running static destructors (other threads may run).
[[noreturn]] void plat_proc_exit(int code);
