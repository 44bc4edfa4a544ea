// SquashFS 4 reader: a strict extractor for zstd images over I/O callbacks.
// Anything it does not understand ends the extraction with one line. Folders
// and regular files are written; owners, modes, times, extended attributes,
// links and special files are not.
#include "host/squashfs_import.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

namespace {

enum : uint32_t {
    SUPERBLOCK_SIZE = 96,
    SQUASHFS_MAGIC = 0x73717368u,
    COMPRESSION_ZSTD = 6,
    BLOCK_MIN = 4096,
    BLOCK_MAX = 1u << 20,
    META_MAX = 8192,
    META_UNCOMPRESSED = 0x8000,
    DATA_UNCOMPRESSED = 1u << 24,
    FRAGMENT_NONE = 0xFFFFFFFFu,
    FRAGMENTS_PER_BLOCK = 512,
    DEPTH_MAX = 64,
    META_SLOTS = 8,            // decompressed metadata blocks kept per table
    RUN_MAX = 256,             // entries under one listing header
    NAME_MAX_LEN = 256,        // bytes of one name
    PATH_CAP = 4096,           // a path is at most PATH_CAP - 1 bytes
    ENTRIES_MAX = 1u << 24,    // directory entries visited in one extraction
    WORD_RUN = 256,            // block size words read at a time
    SHOWN_CAP = PATH_CAP * 4,  // a path with every byte escaped
    PIECE_MAX = 0x40000000u,   // largest single read or write of the file callbacks
};

enum : uint16_t {
    INODE_DIR = 1,
    INODE_FILE = 2,
    INODE_XDIR = 8,
    INODE_XFILE = 9,
};

// Blocks of all files in one extraction (16 TiB at the smallest block size):
// a size no image holds ends the walk before its block list is read.
constexpr uint64_t BLOCKS_MAX = 1ull << 32;

struct meta_cursor {
    uint64_t block;   // block position relative to its table's start
    uint32_t offset;  // offset inside the decompressed block
};

// One decompressed metadata block, known by its image offset.
struct meta_slot {
    uint64_t at;      // image offset of the block's header
    uint32_t size;    // decompressed bytes, at least 1 (0: the slot is empty)
    uint32_t next;    // distance to the next block's header: 2 + stored length
    uint64_t used;    // last use, for replacing the oldest
    uint8_t data[META_MAX];
};

// The blocks a walk is using in one table: a folder's listing, the inodes
// of its entries, the block list of a file, the fragment entries.
struct meta_cache {
    meta_slot slot[META_SLOTS];
};

enum meta_table { META_INODES, META_DIRS, META_OTHER, META_TABLES };

struct squashfs_reader {
    squashfs_io io;
    char *err;
    size_t err_size;
    uint32_t block_size;
    uint32_t fragment_count;
    uint64_t root;
    uint64_t inode_table;
    uint64_t dir_table;
    uint64_t fragment_table;
    uint8_t *out;   // data output
    uint8_t *in;    // compressed input
    uint8_t *frag;  // fragment data
    uint32_t frag_index;
    uint32_t frag_size;
    uint32_t files;
    uint32_t folders;
    ZSTD_DCtx *zstd;
    uint32_t entries;  // directory entries visited
    uint64_t blocks;   // blocks of the files begun so far
    // Inode numbers of the folders entered so far (open addressing, number + 1, 0 = empty).
    uint64_t *seen;
    uint32_t seen_cap;
    uint32_t seen_count;
    uint64_t meta_clock;  // uses of the metadata caches
    meta_cache meta[META_TABLES];
    char path[PATH_CAP];
    char shown[SHOWN_CAP];
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

// Offsets from the image never wrap around: a sum past the end stays past it.
uint64_t add_offset(uint64_t a, uint64_t b) { return a + b < a ? ~0ull : a + b; }

__attribute__((format(printf, 2, 3))) int fail(squashfs_reader *r, const char *fmt, ...)
{
    if (r->err && r->err_size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->err, r->err_size, fmt, ap);
        va_end(ap);
    }
    return 0;
}

// A path for a message: the root by that word, every byte outside printable
// ASCII (and the backslash) as \xNN.
const char *shown(squashfs_reader *r, const char *path, size_t len)
{
    if (len == 0)
        return "the root";
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < len && o + 5 < sizeof r->shown; ++i) {
        const uint8_t c = (uint8_t)path[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            r->shown[o++] = (char)c;
        } else {
            r->shown[o++] = '\\';
            r->shown[o++] = 'x';
            r->shown[o++] = hex[c >> 4];
            r->shown[o++] = hex[c & 15];
        }
    }
    r->shown[o] = 0;
    return r->shown;
}

const char *shown_path(squashfs_reader *r) { return shown(r, r->path, strlen(r->path)); }

// The decompressed metadata block whose header lies at the image offset at,
// from the table's cache or read and decompressed into its oldest slot. A
// block holds at least one byte, so every block a read passes moves it on.
const meta_slot *meta_block(squashfs_reader *r, meta_table table, uint64_t at)
{
    meta_cache *cache = &r->meta[table];
    meta_slot *oldest = &cache->slot[0];
    const uint64_t now = ++r->meta_clock;
    for (meta_slot &s : cache->slot) {
        if (s.size && s.at == at) {
            s.used = now;
            return &s;
        }
        if (s.used < oldest->used)
            oldest = &s;
    }
    uint8_t h[2];
    if (!r->io.read(r->io.context, at, h, 2)) {
        fail(r, "cannot read the image at %llu", (unsigned long long)at);
        return nullptr;
    }
    const uint32_t stored = le16(h) & ~(uint32_t)META_UNCOMPRESSED;
    meta_slot *s = oldest;
    s->size = 0;
    s->used = 0;
    if (stored == 0 || stored > META_MAX) {
        fail(r, "bad metadata block at %llu", (unsigned long long)at);
        return nullptr;
    }
    if (le16(h) & META_UNCOMPRESSED) {
        if (!r->io.read(r->io.context, add_offset(at, 2), s->data, stored)) {
            fail(r, "bad metadata block at %llu", (unsigned long long)at);
            return nullptr;
        }
        s->size = stored;
    } else {
        uint8_t stored_bytes[META_MAX];
        if (!r->io.read(r->io.context, add_offset(at, 2), stored_bytes, stored)) {
            fail(r, "bad metadata block at %llu", (unsigned long long)at);
            return nullptr;
        }
        const size_t size = ZSTD_decompressDCtx(r->zstd, s->data, sizeof s->data, stored_bytes, stored);
        if (ZSTD_isError(size)) {
            fail(r, "zstd: %s", ZSTD_getErrorName(size));
            return nullptr;
        }
        if (size == 0) {
            fail(r, "empty metadata block at %llu", (unsigned long long)at);
            return nullptr;
        }
        s->size = (uint32_t)size;
    }
    s->next = 2 + stored;
    s->at = at;
    s->used = now;
    return s;
}

meta_table table_of(const squashfs_reader *r, uint64_t table)
{
    return table == r->inode_table ? META_INODES : table == r->dir_table ? META_DIRS : META_OTHER;
}

// Reads length bytes of a metadata table from the cursor on, and moves the
// cursor past them. Every turn copies a byte or moves to the next block
// (whose header lies further on), so a read takes at most 2 * length + 1 turns.
int meta_read(squashfs_reader *r, uint64_t table, meta_cursor *c, void *dst, uint64_t length)
{
    const meta_table which = table_of(r, table);
    uint8_t *to = (uint8_t *)dst;
    while (length > 0) {
        const meta_slot *b = meta_block(r, which, add_offset(table, c->block));
        if (!b)
            return 0;
        if (c->offset > b->size)
            return fail(r, "metadata offset past its block");
        const uint64_t take = b->size - c->offset < length ? b->size - c->offset : length;
        memcpy(to, b->data + c->offset, take);
        to += take;
        length -= take;
        c->offset += (uint32_t)take;
        if (c->offset == b->size) {
            c->block = add_offset(c->block, b->next);
            c->offset = 0;
        }
    }
    return 1;
}

meta_cursor cursor_of(uint64_t ref) { return {ref >> 16, (uint32_t)(ref & 0xFFFF)}; }

// Notes that the folder with this inode number is entered; 0 when it was
// entered before (the folders do not form a tree) or memory ran out (-1).
int folder_enter(squashfs_reader *r, uint32_t number)
{
    if ((uint64_t)(r->seen_count + 1) * 2 > r->seen_cap) {
        const uint32_t cap = r->seen_cap ? r->seen_cap * 2 : 1024;
        uint64_t *grown = (uint64_t *)calloc(cap, sizeof *grown);
        if (!grown)
            return -1;
        for (uint32_t i = 0; i < r->seen_cap; ++i) {
            if (!r->seen[i])
                continue;
            uint32_t j = (uint32_t)(r->seen[i] * 0x9E3779B97F4A7C15ull >> 40) & (cap - 1);
            while (grown[j])
                j = (j + 1) & (cap - 1);
            grown[j] = r->seen[i];
        }
        free(r->seen);
        r->seen = grown;
        r->seen_cap = cap;
    }
    const uint64_t key = (uint64_t)number + 1;
    uint32_t j = (uint32_t)(key * 0x9E3779B97F4A7C15ull >> 40) & (r->seen_cap - 1);
    while (r->seen[j]) {
        if (r->seen[j] == key)
            return 0;
        j = (j + 1) & (r->seen_cap - 1);
    }
    r->seen[j] = key;
    ++r->seen_count;
    return 1;
}

// Decompresses the stored block in r->in into dst, at most one block size.
// Returns the decompressed size, or -1 with the zstd error text set.
int64_t block_unpack(squashfs_reader *r, uint8_t *dst, uint32_t stored)
{
    const size_t n = ZSTD_decompressDCtx(r->zstd, dst, r->block_size, r->in, stored);
    if (ZSTD_isError(n)) {
        fail(r, "zstd: %s", ZSTD_getErrorName(n));
        return -1;
    }
    return (int64_t)n;
}

int fragment_load(squashfs_reader *r, uint32_t index)
{
    r->frag_index = FRAGMENT_NONE;
    uint8_t p[8];
    uint8_t e[16];
    if (!r->io.read(r->io.context, add_offset(r->fragment_table, (uint64_t)(index / FRAGMENTS_PER_BLOCK) * 8), p, 8))
        return fail(r, "cannot read fragment entry %u", index);
    meta_cursor c = {0, (uint32_t)(((uint64_t)index * 16) % META_MAX)};
    if (!meta_read(r, le64(p), &c, e, sizeof e))
        return fail(r, "cannot read fragment entry %u", index);
    const uint64_t start = le64(e);
    const uint32_t word = le32(e + 8);
    const uint32_t stored = word & ~DATA_UNCOMPRESSED;
    const bool raw = word & DATA_UNCOMPRESSED;
    if (stored > r->block_size || !r->io.read(r->io.context, start, raw ? r->frag : r->in, stored))
        return fail(r, "cannot read fragment %u", index);
    int64_t size = stored;
    if (!raw && (size = block_unpack(r, r->frag, stored)) < 0)
        return 0;
    r->frag_index = index;
    r->frag_size = (uint32_t)size;
    return 1;
}

// Moves past a run of holes in one call.
int skip_holes(squashfs_reader *r, void *h, uint64_t *hole)
{
    if (*hole && !r->io.skip(r->io.context, h, *hole))
        return fail(r, "cannot write %s", shown_path(r));
    *hole = 0;
    return 1;
}

int file_blocks(squashfs_reader *r, void *h, uint64_t start, uint64_t size, uint32_t frag, uint32_t frag_offset,
                meta_cursor *words_at)
{
    const uint32_t bs = r->block_size;
    const uint64_t blocks = frag != FRAGMENT_NONE ? size / bs : size / bs + (size % bs != 0);
    if (blocks > BLOCKS_MAX - r->blocks)
        return fail(r, "more than %llu blocks in the image's files", (unsigned long long)BLOCKS_MAX);
    r->blocks += blocks;
    uint64_t at = start;
    uint64_t left = size;
    uint64_t hole = 0;  // bytes of holes passed but not yet skipped
    uint8_t words[WORD_RUN * 4];
    uint32_t have = 0, next = 0;
    bool out_zero = false;  // the output buffer holds a whole block of zeros
    for (uint64_t b = 0; b < blocks; ++b) {
        if (next == have) {
            have = blocks - b < WORD_RUN ? (uint32_t)(blocks - b) : WORD_RUN;
            next = 0;
            if (!meta_read(r, r->inode_table, words_at, words, (uint64_t)have * 4))
                return 0;
        }
        const uint32_t word = le32(words + 4 * next++);
        const uint32_t stored = word & ~DATA_UNCOMPRESSED;
        const uint32_t want = left < bs ? (uint32_t)left : bs;
        if (stored == 0 && r->io.skip) {
            hole += want;
            left -= want;
            continue;
        }
        if (stored == 0) {
            if (!out_zero)
                memset(r->out, 0, bs);
            out_zero = true;
        } else {
            const bool raw = word & DATA_UNCOMPRESSED;
            if (stored > bs || !r->io.read(r->io.context, at, raw ? r->out : r->in, stored))
                return fail(r, "cannot read a block of %s", shown_path(r));
            out_zero = false;
            int64_t got = stored;
            if (!raw && (got = block_unpack(r, r->out, stored)) < 0)
                return 0;
            if ((uint64_t)got < want)
                return fail(r, "short block in %s", shown_path(r));
        }
        if (!skip_holes(r, h, &hole) || !r->io.write(r->io.context, h, r->out, want))
            return fail(r, "cannot write %s", shown_path(r));
        at = add_offset(at, stored);
        left -= want;
    }
    if (!skip_holes(r, h, &hole))
        return 0;
    if (left == 0)
        return 1;
    if (frag >= r->fragment_count)
        return fail(r, "fragment %u of %u", frag, r->fragment_count);
    if (frag != r->frag_index && !fragment_load(r, frag))
        return 0;
    if ((uint64_t)r->frag_size < (uint64_t)frag_offset + left)
        return fail(r, "fragment too short for %s", shown_path(r));
    if (!r->io.write(r->io.context, h, r->frag + frag_offset, left))
        return fail(r, "cannot write %s", shown_path(r));
    return 1;
}

int extract_file(squashfs_reader *r, uint64_t start, uint64_t size, uint32_t frag, uint32_t frag_offset,
                 meta_cursor *words_at)
{
    void *h = r->io.create(r->io.context, r->path);
    if (!h)
        return fail(r, "cannot create %s", shown_path(r));
    if (!file_blocks(r, h, start, size, frag, frag_offset, words_at)) {
        r->io.close(r->io.context, h);
        return 0;
    }
    if (!r->io.close(r->io.context, h))
        return fail(r, "cannot finish %s", shown_path(r));
    ++r->files;
    return 1;
}

bool name_safe(const uint8_t *name, uint32_t len)
{
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    for (uint32_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == 0)
            return false;
    return true;
}

int extract_dir(squashfs_reader *r, meta_cursor at, uint32_t depth);

// One listing entry whose name is already checked and appended to r->path.
int extract_child(squashfs_reader *r, meta_cursor at, uint32_t depth)
{
    meta_cursor c = at;
    uint8_t h[16];
    if (!meta_read(r, r->inode_table, &c, h, sizeof h))
        return 0;
    const uint16_t type = le16(h);
    if (type == INODE_DIR || type == INODE_XDIR)
        return extract_dir(r, at, depth + 1);
    if (type == INODE_FILE) {
        uint8_t b[16];
        if (!meta_read(r, r->inode_table, &c, b, sizeof b))
            return 0;
        return extract_file(r, le32(b), le32(b + 12), le32(b + 4), le32(b + 8), &c);
    }
    if (type == INODE_XFILE) {
        uint8_t b[40];
        if (!meta_read(r, r->inode_table, &c, b, sizeof b))
            return 0;
        return extract_file(r, le64(b), le64(b + 8), le32(b + 28), le32(b + 32), &c);
    }
    return 1;  // links, devices, pipes and sockets are not reproduced
}

int extract_dir(squashfs_reader *r, meta_cursor at, uint32_t depth)
{
    if (depth > DEPTH_MAX)
        return fail(r, "directories nested too deep");
    uint8_t h[16];
    uint8_t b[24];
    if (!meta_read(r, r->inode_table, &at, h, sizeof h))
        return 0;
    const uint16_t type = le16(h);
    uint32_t listing_size, listing_block, listing_offset;
    if (type == INODE_DIR) {
        if (!meta_read(r, r->inode_table, &at, b, 16))
            return 0;
        listing_block = le32(b);
        listing_size = le16(b + 8);
        listing_offset = le16(b + 10);
    } else if (type == INODE_XDIR) {
        if (!meta_read(r, r->inode_table, &at, b, 24))
            return 0;
        listing_size = le32(b + 4);
        listing_block = le32(b + 8);
        listing_offset = le16(b + 18);
    } else {
        return fail(r, "%s is not a directory", shown_path(r));
    }
    // A folder reached under a second name would repeat its whole subtree.
    const int fresh = folder_enter(r, le32(h + 12));
    if (fresh < 0)
        return fail(r, "out of memory");
    if (!fresh)
        return fail(r, "%s is a folder seen before: the image's folders do not form a tree", shown_path(r));
    const size_t path_len = strlen(r->path);
    if (path_len) {
        if (!r->io.mkdir(r->io.context, r->path))
            return fail(r, "cannot create the folder %s", shown_path(r));
        ++r->folders;
    }
    if (listing_size <= 3)
        return 1;
    uint64_t left = listing_size - 3;
    meta_cursor lc = {listing_block, listing_offset};
    while (left > 0) {
        uint8_t run[12];
        if (left < sizeof run)
            return fail(r, "bad directory in %s", shown(r, r->path, path_len));
        if (!meta_read(r, r->dir_table, &lc, run, sizeof run))
            return 0;
        left -= sizeof run;
        if (le32(run) >= RUN_MAX)
            return fail(r, "bad directory in %s", shown(r, r->path, path_len));
        const uint32_t count = le32(run) + 1;
        const uint32_t inode_block = le32(run + 4);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t e[8];
            uint8_t name[NAME_MAX_LEN];
            if (left < sizeof e)
                return fail(r, "bad directory in %s", shown(r, r->path, path_len));
            if (!meta_read(r, r->dir_table, &lc, e, sizeof e))
                return 0;
            const uint32_t name_len = (uint32_t)le16(e + 6) + 1;
            if (name_len > NAME_MAX_LEN || left < sizeof e + name_len)
                return fail(r, "bad directory in %s", shown(r, r->path, path_len));
            left -= sizeof e + name_len;
            if (!meta_read(r, r->dir_table, &lc, name, name_len))
                return 0;
            if (++r->entries > ENTRIES_MAX)
                return fail(r, "more than %u entries in the image", (unsigned)ENTRIES_MAX);
            if (!name_safe(name, name_len))
                return fail(r, "unsafe name in the image: %s", shown(r, (const char *)name, name_len));
            const size_t child_len = path_len + (path_len ? 1 : 0) + name_len;
            if (child_len > PATH_CAP - 1)
                return fail(r, "path too long in the image");
            char *p = r->path + path_len;
            if (path_len)
                *p++ = '/';
            memcpy(p, name, name_len);
            r->path[child_len] = 0;
            if (!extract_child(r, {inode_block, le16(e)}, depth))
                return 0;
            r->path[path_len] = 0;
        }
    }
    return 1;
}

// ---- File callbacks under a destination folder's descriptor -----------------------------------

struct file_io {
    int image;
    int dest;
    int dir;                  // descriptor of the folder dir_path under dest (-1: none open)
    char dir_path[PATH_CAP];  // relative path of dir
    squashfs_progress_fn progress;
    void *progress_context;
    squashfs_progress done;
    uint64_t data_end;        // where the image's tables begin: data lies below
    uint64_t data_read;       // furthest data read so far
};

void report(file_io *f)
{
    if (!f->progress)
        return;
    f->done.percent = f->data_end ? (uint32_t)(f->data_read * 100 / f->data_end) : 0;
    f->progress(f->progress_context, &f->done);
}

bool up_read(void *context, uint64_t offset, void *buffer, uint64_t length)
{
    file_io *f = (file_io *)context;
    if (offset < f->data_end) {
        const uint64_t end = length < f->data_end - offset ? offset + length : f->data_end;
        if (end > f->data_read)
            f->data_read = end;
    }
    uint8_t *to = (uint8_t *)buffer;
    while (length > 0) {
        if (offset > (uint64_t)INT64_MAX)
            return false;
        const size_t piece = length < PIECE_MAX ? (size_t)length : (size_t)PIECE_MAX;
        const ssize_t n = pread(f->image, to, piece, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n;
        offset += (uint64_t)n;
        length -= (uint64_t)n;
    }
    return true;
}

bool component_ok(const char *s, size_t len)
{
    return len > 0 && !(len == 1 && s[0] == '.') && !(len == 2 && s[0] == '.' && s[1] == '.');
}

// The descriptor of the folder that holds path, found component by component
// without following links; *leaf is set to the last component. -1 on failure.
int parent_of(file_io *f, const char *path, const char **leaf)
{
    const size_t len = strnlen(path, PATH_CAP);
    if (len == 0 || len >= PATH_CAP || path[0] == '/')
        return -1;
    const char *slash = strrchr(path, '/');
    *leaf = slash ? slash + 1 : path;
    if (!component_ok(*leaf, strlen(*leaf)))
        return -1;
    if (!slash)
        return f->dest;
    const size_t dir_len = (size_t)(slash - path);
    if (f->dir >= 0 && strlen(f->dir_path) == dir_len && memcmp(f->dir_path, path, dir_len) == 0)
        return f->dir;
    if (f->dir >= 0)
        close(f->dir);
    f->dir = -1;
    int fd = f->dest;
    char comp[PATH_CAP];
    for (size_t i = 0; i < dir_len;) {
        size_t j = i;
        while (j < dir_len && path[j] != '/')
            ++j;
        const int next = component_ok(path + i, j - i)
                             ? (memcpy(comp, path + i, j - i), comp[j - i] = 0,
                                openat(fd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                             : -1;
        if (fd != f->dest)
            close(fd);
        if (next < 0)
            return -1;
        fd = next;
        i = j + 1;
    }
    memcpy(f->dir_path, path, dir_len);
    f->dir_path[dir_len] = 0;
    f->dir = fd;
    return fd;
}

bool up_mkdir(void *context, const char *path)
{
    file_io *f = (file_io *)context;
    const char *leaf;
    const int at = parent_of(f, path, &leaf);
    return at >= 0 && mkdirat(at, leaf, 0755) == 0;
}

void *up_create(void *context, const char *path)
{
    file_io *f = (file_io *)context;
    const char *leaf;
    const int at = parent_of(f, path, &leaf);
    if (at < 0)
        return nullptr;
    const int fd = openat(at, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd < 0 ? nullptr : (void *)(intptr_t)(fd + 1);
}

bool up_write(void *context, void *handle, const void *buffer, uint64_t length)
{
    file_io *f = (file_io *)context;
    f->done.bytes += length;
    report(f);
    const int fd = (int)(intptr_t)handle - 1;
    const uint8_t *from = (const uint8_t *)buffer;
    while (length > 0) {
        const size_t piece = length < PIECE_MAX ? (size_t)length : (size_t)PIECE_MAX;
        const ssize_t n = write(fd, from, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        from += n;
        length -= (uint64_t)n;
    }
    return true;
}

// A hole stays a hole: the position moves on and the file gets its size at close.
bool up_skip(void *context, void *handle, uint64_t length)
{
    file_io *f = (file_io *)context;
    f->done.bytes += length;
    report(f);
    return length <= (uint64_t)INT64_MAX && lseek((int)(intptr_t)handle - 1, (off_t)length, SEEK_CUR) >= 0;
}

bool up_close(void *context, void *handle)
{
    file_io *f = (file_io *)context;
    const int fd = (int)(intptr_t)handle - 1;
    const off_t end = lseek(fd, 0, SEEK_CUR);
    const bool sized = end >= 0 && ftruncate(fd, end) == 0;
    const bool ok = close(fd) == 0 && sized;
    f->done.files += ok;
    report(f);
    return ok;
}

int remove_one(const char *path, const struct stat *, int flag, struct FTW *)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

int squashfs_extract(const squashfs_io *io, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = 0;
    squashfs_reader *r = (squashfs_reader *)calloc(1, sizeof(squashfs_reader));
    if (!r) {
        if (err && err_size)
            snprintf(err, err_size, "out of memory");
        return 0;
    }
    r->io = *io;
    r->err = err;
    r->err_size = err_size;
    r->frag_index = FRAGMENT_NONE;

    uint8_t sb[SUPERBLOCK_SIZE];
    int ok = 0;
    if (!io->read(io->context, 0, sb, sizeof sb)) {
        fail(r, "cannot read the file");
    } else if (le32(sb) != SQUASHFS_MAGIC || le16(sb + 28) != 4) {
        fail(r, "not a SquashFS 4 image");
    } else if (le16(sb + 20) != COMPRESSION_ZSTD) {
        fail(r, "the image is compressed with method %u; only zstd (6) is read", (unsigned)le16(sb + 20));
    } else if (le32(sb + 12) < BLOCK_MIN || le32(sb + 12) > BLOCK_MAX || (le32(sb + 12) & (le32(sb + 12) - 1))) {
        fail(r, "bad block size %u", le32(sb + 12));
    } else {
        r->block_size = le32(sb + 12);
        r->fragment_count = le32(sb + 16);
        r->root = le64(sb + 32);
        r->inode_table = le64(sb + 64);
        r->dir_table = le64(sb + 72);
        r->fragment_table = le64(sb + 80);
        r->out = (uint8_t *)malloc(r->block_size);
        r->in = (uint8_t *)malloc(r->block_size);
        r->frag = (uint8_t *)malloc(r->block_size);
        r->zstd = ZSTD_createDCtx();
        if (!r->out || !r->in || !r->frag || !r->zstd)
            fail(r, "out of memory");
        else if (extract_dir(r, cursor_of(r->root), 0))
            ok = r->files ? 1 : fail(r, "the image holds no files");
        free(r->out);
        free(r->in);
        free(r->frag);
        ZSTD_freeDCtx(r->zstd);
        free(r->seen);
    }
    free(r);
    return ok;
}

int squashfs_extract_to(const char *image, const char *dest, char *err, size_t err_size,
                        squashfs_progress_fn progress, void *progress_context)
{
    if (err && err_size)
        err[0] = 0;
    file_io f = {-1, -1, -1, {0}, progress, progress_context, {0, 0, 0}, 0, 0};
    const char *why = nullptr;
    bool made = false, there = false;
    f.image = open(image, O_RDONLY | O_CLOEXEC);
    if (f.image < 0)
        why = "cannot open the file";
    else if (!(made = mkdir(dest, 0755) == 0))
        why = "cannot create the folder", there = errno == EEXIST;
    else if ((f.dest = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        why = "cannot create the folder";
    int ok = 0;
    if (why) {
        // Something already there is left alone, and named.
        if (err && err_size && there)
            snprintf(err, err_size, "%s already exists", dest);
        else if (err && err_size)
            snprintf(err, err_size, "%s", why);
    } else {
        // The tables follow the data: the inode table's start ends it.
        uint8_t at[8];
        if (pread(f.image, at, sizeof at, 64) == (ssize_t)sizeof at)
            f.data_end = le64(at);
        const squashfs_io io = {&f, up_read, up_mkdir, up_create, up_write, up_close, up_skip};
        ok = squashfs_extract(&io, err, err_size);
    }
    if (f.dir >= 0)
        close(f.dir);
    if (f.dest >= 0)
        close(f.dest);
    if (made && !ok)
        nftw(dest, remove_one, 16, FTW_DEPTH | FTW_PHYS);
    if (f.image >= 0)
        close(f.image);
    return ok;
}
