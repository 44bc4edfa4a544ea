// Memory exports. Pool, system memory, kernel stacks, I/O-space mappings and
// virtual memory come from the guest heap; contiguous memory from the 128 MiB
// contiguous window at guest 0x80000000 (guest physical = address - 0x80000000),
// served by the contiguous allocator; queries are answered from the layout.
// No adapter gives the guest host memory. Page protection goes through the
// platform layer's record, which keeps the guest's own protection apart from
// any watch restriction, so queries answer the guest's view.
#include <cstdio>
#include <cstring>

#include "guest/guest_vmem.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_sync.h"

uint32_t g_fscache_pages = 16;

namespace {

enum : uint32_t {
    CONTIGUOUS_BASE = 0x80000000u,
    CONTIGUOUS_BYTES = 0x08000000u,
    PAGE = 4096,
    REFUSALS_LOGGED = 8,
    REFUSAL_STACK_WORDS = 35,
    ALIAS_WARNINGS = 8,
    RESERVE_CLAMP_FLOOR = 0x10000,
    TOTAL_PAGES = 16384,
    PLENTY_PAGES = 8192,
    STATS_BYTES = 36,
    MBI_BYTES = 28,
    FIRST_GUEST_PAGE = 0x1000,
    CODE_LIMIT = 0x4000000u,
    USER_TOP = 0x7FFDFFFFu,
};

// Statuses beyond those of the object exports (kernel_sync.h).
enum : uint32_t {
    KSTATUS_ACCESS_VIOLATION = 0xC0000005u,
    KSTATUS_NO_MEMORY = 0xC0000017u,
    KSTATUS_INVALID_PAGE_PROTECTION = 0xC0000045u,
    KSTATUS_UNABLE_TO_FREE_VM = 0xC000009Fu,
    KSTATUS_MEMORY_NOT_ALLOCATED = 0xC00000A0u,
    KSTATUS_INVALID_PARAMETER_2 = 0xC00000F0u,
};

// Counters and first-N limits: plain words, a concurrent call may miss a count.
uint32_t s_refusals;           // contiguous refusals
uint32_t s_pinned_refusals;    // pinned requests refused
uint32_t s_alias_warnings;     // allocations above the mapped size
uint32_t s_free_refusals;      // NtFreeVirtualMemory refusals (the first few print)
uint32_t s_protect_refusals;   // protection changes outside the guest windows
unsigned long s_decommits, s_releases;
unsigned long long s_decommitted_bytes;

int within_budget(void) { return g_kernel_call_count.load(std::memory_order_relaxed) <= (int64_t)kernel_log_budget(); }

int within_half_budget(void)
{
    return g_kernel_call_count.load(std::memory_order_relaxed) <= (int64_t)(kernel_log_budget() / 2);
}

uint64_t mapped_size(void) { return g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram; }

uint64_t page_up(uint64_t v) { return (v + PAGE - 1) & ~(uint64_t)(PAGE - 1); }

int in_contiguous(uint32_t va) { return va >= CONTIGUOUS_BASE && va - CONTIGUOUS_BASE < CONTIGUOUS_BYTES; }

// Bytes from va to the end of the live heap block that starts at va; 0 when
// va starts none (the byte before it lies in the same block, or no block holds it).
uint32_t heap_block_at_start(uint32_t va)
{
    const uint32_t s = xbox_HeapBlockSize(va);
    if (!s || (va > 0 && xbox_HeapBlockSize(va - 1) == s + 1))
        return 0;
    return s;
}

// Guest memory the allocators are about to zero or hand out again is
// read-write for the guest: a page the title protected stays no trap for the
// allocator's own writes.
void guest_rw_again(uint32_t va, uint64_t size)
{
    if (!size)
        return;
    const uint64_t first = va & ~(uint64_t)(PAGE - 1), end = page_up((uint64_t)va + size);
    for (uint64_t p = first; p < end; p += PAGE) {
        if (plat_vmem_query(kernel_host((uint32_t)p)) != PLAT_PROT_RW) {
            plat_vmem_protect(kernel_host((uint32_t)first), end - first, PLAT_PROT_RW, nullptr);
            return;
        }
    }
}

// Dispatcher objects in guest memory that goes away lose their host objects.
void forget_range(uint32_t va, uint64_t size)
{
    if (size)
        ke_shadow_release_range(va, (uint32_t)size);
}

// Heap free of a pool, system-memory, stack or mapping block: a block start
// releases the block's shadows and protections first; any other address is
// ignored by the heap.
void heap_release(uint32_t va)
{
    const uint32_t s = heap_block_at_start(va);
    forget_range(va, s);
    guest_rw_again(va, s);
    xbox_HeapFree(va);
}

// A guest range for a protection change, clamped to the mapped guest windows
// (RAM above page 0 and the contiguous window). 0 when its start lies outside
// them (apertures, mirrors, page 0, the area above RAM).
int protect_range(uint32_t va, uint32_t size, uint32_t *out_size, const char *name)
{
    const uint64_t len = size ? size : 1;
    uint64_t end = 0;
    if (va >= FIRST_GUEST_PAGE && va < mapped_size())
        end = mapped_size();
    else if (in_contiguous(va))
        end = (uint64_t)CONTIGUOUS_BASE + CONTIGUOUS_BYTES;
    if (!end) {
        if (s_protect_refusals < REFUSALS_LOGGED) {
            s_protect_refusals++;
            xbox_log(XBOX_LOG_WARN, "XBOX", "%s: 0x%08X (%u bytes) is outside guest RAM and contiguous memory; refused",
                     name, va, size);
        }
        return 0;
    }
    *out_size = (uint32_t)((uint64_t)va + len > end ? end - va : len);
    return 1;
}

// The guest's protection value for the record's view of a page.
uint32_t guest_prot_of(plat_prot p) { return p == PLAT_PROT_RW ? 0x04u : p == PLAT_PROT_READ ? 0x02u : 0x01u; }

int single_prot(uint32_t kind)
{
    return kind == 0x01 || kind == 0x02 || kind == 0x04 || kind == 0x08 || kind == 0x10 || kind == 0x20 || kind == 0x40;
}

// A guest out-pointer that the adapter reads and writes: null, or a word of writable guest memory.
int word_ok(uint32_t va, const char *name) { return !va || bridge_buf_ok(va, 4, name); }

uint32_t read_word(uint32_t va) { return va ? kernel_rd32(va) : 0; }

void write_word(uint32_t va, uint32_t v)
{
    if (va)
        kernel_wr32(va, v);
}

// The frees of pool, system memory, stacks and I/O-space blocks: the heap
// block at stdcall argument n; eax 0.
void free_argument(uint32_t n)
{
    heap_release(kernel_arg(n));
    g_regs.eax = 0;
}

} // namespace

// ---- Pool, system memory, kernel stacks, I/O space -----------------------------------------------

void bridge_ExAllocatePool(void)
{
    const uint32_t size = kernel_arg(0);
    const uint32_t va = xbox_HeapAlloc(size, 16);
    if (within_budget())
        fprintf(stderr, "  [KERNEL] ExAllocatePool: size=%u → Xbox VA 0x%08X\n", size, va);
    g_regs.eax = va;
}

void bridge_ExAllocatePoolWithTag(void)
{
    const uint32_t size = kernel_arg(0), tag = kernel_arg(1);
    const uint32_t va = xbox_HeapAlloc(size, 16);
    if (within_budget()) {
        char c[4];
        for (int i = 0; i < 4; i++) {
            const uint8_t b = (uint8_t)(tag >> (8 * i));
            c[i] = b >= 0x20 && b < 0x7F ? (char)b : '?';
        }
        fprintf(stderr, "  [KERNEL] ExAllocatePoolWithTag: size=%u tag='%c%c%c%c' → Xbox VA 0x%08X\n", size, c[0], c[1],
                c[2], c[3], va);
    }
    g_regs.eax = va;
}

void bridge_ExFreePool(void) { free_argument(0); }

void bridge_ExQueryPoolBlockSize(void) { g_regs.eax = xbox_HeapBlockSize(kernel_arg(0)); }

void bridge_MmAllocateSystemMemory(void)
{
    const uint32_t size = kernel_arg(0);
    uint32_t va = 0;
    if (size) {
        va = xbox_HeapAlloc(size, PAGE);
        if (!va)
            fprintf(stderr, "  [KERNEL] MmAllocateSystemMemory: %u bytes REFUSED\n", size);
    }
    g_regs.eax = va;
}

void bridge_MmFreeSystemMemory(void) { free_argument(0); }

void bridge_MmCreateKernelStack(void)
{
    const uint32_t size = kernel_arg(0);
    const uint32_t block = xbox_HeapAlloc(size, 16);
    g_regs.eax = block ? block + size : 0;
}

void bridge_MmDeleteKernelStack(void) { free_argument(1); }

void bridge_MmMapIoSpace(void)
{
    const uint32_t phys = kernel_arg(0), size = kernel_arg(1);
    const uint32_t va = xbox_HeapAlloc(size, PAGE);
    fprintf(stderr, "  [KERNEL] MmMapIoSpace: phys=0x%08X size=%u → Xbox VA 0x%08X\n", phys, size, va);
    g_regs.eax = va;
}

void bridge_MmUnmapIoSpace(void) { free_argument(0); }

void bridge_MmDbgAllocateMemory(void)
{
    const uint32_t size = kernel_arg(0);
    g_regs.eax = size ? xbox_HeapAlloc(size, 16) : 0;
}

void bridge_MmDbgFreeMemory(void) { free_argument(0); }

void bridge_MmDbgQueryAvailablePages(void) { g_regs.eax = 0x10000; }

void bridge_MmDbgWriteCheck(void) { g_regs.eax = kernel_arg(0); }

void bridge_FscSetCacheSize(void)
{
    g_fscache_pages = kernel_arg(0);
    g_regs.eax = 0;
}

void bridge_FscGetCacheSize(void) { g_regs.eax = g_fscache_pages; }

// ---- Contiguous memory ---------------------------------------------------------------------------

void bridge_MmAllocateContiguousMemory(void)
{
    const uint32_t size = kernel_arg(0);
    const uint32_t va = xbox_ContiguousAlloc(size, PAGE);
    if (within_half_budget())
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemory: size=%u → Xbox VA 0x%08X\n", size, va);
    g_regs.eax = va;
}

// A pinned request names the physical address it wants: it must lie in the
// contiguous window and must not overlap a block that is handed out.
static uint32_t contiguous_pinned(uint32_t size, uint32_t low)
{
    const uint32_t va = CONTIGUOUS_BASE + low;
    const char *why = nullptr;
    if ((uint64_t)low + size > CONTIGUOUS_BYTES) {
        why = "runs past the contiguous window";
    } else if (size) {
        const uint8_t *map = xbox_ContiguousPageMap();
        for (uint64_t p = low / PAGE; p <= ((uint64_t)low + size - 1) / PAGE && !why; p++)
            if (__atomic_load_n(&map[p], __ATOMIC_RELAXED) != XBOX_CONTIG_PAGE_FREE)
                why = "overlaps a live block";
    }
    if (why) {
        if (s_pinned_refusals < REFUSALS_LOGGED) {
            s_pinned_refusals++;
            fprintf(stderr, "  [CONTIG] pinned request refused: phys 0x%08X size=%u %s\n", low, size, why);
        }
        return 0;
    }
    if (!bridge_buf_ok(va, size, "MmAllocateContiguousMemoryEx"))
        return 0;
    guest_rw_again(va, size);
    memset(kernel_host(va), 0, size);
    xbox_ContiguousClaim(va, size);
    if (within_half_budget())
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X -> Xbox VA 0x%08X (zeroed)\n",
                size, low, va);
    return va;
}

void bridge_MmAllocateContiguousMemoryEx(void)
{
    const uint32_t size = kernel_arg(0), low = kernel_arg(1), high = kernel_arg(2);
    const uint32_t align = kernel_arg(3), protect = kernel_arg(4);

    if (low >= 1 && low <= high && high - low + 1 <= size + PAGE) {
        g_regs.eax = contiguous_pinned(size, low);
        return;
    }
    if (high < low) {
        g_regs.eax = 0;
        return;
    }
    const uint32_t effective = align > PAGE ? align : PAGE;
    const uint32_t va = xbox_ContiguousAllocEx(size, effective, low, high);
    if (!va && s_refusals < REFUSALS_LOGGED) {
        s_refusals++;
        fprintf(stderr, "  [CONTIG] refused: caller 0x%08X size=%u low=0x%08X high=0x%08X align=%u prot=0x%X stack:",
                g_xbox_kernel_caller, size, low, high, effective, protect);
        for (uint32_t i = 0; i < REFUSAL_STACK_WORDS; i++) {
            const uint32_t at = g_regs.esp + 20 + 4 * i;
            fprintf(stderr, " %08X", recomp_guest_readable(at, 4) ? kernel_rd32(at) : 0u);
        }
        fprintf(stderr, "\n");
    }
    if (within_half_budget())
        fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u → Xbox VA 0x%08X\n", size, effective,
                va);
    g_regs.eax = va;
}

void bridge_MmFreeContiguousMemory(void)
{
    const uint32_t va = kernel_arg(0);
    if (in_contiguous(va)) {
        // A block start (its first page, page-aligned) gives back its objects and protections.
        const uint32_t s = (va & (PAGE - 1)) ? 0 : xbox_ContiguousBlockSize(va);
        const uint32_t before = va > CONTIGUOUS_BASE ? xbox_ContiguousBlockSize(va - PAGE) : 0;
        if (s && before != s + PAGE) {
            forget_range(va, s);
            guest_rw_again(va, s);
        }
        xbox_ContiguousFree(va);
    } else {
        heap_release(va);
    }
    g_regs.eax = 0;
}

void bridge_MmClaimGpuInstanceMemory(void)
{
    const uint32_t size = kernel_arg(0), padding = kernel_arg(1);
    if (padding && bridge_buf_ok(padding, 4, "MmClaimGpuInstanceMemory"))
        kernel_wr32(padding, 0);
    g_regs.eax = size == 0xFFFFFFFFu ? 0x87FE0000u : 0x88000000u - size;
}

void bridge_MmGetPhysicalAddress(void)
{
    const uint32_t va = kernel_arg(0);
    if (in_contiguous(va)) {
        g_regs.eax = va - CONTIGUOUS_BASE;
        return;
    }
    xbox_PhysNoteRamName(va);
    g_regs.eax = va;
}

void bridge_MmQueryAllocationSize(void)
{
    const uint32_t va = kernel_arg(0);
    const uint32_t s = xbox_ContiguousBlockSize(va);
    g_regs.eax = s ? s : xbox_HeapBlockSize(va);
}

void bridge_MmLockUnlockBufferPages(void) { g_regs.eax = 0; }

void bridge_MmLockUnlockPhysicalPage(void) { g_regs.eax = 0; }

void bridge_MmIsAddressValid(void) { g_regs.eax = 1; }

// ---- Protection and statistics -------------------------------------------------------------------

void bridge_MmQueryAddressProtect(void)
{
    const uint32_t va = kernel_arg(0);
    g_regs.eax = va ? guest_prot_of(plat_vmem_query(kernel_host(va))) : 0;
}

void bridge_MmSetAddressProtect(void)
{
    const uint32_t va = kernel_arg(0), size = kernel_arg(1), protect = kernel_arg(2);
    uint32_t length = 0;
    g_regs.eax = 0;
    if (!va || !protect_range(va, size, &length, "MmSetAddressProtect"))
        return;
    const uint32_t kind = single_prot(protect & 0xFF) ? protect & 0xFF : 0x04;
    plat_vmem_protect(kernel_host(va), length, guest_vmem_host_prot(kind), nullptr);
}

void bridge_MmQueryStatistics(void)
{
    const uint32_t record = kernel_arg(0);
    uint64_t available = 0;
    if (!record || !bridge_buf_ok(record, STATS_BYTES, "MmQueryStatistics")) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    if (!plat_vmem_host_available(&available)) {
        g_regs.eax = KSTATUS_UNSUCCESSFUL;
        return;
    }
    const uint64_t pages = available / PAGE;
    memset(kernel_host(record), 0, STATS_BYTES);
    kernel_wr32(record, STATS_BYTES);
    kernel_wr32(record + 4, TOTAL_PAGES);
    kernel_wr32(record + 8, pages <= TOTAL_PAGES ? (uint32_t)pages : PLENTY_PAGES);
    g_regs.eax = KSTATUS_SUCCESS;
}

void bridge_NtProtectVirtualMemory(void)
{
    const uint32_t base_ptr = kernel_arg(0), size_ptr = kernel_arg(1), protect = kernel_arg(2);
    const uint32_t old_ptr = kernel_arg(3);
    g_regs.eax = KSTATUS_ACCESS_VIOLATION;
    if (!word_ok(base_ptr, "NtProtectVirtualMemory") || !word_ok(size_ptr, "NtProtectVirtualMemory") ||
        !word_ok(old_ptr, "NtProtectVirtualMemory"))
        return;
    const uint32_t base = read_word(base_ptr), size = read_word(size_ptr);
    // The host refuses anything but one access kind with cache attributes.
    const uint32_t kind = protect & 0xFF;
    if ((!single_prot(kind) && kind != 0x80) || (protect & ~0x7FFu))
        return;
    uint32_t length = 0;
    plat_prot old = PLAT_PROT_NONE;
    if (!protect_range(base, size, &length, "NtProtectVirtualMemory") ||
        !plat_vmem_protect(kernel_host(base), length, guest_vmem_host_prot(kind), &old))
        return;
    write_word(old_ptr, guest_prot_of(old));
    g_regs.eax = KSTATUS_SUCCESS;
}

// ---- Virtual memory ------------------------------------------------------------------------------

void bridge_NtAllocateVirtualMemory(void)
{
    const uint32_t base_ptr = kernel_arg(0), size_ptr = kernel_arg(2);
    const uint32_t type = kernel_arg(3), protect = kernel_arg(4);
    if (!word_ok(base_ptr, "NtAllocateVirtualMemory") || !word_ok(size_ptr, "NtAllocateVirtualMemory")) {
        g_regs.eax = KSTATUS_ACCESS_VIOLATION;
        return;
    }
    uint32_t base = read_word(base_ptr), size = read_word(size_ptr);
    if (within_budget())
        fprintf(stderr, "  [KERNEL] NtAllocateVirtualMemory: base=0x%08X size=%u type=0x%X prot=0x%X\n", base, size,
                type, protect);
    if (base_ptr && size_ptr) {
        uint32_t status = 0;
        if (guest_vmem_allocate(&base, &size, type, protect, &status)) {
            if (within_budget())
                fprintf(stderr, "  [KERNEL] NtAllocateVirtualMemory (extended VMA): base=0x%08X size=%u status=0x%08X\n",
                        base, size, status);
            if (status == KSTATUS_SUCCESS) {
                kernel_wr32(base_ptr, base);
                kernel_wr32(size_ptr, size);
            }
            g_regs.eax = status;
            return;
        }
    }
    if (!size) {
        g_regs.eax = KSTATUS_INVALID_PAGE_PROTECTION;
        return;
    }
    if (base >= mapped_size() && s_alias_warnings < ALIAS_WARNINGS) {
        s_alias_warnings++;
        fprintf(stderr, "  [KERNEL] WARNING: allocation at 0x%08X is above %u MB mapped; it aliases 0x%08X\n", base,
                (uint32_t)(mapped_size() >> 20), (uint32_t)(base % mapped_size()));
    }
    if (base && !(type & GUEST_MEM_RESERVE)) {
        if (within_budget())
            fprintf(stderr, "  [KERNEL] → MEM_COMMIT on existing region 0x%08X, no-op\n", base);
        g_regs.eax = KSTATUS_SUCCESS;
        return;
    }
    uint32_t va = xbox_HeapAlloc(size, PAGE);
    if (!va && (type & GUEST_MEM_RESERVE) && !(type & GUEST_MEM_COMMIT)) {
        va = xbox_ReserveAlloc(size, PAGE);
        if (va) {
            fprintf(stderr, "  [KERNEL] NtAllocateVirtualMemory: reserve of %u granted at 0x%08X above RAM\n", size, va);
        } else if (size > RESERVE_CLAMP_FLOOR) {
            for (uint32_t tried = size / 2;; tried /= 2) {
                va = xbox_HeapAlloc(tried, PAGE);
                if (va) {
                    fprintf(stderr,
                            "  [KERNEL] NtAllocateVirtualMemory: reserve of %u clamped to %u (heap cannot back the full "
                            "range)\n",
                            size, tried);
                    size = tried;
                    break;
                }
                if (tried <= RESERVE_CLAMP_FLOOR)
                    break;
            }
        }
    }
    if (!va) {
        g_regs.eax = KSTATUS_NO_MEMORY;
        return;
    }
    write_word(base_ptr, va);
    write_word(size_ptr, size);
    g_regs.eax = KSTATUS_SUCCESS;
}

// A refusal of NtFreeVirtualMemory: the status every time, the line for the first few.
static uint32_t free_refused(uint32_t status, uint32_t base, uint32_t size, uint32_t type)
{
    if (++s_free_refusals <= REFUSALS_LOGGED) {
        if (status == KSTATUS_INVALID_PARAMETER_2)
            fprintf(stderr, "  [KERNEL] NtFreeVirtualMemory: base=0x%08X size=%u type=0x%X refused (bad type/size)\n",
                    base, size, type);
        else if (status == KSTATUS_MEMORY_NOT_ALLOCATED)
            fprintf(stderr, "  [KERNEL] NtFreeVirtualMemory: base=0x%08X type=0x%X outside guest memory\n", base, type);
        else
            fprintf(stderr, "  [KERNEL] NtFreeVirtualMemory: base=0x%08X release inside a block refused\n", base);
    }
    return status;
}

// Zeroes [start, end) of guest memory that stays usable: its objects go, it is read-write again.
static void decommit_zero(uint32_t start, uint64_t length)
{
    forget_range(start, length);
    guest_rw_again(start, length);
    memset(kernel_host(start), 0, length);
}

// Pointers are checked before anything is read through them, and the range is
// computed in 64 bits: one that wraps past 4 GiB is refused.
static uint32_t free_virtual(uint32_t base_ptr, uint32_t size_ptr, uint32_t type)
{
    if (!base_ptr || !size_ptr || !bridge_buf_ok(base_ptr, 4, "NtFreeVirtualMemory") ||
        !bridge_buf_ok(size_ptr, 4, "NtFreeVirtualMemory"))
        return KSTATUS_ACCESS_VIOLATION;
    uint32_t base = kernel_rd32(base_ptr), size = kernel_rd32(size_ptr), status = 0;
    if (guest_vmem_free(&base, &size, type, &status)) {
        if (status == KSTATUS_SUCCESS) {
            kernel_wr32(base_ptr, base);
            kernel_wr32(size_ptr, size);
        }
        return status;
    }
    const int release = type == GUEST_MEM_RELEASE;
    if ((type != GUEST_MEM_DECOMMIT && !release) || (release && size) ||
        (uint64_t)base + size > 0x100000000ull)
        return free_refused(KSTATUS_INVALID_PARAMETER_2, base, size, type);

    // With reclaim on, a base inside a live heap block works on that block.
    const uint32_t s = xbox_HeapReclaimEnabled() ? xbox_HeapBlockSize(base) : 0;
    if (s) {
        if (release) {
            if (!heap_block_at_start(base))
                return KSTATUS_UNABLE_TO_FREE_VM;
            heap_release(base);
            kernel_wr32(size_ptr, s);
            return KSTATUS_SUCCESS;
        }
        const uint32_t length = size && size < s ? size : s;
        const uint64_t end_max = (uint64_t)base + s;
        const uint64_t end = page_up((uint64_t)base + length) < end_max ? page_up((uint64_t)base + length) : end_max;
        const uint32_t page = base & ~(PAGE - 1);
        const uint32_t start = page != base && xbox_HeapBlockSize(page) == s + (base - page) ? page : base;
        decommit_zero(start, end - start);
        kernel_wr32(base_ptr, start);
        kernel_wr32(size_ptr, (uint32_t)(end - start));
        return KSTATUS_SUCCESS;
    }

    const uint32_t page = base & ~(PAGE - 1);
    if (page < g_xbox_stack_base + g_xbox_stack_size || page >= mapped_size())
        return free_refused(KSTATUS_MEMORY_NOT_ALLOCATED, base, size, type);
    const uint32_t block = xbox_HeapBlockSize(page);
    uint32_t out_size = 0;
    if (release) {
        if ((base & (PAGE - 1)) || (block && !heap_block_at_start(page)))
            return free_refused(KSTATUS_UNABLE_TO_FREE_VM, base, size, type);
        if (block)
            heap_release(page);
        s_releases++;
        out_size = block;
    } else {
        uint64_t end = page_up((uint64_t)base + (size ? size : block));
        if (end > mapped_size())
            end = mapped_size();
        uint64_t length = end - page;
        if (block && length > block)
            length = block;
        decommit_zero(page, length);
        s_decommits++;
        s_decommitted_bytes += length;
        out_size = (uint32_t)length;
    }
    kernel_wr32(base_ptr, page);
    kernel_wr32(size_ptr, out_size);
    const unsigned long done = s_decommits + s_releases;
    if (within_budget() || done <= 4 || done % 16384 == 0)
        fprintf(stderr, "  [KERNEL] NtFreeVirtualMemory: base=0x%08X size=%u type=0x%X (decommits=%lu/%llu KB releases=%lu)\n",
                page, out_size, type, s_decommits, s_decommitted_bytes / 1024, s_releases);
    return KSTATUS_SUCCESS;
}

void bridge_NtFreeVirtualMemory(void) { g_regs.eax = free_virtual(kernel_arg(0), kernel_arg(1), kernel_arg(2)); }

void bridge_NtQueryVirtualMemory(void)
{
    const uint32_t base = kernel_arg(0), record = kernel_arg(1);
    if (!record) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    if (!bridge_buf_ok(record, MBI_BYTES, "NtQueryVirtualMemory")) {
        g_regs.eax = KSTATUS_ACCESS_VIOLATION;
        return;
    }
    guest_memory_basic_information mbi;
    if (guest_vmem_query(base, &mbi)) {
        memcpy(kernel_host(record), &mbi, sizeof mbi);
        g_regs.eax = KSTATUS_SUCCESS;
        return;
    }
    {
        const uint32_t page = base & ~(PAGE - 1);
        mbi = guest_memory_basic_information{page, page, 4, 0, GUEST_MEM_COMMIT, 4, GUEST_MEM_PRIVATE};
        if (page < g_xbox_code_lo || page > CODE_LIMIT - 1) {
            mbi.state = GUEST_MEM_FREE;
            mbi.allocation_protect = 0;
            mbi.type = 0;
            mbi.region_size = PAGE;
            if (guest_vmem_active() && page < g_xbox_code_lo)
                mbi.region_size = g_xbox_code_lo - page;
            else if (guest_vmem_active() && page > USER_TOP)
                mbi.region_size = 0xFFFFFFFFu - page;
        } else {
            mbi.region_size = CODE_LIMIT - page;
        }
    }
    memcpy(kernel_host(record), &mbi, sizeof mbi);
    if (within_budget())
        fprintf(stderr, "  [KERNEL] NtQueryVirtualMemory: base=0x%08X -> state=0x%X size=%u\n", base, mbi.state,
                mbi.region_size);
    g_regs.eax = KSTATUS_SUCCESS;
}
