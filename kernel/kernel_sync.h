// Handle tokens, the shadow table of guest dispatcher objects, the Ke and Nt
// object exports and the waits on them.
//
// The title's events, semaphores, mutants, timers and threads are host
// waitable objects (platform/plat_sync.h). Two mappings connect them to what
// the title holds:
// - a guest handle is a handle token, 0x48000000 | index (1..16383), whose
//   slot holds the host handle;
// - a dispatcher object in guest memory (KEVENT, KSEMAPHORE, KMUTANT, KTIMER,
//   a guest thread object) is shadowed by a host handle keyed by the object's
//   guest address.
//
// The shadow table is a hash on the guest address (one lookup per Ke call,
// whatever the number of live objects). An entry goes when its address is
// initialised again (the new handle replaces the old one, which is closed),
// when another object is initialised over it, when its guest memory is freed
// (ke_shadow_release_range) or, for a thread object, when its last reference
// is dropped (ke_shadow_remove). The number of live entries has a limit of
// KE_SHADOW_ENTRIES; each new high-water mark that is a multiple of 256 is
// logged.
#pragma once
#include <cstdint>

#include "platform/plat_sync.h"

enum : uint32_t {
    HANDLE_TOKEN_BASE = 0x48000000u,
    HANDLE_TOKEN_SLOTS = 16384,    // indexes 1..16383; index 0 is never given out
    KE_SHADOW_ENTRIES = 4096,      // live shadow entries at most
    KE_SHADOW_FREE = 0,            // kinds of a shadow entry
    KE_SHADOW_KE = 1,              // made by a Ke initialiser, a timer or a thread spawn
    KE_SHADOW_TITLE_EVENT = 2,     // an event the title built without KeInitializeEvent
};

// Guest status codes used by these exports.
enum : uint32_t {
    KSTATUS_SUCCESS = 0,
    KSTATUS_ABANDONED = 0x80,       // + index of the abandoned mutant
    KSTATUS_USER_APC = 0xC0,
    KSTATUS_ALERTED = 0x101,
    KSTATUS_TIMEOUT = 0x102,
    KSTATUS_UNSUCCESSFUL = 0xC0000001u,
    KSTATUS_INVALID_HANDLE = 0xC0000008u,
    KSTATUS_INVALID_PARAMETER = 0xC000000Du,
    KSTATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u,
    KSTATUS_MUTANT_NOT_OWNED = 0xC0000046u,
    KSTATUS_INSUFFICIENT_RESOURCES = 0xC000009Au,
};

// ---- Handle tokens -----------------------------------------------------------------------------

// A token for a host handle; 0 for a null or -1 handle and for a full table
// ("  [BRIDGE] handle table full"). Unless fresh is 1, a slot that already
// holds the same handle gives its token again.
uint32_t bridge_handle_token_ex(plat_handle h, int fresh);
// The slot index of a token (1..16383), 0 for any other value.
uint32_t handle_token_index(uint32_t value);
// A guest handle value as a host handle: a token gives its slot (0 when
// empty or out of range), 0xFFFFFFF0..0xFFFFFFFF the host's pseudo-handles
// (sign-extended; 0xFFFFFFFE is the calling thread), any other value itself.
plat_handle bridge_resolve_handle(uint32_t value);
// Empties the token's slot and gives the handle it held (0 for none); the
// handle is not closed.
plat_handle bridge_handle_token_take(uint32_t token);
// Tokens in use (tests and diagnostics).
uint32_t bridge_handle_tokens_live(void);

// ---- Shadow table --------------------------------------------------------------------------------

// The host handle that shadows the object at va; 0 for none and for va 0.
plat_handle ke_shadow_lookup(uint32_t va);
// The same with the entry's kind (KE_SHADOW_FREE when there is none).
plat_handle ke_shadow_lookup_kind(uint32_t va, uint32_t *kind);
// Enters h for va with kind KE_SHADOW_KE. An entry for the same address gets
// the new handle (the old one is closed when it differs); a full table logs
// "  [KERNEL] Ke shadow table full; dropping VA 0x%08X" and closes h. Callers
// skip va 0.
void ke_shadow_insert(uint32_t va, plat_handle h);
// The same for an object of size bytes that has just been initialised at va:
// entries of objects it overlaps are removed first (their memory was reused).
void ke_shadow_insert_object(uint32_t va, plat_handle h, uint32_t size);
// Removes the entry of va and closes its handle. 1 when there was one.
int ke_shadow_remove(uint32_t va);
// Removes (and closes) every entry whose address lies in [va, va + size):
// the guest memory holding those objects was freed. Returns the number removed.
uint32_t ke_shadow_release_range(uint32_t va, uint32_t size);
// Live entries now and the highest number seen.
void ke_shadow_counts(uint32_t *live, uint32_t *high);

// An event the title built itself (header type 0 or 1, size byte 4) while
// RECOMP_TITLE_KEVENTS starts with "1": its host event (made on first use)
// and the type; 0 for anything else.
plat_handle ke_guest_event(uint32_t va, uint32_t *type);
// The same after copying into the host event a guest signal state that the
// title changed with a store of its own.
plat_handle ke_guest_event_prepare(uint32_t va, uint32_t *type);

// ---- Waits ---------------------------------------------------------------------------------------

// The console's timeout (a guest 64-bit value in 100 ns units, by address) in
// nanoseconds: UINT64_MAX (without limit) for address 0, 0 for 0, a negative
// value relative (at least 1 ms), a positive one absolute time since 1601
// (0 when it has passed). Never overflows into an unlimited wait.
uint64_t ke_timeout_ns(uint32_t timeout_va);
uint64_t ke_timeout_value_ns(int64_t value);
// A host wait result as a guest status: object i -> i, abandoned i -> 0x80 + i,
// APC -> 0x101, timeout -> 0x102, anything else 0xC0000001.
uint32_t ke_wait_status(uint32_t host_result);

// ---- Host functions behind the Nt adapters (host handles; log to the kernel log) ---------------

uint32_t xbox_NtCreateEvent(plat_handle *out, uint32_t type, uint32_t initial_state);
uint32_t xbox_NtCreateSemaphore(plat_handle *out, int32_t initial, int32_t maximum);
uint32_t xbox_NtCreateMutant(plat_handle *out, uint32_t initially_owned);
uint32_t xbox_NtSetEvent(plat_handle h, uint32_t *previous_state);
uint32_t xbox_NtClearEvent(plat_handle h);
uint32_t xbox_NtReleaseMutant(plat_handle h, uint32_t *previous_count);
uint32_t xbox_NtReleaseSemaphore(plat_handle h, int32_t count, int32_t *previous_count);
// Host waits: timeout in nanoseconds (UINT64_MAX without limit); the result
// is a guest status.
uint32_t xbox_KeWaitForSingleObject(plat_handle h, int alertable, uint64_t timeout_ns);
uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const plat_handle *handles, int wait_all, int alertable,
                                       uint64_t timeout_ns);

// ---- Hooks of the file layer ---------------------------------------------------------------------

struct kernel_sync_hooks {
    // NtClose of any value: the file layer forgets it as an asynchronous-read handle.
    void (*close_value)(uint32_t value);
    // Closes a host handle that a token held (the file layer settles its state
    // first); null: plat_handle_close.
    void (*close_host)(plat_handle h);
    // NtDuplicateObject made dup (0 when it failed) from source; with
    // source_closed the host has closed the source handle already.
    void (*duplicated)(plat_handle source, plat_handle dup, int source_closed);
};
void kernel_sync_set_hooks(const kernel_sync_hooks *hooks);

// The adapters of these exports are declared in kernel_adapters.h.
