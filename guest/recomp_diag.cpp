/*
 * Shows guest state on stderr while translated code runs, steered by RECOMP_ environment settings.
 * The memory watch write-protects the page of one guest word; a caught write opens the page, runs
 * as a single step, is compared with the last known value, and the page is closed again. Watch and
 * peek share one address syntax, one pointer walk and one readability test. The trace hooks first
 * ask for the mode, which is settled once per process: calls are either counted in a hash table
 * for a sorted report, or printed until a budget shared by all threads is spent.
 */
#include "guest/recomp_diag.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/host_time.h"
#include "guest/recomp.h"
#include "guest/xbox_memory_layout.h"
#include "platform/plat_fault.h"
#include "platform/plat_log.h"
#include "platform/plat_proc.h"
#include "platform/plat_thread.h"
#include "platform/plat_vmem.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000ull;

// The memcpy allows an unaligned va. Nothing is checked here, so the caller must already know that
// the four bytes can be read.
uint32_t guest_u32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

// The whole word must lie inside: with lo 0x10000 and size 0x1000, 0x10FFC passes and 0x10FFD does
// not. The 64-bit sum keeps va + 4 from wrapping just below 4 GiB.
int in_window(uint32_t va, uint64_t lo, uint64_t size) { return va >= lo && (uint64_t)va + 4 <= lo + size; }

} // namespace

// ---- Readable guest words ----------------------------------------------------------------

int recomp_peek_readable(uint32_t va)
{
    const uint64_t mapped = xbox_GetMappedSize();
    if (!mapped || !g_xbox_mem_offset)
        return 0;
    const int listed = in_window(va, 0x10000, mapped) || in_window(va, XBOX_CONTIG_VA, XBOX_CONTIG_SIZE) ||
                       (xbox_Nv2aAperture() && in_window(va, XBOX_NV2A_VA, XBOX_NV2A_SIZE)) ||
                       (xbox_McpxAperture() && in_window(va, XBOX_MCPX_VA, XBOX_MCPX_SIZE)) ||
                       (xbox_FlashAperture() && in_window(va, XBOX_FLASH_VA, XBOX_FLASH_SIZE));
    // Lying in a window is not enough: the host page may be restricted at this moment, and reading
    // it would then fault.
    return listed && recomp_guest_readable_now(va, 4);
}

// Reads one item such as "[[0x20000]]+0x10": depth 2, start 0x20000, offset 0x10. Numbers follow
// strtoul base 0, so 0x means hex and a leading 0 octal. Only opening brackets count towards the
// depth; closing ones are skipped. Returns 0 when no number is found, but *end is set even then,
// so that a caller can move on to the next list item.
int recomp_watch_parse(const char *s, const char **end, recomp_watch_item *item)
{
    item->start = item->depth = item->offset = 0;
    while (*s == ' ')
        ++s;
    while (*s == '[') {
        ++item->depth;
        ++s;
    }
    char *e;
    const unsigned long a = strtoul(s, &e, 0);
    const int ok = e != s;
    item->start = (uint32_t)a;
    s = e;
    while (*s == ']' || *s == ' ')
        ++s;
    if (*s == '+') {
        item->offset = (uint32_t)strtoul(s + 1, &e, 0);
        s = e;
    }
    while (*s == ' ')
        ++s;
    if (end)
        *end = s;
    return ok;
}

namespace {

// Follows the item's pointers. 1 with the final address (chain end + offset)
// when every step was readable and not 0; 0 with the address reached so far
// (+ offset) otherwise.
int resolve(const recomp_watch_item &it, uint32_t *va)
{
    // With start 0x20000, depth 1 and offset 8, a word of 0x31000 at 0x20000 gives 0x31008. Depth
    // 0 reads nothing and succeeds with start + offset.
    uint32_t cur = it.start;
    for (uint32_t i = 0; i < it.depth; ++i) {
        if (!recomp_peek_readable(cur)) {
            *va = cur + it.offset;
            return 0;
        }
        cur = guest_u32(cur);
        if (!cur) {
            *va = it.offset;
            return 0;
        }
    }
    *va = cur + it.offset;
    return 1;
}

} // namespace

// ---- Memory watch ------------------------------------------------------------------------

namespace {

// 15000 tries, 20 ms apart, give a pointer chain about five minutes to become valid.
enum { WATCH_TRIES = 15000, WATCH_TRY_MS = 20, WATCH_SCAN_WORDS = 256, WATCH_LINES = 12, WATCH_RAW_WORDS = 24 };

std::atomic<uint8_t *> s_watch_page{nullptr};
// Set once the page's protection is in place: the watch is armed only then.
std::atomic<bool> s_watch_trapping{false};
std::atomic<uint32_t> s_watch_va{0};
std::atomic<uint32_t> s_watch_first{0};  // the watched word's address in its first view
uint32_t s_watch_last;
int s_watch_raw;
// 0 while no fault handler is registered.
int s_watch_handler;
recomp_watch_item s_watch_item;
// 1 from just before the resolver thread is created until it ends, so that a second xbox_WatchInit
// does not start another.
std::atomic<int> s_watch_busy{0};

// After a write to the watched page has run: report a change, trap again.
void watch_stepped(plat_fault_record *, void *)
{
    uint8_t *page = s_watch_page.load();
    if (!page)
        return;
    const uint32_t va = s_watch_va.load();
    const uint32_t now = guest_u32(va);
    // The trap fires for a write anywhere in the 4096 bytes; the comparison drops writes to
    // neighbouring words and writes that leave the value as it was.
    if (now != s_watch_last) {
        const uint32_t esp = g_regs.esp;
        plat_write_fd(2, "[WATCH] [%08X] %08X -> %08X  (esp=%08X)\n", va, s_watch_last, now, esp);
        s_watch_last = now;
        // The register template starts esp at 0, so a thread that was never given a guest stack
        // gets no stack scan.
        if (esp) {
            int lines = 0, raw = 0;
            for (uint32_t i = 0; i < WATCH_SCAN_WORDS; ++i) {
                const uint32_t a = esp + 4 * i;
                if (!recomp_peek_readable(a))
                    continue;
                const uint32_t w = guest_u32(a);
                // A value inside the code bounds is only a candidate for a return address: stale
                // words and stored function pointers pass too.
                if (lines < WATCH_LINES && w >= g_xbox_code_lo && w < g_xbox_code_hi) {
                    plat_write_fd(2, "         [esp+%-4u] %08X\n", 4 * i, w);
                    ++lines;
                }
                if (s_watch_raw && raw < WATCH_RAW_WORDS) {
                    plat_write_fd(2, "         raw[esp+%-4u] %08X\n", 4 * i, w);
                    ++raw;
                }
            }
        }
    }
    // watch_fault opened the page for this one write; unless it is closed again here, later writes
    // would go unreported.
    plat_vmem_watch(page, 4096, PLAT_PROT_READ);
}

// The guest address of what a guest address shows, in its first view: a RAM
// mirror folds onto RAM, the tiled alias onto the contiguous window; any
// other address is its own. Safe in a fault handler.
uint32_t first_view(uint32_t va)
{
    const uint64_t map = xbox_GetMappedSize();
    if (va >= XBOX_TILED_VA) {
        // The tiled alias is folded only when both views exist; sizes[1] is then the length of the
        // tiled one.
        void *views[2];
        uint64_t sizes[2];
        if (xbox_GetContiguousViews(views, sizes, 2) == 2 && va - XBOX_TILED_VA < sizes[1])
            return va - XBOX_TILED_VA + XBOX_CONTIG_VA;
        return va;
    }
    // Unsigned subtraction makes one compare do for both ends: an address below the window wraps
    // to a huge offset and fails.
    if (va - XBOX_CONTIG_VA < XBOX_CONTIG_SIZE)
        return va;
    // If 0x04000000 bytes are mapped, 0x04012345 folds to 0x00012345. With nothing mapped the
    // address is returned as it is, which also avoids a division by zero.
    return map && va >= map ? (uint32_t)(va % map) : va;
}

// A write into the watched page through any view of it: the page's
// restriction holds in every view, and lifting it lifts it in every view.
int watch_fault(plat_fault_record *r, void *)
{
    uint8_t *page = s_watch_page.load();
    // The page stays readable while it is watched, so a read fault has some other cause and is
    // left to other handlers.
    if (!page || !r->is_write)
        return PLAT_FAULT_NOT_MINE;
    if (r->addr < page || r->addr >= page + 4096) {
        const uint8_t *base = g_xbox_mem_offset;
        if (!base || r->addr < base || (uint64_t)(r->addr - base) > 0xFFFFFFFFull)
            return PLAT_FAULT_NOT_MINE;
        const uint32_t at = (uint32_t)(r->addr - base);
        // The XOR with the low 12 bits masked off is zero only when both addresses fall in the
        // same 4 KiB page of the first view. A page that cannot even be read is under a stricter
        // restriction than this watch sets, so its fault is declined.
        if (((first_view(at) ^ s_watch_first.load()) & ~4095u) || !plat_vmem_readable(r->addr, 1))
            return PLAT_FAULT_NOT_MINE;
    }
    // The page has to be open before the step, or the same instruction would fault again.
    plat_vmem_unwatch(page, 4096);
    plat_fault_step(r, watch_stepped, nullptr);
    return PLAT_FAULT_HANDLED;
}

void watch_arm(uint32_t va)
{
    if (!recomp_peek_readable(va)) {
        fprintf(stderr, "  WATCH: 0x%08X is not in a mapped window; not armed\n", va);
        return;
    }
    uint8_t *page = (uint8_t *)((uintptr_t)(g_xbox_mem_offset + va) & ~(uintptr_t)4095);
    // The value, the address and its first view are set before the page is published: a write can
    // fault as soon as the protection is on, and the handlers use all three.
    s_watch_last = guest_u32(va);
    s_watch_va.store(va);
    s_watch_first.store(first_view(va));
    s_watch_raw = getenv("RECOMP_WATCH_RAW") != nullptr;
    // Only a page that is plain read-write memory now: a device window or a
    // page another watcher restricts keeps its own trap.
    int ok = plat_vmem_query_host(page) == PLAT_PROT_RW;
    if (ok && !s_watch_handler)
        s_watch_handler = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_MEMORY_WATCH, watch_fault, nullptr);
    ok = ok && s_watch_handler;
    if (ok) {
        // Stored before the protection goes on, since watch_fault declines every fault while the
        // page is null.
        s_watch_page.store(page);
        ok = plat_vmem_watch(page, 4096, PLAT_PROT_READ);
    }
    if (!ok) {
        s_watch_page.store(nullptr);
        if (s_watch_handler)
            plat_fault_unregister(s_watch_handler);
        s_watch_handler = 0;
        s_watch_va.store(0);
        fprintf(stderr, "  WATCH: cannot trap 0x%08X; not armed\n", va);
        return;
    }
    s_watch_trapping.store(true);
    fprintf(stderr, "  WATCH: writes to the page of 0x%08X are trapped (current %08X)\n", va, s_watch_last);
}

int watch_resolver(void *)
{
    const recomp_watch_item it = s_watch_item;
    for (int i = 0; i < WATCH_TRIES && !s_watch_page.load(); ++i) {
        uint32_t va;
        if (resolve(it, &va) && recomp_peek_readable(va)) {
            watch_arm(va);
            break;
        }
        xbox_HostSleepNs(WATCH_TRY_MS * NS_PER_MS);
    }
    if (!s_watch_page.load())
        fprintf(stderr, "  WATCH: %u-deep chain from 0x%08X never resolved\n", it.depth, it.start);
    s_watch_busy.store(0);
    return 0;
}

} // namespace

// Tests the trapping flag rather than the address, because watch_arm stores the address before it
// knows whether the page can be trapped.
uint32_t xbox_WatchArmedVa(void) { return s_watch_trapping.load() ? s_watch_va.load() : 0; }

// Does nothing until guest memory is mapped, or when a watch or a resolver already exists. A plain
// address is armed at once on the calling thread; a pointer chain goes to a detached thread, since
// its pointers may not be filled in yet.
void xbox_WatchInit(void)
{
    const char *v = getenv("RECOMP_WATCH");
    if (!v || !*v || !xbox_GetMappedSize() || s_watch_page.load() || s_watch_busy.load())
        return;
    recomp_watch_item it;
    if (!recomp_watch_parse(v, nullptr, &it)) {
        fprintf(stderr, "  WATCH: \"%s\" names no address; not armed\n", v);
        return;
    }
    if (it.depth == 0) {
        watch_arm(it.start + it.offset);
        return;
    }
    fprintf(stderr, "  WATCH: resolving %u-deep chain from 0x%08X +0x%X\n", it.depth, it.start, it.offset);
    s_watch_item = it;
    // Set before the thread exists: a resolver that finished first would have its clearing
    // overwritten, and later calls would be refused.
    s_watch_busy.store(1);
    plat_thread t;
    if (!plat_thread_create(&t, "watch resolver", 0, PLAT_THREAD_DETACHED, watch_resolver, nullptr))
        s_watch_busy.store(0);
}

// ---- Peek ----------------------------------------------------------------------------------

void xbox_PeekSample(const char *tag)
{
    const char *v = getenv("RECOMP_PEEK");
    if (!v || !*v || !xbox_GetMappedSize())
        return;
    char list[256];
    snprintf(list, sizeof list, "%s", v);
    char line[1024];
    size_t n = (size_t)snprintf(line, sizeof line, "  %s:", tag ? tag : "peek");
    for (const char *s = list; *s;) {
        recomp_watch_item it;
        const char *end;
        if (recomp_watch_parse(s, &end, &it)) {
            uint32_t va;
            resolve(it, &va);
            // snprintf returns the length it wanted, so n can pass the end of a full line; without
            // this test sizeof line - n would wrap to a huge size.
            if (n < sizeof line) {
                if (recomp_peek_readable(va))
                    n += (size_t)snprintf(line + n, sizeof line - n, " [%08X]=%08X", va, guest_u32(va));
                else
                    n += (size_t)snprintf(line + n, sizeof line - n, " [%08X]=??", va);
            }
        }
        const char *comma = strchr(end, ',');
        if (!comma)
            break;
        s = comma + 1;
    }
    fprintf(stderr, "%s\n", line);
}

// ---- Trace and profile -------------------------------------------------------------------

namespace {

enum { PROFILE_SLOTS = 8192, PROFILE_TOP = 40, DEFAULT_TRACE_BUDGET = 400000, DEFAULT_TRACE_ARGS = 8 };
constexpr uint64_t DEFAULT_PROFILE_PERIOD = 20000000ull;

// A count of 0 marks a free slot. Slots are not released, so a probe may stop at the first free
// one.
struct profile_entry {
    uint32_t va;
    uint64_t count;
    const char *name;
};

profile_entry s_prof[PROFILE_SLOTS];
std::atomic<int> s_prof_used{0};
std::atomic<int> s_prof_full{0};
std::atomic<uint64_t> s_prof_calls{0};
uint64_t s_prof_period = DEFAULT_PROFILE_PERIOD;

std::atomic<int> s_trace_mode{-1};  // -1 unread, 0 trace, 1 profile
std::atomic<int64_t> s_trace_budget{0};
int s_trace_args;                    // 0: no argument lines
int s_trace_deref;

int trace_mode(void)
{
    int m = s_trace_mode.load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    static std::atomic<int> deciding{0};
    // The first thread to arrive reads the environment; the others yield until the mode is
    // published, so the settings are parsed once.
    if (deciding.exchange(1)) {
        while ((m = s_trace_mode.load(std::memory_order_acquire)) < 0)
            plat_thread_yield();
        return m;
    }
    const char *prof = getenv("RECOMP_TRACE_PROFILE");
    const char *budget = getenv("RECOMP_TRACE_BUDGET");
    const char *args = getenv("RECOMP_TRACE_ARGS");
    long long b = budget ? strtoll(budget, nullptr, 0) : (long long)DEFAULT_TRACE_BUDGET;
    s_trace_budget.store(b < 0 ? 0 : b);
    if (args) {
        const int n = atoi(args);
        // Unset means no argument lines. A set value outside 1..32 falls back to 8, so both "0"
        // and "40" give 8; the upper bound also keeps the line buffer in recomp_trace_enter large
        // enough.
        s_trace_args = n >= 1 && n <= 32 ? n : DEFAULT_TRACE_ARGS;
    }
    s_trace_deref = getenv("RECOMP_TRACE_DEREF") != nullptr;
    if (prof) {
        const unsigned long long p = strtoull(prof, nullptr, 0);
        // A value of 0 or 1, or text without a number, only turns profiling on and keeps the
        // default period of 20000000 calls. This also rules out a modulo by zero in profile_count.
        s_prof_period = p > 1 ? p : DEFAULT_PROFILE_PERIOD;
        plat_proc_add_exit_report("call profile", recomp_profile_report);
    }
    m = prof ? 1 : 0;
    // Released last: a thread that acquires a mode of 0 or 1 also sees the plain settings written
    // above.
    s_trace_mode.store(m, std::memory_order_release);
    return m;
}

// Tests the value before the subtraction, so a budget of 3 lets exactly three events through,
// whichever threads they come from. After that the counter just runs on below zero.
int trace_spend(void) { return s_trace_budget.fetch_sub(1, std::memory_order_relaxed) > 0; }

// "%08X" of a guest word, or "????????" when it cannot be read.
void word_text(uint32_t va, char out[9])
{
    if (recomp_guest_readable_now(va, 4))
        snprintf(out, 9, "%08X", guest_u32(va));
    else
        memcpy(out, "????????", 9);
}

void print_words(const char *head, uint32_t va, int count)
{
    char line[32 * 9 + 64];
    size_t n = (size_t)snprintf(line, sizeof line, "%s", head);
    for (int i = 0; i < count && n < sizeof line; ++i) {
        char w[9];
        word_text(va + 4u * (uint32_t)i, w);
        n += (size_t)snprintf(line + n, sizeof line - n, " %s", w);
    }
    fprintf(stderr, "%s\n", line);
}

void profile_count(const char *name, uint32_t va)
{
    const uint64_t calls = s_prof_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls % s_prof_period == 0)
        recomp_profile_report();
    // The mask keeps the low 13 bits, so addresses 0x2000 apart start at the same slot; the linear
    // probe below, which wraps at the table's end, separates them.
    const uint32_t h = (va * 0x9E3779B1u) & (PROFILE_SLOTS - 1);
    for (uint32_t k = 0; k < PROFILE_SLOTS; ++k) {
        profile_entry &e = s_prof[(h + k) & (PROFILE_SLOTS - 1)];
        uint64_t c = __atomic_load_n(&e.count, __ATOMIC_ACQUIRE);
        if (c && __atomic_load_n(&e.va, __ATOMIC_RELAXED) == va) {
            __atomic_fetch_add(&e.count, 1, __ATOMIC_RELAXED);
            return;
        }
        if (c == 0) {
            __atomic_store_n(&e.va, va, __ATOMIC_RELAXED);
            __atomic_store_n(&e.name, name, __ATOMIC_RELAXED);
            uint64_t zero = 0;
            if (__atomic_compare_exchange_n(&e.count, &zero, 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
                s_prof_used.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (__atomic_load_n(&e.va, __ATOMIC_RELAXED) == va) {
                __atomic_fetch_add(&e.count, 1, __ATOMIC_RELAXED);
                return;
            }
        }
    }
    // Reached only after all 8192 slots were tried. The call is missing from the table but was
    // still counted in s_prof_calls.
    s_prof_full.store(1, std::memory_order_relaxed);
}

} // namespace

void recomp_profile_report(void)
{
    static uint16_t order[PROFILE_SLOTS];
    static std::atomic<int> busy{0};
    // The index array is static and shared, so a second caller leaves without a report instead of
    // sorting it at the same time.
    if (busy.exchange(1))
        return;
    int n = 0;
    for (int i = 0; i < PROFILE_SLOTS; ++i)
        if (__atomic_load_n(&s_prof[i].count, __ATOMIC_RELAXED))
            order[n++] = (uint16_t)i;
    std::stable_sort(order, order + n, [](uint16_t a, uint16_t b) {
        return __atomic_load_n(&s_prof[a].count, __ATOMIC_RELAXED) > __atomic_load_n(&s_prof[b].count, __ATOMIC_RELAXED);
    });
    fprintf(stderr, "\n[PROFILE] %d functions entered%s, hottest first:\n", s_prof_used.load(),
            s_prof_full.load() ? " (table full, some dropped)" : "");
    for (int i = 0; i < n && i < PROFILE_TOP; ++i) {
        const profile_entry &e = s_prof[order[i]];
        fprintf(stderr, "  %14llu  %s (0x%08X)\n", (unsigned long long)__atomic_load_n(&e.count, __ATOMIC_RELAXED),
                e.name ? e.name : "?", e.va);
    }
    fflush(stderr);
    busy.store(0);
}

void recomp_trace_enter(const char *name, uint32_t va)
{
    if (trace_mode() == 1) {
        profile_count(name, va);
        return;
    }
    // One unit pays for the whole entry, including its argument and dereference lines.
    if (!trace_spend())
        return;
    const guest_regs &r = g_regs;
    // At function entry esp points at the return address, which names the caller; 0 stands for an
    // unreadable stack.
    const uint32_t from = recomp_guest_readable_now(r.esp, 4) ? guest_u32(r.esp) : 0;
    fprintf(stderr, "[TRACE] -> %s (0x%08X)  from=%08X esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n",
            name ? name : "?", va, from, r.esp, r.eax, r.ecx, r.esi, r.edi, r.ebx);
    if (s_trace_args) {
        char line[32 * 14 + 32];
        size_t n = (size_t)snprintf(line, sizeof line, "         args:");
        // Starts at 1 because the word at esp is the return address: argument 1 is at esp + 4,
        // argument 2 at esp + 8.
        for (int i = 1; i <= s_trace_args && n < sizeof line; ++i) {
            char w[9];
            word_text(r.esp + 4u * (uint32_t)i, w);
            n += (size_t)snprintf(line + n, sizeof line - n, " %d=%s", i, w);
        }
        fprintf(stderr, "%s\n", line);
    }
    if (s_trace_deref) {
        // Dereferencing works without RECOMP_TRACE_ARGS too and then looks at 8 stack words.
        const int count = s_trace_args ? s_trace_args : DEFAULT_TRACE_ARGS;
        for (int i = 1; i <= count; ++i) {
            const uint32_t a = r.esp + 4u * (uint32_t)i;
            if (!recomp_guest_readable_now(a, 4))
                continue;
            const uint32_t arg = guest_u32(a);
            // Only values from 0x10000 up to the 64 MiB mark are taken for pointers. A plain
            // number in that range is followed as well, and print_words shows question marks where
            // nothing can be read.
            if (arg >= 0x10000u && arg <= 0x3FFFFFFu) {
                char head[48];
                snprintf(head, sizeof head, "         arg%d -> [%08X]:", i, arg);
                print_words(head, arg, 12);
            }
        }
        if (r.eax >= 0x10001u && r.eax <= 0x3FFFFFFu) {
            char head[48];
            snprintf(head, sizeof head, "         [eax=%08X]:", r.eax);
            print_words(head, r.eax, 24);
        }
    }
}

void recomp_trace_exit(const char *name, uint32_t va)
{
    // Profile mode counts entries only. In trace mode an exit draws on the same budget as entries,
    // so the output may end between a call and its return.
    if (trace_mode() == 1 || !trace_spend())
        return;
    const guest_regs &r = g_regs;
    fprintf(stderr, "[TRACE] <- %s (0x%08X)  esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n",
            name ? name : "?", va, r.esp, r.eax, r.ecx, r.esi, r.edi, r.ebx);
}

void recomp_trace_esp(const char *name, const char *place)
{
    if (trace_mode() == 1 || !trace_spend())
        return;
    const guest_regs &r = g_regs;
    fprintf(stderr, "[ESP] %s @%s  esp=%08X esi=%08X edi=%08X\n", name ? name : "?", place ? place : "?", r.esp, r.esi,
            r.edi);
}
