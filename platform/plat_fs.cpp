#include "platform/plat_fs.h"

#include <cstdio>
#include <sys/stat.h>

void plat_fs_mkdirs(const char *path)
{
    char buf[4096];
    int n = snprintf(buf, sizeof buf, "%s", path ? path : "");
    if (n <= 0 || n >= (int)sizeof buf)
        return;
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(buf, 0755);
        *p = '/';
    }
    mkdir(buf, 0755);
}
