// The exports with a fixed answer: each call changes guest eax and esp and
// nothing else, registers or memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "standin/standin_guest.h"
#include "support/kernel_call.h"
#include "support/xbe_tool.h"

namespace {

const struct {
    uint32_t ordinal, arg_bytes, eax;
} k_fixed[] = {
    {11, 12, 0},  // DbgUnLoadImageSymbols
    {25, 12, 0},  // ExReadWriteRefurbInfo
    {26, 4, 0},  // ExRaiseException
    {27, 4, 0},  // ExRaiseStatus
    {36, 0, 0},  // FscInvalidateIdleBlocks
    {76, 20, 0xC000000Du},  // IoQueryVolumeInformation
    {77, 4, 0},  // IoQueueThreadIrp
    {90, 4, 0},  // IoDismountVolume
    {91, 4, 0},  // IoDismountVolumeByName
    {92, 4, 0},  // KeAlertResumeThread
    {94, 8, 0},  // KeBoostPriorityThread
    {101, 0, 0},  // KeEnterCriticalRegion
    {114, 12, 0},  // KeInsertByKeyDeviceQueue
    {115, 8, 0},  // KeInsertDeviceQueue
    {116, 8, 0},  // KeInsertHeadQueue
    {117, 8, 0},  // KeInsertQueue
    {121, 0, 0},  // KeIsExecutingDpc
    {122, 0, 0},  // KeLeaveCriticalRegion
    {133, 8, 0},  // KeRemoveByKeyDeviceQueue
    {134, 4, 0},  // KeRemoveDeviceQueue
    {135, 8, 0},  // KeRemoveEntryDeviceQueue
    {136, 4, 0},  // KeRemoveQueue
    {141, 4, 0},  // KeRundownQueue
    {144, 8, 0},  // KeSetDisableBoostThread
    {147, 8, 0},  // KeSetPriorityProcess
    {148, 8, 0},  // KeSetPriorityThread
    {155, 4, 0},  // KeTestAlertThread
    {163, 4, 0},  // KiUnlockDispatcherDatabase
    {178, 12, 0},  // MmPersistContiguousMemory
    {191, 16, 0},  // NtCreateIoCompletion
    {201, 12, 0},  // NtOpenDirectoryObject
    {206, 20, 0},  // NtQueueApcThread
    {208, 28, 0},  // NtQueryDirectoryObject
    {209, 16, 0},  // NtQueryEvent
    {212, 20, 0},  // NtQueryIoCompletion
    {213, 20, 0},  // NtQueryMutant
    {214, 20, 0},  // NtQuerySemaphore
    {216, 20, 0},  // NtQueryTimer
    {220, 32, 0},  // NtReadFileScatter
    {223, 20, 0},  // NtRemoveIoCompletion
    {227, 20, 0},  // NtSetIoCompletion
    {229, 32, 0},  // NtSetTimerEx
    {230, 20, 0},  // NtSignalAndWaitForSingleObjectEx
    {237, 32, 0},  // NtWriteFileGather
    {239, 28, 0},  // ObCreateObject
    {241, 24, 0},  // ObInsertObject
    {242, 4, 0},  // ObMakeTemporaryObject
    {243, 16, 0},  // ObOpenObjectByName
    {244, 20, 0},  // ObOpenObjectByPointer
    {248, 4, 0},  // ObReferenceObjectByPointer
    {257, 8, 0},  // PsSetCreateThreadNotifyRoutine
    {266, 20, 0},  // RtlCaptureStackBackTrace
    {297, 8, 0},  // RtlMapGenericMask
    {319, 12, 0},  // RtlWalkFrameChain
    {332, 12, 0},  // WRITE_PORT_BUFFER_UCHAR
    {365, 0, 0},  // HalEnableSecureTrayEject
    {366, 4, 0},  // HalWriteSMCScratchRegister
    {377, 8, 0},  // MmDbgReleaseAddress
};

// Guest memory the calls could reach: the image, the runtime's region (with
// the kernel data block; its tick count is left out, as the device thread
// keeps it current) and the main stack's top, and the import table.
struct memory_view {
    uint32_t va, size;
};

std::vector<uint8_t> snapshot(const std::vector<memory_view> &views)
{
    std::vector<uint8_t> bytes;
    for (const memory_view &v : views)
        bytes.insert(bytes.end(), g_xbox_mem_offset + v.va, g_xbox_mem_offset + v.va + v.size);
    return bytes;
}

} // namespace

TEST(KernelFixed, EachChangesOnlyEaxAndEsp)
{
    if (!kernel_call_boot() || !kernel_call_bind_all())
        GTEST_FAIL() << standin_image_missing();
    const uint32_t stack_top = g_xbox_stack_base + g_xbox_stack_size;
    const std::vector<memory_view> views = {
        {g_xbox_image_lo, g_xbox_image_hi - g_xbox_image_lo},
        {g_xbox_region_base, 0x40020},
        {g_xbox_region_base + 0x40024, 0x80000 - 0x40024},
        {stack_top - 0x4000, 0x4000},
        {kernel_call_slot_va(1), 4 * 378},
    };
    stderr_capture_begin();
    for (const auto &f : k_fixed) {
        SCOPED_TRACE(f.ordinal);
        ASSERT_NE(bridge_for_ordinal(f.ordinal), nullptr);
        kernel_call_reset_stack();
        // Arguments and return address as the caller pushes them.
        const uint32_t top = g_regs.esp;
        for (uint32_t k = f.arg_bytes / 4; k > 0; k--)
            sg_push(0x80001000u + k);  // pointer-like values an adapter might follow
        sg_push(KERNEL_CALL_RETURN);
        guest_regs before;
        memcpy(&before, &g_regs, sizeof before);
        for (uint32_t i = 0; i < 8; i++) {
            before.xmm[i][0] = 0x1111111111111111ull * (i + 1);
            before.mmx[i] = 0x0101010101010101ull * i;
            before.x87[i] = 1.5 * i;
        }
        before.eax = 0xEEEEEEEEu;
        before.ecx = 0xCCCC0001u;
        before.edx = 0xDDDD0002u;
        before.ebx = 0xBBBB0003u;
        before.esi = 0x55550004u;
        before.edi = 0xD1D10005u;
        before.ebp = before.ebp_entry = 0xEBEB0006u;
        before.eflags = 0x246;
        memcpy(&g_regs, &before, sizeof before);
        const std::vector<uint8_t> memory = snapshot(views);

        const recomp_func f_call = recomp_icall_resolve(sg_rd32(kernel_call_slot_va(f.ordinal)));
        ASSERT_NE(f_call, nullptr);
        f_call();

        EXPECT_EQ(g_regs.eax, f.eax);
        EXPECT_EQ(g_regs.esp, top);
        guest_regs after;
        memcpy(&after, &g_regs, sizeof after);
        after.eax = before.eax;
        after.esp = before.esp;
        EXPECT_EQ(memcmp(&after, &before, sizeof after), 0);
        EXPECT_TRUE(snapshot(views) == memory);
    }
    stderr_capture_end();
}
