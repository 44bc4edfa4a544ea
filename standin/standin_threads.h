// The stand-in's "threads" scenario: the title's first thread creation runs
// its game-main routine on the calling thread; that routine starts four guest
// threads through PsCreateSystemThreadEx, each with its own TLS block and
// stack, waits for each on its thread object and reads its exit status (one
// ends by returning through the thread-start routine, one by calling
// PsTerminateSystemThread from a nested frame). Every worker also counts how
// many guest threads are inside guest code at once.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_00012000(void);
// The thread-start routine (start routine, start context): stdcall, 8 bytes;
// calls start routine(context) and ends the thread with its result.
void sub_00012100(void);
// The game-main routine (worker count): stdcall, 4 bytes; starts and checks the workers.
void sub_00012180(void);
// A worker (index): stdcall, 4 bytes; checks its thread information block,
// TLS and stack, then runs its rounds of guest code between kernel calls.
void sub_00012280(void);
// Ends the calling thread with status (stdcall, 4 bytes); never returns.
void sub_00012380(void);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_THREADS_TABLE_ROWS                                                                        \
    {0x00012000, sub_00012000}, {0x00012100, sub_00012100}, {0x00012180, sub_00012180},                   \
        {0x00012280, sub_00012280}, {0x00012380, sub_00012380}

enum : uint32_t {
    THREADS_WORKERS = 4,
    THREADS_TLS_SIZE = 16,
    THREADS_RETURN_STATUS = 0x5000,     // + index: a worker that returns
    THREADS_TERMINATE_STATUS = 0xE000,  // + index: the last worker, which terminates itself
    THREADS_TLS_MARK = 0x54000000,      // + index: what each worker keeps in its TLS

    // The scenario's words in the image's zero-filled data (read and set by tests too).
    THREADS_OBJECT_VA = 0x00023E00u,    // u32 [4]: each worker's thread object (fs:[0x28])
    THREADS_HANDLE_VA = 0x00023E10u,    // u32 [4]: the handles PsCreateSystemThreadEx gave
    THREADS_ESP_VA = 0x00023E20u,       // u32 [4]: each worker's esp at entry
    THREADS_INSIDE_VA = 0x00023E30u,    // workers inside guest code now
    THREADS_MAX_INSIDE_VA = 0x00023E34u,// the most seen at once
    THREADS_FAILED_VA = 0x00023E38u,    // failed checks on the workers
    THREADS_ROUNDS_VA = 0x00023E3Cu,    // rounds per worker (0: 300)
    THREADS_HOLD_VA = 0x00023E40u,      // workers wait at their end while this is not 0
    THREADS_MAIN_DONE_VA = 0x00023E44u, // game main reached its end
    THREADS_RAN_PAST_VA = 0x00023E48u,  // code after PsTerminateSystemThread ran
    THREADS_GO_VA = 0x00023E4Cu,        // workers start their rounds once game main has started them all
    THREADS_WAIT_VA = 0x00023E50u,      // i64 timeout of the waits
    THREADS_DELAY_VA = 0x00023E58u,     // i64 delay interval
    THREADS_TLS_VA = 0x00023E60u,       // u32 [4]: each worker's TLS block
    THREADS_MAIN_HANDLE_VA = 0x00023E70u, // the handle of the first creation (keeps a placeholder)
};
