/*
 * Parses the kernel's listings under /proc/self afresh on each call, so an answer describes the
 * moment of the read and goes stale when mappings or descriptors change.
 */
#include "support/proc_maps.h"

#include <dirent.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

std::vector<proc_map_line> proc_maps_read(void)
{
    std::vector<proc_map_line> lines;
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        proc_map_line l;
        char perms[8] = {0};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        unsigned dev_major = 0, dev_minor = 0;
        int path_at = 0;
        // %n is not counted in the result, so 7 means that every field up to the inode was read.
        // The blank before it eats the padding, leaving path_at at the path, or at the end of the
        // line for anonymous memory.
        if (sscanf(buf, "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset, &dev_major, &dev_minor,
                   &inode, &path_at) < 7)
            continue;
        l.start = (uintptr_t)start;
        l.end = (uintptr_t)end;
        l.perms = perms;
        l.inode = inode;
        l.path = path_at > 0 ? buf + path_at : "";
        while (!l.path.empty() && (l.path.back() == '\n' || l.path.back() == ' '))
            l.path.pop_back();
        lines.push_back(l);
    }
    fclose(f);
    return lines;
}

bool proc_maps_find(const void *addr, proc_map_line *out)
{
    const uintptr_t a = (uintptr_t)addr;
    for (const proc_map_line &l : proc_maps_read()) {
        if (a >= l.start && a < l.end) {
            *out = l;
            return true;
        }
    }
    return false;
}

int proc_maps_count(const void *start, const void *end)
{
    int n = 0;
    // Touching ends do not count: [0x1000, 0x2000) does not intersect [0x2000, 0x3000).
    for (const proc_map_line &l : proc_maps_read())
        if (l.start < (uintptr_t)end && l.end > (uintptr_t)start)
            ++n;
    return n;
}

int proc_open_descriptors(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}
