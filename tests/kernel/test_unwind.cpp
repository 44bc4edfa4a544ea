// The exception exports through the stand-in image's import slots: RtlUnwind
// walking registration records on the main guest stack and calling the
// stand-in's two translated handlers (which log each call, with the chain
// head they saw), RtlRaiseException, RtlRaiseStatus and RtlCaptureContext.
#include <gtest/gtest.h>

#include <cfenv>
#include <string>
#include <vector>

#include "guest/guest_vmem.h"
#include "standin/standin_guest.h"
#include "standin/standin_unwind.h"
#include "support/kernel_call.h"

namespace {

// Checks the exception exports by building registration records by hand on the guest stack and
// reading back what the guest handlers logged. SetUp lowers esp to reserve an area, and chain
// writes linked records there and points the fs-based chain head at them. unwind then calls
// RtlUnwind, and logged_calls turns the handlers' guest-memory log into structs to compare. The
// chain head and the log are shared with the guest, so a test that unwinds more than once zeroes
// the log count in between, and TearDown puts the head back.
enum : uint32_t {
    ORD_RtlCaptureContext = 265,
    ORD_RtlRaiseException = 302,
    ORD_RtlRaiseStatus = 303,
    ORD_RtlUnwind = 312,
    HANDLER_A = 0x00016A00u,
    HANDLER_B = 0x00016A40u,
    AREA_BYTES = 2048,  // room for the records below the caller's esp
};

// One log entry, with its five dwords in guest order (20 bytes); head is the chain head as the
// handler saw it.
struct call_log {
    uint32_t id, record, head, code, flags;
};

std::vector<call_log> logged_calls(void)
{
    std::vector<call_log> calls;
    const uint32_t n = sg_rd32(UNWIND_LOG_COUNT_VA);
    // The count can exceed the entries kept, since calls beyond the table are still counted; the
    // second bound stops the read at the table's end.
    for (uint32_t i = 0; i < n && i < UNWIND_LOG_MAX; i++) {
        const uint32_t e = UNWIND_LOG_VA + 20 * i;
        calls.push_back({sg_rd32(e), sg_rd32(e + 4), sg_rd32(e + 8), sg_rd32(e + 12), sg_rd32(e + 16)});
    }
    return calls;
}

class Unwind : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel_call_boot() && kernel_call_bind_all()) << "stand-in image not built";
        kernel_call_reset_stack();
        // Lowering esp first leaves the records above it, so what the call pushes cannot overwrite
        // them.
        g_regs.esp -= AREA_BYTES;
        area = g_regs.esp;
        saved_head = head();
        // One sweep clears the count and the entries, which relies on the count lying just before
        // the table.
        for (uint32_t va = UNWIND_LOG_COUNT_VA; va < UNWIND_LOG_VA + 20 * UNWIND_LOG_MAX; va += 4)
            sg_wr32(va, 0);
    }
    void TearDown() override
    {
        set_head(saved_head);
        kernel_call_reset_stack();
    }
    static uint32_t head(void) { return sg_rd32(g_regs.fs_base); }
    static void set_head(uint32_t r) { sg_wr32(g_regs.fs_base, r); }
    // Records at area + 8 * i, i ascending, linked in that order and to `last_next`.
    std::vector<uint32_t> chain(const std::vector<uint32_t> &handlers, uint32_t last_next)
    {
        std::vector<uint32_t> r;
        for (size_t i = 0; i < handlers.size(); i++)
            r.push_back(area + 8 * (uint32_t)i);
        // A record is the next pointer, then the handler at +4. Two handlers give head = area,
        // area -> area + 8, area + 8 -> last_next. Ascending addresses matter because the walk
        // stops at a record that is not above the one before.
        for (size_t i = 0; i < r.size(); i++) {
            sg_wr32(r[i], i + 1 < r.size() ? r[i + 1] : last_next);
            sg_wr32(r[i] + 4, handlers[i]);
        }
        set_head(r.empty() ? last_next : r[0]);
        return r;
    }
    uint32_t unwind(uint32_t target, uint32_t record)
    {
        const uint32_t esp = g_regs.esp;
        // The last argument is RtlUnwind's return value; it differs from the 0x1234 that a test
        // puts in eax, so copying it there would show.
        const uint32_t r = kernel_call(ORD_RtlUnwind, {target, 0x00011777u, record, 0x5555u});
        EXPECT_EQ(g_regs.esp, esp) << "the unwind's 16 argument bytes";
        return r;
    }
    uint32_t area = 0, saved_head = 0;
};

} // namespace

TEST_F(Unwind, HandlersRunInOrderEachAfterItsUnlink)
{
    const std::vector<uint32_t> r = chain({HANDLER_B, HANDLER_A, HANDLER_B, HANDLER_A}, 0xFFFFFFFFu);
    g_regs.eax = 0x1234;
    EXPECT_EQ(unwind(r[3], 0), 0x1234u) << "eax is left as it was";
    const std::vector<call_log> calls = logged_calls();
    // The target is the fourth record: the three before it are unlinked and called, while the
    // target's own handler does not run and it becomes the head.
    ASSERT_EQ(calls.size(), 3u);
    const uint32_t ids[3] = {0xB, 0xA, 0xB};
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].id, ids[i]);
        EXPECT_EQ(calls[i].record, r[i]);
        EXPECT_EQ(calls[i].head, r[i + 1]) << "the record is unlinked before its handler runs";
        EXPECT_EQ(calls[i].code, 0xC0000027u) << "an unwind record made for a null ExceptionRecord";
        EXPECT_EQ(calls[i].flags, 2u);
    }
    EXPECT_EQ(head(), r[3]);
}

TEST_F(Unwind, ExitUnwindMarksTheCallersRecord)
{
    // Starts at area + 1952 and ends at area + 2032, clear of the two chain records in the first
    // 16 bytes.
    const uint32_t exception = area + AREA_BYTES - 96;
    for (uint32_t i = 0; i < 80; i += 4)
        sg_wr32(exception + i, 0);
    sg_wr32(exception, 0xE0000001u);
    sg_wr32(exception + 4, 1);  // noncontinuable, kept
    const std::vector<uint32_t> r = chain({HANDLER_A, HANDLER_B}, 0xFFFFFFFFu);
    // A null target makes this an exit unwind: the noncontinuable flag 1 stays, and unwinding (2)
    // and exit unwind (4) are added, giving 7. The flags are written into the caller's own record.
    unwind(0, exception);
    const std::vector<call_log> calls = logged_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 0xE0000001u);
    EXPECT_EQ(calls[0].flags, 7u);
    EXPECT_EQ(calls[1].head, 0xFFFFFFFFu);
    EXPECT_EQ(sg_rd32(exception + 4), 7u);
    EXPECT_EQ(head(), 0xFFFFFFFFu);
    (void)r;
}

TEST_F(Unwind, TargetAtTheHeadCallsNothing)
{
    const std::vector<uint32_t> r = chain({HANDLER_A, HANDLER_B}, 0);
    unwind(r[0], 0);
    EXPECT_TRUE(logged_calls().empty());
    EXPECT_EQ(head(), r[0]);
}

// At most 64 records are walked; a chain that loops back ends where a record
// is not above the one before; a record outside the main stack or not
// 4-aligned ends the walk too.
TEST_F(Unwind, WalkEndsAtSixtyFourRecordsLoopsAndStrangeRecords)
{
    // The handlers log the first 8 calls; all of them count.
    const std::vector<uint32_t> r = chain(std::vector<uint32_t>(70, HANDLER_A), 0xFFFFFFFFu);
    unwind(0xFFFFFFFFu, 0);
    EXPECT_EQ(sg_rd32(UNWIND_LOG_COUNT_VA), 64u);
    EXPECT_EQ(head(), r[64]) << "a target of -1 is not set as the head";
    // The rebuilt chain starts at area again, so the addresses in r still describe it.
    chain(std::vector<uint32_t>(70, HANDLER_A), 0xFFFFFFFFu);
    sg_wr32(UNWIND_LOG_COUNT_VA, 0);
    unwind(0, 0);
    EXPECT_EQ(sg_rd32(UNWIND_LOG_COUNT_VA), 64u);
    EXPECT_EQ(head(), r[64]) << "64 records unlinked, the rest kept";

    std::vector<uint32_t> loop = chain({HANDLER_A, HANDLER_B}, 0);
    // The second record now points back to the lower first one, so the walk ends after two calls
    // instead of running to the 64-record limit.
    sg_wr32(loop[1], loop[0]);
    sg_wr32(UNWIND_LOG_COUNT_VA, 0);
    unwind(0, 0);
    EXPECT_EQ(sg_rd32(UNWIND_LOG_COUNT_VA), 2u);

    const uint32_t outside = xbox_HeapAlloc(16, 16);
    sg_wr32(outside, 0);
    // The heap record has a working handler, so following it would raise the count to 2.
    sg_wr32(outside + 4, HANDLER_A);
    for (uint32_t bad : {outside, area + 2, g_xbox_stack_base + g_xbox_stack_size - 16, g_xbox_stack_base - 8}) {
        SCOPED_TRACE(bad);
        std::vector<uint32_t> one = chain({HANDLER_B}, bad);
        sg_wr32(UNWIND_LOG_COUNT_VA, 0);
        unwind(0, 0);
        EXPECT_EQ(sg_rd32(UNWIND_LOG_COUNT_VA), 1u) << "only the good record's handler";
        // Unlinking the good record stores its next pointer as the head before that pointer is
        // judged, so the bad address stays there.
        EXPECT_EQ(head(), bad);
        (void)one;
    }
    xbox_HeapFree(outside);
}

// A handler address in the kernel-slot range runs that slot's export; a null
// handler, or one that resolves to nothing, is skipped.
TEST_F(Unwind, KernelSlotHandlersAndMissingHandlers)
{
    // Slots are 4 bytes apart and ordinals start at 1: 303 gives 0xFE000000 + 4 * 302 =
    // 0xFE0004B8.
    const uint32_t raise_status = 0xFE000000u + 4 * (ORD_RtlRaiseStatus - 1);
    const std::vector<uint32_t> r = chain({HANDLER_A, 0, 0x00011FFEu, raise_status, HANDLER_B}, 0xFFFFFFFFu);
    testing::internal::CaptureStderr();
    unwind(0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<call_log> calls = logged_calls();
    // Five records yield two log entries: the null and unresolved handlers are skipped, and the
    // kernel export leaves its trace on stderr instead.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].record, r[0]);
    EXPECT_EQ(calls[1].record, r[4]);
    // RtlRaiseStatus saw the handler's first argument, the exception record on the stack.
    EXPECT_NE(err.find("  [KERNEL] RtlRaiseStatus: 0x00"), std::string::npos) << err;
    EXPECT_NE(err.find(" (swallowed)\n"), std::string::npos) << err;
    EXPECT_EQ(head(), 0xFFFFFFFFu);
}

TEST_F(Unwind, RaiseIsLoggedTenTimesAndClearsFloatingPointStatus)
{
    const uint32_t record = xbox_HeapAlloc(80, 16);
    sg_wr32(record, 0xC0000090u);
    // Sets a host floating-point flag beforehand, so that the check after the call can tell that
    // it was cleared.
    feraiseexcept(FE_INVALID);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel_call(ORD_RtlRaiseException, {record}), 0u);
    EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
    sg_wr32(record, 0x80000003u);
    // i is the number expected in the log line: call 5 passes a null record, which is logged with
    // code 0, call 10 is the last one logged and call 11 is silent.
    for (int i = 2; i <= 11; i++)
        kernel_call(ORD_RtlRaiseException, {i == 5 ? 0u : record});
    const std::string err = testing::internal::GetCapturedStderr();
    char line[128];
    snprintf(line, sizeof line, "  [KERNEL] RtlRaiseException: record=0x%08X code=0xC0000090 (#1)\n", record);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("  [KERNEL] RtlRaiseException: record=0x00000000 code=0x00000000 (#5)\n"), std::string::npos)
        << err;
    snprintf(line, sizeof line, "  [KERNEL] RtlRaiseException: record=0x%08X code=0x80000003 (#10)\n", record);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("(#11)"), std::string::npos) << err;
    xbox_HeapFree(record);
}

TEST_F(Unwind, CaptureContextGivesAnEmptyRecord)
{
    const uint32_t context = xbox_HeapAlloc(720, 16);
    // The nonzero fill shows which bytes the export writes: the first 716 must become zero, and
    // byte 716 must keep 0xAB, which catches a write past the record.
    memset(g_xbox_mem_offset + context, 0xAB, 720);
    EXPECT_EQ(kernel_call(ORD_RtlCaptureContext, {context}), 0u);
    for (uint32_t i = 0; i < 716; i++)
        ASSERT_EQ(g_xbox_mem_offset[context + i], 0) << i;
    EXPECT_EQ(g_xbox_mem_offset[context + 716], 0xAB);
    EXPECT_EQ(kernel_call(ORD_RtlCaptureContext, {0}), 0u);
    xbox_HeapFree(context);
}
