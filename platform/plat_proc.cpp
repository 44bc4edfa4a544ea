/*
 * Gives the program control over its own process. Environment changes either act on the live
 * environment or go into a separate vector for a child; the command line is parsed once and kept.
 * Relaunching joins these parts: it finds the executable's path, falls back on the kept command
 * line and hands both to the spawn function. Ending works through a fixed table of reports, whose
 * slots are filled under a lock but read without it through atomics, each run on a detached thread
 * with a deadline. Then come the stdio flush, the logger's end and _exit, in that order.
 */
#include "platform/plat_proc.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include "platform/plat_log.h"

extern char **environ;

namespace {

// An entry is split at its first '=', so a name "A=B" with value "1" would read back as variable A
// with value "B=1".
bool valid_name(const char *name, const char *what)
{
    if (name && *name && !strchr(name, '='))
        return true;
    plat_log("[PROC] %s: \"%s\" is not a variable name\n", what, name ? name : "(null)");
    return false;
}

// Gives 4 for "PATH=/bin"; an entry without '=' counts as all name.
size_t name_len(const char *entry)
{
    const char *eq = strchr(entry, '=');
    return eq ? (size_t)(eq - entry) : strlen(entry);
}

// The entry does not end at len, so both lengths must agree: "PATHS=1" (len 5) does not match
// "PATH".
bool same_name(const char *entry, size_t len, const char *name)
{
    return strlen(name) == len && memcmp(entry, name, len) == 0;
}

// Whether a change later than index `from` names the same variable.
bool changed_later(const plat_env_change *changes, int count, int from, const char *entry, size_t len)
{
    for (int k = from; k < count; ++k)
        if (changes[k].name && same_name(entry, len, changes[k].name))
            return true;
    return false;
}

// Walks the prepared environment: counts entries and bytes (out null) or
// writes them into out (pointers first, then the texts).
void env_walk(const plat_env_change *changes, int count, size_t *entries, size_t *bytes, char **out)
{
    size_t n = 0, size = 0;
    // The block holds the pointers and their null first, then the texts: with 3 entries and 8-byte
    // pointers the first text starts at byte 32. The writing pass needs the count from the
    // counting pass here.
    char *text = out ? (char *)(out + *entries + 1) : nullptr;
    auto emit = [&](const char *a, size_t alen, const char *b) {
        const size_t blen = b ? strlen(b) : 0;
        if (text) {
            out[n] = text;
            memcpy(text, a, alen);
            text += alen;
            if (b) {
                *text++ = '=';
                memcpy(text, b, blen);
                text += blen;
            }
            *text++ = 0;
        }
        ++n;
        // Must match the bytes written above: name "HOME" with value "/r" takes 4 + 1 + 2 + 1 = 8.
        size += alen + (b ? 1 + blen : 0) + 1;
    };
    // An inherited entry is dropped when any change names it, even one with a null value; that is
    // how removal works.
    for (char **e = environ; e && *e; ++e) {
        const size_t len = name_len(*e);
        if (!changed_later(changes, count, 0, *e, len))
            emit(*e, strlen(*e), nullptr);
    }
    // The last change to a name decides: A=1 then A=null writes nothing, A=null then A=2 writes
    // A=2.
    for (int k = 0; k < count; ++k) {
        const char *name = changes[k].name;
        if (name && changes[k].value && !changed_later(changes, count, k + 1, name, strlen(name)))
            emit(name, strlen(name), changes[k].value);
    }
    if (out)
        out[n] = nullptr;
    *entries = n;
    *bytes = size;
}

} // namespace

char *plat_proc_read_file(const char *path, size_t *len)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // cap counts data bytes; the allocation has one more, so the closing NUL fits even when the
    // data fills the buffer exactly.
    size_t cap = 4096, n = 0;
    char *buf = (char *)malloc(cap + 1);
    while (buf) {
        // Growing before the read keeps the request above zero bytes; a read of zero would return
        // 0 and look like the end of the file.
        if (n == cap) {
            char *bigger = (char *)realloc(buf, cap * 2 + 1);
            if (!bigger) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = bigger;
            cap *= 2;
        }
        const ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    if (!buf) {
        // Set after close, which may change errno.
        errno = ENOMEM;
        return nullptr;
    }
    buf[n] = 0;
    if (len)
        *len = n;
    return buf;
}

namespace {

// The command line, read once.
pthread_once_t s_cmdline_once = PTHREAD_ONCE_INIT;
char **s_argv;
int s_argc;

void read_cmdline()
{
    size_t len = 0;
    char *buf = plat_proc_read_file("/proc/self/cmdline", &len);
    if (!buf) {
        if (errno == ENOMEM)
            plat_log("[PROC] no memory for the command line\n");
        else
            plat_log("[PROC] cannot open /proc/self/cmdline (errno %d)\n", errno);
        return;
    }
    int argc = 0;
    // Each argument ends in a NUL: "prog" and "-x" take 5 + 3 = 8 bytes, so i goes 0, 5, 8 and
    // argc is 2. An empty argument still counts.
    for (size_t i = 0; i < len; i += strlen(buf + i) + 1)
        ++argc;
    char **argv = (char **)malloc(sizeof(char *) * ((size_t)argc + 1));
    if (!argv) {
        free(buf);
        plat_log("[PROC] no memory for the command line\n");
        return;
    }
    int k = 0;
    // The pointers lead into buf, so buf must stay allocated as long as s_argv is in use.
    for (size_t i = 0; i < len; i += strlen(buf + i) + 1)
        argv[k++] = buf + i;
    argv[k] = nullptr;
    s_argc = argc;
    s_argv = argv;
}

} // namespace

int plat_proc_setenv(const char *name, const char *value, int overwrite)
{
    if (!valid_name(name, "setenv"))
        return 0;
    // A null value is stored as an empty string, not as a removal. With overwrite 0 an existing
    // variable keeps its value and the call still succeeds.
    if (setenv(name, value ? value : "", overwrite) != 0) {
        plat_log("[PROC] setenv %s failed (errno %d)\n", name, errno);
        return 0;
    }
    return 1;
}

int plat_proc_unsetenv(const char *name)
{
    if (!valid_name(name, "unsetenv"))
        return 0;
    if (unsetenv(name) != 0) {
        plat_log("[PROC] unsetenv %s failed (errno %d)\n", name, errno);
        return 0;
    }
    return 1;
}

char **plat_proc_env_prepare(const plat_env_change *changes, int count)
{
    if (count < 0 || (count && !changes))
        return nullptr;
    for (int k = 0; k < count; ++k)
        if (!valid_name(changes[k].name, "environment"))
            return nullptr;
    size_t entries = 0, bytes = 0;
    // The first pass measures, the second writes. The environment must not change in between, or
    // the texts would no longer fit the block.
    env_walk(changes, count, &entries, &bytes, nullptr);
    char **env = (char **)malloc(sizeof(char *) * (entries + 1) + bytes);
    if (!env) {
        plat_log("[PROC] no memory for a prepared environment\n");
        return nullptr;
    }
    env_walk(changes, count, &entries, &bytes, env);
    return env;
}

void plat_proc_env_free(char **env) { free(env); }

size_t plat_proc_exe_path(char *buf, size_t cap)
{
    if (!buf || !cap)
        return 0;
    // readlink adds no terminator and cuts silently, so a result equal to cap counts as too long:
    // with cap 16 the longest accepted path has 15 characters.
    const ssize_t n = readlink("/proc/self/exe", buf, cap);
    if (n < 0 || (size_t)n >= cap) {
        plat_log("[PROC] cannot read /proc/self/exe (%s)\n", n < 0 ? "readlink failed" : "path too long");
        buf[0] = 0;
        return 0;
    }
    buf[n] = 0;
    return (size_t)n;
}

char *const *plat_proc_cmdline(int *argc)
{
    // Concurrent first callers wait for one read. A failed read is not tried again; later calls
    // return null too.
    pthread_once(&s_cmdline_once, read_cmdline);
    if (argc)
        *argc = s_argv ? s_argc : 0;
    return s_argv;
}

pid_t plat_proc_spawn(const char *path, char *const argv[], char *const envp[])
{
    if (!path || !argv || !argv[0]) {
        plat_log("[PROC] spawn: no program or arguments\n");
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so without these settings the child would
    // inherit them.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid, path, &actions, &attr, argv, envp ? envp : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc) {
        plat_log("[PROC] cannot start %s (error %d: %s)\n", path, rc, strerror(rc));
        return 0;
    }
    return pid;
}

pid_t plat_proc_relaunch(char *const argv[], char *const envp[])
{
    char exe[PATH_MAX];
    if (!plat_proc_exe_path(exe, sizeof exe))
        return 0;
    // When the command line could not be read, argv stays null and plat_proc_spawn refuses it.
    if (!argv)
        argv = plat_proc_cmdline(nullptr);
    return plat_proc_spawn(exe, argv, envp);
}

// ---- End-of-run reports -------------------------------------------------------------------------

namespace {

struct exit_report {
    const char *name;
    void (*fn)(void);
    std::atomic<int> ready;  // set once name and fn are written
    std::atomic<int> done;   // set by the report's thread when it returns
};

exit_report s_reports[PLAT_PROC_REPORTS_MAX];
std::atomic<unsigned> s_report_slots{0};  // slots claimed
pthread_mutex_t s_report_add_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> s_exit_state{0};  // 0 running, 1 reports running, 2 reports done

// Monotonic, so a change of the wall clock neither shortens nor stretches a deadline.
uint64_t mono_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void *report_thread(void *arg)
{
    exit_report *r = (exit_report *)arg;
    r->fn();
    r->done.store(1, std::memory_order_release);
    return nullptr;
}

// Runs one report on a thread of its own and waits for it until its deadline.
void run_report(exit_report *r)
{
    pthread_attr_t attr;
    pthread_t t;
    int started = pthread_attr_init(&attr) == 0;
    if (started) {
        // Detached, since a report past its deadline is left running and nobody joins it.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&t, &attr, report_thread, r) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        report_thread(r);  // no thread to spare: here, trusting its bounded locks
        return;
    }
    const uint64_t until = mono_ms() + PLAT_PROC_REPORT_MS;
    const timespec step = {0, 1000000};
    while (!r->done.load(std::memory_order_acquire)) {
        if (mono_ms() >= until) {
            plat_log("[PROC] end-of-run report \"%s\" did not finish in %u ms; ending without it\n", r->name,
                     (unsigned)PLAT_PROC_REPORT_MS);
            return;
        }
        nanosleep(&step, nullptr);
    }
}

} // namespace

int plat_proc_add_exit_report(const char *name, void (*report)(void))
{
    if (!report) {
        plat_log("[PROC] end-of-run report \"%s\" has no function; not added\n", name ? name : "(null)");
        return 0;
    }
    pthread_mutex_lock(&s_report_add_lock);
    const unsigned n = s_report_slots.load(std::memory_order_relaxed);
    int ok = 1;
    // Looked up before the table is tested for being full, so adding a known function again
    // succeeds even then; 2 means already present.
    for (unsigned i = 0; i < n; ++i)
        if (s_reports[i].fn == report)
            ok = 2;
    if (ok == 1 && n >= PLAT_PROC_REPORTS_MAX) {
        ok = 0;
    } else if (ok == 1) {
        s_reports[n].name = name ? name : "(unnamed)";
        s_reports[n].fn = report;
        // name and fn must be written before ready, and ready before the new count, because
        // plat_proc_exit reads the count and then ready without the lock.
        s_reports[n].ready.store(1, std::memory_order_release);
        s_report_slots.store(n + 1, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_report_add_lock);
    if (!ok)
        plat_log("[PROC] end-of-run report list full (%u); \"%s\" not added\n", (unsigned)PLAT_PROC_REPORTS_MAX,
                 name ? name : "(unnamed)");
    return ok != 0;
}

void plat_proc_exit(int code)
{
    int state = 0;
    // The exchange lets one caller move the state from 0 to 1 and run the reports. A report added
    // after the count is loaded below is not run.
    if (s_exit_state.compare_exchange_strong(state, 1)) {
        // Read without the add lock: a slot counts once its report is ready.
        const unsigned n = s_report_slots.load(std::memory_order_acquire);
        for (unsigned i = 0; i < n; ++i)
            if (s_reports[i].ready.load(std::memory_order_acquire))
                run_report(&s_reports[i]);
        s_exit_state.store(2, std::memory_order_release);
    } else {
        // Another thread is ending the process: its reports finish first.
        const uint64_t until = mono_ms() + (uint64_t)PLAT_PROC_REPORT_MS * (PLAT_PROC_REPORTS_MAX + 1);
        // The limit above is one deadline per possible report plus a spare, (8 + 1) * 1000 ms = 9
        // seconds; after that this thread ends the process anyway.
        const timespec step = {0, 1000000};
        while (s_exit_state.load(std::memory_order_acquire) != 2 && mono_ms() < until)
            nanosleep(&step, nullptr);
    }
    // _exit does not flush stdio, so it happens here, and before plat_log_end, which turns both
    // streams to /dev/null.
    fflush(stdout);
    fflush(stderr);
    plat_log_end();
    _exit(code);
}
