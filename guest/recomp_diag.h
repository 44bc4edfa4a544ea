// Watchdog and diagnostics of the translated code.
#pragma once

void xbox_WatchdogStart(void);
