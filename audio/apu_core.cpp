/*
 * Runs the audio processor as a register file and one frame thread. Trapped writes enter through
 * mcpx_apu_mmio_write, land in atomic register slots or pass on to the voice and DSP code, and can
 * end the idle state. The thread parks while idle; otherwise it asks mcpx_apu_pace_step before
 * each period of eight frames how long to wait, and turn_locked renders a frame, moves the sample
 * counter and delivers a raised interrupt. The device lock covers the thread's own state, but the
 * register path works without it. Shutdown must detach the window before it joins the thread and
 * frees the state.
 */
#include "audio/apu_core.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "audio/apu_dsp.h"
#include "audio/apu_host_stats.h"
#include "audio/apu_mixer.h"
#include "audio/apu_sdl2.h"
#include "audio/apu_voice.h"
#include "audio/apu_wav.h"
#include "audio/apu_mmio_hook.h"
#include "guest/recomp.h"
#include "kernel/kernel_irq.h"
#include "guest/guest_vmem.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_diag.h"

// Allocated zeroed, so the pacing times start as "none". The frame thread works on the frame
// count, pacing fields and monitor while it holds lock; idle, irq_pending, sample_counter and regs
// are also touched by threads that do not hold it, hence the atomic accesses to them.
struct MCPXAPUState {
    uint8_t quit;
    uint8_t idle;
    uint8_t parked;
    uint8_t irq_pending;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_cond_t parked_cond;
    uint8_t *ram;
    pthread_t thread;
    uint32_t frames;
    // Pacing: next period deadline, queue length last seen, last draining
    // time, last recovery attempt (microseconds; 0 = none), attempts, stalled.
    uint64_t deadline;
    int last_len;
    uint64_t drain_time;
    uint64_t last_recover;
    int recover_attempts;
    uint8_t stalled;
    uint8_t stall_logged;
    // One stereo 16-bit frame is 4 bytes, so the pacing code divides these by 4 before comparing
    // them with queue lengths.
    int level_low, level_high;   // bytes
    // One period of eight frames, 32 stereo samples each. It is filled slot by slot at frames % 8
    // and handed on whole by monitor_frame.
    int16_t monitor[8][32][2];
    // Turns on which deliver had to put the interrupt off. Past HELD_OFF_MAX the guest routine
    // runs anyway and the count restarts.
    uint32_t held_off;
    uint64_t sample_counter;
    uint32_t regs[APU_REGFILE_SIZE];
};

MCPXAPUState *g_apu_state;

namespace {

uint8_t *s_ram;                    // host address of guest address 0
std::atomic<int> s_irq_level{0};
std::atomic<int> s_trace{-1};      // -1 unread

// Reads the environment once and caches the answer, as register accesses ask for it constantly.
// Two threads racing here store the same value; init sets the cache back to -1 so that a new
// device reads it again.
int trace_on(void)
{
    int t = s_trace.load(std::memory_order_relaxed);
    if (t < 0) {
        t = apu_env_on("RECOMP_APU_TRACE");
        s_trace.store(t, std::memory_order_relaxed);
    }
    return t;
}

std::atomic_ref<uint32_t> reg_ref(MCPXAPUState *s, uint32_t off) { return std::atomic_ref<uint32_t>(s->regs[off]); }

void wake_thread(MCPXAPUState *s) { pthread_cond_broadcast(&s->wake); }

// A title that sets the sample engine running while its front end is not
// halted starts the processor (once per idle period).
void start_check(MCPXAPUState *s)
{
    const uint32_t sectl = reg_ref(s, APU_SECTL).load(std::memory_order_relaxed);
    const uint32_t fectl = reg_ref(s, APU_FECTL).load(std::memory_order_relaxed);
    // The exchange comes last in the condition, so the idle flag is consumed only when both
    // registers allow a start, and of two racing writers only one logs it.
    if ((sectl & APU_SECTL_RUN) && (fectl & APU_FECTL_MODE) != APU_FECTL_HALTED &&
        __atomic_exchange_n(&s->idle, (uint8_t)0, __ATOMIC_ACQ_REL))
        fprintf(stderr, "[APU] started by the title (SECTL=%08X FECTL=%08X)\n", sectl, fectl);
    // Woken even when nothing was started: a thread waiting out a held front end must notice that
    // FECTL has changed.
    wake_thread(s);
}

// ---- The decoder's view -------------------------------------------------------------------

uint32_t hook_read(void *device, uint32_t offset, int size)
{
    return (uint32_t)mcpx_apu_mmio_read((MCPXAPUState *)device, offset, (uint32_t)size);
}

void hook_write(void *device, uint32_t offset, uint32_t value, int size)
{
    mcpx_apu_mmio_write((MCPXAPUState *)device, offset, value, size);
}

// The mapped size can exceed the RAM size; until it is set, the RAM size is the limit.
uint64_t map_limit(void) { return g_xbox_map_size ? g_xbox_map_size : g_xbox_total_ram; }

// The guest address that a device-programmed physical address names, and the rule's class.
uint32_t phys_to_guest(uint32_t phys, const char **cls)
{
    const uint32_t p = phys & 0x0FFFFFFFu;
    const char *c;
    uint32_t g;
    // The tests below run in order of precedence: a page named as RAM beats an image page, which
    // beats a contiguous allocation, and the plain address ranges decide only when no map has
    // claimed the page. A null map just skips its test.
    const uint8_t *ram_names = xbox_PhysRamNameMap();
    const uint8_t *img_names = xbox_PhysImageNameMap();
    const uint8_t *contig = xbox_ContiguousPageMap();
    const uint32_t page = p >> 12;
    const bool in_image = p >= g_xbox_image_lo && p < g_xbox_image_hi;
    // Bit 26 or 27 set means 64 MiB or higher. Within the mapped range the address stands; beyond
    // it, it wraps to the low 26 bits. With a 64 MiB limit 0x04001000 becomes 0x1000; with 128 MiB
    // it stays as it is.
    if (phys & 0x0C000000u) {
        if (p < map_limit()) {
            g = p, c = "ram";
        } else {
            g = phys & 0x03FFFFFFu, c = "wrap";
        }
    } else if (ram_names && page < 32768 && ram_names[page]) {
        g = p, c = "named";
    } else if (img_names && page < 32768 && img_names[page] && in_image) {
        g = p, c = "img";
    } else if (contig && page < XBOX_CONTIG_PAGES && contig[page] != XBOX_CONTIG_PAGE_FREE) {
        g = XBOX_CONTIG_VA + p, c = "win";
    } else if (in_image) {
        g = p, c = "img";
    } else if (p < xbox_ContiguousAllocatedBytes()) {
        g = XBOX_CONTIG_VA + p, c = "hiwin";
    } else {
        // Bits 26 and 27 are clear on this path, so the mask gives the same value as p.
        g = phys & 0x03FFFFFFu, c = "ram";
    }
    if (cls)
        *cls = c;
    return g;
}

// The end (exclusive) of the mapping that guest address g lies in.
uint64_t mapping_end(uint32_t g)
{
    if (g >= XBOX_CONTIG_VA)
        return (uint64_t)XBOX_CONTIG_VA + XBOX_CONTIG_SIZE;
    const uint64_t limit = map_limit();
    // For g at or past the limit the end is g itself, so callers that subtract g get zero room
    // instead of an unsigned wrap.
    return limit > g ? limit : (uint64_t)g;
}

// ---- Frame thread ---------------------------------------------------------------------------

constexpr uint64_t PERIOD_US = 5333;
constexpr int FRAME_SAMPLES = 32;
constexpr int PERIOD_FRAMES = 8;
constexpr uint64_t STALL_US = 200000;
constexpr uint64_t RECOVER_GAP_US = 2000000;
constexpr int RECOVER_MAX = 10;
constexpr int HELD_OFF_MAX = 50;
constexpr uint64_t OUTPUT_RATE = 48000;  // frames a second at the output

const apu_output k_sdl_output = {xa2_is_active, xa2_queued_samples, xa2_recover,
                                 xa2_submit_samples, xa2_get_buffer_size, xa2_get_buffer_count};
apu_output s_out = k_sdl_output;
int s_out_open;               // the output opened at start-up
int s_null_said;

uint64_t mono_us(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}
uint64_t (*s_now)(void) = mono_us;

std::atomic<uint32_t> s_trapped_frames{0}, s_rendered{0};
std::atomic<int> s_deliveries_logged{0};
uint64_t s_irq_trace_next;    // 0: the trace's timer is not armed
uint32_t s_thread_tib;        // the frame thread's guest thread block

void set_levels(MCPXAPUState *s, int size, int count)
{
    // The high level is the smaller of all buffers full and one buffer more less a period of 256.
    // Size 1024 with 3 buffers gives min(3072, 3840) = 3072; size 128 with 4 gives min(512, 384) =
    // 384. Tiny devices could reach zero or less, hence the floor of 1.
    int h = count * size < size * (count + 1) - 256 ? count * size : size * (count + 1) - 256;
    if (h < 1)
        h = 1;
    s->level_high = 4 * h;
    s->level_low = 4 * (h / 2);
}

void monitor_init(MCPXAPUState *s)
{
    // 256 and 768 frames: the levels that stay in force when no output opens.
    s->level_low = 1024;
    s->level_high = 3072;
    const char *wav = getenv("RECOMP_AUDIO_WAV");
    if (wav && wav[0]) {
        const char *secs = getenv("RECOMP_AUDIO_WAV_SECS");
        apu_wav_open(wav, secs && secs[0] ? strtod(secs, nullptr) : 0.0);
    }
    // An output that is already active is used as it is. Only the default one is opened here; a
    // replacement that reports inactive is left alone and the clock paces instead.
    s_out_open = s_out.is_active() ? 1 : (s_out.is_active == xa2_is_active ? xa2_init() : 0);
    if (s_out_open) {
        const int size = s_out.buffer_size(), count = s_out.buffer_count();
        set_levels(s, size, count);
        fprintf(stderr, "[APU] Using %s audio backend (pacing: %d..%d samples queued)\n", "XAudio2",
                s->level_low / 4, s->level_high / 4);
        const int held = count * size < size * (count + 1) - 256 ? count * size : size * (count + 1) - 256;
        if (held <= 511)
            fprintf(stderr, "[APU] device buffers hold under two EP periods; expect underruns\n");
    } else if (!s_null_said) {
        s_null_said = 1;
        fprintf(stderr, "[APU] no audio output opened: the host clock paces the APU and its sound is discarded\n");
    }
}

// After the eighth frame of a period: the host mix is added, then the period
// goes to the WAV dump and the output (neither while the output is stalled).
void monitor_frame(MCPXAPUState *s)
{
    // Runs before the caller increments frames, hence the + 1: with frames at 7 the eighth slot
    // has just been filled and the period is complete.
    if ((s->frames + 1) % PERIOD_FRAMES)
        return;
    int16_t period[8 * 32 * 2], host[8 * 32 * 2];
    // The buffer is cleared as soon as it is copied, so a frame in the next period that renders
    // nothing plays as silence and not as old sound.
    memcpy(period, s->monitor, sizeof period);
    memset(s->monitor, 0, sizeof s->monitor);
    if (apu_mixer_mix(host))
        apu_mixer_add(period, host, 8 * 32 * 2);
    // With no active output the WAV dump still gets the period; with an active but stalled one the
    // period is dropped from both, so the queue does not grow.
    const int active = s_out.is_active();
    if (active && s->stalled)
        return;
    apu_wav_write(period, 256);
    if (active)
        s_out.submit(period, 256);
}

// Host sound plays: neither the idle flag nor a parked thread holds it back.
int host_sound(void) { return apu_mixer_tone_on() || apu_mixer_active_voices(); }

// Guest interrupt routine of vector 5 on the calling thread's guest stack.
void call_isr(void)
{
    const uint32_t object = xbox_GetConnectedInterrupt(IRQ_VECTOR_APU);
    const int r = xbox_IrqCallGuestIsr(IRQ_VECTOR_APU, 0xDEADBEEFu);
    // The counter moves only for calls that reached a routine, so the first three real deliveries
    // are logged and other results do not use up the quota.
    if ((r == IRQ_ISR_CLAIMED || r == IRQ_ISR_DECLINED) && s_deliveries_logged.fetch_add(1) < 3) {
        const uint32_t routine = object ? *(uint32_t *)(void *)(s_ram + object) : 0;
        fprintf(stderr, "[APU] interrupt delivered to 0x%08X -> %s\n", routine,
                r == IRQ_ISR_CLAIMED ? "claimed" : "declined");
    }
}

void run_here(void) { xbox_IrqRunOnWorkerStack(call_isr); }

// Delivers the raised line (the device lock is held on entry and exit).
void deliver(MCPXAPUState *s)
{
    // Every early return leaves the line level raised, so turn_locked tries again on the next
    // frame. The same holds for a delivery that is held off below.
    const uint32_t object = xbox_GetConnectedInterrupt(IRQ_VECTOR_APU);
    if (!object)
        return;
    // The first word of the guest's interrupt object is the routine's address. It has to be a
    // known recompiled function before it can be called.
    const uint32_t routine = *(uint32_t *)(void *)(s_ram + object);
    if (!routine || !recomp_lookup(routine))
        return;
    // Guest code needs a thread block behind its fs base. It is allocated at the first delivery
    // and then kept; if that fails, the next frame tries again.
    if (!s_thread_tib) {
        s_thread_tib = xbox_AllocThreadTib();
        if (!s_thread_tib)
            return;
        g_regs.fs_base = s_thread_tib;
    }
    // Guest code runs with the lock free, so a thread that needs it, such as one in
    // mcpx_apu_host_wake, is not blocked by the routine. State under the lock may have changed by
    // the time it is taken back.
    pthread_mutex_unlock(&s->lock);
    xbox_IrqSetHandler(IRQ_LINE_APU, apu_isr_on_holder);
    if (xbox_IrqSafePointsOn()) {
        // A result of 0 means nothing is to be run here. On 2 the routine runs on this thread
        // without the gate, so there is no gate to leave; on any other result the gate is left
        // afterwards.
        const int r = xbox_IrqPost(IRQ_LINE_APU);
        if (r == 2) {
            xbox_IrqNoteUngated(IRQ_LINE_APU);
            run_here();
        } else if (r != 0) {
            run_here();
            xbox_DispatchGateLeave();
        }
    } else if (xbox_DispatchGateOn()) {
        if (xbox_DispatchGateTryEnter()) {
            s->held_off = 0;
            run_here();
            xbox_DispatchGateLeave();
        } else if (++s->held_off > HELD_OFF_MAX) {
            s->held_off = 0;
            xbox_IrqNoteUngated(IRQ_LINE_APU);
            run_here();
        }
    } else if (xbox_IrqlBlocksInterrupts() && ++s->held_off <= HELD_OFF_MAX) {
        // held off until the IRQL falls (the 51st frame delivers anyway)
    } else {
        s->held_off = 0;
        run_here();
        xbox_DispatchGateLeave();
    }
    pthread_mutex_lock(&s->lock);
}

// The caller holds the lock, which is released during the wait. Any wake ends it early, so callers
// check their condition again. The deadline is on the monotonic clock, matching the attribute that
// init gives the condition variable.
void wait_ms_locked(MCPXAPUState *s, uint64_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += (time_t)(ms / 1000);
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    // The nanosecond field must stay below one second: 900,000,000 plus 200 ms carries to one
    // second and 100,000,000.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&s->wake, &s->lock, &ts);
}

void turn_locked(MCPXAPUState *s);

void *frame_thread(void *arg)
{
    MCPXAPUState *s = (MCPXAPUState *)arg;
    pthread_mutex_lock(&s->lock);
    while (!s->quit) {
        if (mcpx_apu_idle(s) && !host_sound()) {
            // Init waits for this flag, so it is set under the lock and then broadcast.
            s->parked = 1;
            const int sdl = s_out.is_active == xa2_is_active;
            if (sdl)
                xa2_expect_drain();
            apu_host_stats_parked();
            pthread_cond_broadcast(&s->parked_cond);
            // Once what is queued has played, the output is held until there
            // is sound again (see xa2_hold).
            int held = 0, settled = !sdl;
            // First lets the queued sound play out and holds the output, then sleeps until woken.
            // Each pass tests the conditions again, since a wake can come for other reasons.
            while (mcpx_apu_idle(s) && !host_sound() && !s->quit) {
                if (!settled) {
                    // Closing the device waits for its thread: not under the lock,
                    // which the processor's creation waits for.
                    int queued = 0;
                    pthread_mutex_unlock(&s->lock);
                    held = xa2_hold(&queued);
                    pthread_mutex_lock(&s->lock);
                    // The lock was free during xa2_hold, so a wake sent then found nobody waiting.
                    // Without this check the thread could sleep through it.
                    if (!mcpx_apu_idle(s) || host_sound() || s->quit)
                        break;  // woken while the lock was free
                    if (queued > 0) {
                        // Sleeps for about as long as the queue lasts: 4800 frames at 48,000 a
                        // second give 100 ms, plus 1 to cover the rounding down. Then the hold is
                        // tried again.
                        wait_ms_locked(s, (uint64_t)queued * 1000 / OUTPUT_RATE + 1);
                        continue;
                    }
                    settled = 1;
                }
                pthread_cond_wait(&s->wake, &s->lock);
            }
            if (held && !s->quit)
                xa2_release();  // (at the end the shutdown finds it closed)
            s->parked = 0;
            continue;
        }
        // Pacing happens only at a period's start; the other seven frames follow without a wait.
        if (s->frames % PERIOD_FRAMES == 0) {
            for (;;) {
                // Asked again after every wait, because a wake can end the wait early and the
                // queue will have moved. The wait is rounded up to whole milliseconds: 5333 us
                // becomes 6 ms.
                const uint64_t w = mcpx_apu_pace_step(s, s_now());
                if (!w || mcpx_apu_idle(s) || s->quit)
                    break;
                wait_ms_locked(s, (w + 999) / 1000);
            }
        }
        turn_locked(s);
    }
    pthread_mutex_unlock(&s->lock);
    return nullptr;
}

} // namespace

// The table is copied, so the caller's structure need not outlive the call.
void mcpx_apu_set_output(const apu_output *out) { s_out = out ? *out : k_sdl_output; }
void mcpx_apu_set_clock(uint64_t (*now_us)(void)) { s_now = now_us ? now_us : mono_us; }

void mcpx_apu_levels(const MCPXAPUState *s, int *low, int *high)
{
    *low = s->level_low / 4;
    *high = s->level_high / 4;
}

int mcpx_apu_stalled(const MCPXAPUState *s) { return s->stalled; }
int mcpx_apu_recover_attempts(const MCPXAPUState *s) { return __atomic_load_n(&s->recover_attempts, __ATOMIC_RELAXED); }
uint32_t mcpx_apu_frames(const MCPXAPUState *s) { return s->frames; }
uint32_t mcpx_apu_trapped_frames(void) { return s_trapped_frames.load(); }

// Chooses between two pacers. While the device consumes, the queue length decides, with the
// deadline smoothing the rate; with no output, or a stalled one, the deadline alone decides. It
// changes pacing state, so it is not a pure query.
uint64_t mcpx_apu_pace_step(MCPXAPUState *s, uint64_t now)
{
    const int high = s->level_high / 4;
    const int low = high / 2;
    bool queue_paced = false;
    int r = 0;
    if (!s_out.is_active()) {
        s->stalled = 0;
    } else {
        r = s_out.queued();
        // There is room below the high level, so the device is consuming. This also ends a stall.
        if (r < high) {
            s->drain_time = now;
            if (s->stalled) {
                s->stalled = 0;
                fprintf(stderr, "[APU] audio device consuming again: the queue paces the APU\n");
            }
            queue_paced = true;
        } else if (r < s->last_len || !s->drain_time) {
            // The queue is full but has shrunk since the last look, or this is the first look, so
            // the device is alive. Waits 6 ms, a little over one period, for it to make room.
            s->drain_time = now;
            if (s->stalled) {
                s->stalled = 0;
                fprintf(stderr, "[APU] audio device consuming again: the queue paces the APU\n");
            }
            s->last_len = r;
            return 6000;
        } else if (!s->stalled) {
            // Full and not shrinking. This is tolerated until 200 ms after the last sign of
            // draining, and then the clock takes over.
            s->last_len = r;
            if (now - s->drain_time < STALL_US)
                return 6000;
            s->stalled = 1;
            if (!s->stall_logged) {
                s->stall_logged = 1;
                fprintf(stderr,
                        "[APU] audio device stopped consuming (%d samples queued for %d ms): the host clock paces "
                        "the APU and periods are dropped\n",
                        r, 200);
            }
            // Dated one gap back so that the first recovery is due on the very next step. Unsigned
            // arithmetic keeps the difference right even when now is under two seconds.
            s->last_recover = now - RECOVER_GAP_US;
        } else {
            // At most ten attempts, at least two seconds apart. A success does not clear stalled
            // here; a later step does so when it sees the queue below the high level or shrinking.
            if (s->recover_attempts < RECOVER_MAX && now - s->last_recover > RECOVER_GAP_US - 1) {
                s->recover_attempts++;
                s->last_recover = now;
                if (s_out.recover(nullptr, nullptr)) {
                    s->drain_time = now;
                    r = s_out.queued();
                }
            }
            s->last_len = r;
        }
    }
    uint64_t &d = s->deadline;
    // More than one period late means the deadline is given up and restarts at now, so a long
    // pause is not followed by a burst of missed periods. A smaller delay keeps the old deadline,
    // and the next wait is shorter by that much.
    const bool lapsed = d == 0 || (now > d && now - d > PERIOD_US);
    if (queue_paced) {
        s->last_len = r;
        if (r <= low) {
            // A low queue may run ahead of the clock by as much as the high level holds. With high
            // at 768 the lead is 15,999 us, so a deadline 20,000 us away means a wait of 4,001.
            const uint64_t lead = (uint64_t)high * PERIOD_US / 256;
            if (lapsed)
                d = now;
            return d > now + lead ? d - now - lead : 0;
        }
        if (lapsed) {
            d = now;
            return 0;
        }
        // Filling a low queue can push the deadline several periods ahead. Once the queue is above
        // the low level, that is cut back to one period so the output does not run dry during a
        // long wait.
        if (d > now + PERIOD_US) {
            d = now + PERIOD_US;
            return PERIOD_US;
        }
        return d > now ? d - now : 0;
    }
    if (lapsed) {
        d = now;
        return 0;
    }
    return d > now ? d - now : 0;
}

// Adds to the deadline and not to the current time, so small delays do not build up into drift.
void mcpx_apu_pace_rendered(MCPXAPUState *s) { s->deadline += PERIOD_US; }

void mcpx_apu_turn(MCPXAPUState *s)
{
    pthread_mutex_lock(&s->lock);
    turn_locked(s);
    pthread_mutex_unlock(&s->lock);
}

namespace {

// One rendered frame: the voices into the mix bins, the bins to stereo.
void se_frame(MCPXAPUState *s)
{
    // Zeroed for each frame, so voices add to silence.
    float bins[32 * 32] = {};
    mcpx_apu_vp_frame(s, bins);
    mcpx_apu_dsp_frame(s, bins);
}

// Every 5 seconds while tracing: the interrupt path's counters.
void irq_trace(uint64_t now)
{
    if (!s_irq_trace_next) {
        s_irq_trace_next = now + 5000000;
        return;
    }
    if (now < s_irq_trace_next)
        return;
    s_irq_trace_next = now + 5000000;
    fprintf(stderr, "[APU-IRQ] traps %u se_frames %u fe-trapped-frames %u underruns %u\n", mcpx_apu_vp_traps(),
            s_rendered.load(std::memory_order_relaxed), s_trapped_frames.load(std::memory_order_relaxed),
            xa2_underruns());
}

// One frame's work, called with the lock held; the lock is released for a while during a delivery
// and again at the end. The order matters: the counter may raise a status bit, the pending flag
// turns it into a line level, and deliver acts on that level, all in the same turn.
void turn_locked(MCPXAPUState *s)
{
    mcpx_apu_dsp_ack_poll(s);
    const bool period_start = s->frames % PERIOD_FRAMES == 0;
    const uint32_t sectl = reg_ref(s, APU_SECTL).load(std::memory_order_relaxed);
    const uint32_t mode = reg_ref(s, APU_FECTL).load(std::memory_order_relaxed) & APU_FECTL_MODE;
    bool counted = true, skipped = false;
    if ((sectl & APU_SECTL_RUN) && mode != 0 && apu_mixer_tone_on()) {
        monitor_frame(s);  // the test tone plays on while the front end is held
        s->frames++;
    } else if ((sectl & APU_SECTL_RUN) && mode != 0) {
        // The front end is trapped, so no sound is made and frames stays put: the same slot and
        // period position are used when it runs again, and the deadline does not advance either.
        counted = false;
        skipped = true;
        s_trapped_frames.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A rendered frame: the voice processor mixes into the monitor buffer.
        // While the test tone plays, the monitor stage alone runs.
        if ((sectl & APU_SECTL_RUN) && !apu_mixer_tone_on()) {
            s_rendered.fetch_add(1, std::memory_order_relaxed);
            se_frame(s);
        }
        monitor_frame(s);
        s->frames++;
    }
    if (skipped)
        apu_host_trap_frame(s_now());
    else
        apu_host_play_frame(s_now());
    // Uses the position from before the increment, so the deadline moves once per period, on its
    // first frame.
    if (period_start && counted)
        mcpx_apu_pace_rendered(s);
    // Time passes in skipped frames too. One period is subtracted, not reset to zero, so the
    // remainder carries over: with a period of 100 the counter goes 32, 64, 96, then 128 becomes
    // 28 and status bit 3 is raised.
    uint64_t c = __atomic_load_n(&s->sample_counter, __ATOMIC_RELAXED) + FRAME_SAMPLES;
    const uint32_t period = reg_ref(s, APU_SAMPLE_PERIOD).load(std::memory_order_relaxed);
    if (period && c >= period && (sectl & APU_SECTL_RUN)) {
        c -= period;
        mcpx_apu_raise(s, 1u << 3);
    }
    __atomic_store_n(&s->sample_counter, c, __ATOMIC_RELAXED);
    // Takes the flag and clears it in one step, so a raise that comes after it is left for the
    // next turn. One update covers every bit raised before.
    if (__atomic_exchange_n(&s->irq_pending, (uint8_t)0, __ATOMIC_ACQ_REL))
        mcpx_apu_irq_update(s);
    // The level stays up until the title clears the status, so an unanswered interrupt is
    // delivered again on each turn.
    if (mcpx_apu_irq_level())
        deliver(s);
    if (trace_on())
        irq_trace(s_now());
    // The lock is let go between frames, but the processor is not given away:
    // on a busy machine every yield could cost a whole time slice, 1,500 times
    // a second. The pacing at each period's start sleeps to the clock instead.
    pthread_mutex_unlock(&s->lock);
    pthread_mutex_lock(&s->lock);
    // A trapped frame moves no deadline, so without this wait the loop would spin. FECTL is read
    // again because the title may have let the front end go meanwhile; a write to it also cuts the
    // wait short.
    if (skipped && (reg_ref(s, APU_FECTL).load(std::memory_order_relaxed) & APU_FECTL_MODE) != 0)
        wait_ms_locked(s, 1);
}

} // namespace

void apu_isr_on_holder(void) { call_isr(); }

void mcpx_apu_host_wake(MCPXAPUState *s, int tone)
{
    pthread_mutex_lock(&s->lock);
    // The registers are set before idle is cleared with release order, so whoever sees the
    // processor running also sees the tone's setup.
    if (tone) {
        reg_ref(s, APU_SECTL).store(APU_SECTL_RUN, std::memory_order_relaxed);
        reg_ref(s, APU_FECTL).store(0, std::memory_order_relaxed);
        for (uint32_t head : {0x2054u, 0x2060u, 0x206Cu})
            reg_ref(s, head).store(0xFFFF, std::memory_order_relaxed);
    }
    __atomic_store_n(&s->idle, (uint8_t)0, __ATOMIC_RELEASE);
    wake_thread(s);
    pthread_mutex_unlock(&s->lock);
}

int apu_env_on(const char *name)
{
    const char *v = getenv(name);
    return v && v[0] && v[0] != '0';
}

void *mcpx_apu_phys(uint32_t phys) { return s_ram + phys_to_guest(phys, nullptr); }

const char *mcpx_apu_phys_class(uint32_t phys)
{
    const char *c;
    phys_to_guest(phys, &c);
    return c;
}

void mcpx_apu_phys_read(uint32_t phys, void *out, uint32_t length)
{
    const uint32_t g = phys_to_guest(phys, nullptr);
    const uint64_t end = mapping_end(g);
    // Clips the copy to the mapping: 64 bytes asked for 16 before its end give 16 copied and 48
    // zeroed.
    const uint64_t room = end - g;
    const uint32_t n = room < length ? (uint32_t)room : length;
    if (n)
        memcpy(out, s_ram + g, n);
    if (n < length)
        memset((uint8_t *)out + n, 0, length - n);
}

int mcpx_apu_irq_level(void) { return s_irq_level.load(std::memory_order_acquire); }

int mcpx_apu_idle(const MCPXAPUState *s) { return __atomic_load_n(&s->idle, __ATOMIC_ACQUIRE); }

void mcpx_apu_irq_update(MCPXAPUState *s)
{
    auto ists = reg_ref(s, APU_ISTS);
    const uint32_t ien = reg_ref(s, APU_IEN).load(std::memory_order_relaxed);
    // Bit 0 is the master enable in IEN and the summary in ISTS, so the test needs an enabled bit
    // above it. IEN 9 with ISTS 8 gives 8: the summary is set and the line goes up. Once 8 is
    // cleared, only the summary is left, 1 is not above 1, and the line drops.
    if ((ien & 1) && (ien & ists.load()) > 1) {
        ists.fetch_or(1);
        s_irq_level.exchange(1);
    } else {
        ists.fetch_and(~1u);
        s_irq_level.exchange(0);
    }
}

void mcpx_apu_raise(MCPXAPUState *s, uint32_t bits)
{
    // The bits go in before the flag is released, so the turn that takes the flag also sees them.
    // The line level does not change here.
    reg_ref(s, APU_ISTS).fetch_or(bits);
    __atomic_store_n(&s->irq_pending, (uint8_t)1, __ATOMIC_RELEASE);
}

uint32_t mcpx_apu_vp_read(MCPXAPUState *, uint32_t offset) { return offset == 0x10 ? 128 : 0; }

// A write into the method window is one front-end method.
void mcpx_apu_vp_write(MCPXAPUState *s, uint32_t offset, uint32_t value) { fe_method(s, offset, value); }

uint32_t *mcpx_apu_regs(MCPXAPUState *s) { return s->regs; }
void mcpx_apu_wake(MCPXAPUState *s) { wake_thread(s); }
// Good only for the frame being rendered, since the slot follows frames: at 13 it is slot 5.
int16_t *mcpx_apu_monitor_slot(MCPXAPUState *s) { return &s->monitor[s->frames % PERIOD_FRAMES][0][0]; }
uint8_t *mcpx_apu_ram(void) { return s_ram; }

void mcpx_apu_phys_write(uint32_t phys, const void *in, uint32_t length)
{
    const uint32_t g = phys_to_guest(phys, nullptr);
    const uint64_t room = mapping_end(g) - g;
    const uint32_t n = room < length ? (uint32_t)room : length;
    if (n)
        memcpy(s_ram + g, in, n);
}

uint8_t *mcpx_apu_phys_span(uint32_t phys, uint32_t length)
{
    const uint32_t g = phys_to_guest(phys, nullptr);
    return mapping_end(g) - g >= length ? s_ram + g : nullptr;
}

void apu_stall_dump(void)
{
    if (g_apu_state)
        mcpx_apu_vp_dump(g_apu_state);
}

uint64_t mcpx_apu_read(MCPXAPUState *s, uint64_t offset, uint32_t size)
{
    if (!s)
        return 0;
    uint64_t v = 0;
    // Checked before the register slots, because the counter is kept as a 64-bit field and its
    // slot holds only the last value written.
    if (offset == APU_SAMPLE_COUNTER)
        v = __atomic_load_n(&s->sample_counter, __ATOMIC_RELAXED);
    else if (offset < APU_REGFILE_SIZE)
        v = reg_ref(s, (uint32_t)offset).load(std::memory_order_relaxed);
    if (offset < APU_REGFILE_SIZE && trace_on())
        fprintf(stderr, "[APU] read  [0x%05llX] size=%u -> 0x%08llX\n", (unsigned long long)offset, size,
                (unsigned long long)v);
    return v;
}

void mcpx_apu_write(MCPXAPUState *s, uint64_t offset, uint64_t value, uint32_t size)
{
    if (!s || offset >= APU_REGFILE_SIZE)
        return;
    if (trace_on())
        fprintf(stderr, "[APU] write [0x%05llX] size=%u <- 0x%08llX\n", (unsigned long long)offset, size,
                (unsigned long long)value);
    const uint32_t off = (uint32_t)offset;
    const uint32_t v = (uint32_t)value;
    switch (off) {
    case APU_ISTS:
        // Writing a 1 clears that status bit. The generic store at the end is skipped, as it would
        // put the written mask into the register.
        reg_ref(s, APU_ISTS).fetch_and(~v);
        mcpx_apu_irq_update(s);
        wake_thread(s);
        return;
    case APU_FECTL:
    case APU_SECTL:
        // Stored first, because start_check reads both control registers back.
        reg_ref(s, off).store(v, std::memory_order_relaxed);
        start_check(s);
        return;
    case APU_MEMWRITE_DATA: {
        // The target is the address the title programmed earlier. The word is written only if all
        // four bytes fit in the mapping; either way the value is also kept in the data register's
        // slot.
        const uint32_t at = reg_ref(s, APU_MEMWRITE_ADDR).load(std::memory_order_relaxed);
        const uint32_t g = phys_to_guest(at, nullptr);
        if (mapping_end(g) - g >= 4)
            __atomic_store_n((uint32_t *)(void *)(s_ram + g), v, __ATOMIC_RELAXED);
        break;
    }
    case APU_SAMPLE_COUNTER:
        __atomic_store_n(&s->sample_counter, value, __ATOMIC_RELAXED);
        break;
    default:
        break;
    }
    reg_ref(s, off).store(v, std::memory_order_relaxed);
}

uint64_t mcpx_apu_mmio_read(MCPXAPUState *s, uint64_t offset, uint32_t size)
{
    if (!s)
        return 0;
    if (offset >= APU_VP_WINDOW && offset < APU_VP_WINDOW_END)
        return mcpx_apu_vp_read(s, (uint32_t)(offset - APU_VP_WINDOW));
    return mcpx_apu_read(s, offset, size);
}

void mcpx_apu_mmio_write(MCPXAPUState *s, uint64_t offset, uint64_t value, int size)
{
    if (!s)
        return;
    // The voice window starts where the register file ends, and its handler gets offsets relative
    // to the window. Writes that match none of these ranges are dropped.
    if (offset >= APU_VP_WINDOW && offset < APU_VP_WINDOW_END)
        mcpx_apu_vp_write(s, (uint32_t)(offset - APU_VP_WINDOW), (uint32_t)value);
    else if (offset < APU_REGFILE_SIZE)
        mcpx_apu_write(s, offset, value, (uint32_t)size);
    else if (offset == APU_GPRST)
        mcpx_apu_dsp_gprst_write(s, (uint32_t)value);
}

void mcpx_apu_dispatch_mmio(MCPXAPUState *s, uint64_t offset, uint64_t value, int size, int is_write)
{
    if (is_write)
        mcpx_apu_mmio_write(s, offset, value, size);
}

MCPXAPUState *mcpx_apu_init_standalone(void *guest_ram)
{
    MCPXAPUState *s = (MCPXAPUState *)calloc(1, sizeof(MCPXAPUState));
    if (!s) {
        fprintf(stderr, "[APU] Failed to allocate MCPXAPUState\n");
        return nullptr;
    }
    // Address translation returns pointers based on this, so it is set before the voice and DSP
    // parts start.
    s_ram = (uint8_t *)guest_ram;
    s->ram = s_ram;
    s_irq_level.store(0);
    s_trace.store(-1);
    // Starts idle so that, with no host sound playing, the new thread goes straight to its parked
    // state, which the wait below relies on.
    s->idle = 1;
    pthread_mutex_init(&s->lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&s->wake, &ca);
    pthread_cond_init(&s->parked_cond, &ca);
    pthread_condattr_destroy(&ca);
    s_trapped_frames.store(0);
    s_rendered.store(0);
    s_deliveries_logged.store(0);
    s_irq_trace_next = 0;
    apu_host_stats_reset();
    g_stall_dump_hook = apu_stall_dump;
    mcpx_apu_vp_init(s);
    mcpx_apu_dsp_init(s);
    monitor_init(s);
    // Held across the thread's creation: the thread blocks on it until the wait below lets it go,
    // and parked is then tested under the same lock that guards its change.
    pthread_mutex_lock(&s->lock);
    if (pthread_create(&s->thread, nullptr, frame_thread, s) != 0) {
        pthread_mutex_unlock(&s->lock);
        fprintf(stderr, "[APU] could not start the frame thread; no audio processor\n");
        pthread_cond_destroy(&s->wake);
        pthread_cond_destroy(&s->parked_cond);
        pthread_mutex_destroy(&s->lock);
        free(s);
        return nullptr;
    }
    while (!s->parked)
        pthread_cond_wait(&s->parked_cond, &s->lock);
    pthread_mutex_unlock(&s->lock);
    // The state is published and the window attached only now, so trapped accesses find a fully
    // built processor.
    g_apu_state = s;
    const mmio_regfile rf = {hook_read, hook_write, s};
    apu_hook_set_regfile(&rf);
    fprintf(stderr, "[APU] MCPX APU initialized (standalone)\n");
    fprintf(stderr, "[APU]   RAM pointer: %p\n", guest_ram);
    fprintf(stderr, "[APU]   MMIO base: 0xFE800000 (512KB)\n");
    fprintf(stderr, "[APU]   VP: %d max voices, %d samples/frame\n", 256, 32);
    return s;
}

void mcpx_apu_shutdown(MCPXAPUState *s)
{
    if (!s)
        return;
    fprintf(stderr, "[APU] Shutting down MCPX APU...\n");
    // Detached first, so the decoder is no longer pointed at a state that is about to be freed.
    apu_hook_set_regfile(nullptr);
    pthread_mutex_lock(&s->lock);
    // Both flags change under the lock, so the thread cannot miss them between its test and its
    // wait. The lock must be free again before the join, since the thread needs it to leave its
    // loop.
    __atomic_store_n(&s->idle, (uint8_t)1, __ATOMIC_RELEASE);
    s->quit = 1;
    pthread_cond_broadcast(&s->wake);
    pthread_mutex_unlock(&s->lock);
    pthread_join(s->thread, nullptr);
    if (g_apu_state == s)
        g_apu_state = nullptr;
    // These come after the join because the thread uses the voice, DSP and WAV parts until it
    // ends.
    mcpx_apu_vp_finalize();
    mcpx_apu_dsp_finalize(s);
    apu_wav_close();
    // Closes only the default output; one supplied through mcpx_apu_set_output stays with its
    // owner.
    if (s_out_open && s_out.is_active == xa2_is_active)
        xa2_shutdown();
    s_out_open = 0;
    pthread_cond_destroy(&s->wake);
    pthread_cond_destroy(&s->parked_cond);
    pthread_mutex_destroy(&s->lock);
    free(s);
    fprintf(stderr, "[APU] Shutdown complete\n");
}
