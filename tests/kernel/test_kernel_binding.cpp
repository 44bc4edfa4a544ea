// Binding of the image's kernel import table: the stand-in image's table as
// the boot binds it, and tables made up for the edge cases (entries without
// bit 31, further imports below the table, the count limit, the remap).
#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <sstream>
#include <vector>

#include "guest/guest_vmem.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_data.h"
#include "kernel/kernel_exports.h"
#include "data_exports.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"
#include "support/fork_child.h"
#include "support/program_run.h"
#include "support/xbe_tool.h"

namespace {

std::string s_boot_err;

// Boots once per process, keeping what the boot wrote to standard error.
bool boot(void)
{
    static int done = 0;
    if (!done) {
        stderr_capture_begin();
        const bool ok = kernel_call_boot();
        s_boot_err = stderr_capture_end();
        done = ok ? 1 : -1;
    }
    return done > 0;
}

// A made-up import table in guest heap memory with the 16 words below it.
struct made_table {
    uint32_t below;  // the first of the 16 words below
    uint32_t table;
};

made_table make_table(const std::vector<uint32_t> &slots, const std::vector<uint32_t> &words_below = {})
{
    made_table t;
    t.below = xbox_HeapAlloc(64 + 4 * KERNEL_SLOT_COUNT, 16);
    t.table = t.below + 64;
    for (size_t i = 0; i < slots.size(); i++)
        sg_wr32(t.table + 4 * (uint32_t)i, slots[i]);
    for (size_t k = 0; k < words_below.size(); k++)  // words_below[0] is just below the table
        sg_wr32(t.table - 4 * (uint32_t)(k + 1), words_below[k]);
    return t;
}

std::string bind(const made_table &t, uint32_t count)
{
    xbox_kernel_set_thunk_address(t.table, count);
    stderr_capture_begin();
    xbox_kernel_bridge_init();
    return stderr_capture_end();
}

} // namespace

TEST(KernelBinding, StandinImportTableIsBoundAtBoot)
{
    const std::vector<uint8_t> image = xbe_read_file(standin_image_path());
    if (image.empty())
        GTEST_FAIL() << standin_image_missing();
    ASSERT_TRUE(boot()) << s_boot_err;

    // The table as the image file holds it.
    xbe_plan plan;
    ASSERT_EQ(xbe_plan_image(image.data(), image.size(), 0x8000000ull, &plan), 1) << plan.error;
    const uint32_t table = plan.thunk_va, count = plan.thunk_count;
    std::vector<uint32_t> original(count + KERNEL_EXTRA_THUNKS);
    xbe_plan_read(&plan, image.data(), table - 4 * KERNEL_EXTRA_THUNKS, original.data(), 4 * (uint32_t)original.size());
    xbe_plan_free(&plan);
    ASSERT_GT(count, 0u);
    uint32_t got_va = 0, got_count = 0;
    xbox_kernel_get_thunk_address(&got_va, &got_count);
    EXPECT_EQ(got_va, table);
    EXPECT_EQ(got_count, count);

    const uint32_t block = g_xbox_region_base + 0x40000;
    int data = 0, bridged = 0, stubs = 0;
    for (uint32_t i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        const uint32_t entry = original[KERNEL_EXTRA_THUNKS + i];
        ASSERT_TRUE(entry & 0x80000000u);
        const uint32_t ordinal = entry & 0x7FFFFFFFu;
        const uint32_t word = sg_rd32(table + 4 * i);
        if (data_export_offset(ordinal) >= 0) {
            EXPECT_EQ(word, block + (uint32_t)data_export_offset(ordinal));
            data++;
            continue;
        }
        // A function slot resolves through the indirect-call path to the dispatcher.
        EXPECT_EQ(word, 0xFE000000u + 4 * i);
        g_kernel_dispatch_slot = 9999;
        EXPECT_TRUE(recomp_icall_is_code(word));
        EXPECT_EQ(recomp_icall_resolve(word), &kernel_thunk_dispatch);
        EXPECT_EQ(g_kernel_dispatch_slot, i);
        EXPECT_EQ(g_slot_ordinals[i], ordinal);
        (bridge_for_ordinal(ordinal) ? bridged : stubs)++;
    }
    EXPECT_GT(data, 0);
    // The filler code bytes below the table (0xCC: bit 31 set) name no ordinal
    // and stay as they are.
    for (uint32_t k = 1; k <= KERNEL_EXTRA_THUNKS; k++)
        EXPECT_EQ(sg_rd32(table - 4 * k), original[KERNEL_EXTRA_THUNKS - k]) << k;

    char line[160];
    snprintf(line, sizeof line, "  Kernel thunk bridge: resolving %u entries at 0x%08X\n", count, table);
    EXPECT_NE(s_boot_err.find(line), std::string::npos) << s_boot_err;
    snprintf(line, sizeof line, "  Kernel thunk bridge: %u/%u resolved (%d bridged, %d stub)\n", count, count,
             data + bridged, stubs);
    EXPECT_NE(s_boot_err.find(line), std::string::npos) << s_boot_err;
    snprintf(line, sizeof line, "  Synthetic VA range: 0xFE000000-0x%08X\n", 0xFE000000u + 4 * count - 4);
    EXPECT_NE(s_boot_err.find(line), std::string::npos) << s_boot_err;
    snprintf(line, sizeof line, "  Kernel data exports: initialized at Xbox VA 0x%08X\n", block);
    EXPECT_NE(s_boot_err.find(line), std::string::npos) << s_boot_err;
    EXPECT_EQ(s_boot_err.find("extra thunk"), std::string::npos);

    // The census in the kernel log counts the image's imports.
    const std::string log = read_text(kernel_call_dir() + "/xbox_kernel.log");
    snprintf(line, sizeof line, "Thunk table: %u/378 resolved, 0 unresolved\n", count);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("=== Xbox Kernel Replacement Layer ready ===\n"), std::string::npos);

    // A call through a function slot comes back with the stack balanced.
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t ordinal = original[KERNEL_EXTRA_THUNKS + i] & 0x7FFFFFFFu;
        if (ordinal != 127)  // KeQueryPerformanceFrequency: no arguments
            continue;
        kernel_call_reset_stack();
        const uint32_t esp = g_regs.esp;
        kernel_call_through(table + 4 * i, {});
        EXPECT_EQ(g_regs.esp, esp);
        EXPECT_EQ(g_xbox_kernel_caller, (uint32_t)KERNEL_CALL_RETURN);
    }
}

TEST(KernelBinding, OnlyEntriesWithBit31AreBound)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    const made_table t = make_table({0x80000000u | 8, 0x00000010u, 0x80000000u | 156, 0x7FFFFFFFu, 0x80000000u | 370,
                                     0x80000000u | 26});
    const std::string err = bind(t, 6);
    EXPECT_EQ(sg_rd32(t.table + 0), 0xFE000000u);
    EXPECT_EQ(sg_rd32(t.table + 4), 0x00000010u);
    EXPECT_EQ(sg_rd32(t.table + 8), g_xbox_region_base + 0x40000 + 0x020);
    EXPECT_EQ(sg_rd32(t.table + 12), 0x7FFFFFFFu);
    EXPECT_EQ(sg_rd32(t.table + 16), 0xFE000010u);
    EXPECT_EQ(sg_rd32(t.table + 20), 0xFE000014u);
    EXPECT_NE(err.find("  Kernel thunk bridge: 4/6 resolved ("), std::string::npos) << err;
    char line[160];
    snprintf(line, sizeof line, "  [KERNEL] unbridged function thunk: ordinal 370 (slot 4, VA 0x%08X)\n", t.table + 16);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The slot of an ordinal of unknown size pops nothing and is flagged.
    EXPECT_EQ(g_slot_arg_bytes[4], 0);
    EXPECT_EQ(g_slot_arg_unknown[4], 1);
    // The fixed-result export at slot 5 pops its 4 bytes.
    EXPECT_EQ(g_slot_arg_bytes[5], 4);
    EXPECT_EQ(g_slot_arg_unknown[5], 0);
    EXPECT_NE(g_slot_bridges[5], nullptr);
    EXPECT_EQ(g_slot_ordinals[5], 26u);
}

// Further imports may sit in the 16 words below the table. Only words that
// name an ordinal 1..378 with bit 31 are taken; data that merely has bit 31
// set (a negative number, the float -1.0, filler bytes) is left alone.
TEST(KernelBinding, FurtherImportsBelowTheTable)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    const std::vector<uint32_t> below = {
        0x80000000u | 17,  // k = 1: ExFreePool
        0xBF800000u,       // k = 2: -1.0f
        0xCCCCCCCCu,       // k = 3: filler
        0x80000000u,       // k = 4: ordinal 0
        0x80000000u | 379, // k = 5: past the last ordinal
        0x80000000u | 26,  // k = 6: ExRaiseException
        0xFFFFFFFFu,       // k = 7: -1
        0x00000005u,       // k = 8: no bit 31
    };
    const made_table t = make_table({0x80000000u | 8, 0x80000000u | 127}, below);
    const std::string err = bind(t, 2);
    EXPECT_EQ(sg_rd32(t.table - 4), 0xFE000000u + 4 * 3);
    EXPECT_EQ(sg_rd32(t.table - 24), 0xFE000000u + 4 * 8);
    for (uint32_t k : {2u, 3u, 4u, 5u, 7u, 8u})
        EXPECT_EQ(sg_rd32(t.table - 4 * k), below[k - 1]) << k;
    char line[160];
    snprintf(line, sizeof line, "  [KERNEL] extra thunk at 0x%08X: ordinal 17 (slot 3)\n", t.table - 4);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    snprintf(line, sizeof line, "  [KERNEL] extra thunk at 0x%08X: ordinal 26 (slot 8)\n", t.table - 24);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(text_count(err, "extra thunk"), 2);
    EXPECT_NE(err.find("  Kernel thunk bridge: 4/2 resolved ("), std::string::npos) << err;
    EXPECT_NE(err.find("  Synthetic VA range: 0xFE000000-0xFE00000C\n"), std::string::npos) << err;

    // The extra slot is called like any other: one argument popped.
    kernel_call_reset_stack();
    const uint32_t esp = g_regs.esp;
    g_regs.eax = 0x1234;
    kernel_call_through(t.table - 24, {0xAAAA5555u});
    EXPECT_EQ(g_regs.esp, esp);
    EXPECT_EQ(g_regs.eax, 0u);
}

TEST(KernelBinding, ExtraSlotsStopAtTheLastSlot)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    std::vector<uint32_t> slots(372, 0x80000000u | 8);
    std::vector<uint32_t> below(16, 0x80000000u | 27);
    const made_table t = make_table(slots, below);
    const std::string err = bind(t, 372);
    for (uint32_t k = 1; k <= 16; k++) {
        const uint32_t slot = 372 + k;
        EXPECT_EQ(sg_rd32(t.table - 4 * k), slot <= 377 ? 0xFE000000u + 4 * slot : 0x80000000u | 27) << k;
    }
    EXPECT_EQ(text_count(err, "extra thunk"), 5);
}

TEST(KernelBinding, TableAddressAndCountFromTheLoader)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    uint32_t va = 0, count = 0;
    xbox_kernel_set_thunk_address(0x00021000u, 24);
    stderr_capture_begin();
    xbox_kernel_set_thunk_address(0x00030000u, 500);
    const std::string err = stderr_capture_end();
    EXPECT_EQ(err, "  Kernel thunk bridge: XBE declares 500 thunk slots, clamping to 378\n");
    xbox_kernel_get_thunk_address(&va, &count);
    EXPECT_EQ(va, 0x00030000u);
    EXPECT_EQ(count, 378u);
    xbox_kernel_set_thunk_address(0, 12);  // ignored
    xbox_kernel_set_thunk_address(0x00040000u, 0);  // keeps the count
    xbox_kernel_get_thunk_address(&va, &count);
    EXPECT_EQ(va, 0x00040000u);
    EXPECT_EQ(count, 378u);
    xbox_kernel_get_thunk_address(nullptr, nullptr);

    // A table that runs past the guest's 4 GiB is not touched.
    xbox_kernel_set_thunk_address(0xFFFFFF00u, 378);
    stderr_capture_begin();
    xbox_kernel_bridge_init();
    const std::string none = stderr_capture_end();
    EXPECT_NE(none.find("nothing bound"), std::string::npos) << none;
}

TEST(KernelBinding, OrdinalRemapAndAdapterLookup)
{
    if (!boot())
        GTEST_FAIL() << standin_image_missing();
    uint16_t remap[10] = {};
    remap[5] = 26;  // DbgBreakPoint -> ExRaiseException
    xbox_kernel_set_ordinal_remap(remap, 10);
    const made_table t = make_table({0x80000000u | 5, 0x80000000u | 9, 0x80000000u | 12});
    bind(t, 3);
    xbox_kernel_set_ordinal_remap(nullptr, 0);
    EXPECT_EQ(g_slot_ordinals[0], 26u);
    EXPECT_EQ(g_slot_arg_bytes[0], 4);
    EXPECT_EQ(g_slot_bridges[0], bridge_for_ordinal(26));
    EXPECT_EQ(g_slot_ordinals[1], 9u);   // remap entry 0: unchanged
    EXPECT_EQ(g_slot_ordinals[2], 12u);  // past the remap's length: unchanged

    EXPECT_EQ(bridge_for_ordinal(0), nullptr);
    EXPECT_EQ(bridge_for_ordinal(379), nullptr);
    EXPECT_EQ(bridge_for_ordinal(156), nullptr);  // data export
    EXPECT_NE(bridge_for_ordinal(26), nullptr);
    EXPECT_EQ(recomp_lookup_kernel(0xFDFFFFFCu), nullptr);
    EXPECT_EQ(recomp_lookup_kernel(0xFE0005E8u), nullptr);
    EXPECT_EQ(recomp_lookup_kernel(0xFE0005E7u), &kernel_thunk_dispatch);
    EXPECT_EQ(g_kernel_dispatch_slot, 377u);
}

// The slow indirect-call path answers the kernel thunks itself, before any
// other lookup: the dispatcher and the noted slot for every synthetic address
// of slots 0..377, nothing for the words just outside.
TEST(KernelBinding, SlowIndirectPathResolvesEveryThunkAddress)
{
    const struct {
        uint32_t address;
        uint32_t slot;  // ~0u: not a thunk
    } cases[] = {
        {0xFE000000u, 0},   {0xFE000003u, 0},   {0xFE000004u, 1},    {0xFE0005E4u, 377},
        {0xFE0005E7u, 377}, {0xFE0005E8u, ~0u}, {0xFDFFFFFCu, ~0u},  {0xFDFFFFFFu, ~0u},
        {0xFFFFFFFFu, ~0u}, {0x00000000u, ~0u}, {0x7E000000u, ~0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        g_kernel_dispatch_slot = 9999;
        const recomp_func f = recomp_icall_resolve_slow(c.address);
        if (c.slot == ~0u) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(g_kernel_dispatch_slot, 9999u);
        } else {
            EXPECT_EQ(f, &kernel_thunk_dispatch);
            EXPECT_EQ(g_kernel_dispatch_slot, c.slot);
        }
        EXPECT_EQ(recomp_lookup_kernel(c.address), f);
    }
}

namespace {

uint32_t s_damaged_slot_va;
const char *const k_damaged_log = "/tmp/marlune-damaged-import.log";

void call_damaged_slot(void)
{
    freopen(k_damaged_log, "w", stderr);
    kernel_call_reset_stack();
    kernel_call_through(s_damaged_slot_va, {1, 2, 3});
    fprintf(stderr, "the call returned\n");
}

} // namespace

// An import of an ordinal that the kernel does not have (0, 379, 62929) is a
// damaged table: each such slot gets its line when it is bound, and a call
// through it ends the run with one line instead of returning into a stack it
// cannot balance.
TEST(KernelBinding, OrdinalsOutsideTheKernelAreReportedAndEndTheRun)
{
    ASSERT_TRUE(boot()) << s_boot_err;
    const made_table t =
        make_table({0x80000000u | 8, 0x80000000u | 0, 0x80000000u | 379, 0x80000000u | 62929, 0x80000000u | 378});
    const std::string err = bind(t, 5);
    const uint32_t ordinals[] = {0, 379, 62929};
    for (uint32_t k = 0; k < 3; k++) {
        const uint32_t slot = k + 1;
        char line[200];
        snprintf(line, sizeof line,
                 "  [KERNEL] import slot %u (VA 0x%08X) names ordinal %u, outside 1..378: not a kernel export; a call "
                 "through it ends the run\n",
                 slot, t.table + 4 * slot, ordinals[k]);
        EXPECT_EQ(text_count(err, line), 1) << err;
        EXPECT_EQ(sg_rd32(t.table + 4 * slot), 0xFE000000u + 4 * slot);
        EXPECT_EQ(g_slot_ordinals[slot], ordinals[k]);
        EXPECT_NE(g_slot_bridges[slot], nullptr);
    }
    EXPECT_EQ(text_count(err, "outside 1..378"), 3) << err;
    EXPECT_NE(err.find("  Kernel thunk bridge: 5/5 resolved ("), std::string::npos) << err;

    s_damaged_slot_va = t.table + 12;
    const int status = fork_child_run(call_damaged_slot, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    char line[200];
    snprintf(line, sizeof line,
             "  [KERNEL] called import slot 3, ordinal 62929: not a kernel export (1..378) -- the image's import "
             "table is damaged; ending the run\n");
    const std::string child = read_text(k_damaged_log);
    remove(k_damaged_log);
    EXPECT_EQ(text_count(child, line), 1) << child;
    EXPECT_EQ(child.find("the call returned"), std::string::npos) << child;
}
