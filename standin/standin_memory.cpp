// The stand-in's "memory" scenario, in the form of translated code (see
// standin_memory.h). Kernel calls go through the image's import slots.
#include "standin/standin_memory.h"

#include <cstdio>

#include "standin/standin_guest.h"

enum : uint32_t {
    SLOT_EX_ALLOCATE_POOL_WITH_TAG = 0x0002100Cu,
    SLOT_EX_FREE_POOL = 0x00021010u,
    SLOT_MM_ALLOCATE_CONTIGUOUS = 0x00021038u,
    SLOT_EX_QUERY_POOL_BLOCK_SIZE = 0x000210A8u,
    SLOT_MM_FREE_CONTIGUOUS = 0x000210ACu,
    SLOT_MM_GET_PHYSICAL_ADDRESS = 0x000210B0u,
    SLOT_MM_QUERY_ADDRESS_PROTECT = 0x000210B4u,
    SLOT_MM_SET_ADDRESS_PROTECT = 0x000210B8u,
    SLOT_NT_ALLOCATE_VIRTUAL_MEMORY = 0x000210BCu,
    SLOT_NT_FREE_VIRTUAL_MEMORY = 0x000210C0u,
    SLOT_NT_QUERY_VIRTUAL_MEMORY = 0x000210C4u,
    SLOT_MM_QUERY_STATISTICS = 0x000210C8u,

    // The frame below ebp.
    FRAME_BYTES = 256,
    TEXT_OFFSET = 0,      // 128 bytes of message text
    BASE_OFFSET = 128,    // base word of the virtual-memory calls
    SIZE_OFFSET = 132,    // size word
    MBI_OFFSET = 144,     // 28-byte memory information
    STATS_OFFSET = 176,   // 36-byte memory statistics

    MEM_COMMIT = 0x1000,
    MEM_RESERVE = 0x2000,
    MEM_DECOMMIT = 0x4000,
    MEM_RELEASE = 0x8000,
    PAGE_READONLY = 0x02,
    PAGE_READWRITE = 0x04,
    PAGE_EXECUTE_READWRITE = 0x40,
    VM_BYTES = 0x6000,
    POOL_BYTES = 200,
    POOL_TAG = 0x206D654Du,  // 'Mem '
};


static int all_bytes(uint32_t va, uint32_t size, uint8_t v)
{
    for (uint32_t i = 0; i < size; i++)
        if (sg_rd8(va + i) != v)
            return 0;
    return 1;
}

static void fill(uint32_t va, uint32_t size, uint8_t v)
{
    for (uint32_t i = 0; i < size; i++)
        sg_wr8(va + i, v);
}

// NtFreeVirtualMemory(&base, &size, type) with the two words set first.
static uint32_t nt_free(uint32_t words, uint32_t base, uint32_t size, uint32_t type, uint32_t return_address)
{
    sg_wr32(words, base);
    sg_wr32(words + 4, size);
    sg_push(type);
    sg_push(words + 4);
    sg_push(words);
    return sg_kcall(SLOT_NT_FREE_VIRTUAL_MEMORY, return_address);
}

// MmSetAddressProtect(va, size, protection), then MmQueryAddressProtect(va).
static uint32_t protect_and_query(uint32_t va, uint32_t size, uint32_t protection, uint32_t return_address)
{
    sg_push(protection);
    sg_push(size);
    sg_push(va);
    sg_kcall(SLOT_MM_SET_ADDRESS_PROTECT, return_address);
    sg_push(va);
    return sg_kcall(SLOT_MM_QUERY_ADDRESS_PROTECT, return_address + 8);
}

// game main of the "memory" scenario.
void sub_00014000(void)
{
    sg_enter();
    g_regs.esp -= FRAME_BYTES;
    const uint32_t frame = g_regs.esp;
    const uint32_t text = frame + TEXT_OFFSET, words = frame + BASE_OFFSET;
    const uint32_t mbi = frame + MBI_OFFSET, stats = frame + STATS_OFFSET;
    sg_wr32(STANDIN_FAILURES_VA, 0);

    // A tagged pool block: 16-aligned, zeroed, at least as large as asked.
    sg_push(POOL_TAG);
    sg_push(POOL_BYTES);
    const uint32_t pool = sg_kcall(SLOT_EX_ALLOCATE_POOL_WITH_TAG, 0x00014020);
    standin_check(pool != 0 && (pool & 15) == 0 && all_bytes(pool, POOL_BYTES, 0), "a zeroed pool block", text,
                  0x00014028);
    sg_push(pool);
    standin_check(sg_kcall(SLOT_EX_QUERY_POOL_BLOCK_SIZE, 0x00014030) >= POOL_BYTES, "the pool block's size", text,
                  0x00014038);
    fill(pool, POOL_BYTES, 0xA5);
    sg_push(pool);
    sg_kcall(SLOT_EX_FREE_POOL, 0x00014040);

    // Virtual memory: NtAllocateVirtualMemory(&base, 0, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE).
    sg_wr32(words, 0);
    sg_wr32(words + 4, VM_BYTES);
    sg_push(PAGE_READWRITE);
    sg_push(MEM_COMMIT | MEM_RESERVE);
    sg_push(words + 4);
    sg_push(0);
    sg_push(words);
    const uint32_t status = sg_kcall(SLOT_NT_ALLOCATE_VIRTUAL_MEMORY, 0x00014060);
    const uint32_t vm = sg_rd32(words);
    standin_check(status == 0 && vm != 0 && (vm & 0xFFF) == 0 && sg_rd32(words + 4) == VM_BYTES,
                  "virtual memory committed", text, 0x00014068);
    if (status == 0 && vm) {
        fill(vm, VM_BYTES, 0x3C);
        // The second and third pages decommitted: they read as zeros, the rest keeps its bytes.
        standin_check(nt_free(words, vm + 0x1000, 0x2000, MEM_DECOMMIT, 0x00014080) == 0 &&
                          sg_rd32(words) == vm + 0x1000 && sg_rd32(words + 4) == 0x2000,
                      "a decommit", text, 0x00014088);
        standin_check(all_bytes(vm + 0x1000, 0x2000, 0) && all_bytes(vm, 0x1000, 0x3C) &&
                          all_bytes(vm + 0x3000, 0x3000, 0x3C),
                      "zeros where decommitted, the rest kept", text, 0x00014090);
        // Read-only and back; execute is never granted, the query answers read-write.
        standin_check(protect_and_query(vm, 0x1000, PAGE_READONLY, 0x000140A0) == PAGE_READONLY,
                      "a read-only page", text, 0x000140B0);
        standin_check(sg_rd8(vm + 0x10) == 0x3C, "reading a read-only page", text, 0x000140B8);
        standin_check(protect_and_query(vm, 0x1000, PAGE_EXECUTE_READWRITE, 0x000140C0) == PAGE_READWRITE,
                      "a read-write page", text, 0x000140D0);
        sg_wr8(vm + 0x10, 0x3D);
        // A release inside the block is refused; the release of the block gives its size back.
        standin_check(nt_free(words, vm + 0x1000, 0, MEM_RELEASE, 0x000140E0) == 0xC000009Fu,
                      "a release inside the block refused", text, 0x000140E8);
        standin_check(nt_free(words, vm, 0, MEM_RELEASE, 0x000140F0) == 0 && sg_rd32(words + 4) >= VM_BYTES,
                      "a release", text, 0x000140F8);
    }

    // NtQueryVirtualMemory of a code page: committed up to 0x4000000.
    sg_push(mbi);
    sg_push(0x00014000);
    standin_check(sg_kcall(SLOT_NT_QUERY_VIRTUAL_MEMORY, 0x00014108) == 0 && sg_rd32(mbi) == 0x00014000 &&
                      sg_rd32(mbi + 16) == MEM_COMMIT && sg_rd32(mbi) + sg_rd32(mbi + 12) == 0x04000000u,
                  "the query of a code page", text, 0x00014110);

    // Contiguous memory and its physical address.
    sg_push(0x2000);
    const uint32_t contig = sg_kcall(SLOT_MM_ALLOCATE_CONTIGUOUS, 0x00014120);
    sg_push(contig);
    const uint32_t phys = sg_kcall(SLOT_MM_GET_PHYSICAL_ADDRESS, 0x00014128);
    standin_check(contig >= 0x80000000u && contig < 0x88000000u && phys == contig - 0x80000000u,
                  "a contiguous block's physical address", text, 0x00014130);
    sg_push(contig);
    sg_kcall(SLOT_MM_FREE_CONTIGUOUS, 0x00014138);

    // MmQueryStatistics: the title sets the length; the kernel fills the rest.
    for (uint32_t i = 0; i < 36; i += 4)
        sg_wr32(stats + i, 0xFFFFFFFFu);
    sg_wr32(stats, 36);
    sg_push(stats);
    const uint32_t avail = (sg_kcall(SLOT_MM_QUERY_STATISTICS, 0x00014148), sg_rd32(stats + 8));
    standin_check(g_regs.eax == 0 && sg_rd32(stats) == 36 && sg_rd32(stats + 4) == 16384 && avail >= 1 &&
                      avail <= 16384 && sg_rd32(stats + 12) == 0,
                  "the memory statistics", text, 0x00014150);

    char line[96];
    snprintf(line, sizeof line, "standin: memory: %u of 16384 pages available\n", avail);
    standin_say(line, text, 0x00014160);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        standin_say("standin: memory ok\n", text, 0x0001416C);
    else
        standin_say("standin: memory FAILED\n", text, 0x00014178);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp += FRAME_BYTES;
    sg_leave();
    sg_ret();
}
