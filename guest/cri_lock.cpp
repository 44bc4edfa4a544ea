// The CRI middleware lock: holder, priority gate with a bounded wait,
// counters, scopes, the server guard, the error hook and their reports.
#include "guest/cri_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "guest/marlune_profile.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"

namespace {

// The kernel layer's guest thread priorities, as registered (ml_cri_set_priorities).
int32_t (*s_base_priority)(void);
int32_t (*s_set_base_priority)(int32_t priority);

int32_t base_priority(void) { return s_base_priority ? s_base_priority() : 0; }
int32_t set_base_priority(int32_t priority) { return s_set_base_priority ? s_set_base_priority(priority) : 0; }

} // namespace

// The pointers are stored without the mutex, so registration has to come before guest threads
// reach the lock.
void ml_cri_set_priorities(int32_t (*base)(void), int32_t (*set_base)(int32_t priority))
{
    s_base_priority = base;
    s_set_base_priority = set_base;
}

namespace {

constexpr int STAT_ENTRIES = 32;
constexpr int COUNTER_SLOTS = 4;
constexpr int SERVER_SLOTS = 4;
constexpr int PENDING_SLOTS = 32;
// starvation_report prints these six by fixed index, so its format changes together with this
// number.
constexpr int OWNER_RETURNS = 6;
constexpr int STAT_RETURNS = 4;
constexpr int TRACE_RETURNS = 8;
constexpr int STACK_WORDS = 96;
constexpr int SCOPE_BITS = 64;
// Has to stay below one second: gate carries at most one second into its deadline.
constexpr long GATE_WAIT_NS = 100 * 1000 * 1000;
constexpr uint64_t STARTED_POLL_NS = 20 * 1000 * 1000;

struct cri_thread_stat {
    uint32_t tid;            // low 20 bits of the thread id; 0 = free entry
    int32_t inside;
    uint32_t takes, gives;
    int32_t priority;
    uint32_t returns[STAT_RETURNS];
};

// A first taker whose raised priority is to be put back the next time it
// enters the lock (another thread gave last).
struct pending_restore {
    int64_t tid;             // 0 = free entry
    int32_t priority;
};

// Used without the mutex. The address goes from 0 to a server's address once and is never cleared,
// so a slot belongs to that server for the life of the process; busy is 1 while an admitted thread
// runs it.
struct cri_server_slot {
    std::atomic<uint32_t> va;
    std::atomic<uint32_t> busy;
};

// The mutex guards all of this except enabled and trace, which are written once in
// cri_read_settings and only read afterwards.
struct cri_state {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t released{};       // broadcast when the hold count returns to 0
    int enabled = 0;
    int trace = 0;
    int hold = 0;
    int saved_priority = 0;
    // Full thread id, set back to 0 at the last give; owner below keeps its value, so a snapshot
    // of a free lock still names the latest first taker.
    int64_t owner_tid = 0;
    uint32_t owner = 0;
    uint32_t owner_returns[OWNER_RETURNS] = {};
    uint32_t counters[COUNTER_SLOTS] = {};
    int counter_count = 0;
    cri_thread_stat stats[STAT_ENTRIES] = {};
    pending_restore pending[PENDING_SLOTS] = {};
    int pending_count = 0;
    int pending_next = 0;            // slot reused when all are taken
    uint32_t waits = 0, starvations = 0, reports = 0;
    int64_t last_report_second = -1;
    int64_t last_starvation_second = -1;
};

// Belongs to one thread, so it needs no mutex. A give lowers the count of the thread that calls
// it, which need not be the one that took. Bit d of the mask holds the answer of the scope entered
// at depth d.
struct cri_thread {
    int inside;
    int scope_depth;
    uint64_t scope_mask;
};

pthread_once_t s_once = PTHREAD_ONCE_INIT;
cri_state s;
cri_server_slot s_servers[SERVER_SLOTS];
std::atomic<uint32_t> s_kept_out{0};
std::atomic<uint32_t> s_errors{0};
std::atomic<uint32_t> s_missing_reports{0};
thread_local cri_thread t_cri;

// Runs once, through cri_init. The condition variable is set up here because its clock has to be
// the monotonic one that gate computes its deadline from; the static initializer would leave it on
// the realtime clock.
void cri_read_settings(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s.released, &attr);
    pthread_condattr_destroy(&attr);
    const char *lock = ml_env("CRI_LOCK");
    const char *trace = ml_env("CRI_TRACE");
    s.enabled = !(lock && lock[0] == '0');
    s.trace = trace && trace[0] == '1';
    fprintf(stderr, "[CRI] middleware lock: %s\n",
            s.enabled ? "the console's (held across waits; threads above the spinner's priority pass)"
                      : "off (CRI_LOCK=0)");
}

void cri_init(void) { pthread_once(&s_once, cri_read_settings); }

// Copies bytes, so the guest address needs no alignment. Nothing is range-checked here;
// guest_returns and trace_line test an address that may be unreadable before they call it.
uint32_t guest_rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

void guest_wr32(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, sizeof v); }

int norm_priority(int p) { return p == 15 ? 16 : p == -15 ? -16 : p; }

int64_t self_tid(void) { return plat_thread_current_id(); }

// For example, 0x12345678 gives 0x45678. Ids that agree in these bits look the same in reports and
// share a statistics entry; ownership is decided on the full id instead.
uint32_t tid20(int64_t tid) { return (uint32_t)tid & 0xFFFFF; }

// Guest return addresses (words inside the image's code) on the guest stack
// among `words` words from `from`; fills out[0..max) and zeroes the rest.
int guest_returns(uint32_t from, int words, uint32_t *out, int max)
{
    int n = 0;
    // Without guest memory or a known code range the result is 0 entries, all zeroed. No frames
    // are walked: a leftover stack word that happens to fall in the code range is listed too.
    if (g_xbox_mem_offset && g_xbox_code_hi) {
        // One check for the whole stretch; word by word only near the end of guest memory.
        const bool whole = recomp_guest_readable(from, 4u * (uint32_t)words);
        for (int i = 0; i < words && n < max; ++i) {
            const uint32_t va = from + 4u * (uint32_t)i;
            // The first test catches 32-bit wrap: from 0xFFFFFFF8, word 2 would be address 0.
            if (!whole && (va < from || !recomp_guest_readable(va, 4)))
                break;
            const uint32_t w = guest_rd32(va);
            if (w >= g_xbox_code_lo && w < g_xbox_code_hi)
                out[n++] = w;
        }
    }
    for (int i = n; i < max; ++i)
        out[i] = 0;
    return n;
}

// Reads the hold count, so the mutex must be held. The word at esp, the caller's return address,
// is printed by itself and the search starts one word above it.
void trace_line(const char *what)
{
    if (!s.trace)
        return;
    const uint32_t esp = g_regs.esp;
    const uint32_t at = g_xbox_mem_offset && recomp_guest_readable(esp, 4) ? guest_rd32(esp) : 0;
    uint32_t r[TRACE_RETURNS];
    const int n = guest_returns(esp + 4, STACK_WORDS - 1, r, TRACE_RETURNS);
    // An entry takes at most 9 characters, a space and 8 digits, so 8 entries need 72 plus the
    // terminator; the text is never cut and the remaining size cannot underflow.
    char list[TRACE_RETURNS * 10 + 1];
    size_t len = 0;
    list[0] = 0;
    for (int i = 0; i < n; ++i)
        len += (size_t)snprintf(list + len, sizeof list - len, " %X", r[i]);
    fprintf(stderr, "[CRI] %s tid %lx prio %d count %d inside %d from %08X:%s\n", what,
            (unsigned long)tid20(self_tid()), base_priority(), s.hold, t_cri.inside, at, list);
}

// Mutex held. Entries fill from the front and are never freed, so the first free one proves that
// the thread has none yet and becomes its entry.
cri_thread_stat *stat_for(uint32_t tid)
{
    for (cri_thread_stat &e : s.stats) {
        if (e.tid == tid)
            return &e;
        if (e.tid == 0) {
            e.tid = tid;
            return &e;
        }
    }
    return nullptr;  // a 33rd thread is not recorded
}

// Puts back the priority this thread had before it took the lock first, when
// another thread gave last (mutex held).
void apply_pending_restore(void)
{
    if (!s.pending_count)
        return;
    const int64_t tid = self_tid();
    for (pending_restore &p : s.pending) {
        if (p.tid == tid) {
            set_base_priority(p.priority);
            p.tid = 0;
            --s.pending_count;
            return;
        }
    }
}

// A thread has at most one entry here, because its next entry to the lock clears the old one
// before it can become first taker again.
void add_pending_restore(int64_t tid, int32_t priority)
{
    for (pending_restore &p : s.pending) {
        if (p.tid == tid || p.tid == 0) {
            if (p.tid == 0)
                ++s.pending_count;
            p = pending_restore{tid, priority};
            return;
        }
    }
    // With all 32 entries in use they are overwritten in turn. The count stays as it is, since one
    // entry replaces another.
    s.pending[s.pending_next] = pending_restore{tid, priority};
    s.pending_next = (s.pending_next + 1) % PENDING_SLOTS;
}

void starvation_report(void)
{
    uint32_t mine[OWNER_RETURNS];
    guest_returns(g_regs.esp, STACK_WORDS, mine, OWNER_RETURNS);
    const uint32_t *o = s.owner_returns;
    fprintf(stderr,
            "[CRI] starved %d ms, let in: count %d taken by tid %lx from %X %X %X %X %X %X; waiter tid %lx prio %d "
            "from %X %X %X %X %X %X\n",
            (int)(GATE_WAIT_NS / 1000000), s.hold, (unsigned long)s.owner, o[0], o[1], o[2], o[3], o[4], o[5],
            (unsigned long)tid20(self_tid()), base_priority(), mine[0], mine[1], mine[2], mine[3],
            mine[4], mine[5]);
    for (int i = 0; i < s.counter_count; ++i)
        fprintf(stderr, "[CRI]   counter %X = %d\n", s.counters[i], (int)guest_rd32(s.counters[i]));
    for (const cri_thread_stat &e : s.stats) {
        // Leaves out balanced threads: 5 takes, 5 gives and nothing inside is skipped, while a
        // thread that gave for others, 0 takes and 3 gives, is listed.
        if (!e.tid || (e.inside == 0 && e.takes == e.gives))
            continue;
        fprintf(stderr, "[CRI]   tid %lx inside %d takes %d gives %d prio %d last take from %X %X %X %X\n",
                (unsigned long)e.tid, e.inside, (int)e.takes, (int)e.gives, e.priority, e.returns[0], e.returns[1],
                e.returns[2], e.returns[3]);
    }
}

// Admission (mutex held): the holder itself, threads above the gate and any
// thread while the lock is free pass; others wait, at most 100 ms.
void gate(int gate_priority)
{
    // A nested take must not wait: the hold count includes this thread's own take, which it could
    // not give back while blocked here.
    if (t_cri.inside != 0)
        return;
    // The comparison is strict: at gate 8 a thread of priority 9 passes and one of 8 waits. Gate
    // 15 becomes 16, so a thread of 15 or 16 waits as well.
    if (base_priority() > norm_priority(gate_priority) || s.hold <= 0)
        return;
    trace_line("wait");
    ++s.waits;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += GATE_WAIT_NS;
    // For example, 950,000,000 ns plus the wait is 1,050,000,000, which becomes 50,000,000 in the
    // next second. An unnormalized value would make the timed wait fail with EINVAL.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    // The wait releases the mutex, which lets the holder in to give. The count is tested again
    // after each wake-up, as another thread may have taken the lock first; the deadline is
    // absolute, so repeated waits do not lengthen it.
    while (s.hold > 0) {
        if (pthread_cond_timedwait(&s.released, &s.mutex, &deadline) == ETIMEDOUT)
            break;
    }
    // A release that coincides with the timeout counts as a normal admission, not as a starvation.
    if (s.hold <= 0)
        return;
    // Let in anyway; one report per second of deadline time.
    ++s.starvations;
    s.last_starvation_second = deadline.tv_sec;
    // Two waiters with deadlines in the same second add 2 to starvations but 1 to reports.
    if (s.last_report_second != deadline.tv_sec) {
        s.last_report_second = deadline.tv_sec;
        ++s.reports;
        starvation_report();
    }
}

void take(int take_priority)
{
    // Mutex held. Only the take that finds the count at 0 raises its thread and records it as
    // owner. A thread that passes the gate while the lock is held makes the count 2 and keeps its
    // own priority.
    if (s.hold++ == 0) {
        s.saved_priority = set_base_priority(norm_priority(take_priority));
        s.owner_tid = self_tid();
        s.owner = tid20(s.owner_tid);
        guest_returns(g_regs.esp, STACK_WORDS, s.owner_returns, OWNER_RETURNS);
    }
    ++t_cri.inside;
    if (cri_thread_stat *e = stat_for(tid20(self_tid()))) {
        ++e->takes;
        e->inside = t_cri.inside;
        e->priority = base_priority();
        guest_returns(g_regs.esp, STACK_WORDS, e->returns, STAT_RETURNS);
    }
    trace_line("lock");
}

void give(void)
{
    // Stays at 0 when this thread gives a hold that another one took; gate treats a nonzero count
    // as being inside, so a negative one would pass.
    if (t_cri.inside > 0)
        --t_cri.inside;
    if (cri_thread_stat *e = stat_for(tid20(self_tid()))) {
        ++e->gives;
        e->inside = t_cri.inside;
    }
    if (--s.hold == 0) {
        // The priority goes back to the thread that the lock raised. When
        // another thread gives last, the first taker puts it back itself at
        // its next entry: setting it on the giver would leave the taker raised
        // (passing every gate) and lower the giver to someone else's priority.
        if (s.owner_tid == self_tid())
            set_base_priority(s.saved_priority);
        else if (s.owner_tid)
            add_pending_restore(s.owner_tid, s.saved_priority);
        s.owner_tid = 0;
        // Wakes all waiters, and each tests the count under the mutex. If the first one takes the
        // lock, the rest go on waiting until their own deadlines.
        pthread_cond_broadcast(&s.released);
    }
    trace_line("unlock");
}

// Entry to the locked part: settings read, mutex taken, a pending priority
// restore of this thread applied. False when the lock is off.
bool enter_locked(void)
{
    cri_init();
    if (!s.enabled)
        return false;
    pthread_mutex_lock(&s.mutex);
    // Comes before any gate test: a priority still raised from an earlier hold could pass a gate
    // that the thread's real priority would not.
    apply_pending_restore();
    return true;
}

void leave_locked(void) { pthread_mutex_unlock(&s.mutex); }

// Serves starvation_report alone. A fifth counter is not remembered, but locking through it works
// the same.
void register_counter(uint32_t va)
{
    for (int i = 0; i < s.counter_count; ++i)
        if (s.counters[i] == va)
            return;
    if (s.counter_count < COUNTER_SLOTS)
        s.counters[s.counter_count++] = va;
}

cri_server_slot *server_slot(uint32_t va)
{
    for (cri_server_slot &slot : s_servers) {
        uint32_t v = slot.va.load(std::memory_order_acquire);
        if (v == va)
            return &slot;
        if (v == 0) {
            // A failed exchange loads the winner's address into v. If another thread claimed the
            // slot for the same server both share it; otherwise the search goes on. Null means
            // that all slots belong to other servers.
            if (slot.va.compare_exchange_strong(v, va, std::memory_order_acq_rel) || v == va)
                return &slot;
        }
    }
    return nullptr;
}

bool power_of_two(uint32_t n) { return n && (n & (n - 1)) == 0; }

// A routine that the override runs is not translated in this build.
void missing_routine(uint32_t va)
{
    // The limit of 8 lines covers all routines together, not each one.
    if (s_missing_reports.fetch_add(1) < 8)
        fprintf(stderr, "[CRI] routine 0x%08X has no translation in this build; skipped\n", va);
}

} // namespace

// ---- The lock ----------------------------------------------------------------------------------

void ml_cri_lock(int gate_priority, int take_priority)
{
    if (!enter_locked())
        return;
    // May release the mutex while waiting but holds it again on return, so no other thread can
    // slip in between gate and take.
    gate(gate_priority);
    take(take_priority);
    leave_locked();
}

void ml_cri_unlock(void)
{
    if (!enter_locked())
        return;
    give();
    leave_locked();
}

void ml_cri_counter_lock(uint32_t counter_va, int gate_priority, int take_priority)
{
    if (!enter_locked()) {
        guest_wr32(counter_va, guest_rd32(counter_va) + 1);
        return;
    }
    register_counter(counter_va);
    gate(gate_priority);
    // Read after the gate, since other threads may change the counter during the wait. One counter
    // accounts for one hold however deep it nests: 0 to 1 takes, 1 to 2 does not.
    if (guest_rd32(counter_va) == 0)
        take(take_priority);
    guest_wr32(counter_va, guest_rd32(counter_va) + 1);
    leave_locked();
}

void ml_cri_counter_unlock(uint32_t counter_va)
{
    if (!enter_locked()) {
        guest_wr32(counter_va, guest_rd32(counter_va) - 1);
        return;
    }
    const uint32_t was = guest_rd32(counter_va);
    guest_wr32(counter_va, was - 1);
    // The reverse of the counter lock: 2 to 1 keeps the hold, 1 to 0 gives it back.
    if (was == 1)
        give();
    leave_locked();
}

// ---- Scopes ------------------------------------------------------------------------------------

int ml_cri_scope_enter(uint32_t word_va)
{
    cri_init();
    const int answer = (int32_t)guest_rd32(word_va) <= 0;
    if (t_cri.scope_depth < SCOPE_BITS) {
        const uint64_t bit = 1ull << t_cri.scope_depth;
        // The bit is written for both answers, because an earlier scope at this depth may have
        // left it set.
        t_cri.scope_mask = answer ? t_cri.scope_mask | bit : t_cri.scope_mask & ~bit;
    }
    ++t_cri.scope_depth;
    return answer;
}

int ml_cri_scope_leave(uint32_t word_va)
{
    cri_init();
    // The stored answer keeps leave in step with its enter even if the guest word changed in
    // between. From depth 65 the new depth is 64, which has no bit, so the word decides; from 64
    // it is bit 63.
    if (t_cri.scope_depth > 0 && --t_cri.scope_depth < SCOPE_BITS)
        return (int)((t_cri.scope_mask >> t_cri.scope_depth) & 1);
    return (int32_t)guest_rd32(word_va) < 1;
}

// ---- Server guard ------------------------------------------------------------------------------

int ml_cri_server_enter(uint32_t server_va)
{
    cri_init();
    cri_server_slot *slot = server_va ? server_slot(server_va) : nullptr;
    if (!slot)
        return 1;  // no slot left: admitted
    uint32_t idle = 0;
    if (slot->busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return 1;
    // A thread turned away while the guest word is nonzero is neither counted nor printed. Lines
    // appear for counts 1 to 4, then 8, 16 and so on.
    if (guest_rd32(server_va) == 0) {
        const uint32_t n = s_kept_out.fetch_add(1) + 1;
        if (n <= 4 || power_of_two(n))
            fprintf(stderr, "[CRI] server %X: a second thread kept out (%u so far)\n", server_va, n);
    }
    return 0;
}

void ml_cri_server_leave(uint32_t server_va)
{
    cri_init();
    // The flag records no owner, so only an admitted thread may call this; a call by one kept out
    // would open the guard while the first still runs.
    if (cri_server_slot *slot = server_va ? server_slot(server_va) : nullptr)
        slot->busy.store(0, std::memory_order_release);
}

// ---- Error hook ----------------------------------------------------------------------------------

void ml_cri_error(uint32_t arg, int32_t code)
{
    cri_init();
    const uint32_t n = s_errors.fetch_add(1) + 1;
    if (n <= 8 || power_of_two(n))
        fprintf(stderr, "[CRI] error %d (arg %X): the console would halt here; carrying on (%u so far)\n", code, arg,
                n);
}

// ---- Bookkeeping -----------------------------------------------------------------------------------

void ml_cri_snapshot_get(ml_cri_snapshot *out)
{
    // Works with the lock off too. The mutex makes the lock's fields agree with each other; the
    // two atomic counters can move on independently.
    cri_init();
    pthread_mutex_lock(&s.mutex);
    out->enabled = s.enabled;
    out->hold = s.hold;
    out->saved_priority = s.saved_priority;
    out->owner = s.owner;
    out->inside = t_cri.inside;
    out->scope_depth = t_cri.scope_depth;
    out->waits = s.waits;
    out->starvations = s.starvations;
    out->starvation_reports = s.reports;
    out->last_report_second = s.last_report_second;
    out->last_starvation_second = s.last_starvation_second;
    out->servers_kept_out = s_kept_out.load();
    out->errors = s_errors.load();
    out->pending_restores = s.pending_count;
    pthread_mutex_unlock(&s.mutex);
}

// ---- Guest-ABI bodies of the override rows -------------------------------------------------------

void ml_cri_guest_lock(uint32_t gate_va, uint32_t take_va)
{
    ml_cri_lock((int32_t)guest_rd32(gate_va), (int32_t)guest_rd32(take_va));
    // Popped after the call, because take and trace_line read the guest stack from esp and expect
    // the return address still there.
    g_regs.esp += 4;
}

void ml_cri_guest_unlock(void)
{
    ml_cri_unlock();
    g_regs.esp += 4;
}

void ml_cri_guest_counter_lock(uint32_t counter_va, uint32_t gate_va, uint32_t take_va)
{
    ml_cri_counter_lock(counter_va, (int32_t)guest_rd32(gate_va), (int32_t)guest_rd32(take_va));
    g_regs.esp += 4;
}

void ml_cri_guest_counter_unlock(uint32_t counter_va)
{
    ml_cri_counter_unlock(counter_va);
    g_regs.esp += 4;
}

void ml_cri_guest_scope(int leave, uint32_t word_va, recomp_func routine, uint32_t routine_va, uint32_t return_va)
{
    const int answer = leave ? ml_cri_scope_leave(word_va) : ml_cri_scope_enter(word_va);
    if (answer) {
        if (routine) {
            // With esp at 0x1000 the push moves it to 0xFFC; a routine that pops just that word
            // brings it back, and the last line leaves 0x1004.
            g_regs.esp -= 4;
            guest_wr32(g_regs.esp, return_va);
            routine();
        } else {
            missing_routine(routine_va);
        }
    } else {
        g_regs.eax = 1;
        g_regs.ecx = guest_rd32(word_va);
    }
    g_regs.esp += 4;
}

void ml_cri_guest_server(uint32_t server_va, recomp_func body, uint32_t body_va)
{
    if (!ml_cri_server_enter(server_va)) {
        const uint32_t w = guest_rd32(server_va);
        g_regs.eax = w ? w : 1;
        g_regs.esp += 4;
        return;
    }
    if (body) {
        // Nothing is pushed: the body runs on the caller's frame and returns through the address
        // already on the stack. The other branch has to pop that address itself.
        body();
    } else {
        missing_routine(body_va);
        g_regs.eax = 0;
        g_regs.esp += 4;
    }
    // Also reached when the body was skipped; otherwise the busy flag would stay set and keep out
    // each later entry.
    ml_cri_server_leave(server_va);
}

void ml_cri_guest_error(void)
{
    const uint32_t arg = guest_rd32(g_regs.esp + 4);
    const int32_t code = (int32_t)guest_rd32(g_regs.esp + 8);
    ml_cri_error(arg, code);
    g_regs.esp += 4;
}

void ml_cri_guest_wait_started(uint32_t started_va, recomp_func body, uint32_t body_va)
{
    // Another thread sets the word, so each turn needs a fresh atomic load; acquire makes what
    // that thread wrote before a release store visible to the body.
    while (__atomic_load_n((uint32_t *)(g_xbox_mem_offset + started_va), __ATOMIC_ACQUIRE) == 0) {
        // A zero answer from the nanosecond sleep falls back to the millisecond one, with
        // 20,000,000 / 1,000,000 = 20.
        if (!plat_time_sleep_ns(STARTED_POLL_NS))
            plat_time_sleep_ms(STARTED_POLL_NS / 1000000);
    }
    if (body) {
        body();
    } else {
        missing_routine(body_va);
        g_regs.esp += 4;
    }
}
