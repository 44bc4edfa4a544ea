// Exports with nothing to do in this system: device queues, I/O completion
// ports, object-manager internals, timers set through the Nt interface, stack
// walks, secure tray eject and the like. Each answers a fixed value in eax
// and touches nothing else; the dispatcher pops its arguments as for every
// export, so a title that imports one keeps a balanced stack.
#include "guest/recomp.h"
#include "kernel/kernel_adapters.h"

// Answers kernel exports that need no work here by setting the guest's eax and returning. Every
// adapter but one goes through answer_zero; the exception, bridge_IoQueryVolumeInformation, stores
// an error status itself. No adapter reads an argument or keeps state, so they may be called in
// any order and repeated calls answer alike. Because edx is not written either, an export with a
// 64-bit result would need a helper that sets both registers.
static inline void answer_zero(void) { g_regs.eax = 0; }

void bridge_DbgUnLoadImageSymbols(void) { answer_zero(); }
void bridge_ExReadWriteRefurbInfo(void) { answer_zero(); }
// Both raise exports return like any other, so the guest carries on at the instruction after the
// call and no handler search starts.
void bridge_ExRaiseException(void) { answer_zero(); }
void bridge_ExRaiseStatus(void) { answer_zero(); }
void bridge_FscInvalidateIdleBlocks(void) { answer_zero(); }
// The one export here that reports failure: a nonzero status sends the caller down its error path,
// so it does not go on to use a result buffer that was never filled.
void bridge_IoQueryVolumeInformation(void) { g_regs.eax = 0xC000000Du; }  // STATUS_INVALID_PARAMETER
void bridge_IoQueueThreadIrp(void) { answer_zero(); }
void bridge_IoDismountVolume(void) { answer_zero(); }
void bridge_IoDismountVolumeByName(void) { answer_zero(); }
void bridge_KeAlertResumeThread(void) { answer_zero(); }
void bridge_KeBoostPriorityThread(void) { answer_zero(); }
// Entering and leaving a critical region change no count, so the pair need not balance.
void bridge_KeEnterCriticalRegion(void) { answer_zero(); }
void bridge_KeInsertByKeyDeviceQueue(void) { answer_zero(); }
void bridge_KeInsertDeviceQueue(void) { answer_zero(); }
void bridge_KeInsertHeadQueue(void) { answer_zero(); }
void bridge_KeInsertQueue(void) { answer_zero(); }
void bridge_KeIsExecutingDpc(void) { answer_zero(); }
void bridge_KeLeaveCriticalRegion(void) { answer_zero(); }
void bridge_KeRemoveByKeyDeviceQueue(void) { answer_zero(); }
void bridge_KeRemoveDeviceQueue(void) { answer_zero(); }
void bridge_KeRemoveEntryDeviceQueue(void) { answer_zero(); }
void bridge_KeRemoveQueue(void) { answer_zero(); }
void bridge_KeRundownQueue(void) { answer_zero(); }
void bridge_KeSetDisableBoostThread(void) { answer_zero(); }
void bridge_KeSetPriorityProcess(void) { answer_zero(); }
void bridge_KeSetPriorityThread(void) { answer_zero(); }
void bridge_KeTestAlertThread(void) { answer_zero(); }
void bridge_KiUnlockDispatcherDatabase(void) { answer_zero(); }
void bridge_MmPersistContiguousMemory(void) { answer_zero(); }
// Zero reads as success for an Nt export, yet no handle is written: the caller's output variable
// keeps the value it had before the call.
void bridge_NtCreateIoCompletion(void) { answer_zero(); }
void bridge_NtOpenDirectoryObject(void) { answer_zero(); }
void bridge_NtQueueApcThread(void) { answer_zero(); }
void bridge_NtQueryDirectoryObject(void) { answer_zero(); }
void bridge_NtQueryEvent(void) { answer_zero(); }
void bridge_NtQueryIoCompletion(void) { answer_zero(); }
void bridge_NtQueryMutant(void) { answer_zero(); }
void bridge_NtQuerySemaphore(void) { answer_zero(); }
void bridge_NtQueryTimer(void) { answer_zero(); }
void bridge_NtReadFileScatter(void) { answer_zero(); }
void bridge_NtRemoveIoCompletion(void) { answer_zero(); }
void bridge_NtSetIoCompletion(void) { answer_zero(); }
void bridge_NtSetTimerEx(void) { answer_zero(); }
void bridge_NtSignalAndWaitForSingleObjectEx(void) { answer_zero(); }
void bridge_NtWriteFileGather(void) { answer_zero(); }
void bridge_ObCreateObject(void) { answer_zero(); }
void bridge_ObInsertObject(void) { answer_zero(); }
void bridge_ObMakeTemporaryObject(void) { answer_zero(); }
void bridge_ObOpenObjectByName(void) { answer_zero(); }
void bridge_ObOpenObjectByPointer(void) { answer_zero(); }
void bridge_ObReferenceObjectByPointer(void) { answer_zero(); }
void bridge_PsSetCreateThreadNotifyRoutine(void) { answer_zero(); }
// Here zero is a count of frames, so the caller's array holds no valid entry.
void bridge_RtlCaptureStackBackTrace(void) { answer_zero(); }
void bridge_RtlMapGenericMask(void) { answer_zero(); }
void bridge_RtlWalkFrameChain(void) { answer_zero(); }
// The USHORT and ULONG forms of this export are in kernel_hal.cpp and answer the same zero.
void bridge_WRITE_PORT_BUFFER_UCHAR(void) { answer_zero(); }
void bridge_HalEnableSecureTrayEject(void) { answer_zero(); }
void bridge_HalWriteSMCScratchRegister(void) { answer_zero(); }
void bridge_MmDbgReleaseAddress(void) { answer_zero(); }
