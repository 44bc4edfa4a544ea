// Host clock and sleeps in nanoseconds, shared by every subsystem.
#pragma once
#include <cstdint>

// Monotonic host clock in nanoseconds.
uint64_t xbox_HostNowNs(void);
// Sleeps at least ns.
void xbox_HostSleepNs(uint64_t ns);
// The kernel timer thread's sleep: at least ns unless xbox_HostTimerWake ends it
// early. A wake that finds no sleeper ends the next sleep at once.
void xbox_HostTimerSleepNs(uint64_t ns);
// Wakes the timer sleep. 1 on success.
int xbox_HostTimerWake(void);
// Called by the kernel layer's timer thread at its start.
void xbox_HostTimerThreadInit(void);
// Called by the kernel layer's stall watcher.
void xbox_host_stacks_dump(void);
