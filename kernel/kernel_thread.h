// Guest threads and guest thread objects.
//
// Every thread of the title is a host thread. The title's first thread
// creation runs its routine on the calling thread (it becomes the game's main
// thread); later ones get a host thread of their own with a guest register
// record, a 512 KiB guest stack, a thread information block, an optional TLS
// block at the top of the stack, and a 512-byte guest thread object that the
// title can reference, wait on and prioritise. RECOMP_WORKERS=inline runs
// later creations on the calling thread as well.
//
// Around them: termination, base priorities, alerts, delays and yields, the
// I/O completion APCs of file reads and writes, statistics, pinning of guest
// threads to one host core (RECOMP_GUEST_CPUS) and the 16 guest stacks lent to
// interrupt, DPC and timer work.
#pragma once
#include <cstdint>

#include "guest/recomp.h"
#include "platform/plat_sync.h"

// ---- Guest thread object ---------------------------------------------------------------------

enum : uint32_t {
    THOBJ_SIZE = 512,
    THOBJ_PER_PAGE = 8,           // objects come from 4 KiB contiguous pages
    THOBJ_TYPE = 0x00,            // u8: 6
    THOBJ_SIZE_BYTE = 0x02,       // u8: 0x80
    THOBJ_SIGNAL = 0x04,          // i32: 0 while the thread runs, 1 once it has ended
    THOBJ_WAIT_LIST = 0x08,       // two u32, both the object's address + 8 (empty list)
    THOBJ_TLS = 0x28,             // u32: the thread's TLS block
    THOBJ_EXIT_STATUS = 0x120,    // i32: 0x103 while the thread runs
    THOBJ_BASE_PRIORITY = 0x1F0,  // i32
    THOBJ_TYPE_THREAD = 6,
    THOBJ_SIZE_VALUE = 0x80,
    THOBJ_STATUS_PENDING = 0x103,
};

// A fresh object with one reference, or 0 (out of guest memory).
uint32_t thobj_alloc(void);
// Add and drop a reference of a known object; unknown addresses and objects
// without references are ignored. The last reference removes the object's Ke
// shadow entry (closing its host handle); the object is then reused.
void thobj_ref(uint32_t va);
void thobj_unref(uint32_t va);
// References of an object; -1 for an address that is not a thread object.
int thobj_refs(uint32_t va);
// Records that a handle token stands for a thread object (tokens
// 0x48000000..0x48FFFFFF with an index 1..16383, non-zero objects): adds a
// reference to the object and drops the one of the object linked before.
void thobj_attach_token(uint32_t token, uint32_t va);
// Clears a token's link, dropping its reference (when a token is closed, or
// duplicated with close-source).
void thobj_detach_token(uint32_t token);
// The thread object a token stands for, 0 for none.
uint32_t thobj_of_token(uint32_t token);

// The calling thread's thread object, allocated on first use (the main guest
// thread gets one lazily); 0 when none can be had. The pseudo-handle of the
// current thread (0xFFFFFFFE) stands for it.
uint32_t xbox_GuestThreadObject(void);
// The calling thread's base priority (word 0x1F0 of its thread object) and
// its change (returns the previous one); 0 when no object can be had.
int32_t xbox_GuestThreadBasePriority(void);
int32_t xbox_GuestThreadSetBasePriority(int32_t priority);

// ---- Per-thread and process-wide state ---------------------------------------------------------

extern thread_local int g_is_spawned_thread;     // 1 on threads started here
extern thread_local uint32_t g_thread_stack_top; // initial guest esp of its own guest stack, 0 for none
extern thread_local uint32_t g_thread_obj_va;    // its thread object, 0 until it gets one
extern int32_t g_thread_call_count;              // thread-creation calls so far
// Started threads alive now (not counting the main guest thread).
int xbox_GuestThreadsAlive(void);

// 0 at start: the first creation runs inline. Nothing in the system sets it.
void xbox_SetThreadMode(int mode);
// 0 at start: I/O completion APCs are delivered at once. Nothing in the system sets it.
void xbox_SetDeferredIoApc(int on);
// The host handle of the latest thread created (for debugging only; it may be closed).
void xbox_set_game_thread(plat_handle h);
plat_handle xbox_thread_debug_handle(void);

// ---- Starting and running guest routines ------------------------------------------------------

// Calls a translated routine on the calling thread: pushes w2, w1 and a return
// address of 0, calls it inside a guest callback, and puts guest esp back. A
// PsTerminateSystemThread inside the routine returns here.
void bridge_run_thread_inline(recomp_func f, uint32_t w1, uint32_t w2);
// Lays a TLS block of size bytes out below top for the thread object: refused
// (0) unless thread and top are not 0, 1 <= size <= 0x10000 and size is a
// multiple of 4. start = (top - size) & ~15; zeroes [start, top); stores start
// at the object's word 0x28 and start + size at word 4 of the calling thread's
// TIB; returns start + size.
uint32_t bridge_layout_tls(uint32_t thread, uint32_t top, uint32_t size);

// ---- Worker stacks ---------------------------------------------------------------------------

enum : uint32_t {
    XBOX_WORKER_STACKS = 16,
    XBOX_WORKER_STACK_SIZE = 0x40000,  // 256 KiB each
};
// A free worker stack slot (0..15), or -1. The stacks are a block of their own
// in the guest heap, apart from every thread's stack.
int xbox_worker_stack_alloc(void);
void xbox_worker_stack_free(int slot);
// The initial guest esp of a slot taken with xbox_worker_stack_alloc (its top less 16).
uint32_t xbox_worker_stack_top(int slot);

// ---- Pinning ---------------------------------------------------------------------------------

// The host core mask of guest threads from RECOMP_GUEST_CPUS (0: no pinning).
uint64_t xbox_GuestCpuMask(void);
// Pins the calling thread to that mask (name for the log: "guest-main", "guest-worker").
void xbox_GuestThreadPin(const char *name);

// ---- I/O completion APCs ---------------------------------------------------------------------

// A completed guest file read or write: delivers its APC at once, or, while
// deferral is on and the thread holds fewer than 16, keeps it for the
// thread's next alertable user-mode wait.
void bridge_queue_io_apc(uint32_t routine, uint32_t context, uint32_t status_block);
// Runs one completion routine (routine(context, status block, 0)) inside a
// guest callback, with the guest registers kept.
void deliver_one_apc(uint32_t routine, uint32_t context, uint32_t status_block);
// Before an alertable wait: with mode 1 (user), alertable not 0 and APCs kept,
// delivers them all, sets eax = 0xC0 and returns 1; else 0.
int bridge_run_io_apcs(uint32_t alertable, uint32_t mode);
// APCs kept for the calling thread.
int bridge_io_apc_count(void);
