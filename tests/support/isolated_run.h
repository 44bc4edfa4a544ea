// Running a test body in a forked child, for state that lives once per
// process (the dispatch table, report counters, the crash report's flag).
// The body reports failed checks with ISOLATED_CHECK; the parent sees the
// child's exit status and everything it wrote to standard error.
#pragma once
#include <cstdio>
#include <string>

extern int g_isolated_failures;

#define ISOLATED_CHECK(cond)                                                                    \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            fprintf(stderr, "ISOLATED FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);            \
            ++g_isolated_failures;                                                              \
        }                                                                                       \
    } while (0)

struct isolated_result {
    int status;       // wait status of the child (-1: killed after the time limit)
    int failures;     // ISOLATED_CHECK lines it printed
    std::string err;  // its standard error
};

// Runs fn in a child whose standard error is collected; the child ends with
// exit code 1 when a check failed, else 0 (unless fn ends it otherwise).
isolated_result isolated_run(void (*fn)(void), int timeout_s = 60);
