// Where translated code may be running right now. A guest thread counts from
// the start of its routine to its end, except while it blocks in a kernel wait
// or sleep; host code that runs a translated routine on a thread of its own
// (interrupt routines, DPCs, APCs) counts for the length of that call. Threads
// that only serve the guest (the NV2A register threads) may sleep while the
// count is zero: nothing can write the words they watch then. The first enter
// that finds the count at zero calls the waker, so that they look again; the
// leave that brings it back to zero calls the rester.
#pragma once
#include <cstdint>

// Translated code starts (or resumes after a kernel wait) on this thread.
void xbox_GuestActivityEnter(void);
// ... and stops (or blocks in a kernel wait). Calls pair with enters.
void xbox_GuestActivityLeave(void);

// The activity word: the running count in the low 32 bits, the number of
// enters so far in the high 32 bits. Two equal reads mean that nothing
// started running in between.
uint64_t xbox_GuestActivityWord(void);
inline uint32_t xbox_GuestActivityRunning(uint64_t word) { return (uint32_t)word; }

// The function the enter that finds nothing running calls (null: none). It
// runs on the entering thread before its translated code goes on.
void xbox_GuestActivitySetWaker(void (*waker)(void));
// The function the leave that brings the count to zero calls (null: none). It
// runs on the leaving thread after its translated code has stopped.
void xbox_GuestActivitySetRester(void (*rester)(void));

// A kernel wait: 1 when the calling thread was counted and has now left (a
// host thread that is not running translated code leaves nothing); the end
// takes that answer and enters again.
int xbox_GuestActivityWaitBegin(void);
void xbox_GuestActivityWaitEnd(int left);

// The same as a scope.
struct guest_activity_wait {
    int left;
    guest_activity_wait() : left(xbox_GuestActivityWaitBegin()) {}
    ~guest_activity_wait() { xbox_GuestActivityWaitEnd(left); }
    guest_activity_wait(const guest_activity_wait &) = delete;
    guest_activity_wait &operator=(const guest_activity_wait &) = delete;
};
