// IRQL, interrupts and the one-processor dispatch gate.
//
// Every host thread has an IRQL (0 at start), published to the guest byte at
// its fs base + 0x24 whenever it changes. A thread that raises to 2 or more is
// "counted as raised"; with the dispatch gate on (RECOMP_DISPATCH_GATE) it also
// holds the gate, one process-wide recursive lock that makes interrupt
// routines, DPCs and raised code run one at a time as on the console.
//
// Device threads (the kernel timer thread's vertical blank, the audio
// processor's frame thread, the USB controllers' thread) deliver their
// interrupts through xbox_IrqPost:
//   2: deliver now on your own thread (after xbox_IrqNoteUngated when
//      another thread holds the gate);
//   1: you hold the gate: deliver, then xbox_DispatchGateLeave;
//   0: the line is pending; the gate holder runs the line's routine (set with
//      xbox_IrqSetHandler) at its next safe point, on a worker stack.
// A safe point runs at every kernel call (the dispatcher's hook) and where the
// holder lowers its IRQL or leaves the gate.
//
// The guest's interrupt routine of a vector is the first word of the
// interrupt object connected for it (KeConnectInterrupt), its context the
// second: xbox_IrqCallGuestIsr makes that call with the common convention.
// The call holds the vector's lock, so KeDisconnectInterrupt, which takes the
// object out of the table, returns only once a call in progress has ended (the
// title may free the object then), and KeSynchronizeExecution runs its routine
// apart from the interrupt routine, as the object's spin lock would keep them.
#pragma once
#include <cstdint>

#include "platform/plat_sync.h"

// IRQ lines of the device threads.
enum irq_line : int {
    IRQ_LINE_VBLANK = 0,  // "vblank"
    IRQ_LINE_APU = 1,     // "apu"
    IRQ_LINE_OHCI = 2,    // "ohci"
    IRQ_LINE_COUNT = 3,
};

// Interrupt vectors the title connects.
enum : uint32_t {
    IRQ_VECTOR_USB = 1,
    IRQ_VECTOR_VBLANK = 3,
    IRQ_VECTOR_APU = 5,
    IRQ_VECTOR_COUNT = 32,
};

enum : uint8_t {
    IRQL_PASSIVE = 0,
    IRQL_APC = 1,
    IRQL_DISPATCH = 2,
    IRQL_DEVICE = 16,  // what interrupt routines run at
};

// Statistics words of xbox_IrqStatsGet (each per line: +0 vblank, +1 apu, +2 ohci).
enum : uint32_t {
    IRQ_STAT_POSTED = 0,
    IRQ_STAT_RUN_ON_HOLDER = 3,
    IRQ_STAT_POSTER_RETRY = 6,
    IRQ_STAT_FORCED = 9,
    IRQ_STAT_UNGATED = 12,
    IRQ_STAT_LONGEST_WAIT_US = 15,
    IRQ_STAT_WAIT_LOGS = 18,
    IRQ_STAT_REFUSED = 19,
    IRQ_STAT_COUNT = 20,
};

// Results of xbox_IrqCallGuestIsr.
enum : int {
    IRQ_ISR_NONE = 0,          // no object connected for the vector, or its routine is 0
    IRQ_ISR_UNTRANSLATED = 1,  // the routine has no translated function
    IRQ_ISR_DECLINED = 2,      // it ran; bit 0 of eax clear
    IRQ_ISR_CLAIMED = 3,       // it ran; bit 0 of eax set
};

typedef void (*xbox_irq_routine)(void);

// ---- IRQL ---------------------------------------------------------------------------------------

int xbox_IrqlCurrent(void);
uint8_t xbox_KfRaiseIrql(uint8_t new_irql);  // returns the old IRQL
void xbox_KfLowerIrql(uint8_t new_irql);
uint8_t xbox_KeRaiseIrqlToDpcLevel(void);    // returns the old IRQL
// Sets the IRQL for an interrupt routine (callers pass 16) and returns the
// previous one, which xbox_IrqlLeaveInterrupt restores.
uint8_t xbox_IrqlEnterInterrupt(uint8_t irql);
void xbox_IrqlLeaveInterrupt(uint8_t irql);

// 1 while any thread is counted as raised.
int xbox_IrqlBlocksInterrupts(void);
int xbox_IrqlRaisedCount(void);
uint32_t xbox_IrqlTransitions(void);
// Prints the raised threads ("  [IRQLHOLD] ..." lines).
void xbox_IrqlDumpHolders(void);
// 1 when the calling thread is counted as raised, holds the gate through its
// IRQL or is above IRQL 1 (the guest CPU lock does not hand off then).
int xbox_IrqlThisThreadBlocksDpcs(void);
// Takes a KeSetEvent for later when the calling thread is at IRQL 2 or more:
// 1 when deferred, 0 when the caller must signal now. Once the thread drops
// below 2 the wake is done: wake (event, arg) when wake is not null (it sets
// the event itself, with whatever state goes with it), else the event is set.
// An event already deferred is not added twice (the first wake stands).
typedef void (*xbox_wake_fn)(plat_handle event, uint32_t arg);
int xbox_IrqlDeferWake(plat_handle event, xbox_wake_fn wake, uint32_t arg);
// Marks the calling thread as one that runs guest code (DPCs may run on it).
void xbox_DpcMarkGuestThread(void);

// ---- Configuration ------------------------------------------------------------------------------

int xbox_DispatchGateOn(void);
int xbox_IrqSafePointsOn(void);
int xbox_DpcOnRaise(void);
// Reads the switches again (tests; the gate's state must be idle).
void xbox_IrqReloadConfig(void);

// ---- Dispatch gate ------------------------------------------------------------------------------

// 1 when entered, or when the gate is off (the leave then does nothing); 0
// when another thread holds it. The holder may nest.
int xbox_DispatchGateTryEnter(void);
void xbox_DispatchGateEnter(void);
void xbox_DispatchGateLeave(void);
// Host thread id of the holder (low 32 bits), 0 when free.
uint32_t xbox_DispatchGateOwner(void);

// ---- Interrupt delivery -------------------------------------------------------------------------

// The on-holder delivery routine of line 0, 1 or 2 (other lines are ignored).
void xbox_IrqSetHandler(uint32_t line, xbox_irq_routine routine);
void xbox_IrqSetPostHook(void (*hook)(uint32_t line));
void xbox_IrqSetReleaseHook(void (*hook)(void));
int xbox_IrqPost(int line);
void xbox_IrqNoteUngated(int line);
// Lets the gate holder run pending lines; one load when nothing is pending.
void xbox_IrqSafePoint(void);
// Copies the statistics (IRQ_STAT_*) into out and, with reset, zeroes them in
// the same step. Returns the refused count.
uint32_t xbox_IrqStatsGet(uint32_t out[IRQ_STAT_COUNT], int reset);
// Reads, resets and prints the statistics.
void xbox_IrqReport(void);

// ---- Interrupt objects and guest interrupt routines ---------------------------------------------

// Guest address of the object connected for the vector; 0 when none or vector >= 32.
uint32_t xbox_GetConnectedInterrupt(uint32_t vector);
// Calls the guest interrupt routine connected for the vector on the calling
// thread's guest stack: pushes the context, the object's address and the
// return word, runs it at IRQL 16 and gives IRQ_ISR_*. Guest registers other
// than eax are the routine's to keep or change, as on the console.
int xbox_IrqCallGuestIsr(uint32_t vector, uint32_t return_word);
// Runs routine on a worker stack of its own: the guest register record is
// saved, esp moved to the top of a free worker stack (eax, ecx, edx, ebx, esi
// and edi 0), and everything restored afterwards. 0 when no worker stack is
// free (nothing ran), else 1.
int xbox_IrqRunOnWorkerStack(xbox_irq_routine routine);

// ---- Kernel call dispatcher ---------------------------------------------------------------------

struct kernel_dispatch_hooks;
// Fills the guest-thread mark and the safe point of a hook table; the other
// fields are left as they are.
void kernel_irq_hooks(kernel_dispatch_hooks *hooks);
// Installs the dispatcher's hooks: the guest CPU lock's, these and the call
// diagnostics'. Runs once before main (no other thread exists then); callable again.
void xbox_IrqInstallDispatchHooks(void);

// Zeroes the guest object [va, va + length) for an initialiser and answers 1
// when it is guest memory the guest may write (above the first page);
// otherwise one line "  [KERNEL] <name>: object 0x%08X is not writable guest
// memory; ignored" and 0, nothing written.
int kernel_guest_object_zero(uint32_t va, uint32_t length, const char *name);

// The guest registers that host code calling a guest routine keeps around the call.
struct kernel_call_regs {
    uint32_t eax, ecx, edx, esp, ebx, esi, edi;
};
kernel_call_regs kernel_call_regs_save(void);
// Puts them back; eax too unless keep_eax (the routine's result stays).
void kernel_call_regs_restore(const kernel_call_regs &saved, int keep_eax);
