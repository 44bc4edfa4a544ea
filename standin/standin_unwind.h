// The stand-in's "unwind" scenario: guest critical sections and the unwinding
// of the exception-registration chain, each checked by the title itself.
//
// The title's first thread creation runs game main on the calling thread.
// Game main enters a critical section three times (re-entry) and leaves it
// three times, then holds it and a second one while it starts three guest
// threads and sleeps 30 ms, so that all three contend, then lets both go.
// Each worker first takes the second lock and finds game main's word saying
// it was let go; then it takes the first lock twice per round and adds one to
// a counter with a read, a pause on some rounds and a write. Game main waits
// for the workers and checks the counter.
//
// Then it links three registration records on its stack, whose handlers are
// two translated routines that log each call (the record, the chain head at
// the call, the exception record's code and flags), and unwinds to the third
// record with no exception record, then out of the chain with its own record.
// A raised exception is logged and returns.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_00016800(void);
// Game main (unused word): stdcall, 4 bytes.
void sub_00016880(void);
// The worker (rounds): stdcall, 4 bytes.
void sub_00016980(void);
// Handlers A and B (ExceptionRecord, EstablisherFrame, ContextRecord, DispatcherContext): cdecl.
void sub_00016A00(void);
void sub_00016A40(void);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_UNWIND_TABLE_ROWS                                                                         \
    {0x00016800, sub_00016800}, {0x00016880, sub_00016880}, {0x00016980, sub_00016980},                   \
        {0x00016A00, sub_00016A00}, {0x00016A40, sub_00016A40}

enum : uint32_t {
    UNWIND_WORKERS = 3,
    UNWIND_ROUNDS = 400,
    UNWIND_LOG_MAX = 8,

    // The scenario's words in the image's zero-filled data.
    UNWIND_LOG_COUNT_VA = 0x00023B00u,  // handler calls logged
    UNWIND_LOG_VA = 0x00023B10u,        // per call: handler id (0xA or 0xB), record, head, code, flags
    UNWIND_LOCK_VA = 0x00023BB0u,       // the workers' critical section (32 bytes)
    UNWIND_HELD_VA = 0x00023BD0u,       // game main's second critical section (32 bytes)
    UNWIND_COUNTER_VA = 0x00023BF0u,    // the counter guarded by the first lock
    UNWIND_RELEASED_VA = 0x00023BF4u,   // 1 once game main has let its second lock go
    UNWIND_FAILED_VA = 0x00023BF8u,     // failed checks on the workers
};
