// Guest memory: the reservation and its guard, shared section views, and the
// protection record, checked against the kernel's own view (/proc/self/maps)
// and against real faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/plat_fault.h"
#include "platform/plat_vmem.h"
#include "support/fork_child.h"
#include "support/proc_maps.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t PAGE = 4096;

std::string perms_at(const void *addr)
{
    proc_map_line l;
    return proc_maps_find(addr, &l) ? l.perms : std::string("(unmapped)");
}

// A 4 GiB window with a 4 GiB guard, released after each test.
class VmemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = plat_vmem_reserve(4 * GiB, 4 * GiB);
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override
    {
        for (plat_section &s : sections)
            plat_section_close(&s);
        plat_vmem_release(base);
    }
    plat_section *section(const char *name, uint64_t size)
    {
        sections.push_back(plat_section{});
        plat_section *s = &sections.back();
        EXPECT_EQ(plat_section_create(s, name, size), 1);
        return s;
    }
    uint8_t *base = nullptr;
    std::vector<plat_section> sections = std::vector<plat_section>();
};

TEST_F(VmemTest, ReservationIsInaccessibleWindowPlusGuard)
{
    // The kernel sees one inaccessible mapping over window and guard.
    proc_map_line l;
    ASSERT_TRUE(proc_maps_find(base, &l));
    EXPECT_EQ(l.perms, "---p");
    EXPECT_EQ(l.start, (uintptr_t)base);
    EXPECT_GE(l.end, (uintptr_t)base + 8 * GiB);
    EXPECT_EQ(plat_page_size(), PAGE);
    EXPECT_EQ(plat_vmem_contains(base), 1);
    EXPECT_EQ(plat_vmem_contains(base + 8 * GiB - 1), 1);
    EXPECT_EQ(plat_vmem_contains(base + 8 * GiB), 0);
    EXPECT_EQ(plat_vmem_readable(base, 1), 0);
    EXPECT_EQ(plat_vmem_query(base), PLAT_PROT_NONE);
}

TEST_F(VmemTest, ViewsShareOneMemfdInProcMaps)
{
    plat_section *ram = section("plat_test_ram", 2 * MiB);
    ASSERT_EQ(plat_section_map(ram, 0, base, 2 * MiB, PLAT_PROT_RW), 1);
    ASSERT_EQ(plat_section_map(ram, 0, base + 0x10000000, 2 * MiB, PLAT_PROT_RW), 1);
    ASSERT_EQ(plat_section_map(ram, MiB, base + 0xF0000000, MiB, PLAT_PROT_RW), 1);
    struct stat st;
    ASSERT_EQ(fstat(ram->fd, &st), 0);

    for (const uint8_t *view : {base, base + 0x10000000, base + 0xF0000000}) {
        proc_map_line l;
        ASSERT_TRUE(proc_maps_find(view, &l)) << (const void *)view;
        EXPECT_EQ(l.inode, (uint64_t)st.st_ino);
        EXPECT_NE(l.path.find("/memfd:plat_test_ram"), std::string::npos) << l.path;
        EXPECT_EQ(l.perms, "rw-s");
    }
    // One memory: a write through one view is read through the others.
    base[MiB + 8] = 0x5A;
    EXPECT_EQ(base[0x10000000 + MiB + 8], 0x5A);
    EXPECT_EQ(base[0xF0000000 + 8], 0x5A);
    // The section outlives its descriptor while views remain.
    plat_section_close(ram);
    base[0xF0000000 + 9] = 0x6B;
    EXPECT_EQ(base[MiB + 9], 0x6B);
}

TEST_F(VmemTest, ProtectAppliesToEverySectionView)
{
    plat_section *ram = section("plat_test_prot", 1 * MiB);
    uint8_t *a = base, *b = base + 0x20000000;
    ASSERT_EQ(plat_section_map(ram, 0, a, MiB, PLAT_PROT_RW), 1);
    ASSERT_EQ(plat_section_map(ram, 0, b, MiB, PLAT_PROT_RW), 1);

    plat_prot old = PLAT_PROT_NONE;
    ASSERT_EQ(plat_vmem_protect(a + 3 * PAGE + 100, 1, PLAT_PROT_READ, &old), 1);
    EXPECT_EQ(old, PLAT_PROT_RW);
    EXPECT_EQ(plat_vmem_query(b + 3 * PAGE), PLAT_PROT_READ);
    EXPECT_EQ(perms_at(a + 3 * PAGE), "r--s");
    EXPECT_EQ(perms_at(b + 3 * PAGE), "r--s");
    EXPECT_EQ(perms_at(b + 2 * PAGE), "rw-s");
    EXPECT_EQ(perms_at(b + 4 * PAGE), "rw-s");

    // A change through the other view reaches the first one.
    ASSERT_EQ(plat_vmem_protect(b + 3 * PAGE, PAGE, PLAT_PROT_NONE, &old), 1);
    EXPECT_EQ(old, PLAT_PROT_READ);
    EXPECT_EQ(perms_at(a + 3 * PAGE), "---s");
    EXPECT_EQ(plat_vmem_readable(a + 3 * PAGE - 4, 8), 0);
    EXPECT_EQ(plat_vmem_readable(a + 2 * PAGE, PAGE), 1);

    // A view mapped later adopts the page's record instead of resetting it.
    uint8_t *c = base + 0x30000000;
    ASSERT_EQ(plat_section_map(ram, 0, c, MiB, PLAT_PROT_RW), 1);
    EXPECT_EQ(plat_vmem_query(c + 3 * PAGE), PLAT_PROT_NONE);
    EXPECT_EQ(perms_at(c + 3 * PAGE), "---s");
    EXPECT_EQ(plat_vmem_query(c + 4 * PAGE), PLAT_PROT_RW);

    // A view over part of another view replaces it there; the rest keeps its section.
    plat_section *other = section("plat_test_other", PAGE);
    ASSERT_EQ(plat_section_map(other, 0, b + 3 * PAGE, PAGE, PLAT_PROT_RW), 1);
    ASSERT_EQ(plat_vmem_protect(a + 3 * PAGE, PAGE, PLAT_PROT_RW, nullptr), 1);
    EXPECT_EQ(perms_at(c + 3 * PAGE), "rw-s");
    b[3 * PAGE] = 0x11;
    EXPECT_NE(a[3 * PAGE], 0x11);
    ASSERT_EQ(plat_vmem_protect(b + 3 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);
    EXPECT_EQ(plat_vmem_query(a + 3 * PAGE), PLAT_PROT_RW);
    ASSERT_EQ(plat_vmem_protect(a + 4 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);
    EXPECT_EQ(perms_at(b + 4 * PAGE), "r--s");
}

// A new view adopts each page's record from whichever earlier view shows
// that page: views over parts of the section at different offsets, with gaps
// that no view shows.
TEST_F(VmemTest, NewViewAdoptsRecordsFromPartialViews)
{
    plat_section *ram = section("plat_test_partial", 16 * PAGE);
    uint8_t *a = base, *b = base + 0x10000000, *c = base + 0x20000000, *d = base + 0x30000000;
    ASSERT_EQ(plat_section_map(ram, 2 * PAGE, a, 4 * PAGE, PLAT_PROT_RW), 1);   // section pages 2..5
    ASSERT_EQ(plat_section_map(ram, 4 * PAGE, b, 6 * PAGE, PLAT_PROT_RW), 1);   // 4..9
    ASSERT_EQ(plat_section_map(ram, 12 * PAGE, c, 2 * PAGE, PLAT_PROT_RW), 1);  // 12..13
    ASSERT_EQ(plat_vmem_protect(a + 1 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);  // page 3
    ASSERT_EQ(plat_vmem_protect(a + 3 * PAGE, PAGE, PLAT_PROT_NONE, nullptr), 1);  // page 5, also in b
    ASSERT_EQ(plat_vmem_protect(b + 4 * PAGE, PAGE, PLAT_PROT_READ, nullptr), 1);  // page 8
    ASSERT_EQ(plat_vmem_protect(c + 1 * PAGE, PAGE, PLAT_PROT_NONE, nullptr), 1);  // page 13

    ASSERT_EQ(plat_section_map(ram, 0, d, 16 * PAGE, PLAT_PROT_RW), 1);
    const struct {
        int page;
        plat_prot prot;
        const char *perms;
    } rows[] = {
        {0, PLAT_PROT_RW, "rw-s"},    {3, PLAT_PROT_READ, "r--s"}, {4, PLAT_PROT_RW, "rw-s"},
        {5, PLAT_PROT_NONE, "---s"},  {8, PLAT_PROT_READ, "r--s"}, {10, PLAT_PROT_RW, "rw-s"},
        {13, PLAT_PROT_NONE, "---s"}, {15, PLAT_PROT_RW, "rw-s"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "section page " << r.page);
        EXPECT_EQ(plat_vmem_query(d + r.page * PAGE), r.prot);
        EXPECT_EQ(perms_at(d + r.page * PAGE), r.perms);
    }
}

TEST_F(VmemTest, WatchRestrictsHostButQueryAnswersGuestView)
{
    uint8_t *p = base + 0x100000;
    ASSERT_EQ(plat_vmem_commit(p, 4 * PAGE, PLAT_PROT_RW), 1);
    EXPECT_EQ(perms_at(p), "rw-p");

    ASSERT_EQ(plat_vmem_watch(p + PAGE, PAGE, PLAT_PROT_READ), 1);
    EXPECT_EQ(plat_vmem_query(p + PAGE), PLAT_PROT_RW);
    EXPECT_EQ(plat_vmem_query_host(p + PAGE), PLAT_PROT_READ);
    EXPECT_EQ(perms_at(p + PAGE), "r--p");

    // The guest changes its protection while watched: the watch stays.
    plat_prot old;
    ASSERT_EQ(plat_vmem_protect(p, 4 * PAGE, PLAT_PROT_NONE, &old), 1);
    EXPECT_EQ(old, PLAT_PROT_RW);
    EXPECT_EQ(plat_vmem_query(p + PAGE), PLAT_PROT_NONE);
    EXPECT_EQ(perms_at(p + PAGE), "---p");
    ASSERT_EQ(plat_vmem_protect(p, 4 * PAGE, PLAT_PROT_RW, nullptr), 1);
    EXPECT_EQ(plat_vmem_query(p + PAGE), PLAT_PROT_RW);
    EXPECT_EQ(perms_at(p + PAGE), "r--p");
    EXPECT_EQ(perms_at(p), "rw-p");

    // A stricter watch replaces the first; readability by view.
    ASSERT_EQ(plat_vmem_watch(p + PAGE, PAGE, PLAT_PROT_NONE), 1);
    EXPECT_EQ(plat_vmem_readable(p + PAGE, 4), 1);
    EXPECT_EQ(plat_vmem_host_readable(p + PAGE, 4), 0);
    EXPECT_EQ(plat_vmem_host_readable(p, PAGE), 1);

    ASSERT_EQ(plat_vmem_unwatch(p, 4 * PAGE), 1);
    EXPECT_EQ(plat_vmem_query_host(p + PAGE), PLAT_PROT_RW);
    EXPECT_EQ(perms_at(p + PAGE), "rw-p");
    // Host execute is never granted.
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(perms_at(p + i * PAGE).find('x'), std::string::npos);
}

TEST_F(VmemTest, CommitKeepsContentsAndDecommitDropsThem)
{
    uint8_t *p = base + 0x200000;
    ASSERT_EQ(plat_vmem_commit(p, 2 * PAGE, PLAT_PROT_RW), 1);
    p[5] = 42;
    ASSERT_EQ(plat_vmem_watch(p, PAGE, PLAT_PROT_READ), 1);
    // Committing committed pages (and their neighbours) keeps data and watch.
    ASSERT_EQ(plat_vmem_commit(p, 3 * PAGE, PLAT_PROT_RW), 1);
    EXPECT_EQ(p[5], 42);
    EXPECT_EQ(plat_vmem_query_host(p), PLAT_PROT_READ);
    EXPECT_EQ(plat_vmem_query(p + 2 * PAGE), PLAT_PROT_RW);

    ASSERT_EQ(plat_vmem_decommit(p, 3 * PAGE), 1);
    EXPECT_EQ(plat_vmem_query(p), PLAT_PROT_NONE);
    EXPECT_EQ(plat_vmem_readable(p, 1), 0);
    EXPECT_EQ(perms_at(p), "---p");
    ASSERT_EQ(plat_vmem_commit(p, PAGE, PLAT_PROT_READ), 1);
    EXPECT_EQ(p[5], 0);
    EXPECT_EQ(plat_vmem_query_host(p), PLAT_PROT_READ); // the old watch went with the pages
}

TEST_F(VmemTest, ProtectingARunKeepsOneMapping)
{
    uint8_t *p = base + 0x400000;
    ASSERT_EQ(plat_vmem_commit(p, 512 * PAGE, PLAT_PROT_RW), 1);
    ASSERT_EQ(plat_vmem_protect(p + 100 * PAGE, 300 * PAGE, PLAT_PROT_READ, nullptr), 1);
    EXPECT_EQ(proc_maps_count(p + 100 * PAGE, p + 400 * PAGE), 1);
    // Scattered protections split the mapping; restoring merges it again.
    for (int i = 0; i < 512; i += 2)
        ASSERT_EQ(plat_vmem_protect(p + i * PAGE, PAGE, PLAT_PROT_NONE, nullptr), 1);
    EXPECT_GE(proc_maps_count(p, p + 512 * PAGE), 500);
    ASSERT_EQ(plat_vmem_protect(p, 512 * PAGE, PLAT_PROT_RW, nullptr), 1);
    EXPECT_EQ(proc_maps_count(p, p + 512 * PAGE), 1);
}

TEST_F(VmemTest, RefusesWhatItCannotDo)
{
    plat_section *s = section("plat_test_bad", 4 * PAGE);
    uint8_t *p = base + 0x800000;
    ASSERT_EQ(plat_vmem_commit(p, PAGE, PLAT_PROT_RW), 1);
    ASSERT_EQ(plat_section_map(s, 0, base + 0x900000, 4 * PAGE, PLAT_PROT_RW), 1);
    plat_section bad_size;
    const struct {
        const char *what;
        int result;
    } cases[] = {
        {"protect outside the window", plat_vmem_protect(base + 4 * GiB, PAGE, PLAT_PROT_RW, nullptr)},
        {"protect running past the window", plat_vmem_protect(base + 4 * GiB - PAGE, 2 * PAGE, PLAT_PROT_RW, nullptr)},
        {"protect of nothing", plat_vmem_protect(p, 0, PLAT_PROT_RW, nullptr)},
        {"protect with a host-only value", plat_vmem_protect(p, PAGE, (plat_prot)2, nullptr)},
        {"protect of a reserved page", plat_vmem_protect(p, 2 * PAGE, PLAT_PROT_READ, nullptr)},
        {"watch of a reserved page", plat_vmem_watch(p + PAGE, PAGE, PLAT_PROT_READ)},
        {"commit over a section view", plat_vmem_commit(base + 0x900000, PAGE, PLAT_PROT_RW)},
        {"commit into the guard", plat_vmem_commit(base + 5 * GiB, PAGE, PLAT_PROT_RW)},
        {"map at an odd offset", plat_section_map(s, 100, base + 0xA00000, PAGE, PLAT_PROT_RW)},
        {"map past the section", plat_section_map(s, 2 * PAGE, base + 0xA00000, 3 * PAGE, PLAT_PROT_RW)},
        {"map of an offset that wraps", plat_section_map(s, ~0ull & ~(PAGE - 1), base + 0xA00000, PAGE, PLAT_PROT_RW)},
        {"map outside any reservation", plat_section_map(s, 0, (void *)PAGE, PAGE, PLAT_PROT_RW)},
        {"section of an odd size", plat_section_create(&bad_size, "odd", 100)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, 0) << c.what;
    EXPECT_EQ(bad_size.fd, -1);
    // Nothing was changed by the refusals.
    EXPECT_EQ(plat_vmem_query(p), PLAT_PROT_RW);
    EXPECT_EQ(plat_vmem_query(p + PAGE), PLAT_PROT_NONE);
    EXPECT_EQ(perms_at(base + 0x900000), "rw-s");
    EXPECT_EQ(plat_vmem_readable(base + 0xA00000, 1), 0);
}

// Guest base plus any 32-bit offset plus up to 4 GiB more lands in the
// guard and faults; the handler sees the exact address and skips the load.
extern "C" uint8_t plat_test_load_byte(const void *p);
asm(".text\n"
    ".globl plat_test_load_byte\n"
    ".type plat_test_load_byte, @function\n"
    "plat_test_load_byte:\n"
    "    movzbl (%rdi), %eax\n" // 0f b6 07: three bytes
    "    ret\n");

std::atomic<uint8_t *> g_guard_base;
std::atomic<uintptr_t> g_guard_fault;

int skip_guard_load(plat_fault_record *r, void *)
{
    uint8_t *b = g_guard_base.load();
    if (r->addr < b || r->addr >= b + 8 * GiB)
        return PLAT_FAULT_NOT_MINE;
    g_guard_fault.store((uintptr_t)r->addr);
    r->gpr[PLAT_RAX] = 0xEE;
    r->rip += 3;
    return PLAT_FAULT_HANDLED;
}

TEST_F(VmemTest, GuestOffsetsPastTheWindowFaultInTheGuard)
{
    ASSERT_EQ(plat_fault_install(), 1);
    g_guard_base.store(base);
    const int id = plat_fault_register(PLAT_FAULT_ACCESS, 10, skip_guard_load, nullptr);
    ASSERT_NE(id, 0);
    const uint64_t offsets[] = {
        4 * GiB,                                  // first byte after the window
        0xFFFFFFFFull + 1,                        // largest guest address + 1
        0xFFFFFFFFull + 0xFFFFFFFFull,            // largest address + largest length
        0x80000000ull + 0xFFFFFFFFull,
        4 * GiB + 0x12345678ull,
    };
    for (uint64_t off : offsets) {
        g_guard_fault.store(0);
        EXPECT_EQ(plat_test_load_byte(base + off), 0xEE) << std::hex << off;
        EXPECT_EQ(g_guard_fault.load(), (uintptr_t)(base + off)) << std::hex << off;
        EXPECT_EQ(plat_vmem_readable(base + off, 1), 0);
        EXPECT_EQ(plat_vmem_contains(base + off), 1);
    }
    plat_fault_unregister(id);
}

// Splitting a mapping page by page until the kernel's map limit: the refusal
// is reported, the record keeps what the host enforces, nothing crashes.
void split_until_refused(void)
{
    uint8_t *base = plat_vmem_reserve(4 * GiB, 4 * GiB);
    if (!base || !plat_vmem_commit(base, 1 * GiB, PLAT_PROT_RW))
        _exit(10);
    for (uint64_t i = 0; i < (1 * GiB) / PAGE; i += 2) {
        if (plat_vmem_protect(base + i * PAGE, PAGE, PLAT_PROT_READ, nullptr))
            continue;
        // Refused: the record still answers what the host has.
        if (plat_vmem_query(base + i * PAGE) != PLAT_PROT_RW)
            _exit(11);
        if (i == 0 || plat_vmem_query(base + (i - 2) * PAGE) != PLAT_PROT_READ)
            _exit(12);
        base[i * PAGE] = 1; // still writable, as the record says
        // Lifting protection merges mappings again and succeeds.
        if (!plat_vmem_protect(base, i * PAGE, PLAT_PROT_RW, nullptr))
            _exit(13);
        _exit(0);
    }
    _exit(14); // the limit was never reached
}

TEST(VmemLimits, MapCountLimitIsReportedNotFatal)
{
    const int status = fork_child_run(split_until_refused, 120);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
