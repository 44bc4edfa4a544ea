/*
 * Creates, runs and ends guest threads, and answers the thread, delay and I/O completion exports.
 * A create call either runs the routine on the calling host thread through launch, or takes a
 * guest stack and starts a host thread whose entry, thread_main, sets up its thread block and TLS
 * and then calls launch. A terminate call jumps back to the innermost launch. Thread objects live
 * in a table under one spin lock and are counted by reference; the last drop removes the shadow
 * handle. I/O completion routines run at once, or wait in a per-thread queue until an alertable
 * wait drains it.
 */
#include "kernel/kernel_thread.h"

#include <atomic>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "guest/guest_activity.h"
#include "guest/guest_vmem.h"
#include "guest/thread_acct.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_cpu_lock.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_sync.h"
#include "platform/plat_thread.h"

thread_local int g_is_spawned_thread;
// Set by thread_main for a spawned thread and put back to 0 once its guest stack has been freed.
thread_local uint32_t g_thread_stack_top;
// The thread's guest object, 0 until there is one. thread_main fills it for a spawned thread; on
// other threads xbox_GuestThreadObject makes it on first use.
thread_local uint32_t g_thread_obj_va;
int32_t g_thread_call_count;

namespace {

enum : uint32_t {
    STATUS_NO_MEMORY = 0xC0000017u,
    PLACEHOLDER_EX = 0xBEEF0001u,
    PLACEHOLDER = 0xBEEF0002u,
    TLS_MAX = 0x10000u,
    TIB_STACK_LIMIT = 8,       // lowest address of the thread's stack
    TIB_SELF = 0x18,           // linear address of the block itself
    TIB_CURRENT_THREAD = 0x28,
    IO_APC_MAX = 16,
    LAUNCH_FRAMES = 8,         // nested inline launches that PsTerminateSystemThread can return to
    ERROR_NOT_SUPPORTED = 50,
    STATS_MIN_LENGTH = 12,     // {length, thread count, handle count}
    STATS_MAX_LENGTH = 128,
};

// ---- Spin lock of the thread object table ----------------------------------------------------------

std::atomic<int> s_thobj_lock{0};


// Two parallel arrays: entry i holds an object's guest address and its reference count, where 0
// means free for reuse. Entries are never removed, so an address that was once handed out stays
// known. Both arrays may move when they grow, so they are only touched under s_thobj_lock.
uint32_t *s_thobj_va;
int32_t *s_thobj_refs;
uint32_t s_thobj_count;
uint32_t s_thobj_cap;
// Object linked to each token index, 0 for none. A link owns one reference, which token_link_swap
// drops when the link is replaced or cleared.
uint32_t s_token_thobj[HANDLE_TOKEN_SLOTS];

// Index of a known object, or -1. Under the lock.
int64_t thobj_index(uint32_t va)
{
    for (uint32_t i = 0; i < s_thobj_count; i++)
        if (s_thobj_va[i] == va)
            return i;
    return -1;
}

// Makes room for one more page of objects. Under the lock. 1 on success.
int thobj_grow(void)
{
    // A whole page of objects is entered at a time, so the room is checked for a full page and not
    // for a single entry.
    if (s_thobj_cap - s_thobj_count >= THOBJ_PER_PAGE)
        return 1;
    const uint32_t cap = s_thobj_cap ? s_thobj_cap * 2 : 64;
    uint32_t *va = (uint32_t *)realloc(s_thobj_va, cap * sizeof *va);
    if (!va)
        return 0;
    // Stored before the second realloc is tried, because the old block is already gone. If that
    // one fails, s_thobj_cap keeps its old value, which both arrays still satisfy, and a later
    // call can try again.
    s_thobj_va = va;
    int32_t *refs = (int32_t *)realloc(s_thobj_refs, cap * sizeof *refs);
    if (!refs)
        return 0;
    s_thobj_refs = refs;
    memset(va + s_thobj_cap, 0, (cap - s_thobj_cap) * sizeof *va);
    memset(refs + s_thobj_cap, 0, (cap - s_thobj_cap) * sizeof *refs);
    s_thobj_cap = cap;
    return 1;
}

// Puts an object into its starting state, also when its memory served an earlier thread:
// everything cleared, exit status pending, and a wait list whose two links point at the list head
// itself, which is how an empty list looks. The caller must already hold a reference, since no
// lock is taken here.
void thobj_init(uint32_t va)
{
    memset(kernel_host(va), 0, THOBJ_SIZE);
    kernel_wr8(va + THOBJ_TYPE, THOBJ_TYPE_THREAD);
    kernel_wr8(va + THOBJ_SIZE_BYTE, THOBJ_SIZE_VALUE);
    kernel_wr32(va + THOBJ_WAIT_LIST, va + THOBJ_WAIT_LIST);
    kernel_wr32(va + THOBJ_WAIT_LIST + 4, va + THOBJ_WAIT_LIST);
    kernel_wr32(va + THOBJ_EXIT_STATUS, THOBJ_STATUS_PENDING);
}

int32_t *guest_i32(uint32_t va) { return (int32_t *)(void *)kernel_host(va); }

// The object has ended: its exit status, then its signal state.
void thobj_finish(uint32_t va, uint32_t status)
{
    // The status goes first with release order, so a thread that sees the signal state at 1 with
    // an acquiring read also sees the final status and not the pending value.
    __atomic_store_n(guest_i32(va + THOBJ_EXIT_STATUS), (int32_t)status, __ATOMIC_RELEASE);
    __atomic_exchange_n(guest_i32(va + THOBJ_SIGNAL), 1, __ATOMIC_SEQ_CST);
}

// ---- Per-thread state --------------------------------------------------------------------------

struct launch_frame {
    jmp_buf jb;
};

// One deferred completion: the guest routine to call and the two values handed to it.
struct io_apc_record {
    uint32_t routine, context, status_block;
};

// Jump targets of the launches now active on this thread, innermost last. Each points into the
// host stack frame of a running launch, so only entries below t_launch_depth may be used.
thread_local launch_frame *t_launch[LAUNCH_FRAMES];
// Counts nested launches even past LAUNCH_FRAMES, where no jump target is stored; that lets
// PsTerminateSystemThread tell "too deep" from "not inside a launch".
thread_local int t_launch_depth;
thread_local uint32_t t_terminate_status;  // handed from PsTerminateSystemThread to its launch point
thread_local io_apc_record g_io_apc[IO_APC_MAX];
thread_local int g_io_apc_count;
thread_local int t_obj_failed;         // the thread could not get an object; not tried again
thread_local int32_t t_base_priority;  // its priority while it has no object

// With 0 the first create call runs its routine on the calling thread; with any other value that
// call spawns a host thread as well.
int g_thread_mode;
int g_defer_io_apc;
std::atomic<plat_handle> g_game_thread{0};
// Spawned threads that have not finished. The spawner raises it before the host thread starts and
// the thread lowers it at its end, so the count cannot drop below zero for a very short thread.
std::atomic<int> s_alive{0};
std::atomic<long> s_guest_seq{0};
std::atomic<uint32_t> g_worker_stack_used[XBOX_WORKER_STACKS];
// Guest address of each worker stack, 0 until its slot is first used. The block stays with the
// slot after xbox_worker_stack_free, and the next owner gets it again.
std::atomic<uint32_t> s_worker_block[XBOX_WORKER_STACKS];
std::atomic<int> s_worker_warned{0};
std::atomic<int> s_pin_reported{0};
std::atomic<int> s_pin_failed{0};
std::atomic<int> s_cpus_warned{0};
std::atomic<int> s_nesting_warned{0};
// Cached result of process_mask; 0 means not read yet.
std::atomic<uint64_t> s_process_mask{0};

// Heap block that carries the start values to the new host thread. thread_main frees it when the
// thread runs; the spawner frees it when the host refuses to start one.
struct thread_start_params {
    recomp_func fn;
    uint32_t w1, w2;
    uint32_t stack_top;
    uint32_t obj;
    uint32_t tls_size;
};

recomp_func lookup_routine(uint32_t va)
{
    recomp_func f = recomp_lookup(va);
    return f ? f : recomp_lookup_manual(va);
}

// A completion routine: translated code, or a kernel export through its import slot's address.
recomp_func apc_routine(uint32_t va)
{
    const recomp_func f = lookup_routine(va);
    return f ? f : kernel_dispatch_for_address(va);
}

void push(uint32_t v)
{
    g_regs.esp -= 4;
    kernel_wr32(g_regs.esp, v);
}

// Runs a translated routine on the calling thread as a thread start: pushes
// w2, w1 and a return address of 0, calls it inside a guest callback, and puts
// esp and the caller's callee-saved registers back. Returns 1 when the routine
// returned, 0 when PsTerminateSystemThread ended it (*status gets its status).
// After a termination the CPU lock is taken again only when the caller held
// it and asked for that (an ending host thread does not).
int launch(recomp_func f, uint32_t w1, uint32_t w2, uint32_t *status, int reacquire)
{
    // The jump buffer lives in this frame, so it is valid only until launch returns. The saved
    // registers below are const and set before setjmp, which keeps their values defined after a
    // longjmp.
    launch_frame frame;
    const uint32_t esp = g_regs.esp, ebx = g_regs.ebx, esi = g_regs.esi, edi = g_regs.edi;
    const uint32_t ebp = g_regs.ebp, ebp_entry = g_regs.ebp_entry;
    // Sampled before entering the callback, because it must tell what the caller held and not what
    // the callback took.
    const int held = xbox_GuestCpuHeld();
    const int took = xbox_GuestCpuEnterCallback();
    const int depth = t_launch_depth;
    if (depth < (int)LAUNCH_FRAMES)
        t_launch[depth] = &frame;
    t_launch_depth = depth + 1;
    // With esp at 0x1000 on entry, the routine starts at 0xFF4: the return address 0 lies there,
    // w1 at 0xFF8 and w2 at 0xFFC.
    push(w2);
    push(w1);
    push(0);
    g_regs.ebp = g_regs.ebp_entry = g_regs.esp;
    int returned = 1;
    if (setjmp(frame.jb) == 0)
        f();
    else
        returned = 0;
    // Both ways out come through here. Restoring the depth retires this frame's jump target, and
    // restoring esp discards whatever the routine left on the guest stack when it was cut short.
    t_launch_depth = depth;
    g_regs.esp = esp;
    g_regs.ebx = ebx;
    g_regs.esi = esi;
    g_regs.edi = edi;
    g_regs.ebp = ebp;
    g_regs.ebp_entry = ebp_entry;
    if (returned) {
        xbox_GuestCpuLeaveCallback(took);
        return 1;
    }
    if (status)
        *status = t_terminate_status;
    // The dispatcher handed the CPU off for the termination.
    if (held && reacquire)
        xbox_GuestCpuAcquire();
    return 0;
}

// The TLS block of the title's first thread, on the guest heap; prints its line.
void first_thread_tls(uint32_t size)
{
    uint32_t start = 0, end = 0;
    if (size && size <= TLS_MAX) {
        // Rounded to 16 so that the block's end is an aligned top for the layout: 20 bytes take a
        // 32-byte block, the data starts at its first byte and end is block + 20. A refused size
        // gives the block back to the heap.
        const uint32_t rounded = (size + 15u) & ~15u;
        const uint32_t block = xbox_HeapAlloc(rounded, 16);
        if (block) {
            const uint32_t thread = kernel_rd32(g_regs.fs_base + TIB_CURRENT_THREAD);
            end = bridge_layout_tls(thread, block + rounded, size);
            if (end)
                start = (block + rounded - size) & ~15u;
            else
                xbox_HeapFree(block);
        }
    }
    fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: %u-byte TLS at 0x%08X, fs:[4] = 0x%08X\n", size, start, end);
}

// ---- Spawned threads -------------------------------------------------------------------------

int thread_main(void *arg)
{
    // Copied to the host stack because the heap block is freed before the guest routine runs; a
    // terminated routine jumps out and could not be relied on to free it.
    thread_start_params p = *(thread_start_params *)arg;
    g_is_spawned_thread = 1;
    if (xbox_ThreadAcctInit() > 0) {
        char name[32];
        snprintf(name, sizeof name, "guest #%ld", s_guest_seq.fetch_add(1) + 1);
        xbox_ThreadAcctName(name);
    }
    g_regs.esp = p.stack_top;
    g_thread_stack_top = p.stack_top;
    g_thread_obj_va = p.obj;
    // The thread block must be in fs_base before the TLS is laid out, since bridge_layout_tls
    // writes the TLS end to fs:[4]. Without a block of its own the thread skips the layout, which
    // would otherwise overwrite the word of the thread whose block it shares.
    const uint32_t tib = xbox_AllocThreadTib();
    if (tib) {
        g_regs.fs_base = tib;
        // The block copies the main thread's words; these must be the thread's own.
        kernel_wr32(tib + TIB_SELF, tib);
        // stack_top lies 16 bytes below the end of the stack's memory, so the lowest address is
        // that end less the stack size.
        kernel_wr32(tib + TIB_STACK_LIMIT, p.stack_top + 16 - XBOX_THREAD_STACK_SIZE);
    } else {
        fprintf(stderr, "  [KERNEL] worker thread has no TIB of its own; it shares the main thread's\n");
    }
    // A TLS size the layout refuses leaves the main thread's current-thread word in the TIB.
    if (tib && p.obj && p.tls_size) {
        // The TLS takes the upper end of the stack and esp moves below it. For stack_top 0xFF0 and
        // 0x24 bytes, top is 0x1000, the TLS starts at 0xFD0 and esp becomes 0xFC0.
        const uint32_t top = (p.stack_top + 16) & ~15u;
        if (bridge_layout_tls(p.obj, top, p.tls_size)) {
            kernel_wr32(tib + TIB_CURRENT_THREAD, p.obj);
            g_regs.esp = ((top - p.tls_size) & ~15u) - 16;
        }
    }
    free(arg);
    xbox_DpcMarkGuestThread();
    xbox_GuestThreadPin("guest-worker");
    xbox_GuestCpuJoin();
    uint32_t status = 0;
    xbox_GuestActivityEnter();
    // No reacquire after a termination: the thread is leaving and parts from the guest CPU just
    // below.
    const int returned = launch(p.fn, p.w1, p.w2, &status, 0);
    xbox_GuestActivityLeave();
    xbox_GuestCpuPart();
    if (returned)
        fprintf(stderr, "  [KERNEL] worker thread returned (eax=0x%08X)\n", g_regs.eax);
    xbox_FreeThreadStack(p.stack_top);
    g_thread_stack_top = 0;
    if (p.obj) {
        // Finish before dropping the thread's reference: once the count reaches 0 the object can
        // be given to another thread, and a late status or signal would land in that thread's
        // object.
        thobj_finish(p.obj, returned ? 0 : status);
        thobj_unref(p.obj);
    }
    g_thread_obj_va = 0;
    s_alive.fetch_sub(1);
    return returned ? 0 : (int)status;
}

// Starts a host thread for the routine on the guest stack. 1 when it runs.
int bridge_spawn_guest_thread(const char *export_name, recomp_func fn, uint32_t w1, uint32_t w2, uint32_t stack_top,
                              uint32_t tls_size, uint32_t handle_out)
{
    // Two references are held across the start: the one from thobj_alloc belongs to the new
    // thread, the second to this function. The thread may end before the lines below have run, and
    // without the second one its object could be reused while the shadow and the token are still
    // being attached.
    const uint32_t obj = thobj_alloc();
    if (obj)
        thobj_ref(obj);  // the spawn's own reference
    thread_start_params *p = (thread_start_params *)malloc(sizeof *p);
    int ok = 0;
    plat_handle h = 0;
    if (p) {
        *p = thread_start_params{fn, w1, w2, stack_top, obj, tls_size};
        // Raised before the start because the thread may finish, and lower the count, before
        // plat_sync_thread_start returns here.
        s_alive.fetch_add(1);
        ok = plat_sync_thread_start(&h, "guest-worker", 0, thread_main, p);
        if (!ok) {
            s_alive.fetch_sub(1);
            fprintf(stderr, "  [KERNEL] %s: no host thread for a worker (error %u)\n", export_name,
                    plat_sync_last_error());
        }
    }
    if (ok) {
        // The token owns h, while the shadow table gets a duplicate, so closing one leaves the
        // other usable for waits.
        xbox_set_game_thread(h);
        if (obj)
            ke_shadow_insert(obj, plat_handle_duplicate(h, 0));
        const uint32_t token = handle_out ? bridge_handle_token_ex(h, 1) : 0;
        if (handle_out)
            kernel_wr32(handle_out, token);
        if (token && obj)
            thobj_attach_token(token, obj);
        if (!token)
            plat_handle_close(h);  // nobody can name it: only the shadow's duplicate stays
    } else {
        // No thread runs, so the start block and the reference meant for the thread are still
        // owned here.
        free(p);
        if (obj)
            thobj_unref(obj);  // the thread's reference
    }
    // Drops the spawn's own reference. If the thread has already ended and no token holds the
    // object, this is the last one and it also removes the shadow entry made above.
    if (obj)
        thobj_unref(obj);
    return ok;
}

struct create_args {
    int ex;               // PsCreateSystemThreadEx (prints its lines, lays TLS out)
    uint32_t handle_out;
    uint32_t tls_size;
    uint32_t w1, w2;
    uint32_t routine;
};

// Shared body of both create exports; the outcome goes into the guest's eax. It tries in order:
// the first thread on the caller, a worker on the caller when RECOMP_WORKERS is "inline", then a
// host thread of its own.
void create_thread(const create_args &a)
{
    const char *name = a.ex ? "PsCreateSystemThreadEx" : "PsCreateSystemThread";
    const int32_t n = g_thread_call_count;
    g_thread_call_count = n + 1;
    if (a.ex)
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx #%d: routine=0x%08X ctx1=0x%08X ctx2=0x%08X\n", n + 1,
                a.routine, a.w1, a.w2);
    // Written up front so that the paths which make no token leave a nonzero value for the title;
    // a spawn overwrites it with the real token.
    if (a.handle_out)
        kernel_wr32(a.handle_out, a.ex ? PLACEHOLDER_EX : PLACEHOLDER);
    g_regs.eax = 0;
    if (!a.routine)
        return;
    const recomp_func fn = lookup_routine(a.routine);
    if (!fn) {
        fprintf(stderr, "  [KERNEL] %s: start routine 0x%08X not found in dispatch!\n", name, a.routine);
        return;
    }
    // The first create call does not return to the title until that thread's routine has returned
    // or terminated. The call was counted before the routine was checked, so a first call with a
    // null routine uses up this turn.
    if (n == 0 && g_thread_mode == 0) {
        if (a.ex && a.tls_size)
            first_thread_tls(a.tls_size);
        xbox_DpcMarkGuestThread();
        xbox_GuestThreadPin("guest-main");
        launch(fn, a.w1, a.w2, nullptr, 1);
        if (a.ex)
            fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x%08X)\n", g_regs.eax);
        g_regs.eax = 0;
        return;
    }
    const char *workers = getenv("RECOMP_WORKERS");
    if (workers && strcmp(workers, "inline") == 0) {
        fprintf(stderr, "  [KERNEL] RECOMP_WORKERS=inline: running worker 0x%08X on this thread\n", a.routine);
        bridge_run_thread_inline(fn, a.w1, a.w2);
        g_regs.eax = 0;
        return;
    }
    const uint32_t stack_top = xbox_AllocThreadStack();
    if (!stack_top) {
        fprintf(stderr, "  [KERNEL] %s: no guest memory for worker 0x%08X's stack\n", name, a.routine);
        g_regs.eax = STATUS_NO_MEMORY;
        return;
    }
    // The stack passes to the thread on success and is freed by thread_main; on failure it is
    // still this function's to free.
    if (!bridge_spawn_guest_thread(name, fn, a.w1, a.w2, stack_top, a.ex ? a.tls_size : 0, a.handle_out)) {
        xbox_FreeThreadStack(stack_top);
        g_regs.eax = KSTATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    if (a.ex)
        fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x%08X (ctx=0x%08X, stack top 0x%08X)\n",
                a.routine, a.w1, stack_top);
    g_regs.eax = 0;
}

// A guest thread argument as a host handle: a known thread object gives its
// shadow handle; anything else is resolved as a guest handle.
plat_handle thread_handle(uint32_t value)
{
    // thobj_refs gives 0 or more for an address in the table and -1 for anything else, so an
    // object whose count has dropped to 0 is still looked up as an object and not taken for a
    // handle.
    if (value && thobj_refs(value) >= 0)
        return ke_shadow_lookup(value);
    return bridge_resolve_handle(value);
}

// Guest priority word of an object the title names; 0 when it is not guest memory.
uint32_t priority_word(uint32_t thread)
{
    return thread && recomp_guest_readable(thread + THOBJ_BASE_PRIORITY, 4) ? thread + THOBJ_BASE_PRIORITY : 0;
}

// The process's cores (first 64), read once, before any guest thread is pinned.
uint64_t process_mask(void)
{
    // Cores 2 and 3 give the mask 0xC. 0 means the affinity could not be read, which callers treat
    // as "do not pin".
    uint64_t mask = s_process_mask.load(std::memory_order_relaxed);
    if (mask)
        return mask;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int cpu = 0; cpu < 64; cpu++)
        if (CPU_ISSET(cpu, &set))
            mask |= 1ull << cpu;
    uint64_t none = 0;
    // When two threads read the mask at once the first to store wins, and both return the stored
    // value, so all callers agree.
    s_process_mask.compare_exchange_strong(none, mask, std::memory_order_relaxed);
    return s_process_mask.load(std::memory_order_relaxed);
}

int lowest_cpu(uint64_t mask) { return mask ? __builtin_ctzll(mask) : -1; }

// Host suspension is not offered by the platform layer: the Nt and Ke
// suspend exports answer as a refused host call.
uint32_t suspend_error(plat_handle h)
{
    if (plat_sync_kind(h) == PLAT_SYNC_THREAD || h == PLAT_SYNC_CURRENT_THREAD)
        return ERROR_NOT_SUPPORTED;
    return PLAT_ERROR_INVALID_HANDLE;
}

uint32_t nt_suspend_resume(int resume)
{
    const plat_handle h = thread_handle(kernel_arg(0));
    const uint32_t error = suspend_error(h);
    if (resume)
        xbox_log(XBOX_LOG_ERROR, "THREAD", "NtResumeThread: ResumeThread failed (error %u)", error);
    else
        xbox_log(XBOX_LOG_ERROR, "THREAD", "NtSuspendThread: SuspendThread failed (error %u)", error);
    return KSTATUS_UNSUCCESSFUL;
}

uint32_t ke_suspend_resume(void)
{
    const uint32_t thread = kernel_arg(0);
    if (!thread)
        return 0;
    // The export has only one failure value, so the error number is not passed on.
    suspend_error(thread_handle(thread));
    return 0xFFFFFFFFu;
}

// Sleeps ns (chunks below the host's "without limit" value); alertable sleeps
// end early for queued APCs. 1 when an APC ended it.
int sleep_ns(uint64_t ns, int alertable)
{
    // Parts of a millisecond are cut off, so anything below 1 ms becomes a sleep of 0. The loop
    // still calls the host once for that, which gives an alertable caller its chance to take a
    // queued APC.
    uint64_t ms = ns / 1000000ull;
    do {
        // The largest chunk is one below PLAT_INFINITE: a wait of PLAT_INFINITE + 4 ms sleeps
        // PLAT_INFINITE - 1 first and 5 ms after it.
        const uint32_t chunk = ms >= PLAT_INFINITE ? PLAT_INFINITE - 1 : (uint32_t)ms;
        guest_activity_wait asleep;
        if (plat_sync_sleep(chunk, alertable) == PLAT_WAIT_IO_COMPLETION)
            return 1;
        ms -= chunk;
    } while (ms);
    return 0;
}

void call_in_callback(recomp_func f)
{
    const int took = xbox_GuestCpuEnterCallback();
    xbox_GuestActivityEnter();
    f();
    xbox_GuestActivityLeave();
    xbox_GuestCpuLeaveCallback(took);
}

} // namespace

// ---- Thread objects ----------------------------------------------------------------------------

namespace {

// Links a token's index to va (0: none) and drops the reference of the object linked before.
void token_link_swap(uint32_t index, uint32_t va)
{
    plat_spin_lock(&s_thobj_lock);
    const uint32_t old = s_token_thobj[index];
    s_token_thobj[index] = va;
    plat_spin_unlock(&s_thobj_lock);
    // Outside the lock, because thobj_unref takes the same lock itself.
    if (old)
        thobj_unref(old);
}

} // namespace

// Gives an object with one reference, owned by the caller, or 0 when memory runs out. Free entries
// are reused before a new page is taken; a page is cut into THOBJ_PER_PAGE objects, of which the
// first is returned and the rest wait with a count of 0.
uint32_t thobj_alloc(void)
{
    plat_spin_lock(&s_thobj_lock);
    int64_t found = -1;
    for (uint32_t i = 0; i < s_thobj_count && found < 0; i++)
        if (s_thobj_refs[i] == 0)
            found = i;
    if (found < 0) {
        const uint32_t page = thobj_grow() ? xbox_ContiguousAlloc(4096, 4096) : 0;
        if (!page) {
            const uint32_t made = s_thobj_count;
            plat_spin_unlock(&s_thobj_lock);
            fprintf(stderr, "  [KERNEL] no guest thread object (out of memory at %u)\n", made);
            return 0;
        }
        found = s_thobj_count;
        for (uint32_t k = 0; k < THOBJ_PER_PAGE; k++) {
            s_thobj_va[s_thobj_count] = page + k * THOBJ_SIZE;
            s_thobj_refs[s_thobj_count] = 0;
            s_thobj_count++;
        }
    }
    // Claimed under the lock, so that no other caller picks the entry while it is initialised
    // after the unlock.
    s_thobj_refs[found] = 1;
    const uint32_t va = s_thobj_va[found];
    plat_spin_unlock(&s_thobj_lock);
    thobj_init(va);
    return va;
}

void thobj_ref(uint32_t va)
{
    plat_spin_lock(&s_thobj_lock);
    const int64_t i = thobj_index(va);
    // A count of 0 is not raised: a free object can only come back through thobj_alloc, which
    // initialises it again.
    if (i >= 0 && s_thobj_refs[i] > 0)
        s_thobj_refs[i]++;
    plat_spin_unlock(&s_thobj_lock);
}

void thobj_unref(uint32_t va)
{
    plat_spin_lock(&s_thobj_lock);
    const int64_t i = thobj_index(va);
    int last = 0;
    if (i >= 0 && s_thobj_refs[i] > 0)
        last = --s_thobj_refs[i] == 0;
    plat_spin_unlock(&s_thobj_lock);
    // Called after the spin lock is released, since it goes into the shadow table and closes a
    // host handle.
    if (last)
        ke_shadow_remove(va);
}

// The count of a known object, 0 when it is free, -1 when the address is not a thread object.
int thobj_refs(uint32_t va)
{
    plat_spin_lock(&s_thobj_lock);
    const int64_t i = thobj_index(va);
    const int refs = i >= 0 ? s_thobj_refs[i] : -1;
    plat_spin_unlock(&s_thobj_lock);
    return refs;
}

void thobj_attach_token(uint32_t token, uint32_t va)
{
    const uint32_t index = (token & 0xFF000000u) == HANDLE_TOKEN_BASE ? handle_token_index(token) : 0;
    if (!index || !va)
        return;
    // The new reference is taken before the old link is dropped. When the token already links this
    // object and holds its only reference, the count goes 1, 2, 1 and never touches 0, which would
    // remove its shadow.
    thobj_ref(va);
    token_link_swap(index, va);
}

void thobj_detach_token(uint32_t token)
{
    if (const uint32_t index = handle_token_index(token))
        token_link_swap(index, 0);
}

// Gives the linked object or 0. No reference is added, so a caller that keeps the address must
// take its own.
uint32_t thobj_of_token(uint32_t token)
{
    const uint32_t index = handle_token_index(token);
    if (!index)
        return 0;
    plat_spin_lock(&s_thobj_lock);
    const uint32_t va = s_token_thobj[index];
    plat_spin_unlock(&s_thobj_lock);
    return va;
}

uint32_t xbox_GuestThreadObject(void)
{
    if (!g_thread_obj_va && !t_obj_failed) {
        g_thread_obj_va = thobj_alloc();
        // Remembered per thread, so that a failed allocation is neither repeated nor logged at
        // each call.
        t_obj_failed = !g_thread_obj_va;
        // A priority set while the thread had no object lives in t_base_priority, and the new
        // object starts from it.
        if (g_thread_obj_va)
            kernel_wr32(g_thread_obj_va + THOBJ_BASE_PRIORITY, (uint32_t)t_base_priority);
    }
    return g_thread_obj_va;
}

int32_t xbox_GuestThreadBasePriority(void)
{
    const uint32_t obj = xbox_GuestThreadObject();
    return obj ? (int32_t)kernel_rd32(obj + THOBJ_BASE_PRIORITY) : t_base_priority;
}

// Sets the calling thread's priority and returns the one before. Without an object the value is
// kept in t_base_priority, where xbox_GuestThreadBasePriority finds it.
int32_t xbox_GuestThreadSetBasePriority(int32_t priority)
{
    const uint32_t obj = xbox_GuestThreadObject();
    if (!obj) {
        const int32_t old = t_base_priority;
        t_base_priority = priority;
        return old;
    }
    const int32_t old = (int32_t)kernel_rd32(obj + THOBJ_BASE_PRIORITY);
    kernel_wr32(obj + THOBJ_BASE_PRIORITY, (uint32_t)priority);
    return old;
}

// ---- Process-wide switches ---------------------------------------------------------------------

int xbox_GuestThreadsAlive(void) { return s_alive.load(); }

void xbox_SetThreadMode(int mode) { g_thread_mode = mode; }

void xbox_SetDeferredIoApc(int on) { g_defer_io_apc = on; }

void xbox_set_game_thread(plat_handle h) { g_game_thread.store(h); }

plat_handle xbox_thread_debug_handle(void) { return g_game_thread.load(); }

// ---- Running routines --------------------------------------------------------------------------

void bridge_run_thread_inline(recomp_func f, uint32_t w1, uint32_t w2) { launch(f, w1, w2, nullptr, 1); }

// Places size bytes of zeroed TLS below top and returns its end, or 0 when refused. For top 0x2000
// and size 0x24 it starts at 0x1FD0, and 0x1FF4 is both returned and stored at fs:[4]. The size
// must be a multiple of 4 and leave at least 16 bytes below it, so the subtraction cannot wrap.
// fs_base must already be the block of the thread concerned.
uint32_t bridge_layout_tls(uint32_t thread, uint32_t top, uint32_t size)
{
    if (!thread || !top || size < 1 || size > TLS_MAX || (size & 3) || top < size + 16)
        return 0;
    const uint32_t start = (top - size) & ~15u;
    memset(kernel_host(start), 0, top - start);
    kernel_wr32(thread + THOBJ_TLS, start);
    kernel_wr32(g_regs.fs_base + 4, start + size);
    return start + size;
}

// ---- Worker stacks -----------------------------------------------------------------------------

int xbox_worker_stack_alloc(void)
{
    for (uint32_t i = 0; i < XBOX_WORKER_STACKS; i++) {
        uint32_t expected = 0;
        // The exchange claims the slot, so two threads cannot get the same stack, and only the
        // owner goes on to allocate its block.
        if (!g_worker_stack_used[i].compare_exchange_strong(expected, 1))
            continue;
        if (!s_worker_block[i].load()) {
            const uint32_t block = xbox_HeapAlloc(XBOX_WORKER_STACK_SIZE, 16);
            if (!block) {
                // The slot is given back so that a later call can try the allocation again; this
                // call ends with -1.
                g_worker_stack_used[i].store(0);
                if (!s_worker_warned.exchange(1))
                    fprintf(stderr, "  [KERNEL] no guest memory for worker stack %u\n", i);
                return -1;
            }
            s_worker_block[i].store(block);
        }
        return (int)i;
    }
    return -1;
}

void xbox_worker_stack_free(int slot)
{
    if (slot >= 0 && slot < (int)XBOX_WORKER_STACKS)
        g_worker_stack_used[slot].store(0);
}

uint32_t xbox_worker_stack_top(int slot)
{
    if (slot < 0 || slot >= (int)XBOX_WORKER_STACKS)
        return 0;
    const uint32_t block = s_worker_block[slot].load();
    // 16 bytes below the block's end; 0 for a slot that has never had a block.
    return block ? block + XBOX_WORKER_STACK_SIZE - 16 : 0;
}

// ---- Pinning -----------------------------------------------------------------------------------

uint64_t xbox_GuestCpuMask(void)
{
    // Unset, empty or "all" gives 0, meaning no pinning. A number picks that core if the process
    // may use it; other text picks the lowest one. With cores 2 and 3 allowed, "3" gives 0x8,
    // while "0" warns once and gives 0x4.
    const char *v = getenv("RECOMP_GUEST_CPUS");
    if (!v || !v[0] || strcmp(v, "all") == 0)
        return 0;
    const uint64_t mask = process_mask();
    if (!mask)
        return 0;
    if (isdigit((unsigned char)v[0])) {
        const unsigned long n = strtoul(v, nullptr, 10);
        // The range test comes first, because shifting a 64-bit mask by 64 or more is undefined.
        if (n <= 63 && (mask >> n) & 1)
            return 1ull << n;
        if (!s_cpus_warned.exchange(1))
            fprintf(stderr,
                    "  [KERNEL] RECOMP_GUEST_CPUS=%s: not a core the process may use (mask %#lx); taking the lowest\n",
                    v, (unsigned long)mask);
    }
    return 1ull << lowest_cpu(mask);
}

void xbox_GuestThreadPin(const char *name)
{
    const uint64_t mask = xbox_GuestCpuMask();
    if (!mask)
        return;
    const int cpu = lowest_cpu(mask);
    if (plat_thread_set_affinity(plat_thread_self(), mask)) {
        if (!s_pin_reported.exchange(1))
            fprintf(stderr, "  [KERNEL] guest threads on one host core (cpu %d), as on the console (RECOMP_GUEST_CPUS=%s)\n",
                    cpu, getenv("RECOMP_GUEST_CPUS") ? getenv("RECOMP_GUEST_CPUS") : "");
        xbox_log(XBOX_LOG_DEBUG, "THREAD", "guest thread %s on cpu %d", name ? name : "?", cpu);
    } else if (!s_pin_failed.exchange(1)) {
        fprintf(stderr, "  [KERNEL] guest threads: this host sets no thread affinity; the title's threads stay on every "
                        "core\n");
    }
}

// ---- I/O completion APCs -----------------------------------------------------------------------

void deliver_one_apc(uint32_t routine, uint32_t context, uint32_t status_block)
{
    const recomp_func f = apc_routine(routine);
    if (!f) {
        fprintf(stderr, "  [KERNEL] file I/O APC 0x%08X unresolved (kernel ordinal %u)\n", routine, 0u);
        return;
    }
    // The routine runs in the middle of whatever the thread was doing, so the guest registers are
    // saved around it. It finds the context at esp + 4, the status block at esp + 8 and 0 at esp +
    // 12.
    const kernel_call_regs saved = kernel_call_regs_save();
    push(0);
    push(status_block);
    push(context);
    push(0);
    call_in_callback(f);
    kernel_call_regs_restore(saved, 0);
}

void bridge_queue_io_apc(uint32_t routine, uint32_t context, uint32_t status_block)
{
    // With deferral on, up to 16 completions wait for this thread's next alertable wait. One that
    // finds the queue full runs at once, ahead of those already queued.
    if (g_defer_io_apc && g_io_apc_count < (int)IO_APC_MAX) {
        g_io_apc[g_io_apc_count++] = io_apc_record{routine, context, status_block};
        return;
    }
    deliver_one_apc(routine, context, status_block);
}

int bridge_run_io_apcs(uint32_t alertable, uint32_t mode)
{
    // Delivery needs mode 1 and an alertable wait. A result of 1 tells the caller to end its wait
    // and leave eax as set here.
    if (mode != 1 || !alertable || !g_io_apc_count)
        return 0;
    // Works on a copy with the queue already emptied, because a routine may start further I/O and
    // queue again. Those new records stay for the next alertable wait and do not disturb this
    // loop.
    io_apc_record list[IO_APC_MAX];
    const int n = g_io_apc_count;
    memcpy(list, g_io_apc, n * sizeof list[0]);
    g_io_apc_count = 0;
    for (int i = 0; i < n; i++)
        deliver_one_apc(list[i].routine, list[i].context, list[i].status_block);
    // Set after the loop, since the delivered routines use eax too.
    g_regs.eax = KSTATUS_USER_APC;
    return 1;
}

int bridge_io_apc_count(void) { return g_io_apc_count; }

// ---- Adapters ----------------------------------------------------------------------------------

void bridge_PsCreateSystemThreadEx(void)
{
    create_thread(create_args{1, kernel_arg(0), kernel_arg(3), kernel_arg(5), kernel_arg(6), kernel_arg(9)});
}

void bridge_PsCreateSystemThread(void)
{
    create_thread(create_args{0, kernel_arg(0), 0, kernel_arg(4), kernel_arg(5), kernel_arg(6)});
}

void bridge_PsTerminateSystemThread(void)
{
    const uint32_t status = kernel_arg(0);
    fprintf(stderr, "  [KERNEL] PsTerminateSystemThread: status=0x%08X%s\n", status,
            g_is_spawned_thread ? " (worker)" : " (main)");
    g_regs.eax = status;
    // The innermost launch is the one to end, so a thread run inline ends without taking its
    // caller along. longjmp runs no destructors, so host code between launch and this export must
    // not depend on them.
    const int depth = t_launch_depth;
    if (depth >= 1 && depth <= (int)LAUNCH_FRAMES) {
        t_terminate_status = status;
        longjmp(t_launch[depth - 1]->jb, 1);
    }
    if (depth > (int)LAUNCH_FRAMES && !s_nesting_warned.exchange(1))
        fprintf(stderr, "  [KERNEL] PsTerminateSystemThread: %d inline thread starts deep; returning to the caller\n",
                depth);
}

void bridge_KeSetBasePriorityThread(void)
{
    const uint32_t word = priority_word(kernel_arg(0));
    // Returns the previous priority, so it is read before the new one is written. An address that
    // is not readable guest memory gives 0 and changes nothing.
    g_regs.eax = word ? kernel_rd32(word) : 0;
    if (word)
        kernel_wr32(word, kernel_arg(1));
}

void bridge_KeQueryBasePriorityThread(void)
{
    const uint32_t word = priority_word(kernel_arg(0));
    g_regs.eax = word ? kernel_rd32(word) : 0;
}

void bridge_KeGetCurrentThread(void) { g_regs.eax = 0; }

void bridge_PsQueryStatistics(void)
{
    const uint32_t record = kernel_arg(0);
    g_regs.eax = 0;
    if (!record)
        return;
    // The length field is checked by itself before it is read, and then the part of the record
    // that the length asks for.
    if (!bridge_buf_ok(record, 4, "PsQueryStatistics")) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    const uint32_t length = kernel_rd32(record);
    // A length of 200 is handled as 128: bytes 4 to 127 are cleared, the length field is kept and
    // what follows is not touched.
    const uint32_t bytes = length > STATS_MAX_LENGTH ? STATS_MAX_LENGTH : length;
    if (length < STATS_MIN_LENGTH || !bridge_buf_ok(record, bytes, "PsQueryStatistics")) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    memset(kernel_host(record + 4), 0, bytes - 4);
    // The 1 stands for the title's main thread, which s_alive does not count.
    kernel_wr32(record + 4, (uint32_t)(1 + s_alive.load()));
    kernel_wr32(record + 8, bridge_handle_tokens_live());
}

void bridge_NtSuspendThread(void) { g_regs.eax = nt_suspend_resume(0); }

void bridge_NtResumeThread(void) { g_regs.eax = nt_suspend_resume(1); }

void bridge_KeSuspendThread(void) { g_regs.eax = ke_suspend_resume(); }

void bridge_KeResumeThread(void) { g_regs.eax = ke_suspend_resume(); }

void bridge_KeAlertThread(void)
{
    const plat_handle h = thread_handle(kernel_arg(0));
    // The queued APC has no routine; its arrival is what ends an alertable sleep.
    if (!plat_apc_queue(h, nullptr, nullptr)) {
        xbox_log(XBOX_LOG_WARN, "THREAD", "KeAlertThread: QueueUserAPC failed (error %u)", plat_sync_last_error());
        g_regs.eax = KSTATUS_UNSUCCESSFUL;
        return;
    }
    g_regs.eax = 0;
}

void bridge_KeDelayExecutionThread(void)
{
    // These two arguments are bytes, so the upper bits of their stack words are ignored.
    const uint32_t mode = kernel_arg(0) & 0xFF;
    const uint32_t alertable = kernel_arg(1) & 0xFF;
    const uint32_t interval_va = kernel_arg(2);
    // Pending completions come first, even before the interval is checked, and when some ran the
    // delay is skipped and eax already holds the status.
    if (bridge_run_io_apcs(alertable, mode))
        return;
    if (!interval_va) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    int64_t interval;
    // Copied bytewise, because a guest address need not be aligned for a 64-bit read.
    memcpy(&interval, kernel_host(interval_va), sizeof interval);
    if (interval == 0) {
        plat_thread_yield();
        g_regs.eax = 0;
        return;
    }
    // A relative interval of -10000 units of 100 ns is 1,000,000 ns, which sleep_ns turns into one
    // sleep of 1 ms.
    const uint64_t ns = ke_timeout_value_ns(interval);
    g_regs.eax = sleep_ns(ns, alertable != 0) ? (uint32_t)KSTATUS_ALERTED : 0u;
}

void bridge_NtYieldExecution(void)
{
    plat_thread_yield();
    g_regs.eax = 0;
}

void bridge_NtUserIoApcDispatcher(void)
{
    const uint32_t routine = kernel_arg(0);
    const uint32_t iosb = kernel_arg(1);
    // Read before the routine runs, so it gets the result as it stood on entry; a null status
    // block passes zeros.
    const uint32_t status = iosb ? kernel_rd32(iosb) : 0;
    const uint32_t information = iosb ? kernel_rd32(iosb + 4) : 0;
    const recomp_func f = apc_routine(routine);
    g_regs.eax = 0;
    if (!f) {
        fprintf(stderr, "  [KERNEL] NtUserIoApcDispatcher: completion routine 0x%08X not in dispatch\n", routine);
        return;
    }
    const kernel_call_regs saved = kernel_call_regs_save();
    // Pushed in reverse: the routine finds the status at esp + 4, the information at esp + 8 and
    // the block at esp + 12, above a return address of 0.
    push(iosb);
    push(information);
    push(status);
    push(0);
    call_in_callback(f);
    kernel_call_regs_restore(saved, 1);
    g_regs.eax = 0;
}

void bridge_KeInitializeApc(void)
{
    const uint32_t apc = kernel_arg(0);
    if (apc)
        memset(kernel_host(apc), 0, 24);
    g_regs.eax = 0;
}

void bridge_KeInsertQueueApc(void) { g_regs.eax = 1; }
