// The kernel adapters: one host function per kernel export, named bridge_
// followed by the export's name. Each reads its stdcall arguments from the
// guest stack (kernel_arg) and leaves its result in guest eax; the dispatcher
// pops the return address before and the argument bytes after it.
#pragma once

// Adapters that answer with a data object's address or a fixed value (kernel_data.cpp).
void bridge_KdDebuggerEnabled(void);
void bridge_KdDebuggerNotPresent(void);
void bridge_MmGlobalData(void);
void bridge_KeInterruptTime(void);
void bridge_KeSystemTime(void);
void bridge_KiBugCheckData(void);
void bridge_ObDirectoryObjectType(void);
void bridge_ObpObjectHandleTable(void);
void bridge_ObSymbolicLinkObjectType(void);
void bridge_XboxEEPROMKey(void);

// Adapters with nothing to do: a fixed answer in eax (kernel_fixed.cpp).
void bridge_DbgUnLoadImageSymbols(void);
void bridge_ExReadWriteRefurbInfo(void);
void bridge_ExRaiseException(void);
void bridge_ExRaiseStatus(void);
void bridge_FscInvalidateIdleBlocks(void);
void bridge_IoQueryVolumeInformation(void);
void bridge_IoQueueThreadIrp(void);
void bridge_IoDismountVolume(void);
void bridge_IoDismountVolumeByName(void);
void bridge_KeAlertResumeThread(void);
void bridge_KeBoostPriorityThread(void);
void bridge_KeEnterCriticalRegion(void);
void bridge_KeInsertByKeyDeviceQueue(void);
void bridge_KeInsertDeviceQueue(void);
void bridge_KeInsertHeadQueue(void);
void bridge_KeInsertQueue(void);
void bridge_KeIsExecutingDpc(void);
void bridge_KeLeaveCriticalRegion(void);
void bridge_KeRemoveByKeyDeviceQueue(void);
void bridge_KeRemoveDeviceQueue(void);
void bridge_KeRemoveEntryDeviceQueue(void);
void bridge_KeRemoveQueue(void);
void bridge_KeRundownQueue(void);
void bridge_KeSetDisableBoostThread(void);
void bridge_KeSetPriorityProcess(void);
void bridge_KeSetPriorityThread(void);
void bridge_KeTestAlertThread(void);
void bridge_KiUnlockDispatcherDatabase(void);
void bridge_MmPersistContiguousMemory(void);
void bridge_NtCreateIoCompletion(void);
void bridge_NtOpenDirectoryObject(void);
void bridge_NtQueueApcThread(void);
void bridge_NtQueryDirectoryObject(void);
void bridge_NtQueryEvent(void);
void bridge_NtQueryIoCompletion(void);
void bridge_NtQueryMutant(void);
void bridge_NtQuerySemaphore(void);
void bridge_NtQueryTimer(void);
void bridge_NtReadFileScatter(void);
void bridge_NtRemoveIoCompletion(void);
void bridge_NtSetIoCompletion(void);
void bridge_NtSetTimerEx(void);
void bridge_NtSignalAndWaitForSingleObjectEx(void);
void bridge_NtWriteFileGather(void);
void bridge_ObCreateObject(void);
void bridge_ObInsertObject(void);
void bridge_ObMakeTemporaryObject(void);
void bridge_ObOpenObjectByName(void);
void bridge_ObOpenObjectByPointer(void);
void bridge_ObReferenceObjectByPointer(void);
void bridge_PsSetCreateThreadNotifyRoutine(void);
void bridge_RtlCaptureStackBackTrace(void);
void bridge_RtlMapGenericMask(void);
void bridge_RtlWalkFrameChain(void);
void bridge_WRITE_PORT_BUFFER_UCHAR(void);
void bridge_HalEnableSecureTrayEject(void);
void bridge_HalWriteSMCScratchRegister(void);
void bridge_MmDbgReleaseAddress(void);
