// Faults and traps of the process: one handler for memory faults (SIGSEGV,
// SIGBUS) and one for traps (SIGTRAP), installed with SA_SIGINFO | SA_ONSTACK,
// that walk an ordered list of registered handlers. A handler sees a small
// writable record of the faulting thread (host address, read or write, rip,
// the general registers in x86 encoding order, XMM0-15 and the flags) and
// answers "handled, continue" (the record is written back into the thread's
// context and execution goes on) or "not mine" (the next handler is asked).
//
// Single-stepping: a handler calls plat_fault_step, which sets the trap flag
// in the record; the thread then runs exactly one instruction (usually the
// faulting one, again) and the following trace trap calls the given callback
// on the same thread with the new record, the trap flag already cleared.
// The pending steps belong to the thread.
//
// When nobody handles a fault: a fault outside guest memory (no reservation of
// plat_vmem holds the address) goes first to a handler that was installed
// before ours, when there is one. Otherwise the default action is restored
// and the handler returns, so the fault repeats and the process ends by the
// signal (with a core where enabled); a trap is raised again for the same end.
//
// Handlers run inside a signal handler: they must be async-signal-safe (no
// allocation, no locks that the faulting thread may hold, plat_write_fd or
// write(2) for reports), and they run on the thread's alternate signal stack
// (256 KiB) when the thread was set up with plat_fault_thread_init.
//
// Debugging: gdb stops at every fault we handle; let them through with
//     handle SIGSEGV nostop noprint pass
//     handle SIGBUS nostop noprint pass
//     handle SIGTRAP nostop noprint pass
// (gdb's own stepping also uses the trap flag: do not step through an
// instruction that a handler single-steps). AddressSanitizer must leave the
// fault signals to us: ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1.
#pragma once
#include <cstdint>

// General registers in x86 encoding order (glibc's REG_* order differs).
enum plat_gpr {
    PLAT_RAX, PLAT_RCX, PLAT_RDX, PLAT_RBX, PLAT_RSP, PLAT_RBP, PLAT_RSI, PLAT_RDI,
    PLAT_R8, PLAT_R9, PLAT_R10, PLAT_R11, PLAT_R12, PLAT_R13, PLAT_R14, PLAT_R15,
};

enum : uint64_t {
    PLAT_EFLAGS_CF = 1u << 0,
    PLAT_EFLAGS_ZF = 1u << 6,
    PLAT_EFLAGS_SF = 1u << 7,
    PLAT_EFLAGS_TF = 1u << 8,
    PLAT_EFLAGS_OF = 1u << 11,
};

union plat_xmm {
    uint8_t b[16];
    uint16_t w[8];
    uint32_t d[4];
    uint64_t q[2];
    float f[4];
    double sd[2];
};

struct plat_fault_record {
    int signo;          // SIGSEGV, SIGBUS or SIGTRAP
    int code;           // si_code (TRAP_TRACE for a single step)
    uint8_t *addr;      // host address of the fault (si_addr)
    int is_write;       // page-fault error code bit 1; 0 for traps
    uint64_t rip;       // writable, as are the fields below
    uint64_t eflags;
    uint64_t gpr[16];   // plat_gpr order
    plat_xmm xmm[16];
};

enum plat_fault_kind {
    PLAT_FAULT_ACCESS = 0, // SIGSEGV and SIGBUS
    PLAT_FAULT_TRAP = 1,   // SIGTRAP other than a step asked for with plat_fault_step
};

enum {
    PLAT_FAULT_NOT_MINE = 0,
    PLAT_FAULT_HANDLED = 1,
};

// Orders of the runtime's handlers (lower runs first; equal orders run in the
// order of registration). The renderer's write watch is asked first: its
// faults are the most frequent, and it declines every other one at once.
enum {
    PLAT_FAULT_ORDER_WRITE_WATCH = 50,
    PLAT_FAULT_ORDER_MEMORY_WATCH = 100,
    PLAT_FAULT_ORDER_AUDIO_TRAP = 200,
    PLAT_FAULT_ORDER_DEVICE = 400,
    PLAT_FAULT_ORDER_CRASH_REPORT = 1000,
};

// Returns PLAT_FAULT_HANDLED or PLAT_FAULT_NOT_MINE.
typedef int (*plat_fault_handler)(plat_fault_record *record, void *context);
// Called on the trace trap after a step; may ask for a further step.
typedef void (*plat_fault_step_fn)(plat_fault_record *record, void *context);

// Makes our handlers the process's SIGSEGV, SIGBUS and SIGTRAP handlers (a
// handler that someone else installed before, or since the last call, becomes
// the earlier handler that foreign faults go to) and sets up the calling
// thread. Calling it again is harmless. 1 on success.
int plat_fault_install(void);
// The alternate signal stack our handlers need.
enum : uint32_t { PLAT_FAULT_ALT_STACK_BYTES = 256 * 1024 };
// Gives the calling thread its alternate signal stack (freed when the thread
// ends); does nothing when it already has one of at least
// PLAT_FAULT_ALT_STACK_BYTES. A smaller one (installed by someone else, as a
// sanitizer does) is replaced and left to its owner. Every thread the runtime
// creates calls it first. 1 on success.
int plat_fault_thread_init(void);

// Adds a handler; returns its id (> 0) or 0 when the list is full (32). The
// handler and its context must stay valid: a thread already walking the list
// may call it once more after plat_fault_unregister returns.
int plat_fault_register(plat_fault_kind kind, int order, plat_fault_handler fn, void *context);
// Removes a handler by id. 1 when it was registered.
int plat_fault_unregister(int id);

// From a handler: run the faulting thread's next instruction and then call fn
// on it. Sets the trap flag in the record. Up to 8 steps can be pending on a
// thread (an instruction that faults on several watched pages); all of them
// are called, in order, on the one trace trap. 1 on success, 0 when full.
int plat_fault_step(plat_fault_record *record, plat_fault_step_fn fn, void *context);

// Whether a debugger (any tracer) is attached to the process.
int plat_fault_debugger_present(void);
