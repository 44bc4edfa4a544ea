// The watchdog (RECOMP_WATCHDOG_SECS): ends the run after that many seconds
// with a report of the guest's state and of the subsystems' (the GPU's DMA
// pointers, missing files) and exit code 3; the WAV dump is finished first.
#pragma once

// Called by guest_main before the entry point; watches the calling thread.
void xbox_WatchdogStart(void);
// The watchdog's report (without ending the process).
void xbox_WatchdogReport(void);
