// Guest critical sections. The guest's own lock record is never interpreted:
// each guest lock, known by its address, gets a host recursive lock of its
// own (its shadow), made on first use; entering, leaving and initialising the
// guest lock act on the shadow.
//
// The shadows live in a chain of 4,096-slot segments, up to
// CS_TABLE_SEGMENTS (65,536 locks). A key is probed in at most CS_PROBE_MAX
// slots of each segment, from (key >> 4) & 0xFFF in the first and from a mix
// of all its bits in the others; when those slots all hold other keys, the
// probe goes on in the next segment, which is made when needed. Lookups take
// no lock (acquire loads; a key is published after its lock is ready); only a
// new shadow takes the table's mutex. A guest lock that finds no free slot in
// any segment shares one lock with the others in that case (the lock of
// single mode), with one ERROR line: it stays protected, only coarser.
//
// Switches, read once: RECOMP_CS_MODE "single" (every guest lock shares one
// recursive lock); RECOMP_CS_TRACE_CRT "all" (every take and drop printed);
// RECOMP_CS_WATCH a guest address (its takes and drops printed with a guest
// backtrace). The first 16 contentions of a run are reported with the holder
// and a guest backtrace.
#pragma once
#include <atomic>
#include <cstdint>

enum : uint32_t {
    CS_SEGMENT_SLOTS = 4096,
    CS_TABLE_SEGMENTS = 16,
    CS_PROBE_MAX = 256,
    CS_CONTENTION_REPORTS = 16,
};

// A host recursive lock: one word with the owner's host thread id (waiters
// sleep on it) and the owner's recursion count.
struct cs_host_lock;

// Enters and leaves (diagnostic counts: increments that race may be lost) and
// contentions (exact).
extern std::atomic<int32_t> g_cs_enters;
extern std::atomic<int32_t> g_cs_leaves;
extern std::atomic<int32_t> g_cs_contention_reports;

// The shadow of the guest lock at host address `lock` (guest memory offset
// plus guest address); null for a null guest lock.
cs_host_lock *xbox_cs_shadow(const void *lock);
void xbox_RtlInitializeCriticalSection(const void *lock);
void xbox_RtlEnterCriticalSection(const void *lock);
void xbox_RtlLeaveCriticalSection(const void *lock);
// 1 when taken (or there is nothing to take), 0 when another thread holds it.
int xbox_RtlTryEnterCriticalSection(const void *lock);

// Prints up to count words of the calling thread's guest stack that lie in
// the translated code range, from guest esp upward (at most 256 words).
void xbox_guest_backtrace(int count);

// What the table knows of a guest lock, for diagnostics and tests: its
// owner's host thread id, the recursion depth and the guest return address
// of the call that last took it (0s for a lock without a slot).
struct cs_lock_state {
    uint32_t owner;
    int32_t depth;
    uint32_t taker;
    int in_table;  // 0: no shadow, or the shared lock
};
cs_lock_state xbox_cs_state(uint32_t guest_lock);
// Slots in use across the table's segments.
uint32_t xbox_cs_count(void);
// Reads RECOMP_CS_MODE, RECOMP_CS_TRACE_CRT and RECOMP_CS_WATCH again.
void xbox_cs_reload_config(void);
