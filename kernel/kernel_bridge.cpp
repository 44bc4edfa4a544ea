#include "kernel/kernel_bridge.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_timer.h"

#include <cstdio>
#include <cstdlib>

#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_data.h"
#include "kernel/kernel_exports.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_log.h"
#include "platform/plat_proc.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"

recomp_func g_slot_bridges[KERNEL_SLOT_COUNT];
uint8_t g_slot_arg_bytes[KERNEL_SLOT_COUNT];
uint8_t g_slot_arg_unknown[KERNEL_SLOT_COUNT];
uint32_t g_slot_ordinals[KERNEL_SLOT_COUNT];

uint32_t g_thunk_table_base = KERNEL_THUNK_DEFAULT_VA;
uint32_t g_thunk_table_count = KERNEL_SLOT_COUNT;

thread_local constinit uint32_t g_xbox_kernel_caller = 0;
std::atomic<int64_t> g_kernel_call_count{0};
uint64_t g_ordinal_calls[KERNEL_SLOT_COUNT];

namespace {

int s_thunk_from_image;                  // the loader named the table
const uint16_t *s_remap;
uint32_t s_remap_length;
kernel_dispatch_hooks s_hooks;
std::atomic<uint8_t> s_warned[KERNEL_SLOT_COUNT];  // the "no bridge" warning was given for the slot
std::atomic<int64_t> s_budget{-1};       // -1: not read yet
std::atomic<uint64_t> s_first_call_ms{0};
std::atomic<uint64_t> s_last_summary_ms{0};
std::atomic<int64_t> s_last_clock_call{0};  // the call count at the last look at the clock

enum : uint32_t { SUMMARY_MIN_CALLS = 200, SUMMARY_PERIOD_MS = 1999, SUMMARY_TOP = 6, SUMMARY_CLOCK_CALLS = 64 };

// The summary's period is seconds long: the coarse clock serves it at a
// fraction of the cost of a full clock read.
uint64_t coarse_ms(void) { return plat_time_coarse_ns() / 1000000ull; }
uint64_t (*s_clock_ms)(void) = coarse_ms;
uint64_t now_ms(void) { return s_clock_ms(); }

// What every kernel call reads to tell whether it is plain: nothing to log,
// no summary to look at, no hook with work to do. A plain call only counts
// itself, pops the return address, runs the adapter and pops the arguments.
// The calls whose count lies in [first, first + width) have nothing to log or
// sum up (the window is set after every other call); cpu_all_free and
// safe_point_pending are the hook words that say the lock's release and the
// safe point have nothing to do. One cache line, read-mostly.
struct alignas(64) plain_gate {
    std::atomic<int64_t> first;
    std::atomic<uint64_t> width;  // 0: no call is plain
    const std::atomic<int> *cpu_all_free;
    const std::atomic<uint32_t> *safe_point_pending;
};
const std::atomic<int> k_all_free{1};
const std::atomic<uint32_t> k_none_pending{0};
const std::atomic<int> k_held{0};
const std::atomic<uint32_t> k_pending{1};
plain_gate s_gate = {{0}, {0}, &k_all_free, &k_none_pending};
bool s_plain_hooks_off = true;  // no diagnostics hook around the adapter
std::atomic<int> s_plain_road{1};  // 0: every call takes every step (kernel_dispatch_plain_road)

// Whether [va, va + length) is guest memory that can be read and written.
int guest_range_ok(uint32_t va, uint32_t length)
{
    return g_xbox_mem_offset && (uint64_t)va + length <= 0x100000000ull &&
           plat_vmem_readable(kernel_host(va), length);
}

// The table the binding and the census use: the loader's, or the built-in
// address when it lies inside the loaded image.
int import_table(uint32_t *va, uint32_t *count)
{
    *va = g_thunk_table_base;
    *count = g_thunk_table_count;
    if (!*va || !guest_range_ok(*va, *count * 4))
        return 0;
    if (!s_thunk_from_image && g_xbox_image_hi &&
        (*va < g_xbox_image_lo || (uint64_t)*va + *count * 4ull > g_xbox_image_hi))
        return 0;
    return 1;
}

// What a call needs of its slot besides the adapter, side by side: the
// counter of the slot's ordinal and the argument bytes it pops. Made from
// g_slot_ordinals and g_slot_arg_bytes by note_slot whenever those change.
struct slot_row {
    uint64_t *calls;  // in g_ordinal_calls; s_calls_elsewhere for an ordinal outside 1..378
    uint32_t arg_bytes;
};
uint64_t s_calls_elsewhere;  // counts nothing anybody reads
struct slot_rows {
    slot_row row[KERNEL_SLOT_COUNT];
};
constexpr slot_rows unbound_rows(void)
{
    slot_rows r{};
    for (slot_row &x : r.row)
        x = {&s_calls_elsewhere, 0};
    return r;
}
slot_rows s_slot_rows = unbound_rows();
slot_row (&s_rows)[KERNEL_SLOT_COUNT] = s_slot_rows.row;

void note_slot(uint32_t slot)
{
    const uint32_t ordinal = g_slot_ordinals[slot];
    s_rows[slot].calls = ordinal - 1 < KERNEL_ORDINAL_COUNT ? &g_ordinal_calls[ordinal - 1] : &s_calls_elsewhere;
    s_rows[slot].arg_bytes = g_slot_arg_bytes[slot];
}

// Binds slot i to an ordinal as a function: its adapter and argument bytes.
// Returns 1 when the ordinal has an adapter.
int bind_function_slot(uint32_t slot, uint32_t ordinal)
{
    const recomp_func adapter = bridge_for_ordinal(ordinal);
    const kernel_export *x = kernel_export_of(ordinal);
    g_slot_bridges[slot] = adapter;
    g_slot_ordinals[slot] = ordinal;
    if (x) {
        g_slot_arg_bytes[slot] = x->arg_bytes >= 128 ? 0 : x->arg_bytes;
        g_slot_arg_unknown[slot] = x->arg_bytes == KERNEL_ARGS_UNKNOWN;
    } else {
        g_slot_arg_bytes[slot] = 0;
        g_slot_arg_unknown[slot] = 1;
    }
    s_warned[slot].store(0, std::memory_order_relaxed);
    note_slot(slot);
    return adapter != nullptr;
}

// The adapter of a slot whose ordinal names no kernel export (outside
// 1..378): the image's import table is damaged, nothing the title expects
// from the call can happen, and its arguments cannot be popped. The run ends
// here with one line rather than going on with a corrupt stack.
void bridge_not_an_export(void)
{
    const uint32_t slot = g_kernel_dispatch_slot;
    fprintf(stderr,
            "  [KERNEL] called import slot %u, ordinal %u: not a kernel export (1..%d) -- the image's import table "
            "is damaged; ending the run\n",
            slot, slot < KERNEL_SLOT_COUNT ? g_slot_ordinals[slot] : 0u, (int)KERNEL_ORDINAL_COUNT);
    plat_proc_exit(1);
}

// Whether the summary has anything to do at this count: the first call, or a
// look at the clock that is due. The clock is looked at every
// SUMMARY_CLOCK_CALLS calls (and whenever the count has been set back), not at
// every call.
inline bool summary_due(int64_t count)
{
    return !s_first_call_ms.load(std::memory_order_relaxed) ||
           (count > (int64_t)SUMMARY_MIN_CALLS &&
            (uint64_t)(count - s_last_clock_call.load(std::memory_order_relaxed)) >= SUMMARY_CLOCK_CALLS);
}

void summary(uint32_t ordinal, uint32_t slot, int64_t count)
{
    uint64_t first = s_first_call_ms.load(std::memory_order_relaxed);
    if (!first) {
        const uint64_t now = now_ms();
        s_first_call_ms.store(now ? now : 1, std::memory_order_relaxed);
        s_last_summary_ms.store(now, std::memory_order_relaxed);
        return;
    }
    if (!summary_due(count))
        return;
    s_last_clock_call.store(count, std::memory_order_relaxed);
    const uint64_t now = now_ms();
    uint64_t last = s_last_summary_ms.load(std::memory_order_relaxed);
    if (now - last <= SUMMARY_PERIOD_MS)
        return;
    if (!s_last_summary_ms.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;  // another thread prints this one
    fprintf(stderr, "  [KERNEL] summary: %lld total calls, latest ordinal %u (slot %d) esp=0x%08X\n", (long long)count,
            ordinal, (int)slot, g_regs.esp);
    uint32_t top[SUMMARY_TOP] = {};
    uint64_t top_calls[SUMMARY_TOP] = {};
    for (uint32_t o = 1; o <= KERNEL_ORDINAL_COUNT; o++) {
        const uint64_t calls = g_ordinal_calls[o - 1];
        if (!calls)
            continue;
        for (uint32_t k = 0; k < SUMMARY_TOP; k++) {
            if (calls > top_calls[k]) {  // ties keep the lower ordinal first
                for (uint32_t j = SUMMARY_TOP - 1; j > k; j--) {
                    top[j] = top[j - 1];
                    top_calls[j] = top_calls[j - 1];
                }
                top[k] = o;
                top_calls[k] = calls;
                break;
            }
        }
    }
    for (uint32_t k = 0; k < SUMMARY_TOP && top[k]; k++)
        fprintf(stderr, "  [KERNEL]   ordinal %3d x%llu\n", (int)top[k], (unsigned long long)top_calls[k]);
}

} // namespace

// ---- Configuration -----------------------------------------------------------------------------

void xbox_kernel_set_thunk_address(uint32_t table_va, uint32_t count)
{
    if (!table_va)
        return;
    g_thunk_table_base = table_va;
    s_thunk_from_image = 1;
    if (count > KERNEL_SLOT_COUNT) {
        fprintf(stderr, "  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count,
                (int)KERNEL_SLOT_COUNT);
        count = KERNEL_SLOT_COUNT;
    }
    if (count)
        g_thunk_table_count = count;
}

void xbox_kernel_get_thunk_address(uint32_t *table_va, uint32_t *count)
{
    if (table_va)
        *table_va = g_thunk_table_base;
    if (count)
        *count = g_thunk_table_count;
}

void xbox_kernel_set_ordinal_remap(const uint16_t *table, uint32_t length)
{
    s_remap = table;
    s_remap_length = table ? length : 0;
}

void kernel_set_dispatch_hooks(const kernel_dispatch_hooks *hooks)
{
    s_hooks = hooks ? *hooks : kernel_dispatch_hooks{};
    // What a plain call looks at: the words that say the CPU lock's release
    // and the safe point have nothing to do (a missing hook has nothing to do
    // ever; a hook without its word is always called, so no call is plain).
    s_gate.width.store(0, std::memory_order_relaxed);  // until the next call has set the window again
    s_gate.cpu_all_free =
        !s_hooks.cpu_release ? &k_all_free : s_hooks.cpu_all_free ? s_hooks.cpu_all_free : &k_held;
    s_gate.safe_point_pending = !s_hooks.safe_point          ? &k_none_pending
                                : s_hooks.safe_point_pending ? s_hooks.safe_point_pending
                                                             : &k_pending;
    s_plain_hooks_off = !s_hooks.before_call && !s_hooks.after_call;
}

void kernel_dispatch_plain_road(int on)
{
    s_plain_road.store(on != 0, std::memory_order_relaxed);
    s_gate.width.store(0, std::memory_order_relaxed);
}

void kernel_dispatch_set_clock(uint64_t (*now_ms)(void))
{
    s_clock_ms = now_ms ? now_ms : coarse_ms;
    // Times read from the old clock mean nothing on the new one.
    s_first_call_ms.store(0, std::memory_order_relaxed);
    s_last_summary_ms.store(0, std::memory_order_relaxed);
    s_last_clock_call.store(0, std::memory_order_relaxed);
    s_gate.width.store(0, std::memory_order_relaxed);
}

uint32_t kernel_log_budget(void)
{
    int64_t b = s_budget.load(std::memory_order_relaxed);
    if (b < 0) {
        const char *s = getenv("RECOMP_KERNEL_LOG_BUDGET");
        b = 200;
        if (s) {
            const long long v = strtoll(s, nullptr, 0);
            b = v < 0 ? 0 : v > (long long)UINT32_MAX ? (int64_t)UINT32_MAX : (int64_t)v;
        }
        s_budget.store(b, std::memory_order_relaxed);
    }
    return (uint32_t)b;
}

recomp_func bridge_for_ordinal(uint32_t ordinal)
{
    const kernel_export *x = kernel_export_of(ordinal);
    return x && !(x->flags & KX_DATA) ? x->adapter : nullptr;
}

// ---- Start-up and shut-down --------------------------------------------------------------------

void xbox_kernel_init(void)
{
    xbox_IrqInstallDispatchHooks();
    kernel_log_open();
    xbox_log(XBOX_LOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer initializing ===");
    xbox_log(XBOX_LOG_INFO, "THUNK", "Kernel version: %u.%u.%u.%u (emulated)", 1u, 0u, 5849u, 1u);
    uint32_t va, count;
    const int from_guest = import_table(&va, &count);
    uint32_t resolved = 0, unresolved = 0;
    for (uint32_t i = 0; i < (from_guest ? count : KERNEL_ORDINAL_COUNT); i++) {
        const uint32_t ordinal = from_guest ? kernel_rd32(va + 4 * i) & 0x7FFFFFFFu : g_thunk_ordinals[i];
        if (!ordinal)
            break;
        const kernel_export *x = kernel_export_of(ordinal);
        if (x && (x->flags & KX_CENSUS)) {
            resolved++;
        } else {
            unresolved++;
            xbox_log(XBOX_LOG_ERROR, "THUNK", "Unresolved kernel ordinal %u", ordinal);
        }
    }
    xbox_log(XBOX_LOG_INFO, "THUNK", "Thunk table: %u/%u resolved, %u unresolved", resolved,
             (unsigned)KERNEL_ORDINAL_COUNT, unresolved);
    if (unresolved)
        xbox_log(XBOX_LOG_WARN, "THUNK", "WARNING: %u kernel imports are unresolved - game may crash!", unresolved);
    xbox_log(XBOX_LOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer ready ===");
}

void xbox_kernel_shutdown(void)
{
    xbox_log(XBOX_LOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer shutting down ===");
    xbox_TimerThreadsStop();
    kernel_log_close();
}

void xbox_kernel_bridge_init(void)
{
    if (s_hooks.mark_guest_thread)
        s_hooks.mark_guest_thread();
    if (s_hooks.cpu_join)
        s_hooks.cpu_join();
    uint32_t table, count;
    const int usable = import_table(&table, &count);
    fprintf(stderr, "  Kernel thunk bridge: resolving %d entries at 0x%08X\n", (int)count, table);
    if (!usable) {
        fprintf(stderr, "  Kernel thunk bridge: no import table in guest memory at 0x%08X, nothing bound\n", table);
        kernel_data_init();
        return;
    }
    plat_prot table_prot = PLAT_PROT_RW;
    plat_vmem_protect(kernel_host(table), count * 4ull, PLAT_PROT_RW, &table_prot);
    kernel_data_init();
    // A slot that this binding does not bind has no adapter (an earlier binding's are forgotten).
    for (uint32_t i = 0; i < KERNEL_SLOT_COUNT; i++) {
        g_slot_bridges[i] = nullptr;
        g_slot_arg_bytes[i] = 0;
        g_slot_arg_unknown[i] = 0;
        g_slot_ordinals[i] = 0;
        note_slot(i);
    }

    const uint32_t data_block = kernel_data_block();
    int bound = 0, bridged = 0, stubs = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t slot_va = table + 4 * i;
        const uint32_t value = kernel_rd32(slot_va);
        if (!(value & 0x80000000u))
            continue;
        uint32_t ordinal = value & 0x7FFFFFFFu;
        if (s_remap && ordinal < s_remap_length && s_remap[ordinal])
            ordinal = s_remap[ordinal];
        bound++;
        const kernel_export *x = kernel_export_of(ordinal);
        const int32_t offset = x && (x->flags & KX_DATA) ? kernel_data_offset(ordinal) : -1;
        if (offset >= 0) {
            const uint32_t address = data_block + (uint32_t)offset;
            if (address) {
                g_slot_ordinals[i] = ordinal;
                note_slot(i);
                kernel_wr32(slot_va, address);
                bridged++;
                continue;
            }
        }
        if (ordinal < 1 || ordinal > KERNEL_ORDINAL_COUNT) {
            bind_function_slot(i, ordinal);
            g_slot_bridges[i] = bridge_not_an_export;
            stubs++;
            fprintf(stderr,
                    "  [KERNEL] import slot %u (VA 0x%08X) names ordinal %lu, outside 1..%d: not a kernel export; a "
                    "call through it ends the run\n",
                    i, slot_va, (unsigned long)ordinal, (int)KERNEL_ORDINAL_COUNT);
        } else if (bind_function_slot(i, ordinal)) {
            bridged++;
        } else {
            stubs++;
            fprintf(stderr, "  [KERNEL] unbridged function thunk: ordinal %lu (slot %u, VA 0x%08X)\n",
                    (unsigned long)ordinal, i, slot_va);
        }
        kernel_wr32(slot_va, KERNEL_THUNK_VA_BASE + 4 * i);
    }

    // Further imports in the words just below the table. Only a word that names
    // an ordinal (bit 31 and an ordinal 1..378 in the low bits) is one: other
    // data with bit 31 set (a negative number, a float such as -1.0) is left alone.
    const uint32_t extra_bytes = 4 * KERNEL_EXTRA_THUNKS;
    if (table >= extra_bytes && guest_range_ok(table - extra_bytes, extra_bytes)) {
        plat_prot extra_prot = PLAT_PROT_RW;
        plat_vmem_protect(kernel_host(table - extra_bytes), extra_bytes, PLAT_PROT_RW, &extra_prot);
        for (uint32_t k = 1; k <= KERNEL_EXTRA_THUNKS; k++) {
            const uint32_t slot = count + k;
            if (slot >= KERNEL_SLOT_COUNT)
                break;
            const uint32_t word_va = table - 4 * k;
            const uint32_t value = kernel_rd32(word_va);
            const uint32_t ordinal = value & 0x7FFFFFFFu;
            if (!(value & 0x80000000u) || ordinal < 1 || ordinal > KERNEL_ORDINAL_COUNT)
                continue;
            bound++;
            if (bind_function_slot(slot, ordinal))
                bridged++;
            else
                stubs++;
            kernel_wr32(word_va, KERNEL_THUNK_VA_BASE + 4 * slot);
            fprintf(stderr, "  [KERNEL] extra thunk at 0x%08X: ordinal %u (slot %d)\n", word_va, ordinal, (int)slot);
        }
        plat_vmem_protect(kernel_host(table - extra_bytes), extra_bytes, extra_prot, nullptr);
    }
    plat_vmem_protect(kernel_host(table), count * 4ull, table_prot, nullptr);
    fprintf(stderr, "  Kernel thunk bridge: %d/%d resolved (%d bridged, %d stub)\n", bound, (int)count, bridged, stubs);
    fprintf(stderr, "  Synthetic VA range: 0x%08X-0x%08X\n", KERNEL_THUNK_VA_BASE,
            KERNEL_THUNK_VA_BASE + 4u * (uint32_t)bound - 4u);
}

// ---- Dispatch ----------------------------------------------------------------------------------

namespace {

// A slot past the table: nothing to run; the return address is popped.
__attribute__((noinline, cold)) void bad_slot_call(uint32_t slot)
{
    const int released = s_hooks.cpu_release ? s_hooks.cpu_release(0, 0) : 0;
    if (s_hooks.safe_point)
        s_hooks.safe_point();
    fprintf(stderr, "  [KERNEL] bad slot %d\n", (int)slot);
    g_regs.esp += 4;
    g_regs.eax = 0;
    if (released && s_hooks.cpu_acquire)
        s_hooks.cpu_acquire();
}

__attribute__((noinline, cold)) void log_call(int64_t count, uint32_t ordinal, uint32_t slot, uint32_t esp,
                                              uint32_t ret)
{
    fprintf(stderr, "  [KERNEL] #%lld: ordinal %u (slot %d) esp=0x%08X ret=0x%08X\n", (long long)count, ordinal,
            (int)slot, esp, ret);
}

__attribute__((noinline, cold)) void log_return(void)
{
    fprintf(stderr, "  [KERNEL] → returned 0x%08X\n", g_regs.eax);
}

__attribute__((noinline, cold)) void no_bridge(uint32_t slot, uint32_t ordinal)
{
    g_regs.eax = 0;
    if (!s_warned[slot].exchange(1, std::memory_order_relaxed)) {
        fprintf(stderr, "  [KERNEL] WARNING: no bridge for ordinal %u (slot %d), returning 0\n", ordinal, (int)slot);
        if (g_slot_arg_unknown[slot])
            fprintf(stderr,
                    "  [KERNEL]   ordinal %u has no entry in stdcall_args_for_ordinal(). If it takes "
                    "arguments, this call is corrupting the caller's stack -- add its argument size there "
                    "before anything else.\n",
                    ordinal);
    }
}

// Counts a call of the slot's ordinal; the counts are diagnostic, so plain
// increments: a locked add would cost more than the rest of the call.
inline void count_call(int64_t count, const slot_row &row)
{
    g_kernel_call_count.store(count, std::memory_order_relaxed);
    __atomic_store_n(row.calls, __atomic_load_n(row.calls, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

// The calls after count that have nothing to log or sum up, as the gate's
// window: past the log budget and count itself (a count set back, or moved
// past the window, takes every step again), after the first call, before the
// next look at the clock once past SUMMARY_MIN_CALLS. Empty while a
// diagnostics hook is set or the plain road is off.
void set_plain_window(int64_t count)
{
    const int64_t budget = s_budget.load(std::memory_order_relaxed);
    uint64_t width = 0;
    const int64_t first = (count > budget ? count : budget) + 1;
    if (budget >= 0 && s_plain_hooks_off && s_plain_road.load(std::memory_order_relaxed) &&
        s_first_call_ms.load(std::memory_order_relaxed)) {
        // Calls up to SUMMARY_MIN_CALLS, and from the last look to the next, look at nothing.
        const int64_t look = s_last_clock_call.load(std::memory_order_relaxed);
        const int64_t next_look = look + (int64_t)SUMMARY_CLOCK_CALLS;
        int64_t end = first <= (int64_t)SUMMARY_MIN_CALLS ? (int64_t)SUMMARY_MIN_CALLS + 1 : first;
        if (look <= end && next_look > end)
            end = next_look;
        width = end > first ? (uint64_t)(end - first) : 0;
    }
    // Every thread's calls read the gate: it is written only when it changes.
    // Width first to 0, so that no call pairs the new first call with the old
    // width; a torn pair at worst sends a call down every step.
    const uint64_t old_width = s_gate.width.load(std::memory_order_relaxed);
    if (old_width == width && (!width || s_gate.first.load(std::memory_order_relaxed) == first))
        return;
    s_gate.width.store(0, std::memory_order_relaxed);
    s_gate.first.store(first, std::memory_order_relaxed);
    s_gate.width.store(width, std::memory_order_relaxed);
}

// A call with every step taken in order: hooks, logging, the summary.
__attribute__((noinline)) void dispatch_in_full(uint32_t slot)
{
    const uint32_t ordinal = g_slot_ordinals[slot];
    const int released = s_hooks.cpu_release &&
                                 !(s_hooks.cpu_all_free && s_hooks.cpu_all_free->load(std::memory_order_acquire))
                             ? s_hooks.cpu_release(0, ordinal)
                             : 0;
    if (s_hooks.safe_point &&
        (!s_hooks.safe_point_pending || s_hooks.safe_point_pending->load(std::memory_order_acquire)))
        s_hooks.safe_point();
    const slot_row &row = s_rows[slot];
    const int64_t count = g_kernel_call_count.load(std::memory_order_relaxed) + 1;
    count_call(count, row);
    const int64_t budget = s_budget.load(std::memory_order_relaxed);
    const int detailed = count <= (budget >= 0 ? budget : (int64_t)kernel_log_budget());
    const uint32_t esp = g_regs.esp;
    const uint32_t ret = esp ? kernel_rd32(esp) : 0;
    if (detailed)
        log_call(count, ordinal, slot, esp, ret);
    summary(ordinal, slot, count);
    // A call inside the window that came here for a hook leaves it as it is.
    if ((uint64_t)(count - s_gate.first.load(std::memory_order_relaxed)) >=
        s_gate.width.load(std::memory_order_relaxed))
        set_plain_window(count);
    g_xbox_kernel_caller = ret;
    g_regs.esp = esp + 4;
    if (s_hooks.before_call)
        s_hooks.before_call(slot, ordinal);
    if (const recomp_func adapter = g_slot_bridges[slot])
        adapter();
    else
        no_bridge(slot, ordinal);
    if (s_hooks.after_call)
        s_hooks.after_call(slot, ordinal);
    if (const uint32_t bytes = row.arg_bytes)
        g_regs.esp += bytes;
    if (detailed)
        log_return();
    if (released && s_hooks.cpu_acquire)
        s_hooks.cpu_acquire();
}

// Runs an adapter, then pops its argument bytes.
__attribute__((noinline)) void run_and_pop(recomp_func adapter, uint32_t bytes)
{
    adapter();
    g_regs.esp += bytes;
}

} // namespace

void kernel_thunk_dispatch(void)
{
    const uint32_t slot = g_kernel_dispatch_slot;
    if (slot >= KERNEL_SLOT_COUNT) {
        bad_slot_call(slot);
        return;
    }
    // Most calls are plain (see plain_gate): one test of the count against the
    // window, one of the two hook words, one of the adapter. Every other call
    // takes every step in order.
    const recomp_func adapter = g_slot_bridges[slot];
    const int64_t count = g_kernel_call_count.load(std::memory_order_relaxed) + 1;
    const bool quiet = (uint64_t)(count - s_gate.first.load(std::memory_order_relaxed)) <
                       s_gate.width.load(std::memory_order_relaxed);
    const bool hooks_idle = (s_gate.cpu_all_free->load(std::memory_order_acquire) != 0) &
                            (s_gate.safe_point_pending->load(std::memory_order_acquire) == 0);
    if (__builtin_expect(!(quiet & hooks_idle) || !adapter, 0)) {
        dispatch_in_full(slot);
        return;
    }
    const slot_row &row = s_rows[slot];
    count_call(count, row);
    const uint32_t esp = g_regs.esp;
    g_xbox_kernel_caller = esp ? kernel_rd32(esp) : 0;
    g_regs.esp = esp + 4;
    // With no argument bytes nothing is left to do after the adapter, which
    // then returns straight to the caller.
    if (const uint32_t bytes = row.arg_bytes)
        run_and_pop(adapter, bytes);
    else
        adapter();
}
