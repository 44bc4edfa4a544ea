// Kernel layer start-up and shut-down, the binding of the image's kernel
// import table and the dispatcher that carries every guest kernel call to its
// adapter.
//
// Binding rewrites each import slot i that names an ordinal (bit 31 set, the
// ordinal in the low 31 bits): a data export's slot receives the guest address
// of its object in the kernel data block, a function export's slot the
// synthetic address 0xFE000000 + 4 x i. A call through such a slot reaches
// the indirect-call resolver's slow path, which knows the thunk range (the one
// recomp_lookup_kernel answers; kernel_plug registers it), notes the slot for
// this thread and answers kernel_thunk_dispatch; the dispatcher pops the
// return address, runs the slot's adapter and pops its argument bytes.
#pragma once
#include <atomic>
#include <cstdint>

#include "guest/recomp.h"

enum : uint32_t {
    KERNEL_THUNK_VA_BASE = 0xFE000000u,
    KERNEL_SLOT_COUNT = 378,           // slots 0..377
    KERNEL_THUNK_DEFAULT_VA = 0x36B7C0u,  // this title's import table
    KERNEL_EXTRA_THUNKS = 16,          // words below the table examined for further imports
};

void xbox_kernel_init(void);
void xbox_kernel_shutdown(void);
void xbox_kernel_bridge_init(void);

// From the image loader: the import table's guest address and slot count. An
// address of 0 is ignored; a count above 378 is clamped (with a line); a count
// of 0 keeps the previous one.
void xbox_kernel_set_thunk_address(uint32_t table_va, uint32_t count);
void xbox_kernel_get_thunk_address(uint32_t *table_va, uint32_t *count);
// An ordinal remap (a non-zero entry replaces the ordinal that indexes it).
void xbox_kernel_set_ordinal_remap(const uint16_t *table, uint32_t length);

// The adapter of an ordinal; null for 0, above 378, data exports and ordinals without one.
recomp_func bridge_for_ordinal(uint32_t ordinal);
// Runs one kernel call for the slot noted by recomp_lookup_kernel.
void kernel_thunk_dispatch(void);
// The number of kernel calls whose details are logged (RECOMP_KERNEL_LOG_BUDGET, default 200).
uint32_t kernel_log_budget(void);

// ---- State read by the other kernel modules ------------------------------------------------------

// Written once by the binding, read by every thread afterwards.
extern recomp_func g_slot_bridges[KERNEL_SLOT_COUNT];
extern uint8_t g_slot_arg_bytes[KERNEL_SLOT_COUNT];
extern uint8_t g_slot_arg_unknown[KERNEL_SLOT_COUNT];
extern uint32_t g_slot_ordinals[KERNEL_SLOT_COUNT];

extern uint32_t g_thunk_table_base;
extern uint32_t g_thunk_table_count;

// The slot of the kernel call being resolved on this thread is
// g_kernel_dispatch_slot (guest/recomp.h: the indirect-call resolver notes it).
// The guest return address of the kernel call in progress on this thread.
extern thread_local constinit uint32_t g_xbox_kernel_caller;
// Kernel calls so far, and per ordinal (index ordinal - 1). Diagnostic counts.
extern std::atomic<int64_t> g_kernel_call_count;
extern uint64_t g_ordinal_calls[KERNEL_SLOT_COUNT];

// ---- Hooks of the later kernel services -----------------------------------------------------------
// Filled in by the modules that provide them (interrupt delivery, the guest CPU
// lock, call diagnostics); an empty hook costs one test per call.
struct kernel_dispatch_hooks {
    void (*mark_guest_thread)(void);                 // at binding: the caller runs guest code
    void (*cpu_join)(void);                          // at binding: the main guest thread joins the CPU lock
    int (*cpu_release)(int kind, uint32_t ordinal);  // before the adapter; 1 when released
    void (*cpu_acquire)(void);                       // after it, when released
    void (*safe_point)(void);                        // pending interrupts may run here
    void (*before_call)(uint32_t slot, uint32_t ordinal);  // diagnostics around the adapter
    void (*after_call)(uint32_t slot, uint32_t ordinal);
    // Words that tell the dispatcher a hook has nothing to do, so that a call
    // does not pay for it (null: the hook is always called). cpu_release is
    // not called while *cpu_all_free is nonzero (no thread holds the CPU, so
    // the caller cannot), safe_point not while *safe_point_pending is zero.
    const std::atomic<int> *cpu_all_free;
    const std::atomic<uint32_t> *safe_point_pending;
};
void kernel_set_dispatch_hooks(const kernel_dispatch_hooks *hooks);

// Most calls are plain: past the log budget, with no summary look due and no
// hook with work to do, a call only counts itself, pops the return address,
// runs the adapter and pops its arguments. With the plain road off every call
// takes every step; counts, log lines and summaries are the same either way
// (tests compare the two roads).
void kernel_dispatch_plain_road(int on);
// The millisecond clock of the call summary (null: the coarse monotonic
// clock); the summary starts over, as at the first call.
void kernel_dispatch_set_clock(uint64_t (*now_ms)(void));

// The slot's dispatcher for a synthetic address (what recomp_lookup_kernel
// answers): the slot noted for this thread and kernel_thunk_dispatch; null for
// any other address.
inline recomp_func kernel_dispatch_for_address(uint32_t guest_address)
{
    return recomp_kernel_thunk(guest_address, KERNEL_THUNK_VA_BASE, KERNEL_SLOT_COUNT, kernel_thunk_dispatch);
}
// The indirect-call resolver's kernel question (kernel_lookup.cpp): the
// dispatcher for a synthetic kernel-call address, null for any other address.
recomp_func recomp_lookup_kernel(uint32_t guest_address);
