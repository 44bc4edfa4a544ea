// Which lines of the log a terminal also shows, when the program's output
// goes to the log file: what is being started, the window, the player's
// display and key choices, and errors and warnings (the first-run set-up
// writes its own messages to the terminal).
// Periodic and detailed diagnostics stay in the log file alone, and so does
// the noise of libraries below us (sound-system probing).
#pragma once
#include <cstddef>

// line: len bytes without the line feed. 1 when the terminal shows it.
int log_line_for_terminal(const char *line, size_t len);
