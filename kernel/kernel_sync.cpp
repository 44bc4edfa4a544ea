// Handle tokens, the shadow table of guest dispatcher objects, the Ke and Nt
// object exports, close/duplicate/reference, and the waits.
#include "kernel/kernel_sync.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "guest/guest_activity.h"
#include "guest/host_time.h"
#include "guest/thread_acct.h"
#include "kernel/kernel_adapters.h"
#include "kernel/kernel_bridge.h"
#include "kernel/kernel_guest.h"
#include "kernel/kernel_irq.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_thread.h"
#include "kernel/kernel_timer.h"
#include "platform/plat_thread.h"

namespace {

kernel_sync_hooks s_hooks;

// ---- Handle table ------------------------------------------------------------------------------

std::atomic<plat_handle> s_handle_table[HANDLE_TOKEN_SLOTS];
std::atomic<int> s_handle_lock;
uint32_t s_handle_top;  // highest index given out so far (under the lock)

const plat_handle k_minus_one = ~(plat_handle)0;

// ---- Shadow table ------------------------------------------------------------------------------
// Open addressing with linear probing on a table twice the entry limit; an
// empty bucket has address 0 (address 0 is never entered). Deletion shifts
// the following run back, so lookups never meet tombstones.

enum : uint32_t {
    SHADOW_BITS = 13,
    SHADOW_BUCKETS = 1u << SHADOW_BITS,
    SHADOW_MASK = SHADOW_BUCKETS - 1,
    SHADOW_HIGH_STEP = 256,       // high-water marks logged at multiples of this
    SHADOW_OVERLAP_BEFORE = 15,   // a shadowed object is at least 16 bytes long
    TITLE_EVENT_LOG_MAX = 16,
};

struct shadow_entry {
    uint32_t va;
    uint32_t kind;
    plat_handle h;
    uint32_t written;  // title-built events: the signal state last written or copied in here
};

pthread_mutex_t g_ke_shadow_cs = PTHREAD_MUTEX_INITIALIZER;
shadow_entry g_ke_shadow[SHADOW_BUCKETS];
uint32_t s_shadow_live;
uint32_t s_shadow_high;

// Title-built events: their guest signal state and host event change together
// under this lock (taken before the shadow table's), so a wait's copy of the
// guest state cannot undo a set that ran between its read and its write.
pthread_mutex_t s_title_event_cs = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> s_title_kevents{-1};  // RECOMP_TITLE_KEVENTS; -1: not read yet
std::atomic<uint32_t> s_title_event_logs;

uint32_t shadow_home(uint32_t va) { return (va * 0x9E3779B1u) >> (32 - SHADOW_BITS); }

// Bucket of va, or -1. Lock held.
int shadow_find(uint32_t va)
{
    for (uint32_t i = shadow_home(va);; i = (i + 1) & SHADOW_MASK) {
        if (g_ke_shadow[i].va == va)
            return (int)i;
        if (!g_ke_shadow[i].va)
            return -1;
    }
}

// Empties bucket i and moves the rest of its run back. Lock held.
void shadow_erase(uint32_t i)
{
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & SHADOW_MASK;
        if (!g_ke_shadow[j].va)
            break;
        const uint32_t k = shadow_home(g_ke_shadow[j].va);
        const int stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays)
            continue;
        g_ke_shadow[i] = g_ke_shadow[j];
        i = j;
    }
    g_ke_shadow[i] = shadow_entry{};
    s_shadow_live--;
}

// Removes the entry of va and closes its handle. Lock held. 1 when there was one.
int shadow_drop(uint32_t va)
{
    const int i = shadow_find(va);
    if (i < 0)
        return 0;
    const plat_handle h = g_ke_shadow[i].h;
    shadow_erase((uint32_t)i);
    if (h)
        plat_handle_close(h);
    return 1;
}

// Enters h for va. With keep_existing, an entry already there wins: its handle
// is returned and h is left to the caller; otherwise the entry takes h (and
// kind) and its old handle is closed. A full table closes h and returns 0.
// Lock held.
plat_handle shadow_put(uint32_t va, plat_handle h, uint32_t kind, int keep_existing)
{
    const int found = shadow_find(va);
    if (found >= 0) {
        shadow_entry &e = g_ke_shadow[found];
        if (keep_existing)
            return e.h;
        const plat_handle old = e.h;
        e.h = h;
        e.kind = kind;
        if (old && old != h)
            plat_handle_close(old);
        return h;
    }
    if (s_shadow_live >= KE_SHADOW_ENTRIES) {
        if (kind != KE_SHADOW_TITLE_EVENT)
            fprintf(stderr, "  [KERNEL] Ke shadow table full; dropping VA 0x%08X\n", va);
        plat_handle_close(h);
        return 0;
    }
    uint32_t i = shadow_home(va);
    while (g_ke_shadow[i].va)
        i = (i + 1) & SHADOW_MASK;
    g_ke_shadow[i] = shadow_entry{va, kind, h, 0};
    s_shadow_live++;
    if (s_shadow_live > s_shadow_high) {
        s_shadow_high = s_shadow_live;
        if (s_shadow_high % SHADOW_HIGH_STEP == 0)
            fprintf(stderr, "  [KERNEL] Ke shadow table: %u live objects, a new high (limit %u)\n", s_shadow_high,
                    (unsigned)KE_SHADOW_ENTRIES);
    }
    return h;
}

// An object initialised at [va, va + size) replaces every shadowed object it
// overlaps: their guest memory has been reused. The entry of va itself is
// left to the caller. Lock held.
void shadow_drop_overlaps(uint32_t va, uint32_t size)
{
    if (!s_shadow_live)
        return;
    const uint64_t first = va > SHADOW_OVERLAP_BEFORE ? va - SHADOW_OVERLAP_BEFORE : 1;
    const uint64_t end = (uint64_t)va + size;
    for (uint64_t a = first; a < end && a <= UINT32_MAX; a++)
        if (a != va)
            shadow_drop((uint32_t)a);
}

void write_header(uint32_t va, uint8_t type, int32_t signal, uint32_t word12)
{
    kernel_wr8(va + 0, type);
    kernel_wr8(va + 1, 0);
    kernel_wr8(va + 2, 0x10);
    kernel_wr8(va + 3, 1);
    kernel_wr32(va + 4, (uint32_t)signal);
    kernel_wr32(va + 8, 0);
    kernel_wr32(va + 12, word12);
}

// ---- Guest words shared with other threads -----------------------------------------------------
// Guest words may be unaligned; x86's locked and plain accesses are atomic
// for them all the same, so the builtins work on the guest address as it is.

uint32_t *guest_word(uint32_t va) { return (uint32_t *)(void *)kernel_host(va); }
int32_t guest_load(uint32_t va) { return (int32_t)__atomic_load_n(guest_word(va), __ATOMIC_ACQUIRE); }
void guest_store(uint32_t va, int32_t v) { __atomic_store_n(guest_word(va), (uint32_t)v, __ATOMIC_RELEASE); }

// ---- Dispatcher objects named by guest address -------------------------------------------------

// What a Ke export's object argument stands for.
struct ke_object {
    plat_handle h;     // host object, 0 for none
    int title_event;   // an event the title built itself
    uint32_t type;     // its type (0 notification, 1 synchronization)
    int shadowed;      // h came from the shadow table
};

int title_kevents_on(void)
{
    int on = s_title_kevents.load(std::memory_order_relaxed);
    if (on < 0) {
        const char *s = getenv("RECOMP_TITLE_KEVENTS");
        on = s && s[0] == '1';
        s_title_kevents.store(on, std::memory_order_relaxed);
    }
    return on;
}

// A header the title wrote for an event of its own: type 0 or 1, size byte 4.
int title_event_header(uint32_t va, uint32_t *type)
{
    if (!title_kevents_on() || va < 0x10000u || (va & 3u) || (va & 0x7C000000u))
        return 0;
    const uint8_t t = kernel_host(va)[0];
    if (t > 1 || kernel_host(va)[2] != 4)
        return 0;
    *type = t;
    return 1;
}

// Finds the host object of a Ke export's object argument: a title-built event
// (made on first use), else the shadow entry. One table lookup.
ke_object ke_find(uint32_t va)
{
    ke_object o = {};
    if (!va)
        return o;
    uint32_t type = 0;
    const int title = title_event_header(va, &type);
    uint32_t kind = 0;
    const plat_handle h = ke_shadow_lookup_kind(va, &kind);
    if (h) {
        o.h = h;
        o.shadowed = 1;
        o.title_event = title && kind == KE_SHADOW_TITLE_EVENT;
        o.type = type;
        return o;
    }
    if (!title)
        return o;
    const uint32_t state = guest_load(va + 4) != 0;
    plat_handle made = plat_event_create(type == 0, (int)state);
    if (!made)
        return o;
    pthread_mutex_lock(&g_ke_shadow_cs);
    const plat_handle entered = shadow_put(va, made, KE_SHADOW_TITLE_EVENT, 1);
    uint32_t entered_kind = KE_SHADOW_TITLE_EVENT;
    if (entered == made) {
        g_ke_shadow[shadow_find(va)].written = state;
    } else if (entered) {  // another thread was first
        entered_kind = g_ke_shadow[shadow_find(va)].kind;
        plat_handle_close(made);
    }
    pthread_mutex_unlock(&g_ke_shadow_cs);
    if (!entered)
        return o;  // full table: silently none
    if (entered == made && s_title_event_logs.fetch_add(1, std::memory_order_relaxed) < TITLE_EVENT_LOG_MAX)
        fprintf(stderr, "  [KERNEL] event 0x%08X built by the title: host event created (%s)\n", va,
                type ? "synchronization" : "notification");
    o.h = entered;
    o.shadowed = 1;
    o.title_event = entered_kind == KE_SHADOW_TITLE_EVENT;
    o.type = type;
    return o;
}

// The signal state this layer last wrote to (or copied in from) a title-built
// event, and a write of the guest word that records it. Title-event lock held.
uint32_t title_written(uint32_t va)
{
    pthread_mutex_lock(&g_ke_shadow_cs);
    const int i = shadow_find(va);
    const uint32_t v = i >= 0 ? g_ke_shadow[i].written : 0;
    pthread_mutex_unlock(&g_ke_shadow_cs);
    return v;
}

void title_write(uint32_t va, uint32_t state, int to_guest)
{
    if (to_guest)
        guest_store(va + 4, (int32_t)state);
    pthread_mutex_lock(&g_ke_shadow_cs);
    const int i = shadow_find(va);
    if (i >= 0)
        g_ke_shadow[i].written = state;
    pthread_mutex_unlock(&g_ke_shadow_cs);
}

// Before a wait: a guest signal state that the title changed itself (it
// clears its events, and may initialise them again, with stores of its own)
// goes to the host event. A state this layer wrote is left alone: the host
// event is the truth then, since a synchronization event that released a
// waiter keeps the guest word at 1 until that waiter clears it, and copying
// that 1 back would release a second waiter for one set.
void title_event_copy_in(uint32_t va, plat_handle h)
{
    pthread_mutex_lock(&s_title_event_cs);
    const uint32_t state = guest_load(va + 4) != 0;
    if (state != title_written(va)) {
        if (state)
            plat_event_set(h);
        else
            plat_event_reset(h);
        title_write(va, state, 0);
    }
    pthread_mutex_unlock(&s_title_event_cs);
}

// The wake of a title-built event: signal state 1, recorded as this layer's
// write, and a host set. Now, or when the IRQL layer runs a deferred wake.
void title_event_wake(plat_handle h, uint32_t va)
{
    pthread_mutex_lock(&s_title_event_cs);
    title_write(va, 1, 1);
    plat_event_set(h);
    pthread_mutex_unlock(&s_title_event_cs);
}

// Sets a title-built event: its previous state (0 or 1) in *previous. Unless
// the IRQL layer takes the wake for later, it is woken now.
void title_event_set(uint32_t va, plat_handle h, uint32_t *previous)
{
    *previous = guest_load(va + 4) != 0;
    if (!xbox_IrqlDeferWake(h, title_event_wake, va))
        title_event_wake(h, va);
}

// KeResetEvent and KePulseEvent of a title-built event: signal state 0.
void title_event_clear(uint32_t va, plat_handle h, int pulse)
{
    pthread_mutex_lock(&s_title_event_cs);
    if (pulse)
        plat_event_pulse(h);
    else
        plat_event_reset(h);
    title_write(va, 0, 1);
    pthread_mutex_unlock(&s_title_event_cs);
}

// After a wait took a title-built synchronization event: signal state 0,
// unless a set that came after the wait left the host event signalled again.
void title_event_taken(uint32_t va, plat_handle h)
{
    pthread_mutex_lock(&s_title_event_cs);
    const uint32_t again = plat_wait_one(h, 0, 0) == PLAT_WAIT_OBJECT_0;
    if (again)
        plat_event_set(h);
    title_write(va, again, 1);
    pthread_mutex_unlock(&s_title_event_cs);
}

// ---- Timeouts ------------------------------------------------------------------------------------

const uint64_t k_ns_per_ms = 1000000ull;
const uint64_t k_prof_report_ns = 5000000000ull;  // a profile report at most every 5 s
const uint64_t k_epoch_1601 = 116444736000000000ull;  // 100 ns units from 1601 to 1970

// Host system time in 100 ns units since 1601.
uint64_t system_time_100ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 10000000ull + (uint64_t)ts.tv_nsec / 100ull + k_epoch_1601;
}

// 100 ns units as ns; values too large for 64 bits become the longest finite wait.
uint64_t units_to_ns(uint64_t units)
{
    return units > (UINT64_MAX - 1) / 100 ? UINT64_MAX - 1 : units * 100;
}

// ---- Wait trace and profile ----------------------------------------------------------------------

enum : uint32_t {
    WAIT_TRACE_LINES_MAX = 3000,
    WAIT_PROF_ENTRIES = 64,
    WAIT_FIRST_LOGS = 20,
    DUPLICATE_FAIL_LOGS = 8,
    REFERENCE_LOGS = 8,
    THOBJ_TRACE_FIRST = 16,
    THOBJ_TRACE_EVERY = 200000,
};

std::atomic<int> s_trace_on{-1};          // RECOMP_WAIT_TRACE; -1: not read yet
std::atomic<uint64_t> s_trace_threshold_ns;
std::atomic<int> s_trace_after_read;
std::atomic<uint64_t> s_trace_after_ns;   // waits starting before this are not reported (0: all)
std::atomic<uint32_t> s_trace_lines;

struct wait_mark {
    uint64_t start_ns;
    uint32_t vblank;
    uint64_t vblank_ns;
};

int wait_trace_on(void)
{
    int on = s_trace_on.load(std::memory_order_acquire);
    if (on < 0) {
        const char *s = getenv("RECOMP_WAIT_TRACE");
        uint64_t threshold_ms = 5;
        if (s) {
            char *end = nullptr;
            const long long v = strtoll(s, &end, 10);
            if (end != s && v > 1)
                threshold_ms = (uint64_t)v;
        }
        s_trace_threshold_ns.store(threshold_ms * k_ns_per_ms, std::memory_order_relaxed);
        on = s != nullptr;
        s_trace_on.store(on, std::memory_order_release);
    }
    return on;
}

void wait_trace_begin(wait_mark *m)
{
    m->start_ns = xbox_HostNowNs();
    m->vblank = xbox_VblankCount();
    m->vblank_ns = xbox_VblankLastNs();
    if (!s_trace_after_read.exchange(1, std::memory_order_acq_rel)) {
        const char *s = getenv("RECOMP_WAIT_TRACE_AFTER");
        if (s && *s)
            s_trace_after_ns.store(m->start_ns + (uint64_t)strtoull(s, nullptr, 10) * 1000000000ull,
                                   std::memory_order_relaxed);
    }
}

double ms_since(uint64_t from_ns, uint64_t to_ns)
{
    return from_ns > to_ns ? -1.0 : (double)(to_ns - from_ns) / 1e6;
}

void wait_trace_end(const wait_mark *m, const char *what, plat_handle h)
{
    const uint64_t end = xbox_HostNowNs();
    if (end - m->start_ns < s_trace_threshold_ns.load(std::memory_order_relaxed))
        return;
    if (m->start_ns < s_trace_after_ns.load(std::memory_order_relaxed))
        return;
    if (s_trace_lines.fetch_add(1, std::memory_order_relaxed) >= WAIT_TRACE_LINES_MAX)
        return;
    const uint32_t vblank_end = xbox_VblankCount();
    const uint64_t vblank_end_ns = xbox_VblankLastNs();
    fprintf(stderr, "[WAIT] %s %s %p from %08X: %.2f ms, began %.2f ms after vblank %u, ended %.2f ms after vblank %u\n",
            xbox_ThreadAcctSelfName(), what, (void *)(uintptr_t)h, g_xbox_kernel_caller,
            (double)(end - m->start_ns) / 1e6, ms_since(m->vblank_ns, m->start_ns), m->vblank,
            ms_since(vblank_end_ns, end), vblank_end);
}

// Every host wait of the exports: the guest status, with the wait trace
// around it when it is on and what is given (what names the export), and the
// wait time added to the thread's accounting when that is on.
uint32_t host_wait(const char *what, uint32_t count, const plat_handle *handles, int wait_all, uint64_t timeout_ns,
                   int alertable)
{
    const int traced = what && wait_trace_on();
    const int counted = xbox_ThreadAcctInit() > 0;
    wait_mark m = {};
    if (traced)
        wait_trace_begin(&m);
    const uint64_t start = counted && !traced ? xbox_HostNowNs() : m.start_ns;
    const int left = xbox_GuestActivityWaitBegin();
    const uint32_t status = ke_wait_status(plat_wait_multiple_ns(count, handles, wait_all, timeout_ns, alertable));
    xbox_GuestActivityWaitEnd(left);
    if (traced)
        wait_trace_end(&m, what, handles[0]);
    if (counted)
        xbox_ThreadAcctAdd(THREAD_ACCT_WAIT, xbox_HostNowNs() - start);
    return status;
}

// The profile of KeWaitForSingleObject by (object, caller). Its words are
// updated with relaxed atomics and no lock: concurrent waits may lose a sample.
struct wait_prof_entry {
    uint32_t object, caller, count;
    uint64_t total_ns, longest_ns;
};
wait_prof_entry s_prof[WAIT_PROF_ENTRIES];
std::atomic<int> s_prof_on{-1};
std::atomic<uint64_t> s_prof_report_ns;  // 0: none recorded yet

int wait_prof_on(void)
{
    int on = s_prof_on.load(std::memory_order_relaxed);
    if (on < 0) {
        on = getenv("RECOMP_WAIT_PROF") != nullptr;
        s_prof_on.store(on, std::memory_order_relaxed);
    }
    return on;
}

template <typename T> T rd(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> void wr(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

void wait_prof_note(uint32_t object, uint32_t caller, uint64_t start_ns, uint64_t ns)
{
    for (uint32_t i = 0; i < WAIT_PROF_ENTRIES; i++) {
        wait_prof_entry *e = &s_prof[i];
        const uint32_t count = rd(&e->count);
        if (count && (rd(&e->object) != object || rd(&e->caller) != caller))
            continue;
        if (!count) {
            wr(&e->object, object);
            wr(&e->caller, caller);
        }
        wr(&e->count, count + 1);
        wr(&e->total_ns, rd(&e->total_ns) + ns);
        if (ns > rd(&e->longest_ns))
            wr(&e->longest_ns, ns);
        break;
    }
    uint64_t last = s_prof_report_ns.load(std::memory_order_relaxed);
    if (last && start_ns - last <= k_prof_report_ns)
        return;
    if (!s_prof_report_ns.compare_exchange_strong(last, start_ns, std::memory_order_relaxed))
        return;
    if (!last)
        return;  // the first such moment only records the time
    for (uint32_t i = 0; i < WAIT_PROF_ENTRIES; i++) {
        wait_prof_entry *e = &s_prof[i];
        const uint64_t total = rd(&e->total_ns);
        if (rd(&e->count) && total > 50 * k_ns_per_ms)
            fprintf(stderr, "[WAIT] obj %08X from %08X: %u waits, %.1f ms total, max %.2f ms\n", rd(&e->object),
                    rd(&e->caller), rd(&e->count), (double)total / 1e6, (double)rd(&e->longest_ns) / 1e6);
    }
    for (uint32_t i = 0; i < WAIT_PROF_ENTRIES; i++) {
        wr(&s_prof[i].count, 0u);
        wr(&s_prof[i].object, 0u);
        wr(&s_prof[i].caller, 0u);
        wr(&s_prof[i].total_ns, (uint64_t)0);
        wr(&s_prof[i].longest_ns, (uint64_t)0);
    }
}

std::atomic<uint32_t> s_nt_single_ex_logs, s_nt_multiple_logs, s_duplicate_fail_logs, s_reference_logs;
std::atomic<uint32_t> s_thobj_trace_count;

// The status of an Nt host call that failed: ERROR line and status.
uint32_t nt_fail(uint32_t status, const char *format, uint32_t error)
{
    xbox_log(XBOX_LOG_ERROR, "SYNC", format, error);
    return status;
}

void write_out(uint32_t va, uint32_t v)
{
    if (va)
        kernel_wr32(va, v);
}

// A token for a host object that an Nt create made: the object is closed
// again when no token can be had.
uint32_t token_for_new(plat_handle h, uint32_t *status)
{
    const uint32_t token = bridge_handle_token_ex(h, 0);
    if (!token) {
        if (s_hooks.close_host)
            s_hooks.close_host(h);
        else
            plat_handle_close(h);
        *status = KSTATUS_INSUFFICIENT_RESOURCES;
    }
    return token;
}

// An Nt create's answer: the new object's token goes to the out-pointer on
// success only; eax = the status.
void answer_created(uint32_t out, uint32_t status, plat_handle h)
{
    if (status == KSTATUS_SUCCESS) {
        const uint32_t token = token_for_new(h, &status);
        if (token)
            write_out(out, token);
    }
    g_regs.eax = status;
}

// Delivers the thread's pending I/O completion APCs before an Nt wait: 1 when
// they ran (eax holds 0xC0 then).
int nt_wait_apcs(uint32_t alertable, uint32_t mode) { return bridge_run_io_apcs(alertable & 0xFF, mode); }

} // namespace

// ==== Handle tokens ==============================================================================

uint32_t handle_token_index(uint32_t value)
{
    if ((value & 0xFF000000u) != HANDLE_TOKEN_BASE)
        return 0;
    const uint32_t index = value & 0xFFFFFFu;
    return index >= 1 && index < HANDLE_TOKEN_SLOTS ? index : 0;
}

uint32_t bridge_handle_token_ex(plat_handle h, int fresh)
{
    if (!h || h == k_minus_one)
        return 0;
    plat_spin_lock(&s_handle_lock);
    uint32_t index = 0;
    if (fresh != 1) {
        for (uint32_t i = 1; i <= s_handle_top; i++)
            if (s_handle_table[i].load(std::memory_order_relaxed) == h) {
                index = i;
                break;
            }
    }
    if (!index) {
        for (uint32_t i = 1; i < HANDLE_TOKEN_SLOTS; i++)
            if (!s_handle_table[i].load(std::memory_order_relaxed)) {
                index = i;
                break;
            }
        if (index) {
            s_handle_table[index].store(h, std::memory_order_release);
            if (index > s_handle_top)
                s_handle_top = index;
        }
    }
    plat_spin_unlock(&s_handle_lock);
    if (!index) {
        fprintf(stderr, "  [BRIDGE] handle table full\n");
        return 0;
    }
    return HANDLE_TOKEN_BASE | index;
}

plat_handle bridge_resolve_handle(uint32_t value)
{
    if ((value & 0xFF000000u) == HANDLE_TOKEN_BASE) {
        const uint32_t index = handle_token_index(value);
        return index ? s_handle_table[index].load(std::memory_order_acquire) : 0;
    }
    if (value >= 0xFFFFFFF0u)
        return (plat_handle)(int64_t)(int32_t)value;
    return value;
}

plat_handle bridge_handle_token_take(uint32_t token)
{
    const uint32_t index = handle_token_index(token);
    if (!index)
        return 0;
    plat_spin_lock(&s_handle_lock);
    const plat_handle h = s_handle_table[index].exchange(0, std::memory_order_acq_rel);
    plat_spin_unlock(&s_handle_lock);
    return h;
}

uint32_t bridge_handle_tokens_live(void)
{
    uint32_t n = 0;
    for (uint32_t i = 1; i < HANDLE_TOKEN_SLOTS; i++)
        n += s_handle_table[i].load(std::memory_order_relaxed) != 0;
    return n;
}

// ==== Shadow table ===============================================================================

plat_handle ke_shadow_lookup_kind(uint32_t va, uint32_t *kind)
{
    plat_handle h = 0;
    uint32_t k = KE_SHADOW_FREE;
    if (va) {
        pthread_mutex_lock(&g_ke_shadow_cs);
        const int i = shadow_find(va);
        if (i >= 0) {
            h = g_ke_shadow[i].h;
            k = g_ke_shadow[i].kind;
        }
        pthread_mutex_unlock(&g_ke_shadow_cs);
    }
    if (kind)
        *kind = k;
    return h;
}

plat_handle ke_shadow_lookup(uint32_t va) { return ke_shadow_lookup_kind(va, nullptr); }

void ke_shadow_insert(uint32_t va, plat_handle h)
{
    if (!va || !h)
        return;
    pthread_mutex_lock(&g_ke_shadow_cs);
    shadow_put(va, h, KE_SHADOW_KE, 0);
    pthread_mutex_unlock(&g_ke_shadow_cs);
}

void ke_shadow_insert_object(uint32_t va, plat_handle h, uint32_t size)
{
    if (!va || !h)
        return;
    pthread_mutex_lock(&g_ke_shadow_cs);
    shadow_drop_overlaps(va, size);
    shadow_put(va, h, KE_SHADOW_KE, 0);
    pthread_mutex_unlock(&g_ke_shadow_cs);
}

int ke_shadow_remove(uint32_t va)
{
    if (!va)
        return 0;
    pthread_mutex_lock(&g_ke_shadow_cs);
    const int removed = shadow_drop(va);
    pthread_mutex_unlock(&g_ke_shadow_cs);
    return removed;
}

uint32_t ke_shadow_release_range(uint32_t va, uint32_t size)
{
    const uint64_t end = (uint64_t)va + size;
    uint32_t removed = 0;
    pthread_mutex_lock(&g_ke_shadow_cs);
    if (size <= SHADOW_BUCKETS) {
        for (uint64_t a = va ? va : 1; a < end; a++)
            removed += shadow_drop((uint32_t)a);
    } else {
        // Collect first: erasing moves entries between buckets.
        static uint32_t doomed[KE_SHADOW_ENTRIES];
        uint32_t n = 0;
        for (uint32_t i = 0; i < SHADOW_BUCKETS && n < KE_SHADOW_ENTRIES; i++) {
            const uint32_t a = g_ke_shadow[i].va;
            if (a && a >= va && a < end)
                doomed[n++] = a;
        }
        for (uint32_t i = 0; i < n; i++)
            removed += shadow_drop(doomed[i]);
    }
    pthread_mutex_unlock(&g_ke_shadow_cs);
    return removed;
}

void ke_shadow_counts(uint32_t *live, uint32_t *high)
{
    pthread_mutex_lock(&g_ke_shadow_cs);
    if (live)
        *live = s_shadow_live;
    if (high)
        *high = s_shadow_high;
    pthread_mutex_unlock(&g_ke_shadow_cs);
}

plat_handle ke_guest_event(uint32_t va, uint32_t *type)
{
    const ke_object o = ke_find(va);
    if (!o.title_event)
        return 0;
    if (type)
        *type = o.type;
    return o.h;
}

plat_handle ke_guest_event_prepare(uint32_t va, uint32_t *type)
{
    const plat_handle h = ke_guest_event(va, type);
    if (h)
        title_event_copy_in(va, h);
    return h;
}

// ==== Timeouts and statuses ======================================================================

uint64_t ke_timeout_value_ns(int64_t value)
{
    if (value == 0)
        return 0;
    if (value < 0) {
        const uint64_t units = (uint64_t)(-(value + 1)) + 1;  // no overflow at INT64_MIN
        const uint64_t ns = units_to_ns(units);
        return ns < k_ns_per_ms ? k_ns_per_ms : ns;
    }
    const uint64_t now = system_time_100ns();
    return (uint64_t)value <= now ? 0 : units_to_ns((uint64_t)value - now);
}

uint64_t ke_timeout_ns(uint32_t timeout_va)
{
    if (!timeout_va)
        return UINT64_MAX;
    int64_t value;
    memcpy(&value, kernel_host(timeout_va), sizeof value);
    return ke_timeout_value_ns(value);
}

uint32_t ke_wait_status(uint32_t host_result)
{
    if (host_result < PLAT_MAXIMUM_WAIT_OBJECTS)
        return host_result;
    if (host_result >= PLAT_WAIT_ABANDONED_0 && host_result < PLAT_WAIT_ABANDONED_0 + PLAT_MAXIMUM_WAIT_OBJECTS)
        return KSTATUS_ABANDONED + (host_result - PLAT_WAIT_ABANDONED_0);
    if (host_result == PLAT_WAIT_IO_COMPLETION)
        return KSTATUS_ALERTED;
    if (host_result == PLAT_WAIT_TIMEOUT)
        return KSTATUS_TIMEOUT;
    return KSTATUS_UNSUCCESSFUL;
}

// ==== Hooks ======================================================================================

void kernel_sync_set_hooks(const kernel_sync_hooks *hooks) { s_hooks = hooks ? *hooks : kernel_sync_hooks{}; }

// ==== Host functions of the Nt exports ===========================================================

uint32_t xbox_NtCreateEvent(plat_handle *out, uint32_t type, uint32_t initial_state)
{
    const plat_handle h = plat_event_create(type == 0, (initial_state & 0xFF) != 0);
    if (out)
        *out = h;
    if (!h)
        return nt_fail(KSTATUS_INSUFFICIENT_RESOURCES, "NtCreateEvent: CreateEventW failed (error %u)",
                       plat_sync_last_error());
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "NtCreateEvent: handle=%p, type=%s, initial=%d", (void *)(uintptr_t)h,
             type == 0 ? "notification" : "synchronization", (int)(initial_state & 0xFF));
    return KSTATUS_SUCCESS;
}

uint32_t xbox_NtCreateSemaphore(plat_handle *out, int32_t initial, int32_t maximum)
{
    const plat_handle h = plat_semaphore_create(initial, maximum);
    if (out)
        *out = h;
    if (!h)
        return nt_fail(KSTATUS_INSUFFICIENT_RESOURCES, "NtCreateSemaphore: CreateSemaphoreW failed (error %u)",
                       plat_sync_last_error());
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "NtCreateSemaphore: handle=%p, initial=%d, max=%d", (void *)(uintptr_t)h,
             (int)initial, (int)maximum);
    return KSTATUS_SUCCESS;
}

uint32_t xbox_NtCreateMutant(plat_handle *out, uint32_t initially_owned)
{
    const plat_handle h = plat_mutex_create((initially_owned & 0xFF) != 0);
    if (out)
        *out = h;
    if (!h)
        return nt_fail(KSTATUS_INSUFFICIENT_RESOURCES, "NtCreateMutant: CreateMutexW failed (error %u)",
                       plat_sync_last_error());
    xbox_log(XBOX_LOG_DEBUG, "SYNC", "NtCreateMutant: handle=%p initial_owner=%d", (void *)(uintptr_t)h,
             (int)((initially_owned & 0xFF) != 0));
    return KSTATUS_SUCCESS;
}

uint32_t xbox_NtSetEvent(plat_handle h, uint32_t *previous_state)
{
    if (previous_state)
        *previous_state = 0;
    if (plat_event_set(h))
        return KSTATUS_SUCCESS;
    xbox_log(XBOX_LOG_ERROR, "SYNC", "NtSetEvent: SetEvent failed for handle %p (error %u)", (void *)(uintptr_t)h,
             plat_sync_last_error());
    return KSTATUS_INVALID_HANDLE;
}

uint32_t xbox_NtClearEvent(plat_handle h)
{
    if (plat_event_reset(h))
        return KSTATUS_SUCCESS;
    return nt_fail(KSTATUS_INVALID_HANDLE, "NtClearEvent: ResetEvent failed (error %u)", plat_sync_last_error());
}

uint32_t xbox_NtReleaseMutant(plat_handle h, uint32_t *previous_count)
{
    if (plat_mutex_release(h)) {
        if (previous_count)
            *previous_count = 0;
        return KSTATUS_SUCCESS;
    }
    const uint32_t error = plat_sync_last_error();
    return nt_fail(error == PLAT_ERROR_NOT_OWNER ? KSTATUS_MUTANT_NOT_OWNED : KSTATUS_INVALID_HANDLE,
                   "NtReleaseMutant: ReleaseMutex failed (error %u)", error);
}

uint32_t xbox_NtReleaseSemaphore(plat_handle h, int32_t count, int32_t *previous_count)
{
    if (plat_semaphore_release(h, count, previous_count))
        return KSTATUS_SUCCESS;
    xbox_log(XBOX_LOG_ERROR, "SYNC", "NtReleaseSemaphore: failed for handle %p (error %u)", (void *)(uintptr_t)h,
             plat_sync_last_error());
    return KSTATUS_INVALID_HANDLE;
}

uint32_t xbox_KeWaitForSingleObject(plat_handle h, int alertable, uint64_t timeout_ns)
{
    return host_wait(nullptr, 1, &h, 0, timeout_ns, alertable);
}

uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const plat_handle *handles, int wait_all, int alertable,
                                       uint64_t timeout_ns)
{
    return host_wait(nullptr, count, handles, wait_all, timeout_ns, alertable);
}

// ==== Ke object adapters =========================================================================

void bridge_KeInitializeEvent(void)
{
    const uint32_t event = kernel_arg(0), type = kernel_arg(1), state = kernel_arg(2);
    g_regs.eax = 0;
    if (!event)
        return;
    const plat_handle h = plat_event_create(type == 0, state != 0);
    if (!h) {
        fprintf(stderr, "  [KERNEL] KeInitializeEvent: CreateEventW failed (error %u)\n", plat_sync_last_error());
        return;
    }
    ke_shadow_insert_object(event, h, 16);
    write_header(event, type ? 1 : 0, state != 0, 0);
}

void bridge_KeInitializeSemaphore(void)
{
    const uint32_t sem = kernel_arg(0), count = kernel_arg(1), limit = kernel_arg(2);
    g_regs.eax = 0;
    if (!sem)
        return;
    const plat_handle h = plat_semaphore_create((int32_t)count, (int32_t)limit);
    if (!h) {
        fprintf(stderr, "  [KERNEL] KeInitializeSemaphore: CreateSemaphoreW failed (error %u)\n",
                plat_sync_last_error());
        return;
    }
    ke_shadow_insert_object(sem, h, 16);
    write_header(sem, 0x12, (int32_t)count, 0);
}

void bridge_KeInitializeMutant(void)
{
    const uint32_t mutant = kernel_arg(0), owned = kernel_arg(1);
    g_regs.eax = 0;
    if (!mutant)
        return;
    const plat_handle h = plat_mutex_create(owned != 0);
    if (!h) {
        fprintf(stderr, "  [KERNEL] KeInitializeMutant: CreateMutexW failed (error %u)\n", plat_sync_last_error());
        return;
    }
    ke_shadow_insert_object(mutant, h, 16);
    write_header(mutant, 0x13, owned != 0, 0);
}

void bridge_KeInitializeQueue(void)
{
    const uint32_t queue = kernel_arg(0), count = kernel_arg(1);
    g_regs.eax = queue;
    if (!queue)
        return;
    // No host object; objects shadowed where the queue now lies are gone.
    pthread_mutex_lock(&g_ke_shadow_cs);
    shadow_drop_overlaps(queue, 32);
    shadow_drop(queue);
    pthread_mutex_unlock(&g_ke_shadow_cs);
    kernel_wr32(queue + 0, 0x01000000u);
    kernel_wr32(queue + 4, 0);
    kernel_wr32(queue + 8, 0);
    kernel_wr32(queue + 12, count);
    for (uint32_t off = 16; off < 32; off += 4)
        kernel_wr32(queue + off, 0);
}

namespace {

// KeSetEvent and KeSetEventBoostPriority: eax as KeSetEvent answers.
uint32_t ke_set_event(uint32_t event)
{
    if (!event)
        return 0;
    const ke_object o = ke_find(event);
    if (o.title_event) {
        uint32_t previous = 0;
        title_event_set(event, o.h, &previous);
        return previous;
    }
    const plat_handle h = o.h ? o.h : bridge_resolve_handle(event);
    if (o.shadowed && xbox_IrqlDeferWake(h, nullptr, 0))
        return 1;
    return plat_event_set(h) ? 1 : 0;
}

} // namespace

void bridge_KeSetEvent(void) { g_regs.eax = ke_set_event(kernel_arg(0)); }

void bridge_KeSetEventBoostPriority(void)
{
    // A title-built event is set as KeSetEvent sets it, so its guest signal
    // state agrees with the host event.
    ke_set_event(kernel_arg(0));
    g_regs.eax = 0;
}

namespace {

// KeResetEvent and KePulseEvent: a title-built event gets signal state 0 as
// well; an object without an entry is left alone; eax = 0.
void ke_clear_event(int pulse)
{
    const uint32_t event = kernel_arg(0);
    g_regs.eax = 0;
    const ke_object o = ke_find(event);
    if (o.title_event)
        title_event_clear(event, o.h, pulse);
    else if (o.h && pulse)
        plat_event_pulse(o.h);
    else if (o.h)
        plat_event_reset(o.h);
}

} // namespace

void bridge_KeResetEvent(void) { ke_clear_event(0); }
void bridge_KePulseEvent(void) { ke_clear_event(1); }

void bridge_KeReleaseSemaphore(void)
{
    const uint32_t sem = kernel_arg(0), adjustment = kernel_arg(2);
    g_regs.eax = 0;
    if (const plat_handle h = ke_shadow_lookup(sem))
        plat_semaphore_release(h, (int32_t)adjustment, nullptr);
}

void bridge_KeReleaseMutant(void)
{
    const uint32_t mutant = kernel_arg(0);
    g_regs.eax = 0;
    if (const plat_handle h = ke_shadow_lookup(mutant))
        plat_mutex_release(h);
}

// ==== Nt object adapters =========================================================================

void bridge_NtCreateEvent(void)
{
    const uint32_t out = kernel_arg(0), type = kernel_arg(2), initial = kernel_arg(3);
    plat_handle h = 0;
    uint32_t status = xbox_NtCreateEvent(&h, type, initial);
    const uint32_t token = status == KSTATUS_SUCCESS ? token_for_new(h, &status) : 0;
    write_out(out, token);
    fprintf(stderr, "  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u \xE2\x86\x92 status=0x%08X handle=0x%08X\n",
            out, type, initial, status, (uint32_t)h);
    g_regs.eax = status;
}

void bridge_NtCreateSemaphore(void)
{
    const uint32_t out = kernel_arg(0), initial = kernel_arg(2), maximum = kernel_arg(3);
    plat_handle h = 0;
    const uint32_t status = xbox_NtCreateSemaphore(&h, (int32_t)initial, (int32_t)maximum);
    answer_created(out, status, h);
}

void bridge_NtCreateMutant(void)
{
    const uint32_t out = kernel_arg(0), owned = kernel_arg(2);
    plat_handle h = 0;
    const uint32_t status = xbox_NtCreateMutant(&h, owned);
    answer_created(out, status, h);
}

void bridge_NtSetEvent(void)
{
    const uint32_t previous_out = kernel_arg(1);
    uint32_t previous = 0;
    g_regs.eax = xbox_NtSetEvent(bridge_resolve_handle(kernel_arg(0)), &previous);
    write_out(previous_out, previous);
}

void bridge_NtClearEvent(void) { g_regs.eax = xbox_NtClearEvent(bridge_resolve_handle(kernel_arg(0))); }

void bridge_NtPulseEvent(void)
{
    if (const plat_handle h = bridge_resolve_handle(kernel_arg(0)))
        plat_event_pulse(h);
    g_regs.eax = 0;
}

void bridge_NtReleaseMutant(void)
{
    const uint32_t previous_out = kernel_arg(1);
    uint32_t previous = 0;
    const uint32_t status = xbox_NtReleaseMutant(bridge_resolve_handle(kernel_arg(0)), &previous);
    if (status == KSTATUS_SUCCESS)
        write_out(previous_out, previous);
    g_regs.eax = status;
}

void bridge_NtReleaseSemaphore(void)
{
    const uint32_t count = kernel_arg(1), previous_out = kernel_arg(2);
    int32_t previous = 0;
    const uint32_t status = xbox_NtReleaseSemaphore(bridge_resolve_handle(kernel_arg(0)), (int32_t)count, &previous);
    if (status == KSTATUS_SUCCESS)
        write_out(previous_out, (uint32_t)previous);
    g_regs.eax = status;
}

// ==== Close, duplicate, references ===============================================================

void bridge_NtClose(void)
{
    const uint32_t value = kernel_arg(0);
    g_regs.eax = 0;
    if (g_kernel_call_count.load(std::memory_order_relaxed) <= (int64_t)kernel_log_budget())
        fprintf(stderr, "  [KERNEL] NtClose: handle=0x%08X\n", value);
    if (s_hooks.close_value)
        s_hooks.close_value(value);
    if (!handle_token_index(value))
        return;
    thobj_detach_token(value);
    const plat_handle h = bridge_handle_token_take(value);
    if (!h || h == k_minus_one)
        return;
    if (s_hooks.close_host)
        s_hooks.close_host(h);
    else
        plat_handle_close(h);
}

void bridge_NtDuplicateObject(void)
{
    const uint32_t source = kernel_arg(0), target = kernel_arg(1), options = kernel_arg(2);
    const plat_handle h = bridge_resolve_handle(source);
    if (!target) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    const int close_source = (options & 1) != 0;
    if (h == k_minus_one) {
        kernel_wr32(target, 0xFFFFFFFFu);
        g_regs.eax = KSTATUS_SUCCESS;
        return;
    }
    const uint32_t source_object = thobj_of_token(source);
    const plat_handle dup = plat_handle_duplicate(h, close_source);
    if (s_hooks.duplicated)
        s_hooks.duplicated(h, dup, close_source);
    // The new token takes the source's thread object before the source lets
    // go of it: the source may hold its last reference.
    uint32_t status = KSTATUS_SUCCESS;
    const uint32_t token = dup ? token_for_new(dup, &status) : 0;
    if (token && source_object)
        thobj_attach_token(token, source_object);
    // With close-source the host has closed the source handle, whatever the
    // outcome: its token goes too.
    if (close_source && handle_token_index(source)) {
        thobj_detach_token(source);
        bridge_handle_token_take(source);
    }
    if (!dup) {
        const uint32_t error = plat_sync_last_error();
        if (s_duplicate_fail_logs.fetch_add(1, std::memory_order_relaxed) < DUPLICATE_FAIL_LOGS)
            fprintf(stderr, "  [KERNEL] NtDuplicateObject: token=0x%08X handle=%p failed (error %lu)\n", source,
                    (void *)(uintptr_t)h, (unsigned long)error);
        g_regs.eax = KSTATUS_UNSUCCESSFUL;
        return;
    }
    kernel_wr32(target, token);
    g_regs.eax = status;
}

void bridge_ObReferenceObjectByHandle(void)
{
    const uint32_t handle = kernel_arg(0), type = kernel_arg(1), out = kernel_arg(2);
    g_regs.eax = 0;
    uint32_t object = 0;
    if (handle == 0xFFFFFFFEu)
        object = xbox_GuestThreadObject();
    else if (handle_token_index(handle))
        object = thobj_of_token(handle);
    if (object) {
        if (getenv("RECOMP_THOBJ_TRACE")) {
            const uint32_t n = s_thobj_trace_count.fetch_add(1, std::memory_order_relaxed) + 1;
            if (n <= THOBJ_TRACE_FIRST || n % THOBJ_TRACE_EVERY == 0)
                fprintf(stderr, "  [KERNEL] ObReferenceObjectByHandle(0x%08X) -> thread 0x%08X signal %u exit 0x%08X\n",
                        handle, object, kernel_rd32(object + 4), kernel_rd32(object + 0x120));
        }
        thobj_ref(object);
        write_out(out, object);
        return;
    }
    if (handle_token_index(handle) &&
        s_reference_logs.fetch_add(1, std::memory_order_relaxed) < REFERENCE_LOGS)
        fprintf(stderr, "  [KERNEL] ObReferenceObjectByHandle(0x%08X, type 0x%08X): no object for this handle\n",
                handle, type);
    write_out(out, 0);
}

void bridge_ObfReferenceObject(void)
{
    thobj_ref(g_regs.ecx);
    g_regs.eax = 0;
}

void bridge_ObfDereferenceObject(void)
{
    thobj_unref(g_regs.ecx);
    g_regs.eax = 0;
}

void bridge_ObReferenceObjectByName(void)
{
    const uint32_t name = kernel_arg(0), out = kernel_arg(4);
    if (!name) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    const uint32_t length = kernel_rd32(name) & 0xFFFF, buffer = kernel_rd32(name + 4);
    if (buffer)
        xbox_log(XBOX_LOG_WARN, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)", (int)length,
                 (const char *)kernel_host(buffer));
    else
        xbox_log(XBOX_LOG_WARN, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)", 0, "<null>");
    write_out(out, 0);
    g_regs.eax = KSTATUS_OBJECT_NAME_NOT_FOUND;
}

// ==== Waits ======================================================================================

void bridge_KeWaitForSingleObject_body(void)
{
    const uint32_t object = kernel_arg(0), alertable = kernel_arg(3) & 0xFF, timeout = kernel_arg(4);
    const uint64_t timeout_ns = ke_timeout_ns(timeout);
    const ke_object o = ke_find(object);
    if (o.title_event)
        title_event_copy_in(object, o.h);
    const plat_handle h = o.h ? o.h : bridge_resolve_handle(object);
    const uint32_t status = host_wait("KeWaitForSingleObject", 1, &h, 0, timeout_ns, (int)alertable);
    if (o.title_event && o.type == 1 && status == KSTATUS_SUCCESS)
        title_event_taken(object, o.h);
    g_regs.eax = status;
}

void bridge_KeWaitForSingleObject(void)
{
    if (!wait_prof_on()) {
        bridge_KeWaitForSingleObject_body();
        return;
    }
    const uint32_t object = kernel_arg(0), caller = g_xbox_kernel_caller;
    const uint64_t start = xbox_HostNowNs();
    bridge_KeWaitForSingleObject_body();
    wait_prof_note(object, caller, start, xbox_HostNowNs() - start);
}

void bridge_KeWaitForMultipleObjects(void)
{
    uint32_t count = kernel_arg(0);
    const uint32_t array = kernel_arg(1), type = kernel_arg(2), alertable = kernel_arg(5) & 0xFF,
                   timeout = kernel_arg(6);
    if (!count) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    if (count > PLAT_MAXIMUM_WAIT_OBJECTS)
        count = PLAT_MAXIMUM_WAIT_OBJECTS;
    const uint64_t timeout_ns = ke_timeout_ns(timeout);
    plat_handle handles[PLAT_MAXIMUM_WAIT_OBJECTS];
    ke_object objects[PLAT_MAXIMUM_WAIT_OBJECTS];
    uint32_t addresses[PLAT_MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; i++) {
        addresses[i] = array ? kernel_rd32(array + 4 * i) : 0;
        objects[i] = ke_find(addresses[i]);
        if (objects[i].title_event)
            title_event_copy_in(addresses[i], objects[i].h);
        handles[i] = objects[i].h ? objects[i].h : bridge_resolve_handle(addresses[i]);
    }
    const int wait_all = type == 0;
    const uint32_t status = host_wait(nullptr, count, handles, wait_all, timeout_ns, (int)alertable);
    for (uint32_t i = 0; i < count; i++) {
        const ke_object &o = objects[i];
        if (!o.title_event || o.type != 1)
            continue;
        if (wait_all ? status == KSTATUS_SUCCESS : status == i)
            title_event_taken(addresses[i], o.h);
    }
    g_regs.eax = status;
}

void bridge_NtWaitForSingleObject(void)
{
    const uint32_t handle = kernel_arg(0), alertable = kernel_arg(1), timeout = kernel_arg(2);
    const plat_handle h = bridge_resolve_handle(handle);
    if (nt_wait_apcs(alertable, 1))
        return;
    g_regs.eax = host_wait("NtWaitForSingleObject", 1, &h, 0, ke_timeout_ns(timeout), (int)(alertable & 0xFF));
}

void bridge_NtWaitForSingleObjectEx(void)
{
    const uint32_t handle = kernel_arg(0), mode = kernel_arg(1), alertable = kernel_arg(2), timeout = kernel_arg(3);
    const plat_handle h = bridge_resolve_handle(handle);
    if (s_nt_single_ex_logs.fetch_add(1, std::memory_order_relaxed) < WAIT_FIRST_LOGS)
        fprintf(stderr, "  [KERNEL] NtWaitForSingleObjectEx: token=0x%08X handle=%p timeout=%s\n", handle,
                (void *)(uintptr_t)h, timeout ? "finite" : "INFINITE");
    if (nt_wait_apcs(alertable, mode))
        return;
    g_regs.eax = host_wait("NtWaitForSingleObjectEx", 1, &h, 0, ke_timeout_ns(timeout), (int)(alertable & 0xFF));
}

void bridge_NtWaitForMultipleObjectsEx(void)
{
    const uint32_t count = kernel_arg(0), array = kernel_arg(1), type = kernel_arg(2), mode = kernel_arg(3),
                   alertable = kernel_arg(4), timeout = kernel_arg(5);
    if (count < 1 || count > PLAT_MAXIMUM_WAIT_OBJECTS || !array) {
        g_regs.eax = KSTATUS_INVALID_PARAMETER;
        return;
    }
    plat_handle handles[PLAT_MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; i++)
        handles[i] = bridge_resolve_handle(kernel_rd32(array + 4 * i));
    if (s_nt_multiple_logs.fetch_add(1, std::memory_order_relaxed) < WAIT_FIRST_LOGS) {
        fprintf(stderr, "  [KERNEL] NtWaitForMultipleObjectsEx: count=%u type=%u timeout=%s\n", count, type,
                timeout ? "finite" : "INFINITE");
        for (uint32_t i = 0; i < count; i++)
            fprintf(stderr, "      [%u] token=0x%08X host=%p\n", i, kernel_rd32(array + 4 * i),
                    (void *)(uintptr_t)handles[i]);
    }
    if (nt_wait_apcs(alertable, mode))
        return;
    g_regs.eax = host_wait("NtWaitForMultipleObjectsEx", count, handles, type == 0, ke_timeout_ns(timeout),
                             (int)(alertable & 0xFF));
}
