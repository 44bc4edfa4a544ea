/*
 * Manages reserved address windows whose pages are committed privately or mapped from memfd
 * sections, and keeps one record byte per page beside the host's protection. Changes take the
 * record lock, find the pages with window_range, and go through apply and apply_run, which call
 * mprotect for groups of pages and update the records. For section pages, apply repeats a
 * protection change in the section's other views through the view table. Queries read the records
 * without the lock, so their answer is a snapshot. Releasing or decommitting pages must also cut
 * them out of the view table, or later changes would reach addresses that no longer show the
 * section.
 */
#include "platform/plat_vmem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/plat_log.h"

// The record: one byte per window page of every reservation, written under a
// spin lock together with the host's protection, read without a lock (also
// from signal handlers). Section views are kept in a small table: a run of
// reservation pages that shows a run of one section's pages. Sections are told
// apart by the inode of their memfd, which stays unique while any view of it
// exists. A change to a page of a view is made at the same section offset in
// every other view.

namespace {

constexpr uint64_t PAGE = 4096;
constexpr int PAGE_SHIFT = 12;
enum { MAX_RES = 8, MAX_VIEWS = 1024, MAX_SECTIONS = 256 };

// Guest protection and watch restriction are stored apart, so lifting a watch brings back the
// guest's protection without anyone having to remember it.
enum : uint8_t {
    REC_GUEST = 0x03,       // the guest's protection (plat_prot)
    REC_WATCH_SHIFT = 2,
    REC_WATCH = 0x0C,       // the watch restriction (plat_prot) ...
    REC_WATCHED = 0x10,     // ... in force when this is set
    REC_PRESENT = 0x80,     // committed or mapped
};

struct reservation {
    uint8_t *base;      // null when free; published last, read with acquire
    uint64_t window;    // bytes of the guest window
    uint64_t size;      // window + guard
    uint8_t *rec;       // one byte per window page; kept (zeroed) for reuse
    uint64_t rec_bytes;
};

// Identifies a section by its file, not its descriptor, so two descriptors of one memfd share an
// entry.
struct section_key {
    dev_t dev;
    ino_t ino;
    int views;          // live views; 0 = free entry
};

// Page page + k of the reservation shows section page off + k. Views of one reservation do not
// overlap, because a new mapping first cuts out what it covers.
struct view {
    int res;
    int sec;
    uint64_t page;      // first reservation page
    uint64_t pages;     // 0 = free entry
    uint64_t off;       // first section page
};

reservation s_res[MAX_RES];
section_key s_sec[MAX_SECTIONS];
view s_views[MAX_VIEWS];
// Grows only when no freed entry below it can be reused, and never shrinks.
int s_view_top;               // entries [0, top) may be live
// 0 means free; a kernel thread id is never 0.
std::atomic<long> s_owner{0}; // thread id holding the record lock
// The initial-exec model reaches the variable at a fixed offset from the thread pointer, without a
// call that might allocate on first use.
__attribute__((tls_model("initial-exec"))) thread_local long t_tid;

long self_tid()
{
    if (!t_tid)
        t_tid = syscall(SYS_gettid);
    return t_tid;
}

bool lock(const char *what)
{
    const long self = self_tid();
    // The lock is not recursive. A second entry on the owning thread, for example from a signal
    // handler, would spin forever, so it is refused instead. A relaxed read is enough, since only
    // this thread can have stored its own id.
    if (s_owner.load(std::memory_order_relaxed) == self) {
        plat_log("[VMEM] %s: the protection record was re-entered on one thread; refused\n", what);
        return false;
    }
    long expected = 0;
    while (!s_owner.compare_exchange_weak(expected, self, std::memory_order_acquire)) {
        expected = 0;
        sched_yield();
    }
    return true;
}

void unlock() { s_owner.store(0, std::memory_order_release); }

// Pairs with the release store in plat_vmem_reserve: whoever sees the base also sees the window,
// size and record array stored before it.
uint8_t *res_base(int i) { return __atomic_load_n(&s_res[i].base, __ATOMIC_ACQUIRE); }

// The reservation whose window holds [addr, addr + len) (len >= 1), or -1.
int find_window(const void *addr, uint64_t len)
{
    const uintptr_t a = (uintptr_t)addr;
    for (int i = 0; i < MAX_RES; ++i) {
        const uint8_t *b = res_base(i);
        if (!b || a < (uintptr_t)b)
            continue;
        const uint64_t off = a - (uintptr_t)b;
        const uint64_t window = s_res[i].window;
        if (off >= window)
            continue;
        // Reservations do not overlap, so the first window holding the start decides. Comparing
        // with the remaining bytes avoids computing addr + len, which could wrap.
        return len <= window - off ? i : -1;
    }
    return -1;
}

struct page_range {
    int res;
    uint64_t first;
    uint64_t count;
};

// Pages of [addr, addr + len) when it lies in one window; len 0 counts as 1.
bool window_range(const void *addr, uint64_t len, page_range *r)
{
    if (!len)
        len = 1;
    const int i = find_window(addr, len);
    if (i < 0)
        return false;
    const uint64_t off = (uintptr_t)addr - (uintptr_t)s_res[i].base;
    r->res = i;
    r->first = off >> PAGE_SHIFT;
    // Counts from the first to the last page touched: offset 0x1FFF with length 2 touches pages 1
    // and 2, so the count is 2.
    r->count = ((off + len - 1) >> PAGE_SHIFT) - r->first + 1;
    return true;
}

uint8_t rec_get(int res, uint64_t p) { return __atomic_load_n(&s_res[res].rec[p], __ATOMIC_RELAXED); }
void rec_set(int res, uint64_t p, uint8_t v) { __atomic_store_n(&s_res[res].rec[p], v, __ATOMIC_RELAXED); }
uint8_t *page_addr(int res, uint64_t p) { return s_res[res].base + (p << PAGE_SHIFT); }

// Eight records at once, at a page number that is a multiple of 8 (the record
// arrays are page-aligned); relaxed like the single ones, so that readers
// without the lock see each record whole.
constexpr uint64_t REC_SPREAD = 0x0101010101010101ull;
uint64_t rec_get8(int res, uint64_t p) { return __atomic_load_n((uint64_t *)(s_res[res].rec + p), __ATOMIC_RELAXED); }
void rec_set8(int res, uint64_t p, uint64_t v) { __atomic_store_n((uint64_t *)(s_res[res].rec + p), v, __ATOMIC_RELAXED); }

// Records [p, p + n) set to v.
void rec_fill(int res, uint64_t p, uint64_t n, uint8_t v)
{
    const uint64_t end = p + n;
    for (; p < end && (p & 7); ++p)
        rec_set(res, p, v);
    for (; p + 8 <= end; p += 8)
        rec_set8(res, p, v * REC_SPREAD);
    for (; p < end; ++p)
        rec_set(res, p, v);
}

// Records [p, p + n) of res copied from [from, from + n) of from_res.
void rec_copy(int res, uint64_t p, int from_res, uint64_t from, uint64_t n)
{
    uint64_t k = 0;
    // Words can be used only when both sides reach a multiple of 8 together. Pages 13 and 5 do,
    // after three single copies (16 and 8); pages 13 and 6 never do and are copied byte by byte.
    if (((p ^ from) & 7) == 0) {
        for (; k < n && ((p + k) & 7); ++k)
            rec_set(res, p + k, rec_get(from_res, from + k));
        for (; k + 8 <= n; k += 8)
            rec_set8(res, p + k, rec_get8(from_res, from + k));
    }
    for (; k < n; ++k)
        rec_set(res, p + k, rec_get(from_res, from + k));
}

// The protection the host must enforce for a record: nothing for absent pages, otherwise the
// guest's rights. A watch is combined with AND, so it can take rights away but never add any.
uint8_t effective(uint8_t r)
{
    if (!(r & REC_PRESENT))
        return PLAT_PROT_NONE;
    uint8_t g = r & REC_GUEST;
    if (r & REC_WATCHED)
        g &= (r & REC_WATCH) >> REC_WATCH_SHIFT;
    return g;
}

int host_prot(uint8_t eff)
{
    return eff == PLAT_PROT_RW ? PROT_READ | PROT_WRITE : eff == PLAT_PROT_READ ? PROT_READ : PROT_NONE;
}

bool valid_prot(uint32_t p) { return p == PLAT_PROT_NONE || p == PLAT_PROT_READ || p == PLAT_PROT_RW; }

enum op_kind { OP_PROTECT, OP_WATCH, OP_UNWATCH, OP_REFRESH };
struct op {
    op_kind kind;
    uint8_t prot;
};

// Computes the new record without storing it, so apply_run can compare old and new protection
// before it touches anything. Protect leaves the watch bits alone, and watch and unwatch leave the
// guest bits alone.
uint8_t op_apply(op o, uint8_t r)
{
    switch (o.kind) {
    case OP_PROTECT:
        return (uint8_t)((r & ~REC_GUEST) | o.prot);
    case OP_WATCH:
        return (uint8_t)((r & ~REC_WATCH) | REC_WATCHED | (o.prot << REC_WATCH_SHIFT));
    case OP_UNWATCH:
        return (uint8_t)(r & ~(REC_WATCHED | REC_WATCH));
    case OP_REFRESH:
        break;
    }
    return r;
}

// Refusals for the limit of mappings come in floods (a write watch over
// thousands of scattered pages): the first three are reported, then one at
// every power of two, with the count.
std::atomic<uint64_t> s_map_limit_refusals{0};

void report_kernel_refusal(const char *what, const void *addr, uint64_t len, int err)
{
    if (err == ENOMEM) {
        const uint64_t n = s_map_limit_refusals.fetch_add(1, std::memory_order_relaxed) + 1;
        // n & (n - 1) is 0 only for powers of two: 8 is logged, 5, 6 and 7 are not.
        if (n > 3 && (n & (n - 1)))
            return;
        plat_log("[VMEM] %s of %p+0x%llx: the kernel's limit of mappings (vm.max_map_count) is reached; "
                 "protection left unchanged there (%llu time(s) so far)\n",
                 what, addr, (unsigned long long)len, (unsigned long long)n);
    } else
        plat_log("[VMEM] %s of %p+0x%llx failed (errno %d)\n", what, addr, (unsigned long long)len, err);
    errno = err;  // the caller's reason, whatever logging did to errno
}

// Applies the operation to pages [p, p + n) of one reservation: groups of
// pages with the same resulting host protection get one mprotect each (groups
// whose host protection does not change get none, unless forced); a group's
// record bytes are written only after its mprotect succeeded.
bool apply_run(int res, uint64_t p, uint64_t n, op o, bool force, const char *what)
{
    const uint64_t end = p + n;
    uint64_t q = p;
    while (q < end) {
        const uint8_t old_q = rec_get(res, q);
        const uint8_t eff = effective(op_apply(o, old_q));
        // Compares host protections, not records. Changing the guest protection under a watch that
        // still hides the difference needs no system call, but the record is updated all the same.
        const bool changed = force || effective(old_q) != eff;
        uint64_t r = q + 1;
        while (r < end) {
            // Eight records equal to the run's first give what it gives.
            if (!(r & 7) && r + 8 <= end && rec_get8(res, r) == old_q * REC_SPREAD) {
                r += 8;
                continue;
            }
            const uint8_t old_r = rec_get(res, r);
            const uint8_t eff_r = effective(op_apply(o, old_r));
            // The group ends where the resulting protection differs, or where one side needs
            // mprotect and the other does not. Pages that are already right are thus not included
            // in the call.
            if (eff_r != eff || (force || effective(old_r) != eff_r) != changed)
                break;
            ++r;
        }
        const uint64_t len = (r - q) << PAGE_SHIFT;
        // Fewer, larger calls matter here because neighbouring areas of different protection count
        // as separate mappings towards the kernel's limit.
        if (changed && mprotect(page_addr(res, q), len, host_prot(eff)) != 0) {
            report_kernel_refusal(what, page_addr(res, q), len, errno);
            return false;
        }
        if (o.kind != OP_REFRESH) {  // a refresh leaves the records as they are
            const uint8_t new_q = op_apply(o, old_q);
            for (uint64_t t = q; t < r;) {
                // The group may mix records with the same host protection but different guest or
                // watch bits. Only words equal to the first record can take the shortcut; the
                // others are computed one by one.
                if (!(t & 7) && t + 8 <= r && rec_get8(res, t) == old_q * REC_SPREAD) {
                    rec_set8(res, t, new_q * REC_SPREAD);
                    t += 8;
                } else {
                    rec_set(res, t, op_apply(o, rec_get(res, t)));
                    ++t;
                }
            }
        }
        q = r;
    }
    return true;
}

// The table entry that covers page p, or -1 for a page outside the section views. As views of a
// reservation do not overlap, at most one entry matches.
int view_at(int res, uint64_t p)
{
    for (int v = 0; v < s_view_top; ++v) {
        const view &x = s_views[v];
        if (x.pages && x.res == res && p >= x.page && p < x.page + x.pages)
            return v;
    }
    return -1;
}

// Where the first view after p begins, or end when there is none before it. It bounds a run of
// pages without a view, so apply can handle them in one go.
uint64_t next_view_start(int res, uint64_t p, uint64_t end)
{
    uint64_t m = end;
    for (int v = 0; v < s_view_top; ++v) {
        const view &x = s_views[v];
        if (x.pages && x.res == res && x.page > p && x.page < m)
            m = x.page;
    }
    return m;
}

bool any_view_in(int res, uint64_t p, uint64_t n)
{
    for (int v = 0; v < s_view_top; ++v) {
        const view &x = s_views[v];
        // Overlap of two half-open ranges; views that merely touch the range do not count.
        if (x.pages && x.res == res && x.page < p + n && x.page + x.pages > p)
            return true;
    }
    return false;
}

int free_view_slots()
{
    // The part of the table never used yet, plus the freed entries below the top.
    int n = MAX_VIEWS - s_view_top;
    for (int v = 0; v < s_view_top; ++v)
        n += s_views[v].pages == 0;
    return n;
}

int view_alloc()
{
    for (int v = 0; v < s_view_top; ++v)
        if (!s_views[v].pages)
            return v;
    return s_view_top < MAX_VIEWS ? s_view_top++ : -1;
}

// When the count reaches 0, the section's entry is free for another section.
void view_free(int v)
{
    s_sec[s_views[v].sec].views--;
    s_views[v].pages = 0;
}

// Removes [p, p + n) of reservation res from the view table (trimming or
// splitting views). Needs one free view slot for a split.
void views_cut(int res, uint64_t p, uint64_t n)
{
    const uint64_t end = p + n;
    // The top is fixed beforehand: a tail split off below lies past the range and needs no second
    // look.
    const int top = s_view_top;
    for (int v = 0; v < top; ++v) {
        view &x = s_views[v];
        if (!x.pages || x.res != res)
            continue;
        const uint64_t vs = x.page, ve = x.page + x.pages;
        if (ve <= p || vs >= end)
            continue;
        if (vs >= p && ve <= end) {
            view_free(v);
        } else if (vs < p && ve > end) {
            // A view that sticks out on both sides covers the whole range, so this happens at most
            // once per call. That is why one free slot is enough, and callers must check for it
            // first, as the result is not tested here.
            const int w = view_alloc();
            s_views[w] = x;
            s_views[w].page = end;
            s_views[w].pages = ve - end;
            // Cutting pages 13 and 14 from a view of pages 10 to 19 with offset 0 leaves 10 to 12,
            // and a new view of 15 to 19 with offset 5.
            s_views[w].off = x.off + (end - vs);
            s_sec[x.sec].views++;
            s_views[v].pages = p - vs;
        } else if (vs < p) {
            x.pages = p - vs;
        } else {
            // The head was cut off, so the offset moves by as many pages as the start. Otherwise
            // the remaining pages would be matched with the wrong section pages.
            x.off += end - vs;
            x.pages = ve - end;
            x.page = end;
        }
    }
}

// Finds the section's entry or prepares a free one; -1 when the table is full. The entry stays
// free until the caller counts a view in it, so the lock must be held until then.
int section_slot(dev_t dev, ino_t ino)
{
    int free_slot = -1;
    for (int i = 0; i < MAX_SECTIONS; ++i) {
        if (s_sec[i].views && s_sec[i].dev == dev && s_sec[i].ino == ino)
            return i;
        // Only remembered: a live entry for the same section may still follow, and two entries for
        // one section would split its views.
        if (!s_sec[i].views && free_slot < 0)
            free_slot = i;
    }
    if (free_slot >= 0) {
        s_sec[free_slot].dev = dev;
        s_sec[free_slot].ino = ino;
    }
    return free_slot;
}

// Applies an operation to [p0, p0 + n) and, for section pages, to the same
// section pages in every view.
bool apply(int res, uint64_t p0, uint64_t n, op o, const char *what)
{
    const uint64_t end = p0 + n;
    uint64_t i = p0;
    bool ok = true;
    while (i < end && ok) {
        const int v = view_at(res, i);
        if (v < 0) {
            const uint64_t j = next_view_start(res, i, end);
            ok = apply_run(res, i, j - i, o, false, what);
            i = j;
            continue;
        }
        const view cur = s_views[v];
        const uint64_t j = cur.page + cur.pages < end ? cur.page + cur.pages : end;
        // The stretch as section pages. With a view at page 100, offset 4, pages 103 to 105 are
        // section pages 7 to 9 (lo_off 7, hi_off 10).
        const uint64_t lo_off = cur.off + (i - cur.page);
        const uint64_t hi_off = lo_off + (j - i);
        // The loop meets the starting view as well, which is how the requested pages themselves
        // are changed.
        for (int w = 0; w < s_view_top && ok; ++w) {
            const view x = s_views[w];
            if (!x.pages || x.sec != cur.sec)
                continue;
            // Intersects the stretch with this view. For section pages 7 to 9 and a view at page
            // 200 with offset 8, lo is 8 and hi is 10, so pages 200 and 201 change.
            const uint64_t lo = lo_off > x.off ? lo_off : x.off;
            const uint64_t hi = hi_off < x.off + x.pages ? hi_off : x.off + x.pages;
            if (lo < hi)
                ok = apply_run(x.res, x.page + (lo - x.off), hi - lo, o, false, what);
        }
        i = j;
    }
    return ok;
}

// Puts inaccessible reservation back over [p, p + n) (dropping whatever was
// mapped there) and clears its record. 0 when the kernel refused.
bool reserve_again(int res, uint64_t p, uint64_t n)
{
    void *at = page_addr(res, p);
    void *m = mmap(at, n << PAGE_SHIFT, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (m == MAP_FAILED) {
        report_kernel_refusal("release of pages", at, n << PAGE_SHIFT, errno);
        return false;
    }
    // Views and records change only after the kernel has agreed; after a refusal they stay as they
    // were.
    views_cut(res, p, n);
    rec_fill(res, p, n, 0);
    return true;
}

// Checked over the whole range before the first change, so a range with a hole is refused without
// altering any page.
bool all_present(int res, uint64_t p, uint64_t n, const char *what)
{
    for (uint64_t t = p; t < p + n; ++t) {
        if (!(rec_get(res, t) & REC_PRESENT)) {
            plat_log("[VMEM] %s: page %p is not committed\n", what, (void *)page_addr(res, t));
            errno = ENOMEM;
            return false;
        }
    }
    return true;
}

// Common entry of protect, watch and unwatch.
int change(void *addr, uint64_t length, op o, bool need_present, const char *what, plat_prot *old_prot)
{
    page_range r;
    if (!length || !window_range(addr, length, &r)) {
        plat_log("[VMEM] %s of %p+0x%llx: not inside a reservation's window\n", what, addr,
                 (unsigned long long)length);
        errno = EFAULT;
        return 0;
    }
    if (!lock(what)) {
        errno = EDEADLK;
        return 0;
    }
    // Reports the guest protection of the first page only, without any watch, and does so even if
    // the change fails afterwards.
    if (old_prot)
        *old_prot = (plat_prot)(rec_get(r.res, r.first) & REC_GUEST);
    // Unwatch skips this check: absent pages have no access before or after, so they cause no
    // mprotect.
    bool ok = !need_present || all_present(r.res, r.first, r.count, what);
    if (ok)
        ok = apply(r.res, r.first, r.count, o, what);
    unlock();
    return ok ? 1 : 0;
}

} // namespace

uint64_t plat_page_size(void) { return PAGE; }

uint8_t *plat_vmem_reserve(uint64_t window, uint64_t guard)
{
    // The record arithmetic is fixed to 4096-byte pages, and mprotect cannot split a larger host
    // page.
    if (sysconf(_SC_PAGESIZE) != (long)PAGE) {
        plat_log("[VMEM] the host page is %ld bytes; guest memory needs 4096-byte pages\n", sysconf(_SC_PAGESIZE));
        return nullptr;
    }
    if (!window || (window & (PAGE - 1))) {
        plat_log("[VMEM] reservation: a window of 0x%llx bytes is not a whole number of pages\n",
                 (unsigned long long)window);
        return nullptr;
    }
    guard = (guard + PAGE - 1) & ~(PAGE - 1);
    // The first test keeps the sum in the second from wrapping.
    if (window > UINT64_MAX - guard || window + guard > (uint64_t)PTRDIFF_MAX) {
        plat_log("[VMEM] reservation: window 0x%llx plus guard 0x%llx is too large\n", (unsigned long long)window,
                 (unsigned long long)guard);
        return nullptr;
    }
    const uint64_t total = window + guard;
    // Takes address space only. Window and guard start without access, and the guard stays that
    // way because the functions that change pages accept only ranges inside the window.
    void *p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        plat_log("[VMEM] reservation of %llu MB failed (errno %d)\n", (unsigned long long)(total >> 20), errno);
        return nullptr;
    }
    if (!lock("reservation")) {
        munmap(p, total);
        return nullptr;
    }
    int slot = -1;
    for (int i = 0; i < MAX_RES && slot < 0; ++i)
        if (!s_res[i].base)
            slot = i;
    // One byte per page, rounded up to whole pages: a 4 GiB window has 1048576 pages and needs a 1
    // MiB record.
    const uint64_t need = ((window >> PAGE_SHIFT) + PAGE - 1) & ~(PAGE - 1);
    // A slot used before keeps its record array, which release zeroed. It is replaced only when
    // too small for the new window.
    if (slot >= 0 && s_res[slot].rec_bytes < need) {
        if (s_res[slot].rec)
            munmap(s_res[slot].rec, s_res[slot].rec_bytes);
        void *rec = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        s_res[slot].rec = rec == MAP_FAILED ? nullptr : (uint8_t *)rec;
        s_res[slot].rec_bytes = rec == MAP_FAILED ? 0 : need;
        if (!s_res[slot].rec) {
            plat_log("[VMEM] reservation: no memory for the protection record (errno %d)\n", errno);
            slot = -2;
        }
    } else if (slot < 0) {
        plat_log("[VMEM] reservation: all %d reservation slots are in use\n", MAX_RES);
    }
    if (slot < 0) {
        unlock();
        munmap(p, total);
        return nullptr;
    }
    s_res[slot].window = window;
    s_res[slot].size = total;
    // Stored last: from here on, readers without the lock can find the reservation, and its other
    // fields must already be right.
    __atomic_store_n(&s_res[slot].base, (uint8_t *)p, __ATOMIC_RELEASE);
    unlock();
    return (uint8_t *)p;
}

// Gives back the whole reservation, window and guard together. A null base is ignored, and base
// must be the exact address that plat_vmem_reserve answered.
void plat_vmem_release(uint8_t *base)
{
    if (!base || !lock("release"))
        return;
    int slot = -1;
    for (int i = 0; i < MAX_RES; ++i)
        if (s_res[i].base == base)
            slot = i;
    if (slot < 0) {
        unlock();
        plat_log("[VMEM] release of %p: not a reservation\n", (void *)base);
        return;
    }
    // Withdrawn first, so that new lookups no longer find the window while its memory goes away.
    __atomic_store_n(&s_res[slot].base, (uint8_t *)nullptr, __ATOMIC_RELEASE);
    // Entries left behind would make a later change to the same section call mprotect on addresses
    // already unmapped.
    for (int v = 0; v < s_view_top; ++v)
        if (s_views[v].pages && s_views[v].res == slot)
            view_free(v);
    munmap(base, s_res[slot].size);
    // Zero the record in place (readers that still hold the slot see zeros).
    madvise(s_res[slot].rec, s_res[slot].rec_bytes, MADV_DONTNEED);
    unlock();
}

int plat_section_create(plat_section *s, const char *name, uint64_t size)
{
    if (!s)
        return 0;
    // Set before the checks, so a section whose creation failed can be passed to
    // plat_section_close without harm.
    s->fd = -1;
    s->size = 0;
    plat_format(s->name, sizeof s->name, "%s", name && *name ? name : "plat_section");
    if (!size || (size & (PAGE - 1))) {
        plat_log("[VMEM] section %s: a size of 0x%llx bytes is not a whole number of pages\n", s->name,
                 (unsigned long long)size);
        return 0;
    }
    const int fd = memfd_create(s->name, MFD_CLOEXEC);
    if (fd < 0) {
        plat_log("[VMEM] section %s: memfd_create failed (errno %d)\n", s->name, errno);
        return 0;
    }
    // off_t is signed, so larger sizes would turn negative. The file grown this way reads as
    // zeros.
    if (size > (uint64_t)INT64_MAX || ftruncate(fd, (off_t)size) != 0) {
        plat_log("[VMEM] section %s: cannot size it to %llu bytes (errno %d)\n", s->name, (unsigned long long)size,
                 errno);
        close(fd);
        return 0;
    }
    s->fd = fd;
    s->size = size;
    return 1;
}

// Existing views keep working, because a mapping holds the file's memory by itself. Only further
// maps need the descriptor.
void plat_section_close(plat_section *s)
{
    if (s && s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

// Replaces whatever the range held with a view of the section. prot applies only to section pages
// that no other view shows; the others take over the existing record, watch included.
int plat_section_map(const plat_section *s, uint64_t offset, void *addr, uint64_t length, plat_prot prot)
{
    // OR-ing the three values tests their alignment at once. The offset is compared with the size
    // first, so that the subtraction after it cannot wrap.
    if (!s || s->fd < 0 || !valid_prot(prot) || !length || ((offset | length | (uintptr_t)addr) & (PAGE - 1)) ||
        offset > s->size || length > s->size - offset) {
        plat_log("[VMEM] map of section %s at %p (offset 0x%llx, 0x%llx bytes): bad arguments\n",
                 s ? s->name : "(null)", addr, (unsigned long long)offset, (unsigned long long)length);
        return 0;
    }
    page_range r;
    if (!window_range(addr, length, &r)) {
        plat_log("[VMEM] map of section %s at %p+0x%llx: not inside a reservation's window\n", s->name, addr,
                 (unsigned long long)length);
        return 0;
    }
    struct stat st;
    if (fstat(s->fd, &st) != 0) {
        plat_log("[VMEM] map of section %s: fstat failed (errno %d)\n", s->name, errno);
        return 0;
    }
    if (!lock("map"))
        return 0;
    // Two slots, checked before anything is changed: one for the new view and one in case it cuts
    // a hole into an old view.
    const int sec = free_view_slots() >= 2 ? section_slot(st.st_dev, st.st_ino) : -1;
    if (sec < 0) {
        unlock();
        plat_log("[VMEM] map of section %s at %p: the view table is full\n", s->name, addr);
        return 0;
    }
    // Mapped without access at first, since the right protection of each page is known only after
    // the records have been gathered below.
    if (mmap(addr, length, PROT_NONE, MAP_SHARED | MAP_FIXED, s->fd, (off_t)offset) == MAP_FAILED) {
        const int err = errno;
        // A failed MAP_FIXED call may already have removed the old mapping, so the range is
        // reserved again to keep others from landing there. errno was saved because this can
        // overwrite it.
        reserve_again(r.res, r.first, r.count);
        unlock();
        plat_log("[VMEM] map of section %s at %p+0x%llx failed (errno %d)\n", s->name, addr,
                 (unsigned long long)length, err);
        return 0;
    }
    views_cut(r.res, r.first, r.count);
    // The default for pages shown nowhere else; the sweep below overwrites the rest.
    rec_fill(r.res, r.first, r.count, (uint8_t)(REC_PRESENT | (uint8_t)prot));
    // Pages viewed elsewhere keep their one record. Every view of a section
    // holds the same record for a section page, so each page is copied from
    // one view only: a sweep over the section offsets that takes, at each
    // point, the view reaching furthest from there.
    const uint64_t off_first = offset >> PAGE_SHIFT;
    const uint64_t off_end = off_first + r.count;
    uint64_t done = off_first;
    while (done < off_end) {
        int from = -1;
        // from_end starts at done, so a view that ends there or earlier is not picked. For section
        // pages 0 to 9 with views of 0 to 3 and 2 to 7, the sweep copies 0 to 3 from the first and
        // 4 to 7 from the second, then jumps to 10 and ends.
        uint64_t from_end = done, next_start = off_end;
        for (int w = 0; w < s_view_top; ++w) {
            const view &x = s_views[w];
            if (!x.pages || x.sec != sec)
                continue;
            if (x.off <= done && x.off + x.pages > from_end) {
                from = w;
                from_end = x.off + x.pages;
            } else if (x.off > done && x.off < next_start) {
                next_start = x.off;
            }
        }
        if (from < 0) {
            done = next_start;  // no view shows this stretch
            continue;
        }
        const view &x = s_views[from];
        const uint64_t hi = from_end < off_end ? from_end : off_end;
        rec_copy(r.res, r.first + (done - off_first), x.res, x.page + (done - x.off), hi - done);
        done = hi;
    }
    // Entered only now, so that the sweep did not take the new view as a source. A slot is certain
    // after the check for two.
    const int v = view_alloc();
    s_views[v] = view{r.res, sec, r.first, r.count, off_first};
    s_sec[sec].views++;
    // Forced, because the records already describe the final state while the mapping still has no
    // access. Comparing old and new would find no difference and skip the mprotect.
    const bool ok = apply_run(r.res, r.first, r.count, op{OP_REFRESH, 0}, true, "map");
    // Also removes the view just entered and clears its records, so the range ends up reserved and
    // not half accessible.
    if (!ok)
        reserve_again(r.res, r.first, r.count);
    unlock();
    return ok ? 1 : 0;
}

// Pages already committed keep their contents and their watch; just their guest protection becomes
// prot. Absent pages are added and read as zeros. Section views in the range are refused, since
// their pages belong to the section.
int plat_vmem_commit(void *addr, uint64_t length, plat_prot prot)
{
    page_range r;
    if (!valid_prot(prot) || !length || !window_range(addr, length, &r)) {
        plat_log("[VMEM] commit of %p+0x%llx: not inside a reservation's window\n", addr, (unsigned long long)length);
        return 0;
    }
    if (!lock("commit"))
        return 0;
    if (any_view_in(r.res, r.first, r.count)) {
        unlock();
        plat_log("[VMEM] commit of %p+0x%llx: the range holds a section view\n", addr, (unsigned long long)length);
        return 0;
    }
    const uint64_t end = r.first + r.count;
    for (uint64_t q = r.first; q < end;) {
        if (rec_get(r.res, q) & REC_PRESENT) {
            ++q;
            continue;
        }
        // Joins neighbouring absent pages into one mmap.
        uint64_t e = q + 1;
        while (e < end && !(rec_get(r.res, e) & REC_PRESENT))
            ++e;
        void *at = page_addr(r.res, q);
        if (mmap(at, (e - q) << PAGE_SHIFT, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            const int err = errno;
            reserve_again(r.res, q, e - q);
            unlock();
            report_kernel_refusal("commit", at, (e - q) << PAGE_SHIFT, err);
            return 0;
        }
        // Present without guest rights matches the mapping just made. apply_run below then sees a
        // real change and opens the pages.
        rec_fill(r.res, q, e - q, REC_PRESENT);
        q = e;
    }
    const bool ok = apply_run(r.res, r.first, r.count, op{OP_PROTECT, (uint8_t)prot}, false, "commit");
    unlock();
    return ok ? 1 : 0;
}

// Drops the contents for private pages; for section pages only this view goes, and the section
// keeps its data. Pages that were never committed are accepted too.
int plat_vmem_decommit(void *addr, uint64_t length)
{
    page_range r;
    if (!length || !window_range(addr, length, &r)) {
        plat_log("[VMEM] decommit of %p+0x%llx: not inside a reservation's window\n", addr,
                 (unsigned long long)length);
        return 0;
    }
    if (!lock("decommit"))
        return 0;
    if (free_view_slots() < 1) { // cutting a hole into a view splits it
        unlock();
        plat_log("[VMEM] decommit of %p: the view table is full\n", addr);
        return 0;
    }
    const bool ok = reserve_again(r.res, r.first, r.count);
    unlock();
    return ok ? 1 : 0;
}

int plat_vmem_protect(void *addr, uint64_t length, plat_prot prot, plat_prot *old_prot)
{
    if (!valid_prot(prot)) {
        plat_log("[VMEM] protect of %p: protection %u is not a guest protection\n", addr, (unsigned)prot);
        return 0;
    }
    return change(addr, length, op{OP_PROTECT, (uint8_t)prot}, true, "protect", old_prot);
}

// Limits host access without changing what plat_vmem_query reports. A new watch replaces the
// earlier restriction and is not combined with it.
int plat_vmem_watch(void *addr, uint64_t length, plat_prot restrict_to)
{
    if (!valid_prot(restrict_to)) {
        plat_log("[VMEM] watch of %p: protection %u is not a guest protection\n", addr, (unsigned)restrict_to);
        errno = EINVAL;
        return 0;
    }
    return change(addr, length, op{OP_WATCH, (uint8_t)restrict_to}, true, "watch", nullptr);
}

int plat_vmem_unwatch(void *addr, uint64_t length)
{
    return change(addr, length, op{OP_UNWATCH, 0}, false, "unwatch", nullptr);
}

// The guest's own view of the page, leaving out any watch. Addresses outside the windows, guards
// included, answer no access.
plat_prot plat_vmem_query(const void *addr)
{
    page_range r;
    if (!window_range(addr, 1, &r))
        return PLAT_PROT_NONE;
    const uint8_t rec = rec_get(r.res, r.first);
    return (plat_prot)(rec & REC_PRESENT ? rec & REC_GUEST : 0);
}

// Differs from plat_vmem_query on watched pages, where the restriction counts as well.
plat_prot plat_vmem_query_host(const void *addr)
{
    page_range r;
    if (!window_range(addr, 1, &r))
        return PLAT_PROT_NONE;
    return (plat_prot)effective(rec_get(r.res, r.first));
}

// Requires read access on each page touched, not just the first. Length 0 tests the page of addr,
// and a range that leaves the window is not readable.
static int readable_by(const void *addr, uint64_t length, bool host_view)
{
    page_range r;
    if (!window_range(addr, length, &r))
        return 0;
    for (uint64_t t = r.first; t < r.first + r.count; ++t) {
        const uint8_t rec = rec_get(r.res, t);
        const uint8_t prot = host_view ? effective(rec) : (rec & REC_PRESENT ? rec & REC_GUEST : 0);
        if (!(prot & PLAT_PROT_READ))
            return 0;
    }
    return 1;
}

int plat_vmem_readable(const void *addr, uint64_t length) { return readable_by(addr, length, false); }

int plat_vmem_host_readable(const void *addr, uint64_t length) { return readable_by(addr, length, true); }

int plat_vmem_contains(const void *addr)
{
    const uintptr_t a = (uintptr_t)addr;
    for (int i = 0; i < MAX_RES; ++i) {
        const uint8_t *b = res_base(i);
        // Compares with size and not window, so an address in the guard counts as inside. That
        // tells a hit on the guard from an address that is not ours.
        if (b && a >= (uintptr_t)b && a - (uintptr_t)b < s_res[i].size)
            return 1;
    }
    return 0;
}

int plat_vmem_host_available(uint64_t *bytes)
{
    if (!bytes)
        return 0;
    // The e flag sets close-on-exec, so a child process does not inherit the descriptor.
    if (FILE *f = fopen("/proc/meminfo", "re")) {
        char line[128];
        unsigned long long kb = 0;
        int found = 0;
        while (!found && fgets(line, sizeof line, f))
            found = sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        fclose(f);
        if (found) {
            *bytes = (uint64_t)kb * 1024;
            return 1;
        }
    }
    // Used when /proc/meminfo cannot be opened or has no such line. This sum leaves out the
    // reclaimable page cache, so it tends to be lower.
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    *bytes = ((uint64_t)si.freeram + si.bufferram) * (si.mem_unit ? si.mem_unit : 1);
    return 1;
}
