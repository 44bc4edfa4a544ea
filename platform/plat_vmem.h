// Guest memory on the host: one large reservation with an inaccessible guard,
// shared sections (memfd files) that can be viewed at several addresses, and
// the per-page protection record that is the single authority for protection.
#pragma once
#include <cstddef>
#include <cstdint>

// Guest-level protection of a page. Host execute permission is never given.
enum plat_prot : uint32_t {
    PLAT_PROT_NONE = 0,
    PLAT_PROT_READ = 1,
    PLAT_PROT_RW = 3,
};

// A shared section: a memfd of a fixed size that can be mapped at several
// places of the reservation (RAM and its mirrors, contiguous memory and its alias).
struct plat_section {
    int fd;          // -1 when closed
    uint64_t size;   // bytes, a multiple of the page size
    char name[32];
};

// Reserve `window` bytes followed by at least `guard` bytes of inaccessible,
// unbacked memory. Returns the base or null (with one log line).
uint8_t *plat_vmem_reserve(uint64_t window, uint64_t guard);
// Give the whole reservation back (sections mapped into it go with it).
void plat_vmem_release(uint8_t *base);

// Create a shared section of `size` bytes (zero-filled). 1 on success.
int plat_section_create(plat_section *s, const char *name, uint64_t size);
void plat_section_close(plat_section *s);
// Map `length` bytes of the section from `offset` at `addr` (inside a
// reservation), replacing what was there, with guest protection `prot`.
// Offset, address and length are page-aligned. A section page that is already
// viewed elsewhere keeps its one protection record: the new view takes that
// page's current protection and watch, so every view of a page agrees.
int plat_section_map(const plat_section *s, uint64_t offset, void *addr, uint64_t length, plat_prot prot);

// Plain (private, anonymous) memory inside the reservation.
// Committing pages that are already committed keeps their contents (and any
// watch) and sets their protection; a range that holds a section view fails.
int plat_vmem_commit(void *addr, uint64_t length, plat_prot prot);
// Drop the contents and make the range inaccessible again (still reserved).
// A section view in the range is unmapped there; the section keeps its data.
int plat_vmem_decommit(void *addr, uint64_t length);

// Protection record. Every page of the reservation has the guest's requested
// protection and, apart from it, a temporary restriction set by a watcher
// (device trap, write watch). The host sees the more restrictive of the two.
// A change applies to every view of the same section page.
// Returns 1 on success, 0 on failure (ENOMEM from the kernel is reported, not fatal).
int plat_vmem_protect(void *addr, uint64_t length, plat_prot prot, plat_prot *old_prot);
// Query the guest's view of a page's protection (ignores temporary restrictions).
plat_prot plat_vmem_query(const void *addr);
// Temporary restriction: restrict (watch) or lift it (unwatch) over a range.
int plat_vmem_watch(void *addr, uint64_t length, plat_prot restrict_to);
int plat_vmem_unwatch(void *addr, uint64_t length);
// Whether [addr, addr+length) lies entirely in committed or mapped pages of a
// reservation (readable by the guest's view). Used before reading guest
// memory in reports and diagnostics.
int plat_vmem_readable(const void *addr, uint64_t length);

// Ranges are widened to whole pages. A watch replaces any earlier restriction
// of the page (it does not combine with it); unwatch lifts it. Protect and
// watch need committed or mapped pages. On a failure (one log line, errno
// telling why: EFAULT outside every reservation, ENOMEM for a page that is not
// committed, EINVAL for a protection that is not a guest one, EDEADLK when the
// record was re-entered, else the host's refusal) the pages
// before the failing run keep the change; the record always matches what the
// host enforces. Safe to call from a fault handler on the faulting thread
// (no allocation; the record's spin lock is never held across guest accesses).

// What the host enforces now for a page: the guest's protection narrowed by a
// watch restriction (PLAT_PROT_NONE outside committed or mapped pages).
plat_prot plat_vmem_query_host(const void *addr);
// Whether [addr, addr+length) can be read right now without a fault (host
// view, so a watched-inaccessible page answers 0). This is the check for code
// that runs inside a signal handler, where a fault would end the process.
int plat_vmem_host_readable(const void *addr, uint64_t length);
// Whether addr lies in a reservation, guard included ("guest memory").
int plat_vmem_contains(const void *addr);
// plat_vmem_query, plat_vmem_query_host, plat_vmem_readable,
// plat_vmem_host_readable and plat_vmem_contains read the record without a
// lock or an allocation and are async-signal-safe.

// The protection record's page size (4 KiB).
uint64_t plat_page_size(void);

// The host's available physical memory in bytes (MemAvailable of /proc/meminfo,
// else free plus buffer memory from sysinfo). 1 on success, 0 when neither
// can be read.
int plat_vmem_host_available(uint64_t *bytes);
