// libFuzzer target: the SquashFS reader over in-memory callbacks. Besides the
// sanitizers' own reports, it traps on a path that could leave the
// destination, a handle left open, a success without files, and an error
// text that is empty or more than one line (a long one is cut to the buffer).
#include <cstdint>
#include <cstring>

#include "host/squashfs_import.h"
#include "support/sqfs_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sqfs_memory m;
    m.image.assign(data, data + size);
    m.written_cap = 16u << 20;  // the output of one input stays small...
    m.made_cap = 4096;          // ...and so does the number of folders and files
    const squashfs_io io = sqfs_memory_io(&m);
    char err[512];
    const int ok = squashfs_extract(&io, err, sizeof err);
    if (!m.unsafe.empty())
        __builtin_trap();
    for (const std::string &o : m.open)
        if (!o.empty())
            __builtin_trap();
    if (ok && (m.files.empty() || err[0]))
        __builtin_trap();
    if (!ok && (!err[0] || strchr(err, '\n') || strchr(err, '\r')))
        __builtin_trap();
    return 0;
}
