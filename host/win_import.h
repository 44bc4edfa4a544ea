// First-run set-up: finds the game folder (or imports the user's image).
#pragma once

// Reads the command line itself; returns the game folder ("/" separators,
// valid for the process) or null.
const char *marlune_win_setup(void);
