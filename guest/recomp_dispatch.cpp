// The translation runtime: guest registers and memory, the flat dispatch
// table and the lookups behind indirect calls, guest setjmp/longjmp, the
// debug-service trap and the slow path of the x87 single-precision rounding.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/recomp.h"
#include "platform/plat_vmem.h"

thread_local guest_regs g_regs = k_guest_regs_template;
uint8_t *g_xbox_mem_offset;

recomp_func const *g_recomp_flat;
uint32_t g_recomp_flat_base;
uint32_t g_recomp_flat_span;

// The flat table as built (it is kept for recomp_lookup even when it is not
// published), with the first guest address and the entry count it covers.
static recomp_func *s_flat;
static uint32_t s_flat_base;
static uint32_t s_flat_span;

static recomp_exit_hook_fn s_exit_hook;

// ---- Guest memory checks ---------------------------------------------------------------------

static int guest_range(uint32_t va, uint32_t length)
{
    return g_xbox_mem_offset && (uint64_t)va + length <= 0x100000000ull;
}

int recomp_guest_readable(uint32_t va, uint32_t length)
{
    return guest_range(va, length) && (length == 0 || plat_vmem_readable(g_xbox_mem_offset + va, length));
}

int recomp_guest_readable_now(uint32_t va, uint32_t length)
{
    return guest_range(va, length) && (length == 0 || plat_vmem_host_readable(g_xbox_mem_offset + va, length));
}

// ---- Lookups -----------------------------------------------------------------------------------

recomp_func recomp_table_search(const recomp_func_entry *table, uint32_t n, uint32_t a)
{
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t v = table[mid].guest_address;
        if (v == a)
            return table[mid].func;
        if (v < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

recomp_func recomp_lookup_search(uint32_t a)
{
    if (recomp_func f = recomp_override_find(a))
        return f;
    return recomp_table_search(g_recomp_table, g_recomp_table_count, a);
}

recomp_func recomp_lookup(uint32_t a)
{
    if (!s_flat)
        return recomp_lookup_search(a);
    if (a - s_flat_base < s_flat_span)
        return s_flat[a - s_flat_base];
    // Only an override row can lie outside the table's range.
    return recomp_override_find(a);
}

// The kernel layer's thunks, as registered (recomp_set_kernel_thunks); no
// slots: none registered.
static uint32_t s_thunk_base;
static uint32_t s_thunk_slots;
static recomp_func s_thunk_dispatcher;
thread_local constinit uint32_t g_kernel_dispatch_slot = 0;

// Registered once at start, before any guest code runs.
void recomp_set_kernel_thunks(uint32_t base, uint32_t slots, recomp_func dispatcher)
{
    s_thunk_base = base;
    s_thunk_dispatcher = dispatcher;
    s_thunk_slots = dispatcher ? slots : 0;
}

// The lookups after the kernel thunks.
__attribute__((noinline)) static recomp_func resolve_past_the_thunks(uint32_t target)
{
    if (recomp_func f = recomp_lookup_manual(target))
        return f;
    return recomp_lookup(target);
}

recomp_func recomp_icall_resolve_slow(uint32_t target)
{
    // Kernel calls come through here all the time, and no translated code,
    // replacement or override row lies among the kernel thunks: they are
    // asked first, in line.
    if (recomp_func f = recomp_kernel_thunk(target, s_thunk_base, s_thunk_slots, s_thunk_dispatcher))
        return f;
    return resolve_past_the_thunks(target);
}

uint32_t recomp_get_count(void) { return g_recomp_table_count; }

uint64_t recomp_dispatch_flat_bytes(void) { return s_flat ? (uint64_t)s_flat_span * sizeof(recomp_func) : 0; }

uint32_t recomp_call_all(void)
{
    for (uint32_t i = 0; i < g_recomp_table_count; ++i)
        g_recomp_table[i].func();
    return g_recomp_table_count;
}

// ---- The flat table ----------------------------------------------------------------------------

void recomp_dispatch_publish(recomp_func const *table, uint32_t base, uint32_t span)
{
    const char *fast = getenv("RECOMP_ICALL_FAST");
    if (fast && fast[0] == '0') {
        fprintf(stderr, "[BOOT] indirect calls: full lookup (RECOMP_ICALL_FAST=0)\n");
        return;
    }
    // Span first to 0, so that no reader pairs the new table with an old span.
    g_recomp_flat_span = 0;
    g_recomp_flat = table;
    g_recomp_flat_base = base;
    g_recomp_flat_span = table ? span : 0;
}

int recomp_dispatch_init(void)
{
    if (s_flat)
        return 1;
    if (g_recomp_table_count == 0)
        return 1;
    const uint32_t base = g_recomp_table[0].guest_address;
    const uint64_t span = (uint64_t)g_recomp_table[g_recomp_table_count - 1].guest_address - base + 1;
    recomp_func *flat = (recomp_func *)calloc(span, sizeof(recomp_func));
    if (!flat)
        return 0;
    uint32_t manual = 0;
    for (uint32_t i = 0; i < g_recomp_table_count; ++i) {
        const uint32_t a = g_recomp_table[i].guest_address;
        flat[a - base] = g_recomp_table[i].func;
        if (recomp_lookup_manual(a))
            ++manual;
    }
    recomp_overrides_apply(flat, base, (uint32_t)span);
    s_flat_base = base;
    s_flat_span = (uint32_t)span;
    s_flat = flat;
    // A run-time replacement keeps the table unpublished, so that every
    // indirect call asks recomp_lookup_manual first.
    if (manual == 0)
        recomp_dispatch_publish(flat, base, (uint32_t)span);
    return 1;
}

// ---- Exit hook ---------------------------------------------------------------------------------

void recomp_exit_hook_set(recomp_exit_hook_fn hook) { s_exit_hook = hook; }

int recomp_exit_hook_run(const char *reason) { return s_exit_hook ? s_exit_hook(reason) : 0; }

// ---- Guest setjmp and longjmp ------------------------------------------------------------------

enum { JMP_SLOTS = 32 };

struct jmp_slot {
    uint32_t guest_buf;
    uint32_t esp;
    jmp_buf host;
};

static thread_local int t_jmp_count;
static thread_local jmp_slot t_jmp[JMP_SLOTS];

jmp_buf *recomp_setjmp_slot(uint32_t guest_buf, uint32_t guest_esp)
{
    // Frames below the caller's have returned: their slots are dead.
    while (t_jmp_count > 0 && t_jmp[t_jmp_count - 1].esp < guest_esp)
        --t_jmp_count;
    for (int i = t_jmp_count - 1; i >= 0; --i)
        if (t_jmp[i].guest_buf == guest_buf && t_jmp[i].esp == guest_esp)
            return &t_jmp[i].host;
    if (t_jmp_count < JMP_SLOTS)
        ++t_jmp_count;
    jmp_slot *s = &t_jmp[t_jmp_count - 1];
    s->guest_buf = guest_buf;
    s->esp = guest_esp;
    return &s->host;
}

int recomp_setjmp_depth(void) { return t_jmp_count; }

static uint32_t guest_word(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

int recomp_guest_longjmp(uint32_t guest_buf, int value)
{
    // Guest jmp_buf: Ebp, Ebx, Edi, Esi, Esp, ...
    for (int i = t_jmp_count - 1; i >= 0; --i) {
        if (t_jmp[i].guest_buf != guest_buf)
            continue;
        const uint32_t esp = guest_word(guest_buf + 16) + 4;
        if (t_jmp[i].esp != esp)
            continue;
        g_regs.ebx = guest_word(guest_buf + 4);
        g_regs.edi = guest_word(guest_buf + 8);
        g_regs.esi = guest_word(guest_buf + 12);
        g_regs.esp = esp;
        g_regs.ebp = g_regs.ebp_entry = guest_word(guest_buf);
        t_jmp_count = i + 1;
        longjmp(t_jmp[i].host, value ? value : 1);
    }
    return 0;
}

// ---- Debug service -----------------------------------------------------------------------------

void recomp_debug_service(uint32_t service, uint32_t argument)
{
    if (service == 1) {
        // Counted string: u16 length, u16 maximum length, u32 buffer.
        if (argument != 0) {
            if (!recomp_guest_readable(argument, 8)) {
                fprintf(stderr, "[GUEST] (bad address)\n");
            } else {
                uint16_t length;
                memcpy(&length, g_xbox_mem_offset + argument, sizeof length);
                const uint32_t buffer = guest_word(argument + 4);
                if (length != 0 && buffer != 0) {
                    if (!recomp_guest_readable(buffer, length)) {
                        fprintf(stderr, "[GUEST] (bad address)\n");
                    } else {
                        const char *text = (const char *)(g_xbox_mem_offset + buffer);
                        fprintf(stderr, "[GUEST] %.*s%s", (int)length, text, text[length - 1] == '\n' ? "" : "\n");
                    }
                }
            }
        }
    } else {
        fprintf(stderr, "[GUEST] DebugService %u (arg 0x%08X), ignored\n", service, argument);
    }
    fflush(stderr);
}

// ---- x87 rounding, slow path -------------------------------------------------------------------

double recomp_fp_round24_slow(double x)
{
    if (x == 0 || std::isinf(x))
        return x;
    if (std::isnan(x)) {
        // The x87 unit keeps a NaN's whole payload and makes it quiet.
        uint64_t b;
        memcpy(&b, &x, sizeof b);
        b |= 1ull << 51;
        memcpy(&x, &b, sizeof x);
        return x;
    }
    const double a = std::fabs(x);
    if (a >= FLT_MIN && a <= FLT_MAX)
        return (double)(float)x;
    int e;
    const double f = std::frexp(x, &e);
    return std::ldexp((double)(float)f, e);
}
