// The logger process: a child program sends its streams through it; the log
// file must hold every byte and the "terminal" (a pipe the test reads) the
// picked lines only, whole and in order, also when the program crashes or the
// terminal's Ctrl-C reaches the whole process group.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_log.h"
#include "platform/plat_proc.h"
#include "support/program_run.h"

namespace {

std::string s_log;
int s_term = -1;

// The lines the terminal gets: those that begin with "!".
int bang(const char *line, size_t len) { return len > 0 && line[0] == '!'; }

const std::string k_long(6000, 'x');  // longer than the logger judges at once

void start_tee()
{
    if (!plat_log_tee(s_log.c_str(), s_term, bang))
        _exit(90);
    close(s_term);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void write_lines()
{
    start_tee();
    printf("plain on stdout\n");
    fprintf(stderr, "!picked on stderr\n");
    printf("!picked in ");
    printf("three ");
    printf("pieces\n");
    fprintf(stderr, "not picked, though a later piece ");
    fprintf(stderr, "!has the mark\n");
    printf("!%s\n", k_long.c_str());
    printf("%s!\n", k_long.c_str());
    printf("!no line feed at the end");
}

// Ends through the platform's exit: the logger is waited for.
void normal_end() { write_lines(), plat_proc_exit(0); }

// Dies by a signal right after writing: nothing waits for the logger.
void crash_end()
{
    write_lines();
    printf("\n![CRASH] about to die\n");
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
}

// Ctrl-C reaches every process of the group: the logger lives on and passes
// on what the program wrote before it stopped.
void interrupted_end()
{
    setpgid(0, 0);
    write_lines();
    printf("\n!interrupted\n");
    kill(0, SIGINT);
    pause();
}

struct run_result {
    int status;
    std::string term;
};

run_result run_with_tee(void (*body)(void))
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    s_term = fds[1];
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body();
        _exit(0);
    }
    close(fds[1]);
    run_result r = {-1, ""};
    // The terminal's end is closed once the logger has finished.
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.term.append(buf, (size_t)n);
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

const std::string k_written = "plain on stdout\n!picked on stderr\n!picked in three pieces\n"
                              "not picked, though a later piece !has the mark\n!" +
                              k_long + "\n" + k_long + "!\n!no line feed at the end";
const std::string k_picked = "!picked on stderr\n!picked in three pieces\n!" + k_long + "\n";

TEST(LogTee, FileGetsEverythingTerminalThePickedLines)
{
    const std::string tmp = temp_dir_make("logtee");
    ASSERT_FALSE(tmp.empty());
    s_log = tmp + "/run.log";
    const struct {
        const char *what;
        void (*body)(void);
        int signal;  // 0: exit code 0
        std::string tail;  // written after the lines
    } cases[] = {
        {"plat_proc_exit", normal_end, 0, ""},
        {"a crash", crash_end, SIGSEGV, "\n![CRASH] about to die\n"},
        {"Ctrl-C to the group", interrupted_end, SIGINT, "\n!interrupted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_with_tee(c.body);
        if (c.signal)
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.signal) << r.status;
        else
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        EXPECT_EQ(read_text(s_log), k_written + c.tail);
        // A picked last line without its line feed still reaches the terminal.
        EXPECT_EQ(r.term, k_picked + "!no line feed at the end" + c.tail);
    }
    temp_dir_remove(tmp);
}

// Without a way to the file nothing changes and the streams stay where they are.
TEST(LogTee, AFileThatCannotBeOpenedChangesNothing)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int before = dup(2);
        const int ok = plat_log_tee("/nonexistent-folder/run.log", 2, bang);
        const int kept = fcntl(2, F_GETFD) >= 0 && !plat_log_teeing();
        struct stat a, b;
        const int same = fstat(before, &a) == 0 && fstat(2, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
        _exit(ok == 0 && errno == ENOENT && kept && same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
