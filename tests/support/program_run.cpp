/*
 * Starts programs with piped standard streams, collects their output and waits for them under a
 * deadline, with helpers for temporary folders, settings and text. A program_run goes through
 * program_start, then program_wait_text as often as needed, then program_finish. Both later steps
 * gather output through read_some into the same two strings. Reading goes on while waiting,
 * because a child blocks once a pipe is full.
 */
#include "support/program_run.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// A program a test starts keeps its pipeline cache in memory (no recipe
// file, no precompilation of the packaged recipes at every start) unless the
// test's environment or its changes name the cache.
static const char k_cache_setting[] = "MARLUNE_VULKAN_PIPELINE_CACHE";

// A change "A=1" replaces every A entry, while "-A" only removes them.
static std::vector<std::string> changed_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    if (!getenv(k_cache_setting) && !getenv("STANDIN_VULKAN_PIPELINE_CACHE"))
        env.push_back(std::string(k_cache_setting) + "=");
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    for (const std::string &c : changes) {
        const bool remove = !c.empty() && c[0] == '-';
        const std::string name = remove ? c.substr(1) : c.substr(0, c.find('='));
        for (size_t i = 0; i < env.size();) {
            // The = is part of the comparison, so FPS does not match FPS_MAX=1. After an erase i
            // stays put, as the next entry has moved into its place.
            if (env[i].compare(0, name.size() + 1, name + "=") == 0)
                env.erase(env.begin() + (long)i);
            else
                ++i;
        }
        if (!remove)
            env.push_back(c);
    }
    return env;
}

bool program_start(program_run *r, const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    *r = program_run{-1, -1, -1, -1, "", ""};
    // Close-on-exec keeps these descriptors out of started programs; the dup2 copies at 0, 1 and 2
    // lack that flag and survive.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Must outlive the spawn, since envp points into these strings.
    const std::vector<std::string> envs = changed_environment(env);
    std::vector<char *> envp;
    for (const std::string &e : envs)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // There is no PATH search, so argv[0] has to be a path.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends, or its reads would never see the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return false;
    }
    r->pid = pid;
    r->in_fd = in[1];
    r->out_fd = out[0];
    r->err_fd = err[0];
    return true;
}

// Reads what is there (waiting up to wait_ms for something). False when both
// streams have ended.
static bool read_some(program_run *r, int wait_ms)
{
    // poll ignores negative descriptors, so a stream that has already ended is passed over.
    pollfd p[2] = {{r->out_fd, POLLIN, 0}, {r->err_fd, POLLIN, 0}};
    if (r->out_fd < 0 && r->err_fd < 0)
        return false;
    // A timeout or an interrupted poll counts as still open.
    if (poll(p, 2, wait_ms) <= 0)
        return true;
    int *fds[2] = {&r->out_fd, &r->err_fd};
    std::string *texts[2] = {&r->out, &r->err};
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        const ssize_t n = read(*fds[i], buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, (size_t)n);
        } else if (n == 0 || errno != EINTR) {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

static long long now_ms(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool program_wait_text(program_run *r, const std::string &text, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    while (r->out.find(text) == std::string::npos && r->err.find(text) == std::string::npos) {
        const long long left = end - now_ms();
        // Waits in slices of at most 100 ms. Also gives up early when both streams have ended
        // without the text.
        if (left <= 0 || !read_some(r, (int)(left < 100 ? left : 100)))
            return false;
    }
    return true;
}

int program_finish(program_run *r, int timeout_ms)
{
    // End of input lets a child that reads its standard input to the end finish.
    if (r->in_fd >= 0) {
        close(r->in_fd);
        r->in_fd = -1;
    }
    const long long end = now_ms() + timeout_ms;
    int status = 0;
    bool ended = r->pid <= 0;  // already waited for by the caller
    while (now_ms() < end) {
        // Once reaped, the pid must not be waited for again.
        if (!ended && waitpid(r->pid, &status, WNOHANG) == r->pid)
            ended = true;
        // The status is returned only after the process is reaped and both streams have ended, so
        // no output is lost. With both closed read_some returns at once, and the sleep keeps the
        // loop from spinning.
        if (!read_some(r, 50)) {
            if (ended)
                return status;
            usleep(5000);
        }
    }
    if (!ended && r->pid > 0) {
        kill(r->pid, SIGKILL);
        waitpid(r->pid, nullptr, 0);
    }
    for (int *fd : {&r->out_fd, &r->err_fd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    // A child reaped in time keeps its status even if a descendant held the pipes open until the
    // deadline.
    return ended ? status : -1;
}

int program_run_all(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *out,
                    std::string *err, int timeout_ms)
{
    program_run r;
    // Distinct from -1, which program_finish gives after killing the child.
    if (!program_start(&r, argv, env))
        return -2;
    const int status = program_finish(&r, timeout_ms);
    if (out)
        *out = r.out;
    if (err)
        *err = r.err;
    return status;
}

std::string temp_dir_make(const char *tag)
{
    std::string pattern = std::string("/tmp/marlune-") + tag + "-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

std::string settings_env_fresh(const std::string &tmp)
{
    // Changes this process's own environment, which later program starts inherit.
    setenv("MARLUNE_CONFIG_DIR", (tmp + "/config").c_str(), 1);
    for (const char *n : {"FPS", "SCALE", "ASPECT", "STEREO"}) {
        unsetenv((std::string("MARLUNE_") + n).c_str());
        unsetenv((std::string("STANDIN_") + n).c_str());
    }
    return tmp + "/config/settings";
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // Returning 0 even after a failed removal lets nftw go on to the remaining entries.
    remove(path);
    return 0;
}

void temp_dir_remove(const std::string &path)
{
    // Other paths, the empty one included, are left alone. Contents go before their folder, and
    // symbolic links are removed without being followed.
    if (path.rfind("/tmp/marlune-", 0) == 0)
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int text_count(const std::string &text, const std::string &needle)
{
    // Matches do not overlap: "aa" is counted twice in "aaaa". The needle must not be empty, as
    // the search moves on by its length.
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads the same as an empty one.
    if (!f)
        return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

std::string command_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The exit status is discarded, so callers can judge a command only by its output.
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}
