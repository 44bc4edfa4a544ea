// The memory-write observer: host code announces that it is about to write,
// has written, or has changed guest memory behind the guest's back, so that the
// renderer's write watch keeps its page state right.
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
// valid while installed; no bracket may be open when it is removed.
void w32_set_memory_observer(const w32_memory_observer *observer);
// Opens a write bracket; returns the token for w32_memory_write_end (the
// installed observer, or null when none).
const w32_memory_observer *w32_memory_write_begin(void *address, uint64_t length);
// Closes the bracket that begin opened; does nothing for a null token.
void w32_memory_write_end(const w32_memory_observer *token, void *address, uint64_t length);
// Announces a change made behind the observer's back. Returns the invalidate
// callback's result, the observer when it has none, or null when none is installed.
void *w32_memory_invalidate(void *address, uint64_t length);
