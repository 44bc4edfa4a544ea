// Replacements of the guest's Direct3D fence waits.
//
// The block-on-time hook runs on the calling guest thread. It only reads guest
// words: the device's push-buffer head and the semaphore that the executor
// writes back after the deferred ring drained. It sleeps in 50-microsecond
// steps (a precise sleep with minimal timer slack).
#include "nv2a/d3d_fence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/host_time.h"
#include "guest/marlune_profile.h"
#include "guest/recomp.h"
#include "nv2a/xbox_devices.h"
#include "nv2a/nv2a_pb_sync.h"

namespace {

constexpr uint32_t k_default_head_offset = 44;
constexpr uint32_t k_default_semaphore_offset = 48;
constexpr uint64_t k_slow_report_ns = 250000000;  // strict waits past this say so
constexpr uint64_t k_step_ns = 50000;
constexpr uint32_t k_message_cap = 8;

uint64_t host_now(void) { return xbox_HostNowNs(); }
void host_fail(void) { abort(); }

d3d_fence_clock s_clock = {host_now, xbox_HostSleepNs, host_fail};

uint32_t s_published;      // the last semaphore address published
uint32_t s_slow_reports;   // strict waits reported past 250 ms
uint32_t s_timeouts;       // waits past their limit
int s_strict = -1;         // STRICT_GPU_FENCES, read once
uint32_t s_limit_ms;       // the wait's limit, read with it
int s_fence_log = -1;      // FENCE_LOG, read once
// FENCE_LOG statistics (the calling guest threads add to them).
uint64_t s_log_waits, s_log_slept, s_log_wait_ns, s_log_since_ns;

uint32_t rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, sizeof v);
    return v;
}

// Guest words read from or through the device's pointers.
uint32_t load(uint32_t va) { return __atomic_load_n((const uint32_t *)(g_xbox_mem_offset + va), __ATOMIC_ACQUIRE); }

uint32_t head_offset(const game_profile *p)
{
    return p->device_head_offset ? p->device_head_offset : k_default_head_offset;
}

uint32_t semaphore_offset(const game_profile *p)
{
    return p->device_semaphore_offset ? p->device_semaphore_offset : k_default_semaphore_offset;
}

// The Direct3D device (0 when unknown), with its head and semaphore words readable.
uint32_t device_of(const game_profile *p)
{
    if (!p->d3d_device_global || !nv2a_guest_word_ok(p->d3d_device_global))
        return 0;
    const uint32_t device = rd32(p->d3d_device_global);
    if (!nv2a_guest_word_ok(device) || !nv2a_guest_word_ok(device + head_offset(p)) ||
        !nv2a_guest_word_ok(device + semaphore_offset(p)))
        return 0;
    return device;
}

// Runs the title's kick-off routine with one argument word, as its own caller
// does; the guest stack is back where it was afterwards whatever the routine pops.
void kick_off(const game_profile *p, uint32_t argument)
{
    const recomp_func routine = p->kickoff_routine ? recomp_lookup(p->kickoff_routine) : nullptr;
    if (!routine)
        return;
    const uint32_t esp = g_regs.esp;
    g_regs.esp -= 4;
    memcpy(g_xbox_mem_offset + g_regs.esp, &argument, 4);
    g_regs.esp -= 4;
    memcpy(g_xbox_mem_offset + g_regs.esp, &p->kickoff_return_address, 4);
    routine();
    g_regs.esp = esp;
}

void read_switches(void)
{
    if (__atomic_load_n(&s_strict, __ATOMIC_ACQUIRE) >= 0)
        return;
    const int strict = d3d_fence_strict(ml_env("STRICT_GPU_FENCES"));
    s_limit_ms = d3d_fence_limit_ms(strict, ml_env("GPU_FENCE_TIMEOUT_MS"));
    const char *log = ml_env("FENCE_LOG");
    __atomic_store_n(&s_fence_log, log && log[0] == '1', __ATOMIC_RELEASE);
    __atomic_store_n(&s_strict, strict, __ATOMIC_RELEASE);
}

void fence_log(uint64_t waited_ns, int slept, uint64_t now)
{
    __atomic_add_fetch(&s_log_waits, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&s_log_slept, (uint64_t)slept, __ATOMIC_RELAXED);
    __atomic_add_fetch(&s_log_wait_ns, waited_ns, __ATOMIC_RELAXED);
    uint64_t since = __atomic_load_n(&s_log_since_ns, __ATOMIC_RELAXED);
    if (since == 0) {
        __atomic_compare_exchange_n(&s_log_since_ns, &since, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        return;
    }
    if (now - since < 1000000000ull ||
        !__atomic_compare_exchange_n(&s_log_since_ns, &since, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return;
    const uint64_t waits = __atomic_exchange_n(&s_log_waits, 0, __ATOMIC_RELAXED);
    const uint64_t sleeps = __atomic_exchange_n(&s_log_slept, 0, __ATOMIC_RELAXED);
    const uint64_t ns = __atomic_exchange_n(&s_log_wait_ns, 0, __ATOMIC_RELAXED);
    fprintf(stderr, "[fence] %llu waits/s, %llu slept, %.2f ms waiting\n", (unsigned long long)waits,
            (unsigned long long)sleeps, (double)ns / 1e6);
}

} // namespace

// ---- Rules -----------------------------------------------------------------------------------

int d3d_fence_strict(const char *value) { return value ? atoi(value) != 0 : 1; }

uint32_t d3d_fence_limit_ms(int strict, const char *timeout)
{
    if (!strict)
        return 250;
    if (!timeout || !timeout[0] || strlen(timeout) > 6)
        return 30000;
    uint32_t v = 0;
    for (const char *c = timeout; *c; ++c) {
        if (*c < '0' || *c > '9')
            return 30000;
        v = v * 10 + (uint32_t)(*c - '0');
    }
    return v >= 30000 && v <= 600000 ? v : 30000;
}

int d3d_fence_reached(uint32_t head, uint32_t c, uint32_t sem) { return head - c >= head - sem; }

void d3d_fence_set_clock(const d3d_fence_clock *clock)
{
    s_clock = clock ? *clock : d3d_fence_clock{host_now, xbox_HostSleepNs, host_fail};
}

void d3d_fence_reset(void)
{
    s_published = 0;
    s_slow_reports = 0;
    s_timeouts = 0;
    __atomic_store_n(&s_strict, -1, __ATOMIC_RELEASE);
    s_fence_log = -1;
    s_log_waits = s_log_slept = s_log_wait_ns = s_log_since_ns = 0;
}

// ---- The hooks -------------------------------------------------------------------------------

void marlune_d3d_init(void)
{
    if (marlune_profile()->d3d_device_global)
        nv2a_pb_set_semaphore_resolver(d3d_semaphore_va);
}

uint32_t d3d_semaphore_va(void)
{
    const game_profile *p = marlune_profile();
    const uint32_t device = device_of(p);
    if (!device)
        return 0;
    const uint32_t sem = rd32(device + semaphore_offset(p));
    return nv2a_guest_word_ok(sem) ? sem : 0;
}

uint32_t marlune_d3d_progress(void)
{
    const uint32_t sem = d3d_semaphore_va();
    return sem ? load(sem) : 0;
}

uint32_t marlune_d3d_fence(void)
{
    const game_profile *p = marlune_profile();
    const uint32_t device = device_of(p);
    if (!device || !p->kickoff_routine || !recomp_lookup(p->kickoff_routine))
        return 0;
    const uint32_t head = load(device + head_offset(p));
    kick_off(p, 2);
    return head;
}

void marlune_d3d_block_on_time(void)
{
    const uint32_t c = rd32(g_regs.esp + 4);
    read_switches();
    const game_profile *p = marlune_profile();
    const uint32_t device = device_of(p);
    if (device) {
        const uint32_t sem_va = rd32(device + semaphore_offset(p));
        const int sem_ok = nv2a_guest_word_ok(sem_va);
        if (sem_ok && sem_va != __atomic_load_n(&s_published, __ATOMIC_RELAXED)) {
            __atomic_store_n(&s_published, sem_va, __ATOMIC_RELAXED);
            nv2a_pb_set_semaphore_target(sem_va);
            fprintf(stderr, "[D3D] GPU semaphore at 0x%08X\n", sem_va);
        }
        const uint32_t head_va = device + head_offset(p);
        if (c == load(head_va))
            kick_off(p, 0);  // the title waits for its newest fence: the executor must see it all
        xbox_Nv2aDoorbell();  // an idle executor takes the new put at once
        if (sem_ok) {
            const int strict = s_strict;
            const uint64_t limit_ns = (uint64_t)s_limit_ms * 1000000u;
            const uint64_t start = s_clock.now_ns();
            uint64_t now = start;
            int slept = 0, reported = 0;
            for (;;) {
                const uint32_t head = load(head_va);  // the title's other threads may move it
                const uint32_t sem = load(sem_va);
                if (d3d_fence_reached(head, c, sem))
                    break;
                now = s_clock.now_ns();
                const uint64_t waited = now - start;
                if (strict && waited > k_slow_report_ns && !reported) {
                    reported = 1;
                    if (__atomic_fetch_add(&s_slow_reports, 1, __ATOMIC_RELAXED) < k_message_cap)
                        fprintf(stderr,
                                "[D3D] BlockOnTime(0x%08X) awaiting actual GPU completion beyond 250 ms: head 0x%08X "
                                "sem 0x%08X\n",
                                c, head, sem);
                }
                if (waited > limit_ns) {
                    if (__atomic_fetch_add(&s_timeouts, 1, __ATOMIC_RELAXED) < k_message_cap)
                        fprintf(stderr, "[D3D] BlockOnTime(0x%08X) timed out: head 0x%08X sem 0x%08X\n", c, head, sem);
                    if (!strict)
                        break;
                    s_clock.fail();
                    break;  // only reached when a test's fail returns
                }
                s_clock.sleep_ns(k_step_ns);
                slept = 1;
            }
            if (s_fence_log > 0) {
                const uint64_t end = s_clock.now_ns();
                fence_log(end - start, slept, end);
            }
        }
    }
    g_regs.esp += 12;
    g_regs.eax = 0;
}

uint32_t marlune_d3d_create_device(void (*create)(void))
{
    const game_profile *p = marlune_profile();
    if (p->no_antialiasing) {
        const char *ms = ml_env("MULTISAMPLE");
        const int keep = ms && atoi(ms) != 0;
        const uint32_t params = rd32(g_regs.esp + 20);
        if (!keep && nv2a_guest_word_ok(params) && nv2a_guest_word_ok(params + 16)) {
            const uint32_t type = rd32(params + 16);
            if (type != 0x0011) {
                const uint32_t forced = 0x0011;
                memcpy(g_xbox_mem_offset + params + 16, &forced, 4);
                fprintf(stderr, "[D3D] device made without anti-aliasing (MultiSampleType 0x%04X -> 0x0011)\n", type);
            }
        }
    }
    if (create)
        create();
    return g_regs.eax;
}
