/*
 * Counts threads by reading each task's comm file; one that ends before its file is opened is not
 * counted.
 */
#include "support/proc_threads.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

int proc_threads_named(const char *name)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "r");
        char buf[64] = "";
        // comm ends in a newline, so testing for it rejects longer names that begin with name.
        if (f && fgets(buf, sizeof buf, f) && strncmp(buf, name, strlen(name)) == 0 && buf[strlen(name)] == '\n')
            ++n;
        if (f)
            fclose(f);
    }
    if (d)
        closedir(d);
    return n;
}
