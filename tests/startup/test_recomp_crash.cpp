// The crash report, called as the process's fault chain would call it, with
// a fault record for a store to an unmapped guest address. The report exists
// once per process, so each case runs in a forked child.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

#include "startup/boot.h"
#include "guest/recomp.h"
#include "platform/plat_fault.h"
#include "standin/standin_guest.h"
#include "support/guest_space.h"
#include "support/isolated_run.h"
#include "support/program_run.h"

static plat_fault_record guest_store_fault(void)
{
    plat_fault_record r{};
    r.signo = SIGSEGV;
    r.addr = g_xbox_mem_offset + 0xFC000000u;
    r.is_write = 1;
    r.rip = 0x12345678;
    return r;
}

// eax..edi in encoding order: 0x0000000A, 0x0000000C, 0x0000000D, (esp), 0x0000000B, 0x0000005E, 0x0000005D.
static void set_registers(void)
{
    const uint32_t values[7] = {0xA, 0xC, 0xD, 0, 0xB, 0x5E, 0x5D};
    uint32_t *regs[7] = {&g_regs.eax, &g_regs.ecx, &g_regs.edx, nullptr, &g_regs.ebx, &g_regs.esi, &g_regs.edi};
    for (int i = 0; i < 7; ++i)
        if (regs[i])
            *regs[i] = values[i];
}

// Two faults (the second as if on another thread): one report.
static void report_twice(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    set_registers();
    sg_push(0x0001120B);
    sg_push(0x00000000);
    sg_push(0x0001124B);
    plat_fault_record r = guest_store_fault();
    ISOLATED_CHECK(fault_veh(&r, nullptr) == PLAT_FAULT_NOT_MINE);
    r = guest_store_fault();
    ISOLATED_CHECK(fault_veh(&r, nullptr) == PLAT_FAULT_NOT_MINE);
}

TEST(CrashReport, ReportedOnceWithRegistersAndReturnAddresses)
{
    const isolated_result r = isolated_run(report_twice);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(text_count(r.err, "[CRASH] fault at host "), 1) << r.err;
    EXPECT_NE(r.err.find("(guest VA 0xFC000000)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  eax=0000000A ecx=0000000C edx=0000000D ebx=0000000B\n"
                         "  esp=00F7FFE4 esi=0000005E edi=0000005D\n"
                         "  guest return addresses (innermost first):\n"
                         "    [esp+0   ] 0x0001124B\n"
                         "    [esp+8   ] 0x0001120B\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  recent ICALL targets: 00000000 00000000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  host pc 0x12345678, write access\n"), std::string::npos) << r.err;
}

// Guest esp 0 (a thread that never ran guest code): no stack lines.
static void report_without_stack(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    g_regs.esp = 0;
    plat_fault_record r = guest_store_fault();
    r.is_write = 0;
    fault_veh(&r, nullptr);
}

// A guest esp in unmapped space: the scan stops at "(bad address)".
static void report_with_bad_stack(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    g_regs.esp = 0xFBFFFFF0u;
    plat_fault_record r = guest_store_fault();
    fault_veh(&r, nullptr);
}

// The stack runs into unmapped space after two code words.
static void report_with_stack_at_the_end_of_ram(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    g_regs.esp = 0xF8000000u - 8;  // the top of the tiled aperture
    sg_wr32(g_regs.esp, 0x00011111);
    sg_wr32(g_regs.esp + 4, 0x00011222);
    plat_fault_record r = guest_store_fault();
    fault_veh(&r, nullptr);
}

// 30 code words after the two bounds: 24 lines; the bounds are not code;
// words past the 256 scanned are not looked at.
static void report_with_many_code_words(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    const uint32_t esp = g_regs.esp - 2048;
    for (uint32_t i = 0; i < 300; ++i)
        sg_wr32(esp + 4 * i, 0x00300000);  // data, not code
    sg_wr32(esp + 0, g_xbox_code_lo);
    sg_wr32(esp + 4, g_xbox_code_hi);
    for (uint32_t i = 0; i < 30; ++i)
        sg_wr32(esp + 8 + 4 * i, 0x00011000 + 0x10 * (i + 1));
    g_regs.esp = esp;
    for (uint32_t i = 0; i < 16; ++i)
        g_icall_trace[i] = 0x00011500 + i;
    g_icall_trace_idx = 14;
    plat_fault_record r = guest_store_fault();
    fault_veh(&r, nullptr);
}

// Only access faults are reported.
static void ignore_traps(void)
{
    ISOLATED_CHECK(guest_space_load_standin());
    plat_fault_record r = guest_store_fault();
    r.signo = SIGTRAP;
    ISOLATED_CHECK(fault_veh(&r, nullptr) == PLAT_FAULT_NOT_MINE);
    r.signo = SIGBUS;
    ISOLATED_CHECK(fault_veh(&r, nullptr) == PLAT_FAULT_NOT_MINE);
}

TEST(CrashReport, StackScanCases)
{
    const isolated_result none = isolated_run(report_without_stack);
    EXPECT_EQ(none.failures, 0) << none.err;
    EXPECT_NE(none.err.find("[CRASH] fault at host"), std::string::npos) << none.err;
    EXPECT_EQ(none.err.find("guest return addresses"), std::string::npos) << none.err;
    EXPECT_EQ(none.err.find("recent ICALL targets"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find(", read access\n"), std::string::npos) << none.err;

    const isolated_result bad = isolated_run(report_with_bad_stack);
    EXPECT_EQ(bad.failures, 0) << bad.err;
    EXPECT_NE(bad.err.find("  guest return addresses (innermost first):\n    [esp+0   ] (bad address)\n"
                           "  recent ICALL targets:"),
              std::string::npos)
        << bad.err;

    const isolated_result end = isolated_run(report_with_stack_at_the_end_of_ram);
    EXPECT_EQ(end.failures, 0) << end.err;
    EXPECT_NE(end.err.find("    [esp+0   ] 0x00011111\n    [esp+4   ] 0x00011222\n    [esp+8   ] (bad address)\n"),
              std::string::npos)
        << end.err;

    const isolated_result many = isolated_run(report_with_many_code_words);
    EXPECT_EQ(many.failures, 0) << many.err;
    EXPECT_EQ(text_count(many.err, "    [esp+"), 24) << many.err;
    EXPECT_EQ(many.err.find("] 0x00011000\n"), std::string::npos) << many.err;
    EXPECT_EQ(many.err.find("] 0x00136000\n"), std::string::npos) << many.err;  // the upper bound
    EXPECT_NE(many.err.find("    [esp+8   ] 0x00011010\n"), std::string::npos) << many.err;
    EXPECT_NE(many.err.find("    [esp+100 ] 0x00011180\n"), std::string::npos) << many.err;
    EXPECT_EQ(many.err.find("0x00011190"), std::string::npos) << many.err;
    EXPECT_NE(many.err.find("  recent ICALL targets: 0001150E 0001150F 00011500 00011501"), std::string::npos)
        << many.err;

    const isolated_result traps = isolated_run(ignore_traps);
    EXPECT_EQ(traps.failures, 0) << traps.err;
    EXPECT_EQ(text_count(traps.err, "[CRASH]"), 1) << traps.err;  // the SIGBUS one
}
