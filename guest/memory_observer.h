// The memory-write observer: host code announces that it is about to write,
// has written, or has changed guest memory behind the guest's back, so that the
// renderer's write watch keeps its page state right.
//
// Every system call that writes guest memory (a file read above all) runs
// inside a bracket: begin before the call, end after it. The token of begin
// names the observer whose begin ran; end goes to that observer, whatever is
// installed by then, and a null token (nobody saw the begin) ends nothing. So
// installing or removing an observer while a bracket is open never pairs a
// begin of one observer with the end of another.
#pragma once
#include <cstdint>

typedef void (*w32_memory_write_fn)(void *context, void *address, uint64_t length);
typedef void *(*w32_memory_invalidate_fn)(void *context, void *address, uint64_t length);

struct w32_memory_observer {
    void *context;
    w32_memory_write_fn begin;
    w32_memory_write_fn end;
    w32_memory_invalidate_fn invalidate;
};

// Installs the single observer, or removes it with null. The record must stay
// valid and unchanged while it is installed and while a bracket opened on it
// is still open (w32_memory_write_open tells).
void w32_set_memory_observer(const w32_memory_observer *observer);
// Opens a write bracket; returns the token for w32_memory_write_end: the
// installed observer when its begin was called, else null.
const w32_memory_observer *w32_memory_write_begin(void *address, uint64_t length);
// Closes the bracket that begin opened on the token's observer; does nothing
// for a null token.
void w32_memory_write_end(const w32_memory_observer *token, void *address, uint64_t length);
// Announces a change made behind the observer's back. Returns the invalidate
// callback's result, the observer when it has none, or null when none is installed.
void *w32_memory_invalidate(void *address, uint64_t length);

// Brackets open right now: those whose begin reached an observer and whose end
// has not run yet, counted from before begin looks for the observer. Once an
// observer is removed and this reaches 0, no thread can still call it.
uint64_t w32_memory_write_open(void);
// Waits up to ms milliseconds for the open brackets to close; returns how many
// are still open (0 at once when none is).
uint64_t w32_memory_write_wait(uint32_t ms);
