// The guest CPU lock: at most one guest thread runs translated code at a time,
// as on the console's single processor. Off unless RECOMP_GUEST_LOCK starts
// with "1"; then every entry point below does nothing and guest threads run in
// parallel.
//
// Waiting threads are served in ticket order. The holder gives the CPU up at
// every kernel call (the dispatcher calls xbox_GuestCpuRelease before the
// adapter and xbox_GuestCpuAcquire after it). A release is either a hand-off,
// which ends the holder's turn and lets the next ticket in, or a soft release,
// which frees the CPU for the length of the kernel call but keeps the turn
// open, so that a call that does not block costs no turn. A waiter that has
// waited a whole quantum (RECOMP_GUEST_QUANTUM ms, default 4) asks the holder
// to hand off at its next kernel call.
//
// RECOMP_GUEST_CPU_TRACE (ms; empty: 1) prints every turn at least that long.
#pragma once
#include <atomic>
#include <cstdint>

struct kernel_dispatch_hooks;

// Where a release happened ("kind", with its "where" word).
enum : int {
    GUEST_CPU_AT_ORDINAL = 0,    // "ordinal %u": the export's ordinal
    GUEST_CPU_CALLBACK_END = 1,  // "callback end"
    GUEST_CPU_BACK_EDGE = 2,     // "back edge 0x%08X": a guest address
    GUEST_CPU_THREAD_END = 3,    // "thread end": 0 or 258
};

// The statistics record of xbox_GuestCpuStatsGet, nine u32 in this order.
struct guest_cpu_stats {
    uint32_t turns;
    uint32_t releases;       // soft releases
    uint32_t switches;       // soft-released turns that another thread ended by taking the CPU
    uint32_t waits;
    uint32_t preempts;
    uint32_t max_turn_us;
    uint32_t max_wait_us;
    uint32_t max_turn_kind;  // where the longest turn ended
    uint32_t max_turn_where;
};

// The preemption request: set by a waiter, cleared by a hand-off.
extern std::atomic<int> g_xbox_guest_cpu_preempt;

// 1 when the lock is on.
int xbox_GuestCpuOn(void);
// Reads RECOMP_GUEST_LOCK, RECOMP_GUEST_QUANTUM and RECOMP_GUEST_CPU_TRACE again.
void xbox_GuestCpuReloadConfig(void);
// The quantum and the trace threshold in force, in ns (either may be null).
void xbox_GuestCpuConfigGet(uint64_t *quantum_ns, uint64_t *trace_ns);

// Marks the calling thread as a guest thread and, with the lock on, takes the
// CPU unless it holds it (the main guest thread at kernel binding, every
// spawned guest thread before its routine).
void xbox_GuestCpuJoin(void);
// Hands the CPU off ("thread end") when held and clears the guest mark.
void xbox_GuestCpuPart(void);
// At a kernel call: 0 when the thread does not hold the CPU, else 1 after
// releasing it (hand-off or soft release). The dispatcher passes
// GUEST_CPU_AT_ORDINAL and the export's ordinal.
int xbox_GuestCpuRelease(int kind, uint32_t ordinal);
// Takes the CPU back (urgent) when the lock is on and the thread does not hold it.
void xbox_GuestCpuAcquire(void);
// Brackets of host code that calls translated routines (thread starts, APCs,
// synchronised and interrupt routines, unwinding): enter answers 1 when it
// took the CPU (a guest thread without it, lock on); leave with that answer
// soft-releases the CPU again.
int xbox_GuestCpuEnterCallback(void);
void xbox_GuestCpuLeaveCallback(int flag);
// A guest thread without the CPU that is about to block on a host lock: wakes
// the waiters when the CPU is free and somebody waits.
void xbox_GuestCpuBlocked(void);
// A safe point for back edges of translated loops (no translated code calls it).
void xbox_GuestCpuPreempt(uint32_t where);

int xbox_GuestCpuHeld(void);
int xbox_GuestCpuIsGuestThread(void);
// The holder's host thread id, 0 when free.
uint32_t xbox_GuestCpuOwner(void);
// Ticket holders (read under the lock); 0 when the lock is off.
int xbox_GuestCpuWaiting(void);

// Reads the statistics; with reset each counter is read and zeroed in one step.
void xbox_GuestCpuStatsGet(guest_cpu_stats *out, int reset);
// With the lock on: reads and zeroes the statistics and prints one line
// (nothing in a period without turns and releases).
void xbox_GuestCpuReport(void);
// The text of a release place ("ordinal 99", "callback end", ...).
void xbox_GuestCpuPlaceText(int kind, uint32_t where, char *out, unsigned cap);

// Forwarders to Join and Part.
void guest_cpu_join(void);
void guest_cpu_part(void);

// Fills the lock's dispatcher hooks (cpu_join, cpu_release, cpu_acquire) of a
// hook table; the other fields are left as they are.
void kernel_cpu_lock_hooks(kernel_dispatch_hooks *hooks);
