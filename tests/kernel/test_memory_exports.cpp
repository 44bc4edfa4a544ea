// The memory exports through their import slots: pool, system memory,
// stacks, I/O space, contiguous memory, physical addresses, statistics and
// virtual memory, one table of cases; then page protection against the
// kernel's own account of our mappings (/proc/self/maps), a watched page
// that the title sets read-write, and a randomized run of allocations and
// frees checked against a plain model of the blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_sync.h"
#include "platform/plat_fault.h"
#include "platform/plat_sync.h"
#include "platform/plat_vmem.h"
#include "standin/standin_guest.h"
#include "support/guest_space.h"
#include "support/kernel_call.h"
#include "support/proc_maps.h"

namespace {

// Frees give heap memory back only with reclaim on (read when the address space is built).
[[maybe_unused]] const int s_reclaim_env = setenv("RECOMP_HEAP_RECLAIM", "1", 1);

// These ordinals are the first argument of kernel_call, which reaches each export through its
// import slot. The fixed 32-bit type lets the MEM_ values be combined and passed on as guest
// words.
enum : uint32_t {
    O_ExAllocatePool = 14,
    O_ExAllocatePoolWithTag = 15,
    O_ExFreePool = 17,
    O_ExQueryPoolBlockSize = 23,
    O_FscGetCacheSize = 35,
    O_FscSetCacheSize = 37,
    O_MmAllocateContiguousMemory = 165,
    O_MmAllocateContiguousMemoryEx = 166,
    O_MmAllocateSystemMemory = 167,
    O_MmClaimGpuInstanceMemory = 168,
    O_MmCreateKernelStack = 169,
    O_MmDeleteKernelStack = 170,
    O_MmFreeContiguousMemory = 171,
    O_MmFreeSystemMemory = 172,
    O_MmGetPhysicalAddress = 173,
    O_MmIsAddressValid = 174,
    O_MmLockUnlockBufferPages = 175,
    O_MmMapIoSpace = 177,
    O_MmQueryAddressProtect = 179,
    O_MmQueryAllocationSize = 180,
    O_MmQueryStatistics = 181,
    O_MmSetAddressProtect = 182,
    O_MmUnmapIoSpace = 183,
    O_NtAllocateVirtualMemory = 184,
    O_NtFreeVirtualMemory = 199,
    O_NtProtectVirtualMemory = 204,
    O_NtQueryVirtualMemory = 217,
    O_MmDbgAllocateMemory = 374,
    O_MmDbgFreeMemory = 375,
    O_MmDbgQueryAvailablePages = 376,
    O_MmDbgWriteCheck = 378,

    // These are bits of the type argument: MEM_COMMIT | MEM_RESERVE is the 0x3000 seen in the
    // printed line, and MEM_DECOMMIT | MEM_RELEASE is the 0xC000 that a free must refuse.
    MEM_COMMIT = 0x1000,
    MEM_RESERVE = 0x2000,
    MEM_DECOMMIT = 0x4000,
    MEM_RELEASE = 0x8000,
};

bool boot(void) { return kernel_call_boot() && kernel_call_bind_all(); }

// Turns a guest address into a host pointer by adding the offset. There is no range check, so the
// caller must pass an address that is mapped.
uint8_t *host(uint32_t va) { return g_xbox_mem_offset + va; }

// Reads straight through the host mapping, so the range must be readable: a page the title set to
// no access would fault here. The 64-bit index keeps va + i from wrapping, and a size of 0 answers
// true.
bool all_bytes(uint32_t va, uint64_t size, uint8_t v)
{
    for (uint64_t i = 0; i < size; i++)
        if (g_xbox_mem_offset[va + i] != v)
            return false;
    return true;
}

// The mapped size counts when it is set; otherwise the RAM total does. The protection test takes
// the last RAM page and the first addresses past it from this value.
uint64_t ram_bytes(void) { return g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram; }

// Out-words for the virtual-memory calls, in guest heap memory.
struct out_words {
    // These are guest addresses of words, not the values in them. The exports take pointers, so
    // the helpers write inputs to these addresses and read results from them.
    uint32_t base, size, old, record;
};

// The block is allocated on first use and kept for the whole run. If the heap answers 0, the next
// call tries again. All callers share the same words, so results must be read before another
// helper overwrites them. The record starts at 64 and has 192 bytes of room.
out_words scratch(void)
{
    static uint32_t block;
    if (!block)
        block = xbox_HeapAlloc(256, 16);
    return out_words{block, block + 4, block + 8, block + 64};
}

// Base and size are passed by address and work both ways, so they are stored first and read back
// after the call. If the export writes nothing, the caller gets its own inputs back. The
// protection is fixed at 4, read-write.
uint32_t nt_allocate(uint32_t base, uint32_t size, uint32_t type, uint32_t *out_base = nullptr,
                     uint32_t *out_size = nullptr)
{
    const out_words w = scratch();
    sg_wr32(w.base, base);
    sg_wr32(w.size, size);
    const uint32_t st = kernel_call(O_NtAllocateVirtualMemory, {w.base, 0, w.size, type, 4});
    if (out_base)
        *out_base = sg_rd32(w.base);
    if (out_size)
        *out_size = sg_rd32(w.size);
    return st;
}

// Works like nt_allocate, with base and size as in-out words. A release passes size 0 to mean the
// whole block, and the size read back then tells how large the block was.
uint32_t nt_free(uint32_t base, uint32_t size, uint32_t type, uint32_t *out_base = nullptr,
                 uint32_t *out_size = nullptr)
{
    const out_words w = scratch();
    sg_wr32(w.base, base);
    sg_wr32(w.size, size);
    const uint32_t st = kernel_call(O_NtFreeVirtualMemory, {w.base, w.size, type});
    if (out_base)
        *out_base = sg_rd32(w.base);
    if (out_size)
        *out_size = sg_rd32(w.size);
    return st;
}

// The old-protection word is filled with 0xEEEEEEEE first, so a refused call that leaves it alone
// can be told from one that stored a value.
uint32_t nt_protect(uint32_t base, uint32_t size, uint32_t prot, uint32_t *old)
{
    const out_words w = scratch();
    sg_wr32(w.base, base);
    sg_wr32(w.size, size);
    sg_wr32(w.old, 0xEEEEEEEEu);
    const uint32_t st = kernel_call(O_NtProtectVirtualMemory, {w.base, w.size, prot, w.old});
    if (old)
        *old = sg_rd32(w.old);
    return st;
}

// Asks the host, not the guest's own bookkeeping, what the page allows. The fourth letter of the
// maps entry, private or shared, is cut off, and an unmapped address gives "(none)", so before and
// after can be compared there too.
std::string perms_at(uint32_t va)
{
    proc_map_line line;
    return proc_maps_find(host(va), &line) ? line.perms.substr(0, 3) : std::string("(none)");
}

// The host's available memory in 4 KiB pages, as /proc/meminfo gives it (read by awk).
long meminfo_available_pages(void)
{
    // The figure comes from a separate program, so it does not depend on the code being tested.
    // MemAvailable is in kB, so 8000000 kB becomes 2000000 pages of 4 KiB.
    FILE *p = popen("awk '/^MemAvailable:/ {print int($2 / 4)}' /proc/meminfo", "r");
    if (!p)
        return -1;
    long pages = -1;
    // If awk printed nothing, the read fails and the caller gets -1, which its ASSERT_GT turns
    // into a failure.
    if (fscanf(p, "%ld", &pages) != 1)
        pages = -1;
    pclose(p);
    return pages;
}

// One case of the table: a call (with whatever set-up it needs), the eax it
// must answer, the lines it must (or must not) print, and further checks.
struct memory_case {
    const char *name;
    // Runs while standard error is captured, so whatever it prints is matched against the two line
    // fields.
    std::function<uint32_t()> call;
    uint32_t eax;
    const char *line;            // text the call prints; null: nothing checked
    const char *no_line;         // text it must not print
    // Runs after the capture has ended, so exports called here add nothing to the text being
    // matched.
    std::function<void()> check; // may be empty
};

} // namespace

// The cases run in table order and hand state on through the captured locals: one case allocates
// live_block, pool, stack_top or decommitted, and later ones query, damage or free it. Moving a
// case can break those after it.
TEST(MemoryExports, EdgeCases)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    kernel_call_reset_stack();
    const out_words w = scratch();
    ASSERT_NE(w.base, 0u);

    // Physical addresses at 96 and 97 MiB, both inside the 128 MiB contiguous window, so their
    // guest addresses are 0x86000000 and 0x86100000.
    const uint32_t pinned_low = 0x06000000, live_low = 0x06100000;
    uint32_t live_block = 0, pool = 0, decommitted = 0, clamped_size = 0, stack_top = 0;
    // The extra 0x100 makes the address unaligned, so the query case also proves that the answer
    // is rounded down to its page.
    const uint32_t image_va = g_xbox_code_lo + 0x100;

    const std::vector<memory_case> cases = {
        // Contiguous memory.
        {"pinned page at low = high - 4095",
         [&] {
             // The page is dirtied first; without that, the check for zeros could pass on memory
             // that was zero all along. The range is exactly one page long, which is what makes
             // the request pinned.
             memset(host(0x80000000u + pinned_low), 0xEE, 4096);
             return kernel_call(O_MmAllocateContiguousMemoryEx, {4096, pinned_low, pinned_low + 4095, 0, 4});
         },
         0x80000000u + pinned_low, "pinned phys 0x06000000 -> Xbox VA 0x86000000 (zeroed)", nullptr,
         [&] {
             EXPECT_TRUE(all_bytes(0x80000000u + pinned_low, 4096, 0));
             // The page map is indexed by physical page: 0x06000000 / 4096 is entry 0x6000.
             EXPECT_EQ(xbox_ContiguousPageMap()[pinned_low / 4096], XBOX_CONTIG_PAGE_ALLOCATED);
         }},
        {"high below low answers 0 silently",
         [] { return kernel_call(O_MmAllocateContiguousMemoryEx, {4096, 0x2000, 0x1000, 0, 4}); }, 0, nullptr,
         "[CONTIG]", nullptr},
        {"low 0 never pins",
         [] { return kernel_call(O_MmAllocateContiguousMemoryEx, {4096, 0, 4095, 0, 4}) != 0x80000000u; }, 1,
         nullptr, "pinned", nullptr},
        {"pinned request past the contiguous window is refused",
         [] { return kernel_call(O_MmAllocateContiguousMemoryEx, {0x2000, 0x07FFF000, 0x07FFF000 + 4095, 0, 4}); }, 0,
         "pinned request refused: phys 0x07FFF000 size=8192 runs past the contiguous window", nullptr, nullptr},
        {"pinned request over a live block is refused and zeroes nothing",
         [&] {
             // The live block covers two pages and the second request asks for just its upper one,
             // at 0x06101000. A partial overlap must therefore be refused, and the 0x5A fill shows
             // that nothing was zeroed before the refusal.
             live_block = kernel_call(O_MmAllocateContiguousMemoryEx, {8192, live_low, live_low + 8191, 0, 4});
             EXPECT_EQ(live_block, 0x80000000u + live_low);
             memset(host(live_block), 0x5A, 8192);
             return kernel_call(O_MmAllocateContiguousMemoryEx, {4096, live_low + 4096, live_low + 8191, 0, 4});
         },
         0, "pinned request refused: phys 0x06101000 size=4096 overlaps a live block", nullptr,
         [&] { EXPECT_TRUE(all_bytes(live_block, 8192, 0x5A)); }},
        {"MmQueryAllocationSize of a contiguous block",
         [&] { return kernel_call(O_MmQueryAllocationSize, {live_block + 0x100}); }, 8192 - 0x100, nullptr, nullptr,
         nullptr},
        {"MmClaimGpuInstanceMemory (0x20000)",
         [&] {
             // The word starts non-zero so that the 0 written by the export can be seen. The
             // answer is the claimed size below the window's end: 0x88000000 - 0x20000 =
             // 0x87FE0000.
             sg_wr32(w.old, 0x1234);
             return kernel_call(O_MmClaimGpuInstanceMemory, {0x20000, w.old});
         },
         0x87FE0000u, nullptr, nullptr, [&] { EXPECT_EQ(sg_rd32(w.old), 0u); }},
        {"MmClaimGpuInstanceMemory (0xFFFFFFFF)",
         [] { return kernel_call(O_MmClaimGpuInstanceMemory, {0xFFFFFFFFu, 0}); }, 0x87FE0000u, nullptr, nullptr,
         nullptr},
        {"MmGetPhysicalAddress of contiguous memory",
         [] { return kernel_call(O_MmGetPhysicalAddress, {0x80123456u}); }, 0x00123456u, nullptr, nullptr, nullptr},
        {"MmGetPhysicalAddress of RAM",
         [] { return kernel_call(O_MmGetPhysicalAddress, {0x00123456u}); }, 0x00123456u, nullptr, nullptr, nullptr},

        // Pool, system memory, stacks, I/O space.
        {"ExAllocatePoolWithTag: 16-aligned, zeroed, tag printed lowest byte first",
         [&] {
             // Taken from the lowest byte up, the tag is 0x50, 0x6F, 0x6F, 0x6C, which prints as
             // Pool.
             pool = kernel_call(O_ExAllocatePoolWithTag, {100, 0x6C6F6F50u});
             return pool && (pool & 15) == 0 && all_bytes(pool, 100, 0);
         },
         1, "ExAllocatePoolWithTag: size=100 tag='Pool' → Xbox VA", nullptr,
         [&] { EXPECT_GE(kernel_call(O_ExQueryPoolBlockSize, {pool}), 100u); }},
        {"ExQueryPoolBlockSize from inside the block",
         [&] { return kernel_call(O_ExQueryPoolBlockSize, {pool + 10}) + 10 == kernel_call(O_ExQueryPoolBlockSize, {pool}); },
         1, nullptr, nullptr, nullptr},
        {"ExFreePool releases the block's object shadows",
         [&] {
             // The event is tied to an address 16 bytes into the block, so the free has to clear
             // shadows across the block's whole range and not just at its start.
             ke_shadow_insert(pool + 16, plat_event_create(1, 0));
             EXPECT_NE(ke_shadow_lookup(pool + 16), 0u);
             return kernel_call(O_ExFreePool, {pool});
         },
         0, nullptr, nullptr,
         [&] {
             EXPECT_EQ(ke_shadow_lookup(pool + 16), 0u);
             // A size of 0 is how these tests recognise that an address no longer starts or lies
             // in a live block.
             EXPECT_EQ(kernel_call(O_ExQueryPoolBlockSize, {pool}), 0u);
         }},
        {"MmAllocateSystemMemory of 0 bytes", [] { return kernel_call(O_MmAllocateSystemMemory, {0, 4}); }, 0,
         nullptr, "REFUSED", nullptr},
        {"MmAllocateSystemMemory beyond the heap is refused with a line",
         [] { return kernel_call(O_MmAllocateSystemMemory, {0xF0000000u, 4}); }, 0,
         "MmAllocateSystemMemory: 4026531840 bytes REFUSED", nullptr, nullptr},
        {"MmAllocateSystemMemory: page-aligned, freed by MmFreeSystemMemory",
         [] {
             // 5000 bytes need a second page. Alignment and zeros are checked before the free,
             // because the memory may not be read as this block's afterwards.
             const uint32_t va = kernel_call(O_MmAllocateSystemMemory, {5000, 4});
             const bool ok = va && (va & 0xFFF) == 0 && all_bytes(va, 5000, 0);
             kernel_call(O_MmFreeSystemMemory, {va, 5000});
             return ok && kernel_call(O_ExQueryPoolBlockSize, {va}) == 0;
         },
         1, nullptr, nullptr, nullptr},
        {"MmCreateKernelStack answers the stack top",
         [&] {
             // The export answers the high end of the stack, so its block starts 0x3000 lower.
             // That lower address is also the limit which the delete case passes.
             stack_top = kernel_call(O_MmCreateKernelStack, {0x3000, 0});
             return stack_top && kernel_call(O_ExQueryPoolBlockSize, {stack_top - 0x3000}) == 0x3000;
         },
         1, nullptr, nullptr, nullptr},
        {"MmDeleteKernelStack frees the block at the stack limit",
         [&] { return kernel_call(O_MmDeleteKernelStack, {stack_top, stack_top - 0x3000}); }, 0, nullptr, nullptr,
         [&] { EXPECT_EQ(kernel_call(O_ExQueryPoolBlockSize, {stack_top - 0x3000}), 0u); }},
        {"MmMapIoSpace gives a fresh page-aligned block and always says so",
         [] {
             // The physical address asked for lies in the GPU aperture, but the answer must be an
             // ordinary guest address below 128 MiB, backed by a heap block that the unmap call
             // frees.
             const uint32_t va = kernel_call(O_MmMapIoSpace, {0xFD000000u, 0x1000, 4});
             const bool ok = va && (va & 0xFFF) == 0 && va < 0x08000000u;
             kernel_call(O_MmUnmapIoSpace, {va, 0x1000});
             return ok && kernel_call(O_ExQueryPoolBlockSize, {va}) == 0;
         },
         1, "MmMapIoSpace: phys=0xFD000000 size=4096 → Xbox VA 0x", nullptr, nullptr},
        {"MmDbgAllocateMemory of 0 bytes", [] { return kernel_call(O_MmDbgAllocateMemory, {0, 4}); }, 0, nullptr,
         nullptr, nullptr},
        {"MmDbgAllocateMemory and MmDbgFreeMemory",
         [] {
             const uint32_t va = kernel_call(O_MmDbgAllocateMemory, {40, 4});
             const bool ok = va && (va & 15) == 0 && all_bytes(va, 40, 0);
             kernel_call(O_MmDbgFreeMemory, {va, 40});
             return ok && kernel_call(O_MmQueryAllocationSize, {va}) == 0;
         },
         1, nullptr, nullptr, nullptr},
        {"MmDbgQueryAvailablePages", [] { return kernel_call(O_MmDbgQueryAvailablePages); }, 0x10000, nullptr,
         nullptr, nullptr},
        {"MmDbgWriteCheck answers the address", [] { return kernel_call(O_MmDbgWriteCheck, {0x1234, 7}); }, 0x1234,
         nullptr, nullptr, nullptr},
        {"MmIsAddressValid", [] { return kernel_call(O_MmIsAddressValid, {0xDEAD0000u}); }, 1, nullptr, nullptr,
         nullptr},
        {"MmLockUnlockBufferPages", [] { return kernel_call(O_MmLockUnlockBufferPages, {0x1000, 10, 0}); }, 0,
         nullptr, nullptr, nullptr},
        {"file-cache size starts at 16", [] { return kernel_call(O_FscGetCacheSize); }, 16, nullptr, nullptr,
         nullptr},
        {"FscSetCacheSize stores it",
         [] {
             // The stored size stays at 300, so the case that expects the initial 16 has to come
             // first.
             kernel_call(O_FscSetCacheSize, {300});
             return kernel_call(O_FscGetCacheSize);
         },
         300, nullptr, nullptr, nullptr},

        // Statistics.
        {"MmQueryStatistics fills 36 bytes from the host's available memory",
         [&] {
             // 40 bytes are filled for a record of 36, so a write past its end would change the
             // last word, which the check expects to be still 0xFFFFFFFF.
             memset(host(w.record), 0xFF, 40);
             return kernel_call(O_MmQueryStatistics, {w.record});
         },
         0, nullptr, nullptr,
         [&] {
             // Read again after the call, so on a host with little free memory the two readings
             // could differ.
             const long avail = meminfo_available_pages();
             ASSERT_GT(avail, 0);
             EXPECT_EQ(sg_rd32(w.record), 36u);
             EXPECT_EQ(sg_rd32(w.record + 4), 16384u);
             // With more than 16384 pages (64 MiB) available the answer is fixed at 8192; below
             // that it is the host's own figure. A host with 2000000 free pages gives 8192, one
             // with 10000 gives 10000.
             EXPECT_EQ(sg_rd32(w.record + 8), avail > 16384 ? 8192u : (uint32_t)avail);
             EXPECT_TRUE(all_bytes(w.record + 12, 24, 0));
             EXPECT_EQ(sg_rd32(w.record + 36), 0xFFFFFFFFu);
         }},
        {"MmQueryStatistics with a null record", [] { return kernel_call(O_MmQueryStatistics, {0}); }, 0xC000000Du,
         nullptr, nullptr, nullptr},
        {"MmQueryStatistics with a record outside guest memory",
         [] { return kernel_call(O_MmQueryStatistics, {0xFD000000u}); }, 0xC000000Du, nullptr, nullptr, nullptr},

        // NtAllocateVirtualMemory.
        {"MEM_COMMIT alone on a non-zero base: nothing written back",
         [&] {
             uint32_t b = 0, s = 0;
             // The helper stored these same values, so reading them back unchanged shows that the
             // export neither moved nor rounded them.
             const uint32_t st = nt_allocate(0x00500000, 0x3000, MEM_COMMIT, &b, &s);
             EXPECT_EQ(b, 0x00500000u);
             EXPECT_EQ(s, 0x3000u);
             return st;
         },
         0, "MEM_COMMIT on existing region 0x00500000, no-op", nullptr, nullptr},
        {"size 0", [] { return nt_allocate(0, 0, MEM_COMMIT | MEM_RESERVE); }, 0xC0000045u, nullptr, nullptr,
         nullptr},
        {"reserve and commit: a page-aligned heap block written back",
         [&] {
             uint32_t b = 0, s = 0;
             const uint32_t st = nt_allocate(0, 0x5000, MEM_COMMIT | MEM_RESERVE, &b, &s);
             EXPECT_EQ(b & 0xFFF, 0u);
             EXPECT_EQ(s, 0x5000u);
             EXPECT_GE(kernel_call(O_ExQueryPoolBlockSize, {b}), 0x5000u);
             EXPECT_TRUE(all_bytes(b, 0x5000, 0));
             // This block stays allocated for the decommit and release cases further down, where
             // its five pages are partly zeroed, wrongly freed in several ways and finally
             // released.
             decommitted = b;
             return st;
         },
         0, "NtAllocateVirtualMemory: base=0x00000000 size=20480 type=0x3000 prot=0x4", nullptr, nullptr},
        {"a base above the mapped size warns about the alias and goes on",
         [&] {
             // The requested base is not honoured: 0x0C001000 - 0x08000000 gives the alias
             // 0x04001000 named in the warning, and the block returned lies in mapped memory.
             uint32_t b = 0;
             const uint32_t st = nt_allocate(0x0C001000, 0x1000, MEM_COMMIT | MEM_RESERVE, &b);
             EXPECT_LT(b, 0x08000000u);
             nt_free(b, 0, MEM_RELEASE);
             return st;
         },
         0, "WARNING: allocation at 0x0C001000 is above 128 MB mapped; it aliases 0x04001000", nullptr, nullptr},
        {"a reserve the heap cannot back is clamped",
         [&] {
             // 1 GiB cannot fit, so a pure reserve shrinks, here to no less than 64 KiB, and still
             // succeeds. The same size with MEM_COMMIT fails in the next case. The block is
             // released at once because it may hold a large part of the heap.
             uint32_t b = 0;
             const uint32_t st = nt_allocate(0, 0x40000000u, MEM_RESERVE, &b, &clamped_size);
             EXPECT_LT(clamped_size, 0x40000000u);
             EXPECT_GE(clamped_size, 0x10000u);
             nt_free(b, 0, MEM_RELEASE);
             return st;
         },
         0, "NtAllocateVirtualMemory: reserve of 1073741824 clamped to", nullptr, nullptr},
        {"a commit the heap cannot back", [] { return nt_allocate(0, 0x40000000u, MEM_COMMIT | MEM_RESERVE); },
         0xC0000017u, nullptr, nullptr, nullptr},

        // NtFreeVirtualMemory.
        {"a decommit leaves the range mapped and zeroed",
         [&] {
             memset(host(decommitted), 0x77, 0x5000);
             uint32_t b = 0, s = 0;
             // The range grows to whole pages. From 0x1010 with length 0x1000 it ends at 0x2010,
             // so the start drops to 0x1000, the end rises to 0x3000, and 0x2000 bytes are
             // reported.
             const uint32_t st = nt_free(decommitted + 0x1010, 0x1000, MEM_DECOMMIT, &b, &s);
             EXPECT_EQ(b, decommitted + 0x1000);
             EXPECT_EQ(s, 0x2000u);
             return st;
         },
         0, nullptr, nullptr,
         [&] {
             // Page 0 and pages 3 and 4 must keep their fill, which proves that the rounding went
             // no further than the two pages touched.
             EXPECT_TRUE(all_bytes(decommitted, 0x1000, 0x77));
             EXPECT_TRUE(all_bytes(decommitted + 0x1000, 0x2000, 0));
             EXPECT_TRUE(all_bytes(decommitted + 0x3000, 0x2000, 0x77));
             // A decommit gives nothing back to the heap: the block keeps its full size and can
             // still be released later.
             EXPECT_GE(kernel_call(O_ExQueryPoolBlockSize, {decommitted}), 0x5000u);
         }},
        {"type 0xC000 (both bits)", [&] { return nt_free(decommitted, 0, 0xC000); }, 0xC00000F0u,
         "refused (bad type/size)", nullptr, nullptr},
        {"a release with a non-zero size", [&] { return nt_free(decommitted, 0x1000, MEM_RELEASE); }, 0xC00000F0u,
         nullptr, nullptr, nullptr},
        {"a decommit whose range wraps past 4 GiB is refused",
         [&] { return nt_free(decommitted + 0x1000, 0xFFFFF000u, MEM_DECOMMIT); }, 0xC00000F0u, nullptr, nullptr,
         [&] { EXPECT_TRUE(all_bytes(decommitted + 0x3000, 0x2000, 0x77)); }},
        {"a release inside a block", [&] { return nt_free(decommitted + 0x1000, 0, MEM_RELEASE); }, 0xC000009Fu,
         nullptr, nullptr, nullptr},
        {"a release of the block writes its size back",
         [&] {
             // The release passes size 0, so a non-zero result can only come from the export. It
             // may exceed 0x5000, since the heap can round a block up.
             uint32_t s = 0;
             const uint32_t st = nt_free(decommitted, 0, MEM_RELEASE, nullptr, &s);
             EXPECT_GE(s, 0x5000u);
             return st;
         },
         0, nullptr, nullptr, [&] { EXPECT_EQ(kernel_call(O_ExQueryPoolBlockSize, {decommitted}), 0u); }},
        {"a free below the heap is outside guest memory", [&] { return nt_free(image_va, 0x1000, MEM_DECOMMIT); },
         0xC00000A0u, "outside guest memory", nullptr, nullptr},
        {"null pointers are refused before they are read",
         [&] { return kernel_call(O_NtFreeVirtualMemory, {0, w.size, MEM_RELEASE}); }, 0xC0000005u, nullptr,
         nullptr, nullptr},
        {"a pointer in page 0 is refused",
         [&] { return kernel_call(O_NtFreeVirtualMemory, {0x800, w.size, MEM_RELEASE}); }, 0xC0000005u, nullptr,
         nullptr, nullptr},
        {"a pointer into the GPU aperture is refused",
         [&] { return kernel_call(O_NtFreeVirtualMemory, {w.base, 0xFD000000u, MEM_RELEASE}); }, 0xC0000005u,
         nullptr, nullptr, nullptr},

        // NtQueryVirtualMemory.
        {"an address inside the image is committed up to 0x4000000",
         [&] {
             // The record is seven 32-bit words, 28 bytes, filled with ones so that a word the
             // query forgot to write would show.
             memset(host(w.record), 0xFF, 28);
             return kernel_call(O_NtQueryVirtualMemory, {image_va, w.record});
         },
         0, nullptr, nullptr,
         [&] {
             const uint32_t page = image_va & ~0xFFFu;
             EXPECT_EQ(sg_rd32(w.record), page);
             EXPECT_EQ(sg_rd32(w.record + 4), page);
             EXPECT_EQ(sg_rd32(w.record + 8), 4u);
             // The region starts at the queried page, not at the start of the image, so its size
             // is whatever remains up to 64 MiB.
             EXPECT_EQ(sg_rd32(w.record) + sg_rd32(w.record + 12), 0x4000000u);
             EXPECT_EQ(sg_rd32(w.record + 16), 0x1000u);
             EXPECT_EQ(sg_rd32(w.record + 20), 4u);
             EXPECT_EQ(sg_rd32(w.record + 24), 0x20000u);
         }},
        {"an address below the code is free",
         [&] { return kernel_call(O_NtQueryVirtualMemory, {0x1234, w.record}); }, 0, nullptr, nullptr,
         [&] {
             // The answer describes just the one page around the address: 0x1234 is rounded down
             // to 0x1000 with a length of 4096.
             EXPECT_EQ(sg_rd32(w.record), 0x1000u);
             EXPECT_EQ(sg_rd32(w.record + 8), 0u);
             EXPECT_EQ(sg_rd32(w.record + 12), 4096u);
             EXPECT_EQ(sg_rd32(w.record + 16), 0x10000u);
             EXPECT_EQ(sg_rd32(w.record + 24), 0u);
         }},
        {"an address above 64 MiB is free",
         [&] { return kernel_call(O_NtQueryVirtualMemory, {0x05000000u, w.record}); }, 0, nullptr, nullptr,
         [&] { EXPECT_EQ(sg_rd32(w.record + 16), 0x10000u); }},
        {"a null record", [] { return kernel_call(O_NtQueryVirtualMemory, {0x1000, 0}); }, 0xC000000Du, nullptr,
         nullptr, nullptr},
    };

    // Each case gets a fresh guest stack. Standard error is captured around the call alone, then
    // the answer, the printed text and the further checks are tested in that order. A failed
    // expectation does not stop the cases that follow.
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.name);
        kernel_call_reset_stack();
        // Google Test allows one standard-error capture at a time, so no call in the table may
        // start its own.
        testing::internal::CaptureStderr();
        const uint32_t eax = c.call();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(eax, c.eax) << std::hex << "0x" << eax << "\n" << err;
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        if (c.no_line) {
            EXPECT_EQ(err.find(c.no_line), std::string::npos) << err;
        }
        if (c.check)
            c.check();
    }
    // Two contiguous blocks are still held at fixed addresses. Freeing them lets those physical
    // pages be pinned again.
    kernel_call(O_MmFreeContiguousMemory, {live_block});
    kernel_call(O_MmFreeContiguousMemory, {0x80000000u + pinned_low});
}

// The title's protection reaches the host (never with execute) for whole
// pages inside guest RAM and contiguous memory; anything else is refused.
TEST(MemoryExports, ProtectionReachesTheHost)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    kernel_call_reset_stack();
    // The middle one of three pages is protected, so a change that spills over to either side
    // shows on a neighbour.
    const uint32_t block = xbox_HeapAlloc(3 * 4096, 4096);
    ASSERT_NE(block, 0u);
    const uint32_t page = block + 4096;

    // Pairs the title's protection value with what the host must then allow and with the value a
    // later query must answer, which can be a simplified one.
    struct set_case {
        uint32_t prot;
        const char *perms;
        uint32_t query;
    };
    // Execute rights never reach the host: 0x10 and 0x20 become read-only and 0x40 read-write. The
    // extra bit in 0x204 is dropped, leaving 4. The odd combination 0x03 falls back to read-write
    // here, whereas NtProtectVirtualMemory refuses it below.
    const set_case set_cases[] = {
        {0x02, "r--", 2}, {0x04, "rw-", 4}, {0x40, "rw-", 4},  {0x10, "r--", 2}, {0x20, "r--", 2},
        {0x01, "---", 1}, {0x08, "rw-", 4}, {0x204, "rw-", 4}, {0x03, "rw-", 4}, {0x80, "rw-", 4},
    };
    for (const set_case &c : set_cases) {
        SCOPED_TRACE(c.prot);
        EXPECT_EQ(kernel_call(O_MmSetAddressProtect, {page, 4096, c.prot}), 0u);
        EXPECT_EQ(perms_at(page), c.perms);
        EXPECT_EQ(kernel_call(O_MmQueryAddressProtect, {page}), c.query);
        // Only the page asked for.
        EXPECT_EQ(perms_at(block), "rw-");
        EXPECT_EQ(perms_at(page + 4096), "rw-");
    }

    struct nt_case {
        uint32_t prot;
        uint32_t status;
        const char *perms;
        uint32_t old;
    };
    // The order matters, because old is the protection left by the case before: the table above
    // ended at 4, then 0x02 gives 2, 0x40 gives 4, 0x20 gives 2, and 0x01 gives 1. The refused
    // values leave the page and the old word untouched.
    const nt_case nt_cases[] = {
        {0x02, 0, "r--", 4},          {0x40, 0, "rw-", 2},          {0x20, 0, "r--", 4},
        {0x01, 0, "---", 2},          {0x04, 0, "rw-", 1},          {0x03, 0xC0000005u, "rw-", 0xEEEEEEEEu},
        {0x00, 0xC0000005u, "rw-", 0xEEEEEEEEu}, {0x10004, 0xC0000005u, "rw-", 0xEEEEEEEEu},
    };
    for (const nt_case &c : nt_cases) {
        SCOPED_TRACE(c.prot);
        uint32_t old = 0;
        EXPECT_EQ(nt_protect(page, 4096, c.prot, &old), c.status);
        EXPECT_EQ(old, c.old);
        EXPECT_EQ(perms_at(page), c.perms);
    }

    // Two pages from an unaligned base; the old value is the first page's.
    uint32_t old = 0;
    // The range runs from 0x800 to 0x1800 within the block, so it touches the first two pages and
    // both are changed whole, while the third stays writable.
    EXPECT_EQ(nt_protect(block + 0x800, 4096, 0x02, &old), 0u);
    EXPECT_EQ(perms_at(block), "r--");
    EXPECT_EQ(perms_at(page), "r--");
    EXPECT_EQ(perms_at(page + 4096), "rw-");
    // The pages differ now: two are read-only and one is read-write. The old value is taken from
    // the first, so 2 is expected.
    EXPECT_EQ(nt_protect(block, 3 * 4096, 0x04, &old), 0u);
    EXPECT_EQ(old, 2u);

    // Contiguous memory: the page and its tiled alias agree.
    const uint32_t contig = kernel_call(O_MmAllocateContiguousMemory, {4096});
    ASSERT_NE(contig, 0u);
    kernel_call(O_MmSetAddressProtect, {contig, 4096, 0x02});
    EXPECT_EQ(perms_at(contig), "r--");
    // The same physical page is seen at a second address, 0x70000000 higher: 0x80010000 is also
    // 0xF0010000. Protecting one view alone would let the title write through the other.
    EXPECT_EQ(perms_at(contig - 0x80000000u + 0xF0000000u), "r--");
    EXPECT_EQ(nt_protect(contig, 4096, 0x04, &old), 0u);
    EXPECT_EQ(old, 2u);
    EXPECT_EQ(perms_at(contig), "rw-");

    // The last page of RAM: a range running past it is clamped to it.
    const uint32_t last = (uint32_t)ram_bytes() - 4096;
    // Recorded before the change, because 0x10000 bytes from the last page reach 15 pages past RAM
    // and those must stay as they were.
    const std::string after_ram = perms_at((uint32_t)ram_bytes() + 0x1000);
    EXPECT_EQ(nt_protect(last, 0x10000, 0x02, &old), 0u);
    EXPECT_EQ(perms_at(last), "r--");
    EXPECT_EQ(perms_at((uint32_t)ram_bytes() + 0x1000), after_ram);
    // Makes the last page writable again, since it belongs to memory that later tests share.
    EXPECT_EQ(nt_protect(last, 4096, 0x04, &old), 0u);
    EXPECT_EQ(perms_at(last), "rw-");

    // Refused: page 0, the GPU aperture, the tiled alias, the RAM mirrors.
    for (const uint32_t va : {0x00000800u, 0xFD000000u, 0xF0001000u, (uint32_t)ram_bytes() + 0x1000u}) {
        SCOPED_TRACE(va);
        const std::string before = perms_at(va);
        // Both exports are tried on each address, but the second one's answer is not looked at.
        // The host's permissions have to be the same as before in either case.
        EXPECT_EQ(nt_protect(va, 4096, 0x02, &old), 0xC0000005u);
        kernel_call(O_MmSetAddressProtect, {va, 4096, 0x02});
        EXPECT_EQ(perms_at(va), before);
    }
    EXPECT_EQ(kernel_call(O_MmQueryAddressProtect, {0}), 0u);
    kernel_call(O_MmFreeContiguousMemory, {contig});
    // Both blocks were set back to read-write above, so neither returns to its allocator with a
    // protected page.
    xbox_HeapFree(block);
}

namespace {

// The handler is registered without a context pointer, so it shares its state with the test
// through these two variables. The count is never reset; the test expects running totals.
std::atomic<int> s_watch_writes;
// Null means that no page is watched, and the handler then turns down every fault.
uint8_t *s_watch_page;

// Runs after the single step and makes the page read-only again, so that the next write is caught
// too.
void rewatch(plat_fault_record *, void *) { plat_vmem_watch(s_watch_page, 4096, PLAT_PROT_READ); }

// Catches a write to the watched page, counts it, lets that one instruction through and puts the
// watch back. A fault that is not a write to this page is passed on as not ours.
int watch_fault(plat_fault_record *r, void *)
{
    if (!s_watch_page || !r->is_write || r->addr < s_watch_page || r->addr >= s_watch_page + 4096)
        return PLAT_FAULT_NOT_MINE;
    s_watch_writes++;
    // The watch must be lifted before the step, or the same store would fault again. Without the
    // step and its callback the page would stay open and later writes would go uncounted.
    plat_vmem_unwatch(s_watch_page, 4096);
    plat_fault_step(r, rewatch, nullptr);
    return PLAT_FAULT_HANDLED;
}

} // namespace

// A write watch on a page stays when the title makes the page read-write,
// and the title's queries answer what the title asked for.
TEST(MemoryExports, WatchedPageKeepsItsWatch)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    // The fault handling must be in place before the page is watched, because the first write to
    // it raises a real access fault.
    ASSERT_EQ(plat_fault_install(), 1);
    kernel_call_reset_stack();
    const uint32_t block = xbox_HeapAlloc(4096, 4096);
    ASSERT_NE(block, 0u);
    s_watch_page = host(block);
    const int id = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_MEMORY_WATCH, watch_fault, nullptr);
    ASSERT_GT(id, 0);
    // The watch takes write access away on the host only. The title's own protection stays at 4,
    // which is why the two checks that follow differ.
    ASSERT_EQ(plat_vmem_watch(s_watch_page, 4096, PLAT_PROT_READ), 1);
    EXPECT_EQ(perms_at(block), "r--");
    EXPECT_EQ(kernel_call(O_MmQueryAddressProtect, {block}), 4u);

    uint32_t old = 0;
    // The title asks for what it believes it already has, so the old value is 4. The host page
    // must still stay read-only or the watch would be lost.
    EXPECT_EQ(nt_protect(block, 4096, 0x04, &old), 0u);
    EXPECT_EQ(old, 4u);
    kernel_call(O_MmSetAddressProtect, {block, 4096, 0x40});
    EXPECT_EQ(perms_at(block), "r--");
    EXPECT_EQ(kernel_call(O_MmQueryAddressProtect, {block}), 4u);

    // Volatile makes the compiler carry out each store and load, so every assignment below really
    // reaches the page.
    volatile uint32_t *word = (volatile uint32_t *)(void *)host(block + 0x40);
    *word = 0xC0FFEE;
    // One store gives one fault. The read after it adds none, since a watched page stays readable.
    EXPECT_EQ(s_watch_writes.load(), 1);
    EXPECT_EQ(*word, 0xC0FFEEu);
    // Still read-only after the store, so the callback did put the watch back.
    EXPECT_EQ(perms_at(block), "r--");

    // The title's read-only narrows the host too; its read-write gives the watch back alone.
    kernel_call(O_MmSetAddressProtect, {block, 4096, 0x02});
    EXPECT_EQ(kernel_call(O_MmQueryAddressProtect, {block}), 2u);
    // Going back to read-write lifts the title's limit alone. The next store must fault and be
    // counted, which makes the total 2.
    EXPECT_EQ(nt_protect(block, 4096, 0x04, &old), 0u);
    EXPECT_EQ(old, 2u);
    *word = 0xBEEF;
    EXPECT_EQ(s_watch_writes.load(), 2);

    plat_vmem_unwatch(s_watch_page, 4096);
    // With the watch gone, the host falls back to the title's own protection, read-write, so the
    // last store goes through without raising the count.
    EXPECT_EQ(perms_at(block), "rw-");
    *word = 1;
    EXPECT_EQ(s_watch_writes.load(), 2);
    // The handler is removed before its page pointer is cleared and the block freed, so it can't
    // claim faults on memory that has a new owner.
    plat_fault_unregister(id);
    s_watch_page = nullptr;
    xbox_HeapFree(block);
}

// Freed memory the title had protected is handed out again writable.
TEST(MemoryExports, FreedProtectedMemoryIsWritableAgain)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    kernel_call_reset_stack();
    uint32_t b = 0, s = 0;
    ASSERT_EQ(nt_allocate(0, 0x3000, MEM_COMMIT | MEM_RESERVE, &b, &s), 0u);
    memset(host(b), 0x11, 0x3000);
    EXPECT_EQ(nt_protect(b, 0x3000, 0x02, nullptr), 0u);
    // A decommit of a read-only range zeroes it and leaves it read-write.
    EXPECT_EQ(nt_free(b + 0x1000, 0x1000, MEM_DECOMMIT), 0u);
    // The fill was 0x11, so these zeros come from the decommit, which had to get past the
    // read-only protection to write them.
    EXPECT_TRUE(all_bytes(b + 0x1000, 0x1000, 0));
    EXPECT_EQ(perms_at(b + 0x1000), "rw-");
    EXPECT_EQ(nt_free(b, 0, MEM_RELEASE), 0u);
    // The first and third pages were still read-only when the block was released, so they show the
    // effect of the release. The middle one had already been reset by the decommit.
    EXPECT_EQ(perms_at(b), "rw-");
    EXPECT_EQ(perms_at(b + 0x2000), "rw-");

    const uint32_t pool = kernel_call(O_ExAllocatePool, {0x2000});
    ASSERT_NE(pool, 0u);
    // A page wholly inside the block (its neighbours may share the first one).
    const uint32_t inner = (pool + 0xFFF) & ~0xFFFu;
    kernel_call(O_MmSetAddressProtect, {inner, 0x1000, 0x02});
    EXPECT_EQ(perms_at(inner), "r--");
    kernel_call(O_ExFreePool, {pool});
    EXPECT_EQ(perms_at(inner), "rw-");

    const uint32_t contig = kernel_call(O_MmAllocateContiguousMemory, {0x2000});
    ASSERT_NE(contig, 0u);
    // Both pages are protected and both are checked after the free, so resetting only the first
    // one would be noticed.
    kernel_call(O_MmSetAddressProtect, {contig, 0x2000, 0x02});
    kernel_call(O_MmFreeContiguousMemory, {contig});
    EXPECT_EQ(perms_at(contig), "rw-");
    EXPECT_EQ(perms_at(contig + 0x1000), "rw-");
}

// Thousands of allocations, decommits and frees through the import slots,
// each checked against a model: blocks never overlap, hold what was written
// into them until they are decommitted or freed, decommitted ranges read as
// zeros, and every call answers the status the model expects.
TEST(MemoryExports, RandomizedAgainstAModel)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    // The model expects a freed block to be gone and its memory to be used again, which holds only
    // with reclaim on.
    ASSERT_TRUE(xbox_HeapReclaimEnabled());
    struct block {
        uint32_t size;   // the heap block's bytes
        // Never 0, so the block's own content can't be mistaken for a decommitted range.
        uint8_t fill;
        bool virt;       // from NtAllocateVirtualMemory
    };
    // Sorted by start address, which lets no_overlap find the two neighbours of a new block
    // directly.
    std::map<uint32_t, block> live;
    // Each pair is a half-open range [start, end) in guest addresses, not offsets into the block.
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> zeroed;  // decommitted ranges per block
    const unsigned seed = 20261217u;
    // With a fixed seed the generator gives the same sequence on each run, so the operation number
    // in a failure message can be reached again.
    std::mt19937 rng(seed);
    // Answers 0 to n - 1. n must not be 0, because it is a divisor.
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    uint8_t next_fill = 1;

    // Builds the bytes the block should hold, its fill with the decommitted ranges set to zero,
    // and compares them with guest memory in one go. Ranges may overlap, since zeroing twice
    // changes nothing.
    auto content_ok = [&](uint32_t va, const block &b) {
        std::vector<uint8_t> want(b.size, b.fill);
        for (const auto &z : zeroed[va])
            memset(want.data() + (z.first - va), 0, z.second - z.first);
        return memcmp(host(va), want.data(), b.size) == 0;
    };
    // As the live blocks don't overlap each other, only two need checking: the first one above va
    // and the one at or just below it. A second block at the same address is caught by the latter.
    // The sums are 64-bit, so they can't wrap.
    auto no_overlap = [&](uint32_t va, uint32_t size) {
        auto it = live.upper_bound(va);
        if (it != live.end() && (uint64_t)va + size > it->first)
            return false;
        if (it != live.begin()) {
            --it;
            if ((uint64_t)it->first + it->second.size > va)
                return false;
        }
        return true;
    };
    // Takes a new block into the model. It uses the size the heap reports, not the one requested,
    // so the slack at the end must also be zeroed, free of overlap and kept intact. The zeros are
    // checked before the fill destroys them.
    auto add = [&](uint32_t va, bool virt) {
        const uint32_t size = kernel_call(O_ExQueryPoolBlockSize, {va});
        EXPECT_TRUE(no_overlap(va, size)) << std::hex << va << " " << size;
        EXPECT_TRUE(all_bytes(va, size, 0)) << std::hex << va;
        const uint8_t fill = next_fill;
        // Runs from 1 to 255 and then back to 1, leaving out 0.
        next_fill = next_fill == 255 ? 1 : next_fill + 1;
        memset(host(va), fill, size);
        live[va] = block{size, fill, virt};
        // An earlier block may have started at this address, and its decommitted ranges must not
        // count for the new one.
        zeroed.erase(va);
    };
    // Picks one random live block. If virt is set and the pick came from the pool, it answers 0
    // without trying another, and the caller skips that operation. With virt unset, blocks of both
    // kinds qualify.
    auto any_live = [&](bool virt) -> uint32_t {
        if (live.empty())
            return 0;
        auto it = live.begin();
        std::advance(it, pick((uint32_t)live.size()));
        return it->second.virt == virt || !virt ? it->first : 0;
    };

    int allocs = 0, frees = 0, decommits = 0, refusals = 0;
    for (int op = 0; op < 6000; op++) {
        SCOPED_TRACE(op);
        kernel_call_reset_stack();
        // Kinds 0 to 2 allocate. Above 300 live blocks only kinds 3 to 7 are drawn, which keeps
        // the run from filling the heap.
        const uint32_t kind = live.size() > 300 ? 3 + pick(5) : pick(8);
        if (kind == 0) {
            uint32_t b = 0, s = 0;
            // Three draws in four ask for up to 16 KiB and the fourth for up to 256 KiB, so small
            // and large blocks are mixed.
            const uint32_t want = 1 + pick(pick(4) ? 0x4000 : 0x40000);
            ASSERT_EQ(nt_allocate(0, want, MEM_COMMIT | MEM_RESERVE, &b, &s), 0u);
            // The size written back is the exact request, although the block behind it may be
            // larger.
            EXPECT_EQ(s, want);
            EXPECT_EQ(b & 0xFFF, 0u);
            add(b, true);
            allocs++;
        } else if (kind == 1 || kind == 2) {
            const uint32_t want = 1 + pick(kind == 1 ? 200 : 0x3000);
            const uint32_t va = kind == 1 ? kernel_call(O_ExAllocatePool, {want})
                                          : kernel_call(O_ExAllocatePoolWithTag, {want, 0x74736554u});
            ASSERT_NE(va, 0u);
            EXPECT_EQ(va & 15, 0u);
            add(va, false);
            EXPECT_GE(live[va].size, want);
            allocs++;
        } else if (kind == 3 || kind == 4) {
            // Release: by NtFreeVirtualMemory (virtual blocks) or ExFreePool.
            const uint32_t va = any_live(kind == 3);
            if (!va)
                continue;
            const block b = live[va];
            // The content is checked before the free, the last moment at which it still belongs to
            // this block.
            ASSERT_TRUE(content_ok(va, b)) << std::hex << va;
            if (kind == 3) {
                uint32_t out_size = 0;
                EXPECT_EQ(nt_free(va, 0, MEM_RELEASE, nullptr, &out_size), 0u);
                EXPECT_EQ(out_size, b.size);
            } else {
                EXPECT_EQ(kernel_call(O_ExFreePool, {va}), 0u);
            }
            EXPECT_EQ(kernel_call(O_ExQueryPoolBlockSize, {va}), 0u);
            live.erase(va);
            zeroed.erase(va);
            frees++;
        } else if (kind == 5 || kind == 6) {
            // Decommit a piece of a block: [start, end) as the model computes it.
            const uint32_t va = any_live(false);
            if (!va)
                continue;
            const block b = live[va];
            // One time in three the length is 0, which stands for everything from the offset to
            // the end of the block. Otherwise it is between 1 and what is left.
            const uint32_t off = pick(b.size), len = pick(3) ? pick(b.size - off) + 1 : 0;
            const uint32_t base = va + off;
            const uint32_t s = b.size - off;
            const uint32_t length = len && len < s ? len : s;
            // Rounds the end up to a page and then cuts it at the block's end. A block at 0x10010
            // of 0x800 bytes, decommitted from 0x10110 to its end, rounds to 0x11000 and is cut to
            // 0x10810.
            uint64_t end = ((uint64_t)base + length + 4095) & ~4095ull;
            if (end > (uint64_t)va + b.size)
                end = (uint64_t)va + b.size;
            const uint32_t page = base & ~4095u;
            // The start is rounded down only if that stays inside the block. In a block at
            // 0x10010, base 0x10110 would round to 0x10000 and zero a neighbour's bytes, so the
            // start remains 0x10110.
            const uint32_t start = page >= va ? page : base;
            uint32_t out_base = 0, out_size = 0;
            EXPECT_EQ(nt_free(base, len, MEM_DECOMMIT, &out_base, &out_size), 0u);
            EXPECT_EQ(out_base, start);
            EXPECT_EQ(out_size, (uint32_t)(end - start));
            // Added before the content check, so that check proves both that the range is zero and
            // that the bytes around it survived.
            zeroed[va].push_back({start, (uint32_t)end});
            EXPECT_TRUE(all_bytes(start, end - start, 0));
            EXPECT_TRUE(content_ok(va, b)) << std::hex << va;
            decommits++;
        } else {
            // Refusals: a release inside a block, a bad type, a wrapping range, a pointer outside guest memory.
            const uint32_t va = any_live(false);
            if (!va)
                continue;
            const block b = live[va];
            // Between the second byte and the last one, so it is never the block's start, which
            // would make the release valid.
            const uint32_t inside = va + 1 + pick(b.size - 1);
            // Chooses the kind of bad call and also the entry in the status table below, so the
            // two must stay in the same order.
            const uint32_t which = pick(4);
            uint32_t st = 0;
            if (which == 0)
                st = nt_free(inside, 0, MEM_RELEASE);
            else if (which == 1)
                st = nt_free(va, 0, pick(2) ? 0xC000 : 0x1000);
            else if (which == 2)
                st = nt_free(va, 0xFFFFFFFFu - pick(0x1000), MEM_DECOMMIT);
            else
                st = kernel_call(O_NtFreeVirtualMemory, {0xFE800000u, scratch().size, MEM_RELEASE});
            const uint32_t want[] = {0xC000009Fu, 0xC00000F0u, 0xC00000F0u, 0xC0000005u};
            EXPECT_EQ(st, want[which]) << which;
            // A refused call must not have changed a byte of the block it named.
            EXPECT_TRUE(content_ok(va, b)) << std::hex << va;
            refusals++;
        }
        // Stops at the first failure: once heap and model disagree, later operations would only
        // report the same fault again.
        if (HasFailure())
            break;
    }
    // Every live block still holds what the model says.
    for (const auto &[va, b] : live) {
        EXPECT_TRUE(content_ok(va, b)) << std::hex << va;
        // ExFreePool serves for blocks of both kinds here too. The map itself is left alone while
        // the loop walks it.
        kernel_call(O_ExFreePool, {va});
    }
    // Operations that find no suitable block are skipped, so these floors make sure that the run
    // really exercised each kind.
    EXPECT_GT(allocs, 1000);
    EXPECT_GT(frees, 500);
    EXPECT_GT(decommits, 500);
    EXPECT_GT(refusals, 300);
    RecordProperty("seed", (int)seed);
}
