// Reading the kernel's own account of our mappings (/proc/self/maps) and of
// our open file descriptors (/proc/self/fd).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct proc_map_line {
    uintptr_t start;
    uintptr_t end;
    std::string perms;   // e.g. "rw-p", "r--s"
    uint64_t inode;
    std::string path;    // e.g. "/memfd:ram (deleted)"; empty for anonymous memory
};

std::vector<proc_map_line> proc_maps_read(void);
// The line that holds addr; false when no mapping does.
bool proc_maps_find(const void *addr, proc_map_line *out);
// Number of mappings that intersect [start, end).
int proc_maps_count(const void *start, const void *end);
// Entries of /proc/self/fd (the open descriptors, the directory's own among
// them, plus its . and ..); -1 when it cannot be read.
int proc_open_descriptors(void);
