// The process: environment, own executable and command line, relaunch and exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat_proc.h"
#include "support/fork_child.h"
#include "support/xbe_tool.h"

// Checks the plat_proc calls by what can be seen from outside them: getenv and the raw environ
// array, a file written by a relaunched child, or a wait status together with text read from a
// pipe. Calls that end the process run inside fork_child_run, whose body takes no arguments, so
// g_pipe and g_report_case have to be set before the fork for the child to inherit them. The
// parent reads the pipe after the child has ended, so a child's output must fit in the pipe's
// buffer. Tests that change PLAT_TEST_ variables remove them again, because one test compares the
// whole set with that prefix.
extern char **environ;

namespace {

std::string read_file(const std::string &path)
{
    const std::vector<uint8_t> bytes = xbe_read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Walks the array itself, so a variable with an empty value still counts as present. The check for
// '=' right after the name keeps a longer name with the same beginning from matching.
bool in_environ(const char *name)
{
    const size_t len = strlen(name);
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=')
            return true;
    return false;
}

TEST(Proc, CommandLineIsTheOneGtestWasGiven)
{
    // If the call left this at -1, the cast to size_t below would make it huge, and the size check
    // would stop the test before the loop indexes argv.
    int argc = -1;
    char *const *argv = plat_proc_cmdline(&argc);
    ASSERT_NE(argv, nullptr);
    const std::vector<std::string> gtest_argv = ::testing::internal::GetArgvs();
    ASSERT_EQ((size_t)argc, gtest_argv.size());
    for (int i = 0; i < argc; ++i)
        EXPECT_EQ(argv[i], gtest_argv[i]) << i;
    EXPECT_EQ(argv[argc], nullptr);
    EXPECT_EQ(plat_proc_cmdline(nullptr), argv); // read once, kept
}

TEST(Proc, ExecutablePathIsThisProgram)
{
    char path[PATH_MAX];
    const size_t n = plat_proc_exe_path(path, sizeof path);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(strlen(path), n);
    EXPECT_EQ(path[0], '/');
    struct stat a, b;
    ASSERT_EQ(stat(path, &a), 0);
    // argv[0] may be relative or a link, so the two paths are compared by inode and device instead
    // of by text. stat does not search PATH, so the test program has to be started by a path that
    // is valid from the current directory.
    ASSERT_EQ(stat(::testing::internal::GetArgvs()[0].c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
    char tiny[4];
    EXPECT_EQ(plat_proc_exe_path(tiny, sizeof tiny), 0u); // reported, never cut
}

TEST(Proc, SetenvAndUnsetenvReallyRemove)
{
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_VAR", "one", 1), 1);
    EXPECT_STREQ(getenv("PLAT_TEST_VAR"), "one");
    // With a last argument of 0 an existing value is kept, and the call still reports success.
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_VAR", "two", 0), 1);
    EXPECT_STREQ(getenv("PLAT_TEST_VAR"), "one");
    // An empty value is not a removal: the entry stays in environ, which is the contrast to the
    // unsetenv below.
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_VAR", "", 1), 1);
    EXPECT_STREQ(getenv("PLAT_TEST_VAR"), "");
    EXPECT_TRUE(in_environ("PLAT_TEST_VAR"));
    ASSERT_EQ(plat_proc_unsetenv("PLAT_TEST_VAR"), 1);
    EXPECT_EQ(getenv("PLAT_TEST_VAR"), nullptr);
    EXPECT_FALSE(in_environ("PLAT_TEST_VAR"));
    EXPECT_EQ(plat_proc_unsetenv("PLAT_TEST_VAR"), 1); // removing nothing is fine
    // The first '=' in an entry ends its name, so an empty name or one containing '=' cannot be
    // stored and is refused with 0.
    EXPECT_EQ(plat_proc_setenv("", "x", 1), 0);
    EXPECT_EQ(plat_proc_setenv("A=B", "x", 1), 0);
    EXPECT_EQ(plat_proc_unsetenv(nullptr), 0);
}

TEST(Proc, PreparedEnvironmentLeavesOursAlone)
{
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_KEEP", "k", 1), 1);
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_DROP", "d", 1), 1);
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_CHANGE", "old", 1), 1);
    // A null value removes the variable. PLAT_TEST_KEEP is not listed, so it has to come through
    // unchanged.
    const plat_env_change changes[] = {
        {"PLAT_TEST_DROP", nullptr},
        {"PLAT_TEST_CHANGE", "first"},
        {"PLAT_TEST_NEW", "n=1"},
        {"PLAT_TEST_CHANGE", "last"}, // later changes win
    };
    char **env = plat_proc_env_prepare(changes, 4);
    ASSERT_NE(env, nullptr);
    std::vector<std::string> mine;
    for (char **e = env; *e; ++e)
        if (strncmp(*e, "PLAT_TEST_", 10) == 0)
            mine.push_back(*e);
    // Sorted because the order of the prepared entries is not part of the check. Comparing the
    // full list also catches a leftover "PLAT_TEST_CHANGE=first" beside the later value.
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::string>{"PLAT_TEST_CHANGE=last", "PLAT_TEST_KEEP=k", "PLAT_TEST_NEW=n=1"}));
    plat_proc_env_free(env);
    EXPECT_STREQ(getenv("PLAT_TEST_DROP"), "d");
    EXPECT_STREQ(getenv("PLAT_TEST_CHANGE"), "old");
    const plat_env_change bad[] = {{"BAD=NAME", "x"}};
    EXPECT_EQ(plat_proc_env_prepare(bad, 1), nullptr);
    plat_proc_unsetenv("PLAT_TEST_KEEP");
    plat_proc_unsetenv("PLAT_TEST_DROP");
    plat_proc_unsetenv("PLAT_TEST_CHANGE");
}

// Runs only as the relaunched child (the relaunch test asks for it with
// --gtest_also_run_disabled_tests): reports what it was started with.
TEST(ProcChild, DISABLED_ReportsWhatItWasStartedWith)
{
    const char *out = getenv("PLAT_TEST_CHILD_OUT");
    ASSERT_NE(out, nullptr) << "runs only as the child of Proc.RelaunchStartsOurProgramWithThePreparedEnvironment";
    int argc = 0;
    char *const *argv = plat_proc_cmdline(&argc);
    const char *fd_text = getenv("PLAT_TEST_OPEN_FD");
    // F_GETFD fails on a closed descriptor, so the result is 1 if it is open in this process, 0 if
    // it is closed and -1 if no number was passed.
    const int inherited = fd_text ? fcntl(atoi(fd_text), F_GETFD) != -1 : -1;
    FILE *f = fopen(out, "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "value=%s\nremoved=%s\nargc=%d\nlast=%s\nfd=%d\n", getenv("PLAT_TEST_VALUE"),
            getenv("PLAT_TEST_REMOVED") ? getenv("PLAT_TEST_REMOVED") : "(unset)", argc, argv[argc - 1], inherited);
    fclose(f);
}

TEST(Proc, RelaunchStartsOurProgramWithThePreparedEnvironment)
{
    char out[] = "/tmp/plat_relaunch_XXXXXX";
    const int out_fd = mkstemp(out);
    ASSERT_GE(out_fd, 0);
    close(out_fd);
    // A plain exec would carry this descriptor into the child; the "fd=0" expected below shows
    // that the relaunch does not.
    const int open_fd = open("/dev/null", O_RDONLY); // not close-on-exec
    // Below 3 it would be one of the standard streams, and the check for inherited descriptors
    // would mean something else.
    ASSERT_GE(open_fd, 3);
    ASSERT_EQ(plat_proc_setenv("PLAT_TEST_REMOVED", "still here", 1), 1);

    const std::string fd_text = std::to_string(open_fd);
    const plat_env_change changes[] = {
        {"PLAT_TEST_CHILD_OUT", out},
        {"PLAT_TEST_VALUE", "hello child"},
        {"PLAT_TEST_REMOVED", nullptr},
        {"PLAT_TEST_OPEN_FD", fd_text.c_str()},
    };
    char **env = plat_proc_env_prepare(changes, 4);
    ASSERT_NE(env, nullptr);
    char filter[] = "--gtest_filter=ProcChild.DISABLED_ReportsWhatItWasStartedWith";
    char also[] = "--gtest_also_run_disabled_tests";
    // Not a path, and the relaunch is given no program path either, so it has to find the running
    // executable without help from argv[0].
    char self[] = "platform_test_proc";
    char *argv[] = {self, filter, also, nullptr};
    const pid_t pid = plat_proc_relaunch(argv, env);
    // Freed before the assertion, so that a failed relaunch does not leak it.
    plat_proc_env_free(env);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // argc=3 counts self, filter and also; the last of these is the "last" line.
    EXPECT_EQ(read_file(out), "value=hello child\nremoved=(unset)\nargc=3\nlast=" + std::string(also) + "\nfd=0\n");
    EXPECT_STREQ(getenv("PLAT_TEST_REMOVED"), "still here"); // ours unchanged
    unlink(out);
    close(open_fd);
    plat_proc_unsetenv("PLAT_TEST_REMOVED");
}

TEST(Proc, SpawnOfAMissingProgramFails)
{
    char prog[] = "/nonexistent/plat-test-program";
    char *argv[] = {prog, nullptr};
    // A fork alone would succeed here and the failure would show up only at the child's exec; the
    // caller still has to get 0.
    EXPECT_EQ(plat_proc_spawn(prog, argv, nullptr), 0);
    EXPECT_EQ(plat_proc_spawn(nullptr, argv, nullptr), 0);
}

// plat_proc_exit flushes buffered output and skips exit handlers.
int g_pipe[2];
// Writes to the same stdout as the test's own line, so the text would turn up in the pipe if exit
// handlers ran.
void exit_handler_marker(void) { fputs("atexit ran\n", stdout); }

void exit_with_buffered_output(void)
{
    dup2(g_pipe[1], 1);
    close(g_pipe[0]);
    // Full buffering holds the 14-byte line in memory until the exit; ending without a flush would
    // lose it and leave the pipe empty.
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    atexit(exit_handler_marker);
    fputs("buffered line\n", stdout);
    plat_proc_exit(7);
}

TEST(Proc, ExitFlushesAndEndsWithTheCode)
{
    ASSERT_EQ(pipe(g_pipe), 0);
    const int status = fork_child_run(exit_with_buffered_output);
    // While the parent holds a write end, read cannot report end of file and the loop below would
    // block for good.
    close(g_pipe[1]);
    char buf[256] = {0};
    size_t len = 0;
    ssize_t n;
    // Leaves the last byte of the zeroed buffer untouched as the terminator. Once 255 bytes are
    // in, the requested size is 0, read returns 0 and the loop ends.
    while ((n = read(g_pipe[0], buf + len, sizeof buf - 1 - len)) > 0)
        len += (size_t)n;
    close(g_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_STREQ(buf, "buffered line\n");
}

// ---- End-of-run reports ----

pthread_mutex_t g_held = PTHREAD_MUTEX_INITIALIZER;
int g_report_fd = -1;

// Uses write directly, so text reaches the pipe at once and in call order, even from a report that
// is later abandoned.
void say(const char *text) { (void)!write(g_report_fd, text, strlen(text)); }
void report_first(void) { say("first\n"); }
void report_second(void) { say("second\n"); }
// Breaks the contract: waits without a bound for a lock a running thread holds.
void report_stuck(void)
{
    say("stuck begins\n");
    pthread_mutex_lock(&g_held);
    say("stuck ends\n");
}
// Keeps the contract: a bounded try-lock, then gives up.
void report_bounded(void)
{
    // At most 50 tries with 1 ms sleeps between them, roughly 50 ms in all when the lock stays
    // held.
    for (int i = 0; i < 50; ++i) {
        if (pthread_mutex_trylock(&g_held) == 0) {
            say("bounded took the lock\n");
            pthread_mutex_unlock(&g_held);
            return;
        }
        usleep(1000);
    }
    say("bounded gave up\n");
}

// Keeps the lock until the process ends. pause returns after a handled signal, hence the loop.
void *hold_forever(void *)
{
    pthread_mutex_lock(&g_held);
    for (;;)
        pause();
    return nullptr;
}

// Entries of reports that are not given are null and end the list early; a full array is bounded
// by the 4 in the loop that adds them.
struct report_case {
    const char *what;
    void (*reports[4])(void);
    bool lock_held;
    const char *expect;  // what the reports wrote, in order
};
const report_case *g_report_case;

void exit_with_reports(void)
{
    g_report_fd = g_pipe[1];
    if (g_report_case->lock_held) {
        pthread_t t;
        pthread_create(&t, nullptr, hold_forever, nullptr);
        // Getting the lock here means the new thread does not hold it yet, so it is handed back
        // and tried again. Without this wait the reports could find the lock free and write
        // different text.
        while (pthread_mutex_trylock(&g_held) == 0) {  // until the other thread has it
            pthread_mutex_unlock(&g_held);
            usleep(1000);
        }
    }
    const char *names[4] = {"one", "two", "three", "four"};
    // Adding the same function a second time must also return 1, though it runs once. Exit code 20
    // marks a refused report, apart from the 9 of a normal end.
    for (int i = 0; i < 4 && g_report_case->reports[i]; ++i)
        if (plat_proc_add_exit_report(names[i], g_report_case->reports[i]) != 1)
            _exit(20);
    plat_proc_exit(9);
}

TEST(Proc, ExitRunsTheEndOfRunReportsEachWithinItsDeadline)
{
    const report_case cases[] = {
        {"two reports, in the order added", {report_first, report_second}, false, "first\nsecond\n"},
        {"one added twice runs once", {report_first, report_first, report_second}, false, "first\nsecond\n"},
        {"a bounded report gives up on a held lock", {report_bounded, report_second}, true, "bounded gave up\nsecond\n"},
        {"a bounded report takes a free lock", {report_bounded}, false, "bounded took the lock\n"},
        {"a stuck report is left behind at its deadline", {report_first, report_stuck, report_second}, true,
         "first\nstuck begins\nsecond\n"},
    };
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.what);
        g_report_case = &c;
        ASSERT_EQ(pipe(g_pipe), 0);
        const auto t0 = std::chrono::steady_clock::now();
        const int status = fork_child_run(exit_with_reports);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(g_pipe[1]);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(g_pipe[0], buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        close(g_pipe[0]);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(9, WEXITSTATUS(status));
        EXPECT_EQ(c.expect, got);
        // One case has a stuck report and so uses up one deadline; the second deadline and the 3
        // seconds are slack for the fork and a slow machine.
        EXPECT_LT(secs, 2.0 * PLAT_PROC_REPORT_MS / 1000.0 + 3.0) << "bounded by the deadline";
    }
}

volatile int g_filler;
// Each N yields a separate function, needed because a repeated function is not added twice.
// Storing a different N keeps the bodies distinct, so identical code cannot be merged into one
// address.
template <int N> void filler(void) { g_filler = N; }

TEST(Proc, EndOfRunReportListIsBounded)
{
    // In a child: the list is process-wide.
    const int status = fork_child_run([] {
        if (plat_proc_add_exit_report("none", nullptr) != 0)
            _exit(21);
        void (*fns[])(void) = {filler<0>, filler<1>, filler<2>, filler<3>, filler<4>,
                               filler<5>, filler<6>, filler<7>, filler<8>};
        // Ties the nine functions to the limit: eight must be accepted and the ninth refused.
        // Changing the limit stops the build until the list is adjusted.
        static_assert(sizeof fns / sizeof fns[0] == PLAT_PROC_REPORTS_MAX + 1, "one too many");
        for (unsigned i = 0; i < PLAT_PROC_REPORTS_MAX; ++i)
            if (plat_proc_add_exit_report("filler", fns[i]) != 1)
                _exit(22);
        // The codes 21, 22 and 23 tell which step failed: a null report accepted, one within the
        // limit refused, or one beyond it accepted.
        if (plat_proc_add_exit_report("one too many", fns[PLAT_PROC_REPORTS_MAX]) != 0)
            _exit(23);
        plat_proc_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
