// The SquashFS reader's I/O callbacks over memory: the image is a byte
// vector, the output a map of paths. Used by the reader's tests (with calls
// made to fail on a chosen path) and by its fuzzer (with caps on the output).
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/squashfs_import.h"

struct sqfs_memory {
    std::vector<uint8_t> image;
    std::set<std::string> folders;              // made by mkdir
    std::map<std::string, std::string> files;   // made by create, with what was written
    std::vector<std::string> order;             // "d path" and "f path" in the order of the calls
    // The call on exactly this path fails (empty: none does).
    std::string fail_mkdir, fail_create, fail_write, fail_close;
    uint64_t written_cap = ~0ull;  // total bytes written before a write fails
    uint64_t made_cap = ~0ull;     // folders and files made before mkdir and create fail
    uint64_t written = 0;
    uint64_t made = 0;
    // Set when a path could leave the destination or skips a folder that was
    // not made: empty, "." or ".." component, leading "/", missing parent.
    std::string unsafe;
    std::vector<std::string> open;  // paths of the open handles (handle = index + 1; "" = closed)
};

// The callback table over m.
squashfs_io sqfs_memory_io(sqfs_memory *m);
