/*
 * Runs a test body in a forked child: a static carries the body across the fork, and its failures
 * come back as marked lines counted in the captured standard error.
 */
#include "support/isolated_run.h"

#include <unistd.h>

#include "support/fork_child.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

int g_isolated_failures;

static void (*s_body)(void);

static void run_body(void)
{
    g_isolated_failures = 0;
    s_body();
    // _exit does not flush stdio buffers.
    fflush(stdout);
    fflush(stderr);
    _exit(g_isolated_failures ? 1 : 0);
}

isolated_result isolated_run(void (*fn)(void), int timeout_s)
{
    s_body = fn;
    stderr_capture_begin();
    const int status = fork_child_run(run_body, timeout_s);
    isolated_result r;
    r.status = status;
    r.err = stderr_capture_end();
    r.failures = text_count(r.err, "ISOLATED FAIL ");
    return r;
}
