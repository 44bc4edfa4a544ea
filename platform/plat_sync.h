// Waitable objects in the manner of the console's kernel and of Windows:
// manual- and auto-reset events (set, reset, pulse), semaphores, recursive
// mutexes with an owner and abandonment, thread objects that become signalled
// when their thread ends (with its exit code), waitable timers, and a wait on
// 1 to 64 of them, for any or for all, with a timeout and an alertable mode
// that returns for queued APCs.
//
// All objects live on one dispatcher: one process-wide lock, objects with a
// signal state and a list of waiters, and one wait block per waiting thread
// (a condition variable on CLOCK_MONOTONIC). Whoever changes a signal state
// satisfies the waiters it can at once, under the lock, so a wait for all
// takes every object or none, a pulse wakes exactly the waiters present at
// that moment, and an auto-reset object wakes exactly one.
//
// Handles are 64-bit tagged values: the tag sits in the upper 16 bits and a
// generation beside the slot index, so no zero-extended 32-bit guest word can
// ever name an object, and a closed handle stays invalid when its slot is
// reused. A wait holds a reference on each object it waits for, so closing a
// handle (even the last one) during a wait is safe: the wait goes on with
// the object, which is freed when the wait ends.
//
// Failures return 0 (or PLAT_WAIT_FAILED); plat_sync_last_error() then gives
// the Windows error code of the calling thread's last failure.
#pragma once
#include <cstdint>

typedef uint64_t plat_handle;  // 0: none

enum : uint64_t {
    PLAT_HANDLE_TAG = 0x5A5Cull,                          // upper 16 bits of every handle
    PLAT_SYNC_CURRENT_THREAD = 0xFFFFFFFFFFFFFFFEull,     // pseudo-handle of the calling thread
};

// Results of the waits (the values of a Windows wait).
enum : uint32_t {
    PLAT_WAIT_OBJECT_0 = 0x00,       // + index of the object that satisfied a wait for any
    PLAT_WAIT_ABANDONED_0 = 0x80,    // + index of an abandoned mutex that was taken
    PLAT_WAIT_IO_COMPLETION = 0xC0,  // an alertable wait ran queued APCs
    PLAT_WAIT_TIMEOUT = 0x102,
    PLAT_WAIT_FAILED = 0xFFFFFFFFu,
    PLAT_INFINITE = 0xFFFFFFFFu,     // timeout: wait without limit
    PLAT_MAXIMUM_WAIT_OBJECTS = 64,
    PLAT_STILL_ACTIVE = 259,         // exit code of a thread that still runs
};

// Error codes of plat_sync_last_error (Windows values).
enum : uint32_t {
    PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
    PLAT_ERROR_INVALID_HANDLE = 6,
    PLAT_ERROR_INVALID_PARAMETER = 87,
    PLAT_ERROR_NOT_OWNER = 288,
    PLAT_ERROR_TOO_MANY_POSTS = 298,
};

// Kinds of object (plat_sync_kind).
enum plat_sync_kind_t : int {
    PLAT_SYNC_NONE = 0,
    PLAT_SYNC_EVENT = 1,
    PLAT_SYNC_SEMAPHORE = 2,
    PLAT_SYNC_MUTEX = 3,
    PLAT_SYNC_THREAD = 4,
    PLAT_SYNC_TIMER = 5,
};

uint32_t plat_sync_last_error(void);
// The kind of object a handle names, PLAT_SYNC_NONE for anything else.
int plat_sync_kind(plat_handle h);

// ---- Events ----------------------------------------------------------------------------------

plat_handle plat_event_create(int manual_reset, int initially_set);
// Set: a manual-reset event releases every waiter and stays set; an auto-reset
// event releases one waiter, or stays set until one comes. 1 on success.
int plat_event_set(plat_handle h);
int plat_event_reset(plat_handle h);
// Releases the waiters present now (all of them, or one for an auto-reset
// event) and leaves the event reset.
int plat_event_pulse(plat_handle h);

// ---- Semaphores ------------------------------------------------------------------------------

// 0 <= initial <= maximum, maximum >= 1; otherwise PLAT_ERROR_INVALID_PARAMETER.
plat_handle plat_semaphore_create(int32_t initial, int32_t maximum);
// Adds count (>= 1); a release past the maximum fails with
// PLAT_ERROR_TOO_MANY_POSTS and changes nothing. previous may be null.
int plat_semaphore_release(plat_handle h, int32_t count, int32_t *previous);

// ---- Mutexes ---------------------------------------------------------------------------------

// A recursive mutex: its owner may take it again and must release it as often.
// When the owner's thread ends while it holds the mutex, the mutex becomes
// free and abandoned: the next wait that takes it answers
// PLAT_WAIT_ABANDONED_0 + its index.
plat_handle plat_mutex_create(int initially_owned);
// Fails with PLAT_ERROR_NOT_OWNER unless the calling thread owns it.
int plat_mutex_release(plat_handle h);

// ---- Waitable timers -------------------------------------------------------------------------

// manual_reset 1: a notification timer (stays signalled when it fires);
// 0: a synchronization timer (one waiter takes the signal).
plat_handle plat_timer_create(int manual_reset);
// Arms the timer: it becomes signalled due_ns from now (monotonic clock) and,
// with a period, every period_ms after that. Setting resets its signal state.
int plat_timer_set(plat_handle h, uint64_t due_ns, uint32_t period_ms);
// Disarms it; the signal state stays as it is.
int plat_timer_cancel(plat_handle h);

// ---- Threads ---------------------------------------------------------------------------------

typedef int (*plat_sync_thread_fn)(void *arg);

// Starts fn(arg) on a new detached thread (stack size and name as for
// plat_thread_create) and gives a handle to its thread object, which becomes
// signalled when the thread ends: fn's result, or the code given to
// plat_sync_thread_exit, is its exit code. 1 on success.
int plat_sync_thread_start(plat_handle *out, const char *name, uint64_t stack_size, plat_sync_thread_fn fn,
                           void *arg);
// A new handle to the calling thread's object (made on first use for a thread
// this layer did not start; it becomes signalled when the thread ends, with
// exit code 0 unless plat_sync_thread_exit gave one). Close it when done.
plat_handle plat_sync_thread_self(void);
// Ends the calling thread now with the exit code (its thread object is
// signalled, the mutexes it holds are abandoned, its queued APCs dropped).
[[noreturn]] void plat_sync_thread_exit(uint32_t code);
// The thread's exit code, or PLAT_STILL_ACTIVE while it runs. 1 on success.
int plat_sync_thread_exit_code(plat_handle h, uint32_t *code);

// ---- APCs ------------------------------------------------------------------------------------

typedef void (*plat_apc_fn)(void *arg);
// Queues fn(arg) to the thread of a thread object (or PLAT_SYNC_CURRENT_THREAD).
// It runs on that thread at its next alertable wait, which then answers
// PLAT_WAIT_IO_COMPLETION; a thread in an alertable wait is woken for it at
// once. A null fn only alerts. Queued APCs of a thread that ends are dropped.
int plat_apc_queue(plat_handle thread, plat_apc_fn fn, void *arg);

// ---- Handles and waits -----------------------------------------------------------------------

// A second handle to the same object (PLAT_SYNC_CURRENT_THREAD gives a real
// handle to the calling thread's object). With close_source the source handle
// is closed as well, also when the duplicate fails. 0 on failure.
plat_handle plat_handle_duplicate(plat_handle h, int close_source);
// 1 on success, 0 (PLAT_ERROR_INVALID_HANDLE) for a handle that is not open.
int plat_handle_close(plat_handle h);

// Waits for 1..PLAT_MAXIMUM_WAIT_OBJECTS objects: any one (wait_all 0) or all
// at once (wait_all 1; the same object twice is PLAT_ERROR_INVALID_PARAMETER).
// Objects are tested first; then, in an alertable wait, queued APCs are run and
// the wait answers PLAT_WAIT_IO_COMPLETION. A mutex the caller already owns
// counts as signalled (and is taken once more). timeout_ms 0 only polls.
// Answers PLAT_WAIT_OBJECT_0 + i, PLAT_WAIT_ABANDONED_0 + i,
// PLAT_WAIT_IO_COMPLETION, PLAT_WAIT_TIMEOUT or PLAT_WAIT_FAILED.
uint32_t plat_wait_multiple(uint32_t count, const plat_handle *handles, int wait_all, uint32_t timeout_ms,
                            int alertable);
uint32_t plat_wait_one(plat_handle h, uint32_t timeout_ms, int alertable);
// The same with the timeout in nanoseconds (UINT64_MAX: without limit).
uint32_t plat_wait_multiple_ns(uint32_t count, const plat_handle *handles, int wait_all, uint64_t timeout_ns,
                               int alertable);
// Sleeps; an alertable sleep ends early for queued APCs (they run, and the
// answer is PLAT_WAIT_IO_COMPLETION); otherwise 0.
uint32_t plat_sync_sleep(uint32_t ms, int alertable);

// Number of objects alive, and of threads waiting for an object (diagnostics
// and tests; -1 for a handle that is not open).
int plat_sync_live_objects(void);
int plat_sync_waiters(plat_handle h);
