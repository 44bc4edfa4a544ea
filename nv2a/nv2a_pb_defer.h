// The deferred-submission ring: the registered back end is wrapped in a proxy
// table whose slots copy each call, with everything it points to, into a
// record ring; the "nv2a submit" thread replays the records against the real
// back end in order. Guest-visible effects that must wait for the back end
// travel through the ring as records (nv2a_defer_write) or drain it first
// (nv2a_defer_sync).
//
// RECOMP_PB_DECODE_THREAD: 0 (or unset) calls the back end directly, 1 the
// ring, 2 the ring with each call replayed before the next one returns.
#pragma once
#include <cstdint>

struct nv2a_backend;
struct nv2a_raw_draw;

// Why a drain waits (names in the profile lines).
enum nv2a_sync_reason {
    NV2A_SYNC_OTHER = 0,
    NV2A_SYNC_SEMAPHORE = 1,
    NV2A_SYNC_KICKOFF = 2,
    NV2A_SYNC_REPORT_CLEAR = 3,
    NV2A_SYNC_REPORT = 4,
    NV2A_SYNC_GET = 5,
    NV2A_SYNC_FLIP = 6,
    NV2A_SYNC_RAW_DRAW = 7, // a raw draw waiting for the back end's answer (counted, never skipped)
    NV2A_SYNC_REASONS = 8,
};

enum { NV2A_DEFER_DECLINE_REASONS = 8 };

// The table the executor is to call for this back end: a proxy in a ring
// mode, real itself otherwise. Null detaches: new calls are refused, records
// still queued are not replayed (guest writes among them are still stored),
// and it returns once the submit thread is idle, so the back end may go away.
nv2a_backend *nv2a_defer_wrap(nv2a_backend *real);

// Queues a write of a guest progress word behind the recorded back-end calls;
// 1 when queued, 0 when the caller writes it itself (after the back end's
// on_flush, called here when there is one).
int nv2a_defer_write(uint32_t *host_word, uint32_t value);
// Waits until the ring has replayed everything recorded so far (reason: a
// nv2a_sync_reason; RECOMP_PB_DEFER_NOSYNC bit r skips reason r).
void nv2a_defer_sync(int reason);
void nv2a_defer_drain(void);
// 1 when a ring mode is on and a real back end is registered.
int nv2a_defer_active(void);
// The extent callback of replayed raw draws: the extent computed at record time.
int defer_extent(const nv2a_raw_draw *draw, float out[8]);

// The presented-surface address of the method executor: read when a flip is
// recorded, and overridden with the recorded address around a replayed flip.
// Provided by the executor (unresolved while it is not linked).
uint32_t nv2a_backend_presented_va(void) __attribute__((weak));
void nv2a_backend_presented_override(int on, uint32_t va) __attribute__((weak));
// Replaces those two (null: the executor's own again). For tests.
void nv2a_defer_set_presented_hooks(uint32_t (*presented_va)(void), void (*presented_override)(int on, uint32_t va));

// ---- Statistics (the profile lines print and clear them once a second) -----------------------

struct nv2a_defer_stats {
    uint64_t records;       // records published (fillers not counted)
    uint64_t bytes;         // bytes copied into the ring
    uint64_t const_bytes;   // of them, vertex-program constants
    uint64_t fillers;       // records that fill the ring up to its end
    uint64_t space_waits;   // reservations that waited for the submit thread
    uint64_t splits;        // extra records made by splitting oversized draws
    uint64_t direct_raw;    // raw draws too large for the ring, called after a drain
    uint64_t deepest;       // most bytes queued at once
    uint64_t busy_ns;       // submit thread inside the back end
    uint64_t declined;      // raw draws the back end declined
    uint64_t program_draws;
    uint64_t writes_queued; // guest writes replayed
    uint64_t flips_nowait;  // flips not waited for
    uint64_t skipped;       // records not replayed because the back end was detached
    uint64_t raw_unwaited;  // raw draws the back end's check took: queued without waiting
    uint64_t unkept;        // of them, declined at replay after all (not drawn; should stay 0)
    // Raw draws the back end's check declined before queueing, by its reason
    // (the last entry also holds larger reasons); counted in declined too.
    uint64_t declined_early[NV2A_DEFER_DECLINE_REASONS];
    uint64_t drains, drain_ns;
    uint64_t reason_drains[NV2A_SYNC_REASONS], reason_ns[NV2A_SYNC_REASONS];
};
void nv2a_defer_stats_get(nv2a_defer_stats *out);
void nv2a_defer_stats_clear(void);

// Detaches, stops the submit thread, frees the ring and forgets every switch
// (read again at the next wrap). The next ring has ring_bytes (a power of two,
// at least 16 KiB; 0: 8 MiB). For tests and benchmarks; no producer may run.
void nv2a_defer_reset(uint32_t ring_bytes);
