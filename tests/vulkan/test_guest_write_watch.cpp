// The guest write watch over a shared section seen through two views (as the
// contiguous window and its alias are), with the kernel's /proc/self/maps as
// the oracle of what is read-only: leases, the fast path and the single pass,
// re-arming, faults through either view, own-write brackets, invalidation,
// destroy, views of different sizes, views outside the platform layer's
// reservations, refused arguments, writers on several threads against a
// checking thread, and thousands of scattered pages past the kernel's limit
// of mappings. The fault entry is registered first in the fault chain, as
// start-up does for the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "guest/memory_observer.h"
#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"
#include "support/proc_maps.h"
#include "vulkan/guest_write_watch.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t GiB = 1ull << 30;

// The runtime's fault entry: the tracker it consults, read without a lock.
std::atomic<ml_guest_write_watch *> g_fault_watch;
int g_entry;

int fault_entry(plat_fault_record *r, void *)
{
    ml_guest_write_watch *w = g_fault_watch.load(std::memory_order_acquire);
    return w && ml_guest_write_watch_fault(w, r->addr, ml_guest_write_fault_is_write(r)) ? PLAT_FAULT_HANDLED
                                                                                         : PLAT_FAULT_NOT_MINE;
}

void poke(uint8_t *p, uint32_t v) { *(volatile uint32_t *)p = v; }
uint32_t peek32(const uint8_t *p) { return *(const volatile uint32_t *)p; }

// One letter per page from /proc/self/maps: W writable, R read-only, - none.
std::string row(const uint8_t *view, uint64_t first, uint64_t n)
{
    const std::vector<proc_map_line> maps = proc_maps_read();
    std::string s;
    for (uint64_t q = first; q < first + n; ++q) {
        const uintptr_t a = (uintptr_t)view + q * PAGE;
        char c = '-';
        for (const proc_map_line &l : maps)
            if (a >= l.start && a < l.end)
                c = l.perms[1] == 'w' ? 'W' : l.perms[0] == 'r' ? 'R' : '-';
        s += c;
    }
    return s;
}

ml_guest_write_stats stats_of(const ml_guest_write_watch *t)
{
    ml_guest_write_stats s;
    ml_guest_write_watch_stats(t, &s);
    return s;
}

class WriteWatch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(plat_fault_install(), 1);
        g_entry = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_WRITE_WATCH, fault_entry, nullptr);
        ASSERT_NE(g_entry, 0);
    }
    static void TearDownTestSuite() { plat_fault_unregister(g_entry); }

    // A section of `pages_a` pages seen at a (whole) and b (its first pages_b pages).
    void map(uint64_t pages_a, uint64_t pages_b)
    {
        res = plat_vmem_reserve(4 * GiB, 4 * GiB);
        ASSERT_NE(res, nullptr);
        ASSERT_EQ(plat_section_create(&sec, "watch_test", pages_a * PAGE), 1);
        a = res + 16 * PAGE;
        b = res + 2 * GiB;
        ASSERT_EQ(plat_section_map(&sec, 0, a, pages_a * PAGE, PLAT_PROT_RW), 1);
        ASSERT_EQ(plat_section_map(&sec, 0, b, pages_b * PAGE, PLAT_PROT_RW), 1);
        size_a = pages_a * PAGE;
        size_b = pages_b * PAGE;
    }
    ml_guest_write_watch *watch()
    {
        const ml_guest_write_view views[2] = {{a, size_a}, {b, size_b}};
        t = ml_guest_write_watch_create(views, 2);
        g_fault_watch.store(t);
        return t;
    }
    void TearDown() override
    {
        w32_set_memory_observer(nullptr);
        if (t)
            drop_tracker();
        if (res)
            plat_vmem_release(res);
        plat_section_close(&sec);
    }
    // Leases first, then the tracker: every page is writable again after it.
    void drop_tracker()
    {
        for (ml_guest_write_range *l : leases)
            ml_guest_write_range_destroy(l);
        leases.clear();
        g_fault_watch.store(nullptr);
        EXPECT_EQ(ml_guest_write_watch_destroy(t), 1);
        t = nullptr;
    }
    ml_guest_write_range *lease(uint8_t *at, uint64_t len)
    {
        ml_guest_write_range *l = ml_guest_write_range_create(t, at, len);
        if (l)
            leases.push_back(l);
        return l;
    }

    uint8_t *res = nullptr;
    plat_section sec{-1, 0, {0}};
    uint8_t *a = nullptr, *b = nullptr;
    uint64_t size_a = 0, size_b = 0;
    ml_guest_write_watch *t = nullptr;
    std::vector<ml_guest_write_range *> leases;
};

} // namespace

// The kernel's own account: both views read-only after the first check,
// writable again after a write through either view, and read-only again
// after the next check; checks in between find no change without a fault.
TEST_F(WriteWatch, ChecksArmBothViewsAndWritesOpenThemAgain)
{
    map(16, 16);
    ASSERT_NE(watch(), nullptr);
    EXPECT_EQ(row(a, 0, 8), "WWWWWWWW");
    ml_guest_write_range *l = lease(a + 2 * PAGE + 100, 4 * PAGE - 200);
    ASSERT_NE(l, nullptr);

    EXPECT_EQ(ml_guest_write_range_changed(l), 1) << "a new lease always reports a change";
    EXPECT_EQ(row(a, 0, 8), "WWRRRRWW");
    EXPECT_EQ(row(b, 0, 8), "WWRRRRWW");
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);
    ml_guest_write_stats s = stats_of(t);
    EXPECT_EQ(s.range_checks, 3u);
    EXPECT_EQ(s.checks_unchanged, 2u);
    EXPECT_EQ(s.single_pass_checks, 1u) << "the third check is the epoch's fast path";
    EXPECT_EQ(s.single_pass_pages, 4u);
    EXPECT_EQ(s.faults, 0u);

    // A write through the alias faults once and lands; the page opens in both views.
    poke(b + 3 * PAGE + 8, 0x1234);
    EXPECT_EQ(peek32(a + 3 * PAGE + 8), 0x1234u);
    EXPECT_EQ(stats_of(t).faults, 1u);
    EXPECT_EQ(row(a, 0, 8), "WWRWRRWW");
    EXPECT_EQ(row(b, 0, 8), "WWRWRRWW");
    poke(a + 3 * PAGE + 12, 0x5678);
    poke(b + 3 * PAGE + 16, 0x9ABC);
    EXPECT_EQ(stats_of(t).faults, 1u) << "a written page does not fault again before the next check";
    // Reads never fault.
    EXPECT_EQ(peek32(b + 4 * PAGE), 0u);
    EXPECT_EQ(stats_of(t).faults, 1u);

    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(row(a, 0, 8), "WWRRRRWW");
    EXPECT_EQ(row(b, 0, 8), "WWRRRRWW");
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);

    // A write beside the lease is not its change; a second lease over the
    // same pages shares their state but keeps its own baseline.
    poke(a + 7 * PAGE, 1);
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);
    ml_guest_write_range *other = lease(b + 5 * PAGE, PAGE);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ml_guest_write_range_changed(other), 1);
    poke(a + 5 * PAGE, 2);
    EXPECT_EQ(ml_guest_write_range_changed(other), 1);
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(ml_guest_write_range_changed(other), 0);
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);

    // Destroying the tracker gives every page its writability back.
    drop_tracker();
    EXPECT_EQ(row(a, 0, 8), "WWWWWWWW");
    EXPECT_EQ(row(b, 0, 8), "WWWWWWWW");
}

// The own-write bracket: no fault inside it, a check while it is open reports
// a change and leaves its pages writable, and a rebase after its end takes
// the own write as the new baseline. Through the observer record the same.
TEST_F(WriteWatch, OwnWritesInsideABracketAreNotGuestWrites)
{
    map(16, 16);
    ASSERT_NE(watch(), nullptr);
    ml_guest_write_range *l = lease(a + 4 * PAGE, 4 * PAGE);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(l), 1);
    const uint64_t calls = stats_of(t).protection_calls;

    ml_guest_write_watch_begin(t, b + 5 * PAGE + 10, PAGE);  // pages 5 and 6, through the alias
    EXPECT_EQ(row(a, 0, 10), "WWWWRWWRWW");
    EXPECT_EQ(stats_of(t).protection_calls, calls + 2) << "one call per view for the run";
    memset(a + 5 * PAGE + 10, 0x77, PAGE);
    EXPECT_EQ(stats_of(t).faults, 0u);
    EXPECT_EQ(ml_guest_write_watch_open_brackets(t), 2u);
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(row(a, 0, 10), "WWWWRWWRWW") << "bracketed pages stay writable through a check";
    EXPECT_EQ(ml_guest_write_range_changed(l), 1) << "still open: still a change";
    EXPECT_EQ(ml_guest_write_watch_destroy(t), 0) << "an open bracket keeps the tracker";
    EXPECT_EQ(row(a, 0, 10), "WWWWRWWRWW");
    ml_guest_write_watch_end(t, b + 5 * PAGE + 10, PAGE);
    EXPECT_EQ(ml_guest_write_watch_open_brackets(t), 0u);
    ml_guest_write_range_rebase(l);
    EXPECT_EQ(row(a, 0, 10), "WWWWRRRRWW");
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);

    // Without the rebase the next check reports the own write.
    ml_guest_write_watch_begin(t, a + 4 * PAGE, 8);
    poke(a + 4 * PAGE, 9);
    ml_guest_write_watch_end(t, a + 4 * PAGE, 8);
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);

    // The observer record forwards to the tracker; its token closes there.
    static w32_memory_observer record;
    record = ml_guest_write_watch_observer(t);
    EXPECT_EQ(record.context, (void *)t);
    w32_set_memory_observer(&record);
    const w32_memory_observer *token = w32_memory_write_begin(a + 6 * PAGE, 16);
    EXPECT_EQ(token, &record);
    EXPECT_EQ(row(a, 6, 1), "W");
    EXPECT_EQ(w32_memory_write_open(), 1u);
    w32_set_memory_observer(nullptr);
    w32_memory_write_end(token, a + 6 * PAGE, 16);
    EXPECT_EQ(w32_memory_write_open(), 0u);
    EXPECT_EQ(ml_guest_write_watch_open_brackets(t), 0u);
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(stats_of(t).faults, 0u);
}

// Invalidation: the pages open, every later check reports a change, and no
// new lease takes them.
TEST_F(WriteWatch, InvalidatedPagesAreComparedByTheirOwners)
{
    map(16, 16);
    ASSERT_NE(watch(), nullptr);
    ml_guest_write_range *l = lease(a, 4 * PAGE);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(row(b, 0, 4), "RRRR");
    ml_guest_write_watch_invalidate(t, a + PAGE, 1);
    EXPECT_EQ(row(b, 0, 4), "RWRR");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(lease(b + PAGE, 8), nullptr);
    EXPECT_NE(lease(b + 2 * PAGE, 8), nullptr);
    EXPECT_EQ(ml_guest_write_watch_fault(t, a + PAGE, 1), 0) << "an unwatchable page is not resolved here";
}

// Leases and faults that are not the watch's, and views it refuses.
TEST_F(WriteWatch, RefusedLeasesViewsAndFaults)
{
    map(32, 16);
    // Page 9 is one the guest made read-only: not committed read-write in every view.
    ASSERT_EQ(plat_vmem_protect(a + 9 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);
    ASSERT_NE(watch(), nullptr);

    const struct {
        const char *what;
        ml_guest_write_watch *tracker;
        const uint8_t *at;
        uint64_t len;
    } refused[] = {
        {"zero length", t, a, 0},
        {"no tracker", nullptr, a, 8},
        {"outside every view", t, a - PAGE, 8},
        {"crossing the end of the alias", t, b + 15 * PAGE, 2 * PAGE},
        {"crossing the end of the window", t, a + 31 * PAGE + 8, PAGE},
        {"wrapping the address space", t, a, UINT64_MAX},
        {"over a page read-only for the guest", t, a + 8 * PAGE, 2 * PAGE},
    };
    for (const auto &c : refused)
        EXPECT_EQ(ml_guest_write_range_create(c.tracker, c.at, c.len), nullptr) << c.what;
    EXPECT_EQ(ml_guest_write_range_changed(nullptr), 1);
    ml_guest_write_range_rebase(nullptr);

    ml_guest_write_range *l = lease(a, 2 * PAGE);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(l), 1);
    const struct {
        const char *what;
        const uint8_t *at;
        int is_write;
    } declined[] = {
        {"a read", a, 0},
        {"an untracked page", a + 3 * PAGE, 1},
        {"an unwatchable page", a + 9 * PAGE, 1},
        {"outside every view", a - 1, 1},
        {"in the guard", res + 5 * GiB, 1},
    };
    for (const auto &c : declined)
        EXPECT_EQ(ml_guest_write_watch_fault(t, c.at, c.is_write), 0) << c.what;
    EXPECT_EQ(ml_guest_write_watch_fault(nullptr, a, 1), 0);
    EXPECT_EQ(stats_of(t).faults, 0u);
    EXPECT_EQ(ml_guest_write_watch_fault(t, b + PAGE + 5, 1), 1) << "a write to a watched page through the alias";
    EXPECT_EQ(stats_of(t).faults, 1u);
    EXPECT_EQ(row(a, 0, 2), "RW");

    // Brackets with nothing to do.
    ml_guest_write_watch_begin(nullptr, a, 8);
    ml_guest_write_watch_begin(t, a, 0);
    ml_guest_write_watch_begin(t, a, UINT64_MAX);
    ml_guest_write_watch_end(t, a, 0);
    ml_guest_write_watch_invalidate(t, a, 0);
    EXPECT_EQ(ml_guest_write_watch_open_brackets(t), 0u);
    EXPECT_EQ(row(a, 0, 1), "R");

    // Views: the tracker's own checks.
    uint8_t *r = res + 3 * GiB; // reserved, nothing mapped
    const ml_guest_write_view ok = {a, 4 * PAGE};
    const struct {
        const char *what;
        ml_guest_write_view v[2];
        size_t n;
    } views[] = {
        {"no views", {ok, ok}, 0},
        {"base 0", {{nullptr, PAGE}, ok}, 1},
        {"base not page aligned", {{a + 1, PAGE}, ok}, 1},
        {"size 0", {{a, 0}, ok}, 1},
        {"size not whole pages", {{a, PAGE + 1}, ok}, 1},
        {"wrapping", {{(void *)(UINTPTR_MAX - PAGE + 1), 2 * PAGE}, ok}, 1},
        {"overlapping views", {ok, {a + 3 * PAGE, PAGE}}, 2},
        {"a view that nothing maps", {{(void *)(uintptr_t)PAGE, PAGE}, ok}, 1},
    };
    for (const auto &c : views)
        EXPECT_EQ(ml_guest_write_watch_create(c.v, c.n), nullptr) << c.what;
    EXPECT_EQ(ml_guest_write_watch_create(nullptr, 1), nullptr);
    std::vector<ml_guest_write_view> many(ML_GUEST_WRITE_MAX_VIEWS + 1);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = {r + i * PAGE, PAGE};
    EXPECT_EQ(ml_guest_write_watch_create(many.data(), many.size()), nullptr) << "33 views";

    // A reserved but uncommitted view is accepted; all its pages are unwatchable.
    ml_guest_write_watch *empty = ml_guest_write_watch_create(many.data(), ML_GUEST_WRITE_MAX_VIEWS);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ml_guest_write_range_create(empty, r, 8), nullptr);
    EXPECT_EQ(ml_guest_write_watch_destroy(empty), 1);
    EXPECT_EQ(ml_guest_write_watch_destroy(nullptr), 1);
    ml_guest_write_stats s;
    memset(&s, 0xFF, sizeof s);
    ml_guest_write_watch_stats(nullptr, &s);
    EXPECT_EQ(s.range_checks + s.faults + s.leases_created, 0u);
    ml_guest_write_watch_stats(t, nullptr);
}

// With an alias shorter than the window, a page beyond the alias's end is
// protected and opened in the window only.
TEST_F(WriteWatch, ShorterAliasIsOnlyTouchedWhereItReaches)
{
    map(16, 4);
    ASSERT_NE(watch(), nullptr);
    ml_guest_write_range *l = lease(a + 2 * PAGE, 4 * PAGE);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(row(a, 0, 8), "WWRRRRWW");
    EXPECT_EQ(row(b, 0, 4), "WWRR");
    EXPECT_EQ(row(b, 4, 2), "--") << "the alias ends there";
    poke(a + 5 * PAGE, 3);
    EXPECT_EQ(row(a, 0, 8), "WWRRRWWW");
    EXPECT_EQ(stats_of(t).faults, 1u);
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(row(a, 0, 8), "WWRRRRWW");
    EXPECT_EQ(lease(b + 3 * PAGE, 2 * PAGE), nullptr) << "crosses the alias's end";
}

// Views that no reservation of the platform layer holds: protection by
// mprotect, the memory query from /proc/self/maps.
TEST_F(WriteWatch, ViewsOutsideTheReservationsUseTheKernelDirectly)
{
    const int fd = memfd_create("watch_raw", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 * PAGE), 0);
    uint8_t *x = (uint8_t *)mmap(nullptr, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    uint8_t *y = (uint8_t *)mmap(nullptr, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(x, MAP_FAILED);
    ASSERT_NE(y, MAP_FAILED);
    ASSERT_EQ(mprotect(y + 7 * PAGE, PAGE, PROT_READ), 0); // not read-write in every view
    const ml_guest_write_view views[2] = {{x, 8 * PAGE}, {y, 8 * PAGE}};
    t = ml_guest_write_watch_create(views, 2);
    ASSERT_NE(t, nullptr);
    g_fault_watch.store(t);
    EXPECT_EQ(lease(x + 6 * PAGE, 2 * PAGE), nullptr);
    ml_guest_write_range *l = lease(y + PAGE, 3 * PAGE);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(row(x, 0, 5), "WRRRW");
    EXPECT_EQ(row(y, 0, 5), "WRRRW");
    poke(x + 2 * PAGE + 4, 0xAB);
    EXPECT_EQ(peek32(y + 2 * PAGE + 4), 0xABu);
    EXPECT_EQ(row(y, 0, 5), "WRWRW");
    EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);
    drop_tracker();
    EXPECT_EQ(row(x, 0, 5), "WWWWW");
    munmap(x, 8 * PAGE);
    munmap(y, 8 * PAGE);
    close(fd);
}

TEST(WriteWatchFaultRecord, OnlyARefusedWriteToAMappedPageIsAWrite)
{
    const struct {
        int signo, code, is_write, expect;
    } cases[] = {
        {SIGSEGV, SEGV_ACCERR, 1, 1},
        {SIGSEGV, SEGV_ACCERR, 0, 0},
        {SIGSEGV, SEGV_MAPERR, 1, 0},
        {SIGBUS, BUS_ADRERR, 1, 0},
        {SIGTRAP, 0, 0, 0},
    };
    for (const auto &c : cases) {
        plat_fault_record r;
        memset(&r, 0, sizeof r);
        r.signo = c.signo;
        r.code = c.code;
        r.is_write = c.is_write;
        EXPECT_EQ(ml_guest_write_fault_is_write(&r), c.expect) << c.signo << "/" << c.code << "/" << c.is_write;
    }
    EXPECT_EQ(ml_guest_write_fault_is_write(nullptr), 0);
}

// Writers on four threads store through both views while this thread checks
// the lease in a loop. A check that reports no change must not follow a
// write: the values read after the previous check equal those read before
// this one. Every writer's last value is seen, and the run ends.
TEST_F(WriteWatch, WritersThroughBothViewsAreNeverMissed)
{
    enum { WRITERS = 4, PAGES_EACH = 4, WRITES = 1500 };
    map(32, 32);
    ASSERT_NE(watch(), nullptr);
    ml_guest_write_range *l = lease(a, WRITERS * PAGES_EACH * PAGE);
    ASSERT_NE(l, nullptr);
    ml_guest_write_range_changed(l);
    auto slot = [&](uint8_t *view, int w, int p) {
        return (uint64_t *)(view + (uint64_t)(w * PAGES_EACH + p) * PAGE + 64 * (uint64_t)w);
    };
    auto read_all = [&](std::vector<uint64_t> &out) {
        out.clear();
        for (int w = 0; w < WRITERS; ++w)
            for (int p = 0; p < PAGES_EACH; ++p)
                out.push_back(__atomic_load_n(slot(a, w, p), __ATOMIC_ACQUIRE));
    };
    std::atomic<int> running{WRITERS};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            plat_fault_thread_init();
            for (uint64_t i = 1; i <= WRITES; ++i) {
                uint8_t *view = ((w + i) & 1) ? b : a;
                __atomic_store_n(slot(view, w, (int)(i % PAGES_EACH)), i, __ATOMIC_RELEASE);
                if (i % 8 == 0)
                    sched_yield();
            }
            running.fetch_sub(1);
        });
    std::vector<uint64_t> after, before;
    read_all(after);
    uint64_t checks = 0, missed = 0;
    bool last_round = false;
    for (;;) {
        const bool done = running.load() == 0;
        read_all(before);
        const int changed = ml_guest_write_range_changed(l);
        if (!changed && before != after)
            ++missed;
        read_all(after);
        ++checks;
        if (last_round)
            break;
        last_round = done;
    }
    for (std::thread &th : writers)
        th.join();
    EXPECT_EQ(missed, 0u) << "of " << checks << " checks";
    // Settled: one check takes the last writes, the next finds nothing.
    ml_guest_write_range_changed(l);
    EXPECT_EQ(ml_guest_write_range_changed(l), 0);
    for (int w = 0; w < WRITERS; ++w) {
        uint64_t top = 0;
        for (int p = 0; p < PAGES_EACH; ++p)
            top = std::max(top, *slot(b, w, p));
        EXPECT_EQ(top, (uint64_t)WRITES) << "writer " << w;
    }
    EXPECT_GT(stats_of(t).faults, 0u);
    EXPECT_EQ(row(a, 0, WRITERS * PAGES_EACH), std::string(WRITERS * PAGES_EACH, 'R'));
}

// Leases over tens of thousands of isolated pages in two views take the
// process past the kernel's limit of mappings. Nothing aborts: re-arms the
// kernel refuses leave their pages unwatchable (their leases report a change
// at every check), and a write or a bracket inside a read-only run opens the
// whole run, which joins mappings, instead of failing.
TEST_F(WriteWatch, ScatteredPagesPastTheMappingLimitDegrade)
{
    long limit = 65530;
    if (FILE *f = fopen("/proc/sys/vm/max_map_count", "r")) {
        if (fscanf(f, "%ld", &limit) != 1)
            limit = 65530;
        fclose(f);
    }
    // Each isolated read-only page costs two mappings in each of two views.
    const uint64_t scattered = std::min<uint64_t>(std::max<uint64_t>(40000, (uint64_t)limit / 4 + 8000), 200000);
    const uint64_t runs_at = 2 * scattered + 8; // two runs of 64 pages after them
    map(runs_at + 160, runs_at + 160);
    ASSERT_NE(watch(), nullptr);

    // The two runs are armed first, while mappings are still to be had.
    ml_guest_write_range *run1 = lease(a + runs_at * PAGE, 64 * PAGE);
    ml_guest_write_range *run2 = lease(a + (runs_at + 80) * PAGE, 64 * PAGE);
    ASSERT_NE(run1, nullptr);
    ASSERT_NE(run2, nullptr);
    ASSERT_EQ(ml_guest_write_range_changed(run1), 1);
    ASSERT_EQ(ml_guest_write_range_changed(run2), 1);
    ASSERT_EQ(row(b, runs_at, 64), std::string(64, 'R'));

    std::vector<ml_guest_write_range *> scatter;
    scatter.reserve(scattered);
    for (uint64_t i = 0; i < scattered; ++i) {
        ml_guest_write_range *l = ml_guest_write_range_create(t, a + 2 * i * PAGE, PAGE);
        ASSERT_NE(l, nullptr) << i;
        scatter.push_back(l);
        leases.push_back(l);
    }
    for (ml_guest_write_range *l : scatter)
        EXPECT_EQ(ml_guest_write_range_changed(l), 1);
    uint64_t degraded = 0;
    for (ml_guest_write_range *l : scatter)
        degraded += ml_guest_write_range_changed(l);
    const bool past_limit = (uint64_t)limit / 4 + 1000 < scattered;
    if (past_limit) {
        EXPECT_GT(degraded, 0u) << "the kernel's limit of mappings (" << limit << ") was never reached";
    }
    uint64_t again = 0;
    for (ml_guest_write_range *l : scatter)
        again += ml_guest_write_range_changed(l);
    EXPECT_EQ(again, degraded) << "a refused page reports a change at every check, an armed one none";

    // A write into the middle of the first run, and a bracket over the middle of the second.
    poke(a + (runs_at + 32) * PAGE, 0xC0FFEE);
    EXPECT_EQ(peek32(b + (runs_at + 32) * PAGE), 0xC0FFEEu);
    if (past_limit) {
        EXPECT_EQ(row(a, runs_at, 64), std::string(64, 'W')) << "the whole run opened, not one page";
    }
    ml_guest_write_watch_begin(t, b + (runs_at + 80 + 40) * PAGE, 8);
    poke(a + (runs_at + 80 + 40) * PAGE, 1);
    ml_guest_write_watch_end(t, b + (runs_at + 80 + 40) * PAGE, 8);
    EXPECT_EQ(ml_guest_write_range_changed(run1), 1);
    EXPECT_EQ(ml_guest_write_range_changed(run2), 1);

    drop_tracker();
    // Every page writable again in both views. (A split the kernel made
    // before it refused a change may leave two equal mappings side by side.)
    for (const uint8_t *view : {(const uint8_t *)a, (const uint8_t *)b}) {
        uint64_t covered = 0;
        for (const proc_map_line &l : proc_maps_read()) {
            if (l.end <= (uintptr_t)view || l.start >= (uintptr_t)view + size_a)
                continue;
            EXPECT_EQ(l.perms.substr(0, 2), "rw") << std::hex << l.start << "-" << l.end;
            covered += l.end - l.start;
        }
        EXPECT_EQ(covered, size_a);
    }
}
