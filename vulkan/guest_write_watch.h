// The guest write watch: tells the renderer whether guest memory in a range
// may have changed since it last looked, without comparing bytes.
//
// It works by page protection over host views of guest memory (the contiguous
// window and its alias: 1 to 32 views; page i is the same offset in every view
// long enough to hold it). Every page a lease covers is kept read-only in every
// view while it is known to be clean. The first write faults; the fault entry
// records it, makes the page writable again in every view and lets the write
// resume. The next range check sees the page written, makes it read-only again
// (re-arms it) and reports a change. Host code that writes guest memory itself
// (the renderer publishing, a file read) brackets the write with begin and
// end, so the write is accounted for without faults.
//
// Views inside a reservation of the platform layer change protection through
// its per-page record, as a temporary restriction kept apart from the guest's
// own protection (a page the guest made read-only stays so, and a write to it
// is not resolved here). Other views are changed with mprotect and examined
// through /proc/self/maps.
//
// When the kernel refuses to make pages writable (its limit of mappings,
// vm.max_map_count, is reached: isolated read-only pages split mappings), the
// whole enclosing read-only run is made writable instead, which joins
// mappings, and its pages count as written. A refused re-arm leaves its run
// unwatchable: leases over it report a change at every check, and new leases
// over it are refused, so callers compare bytes there.
//
// Threads: leases are created, checked, rebased and destroyed on one thread
// (the renderer's). The fault entry runs on whichever thread wrote, inside the
// fault handler: it uses only atomics, the page spin locks and the platform
// layer's protection record (itself a spin lock never held across guest
// accesses), so any thread may fault, also one that never ran guest code.
// begin and end run on any thread. Page locks are taken in ascending order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "guest/memory_observer.h"

struct plat_fault_record;

enum : uint32_t { ML_GUEST_WRITE_MAX_VIEWS = 32 };

struct ml_guest_write_view {
    void *base;     // nonzero, page aligned
    uint64_t size;  // nonzero, a multiple of the page size
};

struct ml_guest_write_stats {
    uint64_t leases_created;
    uint64_t range_checks;
    uint64_t checks_unchanged;
    uint64_t faults;
    uint64_t protection_calls;
    uint64_t single_pass_checks;
    uint64_t single_pass_pages;
};

struct ml_guest_write_watch;
struct ml_guest_write_range;

// A tracker over the views, or null: a count of 0 or above 32, null views, a
// base of 0 or not page aligned, a size of 0 or not a multiple of the page, a
// view that wraps the address space, two views that overlap, no memory, or a
// view whose first byte the memory query finds in no mapping. Every page is
// written (writable) at first; a page that is not committed read-write in
// every view that holds it is unwatchable.
ml_guest_write_watch *ml_guest_write_watch_create(const ml_guest_write_view *views, size_t count);
// 1 when freed (also for null); 0 while a bracket is open or when a page
// could not be made writable again (nothing is freed then). Leases must be
// destroyed first. A fault that races with destroy is safely declined.
int ml_guest_write_watch_destroy(ml_guest_write_watch *tracker);

// A lease over [address, address + length), which one view must hold whole;
// null for a zero length, a null tracker, a range outside every view or
// crossing a view's end, or an unwatchable page in it.
ml_guest_write_range *ml_guest_write_range_create(ml_guest_write_watch *tracker, const void *address,
                                                  uint64_t length);
void ml_guest_write_range_destroy(ml_guest_write_range *lease);
// Nonzero when any page of the range may have changed since the previous
// check of this lease (always for a null lease; the first check of a lease
// always reports a change). Every call makes the current state the baseline.
int ml_guest_write_range_changed(ml_guest_write_range *lease);
// The same check with its result dropped: right after the caller itself wrote
// the range inside a bracket.
void ml_guest_write_range_rebase(ml_guest_write_range *lease);

// Whether a fault record is a write to a mapped page that refused it
// (SIGSEGV with SEGV_ACCERR and the write bit of the page-fault error code).
int ml_guest_write_fault_is_write(const plat_fault_record *record);
// The fault entry: nonzero when the write hit a watched page and the page is
// writable again, so the faulting instruction can resume.
int ml_guest_write_watch_fault(ml_guest_write_watch *tracker, const void *address, int is_write);

// The own-write bracket: begin makes the range's watched pages writable and
// keeps them so until the matching end; the pages stay written after it
// (rebase the lease to take the own write as the baseline). A null tracker, a
// zero length or a range whose end wraps does nothing.
void ml_guest_write_watch_begin(ml_guest_write_watch *tracker, void *address, uint64_t length);
void ml_guest_write_watch_end(ml_guest_write_watch *tracker, void *address, uint64_t length);
// A range written behind the tracker's back: its pages become unwatchable.
void ml_guest_write_watch_invalidate(ml_guest_write_watch *tracker, void *address, uint64_t length);

// All zeros for a null tracker; nothing for a null out.
void ml_guest_write_watch_stats(const ml_guest_write_watch *tracker, ml_guest_write_stats *out);
// Brackets open on the tracker's pages (pages with an open begin).
uint64_t ml_guest_write_watch_open_brackets(const ml_guest_write_watch *tracker);

// The memory-write observer record that forwards begin, end and invalidate to
// the tracker (context = tracker). The runtime keeps it in static storage and
// installs it with w32_set_memory_observer.
w32_memory_observer ml_guest_write_watch_observer(ml_guest_write_watch *tracker);

// The runtime's stop, after every lease is gone and the observer has been
// removed (w32_set_memory_observer(null)): waits up to wait_ms for brackets
// still open (a guest thread inside a file read), then destroys the tracker.
// 1: destroyed (clear the fault entry's tracker). 0: brackets stayed open; one
// line says so and the tracker is left in place, still the fault entry's, to
// serve those writes. -1: it could not be destroyed otherwise (fatal).
int ml_guest_write_watch_shutdown(ml_guest_write_watch *tracker, uint32_t wait_ms);
