// The process's own threads as the kernel lists them (/proc/self/task).
#pragma once

// How many threads of this process carry exactly this name.
int proc_threads_named(const char *name);
