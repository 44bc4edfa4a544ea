// Running a program of the build (the stand-in title above all) as a child
// process with a changed environment, reading its output while it runs.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct program_run {
    pid_t pid;
    int in_fd;   // our end of the child's standard input (-1 once closed)
    int out_fd;  // our ends of its standard output and standard error (-1 at their end)
    int err_fd;
    std::string out;
    std::string err;
};

// Starts argv[0] with argv and our environment changed by env: "NAME=value"
// sets a variable, "-NAME" removes it. False when it cannot be started.
bool program_start(program_run *r, const std::vector<std::string> &argv, const std::vector<std::string> &env);
// Reads the child's output until text appears in either stream; false when
// it has not appeared within timeout_ms or the output ended first.
bool program_wait_text(program_run *r, const std::string &text, int timeout_ms);
// Closes the child's standard input, reads both streams to their end and
// waits for the child. Returns its wait status, or -1 when it had not ended
// within timeout_ms (it is killed then). A pid of -1 means the caller has
// already waited for it; the streams are still read to their end.
int program_finish(program_run *r, int timeout_ms);
// program_start and program_finish in one; -2 when it cannot be started.
int program_run_all(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *out,
                    std::string *err, int timeout_ms = 60000);

// A fresh folder under /tmp, and its removal with everything in it.
std::string temp_dir_make(const char *tag);
void temp_dir_remove(const std::string &path);
// The settings file of a test: MARLUNE_CONFIG_DIR names tmp/config and the
// display settings' variables are cleared, so that only the file speaks.
// Answers the settings file's path (not created).
std::string settings_env_fresh(const std::string &tmp);

// Occurrences of needle in text.
int text_count(const std::string &text, const std::string &needle);
// A whole file's bytes ("" when it cannot be read).
std::string read_text(const std::string &path);

// The standard output of a shell command (a tool the test compares with:
// stat, cmp, find), with its trailing newlines removed.
std::string command_output(const std::string &command);
