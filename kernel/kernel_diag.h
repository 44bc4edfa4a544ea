// Kernel call diagnostics around every call the dispatcher runs, each off
// unless its environment variable is set:
// - RECOMP_KERNEL_WATCH (a guest address, any C base): the 32-bit word there
//   is compared across each call, and a change is logged with the ordinal of
//   the call that made it; RECOMP_KERNEL_WATCH_ALL also logs a change seen
//   before a call;
// - RECOMP_STALL_DUMP (a file name): a watcher thread prints every thread's
//   latest kernel call, its stack's code addresses, the guest timers, the
//   queued DPCs and the words of RECOMP_STALL_PEEK ("addr[:offset],...")
//   each time that file appears;
// - RECOMP_KCALL_LOG (seconds, above 0): a reporter prints each thread's most
//   frequent (ordinal, caller) pairs with their time every that many seconds.
// Every guest word these read is range-checked first.
#pragma once
#include <cstdint>

struct kernel_dispatch_hooks;

enum : uint32_t {
    KDIAG_THREAD_SLOTS = 64,
    KDIAG_PROFILE_ENTRIES = 24,
    KDIAG_STACK_WORDS = 512,  // stack words examined per thread in the stall dump
    KDIAG_STACK_ITEMS = 16,   // code addresses printed per thread
};

// Set by the audio processor at its start; run at the end of each stall dump.
extern void (*g_stall_dump_hook)(void);
// Set by the kernel timer module: prints the active guest timers and the
// queued DPCs as the stall dump's lines ("[STALL] timer ...", "[STALL] DPC queued ...").
extern void (*g_stall_timer_dump_hook)(void);

// Reads the switches (once; again after kernel_diag_reload) and fills the
// before_call and after_call hooks of a hook table when any diagnostic is on;
// with all off the table is left as it is, so the dispatcher pays one test.
void kernel_diag_hooks(kernel_dispatch_hooks *hooks);
// The dispatcher's hooks (what kernel_diag_hooks installs).
void kernel_diag_before_call(uint32_t slot, uint32_t ordinal);
void kernel_diag_after_call(uint32_t slot, uint32_t ordinal);
// Forgets the switches read (tests): the next hook or call reads them again.
void kernel_diag_reload(void);

// One stall dump now, on standard error (what the trigger file sets off).
void kernel_diag_stall_dump(void);
// One call-profile report now, for the report round given (what the reporter prints).
void kernel_diag_kcall_report(uint32_t round);

// ---- Rules, free of threads (tested alone) -------------------------------------------------------

// One RECOMP_STALL_PEEK item at text: an address and, after ":", an offset
// (C numbers in any base). *end gets the character after it. 1 when an
// address was read.
int kernel_diag_parse_peek(const char *text, const char **end, uint32_t *address, uint32_t *offset);
// The RECOMP_KCALL_LOG period in seconds; 0 (nothing starts) for null, non-numbers, 0 and negatives.
uint32_t kernel_diag_kcall_period(const char *text);
