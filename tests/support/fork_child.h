// Running a piece of a test in a forked child that may crash or end itself.
#pragma once

// Runs fn in a child process (no core dump) that ends with _exit(0) when fn
// returns. Returns the child's wait status, or -1 when it had not ended
// after timeout_s seconds (it is killed then).
int fork_child_run(void (*fn)(void), int timeout_s = 30);
