// The stand-in's "sync" scenario: two guest threads hand work to each other
// through the kernel's dispatcher objects, the way this title uses them: Nt
// semaphores by handle and events that the title builds itself in its own
// memory. The title's first thread creation runs game main on the calling
// thread; game main starts one worker thread and feeds it numbers through a
// four-slot ring guarded by two semaphores ("items" and "space"), each wait
// with a timeout. The worker adds them up, then sets a notification event and
// a synchronization event. Game main waits for the first event and the
// worker's thread object at once, then for the second, checks the sum, and
// waits on an event that is never set with timeouts of 0 and 20 ms.
#pragma once
#include "guest/recomp.h"

// The scenario's entry (a guest function: no arguments, returns the failures in eax).
void sub_00012400(void);
// The thread-start routine (start routine, start context): stdcall, 8 bytes;
// returns what start routine(context) returns.
void sub_00012480(void);
// Game main (item count): stdcall, 4 bytes; the producer.
void sub_00012500(void);
// The worker (item count): stdcall, 4 bytes; the consumer.
void sub_00012680(void);

// Rows for the stand-in's function table (g_recomp_table), in ascending order.
#define STANDIN_SYNC_TABLE_ROWS                                                                           \
    {0x00012400, sub_00012400}, {0x00012480, sub_00012480}, {0x00012500, sub_00012500},                   \
        {0x00012680, sub_00012680}

enum : uint32_t {
    SYNC_ITEMS = 2000,  // numbers handed over
    SYNC_RING = 4,

    // The scenario's words in the image's zero-filled data.
    SYNC_ITEMS_VA = 0x00023E80u,   // semaphore handle: filled ring slots
    SYNC_SPACE_VA = 0x00023E84u,   // semaphore handle: free ring slots
    SYNC_DONE_VA = 0x00023E90u,    // event (notification): the worker has taken everything
    SYNC_ACK_VA = 0x00023EA0u,     // event (synchronization): the worker's last word
    SYNC_IDLE_VA = 0x00023EB0u,    // event (notification) that is never set
    SYNC_RING_VA = 0x00023ED0u,    // u32 [4]
    SYNC_SUM_VA = 0x00023EE0u,     // the worker's sum
    SYNC_FAILED_VA = 0x00023EE4u,  // failed checks on the worker
    SYNC_HANDLE_VA = 0x00023EE8u,  // the worker's thread handle
    SYNC_OBJECT_VA = 0x00023EECu,  // the worker's thread object (ObReferenceObjectByHandle)
    SYNC_WAIT_VA = 0x00023EF0u,    // i64 timeout of game main's waits
    SYNC_WAIT2_VA = 0x00023EF8u,   // i64 timeout of the worker's waits
};
