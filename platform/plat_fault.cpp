#include "platform/plat_fault.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/plat_log.h"
#include "platform/plat_vmem.h"

namespace {

enum {
    MAX_HANDLERS = 32,
    MAX_STEPS = 8,
    ALT_STACK_BYTES = PLAT_FAULT_ALT_STACK_BYTES,
    GUARD_BYTES = 4096,
};

// glibc's gregs index for each register in x86 encoding order.
const int k_greg[16] = {
    REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
};

// The fxsave area of the signal frame; with XSAVE the kernel marks it in the
// software-reserved bytes and puts the XSAVE header right after it.
constexpr uint32_t FP_XSTATE_MAGIC = 0x46505853;
constexpr size_t FX_SW_BYTES = 464;
constexpr size_t FX_AREA = 512;
constexpr uint64_t XFEATURE_SSE = 1u << 1;

struct entry {
    int id;
    int kind;
    int order;
    plat_fault_handler fn;
    void *context;
};

struct table {
    int count;
    entry e[MAX_HANDLERS];
};

// Two tables: readers (signal handlers) copy the current one under a reader
// count; a writer fills the other one once nobody reads it, then switches.
table s_tables[2];
std::atomic<int> s_cur{0};
std::atomic<int> s_readers[2];
std::atomic<int> s_writer{0};
int s_next_id = 1;

enum { PREV_SEGV, PREV_BUS, PREV_TRAP, PREV_COUNT };
struct sigaction s_prev[PREV_COUNT];
pthread_mutex_t s_install_lock = PTHREAD_MUTEX_INITIALIZER;

struct step_state {
    int count;
    plat_fault_step_fn fn[MAX_STEPS];
    void *context[MAX_STEPS];
};
// Initial-exec TLS: reached from the signal handler without any allocation.
__attribute__((tls_model("initial-exec"))) thread_local step_state t_step;

pthread_once_t s_key_once = PTHREAD_ONCE_INIT;
pthread_key_t s_stack_key;

int snapshot(int kind, entry *out)
{
    int i;
    for (;;) {
        i = s_cur.load();
        s_readers[i].fetch_add(1);
        if (s_cur.load() == i)
            break;
        s_readers[i].fetch_sub(1);
    }
    int n = 0;
    const table &t = s_tables[i];
    for (int k = 0; k < t.count; ++k)
        if (t.e[k].kind == kind)
            out[n++] = t.e[k];
    s_readers[i].fetch_sub(1);
    return n;
}

void writer_lock()
{
    int expected = 0;
    while (!s_writer.compare_exchange_weak(expected, 1)) {
        expected = 0;
        sched_yield();
    }
}

void writer_unlock() { s_writer.store(0); }

void publish(const table &next)
{
    const int nxt = 1 - s_cur.load();
    while (s_readers[nxt].load())
        sched_yield();
    s_tables[nxt] = next;
    s_cur.store(nxt);
}

uint64_t *xstate_bv(void *fp)
{
    uint8_t *b = (uint8_t *)fp;
    uint32_t magic;
    memcpy(&magic, b + FX_SW_BYTES, sizeof magic);
    return magic == FP_XSTATE_MAGIC ? (uint64_t *)(b + FX_AREA) : nullptr;
}

void build(plat_fault_record *r, int sig, const siginfo_t *si, const ucontext_t *uc)
{
    const greg_t *g = uc->uc_mcontext.gregs;
    r->signo = sig;
    r->code = si->si_code;
    r->addr = (uint8_t *)si->si_addr;
    r->is_write = sig != SIGTRAP && (g[REG_ERR] & 2) ? 1 : 0;
    r->rip = (uint64_t)g[REG_RIP];
    r->eflags = (uint64_t)g[REG_EFL];
    for (int i = 0; i < 16; ++i)
        r->gpr[i] = (uint64_t)g[k_greg[i]];
    memset(r->xmm, 0, sizeof r->xmm);
    fpregset_t fp = uc->uc_mcontext.fpregs;
    if (!fp)
        return;
    const uint64_t *bv = xstate_bv(fp);
    if (bv && !(*bv & XFEATURE_SSE))
        return; // the XMM registers are in their initial (zero) state
    for (int i = 0; i < 16; ++i)
        memcpy(&r->xmm[i], &fp->_xmm[i], 16);
}

void write_back(const plat_fault_record *r, ucontext_t *uc)
{
    greg_t *g = uc->uc_mcontext.gregs;
    g[REG_RIP] = (greg_t)r->rip;
    g[REG_EFL] = (greg_t)r->eflags;
    for (int i = 0; i < 16; ++i)
        g[k_greg[i]] = (greg_t)r->gpr[i];
    fpregset_t fp = uc->uc_mcontext.fpregs;
    if (!fp)
        return;
    for (int i = 0; i < 16; ++i)
        memcpy(&fp->_xmm[i], &r->xmm[i], 16);
    if (uint64_t *bv = xstate_bv(fp))
        *bv |= XFEATURE_SSE; // else sigreturn would reset them instead of loading ours
}

int prev_slot(int sig) { return sig == SIGSEGV ? PREV_SEGV : sig == SIGBUS ? PREV_BUS : PREV_TRAP; }

// Frame of this thread's call into the earlier handler (0: none). An earlier
// handler that passes the fault back to us (it saw ours as its own earlier
// handler) reaches us deeper on the same stack and is not called again; a
// stale mark left by a handler that jumped out does not stop later calls.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_chain_frame;

// Calls the handler that was installed before ours; false when there was none.
bool chain_prev(int sig, siginfo_t *si, void *uc)
{
    const struct sigaction &p = s_prev[prev_slot(sig)];
    const bool info = (p.sa_flags & SA_SIGINFO) != 0;
    if ((info && !p.sa_sigaction) || (!info && (p.sa_handler == SIG_DFL || p.sa_handler == SIG_IGN)))
        return false;
    volatile char here = 0;
    const uintptr_t frame = (uintptr_t)&here;
    if (t_chain_frame && frame < t_chain_frame)
        return false;
    const uintptr_t outer = t_chain_frame;
    t_chain_frame = frame;
    if (info)
        p.sa_sigaction(sig, si, uc);
    else
        p.sa_handler(sig);
    t_chain_frame = outer;
    return true;
}

// Nobody took it: the default action ends the process by this signal.
void end_by_signal(int sig, const siginfo_t *si)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A real fault repeats when we return; a trap or a sent signal does not,
    // so raise it again (it stays pending until this handler returns).
    if (sig == SIGTRAP || si->si_code <= 0)
        raise(sig);
}

bool run_list(int kind, plat_fault_record *rec, ucontext_t *uc)
{
    entry list[MAX_HANDLERS];
    const int n = snapshot(kind, list);
    for (int k = 0; k < n; ++k) {
        if (list[k].fn(rec, list[k].context) == PLAT_FAULT_HANDLED) {
            write_back(rec, uc);
            return true;
        }
    }
    return false;
}

void on_access(int sig, siginfo_t *si, void *ucv)
{
    const int saved_errno = errno;
    ucontext_t *uc = (ucontext_t *)ucv;
    // A signal sent by kill() carries no fault address: not for the list.
    const bool fault = si->si_code > 0;
    if ((fault && plat_vmem_contains(si->si_addr)) || !chain_prev(sig, si, ucv)) {
        plat_fault_record rec;
        build(&rec, sig, si, uc);
        if (!fault || !run_list(PLAT_FAULT_ACCESS, &rec, uc))
            end_by_signal(sig, si);
    }
    errno = saved_errno;
}

void on_trap(int sig, siginfo_t *si, void *ucv)
{
    const int saved_errno = errno;
    ucontext_t *uc = (ucontext_t *)ucv;
    plat_fault_record rec;
    build(&rec, sig, si, uc);
    if (si->si_code == TRAP_TRACE && t_step.count) {
        const step_state st = t_step;
        t_step.count = 0;
        rec.eflags &= ~(uint64_t)PLAT_EFLAGS_TF;
        for (int k = 0; k < st.count; ++k)
            st.fn[k](&rec, st.context[k]);
        write_back(&rec, uc);
    } else if (!run_list(PLAT_FAULT_TRAP, &rec, uc) && !chain_prev(sig, si, ucv)) {
        end_by_signal(sig, si);
    }
    errno = saved_errno;
}

void free_alt_stack(void *p)
{
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == (char *)p + GUARD_BYTES) {
        stack_t off;
        memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(p, ALT_STACK_BYTES + GUARD_BYTES);
        return;
    }
    // Someone replaced or removed our stack since (a sanitizer unmaps the
    // thread's current stack when the thread ends): the stack part may be
    // unmapped and reused already, so only the guard page is ours to free.
    munmap(p, GUARD_BYTES);
}

void make_key() { pthread_key_create(&s_stack_key, free_alt_stack); }

bool is_ours(const struct sigaction &sa, void (*fn)(int, siginfo_t *, void *))
{
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == fn;
}

// Makes fn the signal's handler unless it already is; whatever was there
// before becomes the handler we pass foreign faults to.
bool install_one(int sig, void (*fn)(int, siginfo_t *, void *))
{
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) != 0)
        return false;
    if (is_ours(cur, fn))
        return true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sa.sa_sigaction = fn;
    s_prev[prev_slot(sig)] = cur;
    return sigaction(sig, &sa, nullptr) == 0;
}

} // namespace

int plat_fault_thread_init(void)
{
    stack_t cur;
    if (sigaltstack(nullptr, &cur) != 0) {
        plat_log("[FAULT] sigaltstack query failed (errno %d)\n", errno);
        return 0;
    }
    // A stack of our size or more is kept (ours, or one set up by someone
    // else); a smaller one (a sanitizer's own is 32 KiB) is replaced. On the
    // stack right now it cannot be changed.
    if (!(cur.ss_flags & SS_DISABLE) && (cur.ss_size >= ALT_STACK_BYTES || (cur.ss_flags & SS_ONSTACK)))
        return 1;
    void *p = mmap(nullptr, ALT_STACK_BYTES + GUARD_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        plat_log("[FAULT] no memory for a signal stack (errno %d)\n", errno);
        return 0;
    }
    mprotect(p, GUARD_BYTES, PROT_NONE);
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = (char *)p + GUARD_BYTES;
    ss.ss_size = ALT_STACK_BYTES;
    if (sigaltstack(&ss, nullptr) != 0) {
        plat_log("[FAULT] sigaltstack failed (errno %d)\n", errno);
        munmap(p, ALT_STACK_BYTES + GUARD_BYTES);
        return 0;
    }
    pthread_once(&s_key_once, make_key);
    pthread_setspecific(s_stack_key, p);
    return 1;
}

int plat_fault_install(void)
{
    pthread_mutex_lock(&s_install_lock);
    const bool ok = install_one(SIGSEGV, on_access) && install_one(SIGBUS, on_access) && install_one(SIGTRAP, on_trap);
    pthread_mutex_unlock(&s_install_lock);
    if (!ok) {
        plat_log("[FAULT] installing the fault handlers failed (errno %d)\n", errno);
        return 0;
    }
    return plat_fault_thread_init();
}

int plat_fault_register(plat_fault_kind kind, int order, plat_fault_handler fn, void *context)
{
    if (!fn || (kind != PLAT_FAULT_ACCESS && kind != PLAT_FAULT_TRAP))
        return 0;
    writer_lock();
    table next = s_tables[s_cur.load()];
    if (next.count >= MAX_HANDLERS) {
        writer_unlock();
        plat_log("[FAULT] handler list is full (%d)\n", MAX_HANDLERS);
        return 0;
    }
    int at = next.count;
    while (at > 0 && next.e[at - 1].order > order) {
        next.e[at] = next.e[at - 1];
        --at;
    }
    const int id = s_next_id++;
    next.e[at] = entry{id, (int)kind, order, fn, context};
    next.count++;
    publish(next);
    writer_unlock();
    return id;
}

int plat_fault_unregister(int id)
{
    writer_lock();
    table next = s_tables[s_cur.load()];
    int found = 0;
    for (int k = 0, out = 0; k < next.count; ++k) {
        if (next.e[k].id == id)
            found = 1;
        else
            next.e[out++] = next.e[k];
    }
    if (found) {
        next.count--;
        publish(next);
    }
    writer_unlock();
    return found;
}

int plat_fault_step(plat_fault_record *record, plat_fault_step_fn fn, void *context)
{
    if (!record || !fn || t_step.count >= MAX_STEPS)
        return 0;
    t_step.fn[t_step.count] = fn;
    t_step.context[t_step.count] = context;
    t_step.count++;
    record->eflags |= PLAT_EFLAGS_TF;
    return 1;
}

int plat_fault_debugger_present(void)
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char *t = strstr(buf, "TracerPid:");
    if (!t)
        return 0;
    t += 10;
    while (*t == ' ' || *t == '\t')
        ++t;
    return *t >= '1' && *t <= '9';
}
