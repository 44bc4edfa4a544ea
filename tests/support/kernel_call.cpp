/*
 * Boots the kernel layer once per process and calls its exports from host code by building a guest
 * call frame. Boot comes first, since the second import table lives in guest heap. That table must
 * be bound before any call by ordinal, which turns the ordinal into a slot address and calls
 * through it.
 */
#include "support/kernel_call.h"

#include <cstdlib>
#include <unistd.h>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "standin/standin_guest.h"
#include "support/guest_space.h"
#include "support/program_run.h"

namespace {

std::string s_dir;
uint32_t s_all_table;
int s_booted;

void remove_dir(void) { temp_dir_remove(s_dir); }

} // namespace

bool kernel_call_boot(void)
{
    if (s_booted)
        return s_booted > 0;
    // Marked failed before the first step, so a boot that stops halfway is not tried again and
    // later calls return false.
    s_booted = -1;
    s_dir = temp_dir_make("kernel");
    if (s_dir.empty() || chdir(s_dir.c_str()) != 0)
        return false;
    atexit(remove_dir);
    if (!guest_space_load_standin())
        return false;
    xbox_kernel_init();
    xbox_kernel_bridge_init();
    kernel_call_reset_stack();
    s_booted = 1;
    return true;
}

const std::string &kernel_call_dir(void) { return s_dir; }

uint32_t kernel_call_bind_all(void)
{
    if (s_all_table)
        return s_all_table;
    // 64 zero bytes below the table: no further imports are found there.
    const uint32_t block = xbox_HeapAlloc(64 + 4 * KERNEL_SLOT_COUNT, 16);
    if (!block)
        return 0;
    const uint32_t table = block + 64;
    // The high bit marks an import by ordinal: slot 0 holds 0x80000001 for ordinal 1, and ordinal
    // 5 is found at table + 16.
    for (uint32_t i = 0; i < KERNEL_SLOT_COUNT; i++)
        sg_wr32(table + 4 * i, 0x80000000u | (i + 1));
    xbox_kernel_set_thunk_address(table, KERNEL_SLOT_COUNT);
    xbox_kernel_bridge_init();
    kernel_call_reset_stack();
    s_all_table = table;
    return table;
}

uint32_t kernel_call_slot_va(uint32_t ordinal) { return s_all_table + 4 * (ordinal - 1); }

void kernel_call_reset_stack(void) { g_regs.esp = g_xbox_stack_base + g_xbox_stack_size - 256; }

uint32_t kernel_call_through(uint32_t slot_va, std::initializer_list<uint32_t> args, uint32_t return_address)
{
    // The iterator steps back before it is read: {a, b} pushes b, then a.
    for (auto it = args.end(); it != args.begin();)
        sg_push(*--it);
    // call dword [slot_va]
    sg_icall(sg_rd32(slot_va), return_address);
    return g_regs.eax;
}

uint32_t kernel_call(uint32_t ordinal, std::initializer_list<uint32_t> args)
{
    return kernel_call_through(kernel_call_slot_va(ordinal), args);
}
