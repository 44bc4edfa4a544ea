// Log lines of the platform layer, and a small printf-style formatter that is
// safe inside signal handlers (no allocation, no locks, no locale): fault
// handlers and crash reports format with it and write(2) the result.
#pragma once
#include <cstdarg>
#include <cstddef>

// Formats into buf (always terminated when cap > 0) and returns the number of
// characters stored, the output being cut at cap - 1. Conversions: %d %i %u
// %x %X %o %c %s %p %%, with the flags '-', '0', '+', ' ', '#', a width, a precision
// (also '*') and the length modifiers hh h l ll z j t. Anything else is copied
// as it stands.
size_t plat_vformat(char *buf, size_t cap, const char *fmt, va_list ap);
size_t plat_format(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Formats (at most 1023 characters) and writes the text with one write(2) to
// the file descriptor, retrying on EINTR and short writes. Async-signal-safe.
void plat_write_fd(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same to standard error: the platform layer's one-line reports ("[plat] ...").
void plat_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Text that came from outside (an image's section names and title, guest
// strings) made safe to print: every byte that is not printable is written as
// \xNN. A backslash stays as it is (guest paths are full of them).
// Printable means ASCII 0x20..0x7E and well-formed UTF-8 of a character that
// is not a control (C1 controls U+0080..U+009F are escaped). Reads at most len
// bytes, stopping at a NUL; the output (always terminated when cap > 0) is never
// cut inside an escape or a character. Returns its length. Async-signal-safe.
size_t plat_escape(const char *text, size_t len, char *out, size_t cap);

// Sends standard error and standard output to a new (emptied) file at path,
// both sharing one open file. Nothing changes when the file cannot be opened:
// returns 0 with errno set, and the streams stay where they were.
int plat_log_to_file(const char *path);

// Picks the lines of the log that a terminal also gets: line is len bytes
// without its line feed (a long line is judged by its first part).
typedef int (*plat_log_pick)(const char *line, size_t len);

// Like plat_log_to_file, through a logger process: everything written to
// either stream goes whole to the file, and the lines that pick chooses are
// copied to terminal_fd too (the logger keeps its own copy of that
// descriptor). The logger outlives a crash of the program and ends once
// every writer of the streams has gone. 0 with errno set when the file or the
// logger cannot be had; nothing changes then.
int plat_log_tee(const char *path, int terminal_fd, plat_log_pick pick);
// Whether a logger runs for this process.
int plat_log_teeing(void);
// Ends this process's writing to the logger (both streams go to /dev/null)
// and waits, at most about a second, until it has passed everything on.
// Nothing without a logger. plat_proc_exit calls it last.
void plat_log_end(void);
