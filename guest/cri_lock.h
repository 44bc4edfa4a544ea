// The lock around the title's CRI middleware (its streaming and sound library).
//
// On the console the middleware's lock works with the kernel's thread
// priorities: the thread that takes it first is raised to a take priority,
// threads at or below a gate priority stay out while it is held, threads above
// the gate run anyway. Guest threads here are host threads running in
// parallel, so the title's own lock would spin or deadlock; its entry points
// are replaced (through override rows) by the calls below, which keep that
// rule with a process-wide mutex and a condition variable on the monotonic
// clock, and let a waiter in after 100 ms instead of starving it.
//
// Settings (through ml_env, read once): CRI_LOCK starting with "0" switches
// the lock off (only the guest counters, the scopes and the server guard
// remain); CRI_TRACE starting with "1" traces every wait, take and give.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

// ---- The lock ----------------------------------------------------------------------------------

// Gate, then take. A priority argument of 15 counts as 16 and -15 as -16.
void ml_cri_lock(int gate_priority, int take_priority);
// Give.
void ml_cri_unlock(void);
// Adds 1 to the guest counter; with the lock on, gates first and takes when
// the counter was 0.
void ml_cri_counter_lock(uint32_t counter_va, int gate_priority, int take_priority);
// Subtracts 1 from the guest counter; with the lock on, gives when it was 1.
void ml_cri_counter_unlock(uint32_t counter_va);

// Scopes: enter answers 1 when the guest word is 0 or below, else 0, and
// pushes that answer on the calling thread's scope mask; leave pops and
// returns the answer of the matching enter (below depth 64; deeper, or with
// nothing pushed, 1 when the guest word is below 1).
int ml_cri_scope_enter(uint32_t word_va);
int ml_cri_scope_leave(uint32_t word_va);

// The middleware's single-thread server routine: 1 admits, 0 keeps a second
// thread out while the first runs it. Leave clears the busy flag.
int ml_cri_server_enter(uint32_t server_va);
void ml_cri_server_leave(uint32_t server_va);

// A middleware error: counted and reported; the title carries on.
void ml_cri_error(uint32_t arg, int32_t code);

// ---- Guest thread priorities -------------------------------------------------------------------
// The calling guest thread's base priority, and the change of it (returns the
// previous one): word 0x1F0 of the thread's guest thread object, kept by the
// kernel layer, which registers both at start. While none are registered every
// thread counts as priority 0 and a change does nothing.
void ml_cri_set_priorities(int32_t (*base_priority)(void), int32_t (*set_base_priority)(int32_t priority));

// ---- Bookkeeping, for reports and tests --------------------------------------------------------

struct ml_cri_snapshot {
    int enabled;               // CRI_LOCK on
    int hold;                  // takes not yet given back, over all threads
    int saved_priority;        // the first taker's priority before the lock raised it
    uint32_t owner;            // low 20 bits of the first taker's thread id
    int inside;                // the calling thread's own nesting
    int scope_depth;           // the calling thread's scope depth
    uint32_t waits;            // gate waits begun
    uint32_t starvations;      // waiters let in at the deadline with the lock still held
    uint32_t starvation_reports;
    int64_t last_report_second;
    int64_t last_starvation_second;
    uint32_t servers_kept_out;
    uint32_t errors;
    int pending_restores;      // first takers whose priority waits to be put back
};
void ml_cri_snapshot_get(ml_cri_snapshot *out);

// ---- Guest-ABI bodies of the override rows -------------------------------------------------------
// Each works on g_regs and the guest stack like the routine it replaces and
// pops what that routine pops. Addresses are the title's guest data words.

// Lock with gate priority = guest word gate_va and take priority = guest word take_va; pops the return address.
void ml_cri_guest_lock(uint32_t gate_va, uint32_t take_va);
// Unlock; pops the return address.
void ml_cri_guest_unlock(void);
// Counter lock and unlock on the guest counter at counter_va; pop the return address.
void ml_cri_guest_counter_lock(uint32_t counter_va, uint32_t gate_va, uint32_t take_va);
void ml_cri_guest_counter_unlock(uint32_t counter_va);
// Scope enter (leave = 0) or leave (1) on the word at word_va. When the scope
// call answers 1 the title's routine runs (called with return_va pushed, as
// the replaced code did) and the caller's return address is popped; otherwise
// eax = 1, ecx = the word, and the return address is popped. A null routine
// (not translated in this build) is reported once and skipped.
void ml_cri_guest_scope(int leave, uint32_t word_va, recomp_func routine, uint32_t routine_va, uint32_t return_va);
// Server entry on the word at server_va: admitted, the translated body runs
// (it pops its own frame) and the server is left; kept out, eax = the word
// (1 when it is 0) and the return address is popped.
void ml_cri_guest_server(uint32_t server_va, recomp_func body, uint32_t body_va);
// Error handler: arg at esp + 4, code at esp + 8; pops only the return address (cdecl).
void ml_cri_guest_error(void);
// Waits in 20 ms steps while the guest word at started_va is 0, then runs the body.
void ml_cri_guest_wait_started(uint32_t started_va, recomp_func body, uint32_t body_va);
