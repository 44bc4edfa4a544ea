// The kernel adapters: one host function per kernel export, named bridge_
// followed by the export's name. Each reads its stdcall arguments from the
// guest stack (kernel_arg) and leaves its result in guest eax; the dispatcher
// pops the return address before and the argument bytes after it.
#pragma once
#include <cstdint>

// Adapters that answer with a data object's address or a fixed value (kernel_data.cpp).
void bridge_KdDebuggerEnabled(void);
void bridge_KdDebuggerNotPresent(void);
// The console kernel exports this group as variables, not functions. Guest code reads them through
// the import slot, so what counts is the address of the data.
void bridge_MmGlobalData(void);
// The kernel keeps this time as a low word and two copies of the high word; readers retry until
// both high words agree, which guards against a torn 64-bit read.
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
// Distinct from bridge_RtlRaiseException and bridge_RtlRaiseStatus, which belong to the exceptions
// group further down.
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
// Queue objects are split between groups: bridge_KeInitializeQueue is with the dispatcher objects,
// while inserting, removing and running down have fixed answers here.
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
// The byte-wide write is the one port-buffer export with a fixed answer; the other widths and the
// reads are in the HAL group.
void bridge_WRITE_PORT_BUFFER_UCHAR(void);
void bridge_HalEnableSecureTrayEject(void);
void bridge_HalWriteSMCScratchRegister(void);
void bridge_MmDbgReleaseAddress(void);

// Dispatcher objects, handles and waits (kernel_sync.cpp).
void bridge_KeInitializeEvent(void);
void bridge_KeInitializeSemaphore(void);
void bridge_KeInitializeMutant(void);
void bridge_KeInitializeQueue(void);
void bridge_KeSetEvent(void);
void bridge_KeResetEvent(void);
// A pulse releases threads already waiting and leaves the event unsignalled, so a thread that
// starts waiting just afterwards is not woken by it.
void bridge_KePulseEvent(void);
void bridge_KeSetEventBoostPriority(void);
void bridge_KeReleaseSemaphore(void);
void bridge_KeReleaseMutant(void);
// The Nt exports take handles, while the Ke exports above take the address of the dispatcher
// object itself. The two kinds of argument are not interchangeable.
void bridge_NtCreateEvent(void);
void bridge_NtCreateSemaphore(void);
void bridge_NtCreateMutant(void);
void bridge_NtSetEvent(void);
void bridge_NtClearEvent(void);
void bridge_NtPulseEvent(void);
void bridge_NtReleaseMutant(void);
void bridge_NtReleaseSemaphore(void);
void bridge_NtClose(void);
void bridge_NtDuplicateObject(void);
// In the kernel's contract the pointer handed back carries a reference, which the guest gives up
// through ObfDereferenceObject.
void bridge_ObReferenceObjectByHandle(void);
void bridge_ObReferenceObjectByName(void);
// The Obf prefix marks a fastcall export: the object pointer arrives in ecx and not on the stack,
// so there is no stack argument to read or pop.
void bridge_ObfReferenceObject(void);
void bridge_ObfDereferenceObject(void);
// The timeout is a pointer to a 64-bit count of 100 ns units: null waits without limit, zero
// polls, a negative count is relative and a positive one is an absolute time. For example, -10000
// means 1 ms from now.
void bridge_KeWaitForSingleObject(void);
// In wait-any mode a successful status carries the index of the object that ended the wait;
// wait-all needs them all signalled together.
void bridge_KeWaitForMultipleObjects(void);
void bridge_NtWaitForSingleObject(void);
// The wait mode comes in as an extra second argument, so the alertable flag and the timeout
// pointer move from arguments 1 and 2 to 2 and 3, counted from 0.
void bridge_NtWaitForSingleObjectEx(void);
void bridge_NtWaitForMultipleObjectsEx(void);

// Interlocked, list and read-write-lock exports (kernel_interlocked.cpp).
void bridge_InterlockedIncrement(void);
// Increment and decrement answer the new value, whereas the exchange, exchange-add and
// compare-exchange exports answer the old one. These are fastcall exports on the console, with the
// first two arguments in ecx and edx.
void bridge_InterlockedDecrement(void);
void bridge_InterlockedExchange(void);
void bridge_InterlockedExchangeAdd(void);
void bridge_InterlockedCompareExchange(void);
// A 64-bit result comes back in edx:eax under the x86 convention, so eax alone holds its low half.
void bridge_ExInterlockedCompareExchange64(void);
void bridge_ExInterlockedAddLargeInteger(void);
void bridge_ExInterlockedAddLargeStatistic(void);
void bridge_ExfInterlockedInsertHeadList(void);
void bridge_ExfInterlockedInsertTailList(void);
// An empty list answers null, so callers test the result before using it as an entry.
void bridge_ExfInterlockedRemoveHeadList(void);
void bridge_ExInitializeReadWriteLock(void);
void bridge_ExAcquireReadWriteLockExclusive(void);
void bridge_ExAcquireReadWriteLockShared(void);
// One release serves both shared and exclusive holders; the lock's own counts tell which kind is
// leaving.
void bridge_ExReleaseReadWriteLock(void);
void bridge_InterlockedPushEntrySList(void);
void bridge_InterlockedPopEntrySList(void);
void bridge_InterlockedFlushSList(void);

// Guest threads, priorities, delays, alerts and APCs (kernel_thread.cpp).
void bridge_PsCreateSystemThreadEx(void);
void bridge_PsCreateSystemThread(void);
// Ends the calling guest thread, so by contract control does not come back to the instruction
// after the call.
void bridge_PsTerminateSystemThread(void);
void bridge_KeSetBasePriorityThread(void);
void bridge_KeQueryBasePriorityThread(void);
void bridge_KeGetCurrentThread(void);
void bridge_PsQueryStatistics(void);
// Suspends nest: two suspends need two resumes before the thread runs again. The previous count is
// handed back through an optional pointer.
void bridge_NtSuspendThread(void);
void bridge_NtResumeThread(void);
void bridge_KeSuspendThread(void);
void bridge_KeResumeThread(void);
void bridge_KeAlertThread(void);
void bridge_KeDelayExecutionThread(void);
void bridge_NtYieldExecution(void);
void bridge_NtUserIoApcDispatcher(void);
void bridge_KeInitializeApc(void);
// By contract an APC that is already queued is not queued again, and the answer is then false.
void bridge_KeInsertQueueApc(void);

// IRQL and interrupt objects (kernel_irq.cpp).
void bridge_KeGetCurrentIrql(void);
// A fastcall export: the new level arrives in cl and the old one goes back in al. The guest keeps
// it and hands it to KfLowerIrql, so a wrong answer surfaces at the later lower.
void bridge_KfRaiseIrql(void);
void bridge_KfLowerIrql(void);
void bridge_KeRaiseIrqlToDpcLevel(void);
void bridge_KeRaiseIrqlToSynchLevel(void);
void bridge_KeInitializeInterrupt(void);
void bridge_KeConnectInterrupt(void);
void bridge_KeDisconnectInterrupt(void);
void bridge_KeSynchronizeExecution(void);

// Timers and DPCs (kernel_timer.cpp).
void bridge_KeInitializeTimerEx(void);
void bridge_KeSetTimer(void);
// The 64-bit due time is passed by value and fills two stack slots. The DPC is therefore argument
// 3 of KeSetTimer, but argument 4 here, after the period in argument 3 (counted from 0).
void bridge_KeSetTimerEx(void);
void bridge_KeCancelTimer(void);
void bridge_KeInitializeDpc(void);
// Inserting a DPC that is still queued answers false and leaves its first pair of system arguments
// in place.
void bridge_KeInsertQueueDpc(void);
void bridge_KeRemoveQueueDpc(void);
void bridge_NtCreateTimer(void);
void bridge_NtCancelTimer(void);

// HAL, Ke clocks and bug checks, Xe sections, Dbg and Phy (kernel_hal.cpp).
void bridge_KeQueryPerformanceCounter(void);
// Counter and frequency are both 64-bit results in edx:eax. Guests divide one by the other, so the
// two have to describe the same clock.
void bridge_KeQueryPerformanceFrequency(void);
void bridge_KeQuerySystemTime(void);
void bridge_KeQueryInterruptTime(void);
void bridge_KeStallExecutionProcessor(void);
void bridge_NtSetSystemTime(void);
void bridge_KeSaveFloatingPointState(void);
void bridge_KeRestoreFloatingPointState(void);
void bridge_KeBugCheck(void);
void bridge_KeBugCheckEx(void);
void bridge_HalReturnToFirmware(void);
void bridge_HalInitiateShutdown(void);
void bridge_HalIsResetOrShutdownPending(void);
void bridge_HalRegisterShutdownNotification(void);
void bridge_HalReadSMCTrayState(void);
void bridge_HalReadWritePCISpace(void);
void bridge_HalReadSMBusValue(void);
void bridge_HalWriteSMBusValue(void);
void bridge_HalGetInterruptVector(void);
void bridge_HalEnableSystemInterrupt(void);
void bridge_HalDisableSystemInterrupt(void);
void bridge_HalRequestSoftwareInterrupt(void);
void bridge_HalClearSoftwareInterrupt(void);
// Sections are reference counted in the console's contract, so loads and unloads have to balance
// before the contents may go.
void bridge_XeLoadSection(void);
void bridge_XeUnloadSection(void);
// A cdecl export with variable arguments: the guest caller removes its own arguments, so nothing
// beyond the return address may be popped for it.
void bridge_DbgPrint(void);
void bridge_DbgPrompt(void);
void bridge_DbgLoadImageSymbols(void);
void bridge_DbgBreakPoint(void);
void bridge_DbgBreakPointWithStatus(void);
void bridge_PhyInitialize(void);
void bridge_PhyGetLinkState(void);
void bridge_READ_PORT_BUFFER_UCHAR(void);
// The count is in elements, not bytes: a count of 4 moves 8 bytes here and 16 in the ULONG form.
void bridge_READ_PORT_BUFFER_USHORT(void);
void bridge_READ_PORT_BUFFER_ULONG(void);
void bridge_WRITE_PORT_BUFFER_USHORT(void);
void bridge_WRITE_PORT_BUFFER_ULONG(void);

// Video output and non-volatile settings (kernel_av.cpp).
void bridge_AvSetDisplayMode(void);
void bridge_AvSendTVEncoderOption(void);
void bridge_AvGetSavedDataAddress(void);
// Keeps the guest address exactly as given for bridge_AvGetSavedDataAddress, which answers 0 until
// one has been set.
void bridge_AvSetSavedDataAddress(void);
void bridge_ExQueryNonVolatileSetting(void);
// Logs the request and answers 0 without storing anything, so a later query still returns the
// earlier value.
void bridge_ExSaveNonVolatileSetting(void);

// Memory: pool, system memory, stacks, I/O space, contiguous memory,
// protection, statistics and virtual memory (kernel_memory.cpp).
void bridge_ExAllocatePool(void);
void bridge_ExAllocatePoolWithTag(void);
void bridge_ExFreePool(void);
void bridge_ExQueryPoolBlockSize(void);
void bridge_MmAllocateContiguousMemory(void);
void bridge_MmAllocateContiguousMemoryEx(void);
void bridge_MmFreeContiguousMemory(void);
void bridge_MmAllocateSystemMemory(void);
void bridge_MmFreeSystemMemory(void);
// The answer is the high end of the stack, since x86 stacks grow downwards; deletion takes both
// that base and the lower limit.
void bridge_MmCreateKernelStack(void);
void bridge_MmDeleteKernelStack(void);
void bridge_MmMapIoSpace(void);
void bridge_MmUnmapIoSpace(void);
void bridge_MmClaimGpuInstanceMemory(void);
void bridge_MmGetPhysicalAddress(void);
void bridge_MmQueryAllocationSize(void);
void bridge_MmQueryAddressProtect(void);
void bridge_MmSetAddressProtect(void);
void bridge_MmQueryStatistics(void);
void bridge_MmLockUnlockBufferPages(void);
void bridge_MmLockUnlockPhysicalPage(void);
void bridge_MmIsAddressValid(void);
void bridge_MmDbgAllocateMemory(void);
void bridge_MmDbgFreeMemory(void);
void bridge_MmDbgQueryAvailablePages(void);
void bridge_MmDbgWriteCheck(void);
void bridge_FscSetCacheSize(void);
void bridge_FscGetCacheSize(void);
// Base address and size are in-out pointers: the kernel rounds them to page or region bounds and
// writes back what it really reserved.
void bridge_NtAllocateVirtualMemory(void);
void bridge_NtFreeVirtualMemory(void);
void bridge_NtQueryVirtualMemory(void);
void bridge_NtProtectVirtualMemory(void);
// The file-cache size in pages (FscSetCacheSize), 16 at start.
extern uint32_t g_fscache_pages;

// Opening, reading, writing, deleting and flushing files (kernel_file.cpp).
void bridge_NtCreateFile(void);
void bridge_NtOpenFile(void);
void bridge_IoCreateFile(void);
// A null byte-offset pointer means the file's current position. The byte count is reported in the
// I/O status block, not in eax, which carries the status.
void bridge_NtReadFile(void);
void bridge_NtWriteFile(void);
void bridge_NtDeleteFile(void);
void bridge_NtFlushBuffersFile(void);

// Drive links and directory objects (kernel_path.cpp).
void bridge_IoCreateSymbolicLink(void);
void bridge_IoDeleteSymbolicLink(void);
void bridge_NtCreateDirectoryObject(void);
void bridge_NtOpenSymbolicLinkObject(void);
void bridge_NtQuerySymbolicLinkObject(void);

// Counted strings, conversions, memory blocks, integers and time fields (kernel_rtl.cpp).
void bridge_RtlInitAnsiString(void);
// String lengths are in bytes and leave out the terminator: the two characters "AB" give a Length
// of 4 and a MaximumLength of 6.
void bridge_RtlInitUnicodeString(void);
// This one allocates its buffer, unlike RtlInitUnicodeString, which points at the caller's text.
// Just the allocated kind may go to RtlFreeUnicodeString.
void bridge_RtlCreateUnicodeString(void);
void bridge_RtlFreeAnsiString(void);
void bridge_RtlFreeUnicodeString(void);
void bridge_RtlEqualString(void);
void bridge_RtlEqualUnicodeString(void);
void bridge_RtlCompareString(void);
void bridge_RtlCompareUnicodeString(void);
// Answers the number of leading bytes that match, so equal blocks give the full length and not 0.
void bridge_RtlCompareMemory(void);
void bridge_RtlCompareMemoryUlong(void);
void bridge_RtlCopyString(void);
void bridge_RtlCopyUnicodeString(void);
void bridge_RtlUpperString(void);
// If the text does not fit in MaximumLength, the contract is a too-small status with the
// destination left as it was.
void bridge_RtlAppendStringToString(void);
void bridge_RtlAppendUnicodeStringToString(void);
void bridge_RtlAppendUnicodeToString(void);
void bridge_RtlUpcaseUnicodeString(void);
void bridge_RtlDowncaseUnicodeString(void);
void bridge_RtlUpperChar(void);
void bridge_RtlLowerChar(void);
void bridge_RtlUpcaseUnicodeChar(void);
void bridge_RtlDowncaseUnicodeChar(void);
void bridge_RtlAnsiStringToUnicodeString(void);
void bridge_RtlUnicodeStringToAnsiString(void);
void bridge_RtlMultiByteToUnicodeN(void);
void bridge_RtlMultiByteToUnicodeSize(void);
void bridge_RtlUnicodeToMultiByteN(void);
void bridge_RtlUpcaseUnicodeToMultiByteN(void);
void bridge_RtlUnicodeToMultiByteSize(void);
void bridge_RtlCharToInteger(void);
void bridge_RtlUnicodeStringToInteger(void);
void bridge_RtlIntegerToChar(void);
void bridge_RtlIntegerToUnicodeString(void);
void bridge_RtlExtendedIntegerMultiply(void);
void bridge_RtlExtendedLargeIntegerDivide(void);
// Takes its operand in a register (fastcall), not on the stack; 0x1234 becomes 0x3412.
void bridge_RtlUshortByteSwap(void);
void bridge_RtlUlongByteSwap(void);
void bridge_RtlZeroMemory(void);
void bridge_RtlFillMemory(void);
void bridge_RtlMoveMemory(void);
void bridge_RtlFillMemoryUlong(void);
// The 64-bit time counts 100 ns units from the start of 1601.
void bridge_RtlTimeToTimeFields(void);
void bridge_RtlTimeFieldsToTime(void);
void bridge_RtlNtStatusToDosError(void);
void bridge_RtlAssert(void);
void bridge_RtlRip(void);
void bridge_RtlGetCallersAddress(void);

// SHA-1, HMAC-SHA-1, RC4 and the fixed crypto answers (kernel_crypto.cpp).
void bridge_XcSHAInit(void);
// Hashing keeps running state in the guest's context: one init, any number of updates, then one
// final that yields the 20-byte digest.
void bridge_XcSHAUpdate(void);
void bridge_XcSHAFinal(void);
void bridge_XcHMAC(void);
void bridge_XcRC4Key(void);
// RC4 changes its key table as it goes, so splitting data over several calls works only in stream
// order, and decrypting needs a table freshly made from the same key.
void bridge_XcRC4Crypt(void);
void bridge_XcPKEncPublic(void);
void bridge_XcPKDecPrivate(void);
void bridge_XcModExp(void);
void bridge_XcPKGetKeyLen(void);
void bridge_XcVerifyPKCS1Signature(void);
void bridge_XcDESKeyParity(void);
void bridge_XcKeyTable(void);
void bridge_XcBlockCrypt(void);
void bridge_XcBlockCryptCBC(void);
void bridge_XcCryptService(void);
void bridge_XcUpdateCrypto(void);
// Critical sections on host recursive locks (kernel_cs.cpp).
void bridge_RtlInitializeCriticalSection(void);
// The owner may enter again and must leave as many times as it entered before another thread gets
// in.
void bridge_RtlEnterCriticalSection(void);
void bridge_RtlLeaveCriticalSection(void);
void bridge_RtlEnterCriticalSectionAndRegion(void);
void bridge_RtlLeaveCriticalSectionAndRegion(void);
// Does not wait: nonzero means the section is now held and needs a matching leave, 0 that another
// thread owns it.
void bridge_RtlTryEnterCriticalSection(void);

// Formatted printing (kernel_print.cpp); exceptions and unwinding (kernel_except.cpp).
void bridge_RtlSprintf(void);
void bridge_RtlSnprintf(void);
// Takes a pointer to an argument list, so the values to format are read from guest memory there
// and not from this call's own stack slots.
void bridge_RtlVsprintf(void);
void bridge_RtlVsnprintf(void);
void bridge_RtlRaiseException(void);
void bridge_RtlRaiseStatus(void);
void bridge_RtlCaptureContext(void);
void bridge_RtlUnwind(void);
// The I/O manager without a driver stack (kernel_io.cpp).
void bridge_IoAllocateIrp(void);
void bridge_IoBuildAsynchronousFsdRequest(void);
void bridge_IoBuildDeviceIoControlRequest(void);
void bridge_IoBuildSynchronousFsdRequest(void);
void bridge_IoCheckShareAccess(void);
void bridge_IoCreateDevice(void);
void bridge_IoDeleteDevice(void);
void bridge_IoFreeIrp(void);
void bridge_IoInitializeIrp(void);
void bridge_IoInvalidDeviceRequest(void);
void bridge_IoMarkIrpMustComplete(void);
void bridge_IoQueryFileInformation(void);
void bridge_IoRemoveShareAccess(void);
void bridge_IoSetIoCompletion(void);
// Sets the share counts for the first opener; later openers go through IoCheckShareAccess, and
// IoRemoveShareAccess takes an opener out again on close.
void bridge_IoSetShareAccess(void);
void bridge_IoStartNextPacket(void);
void bridge_IoStartNextPacketByKey(void);
void bridge_IoStartPacket(void);
void bridge_IoSynchronousDeviceIoControlRequest(void);
void bridge_IoSynchronousFsdRequest(void);
// Fastcall: the device object arrives in ecx and the IRP in edx.
void bridge_IofCallDriver(void);
void bridge_IofCompleteRequest(void);
void bridge_KeInitializeDeviceQueue(void);

// File information, folder enumeration, rename and device controls (kernel_fileinfo.cpp).
void bridge_NtDeviceIoControlFile(void);
void bridge_NtFsControlFile(void);
void bridge_NtQueryDirectoryFile(void);
void bridge_NtQueryFullAttributesFile(void);
void bridge_NtQueryInformationFile(void);
void bridge_NtQueryVolumeInformationFile(void);
void bridge_NtSetInformationFile(void);
