/*
 * Offers file and folder operations whose failures are reported as Windows-style error codes in a
 * per-thread last error, while the work itself is done by Linux calls. A path first goes through
 * where, which finds the registered tree that holds it, cleans the rest and corrects its letter
 * case; confined_open or open_parent then reaches the object from the tree's root descriptor, so a
 * walk cannot leave the tree. A path outside the registered trees is used as an ordinary host
 * path, so a tree has to be added before paths below it get this treatment. Case matching reads
 * folder listings from a small shared cache under one mutex, and the calls that create, rename or
 * remove through where drop the listings they touch. Trees live in an append-only table that
 * readers use without a lock.
 */
#include "platform/plat_fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/plat_log.h"
#include "platform/plat_vmem.h"

namespace {

enum : uint32_t {
    CACHE_FOLDERS = 32,  // folders whose listings are kept for case matching
    // One pread or pwrite moves at most 1 GiB; Linux itself stops just short of 2 GiB per call,
    // and the loop in transfer continues from whatever was moved.
    IO_CHUNK = 1u << 30,
    // Size of the buffer that bounced keeps on its own stack, so raising it raises the stack that
    // a reading or writing thread needs.
    BOUNCE_BYTES = 64 * 1024,
};

// Belongs to the calling thread. The path and handle calls set it through fail and ok; the helpers
// that report through errno, such as plat_fs_remove_tree, leave it alone.
thread_local uint32_t t_last_error;

// Returns 0 so that a caller can record the code and report failure in one return statement; ok is
// the matching success path and clears the code.
int fail(uint32_t code)
{
    t_last_error = code;
    return 0;
}

int fail_errno(int err) { return fail(plat_fs_error_from_errno(err)); }

int ok(void)
{
    t_last_error = 0;
    return 1;
}

// ---- Trees ---------------------------------------------------------------------------------------

struct fs_tree {
    // Kept without a trailing slash, except for the root "/" itself; tree_find and where both test
    // for that one exception.
    char root[PLAT_FS_PATH_MAX];
    size_t len;
    std::atomic<int> fd;  // O_PATH folder, -1 until the root exists
};

// Slots are filled in order and are not removed or moved, which is why tree_find and
// plat_fs_tree_of may use them without the lock. Only fd changes after a slot is published.
fs_tree s_trees[PLAT_FS_TREES];
std::atomic<int> s_tree_count{0};
pthread_mutex_t s_tree_lock = PTHREAD_MUTEX_INITIALIZER;

// The tree holding path (the longest root that is path itself or a folder above it), or -1.
int tree_find(const char *path)
{
    // Pairs with the release store in plat_fs_tree_add: whoever sees the new count also sees the
    // finished slot.
    const int count = s_tree_count.load(std::memory_order_acquire);
    int best = -1;
    for (int i = 0; i < count; i++) {
        const fs_tree *t = &s_trees[i];
        if (strncmp(path, t->root, t->len) != 0)
            continue;
        // The first len characters matched, so this reads at worst the terminator of path. It
        // stops a root "/a/b" from claiming "/a/bc", where the next character is 'c'; a root of
        // "/" ends in a slash itself and takes whatever follows.
        const char next = path[t->len];
        const int below = next == 0 || next == '/' || t->root[t->len - 1] == '/';
        // Trees may be nested: with roots "/a" and "/a/b", the path "/a/b/c" belongs to "/a/b".
        if (below && (best < 0 || t->len > s_trees[best].len))
            best = i;
    }
    return best;
}

int tree_fd(int i)
{
    // Opens the root on first use and keeps the descriptor for good. A failed open is not
    // remembered, so a root that is created later is picked up by the next call.
    fs_tree *t = &s_trees[i];
    int fd = t->fd.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    fd = open(t->root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int none = -1;
    // Two threads may open the root at once. The loser closes its own descriptor and takes the
    // winner's, which the failed exchange has stored in none.
    if (!t->fd.compare_exchange_strong(none, fd)) {
        close(fd);
        fd = none;
    }
    return fd;
}

// ---- Confined opening ----------------------------------------------------------------------------

long sys_openat2(int dirfd, const char *rel, int flags, mode_t mode)
{
    open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)flags;
    // openat2 rejects a mode that comes without a creating flag, where openat would ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
}

// Whether the kernel confines a path walk for us (openat2, Linux 5.6). Without
// it (ENOSYS, or EPERM from a seccomp filter) the layer walks the path itself
// with the same rules.
std::atomic<int> s_openat2{-1};  // -1 not yet probed

void openat2_unavailable(void)
{
    // The exchange tells which thread changed the state, so threads that find out together do not
    // each log the message.
    if (s_openat2.exchange(0) != 0)
        plat_log("[plat] openat2 is not available: the file layer confines its path walks itself\n");
}

int have_openat2(void)
{
    const int state = s_openat2.load(std::memory_order_relaxed);
    if (state >= 0)
        return state;
    const long fd = sys_openat2(AT_FDCWD, ".", O_PATH | O_CLOEXEC, 0);
    if (fd >= 0)
        close((int)fd);
    // Only these two errors mean that the call cannot be used. Another failure, such as running
    // out of descriptors, still shows that the kernel knows it.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        openat2_unavailable();
        return 0;
    }
    s_openat2.store(1, std::memory_order_relaxed);
    return 1;
}

enum { WALK_LINKS_MAX = 40 };  // links followed in one walk, as the kernel allows

// Opens the folder rel (real folders, no links) below root; the caller closes it.
int walk_reopen(int root, const char *rel)
{
    char buf[PLAT_FS_PATH_MAX];
    snprintf(buf, sizeof buf, "%s", rel);
    int cur = root;
    char *save = nullptr;
    for (char *name = strtok_r(buf, "/", &save); name; name = strtok_r(nullptr, "/", &save)) {
        const int next = openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The close below may overwrite errno, and the caller needs the reason why the open
        // failed.
        const int err = errno;
        if (cur != root)
            close(cur);
        if (next < 0) {
            errno = err;
            return -1;
        }
        cur = next;
    }
    // With an empty rel no folder was opened, and root belongs to the caller. Opening "." gives a
    // separate descriptor, so the result can be closed in either case.
    return cur == root ? openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC) : cur;
}

// The walk without openat2, one component at a time with the rules of
// RESOLVE_BENEATH: a symbolic link is followed while its target stays below
// root; an absolute target, or ".." above root, fails with EXDEV; more than
// 40 links with ELOOP. The last name is not followed for O_NOFOLLOW and for
// O_CREAT | O_EXCL, as open does. A name that turns into a link between the
// look and the open fails with EAGAIN (the caller walks again).
int walk_open(int root, const char *rel, int flags, mode_t mode)
{
    char todo[PLAT_FS_PATH_MAX];   // the path still to walk
    char done[PLAT_FS_PATH_MAX];   // the real folders walked so far, below root
    if (snprintf(todo, sizeof todo, "%s", rel) >= (int)sizeof todo) {
        errno = ENAMETOOLONG;
        return -1;
    }
    done[0] = 0;
    size_t done_len = 0;
    // cur is either root, which is borrowed, or a folder opened by this walk. Each place that
    // replaces it, and the common exit, closes it only in the second case.
    int cur = root, links = 0, fd = -1, err = 0;
    const int keep_last = (flags & O_NOFOLLOW) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    char *p = todo;
    for (;;) {
        while (*p == '/')
            p++;
        // Reached for an empty path, a trailing slash, or a path that ends in "." or "..".
        if (!*p) {  // the walk ends at a folder
            fd = openat(cur, ".", flags, mode);
            err = errno;
            break;
        }
        char *e = p;
        while (*e && *e != '/')
            e++;
        const size_t len = (size_t)(e - p);
        const int last = *e == 0;  // a name with a slash after it is walked as a folder
        char name[PLAT_FS_PATH_MAX];
        memcpy(name, p, len);
        name[len] = 0;
        if (!strcmp(name, ".")) {
            p = e;
            continue;
        }
        if (!strcmp(name, "..")) {
            if (!done_len) {
                err = EXDEV;
                break;
            }
            // Cuts the last folder off: "a/b" becomes "a", and "a" becomes the empty string, which
            // is root.
            while (done_len && done[done_len - 1] != '/')
                done_len--;
            if (done_len)
                done_len--;
            done[done_len] = 0;
            // The parent is reached again from root by the recorded names. Opening ".." from cur
            // would follow wherever that folder lies now, and a move by another process could have
            // put that outside root.
            const int up = walk_reopen(root, done);
            err = errno;
            if (cur != root)
                close(cur);
            // Set back before the test, so that the common exit does not close the old descriptor
            // a second time when the reopening failed.
            cur = root;
            if (up < 0)
                break;
            cur = up;
            p = e;
            continue;
        }
        char target[PLAT_FS_PATH_MAX];
        // A failure here normally just means that the name is not a link, or does not exist; the
        // opens below then give the real answer. The target comes back without a terminator.
        const ssize_t tn = (last && keep_last) ? -1 : readlinkat(cur, name, target, sizeof target);
        if (tn >= 0) {
            if (++links > WALK_LINKS_MAX) {
                err = ELOOP;
                break;
            }
            if ((size_t)tn >= sizeof target || (size_t)tn + strlen(e) >= sizeof todo) {
                err = ENAMETOOLONG;
                break;
            }
            if (tn == 0 || target[0] == '/') {
                err = tn ? EXDEV : ENOENT;
                break;
            }
            char spliced[PLAT_FS_PATH_MAX];
            memcpy(spliced, target, (size_t)tn);
            memcpy(spliced + tn, e, strlen(e) + 1);
            memcpy(todo, spliced, strlen(spliced) + 1);
            p = todo;
            continue;
        }
        if (last) {
            fd = openat(cur, name, flags | O_NOFOLLOW, mode);
            err = errno;
            struct stat st;
            // O_PATH together with O_NOFOLLOW opens a link itself instead of failing, so only a
            // look at the opened object shows that the name has become one.
            if (fd >= 0 && !keep_last && (flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                close(fd);  // it became a link after the look
                fd = -1;
                err = EAGAIN;
            } else if (fd < 0 && err == ELOOP && !keep_last) {
                // Without O_PATH a link in last place gives ELOOP. When the caller wanted links
                // followed, this can only be a link that appeared after readlinkat, so the walk is
                // repeated.
                err = EAGAIN;
            }
            break;
        }
        const int next = openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        err = errno;
        if (next < 0) {
            // A link that appeared after the look: walk again.
            if (readlinkat(cur, name, target, sizeof target) >= 0)
                err = EAGAIN;
            break;
        }
        // Room is needed for a slash, the name and the terminator.
        if (done_len + 1 + len >= sizeof done) {
            close(next);
            err = ENAMETOOLONG;
            break;
        }
        if (done_len)
            done[done_len++] = '/';
        memcpy(done + done_len, name, len + 1);
        done_len += len;
        if (cur != root)
            close(cur);
        cur = next;
        p = e;
    }
    if (cur != root)
        close(cur);
    // The closes on the way out may have changed errno.
    errno = err;
    return fd;
}

// Opens rel below dirfd without leaving it (AT_FDCWD: a host path, opened as
// it stands). A walk that would leave the tree fails with EACCES.
int confined_open(int dirfd, const char *rel, int flags, mode_t mode)
{
    flags |= O_CLOEXEC;
    // The empty string stands for the root of a tree, but the open calls refuse an empty path.
    const char *r = *rel ? rel : ".";
    // EAGAIN: the kernel saw a rename race on the walk and asks for a retry.
    for (int again = 0;; again++) {
        long fd;
        if (dirfd == AT_FDCWD) {
            fd = openat(AT_FDCWD, r, flags, mode);
        } else if (have_openat2()) {
            fd = sys_openat2(dirfd, r, flags, mode);
            // A seccomp filter put in place after the probe.
            if (fd < 0 && errno == ENOSYS) {
                openat2_unavailable();
                // The state is now 0, so the next round goes to walk_open with the same arguments.
                continue;
            }
        } else {
            fd = walk_open(dirfd, r, flags, mode);
        }
        if (fd >= 0)
            return (int)fd;
        // An interrupted call is repeated without limit. EAGAIN is given up after 64 rounds, so
        // that a folder which keeps being renamed cannot hold the caller here for ever.
        if (errno == EINTR || (errno == EAGAIN && again < 64))
            continue;
        // Too many links are reported the same way as leaving the tree. Host paths keep the
        // original error.
        if (dirfd != AT_FDCWD && (errno == EXDEV || errno == ELOOP))
            errno = EACCES;
        return -1;
    }
}

// ---- Listings and their cache --------------------------------------------------------------------

int fold(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int fold_compare(const char *a, const char *b)
{
    for (;; a++, b++) {
        const int d = fold((uint8_t)*a) - fold((uint8_t)*b);
        if (d || !*a)
            return d;
    }
}

int listing_order(const void *x, const void *y)
{
    const char *a = *(char *const *)x;
    const char *b = *(char *const *)y;
    // The plain comparison settles names that differ only in case, so their order does not depend
    // on the order in which the folder returns them: "README" sorts before "readme" and is the one
    // a case-folded search finds first.
    const int d = fold_compare(a, b);
    return d ? d : strcmp(a, b);
}

// Reads the folder open at fd (taken over and closed) into a sorted listing.
int read_listing(int fd, plat_fs_listing *out)
{
    out->count = 0;
    out->names = nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        const int err = errno;
        // fdopendir takes the descriptor over only when it succeeds. After that closedir closes
        // it, so no path through this function leaves it open.
        close(fd);
        return fail_errno(err);
    }
    size_t cap = 0;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart.
        errno = 0;
        const dirent *e = readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (out->count == cap) {
            // The capacity goes 32, 64, 128 and so on.
            cap = cap ? cap * 2 : 32;
            char **grown = (char **)realloc(out->names, cap * sizeof *grown);
            if (!grown) {
                err = ENOMEM;
                break;
            }
            out->names = grown;
        }
        char *name = strdup(e->d_name);
        if (!name) {
            err = ENOMEM;
            break;
        }
        out->names[out->count++] = name;
    }
    closedir(d);
    if (err) {
        // A partly read folder is not handed out: a missing name would look like a missing file to
        // the case search.
        plat_fs_listing_free(out);
        return fail_errno(err);
    }
    if (out->count)
        qsort(out->names, out->count, sizeof *out->names, listing_order);
    return ok();
}

// One remembered folder. dir is relative to the tree's root, with "" for the root itself, and the
// slot owns its listing while tree is not -1.
struct fs_cached {
    int tree;  // -1: free
    char dir[PLAT_FS_PATH_MAX];
    plat_fs_listing listing;
};

fs_cached s_cache[CACHE_FOLDERS];
// Slots are replaced in turn, however recently they were used. The count may wrap, since 32
// divides the range of the type.
uint32_t s_cache_next;
uint64_t s_cache_generation;  // counts drops: a listing read across one is not kept
int s_cache_ready;
pthread_mutex_t s_cache_lock = PTHREAD_MUTEX_INITIALIZER;

// Zeroed slots would look like listings of tree 0, so they are marked free before the first use.
// The caller holds s_cache_lock.
void cache_ready(void)
{
    if (s_cache_ready)
        return;
    for (uint32_t i = 0; i < CACHE_FOLDERS; i++)
        s_cache[i].tree = -1;
    s_cache_ready = 1;
}

// Whether dir is below (or is) folder, both relative to the same tree root.
int dir_within(const char *dir, const char *folder)
{
    // The character after the prefix decides: "a/b" holds "a/b" and "a/b/c" but not "a/bc". An
    // empty folder is the root and holds everything.
    const size_t n = strlen(folder);
    return n == 0 || (strncmp(dir, folder, n) == 0 && (dir[n] == 0 || dir[n] == '/'));
}

// Forgets the cached listing of folder (and of the folders below it).
void cache_drop(int tree, const char *folder, int with_children)
{
    if (tree < 0)
        return;
    pthread_mutex_lock(&s_cache_lock);
    cache_ready();
    // Raised even when no slot matches, because another thread may be reading this very folder
    // without the lock and must not store what it read before the change.
    s_cache_generation++;
    for (uint32_t i = 0; i < CACHE_FOLDERS; i++) {
        fs_cached *c = &s_cache[i];
        if (c->tree != tree)
            continue;
        if (with_children ? dir_within(c->dir, folder) : strcmp(c->dir, folder) == 0) {
            plat_fs_listing_free(&c->listing);
            c->tree = -1;
        }
    }
    pthread_mutex_unlock(&s_cache_lock);
}

// The first name of a listing that equals name under the ASCII case fold.
const char *listing_find_fold(const plat_fs_listing *l, const char *name)
{
    // Finds the lower bound, so among names that differ only in case the first in listing order
    // wins. This works only because listing_order sorts by the same fold.
    size_t lo = 0, hi = l->count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (fold_compare(l->names[mid], name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < l->count && fold_compare(l->names[lo], name) == 0 ? l->names[lo] : nullptr;
}

// Looks name up by case fold in the (cached) listing of folder dir of a tree;
// copies the folder's own spelling into name. 1 when found.
int cache_find_fold(int tree, int dirfd, const char *dir, char *name)
{
    pthread_mutex_lock(&s_cache_lock);
    cache_ready();
    // The first pass answers from the cache. On a miss the folder is read with the lock released,
    // stored, and found by the second pass, which runs under the same hold of the lock, so the new
    // slot cannot be replaced in between.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < CACHE_FOLDERS; i++) {
            const fs_cached *c = &s_cache[i];
            if (c->tree != tree || strcmp(c->dir, dir) != 0)
                continue;
            // hit points into the cached listing, so it has to be copied before the lock is
            // released; afterwards only its being null or not is used.
            const char *hit = listing_find_fold(&c->listing, name);
            if (hit)
                memcpy(name, hit, strlen(hit) + 1);  // the fold keeps the length
            pthread_mutex_unlock(&s_cache_lock);
            return hit != nullptr;
        }
        if (pass)
            break;
        const uint64_t generation = s_cache_generation;
        pthread_mutex_unlock(&s_cache_lock);
        // read_listing sets the last error, but a case lookup is an inner step whose result should
        // not show in the caller's error.
        const uint32_t saved = t_last_error;
        plat_fs_listing l;
        const int fd = confined_open(dirfd, dir, O_RDONLY | O_DIRECTORY, 0);
        const int got = fd >= 0 && read_listing(fd, &l);
        t_last_error = saved;
        if (!got)
            return 0;
        pthread_mutex_lock(&s_cache_lock);
        if (generation != s_cache_generation) {
            // Changed meanwhile by one of our own calls: answer from this read, keep nothing.
            pthread_mutex_unlock(&s_cache_lock);
            const char *hit = listing_find_fold(&l, name);
            if (hit)
                memcpy(name, hit, strlen(hit) + 1);
            plat_fs_listing_free(&l);
            return hit != nullptr;
        }
        // Two threads that missed together may both store the same folder. Dropping goes through
        // all slots, so neither copy outlives a change.
        fs_cached *c = &s_cache[s_cache_next++ % CACHE_FOLDERS];
        if (c->tree >= 0)
            plat_fs_listing_free(&c->listing);
        c->tree = tree;
        snprintf(c->dir, sizeof c->dir, "%s", dir);
        c->listing = l;
    }
    pthread_mutex_unlock(&s_cache_lock);
    return 0;
}

// ---- Resolving a path ----------------------------------------------------------------------------

struct fs_where {
    int tree;   // -1: a host path
    int dirfd;  // the tree's root, or AT_FDCWD
    char rel[PLAT_FS_PATH_MAX];   // below the root ("" is the root itself); a host path as given
    char full[PLAT_FS_PATH_MAX];  // the host path
};

} // namespace

void plat_fs_clean(const char *text, char *out)
{
    // Builds a relative path without ".", ".." or doubled slashes: "/save/./a/../b//" becomes
    // "save/b". A ".." with nothing left to remove is ignored, so "../x" gives "x" and the result
    // never climbs above its start. This is done on the text alone, without looking at links. The
    // result is never longer than the input, so out needs room for the input and its terminator.
    size_t n = 0;
    const char *p = text;
    while (*p) {
        while (*p == '/')
            p++;
        const char *e = p;
        while (*e && *e != '/')
            e++;
        const size_t len = (size_t)(e - p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            while (n > 0 && out[n - 1] != '/')
                n--;
            if (n > 0)
                n--;
        } else if (len && !(len == 1 && p[0] == '.')) {
            if (n)
                out[n++] = '/';
            memcpy(out + n, p, len);
            n += len;
        }
        p = e;
    }
    out[n] = 0;
}

namespace {

// Replaces each component that has no exact match by the first name of its
// folder that matches it case-insensitively; stops at the first component
// that matches nothing (the rest is kept as given).
void resolve_case(int tree, int dirfd, char *rel)
{
    struct stat st;
    // The common case, a path spelled exactly right, ends here after one call and needs no
    // listing. Errors other than a missing name or a non-folder on the way are left for the real
    // operation to report.
    if (!*rel || fstatat(dirfd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return;
    char *p = rel;
    while (*p) {
        char *slash = strchr(p, '/');
        // Cutting the string at the slash makes rel the path up to and including this component,
        // with the earlier ones already corrected.
        if (slash)
            *slash = 0;
        int found = fstatat(dirfd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!found && errno == ENOENT) {
            char dir[PLAT_FS_PATH_MAX];
            // For "Data/maps" with p at offset 5 this is 4, so dir is "Data"; for the first
            // component it is 0 and dir is the root.
            const size_t dlen = p > rel ? (size_t)(p - rel - 1) : 0;
            memcpy(dir, rel, dlen);
            dir[dlen] = 0;
            // Overwrites the component in place. The found name has the same length, so its
            // terminator lands on the cut made above and the rest of the path does not move.
            found = cache_find_fold(tree, dirfd, dir, p);
        }
        if (slash)
            *slash = '/';
        // Stopping at an unmatched name keeps the caller's spelling for something about to be
        // created, while the folders before it already have their real spelling.
        if (!found || !slash)
            return;
        p = slash + 1;
    }
}

int where(const char *path, fs_where *w)
{
    // Fills w completely or sets the last error and returns 0. The object itself need not exist,
    // but the root of its tree must.
    if (!path || !*path)
        return fail(PLAT_ERR_PATH_NOT_FOUND);
    const size_t len = strlen(path);
    if (len >= PLAT_FS_PATH_MAX)
        return fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    w->tree = tree_find(path);
    if (w->tree < 0) {
        // A host path is taken as it stands, neither cleaned nor matched by case.
        w->dirfd = AT_FDCWD;
        memcpy(w->rel, path, len + 1);
        memcpy(w->full, path, len + 1);
        return 1;
    }
    const fs_tree *t = &s_trees[w->tree];
    w->dirfd = tree_fd(w->tree);
    if (w->dirfd < 0)
        return fail(PLAT_ERR_PATH_NOT_FOUND);
    // The rest starts with the slash after the root, which the cleaning removes.
    plat_fs_clean(path + t->len, w->rel);
    resolve_case(w->tree, w->dirfd, w->rel);
    // Avoids a doubled slash under the root "/" and a trailing one when the path is the root
    // itself.
    const char *sep = (*w->rel && t->root[t->len - 1] != '/') ? "/" : "";
    const int n = snprintf(w->full, sizeof w->full, "%s%s%s", t->root, sep, w->rel);
    if (n < 0 || n >= (int)sizeof w->full)
        return fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    return 1;
}

// The folder part of w (relative to its dirfd) and its last component.
// 0 for the root of a tree, which has no folder in it.
int split_parent(const fs_where *w, char *parent, const char **name)
{
    // In a tree "a/b" gives "a" and "b", and "x" gives "" and "x". For host paths "x" gives "."
    // and "/x" gives "/". The returned name points into w->rel, so it lives only as long as w.
    const char *src = w->rel;
    if (w->tree >= 0 && !*src)
        return 0;
    const char *slash = strrchr(src, '/');
    if (!slash) {
        snprintf(parent, PLAT_FS_PATH_MAX, "%s", w->tree >= 0 ? "" : ".");
        *name = src;
    } else {
        const size_t n = slash == src ? 1 : (size_t)(slash - src);
        memcpy(parent, src, n);
        parent[n] = 0;
        *name = slash + 1;
    }
    return 1;
}

// Opens the folder that holds w's object; the caller closes the result.
int open_parent(const fs_where *w, const char **name)
{
    char parent[PLAT_FS_PATH_MAX];
    if (!split_parent(w, parent, name)) {
        // Asking for the folder around a tree's root, for instance to remove or rename the root,
        // thus ends as access denied.
        errno = EACCES;
        return -1;
    }
    return confined_open(w->dirfd, parent, O_PATH | O_DIRECTORY, 0);
}

// The last error of a path call that failed with err: a missing name is
// ERROR_PATH_NOT_FOUND when its folder is missing too.
int fail_path(int err, const fs_where *w)
{
    if (err != ENOENT)
        return fail_errno(err);
    // Opening the parent again is only a test of whether it exists; its descriptor is closed at
    // once.
    const char *name;
    const int pfd = open_parent(w, &name);
    if (pfd < 0)
        return fail(PLAT_ERR_PATH_NOT_FOUND);
    close(pfd);
    return fail(PLAT_ERR_FILE_NOT_FOUND);
}

// The folder of w relative to its tree root, for the listing cache.
void cache_drop_parent(const fs_where *w)
{
    char parent[PLAT_FS_PATH_MAX];
    const char *name;
    if (w->tree >= 0 && split_parent(w, parent, &name))
        cache_drop(w->tree, parent, 0);
}

void fill_info(const struct statx *sx, plat_fs_info *out)
{
    const auto ns = [](const statx_timestamp &t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; };
    memset(out, 0, sizeof *out);
    out->size = sx->stx_size;
    // stx_blocks counts 512-byte units whatever the block size of the file system is.
    out->allocated = sx->stx_blocks * 512ull;
    out->access_ns = ns(sx->stx_atime);
    out->write_ns = ns(sx->stx_mtime);
    out->change_ns = ns(sx->stx_ctime);
    // Not every file system reports a creation time; the last write time then stands in for it.
    out->birth_ns = (sx->stx_mask & STATX_BTIME) ? ns(sx->stx_btime) : out->write_ns;
    out->links = sx->stx_nlink;
    out->is_folder = S_ISDIR(sx->stx_mode);
    // Looks at the owner's write bit alone, not at whether this process could really write.
    out->read_only = !(sx->stx_mode & S_IWUSR);
}

int stat_fd(int fd, plat_fs_info *out)
{
    struct statx sx;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, which also works for one
    // opened with O_PATH.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return fail_errno(errno);
    fill_info(&sx, out);
    return ok();
}

// ---- Reading and writing -------------------------------------------------------------------------

// Whether a buffer the system call refused (EFAULT) is guest memory that a
// plain copy may reach: the guest may write it (reading into it) or read it
// (writing from it), and only a watch stands in the way, which a copy by
// this thread trips like a guest access would.
int guest_copy_ok(const uint8_t *p, uint64_t len, int into)
{
    // len must be at least 1, since the last byte is looked up as well.
    if (!plat_vmem_contains(p) || !plat_vmem_contains(p + len - 1))
        return 0;
    if (!into)
        return plat_vmem_readable(p, len);
    const uint64_t page = plat_page_size();
    // Starts at the page that holds p: with 4096-byte pages, 0x1000 bytes at 0x5010 end at 0x600F,
    // so pages 0x5000 and 0x6000 are both checked.
    const uintptr_t first = (uintptr_t)p & ~(uintptr_t)(page - 1);
    for (uintptr_t a = first; a < (uintptr_t)p + len; a += page)
        if (plat_vmem_query((const void *)a) != PLAT_PROT_RW)
            return 0;
    return 1;
}

ssize_t positioned(int fd, uint8_t *buf, size_t len, uint64_t off, int writing)
{
    // Repeats only interrupted calls; short counts and other errors go back to the caller. The
    // file position does not move.
    for (;;) {
        const ssize_t r = writing ? pwrite(fd, buf, len, (off_t)off) : pread(fd, buf, len, (off_t)off);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// One step through a host buffer.
ssize_t bounced(int fd, uint8_t *buf, size_t len, uint64_t off, int writing)
{
    uint8_t tmp[BOUNCE_BYTES];
    const size_t n = len < sizeof tmp ? len : sizeof tmp;
    if (writing) {
        // This copy runs in user mode, so touching a watched page raises a fault that a handler
        // can deal with. Inside the system call the same access would just have failed with
        // EFAULT.
        memcpy(tmp, buf, n);
        return positioned(fd, tmp, n, off, 1);
    }
    const ssize_t r = positioned(fd, tmp, n, off, 0);
    if (r > 0)
        memcpy(buf, tmp, (size_t)r);
    return r;
}

int transfer(plat_file *f, uint8_t *buf, uint64_t len, int64_t offset, uint64_t *done, int writing)
{
    // A negative offset means the current position. done receives the bytes moved even when the
    // call fails partway, and it is zeroed before the first check so that it holds a value on
    // early failures too.
    uint64_t n = 0;
    if (done)
        *done = 0;
    if (!f || f->fd < 0)
        return fail(PLAT_ERR_INVALID_HANDLE);
    if (!(f->flags & (writing ? PLAT_FS_WRITE : PLAT_FS_READ)) || (f->flags & PLAT_FILE_IS_FOLDER))
        return fail(PLAT_ERR_ACCESS_DENIED);
    uint64_t off = (uint64_t)offset;
    if (offset < 0) {
        const off_t cur = lseek(f->fd, 0, SEEK_CUR);
        if (cur < 0)
            return fail_errno(errno);
        off = (uint64_t)cur;
    }
    int err = 0;
    while (n < len) {
        const size_t chunk = len - n < IO_CHUNK ? (size_t)(len - n) : (size_t)IO_CHUNK;
        ssize_t r = positioned(f->fd, buf + n, chunk, off + n, writing);
        if (r < 0 && errno == EFAULT) {
            // The same limit that bounced applies to its chunk, so the check covers exactly the
            // bytes it may touch. The next round tries the direct call again.
            const size_t step = chunk < BOUNCE_BYTES ? chunk : (size_t)BOUNCE_BYTES;
            r = guest_copy_ok(buf + n, step, !writing) ? bounced(f->fd, buf + n, chunk, off + n, writing) : -1;
            if (r < 0 && errno == EFAULT)
                err = EFAULT;
        }
        if (r < 0) {
            err = err ? err : errno;
            break;
        }
        // For a read this is the end of the file, which is a success with fewer bytes. For a write
        // it would repeat for ever, so it counts as a full disk.
        if (r == 0) {
            if (writing)
                err = ENOSPC;
            break;
        }
        n += (uint64_t)r;
    }
    // pread and pwrite leave the position alone, so it is set here, also for calls with an
    // explicit offset and after a partial failure: 40 bytes at offset 100 leave it at 140.
    lseek(f->fd, (off_t)(off + n), SEEK_SET);
    if (done)
        *done = n;
    if (err)
        return err == EFAULT ? fail(PLAT_ERR_NOACCESS) : fail_errno(err);
    return ok();
}

int rename_paths(const char *from, const char *to, int replace, char *final_to)
{
    fs_where a, b;
    // Both names are matched by case here, so a target that differs from the source only in the
    // case of its last name comes back spelled like the source.
    if (!where(from, &a) || !where(to, &b))
        return 0;
    // A new spelling of the same name renames to that spelling.
    if (b.tree == a.tree && strcmp(a.full, b.full) == 0 && b.tree >= 0) {
        // Restores the wanted spelling of the last component. Renaming "save/game.dat" to
        // "save/GAME.DAT" resolves both to the old name; keep is 5, and b.rel becomes
        // "save/GAME.DAT" again. The folders before it keep their real spelling.
        char wanted[PLAT_FS_PATH_MAX];
        plat_fs_clean(to + strlen(s_trees[b.tree].root), wanted);
        const char *last = strrchr(wanted, '/');
        const char *mine = strrchr(b.rel, '/');
        const size_t keep = mine ? (size_t)(mine - b.rel + 1) : 0;
        snprintf(b.rel + keep, sizeof b.rel - keep, "%s", last ? last + 1 : wanted);
        // The length of the root and its separator. a.rel may be used here because both full paths
        // were equal.
        const size_t root_part = strlen(b.full) - strlen(a.rel);
        snprintf(b.full + root_part, sizeof b.full - root_part, "%s", b.rel);
        // The target is the object itself, so it must not be refused as already existing.
        replace = 1;
    }
    const char *na, *nb;
    const int pa = open_parent(&a, &na);
    if (pa < 0)
        return fail_path(errno, &a);
    const int pb = open_parent(&b, &nb);
    if (pb < 0) {
        const int err = errno;
        close(pa);
        return fail_path(err, &b);
    }
    // RENAME_NOREPLACE makes the kernel check and rename in one step, and an existing target gives
    // EEXIST.
    int r = renameat2(pa, na, pb, nb, replace ? 0 : RENAME_NOREPLACE);
    // Some file systems do not support the flag and answer EINVAL. The existence of the target is
    // then looked up separately before a plain rename.
    if (r != 0 && errno == EINVAL && !replace) {
        struct stat st;
        if (fstatat(pb, nb, &st, AT_SYMLINK_NOFOLLOW) == 0)
            errno = EEXIST;
        else
            r = renameat(pa, na, pb, nb);
    }
    const int err = errno;
    close(pa);
    close(pb);
    cache_drop_parent(&a);
    cache_drop_parent(&b);
    // The listings of a moved folder and of the folders below it are stored under their paths, so
    // both the old and the new path have to go. The drops follow the rename, because an earlier
    // drop would let another thread store the old state again.
    cache_drop(a.tree, a.rel, 1);
    cache_drop(b.tree, b.rel, 1);
    // Both parent folders were opened successfully, so a missing name here is the source.
    if (r != 0)
        return err == ENOENT ? fail_path(err, &a) : fail_errno(err);
    if (final_to)
        memcpy(final_to, b.full, strlen(b.full) + 1);
    return ok();
}

enum { AT_OP_MKDIR, AT_OP_UNLINK };

// Makes a folder (AT_OP_MKDIR) or removes the object (AT_OP_UNLINK with the
// unlinkat flags) that a path names, from inside its folder.
int at_parent(const char *path, int op, int flags)
{
    fs_where w;
    if (!where(path, &w))
        return 0;
    const char *name;
    const int pfd = open_parent(&w, &name);
    if (pfd < 0)
        return fail_path(errno, &w);
    // The name is used relative to its opened folder, so a link in last place is removed itself,
    // not its target. The mode of a new folder is reduced by the umask.
    const int r = op == AT_OP_MKDIR ? mkdirat(pfd, name, 0777) : unlinkat(pfd, name, flags);
    const int err = errno;
    close(pfd);
    cache_drop_parent(&w);
    // The removed folder's own listing and those below it would otherwise still answer if a folder
    // of that name were created again.
    if (flags & AT_REMOVEDIR)
        cache_drop(w.tree, w.rel, 1);
    return r == 0 ? ok() : fail_path(err, &w);
}

} // namespace

// ---- Errors --------------------------------------------------------------------------------------

uint32_t plat_fs_last_error(void) { return t_last_error; }

uint32_t plat_fs_error_from_errno(int err)
{
    switch (err) {
    case 0: return 0;
    // Stands for any missing name; fail_path refines it to "path not found" when the parent folder
    // is missing too.
    case ENOENT: return PLAT_ERR_FILE_NOT_FOUND;
    case ENOTDIR: return PLAT_ERR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return PLAT_ERR_ACCESS_DENIED;
    case EEXIST: return PLAT_ERR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return PLAT_ERR_DISK_FULL;
    case ENOTEMPTY: return PLAT_ERR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return PLAT_ERR_FILENAME_EXCED_RANGE;
    case EBADF: return PLAT_ERR_INVALID_HANDLE;
    case EINVAL: return PLAT_ERR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE: return PLAT_ERR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return PLAT_ERR_NOT_ENOUGH_MEMORY;
    // Within a tree this comes from a rename across mounts, since confined_open has already turned
    // its own EXDEV into EACCES.
    case EXDEV: return PLAT_ERR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return PLAT_ERR_SHARING_VIOLATION;
    case EFAULT: return PLAT_ERR_NOACCESS;
    case EIO: return PLAT_ERR_IO_DEVICE;
    case ELOOP: return PLAT_ERR_CANT_RESOLVE_FILENAME;
    default: return PLAT_ERR_GEN_FAILURE;
    }
}

// ---- Trees and folders ---------------------------------------------------------------------------

int plat_fs_tree_add(const char *root)
{
    // The root need not exist yet, as tree_fd opens it on demand. Adding a known root again
    // succeeds without using a slot.
    if (!root || !*root)
        return fail(PLAT_ERR_INVALID_PARAMETER);
    size_t len = strlen(root);
    // Stops at one character so that "/" remains a valid root.
    while (len > 1 && root[len - 1] == '/')
        len--;
    if (len >= PLAT_FS_PATH_MAX)
        return fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    pthread_mutex_lock(&s_tree_lock);
    const int count = s_tree_count.load(std::memory_order_relaxed);
    int result = 1;
    int known = 0;
    for (int i = 0; i < count && !known; i++)
        known = s_trees[i].len == len && strncmp(s_trees[i].root, root, len) == 0;
    if (!known && count == PLAT_FS_TREES) {
        result = fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
    } else if (!known) {
        fs_tree *t = &s_trees[count];
        memcpy(t->root, root, len);
        t->root[len] = 0;
        t->len = len;
        t->fd.store(-1, std::memory_order_relaxed);
        // Published last: a reader that sees the larger count must find root, len and fd already
        // filled in.
        s_tree_count.store(count + 1, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_tree_lock);
    return result ? ok() : 0;
}

const char *plat_fs_tree_of(const char *path)
{
    const int t = path ? tree_find(path) : -1;
    // Points into the static table, so it stays valid and is not the caller's to free.
    return t < 0 ? nullptr : s_trees[t].root;
}

void plat_fs_mkdirs(const char *path)
{
    // Makes every folder of a host path in turn: "/a/b/c" gives "/a", "/a/b" and "/a/b/c". Results
    // are ignored, because a folder that already exists fails too; a caller that needs certainty
    // has to check afterwards. Neither the trees nor the last error are involved.
    char buf[4096];
    int n = snprintf(buf, sizeof buf, "%s", path ? path : "");
    if (n <= 0 || n >= (int)sizeof buf)
        return;
    // Begins at the second character so that a leading slash does not produce an empty path.
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(buf, 0755);
        *p = '/';
    }
    mkdir(buf, 0755);
}

// Deletes name under the open folder at, depth-first, by descriptors only.
static int remove_entry_at(int at, const char *name, int depth)
{
    struct stat st;
    // The aim is that the name is gone, so finding it missing counts as success here and at the
    // removals below.
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Links arrive here as well, since the stat did not follow them: the link goes and its target
    // stays.
    if (!S_ISDIR(st.st_mode))
        return unlinkat(at, name, 0) == 0 || errno == ENOENT;
    // Each level keeps one folder open and one call on the stack, so the depth is bounded.
    if (depth > 256) {
        errno = ELOOP;
        return 0;
    }
    // O_NOFOLLOW refuses a folder that was replaced by a link after the stat, which would
    // otherwise lead the deletion elsewhere.
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int ok = 1;
    while (const dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        // A failure does not stop the loop, so as much as possible is removed; the folder itself
        // is then left in place.
        if (!remove_entry_at(dirfd(d), e->d_name, depth + 1))
            ok = 0;
    }
    const int saved = errno;
    closedir(d);
    if (!ok) {
        errno = saved;
        return 0;
    }
    return unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

int plat_fs_remove_tree(const char *folder, const char *name)
{
    // name has to be a single component, so that the deletion cannot reach beyond folder. Results
    // are reported through errno, not through the last error.
    if (!folder || !name || !*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) {
        errno = EINVAL;
        return 0;
    }
    const int at = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return errno == ENOENT;
    const int ok = remove_entry_at(at, name, 0);
    const int saved = errno;
    close(at);
    errno = saved;
    return ok;
}

int plat_fs_user_folder(const char *prefix, char *out, size_t cap)
{
    // Tries LOCALAPPDATA, then XDG_DATA_HOME, then ".local/share" below HOME or, without HOME,
    // below the current folder; an empty variable counts as unset. With only HOME=/home/u and the
    // prefix "game" the result is "/home/u/.local/share/game". The folder is not created.
    const char *base = getenv("LOCALAPPDATA");
    const char *tail = "";
    if (!base || !*base) {
        base = getenv("XDG_DATA_HOME");
        if (!base || !*base) {
            const char *home = getenv("HOME");
            base = home && *home ? home : ".";
            tail = "/.local/share";
        }
    }
    const int n = snprintf(out, cap, "%s%s/%s", base, tail, prefix ? prefix : "");
    // A shortened path would name a different folder, so out is emptied instead.
    if (n < 0 || (size_t)n >= cap) {
        if (cap)
            out[0] = 0;
        return fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    }
    return ok();
}

// ---- Paths ---------------------------------------------------------------------------------------

int plat_fs_resolve(const char *path, char *out, size_t cap)
{
    fs_where w;
    if (!where(path, &w))
        return 0;
    const size_t n = strlen(w.full);
    if (n >= cap)
        return fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    memcpy(out, w.full, n + 1);
    return ok();
}

int plat_fs_stat_path(const char *path, plat_fs_info *out)
{
    fs_where w;
    if (!where(path, &w))
        return 0;
    // O_PATH needs no read permission on the object itself.
    const int fd = confined_open(w.dirfd, w.rel, O_PATH, 0);
    if (fd < 0)
        return fail_path(errno, &w);
    const int r = stat_fd(fd, out);
    close(fd);
    return r;
}

int plat_fs_mkdir(const char *path)
{
    const int tree = path ? tree_find(path) : -1;
    // The root has to be handled before at_parent: where fails while the root is missing, and a
    // root has no parent inside its tree. The length test keeps rest large enough for the cleaned
    // text.
    if (tree >= 0 && strlen(path) < PLAT_FS_PATH_MAX) {
        char rest[PLAT_FS_PATH_MAX];
        plat_fs_clean(path + s_trees[tree].len, rest);
        // The root itself: it has no folder inside the tree.
        if (!*rest)
            return mkdir(s_trees[tree].root, 0777) == 0 ? ok() : fail_errno(errno);
    }
    return at_parent(path, AT_OP_MKDIR, 0);
}

int plat_fs_unlink(const char *path) { return at_parent(path, AT_OP_UNLINK, 0); }

int plat_fs_rmdir(const char *path) { return at_parent(path, AT_OP_UNLINK, AT_REMOVEDIR); }

int plat_fs_rename(const char *from, const char *to, int replace) { return rename_paths(from, to, replace, nullptr); }

namespace {

// mkostemp replaces the six X characters. is_replace_temporary takes its pattern from this text,
// so both change together.
const char k_replace_suffix[] = ".tmp-XXXXXX";

// A name that plat_fs_replace_contents gives the temporary of base: base,
// ".tmp-" and six letters or digits.
int is_replace_temporary(const char *name, const char *base, size_t base_len)
{
    // The fixed part ".tmp-": 12 bytes with the terminator, less 1, less 6, is 5. For the base
    // "cfg.ini" only names of 7 + 11 = 18 characters can match, such as "cfg.ini.tmp-a1B2c3".
    // Checking the length first keeps the comparisons inside name.
    const size_t stem = sizeof k_replace_suffix - 1 - 6;
    if (strlen(name) != base_len + sizeof k_replace_suffix - 1 || memcmp(name, base, base_len) != 0 ||
        memcmp(name + base_len, k_replace_suffix, stem) != 0)
        return 0;
    for (const char *c = name + base_len + stem; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')))
            return 0;
    return 1;
}

} // namespace

int plat_fs_remove_stale_temporaries(const char *path)
{
    // Returns how many leftovers of plat_fs_replace_contents were removed. A temporary still being
    // written has the same form of name, so this must not run while the same path is being
    // replaced.
    const char *slash = path ? strrchr(path, '/') : nullptr;
    const char *base = slash ? slash + 1 : path;
    if (!path || !*base)
        return 0;
    char folder[PLAT_FS_PATH_MAX];
    const size_t folder_len = slash ? (size_t)(slash - path) : 0;
    if (folder_len >= sizeof folder)
        return 0;
    if (slash) {
        memcpy(folder, path, folder_len);
        folder[folder_len] = 0;
        // A path such as "/x" has its only slash in front, which leaves the folder text empty.
        if (!folder_len)
            strcpy(folder, "/");
    } else {
        strcpy(folder, ".");
    }
    const int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return 0;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return 0;
    }
    const size_t base_len = strlen(base);
    int removed = 0;
    while (const dirent *e = readdir(d)) {
        struct stat st;
        // Only plain files: a link or a folder of that name is not ours.
        if (is_replace_temporary(e->d_name, base, base_len) &&
            fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dfd, e->d_name, 0) == 0)
            ++removed;
    }
    closedir(d);
    return removed;
}

int plat_fs_replace_contents(const char *path, const void *data, uint64_t size)
{
    // Writes a temporary next to the target and renames it over the target, so a reader finds
    // either the old contents or the complete new ones. The temporary must be in the same folder
    // because a rename cannot cross file systems. path is used as a host path, and data is not
    // touched when size is 0.
    const size_t n = path ? strlen(path) : 0;
    if (n == 0)
        return fail(PLAT_ERR_INVALID_PARAMETER);
    if (n + sizeof k_replace_suffix > PLAT_FS_PATH_MAX)
        return fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    char temp[PLAT_FS_PATH_MAX];
    memcpy(temp, path, n);
    memcpy(temp + n, k_replace_suffix, sizeof k_replace_suffix);
    const int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0)
        return fail_errno(errno);
    const uint8_t *p = (const uint8_t *)data;
    uint64_t left = size;
    int err = 0;
    while (left > 0 && !err) {
        const ssize_t w = write(fd, p, left > (1u << 30) ? (1u << 30) : (size_t)left);
        if (w > 0) {
            p += w;
            left -= (uint64_t)w;
        } else if (w < 0 && errno != EINTR) {
            err = errno;
        } else if (w == 0) {
            err = ENOSPC;
        }
    }
    // mkostemp creates the file for its owner only, so the usual mode is set before the name
    // becomes visible.
    if (!err && fchmod(fd, 0644) != 0)
        err = errno;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file whose contents were not yet stored.
    if (!err && fdatasync(fd) != 0)
        err = errno;
    // A late write error may show up only at close, so it too prevents the rename.
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(temp, path) != 0)
        err = errno;
    if (err) {
        unlink(temp);
        return fail_errno(err);
    }
    return ok();
}

int plat_fs_list(const char *path, plat_fs_listing *out)
{
    fs_where w;
    // Emptied before anything can fail, so the caller may free the listing whatever the result.
    out->count = 0;
    out->names = nullptr;
    if (!where(path, &w))
        return 0;
    const int fd = confined_open(w.dirfd, w.rel, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return fail_path(errno, &w);
    return read_listing(fd, out);
}

void plat_fs_listing_free(plat_fs_listing *listing)
{
    if (!listing)
        return;
    for (size_t i = 0; i < listing->count; i++)
        free(listing->names[i]);
    free(listing->names);
    // Reset so that freeing the same listing twice does nothing the second time.
    listing->names = nullptr;
    listing->count = 0;
}

// ---- Open files ----------------------------------------------------------------------------------

plat_file *plat_fs_open(const char *path, uint32_t access, uint32_t disposition, uint32_t options)
{
    const int folder = (options & PLAT_FS_FOLDER) != 0;
    // A folder can only be opened when it exists; plat_fs_mkdir creates one.
    if (disposition < PLAT_FS_CREATE_NEW || disposition > PLAT_FS_TRUNCATE_EXISTING ||
        (folder && disposition != PLAT_FS_OPEN_EXISTING)) {
        fail(PLAT_ERR_INVALID_PARAMETER);
        return nullptr;
    }
    fs_where w;
    if (!where(path, &w))
        return nullptr;
    const int data = (access & (PLAT_FS_READ | PLAT_FS_WRITE)) != 0;
    int flags;
    if (folder) {
        flags = (data ? O_RDONLY : O_PATH) | O_DIRECTORY;
    } else if (!data && disposition == PLAT_FS_OPEN_EXISTING) {
        // Enough for attributes or a rename, and it needs no permission on the contents.
        flags = O_PATH;
    } else {
        // Indexed by the disposition's value, so the order of entries is tied to the constants in
        // the header; the range check above keeps the index within it.
        static const int k_disposition[6] = {0, O_CREAT | O_EXCL, O_CREAT | O_TRUNC, 0, O_CREAT, O_TRUNC};
        // Emptying a file needs a writable descriptor even when the caller asked only to read.
        // Read access with O_CREAT | O_TRUNC therefore opens O_RDWR, while f->flags below keeps
        // the access asked for, so transfer still refuses writes.
        const int empties = (k_disposition[disposition] & O_TRUNC) != 0;
        const int writes = (access & PLAT_FS_WRITE) || empties;
        const int reads = (access & PLAT_FS_READ) || !writes;
        flags = (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY) | k_disposition[disposition];
    }
    // Matters only when the file is created, and the umask reduces it further. The descriptor
    // being opened is writable even if the new file is read-only.
    const mode_t mode = (options & PLAT_FS_READ_ONLY_FILE) ? 0444 : 0666;
    const int fd = confined_open(w.dirfd, w.rel, flags, mode);
    if (flags & O_CREAT)
        cache_drop_parent(&w);
    if (fd < 0) {
        fail_path(errno, &w);
        return nullptr;
    }
    struct stat st;
    // Linux opens a folder for reading or with O_PATH without complaint, so a folder opened
    // without the folder option has to be refused here.
    if (fstat(fd, &st) != 0 || (!folder && S_ISDIR(st.st_mode))) {
        close(fd);
        fail(PLAT_ERR_ACCESS_DENIED);
        return nullptr;
    }
    plat_file *f = (plat_file *)malloc(sizeof *f);
    if (!f) {
        close(fd);
        fail(PLAT_ERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    f->fd = fd;
    f->flags = (access & (PLAT_FS_READ | PLAT_FS_WRITE | PLAT_FS_DELETE)) | (folder ? (uint32_t)PLAT_FILE_IS_FOLDER : 0u);
    // plat_fs_rename_file needs the path later, since a rename works on names and not on
    // descriptors.
    memcpy(f->path, w.full, strlen(w.full) + 1);
    ok();
    return f;
}

int plat_fs_close(plat_file *f)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    const int r = close(f->fd);
    const int err = errno;
    // The handle is gone whatever close returned, so it must not be used again after a failure.
    free(f);
    // A close interrupted by a signal has still released the descriptor.
    return r == 0 || err == EINTR ? ok() : fail_errno(err);
}

int plat_fs_read(plat_file *f, void *buf, uint64_t len, int64_t offset, uint64_t *done)
{
    return transfer(f, (uint8_t *)buf, len, offset, done, 0);
}

int plat_fs_write(plat_file *f, const void *buf, uint64_t len, int64_t offset, uint64_t *done)
{
    // The cast drops const only to share transfer; when writing, the buffer is just read.
    return transfer(f, (uint8_t *)const_cast<void *>(buf), len, offset, done, 1);
}

int plat_fs_tell(plat_file *f, uint64_t *pos)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    const off_t p = lseek(f->fd, 0, SEEK_CUR);
    if (p < 0)
        return fail_errno(errno);
    *pos = (uint64_t)p;
    return ok();
}

int plat_fs_seek(plat_file *f, uint64_t pos)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    // File offsets are signed 64-bit values, so a larger position would turn negative.
    if (pos > (uint64_t)INT64_MAX)
        return fail(PLAT_ERR_INVALID_PARAMETER);
    return lseek(f->fd, (off_t)pos, SEEK_SET) < 0 ? fail_errno(errno) : ok();
}

// 1 for a file handle with write access; else 0 with the last error (6 or 5).
static int writable_file(plat_file *f)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    if (!(f->flags & PLAT_FS_WRITE) || (f->flags & PLAT_FILE_IS_FOLDER))
        return fail(PLAT_ERR_ACCESS_DENIED);
    return 1;
}

int plat_fs_truncate(plat_file *f, uint64_t size)
{
    if (!writable_file(f))
        return 0;
    if (size > (uint64_t)INT64_MAX)
        return fail(PLAT_ERR_INVALID_PARAMETER);
    for (;;) {
        // Growing a file this way fills the new part with zeros. The file position stays where it
        // was, even beyond the new end.
        if (ftruncate(f->fd, (off_t)size) == 0)
            return ok();
        if (errno != EINTR)
            return fail_errno(errno);
    }
}

int plat_fs_flush(plat_file *f)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    return fsync(f->fd) == 0 ? ok() : fail_errno(errno);
}

int plat_fs_stat(plat_file *f, plat_fs_info *out)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    return stat_fd(f->fd, out);
}

int plat_fs_rename_file(plat_file *f, const char *to, int replace)
{
    if (!f)
        return fail(PLAT_ERR_INVALID_HANDLE);
    char moved[PLAT_FS_PATH_MAX];
    if (!rename_paths(f->path, to, replace, moved))
        return 0;
    // Updated only on success, so a second rename through this handle starts from the new name.
    // The open descriptor refers to the same file throughout, but other handles to it keep the old
    // path.
    memcpy(f->path, moved, strlen(moved) + 1);
    return 1;
}

int plat_fs_set_times(plat_file *f, int64_t access_ns, int64_t write_ns)
{
    if (!writable_file(f))
        return 0;
    struct timespec ts[2];
    const int64_t ns[2] = {access_ns, write_ns};
    for (int i = 0; i < 2; ++i) {
        if (ns[i] == PLAT_FS_TIME_KEEP) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
            continue;
        }
        int64_t sec = ns[i] / 1000000000, rem = ns[i] % 1000000000;
        // Division rounds toward zero, but tv_nsec must lie between 0 and 999999999. For -1 ns,
        // sec 0 and rem -1 become sec -1 and rem 999999999.
        if (rem < 0) {
            rem += 1000000000;
            --sec;
        }
        ts[i].tv_sec = (time_t)sec;
        ts[i].tv_nsec = (long)rem;
    }
    return futimens(f->fd, ts) == 0 ? ok() : fail_errno(errno);
}

int plat_fs_allocate(plat_file *f, uint64_t size)
{
    if (!writable_file(f))
        return 0;
    if (size > (uint64_t)INT64_MAX)
        return fail(PLAT_ERR_INVALID_PARAMETER);
    // fallocate refuses a length of 0, though there is simply nothing to reserve.
    if (size == 0)
        return ok();
    for (;;) {
        // Reserves disk space without changing the size that the file reports; plat_fs_truncate
        // changes that size.
        if (fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)size) == 0)
            return ok();
        if (errno != EINTR)
            return fail_errno(errno);
    }
}

int plat_fs_space(const char *path, uint64_t *total, uint64_t *available)
{
    char host[PLAT_FS_PATH_MAX];
    // When resolving fails it has already set the last error, so only a null path needs one here.
    if (!path || !plat_fs_resolve(path, host, sizeof host))
        return path ? 0 : fail(PLAT_ERR_INVALID_PARAMETER);
    struct statvfs sv;
    // Block counts are in units of f_frsize. available uses the blocks open to ordinary users, so
    // it can be smaller than all the free space on the file system.
    if (statvfs(host, &sv) != 0)
        return fail_errno(errno);
    *total = (uint64_t)sv.f_blocks * sv.f_frsize;
    *available = (uint64_t)sv.f_bavail * sv.f_frsize;
    return ok();
}
