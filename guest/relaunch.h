// Replacement of the title's XLaunchNewImage wrapper (guest stdcall, path and
// launch data): starts a copy of the program with the same command line and
// ends this process with exit code 0; on failure E_FAIL in guest eax.
#pragma once

void zel_relaunch(void);
