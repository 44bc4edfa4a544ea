/*
 * Serves reads from a byte vector and records the folders, files and writes a caller makes, all in
 * the one sqfs_memory passed as context. Making a folder or file goes through may_make, which
 * checks path, chosen failure and cap before anything is recorded. Create appends the path to the
 * open list and hands out its position, which write and close turn back into a file through
 * open_file.
 */
#include "support/sqfs_memory.h"

#include <cstring>

static bool mem_read(void *context, uint64_t offset, void *buffer, uint64_t length)
{
    sqfs_memory *m = (sqfs_memory *)context;
    // The offset is tested first so the subtraction cannot wrap: in a 100-byte image, offset 90
    // with length 20 fails because 10 bytes remain.
    if (offset > m->image.size() || length > m->image.size() - offset)
        return false;
    if (length)
        memcpy(buffer, m->image.data() + offset, length);
    return true;
}

// Every component non-empty and not "." or "..", and the parent already made.
static bool path_ok(sqfs_memory *m, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        // Both "a//b" and "a/" give an empty component here and are refused.
        const std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (comp.empty() || comp == "." || comp == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    const size_t last = path.rfind('/');
    return last == std::string::npos || m->folders.count(path.substr(0, last)) != 0;
}

// Whether a folder or file may be made at path (fail: the path that is made to fail).
static bool may_make(sqfs_memory *m, const char *path, const std::string &fail)
{
    if (!path_ok(m, path)) {
        m->unsafe = path;
        return false;
    }
    // The path is non-empty by now, so an empty fail string matches nothing.
    if (path == fail || m->made >= m->made_cap || m->folders.count(path) || m->files.count(path))
        return false;
    ++m->made;
    return true;
}

static bool mem_mkdir(void *context, const char *path)
{
    sqfs_memory *m = (sqfs_memory *)context;
    if (!may_make(m, path, m->fail_mkdir))
        return false;
    m->folders.insert(path);
    m->order.push_back(std::string("d ") + path);
    return true;
}

static void *mem_create(void *context, const char *path)
{
    sqfs_memory *m = (sqfs_memory *)context;
    if (!may_make(m, path, m->fail_create))
        return nullptr;
    m->files[path];
    m->order.push_back(std::string("f ") + path);
    m->open.push_back(path);
    // The size after the push is at least 1, so a good handle is never null.
    return (void *)(uintptr_t)m->open.size();
}

static std::string *open_file(sqfs_memory *m, void *handle, std::string *path)
{
    const uintptr_t i = (uintptr_t)handle;
    if (i == 0 || i > m->open.size() || m->open[i - 1].empty())
        return nullptr;
    *path = m->open[i - 1];
    return &m->files[*path];
}

static bool mem_write(void *context, void *handle, const void *buffer, uint64_t length)
{
    sqfs_memory *m = (sqfs_memory *)context;
    std::string path;
    std::string *f = open_file(m, handle, &path);
    // A write that does not fit is refused whole; nothing is appended or counted.
    if (!f || path == m->fail_write || length > m->written_cap - m->written)
        return false;
    m->written += length;
    f->append((const char *)buffer, length);
    return true;
}

static bool mem_close(void *context, void *handle)
{
    sqfs_memory *m = (sqfs_memory *)context;
    std::string path;
    if (!open_file(m, handle, &path))
        return false;
    // The slot is cleared before the result is decided, so a close made to fail still closes the
    // handle.
    m->open[(uintptr_t)handle - 1].clear();
    return path != m->fail_close;
}

squashfs_io sqfs_memory_io(sqfs_memory *m)
{
    return {m, mem_read, mem_mkdir, mem_create, mem_write, mem_close, nullptr};  // holes are written as zeros
}
