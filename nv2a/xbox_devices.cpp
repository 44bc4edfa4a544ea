#include "nv2a/xbox_devices.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest/guest_activity.h"
#include "guest/host_time.h"
#include "guest/recomp.h"
#include "guest/thread_acct.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_timer.h"
#include "nv2a/nv2a_flip_hold.h"
#include "nv2a/nv2a_pb_defer.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_pb_scan.h"
#include "platform/plat_fault.h"
#include "platform/plat_log.h"
#include "platform/plat_thread.h"
#include "platform/plat_time.h"
#include "platform/plat_vmem.h"


namespace {


const xbox_nv2a_services k_default_services = {
    nv2a_pb_exec_flip_poll, nv2a_pb_exec_flip_is_held, nv2a_pb_exec_flip_pacing, nv2a_pb_dma_walk,
    nv2a_pb_resync,         nv2a_pb_scan,              nv2a_pb_scan_segment,     nv2a_pb_scan_report,
    nv2a_defer_write,       nv2a_defer_sync,           xbox_VblankAckHeld,       xbox_FrameCounterBump,
};

xbox_nv2a_services s_svc = k_default_services;

int svc_flip_poll(void) { return s_svc.flip_poll ? s_svc.flip_poll() : 0; }
int svc_flip_is_held(void) { return s_svc.flip_is_held ? s_svc.flip_is_held() : 0; }
int svc_dma_walk(void) { return s_svc.dma_walk ? s_svc.dma_walk() : 0; }
int svc_vblank_ack_held(void) { return s_svc.vblank_ack_held ? s_svc.vblank_ack_held() : 0; }

// ---- State ---------------------------------------------------------------------------------

constexpr uint32_t NV2A_APERTURE_SIZE = 0x01000000u;
constexpr uint32_t APU_COUNTER_VA = 0xFE820010u;    // sample counter of the audio processor
constexpr uint32_t AC97_CHANNELS_VA = 0xFEC00100u;  // eight bus-master channel blocks of 16 bytes
constexpr uint32_t KERNEL_TICK_OFFSET = XBOX_KERNEL_DATA_OFFSET + 0x20;
constexpr uint64_t MS = 1000000ull;

enum {
    MAX_MIRRORS = 4,
    MAX_DSP_ACKS = 8,
    MAX_POKES = 8,
    IDLE_YIELD_TURNS = 199,
    FB_ROWS = 480,
    DEFAULT_IDLE_US = 100,
    MAX_IDLE_US = 2000,
    DEFAULT_FLUSH_US = 50,
    MAX_FLUSH_US = 1000,
    PUT_REPEAT_MS = 2000,
    DEFAULT_REPORT_MS = 10000,
    MIN_REPORT_MS = 100,
    NO_FLIP_MS = 2000,
    FRAME_COUNTER_MS = 16,
    FRAME_COUNTER_RATE = 62,
    STOP_WAIT_MS = 1000,
    IDLE_DEEP_MS = 20,       // idle this long, a thread waits for its doorbell
    EXEC_DEEP_US = 1000,     // then at most this long between turns: the tick word stays within 1 ms
    FLUSH_DEEP_US = 1000000, // the exec thread's turns clear the kick-off bit as well, and it rings
    PARK_MAX_MS = 1000,      // with no translated code running, the exec thread waits this long at most (default)
};

struct ack_entry {
    uint32_t offset;
    uint32_t mask;
};

// Cleared in this order; the first is the kick-off busy bit.
const ack_entry k_nv2a_ack[] = {
    {NV2A_KICKOFF, 0x00010000u}, {NV2A_PMC_INTR, 0xFFFFFFFFu},    {NV2A_PBUS_INTR, 0xFFFFFFFFu},
    {NV2A_PFIFO_INTR, 0xFFFFFFFFu}, {NV2A_PGRAPH_INTR, 0xFFFFFFFFu}, {NV2A_PCRTC_INTR, 0xFFFFFFFFu},
};
constexpr size_t NV2A_ACK_COUNT = sizeof k_nv2a_ack / sizeof k_nv2a_ack[0];

struct mirror {
    uint32_t device_ptr;
    uint32_t a; // PUT offset / source offset / count offset
    uint32_t b; // GET offset / destination offset / rate
};

struct frame_counter_entry {
    mirror m;
    nv2a_frame_counter fc;
};

struct poke {
    uint32_t va;
    uint32_t value;
};

// The registries are filled before the threads look at them (counts published last).
mirror s_fence[MAX_MIRRORS];
std::atomic<int> s_fence_count{0};
mirror s_counter[MAX_MIRRORS];
std::atomic<int> s_counter_count{0};
frame_counter_entry s_frame[MAX_MIRRORS];
std::atomic<int> s_frame_count{0};

uint32_t s_dsp_ack[MAX_DSP_ACKS];
int s_dsp_ack_count;
poke s_poke[MAX_POKES];
int s_poke_count;

std::atomic<uint32_t> s_fb_va{0}, s_fb_pitch{0};
std::atomic<uint32_t> s_last_flip_ms{0};

std::atomic<int> s_stop{0};
int s_trace, s_walk;
int s_exec_running, s_flush_running;
plat_thread s_exec_thread, s_flush_thread;
std::atomic<int> s_exec_ended{0};
int s_idle_us = DEFAULT_IDLE_US;
int s_flush_us = DEFAULT_FLUSH_US;

// A thread that has been idle for IDLE_DEEP_MS waits on its doorbell between
// turns instead of sleeping a short period; its flag says so (BELL_PARKED:
// asleep until translated code runs again), so that a ring costs nothing while
// the threads are busy.
enum { BELL_AWAKE = 0, BELL_WAITING = 1, BELL_PARKED = 2 };
struct doorbell {
    plat_wake wake;
    std::atomic<int> waiting{BELL_AWAKE};
};
doorbell s_exec_bell, s_flush_bell;

void bell_ring(doorbell &b)
{
    // Sequentially consistent, paired with the sleeper's mark and second look.
    if (b.waiting.load(std::memory_order_seq_cst))
        plat_wake_signal(&b.wake);
}

// The exec thread's wait while no translated code runs: seen is the guest
// activity word read before the turn that found nothing to do. Nothing can
// move the put pointer or set a bit until translated code runs again. Most
// runs are a guest thread's short turn between two kernel waits that leaves
// nothing to do, so a run does not wake the thread at once: its start sets the
// doorbell's timer (see guest_started), so that a run that goes on wakes the
// thread within a deep turn's wait, as a running title that has been idle
// would find it, and its end takes the timer back, or rings at
// once when a word the thread answers has changed (see guest_rested). The
// thread notes those words, marks itself asleep, looks at the activity word
// once more and sleeps only when it is unchanged, so a start either shows in
// that look or finds the mark. 0 when it did not sleep (something started
// running since seen).
std::atomic<uint32_t> s_park_max_ms{PARK_MAX_MS};

uint32_t *reg(uint32_t offset);
uint32_t load(const uint32_t *p);

// The words a guest run may change for the exec thread, as the thread left
// them when it fell asleep.
const uint32_t k_watched[] = {NV2A_USER_DMA_PUT, NV2A_PFIFO_STATUS, NV2A_PFIFO_CACHE1_STATUS, NV2A_PCRTC_START,
                              NV2A_KICKOFF,      NV2A_PMC_INTR,     NV2A_PBUS_INTR,           NV2A_PFIFO_INTR,
                              NV2A_PGRAPH_INTR,  NV2A_PCRTC_INTR};
constexpr size_t WATCHED_COUNT = sizeof k_watched / sizeof k_watched[0];
std::atomic<uint32_t> s_parked_words[WATCHED_COUNT];

// The run timer's setting, changed only under its lock: set while translated
// code runs and the exec thread sleeps. Each start, each end of a run and the
// thread's waking bring it in line with the activity word and the mark as
// they are under the lock, so the last of several racing calls decides.
std::mutex s_run_timer_lock;
int s_run_timer_set;

void run_timer_follow(void)
{
    std::lock_guard<std::mutex> hold(s_run_timer_lock);
    const int running = xbox_GuestActivityRunning(xbox_GuestActivityWord()) != 0;
    const int parked = s_exec_bell.waiting.load(std::memory_order_seq_cst) == BELL_PARKED;
    if (running && parked) {
        if (!s_run_timer_set)
            s_run_timer_set = plat_wake_ring_after_ns(&s_exec_bell.wake, (uint64_t)EXEC_DEEP_US * 1000);
    } else if (s_run_timer_set) {
        plat_wake_ring_after_ns(&s_exec_bell.wake, 0);
        s_run_timer_set = 0;
    }
}

int bell_park(doorbell &b, uint64_t seen)
{
    for (size_t i = 0; i < WATCHED_COUNT; ++i)
        s_parked_words[i].store(load(reg(k_watched[i])), std::memory_order_relaxed);
    b.waiting.store(BELL_PARKED, std::memory_order_seq_cst);
    int parked = 0;
    if (s_stop.load() == 0 && xbox_GuestActivityWord() == seen) {
        parked = 1;
        if (plat_wake_wait_ns(&b.wake, s_park_max_ms.load(std::memory_order_relaxed) * MS) < 0)
            xbox_HostSleepNs((uint64_t)EXEC_DEEP_US * 1000);
    }
    b.waiting.store(BELL_AWAKE, std::memory_order_seq_cst);
    run_timer_follow();  // awake: a setting left would only wake a later wait early
    return parked;
}

// One deep turn's wait: until the doorbell rings or us microseconds have
// passed. 1 when it rang: work is on its way, the thread turns briskly again.
int bell_wait(doorbell &b, uint32_t us)
{
    b.waiting.store(BELL_WAITING, std::memory_order_release);
    int rang = 0;
    if (s_stop.load() == 0) {
        rang = plat_wake_wait_ns(&b.wake, (uint64_t)us * 1000);
        if (rang < 0)
            xbox_HostSleepNs((uint64_t)us * 1000);
    }
    b.waiting.store(BELL_AWAKE, std::memory_order_relaxed);
    return rang > 0;
}

// Busy-bit acknowledge accounting (diagnostic words, shared without a lock).
int s_kick_was_set;
uint64_t s_kick_seen_ns;

// The kernel data block's tick word once the exec thread has found it
// writable: the thread that starts translated code again refreshes it
// before that code reads it, since the exec thread may be asleep.
std::atomic<uint32_t *> s_tick_word{nullptr};

// The guest activity waker: runs on the thread whose translated code starts
// while nothing else ran.
void guest_started(void)
{
    if (uint32_t *tick = s_tick_word.load(std::memory_order_acquire))
        __atomic_store_n(tick, (uint32_t)(xbox_HostNowNs() / MS), __ATOMIC_RELAXED);
    if (s_exec_bell.waiting.load(std::memory_order_seq_cst) == BELL_PARKED && s_exec_bell.wake.timer >= 0)
        run_timer_follow();
    else
        bell_ring(s_exec_bell);
}

// The guest activity rester: runs on the thread whose translated code stops
// (or blocks in a kernel wait) while nothing else runs.
void guest_rested(void)
{
    if (s_exec_bell.waiting.load(std::memory_order_seq_cst) != BELL_PARKED)
        return;
    for (size_t i = 0; i < WATCHED_COUNT; ++i)
        if (load(reg(k_watched[i])) != s_parked_words[i].load(std::memory_order_relaxed)) {
            bell_ring(s_exec_bell);
            return;
        }
    run_timer_follow();
}

// ---- Guest words ---------------------------------------------------------------------------

uint8_t *nv2a_base(void) { return xbox_Nv2aAperture(); }

uint32_t *reg(uint32_t offset) { return (uint32_t *)(nv2a_base() + offset); }

uint32_t load(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void store(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

uint64_t now_ms(void) { return xbox_HostNowNs() / MS; }

// A guest word the threads may read: at least the thread's fs base, in the
// contiguous window or inside guest RAM, and readable by the host right now.
int word_readable(uint32_t va)
{
    if (va < g_regs.fs_base)
        return 0;
    const int contiguous = va >= XBOX_CONTIG_VA && va < 0x87FFFFFDu;
    const int ram = (uint64_t)va + 4 <= xbox_GetMappedSize();
    return (contiguous || ram) && recomp_guest_readable_now(va, 4);
}

// The same, and writable by the host right now.
int word_writable(uint32_t va)
{
    if (!word_readable(va))
        return 0;
    uint8_t *p = g_xbox_mem_offset + va;
    return plat_vmem_query_host(p) == PLAT_PROT_RW && plat_vmem_query_host(p + 3) == PLAT_PROT_RW;
}

uint32_t *guest_word(uint32_t va) { return (uint32_t *)(g_xbox_mem_offset + va); }

// The device a mirror names, or 0 when its pointer or the device is not readable.
uint32_t mirror_device(const mirror &m)
{
    if (!word_readable(m.device_ptr))
        return 0;
    const uint32_t dev = load(guest_word(m.device_ptr));
    return dev && word_readable(dev) ? dev : 0;
}

// ---- Busy bits -----------------------------------------------------------------------------

void ack_busy_bits(int flip_active)
{
    if (!nv2a_base())
        return;
    if (xbox_ThreadAcctInit()) {
        const uint64_t now = xbox_HostNowNs();
        if (s_kick_was_set && !flip_active && now > s_kick_seen_ns)
            xbox_ThreadAcctKick(now - s_kick_seen_ns);
        s_kick_was_set = (load(reg(NV2A_KICKOFF)) & 0x00010000u) != 0;
        s_kick_seen_ns = now;
    }
    const int vblank_held = svc_vblank_ack_held();
    for (size_t i = 0; i < NV2A_ACK_COUNT; ++i) {
        if (i == 0 && flip_active)
            continue;
        uint32_t mask = k_nv2a_ack[i].mask;
        if (vblank_held && k_nv2a_ack[i].offset == NV2A_PMC_INTR)
            mask &= ~0x01000000u;
        if (vblank_held && k_nv2a_ack[i].offset == NV2A_PCRTC_INTR)
            mask &= ~0x00000001u;
        uint32_t *w = reg(k_nv2a_ack[i].offset);
        // One atomic AND: a bit a guest thread sets meanwhile is not lost.
        if (load(w) & mask)
            __atomic_fetch_and(w, ~mask, __ATOMIC_SEQ_CST);
    }
}

// ---- Mirrors and frame counters --------------------------------------------------------------

void run_fence_mirrors(void)
{
    const int n = s_fence_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const uint32_t dev = mirror_device(s_fence[i]);
        if (!dev || !word_readable(dev + s_fence[i].a) || !word_readable(dev + s_fence[i].b))
            continue;
        const uint32_t dst = load(guest_word(dev + s_fence[i].b));
        if (word_writable(dst))
            store(guest_word(dst), load(guest_word(dev + s_fence[i].a)));
    }
}

void run_counter_mirrors(void)
{
    const int n = s_counter_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const uint32_t dev = mirror_device(s_counter[i]);
        if (dev && word_readable(dev + s_counter[i].a) && word_writable(dev + s_counter[i].b))
            store(guest_word(dev + s_counter[i].b), load(guest_word(dev + s_counter[i].a)));
    }
}

void bump_frame_counters(uint32_t now)
{
    const int n = s_frame_count.load(std::memory_order_acquire);
    const int pacing = s_svc.flip_pacing ? s_svc.flip_pacing() != 0 : 0;
    for (int i = 0; i < n; ++i) {
        frame_counter_entry &e = s_frame[i];
        const uint32_t dev = mirror_device(e.m);
        if (!dev || !word_writable(dev + e.m.a) || !s_svc.frame_counter_bump)
            continue;
        uint32_t *counter = guest_word(dev + e.m.a);
        const int r = s_svc.frame_counter_bump(&e.fc, counter, pacing, now);
        if (r == 2)
            fprintf(stderr,
                    "  Frame counter: device at 0x%08X, count +0x%X keeps moving on its own (0x%08X): the title "
                    "counts it, the toolkit stops\n",
                    dev, e.m.a, load(counter));
        else if (r == 3)
            fprintf(stderr,
                    "  Frame counter: device at 0x%08X, count +0x%X has stopped moving on its own: the toolkit "
                    "bumps it again\n",
                    dev, e.m.a);
    }
}

int add_mirror(mirror *table, std::atomic<int> *count, const mirror &m)
{
    const int n = count->load();
    if (n >= MAX_MIRRORS)
        return -1;
    table[n] = m;
    count->store(n + 1, std::memory_order_release);
    return 0;
}

// ---- Debugging aids ------------------------------------------------------------------------

void complete_dsp_acks(void)
{
    for (int i = 0; i < s_dsp_ack_count; ++i)
        if (word_writable(s_dsp_ack[i]) && load(guest_word(s_dsp_ack[i])))
            store(guest_word(s_dsp_ack[i]), 0);
}

void hold_pokes(void)
{
    for (int i = 0; i < s_poke_count; ++i)
        if (word_writable(s_poke[i].va) && load(guest_word(s_poke[i].va)) != s_poke[i].value)
            store(guest_word(s_poke[i].va), s_poke[i].value);
}

// Copies at most cap - 1 characters of a variable.
const char *env_copy(const char *name, char *buf, size_t cap)
{
    const char *v = getenv(name);
    if (!v)
        return nullptr;
    snprintf(buf, cap, "%s", v);
    return buf;
}

void parse_dsp_acks(void)
{
    char buf[128];
    s_dsp_ack_count = 0;
    const char *v = env_copy("RECOMP_DSP_ACK", buf, sizeof buf);
    if (!v)
        return;
    for (char *item = buf; *item && s_dsp_ack_count < MAX_DSP_ACKS;) {
        char *end;
        const unsigned long a = strtoul(item, &end, 0);
        if (end != item)
            s_dsp_ack[s_dsp_ack_count++] = (uint32_t)a;
        char *comma = strchr(item, ',');
        if (!comma)
            break;
        item = comma + 1;
    }
    fprintf(stderr, "  DSP ack: %d command word(s) will be completed immediately\n", s_dsp_ack_count);
}

void parse_pokes(void)
{
    char buf[192];
    s_poke_count = 0;
    const char *v = env_copy("RECOMP_POKE", buf, sizeof buf);
    if (!v)
        return;
    for (char *item = buf; *item && s_poke_count < MAX_POKES;) {
        char *end;
        const unsigned long a = strtoul(item, &end, 0);
        if (end != item) {
            uint32_t value = 0;
            if (*end == ':')
                value = (uint32_t)strtoul(end + 1, nullptr, 0);
            s_poke[s_poke_count++] = {(uint32_t)a, value};
        }
        char *comma = strchr(item, ',');
        if (!comma)
            break;
        item = comma + 1;
    }
    fprintf(stderr, "  POKE: holding %d guest global(s) -- bring-up probe, not a fix\n", s_poke_count);
}

struct fb_report {
    uint64_t next_ms;
    uint32_t last_sum;
    int has_sum;
};

void framebuffer_checksum(fb_report *st, uint64_t now)
{
    uint32_t pitch = s_fb_pitch.load();
    const uint32_t fb = s_fb_va.load();
    if (!fb || !pitch || now < st->next_ms)
        return;
    st->next_ms = now + 1000;
    const uint64_t bytes = (uint64_t)pitch * FB_ROWS;
    if (bytes >= 0x100000000ull || !recomp_guest_readable_now(fb, (uint32_t)bytes))
        return;
    const uint32_t words = (uint32_t)(bytes / 4);
    const uint32_t *p = guest_word(fb);
    uint32_t sum = 0, nonzero = 0;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t w = load(p + i);
        sum = w + sum * 33;
        nonzero += w != 0;
    }
    fprintf(stderr, "  [FB] 0x%08X sum=%08X nonzero=%u/%u %s\n", fb, sum, nonzero, words,
            st->has_sum && st->last_sum == sum ? "same" : "CHANGED");
    st->last_sum = sum;
    st->has_sum = 1;
}

// ---- The "nv2a exec" thread ------------------------------------------------------------------

struct exec_state {
    uint32_t last_put;
    uint64_t last_put_ms;
    int have_put;
    uint32_t lo_put, hi_put;
    uint32_t last_get_known;
    uint64_t next_report_ms;
    uint32_t report_ms;
    uint32_t last_crtc;
    uint64_t last_bump_ms;
    fb_report fb;
    uint32_t idle_turns;
    uint64_t last_activity_ms;
};

uint32_t contiguous_va(uint32_t put) { return (put & 0x0FFFFFFCu) | 0x80000000u; }

uint32_t report_period_ms(void)
{
    const char *v = getenv("RECOMP_PB_REPORT_MS");
    long ms = v ? strtol(v, nullptr, 0) : (long)DEFAULT_REPORT_MS;
    if (ms < MIN_REPORT_MS)
        ms = v ? (long)MIN_REPORT_MS : (long)DEFAULT_REPORT_MS;
    return (uint32_t)ms;
}

// Handles a new (or long unchanged) put pointer. Returns 1 when put moved.
int handle_put(exec_state *st, uint32_t put, uint64_t now)
{
    uint32_t *get_reg = reg(NV2A_USER_DMA_GET);
    const int changed = !st->have_put || put != st->last_put;
    const int dma = svc_dma_walk();
    if (dma) {
        const uint32_t get = load(get_reg);
        if (get != st->last_get_known && s_svc.pb_resync)
            s_svc.pb_resync(get);
        if (changed && s_svc.pb_scan)
            s_svc.pb_scan(put);
    } else {
        if (!st->have_put) {
            st->lo_put = st->hi_put = put;
        } else {
            if (put < st->lo_put)
                st->lo_put = put;
            if (put > st->hi_put)
                st->hi_put = put;
            const uint32_t p = st->last_put;
            if (s_svc.pb_scan_segment) {
                if (p < put) {
                    s_svc.pb_scan_segment(contiguous_va(p), contiguous_va(put));
                } else if (put < p) {
                    // The push buffer wrapped: its tail, then its head.
                    if (p < st->hi_put)
                        s_svc.pb_scan_segment(contiguous_va(p), contiguous_va(st->hi_put));
                    if (st->lo_put < put)
                        s_svc.pb_scan_segment(contiguous_va(st->lo_put), contiguous_va(put));
                }
            }
        }
    }
    if (s_walk && now >= st->next_report_ms) {
        st->next_report_ms = now + st->report_ms;
        if (s_svc.pb_scan_report)
            s_svc.pb_scan_report();
    }
    if (dma || !s_svc.defer_write || !s_svc.defer_write(get_reg, put)) {
        if (s_svc.defer_sync)
            s_svc.defer_sync(5);
        store(get_reg, put);
    }
    st->last_put = put;
    st->have_put = 1;
    st->last_get_known = put;
    st->last_put_ms = now;
    if (s_trace) {
        const uint32_t get = load(get_reg);
        fprintf(stderr, "  [NV2A] DMA_PUT = 0x%08X  DMA_GET = 0x%08X%s\n", put, get,
                get != put ? "  (GPU behind)" : "");
    }
    return changed;
}

// The exec thread may sleep until translated code runs again: nothing runs
// (per seen), and no registered word needs its turns meanwhile.
int may_park(uint64_t seen)
{
    return xbox_GuestActivityRunning(seen) == 0 && s_idle_us != 0 && s_fence_count.load() == 0 &&
           s_counter_count.load() == 0 && s_frame_count.load() == 0 && s_dsp_ack_count == 0 && s_poke_count == 0 &&
           !svc_vblank_ack_held();
}

void exec_turn(exec_state *st)
{
    // Read before the turn: a guest store made before its thread stopped
    // running is seen by the reads below.
    const uint64_t seen = xbox_GuestActivityWord();
    const int flip = svc_flip_poll();
    ack_busy_bits(flip);
    __atomic_fetch_or(reg(NV2A_PFIFO_STATUS), 0x10u, __ATOMIC_RELAXED);
    __atomic_fetch_or(reg(NV2A_PFIFO_CACHE1_STATUS), 0x10u, __ATOMIC_RELAXED);

    const uint64_t now = now_ms();
    run_fence_mirrors();
    complete_dsp_acks();
    hold_pokes();
    run_counter_mirrors();
    const uint32_t last_flip = s_last_flip_ms.load();
    if ((!last_flip || now - last_flip >= NO_FLIP_MS) && now - st->last_bump_ms >= FRAME_COUNTER_MS) {
        st->last_bump_ms = now;
        bump_frame_counters((uint32_t)now);
    }
    if (s_walk)
        framebuffer_checksum(&st->fb, now);

    int activity = flip;
    if (!flip) {
        const uint32_t put = load(reg(NV2A_USER_DMA_PUT));
        if (!st->have_put || put != st->last_put || now - st->last_put_ms >= PUT_REPEAT_MS)
            activity |= handle_put(st, put, now);
    }
    if (s_walk) {
        const uint32_t crtc = load(reg(NV2A_PCRTC_START));
        if (crtc != st->last_crtc) {
            st->last_crtc = crtc;
            fprintf(stderr, "  [NV2A] PCRTC_START = 0x%08X\n", crtc);
        }
    }
    if (uint8_t *mcpx = xbox_McpxAperture()) {
        // Only while the audio processor's window is plain memory.
        uint32_t *counter = (uint32_t *)(mcpx + (APU_COUNTER_VA - XBOX_MCPX_VA));
        if (plat_vmem_query_host(counter) == PLAT_PROT_RW)
            __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
    }
    if (g_xbox_region_base && word_writable(g_xbox_region_base + KERNEL_TICK_OFFSET)) {
        uint32_t *tick = guest_word(g_xbox_region_base + KERNEL_TICK_OFFSET);
        store(tick, (uint32_t)now);
        s_tick_word.store(tick, std::memory_order_release);
    }

    if (activity) {
        st->idle_turns = 0;
        st->last_activity_ms = now;
        bell_ring(s_flush_bell);  // the title is at work: kick-offs follow
        plat_thread_yield();
    } else if (may_park(seen)) {
        if (!bell_park(s_exec_bell, seen))
            plat_thread_yield();  // translated code started meanwhile: look again at once
    } else if (st->idle_turns < IDLE_YIELD_TURNS || s_idle_us == 0) {
        ++st->idle_turns;
        plat_thread_yield();
    } else if (now - st->last_activity_ms < IDLE_DEEP_MS) {
        xbox_HostSleepNs((uint64_t)s_idle_us * 1000);
    } else if (bell_wait(s_exec_bell, EXEC_DEEP_US)) {
        st->last_activity_ms = now_ms();
    }
}

int exec_main(void *arg)
{
    (void)arg;
    xbox_ThreadAcctName("nv2a exec");
    plat_time_precise_slack();
    exec_state st;
    memset(&st, 0, sizeof st);
    st.report_ms = report_period_ms();
    st.next_report_ms = now_ms() + st.report_ms;
    st.last_crtc = load(reg(NV2A_PCRTC_START));
    st.last_activity_ms = now_ms();
    while (s_stop.load() == 0)
        exec_turn(&st);
    s_exec_ended.store(1);
    return 0;
}

// ---- The "nv2a flush ack" thread -----------------------------------------------------------

int flush_main(void *arg)
{
    (void)arg;
    xbox_ThreadAcctName("nv2a flush ack");
    plat_time_precise_slack();
    const uint64_t period_ns = (uint64_t)s_flush_us * 1000;
    uint32_t *kick = reg(NV2A_KICKOFF);
    uint64_t last_kick_ms = now_ms();
    while (s_stop.load() == 0) {
        if (load(kick) & 0x00010000u) {
            last_kick_ms = now_ms();
            if (!svc_flip_is_held()) {
                if (xbox_ThreadAcctInit())
                    xbox_ThreadAcctKick(period_ns);
                __atomic_fetch_and(kick, ~0x00010000u, __ATOMIC_SEQ_CST);
            }
        }
        if (!period_ns)
            plat_thread_yield();
        else if (now_ms() - last_kick_ms < IDLE_DEEP_MS)
            xbox_HostSleepNs(period_ns);
        else if (bell_wait(s_flush_bell, FLUSH_DEEP_US))
            last_kick_ms = now_ms();
    }
    return 0;
}

// ---- AC97 write trap ---------------------------------------------------------------------

std::atomic<uint8_t *> s_ac97_page{nullptr};
int s_ac97_handler_id;

void ac97_clear_resets(uint8_t *page)
{
    for (int ch = 0; ch < 8; ++ch) {
        uint8_t *ctl = page + (AC97_CHANNELS_VA - XBOX_AC97_VA) + 16 * ch + 0x0B;
        __atomic_fetch_and(ctl, (uint8_t)~2u, __ATOMIC_SEQ_CST);
    }
}

int ac97_any_reset(const uint8_t *page)
{
    for (int ch = 0; ch < 8; ++ch)
        if (__atomic_load_n(page + (AC97_CHANNELS_VA - XBOX_AC97_VA) + 16 * ch + 0x0B, __ATOMIC_RELAXED) & 2)
            return 1;
    return 0;
}

// After the trapped write: the channel reset completes, the page is trapped again.
void ac97_stepped(plat_fault_record *, void *)
{
    uint8_t *page = s_ac97_page.load();
    if (!page)
        return;
    // A reset written by another thread while the page was open is completed too.
    for (int round = 0; round < 4; ++round) {
        ac97_clear_resets(page);
        plat_vmem_watch(page, 4096, PLAT_PROT_READ);
        if (!ac97_any_reset(page))
            break;
        plat_vmem_unwatch(page, 4096);
    }
}

int ac97_fault(plat_fault_record *r, void *)
{
    uint8_t *page = s_ac97_page.load();
    if (!page || !r->is_write || r->addr < page || r->addr >= page + 4096)
        return PLAT_FAULT_NOT_MINE;
    plat_vmem_unwatch(page, 4096);
    plat_fault_step(r, ac97_stepped, nullptr);
    return PLAT_FAULT_HANDLED;
}

void ac97_arm(uint8_t *mcpx)
{
    uint8_t *page = mcpx + (XBOX_AC97_VA - XBOX_MCPX_VA);
    if (!s_ac97_handler_id)
        s_ac97_handler_id = plat_fault_register(PLAT_FAULT_ACCESS, PLAT_FAULT_ORDER_AUDIO_TRAP, ac97_fault, nullptr);
    if (s_ac97_handler_id) {
        s_ac97_page.store(page);
        if (plat_vmem_watch(page, 4096, PLAT_PROT_READ)) {
            fprintf(stderr, "  AC97: bus-master writes trapped at 0x%08X (channel reset completes on write)\n",
                    XBOX_AC97_VA);
            return;
        }
        s_ac97_page.store(nullptr);
        plat_fault_unregister(s_ac97_handler_id);
        s_ac97_handler_id = 0;
    }
    fprintf(stderr, "  AC97: could not arm the bus-master write trap; a channel reset will spin\n");
}

std::atomic<int> s_apu_released{0};

int parse_int(const char *v, int fallback)
{
    if (!v || !*v)
        return fallback;
    return (int)strtol(v, nullptr, 10);
}

} // namespace

// ---- Interface -----------------------------------------------------------------------------

int xbox_Nv2aIdleUs(const char *value)
{
    const int us = parse_int(value, DEFAULT_IDLE_US);
    return us < 0 || us > MAX_IDLE_US ? DEFAULT_IDLE_US : us;
}

int xbox_Nv2aFlushPeriodUs(const char *value)
{
    if (value && strcmp(value, "0") == 0)
        return -1;
    const int us = parse_int(value, DEFAULT_FLUSH_US);
    return us < 0 ? DEFAULT_FLUSH_US : us > MAX_FLUSH_US ? MAX_FLUSH_US : us;
}

void xbox_Nv2aSetServices(const xbox_nv2a_services *services)
{
    s_svc = services ? *services : k_default_services;
}

uint32_t *xbox_Nv2aRegPtr(uint32_t offset)
{
    uint8_t *base = nv2a_base();
    if (!base || (uint64_t)offset + 4 > NV2A_APERTURE_SIZE)
        return nullptr;
    return (uint32_t *)(base + offset);
}

void xbox_Nv2aAckBusyBits(void) { ack_busy_bits(0); }

void xbox_Nv2aSetParkLimitMs(uint32_t ms) { s_park_max_ms.store(ms ? ms : (uint32_t)PARK_MAX_MS); }

void xbox_Nv2aDoorbell(void)
{
    bell_ring(s_exec_bell);
    bell_ring(s_flush_bell);
}

void xbox_SetDisplayFramebuffer(uint32_t guest_address, uint32_t pitch)
{
    s_fb_pitch.store(pitch);
    s_fb_va.store(guest_address);
}

uint32_t xbox_GetDisplayFramebuffer(uint32_t *pitch)
{
    if (pitch)
        *pitch = s_fb_pitch.load();
    return s_fb_va.load();
}

int xbox_Nv2aMirrorFence(uint32_t device_ptr_va, uint32_t put_offset, uint32_t get_offset)
{
    const int r = add_mirror(s_fence, &s_fence_count, {device_ptr_va, put_offset, get_offset});
    if (r == 0)
        fprintf(stderr, "  NV2A fence mirror: device at 0x%08X, PUT +0x%X -> *(GET +0x%X)\n", device_ptr_va,
                put_offset, get_offset);
    return r;
}

int xbox_Nv2aMirrorCounter(uint32_t device_ptr_va, uint32_t source_offset, uint32_t destination_offset)
{
    const int r = add_mirror(s_counter, &s_counter_count, {device_ptr_va, source_offset, destination_offset});
    if (r == 0)
        fprintf(stderr, "  NV2A counter mirror: device at 0x%08X, +0x%X -> +0x%X\n", device_ptr_va, source_offset,
                destination_offset);
    return r;
}

int xbox_Nv2aFrameCounter(uint32_t device_ptr_va, uint32_t count_offset)
{
    const int n = s_frame_count.load();
    if (n >= MAX_MIRRORS)
        return -1;
    memset(&s_frame[n], 0, sizeof s_frame[n]);
    s_frame[n].m = {device_ptr_va, count_offset, FRAME_COUNTER_RATE};
    s_frame_count.store(n + 1, std::memory_order_release);
    fprintf(stderr, "  Frame counter: device at 0x%08X, count +0x%X @ %d Hz\n", device_ptr_va, count_offset,
            FRAME_COUNTER_RATE);
    return 0;
}

uint32_t xbox_Nv2aFenceWordVa(void)
{
    const int n = s_fence_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const uint32_t dev = mirror_device(s_fence[i]);
        if (!dev || !word_readable(dev + s_fence[i].b))
            continue;
        const uint32_t w = load(guest_word(dev + s_fence[i].b));
        if ((w & 3) == 0 && w >= 0x80000000u && w <= 0x83FFFFFCu && word_readable(w))
            return w;
    }
    return 0;
}

void xbox_Nv2aFrameCounterFlip(void)
{
    const uint32_t now = (uint32_t)now_ms();
    s_last_flip_ms.store(now ? now : 1);
    bump_frame_counters(now);
}

int xbox_Nv2aFrameCountersOwned(void)
{
    int owned = 0;
    const int n = s_frame_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        owned += s_frame[i].fc.ownership.owned != 0;
    return owned;
}

int xbox_ApuWindowRelease(void)
{
    uint8_t *mcpx = xbox_McpxAperture();
    if (!mcpx)
        return 0;
    uint8_t *window = mcpx + (XBOX_APU_TRAP_VA - XBOX_MCPX_VA);
    plat_vmem_unwatch(window, XBOX_APU_TRAP_SIZE);
    if (!plat_vmem_host_readable(window, XBOX_APU_TRAP_SIZE) || plat_vmem_query_host(window) != PLAT_PROT_RW)
        return 0;
    if (!s_apu_released.exchange(1))
        plat_write_fd(2, "  APU: no audio processor behind 0x%08X..0x%08X; it reads and writes as plain memory now\n",
                      XBOX_APU_TRAP_VA, XBOX_APU_TRAP_VA + XBOX_APU_TRAP_SIZE - 1);
    return 1;
}

void xbox_ApertureDevicesStart(void)
{
    s_trace = getenv("RECOMP_NV2A_TRACE") != nullptr;
    s_walk = s_trace || getenv("RECOMP_PB_SCAN") || getenv("RECOMP_PB_EXEC");
    s_apu_released.store(0);

    uint8_t *mcpx = xbox_McpxAperture();
    if (mcpx && getenv("RECOMP_AC97_READY"))
        ac97_arm(mcpx);

    if (!nv2a_base())
        return;
    parse_dsp_acks();
    parse_pokes();
    s_idle_us = xbox_Nv2aIdleUs(getenv("RECOMP_ACK_IDLE_US"));
    const int flush = xbox_Nv2aFlushPeriodUs(getenv("RECOMP_FLUSH_ACK_US"));
    s_stop.store(0);
    s_exec_ended.store(0);
    // Without a wake object a deep turn sleeps its whole wait instead.
    if (s_exec_bell.wake.fd < 0 && plat_wake_create(&s_exec_bell.wake))
        plat_wake_timer_create(&s_exec_bell.wake);  // without it every start rings
    if (s_flush_bell.wake.fd < 0)
        plat_wake_create(&s_flush_bell.wake);
    xbox_GuestActivitySetWaker(guest_started);
    xbox_GuestActivitySetRester(guest_rested);
    s_exec_running = plat_thread_create(&s_exec_thread, "nv2a exec", 0, 0, exec_main, nullptr);
    s_flush_running = 0;
    if (flush >= 0) {
        s_flush_us = flush;
        s_flush_running = plat_thread_create(&s_flush_thread, "nv2a flush ack", 0, 0, flush_main, nullptr);
    }
    fprintf(stderr, "  NV2A busy-bit ack: %zu register(s) acknowledged\n", NV2A_ACK_COUNT);
}

int xbox_ApertureDevicesStop(void)
{
    int expected = 0;
    s_stop.compare_exchange_strong(expected, 1);
    xbox_GuestActivitySetWaker(nullptr);
    xbox_GuestActivitySetRester(nullptr);
    s_tick_word.store(nullptr);
    xbox_Nv2aDoorbell();
    int stopped = 1;
    if (s_exec_running) {
        const uint64_t until = xbox_HostNowNs() + STOP_WAIT_MS * MS;
        while (!s_exec_ended.load() && xbox_HostNowNs() < until)
            xbox_HostSleepNs(MS);
        if (s_exec_ended.load())
            plat_thread_join(s_exec_thread, nullptr);
        else {
            fprintf(stderr, "  NV2A: the exec thread did not stop within %d ms\n", STOP_WAIT_MS);
            stopped = 0;
        }
        s_exec_running = 0;
    }
    // The flush thread ends within one period; it must not outlive the aperture.
    if (s_flush_running) {
        plat_thread_join(s_flush_thread, nullptr);
        s_flush_running = 0;
    }
    s_ac97_page.store(nullptr);
    return stopped;
}
