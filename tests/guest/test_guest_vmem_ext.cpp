// The extended virtual memory tracker with a small guest RAM (16 MiB, so the
// 28 mirrors end at 464 MiB and the area above them fits below user space's
// end): set-up and its messages, reservation and commit rules with their
// NTSTATUS answers, decommit and release, queries, and the host's own account
// of the committed pages (/proc/self/maps).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "platform/plat_vmem.h"
#include "support/guest_window.h"
#include "support/proc_maps.h"
#include "support/xbe_tool.h"

namespace {

constexpr uint64_t MAP = 16u << 20;
constexpr uint32_t AREA = 29 * (uint32_t)MAP;  // 0x1D000000
constexpr uint32_t PAGE_READWRITE = 0x04;
constexpr uint32_t PAGE_READONLY = 0x02;

class vmem_ext : public ::testing::Test {
protected:
    uint8_t *mem = nullptr;
    std::string log;

    void SetUp() override
    {
        mem = guest_window_open(MAP, false);
        ASSERT_NE(mem, nullptr);
        setenv("RECOMP_EXT_VMA", "1", 1);
    }
    void TearDown() override
    {
        guest_vmem_shutdown();
        guest_window_close();
        unsetenv("RECOMP_EXT_VMA");
    }
    void init(uint64_t first)
    {
        stderr_capture_begin();
        guest_vmem_init(mem, MAP, first);
        log = stderr_capture_end();
    }
    bool host_rw(uint32_t va)
    {
        proc_map_line l;
        return proc_maps_find(mem + va, &l) && l.perms.compare(0, 2, "rw") == 0;
    }
};

TEST_F(vmem_ext, set_up_messages)
{
    unsetenv("RECOMP_EXT_VMA");
    init(AREA);
    EXPECT_FALSE(guest_vmem_active());
    EXPECT_EQ(log, "");

    setenv("RECOMP_EXT_VMA", "1", 1);
    init(0xE8000000ull);  // 29 x 128 MiB: past user space
    EXPECT_FALSE(guest_vmem_active());
    EXPECT_EQ(log, "  Extended VMA: the mirrors reach 0xE8000000, past user space; nothing above them to track\n");

    init(AREA);
    ASSERT_TRUE(guest_vmem_active());
    char want[160];
    snprintf(want, sizeof want, "  Extended VMA: reserved %u MB at %p, guest 0x%08X..0x%08X\n",
             (unsigned)((0x7FFE0000u - AREA) >> 20), (void *)(mem + AREA), AREA, 0x7FFE0000u);
    EXPECT_EQ(log, want);
    // A second set-up keeps the area as it is.
    init(AREA + 0x100000);
    EXPECT_EQ(log, "");
}

TEST_F(vmem_ext, area_ends_below_what_the_host_already_uses)
{
    ASSERT_TRUE(plat_vmem_commit(mem + 0x60000000u, 4096, PLAT_PROT_RW));
    init(AREA);
    ASSERT_TRUE(guest_vmem_active());
    EXPECT_NE(log.find("guest 0x1D000000..0x60000000 (the host has something above that)\n"), std::string::npos);
    uint32_t base = 0x60000000u, size = 4096, status = 0;
    EXPECT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_CONFLICTING_ADDRESSES);
}

TEST_F(vmem_ext, reserve_commit_decommit_release)
{
    init(AREA);
    ASSERT_TRUE(guest_vmem_active());
    uint32_t status = 0;

    // Below the map size: the caller's own path.
    uint32_t base = 0x10000, size = 0x1000;
    EXPECT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 0);
    base = 0;
    EXPECT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 0);
    // Between the map size and the area (the mirrors): conflicting.
    base = 0x02000000u;
    EXPECT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_CONFLICTING_ADDRESSES);

    // Reserve and commit at once: the base goes down to 64 KiB, the end up to a page.
    base = AREA + 0x12345;
    size = 0x3000;
    ASSERT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE | GUEST_MEM_COMMIT, PAGE_READWRITE, &status), 1);
    ASSERT_EQ(status, GUEST_STATUS_SUCCESS);
    EXPECT_EQ(base, AREA + 0x10000);
    EXPECT_EQ(size, 0x6000u);  // from 0x10000 up to 0x15345 rounded to 0x16000
    const uint32_t a = base;
    EXPECT_TRUE(host_rw(a));
    EXPECT_EQ(mem[a + 0x5FFF], 0);
    mem[a + 0x100] = 0x42;

    // Overlapping reservation: conflicting; outside the area's end: invalid.
    uint32_t b2 = a + 0x2000, s2 = 0x1000;
    EXPECT_EQ(guest_vmem_allocate(&b2, &s2, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_CONFLICTING_ADDRESSES);
    b2 = 0x7FFD0000u;
    s2 = 0x20000;
    EXPECT_EQ(guest_vmem_allocate(&b2, &s2, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_INVALID_PARAMETER);
    b2 = a;
    s2 = 0xFFFFFFFFu;  // the end wraps in 32 bits
    EXPECT_EQ(guest_vmem_allocate(&b2, &s2, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_INVALID_PARAMETER);

    // A reservation alone, then commits inside it.
    uint32_t r = AREA + 0x100000, rs = 0x20000;
    ASSERT_EQ(guest_vmem_allocate(&r, &rs, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    ASSERT_EQ(status, GUEST_STATUS_SUCCESS);
    EXPECT_FALSE(host_rw(r));
    uint32_t c = r + 0x4010, cs = 0x10;
    ASSERT_EQ(guest_vmem_allocate(&c, &cs, GUEST_MEM_COMMIT, PAGE_READONLY, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_SUCCESS);
    EXPECT_EQ(c, r + 0x4000);
    EXPECT_EQ(cs, 0x1000u);
    proc_map_line l;
    ASSERT_TRUE(proc_maps_find(mem + c, &l));
    EXPECT_EQ(l.perms.substr(0, 3), "r--");
    // A commit that runs past the reservation, or starts on a free page: conflicting.
    c = r + 0x1F000;
    cs = 0x2000;
    EXPECT_EQ(guest_vmem_allocate(&c, &cs, GUEST_MEM_COMMIT, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_CONFLICTING_ADDRESSES);
    c = AREA + 0x200000;
    cs = 0x1000;
    EXPECT_EQ(guest_vmem_allocate(&c, &cs, GUEST_MEM_COMMIT, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_CONFLICTING_ADDRESSES);

    // Decommit drops the contents; the pages stay reserved.
    uint32_t d = a + 0x100, ds = 0x10;
    ASSERT_EQ(guest_vmem_free(&d, &ds, GUEST_MEM_DECOMMIT, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_SUCCESS);
    EXPECT_EQ(d, a);
    EXPECT_EQ(ds, 0x1000u);
    EXPECT_FALSE(host_rw(a));
    guest_memory_basic_information mbi;
    ASSERT_EQ(guest_vmem_query(a, &mbi), 1);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_RESERVE);
    EXPECT_EQ(mbi.region_size, 0x1000u);
    d = a;
    ds = 0x1000;
    ASSERT_EQ(guest_vmem_allocate(&d, &ds, GUEST_MEM_COMMIT, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(mem[a + 0x100], 0);

    // Release needs size 0 and the allocation's base.
    d = a + 0x1000;
    ds = 0;
    EXPECT_EQ(guest_vmem_free(&d, &ds, GUEST_MEM_RELEASE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_INVALID_PARAMETER);
    d = a;
    ds = 0x1000;
    EXPECT_EQ(guest_vmem_free(&d, &ds, GUEST_MEM_RELEASE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_INVALID_PARAMETER);
    ds = 0;
    ASSERT_EQ(guest_vmem_free(&d, &ds, GUEST_MEM_RELEASE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_SUCCESS);
    EXPECT_EQ(d, a);
    EXPECT_EQ(ds, 0x6000u);
    EXPECT_FALSE(host_rw(a + 0x1000));
    ASSERT_EQ(guest_vmem_query(a, &mbi), 1);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_FREE);
    EXPECT_EQ(mbi.type, 0u);
    // The range is free again for a new reservation.
    d = a;
    ds = 0x1000;
    ASSERT_EQ(guest_vmem_allocate(&d, &ds, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    EXPECT_EQ(status, GUEST_STATUS_SUCCESS);
    // Outside the area a free is not handled.
    d = 0x1000;
    ds = 0;
    EXPECT_EQ(guest_vmem_free(&d, &ds, GUEST_MEM_RELEASE, &status), 0);
}

TEST_F(vmem_ext, queries)
{
    init(AREA);
    guest_memory_basic_information mbi;
    EXPECT_EQ(guest_vmem_query(0x1000, &mbi), 0);
    EXPECT_EQ(guest_vmem_query(0x7FFE0000u, &mbi), 0);

    // The mirrors' range: one reserved private region up to the area.
    ASSERT_EQ(guest_vmem_query(0x02345678u, &mbi), 1);
    EXPECT_EQ(mbi.base_address, 0x02345000u);
    EXPECT_EQ(mbi.allocation_base, (uint32_t)MAP);
    EXPECT_EQ(mbi.region_size, AREA - 0x02345000u);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_RESERVE);
    EXPECT_EQ(mbi.type, (uint32_t)GUEST_MEM_PRIVATE);

    // An untouched page: free, extending to the area's end.
    ASSERT_EQ(guest_vmem_query(AREA + 0x5000, &mbi), 1);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_FREE);
    EXPECT_EQ(mbi.region_size, 0x7FFE0000u - (AREA + 0x5000));

    // A reservation with two committed pages in its middle: three regions.
    uint32_t base = AREA, size = 0x10000, status = 0;
    ASSERT_EQ(guest_vmem_allocate(&base, &size, GUEST_MEM_RESERVE, PAGE_READWRITE, &status), 1);
    uint32_t c = AREA + 0x4000, cs = 0x2000;
    ASSERT_EQ(guest_vmem_allocate(&c, &cs, GUEST_MEM_COMMIT, PAGE_READWRITE, &status), 1);
    ASSERT_EQ(guest_vmem_query(AREA + 0x1234, &mbi), 1);
    EXPECT_EQ(mbi.base_address, AREA + 0x1000);
    EXPECT_EQ(mbi.allocation_base, AREA);
    EXPECT_EQ(mbi.allocation_protect, PAGE_READWRITE);
    EXPECT_EQ(mbi.region_size, 0x3000u);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_RESERVE);
    EXPECT_EQ(mbi.protect, 0u);
    EXPECT_EQ(mbi.type, (uint32_t)GUEST_MEM_PRIVATE);
    ASSERT_EQ(guest_vmem_query(AREA + 0x4000, &mbi), 1);
    EXPECT_EQ(mbi.region_size, 0x2000u);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_COMMIT);
    EXPECT_EQ(mbi.protect, PAGE_READWRITE);
    ASSERT_EQ(guest_vmem_query(AREA + 0x6000, &mbi), 1);
    EXPECT_EQ(mbi.region_size, 0xA000u);
    EXPECT_EQ(mbi.state, (uint32_t)GUEST_MEM_RESERVE);
}

} // namespace
