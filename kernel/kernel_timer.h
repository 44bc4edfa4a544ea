// Guest timers, the DPC ring, the kernel timer thread and the vertical blank.
//
// Armed guest timers live in a table of 32 entries; queued DPCs in a ring of
// 64 (63 usable). One host thread, the kernel timer thread, started by the
// title's first KeSetTimer or KeSetTimerEx, fires due timers, drains DPCs and
// generates the vertical-blank interrupt into the guest routine connected for
// vector 3: paced at RECOMP_VBLANK_HZ (default 60) against the host clock,
// never bursting to catch up. A second thread watches for the guest's
// acknowledgement of each vertical blank. The vertical-blank count and time
// are the frame clock of the GPU front end, the presentation and the wait trace.
#pragma once
#include <cstdint>

enum : uint32_t {
    KTIMER_TABLE_SIZE = 32,
    KDPC_RING_SIZE = 64,  // at most 63 queued

    // Guest objects, as far as they are used here.
    KTIMER_OBJECT_BYTES = 40,   // +0 type (8 notification, 9 synchronization), +2 size 40, +4 signal state
    KDPC_OBJECT_BYTES = 32,     // +0 type 19, +2 inserted, +12 routine, +16 context, +20/+24 system arguments
    KINTERRUPT_OBJECT_BYTES = 44,

    // NV2A registers of the vertical blank (guest addresses).
    NV2A_MASTER_INTR_VA = 0xFD000100u,     // bit 24: a display-controller interrupt is pending
    NV2A_MASTER_INTR_EN_VA = 0xFD000140u,  // 0: interrupts disabled
    NV2A_PCRTC_INTR_VA = 0xFD600100u,      // bit 0: vertical blank
    NV2A_PCRTC_INTR_EN_VA = 0xFD600140u,   // bit 0: vertical-blank interrupt enabled
};

// Vertical-blank modes.
enum : int {
    VBLANK_OFF = 0,
    VBLANK_UNPACED = 1,  // a tick every 16 ms, delivered on the timer thread
    VBLANK_PACED = 2,    // ticks at the set rate, with acknowledgement tracking
};

// ---- DPCs ---------------------------------------------------------------------------------------

// Queues a DPC with its two system arguments: 1 queued, 0 for a null, already
// queued or full ring.
int xbox_DpcQueue(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// 1 while the ring holds entries.
int xbox_DpcPending(void);
// Pops and runs every queued DPC on the calling thread; how many ran.
uint32_t xbox_DpcDrainHere(void);
// Drains through the dispatch gate while it can be taken without waiting;
// *count (may be null) receives how many ran. 1 when entries remain.
int xbox_DpcDrainTimer(int32_t *count);

// ---- Timers -------------------------------------------------------------------------------------

// The timer-clock time (ns, xbox_HostNowNs) at which a KeSetTimer due time
// (100 ns units: negative relative, else absolute since 1601) armed at now
// falls due: never before now + the relative time; saturates at INT64_MAX.
int64_t xbox_TimerDueNs(uint64_t now, int64_t due);
// Removes every table entry of the guest timer: 1 when there was one. 0 before
// the timer thread exists.
int xbox_kernel_cancel_timer(uint32_t timer);

// ---- Vertical blank -----------------------------------------------------------------------------

uint32_t xbox_VblankCount(void);
// Host time (xbox_HostNowNs) of the last vertical blank, 0 before the first.
uint64_t xbox_VblankLastNs(void);
// 0 when the acknowledge thread never started; else 1 while an interrupt is
// being raised and delivered, or when the last acknowledge wait ended at most
// 1000 ms ago. The NV2A register thread leaves the vertical-blank status bits
// to the guest while it is 1.
int xbox_VblankAckHeld(void);
// An alignment target for the paced schedule (host ns); the phase moves by at
// most RECOMP_VBLANK_SLEW_NS per vertical blank.
void xbox_VblankAlign(uint64_t ns);
// The mode rule applied to a value of RECOMP_VBLANK (0 for null; 2 when flag;
// else 2 for "paced", 1 otherwise).
int xbox_VblankMode(const char *text, int flag);
// The paced rate for a value of RECOMP_VBLANK_HZ: 30 to 1000, else 60.
uint32_t xbox_VblankRate(const char *text);
// The register steps of raising (display-controller bit 0, master bit 24) and
// of arming the acknowledgement (display-controller bit 0 cleared).
void xbox_VblankRaiseBits(void);
void xbox_VblankArmBits(void);
// The mode in force (decided by the first KeSetTimer or KeSetTimerEx; -1 before).
int xbox_VblankModeInForce(void);
// The GPU front end's flip pacing (nonzero: flips are held to the vertical
// blank), asked when the mode is decided. Registered at start by the front
// end; null (the default) counts as pacing off.
void xbox_VblankSetFlipPacing(int (*flip_pacing)(void));

// Stops the kernel timer thread and the vertical-blank acknowledge thread
// (the kernel layer's shut-down, before the address space is released).
void xbox_TimerThreadsStop(void);
