#include "vulkan/guest_write_watch.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/plat_fault.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"

namespace {

enum : int32_t { PAGE_UNTRACKED = 0, PAGE_WATCHED = 1, PAGE_UNWATCHABLE = 2 };

enum {
    FAULT_TRIES = 64,      // a fault whose page cannot be opened tries again this often
    NEIGHBOUR_TRIES = 256, // polite attempts at a lock taken out of order
};

// One page of the tracker. The lock guards state, written and depth; they
// and the generation are also read without it (the single pass, the fault's
// first look), so every access is atomic.
struct page_rec {
    int32_t lock;
    int32_t state;
    int32_t written;
    int32_t depth;
    uint64_t generation;
    int32_t rw_views;
    int32_t covering;
};

template <class T> inline T ld(const T &x) { return __atomic_load_n(&x, __ATOMIC_ACQUIRE); }
template <class T> inline void st(T &x, T v) { __atomic_store_n(&x, v, __ATOMIC_RELEASE); }
// Counters bumped on several threads (faults, protection calls).
inline void count(uint64_t &x, uint64_t n = 1) { __atomic_fetch_add(&x, n, __ATOMIC_RELAXED); }
// Counters of the renderer's thread alone: no locked instruction.
inline void tally(uint64_t &x, uint64_t n = 1)
{
    __atomic_store_n(&x, __atomic_load_n(&x, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}
inline uint64_t peek(const uint64_t &x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void page_lock(page_rec &p)
{
    unsigned spins = 0;
    while (__atomic_exchange_n(&p.lock, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&p.lock, __ATOMIC_RELAXED)) {
            if (++spins & 63)
                cpu_relax();
            else
                sched_yield(); // the holder may be in mprotect, or preempted
        }
    }
}

bool page_trylock(page_rec &p) { return !__atomic_exchange_n(&p.lock, 1, __ATOMIC_ACQUIRE); }
void page_unlock(page_rec &p) { __atomic_store_n(&p.lock, 0, __ATOMIC_RELEASE); }

// Read-only in the views because of us: watched and not written.
bool read_only_by_us(const page_rec &p) { return ld(p.state) == PAGE_WATCHED && !ld(p.written); }

[[noreturn]] void fatal(const char *what)
{
    plat_log("[Vulkan] write tracker: %s\n", what);
    abort();
}

} // namespace

struct ml_guest_write_watch {
    uint32_t view_count;
    ml_guest_write_view views[ML_GUEST_WRITE_MAX_VIEWS];
    uint8_t platform_view[ML_GUEST_WRITE_MAX_VIEWS]; // protection through the platform layer's record
    uint64_t page_size;
    uint64_t page_count;
    page_rec *pages; // null once destroyed
    uint64_t epoch;
    uint64_t leases_created;
    uint64_t range_checks;
    uint64_t checks_unchanged;
    uint64_t single_pass_checks;
    uint64_t single_pass_pages;
    uint64_t fast_path_hits;
    uint64_t faults;
    uint64_t protection_calls;
    // A destroyed tracker keeps this head for good (on the retired list), so
    // that a fault entry that read the tracker just before its destruction
    // still finds these two words: the entry counts itself in in_fault before
    // it looks at dead, and destroy sets dead before it waits for in_fault.
    int32_t dead;
    int32_t in_fault;
    ml_guest_write_watch *retired_next;
};

struct ml_guest_write_range {
    ml_guest_write_watch *tracker;
    uint64_t first;
    uint64_t count;
    uint64_t epoch_seen;
    int32_t clean;
    uint64_t snapshot[];
};

namespace {

std::atomic<ml_guest_write_watch *> s_retired;

void epoch_step(ml_guest_write_watch *t) { __atomic_add_fetch(&t->epoch, 1, __ATOMIC_ACQ_REL); }
void generation_step(page_rec &p) { __atomic_add_fetch(&p.generation, 1, __ATOMIC_ACQ_REL); }

// The first view that holds host address a, or -1.
int view_of(const ml_guest_write_watch *t, uintptr_t a)
{
    for (uint32_t v = 0; v < t->view_count; ++v) {
        const uintptr_t base = (uintptr_t)t->views[v].base;
        if (a >= base && a - base < t->views[v].size)
            return (int)v;
    }
    return -1;
}

// Pages [first, first + n) in view v, clipped to the view's end: read-only or
// writable. One protection call.
bool protect_view(ml_guest_write_watch *t, uint32_t v, uint64_t first, uint64_t n, bool writable)
{
    const ml_guest_write_view &w = t->views[v];
    const uint64_t off = first * t->page_size;
    uint64_t len = n * t->page_size;
    if (len > w.size - off)
        len = w.size - off;
    count(t->protection_calls);
    uint8_t *a = (uint8_t *)w.base + off;
    if (t->platform_view[v])
        return (writable ? plat_vmem_unwatch(a, len) : plat_vmem_watch(a, len, PLAT_PROT_READ)) == 1;
    return mprotect(a, len, writable ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
}

// The same in every view that holds the run's first page; all are tried.
bool protect_all(ml_guest_write_watch *t, uint64_t first, uint64_t n, bool writable)
{
    bool ok = true;
    const uint64_t off = first * t->page_size;
    for (uint32_t v = 0; v < t->view_count; ++v)
        if (off < t->views[v].size)
            ok = protect_view(t, v, first, n, writable) && ok;
    return ok;
}

bool take_neighbour(page_rec &p)
{
    for (int i = 0; i < NEIGHBOUR_TRIES; ++i) {
        if (page_trylock(p))
            return true;
        sched_yield();
    }
    return false;
}

// Making pages [lo, hi) writable was refused (the kernel's limit of mappings:
// opening a page inside a read-only run splits a mapping in two). The caller
// holds the locks of [held_lo, held_hi), which contains [lo, hi). Widens the
// range to the whole run of pages that are read-only through us around it,
// makes that run writable in every view, which joins mappings instead of
// splitting them, and marks its pages written. Locks outside the held range
// are only tried (they would break the ascending order), so a neighbour busy
// for long ends the run there. Returns whether the run is writable.
bool open_enclosing_run(ml_guest_write_watch *t, uint64_t lo, uint64_t hi, uint64_t held_lo, uint64_t held_hi)
{
    // Whether page q beside the run joins it: read-only through us, with its
    // lock held already or taken now (and kept when it joins).
    auto joins = [t](uint64_t q, bool held) {
        page_rec &p = t->pages[q];
        if (!held && !take_neighbour(p))
            return false;
        if (read_only_by_us(p))
            return true;
        if (!held)
            page_unlock(p);
        return false;
    };
    uint64_t a = lo, b = hi;
    while (a > 0 && joins(a - 1, a - 1 >= held_lo))
        --a;
    while (b < t->page_count && joins(b, b < held_hi))
        ++b;
    const bool ok = protect_all(t, a, b - a, true);
    for (uint64_t q = a; q < b; ++q) {
        if (ok && (q < lo || q >= hi) && read_only_by_us(t->pages[q])) {
            generation_step(t->pages[q]);
            st(t->pages[q].written, 1);
        }
        if (q < held_lo || q >= held_hi)
            page_unlock(t->pages[q]);
    }
    return ok;
}

// Pages [lo, hi) of the held range [held_lo, held_hi) made writable, the
// enclosing read-only run when the kernel refuses that; false when even that
// is refused.
bool open_pages(ml_guest_write_watch *t, uint64_t lo, uint64_t hi, uint64_t held_lo, uint64_t held_hi)
{
    return protect_all(t, lo, hi - lo, true) || open_enclosing_run(t, lo, hi, held_lo, held_hi);
}

void lock_pages(ml_guest_write_watch *t, uint64_t lo, uint64_t hi)
{
    for (uint64_t q = lo; q < hi; ++q)
        page_lock(t->pages[q]);
}

void unlock_pages(ml_guest_write_watch *t, uint64_t lo, uint64_t hi)
{
    for (uint64_t q = lo; q < hi; ++q)
        page_unlock(t->pages[q]);
}

// The pages [lo, hi) that [a, a + n) covers in view v; false when they do not meet.
bool view_pages(const ml_guest_write_watch *t, uint32_t v, uintptr_t a, uint64_t n, uint64_t *lo, uint64_t *hi)
{
    const uintptr_t base = (uintptr_t)t->views[v].base;
    const uintptr_t end = base + (t->views[v].size - 1); // last byte
    const uintptr_t last = a + (n - 1);
    if (last < base || a > end)
        return false;
    const uintptr_t from = a > base ? a : base;
    const uintptr_t to = last < end ? last : end;
    *lo = (from - base) / t->page_size;
    *hi = (to - base) / t->page_size + 1;
    return true;
}

// Runs of consecutive pages in [lo, hi) that satisfy pick, in ascending order.
template <class Pick, class Run> void for_each_run(ml_guest_write_watch *t, uint64_t lo, uint64_t hi, Pick pick, Run run)
{
    uint64_t i = lo;
    while (i < hi) {
        if (!pick(t->pages[i])) {
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        while (j < hi && pick(t->pages[j]))
            ++j;
        run(i, j);
        i = j;
    }
}

bool valid_bracket(const ml_guest_write_watch *t, const void *address, uint64_t length)
{
    return t && t->pages && length && (uintptr_t)address + (length - 1) >= (uintptr_t)address;
}

// For each view that [address, address + length) meets: takes the locks of
// the pages it covers there, runs fn(lo, hi) on them, moves the epoch and
// lets the locks go. A null tracker, a zero length or a range whose end wraps
// does nothing.
template <class Fn> void over_range(ml_guest_write_watch *t, void *address, uint64_t length, Fn fn)
{
    if (!valid_bracket(t, address, length))
        return;
    for (uint32_t v = 0; v < t->view_count; ++v) {
        uint64_t lo, hi;
        if (!view_pages(t, v, (uintptr_t)address, length, &lo, &hi))
            continue;
        lock_pages(t, lo, hi);
        fn(lo, hi);
        epoch_step(t);
        unlock_pages(t, lo, hi);
    }
}

int resolve_fault(ml_guest_write_watch *t, uintptr_t a)
{
    const int v = view_of(t, a);
    if (v < 0)
        return 0;
    const uint64_t p = (a - (uintptr_t)t->views[v].base) / t->page_size;
    page_rec &pg = t->pages[p];
    bool ok = false;
    for (int attempt = 0;; ++attempt) {
        page_lock(pg);
        if (ld(pg.state) != PAGE_WATCHED) {
            page_unlock(pg);
            return 0;
        }
        if (attempt == 0) {
            generation_step(pg);
            count(t->faults);
        }
        ok = open_pages(t, p, p + 1, p, p + 1);
        if (ok || attempt + 1 >= FAULT_TRIES)
            break;
        // A neighbour's lock was busy: let its holder finish, then again.
        page_unlock(pg);
        sched_yield();
    }
    st(pg.written, 1);
    if (!ok)
        st(pg.state, (int32_t)PAGE_UNWATCHABLE);
    // A page the guest itself keeps read-only stays a fault for the others.
    // Asked under the lock: a check may re-arm the page right after it.
    if (ok && t->platform_view[v] && plat_vmem_query_host((const void *)a) != PLAT_PROT_RW)
        ok = false;
    epoch_step(t);
    page_unlock(pg);
    return ok ? 1 : 0;
}

// Counts view v's read-write pages from the maps text; false when the view's
// first byte lies in no mapping.
bool count_from_maps(ml_guest_write_watch *t, uint32_t v, const char *maps)
{
    const uintptr_t base = (uintptr_t)t->views[v].base;
    const uintptr_t end = base + t->views[v].size;
    bool found_base = false;
    for (const char *line = maps; line && *line;) {
        const char *next = strchr(line, '\n');
        char *rest = nullptr;
        const uintptr_t lo = strtoull(line, &rest, 16);
        uintptr_t hi = 0;
        if (rest && *rest == '-')
            hi = strtoull(rest + 1, &rest, 16);
        if (rest && hi > lo) {
            while (*rest == ' ')
                ++rest;
            if (lo <= base && base < hi)
                found_base = true;
            const bool rw = rest[0] == 'r' && rest[1] == 'w' && rest[2] == '-';
            const uintptr_t from = lo > base ? lo : base;
            const uintptr_t to = hi < end ? hi : end;
            if (rw && from < to) {
                const uint64_t first = (from - base + t->page_size - 1) / t->page_size;
                const uint64_t stop = (to - base) / t->page_size;
                for (uint64_t q = first; q < stop; ++q)
                    t->pages[q].rw_views++;
            }
        }
        line = next ? next + 1 : nullptr;
    }
    return found_base;
}

void count_from_platform(ml_guest_write_watch *t, uint32_t v)
{
    const uint64_t pages = t->views[v].size / t->page_size;
    uint8_t *base = (uint8_t *)t->views[v].base;
    for (uint64_t q = 0; q < pages; ++q)
        if (plat_vmem_query(base + q * t->page_size) == PLAT_PROT_RW)
            t->pages[q].rw_views++;
}

void observer_begin(void *context, void *address, uint64_t length)
{
    ml_guest_write_watch_begin((ml_guest_write_watch *)context, address, length);
}

void observer_end(void *context, void *address, uint64_t length)
{
    ml_guest_write_watch_end((ml_guest_write_watch *)context, address, length);
}

void *observer_invalidate(void *context, void *address, uint64_t length)
{
    ml_guest_write_watch_invalidate((ml_guest_write_watch *)context, address, length);
    return context;
}

} // namespace

ml_guest_write_watch *ml_guest_write_watch_create(const ml_guest_write_view *views, size_t count_in)
{
    if (!views || count_in == 0 || count_in > ML_GUEST_WRITE_MAX_VIEWS)
        return nullptr;
    const long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0)
        return nullptr;
    const uint64_t page = (uint64_t)ps;
    uint64_t largest = 0;
    for (size_t v = 0; v < count_in; ++v) {
        const uintptr_t base = (uintptr_t)views[v].base;
        const uint64_t size = views[v].size;
        if (!base || (base & (page - 1)) || !size || (size & (page - 1)) || size - 1 > UINTPTR_MAX - base)
            return nullptr;
        for (size_t w = 0; w < v; ++w) {
            const uintptr_t ob = (uintptr_t)views[w].base;
            if (base < ob + views[w].size && ob < base + size)
                return nullptr;
        }
        if (size > largest)
            largest = size;
    }
    ml_guest_write_watch *t = (ml_guest_write_watch *)calloc(1, sizeof *t);
    if (!t)
        return nullptr;
    t->view_count = (uint32_t)count_in;
    memcpy(t->views, views, count_in * sizeof *views);
    t->page_size = page;
    t->page_count = largest / page;
    t->pages = (page_rec *)calloc(t->page_count, sizeof(page_rec));
    if (!t->pages) {
        free(t);
        return nullptr;
    }
    t->epoch = 1;
    for (uint64_t q = 0; q < t->page_count; ++q) {
        page_rec &p = t->pages[q];
        p.written = 1;
        p.generation = 1;
        for (uint32_t v = 0; v < t->view_count; ++v)
            p.covering += t->views[v].size > q * page;
    }
    char *maps = nullptr;
    bool ok = true;
    for (uint32_t v = 0; v < t->view_count && ok; ++v) {
        t->platform_view[v] = plat_vmem_contains(t->views[v].base) ? 1 : 0;
        if (t->platform_view[v]) {
            count_from_platform(t, v);
            continue;
        }
        if (!maps)
            maps = plat_proc_read_file("/proc/self/maps", nullptr);
        ok = maps && count_from_maps(t, v, maps);
    }
    free(maps);
    if (!ok) {
        free(t->pages);
        free(t);
        return nullptr;
    }
    for (uint64_t q = 0; q < t->page_count; ++q)
        if (t->pages[q].rw_views != t->pages[q].covering)
            t->pages[q].state = PAGE_UNWATCHABLE;
    return t;
}

int ml_guest_write_watch_destroy(ml_guest_write_watch *t)
{
    if (!t)
        return 1;
    if (!t->pages)
        return 0;
    lock_pages(t, 0, t->page_count);
    for (uint64_t q = 0; q < t->page_count; ++q) {
        if (ld(t->pages[q].depth)) {
            unlock_pages(t, 0, t->page_count);
            return 0;
        }
    }
    // Runs rather than single pages: near the kernel's limit of mappings,
    // opening one page of a read-only run would need a new mapping.
    bool ok = true;
    for_each_run(t, 0, t->page_count, read_only_by_us, [&](uint64_t i, uint64_t j) {
        if (!ok)
            return;
        ok = protect_all(t, i, j - i, true);
        if (ok)
            for (uint64_t q = i; q < j; ++q)
                st(t->pages[q].written, 1);
    });
    if (!ok) {
        unlock_pages(t, 0, t->page_count);
        return 0;
    }
    __atomic_store_n(&t->dead, 1, __ATOMIC_SEQ_CST);
    unlock_pages(t, 0, t->page_count);
    while (__atomic_load_n(&t->in_fault, __ATOMIC_SEQ_CST))
        sched_yield();
    free(t->pages);
    t->pages = nullptr;
    ml_guest_write_watch *head = s_retired.load();
    do
        t->retired_next = head;
    while (!s_retired.compare_exchange_weak(head, t));
    return 1;
}

ml_guest_write_range *ml_guest_write_range_create(ml_guest_write_watch *t, const void *address, uint64_t length)
{
    if (!length || !t || !t->view_count || !t->pages)
        return nullptr;
    const uintptr_t a = (uintptr_t)address;
    if (a + (length - 1) < a)
        return nullptr;
    const int v = view_of(t, a);
    if (v < 0)
        return nullptr;
    const uintptr_t base = (uintptr_t)t->views[v].base;
    if (length > t->views[v].size - (a - base))
        return nullptr; // crosses the view's end: no single view holds it
    const uint64_t first = (a - base) / t->page_size;
    const uint64_t last = (a + (length - 1) - base) / t->page_size;
    const uint64_t n = last - first + 1;
    ml_guest_write_range *lease = (ml_guest_write_range *)calloc(1, sizeof *lease + n * sizeof(uint64_t));
    if (!lease)
        return nullptr;
    lease->tracker = t;
    lease->first = first;
    lease->count = n;
    for (uint64_t q = first; q <= last; ++q) {
        page_rec &p = t->pages[q];
        page_lock(p);
        if (ld(p.state) == PAGE_UNWATCHABLE) {
            page_unlock(p);
            free(lease);
            return nullptr;
        }
        st(p.state, (int32_t)PAGE_WATCHED);
        page_unlock(p);
    }
    epoch_step(t);
    tally(t->leases_created);
    return lease;
}

void ml_guest_write_range_destroy(ml_guest_write_range *lease) { free(lease); }

int ml_guest_write_range_changed(ml_guest_write_range *lease)
{
    if (!lease)
        return 1;
    ml_guest_write_watch *t = lease->tracker;
    tally(t->range_checks);
    const uint64_t epoch = ld(t->epoch);
    if (lease->clean && epoch == lease->epoch_seen) {
        tally(t->checks_unchanged);
        tally(t->fast_path_hits);
        return 0;
    }
    page_rec *pages = t->pages + lease->first;
    const uint64_t n = lease->count;
    int result = 0;
    bool rearm = false;
    for (uint64_t i = 0; i < n; ++i) {
        const page_rec &p = pages[i];
        if (ld(p.state) != PAGE_WATCHED) {
            result = 1;
            lease->snapshot[i] = 0;
            continue;
        }
        if (ld(p.written)) {
            rearm = true;
            break;
        }
        const uint64_t g = ld(p.generation);
        result |= g != lease->snapshot[i];
        lease->snapshot[i] = g;
    }
    if (!rearm) {
        tally(t->single_pass_checks);
        tally(t->single_pass_pages, n);
        lease->epoch_seen = epoch;
        lease->clean = !result;
        if (!result)
            tally(t->checks_unchanged);
        return result;
    }

    // Re-arm the written runs: each page's generation moves before the page
    // turns read-only, so a write that lands in between is reported here.
    const uint64_t lo = lease->first, hi = lease->first + n;
    lock_pages(t, lo, hi);
    auto rearmable = [](const page_rec &p) {
        return ld(p.state) == PAGE_WATCHED && ld(p.written) && !ld(p.depth);
    };
    for_each_run(t, lo, hi, rearmable, [&](uint64_t i, uint64_t j) {
        for (uint64_t q = i; q < j; ++q)
            generation_step(t->pages[q]);
        if (protect_all(t, i, j - i, false)) {
            for (uint64_t q = i; q < j; ++q)
                st(t->pages[q].written, 0);
        } else {
            if (!open_pages(t, i, j, lo, hi))
                fatal("a range check could not make guest pages writable again; ending the process");
            for (uint64_t q = i; q < j; ++q)
                st(t->pages[q].state, (int32_t)PAGE_UNWATCHABLE);
        }
        result = 1;
    });
    for (uint64_t i = 0; i < n; ++i) {
        const page_rec &p = pages[i];
        if (ld(p.state) != PAGE_WATCHED || ld(p.written)) {
            result = 1;
            lease->snapshot[i] = 0;
            continue;
        }
        const uint64_t g = ld(p.generation);
        result |= g != lease->snapshot[i];
        lease->snapshot[i] = g;
    }
    epoch_step(t);
    unlock_pages(t, lo, hi);
    if (!result)
        tally(t->checks_unchanged);
    lease->clean = 0;
    return result;
}

void ml_guest_write_range_rebase(ml_guest_write_range *lease)
{
    if (lease)
        (void)ml_guest_write_range_changed(lease);
}

int ml_guest_write_fault_is_write(const plat_fault_record *r)
{
    return r && r->signo == SIGSEGV && r->code == SEGV_ACCERR && r->is_write ? 1 : 0;
}

int ml_guest_write_watch_fault(ml_guest_write_watch *t, const void *address, int is_write)
{
    if (!is_write || !t || !t->view_count)
        return 0;
    __atomic_fetch_add(&t->in_fault, 1, __ATOMIC_SEQ_CST);
    int r;
    if (!__atomic_load_n(&t->dead, __ATOMIC_SEQ_CST)) {
        r = resolve_fault(t, (uintptr_t)address);
    } else {
        // Destroyed while this write was on its way here: every page it
        // watched is writable again, so a write the host now allows resumes.
        const int v = view_of(t, (uintptr_t)address);
        r = v >= 0 && t->platform_view[v] && plat_vmem_query_host(address) == PLAT_PROT_RW;
    }
    __atomic_fetch_sub(&t->in_fault, 1, __ATOMIC_SEQ_CST);
    return r;
}

void ml_guest_write_watch_begin(ml_guest_write_watch *t, void *address, uint64_t length)
{
    over_range(t, address, length, [t](uint64_t lo, uint64_t hi) {
        for (uint64_t q = lo; q < hi; ++q) {
            __atomic_add_fetch(&t->pages[q].depth, 1, __ATOMIC_ACQ_REL);
            generation_step(t->pages[q]);
        }
        // Watched pages that are writable already (written) need no call.
        for_each_run(t, lo, hi, read_only_by_us, [&](uint64_t i, uint64_t j) {
            if (!open_pages(t, i, j, lo, hi))
                fatal("a write bracket could not make guest pages writable; ending the process");
            for (uint64_t q = i; q < j; ++q)
                st(t->pages[q].written, 1);
        });
    });
}

void ml_guest_write_watch_end(ml_guest_write_watch *t, void *address, uint64_t length)
{
    over_range(t, address, length, [t](uint64_t lo, uint64_t hi) {
        for (uint64_t q = lo; q < hi; ++q) {
            if (!ld(t->pages[q].depth))
                fatal("a write bracket ended over a page where none was open; ending the process");
            __atomic_sub_fetch(&t->pages[q].depth, 1, __ATOMIC_ACQ_REL);
            generation_step(t->pages[q]);
        }
    });
}

void ml_guest_write_watch_invalidate(ml_guest_write_watch *t, void *address, uint64_t length)
{
    over_range(t, address, length, [t](uint64_t lo, uint64_t hi) {
        for (uint64_t q = lo; q < hi; ++q)
            generation_step(t->pages[q]);
        for_each_run(t, lo, hi, read_only_by_us, [&](uint64_t i, uint64_t j) {
            if (!open_pages(t, i, j, lo, hi))
                fatal("an invalidation could not make guest pages writable; ending the process");
        });
        for (uint64_t q = lo; q < hi; ++q) {
            st(t->pages[q].written, 1);
            st(t->pages[q].state, (int32_t)PAGE_UNWATCHABLE);
        }
    });
}

void ml_guest_write_watch_stats(const ml_guest_write_watch *t, ml_guest_write_stats *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    if (!t)
        return;
    out->leases_created = peek(t->leases_created);
    out->range_checks = peek(t->range_checks);
    out->checks_unchanged = peek(t->checks_unchanged);
    out->faults = peek(t->faults);
    out->protection_calls = peek(t->protection_calls);
    out->single_pass_checks = peek(t->single_pass_checks);
    out->single_pass_pages = peek(t->single_pass_pages);
}

uint64_t ml_guest_write_watch_open_brackets(const ml_guest_write_watch *t)
{
    if (!t || !t->pages)
        return 0;
    uint64_t open = 0;
    for (uint64_t q = 0; q < t->page_count; ++q)
        open += ld(t->pages[q].depth) != 0;
    return open;
}

w32_memory_observer ml_guest_write_watch_observer(ml_guest_write_watch *t)
{
    return w32_memory_observer{t, observer_begin, observer_end, observer_invalidate};
}

int ml_guest_write_watch_shutdown(ml_guest_write_watch *t, uint32_t wait_ms)
{
    if (!t)
        return 1;
    const uint64_t deadline = plat_time_now_ns() + (uint64_t)wait_ms * 1000000ull;
    uint64_t files = w32_memory_write_open(), pages = ml_guest_write_watch_open_brackets(t);
    while ((files || pages) && plat_time_now_ns() < deadline) {
        plat_time_sleep_ms(1);
        files = w32_memory_write_open();
        pages = ml_guest_write_watch_open_brackets(t);
    }
    if (files || pages) {
        plat_log("[Vulkan] write tracker: %llu write bracket(s) over %llu page(s) still open at shutdown; "
                 "the tracker stays to serve their writes\n",
                 (unsigned long long)files, (unsigned long long)pages);
        return 0;
    }
    return ml_guest_write_watch_destroy(t) ? 1 : -1;
}
