// The contract between the translated code and the runtime: the per-thread
// guest register record, guest memory, the function table with its fast and
// slow indirect-call lookups, unresolved and non-code targets, x87 rounding,
// guest setjmp/longjmp and the debug-service trap.
//
// Translated functions (and the hand-written replacements that take their
// names) have no host arguments and no result: they work on g_regs and on
// guest memory at g_xbox_mem_offset + guest address.
//
// Direct call of F: push the guest return address (esp -= 4), keep the live
// registers in g_regs (both ebp words), call F, reload. The callee's return
// pops the return address and, for stdcall, its argument bytes; after a cdecl
// callee the caller pops its own arguments. A tail jump is a host tail call
// without a push.
//
// Indirect call of T: push the return address; T is code when T >= 0xFE000000,
// or no code bounds are known, or g_xbox_code_lo <= T < g_xbox_code_hi.
// Otherwise recomp_icall_not_code_log(T), undo the push, eax = 0. A code
// target is looked up with recomp_icall_resolve; not found:
// recomp_icall_fail_log(T), undo the push, eax = 0.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "guest/xbox_memory_layout.h"

typedef void (*recomp_func)(void);

// ---- Guest registers -------------------------------------------------------------------------

struct guest_regs {
    uint32_t eax, ecx, edx, esp, ebx, esi, edi;
    uint32_t ebp_entry;      // ebp as pushed by a translated prologue
    uint32_t fs_base;        // guest address of the thread information block
    uint32_t ebp;            // ebp as used by translated bodies; always equal to ebp_entry
    uint32_t eflags;
    uint32_t mxcsr;
    uint32_t x87_top;        // 0..7; st(i) is x87[(top + i) & 7]
    uint32_t df;             // nonzero: string instructions run downward
    int32_t x87_last_cmp;    // -1 less, 0 equal, 1 greater, 2 unordered
    uint16_t x87_cw;
    uint16_t x87_sw;
    double x87[8];
    uint64_t xmm[8][2];      // XMM0-7, low quadword first
    uint64_t mmx[8];
};

static_assert(offsetof(guest_regs, ebp_entry) == 28 && offsetof(guest_regs, fs_base) == 32 &&
                  offsetof(guest_regs, ebp) == 36 && offsetof(guest_regs, x87_last_cmp) == 56 &&
                  offsetof(guest_regs, x87_cw) == 60 && offsetof(guest_regs, x87_sw) == 62 &&
                  offsetof(guest_regs, x87) == 64 && offsetof(guest_regs, xmm) == 128 &&
                  offsetof(guest_regs, mmx) == 256 && sizeof(guest_regs) == 320,
              "guest_regs layout is shared with translated code");

// The record every thread starts from.
inline constexpr guest_regs k_guest_regs_template = {
    0, 0, 0, 0, 0, 0, 0, 0, 0x4000, 0, 0x202, 0x1F80, 0, 0, 0, 0x037F, 0x4000, {}, {}, {},
};

// The calling thread's guest registers (a copy of the template on first use).
// constinit: the record starts as a constant copy, so no access needs the
// thread-local initialisation wrapper.
extern thread_local constinit guest_regs g_regs;

// ---- Guest memory ----------------------------------------------------------------------------

// Host address of guest address 0; guest address A is at g_xbox_mem_offset + A.
extern uint8_t *g_xbox_mem_offset;

// Whether [va, va + length) is guest memory that the guest may read (no wrap
// past 4 GiB). For diagnostics that read guest memory the title pointed at.
int recomp_guest_readable(uint32_t va, uint32_t length);
// The same for the host's view right now (a watched page answers 0); safe in
// a fault handler.
int recomp_guest_readable_now(uint32_t va, uint32_t length);

// ---- Function table and dispatch -----------------------------------------------------------

struct recomp_func_entry {
    uint32_t guest_address;
    recomp_func func;
};

// Supplied by the title: its ascending function table (a row whose guest
// function has a hand-written replacement points at the replacement), the
// translated entry point and the hook run once the dispatch table is ready.
extern const recomp_func_entry g_recomp_table[];
extern const uint32_t g_recomp_table_count;
void xbe_entry_point(void);
void marlune_game_dispatch_ready(void);

// Hand-written replacements of guest functions, supplied by the title: each
// row names a guest address and the replacement, which takes the translated
// function's name (sub_ and the address) while the translation of that
// address, when the replacement still runs it, keeps the name with "_gen"
// appended. The title's table points at the replacement too; the rows make
// sure that every lookup reaches it.
struct recomp_override_row {
    uint32_t guest_address;
    recomp_func replacement;
};
extern const recomp_override_row g_recomp_overrides[];
extern const uint32_t g_recomp_override_count;

// The replacement for a guest address, or null.
recomp_func recomp_override_find(uint32_t guest_address);
// Puts every replacement into a flat table covering [base, base + span) and
// reports rows of the title's table that disagree with an override row.
void recomp_overrides_apply(recomp_func *flat, uint32_t base, uint32_t span);

// The flat table as published to translated code: entry (T - base) is the
// function starting at T, null where none starts. A span of 0 disables it.
extern recomp_func const *g_recomp_flat;
extern uint32_t g_recomp_flat_base;
extern uint32_t g_recomp_flat_span;

// Diagnostic state filled only by translated code that traces its indirect calls.
extern uint64_t g_icall_count;
extern uint32_t g_icall_trace[16];
extern uint32_t g_icall_trace_idx;

// Builds the flat table (base and span from the title's table) and publishes
// it. 1 on success or when already built, 0 when out of memory.
int recomp_dispatch_init(void);
// Publishes a flat table (null or span 0: the fast path is off). With
// RECOMP_ICALL_FAST starting with "0" nothing is published.
void recomp_dispatch_publish(recomp_func const *table, uint32_t base, uint32_t span);
// The function starting exactly at a guest address, or null.
recomp_func recomp_lookup(uint32_t guest_address);
// Binary search of the title's table (and its override rows) alone.
recomp_func recomp_lookup_search(uint32_t guest_address);
// Binary search of an ascending table of n rows for an exact address.
recomp_func recomp_table_search(const recomp_func_entry *table, uint32_t n, uint32_t guest_address);
// A function registered at run time for the address; there are none, so null.
recomp_func recomp_lookup_manual(uint32_t guest_address);
// The kernel layer's synthetic call addresses: `slots` four-byte thunks from
// `base` (0xFE000000 + 4 x slot), all answered by one dispatcher, which finds
// the slot of the call in g_kernel_dispatch_slot. Registered at start by the
// kernel layer; while none is registered no kernel call is resolved.
void recomp_set_kernel_thunks(uint32_t base, uint32_t slots, recomp_func dispatcher);
// The slot of the kernel call being resolved on this thread.
extern thread_local constinit uint32_t g_kernel_dispatch_slot;
// The dispatcher when target is one of the thunks from base (noting its slot
// for this thread), else null: a subtraction and a compare.
static inline recomp_func recomp_kernel_thunk(uint32_t target, uint32_t base, uint32_t slots, recomp_func dispatcher)
{
    const uint32_t offset = target - base;
    if (offset >= 4u * slots)
        return nullptr;
    g_kernel_dispatch_slot = offset >> 2;
    return dispatcher;
}
// Slow path of an indirect call: the kernel thunks, manual, table; first answer wins.
recomp_func recomp_icall_resolve_slow(uint32_t target);
uint32_t recomp_get_count(void);
uint64_t recomp_dispatch_flat_bytes(void);
// Calls every function of the table once, in order; returns the row count.
uint32_t recomp_call_all(void);

typedef int (*recomp_exit_hook_fn)(const char *reason);
void recomp_exit_hook_set(recomp_exit_hook_fn hook);
// Calls the hook; 0 when none is set.
int recomp_exit_hook_run(const char *reason);

// ---- Reports -------------------------------------------------------------------------------

void recomp_icall_fail_log(uint32_t target);
void recomp_icall_not_code_log(uint32_t target);
// An instruction the translator left out was reached: a no-op (reported for
// the first 50 arrivals), or an abort when RECOMP_UNIMPL_TRAP is on.
void recomp_unimpl(const char *instruction, uint32_t guest_address);
// Pops the return address of an unresolved direct-call target's stub;
// reports the first arrival at each stub when RECOMP_STUB_LOG is on.
void recomp_stub_unresolved(uint32_t target, int *reported);

// ---- Setjmp, debug service -----------------------------------------------------------------

// Host buffer for the host setjmp at a guest setjmp of jmp_buf `guest_buf`,
// with the guest esp at the call (pointing at the jmp_buf argument).
jmp_buf *recomp_setjmp_slot(uint32_t guest_buf, uint32_t guest_esp);
// Does not return when a matching setjmp is live; returns 0 otherwise.
int recomp_guest_longjmp(uint32_t guest_buf, int value);
// Live setjmp slots of the calling thread (0..32).
int recomp_setjmp_depth(void);

// The guest's debug-service trap (eax = service, ecx = argument).
void recomp_debug_service(uint32_t service, uint32_t argument);

// Port I/O and the time stamp counter (IN, OUT, RDTSC), answered by the kernel layer.
uint32_t xbox_PortIn(uint32_t port, int size);
void xbox_PortOut(uint32_t port, uint32_t value, int size);
uint64_t xbox_ReadTimeStampCounter(void);

// ---- Helpers the translated code uses inline ---------------------------------------------

// x87 compare results: the status word's condition bits (C3, C2, C0).
enum : uint16_t {
    RECOMP_X87_CMP_UNORDERED = 0x4500,
    RECOMP_X87_CMP_LESS = 0x0100,
    RECOMP_X87_CMP_EQUAL = 0x4000,
    RECOMP_X87_CMP_GREATER = 0x0000,
};

// Rounding of an f64 to a 24-bit significand (x87 precision control 00),
// half to even, keeping the f64 exponent range. Slow path: zeros, subnormals,
// infinities and NaNs.
double recomp_fp_round24_slow(double x);

#ifndef RECOMP_HELPERS_EMITTED  // the translator may emit its own copies per file
static inline double recomp_fp_round24(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    const uint32_t exp = (uint32_t)(b >> 52) & 0x7FF;
    if (exp == 0 || exp == 0x7FF)
        return recomp_fp_round24_slow(x);
    b = (b + 0x0FFFFFFFull + ((b >> 29) & 1)) & ~0x1FFFFFFFull;
    memcpy(&x, &b, sizeof x);
    return x;
}

static inline recomp_func recomp_icall_resolve(uint32_t target)
{
    const uint32_t i = target - g_recomp_flat_base;
    if (i < g_recomp_flat_span) {
        const recomp_func f = g_recomp_flat[i];
        if (f)
            return f;
    }
    return recomp_icall_resolve_slow(target);
}
#endif

// Whether an indirect-call target may be code (see the top of this file).
static inline int recomp_icall_is_code(uint32_t target)
{
    return target >= 0xFE000000u || g_xbox_code_hi == 0 || (target >= g_xbox_code_lo && target < g_xbox_code_hi);
}

// An indirect call of target once its return address is pushed: a target that
// is not code, or that no lookup finds, is reported and skipped (the push
// undone, eax = 0); otherwise its function runs.
static inline void recomp_icall_pushed(uint32_t target)
{
    if (!recomp_icall_is_code(target)) {
        recomp_icall_not_code_log(target);
        g_regs.esp += 4;
        g_regs.eax = 0;
        return;
    }
    const recomp_func f = recomp_icall_resolve(target);
    if (!f) {
        recomp_icall_fail_log(target);
        g_regs.esp += 4;
        g_regs.eax = 0;
        return;
    }
    f();
}

// Runs the translated body of a routine that a hook wraps; without one (null)
// the routine just returns: its return address popped, eax 0.
static inline void recomp_run_body(recomp_func fn)
{
    if (fn) {
        fn();
        return;
    }
    g_regs.eax = 0;
    g_regs.esp += 4;
}

// Sets the last-compare word and the status word's condition bits.
static inline void recomp_x87_compare(double a, double b)
{
    int32_t r;
    uint16_t code;
    if (a != a || b != b) {
        r = 2;
        code = RECOMP_X87_CMP_UNORDERED;
    } else if (a < b) {
        r = -1;
        code = RECOMP_X87_CMP_LESS;
    } else if (a == b) {
        r = 0;
        code = RECOMP_X87_CMP_EQUAL;
    } else {
        r = 1;
        code = RECOMP_X87_CMP_GREATER;
    }
    g_regs.x87_last_cmp = r;
    g_regs.x87_sw = (uint16_t)((g_regs.x87_sw & ~RECOMP_X87_CMP_UNORDERED) | code);
}
