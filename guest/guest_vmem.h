// Guest memory handed out at run time: the guest heap in guest RAM, the
// contiguous page allocator of the 128 MiB contiguous window at 0x80000000,
// the physical-name notes, and the optional extended virtual memory area above
// the RAM mirrors (RECOMP_EXT_VMA).
//
// All allocators take and return guest addresses (u32; 0 means failure) of
// zero-filled memory. Guest-supplied sizes and alignments are computed in
// 64-bit arithmetic: a request too large for the arena answers 0 and changes
// nothing; an alignment that is not a power of two is raised to the next one.
#pragma once
#include <cstdint>

#include "platform/plat_vmem.h"

// ---- Set-up ----------------------------------------------------------------------------------

// Sets up the heap and the contiguous allocator for a freshly built address
// space: the heap runs from heap_start to ram_end (the end of guest RAM), the
// contiguous page map starts empty except for page 0 and the page of the fake
// kernel header (both reserved). Reads RECOMP_HEAP_RECLAIM and
// RECOMP_CONTIG_AVOID_IMAGE. Guest memory must be reachable through
// g_xbox_mem_offset. guest_vmem_init calls it with the layout's values.
void guest_alloc_init(uint32_t heap_start, uint64_t ram_end);
// Forgets the address space: every allocator answers 0 until the next set-up.
void guest_alloc_shutdown(void);

// ---- Guest heap --------------------------------------------------------------------------------

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t align);
// 0 and addresses that start no live block are ignored.
void xbox_HeapFree(uint32_t va);
// Bytes from va to the end of the live block that contains it, 0 when none.
uint32_t xbox_HeapBlockSize(uint32_t va);
// 1 when RECOMP_HEAP_RECLAIM is set (freed blocks are split and merged).
int xbox_HeapReclaimEnabled(void);
// Bump allocation in the mapped range above the total RAM (none in this
// system: the map size equals the total RAM); align 0 means 4096.
uint32_t xbox_ReserveAlloc(uint32_t size, uint32_t align);

// Bookkeeping for reports and tests.
struct xbox_heap_stats {
    uint32_t start, end;       // the heap's range
    uint32_t next;             // next free address of the bump allocator
    int blocks;                // blocks counted against the limit of 65,536: live and free ones
                               // and, without reclaim, the merged-away holes
    int live_blocks;
    uint32_t bump_allocs, frees, matched_frees;
    uint64_t node_bytes;       // host memory of the bookkeeping (its high-water mark)
};
void xbox_HeapStats(xbox_heap_stats *out);

// ---- Contiguous allocator ---------------------------------------------------------------------

enum : uint32_t {
    XBOX_CONTIG_PAGES = 32768,          // 4 KiB pages of the window
    XBOX_CONTIG_TOP_PAGES = 32,         // the window's top pages, never handed out by an allocation
    XBOX_CONTIG_PAGE_FREE = 0,
    XBOX_CONTIG_PAGE_ALLOCATED = 1,
    XBOX_CONTIG_PAGE_RESERVED = 2,
};

// Guest address (0x80000000 + physical) or 0. The block lies within
// [lowest, highest] physical as far as the window allows.
uint32_t xbox_ContiguousAllocEx(uint32_t size, uint32_t align, uint32_t lowest, uint32_t highest);
uint32_t xbox_ContiguousAlloc(uint32_t size, uint32_t align);
// Marks the free pages of a range allocated (pinned requests at a fixed address).
void xbox_ContiguousClaim(uint32_t va, uint32_t size);
// 1 when va is in the window and was freed (or reclaim is off), else 0.
int xbox_ContiguousFree(uint32_t va);
// Bytes from va to the end of its block, 0 outside the window or on a page not allocated.
uint32_t xbox_ContiguousBlockSize(uint32_t va);
// Physical end of the highest page ever allocated or claimed.
uint32_t xbox_ContiguousAllocatedBytes(void);
// The page map, one byte per page (XBOX_CONTIG_PAGE_*); readers need no lock.
const uint8_t *xbox_ContiguousPageMap(void);
uint32_t xbox_ContiguousInUseBytes(void);

struct xbox_contig_stats {
    uint32_t in_use_pages, peak_pages;
    uint32_t high_water;       // bytes
    uint32_t hint;             // first-free hint (0x8000 and up: none)
    uint32_t allocs, frees, claims;
};
void xbox_ContiguousStats(xbox_contig_stats *out);

// ---- Physical-name notes ------------------------------------------------------------------------

// The title took the physical address of this guest page: a device handed
// that physical address must read RAM (or the image) at the same address,
// not the contiguous window.
void xbox_PhysNoteRamName(uint32_t va);
const uint8_t *xbox_PhysRamNameMap(void);    // 32768 bytes, pages of the low 128 MiB
const uint8_t *xbox_PhysImageNameMap(void);  // the same for image pages

// ---- Extended virtual memory ------------------------------------------------------------------
// Each call answers 0 (not handled: the caller takes its own path) or 1
// (handled, with an NTSTATUS in *status).

enum : uint32_t {
    GUEST_MEM_COMMIT = 0x1000,
    GUEST_MEM_RESERVE = 0x2000,
    GUEST_MEM_DECOMMIT = 0x4000,
    GUEST_MEM_RELEASE = 0x8000,
    GUEST_MEM_FREE = 0x10000,
    GUEST_MEM_PRIVATE = 0x20000,
    GUEST_VMEM_LIMIT = 0x7FFE0000,      // end of the guest's user space
};

enum : uint32_t {
    GUEST_STATUS_SUCCESS = 0,
    GUEST_STATUS_INVALID_PARAMETER = 0xC000000D,
    GUEST_STATUS_NO_MEMORY = 0xC0000017,
    GUEST_STATUS_CONFLICTING_ADDRESSES = 0xC0000018,
};

// The guest's MEMORY_BASIC_INFORMATION (28 bytes).
struct guest_memory_basic_information {
    uint32_t base_address;
    uint32_t allocation_base;
    uint32_t allocation_protect;
    uint32_t region_size;
    uint32_t state;
    uint32_t protect;
    uint32_t type;
};
static_assert(sizeof(guest_memory_basic_information) == 28, "guest MEMORY_BASIC_INFORMATION");

// Called by the address-space layout once the window is built: sets up the
// heap and the contiguous allocator (guest_alloc_init) and, with
// RECOMP_EXT_VMA set, the extended area from first_address up to 0x7FFE0000.
void guest_vmem_init(uint8_t *window_base, uint64_t map_size, uint64_t first_address);
void guest_vmem_shutdown(void);
int guest_vmem_active(void);
int guest_vmem_allocate(uint32_t *base, uint32_t *size, uint32_t allocation_type, uint32_t protect,
                        uint32_t *status);
int guest_vmem_free(uint32_t *base, uint32_t *size, uint32_t free_type, uint32_t *status);
int guest_vmem_query(uint32_t va, guest_memory_basic_information *out);
// The host protection that serves a guest page protection (its low byte):
// never host execute; execute and execute-read give read-only, execute-read-write read-write.
plat_prot guest_vmem_host_prot(uint32_t protect);
